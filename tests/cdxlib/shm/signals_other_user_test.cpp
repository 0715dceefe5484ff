// Signals and notifications between processes of different users: a
// service (the superuser, or a plain user) reaches a process of another
// user that installed a handler, and a subscriber of another user gets its
// code; a subscription whose code cannot reach its live process stays; and
// at the descriptor limit a code says so, not that its receiver is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/signals.h"
#include "platform/mailslot.h"
#include "platform/sync.h"
#include "support/other_user.h"

namespace {

using testsupport::ChildReaper;
using testsupport::kUserA;
using testsupport::kUserB;

std::mutex g_mutex;
std::vector<int> g_codes;

int Collect(int code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_codes.push_back(code);
  return 0;
}

bool Got(int code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int c : g_codes)
    if (c == code) return true;
  return false;
}

// In a child: waits, with signals let through, until every code came; 0
// when they did, 10 after 30 s.
int AwaitCodes(std::initializer_list<int> codes) {
  const int64_t limit = plat::MonotonicMs() + 30000;
  for (int code : codes) {
    while (!Got(code)) {
      if (plat::MonotonicMs() > limit) return 10;
      Sig_Wait(50);
    }
  }
  return 0;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  void Tell() const {
    char c = 1;
    ssize_t n = ::write(w, &c, 1);
    (void)n;
  }
  // Waits up to 60 s for one Tell.
  bool Heard() const {
    pollfd p{r, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 60000) == 1 && ::read(r, &c, 1) == 1;
  }
};

class SignalsOtherUser : public testsupport::OtherUserTest {};

TEST_F(SignalsOtherUser, CodesReachAProcessOfAnotherUser) {
  Pipe ready;
  ChildReaper receiver{ForkAs(kUserB, [&] {
    if (Sig_InstallHandler(Collect) != nullptr || errno != 0) return 20;
    ready.Tell();
    return AwaitCodes({300, 302});
  })};
  ASSERT_TRUE(ready.Heard());
  // The superuser's service, then a service of a plain user.
  EXPECT_EQ(Sig_Send(receiver.pid, 300), 0) << errno;
  EXPECT_EQ(AsUser(kUserA, [&] { return Sig_Send(receiver.pid, 302) == 0 ? 0 : 100 + errno; }), 0);
  EXPECT_EQ(receiver.Wait(), 0);
}

TEST_F(SignalsOtherUser, NotifyReachesASubscriberOfAnotherUser) {
  ASSERT_TRUE(DM_IsView(DM_Create("dm_xuser", 64)));
  Pipe ready;
  ChildReaper subscriber{ForkAs(kUserB, [&] {
    DataModule* m = DM_Open("dm_xuser");
    if (!DM_IsView(m)) return 20;
    if (Sig_InstallHandler(Collect) != nullptr || errno != 0) return 21;
    if (DM_Subscribe(m, 777) != 0) return 22;
    ready.Tell();
    return AwaitCodes({777});
  })};
  ASSERT_TRUE(ready.Heard());
  // The service runs as a plain user of its own.
  EXPECT_EQ(AsUser(kUserA,
                   [] {
                     DataModule* m = DM_Open("dm_xuser");
                     if (!DM_IsView(m)) return 30;
                     return DM_Notify(m, 0) == 0 ? 0 : 100 + errno;
                   }),
            0);
  EXPECT_EQ(subscriber.Wait(), 0);
}

// A live subscriber that cannot be reached yet (it has no handler) keeps its
// subscription, and the notification says it failed; once its handler is
// there, the next notification brings the code.
TEST_F(SignalsOtherUser, ANotifyThatCannotReachALiveSubscriberKeepsItsSubscription) {
  DataModule* m = DM_Create("dm_xkeep", 64);
  ASSERT_TRUE(DM_IsView(m));
  Pipe ready, go;
  ChildReaper subscriber{ForkAs(kUserB, [&] {
    DataModule* v = DM_Open("dm_xkeep");
    if (!DM_IsView(v)) return 20;
    if (DM_Subscribe(v, 778) != 0) return 22;
    ready.Tell();
    if (!go.Heard()) return 23;
    if (Sig_InstallHandler(Collect) != nullptr || errno != 0) return 21;
    ready.Tell();
    return AwaitCodes({778});
  })};
  ASSERT_TRUE(ready.Heard());
  EXPECT_EQ(DM_Notify(m, 0), -1);
  EXPECT_EQ(errno, 2);
  go.Tell();
  ASSERT_TRUE(ready.Heard());
  EXPECT_EQ(DM_Notify(m, 0), 0) << errno;
  EXPECT_EQ(subscriber.Wait(), 0);
}

// The descriptor limit of this process reached while it lasts: every open
// fails with EMFILE.
struct AtDescriptorLimit {
  rlimit saved{};
  std::vector<int> held;
  AtDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
  }
  ~AtDescriptorLimit() {
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
};

// A receiver that takes no code until its mailslot has gone and come back
// (at each Tell of cmd, answered on ack), then takes codes until 999: 0, or
// a code above 20 for the step that failed.
int ReceiverMadeAgain(const Pipe& cmd, const Pipe& ack) {
  const std::string path = Sig_MailslotPath(Sig_MailslotName(::getpid()));
  auto slot = plat::DirectMailslot::Create(path, 4);
  if (!slot) return 21;
  ack.Tell();
  if (!cmd.Heard()) return 22;
  slot.reset();
  ack.Tell();
  if (!cmd.Heard()) return 23;
  slot = plat::DirectMailslot::Create(path, 4);
  if (!slot) return 24;
  ack.Tell();
  const int64_t limit = plat::MonotonicMs() + 60000;
  for (;;) {
    uint32_t code = 0;
    while (slot->TryRead(&code, sizeof code) == 4)
      if (code == 999) return 0;
    const int64_t left = limit - plat::MonotonicMs();
    if (left <= 0) return 25;
    pollfd p{slot->PollFd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

// Codes wait in the sender for a receiver whose mailslot went, and the
// mailslot is back when this process has no descriptor left: the next code
// fails with 4 (too many open files), not with 2 as if the receiver were
// gone; with descriptors free again, codes reach it. The same whoever runs
// the receiver.
TEST_F(SignalsOtherUser, AtTheDescriptorLimitACodeToAReceiverMadeAgainFailsWith4) {
  // A gone reader's codes wait for it longer than the test takes.
  plat::SetMailslotQueueLimits(0, 120000);
  struct Restore {
    ~Restore() { plat::SetMailslotQueueLimits(0, 0); }
  } restore;
  for (uid_t uid : {::geteuid(), kUserB}) {
    SCOPED_TRACE(uid);
    Pipe cmd, ack;
    ChildReaper receiver{ForkAs(uid, [&] { return ReceiverMadeAgain(cmd, ack); })};
    ASSERT_TRUE(ack.Heard());
    // The receiver takes nothing: its socket fills, and the rest wait here.
    for (int code = 1; code <= 40; ++code) ASSERT_EQ(Sig_Send(receiver.pid, code), 0) << errno;
    ASSERT_GT(plat::QueuedMailslotMessages(), 0u);
    const size_t open = plat::MailslotSocketsOpen();
    cmd.Tell();
    ASSERT_TRUE(ack.Heard());
    // The sender has seen the mailslot go once it closed its socket to it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plat::MailslotSocketsOpen() < open; }, 30000));
    bool back = false;
    int rc = 0, err = 0;
    {
      AtDescriptorLimit full;
      cmd.Tell();
      back = ack.Heard();
      rc = Sig_Send(receiver.pid, 500);
      err = errno;
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 4);
    EXPECT_EQ(Sig_Send(receiver.pid, 999), 0) << errno;
    EXPECT_EQ(receiver.Wait(), 0);
  }
}

}  // namespace
