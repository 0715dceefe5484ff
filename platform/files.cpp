#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace plat {

// Two separators of either kind, in any mix, name a share: left to the
// system, "//host/x" would be the local "/host/x", and a backslash first a
// name in the current folder.
bool IsUncPath(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

int MakeDirectory(const std::string& path) {
  if (IsUncPath(path)) return Fail(kErrBadNetPath), -1;
  if (::mkdir(path.c_str(), 0777) != 0) return FailErrno(errno), -1;
  return 0;
}

int MakeDirectories(const std::string& path) {
  if (IsUncPath(path)) return Fail(kErrBadNetPath), -1;
  if (path.empty()) return Fail(kErrPathNotFound), -1;
  if (DirectoryExists(path)) return 0;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && MakeDirectories(path.substr(0, slash)) != 0) return -1;
  if (MakeDirectory(path) != 0 && !DirectoryExists(path)) return -1;
  SetLastError(0);
  return 0;
}

bool CheckAccess(const std::string& path, bool read, bool write, bool execute) {
  if (IsUncPath(path)) return Fail(kErrBadNetPath), false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailErrno(errno), false;
  int mode = 0;
  if (read) mode |= R_OK;
  if (write) mode |= W_OK | (S_ISDIR(st.st_mode) ? X_OK : 0);
  if (execute) mode |= X_OK;
  if (mode == 0) mode = F_OK;
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return FailErrno(errno), false;
  return true;
}

int TryOpenExisting(const std::string& path, bool write) {
  if (IsUncPath(path)) return Fail(kErrBadNetPath), -1;
  int fd = ::open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing directory on the way is "path not found" (3), not "file not found" (2).
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    if (e == ENOENT && !DirectoryExists(dir)) e = ENOTDIR;
    return FailErrno(e), -1;
  }
  ::close(fd);
  return 0;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && !IsUncPath(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LocalAppDataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home) + "/.local/share";
  Fail(kErrFileNotFound);
  return {};
}

mode_t ProcessUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
  }
  return static_cast<mode_t>(mask);
}

mode_t NewFileMode() { return 0666 & ~ProcessUmask(); }

bool IsPlainName(const char* name) {
  if (!name) return true;
  if (std::strpbrk(name, "/\\")) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

uint32_t CheckPlainName(const char* name) {
  if (IsPlainName(name)) return 0;
  return Fail(kErrInvalidName);
}

namespace {

// Splits a path into its directory ("." when it has none) and file name.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.find_last_of('/');
  *dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pid in a temporary's name "<file>.<pid>.XXXXXX<suffix>..." of `file`,
// or 0 when the entry is not one.
int32_t TempOwner(const char* entry, const std::string& file, const char* suffix) {
  if (std::strncmp(entry, file.c_str(), file.size()) != 0 || entry[file.size()] != '.') return 0;
  const char* p = entry + file.size() + 1;
  int64_t pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && pid < (int64_t{1} << 31)) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != '.' || pid <= 0 || pid >= (int64_t{1} << 31)) return 0;
  ++p;
  for (int i = 0; i < 6; ++i)
    if (!p[i] || p[i] == '.') return 0;
  p += 6;
  if (std::strncmp(p, suffix, std::strlen(suffix)) != 0) return 0;
  return static_cast<int32_t>(pid);
}

}  // namespace

int CreateTempBeside(const std::string& target, const char* suffix, mode_t mode, std::string* temp) {
  std::string name = target + "." + std::to_string(GetPid()) + ".XXXXXX" + suffix;
  const int fd = ::mkostemps(name.data(), static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Fail(kErrPathNotFound) : FailErrno(errno), -1;
  if (::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return FailErrno(e), -1;
  }
  *temp = std::move(name);
  return fd;
}

int SaveFileSafely(const std::string& target, const void* data, size_t size) {
  RemoveStaleTemps(target, ".tmp");
  struct stat st;
  const mode_t mode = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : NewFileMode();
  std::string temp;
  const int fd = CreateTempBeside(target, ".tmp", mode, &temp);
  if (fd < 0) return -1;  // the last error is set
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int error = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return FailErrno(error), -1;
  }
  std::string dir, file;
  SplitPath(target, &dir, &file);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // the rename itself reaches the disk
    ::close(dirFd);
  }
  return 0;
}

void RemoveStaleTemps(const std::string& target, const char* suffix) {
  std::string dir, file;
  SplitPath(target, &dir, &file);
  if (file.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int32_t self = GetPid();
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const int32_t owner = TempOwner(e->d_name, file, suffix);
    if (owner > 0 && owner != self && !ProcessAlive(owner)) stale.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const auto& path : stale) ::unlink(path.c_str());
}

namespace {

constexpr const char kSaveLockName[] = ".cdxsave.lock";

// Whether the lock file (its fstat) may serialise this folder's saves: a
// plain file of this process's user, the superuser or the folder's owner.
bool TrustedLockFile(const struct stat& st, const struct stat& folder) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == ::geteuid() || st.st_uid == 0 || st.st_uid == folder.st_uid);
}

// Opens (making it when missing) the folder's lock file: its descriptor, -2
// when it cannot be made here, or -1 with the system error.
int OpenLockFile(int dirFd, const struct stat& folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The folder's group may save too when it may change the folder's
    // entries: it may write it, and no sticky bit keeps it off others' files.
    const mode_t mode = (folder.st_mode & S_IWGRP) && !(folder.st_mode & S_ISVTX) ? 0660 : 0600;
    int fd = ::openat(dirFd, kSaveLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // exactly, whatever the umask
      if (::geteuid() == 0 && folder.st_uid != 0 && ::fchown(fd, folder.st_uid, static_cast<gid_t>(-1)) != 0) {
        // The folder's owner could not open it: left as it is, a later save
        // of the superuser gives it to the owner again.
      }
      return fd;
    }
    if (errno == EACCES || errno == EROFS || errno == EPERM) return -2;
    if (errno != EEXIST) return FailErrno(errno), -1;
    fd = ::openat(dirFd, kSaveLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool trusted;
    if (fd >= 0) {
      trusted = ::fstat(fd, &st) == 0 && TrustedLockFile(st, folder);
    } else {
      if (errno == ENOENT) continue;  // removed meanwhile
      const int e = errno;
      if (::fstatat(dirFd, kSaveLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return FailErrno(e), -1;
      }
      trusted = TrustedLockFile(st, folder);
      // A trusted lock file that this user may not open: its saves are not
      // this user's to make.
      if (trusted) return FailErrno(e), -1;
    }
    if (trusted) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    // Planted by another user: removed where this user may, else refused.
    if (::unlinkat(dirFd, kSaveLockName, 0) != 0 && errno != ENOENT) return Fail(kErrAccessDenied), -1;
  }
  return Fail(kErrAccessDenied), -1;
}

}  // namespace

int LockFolderForSave(const std::string& dir, int* lockFd) {
  *lockFd = -1;
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return FailErrno(errno), -1;
  struct stat folder;
  if (::fstat(dirFd, &folder) != 0) {
    const int e = errno;
    ::close(dirFd);
    return FailErrno(e), -1;
  }
  for (;;) {
    const int fd = OpenLockFile(dirFd, folder);
    if (fd == -2) break;
    if (fd < 0) {
      const uint32_t code = GetLastError();
      ::close(dirFd);
      return Fail(code), -1;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      ::close(dirFd);
      return FailErrno(e), -1;
    }
    // Held; but a lock file that was removed (and made anew) while this
    // process waited serialises nothing: the lock is taken again.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::fstatat(dirFd, kSaveLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      *lockFd = fd;
      break;
    }
    ::close(fd);
  }
  ::close(dirFd);
  return 0;
}

void UnlockFolder(int lockFd) {
  if (lockFd >= 0) ::close(lockFd);
}

}  // namespace plat
