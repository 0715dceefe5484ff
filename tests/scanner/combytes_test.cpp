// The byte level and the link on a scripted line and clock: when a frame's
// end is acted on, and how many waits and reads an exchange costs. Time is
// the scripted clock's, never the wall's.
#include "scanner/combytes.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <vector>

#include "scanner/df1link.h"
#include "scanner/scripted_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(const Bytes& data) {
  Bytes f = {0x10, 0x02};
  for (uint8_t b : data) {
    f.push_back(b);
    if (b == 0x10) f.push_back(b);
  }
  f.push_back(0x10);
  f.push_back(0x03);
  f.push_back(Df1_Bcc(data.data(), int(data.size())));
  return f;
}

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
      const Bytes wire = Frame(reply_);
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
      EXPECT_LE(late, kComLookStepUs);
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
    for (int64_t timerLateUs : {int64_t{0}, kComWatchLastUs / 2, int64_t{300}}) {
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
      EXPECT_LE(clock.now, ackUs + kComPairLateUs + timerLateUs);
      const int waits = line.waits, reads = line.reads;
      uint8_t buf[8];
      int n = -1;
      ASSERT_EQ(Df1_ReceiveFrame(io, buf, &n, 8), kDf1Ok);
      EXPECT_LE(line.waits - waits, c.replyWaits);
      EXPECT_LE(line.reads - reads, c.replyReads);
      const int64_t beyondWindowUs = std::max<int64_t>(0, timerLateUs - kComWatchLastUs);
      EXPECT_GE(clock.now, line.LastByteUs());
      EXPECT_LE(clock.now, line.LastByteUs() + beyondWindowUs) << "the last byte is read as it comes";
      EXPECT_EQ(line.emptyWaits, 0);
    }
  }
}

}  // namespace
