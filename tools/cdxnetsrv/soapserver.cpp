#include "tools/cdxnetsrv/soapserver.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cdxwsH.h"

namespace cdxnet {

namespace {

// Reads the whole file into a string; the constructor uses it to join the key and the certificate.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The library's header parser, wrapped to see how the request body came.
int (*g_parseHeader)(struct soap*, const char*, const char*) = nullptr;
// Thread-local, so each server thread has its own flag. ParseHeader sets it and TakeGzipSeen
// clears it.
thread_local bool t_gzipBody = false;

// Matches the header name in any case, and any value that contains "gzip" (for example "x-gzip").
// It always forwards to the library's parser, so normal header handling is unchanged.
int ParseHeader(struct soap* soap, const char* key, const char* value) {
  if (key && value && strcasecmp(key, "Content-Encoding") == 0 && strstr(value, "gzip")) t_gzipBody = true;
  return g_parseHeader(soap, key, value);
}

// Installed as fserveloop on each connection copy, which the library calls after each served
// request. The copy carries the master's user pointer, which is this server.
int ServeLoop(struct soap* soap) { return static_cast<SoapTestServer*>(soap->user)->AfterCall(soap); }

}  // namespace

// Reads and clears the flag in one step, so a gzip flag from one request cannot carry over to the
// next request on this thread.
bool TakeGzipSeen() {
  bool seen = t_gzipBody;
  t_gzipBody = false;
  return seen;
}

SoapTestServer::SoapTestServer(SoapScript script, const CertPair* tls) : script_(std::move(script)), tls_(tls) {
  soap* m = soap_new2(SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
  master_ = m;
  m->user = this;
  // Only the first context's parser is saved; every new context starts with the library's parser,
  // so one saved pointer serves all servers.
  if (!g_parseHeader) g_parseHeader = m->fparsehdr;
  m->fparsehdr = ParseHeader;
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  m->socket_flags = MSG_NOSIGNAL;
  m->bind_flags = SO_REUSEADDR;
  m->accept_timeout = -100000;  // 100 ms, to see the stop flag
  // Positive timeouts are in seconds, so a silent peer blocks a read or write for at most 10 s.
  m->recv_timeout = 10;
  m->send_timeout = 10;
  if (tls) {
    // The library wants the key and the certificate in one file.
    const std::string both = tls->key + ".both.pem";
    std::ofstream(both) << ReadFile(tls->key) << ReadFile(tls->cert);
    // SOAP_SSL_NO_AUTHENTICATION: clients are not asked for certificates, and no CA, password or
    // DH parameters are given.
    if (soap_ssl_server_context(m, SOAP_SSL_NO_AUTHENTICATION, both.c_str(), nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr) != SOAP_OK)
      throw std::runtime_error("SOAP server: TLS context");
  }
  // Port 0 lets the system choose, with a backlog of 8. A throw here happens before the thread
  // starts, and the destructor does not run for an object whose constructor threw.
  if (!soap_valid_socket(soap_bind(m, "127.0.0.2", 0, 8))) throw std::runtime_error("SOAP server: cannot bind");
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Reads back the port the system chose, for Port and Url.
  getsockname(m->master, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // The thread starts last, so Run sees a fully set-up master context.
  thread_ = std::thread([this] { Run(); });
}

SoapTestServer::~SoapTestServer() {
  {
    // stop_ is set under mu_ so that a thread in WaitStopped or AfterCall, which checks stop_
    // under the same lock, cannot miss the notify that follows.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stopped_.notify_all();
  int fd = current_.load();
  // Shutting the served socket makes a recv or send blocked on the server thread return at once,
  // instead of after the 10 s timeouts.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  // Joined before the master context is freed, because Run uses it.
  thread_.join();
  soap* m = static_cast<soap*>(master_);
  soap_destroy(m);
  soap_end(m);
  soap_free(m);
}

std::string SoapTestServer::Url(const std::string& rest) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.2:" + std::to_string(port_) + rest;
}

std::vector<SoapCall> SoapTestServer::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock while the server thread may be appending.
  return calls_;
}

SoapAction SoapTestServer::Handle(const SoapCall& call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the script runs, so Calls lists the call even when its action stalls or
    // closes.
    calls_.push_back(call);
  }
  return script_(call);
}

void SoapTestServer::WaitStopped(int fd) {
  // Until the client hangs up (input or end of input on the socket) or the
  // server stops.
  std::unique_lock<std::mutex> lock(mu_);
  // A zero-timeout poll checks for input without blocking while the lock is held. wait_for
  // releases mu_ for up to 20 ms, so a stop ends the wait at once and a hangup is seen within
  // about 20 ms.
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return;
    stopped_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void SoapTestServer::HoldAgain(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = on;
}

void SoapTestServer::ReleaseAgain() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A counter, not a flag, so releases given early are kept. For example, two releases let two
    // held copies go.
    ++releases_;
  }
  stopped_.notify_all();
}

void SoapTestServer::RecordResponse(bool on) {
  // Called after the reply is built but before the dispatcher sends it, so the send hook captures
  // the whole response. With `on` false it just stops recording.
  recording_ = on;
  response_.clear();
}

void SoapTestServer::Record(const char* data, size_t n) {
  if (recording_) response_.append(data, n);
}

// Runs after each served request. A recorded response goes out once more through the library's own
// send, so the hook does not record it again.
int SoapTestServer::AfterCall(void* context) {
  auto* soap = static_cast<struct soap*>(context);
  if (!recording_) return SOAP_OK;
  recording_ = false;
  {
    // A release given before the copy got here counts as well: the client
    // may have its answer, and the test release the copy, before this
    // thread is back from sending.
    std::unique_lock<std::mutex> lock(mu_);
    if (held_) {
      // The wait releases mu_. It ends on stop, in which case no copy is sent, or on a pending
      // release, which the next line consumes.
      stopped_.wait(lock, [&] { return stop_ || releases_ > 0; });
      if (stop_) return SOAP_OK;
      --releases_;
    }
  }
  using Send = int (*)(struct soap*, const char*, size_t);
  reinterpret_cast<Send>(send_)(soap, response_.data(), response_.size());
  // Counted once the write has returned, whatever it returned.
  ++againSent_;
  return SOAP_OK;
}

void SoapTestServer::Run() {
  // A write to a connection that is gone (the close of a TLS session whose
  // socket the destructor shut) fails with EPIPE on this thread instead of
  // ending the process.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  soap* m = static_cast<soap*>(master_);
  while (!stop_) {
    // With no client, soap_accept gives up after 100 ms, so stop_ is checked at least that often.
    if (!soap_valid_socket(soap_accept(m))) continue;
    ++accepts_;
    soap* c = soap_copy(m);
    if (!c) continue;
    // The master's socket field is cleared so that the master does not close the accepted socket;
    // the copy closes it when it is freed.
    m->socket = SOAP_INVALID_SOCKET;  // the copy owns it
    // Published so that the destructor can shut it down.
    current_ = c->socket;
    // The library's send is saved before the hook replaces it; the hook and AfterCall both send
    // through send_.
    send_ = reinterpret_cast<void*>(c->fsend);
    // A captureless lambda converts to the plain function pointer that fsend needs.
    c->fsend = [](struct soap* soap, const char* data, size_t n) {
      auto* self = static_cast<SoapTestServer*>(soap->user);
      self->Record(data, n);
      using Send = int (*)(struct soap*, const char*, size_t);
      return reinterpret_cast<Send>(self->send_)(soap, data, n);
    };
    c->fserveloop = ServeLoop;
    // The destructor sets stop_ before it reads current_. If it read -1 just before current_ was
    // set, stop_ is already true and the socket is shut here instead.
    if (stop_) shutdown(c->socket, SHUT_RDWR);
    // A failed TLS handshake skips serving. soap_serve keeps handling keep-alive requests until
    // the connection ends or an operation returns SOAP_STOP.
    if (!tls_ || soap_ssl_accept(c) == SOAP_OK) soap_serve(c);
    // Reset before the copy is freed, so the destructor never shuts a descriptor that was closed
    // or reused.
    current_ = -1;
    soap_destroy(c);
    soap_end(c);
    soap_free(c);
  }
}

}  // namespace cdxnet

// The service operation, called by the generated dispatcher.
int ns__SendRequest(struct soap* soap, struct SendRequest* request, struct xsd__base64Binary* result) {
  auto* server = static_cast<cdxnet::SoapTestServer*>(soap->user);
  cdxnet::SoapCall call;
  if (request) {
    call.host = request->Host ? request->Host : "";
    // A null or empty base64 field leaves call.request empty.
    if (request->Request.__ptr && request->Request.__size > 0)
      call.request.assign(reinterpret_cast<const char*>(request->Request.__ptr), request->Request.__size);
    call.resultSize = request->ResultSize;
  }
  // This thread parsed this request's headers just before the dispatcher called this function.
  call.gzipBody = cdxnet::TakeGzipSeen();
  call.path = soap->path;
  call.user = soap->userid ? soap->userid : "";
  call.password = soap->passwd ? soap->passwd : "";
  cdxnet::SoapAction action = server->Handle(call);
  switch (action.kind) {
    case cdxnet::SoapAction::kReply: {
      // Allocated in the context's memory, so it stays valid while the result is serialized;
      // soap_end in Run frees it.
      auto* p = static_cast<unsigned char*>(soap_malloc(soap, action.bytes.size() + 1));
      memcpy(p, action.bytes.data(), action.bytes.size());
      result->__ptr = p;
      result->__size = static_cast<int>(action.bytes.size());
      if (action.compress) soap_set_omode(soap, SOAP_ENC_ZLIB);
      // Set before returning so that the send hook captures this response.
      server->RecordResponse(action.again);
      return SOAP_OK;
    }
    case cdxnet::SoapAction::kFault: return soap_receiver_fault(soap, action.bytes.c_str(), "<why>scripted</why>");
    // With keep_alive off, the connection closes after this bare status.
    case cdxnet::SoapAction::kHttpStatus: soap->keep_alive = 0; return soap_send_empty_response(soap, action.status);
    case cdxnet::SoapAction::kRaw:
      // The bytes bypass the library's HTTP framing. The socket is then shut, and SOAP_STOP ends
      // serving with no library response.
      if (soap->ssl)
        SSL_write(soap->ssl, action.bytes.data(), static_cast<int>(action.bytes.size()));
      else
        (void)!send(soap->socket, action.bytes.data(), action.bytes.size(), MSG_NOSIGNAL);
      soap->keep_alive = 0;
      shutdown(soap->socket, SHUT_RDWR);
      return SOAP_STOP;
    case cdxnet::SoapAction::kStall:
      // Blocks until the client sends, hangs up or the server stops, then ends the connection
      // without a reply.
      server->WaitStopped(soap->socket);
      soap->keep_alive = 0;
      return SOAP_STOP;
    case cdxnet::SoapAction::kClose:
      soap->keep_alive = 0;
      shutdown(soap->socket, SHUT_RDWR);
      return SOAP_STOP;
  }
  return SOAP_OK;
}
