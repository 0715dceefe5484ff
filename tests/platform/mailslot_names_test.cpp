// Mailslot names: a root of any length never cuts an address; two readers
// that take over an ended reader's name at once never both win; what
// another user leaves under a name is moved aside by the instance's owner
// and refused, in words, to everyone else; a reader bound under a name
// between a writer's look and its connect is never reached; and at the
// descriptor limit a writer says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/root.h"
#include "support/child.h"
#include "support/other_user.h"

namespace {

using testsupport::kNobody;
using testsupport::kUserB;

std::string Path(const std::string& name) { return "\\\\.\\mailslot\\" + name; }

// A root of its own for one test, removed after it; the previous root comes back.
class OwnRoot : public ::testing::Test {
 protected:
  void UseRoot(const std::string& root) {
    root_ = root;
    setenv("CDXPLAT_ROOT", root.c_str(), 1);
    plat::Root();
  }
  void SetUp() override {
    const char* old = std::getenv("CDXPLAT_ROOT");
    saved_ = old ? old : "";
    std::string tmpl = "/dev/shm/cdxnames-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    base_ = tmpl;
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("CDXPLAT_ROOT", saved_.c_str(), 1);
    std::system(("rm -rf '" + base_ + "'").c_str());
  }
  std::string base_, root_, saved_;
};

// A root whose path has exactly `length` characters, under base.
std::string RootOfLength(const std::string& base, size_t length) {
  std::string path = base + "/";
  while (path.size() + 1 < length) {
    const size_t room = length - path.size() - 1;
    const std::string part(room > 50 ? 50 : room, 'r');
    path += part;
    if (path.size() + 1 < length) {
      mkdir(path.c_str(), 0755);
      path += "/";
    }
  }
  path += "x";
  return path;
}

using MailslotLongRoot = OwnRoot;

// Every name keeps an address of its own, whatever the root's length: two
// readers live side by side and each gets its own messages, a name without
// a reader has none (2), and a second reader of a name gets 183.
TEST_F(MailslotLongRoot, EveryNameKeepsItsOwnAddress) {
  for (size_t length : {90u, 97u, 98u, 104u, 108u, 200u, 1000u}) {
    SCOPED_TRACE(length);
    UseRoot(RootOfLength(base_, length));
    ASSERT_EQ(plat::Root().size(), length);
    const std::string own = "dm_" + std::to_string(getpid()) + ".slt";
    auto alarms = plat::MailslotReader::Create(Path("xalarms"), 0);
    ASSERT_TRUE(alarms) << plat::GetLastError();
    auto direct = plat::DirectMailslot::Create(Path(own), 4);
    ASSERT_TRUE(direct) << plat::GetLastError();
    EXPECT_EQ(plat::MailslotReader::Create(Path("xalarms"), 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), 183u);
    EXPECT_EQ(plat::MailslotWriter::Open(Path("dm_1.slt")), nullptr);
    EXPECT_EQ(plat::GetLastError(), 2u);

    auto toAlarms = plat::MailslotWriter::Open(Path("xalarms"));
    auto toOwn = plat::MailslotWriter::Open(Path(own));
    ASSERT_TRUE(toAlarms && toOwn);
    ASSERT_EQ(toAlarms->Write("alarm", 5), 5);
    const uint32_t code = 300;
    ASSERT_EQ(toOwn->Write(&code, 4), 4);
    char buf[16];
    ASSERT_EQ(alarms->Read(buf, sizeof buf, 20000), 5);
    EXPECT_EQ(std::string(buf, 5), "alarm");
    pollfd p{direct->PollFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    uint32_t got = 0;
    ASSERT_EQ(direct->TryRead(&got, sizeof got), 4);
    EXPECT_EQ(got, code);
    EXPECT_EQ(alarms->Read(buf, sizeof buf, 0), -1);  // nothing of the other name
    alarms->Shutdown();
    direct->Shutdown();
  }
}

// Two readers that find one ended reader's socket file and take its name
// at the same moment: one gets the name and the messages, the other 183.
TEST_F(MailslotLongRoot, OneOfTwoReadersTakesOverAStaleName) {
  UseRoot(base_ + "/root");
  const std::string path = Path("taken");
  constexpr int kRounds = 150, kContenders = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A reader that ended without removing its name (killed).
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    const pid_t ended = testsupport::ForkChild([&] {
      auto r = plat::MailslotReader::Create(path, 0);
      char c = r ? 1 : 0;
      if (write(up[1], &c, 1) != 1) return 1;
      pause();
      return 0;
    });
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    kill(ended, SIGKILL);
    testsupport::WaitChild(ended, 10000);
    close(up[0]);
    close(up[1]);

    int start[2], result[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(result), 0);
    std::vector<pid_t> contenders;
    for (int i = 0; i < kContenders; ++i) {
      contenders.push_back(testsupport::ForkChild([&] {
        close(start[1]);
        char go;
        if (read(start[0], &go, 1) != 0) return 1;  // all start when the pipe closes
        auto r = plat::DirectMailslot::Create(path, 8);
        char said = r ? 'W' : plat::GetLastError() == 183 ? 'L' : 'E';
        if (write(result[1], &said, 1) != 1) return 2;
        if (!r) return said == 'L' ? 0 : 3;
        pollfd p{r->PollFd(), POLLIN, 0};
        char msg[8];
        return poll(&p, 1, 20000) == 1 && r->TryRead(msg, sizeof msg) == 2 ? 0 : 4;
      }));
    }
    close(start[0]);
    close(start[1]);
    int winners = 0, others = 0;
    for (int i = 0; i < kContenders; ++i) {
      char said = 0;
      ASSERT_EQ(read(result[0], &said, 1), 1);
      winners += said == 'W';
      others += said == 'E';
    }
    close(result[0]);
    close(result[1]);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(others, 0);
    auto w = plat::MailslotWriter::Open(path);
    if (w) {
      EXPECT_EQ(w->Write("hi", 2), 2);
    }
    int failed = 0;
    for (pid_t pid : contenders) failed += testsupport::WaitChild(pid, 30000) != 0;
    ASSERT_EQ(failed, 0);
    if (winners != 1) break;
  }
}

// The descriptor limit reached: the writer says so (4), not "no reader".
TEST_F(MailslotLongRoot, AtTheDescriptorLimitAWriterSaysSo) {
  UseRoot(base_ + "/root");
  auto reader = plat::MailslotReader::Create(Path("full"), 0);
  ASSERT_TRUE(reader);
  // A writer opened and closed first: the sanitizer runtime's checks of
  // the objects a writer uses have then seen them once, and need no
  // descriptor of their own (which they could not get) while none is left.
  ASSERT_TRUE(plat::MailslotWriter::Open(Path("full")));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  auto w = plat::MailslotWriter::Open(Path("full"));
  const uint32_t err = plat::GetLastError();
  const bool opened = w != nullptr;
  w.reset();
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(opened);
  EXPECT_EQ(err, 4u);
  EXPECT_TRUE(plat::MailslotWriter::Open(Path("full")));
  reader->Shutdown();
}

using MailslotNamesOtherUser = testsupport::OtherUserTest;

std::mutex g_reportMutex;
std::string g_reports;
void KeepReport(const char* text) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  g_reports += text;
}

// Another user's folder under a name: the instance's owner moves it aside
// and reads the name; a user that may not remove it is refused with 5, and
// the report names the entry and its owner.
TEST_F(MailslotNamesOtherUser, AnotherUsersFolderUnderANameIsMovedAsideOrRefusedInWords) {
  const std::string folder = root + "/mailslot/";
  const std::string flags = base + "/flags";
  ASSERT_EQ(mkdir(flags.c_str(), 0777), 0);
  ASSERT_EQ(chmod(flags.c_str(), 0777), 0);
  ASSERT_EQ(AsNobody([&] {
              if (mkdir((folder + "xalarms").c_str(), 0755) != 0) return 1;
              if (mkdir((folder + "xalarms/inside").c_str(), 0755) != 0) return 2;
              return mkdir((folder + "dm_12345.slt").c_str(), 0755) == 0 ? 0 : 3;
            }),
            0);
  // A user that may not remove nobody's folder.
  EXPECT_EQ(AsUser(kUserB,
                   [&] {
                     plat::SetMailslotDropReporter(KeepReport);
                     if (plat::MailslotReader::Create(Path("dm_12345.slt"), 0)) return 1;
                     if (plat::GetLastError() != 5) return 2;
                     const std::string text = g_reports;
                     if (text.find(folder + "dm_12345.slt") == std::string::npos) return 3;
                     if (text.find("folder of user 65534") == std::string::npos &&
                         text.find("(65534)") == std::string::npos)
                       return 4;
                     return 0;
                   }),
            0);
  // The instance's owner moves it aside and has the name.
  auto reader = plat::MailslotReader::Create(Path("xalarms"), 0);
  ASSERT_TRUE(reader) << plat::GetLastError();
  struct stat st;
  ASSERT_EQ(lstat((folder + "xalarms").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat((folder + "#moved-xalarms-" + std::to_string(getpid()) + "/inside").c_str(), &st), 0);
  auto w = plat::MailslotWriter::Open(Path("xalarms"));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Write("x", 1), 1);
  char buf[4];
  EXPECT_EQ(reader->Read(buf, sizeof buf, 20000), 1);
  reader->Shutdown();
}

// While the service's reader is made again and again, another user binds the
// name whenever it is free: not one of the service's messages reaches it.
TEST_F(MailslotNamesOtherUser, AReaderBoundBetweenTheLookAndTheConnectIsNeverReached) {
  const std::string flags = base + "/flags";
  ASSERT_EQ(mkdir(flags.c_str(), 0777), 0);
  ASSERT_EQ(chmod(flags.c_str(), 0777), 0);
  const std::string sockPath = root + "/mailslot/xalarms";
  // Nobody binds the name whenever it is free, and counts what it receives.
  const pid_t squatter = ForkAs(kNobody, [&] {
    int received = 0;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sockPath.c_str());
    if (mkdir((flags + "/up").c_str(), 0777) != 0) return 200;
    while (access((flags + "/stop").c_str(), F_OK) != 0) {
      const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        chmod(a.sun_path, 0666);
        usleep(100);
        char buf[16];
        while (recv(s, buf, sizeof buf, 0) >= 0) ++received;
        unlink(a.sun_path);  // gives the name up, to be there at the next gap
      }
      close(s);
    }
    return received ? 100 + (received > 99 ? 99 : received) : 0;
  });
  testsupport::ChildReaper reaper{squatter};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access((flags + "/up").c_str(), F_OK) == 0; }, 60000));
  std::atomic<bool> stop{false};
  std::thread remaker([&] {
    while (!stop) {
      auto r = plat::MailslotReader::Create(Path("xalarms"), 0);
      if (r) r->Shutdown();
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    auto w = plat::MailslotWriter::Open(Path("xalarms"));
    if (w) w->Write("secret", 6);
  }
  stop = true;
  remaker.join();
  ASSERT_EQ(mkdir((flags + "/stop").c_str(), 0777), 0);
  EXPECT_EQ(reaper.Wait(), 0) << "the other user's socket received the service's messages";
}

// The steps of the test below that run inside a writer's connect: once, for
// "xalarms", the service's socket file is removed and another user's reader
// is bound under the name before the writer goes on.
struct Swap {
  std::string sockPath;
  int go = -1;     // tells the other user to bind
  int bound = -1;  // where it says it has
  std::atomic<bool> fired{false};
  bool unlinked = false, replaced = false;
} g_swap;

void SwapTheReader(const char* name) {
  if (std::string(name) != "xalarms" || g_swap.fired.exchange(true)) return;
  g_swap.unlinked = unlink(g_swap.sockPath.c_str()) == 0;
  char c = 1;
  pollfd p{g_swap.bound, POLLIN, 0};
  g_swap.replaced = write(g_swap.go, &c, 1) == 1 && poll(&p, 1, 60000) == 1 && read(g_swap.bound, &c, 1) == 1;
}

// Between a writer's look at the service's socket file and its connect, the
// file is removed and another user binds its own reader under the name: the
// writer's message goes to the service's reader it looked at, and the other
// user's socket receives nothing.
TEST_F(MailslotNamesOtherUser, AReaderSwappedInAfterTheLookGetsNothing) {
  int go[2], bound[2], stop[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(bound), 0);
  ASSERT_EQ(pipe(stop), 0);
  struct Closer {
    std::vector<int> fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{{go[0], go[1], bound[0], bound[1], stop[0], stop[1]}};
  g_swap.sockPath = root + "/mailslot/xalarms";
  g_swap.go = go[1];
  g_swap.bound = bound[0];
  g_swap.fired = false;
  g_swap.unlinked = g_swap.replaced = false;
  auto reader = plat::MailslotReader::Create(Path("xalarms"), 0);
  ASSERT_TRUE(reader) << plat::GetLastError();
  // The other user binds the name when told, then says whether anything came.
  const std::string sockPath = g_swap.sockPath;
  const pid_t other = ForkAs(kUserB, [&] {
    char c;
    pollfd p{go[0], POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || read(go[0], &c, 1) != 1) return 30;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sockPath.c_str());
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 31;
    chmod(a.sun_path, 0666);
    if (write(bound[1], &c, 1) != 1) return 32;
    p = {stop[0], POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 33;
    char buf[16];
    return recv(s, buf, sizeof buf, MSG_DONTWAIT) >= 0 ? 40 : 0;
  });
  testsupport::ChildReaper reaper{other};
  plat::SetMailslotConnectHook(SwapTheReader);
  auto w = plat::MailslotWriter::Open(Path("xalarms"));
  plat::SetMailslotConnectHook(nullptr);
  ASSERT_TRUE(g_swap.fired);
  ASSERT_TRUE(g_swap.unlinked);
  ASSERT_TRUE(g_swap.replaced);
  ASSERT_TRUE(w) << plat::GetLastError();
  ASSERT_EQ(w->Write("secret", 6), 6);
  char buf[16] = {};
  const int n = reader->Read(buf, sizeof buf, 20000);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "secret");
  // The message was sent (to one socket or the other): the other user
  // looks whether it has it.
  char c = 1;
  ASSERT_EQ(write(stop[1], &c, 1), 1);
  EXPECT_EQ(reaper.Wait(), 0) << "40: the other user's socket received the message";
  reader->Shutdown();
}


}  // namespace
