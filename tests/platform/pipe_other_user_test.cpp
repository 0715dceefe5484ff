// Pipe host folders against another user of the machine: a host folder that
// "nobody" made first (and serves a pipe of its own in) is refused by the
// service's server and client alike.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "support/other_user.h"

namespace {

using PipeOtherUser = testsupport::OtherUserTest;

constexpr const char* kRemote = "\\\\plant\\pipe\\svc";

std::string HostFolder(const char* pipeName) {
  const std::string path = plat::PipeSocketPath(pipeName);
  return path.substr(0, path.rfind('/'));
}

TEST_F(PipeOtherUser, HostFolderMadeFirstByAnotherUserIsRefused) {
  const std::string folder = HostFolder(kRemote);
  const std::string ready = base + "/ready";
  ASSERT_EQ(mkdir(ready.c_str(), 0777), 0);
  ASSERT_EQ(chmod(ready.c_str(), 0777), 0);
  // Nobody makes the host folder, open to all but not sticky, and serves
  // the pipe there until the test kills it.
  const pid_t server = ForkAs(testsupport::kNobody, [&] {
    if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0) return 1;
    const int fd = plat::PipeCreate(kRemote);
    if (fd < 0) return 2;
    if (mkdir((ready + "/up").c_str(), 0777) != 0) return 3;
    for (;;) {
      const int client = plat::PipeAccept(fd, 60000);
      if (client < 0) return 4;
      plat::PipeWriteMessage(client, "forged", 6, 1000);
      plat::PipeClose(client);
    }
  });
  testsupport::ChildReaper reaper{server};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access((ready + "/up").c_str(), F_OK) == 0; }, 60000));

  EXPECT_EQ(plat::PipeOpen(kRemote), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  EXPECT_EQ(plat::PipeCreate(kRemote), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  // A link of that user standing for another host's folder: the same.
  const std::string other = HostFolder("\\\\linked\\pipe\\svc");
  ASSERT_EQ(AsNobody([&] { return symlink(folder.c_str(), other.c_str()) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(plat::PipeOpen("\\\\linked\\pipe\\svc"), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  EXPECT_EQ(plat::PipeCreate("\\\\linked\\pipe\\svc"), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  kill(server, SIGKILL);
  reaper.Wait(10000);

  // The service's own host folder serves as before, to nobody as well.
  const int fd = plat::PipeCreate("\\\\.\\pipe\\svc");
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(lstat(HostFolder("\\\\.\\pipe\\svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(AsNobody([] {
              const int c = plat::PipeOpen("\\\\.\\pipe\\svc");
              if (c < 0) return 1;
              plat::PipeClose(c);
              return 0;
            }),
            0);
  plat::PipeDestroy(fd, "\\\\.\\pipe\\svc");
}

// Nobody serves the central server's pipe name while the service's server
// is down: the service's client takes no answer from it (5), and the
// service's server takes the name back; clients then reach the service.
TEST_F(PipeOtherUser, ServerOfAnotherUserUnderTheServicePipeNameIsNotTaken) {
  constexpr const char* kName = "\\\\.\\pipe\\coordinatrix";
  const std::string ready = base + "/ready";
  ASSERT_EQ(mkdir(ready.c_str(), 0777), 0);
  ASSERT_EQ(chmod(ready.c_str(), 0777), 0);
  const pid_t squatter = ForkAs(testsupport::kNobody, [&] {
    const int fd = plat::PipeCreate(kName);
    if (fd < 0) return 2;
    if (mkdir((ready + "/up").c_str(), 0777) != 0) return 3;
    for (;;) {
      const int client = plat::PipeAccept(fd, 60000);
      if (client < 0) return 4;
      std::string request;
      plat::PipeReadMessage(client, &request, 1000);
      plat::PipeWriteMessage(client, "0,EVIL-SERVER", 13, 1000);
      plat::PipeClose(client);
    }
  });
  // Ended and reaped whatever way the test ends.
  testsupport::ChildReaper reaper{squatter};
  int ended = -1;  // nobody's server, should it fail
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        if (waitpid(squatter, &ended, WNOHANG) == squatter) return true;
        return access((ready + "/up").c_str(), F_OK) == 0;
      },
      60000));
  ASSERT_EQ(ended, -1) << "nobody's server ended with status " << ended;

  EXPECT_EQ(plat::PipeOpen(kName), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);

  const int server = plat::PipeCreate(kName);
  ASSERT_GE(server, 0) << plat::GetLastError();
  auto answerOne = [server] {
    const int client = plat::PipeAccept(server, 20000);
    if (client < 0) return;
    std::string request;
    plat::PipeReadMessage(client, &request, 20000);
    plat::PipeWriteMessage(client, "1,service", 9, 20000);
    plat::PipeClose(client);
  };
  auto ask = [kName] {
    const int c = plat::PipeOpen(kName);
    if (c < 0) return std::string("open failed");
    char reply[64];
    const long n = plat::PipeTransact(c, "DS", 2, reply, sizeof reply, 20000);
    plat::PipeClose(c);
    return n < 0 ? std::string("transact failed") : std::string(reply, static_cast<size_t>(n));
  };
  std::thread first(answerOne);
  EXPECT_EQ(ask(), "1,service");
  first.join();
  // Nobody's clients reach the service's server as before.
  std::thread second(answerOne);
  EXPECT_EQ(AsNobody([&] { return ask() == "1,service" ? 0 : 1; }), 0);
  second.join();
  plat::PipeDestroy(server, kName);
}

// A link at the service's pipe name, here to a live server of the
// service's own user under another name, is never followed: the client
// refuses it (5) and never reaches that server.
TEST_F(PipeOtherUser, LinkAtThePipeNameIsNeverFollowed) {
  constexpr const char* kName = "\\\\.\\pipe\\coordinatrix";
  constexpr const char* kOther = "\\\\.\\pipe\\elsewhere";
  const int other = plat::PipeCreate(kOther);
  ASSERT_GE(other, 0) << plat::GetLastError();
  const std::string target = plat::PipeSocketPath(kOther);
  const std::string name = plat::PipeSocketPath(kName);
  ASSERT_EQ(AsNobody([&] { return symlink(target.c_str(), name.c_str()) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(plat::PipeOpen(kName), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  EXPECT_EQ(plat::PipeAccept(other, 0), -1);  // nothing reached the other server
  // Not even a link of the service's own user is followed.
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  EXPECT_EQ(plat::PipeOpen(kName), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  EXPECT_EQ(plat::PipeAccept(other, 0), -1);
  // The service's server takes its name back from the link and serves.
  const int server = plat::PipeCreate(kName);
  ASSERT_GE(server, 0) << plat::GetLastError();
  const int client = plat::PipeOpen(kName);
  EXPECT_GE(client, 0) << plat::GetLastError();
  plat::PipeClose(client);
  EXPECT_GE(plat::PipeAccept(server, 20000), 0);
  plat::PipeDestroy(server, kName);
  plat::PipeDestroy(other, kOther);
}

// Another user's folder, file or link at the service's pipe name: the
// instance's owner (here the superuser) moves it aside, untouched, and
// serves the pipe; a third user, who may not remove it, is refused with 5
// and the system log names the entry and its owner.
TEST_F(PipeOtherUser, EntryOfAnotherUserAtThePipeNameIsMovedAsideOrRefusedInWords) {
  constexpr const char* kName = "\\\\.\\pipe\\coordinatrix";
  constexpr uid_t kThirdUser = 2001;
  const std::string name = plat::PipeSocketPath(kName);
  const std::string folder = name.substr(0, name.rfind('/'));
  const std::string log = plat::EventLogFilePath();
  setenv("CDXPLAT_EVENTLOG", "file", 1);
  struct Restore {
    ~Restore() { unsetenv("CDXPLAT_EVENTLOG"); }
  } restore;
  struct Kind {
    const char* what;
    std::function<bool()> plant;
  };
  const std::vector<Kind> kinds = {
      {"a folder", [&] { return mkdir(name.c_str(), 0755) == 0 && mkdir((name + "/kept").c_str(), 0755) == 0; }},
      {"a file", [&] { return std::fopen(name.c_str(), "w") != nullptr; }},
      {"a symbolic link", [&] { return symlink("/nonexistent", name.c_str()) == 0; }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::system(("rm -rf '" + folder + "'/*").c_str());
    ASSERT_EQ(AsNobody([&] { return kind.plant() ? 0 : 1; }), 0);
    // The third user may not remove nobody's entry: refused in words.
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(logFd, 0);
    close(logFd);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    EXPECT_EQ(AsUser(kThirdUser, [&] { return plat::PipeCreate(kName) == -1 && plat::GetLastError() == 5 ? 0 : 1; }),
              0);
    const std::string text = Content(log);
    EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_NE(text.find(kind.what), std::string::npos) << text;
    EXPECT_NE(text.find("65534"), std::string::npos) << text;
    // The instance's owner moves it aside and serves.
    const int server = plat::PipeCreate(kName);
    ASSERT_GE(server, 0) << plat::GetLastError();
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("coordinatrix.aside-", 0) != 0) continue;
      ++aside;
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, testsupport::kNobody);
      if (std::string(kind.what) == "a folder") {
        EXPECT_TRUE(std::filesystem::is_directory(entry.path() / "kept"));
      }
    }
    EXPECT_EQ(aside, 1);
    const int client = AsUser(kThirdUser, [&] {
      const int c = plat::PipeOpen(kName);
      if (c < 0) return 1;
      plat::PipeClose(c);
      return 0;
    });
    EXPECT_EQ(client, 0);
    plat::PipeDestroy(server, kName);
  }
}

}  // namespace
