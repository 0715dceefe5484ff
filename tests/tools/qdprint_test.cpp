// The qdprint program: a device's configuration printed to a PDF file that
// opens and holds the device's texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/root.h"
#include "support/child.h"
#include "support/tool_run.h"
#include "support/file_text.h"
#include "device_folder.h"

namespace {

// Returns the command's exit status, and when out is given it also receives everything the command
// printed, so a test can check both the code and the text (qpdf's page count, pdftotext's text).
int Shell(const std::string& command, std::string* out = nullptr) {
  const testsupport::ToolResult r = testsupport::RunShell(command);
  if (out) *out = r.out;
  return r.rc;
}

std::string Qdprint() { return testsupport::BinPath("qdprint"); }

TEST(QdprintTool, DemoDevicePrintsToAPdfThatOpens) {
  const std::string pdf = plat::Root() + "/demo.pdf";
  // The output is thrown away because only the exit code and the PDF matter here.
  ASSERT_EQ(Shell(Qdprint() + " --server scada1 --number 4 --demo 60 " + pdf + " >/dev/null"), 0);
  EXPECT_EQ(Shell("qpdf --check " + pdf + " >/dev/null 2>&1"), 0);
  std::string pages;
  ASSERT_EQ(Shell("qpdf --show-npages " + pdf, &pages), 0);
  // atoi reads the leading number of qpdf's answer; a demo of 60 channels is expected to fill at
  // least four pages.
  EXPECT_GE(atoi(pages.c_str()), 4);
  std::string text;
  ASSERT_EQ(Shell("pdftotext -layout " + pdf + " -", &text), 0);
  // The bracketed texts come from the arguments above: --server scada1 gives "[scada1]" and
  // --number 4 gives "[COM4".
  for (const char* s : {"[scada1]", "[COM4", "FT101", "AI60", "DI59", "LOW STAT", "XS260"})
    EXPECT_NE(text.find(s), std::string::npos) << s;
  // The trailing blank matters: without it, channels such as AI70 or AI71 would match "AI7" and
  // fail the check.
  EXPECT_EQ(text.find("AI7 "), std::string::npos) << "disabled channels are skipped";
}

TEST(QdprintTool, DeviceDirectoryAndChannelRange) {
  // The printout below is expected to name the port COM7 given here.
  const std::string dir = MakeDeviceFolder("plc_9", 3, "COM7");
  ASSERT_FALSE(dir.empty());
  const std::string all = plat::Root() + "/all.pdf", range = plat::Root() + "/range.pdf";
  ASSERT_EQ(Shell(Qdprint() + " " + dir + " " + all + " >/dev/null"), 0);
  std::string text;
  ASSERT_EQ(Shell("pdftotext -layout " + all + " -", &text), 0);
  for (const char* s : {"[plc_9]", "[ENABLED", "[COM7", "PT1", "PT3"}) EXPECT_NE(text.find(s), std::string::npos) << s;
  EXPECT_EQ(text.find("CHANNELS AI1 - AI3 DISABLED"), std::string::npos)
      << "the digital table of an analog path says nothing of its channels";
  // Path 0 with first and last both 2 prints channel 2 alone, so PT2 appears, PT1 does not, and no
  // "DEVICE NAME" heading is printed.
  ASSERT_EQ(Shell(Qdprint() + " --path 0 --first 2 --last 2 " + dir + " " + range + " >/dev/null"), 0);
  ASSERT_EQ(Shell("pdftotext -layout " + range + " -", &text), 0);
  EXPECT_EQ(text.find("PT1"), std::string::npos);
  EXPECT_NE(text.find("PT2"), std::string::npos);
  EXPECT_EQ(text.find("DEVICE NAME"), std::string::npos);
  // A bad range, a missing directory, bad usage.
  EXPECT_EQ(Shell(Qdprint() + " --path 0 --first 3 --last 2 " + dir + " " + range + " 2>/dev/null"), 1);
  // A failed print ends with code 1; bad usage, such as --demo without an output file on the next
  // line, ends with code 2.
  EXPECT_EQ(Shell(Qdprint() + " " + dir + "/missing " + range + " 2>/dev/null"), 1);
  EXPECT_EQ(Shell(Qdprint() + " --demo 2 2>/dev/null"), 2);
}

}  // namespace

namespace {

using testsupport::Exists;

TEST(QdprintTool, RelativeOutputNameIsTakenFromWhereItWasStarted) {
  const std::string dir = MakeDeviceFolder("plc_rel");
  ASSERT_FALSE(dir.empty());
  const std::string work = plat::Root() + "/work";
  ASSERT_EQ(Shell("mkdir -p " + work), 0);
  std::string said;
  // The shell changes folder before qdprint starts, so "out.pdf" must be resolved against work,
  // not against the device folder.
  ASSERT_EQ(Shell("cd " + work + " && " + Qdprint() + " " + dir + " out.pdf", &said), 0);
  EXPECT_TRUE(Exists(work + "/out.pdf")) << said;
  EXPECT_FALSE(Exists(dir + "/out.pdf"));
  EXPECT_NE(said.find(work + "/out.pdf written"), std::string::npos) << said;
  EXPECT_EQ(Shell("qpdf --check " + work + "/out.pdf >/dev/null 2>&1"), 0);
  // Nothing but the PDF is left beside it.
  std::string listing;
  // ls -A also lists hidden names, so any file left beside the PDF, hidden or not, makes the
  // listing differ from "out.pdf\n".
  ASSERT_EQ(Shell("ls -A " + work, &listing), 0);
  EXPECT_EQ(listing, "out.pdf\n");
}

TEST(QdprintTool, BadNumbersAndFailedPrintsLeaveNoFile) {
  const std::string dir = MakeDeviceFolder("plc_bad");
  ASSERT_FALSE(dir.empty());
  const std::string pdf = plat::Root() + "/bad.pdf";
  struct Case {
    std::string args;
    int rc;
  };
  // Code 2 marks arguments qdprint refuses itself: a zero, negative or non-numeric number, or a
  // path out of range. Code 1 marks failures found while printing.
  const Case cases[] = {
      {"--demo 0 " + pdf, 2},
      {"--demo abc " + pdf, 2},
      {"--demo 5x " + pdf, 2},
      {"--demo -3 " + pdf, 2},
      {"--number abc --demo 2 " + pdf, 2},
      {"--number 0 --demo 2 " + pdf, 2},
      {"--path 7 " + dir + " " + pdf, 2},
      {"--first x " + dir + " " + pdf, 2},
      {"--path 0 --first 3 --last 2 " + dir + " " + pdf, 1},  // the library refuses the range
      {dir + "/missing " + pdf, 1},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(Shell(Qdprint() + " " + c.args + " 2>&1", &err), c.rc) << c.args;
    // The same PDF name is used in every case, so a file left behind by any one failure fails this
    // and every later case.
    EXPECT_FALSE(Exists(pdf)) << c.args;
    if (c.rc == 1) {
      EXPECT_NE(err.find("error "), std::string::npos) << err;
      EXPECT_NE(err.find(" ("), std::string::npos) << "the number comes with its text: " << err;
    }
  }
  std::string listing;
  // grep finds nothing when all is well, and "|| true" keeps its code 1 from failing Shell; any
  // file whose name holds "qdprint" left in the root fails the check.
  ASSERT_EQ(Shell("ls -A " + plat::Root() + " | grep qdprint || true", &listing), 0);
  EXPECT_EQ(listing, "");
}

// A folder that is no device's folder is said to be so, in the user's
// terms, not as the number of the read that failed.
TEST(QdprintTool, AFolderWithoutADeviceIsNamedAsSuch) {
  const std::string empty = plat::Root() + "/empty_dev", cut = plat::Root() + "/cut_dev";
  // ": >" makes cut's config file empty, so one folder has no config at all and the other has one
  // too short to hold a record.
  ASSERT_EQ(Shell("mkdir -p " + empty + " " + cut + " && : > " + cut + "/config"), 0);
  const std::string pdf = plat::Root() + "/none.pdf";
  const struct {
    std::string dir;
    const char* says;
  } cases[] = {
      {empty, "holds no device configuration: its file \"config\" is missing"},
      {cut, "its file \"config\" is shorter than a device record"},
      {empty + "/config", "no such folder: error 2 (file not found)"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Shell(Qdprint() + " " + c.dir + " " + pdf + " 2>&1", &err), 1) << c.dir;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    // Each failure must be told in the words above and never reported as "error 38".
    EXPECT_EQ(err.find("error 38"), std::string::npos) << err;
    EXPECT_FALSE(Exists(pdf));
  }
}

}  // namespace
