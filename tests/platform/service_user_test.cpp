// An instance of the superuser whose service runs as a plain user (named in
// the root's "service-user" file), with an operator of a third user: the
// operator reaches the service's mailslot and pipe, while a reader of any
// other user under a service's name stays untrusted. Without the file the
// service's user is no one's service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/pipe.h"
#include "platform/root.h"
#include "support/other_user.h"

namespace {

using testsupport::ChildReaper;
using testsupport::kNobody;
using testsupport::kUserA;
using testsupport::kUserB;

constexpr const char* kAlarms = "\\\\.\\mailslot\\xalarms";
constexpr const char* kOther = "\\\\.\\mailslot\\derived";
constexpr const char* kPipe = "\\\\.\\pipe\\coordinatrix";

class ServiceUser : public testsupport::OtherUserTest {
 protected:
  void WriteServiceUser(const std::string& text) {
    const std::string path = root + "/service-user";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  // Flags between the processes, in a folder every user may write.
  std::string Flag(const char* name) { return base + "/flags/" + name; }
  void MakeFlags() {
    ASSERT_EQ(mkdir((base + "/flags").c_str(), 0777), 0);
    ASSERT_EQ(chmod((base + "/flags").c_str(), 0777), 0);
  }
  bool Flagged(const char* name) { return access(Flag(name).c_str(), F_OK) == 0; }
  bool Raise(const char* name) { return mkdir(Flag(name).c_str(), 0777) == 0; }
};

// The service (uid 2001) reads "xalarms" and serves the pipe; nobody reads
// "derived". The operator (uid 2002) writes to "xalarms" and opens the pipe,
// and finds no reader of its trust under "derived".
TEST_F(ServiceUser, AnOperatorReachesAPlainUserService) {
  WriteServiceUser("2001\n");
  MakeFlags();
  EXPECT_EQ(plat::ServiceUser(), kUserA);
  ChildReaper service{ForkAs(kUserA, [&] {
    auto reader = plat::MailslotReader::Create(kAlarms, 0);
    if (!reader) return 20;
    const int server = plat::PipeCreate(kPipe);
    if (server < 0) return 21;
    if (!Raise("service-up")) return 22;
    char buf[64];
    if (reader->Read(buf, sizeof buf, 30000) != 8 || std::string(buf, 8) != "operator") return 23;
    const int conn = plat::PipeAccept(server, 30000);
    if (conn < 0) return 24;
    std::string msg;
    if (plat::PipeReadMessage(conn, &msg, 30000) != 0 || msg != "ask") return 25;
    if (plat::PipeWriteMessage(conn, "answer", 6, 30000) != 0) return 26;
    plat::PipeClose(conn);
    plat::PipeDestroy(server, kPipe);
    return 0;
  })};
  ChildReaper squatter{ForkAs(kNobody, [&] {
    auto reader = plat::MailslotReader::Create(kOther, 0);
    if (!reader) return 30;
    if (!Raise("squatter-up")) return 31;
    while (!Flagged("stop")) usleep(2000);
    return 0;
  })};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Flagged("service-up") && Flagged("squatter-up"); }, 60000));

  EXPECT_EQ(AsUser(kUserB,
                   [] {
                     if (plat::MailslotWriter::Open(kOther) || plat::GetLastError() != 2) return 40;
                     auto w = plat::MailslotWriter::Open(kAlarms);
                     if (!w) return 41;
                     if (w->Write("operator", 8) != 8 || !plat::FlushMailslots(20000)) return 42;
                     const int fd = plat::PipeOpen(kPipe);
                     if (fd < 0) return 100 + static_cast<int>(plat::GetLastError());
                     char reply[16];
                     const long n = plat::PipeTransact(fd, "ask", 3, reply, sizeof reply, 30000, nullptr);
                     plat::PipeClose(fd);
                     return n == 6 && std::string(reply, 6) == "answer" ? 0 : 43;
                   }),
            0);
  EXPECT_EQ(service.Wait(), 0);
  ASSERT_TRUE(Raise("stop"));
  EXPECT_EQ(squatter.Wait(), 0);
}

// Without the file, or with one that another user may write, the service's
// user is not trusted by the operator: its reader counts as none (2).
TEST_F(ServiceUser, OnlyTheOwnersFileNamesTheServiceUser) {
  MakeFlags();
  for (const char* mode : {"none", "writable"}) {
    SCOPED_TRACE(mode);
    root = base + "/root-" + mode;
    setenv("CDXPLAT_ROOT", root.c_str(), 1);
    plat::Root();
    if (std::string(mode) == "writable") {
      WriteServiceUser("2001\n");
      ASSERT_EQ(chmod((root + "/service-user").c_str(), 0666), 0);
    }
    EXPECT_EQ(plat::ServiceUser(), static_cast<uid_t>(-1));
    const std::string up = Flag(mode);
    ChildReaper service{ForkAs(kUserA, [&] {
      auto reader = plat::MailslotReader::Create(kAlarms, 0);
      if (!reader) return 20;
      if (mkdir(up.c_str(), 0777) != 0) return 21;
      sleep(60);
      return 0;
    })};
    ASSERT_TRUE(testsupport::WaitUntil([&] { return access(up.c_str(), F_OK) == 0; }, 60000));
    EXPECT_EQ(AsUser(kUserB,
                     [] {
                       if (plat::MailslotWriter::Open(kAlarms)) return 1;
                       return plat::GetLastError() == 2 ? 0 : 2;
                     }),
              0);
  }
}

}  // namespace
