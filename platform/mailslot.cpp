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

// The socket address of a mailslot of this instance: a socket file in the
// every-user folder "mailslot" of the root. A file (not an abstract name)
// has an owner, which writers check, and a sticky folder keeps other users
// from removing or replacing it.
socklen_t MakeAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string folder = RootFolder("mailslot") + "/";
  std::string text = folder + EncodeObjectName(name);
  if (text.size() + 1 > sizeof addr->sun_path) {
    // Too long for an address: the name's hash stands in for it.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
      h ^= c;
      h *= 1099511628211ull;
    }
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    text = folder + "#" + hex;
  }
  const size_t room = sizeof addr->sun_path - 1;
  std::memcpy(addr->sun_path, text.data(), text.size() < room ? text.size() : room);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr->sun_path) + 1);
}

// Whether the socket under a mailslot's address is a reader that may have
// this process's messages: one of the instance's owner, of the superuser or
// of our own user. Another user's reader (one that took a name while the
// service's reader was down) is no reader of ours.
bool TrustedReader(const sockaddr_un& addr) {
  struct stat st;
  return ::lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && TrustedPeer(st.st_uid);
}

// A name held by a socket file: a reader of a trusted user keeps it, and
// so does a reader of another user unless we are the instance's owner.
// The file of a reader that ended, and one that another user holds against
// the instance, are removed: true when the name is free to take.
bool MayTakeName(const sockaddr_un& addr) {
  struct stat st;
  if (::lstat(addr.sun_path, &st) != 0) return errno == ENOENT;
  if (S_ISSOCK(st.st_mode)) {
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // A reader that lets no one write to it yet (it is being made) is alive.
    const bool alive = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EACCES;
    ::close(probe);
    if (alive && (TrustedPeer(st.st_uid) || !OwnsInstance())) return false;
  }
  return ::unlink(addr.sun_path) == 0 || errno == ENOENT;
}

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

void HoldName(int sock, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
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
  sockaddr_un addr{};
  socklen_t addrLen = 0;
  int sock = -1;  // connected socket, or -1 (reader gone, or closed while idle)
  std::deque<std::vector<char>> queue;
  size_t bytes = 0;            // queued bytes, with kQueueOverhead per message
  uint64_t dropped = 0;        // dropped since the last report
  bool droppedBehind = false;  // some of them past the ceiling, from a reader that read
  bool gone = false;           // the reader has gone: writes fail with 2 until it is back
  int64_t goneSinceUs = 0;     // when the reader went, with messages queued for it
  int64_t lastTakenUs = 0;     // when the reader last took a queued message (or the queue began)
  int64_t lastUsedUs = 0;      // when a writer last opened or wrote it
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

int ConnectTo(const Destination& d) {
  if (!TrustedReader(d.addr)) return -ENOENT;
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -errno;
  int sndbuf = 1 << 18;
  ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&d.addr), d.addrLen) != 0) {
    int err = errno;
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
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = MonotonicUs();
    auto it = dests_.find(name);
    std::shared_ptr<Destination> d;
    if (it != dests_.end()) {
      d = it->second;
      d->lastUsedUs = now;
      // With messages queued the sender thread follows the reader itself,
      // to one made again under the name as well.
      if (!d->queue.empty()) {
        if (!d->gone) return d;
        if (Reconnect(*d)) return d;
        return Fail(kErrFileNotFound), nullptr;
      }
      // Connecting the shared socket again is one call: it tells whether the
      // reader is still there, and follows one made again under the name.
      if (d->sock >= 0 && TrustedReader(d->addr) &&
          ::connect(d->sock, reinterpret_cast<const sockaddr*>(&d->addr), d->addrLen) == 0) {
        d->gone = false;
        return d;
      }
      if (d->sock >= 0) ::close(d->sock);
      d->sock = -1;
      d->gone = true;  // its other writers fail with 2 until it is back
    } else {
      d = std::make_shared<Destination>();
      d->name = name;
      d->addrLen = MakeAddress(name, &d->addr);
      d->lastUsedUs = now;
    }
    PruneIdle(d.get());
    int sock = ConnectTo(*d);
    if (sock < 0) return Fail(ConnectError(-sock)), nullptr;
    d->sock = sock;
    d->gone = false;
    dests_[name] = d;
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

  // Connects a destination whose reader had gone; true when a reader is
  // there again under the name.
  bool Reconnect(Destination& d) {
    if (d.sock >= 0) ::close(d.sock);
    d.sock = ConnectTo(d);
    if (d.sock < 0) {
      d.sock = -1;
      return false;
    }
    d.gone = false;
    d.goneSinceUs = 0;
    d.lastTakenUs = MonotonicUs();
    return true;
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
    if (d.gone && !Reconnect(d)) return Fail(kErrFileNotFound), -1;
    if (d.queue.empty()) {
      SendResult r = SendOne(d, data, n);
      if (r == SendResult::kGone && Reconnect(d)) r = SendOne(d, data, n);
      switch (r) {
        case SendResult::kSent: return static_cast<int>(n);
        case SendResult::kGone: MarkGone(d, reports); return Fail(kErrFileNotFound), -1;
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
    if (d.gone && !Reconnect(d)) {
      if (now - d.goneSinceUs >= g_stallUs) MarkGone(d, reports);
      return d.queue.empty();
    }
    while (!d.queue.empty()) {
      std::vector<char>& m = d.queue.front();
      SendResult r = SendOne(d, m.data(), m.size());
      if (r == SendResult::kGone && Reconnect(d)) r = SendOne(d, m.data(), m.size());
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
    std::vector<pollfd> fds;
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
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return FailErrno(errno), -1;
  int rcvbuf = 1 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_un addr;
  socklen_t len = MakeAddress(name, &addr);
  int rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno == EADDRINUSE && MayTakeName(addr)) rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0) {
    int err = errno;
    ::close(sock);
    return Fail(err == EADDRINUSE ? kErrAlreadyExists : FromErrno(err)), -1;
  }
  // Every user may write to a mailslot.
  ::chmod(addr.sun_path, 0666);
  HoldName(sock, addr.sun_path);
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

}  // namespace plat
