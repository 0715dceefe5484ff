// Long runs, under the CTest label "soak" (excluded from the usual runs with
// --label-exclude soak): what a few cycles in the regular tests cannot show,
// a lost wake-up once in a hundred thousand.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/signals.h"
#include "platform/sync.h"
#include "support/module_pingpong.h"

namespace {

int Ignore(int) { return 0; }

TEST(DataModuleWaitSoak, HundredThousandWaitNotifyCyclesBetweenTwoProcesses) {
  ASSERT_EQ(Sig_InstallHandler(Ignore), nullptr);
  testsupport::PingPongWithPeer("dm_pingpong", 100000);
  Sig_RemoveHandler();
}

}  // namespace
