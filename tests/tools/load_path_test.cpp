// The programs and the configuration library of the build tree load no code
// from the current folder: their search path has no empty or relative
// entry (the loader reads an empty one as the current folder), and a
// device's extension library is loaded only by a full path. The current
// folder of a scanner is its device's configuration folder, which every
// user may write.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/root.h"
#include "support/child.h"
#include "support/tool_run.h"
#include "support/file_text.h"
#include "device_folder.h"

namespace {

const std::string kBinDir = CDX_BIN_DIR;
// Its constructor creates the file CDX_LOAD_MARKER names.
const std::string kMarkerLibrary = std::string(CDX_BIN_DIR) + "/../extlibs/tstcw_ex.so";

using testsupport::Exists;

bool IsElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The entries of the file's RUNPATH and RPATH, as readelf shows them.
std::vector<std::string> SearchEntries(const std::string& file) {
  const auto r = testsupport::RunShell("readelf -d '" + file + "'");
  std::vector<std::string> entries;
  size_t at = 0;
  for (const char* key : {"Library runpath: [", "Library rpath: ["}) {
    while ((at = r.out.find(key, at)) != std::string::npos) {
      at += std::string(key).size();
      const std::string list = r.out.substr(at, r.out.find(']', at) - at);
      size_t from = 0;
      for (;;) {
        const size_t colon = list.find(':', from);
        entries.push_back(list.substr(from, colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
      }
    }
    at = 0;
  }
  return entries;
}

TEST(LoadPath, BuiltProgramsAndLibrariesSearchNoEmptyOrRelativeFolder) {
  DIR* d = opendir(kBinDir.c_str());
  ASSERT_NE(d, nullptr);
  int checked = 0;
  while (dirent* e = readdir(d)) {
    const std::string path = kBinDir + "/" + e->d_name;
    if (e->d_name[0] == '.' || !IsElf(path)) continue;
    ++checked;
    for (const std::string& entry : SearchEntries(path)) {
      EXPECT_FALSE(entry.empty()) << e->d_name << ": an empty entry is the current folder";
      EXPECT_TRUE(entry.rfind('/', 0) == 0 || entry.rfind("$ORIGIN", 0) == 0)
          << e->d_name << ": relative entry " << entry;
    }
  }
  closedir(d);
  EXPECT_GE(checked, 3) << "qd_poll, libqd_setup.so and the tools";
}

// Copies of a library that marks its loading, in the current folder under
// the names the programs look for (a device's extension library, and a
// library every program links), are never loaded: not by the scanner, not
// by a program that prints a device's configuration through the
// configuration library, and not when LD_LIBRARY_PATH has an empty entry
// (the loader then takes the current folder for its own links, but an
// extension library is still loaded only by a full path).
TEST(LoadPath, ALibraryInTheCurrentFolderIsNeverLoaded) {
  ASSERT_TRUE(Exists(kMarkerLibrary));
  const std::string device = MakeDeviceFolder("plc_9");  // its extension library is plc_ex.so
  ASSERT_FALSE(device.empty());
  const std::string work = plat::Root() + "/work";
  const std::string marker = plat::Root() + "/loaded";
  ASSERT_EQ(testsupport::RunShell("mkdir -p '" + work + "'").rc, 0);
  for (const char* name : {"plc_ex.so", "qd_ex.so", "libxml2.so.2", "libz.so.1"})
    ASSERT_EQ(testsupport::RunShell("cp '" + kMarkerLibrary + "' '" + work + "/" + name + "'").rc, 0);
  const std::string env = "cd '" + work + "' && CDX_LOAD_MARKER='" + marker + "' CDX_BIN=/nonexistent ";

  auto r = testsupport::RunShell(env + "'" + testsupport::BinPath("qd_poll") + "'");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(Exists(marker)) << "qd_poll loaded a library from its current folder";

  r = testsupport::RunShell(env + "'" + testsupport::BinPath("qdprint") + "' '" + device + "' out.pdf");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(Exists(marker)) << "qdprint loaded a library from its current folder";

  // Only the extension library beside an empty LD_LIBRARY_PATH entry.
  for (const char* name : {"qd_ex.so", "libxml2.so.2", "libz.so.1"}) unlink((work + "/" + name).c_str());
  r = testsupport::RunShell(env + "LD_LIBRARY_PATH=: '" + testsupport::BinPath("qdprint") + "' '" + device +
                            "' out2.pdf");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(Exists(marker)) << "an extension library was loaded from the current folder";
}

}  // namespace
