#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cdxlib/shm/signals.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/sync.h"
#include "support/child.h"
#include "support/thread_wait.h"
#include "support/tool_run.h"

namespace {

using plat::MailslotReader;
using plat::MailslotWriter;

TEST(Mailslots, NamesAndExistence) {
  auto reader = MailslotReader::Create("\\\\.\\mailslot\\Alpha", 0);
  ASSERT_TRUE(reader);
  // Second reader of the same name, in another case: already exists.
  EXPECT_FALSE(MailslotReader::Create("\\\\.\\MAILSLOT\\alpha", 0));
  EXPECT_EQ(plat::GetLastError(), 183u);
  // Writers open it case-blind; a name without reader fails with 2.
  EXPECT_TRUE(MailslotWriter::Open("\\\\.\\Mailslot\\ALPHA"));
  EXPECT_FALSE(MailslotWriter::Open("\\\\.\\mailslot\\beta"));
  EXPECT_EQ(plat::GetLastError(), 2u);
  EXPECT_EQ(errno, 2);
  struct Bad {
    const char* path;
    uint32_t error;
  } bad[] = {{"\\\\host\\mailslot\\alpha", 53}, {"alpha", 123}, {"\\\\.\\mailslot\\", 123}, {"\\\\.\\pipe\\x", 123}};
  for (const auto& b : bad) {
    EXPECT_FALSE(MailslotWriter::Open(b.path)) << b.path;
    EXPECT_EQ(plat::GetLastError(), b.error) << b.path;
  }
  // When the reader goes, the name is free and writers fail with 2.
  auto writer = MailslotWriter::Open("\\\\.\\mailslot\\alpha");
  reader.reset();
  EXPECT_EQ(writer->Write("x", 1), -1);
  EXPECT_EQ(plat::GetLastError(), 2u);
  EXPECT_TRUE(MailslotReader::Create("\\\\.\\mailslot\\alpha", 0));
}

TEST(Mailslots, WholeMessagesTimeOutsAndTooLargeMessages) {
  auto reader = MailslotReader::Create("\\\\.\\mailslot\\m", 8);
  auto writer = MailslotWriter::Open("\\\\.\\mailslot\\m");
  ASSERT_TRUE(reader && writer);
  char buf[16];
  EXPECT_EQ(reader->Read(buf, sizeof buf, 0), -1);
  EXPECT_EQ(plat::GetLastError(), 121u);
  EXPECT_EQ(writer->Write("123456789", 9), 9);  // larger than the reader takes: dropped
  EXPECT_EQ(writer->Write("abc", 3), 3);
  EXPECT_EQ(writer->Write("", 0), 0);
  EXPECT_EQ(writer->Write("12345678", 8), 8);
  EXPECT_EQ(reader->Read(buf, sizeof buf, 5000), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(reader->Read(buf, sizeof buf, 5000), 0);
  // A buffer too small leaves the message queued.
  EXPECT_EQ(reader->Read(buf, 4, 5000), -1);
  EXPECT_EQ(plat::GetLastError(), 122u);
  EXPECT_TRUE(static_cast<plat::Event&>(reader->Readable()).IsSet());
  EXPECT_EQ(reader->Read(buf, sizeof buf, 0), 8);
  EXPECT_FALSE(static_cast<plat::Event&>(reader->Readable()).IsSet());
  EXPECT_EQ(reader->Pending(), 0u);
}

TEST(Mailslots, ShutdownWakesABlockedRead) {
  auto reader = MailslotReader::Create("\\\\.\\mailslot\\s", 0);
  int result = 0;
  uint32_t error = 0;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = testsupport::ThisThreadId();
    char buf[4];
    result = reader->Read(buf, sizeof buf, plat::kMailslotWaitForever);
    error = plat::GetLastError();
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_TRUE(testsupport::WaitUntilAsleep(tid));  // blocked in its read
  reader->Shutdown();
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, 995u);
  // The name is free as soon as the reader is shut down, not when it is destroyed.
  EXPECT_FALSE(MailslotWriter::Open("\\\\.\\mailslot\\s"));
  EXPECT_EQ(plat::GetLastError(), 2u);
  EXPECT_TRUE(MailslotReader::Create("\\\\.\\mailslot\\s", 0));
  reader->Shutdown();  // twice is harmless
}

// An open tells whether the mailslot has a reader, although writers of the
// name share one socket: none while the reader is gone, though a writer of
// it is still open; the reader made again under the name, of either kind,
// from the first write of the new open on.
TEST(Mailslots, AnOpenFindsTheReaderOfTheNameNow) {
  auto first = MailslotReader::Create("\\\\.\\mailslot\\again", 0);
  auto writer = MailslotWriter::Open("\\\\.\\mailslot\\again");
  ASSERT_TRUE(first && writer);
  EXPECT_EQ(writer->Write("one", 3), 3);
  char buf[8];
  EXPECT_EQ(first->Read(buf, sizeof buf, 5000), 3);
  first.reset();
  EXPECT_FALSE(MailslotWriter::Open("\\\\.\\mailslot\\again"));
  EXPECT_EQ(plat::GetLastError(), 2u);
  for (int direct = 0; direct < 2; ++direct) {
    std::unique_ptr<MailslotReader> reader;
    std::unique_ptr<plat::DirectMailslot> slot;
    if (direct)
      slot = plat::DirectMailslot::Create("\\\\.\\mailslot\\again", sizeof buf);
    else
      reader = MailslotReader::Create("\\\\.\\mailslot\\again", 0);
    ASSERT_TRUE(reader || slot);
    auto again = MailslotWriter::Open("\\\\.\\mailslot\\again");
    ASSERT_TRUE(again) << direct;
    EXPECT_EQ(again->Write("two", 3), 3) << direct;
    if (direct) {
      plat::Waitable* self = slot.get();
      EXPECT_EQ(plat::WaitForAny(&self, 1, 5000), 0);
      EXPECT_EQ(slot->TryRead(buf, sizeof buf), 3);
    } else {
      EXPECT_EQ(reader->Read(buf, sizeof buf, 5000), 3);
    }
  }
}

// A direct mailslot: messages wait in the socket for TryRead, the socket
// polls readable while one waits, and a shutdown wakes a thread that polls
// it and frees the name while the object lives on.
TEST(DirectMailslots, TakeWithoutWaitingAndShutDownUnderAPoll) {
  auto slot = plat::DirectMailslot::Create("\\\\.\\mailslot\\Direct", 8);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(plat::DirectMailslot::Create("\\\\.\\mailslot\\direct", 8));
  EXPECT_EQ(plat::GetLastError(), 183u);
  EXPECT_FALSE(MailslotReader::Create("\\\\.\\mailslot\\DIRECT", 0));  // one name, whichever kind
  EXPECT_EQ(plat::GetLastError(), 183u);
  auto writer = MailslotWriter::Open("\\\\.\\mailslot\\direct");
  ASSERT_TRUE(writer);
  char buf[16];
  EXPECT_EQ(slot->TryRead(buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), 121u);
  EXPECT_EQ(slot->TryRead(buf, 4), -1);  // smaller than the largest message taken
  EXPECT_EQ(plat::GetLastError(), 122u);
  EXPECT_EQ(writer->Write("123456789", 9), 9);  // too large: dropped as it is read
  EXPECT_EQ(writer->Write("abc", 3), 3);
  EXPECT_EQ(writer->Write("", 0), 0);
  plat::Waitable* self = slot.get();
  EXPECT_EQ(plat::WaitForAny(&self, 1, 5000), 0);
  EXPECT_EQ(slot->TryRead(buf, sizeof buf), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(slot->TryRead(buf, sizeof buf), 0);
  EXPECT_EQ(plat::WaitForAny(&self, 1, 0), plat::kWaitTimeout);

  int polled = -1;
  std::atomic<pid_t> tid{0};
  std::thread poller([&] {
    tid = testsupport::ThisThreadId();
    polled = plat::WaitForAny(&self, 1, 20000);
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_TRUE(testsupport::WaitUntilAsleep(tid));  // in its poll (a later poll is covered too)
  slot->Shutdown();
  poller.join();
  EXPECT_EQ(polled, 0);
  EXPECT_EQ(slot->TryRead(buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), 995u);
  EXPECT_EQ(plat::WaitForAny(&self, 1, 0), 0);  // every later poll returns too
  EXPECT_EQ(writer->Write("x", 1), -1);
  EXPECT_EQ(plat::GetLastError(), 2u);
  EXPECT_FALSE(MailslotWriter::Open("\\\\.\\mailslot\\direct"));
  EXPECT_TRUE(plat::DirectMailslot::Create("\\\\.\\mailslot\\direct", 0));  // the name is free
  slot->Shutdown();                                                         // twice is harmless
}

// Another process bursts 10,000 messages while nobody reads: none is lost,
// none is reordered, and the writer never gives up.
TEST(Mailslots, BurstFromAnotherProcessWhileTheReaderIsBusy) {
  auto reader = MailslotReader::Create(Sig_MailslotPath(Sig_MailslotName(getpid())), 4);
  ASSERT_TRUE(reader);
  const int count = 10000;
  pid_t child = testsupport::SpawnProgram(
      {testsupport::BinPath("ipcpeer"), "send", std::to_string(getpid()), "1000", std::to_string(count)});
  ASSERT_GT(child, 0);
  EXPECT_EQ(testsupport::WaitChild(child, 60000), 0);
  for (int i = 0; i < count; ++i) {
    uint32_t code = 0;
    ASSERT_EQ(reader->Read(&code, sizeof code, 10000), 4) << i;
    ASSERT_EQ(code, 1000u + i);
  }
  EXPECT_EQ(reader->Pending(), 0u);
}

}  // namespace

namespace {

// A reader in a child process that can be stopped: it reads count messages
// whose first four bytes number them, and exits 0 when they came in rising
// order and the last one was count - 1.
pid_t StartNumberedReader(const std::string& path, int count) {
  return testsupport::ForkChild([path, count] {
    auto reader = MailslotReader::Create(path, 0);
    if (!reader) return 10;
    std::vector<char> buf(64 * 1024);
    int64_t last = -1;
    while (last != count - 1) {
      int n = reader->Read(buf.data(), buf.size(), 60000);
      if (n < 4) return 11;
      int32_t seq;
      std::memcpy(&seq, buf.data(), sizeof seq);
      if (seq <= last) return 12;
      last = seq;
    }
    return 0;
  });
}

std::unique_ptr<MailslotWriter> OpenWhenThere(const std::string& path) {
  std::unique_ptr<MailslotWriter> w;
  testsupport::WaitUntil([&] { return (w = MailslotWriter::Open(path)) != nullptr; }, 30000);
  return w;
}

std::vector<std::string> g_reports;
std::atomic<int> g_reportCount{0};  // reports collected, counted after they are in g_reports
void CollectReport(const char* text) {
  g_reports.push_back(text);
  ++g_reportCount;
}

}  // namespace

// A stopped reader never holds a writer up: every write returns at once,
// the messages wait in the writer's process and arrive in order once the
// reader goes on.
TEST(Mailslots, WritesToAStoppedReaderReturnAtOnceAndArriveInOrder) {
  const std::string path = "\\\\.\\mailslot\\stopped_reader";
  const int count = 300;
  pid_t child = StartNumberedReader(path, count);
  auto writer = OpenWhenThere(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(testsupport::StopProcess(child, 10000));
  std::vector<char> msg(1000, 'x');
  for (int i = 0; i < count; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    ASSERT_EQ(writer->Write(msg.data(), msg.size()), static_cast<int>(msg.size())) << i;
  }
  EXPECT_GT(plat::QueuedMailslotMessages(), 0u);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_EQ(testsupport::WaitChild(child, 60000), 0);
  EXPECT_TRUE(plat::FlushMailslots(10000));
}

// A reader stopped for long: the queue keeps its newest 8 MiB, drops the
// oldest, and the error log says once how many went.
TEST(Mailslots, AFullQueueDropsTheOldestAndSaysSoOnce) {
  const std::string path = "\\\\.\\mailslot\\full_queue";
  const int count = 200;  // 12 MB of 60 KB messages
  pid_t child = StartNumberedReader(path, count);
  auto writer = OpenWhenThere(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(testsupport::StopProcess(child, 10000));
  g_reports.clear();
  plat::SetMailslotDropReporter(CollectReport);
  plat::SetMailslotQueueLimits(0, 300);  // a reader that took nothing for 0.3 s
  std::vector<char> msg(60 * 1024, 'y');
  for (int i = 0; i < count; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    ASSERT_EQ(writer->Write(msg.data(), msg.size()), static_cast<int>(msg.size())) << i;
  }
  // The oldest go once the reader has taken nothing for the stall time.
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return plat::QueuedMailslotMessages() < static_cast<size_t>(count) - 10; }, 20000));
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_EQ(testsupport::WaitChild(child, 60000), 0);  // the newest came, in order
  EXPECT_TRUE(plat::FlushMailslots(10000));
  plat::SetMailslotDropReporter(nullptr);
  plat::SetMailslotQueueLimits(0, 0);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_NE(g_reports[0].find("full_queue: "), std::string::npos) << g_reports[0];
  EXPECT_NE(g_reports[0].find(" message(s) dropped"), std::string::npos) << g_reports[0];
  EXPECT_GT(std::atoi(g_reports[0].c_str() + g_reports[0].find("full_queue: ") + 12), 0);
}

// Messages still queued when a process exits normally go out before it ends.
// The writer is a program of its own (see TheExitReportCountsExactlyWhatWasLost),
// which stops itself once all are queued, before its exit.
TEST(Mailslots, QueuedMessagesGoOutAtANormalExit) {
  const std::string path = "\\\\.\\mailslot\\exit_flush";
  const int count = 100;
  pid_t reader = StartNumberedReader(path, count);
  ASSERT_TRUE(OpenWhenThere(path));
  ASSERT_TRUE(testsupport::StopProcess(reader, 10000));
  pid_t writer = testsupport::SpawnProgram(
      {testsupport::BinPath("ipcpeer"), "write-exit", path, std::to_string(count), "1000", "stop"});
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessState(writer) == 'T'; }, 30000));
  ASSERT_EQ(::kill(reader, SIGCONT), 0);
  ASSERT_EQ(::kill(writer, SIGCONT), 0);
  EXPECT_EQ(testsupport::WaitChild(writer, 30000), 0);
  EXPECT_EQ(testsupport::WaitChild(reader, 30000), 0);
}

namespace {

// A reader in a child process that takes messages of 360 bytes, each
// carrying its writer's number and that writer's sequence number, until
// every one of `writers` has sent `each`. It ends 0 when none was missing
// and each writer's came in order, 1 on a gap or a reordering, 2 when 20 s
// passed without a message. Returns once the mailslot is there.
pid_t StartSequenceReader(const std::string& path, int writers, int each) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = testsupport::ForkChild([=] {
    ::close(ready[0]);
    auto reader = MailslotReader::Create(path, 0);
    if (!reader) return 10;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 11;
    std::vector<int> next(size_t(writers), 0);
    for (int got = 0; got < writers * each; ++got) {
      int32_t m[90];
      if (reader->Read(m, sizeof m, 20000) != static_cast<int>(sizeof m)) return 2;
      if (m[0] < 0 || m[0] >= writers || m[1] != next[size_t(m[0])]) return 1;
      ++next[size_t(m[0])];
    }
    return 0;
  });
  ::close(ready[1]);
  char c = 0;
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return up ? pid : -1;
}

// Writes `each` numbered 360-byte messages as writer `writer`.
void WriteSequence(MailslotWriter* w, int writer, int each, std::atomic<int>* failed) {
  int32_t m[90] = {};
  m[0] = writer;
  for (int i = 0; i < each; ++i) {
    m[1] = i;
    if (w->Write(m, sizeof m) != static_cast<int>(sizeof m)) ++*failed;
  }
}

// A reader that takes messages gets every one, in order, however far the
// writers run ahead of it: one writer of 50,000 messages, then four
// threads of 20,000 each. Nothing is dropped and nothing reported.
TEST(Mailslots, AReadingReaderGetsEveryMessageInOrder) {
  g_reports.clear();
  plat::SetMailslotDropReporter(CollectReport);
  const std::string path = "\\\\.\\mailslot\\reading_reader";
  struct Case {
    int writers, each;
  };
  for (Case c : {Case{1, 50000}, Case{4, 20000}}) {
    SCOPED_TRACE(c.writers);
    pid_t reader = StartSequenceReader(path, c.writers, c.each);
    ASSERT_GT(reader, 0);
    auto w = MailslotWriter::Open(path);
    ASSERT_TRUE(w);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.writers; ++i) threads.emplace_back(WriteSequence, w.get(), i, c.each, &failed);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(testsupport::WaitChild(reader, 120000), 0);
    EXPECT_TRUE(plat::FlushMailslots(10000));
  }
  plat::SetMailslotDropReporter(nullptr);
  EXPECT_TRUE(g_reports.empty()) << g_reports[0];
}

// A reader that goes away while messages are queued for it, and comes back
// under the same name: the new reader gets everything still queued, in
// order; writes while no reader is there fail with 2.
TEST(Mailslots, ARestartedReaderGetsWhatIsStillQueued) {
  const std::string path = "\\\\.\\mailslot\\restarted_reader";
  const int count = 400;
  pid_t first = StartNumberedReader(path, count);
  auto writer = OpenWhenThere(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(testsupport::StopProcess(first, 10000));
  std::vector<char> msg(1000, 'r');
  for (int i = 0; i < count; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    ASSERT_EQ(writer->Write(msg.data(), msg.size()), static_cast<int>(msg.size())) << i;
  }
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(testsupport::WaitChild(first, 10000), 128 + SIGKILL);
  // Nobody reads now: writes fail, and the queue waits. (What the killed
  // reader's socket held went with it.)
  // Writes until the writer has found that out go on in the numbering.
  int total = count;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::memcpy(msg.data(), &total, sizeof total);
        if (writer->Write(msg.data(), msg.size()) < 0) return true;
        ++total;
        return false;
      },
      10000));
  EXPECT_EQ(plat::GetLastError(), 2u);
  const size_t queued = plat::QueuedMailslotMessages();
  ASSERT_GT(queued, 0u);
  // The new reader takes exactly the messages that were still queued: the
  // last `queued` ones, each once, in order.
  const int from = total - static_cast<int>(queued);
  pid_t second = testsupport::ForkChild([&] {
    auto reader = MailslotReader::Create(path, 0);
    if (!reader) return 10;
    std::vector<char> buf(64 * 1024);
    for (int expect = from; expect < total; ++expect) {
      if (reader->Read(buf.data(), buf.size(), 20000) != 1000) return 11;
      int32_t seq;
      std::memcpy(&seq, buf.data(), sizeof seq);
      if (seq != expect) return 12;
    }
    return reader->Read(buf.data(), buf.size(), 200) < 0 ? 0 : 13;
  });
  EXPECT_EQ(testsupport::WaitChild(second, 30000), 0);
  EXPECT_EQ(plat::QueuedMailslotMessages(), 0u);
}

// The newest messages a direct mailslot holds in order, numbered in their
// first four bytes: how many it took, or -1 on a reordering. Takes what
// comes until the writer's queue is empty and the socket holds nothing.
int TakeNumbered(plat::DirectMailslot& slot, int32_t* last) {
  int got = 0;
  std::vector<char> buf(64 * 1024);
  const int64_t limit = plat::MonotonicMs() + 60000;
  while (plat::MonotonicMs() < limit) {
    const bool empty = plat::QueuedMailslotMessages() == 0;
    int n = slot.TryRead(buf.data(), buf.size());
    if (n < 0) {
      if (empty) return got;
      plat::SleepUs(200);
      continue;
    }
    int32_t seq;
    std::memcpy(&seq, buf.data(), sizeof seq);
    if (seq <= *last) return -1;
    *last = seq;
    ++got;
  }
  return got;
}

// A slow reader, which takes a message now and then but far fewer than its
// writer sends, costs the writer no more than the ceiling: the oldest go,
// and the report says once, exactly, how many.
TEST(Mailslots, ASlowReaderCostsItsWriterNoMoreThanTheCeiling) {
  const std::string path = "\\\\.\\mailslot\\slow_reader";
  auto slot = plat::DirectMailslot::Create(path, 0);
  auto writer = MailslotWriter::Open(path);
  ASSERT_TRUE(slot && writer);
  const size_t size = 1000, counted = size + 64;  // a message with its bookkeeping
  const size_t ceiling = 100 * counted;
  g_reports.clear();
  g_reportCount = 0;
  plat::SetMailslotDropReporter(CollectReport);
  plat::SetMailslotQueueCeilings(ceiling, 0);
  const int count = 5000;
  std::vector<char> msg(size, 's');
  std::vector<char> buf(64 * 1024);
  int32_t last = -1;
  int got = 0;
  size_t most = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    ASSERT_EQ(writer->Write(msg.data(), msg.size()), static_cast<int>(size)) << i;
    most = std::max(most, plat::QueuedMailslotMessages());
    if (i % 50 == 0 && slot->TryRead(buf.data(), buf.size()) == static_cast<int>(size)) {
      int32_t seq;
      std::memcpy(&seq, buf.data(), sizeof seq);
      ASSERT_GT(seq, last);
      last = seq;
      ++got;
    }
  }
  EXPECT_LE(most * counted, ceiling);
  const int rest = TakeNumbered(*slot, &last);
  ASSERT_GE(rest, 0) << "reordered";
  got += rest;
  EXPECT_EQ(last, count - 1);  // the newest came
  EXPECT_TRUE(plat::FlushMailslots(10000));
  // The report follows the queue's last message.
  EXPECT_TRUE(testsupport::WaitUntil([] { return g_reportCount > 0; }, 10000));
  plat::SetMailslotQueueCeilings(0, 0);
  plat::SetMailslotDropReporter(nullptr);
  ASSERT_EQ(g_reports.size(), 1u);
  const size_t at = g_reports[0].find("slow_reader: ");
  ASSERT_NE(at, std::string::npos) << g_reports[0];
  EXPECT_NE(g_reports[0].find(" message(s) dropped"), std::string::npos) << g_reports[0];
  EXPECT_EQ(got + std::atoi(g_reports[0].c_str() + at + 13), count) << g_reports[0];
}

// A reader whose owner reads nothing keeps no more than its ceiling in its
// own queue; the rest waits in the socket and in the writer's queue, and
// every message comes, in order, once the owner reads.
TEST(Mailslots, AReadersOwnQueueStopsAtItsCeilingAndLosesNothing) {
  const std::string path = "\\\\.\\mailslot\\reader_ceiling";
  const size_t size = 1000, counted = size + 64;
  const size_t ceiling = 100 * counted;
  plat::SetMailslotQueueCeilings(0, ceiling);
  auto reader = MailslotReader::Create(path, 0);
  auto writer = MailslotWriter::Open(path);
  ASSERT_TRUE(reader && writer);
  g_reports.clear();
  plat::SetMailslotDropReporter(CollectReport);
  const int count = 3000;
  std::vector<char> msg(size, 'q');
  size_t most = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    ASSERT_EQ(writer->Write(msg.data(), msg.size()), static_cast<int>(size)) << i;
    most = std::max(most, reader->Pending());
  }
  // The drain thread has taken what it may once the writer's sender thread
  // has nothing the socket takes any more.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return reader->Pending() * counted + counted > ceiling; }, 20000));
  plat::SleepMs(200);  // room for a wrong drain past the ceiling to show
  most = std::max(most, reader->Pending());
  EXPECT_LE(most * counted, ceiling);
  EXPECT_GT(plat::QueuedMailslotMessages(), 0u);
  std::vector<char> buf(64 * 1024);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(reader->Read(buf.data(), buf.size(), 20000), static_cast<int>(size)) << i;
    int32_t seq;
    std::memcpy(&seq, buf.data(), sizeof seq);
    ASSERT_EQ(seq, i);
  }
  EXPECT_TRUE(plat::FlushMailslots(10000));
  plat::SetMailslotQueueCeilings(0, 0);
  plat::SetMailslotDropReporter(nullptr);
  EXPECT_TRUE(g_reports.empty()) << g_reports[0];
}

// The default ceilings hold an alarm storm whole: 16 changes of 5,000
// alarmed channels, an alarm and a warning message of 296 bytes each, sent
// while the alarm process's reader is off the processor (it reads again
// within the stall time, as a reader that keeps reading does). It gets
// every message, in order, and nothing is reported lost.
TEST(Mailslots, TheCeilingHoldsAnAlarmStormWhole) {
  const std::string path = "\\\\.\\mailslot\\alarm_storm";
  const int count = 16 * 5000 * 2;
  pid_t child = testsupport::ForkChild([path, count] {
    auto reader = MailslotReader::Create(path, 296);
    if (!reader) return 10;
    int32_t m[74];
    for (int i = 0; i < count; ++i) {
      if (reader->Read(m, sizeof m, 60000) != static_cast<int>(sizeof m)) return 11;
      if (m[0] != i) return 12;
    }
    return 0;
  });
  auto writer = OpenWhenThere(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(testsupport::StopProcess(child, 10000));
  g_reports.clear();
  plat::SetMailslotDropReporter(CollectReport);
  plat::SetMailslotQueueLimits(0, 600000);  // it reads again, however slow this machine
  int32_t m[74] = {};
  for (int i = 0; i < count; ++i) {
    m[0] = i;
    ASSERT_EQ(writer->Write(m, sizeof m), static_cast<int>(sizeof m)) << i;
  }
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_EQ(testsupport::WaitChild(child, 120000), 0);
  EXPECT_TRUE(plat::FlushMailslots(10000));
  plat::SetMailslotQueueLimits(0, 0);
  plat::SetMailslotDropReporter(nullptr);
  EXPECT_TRUE(g_reports.empty()) << g_reports[0];
}

// A writer exits while its reader is far behind: the exit report counts
// exactly what the reader never got. The reader takes its messages straight
// off its socket, slowly, so that they wait in the writer's queue. The
// writer is a program of its own, which ends with a normal exit (a fork of
// this process would end with copies of this process's threads' memory that
// no thread holds any more, which the leak check at exit takes for leaks).
TEST(Mailslots, TheExitReportCountsExactlyWhatWasLost) {
  const std::string path = "\\\\.\\mailslot\\exit_count";
  auto reader = plat::DirectMailslot::Create(path, 360);
  ASSERT_TRUE(reader);
  const int count = 30000;
  std::atomic<bool> ended{false};
  testsupport::ToolResult writer;
  std::thread run([&] {
    writer = testsupport::RunTool({testsupport::BinPath("ipcpeer"), "write-exit", path, std::to_string(count), "360"},
                                  120000);
    ended = true;
  });
  // Read slowly until the writer has ended, then take what is left.
  int got = 0;
  int32_t m[90];
  while (!ended) {
    if (reader->TryRead(m, sizeof m) == static_cast<int>(sizeof m)) ++got;
    plat::SleepUs(300);
  }
  run.join();
  EXPECT_EQ(writer.rc, 0) << writer.out;
  while (reader->TryRead(m, sizeof m) == static_cast<int>(sizeof m)) ++got;
  int lost = 0;
  const size_t at = writer.out.find("exit_count: ");
  if (at != std::string::npos) lost = std::atoi(writer.out.c_str() + at + 12);
  EXPECT_GT(lost, 0) << "the writer's queue drained before it ended: " << got;
  EXPECT_EQ(got + lost, count) << writer.out;
}

// A reader that keeps taking loses nothing, however small the queue limit
// and the stall time: it falls further and further behind its writer, past
// the limit for many times the stall time, but takes a message every
// millisecond or so, and so gets every message, in order, and nothing is
// reported.
TEST(Mailslots, AReaderThatKeepsTakingLosesNothingUnderSmallLimits) {
  const std::string path = "\\\\.\\mailslot\\keeps_taking";
  auto slot = plat::DirectMailslot::Create(path, 0);
  auto writer = MailslotWriter::Open(path);
  ASSERT_TRUE(slot && writer);
  const size_t size = 1000, counted = size + 64;
  const int stallMs = 700;
  g_reports.clear();
  g_reportCount = 0;
  plat::SetMailslotDropReporter(CollectReport);
  plat::SetMailslotQueueLimits(20 * counted, stallMs);
  std::vector<char> msg(size, 'k');
  std::vector<char> buf(64 * 1024);
  int32_t written = 0, last = -1;
  int got = 0;
  bool inOrder = true;
  auto take = [&] {
    if (slot->TryRead(buf.data(), buf.size()) != static_cast<int>(size)) return;
    int32_t seq;
    std::memcpy(&seq, buf.data(), sizeof seq);
    if (seq != last + 1) inOrder = false;
    last = seq;
    ++got;
  };
  size_t most = 0;
  const int64_t start = plat::MonotonicMs();
  while (plat::MonotonicMs() - start < 3 * stallMs + 300) {
    for (int i = 0; i < 4; ++i, ++written) {
      std::memcpy(msg.data(), &written, sizeof written);
      ASSERT_EQ(writer->Write(msg.data(), msg.size()), static_cast<int>(size)) << written;
    }
    take();
    take();
    most = std::max(most, plat::QueuedMailslotMessages());
    plat::SleepUs(500);
  }
  EXPECT_GT(most * counted, 20 * counted) << "the reader kept up: the limit was never tried";
  const int64_t limit = plat::MonotonicMs() + 60000;
  while (last != written - 1 && inOrder && plat::MonotonicMs() < limit) {
    const int before = got;
    take();
    if (got == before) plat::SleepUs(200);
  }
  EXPECT_TRUE(inOrder) << "a gap or a reordering after " << last;
  EXPECT_EQ(got, written);
  EXPECT_TRUE(plat::FlushMailslots(10000));
  plat::SetMailslotQueueLimits(0, 0);
  plat::SetMailslotDropReporter(nullptr);
  EXPECT_EQ(g_reportCount.load(), 0) << g_reports[0];
}

// A reader that goes away leaves its queue waiting for the stall time, that
// time counted from when it went, not from when it last took a message: a
// reader stopped for that long and then killed is replaced a while later by
// one that gets the whole queue. Past the stall time with no reader the queue
// is given up, reported once, with the number of messages it held.
TEST(Mailslots, AGoneReadersQueueWaitsItsTimeThenGoes) {
  const std::string path = "\\\\.\\mailslot\\gone_reader";
  const int stallMs = 2000;
  g_reports.clear();
  g_reportCount = 0;
  plat::SetMailslotDropReporter(CollectReport);
  plat::SetMailslotQueueLimits(0, stallMs);
  const int count = 100;
  std::vector<char> msg(1000, 'g');
  // Writes `count` numbered messages to a reader that is stopped at once,
  // kills it, once it has taken nothing for longer than `stoppedMs`, and
  // writes on until a write finds it gone: the number written, and when the
  // kill came.
  auto writeAndKill = [&](pid_t reader, MailslotWriter& w, int from, int stoppedMs, int64_t* killedAt) {
    EXPECT_TRUE(testsupport::StopProcess(reader, 10000));
    int total = from;
    for (int i = 0; i < count; ++i, ++total) {
      std::memcpy(msg.data(), &total, sizeof total);
      EXPECT_EQ(w.Write(msg.data(), msg.size()), static_cast<int>(msg.size())) << total;
    }
    const int64_t stopped = plat::MonotonicMs();
    while (plat::MonotonicMs() - stopped < stoppedMs) plat::SleepMs(10);
    *killedAt = plat::MonotonicMs();
    EXPECT_EQ(::kill(reader, SIGKILL), 0);
    EXPECT_EQ(testsupport::WaitChild(reader, 10000), 128 + SIGKILL);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          std::memcpy(msg.data(), &total, sizeof total);
          if (w.Write(msg.data(), msg.size()) < 0) return true;
          ++total;
          return false;
        },
        10000));
    EXPECT_EQ(plat::GetLastError(), 2u);
    return total;
  };
  pid_t first = StartNumberedReader(path, 1 << 30);
  auto writer = OpenWhenThere(path);
  ASSERT_TRUE(writer);
  int64_t killedAt = 0;
  const int total = writeAndKill(first, *writer, 0, stallMs, &killedAt);
  // Well within the stall time since the kill, and well past it since the
  // reader last took a message, the queue still waits.
  while (plat::MonotonicMs() - killedAt < stallMs / 3) plat::SleepMs(10);
  const size_t queued = plat::QueuedMailslotMessages();
  ASSERT_GT(queued, 0u) << "given up before its time";
  const int from = total - static_cast<int>(queued);
  // A reader made again now gets exactly what was still queued, and stays
  // for the second round.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t second = testsupport::ForkChild([&] {
    ::close(ready[0]);
    auto reader = MailslotReader::Create(path, 0);
    if (!reader) return 10;
    std::vector<char> buf(64 * 1024);
    for (int expect = from; expect < total; ++expect) {
      if (reader->Read(buf.data(), buf.size(), 20000) != 1000) return 11;
      int32_t seq;
      std::memcpy(&seq, buf.data(), sizeof seq);
      if (seq != expect) return 12;
    }
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 13;
    for (;;) ::pause();  // killed in the second round
  });
  ::close(ready[1]);
  char c = 0;
  const bool tookAll = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ASSERT_TRUE(tookAll) << "the new reader missed what was queued: " << testsupport::WaitChild(second, 10000);
  EXPECT_EQ(g_reportCount.load(), 0) << g_reports[0];
  // Second round: no reader comes back, and the queue goes once the stall
  // time has passed since the kill, not before.
  ASSERT_TRUE(OpenWhenThere(path));
  const int end = writeAndKill(second, *writer, total, 0, &killedAt);
  const size_t left = plat::QueuedMailslotMessages();
  ASSERT_GT(left, 0u) << "given up at once";
  ASSERT_TRUE(testsupport::WaitUntil([] { return plat::QueuedMailslotMessages() == 0; }, stallMs + 20000))
      << "the queue of a gone reader waits for ever";
  const int64_t waited = plat::MonotonicMs() - killedAt;
  EXPECT_GE(waited, stallMs);
  EXPECT_TRUE(testsupport::WaitUntil([] { return g_reportCount > 0; }, 10000));
  plat::SetMailslotQueueLimits(0, 0);
  plat::SetMailslotDropReporter(nullptr);
  ASSERT_EQ(g_reports.size(), 1u);
  const size_t at = g_reports[0].find("gone_reader: ");
  ASSERT_NE(at, std::string::npos) << g_reports[0];
  EXPECT_NE(g_reports[0].find("its reader has gone"), std::string::npos) << g_reports[0];
  EXPECT_EQ(std::atoi(g_reports[0].c_str() + at + 13), static_cast<int>(left)) << g_reports[0];
  (void)end;
}

}  // namespace
