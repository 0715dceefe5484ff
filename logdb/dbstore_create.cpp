// CLogDbStore: a new run written into its tables: its LOGGERS row, its
// predefined text and its channel rows, all or none.
#include "logdb/dbstore.h"

#include <array>
#include <cstring>

#include "cdxlib/sys/textutil.h"
#include "logdata/chanrequest.h"
#include "logdb/dbdates.h"
#include "logdb/dbnames.h"
#include "logdb/dbstore_internal.h"

using namespace dbstore_detail;
using cdxtext::Copy;

// Fills the member fields that name the run, connects the query accessor and writes the LOGGERS
// row, the predefined text and the channel rows in one transaction. It then opens the append
// accessor. It returns 0, or -1 with the error set by the step that failed. The name, prefix and
// sequence are stored before the null checks, so they stay set even when the call returns -1 at
// once.
int CLogDbStore::CreateInDatabase(const char* connection, const char* tablePrefix, const char* loggerName,
                                  int32_t sequence, LogHeader* header, const char* text, const char* channelServer,
                                  ChannelConfig** channels) {
  // Passing null asks only for the yes/no choice, not the column type; digitalText_ later decides
  // whether appends store digital states as state texts or as 1/0.
  digitalText_ = LogDb_DigitalColumnType(nullptr) ? 1 : 0;
  access_ = 0xC0000000u;
  Copy(loggerName_, sizeof loggerName_, loggerName);
  Copy(tablePrefix_, sizeof tablePrefix_, tablePrefix);
  sequence_ = sequence;
  if (!connection || !header) return -1;
  SetConnectionString(connection);
  firstStyle_ = 0;
  lastStyle_ = 2;
  if (query_.Connect(connection, "", -1) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T OPEN DATABASE");
    return -1;
  }
  SetConnectionString(connection);
  // The run's rows go in together: a failure leaves no LOGGERS row that
  // names half a run.
  bool transaction = query_.BeginTrans() == 0;
  // Every path through fail() has already set the error; it closes the connection and gives -1.
  auto fail = [&] {
    if (transaction) query_.RollbackTrans();
    query_.Close();
    return -1;
  };
  std::string headerText, predefined;
  bool hasHeader = false, hasPredefined = false;
  // Example: "[HEADER]\r\nRun A\r\n[PREDEFINED]\r\nL1\r\nL2\r\n" gives headerText "Run A" and
  // predefined "L1\r\nL2\r\n". The 10 skips "[HEADER]\r\n" and the 14 skips "\r\n[PREDEFINED]".
  // Without a "[HEADER]\r\n" heading, neither section is used.
  if (text) {
    const char* h = strstr(text, "[HEADER]\r\n");
    if (h) {
      hasHeader = true;
      h += 10;
      const char* p = strstr(h, "\r\n[PREDEFINED]");
      headerText = p ? std::string(h, size_t(p - h)) : std::string(h);
      if (p) {
        hasPredefined = true;
        predefined = p + 14;
        // The line end of the section heading is not a line of its own.
        if (predefined.rfind("\r\n", 0) == 0) predefined.erase(0, 2);
      }
    }
  }
  // sHeader is char(255) on every engine (not only Jet).
  if (headerText.size() > 255) headerText.resize(255);
  // The order matters: the LOGGERS row first, then the TEXT lines, then the CHANNELS rows. A
  // missing header section stores NULL in sHeader, not an empty text.
  if (InsertLoggerRow(header, hasHeader ? headerText.c_str() : nullptr) != 0) return fail();
  if (hasPredefined && InsertPredefinedText(predefined.c_str()) != 0) return fail();
  if (InsertChannelRows(header, channelServer, channels) != 0) return fail();
  if (transaction && query_.CommitTrans() != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE CHANNELS TABLE");
    return fail();
  }
  // The query recordset is released before the second connection opens the data table. If that
  // opening fails, the committed rows remain, and only the query connection is closed.
  query_.CloseRecordset();
  if (OpenForAppend(header) != 0) {
    query_.Close();
    return -1;
  }
  return 0;
}

// The fields of the row being added, in column order; a field that is
// refused cancels the row.
int CLogDbStore::SetRowValues(const ado::Variant* values, int count, const char* summary) {
  // values[i] goes to field i, so the array must follow the table's column order; the first
  // refused field stops the loop.
  for (int i = 0; i < count; ++i) {
    if (query_.SetFieldValue(i, values[i]) != 0) {
      query_.CancelUpdate();
      SetError(query_.GetLastErrorText(), summary);
      return -1;
    }
  }
  return 0;
}

int CLogDbStore::InsertLoggerRow(const LogHeader* h, const char* headerText) {
  // The lock is optimistic only when access_ has kWrite; otherwise the recordset is opened
  // read-only.
  long lock = access_ & kWrite ? ado::adLockOptimistic : ado::adLockReadOnly;
  if (query_.Open("LOGGERS", ado::adOpenStatic, lock, ado::adCmdUnknown) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T FIND LOGGERS TABLE");
    return -1;
  }
  if (query_.AddNew() != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T ADD TO LOGGERS TABLE");
    return -1;
  }
  // The start date is used twice: for the third field and for the last one.
  ado::Variant start = ado::Variant::Date(SecondsToDbDate(h->start.seconds));
  int32_t zone;
  // Four bytes copied from offset 84 of the header's extension are stored as the zone field;
  // memcpy avoids an unaligned read.
  memcpy(&zone, h->extension + 84, 4);
  bool sig = h->significantChange != 0;
  ado::Variant null = ado::Variant::Null();
  // The fields in order: name, sequence, start, stop (NULL when stop seconds are 0), 0, prefix,
  // header text, tag columns, 0, 0, zone and the significant-change flag. The trigger and lag
  // prefixes and channels follow; they are NULL unless significant change is on.
  const ado::Variant values[17] = {
      ado::Variant::Text(loggerName_),
      ado::Variant::Int(sequence_),
      start,
      h->stop.seconds ? ado::Variant::Date(SecondsToDbDate(h->stop.seconds)) : null,
      ado::Variant::Int(0),
      ado::Variant::Text(tablePrefix_),
      headerText ? ado::Variant::Text(headerText) : null,
      ado::Variant::Int(h->tagColumns),
      ado::Variant::Int(0),
      ado::Variant::Int(0),
      ado::Variant::Int(zone),
      ado::Variant::Int(h->significantChange),
      sig ? ado::Variant::Text(cdxtext::FixedText(h->triggerPrefix, 2)) : null,
      sig ? ado::Variant::Int(h->triggerChannel) : null,
      sig ? ado::Variant::Text(cdxtext::FixedText(h->lagPrefix, 2)) : null,
      sig ? ado::Variant::Int(h->lagChannel) : null,
      start,
  };
  if (SetRowValues(values, 17, "CAN'T UPDATE LOGGERS TABLE") != 0) return -1;
  if (query_.Update() != 0) {
    query_.CancelUpdate();
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE LOGGERS TABLE");
    return -1;
  }
  return 0;
}

// Adds one TEXT row per line that ends in "\r\n". Empty lines are skipped, text after the last
// line end is dropped, and longer lines are cut to kTextColumn. Example: "A\r\n\r\nB" adds the
// single row "A". Only field 0 is set.
int CLogDbStore::InsertPredefinedText(const char* text) {
  std::string table = RunTable("TEXT");
  long lock = access_ & kWrite ? ado::adLockOptimistic : ado::adLockReadOnly;
  if (query_.Open(table.c_str(), ado::adOpenStatic, lock, ado::adCmdUnknown) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T OPEN TEXT TABLE");
    return -1;
  }
  const char* p = text;
  while (const char* end = strstr(p, "\r\n")) {
    std::string line(p, size_t(end - p));
    p = end + 2;
    if (line.empty()) continue;
    if (line.size() > size_t(kTextColumn)) line.resize(kTextColumn);
    if (query_.AddNew() != 0) {
      SetError(query_.GetLastErrorText(), "CAN'T ADD TO TEXT TABLE");
      return -1;
    }
    if (query_.SetFieldValue(0, ado::Variant::Text(line)) != 0 || query_.Update() != 0) {
      query_.CancelUpdate();
      SetError(query_.GetLastErrorText(), "CAN'T UPDATE TEXT TABLE");
      return -1;
    }
  }
  return 0;
}

namespace {
// This must equal the number of values that ChannelRow returns (14).
constexpr int kChannelRowFields = 14;

// The CHANNELS row of one channel of block `block`, in column order: its
// place and names, then its configuration. A disabled channel keeps only
// its place and names, and an enabled one only the fields of its kind
// (units and range for an analog one, state texts for a digital one).
std::array<ado::Variant, kChannelRowFields> ChannelRow(int block, const LogBlockDescriptor& d, int channel,
                                                       const ChannelConfig& c, const std::string& source,
                                                       const std::string& column) {
  // The two prefix characters are copied into a terminated buffer so that FixedText reads no
  // further than them.
  char prefix[3] = {d.prefix[0], d.prefix[1], 0};
  bool enabled = Chan_TestFlag(c, kAiEnable);
  bool digital = Chan_IsDigital(c.Type);
  ado::Variant null = ado::Variant::Null();
  return {
      ado::Variant::Int(block),
      ado::Variant::Text(cdxtext::FixedText(prefix, 2)),
      ado::Variant::Int(channel),
      ado::Variant::Text(source),
      ado::Variant::Text(Chan_GetTag(c)),
      ado::Variant::Text(Chan_GetDescription(c)),
      enabled ? ado::Variant::Int(c.Type) : null,
      enabled && !digital ? ado::Variant::Text(Chan_GetUnits(c)) : null,
      enabled && !digital ? ado::Variant::Real(c.analog.MinimumUnits) : null,
      enabled && !digital ? ado::Variant::Real(c.analog.MaximumUnits) : null,
      enabled && digital ? ado::Variant::Text(cdxtext::FixedText(c.digital.LowStateText, kChannelTextLen)) : null,
      enabled && digital ? ado::Variant::Text(cdxtext::FixedText(c.digital.HighStateText, kChannelTextLen)) : null,
      ado::Variant::Text(column),
      ado::Variant::Int(d.lagFlag ? 1 : 0),
  };
}
}  // namespace

// For each block, rows are written only for its stored channels (kept.count; blocks with none are
// skipped). The configuration records cover the whole block, so channel k of the stored range is
// record kept.skip + k and has channel number kept.first + k. Update runs once, after the last row
// has been added.
int CLogDbStore::InsertChannelRows(const LogHeader* h, const char* channelServer, ChannelConfig** channels) {
  std::string table = RunTable("CHANNELS");
  long lock = access_ & kWrite ? ado::adLockOptimistic : ado::adLockReadOnly;
  if (query_.Open(table.c_str(), ado::adOpenStatic, lock, ado::adCmdUnknown) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T OPEN CHANNELS TABLE");
    return -1;
  }
  for (int b = 0; b < BlockCount(h); ++b) {
    const LogBlockDescriptor& d = h->blocks[b];
    const LogDbBlockChannels kept = LogDb_StoredChannels(d);
    int n = kept.count;
    if (n == 0) continue;
    // Another computer's channels have their records asked of its central
    // server only when the run keeps tag columns; otherwise they stay
    // cleared. The records are the whole block's, channel 0 included.
    std::vector<ChannelConfig> records;
    // A result of -1 means no configuration records were found and -2 means they could not be
    // fetched; each leaves its own summary.
    int got = Log_BlockChannelConfigs(d, channels ? channels[b] : nullptr, channelServer, h->tagColumns != 0, &records);
    if (got == -1) {
      SetError("", "CAN'T FIND CHANNEL CONFIG");
      return -1;
    }
    if (got == -2) {
      SetError("CAN'T GET CHANNEL CONFIGURATION", "CAN'T GET CHANNEL CONFIGS");
      return -1;
    }
    // The block's 24-character source name, with trailing blanks removed, goes into every row of
    // the block.
    std::string source = TrimRight(cdxtext::FixedText(d.sourceName, 24));
    for (int k = 0; k < n; ++k) {
      const ChannelConfig& c = records[size_t(kept.skip + k)];
      int channel = kept.first + k;
      // The data column that the channel's values are stored under also depends on whether the run
      // keeps tag columns.
      std::string column = LogDb_ChannelColumnName(d, channel, &c, h->tagColumns != 0);
      const std::array<ado::Variant, kChannelRowFields> values = ChannelRow(b, d, channel, c, source, column);
      if (query_.AddNew() != 0) {
        SetError(query_.GetLastErrorText(), "CAN'T ADD TO CHANNELS TABLE");
        return -1;
      }
      if (SetRowValues(values.data(), kChannelRowFields, "CAN'T ADD TO CHANNELS TABLE") != 0) return -1;
    }
  }
  if (query_.Update() != 0) {
    query_.CancelUpdate();
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE CHANNELS TABLE");
    return -1;
  }
  return 0;
}
