// The binary log file, the file store and the file collection: layout at
// fixed offsets, writing and reading back, crashes, concurrent processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/child.h"
#include "support/log_header.h"
#include "logdata/logfilecollection.h"
#include "logdata/logfilestore.h"
#include "logdata/logkinds.h"
#include "logdata/logstore.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

// Each run of a test has folders of its own (a repeated test finds none of
// its earlier run's logs): TestDir names them under the run's own folder,
// counted as the tests start.
int g_run = 0;

// Appended once, this listener bumps g_run as each test starts, before its body runs. Every
// TestDir call inside one test therefore sees the same run number, and the first test gets run1.
class RunCounter : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ++g_run; }
};

// The lambda runs during static initialization, before any test starts, so the listener is already
// counting when the first test begins. The gtest listener list takes ownership of the RunCounter;
// the bool only gives the lambda a place to run.
const bool g_counting = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunCounter);
  return true;
}();

// Builds $CDXPLAT_ROOT/run<g_run>/<name> and creates every missing component. For example, with
// g_run 3 and name "fault" it makes .../run3/fault. Two calls with the same name in one test
// return the same folder, which the resolve test relies on when it calls TestDir("resolve2") after
// creating resolve2/L1.
std::string TestDir(const char* name) {
  std::string d = std::string(getenv("CDXPLAT_ROOT")) + "/run" + std::to_string(g_run) + "/" + name;
  plat::MakeDirectories(d);
  return d;
}

// Reads a T from any byte offset through memcpy, so unaligned offsets are fine. Values are in host
// byte order. There is no bounds check: off + sizeof(T) must lie within b.
template <typename T>
T At(const std::vector<uint8_t>& b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}
// Writes v at any byte offset, the mirror of At, with the same rule that the write must fit inside
// b.
template <typename T>
void PutAt(std::vector<uint8_t>& b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// Reads the whole file in 64 KiB chunks. An unopenable file gives an empty vector, so a missing
// file and an empty one compare equal. A read error ends the loop and returns what was read so
// far.
std::vector<uint8_t> ReadFile(const std::string& p) {
  std::vector<uint8_t> out;
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + r);
  close(fd);
  return out;
}

// A header of `blocks` blocks of `channels[i]` channels each, analog except
// where `digital` says, records of 18 + sum(8n + 2) bytes.
LogHeader MakeHeader(const std::vector<int>& channels, uint32_t extLength = 0) {
  // Value-initialized, so every field and reserved byte not set below is zero. Comparisons of
  // whole files and records depend on that.
  LogHeader h{};
  h.marker = kLogHeaderMarker;
  h.start = TimeStamp{1704164645, 0, 0};
  for (size_t i = 0; i < channels.size(); ++i) {
    // Prefixes are two chars with no terminator: "AA" for block 0, "AB" for block 1, and so on.
    const char prefix[2] = {'A', static_cast<char>('A' + i)};
    // Only block index 1 is made digital; the layout test checks kLogKindDigital in descriptor 1.
    // Source names are "SRC0", "SRC1", ..., and "SRC2" is checked at descriptor 2.
    testsupport::AddLogBlock(h, prefix, 1, channels[i], i == 1, "SRC" + std::to_string(i));
  }
  // The byte count is taken before the extension fields are set. The extension, when asked for,
  // therefore starts right after the header and channel area.
  const uint32_t chanBytes = testsupport::LogHeaderBytes(h);
  h.extLength = extLength;
  // An offset of zero marks the absence of an extension, and the header length grows by the
  // extension's size.
  h.extOffset = extLength ? chanBytes : 0;
  h.headerLength = chanBytes + extLength;
  return h;
}

// Record i of a log: its stamp and every value derived from i, so that any
// byte out of place shows.
std::vector<uint8_t> MakeRecord(const LogHeader& h, uint32_t i) {
  // The record is zero-filled, so bytes no field covers are the same on every build of record i.
  // The whole-record equality checks depend on this.
  std::vector<uint8_t> r(h.recordLength, 0);
  PutAt<uint16_t>(r, 0, kLogRecordMarker);
  r[2] = 1;
  // The stamp is the header's start plus i seconds, so record i's time is i seconds after the log
  // start. The layout test reads it back at offset 4.
  PutAt<int32_t>(r, 4, static_cast<int32_t>(1704164645 + i));
  PutAt<int16_t>(r, 8, static_cast<int16_t>(i % 1000));
  PutAt<float>(r, 12, static_cast<float>(i));
  for (int b = 0; b < h.blockCount; ++b) {
    const LogBlockDescriptor& d = h.blocks[b];
    int n = LogBlockChannels(d);
    for (int c = 0; c < n; ++c) {
      // Each channel's flag word is the present flag ORed with the low bit of i, so even and odd
      // records differ. Record 0 stores exactly kLogFlagPresent, which the fault test reads as
      // 0x80.
      PutAt<int32_t>(r, d.valueOffset + 4 * c, kLogFlagPresent | static_cast<int32_t>(i & 1));
      // Values follow the block's n flag words. For a block of 3 channels, channel 1 of record 2
      // sits at valueOffset + 12 + 4 and holds 201.0.
      PutAt<float>(r, d.valueOffset + 4 * n + 4 * c, static_cast<float>(i * 100 + c));
    }
  }
  return r;
}

// Concatenates records first .. first+count-1 in order. MakeRecords(h, 5, 3) gives records 5, 6
// and 7 back to back, which is what a log appended from index 5 must hold.
std::vector<uint8_t> MakeRecords(const LogHeader& h, uint32_t first, uint32_t count) {
  std::vector<uint8_t> all;
  for (uint32_t i = first; i < first + count; ++i) {
    auto r = MakeRecord(h, i);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

// memset zeroes every byte, padding and unused name bytes included, so the raw comparison of
// configs read back is meaningful. The second tag char cycles through digits: Channels(12, 'c')
// gives "c0"…"c9", then "c0", "c1".
std::vector<ChannelConfig> Channels(int n, char tag) {
  std::vector<ChannelConfig> c(static_cast<size_t>(n));
  memset(c.data(), 0, c.size() * sizeof(ChannelConfig));
  for (int i = 0; i < n; ++i) {
    c[i].TagPart1[0] = tag;
    c[i].TagPart1[1] = static_cast<char>('0' + i % 10);
  }
  return c;
}

// A log made through a collection, with channels for every block.
struct Log {
  // Opened in the constructor; the store comes from it and is destroyed in ~Log before the
  // collection's own destructor runs.
  CLogFileCollection coll;
  // Null if CreateLog failed. Tests check it with ASSERT_NE before use.
  CLogStore* store = nullptr;
  // Passed by pointer to every store call, so the store keeps it current, for example its record
  // count after appends.
  LogHeader header;
  std::string path;
  // Storage for the channel configs; CreateLog receives pointers into these vectors.
  std::vector<std::vector<ChannelConfig>> chans;

  // The header is built in the member initializer, so CreateLog sees final lengths. Constructors
  // cannot use ASSERT, which needs a void function, so failures here are EXPECTs and construction
  // goes on. The collection uses logger "L1" and name prefix "FAST".
  Log(const std::string& dir, const std::vector<int>& channels, uint32_t ext = 0) : header(MakeHeader(channels, ext)) {
    EXPECT_EQ(coll.Open(nullptr, dir.c_str(), "L1", "FAST", kGenericRead | kGenericWrite), 0);
    std::vector<ChannelConfig*> ptrs;
    // Block i's channels get tag 'a' + i, so block 2's channels are "c0", "c1", … as read at fixed
    // offsets in the layout test.
    for (size_t i = 0; i < channels.size(); ++i) chans.push_back(Channels(channels[i], static_cast<char>('a' + i)));
    for (auto& c : chans) ptrs.push_back(c.data());
    // The start seconds become the log's name stamp. 1704164645 yields FAST240102_030405.odl, as
    // the layout test checks.
    int32_t start = header.start.seconds;
    store = coll.CreateLog(&start, 0, 0, &header, "[HEADER]\r\nfirst\r\n", 0, nullptr, 0, ptrs.data());
    EXPECT_NE(store, nullptr);
    // GetName takes the buffer size in and out. The full path it returns is kept, the folder plus
    // the file name.
    char name[300];
    int size = sizeof name;
    if (store) store->GetName(name, &size);
    path = name;
  }
  // Destroy(1) also runs for stores a test has already closed; Close alone does not free the
  // store.
  ~Log() {
    if (store) store->Destroy(1);
  }
};

}  // namespace

// ---- Location strings and names ---------------------------------------------

TEST(LogStoreFactory, ProviderKindsAndFactories) {
  struct Case {
    const char* location;
    int kind;
  } cases[] = {{nullptr, -1},
               {"", -1},
               {"/data/logs/L1", -1},
               {"D:\\LOGS", -1},
               {"file://host/logs", -1},
               {"provider=mysql;server=x", 1},
               {"PROVIDER=MYSQLX", 1},
               {"PROVIDER=SQLOLEDB;Data Source=x", 0},
               {"Provider=witsml", 2},
               {"PROVIDER=OSDU", 3},
               {"PROVIDER=OSD", 0}};
  // Keys and values match without regard to case. Plain paths, drive paths and URLs all give -1.
  // The cases pin that "MYSQLX" still counts as kind 1 while "OSD" gives 0, not 3.
  for (const Case& c : cases) EXPECT_EQ(GetProviderKind(c.location), c.kind) << (c.location ? c.location : "null");

  // A location with no provider yields the file-based types. dynamic_cast checks the concrete
  // type, not just non-null.
  CLogStore* s = CreateLogStore("/tmp/x");
  ASSERT_NE(dynamic_cast<CLogFileStore*>(s), nullptr);
  s->Destroy(1);
  CLogCollection* c = CreateLogCollection("");
  ASSERT_NE(dynamic_cast<CLogFileCollection*>(c), nullptr);
  c->Destroy(1);
  // The OSDU and WITSML kinds have no factory here, so both come back null.
  EXPECT_EQ(CreateLogStore("PROVIDER=OSDU"), nullptr);
  EXPECT_EQ(CreateLogCollection("PROVIDER=WITSML"), nullptr);
  // No database kind registered: a clear refusal, not a file store.
  plat::SetLastError(0);
  // The last error is cleared just before, so the kErrNotSupported checked next comes from this
  // call and not from earlier code.
  EXPECT_EQ(CreateLogStore("PROVIDER=MYSQL"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNotSupported);
  EXPECT_EQ(CreateLogCollection("PROVIDER=SQLOLEDB"), nullptr);
}

namespace {
// No members are added; only the dynamic type matters, to tell which factory CreateLogStore
// called.
struct FakeDbStore : CLogStore {};
struct FakeDbCollection : CLogCollection {};
CLogStore* MakeFakeStore() { return new FakeDbStore; }
CLogCollection* MakeFakeCollection() { return new FakeDbCollection; }
}  // namespace

TEST(LogStoreFactory, RegisteredDatabaseKindIsChosen) {
  // Registration is process-wide. The nullptr registration below undoes it, so the earlier
  // expectation that MYSQL gives null holds in any test order.
  RegisterLogStoreKind(kProviderMariaDb, MakeFakeStore, MakeFakeCollection);
  // "provider=MySql" in mixed case still reaches the registered kind.
  CLogStore* s = CreateLogStore("provider=MySql;db=x");
  EXPECT_NE(dynamic_cast<FakeDbStore*>(s), nullptr);
  if (s) s->Destroy(1);
  CLogCollection* c = CreateLogCollection("PROVIDER=MYSQL");
  EXPECT_NE(dynamic_cast<FakeDbCollection*>(c), nullptr);
  if (c) c->Destroy(1);
  EXPECT_EQ(CreateLogStore("PROVIDER=SQLOLEDB"), nullptr);  // ADO still absent
  RegisterLogStoreKind(kProviderMariaDb, nullptr, nullptr);
  // After the factories are set to null, the kind refuses again instead of falling back to a file
  // store.
  EXPECT_EQ(CreateLogStore("PROVIDER=MYSQL"), nullptr);
}

TEST(LogStoreNames, ConnectionFields) {
  char loc[200] = "PROVIDER=MYSQL;LoggerSeq=12;LoggerName=FAST";
  long n = 0;
  // The field and its separator are cut out in place and the number is returned through n.
  EXPECT_EQ(TakeLoggerSeq(loc, &n), 1);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(loc, "PROVIDER=MYSQL;LoggerName=FAST");
  char bad[] = "x;loggerseq=abc;LoggerName=F";
  // A non-numeric value returns 0 and leaves the string byte for byte as it was.
  EXPECT_EQ(TakeLoggerSeq(bad, &n), 0);
  EXPECT_STREQ(bad, "x;loggerseq=abc;LoggerName=F");

  char name[8];
  int size = sizeof name;
  // The 8-byte buffer holds "FAST" plus its terminator; success strips the field, leaving only the
  // provider part.
  EXPECT_EQ(TakeLoggerName(loc, &size, name), 1);
  EXPECT_STREQ(name, "FAST");
  EXPECT_STREQ(loc, "PROVIDER=MYSQL");
  char longer[] = "a;LoggerName=ABCDEFGHIJ;b";
  size = sizeof name;
  EXPECT_EQ(TakeLoggerName(longer, &size, name), 0);  // does not fit: left as it was
  EXPECT_STREQ(longer, "a;LoggerName=ABCDEFGHIJ;b");
  size = 0;
  // A zero size with no buffer acts as a length query: it returns 1 and sets size to 10, the
  // length of "ABCDEFGHIJ" without its terminator. It also strips the field, leaving "a;b".
  EXPECT_EQ(TakeLoggerName(longer, &size, nullptr), 1);
  EXPECT_EQ(size, 10);
  EXPECT_STREQ(longer, "a;b");
}

TEST(LogStoreNames, SqlNamesLinesAndBoundedFormat) {
  char n[] = "a b-c(d)#e_1";
  // Every char outside letters, digits and underscore becomes an underscore: the space, '-', '(',
  // ')' and '#' give "a_b_c_d__e_1".
  SanitizeSqlName(n);
  EXPECT_STREQ(n, "a_b_c_d__e_1");
  // The check is case-sensitive: "DT" is reserved and "dt" is not. The empty string counts as
  // reserved.
  EXPECT_EQ(IsReservedColumnName("dt"), 0);
  EXPECT_EQ(IsReservedColumnName("DT"), 1);
  EXPECT_EQ(IsReservedColumnName(""), 1);
  EXPECT_EQ(IsReservedColumnName("LVX"), 0);
  // Lines are split on CRLF, a trailing CRLF adds no line, and an empty text has none.
  EXPECT_EQ(CountTextLines("a\r\nb"), 2);
  EXPECT_EQ(CountTextLines("a\r\nb\r\n"), 2);
  EXPECT_EQ(CountTextLines(""), 0);
  char buf[6];
  // Returns the length when the text and its terminator fit. "12345" needs 6 bytes and fits;
  // "123456" gives -1 and leaves the buffer empty.
  EXPECT_EQ(FormatBounded(buf, sizeof buf, "%s", "12345"), 5);
  EXPECT_EQ(FormatBounded(buf, sizeof buf, "%s", "123456"), -1);
  EXPECT_STREQ(buf, "");
}

TEST(LogStoreNames, CollectionPrefixLimitAndResolve) {
  std::string dir = TestDir("resolve");
  CLogFileCollection c;
  std::string p205(205, 'P');
  // A stale error of 5 is set first. The next check then shows that refusing a 205-char prefix
  // sets the last error to 0 and does not leave the 5.
  plat::SetLastError(5);
  EXPECT_EQ(c.Open(nullptr, dir.c_str(), "L", p205.c_str(), kGenericRead), -1);
  EXPECT_EQ(plat::GetLastError(), 0u);
  // A 204-char prefix is the longest the collection accepts.
  EXPECT_EQ(c.Open(nullptr, dir.c_str(), "L", std::string(204, 'P').c_str(), kGenericRead), 0);

  std::string withSeq = dir + ";LoggerSeq=3";
  // A location that already carries a LoggerSeq is returned unchanged.
  EXPECT_EQ(std::string(ResolveLogName(withSeq.c_str())), withSeq);
  std::string empty = TestDir("resolve/L1") + ";LoggerName=L1";
  // A LoggerName folder with no logs resolves to the empty string.
  EXPECT_STREQ(ResolveLogName(empty.c_str()), "");  // no logs
  {
    Log log(TestDir("resolve2/L1"), {3});
    // The store is closed inside the block, and the Log is destroyed at its end, before the
    // location is resolved.
    log.store->Close();
  }
  std::string loc = TestDir("resolve2") + ";LoggerName=L1";
  // Resolving appends ";" and the newest log's file name. The log was never closed with a stop
  // time, so its name has only the start stamp.
  EXPECT_EQ(std::string(ResolveLogName(loc.c_str())), TestDir("resolve2") + ";LoggerName=L1;FAST240102_030405.odl");
}

// ---- The file layout ----------------------------------------------------------

TEST(LogFormat, FixtureFromOffsetsReadsBack) {
  // A header and an extended block built byte by byte from the layout.
  std::vector<uint8_t> f(900 + 3504, 0);
  // The layout at fixed offsets: end offset at 0, marker at 4, block count at 6, record count at
  // 8, start seconds, milliseconds and microseconds at 12, 16 and 18, stop seconds at 20, header
  // and record lengths at 28 and 32. Descriptors are 52 bytes each from 36.
  PutAt<uint32_t>(f, 0, 12345);
  PutAt<uint16_t>(f, 4, 0x8001);
  PutAt<uint16_t>(f, 6, 2);
  PutAt<uint32_t>(f, 8, 77);
  PutAt<int32_t>(f, 12, 1000);
  PutAt<int16_t>(f, 16, 250);
  PutAt<int16_t>(f, 18, 7);
  PutAt<int32_t>(f, 20, 2000);
  PutAt<uint32_t>(f, 28, 4404);
  PutAt<uint32_t>(f, 32, 530);
  memcpy(&f[36], "XY", 2);
  PutAt<uint16_t>(f, 38, 5);
  PutAt<uint16_t>(f, 40, 68);
  PutAt<uint16_t>(f, 42, 4);
  PutAt<uint16_t>(f, 44, 18);
  memcpy(&f[46], "SOURCE", 6);
  f[71] = 1;     // lag flag
  f[72] = 0xAB;  // reserved, carried
  // These two bytes come back as tagColumns and significantChange, and 872 and 876 as the trigger
  // and lag channels.
  f[868] = 1;
  f[869] = 1;
  memcpy(&f[870], "TR", 2);
  PutAt<uint16_t>(f, 872, 9);
  memcpy(&f[874], "LG", 2);
  PutAt<uint16_t>(f, 876, 11);
  f[878] = 0x5A;
  PutAt<uint16_t>(f, 890, 0x1234);
  PutAt<uint32_t>(f, 892, 4000);  // more than 3504: cut to 3504
  // The extended block starts at 900, right after the fixed header. Its first field, the block
  // count of 20, overrides the 2 at offset 6.
  PutAt<uint32_t>(f, 896, 900);
  PutAt<uint16_t>(f, 900, 20);
  // Descriptor 19 in the extended block lies at 900 + 2 + 19 * 52. Its prefix comes first and its
  // value offset 8 bytes later.
  memcpy(&f[900 + 2 + 19 * 52], "ZZ", 2);
  PutAt<uint16_t>(f, 900 + 2 + 19 * 52 + 8, 999);
  // These bytes come back as extension[0] and extension[171]: 3332 + 171 = 3503, the block's last
  // byte.
  f[900 + 3332] = 0xC4;
  f[900 + 3503] = 0x3C;
  std::string path = TestDir("fixture") + "/f.odl";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  LogHeader h;
  // For this fixture ReadLogHeader returns 900.
  ASSERT_EQ(ReadLogHeader(fd, &h), 900);
  EXPECT_EQ(h.endOffset, 12345u);
  EXPECT_EQ(h.blockCount, 20);  // from the extended block
  EXPECT_EQ(h.recordCount, 77u);
  EXPECT_EQ(h.start.seconds, 1000);
  EXPECT_EQ(h.start.milliseconds, 250);
  EXPECT_EQ(h.start.microseconds, 7);
  EXPECT_EQ(h.stop.seconds, 2000);
  EXPECT_EQ(h.headerLength, 4404u);
  EXPECT_EQ(h.recordLength, 530u);
  EXPECT_EQ(h.tagColumns, 1);
  EXPECT_EQ(h.significantChange, 1);
  EXPECT_EQ(h.triggerChannel, 9);
  EXPECT_EQ(h.lagChannel, 11);
  EXPECT_EQ(h.reserved878[0], 0x5A);
  EXPECT_EQ(h.reserved890, 0x1234);
  // The read is cut to 3504 bytes, but the field keeps the 4000 stored in the file.
  EXPECT_EQ(h.extLength, 4000u);
  EXPECT_EQ(memcmp(h.blocks[19].prefix, "ZZ", 2), 0);
  EXPECT_EQ(h.blocks[19].valueOffset, 999);
  EXPECT_EQ(h.extension[0], 0xC4);
  EXPECT_EQ(h.extension[171], 0x3C);

  // Written back, the 900 bytes match except the block count, which the
  // header keeps at 16 at most; the descriptors the header does not carry
  // come from the extended block (zero in the fixture's block 0).
  LogHeader h2 = h;
  std::vector<uint8_t> g(900);
  // The header's own copy of the descriptors is written back, and the extended-block value written
  // at 892 is kept as stored.
  ASSERT_EQ(WriteLogHeader(fd, h2, 0), 0);
  ASSERT_EQ(pread(fd, g.data(), 900, 0), 900);
  EXPECT_EQ(At<uint16_t>(g, 6), 16);
  EXPECT_EQ(At<uint32_t>(g, 892), 4000u);
  EXPECT_EQ(g[878], 0x5A);
  EXPECT_EQ(At<uint16_t>(g, 890), 0x1234);
  close(fd);

  // A short extended block fails; a short header fails.
  ASSERT_EQ(truncate(path.c_str(), 900 + 100), 0);
  fd = open(path.c_str(), O_RDONLY);
  // An extended block shorter than its stated length makes the whole read fail, and so does a file
  // shorter than the 900-byte header.
  EXPECT_EQ(ReadLogHeader(fd, &h), -1);
  close(fd);
  ASSERT_EQ(truncate(path.c_str(), 899), 0);
  fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(ReadLogHeader(fd, &h), -1);
  close(fd);
}

TEST(LogFormat, FileWrittenByStoreReadAtOffsets) {
  // Blocks of 10, 5 and 3 channels; channel k of block 2 at 4150 + k*216.
  std::string dir = TestDir("layout");
  // Like the fixture, the log has a 3504-byte extension, placed after the channel records.
  Log log(dir, {10, 5, 3}, 3504);
  ASSERT_NE(log.store, nullptr);
  auto recs = MakeRecords(log.header, 0, 3);
  ASSERT_EQ(log.store->AppendRecords(&log.header, recs.data(), 3), 0);
  log.store->Close();
  EXPECT_EQ(log.path, dir + "/FAST240102_030405.odl");
  auto f = ReadFile(log.path);
  const LogHeader& h = log.header;
  // The file is exactly header plus three records, with no padding or trailer.
  ASSERT_EQ(f.size(), h.headerLength + 3 * h.recordLength);
  EXPECT_EQ(At<uint32_t>(f, 0), h.headerLength + 3 * h.recordLength);  // end offset written at close
  EXPECT_EQ(At<uint16_t>(f, 4), 0x8001);
  EXPECT_EQ(At<uint16_t>(f, 6), 3);
  EXPECT_EQ(At<int32_t>(f, 12), 1704164645);
  EXPECT_EQ(At<uint32_t>(f, 28), h.headerLength);
  EXPECT_EQ(At<uint32_t>(f, 32), h.recordLength);
  // Descriptor 1 is the digital block that MakeHeader made; its kind field sits 6 bytes into the
  // 52-byte descriptor.
  EXPECT_EQ(At<uint16_t>(f, 36 + 52 + 6), kLogKindDigital);
  // Descriptor 2's value offset is at +8 and its source name at +10.
  EXPECT_EQ(At<uint16_t>(f, 36 + 2 * 52 + 8), h.blocks[2].valueOffset);
  EXPECT_EQ(memcmp(&f[36 + 2 * 52 + 10], "SRC2", 4), 0);
  EXPECT_EQ(At<uint32_t>(f, 892), 3504u);
  EXPECT_EQ(At<uint32_t>(f, 896), h.extOffset);
  // Blocks framed at their offsets.
  EXPECT_EQ(At<uint16_t>(f, 900), 0x8002);
  EXPECT_EQ(At<uint16_t>(f, 900 + 2 + 10 * 216), 0x8003);
  EXPECT_EQ(At<uint16_t>(f, 900 + 10 * 216 + 4), 0x8002);
  // Block 2's channel 2 is named "c2": tag 'a' + 2 and digit 2 from Channels.
  EXPECT_EQ(f[4150 + 2 * 216], 'c');
  EXPECT_EQ(f[4150 + 2 * 216 + 1], '2');
  EXPECT_EQ(At<uint16_t>(f, 4150 + 3 * 216), 0x8003);
  // LogChannelOffset computes the same position found by reading the bytes.
  EXPECT_EQ(LogChannelOffset(h, 2, 2), 4150u + 2 * 216);
  // Extended block: count and descriptors.
  EXPECT_EQ(At<uint16_t>(f, h.extOffset), 3);
  EXPECT_EQ(At<uint16_t>(f, h.extOffset + 2 + 2 * 52 + 4), 3);
  // Records at header length + n * record length.
  for (uint32_t n = 0; n < 3; ++n) {
    size_t r = h.headerLength + n * h.recordLength;
    EXPECT_EQ(At<uint16_t>(f, r), 0x8004);
    EXPECT_EQ(At<int32_t>(f, r + 4), static_cast<int32_t>(1704164645 + n));
    // Block 2 has 3 channels, so its flag words take 12 bytes and channel 1's value follows at +4.
    // Record n holds n*100 + 1, for example 201.0 for n = 2.
    EXPECT_EQ(At<float>(f, r + h.blocks[2].valueOffset + 12 + 4), static_cast<float>(n * 100 + 1));
  }
}

TEST(LogFormat, ValueFaultCheckOnReadCopyOnly) {
  std::string dir = TestDir("fault");
  Log log(dir, {2});
  auto rec = MakeRecord(log.header, 0);
  uint16_t off = log.header.blocks[0].valueOffset;
  // With 2 channels the values start after 8 bytes of flags: infinity goes into channel 0 and NaN
  // into channel 1.
  PutAt<float>(rec, off + 8, std::numeric_limits<float>::infinity());
  PutAt<float>(rec, off + 12, std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(log.store->AppendRecords(&log.header, rec.data(), 1), 0);
  std::vector<uint8_t> back(log.header.recordLength);
  ASSERT_EQ(log.store->ReadLogs(0, &log.header, back.data(), 1, 0, nullptr, nullptr), 1);
  // The copy read back sets an extra bit on both faulty channels' flags, 0x80 becoming 0xA0. The
  // file keeps 0x80.
  EXPECT_EQ(At<int32_t>(back, off), 0xA0);
  EXPECT_EQ(At<int32_t>(back, off + 4), 0xA0);
  log.store->Close();
  auto f = ReadFile(log.path);
  EXPECT_EQ(At<int32_t>(f, log.header.headerLength + off), 0x80);  // the file is not changed
}

TEST(LogFormat, CorruptHeadersNeverCrashReaders) {
  std::string dir = TestDir("corrupt");
  Log log(dir, {4});
  auto recs = MakeRecords(log.header, 0, 2);
  ASSERT_EQ(log.store->AppendRecords(&log.header, recs.data(), 2), 0);
  log.store->Close();
  CLogFileStore s;
  ASSERT_EQ(s.Open(nullptr, log.path.c_str(), kGenericRead), 0);
  LogHeader h;
  ASSERT_EQ(s.ReadHeader(&h), 0);
  EXPECT_EQ(h.recordCount, 2u);
  std::vector<uint8_t> buf(4096);
  LogHeader bad = h;
  // A record length of 0 makes the count fail with -1 and a read return 0 records.
  bad.recordLength = 0;
  EXPECT_EQ(s.GetNoLogs(&bad), -1);
  EXPECT_EQ(s.ReadLogs(0, &bad, buf.data(), 1, 0, nullptr, nullptr), 0);
  bad = h;
  bad.blocks[0].valueOffset = 60000;  // block beyond the record: skipped
  EXPECT_EQ(s.ReadLogs(0, &bad, buf.data(), 1, 0, nullptr, nullptr), 1);
  // ReadChannels takes the block, the first channel and the count. Block 1 does not exist in a
  // one-block log, and channels 3 and 4 run past block 0's 4 channels, so both fail.
  EXPECT_EQ(s.ReadChannels(&h, reinterpret_cast<ChannelConfig*>(buf.data()), 1, 0, 1), -1);
  EXPECT_EQ(s.ReadChannels(&h, reinterpret_cast<ChannelConfig*>(buf.data()), 0, 3, 2), -1);
}

// ---- Writing, listing, reading back ---------------------------------------

TEST(LogFileStore, CreateAppendCloseListReopen) {
  std::string dir = TestDir("cycle");
  // A single channel, one wide block and three blocks, each in its own folder such as "3_8", so
  // the same log name never collides.
  for (auto layout : {std::vector<int>{1}, std::vector<int>{64}, std::vector<int>{8, 3, 12}}) {
    SCOPED_TRACE(layout.size());
    std::string d = dir + "/" + std::to_string(layout.size()) + "_" + std::to_string(layout[0]);
    plat::MakeDirectories(d);
    Log log(d, layout);
    ASSERT_NE(log.store, nullptr);
    // Ten appends of 7 give records 0..69 in one unbroken series.
    for (uint32_t b = 0; b < 10; ++b) {
      auto r = MakeRecords(log.header, b * 7, 7);
      ASSERT_EQ(log.store->AppendRecords(&log.header, r.data(), 7), 0);
    }
    int32_t start = log.header.start.seconds, stop = start + 3600;
    // Closing with a stop time renames the log to carry both stamps: start + 3600 becomes 040405.
    ASSERT_EQ(log.coll.CloseLog(log.store, &start, &stop, 0), 0);
    char name[256];
    TimeStamp s, e;
    ASSERT_EQ(log.coll.FindNewest(name, nullptr, &s, &e, 0), 1);
    EXPECT_STREQ(name, "FAST240102_030405_240102_040405.odl");
    EXPECT_EQ(s.seconds, start);
    EXPECT_EQ(e.seconds, stop);
    struct stat st;
    EXPECT_EQ(stat((d + "/FAST240102_030405_240102_040405.txt").c_str(), &st), 0);  // text followed

    CLogStore* r = log.coll.OpenLog(name, kGenericRead);
    ASSERT_NE(r, nullptr);
    LogHeader h;
    ASSERT_EQ(r->ReadHeader(&h), 0);
    EXPECT_EQ(h.recordCount, 70u);
    std::vector<uint8_t> all(70 * h.recordLength);
    // Asking for 100 returns 70, the number of records held.
    EXPECT_EQ(r->ReadLogs(0, &h, all.data(), 100, 0, nullptr, nullptr), 70);
    EXPECT_EQ(all, MakeRecords(h, 0, 70));
    std::vector<ChannelConfig> ch(static_cast<size_t>(layout.back()));
    // Reads the last block's channels back and compares them byte for byte with the configs given
    // at creation.
    ASSERT_EQ(r->ReadChannels(&h, ch.data(), static_cast<int>(layout.size()) - 1, 0, layout.back()), 0);
    EXPECT_EQ(memcmp(ch.data(), log.chans.back().data(), ch.size() * 216), 0);
    r->Destroy(1);
  }
}

TEST(LogFileStore, BadRecordsAndCountsAreRefused) {
  std::string dir = TestDir("refuse");
  Log log(dir, {2});
  auto r = MakeRecords(log.header, 0, 3);
  // The third record's marker is changed, so the whole batch is refused and none of its three
  // records is written.
  PutAt<uint16_t>(r, 2 * log.header.recordLength, 0x8005);
  plat::SetLastError(0);
  EXPECT_EQ(log.store->AppendRecords(&log.header, r.data(), 3), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
  EXPECT_EQ(log.store->GetNoLogs(&log.header), 0);  // nothing written
  ASSERT_EQ(log.store->AppendRecords(&log.header, r.data(), 2), 0);
  // Cutting more records than the log holds would cut into the channels.
  log.store->Truncate(&log.header, 3);
  // With 2 records, a call with 3 leaves both, and a call with 1 then leaves one.
  EXPECT_EQ(log.store->GetNoLogs(&log.header), 2);
  log.store->Truncate(&log.header, 1);
  EXPECT_EQ(log.store->GetNoLogs(&log.header), 1);
  // A header read in between never moves where the next records go.
  LogHeader h;
  ASSERT_EQ(log.store->ReadHeader(&h), 0);
  // Record 1 is appended again after the cut, so the log reads records 0 and 1 in order.
  auto more = MakeRecords(log.header, 1, 1);
  ASSERT_EQ(log.store->AppendRecords(&log.header, more.data(), 1), 0);
  std::vector<uint8_t> back(2 * log.header.recordLength);
  EXPECT_EQ(log.store->ReadLogs(0, &log.header, back.data(), 2, 0, nullptr, nullptr), 2);
  EXPECT_EQ(back, MakeRecords(log.header, 0, 2));
  // A rewrite stays within the records written.
  EXPECT_EQ(log.store->RewriteRecords(2, &log.header, more.data(), static_cast<int>(more.size())), -1);
  EXPECT_EQ(log.store->RewriteRecords(1, &log.header, more.data(), static_cast<int>(more.size())), 0);
}

TEST(LogFileStore, ExistingLogOfTheSameNameIsNeverOverwritten) {
  std::string dir = TestDir("samename");
  Log first(dir, {2});
  auto r = MakeRecords(first.header, 0, 2);
  ASSERT_EQ(first.store->AppendRecords(&first.header, r.data(), 2), 0);
  first.store->Close();
  auto before = ReadFile(first.path);
  int32_t start = first.header.start.seconds;
  std::vector<ChannelConfig> c = Channels(2, 'x');
  ChannelConfig* ptrs[] = {c.data()};
  // The same start stamp gives the same file name. The refusal leaves the closed log's bytes as
  // they were.
  CLogStore* again = first.coll.CreateLog(&start, 0, 0, &first.header, nullptr, 0, nullptr, 0, ptrs);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrAlreadyExists);
  EXPECT_EQ(ReadFile(first.path), before);
}

TEST(LogFileStore, SecondWriterIsRefusedWithoutTouchingTheLog) {
  std::string dir = TestDir("twowriters");
  Log log(dir, {4});
  auto r = MakeRecords(log.header, 0, 5);
  ASSERT_EQ(log.store->AppendRecords(&log.header, r.data(), 5), 0);
  // Another process reopens the log for appending with a stale header whose
  // end lies before the data: it must be refused before it cuts anything.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::string path = log.path;
  LogHeader stale = log.header;
  // An end offset equal to the header length claims no records, while five are on disk.
  stale.endOffset = stale.headerLength;
  // The lambda runs in a forked child and its return value is the exit code: 10, 11 and 12 tell
  // which step went wrong. The child's last error lives only in its own process, so it is sent
  // through the pipe.
  pid_t pid = testsupport::ForkChild([&]() {
    CLogFileStore s;
    if (s.Open(nullptr, path.c_str(), kGenericRead | kGenericWrite) != 0) return 10;
    int rc = s.OpenForAppend(&stale);
    uint32_t err = plat::GetLastError();
    if (write(pipefd[1], &err, sizeof err) != sizeof err) return 11;
    return rc == -1 ? 0 : 12;
  });
  EXPECT_EQ(testsupport::WaitChild(pid, 30000), 0);
  uint32_t err = 0;
  ASSERT_EQ(read(pipefd[0], &err, sizeof err), static_cast<ssize_t>(sizeof err));
  // The parent still holds the log for appending, so the child's append is refused with a lock
  // violation.
  EXPECT_EQ(err, plat::kErrLockViolation);
  close(pipefd[0]);
  close(pipefd[1]);
  // All five records are still there, so the refused child cut nothing.
  EXPECT_EQ(log.store->GetNoLogs(&log.header), 5);
  // The first writer goes on.
  auto more = MakeRecords(log.header, 5, 1);
  EXPECT_EQ(log.store->AppendRecords(&log.header, more.data(), 1), 0);
  EXPECT_EQ(log.store->GetNoLogs(&log.header), 6);
}

TEST(LogFileStore, ReopenForAppendAfterClose) {
  std::string dir = TestDir("reopen");
  Log log(dir, {3});
  auto r = MakeRecords(log.header, 0, 4);
  ASSERT_EQ(log.store->AppendRecords(&log.header, r.data(), 4), 0);
  int32_t start = log.header.start.seconds, stop = start + 10;
  ASSERT_EQ(log.coll.CloseLog(log.store, &start, &stop, 0), 0);
  // The closed log carries the stop stamp start + 10, which is 030415.
  CLogStore* s = log.coll.OpenLog("FAST240102_030405_240102_030415.odl", kGenericRead | kGenericWrite);
  ASSERT_NE(s, nullptr);
  LogHeader h;
  ASSERT_EQ(s->ReadHeader(&h), 0);
  // Taking the closed log back for logging renames it to the open form with only the start stamp,
  // as GetName shows next.
  ASSERT_EQ(log.coll.UseforLogging(s, &h, "FAST", 1, 0), 0);
  char name[300];
  int size = sizeof name;
  s->GetName(name, &size);
  EXPECT_EQ(std::string(name), dir + "/FAST240102_030405.odl");
  // Appending resumes at record 4, after the four already held.
  auto more = MakeRecords(h, 4, 2);
  ASSERT_EQ(s->AppendRecords(&h, more.data(), 2), 0);
  EXPECT_EQ(s->GetNoLogs(&h), 6);
  s->Destroy(1);
  // Wrong prefix.
  CLogStore* t = log.coll.OpenLog("FAST240102_030405.odl", kGenericRead);
  ASSERT_NE(t, nullptr);
  // A prefix other than the log's "FAST" is refused.
  EXPECT_EQ(log.coll.UseforLogging(t, &h, "SLOW", 0, 0), -1);
  t->Destroy(1);
}

TEST(LogFileCollection, StampsNamesAndDeletion) {
  // The stamp is six two-digit fields joined as yymmdd_hhmmss.
  EXPECT_EQ(LogNameStamp(1704164645), "240102_030405");
  int32_t s;
  ASSERT_TRUE(ParseLogNameStamp("690101_000000", &s));
  EXPECT_EQ(s, static_cast<int32_t>(3124224000u));  // 2069, read as unsigned seconds
  ASSERT_TRUE(ParseLogNameStamp("700101_000000", &s));
  EXPECT_EQ(s, 0);
  // Month 13 is refused.
  EXPECT_FALSE(ParseLogNameStamp("701301_000000", &s));

  std::string dir = TestDir("delete");
  for (const char* n : {"FAST000101_000000_000101_010000.odl", "FAST000101_000000_000101_010000.txt",
                        "FAST000101_000000_000101_010000.cdx", "FAST000101_000000_000101_010000.zip",
                        "FAST000101_000000.odl", "FASTX240101_000000.odl", "FAST240101_000000.odl"}) {
    // The files are made read-only (0444), so deletion must not depend on write permission.
    int fd = open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY, 0444);
    close(fd);
  }
  // A link under the name of an old log, to a file of somebody outside the
  // folder: the link goes, its target keeps its mode and bytes.
  const std::string outside = TestDir("delete-outside") + "/target";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(chmod(outside.c_str(), 0444), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/FAST000102_000000_000102_010000.odl").c_str()), 0);
  CLogFileCollection c;
  // The collection is opened read-only, yet it still deletes old logs below.
  ASSERT_EQ(c.Open(nullptr, dir.c_str(), "L", "FAST", kGenericRead), 0);
  char name[256];
  ASSERT_EQ(c.FindNewest(name, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_STREQ(name, "FAST240101_000000.odl");  // FASTX... skipped: text before the stamp
  int32_t limit = 1700000000;
  // Closed logs whose stop stamp lies before the limit go, along with the .txt, .cdx and .zip
  // files of the same base name.
  c.DeleteBefore(&limit);
  struct stat st;
  EXPECT_NE(stat((dir + "/FAST000101_000000_000101_010000.odl").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/FAST000101_000000_000101_010000.zip").c_str(), &st), 0);
  EXPECT_EQ(stat((dir + "/FAST000101_000000.odl").c_str(), &st), 0);  // open logs stay
  // lstat shows the link itself was removed, not just its target.
  EXPECT_NE(lstat((dir + "/FAST000102_000000_000102_010000.odl").c_str(), &st), 0);
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  std::ifstream in(outside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");

  CLogFileCollection ro;
  // A read-only open of a missing nested folder fails and creates no folder on the way.
  EXPECT_EQ(ro.Open(nullptr, (dir + "/missing/deeper").c_str(), "L", "", kGenericRead), -1);
  EXPECT_FALSE(plat::DirectoryExists(dir + "/missing"));
}

TEST(LogFileCollection, CloseWithoutStartDiscardsTheLogAndSiblings) {
  std::string dir = TestDir("discard");
  Log log(dir, {1});
  for (const char* ext : {".cdx", ".zip"})
    close(open((dir + "/FAST240102_030405" + ext).c_str(), O_CREAT | O_WRONLY, 0666));
  // Null start and stop discard the open log. The .txt written at creation and the .cdx and .zip
  // made here, all sharing its base name, go with it.
  ASSERT_EQ(log.coll.CloseLog(log.store, nullptr, nullptr, 0), 0);
  for (const char* ext : {".odl", ".txt", ".cdx", ".zip"}) {
    struct stat st;
    EXPECT_NE(stat((dir + "/FAST240102_030405" + ext).c_str(), &st), 0) << ext;
  }
}

// A logger name or a name prefix becomes part of the collection's paths: one
// that would reach another directory is refused with 123 and the
// collection's error texts, and nothing is made anywhere.
TEST(LogFileCollection, NamesThatAreNoPlainNamesAreRefused) {
  const std::string base = TestDir("names/LOGGED_DATA");
  // With no folder given, the collection puts its logger folder under this variable.
  setenv("CDX_LOGGED_DATA", base.c_str(), 1);
  struct {
    const char* directory;
    const char* logger;
    const char* prefix;
  } cases[] = {
      {nullptr, "../../ESC7", ""}, {nullptr, "..", ""},     {nullptr, "/tmp/ESC7", ""}, {nullptr, "a\\b", ""},
      {"given", "L", "../../PFX"}, {"given", "L", "a/PFX"}, {"given", "L", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.logger) + " " + c.prefix);
    // Cases with a folder use base/given; the others pass a null folder, so the logger name
    // decides the path.
    const std::string dir = c.directory ? base + "/" + c.directory : "";
    CLogFileCollection coll;
    EXPECT_EQ(coll.Open(nullptr, c.directory ? dir.c_str() : nullptr, c.logger, c.prefix, kGenericRead | kGenericWrite),
              -1);
    EXPECT_EQ(plat::GetLastError(), 123u);
    EXPECT_STREQ(coll.GetErrorSummary(), "Invalid name");
    // The error detail names the offending logger.
    EXPECT_NE(std::string(coll.GetErrorDetail()).find(c.logger), std::string::npos);
  }
  struct stat st;
  EXPECT_NE(stat((base + "/../../ESC7").c_str(), &st), 0);
  // Not even the given folder is created for a refused prefix.
  EXPECT_NE(stat((base + "/given").c_str(), &st), 0);
  std::vector<std::string> made;
  // The parent and grandparent of base are scanned for any entry a refused name could have made.
  for (const std::string& d : {base + "/..", base + "/../.."})
    if (DIR* dd = opendir(d.c_str())) {
      while (dirent* e = readdir(dd))
        if (strstr(e->d_name, "ESC7") || strstr(e->d_name, "PFX")) made.push_back(e->d_name);
      closedir(dd);
    }
  EXPECT_TRUE(made.empty());

  // A plain name still works, and a log name given to OpenLog is one too.
  CLogFileCollection good;
  // Dots inside a name, as in "L..1", do not make it a path; it is accepted.
  ASSERT_EQ(good.Open(nullptr, nullptr, "L..1", "P", kGenericRead | kGenericWrite), 0);
  // A log name with separators is refused with the same 123.
  EXPECT_EQ(good.OpenLog("../../etc/passwd", kGenericRead), nullptr);
  EXPECT_EQ(plat::GetLastError(), 123u);
  unsetenv("CDX_LOGGED_DATA");
}

// Logger folders and closed logs are the service's own: they honour the
// umask (a forced 0777/0666 let every user of the machine change them).
TEST(LogFileCollection, FoldersAndClosedLogsHonourTheUmask) {
  const std::string base = TestDir("umask/LOGGED_DATA");
  // 022 is set so the expected modes are fixed, and the old mask is restored at the end.
  const mode_t old = umask(022);
  setenv("CDX_LOGGED_DATA", (base + "/made").c_str(), 1);
  {
    // An empty folder makes the collection use CDX_LOGGED_DATA, creating base/made and
    // base/made/L1.
    Log log("", {1});
    ASSERT_NE(log.store, nullptr);
    int32_t start = log.header.start.seconds, stop = start + 60;
    ASSERT_EQ(log.coll.CloseLog(log.store, &start, &stop, 0), 0);
    for (const auto& d : {base + "/made", base + "/made/L1"}) {
      struct stat st;
      ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
      // 0777 masked by 022 gives 0755 for both created folders.
      EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
    DIR* dd = opendir((base + "/made/L1").c_str());
    ASSERT_NE(dd, nullptr);
    int files = 0;
    while (dirent* e = readdir(dd)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      ASSERT_EQ(stat((base + "/made/L1/" + e->d_name).c_str(), &st), 0);
      // 0666 masked by 022 gives 0644 for each file.
      EXPECT_EQ(st.st_mode & 0777, 0644u) << e->d_name;
      ++files;
    }
    closedir(dd);
    EXPECT_EQ(files, 2);  // the closed log and its text
  }
  umask(old);
  unsetenv("CDX_LOGGED_DATA");
}

// ---- Crashes -----------------------------------------------------------------

TEST(LogFileCrash, TruncatedAtEveryByteOfTheLastRecord) {
  std::string dir = TestDir("torn");
  Log log(dir, {3});
  const uint32_t n = 20;
  auto r = MakeRecords(log.header, 0, n);
  ASSERT_EQ(log.store->AppendRecords(&log.header, r.data(), n), 0);
  log.store->Close();
  const LogHeader h = log.header;
  uint64_t full = h.headerLength + static_cast<uint64_t>(n) * h.recordLength;
  std::mt19937 rng(7);
  std::vector<uint64_t> cuts;
  // Every cut from the start of the last record to the full length inclusive, recordLength + 1
  // cuts in all.
  for (uint64_t c = full - h.recordLength; c <= full; ++c) cuts.push_back(c);
  // 40 more cuts anywhere in the record area; the fixed seed makes them repeat on every run. A
  // remainder below full - headerLength never reaches the full file.
  for (int i = 0; i < 40; ++i) cuts.push_back(h.headerLength + rng() % (full - h.headerLength));
  auto orig = ReadFile(log.path);
  // The copy carries a stamp one second later, so it is a separate log in the same folder.
  std::string copy = dir + "/FAST240102_030406.odl";
  for (uint64_t cut : cuts) {
    int fd = open(copy.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    ASSERT_EQ(write(fd, orig.data(), cut), static_cast<ssize_t>(cut));
    close(fd);
    // Partial records count for nothing. With record length R, a cut at header + 5R + 3 gives 5.
    uint32_t whole = static_cast<uint32_t>((cut - h.headerLength) / h.recordLength);
    CLogFileStore s;
    ASSERT_EQ(s.Open(nullptr, copy.c_str(), kGenericRead), 0);
    LogHeader rh;
    ASSERT_EQ(s.ReadHeader(&rh), 0);
    // The end offset written at close names the full length, but the count read follows the bytes
    // actually present.
    ASSERT_EQ(rh.recordCount, whole) << cut;
    std::vector<uint8_t> buf(n * h.recordLength);
    ASSERT_EQ(s.ReadLogs(0, &rh, buf.data(), static_cast<int>(n), 0, nullptr, nullptr), static_cast<int>(whole));
    buf.resize(whole * h.recordLength);
    ASSERT_EQ(buf, MakeRecords(h, 0, whole));
    // The torn record itself is not readable.
    std::vector<uint8_t> one(h.recordLength);
    // The torn record at index whole cannot be read.
    EXPECT_EQ(s.ReadLog(static_cast<int>(whole), &rh, one.data(), static_cast<int>(h.recordLength), 0, nullptr, nullptr,
                        0, 0),
              -1);
    s.Close();
    // Reopened for appending, the torn tail is cut and the records go on.
    CLogFileStore w;
    ASSERT_EQ(w.Open(nullptr, copy.c_str(), kGenericRead | kGenericWrite), 0);
    // Opening for append cuts the torn tail, so the next record starts exactly at header + whole *
    // recordLength.
    ASSERT_EQ(w.OpenForAppend(&rh), 0);
    auto next = MakeRecords(h, whole, 1);
    ASSERT_EQ(w.AppendRecords(&rh, next.data(), 1), 0);
    ASSERT_EQ(w.GetNoLogs(&rh), static_cast<int>(whole + 1));
    std::vector<uint8_t> all((whole + 1) * h.recordLength);
    ASSERT_EQ(w.ReadLogs(0, &rh, all.data(), static_cast<int>(whole + 1), 0, nullptr, nullptr),
              static_cast<int>(whole + 1));
    ASSERT_EQ(all, MakeRecords(h, 0, whole + 1));
    w.Close();
  }
}

TEST(LogFileCrash, KilledWriterLosesNothingReported) {
  std::string dir = TestDir("kill");
  Log log(dir, {16});
  // The parent's store is closed so the children can open the log for appending without a lock
  // violation.
  log.store->Close();
  const LogHeader h0 = log.header;
  std::string path = log.path;
  std::mt19937 rng(11);
  // The highest record count any child has reported after a finished append. It carries over
  // between rounds, and every later child must find at least this many records.
  uint32_t confirmed = 0;
  for (int round = 0; round < 100; ++round) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    uint32_t from = confirmed;
    pid_t pid = testsupport::ForkChild([&]() {
      close(pipefd[0]);
      CLogFileStore s;
      if (s.Open(nullptr, path.c_str(), kGenericRead | kGenericWrite) != 0) return 20;
      LogHeader h;
      if (s.ReadHeader(&h) != 0 || s.OpenForAppend(&h) != 0) return 21;
      if (h.recordCount < from) return 22;  // something reported was lost
      // Each child starts at the count it finds and appends 3 records at a time, reporting the new
      // total after each append succeeds. The loop ends only when the child is killed.
      for (uint32_t i = h.recordCount;; i += 3) {
        auto r = MakeRecords(h0, i, 3);
        if (s.AppendRecords(&h, r.data(), 3) != 0) return 23;
        uint32_t done = i + 3;
        if (write(pipefd[1], &done, sizeof done) != sizeof done) return 24;
      }
    });
    // The parent closes its write end so that the reads below reach end of file once the child
    // dies.
    close(pipefd[1]);
    // Let it report a few appends, then kill it at a random moment.
    int want = 1 + static_cast<int>(rng() % 5);
    uint32_t v;
    for (int i = 0; i < want; ++i) {
      ssize_t got = read(pipefd[0], &v, sizeof v);
      // A short read means the child has died, so no more reports are waited for.
      if (got != sizeof v) break;
      confirmed = v;
    }
    usleep(rng() % 2000);  // a random point of the next write, not a wait for the child
    kill(pid, SIGKILL);
    // WaitChild returns 128 plus the signal for a child killed by it.
    EXPECT_EQ(testsupport::WaitChild(pid, 30000), 128 + SIGKILL) << round;
    while (read(pipefd[0], &v, sizeof v) == sizeof v) confirmed = v;
    close(pipefd[0]);
    CLogFileStore s;
    ASSERT_EQ(s.Open(nullptr, path.c_str(), kGenericRead), 0);
    LogHeader h;
    ASSERT_EQ(s.ReadHeader(&h), 0);
    // Every reported record survived. The content check below also shows no torn record was
    // counted.
    ASSERT_GE(h.recordCount, confirmed) << round;
    std::vector<uint8_t> buf(h.recordCount * h.recordLength);
    ASSERT_EQ(s.ReadLogs(0, &h, buf.data(), static_cast<int>(h.recordCount), 0, nullptr, nullptr),
              static_cast<int>(h.recordCount));
    ASSERT_EQ(buf, MakeRecords(h0, 0, h.recordCount)) << round;
  }
}

TEST(LogFileConcurrency, ReaderInAnotherProcessSeesOnlyWholeRecords) {
  std::string dir = TestDir("concurrent");
  Log log(dir, {64});
  const LogHeader h0 = log.header;
  std::string path = log.path;
  const uint32_t total = 3000;
  // The reader opens the log once, at a time when it may hold no records, and polls from the last
  // record seen. A call returning 0 just means the writer has not caught up. The return codes
  // 30–33 tell the failing step.
  pid_t reader = testsupport::ForkChild([&]() {
    CLogFileStore s;
    if (s.Open(nullptr, path.c_str(), kGenericRead) != 0) return 30;
    LogHeader h;
    if (s.ReadHeader(&h) != 0) return 31;
    uint32_t seen = 0;
    std::vector<uint8_t> buf(100 * h.recordLength);
    while (seen < total) {
      int got = s.ReadLogs(static_cast<int>(seen), &h, buf.data(), 100, 0, nullptr, nullptr);
      if (got < 0) return 32;
      std::vector<uint8_t> part(buf.begin(), buf.begin() + got * h.recordLength);
      // Every batch must equal the expected records exactly, so a partly written record returned
      // would fail here.
      if (part != MakeRecords(h0, seen, static_cast<uint32_t>(got))) return 33;
      seen += static_cast<uint32_t>(got);
    }
    return 0;
  });
  // The writer appends 300 batches of 10 while the reader runs.
  for (uint32_t i = 0; i < total; i += 10) {
    auto r = MakeRecords(h0, i, 10);
    ASSERT_EQ(log.store->AppendRecords(&log.header, r.data(), 10), 0);
  }
  EXPECT_EQ(testsupport::WaitChild(reader, 120000), 0);
}

// A new name part becomes part of the log's file name: one that would move
// the log (and its text file) out of its logger folder is refused with 123
// and nothing moves; a plain one renames both.
TEST(LogFileRename, NamePartThatLeavesTheFolderIsRefused) {
  std::filesystem::remove_all(std::string(getenv("CDXPLAT_ROOT")) + "/rename");  // an earlier run's logs
  std::string dir = TestDir("rename/L1");
  Log log(dir, {2});
  ASSERT_NE(log.store, nullptr);
  // Rewriting the header text makes sure a .txt file exists beside the log, so a rename has two
  // files to move.
  ASSERT_EQ(log.store->WriteHeaderText("[HEADER]\r\nsecond\r\n"), 0);
  const std::string name = log.path.substr(log.path.rfind('/') + 1);
  // Lists a folder's names in sorted order, skipping entries that start with a dot, so the before
  // and after lists compare directly.
  auto entries = [](const std::string& d) {
    std::vector<std::string> names;
    if (DIR* h = opendir(d.c_str())) {
      while (dirent* e = readdir(h))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(h);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries(dir);
  const auto parentBefore = entries(dir + "/..");
  // Parent references, absolute paths, subfolders, backslashes and "." are all refused.
  for (const char* part : {"../ESCAPED_", "..", "/tmp/ESCAPED_", "sub/X", "..\\ESCAPED_", "."}) {
    plat::SetLastError(0);
    // A refused rename returns 0 and sets the last error to 123, while a done rename returns 1.
    EXPECT_EQ(log.store->Rename(part), 0) << part;
    EXPECT_EQ(plat::GetLastError(), 123u) << part;
  }
  EXPECT_EQ(entries(dir), before);
  EXPECT_EQ(entries(dir + "/.."), parentBefore);
  EXPECT_EQ(log.store->Rename("SLOW"), 1);
  // The new part replaces the first four characters: "SLOW" plus the rest of the old name after
  // "FAST".
  EXPECT_EQ(access((dir + "/SLOW" + name.substr(4)).c_str(), F_OK), 0) << name;
}
