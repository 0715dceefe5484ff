// CLogDbStore: records read back from DATA rows (by index, by time range,
// with extra columns) and the rows counted.
#include "logdb/dbstore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "logdb/dbdates.h"
#include "logdb/dbnames.h"
#include "logdb/dbstore_internal.h"

using namespace dbstore_detail;

namespace {

// memcpy writes through any alignment, because record fields sit at byte offsets such as 2, 4 and
// 12.
void PutI32(uint8_t* p, int32_t v) { memcpy(p, &v, 4); }
void PutF32(uint8_t* p, float v) { memcpy(p, &v, 4); }

}  // namespace

// Turns the current row of acc into a record. Bytes 0-1 hold the marker, byte 2 LL, 4-7 the
// seconds, 8-9 the milliseconds and 12-15 LV. Block flags and values start at each valueOffset,
// and the extra columns follow recordLength. Columns run in this order: the extra columns, DT, MS,
// then LL and LV, then one column per kept channel.
int CLogDbStore::DecodeRow(CLogITDbDataAcc& acc, LogHeader* header, uint8_t* rec, int bytes, int recordLength,
                           int extraCount, int timesOnly) {
  ado::Recordset* rs = acc.recordset();
  if (!rs || !rs->IsOpen() || bytes < 16) return -1;
  ado::Variant v;
  if (acc.GetFieldValue(extraCount, &v) != 0) return -1;
  if (v.vt != ado::VT_DATE) {
    SetError("", "COLUMN #1 IS NOT A DATE");
    return -1;
  }
  // Column extraCount is DT because the extra columns come first in every select built here.
  PutI32(rec + 4, int32_t(DbDateToSeconds(v.d)));
  double x = 0;
  int16_t ms = 0;
  if (acc.GetFieldValue(extraCount + 1, &v) == 0 && NumberOf(v, &x)) ms = int16_t(int64_t(x));
  memcpy(rec + 8, &ms, 2);
  rec[10] = rec[11] = 0;
  // In a full row the column after MS is passed over. A times-only select puts LL and LV right
  // after MS.
  int column = extraCount + (timesOnly ? 2 : 3);
  // Without significant change, LL and LV are neither read nor written, so bytes 2 and 12 to 15
  // keep what the buffer held.
  if (header->significantChange) {
    if (acc.GetFieldValue(column, &v) == 0 && NumberOf(v, &x)) rec[2] = uint8_t(int64_t(x));
    if (acc.GetFieldValue(column + 1, &v) == 0 && NumberOf(v, &x)) PutF32(rec + 12, float(x));
    column += 2;
  }
  if (!timesOnly && recordLength > 16) {
    size_t fields = rs->FieldCount();
    for (int b = 0; b < BlockCount(header); ++b) {
      LogBlockDescriptor& d = header->blocks[b];
      const LogDbBlockChannels kept = LogDb_StoredChannels(d);
      const int n = kept.count;
      // The block is written only if its 8*slots bytes from valueOffset lie inside both the buffer
      // and the record. With offset 40 and 3 slots, that needs 64 bytes. A block that does not fit
      // still advances column, so later blocks stay aligned to their columns.
      bool fits = n > 0 && size_t(d.valueOffset) + 8u * size_t(kept.slots) <= size_t(std::min(bytes, recordLength));
      // A header that starts the block at channel 0 (the writer's own) has a
      // place for it that no column fills.
      if (fits && kept.skip) {
        PutI32(rec + d.valueOffset, kLogFlagMissing);
        PutF32(rec + d.valueOffset + 4 * kept.slots, 0);
      }
      for (int k = 0; k < n; ++k, ++column) {
        if (!fits) continue;
        // Flags come first and values follow after 4*slots bytes. With 4 slots, skip 1 and k 0,
        // the flag is at offset+4 and the value at offset+20.
        uint8_t* flag = rec + d.valueOffset + 4 * (kept.skip + k);
        uint8_t* value = rec + d.valueOffset + 4 * kept.slots + 4 * (kept.skip + k);
        double f = 0;
        // A column past the field count, a null, a non-number, NaN or an infinity is stored as
        // missing with value 0.
        if (size_t(column) < fields && acc.GetFieldValue(column, &v) == 0 && NumberOf(v, &f) && std::isfinite(f)) {
          PutI32(flag, kLogFlagPresent);
          PutF32(value, float(f));
          d.valueKind = 8;
        } else {
          PutI32(flag, kLogFlagMissing);
          PutF32(value, 0);
        }
      }
    }
  }
  // The leading extra columns go after the record, 8 bytes each.
  for (int i = 0; i < extraCount; ++i) {
    size_t at = size_t(recordLength) + 8u * size_t(i);
    // Extra columns that would run past bytes are dropped, along with all the ones after them.
    if (at + 8 > size_t(bytes)) break;
    int32_t flag = kLogFlagMissing;
    float value = 0;
    if (acc.GetFieldValue(i, &v) == 0 && !v.IsNull()) {
      flag = kLogFlagPresent;
      // A text extra column counts as present but carries value 0.
      if (v.vt == ado::VT_BSTR)
        value = 0;
      else if (NumberOf(v, &x))
        value = float(x);
    }
    PutI32(rec + at, flag);
    PutF32(rec + at + 4, value);
  }
  // The marker is written last, so a row that fails part-way has no marker.
  uint16_t marker = kLogRecordMarker;
  memcpy(rec, &marker, 2);
  return 0;
}

namespace {
// The number of columns of an extra-column text ("A, B, ").
int CountColumns(const char* columns) {
  if (!columns) return 0;
  int n = 0, depth = 0;
  bool item = false;
  for (const char* p = columns; *p; ++p) {
    if (*p == '(') ++depth;
    if (*p == ')') --depth;
    if (*p == ',' && depth == 0) {
      if (item) ++n;
      item = false;
    } else if (*p != ' ') {
      item = true;
    }
  }
  return n + (item ? 1 : 0);
}
}  // namespace

// Reads the record at position index of this run's DATA rows, ordered by DT then MS. A plain read
// keeps the selection open, so the next call only moves within it.
int CLogDbStore::ReadLogExtra(int index, LogHeader* header, uint8_t* rec, int bytes, int extraCount,
                              const char* columns, int top, int descending) {
  std::string extra = columns ? columns : "";
  const char* order = descending ? "DESC" : "ASC";
  // The selection is made again when the call asks for another one.
  if (readPosition_ == -1 || top > 0 || descending != selectionDescending_ || extra != selectionColumns_) {
    readPosition_ = -1;
    bool opened = false;
    if (top > 0 && topAllowed_) {
      // The extra text is pasted straight before "*", so it must end in a comma, as in "A, B, ".
      std::string sql = "select TOP " + std::to_string(top) + " " + extra + "* from " + RunTable("DATA") +
                        " ORDER BY DT " + order + ", MS " + order;
      opened = query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) == 0;
    }
    if (!opened) {
      std::string sql = "select " + extra + "* from " + RunTable("DATA") + " ORDER BY DT " + order + ", MS " + order;
      if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) {
        SetError(query_.GetLastErrorText(), "CAN'T SELECT FROM DATA");
        return -1;
      }
      // Once a TOP select fails to open, topAllowed_ is cleared and later calls go straight to the
      // full select. SelectRecords sets it again after its own TOP query works.
      if (top > 0) topAllowed_ = 0;
    }
    selectionDescending_ = descending;
    selectionColumns_ = extra;
  }
  if (query_.MoveTo(index) != 0 ||
      DecodeRow(query_, header, rec, bytes, std::min<int>(bytes, int(header->recordLength)), extraCount, 0) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T MOVE FIRST DATA");
    readPosition_ = -1;
    return -1;
  }
  // A TOP selection is never reused, so the next call always reopens.
  readPosition_ = top > 0 ? -1 : index;
  return 0;
}

int CLogDbStore::ReadLog(int index, LogHeader* header, void* buffer, int bytes, int, void*, const char* columns,
                         int rowLimit, int descending) {
  if (!header || !buffer || index < 0 || bytes < 16) return -1;
  return ReadLogExtra(index, header, static_cast<uint8_t*>(buffer), bytes, CountColumns(columns), columns, rowLimit,
                      descending);
}

// Reads up to count records one after another into a buffer with a stride of recordLength plus 8
// bytes per gap. A record length of 60 and a gap of 2 give 76. Extras fill at most the gap. The
// function returns how many records were read, stopping at the first failure, such as running past
// the last row.
int CLogDbStore::ReadLogs(int first, LogHeader* header, void* buffer, int count, int gap, const char* columns, void*) {
  if (count <= 0 || !header || !buffer) return 0;
  int extra = std::min(std::max(gap, 0), CountColumns(columns));
  size_t stride = header->recordLength + 8u * size_t(std::max(gap, 0));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int read = 0;
  for (; read < count; ++read)
    if (ReadLogExtra(first + read, header, out + stride * read, int(stride), extra, columns, 0, 0) != 0) break;
  return read;
}

// Reads at most maxCount rows in the from..to range into records of recordLength plus 8 bytes per
// extra column. A times-only read selects DT and MS, plus LL and LV for significant-change runs.
// The function returns the number decoded, and 0 when the query cannot be opened.
int CLogDbStore::SelectRecords(const TimeStamp* from, const TimeStamp* to, LogHeader* header, void* buffer,
                               int recordLength, int maxCount, int extraCount, const char* extraColumns, int descending,
                               int timesOnly) {
  readPosition_ = -1;
  if (!header || !buffer || maxCount <= 0 || recordLength < 16) return 0;
  const char* order = descending ? "DESC" : "ASC";
  std::string cols = timesOnly ? (header->significantChange ? "DT, MS, LL, LV" : "DT, MS") : "*";
  // The statement is rebuilt for each style s that OpenWithStyles passes; only TimeCondition uses
  // s.
  auto build = [&](int s) {
    std::string w = TimeCondition(from, to, s);
    return "SELECT TOP " + std::to_string(maxCount) + " " + (extraColumns ? extraColumns : "") + cols + " FROM " +
           RunTable("DATA") + (w.empty() ? "" : " WHERE " + w) + " ORDER BY DT " + order + ", MS " + order;
  };
  if (OpenWithStyles(query_, build, ado::adLockReadOnly, 2) != 0) return 0;
  topAllowed_ = 1;
  extraCount = std::max(extraCount, 0);
  size_t stride = size_t(recordLength) + 8u * size_t(extraCount);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int n = 0;
  for (; n < maxCount; ++n) {
    // The loop stops at the first row it cannot reach or decode, so n counts a contiguous run from
    // the start.
    if (query_.MoveTo(n) != 0) break;
    if (DecodeRow(query_, header, out + stride * n, int(stride), recordLength, extraCount, timesOnly) != 0) break;
  }
  return n;
}

// where is appended as given, so it must be empty or start with a space. A query error or a
// non-numeric count gives -1.
int CLogDbStore::CountDataRows(const char* where) {
  readPosition_ = -1;
  std::string sql = "SELECT COUNT(*) FROM " + RunTable("DATA") + where;
  ado::Variant v;
  if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0 ||
      query_.GetFieldValue(0, &v) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T COUNT DATA ROWS");
    return -1;
  }
  double x = 0;
  return NumberOf(v, &x) ? int(x) : -1;
}

int CLogDbStore::GetNoLogs(LogHeader*) { return CountDataRows(""); }

int CLogDbStore::CountValidRecords(LogHeader* header) {
  if (!header || !header->significantChange) return 0;
  // Only rows whose LL is at least 1 count, and runs without significant change always report 0.
  return CountDataRows(" WHERE LL >= 1");
}
