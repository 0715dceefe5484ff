// The named-pipe transport (kind 1).
#include "cdxlib/client/pipeclient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>

#include "cdxlib/sys/servernames.h"
#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/pipe.h"

namespace {
// What a kind-1 entry's handle points to; it owns the pipe descriptor, which Pipe_Close closes
// before deleting it.
struct PipeHandle {
  int fd;
  // The reply time-out set on the socket (0: none yet).
  int armedMs;
  // The longest exchange since the last look for a stray answer, in ms.
  int64_t slowestMs;
};

// A steady clock, so a change of the wall clock does not distort the measured exchange times.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// A null or empty server gives "\\.\pipe\coordinatrix"; server "srv" gives
// "\\srv\pipe\coordinatrix".
std::string Pipe_Name(const char* server) {
  return std::string("\\\\") + (server && *server ? server : ".") + "\\pipe\\coordinatrix";
}

int Pipe_Open(ServerConnection* entry) {
  char line[1400];
  snprintf(line, sizeof line, ">>%s Opening pipe connection\r\n", entry->name);
  plat::OutputDebugText(line);
  int fd = plat::PipeOpen(Pipe_Name(entry->name));
  if (fd < 0) {
    entry->kind = kSrvKindClosed;
    return 0;
  }
  // With nothrow, a failed allocation becomes a 0 return with the memory error set, and the
  // descriptor just opened is closed.
  auto* h = new (std::nothrow) PipeHandle{fd, 0, 0};
  if (!h) {
    plat::PipeClose(fd);
    plat::Fail(plat::kErrNotEnoughMemory);
    return 0;
  }
  entry->handle = h;
  entry->kind = kSrvKindPipe;
  return 1;
}

int Pipe_Transact(ServerConnection* entry, const void* request, uint32_t length, char* reply, uint32_t* replyLength) {
  auto* h = static_cast<PipeHandle*>(entry->handle);
  if (!h) {
    *replyLength = 0;
    plat::Fail(plat::kErrInvalidHandle);
    return 0;
  }
  // Failed exchanges are timed too, so slowestMs includes them when Pipe_LookForStray sizes its
  // wait.
  const int64_t start = NowMs();
  long got = plat::PipeTransact(h->fd, request, length, reply, *replyLength,
                                Srv_EntryTimeout(entry, kPipeDefaultTimeoutMs), &h->armedMs);
  h->slowestMs = std::max(h->slowestMs, NowMs() - start);
  if (got < 0) {
    *replyLength = 0;
    return 0;
  }
  *replyLength = static_cast<uint32_t>(got);
  return 1;
}

int Pipe_LookForStray(ServerConnection* entry) {
  auto* h = static_cast<PipeHandle*>(entry->handle);
  if (!h) return 1;
  constexpr int64_t kLeastMs = 5, kMostMs = 1000;
  // For example, a slowest exchange of 300 ms waits 600 ms, one of 1 ms waits the least 5 ms, and
  // one of 800 ms waits the most 1000 ms.
  const int64_t waitMs = std::clamp<int64_t>(2 * h->slowestMs, kLeastMs, kMostMs);
  // Reset, so the next look is sized only by exchanges made after this one.
  h->slowestMs = 0;
  return plat::PipeLookForStray(h->fd, static_cast<int>(waitMs)) == 0 ? 1 : 0;
}

void Pipe_Close(ServerConnection* entry) {
  auto* h = static_cast<PipeHandle*>(entry->handle);
  if (h) {
    plat::PipeClose(h->fd);
    delete h;
  }
  // The handle is set to null even when it already was, so a later Pipe_Transact fails with the
  // invalid-handle error.
  entry->handle = nullptr;
}

// Open, transact and close only; Pipe_LookForStray is called directly, not through this record.
const SrvTransport kPipeTransport = {"pipe", Pipe_Open, Pipe_Transact, Pipe_Close};
