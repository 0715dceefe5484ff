#include "platform/named_mutex.h"

#include <cerrno>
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

std::string MutexDir() { return RootFolder("mutex"); }

void InitShared(void* base, size_t) {
  auto* s = static_cast<SharedMutex*>(base);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&s->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  s->magic = kMutexMagic;
}

// Opens the mutex file of an existing mutex: one that is too short or
// lacks the mark is refused before it is mapped (5).
int OpenMutexFile(const std::string& dir, const std::string& file, detail::MappedFile* out) {
  auto check = [](const void* header, size_t) -> size_t {
    uint32_t magic;
    std::memcpy(&magic, header, sizeof magic);
    return magic == kMutexMagic ? sizeof(SharedMutex) : 0;
  };
  return detail::OpenPublished(dir, file, out, sizeof(SharedMutex), check);
}

}  // namespace

NamedMutex::~NamedMutex() {
  detail::UnguardMapping(base_);
  ::munmap(base_, size_);
}

int NamedMutex::LockWithin(int timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  int64_t ns = deadline.tv_nsec + int64_t{timeoutMs < 0 ? 0 : timeoutMs} * 1000000;
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  const int rc = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
  return rc == 0 ? kAcquired : LockResult(rc);
}

int NamedMutex::LockWaiting(int tryResult) {
  const int rc = tryResult == EBUSY ? pthread_mutex_lock(mutex_) : tryResult;
  return rc == 0 ? kAcquired : LockResult(rc);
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
  if (rc == EPERM) return Fail(kErrNotOwner), -1;
  return FailErrno(rc), -1;
}

std::unique_ptr<NamedMutex> NamedMutex::FromMapping(const std::string& name, void* base, size_t size) {
  if (size < sizeof(SharedMutex) || static_cast<SharedMutex*>(base)->magic != kMutexMagic) {
    detail::UnguardMapping(base);
    ::munmap(base, size);
    Fail(kErrInvalidData);
    return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, base, size, &static_cast<SharedMutex*>(base)->mutex));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool* existed) {
  const std::string dir = MutexDir();
  const std::string file = EncodeObjectName(name);
  for (int round = 0; round < 8; ++round) {
    detail::MappedFile mapped;
    if (OpenMutexFile(dir, file, &mapped) == 0) {
      if (existed) *existed = true;
      return FromMapping(name, mapped.base, mapped.size);
    }
    if (GetLastError() != kErrFileNotFound) return nullptr;
    if (detail::CreatePublished(dir, file, sizeof(SharedMutex), InitShared, &mapped) == 0) {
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
