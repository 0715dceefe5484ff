// A tool that started a scanner stops it when it ends, however it ends: a
// reader of its output that went away (a real SIGPIPE through `| head`), a
// closed terminal (a real SIGHUP), even SIGKILL. The scanner ends the orderly
// way (its device record no longer marked running), and qddemo removes its
// instance.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>

#include "cdxlib/records/devicerecord.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "support/child.h"
#include "support/tool_run.h"
#include "tools/cdxsim/cdxsim.h"
#include "support/sim.h"
#include "support/file_text.h"

namespace {

using testsupport::BinPath;

// A device whose port is not there: its scanner stays up, retrying the port
// every second and saying so in its status text, which cdxsim prints.
std::string DescriptionText(int scanRateMs = 200) {
  return "errors entries=8\n"
         "device type=qd number=1 name=dev1 process=qd_dev1 ai=QA port=COM9 scanrate=" +
         std::to_string(scanRateMs) +
         "\n"
         "module prefix=QA channels=2\n"
         "point device=1 number=1 tag=LEVEL1 word=10\n"
         "env CDX_CURRENT_CONFIG=" +
         plat::Root() +
         "/cfg\n"
         "program " +
         BinPath("qd_poll") + "\n";
}

std::string WriteDescription(int scanRateMs = 200) {
  const std::string path = plat::Root() + "/end.desc";
  std::ofstream(path) << DescriptionText(scanRateMs);
  return path;
}

using testsupport::ReadFile;

// The number after `key` in text, or -1.
long NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// The text after `key` up to the end of its line, or "".
std::string LineAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// Gone, or a zombie that nobody of ours reaps (its parent ended).
bool Ended(pid_t pid) {
  const char state = testsupport::ProcessState(pid);
  return state == '?' || state == 'Z' || state == 'X';
}

// The scanner of device 1 ended the orderly way: its record is no longer
// marked running.
void ExpectStoppedInOrder(pid_t scanner) {
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Ended(scanner); }, 20000))
      << "scanner " << scanner << " left running";
  const auto sim = testsupport::DescribedSim(DescriptionText());
  ASSERT_NE(sim, nullptr);
  const auto* record = reinterpret_cast<const DeviceRecord*>(sim->DeviceRecordPtr(1));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ScannerPid, uint32_t(scanner));
  // It was up, retrying its port, when it was stopped: a stopped device
  // keeps no failure text.
  EXPECT_EQ(sim->StatusText("qd_dev1"), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return record->Running == 0; }, 10000)) << "the scanner was killed";
}

// Starts a tool with its output in a file (its pid is the tool's: the shell
// execs it) and waits until the output holds `ready`.
pid_t StartLogged(const std::string& command, const std::string& log, const std::string& ready) {
  // What an earlier run left there is not this one's.
  std::remove(log.c_str());
  const pid_t pid = testsupport::SpawnProgram({"/bin/sh", "-c", "exec " + command + " > '" + log + "' 2>&1"});
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ReadFile(log).find(ready) != std::string::npos; }, 60000))
      << ReadFile(log);
  return pid;
}

TEST(ToolEnd, CdxsimWhoseReaderWentAwayStopsItsScanner) {
  const std::string desc = WriteDescription();
  // head takes the first line and ends; cdxsim's next line meets a pipe
  // without a reader.
  // (Bounded, so that a cdxsim that missed its end never outlives the test
  // run by long: 3000 scans of 200 ms.)
  const auto r =
      testsupport::RunTool({"/bin/sh", "-c", BinPath("cdxsim") + " '" + desc + "' --scans 3000 | head -1"}, 120000);
  ASSERT_EQ(r.rc, 0) << r.out;
  const long scanner = NumberAfter(r.out, " as pid ");
  ASSERT_GT(scanner, 0) << r.out;
  ExpectStoppedInOrder(pid_t(scanner));
}

TEST(ToolEnd, CdxsimOnAHangupStopsItsScannerAndSaysSo) {
  const std::string log = plat::Root() + "/cdxsim.out";
  const pid_t cdxsim = StartLogged(BinPath("cdxsim") + " '" + WriteDescription() + "'", log, "status qd_dev1:");
  ASSERT_EQ(kill(cdxsim, SIGHUP), 0);
  EXPECT_EQ(testsupport::WaitChild(cdxsim, 30000), 0) << ReadFile(log);
  const long scanner = NumberAfter(ReadFile(log), " as pid ");
  ASSERT_GT(scanner, 0) << ReadFile(log);
  ExpectStoppedInOrder(pid_t(scanner));
  EXPECT_NE(ReadFile(log).find("program ended with 0"), std::string::npos) << ReadFile(log);
}

// A stop signal ends cdxsim at once, not at the end of the scan period it
// is waiting out (ten minutes here), and its scanner with it.
TEST(ToolEnd, CdxsimStopsWithinASecondWhateverTheScanPeriod) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const std::string log = plat::Root() + "/cdxsim-" + std::to_string(signo) + ".out";
    const pid_t cdxsim = StartLogged(BinPath("cdxsim") + " '" + WriteDescription(600000) + "'", log, " as pid ");
    const long scanner = NumberAfter(ReadFile(log), " as pid ");
    ASSERT_GT(scanner, 0) << ReadFile(log);
    // Up: the scan requests' wait has begun.
    const auto sim = testsupport::DescribedSim(DescriptionText());
    ASSERT_NE(sim, nullptr);
    const auto* record = reinterpret_cast<const DeviceRecord*>(sim->DeviceRecordPtr(1));
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return record->Running != 0 && record->ScannerPid == uint32_t(scanner); }, 60000));
    const int64_t signalled = plat::MonotonicMs();
    ASSERT_EQ(kill(cdxsim, signo), 0);
    EXPECT_EQ(testsupport::WaitChild(cdxsim, 30000), 0) << ReadFile(log);
    // A second for cdxsim, and the scanner's own orderly end (a sanitizer
    // build on a busy machine) within the same few seconds.
    EXPECT_LT(plat::MonotonicMs() - signalled, 5000);
    ExpectStoppedInOrder(pid_t(scanner));
    EXPECT_NE(ReadFile(log).find("program ended with 0"), std::string::npos) << ReadFile(log);
  }
}

// SIGKILL leaves cdxsim no say: the scanner gets its stop (SIGTERM) from the
// kernel as its parent dies.
TEST(ToolEnd, CdxsimKilledOutrightStillStopsItsScanner) {
  const std::string log = plat::Root() + "/cdxsim.out";
  const pid_t cdxsim = StartLogged(BinPath("cdxsim") + " '" + WriteDescription() + "'", log, "status qd_dev1:");
  ASSERT_EQ(kill(cdxsim, SIGKILL), 0);
  EXPECT_EQ(testsupport::WaitChild(cdxsim, 30000), 128 + SIGKILL);
  const long scanner = NumberAfter(ReadFile(log), " as pid ");
  ASSERT_GT(scanner, 0) << ReadFile(log);
  ExpectStoppedInOrder(pid_t(scanner));
}

TEST(ToolEnd, QddemoOnAHangupStopsItsScannerAndRemovesItsInstance) {
  const std::string log = plat::Root() + "/qddemo.out";
  const pid_t demo = StartLogged(BinPath("qddemo"), log, "scan 2 ");
  const std::string out = ReadFile(log);
  ASSERT_EQ(kill(demo, SIGHUP), 0);
  EXPECT_EQ(testsupport::WaitChild(demo, 30000), 0) << ReadFile(log);
  const std::string instance = LineAfter(out, "qddemo: instance ");
  const long scanner = NumberAfter(out, "qd_poll pid ");
  ASSERT_FALSE(instance.empty()) << out;
  ASSERT_GT(scanner, 0) << out;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Ended(pid_t(scanner)); }, 20000));
  EXPECT_NE(ReadFile(log).find("qd_poll ended with code 0"), std::string::npos) << ReadFile(log);
  EXPECT_FALSE(std::filesystem::exists(instance)) << instance;
}

TEST(ToolEnd, QddemoWhoseReaderWentAwayStopsItsScannerAndRemovesItsInstance) {
  const auto r = testsupport::RunTool({"/bin/sh", "-c", BinPath("qddemo") + " --seconds 600 | head -2"}, 120000);
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string instance = LineAfter(r.out, "qddemo: instance ");
  const long scanner = NumberAfter(r.out, "qd_poll pid ");
  ASSERT_FALSE(instance.empty()) << r.out;
  ASSERT_GT(scanner, 0) << r.out;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Ended(pid_t(scanner)); }, 20000));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(instance); }, 20000)) << instance;
}

}  // namespace
