#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

namespace {

constexpr const char* kDefaultRoot = "/dev/shm/cdxplat";
constexpr mode_t kRootMode = 0755;
constexpr mode_t kEveryUserMode = 01777;
constexpr const char* kEveryUserKinds[] = {"shm", "mutex", "pipe", "mailslot"};

bool EveryUserKind(const char* kind) {
  for (const char* k : kEveryUserKinds)
    if (std::strcmp(kind, k) == 0) return true;
  return false;
}

// A root is trusted when this process's user or the superuser owns it: only
// they can then add, remove or replace what lies in it.
bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string UserName(uid_t uid) {
  char buf[1024];
  passwd pw;
  passwd* found = nullptr;
  std::string name = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found ? found->pw_name : "";
  return name.empty() ? std::to_string(uid) : name + " (" + std::to_string(uid) + ")";
}

[[noreturn]] void Refuse(const std::string& root, const std::string& why) {
  char text[PATH_MAX + 512];
  std::snprintf(text, sizeof text, "the instance root \"%s\" is refused: %s", root.c_str(), why.c_str());
  std::fprintf(stderr, "%s\n", text);
  ::syslog(LOG_ERR, "%s", text);
  std::fflush(nullptr);
  std::_Exit(1);
}

// An every-user folder: world-writable and sticky, so that no user removes
// or replaces another's object.
void MakeEveryUserFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != kEveryUserMode)
      ::chmod(path.c_str(), kEveryUserMode);
  }
}

// A new root: only inside an existing directory, with the folders of the
// every-user objects, then opened to every user for reading.
void MakeRoot(const std::string& root) {
  const size_t slash = root.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    Refuse(root, "its parent directory \"" + parent + "\" does not exist");
  if (::mkdir(root.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;  // made meanwhile by another process: checked by the caller
    Refuse(root, std::string("it cannot be created: ") + std::strerror(errno));
  }
  for (const char* kind : kEveryUserKinds) MakeEveryUserFolder(root + "/" + kind);
  // This machine's pipe host folder ("." in pipe.h's form) is the root
  // owner's from the start: a host folder that another user made first is
  // refused, and would leave the service without pipes.
  MakeEveryUserFolder(root + "/pipe/%2E");
  ::chmod(root.c_str(), kRootMode);
}

bool OwnOrRoot(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether a user other than the superuser and this process's may change a
// folder's entries (a folder of another user's, or one its group or every
// user may write, such as /tmp).
bool OthersMayWrite(const struct stat& folder) {
  return !OwnOrRoot(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Walks the folders that lead to the root's last component one at a time,
// as the debug trace's file is opened: a symbolic link is followed only when
// the superuser or this process's user made it in a folder that no one else
// may write (as /bin -> usr/bin is), and its target is then walked by the
// same rules; a folder that another user made in a folder they may write
// (one planted in /tmp under the name that was meant) is not gone through
// either. Otherwise that user could point the root, and all that is made in
// it, into any folder. "" when the way is sound (or ends early: what is
// missing is the later checks' to report; *whole is then false), else why
// it is not.
std::string UnsoundWay(const std::string& root, bool* whole) {
  *whole = false;
  std::string rest = root;
  int dir = ::open(rest.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "";
  auto done = [&](const std::string& why) {
    ::close(dir);
    return why;
  };
  int links = 0;
  for (;;) {
    while (rest.starts_with('/')) rest.erase(0, 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      *whole = true;  // rest is the root's own name
      break;
    }
    const std::string name = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (name == ".") continue;
    struct stat folder, st;
    if (::fstat(dir, &folder) != 0) return done("");
    const int next = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return done("");
    if (::fstat(next, &st) != 0) {
      ::close(next);
      return done("");
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(next, "", target, sizeof target);
      ::close(next);
      if (!OwnOrRoot(st.st_uid) || OthersMayWrite(folder))
        return done("its path goes through \"" + name + "\", a symbolic link of user " + UserName(st.st_uid) +
                    " in a folder that other users may change");
      if (n <= 0 || size_t(n) >= sizeof target || ++links > 40) return done("its path has too many links");
      rest = std::string(target, size_t(n)) + "/" + rest;
      if (target[0] == '/') {
        const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) return done("");
        ::close(dir);
        dir = top;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(next);
      return done("");
    }
    if (name != ".." && !OwnOrRoot(st.st_uid) && OthersMayWrite(folder)) {
      ::close(next);
      return done("its path goes through \"" + name + "\", a folder of user " + UserName(st.st_uid) +
                  " in a folder that other users may change");
    }
    ::close(dir);
    dir = next;
  }
  return done("");
}

// The way to the root is walked once per root setting: every folder on it
// that passed may be changed only by the superuser or this process's user.
void CheckWay(const std::string& root) {
  // Never destroyed: another thread may still ask for the root while the
  // process exits.
  static std::mutex& cacheMutex = *new std::mutex;
  static std::string& checked = *new std::string;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (!checked.empty() && checked == root) return;
  }
  bool whole = false;
  const std::string why = UnsoundWay(root, &whole);
  if (!why.empty()) Refuse(root, why);
  if (!whole) return;  // walked again once what is missing is there
  std::lock_guard<std::mutex> lock(cacheMutex);
  checked = root;
}

// Makes the root when missing and refuses one that other users could change.
void CheckRoot(const std::string& root) {
  CheckWay(root);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) Refuse(root, std::strerror(errno));
    MakeRoot(root);
    if (::lstat(root.c_str(), &st) != 0) Refuse(root, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (!TrustedOwner(st.st_uid))
      Refuse(root, "it is a symbolic link of user " + UserName(st.st_uid) + ", not of " + UserName(::geteuid()) +
                       ", the user of this process");
    if (::stat(root.c_str(), &st) != 0) Refuse(root, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) Refuse(root, "it is not a directory");
  if (!TrustedOwner(st.st_uid))
    Refuse(root, "it belongs to user " + UserName(st.st_uid) + ", not to " + UserName(::geteuid()) +
                     ", the user of this process");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Roots of earlier versions were open to every user: our own is closed.
    if (st.st_uid != ::geteuid() || ::chmod(root.c_str(), st.st_mode & 0755) != 0)
      Refuse(root, "other users may write to it");
  }
}

}  // namespace

std::string Root() {
  const char* env = std::getenv("CDXPLAT_ROOT");
  std::string root = (env && *env) ? env : kDefaultRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  CheckRoot(root);
  return root;
}

std::string RootFolder(const char* kind) {
  std::string path = Root() + "/" + kind;
  if (EveryUserKind(kind)) {
    MakeEveryUserFolder(path);
  } else {
    ::mkdir(path.c_str(), 0777);  // the umask gives the mode
  }
  return path;
}

uid_t RootOwner() {
  // Asked at every connection to a peer, so it is worked out once per root
  // setting (as RootTag). Never destroyed: a sender thread may still ask
  // while the process exits.
  static std::mutex& cacheMutex = *new std::mutex;
  static std::string& cachedSetting = *new std::string;
  static uid_t cachedOwner = static_cast<uid_t>(-1);
  const char* env = std::getenv("CDXPLAT_ROOT");
  const std::string setting = env ? env : "";
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cachedOwner != static_cast<uid_t>(-1) && setting == cachedSetting) return cachedOwner;
  }
  struct stat st;
  if (::stat(Root().c_str(), &st) != 0) return static_cast<uid_t>(-1);
  std::lock_guard<std::mutex> lock(cacheMutex);
  cachedSetting = setting;
  cachedOwner = st.st_uid;
  return st.st_uid;
}

namespace {

// The user named by the file "service-user" of the root (a user name or a
// number, on its first line), or (uid_t)-1 when there is none. The file is
// taken only when it is a regular file (not a link) of the root's owner or
// of the superuser that no other user may write: the root's owner decides
// whom its instance trusts.
uid_t ReadServiceUser(const std::string& root) {
  const int fd = ::open((root + "/service-user").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return static_cast<uid_t>(-1);
  struct stat st, rootSt;
  char text[256] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && ::stat(root.c_str(), &rootSt) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == rootSt.st_uid || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH)))
    n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return static_cast<uid_t>(-1);
  text[n] = 0;
  std::string name(text, std::strcspn(text, "\r\n"));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  if (name.empty()) return static_cast<uid_t>(-1);
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 11) {
    const unsigned long long v = std::strtoull(name.c_str(), nullptr, 10);
    return v < static_cast<uid_t>(-1) ? static_cast<uid_t>(v) : static_cast<uid_t>(-1);
  }
  char buf[1024];
  passwd pw;
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_uid;
  return static_cast<uid_t>(-1);
}

}  // namespace

uid_t ServiceUser() {
  // Asked at every connection to a peer: read once per root setting. Never
  // destroyed: a sender thread may still ask while the process exits.
  static std::mutex& cacheMutex = *new std::mutex;
  static std::string& cachedSetting = *new std::string;
  static bool cached = false;
  static uid_t cachedUser = static_cast<uid_t>(-1);
  const char* env = std::getenv("CDXPLAT_ROOT");
  const std::string setting = env ? env : "";
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cached && setting == cachedSetting) return cachedUser;
  }
  const uid_t user = ReadServiceUser(Root());
  std::lock_guard<std::mutex> lock(cacheMutex);
  cachedSetting = setting;
  cachedUser = user;
  cached = true;
  return user;
}

bool TrustedPeer(uid_t uid) {
  if (uid == static_cast<uid_t>(-1)) return false;
  return uid == 0 || uid == ::geteuid() || uid == RootOwner() || uid == ServiceUser();
}

bool OwnsInstance() {
  const uid_t me = ::geteuid();
  return me == 0 || me == RootOwner() || me == ServiceUser();
}

std::string HashText(const std::string& text) {
  // FNV-1a, 64 bits.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string RootTag() {
  // Every mailslot name carries the tag, so it is worked out once per root
  // setting (tests move CDXPLAT_ROOT within one process) rather than
  // resolving the root's real path on every send.
  static std::mutex cacheMutex;
  static std::string cachedSetting, cachedTag;
  static bool cached = false;
  const char* env = std::getenv("CDXPLAT_ROOT");
  const std::string setting = env ? env : "";
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cached && setting == cachedSetting) return cachedTag;
  }
  std::string root = Root();
  char resolved[PATH_MAX];
  const bool real = ::realpath(root.c_str(), resolved) != nullptr;
  if (real) root = resolved;
  const std::string buf = HashText(root);
  if (real) {
    // Only a resolved path is kept: an unresolved one may name the root
    // differently once it exists.
    std::lock_guard<std::mutex> lock(cacheMutex);
    cachedSetting = setting;
    cachedTag = buf;
    cached = true;
  }
  return buf;
}

std::string EncodeObjectName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." are not usable file names.
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  return out;
}

int ResetInstance() {
  const std::string root = Root();
  std::error_code ec;
  for (const char* kind : {"shm", "mutex", "registry", "registry-volatile", "ports"}) {
    std::filesystem::remove_all(root + "/" + kind, ec);
    if (ec) {
      FailErrno(ec.value());
      return -1;
    }
  }
  std::filesystem::remove(root + "/eventlog", ec);
  return 0;
}

}  // namespace plat
