// The in-process source's logs: opening a location, loading the newest log
// of each slot, the refresh before a request, and the logger status
// channels ("logst") that describe what the source reads.
#include "logdata/localsource.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdxlib/client/srvclient.h"
#include "cdxlib/sys/debugtrace.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/localsource_internal.h"
#include "logdata/logformat.h"
#include "logdata/logkinds.h"
#include "logdata/logstatus.h"
#include "logdata/logstore.h"
#include "platform/error.h"
#include "platform/sync.h"

using namespace localsource_detail;

namespace {

constexpr int kRefreshMs = 500;     // newest records looked at no more often
constexpr int kNewerLogMs = 30000;  // newer logs looked for no more often

// Compares the end of s with tail, without case.
bool EndsWithCase(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// A file location as a directory of this machine: a file address loses its
// scheme (and an empty or local host), backslashes become '/', trailing
// separators go.
std::string FileDirectory(const char* location) {
  std::string s = location ? location : "";
  if (strncasecmp(s.c_str(), "file:", 5) == 0) {
    s = s.substr(5);
    if (s.compare(0, 2, "//") == 0) {
      size_t slash = s.find('/', 2);
      std::string host = s.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      if (host.empty() || strcasecmp(host.c_str(), "localhost") == 0)
        s = slash == std::string::npos ? "/" : s.substr(slash);
    }
  }
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The companion of a logger: "X_FAST_LOG" -> "X", "XFAST_LOG" -> "XSLOW_LOG".
bool CompanionOf(const std::string& name, std::string* out) {
  // "_FAST_LOG" (9 characters) is tried before "FAST_LOG" (8), so "X_FAST_LOG" gives "X" and not
  // "X_SLOW_LOG". A bare "_FAST_LOG" gives an empty name and false. Open applies this to the whole
  // directory path, so "/d/X_FAST_LOG" gives "/d/X".
  if (EndsWithCase(name, "_FAST_LOG")) {
    *out = name.substr(0, name.size() - 9);
    return !out->empty();
  }
  if (EndsWithCase(name, "FAST_LOG")) {
    *out = name.substr(0, name.size() - 8) + "SLOW_LOG";
    return true;
  }
  return false;
}

}  // namespace

// Builds every status channel. Indexes below kLogStatusChannels are channels of logger 1, numbered
// from 1. The rest are channels of logger 2, numbered from 1 again. Digital channels start with
// state 0, and analog channels start with flag 0x80 and value 0.
int CLocalLogSource::Init() {
  for (Slot& s : slots_) s = Slot{};
  second_ = nullptr;
  provider_ = 0;
  for (int i = 0; i < kStatusChannels; ++i) {
    StatusChannel& c = status_[i];
    int logger = i < kLogStatusChannels ? 1 : 2;
    LogStatus_MakeChannel(logger, i < kLogStatusChannels ? i + 1 : i - kLogStatusChannels + 1, &c.config);
    c.flags = Chan_IsDigital(c.config.Type) ? 0 : 0x80;
    c.value = 0;
  }
  Time_NowLocal(&statusTime_);
  return 0;
}

std::string CLocalLogSource::StoreLocation(const Slot& s, const std::string& name) const {
  // A database log is named by the connection text, the logger, then the log name. A file log is
  // the directory, '/', and the name.
  if (provider_) return s.location + ";LoggerName=" + s.logger + ";" + name;
  return s.location + "/" + name;
}

// The collection is kept. Clearing newest and lastCount makes the next FindNewestRecord scan
// again.
void CLocalLogSource::ReleaseStore(Slot& s) {
  if (s.store) {
    s.store->Close();
    s.store->Destroy(1);
  }
  s.store = nullptr;
  s.newest = -1;
  s.lastCount = -1;
  s.logName.clear();
}

// Returns 0 at once when the newest log is the one already open. A new log is opened and its
// header and channels are read before the old store is released. A failure therefore leaves the
// slot with its old store, and the last error from the failed open is restored after Close and
// Destroy.
int CLocalLogSource::LoadSlot(Slot& s) {
  if (!s.collection) return -1;
  char name[1300] = "";
  int size = sizeof name;
  TimeStamp start{}, stop{};
  if (s.collection->FindNewest(name, &size, &start, &stop, 1) != 1) return -1;
  if (s.store && s.logName == name) return 0;
  std::string loc = StoreLocation(s, name);
  CLogStore* store = CreateLogStore(loc.c_str());
  if (!store) return -1;
  LogHeader h{};
  std::vector<std::vector<ChannelConfig>> channels;
  bool ok = store->Open(ServerOfLog(loc), loc.c_str(), kGenericRead) == 0 && store->ReadHeader(&h) == 0 &&
            LogHeaderUsable(h) && store->GetNoLogs(&h) > 0;
  // The block count is capped at kLogMaxBlocks, and channels gets one vector per block, in block
  // order, including empty ones.
  int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  for (int b = 0; ok && b < blocks; ++b) {
    std::vector<ChannelConfig> c(static_cast<size_t>(LogBlockChannels(h.blocks[b])));
    if (!c.empty() && store->ReadChannels(&h, c.data(), b, 0, static_cast<int>(c.size())) != 0) ok = false;
    channels.push_back(std::move(c));
  }
  if (!ok) {
    uint32_t code = plat::GetLastError();
    store->Close();
    store->Destroy(1);
    plat::SetLastError(code);
    return -1;
  }
  // The log's number: its place among the logs of the collection by start.
  int number = 0;
  if (s.collection->FindFirst(nullptr)) {
    char n[1300];
    TimeStamp st{}, sp{};
    while (s.collection->FindNext(n, &st, &sp))
      if (static_cast<uint32_t>(st.seconds) <= static_cast<uint32_t>(start.seconds)) ++number;
  }
  ReleaseStore(s);
  s.store = store;
  s.header = h;
  s.channels = std::move(channels);
  // Sized to one record so that FindNewestRecord can read into it.
  s.record.assign(h.recordLength, 0);
  s.logName = name;
  s.logTime = start;
  s.logStop = stop;
  s.logNumber = number;
  s.newest = -1;
  s.lastCount = -1;
  return 0;
}

// A failure of slot 1 is ignored. The result is 0 whenever slot 0 has a store, even one kept from
// an earlier load when this LoadSlot failed.
int CLocalLogSource::Load() {
  int r0 = LoadSlot(slots_[0]);
  if (slots_[1].collection) LoadSlot(slots_[1]);
  return slots_[0].store ? 0 : r0;
}

int CLocalLogSource::Open(const char* location) {
  if (!location) {
    plat::SetLastError(plat::kErrInvalidParameter);
    return -1;
  }
  std::string loggerName, companion;
  openLocation_ = location;
  if (GetProviderKind(location) == kProviderFiles) {
    provider_ = 0;
    slots_[0].location = FileDirectory(location);
    std::string comp;
    if (CompanionOf(slots_[0].location, &comp)) slots_[1].location = comp;
  } else {
    // TakeLoggerName works on a copy. The text left in that copy becomes the connection of both
    // slots.
    std::vector<char> text(strlen(location) + 1);
    memcpy(text.data(), location, text.size());
    char name[1300] = "";
    int size = sizeof name;
    if (!TakeLoggerName(text.data(), &size, name) || !name[0]) {
      // A missing logger name fails with errno and the last error both cleared.
      errno = 0;
      plat::SetLastError(0);
      return -1;
    }
    provider_ = 1;
    connection_ = text.data();
    slots_[0].location = connection_;
    slots_[0].logger = name;
    std::string comp;
    if (CompanionOf(name, &comp)) {
      slots_[1].location = connection_;
      slots_[1].logger = comp;
    }
  }
  // A slot whose collection cannot be opened is reset and skipped when it is slot 1, but it fails
  // Open when it is slot 0.
  for (int i = 0; i < 2; ++i) {
    Slot& s = slots_[i];
    if (s.location.empty()) continue;
    s.collection = CreateLogCollection(location);
    const char* dir = provider_ ? "" : s.location.c_str();
    const char* conn = provider_ ? connection_.c_str() : s.location.c_str();
    if (!s.collection || s.collection->Open(conn, dir, s.logger.c_str(), "", kGenericRead) != 0) {
      uint32_t code = plat::GetLastError();
      if (s.collection) s.collection->Destroy(1);
      s.collection = nullptr;
      if (i == 1) {
        s = Slot{};
        continue;
      }
      plat::SetLastError(code);
      return -1;
    }
    if (i == 0) {
      // A second collection on slot 0's location. If it fails to open, second_ is left null and
      // Open goes on.
      second_ = CreateLogCollection(location);
      if (second_ && second_->Open(conn, dir, s.logger.c_str(), "", kGenericRead) != 0) {
        second_->Destroy(1);
        second_ = nullptr;
      }
    }
  }
  if (Load() != 0) {
    uint32_t code = plat::GetLastError();
    Close();
    // The file-not-found error is used when the load left no last error.
    plat::SetLastError(code ? code : plat::kErrFileNotFound);
    return -1;
  }
  // The first look for newer logs comes kNewerLogMs after opening.
  lastNewerCheck_ = plat::MonotonicMs();
  if (!provider_ && strncmp(location, "\\\\", 2) == 0) {
    std::string host(location + 2);
    // For "\\host\share\..." the host is the text up to the next backslash.
    host = host.substr(0, host.find('\\'));
    if (Srv_IsRequestOnly(host.c_str())) requestOnlyServer_ = host;
  }
  Dbg_CreateTrace("Store");
  return 0;
}

// Locations, logger names, the provider and the status channels are kept. The collections are
// destroyed, so Load finds no log until Open runs again.
void CLocalLogSource::Close() {
  for (Slot& s : slots_) {
    ReleaseStore(s);
    if (s.collection) s.collection->Destroy(1);
    s.collection = nullptr;
    s.record.clear();
    s.channels.clear();
  }
  if (second_) second_->Destroy(1);
  second_ = nullptr;
  sections_.clear();
}

// Skips the scan when the record count is unchanged. Otherwise it walks back from the last record
// to the first readable one that has the record marker and, in a significant-change log, a nonzero
// level. newest stays -1 when none qualifies, and -2 means the count could not be read.
void CLocalLogSource::FindNewestRecord(Slot& s) {
  if (!s.store) {
    s.newest = -1;
    return;
  }
  int n = s.store->GetNoLogs(&s.header);
  if (n < 0) {
    s.newest = -2;
    return;
  }
  if (n == s.lastCount) return;
  s.lastCount = n;
  s.newest = -1;
  const uint32_t rl = s.header.recordLength;
  for (int i = n - 1; i >= 0; --i) {
    if (s.store->ReadLog(i, &s.header, s.record.data(), static_cast<int>(rl), 0, nullptr, nullptr, 0, 0) != 0) continue;
    LogRecord r;
    // The record header is copied out of the byte buffer rather than read in place.
    memcpy(&r, s.record.data(), sizeof r);
    if (r.marker != kLogRecordMarker || (s.header.significantChange && r.level == 0)) continue;
    s.newest = i;
    s.recordTime = TimeStamp{r.seconds, r.milliseconds, r.microseconds};
    return;
  }
}

// Looks at the list slot (slot 1 when it has a store) for a block whose prefix is exactly "LS",
// with case, unlike PrefixEquals.
bool CLocalLogSource::HasLsBlock() const {
  const Slot& s = slots_[ListSlot()];
  if (!s.store) return false;
  for (int b = 0; b < s.header.blockCount && b < kLogMaxBlocks; ++b)
    if (s.header.blocks[b].prefix[0] == 'L' && s.header.blocks[b].prefix[1] == 'S') return true;
  return false;
}

void CLocalLogSource::RefreshStatusChannels() {
  TimeStamp now;
  Time_NowLocal(&now);
  for (int si = 0; si < 2; ++si) {
    const Slot& s = slots_[si];
    // Slot si's channels start at si * kLogStatusChannels. The helpers drop any channel number
    // above the slot's own count.
    int base = si * kLogStatusChannels;
    int count = si == 0 ? kLogStatusChannels : kStatusChannels - kLogStatusChannels;
    auto digital = [&](int ch, uint32_t state) {
      if (ch <= count) status_[base + ch - 1].flags = state & 1;
    };
    auto analog = [&](int ch, float v) {
      if (ch <= count) {
        status_[base + ch - 1].flags = 0x80;
        status_[base + ch - 1].value = v;
      }
    };
    auto texts = [&](int ch, const std::string& high, const std::string* low) {
      if (ch > count) return;
      ChannelConfig& c = status_[base + ch - 1].config;
      memset(c.digital.HighStateText, 0, kChannelTextLen);
      memcpy(c.digital.HighStateText, high.data(), std::min<size_t>(high.size(), kChannelTextLen));
      if (low) {
        memset(c.digital.LowStateText, 0, kChannelTextLen);
        memcpy(c.digital.LowStateText, low->data(), std::min<size_t>(low->size(), kChannelTextLen));
      }
    };
    digital(kLsStatus, s.store ? 1 : 0);
    // The location's last six components (the logger's name for a database).
    std::vector<std::string> parts;
    if (provider_) {
      parts.push_back(s.logger);
    } else {
      std::string part;
      // Empty components are dropped, so "/data/a/b" fills kLsDirectory1 to kLsDirectory1 + 2 with
      // "data", "a", "b".
      for (char c : s.location + "/") {
        if (c == '/') {
          if (!part.empty()) parts.push_back(part);
          part.clear();
        } else {
          part += c;
        }
      }
      if (parts.size() > 6) parts.erase(parts.begin(), parts.end() - 6);
    }
    for (size_t i = 0; i < parts.size(); ++i) texts(kLsDirectory1 + static_cast<int>(i), parts[i], &parts[i]);
    size_t stamp = FindLogNameStamp(s.logName);
    // The prefix is the log name before its stamp, or empty when no stamp is found.
    std::string prefix = stamp == std::string::npos ? std::string() : s.logName.substr(0, stamp);
    texts(kLsPrefix, prefix, &prefix);
    digital(kLsType, provider_ ? 1 : 0);
    digital(kLsActivity, 1);
    // A stop time of zero seconds means the log is still being written.
    texts(kLsActivity, !s.store ? "Not Started" : s.logStop.seconds == 0 ? "Logging" : "Finished", nullptr);
    digital(kLsError, 0);
    digital(kLsResetCounts, 0);
    bool rec = s.store && s.newest >= 0;
    analog(kLsDateLastWrite, rec ? LogStatus_DateValue(s.recordTime.seconds) : 0);
    analog(kLsTimeLastWrite, rec ? LogStatus_TimeValue(s.recordTime.seconds) : 0);
    analog(kLsSecondsSinceWrite, rec ? static_cast<float>(now.seconds - s.recordTime.seconds) : 0);
    int n = s.lastCount > 0 ? s.lastCount : 0;
    analog(kLsWrites, static_cast<float>(n));
    // Computed in double so that a large count times the record length does not overflow an int.
    analog(kLsBytesWritten, static_cast<float>(static_cast<double>(n) * s.header.recordLength));
    // Reads and bytes read are counted only for slot 0.
    analog(kLsReads, si == 0 ? static_cast<float>(requests_) : 0);
    analog(kLsBytesRead, si == 0 ? static_cast<float>(replyBytes_) : 0);
    analog(kLsRealTimeLog, static_cast<float>(s.logNumber));
    analog(kLsRealTimeDate, s.store ? LogStatus_DateValue(s.logTime.seconds) : 0);
    analog(kLsRealTimeTime, s.store ? LogStatus_TimeValue(s.logTime.seconds) : 0);
    for (int ch = kLsLagLog; ch <= kLsIncomplete; ++ch) analog(ch, 0);
  }
  statusTime_ = now;
}

void CLocalLogSource::Refresh() {
  int64_t now = plat::MonotonicMs();
  bool closing = CloseAfterRequest();
  // At most one refresh per kRefreshMs, except when every request ends by closing the logs.
  if (!closing && lastRefresh_ != 0 && now - lastRefresh_ < kRefreshMs) return;
  lastRefresh_ = now;
  if (!slots_[0].store) {
    Load();
    lastNewerCheck_ = now;
  } else if (now - lastNewerCheck_ >= kNewerLogMs) {
    lastNewerCheck_ = now;
    for (Slot& s : slots_) {
      if (!s.collection) continue;
      char name[1300] = "";  // left as it is when no log is found
      int size = sizeof name;
      TimeStamp start{}, stop{};
      // A slot reloads when it has no store or when its collection's newest log starts later than
      // the open one. Otherwise the open log's stop time is updated.
      if (!s.store ||
          (s.collection->FindNewest(name, &size, &start, &stop, 1) == 1 && Time_DiffMs(start, s.logTime) > 0))
        LoadSlot(s);
      else if (s.logName == name)
        s.logStop = stop;
    }
  }
  // Newest records and status channels are refreshed on every call that passes the rate limit.
  for (Slot& s : slots_) FindNewestRecord(s);
  RefreshStatusChannels();
}

// Returns the first block of slot si whose prefix matches without case and whose channel range
// holds the channel. Blocks whose first channel is 0 are skipped.
int CLocalLogSource::FindBlock(int si, const std::string& prefix, int channel) const {
  const Slot& s = slots_[si];
  if (!s.store) return -1;
  for (int b = 0; b < s.header.blockCount && b < kLogMaxBlocks; ++b) {
    const LogBlockDescriptor& d = s.header.blocks[b];
    if (PrefixEquals(d.prefix, prefix) && d.firstChannel != 0 && channel >= d.firstChannel && channel <= d.lastChannel)
      return b;
  }
  return -1;
}
