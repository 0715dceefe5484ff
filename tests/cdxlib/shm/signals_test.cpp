#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "cdxlib/shm/signals.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/sync.h"
#include "support/child.h"
#include "support/thread_wait.h"

namespace {

std::mutex g_mutex;
std::vector<int> g_codes;
std::atomic<int> g_count{0};

int Record(int code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_codes.push_back(code);
  ++g_count;
  return 0;
}

std::vector<int> Codes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_codes;
}

class Signals : public ::testing::Test {
 protected:
  void SetUp() override {
    g_codes.clear();
    g_count = 0;
    Sig_ClearLastCode();
    ASSERT_EQ(Sig_InstallHandler(Record), nullptr);
    ASSERT_EQ(errno, 0);
  }
  void TearDown() override { Sig_RemoveHandler(); }

  // Waits (releasing delivery) until n codes were handled; false after 20 s.
  static bool WaitForCount(int n) {
    const int64_t limit = plat::MonotonicMs() + 20000;
    while (g_count < n) {
      if (plat::MonotonicMs() > limit) return false;
      Sig_Wait(100);
    }
    return true;
  }
};

TEST_F(Signals, CodesFromAnotherProcessAreDeliveredOnTheReaderThread) {
  EXPECT_EQ(Sig_Send(getpid() == 1 ? 2 : 1, 300), -1);  // pid 1 has no mailslot
  EXPECT_EQ(errno, 2);
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "300", "3"});
  EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
  ASSERT_TRUE(WaitForCount(3));
  EXPECT_EQ(Codes(), (std::vector<int>{300, 301, 302}));
  EXPECT_EQ(Sig_LastCode(), 302);
  Sig_ClearLastCode();
  EXPECT_EQ(Sig_LastCode(), 0);
}

TEST_F(Signals, CodesFromSeveralProcessesArriveInOrderAndComplete) {
  const int senders = 4, each = 2000;
  std::vector<pid_t> children;
  for (int s = 0; s < senders; ++s)
    children.push_back(testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()),
                                                  std::to_string(100000 * (s + 1)), std::to_string(each)}));
  for (pid_t c : children) EXPECT_EQ(testsupport::WaitChild(c, 60000), 0);
  ASSERT_TRUE(WaitForCount(senders * each));
  std::vector<int> next(senders, 0);
  for (int code : Codes()) {
    int s = code / 100000 - 1;
    ASSERT_TRUE(s >= 0 && s < senders) << code;
    ASSERT_EQ(code % 100000, next[s]) << "sender " << s;
    ++next[s];
  }
  for (int s = 0; s < senders; ++s) EXPECT_EQ(next[s], each);
}

TEST_F(Signals, TenThousandCodesSentWhileDeliveryIsHeldAllArrive) {
  ASSERT_EQ(Sig_HoldDelivery(1), 0);
  EXPECT_TRUE(Sig_IsDeliveryHeld());
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "1", "10000"});
  EXPECT_EQ(testsupport::WaitChild(child, 60000), 0);  // the sender never gave up
  EXPECT_EQ(g_count.load(), 0);                        // nothing slipped through the hold
  ASSERT_TRUE(WaitForCount(10000));
  std::vector<int> codes = Codes();
  ASSERT_EQ(codes.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(codes[i], i + 1);
}

TEST_F(Signals, HoldingDeliveryStopsTheHandlerUntilTheNextWait) {
  // Many codes race against hold/release cycles: while held, the count the
  // owner sees never changes.
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "1", "3000"});
  int heldRounds = 0;
  while (g_count < 3000 && heldRounds < 100000) {
    Sig_HoldDelivery(1);
    int before = g_count;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(g_count.load(), before);
    ++heldRounds;
    Sig_Wait(5);
  }
  EXPECT_EQ(testsupport::WaitChild(child, 60000), 0);
  EXPECT_TRUE(WaitForCount(3000));
}

TEST_F(Signals, SelfSignalIsDeliveredInlineOrQueuedWhileHeld) {
  ASSERT_EQ(Sig_Send(getpid(), 304), 0);
  EXPECT_EQ(Codes(), std::vector<int>{304});  // handled in this thread, at once
  ASSERT_EQ(Sig_HoldDelivery(1), 0);
  ASSERT_EQ(Sig_Send(getpid(), 305), 0);  // must not hang
  EXPECT_EQ(g_count.load(), 1);
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(Codes(), (std::vector<int>{304, 305}));
}

TEST_F(Signals, WaitReturnsAfterTheNextCodeAndTicksTimeOut) {
  // Held, so that a code sent before this thread reaches the wait is queued
  // for it rather than handled (and its wake-up spent) before the wait.
  ASSERT_EQ(Sig_HoldDelivery(1), 0);
  std::thread sender([] {
    plat::SleepMs(100);
    Sig_Send(getpid(), 300);
  });
  int64_t start = plat::MonotonicMs();
  Sig_Wait(0);  // no time-out: the code ends it
  sender.join();
  EXPECT_EQ(g_count.load(), 1);
  EXPECT_LT(plat::MonotonicMs() - start, 10000);
  start = plat::MonotonicMs();
  EXPECT_EQ(Sig_WaitTicks(5), 0);
  int64_t took = plat::MonotonicMs() - start;
  EXPECT_GE(took, 50);
  EXPECT_LT(took, 5000);
  // Microseconds: a wait shorter than a millisecond lasts its time, and a
  // longer one ends with the next code.
  int64_t startUs = plat::MonotonicUs();
  EXPECT_EQ(Sig_WaitUs(700), 0);
  EXPECT_GE(plat::MonotonicUs() - startUs, 700);
  ASSERT_EQ(Sig_HoldDelivery(1), 0);
  std::thread again([] {
    plat::SleepMs(100);
    Sig_Send(getpid(), 300);
  });
  startUs = plat::MonotonicUs();
  EXPECT_EQ(Sig_WaitUs(int64_t{600} * 1000 * 1000), 0);
  again.join();
  EXPECT_EQ(g_count.load(), 2);
  EXPECT_LT(plat::MonotonicUs() - startUs, int64_t{60} * 1000 * 1000);
}

TEST_F(Signals, NonFourByteMessagesAreDropped) {
  SigMailslot slot = Sig_OpenMailslot(Sig_MailslotName(getpid()));
  ASSERT_NE(slot, kSigNoMailslot);
  const char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Sig_WriteAll(slot, junk, 8), 8);
  EXPECT_EQ(Sig_WriteAll(slot, junk, 2), 2);
  int32_t code = 31;
  EXPECT_EQ(Sig_WriteAll(slot, &code, 4), 4);
  ASSERT_TRUE(WaitForCount(1));
  Sig_WaitTicks(5);
  EXPECT_EQ(Codes(), std::vector<int>{31});
  EXPECT_EQ(Sig_CloseMailslot(slot), 0);
  EXPECT_EQ(Sig_CloseMailslot(slot), -1);
  EXPECT_EQ(Sig_WriteAll(slot, &code, 4), -1);
}

TEST_F(Signals, WaitListHoldsTenHandlesWithTheWakeEventFirst) {
  std::vector<std::unique_ptr<plat::Event>> events;
  for (int i = 0; i < 10; ++i) events.push_back(std::make_unique<plat::Event>(true, false));
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Sig_AddWaitHandle(events[i].get()), 0) << i;
  EXPECT_EQ(Sig_AddWaitHandle(events[9].get()), -1);  // nine besides the wake event
  // A set handle ends the wait.
  events[4]->Set();
  int64_t start = plat::MonotonicMs();
  Sig_Wait(10000);
  EXPECT_LT(plat::MonotonicMs() - start, 5000);
  EXPECT_EQ(Sig_RemoveWaitHandle(events[4].get()), 0);
  EXPECT_EQ(Sig_RemoveWaitHandle(events[4].get()), -1);
  EXPECT_EQ(Sig_AddWaitHandle(events[9].get()), 0);
  // After removal of the handler its wake event leaves the list; the rest stay.
  Sig_RemoveHandler();
  EXPECT_EQ(Sig_AddWaitHandle(events[4].get()), 0);  // ten without a handler
  EXPECT_EQ(Sig_AddWaitHandle(events[4].get()), -1);
  for (auto& e : events) Sig_RemoveWaitHandle(e.get());
  Sig_RemoveWaitHandle(events[4].get());
  // Without handler and handles: a plain sleep, and no wait for ever.
  EXPECT_EQ(Sig_Wait(10), 0);
  EXPECT_EQ(Sig_Wait(0), -1);
  EXPECT_EQ(errno, 87);
}

std::atomic<int> g_removeFromHandler{0};
int RemovingHandler(int code) {
  Sig_RemoveHandler();
  g_removeFromHandler = code;  // after the removal has returned
  return 0;
}

TEST_F(Signals, RemovalJoinsTheReaderAndWorksFromInsideTheHandler) {
  Sig_RemoveHandler();
  EXPECT_EQ(Sig_HoldDelivery(1), -1);
  EXPECT_EQ(Sig_Send(getpid(), 300), 0);  // no handler: nothing happens
  EXPECT_EQ(g_count.load(), 0);
  // Install again; the handler removes itself on the reader thread.
  ASSERT_EQ(Sig_InstallHandler(RemovingHandler), nullptr);
  EXPECT_EQ(Sig_InstallHandler(Record), RemovingHandler);  // later installs swap
  EXPECT_EQ(Sig_InstallHandler(RemovingHandler), Record);
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "303", "1"});
  EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (g_removeFromHandler == 0 && plat::MonotonicMs() < limit) plat::SleepMs(5);
  EXPECT_EQ(g_removeFromHandler.load(), 303);
  EXPECT_EQ(Sig_HoldDelivery(0), -1);
  // The mailslot is gone with the handler.
  EXPECT_EQ(Sig_OpenMailslot(Sig_MailslotName(getpid())), kSigNoMailslot);
  ASSERT_EQ(Sig_InstallHandler(Record), nullptr);  // for TearDown
}

std::atomic<int> g_slowRemoverRemoved{0};
std::atomic<int> g_slowRemoverChecked{0};
std::atomic<int> g_slowRemoverDone{0};
int SlowRemovingHandler(int) {
  Sig_RemoveHandler();
  g_slowRemoverRemoved = 1;
  // The handler goes on working after the removal, until the test has looked.
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (!g_slowRemoverChecked && plat::MonotonicMs() < limit) plat::SleepMs(1);
  g_slowRemoverDone = 1;
  return 0;
}

// A removal from inside the handler gives up the mailslot at once, not when
// the handler returns: senders learn that nobody listens, and the process
// may install a handler again straight away.
TEST(SignalRemoval, FromInsideTheHandlerReleasesTheMailslotAtOnce) {
  g_slowRemoverRemoved = 0;
  g_slowRemoverChecked = 0;
  g_slowRemoverDone = 0;
  ASSERT_EQ(Sig_InstallHandler(SlowRemovingHandler), nullptr);
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "300", "1"});
  EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (!g_slowRemoverRemoved && plat::MonotonicMs() < limit) plat::SleepMs(1);
  EXPECT_EQ(Sig_HoldDelivery(0), -1);      // removed
  EXPECT_EQ(g_slowRemoverDone.load(), 0);  // while the handler still runs:
  errno = 0;
  EXPECT_EQ(Sig_OpenMailslot(Sig_MailslotName(getpid())), kSigNoMailslot);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(Sig_InstallHandler(Record), nullptr);
  EXPECT_EQ(errno, 0);
  g_slowRemoverChecked = 1;
  while (!g_slowRemoverDone && plat::MonotonicMs() < limit) plat::SleepMs(5);
  Sig_RemoveHandler();
}

// A wait without time-out in one thread while another removes the handler:
// no code can come any more, so the wait must end rather than sleep for ever.
TEST(SignalRemoval, EndsAWaitWithoutTimeOutInAnotherThread) {
  ASSERT_EQ(Sig_InstallHandler(Record), nullptr);
  plat::Event rescue(true, false);  // only to end the wait when the test fails
  ASSERT_EQ(Sig_AddWaitHandle(&rescue), 0);
  std::atomic<int> waited{0};
  std::thread waiter([&] {
    Sig_Wait(0);
    waited = 1;
  });
  plat::SleepMs(100);  // let it reach the wait (a removal before it is covered too)
  Sig_RemoveHandler();
  const int64_t limit = plat::MonotonicMs() + 10000;
  while (!waited && plat::MonotonicMs() < limit) plat::SleepMs(5);
  const bool ended = waited;
  if (!ended) rescue.Set();
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Sig_RemoveWaitHandle(&rescue), 0);
}

using testsupport::WaitUntilInPoll;

// True once some thread of this process sits in poll: the signal reader
// thread standing by, between codes. A waiting thread that starts after
// that finds the own socket free to take; false after 20 s.
bool WaitUntilReaderStandsBy() {
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (plat::MonotonicMs() < limit) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream f(task.path() / "syscall");
      long number = -1;
      if (f >> number && number == SYS_poll) return true;
    }
    plat::SleepMs(1);
  }
  return false;
}

// A thread that waits once for signals, started once the reader thread
// stands by; InWait() tells when it sits in its wait, Ended() when the wait
// has returned.
class WaitingThread {
 public:
  explicit WaitingThread(int ms)
      : thread_([this, ms] {
          Sig_Wait(ms);
          ended_ = true;
        }) {}
  ~WaitingThread() { Join(); }
  bool InWait() const { return WaitUntilInPoll(thread_.tid()); }
  // True once the wait has returned; false after 20 s.
  bool Ended() const {
    const int64_t limit = plat::MonotonicMs() + 20000;
    while (!ended_ && plat::MonotonicMs() < limit) plat::SleepMs(1);
    return ended_;
  }
  void Join() { thread_.Join(); }
  pid_t tid() const { return thread_.tid(); }

 private:
  std::atomic<bool> ended_{false};
  testsupport::ThreadWithId thread_;
};

std::atomic<pid_t> g_handlerTid{0};
int RecordWithThread(int code) {
  g_handlerTid = static_cast<pid_t>(::syscall(SYS_gettid));
  return Record(code);
}

// A code that comes while a thread waits wakes that thread, which handles
// it itself: no other thread stands between the sender and the waiter.
// Once that wait has ended and no thread waits, the next code is handled on
// the reader thread, with no wait to come: the waiter left the reader
// parked away from the socket, and the reader takes the socket back.
TEST_F(Signals, ACodeWakesTheWaitingThreadAndIsHandledThere) {
  EXPECT_EQ(Sig_InstallHandler(RecordWithThread), Record);
  ASSERT_TRUE(WaitUntilReaderStandsBy());
  WaitingThread waiter(20000);
  ASSERT_TRUE(waiter.InWait());
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "300", "1"});
  EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
  waiter.Join();  // the code ended the wait
  EXPECT_EQ(Codes(), std::vector<int>{300});
  EXPECT_EQ(g_handlerTid.load(), waiter.tid());

  child = testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "301", "1"});
  EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (g_count < 2 && plat::MonotonicMs() < limit) plat::SleepMs(1);
  EXPECT_EQ(Codes(), (std::vector<int>{300, 301}));
  EXPECT_NE(g_handlerTid.load(), waiter.tid());
  EXPECT_NE(g_handlerTid.load(), static_cast<pid_t>(::syscall(SYS_gettid)));
}

// A waiting thread takes a code while another thread holds delivery: the
// code is not handled then, nor lost, and it comes before those that follow
// once delivery is released.
TEST_F(Signals, ACodeTakenWhileAnotherThreadHoldsDeliveryKeepsItsPlace) {
  ASSERT_TRUE(WaitUntilReaderStandsBy());
  WaitingThread waiter(0);
  ASSERT_TRUE(waiter.InWait());
  ASSERT_EQ(Sig_HoldDelivery(1), 0);
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "1", "200"});
  EXPECT_EQ(testsupport::WaitChild(child, 60000), 0);  // the sender never waited on us
  // The waiter's wait ended with the first code, which it could not handle.
  EXPECT_TRUE(waiter.Ended());
  EXPECT_EQ(g_count.load(), 0);
  ASSERT_TRUE(WaitForCount(200));  // releases delivery
  waiter.Join();
  std::vector<int> codes = Codes();
  ASSERT_EQ(codes.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(codes[size_t(i)], i + 1);
}

// A child process that sends this process one code for every byte written
// to Trigger().
class CodeSender {
 public:
  explicit CodeSender(SignalCode code) {
    int cmd[2];
    if (::pipe(cmd) != 0) return;
    const pid_t parent = getpid();
    pid_ = testsupport::ForkChild([cmd, parent, code] {
      ::close(cmd[1]);
      char c;
      while (::read(cmd[0], &c, 1) == 1)
        if (Sig_Send(parent, code) != 0) return 10;
      return 0;
    });
    ::close(cmd[0]);
    fd_ = cmd[1];
  }
  ~CodeSender() { Finish(); }
  bool Trigger() { return ::write(fd_, "s", 1) == 1; }
  // Ends the child: its exit code.
  int Finish() {
    if (fd_ < 0) return -1;
    ::close(fd_);
    fd_ = -1;
    return testsupport::WaitChild(pid_, 20000);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Two threads wait: one loops on Sig_Wait as an owner's main loop does and
// takes the codes, the other waits once per round. Every code from another
// process ends the second thread's wait too, although the first thread
// resets the wake event in its next wait at once.
TEST_F(Signals, EveryWaitingThreadWakesForACode) {
  ASSERT_TRUE(WaitUntilReaderStandsBy());
  std::atomic<bool> stop{false};
  testsupport::ThreadWithId loop([&] {
    while (!stop) Sig_Wait(0);
  });
  CodeSender sender(300);
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(WaitUntilInPoll(loop.tid()));  // the loop holds the socket
    WaitingThread waiter(30000);
    ASSERT_TRUE(waiter.InWait());
    ASSERT_TRUE(WaitUntilInPoll(loop.tid()));
    ASSERT_TRUE(sender.Trigger());
    const bool woke = waiter.Ended();
    ASSERT_TRUE(woke) << "round " << round;
  }
  EXPECT_EQ(sender.Finish(), 0);
  stop = true;
  Sig_RemoveHandler();  // ends the loop's wait
  loop.Join();
}

// A handler that takes a while (20 ms) over code 299: the reader thread,
// woken by the same code, finds the socket held and parks meanwhile.
int RecordSlowly(int code) {
  if (code == 299) plat::SleepMs(20);
  return Record(code);
}

// Waits for g_count to pass `before` without waiting for signals itself:
// how long it took in milliseconds, or -1 after 20 s.
int64_t MsUntilHandled(int before) {
  const int64_t start = plat::MonotonicUs();
  while (g_count == before) {
    if (plat::MonotonicUs() - start > 20000000) return -1;
    plat::SleepUs(200);
  }
  return (plat::MonotonicUs() - start) / 1000;
}

// Once the last wait has ended, the reader thread takes the codes back
// within 10 ms: a code that comes while no thread waits is handled then,
// not when some thread waits next. The waiting thread's code kept the
// reader parked (its handler is slow) until after that wait had ended. The
// bound allows a busy machine: far over 10 ms, far under seconds.
TEST_F(Signals, TheReaderTakesTheCodesBackSoonAfterTheLastWait) {
  EXPECT_EQ(Sig_InstallHandler(RecordSlowly), Record);
  ASSERT_TRUE(WaitUntilReaderStandsBy());
  CodeSender slow(299), plain(300);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      WaitingThread waiter(20000);
      ASSERT_TRUE(waiter.InWait());
      ASSERT_TRUE(slow.Trigger());
      ASSERT_TRUE(waiter.Ended());
    }
    const int before = g_count;
    ASSERT_TRUE(plain.Trigger());
    const int64_t took = MsUntilHandled(before);
    ASSERT_GE(took, 0) << "never handled";
    EXPECT_LT(took, 1000);
  }
  // The second child holds the first's pipe too: it ends first.
  EXPECT_EQ(plain.Finish(), 0);
  EXPECT_EQ(slow.Finish(), 0);
}

// A waiting thread that took a code while another thread held delivery
// hands it to the reader thread when its wait ends: the reader, parked
// while that thread held the socket, is woken for it, and handles it as
// soon as delivery is released, with no thread waiting.
TEST_F(Signals, ACodeHandedOverWakesTheParkedReader) {
  ASSERT_TRUE(WaitUntilReaderStandsBy());
  CodeSender sender(300);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const int before = g_count;
    {
      WaitingThread waiter(20000);
      ASSERT_TRUE(waiter.InWait());
      ASSERT_EQ(Sig_HoldDelivery(1), 0);
      ASSERT_TRUE(sender.Trigger());
      ASSERT_TRUE(waiter.Ended());  // with the code taken, not handled
    }
    EXPECT_EQ(g_count.load(), before);
    ASSERT_EQ(Sig_HoldDelivery(0), 0);
    const int64_t took = MsUntilHandled(before);
    ASSERT_GE(took, 0) << "never handled";
    EXPECT_LT(took, 1000);
  }
  EXPECT_EQ(sender.Finish(), 0);
}

// A handle of the wait list that stays ready (a manual-reset event left set)
// ends every wait at once; the owner that loops on Sig_Wait(0) all the same
// still gets every code, in order: when it leaves delivery allowed between
// its waits, and when it holds delivery between them as a main loop does.
TEST_F(Signals, AHandleThatStaysReadyLeavesTheOwnerOpenToCodes) {
  plat::Event ready(true, true);
  ASSERT_EQ(Sig_AddWaitHandle(&ready), 0);
  struct Listed {
    plat::Event* e;
    ~Listed() { Sig_RemoveWaitHandle(e); }
  } listed{&ready};
  for (bool holdBetween : {false, true}) {
    SCOPED_TRACE(holdBetween);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_codes.clear();
      g_count = 0;
    }
    const int count = 100;
    pid_t child = testsupport::SpawnProgram(
        {testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "1", std::to_string(count)});
    const int64_t limit = plat::MonotonicMs() + 20000;
    while (g_count < count && plat::MonotonicMs() < limit) {
      if (holdBetween) Sig_HoldDelivery(1);
      Sig_Wait(0);
    }
    Sig_HoldDelivery(0);
    EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
    std::vector<int> codes = Codes();
    ASSERT_EQ(codes.size(), size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(codes[size_t(i)], i + 1);
  }
}

// Codes a process sends itself keep their order across a hold: the one
// queued while delivery was held is handled before one sent after the
// release.
TEST_F(Signals, SelfSentCodesKeepTheirOrderAcrossAHold) {
  for (int round = 0; round < 50; ++round) {
    g_codes.clear();
    ASSERT_EQ(Sig_HoldDelivery(1), 0);
    ASSERT_EQ(Sig_Send(getpid(), 1000 + 2 * round), 0);
    EXPECT_TRUE(Codes().empty());
    ASSERT_EQ(Sig_HoldDelivery(0), 0);
    ASSERT_EQ(Sig_Send(getpid(), 1001 + 2 * round), 0);
    ASSERT_EQ(Codes(), (std::vector<int>{1000 + 2 * round, 1001 + 2 * round})) << "round " << round;
  }
  // Released by a wait: the same order.
  ASSERT_EQ(Sig_HoldDelivery(1), 0);
  g_codes.clear();
  ASSERT_EQ(Sig_Send(getpid(), 7), 0);
  ASSERT_EQ(Sig_Send(getpid(), 8), 0);
  Sig_Wait(1);
  ASSERT_EQ(Sig_Send(getpid(), 9), 0);
  EXPECT_EQ(Codes(), (std::vector<int>{7, 8, 9}));
}

// Codes sent to many short-lived processes cost no descriptors that stay:
// with the descriptor limit at 256, 400 receivers one after another each
// get their code, and the process can still open files.
TEST(SignalSends, ManyShortLivedReceiversUnderALowDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int failed = 0;
  constexpr int kReceivers = 400, kBatch = 20;
  for (int first = 0; first < kReceivers; first += kBatch) {
    std::vector<pid_t> batch;
    for (int i = 0; i < kBatch; ++i) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      pid_t pid = testsupport::ForkChild([&] {
        ::close(ready[0]);
        auto slot = plat::DirectMailslot::Create(Sig_MailslotPath(Sig_MailslotName(getpid())), 4);
        if (!slot) return 10;
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) return 11;
        pollfd p{slot->PollFd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return 12;
        uint32_t code = 0;
        return slot->TryRead(&code, sizeof code) == 4 && code == kSigScan ? 0 : 13;
      });
      ::close(ready[1]);
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
      batch.push_back(pid);
    }
    for (pid_t pid : batch)
      if (Sig_Send(pid, kSigScan) != 0) ++failed;
    for (pid_t pid : batch) EXPECT_EQ(testsupport::WaitChild(pid, 30000), 0);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_LE(plat::MailslotSocketsOpen(), 16u);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

std::atomic<int> g_removedInWaiter{0};
int RemovingInWaiter(int code) {
  Sig_RemoveHandler();
  g_removedInWaiter = code;
  return 0;
}

// The handler may remove itself while it runs on a waiting thread: the
// removal does not wait for the reader thread, the wait ends, and the
// mailslot is free for a new handler at once.
TEST(SignalRemoval, FromInsideTheHandlerOnAWaitingThread) {
  g_removedInWaiter = 0;
  ASSERT_EQ(Sig_InstallHandler(RemovingInWaiter), nullptr);
  ASSERT_TRUE(WaitUntilReaderStandsBy());
  WaitingThread waiter(0);
  ASSERT_TRUE(waiter.InWait());
  pid_t child =
      testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "303", "1"});
  EXPECT_EQ(testsupport::WaitChild(child, 20000), 0);
  waiter.Join();
  EXPECT_EQ(g_removedInWaiter.load(), 303);
  EXPECT_EQ(Sig_HoldDelivery(0), -1);  // removed
  EXPECT_EQ(Sig_InstallHandler(Record), nullptr);
  EXPECT_EQ(errno, 0);
  Sig_RemoveHandler();
}

TEST(SignalNames, MailslotPathsAndOpens) {
  EXPECT_STREQ(Sig_MailslotPath("xalarms"), "\\\\.\\mailslot\\xalarms");
  EXPECT_STREQ(Sig_MailslotName(1234), "dm_1234.slt");
  EXPECT_EQ(Sig_OpenMailslot("xalarms"), kSigNoMailslot);
  EXPECT_EQ(errno, 2);
  auto reader = plat::MailslotReader::Create(Sig_MailslotPath("xalarms"), 0);
  SigMailslot byName = Sig_OpenMailslot("XALARMS");
  SigMailslot byPath = Sig_OpenMailslot("\\\\.\\mailslot\\xalarms");
  ASSERT_NE(byName, kSigNoMailslot);
  ASSERT_NE(byPath, kSigNoMailslot);
  EXPECT_NE(byName, byPath);
  char record[296] = {'A', 'B'};
  EXPECT_EQ(Sig_WriteAll(byName, record, sizeof record), 296);
  char got[400];
  EXPECT_EQ(reader->Read(got, sizeof got, 5000), 296);
  Sig_CloseMailslot(byName);
  Sig_CloseMailslot(byPath);
}

TEST(SignalStop, StopEndsAReceiverPromptly) {
  pid_t child = testsupport::SpawnProgram({testsupport::BinPath("ipcpeer"), "until-stop"});
  ASSERT_GT(child, 0);
  // Wait until its mailslot exists, then stop it.
  const int64_t limit = plat::MonotonicMs() + 20000;
  while (Sig_Send(child, kSigScan) != 0 && plat::MonotonicMs() < limit) plat::SleepMs(10);
  ASSERT_EQ(Sig_Send(child, kSigStop), 0);
  EXPECT_EQ(testsupport::WaitChild(child, 10000), 0);
}

}  // namespace
