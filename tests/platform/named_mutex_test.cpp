#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/named_mutex.h"
#include "platform/sync.h"
#include "support/child.h"
#include "support/thread_wait.h"

namespace {

using plat::NamedMutex;

TEST(NamedMutexes, CreateOpenAndRecursion) {
  // A name of this run: a name outlives its handles, so a second run of the
  // test in this process would find the first one's mutex there already.
  static int run = 0;
  const std::string suffix = "m1_" + std::to_string(++run);
  const std::string name = "Global\\" + suffix;
  bool existed = true;
  auto a = NamedMutex::Create(name, &existed);
  ASSERT_TRUE(a);
  EXPECT_FALSE(existed);
  auto b = NamedMutex::Create(name, &existed);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(NamedMutex::Open("global\\" + suffix));  // names are exact
  EXPECT_EQ(plat::GetLastError(), 2u);

  EXPECT_EQ(a->Lock(plat::kInfinite), NamedMutex::kAcquired);
  EXPECT_EQ(b->Lock(0), NamedMutex::kAcquired);  // same thread, other handle: recursive
  int other = -2;
  std::thread([&] { other = a->Lock(50); }).join();
  EXPECT_EQ(other, NamedMutex::kTimeout);
  EXPECT_EQ(a->Unlock(), 0);
  std::thread([&] { other = a->Lock(50); }).join();
  EXPECT_EQ(other, NamedMutex::kTimeout);  // one level still held
  EXPECT_EQ(b->Unlock(), 0);
  EXPECT_EQ(a->Unlock(), -1);
  EXPECT_EQ(plat::GetLastError(), 288u);
  a.reset();
  b.reset();
  NamedMutex::Remove(name);
}

// A holder's death is marked on every mutex it still held, whatever order
// it took and let go of them in: a process takes five, lets go of the
// last it took and of the second (and of one level of the third, taken
// twice) and is killed; a thread ends holding one. What was let go is
// taken plainly, what was held is found abandoned.
TEST(NamedMutexes, EveryMutexStillHeldAtDeathIsAbandonedWhateverTheOrder) {
  static int run = 0;
  const std::string prefix = "Global\\m4_" + std::to_string(++run) + "_";
  std::vector<std::unique_ptr<NamedMutex>> mutexes;
  for (int i = 0; i < 5; ++i) {
    mutexes.push_back(NamedMutex::Create(prefix + std::to_string(i)));
    ASSERT_TRUE(mutexes.back());
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = testsupport::ForkChild([&] {
    std::vector<std::unique_ptr<NamedMutex>> own;
    for (int i = 0; i < 5; ++i) {
      own.push_back(NamedMutex::Open(prefix + std::to_string(i)));
      if (!own.back() || own.back()->Lock(plat::kInfinite) != NamedMutex::kAcquired) return 1;
    }
    if (own[2]->Lock(plat::kInfinite) != NamedMutex::kAcquired) return 2;
    if (own[4]->Unlock() != 0 || own[1]->Unlock() != 0 || own[2]->Unlock() != 0) return 3;
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) return 4;
    pause();  // holds 0, 2 and 3 until killed
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(child, 10000), 128 + SIGKILL);
  const int expected[] = {NamedMutex::kAbandoned, NamedMutex::kAcquired, NamedMutex::kAbandoned, NamedMutex::kAbandoned,
                          NamedMutex::kAcquired};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(mutexes[size_t(i)]->Lock(10000), expected[i]) << "mutex " << i;
    EXPECT_EQ(mutexes[size_t(i)]->Unlock(), 0);
  }
  // A thread of this process that ends holding one.
  std::thread([&] { EXPECT_EQ(mutexes[1]->Lock(0), NamedMutex::kAcquired); }).join();
  EXPECT_EQ(mutexes[1]->Lock(10000), NamedMutex::kAbandoned);
  EXPECT_EQ(mutexes[1]->Unlock(), 0);
  close(ready[0]);
  close(ready[1]);
  mutexes.clear();
  for (int i = 0; i < 5; ++i) NamedMutex::Remove(prefix + std::to_string(i));
}

TEST(NamedMutexes, AnotherProcessHoldingItBlocksUsAndItsDeathAbandonsIt) {
  auto m = NamedMutex::Create("Global\\m2");
  ASSERT_TRUE(m);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = testsupport::ForkChild([&] {
    auto own = NamedMutex::Open("Global\\m2");
    if (!own || own->Lock(plat::kInfinite) != NamedMutex::kAcquired) return 1;
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) return 1;
    pause();  // holds it until killed
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(m->Lock(100), NamedMutex::kTimeout);
  kill(child, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(child, 10000), 128 + SIGKILL);
  EXPECT_EQ(m->Lock(10000), NamedMutex::kAbandoned);
  EXPECT_EQ(m->Unlock(), 0);
  // Consistent again: the next lock is a plain one.
  EXPECT_EQ(m->Lock(0), NamedMutex::kAcquired);
  EXPECT_EQ(m->Unlock(), 0);
  close(ready[0]);
  close(ready[1]);
}

// A wait without limit on a mutex that another process holds sleeps until
// the holder lets go: kAcquired when it unlocks, kAbandoned when it dies.
TEST(NamedMutexes, WaitWithoutLimitEndsWhenTheHolderUnlocksOrDies) {
  struct Case {
    const char* name;
    bool holderDies;
    int expected;
  };
  for (const Case& c : {Case{"unlocks", false, NamedMutex::kAcquired}, Case{"dies", true, NamedMutex::kAbandoned}}) {
    SCOPED_TRACE(c.name);
    auto m = NamedMutex::Create("Global\\m3");
    ASSERT_TRUE(m);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = testsupport::ForkChild([&] {
      auto own = NamedMutex::Open("Global\\m3");
      if (!own || own->Lock(plat::kInfinite) != NamedMutex::kAcquired) return 1;
      char b = 'x';
      if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) return 1;
      return own->Unlock() == 0 ? 0 : 1;
    });
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    int result = -2, unlocked = -2;
    testsupport::ThreadWithId waiter([&] {
      result = m->Lock(plat::kInfinite);
      if (result >= 0) unlocked = m->Unlock();
    });
    // Asleep in the wait before the holder lets go.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessState(waiter.tid()) == 'S'; }, 20000));
    if (c.holderDies) {
      kill(holder, SIGKILL);
    } else {
      EXPECT_EQ(write(go[1], "u", 1), 1);
    }
    waiter.Join();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(unlocked, 0);
    EXPECT_EQ(testsupport::WaitChild(holder, 10000), c.holderDies ? 128 + SIGKILL : 0);
    EXPECT_EQ(m->Lock(0), NamedMutex::kAcquired);  // free and consistent again
    EXPECT_EQ(m->Unlock(), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    m.reset();
    NamedMutex::Remove("Global\\m3");
  }
}

// Waits with a limit sleep on the lock word until they are woken: when the
// holder unlocks, or dies (the kernel wakes a waiter then), the first
// waiter takes it, and each that lets go wakes the next, so that three
// waiters of a minute each are all through long before their limit.
TEST(NamedMutexes, WaitersWithALimitAreWokenInTurnWhenTheHolderUnlocksOrDies) {
  constexpr int kLimitMs = 60000;
  constexpr int kWokenWithinMs = 20000;
  for (bool holderDies : {false, true}) {
    SCOPED_TRACE(holderDies ? "dies" : "unlocks");
    auto m = NamedMutex::Create("Global\\m5");
    ASSERT_TRUE(m);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = testsupport::ForkChild([&] {
      auto own = NamedMutex::Open("Global\\m5");
      if (!own || own->Lock(plat::kInfinite) != NamedMutex::kAcquired) return 1;
      char b = 'x';
      if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) return 1;
      return own->Unlock() == 0 ? 0 : 1;
    });
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    std::atomic<int> done{0}, abandoned{0}, failed{0};
    std::vector<std::unique_ptr<testsupport::ThreadWithId>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::make_unique<testsupport::ThreadWithId>([&] {
        const int r = m->Lock(kLimitMs);
        if (r == NamedMutex::kAbandoned) ++abandoned;
        if ((r != NamedMutex::kAcquired && r != NamedMutex::kAbandoned) || m->Unlock() != 0) ++failed;
        ++done;
      }));
    }
    for (auto& w : waiters)
      EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessState(w->tid()) == 'S'; }, 20000));
    if (holderDies) {
      kill(holder, SIGKILL);
    } else {
      EXPECT_EQ(write(go[1], "u", 1), 1);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return done == 3; }, kWokenWithinMs)) << done << " of 3 through";
    for (auto& w : waiters) w->Join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(abandoned, holderDies ? 1 : 0);
    EXPECT_EQ(testsupport::WaitChild(holder, 10000), holderDies ? 128 + SIGKILL : 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    m.reset();
    NamedMutex::Remove("Global\\m5");
  }
}

}  // namespace
