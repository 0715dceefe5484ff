// Configuration through the server: this machine's road for device and
// channel records, and a request road whose transport this program lacks (50).
#include "cdxlib/client/srvconfig.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cdxlib/config/configfiles.h"
#include "cdxlib/config/loggerfiles.h"
#include "cdxlib/config/loggertypes.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/sys/registry.h"
#include "cdxlib/sys/servernames.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "support/child.h"
#include "support/server_values.h"

namespace {

// Each test gets a fresh CURRENT_CONFIG directory under CDXPLAT_ROOT, with a dev1 device directory
// in it, and CDX_CURRENT_CONFIG names that directory, so every local-road call below reads and
// writes there.
class SrvCfgLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::string(getenv("CDXPLAT_ROOT")) + "/CURRENT_CONFIG";
    std::filesystem::create_directories(root + "/dev1");
    // The 1 overwrites any value left by an earlier test, so each test's root is the one it just
    // made.
    setenv("CDX_CURRENT_CONFIG", root.c_str(), 1);
  }
  std::string root;
};

TEST_F(SrvCfgLocal, ChannelsAndDeviceRoundTrip) {
  ChannelConfig ch[3];
  memset(ch, 0, sizeof ch);
  // The comma makes one statement per record: it sets Type, then fills the first 8 bytes with the
  // record's own letter ('A', 'B', 'C'), so a read from the wrong index cannot match.
  for (int i = 0; i < 3; ++i) ch[i].Type = kKindAI, memset(&ch[i], 'A' + i, 8);
  // Writes records 0..2 (start 0, count 3) of kind AI through the local road named ".".
  ASSERT_EQ(SrvCfg_WriteChannels(".", "dev1", kKindAI, ch, 0, 3), 0);
  ChannelConfig back[2];
  // Reading as "localhost" takes the same local road; start 1 and count 2 should give back ch[1]
  // and ch[2], which the next line compares as 2 whole records.
  ASSERT_EQ(SrvCfg_ReadChannels("localhost", "dev1", kKindAI, back, 1, 2), 0);
  EXPECT_EQ(memcmp(back, &ch[1], sizeof back), 0);
  // The root's "config" was touched by the write into a device directory.
  EXPECT_TRUE(std::filesystem::exists(root + "/config"));

  uint8_t record[704];
  memset(record, 0x5a, sizeof record);
  uint8_t enable = 1, saveOutputs = 1, byTag = 0;
  uint32_t rate = 1234;
  // An empty server name is also the local road, since the read through "." below finds what this
  // call wrote.
  ASSERT_EQ(SrvCfg_WriteDeviceAll("", "me", "dev1", record, sizeof record, nullptr, 0, nullptr, &enable, &saveOutputs,
                                  &byTag, &rate),
            0);
  uint8_t got[704] = {};
  // bt starts at 9, so reading back 0 shows that the byTag field was really stored and not just
  // left alone.
  uint8_t e = 0, so = 0, bt = 9;
  uint32_t r = 0;
  ASSERT_EQ(SrvCfg_ReadDeviceAll(".", "dev1", got, sizeof got, nullptr, 0, nullptr, &e, &so, &bt, &r), 0);
  EXPECT_EQ(memcmp(got, record, sizeof got), 0);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(so, 1);
  EXPECT_EQ(bt, 0);
  EXPECT_EQ(r, 1234u);
  uint8_t en = 0;
  // The enable flag read on its own agrees with the one stored by the whole-device write.
  ASSERT_EQ(SrvCfg_ReadEnable(".", "dev1", &en), 0);
  EXPECT_EQ(en, 1);
}

TEST_F(SrvCfgLocal, LoggerRecordsAndRequestOnlyServers) {
  std::filesystem::create_directories(root + "/LOGGERS");
  const char rec[] = "logger record";
  // Logger "LOG" number 2 is stored as LOGGERS/LOG_2, which the next line checks.
  ASSERT_EQ(SrvCfg_WriteLogger(".", "LOG", 2, rec, sizeof rec, "me"), 0);
  EXPECT_TRUE(std::filesystem::exists(root + "/LOGGERS/LOG_2"));
  char back[sizeof rec] = {};
  ASSERT_EQ(SrvCfg_ReadLogger(".", "LOG", 2, back, sizeof back), 0);
  EXPECT_STREQ(back, rec);
  ChannelConfig ch{};
  EXPECT_EQ(SrvCfg_ReadChannels("https://127.0.0.2/", "dev1", 0, &ch, 0, 1), -1);
  EXPECT_EQ(errno, 50);
}

// A logger record write that fails half-way (here the file size limit stops
// it after 8 bytes) leaves the stored record as it was, never half old and
// half new.
TEST_F(SrvCfgLocal, FailedLoggerWriteKeepsTheOldRecord) {
  std::filesystem::create_directories(root + "/LOGGERS");
  const std::string path = root + "/LOGGERS/LOG_3";
  const std::string old(64, 'A');
  std::ofstream(path, std::ios::binary) << old;
  // The size limit and the ignored signal apply only to the child process, so the test runner
  // keeps its own limits; the child exits 0 only when the write reported -1, and 3 when the limit
  // could not be set.
  pid_t pid = testsupport::ForkChild([] {
    // With SIGXFSZ ignored, a write past the limit fails with an error and does not kill the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit of 8 bytes: the 64-byte record cannot be written whole.
    rlimit lim{8, 8};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    const std::string rec(64, 'B');
    return SrvCfg_WriteLogger(".", "LOG", 3, rec.data(), static_cast<uint32_t>(rec.size()), "me") == -1 ? 0 : 1;
  });
  // Exit status 0 means the child's write failed as expected; the file is then compared byte for
  // byte with the old 64 'A's.
  ASSERT_EQ(testsupport::WaitChild(pid, 60000), 0);
  std::ifstream in(path, std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, old);
}

using testsupport::SetServerValue;

// This machine's logger road is the logger loader and saver: with XML read
// and written instead of the binary files, what SrvCfg writes is what the
// system reads, and the other way round.
TEST_F(SrvCfgLocal, LoggerRoadFollowsTheXmlSwitches) {
  std::filesystem::create_directories(root + "/LOGGERS");
  // These two switches move the logger road to XML files; they are set back at the end so later
  // tests see binary files again.
  SetServerValue("ReadXML", "ON");
  SetServerValue("WriteXML", "XML");
  StandardLogger rec;
  // Zeroing leaves Name terminated after strcpy and gives every other field a known value.
  memset(&rec, 0, sizeof rec);
  strcpy(rec.Name, "through srvcfg");
  rec.EventRate = 250;
  ASSERT_EQ(SrvCfg_WriteLogger(".", "stand", 4, &rec, sizeof rec, "me"), 0);
  EXPECT_TRUE(std::filesystem::exists(root + "/LOGGERS/stand_4.xml"));
  EXPECT_FALSE(std::filesystem::exists(root + "/LOGGERS/stand_4"));
  StandardLogger got;
  // The 0xEE fill means that a field the loader never set cannot pass the checks by chance.
  memset(&got, 0xEE, sizeof got);
  ASSERT_EQ(Cfg_LoadLogger((root + "/LOGGERS").c_str(), "stand", 4, &got, sizeof got), 0);
  EXPECT_STREQ(got.Name, "through srvcfg");
  EXPECT_EQ(got.EventRate, 250u);

  strcpy(rec.Name, "through the saver");
  // The saver takes the LOGGERS directory, then the user, then name and number; SrvCfg_ReadLogger
  // must find the XML it wrote under number 5.
  ASSERT_EQ(Cfg_SaveLogger((root + "/LOGGERS").c_str(), "me", "stand", 5, &rec, sizeof rec), 0);
  memset(&got, 0xEE, sizeof got);
  ASSERT_EQ(SrvCfg_ReadLogger(".", "stand", 5, &got, sizeof got), 0);
  EXPECT_STREQ(got.Name, "through the saver");
  SetServerValue("ReadXML", "OFF");
  SetServerValue("WriteXML", "BIN");
}

}  // namespace

namespace {

// A pipe server on another machine keeps its configuration on its share,
// which this platform cannot reach: every operation fails with 53. A local
// folder that bears the share's name (what "\\hostb\...\CURRENT_CONFIG"
// names in the current directory) is neither read nor written.
TEST(SrvCfgOtherMachine, APipeServersShareIsRefused) {
  const char* server = "hostb";
  ASSERT_EQ(Srv_GetKind(server), kSrvKindPipe);
  const char* saved = getenv("CDX_CURRENT_CONFIG");
  const std::string savedValue = saved ? saved : "";
  // Unset so that the directory returned comes from the server's entry and not from this variable;
  // it is set back at the end only if it was set before.
  unsetenv("CDX_CURRENT_CONFIG");
  const char* shareText = Srv_GetDirectory(server, "CDX_CURRENT_CONFIG");
  ASSERT_NE(shareText, nullptr);
  const std::string share = shareText;
  ASSERT_EQ(share.rfind("\\\\hostb\\", 0), 0u) << share;

  namespace fs = std::filesystem;
  const fs::path work = fs::path(getenv("CDXPLAT_ROOT")) / "othermachine";
  // A local directory whose relative path is the share text: a call that took the share as a path
  // relative to the current directory would find dev1 here.
  fs::create_directories(work / share / "dev1");
  const fs::path old = fs::current_path();
  fs::current_path(work);
  ChannelConfig stored[2];
  memset(stored, 0, sizeof stored);
  for (auto& c : stored) c.Type = kKindAI, memset(&c, 'S', 8);
  // With a null server, two 'S' records are saved into the look-alike directory, so there is
  // something a wrong read would find and a wrong write would change.
  ASSERT_EQ(Cfg_SaveChannels(nullptr, (work / share / "dev1").c_str(), kKindAI, stored, 0, 2, nullptr, 0, nullptr), 0);
  uint8_t enable = 1;
  ASSERT_EQ(Cfg_SaveDeviceEx(nullptr, (work / share / "dev1").c_str(), nullptr, 0, nullptr, 0, nullptr, &enable,
                             nullptr, nullptr, nullptr),
            0);
  auto bytes = [&](const char* name) {
    std::ifstream in(work / share / "dev1" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Snapshots of the "ai" and "config" files, compared again after the write calls fail.
  const std::string channelsBefore = bytes("ai"), configBefore = bytes("config");

  ChannelConfig got[2], changed[2];
  memset(got, 0, sizeof got);
  // 'C' records differ from the stored 'S' ones, so any write that got through would change the
  // bytes.
  memset(changed, 'C', sizeof changed);
  for (auto& c : changed) c.Type = kKindAI;
  uint8_t record[704] = {}, en = 0;
  // Each call runs once while the array is built, in the order listed; rc keeps its result and
  // name labels any failure.
  struct {
    const char* name;
    int rc;
  } calls[] = {
      {"read channels", SrvCfg_ReadChannelsEx(server, "dev1", kKindAI, got, 0, 2, nullptr, 0, nullptr)},
      {"write channels", SrvCfg_WriteChannelsEx(server, "me", "dev1", kKindAI, changed, 0, 2, nullptr, 0, nullptr)},
      {"read device", SrvCfg_ReadDevice(server, "dev1", record, sizeof record)},
      {"write device", SrvCfg_WriteDevice(server, "dev1", record, sizeof record)},
      {"read enable", SrvCfg_ReadEnable(server, "dev1", &en)},
      {"write enable", SrvCfg_WriteEnable(server, "dev1", &en)},
  };
  for (const auto& c : calls) EXPECT_EQ(c.rc, -1) << c.name;
  // Each call's error, asked one by one.
  plat::SetLastError(0);
  EXPECT_EQ(SrvCfg_ReadChannelsEx(server, "dev1", kKindAI, got, 0, 2, nullptr, 0, nullptr), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrBadNetPath);
  // errno carries the same code as the platform's last error.
  EXPECT_EQ(errno, static_cast<int>(plat::kErrBadNetPath));
  plat::SetLastError(0);
  EXPECT_EQ(SrvCfg_WriteChannelsEx(server, "me", "dev1", kKindAI, changed, 0, 2, nullptr, 0, nullptr), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrBadNetPath);
  // The refused write left both files in the look-alike share unchanged.
  EXPECT_EQ(bytes("ai"), channelsBefore);
  EXPECT_EQ(bytes("config"), configBefore);
  fs::current_path(old);
  if (saved) setenv("CDX_CURRENT_CONFIG", savedValue.c_str(), 1);
}

}  // namespace
