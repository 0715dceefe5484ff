// cdxipc values: a running scanner's channels as a table, read by a user
// from the tool's output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>
#include <thread>

#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/drvtables.h"
#include "scanner/qd_fixture.h"
#include "support/tool_run.h"
#include "tools/cdxipc/valuetable.h"

namespace qdtest {
namespace {

using ValueView = Installation;

// True when a line of out starts with the words given (split at blanks);
// a word "*" stands for any one word.
bool HasRow(const std::string& out, const std::vector<std::string>& words, bool whole = false) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> got;
    for (std::string w; in >> w;) got.push_back(w);
    if (got.size() < words.size() || (whole && got.size() != words.size())) continue;
    bool same = true;
    for (size_t i = 0; i < words.size() && same; ++i) same = words[i] == "*" || words[i] == got[i];
    if (same) return true;
  }
  return false;
}

TEST_F(ValueView, TableShowsTheDevicesChannelsAsPublished) {
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitReady());
  plc_.SetWord(1, ByteAddress(11), Bcd(120));  // LEVEL1 over its high alarm limit
  ASSERT_TRUE(Scan());
  const std::string cdxipc = testsupport::BinPath("cdxipc");
  for (const char* name : {"1", "dev1"}) {
    auto r = testsupport::RunTool({cdxipc, "values", name});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("device 1 dev1 (qd_dev1): running, scanner pid " + std::to_string(pid_)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("status: \"\""), std::string::npos) << r.out;
    EXPECT_TRUE(HasRow(r.out, {"last", "scan", "*", "ms,", "next", "scan", "due"})) << r.out;
    EXPECT_EQ(r.out.find("next scan due none"), std::string::npos) << r.out;
    EXPECT_TRUE(HasRow(r.out, {"module", "QA:", "16", "channels,", "error", "code", "0,"})) << r.out;
    EXPECT_TRUE(HasRow(r.out, {"1", "FLOW1", "285", "BAR", "ok"}, true)) << r.out;  // scaled x2 + 1
    EXPECT_TRUE(HasRow(r.out, {"2", "LEVEL1", "120", "BAR", "ALARM", "HIGH"})) << r.out;
    EXPECT_TRUE(HasRow(r.out, {"7", "SPARE", "*", "BAR", "DISABLED,", "BAD"})) << r.out;
    EXPECT_TRUE(HasRow(r.out, {"13", "VALVE1", "1", "ok"}, true)) << r.out;  // digital: its state
    EXPECT_TRUE(HasRow(r.out, {"14", "VALVE2", "0", "ok"}, true)) << r.out;
  }
  // A bare module prefix: the table without the device lines.
  auto bare = testsupport::RunTool({cdxipc, "values", "QA"});
  ASSERT_EQ(bare.rc, 0) << bare.out;
  EXPECT_EQ(bare.out.find("device "), std::string::npos) << bare.out;
  EXPECT_TRUE(HasRow(bare.out, {"1", "FLOW1", "285"})) << bare.out;

  // Node 2 silent: its channels show BAD, the device its status text.
  plc_.SetFault(2, df1sim::Fault::kSilent, df1sim::kAlways);
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(Scan());
  auto bad = testsupport::RunTool({cdxipc, "values", "dev1"});
  EXPECT_NE(bad.out.find("BAD"), std::string::npos) << bad.out;
  EXPECT_TRUE(HasRow(bad.out, {"9", "TEMP1"})) << bad.out;
  EXPECT_EQ(bad.out.find("status: \"\""), std::string::npos) << bad.out;

  auto none = testsupport::RunTool({cdxipc, "values", "nosuch"});
  EXPECT_EQ(none.rc, 1) << none.out;
  EXPECT_NE(none.out.find("no device or module set nosuch"), std::string::npos) << none.out;
}

TEST_F(ValueView, WatchPrintsTheTableAtEachNotification) {
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitReady());
  std::atomic<bool> done{false};
  testsupport::ToolResult r;
  std::thread watcher([&] {
    r = testsupport::RunTool({testsupport::BinPath("cdxipc"), "values", "1", "--watch", "--count", "3"}, 60000);
    done = true;
  });
  // Scans until the watcher has seen enough notifications.
  int64_t end = plat::MonotonicMs() + 50000;
  while (!done && plat::MonotonicMs() < end) {
    Code(300, 2000);
    plat::SleepMs(20);
  }
  watcher.join();
  EXPECT_EQ(r.rc, 0) << r.out;
  size_t tables = 0;
  for (size_t at = 0; (at = r.out.find("--- ", at)) != std::string::npos; ++at) ++tables;
  EXPECT_EQ(tables, 3u) << r.out;
  EXPECT_TRUE(HasRow(r.out, {"1", "FLOW1", "285"})) << r.out;
}

// Any user may write a values module's header: a data size and a channel
// count far beyond the module cost the reader nothing but a shorter table,
// whatever the configuration module says of its own size.
TEST(ValueTableBounds, AHeaderWrittenByAnotherUserIsNotTrusted) {
  const uint32_t channels = 4;
  DataModule* values = DM_Create("dm_QZ", Drv_ValuesDataSize(channels, 8, false));
  DataModule* conf = DM_Create("dm_QZ_conf", kDrvChannelConfigSize * channels);
  ASSERT_TRUE(DM_IsView(values) && DM_IsView(conf));
  DriverValuesHeader head{};
  head.prefix[0] = 'Q';
  head.prefix[1] = 'Z';
  head.valueKind = 8;
  head.channelCount = channels;
  ASSERT_EQ(DM_Write(values, &head, sizeof head, 0), 0);
  // The channels the mapping can hold at all, tables behind the data included.
  const uint32_t mappedChannels = (values->size + 108 - kDmDataOffset - kDrvValueWordsOffset) / 8;
  const std::string cdxipc = testsupport::BinPath("cdxipc");
  auto before = testsupport::RunTool({cdxipc, "values", "QZ"});
  ASSERT_EQ(before.rc, 0) << before.out;
  EXPECT_TRUE(HasRow(before.out, {"module", "QZ:", "4", "channels,"})) << before.out;

  struct Case {
    uint32_t valuesSize, confSize;
    uint16_t count;
  } cases[] = {{256u << 20, 256u << 20, 65535}, {0xFFFFFFFFu, 0xFFFFFFFFu, 65535}, {256u << 20, 0, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valuesSize);
    std::memcpy(reinterpret_cast<uint8_t*>(values) + offsetof(DataModuleHeader, dataSize), &c.valuesSize, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(conf) + offsetof(DataModuleHeader, dataSize), &c.confSize, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(values) + kDmDataOffset + offsetof(DriverValuesHeader, channelCount),
                &c.count, 2);
    auto r = testsupport::RunTool({cdxipc, "values", "QZ"});
    EXPECT_EQ(r.rc, 0) << r.out;
    // No more channels than the mapping holds.
    const size_t at = r.out.find("module QZ: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long shown = std::strtol(r.out.c_str() + at + 11, nullptr, 10);
    EXPECT_GE(shown, long{channels}) << r.out;
    EXPECT_LE(shown, long{mappedChannels}) << r.out;
  }
}

TEST(ValueTableWords, StatusWordsInWords) {
  struct Case {
    uint32_t status;
    bool digital, enabled;
    const char* words;
  } cases[] = {
      {0x80, false, true, "ok"},
      {0xA0, false, true, "BAD"},
      {0x8A0, false, true, "BAD, ERROR ALARM"},
      {0x884, false, true, "ALARM HIGH"},
      {0x880, false, true, "ALARM LOW"},
      {0x804, true, true, "ALARM"},
      {0x680, false, true, "WARNING HIGH"},
      {0x480, false, true, "WARNING LOW"},
      {0x098, false, true, "EVENT HIGH"},
      {0x081, false, true, "CHANGED"},
      {0x001, true, true, "ok"},
      {0x0A0, false, false, "DISABLED, BAD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valuetable::StatusWords(c.status, c.digital, c.enabled), c.words) << std::hex << c.status;
}

}  // namespace
}  // namespace qdtest
