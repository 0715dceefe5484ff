/*
 * Builds the structs-library descriptions of the three logger records, plus the helpers that pick,
 * size and post-process them. Fixed-text, id and nested structure types are built first in the
 * anonymous namespace. They are then listed field by field in the three tables behind
 * cfg_type_logger_stand, cfg_type_logger_repub and cfg_type_logger_resub. Callers map a name to a
 * LoggerKind with Cfg_LoggerKind, then use Cfg_LoggerType and Cfg_LoggerSize for the matching type
 * and byte count. Cfg_SetLoggerPeriodChoices and Cfg_DeriveLoggerFields fill record fields that
 * the tables leave out, and Cfg_DeriveLoggerFields can also copy them back into the listed ones.
 */
#include "cdxlib/config/loggertypes.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "cdxlib/config/cipher.h"

namespace {

// Wraps Structs_IdType so each enumerated field below is declared by its id table alone, all with
// the same second argument.
constexpr StructsType Id(const StructsIdEntry* table) { return Structs_IdType(table, 1); }

// Fixed-length text types. In every use in this file the length equals the char array length of
// the member it describes, e.g. Name[25] with text25 and ExportHeaderText[2049] with text2049, so
// resizing a member in the header needs the matching type here.
constinit const StructsType text15 = CfgType_FixedTextType(15);
constinit const StructsType text25 = CfgType_FixedTextType(25);
constinit const StructsType text33 = CfgType_FixedTextType(33);
constinit const StructsType text64 = CfgType_FixedTextType(64);
constinit const StructsType text101 = CfgType_FixedTextType(101);
constinit const StructsType text128 = CfgType_FixedTextType(128);
constinit const StructsType text130 = CfgType_FixedTextType(130);
constinit const StructsType text200 = CfgType_FixedTextType(200);
constinit const StructsType text256 = CfgType_FixedTextType(256);
constinit const StructsType text257 = CfgType_FixedTextType(257);
constinit const StructsType text260 = CfgType_FixedTextType(260);
constinit const StructsType text514 = CfgType_FixedTextType(514);
constinit const StructsType text1024 = CfgType_FixedTextType(1024);
constinit const StructsType text1100 = CfgType_FixedTextType(1100);
constinit const StructsType text2049 = CfgType_FixedTextType(2049);

// Enumerated types, one per id table. Several fields share one type: storage also serves
// RateofChangeType and RofCRewindType, time_units also serves ExportFileOptions and
// ArchiveDepthType, and date_format serves four export date fields.
constinit const StructsType storage = Id(structs_ids_store_kind);
constinit const StructsType log_mode = Id(structs_ids_log_mode);
constinit const StructsType start_mode = Id(structs_ids_append_create);
constinit const StructsType cycle = Id(structs_ids_export_when);
constinit const StructsType cycle_mode = Id(structs_ids_create_append);
constinit const StructsType export_type = Id(structs_ids_export_action);
constinit const StructsType header_type = Id(structs_ids_export_format);
constinit const StructsType time_base = Id(structs_ids_time_mode);
constinit const StructsType time_units = Id(structs_ids_time_unit);
constinit const StructsType date_format = Id(structs_ids_date_format);
constinit const StructsType skip_type = Id(structs_ids_export_filter);
constinit const StructsType connection = Id(structs_ids_server_kind);

// Each macro passes #m as the item name, so an item is always named exactly as its member and
// renaming a member renames its XML element. B is used for the one-byte flags, N8/N16/N32 for
// unsigned integers of that width, and T takes any type given.
#define B(Rec, m)       STRUCTS_FIELD(Rec, m, #m, structs_type_boolean8_onoff)
#define N8(Rec, m)      STRUCTS_FIELD(Rec, m, #m, structs_type_uint8)
#define N16(Rec, m)     STRUCTS_FIELD(Rec, m, #m, structs_type_uint16)
#define N32(Rec, m)     STRUCTS_FIELD(Rec, m, #m, structs_type_uint32)
#define T(Rec, m, type) STRUCTS_FIELD(Rec, m, #m, type)

// Each nested structure type lists its members and ends with STRUCTS_FIELD_END, taking its size
// from sizeof; under the header's pack(1), a LoggerRange is 2 + 2 + 2 = 6 bytes.
constinit const StructsField range_fields[] = {T(LoggerRange, Prefix, cfg_type_fixedtext2), N16(LoggerRange, From),
                                               N16(LoggerRange, To), STRUCTS_FIELD_END};
constinit const StructsType range_type = Structs_StructureType(sizeof(LoggerRange), range_fields);
constinit const StructsField tags_fields[] = {N16(LoggerTags, From), N16(LoggerTags, To), STRUCTS_FIELD_END};
constinit const StructsType tags_type = Structs_StructureType(sizeof(LoggerTags), tags_fields);
constinit const StructsField ref_fields[] = {T(LoggerChannelRef, Prefix, cfg_type_fixedtext2),
                                             N16(LoggerChannelRef, Number), STRUCTS_FIELD_END};
constinit const StructsType ref_type = Structs_StructureType(sizeof(LoggerChannelRef), ref_fields);
// A log channel nests range_type and tags_type, so its items continue through them, such as
// Range.From or Tags.To.
constinit const StructsField log_channel_fields[] = {T(LoggerLogChannel, Source, text33),
                                                     T(LoggerLogChannel, Range, range_type),
                                                     T(LoggerLogChannel, Tags, tags_type),
                                                     B(LoggerLogChannel, Average),
                                                     N16(LoggerLogChannel, Lag),
                                                     B(LoggerLogChannel, Recalc),
                                                     STRUCTS_FIELD_END};
constinit const StructsType log_channel_type = Structs_StructureType(sizeof(LoggerLogChannel), log_channel_fields);
constinit const StructsField event_channel_fields[] = {T(LoggerEventChannel, Range, range_type),
                                                       T(LoggerEventChannel, Tags, tags_type), STRUCTS_FIELD_END};
constinit const StructsType event_channel_type =
    Structs_StructureType(sizeof(LoggerEventChannel), event_channel_fields);
// Arrays of kLoggerChannels (64) elements whose stride is the element struct's sizeof, matching
// the packed arrays in the records; the string is the element name handed to the structs library.
constinit const StructsType log_channels =
    Structs_FixedArrayType(&log_channel_type, sizeof(LoggerLogChannel), kLoggerChannels, "LogChannel");
constinit const StructsType event_channels =
    Structs_FixedArrayType(&event_channel_type, sizeof(LoggerEventChannel), kLoggerChannels, "EventChannel");
constinit const StructsType filter_channels =
    Structs_FixedArrayType(&range_type, sizeof(LoggerRange), kLoggerChannels, "ChannelRange");
// Source names are 33-char texts, so the stride 33 matches the inner dimension of
// FilterChannelsName[64][33].
constinit const StructsType filter_names = Structs_FixedArrayType(&text33, 33, kLoggerChannels, "Source");

using S = StandardLogger;
// Standard logger items. The Stored* fields and Reserved are absent from this table;
// Cfg_DeriveLoggerFields keeps the Stored* fields in step with LogChannels, EventChannels, the
// eight export flags and the three password texts.
constinit const StructsField stand_fields[] = {T(S, Name, text25),
                                               B(S, Autostart),
                                               T(S, Storage, storage),
                                               T(S, Type, log_mode),
                                               N32(S, PreEventLogs),
                                               N32(S, PeriodPreEventRate),
                                               N32(S, EventLogs),
                                               N32(S, EventRate),
                                               N32(S, PostEventLogs),
                                               N32(S, PostEventRate),
                                               T(S, StartMode, start_mode),
                                               T(S, StartTime, cfg_type_time),
                                               T(S, StopTime, cfg_type_time),
                                               B(S, Delete),
                                               T(S, DeleteOlderThan, cfg_type_period),
                                               T(S, Cycle, cycle),
                                               T(S, CycleEvery, cfg_type_period),
                                               T(S, CycleMode, cycle_mode),
                                               T(S, CycleLogFor, cfg_type_period),
                                               T(S, LogChannels, log_channels),
                                               T(S, EventChannels, event_channels),
                                               T(S, RofCTriggerChannel, ref_type),
                                               T(S, RofCTriggerTag, text15),
                                               T(S, RateofChangeType, storage),
                                               STRUCTS_FIELD(S, RateofChangeValue, "RateofChangeValue",
                                                             structs_type_float),
                                               T(S, RateofChangeChannel, ref_type),
                                               T(S, RateofChangeTag, text15),
                                               T(S, RofCLaggedTriggerChannel, ref_type),
                                               T(S, RofCLaggedTriggerTag, text15),
                                               T(S, RofCRewindType, storage),
                                               STRUCTS_FIELD(S, RofCRewindValue, "RofCRewindValue", structs_type_float),
                                               T(S, RofCRewindChannel, ref_type),
                                               T(S, RofCRewindTag, text15),
                                               B(S, TextLogging),
                                               N32(S, BufferSize),
                                               N32(S, WritetoDiskRate),
                                               B(S, LogByTag),
                                               T(S, Directory, text260),
                                               T(S, Database, text1024),
                                               B(S, Replicate),
                                               T(S, ReplicationTarget, text1024),
                                               B(S, DropMerge),
                                               N32(S, DropMergeCylce),
                                               B(S, DiskSpaceChecking),
                                               N32(S, DiskSpaceThreshold),
                                               B(S, SaveConfigurationFile),
                                               B(S, MarkFilesReadOnly),
                                               B(S, DateAsTableSeqNo),
                                               T(S, NamePrefix, text200),
                                               B(S, ForceDeviceScanRates),
                                               B(S, WarnIfNoDeviceUpdates),
                                               B(S, AutoEnableDevices),
                                               B(S, DataExport),
                                               T(S, ExportType, export_type),
                                               T(S, ExportCommand, text1100),
                                               T(S, ExportParameters, text1100),
                                               T(S, ExportHeaderType, header_type),
                                               T(S, ExportTimeBaseType, time_base),
                                               T(S, ExportTimeBaseUnits, time_units),
                                               T(S, ExportDataLogsDateDisplay, date_format),
                                               T(S, ExportFileOptions, time_units),
                                               T(S, ExportFileName, text256),
                                               T(S, ExportHeaderText, text2049),
                                               B(S, ExportSplitFiles),
                                               N32(S, ExportSkipFrequency),
                                               T(S, ExportDateFormat, date_format),
                                               N8(S, ExportValueWidth),
                                               N8(S, ExportValuePrecision),
                                               T(S, ExportEOLString, cfg_type_eol),
                                               T(S, ExportSepString, cfg_type_sep),
                                               B(S, ExportDataLogs),
                                               B(S, ExportStatistics),
                                               B(S, ExportTextLogs),
                                               B(S, ExportTextNewLine),
                                               B(S, ExportColumnHeaders),
                                               B(S, ExportColumnHeaderAsTags),
                                               B(S, ExportLoggerInfo),
                                               B(S, ExportChannelHeaderTags),
                                               B(S, ExportDateTimeColumns),
                                               T(S, ExportDateSkipType, skip_type),
                                               B(S, ExportMsCol),
                                               B(S, ExportTextHeaderWorksheet),
                                               B(S, ExportUseExcelTemplate),
                                               T(S, ExportTemplateName, text260),
                                               T(S, ExportHeaderDateFormat, date_format),
                                               T(S, ExportTextLogsDateDisplay, date_format),
                                               B(S, ExportHeaderUnits),
                                               B(S, UseEmail),
                                               T(S, EmailAddresses, text128),
                                               T(S, EmailMAPIProfile, text64),
                                               T(S, EmailNTUser, text64),
                                               T(S, EmailNTDomain, text64),
                                               T(S, EmailSubject, text256),
                                               T(S, EmailText, text2049),
                                               T(S, EmailSMTPSender, text128),
                                               T(S, EmailSMTPSenderBox, text128),
                                               T(S, EmailSMTPHost, text128),
                                               T(S, EmailSMTPLogin, text128),
                                               N16(S, EmailSMTPPort),
                                               B(S, EmailSMTPEncryption),
                                               B(S, EmailUseMAPI),
                                               B(S, EmailLogOnAs),
                                               B(S, EmailUseSMTPLogin),
                                               B(S, EmailSendFile),
                                               B(S, EmailAttachFile),
                                               B(S, EmailZipFile),
                                               B(S, EmailDeleteFile),
                                               T(S, EmailMAPIPassword, text514),
                                               T(S, EmailNTPassword, text514),
                                               T(S, EmailSMTPPassword, text514),
                                               STRUCTS_FIELD_END};

using P = Republisher;
// Republisher items. The four *Choice bytes and Reserved are absent here;
// Cfg_SetLoggerPeriodChoices fills the choices from DeleteSourceOlderThan,
// DeleteDestinationOlderThan, CyclePublishFor and CycleEvery.
constinit const StructsField repub_fields[] = {T(P, Name, text25),
                                               T(P, SourceLogger, text25),
                                               T(P, SourceStorage, storage),
                                               T(P, SourceDirectory, text260),
                                               B(P, SourceLogin),
                                               T(P, SourceLoginUserName, text257),
                                               T(P, SourceLoginPassword, cfg_type_password),
                                               T(P, SourceDatabase, text1024),
                                               T(P, SourcePrefix, text200),
                                               T(P, DestinationConnectionType, connection),
                                               T(P, DestinationServer, cfg_type_server),
                                               T(P, DestinationStorage, storage),
                                               T(P, DestinationDirectory, text260),
                                               B(P, DestinationLogin),
                                               T(P, DestinationLoginUserName, text257),
                                               T(P, DestinationLoginPassword, cfg_type_password),
                                               T(P, DestinationDatabase, text1024),
                                               T(P, DestinationPrefix, text200),
                                               B(P, DestinationMarkFilesReadOnly),
                                               B(P, DestinationUpdatesToTextLogs),
                                               B(P, Autostart),
                                               N32(P, UpdateRate),
                                               T(P, StartTime, cfg_type_time),
                                               T(P, StopTime, cfg_type_time),
                                               T(P, Cycle, cycle),
                                               T(P, CycleEvery, cfg_type_period),
                                               T(P, CyclePublishFor, cfg_type_period),
                                               B(P, DeleteSource),
                                               T(P, DeleteSourceOlderThan, cfg_type_period),
                                               B(P, DeleteDestination),
                                               T(P, DeleteDestinationOlderThan, cfg_type_period),
                                               B(P, RenameAllocatedSubscription),
                                               T(P, RenameLoggerName, text25),
                                               N32(P, BufferSize),
                                               T(P, NetworkConnection, text101),
                                               B(P, ThrottleBandwidth),
                                               N32(P, BandwidthThrottleKbs),
                                               B(P, ChannelFilter),
                                               T(P, FilterChannels, filter_channels),
                                               T(P, FilterChannelsName, filter_names),
                                               STRUCTS_FIELD_END};

using R = Resubscriber;
// Resubscriber items: every member from Name to ArchiveDepth, with only Reserved left out, so this
// record has no derived fields and Cfg_DeriveLoggerFields leaves it alone.
constinit const StructsField resub_fields[] = {T(R, Name, text130),
                                               B(R, Autostart),
                                               B(R, ExpiryTimeEnable),
                                               T(R, ExpiryTime, cfg_type_time),
                                               B(R, OverrideDestination),
                                               T(R, DestinationDirectory, text260),
                                               B(R, DatabaseDestinationUse),
                                               T(R, DatabaseDestination, text1024),
                                               B(R, GenerateAlarmOnChannelAlarm),
                                               N8(R, PriorityAlarmOnChannelAlarm),
                                               B(R, CommonAlarmOnChannelAlarm),
                                               N16(R, DelayAlarmOnChannelAlarm),
                                               B(R, GenerateAlarmOnChannelError),
                                               N8(R, PriorityAlarmOnChannelError),
                                               B(R, CommonAlarmOnChannelError),
                                               N16(R, DelayAlarmOnChannelError),
                                               B(R, GenerateAlarmOnCommTimeout),
                                               N8(R, PriorityAlarmOnCommTimeout),
                                               B(R, CommonAlarmOnCommTimeout),
                                               N16(R, DelayAlarmOnCommTimeout),
                                               B(R, DestinationCanUpdateText),
                                               B(R, DestinationCanUpdateChannels),
                                               B(R, DestinationCanAckAlarms),
                                               B(R, ArchiveEnable),
                                               T(R, ArchiveDepthType, time_units),
                                               N32(R, ArchiveDepth),
                                               STRUCTS_FIELD_END};

#undef B
#undef N8
#undef N16
#undef N32
#undef T

// The export file type stored for an export file name.
uint8_t ExportFileType(const char* name, size_t size) {
  // strnlen bounds the scan to the field size, so an unterminated ExportFileName still gives n <=
  // size. Only the last four characters are compared, ignoring case: "report.CSV" has n = 10 and
  // ext ".CSV", giving 0. A name of four or fewer characters, even ".txt" itself, gives 1, as does
  // a name with no listed extension.
  const size_t n = strnlen(name, size);
  if (n <= 4) return 1;
  const char* ext = name + n - 4;
  if (strncasecmp(ext, ".csv", 4) == 0) return 0;
  if (strncasecmp(ext, ".dif", 4) == 0) return 2;
  if (strncasecmp(ext, ".txt", 4) == 0) return 4;
  return 1;  // ".xls" and anything else
}

// Decodes a password's hex text into its stored bytes. Only whole digit pairs count: "0A1B2" has 5
// digits and asks for 2 bytes. At most 256 bytes fit, so the 514-char fields, with up to 513
// digits, ask for at most 513 / 2 = 256 bytes.
void PasswordToStored(const char* hex, size_t size, LoggerStoredPassword* out) {
  const size_t digits = strnlen(hex, size);
  const size_t count = std::min<size_t>(digits / 2, sizeof out->Bytes);
  // The whole stored record is zeroed first, so unused bytes stay 0. Count then takes whatever
  // Hex_Decode returns.
  memset(out, 0, sizeof *out);
  out->Count = static_cast<uint16_t>(Hex_Decode(out->Bytes, hex, count));
}

// Writes a stored password back as hex text into hex[size]. The buffer is zeroed first, and count
// is capped at (size - 1) / 2 bytes so two digits per byte leave the last char 0: for the 514-char
// fields that is 256 bytes, at most 512 digits. The cap by sizeof in.Bytes keeps a Count above 256
// from reading beyond Bytes.
void PasswordFromStored(const LoggerStoredPassword& in, char* hex, size_t size) {
  memset(hex, 0, size);
  const size_t count = std::min<size_t>({in.Count, sizeof in.Bytes, (size - 1) / 2});
  Hex_Encode(hex, in.Bytes, count);
}

}  // namespace

// Defined outside the anonymous namespace so the header's extern declarations refer to them. Each
// takes its size from its packed record, which the header's static_asserts pin to 32220, 8040 and
// 1480 bytes.
constinit const StructsType cfg_type_logger_stand = Structs_StructureType(sizeof(StandardLogger), stand_fields);
constinit const StructsType cfg_type_logger_repub = Structs_StructureType(sizeof(Republisher), repub_fields);
constinit const StructsType cfg_type_logger_resub = Structs_StructureType(sizeof(Resubscriber), resub_fields);

// Matches a case-insensitive five-character prefix: "Standard1" and "STAND" give kLoggerStand,
// while "stan" gives kLoggerUnknown because it ends before the fifth character. A null name also
// gives kLoggerUnknown.
LoggerKind Cfg_LoggerKind(const char* name) {
  if (!name) return kLoggerUnknown;
  if (strncasecmp(name, "stand", 5) == 0) return kLoggerStand;
  if (strncasecmp(name, "repub", 5) == 0) return kLoggerRepub;
  if (strncasecmp(name, "resub", 5) == 0) return kLoggerResub;
  return kLoggerUnknown;
}

// kLoggerUnknown and any value outside the three kinds give nullptr, so callers must check before
// using the type.
const StructsType* Cfg_LoggerType(LoggerKind kind) {
  switch (kind) {
    case kLoggerStand: return &cfg_type_logger_stand;
    case kLoggerRepub: return &cfg_type_logger_repub;
    case kLoggerResub: return &cfg_type_logger_resub;
    default: return nullptr;
  }
}

// Returns the sizes the header's static_asserts check, and 0 for kLoggerUnknown or any other
// value, matching Cfg_LoggerType's nullptr.
uint32_t Cfg_LoggerSize(LoggerKind kind) {
  switch (kind) {
    case kLoggerStand: return kLoggerStandSize;
    case kLoggerRepub: return kLoggerRepubSize;
    case kLoggerResub: return kLoggerResubSize;
    default: return 0;
  }
}

int Cfg_PeriodChoice(const CfgTime& p) {
  // Converts the period to minutes in long, counting only Month, Day, Hour and Minute, and taking
  // every month as 44640 minutes (31 days of 1440). Day 1 gives 1440 and choice 7; Day 1 Hour 12
  // gives 2160, which matches nothing, so the result is 0.
  const long minutes = long{p.Month} * 44640 + long{p.Day} * 1440 + long{p.Hour} * 60 + long{p.Minute};
  // Only exact matches count. The choice is the index plus one so that 0 can mean no match: 30
  // minutes is choice 1, and 133920 (three 31-day months) is choice 12. The loop bound 12 must
  // stay equal to this table's length.
  static const long kChoices[] = {30, 60, 120, 240, 480, 720, 1440, 10080, 20160, 44640, 89280, 133920};
  for (int i = 0; i < 12; ++i)
    if (minutes == kChoices[i]) return i + 1;
  return 0;
}

// Each choice fits a uint8_t because Cfg_PeriodChoice returns 0 to 12. Call this after any of the
// four periods changes, since nothing else in this file updates the choices.
void Cfg_SetLoggerPeriodChoices(Republisher* r) {
  r->DeleteSourceOlderThanChoice = static_cast<uint8_t>(Cfg_PeriodChoice(r->DeleteSourceOlderThan));
  r->DeleteDestinationOlderThanChoice = static_cast<uint8_t>(Cfg_PeriodChoice(r->DeleteDestinationOlderThan));
  r->CyclePublishForChoice = static_cast<uint8_t>(Cfg_PeriodChoice(r->CyclePublishFor));
  r->CycleEveryChoice = static_cast<uint8_t>(Cfg_PeriodChoice(r->CycleEvery));
}

// Only a standard logger with a non-null record is touched; any other kind returns at once.
void Cfg_DeriveLoggerFields(LoggerKind kind, void* record, int toStored) {
  if (kind != kLoggerStand || !record) return;
  auto* s = static_cast<StandardLogger*>(record);
  // The array order fixes the bit positions: flags[b] is bit b, from ExportDataLogs at bit 0 to
  // ExportChannelHeaderTags at bit 7, so reordering it changes the stored byte.
  uint8_t* flags[8] = {&s->ExportDataLogs,    &s->ExportStatistics,       &s->ExportTextLogs,
                       &s->ExportTextNewLine, &s->ExportColumnHeaders,    &s->ExportColumnHeaderAsTags,
                       &s->ExportLoggerInfo,  &s->ExportChannelHeaderTags};
  // Pairs each hex password text and its size with its stored form, so both directions walk the
  // same three entries.
  struct {
    char* hex;
    size_t size;
    LoggerStoredPassword* stored;
  } passwords[3] = {{s->EmailMAPIPassword, sizeof s->EmailMAPIPassword, &s->StoredEmailMAPIPassword},
                    {s->EmailNTPassword, sizeof s->EmailNTPassword, &s->StoredEmailNTPassword},
                    {s->EmailSMTPPassword, sizeof s->EmailSMTPPassword, &s->StoredEmailSMTPPassword}};
  if (toStored) {
    // Cleared first so bits of flags now off do not survive; any nonzero flag sets its bit. With
    // only ExportDataLogs and ExportTextLogs on, the byte is 1 | 4 = 5.
    s->StoredExportFlags = 0;
    for (int b = 0; b < 8; ++b)
      if (*flags[b]) s->StoredExportFlags |= static_cast<uint8_t>(1u << b);
    // The file type is derived only in this direction; the reverse path neither reads
    // StoredExportFileType nor changes ExportFileName.
    s->StoredExportFileType = ExportFileType(s->ExportFileName, sizeof s->ExportFileName);
    for (auto& p : passwords) PasswordToStored(p.hex, p.size, p.stored);
    // Copies each of the 64 channel entries into the parallel Stored* tables; Source is copied as
    // all 33 bytes, whether or not it holds a terminator.
    for (int i = 0; i < kLoggerChannels; ++i) {
      const LoggerLogChannel& c = s->LogChannels[i];
      memcpy(s->StoredLogSources[i], c.Source, sizeof c.Source);
      s->StoredLogRanges[i] = c.Range;
      s->StoredLogTags[i] = c.Tags;
      s->StoredLogAverage[i] = c.Average;
      s->StoredLogLag[i] = c.Lag;
      s->StoredLogRecalc[i] = c.Recalc;
      s->StoredEventRanges[i] = s->EventChannels[i].Range;
      s->StoredEventTags[i] = s->EventChannels[i].Tags;
    }
    // Returning here means the reverse copy below runs only when toStored is 0.
    return;
  }
  // Reverse direction: each flag is set to 0 or 1 from its bit, so a flag that held 2 before a
  // round trip comes back as 1.
  for (int b = 0; b < 8; ++b) *flags[b] = (s->StoredExportFlags >> b) & 1u;
  // Replaces each password text with the hex of its stored bytes, discarding whatever text the
  // field held before.
  for (auto& p : passwords) PasswordFromStored(*p.stored, p.hex, p.size);
  // Mirrors the toStored loop field by field, so a change to either loop needs the same change in
  // the other.
  for (int i = 0; i < kLoggerChannels; ++i) {
    LoggerLogChannel& c = s->LogChannels[i];
    memcpy(c.Source, s->StoredLogSources[i], sizeof c.Source);
    c.Range = s->StoredLogRanges[i];
    c.Tags = s->StoredLogTags[i];
    c.Average = s->StoredLogAverage[i];
    c.Lag = s->StoredLogLag[i];
    c.Recalc = s->StoredLogRecalc[i];
    s->EventChannels[i].Range = s->StoredEventRanges[i];
    s->EventChannels[i].Tags = s->StoredEventTags[i];
  }
}
