// Mailslots: one-way message queues between processes of one machine.
//
// What the system relies on, and how it is kept here:
// - The reader creates the mailslot by name; a second create of the same
//   name fails with 183 (already exists) while the first reader lives.
// - Any process opens an existing mailslot for writing; the open fails with
//   2 (file not found) when there is no reader.
// - A write takes the message at once and never waits on the reader, as a
//   Windows mailslot does. Each message is delivered whole, and the messages
//   of one process to one mailslot arrive in the order they were written.
//   When the reader's socket does not take a message at once (the reader is
//   busy, stopped, or kept off the processor), the message joins the
//   process's queue for that mailslot, which a sender thread of the process
//   drains as the reader takes messages.
// - What can be lost, and when (each loss is counted exactly, and the error
//   log says how many once the reader takes messages again, or when the
//   queue is given up, or at the exit of the writing process):
//   - A queue holds at most 64 MiB, counting each message with 64 bytes of
//     bookkeeping: room for 160,000 alarm messages (an alarm storm of 16
//     changes of 5,000 alarmed channels, an alarm and a warning each). A
//     reader that takes messages gets every one, in order, as long as it is
//     less than that behind; past it the oldest messages go.
//   - A reader that has taken nothing for 10 s while more than 8 MiB is
//     queued for it loses the oldest messages past those 8 MiB.
//   - A reader that goes away leaves its queue waiting for 10 s: a reader
//     made again under the same name in that time gets all of it, in order.
//     Past that the queue is given up. Writes meanwhile fail with 2 until a
//     reader is there again. What the gone reader's own socket held is lost
//     with it.
//   - At a normal exit (exit(), or return from main) queued messages get up
//     to 2 s to go out; what is left then is lost. A child of fork starts
//     with empty queues: what the parent queued is the parent's to send.
// - Writers of one process share one connected socket per mailslot name, so
//   an open of a mailslot already open costs no system call. Of the names no
//   writer holds and nothing is queued for, the 16 most recently used keep
//   their socket; the others are closed, so a process that writes to many
//   short-lived readers keeps few descriptors.
// - Messages are never lost under a burst while the reader is busy: the
//   reader's drain thread takes datagrams off the socket as they arrive and
//   queues them in the process, up to 64 MiB counted as above. Past that it
//   leaves them in the socket until the owner reads, and the writers queue
//   what the socket does not take: a reader's own queue loses nothing.
// - Names are case-blind.
//
// A name is a mailslot path, "\\.\mailslot\" followed by the mailslot's own
// name (the "\\.\" form means this machine). The prefix is matched
// case-blind. A path naming another machine ("\\host\mailslot\x") fails with
// 53 (bad network path); a path without the mailslot prefix fails with 123.
//
// Underneath, a mailslot is an AF_UNIX datagram socket bound to a file of
// the root's every-user folder "mailslot" (root.h), named by the
// lower-cased mailslot name (EncodeObjectName; a name longer than 80
// characters so encoded is named by its hash), mode 0666 so that every user
// may write to it. Addresses name the folder or the file through a
// descriptor ("/proc/self/fd/N/..."), so a root of any length fits.
// Trust:
// - A writer sends only to a reader it trusts: under a name of fixed
//   meaning ("xalarms") a reader of a trusted user (TrustedPeer: the
//   instance's owner, the service's user, the superuser or its own user);
//   under a process's own name ("dm_<pid>.slt") also a reader of the user
//   that runs that process. Any other reader counts as none (2). The writer
//   opens the socket file without following a link, checks its owner and
//   connects through that very file, so a reader bound under the name in
//   between is never reached.
// - A reader of the instance's owner (or the service's user, or the
//   superuser) takes its name back from a reader of an untrusted user. The
//   file of a reader that ended is replaced by the next reader; two readers
//   that take over one name at once are serialised, and one of them gets
//   183. Anything else under the name (another user's folder, file or link)
//   is moved aside to "#moved-<name>-<pid>" by a user that may remove it;
//   others fail with 5, and the event log names the entry and its owner.
// - A reader removes its name when shut down, and at a normal exit.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

constexpr int kMailslotWaitForever = -1;

class MailslotReader {
 public:
  // Creates the mailslot. maxMessage is the largest message accepted (0:
  // any size up to 64 KiB); larger messages are dropped by the reader.
  // Returns null with the system error set on failure.
  static std::unique_ptr<MailslotReader> Create(const std::string& path, uint32_t maxMessage);
  virtual ~MailslotReader() = default;

  // Reads the next whole message into buf. timeoutMs: kMailslotWaitForever,
  // 0 (only what is queued) or a limit. Returns its length, or -1 with 121
  // on time-out, or -1 with 122 when buf is smaller than the message (the
  // message stays queued).
  virtual int Read(void* buf, size_t capacity, int timeoutMs) = 0;
  // Number of queued messages.
  virtual size_t Pending() const = 0;
  // Signalled (manual reset) while at least one message is queued.
  virtual Waitable& Readable() = 0;
  // Wakes every blocked Read() with -1 and error 995 (operation aborted);
  // later reads fail the same way. The mailslot's name is released at once:
  // opens for writing fail with 2 and the name may be created again. Used
  // before the reader is destroyed.
  virtual void Shutdown() = 0;
};

// A mailslot whose messages wait in its socket until a thread of the owner
// takes one. No drain thread stands between the writer and the thread that
// waits, so the message itself wakes that thread: the road for codes that a
// waiting thread acts on at once. The socket holds only the system's short
// datagram queue; a writer whose message it does not take at once queues it
// in its own process, as above, so nothing is lost while the owner is busy.
// Its threads may poll and read it at the same time; each message goes to
// one of them.
class DirectMailslot final : public Waitable {
 public:
  // As MailslotReader::Create; messages longer than maxMessage (0: 64 KiB)
  // are dropped as they are read.
  static std::unique_ptr<DirectMailslot> Create(const std::string& path, uint32_t maxMessage);
  ~DirectMailslot() override;
  DirectMailslot(const DirectMailslot&) = delete;
  DirectMailslot& operator=(const DirectMailslot&) = delete;

  // Polls readable while a message is queued, and for ever after Shutdown.
  int PollFd() const override { return fd_; }
  // Takes nothing: a message is taken with TryRead.
  bool Acquire() override { return true; }
  // Takes the next message without waiting: its length, or -1 with 121 when
  // none is queued, 122 when buf is smaller than the largest message
  // accepted, 995 after Shutdown.
  int TryRead(void* buf, size_t capacity);
  // Wakes every poll of PollFd, now and later, and releases the name as soon
  // as the polls woken have returned (opens for writing fail with 2, and the
  // name may be created again). The descriptor stays valid until
  // destruction, so a thread still polling it never holds a number that
  // another open reused.
  void Shutdown();
  bool IsShutDown() const { return shutdown_.load(std::memory_order_acquire); }

 private:
  DirectMailslot(int fd, size_t maxMessage) : fd_(fd), maxMessage_(maxMessage) {}
  int fd_;
  size_t maxMessage_;
  std::atomic<bool> shutdown_{false};
};

class MailslotWriter {
 public:
  // Opens an existing mailslot for writing; null with 2 when there is no reader.
  static std::unique_ptr<MailslotWriter> Open(const std::string& path);
  virtual ~MailslotWriter() = default;
  // Sends one message without waiting. Returns n, or -1 with the system
  // error set (2 when the reader has been found gone, 87 above 64 KiB).
  virtual int Write(const void* data, size_t n) = 0;
};

// Waits up to timeoutMs for every queued message of this process to go out;
// true when none is left.
bool FlushMailslots(int timeoutMs);
// Messages of this process queued for their readers.
size_t QueuedMailslotMessages();
// Sockets this process keeps open to mailslot readers.
size_t MailslotSocketsOpen();
// The queue limits above: the bytes a reader that takes nothing may leave
// queued, and how long it must have taken nothing (and how long a gone
// reader's queue waits); 0 for either restores its default. For tests.
void SetMailslotQueueLimits(size_t bytes, int stallMs);
// The ceilings above: of each writer's queue for one destination, and of a
// reader's own queue (MailslotReader); 0 for either restores its default of
// 64 MiB. For tests.
void SetMailslotQueueCeilings(size_t writerBytes, size_t readerBytes);

// Where the reports of dropped messages and of refused names go (one line,
// "\r\n" at its end): null for the platform's event log under the source
// "mailslot".
using MailslotDropReporter = void (*)(const char* text);
void SetMailslotDropReporter(MailslotDropReporter reporter);

// Called by a writer with the mailslot's name after it has looked at the
// reader's socket file (and found it a reader it trusts) and before it
// connects: for tests that change what holds the name in between. Null (the
// default) for none.
using MailslotConnectHook = void (*)(const char* name);
void SetMailslotConnectHook(MailslotConnectHook hook);

}  // namespace plat
