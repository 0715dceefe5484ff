// The byte level and the link on a scripted line and clock: when a frame's
// end is acted on, and how many waits and reads an exchange costs. Time is
// the scripted clock's, never the wall's.
#include "scanner/combytes.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <vector>

#include "scanner/df1_frame.h"
#include "scanner/df1link.h"
#include "scanner/scripted_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A read command for `size` bytes and the reply data a station gives it.
Bytes Command(int size) { return {1, 0, 0x01, 0, 0x34, 0x12, 0x20, 0, uint8_t(size)}; }
Bytes Reply(int size, uint8_t sts = 0) {
  Bytes r = {0, 1, 0x41, sts, 0x34, 0x12};
  if (sts == 0) r.resize(6 + size_t(size), 0x42);
  return r;
}

// A station on the scripted line: once a command has left the line, its
// DLE ACK follows at once and the reply right after it, in pieces apart by
// gapUs when asked.
struct Station {
  Station(ScriptLine& line, ComBytes& io, Bytes reply, std::vector<size_t> cuts = {}, int64_t gapUs = 0)
      : line_(line), io_(io), reply_(std::move(reply)), cuts_(std::move(cuts)), gapUs_(gapUs) {}
  void Attach() {
    line_.onWrite = [this](const Bytes& w) {
      if (w.size() < 5 || answered_) return;  // the scanner's own ACK
      answered_ = true;
      // The byte level counts the write's line time before it writes.
      const int64_t out = io_.TxFreeUs();
      line_.Arrive(out, {0x10, 0x06});
      int64_t at = out + 2 * line_.ByteUs();
      const Bytes wire = Df1Frame(reply_);
      size_t from = 0;
      std::vector<size_t> cuts = cuts_;
      cuts.push_back(wire.size());
      for (size_t cut : cuts) {
        line_.Arrive(at, Bytes(wire.begin() + long(from), wire.begin() + long(cut)));
        at += int64_t(cut - from) * line_.ByteUs() + gapUs_;
        from = cut;
      }
    };
  }
  ScriptLine& line_;
  ComBytes& io_;
  Bytes reply_;
  std::vector<size_t> cuts_;
  int64_t gapUs_;
  bool answered_ = false;
};

// The bounds the link's timing needs, whatever the byte level's own steps:
// a frame's end, and a hang-up, are acted on within 2 ms; the
// acknowledgement is read within 50 us of its time; a frame's last 100 us
// are watched rather than slept through, so a timed wake-up late by less
// reads its last byte as it comes.
constexpr int64_t kActedOnWithinUs = 2000;
constexpr int64_t kAckReadWithinUs = 50;
constexpr int64_t kWatchedLastUs = 100;

class ScriptedLink : public ::testing::Test {
 protected:
  void SetUp() override { Df1_SetTimeouts({}); }
  void TearDown() override { Df1_SetTimeouts({}); }
};

// Whatever its length, a frame's end is acted on within a look step of its
// last byte: an error reply and a frame shorter than asked are not waited
// for as long as the full reply would take, and a frame in pieces is read
// as each piece comes.
TEST_F(ScriptedLink, FrameEndIsActedOnWithinAStepOfItsLastByte) {
  constexpr int kSize = 80;  // bytes asked for: 91 on the wire
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<size_t> cuts;
    int64_t gapUs;
  };
  const Case cases[] = {
      {"full reply", Reply(kSize), {}, 0},
      {"error reply", Reply(kSize, 0x10), {}, 0},
      {"shorter than asked", Reply(20), {}, 0},
      {"in pieces", Reply(kSize), {3, 40}, 30000},
  };
  for (int baud : {1200, 19200, 115200}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud));
      ScriptClock clock;
      ScriptLine line(clock, baud);
      ComBytes io(line, clock);
      Station station(line, io, c.reply, c.cuts, c.gapUs);
      station.Attach();
      const Bytes cmd = Command(kSize);
      ASSERT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1Ok);
      uint8_t buf[kSize + 6];
      int n = -1;
      ASSERT_EQ(Df1_ReceiveFrame(io, buf, &n, kSize + 6), kDf1Ok);
      EXPECT_EQ(Bytes(buf, buf + n), c.reply);
      const int64_t late = clock.now - line.LastByteUs();
      EXPECT_GE(late, 0);
      EXPECT_LE(late, kActedOnWithinUs);
      EXPECT_EQ(line.emptyWaits, 0);
    }
  }
}

// One block of one word, as the scan overhead bench reads it: the
// acknowledgement is read in one wait a little after its time, the reply in
// a sleep that ends before its last bytes and one watching wait that takes
// them as they come, even when timed wake-ups come late.
TEST_F(ScriptedLink, OneWordBlockCostsItsWaitsAndReadsAndEndsOnTime) {
  struct Case {
    int baud;
    // At most: a late wake-up finds more at once.
    int replyWaits;
    int replyReads;
  };
  // The acknowledgement: the purge before the command and one look after
  // the sleep. The reply: a first look (it may be there already), a sleep
  // to the watch window (the shortest reply cannot have ended a step
  // before it), a look after it, and a wait that watches for the rest.
  // At 19200 the reply lasts past the first 2 ms look, which costs a wait
  // and a read more (BM_ScanOverhead reports about 3.9 wake-ups a block
  // there, the acknowledgement's one included).
  const Case cases[] = {
      {115200, 2, 3},
      {19200, 3, 4},
  };
  for (const Case& c : cases) {
    // Timed wake-ups on time, late within the watch window, and 300 us
    // late as on a busy machine: a wake-up later than the window reads the
    // last byte that much late, never later.
    for (int64_t timerLateUs : {int64_t{0}, kWatchedLastUs / 2, int64_t{300}}) {
      SCOPED_TRACE(std::to_string(c.baud) + " baud, timers late by " + std::to_string(timerLateUs) + " us");
      ScriptClock clock;
      ScriptLine line(clock, c.baud);
      line.timerLateUs = timerLateUs;
      ComBytes io(line, clock);
      Station station(line, io, Reply(2));
      station.Attach();
      const Bytes cmd = Command(2);
      ASSERT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1Ok);
      const int64_t ackUs = io.TxFreeUs() + 2 * line.ByteUs();
      EXPECT_EQ(line.waits, 1);
      EXPECT_EQ(line.reads, 2);
      EXPECT_GE(clock.now, ackUs);
      EXPECT_LE(clock.now, ackUs + kAckReadWithinUs + timerLateUs);
      const int waits = line.waits, reads = line.reads;
      uint8_t buf[8];
      int n = -1;
      ASSERT_EQ(Df1_ReceiveFrame(io, buf, &n, 8), kDf1Ok);
      EXPECT_LE(line.waits - waits, c.replyWaits);
      EXPECT_LE(line.reads - reads, c.replyReads);
      const int64_t beyondWindowUs = std::max<int64_t>(0, timerLateUs - kWatchedLastUs);
      EXPECT_GE(clock.now, line.LastByteUs());
      EXPECT_LE(clock.now, line.LastByteUs() + beyondWindowUs) << "the last byte is read as it comes";
      EXPECT_EQ(line.emptyWaits, 0);
    }
  }
}

// Timed wake-ups that keep coming late (an idle processor that has to wake
// first) widen the watch of a frame's end by as much, so that from the
// next exchange on the last byte is read as it comes; once wake-ups come on
// time again, the line is watched for a frame's last 100 us and a byte
// alone; a stall longer than 1 ms widens the watch by 1 ms only. One byte
// level over many exchanges, as the scanner's port is.
TEST_F(ScriptedLink, LateWakeUpsWidenTheWatchOfAFramesEndUntilTheyComeOnTime) {
  constexpr int64_t kWidestLateUs = 1000;
  ScriptClock clock;
  ScriptLine line(clock, 115200);
  ComBytes io(line, clock);
  // When the first wait that watched the line for the reply began.
  int64_t watchFromUs = 0;
  int inputWaits = 0;
  line.onWait = [&] {
    if (line.inputWaits != inputWaits) {
      if (watchFromUs == 0) watchFromUs = clock.now;
      inputWaits = line.inputWaits;
    }
    return false;
  };
  // A reply of 40 words: 91 bytes, 7.9 ms on the line.
  auto exchange = [&] {
    Station station(line, io, Reply(80));
    station.Attach();
    const Bytes cmd = Command(80);
    EXPECT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1Ok);
    watchFromUs = 0;
    inputWaits = line.inputWaits;
    uint8_t buf[86];
    int n = -1;
    EXPECT_EQ(Df1_ReceiveFrame(io, buf, &n, 86), kDf1Ok);
    EXPECT_EQ(Bytes(buf, buf + n), Reply(80));
    EXPECT_GE(clock.now, line.LastByteUs());
  };
  struct Step {
    const char* name;
    int64_t timerLateUs;
    int exchanges;
    // After them: how long before the last reply byte the line was
    // watched, at most.
    int64_t watchedUs;
  };
  const int64_t byteUs = line.ByteUs();
  const Step steps[] = {
      {"late by 300 us", 300, 3, byteUs + 2 * kWatchedLastUs + 300},
      {"on time again", 0, 60, byteUs + kWatchedLastUs},
      {"a 5 ms stall", 5000, 1, 0},
      {"on time after the stall", 0, 1, byteUs + kWatchedLastUs + kWidestLateUs},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    line.timerLateUs = step.timerLateUs;
    for (int i = 0; i < step.exchanges; ++i) exchange();
    if (step.timerLateUs > kWidestLateUs) {
      // A wake-up this late finds the reply there: what it teaches is how
      // much wider the next exchanges watch.
      EXPECT_LE(io.LateWakeUs(), kWidestLateUs);
      continue;
    }
    ASSERT_NE(watchFromUs, 0);
    EXPECT_LE(clock.now - line.LastByteUs(), 0) << "the last byte is read as it comes";
    EXPECT_GE(watchFromUs, line.LastByteUs() - step.watchedUs);
  }
}

// On slow lines, where a byte takes longer than the symbol time (91 ms at
// 110 baud, 33 ms at 300, against 50 ms), and with commands whose time on
// the line is longer than the acknowledgement time (150 bytes at 1200 baud
// take 1.3 s, against 200 ms): the acknowledgement is waited for from when
// the command has left the line, and each further byte for the symbol time
// and its own time, so that every exchange succeeds and its reply ends on
// time. The station answers once the command has left the line.
TEST_F(ScriptedLink, SlowLinesAndLongCommandsAreAcknowledgedAndRead) {
  Bytes longCommand = Command(2);
  longCommand.resize(150, 0x55);
  for (int baud : {110, 300, 1200}) {
    for (const Bytes& cmd : {Command(2), longCommand}) {
      SCOPED_TRACE(std::to_string(cmd.size()) + " bytes at " + std::to_string(baud));
      ScriptClock clock;
      ScriptLine line(clock, baud);
      ComBytes io(line, clock);
      Station station(line, io, Reply(2));
      station.Attach();
      ASSERT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1Ok);
      uint8_t buf[8];
      int n = -1;
      ASSERT_EQ(Df1_ReceiveFrame(io, buf, &n, 8), kDf1Ok);
      EXPECT_EQ(Bytes(buf, buf + n), Reply(2));
      EXPECT_GE(clock.now, line.LastByteUs());
      EXPECT_LE(clock.now, line.LastByteUs() + kActedOnWithinUs);
    }
  }
}

// A DLE that no second byte follows is given up after the symbol time (and
// the byte's own time), however long the caller was prepared to wait for
// the symbol: in place of the acknowledgement, as the first symbol of a
// reply, and read alone.
TEST_F(ScriptedLink, ALoneDleIsGivenUpAfterTheSymbolTime) {
  Df1_SetTimeouts({10000, 10000, 20});
  // 20 ms and a byte at 19200 baud (0.52 ms, counted as 1 ms) from when
  // the DLE is read, which may be as late as the shortest reply's end (the
  // wait sleeps through what cannot have come), with room for the look
  // that finds the time over.
  enum Road { kAck, kReply, kSymbol };
  for (Road road : {kAck, kReply, kSymbol}) {
    SCOPED_TRACE(road);
    ScriptClock clock;
    ScriptLine line(clock, 19200);
    ComBytes io(line, clock);
    const int64_t boundUs = line.WireTimeUs(kDf1ShortestReply + 5) + 21000 + kActedOnWithinUs;
    const Bytes cmd = Command(2);
    if (road == kAck) {
      line.onWrite = [&](const Bytes& w) {
        if (w.size() >= 5) line.Arrive(io.TxFreeUs(), {0x10});
      };
      EXPECT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1CommandTimeout);
    } else if (road == kReply) {
      line.Arrive(clock.now + 1000, {0x10});
      uint8_t buf[8];
      int n = -1;
      EXPECT_EQ(Df1_ReceiveFrame(io, buf, &n, 8), kDf1ReceiveTimeout);
    } else {
      line.Arrive(clock.now + 1000, {0x10});
      EXPECT_EQ(Df1_ReadSymbol(io, 10000), kSymTimeout);
    }
    EXPECT_LE(clock.now - line.LastByteUs(), boundUs);
  }
}

// A line that hangs up is lost at once, also when its reads then give 0
// bytes rather than an error: the wait for input, the refill of the
// receive buffer (after taking what came before), the wait for the line to
// fall quiet and the wait for an acknowledgement all end with the line
// error set, not at their time-outs.
TEST_F(ScriptedLink, AHangUpIsALostLine) {
  enum Road { kWaitInput, kFill, kQuiet, kAck };
  for (Road road : {kWaitInput, kFill, kQuiet, kAck}) {
    SCOPED_TRACE(road);
    ScriptClock clock;
    ScriptLine line(clock, 19200);
    ComBytes io(line, clock);
    line.hangUpUs = clock.now + 3000;
    switch (road) {
      case kWaitInput: EXPECT_EQ(io.WaitInput(1000), -1); break;
      case kFill:
        line.Arrive(clock.now, {1, 2, 3});
        ASSERT_EQ(io.ReadByte(1000), 1);
        ASSERT_EQ(io.ReadByte(1000), 2);
        ASSERT_EQ(io.ReadByte(1000), 3);
        EXPECT_EQ(io.ReadByte(1000), -1);
        break;
      case kQuiet: EXPECT_EQ(io.DropUntilQuiet(20000, 1000000, nullptr), 0); break;
      case kAck: {
        Df1_SetTimeouts({10000, 10000, 50});
        const Bytes cmd = Command(2);
        EXPECT_EQ(Df1_SendFrame(io, cmd.data(), int(cmd.size())), kDf1CommandTimeout);
        break;
      }
    }
    EXPECT_NE(io.LineError(), 0u);
    // Found at the first look after the hang-up; the wait for the
    // acknowledgement sleeps through the command's and the pair's time.
    int64_t dueUs = line.hangUpUs;
    if (road == kAck) dueUs = std::max(dueUs, io.TxFreeUs() + line.WireTimeUs(2));
    if (road != kQuiet) {
      EXPECT_LE(clock.now, dueUs + kActedOnWithinUs);
    }
  }
}

}  // namespace
