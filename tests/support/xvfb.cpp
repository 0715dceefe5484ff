/*
 * Starts an Xvfb found on PATH, which writes its display number down a pipe once it is ready, and
 * hands back its pid and a display name such as ":1" in an XvfbServer. StopXvfb ends that server
 * with SIGTERM and waits for it; the display stays empty when the server could not be found,
 * started or heard from.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "support/child.h"

namespace testsupport {

// Tries each PATH folder in order, or /usr/bin then /bin when PATH is unset, and gives the first
// executable path; an empty string when none is found.
std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

XvfbServer StartXvfb() {
  XvfbServer server;
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) return server;
  int fds[2];
  if (pipe(fds) != 0) return server;
  server.pid = ForkChild([&] {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
          static_cast<char*>(nullptr));
    return 127;
  });
  // The parent closes its write end, so that read returns 0 and ends the loop if the child exits
  // without writing.
  close(fds[1]);
  // The display number arrives as a line once the server is ready.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // The 500 ms poll timeout lets the 60 second deadline be checked again while nothing arrives.
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Only a whole line counts: "1\n" gives ":1", while a partial "1" leaves the display empty.
  if (number.find('\n') != std::string::npos) {
    // Built with a character and an append: from a literal, the sanitizer
    // build's optimiser warns falsely of an overlapping copy.
    server.display.assign(1, ':');
    server.display.append(number, 0, number.find('\n'));
  }
  return server;
}

void StopXvfb(XvfbServer& server) {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    WaitChild(server.pid, 60000);
    // Setting pid to -1 makes a second call do nothing.
    server.pid = -1;
  }
}

}  // namespace testsupport
