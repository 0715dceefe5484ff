// Message pipes over AF_UNIX SOCK_SEQPACKET sockets (see pipe.h).
#include "platform/pipe.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/root.h"

namespace plat {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string SafePart(const std::string& part) {
  if (part == ".") return "%2E";
  if (part == "..") return "%2E%2E";
  return EncodeObjectName(Lower(part));
}

std::string Hashed(const std::string& s) {
  char buf[24];
  snprintf(buf, sizeof buf, "#%016zx", std::hash<std::string>{}(Lower(s)));
  return buf;
}

bool SplitPipeName(const std::string& name, std::string* host, std::string* pipe) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (name.size() < 3 || !isSep(name[0]) || !isSep(name[1])) return false;
  size_t hostEnd = 2;
  while (hostEnd < name.size() && !isSep(name[hostEnd])) ++hostEnd;
  if (hostEnd == 2 || hostEnd + 6 > name.size()) return false;
  if (Lower(name.substr(hostEnd + 1, 4)) != "pipe" || !isSep(name[hostEnd + 5])) return false;
  *host = name.substr(2, hostEnd - 2);
  *pipe = name.substr(hostEnd + 6);
  return !pipe->empty();
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Waits for events on fd until the deadline: revents, 0 on time-out.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, timeoutMs);
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// A host folder holds every user's servers, so it is trusted only as the
// root's every-user folders are: a folder (not a link) of this process's user
// or of the superuser, and sticky (or writable by its owner alone), so that
// no user removes or replaces another's pipe. A folder that another user
// made first could hold that user's server under any pipe name. 0, or -1
// with 5 (refused) or 2 (missing, when not made).
int CheckHostFolder(const std::string& dir, bool make) {
  if (make) {
    if (mkdir(dir.c_str(), 0700) == 0) {
      chmod(dir.c_str(), 01777);
    } else if (errno != EEXIST) {
      return FailErrno(errno), -1;
    }
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return FailErrno(errno), -1;
  if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) return Fail(kErrAccessDenied), -1;
  if (!(st.st_mode & S_ISVTX) && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    // Our own folder that is open to every user without the sticky bit: closed.
    if (st.st_uid != geteuid() || chmod(dir.c_str(), 01777) != 0) return Fail(kErrAccessDenied), -1;
  }
  if (make && st.st_uid == geteuid() && (st.st_mode & 07777) != 01777) chmod(dir.c_str(), 01777);
  return 0;
}

// The user of the process at the other end of a connected socket, or
// (uid_t)-1 when unknown.
uid_t PeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

// A user as the system log names one: "name (uid)", or the uid alone.
std::string UserText(uid_t uid) {
  char buf[1024];
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
    return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  return std::to_string(uid);
}

// Clears a pipe's name of what stands there and is no live server (st:
// its lstat). A socket file of a server that ended is removed. Anything else
// (a folder, a file, a link) is moved aside to "<name>.aside-XXXXXX" in the
// same folder, never followed or emptied: whatever another user keeps there
// stays theirs. The sticky host folder lets only the entry's owner, the
// folder's owner and the superuser do either; anyone else gets 5, and the
// system log names the entry and its owner. 0, or -1 with the system error.
int TakeName(const std::string& path, const struct stat& st) {
  int rc;
  if (S_ISSOCK(st.st_mode)) {
    rc = unlink(path.c_str());
  } else {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(st.st_ino) ^
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(&st));
    rc = -1;
    errno = EEXIST;
    for (int attempt = 0; attempt < 100 && rc != 0 && errno == EEXIST; ++attempt) {
      std::string aside = path + ".aside-";
      for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245u + 12345u + static_cast<unsigned>(attempt);
        aside += kLetters[(seed >> 16) % (sizeof kLetters - 1)];
      }
      rc = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    }
  }
  if (rc == 0 || errno == ENOENT) return 0;
  const int e = errno;
  if (e == EPERM || e == EACCES) {
    const char* kind = S_ISSOCK(st.st_mode)  ? "a socket"
                       : S_ISDIR(st.st_mode) ? "a folder"
                       : S_ISLNK(st.st_mode) ? "a symbolic link"
                                             : "a file";
    const std::string text = "the pipe \"" + path + "\" cannot be served: " + kind + " of user " + UserText(st.st_uid) +
                             " stands at its name, and user " + UserText(geteuid()) + " may not remove it";
    ReportEvent(nullptr, "pipe", kEventError, 0, 102, "", text);
    return Fail(kErrAccessDenied), -1;
  }
  return FailErrno(e), -1;
}

}  // namespace

std::string PipeSocketPath(const std::string& pipeName) {
  std::string host, pipe;
  if (!SplitPipeName(pipeName, &host, &pipe)) {
    Fail(kErrInvalidName);
    return "";
  }
  std::string base = RootFolder("pipe");
  std::string h = SafePart(host), p = SafePart(pipe);
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (base.size() + 2 + h.size() + p.size() > kMax) h = Hashed(host);
  if (base.size() + 2 + h.size() + p.size() > kMax) p = Hashed(pipe);
  if (base.size() + 2 + h.size() + p.size() > kMax) {
    Fail(kErrFilenameExcedRange);
    return "";
  }
  return base + "/" + h + "/" + p;
}

int PipeOpen(const std::string& pipeName) {
  std::string host, pipe;
  std::string path = PipeSocketPath(pipeName);
  if (path.empty()) return -1;
  SplitPipeName(pipeName, &host, &pipe);
  const bool local = host == ".";
  const uint32_t missing = local ? kErrFileNotFound : kErrBadNetPath;
  if (CheckHostFolder(path.substr(0, path.rfind('/')), false) != 0) {
    if (GetLastError() == kErrAccessDenied) return -1;
    return Fail(missing), -1;
  }
  // What stands at the name is looked at without following it, and the
  // connection goes to that very entry (through its descriptor), so that no
  // link or entry swapped in between sends the requests elsewhere. A link is
  // never followed, and only a socket of a trusted user is a server.
  const int entry = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (entry < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Fail(missing), -1;
    return FailErrno(e), -1;
  }
  struct stat st;
  if (fstat(entry, &st) != 0) {
    const int e = errno;
    close(entry);
    return FailErrno(e), -1;
  }
  if (S_ISLNK(st.st_mode) || !TrustedPeer(st.st_uid)) {
    close(entry);
    return Fail(kErrAccessDenied), -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    close(entry);
    return Fail(missing), -1;
  }
  sockaddr_un addr;
  char viaEntry[64];
  snprintf(viaEntry, sizeof viaEntry, "/proc/self/fd/%d", entry);
  // Without /proc the checked name itself is used: its folder is sticky, so
  // only its trusted owner (or the folder's) could have replaced it since.
  FillAddress(access(viaEntry, F_OK) == 0 ? viaEntry : path, &addr);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    close(entry);
    return FailErrno(e), -1;
  }
  int buf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const int connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  close(entry);
  if (connected != 0) {
    close(fd);
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return Fail(missing), -1;
    if (e == EAGAIN) return Fail(kErrPipeBusy), -1;
    return FailErrno(e), -1;
  }
  // A server of another user (one that took the name while the service's
  // server was down) is no server of this instance: its answers are not taken.
  if (!TrustedPeer(PeerUser(fd))) {
    close(fd);
    return Fail(kErrAccessDenied), -1;
  }
  return fd;
}

long PipeTransact(int fd, const void* request, size_t length, void* reply, size_t capacity, int timeoutMs,
                  int* armedMs) {
  // One transaction is one request and its own reply. A message that waits
  // already (an earlier request's late or second answer) would be taken as
  // this request's reply, and every later answer would be one behind: the
  // pipe is out of step, the transaction fails with 231 and the caller
  // opens the pipe anew. A server that hung up fails it with 109.
  char look;
  const ssize_t waiting = recv(fd, &look, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (waiting > 0) return Fail(kErrPipeBusy), -1;
  if (waiting == 0) {
    // An empty message waiting, or the server's end closed.
    if (WaitFor(fd, POLLIN, 0) & (POLLHUP | POLLRDHUP | POLLERR)) return Fail(kErrBrokenPipe), -1;
    return Fail(kErrPipeBusy), -1;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail(kErrBrokenPipe), -1;
  // The request goes at once; only a full socket waits for room, in poll.
  ssize_t sent = send(fd, request, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (WaitFor(fd, POLLOUT, timeoutMs) == 0) return Fail(kErrWsaTimedOut), -1;
    sent = send(fd, request, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail(kErrWsaTimedOut), -1;
  }
  if (sent < 0 || static_cast<size_t>(sent) != length) return Fail(kErrBrokenPipe), -1;
  // The reply is awaited in recv itself, under the socket's receive
  // time-out: one system call instead of poll and recv. The time-out is set
  // only when it differs from the one set before (*armedMs).
  const int wanted = timeoutMs < 0 ? 0 : timeoutMs;
  if (!armedMs || *armedMs != wanted) {
    timeval tv{wanted / 1000, (wanted % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return FailErrno(errno), -1;
    if (armedMs) *armedMs = wanted;
  }
  ssize_t got;
  do got = recv(fd, reply, capacity, MSG_TRUNC);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(kErrWsaTimedOut), -1;
    return Fail(kErrBrokenPipe), -1;
  }
  // 0 bytes: an empty reply, or the server's end closed (told by a look).
  if (got == 0 && (WaitFor(fd, POLLIN, 0) & (POLLHUP | POLLRDHUP | POLLERR))) return Fail(kErrBrokenPipe), -1;
  if (static_cast<size_t>(got) > capacity) return Fail(kErrMoreData), -1;
  return got;
}

int PipeLookForStray(int fd, int waitMs) {
  const int ev = WaitFor(fd, POLLIN, waitMs);
  if (!(ev & POLLIN)) return 0;
  char look;
  const ssize_t waiting = recv(fd, &look, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (waiting > 0 || (waiting == 0 && !(WaitFor(fd, POLLIN, 0) & (POLLHUP | POLLRDHUP | POLLERR))))
    return Fail(kErrPipeBusy), -1;
  return 0;
}

void PipeClose(int fd) {
  if (fd >= 0) close(fd);
}

int PipeCreate(const std::string& pipeName) {
  std::string path = PipeSocketPath(pipeName);
  if (path.empty()) return -1;
  std::string dir = path.substr(0, path.rfind('/'));
  if (CheckHostFolder(dir, true) != 0) return -1;
  sockaddr_un addr;
  FillAddress(path, &addr);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno(errno), -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      int e = errno;
      close(fd);
      return FailErrno(e), -1;
    }
    // A live server answers a connect; a stale file of one that ended does
    // not. A live server of another user holds the name against the
    // instance: its owner takes the name back. Anything else at the name
    // (a folder, a file or a link another user made in the every-user host
    // folder) is no server either.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      close(fd);
      return FailErrno(e), -1;
    }
    if (S_ISSOCK(st.st_mode)) {
      int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (alive && !TrustedPeer(PeerUser(probe)) && OwnsInstance()) alive = false;
      if (probe >= 0) close(probe);
      if (alive) {
        close(fd);
        return Fail(kErrPipeBusy), -1;
      }
    }
    if (TakeName(path, st) != 0) {
      close(fd);
      return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      close(fd);
      return (e == EADDRINUSE ? Fail(kErrPipeBusy) : FailErrno(e)), -1;
    }
  }
  chmod(path.c_str(), 0666);
  if (listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    return FailErrno(e), -1;
  }
  return fd;
}

int PipeAccept(int listenFd, int timeoutMs) {
  int ev = WaitFor(listenFd, POLLIN, timeoutMs);
  if (ev == 0) return Fail(kErrWaitTimeout), -1;
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return FailErrno(errno), -1;
  int buf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

int PipeReadMessage(int fd, std::string* msg, int timeoutMs) {
  // A message already waiting is taken without a wait in poll.
  char probe;
  ssize_t size = recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(kErrBrokenPipe), -1;
  if (size <= 0) {
    // Nothing yet, or 0 bytes: an empty message or the client's end closed.
    int ev = WaitFor(fd, POLLIN, size == 0 ? 0 : timeoutMs);
    if (size < 0) {
      if (ev == 0) return Fail(kErrWaitTimeout), -1;
      size = recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (size < 0) return Fail(kErrBrokenPipe), -1;
    }
    if (size == 0 && (ev & (POLLHUP | POLLRDHUP | POLLERR))) return Fail(kErrBrokenPipe), -1;
  }
  msg->resize(static_cast<size_t>(size));
  ssize_t got = recv(fd, msg->data(), msg->size() ? msg->size() : 1, MSG_DONTWAIT);
  if (got < 0) return Fail(kErrBrokenPipe), -1;
  msg->resize(static_cast<size_t>(got));
  return 0;
}

int PipeWriteMessage(int fd, const void* data, size_t length, int timeoutMs) {
  // The message goes at once; only a full socket waits for room, in poll.
  ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (WaitFor(fd, POLLOUT, timeoutMs) == 0) return Fail(kErrWaitTimeout), -1;
    sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (sent < 0 || static_cast<size_t>(sent) != length) return Fail(kErrBrokenPipe), -1;
  return 0;
}

void PipeDestroy(int listenFd, const std::string& pipeName) {
  std::string path = PipeSocketPath(pipeName);
  if (!path.empty()) unlink(path.c_str());
  if (listenFd >= 0) close(listenFd);
}

}  // namespace plat
