// File-system services: directory creation, access checks, the user's local
// application-data folder, the check of names that become paths, and the
// temporary files of crash-safe saves.
//
// Paths of other machines ("\\host\share\..." or "//host/share/...") cannot
// be reached from this platform: every operation on one fails with 53 (bad
// network path), as an unreachable share does.
#pragma once
#include <cstdint>
#include <sys/types.h>

#include <string>

namespace plat {

// True for a path of another machine ("\\" or "//" at its start).
bool IsUncPath(const std::string& path);

// Creates one directory (mode 0777 less the umask). 0 when created; -1 with
// 183 when it exists, 53 for a path of another machine, else the system
// error.
int MakeDirectory(const std::string& path);

// Creates a directory and every missing parent: 0 (also when it exists) or
// -1 with the system error.
int MakeDirectories(const std::string& path);

// Whether the calling process (its effective user and groups) may read,
// write or search/execute the file or directory, by its permission bits
// (faccessat with AT_EACCESS). Writing a directory means creating entries in
// it. False with the system error set when the path cannot be checked.
bool CheckAccess(const std::string& path, bool read, bool write, bool execute);

// Opens an existing file (or directory, for reading) and closes it again:
// 0 when that works, else -1 with the system error (2, 3, 5, 53, ...).
int TryOpenExisting(const std::string& path, bool write);

// True when the path names an existing directory.
bool DirectoryExists(const std::string& path);

// The user's local application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share; "" (error 2) when neither can be had.
std::string LocalAppDataFolder();

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment): the mode a new file made under a
// temporary name and renamed into place must get.
mode_t ProcessUmask();

// The mode of a new file that is not an every-user object: 0666 less the
// umask.
mode_t NewFileMode();

// ---- names that become paths
//
// A name that the caller puts into a path as one component (a logger name,
// a name prefix, a device name) must stay that one component: it holds no
// "/" or "\" (so no absolute path either) and is not "." or "..". An empty
// name passes; callers that need one say so themselves.
bool IsPlainName(const char* name);
// 0 for a plain name, else 123 (invalid name), which is also the last error.
uint32_t CheckPlainName(const char* name);

// ---- temporary files beside a target
//
// A file that must survive a crash is written under a temporary name beside
// it and renamed into place. The temporary name is
// "<target>.<pid>.XXXXXX<suffix>": made with O_EXCL (mkstemps), so a link or
// file planted under a name is never followed or reused, and carrying the
// pid, so that a later save can tell the leftovers of a killed process from
// the temporaries of one still writing.

// Creates the temporary file with `mode` set exactly (fchmod: the umask does
// not narrow it, so a replaced file's mode can be kept). Returns the
// descriptor (close-on-exec), with *temp its path; -1 with the system error
// (3 when the target's directory is missing).
int CreateTempBeside(const std::string& target, const char* suffix, mode_t mode, std::string* temp);

// Writes a whole file crash-safe: the bytes go to a temporary beside it
// (CreateTempBeside, suffix ".tmp"), are flushed to disk, and the temporary
// is renamed over the target, then the directory is flushed: a crash leaves
// the old file or the new one, never a part of either. A link at the
// target's name is replaced, never followed; an existing regular file keeps
// its mode, a new one gets NewFileMode(). The temporaries of processes that
// no longer run are removed first. 0, or -1 with the system error and no
// temporary left (3 when the directory is missing).
int SaveFileSafely(const std::string& target, const void* data, size_t size);

// Removes the temporaries of `target` (names as above, and what a program
// writing one made of its name: anything after the suffix) whose process no
// longer runs. Those of this process and of running ones stay.
void RemoveStaleTemps(const std::string& target, const char* suffix);

// ---- the save lock of a folder
//
// A save that reads a file, rebuilds it and renames the new one into place
// holds its folder's save lock, so that two saves of one folder never both
// rebuild from the same old file. The lock is an exclusive flock on the
// folder's lock file ".cdxsave.lock", not on the folder itself: any user
// who may read a folder may flock it and so hold every save back for as
// long as they like. The lock file is made with O_EXCL and O_NOFOLLOW, mode
// 0600 (0660 when the folder's group may write the folder and it is not
// sticky), and given to the folder's owner when the superuser makes it, so
// that only the users who may save in the folder can open it. A lock file
// that is not a plain file of this process's user, the superuser or the
// folder's owner (a link, or one another user planted in a folder they may
// write) is removed and made anew; where that is not allowed, the save is
// refused with 5.

// Takes the save lock of the folder `dir` ("" for the current folder),
// waiting for the saves of other processes. 0 with *lockFd the lock's
// descriptor (close it, or UnlockFolder, to release), or -1 with the system
// error. A folder in which this process may not make the lock file (read
// only to it) gives 0 and *lockFd -1: no save of this process changes its
// entries there.
int LockFolderForSave(const std::string& dir, int* lockFd);
void UnlockFolder(int lockFd);

}  // namespace plat
