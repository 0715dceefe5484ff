/*
 * Tests the per-module debug trace, whose registry values `<module>_Debug`, `_DebugType`,
 * `_DebugFile` and counter references live under one machine key and are checked again at the next
 * write after they change. The trace writes to a hook captured here, to standard output or to a
 * file. The fixtures clear the key and the hook before each test and destroy the trace after it,
 * so no trace survives from one test to the next. The file tests require the trace to open only
 * this user's own regular file, reached without links another user could plant. Each refusal must
 * be reported on the debugger output with "not used".
 */
#include "cdxlib/sys/debugtrace.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cdxlib/sys/registry.h"
#include "platform/debugout.h"
#include "platform/root.h"
#include "support/child.h"
#include "support/other_user.h"
#include "support/file_text.h"
#include "support/registry_text.h"

namespace {

using namespace plat;

// Guards g_lines, because the hook is called from several threads at once in
// ConcurrentWritersNeverTearALine.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

// Installed as the debug-output hook: each call delivers one finished line, stored in arrival
// order.
void Capture(const char* text) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.push_back(text);
}

// Hands back every line captured so far and leaves the vector empty, so each check sees only
// output since the previous call.
std::vector<std::string> TakeLines() {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  return std::exchange(g_lines, {});
}

// Every module's values in these tests sit under this one key, and SetUp deletes the whole tree so
// no value leaks between tests.
const char* const kKey = "SOFTWARE\\Quillomatic\\Coordinatrix";

void SetValue(const char* name, const char* text) {
  testsupport::PutRegistryText(HKEY_LOCAL_MACHINE, kKey, name, text);
}

// Sets a value from another process, as an administrator's tool would.
void SetValueElsewhere(const char* name, const char* text) {
  // The write is made in a forked child, so the trace sees a change it did not make through this
  // process. Exit codes 1 and 2 tell a failed key open from a failed value write, and the assert
  // demands 0.
  pid_t p = testsupport::ForkChild([&] {
    HKEY k = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &k, nullptr) != 0) return 1;
    // The length passed includes the terminating NUL, hence strlen + 1.
    uint32_t rc = RegSetValueEx(k, name, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1));
    RegCloseKey(k);
    return rc == 0 ? 0 : 2;
  });
  ASSERT_EQ(testsupport::WaitChild(p, 10000), 0);
}

using testsupport::ReadFile;

class DebugTrace : public ::testing::Test {
 protected:
  // The hook is installed first and the key cleared, then TakeLines drops anything captured before
  // the test starts.
  void SetUp() override {
    SetDebugOutputHook(Capture);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kKey);
    TakeLines();
  }
  // The trace is destroyed before the hook is removed, so anything written during teardown still
  // reaches Capture.
  void TearDown() override {
    Dbg_DestroyTrace();
    SetDebugOutputHook(nullptr);
  }
};

// Dbg_Log returns 1 when a line is written and 0 when the trace is off; the value "on please",
// which is not exactly ON, still counts as on here.
TEST_F(DebugTrace, SwitchingOnAndOffWhileRunningTakesEffectAtTheNextWrite) {
  SetValue("qd_Debug", "OFF");
  Dbg_CreateTrace("qd");
  EXPECT_EQ(Dbg_Log("silent\n"), 0);
  EXPECT_FALSE(Dbg_Trace()->IsActive());

  SetValueElsewhere("qd_Debug", "on please");
  EXPECT_EQ(Dbg_Log("heard\n"), 1);
  // The captured line is the module name, " : ", then the text.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"qd : heard\n"});

  SetValueElsewhere("qd_Debug", "OFF");
  EXPECT_EQ(Dbg_Log("silent again\n"), 0);
  EXPECT_TRUE(TakeLines().empty());

  // Another module's switch is not this trace's.
  SetValueElsewhere("other_Debug", "ON");
  EXPECT_EQ(Dbg_Log("still silent\n"), 0);
}

// Text without a newline is held back; one line with a single prefix is released at the "\n". The
// hex dump writes each byte as lowercase 0x.. followed by a space.
TEST_F(DebugTrace, LinesAreAssembledWithTheModulePrefix) {
  SetValue("qd_Debug", "ON");
  Dbg_CreateTrace("qd");
  Dbg_Log("abc");
  EXPECT_TRUE(TakeLines().empty());
  Dbg_Log("def\n");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"qd : abcdef\n"});
  const unsigned char bytes[] = {0x01, 0xAB};
  Dbg_HexDump(bytes, 2);
  Dbg_Log("\n");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"qd : 0x01 0xab \n"});

  // A line too long for the buffer keeps its beginning and the end of the
  // last text, and stops at 4999 characters.
  Dbg_Log(std::string(3000, 'a').c_str());
  // Worked case: 5 prefix characters plus 3000 a, 3000 b and a newline would be 6006 characters,
  // yet the line is cut to 4999 while keeping its start, a final 'b' and the newline.
  Dbg_Log((std::string(3000, 'b') + "\n").c_str());
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 4999u);
  EXPECT_EQ(lines[0].substr(0, 8), "qd : aaa");
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(lines[0][lines[0].size() - 2], 'b');
}

// A type change made while on is ignored until the trace goes off and on again. The file then
// holds only "two\n", which has no module prefix, and the "x" written while off is not in it.
TEST_F(DebugTrace, TypeChangesWhileOnWaitForTheNextSwitchOn) {
  const std::string file = Root() + "/trace.txt";
  SetValue("qd_DebugFile", file.c_str());
  SetValue("qd_Debug", "ON");
  Dbg_CreateTrace("qd");
  // With no DebugType value, only kDebugging is set, so output goes to the debugger alone.
  EXPECT_EQ(Dbg_Trace()->Flags(), CDebugTrace::kDebugging);
  SetValueElsewhere("qd_DebugType", "FILE");
  Dbg_Log("one\n");
  EXPECT_EQ(Dbg_Trace()->Flags(), CDebugTrace::kDebugging);
  SetValueElsewhere("qd_Debug", "OFF");
  Dbg_Log("x");
  SetValueElsewhere("qd_Debug", "ON");
  Dbg_Log("two\n");
  EXPECT_EQ(Dbg_Trace()->Flags(), CDebugTrace::kDebugging | CDebugTrace::kFile);
  EXPECT_EQ(ReadFile(file), "two\n");
}

// Console and file together, in a child whose standard output is a file.
TEST_F(DebugTrace, ConsoleAndFileOutputs) {
  const std::string file = Root() + "/trace-file.txt";
  const std::string console = Root() + "/console.txt";
  SetValue("dev_Debug", "ON");
  SetValue("dev_DebugType", "CON+FILE");
  SetValue("dev_DebugFile", file.c_str());
  {
    // Content planted by an earlier run must be gone afterwards, so the file is started anew.
    std::ofstream old(file);
    old << "from an earlier run\n";
  }
  pid_t p = testsupport::ForkChild([&] {
    // Duplicating onto descriptor 1 makes the child's standard output the console file, so console
    // output can be read back. Neither copy carries the prefix.
    int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, 1);
    ::close(fd);
    Dbg_CreateTrace("dev");
    Dbg_Log("hello ");
    Dbg_Log("world\n");
    Dbg_DestroyTrace();
    return 0;
  });
  ASSERT_EQ(testsupport::WaitChild(p, 10000), 0);
  EXPECT_EQ(ReadFile(file), "hello world\n");
  EXPECT_EQ(ReadFile(console), "hello world\n");
}

// Four threads each write 200 lines of 40 identical letters, 800 lines in all. Every file line
// must be 40 of one letter. Every hook line must be 5 + 41 characters, the prefix "mt : " plus the
// text, which shows FILE output also reaches the debugger hook.
TEST_F(DebugTrace, ConcurrentWritersNeverTearALine) {
  const std::string file = Root() + "/threads.txt";
  SetValue("mt_Debug", "ON");
  SetValue("mt_DebugType", "FILE");
  SetValue("mt_DebugFile", file.c_str());
  Dbg_CreateTrace("mt");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string line = std::string(40, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i) Dbg_Log(line.c_str());
    });
  }
  for (auto& th : threads) th.join();
  Dbg_DestroyTrace();
  std::istringstream in(ReadFile(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 40u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
  }
  EXPECT_EQ(count, 800);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) ASSERT_EQ(l.size(), 5u + 41u) << l;
}

// The value is set only in the machine hive, and the trace created during a user-hive redirect
// still reads it and writes.
TEST_F(DebugTrace, TheTraceKeyIsNeverRedirected) {
  SetValue("rd_Debug", "ON");
  Reg_BeginUserHiveRedirect();
  Dbg_CreateTrace("rd");
  Reg_EndUserHiveRedirect();
  EXPECT_EQ(Dbg_Log("machine\n"), 1);
}

// Parsing accepts one or two letters, upper-cased into prefix, then a number from 1 to 10000,
// leading zeros allowed. On failure prefix is emptied and number set to 0; the 'z' and 99 starting
// values prove both are always overwritten.
TEST_F(DebugTrace, CounterReferences) {
  struct Case {
    const char* text;
    int ok;
    const char* prefix;
    int number;
  };
  const Case cases[] = {
      {"AB12", 1, "AB", 12},  {"x7", 1, "X", 7}, {"A10000", 1, "A", 10000}, {"ai0001", 1, "AI", 1}, {"ABC1", 0, "", 0},
      {"12", 0, "", 0},       {"A0", 0, "", 0},  {"A10001", 0, "", 0},      {"AB", 0, "", 0},       {"A1B", 0, "", 0},
      {"AB123456", 0, "", 0}, {"", 0, "", 0},    {"A 1", 0, "", 0},
  };
  for (const auto& c : cases) {
    char prefix[3] = {'z', 'z', 'z'};
    int number = 99;
    EXPECT_EQ(CDebugTrace::ParseCounterRef(c.text, prefix, &number), c.ok) << c.text;
    EXPECT_STREQ(prefix, c.prefix) << c.text;
    EXPECT_EQ(number, c.number) << c.text;
  }
  // Read when debugging switches on, cleared when it switches off.
  SetValue("cr_Debug", "ON");
  // References are read when debugging switches on; the malformed "bad!" leaves its number at 0.
  SetValue("cr_DebugRxCount", "ai5");
  SetValue("cr_DebugTxCRCErrorCount", "bad!");
  Dbg_CreateTrace("cr");
  EXPECT_STREQ(Dbg_Trace()->RxRef(CDebugTrace::kCount).prefix, "AI");
  EXPECT_EQ(Dbg_Trace()->RxRef(CDebugTrace::kCount).number, 5);
  EXPECT_EQ(Dbg_Trace()->TxRef(CDebugTrace::kCrcErrorCount).number, 0);
  Dbg_RxCount(3);  // counted into nothing
  SetValueElsewhere("cr_Debug", "OFF");
  // This write notices the switch-off, and switching off clears the references.
  Dbg_Log("x");
  EXPECT_EQ(Dbg_Trace()->RxRef(CDebugTrace::kCount).number, 0);
}

// A plain TEST has no fixture, so no trace exists: every call returns 0 or does nothing, and
// Dbg_Trace is null.
TEST(DebugTraceAbsent, FunctionsWithoutATraceDoNothing) {
  EXPECT_EQ(Dbg_Log("nothing\n"), 0);
  Dbg_HexDump("ab", 2);
  Dbg_TxGoodPacketCount(1);
  EXPECT_EQ(Dbg_Trace(), nullptr);
}

}  // namespace

// The trace file's name comes from the registry, which a local user may
// have written: what is at that name is never followed, and only a regular
// file of this process's user is truncated.
class TraceFile : public DebugTrace {
 protected:
  // Switches the trace to FILE at path and writes one line.
  void TraceTo(const std::string& path) {
    // Creating, logging and destroying makes each call open the file afresh.
    SetValue("tf_Debug", "ON");
    SetValue("tf_DebugType", "FILE");
    SetValue("tf_DebugFile", path.c_str());
    Dbg_CreateTrace("tf");
    Dbg_Log("traced\n");
    Dbg_DestroyTrace();
  }
  // Creates or replaces the file with exactly text.
  void Plant(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
};

TEST_F(TraceFile, ANewFileHonoursTheUmaskAndAnOwnFileStartsAnew) {
  const std::string path = Root() + "/own.txt";
  // Under umask 027 the new file ends up 0640, so the mode asked for is filtered by the umask. The
  // old mask is restored at once for the rest of the process.
  const mode_t old = ::umask(027);
  TraceTo(path);
  ::umask(old);
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  Plant(path, "an earlier run's trace, longer than the new one\n");
  TraceTo(path);
  EXPECT_EQ(ReadFile(path), "traced\n");
}

// Each case puts something at the trace path that is not this user's sole regular file. After
// every case the victim must keep its content and nothing may appear at the dangling link's
// target.
TEST_F(TraceFile, WhatIsNotThisUsersOwnRegularFileIsLeftAlone) {
  const std::string victim = Root() + "/victim.txt";
  const std::string content = "someone else's data\n";
  struct Case {
    const char* name;
    std::function<std::string()> plant;  // returns the trace path
  } cases[] = {
      {"symbolic link",
       [&] {
         const std::string link = Root() + "/link.txt";
         EXPECT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
         return link;
       }},
      {"dangling symbolic link",
       [&] {
         const std::string link = Root() + "/dangling.txt";
         EXPECT_EQ(::symlink((Root() + "/made-through-the-link").c_str(), link.c_str()), 0);
         return link;
       }},
      {"second hard link",
       [&] {
         const std::string link = Root() + "/hardlink.txt";
         EXPECT_EQ(::link(victim.c_str(), link.c_str()), 0);
         return link;
       }},
      {"named pipe",
       [&] {
         const std::string fifo = Root() + "/fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       }},
      {"directory",
       [&] {
         const std::string dir = Root() + "/adir";
         EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
         return dir;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The victim is rewritten each round so each case is checked against fresh content.
    Plant(victim, content);
    const std::string path = c.plant();
    TraceTo(path);  // must neither hang nor write
    EXPECT_EQ(ReadFile(victim), content);
    struct stat sb;
    EXPECT_NE(::stat((Root() + "/made-through-the-link").c_str(), &sb), 0);
    std::vector<std::string> lines = TakeLines();
    bool noted = false;
    for (const auto& l : lines) noted |= l.find("not used") != std::string::npos;
    EXPECT_TRUE(noted) << "the refusal is told on the debugger output";
    // On a link this removes the link itself, not what it points to.
    std::filesystem::remove_all(path);
  }
}

TEST_F(TraceFile, AFileOfAnotherUserIsNotTruncated) {
  // Giving a file to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = Root() + "/foreign.txt";
  Plant(path, "nobody's file\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  TraceTo(path);
  EXPECT_EQ(ReadFile(path), "nobody's file\n");
}

// The folders of the trace file's path are not taken through a link that
// another user could have made. Root's trace is set to a name under an
// every-user folder; nobody plants something at a folder's name there. The
// trace then writes nothing into root's folder, and root's file there keeps
// its content. A link that root made in a folder only root may write is
// followed (as /bin -> usr/bin); one in the every-user folder is not, and
// neither is a folder that nobody made there.
class TraceFolders : public testsupport::OtherUserTest {
 protected:
  // The every-user folder is made, then chmod-ed to 01777, because mkdir's mode would be filtered
  // by the umask. The sticky bit keeps others from replacing root's entries there.
  void SetUp() override {
    OtherUserTest::SetUp();
    // When the base fixture skipped the test, nothing is set up.
    if (IsSkipped()) return;
    SetDebugOutputHook(Capture);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kKey);
    TakeLines();
    everyone = base + "/public";
    ASSERT_EQ(::mkdir(everyone.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(everyone.c_str(), 01777), 0);
    roots = base + "/roots";  // root's folder, 0755
    ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  }
  void TearDown() override {
    Dbg_DestroyTrace();
    SetDebugOutputHook(nullptr);
    OtherUserTest::TearDown();
  }
  // Switches the trace to FILE at path and writes one line.
  void TraceTo(const std::string& path) {
    SetValue("tf_Debug", "ON");
    SetValue("tf_DebugType", "FILE");
    SetValue("tf_DebugFile", path.c_str());
    Dbg_CreateTrace("tf");
    Dbg_Log("traced\n");
    Dbg_DestroyTrace();
  }
  // Names are sorted so the comparison does not depend on directory order.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string everyone, roots;
};

// Each case is planted as another user. Both an existing name and a new one are tried, and
// afterwards root's folder must still hold only kept.txt with its content unchanged.
TEST_F(TraceFolders, ALinkOrFolderThatAnotherUserMadeOnTheWayIsNotTaken) {
  const std::string kept = VictimFile("roots/kept.txt", "root's own data\n");
  struct Case {
    const char* name;
    std::function<int()> plant;  // run as nobody
  } cases[] = {
      {"a link to root's folder", [&] { return ::symlink(roots.c_str(), (everyone + "/sub").c_str()); }},
      {"a relative link to root's folder", [&] { return ::symlink("../roots", (everyone + "/sub").c_str()); }},
      {"a link to a link of root's",
       [&] { return ::symlink((everyone + "/rootslink").c_str(), (everyone + "/sub").c_str()); }},
      {"a folder of nobody's", [&] { return ::mkdir((everyone + "/sub").c_str(), 0777); }},
  };
  // A link of root's in the every-user folder (which no other user may
  // replace, but which sits where everyone writes): not followed either.
  ASSERT_EQ(::symlink(roots.c_str(), (everyone + "/rootslink").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AsNobody(c.plant), 0);
    for (const char* file : {"kept.txt", "new.txt"}) {
      SCOPED_TRACE(file);
      TraceTo(everyone + "/sub/" + file);
      EXPECT_EQ(Content(kept), "root's own data\n");
      EXPECT_EQ(Entries(roots), std::vector<std::string>{"kept.txt"});
      bool noted = false;
      for (const auto& l : TakeLines()) noted |= l.find("not used") != std::string::npos;
      EXPECT_TRUE(noted) << "the refusal is told on the debugger output";
    }
    // Removing sub lets the next case plant at the same name.
    std::filesystem::remove_all(everyone + "/sub");
  }
  // Even root's own link, when reached through the every-user folder, is not followed.
  TraceTo(everyone + "/rootslink/new.txt");
  EXPECT_EQ(Entries(roots), std::vector<std::string>{"kept.txt"});
}

// own is 0755 and root's, so its relative link to roots is followed. The "." and ".." parts of the
// path still lead to the same file, and the second write starts it anew.
TEST_F(TraceFolders, ALinkThatRootMadeInAFolderOnlyRootMayWriteIsFollowed) {
  const std::string own = base + "/own";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../roots", (own + "/logs").c_str()), 0);
  TraceTo(own + "/logs/./trace.txt");
  EXPECT_EQ(Content(roots + "/trace.txt"), "traced\n");
  TraceTo(own + "/logs/../roots/trace.txt");  // and again: an own file starts anew
  EXPECT_EQ(Content(roots + "/trace.txt"), "traced\n");
}
