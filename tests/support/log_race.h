// Writers in processes of their own making runs of one logger at the same
// time, and what their acknowledged runs hold afterwards.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logdata/logkinds.h"
#include "logdata/logstore.h"
#include "support/child.h"

namespace testsupport {

// `count` records of header `h` stamped h.start.seconds + first, + first + 1,
// ...
using RaceRecords = std::function<std::vector<uint8_t>(const LogHeader& h, int first, int count)>;

// `writers` processes each open a collection of `logger` at `location` and
// make `rounds` runs one after the other (CreateLog with a text, then
// `records` records appended one call at a time). Record i of writer w's
// round r is stamped start + w * 100000 + r * 100 + i, so a run read back
// tells whose it is. They start together. Then every acknowledged run must
// open and hold exactly its own records, the logger must list exactly the
// acknowledged runs, and a refused CreateLog must say so with `refusal`.
// Gives the number of acknowledged runs.
inline int RaceCreateLog(const std::string& location, const std::string& logger, const LogHeader& header,
                         ChannelConfig** channels, int writers, int rounds, int records, const RaceRecords& make,
                         const char* refusal) {
  int go[2];
  if (pipe(go) != 0) return -1;
  struct Writer {
    pid_t pid;
    int out;
  };
  std::vector<Writer> started;
  for (int w = 0; w < writers; ++w) {
    int report[2];
    if (pipe(report) != 0) return -1;
    pid_t pid = ForkChild([&, w]() {
      close(report[0]);
      close(go[1]);
      auto say = [&](const std::string& line) {
        std::string l = line + "\n";
        return write(report[1], l.data(), l.size()) == ssize_t(l.size());
      };
      CLogCollection* c = CreateLogCollection(location.c_str());
      if (!c || c->Open(location.c_str(), "", logger.c_str(), "", kGenericRead | kGenericWrite) != 0) {
        say("E open");
        return 2;
      }
      char byte;
      if (read(go[0], &byte, 1) != 0) return 3;  // the parent closes its end: all start
      for (int r = 0; r < rounds; ++r) {
        LogHeader h = header;
        h.start.seconds = header.start.seconds + w * 100000 + r * 100;
        int32_t start = h.start.seconds;
        CLogStore* s = c->CreateLog(&start, 1, 0, &h, "[HEADER]\r\nrace\r\n", 0, nullptr, 0, channels);
        if (!s) {
          say("R " + std::string(c->GetErrorSummary()) + " | " + c->GetErrorDetail());
          continue;
        }
        char name[4096];
        int size = sizeof name;
        s->GetName(name, &size);
        const char* seq = strstr(name, "LoggerSeq=");
        std::string run = seq ? std::string(seq, strnlen(seq, 18)) : "";
        int appended = 0;
        for (int i = 0; i < records; ++i) {
          std::vector<uint8_t> rec = make(header, w * 100000 + r * 100 + i, 1);
          if (s->AppendRecords(&h, rec.data(), 1) != 0) {
            say("F " + run + " " + s->GetErrorSummary() + " | " + s->GetErrorDetail());
            break;
          }
          ++appended;
        }
        if (appended == records) say("A " + std::to_string(w) + " " + std::to_string(r) + " " + run);
        int32_t stop = start + records;
        c->CloseLog(s, &start, &stop, 0);
        s->Destroy(1);
      }
      c->Destroy(1);
      return 0;
    });
    close(report[1]);
    started.push_back({pid, report[0]});
  }
  close(go[0]);
  close(go[1]);
  std::string all;
  for (Writer& w : started) {
    EXPECT_EQ(WaitChild(w.pid, 600000), 0) << "a writer did not end well";
    char buf[4096];
    ssize_t n;
    while ((n = read(w.out, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    close(w.out);
  }
  // The acknowledged runs: each name once, each with its own records.
  std::istringstream lines(all);
  std::string line;
  std::map<std::string, std::pair<int, int>> acknowledged;  // name -> writer, round
  while (std::getline(lines, line)) {
    if (line.rfind("R ", 0) == 0) {
      EXPECT_EQ(line.rfind(std::string("R ") + refusal, 0), 0u) << line;
      continue;
    }
    if (line.rfind("A ", 0) != 0) {
      ADD_FAILURE() << line;
      continue;
    }
    int w = -1, r = -1;
    char name[64] = {};
    if (sscanf(line.c_str(), "A %d %d %63s", &w, &r, name) != 3) {
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_TRUE(acknowledged.insert({name, {w, r}}).second) << "two writers were given " << name;
  }
  CLogCollection* c = CreateLogCollection(location.c_str());
  EXPECT_NE(c, nullptr);
  if (!c) return -1;
  EXPECT_EQ(c->Open(location.c_str(), "", logger.c_str(), "", kGenericRead), 0) << c->GetErrorSummary();
  std::set<std::string> listed;
  if (c->FindFirst(nullptr)) {
    char name[32];
    TimeStamp a, b;
    while (c->FindNext(name, &a, &b)) EXPECT_TRUE(listed.insert(name).second) << name << " listed twice";
  }
  for (const auto& [name, who] : acknowledged) {
    EXPECT_EQ(listed.count(name), 1u) << name << " of writer " << who.first << " is not listed";
    CLogStore* s = c->OpenLog(name.c_str(), kGenericRead);
    EXPECT_NE(s, nullptr) << name << " of writer " << who.first << ": " << c->GetErrorSummary() << " "
                          << c->GetErrorDetail();
    if (!s) continue;
    LogHeader h;
    EXPECT_EQ(s->ReadHeader(&h), 0) << name << ": " << s->GetErrorSummary() << " " << s->GetErrorDetail();
    EXPECT_EQ(s->GetNoLogs(&h), records) << name << " of writer " << who.first;
    const int32_t first = header.start.seconds + who.first * 100000 + who.second * 100;
    std::vector<uint8_t> rec(std::max<uint32_t>(h.recordLength, 64));
    for (int i = 0; i < records; ++i) {
      if (s->ReadLog(i, &h, rec.data(), int(rec.size()), 0, nullptr, nullptr, 0, 0) != 0) {
        ADD_FAILURE() << name << ": record " << i << " cannot be read";
        break;
      }
      int32_t seconds;
      memcpy(&seconds, rec.data() + 4, 4);
      EXPECT_EQ(seconds, first + i) << name << " of writer " << who.first << " holds another's record";
    }
    s->Destroy(1);
  }
  EXPECT_EQ(listed.size(), acknowledged.size()) << "runs listed that no writer acknowledged";
  c->Destroy(1);
  return int(acknowledged.size());
}

}  // namespace testsupport
