#include "platform/named_mutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

// The lock word (the kernel's robust futex protocol): the holder's thread
// id, a mark that others wait, and the mark the kernel leaves when the
// holder dies.
int* WordOf(pthread_mutex_t* m) {
#ifdef __GLIBC__
  return &m->__data.__lock;
#else
  return reinterpret_cast<int*>(m);
#endif
}
constexpr uint32_t kTidMask = FUTEX_TID_MASK;
constexpr uint32_t kWaiters = FUTEX_WAITERS;
constexpr uint32_t kOwnerDied = FUTEX_OWNER_DIED;

uint32_t LoadWord(const int* word) { return static_cast<uint32_t>(__atomic_load_n(word, __ATOMIC_ACQUIRE)); }

bool SwapWord(int* word, uint32_t from, uint32_t to) {
  int expected = static_cast<int>(from);
  return __atomic_compare_exchange_n(word, &expected, static_cast<int>(to), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// One hold of the calling thread: the mutex's file, the link in the
// thread's robust list (null when there is none) and how often it is held.
struct Hold {
  uint64_t device;
  uint64_t inode;
  robust_list* link;
  uint32_t depth;
};

// What a thread knows of its own holds. The robust list is the one the C
// library registered with the kernel for the thread (it holds no mutex of
// the library's, which this process never locks); the kernel walks it when
// the thread ends and marks the words of what it still held.
struct ThreadHolds {
  bool known = false;
  uint32_t tid = 0;
  robust_list_head* head = nullptr;
  // What the list's head pointed at before the first hold was linked.
  robust_list* below = nullptr;
  std::vector<Hold> holds;  // oldest first: the list runs newest first

  Hold* Find(uint64_t device, uint64_t inode) {
    for (Hold& h : holds)
      if (h.device == device && h.inode == inode) return &h;
    return nullptr;
  }
};

thread_local ThreadHolds t_holds;

ThreadHolds& Holds() {
  ThreadHolds& t = t_holds;
  if (t.known) [[likely]]
    return t;
  // A forked child holds none of its parent's mutexes (the lock words name
  // the parent's threads), and the C library gives it an empty list.
  static std::once_flag atFork;
  std::call_once(atFork, [] {
    pthread_atfork(nullptr, nullptr, [] {
      t_holds.known = false;
      t_holds.holds.clear();
    });
  });
  t.known = true;
  t.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  robust_list_head* head = nullptr;
  size_t length = 0;
  t.head = ::syscall(SYS_get_robust_list, 0, &head, &length) == 0 && length == sizeof *head ? head : nullptr;
  return t;
}

// The link of the mutex in a robust list: where the list's offset puts it
// from the lock word, when that is inside the mutex.
robust_list* LinkOf(const ThreadHolds& t, pthread_mutex_t* m) {
  if (!t.head) return nullptr;
  char* word = reinterpret_cast<char*>(WordOf(m));
  char* link = word - t.head->futex_offset;
  char* begin = reinterpret_cast<char*>(m);
  if (link < begin || link + sizeof(robust_list) > begin + sizeof *m ||
      reinterpret_cast<uintptr_t>(link) % alignof(robust_list) != 0)
    return nullptr;
  return reinterpret_cast<robust_list*>(link);
}

// Takes hold i out of the thread's robust list: its neighbours are the
// head or links of mutexes the thread holds, known from the process's own
// record, never read from a file.
void Unlink(ThreadHolds& t, size_t i) {
  if (!t.head || !t.holds[i].link) return;
  robust_list* next = t.below;
  for (size_t j = i; j-- > 0;)
    if (t.holds[j].link) {
      next = t.holds[j].link;
      break;
    }
  robust_list* prev = &t.head->list;
  for (size_t j = i + 1; j < t.holds.size(); ++j)
    if (t.holds[j].link) {
      prev = t.holds[j].link;
      break;
    }
  __atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
}

long Futex(int* word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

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

int NamedMutex::Holder() const { return static_cast<int>(LoadWord(WordOf(mutex_)) & kTidMask); }

NamedMutex::Fault NamedMutex::Check() const {
  if (Shm_IsCut(base_)) return Fault::kCut;
  const auto* s = static_cast<const SharedMutex*>(base_);
  if (__atomic_load_n(&s->magic, __ATOMIC_RELAXED) != kMutexMagic || KindOf(mutex_) != kind_)
    return Fault::kOverwritten;
  return Fault::kNone;
}

bool NamedMutex::Current() const { return Check() == Fault::kNone && detail::MappingCurrent(path_, base_); }

int NamedMutex::Broken(Fault fault, bool held) {
  // What was taken of a state that is no mutex of ours is let go again:
  // this thread's record of the hold goes, and so does its id in the word.
  if (held) Release();
  t_lastFault = fault;
  if (fault == Fault::kStopped) return Fail(kErrOperationAborted), -1;
  return Fail(kErrInvalidData), -1;
}

int NamedMutex::TryTake(bool contended) {
  ThreadHolds& t = Holds();
  if (Hold* h = t.Find(device_, inode_)) {
    if (h->depth == UINT32_MAX) return EAGAIN;
    ++h->depth;
    return 0;
  }
  int* word = WordOf(mutex_);
  robust_list* link = LinkOf(t, mutex_);
  for (;;) {
    const uint32_t w = LoadWord(word);
    // Held; a word that names this thread, which holds nothing here, was
    // written into it, and the wait finds that.
    if (w & kTidMask) return EBUSY;
    // Free, or left by a holder that died: the kernel's protocol asks the
    // link to be named pending while the word and the list change.
    if (link) __atomic_store_n(&t.head->list_op_pending, link, __ATOMIC_RELEASE);
    if (!SwapWord(word, w, t.tid | (contended ? kWaiters : (w & kWaiters)))) {
      if (link) __atomic_store_n(&t.head->list_op_pending, nullptr, __ATOMIC_RELEASE);
      continue;
    }
    if (link) {
      if (std::none_of(t.holds.begin(), t.holds.end(), [](const Hold& h) { return h.link; }))
        t.below = t.head->list.next;
      link->next = t.head->list.next;
      __atomic_store_n(&t.head->list.next, link, __ATOMIC_RELEASE);
      __atomic_store_n(&t.head->list_op_pending, nullptr, __ATOMIC_RELEASE);
    }
    t.holds.push_back({device_, inode_, link, 1});
    return (w & kOwnerDied) ? EOWNERDEAD : 0;
  }
}

int NamedMutex::TakeWithin(int timeoutMs) {
  const int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  int* word = WordOf(mutex_);
  bool contended = false;
  for (;;) {
    const int rc = TryTake(contended);
    if (rc != EBUSY) return rc;
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return ETIMEDOUT;
    uint32_t w = LoadWord(word);
    if (!(w & kTidMask)) continue;
    if (!(w & kWaiters)) {
      if (!SwapWord(word, w, w | kWaiters)) continue;
      w |= kWaiters;
    }
    // Whoever takes it after a wait keeps the waiters mark: another may
    // still sleep.
    contended = true;
    const timespec rest{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    Futex(word, FUTEX_WAIT, w, &rest);
  }
}

int NamedMutex::Release() {
  ThreadHolds& t = Holds();
  Hold* h = t.Find(device_, inode_);
  if (!h) return EPERM;
  if (--h->depth > 0) return 0;
  const size_t i = static_cast<size_t>(h - t.holds.data());
  if (h->link) __atomic_store_n(&t.head->list_op_pending, h->link, __ATOMIC_RELEASE);
  Unlink(t, i);
  t.holds.erase(t.holds.begin() + static_cast<long>(i));
  // The word of the mapping this thread took it through is the word of the
  // same file, whichever mapping lets it go.
  int* word = WordOf(mutex_);
  const uint32_t old = static_cast<uint32_t>(__atomic_exchange_n(word, 0, __ATOMIC_ACQ_REL));
  if (t.head) __atomic_store_n(&t.head->list_op_pending, nullptr, __ATOMIC_RELEASE);
  if (old & kWaiters) Futex(word, FUTEX_WAKE, 1, nullptr);
  return 0;
}

int NamedMutex::LockWithin(int timeoutMs) {
  if (const Fault fault = Check(); fault != Fault::kNone) return Broken(fault, false);
  const int rc = TakeWithin(timeoutMs);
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
      // without that mark, or this very thread, which holds nothing here,
      // was written into the word.
      if (holder != 0 && ((::kill(holder, 0) != 0 && errno == ESRCH) || uint32_t(holder) == Holds().tid))
        return Broken(Fault::kHolderGone, false);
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
    rc = TakeWithin(kWaitStepMs);
  }
}

int NamedMutex::LockResult(int rc) {
  switch (rc) {
    case 0: return kAcquired;
    case EOWNERDEAD:
      // The owner died holding it: it is ours now, and usable again.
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
  std::unique_ptr<NamedMutex> m(new NamedMutex(name, MutexDir() + "/" + EncodeObjectName(name), base, size,
                                               &static_cast<SharedMutex*>(base)->mutex));
  // The file mapped is the one under the name unless it was replaced in
  // between: then the two mappings count as two locks of this thread's,
  // which only the thread's taking it again through both would notice.
  struct stat st;
  if (::stat(m->path_.c_str(), &st) == 0) {
    m->device_ = st.st_dev;
    m->inode_ = st.st_ino;
  } else {
    m->inode_ = reinterpret_cast<uintptr_t>(base);
  }
  return m;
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
