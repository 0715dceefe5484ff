#include <algorithm>
#include <atomic>
#include <memory>
#include "platform/named_mutex.h"
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <fstream>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/signals.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/mailslot.h"
#include "platform/root.h"
#include "platform/shm.h"
#include "platform/sync.h"
#include "support/module_pingpong.h"
#include "support/child.h"
#include "support/file_text.h"
#include "support/thread_wait.h"

namespace {

std::atomic<int> g_received{0};
std::atomic<int> g_lastReceived{0};
int Count(int code) {
  g_lastReceived = code;
  ++g_received;
  return 0;
}

// Little-endian reads at a byte offset of a module.
uint32_t U32(const DataModule* m, size_t off) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(m) + off, 4);
  return v;
}

std::string Unique(const char* stem) {
  static int n = 0;
  return std::string(stem) + std::to_string(++n);
}

// Held by a test that installs Count: the counts start at zero and the
// handler goes when the test ends, failed or not, so that a later test (or
// the next run of this one) installs its own.
struct CountingHandler {
  CountingHandler() {
    g_received = 0;
    g_lastReceived = 0;
  }
  ~CountingHandler() { Sig_RemoveHandler(); }
  CountingHandler(const CountingHandler&) = delete;
  CountingHandler& operator=(const CountingHandler&) = delete;
};

// Offsets written out by hand from the layout rules: data from 128, D
// rounded up to even, event table of 140 bytes, notify table of 384 bytes,
// size field = Dr + 544, mapping = size + 108.
TEST(DataModuleLayout, TablesForSeveralDataSizes) {
  struct Case {
    uint32_t data, event, notify, size, mapping;
  } cases[] = {
      {0, 128, 268, 544, 652}, {1, 130, 270, 546, 654},        {5, 134, 274, 550, 658},
      {6, 134, 274, 550, 658}, {1000, 1128, 1268, 1544, 1652}, {65535, 65664, 65804, 66080, 66188},
  };
  for (const auto& c : cases) {
    std::string name = Unique("dm_lay");
    DataModule* m = DM_Create(name.c_str(), c.data);
    ASSERT_TRUE(DM_IsView(m)) << c.data;
    EXPECT_EQ(U32(m, 0) & 0xFFFF, 0x4AFCu);
    EXPECT_EQ(U32(m, 4), c.size) << c.data;
    EXPECT_EQ(U32(m, 8), 76u);
    EXPECT_EQ(U32(m, 32), 108u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m) + 76, name.c_str());
    EXPECT_EQ(U32(m, 112), c.data);
    EXPECT_EQ(U32(m, 120), c.event) << c.data;
    EXPECT_EQ(U32(m, 124), c.notify) << c.data;
    DMTables t{};
    ASSERT_EQ(DM_GetTables(m, &t), 0);
    EXPECT_EQ(t.mappingSize, c.mapping) << c.data;
    EXPECT_FALSE(t.legacy);
    EXPECT_EQ(t.slots, 10);
    EXPECT_EQ(t.entries, 32);
  }
}

TEST(DataModuleNames, LengthsMutexNameAndExistingModules) {
  const std::string n31(31, 'a'), n32(32, 'a');
  EXPECT_TRUE(DM_IsView(DM_Create(n31.c_str(), 4)));
  errno = 5;
  EXPECT_EQ(DM_Create(n32.c_str(), 4), nullptr);
  EXPECT_EQ(errno, 0);
  errno = 5;
  EXPECT_EQ(DM_Open(n32.c_str()), DM_OpenFailed());
  EXPECT_EQ(errno, 0);
  errno = 5;
  EXPECT_EQ(DM_Open("dm_absent"), DM_OpenFailed());
  EXPECT_EQ(errno, 0);
  const std::vector<std::string> objects = plat::Shm_List();  // the probe left nothing behind
  EXPECT_EQ(std::find(objects.begin(), objects.end(), "Global\\dm_absent"), objects.end());

  EXPECT_STREQ(DM_MutexName("dm_errors"), "Global\\dm_errors.mut");
  DataModule* m = DM_Create("dm_errors", 10);
  ASSERT_TRUE(DM_IsView(m));
  std::unique_ptr<plat::NamedMutex> mutex = plat::NamedMutex::Open("Global\\Global\\dm_errors.mut");
  EXPECT_TRUE(mutex);
  // A second create returns the same module, the data size argument ignored.
  EXPECT_EQ(DM_Create("dm_errors", 5000), m);
  EXPECT_EQ(m->dataSize, 10u);
  EXPECT_EQ(DM_FindView("dm_errors"), m);
  EXPECT_EQ(DM_FindView("DM_ERRORS"), nullptr);  // exact names
  EXPECT_NE(DM_GetViewMutex(m), nullptr);
}

TEST(DataModuleLock, RecursionCountsAndCorruptMagic) {
  DataModule* m = DM_Create("dm_lock", 8);
  ASSERT_TRUE(DM_IsView(m));
  const int16_t me = static_cast<int16_t>(getpid() & 0xFFFF);
  ASSERT_EQ(DM_Lock(m), 0);
  ASSERT_EQ(DM_Lock(m), 0);
  EXPECT_EQ(m->recursion, 2);
  EXPECT_EQ(m->lockOwner, me);
  EXPECT_EQ(DM_Unlock(m), 0);
  EXPECT_EQ(m->lockOwner, me);
  EXPECT_EQ(DM_Unlock(m), 0);
  EXPECT_EQ(m->lockOwner, 0);
  EXPECT_EQ(m->recursion, 0);

  m->magic = 0x1234;
  char buf[4];
  for (int r : {DM_Lock(m), DM_Unlock(m), DM_Read(m, buf, 1, 0), DM_Notify(m, 0), DM_Subscribe(m, 5)}) {
    EXPECT_EQ(r, -1);
  }
  errno = 7;
  EXPECT_EQ(DM_Lock(m), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(DM_Lock(nullptr), -1);
  EXPECT_EQ(DM_Lock(DM_OpenFailed()), -1);
  m->magic = kDMMagic;
}

// What another thread gets from the module's mutex at once: kAcquired when
// it is free, kTimeout while this thread still holds it.
int LockFromOtherThread(DataModule* m) {
  int r = -2;
  std::thread([&] {
    plat::NamedMutex* mutex = DM_GetViewMutex(m);
    r = mutex ? mutex->Lock(0) : -3;
    if (r == plat::NamedMutex::kAcquired) mutex->Unlock();
  }).join();
  return r;
}

// Many modules held at once, one of them twice, released out of order: each
// unlock frees its own module's mutex and no other, a stray unlock of a
// module not held fails without disturbing the holds, and the kept sends go
// out after the last unlock only.
TEST(DataModuleLock, ManyHoldsReleasedInAnyOrder) {
  const int count = 11;
  std::vector<DataModule*> modules;
  for (int i = 0; i < count; ++i) {
    modules.push_back(DM_Create(("dm_hold" + std::to_string(i)).c_str(), 8));
    ASSERT_TRUE(DM_IsView(modules.back()));
  }
  DataModule* idle = DM_Create("dm_holdidle", 8);
  ASSERT_TRUE(DM_IsView(idle));
  const int16_t me = static_cast<int16_t>(getpid() & 0xFFFF);
  for (DataModule* m : modules) ASSERT_EQ(DM_Lock(m), 0);
  ASSERT_EQ(DM_Lock(modules[3]), 0);
  EXPECT_EQ(modules[3]->recursion, 2);
  int sent = 0;
  DM_AfterUnlock([&] { ++sent; });

  const int order[] = {3, 0, 10, 5, 1, 9, 2, 8, 3, 4, 7, 6};
  std::vector<int> holds(count, 1);
  holds[3] = 2;
  for (size_t step = 0; step < std::size(order); ++step) {
    if (step == 4) {
      EXPECT_EQ(DM_Unlock(idle), -1);
      EXPECT_EQ(plat::GetLastError(), 288u);
    }
    const int k = order[step];
    ASSERT_EQ(DM_Unlock(modules[k]), 0) << "step " << step;
    --holds[k];
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(modules[i]->lockOwner, holds[i] ? me : 0) << "step " << step << " module " << i;
      EXPECT_EQ(modules[i]->recursion, holds[i]) << "step " << step << " module " << i;
      EXPECT_EQ(LockFromOtherThread(modules[i]), holds[i] ? plat::NamedMutex::kTimeout : plat::NamedMutex::kAcquired)
          << "step " << step << " module " << i;
    }
    const bool last = step + 1 == std::size(order);
    EXPECT_EQ(DM_HoldsLock(), !last) << "step " << step;
    EXPECT_EQ(sent, last ? 1 : 0) << "step " << step;
  }
  // Held again from nothing, in the usual order.
  ASSERT_EQ(DM_Lock(modules[0]), 0);
  ASSERT_EQ(DM_Lock(modules[1]), 0);
  EXPECT_EQ(DM_Unlock(modules[1]), 0);
  EXPECT_EQ(DM_Unlock(modules[0]), 0);
  EXPECT_FALSE(DM_HoldsLock());
  EXPECT_EQ(LockFromOtherThread(modules[0]), plat::NamedMutex::kAcquired);
}

TEST(DataModuleData, ReadAndWriteBounds) {
  DataModule* m = DM_Create("dm_rw", 67);
  ASSERT_TRUE(DM_IsView(m));
  char buf[80] = {};
  struct Case {
    uint32_t length, offset;
    int result;
  } cases[] = {
      {67, 0, 0}, {1, 66, 0}, {0, 67, 0}, {68, 0, -1}, {1, 67, -1}, {2, 0xFFFFFFFFu, -1}, {0xFFFFFFFFu, 2, -1},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(DM_Write(m, buf, c.length, c.offset), c.result) << c.length << "@" << c.offset;
    EXPECT_EQ(DM_Read(m, buf, c.length, c.offset), c.result) << c.length << "@" << c.offset;
    if (c.result) {
      EXPECT_EQ(errno, 67);
    }
    EXPECT_EQ(m->lockOwner, 0) << "lock released";
  }
  const char text[] = "values";
  ASSERT_EQ(DM_Write(m, text, sizeof text, 60), 0);
  // Another mapping of the same module sees the bytes.
  plat::ShmMapping other;
  ASSERT_EQ(plat::Shm_OpenExisting("Global\\dm_rw", &other), 0);
  EXPECT_STREQ(static_cast<char*>(other.base) + 128 + 60, "values");
  plat::Shm_Unmap(&other);
}

// A module whose header claims more than its mapping holds (written by a
// broken peer) is used only within what is really mapped.
TEST(DataModuleData, PeerHeaderIsClampedToTheRealSize) {
  DataModule* m = DM_Create("dm_lies", 16);
  ASSERT_TRUE(DM_IsView(m));
  ASSERT_EQ(DM_Lock(m), 0);
  m->dataSize = 1u << 30;
  m->size = 0xFFFFFF00u;
  m->notifyOffset = 0xFFFFFFF0u;
  ASSERT_EQ(DM_Unlock(m), 0);
  char buf[64] = {};
  EXPECT_EQ(DM_Write(m, buf, 64, 1 << 20), -1);
  EXPECT_EQ(errno, 67);
  DMTables t{};
  ASSERT_EQ(DM_GetTables(m, &t), 0);
  EXPECT_EQ(t.slots, 10);
  EXPECT_EQ(t.entries, 0);
  EXPECT_EQ(t.legacyEntries, 0);
  EXPECT_EQ(DM_Subscribe(m, 300), -1);
  EXPECT_EQ(DM_Notify(m, 0), 0);  // touches nothing outside the mapping
}

// A module in the legacy layout: only 6-byte slots and 4-byte entries.
DataModule* MakeLegacy(const char* name, uint32_t data) {
  const uint32_t rounded = data + (data & 1);
  DataModule* m = DM_CreateMapping(name, rounded + 60 + 128 + 128 - 108);
  if (!DM_IsView(m)) return m;
  m->dataSize = data;
  m->eventOffset = 128 + rounded;
  m->notifyOffset = 128 + rounded + 60;
  return m;
}

TEST(DataModuleLegacy, RecognisedAndServedThroughTheOldTables) {
  CountingHandler counting;
  ASSERT_EQ(Sig_InstallHandler(Count), nullptr);
  // A name of this run: the process keeps the views of the modules it made.
  const std::string name = Unique("dm_old");
  ASSERT_NE(plat::NamedMutex::Create(std::string("Global\\") + DM_MutexName(name.c_str())), nullptr);
  DataModule* m = MakeLegacy(name.c_str(), 5);
  ASSERT_TRUE(DM_IsView(m));
  DMTables t{};
  ASSERT_EQ(DM_GetTables(m, &t), 0);
  EXPECT_TRUE(t.legacy);
  EXPECT_EQ(t.slots, 0);
  EXPECT_EQ(t.entries, 0);
  EXPECT_EQ(t.legacySlots, 10);
  EXPECT_EQ(t.legacyEntries, 32);
  ASSERT_EQ(DM_ClaimEventSlot(m, 3), 0);
  EventSlot s{};
  ASSERT_EQ(DM_ReadEventSlot(m, true, 3, &s), 0);
  EXPECT_EQ(s.pid, getpid() & 0xFFFF);
  ASSERT_EQ(DM_Notify(m, 3), 0);
  ASSERT_EQ(DM_ReadEventSlot(m, true, 3, &s), 0);
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(DM_WaitEvent(m, 3), 0);  // counted: returns at once
  ASSERT_EQ(DM_Subscribe(m, 1234), 0);
  NotifyEntry e{};
  ASSERT_EQ(DM_ReadNotifyEntry(m, true, 1, &e), 0);
  EXPECT_EQ(e.code, 1234);
  EXPECT_EQ(DM_Unsubscribe(m), 0);
  EXPECT_EQ(DM_Unsubscribe(m), -1);
  Sig_RemoveHandler();
}

TEST(DataModuleSlots, ClaimWaitAndNotifyOnTheCurrentSlots) {
  CountingHandler counting;
  ASSERT_EQ(Sig_InstallHandler(Count), nullptr);
  // A module of this run: an earlier run's claims stay in the module.
  DataModule* m = DM_Create(Unique("dm_slots").c_str(), 5);
  ASSERT_TRUE(DM_IsView(m));
  EXPECT_EQ(DM_ClaimEventSlot(m, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(DM_WaitEvent(m, 0), -1);
  EXPECT_EQ(DM_WaitIfPending(m, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(DM_Notify(m, 11), -1);
  EXPECT_EQ(errno, 67);

  EXPECT_EQ(DM_ClaimEventSlot(m, 4), 0);
  EXPECT_EQ(DM_ClaimEventSlot(m, 4), getpid());  // previous owner
  EventSlot s{};
  ASSERT_EQ(DM_ReadEventSlot(m, false, 4, &s), 0);
  EXPECT_EQ(s.pid, getpid());
  // Two notifications before the wait: two waits return at once.
  ASSERT_EQ(DM_MarkPending(m), 0);
  ASSERT_EQ(DM_MarkPending(m), 0);
  EXPECT_EQ(m->pendingCount, 2);
  ASSERT_EQ(DM_Notify(m, 4), 0);
  ASSERT_EQ(DM_Notify(m, 4), 0);
  EXPECT_EQ(m->pendingCount, 0);
  EXPECT_EQ(DM_WaitEvent(m, 4), 0);
  EXPECT_EQ(DM_WaitEvent(m, 4), 0);
  EXPECT_EQ(DM_WaitIfPending(m, 4), 0);  // nothing pending: at once
  // A slot of another process is refused.
  ASSERT_EQ(DM_Lock(m), 0);
  int32_t other = getpid() + 1;
  std::memcpy(reinterpret_cast<char*>(m) + m->eventOffset + 60 + 8 * 6, &other, 4);
  ASSERT_EQ(DM_Unlock(m), 0);
  EXPECT_EQ(DM_WaitEvent(m, 7), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(DM_ClaimEventSlot(m, 0), 10);
  ASSERT_EQ(DM_ReadEventSlot(m, false, 7, &s), 0);
  EXPECT_EQ(s.pid, 0);
  Sig_RemoveHandler();
  // Without a handler the wait would sleep for ever: refused.
  EXPECT_EQ(DM_WaitEvent(m, 4), -1);
}

TEST(DataModuleSubscriptions, OneShotAcrossProcessesAndNotifyOthersSkipsTheCaller) {
  CountingHandler counting;
  ASSERT_EQ(Sig_InstallHandler(Count), nullptr);
  // A module of this run: an earlier run's subscription stays in the module.
  const std::string name = Unique("dm_subs");
  DataModule* m = DM_Create(name.c_str(), 100);
  ASSERT_TRUE(DM_IsView(m));
  EXPECT_EQ(DM_Subscribe(m, 70000), -1);  // does not fit the entry
  EXPECT_EQ(errno, 87);
  pid_t peer = testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "subscribe", name, "777", "500"});
  ASSERT_GT(peer, 0);
  // Wait until the peer's subscription is there.
  const int64_t limit = plat::MonotonicMs() + 20000;
  NotifyEntry e{};
  while (plat::MonotonicMs() < limit && !(DM_ReadNotifyEntry(m, false, 1, &e) == 0 && e.pid == peer)) plat::SleepMs(5);
  ASSERT_EQ(e.pid, peer);
  EXPECT_EQ(e.code, 777);
  // Our own subscription stays when we notify the others.
  ASSERT_EQ(DM_Subscribe(m, 555), 0);
  ASSERT_EQ(DM_Subscribe(m, 556), 0);  // same process: code replaced, no new entry
  ASSERT_EQ(DM_NotifyOthers(m, 0), 0);
  EXPECT_EQ(g_received.load(), 0);
  ASSERT_EQ(DM_ReadNotifyEntry(m, false, 1, &e), 0);
  EXPECT_EQ(e.pid, 0);  // the peer's entry was served and freed
  ASSERT_EQ(DM_ReadNotifyEntry(m, false, 2, &e), 0);
  EXPECT_EQ(e.pid, getpid());
  EXPECT_EQ(e.code, 556);
  ASSERT_EQ(DM_NotifyOthers(m, 0), 0);                // the peer did not subscribe again: nothing for it
  EXPECT_EQ(testsupport::WaitChild(peer, 30000), 1);  // exactly one code arrived
  // Unsubscribe frees both forms of our entry.
  ASSERT_EQ(DM_Unsubscribe(m), 0);
  ASSERT_EQ(DM_ReadNotifyEntry(m, false, 2, &e), 0);
  EXPECT_EQ(e.pid, 0);
  for (int i = 1; i <= 32; ++i) {
    ASSERT_EQ(DM_ReadNotifyEntry(m, true, i, &e), 0);
    EXPECT_NE(e.pid, getpid() & 0xFFFF) << i;
  }
  EXPECT_EQ(DM_Unsubscribe(m), -1);
  // A full notification sends our own subscription to us, once.
  ASSERT_EQ(DM_Subscribe(m, 600), 0);
  ASSERT_EQ(DM_Notify(m, 0), 0);
  ASSERT_EQ(DM_Notify(m, 0), 0);
  EXPECT_EQ(g_received.load(), 1);
  EXPECT_EQ(g_lastReceived.load(), 600);
  Sig_RemoveHandler();
}

// A notification made under a held lock sends nothing until the last lock
// of the thread is released: a stopped subscriber then never holds the
// module, and the codes still go out, in order.
TEST(DataModuleSubscriptions, CodesGoOutOnlyAfterTheLastUnlock) {
  CountingHandler counting;
  ASSERT_EQ(Sig_InstallHandler(Count), nullptr);
  const std::string name = Unique("dm_held");
  DataModule* m = DM_Create(name.c_str(), 100);
  DataModule* other = DM_Create(Unique("dm_heldo").c_str(), 16);
  ASSERT_TRUE(DM_IsView(m) && DM_IsView(other));
  pid_t peer = testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "subscribe", name, "888", "0"});
  ASSERT_GT(peer, 0);
  NotifyEntry e{};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return DM_ReadNotifyEntry(m, false, 1, &e) == 0 && e.pid == peer; }, 20000));
  ASSERT_TRUE(testsupport::StopProcess(peer, 20000));
  ASSERT_EQ(DM_Subscribe(m, 601), 0);
  ASSERT_EQ(DM_Lock(other), 0);
  ASSERT_EQ(DM_Lock(m), 0);
  EXPECT_TRUE(DM_HoldsLock());
  ASSERT_EQ(DM_Notify(m, 0), 0);
  EXPECT_EQ(g_received.load(), 0) << "a code went out under the lock";
  ASSERT_EQ(DM_Unlock(m), 0);
  EXPECT_EQ(g_received.load(), 0) << "a code went out while another module was still locked";
  ASSERT_EQ(DM_Unlock(other), 0);
  EXPECT_FALSE(DM_HoldsLock());
  EXPECT_EQ(g_received.load(), 1);
  EXPECT_EQ(g_lastReceived.load(), 601);
  // Another process takes the lock while the subscriber is still stopped
  // (a program started afresh: the handler's reader thread runs here).
  pid_t taker = testsupport::SpawnProgram({testsupport::BinPath("cdxipc"), "hold", name, "0"});
  ASSERT_GT(taker, 0);
  EXPECT_EQ(testsupport::WaitChild(taker, 20000), 0);
  ASSERT_EQ(::kill(peer, SIGCONT), 0);
  EXPECT_EQ(testsupport::WaitChild(peer, 30000), 1);  // its code came once it went on
  Sig_RemoveHandler();
}

// A child process that owns its signal mailslot (without a handler) and
// ends 0 once `code` came to it, 1 when 20 s passed without it. Returns
// once the mailslot is there.
pid_t StartCodeReceiver(uint32_t code) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = testsupport::ForkChild([&] {
    ::close(ready[0]);
    auto slot = plat::DirectMailslot::Create(Sig_MailslotPath(Sig_MailslotName(getpid())), 4);
    if (!slot) return 10;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 11;
    const int64_t limit = plat::MonotonicMs() + 20000;
    while (plat::MonotonicMs() < limit) {
      pollfd p{slot->PollFd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      uint32_t got = 0;
      if (slot->TryRead(&got, sizeof got) == 4 && got == code) return 0;
    }
    return 1;
  });
  ::close(ready[1]);
  char c = 0;
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return up ? pid : -1;
}

struct Holder {
  DataModule* m;
  pid_t to;
  bool cancelled;
  std::atomic<bool> holding{false};
};

// Locks the module, sends a code (kept until the unlock) and ends without
// unlocking: returning, or cancelled in its wait.
void* HoldAndEnd(void* arg) {
  auto* h = static_cast<Holder*>(arg);
  if (DM_Lock(h->m) != 0) return nullptr;
  DM_SendSignal(h->to, 777);
  h->holding = true;
  if (h->cancelled)
    for (;;) ::pause();  // a cancellation point
  return nullptr;
}

// A thread that ends holding a module lock, by returning or cancelled,
// takes nothing its writes promised with it: the kept sends go out as it
// ends, and the next lock finds the lock abandoned and takes it.
TEST(DataModuleCrash, SendsKeptByAThreadThatEndsHoldingTheLockGoOut) {
  DataModule* m = DM_Create("dm_keptend", 16);
  ASSERT_TRUE(DM_IsView(m));
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "returned");
    pid_t receiver = StartCodeReceiver(777);
    ASSERT_GT(receiver, 0);
    Holder h{m, receiver, cancelled};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, HoldAndEnd, &h), 0);
    if (cancelled) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return h.holding.load(); }, 20000));
      ASSERT_EQ(pthread_cancel(t), 0);
    }
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_TRUE(h.holding.load());
    EXPECT_EQ(testsupport::WaitChild(receiver, 30000), 0);  // the code came
    ASSERT_EQ(DM_Lock(m), 0);
    EXPECT_EQ(m->lockOwner, static_cast<int16_t>(getpid() & 0xFFFF));
    EXPECT_EQ(m->recursion, 1);
    ASSERT_EQ(DM_Unlock(m), 0);
  }
}

using testsupport::WaitUntilInPoll;

// Two threads wait for signals: one loops on Sig_Wait as an owner's main
// loop does, the other waits for a module event. A notification from
// another process wakes the second every time, even when the first thread
// handles the code and is back in its wait at once.
TEST(DataModuleSlots, EveryWaitingThreadWakesForANotification) {
  CountingHandler counting;
  // A module of this run: an earlier run's claim of slot 2 stays in it.
  const std::string name = Unique("dm_twowaits");
  DataModule* m = DM_Create(name.c_str(), 8);
  ASSERT_TRUE(DM_IsView(m));
  // The notifier is forked while this thread is the only one: the handler's
  // reader thread and the waiting threads come after, so that the child
  // never starts with a lock that a thread it lacks was holding.
  int cmd[2];
  ASSERT_EQ(::pipe(cmd), 0);
  pid_t notifier = testsupport::ForkChild([&] {
    ::close(cmd[1]);
    DataModule* t = DM_Open(name.c_str());
    if (!DM_IsView(t)) return 10;
    char c;
    while (::read(cmd[0], &c, 1) == 1)
      if (DM_Notify(t, 2) != 0) return 11;
    return 0;
  });
  ::close(cmd[0]);
  ASSERT_EQ(Sig_InstallHandler(Count), nullptr);
  ASSERT_EQ(DM_ClaimEventSlot(m, 2), 0);
  std::atomic<bool> stop{false};
  testsupport::ThreadWithId loop([&] {
    while (!stop) Sig_Wait(0);
  });
  bool removed = false;
  for (int round = 0; round < 8 && !removed; ++round) {
    ASSERT_TRUE(WaitUntilInPoll(loop.tid()));
    std::atomic<bool> woke{false};
    testsupport::ThreadWithId waiter([&] {
      DM_WaitEvent(m, 2);
      woke = true;
    });
    ASSERT_TRUE(WaitUntilInPoll(waiter.tid()));
    ASSERT_TRUE(WaitUntilInPoll(loop.tid()));
    ASSERT_EQ(::write(cmd[1], "n", 1), 1);
    const bool ok = testsupport::WaitUntil([&] { return woke.load(); }, 20000);
    EXPECT_TRUE(ok) << "round " << round;
    if (!ok) {
      Sig_RemoveHandler();  // ends the wait
      removed = true;
    }
    waiter.Join();
  }
  ::close(cmd[1]);
  EXPECT_EQ(testsupport::WaitChild(notifier, 20000), 0);
  stop = true;
  Sig_RemoveHandler();  // ends the loop's wait for good
  loop.Join();
}

TEST(DataModuleCrash, KilledLockHolderLeavesTheLockUsableAndTheHeaderRepaired) {
  DataModule* m = DM_Create("dm_crash", 16);
  ASSERT_TRUE(DM_IsView(m));
  pid_t holder = testsupport::SpawnProgram({testsupport::BinPath("cdxipc"), "hold", "dm_crash", "60"});
  ASSERT_GT(holder, 0);
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (m->lockOwner != static_cast<int16_t>(holder & 0xFFFF) && plat::MonotonicMs() < limit) plat::SleepMs(5);
  ASSERT_EQ(m->lockOwner, static_cast<int16_t>(holder & 0xFFFF));
  kill(holder, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(holder, 10000), 128 + SIGKILL);
  int64_t start = plat::MonotonicMs();
  ASSERT_EQ(DM_Lock(m), 0);
  EXPECT_LT(plat::MonotonicMs() - start, 5000);
  EXPECT_EQ(m->lockOwner, static_cast<int16_t>(getpid() & 0xFFFF));
  EXPECT_EQ(m->recursion, 1);
  EXPECT_EQ(DM_Unlock(m), 0);
  EXPECT_EQ(m->lockOwner, 0);
}

bool IsCreatedModule(const std::string& object) {
  return object.rfind("Global\\dm_c", 0) == 0 && object.size() > 11 && std::isdigit(object[11]);
}

bool AnyCreatedModule() {
  for (const std::string& object : plat::Shm_List())
    if (IsCreatedModule(object)) return true;
  return false;
}

TEST(DataModuleCrash, KilledCreatorNeverLeavesAHalfMadeModule) {
  size_t seen = 0;
  for (int round = 0; round < 5; ++round) {
    pid_t creator = testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "create-loop", "100000", "200000"});
    ASSERT_GT(creator, 0);  // kill(-1) would reach every process of the user
    // Kill it while it is making modules: once its first module is there
    // (however slowly a loaded machine started it), and a little later in
    // each round, so the kill lands at different steps of a creation.
    const int64_t limit = plat::MonotonicMs() + 30000;
    while (plat::MonotonicMs() < limit && !AnyCreatedModule()) plat::SleepMs(1);
    plat::SleepMs(3 * round);
    kill(creator, SIGKILL);
    testsupport::WaitChild(creator, 10000);
    // Each object is mapped afresh (DM_Open would hand back the view of an
    // earlier round's module of the same name).
    for (const std::string& object : plat::Shm_List()) {
      if (!IsCreatedModule(object)) continue;  // another test's module
      plat::ShmMapping mapping;
      ASSERT_EQ(plat::Shm_OpenExisting(object, &mapping), 0) << object;
      const auto* m = static_cast<const DataModule*>(mapping.base);
      EXPECT_EQ(mapping.size, 200000u + 544u + 108u) << object;
      EXPECT_EQ(m->magic, kDMMagic) << object;
      EXPECT_EQ(m->size, 200000u + 544u) << object;
      EXPECT_STREQ(m->name, object.c_str() + 7) << object;
      EXPECT_EQ(m->dataSize, 200000u) << object;
      EXPECT_EQ(m->eventOffset, 128u + 200000u) << object;
      EXPECT_EQ(m->notifyOffset, 128u + 200000u + 140u) << object;
      plat::Shm_Unmap(&mapping);
      ++seen;
      ASSERT_EQ(plat::Shm_Remove(object), 0);
    }
  }
  EXPECT_GT(seen, 0u);  // the creator was killed while it was making modules
}

// A few thousand cycles here; the soak label runs a hundred thousand
// (tests/soak), and bench_datamodule measures the hand-off.
TEST(DataModuleWait, WaitNotifyCyclesBetweenTwoProcesses) {
  CountingHandler counting;
  ASSERT_EQ(Sig_InstallHandler(Count), nullptr);
  // A module of this run: an earlier run's claim of slot 1 stays in it.
  testsupport::PingPongWithPeer(Unique("dm_pingpong"), 2000);
  Sig_RemoveHandler();
}

std::string ModuleFile(const std::string& name) {
  return plat::RootFolder("shm") + "/" + plat::EncodeObjectName(DM_MappingName(name.c_str()));
}

std::string EventLogText() { return testsupport::ReadFile(plat::EventLogFilePath()); }

// Two processes that find a module cut short and make it anew at the same
// moment end on one module: what each writes after its DM_Create is in the
// module that stands under the name afterwards.
TEST(DataModuleCut, TwoCreatorsOfACutModuleEndOnOneModule) {
  for (int round = 0; round < 30; ++round) {
    const std::string name = Unique("dm_recut");  // a name no view of this process holds
    // Made by a process of its own, which is gone, and cut short.
    ASSERT_EQ(testsupport::WaitChild(
                  testsupport::ForkChild([&] { return DM_IsView(DM_Create(name.c_str(), 64)) ? 0 : 1; }), 20000),
              0);
    ASSERT_EQ(truncate(ModuleFile(name).c_str(), 100), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t creators[2];
    for (int i = 0; i < 2; ++i) {
      creators[i] = testsupport::ForkChild([&, i] {
        char c;
        if (read(go[0], &c, 1) != 1) return 1;
        DataModule* m = DM_Create(name.c_str(), 64);
        if (!DM_IsView(m)) return 2;
        const uint32_t mark = 1000 + i;
        return DM_Write(m, &mark, sizeof mark, 4 * i) == 0 ? 0 : 3;
      });
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "go", 2), 2);
    close(go[1]);
    for (pid_t creator : creators) EXPECT_EQ(testsupport::WaitChild(creator, 20000), 0);
    // Read in a process that maps the module under the name afresh.
    EXPECT_EQ(testsupport::WaitChild(testsupport::ForkChild([&] {
                                       DataModule* m = DM_Open(name.c_str());
                                       if (!DM_IsView(m)) return 1;
                                       uint32_t marks[2] = {};
                                       if (DM_Read(m, marks, sizeof marks, 0) != 0) return 2;
                                       return marks[0] == 1000 && marks[1] == 1001 ? 0 : 3;
                                     }),
                                     20000),
              0)
        << "round " << round;
  }
}

volatile int g_running = 1;
extern "C" void StopRunning(int) { g_running = 0; }

// A lock held by a live process that never lets it go: a waiter whose
// running flag goes to 0 (here from its SIGTERM handler, as the scanner's)
// gives up within a step (995), and says what held it up.
TEST(DataModuleLockWait, AWaitGivesUpWhenTheProcessIsAskedToStop) {
  setenv("CDXPLAT_EVENTLOG", "file", 1);
  DataModule* m = DM_Create("dm_stopwait", 16);
  ASSERT_TRUE(DM_IsView(m));
  int held[2], waiting[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(waiting), 0);
  const pid_t holder = testsupport::ForkChild([&] {
    if (DM_Lock(m) != 0) return 1;
    const char one = 1;
    if (write(held[1], &one, 1) != 1) return 2;
    for (;;) pause();
  });
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  const pid_t waiter = testsupport::ForkChild([&] {
    g_running = 1;
    DM_SetRunningFlag(&g_running);
    struct sigaction sa = {};
    sa.sa_handler = StopRunning;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    const char one = 1;
    if (write(waiting[1], &one, 1) != 1) return 2;
    return DM_Lock(m) == -1 && errno == 995 ? 0 : 1;
  });
  ASSERT_EQ(read(waiting[0], &c, 1), 1);
  // Asleep in its wait (the stop is taken all the same if it comes first).
  testsupport::WaitUntil([&] { return testsupport::ProcessState(waiter) == 'S'; }, 5000);
  kill(waiter, SIGTERM);
  EXPECT_EQ(testsupport::WaitChild(waiter, 20000), 0);
  kill(holder, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(holder, 20000), 128 + SIGKILL);
  for (int fd : {held[0], held[1], waiting[0], waiting[1]}) close(fd);
  EXPECT_NE(EventLogText().find("dm_stopwait (held by thread " + std::to_string(holder) +
                                ") was still held when this process was asked to stop"),
            std::string::npos)
      << EventLogText();
  unsetenv("CDXPLAT_EVENTLOG");
  // The holder died holding it: the lock is usable again.
  EXPECT_EQ(DM_Lock(m), 0);
  EXPECT_EQ(DM_Unlock(m), 0);
}

// Runs fn in a child with a mount namespace of its own, in which a tmpfs of
// 256 KiB lies over the instance's shm folder. 0 for success; 77 when no
// file system could be mounted (not the superuser).
int WithSmallShmFolder(const std::function<int()>& fn) {
  const std::string shm = plat::RootFolder("shm");
  return testsupport::WaitChild(testsupport::ForkChild([&] {
                                  if (unshare(CLONE_NEWNS) != 0) return 77;
                                  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
                                  if (mount("cdxsmall", shm.c_str(), "tmpfs", 0, "size=256k,mode=1777") != 0) return 77;
                                  return fn();
                                }),
                                60000);
}

// A module larger than the room left in the shared-memory file system is
// refused when it is made (112), and leaves nothing under its name.
TEST(DataModuleFull, AModuleTheFileSystemHasNoRoomForIsRefusedWhenMade) {
  const int rc = WithSmallShmFolder([] {
    errno = 0;
    if (DM_Create("dm_full", 1 << 20) != nullptr) return 1;
    if (errno != 112) return 2;
    struct stat st;
    if (stat(ModuleFile("dm_full").c_str(), &st) == 0) return 3;
    // One that fits is made and keeps what is written, to its last byte.
    DataModule* m = DM_Create("dm_fits", 64 * 1024);
    if (!DM_IsView(m)) return 4;
    const uint32_t v = 7;
    return DM_Write(m, &v, sizeof v, 64 * 1024 - 4) == 0 ? 0 : 5;
  });
  if (rc == 77) GTEST_SKIP() << "needs the superuser, to mount a small file system";
  EXPECT_EQ(rc, 0);
}

// A module file made without its pages (as a peer may make one) in a file
// system that then runs full: a write into a page that cannot be given is
// no cut, is never reported done, and fails with 112; every write reported
// done is found by another process.
TEST(DataModuleFull, AWriteIntoAPageTheFileSystemCannotGiveIsNotReportedDone) {
  setenv("CDXPLAT_EVENTLOG", "file", 1);
  const int rc = WithSmallShmFolder([] {
    const uint32_t dataSize = 1 << 20;
    DataModuleHeader h{};
    h.magic = kDMMagic;
    h.size = dataSize + 544;
    h.nameOffset = kDMNameOffset;
    h.constant108 = kDMSizeBias;
    std::snprintf(h.name, sizeof h.name, "dm_sparse");
    h.dataSize = dataSize;
    h.eventOffset = kDMHeaderSize + dataSize;
    h.notifyOffset = kDMHeaderSize + dataSize + kDMEventTableSize;
    const std::string path = ModuleFile("dm_sparse");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || ftruncate(fd, dataSize + 544 + 108) != 0 || pwrite(fd, &h, sizeof h, 0) != sizeof h) return 10;
    close(fd);
    if (!plat::NamedMutex::Create(std::string("Global\\") + DM_MutexName("dm_sparse"))) return 15;
    DataModule* m = DM_Open("dm_sparse");
    if (!DM_IsView(m)) return 11;
    uint32_t page = 1;
    int failure = 0;
    for (; page * 4096 < dataSize; ++page) {
      if (DM_Write(m, &page, sizeof page, page * 4096) != 0) {
        failure = errno;
        break;
      }
    }
    if (page * 4096 >= dataSize) return 12;  // the file system never ran full
    if (failure != 112) return 13;
    if (DM_Lock(m) != -1 || errno != 112) return 14;
    // Another process finds every value reported written.
    const uint32_t written = page;
    return testsupport::WaitChild(testsupport::ForkChild([written] {
                                    DataModule* o = DM_Open("dm_sparse");
                                    if (!DM_IsView(o)) return 20;
                                    for (uint32_t p = 1; p < written; ++p) {
                                      uint32_t v = 0;
                                      if (DM_Read(o, &v, sizeof v, p * 4096) != 0 || v != p) return 21;
                                    }
                                    return 0;
                                  }),
                                  20000);
  });
  const std::string log = EventLogText();
  unsetenv("CDXPLAT_EVENTLOG");
  if (rc == 77) GTEST_SKIP() << "needs the superuser, to mount a small file system";
  EXPECT_EQ(rc, 0);
  EXPECT_NE(log.find("dm_sparse lost a page"), std::string::npos) << log;
  EXPECT_EQ(log.find("dm_sparse was cut short"), std::string::npos) << log;
}

}  // namespace

namespace {

// Threads of one process that open the same module at the same moment all
// get a view that they can lock (one view per module and process).
TEST(DataModuleViews, MutexNamesBuiltOnTwoThreadsAtOnceStayTheirOwn) {
  std::atomic<int> wrong{0};
  auto build = [&](const char* module, const char* expected) {
    for (int i = 0; i < 20000; ++i)
      if (std::string(DM_MutexName(module)) != expected) ++wrong;
  };
  std::thread a(build, "dm_alpha", "Global\\dm_alpha.mut");
  std::thread b(build, "dm_b", "Global\\dm_b.mut");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DataModuleViews, ThreadsOpeningOneModuleTogetherGetOneLockableView) {
  const int modules = 20, threads = 8;
  pid_t creator = testsupport::ForkChild([&] {
    for (int i = 0; i < modules; ++i)
      if (!DM_IsView(DM_Create(("dm_race" + std::to_string(i)).c_str(), 64))) return 1;
    return 0;
  });
  ASSERT_EQ(testsupport::WaitChild(creator, 20000), 0);
  for (int i = 0; i < modules; ++i) {
    const std::string name = "dm_race" + std::to_string(i);
    std::atomic<int> ready{0};
    std::vector<DataModule*> views(threads, nullptr);
    std::vector<int> locks(threads, -2), errors(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ++ready;
        while (ready < threads) {
        }
        views[t] = DM_Open(name.c_str());
        locks[t] = DM_Lock(views[t]);
        errors[t] = errno;
        if (locks[t] == 0) DM_Unlock(views[t]);
      });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(locks[t], 0) << name << " thread " << t << " error " << errors[t];
      EXPECT_EQ(views[t], views[0]) << name << " thread " << t;
    }
  }
}

// Locks find their view without taking the table's lock: views added on one
// thread while others lock and unlock stay with their own mutex, across
// more views than one growth step and more than the lookup cache holds.
TEST(DataModuleViews, LocksWhileViewsAreAddedUseEachViewsOwnMutex) {
  const int modules = 90, lockers = 3;
  std::vector<DataModule*> views(modules, nullptr);
  std::atomic<int> made{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < lockers; ++t) {
    pool.emplace_back([&] {
      while (!stop) {
        const int n = made.load();
        for (int i = 0; i < n; ++i) {
          if (DM_Lock(views[i]) != 0)
            ++failures;
          else if (DM_Unlock(views[i]) != 0)
            ++failures;
        }
      }
    });
  }
  for (int i = 0; i < modules; ++i) {
    views[i] = DM_Create(("dm_many" + std::to_string(i)).c_str(), 16);
    ASSERT_TRUE(DM_IsView(views[i]));
    made = i + 1;
  }
  stop = true;
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < modules; ++i) {
    const std::string name = "dm_many" + std::to_string(i);
    ASSERT_NE(DM_GetViewMutex(views[i]), nullptr) << name;
    EXPECT_EQ(DM_GetViewMutex(views[i])->Name(), "Global\\Global\\" + name + ".mut");
    EXPECT_EQ(DM_FindView(name.c_str()), views[i]);
  }
}

}  // namespace
