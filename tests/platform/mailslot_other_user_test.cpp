// Mailslots against another user of the machine: "nobody" holding the name
// of a mailslot that the service reads ("xalarms") neither receives the
// service's messages nor keeps the service's reader from starting; every
// user may still write to the service's mailslots.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "support/other_user.h"

namespace {

using MailslotOtherUser = testsupport::OtherUserTest;

constexpr const char* kAlarms = "\\\\.\\mailslot\\xalarms";

TEST_F(MailslotOtherUser, ReaderOfAnotherUserNeitherReceivesNorHoldsTheName) {
  const std::string flags = base + "/flags";
  ASSERT_EQ(mkdir(flags.c_str(), 0777), 0);
  ASSERT_EQ(chmod(flags.c_str(), 0777), 0);
  // Nobody reads "xalarms" until told to stop; its exit code is the number
  // of messages it received.
  const pid_t squatter = ForkAs(testsupport::kNobody, [&] {
    auto reader = plat::MailslotReader::Create(kAlarms, 0);
    if (!reader) return 91;
    if (mkdir((flags + "/up").c_str(), 0777) != 0) return 92;
    int received = 0;
    char buf[512];
    while (access((flags + "/stop").c_str(), F_OK) != 0) {
      if (reader->Read(buf, sizeof buf, 20) >= 0) ++received;
    }
    while (reader->Read(buf, sizeof buf, 0) >= 0) ++received;
    return received;
  });
  // Ended and reaped whatever way the test ends.
  testsupport::ChildReaper reaper{squatter};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access((flags + "/up").c_str(), F_OK) == 0; }, 60000));

  // The service's writer finds no reader of its own: nothing goes to nobody.
  EXPECT_EQ(plat::MailslotWriter::Open(kAlarms), nullptr);
  EXPECT_EQ(plat::GetLastError(), 2u);

  // The service's reader starts, and has the service's messages.
  auto reader = plat::MailslotReader::Create(kAlarms, 0);
  ASSERT_TRUE(reader) << plat::GetLastError();
  auto writer = plat::MailslotWriter::Open(kAlarms);
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->Write("alarm", 5), 5);
  char buf[64];
  ASSERT_EQ(reader->Read(buf, sizeof buf, 20000), 5);
  EXPECT_EQ(std::string(buf, 5), "alarm");

  // Every user may write to the service's mailslot.
  EXPECT_EQ(AsNobody([] {
              auto w = plat::MailslotWriter::Open(kAlarms);
              if (!w) return 1;
              if (w->Write("from-nobody", 11) != 11) return 2;
              return plat::FlushMailslots(20000) ? 0 : 3;
            }),
            0);
  ASSERT_EQ(reader->Read(buf, sizeof buf, 20000), 11);
  EXPECT_EQ(std::string(buf, 11), "from-nobody");

  ASSERT_EQ(mkdir((flags + "/stop").c_str(), 0777), 0);
  EXPECT_EQ(reaper.Wait(), 0);  // it received nothing
  reader->Shutdown();
}

// A reader of another user that still reads the name keeps it from other
// users that are not the instance's (the name is theirs, as before), and a
// second reader of the service's own fails with 183 as before.
TEST_F(MailslotOtherUser, NamesHeldStayHeldForEveryoneElse) {
  auto reader = plat::MailslotReader::Create("\\\\.\\mailslot\\svcslot", 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(plat::MailslotReader::Create("\\\\.\\mailslot\\svcslot", 0), nullptr);
  EXPECT_EQ(plat::GetLastError(), 183u);
  EXPECT_EQ(AsNobody([] {
              if (plat::MailslotReader::Create("\\\\.\\mailslot\\svcslot", 0)) return 1;
              return plat::GetLastError() == 183u ? 0 : 2;
            }),
            0);
  // Its name goes with it, and may be taken again at once.
  reader->Shutdown();
  EXPECT_EQ(plat::MailslotWriter::Open("\\\\.\\mailslot\\svcslot"), nullptr);
  EXPECT_EQ(plat::GetLastError(), 2u);
  EXPECT_TRUE(plat::MailslotReader::Create("\\\\.\\mailslot\\svcslot", 0));
}

}  // namespace
