#include "scanner/combytes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/error.h"
#include "scanner/linetrace.h"

namespace {

// A wait for a ready count of bytes is bounded beyond their time on the
// line by this, or by four bytes' time when that is longer: a frame that
// ends short of the count is then looked at again soon after it ended.
constexpr int64_t kReadyCountSlackUs = 2000;

}  // namespace

ComBytes::Expect::Expect(ComBytes& bytes, int count, int shortest) : bytes_(bytes) {
  bytes_.expect_ = count > 1 ? count : 1;
  bytes_.shortest_ = std::clamp(shortest, 1, bytes_.expect_);
  bytes_.underway_ = false;
  bytes_.sleepUntilUs_ = 0;
}

ComBytes::Expect::~Expect() {
  bytes_.expect_ = 1;
  bytes_.shortest_ = kComShortestFrameBytes;
  bytes_.underway_ = false;
  bytes_.sleepUntilUs_ = 0;
}

void ComBytes::LoseLine(uint32_t error) {
  if (lineError_ != 0) return;
  lineError_ = error ? error : plat::kErrGenFailure;
  if (LineTrace_On()) LineTrace_Printf("line lost: system error %u", lineError_);
}

bool ComBytes::Write(const uint8_t* data, int n) {
  txFreeUs_ = std::max(clock_->NowUs(), txFreeUs_) + line_->WireTimeUs(n);
  if (line_->Write(data, n) == n) return true;
  LoseLine(plat::GetLastError());
  return false;
}

int ComBytes::WaitInput(int timeoutMs) {
  if (lineError_) return plat::Fail(lineError_), -1;
  const int64_t deadline = clock_->NowUs() + int64_t{timeoutMs > 0 ? timeoutMs : 0} * 1000;
  line_->SetReadyCount(1);  // any byte
  for (;;) {
    const int n = line_->InQueue();
    if (n > 0) return n;
    if (n < 0 || line_->HungUp()) {
      LoseLine(n < 0 ? plat::GetLastError() : plat::kErrGenFailure);
      return plat::Fail(lineError_), -1;
    }
    const int64_t left = deadline - clock_->NowUs();
    if (left <= 0) return 0;
    line_->WaitInput(left);
  }
}

// What is expected cannot all be there before its bytes have had their time
// on the line, after what was written has left it (a reply starts once the
// command is out; the rest of a frame under way comes at the line's pace).
// An expected pair (not the last two bytes of a frame under way) is looked
// for a little after its time. A frame's sleep ends kComWatchLastUs, and as
// much again as timed wake-ups have lately come late, before the earliest
// time it can end, so that its last bytes are read as they come rather than
// when a late timer fires; what was read before may have been read late, so
// the next byte may be on its way already. A read of unknown length is not
// slept for, nor a time shorter than the watch window: the watching wait
// takes it with a wake-up or two.
int64_t ComBytes::SleepUntil(int64_t now, int want) const {
  const bool pair = !underway_ && want <= 2;
  const int64_t startUs = underway_ ? now : std::max(now, txFreeUs_);
  const int64_t watchUs = kComWatchLastUs + lateWakeUs_;
  const int64_t untilUs = pair ? startUs + line_->WireTimeUs(want) + kComPairLateUs
                               : startUs + line_->WireTimeUs(want - 1) - watchUs;
  return expect_ > 1 && untilUs - now >= kComWatchLastUs ? untilUs : now;
}

void ComBytes::SleepTimed(int64_t now, int64_t sleepUs) {
  line_->WaitSignals(sleepUs);
  // A wait that a signal ended early tells nothing of the timer.
  const int64_t lateUs = clock_->NowUs() - (now + sleepUs);
  if (lateUs < 0) return;
  lateWakeUs_ = std::min(kComLateWakeMaxUs, std::max(lateUs, lateWakeUs_ - (lateWakeUs_ + 7) / 8));
}

int ComBytes::FillBuffer(int timeoutMs) {
  rxFill_ = rxPos_ = 0;
  if (lineError_) return plat::Fail(lineError_), -1;
  const int64_t start = clock_->NowUs();
  const int64_t deadline = start + int64_t{timeoutMs > 0 ? timeoutMs : 0} * 1000;
  // While what was written is still on the line, what is expected back
  // cannot have come; nor has the rest of a frame under way when the last
  // read took all that was queued: the first look at the line is made after
  // the sleep, or by the wait that watches it.
  bool look = underway_ ? lastReadFull_ : expect_ <= 1 || !(sleepUntilUs_ == 0 && txFreeUs_ > start);
  for (;;) {
    if (look) {
      // The line never blocks a read: it takes what is queued, in one call.
      const int got = line_->Read(rx_, kComRxBufferSize);
      if (got > 0) {
        rxFill_ = got;
        lastReadFull_ = got == kComRxBufferSize;
        sleepUntilUs_ = 0;
        return 0;
      }
      if (got < 0 || line_->HungUp()) {
        LoseLine(got < 0 ? plat::GetLastError() : plat::kErrGenFailure);
        return plat::Fail(lineError_), -1;
      }
    }
    look = true;
    const int64_t now = clock_->NowUs();
    int64_t leftUs = deadline - now;
    if (leftUs <= 0) return -1;
    const int want = std::min(expect_, kComRxBufferSize);
    const bool pair = !underway_ && want <= 2;
    // On a slow line (a byte takes a look step or more) each byte of a frame
    // wakes the wait: fewer wake-ups than looking every step.
    const bool perByte = !pair && line_->WireTimeUs(1) >= kComLookStepUs;
    if (sleepUntilUs_ == 0) sleepUntilUs_ = perByte ? now : SleepUntil(now, want);
    if (sleepUntilUs_ > now) {
      // The sleep leaves the line alone (watching it would wake this thread
      // for every byte as it comes), but a frame may end short of what is
      // expected (an error reply): the line is looked at a step after the
      // earliest time a frame can end (the shortest one after nothing has
      // come, the next byte within a frame under way) and every step
      // after, so that a frame's end is acted on within a step of its last
      // byte. A pair is too short for that.
      int64_t wakeUs = sleepUntilUs_;
      if (!pair) {
        const int64_t earliestEndUs = underway_ ? now : std::max(now, txFreeUs_) + line_->WireTimeUs(shortest_);
        wakeUs = std::min(wakeUs, earliestEndUs + kComLookStepUs);
      }
      SleepTimed(now, std::min(leftUs, wakeUs - now));
      continue;
    }
    // Then the line is watched for what is still due: before the first
    // bytes for two (a DLE pair starts every frame), within a frame for all
    // of it, looking again every step for a frame that ends short.
    const int ready = perByte && underway_ ? 1 : underway_ ? want : std::min(want, 2);
    // A line that refuses the count is watched for any byte instead, as
    // for a count of one: the wait then ends early, never late.
    const bool counted = ready > 1 && line_->SetReadyCount(ready) == 0;
    if (!counted) {
      line_->SetReadyCount(1);
    } else {
      // Nothing can come back before what was written has left the line.
      const int64_t sendingUs = std::max<int64_t>(0, txFreeUs_ - now);
      const int64_t slackUs = std::max(kReadyCountSlackUs, line_->WireTimeUs(4));
      const int64_t boundUs = sendingUs + line_->WireTimeUs(want) + slackUs;
      leftUs = std::min(leftUs, boundUs);
      if (underway_) leftUs = std::min(leftUs, kComLookStepUs);
    }
    line_->WaitInput(leftUs);
  }
}

int ComBytes::ReadByte(int timeoutMs) {
  if (rxPos_ >= rxFill_ && FillBuffer(timeoutMs) != 0) return -1;
  if (expect_ > 1) {
    --expect_;
    underway_ = true;
  }
  return rx_[rxPos_++];
}

void ComBytes::Purge() {
  rxFill_ = rxPos_ = 0;
  uint8_t sink[256];
  // Reads take what is queued: a short read has emptied the queue.
  while (line_->Read(sink, sizeof sink) == static_cast<int>(sizeof sink)) {
  }
}

int ComBytes::DropUntilQuiet(int64_t quietUs, int64_t boundUs, bool (*running)()) {
  rxFill_ = rxPos_ = 0;
  const int64_t start = clock_->NowUs();
  const int64_t deadline = start + std::max<int64_t>(boundUs, 0);
  int64_t lastUs = start;  // the last look that found bytes
  int dropped = 0;
  uint8_t sink[256];
  for (;;) {
    if (!lineError_) {
      for (;;) {
        // Reads take what is queued: a short read has emptied the queue.
        const int got = line_->Read(sink, sizeof sink);
        if (got < 0 || (got == 0 && line_->HungUp())) {
          LoseLine(got < 0 ? plat::GetLastError() : plat::kErrGenFailure);
          break;
        }
        if (got == 0) break;
        dropped += got;
        lastUs = clock_->NowUs();
        if (got < static_cast<int>(sizeof sink)) break;
      }
    }
    if (running && !running()) return -1;
    // A lost line brings nothing more: it is as quiet as it will be.
    if (lineError_) return dropped;
    const int64_t now = clock_->NowUs();
    const int64_t quietAt = lastUs + quietUs;
    if (now >= quietAt || now >= deadline) return dropped;
    // Sleeping rather than watching the line: a look after the sleep drops
    // all that came meanwhile, where a watching wait would wake for each
    // byte of a reply still on its way.
    line_->WaitSignals(std::min(quietAt, deadline) - now);
  }
}

namespace {

// The line of no port: nothing comes, nothing goes.
class NoLine final : public ComLine {
 public:
  int Read(uint8_t*, int) override { return plat::Fail(plat::kErrInvalidHandle), -1; }
  int Write(const uint8_t*, int) override { return plat::Fail(plat::kErrInvalidHandle), -1; }
  int InQueue() override { return plat::Fail(plat::kErrInvalidHandle), -1; }
  bool HungUp() override { return true; }
  int64_t WireTimeUs(int) override { return 0; }
  int SetReadyCount(int) override { return 0; }
  void WaitInput(int64_t) override {}
  void WaitSignals(int64_t) override {}
};

struct OpenPort {
  explicit OpenPort(plat::SerialPort* p) : port(p), line(p), bytes(line, clock) {}
  ~OpenPort() { delete port; }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;
  plat::SerialPort* port;
  SerialComLine line;
  MonotonicComClock clock;
  ComBytes bytes;
};

std::unique_ptr<OpenPort> g_open;

ComBytes& Closed() {
  static NoLine line;
  static MonotonicComClock clock;
  static ComBytes bytes(line, clock);
  return bytes;
}

}  // namespace

ComPort Com_OpenPath(const char* devicePath, const char* modeText) {
  Com_Close();
  plat::SerialSettings settings;
  if (plat::ParseSerialSettings(modeText, &settings) != 0) return nullptr;
  plat::SerialPort* port = plat::SerialPort::Open(devicePath);
  if (!port) return nullptr;
  if (port->Configure(settings) != 0) {
    const uint32_t e = plat::GetLastError();
    delete port;
    plat::Fail(e);
    return nullptr;
  }
  g_open = std::make_unique<OpenPort>(port);
  return port;
}

void Com_Close() { g_open.reset(); }

ComPort Com_Port() { return g_open ? g_open->port : nullptr; }

ComBytes& Com_Bytes() { return g_open ? g_open->bytes : Closed(); }

uint32_t Com_LineError() { return g_open ? g_open->bytes.LineError() : 0; }

ComBytes* Com_BytesOf(ComPort port) { return port && g_open && port == g_open->port ? &g_open->bytes : nullptr; }

int Com_InQueueCount(ComPort port) {
  if (!Com_BytesOf(port)) return plat::Fail(plat::kErrInvalidHandle), -1;
  return port->InQueue();
}

int Com_WaitInput(ComPort port, int timeoutMs) {
  ComBytes* io = Com_BytesOf(port);
  if (!io) return plat::Fail(plat::kErrInvalidHandle), -1;
  return io->WaitInput(timeoutMs);
}

int Com_FillBuffer(ComPort port, int timeoutMs) {
  ComBytes* io = Com_BytesOf(port);
  if (!io) return plat::Fail(plat::kErrInvalidHandle), -1;
  return io->FillBuffer(timeoutMs);
}

int Com_ReadByte(ComPort port, int timeoutMs) {
  ComBytes* io = Com_BytesOf(port);
  if (!io) return plat::Fail(plat::kErrInvalidHandle), -1;
  return io->ReadByte(timeoutMs);
}

void Com_Purge(ComPort port) {
  if (ComBytes* io = Com_BytesOf(port)) io->Purge();
}

int Com_ReadBytes(ComPort port, uint8_t* buffer, int count, int timeoutMs) {
  int done = 0;
  while (done < count) {
    const int b = Com_ReadByte(port, timeoutMs);
    if (b < 0) break;
    buffer[done++] = static_cast<uint8_t>(b);
  }
  return done;
}

int Com_ReadUntil(ComPort port, uint8_t* buffer, uint8_t terminator, int capacity, int timeoutMs) {
  if (capacity <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  int done = 0;
  while (done < capacity) {
    const int b = Com_ReadByte(port, timeoutMs);
    if (b < 0) break;
    buffer[done++] = static_cast<uint8_t>(b);
    if (b == terminator) break;
  }
  return done;
}
