// What the scanner's byte level (combytes.h) runs on: a line and a clock.
//
// The byte level takes both as parameters, so that it runs the same on the
// serial port with the monotonic clock and on a scripted line with a
// scripted clock, where every wait and read can be counted.
#pragma once
#include <cstdint>

#include "platform/serial.h"

// Microseconds on a clock that never goes back.
class ComClock {
 public:
  virtual ~ComClock() = default;
  virtual int64_t NowUs() = 0;
};

// A serial line and the waits for it.
class ComLine {
 public:
  virtual ~ComLine() = default;
  // Takes up to n queued bytes without waiting: the count (0 when none is
  // queued), or -1 on a read error.
  virtual int Read(uint8_t* buffer, int n) = 0;
  // Writes all n bytes: n, or -1.
  virtual int Write(const uint8_t* data, int n) = 0;
  // Bytes queued, or -1.
  virtual int InQueue() = 0;
  // True once the line hung up or failed.
  virtual bool HungUp() = 0;
  // Time that n characters take on the line at its rate.
  virtual int64_t WireTimeUs(int n) = 0;
  // How many queued bytes end WaitInput (1..255). 0 or -1.
  virtual int SetReadyCount(int n) = 0;
  // One wait of at most timeoutUs (at least 1) that ends when the ready
  // count of bytes is queued, on a hang-up, or for a signal of the process.
  virtual void WaitInput(int64_t timeoutUs) = 0;
  // One wait of at most timeoutUs (at least 1) that ends for a signal of the
  // process alone: input does not end it.
  virtual void WaitSignals(int64_t timeoutUs) = 0;
};

// The monotonic clock.
class MonotonicComClock final : public ComClock {
 public:
  int64_t NowUs() override;
};

// A serial port, waited for through the process's signal wait. The port
// joins that wait only for the time of WaitInput: every other wait of the
// process (the idle wait for the next request above all) stays closed to
// what the line brings, which the next send purges.
class SerialComLine final : public ComLine {
 public:
  explicit SerialComLine(plat::SerialPort* port) : port_(port) {}
  int Read(uint8_t* buffer, int n) override { return port_->Read(buffer, n); }
  int Write(const uint8_t* data, int n) override { return port_->Write(data, n); }
  int InQueue() override { return port_->InQueue(); }
  bool HungUp() override { return port_->HungUp(); }
  int64_t WireTimeUs(int n) override { return port_->WireTimeUs(n); }
  int SetReadyCount(int n) override { return port_->SetReadyCount(n); }
  void WaitInput(int64_t timeoutUs) override;
  void WaitSignals(int64_t timeoutUs) override;

 private:
  plat::SerialPort* port_;
};
