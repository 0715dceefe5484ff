// Data modules and their mutexes against another user of the machine: what
// "nobody" plants under a module's or a mutex's name in the every-user
// folders before the service runs is refused with 5, never followed, never
// mapped beyond what the file holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cdxlib/shm/datamodule.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/named_mutex.h"
#include "platform/root.h"
#include "platform/shm.h"
#include "support/child.h"
#include "support/other_user.h"
#include "support/file_text.h"

namespace {

std::string ModulePath(const std::string& root, const char* module) {
  return root + "/shm/" + plat::EncodeObjectName(DM_MappingName(module));
}
std::string MutexPath(const std::string& root, const char* module) {
  return root + "/mutex/" + plat::EncodeObjectName(std::string("Global\\") + DM_MutexName(module));
}

using PlantedModule = testsupport::OtherUserTest;

// A module name that no view of this process holds yet (views outlive the
// instance roots of earlier tests and repeats).
std::string FreshName(const char* stem) {
  static int n = 0;
  return stem + std::to_string(++n);
}

// Locks a module and, inside that hold, locks it again (a scan holds its
// values module and notifies under the hold), over and over, until a lock
// fails: 0 when it failed with errno 0 (the module unusable), 1 for another
// error. It writes one byte to readyFd before its first lock.
int LockNestedUntilFailure(DataModule* m, int readyFd) {
  const char one = 1;
  if (write(readyFd, &one, 1) != 1) return 2;
  for (;;) {
    if (DM_Lock(m) != 0) return errno == 0 ? 0 : 1;
    const int inner = DM_Lock(m);
    const int err = errno;
    if (inner == 0) DM_Unlock(m);
    DM_Unlock(m);
    if (inner != 0) return err == 0 ? 0 : 1;
  }
}

// Forks fn with a pipe it writes to when it is under way; returns once it
// wrote.
pid_t StartChild(const std::function<int(int readyFd)>& fn) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = testsupport::ForkChild([&] { return fn(ready[1]); });
  char one = 0;
  const bool started = read(ready[0], &one, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  return started ? child : -1;
}

std::string EventLogText() { return testsupport::ReadFile(plat::EventLogFilePath()); }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The event log as a file, for the reports of the tests below.
class PlantedMutex : public PlantedModule {
 protected:
  void SetUp() override {
    PlantedModule::SetUp();
    setenv("CDXPLAT_EVENTLOG", "file", 1);
  }
  void TearDown() override {
    unsetenv("CDXPLAT_EVENTLOG");
    PlantedModule::TearDown();
  }
};

// Links at module and mutex names, to a file of the superuser: creating and
// opening the modules fails with 5 and the file stays as it was.
TEST_F(PlantedModule, LinksAtModuleAndMutexNamesAreRefused) {
  const std::string victim = VictimFile("victim", std::string(4096, 'v'));
  const std::string before = Content(victim);
  ASSERT_EQ(AsNobody([&] {
              if (symlink(victim.c_str(), ModulePath(root, "dm_lnkmod").c_str()) != 0) return 1;
              if (symlink(victim.c_str(), MutexPath(root, "dm_lnkmut").c_str()) != 0) return 2;
              if (symlink(victim.c_str(), MutexPath(root, "dm_lnkboth").c_str()) != 0) return 3;
              if (symlink(victim.c_str(), ModulePath(root, "dm_lnkboth").c_str()) != 0) return 4;
              return 0;
            }),
            0);
  for (const char* name : {"dm_lnkmod", "dm_lnkmut", "dm_lnkboth"}) {
    errno = 0;
    EXPECT_EQ(DM_Create(name, 64), nullptr) << name;
    EXPECT_EQ(errno, 5) << name;
  }
  errno = 0;
  EXPECT_FALSE(DM_IsView(DM_Open("dm_lnkmod")));
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(plat::NamedMutex::Open(std::string("Global\\") + DM_MutexName("dm_lnkmut")), nullptr);
  EXPECT_EQ(plat::GetLastError(), 5u);
  EXPECT_EQ(Content(victim), before);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

// A pipe or a folder under a module's name is no module: refused at once,
// without waiting for a writer.
TEST_F(PlantedModule, PipesAndFoldersAtModuleNamesAreRefused) {
  ASSERT_EQ(AsNobody([&] {
              if (mkfifo(ModulePath(root, "dm_fifo").c_str(), 0666) != 0) return 1;
              if (mkfifo(MutexPath(root, "dm_fifomut").c_str(), 0666) != 0) return 2;
              if (mkdir(ModulePath(root, "dm_dir").c_str(), 0777) != 0) return 3;
              return 0;
            }),
            0);
  for (const char* name : {"dm_fifo", "dm_fifomut", "dm_dir"}) {
    errno = 0;
    EXPECT_EQ(DM_Create(name, 64), nullptr) << name;
    EXPECT_EQ(errno, 5) << name;
  }
}

// A module whose header claims more than its file holds, or a header that
// is cut short, is refused before it is mapped; a sound module of that user
// is an every-user object and is used.
TEST_F(PlantedModule, ModulesOfAnotherUserAreCheckedAgainstTheirSize) {
  auto plant = [&](const char* name, uint32_t sizeField, size_t fileSize) {
    const int fd = open(ModulePath(root, name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    DataModuleHeader h{};
    h.magic = kDMMagic;
    h.size = sizeField;
    h.nameOffset = 76;
    h.constant108 = 108;
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.dataSize = 16;
    h.eventOffset = 128 + 16;
    h.notifyOffset = 128 + 16 + 140;
    const bool ok = ftruncate(fd, static_cast<off_t>(fileSize)) == 0 &&
                    pwrite(fd, &h, fileSize < sizeof h ? fileSize : sizeof h, 0) >= 0;
    close(fd);
    return ok;
  };
  const uint32_t sound = 16 + 544;
  ASSERT_EQ(AsNobody([&] {
              if (!plant("dm_big", 0x7FFFFF00u, sound + 108)) return 1;
              if (!plant("dm_short", sound, 100)) return 2;
              if (!plant("dm_sound", sound, sound + 108)) return 3;
              if (!plat::NamedMutex::Create(std::string("Global\\") + DM_MutexName("dm_sound"))) return 4;
              return 0;
            }),
            0);
  for (const char* name : {"dm_big", "dm_short"}) {
    errno = 0;
    EXPECT_FALSE(DM_IsView(DM_Open(name))) << name;
    EXPECT_EQ(errno, 5) << name;
  }
  DataModule* m = DM_Open("dm_sound");
  ASSERT_TRUE(DM_IsView(m));
  const char text[] = "shared";
  EXPECT_EQ(DM_Write(m, text, sizeof text, 0), 0);
}

// A module of ours cut short by nobody under a process that uses it: the
// touch of the part cut off does not end the process, the module then
// fails every lock (errno 0, no data bound), and the creator's next
// DM_Create makes it anew in place of the cut file.
TEST_F(PlantedModule, ModuleCutShortUnderAUserCostsAnErrorNotTheProcess) {
  const std::string name = FreshName("dm_cut");
  const uint32_t dataSize = 3 * 4096;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t user = testsupport::ForkChild([&] {
    DataModule* m = DM_Create(name.c_str(), dataSize);
    if (!DM_IsView(m)) return 1;
    char one = 1;
    if (write(ready[1], &one, 1) != 1) return 2;
    uint8_t* data = reinterpret_cast<uint8_t*>(m) + kDMHeaderSize;
    const uint32_t far = dataSize - 8;
    for (uint64_t i = 0;; ++i) {
      if (DM_Write(m, &i, sizeof i, far) != 0) break;
      data[far - 1] = static_cast<uint8_t>(i);  // a touch without the lock, as scanners make
    }
    // The cut zeroed the header's data size (67) or a touch found the
    // module cut (0).
    if (errno != 0 && errno != 67) return 3;
    data[far - 1] = 1;
    return DM_Lock(m) == -1 && errno == 0 && DM_DataBound(m) == 0 ? 0 : 4;
  });
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  close(ready[1]);
  const std::string path = ModulePath(root, name.c_str());
  ASSERT_EQ(AsNobody([&] { return truncate(path.c_str(), 100) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(testsupport::WaitChild(user, 20000), 0);

  errno = 0;
  EXPECT_FALSE(DM_IsView(DM_Open(name.c_str())));
  EXPECT_EQ(errno, 5);
  DataModule* anew = DM_Create(name.c_str(), dataSize);
  ASSERT_TRUE(DM_IsView(anew));
  EXPECT_EQ(DM_DataBound(anew), dataSize);
  const uint64_t v = 42;
  EXPECT_EQ(DM_Write(anew, &v, sizeof v, dataSize - 8), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_size), uint64_t{dataSize} + kDMHeaderSize);
}

// The mutex file of a module cut to nothing by nobody under a process that
// locks the module again and again: the process lives on.
TEST_F(PlantedModule, MutexCutShortUnderAUserDoesNotEndTheProcess) {
  const std::string cut = base + "/cut";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t user = testsupport::ForkChild([&] {
    DataModule* m = DM_Create("dm_mutcut", 64);
    if (!DM_IsView(m)) return 1;
    char one = 1;
    if (write(ready[1], &one, 1) != 1) return 2;
    for (int after = 0; after < 100;) {
      if (DM_Lock(m) == 0) DM_Unlock(m);
      if (access(cut.c_str(), F_OK) == 0) ++after;
    }
    return 0;
  });
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  close(ready[1]);
  const std::string path = MutexPath(root, "dm_mutcut");
  ASSERT_EQ(AsNobody([&] { return truncate(path.c_str(), 0) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(mkdir(cut.c_str(), 0700), 0);
  EXPECT_EQ(testsupport::WaitChild(user, 20000), 0);
}

// The mutex file cut to nothing by nobody under a process that holds the
// module's lock and locks it again inside the hold: the nested lock fails
// with errno 0 (it does not wait for ever on what is left of the mutex),
// reported once; a process that starts after the cut fails its locks too,
// until the creator's next DM_Create makes the mutex anew, after which
// locks work again.
TEST_F(PlantedMutex, MutexCutToNothingFailsLocksUntilTheCreatorMakesItAnew) {
  const std::string name = FreshName("dm_mutcut");
  const pid_t user = StartChild([&](int readyFd) {
    DataModule* m = DM_Create(name.c_str(), 64);
    if (!DM_IsView(m)) return 3;
    return LockNestedUntilFailure(m, readyFd);
  });
  ASSERT_GT(user, 0);
  const std::string path = MutexPath(root, name.c_str());
  ASSERT_EQ(AsNobody([&] { return truncate(path.c_str(), 0) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(testsupport::WaitChild(user, 20000), 0);
  EXPECT_EQ(Occurrences(EventLogText(), name + " was cut short or replaced"), 1u) << EventLogText();

  auto lockInAnotherProcess = [&] {
    return testsupport::WaitChild(testsupport::ForkChild([&] {
                                    DataModule* m = DM_Open(name.c_str());
                                    if (!DM_IsView(m)) return 100;
                                    if (DM_Lock(m) != 0) return errno == 0 ? 101 : errno;
                                    DM_Unlock(m);
                                    return 0;
                                  }),
                                  20000);
  };
  EXPECT_EQ(lockInAnotherProcess(), 13);  // the file holds no mutex

  DataModule* m = DM_Create(name.c_str(), 64);
  ASSERT_TRUE(DM_IsView(m));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(lockInAnotherProcess(), 0);
  EXPECT_EQ(DM_Lock(m), 0);
  EXPECT_EQ(DM_Unlock(m), 0);
}

// Random bytes written by nobody over the mutex file of a process that
// locks the module again and again, nested: the process never waits for
// ever on them; its lock fails with errno 0.
TEST_F(PlantedMutex, RandomBytesOverTheMutexFailTheLockInsteadOfFreezingIt) {
  for (int seed = 1; seed <= 6; ++seed) {
    const std::string name = "dm_mutrnd" + std::to_string(seed);
    const pid_t user = StartChild([&](int readyFd) {
      DataModule* m = DM_Create(name.c_str(), 64);
      if (!DM_IsView(m)) return 3;
      return LockNestedUntilFailure(m, readyFd);
    });
    ASSERT_GT(user, 0);
    const std::string path = MutexPath(root, name.c_str());
    ASSERT_EQ(AsNobody([&] {
                struct stat st;
                if (stat(path.c_str(), &st) != 0) return 1;
                std::mt19937 random(seed);
                std::string bytes(static_cast<size_t>(st.st_size), '\0');
                for (char& c : bytes) c = static_cast<char>(random());
                const int fd = open(path.c_str(), O_WRONLY);
                const bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == st.st_size;
                if (fd >= 0) close(fd);
                return ok ? 0 : 2;
              }),
              0);
    EXPECT_EQ(testsupport::WaitChild(user, 20000), 0) << "seed " << seed;
  }
}

// Nobody writes into the lock word of a sound mutex the id of a thread that
// no longer runs (mark and kind left as they are): such a holder never lets
// go, so a lock that waits for it fails with errno 0 and says so, instead
// of waiting for ever.
TEST_F(PlantedMutex, ALockWordNamingAThreadThatNoLongerRunsFailsTheLock) {
  const pid_t gone = testsupport::ForkChild([] { return 0; });
  ASSERT_EQ(testsupport::WaitChild(gone, 20000), 0);
  ASSERT_EQ(testsupport::WaitChild(
                testsupport::ForkChild([] { return DM_IsView(DM_Create("dm_mutgone", 64)) ? 0 : 1; }), 20000),
            0);
  const std::string path = MutexPath(root, "dm_mutgone");
  ASSERT_EQ(AsNobody([&] {
              // The lock word is the first field of the mutex, after the
              // mark and a reserved word.
              const int fd = open(path.c_str(), O_WRONLY);
              const int32_t word = gone;
              const bool ok = fd >= 0 && pwrite(fd, &word, sizeof word, 8) == sizeof word;
              if (fd >= 0) close(fd);
              return ok ? 0 : 1;
            }),
            0);
  const pid_t user = StartChild([](int readyFd) {
    DataModule* m = DM_Open("dm_mutgone");
    if (!DM_IsView(m)) return 3;
    return LockNestedUntilFailure(m, readyFd);
  });
  ASSERT_GT(user, 0);
  EXPECT_EQ(testsupport::WaitChild(user, 20000), 0);
  EXPECT_EQ(Occurrences(EventLogText(), "dm_mutgone names a holder that no longer runs"), 1u) << EventLogText();
}

// Another user's module cut short stays theirs: the creator of the same
// name does not take it over.
TEST_F(PlantedModule, CutModuleOfAnotherUserIsNotMadeAnew) {
  ASSERT_EQ(AsNobody([&] {
              if (!DM_IsView(DM_Create("dm_theirs", 4 * 4096))) return 1;
              return truncate(ModulePath(root, "dm_theirs").c_str(), 100) == 0 ? 0 : 2;
            }),
            0);
  errno = 0;
  EXPECT_EQ(DM_Create("dm_theirs", 4 * 4096), nullptr);
  EXPECT_EQ(errno, 5);
  struct stat st;
  ASSERT_EQ(stat(ModulePath(root, "dm_theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testsupport::kNobody);
  EXPECT_EQ(st.st_size, 100);
}

// A second name that nobody links to a live module of ours (it is every
// user's file) does not keep a later process from opening the module; a
// second name of a file of ours that not every user may write (no object)
// is still refused.
TEST_F(PlantedModule, SecondNameOnlyOnFilesEveryUserMayWrite) {
  ASSERT_EQ(testsupport::WaitChild(testsupport::ForkChild([] { return DM_IsView(DM_Create("dm_linked", 64)) ? 0 : 1; }),
                                   20000),
            0);
  ASSERT_EQ(AsNobody([&] {
              return link(ModulePath(root, "dm_linked").c_str(), (root + "/shm/another-name").c_str()) == 0 ? 0 : 1;
            }),
            0);
  DataModule* m = DM_Open("dm_linked");
  ASSERT_TRUE(DM_IsView(m));
  EXPECT_EQ(DM_Write(m, "x", 1, 0), 0);

  // A sound module's bytes in a file of the superuser, mode 0644, given a
  // module's name as a second one.
  DataModuleHeader h{};
  h.magic = kDMMagic;
  h.size = 64 + 544;
  h.nameOffset = 76;
  h.constant108 = 108;
  std::snprintf(h.name, sizeof h.name, "dm_victim");
  h.dataSize = 64;
  h.eventOffset = 128 + 64;
  h.notifyOffset = 128 + 64 + 140;
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  bytes.resize(64 + 544 + 108, '\0');
  const std::string victim = base + "/victim";
  const int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  ASSERT_EQ(link(victim.c_str(), ModulePath(root, "dm_victim").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(DM_IsView(DM_Open("dm_victim")));
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(Content(victim), bytes);
}

}  // namespace
