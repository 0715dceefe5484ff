#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>

#include <unistd.h>

#include "platform/error.h"
#include "platform/sync.h"
#include "support/thread_wait.h"

namespace {

using plat::Event;
using plat::Waitable;

TEST(Events, ManualResetReleasesEveryWaiterUntilReset) {
  Event e(true, false);
  Waitable* list[] = {&e};
  EXPECT_EQ(plat::WaitForAny(list, 1, 0), plat::kWaitTimeout);
  e.Set();
  EXPECT_EQ(plat::WaitForAny(list, 1, 0), 0);
  EXPECT_EQ(plat::WaitForAny(list, 1, 0), 0);  // still set
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.Wait(0), plat::kWaitTimeout);
}

TEST(Events, AutoResetReleasesOneWaiterPerSetEvenWhenSetSeveralTimes) {
  Event e(false, false);
  e.Set();
  e.Set();
  e.Set();
  EXPECT_EQ(e.Wait(0), 0);
  EXPECT_EQ(e.Wait(0), plat::kWaitTimeout);

  // Two threads wait; one Set releases exactly one of them (whether or not
  // both are already waiting when it comes: the event stays set until taken).
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (e.Wait(30000) == 0) ++released;
  };
  std::thread a(waiter), b(waiter);
  plat::SleepMs(100);
  e.Set();
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (released == 0 && plat::MonotonicMs() < limit) plat::SleepMs(5);
  plat::SleepMs(200);  // room for a wrong second release to show
  EXPECT_EQ(released.load(), 1);
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

// A set releases every wait under way at that time, even when a reset
// follows at once, before the waiting threads have run; a wait that begins
// after the reset waits on. Each waiting thread also waits on an event of
// its own, which ends a wait the set failed to end.
TEST(Events, ASetReleasesEveryWaitUnderWayEvenWhenResetAtOnce) {
  Event e(true, false);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> inWait{0};
    std::atomic<int> result[2] = {-1, -1};
    Event rescue(true, false);
    auto waiter = [&](int i) {
      Waitable* list[] = {&e, &rescue};
      ++inWait;
      result[i] = plat::WaitForAny(list, 2, 30000);
    };
    std::thread a(waiter, 0), b(waiter, 1);
    while (inWait < 2) std::this_thread::yield();
    plat::SleepMs(5);  // into their polls, as a rule
    e.Set();
    e.Reset();
    Waitable* late[] = {&e};
    EXPECT_EQ(plat::WaitForAny(late, 1, 0), plat::kWaitTimeout);
    const int64_t limit = plat::MonotonicMs() + 10000;
    while ((result[0] < 0 || result[1] < 0) && plat::MonotonicMs() < limit) plat::SleepMs(1);
    rescue.Set();
    a.join();
    b.join();
    EXPECT_EQ(result[0], 0) << "round " << round;
    EXPECT_EQ(result[1], 0) << "round " << round;
    EXPECT_FALSE(e.IsSet());
  }
}

// A signal handler sets a manual-reset event by writing to its descriptor,
// which is all it may do: a wait under way and one after it see it set,
// and a reset clears it.
TEST(Events, AWriteToTheDescriptorSetsAManualResetEvent) {
  Event e(true, false);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    Waitable* list[] = {&e};
    result = plat::WaitForAny(list, 1, 30000);
  });
  plat::SleepMs(5);
  uint64_t one = 1;
  ASSERT_EQ(::write(e.PollFd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(e.IsSet());
  EXPECT_EQ(e.Wait(0), 0);
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.Wait(0), plat::kWaitTimeout);
  ASSERT_EQ(::write(e.PollFd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_TRUE(e.IsSet());
}

using testsupport::WaitUntilInPoll;

// A write to the descriptor that comes after a set and a reset, while a
// wait the set released has not yet ended (the reset's drain is still due),
// is a set of its own: the reset drains only what it found, and the event
// stays set once that wait has ended, for a wait after it as well. A second
// reset clears it again.
TEST(Events, AWriteToTheDescriptorAfterAResetIsNotDrainedByThatReset) {
  Event e(true, false);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> result{-1};
    testsupport::ThreadWithId waiter([&] { result = e.Wait(20000); });
    ASSERT_TRUE(WaitUntilInPoll(waiter.tid()));
    e.Set();
    e.Reset();
    uint64_t one = 1;
    ASSERT_EQ(::write(e.PollFd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(e.IsSet());
    waiter.Join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(e.IsSet());
    EXPECT_EQ(e.Wait(0), 0);
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_EQ(e.Wait(0), plat::kWaitTimeout);
  }
  // The same write before the reset is undone by it.
  testsupport::ThreadWithId waiter([&] { e.Wait(20000); });
  ASSERT_TRUE(WaitUntilInPoll(waiter.tid()));
  e.Set();
  uint64_t one = 1;
  ASSERT_EQ(::write(e.PollFd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  e.Reset();
  waiter.Join();
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.Wait(0), plat::kWaitTimeout);
}

// True when the descriptor polls readable now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A reset event's descriptor does not poll readable: a wait on it among
// other descriptors sleeps instead of waking again and again. So once the
// waits a set released have ended, and at once when none was under way.
TEST(Events, AResetEventsDescriptorIsNotReadable) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual);
    Event e(manual, true);
    EXPECT_TRUE(Readable(e.PollFd()));
    e.Reset();
    EXPECT_FALSE(Readable(e.PollFd()));
    e.Set();
    e.Set();
    EXPECT_TRUE(Readable(e.PollFd()));
    e.Reset();
    EXPECT_FALSE(Readable(e.PollFd()));
  }
  // A set and a reset while a wait is under way: the descriptor stays
  // readable for that wait, and no longer once it has ended.
  Event e(true, false);
  std::atomic<int> result{-1};
  testsupport::ThreadWithId waiter([&] { result = e.Wait(20000); });
  ASSERT_TRUE(WaitUntilInPoll(waiter.tid()));
  e.Set();
  e.Reset();
  waiter.Join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(Readable(e.PollFd()));
  // An auto-reset event taken by its wait is reset as well.
  Event a(false, false);
  a.Set();
  EXPECT_EQ(a.Wait(0), 0);
  EXPECT_FALSE(Readable(a.PollFd()));
}

void NoteSignal(int) {}

// A signal that interrupts a wait does not start its time again: a wait of
// 200 ms under a signal every 5 ms ends when the 200 ms are over, for a
// wait on handles and for a plain sleep. The signals go on until the wait
// has ended (or for 10 s), so a wait that starts its time again with each
// one never ends while they come.
TEST(Events, SignalsDuringAWaitDoNotLengthenIt) {
  struct sigaction sa {};
  sa.sa_handler = NoteSignal;  // no SA_RESTART: every signal interrupts the wait
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  Event e(true, false);
  Waitable* list[] = {&e};
  struct Case {
    const char* name;
    int count;
  };
  for (Case c : {Case{"handles", 1}, Case{"sleep", 0}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    int64_t took = 0;
    std::thread waiter([&] {
      const int64_t start = plat::MonotonicMs();
      EXPECT_EQ(plat::WaitForAny(list, c.count, 200), plat::kWaitTimeout);
      took = plat::MonotonicMs() - start;
      done = true;
    });
    const pthread_t target = waiter.native_handle();
    int signals = 0;
    const int64_t limit = plat::MonotonicMs() + 10000;
    while (!done && plat::MonotonicMs() < limit) {
      ::pthread_kill(target, SIGUSR2);
      ++signals;
      plat::SleepMs(5);
    }
    waiter.join();
    EXPECT_GE(took, 200);
    // The signals cost the wait no more than a busy machine's delays.
    EXPECT_LT(took, 5000) << signals << " signals";
  }
  ::sigaction(SIGUSR2, &old, nullptr);
}

TEST(Events, WaitForAnyReturnsTheIndexOfTheSignalledHandle) {
  Event a(true, false), b(false, false), c(true, false);
  Waitable* list[] = {&a, &b, &c};
  c.Set();
  EXPECT_EQ(plat::WaitForAny(list, 3, 1000), 2);
  std::thread setter([&] {
    plat::SleepMs(50);
    b.Set();
  });
  c.Reset();
  EXPECT_EQ(plat::WaitForAny(list, 3, 5000), 1);
  setter.join();
  EXPECT_FALSE(b.IsSet());  // the auto-reset event was consumed by the wait
}

TEST(Events, TimeOutsAreDeadlines) {
  Event e(true, false);
  Waitable* list[] = {&e};
  for (int ms : {0, 1, 30, 120}) {
    int64_t start = plat::MonotonicMs();
    EXPECT_EQ(plat::WaitForAny(list, 1, ms), plat::kWaitTimeout);
    int64_t took = plat::MonotonicMs() - start;
    EXPECT_GE(took, ms) << ms;
    EXPECT_LT(took, ms + 5000) << ms;  // no hang
  }
  // In microseconds, with handles and without (a plain sleep).
  for (int64_t us : {1, 250, 1500}) {
    for (int count : {1, 0}) {
      const int64_t start = plat::MonotonicUs();
      EXPECT_EQ(plat::WaitForAnyUs(list, count, us), plat::kWaitTimeout) << us;
      const int64_t took = plat::MonotonicUs() - start;
      EXPECT_GE(took, us) << us << " with " << count;
      EXPECT_LT(took, us + 5000000) << us;
    }
  }
}

// An alarm rings once its time has come, not before; arming it again moves
// that time, and a waiter takes the ring.
TEST(Alarms, RingAtTheirTimeAndAreTakenByTheWait) {
  plat::Alarm alarm;
  ASSERT_TRUE(alarm.valid());
  Waitable* list[] = {&alarm};
  EXPECT_EQ(plat::WaitForAny(list, 1, 0), plat::kWaitTimeout);  // not armed
  int64_t start = plat::MonotonicUs();
  alarm.Arm(2000);
  EXPECT_EQ(plat::WaitForAny(list, 1, 10000), 0);
  EXPECT_GE(plat::MonotonicUs() - start, 2000);
  EXPECT_EQ(plat::WaitForAny(list, 1, 0), plat::kWaitTimeout);  // taken
  start = plat::MonotonicUs();
  alarm.Arm(1000);
  alarm.Arm(30000);  // moved later
  EXPECT_EQ(plat::WaitForAny(list, 1, 10000), 0);
  EXPECT_GE(plat::MonotonicUs() - start, 30000);
}

// An alarm armed for no time, or a time gone by, rings at once: the
// descriptor of a timer armed for zero would never ring.
TEST(Alarms, ArmedForNoTimeRingAtOnce) {
  for (int64_t us : {int64_t{0}, int64_t{-5}, int64_t{1}}) {
    SCOPED_TRACE(us);
    plat::Alarm alarm;
    ASSERT_TRUE(alarm.valid());
    Waitable* list[] = {&alarm};
    alarm.Arm(us);
    const int64_t start = plat::MonotonicMs();
    EXPECT_EQ(plat::WaitForAny(list, 1, 10000), 0);
    EXPECT_LT(plat::MonotonicMs() - start, 5000);
  }
}

TEST(Events, WaitForAnyRejectsBadArguments) {
  Event e(true, false);
  Waitable* list[] = {&e, nullptr};
  EXPECT_EQ(plat::WaitForAny(list, 2, 0), -1);
  EXPECT_EQ(plat::WaitForAny(list, 0, plat::kInfinite), -1);
  EXPECT_EQ(plat::WaitForAny(list, 0, 10), plat::kWaitTimeout);  // a plain sleep
}

// A handle whose descriptor is closed (a port closed under a waiter) makes
// the wait fail with 6 at once, instead of spinning until the time-out, or
// for ever without one.
TEST(Events, WaitForAnyFailsOnAClosedHandle) {
  struct ClosedPipe final : Waitable {
    int fd = -1;
    int PollFd() const override { return fd; }
    bool Acquire() override { return true; }
  } closed;
  Event e(true, false);  // made first, so it cannot take the closed number
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  closed.fd = fds[0];
  close(fds[0]);
  close(fds[1]);
  Waitable* list[] = {&e, &closed};
  const int64_t start = plat::MonotonicMs();
  EXPECT_EQ(plat::WaitForAny(list, 2, 3000), -1);
  EXPECT_EQ(plat::GetLastError(), 6u);
  EXPECT_LT(plat::MonotonicMs() - start, 2000);
}

TEST(CriticalSections, AreRecursive) {
  plat::CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  std::atomic<bool> other{true};
  std::thread([&] { other = cs.TryEnter(); }).join();
  EXPECT_FALSE(other.load());
  cs.Leave();
  cs.Leave();
}

}  // namespace
