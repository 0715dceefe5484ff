// Wait-and-notify cycles between this process and the ipcpeer program over
// the event slots of a data module: the peer waits on slot 2 and notifies
// slot 1, this process notifies slot 2 and waits on slot 1.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cdxlib/shm/datamodule.h"
#include "platform/sync.h"
#include "support/child.h"

namespace testsupport {

// Makes the module `name` with four slots, claims slot 1 and starts the
// peer; once the peer holds slot 2 (its start, a sanitizer's too, is waited
// for, never timed) runs `cycles` cycles. The peer ends 0 after its last.
inline void PingPongWithPeer(const std::string& name, int cycles) {
  DataModule* m = DM_Create(name.c_str(), 4);
  ASSERT_TRUE(DM_IsView(m));
  ASSERT_EQ(DM_ClaimEventSlot(m, 1), 0);
  ChildReaper peer{SpawnProgram({BinPath("ipcpeer"), "pingpong", name, std::to_string(cycles)})};
  EventSlot s{};
  const int64_t limit = plat::MonotonicMs() + 120000;
  while (plat::MonotonicMs() < limit && !(DM_ReadEventSlot(m, false, 2, &s) == 0 && s.pid == peer.pid))
    plat::SleepMs(5);
  ASSERT_EQ(s.pid, peer.pid);
  for (int i = 0; i < cycles; ++i) {
    ASSERT_EQ(DM_Notify(m, 2), 0);
    ASSERT_EQ(DM_WaitEvent(m, 1), 0);
  }
  EXPECT_EQ(peer.Wait(120000), 0);
}

}  // namespace testsupport
