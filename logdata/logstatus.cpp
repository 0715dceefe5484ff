// Logger status channels of the "logst" pseudo device.
#include "logdata/logstatus.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cdxlib/shm/datamodule.h"
#include "cdxlib/runtime/syserr.h"
#include "cdxlib/sys/timestamp.h"
#include "cdxlib/runtime/valwrite.h"
#include "logdata/logstore.h"
#include "platform/sync.h"

namespace {

// One entry per channel of the table. Digital channels take high and low as their state-1 and
// state-0 texts; analog channels take high as units and leave low null.
struct ChannelText {
  const char* shortName;
  const char* description;
  const char* high;  // state-1 text, or the units of an analog channel
  const char* low;
};

// Channels 1..32 of a logger's block: 12 digital, then 20 analog.
const ChannelText kChannels[kLogStatusChannels] = {
    {"STATUS", "STATUS", "ENABLED", "DISABLED"},
    {"DIRECTORY1", "DIRECTORY1", "N/A", "N/A"},
    {"DIRECTORY2", "DIRECTORY2", "N/A", "N/A"},
    {"DIRECTORY3", "DIRECTORY3", "N/A", "N/A"},
    {"DIRECTORY4", "DIRECTORY4", "N/A", "N/A"},
    {"DIRECTORY5", "DIRECTORY5", "N/A", "N/A"},
    {"DIRECTORY6", "DIRECTORY6", "N/A", "N/A"},
    {"PREFIX", "FILE/TABLE PREFIX", "N/A", "N/A"},
    {"TYPE", "STORAGE TYPE", "DATABASE", "FILE"},
    {"ACTIVITY", "ACTIVITY", "Not Started", "N/A"},
    {"ERROR", "ERROR MESSAGE", "ERROR", "NONE"},
    {"RESET CNTS", "RESET COUNTS", "RESET", "NORESET"},
    {"DATE LST W", "DATE OF LAST WRITE", "", nullptr},
    {"TIME LST W", "TIME OF LAST WRITE", "", nullptr},
    {"SEC LAST W", "TIME SINCE LAST WRITE", "SECS", nullptr},
    {"NO WRITES", "NO OF WRITE REQUESTS", "", nullptr},
    {"BYTES WRIT", "NO BYTES WRITTEN", "BYTES", nullptr},
    {"NO READ", "NO OF READ REQUESTS", "", nullptr},
    {"BYTES READ", "NO BYTES READ", "BYTES", nullptr},
    {"R-T LOG NO", "REAL-TIME LOG NUMBER", "", nullptr},
    {"R-T LOG DT", "REAL-TIME LOG DATE", "YYMMDD", nullptr},
    {"R-T LOG TM", "REAL-TIME LOG TIME", "HHMNSS", nullptr},
    {"LAG LOG NO", "LAG LOG NUMBER", "", nullptr},
    {"LAG LOG DT", "LAG LOG DATE", "YYMMDD", nullptr},
    {"LAG LOG TM", "LAG LOG TIME", "HHMNSS", nullptr},
    {"HIS LOG NO", "HISTORICAL LOG NUMBER", "", nullptr},
    {"HIS LOG DT", "HISTORICAL LOG DATE", "YYMMDD", nullptr},
    {"HIS LOG TM", "HISTORICAL LOG TIME", "HHMNSS", nullptr},
    {"EXPIRY DT", "EXPIRY DATE", "YYMNDD", nullptr},
    {"EXPIRY TM", "EXPIRY TIME", "HHMNSS", nullptr},
    {"SEC TO EXP", "TIME TO EXPIRY", "HRS", nullptr},
    {"NO INCOMPL", "NO OF INCOMPLETE PUBS", "", nullptr},
};

// Indexed by the logger record's activity code, 0 to 5; LogStatus_ActivityText gives "Unknown" for
// any other code.
const char* const kActivity[] = {"Not Started",      "Finished Successfully", "Finished In Error",
                                 "Preparing to Log", "Waiting to Start",      "Logging"};

// Zero-fills the whole field, then copies at most `size` characters. A null text leaves the field
// all zero. A text of `size` characters or more is cut and carries no terminator.
void PutText(char* field, size_t size, const char* text) {
  memset(field, 0, size);
  size_t n = strnlen(text ? text : "", size);
  memcpy(field, text ? text : "", n);
}

// The local copy has one spare zeroed byte, so a field filled to kChannelTextLen still compares as
// a terminated string.
bool SameText(const char* field, size_t size, const char* text) {
  char a[kChannelTextLen + 1] = {};
  memcpy(a, field, size < kChannelTextLen ? size : kChannelTextLen);
  return strncmp(a, text, kChannelTextLen) == 0;
}

// The process's status block.
struct StatusBlock {
  // Recursive because Setup, PublishLoggerStatus and most setters call LogStatus_Flush while
  // already holding the lock, and Flush locks again.
  std::recursive_mutex mu;
  // Every public operation but Setup returns early while this is false. Setup sets it only after
  // it succeeds, and Stop clears it.
  bool setUp = false;
  bool flushed = false;  // the first flush forces every value
  // 1-based logger number. It picks the block of kLogStatusChannels channels that starts at
  // kLogStatusChannels*(logger-1)+1.
  int logger = 0;
  LoggerRecord record{};
  // The driver's two-character prefix plus a terminator. It names both modules and the value
  // writes.
  char prefix[3] = {};
  DataModuleHeader* values = nullptr;
  DataModuleHeader* conf = nullptr;
  // Indexed by channel-1 for digital channels; analog channels go through Analog().
  uint32_t digital[kLogStatusDigital] = {};
  float analog[kLogStatusAnalog] = {};
  int64_t lastWriteTick = 0;  // 0: no write yet
  // Seconds of expiry; 0 makes the hours-to-expiry channel read 0.
  int32_t expiry = 0;
};

// Function-local static, so there is one block per process, built on first use.
StatusBlock& Block() {
  static StatusBlock b;
  return b;
}

// Maps a 1-based channel number past the digital ones onto the analog array. With the table's 12
// digital channels, channel 13 maps to analog[0] and channel 32 to analog[19].
float& Analog(StatusBlock& b, int channel) { return b.analog[channel - kLogStatusDigital - 1]; }

// Record of channel `index` of the block in the configuration module.
ChannelConfig* ConfRecord(StatusBlock& b, int index) {
  // Byte offset of the record in the module's data area. For logger 2, index 1 and 32 channels, it
  // is 32 records in.
  uint8_t* data = reinterpret_cast<uint8_t*>(b.conf) + kDmDataOffset;
  uint32_t at = static_cast<uint32_t>(kLogStatusChannels * (b.logger - 1) + index - 1) * kDrvChannelConfigSize;
  // Null when the record would end past the module's data bound, so callers skip that channel.
  if (at + kDrvChannelConfigSize > DM_DataBound(b.conf)) return nullptr;
  return reinterpret_cast<ChannelConfig*>(data + at);
}

// Puts the current local time into the values module's header stamp. It follows each change to the
// configuration records.
void StampValues(StatusBlock& b) {
  auto* h = reinterpret_cast<DriverValuesHeader*>(reinterpret_cast<uint8_t*>(b.values) + kDmDataOffset);
  TimeStamp now;
  Time_NowLocal(&now);
  memcpy(&h->stamp, &now, sizeof now);
}

// The live record of the block's logger, else the copy taken at set-up.
const LoggerRecord& LiveRecord(StatusBlock& b) {
  // The copy is refreshed only when the table opens and the slot still holds a logger of the same
  // name (any case). A slot taken over by another logger leaves the set-up copy in place.
  if (Drv_OpenLoggerTable() == 0) {
    if (LoggerRecord* r = Drv_GetLogger(b.logger)) {
      if (strncasecmp(r->name, b.record.name, sizeof r->name) == 0) b.record = *r;
    }
  }
  return b.record;
}

// Writes the date to `dateChannel` and the time to the channel after it, so each date channel must
// be followed by its time channel. Seconds 0 gives 0 for both.
void SetDate(StatusBlock& b, int dateChannel, int32_t seconds) {
  Analog(b, dateChannel) = LogStatus_DateValue(seconds);
  Analog(b, dateChannel + 1) = LogStatus_TimeValue(seconds);
}

}  // namespace

// The record is zeroed first, so an index outside 1..kLogStatusChannels leaves an empty record.
// The tag is the four-digit logger number plus the short name: logger 7, index 1 gives
// "0007_STATUS".
void LogStatus_MakeChannel(int loggerNumber, int index, ChannelConfig* out) {
  memset(out, 0, sizeof *out);
  if (index < 1 || index > kLogStatusChannels) return;
  const ChannelText& t = kChannels[index - 1];
  char tag[32];
  snprintf(tag, sizeof tag, "%04d_%s", loggerNumber, t.shortName);
  Chan_SetTag(out, tag);
  Chan_SetDescription(out, t.description);
  // Output kinds: the values are written into the channels by the value
  // writes, which take outputs only.
  if (index <= kLogStatusDigital) {
    out->Type = kKindDO;
    Chan_SetFlag(out, kDiEnable, true);
    PutText(out->digital.HighStateText, kChannelTextLen, t.high);
    PutText(out->digital.LowStateText, kChannelTextLen, t.low);
  } else {
    out->Type = kKindAO;
    Chan_SetFlag(out, kAiEnable, true);
    Chan_SetUnits(out, t.high);
  }
}

// Number of channels Setup builds, taken from the first five characters of the type text (any
// case). Channels past this count are zeroed.
int LogStatus_RecordCount(const char* typeText) {
  if (typeText && strncasecmp(typeText, "repub", 5) == 0) return 32;
  if (typeText && strncasecmp(typeText, "resub", 5) == 0) return 31;
  return 25;
}

const char* LogStatus_ActivityText(int activity) {
  return activity >= 0 && activity <= 5 ? kActivity[activity] : "Unknown";
}

// Packs the GMT date as YYMMDD. tm_year 105, tm_mon 0 and tm_mday 9 give 5*10000 + 1*100 + 9 =
// 50109.
float LogStatus_DateValue(int32_t seconds) {
  if (seconds == 0) return 0;
  struct tm* t = Time_GmTime(seconds);
  return static_cast<float>((t->tm_year % 100) * 10000 + (t->tm_mon + 1) * 100 + t->tm_mday);
}

// Packs the GMT time as HHMMSS: 13:05:09 gives 130509.
float LogStatus_TimeValue(int32_t seconds) {
  if (seconds == 0) return 0;
  struct tm* t = Time_GmTime(seconds);
  return static_cast<float>(t->tm_hour * 10000 + t->tm_min * 100 + t->tm_sec);
}

bool LogStatus_IsSetUp() {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  return b.setUp;
}

// Needs the "logst" driver and a values module of kind 8 that holds at least
// kLogStatusChannels*loggerNumber values; logger 3 needs 96. The configuration module must hold
// that many records. Any failure returns -1.
int LogStatus_Setup(int loggerNumber, const LoggerRecord* logger) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (loggerNumber < 1 || !logger) return -1;
  DriverRecord* d = Drv_FindDriver("logst");
  if (!d) return -1;
  char prefix[3] = {d->prefix[0], d->prefix[1], 0};
  DataModuleHeader* values = Drv_OpenDataModule(prefix);
  if (!values) return -1;
  auto* vh = reinterpret_cast<const DriverValuesHeader*>(reinterpret_cast<uint8_t*>(values) + kDmDataOffset);
  uint32_t need = static_cast<uint32_t>(kLogStatusChannels) * static_cast<uint32_t>(loggerNumber);
  if (DM_DataBound(values) < sizeof(DriverValuesHeader) || vh->valueKind != 8 || vh->channelCount < need ||
      DM_DataBound(values) < Drv_ValuesDataSize(need, 8, false))
    return -1;
  DataModuleHeader* conf = Drv_OpenConfModule(prefix);
  if (!conf || DM_DataBound(conf) < need * kDrvChannelConfigSize) return -1;

  // The state is reset and pointed at the new modules before the configuration lock is taken.
  b.flushed = false;
  memset(b.digital, 0, sizeof b.digital);
  memset(b.analog, 0, sizeof b.analog);
  b.lastWriteTick = 0;
  b.expiry = 0;
  b.logger = loggerNumber;
  b.record = *logger;
  memcpy(b.prefix, prefix, 3);
  b.values = values;
  b.conf = conf;
  // Configuration records are written only while the module is locked.
  if (DM_Lock(conf) != 0) return -1;
  int made = LogStatus_RecordCount(logger->typeText);
  // Records past the type's count are zeroed, so no channel of a logger that held this slot before
  // is left behind.
  for (int i = 1; i <= kLogStatusChannels; ++i) {
    ChannelConfig* rec = ConfRecord(b, i);
    if (!rec) continue;
    if (i <= made)
      LogStatus_MakeChannel(loggerNumber, i, rec);
    else
      memset(rec, 0, sizeof *rec);
  }
  // Stamp and notify before unlocking. `flushed` is false here, so the flush below forces every
  // value of the block.
  StampValues(b);
  DM_Notify(conf, 0);
  DM_Unlock(conf);
  b.setUp = true;
  LogStatus_Flush();
  return 0;
}

// A database location shows the logger's name on DIRECTORY1. A file location splits `directory` on
// either slash, drops empty parts and shows the last six, in order, on DIRECTORY1 onward.
void PublishLoggerStatus(const char* location, const char* directory, const char* namePrefix) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp || DM_Lock(b.conf) != 0) return;
  bool database = GetProviderKind(location) != kProviderFiles;
  // The same text goes into both state texts, so the channel shows it whatever its state.
  auto setTexts = [&](int channel, const char* text) {
    if (ChannelConfig* rec = ConfRecord(b, channel)) {
      PutText(rec->digital.HighStateText, kChannelTextLen, text);
      PutText(rec->digital.LowStateText, kChannelTextLen, text);
    }
  };
  if (database) {
    setTexts(kLsDirectory1, LiveRecord(b).name);
  } else {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = directory ? directory : "";; ++p) {
      if (*p == '\\' || *p == '/' || *p == '\0') {
        if (!part.empty()) parts.push_back(part);
        part.clear();
        if (!*p) break;
      } else {
        part += *p;
      }
    }
    // Keeps only the last six parts: with 8 parts, parts 2..7 go to DIRECTORY1..6.
    size_t from = parts.size() > 6 ? parts.size() - 6 : 0;
    for (size_t i = from; i < parts.size(); ++i) setTexts(kLsDirectory1 + static_cast<int>(i - from), parts[i].c_str());
  }
  // An empty or null prefix leaves the text already shown.
  if (namePrefix && *namePrefix) setTexts(kLsPrefix, namePrefix);
  // TYPE state 1 shows "DATABASE" and state 0 shows "FILE".
  b.digital[kLsType - 1] = database ? 1 : 0;
  StampValues(b);
  DM_Notify(b.conf, 0);
  DM_Unlock(b.conf);
  LogStatus_Flush();
}

// Under the configuration lock, refreshes status, error, real-time log number, activity, seconds
// since the last write and hours to expiry. It then writes the whole digital and analog block.
void LogStatus_Flush() {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp || DM_Lock(b.conf) != 0) return;
  const LoggerRecord& r = LiveRecord(b);
  bool changed = false;
  b.digital[kLsStatus - 1] = r.enabled ? 1 : 0;
  char status[256] = "";
  // The error channel is in state 1 only when a non-empty status text exists. The text is
  // rewritten only when it differs, so the module is not stamped and notified for nothing.
  bool hasText = SysErr_FindStatusText(kSysErrTypeLogger, r.name, status, sizeof status) && status[0];
  b.digital[kLsError - 1] = hasText ? 1 : 0;
  if (hasText) {
    ChannelConfig* rec = ConfRecord(b, kLsError);
    if (rec && !SameText(rec->digital.HighStateText, kChannelTextLen, status)) {
      PutText(rec->digital.HighStateText, kChannelTextLen, status);
      changed = true;
    }
  }
  // The logger record's real-time log number; 0 there (a table that does
  // not keep it) leaves the number LogStatus_SetRealTime gave.
  if (r.realTimeLog != 0) Analog(b, kLsRealTimeLog) = static_cast<float>(r.realTimeLog);
  // ACTIVITY is held in state 1, so its high-state text carries the activity name.
  b.digital[kLsActivity - 1] = 1;
  const char* activity = LogStatus_ActivityText(r.activity);
  ChannelConfig* act = ConfRecord(b, kLsActivity);
  if (act && !SameText(act->digital.HighStateText, kChannelTextLen, activity)) {
    PutText(act->digital.HighStateText, kChannelTextLen, activity);
    changed = true;
  }
  if (changed) {
    StampValues(b);
    DM_Notify(b.conf, 0);
  }
  // Whole seconds by integer division of the millisecond ticks: 12345 ms gives 12. No write yet
  // gives 0.
  Analog(b, kLsSecondsSinceWrite) = b.lastWriteTick ? static_cast<float>((plat::MonotonicMs() - b.lastWriteTick) / 1000)
                                                    : 0.0f;
  TimeStamp now;
  Time_NowLocal(&now);
  // Hours as a fraction, negative once expiry has passed: 5400 seconds left gives 1.5.
  Analog(b, kLsHoursToExpiry) = b.expiry ? static_cast<float>(static_cast<double>(b.expiry - now.seconds) / 3600.0)
                                         : 0.0f;
  DM_Unlock(b.conf);

  // RESET CNTS is always written back as 0.
  b.digital[kLsResetCounts - 1] = 0;
  // First channel of the block: logger 2 gives 33. The digital channels run 33..44 and the analog
  // ones 45..64.
  int first = kLogStatusChannels * (b.logger - 1) + 1;
  // The first flush after Setup uses the force writes; later flushes use the plain value writes.
  if (!b.flushed) {
    Val_ForceDigital(b.prefix, first, first + kLogStatusDigital - 1, b.digital);
    Val_ForceAnalog(b.prefix, first + kLogStatusDigital, first + kLogStatusChannels - 1, b.analog);
    b.flushed = true;
  } else {
    Val_WriteDigital(b.prefix, first, first + kLogStatusDigital - 1, b.digital);
    Val_WriteAnalog(b.prefix, first + kLogStatusDigital, first + kLogStatusChannels - 1, b.analog);
  }
}

// Counts the write, records its local date and time, and starts the seconds-since-write clock. A
// tick of 0 would read as "no write yet", so it is moved to 1.
void LogStatus_AddWrite(uint32_t bytes) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  Analog(b, kLsWrites) += 1;
  Analog(b, kLsBytesWritten) += static_cast<float>(bytes);
  TimeStamp now;
  Time_NowLocal(&now);
  SetDate(b, kLsDateLastWrite, now.seconds);
  b.lastWriteTick = plat::MonotonicMs();
  if (b.lastWriteTick == 0) b.lastWriteTick = 1;
  LogStatus_Flush();
}

// Does not flush, so the read counts appear at the next flush.
void LogStatus_AddRead(uint32_t bytes) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  Analog(b, kLsReads) += 1;
  Analog(b, kLsBytesRead) += static_cast<float>(bytes);
}

// Clears the four counters. The date and time of the last write, and its tick, are kept.
void LogStatus_ResetCounts() {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  Analog(b, kLsWrites) = Analog(b, kLsBytesWritten) = Analog(b, kLsReads) = Analog(b, kLsBytesRead) = 0;
  LogStatus_Flush();
}

// A zero number or start leaves the values shown before.
void LogStatus_SetRealTime(int logNumber, int32_t start) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  if (logNumber != 0) Analog(b, kLsRealTimeLog) = static_cast<float>(logNumber);
  if (start != 0) SetDate(b, kLsRealTimeDate, start);
  LogStatus_Flush();
}

// Unlike SetRealTime, zeros are written as given, so seconds 0 clears the date and time.
void LogStatus_SetLag(int logNumber, int32_t seconds) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  Analog(b, kLsLagLog) = static_cast<float>(logNumber);
  SetDate(b, kLsLagDate, seconds);
  LogStatus_Flush();
}

void LogStatus_SetHistorical(int logNumber, int32_t seconds) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  Analog(b, kLsHistoricalLog) = static_cast<float>(logNumber);
  SetDate(b, kLsHistoricalDate, seconds);
  LogStatus_Flush();
}

// Seconds 0 clears the expiry date, time and hours-to-expiry channels.
void LogStatus_SetExpiry(int32_t seconds) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  b.expiry = seconds;
  SetDate(b, kLsExpiryDate, seconds);
  LogStatus_Flush();
}

void LogStatus_SetIncomplete(int count) {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  Analog(b, kLsIncomplete) = static_cast<float>(count);
  LogStatus_Flush();
}

// Clearing the tick makes the last flush show 0 seconds since the last write. That flush runs
// while `setUp` is still true; after it, every operation but Setup does nothing.
void LogStatus_Stop() {
  StatusBlock& b = Block();
  std::lock_guard<std::recursive_mutex> guard(b.mu);
  if (!b.setUp) return;
  b.lastWriteTick = 0;
  LogStatus_Flush();
  b.setUp = false;
}
