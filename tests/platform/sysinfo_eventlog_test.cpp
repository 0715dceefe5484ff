/*
 * Checks the system information calls and the two forms of the event log through the plat
 * interface. The first test wants a computer name and a user name that are not empty and fit their
 * maximum lengths. The computer name must also have no dots and be all upper case, and the
 * platform id must be 2. The file tests set CDXPLAT_EVENTLOG to "file" and remove the log file
 * first, so only their own lines are read back; they unset the variable at the end.
 */
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/sysinfo.h"
#include "support/child.h"
#include "support/file_text.h"

namespace {

TEST(SystemInformation, NamesAndPlatform) {
  const std::string computer = plat::ComputerName();
  EXPECT_FALSE(computer.empty());
  EXPECT_LE(computer.size(), plat::kMaxComputerName);
  for (char c : computer) {
    EXPECT_NE(c, '.');
    // The cast keeps bytes above 127 from reaching toupper as negative ints; digits and hyphens
    // equal their upper-case form and pass, lower-case letters fail.
    EXPECT_EQ(c, std::toupper(static_cast<unsigned char>(c)));
  }
  const std::string user = plat::UserName();
  EXPECT_FALSE(user.empty());
  EXPECT_LE(user.size(), plat::kMaxUserName);
  EXPECT_EQ(plat::PlatformId(), 2);
}

using testsupport::ReadFile;

TEST(EventLog, TextFileFormAppendsTimeDateAndMessage) {
  setenv("CDXPLAT_EVENTLOG", "file", 1);
  std::remove(plat::EventLogFilePath().c_str());
  ASSERT_EQ(plat::ReportEvent(nullptr, "Coordinatrix", plat::kEventError, 0, 102, "user", "first"), 0);
  // Reports of another process go after the earlier ones.
  pid_t p = testsupport::ForkChild(
      [] { return plat::ReportEvent(".", "Coordinatrix", plat::kEventWarning, 0, 102, "", "second\r\n"); });
  // The child's exit status is what its lambda returns, so 0 here means its report with server "."
  // succeeded.
  ASSERT_EQ(testsupport::WaitChild(p, 10000), 0);
  // Digits of the time and date shown as 'd'.
  std::string text = ReadFile(plat::EventLogFilePath());
  for (char& c : text)
    if (std::isdigit(static_cast<unsigned char>(c))) c = 'd';
  // "first" had no line end and gets "\n"; "second\r\n" keeps its own.
  EXPECT_EQ(text, "dd:dd:dd dd/dd/dd first\ndd:dd:dd dd/dd/dd second\r\n");
  unsetenv("CDXPLAT_EVENTLOG");
}

// One entry a line: a message without a line end gets one, a message that
// carries its own keeps it, and line ends inside a message do not split it.
TEST(EventLog, TextFileHoldsOneEntryALine) {
  setenv("CDXPLAT_EVENTLOG", "file", 1);
  std::remove(plat::EventLogFilePath().c_str());
  const char* messages[] = {"dev1 ai Channel #3 - bad value", "ends with lf\n", "\nCOM Exeption: a \t : b\r\n",
                            "two\r\nlines", ""};
  for (const char* m : messages)
    ASSERT_EQ(plat::ReportEvent(nullptr, "Coordinatrix", plat::kEventError, 0, 102, "", m), 0);
  std::string text = ReadFile(plat::EventLogFilePath());
  for (char& c : text)
    if (std::isdigit(static_cast<unsigned char>(c))) c = 'd';
  // Digits inside messages are masked too ("dev1" reads "devd"). The inner "\r\n" of
  // "two\r\nlines" becomes two spaces, and the leading "\n" of the third message becomes one
  // space. That message's final "\r\n" stays, and the empty message still yields a line.
  EXPECT_EQ(text,
            "dd:dd:dd dd/dd/dd devd ai Channel #d - bad value\n"
            "dd:dd:dd dd/dd/dd ends with lf\n"
            "dd:dd:dd dd/dd/dd  COM Exeption: a \t : b\r\n"
            "dd:dd:dd dd/dd/dd two  lines\n"
            "dd:dd:dd dd/dd/dd \n");
  unsetenv("CDXPLAT_EVENTLOG");
}

TEST(EventLog, SystemLogByDefaultAndNoRemoteLog) {
  unsetenv("CDXPLAT_EVENTLOG");
  std::remove(plat::EventLogFilePath().c_str());
  EXPECT_EQ(plat::ReportEvent(nullptr, "Coordinatrix", plat::kEventInformation, 0, 102, "", "to syslog"), 0);
  // With the variable unset the report goes to the system log, so nothing writes the file removed
  // above.
  EXPECT_EQ(ReadFile(plat::EventLogFilePath()), "");
  // A server name other than null or "." fails with -1 and a bad-net-path error.
  EXPECT_EQ(plat::ReportEvent("\\\\faraway", "Coordinatrix", plat::kEventError, 0, 102, "", "x"), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrBadNetPath);
}

}  // namespace
