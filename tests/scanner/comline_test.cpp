// The serial line's waits beside the process's signals, on a real
// pseudo-terminal: what the line brings wakes only the link layer's own
// waits, and a stop by signal during an exchange does not turn its waits
// into a spin.
#include "scanner/comline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "cdxlib/shm/signals.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "scanner/combytes.h"
#include "scanner/df1link.h"
#include "scanner/portwait.h"
#include "scanner/pty_peer.h"
#include "scanner/qd_main.h"
#include "scanner/qd_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The real line, with its waits counted.
class CountingLine final : public ComLine {
 public:
  explicit CountingLine(ComLine& inner) : inner_(inner) {}
  int Read(uint8_t* buffer, int n) override { return inner_.Read(buffer, n); }
  int Write(const uint8_t* data, int n) override { return inner_.Write(data, n); }
  int InQueue() override { return inner_.InQueue(); }
  bool HungUp() override { return inner_.HungUp(); }
  int64_t WireTimeUs(int n) override { return inner_.WireTimeUs(n); }
  int SetReadyCount(int n) override { return inner_.SetReadyCount(n); }
  void WaitInput(int64_t timeoutUs) override {
    ++waits;
    inner_.WaitInput(timeoutUs);
  }
  void WaitSignals(int64_t timeoutUs) override {
    ++waits;
    inner_.WaitSignals(timeoutUs);
  }
  int waits = 0;

 private:
  ComLine& inner_;
};

std::atomic<int> g_handled{0};
int CountCode(int) { return ++g_handled; }

// Input queued on the open port while nobody reads it (noise, a stray
// enquiry, garbage after a reply) does not end the process's wait for its
// next code: that wait returns once, for the code.
TEST(LineWaits, InputWhileIdleEndsNoWaitForCodes) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(Sig_InstallHandler(CountCode), nullptr);
  ComPort port = Com_OpenPath(peer.path().c_str(), "19200,n,8,1");
  ASSERT_NE(port, nullptr);
  const Bytes noises[] = {{0x00}, {0x10, 0x05}, {0xFF, 0x00, 0x7E, 0x55}};
  for (const Bytes& noise : noises) {
    peer.Send(noise);
    ASSERT_GT(Com_WaitInput(port, 5000), 0);  // queued (this wait is the link layer's)
    const int before = g_handled;
    std::atomic<bool> waiting{false};
    std::thread sender([&] {
      while (!waiting) std::this_thread::yield();
      Sig_Send(plat::GetPid(), 300);
    });
    int waits = 0;
    while (g_handled == before && waits < 1000) {
      waiting = true;
      Sig_Wait(5000);
      ++waits;
    }
    sender.join();
    EXPECT_GT(g_handled, before);
    EXPECT_LE(waits, 2) << "the queued input woke the wait for codes";
    EXPECT_GT(Com_InQueueCount(port), 0) << "and nothing read it";
    Com_Purge(port);
  }
  Com_Close();
  Sig_RemoveHandler();
}

// SIGTERM while a reply is awaited stops as code 31 does: the running flag
// is cleared, and the exchange's waits sleep on to their time rather than
// returning at once until the block ends.
TEST(LineWaits, StopBySignalMidExchangeDoesNotSpin) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(Sig_InstallHandler(Scan_OnSignal), nullptr);
  Scan_InstallTerminationHandlers();
  ComPort port = Com_OpenPath(peer.path().c_str(), "19200,n,8,1");
  ASSERT_NE(port, nullptr);
  SerialComLine real(port);
  CountingLine line(real);
  MonotonicComClock clock;
  ComBytes io(line, clock);
  Df1_SetTimeouts({10000, 10000, 200});
  const Bytes cmd = {1, 0, 1, 0, 0x34, 0x12, 0x20, 0, 80};
  // The far end acknowledges and starts a reply that it never ends.
  std::thread far([&] {
    peer.Read(14, 10000);
    peer.Send({0x10, 0x06, 0x10, 0x02, 0x00, 0x01});
  });
  ASSERT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1Ok);
  far.join();
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(Scan_State().running, 0);
  const int waits = line.waits;
  const int64_t t0 = clock.NowUs();
  uint8_t buf[86];
  int n = -1;
  EXPECT_EQ(Df1_ReceiveFrame(io, buf, &n, 86), kDf1Incomplete);
  const int64_t took = clock.NowUs() - t0;
  // At most a wait a look step, and a few more; a spin makes thousands.
  EXPECT_LE(line.waits - waits, took / kComLookStepUs + 5) << took << " us";
  Df1_SetTimeouts({});
  Com_Close();
  Sig_RemoveHandler();
}

// A wait for the line that cannot watch the port (the process's wait list
// is full of other handles) still sees input within a few milliseconds of
// its coming, by looking at the line: not after its whole time-out. The
// bound leaves room for a busy machine, far under the 10 s asked for.
TEST(LineWaits, AFullWaitListStillSeesInputSoon) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(Sig_InstallHandler(CountCode), nullptr);
  ComPort port = Com_OpenPath(peer.path().c_str(), "19200,n,8,1");
  ASSERT_NE(port, nullptr);
  std::vector<std::unique_ptr<plat::Event>> fillers;
  for (;;) {
    fillers.push_back(std::make_unique<plat::Event>(true, false));
    if (Sig_AddWaitHandle(fillers.back().get()) != 0) break;
    ASSERT_LT(fillers.size(), 100u);
  }
  // One wait alone returns within a look at the line...
  int64_t start = plat::MonotonicMs();
  Com_WaitOnce(port, 10000000);
  EXPECT_LT(plat::MonotonicMs() - start, 1000);
  // ... and the wait for input takes a byte that comes while it waits.
  std::atomic<int64_t> sentMs{0};
  std::thread far([&] {
    plat::SleepMs(50);
    sentMs = plat::MonotonicMs();
    peer.Send({0x55});
  });
  EXPECT_GT(Com_WaitInput(port, 10000), 0);
  const int64_t seenMs = plat::MonotonicMs();
  far.join();
  EXPECT_LT(seenMs - sentMs, 1000);
  for (auto& e : fillers) Sig_RemoveWaitHandle(e.get());
  Com_Close();
  Sig_RemoveHandler();
}

// The sleep through a reply on its way is not woken by its bytes: a sleep
// of 100 ms lasts 100 ms while bytes come one by one at the line's pace,
// which is what lets the byte level read a frame in one look after it
// rather than one wake-up per byte.
TEST(LineWaits, TheSleepThroughAReplyIsNotWokenByItsBytes) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(Sig_InstallHandler(CountCode), nullptr);
  ComPort port = Com_OpenPath(peer.path().c_str(), "9600,n,8,1");
  ASSERT_NE(port, nullptr);
  SerialComLine line(port);
  std::atomic<bool> stop{false};
  std::thread far([&] {
    // A byte about every millisecond, as at 9600 baud.
    while (!stop) {
      peer.Send({0x42});
      plat::SleepMs(1);
    }
  });
  for (int i = 0; i < 3; ++i) {
    const int64_t start = plat::MonotonicUs();
    line.WaitSignals(100000);
    EXPECT_GE(plat::MonotonicUs() - start, 100000) << "woken by a byte, sleep " << i;
  }
  EXPECT_GT(line.InQueue(), 0) << "no byte came meanwhile";
  stop = true;
  far.join();
  Com_Close();
  Sig_RemoveHandler();
}

}  // namespace
