// Waiting until another thread of this process is blocked, so that a test
// acts on a wait that is under way instead of sleeping and hoping that the
// thread got there.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/sync.h"

namespace testsupport {

inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A thread that runs fn, whose id is known once the constructor returns (it
// waits until the thread has begun). Joined as a std::thread is, before it
// goes.
class ThreadWithId {
 public:
  explicit ThreadWithId(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          tid_ = ThisThreadId();
          fn();
        }) {
    while (tid_ == 0) std::this_thread::yield();
  }
  pid_t tid() const { return tid_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// True once thread `tid` of this process sleeps in the kernel (state S or D
// in /proc): a thread that was about to block in a read, a poll or a
// condition wait is then in it. False after timeoutMs.
inline bool WaitUntilAsleep(pid_t tid, int timeoutMs = 20000) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int64_t limit = plat::MonotonicMs() + timeoutMs;
  while (plat::MonotonicMs() < limit) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
      const char state = line[close + 2];
      if (state == 'S' || state == 'D') return true;
    }
    plat::SleepMs(1);
  }
  return false;
}

// True once thread `tid` of this process is blocked in ppoll, where the
// platform's waits and Sig_Wait wait; false after timeoutMs.
inline bool WaitUntilInPoll(pid_t tid, int timeoutMs = 20000) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const int64_t limit = plat::MonotonicMs() + timeoutMs;
  while (plat::MonotonicMs() < limit) {
    std::ifstream f(path);
    long number = -1;
    if (f >> number && number == SYS_ppoll) return true;
    plat::SleepMs(1);
  }
  return false;
}

}  // namespace testsupport
