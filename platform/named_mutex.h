// Named mutexes, shared by every process of one instance.
//
// A mutex is a robust, recursive, process-shared pthread mutex in a small
// shared object of its own under Root()/mutex, built under a temporary name
// and published whole (as shm.h does), so an opener never sees it
// uninitialised.
// - Recursive per thread: the owning thread may lock again; each Lock needs
//   its Unlock.
// - Robust: when the owner dies while holding it, the next locker gets it
//   with kAbandoned, which counts as acquired (the state the dead owner
//   guarded may need repair: the data-module layer repairs its header).
// - Names are exact (case-sensitive), as the system's object names are.
//
// Lock(kInfinite) and Unlock() are inline down to the pthread call, with
// every case but success out of line: the module lock takes them on every
// access to shared data.
#pragma once
#include <cstddef>
#include <memory>
#include <pthread.h>
#include <string>

#include "platform/sync.h"

namespace plat {

class NamedMutex final {
 public:
  static constexpr int kAcquired = 0;
  static constexpr int kAbandoned = 0x80;  // acquired; the previous owner died holding it
  static constexpr int kTimeout = 258;

  // Creates the mutex, not owned, or opens it when it exists (*existed, when
  // given, tells which). Null with the system error set on failure.
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool* existed = nullptr);
  // Opens an existing mutex; null with 2 when there is none.
  static std::unique_ptr<NamedMutex> Open(const std::string& name);
  // Removes the name (tests and instance reset).
  static int Remove(const std::string& name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // kAcquired, kAbandoned, kTimeout, or -1 with the system error set.
  // timeoutMs: kInfinite (sync.h) or a limit in milliseconds.
  int Lock(int timeoutMs) {
    if (timeoutMs != kInfinite) return LockWithin(timeoutMs);
    // glibc's try path for a robust mutex is shorter than its lock path;
    // a mutex held elsewhere (EBUSY) is then waited for.
    const int rc = pthread_mutex_trylock(mutex_);
    if (rc == 0) [[likely]]
      return kAcquired;
    return LockWaiting(rc);
  }
  // 0, or -1 with 288 when the calling thread does not own it.
  int Unlock() {
    const int rc = pthread_mutex_unlock(mutex_);
    if (rc == 0) [[likely]]
      return 0;
    return UnlockFailed(rc);
  }
  const std::string& Name() const { return name_; }

 private:
  NamedMutex(std::string name, void* base, size_t size, pthread_mutex_t* mutex)
      : name_(std::move(name)), base_(base), size_(size), mutex_(mutex) {}
  // Takes over a mapped mutex file, or unmaps it and fails (13) when it
  // does not hold a mutex.
  static std::unique_ptr<NamedMutex> FromMapping(const std::string& name, void* base, size_t size);

  int LockWithin(int timeoutMs);
  // Lock(kInfinite) after a try that did not return 0.
  int LockWaiting(int tryResult);
  // The result of a pthread lock call that did not return 0.
  int LockResult(int rc);
  int UnlockFailed(int rc);

  std::string name_;
  void* base_;  // the mapping of the mutex's shared object
  size_t size_;
  pthread_mutex_t* mutex_;  // inside the mapping
};

}  // namespace plat
