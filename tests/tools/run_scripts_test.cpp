// scripts/run-demo and scripts/run-tests build (and test) with every
// processor unless JOBS says how many: run for real with stand-ins for
// cmake, ctest and nproc on PATH that write down how they were called.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/root.h"
#include "support/tool_run.h"

namespace {

class RunScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = plat::Root() + "/fakebin";
    build_ = plat::Root() + "/fakebuild";
    log_ = plat::Root() + "/calls.log";
    ASSERT_EQ(testsupport::RunTool({"/bin/mkdir", "-p", bin_, build_ + "/bin"}).rc, 0);
    Script(bin_ + "/cmake", "echo \"cmake $*\" >> '" + log_ + "'");
    Script(bin_ + "/ctest", "echo \"ctest $*\" >> '" + log_ + "'");
    Script(bin_ + "/nproc", "echo 7");
    Script(build_ + "/bin/qddemo", "echo \"qddemo $*\" >> '" + log_ + "'");
  }

  void Script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }

  // Runs a script of the tree with JOBS as given ("" for unset); what the
  // stand-ins wrote down.
  std::string Run(const std::string& script, const std::string& jobs) {
    // The log is removed first, so the text returned holds only this run's calls.
    std::remove(log_.c_str());
    const char* path = std::getenv("PATH");
    // JOBS is unset first, so a value inherited from the test's own environment cannot reach the
    // script; it is exported only when the test gives one.
    std::string command = "unset JOBS; ";
    if (!jobs.empty()) command += "export JOBS=" + jobs + "; ";
    command += "exec '" + std::string(CDX_SOURCE_DIR) + "/scripts/" + script + "' --seconds 1";
    auto r = testsupport::RunTool({"/bin/sh", "-c", command}, 120000,
                                  {"PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"), "CDX_BUILD_DIR=" + build_,
                                   "CDX_SKIP_FUZZ=1"});
    EXPECT_EQ(r.rc, 0) << r.out;
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string bin_, build_, log_;
};

TEST_F(RunScripts, RunDemoBuildsWithJobsOrEveryProcessor) {
  std::string calls = Run("run-demo", "3");
  // The "\n" makes -j3 the last argument of the call, so a line with, for example, -j30 does not
  // match.
  EXPECT_NE(calls.find("cmake --build " + build_ + " -j3\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("qddemo --seconds 1"), std::string::npos) << calls;
  calls = Run("run-demo", "");
  EXPECT_NE(calls.find("cmake --build " + build_ + " -j7\n"), std::string::npos) << calls;
}

TEST_F(RunScripts, RunTestsBuildsAndTestsWithJobsOrEveryProcessor) {
  std::string calls = Run("run-tests", "2");
  EXPECT_NE(calls.find("cmake --build " + build_ + " -j2\n"), std::string::npos) << calls;
  // ctest gets more arguments after -j2, so a blank follows it instead of a line end; this still
  // keeps -j20 from matching.
  EXPECT_NE(calls.find("ctest --test-dir " + build_ + " -j2 "), std::string::npos) << calls;
  calls = Run("run-tests", "");
  EXPECT_NE(calls.find("cmake --build " + build_ + " -j7\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("ctest --test-dir " + build_ + " -j7 "), std::string::npos) << calls;
}

}  // namespace
