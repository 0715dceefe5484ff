#include "platform/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/published_file.h"
#include "platform/root.h"

namespace plat {

namespace {

constexpr uint32_t kMutexMagic = 0x584D4443;  // "CDMX"

// The shared object of one mutex.
struct SharedMutex {
  uint32_t magic;
  uint32_t reserved;
  pthread_mutex_t mutex;
};

std::atomic<const volatile int*> g_running{nullptr};
std::atomic<NamedMutex::LongWaitReport> g_longWaitReport{nullptr};
thread_local NamedMutex::Fault t_lastFault = NamedMutex::Fault::kNone;

std::string MutexDir() { return RootFolder("mutex"); }

void InitMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void InitShared(void* base, size_t) {
  auto* s = static_cast<SharedMutex*>(base);
  InitMutex(&s->mutex);
  s->magic = kMutexMagic;
}

// The kind word of a mutex made as ours are, as this process's library
// writes it.
int OurKind() {
  static const int kind = [] {
    pthread_mutex_t m;
    std::memset(&m, 0, sizeof m);
    InitMutex(&m);
#ifdef __GLIBC__
    const int k = m.__data.__kind;
#else
    const int k = 0;
#endif
    pthread_mutex_destroy(&m);
    return k;
  }();
  return kind;
}

// The header check of a mutex file: the mark, and a mutex of our kind.
size_t CheckMutexHeader(const void* header, size_t) {
  const auto* s = static_cast<const SharedMutex*>(header);
  uint32_t magic;
  std::memcpy(&magic, &s->magic, sizeof magic);
  if (magic != kMutexMagic) return 0;
#ifdef __GLIBC__
  int kind;
  std::memcpy(&kind, reinterpret_cast<const char*>(&s->mutex) + offsetof(__pthread_mutex_s, __kind), sizeof kind);
  if (kind != OurKind()) return 0;
#endif
  return sizeof(SharedMutex);
}

// Opens the mutex file of an existing mutex: one that is too short or
// holds no mutex of ours is refused before it is mapped (5; 13 when empty).
int OpenMutexFile(const std::string& dir, const std::string& file, detail::MappedFile* out) {
  return detail::OpenPublished(dir, file, out, sizeof(SharedMutex), CheckMutexHeader);
}

timespec StepDeadline(int ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t ns = deadline.tv_nsec + int64_t{ms} * 1000000;
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  return deadline;
}

}  // namespace

NamedMutex::Fault NamedMutex::LastFault() { return t_lastFault; }

void NamedMutex::SetRunningFlag(const volatile int* running) { g_running.store(running); }

void NamedMutex::SetLongWaitReport(LongWaitReport report) { g_longWaitReport.store(report); }

NamedMutex::NamedMutex(std::string name, std::string path, void* base, size_t size, pthread_mutex_t* mutex)
    : name_(std::move(name)), path_(std::move(path)), kind_(OurKind()), base_(base), size_(size), mutex_(mutex) {}

NamedMutex::~NamedMutex() {
  detail::UnguardMapping(base_);
  ::munmap(base_, size_);
}

int NamedMutex::Holder() const {
#ifdef __GLIBC__
  // The low 30 bits of a robust mutex's lock word (FUTEX_TID_MASK).
  return __atomic_load_n(&mutex_->__data.__lock, __ATOMIC_RELAXED) & 0x3FFFFFFF;
#else
  return 0;
#endif
}

NamedMutex::Fault NamedMutex::Check() const {
  if (Shm_IsCut(base_)) return Fault::kCut;
  const auto* s = static_cast<const SharedMutex*>(base_);
  if (__atomic_load_n(&s->magic, __ATOMIC_RELAXED) != kMutexMagic || KindOf(mutex_) != kind_)
    return Fault::kOverwritten;
  return Fault::kNone;
}

bool NamedMutex::Current() const { return Check() == Fault::kNone && detail::MappingCurrent(path_, base_); }

int NamedMutex::Broken(Fault fault, bool held) {
  // What was taken of a state that is no mutex of ours is let go again
  // (the holder it records may be this thread), while its kind is ours.
  if (held && KindOf(mutex_) == kind_) pthread_mutex_unlock(mutex_);
  t_lastFault = fault;
  if (fault == Fault::kStopped) return Fail(kErrOperationAborted), -1;
  return Fail(kErrInvalidData), -1;
}

int NamedMutex::LockWithin(int timeoutMs) {
  const timespec deadline = StepDeadline(timeoutMs < 0 ? 0 : timeoutMs);
  if (const Fault fault = Check(); fault != Fault::kNone) return Broken(fault, false);
  const int rc = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
  if ((rc == 0 || rc == EOWNERDEAD) && Check() != Fault::kNone) return Broken(Check(), true);
  return rc == 0 ? kAcquired : LockResult(rc);
}

int NamedMutex::LockWaiting(int rc) {
  t_lastFault = Fault::kNone;
  const int64_t start = MonotonicMs();
  bool reported = false;
  for (;;) {
    if (rc == 0 || rc == EOWNERDEAD) {
      const Fault fault = Check();
      if (fault != Fault::kNone) return Broken(fault, true);
      return LockResult(rc);
    }
    if (const Fault fault = Check(); fault != Fault::kNone) return Broken(fault, false);
    if (rc == ETIMEDOUT) {
      // A step went by: look at what holds us up.
      if (!detail::MappingCurrent(path_, base_)) return Broken(Fault::kCut, false);
      const int holder = Holder();
      // A holder that died with it held would have left its mark (a robust
      // mutex's next locker finds it abandoned); one that no longer runs
      // without that mark was written into the word.
      if (holder != 0 && ::kill(holder, 0) != 0 && errno == ESRCH) return Broken(Fault::kHolderGone, false);
      const volatile int* running = g_running.load(std::memory_order_relaxed);
      if (running && *running == 0) return Broken(Fault::kStopped, false);
      const int64_t waited = MonotonicMs() - start;
      if (!reported && waited >= kLongWaitMs) {
        reported = true;
        if (LongWaitReport report = g_longWaitReport.load()) report(*this, holder, waited);
      }
    } else if (rc != EBUSY && rc != kNotTried) {
      return LockResult(rc);
    }
    // Check() just now found the kind ours.
    const timespec step = StepDeadline(kWaitStepMs);
    rc = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &step);
  }
}

int NamedMutex::LockResult(int rc) {
  switch (rc) {
    case 0: return kAcquired;
    case EOWNERDEAD:
      // The owner died holding it: it is ours now, and usable again.
      pthread_mutex_consistent(mutex_);
      return kAbandoned;
    case ETIMEDOUT: return kTimeout;
    default: return FailErrno(rc), -1;
  }
}

int NamedMutex::UnlockFailed(int rc) {
  if (rc == kNotTried) return Fail(kErrInvalidData), -1;
  if (rc == EPERM) return Fail(kErrNotOwner), -1;
  return FailErrno(rc), -1;
}

std::unique_ptr<NamedMutex> NamedMutex::FromMapping(const std::string& name, void* base, size_t size) {
  if (size < sizeof(SharedMutex) || CheckMutexHeader(base, size) == 0) {
    detail::UnguardMapping(base);
    ::munmap(base, size);
    Fail(kErrInvalidData);
    return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, MutexDir() + "/" + EncodeObjectName(name), base, size,
                                                    &static_cast<SharedMutex*>(base)->mutex));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool* existed, bool repair) {
  const std::string dir = MutexDir();
  const std::string file = EncodeObjectName(name);
  for (int round = 0; round < 8; ++round) {
    detail::MappedFile mapped;
    if (OpenMutexFile(dir, file, &mapped) == 0) {
      if (existed) *existed = true;
      return FromMapping(name, mapped.base, mapped.size);
    }
    const uint32_t err = GetLastError();
    int rc;
    if (err == kErrFileNotFound) {
      rc = detail::CreatePublished(dir, file, sizeof(SharedMutex), InitShared, &mapped);
    } else if (repair && (err == kErrAccessDenied || err == kErrInvalidData)) {
      rc = detail::ReplacePublished(dir, file, sizeof(SharedMutex), InitShared, sizeof(SharedMutex), CheckMutexHeader,
                                    &mapped);
    } else {
      return nullptr;
    }
    if (rc == 0) {
      if (existed) *existed = false;
      return FromMapping(name, mapped.base, mapped.size);
    }
    if (GetLastError() != kErrAlreadyExists) return nullptr;
  }
  Fail(kErrBusy);
  return nullptr;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
  detail::MappedFile mapped;
  if (OpenMutexFile(MutexDir(), EncodeObjectName(name), &mapped) != 0) return nullptr;
  return FromMapping(name, mapped.base, mapped.size);
}

int NamedMutex::Remove(const std::string& name) {
  const std::string path = MutexDir() + "/" + EncodeObjectName(name);
  if (::unlink(path.c_str()) != 0) return FailErrno(errno), -1;
  return 0;
}

}  // namespace plat
