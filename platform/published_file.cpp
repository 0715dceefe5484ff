#include "platform/published_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat::detail {

std::atomic<bool> g_anyMappingCut{false};

namespace {

// ---- the guard of mappings against files cut short ----
//
// The table is read by the SIGBUS handler, so it takes no lock there:
// entries sit in chunks that are never freed or moved, and an entry's size
// is stored before its base (release). Guarding and unguarding serialise
// on g_guardMutex.

struct GuardEntry {
  std::atomic<uintptr_t> base{0};  // 0: free
  std::atomic<size_t> size{0};
  std::atomic<int> damage{kMappingSound};
  dev_t dev = 0;  // the file mapped (set before base)
  ino_t ino = 0;
  int fd = -1;  // the file mapped, kept open so that a fault can look at its size
};

constexpr size_t kGuardChunk = 128;

// How long a replacer waits for its turn at a refused file.
constexpr int kReplaceTurnMs = 5000;

struct GuardChunk {
  GuardEntry entries[kGuardChunk];
  std::atomic<GuardChunk*> next{nullptr};
};

// Never destroyed: a fault may come while the process ends.
GuardChunk& g_guards = *new GuardChunk;
std::mutex& g_guardMutex = *new std::mutex;
uintptr_t g_pageSize = 4096;
struct sigaction g_previousBus;

GuardEntry* FindGuard(uintptr_t addr) {
  for (GuardChunk* c = &g_guards; c; c = c->next.load(std::memory_order_acquire)) {
    for (GuardEntry& e : c->entries) {
      const uintptr_t base = e.base.load(std::memory_order_acquire);
      if (base != 0 && addr >= base && addr - base < e.size.load(std::memory_order_relaxed)) return &e;
    }
  }
  return nullptr;
}

// Async-signal-safe: atomics, mmap and sigaction only.
void OnBusError(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code == BUS_ADRERR) {
    if (GuardEntry* e = FindGuard(addr)) {
      // A fault at or past the file's end found it cut short; one inside the
      // file is a page the file system could not give (full, or an I/O
      // error): what was stored there is lost either way.
      const uintptr_t offset = addr - e->base.load(std::memory_order_relaxed);
      struct stat st;
      const bool cut = e->fd < 0 || ::fstat(e->fd, &st) != 0 || offset >= static_cast<uint64_t>(st.st_size);
      // Zero pages over the part from the faulting page to the mapping's
      // end: the touch is retried and reads zeros; the file is left alone.
      const uintptr_t page = addr & ~(g_pageSize - 1);
      const uintptr_t end =
          (e->base.load(std::memory_order_relaxed) + e->size.load(std::memory_order_relaxed) + g_pageSize - 1) &
          ~(g_pageSize - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        int none = kMappingSound;
        e->damage.compare_exchange_strong(none, cut ? kMappingCut : kMappingPageLost, std::memory_order_acq_rel);
        g_anyMappingCut.store(true, std::memory_order_release);
        errno = savedErrno;
        return;
      }
    }
  }
  errno = savedErrno;
  if (g_previousBus.sa_flags & SA_SIGINFO) {
    if (g_previousBus.sa_sigaction) g_previousBus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
    g_previousBus.sa_handler(sig);
    return;
  }
  // No handler before ours: the default action, when the touch is retried.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void InstallBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_pageSize = static_cast<uintptr_t>(page);
    struct sigaction sa = {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previousBus);
  });
}

// ---- making objects ----

// Opens an anonymous file in dir (a file with a hidden name when `named` or
// where the file system lacks O_TMPFILE: *tempName is then set).
int OpenTemp(const std::string& dir, std::string* tempName, bool named = false) {
  int fd = named ? -1 : ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (!named && (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))) return fd;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%08x%08x", rd(), rd());
    *tempName = dir + "/" + kTempPrefix + tag;
    fd = ::open(tempName->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A new object in a file of its own, not yet under its name.
struct Made {
  int fd = -1;
  void* base = nullptr;
  std::string tempName;  // set when it has a hidden name
};

// Makes the file beside the final name: sized, zero-filled, mode 0666,
// initialised through its mapping. 0, or -1 with the system error set
// (nothing left behind).
int MakeObject(const std::string& dir, size_t size, const std::function<void(void*, size_t)>& init, bool named,
               Made* made) {
  if (size == 0) return Fail(kErrInvalidParameter), -1;
  made->fd = OpenTemp(dir, &made->tempName, named);
  if (made->fd < 0) return FailErrno(errno), -1;
  // The umask must not narrow the mode: every user may open the object.
  int rc = ::fchmod(made->fd, 0666);
  if (rc == 0) rc = ::ftruncate(made->fd, static_cast<off_t>(size));
  if (rc == 0) {
    // Every page is given its room now: a file system without room for the
    // object refuses it here (112), not at a later touch of one of its
    // pages, whose store would be lost.
    rc = ::posix_fallocate(made->fd, 0, static_cast<off_t>(size));
    if (rc != 0) errno = rc, rc = -1;
  }
  if (rc == 0) {
    made->base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, made->fd, 0);
    if (made->base == MAP_FAILED) made->base = nullptr, rc = -1;
  }
  if (rc != 0) {
    const int err = errno;
    if (!made->tempName.empty()) ::unlink(made->tempName.c_str());
    ::close(made->fd);
    return FailErrno(err), -1;
  }
  if (init) init(made->base, size);
  return 0;
}

// The end of a publication: the made object is the caller's when rc is 0,
// else it is undone with the error of the publishing call.
int Finish(int rc, size_t size, Made* made, MappedFile* out) {
  const int err = errno;
  if (!made->tempName.empty()) ::unlink(made->tempName.c_str());
  if (rc == 0) GuardMapping(made->base, size, made->fd);
  ::close(made->fd);
  if (rc != 0) {
    ::munmap(made->base, size);
    return FailErrno(err), -1;
  }
  out->base = made->base;
  out->size = size;
  return 0;
}

// Opens dir/file as OpenPublished does up to the mapping: the descriptor and
// its file's status, or -1 with the system error set.
int OpenObjectFile(const std::string& path, struct stat* st) {
  // O_NONBLOCK: a pipe planted under the name must not stall the open.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: a symbolic link stands under the name.
    return (errno == ELOOP ? Fail(kErrAccessDenied) : FailErrno(errno)), -1;
  }
  if (::fstat(fd, st) != 0) {
    const int err = errno;
    ::close(fd);
    return FailErrno(err), -1;
  }
  // Objects are made with one name. A second one is a hard link, which is
  // refused unless every user may write the file anyway: then it may be an
  // object that another user linked, and the link gives no one more than
  // they had; otherwise it may be a file of ours that is no object.
  if (!S_ISREG(st->st_mode) || (st->st_nlink != 1 && (st->st_mode & 07777) != 0666)) {
    ::close(fd);
    return Fail(kErrAccessDenied), -1;
  }
  return fd;
}

// How many bytes of the open object to map (at most its size), or 0 when
// its size or header refuses it.
size_t AllowedSize(int fd, size_t fileSize, size_t headerSize, const HeaderCheck& check) {
  if (headerSize == 0) return fileSize;
  if (fileSize < headerSize) return 0;
  std::string header(headerSize, '\0');
  if (::pread(fd, header.data(), headerSize, 0) != static_cast<ssize_t>(headerSize)) return 0;
  if (!check) return fileSize;
  const size_t allowed = check(header.data(), fileSize);
  return allowed > fileSize ? 0 : allowed;
}

// Takes the whole-file lock of fd, waiting up to limitMs for another
// holder to let it go.
bool LockFileWithin(int fd, int limitMs) {
  timespec pause{0, 1000000};
  for (int waited = 0;; waited += 1) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= limitMs) return false;
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

int CreatePublished(const std::string& dir, const std::string& file, size_t size,
                    const std::function<void(void*, size_t)>& init, MappedFile* out) {
  Made made;
  if (MakeObject(dir, size, init, false, &made) != 0) return -1;
  const std::string finalName = dir + "/" + file;
  int rc;
  if (made.tempName.empty()) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", made.fd);
    rc = ::linkat(AT_FDCWD, procPath, AT_FDCWD, finalName.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    // Renamed without replacing, so that the object never has a second
    // name (openers refuse one); a plain link where rename cannot do that.
    rc = ::renameat2(AT_FDCWD, made.tempName.c_str(), AT_FDCWD, finalName.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::link(made.tempName.c_str(), finalName.c_str());
  }
  return Finish(rc, size, &made, out);
}

int OpenPublished(const std::string& dir, const std::string& file, MappedFile* out, size_t headerSize,
                  const HeaderCheck& check) {
  struct stat st;
  const int fd = OpenObjectFile(dir + "/" + file, &st);
  if (fd < 0) return -1;
  if (st.st_size <= 0) return ::close(fd), Fail(kErrInvalidData), -1;
  const size_t size = AllowedSize(fd, static_cast<size_t>(st.st_size), headerSize, check);
  if (size == 0) return ::close(fd), Fail(kErrAccessDenied), -1;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  if (base != MAP_FAILED) GuardMapping(base, size, fd);
  ::close(fd);
  if (base == MAP_FAILED) return FailErrno(err), -1;
  out->base = base;
  out->size = size;
  return 0;
}

int ReplacePublished(const std::string& dir, const std::string& file, size_t size,
                     const std::function<void(void*, size_t)>& init, size_t headerSize, const HeaderCheck& check,
                     MappedFile* out) {
  const std::string finalName = dir + "/" + file;
  struct stat st;
  const int fd = OpenObjectFile(finalName, &st);
  if (fd < 0) return -1;
  // Only our own object: another user's may be cut or misdescribed on
  // purpose, and is theirs to mend.
  if (st.st_uid != ::geteuid()) return ::close(fd), Fail(kErrAccessDenied), -1;
  // Replacers of one name take turns on the lock of the file they checked,
  // and replace it only while it still stands under the name: two that
  // found the same refused file make one object, and the later one joins
  // it (183) as when two race to create a missing one. Any user may lock
  // the file, so the turn is waited for within a limit.
  if (!LockFileWithin(fd, kReplaceTurnMs)) return ::close(fd), Fail(kErrBusy), -1;
  struct stat now;
  if (::lstat(finalName.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      ::fstat(fd, &st) != 0)
    return ::close(fd), Fail(kErrAlreadyExists), -1;
  const bool refused = AllowedSize(fd, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, headerSize, check) == 0;
  if (!refused) return ::close(fd), Fail(kErrAlreadyExists), -1;
  Made made;
  if (MakeObject(dir, size, init, true, &made) != 0) {
    const int err = errno;
    ::close(fd);
    return FailErrno(err), -1;
  }
  // The hidden name is renamed over the object's: openers see the old file
  // or the new one, never none.
  const int rc = ::rename(made.tempName.c_str(), finalName.c_str());
  if (rc == 0) made.tempName.clear();
  const int err = errno;
  ::close(fd);  // the turn passes on only now, with the new object in place
  errno = err;
  return Finish(rc, size, &made, out);
}

void GuardMapping(void* base, size_t size, int fd) {
  if (!base || size == 0) return;
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return;
  InstallBusHandler();
  std::lock_guard<std::mutex> lock(g_guardMutex);
  GuardChunk* chunk = &g_guards;
  for (;;) {
    for (GuardEntry& e : chunk->entries) {
      if (e.base.load(std::memory_order_relaxed) != 0) continue;
      e.damage.store(kMappingSound, std::memory_order_relaxed);
      e.size.store(size, std::memory_order_relaxed);
      e.dev = st.st_dev;
      e.ino = st.st_ino;
      e.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // without it, every fault counts as a cut
      e.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
      return;
    }
    GuardChunk* next = chunk->next.load(std::memory_order_relaxed);
    if (!next) {
      next = new (std::nothrow) GuardChunk;
      if (!next) return;  // unguarded: a cut file would end the process, as before
      chunk->next.store(next, std::memory_order_release);
    }
    chunk = next;
  }
}

void UnguardMapping(const void* base) {
  if (!base) return;
  std::lock_guard<std::mutex> lock(g_guardMutex);
  for (GuardChunk* c = &g_guards; c; c = c->next.load(std::memory_order_relaxed)) {
    for (GuardEntry& e : c->entries) {
      if (e.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base)) {
        e.base.store(0, std::memory_order_release);
        if (e.fd >= 0) ::close(e.fd);
        e.fd = -1;
        return;
      }
    }
  }
}

bool MappingCut(const void* base) { return MappingDamage(base) != kMappingSound; }

int MappingDamage(const void* base) {
  const GuardEntry* e = FindGuard(reinterpret_cast<uintptr_t>(base));
  return e ? e->damage.load(std::memory_order_acquire) : kMappingSound;
}

bool MappingCurrent(const std::string& path, const void* base) {
  GuardEntry* e = FindGuard(reinterpret_cast<uintptr_t>(base));
  if (!e) return true;  // not guarded here: nothing to compare
  if (e->damage.load(std::memory_order_acquire) != kMappingSound) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != e->dev || st.st_ino != e->ino) return false;
  if (static_cast<uint64_t>(st.st_size) >= e->size.load(std::memory_order_relaxed)) return true;
  // Cut short since it was mapped: a touch of the part beyond the file's
  // end will find zero pages.
  int none = kMappingSound;
  e->damage.compare_exchange_strong(none, kMappingCut, std::memory_order_acq_rel);
  g_anyMappingCut.store(true, std::memory_order_release);
  return false;
}

}  // namespace plat::detail
