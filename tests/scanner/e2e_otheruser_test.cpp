// qd_poll against another user of the machine: the modules are every
// user's by design, so "nobody" may cut the file of a module short under
// the running scanner. That costs the module, never the scanner: it lives
// on and reports it, and once the module's creator has made it anew the
// scanner starts again on it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "cdxlib/shm/datamodule.h"
#include "platform/eventlog.h"
#include "scanner/qd_fixture.h"
#include "support/other_user.h"
#include "support/sim.h"
#include "support/file_text.h"

namespace qdtest {
namespace {

using testsupport::kNobody;

// The installation in an instance root of the superuser that nobody can
// reach (in a folder of its own, removed afterwards).
class CutModule : public Installation, protected testsupport::OtherUser {
 protected:
  void SetUp() override {
    MakeBase("/dev/shm");
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("CDXPLAT_EVENTLOG", "file", 1);
    Installation::SetUp();
  }
  void TearDown() override {
    if (base.empty()) return;
    Installation::TearDown();
    unsetenv("CDXPLAT_EVENTLOG");
    RemoveBase();
  }

  static std::string EventLog() { return testsupport::ReadFile(plat::EventLogFilePath()); }

  std::string ModulePath(const char* module) {
    return root_ + "/shm/" + plat::EncodeObjectName(DM_MappingName(module));
  }
  std::string MutexPath(const char* module) {
    return root_ + "/mutex/" + plat::EncodeObjectName(std::string("Global\\") + DM_MutexName(module));
  }

  // Starts the scanner, and once it has scanned nobody cuts the file at
  // path to nothing. Scans go on (every 500 ms, and on request) until the
  // event log says `report`; the scanner stays, and stops on code 31.
  void CutUnderTheScanner(const std::string& path, const std::string& report) {
    ASSERT_GT(Start(), 0);
    ASSERT_TRUE(WaitReady());
    ASSERT_TRUE(Scan());
    ASSERT_EQ(AsNobody([&] { return truncate(path.c_str(), 0) == 0 ? 0 : 1; }), 0);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          sim_->Send(pid_, 300);
          return EventLog().find(report) != std::string::npos;
        },
        20000))
        << EventLog();
    EXPECT_EQ(sim_->WaitExit(pid_, 0), -1) << "the scanner ended";
    ASSERT_EQ(sim_->Send(pid_, 31), 0);
    EXPECT_EQ(sim_->WaitExit(pid_, 20000), 0);
    pid_ = -1;
  }
};

TEST_F(CutModule, ScannerLivesOnReportsItAndStartsAgainOnTheModuleMadeAnew) {
  // Cut to nothing: every page of the mapping is gone. The first touch of
  // the module finds it cut.
  const std::string values = ModulePath("dm_QA");
  ASSERT_NO_FATAL_FAILURE(CutUnderTheScanner(values, "dm_QA was cut short"));

  // The creator's next start makes the module anew (the cut one was its
  // own); the scanner then starts and scans as before.
  sim_.reset();
  sim_ = testsupport::MakeSim(Description());
  ASSERT_NE(sim_, nullptr);
  struct stat st;
  ASSERT_EQ(stat(values.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(Value(1), 285.0f);
}

// The values module's mutex file cut to nothing under the scanning
// scanner: its next lock (nested, under the scan's hold) fails instead of
// waiting for ever, which is reported once; the scanner lives on and stops
// on code 31.
TEST_F(CutModule, MutexCutUnderTheScannerIsReportedAndTheScannerStillStops) {
  CutUnderTheScanner(MutexPath("dm_QA"), "dm_QA was cut short or replaced");
}

// A process of another user that holds the values module's lock and never
// lets it go: the scanner waits for it, but still stops on code 31 and on
// SIGTERM, and says what held it up.
TEST_F(CutModule, ALockNeverLetGoStillLetsTheScannerStop) {
  for (const int stop : {31, SIGTERM}) {
    ASSERT_GT(Start(), 0);
    ASSERT_TRUE(WaitReady());
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t holder = ForkAs(kNobody, [&] {
      DataModule* m = DM_Open("dm_QA");
      if (!DM_IsView(m) || DM_Lock(m) != 0) return 1;
      const char one = 1;
      if (write(held[1], &one, 1) != 1) return 2;
      for (;;) pause();
    });
    testsupport::ChildReaper reaper{holder};
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    close(held[0]);
    close(held[1]);
    // A scan request: the scan waits for the module's lock, and says so
    // once the wait has lasted.
    ASSERT_EQ(sim_->Send(pid_, 300), 0);
    const std::string report = "dm_QA.mut has been held by thread " + std::to_string(holder);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return EventLog().find(report) != std::string::npos; }, 30000))
        << EventLog();
    if (stop == 31) {
      ASSERT_EQ(sim_->Send(pid_, 31), 0);
    } else {
      ASSERT_EQ(kill(pid_, SIGTERM), 0);
    }
    EXPECT_EQ(sim_->WaitExit(pid_, 20000), 0) << "stop " << stop;
    pid_ = -1;
    kill(holder, SIGKILL);
    EXPECT_EQ(reaper.Wait(20000), 128 + SIGKILL);
  }
}

}  // namespace
}  // namespace qdtest
