// A fixture for tests that play a second, hostile user of the machine: an
// instance root of the superuser that "nobody" can reach (in a folder of its
// own, removed after the test), and a way to run a step as nobody in a
// child process. Skipped where the test does not run as the superuser.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/root.h"
#include "support/child.h"
#include "support/file_text.h"

namespace testsupport {

constexpr uid_t kNobody = 65534;
// Two more users, without entries in the password file: a service user and
// an operator of a machine, for tests where both sides are plain users.
constexpr uid_t kUserA = 2001;
constexpr uid_t kUserB = 2002;

// A second user of the machine: a folder of the superuser that it can
// reach (made in a folder of its own, removed afterwards) with the
// superuser's instance root in it, and ways to run a step as it in a child
// process. OtherUserTest is the fixture made of it; a fixture based on
// another one takes it as a second base.
class OtherUser {
 protected:
  // parentDir: where the folder of the test is made ("/dev/shm" is tmpfs;
  // "/tmp" here is a disk). Skips the test where it does not run as the
  // superuser.
  void MakeBase(const char* parentDir) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to act as another user";
    std::string tmpl = std::string(parentDir) + "/cdxother-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    base = tmpl;
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const char* old = std::getenv("CDXPLAT_ROOT");
    savedRoot_ = old ? old : "";
    root = base + "/root";
    setenv("CDXPLAT_ROOT", root.c_str(), 1);
    plat::Root();  // made now, by the superuser
  }
  // Puts the instance root of before back and removes the folder.
  void RemoveBase() {
    if (!savedRoot_.empty()) setenv("CDXPLAT_ROOT", savedRoot_.c_str(), 1);
    if (!base.empty()) std::system(("rm -rf '" + base + "'").c_str());
  }

  // Runs fn as nobody in a child process; its result (0 for success).
  static int AsNobody(const std::function<int()>& fn) { return AsUser(kNobody, fn); }

  // Runs fn as uid (its own group, no others) in a child process; its result.
  static int AsUser(uid_t uid, const std::function<int()>& fn) { return WaitChild(ForkAs(uid, fn), 60000); }
  // Starts fn as uid in a child process, which _exits with its result.
  static pid_t ForkAs(uid_t uid, const std::function<int()>& fn) {
    return ForkChild([uid, &fn] {
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 90;
      return fn();
    });
  }

  std::string base;  // reachable by nobody
  std::string root;  // the superuser's instance root in it

 private:
  std::string savedRoot_;
};

// A test that plays a second, hostile user of the machine, in a folder made
// under /dev/shm unless its SetUp says otherwise.
class OtherUserTest : public ::testing::Test, protected OtherUser {
 protected:
  void SetUp() override { MakeBase("/dev/shm"); }
  void TearDown() override { RemoveBase(); }

  // A file of the superuser, mode 0644, that no other user may change.
  std::string VictimFile(const std::string& name, const std::string& content) {
    const std::string path = base + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
      std::fputs(content.c_str(), f);
      std::fclose(f);
    }
    chmod(path.c_str(), 0644);
    return path;
  }
  static std::string Content(const std::string& path) { return ReadFile(path); }
};

}  // namespace testsupport
