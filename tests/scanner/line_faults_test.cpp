// Block reads on a scripted line and clock against a controller that always
// finishes what it has begun to send, as a real one does: one fault inside
// one exchange (a stray byte, a late acknowledgement or reply, garbage
// behind a good frame, a reply without its acknowledgement, a reply sent
// twice) costs at most that scan, never the scans after it, at every rate.
// Time is the scripted clock's, never the wall's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scanner/channels.h"
#include "scanner/combytes.h"
#include "scanner/df1link.h"
#include "scanner/df1plan.h"
#include "scanner/df1read.h"
#include "scanner/scripted_line.h"
#include "df1_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Fault { kNone, kStray, kAckLate, kReplyLate, kTrailing, kNoAck, kTwice };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kStray: return "stray byte between ACK and reply";
    case Fault::kAckLate: return "ACK 260 ms late";
    case Fault::kReplyLate: return "reply 520 ms late";
    case Fault::kTrailing: return "two garbage bytes behind a good reply";
    case Fault::kNoAck: return "reply without its ACK";
    case Fault::kTwice: return "reply sent twice";
  }
  return "?";
}

// A controller on the scripted line. It answers every command the scanner
// writes with DLE ACK and, a turnaround later, the reply; whatever it still
// has to send goes out first, so the answer to a command that comes while
// a reply is on the line follows that reply. One fault can be armed for the
// next command.
class ScriptPlc {
 public:
  static constexpr int64_t kTurnaroundUs = 3000;

  ScriptPlc(ScriptLine& line, ComBytes& io) : line_(line), io_(io) {
    line_.onWrite = [this](const Bytes& w) { OnWrite(w); };
  }
  void SetWord(int node, int byteAddress, uint16_t value) {
    Bytes& t = tables_[node];
    t.resize(256);
    t[size_t(byteAddress)] = uint8_t(value);
    t[size_t(byteAddress) + 1] = uint8_t(value >> 8);
  }
  // The fault for the next command to node.
  void Arm(Fault f, int node) {
    fault_ = f;
    faultNode_ = node;
  }
  // When the last byte it has sent or will send has left the line.
  int64_t FreeUs() const { return freeUs_; }

  int commands = 0;
  int acks = 0;  // DLE ACK from the scanner

 private:
  void Send(int64_t fromUs, const Bytes& bytes) {
    const int64_t start = std::max(fromUs, freeUs_);
    line_.Arrive(start, bytes);
    freeUs_ = start + int64_t(bytes.size()) * line_.ByteUs();
  }
  void OnWrite(const Bytes& w) {
    if (w.size() < 5 || w[0] != 0x10 || w[1] != 0x02) {
      if (w == Bytes{0x10, 0x06}) ++acks;
      return;
    }
    ++commands;
    const Bytes cmd = Df1Unstuff(w);
    // The byte level counts the write's line time before it writes.
    const int64_t in = io_.TxFreeUs();
    const Fault f = cmd[0] == faultNode_ ? std::exchange(fault_, Fault::kNone) : Fault::kNone;
    if (f != Fault::kNoAck) Send(in + (f == Fault::kAckLate ? 260000 : 0), {0x10, 0x06});
    Bytes reply = {cmd[1], cmd[0], uint8_t(cmd[2] + 0x40), 0, cmd[4], cmd[5]};
    const Bytes& t = tables_[cmd[0]];
    const int start = cmd[6] | cmd[7] << 8;
    for (int i = 0; i < cmd[8]; ++i) reply.push_back(size_t(start + i) < t.size() ? t[size_t(start + i)] : 0);
    const Bytes wire = Df1Frame(reply);
    if (f == Fault::kStray) Send(freeUs_, {0x5A});
    Send(std::max(in, freeUs_) + kTurnaroundUs + (f == Fault::kReplyLate ? 520000 : 0), wire);
    if (f == Fault::kTrailing) Send(freeUs_, {0xA5, 0x3C});
    if (f == Fault::kTwice) Send(freeUs_, wire);
  }

  ScriptLine& line_;
  ComBytes& io_;
  std::map<int, Bytes> tables_;
  Fault fault_ = Fault::kNone;
  int faultNode_ = -1;
  int64_t freeUs_ = 0;
};

// The values of the channels (the digital one's is untouched).
constexpr float kWant[5] = {123, 456, -1, 110, 789};

std::string g_text;
int g_sets = 0;
void SetText(const char* t) {
  g_text = t;
  ++g_sets;
}
void ClearText() { g_text.clear(); }

// Five channels on two nodes: 1, 2 analog node 1 words 10 and 11, 3
// digital node 1 word 12 bit 3; 4, 5 analog node 2 words 20 and 21 (the
// first holds a 0x10 byte, stuffed on the wire).
class ScriptedScan : public ::testing::Test {
 protected:
  void SetUp() override {
    Df1_SetTimeouts({});
    Df1_ResetLink();
    Df1_ForgetLineState();
    Df1_SetStatusSink({SetText, ClearText});
    Df1_SetModuleName("ai");
    channels_ = {MakeChannel(0, 1, 10), MakeChannel(0, 1, 11), MakeChannel(1, 1, 12, 3), MakeChannel(0, 2, 20),
                 MakeChannel(0, 2, 21)};
    ASSERT_EQ(Df1_PlanBlocks(&device_, 5, channels_.data()), 0);
    ASSERT_EQ(Df1_CurrentPlan().blocks.size(), 2u);
    g_text.clear();
    g_sets = 0;
  }
  void TearDown() override {
    Df1_SetRunningFlag(nullptr);
    Df1_ForgetLineState();
    Df1_ResetLink();
    Df1_SetStatusSink({});
    Df1_ClearPlan();
  }
  static void Load(ScriptPlc& plc) {
    plc.SetWord(1, 16, 0x0123);
    plc.SetWord(1, 18, 0x0456);
    plc.SetWord(1, 20, 0x0008);
    plc.SetWord(2, 32, 0x0110);
    plc.SetWord(2, 34, 0x0789);
  }
  int Scan(ComBytes& io) {
    for (auto& s : status_) s = 0;
    for (auto& v : values_) v = -1;
    return Df1_ReadBlocks(io, &device_, 5, channels_.data(), status_, values_);
  }
  // Every channel good with its value, and no text.
  ::testing::AssertionResult Good() {
    for (int i = 0; i < 5; ++i) {
      if (status_[i] & kStatusBad) return ::testing::AssertionFailure() << "channel " << i + 1 << " bad: " << g_text;
      if (i != 2 && values_[i] != kWant[i])
        return ::testing::AssertionFailure() << "channel " << i + 1 << " reads " << values_[i];
    }
    if (status_[2] != kStatusState) return ::testing::AssertionFailure() << "digital channel reads " << status_[2];
    if (!g_text.empty()) return ::testing::AssertionFailure() << "text " << g_text;
    return ::testing::AssertionSuccess();
  }
  DeviceConfig device_ = MakeDevice();
  std::vector<ChannelConfig> channels_;
  uint32_t status_[5] = {};
  float values_[5] = {};
};

// After any one fault inside one exchange, the scans that follow it back to
// back are all good with their values right, and as quick as the clean
// scan before the fault: the scan with the fault may fail its block, but
// what the controller still sends for it is never read as the answer to a
// later command.
TEST_F(ScriptedScan, OneFaultInOneExchangeCostsNoLaterScan) {
  const Fault faults[] = {Fault::kStray,    Fault::kAckLate, Fault::kReplyLate,
                          Fault::kTrailing, Fault::kNoAck,   Fault::kTwice};
  for (int baud : {300, 1200, 19200, 115200}) {
    for (Fault fault : faults) {
      for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(std::string(FaultName(fault)) + " on block " + std::to_string(block + 1) + " at " +
                     std::to_string(baud) + " baud");
        Df1_ResetLink();
        Df1_ForgetLineState();
        // Transaction numbers without a 0x10 byte: every command has the
        // same length on the wire, so that clean scans take the same time.
        Df1_SetTns(0x2020);
        ScriptClock clock;
        ScriptLine line(clock, baud);
        ComBytes io(line, clock);
        ScriptPlc plc(line, io);
        Load(plc);
        ASSERT_EQ(Scan(io), 0);
        ASSERT_TRUE(Good());
        // A clean scan that follows another (the last acknowledgement is
        // still on the line when it starts), as the scans after the fault do.
        const int64_t cleanFrom = clock.now;
        ASSERT_EQ(Scan(io), 0);
        ASSERT_TRUE(Good());
        const int64_t cleanUs = clock.now - cleanFrom;
        // The fault, in the first command to the block's node; the scan
        // it falls in may fail that block.
        plc.Arm(fault, block + 1);
        ASSERT_EQ(Scan(io), 0);
        for (int i = 0; i < 5; ++i) {
          // A channel is good with its value, or bad: never a wrong value.
          if (status_[i] & kStatusBad) continue;
          if (i != 2) {
            EXPECT_EQ(values_[i], kWant[i]) << "channel " << i + 1;
          }
        }
        for (int scan = 1; scan <= 3; ++scan) {
          const int64_t from = clock.now;
          ASSERT_EQ(Scan(io), 0);
          EXPECT_TRUE(Good()) << "clean scan " << scan << " after the fault";
          // Nothing of the fault is left for the second clean scan on:
          // no quiet wait, nor anything else, makes it slower. (The first
          // may still meet the tail of the fault's exchange.)
          if (scan > 1) {
            // A frame's end is acted on within 2 ms of its last byte.
            EXPECT_LE(clock.now - from, cleanUs + 2000) << "clean scan " << scan;
          }
        }
      }
    }
  }
}

// A stop while the line falls quiet ends the wait at once (a signal ends
// the wait under way): no retry goes out, the block keeps its state and
// nothing is reported. The next scan lets the line fall quiet first and is
// good.
TEST_F(ScriptedScan, StopWhileTheLineFallsQuietEndsTheScan) {
  for (int baud : {300, 19200}) {
    SCOPED_TRACE(std::to_string(baud) + " baud");
    Df1_ResetLink();
    Df1_ForgetLineState();
    ScriptClock clock;
    ScriptLine line(clock, baud);
    ComBytes io(line, clock);
    ScriptPlc plc(line, io);
    Load(plc);
    volatile int running = 1;
    Df1_SetRunningFlag(&running);
    plc.Arm(Fault::kStray, 1);
    int64_t stopUs = -1;
    // The first wait after the scanner acknowledged the failed attempt is
    // the quiet wait's.
    line.onWait = [&] {
      if (plc.acks != 1 || stopUs >= 0) return false;
      running = 0;
      stopUs = clock.now;
      return true;
    };
    for (auto& s : status_) s = 0x1234;
    ASSERT_EQ(Df1_ReadBlocks(io, &device_, 5, channels_.data(), status_, values_), 0);
    ASSERT_GE(stopUs, 0) << "no quiet wait";
    EXPECT_EQ(clock.now, stopUs) << "waited on after the stop";
    EXPECT_EQ(plc.commands, 1);
    EXPECT_EQ(g_sets, 0);
    EXPECT_EQ(Df1_CurrentPlan().blocks[0].bad, 0);
    for (uint32_t s : status_) EXPECT_EQ(s, 0x1234u);
    line.onWait = nullptr;
    running = 1;
    ASSERT_EQ(Scan(io), 0);
    EXPECT_TRUE(Good());
  }
}

}  // namespace
