// The crash-safe save of platform/files.h: the bytes land whole under the
// target's name through a temporary beside it; a link planted at the name is
// replaced, never written through; the mode follows the umask for a new file
// and stays for a replaced one; a failure leaves no temporary behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/root.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;

std::string Folder(const char* name) {
  const fs::path dir = fs::path(plat::Root()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

using testsupport::ReadFile;

int Save(const std::string& path, const std::string& bytes) {
  return plat::SaveFileSafely(path, bytes.data(), bytes.size());
}

// Every name in the folder: after a save only the target is there.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveFileSafely, NewAndReplacedFilesHoldExactlyTheBytes) {
  const std::string dir = Folder("save-new");
  const std::string path = dir + "/config";
  const mode_t old = umask(027);
  ASSERT_EQ(Save(path, std::string("first\0bytes", 11)), 0);
  umask(old);
  EXPECT_EQ(ReadFile(path), std::string("first\0bytes", 11));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file follows the umask";

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(Save(path, ""), 0);
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_EQ(Save(path, std::string(100000, 'x')), 0);
  EXPECT_EQ(ReadFile(path), std::string(100000, 'x'));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a replaced file keeps its mode";
  EXPECT_EQ(Names(dir), std::vector<std::string>{"config"});
}

TEST(SaveFileSafely, ALinkAtTheNameIsReplacedNotFollowed) {
  const std::string dir = Folder("save-link");
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep";
  const std::string path = dir + "/config";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(Save(path, "new"), 0);
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(SaveFileSafely, FailuresLeaveNoTemporaryAndSayWhy) {
  const std::string dir = Folder("save-fail");
  EXPECT_EQ(Save(dir + "/missing/config", "x"), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  // The target is a directory: the rename fails after the temporary was
  // written, and the temporary goes.
  fs::create_directories(dir + "/taken");
  std::ofstream(dir + "/taken/inside") << "x";
  EXPECT_EQ(Save(dir + "/taken", "x"), -1);
  EXPECT_NE(plat::GetLastError(), 0u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"taken"});
}

TEST(SaveFileSafely, TheTemporariesOfDeadProcessesAreSwept) {
  const std::string dir = Folder("save-stale");
  const std::string path = dir + "/config";
  // A pid that no process holds: above the kernel's largest.
  std::ofstream(path + ".2147483646.AbCdEf.tmp") << "left by a killed save";
  ASSERT_EQ(Save(path, "x"), 0);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"config"});
}

}  // namespace
