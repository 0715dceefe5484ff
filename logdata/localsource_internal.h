// What the pieces of the in-process logged-data source share (not part of
// the interface, which is localsource.h): the source class and the helpers
// that more than one piece uses. Each piece answers its own requests:
//   localsource.cpp            the transport, the dispatch of a request, and
//                              the helpers below
//   localsource_loader.cpp     opening a location, loading its newest logs,
//                              the refresh and the logger status channels
//   localsource_list.cpp       "QP", "IP", "TP": the processors of the log
//   localsource_values.cpp     "TS", "CV", "RV", "TC": the newest stamp and
//                              values, channel configurations, tags
//   localsource_companion.cpp  the companion data of the logs; "IS", "NS",
//                              "5S", "6S"
//   localsource_export.cpp     "7S", "8S": a window's records and texts
//   localsource_sharedstatus.cpp  "RS" ... "MS": the shared status block
// Each piece has no header of its own and includes localsource.h before
// any other header of this folder: that makes it a source of the
// localsource module, which defines what localsource.h declares.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cdxlib/records/chanconfig.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/logformat.h"
#include "logdata/logstatus.h"
#include "logdata/logstore.h"
#include "logdata/webhmi.h"

namespace localsource_detail {

constexpr int kStatusChannels = 56;  // "LS" 1..32 slot 0's logger, 33..56 its companion's
constexpr int kMaxToken = 99;        // the longest field of a list that is read

// Whether every request except "5S" to "8S" ends by closing the logs
// (Local_SetCloseAfterRequest).
bool CloseAfterRequest();

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets a reply to a fixed text. (A text assigned straight to a string makes
// GCC 12 at -O3 warn, wrongly, of an overlapping copy; a string made first
// and moved in does not.)
inline void SetReply(std::string* out, const char* text) { *out = std::string(text); }

// The server of a log of another machine (a UNC path), through which the
// log is read; null for a log of this machine.
const char* ServerOfLog(const std::string& path);

// Whether a block's prefix is the list's prefix token (one or two letters,
// without case; one letter matches a prefix of one).
bool PrefixEquals(const char p[2], const std::string& token);

// The tokens of a channel list: prefixes (one or two letters) and channel
// numbers (one to five digits); anything else ends the list.
struct ListToken {
  bool prefix;
  std::string text;
  int number;
};
std::vector<ListToken> ParseChannelList(const char* list);

// The order of whole stamps: seconds (read as unsigned, as the calendar
// reads them), then milliseconds, then microseconds. Records and text lines
// that share a millisecond are told apart by their microseconds.
int CompareWhole(const TimeStamp& a, const TimeStamp& b);

// The first record of a store, of `count`, whose whole stamp is at or after
// t (after: later than t); count when there is none; -1 when a record
// cannot be read. Records that share a stamp are all at or after their
// first, so a window that starts at a stamp takes every record of it.
int RecordBound(CLogStore* store, LogHeader* h, int count, const TimeStamp& t, bool after);

// The companion data of one log of the location, as "IS" to "8S" read it.
struct LogSection {
  std::string location;
  TimeStamp first{}, last{};
  int records = 0;
  std::string header, text, scanUpdates, backfills;
};

}  // namespace localsource_detail

class CLocalLogSource {
 public:
  CLocalLogSource() = default;
  ~CLocalLogSource() { Close(); }
  CLocalLogSource(const CLocalLogSource&) = delete;
  CLocalLogSource& operator=(const CLocalLogSource&) = delete;

  int Init();
  int Open(const char* location);
  void Close();
  void Destroy() {
    try {
      Close();
    } catch (...) {
    }
  }
  // 1 answered, 0 no log data, -1 out of memory; *replyLength the bytes.
  int readmrf(const char* request, uint32_t length, char* reply, uint32_t capacity, uint32_t* replyLength);

 private:
  using LogSection = localsource_detail::LogSection;
  static constexpr int kStatusChannels = localsource_detail::kStatusChannels;

  struct Slot {
    CLogCollection* collection = nullptr;
    CLogStore* store = nullptr;
    LogHeader header{};
    std::string logger;    // logger name (database locations)
    std::string location;  // directory (files) or connection text (databases)
    std::string logName;
    TimeStamp logTime{};
    TimeStamp logStop{};
    int logNumber = 0;
    int newest = -1;  // -1 no store, -2 the count could not be read
    int lastCount = -1;
    std::vector<uint8_t> record;
    TimeStamp recordTime{};
    std::vector<std::vector<ChannelConfig>> channels;  // per block
  };
  struct StatusChannel {
    ChannelConfig config;
    uint32_t flags;  // digital: the state in bit 0; analog: 0x80 with a value
    float value;
  };

  // The loader (localsource_loader.cpp).
  std::string StoreLocation(const Slot& s, const std::string& name) const;
  int LoadSlot(Slot& s);
  int Load();
  void ReleaseStore(Slot& s);
  void Refresh();
  void FindNewestRecord(Slot& s);
  void RefreshStatusChannels();
  int ListSlot() const { return slots_[1].store ? 1 : 0; }
  bool HasLsBlock() const;
  // The block of slot `si` that holds the channel (-1 when none).
  int FindBlock(int si, const std::string& prefix, int channel) const;

  // The companion data (localsource_companion.cpp).
  int LoadCompanion();

  // Replies: each writes its reply into out.
  void ReplyProcessorCount(std::string* out);                                        // "QP"
  void ReplyProcessors(const char* args, bool tp, std::string* out);                 // "IP", "TP"
  void ReplyNewestStamp(std::string* out);                                           // "TS", with its ending NUL
  bool ReplyChannels(const char* list, bool values, std::string* out);               // "CV", "RV"
  void ReplyTags(const char* list, std::string* out);                                // "TC"
  void ReplyCompanion(const std::string& code, const char* args, std::string* out);  // "IS", "NS", "5S", "6S"
  // "5S": the window's logs, records and text lines; "6S": a text section
  // of the logs into the caller's buffer.
  void ReplyWindowCounts(const char* args, std::string* out);
  void ReplyCompanionText(const char* args, std::string* out);
  void ReplyShared(const std::string& code, const char* args, std::string* out);  // "RS" ... "MS"
  // "7S" and "8S": records (or rows of listed channels) and texts of a
  // window into the caller's buffers, in the steps of localsource_export.cpp.
  void ReplyExport(bool rows, const char* args, std::string* out);
  // Gathers the web HMI channel list once; adds the channels of a "7S"/"8S"
  // list that the log holds (true when one was added).
  void GatherWebHmi();
  bool AddListedChannels(const char* list);
  // The (prefix, number) pairs of a channel list, as "CV" reads it.
  static std::vector<WebHmiChannel> ListedChannels(const char* list);

  Slot slots_[2];
  CLogCollection* second_ = nullptr;
  int provider_ = 0;  // 1 database, 0 files
  std::string connection_;
  StatusChannel status_[kStatusChannels]{};
  TimeStamp statusTime_{};
  bool statusRecord_ = false;
  uint32_t statusFlags_[2] = {};
  uint32_t statusWord_ = 0;
  std::string requestOnlyServer_;
  int64_t lastRefresh_ = 0;
  int64_t lastNewerCheck_ = 0;
  int64_t lastCompanion_ = 0;
  std::vector<LogSection> sections_;
  // With the events switch on, the TEXT of every log of a folder is the
  // folder's "events.txt": it is read once, here, and the logs' own `text`
  // stay empty, so that no line comes once per log.
  std::string eventsText_;
  std::vector<WebHmiChannel> webHmi_;
  bool webHmiGathered_ = false;
  std::string openLocation_;
  uint32_t requests_ = 0;
  uint64_t replyBytes_ = 0;
};
