#include "platform/sync.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

int64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t MonotonicMs() { return MonotonicUs() / 1000; }

void SleepMs(int ms) { SleepUs(int64_t{ms} * 1000); }

void SleepUs(int64_t us) {
  if (us <= 0) return;
  timespec req{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

Event::Event(bool manualReset, bool initiallySet)
    : manual_(manualReset), set_(initiallySet), generation_(initiallySet ? 1 : 0) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) FailErrno(errno);
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::DrainLocked() {
  uint64_t value;
  ssize_t r = ::read(fd_, &value, sizeof value);  // non-blocking: drains to 0
  (void)r;
}

bool Event::OlderWaitsLocked() const {
  for (uint64_t w : waits_)
    if (w < generation_) return true;
  return false;
}

void Event::Set() {
  if (fd_ < 0) return;
  if (!manual_) {
    // Set again it stays set once: the counter may pass 1, but an acquire
    // drains it whole.
    uint64_t one = 1;
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (set_) return;
  set_ = true;
  ++generation_;
  if (drainDue_) {
    drainDue_ = false;  // the descriptor is still readable
    return;
  }
  uint64_t one = 1;
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

void Event::Reset() {
  if (fd_ < 0) return;
  if (!manual_) {
    uint64_t value;
    ssize_t r = ::read(fd_, &value, sizeof value);
    (void)r;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
  DrainLocked();
  // A wait the last set released may not have seen the descriptor yet: it
  // stays readable for those waits, through the one count written back
  // here, which is all the drain due later takes. A write to the descriptor
  // meanwhile adds to it, and is a set that the drain then finds.
  if (OlderWaitsLocked()) {
    uint64_t one = 1;
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;
    drainDue_ = true;
  } else {
    drainDue_ = false;
  }
}

uint64_t Event::CountLocked() const {
  uint64_t value = 0;
  if (::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
  // Written back at once: a poll that found the descriptor empty meanwhile
  // is woken again by the write.
  ssize_t r = ::write(fd_, &value, sizeof value);
  (void)r;
  return value;
}

bool Event::WrittenWhileDrainDueLocked() const { return drainDue_ && CountLocked() > 1; }

void Event::SetByWriteLocked() {
  set_ = true;
  ++generation_;
  drainDue_ = false;  // what the descriptor holds is the set's now
}

bool Event::SetThroughFdLocked(bool readable) {
  if (set_ || !readable) return false;
  if (drainDue_) {
    // The descriptor holds the reset's one count, and a write's beside it.
    if (!WrittenWhileDrainDueLocked()) return false;
    SetByWriteLocked();
    return true;
  }
  // What the poll saw may have been a reset's drain still due: the
  // descriptor is looked at again, now that no drain is.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return false;
  set_ = true;
  ++generation_;
  return true;
}

bool Event::IsSet() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (manual_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return true;
    if (drainDue_) return WrittenWhileDrainDueLocked();
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);  // set through its descriptor
  }
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool Event::Acquire() {
  if (manual_) return IsSet();
  uint64_t value;
  return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

uint64_t Event::BeginWait() {
  if (!manual_) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // A wait that begins while the event is set counts as released by the
  // set that made it so.
  const uint64_t token = set_ ? generation_ - 1 : generation_;
  waits_.push_back(token);
  return token;
}

void Event::EndWait(uint64_t token) {
  if (!manual_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < waits_.size(); ++i) {
    if (waits_[i] == token) {
      waits_[i] = waits_.back();
      waits_.pop_back();
      break;
    }
  }
  if (drainDue_ && !OlderWaitsLocked()) {
    // Only the reset's own count goes: what a write to the descriptor added
    // meanwhile is a set.
    drainDue_ = false;
    uint64_t value = 0;
    if (::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value > 1) {
      SetByWriteLocked();
      uint64_t one = 1;
      ssize_t r = ::write(fd_, &one, sizeof one);
      (void)r;
    }
  }
}

bool Event::AcquireInWait(uint64_t token, int revents) {
  if (!manual_) return AcquireAfterPoll(revents);
  std::lock_guard<std::mutex> lock(mutex_);
  return ReleasedLocked(token) || SetThroughFdLocked((revents & POLLIN) != 0);
}

Alarm::Alarm() {
  fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd_ < 0) FailErrno(errno);
}

Alarm::~Alarm() {
  if (fd_ >= 0) ::close(fd_);
}

void Alarm::Arm(int64_t us) {
  if (fd_ < 0) return;
  if (us < 1) us = 1;
  itimerspec t{};
  t.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  t.it_value.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
  ::timerfd_settime(fd_, 0, &t, nullptr);
}

bool Alarm::Acquire() {
  uint64_t expirations;
  return ::read(fd_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
}

int Event::Wait(int timeoutMs) {
  Waitable* self = this;
  int r = WaitForAny(&self, 1, timeoutMs);
  return r == 0 ? 0 : r;
}

int WaitForAny(Waitable* const* handles, int count, int timeoutMs) {
  return WaitForAnyUs(handles, count, timeoutMs == kInfinite ? kInfinite : int64_t{timeoutMs} * 1000);
}

int WaitForAnyUs(Waitable* const* handles, int count, int64_t timeoutUs) {
  const bool forever = timeoutUs == kInfinite;
  if (!forever && timeoutUs < 0) timeoutUs = 0;
  if (count < 0 || count > 64) return Fail(kErrInvalidParameter), -1;
  if (count == 0) {
    if (forever) return Fail(kErrInvalidParameter), -1;
    SleepUs(timeoutUs);
    return kWaitTimeout;
  }
  pollfd fds[64];
  for (int i = 0; i < count; ++i) {
    if (!handles[i] || handles[i]->PollFd() < 0) return Fail(kErrInvalidHandle), -1;
    fds[i] = pollfd{handles[i]->PollFd(), POLLIN, 0};
  }
  // Every handle learns that the wait begins and, on every way out, that it
  // has ended.
  struct Tokens {
    Waitable* const* handles;
    int count;
    uint64_t token[64];
    ~Tokens() {
      for (int i = 0; i < count; ++i) handles[i]->EndWait(token[i]);
    }
  } tokens{handles, 0, {}};
  for (int i = 0; i < count; ++i) {
    tokens.token[i] = handles[i]->BeginWait();
    tokens.count = i + 1;
  }
  const int64_t deadline = forever ? 0 : MonotonicUs() + timeoutUs;
  int misses = 0;  // polls in a row that found a handle ready and took none
  for (;;) {
    timespec wait{};
    timespec* waitp = nullptr;
    if (!forever) {
      int64_t left = deadline - MonotonicUs();
      if (left < 0) left = 0;
      wait.tv_sec = static_cast<time_t>(left / 1000000);
      wait.tv_nsec = static_cast<long>(left % 1000000) * 1000L;
      waitp = &wait;
    }
    int r = ::ppoll(fds, static_cast<nfds_t>(count), waitp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno), -1;
    }
    if (r > 0) {
      // A descriptor that is not open stays "ready" for ever: fail as a wait
      // on an invalid handle does, rather than spin.
      for (int i = 0; i < count; ++i)
        if (fds[i].revents & POLLNVAL) return Fail(kErrInvalidHandle), -1;
      for (int i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
            handles[i]->AcquireInWait(tokens.token[i], fds[i].revents))
          return i;
        fds[i].revents = 0;
      }
      // A handle ready to the poll and not to us: another waiter took it,
      // or a reset event waits for older waits to end, which takes a moment
      // of their threads; give them the processor rather than spin.
      if (++misses > 1) SleepUs(50);
    } else {
      misses = 0;
    }
    if (!forever && MonotonicUs() >= deadline) return kWaitTimeout;
  }
}

}  // namespace plat
