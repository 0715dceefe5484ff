// qd_poll against another user of the machine: the modules are every
// user's by design, so "nobody" may cut the file of a module short under
// the running scanner. That costs the module, never the scanner: it lives
// on and reports it, and once the module's creator has made it anew the
// scanner starts again on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "cdxlib/shm/datamodule.h"
#include "platform/eventlog.h"
#include "scanner/qd_fixture.h"

namespace qdtest {
namespace {

constexpr uid_t kNobody = 65534;

// The installation in an instance root of the superuser that nobody can
// reach (in a folder of its own, removed afterwards).
class CutModule : public Installation {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to act as another user";
    std::string tmpl = "/dev/shm/cdxother-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    base_ = tmpl;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    const char* old = std::getenv("CDXPLAT_ROOT");
    savedRoot_ = old ? old : "";
    setenv("CDXPLAT_ROOT", (base_ + "/root").c_str(), 1);
    setenv("CDXPLAT_EVENTLOG", "file", 1);
    Installation::SetUp();
  }
  void TearDown() override {
    if (base_.empty()) return;
    Installation::TearDown();
    unsetenv("CDXPLAT_EVENTLOG");
    if (!savedRoot_.empty()) setenv("CDXPLAT_ROOT", savedRoot_.c_str(), 1);
    std::system(("rm -rf '" + base_ + "'").c_str());
  }

  // Runs fn as nobody in a child process; its result (0 for success).
  static int AsNobody(const std::function<int()>& fn) {
    const pid_t child = testsupport::ForkChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 90;
      return fn();
    });
    return testsupport::WaitChild(child, 60000);
  }

  static std::string EventLog() {
    std::ifstream in(plat::EventLogFilePath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string ModulePath(const char* module) {
    return root_ + "/shm/" + plat::EncodeObjectName(DM_MappingName(module));
  }

  std::string base_, savedRoot_;
};

TEST_F(CutModule, ScannerLivesOnReportsItAndStartsAgainOnTheModuleMadeAnew) {
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Scan());
  const std::string values = ModulePath("dm_QA");
  // Cut to nothing: every page of the mapping is gone.
  ASSERT_EQ(AsNobody([&] { return truncate(values.c_str(), 0) == 0 ? 0 : 1; }), 0);

  // Scans go on (every 500 ms, and on request): the first touch of the
  // module finds it cut, which is reported; the scanner stays.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        sim_->Send(pid_, 300);
        return EventLog().find("dm_QA was cut short") != std::string::npos;
      },
      20000))
      << EventLog();
  EXPECT_EQ(sim_->WaitExit(pid_, 0), -1) << "the scanner ended";
  ASSERT_EQ(sim_->Send(pid_, 31), 0);
  EXPECT_EQ(sim_->WaitExit(pid_, 20000), 0);
  pid_ = -1;

  // The creator's next start makes the module anew (the cut one was its
  // own); the scanner then starts and scans as before.
  sim_.reset();
  cdxsim::Description d;
  std::string error;
  ASSERT_TRUE(cdxsim::Description::Parse(Description(), &d, &error)) << error;
  sim_ = std::make_unique<cdxsim::Sim>(d);
  ASSERT_EQ(sim_->Create(), 0);
  struct stat st;
  ASSERT_EQ(stat(values.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(Value(1), 285.0f);
}

}  // namespace
}  // namespace qdtest
