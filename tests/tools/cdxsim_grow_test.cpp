// A description that grows on an existing instance: one more channel and
// one more driver line need bigger modules. Without --replace cdxsim names
// each module, its size and the way out; with it the modules are made anew
// at their new size. A point beyond its module is refused before anything
// is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "cdxlib/shm/drvtables.h"
#include "platform/root.h"
#include "support/child.h"
#include "support/tool_run.h"
#include "tools/cdxsim/cdxsim.h"
#include "support/sim.h"

namespace {

using testsupport::BinPath;
using testsupport::RunTool;

std::string Description(int channels, bool secondDriver) {
  return std::string(
             "errors entries=8\n"
             "driver name=ALARM\n") +
         (secondDriver ? "driver name=DERIVED\n" : "") +
         "device type=qd number=1 name=dev1 process=qd_dev1 ai=QA\n"
         "module prefix=QA channels=" +
         std::to_string(channels) +
         "\n"
         "channel prefix=QA number=" +
         std::to_string(channels) +
         " type=3 tag=LAST\n"
         "env CDX_CURRENT_CONFIG=" +
         plat::Root() + "/cfg\n";
}

std::string Write(const std::string& name, const std::string& text) {
  const std::string path = plat::Root() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Each run has an instance root of its own, below the process's root: the
// grown modules of an earlier run (the test repeated in one process) would
// otherwise be there already, and the smaller first description would not
// make the small modules the test grows from.
class CdxsimGrow : public ::testing::Test {
 protected:
  void SetUp() override {
    static int runs = 0;
    const char* old = std::getenv("CDXPLAT_ROOT");
    ASSERT_NE(old, nullptr);
    saved_ = old;
    const std::string root = saved_ + "/grow-" + std::to_string(++runs);
    ASSERT_FALSE(std::filesystem::exists(root)) << root;
    setenv("CDXPLAT_ROOT", root.c_str(), 1);
    root_ = plat::Root();
  }
  void TearDown() override {
    if (saved_.empty()) return;
    setenv("CDXPLAT_ROOT", saved_.c_str(), 1);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::string saved_, root_;
};

TEST_F(CdxsimGrow, ABiggerDescriptionIsExplainedAndMadeAnewWithReplace) {
  const std::string cdxsim = BinPath("cdxsim");
  auto first = RunTool({cdxsim, Write("small.desc", Description(2, false))});
  ASSERT_EQ(first.rc, 0) << first.out;

  const std::string grown = Write("grown.desc", Description(3, true));
  auto refused = RunTool({cdxsim, grown});
  EXPECT_EQ(refused.rc, 1) << refused.out;
  for (const char* says :
       {"module dm_QA holds ", "module dm_QA_conf holds 432 bytes of data, the description needs 648",
        "module dm_datproc holds ", "--replace", "nothing created"})
    EXPECT_NE(refused.out.find(says), std::string::npos) << says << "\n" << refused.out;
  EXPECT_EQ(refused.out.find("error 122"), std::string::npos) << refused.out;

  for (const char* args : {"", "--replace"}) {
    std::vector<std::string> argv{cdxsim, grown};
    if (*args) argv.push_back(args);
    auto r = RunTool(argv);
    if (*args) {
      EXPECT_EQ(r.rc, 0) << r.out;
      EXPECT_NE(r.out.find("modules created"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.rc, 1) << r.out;
    }
  }

  // The instance now holds the grown modules, with the new channel's record
  // and both drivers. They are read in a child: a process keeps the views it
  // opened by module name, so this process, had it read the modules of an
  // earlier run (in its own root), would be shown those again.
  auto check = [&] {
    const auto sim = testsupport::DescribedSim(Description(3, true));
    ASSERT_NE(sim, nullptr);
    EXPECT_TRUE(sim->SmallModules().empty());
    for (const auto& [name, needs] : sim->ModuleSizes()) {
      uint32_t size = 0;
      ASSERT_NE(sim->ModuleData(name, &size), nullptr) << name;
      EXPECT_GE(size, needs) << name;
    }
    uint32_t size = 0;
    const uint8_t* conf = sim->ModuleData("dm_QA_conf", &size);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(conf + 2 * kDrvChannelConfigSize), 4), "LAST");
    EXPECT_NE(sim->DriverRecordPtr("DERIVED"), nullptr);
  };
  EXPECT_EQ(testsupport::WaitChild(testsupport::ForkChild([&] {
                                     check();
                                     return ::testing::Test::HasFailure() ? 1 : 0;
                                   }),
                                   30000),
            0);

  // Going back to the smaller description reuses the bigger modules.
  auto again = RunTool({cdxsim, Write("small.desc", Description(2, false))});
  EXPECT_EQ(again.rc, 0) << again.out;
}

// A point past its device's ai module would be written and never published:
// it is refused as a channel line is, also for --reconfigure, and no file is
// written.
TEST_F(CdxsimGrow, APointBeyondItsModuleIsRefused) {
  const std::string desc = Write("points.desc",
                                 "device type=qd number=1 name=dev1 process=qd_dev1 ai=QA\n"
                                 "module prefix=QA channels=2\n"
                                 "point device=1 number=2 tag=LEVEL2\n"
                                 "point device=1 number=3 tag=LEVEL3\n"
                                 "env CDX_CURRENT_CONFIG=" +
                                     plat::Root() + "/cfg\n");
  for (std::vector<std::string> argv :
       {std::vector<std::string>{BinPath("cdxsim"), desc}, {BinPath("cdxsim"), desc, "--reconfigure"}}) {
    auto r = RunTool(argv);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find("point 3 of device 1 lies beyond module QA (2 channels)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("302"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(plat::Root() + "/cfg/dev1/ai"));
}

}  // namespace
