// The MariaDB log store: one run in the LOGGERS, <prefix>CHANNELS and
// <prefix>DATA tables of a MariaDB database.
// g++ 12 at -O2 warns falsely (-Wrestrict) on string concatenations.
#pragma GCC diagnostic ignored "-Wrestrict"
#include "logdb/mariadbstore.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cdxlib/records/chanconfig.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/sys/textutil.h"
#include "logdata/chanrequest.h"
#include "platform/debugout.h"
#include "platform/error.h"

namespace {

// Milliseconds from the monotonic clock, so a change of the wall clock does not distort the timing
// that AppendRecords reports; for example, 5 s and 250,000,000 ns give 5250.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads at most `max` characters, so the text need not end in a NUL within that span, and drops
// only trailing spaces. For example, "AB  " with max 4 gives "AB". A null text gives an empty
// string.
std::string Trimmed(const char* text, size_t max) {
  size_t n = text ? strnlen(text, max) : 0;
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text ? text : "", n);
}

// The header text of a run: what follows "[HEADER]\r\n" in the initial text,
// up to "\r\n[PREDEFINED]"; the LOGGERS column holds 255 characters.
bool HeaderText(const char* text, std::string* out) {
  if (!text) return false;
  const char* h = strstr(text, "[HEADER]\r\n");
  if (!h) return false;
  // Skips the 10 characters of "[HEADER]\r\n" itself.
  h += 10;
  // Without the closing "\r\n[PREDEFINED]" the rest of the text is taken.
  const char* e = strstr(h, "\r\n[PREDEFINED]");
  *out = e ? std::string(h, size_t(e - h)) : std::string(h);
  if (out->size() > 255) out->resize(255);
  return true;
}

// Total channels over the blocks. blockCount is capped at kLogMaxBlocks, so blocks[] is never
// indexed past its size; the same cap recurs wherever blocks are walked.
int ChannelCount(const LogHeader& h) {
  int n = 0;
  int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  for (int b = 0; b < blocks; ++b) n += LogBlockChannels(h.blocks[b]);
  return n;
}

// Whether every block's flag words and values lie inside the record.
bool BlocksFit(const LogHeader& h) {
  int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  for (int b = 0; b < blocks; ++b) {
    const LogBlockDescriptor& d = h.blocks[b];
    // Each channel needs a 4-byte flag word and a 4-byte value from valueOffset on. The sum is
    // taken in uint32_t so it cannot overflow an int. For example, offset 20 with 3 channels needs
    // recordLength of at least 44.
    if (uint32_t(d.valueOffset) + 8u * uint32_t(LogBlockChannels(d)) > h.recordLength) return false;
  }
  return h.recordLength >= kLogRecordFixedSize;
}

// Writes only when the whole value lies inside `bytes`, so a short buffer gets a partial record
// rather than an overrun. For example, with bytes 12 an int16_t at 10 is written but an int32_t at
// 10 is skipped. memcpy needs no alignment of `out`.
template <typename T>
void Put(uint8_t* out, int bytes, size_t at, T value) {
  if (at + sizeof(T) <= size_t(bytes)) memcpy(out + at, &value, sizeof(T));
}

// Adds a channel's row to the run's CHANNELS table through the prepared
// insert `ch`; false with the server's text in *error.
bool AddChannelRow(mdb::Statement* ch, const LogBlockDescriptor& d, int32_t block, int channel, const ChannelConfig& c,
                   const std::string& column, std::string* error) {
  // The bound values and the lengths in `len` are locals that live until Execute at the end, which
  // matters because SetText keeps the pointers. The channel type is bound only for enabled
  // channels, the units and scale (7 to 9) only for analog ones, and the state texts (10, 11) only
  // for digital ones.
  int32_t number = channel, type = c.Type, lagFlag = d.lagFlag ? 1 : 0;
  bool enabled = Chan_TestFlag(c, kAiEnable), digital = Chan_IsDigital(c.Type);
  std::string prefix = cdxtext::FixedText(d.prefix, 2), source = Trimmed(d.sourceName, sizeof d.sourceName);
  std::string tag = Chan_GetTag(c), desc = Chan_GetDescription(c), units = Chan_GetUnits(c);
  std::string low = cdxtext::FixedText(c.digital.LowStateText, kChannelTextLen);
  std::string high = cdxtext::FixedText(c.digital.HighStateText, kChannelTextLen);
  float minimum = c.analog.MinimumUnits, maximum = c.analog.MaximumUnits;
  unsigned long len[8] = {(unsigned long)prefix.size(), (unsigned long)source.size(), (unsigned long)tag.size(),
                          (unsigned long)desc.size(),   (unsigned long)units.size(),  (unsigned long)low.size(),
                          (unsigned long)high.size(),   (unsigned long)column.size()};
  // `ch` is reused for every channel and keeps its binds by index, so all 14 are cleared first;
  // otherwise a field the previous row set would carry over into this one.
  for (size_t i = 0; i < 14; ++i) ch->SetNull(i);
  ch->SetInt(0, &block);
  ch->SetText(1, prefix.data(), &len[0]);
  ch->SetInt(2, &number);
  ch->SetText(3, source.data(), &len[1]);
  ch->SetText(4, tag.data(), &len[2]);
  ch->SetText(5, desc.data(), &len[3]);
  if (enabled) ch->SetInt(6, &type);
  if (enabled && !digital) {
    ch->SetText(7, units.data(), &len[4]);
    ch->SetFloat(8, &minimum);
    ch->SetFloat(9, &maximum);
  }
  if (enabled && digital) {
    ch->SetText(10, low.data(), &len[5]);
    ch->SetText(11, high.data(), &len[6]);
  }
  ch->SetText(12, column.data(), &len[7]);
  ch->SetInt(13, &lagFlag);
  return ch->Execute(error) == 0;
}

}  // namespace

// nothrow new: a failed allocation gives null instead of an exception.
CLogStore* CreateMariaDbLogStore() { return new (std::nothrow) CLogDbMySQLStore(); }

CLogDbMySQLStore::CLogDbMySQLStore() = default;

CLogDbMySQLStore::~CLogDbMySQLStore() { Close(); }

// Rows per multi-row INSERT: kPlaceholdersPerInsert / columns, but at least 1 when one row alone
// exceeds that budget, and never more than kMaxRowsPerInsert. A column count of 0 or less, or
// above kMaxPlaceholders, gives 0, which AppendRecords rejects.
int CLogDbMySQLStore::RowsPerInsert(int columns) {
  if (columns <= 0 || columns > kMaxPlaceholders) return 0;
  int rows = columns > kPlaceholdersPerInsert ? 1 : kPlaceholdersPerInsert / columns;
  return rows < kMaxRowsPerInsert ? rows : kMaxRowsPerInsert;
}

// Keeps both texts in the fixed buffers, truncated to their size, and returns -1 so callers can
// write `return Fail(...)`.
int CLogDbMySQLStore::Fail(const char* summary, const std::string& detail) {
  cdxtext::Copy(summary_, sizeof summary_, summary);
  cdxtext::Copy(detail_, sizeof detail_, detail.c_str());
  return -1;
}

// Parses and connects, then finds the run's table prefix by logger name and sequence, both of
// which the caller sets first. On any failure the new connection is closed and conn_ is left
// untouched. Only on success do conn_ and prefix_ change.
int CLogDbMySQLStore::Connect(const char* location) {
  mdb::Location loc;
  if (const char* bad = mdb::ParseLocation(location, &loc)) return Fail(bad, "");
  std::string error;
  MYSQL* m = mdb::Connect(loc, &error);
  if (!m) return Fail("CAN'T CONNECT TO DATABASE", error);
  // Built whole: an escaped name may be twice its length.
  std::string sql = "select sTablePrefix from LOGGERS where sLoggerName = '" + mdb::Escape(m, loggerName_) +
                    "' AND nLoggerSequence = " + std::to_string(sequence_);
  mdb::Result r;
  if (r.Query(m, sql) != 0) {
    Fail("CAN'T FIND LOGGER NAME AND SEQ", mysql_error(m));
    mysql_close(m);
    return -1;
  }
  // Only the first matching row is used. A NULL or empty prefix counts as a missing run.
  MYSQL_ROW row = r.Next();
  if (!row || !row[0] || !*row[0]) {
    Fail("CAN'T FIND LOGGER NAME AND SEQ", "no run " + loggerName_ + " " + std::to_string(sequence_));
    mysql_close(m);
    return -1;
  }
  prefix_ = Trimmed(row[0], 260);
  conn_ = m;
  return 0;
}

// Close drops any earlier connection first. The loop makes at most two attempts: the given
// location, then its remote-provider form. A null location, or one longer than kMaxLocation, fails
// with last error 0.
int CLogDbMySQLStore::Open(const char* server, const char* location, uint32_t access) {
  if (!location || strlen(location) > size_t(kMaxLocation)) {
    plat::SetLastError(0);
    return -1;
  }
  Close();
  std::string given = location;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A mutable, NUL-terminated copy for TakeLoggerName and TakeLoggerSeq, which take a char*.
    std::vector<char> copy(given.begin(), given.end());
    copy.push_back('\0');
    char name[261];
    int size = sizeof name;
    long seq = 0;
    if (!TakeLoggerName(copy.data(), &size, name) || !TakeLoggerSeq(copy.data(), &seq)) {
      Fail("BADLY FORMED PATH NAME", "");
      plat::SetLastError(0);
      return -1;
    }
    // Set before Connect, whose query reads loggerName_ and sequence_.
    loggerName_ = name;
    sequence_ = int(seq);
    access_ = access;
    if (Connect(copy.data()) == 0) {
      // The location that connected, which is the remote form after a second attempt.
      location_ = copy.data();
      lastOffset_ = -1;
      return 0;
    }
    // A log of another machine may be reached through its remote provider,
    // once.
    if (attempt > 0 || !server || !*server || strncasecmp(given.c_str(), "PROVIDER=MS REMOTE", 18) == 0) break;
    given = std::string("PROVIDER=MS REMOTE;REMOTE SERVER=HTTP://") + server + ";REMOTE " + location;
  }
  return -1;
}

// Ignores the header. It marks the store as appending and reads the digital column type into
// digitalText_, which decides whether CellOf turns digital states into their texts.
int CLogDbMySQLStore::OpenForAppend(LogHeader*) {
  appending_ = true;
  mdb::DigitalColumnType(&digitalText_);
  return 0;
}

// Sequence 42 gives "...;LoggerSeq=00000042". With `size` the copy gets at most *size bytes;
// without it the buffer is taken as large enough. *size is set to the needed length including the
// terminator, so a null buffer just asks for that length.
void CLogDbMySQLStore::GetName(char* buffer, int* size) {
  char seq[16];
  snprintf(seq, sizeof seq, "%08d", sequence_);
  std::string name = location_ + ";LoggerName=" + loggerName_ + ";LoggerSeq=" + seq;
  if (buffer) {
    size_t room = size ? (*size > 0 ? size_t(*size) : 0) : name.size() + 1;
    if (room > 0) cdxtext::Copy(buffer, room, name.c_str());
  }
  if (size) *size = int(name.size() + 1);
}

// The prepared statements and the read-ahead result are released before mysql_close of the
// connection they came from. Always returns 0.
int CLogDbMySQLStore::Close() {
  inserts_.clear();
  rowsInsert_.reset();
  window_.reset();
  if (conn_) mysql_close(conn_);
  conn_ = nullptr;
  appending_ = false;
  return 0;
}

// Rebuilds a header from the LOGGERS row and the CHANNELS table: times, flags, and the trigger and
// lag fields only when significant change is on. Blocks and channel ranges come from the CHANNELS
// rows, the record count from GetNoLogs, and the record layout is computed here.
int CLogDbMySQLStore::ReadHeader(LogHeader* header) {
  if (!header) return -1;
  if (!conn_) return Fail("CAN'T GET DATA", "the log is not open");
  std::string sql =
      "select dStartTime, dStopTime, sTablePrefix, bTagColumns, bSigChange, sTriggerPrefix, nTriggerNumber, "
      "sLagPrefix, nLagNumber from LOGGERS where sLoggerName = '" +
      mdb::Escape(conn_, loggerName_) + "' AND nLoggerSequence = " + std::to_string(sequence_);
  mdb::Result r;
  if (r.Query(conn_, sql) != 0) return Fail("CAN'T GET DATA", mysql_error(conn_));
  MYSQL_ROW row = r.Next();
  if (!row) return Fail("CAN'T GET DATA", "no LOGGERS row for the run");
  int32_t start = 0, stop = 0;
  // The start date is required. A NULL or unreadable stop date leaves stop at 0.
  if (!mdb::ParseDateTime(row[0], &start)) return Fail("COLUMN #1 IS NOT A DATE", "");
  LogHeader h;
  memset(&h, 0, sizeof h);
  h.marker = kLogHeaderMarker;
  h.start.seconds = start;
  if (row[1]) mdb::ParseDateTime(row[1], &stop);
  h.stop.seconds = stop;
  h.tagColumns = uint8_t(row[3] ? atoi(row[3]) != 0 : 0);
  h.significantChange = uint8_t(row[4] ? atoi(row[4]) != 0 : 0);
  if (h.significantChange) {
    // Up to 2 characters into the fixed field, with no terminator added.
    if (row[5]) memcpy(h.triggerPrefix, row[5], strnlen(row[5], 2));
    h.triggerChannel = uint16_t(row[6] ? atoi(row[6]) : 0);
    if (row[7]) memcpy(h.lagPrefix, row[7], strnlen(row[7], 2));
    h.lagChannel = uint16_t(row[8] ? atoi(row[8]) : 0);
  }
  std::string q = "select nBlock, sPrefix, nChannelNumber, sSource, bLag from " + prefix_ +
                  "CHANNELS ORDER BY nBlock, nCHannelNumber";
  mdb::Result c;
  if (c.Query(conn_, q) != 0) return Fail("CAN'T GET DATA", mysql_error(conn_));
  // The first row of each block sets its prefix, source, lag flag and range. Later rows only widen
  // the range. Rows with a NULL block or channel, or a block outside 0 to kLogMaxBlocks-1, are
  // skipped. blockCount becomes the highest block seen plus 1.
  bool seen[kLogMaxBlocks] = {};
  while (MYSQL_ROW cr = c.Next()) {
    if (!cr[0] || !cr[2]) continue;
    int b = atoi(cr[0]);
    if (b < 0 || b >= kLogMaxBlocks) continue;
    int ch = atoi(cr[2]);
    LogBlockDescriptor& d = h.blocks[b];
    if (h.blockCount < b + 1) h.blockCount = uint16_t(b + 1);
    if (!seen[b]) {
      seen[b] = true;
      if (cr[1]) memcpy(d.prefix, cr[1], strnlen(cr[1], 2));
      d.firstChannel = d.lastChannel = uint16_t(ch);
      std::string src = Trimmed(cr[3], sizeof d.sourceName);
      memcpy(d.sourceName, src.data(), src.size());
      d.lagFlag = uint8_t(cr[4] ? atoi(cr[4]) != 0 : 0);
      d.valueKind = 8;
    }
    if (ch < d.firstChannel) d.firstChannel = uint16_t(ch);
    if (ch > d.lastChannel) d.lastChannel = uint16_t(ch);
  }
  // A failing count returns -1 with GetNoLogs' message kept.
  int count = GetNoLogs(&h);
  if (count < 0) return -1;
  // Blocks are laid out one after another, each taking 8 bytes per channel plus 2. For example,
  // with fixed size F and blocks of 3 and 2 channels, the offsets are F and F+26 and the record
  // length is F+44.
  uint32_t rl = kLogRecordFixedSize, channels = 0;
  for (int b = 0; b < h.blockCount; ++b) {
    uint32_t n = uint32_t(LogBlockChannels(h.blocks[b]));
    h.blocks[b].valueOffset = uint16_t(rl);
    rl += n * 8 + 2;
    channels += n;
  }
  h.recordCount = uint32_t(count);
  h.recordLength = rl;
  h.headerLength = rl + 4u * h.blockCount + 216u * channels + 4404u;
  // The end offset is the records after the header: count * record length + headerLength.
  h.endOffset = uint32_t(count) * rl + h.headerLength;
  *header = h;
  return 0;
}

// Without write access this succeeds without doing anything. The statement is prepared on each
// call.
int CLogDbMySQLStore::WriteHeader(LogHeader* header, int completed) {
  if (!(access_ & kGenericWrite)) return 0;
  if (!header) return -1;
  if (!conn_) return Fail("CAN'T UPDATE LOGGERS TABLE", "the log is not open");
  std::string sql = "UPDATE LOGGERS SET dStartTime = ?, dStopTime = ?, bCompleted = ? WHERE sLoggerName='" +
                    mdb::Escape(conn_, loggerName_) + "' AND nLoggerSequence=" + std::to_string(sequence_);
  mdb::Statement st;
  std::string error;
  if (!st.Prepare(conn_, sql, &error)) return Fail("CAN'T UPDATE LOGGERS TABLE", error);
  MYSQL_TIME start, stop;
  mdb::ToMysqlTime(header->start.seconds, &start);
  mdb::ToMysqlTime(header->stop.seconds, &stop);
  int32_t done = completed;
  st.SetTime(0, &start);
  // Parameters start NULL, so a stop of 0 is stored as NULL.
  if (header->stop.seconds != 0) st.SetTime(1, &stop);
  st.SetInt(2, &done);
  if (st.Execute(&error) != 0) return Fail("CAN'T UPDATE LOGGERS TABLE", error);
  return 0;
}

// The range is checked against the header's block. A count of 0 returns before the buffer is
// checked. Each channel takes one query by prefix and number (not by block).
int CLogDbMySQLStore::ReadChannels(LogHeader* header, ChannelConfig* buffer, int block, int first, int count) {
  if (!header || block < 0 || block >= kLogMaxBlocks || block >= header->blockCount || first < 0 || count < 0 ||
      first + count > LogBlockChannels(header->blocks[block]))
    return Fail("CHANNEL NOT IN HEADER", "");
  if (count == 0) return 0;
  if (!buffer) return Fail("CHANNEL NOT IN HEADER", "no buffer");
  if (!conn_) return Fail("CAN'T FIND CHANNEL", "the log is not open");
  const LogBlockDescriptor& d = header->blocks[block];
  for (int i = 0; i < count; ++i) {
    // For example, firstChannel 10 and first 2 read channels 12, 13 and so on.
    int number = d.firstChannel + first + i;
    std::string sql =
        "select sTag, sDescription, nType, sUnits, fMinScale, fMaxScale, sLowStateDesc, sHighStateDesc from " +
        prefix_ + "CHANNELS where sPrefix = '" + mdb::Escape(conn_, cdxtext::FixedText(d.prefix, 2)) +
        "' AND nChannelNumber = " + std::to_string(number);
    mdb::Result r;
    if (r.Query(conn_, sql) != 0) return Fail("CAN'T FIND CHANNEL", mysql_error(conn_));
    ChannelConfig& c = buffer[i];
    // Cleared first, so a channel without a row comes back as an all-zero record.
    memset(&c, 0, sizeof c);
    MYSQL_ROW row = r.Next();
    if (!row) continue;
    if (row[0]) Chan_SetTag(&c, Trimmed(row[0], kTagMax).c_str());
    if (row[1]) Chan_SetDescription(&c, Trimmed(row[1], kDescMax).c_str());
    // AddChannelRow leaves nType NULL for a disabled channel, so such a record keeps only its tag
    // and description and stays disabled.
    if (!row[2]) continue;
    c.Type = uint8_t(atoi(row[2]));
    Chan_SetFlag(&c, kAiEnable, true);
    if (!Chan_IsDigital(c.Type)) {
      if (row[3]) Chan_SetUnits(&c, Trimmed(row[3], kUnitsMax).c_str());
      if (row[4]) c.analog.MinimumUnits = strtof(row[4], nullptr);
      if (row[5]) c.analog.MaximumUnits = strtof(row[5], nullptr);
    } else {
      // Trimmed turns NULL texts into empty ones.
      std::string low = Trimmed(row[6], kChannelTextLen), high = Trimmed(row[7], kChannelTextLen);
      memcpy(c.digital.LowStateText, low.data(), low.size());
      memcpy(c.digital.HighStateText, high.data(), high.size());
    }
  }
  return 0;
}

// Builds the per-block state texts that CellOf uses. For each block the source is the local
// configuration module; else the previous stateTexts_, when it has exactly one entry per block;
// else the run's CHANNELS rows. The result replaces stateTexts_ whole.
void CLogDbMySQLStore::LoadStateTexts(const LogHeader& h) {
  int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  // Decided before stateTexts_ is replaced, so it refers to the texts of the previous load.
  bool fromTable = stateTexts_.size() == size_t(blocks);
  std::vector<std::vector<StateTexts>> texts(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) {
    const LogBlockDescriptor& d = h.blocks[b];
    int n = LogBlockChannels(d);
    std::vector<ChannelConfig> recs(static_cast<size_t>(n));
    auto& t = texts[size_t(b)];
    // Every channel starts as not digital with empty texts. A channel that no source fills stays
    // that way.
    t.assign(size_t(n), {});
    if (n > 0 && Log_ReadLocalChannelConfigs(d.prefix, d.firstChannel, n, recs.data()) == 0) {
      for (int k = 0; k < n; ++k)
        if (Chan_IsDigital(recs[size_t(k)].Type)) {
          t[size_t(k)].digital = true;
          t[size_t(k)].text[0] = cdxtext::FixedText(recs[size_t(k)].digital.LowStateText, kChannelTextLen);
          t[size_t(k)].text[1] = cdxtext::FixedText(recs[size_t(k)].digital.HighStateText, kChannelTextLen);
        }
    } else if (fromTable) {
      t = stateTexts_[size_t(b)];  // the run's own texts, read before
    } else if (n > 0 && conn_) {
      // No configuration module here: the texts the run was created with.
      std::string q = "select nChannelNumber, nType, sLowStateDesc, sHighStateDesc from " + prefix_ +
                      "CHANNELS where nBlock = " + std::to_string(b);
      mdb::Result r;
      if (r.Query(conn_, q) == 0)
        while (MYSQL_ROW row = r.Next()) {
          // The position in the block is the channel number minus firstChannel; for example,
          // channel 12 in a block starting at 10 is position 2. Positions outside 0 to n-1 are
          // skipped.
          int k = row[0] ? atoi(row[0]) - d.firstChannel : -1;
          if (k < 0 || k >= n) continue;
          t[size_t(k)].digital = row[1] && Chan_IsDigital(uint8_t(atoi(row[1])));
          t[size_t(k)].text[0] = Trimmed(row[2], kChannelTextLen);
          t[size_t(k)].text[1] = Trimmed(row[3], kChannelTextLen);
        }
    }
  }
  stateTexts_ = std::move(texts);
}

// The block's n flag words come first, then its n values. For example, offset 20, n 3 and k 1 give
// the flag at 24 and the value at 36. *value is filled even for a NULL cell. *state and *text are
// set only for states.
CLogDbMySQLStore::Cell CLogDbMySQLStore::CellOf(const LogHeader& h, int block, int k, const uint8_t* record,
                                                float* value, int32_t* state, const std::string** text) const {
  const LogBlockDescriptor& d = h.blocks[block];
  const int n = LogBlockChannels(d);
  int32_t flag;
  memcpy(&flag, record + d.valueOffset + 4 * k, 4);
  memcpy(value, record + d.valueOffset + 4 * n + 4 * k, 4);
  if (flag & kLogFlagMissing) return Cell::kNull;
  // A value that is not a number is a fault of the sample: stored as
  // missing, as the file kind reads it.
  if (flag & kLogFlagPresent) return d.valueKind > 7 && std::isfinite(*value) ? Cell::kFloat : Cell::kNull;
  *state = flag & kLogFlagState;
  const size_t b = size_t(block), c = size_t(k);
  if (digitalText_ && b < stateTexts_.size() && c < stateTexts_[b].size() && stateTexts_[b][c].digital) {
    *text = &stateTexts_[b][c].text[*state];
    return Cell::kText;
  }
  return Cell::kInt;
}

// An array-bound column has one SQL type for all its rows. NULL cells fit any kind, so Float,
// NULL, Float gives Float, while Float then Int returns false at once. Columns with only NULLs
// stay kNull.
bool CLogDbMySQLStore::ColumnKinds(const LogHeader& h, const uint8_t* records, int count,
                                   std::vector<Cell>* kinds) const {
  const int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  kinds->assign(size_t(ChannelCount(h)), Cell::kNull);
  for (int r = 0; r < count; ++r) {
    const uint8_t* rec = records + size_t(r) * h.recordLength;
    size_t col = 0;
    for (int b = 0; b < blocks; ++b) {
      const int n = LogBlockChannels(h.blocks[b]);
      for (int k = 0; k < n; ++k, ++col) {
        float value;
        int32_t state;
        const std::string* text;
        const Cell c = CellOf(h, b, k, rec, &value, &state, &text);
        Cell& kind = (*kinds)[col];
        if (c == Cell::kNull || c == kind) continue;
        if (kind != Cell::kNull) return false;
        kind = c;
      }
    }
  }
  return true;
}

int CLogDbMySQLStore::ArrayRows(const LogHeader& h, int channels) const {
  // What a row costs at most on the wire: an indicator byte per parameter,
  // the time (a length byte and 7 bytes), 4 bytes a number, a state text
  // with its length byte; TX and TP are NULLs.
  size_t row = 9 + 5 + 1 + 1 + (h.significantChange ? 10 : 0) + 5 * size_t(channels);
  // With state texts, each digital channel adds 2 bytes plus its longer text to the budget of a
  // row.
  if (digitalText_)
    for (const auto& block : stateTexts_)
      for (const StateTexts& t : block)
        if (t.digital) row += 2 + std::max(t.text[0].size(), t.text[1].size());
  // For example, no significant change, no texts and 10 channels give 9+5+1+1+50 = 66 bytes, so
  // kRowsBytes / 66 rows, but at least 1.
  const size_t rows = kRowsBytes / row;
  return rows < 1 ? 1 : int(rows);
}

int CLogDbMySQLStore::AppendRows(const LogHeader& h, const uint8_t* records, int count, int columns,
                                 const std::vector<Cell>& kinds) {
  std::string error;
  // One statement serves every row count, because the count is given only at execution. It is
  // reset on failure, so the next call prepares it again.
  if (!rowsInsert_ || !rowsInsert_->Prepared()) {
    std::string sql = "INSERT INTO " + prefix_ + "DATA VALUES (";
    for (int c = 0; c + 1 < columns; ++c) sql += "?,";
    sql += "?)";
    rowsInsert_ = std::make_unique<mdb::Statement>();
    if (!rowsInsert_->Prepare(conn_, sql, &error)) {
      rowsInsert_.reset();
      return Fail("INSERT failed", error);
    }
  }
  mdb::Statement& st = *rowsInsert_;
  const int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  const size_t n = size_t(count), channels = kinds.size();
  bool texts = false;
  // The text arrays are allocated only when some column holds texts.
  for (Cell k : kinds) texts = texts || k == Cell::kText;
  // The parameters column by column: column c's value of row r at
  // [c * n + r], with its indicator at the same place.
  std::vector<MYSQL_TIME> dt(n);
  std::vector<const MYSQL_TIME*> dtp(n);
  std::vector<float> ms(n), lv(n), fv(n * channels);
  std::vector<int32_t> ll(n), iv(n * channels);
  std::vector<const char*> tp(texts ? n * channels : 0);
  std::vector<unsigned long> tl(texts ? n * channels : 0);
  // `given` (all present) and `nulls` (all NULL) are indicator arrays shared by every fixed
  // column.
  std::vector<char> given(n, STMT_INDICATOR_NONE), nulls(n, STMT_INDICATOR_NULL), lvi(n), ind(n * channels);
  for (size_t r = 0; r < n; ++r) {
    const uint8_t* rec = records + r * h.recordLength;
    LogRecord lr;
    memcpy(&lr, rec, sizeof lr);
    mdb::ToMysqlTime(lr.seconds, &dt[r]);
    dtp[r] = &dt[r];
    // For example, 12 ms and 345 µs give 12.345.
    ms[r] = float(lr.milliseconds + lr.microseconds / 1000.0);
    ll[r] = lr.level;
    lv[r] = lr.levelValue;
    lvi[r] = std::isfinite(lv[r]) ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL;
    size_t col = 0;
    for (int b = 0; b < blocks; ++b) {
      const int cn = LogBlockChannels(h.blocks[b]);
      for (int k = 0; k < cn; ++k, ++col) {
        const size_t at = col * n + r;
        const std::string* text = nullptr;
        int32_t state = 0;
        // CellOf writes the float straight into the column-major slot, so float columns need no
        // further copy.
        const Cell c = CellOf(h, b, k, rec, &fv[at], &state, &text);
        ind[at] = c == Cell::kNull ? STMT_INDICATOR_NULL : STMT_INDICATOR_NONE;
        if (c == Cell::kInt) {
          iv[at] = state;
        } else if (c == Cell::kText) {
          tp[at] = text->data();
          tl[at] = (unsigned long)text->size();
        }
      }
    }
  }
  // The binds must follow the DATA columns: DT, MS, TX, then LL and LV with significant change,
  // the channels, and TP. That makes 4 (+2) + channels, which is the `columns` of AppendRecords.
  size_t p = 0;
  st.SetArray(p++, MYSQL_TYPE_DATETIME, dtp.data(), given.data());
  st.SetArray(p++, MYSQL_TYPE_FLOAT, ms.data(), given.data());
  // TX is always NULL; ll only supplies a valid buffer.
  st.SetArray(p++, MYSQL_TYPE_LONG, ll.data(), nulls.data());  // TX
  if (h.significantChange) {
    st.SetArray(p++, MYSQL_TYPE_LONG, ll.data(), given.data());
    st.SetArray(p++, MYSQL_TYPE_FLOAT, lv.data(), lvi.data());
  }
  for (size_t col = 0; col < channels; ++col) {
    const size_t at = col * n;
    switch (kinds[col]) {
      case Cell::kFloat: st.SetArray(p++, MYSQL_TYPE_FLOAT, &fv[at], &ind[at]); break;
      case Cell::kText: st.SetArray(p++, MYSQL_TYPE_STRING, &tp[at], &ind[at], &tl[at]); break;
      // Columns with states, or only NULLs, are bound as integers; for the latter every indicator
      // is NULL.
      case Cell::kInt:
      case Cell::kNull: st.SetArray(p++, MYSQL_TYPE_LONG, &iv[at], &ind[at]); break;
    }
  }
  st.SetArray(p++, MYSQL_TYPE_LONG, ll.data(), nulls.data());  // TP
  // All rows go in one execution.
  int rc = st.ExecuteRows(unsigned(count), &error);
  if (rc != 0) {
    rowsInsert_.reset();
    return Fail(rc == 1 ? "mysql_stmt_bind_param() failed" : "mysql_stmt_execute(), failed", error);
  }
  return 0;
}

// A multi-row INSERT of `count` row groups. Prepared statements are kept per row count in
// inserts_, at most kKeptInserts of them, and lastUse (the appendCalls_ value) picks which one to
// evict. A failure erases that count's statement, so it is prepared again next time.
int CLogDbMySQLStore::AppendBatch(const LogHeader& h, const uint8_t* records, int count, int columns) {
  // Eviction happens only for a count not yet kept while the map is full.
  if (inserts_.find(count) == inserts_.end() && inserts_.size() >= kKeptInserts) {
    // A batch size more than are kept: the one unused the longest goes.
    auto oldest = inserts_.begin();
    for (auto it = inserts_.begin(); it != inserts_.end(); ++it)
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    inserts_.erase(oldest);
  }
  // operator[] creates the entry when the count is new.
  KeptInsert& kept = inserts_[count];
  kept.lastUse = appendCalls_;
  std::unique_ptr<mdb::Statement>& slot = kept.statement;
  std::string error;
  if (!slot || !slot->Prepared()) {
    std::string sql = "INSERT INTO " + prefix_ + "DATA VALUES ";
    std::string row = "(";
    for (int c = 0; c + 1 < columns; ++c) row += "?,";
    row += "?),";
    // For example, 2 columns and 2 rows give "INSERT INTO <prefix>DATA VALUES (?,?),(?,?)";
    // pop_back removes the last comma.
    sql.reserve(sql.size() + row.size() * size_t(count));
    for (int r = 0; r < count; ++r) sql += row;
    sql.pop_back();
    slot = std::make_unique<mdb::Statement>();
    if (!slot->Prepare(conn_, sql, &error)) {
      inserts_.erase(count);
      return Fail("INSERT failed", error);
    }
  }
  mdb::Statement& st = *slot;
  const int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  // The columns minus DT, MS, TX and TP, and minus LL and LV with significant change.
  const int channels = columns - 4 - (h.significantChange ? 2 : 0);
  // The parameter buffers of the batch, allocated once for it.
  std::vector<MYSQL_TIME> dt(static_cast<size_t>(count));
  std::vector<float> ms(static_cast<size_t>(count)), lv(static_cast<size_t>(count));
  std::vector<int32_t> ll(static_cast<size_t>(count));
  std::vector<float> fv(static_cast<size_t>(count) * static_cast<size_t>(channels));
  std::vector<int32_t> iv(static_cast<size_t>(count) * static_cast<size_t>(channels));
  std::vector<unsigned long> tl(static_cast<size_t>(count) * static_cast<size_t>(channels));
  size_t p = 0;
  // Parameters run on across rows: row r starts at parameter r * columns.
  for (int r = 0; r < count; ++r) {
    const uint8_t* rec = records + size_t(r) * h.recordLength;
    LogRecord lr;
    memcpy(&lr, rec, sizeof lr);
    mdb::ToMysqlTime(lr.seconds, &dt[size_t(r)]);
    ms[size_t(r)] = float(lr.milliseconds + lr.microseconds / 1000.0);
    st.SetTime(p++, &dt[size_t(r)]);
    st.SetFloat(p++, &ms[size_t(r)]);
    st.SetNull(p++);  // TX
    if (h.significantChange) {
      ll[size_t(r)] = lr.level;
      lv[size_t(r)] = lr.levelValue;
      st.SetInt(p++, &ll[size_t(r)]);
      if (std::isfinite(lv[size_t(r)]))
        st.SetFloat(p++, &lv[size_t(r)]);
      else
        st.SetNull(p++);
    }
    size_t cell = size_t(r) * size_t(channels);
    for (int b = 0; b < blocks; ++b) {
      const int n = LogBlockChannels(h.blocks[b]);
      for (int k = 0; k < n; ++k, ++cell) {
        const std::string* text = nullptr;
        int32_t state = 0;
        switch (CellOf(h, b, k, rec, &fv[cell], &state, &text)) {
          case Cell::kNull: st.SetNull(p++); break;
          case Cell::kFloat: st.SetFloat(p++, &fv[cell]); break;
          case Cell::kInt:
            iv[cell] = state;
            st.SetInt(p++, &iv[cell]);
            break;
          case Cell::kText:
            tl[cell] = (unsigned long)text->size();
            st.SetText(p++, text->data(), &tl[cell]);
            break;
        }
      }
    }
    st.SetNull(p++);  // TP
  }
  int rc = st.Execute(&error);
  if (rc != 0) {
    inserts_.erase(count);
    return Fail(rc == 1 ? "mysql_stmt_bind_param() failed" : "mysql_stmt_execute(), failed", error);
  }
  return 0;
}

int CLogDbMySQLStore::AppendRecords(LogHeader* header, const void* records, int count) {
  if (!conn_) return Fail("INSERT failed", "the log is not open");
  window_.reset();  // rows read ahead would miss the new ones
  if (!header || count < 0 || (count > 0 && !records) || !BlocksFit(*header))
    return Fail("INSERT failed", "bad header or records");
  const int64_t begin = NowMs();
  // DT, MS, TX and TP, LL and LV with significant change, and one per channel. For example, blocks
  // of 3 and 2 channels with significant change give 11.
  const int columns = 4 + (header->significantChange ? 2 : 0) + ChannelCount(*header);
  const int per = RowsPerInsert(columns);
  // Also covers a header with no channels left, where 4 or 6 columns still pass.
  if (per <= 0) return Fail("INSERT failed", "too many columns");
  // Reloaded on each call that has records, before ArrayRows sizes rows by them and CellOf reads
  // them.
  if (digitalText_ && count > 0) LoadStateTexts(*header);
  const uint8_t* recs = static_cast<const uint8_t*>(records);
  // The counter that inserts_ uses for its least-recently-used eviction.
  ++appendCalls_;
  // The statements of the call: array-bound INSERTs of up to `arrayRows`
  // rows where the server takes them and each column keeps one kind over
  // the rows, multi-row INSERTs of up to `per` rows for the others.
  struct Part {
    int first, rows;
    bool array;
    std::vector<Cell> kinds;
  };
  std::vector<Part> parts;
  const int channels = ChannelCount(*header);
  // 0 turns array binding off, so every part becomes a multi-row INSERT.
  const int arrayRows = count > 0 && mdb::Statement::ArraysSupported(conn_) ? ArrayRows(*header, channels) : 0;
  for (int done = 0; done < count;) {
    // For example, count 250 and arrayRows 100 give ranges 0-100, 100-200 and 200-250. Without
    // arrays, end is count at once.
    const int end = arrayRows > 0 && count - done > arrayRows ? done + arrayRows : count;
    Part part{done, end - done, false, {}};
    // A range whose columns mix kinds is split over the same rows into multi-row INSERTs; for
    // example, per 40 and 100 rows give 40, 40 and 20.
    if (arrayRows > 0 && ColumnKinds(*header, recs + size_t(done) * header->recordLength, part.rows, &part.kinds)) {
      part.array = true;
      parts.push_back(std::move(part));
      done = end;
      continue;
    }
    while (done < end) {
      const int rows = end - done < per ? end - done : per;
      parts.push_back({done, rows, false, {}});
      done += rows;
    }
  }
  // One call's rows are stored whole or not at all: several statements run
  // in one transaction.
  const bool transaction = parts.size() > 1;
  if (transaction && mdb::Execute(conn_, "START TRANSACTION") != 0) return Fail("INSERT failed", mysql_error(conn_));
  for (const Part& part : parts) {
    const uint8_t* first = recs + size_t(part.first) * header->recordLength;
    if ((part.array ? AppendRows(*header, first, part.rows, columns, part.kinds)
                    : AppendBatch(*header, first, part.rows, columns)) != 0) {
      // The failing method has already recorded its error.
      if (transaction) mdb::Execute(conn_, "ROLLBACK");
      return -1;
    }
  }
  if (transaction && mdb::Execute(conn_, "COMMIT") != 0) {
    // Recorded before ROLLBACK, so mysql_error still holds the COMMIT's error rather than the
    // rollback's.
    Fail("mysql_stmt_execute(), failed", mysql_error(conn_));
    mdb::Execute(conn_, "ROLLBACK");
    return -1;
  }
  // The count and the elapsed time go to debug output only.
  char line[80];
  snprintf(line, sizeof line, "%d Samples took %d ms\r\n", count, int(NowMs() - begin));
  plat::OutputDebugText(line);
  return 0;
}

// Parses a text-protocol row into record bytes. Caller columns come first, then DT, MS, TX, LL and
// LV with significant change, and, for allColumns, each channel and TP. For example, no
// significant change, 5 channels and 11 fields give expected 9, extra 2, and DT at row[2].
bool CLogDbMySQLStore::FillRecord(MYSQL_ROW row, unsigned fields, const LogHeader& h, uint8_t* out, int bytes,
                                  bool allColumns) {
  const int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  const unsigned fixed = 3 + (h.significantChange ? 2 : 0);
  const unsigned expected = fixed + (allColumns ? unsigned(ChannelCount(h)) + 1 : 0);
  // Columns of a column-list prefix come first; their values are kept as
  // doubles after the record where the buffer has room for them.
  const unsigned extra = fields > expected ? fields - expected : 0;
  const unsigned base = extra;
  int32_t seconds;
  // An unreadable DT fails the whole record.
  if (!mdb::ParseDateTime(row[base], &seconds)) return false;
  double msf = row[base + 1] ? strtod(row[base + 1], nullptr) : 0;
  // 12.345 gives 12 ms and 345 µs. The carry handles rounding up: 12.9996 gives 1000 µs, which
  // becomes 13 ms and 0 µs.
  int ms = int(std::floor(msf));
  int us = int(std::lround((msf - ms) * 1000.0));
  if (us >= 1000) {
    ++ms;
    us -= 1000;
  }
  // The fixed fields: marker at 0, level at 2, seconds at 4, ms at 8, µs at 10, level value at 12.
  Put<uint16_t>(out, bytes, 0, kLogRecordMarker);
  Put<int32_t>(out, bytes, 4, seconds);
  Put<int16_t>(out, bytes, 8, int16_t(ms));
  Put<int16_t>(out, bytes, 10, int16_t(us));
  // LL and LV are read only when the row has those columns.
  if (h.significantChange && fields >= base + 5) {
    Put<uint8_t>(out, bytes, 2, uint8_t(row[base + 3] ? atoi(row[base + 3]) : 0));
    Put<float>(out, bytes, 12, row[base + 4] ? strtof(row[base + 4], nullptr) : 0.0f);
  }
  if (allColumns) {
    unsigned col = base + fixed;
    for (int b = 0; b < blocks; ++b) {
      const LogBlockDescriptor& d = h.blocks[b];
      const int n = LogBlockChannels(d);
      for (int k = 0; k < n; ++k, ++col) {
        // The same layout as CellOf: flags first, then values.
        size_t fAt = size_t(d.valueOffset) + 4 * size_t(k), vAt = size_t(d.valueOffset) + 4 * size_t(n + k);
        const char* v = col < fields ? row[col] : nullptr;
        int32_t flag = kLogFlagMissing;
        // Digital blocks take integers, and the state bits go into the flag word. A number that
        // does not parse, or a NULL, leaves the flag missing and the value 0.
        if (v && d.valueKind == kLogKindDigital) {
          char* end = nullptr;
          long i = strtol(v, &end, 10);
          if (end != v) {
            flag = int32_t(i & kLogFlagState);
            Put<int32_t>(out, bytes, vAt, int32_t(i));
          } else {
            Put<int32_t>(out, bytes, vAt, 0);
          }
        } else if (v) {
          char* end = nullptr;
          float f = strtof(v, &end);
          // A digital state kept as text is no value.
          if (end != v) flag = kLogFlagPresent;
          Put<float>(out, bytes, vAt, end != v ? f : 0.0f);
        } else {
          Put<float>(out, bytes, vAt, 0.0f);
        }
        Put<int32_t>(out, bytes, fAt, flag);
      }
    }
  }
  // Caller columns go as 8-byte doubles after the record, only where `bytes` leaves room. For
  // example, with recordLength 100 two extras land at 100 and 108.
  for (unsigned e = 0; e < extra; ++e)
    Put<double>(out, bytes, size_t(h.recordLength) + 8 * e, row[e] ? strtod(row[e], nullptr) : 0.0);
  return true;
}

std::string CLogDbMySQLStore::AllColumns(const char* columns) const {
  // The server takes a bare "*" only as the first item of a list.
  return columns && *columns ? prefix_ + "DATA.*" : "*";
}

// Descending reads fetch one row per call by offset. Ascending reads keep a window of kReadAhead
// rows, keyed by the query and its first index, so successive indexes reuse one query.
int CLogDbMySQLStore::ReadLog(int index, LogHeader* header, void* buffer, int bytes, int readText, void*,
                              const char* columns, int rowLimit, int descending) {
  (void)readText;  // a record has no place for the text column
  if (!header || !buffer || bytes <= 0 || index < 0) return Fail("CAN'T GET DATA", "bad arguments");
  if (!conn_) return Fail("CAN'T GET DATA", "the log is not open");
  // Buffers under 17 bytes get only the time and level columns, and FillRecord skips the channels.
  bool all = bytes >= 17;
  if (all && !BlocksFit(*header)) return Fail("CAN'T GET DATA", "bad header");
  // The caller's `columns` is placed directly before these, so it carries its own trailing
  // separator.
  std::string cols = all ? AllColumns(columns) : (header->significantChange ? "DT, MS, TX,LL, LV" : "DT, MS, TX");
  const char* order = descending ? "DESC" : "ASC";
  std::string sql = std::string("select ") + (columns ? columns : "") + cols + " from " + prefix_ +
                    "DATA ORDER BY DT " + order + ", MS " + order + " ";
  mdb::Result single;
  mdb::Result* r = &single;
  MYSQL_ROW row = nullptr;
  if (descending) {
    if (single.Query(conn_, sql + " LIMIT 1 OFFSET " + std::to_string(index)) != 0) {
      lastOffset_ = -1;
      return Fail("CAN'T GET DATA", mysql_error(conn_));
    }
    row = single.Next();
  } else {
    // A hit needs the same SQL and an index inside the window. For example, first 100 with 50 rows
    // covers 100 to 149.
    bool inWindow = window_ && windowQuery_ == sql && index >= windowFirst_ &&
                    uint64_t(index - windowFirst_) < window_->Rows();
    if (!inWindow) {
      window_ = std::make_unique<mdb::Result>();
      windowQuery_ = sql;
      windowFirst_ = index;
      if (window_->Query(conn_, sql + " LIMIT " + std::to_string(kReadAhead) + " OFFSET " + std::to_string(index)) !=
          0) {
        window_.reset();
        lastOffset_ = -1;
        return Fail("CAN'T GET DATA", mysql_error(conn_));
      }
    }
    r = window_.get();
    row = r->Row(uint64_t(index - windowFirst_));
  }
  if (!row) {
    lastOffset_ = -1;
    return Fail("CAN'T GET DATA", "no record " + std::to_string(index));
  }
  if (!FillRecord(row, r->Fields(), *header, static_cast<uint8_t*>(buffer), bytes, all))
    return Fail("COLUMN #1 IS NOT A DATE", "");
  // A nonzero rowLimit leaves no last offset.
  lastOffset_ = rowLimit ? -1 : index;
  return 0;
}

// Reads up to `count` consecutive records from `first` on, each `stride` bytes apart. Returns how
// many were filled: 0 on bad arguments or an error, and a partial count when rows run out or a
// date fails.
int CLogDbMySQLStore::ReadLogs(int first, LogHeader* header, void* buffer, int count, int gap, const char* columns,
                               void*) {
  if (!header || !buffer || count <= 0 || first < 0 || gap < 0) return 0;
  if (!conn_) return Fail("CAN'T GET DATA", "the log is not open"), 0;
  if (!BlocksFit(*header)) return Fail("CAN'T GET DATA", "bad header"), 0;
  // One range of the same ordered rows that a ReadLog per record would read.
  const int stride = int(header->recordLength) + gap * 8;
  std::string sql = std::string("select ") + (columns ? columns : "") + AllColumns(columns) + " from " + prefix_ +
                    "DATA ORDER BY DT ASC, MS ASC  LIMIT " + std::to_string(count) + " OFFSET " + std::to_string(first);
  mdb::Result r;
  if (r.Query(conn_, sql) != 0) return Fail("CAN'T GET DATA", mysql_error(conn_)), 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int read = 0;
  while (read < count) {
    MYSQL_ROW row = r.Next();
    if (!row) {
      Fail("CAN'T GET DATA", "no record " + std::to_string(first + read));
      break;
    }
    if (!FillRecord(row, r.Fields(), *header, out + size_t(read) * size_t(stride), stride, true)) {
      Fail("COLUMN #1 IS NOT A DATE", "");
      break;
    }
    ++read;
  }
  // The index of the last record filled, or -1 when none was.
  lastOffset_ = read ? first + read - 1 : -1;
  return read;
}

// The header is not used. It returns the DATA row count or -1.
int CLogDbMySQLStore::GetNoLogs(LogHeader*) {
  if (!conn_) return Fail("SELECT COUNT failed", "the log is not open");
  mdb::Result r;
  if (r.Query(conn_, "SELECT COUNT(*) FROM " + prefix_ + "DATA") != 0)
    return Fail("SELECT COUNT failed", mysql_error(conn_));
  MYSQL_ROW row = r.Next();
  if (!row || !row[0]) return Fail("CAN'T GET DATA", "");
  return atoi(row[0]);
}

// Known sections, matched without case, give an empty text and 0. Others, or a null section, give
// -1.
int CLogDbMySQLStore::ReadText(const char* section, char* buffer, int* size, int32_t, int32_t) {
  static const char* const kSections[] = {"HEADER", "TEXT", "PREDEFINED", "POSITIONS", "SCAN UPDATES", "TARGETS"};
  for (const char* s : kSections)
    if (section && strcasecmp(section, s) == 0) {
      // The run keeps no text: an empty one.
      if (buffer && size && *size > 0) buffer[0] = '\0';
      if (size) *size = 0;
      return 0;
    }
  return -1;
}

// Formulae and unit categories are refused. The text time and the record count below report 0
// without looking at the run.
int CLogDbMySQLStore::WriteFormulae(const char*, int, const char*) { return -1; }
int CLogDbMySQLStore::WriteUnitCategory(const char*, const char*) { return -1; }
int CLogDbMySQLStore::GetLastTextTime(int32_t*) { return 0; }
int CLogDbMySQLStore::CountRecords(const TimeStamp*, const TimeStamp*, LogHeader*) { return 0; }

// Connects, gathers the channel records, then in one transaction adds the LOGGERS row and one
// CHANNELS row per DATA column. Only after COMMIT does the object take on the run's location and
// prefix and open for appending.
int CLogDbMySQLStore::CreateRun(const char* location, const char* tablePrefix, const char* loggerName, int sequence,
                                LogHeader* header, const char* text, const char* server, ChannelConfig** channels) {
  Close();
  if (!location || !tablePrefix || !loggerName || !header) return Fail("CAN'T CONNECT TO DATABASE", "bad arguments");
  mdb::DigitalColumnType(&digitalText_);
  loggerName_ = loggerName;
  sequence_ = sequence;
  access_ = kGenericRead | kGenericWrite;
  mdb::Location loc;
  if (const char* bad = mdb::ParseLocation(location, &loc)) return Fail(bad, "");
  std::string error;
  conn_ = mdb::Connect(loc, &error);
  if (!conn_) return Fail("CAN'T CONNECT TO DATABASE", error);
  // Every later failure rolls back and closes, so conn_ is null afterwards.
  auto fail = [&](const char* summary, const std::string& detail) {
    Fail(summary, detail);
    mdb::Execute(conn_, "ROLLBACK");
    Close();
    return -1;
  };
  std::vector<std::vector<ChannelConfig>> recs;
  int got = mdb::GatherChannels(*header, channels, server, &recs);
  if (got == -1) return fail("CAN'T FIND CHANNEL CONFIG", "");
  if (got == -2) return fail("CAN'T GET CHANNEL CONFIGS", "CAN'T GET CHANNEL CONFIGURATION");
  // The LOGGERS row and the CHANNELS rows appear together or not at all.
  if (mdb::Execute(conn_, "START TRANSACTION") != 0) return fail("CAN'T ADD TO LOGGERS TABLE", mysql_error(conn_));

  mdb::Statement lg;
  // Placeholders not set below stay NULL: the stop time of 0, a missing header text, and the
  // trigger and lag fields without significant change.
  if (!lg.Prepare(conn_, "INSERT INTO LOGGERS VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", &error))
    return fail("CAN'T ADD TO LOGGERS TABLE", error);
  // Locals that live until Execute, because SetText keeps pointers to them and to their lengths.
  std::string name = loggerName_, pfx = tablePrefix, htext;
  bool hasText = HeaderText(text, &htext);
  std::string trig = cdxtext::FixedText(header->triggerPrefix, 2), lag = cdxtext::FixedText(header->lagPrefix, 2);
  unsigned long nameLen = (unsigned long)name.size(), pfxLen = (unsigned long)pfx.size(),
                textLen = (unsigned long)htext.size(), trigLen = (unsigned long)trig.size(),
                lagLen = (unsigned long)lag.size();
  MYSQL_TIME start, stop;
  mdb::ToMysqlTime(header->start.seconds, &start);
  mdb::ToMysqlTime(header->stop.seconds, &stop);
  int32_t seq = sequence, zero = 0, tags = header->tagColumns ? 1 : 0, sig = header->significantChange ? 1 : 0;
  int32_t zone, trigNo = header->triggerChannel, lagNo = header->lagChannel;
  memcpy(&zone, header->extension + 84, 4);
  lg.SetText(0, name.data(), &nameLen);
  lg.SetInt(1, &seq);
  lg.SetTime(2, &start);
  if (header->stop.seconds != 0) lg.SetTime(3, &stop);
  lg.SetInt(4, &zero);
  lg.SetText(5, pfx.data(), &pfxLen);
  if (hasText) lg.SetText(6, htext.data(), &textLen);
  lg.SetInt(7, &tags);
  lg.SetInt(8, &zero);
  lg.SetInt(9, &zero);
  lg.SetInt(10, &zone);
  lg.SetInt(11, &sig);
  if (sig) {
    lg.SetText(12, trig.data(), &trigLen);
    lg.SetInt(13, &trigNo);
    lg.SetText(14, lag.data(), &lagLen);
    lg.SetInt(15, &lagNo);
  }
  if (lg.Execute(&error) != 0) return fail("CAN'T ADD TO LOGGERS TABLE", error);

  mdb::Statement ch;
  // 14 placeholders, matching the binds of AddChannelRow.
  if (!ch.Prepare(conn_, "INSERT INTO " + pfx + "CHANNELS VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)", &error))
    return fail("CAN'T ADD TO CHANNELS TABLE", error);
  // Stops at the first row that fails, with that row's error in `error`.
  bool added = mdb::ForEachChannelColumn(*header, recs,
                                         [&](int b, int channel, const ChannelConfig& c, const std::string& column) {
                                           return AddChannelRow(&ch, header->blocks[b], b, channel, c, column, &error);
                                         });
  if (!added) return fail("CAN'T ADD TO CHANNELS TABLE", error);
  if (mdb::Execute(conn_, "COMMIT") != 0) return fail("CAN'T ADD TO CHANNELS TABLE", mysql_error(conn_));
  // Set only after COMMIT succeeds.
  location_ = location;
  prefix_ = pfx;
  lastOffset_ = -1;
  // Cleared so that LoadStateTexts does not reuse another run's texts through its
  // one-entry-per-block check.
  stateTexts_.clear();
  OpenForAppend(header);
  return 0;
}
