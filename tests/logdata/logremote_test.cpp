// Logs of another machine read through its central server: the file store's
// remote road and the collection's remote listing, against a fake server
// that answers the file requests from a folder of its own (not a path this
// side could open).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdxlib/client/requests.h"
#include "cdxlib/client/srvclient.h"
#include "logdata/eventstext.h"
#include "logdata/logfilecollection.h"
#include "logdata/logfilestore.h"
#include "logdata/localsource.h"
#include "logdata/logformat.h"
#include "logdata/remotelog.h"
#include "platform/error.h"
#include "platform/files.h"
#include "tools/fakesrv/filesrv.h"
#include "support/log_header.h"

namespace {

template <typename T>
void PutAt(std::vector<uint8_t>& b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// One block of `channels` analog channels: records of 18 + 8n + 2 bytes
// (10 channels: 100 bytes).
LogHeader MakeHeader(int channels) {
  LogHeader h{};
  h.marker = kLogHeaderMarker;
  h.start = TimeStamp{1704164645, 0, 0};  // 2024-01-02 03:04:05
  testsupport::AddLogBlock(h, "AA", 1, channels);
  h.headerLength = testsupport::LogHeaderBytes(h);
  return h;
}

// Record i is stamped 1704164645 + i seconds, or as `stampOf` says.
std::vector<uint8_t> MakeRecords(const LogHeader& h, uint32_t count, TimeStamp (*stampOf)(uint32_t) = nullptr) {
  std::vector<uint8_t> all(static_cast<size_t>(count) * h.recordLength, 0);
  int n = LogBlockChannels(h.blocks[0]);
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> r(h.recordLength, 0);
    PutAt<uint16_t>(r, 0, kLogRecordMarker);
    r[2] = 1;
    const TimeStamp t = stampOf ? stampOf(i) : TimeStamp{static_cast<int32_t>(1704164645 + i), 0, 0};
    PutAt<int32_t>(r, 4, t.seconds);
    PutAt<int16_t>(r, 8, t.milliseconds);
    PutAt<int16_t>(r, 10, t.microseconds);
    for (int c = 0; c < n; ++c) {
      PutAt<int32_t>(r, 18 + 4 * c, kLogFlagPresent);
      PutAt<float>(r, 18 + 4 * n + 4 * c, static_cast<float>(i * 100 + c));
    }
    memcpy(all.data() + static_cast<size_t>(i) * h.recordLength, r.data(), r.size());
  }
  return all;
}

int Field(const std::string& request, int index) {
  size_t at = 3;
  for (int i = 0; i < index; ++i) at = request.find('\t', at) + 1;
  return atoi(request.c_str() + at);
}

// The server "scada1" (reached through the pipe) with its disk in a folder
// of its own: its "\LOGGED_DATA\DEMO1" holds one log of `records` records
// with an events text.
class RemoteLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's server has a disk of its own, a new one each time the
    // test runs.
    static int runs = 0;
    disk = std::string(getenv("CDXPLAT_ROOT")) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_disk" + std::to_string(++runs);
    dir = disk + "/LOGGED_DATA/DEMO1";
    // A repeated run starts from an empty disk too.
    std::filesystem::remove_all(disk);
    files = fakesrv::FolderFiles(disk);
    ASSERT_EQ(plat::MakeDirectories(dir), 0);
    engine.script().SetHandler([this](const std::string& r) -> std::optional<fakesrv::Action> {
      if (failReads > 0 && r.rfind("RF,", 0) == 0) {
        --failReads;
        return fakesrv::Text("-1,59,unexpected network error");
      }
      return files(r);
    });
    ASSERT_EQ(server.Start("scada1"), 0);
  }
  void TearDown() override {
    server.Stop();
    Srv_CloseAll();  // the next test's server is a new one
  }

  // Makes the log on the server's disk (written there as the logger does).
  void MakeLog(int channels, uint32_t records, TimeStamp (*stampOf)(uint32_t) = nullptr) {
    header = MakeHeader(channels);
    CLogFileCollection c;
    ASSERT_EQ(c.Open(nullptr, dir.c_str(), "", "FAST", kGenericRead | kGenericWrite), 0);
    std::vector<ChannelConfig> chans(static_cast<size_t>(channels));
    memset(chans.data(), 0, chans.size() * sizeof(ChannelConfig));
    for (int i = 0; i < channels; ++i) snprintf(chans[i].TagPart1, sizeof chans[i].TagPart1, "T%d", i);
    ChannelConfig* ptrs[1] = {chans.data()};
    int32_t start = header.start.seconds;
    CLogStore* s = c.CreateLog(&start, 0, 0, &header, "[HEADER]\r\nfirst line\r\n", 0, nullptr, 0, ptrs);
    ASSERT_NE(s, nullptr);
    data = MakeRecords(header, records, stampOf);
    for (uint32_t at = 0; at < records; at += 1000) {
      uint32_t n = records - at < 1000 ? records - at : 1000;
      ASSERT_EQ(s->AppendRecords(&header, data.data() + static_cast<size_t>(at) * header.recordLength, n), 0);
    }
    s->Close();
    s->Destroy(1);
    channelsWritten = chans;
    engine.ClearRequests();
  }

  std::vector<std::string> RequestsOf(const char* code) {
    std::vector<std::string> out;
    for (const std::string& r : engine.Requests())
      if (r.rfind(code, 0) == 0) out.push_back(r);
    return out;
  }

  static constexpr const char* kName = "FAST240102_030405.odl";
  static constexpr const char* kUnc = "\\\\scada1\\LOGGED_DATA\\DEMO1\\FAST240102_030405.odl";
  std::string disk, dir;
  fakesrv::FolderFiles files{""};
  fakesrv::Engine engine;
  fakesrv::PipeServer server{&engine};
  int failReads = 0;
  LogHeader header{};
  std::vector<uint8_t> data;
  std::vector<ChannelConfig> channelsWritten;
};

}  // namespace

TEST(RemotePaths, ServerFormOfPaths) {
  struct Case {
    const char* path;
    const char* server;
    const char* wire;
  } cases[] = {{"\\\\scada1\\LOGGED_DATA\\D\\x.odl", "scada1", "\\LOGGED_DATA\\D\\x.odl"},
               {"//scada1/LOGGED_DATA/D/x.odl", "scada1", "\\LOGGED_DATA\\D\\x.odl"},
               {"\\\\host:11234\\L\\x.odl", "host:11234", "\\L\\x.odl"},
               {"C:\\CDX\\LOGGED_DATA\\x.odl", "", "C:\\CDX\\LOGGED_DATA\\x.odl"},
               {"LOGGED_DATA/D/x.odl", "", "LOGGED_DATA\\D\\x.odl"}};
  for (const Case& c : cases) {
    EXPECT_EQ(UncServerOf(c.path), c.server) << c.path;
    EXPECT_EQ(RemoteServerPath(c.path), c.wire) << c.path;
  }
}

// Open: a missing file without a server fails; with one the store opens on
// the server and every read goes there, to the server's own disk.
TEST_F(RemoteLog, OpenAndReadsGoThroughTheServer) {
  MakeLog(4, 50);
  CLogFileStore none;
  EXPECT_EQ(none.Open(nullptr, kUnc, kGenericRead), -1);
  EXPECT_EQ(none.Open("", "/nowhere/FAST240102_030405.odl", kGenericRead), -1);
  EXPECT_TRUE(engine.Requests().empty());

  // Both the share path and the server's own relative path of the log.
  for (const char* path : {kUnc, "LOGGED_DATA\\DEMO1\\FAST240102_030405.odl"}) {
    SCOPED_TRACE(path);
    engine.ClearRequests();
    CLogFileStore s;
    ASSERT_EQ(s.Open("scada1", path, kGenericRead), 0);
    EXPECT_EQ(s.Path(), path);  // the share form is not open to this machine
    LogHeader h{};
    ASSERT_EQ(s.ReadHeader(&h), 0);
    EXPECT_EQ(h.recordLength, header.recordLength);
    EXPECT_EQ(h.headerLength, header.headerLength);
    EXPECT_EQ(h.recordCount, 50u);
    EXPECT_EQ(h.endOffset, header.headerLength + 50 * header.recordLength);
    EXPECT_EQ(s.GetNoLogs(&h), 50);
    std::vector<ChannelConfig> chans(4);
    ASSERT_EQ(s.ReadChannels(&h, chans.data(), 0, 1, 3), 0);
    EXPECT_EQ(memcmp(chans.data(), &channelsWritten[1], 3 * sizeof(ChannelConfig)), 0);
    EXPECT_EQ(s.ReadChannels(&h, chans.data(), 1, 0, 1), -1);  // block index = block count
    std::vector<uint8_t> rec(h.recordLength * 2);
    ASSERT_EQ(s.ReadLog(48, &h, rec.data(), static_cast<int>(rec.size()), 0, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(memcmp(rec.data(), data.data() + 48 * h.recordLength, rec.size()), 0);
    // Past the last whole record: fewer bytes than asked is a failure.
    EXPECT_EQ(s.ReadLog(49, &h, rec.data(), static_cast<int>(rec.size()), 0, nullptr, nullptr, 0, 0), -1);
    h.significantChange = 1;
    EXPECT_EQ(s.CountValidRecords(&h), 50);
    std::string wire = RemoteServerPath(path);
    for (const std::string& r : engine.Requests()) {
      std::string code = r.substr(0, 2);
      EXPECT_TRUE(code == "RF" || code == "SF") << r;
      EXPECT_EQ(r.compare(3, wire.size(), wire), 0) << r;
    }
    EXPECT_FALSE(RequestsOf("SF").empty());
  }
}

TEST_F(RemoteLog, MissingOnTheServerToo) {
  CLogFileStore s;
  ASSERT_EQ(s.Open("scada1", "\\\\scada1\\LOGGED_DATA\\DEMO1\\FAST990101_000000.odl", kGenericRead), 0);
  LogHeader h = MakeHeader(4);
  EXPECT_EQ(s.ReadHeader(&h), -1);
  EXPECT_EQ(s.GetNoLogs(&h), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  char buf[64];
  EXPECT_EQ(s.ReadLogs(0, &h, buf, 1, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(RequestsOf("RF").empty());
}

// 10000 records of 100 bytes: each request asks for the 655 whole records
// that fit in 65512 bytes; a request the server fails is halved.
TEST_F(RemoteLog, ReadLogsAsksWholeRecordsThatFitARequest) {
  MakeLog(10, 10000);
  ASSERT_EQ(header.recordLength, 100u);
  CLogFileStore s;
  ASSERT_EQ(s.Open("scada1", kUnc, kGenericRead), 0);
  LogHeader h{};
  ASSERT_EQ(s.ReadHeader(&h), 0);
  engine.ClearRequests();
  std::vector<uint8_t> got(data.size());
  int first = 0;
  while (first < 10000) {
    int n = s.ReadLogs(first, &h, got.data() + static_cast<size_t>(first) * 100, 10000 - first, 0, nullptr, nullptr);
    ASSERT_GT(n, 0) << first;
    EXPECT_LE(n, 655);
    first += n;
  }
  EXPECT_EQ(got, data);
  std::vector<std::string> reads = RequestsOf("RF");
  ASSERT_EQ(reads.size(), 16u);  // 15 x 655 + 175
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(Field(reads[i], 1), i < 15 ? 65500 : 17500) << i;
    EXPECT_EQ(Field(reads[i], 2), static_cast<int>(h.headerLength + i * 65500)) << i;
  }
  EXPECT_EQ(engine.RequestCount(), 16u);  // nothing but the reads

  engine.ClearRequests();
  failReads = 2;
  EXPECT_EQ(s.ReadLogs(0, &h, got.data(), 10000, 0, nullptr, nullptr), 163);
  reads = RequestsOf("RF");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(Field(reads[0], 1), 65500);
  EXPECT_EQ(Field(reads[1], 1), 32700);
  EXPECT_EQ(Field(reads[2], 1), 16300);
  failReads = 100;
  EXPECT_EQ(s.ReadLogs(0, &h, got.data(), 10000, 0, nullptr, nullptr), 0);
  failReads = 0;
  // The last records: fewer than asked come back as what the file holds.
  EXPECT_EQ(s.ReadLogs(9990, &h, got.data(), 100, 0, nullptr, nullptr), 10);
}

// The 8-bit text operations find and use the log's text file on the server;
// the UTF-16 ones refuse a remote store.
TEST_F(RemoteLog, EventsTextThroughTheServer) {
  MakeLog(2, 5);
  CLogFileStore s;
  ASSERT_EQ(s.Open("scada1", kUnc, kGenericRead), 0);
  char buf[200];
  int size = sizeof buf;
  EXPECT_EQ(s.ReadText("HEADER", buf, &size, 0, 0), 1);
  EXPECT_STREQ(buf, "first line\r\n");
  EXPECT_EQ(s.WriteText(1704164700, "pump on", nullptr, nullptr), 0);
  EXPECT_EQ(s.WriteText(1704164650, "valve open", nullptr, nullptr), 0);
  EXPECT_EQ(s.WriteHeaderText("new header"), 0);
  EXPECT_EQ(s.WriteFormulae("AA", 3, "x=1"), 0);
  std::string text = dir + "/FAST240102_030405.txt";
  FILE* f = fopen(text.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char all[1000] = "";
  size_t n = fread(all, 1, sizeof all - 1, f);
  fclose(f);
  all[n] = 0;
  EXPECT_STREQ(all,
               "[HEADER]\r\nnew header\r\n[TEXT]\r\n24/01/02 03:04:10 valve open\r\n"
               "24/01/02 03:05:00 pump on\r\n[AA_3_FORMULAE]\r\nx=1\r\n");
  char* lines[4];
  int count = 4;
  size = sizeof buf;
  EXPECT_EQ(s.ReadTextLines("TEXT", lines, &count, buf, &size, 0, 0), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(lines[1], "24/01/02 03:05:00 pump on");
  // The text file's last write on the server's disk.
  struct stat st;
  ASSERT_EQ(stat(text.c_str(), &st), 0);
  int32_t when = 0;
  EXPECT_EQ(s.GetLastTextTime(&when), 0);
  EXPECT_EQ(when, static_cast<int32_t>(st.st_mtime));
  char16_t wbuf[50];
  size = 50;
  EXPECT_EQ(s.ReadTextW("HEADER", wbuf, &size, 0, 0), -1);
  EXPECT_EQ(s.WriteTextW(1704164700, u"x", nullptr, nullptr), -1);
  EXPECT_EQ(s.WriteHeaderTextW(u"x"), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNotSupported);
  // No move through the server: the log keeps its name.
  EXPECT_EQ(s.Rename("SLOW"), 0);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNotSupported);
  EXPECT_EQ(access((dir + "/" + kName).c_str(), F_OK), 0);

  // A closed log whose text kept the open log's name is found there too.
  ASSERT_EQ(rename((dir + "/" + kName).c_str(), (dir + "/FAST240102_030405_240102_040000.odl").c_str()), 0);
  CLogFileStore closed;
  ASSERT_EQ(closed.Open("scada1", "\\\\scada1\\LOGGED_DATA\\DEMO1\\FAST240102_030405_240102_040000.odl", kGenericRead),
            0);
  size = sizeof buf;
  EXPECT_EQ(closed.ReadText("HEADER", buf, &size, 0, 0), 1);
  EXPECT_STREQ(buf, "new header\r\n");
  // No text file anywhere: -1.
  ASSERT_EQ(unlink(text.c_str()), 0);
  size = sizeof buf;
  EXPECT_EQ(closed.ReadText("HEADER", buf, &size, 0, 0), -1);
}

// A collection of another machine is listed through its server, and the logs
// it opens are read there.
TEST_F(RemoteLog, CollectionListsAndOpensThroughTheServer) {
  MakeLog(3, 20);
  // A closed log, a text file and a stray name beside the open log.
  ASSERT_EQ(link((dir + "/" + kName).c_str(), (dir + "/FAST240101_000000_240101_010000.odl").c_str()), 0);
  FILE* f = fopen((dir + "/notes.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  CLogFileCollection c;
  ASSERT_EQ(c.Open(nullptr, "\\\\scada1\\LOGGED_DATA\\DEMO1", "", "FAST", kGenericRead), 0);
  EXPECT_TRUE(c.ListsRemotely());
  std::vector<std::string> dfs = RequestsOf("DF");
  ASSERT_EQ(dfs.size(), 1u);
  EXPECT_EQ(dfs[0], std::string("DF,\\LOGGED_DATA\\DEMO1\t.odl\t0") + '\0');

  int size = 0;
  ASSERT_EQ(c.FindFirst(&size), 1);
  EXPECT_EQ(size, 256);
  std::vector<std::string> names;
  char name[256];
  TimeStamp start{}, stop{};
  while (c.FindNext(name, &start, &stop) == 1) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"FAST240101_000000_240101_010000.odl", kName}));
  ASSERT_EQ(c.FindNewest(name, &size, &start, &stop, 0), 1);
  EXPECT_STREQ(name, kName);
  EXPECT_EQ(start.seconds, 1704164645);
  EXPECT_EQ(stop.seconds, 0);

  CLogStore* s = c.OpenLog(name, kGenericRead);
  ASSERT_NE(s, nullptr);
  LogHeader h{};
  ASSERT_EQ(s->ReadHeader(&h), 0);
  EXPECT_EQ(h.recordCount, 20u);
  std::vector<uint8_t> got(data.size());
  EXPECT_EQ(s->ReadLogs(0, &h, got.data(), 20, 0, nullptr, nullptr), 20);
  EXPECT_EQ(got, data);
  s->Destroy(1);
  // Nothing of a remote collection is deleted from here.
  int32_t later = 2000000000;
  c.DeleteBefore(&later);
  EXPECT_EQ(access((dir + "/FAST240101_000000_240101_010000.odl").c_str(), F_OK), 0);

  // Write access, a directory missing on the server, or no server at all.
  CLogFileCollection w, missing;
  EXPECT_EQ(w.Open(nullptr, "\\\\scada1\\LOGGED_DATA\\DEMO1", "", "FAST", kGenericRead | kGenericWrite), -1);
  EXPECT_EQ(missing.Open(nullptr, "\\\\scada1\\LOGGED_DATA\\NONE", "", "FAST", kGenericRead), -1);
  EXPECT_EQ(missing.Open(nullptr, "\\\\nosuchhost\\LOGGED_DATA\\DEMO1", "", "FAST", kGenericRead), -1);
}

// A program of another computer browses a logger's logs: the command
// client's in-process source on the share path of the logger's directory
// lists and reads the log through the logger's server.
TEST_F(RemoteLog, InProcessSourceOnAShareReadsThroughTheServer) {
  MakeLog(3, 20);
  Local_InstallTransport();
  const char* location = "\\\\scada1\\LOGGED_DATA\\DEMO1";
  std::vector<char> reply(32769);
  uint32_t n = 32768;
  EXPECT_EQ(Srv_SendRequest(location, "QP,", reply.data(), &n), 2);  // the log's prefix and the status channels
  n = 32768;
  ASSERT_EQ(Srv_SendRequest(location, "IP,*,3", reply.data(), &n), 1);
  EXPECT_NE(std::string(reply.data()).find("AA:3"), std::string::npos) << reply.data();
  EXPECT_FALSE(RequestsOf("DF,\\LOGGED_DATA\\DEMO1").empty());
  EXPECT_FALSE(RequestsOf("RF,\\LOGGED_DATA\\DEMO1\\FAST240102_030405.odl").empty());
  Srv_CloseAll();
}

// The search for a text by start stamp never takes the text of another log
// that has its own ".odl"; a text left without its log is found.
TEST_F(RemoteLog, TextSearchSkipsTheTextOfAnotherLog) {
  MakeLog(2, 3);
  const std::string other = dir + "/FAST240102_030405_240102_040000";
  ASSERT_EQ(link((dir + "/" + kName).c_str(), (other + ".odl").c_str()), 0);
  ASSERT_EQ(rename((dir + "/FAST240102_030405.txt").c_str(), (other + ".txt").c_str()), 0);
  CLogFileStore s;
  ASSERT_EQ(s.Open("scada1", kUnc, kGenericRead), 0);
  char buf[100];
  int size = sizeof buf;
  EXPECT_EQ(s.ReadText("HEADER", buf, &size, 0, 0), -1);
  // Without the other log, the text (say of a stop stamp this log lost) is its own.
  ASSERT_EQ(unlink((other + ".odl").c_str()), 0);
  size = sizeof buf;
  EXPECT_EQ(s.ReadText("HEADER", buf, &size, 0, 0), 1);
  EXPECT_STREQ(buf, "first line\r\n");
}

// One search on both roads: the log's folder read here and the same folder
// asked of its server find the same text, and neither takes a text that
// another log owns, whichever try finds it (here the one by the stamp of the
// log's last record).
TEST_F(RemoteLog, TextSearchAgreesOnBothRoads) {
  MakeLog(2, 3);
  const std::string stamped = "FAST240102_030405_" + LogNameStamp(header.start.seconds + 2);
  ASSERT_EQ(rename((dir + "/FAST240102_030405.txt").c_str(), (dir + "/" + stamped + ".txt").c_str()), 0);
  const std::string local = dir + "/" + kName;
  const std::string remoteDir = "\\\\scada1\\LOGGED_DATA\\DEMO1\\";
  std::string got;
  ASSERT_EQ(FindLogText(local, &got), 0);
  EXPECT_EQ(got, dir + "/" + stamped + ".txt");
  ASSERT_EQ(FindLogTextRemote("scada1", kUnc, &got), 0);
  EXPECT_EQ(got, remoteDir + stamped + ".txt");

  // A log of that name, a file of its own, owns the text from now on.
  {
    std::ifstream in(local, std::ios::binary);
    std::ofstream out(dir + "/" + stamped + ".odl", std::ios::binary);
    out << in.rdbuf();
  }
  got.clear();
  EXPECT_EQ(FindLogText(local, &got), -1) << got;
  EXPECT_EQ(FindLogTextRemote("scada1", kUnc, &got), -1) << got;
}

namespace {

// What a caller gets when it pages through a whole log with "7S" (records)
// or "8S" (rows of the listed channels): every page's records or rows, one
// after another, and its text lines.
struct Paged {
  std::vector<uint8_t> records;
  std::vector<std::string> lines;
  int32_t third = 0;  // the record length, or the channels of a row
  int pages = 0;
};

Paged PageThrough(const char* location, bool rows, uint32_t perPage, size_t length, size_t textSize = 4096,
                  int* refused = nullptr) {
  Paged out;
  TimeStamp from{}, to{}, next{};
  std::string list = "AA,1,2,3";
  std::vector<uint8_t> buffer(perPage * length);
  std::vector<char> textBuffer(textSize);
  char* texts = textBuffer.data();
  int32_t hasFrom = 0, maxRows = 0;
  for (int page = 0; page < 1000; ++page) {
    uint32_t count = 0, lines = 0;
    int32_t third = 0;
    memset(texts, 'x', textSize);
    int r = rows ? Req_Send8s(nullptr, location, hasFrom, &from, 0, &to, list.data(), int32_t(buffer.size()),
                              buffer.data(), texts, &next, int32_t(textSize), &maxRows, &count, &lines, &third)
                 : Req_Send7s(nullptr, location, hasFrom, &from, 0, &to, nullptr, uint32_t(buffer.size()),
                              buffer.data(), texts, &next, int32_t(textSize), &count, &lines, &third);
    if (refused && r != 1) {
      *refused = errno;
      break;
    }
    EXPECT_EQ(r, 1) << location << " page " << page;
    if (r != 1) break;
    ++out.pages;
    out.third = third;
    out.records.insert(out.records.end(), buffer.begin(), buffer.begin() + ptrdiff_t(count * length));
    std::string all = texts;
    uint32_t got = 0;
    for (size_t at = 0, end; (end = all.find("\r\n", at)) != std::string::npos; at = end + 2, ++got)
      out.lines.push_back(all.substr(at, end - at));
    EXPECT_EQ(got, lines) << location << " page " << page;
    if (next.seconds == 0 && next.milliseconds == 0 && next.microseconds == 0) break;  // the window is complete
    from = next;
    hasFrom = 1;
  }
  return out;
}

}  // namespace

// "7S" and "8S" through the in-process source on a share path: the log is
// read through its server, and a caller that pages on from `next` gets
// every record, row and text line once, exactly as the local road gives
// them from the same folder.
TEST_F(RemoteLog, PagedExportsThroughTheServerMatchTheLocalRoad) {
  MakeLog(3, 800);
  std::vector<std::string> written;
  {
    CLogFileStore w;
    ASSERT_EQ(w.Open(nullptr, (dir + "/" + kName).c_str(), kGenericRead | kGenericWrite), 0);
    for (int j = 0; j < 16; ++j) {
      std::string text = "event " + std::to_string(j);
      ASSERT_EQ(w.WriteText(header.start.seconds + 50 * j + 25, text.c_str(), nullptr, "TEXT"), 0);
      written.push_back(text);
    }
  }
  Local_InstallTransport();
  const char* remote = "\\\\scada1\\LOGGED_DATA\\DEMO1";
  uint32_t counts[4] = {};
  int32_t logs = 0;
  ASSERT_EQ(Req_Send5s(nullptr, remote, 0, 0, 0, 0, counts, &logs), 1);
  EXPECT_EQ(counts[2], 800u);  // the records the server's log holds

  const size_t row = sizeof(TimeStamp) + 8 * 3;
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "8S" : "7S");
    const size_t length = rows ? row : header.recordLength;
    Paged far = PageThrough(remote, rows, 100, length);
    Paged near = PageThrough(dir.c_str(), rows, 100, length);
    EXPECT_EQ(far.pages, 8);
    EXPECT_EQ(far.third, rows ? 3 : int32_t(header.recordLength));
    ASSERT_EQ(far.records.size(), 800 * length);
    EXPECT_EQ(far.records, near.records);
    if (!rows) {
      EXPECT_EQ(far.records, data);
    } else {
      for (uint32_t i = 0; i < 800; i += 97) {
        TimeStamp t;
        float v;
        memcpy(&t, far.records.data() + i * row, sizeof t);
        memcpy(&v, far.records.data() + i * row + sizeof t + 8 * 2 + 4, 4);
        EXPECT_EQ(t.seconds, int32_t(1704164645 + i));
        EXPECT_FLOAT_EQ(v, float(i * 100 + 2));
      }
    }
    EXPECT_EQ(far.lines, near.lines);
    ASSERT_EQ(far.lines.size(), written.size());
    for (size_t j = 0; j < written.size(); ++j)
      EXPECT_NE(far.lines[j].find(written[j]), std::string::npos) << far.lines[j];
  }
  EXPECT_FALSE(RequestsOf("RF,\\LOGGED_DATA\\DEMO1\\FAST240102_030405.odl").empty());
  Srv_CloseAll();
}

// The same paging over records that share a millisecond (three to a stamp,
// then 30 us apart) and text lines that fill the caller's text buffer one
// at a time: through the server as on the local road, every record and
// line once, and a run of one stamp larger than the room refused (234) on
// both roads alike.
TEST_F(RemoteLog, PagingOverSharedStampsAndFullTextsMatchesTheLocalRoad) {
  MakeLog(3, 48, [](uint32_t i) {
    return i < 24 ? TimeStamp{1704164700, int16_t(i / 3), 0} : TimeStamp{1704164701, 0, int16_t(30 * (i - 24))};
  });
  {
    CLogFileStore w;
    ASSERT_EQ(w.Open(nullptr, (dir + "/" + kName).c_str(), kGenericRead | kGenericWrite), 0);
    for (int j = 0; j < 5; ++j) {
      std::string text = "event " + std::to_string(j);
      ASSERT_EQ(w.WriteStampedText(LineStamp{1704164700, 2 * j, 0}, text.c_str(), nullptr, "TEXT"), 0);
    }
  }
  Local_InstallTransport();
  const char* remote = "\\\\scada1\\LOGGED_DATA\\DEMO1";
  const size_t row = sizeof(TimeStamp) + 8 * 3;
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "8S" : "7S");
    const size_t length = rows ? row : header.recordLength;
    // Room for 4 records, and for one line of 29 bytes.
    Paged far = PageThrough(remote, rows, 4, length, 40);
    Paged near = PageThrough(dir.c_str(), rows, 4, length, 40);
    EXPECT_EQ(far.pages, near.pages);
    EXPECT_EQ(far.records, near.records);
    EXPECT_EQ(far.lines, near.lines);
    ASSERT_EQ(far.records.size(), 48 * length);
    if (!rows) {
      EXPECT_EQ(far.records, data);
    }
    ASSERT_EQ(far.lines.size(), 5u);
    for (size_t j = 0; j < 5; ++j) EXPECT_NE(far.lines[j].find("event " + std::to_string(j)), std::string::npos);
    // Room for 2 records: the first stamp's three do not fit.
    int farError = 0, nearError = 0;
    far = PageThrough(remote, rows, 2, length, 40, &farError);
    near = PageThrough(dir.c_str(), rows, 2, length, 40, &nearError);
    EXPECT_EQ(farError, 234);
    EXPECT_EQ(nearError, 234);
    EXPECT_EQ(far.pages, 0);
    EXPECT_EQ(near.pages, 0);
  }
  Srv_CloseAll();
}
