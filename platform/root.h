// The instance root.
//
// All shared state of one machine (registry tree, shared memory, mutexes,
// mailslots, event log file, port map) lives under one root directory named
// by the environment variable CDXPLAT_ROOT, so that several instances (tests
// running side by side) never collide. Without the variable the root is
// "/dev/shm/cdxplat" (tmpfs, so that shared memory is memory).
//
// Layout under the root, each kind in its own folder:
//   shm/      named shared memory objects        (shm.h)
//   mutex/    named mutexes                      (named_mutex.h)
//   pipe/     named pipe sockets                 (pipe.h)
//   mailslot/ mailslot sockets                   (mailslot.h)
//   registry/ registry tree, HKLM and HKCU       (registry.h)
//   registry-volatile/<boot id>/  volatile keys (registry.h)
//   eventlog  the text-file event log            (eventlog.h)
//
// Who may do what: data modules, mutexes, pipes and mailslots are objects
// for every user of the machine, so their folders (shm, mutex, pipe,
// mailslot) are writable by every user and sticky, as /tmp: each user may
// add objects, none may remove or replace another's (the root's owner, who
// owns the folders, may). Everything else (the root itself, the registry, the
// event log) belongs to the root's owner and honours the umask.
//
// The root is trusted only when it belongs to this process's user or to the
// superuser and no other user may write to it; a root of another user could
// hold a registry or objects of that user's choosing. A root that is missing
// is made only where its parent exists, mode 0755, with the every-user
// folders in it.
#pragma once
#include <string>
#include <sys/types.h>

namespace plat {

// The root directory (made when missing, see above). The value is read from
// the environment at each call, so a test may set CDXPLAT_ROOT before it
// starts using the platform. A root that cannot be trusted or made ends the
// process: the reason, naming the root, goes to the standard error and the
// system log, and the exit status is 1. An own root that other users may
// write to (as earlier versions made them) is closed to them instead.
std::string Root();

// Root() + "/" + kind, created when missing (an every-user folder sticky and
// writable by every user, any other with the umask's mode).
std::string RootFolder(const char* kind);

// The instance's owner: the user that owns the root (the service's user).
// (uid_t)-1 when the root cannot be read.
uid_t RootOwner();

// The service's user, when it is not the instance's owner: the user named
// (by name or number) in the file "service-user" of the root, which the
// root's owner writes (a regular file of the owner or the superuser that no
// other user may write; any other file is ignored). (uid_t)-1 when there is
// none. Read once per root setting.
uid_t ServiceUser();

// Whether a peer process running as uid may stand in for the service's own
// (serve its pipes, read its mailslots): the instance's owner, the service's
// user, the superuser and the calling process's own user may; every other
// user may not.
bool TrustedPeer(uid_t uid);

// Whether the calling process may take an every-user name back from a peer
// that is not trusted: it runs as the instance's owner, the service's user
// or the superuser.
bool OwnsInstance();

// A short stable tag of the root (hex of a hash of its real path), used to
// scope names that do not live in the file system.
std::string RootTag();
// A text's 64-bit FNV-1a hash as 16 hex digits: the root's tag, and the
// short name of an object whose encoded name is too long for a file name.
std::string HashText(const std::string& text);

// File-system-safe form of an object name: every byte outside
// [A-Za-z0-9._-] becomes %XX. Object names such as "Global\dm_x" keep their
// exact case and so stay distinct from "global\dm_x".
std::string EncodeObjectName(const std::string& name);

// Removes every object of this instance (shared memory, mutexes, registry,
// event log). Processes that still map an object keep their mapping.
// Returns 0, or -1 with the system error set.
int ResetInstance();

}  // namespace plat
