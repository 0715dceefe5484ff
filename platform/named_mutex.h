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
// - Every user may write the mutex's file (mode 0666, in a folder every
//   user may write), so its state is checked, never trusted: a lock never
//   waits without a limit. Lock(kInfinite) waits in steps; after each it
//   looks at the file (cut short or replaced since it was mapped), at the
//   bytes (the mark beside the mutex, the mutex's kind), at the thread the
//   lock word names (one that no longer runs never lets go: the word was
//   overwritten), and at the process's running flag (SetRunningFlag). What
//   it found is told by LastFault(); a wait that lasts is reported once
//   (SetLongWaitReport).
//
// The lock itself is this layer's own, on the kernel's robust futex
// protocol (the lock word holds the owner's thread id; the kernel marks it
// when the owner dies): the C library's robust mutex calls read the
// mutex's kind and list links from the shared bytes and act on them, so
// that another user writing the file while a lock or unlock is under way
// could end the process or steer its writes. Here only the lock word is
// read from the file; which mutexes the thread holds, how often, and the
// order of their links in the thread's robust list are kept in the
// process's own memory, and no link is ever read back from a file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

#include "platform/shm.h"
#include "platform/sync.h"

namespace plat {

class NamedMutex final {
 public:
  static constexpr int kAcquired = 0;
  static constexpr int kAbandoned = 0x80;  // acquired; the previous owner died holding it
  static constexpr int kTimeout = 258;

  // What the calling thread's last failed lock found.
  enum class Fault {
    kNone,
    kCut,          // the file was cut short or replaced under the mapping
    kOverwritten,  // the bytes are no longer a mutex of ours
    kHolderGone,   // held by a thread that no longer runs and never let go
    kStopped,      // the running flag went to 0 while it waited
  };
  static Fault LastFault();

  // The step of a wait without a limit, and when such a wait is reported.
  static constexpr int kWaitStepMs = 50;
  static constexpr int kLongWaitMs = 5000;

  // Process-wide: once *running reads 0, a Lock(kInfinite) that has waited
  // a step gives up: -1 with 995 (kStopped). Null: no flag.
  static void SetRunningFlag(const volatile int* running);
  // Process-wide: called once in a wait that has lasted kLongWaitMs, on the
  // waiting thread, with the thread the lock word names (0: none).
  using LongWaitReport = void (*)(const NamedMutex& mutex, int holder, int64_t waitedMs);
  static void SetLongWaitReport(LongWaitReport report);

  // Creates the mutex, not owned, or opens it when it exists (*existed, when
  // given, tells which). Null with the system error set on failure.
  // repair: a file of the calling user under the name that holds no mutex
  // (cut short, its mark or kind overwritten) is made anew in its place;
  // processes that map the old one find it cut or replaced.
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool* existed = nullptr, bool repair = false);
  // Opens an existing mutex; null with 2 when there is none.
  static std::unique_ptr<NamedMutex> Open(const std::string& name);
  // Removes the name (tests and instance reset).
  static int Remove(const std::string& name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // kAcquired, kAbandoned, kTimeout, or -1 with the system error set: 13
  // when the mutex is found unsound (Fault tells how), 995 when stopped.
  // timeoutMs: kInfinite (sync.h) or a limit in milliseconds.
  int Lock(int timeoutMs) {
    if (timeoutMs != kInfinite) return LockWithin(timeoutMs);
    // Bytes that are no longer a mutex of ours are not locked at all.
    if (KindOf(mutex_) != kind_) [[unlikely]]
      return LockWaiting(kNotTried);
    // A mutex held elsewhere (EBUSY) is then waited for.
    const int rc = TryTake(false);
    if (rc == 0 && !detail::g_anyMappingCut.load(std::memory_order_acquire)) [[likely]]
      return kAcquired;
    return LockWaiting(rc);
  }
  // 0, or -1 with 288 when the calling thread does not own it, 13 when the
  // mutex is no longer of our kind (nothing is released).
  int Unlock() {
    if (KindOf(mutex_) != kind_) [[unlikely]]
      return UnlockFailed(kNotTried);
    const int rc = Release();
    if (rc == 0) [[likely]]
      return 0;
    return UnlockFailed(rc);
  }
  const std::string& Name() const { return name_; }
  // The thread the lock word names as holder (0: none).
  int Holder() const;
  // Whether the mapping still holds a mutex of ours and is of the file now
  // under the name, whole (a system call: not for every lock).
  bool Current() const;

 private:
  NamedMutex(std::string name, std::string path, void* base, size_t size, pthread_mutex_t* mutex);

  static constexpr int kNotTried = -1;  // for LockWaiting and UnlockFailed: no pthread call made
  static int KindOf(const pthread_mutex_t* m) {
#ifdef __GLIBC__
    return __atomic_load_n(&m->__data.__kind, __ATOMIC_RELAXED);
#else
    (void)m;
    return 0;
#endif
  }
  // What is wrong with the mutex as mapped (kNone: nothing).
  Fault Check() const;
  int Broken(Fault fault, bool held);
  // Takes over a mapped mutex file, or unmaps it and fails (13) when it
  // does not hold a mutex.
  static std::unique_ptr<NamedMutex> FromMapping(const std::string& name, void* base, size_t size);

  // One attempt: 0 (taken, or taken again by its holder), EOWNERDEAD (taken
  // from an owner that died holding it), EBUSY (held elsewhere), EAGAIN
  // (taken again too often). contended: other threads may be waiting, so
  // the word keeps its waiters mark.
  int TryTake(bool contended);
  // Attempts until taken or timeoutMs have passed (ETIMEDOUT), sleeping on
  // the lock word in between.
  int TakeWithin(int timeoutMs);
  // Lets go of one hold of the calling thread: 0, or EPERM when it holds
  // none.
  int Release();

  int LockWithin(int timeoutMs);
  // Lock(kInfinite) after a try that did not return 0, or that acquired a
  // mutex that may not be sound.
  int LockWaiting(int tryResult);
  // The result of a pthread lock call that did not return 0.
  int LockResult(int rc);
  int UnlockFailed(int rc);

  std::string name_;
  std::string path_;  // its file
  int kind_;          // the kind of a mutex made as ours are
  void* base_;        // the mapping of the mutex's shared object
  size_t size_;
  pthread_mutex_t* mutex_;  // inside the mapping
  // The file's identity when it was mapped: a thread's holds are known by
  // it, so that the same mutex mapped twice is one lock.
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace plat
