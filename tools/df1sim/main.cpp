// df1sim: plays DF1 controllers on a pseudo-terminal for the demo.
//
// Control commands come one per line on standard input and, with --control,
// on a Unix stream socket; each gets a one-line answer (the log command
// answers with the log, then "ok").
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "tools/df1sim/df1sim.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

void Usage(FILE* to = stderr) {
  std::fprintf(to,
               "usage: df1sim [--link PATH] [--baud N] [--control SOCKET] [--image NODE=FILE]...\n"
               "              [--script FILE] [--log FILE]\n"
               "  (at least one option). Plays DF1 controllers on a pseudo-terminal (its path is\n"
               "  printed, and linked at PATH). It ends on \"quit\", SIGINT or SIGTERM, and when\n"
               "  its standard input ends, unless it has a control socket.\n"
               "  Nodes are numbered as on the wire (a channel's node=10, octal, is node 8).\n"
               "  Addresses are byte addresses in a node's table and values raw 16-bit words:\n"
               "  the word that a channel configures as word=10 (octal, as the controllers\n"
               "  number them) is byte address 16, and a 3-digit BCD value 64 is the word 100\n"
               "  (0x64 read as BCD digits), so \"word 1 16 100\" serves a point word=10 on\n"
               "  node 1 that is published as 64.\n"
               "commands (standard input or the control socket), one per line:\n"
               "  word NODE BYTEADDR VALUE...     set consecutive words of a node's table\n"
               "  get NODE BYTEADDR               read a word\n"
               "  image NODE FILE                 load a binary table image from address 0\n"
               "  fault NODE NAME [COUNT|always] [PARAM]\n"
               "                                  inject a fault for the next COUNT commands\n"
               "  clear [NODE]                    clear faults\n"
               "  baud N                          pace output at N baud (0: no pacing)\n"
               "  hangup                          close the line (as an unplugged adapter)\n"
               "  reopen                          a new line at the same link (plugged back)\n"
               "  stats [NODE]  log  reset  port  quit\n"
               "faults:");
  for (auto f : df1sim::AllFaults()) std::fprintf(to, " %s", df1sim::FaultName(f));
  std::fprintf(to, "\n");
}

// A whole decimal number in [min, max], nothing else.
bool ReadNumber(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// What went wrong, in the words the other tools use ("error 2 (...)").
std::string Words(int linuxErrno) { return plat::ErrorWords(plat::FromErrno(linuxErrno)); }

// The folder that --link names the terminal in must be there: a link that
// cannot be made is the user's path, not the pseudo-terminal, and is said so.
// false (with the message printed) when the link cannot be made there.
bool CheckLinkPath(const std::string& link) {
  if (link.empty()) return true;
  const size_t slash = link.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : link.substr(0, slash));
  struct stat sb;
  if (slash + 1 == link.size()) {
    std::fprintf(stderr, "df1sim: --link %s: names a folder; give the path of the link to make\n", link.c_str());
  } else if (::stat(folder.c_str(), &sb) != 0) {
    std::fprintf(stderr, "df1sim: --link %s: the folder %s is not there: %s\n", link.c_str(), folder.c_str(),
                 Words(errno).c_str());
  } else if (!S_ISDIR(sb.st_mode)) {
    std::fprintf(stderr, "df1sim: --link %s: %s is not a folder\n", link.c_str(), folder.c_str());
  } else if (::stat(link.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
    std::fprintf(stderr, "df1sim: --link %s: is a folder; give the path of the link to make\n", link.c_str());
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "df1sim: --link %s: cannot make a link in %s: %s\n", link.c_str(), folder.c_str(),
                 Words(errno).c_str());
  } else {
    return true;
  }
  return false;
}

// Splits complete lines off a connection's input.
struct Conn {
  int fd;
  std::string pending;
};

bool HandleLines(df1sim::Simulator& sim, Conn& c, int outFd) {
  size_t nl;
  while ((nl = c.pending.find('\n')) != std::string::npos) {
    std::string line = c.pending.substr(0, nl);
    c.pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") {
      g_stop = true;
      return false;
    }
    const std::string answer = sim.Command(line) + "\n";
    if (::write(outFd, answer.data(), answer.size()) < 0) return false;
  }
  return true;
}

// The command line.
struct Options {
  std::string link, control, script, logFile;
  std::vector<std::pair<int, std::string>> images;
  int baud = 0;
};

// Reads the command line into *o: -1 to go on, else the exit code (the
// usage or the fault printed).
int ParseArguments(int argc, char** argv, Options* o) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--link") {
      o->link = next();
    } else if (a == "--baud") {
      long v = 0;
      const std::string text = next();
      if (!ReadNumber(text, 0, 10000000, &v)) {
        std::fprintf(stderr, "df1sim: --baud %s: not a baud rate (0 for no pacing)\n", text.c_str());
        return 2;
      }
      o->baud = static_cast<int>(v);
    } else if (a == "--control") {
      o->control = next();
    } else if (a == "--script") {
      o->script = next();
    } else if (a == "--log") {
      o->logFile = next();
    } else if (a == "--image") {
      const std::string v = next();
      const size_t eq = v.find('=');
      long node = 0;
      if (eq == std::string::npos || !ReadNumber(v.substr(0, eq), 0, 255, &node) || eq + 1 == v.size()) {
        std::fprintf(stderr, "df1sim: --image %s: expected NODE=FILE\n", v.c_str());
        return 2;
      }
      o->images.emplace_back(static_cast<int>(node), v.substr(eq + 1));
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  return -1;
}

// Opens the pseudo-terminal (and its link), and sets up the controllers:
// the pacing, the table images and the commands of the script. false (with
// the fault printed) when any of it fails.
bool StartSimulator(df1sim::Simulator& sim, const Options& opt) {
  if (!CheckLinkPath(opt.link)) return false;
  if (sim.Start(opt.link) != 0) {
    if (opt.link.empty())
      std::fprintf(stderr, "df1sim: cannot create the pseudo-terminal: %s\n", Words(errno).c_str());
    else
      std::fprintf(stderr, "df1sim: cannot create the pseudo-terminal and its link %s: %s\n", opt.link.c_str(),
                   Words(errno).c_str());
    return false;
  }
  sim.SetBaud(opt.baud);
  for (const auto& [node, file] : opt.images) {
    if (sim.LoadImage(node, file) != 0) {
      std::fprintf(stderr, "df1sim: cannot read %s: %s\n", file.c_str(), Words(errno).c_str());
      return false;
    }
  }
  if (!opt.script.empty()) {
    std::ifstream in(opt.script);
    if (!in) {
      std::fprintf(stderr, "df1sim: cannot read %s\n", opt.script.c_str());
      return false;
    }
    for (std::string line; std::getline(in, line);) {
      const std::string answer = sim.Command(line);
      if (answer.rfind("error", 0) == 0) std::fprintf(stderr, "df1sim: %s: %s\n", line.c_str(), answer.c_str());
    }
  }
  return true;
}

// The listening control socket at path: its descriptor, or -1 (with the
// fault printed).
int ListenOnControl(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "df1sim: control socket path too long\n");
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "df1sim: cannot listen on %s: %s\n", path.c_str(), Words(errno).c_str());
    return -1;
  }
  return fd;
}

// Takes the commands from standard input and the control socket's clients
// until "quit", a signal, or (without a control socket) the end of standard
// input; appends the simulator's new log lines to the log file as they come.
class CommandLoop {
 public:
  CommandLoop(df1sim::Simulator& sim, int listenFd, std::string logFile)
      : sim_(sim), listenFd_(listenFd), logFile_(std::move(logFile)) {}
  ~CommandLoop() {
    for (const auto& c : clients_) ::close(c.fd);
  }
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  void Run() {
    while (!g_stop) {
      std::vector<pollfd> fds;
      if (stdinOpen_) fds.push_back({0, POLLIN, 0});
      if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
      for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 200);
      size_t k = 0;
      if (stdinOpen_) ReadInput(fds[k++]);
      if (listenFd_ >= 0) Accept(fds[k++]);
      ReadClients(fds, k);
      AppendLog();
    }
  }

 private:
  void ReadInput(const pollfd& p) {
    if (!(p.revents & (POLLIN | POLLHUP))) return;
    const ssize_t n = ::read(0, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) {
      // a signal: the loop test decides
    } else if (n <= 0) {
      // The end of the commands: without a control socket nobody can
      // tell df1sim anything more, so it ends as on "quit".
      stdinOpen_ = false;
      if (listenFd_ < 0) g_stop = true;
    } else {
      input_.pending.append(buf_, static_cast<size_t>(n));
      HandleLines(sim_, input_, 1);
    }
  }

  void Accept(const pollfd& p) {
    if (!(p.revents & POLLIN)) return;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) clients_.push_back({c, ""});
  }

  // The clients, whose entries start at fds[k]; a client that ended or
  // whose answer could not be written is closed.
  void ReadClients(const std::vector<pollfd>& fds, size_t k) {
    for (size_t i = 0; i < clients_.size() && k < fds.size(); ++k) {
      bool keep = true;
      if (fds[k].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(clients_[i].fd, buf_, sizeof buf_);
        if (n <= 0) {
          keep = false;
        } else {
          clients_[i].pending.append(buf_, static_cast<size_t>(n));
          keep = HandleLines(sim_, clients_[i], clients_[i].fd);
        }
      }
      if (!keep) {
        ::close(clients_[i].fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  void AppendLog() {
    if (logFile_.empty()) return;
    const auto log = sim_.Log();
    if (log.size() < logged_) logged_ = 0;
    if (log.size() > logged_) {
      std::ofstream out(logFile_, std::ios::app);
      for (size_t i = logged_; i < log.size(); ++i) out << log[i] << "\n";
      logged_ = log.size();
    }
  }

  df1sim::Simulator& sim_;
  const int listenFd_;
  const std::string logFile_;
  Conn input_{0, ""};
  bool stdinOpen_ = true;
  std::vector<Conn> clients_;
  size_t logged_ = 0;
  char buf_[4096];
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (int rc = ParseArguments(argc, argv, &opt); rc >= 0) return rc;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  df1sim::Simulator sim;
  if (!StartSimulator(sim, opt)) return 1;
  int listenFd = -1;
  if (!opt.control.empty()) {
    listenFd = ListenOnControl(opt.control);
    if (listenFd < 0) return 1;
  }
  std::printf("df1sim: port %s\n", sim.PortPath().c_str());
  std::fflush(stdout);

  CommandLoop(sim, listenFd, opt.logFile).Run();
  if (listenFd >= 0) {
    ::close(listenFd);
    ::unlink(opt.control.c_str());
  }
  sim.Stop();
  return 0;
}
