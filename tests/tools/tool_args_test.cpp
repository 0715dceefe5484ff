// The tools' command lines as a user types them: usage without arguments,
// --help, bad numbers refused, and df1sim ending with its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/root.h"
#include "support/child.h"
#include "support/tool_run.h"

namespace {

using testsupport::BinPath;
using testsupport::RunTool;

TEST(ToolArgs, FakeServerHelpPrintsUsageAndServesNothing) {
  const std::string tool = BinPath("cdxfakesrv");
  for (const char* help : {"--help", "-h"}) {
    auto r = RunTool({tool, help}, 20000);
    EXPECT_EQ(r.rc, 0) << help << ": " << r.out;
    EXPECT_NE(r.out.find("usage: cdxfakesrv HOST [SCRIPT]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
  }
  for (std::vector<std::string> args : {std::vector<std::string>{tool}, {tool, "--bogus"}, {tool, ".", "-x"}}) {
    auto r = RunTool(args, 20000);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(plat::Root() + "/pipe", ec))
    EXPECT_EQ(e.path().string().find("-h"), std::string::npos) << e.path();
}

TEST(ToolArgs, Df1simUsageAndBadNumbers) {
  const std::string tool = BinPath("df1sim");
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {{}, 2, "usage: df1sim"},
      {{"--help"}, 0, "usage: df1sim"},
      {{"-h"}, 0, "byte address 16"},
      {{"--baud", "abc"}, 2, "--baud abc: not a baud rate"},
      {{"--baud", "-5"}, 2, "not a baud rate"},
      {{"--baud", "19200x"}, 2, "not a baud rate"},
      {{"--image", "x=file"}, 2, "expected NODE=FILE"},
      {{"--image", "1="}, 2, "expected NODE=FILE"},
      {{"--bogus"}, 2, "usage: df1sim"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunTool(argv, 20000);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("df1sim: port"), std::string::npos) << "it did not run: " << r.out;
  }
}

// Without a control socket, the end of standard input ends df1sim after
// the commands it carried were answered.
TEST(ToolArgs, Df1simEndsWhenItsStandardInputEnds) {
  const std::string commands = "word 1 16 100\nget 1 16\n";
  auto r = RunTool({BinPath("df1sim"), "--baud", "0", "--link", plat::Root() + "/ttyX"}, 20000, {}, &commands);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("df1sim: port"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("100"), std::string::npos) << r.out;
}

// A table image is read as far as the table goes (65,536 bytes): an endless
// file fills it and no more, and a folder or a missing file is refused in
// words, by the command as by --image, with df1sim still running after the
// command.
TEST(ToolArgs, Df1simImageReadsAtMostTheTableAndSaysWhyItCannot) {
  const std::string folder = plat::Root();
  const std::string commands =
      "image 1 /dev/zero\nget 1 65534\nimage 2 " + folder + "\nimage 3 " + folder + "/missing\nword 4 0 77\nget 4 0\n";
  auto r = RunTool({BinPath("df1sim"), "--baud", "0", "--link", plat::Root() + "/ttyI"}, 60000, {}, &commands);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("error: cannot read " + folder + ": Is a directory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error: cannot read " + folder + "/missing: No such file or directory"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("77"), std::string::npos) << "it went on after the refusals: " << r.out;
  for (const std::string& bad : {folder, folder + "/missing"}) {
    auto start = RunTool({BinPath("df1sim"), "--baud", "0", "--image", "1=" + bad}, 60000);
    EXPECT_EQ(start.rc, 1) << start.out;
    EXPECT_NE(start.out.find("df1sim: cannot read " + bad + ": "), std::string::npos) << start.out;
    EXPECT_EQ(start.out.find("Aborted"), std::string::npos) << start.out;
  }
}

// The addresses as a user needs them to serve a point with df1sim.
TEST(ToolArgs, CdxsimHelpExplainsPointAddresses) {
  auto r = RunTool({BinPath("cdxsim"), "--help"}, 20000);
  EXPECT_EQ(r.rc, 0) << r.out;
  for (const char* s : {"octal", "3-digit BCD", "byte address 16", "\"word 1 16 100\"", "--reconfigure", "--replace"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

// A --link that cannot be made is the user's path, said so, not the
// pseudo-terminal's fault.
TEST(ToolArgs, Df1simLinkThatCannotBeMadeNamesThePath) {
  const std::string missing = plat::Root() + "/no-such-folder";
  const std::string file = plat::Root() + "/plain-file";
  ASSERT_EQ(RunTool({"/bin/sh", "-c", ": > '" + file + "'"}).rc, 0);
  const struct {
    std::string link;
    std::string says;
  } cases[] = {
      {missing + "/ttyPLC", "the folder " + missing + " is not there: error 2 (file not found)"},
      {file + "/ttyPLC", file + " is not a folder"},
      {plat::Root(), "is a folder"},
  };
  for (const auto& c : cases) {
    auto r = RunTool({BinPath("df1sim"), "--link", c.link}, 20000);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("pseudo-terminal"), std::string::npos) << r.out;
  }
}

// What the README says of usage texts: every tool prints its usage with
// --help and without arguments, but qd_poll (it ends at once, code 0, no
// text, as the server's program must) and qddemo (it starts the demo).
TEST(ToolArgs, UsageWithoutArgumentsAndWithHelpAsTheReadmeSays) {
  for (const char* tool : {"cdxsim", "df1sim", "cdxipc", "cdxreg", "qdprint", "kvzip", "cdxfakesrv"}) {
    auto bare = RunTool({BinPath(tool)}, 20000);
    EXPECT_NE(bare.rc, 0) << tool << ": " << bare.out;
    EXPECT_NE(bare.out.find("usage"), std::string::npos) << tool << ": " << bare.out;
    auto help = RunTool({BinPath(tool), "--help"}, 20000);
    EXPECT_NE(help.out.find("usage"), std::string::npos) << tool << " --help: " << help.out;
  }
  auto help = RunTool({BinPath("qddemo"), "--help"}, 20000);
  EXPECT_NE(help.out.find("usage: qddemo"), std::string::npos) << help.out;
  for (std::vector<std::string> argv : {std::vector<std::string>{BinPath("qd_poll")}, {BinPath("qd_poll"), "--help"}}) {
    auto r = RunTool(argv, 20000);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
