// A scripted line and clock for the scanner's byte level: bytes arrive at
// times the test sets, time passes only in the line's waits, and every wait
// and read is counted. A far end may answer each write.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "scanner/comline.h"

class ScriptClock final : public ComClock {
 public:
  int64_t NowUs() override { return now; }
  int64_t now = 1000000;
};

class ScriptLine final : public ComLine {
 public:
  ScriptLine(ScriptClock& clock, int baud) : clock_(clock), byteUs_((10000000 + baud - 1) / baud) {}

  // The bytes come one after another at the line's pace, the first ending
  // at fromUs + one byte's time.
  void Arrive(int64_t fromUs, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) in_.push_back({fromUs + int64_t(i + 1) * byteUs_, bytes[i]});
    std::stable_sort(in_.begin() + long(next_), in_.end(),
                     [](const Byte& a, const Byte& b) { return a.atUs < b.atUs; });
  }
  // When the last scripted byte has come.
  int64_t LastByteUs() const { return in_.empty() ? 0 : in_.back().atUs; }
  int64_t ByteUs() const { return byteUs_; }

  int Read(uint8_t* buffer, int n) override {
    ++reads;
    int got = 0;
    while (got < n && next_ < in_.size() && in_[next_].atUs <= clock_.now) buffer[got++] = in_[next_++].value;
    return got;
  }
  int Write(const uint8_t* data, int n) override {
    written.insert(written.end(), data, data + n);
    if (onWrite) onWrite(std::vector<uint8_t>(data, data + n));
    return n;
  }
  int InQueue() override {
    int n = 0;
    for (size_t i = next_; i < in_.size() && in_[i].atUs <= clock_.now; ++i) ++n;
    return n;
  }
  bool HungUp() override { return false; }
  int64_t WireTimeUs(int n) override { return int64_t(n) * byteUs_; }
  int SetReadyCount(int n) override {
    ready_ = n;
    return 0;
  }
  void WaitInput(int64_t timeoutUs) override {
    ++waits;
    ++inputWaits;
    if (onWait && onWait()) return;
    const int64_t before = clock_.now;
    int64_t until = clock_.now + std::max<int64_t>(timeoutUs, 1);
    const size_t readyAt = next_ + size_t(ready_) - 1;
    if (readyAt < in_.size() && in_[readyAt].atUs <= until) {
      until = std::max(clock_.now, in_[readyAt].atUs);  // input wakes at once
    } else {
      until += timerLateUs;
    }
    clock_.now = until;
    if (clock_.now == before) ++emptyWaits;
  }
  void WaitSignals(int64_t timeoutUs) override {
    ++waits;
    if (onWait && onWait()) return;
    clock_.now += std::max<int64_t>(timeoutUs, 1) + timerLateUs;
  }

  std::vector<uint8_t> written;
  std::function<void(const std::vector<uint8_t>&)> onWrite;
  // Called as each wait begins; true: a signal ends that wait at once.
  std::function<bool()> onWait;
  int waits = 0;       // every wait
  int inputWaits = 0;  // waits that watch the line
  int emptyWaits = 0;  // waits that let no time pass
  int reads = 0;
  // How late a timed wake-up comes (a busy machine); input wakes at once.
  int64_t timerLateUs = 0;

 private:
  struct Byte {
    int64_t atUs;
    uint8_t value;
  };
  ScriptClock& clock_;
  int64_t byteUs_;
  std::vector<Byte> in_;
  size_t next_ = 0;
  int ready_ = 1;
};
