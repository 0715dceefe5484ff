// Process-local synchronisation: critical sections, events and the wait on
// several handles.
//
// Waitable objects expose a file descriptor that polls readable while the
// object is signalled, so one poll() waits on events, serial ports and
// mailslots together (WaitForAny). Time-outs are measured against the
// monotonic clock as deadlines: an interrupted or spurious wake-up never
// lengthens or shortens the wait.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

namespace plat {

constexpr int kInfinite = -1;
constexpr int kWaitTimeout = 258;  // returned by the waits on time-out

// Milliseconds of the monotonic clock (for deadlines).
int64_t MonotonicMs();
// Microseconds of the monotonic clock.
int64_t MonotonicUs();
// Sleeps ms milliseconds (resumes after signals until the time is over).
void SleepMs(int ms);
// The same in microseconds.
void SleepUs(int64_t us);

// A recursive, process-local lock: the owning thread may enter again.
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// RAII guard of a CriticalSection.
class CsLock {
 public:
  explicit CsLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~CsLock() { cs_.Leave(); }
  CsLock(const CsLock&) = delete;
  CsLock& operator=(const CsLock&) = delete;

 private:
  CriticalSection& cs_;
};

// Something a thread can wait for.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // A descriptor that polls readable (POLLIN) while the object is signalled.
  virtual int PollFd() const = 0;
  // Called after poll() reported the descriptor readable: takes the object
  // for the waiter. An auto-reset event is consumed here; a manual-reset
  // event or a port stays as it is. Returns false when another waiter took
  // it first, and the wait goes on.
  virtual bool Acquire() = 0;
  // The same, told what poll() reported (revents), which may spare the
  // object a look of its own.
  virtual bool AcquireAfterPoll(int revents) {
    (void)revents;
    return Acquire();
  }
  // A wait that polls the descriptor tells the object when it begins and
  // ends, and acquires with the token BeginWait gave it: an object may then
  // release a wait for something that happened while it waited, even when
  // the descriptor no longer shows it (a manual-reset event set and reset).
  virtual uint64_t BeginWait() { return 0; }
  virtual void EndWait(uint64_t token) { (void)token; }
  virtual bool AcquireInWait(uint64_t token, int revents) {
    (void)token;
    return AcquireAfterPoll(revents);
  }
};

// A Windows-style event on an eventfd. A manual-reset event stays signalled
// until Reset(); an auto-reset event releases exactly one waiter per Set()
// (several Set() calls with no waiter release one waiter, as on Windows).
// A Set() of a manual-reset event releases every wait under way at that
// time, whatever a Reset() that follows at once does: each set starts a new
// generation, a wait remembers the generation it began in, and a reset
// leaves the descriptor readable until the waits of older generations have
// ended (the waits of the new one then look again and go on waiting).
// Writing 1 to the descriptor of a manual-reset event (all a signal handler
// may do) sets it as Set() does, also while a reset waits for older waits to
// end: that reset drains only what it found.
class Event final : public Waitable {
 public:
  Event(bool manualReset, bool initiallySet);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  bool IsSet() const;  // without consuming it
  // Waits for this event alone: 0, kWaitTimeout, or -1 on failure.
  int Wait(int timeoutMs);

  int PollFd() const override { return fd_; }
  bool Acquire() override;
  uint64_t BeginWait() override;
  void EndWait(uint64_t token) override;
  bool AcquireInWait(uint64_t token, int revents) override;

 private:
  bool ReleasedLocked(uint64_t token) const { return set_ || token < generation_; }
  // A manual-reset event may also be set by a write to its descriptor (a
  // signal handler can do no more): a readable descriptor that no set or
  // pending reset explains is taken as a set. True when it was.
  bool SetThroughFdLocked(bool readable);
  bool OlderWaitsLocked() const;
  void DrainLocked();
  // While a reset's drain is due the descriptor holds that reset's one
  // count and whatever was written to it since: the count, read and written
  // back, and whether a write came.
  uint64_t CountLocked() const;
  bool WrittenWhileDrainDueLocked() const;
  void SetByWriteLocked();

  int fd_ = -1;
  bool manual_;
  // Manual reset only, under mutex_: the state, the sets so far, the
  // generation each wait under way began in, and whether a reset still has
  // to drain the descriptor once the older waits have ended.
  mutable std::mutex mutex_;
  bool set_ = false;
  uint64_t generation_ = 0;
  std::vector<uint64_t> waits_;
  bool drainDue_ = false;
};

// A one-shot timer: signalled once the time it was armed for has come,
// until a waiter acquires it. Arming it again moves that time.
class Alarm final : public Waitable {
 public:
  Alarm();
  ~Alarm() override;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Signalled in us microseconds (at least 1).
  void Arm(int64_t us);

  int PollFd() const override { return fd_; }
  bool Acquire() override;

 private:
  int fd_ = -1;
};

// Waits until one of the handles is signalled and acquired, or until
// timeoutMs (kInfinite: no limit) has passed. Returns the index of the
// handle, kWaitTimeout on time-out, or -1 with the system error set (6 when
// a handle's descriptor is not open).
// count is 1..64; with count 0 it only sleeps (kInfinite then fails with 87).
int WaitForAny(Waitable* const* handles, int count, int timeoutMs);
// The same with the time-out in microseconds (kInfinite: no limit), for
// waits shorter than a millisecond.
int WaitForAnyUs(Waitable* const* handles, int count, int64_t timeoutUs);

}  // namespace plat
