#include "platform/mailslot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <new>
#include <pthread.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/root.h"

namespace plat {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  return true;
}

// Parses a mailslot path into its lower-cased name; 0 or a system error.
uint32_t ParsePath(const std::string& path, std::string* name) {
  static const char* kLocal = "\\\\.\\mailslot\\";
  if (StartsWithNoCase(path, kLocal)) {
    std::string rest = path.substr(std::strlen(kLocal));
    if (rest.empty()) return kErrInvalidName;
    name->clear();
    for (char c : rest) *name += Lower(c);
    return 0;
  }
  // "\\host\mailslot\x": another machine, which this platform cannot reach.
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\') {
    size_t slash = path.find('\\', 2);
    if (slash != std::string::npos && StartsWithNoCase(path.substr(slash), "\\mailslot\\")) return kErrBadNetPath;
  }
  return kErrInvalidName;
}

// A mailslot is a socket file in the every-user folder "mailslot" of the
// root. A file (not an abstract name) has an owner, which writers check, and
// a sticky folder keeps other users from removing or replacing it. Its file
// name is the encoded mailslot name; past kMaxFileName characters the name's
// hash stands in for it.
constexpr size_t kMaxFileName = 80;

std::string FileName(const std::string& name) {
  std::string file = EncodeObjectName(name);
  if (file.size() <= kMaxFileName) return file;
  std::string hashed(1, '#');
  hashed += HashText(name);
  return hashed;
}

// Socket addresses never hold the root's path, which may be longer than an
// address: they name a descriptor of this process instead ("/proc/self/fd/
// <fd>", the socket file itself, or "/proc/self/fd/<fd>/<file>" in the
// folder), a few characters whatever the root. Without /proc the full path
// is used where it fits. False (the path is too long) when nothing fits.
bool ProcFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

bool FillAddress(const std::string& text, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (text.size() + 1 > sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, text.data(), text.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

// The address of file in the folder open as dir (folder is its path).
bool FolderAddress(int dir, const std::string& folder, const std::string& file, sockaddr_un* addr, socklen_t* len) {
  if (ProcFdUsable()) return FillAddress("/proc/self/fd/" + std::to_string(dir) + "/" + file, addr, len);
  return FillAddress(folder + "/" + file, addr, len);
}

// The address of the socket file open (O_PATH) as fd: that very file, not
// whatever bears its name by the time of the connect.
bool FileAddress(int fd, const std::string& folder, const std::string& file, sockaddr_un* addr, socklen_t* len) {
  if (ProcFdUsable()) return FillAddress("/proc/self/fd/" + std::to_string(fd), addr, len);
  return FillAddress(folder + "/" + file, addr, len);
}

// The root's mailslot folder, worked out once per root setting: writers ask
// for it at every open (never destroyed, as they may while the process exits).
std::string MailslotFolder() {
  static std::mutex& cacheMutex = *new std::mutex;
  static std::string& cachedSetting = *new std::string;
  static std::string& cachedFolder = *new std::string;
  const char* env = std::getenv("CDXPLAT_ROOT");
  const std::string setting = env ? env : "";
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (!cachedFolder.empty() && setting == cachedSetting) return cachedFolder;
  }
  std::string folder = RootFolder("mailslot");
  std::lock_guard<std::mutex> lock(cacheMutex);
  cachedSetting = setting;
  cachedFolder = folder;
  return folder;
}

// The process whose own mailslot a name is ("dm_<pid>.slt", the mailslot
// of a process's signals), or 0 for a name of fixed meaning.
pid_t ProcessOfName(const std::string& name) {
  unsigned long long pid = 0;
  size_t i = 3;
  if (name.compare(0, 3, "dm_") != 0 || name.size() < 8 || name.compare(name.size() - 4, 4, ".slt") != 0) return 0;
  for (; i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 0x7FFFFFFF) return 0;
    pid = pid * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

// Whether uid is one of the users that process pid runs as (its real,
// effective, saved or file-system user, from /proc/<pid>/status): a socket
// file that process made carries one of them.
// 0 when it does not (or the process is gone), an errno value when its
// status cannot be read for another reason (no descriptor left).
int RunsProcess(uid_t uid, pid_t pid, bool* runs) {
  *runs = false;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return errno == ENOENT || errno == ESRCH ? 0 : errno;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long ids[4];
    if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
      for (unsigned long id : ids) *runs = *runs || id == uid;
      break;
    }
  }
  std::fclose(f);
  return 0;
}

// Whether a reader socket file of user uid may have this process's
// messages. A name of fixed meaning ("xalarms") is the service's: its
// reader must be of a trusted user (TrustedPeer: the instance's owner, the
// service's user, the superuser or our own user); another user's reader,
// one that took the name while the service's reader was down, is no reader
// of ours. A process's own mailslot ("dm_<pid>.slt") belongs to whoever
// runs that process: its reader is trusted when its user runs the process.
// 0 with *trusted set, or an errno value when that cannot be told.
int TrustedReaderUser(uid_t uid, pid_t process, bool* trusted) {
  *trusted = TrustedPeer(uid);
  if (*trusted || process <= 0) return 0;
  return RunsProcess(uid, process, trusted);
}


// "name (uid)" of a user, or the number alone when it has no name.
std::string UserText(uid_t uid) {
  char buf[1024];
  passwd pw;
  passwd* found = nullptr;
  const std::string number = std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    return std::string(found->pw_name) + " (" + number + ")";
  return number;
}

const char* KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISREG(mode)) return "file";
  if (S_ISSOCK(mode)) return "socket file";
  return "special file";
}

void ReportDrops(const std::vector<std::string>& reports);

// A name that this process may not take: error 5, and the event log says
// what holds it and whose it is.
uint32_t RefuseName(const std::string& path, const struct stat& st) {
  ReportDrops({"The mailslot name " + path + " is held by a " + KindText(st.st_mode) + " of user " +
               UserText(st.st_uid) + ", which user " + UserText(::geteuid()) +
               " may not remove; the instance's owner may remove it.\r\n"});
  return kErrAccessDenied;
}

// Frees the name file in the folder open as dir for a new reader: 0 when it
// is free now, else the error to fail with. A live reader keeps its name
// (183), unless it is of a user that may not stand in for the service and
// we own the instance. The file of a reader that ended is removed. Anything
// else under the name (another user's folder, file or link) is moved aside
// to "#moved-<file>-<pid>" by a user that may remove it (its owner, the
// instance's owner, the superuser); anyone else is refused with 5 and the
// entry and its owner in the event log. Called under the name's lock.
uint32_t FreeName(int dir, const std::string& folder, const std::string& file) {
  const std::string path = folder + "/" + file;
  const int fd = ::openat(dir, file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : FromErrno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return FromErrno(err);
  }
  if (S_ISSOCK(st.st_mode)) {
    // The probe reaches the file just looked at, through its descriptor. A
    // reader that lets no one write to it yet (it is being made) is alive.
    bool alive = false;
    sockaddr_un addr;
    socklen_t len = 0;
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0 || !FileAddress(fd, folder, file, &addr, &len)) {
      const int err = probe < 0 ? errno : ENAMETOOLONG;
      if (probe >= 0) ::close(probe);
      ::close(fd);
      return FromErrno(err);
    }
    alive = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno == EACCES;
    ::close(probe);
    ::close(fd);
    if (alive && (TrustedPeer(st.st_uid) || !OwnsInstance())) return kErrAlreadyExists;
    if (::unlinkat(dir, file.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno == EPERM || errno == EACCES) return RefuseName(path, st);
    return FromErrno(errno);
  }
  ::close(fd);
  if (st.st_uid == ::geteuid() || OwnsInstance()) {
    char aside[64];
    std::snprintf(aside, sizeof aside, "-%d", static_cast<int>(::getpid()));
    const std::string moved = "#moved-" + file + aside;
    if (::renameat(dir, file.c_str(), dir, moved.c_str()) == 0 || errno == ENOENT) return 0;
    if (errno != EPERM && errno != EACCES) return FromErrno(errno);
  }
  return RefuseName(path, st);
}

// Serialises, between processes, the take-over of one name: the look at
// what holds it, its removal and the bind, so that of two readers that find
// the same ended reader's file only one takes the name. The lock is an
// abstract local socket named after the root and the name, which the system
// frees with its process: a killed holder leaves no lock. A lock held by a
// user that may not stand in for the service (who cannot remove a trusted
// reader's file anyway) is passed by, and so is one held longer than
// kNameLockMs (a stopped holder), so that no other process stalls a reader.
constexpr int kNameLockMs = 2000;

class NameLock {
 public:
  explicit NameLock(const std::string& file) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : RootTag() + "/" + file) {
      h ^= c;
      h *= 1099511628211ull;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "cdxplat-mailslot-lock-%016llx",
                                static_cast<unsigned long long>(h));
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    const int64_t deadline = MonotonicUs() + int64_t{kNameLockMs} * 1000;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return;
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        ::listen(fd_, 16);
        return;
      }
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err != EADDRINUSE || !HeldByTrusted(addr, len) || MonotonicUs() > deadline) return;
      ::usleep(500);
    }
  }
  ~NameLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  // Whether the holder runs as a trusted user (true as well while it cannot
  // be asked yet: it has bound the lock but not yet made it answer).
  static bool HeldByTrusted(const sockaddr_un& addr, socklen_t len) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool trusted = true;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      ucred cred{};
      socklen_t credLen = sizeof cred;
      trusted = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || TrustedPeer(cred.uid);
    }
    ::close(probe);
    return trusted;
  }
  int fd_ = -1;
};

// ---- the names this process's readers hold ----
//
// A socket file outlives its socket, so a reader removes its name when it
// is shut down, and the names still held go at a normal exit. Only the
// process that bound a name removes it (a child of fork inherits readers,
// not names), and only while the file is still the one it bound.

struct HeldName {
  std::string path;
  dev_t dev;
  ino_t ino;
  pid_t pid;
};

std::mutex& g_namesMutex = *new std::mutex;
std::map<int, HeldName>& g_names = *new std::map<int, HeldName>;

void RemoveIfOurs(const HeldName& n) {
  struct stat st;
  if (n.pid == ::getpid() && ::lstat(n.path.c_str(), &st) == 0 && st.st_dev == n.dev && st.st_ino == n.ino)
    ::unlink(n.path.c_str());
}

// Records the name sock was bound to: st is the socket file, looked at
// under the name's lock right after the bind.
void HoldName(int sock, const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  static const bool atExit = std::atexit([] {
                               std::lock_guard<std::mutex> held(g_namesMutex);
                               for (auto& [fd, n] : g_names) RemoveIfOurs(n);
                             }) == 0;
  (void)atExit;
  g_names[sock] = HeldName{path, st.st_dev, st.st_ino, ::getpid()};
}

// Removes the name of the reader socket sock (nothing when it holds none).
void ReleaseName(int sock) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  auto it = g_names.find(sock);
  if (it == g_names.end()) return;
  RemoveIfOurs(it->second);
  g_names.erase(it);
}

// A queued message is counted with this much bookkeeping (the allocation
// and the queue's own entry), so that a queue's count bounds its memory.
constexpr size_t kQueueOverhead = 64;
// The most any one queue holds, however its reader reads: a writer's queue
// for one destination, and a reader's own queue of what its drain thread
// took off the socket. Room for an alarm storm that a reader works through
// (16 changes of 5,000 alarmed channels, an alarm and a warning message of
// 296 bytes each: 160,000 messages, 57.6 MB counted). Past it a writer
// drops the oldest (counted and reported once, as for a stopped reader);
// a reader leaves the rest in its socket, so that its writers queue them.
constexpr size_t kQueueCeiling = 64u << 20;
std::atomic<size_t> g_writerCeiling{kQueueCeiling};
std::atomic<size_t> g_readerCeiling{kQueueCeiling};

class SocketReader final : public MailslotReader {
 public:
  SocketReader(int sock, int stopFd, uint32_t maxMessage)
      : sock_(sock), stopFd_(stopFd), maxMessage_(maxMessage ? maxMessage : kMaxMessage) {
    drain_ = std::thread([this] { Drain(); });
  }

  ~SocketReader() override {
    Shutdown();
    ::close(stopFd_);
  }

  int Read(void* buf, size_t capacity, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return !queue_.empty() || shutdown_; };
    if (timeoutMs == kMailslotWaitForever) {
      cv_.wait(lock, ready);
    } else if (timeoutMs > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (shutdown_) return Fail(kErrOperationAborted), -1;
    if (queue_.empty()) return Fail(kErrSemTimeout), -1;
    std::vector<char>& front = queue_.front();
    if (front.size() > capacity) return Fail(kErrInsufficientBuffer), -1;
    int n = static_cast<int>(front.size());
    if (n) std::memcpy(buf, front.data(), front.size());
    bytes_ -= front.size() + kQueueOverhead;
    queue_.pop_front();
    if (queue_.empty()) readable_.Reset();
    room_.notify_one();
    return n;
  }

  size_t Pending() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  Waitable& Readable() override { return readable_; }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      cv_.notify_all();
      room_.notify_all();
    }
    // The name goes with the socket, at once: writers' opens fail with 2
    // from now on, and a new reader may take the name, even while the
    // thread that owned this reader is still busy.
    std::lock_guard<std::mutex> closing(closeMutex_);
    if (sock_ < 0) return;
    ReleaseName(sock_);
    uint64_t one = 1;
    ssize_t r = ::write(stopFd_, &one, sizeof one);
    (void)r;
    drain_.join();
    ::close(sock_);
    sock_ = -1;
  }

 private:
  // Takes every datagram off the socket as soon as it arrives, so that the
  // socket's own small queue never holds writers up: up to the reader's
  // ceiling. A full queue leaves the socket alone until the owner has read
  // enough for the next message; writers queue what the socket cannot take.
  void Drain() {
    std::vector<char> buf(kMaxMessage + 1);
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    size_t need = kQueueOverhead;  // room the next message takes
    for (;;) {
      size_t room;
      bool empty;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue takes a message of any size.
        room_.wait(lock, [&] { return shutdown_ || bytes_ == 0 || bytes_ + need <= g_readerCeiling.load(); });
        if (shutdown_) return;
        const size_t ceiling = g_readerCeiling.load();
        room = ceiling > bytes_ ? ceiling - bytes_ : 0;
        empty = bytes_ == 0;
      }
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        ::usleep(1000);  // nothing sensible to do but try again
        continue;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      std::deque<std::vector<char>> batch;
      size_t batchBytes = 0;
      need = kQueueOverhead;
      for (;;) {
        if (room < batchBytes + kMaxMessage + kQueueOverhead && !(empty && batch.empty())) {
          // Near the ceiling: the next message is taken only when it fits.
          ssize_t next = ::recv(sock_, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
          if (next < 0) break;
          const size_t size = static_cast<size_t>(next);
          if (size <= maxMessage_ && batchBytes + size + kQueueOverhead > room) {
            need = size + kQueueOverhead;
            break;
          }
        }
        ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) break;
        if (static_cast<size_t>(n) > maxMessage_) continue;  // too large: dropped
        batch.emplace_back(buf.data(), buf.data() + n);
        batchBytes += static_cast<size_t>(n) + kQueueOverhead;
      }
      if (batch.empty()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& m : batch) queue_.push_back(std::move(m));
      bytes_ += batchBytes;
      readable_.Set();
      cv_.notify_all();
    }
  }

  std::mutex closeMutex_;  // one Shutdown closes the socket
  int sock_;
  int stopFd_;
  size_t maxMessage_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable room_;  // the owner read: the drain may find room
  std::deque<std::vector<char>> queue_;
  size_t bytes_ = 0;  // queued, with kQueueOverhead per message
  bool shutdown_ = false;
  Event readable_{true, false};
  std::thread drain_;
};

// The sending side. Writes never wait on a reader: a message goes straight
// into the reader's socket when that takes it at once, and otherwise joins
// the queue of its destination, which the process's sender thread drains in
// order as the reader takes messages. One destination per mailslot name and
// process, with its connected socket, shared by every writer of that name.
struct Destination {
  std::string name;
  std::string folder;  // the mailslot folder of the root it was opened in
  std::string file;    // the reader's socket file there
  int sock = -1;       // connected socket, or -1 (reader gone, or closed while idle)
  std::deque<std::vector<char>> queue;
  size_t bytes = 0;            // queued bytes, with kQueueOverhead per message
  uint64_t dropped = 0;        // dropped since the last report
  bool droppedBehind = false;  // some of them past the ceiling, from a reader that read
  bool gone = false;           // the reader has gone: writes fail with 2 until it is back
  int64_t goneSinceUs = 0;     // when the reader went, with messages queued for it
  int64_t lastTakenUs = 0;     // when the reader last took a queued message (or the queue began)
  int64_t lastUsedUs = 0;      // when a writer last opened or wrote it
  pid_t process = 0;           // the process whose own mailslot it is, or 0
};

// Per destination, the most a reader that takes nothing may leave queued;
// past it, once the reader has taken nothing for kStallMs, the oldest
// messages go. A message is counted with its bookkeeping.
constexpr size_t kQueueLimit = 8u << 20;
constexpr int kStallMs = 10000;
size_t g_queueLimit = kQueueLimit;
int64_t g_stallUs = int64_t{kStallMs} * 1000;
// At a normal exit, queued messages get this long to go out.
constexpr int kExitFlushMs = 2000;
// The sender thread looks again at least this often, even without news.
constexpr int kSenderPollMs = 100;
// Connected sockets kept for destinations no writer holds and nothing is
// queued for, so that signalling the same process again costs no connect;
// past these the least recently used are closed.
constexpr size_t kIdleSockets = 16;

enum class SendResult { kSent, kFull, kGone };

void DefaultDropReport(const std::string& text) { ReportEvent(nullptr, "mailslot", kEventError, 0, 102, "", text); }

std::atomic<MailslotDropReporter> g_dropReporter{nullptr};

void ReportDrops(const std::vector<std::string>& reports) {
  for (const std::string& text : reports) {
    MailslotDropReporter r = g_dropReporter.load();
    if (r)
      r(text.c_str());
    else
      DefaultDropReport(text);
  }
}

std::string DropText(const Destination& d, uint64_t count, bool gone) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(count));
  return std::string("Mailslot \\\\.\\mailslot\\") + d.name + ": " + buf +
         (gone              ? " message(s) not delivered, its reader has gone.\r\n"
          : d.droppedBehind ? " message(s) dropped, its reader fell too far behind.\r\n"
                            : " message(s) dropped, its reader took none for too long.\r\n");
}

std::atomic<MailslotConnectHook> g_connectHook{nullptr};

// Connects sock to the reader of d: the socket file under the name is
// opened (never through a link) and its owner checked, and the connection
// goes to that very file through its descriptor, so that a reader that
// another user binds under the name meanwhile is never reached. 0, or an
// errno value (ENOENT when there is no reader of a user we trust).
int ConnectChecked(int sock, const Destination& d) {
  const int dir = ::open(d.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int fd = ::openat(dir, d.file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  ::close(dir);
  if (err) return err;
  struct stat st;
  sockaddr_un addr;
  socklen_t len = 0;
  bool trusted = false;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISSOCK(st.st_mode)) {
    err = ENOENT;
  } else if ((err = TrustedReaderUser(st.st_uid, d.process, &trusted)) != 0) {
  } else if (!trusted) {
    err = ENOENT;
  } else {
    if (const MailslotConnectHook hook = g_connectHook.load()) hook(d.name.c_str());
    if (!FileAddress(fd, d.folder, d.file, &addr, &len)) {
      err = ENAMETOOLONG;
    } else if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      err = errno;
    }
  }
  ::close(fd);
  return err;
}

int ConnectTo(const Destination& d) {
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -errno;
  int sndbuf = 1 << 18;
  ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (const int err = ConnectChecked(sock, d)) {
    ::close(sock);
    return -err;
  }
  return sock;
}

uint32_t ConnectError(int err) { return err == ECONNREFUSED || err == ENOENT ? kErrFileNotFound : FromErrno(err); }

class Sender {
 public:
  static Sender& Get() {
    // Never destroyed: the sender thread may still run while the process exits.
    static Sender* s = new Sender;
    return *s;
  }

  // The destination of name, connected; null with the system error set.
  std::shared_ptr<Destination> Open(const std::string& name) {
    // One destination per socket file: the same name in another root is
    // another destination.
    const std::string folder = MailslotFolder();
    const std::string file = FileName(name);
    const std::string key = folder + "/" + file;
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = MonotonicUs();
    auto it = dests_.find(key);
    std::shared_ptr<Destination> d;
    if (it != dests_.end()) {
      d = it->second;
      d->lastUsedUs = now;
      // With messages queued the sender thread follows the reader itself,
      // to one made again under the name as well.
      if (!d->queue.empty()) {
        if (!d->gone) return d;
        if (const int err = Reconnect(*d)) return Fail(ConnectError(err)), nullptr;
        return d;
      }
      // Connecting the shared socket again is one call: it tells whether the
      // reader is still there, and follows one made again under the name.
      if (d->sock >= 0 && ConnectChecked(d->sock, *d) == 0) {
        d->gone = false;
        return d;
      }
      if (d->sock >= 0) ::close(d->sock);
      d->sock = -1;
      d->gone = true;  // its other writers fail with 2 until it is back
    } else {
      d = std::make_shared<Destination>();
      d->name = name;
      d->folder = folder;
      d->file = file;
      d->process = ProcessOfName(name);
      d->lastUsedUs = now;
    }
    PruneIdle(d.get());
    int sock = ConnectTo(*d);
    if (sock < 0) return Fail(ConnectError(-sock)), nullptr;
    d->sock = sock;
    d->gone = false;
    dests_[key] = d;
    return d;
  }

  int Write(const std::shared_ptr<Destination>& d, const void* data, size_t n) {
    std::vector<std::string> reports;
    int result;
    {
      std::lock_guard<std::mutex> lock(mu_);
      result = WriteLocked(*d, data, n, &reports);
    }
    ReportDrops(reports);
    return result;
  }

  // Waits up to timeoutMs for every queue to empty; true when they have.
  bool Flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return drained_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return queued_ == 0; });
  }

  size_t Queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }

  size_t OpenSockets() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& [name, dp] : dests_)
      if (dp->sock >= 0) ++n;
    return n;
  }

  void SetLimits(size_t bytes, int stallMs) {
    std::lock_guard<std::mutex> lock(mu_);
    g_queueLimit = bytes ? bytes : kQueueLimit;
    g_stallUs = int64_t{stallMs > 0 ? stallMs : kStallMs} * 1000;
  }

  void SetCeilings(size_t writerBytes, size_t readerBytes) {
    std::lock_guard<std::mutex> lock(mu_);
    g_writerCeiling = writerBytes ? writerBytes : kQueueCeiling;
    g_readerCeiling = readerBytes ? readerBytes : kQueueCeiling;
  }

 private:
  Sender() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atexit([] { Get().AtExit(); });
    ::pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); }, [] { Get().InChild(); });
  }

  // Connects a destination whose reader had gone: 0 when a reader is there
  // again under the name, else the errno value of the failed connect (ENOENT
  // or ECONNREFUSED for no reader, EMFILE when no descriptor is left, ...),
  // which ConnectError turns into the writer's error.
  int Reconnect(Destination& d) {
    if (d.sock >= 0) ::close(d.sock);
    d.sock = ConnectTo(d);
    if (d.sock < 0) {
      const int err = -d.sock;
      d.sock = -1;
      return err;
    }
    d.gone = false;
    d.goneSinceUs = 0;
    d.lastTakenUs = MonotonicUs();
    return 0;
  }

  // Keeps the descriptors of this process bounded: destinations that no
  // writer holds and that have nothing queued or to report are forgotten
  // when their reader has gone, and closed past the kIdleSockets most
  // recently used. keep is the one being opened.
  void PruneIdle(const Destination* keep) {
    std::vector<std::map<std::string, std::shared_ptr<Destination>>::iterator> idle;
    for (auto it = dests_.begin(); it != dests_.end();) {
      Destination& d = *it->second;
      const bool unused = &d != keep && it->second.use_count() == 1 && d.queue.empty() && d.dropped == 0;
      if (unused && d.sock < 0) {
        it = dests_.erase(it);
        continue;
      }
      if (unused) idle.push_back(it);
      ++it;
    }
    if (idle.size() < kIdleSockets) return;
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a->second->lastUsedUs < b->second->lastUsedUs; });
    for (size_t i = 0; i + kIdleSockets - 1 < idle.size(); ++i) {
      ::close(idle[i]->second->sock);
      dests_.erase(idle[i]);
    }
  }

  int WriteLocked(Destination& d, const void* data, size_t n, std::vector<std::string>* reports) {
    if (n > kMaxMessage) return Fail(kErrInvalidParameter), -1;
    const int64_t now = MonotonicUs();
    d.lastUsedUs = now;
    // A reader made again under the name takes the writes of its writers.
    // A connect that failed for want of a descriptor says so, not "no reader".
    if (d.gone) {
      if (const int err = Reconnect(d)) return Fail(ConnectError(err)), -1;
    }
    if (d.queue.empty()) {
      SendResult r = SendOne(d, data, n);
      int err = 0;
      if (r == SendResult::kGone && (err = Reconnect(d)) == 0) r = SendOne(d, data, n);
      switch (r) {
        case SendResult::kSent: return static_cast<int>(n);
        case SendResult::kGone: MarkGone(d, reports); return Fail(err ? ConnectError(err) : kErrFileNotFound), -1;
        case SendResult::kFull:
          d.lastTakenUs = now;  // the wait for the reader begins
          break;
      }
    }
    const char* p = static_cast<const char*>(data);
    try {
      d.queue.emplace_back(p, p + n);
    } catch (const std::bad_alloc&) {
      return Fail(kErrNotEnoughMemory), -1;
    }
    d.bytes += n + kQueueOverhead;
    ++queued_;
    Trim(d, now);
    StartOrWake();
    return static_cast<int>(n);
  }

  // A queue keeps the newest messages up to the ceiling, and a reader that
  // has taken nothing for kStallMs only the newest g_queueLimit bytes; the
  // dropped are counted for the report.
  void Trim(Destination& d, int64_t now) {
    const size_t ceiling = g_writerCeiling.load();
    const bool stalled = d.bytes > g_queueLimit && now - d.lastTakenUs >= g_stallUs;
    const size_t keep = stalled && g_queueLimit < ceiling ? g_queueLimit : ceiling;
    while (d.bytes > keep && d.queue.size() > 1) {
      d.bytes -= d.queue.front().size() + kQueueOverhead;
      d.queue.pop_front();
      --queued_;
      ++d.dropped;
      if (!stalled) d.droppedBehind = true;
    }
  }

  // One non-blocking send on the destination's socket.
  SendResult SendOne(Destination& d, const void* data, size_t n) {
    if (d.sock < 0) return SendResult::kGone;
    for (;;) {
      ssize_t r = ::send(d.sock, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) return SendResult::kSent;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::kFull;
      return SendResult::kGone;  // refused, reset, not connected, or worse
    }
  }

  // The reader has gone and no reader came back in time: what is queued
  // cannot be delivered.
  void MarkGone(Destination& d, std::vector<std::string>* reports) {
    uint64_t lost = d.dropped + d.queue.size();
    if (lost) reports->push_back(DropText(d, lost, true));
    queued_ -= d.queue.size();
    d.queue.clear();
    d.bytes = 0;
    d.dropped = 0;
    d.droppedBehind = false;
    d.gone = true;
    d.goneSinceUs = 0;
    if (d.sock >= 0) ::close(d.sock);
    d.sock = -1;
    if (queued_ == 0) drained_.notify_all();
  }

  void StartOrWake() {
    if (!running_) {
      try {
        std::thread([this] { Run(); }).detach();
        running_ = true;
      } catch (...) {
        return;  // tried again at the next queued message
      }
    }
    work_.notify_one();
    if (polling_) {
      uint64_t one = 1;
      ssize_t r = ::write(wakeFd_, &one, sizeof one);
      (void)r;
    }
  }

  // Sends what one destination's reader takes now; true when its reader
  // has taken all. A reader found gone keeps its queue for kStallMs, for a
  // reader made again under the name, which then gets it in order.
  bool Drain(Destination& d, int64_t now, std::vector<std::string>* reports) {
    if (d.gone && Reconnect(d) != 0) {
      if (now - d.goneSinceUs >= g_stallUs) MarkGone(d, reports);
      return d.queue.empty();
    }
    while (!d.queue.empty()) {
      std::vector<char>& m = d.queue.front();
      SendResult r = SendOne(d, m.data(), m.size());
      if (r == SendResult::kGone && Reconnect(d) == 0) r = SendOne(d, m.data(), m.size());
      if (r == SendResult::kFull) {
        Trim(d, now);
        return false;
      }
      if (r == SendResult::kGone) {
        if (d.sock >= 0) ::close(d.sock);
        d.sock = -1;
        d.gone = true;
        d.goneSinceUs = now;
        return false;
      }
      d.bytes -= m.size() + kQueueOverhead;
      d.queue.pop_front();
      --queued_;
      d.lastTakenUs = now;
    }
    return true;
  }

  // The sender thread: sends what the readers take, retries what they do
  // not yet take, and follows a reader made again under the same name.
  void Run() {
    // Kept in the sender, not on the thread's stack: a child of fork has no
    // such thread, and what only its stack held would count as leaked there.
    std::vector<pollfd>& fds = pollFds_;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return queued_ > 0; });
      std::vector<std::string> reports;
      fds.clear();
      bool waiting = false;  // a destination whose reader has gone is looked at again
      std::vector<std::shared_ptr<Destination>> busy;
      for (auto& [name, dp] : dests_)
        if (!dp->queue.empty()) busy.push_back(dp);
      const int64_t now = MonotonicUs();
      for (auto& dp : busy) {
        Destination& d = *dp;
        if (Drain(d, now, &reports)) {
          if (d.dropped) {
            reports.push_back(DropText(d, d.dropped, false));
            d.dropped = 0;
            d.droppedBehind = false;
          }
        } else if (d.gone) {
          waiting = true;
        } else {
          fds.push_back({d.sock, POLLOUT, 0});
        }
      }
      busy.clear();
      if (queued_ == 0) drained_.notify_all();
      if (!reports.empty()) {
        lock.unlock();
        ReportDrops(reports);
        lock.lock();
      }
      if (fds.empty() && !waiting) continue;
      // Wait until a blocked reader takes more, new work comes, or a while.
      fds.push_back({wakeFd_, POLLIN, 0});
      polling_ = true;
      lock.unlock();
      int r = ::poll(fds.data(), fds.size(), kSenderPollMs);
      if (r > 0 && fds.back().revents) {
        uint64_t v;
        ssize_t n = ::read(wakeFd_, &v, sizeof v);
        (void)n;
      }
      lock.lock();
      polling_ = false;
    }
  }

  void AtExit() {
    if (Flush(kExitFlushMs)) return;
    // What is still queued is counted and taken out of the queues at once,
    // so the sender thread, which goes on meanwhile, sends none of what the
    // report calls lost.
    std::vector<std::string> reports;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [name, dp] : dests_) {
        Destination& d = *dp;
        uint64_t lost = d.dropped + d.queue.size();
        if (lost) reports.push_back(DropText(d, lost, d.gone));
        queued_ -= d.queue.size();
        d.queue.clear();
        d.bytes = 0;
        d.dropped = 0;
        d.droppedBehind = false;
      }
    }
    ReportDrops(reports);
  }

  // A child of fork has no sender thread, and the messages queued are the
  // parent's to send: the child starts with empty queues.
  void InChild() {
    new (&mu_) std::mutex;
    new (&work_) std::condition_variable;
    new (&drained_) std::condition_variable;
    for (auto& [name, dp] : dests_) {
      dp->queue.clear();
      dp->bytes = 0;
      dp->dropped = 0;
      dp->droppedBehind = false;
    }
    queued_ = 0;
    running_ = false;
    polling_ = false;
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::map<std::string, std::shared_ptr<Destination>> dests_;
  size_t queued_ = 0;
  bool running_ = false;
  bool polling_ = false;
  int wakeFd_ = -1;
  std::vector<pollfd> pollFds_;  // the sender thread's
};

class SocketWriter final : public MailslotWriter {
 public:
  explicit SocketWriter(std::shared_ptr<Destination> d) : dest_(std::move(d)) {}

  int Write(const void* data, size_t n) override { return Sender::Get().Write(dest_, data, n); }

 private:
  std::shared_ptr<Destination> dest_;
};

// The reading socket of a mailslot, bound to its name: the descriptor, or
// -1 with the system error set.
int BindReaderSocket(const std::string& path) {
  std::string name;
  if (uint32_t err = ParsePath(path, &name)) return Fail(err), -1;
  const std::string folder = RootFolder("mailslot");
  const std::string file = FileName(name);
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return FailErrno(errno), -1;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } dirCloser{dir};
  sockaddr_un addr;
  socklen_t len = 0;
  if (!FolderAddress(dir, folder, file, &addr, &len)) return Fail(kErrFilenameExcedRange), -1;
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return FailErrno(errno), -1;
  int rcvbuf = 1 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  NameLock lock(file);
  int rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len);
  uint32_t err = rc == 0 ? 0 : errno == EADDRINUSE ? kErrAlreadyExists : FromErrno(errno);
  if (err == kErrAlreadyExists) {
    err = FreeName(dir, folder, file);
    if (err == 0) {
      rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len);
      if (rc != 0) err = errno == EADDRINUSE ? kErrAlreadyExists : FromErrno(errno);
    }
  }
  struct stat st;
  if (err == 0 && ::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = FromErrno(errno);
  if (err) {
    ::close(sock);
    return Fail(err), -1;
  }
  // Every user may write to a mailslot.
  ::fchmodat(dir, file.c_str(), 0666, 0);
  HoldName(sock, folder + "/" + file, st);
  return sock;
}

}  // namespace

std::unique_ptr<DirectMailslot> DirectMailslot::Create(const std::string& path, uint32_t maxMessage) {
  int sock = BindReaderSocket(path);
  if (sock < 0) return nullptr;
  return std::unique_ptr<DirectMailslot>(new DirectMailslot(sock, maxMessage ? maxMessage : kMaxMessage));
}

DirectMailslot::~DirectMailslot() {
  ReleaseName(fd_);
  ::close(fd_);
}

int DirectMailslot::TryRead(void* buf, size_t capacity) {
  if (IsShutDown()) return Fail(kErrOperationAborted), -1;
  if (capacity < maxMessage_) return Fail(kErrInsufficientBuffer), -1;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, capacity, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (IsShutDown()) return Fail(kErrOperationAborted), -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(kErrSemTimeout), -1;
      return FailErrno(errno), -1;
    }
    if (static_cast<size_t>(n) > maxMessage_) continue;  // too large: dropped
    return static_cast<int>(n);
  }
}

void DirectMailslot::Shutdown() {
  if (shutdown_.exchange(true, std::memory_order_acq_rel)) return;
  ReleaseName(fd_);
  // The shutdown wakes every poll already waiting on the socket. Then an
  // event that stays signalled takes the socket's place under the same
  // number: the socket, and with it the name, goes as soon as those polls
  // have returned, and every later poll of the number returns at once.
  ::shutdown(fd_, SHUT_RDWR);
  int stop = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop >= 0) {
    ::dup3(stop, fd_, O_CLOEXEC);
    ::close(stop);
  }
}

std::unique_ptr<MailslotReader> MailslotReader::Create(const std::string& path, uint32_t maxMessage) {
  int sock = BindReaderSocket(path);
  if (sock < 0) return nullptr;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    int err = errno;
    ::close(sock);
    return FailErrno(err), nullptr;
  }
  return std::make_unique<SocketReader>(sock, stopFd, maxMessage);
}

std::unique_ptr<MailslotWriter> MailslotWriter::Open(const std::string& path) {
  std::string name;
  if (uint32_t err = ParsePath(path, &name)) return Fail(err), nullptr;
  std::shared_ptr<Destination> d = Sender::Get().Open(name);
  if (!d) return nullptr;
  return std::make_unique<SocketWriter>(std::move(d));
}

bool FlushMailslots(int timeoutMs) { return Sender::Get().Flush(timeoutMs); }

size_t QueuedMailslotMessages() { return Sender::Get().Queued(); }

size_t MailslotSocketsOpen() { return Sender::Get().OpenSockets(); }

void SetMailslotQueueLimits(size_t bytes, int stallMs) { Sender::Get().SetLimits(bytes, stallMs); }

void SetMailslotQueueCeilings(size_t writerBytes, size_t readerBytes) {
  Sender::Get().SetCeilings(writerBytes, readerBytes);
}

void SetMailslotDropReporter(MailslotDropReporter reporter) { g_dropReporter = reporter; }

void SetMailslotConnectHook(MailslotConnectHook hook) { g_connectHook = hook; }

}  // namespace plat
