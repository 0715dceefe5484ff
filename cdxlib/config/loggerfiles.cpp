/*
 * Loads, checks and saves logger records (standard loggers, republishers and resubscribers) kept
 * in a logger directory as a binary file "<name>_<number>" and/or an XML file
 * "<name>_<number>.xml". Loading reads the XML file when XML reading is on for the directory and
 * that file exists; otherwise it reads the raw bytes. Saving picks binary, XML or both from the
 * directory's write option. It runs a dry XML build before the binary file is replaced, stamps the
 * root's "config", writes the XML and its schema, and then appends one history line per changed
 * item. Reading XML gathers a comma-delimited list of the item names found, which the validators
 * check against the items the record's own settings make necessary. Errors travel through the
 * platform last-error and the XML error state, which several steps save and restore around side
 * work.
 */
#include "cdxlib/config/loggerfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/memory/typedmem.h"
#include "base/structs/structs_item.h"
#include "cdxlib/config/history.h"
#include "cdxlib/config/loggertypes.h"
#include "cdxlib/config/xmlconfig.h"
#include "cdxlib/config/configfiles.h"
#include "cdxlib/shm/drvtables.h"
#include "cdxlib/xml/xmldoc.h"
#include "cdxlib/config/xmlschema.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

// A logger name names a file in the logger directory: no path separators.
// False with 87 for no name, 123 for one that is no plain name.
bool ValidName(const char* name) {
  if (!name || !*name) return plat::Fail(plat::kErrInvalidParameter), false;
  return plat::CheckPlainName(name) == 0;
}

// Example: dir "/cfg/log", name "stand" and number 3 give "/cfg/log/stand_3". A '/' is added only
// when dir lacks one, and an empty dir gives the relative "stand_3".
std::string FileBase(const char* dir, const char* name, int number) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name + "_" + std::to_string(number);
}

// The source label for XML error reports, such as "Logger stand_3".
std::string Source(const char* name, int number) {
  return "Logger " + std::string(name) + "_" + std::to_string(number);
}

// Fails with getcwd's errno, for example when the path does not fit the 4096-byte buffer.
bool CurrentDir(std::string* out) {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return plat::FailErrno(errno), false;
  *out = buf;
  return true;
}

// -1 with the system error of a failed call, keeping it across close().
int FailKeep(int fd) {
  // Read before close() because close can overwrite the error the caller is failing with.
  const uint32_t code = plat::GetLastError();
  if (fd >= 0) ::close(fd);
  plat::Fail(code);
  return -1;
}

// Checks names in order; false at the first one missing.
class Required {
 public:
  // Keeps only the pointer, so the list must outlive this object.
  explicit Required(const char* list) : list_(list) {}
  // Stops at the first missing name; Cfg_CheckLoggerRequired has already recorded the "<name> tag
  // not found" error for it.
  bool operator()(std::initializer_list<const char*> names) const {
    for (const char* n : names)
      if (Cfg_CheckLoggerRequired(list_, n) != 0) return false;
    return true;
  }
  // For names built at run time, such as "LogChannels.3.Lag".
  bool operator()(const std::string& name) const { return Cfg_CheckLoggerRequired(list_, name.c_str()) == 0; }

 private:
  const char* list_;
};

// Values of the storage and type selector fields; any other value requires neither the file items
// nor the database items.
constexpr uint8_t kFile = 0, kDatabase = 1;

// Demands items in a fixed order, with each condition read from fields of the record already
// decoded. It returns -1 at the first missing item (error set) or 0 when all required items are
// present.
int ValidateStand(const Required& need, const StandardLogger& s) {
  if (!need({"Name", "Autostart", "Storage", "Type"})) return -1;
  // A Type outside these four needs none of the type-specific rate or event items.
  enum { kPeriod = 0, kPeriodEvent = 1, kEvent = 2, kRateOfChange = 3 };
  if (s.Type == kPeriod && !need({"PeriodPreEventRate"})) return -1;
  if (s.Type == kPeriodEvent) {
    if (!need({"PeriodPreEventRate", "EventLogs"})) return -1;
    if (s.EventLogs != 0 && !need({"EventRate"})) return -1;
  }
  if (s.Type == kEvent) {
    if (!need({"PreEventLogs", "PostEventLogs"})) return -1;
    if (s.EventLogs != 0 && !need({"EventRate"})) return -1;
  }
  if (!need({"StartMode", "StartTime", "StopTime", "Delete"})) return -1;
  if (s.Delete && !need({"DeleteOlderThan"})) return -1;
  if (!need({"Cycle"})) return -1;
  if (s.Cycle != 0 && !need({"CycleEvery", "CycleMode", "CycleLogFor"})) return -1;
  // Every one of the kLoggerChannels slots needs all seven items, e.g.
  // "LogChannels.0.Range.Prefix" through "LogChannels.0.Lag".
  for (int i = 0; i < kLoggerChannels; ++i) {
    const std::string p = "LogChannels." + std::to_string(i) + ".";
    for (const char* item : {"Range.Prefix", "Range.From", "Range.To", "Tags.From", "Tags.To", "Average", "Lag"})
      if (!need(p + item)) return -1;
  }
  // Event channel slots are required only by the two event-driven types, with five items each.
  if (s.Type == kPeriodEvent || s.Type == kEvent) {
    for (int i = 0; i < kLoggerChannels; ++i) {
      const std::string p = "EventChannels." + std::to_string(i) + ".";
      for (const char* item : {"Range.Prefix", "Range.From", "Range.To", "Tags.From", "Tags.To"})
        if (!need(p + item)) return -1;
    }
  }
  if (s.Type == kRateOfChange) {
    if (!need({"RofCTriggerChannel.Prefix", "RofCTriggerChannel.Number", "RofCTriggerTag", "RateofChangeType"}))
      return -1;
    if (s.RateofChangeType == kFile &&
        !need({"RateofChangeChannel.Prefix", "RateofChangeChannel.Number", "RateofChangeTag"}))
      return -1;
    if (s.RateofChangeType == kDatabase && !need({"RateofChangeValue"})) return -1;
    if (!need({"RofCLaggedTriggerChannel.Prefix", "RofCLaggedTriggerChannel.Number", "RofCLaggedTriggerTag",
               "RofCRewindType"}))
      return -1;
    if (s.RofCRewindType == kFile && !need({"RofCRewindChannel.Prefix", "RofCRewindChannel.Number", "RofCRewindTag"}))
      return -1;
    if (s.RofCRewindType == kDatabase && !need({"RofCRewindValue"})) return -1;
  }
  if (!need({"TextLogging", "BufferSize", "WritetoDiskRate", "LogByTag", "Directory"})) return -1;
  if (s.Storage == kDatabase) {
    if (!need({"Database", "Replicate"})) return -1;
    if (s.Replicate) {
      if (!need({"ReplicationTarget", "DropMerge"})) return -1;
      if (s.DropMerge && !need({"DropMergeCylce"})) return -1;
    }
  }
  if (!need({"DiskSpaceChecking"})) return -1;
  if (s.DiskSpaceChecking && !need({"DiskSpaceThreshold"})) return -1;
  if (!need({"SaveConfigurationFile", "MarkFilesReadOnly", "DateAsTableSeqNo", "NamePrefix", "ForceDeviceScanRates",
             "WarnIfNoDeviceUpdates", "AutoEnableDevices", "DataExport"}))
    return -1;
  // Without data export, none of the export or email items is required.
  if (!s.DataExport) return 0;
  if (!need({"ExportType"})) return -1;
  enum { kRunCommand = 0, kDataExport = 1 };
  // A run-command export ends the check after its two items; an ExportType other than 0 or 1 ends
  // it with success.
  if (s.ExportType == kRunCommand) return need({"ExportCommand", "ExportParameters"}) ? 0 : -1;
  if (s.ExportType != kDataExport) return 0;
  // Every export item from ExportHeaderType to ExportHeaderUnits.
  bool inside = false;
  // Walks the standard logger's field table in declaration order, so the required set is every
  // field from ExportHeaderType through ExportHeaderUnits as laid out in the struct; the table
  // ends at a null name.
  for (const StructsField* f = cfg_type_logger_stand.args[0].fields; f->name; ++f) {
    if (!strcmp(f->name, "ExportHeaderType")) inside = true;
    if (inside && !need(std::string(f->name))) return -1;
    if (!strcmp(f->name, "ExportHeaderUnits")) break;
  }
  if (!need({"UseEmail"})) return -1;
  if (!s.UseEmail) return 0;
  if (!need({"EmailUseMAPI"})) return -1;
  if (s.EmailUseMAPI) {
    if (!need({"EmailMAPIProfile", "EmailLogOnAs"})) return -1;
    if (!s.EmailLogOnAs && !need({"EmailMAPIPassword"})) return -1;
    if (s.EmailLogOnAs && !need({"EmailNTUser", "EmailNTDomain", "EmailNTPassword"})) return -1;
  } else {
    if (!need({"EmailSMTPSender", "EmailSMTPSenderBox", "EmailSMTPHost", "EmailSMTPPort", "EmailSMTPEncryption",
               "EmailUseSMTPLogin"}))
      return -1;
    if (s.EmailUseSMTPLogin && !need({"EmailSMTPLogin", "EmailSMTPPassword"})) return -1;
  }
  return need({"EmailSubject", "EmailText", "EmailSendFile", "EmailAttachFile", "EmailDeleteFile"}) ? 0 : -1;
}

// Same scheme for a republisher: source and destination storage each select their file items (with
// login credentials when the login flag is set) or their database item.
int ValidateRepub(const Required& need, const Republisher& r) {
  if (!need({"Name", "SourceLogger", "SourceStorage"})) return -1;
  if (r.SourceStorage == kFile) {
    if (!need({"SourceDirectory", "SourceLogin"})) return -1;
    if (r.SourceLogin && !need({"SourceLoginUserName", "SourceLoginPassword"})) return -1;
  }
  if (r.SourceStorage == kDatabase && !need({"SourceDatabase"})) return -1;
  if (!need({"SourcePrefix", "DestinationConnectionType", "DestinationServer", "DestinationStorage"})) return -1;
  if (r.DestinationStorage == kFile) {
    if (!need({"DestinationDirectory", "DestinationLogin", "DestinationMarkFilesReadOnly"})) return -1;
    if (r.DestinationLogin && !need({"DestinationLoginUserName", "DestinationLoginPassword"})) return -1;
  }
  if (r.DestinationStorage == kDatabase && !need({"DestinationDatabase"})) return -1;
  if (!need({"DestinationPrefix", "DestinationUpdatesToTextLogs", "Autostart", "UpdateRate", "StartTime", "StopTime",
             "Cycle"}))
    return -1;
  if (r.Cycle != 0 && !need({"CycleEvery", "CyclePublishFor"})) return -1;
  if (!need({"DeleteSource"})) return -1;
  if (r.DeleteSource && !need({"DeleteSourceOlderThan"})) return -1;
  if (!need({"DeleteDestination"})) return -1;
  if (r.DeleteDestination && !need({"DeleteDestinationOlderThan"})) return -1;
  if (!need({"RenameAllocatedSubscription"})) return -1;
  if (r.RenameAllocatedSubscription && !need({"RenameLoggerName"})) return -1;
  if (!need({"BufferSize", "NetworkConnection", "ThrottleBandwidth"})) return -1;
  if (r.ThrottleBandwidth && !need({"BandwidthThrottleKbs"})) return -1;
  if (!need({"ChannelFilter"})) return -1;
  // With the filter on, each slot needs four items, e.g. "FilterChannels.2.Prefix", ".From", ".To"
  // and "FilterChannelsName.2".
  if (r.ChannelFilter) {
    for (int i = 0; i < kLoggerChannels; ++i) {
      const std::string n = std::to_string(i);
      for (const std::string& item : {"FilterChannels." + n + ".Prefix", "FilterChannels." + n + ".From",
                                      "FilterChannels." + n + ".To", "FilterChannelsName." + n})
        if (!need(item)) return -1;
    }
  }
  return 0;
}

int ValidateResub(const Required& need, const Resubscriber& r) {
  if (!need({"Name", "Autostart", "ExpiryTimeEnable"})) return -1;
  if (r.ExpiryTimeEnable && !need({"ExpiryTime"})) return -1;
  if (!need({"OverrideDestination"})) return -1;
  if (r.OverrideDestination) {
    if (!need({"DestinationDirectory", "DatabaseDestinationUse"})) return -1;
    if (r.DatabaseDestinationUse && !need({"DatabaseDestination"})) return -1;
  }
  // Each source needs GenerateAlarmOn<source>; when that flag is set, it also needs the Priority,
  // Common and Delay items. ChannelError on, for example, requires "PriorityAlarmOnChannelError",
  // "CommonAlarmOnChannelError" and "DelayAlarmOnChannelError".
  const struct {
    const char* what;
    uint8_t on;
  } sources[] = {{"ChannelAlarm", r.GenerateAlarmOnChannelAlarm},
                 {"ChannelError", r.GenerateAlarmOnChannelError},
                 {"CommTimeout", r.GenerateAlarmOnCommTimeout}};
  for (const auto& s : sources) {
    if (!need(std::string("GenerateAlarmOn") + s.what)) return -1;
    if (s.on && (!need(std::string("PriorityAlarmOn") + s.what) || !need(std::string("CommonAlarmOn") + s.what) ||
                 !need(std::string("DelayAlarmOn") + s.what)))
      return -1;
  }
  return 0;
}

// XML is used only for a known kind, with XML reading on for the directory (a result of exactly 1)
// and the XML file present; otherwise the binary file is read.
bool ReadXmlFor(const char* dir, LoggerKind kind, const std::string& xmlPath) {
  struct stat st;
  return kind != kLoggerUnknown && XmlOpt_ReadXml(dir) == 1 && ::stat(xmlPath.c_str(), &st) == 0;
}

// Parses into a zeroed buffer of the kind's size and fills the caller's record only when no XML
// error was recorded; on failure it returns xml_ReportError() and leaves the record untouched.
int LoadLoggerXml(const std::string& path, const char* name, int number, LoggerKind kind, void* record,
                  uint32_t length) {
  const StructsType* type = Cfg_LoggerType(kind);
  const uint32_t size = Cfg_LoggerSize(kind);
  XmlDocument* doc = xml_CreateDocument();
  xml_SetSource(Source(name, number).c_str());
  xml_SetContext("");
  xml_Load(doc, path.c_str());
  // A load that already recorded an error gives no root, so no items are read.
  XmlNode* root = xml_GetError() >= 0 ? xml_GetRoot(doc) : nullptr;
  XmlNode* logger = root ? xml_FindByName(root, "Logger") : nullptr;
  // Set only when no error exists yet, so an earlier error such as a parse failure is the one
  // reported.
  if (!logger && xml_GetError() >= 0) xml_SetErrorF("<Logger> tag not found");
  std::vector<unsigned char> work(size, 0);
  // Cfg_CheckLoggerRequired looks for ",Name,", so the list needs a leading comma for its first
  // name to be found.
  std::string list = ",";
  if (logger && CfgXml_ReadItems(logger, type, work.data(), &list, "<%s> %s") == 0) {
    Cfg_DeriveLoggerFields(kind, work.data(), 1);
    if (kind == kLoggerRepub) Cfg_SetLoggerPeriodChoices(reinterpret_cast<Republisher*>(work.data()));
    // The result is not checked here: a missing item records an XML error through
    // Cfg_CheckLoggerRequired, which the xml_GetError() test below turns into a failure.
    Cfg_ValidateLogger(list.c_str(), name, work.data());
  }
  xml_FreeDocument(doc);
  if (xml_GetError() < 0) return xml_ReportError();
  // Copies the shorter of the caller's length and the kind's size; bytes of a larger caller buffer
  // beyond the size keep their old contents.
  memcpy(record, work.data(), std::min<uint32_t>(length, size));
  return 0;
}

// Rewrites the enable byte of "config" in the current directory with itself
// (its change time moves), when there is one.
void TouchCwdConfig() {
  struct stat st;
  // A missing or empty "config" means there is nothing to touch.
  if (::stat("config", &st) != 0 || st.st_size < 1) return;
  const uint32_t last = plat::GetLastError();
  const int saved = errno;
  uint8_t enable = 0;
  // The byte is written back only when it could be read, so a failed load changes nothing.
  if (Cfg_LoadEnableInCwd(&enable) == 0) Cfg_SaveEnableInCwd(&enable);
  plat::SetLastError(last);
  errno = saved;
}

// One history line per item whose text changed (letter case aside), the
// items of the standard record compared in their XML-facing form; a line
// whose item name and texts reach 992 characters is left out.
void AppendHistory(const char* user, const char* dir, const char* name, int number,
                   const std::vector<unsigned char>& before, const void* record, uint32_t length) {
  const LoggerKind kind = Cfg_LoggerKind(name);
  const StructsType* type = Cfg_LoggerType(kind);
  const uint32_t size = Cfg_LoggerSize(kind);
  // A kind without a structs type, or identical bytes over the compared span, gives no history.
  if (!type || memcmp(before.data(), record, std::min<size_t>(length, before.size())) == 0) return;
  // Both records are padded to the kind's size and derived the same way, so their item texts are
  // compared in the XML-facing form.
  std::vector<unsigned char> oldRec(size, 0), newRec(size, 0);
  memcpy(oldRec.data(), before.data(), std::min<size_t>(size, before.size()));
  memcpy(newRec.data(), record, std::min<size_t>(size, length));
  Cfg_DeriveLoggerFields(kind, oldRec.data(), 0);
  Cfg_DeriveLoggerFields(kind, newRec.data(), 0);
  char** names = nullptr;
  const int n = Structs_ListItemNames(type, newRec.data(), &names, kStructsTagTemporary);
  if (n < 0) return;
  // Kind 0 opens the history without a channel-kind suffix. Hist_Append writes the logger number
  // as the "number." prefix, e.g. number 3, item "Cycle", "0" to "1" gives "... 3.Cycle 0 -> 1".
  if (Hist_Open(0, dir)) {
    for (int i = 0; i < n; ++i) {
      char* a = Structs_GetItemText(type, names[i], kStructsTagTemporary, oldRec.data());
      char* b = Structs_GetItemText(type, names[i], kStructsTagTemporary, newRec.data());
      // An item whose text cannot be produced for either record is skipped.
      if (a && b && strcasecmp(a, b) != 0 && strlen(names[i]) + strlen(a) + strlen(b) < 992)
        Hist_Append(user, number, names[i], a, b);
      if (a) TypedMem_Free(kStructsTagTemporary, a);
      if (b) TypedMem_Free(kStructsTagTemporary, b);
    }
  }
  // The name list is freed even when the history file could not be opened.
  Structs_FreeItemNames(names, n, kStructsTagTemporary);
}

}  // namespace

// Example: list ",Name,Type," and name "Type" give the key ",Type,", which is found, so the result
// is 0. The delimiters keep "Cycle" from matching "CycleEvery". A null name becomes the key ",,".
int Cfg_CheckLoggerRequired(const char* list, const char* name) {
  const std::string key = std::string(",") + (name ? name : "") + ",";
  if (list && strstr(list, key.c_str())) return 0;
  xml_SetErrorF("<%s> tag not found", name ? name : "");
  return -1;
}

// The kind comes from the name; an unknown kind requires nothing. A null list acts as an empty
// one, so every required item counts as missing.
int Cfg_ValidateLogger(const char* list, const char* name, const void* record) {
  if (!record) return -1;
  const Required need(list ? list : "");
  switch (Cfg_LoggerKind(name)) {
    case kLoggerStand: return ValidateStand(need, *static_cast<const StandardLogger*>(record));
    case kLoggerRepub: return ValidateRepub(need, *static_cast<const Republisher*>(record));
    case kLoggerResub: return ValidateResub(need, *static_cast<const Resubscriber*>(record));
    default: return 0;
  }
}

int Cfg_LoadLogger(const char* dir, const char* name, int number, void* record, uint32_t length) {
  if (!dir || !record) return plat::Fail(plat::kErrInvalidParameter), -1;
  if (plat::IsUncPath(dir ? dir : "")) return plat::Fail(plat::kErrBadNetPath), -1;
  if (!ValidName(name)) return -1;
  const LoggerKind kind = Cfg_LoggerKind(name);
  const std::string base = FileBase(dir, name, number);
  if (ReadXmlFor(dir, kind, base + ".xml")) return LoadLoggerXml(base + ".xml", name, number, kind, record, length);
  // Binary path: up to length bytes are read into the caller's record, and bytes past the end of a
  // shorter file keep their old values.
  const int fd = ::open(base.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plat::FailErrno(errno), -1;
  auto* p = static_cast<unsigned char*>(record);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // FailKeep reasserts the read's error after closing the file.
    if (n < 0) return plat::FailErrno(errno), FailKeep(fd);
    if (n == 0) break;  // a shorter file is no failure
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return 0;
}

int Cfg_LoadLoggerInCwd(const char* name, int number, void* record, uint32_t length) {
  std::string cwd;
  if (!CurrentDir(&cwd)) return -1;
  return Cfg_LoadLogger(cwd.c_str(), name, number, record, length);
}

// Looks the logger up in the driver table and loads it relative to the current directory.
int Cfg_LoadLoggerByNumber(int number, void* record, uint32_t length) {
  const LoggerRecord* l = Drv_GetLogger(number);
  if (!l) {
    // A failed lookup that left no error of its own is reported as file-not-found.
    if (plat::GetLastError() == 0) plat::Fail(plat::kErrFileNotFound);
    return -1;
  }
  // The table's name field may fill its whole width, so it is copied into a zeroed buffer one byte
  // longer to guarantee a terminator.
  char name[sizeof l->name + 1] = {};
  memcpy(name, l->name, sizeof l->name);
  return Cfg_LoadLoggerInCwd(name, number, record, length);
}

namespace {

// Builds the logger's XML file; with save false nothing is written (the
// check a save makes before it replaces the binary file).
int WriteLoggerXml(const char* dir, const char* name, int number, const void* record, uint32_t length, bool save) {
  // Builds from a zero-padded copy derived in XML-facing form, so the caller's record is never
  // changed.
  if (!dir || !record) return plat::Fail(plat::kErrInvalidParameter), -1;
  if (!ValidName(name)) return -1;
  const LoggerKind kind = Cfg_LoggerKind(name);
  const StructsType* type = Cfg_LoggerType(kind);
  if (!type) return plat::Fail(plat::kErrInvalidParameter), -1;
  std::vector<unsigned char> work(Cfg_LoggerSize(kind), 0);
  memcpy(work.data(), record, std::min<size_t>(length, work.size()));
  Cfg_DeriveLoggerFields(kind, work.data(), 0);

  XmlDocument* doc = xml_CreateDocument();
  xml_SetSource(Source(name, number).c_str());
  xml_SetContext("");
  XmlNode* root = CfgXml_NewFile(doc, "Loggers", Cfg_LoggerNamespace(name), Cfg_LoggerSchemaLocation(name));
  XmlNode* logger = root ? xml_OpenElement(doc, "Logger", root) : nullptr;
  if (logger) CfgXml_WriteItems(doc, logger, type, work.data(), false);
  xml_CloseElement(doc, logger);
  // The file is indented and saved only on a real save with no error so far; a dry run only builds
  // and checks.
  if (root && xml_GetError() >= 0 && save) {
    xml_Indent(doc, root, 0);
    xml_Save(doc, (FileBase(dir, name, number) + ".xml").c_str());
  }
  xml_FreeDocument(doc);
  if (xml_GetError() < 0) return xml_ReportError();
  // The schema is written only on a real save; a dry run ends with 0.
  return save ? Cfg_WriteLoggerSchema(dir, name, type) : 0;
}

}  // namespace

int Cfg_WriteLoggerXml(const char* dir, const char* /*user*/, const char* name, int number, const void* record,
                       uint32_t length) {
  // Another machine's share is refused before anything is built.
  if (plat::IsUncPath(dir ? dir : "")) return plat::Fail(plat::kErrBadNetPath), -1;
  return WriteLoggerXml(dir, name, number, record, length, true);
}


int Cfg_SaveLogger(const char* dir, const char* user, const char* name, int number, const void* record,
                   uint32_t length) {
  if (!dir || !record) return plat::Fail(plat::kErrInvalidParameter), -1;
  if (!ValidName(name)) return -1;
  const LoggerKind kind = Cfg_LoggerKind(name);
  const int write = XmlOpt_WriteXml(dir);
  // Example: an unknown kind is always binary only; kWriteXmlBoth writes both; kWriteXmlOnly
  // writes only XML; kWriteXmlBin writes only binary.
  const bool binary = kind == kLoggerUnknown || write == kWriteXmlBin || write == kWriteXmlBoth;
  const bool xml = kind != kLoggerUnknown && (write == kWriteXmlBoth || write == kWriteXmlOnly);
  // With the change history on, the stored record is read first; one that
  // cannot be read as XML stops the save before anything is written.
  const bool history = Hist_IsEnabled(dir);
  std::vector<unsigned char> before;
  if (history) {
    // A zeroed buffer twice the larger of the caller's length and the kind's size receives the
    // stored record.
    before.assign(std::max<size_t>(size_t{length}, Cfg_LoggerSize(kind)) * 2, 0);
    const uint32_t last = plat::GetLastError();
    // Any other load failure, such as no stored file yet, simply turns history off for this save
    // and restores the earlier error.
    if (Cfg_LoadLogger(dir, name, number, before.data(), static_cast<uint32_t>(before.size())) != 0) {
      if (plat::GetLastError() == plat::kErrXmlParse) return -1;
      before.clear();
      plat::SetLastError(last);
    }
  }
  // A record the XML file cannot hold stops the save before the binary file
  // is replaced.
  if (binary && xml && WriteLoggerXml(dir, name, number, record, length, false) != 0) return -1;
  // The binary file receives exactly length bytes from offset 0.
  if (binary && Cfg_WriteFileBytes(FileBase(dir, name, number).c_str(), 0, record, length) != 0) return -1;
  {
    // The change stamp is the "config" above the logger directory (the
    // root's), wherever the process works.
    const uint32_t last = plat::GetLastError();
    // A failed touch does not fail the save; the earlier error is put back.
    Hist_TouchConfig(dir);
    plat::SetLastError(last);
  }
  if (xml && Cfg_WriteLoggerXml(dir, user, name, number, record, length) != 0) return -1;
  // History lines are written only when the stored record was read.
  if (history && !before.empty()) AppendHistory(user, dir, name, number, before, record, length);
  // Rewriting the root's "config" must not change the history switch that
  // its first byte holds for this process.
  TouchCwdConfig();
  // Records the switch value read at the start as known, so Hist_KnownSwitch returns it without
  // rereading.
  Hist_SetEnabled(history);
  return 0;
}

int Cfg_SaveLoggerInCwd(const char* user, const char* name, int number, const void* record, uint32_t length) {
  std::string cwd;
  if (!CurrentDir(&cwd)) return -1;
  return Cfg_SaveLogger(cwd.c_str(), user, name, number, record, length);
}

// Same lookup and name copy as Cfg_LoadLoggerByNumber, then a save relative to the current
// directory.
int Cfg_SaveLoggerByNumber(const char* user, int number, const void* record, uint32_t length) {
  const LoggerRecord* l = Drv_GetLogger(number);
  if (!l) {
    if (plat::GetLastError() == 0) plat::Fail(plat::kErrFileNotFound);
    return -1;
  }
  char name[sizeof l->name + 1] = {};
  memcpy(name, l->name, sizeof l->name);
  return Cfg_SaveLoggerInCwd(user, name, number, record, length);
}
