// The companion data of the in-process source's logs: per log of the
// location its first and last record and its texts, loaded no more often
// than once a second, and the requests that read it ("IS", "NS", "5S",
// "6S").
#include "logdata/localsource.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdxlib/client/reqbuffers.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/eventstext.h"
#include "logdata/localsource_internal.h"
#include "logdata/logformat.h"
#include "logdata/logkinds.h"
#include "logdata/logstore.h"
#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/sync.h"

using namespace localsource_detail;

namespace {

// Within this many milliseconds of the last load, LoadCompanion returns the cached logs.
constexpr int kCompanionMs = 1000;  // companion data loaded no more often

// format takes one %s; the line is cut at 1399 characters.
void Debug(const char* format, const char* text) {
  char line[1400];
  snprintf(line, sizeof line, format, text);
  plat::OutputDebugText(line);
}

}  // namespace

namespace localsource_detail {

// Seconds are compared as unsigned values, so a negative second sorts after every positive one: -1
// becomes 4294967295, which is greater than 5.
int CompareWhole(const TimeStamp& a, const TimeStamp& b) {
  if (a.seconds != b.seconds) return static_cast<uint32_t>(a.seconds) < static_cast<uint32_t>(b.seconds) ? -1 : 1;
  if (a.milliseconds != b.milliseconds) return a.milliseconds < b.milliseconds ? -1 : 1;
  if (a.microseconds != b.microseconds) return a.microseconds < b.microseconds ? -1 : 1;
  return 0;
}

// Binary search over records 0..count-1, relying on their stamps being in order: with after false
// it returns the first record stamped at or after t, with after true the first stamped after t,
// and count when there is none; -1 when a read fails. For stamps 10, 20, 20, 30 and t 20 it gives
// 1, or 3 with after true.
int RecordBound(CLogStore* store, LogHeader* h, int count, const TimeStamp& t, bool after) {
  if (count <= 0) return 0;
  std::vector<uint8_t> rec(h->recordLength);
  int lo = 0, hi = count;  // the bound lies in [lo, hi]
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (store->ReadLog(mid, h, rec.data(), static_cast<int>(h->recordLength), 0, nullptr, nullptr, 0, 0) != 0)
      return -1;
    LogRecord r;
    // The record's leading bytes hold its stamp fields.
    memcpy(&r, rec.data(), sizeof r);
    int c = CompareWhole(TimeStamp{r.seconds, r.milliseconds, r.microseconds}, t);
    if (after ? c <= 0 : c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace localsource_detail

int CLocalLogSource::LoadCompanion() {
  int64_t now = plat::MonotonicMs();
  // A zero lastCompanion_ (set by readmrf after new channels or a close) forces the reload.
  if (lastCompanion_ != 0 && now - lastCompanion_ < kCompanionMs) return static_cast<int>(sections_.size());
  lastCompanion_ = now;
  sections_.clear();
  eventsText_.clear();
  statusRecord_ = true;
  GatherWebHmi();
  Slot& s = slots_[0];
  // A companion collection, when there is one, is listed instead of the first slot's own logs.
  CLogCollection* c = second_ ? second_ : s.collection;
  // With no collection or no first log, the result is 0 and the cleared data stays empty.
  if (!c || !c->FindFirst(nullptr)) return 0;
  std::vector<std::string> names;
  char n[1300];
  TimeStamp st{}, sp{};
  while (c->FindNext(n, &st, &sp)) names.push_back(n);
  // Sorted names put the sections in name order, so the last section is the one whose HEADER "6S"
  // returns.
  std::sort(names.begin(), names.end());
  // The folder's events text stands for the TEXT of each of its logs: it is
  // taken once. (A log read through its server has its own text.)
  bool eventsTaken = false;
  if (!provider_ && !names.empty() && EventsTextEnabled()) {
    std::string loc = StoreLocation(s, names.front());
    // Only a log of this machine uses the folder's events text.
    if (!ServerOfLog(loc)) {
      std::string events = EventsTextPathFor(loc);
      int size = 0;
      // A size query with a null buffer: success marks the events text as taken even when it is
      // empty, so then no log's TEXT is read.
      if (ReadTextSection(events, "TEXT", nullptr, &size) >= 0) {
        eventsTaken = true;
        // One byte more than the reported size makes room for the terminating NUL.
        std::vector<char> buf(static_cast<size_t>(size) + 1);
        int room = static_cast<int>(buf.size());
        if (size > 1 && ReadTextSection(events, "TEXT", buf.data(), &room) >= 0) eventsText_ = buf.data();
      }
    }
  }
  for (const std::string& name : names) {
    std::string loc = StoreLocation(s, name);
    CLogStore* store = CreateLogStore(loc.c_str());
    if (!store) continue;
    LogHeader h{};
    LogSection sec;
    sec.location = loc;
    bool ok = store->Open(ServerOfLog(loc), loc.c_str(), kGenericRead) == 0 && store->ReadHeader(&h) == 0 &&
              LogHeaderUsable(h);
    int count = ok ? store->GetNoLogs(&h) : -1;
    // A log that cannot be opened, read or counted is left out after a debug line; the others
    // still load.
    if (!ok || count < 0) {
      Debug(ok ? "Can't get size of GraphFiltered %s\r\n" : "Corrupt file GraphFiltered %s\r\n", loc.c_str());
      store->Close();
      store->Destroy(1);
      continue;
    }
    sec.records = count;
    std::vector<uint8_t> rec(h.recordLength);
    LogRecord r;
    // First and last stamps stay zero when the log is empty or the read fails.
    if (count > 0 &&
        store->ReadLog(0, &h, rec.data(), static_cast<int>(h.recordLength), 0, nullptr, nullptr, 0, 0) == 0) {
      memcpy(&r, rec.data(), sizeof r);
      sec.first = TimeStamp{r.seconds, r.milliseconds, r.microseconds};
    }
    if (count > 0 &&
        store->ReadLog(count - 1, &h, rec.data(), static_cast<int>(h.recordLength), 0, nullptr, nullptr, 0, 0) == 0) {
      memcpy(&r, rec.data(), sizeof r);
      sec.last = TimeStamp{r.seconds, r.milliseconds, r.microseconds};
    }
    auto text = [&](const char* section) {
      int size = 0;
      // A size of 1 or less holds no more than the NUL, so the section is treated as empty.
      if (store->ReadText(section, nullptr, &size, 0, 0) < 0 || size <= 1) return std::string();
      std::vector<char> buf(static_cast<size_t>(size) + 1);
      int room = static_cast<int>(buf.size());
      if (store->ReadText(section, buf.data(), &room, 0, 0) < 0) return std::string();
      return std::string(buf.data());
    };
    sec.header = text("HEADER");
    // A log's own TEXT is read only when the events text was not taken.
    if (!eventsTaken) sec.text = text("TEXT");
    sec.scanUpdates = text("SCAN UPDATES");
    sec.backfills = text("BACKFILLS");
    store->Close();
    store->Destroy(1);
    sections_.push_back(std::move(sec));
  }
  return static_cast<int>(sections_.size());
}

void CLocalLogSource::ReplyCompanion(const std::string& code, const char* args, std::string* out) {
  if (code == "IS") {
    *out = Fmt("1,%u", static_cast<unsigned>(sections_.size()));
    return;
  }
  if (code == "NS") {
    // Record counts are summed in 64 bits and the reply clamps the total at INT32_MAX.
    long long total = 0;
    for (const LogSection& s : sections_) total += s.records;
    *out = Fmt("1,%u,%d", static_cast<unsigned>(sections_.size()),
               static_cast<int>(std::min<long long>(total, INT32_MAX)));
    return;
  }
  if (code == "5S")
    ReplyWindowCounts(args, out);
  else
    ReplyCompanionText(args, out);
}

void CLocalLogSource::ReplyWindowCounts(const char* args, std::string* out) {
  auto fail = [&](uint32_t e) { *out = Fmt("-1,%u", e); };
  int hasFrom = 0, hasTo = 0;
  unsigned from = 0, to = 0;
  // Arguments "hasFrom,from,hasTo,to" in whole seconds; anything short of four fields fails with
  // kErrInvalidParameter.
  if (sscanf(args ? args : "", "%d,%u,%d,%u", &hasFrom, &from, &hasTo, &to) != 4)
    return fail(plat::kErrInvalidParameter);
  uint32_t earliest = 0, latest = 0, records = 0, texts = 0;
  int overlapping = 0;
  for (const LogSection& s : sections_) {
    uint32_t a = static_cast<uint32_t>(s.first.seconds), b = static_cast<uint32_t>(s.last.seconds);
    // Empty logs and logs wholly outside the window, by seconds only, are skipped.
    if (s.records == 0 || (hasFrom && b < from) || (hasTo && a > to)) continue;
    // earliest is the smallest first second and latest one past the largest last second: logs
    // spanning 100–200 and 150–300 give 100 and 301.
    if (!overlapping || a < earliest) earliest = a;
    if (!overlapping || b + 1 > latest) latest = b + 1;
    ++overlapping;
    // Records inside the window, found by time.
    CLogStore* store = CreateLogStore(s.location.c_str());
    LogHeader h{};
    if (store && store->Open(ServerOfLog(s.location), s.location.c_str(), kGenericRead) == 0 &&
        store->ReadHeader(&h) == 0) {
      int n = store->GetNoLogs(&h);
      // The first record at or after the start, the last at or before the end.
      int lo = 0, hi = n - 1;
      // Narrowed only when the window starts after the log's first second; the bound is the first
      // record at or after second from, zero milliseconds.
      if (hasFrom && from > a) lo = RecordBound(store, &h, n, TimeStamp{static_cast<int32_t>(from), 0, 0}, false);
      if (hasTo && to < b) {
        // hi becomes the last record stamped at or before second to with zero milliseconds and
        // microseconds; a failed search (-1) gives hi -1 and no records.
        int after = RecordBound(store, &h, n, TimeStamp{static_cast<int32_t>(to), 0, 0}, true);
        hi = after < 0 ? -1 : after - 1;
      }
      if (lo >= 0 && hi >= lo) records += static_cast<uint32_t>(hi - lo + 1);
    }
    if (store) {
      store->Close();
      store->Destroy(1);
    }
    // Text lines are counted for each overlapping log even when its store could not be opened.
    texts += static_cast<uint32_t>(CountTextLines(s.text.c_str()));
  }
  // The events text counts once, and only when some log overlaps the window.
  if (overlapping) texts += static_cast<uint32_t>(CountTextLines(eventsText_.c_str()));
  if (texts) ++texts;
  *out = Fmt("1,%u,%u,%u,%u,%d", earliest, latest, records, texts, overlapping);
}

void CLocalLogSource::ReplyCompanionText(const char* args, std::string* out) {
  auto fail = [&](uint32_t e) { *out = Fmt("-1,%u", e); };
  const char* a = args ? args : "";
  const char* comma = strchr(a, ',');
  // No comma, or a name longer than kMaxToken, gives "-1,0" without looking at the buffer.
  if (!comma || comma - a > kMaxToken) {
    SetReply(out, "-1,0");
    return;
  }
  std::string name(a, static_cast<size_t>(comma - a));
  long long handle = 0;
  int size = 0;
  if (sscanf(comma + 1, "%lld,%d", &handle, &size) != 2) return fail(plat::kErrInvalidParameter);
  void* at = nullptr;
  size_t room = 0;
  // The handle must be registered and size no larger than its room, so nothing is written outside
  // a registered buffer.
  if (!ReqBuf_Lookup(handle, &at, &room) || size < 0 || static_cast<size_t>(size) > room)
    return fail(plat::kErrInvalidParameter);
  std::string text;
  if (strcasecmp(name.c_str(), "HEADER") == 0) {
    if (!sections_.empty()) text = sections_.back().header;
  } else {
    for (const LogSection& s : sections_) {
      const std::string& t = strcasecmp(name.c_str(), "SCAN UPDATES") == 0 ? s.scanUpdates
                             : strcasecmp(name.c_str(), "BACKFILLS") == 0  ? s.backfills
                                                                           : s.text;
      // Sections are joined in name order while the text and its NUL fit size; the first that does
      // not fit ends the join.
      if (text.size() + t.size() + 1 > static_cast<size_t>(size)) break;
      text += t;
    }
    // The folder's events text, taken once, is the TEXT of them all.
    const bool isText = strcasecmp(name.c_str(), "SCAN UPDATES") != 0 && strcasecmp(name.c_str(), "BACKFILLS") != 0;
    // Every name other than "SCAN UPDATES" and "BACKFILLS" is treated as TEXT and gets the events
    // text appended when it fits.
    if (isText && !sections_.empty() && text.size() + eventsText_.size() + 1 <= static_cast<size_t>(size))
      text += eventsText_;
  }
  // A size of 0 writes nothing. Otherwise at most size-1 characters and a NUL are written, while
  // the reply gives the whole length: a 15-character header into size 10 copies 9 and replies
  // "1,15".
  if (size > 0) {
    size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    memcpy(at, text.data(), n);
    static_cast<char*>(at)[n] = '\0';
  }
  *out = Fmt("1,%u", static_cast<unsigned>(text.size()));
}
