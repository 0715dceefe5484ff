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

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) FailErrno(errno);
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::Set() {
  if (fd_ < 0) return;
  // A set event set again stays set once: the counter may pass 1, but a
  // reset and an auto-reset acquire both drain it whole.
  uint64_t one = 1;
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

void Event::Reset() {
  if (fd_ < 0) return;
  uint64_t value;
  ssize_t r = ::read(fd_, &value, sizeof value);  // non-blocking: drains to 0
  (void)r;
}

bool Event::IsSet() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool Event::Acquire() {
  if (manual_) return IsSet();
  uint64_t value;
  return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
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
  const int64_t deadline = forever ? 0 : MonotonicUs() + timeoutUs;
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
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && handles[i]->AcquireAfterPoll(fds[i].revents)) return i;
        fds[i].revents = 0;
      }
    }
    if (!forever && MonotonicUs() >= deadline) return kWaitTimeout;
  }
}

}  // namespace plat
