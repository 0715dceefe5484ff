// Message pipes: the named pipe "\\host\pipe\name" of a server.
//
// One transaction is one message written and one message read, and message
// boundaries are kept. Underneath, a pipe is an AF_UNIX SOCK_SEQPACKET
// socket under the instance root (root.h):
//   <root>/pipe/<host>/<name>
// with host and name lower-cased (pipe names are case-blind) and made
// file-system safe (EncodeObjectName; the host "." of this machine is
// written "%2E"). A name too long for a socket path is replaced by "#" and
// a hash of it. A server on this machine listens on the "." path; a relay
// (or a test) that serves another computer's pipe listens on that
// computer's path, so a host without a listener fails with 53 (bad network
// path), this machine's missing pipe with 2.
//
// A host folder is every user's (sticky, as the root's every-user folders):
// one that is a link, or that belongs to a user other than this process's
// and the superuser (made first by someone else, it could hold that user's
// server under any name), is refused with 5 by PipeCreate and PipeOpen.
//
// A server is trusted only when it runs as the instance's owner, the
// superuser or the client's own user (TrustedPeer in root.h, through
// SO_PEERCRED): a client takes no answer from another user's server under a
// pipe name (PipeOpen fails with 5), and a server of the instance's owner
// takes a name that another user's live server holds (others get 231).
//
// What stands at a pipe's name is never followed: a client connects only to
// a socket of a trusted user there, through the entry it looked at (a link,
// or anything else of another user, fails PipeOpen with 5). A server that
// finds a folder, a file or a link at its name moves it aside
// ("<name>.aside-XXXXXX", untouched) when it may (it owns the entry or the
// host folder, or is the superuser); otherwise PipeCreate fails with 5 and
// the system log names the entry and its owner.
//
// A transaction whose pipe already holds an unread message (an earlier
// request's late or second answer) fails with 231 and sends nothing: the
// pipe is out of step and is closed by the caller.
//
// Writes never raise SIGPIPE (MSG_NOSIGNAL), and every wait has a deadline.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

constexpr int kPipeWaitForever = -1;

// The socket path standing for a pipe name, or "" with 123 (not a pipe
// name: "\\host\pipe\name") or 206 (the root is too long for a socket path).
std::string PipeSocketPath(const std::string& pipeName);

// ---- client

// Connects to the pipe: a descriptor, or -1 with the system error set: 2 no
// such pipe on this machine, 53 no such pipe on another host, 5 the host
// folder or the server's user is refused (see above), 231 the
// server is busy (its queue of connections is full), 123/206 as above.
int PipeOpen(const std::string& pipeName);
// Sends request as one message and receives one reply message of at most
// capacity bytes, waiting at most timeoutMs for each (0: no limit). Returns
// the reply's length (0 for an empty reply), or -1 with the system error
// set: 231 a message that no request asked for waits (nothing is sent),
// 109 the server closed or reset the pipe, 234 the reply is longer
// than capacity (nothing of it is kept; the pipe is out of step and must be
// closed), 10060 no reply within the time-out.
// The reply is awaited in recv under the socket's receive time-out. armedMs,
// when given, is the caller's record of the time-out set on fd (0 at the
// open): the time-out is set again only when timeoutMs differs from it.
long PipeTransact(int fd, const void* request, size_t length, void* reply, size_t capacity, int timeoutMs,
                  int* armedMs = nullptr);
void PipeClose(int fd);
// Looks, for at most waitMs, for a message that no request asked for (a
// late or second answer) on an idle connection: 0 when none came (or the
// server hung up), -1 with 231 when one waits. The message stays unread: the
// pipe is out of step and must be closed.
int PipeLookForStray(int fd, int waitMs);

// ---- server

// Creates the pipe and listens: a descriptor, or -1 with the system error
// set (231 when a live server already listens there; a stale socket file
// left by a server that ended, or a live one of a user that is not trusted
// when we own the instance, is replaced).
int PipeCreate(const std::string& pipeName);
// Waits for a client: its descriptor, or -1 (258 on time-out).
int PipeAccept(int listenFd, int timeoutMs);
// Reads one whole message into msg: 0, or -1 with 109 when the client has
// gone, 258 on time-out.
int PipeReadMessage(int fd, std::string* msg, int timeoutMs);
// Writes one message: 0, or -1 with 109 when the client has gone (or 258
// when it does not read within the time-out).
int PipeWriteMessage(int fd, const void* data, size_t length, int timeoutMs);
// Removes the pipe's socket file and closes the listening descriptor.
void PipeDestroy(int listenFd, const std::string& pipeName);

}  // namespace plat
