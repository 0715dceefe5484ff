#include "cdxlib/client/nettransport.h"

#include "cdxlib/client/srvclient.h"
#include "cdxlib/client/tlssock.h"
#include "cdxlib/client/websvc.h"
#include "cdxlib/sys/debugtrace.h"
#include "cdxlib/sys/servernames.h"
#include "platform/error.h"

#include <strings.h>

#include <cerrno>
#include <mutex>

int Net_SockOpen(ServerConnection* entry) {
  SockSession* s = Sock_Connect(entry->name, Srv_EntryTimeout(entry, kSrvDefaultTimeoutMs));
  if (!s) return 0;
  entry->handle = s;
  return 1;
}

// The entry of this thread's last TLS exchange (Net_SockEndOperation).
thread_local ServerConnection* t_lastSocketEntry = nullptr;

int Net_SockTransact(ServerConnection* entry, const void* request, uint32_t length, char* reply,
                     uint32_t* replyLength) {
  t_lastSocketEntry = entry;
  if (!entry->handle) {
    *replyLength = 0;
    return plat::Fail(plat::kErrInvalidHandle), 0;
  }
  const int32_t timeout = Srv_EntryTimeout(entry, kSrvDefaultTimeoutMs);
  const uint32_t capacity = *replyLength;
  if (Sock_SessionTransact(static_cast<SockSession*>(entry->handle), request, length, reply, replyLength, timeout))
    return 1;
  // A server that closed the connection between requests (after its idle
  // time) got nothing: the request goes again on a new connection.
  if (!Sock_SessionClosedUnasked(static_cast<SockSession*>(entry->handle))) return 0;
  Sock_CloseSession(static_cast<SockSession*>(entry->handle));
  entry->handle = nullptr;
  if (!Net_SockOpen(entry)) return 0;
  *replyLength = capacity;
  return Sock_SessionTransact(static_cast<SockSession*>(entry->handle), request, length, reply, replyLength, timeout);
}

// Closing keeps errno and the last error of the failure that led to it.
class KeepError {
 public:
  KeepError() : errno_(errno), last_(plat::GetLastError()) {}
  ~KeepError() {
    errno = errno_;
    plat::SetLastError(last_);
  }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  int errno_;
  uint32_t last_;
};

void Net_SockClose(ServerConnection* entry) {
  KeepError keep;
  Sock_CloseSession(static_cast<SockSession*>(entry->handle));
  entry->handle = nullptr;
}

int Net_WebOpen(ServerConnection* entry) {
  WebSession* ws = Web_OpenSession(entry->name, Srv_EntryTimeout(entry, 0));
  if (!ws) return 0;
  entry->handle = ws;
  return 1;
}

int Net_WebTransact(ServerConnection* entry, const void* request, uint32_t length, char* reply, uint32_t* replyLength) {
  if (!entry->handle) {
    *replyLength = 0;
    return plat::Fail(plat::kErrInvalidHandle), 0;
  }
  return Web_SessionTransact(static_cast<WebSession*>(entry->handle), request, length, reply, replyLength,
                             entry->replyCapacity);
}

void Net_WebClose(ServerConnection* entry) {
  KeepError keep;
  Web_CloseSession(static_cast<WebSession*>(entry->handle));
  entry->handle = nullptr;
}

const SrvTransport* Net_SockTransport() {
  static const SrvTransport transport{"socket", Net_SockOpen, Net_SockTransact, Net_SockClose};
  return &transport;
}

const SrvTransport* Net_WebTransport() {
  static const SrvTransport transport{"web", Net_WebOpen, Net_WebTransact, Net_WebClose};
  return &transport;
}

int Net_SockEndOperation(const char* server) {
  // The entry that this thread's last TLS exchange went through (entries
  // live as long as the process): looked at without opening a connection,
  // which would be a new one and no part of the operation.
  ServerConnection* e = t_lastSocketEntry;
  if (!e || !server || strcasecmp(e->name, server) != 0) return 1;
  std::lock_guard<std::recursive_mutex> hold(e->lock);
  if (e->kind != kSrvKindSocket || !e->handle || e->transport != Net_SockTransport()) return 1;
  if (Sock_SessionSettle(static_cast<SockSession*>(e->handle))) return 1;
  const uint32_t code = plat::GetLastError();
  // Out of step: the entry is closed, as a failed transaction closes it.
  Net_SockClose(e);
  e->kind = kSrvKindClosed;
  e->transport = nullptr;
  Dbg_Log(">>TLS an answer of no request came after the operation: it fails\r\n");
  plat::Fail(code);
  return 0;
}

void Srv_InstallNetTransports() {
  Srv_SetTransport(kSrvKindSocket, Net_SockTransport());
  Srv_SetTransport(kSrvKindWeb, Net_WebTransport());
  Srv_SetEndOperationHook(Net_SockEndOperation);
}
