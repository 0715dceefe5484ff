// The in-process source's exports ("7S", "8S"): the records, or rows of
// listed channels, and the texts of a time window, into the caller's
// buffers; and the web HMI channels that rows carry without a list.
#include "logdata/localsource.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdxlib/client/reqbuffers.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/linestamp.h"
#include "logdata/localsource_internal.h"
#include "logdata/logformat.h"
#include "logdata/logkinds.h"
#include "logdata/logstore.h"
#include "logdata/webhmi.h"
#include "platform/error.h"

using namespace localsource_detail;

namespace {

// A caller's buffer named by a request field: 0 names none (true, null);
// a live handle of at least `need` bytes gives it; anything else is refused.
bool CallerBuffer(long long handle, size_t need, void** at, size_t* room) {
  *at = nullptr;
  *room = 0;
  if (handle == 0) return true;
  void* p = nullptr;
  size_t n = 0;
  if (!ReqBuf_Lookup(handle, &p, &n) || n < need) return false;
  *at = p;
  *room = n;
  return true;
}

// The caller's channel list (the fifth field of "7S"/"8S"): "" when none.
bool CallerList(long long handle, std::string* list) {
  void* at = nullptr;
  size_t room = 0;
  list->clear();
  if (!CallerBuffer(handle, 0, &at, &room)) return false;
  if (at) list->assign(static_cast<const char*>(at), strnlen(static_cast<const char*>(at), room));
  return true;
}

bool InWindow(const TimeStamp& t, bool hasFrom, const TimeStamp& from, bool hasTo, const TimeStamp& to) {
  return (!hasFrom || CompareWhole(t, from) >= 0) && (!hasTo || CompareWhole(t, to) <= 0);
}


// ---- the steps of an export ----

// The fields of a "7S"/"8S" request, with the caller's buffers they name
// (null for a handle of 0).
struct ExportRequest {
  bool rows = false;  // "8S": rows of listed channels
  bool withFrom = false, withTo = false;
  TimeStamp from{}, to{};
  std::string list;           // the caller's channel list, "" when none
  void* records = nullptr;    // the record buffer
  size_t recordCapacity = 0;  // its room (0 without one)
  void* texts = nullptr;      // the text buffer, of textSize bytes
  int textSize = 0;
  void* next = nullptr;  // where the stamp to go on from goes
  int32_t maxRows = 0;   // "8S": the most rows wanted, 0 for all
};

// Reads the request's fields and looks up the buffers they name: false
// when a field is missing or a buffer is not a registered one of its size.
// The window's ends and the most rows are read from the caller's buffers
// here, before anything is written to the caller.
bool ReadExportRequest(bool rows, const char* args, ExportRequest* q) {
  int hasFrom = 0, hasTo = 0, textSize = 0, size = 0;
  long long hFrom = 0, hTo = 0, hList = 0, hRecords = 0, hTexts = 0, hNext = 0, hMaxRows = 0;
  unsigned usize = 0;
  const char* a = args ? args : "";
  int n = rows ? sscanf(a, "%d,%lld,%d,%lld,%lld,%d,%lld,%lld,%lld,%d,%lld", &hasFrom, &hFrom, &hasTo, &hTo, &hList,
                        &size, &hRecords, &hTexts, &hNext, &textSize, &hMaxRows)
               : sscanf(a, "%d,%lld,%d,%lld,%lld,%u,%lld,%lld,%lld,%d", &hasFrom, &hFrom, &hasTo, &hTo, &hList, &usize,
                        &hRecords, &hTexts, &hNext, &textSize);
  if (n != (rows ? 11 : 10)) return false;
  if (rows && size < 0) return false;
  const size_t recordRoom = rows ? static_cast<size_t>(size) : usize;
  if (textSize < 0) return false;
  void *pFrom, *pTo, *pRecords, *pTexts, *pNext, *pMaxRows;
  size_t room;
  if (!CallerBuffer(hFrom, sizeof(TimeStamp), &pFrom, &room) || !CallerBuffer(hTo, sizeof(TimeStamp), &pTo, &room) ||
      !CallerList(hList, &q->list) || !CallerBuffer(hRecords, recordRoom, &pRecords, &room) ||
      !CallerBuffer(hTexts, static_cast<size_t>(textSize), &pTexts, &room) ||
      !CallerBuffer(hNext, sizeof(TimeStamp), &pNext, &room) ||
      (rows && !CallerBuffer(hMaxRows, sizeof(int32_t), &pMaxRows, &room)))
    return false;
  if (!rows) pMaxRows = nullptr;
  q->rows = rows;
  if (hasFrom && pFrom) memcpy(&q->from, pFrom, sizeof q->from);
  if (hasTo && pTo) memcpy(&q->to, pTo, sizeof q->to);
  q->withFrom = hasFrom && pFrom;
  q->withTo = hasTo && pTo;
  if (pMaxRows) memcpy(&q->maxRows, pMaxRows, sizeof q->maxRows);
  q->records = pRecords;
  q->recordCapacity = pRecords ? recordRoom : 0;
  q->texts = pTexts;
  q->textSize = textSize;
  q->next = pNext;
  return true;
}

// The window's records of one log: [lo, hi] (none when hi < lo).
struct ExportSpan {
  const LogSection* section;
  int lo, hi;
};

// Opens a span's log and narrows the span to the records of the window:
// from the first record at or after its start to the last at or before its
// end, whole stamps compared.
void NarrowSpan(const ExportRequest& q, ExportSpan* sp) {
  CLogStore* store = CreateLogStore(sp->section->location.c_str());
  LogHeader h{};
  if (!store || store->Open(ServerOfLog(sp->section->location), sp->section->location.c_str(), kGenericRead) != 0 ||
      store->ReadHeader(&h) != 0 || !LogHeaderUsable(h)) {
    if (store) store->Destroy(1);
    sp->hi = -1;
    return;
  }
  int count = store->GetNoLogs(&h);
  sp->hi = std::min(sp->hi, count - 1);
  if (q.withFrom) sp->lo = RecordBound(store, &h, count, q.from, false);
  if (q.withTo && sp->lo >= 0) {
    int after = RecordBound(store, &h, count, q.to, true);
    sp->hi = after < 0 ? -1 : std::min(sp->hi, after - 1);
  }
  if (sp->lo < 0) sp->hi = -1;
  store->Close();
  store->Destroy(1);
}

// The window's records, log by log, and how many they are in all.
std::vector<ExportSpan> WindowSpans(const std::vector<LogSection>& sections, const ExportRequest& q, long long* total) {
  std::vector<ExportSpan> spans;
  for (const LogSection& s : sections) {
    if (s.records <= 0) continue;
    if ((q.withFrom && CompareWhole(s.last, q.from) < 0) || (q.withTo && CompareWhole(s.first, q.to) > 0)) continue;
    spans.push_back({&s, 0, s.records - 1});
  }
  *total = 0;
  for (ExportSpan& sp : spans) {
    NarrowSpan(q, &sp);
    if (sp.hi >= sp.lo) *total += sp.hi - sp.lo + 1;
  }
  return spans;
}

// Where a listed channel is in one log's records (block -1: not there).
struct ChannelPlace {
  int block;
  uint32_t k, n;  // its place in the block, and the block's channels
};

std::vector<ChannelPlace> ChannelPlaces(const LogHeader& h, const std::vector<WebHmiChannel>& channels) {
  std::vector<ChannelPlace> where;
  for (const WebHmiChannel& c : channels) {
    ChannelPlace w{-1, 0, 0};
    for (int b = 0; b < h.blockCount && b < kLogMaxBlocks; ++b) {
      const LogBlockDescriptor& d = h.blocks[b];
      if (d.firstChannel != 0 && PrefixEquals(d.prefix, c.prefix) && c.number >= d.firstChannel &&
          c.number <= d.lastChannel) {
        uint32_t nn = static_cast<uint32_t>(LogBlockChannels(d));
        if (d.valueOffset + 8ull * nn <= h.recordLength) w = {b, static_cast<uint32_t>(c.number - d.firstChannel), nn};
        break;
      }
    }
    where.push_back(w);
  }
  return where;
}

// One row: the record's stamp, then per channel its status word (0x20 when
// the log does not hold it) and its value.
void WriteRow(uint8_t* dst, const TimeStamp& t, const LogHeader& h, const std::vector<uint8_t>& rec,
              const std::vector<ChannelPlace>& where) {
  memcpy(dst, &t, sizeof t);
  for (size_t c = 0; c < where.size(); ++c) {
    uint32_t word = 0x20;
    float value = 0;
    const ChannelPlace& w = where[c];
    if (w.block >= 0) {
      const LogBlockDescriptor& d = h.blocks[w.block];
      memcpy(&word, rec.data() + d.valueOffset + 4 * w.k, 4);
      memcpy(&value, rec.data() + d.valueOffset + 4 * w.n + 4 * w.k, 4);
      word &= ~0x40u;
    }
    memcpy(dst + sizeof t + 8 * c, &word, 4);
    memcpy(dst + sizeof t + 8 * c + 4, &value, 4);
  }
}

// How far the records have come. A reply ends before a stamp (`cut`): it
// holds every record and line of the window before it and none from it on,
// and the caller's next request starts there. So a reply never ends inside
// a run of records or lines that share a stamp.
struct ExportProgress {
  std::vector<TimeStamp> stamps;  // of the records copied, in order
  int32_t third = 0;              // the reply's last number: record length, or channels per row
  bool stopped = false;           // a record or line of the window is left for the next request
  TimeStamp cut{};                // where the next request starts
  long long ordinal = 0;          // the window's records passed, for the thinning
};

// Ends the reply before `t`, when that is earlier than where it ends now.
void CutAt(const TimeStamp& t, ExportProgress* at) {
  if (at->stopped && CompareWhole(at->cut, t) <= 0) return;
  at->stopped = true;
  at->cut = t;
  while (!at->stamps.empty() && CompareWhole(at->stamps.back(), t) >= 0) at->stamps.pop_back();
}

// Copies one log's records of the window (every step-th of the window) into
// the record buffer while they fit: whole records for "7S", rows for "8S".
// Without a record buffer only the record length is learnt.
void ExportSpanRecords(const ExportRequest& q, const std::vector<WebHmiChannel>& channels, const ExportSpan& sp,
                       long long step, ExportProgress* at) {
  const LogSection& sec = *sp.section;
  CLogStore* store = CreateLogStore(sec.location.c_str());
  LogHeader h{};
  if (!store || store->Open(ServerOfLog(sec.location), sec.location.c_str(), kGenericRead) != 0 ||
      store->ReadHeader(&h) != 0) {
    if (store) store->Destroy(1);
    return;
  }
  // Records keep the layout of their log: one log per "7S" reply, the
  // next log's first record is where the caller goes on.
  const bool nextLog = !q.rows && !at->stamps.empty();
  if (!q.rows && at->stamps.empty()) at->third = static_cast<int32_t>(h.recordLength);
  std::vector<uint8_t> rec(h.recordLength);
  const std::vector<ChannelPlace> where = ChannelPlaces(h, channels);
  const size_t length = q.rows ? sizeof(TimeStamp) + 8 * channels.size() : h.recordLength;
  for (int i = sp.lo; q.records && i <= sp.hi; ++i, ++at->ordinal) {
    if (at->ordinal % step != 0) continue;
    if (store->ReadLog(i, &h, rec.data(), static_cast<int>(h.recordLength), 0, nullptr, nullptr, 0, 0) != 0) continue;
    LogRecord r;
    memcpy(&r, rec.data(), sizeof r);
    TimeStamp t{r.seconds, r.milliseconds, r.microseconds};
    if (nextLog || (at->stamps.size() + 1ull) * length > q.recordCapacity) {
      CutAt(t, at);
      break;
    }
    uint8_t* dst = static_cast<uint8_t*>(q.records) + at->stamps.size() * length;
    if (!q.rows)
      memcpy(dst, rec.data(), length);
    else
      WriteRow(dst, t, h, rec, where);
    at->stamps.push_back(t);
  }
  store->Close();
  store->Destroy(1);
}

// The records of the window, log by log, until one does not fit.
ExportProgress ExportRecords(const ExportRequest& q, const std::vector<WebHmiChannel>& channels,
                             const std::vector<ExportSpan>& spans, long long total) {
  ExportProgress at;
  // Thinning for a graph of at most maxRows points.
  const long long step = q.rows && q.maxRows > 0 && total > q.maxRows ? (total + q.maxRows - 1) / q.maxRows : 1;
  for (const ExportSpan& sp : spans) {
    if (sp.hi < sp.lo || at.stopped) continue;
    // Without a record buffer, "7S" learns its first log's record length.
    if (!q.records && (q.rows || at.third)) break;
    ExportSpanRecords(q, channels, sp, step, &at);
  }
  if (q.rows) at.third = static_cast<int32_t>(channels.size());
  return at;
}

// A stamped text line of the window.
struct WindowLine {
  TimeStamp stamp;
  std::string text;
};

// The stamped lines of a text whose stamp lies in the window and before
// where the reply ends.
void WindowLines(const std::string& body, const ExportRequest& q, const ExportProgress& at,
                 std::vector<WindowLine>* out) {
  size_t from = 0;
  while (from < body.size()) {
    size_t end = body.find('\n', from);
    std::string line = body.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? body.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LineStamp ls{};
    if (line.empty() || !ParseLineStamp(line.c_str(), &ls)) continue;
    TimeStamp t{ls.seconds, static_cast<int16_t>(ls.milliseconds), static_cast<int16_t>(ls.microseconds)};
    if (!InWindow(t, q.withFrom, q.from, q.withTo, q.to)) continue;
    if (at.stopped && CompareWhole(t, at.cut) >= 0) continue;
    out->push_back({t, std::move(line)});
  }
}

// The texts of the window into the text buffer: the stamped lines of the
// logs' TEXT sections (and of the folder's events text, once) whose stamp
// lies in the window, in time order, whole lines while they fit, then a
// NUL; the number of lines. The lines stop where the records stopped; when
// a line does not fit, the reply ends before its stamp, records too, and
// that line comes with the caller's next request.
uint32_t ExportTexts(const ExportRequest& q, const std::vector<ExportSpan>& spans, const std::string& events,
                     ExportProgress* at) {
  std::string texts;
  uint32_t lines = 0;
  if (q.texts && q.textSize > 0) {
    std::vector<WindowLine> window;
    for (const ExportSpan& sp : spans) WindowLines(sp.section->text, q, *at, &window);
    if (!spans.empty()) WindowLines(events, q, *at, &window);
    std::stable_sort(window.begin(), window.end(),
                     [](const WindowLine& a, const WindowLine& b) { return CompareWhole(a.stamp, b.stamp) < 0; });
    const size_t textRoom = static_cast<size_t>(q.textSize) - 1;
    std::vector<size_t> ends;  // where each line copied ends in `texts`
    for (const WindowLine& l : window) {
      if (texts.size() + l.text.size() + 2 > textRoom) {
        // The lines of this stamp already taken wait with it.
        while (lines > 0 && CompareWhole(window[lines - 1].stamp, l.stamp) == 0) --lines;
        texts.resize(lines ? ends[lines - 1] : 0);
        CutAt(l.stamp, at);
        break;
      }
      texts += l.text + "\r\n";
      ends.push_back(texts.size());
      ++lines;
    }
    memcpy(q.texts, texts.data(), texts.size());
    static_cast<char*>(q.texts)[texts.size()] = '\0';
  }
  return lines;
}

}  // namespace

std::vector<WebHmiChannel> CLocalLogSource::ListedChannels(const char* list) {
  std::vector<WebHmiChannel> out;
  std::vector<ListToken> tokens = ParseChannelList(list);
  std::string prefix;
  bool ended = true;
  for (const ListToken& t : tokens) {
    if (t.prefix) {
      prefix = t.text;
      ended = false;
    } else if (t.number == 0) {
      ended = true;
    } else if (!ended) {
      out.push_back({prefix, t.number});
    }
  }
  return out;
}

void CLocalLogSource::GatherWebHmi() {
  if (webHmiGathered_) return;
  webHmiGathered_ = true;
  webHmi_ = WebHmi_GatherChannels(provider_ ? std::string() : slots_[0].location, openLocation_);
}

bool CLocalLogSource::AddListedChannels(const char* args) {
  int hasFrom = 0, hasTo = 0;
  long long from = 0, to = 0, list = 0;
  if (sscanf(args ? args : "", "%d,%lld,%d,%lld,%lld", &hasFrom, &from, &hasTo, &to, &list) != 5) return false;
  std::string text;
  if (!CallerList(list, &text) || text.empty()) return false;
  GatherWebHmi();
  bool added = false;
  for (const WebHmiChannel& c : ListedChannels(text.c_str())) {
    if (FindBlock(0, c.prefix, c.number) < 0 && FindBlock(1, c.prefix, c.number) < 0) continue;
    if (WebHmi_AddChannel(&webHmi_, c.prefix, c.number)) added = true;
  }
  return added;
}

void CLocalLogSource::ReplyExport(bool rows, const char* args, std::string* out) {
  ExportRequest q;
  if (!ReadExportRequest(rows, args, &q)) {
    *out = Fmt("-1,%u", plat::kErrInvalidParameter);
    return;
  }
  // Rows carry the listed channels, or the web HMI channels for no list.
  std::vector<WebHmiChannel> channels = rows ? ListedChannels(q.list.c_str()) : std::vector<WebHmiChannel>();
  if (rows && channels.empty()) channels = webHmi_;
  long long total = 0;
  const std::vector<ExportSpan> spans = WindowSpans(sections_, q, &total);
  ExportProgress at = ExportRecords(q, channels, spans, total);
  const uint32_t lines = ExportTexts(q, spans, eventsText_, &at);
  // A reply that would hold nothing while the window goes on: the first
  // record, line or run of one stamp is larger than the caller's room.
  if (at.stopped && at.stamps.empty() && lines == 0) {
    *out = Fmt("-1,%u", plat::kErrMoreData);
    return;
  }
  const TimeStamp next = at.stopped ? at.cut : TimeStamp{};  // zero: the window is complete
  if (q.next) memcpy(q.next, &next, sizeof next);
  *out = Fmt("1,%u,%u,%d", static_cast<unsigned>(at.stamps.size()), lines, at.third);
}
