// The network transports of the command client, as the connection table
// sees them: the TLS socket (kind 2) and the web service (kind 4). A
// program that talks to servers by URL installs them once with
// Srv_InstallNetTransports; the scanner carries the pipe only and does not.
#pragma once
#include <cstdint>

struct ServerConnection;
struct SrvTransport;

// The adapters carry the module's own prefix: the Sock_ and Web_ calls are
// those of the TLS sockets (tlssock.h) and of the web service (websvc.h).
//
// Kind 2: the entry's handle is the TLS session (SockSession, tlssock.h);
// every exchange runs on the caller's thread and ends at the entry's
// time-out (0: 15000 ms).
int Net_SockOpen(ServerConnection* entry);
int Net_SockTransact(ServerConnection* entry, const void* request, uint32_t length, char* reply, uint32_t* replyLength);
void Net_SockClose(ServerConnection* entry);
const SrvTransport* Net_SockTransport();

// Kind 4: the entry's handle is the web session (WebSession, websvc.h);
// the entry's time-out, when set, bounds connect, send and receive.
int Net_WebOpen(ServerConnection* entry);
int Net_WebTransact(ServerConnection* entry, const void* request, uint32_t length, char* reply, uint32_t* replyLength);
void Net_WebClose(ServerConnection* entry);
const SrvTransport* Net_WebTransport();

// The TLS road's end of an operation (Srv_EndOperation of srvclient.h,
// which Srv_InstallNetTransports hooks it into): when this thread's last
// request to the server went over a TLS connection (kind 2) that is still
// open, it looks there, for about one round trip, for an answer that the
// server sent to no request. No connection is opened for the look. 1 when
// there is none (or nothing to look at); 0 with errno and the last error
// 12152 and the connection closed when there is.
int Net_SockEndOperation(const char* server);

// Installs both with Srv_SetTransport.
void Srv_InstallNetTransports();
