// cmake --install into a prefix of its own: the layout a host expects, and
// the installed scanner and qdprint working from there (the installed qdprint
// finds the installed libqd_setup.so in the prefix's lib/).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "scanner/qd_fixture.h"
#include "support/tool_run.h"
#include "support/file_text.h"

namespace qdtest {
namespace {

using Installed = Installation;

using testsupport::Exists;

TEST_F(Installed, PrefixHoldsTheProgramsLibraryHeadersAndDocsAndTheyRun) {
  const std::string bin = CDX_BIN_DIR;
  const std::string build = bin.substr(0, bin.rfind('/'));
  const std::string prefix = root_ + "/prefix";
  auto install =
      testsupport::RunTool({"/bin/sh", "-c", "cmake --install '" + build + "' --prefix '" + prefix + "'"}, 240000);
  ASSERT_EQ(install.rc, 0) << install.out;
  for (const char* file :
       {"bin/qd_poll", "bin/qdprint", "bin/cdxsim", "bin/df1sim", "bin/cdxipc", "bin/cdxreg", "lib/libqd_setup.so",
        "include/cdxdriver/config_dialogs/qd_setup.h", "include/cdxdriver/config_dialogs/hostrecord.h",
        "include/cdxdriver/cdxlib/records/chanconfig.h", "share/doc/cdxdriver/README.md"})
    EXPECT_TRUE(Exists(prefix + "/" + file)) << file;
  EXPECT_FALSE(Exists(prefix + "/bin/libqd_setup.so"));

  // The installed scanner polls the device.
  ASSERT_GT(Start(prefix + "/bin/qd_poll"), 0);
  ASSERT_TRUE(WaitReady()) << Text();
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Value(1), 285.0f);

  // A host compiles the installed headers as C++20 (and not as C++17: the
  // channel record checks the byte order with std::endian) and links the
  // entry points they declare against the installed library; the host
  // record's header declares none of the library's internal functions.
  const std::string host = root_ + "/host.cpp";
  {
    std::ofstream out(host);
    out << "#include \"config_dialogs/qd_setup.h\"\n"
           "#include \"config_dialogs/hostrecord.h\"\n"
           "extern \"C\" unsigned short CDX_HostDefaultComNumber(void) { return 4; }\n"
           "int main() {\n"
           "  unsigned char record[kHostRecordMinSize] = {};\n"
           "  int changed = 0;\n"
           "  void* entries[] = {(void*)&DLL_ConfigAdvanDevSpecific, (void*)&DLL_ConfigChanDevSpecific,\n"
           "                     (void*)&PrintConfig, (void*)&PrintAllConfig};\n"
           "  return record[kHostPortBlockOffset] + changed + (entries[0] == nullptr);\n"
           "}\n";
  }
  const std::string compile = "g++ -I'" + prefix + "/include/cdxdriver' '" + host + "' ";
  auto cxx20 = testsupport::RunTool({"/bin/sh", "-c",
                                     compile + "-std=c++20 -L'" + prefix + "/lib' -lqd_setup -o '" + root_ + "/host'"},
                                    240000);
  EXPECT_EQ(cxx20.rc, 0) << cxx20.out;
  auto cxx17 = testsupport::RunTool({"/bin/sh", "-c", compile + "-std=c++17 -fsyntax-only"}, 240000);
  EXPECT_NE(cxx17.rc, 0) << cxx17.out;
  EXPECT_NE(cxx17.out.find("endian"), std::string::npos) << cxx17.out;
  std::ifstream installed(prefix + "/include/cdxdriver/config_dialogs/hostrecord.h");
  std::stringstream header;
  header << installed.rdbuf();
  EXPECT_EQ(header.str().find("Host_"), std::string::npos) << header.str();

  // The installed qdprint prints through the installed library.
  const std::string pdf = root_ + "/installed.pdf";
  auto print = testsupport::RunTool({prefix + "/bin/qdprint", "--demo", "3", pdf});
  EXPECT_EQ(print.rc, 0) << print.out;
  EXPECT_TRUE(Exists(pdf)) << print.out;
}

}  // namespace
}  // namespace qdtest
