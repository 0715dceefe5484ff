// A scriptable TLS server that speaks the command client's socket framing:
// it reads one request per TLS read and answers as the script says (a
// reply framed with its u32 little-endian length, raw bytes, a stall, a cut
// connection). It listens on 127.0.0.2 at a port of the system's choice and
// serves one connection at a time on a thread of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cdxnet {

struct ServerAction {
  enum Kind {
    kReply,  // bytes framed with their length
    kRaw,    // bytes as they are
    kStall,  // nothing, until the client goes away or the server stops
    kClose,  // the connection is closed at once
  };
  Kind kind = kReply;
  std::string bytes;
  // kReply and kRaw: close the connection after this many bytes of the
  // framed or raw output (all of it: a reply, then the close).
  size_t cutAfter = static_cast<size_t>(-1);
  // kReply and kRaw: bytes sent after the output in a write (a TLS record)
  // of their own, as a server out of step would.
  std::string after;
  // `after` goes out in a write of its own once the output has left, not
  // held together with it: with Nagle's rule on (SetNoDelay(false)) it then
  // waits for the client's acknowledgement of the output.
  bool afterApart = false;
  // `after` goes out once the client has acknowledged every byte of the
  // output (the socket's send queue is empty), as a slow server's late
  // answer would: it reaches a client only after that client has read the
  // output.
  bool afterAcked = false;

  static ServerAction Reply(std::string b) { return {kReply, std::move(b), static_cast<size_t>(-1), {}, false, false}; }
  static ServerAction Raw(std::string b) { return {kRaw, std::move(b), static_cast<size_t>(-1), {}, false, false}; }
  static ServerAction Stall() { return {kStall, {}, static_cast<size_t>(-1), {}, false, false}; }
  static ServerAction Close() { return {kClose, {}, static_cast<size_t>(-1), {}, false, false}; }
};

using ServerScript = std::function<ServerAction(const std::string& request)>;

// Frames a reply: its length as u32 little-endian, then the bytes.
std::string FrameReply(const std::string& bytes);

class TlsTestServer {
 public:
  // plain: no TLS at all (the script's bytes go out on the bare socket, for
  // a peer that talks garbage). Throws std::runtime_error.
  TlsTestServer(const std::string& certFile, const std::string& keyFile, ServerScript script, bool plain = false,
                const char* address = "127.0.0.2");
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // "scheme://127.0.0.2:port"
  std::string Url(const char* scheme = "cdx") const;
  std::vector<std::string> Requests() const;
  int Accepts() const { return accepts_; }
  // A request longer than one TLS record arrives in several reads: with a
  // rule that tells a whole request (the bytes so far), reads go on until
  // it holds. Without one, each read is one request. Set before the first
  // connection.
  void SetRequestComplete(std::function<bool(const std::string&)> complete) {
    std::lock_guard<std::mutex> lock(mu_);
    complete_ = std::move(complete);
  }
  int Handshakes() const { return handshakes_; }
  // Bytes sent unasked right after every handshake, as a server that
  // greets. Set before the first connection.
  void SetGreeting(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    greeting_ = std::move(bytes);
  }
  // The highest TLS version the server takes (TLS1_2_VERSION, ...). Set
  // before the first connection.
  void SetMaxVersion(int version);
  // Greetings sent (their write returned).
  int Greetings() const { return greetings_; }
  // Nagle's rule on the server's side (off by default: TCP_NODELAY). Set
  // before the first connection.
  void SetNoDelay(bool on) { noDelay_ = on; }
  // The server answers a client's hello only this long after it came, as a
  // distant server does: a client's handshake then waits that long for
  // the server, whatever else the machine does meanwhile. Set before the
  // first connection.
  void SetHelloDelay(int ms) { helloDelayMs_ = ms; }
  // The writes of an action's `after` bytes that have returned.
  int AftersSent() const { return aftersSent_; }

 private:
  void Run();
  void Serve(int fd);
  bool WaitReadable(int fd);
  bool HelloDelayed();

  ServerScript script_;
  std::function<bool(const std::string&)> complete_;
  std::string greeting_;
  bool plain_;
  std::atomic<bool> noDelay_{true};
  std::atomic<int> helloDelayMs_{0};
  std::atomic<int> greetings_{0};
  std::atomic<int> aftersSent_{0};
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_ = -1;
  int stop_ = -1;  // eventfd
  uint16_t port_ = 0;
  std::atomic<int> accepts_{0};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace cdxnet
