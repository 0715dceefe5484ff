/*
 * Starts, watches and ends child processes for tests. WaitChild polls waitpid every 2 ms and, past
 * its deadline, kills and reaps the child so no zombie stays behind; ChildReaper and its Wait
 * build on it. StopProcess joins kill with WaitUntil and ProcessState, since SIGSTOP takes effect
 * only some time after it is sent.
 */
#include "support/child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

pid_t ForkChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 0;
    try {
      rc = fn();
    } catch (...) {
      // An exception escaping fn becomes exit code 99 rather than unwinding into the forked copy
      // of the test.
      rc = 99;
    }
    _exit(rc);
  }
  return pid;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search takes the last ')' because the command name in parentheses may hold ')' or spaces;
  // for "12 (a) b) S 1", the letter two past it is 'S'.
  size_t paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() ? '?' : all[paren + 2];
}

bool StopProcess(pid_t pid, int timeoutMs) {
  return kill(pid, SIGSTOP) == 0 && WaitUntil([pid] { return ProcessState(pid) == 'T'; }, timeoutMs);
}

pid_t SpawnProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path; there is no PATH search.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ChildReaper::~ChildReaper() {
  // A failed kill means there is no child left to signal, so it is not waited on.
  if (pid > 0 && kill(pid, SIGKILL) == 0) WaitChild(pid, 10000);
}

int ChildReaper::Wait(int timeoutMs) {
  const int rc = WaitChild(pid, timeoutMs);
  pid = -1;
  return rc;
}

std::string BinPath(const std::string& name) { return std::string(CDX_BIN_DIR) + "/" + name; }

}  // namespace testsupport
