// Signals and notifications between processes of different users: a
// service (the superuser, or a plain user) reaches a process of another
// user that installed a handler, and a subscriber of another user gets its
// code; a subscription whose code cannot reach its live process stays.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/signals.h"
#include "platform/sync.h"
#include "support/other_user.h"

namespace {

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

// Ends and reaps a child whatever way the test ends.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) testsupport::WaitChild(pid, 10000);
  }
  int Wait() {
    const int rc = testsupport::WaitChild(pid, 60000);
    pid = -1;
    return rc;
  }
};

class SignalsOtherUser : public testsupport::OtherUserTest {};

TEST_F(SignalsOtherUser, CodesReachAProcessOfAnotherUser) {
  Pipe ready;
  Reaper receiver{ForkAs(kUserB, [&] {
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
  Reaper subscriber{ForkAs(kUserB, [&] {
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
  Reaper subscriber{ForkAs(kUserB, [&] {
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

}  // namespace
