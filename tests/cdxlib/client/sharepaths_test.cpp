// Paths of another machine's share, in all four spellings of two leading
// separators ("\\host\...", "//host/...", "\/host/...", "/\host\..."), are
// never taken for local paths: every entry that takes a folder or a file
// refuses them with 53. Each spelling here is the share form of a local bait
// folder ("//tmp/x/..." is the local "/tmp/x/..." left to the system, and
// "\\tmp\x\..." becomes it once backslashes are turned into slashes), so a
// road that opened the share as a local path would read or change the bait.
// The bait stays unread (its access times stay in the past) and untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cdxlib/client/requests.h"
#include "cdxlib/client/requests_capfallback.h"
#include "cdxlib/client/srvclient.h"
#include "cdxlib/config/capfile.h"
#include "cdxlib/config/configfiles.h"
#include "cdxlib/config/extdll.h"
#include "cdxlib/config/history.h"
#include "cdxlib/config/loggerfiles.h"
#include "cdxlib/config/savecfg.h"
#include "cdxlib/config/xmlconfig.h"
#include "cdxlib/config/xmlschema.h"
#include "cdxlib/config/loggertypes.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/sys/registry.h"
#include "platform/error.h"
#include "platform/files.h"
#include "support/server_values.h"

namespace fs = std::filesystem;

namespace {

// Every file below root: its bytes, modification and access times.
struct FileState {
  std::string bytes;
  timespec mtime;
  timespec atime;
};

std::map<std::string, FileState> Snapshot(const fs::path& root) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    FileState f{};
    f.mtime = st.st_mtim;
    f.atime = st.st_atim;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      f.bytes.assign(std::istreambuf_iterator<char>(in), {});
      // Reading the bytes here moved the access time: put it back.
      timespec times[2] = {st.st_atim, st.st_mtim};
      utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    out[e.path().string()] = f;
  }
  return out;
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

class SharePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(getenv("CDXPLAT_ROOT")) / "sharebait";
    fs::remove_all(root_);
    bait_ = root_ / "CURRENT_CONFIG";
    device_ = bait_ / "QD_1";
    fs::create_directories(device_ / "LOGGERS");
    fs::create_directories(bait_ / "LOGGERS");
    const std::string some(64, 'b');
    for (const char* name : {"ai", "ai.xml", "config", "config.xml", "saveconfig", "Analogue.xsd", "ai.xsd"})
      Write(device_ / name, some);
    for (const char* name : {"DATPROC.TXT", "DEVCAP.TXT", "LOGCAP.TXT"}) Write(bait_ / name, "BAIT,B,A-PB:4\r\n");
    for (const char* name : {"stand_1", "stand_1.xml", "stand.xsd"}) {
      Write(bait_ / "LOGGERS" / name, some);
      Write(device_ / "LOGGERS" / name, some);
    }
    Write(bait_ / "recent_history.txt", some);
    Write(bait_ / "config", some);
    Write(bait_ / "modul.dll", some);
    // Access times in the past: reading a file sets its access time anew
    // (also under relatime, which updates a time older than the change).
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      timespec times[2] = {{1000000, 0}, {0, UTIME_OMIT}};
      utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    before_ = Snapshot(root_);
    const char* old = getenv("CDX_CURRENT_CONFIG");
    oldConfig_ = old ? std::optional<std::string>(old) : std::nullopt;
  }

  void TearDown() override {
    if (oldConfig_)
      setenv("CDX_CURRENT_CONFIG", oldConfig_->c_str(), 1);
    else
      unsetenv("CDX_CURRENT_CONFIG");
    CapFile_Close();
    Hist_Close();
    Srv_CloseAll();
  }

  static void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  // The four share spellings of a local absolute path.
  static std::vector<std::string> Spellings(const fs::path& local) {
    std::string slashes = local.string(), backslashes = slashes;
    for (char& c : backslashes)
      if (c == '/') c = '\\';
    return {"/" + slashes, "\\" + backslashes, "\\" + slashes, "/" + backslashes};
  }

  void ExpectBaitUntouched() {
    const auto after = Snapshot(root_);
    ASSERT_EQ(before_.size(), after.size()) << "an entry was made or removed in the bait";
    for (const auto& [path, was] : before_) {
      SCOPED_TRACE(path);
      auto it = after.find(path);
      ASSERT_NE(it, after.end());
      EXPECT_EQ(it->second.bytes, was.bytes);
      EXPECT_TRUE(Same(it->second.mtime, was.mtime)) << "changed";
      // (A folder's access time moves with the listing of the snapshot.)
      if (!fs::is_directory(path)) {
        EXPECT_TRUE(Same(it->second.atime, was.atime)) << "read";
      }
    }
  }

  fs::path root_, bait_, device_;
  std::map<std::string, FileState> before_;
  std::optional<std::string> oldConfig_;
};

TEST(ShareSpelling, AnyTwoLeadingSeparatorsNameAShare) {
  struct Case {
    const char* path;
    bool share;
    const char* host;
  } cases[] = {
      {"\\\\hostb\\c\\d", true, "hostb"},
      {"//hostb/c/d", true, "hostb"},
      {"\\/hostb/c", true, "hostb"},
      {"/\\hostb\\c", true, "hostb"},
      {"//hostb\\c", true, "hostb"},
      {"\\\\hostb", true, "hostb"},
      {"/hostb/c", false, ""},
      {"\\hostb\\c", false, ""},
      {"c:\\x", false, ""},
      {"hostb", false, ""},
      {"/", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plat::IsUncPath(c.path), c.share);
    // The XML switches are those of the share's machine.
    EXPECT_EQ(XmlOpt_Machine(c.path), c.share ? c.host : ".");
  }
}

// Every loader, saver and writer that takes a folder or a file.
TEST_F(SharePaths, EntriesThatTakeAPathRefuseAShare) {
  const std::vector<std::string> devices = Spellings(device_), configs = Spellings(bait_);
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string& dev = devices[i];
    const std::string& cfg = configs[i];
    SCOPED_TRACE(dev);
    ChannelConfig channels[2] = {};
    uint8_t record[32] = {};
    uint8_t enable = 1, outputs = 1, byTag = 0;
    uint32_t rate = 1000;
    std::vector<unsigned char> logger(Cfg_LoggerSize(kLoggerStand) + 16, 0);
    const char sep = dev[1];
    const std::string s(1, sep);
    struct Call {
      const char* name;
      std::function<int()> call;
      int failure;
    } calls[] = {
        {"Cfg_LoadChannelsXml", [&] { return Cfg_LoadChannelsXml(dev.c_str(), kKindAI, channels, 0, 2, nullptr, 0); },
         -1},
        {"Cfg_WriteChannelsXml",
         [&] { return Cfg_WriteChannelsXml(nullptr, dev.c_str(), kKindAI, channels, 0, 2, nullptr, 0, 0); }, -1},
        {"Cfg_CheckChannelsXml",
         [&] { return Cfg_CheckChannelsXml(dev.c_str(), kKindAI, channels, 0, 2, nullptr, 0, 0); }, -1},
        {"Cfg_LoadDeviceXml",
         [&] {
           return Cfg_LoadDeviceXml(dev.c_str(), record, sizeof record, nullptr, 0, &enable, &outputs, &byTag, &rate);
         },
         -1},
        {"Cfg_WriteDeviceXml",
         [&] {
           return Cfg_WriteDeviceXml(nullptr, dev.c_str(), record, sizeof record, nullptr, 0, &enable, &outputs, &byTag,
                                     &rate);
         },
         -1},
        {"Cfg_LoadLogger",
         [&] {
           return Cfg_LoadLogger((cfg + s + "LOGGERS").c_str(), "stand", 1, logger.data(),
                                 static_cast<uint32_t>(Cfg_LoggerSize(kLoggerStand)));
         },
         -1},
        {"Cfg_WriteLoggerXml",
         [&] {
           return Cfg_WriteLoggerXml((cfg + s + "LOGGERS").c_str(), nullptr, "stand", 1, logger.data(),
                                     static_cast<uint32_t>(Cfg_LoggerSize(kLoggerStand)));
         },
         -1},
        {"Cfg_WriteChannelsSchema", [&] { return Cfg_WriteChannelsSchema(dev.c_str(), kKindAI, 2, 1); }, -1},
        {"Cfg_WriteDeviceSchema", [&] { return Cfg_WriteDeviceSchema(dev.c_str(), record, sizeof record, nullptr, 0); },
         -1},
        {"Cfg_WriteLoggerSchema",
         [&] { return Cfg_WriteLoggerSchema((cfg + s + "LOGGERS").c_str(), "stand", Cfg_LoggerType(kLoggerStand)); },
         -1},
        {"Hist_Open", [&] { return Hist_Open(1, dev.c_str()); }, 0},
        {"Hist_TouchConfig", [&] { return Hist_TouchConfig((dev + s + "LOGGERS").c_str()); }, -1},
        {"CapFile_Open", [&] { return CapFile_Open((cfg + s + "DEVCAP.TXT").c_str()); }, -1},
        {"CapList_CountDevices", [&] { return CapList_CountDevices(cfg.c_str()); }, -1},
        {"ExtDll_Load", [&] { return ExtDll_Load(dev.c_str()) ? 1 : 0; }, 0},
        {"SaveCfg_Archive", [&] { return SaveCfg_Archive((cfg + s + "saved.tar").c_str(), 0); }, -1},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      plat::SetLastError(0);
      errno = 0;
      EXPECT_EQ(c.call(), c.failure);
      EXPECT_EQ(plat::GetLastError(), plat::kErrBadNetPath);
      CapFile_Close();
    }
  }
  ExpectBaitUntouched();
}

// The XML switches of a share are those of its machine, not this one's.
TEST_F(SharePaths, XmlSwitchesOfAShareAreNotThisMachines) {
  ASSERT_NO_FATAL_FAILURE(testsupport::SetServerValue("ReadXML", "ON"));
  const int here = XmlOpt_ReadXml(device_.c_str());
  EXPECT_EQ(here, 1);
  for (const std::string& dev : Spellings(device_)) {
    SCOPED_TRACE(dev);
    EXPECT_EQ(XmlOpt_Machine(dev.c_str()),
              device_.begin()->string() == "/" ? std::next(device_.begin())->string() : device_.begin()->string());
    EXPECT_EQ(XmlOpt_ReadXml(dev.c_str()), XmlOpt_ReadXml("\\\\otherhost\\c\\QD_1"));
  }
  plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic");
}

// A configuration folder that is a share: the counts and listings that fall
// back on its capability files, and the loggers' own files, are refused
// with 53 when no server answers, never read from the local bait.
TEST_F(SharePaths, RequestFallbacksNeverReadAShare) {
  for (const std::string& cfg : Spellings(bait_)) {
    SCOPED_TRACE(cfg);
    setenv("CDX_CURRENT_CONFIG", cfg.c_str(), 1);
    ProcessorEntry p[4];
    DeviceEntry d[4];
    LoggerEntry l[4];
    struct Call {
      const char* name;
      std::function<int()> call;
    } calls[] = {
        {"Proc_GetCount", [] { return Proc_GetCount("."); }},
        {"Proc_GetInfo", [&] { return Proc_GetInfo(".", "*,4", p, 4); }},
        {"Dev_GetCount", [] { return Dev_GetCount("."); }},
        {"Dev_GetInfo", [&] { return Dev_GetInfo(".", "*,4", d, 4); }},
        {"Logger_GetCount", [] { return Logger_GetCount("."); }},
        {"Logger_GetInfo", [&] { return Logger_GetInfo(".", "*,4", l, 4); }},
        {"Logger_GetInfo, long list", [&] { return Logger_GetInfo(".", "*,400", l, 4); }},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      plat::SetLastError(0);
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(plat::GetLastError(), plat::kErrBadNetPath);
    }
    LoggerEntry one{};
    strcpy(one.Name, "stand");
    EXPECT_EQ(Logger_ReadLocalInfo(cfg.c_str(), 1, &one), 0);
    EXPECT_EQ(one.Number, 0);
  }
  ExpectBaitUntouched();
}

// A module looked for on another machine's folder of programs: that
// folder, a share seen from here, is not searched as a local folder (a
// local folder named like it in the current folder stays unread).
TEST_F(SharePaths, ModulesAreNotLookedForOnAShare) {
  const char* oldBin = getenv("CDX_BIN");
  const std::optional<std::string> savedBin = oldBin ? std::optional<std::string>(oldBin) : std::nullopt;
  unsetenv("CDX_BIN");
  const std::string remote = Srv_GetDirectory("hostb", "CDX_BIN") ? Srv_GetDirectory("hostb", "CDX_BIN") : "";
  ASSERT_TRUE(plat::IsUncPath(remote)) << remote;
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  fs::create_directories(root_ / remote);
  Write(root_ / remote / "modul.dll", "bait");
  before_ = Snapshot(root_);
  plat::SetLastError(0);
  const char* found = Mod_FindDll("hostb", "modul", nullptr);
  fs::current_path(old);
  if (savedBin) setenv("CDX_BIN", savedBin->c_str(), 1);
  EXPECT_EQ(found, nullptr) << found;
  ExpectBaitUntouched();
}

}  // namespace
