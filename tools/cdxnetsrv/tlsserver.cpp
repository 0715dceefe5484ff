/*
 * Runs a length-framed test server on its own thread. The constructor loads the certificate and
 * key unless plain is set, binds a listening socket to the given address on a system-chosen port,
 * creates an eventfd as the stop signal and starts Run. Run accepts one connection at a time and
 * passes it to Serve. Serve does the handshake (after an optional hello delay), sends an optional
 * greeting, then loops: it reads a request, records it and carries out the script's ServerAction.
 * Every blocking wait also polls the eventfd, so the destructor's write to it ends any wait and
 * lets the thread be joined.
 */
#include "tools/cdxnetsrv/tlsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "cdxlib/client/tlssock.h"

namespace cdxnet {

// Example: a 300-byte reply (0x12C) gets the prefix 2c 01 00 00.
std::string FrameReply(const std::string& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  std::string out;
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(n >> 8 & 0xFF));
  out.push_back(static_cast<char>(n >> 16 & 0xFF));
  out.push_back(static_cast<char>(n >> 24 & 0xFF));
  return out + bytes;
}

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile, ServerScript script, bool plain,
                             const char* address)
    : script_(std::move(script)), plain_(plain) {
  if (!plain_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS server: cannot load " + certFile);
    ctx_ = ctx;
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Parsed as a dotted IPv4 address. The port stays 0, so the system chooses one.
  inet_pton(AF_INET, address, &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 8) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("TLS server: cannot listen");
  port_ = ntohs(sa.sin_port);
  // Once written, the eventfd counter stays nonzero, so every later poll sees the stop.
  stop_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  thread_.join();
  // Closed after the join, because Run polls it.
  close(listen_);
  close(stop_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsTestServer::Url(const char* scheme) const {
  return std::string(scheme) + "://127.0.0.2:" + std::to_string(port_);
}

std::vector<std::string> TlsTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Waits until fd has input (or EOF): false when the server is stopping.
bool TlsTestServer::WaitReadable(int fd) {
  // The timeout is infinite: the call waits for either the socket or the stop eventfd.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Stop is checked before the socket, so stop wins when both are ready.
    if (r < 0 || (p[1].revents & POLLIN)) return false;
    // Any event, including POLLHUP or POLLERR, counts as readable, so the caller's next read sees
    // the EOF or the error.
    if (p[0].revents) return true;
  }
}

// The hello delay, cut short when the server stops: false then.
bool TlsTestServer::HelloDelayed() {
  const int ms = helloDelayMs_;
  if (ms <= 0) return true;
  pollfd p{stop_, POLLIN, 0};
  int r;
  // Polls only the stop eventfd for ms milliseconds. r == 0 means the whole delay passed; r > 0
  // means the server is stopping.
  do r = poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

void TlsTestServer::Run() {
  for (;;) {
    if (!WaitReadable(listen_)) return;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept just goes back to waiting.
    if (fd < 0) continue;
    // Read for each accepted socket, so SetNoDelay affects connections accepted after it is
    // called.
    const int noDelay = noDelay_ ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ++accepts_;
    Serve(fd);
    close(fd);
  }
}

void TlsTestServer::SetMaxVersion(int version) {
  // No effect in plain mode.
  if (ctx_) SSL_CTX_set_max_proto_version(static_cast<SSL_CTX*>(ctx_), version);
}

void TlsTestServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (!plain_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    BIO* bio = Sock_NewBio(fd);
    SSL_set_bio(ssl, bio, bio);
    // Waits first for the client's hello, so the delay counts from its arrival. Any failure, stop
    // included, frees the session; Run then closes fd.
    if (!WaitReadable(fd) || !HelloDelayed() || SSL_accept(ssl) != 1) {
      // Clears OpenSSL's error queue so that leftover errors do not disturb later calls on this
      // thread.
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    ++handshakes_;
  }
  // Empty bytes count as sent with no write. On a plain socket, a partial send counts as a
  // failure.
  auto send = [&](const std::string& bytes) {
    if (bytes.empty()) return true;
    if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  std::function<bool(const std::string&)> complete;
  std::string greeting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock once per connection, so a change takes effect only for later
    // connections.
    complete = complete_;
    greeting = greeting_;
  }
  if (!greeting.empty()) {
    if (!send(greeting)) {
      if (ssl) SSL_free(ssl);
      return;
    }
    ++greetings_;
  }
  for (;;) {
    if (!WaitReadable(fd)) break;
    char buf[65536];
    // A read of 0 or less (EOF, error) ends the connection.
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(fd, buf, sizeof buf, 0));
    if (n <= 0) break;
    std::string request(buf, static_cast<size_t>(n));
    while (complete && !complete(request)) {
      // Bytes already decrypted and buffered by TLS would not show on the socket, so poll could
      // block forever; they are read directly instead.
      if (!(ssl && SSL_pending(ssl) > 0) && !WaitReadable(fd)) break;
      n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(fd, buf, sizeof buf, 0));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // A failed read inside the inner loop drops the partial request without recording it.
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    ServerAction action = script_(request);
    if (action.kind == ServerAction::kClose) break;
    if (action.kind == ServerAction::kStall) {
      // Until the client gives up (EOF or reset) or the server stops.
      while (WaitReadable(fd)) {
        char drop[4096];
        int m = ssl ? SSL_read(ssl, drop, sizeof drop) : static_cast<int>(recv(fd, drop, sizeof drop, 0));
        if (m <= 0) break;
      }
      break;
    }
    // kRaw bytes go out unframed.
    std::string out = action.kind == ServerAction::kReply ? FrameReply(action.bytes) : action.bytes;
    // Example: "abc" frames to 7 bytes. cutAfter 5 sends the 4-byte length and "a", then closes;
    // cutAfter 7 sends everything, then closes. The default, the largest size_t, never cuts, and
    // `after` is never sent on a cut.
    if (action.cutAfter <= out.size()) {
      send(out.substr(0, action.cutAfter));
      break;
    }
    // The records leave together (corked), so a client sees the bytes
    // after the reply as soon as it has the reply.
    if (action.afterAcked) {
      if (!send(out)) break;
      // Until the client's acknowledgement empties the send queue (or the
      // client or the server goes away).
      int queued = 1;
      // SIOCOUTQ counts the bytes in the send queue not yet acknowledged. The loop polls in 1 ms
      // steps, and a failed ioctl also ends the wait.
      while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {stop_, POLLIN, 0}};
        // Any event, such as the peer hanging up or the stop eventfd, ends the wait early.
        if (poll(p, 2, 1) > 0) break;
      }
      if (!send(action.after)) break;
      ++aftersSent_;
      continue;
    }
    if (action.afterApart) {
      // Two separate writes with no cork; with Nagle's rule on, the second, small segment waits
      // for the first one's acknowledgement.
      if (!send(out)) break;
      if (!send(action.after)) break;
      ++aftersSent_;
      continue;
    }
    const int cork = action.after.empty() ? 0 : 1;
    // The cork holds the segments of both writes until the uncork below.
    if (cork) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    const bool sent = send(out) && send(action.after);
    if (cork) {
      const int uncork = 0;
      setsockopt(fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
    }
    if (!sent) break;
    // Counted only when there were `after` bytes.
    if (!action.after.empty()) ++aftersSent_;
  }
  if (ssl) {
    ERR_clear_error();
    // Marked quiet so the session is freed without a close_notify exchange; Run closes fd.
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_free(ssl);
  }
}

}  // namespace cdxnet
