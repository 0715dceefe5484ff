/*
 * Starts child programs through Proc_Start and the helper wrappers, then checks what reaches them:
 * argument vectors, exit codes, reaping, the search order, inherited descriptors and priority. The
 * fixture points CDX_BIN at a bin directory under the test root and writes an args script there.
 * The script records its arguments in args.out under $CDXPLAT_ROOT, which the tests read back
 * through Root(). RunAndWait folds start and wait failures into -100 and -101, so they cannot pass
 * for exit codes. TearDown clears the start options that one test changes.
 */
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "cdxlib/sys/procstart.h"
#include "platform/error.h"
#include "platform/root.h"
#include "platform/spawn.h"
#include "platform/sync.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using plat::Root;

// Writes an executable shell script.
void Script(const std::string& path, const std::string& body) {
  // The parent directory may not exist yet (bin, pathdir, cwd). The later chmod to 0755 is what
  // lets the child exec the script.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

using testsupport::ReadFile;

// Waits (up to 10 s) until the process no longer exists, not even as a zombie.
bool GoneWithoutZombie(int32_t pid) {
  // A zombie still has a /proc entry, so the entry vanishing means the child was reaped. The loop
  // is 1000 polls × 10 ms, which is 10 s.
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    if (!fs::exists(proc)) return true;
    plat::SleepMs(10);
  }
  return false;
}

class ProcessStart : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = Root() + "/bin";
    // The last argument 1 overwrites any value left by an earlier test.
    setenv("CDX_BIN", bin_.c_str(), 1);
    // Writes its argument count and each argument on a line of its own.
    Script(bin_ + "/args",
           "out=\"$CDXPLAT_ROOT/args.out\"; echo \"$#\" > \"$out\"; "
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done");
  }
  void TearDown() override {
    unsetenv("CDX_BIN");
    Proc_SetStartOptions(0, 0);
  }
  static int RunAndWait(const std::vector<const char*>& args) {
    std::vector<const char*> argv = args;
    argv.push_back(nullptr);
    int32_t pid = Proc_Start(argv.data());
    // Start and wait failures map to -100 and -101, values kept apart from the exit codes these
    // tests expect.
    if (pid < 0) return -100;
    int code = -1;
    if (plat::WaitProcess(pid, 10000, &code) != 0) return -101;
    return code;
  }
  std::string bin_;
};

TEST_F(ProcessStart, ArgumentsArriveExactlyAsGiven) {
  // The program name resolves through CDX_BIN. The five arguments arrive with the empty one, the
  // quote, the backslash and the unexpanded "*" intact, so no shell rewrites them on the way.
  ASSERT_EQ(RunAndWait({"args", "two words", "", "quote\"d", "back\\slash", "*"}), 0);
  EXPECT_EQ(ReadFile(Root() + "/args.out"), "5\ntwo words\n\nquote\"d\nback\\slash\n*\n");
}

TEST_F(ProcessStart, AChildBeforeAndAfterItExitsAndNoZombieStays) {
  const std::string fifo = Root() + "/hold";
  fs::remove(fifo);  // an earlier run's
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // In sh -c the first argument after the script becomes $0, so the child blocks reading the fifo
  // until the test writes to it.
  const char* args[] = {"sh", "-c", "read x < \"$0\"; exit 7", fifo.c_str(), nullptr};
  int32_t pid = Proc_Start(args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Proc_IsAlive(pid), 1);
  int code = 0;
  // While the child blocks, a 50 ms wait must report kWaitTimeout rather than an exit.
  EXPECT_EQ(plat::WaitProcess(pid, 50, &code), plat::kWaitTimeout);
  {
    // Opening the fifo for writing and closing it at the end of the block releases the child's
    // read.
    std::ofstream release(fifo);
    release << "go\n";
  }
  ASSERT_EQ(plat::WaitProcess(pid, 10000, &code), 0);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(Proc_IsAlive(pid), 0);
  EXPECT_TRUE(GoneWithoutZombie(pid));
  EXPECT_EQ(plat::WaitProcess(pid, 0, &code), -1);  // reported once
  fs::remove(fifo);

  // A child nobody waits for is reaped too.
  const char* quick[] = {"true", nullptr};
  int32_t forgotten = Proc_Start(quick);
  ASSERT_GT(forgotten, 0);
  EXPECT_TRUE(GoneWithoutZombie(forgotten));
}

TEST_F(ProcessStart, SearchOrderAndMissingPrograms) {
  // CDX_BIN before PATH.
  const std::string pathDir = Root() + "/pathdir";
  // The same script name appears in PATH and in CDX_BIN; PATH gets pathDir prepended, yet the
  // CDX_BIN copy must win.
  Script(pathDir + "/which", "echo path > \"$CDXPLAT_ROOT/which.out\"");
  Script(bin_ + "/which", "echo bin > \"$CDXPLAT_ROOT/which.out\"");
  const std::string oldPath = getenv("PATH");
  setenv("PATH", (pathDir + ":" + oldPath).c_str(), 1);
  ASSERT_EQ(RunAndWait({"which"}), 0);
  EXPECT_EQ(ReadFile(Root() + "/which.out"), "bin\n");
  // The current directory before CDX_BIN.
  const std::string cwdDir = Root() + "/cwd";
  Script(cwdDir + "/which", "echo cwd > \"$CDXPLAT_ROOT/which.out\"");
  const fs::path oldCwd = fs::current_path();
  // A third copy in the current directory beats CDX_BIN; the working directory is restored before
  // the file is compared.
  fs::current_path(cwdDir);
  ASSERT_EQ(RunAndWait({"which"}), 0);
  fs::current_path(oldCwd);
  EXPECT_EQ(ReadFile(Root() + "/which.out"), "cwd\n");
  setenv("PATH", oldPath.c_str(), 1);

  const char* missing[] = {"no-such-program-here", nullptr};
  // A program found nowhere gives -1 with error 2 in both errno and the platform error. An empty
  // argv or a null argv also gives -1.
  EXPECT_EQ(Proc_Start(missing), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(plat::GetLastError(), 2u);
  const char* none[] = {nullptr};
  EXPECT_EQ(Proc_Start(none), -1);
  EXPECT_EQ(Proc_Start(nullptr), -1);
}

TEST_F(ProcessStart, HandlesAreInheritedOnlyWhenAsked) {
  int fds[2];
  // Descriptor 9 is open in the test process, yet by default the child's write to it fails (its
  // error output is discarded).
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec
  ASSERT_EQ(::dup2(fds[1], 9), 9);
  EXPECT_NE(RunAndWait({"sh", "-c", "exec 2>/dev/null; echo x >&9"}), 0);
  // With the second option set to 1, the same write succeeds, so descriptor 9 reached the child.
  Proc_SetStartOptions(kProcCreateNewProcessGroup, 1);
  EXPECT_EQ(RunAndWait({"sh", "-c", "echo x >&9"}), 0);
  ::close(9);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ProcessStart, HelperNameTable) {
  struct Case {
    const char* record;
    const char* role;
    const char* program;
  };
  // Names are at most five characters of the record, then '_' and the role's first two letters,
  // with letter case kept. For example "calc12" gives "calc_ru", "calc12x" gives "calc1_ru",
  // "ab1234567890" gives "ab123_ru" and "" gives "_ru".
  const Case cases[] = {
      {"calc12", "run", "calc_ru"},      {"CALC12", "run", "CALC_ru"},        {"calc", "run", "calc_ru"},
      {"calcX", "run", "calcX_ru"},      {"calc12x", "run", "calc1_ru"},      {"mvtrx3", "run", "mvtrx_ru"},
      {"MvTrx77", "st", "MvTrx_st"},     {"mvtrxa", "run", "mvtrx_ru"},       {"qd", "run", "qd_ru"},
      {"abcdefgh", "setup", "abcde_se"}, {"ab1234567890", "run", "ab123_ru"}, {"", "run", "_ru"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Proc_HelperProgramName(c.record, c.role), c.program) << c.record;

  // The helper starts with its number and the extra texts.
  Script(bin_ + "/calc_ru", "exec \"$CDX_BIN/args\" \"$@\"");
  int32_t pid = Proc_StartHelperEx("calc12", "run", 4, "second", "third one");
  ASSERT_GT(pid, 0);
  int code = -1;
  ASSERT_EQ(plat::WaitProcess(pid, 10000, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(Root() + "/args.out"), "3\n4\nsecond\nthird one\n");
  pid = Proc_StartHelper("CALC7", "run", 0);
  ASSERT_EQ(pid, -1);  // CALC_ru does not exist: names are exact on this system
  EXPECT_EQ(errno, 2);
}

TEST_F(ProcessStart, PriorityIsBestEffort) {
  const char* args[] = {"sleep", "5", nullptr};
  int32_t pid = Proc_Start(args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(plat::SetPriority(pid, plat::PriorityClass::kIdle), 0);
  // Both class changes succeed on a live child.
  EXPECT_EQ(plat::SetPriority(pid, plat::PriorityClass::kHigh), 0);
  ::kill(pid, SIGKILL);
  int code = 0;
  ASSERT_EQ(plat::WaitProcess(pid, 10000, &code), 0);
  // A child killed by a signal is reported with the exit code 128 + signal number, here 137. After
  // it is reaped, SetPriority on the pid fails with -1.
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(plat::SetPriority(pid, plat::PriorityClass::kNormal), -1);
}

// A process that raises itself to the high or real-time class gets timed
// waits that end on time (a timer slack of 1 ns), and so do its threads.
TEST(ProcessPriority, RaisingItselfMakesItsTimersPrecise) {
  // The priority and timer slack change only inside the forked child, so the test process keeps
  // its own settings.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The slack is read before the change so the test can require a default above 1 ns, which
    // proves the call lowered it.
    const long before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    plat::SetPriority(0, plat::PriorityClass::kRealtime);
    long inThread = -1;
    // A thread started after the change must report a slack of 1 as well.
    std::thread([&] { inThread = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }).join();
    ::_exit(before > 1 && ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == 1 && inThread == 1 ? 0 : 1);
  }
  int status = 0;
  // _exit reports the result as the status, and it skips the exit handlers and stdio flushing the
  // forked copy of the test process would otherwise run.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
