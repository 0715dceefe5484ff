// CLogDbStore: a run's header and channel records, read back from its
// LOGGERS row and CHANNELS table, and the header's stop time and completion
// written.
#include "logdb/dbstore.h"

#include <algorithm>
#include <cstring>

#include "logdb/dbdates.h"
#include "logdb/dbstore_internal.h"

using namespace dbstore_detail;

namespace {

// The first two characters that are not blanks.
void TwoChars(const std::string& s, char out[2]) {
  out[0] = out[1] = 0;
  int n = 0;
  for (char c : s) {
    if (c == ' ') continue;
    out[n++] = c;
    if (n == 2) break;
  }
}

}  // namespace

// Rebuilds the whole header from this run's LOGGERS row and the CHANNELS table. It then lays out
// the record and header sizes from the blocks it found. It returns 0, or -1 after SetError with
// the header possibly half filled.
int CLogDbStore::ReadHeader(LogHeader* header) {
  // Every call that reuses query_ for another statement sets readPosition_ to -1, so the next
  // ReadLogExtra reopens its DATA selection instead of moving within a recordset that is gone.
  readPosition_ = -1;
  if (!header) return -1;
  std::string sql = "select * from LOGGERS" + LoggerWhere();
  if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T FIND LOGGER");
    return -1;
  }
  ado::Variant v;
  // Field index 2 is the third column. Only this start time is required; the fields read after it
  // are optional and stay zero when null or not numeric.
  if (query_.GetFieldValue(2, &v) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T FIND LOGGER");
    return -1;
  }
  if (v.vt != ado::VT_DATE) {
    SetError("", "COLUMN #3 IS NOT A DATE");
    return -1;
  }
  // The whole header is made again: nothing of the caller's buffer stays.
  memset(header, 0, sizeof *header);
  header->start.seconds = int32_t(DbDateToSeconds(v.d));
  // A null or non-date stop column leaves stop at 0, which is the same 0 that WriteHeader turns
  // back into NULL.
  if (query_.GetFieldValue(3, &v) == 0 && v.vt == ado::VT_DATE) header->stop.seconds = int32_t(DbDateToSeconds(v.d));
  double x = 0;
  // Numbers are truncated through int64 and then narrowed, so for example 300 stored in tagColumns
  // wraps to 44.
  if (query_.GetFieldValue(7, &v) == 0 && NumberOf(v, &x)) header->tagColumns = uint8_t(int64_t(x));
  if (query_.GetFieldValue(11, &v) == 0 && NumberOf(v, &x)) header->significantChange = uint8_t(int64_t(x));
  // Trigger and lag fields are read only for significant-change runs; otherwise they keep the
  // zeros of the memset.
  if (header->significantChange) {
    if (query_.GetFieldValue(12, &v) == 0) TwoChars(TextOf(v), header->triggerPrefix);
    if (query_.GetFieldValue(13, &v) == 0 && NumberOf(v, &x)) header->triggerChannel = uint16_t(int64_t(x));
    if (query_.GetFieldValue(14, &v) == 0) TwoChars(TextOf(v), header->lagPrefix);
    if (query_.GetFieldValue(15, &v) == 0 && NumberOf(v, &x)) header->lagChannel = uint16_t(int64_t(x));
  }
  header->marker = kLogHeaderMarker;
  header->blockCount = 0;

  // The columns are named here so that indices 0 to 4 are nBlock, sPrefix, nChannelNumber, sSource
  // and bLag, whatever the table's own order.
  sql = "select nBlock, sPrefix, nChannelNumber, sSource, bLag from " + std::string(tablePrefix_) + "CHANNELS";
  if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T GET CHANNELS");
    return -1;
  }
  short eof = 0;
  // MoveFirst is tried only on an open, non-BOF recordset. With an empty CHANNELS table IsEOF
  // reports the end, the loop never runs and blockCount stays 0.
  if (query_.recordset() && query_.recordset()->IsOpen() && !query_.recordset()->BOF()) {
    if (query_.MoveFirst() != 0) {
      SetError(query_.GetLastErrorText(), "CAN'T FIND FIRST CHANNEL");
      return -1;
    }
  }
  if (query_.IsEOF(&eof) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T CHECK FIRST CHANNEL");
    return -1;
  }
  while (!eof) {
    ado::Variant vb, vp, vc, vs, vl;
    double b = -1, c = 0, lag = 0;
    // Rows with a block outside 0..kLogMaxBlocks-1, or a channel outside 1..65535, are skipped
    // without error. Channel 0 never enters a descriptor.
    if (query_.GetFieldValue(0, &vb) == 0 && NumberOf(vb, &b) && b >= 0 && b < kLogMaxBlocks &&
        query_.GetFieldValue(2, &vc) == 0 && NumberOf(vc, &c) && c > 0 && c <= 65535) {
      int bi = int(b);
      // blockCount becomes the highest block seen plus one. For example, rows for blocks 0 and 3
      // give 4, with blocks 1 and 2 empty until the compaction below.
      if (bi >= header->blockCount) header->blockCount = uint16_t(bi + 1);
      LogBlockDescriptor& d = header->blocks[bi];
      int ch = int(c);
      // Valid channels are at least 1, so firstChannel 0 means the block has no row yet. Prefix,
      // source and lag are taken from whichever of its rows comes first.
      if (d.firstChannel == 0) {
        query_.GetFieldValue(1, &vp);
        query_.GetFieldValue(3, &vs);
        query_.GetFieldValue(4, &vl);
        TwoChars(TextOf(vp), d.prefix);
        d.firstChannel = d.lastChannel = uint16_t(ch);
        // The source is cut to 24 characters and right-trimmed, then copied without a terminator.
        // The rest of sourceName stays zero from the memset.
        std::string src = TrimRight(TextOf(vs).substr(0, 24));
        memcpy(d.sourceName, src.data(), src.size());
        d.lagFlag = uint8_t(NumberOf(vl, &lag) ? int64_t(lag) : 0);
        // This is the same valueKind that DecodeRow stores when it fills a present value.
        d.valueKind = 8;
      }
      // The range only widens. Channels 5, 3 and 9 give 3..9, and the missing numbers inside it
      // still count toward ReadChannels' range.
      if (ch < d.firstChannel) d.firstChannel = uint16_t(ch);
      if (ch > d.lastChannel) d.lastChannel = uint16_t(ch);
    }
    if (query_.MoveNext() != 0) {
      SetError(query_.GetLastErrorText(), "CAN'T GET NEXT CHANNEL");
      return -1;
    }
    if (query_.IsEOF(&eof) != 0) {
      SetError(query_.GetLastErrorText(), "CAN'T CHECK NEXT CHANNEL");
      return -1;
    }
  }
  // A block without a row (one that held only channel 0, which keeps no
  // row and no column) still has an empty descriptor here: it is left out,
  // and the blocks after it close up. Kept, every reader would take it for
  // a block of channel 0 whose values overlap the next block's.
  int kept = 0;
  // The blocks close up in order. With blockCount 4 and only blocks 0 and 3 filled, block 3 moves
  // to slot 1 and kept ends at 2.
  for (int b = 0; b < header->blockCount; ++b) {
    if (header->blocks[b].firstChannel == 0) continue;
    if (kept != b) header->blocks[kept] = header->blocks[b];
    ++kept;
  }
  // The slots vacated by the move are cleared, so no copy of a moved descriptor is left past
  // blockCount.
  for (int b = kept; b < header->blockCount; ++b) header->blocks[b] = LogBlockDescriptor{};
  header->blockCount = uint16_t(kept);
  // A failed row count aborts after the blocks are already rewritten, with recordCount and the
  // lengths still zero.
  int records = GetNoLogs(header);
  if (records < 0) return -1;
  header->recordCount = uint32_t(records);
  // Each block takes 4 bytes of flag and 4 of value per channel, plus 2. With blocks of 3 and 2
  // channels, the offsets are F and F+26 and the length is F+44, where F is kLogRecordFixedSize.
  uint32_t length = kLogRecordFixedSize, channels = 0;
  for (int b = 0; b < header->blockCount; ++b) {
    header->blocks[b].valueOffset = uint16_t(length);
    int n = ChannelCount(header->blocks[b]);
    length += 8 * n + 2;
    channels += n;
  }
  header->recordLength = length;
  // headerLength depends on the finished recordLength and channel total, so it can only be worked
  // out after the loop.
  header->headerLength = length + 4404 + 4 * header->blockCount + 216 * channels;
  // For example, 10 records of 60 bytes with a headerLength of 5000 give an endOffset of 5600.
  header->endOffset = header->recordCount * length + header->headerLength;
  return 0;
}

// Fills count ChannelConfig entries for consecutive channels of one block, starting first places
// after the block's firstChannel. It runs one CHANNELS query per channel, keyed by prefix and
// number.
int CLogDbStore::ReadChannels(LogHeader* header, ChannelConfig* buffer, int block, int first, int count) {
  readPosition_ = -1;
  // 64 descriptors, numbered 0 to 63, of which blockCount are used.
  if (!header || block < 0 || block >= kLogMaxBlocks || block >= header->blockCount || first < 0) {
    SetError("", "CHANNEL NOT IN HEADER");
    return -1;
  }
  const LogBlockDescriptor& d = header->blocks[block];
  // n is the width of the range, gaps included. A block spanning 3..9 has n = 7.
  int n = d.lastChannel - d.firstChannel + 1;
  // first is an offset, not a channel number. For block 3..9, first 5 with count 2 reads channels
  // 8 and 9, while count 3 fails. A negative count is treated as 0 for this test.
  if (first > d.lastChannel - d.firstChannel || first + std::max(count, 0) > n) {
    SetError("", "CHANNEL NOT IN HEADER");
    return -1;
  }
  // A count of 0 or less succeeds after validation without touching buffer, so buffer may be null
  // then.
  if (count < 1) return 0;
  if (!buffer) return -1;
  // d.prefix has no terminator of its own, so a NUL is added before it goes through Quote into the
  // quoted SQL literal.
  char prefix[3] = {d.prefix[0], d.prefix[1], 0};
  for (int i = 0; i < count; ++i) {
    int channel = d.firstChannel + first + i;
    std::string sql = "select * from " + std::string(tablePrefix_) + "CHANNELS where sPrefix = '" + Quote(prefix) +
                      "' AND nChannelNumber = " + std::to_string(channel);
    ChannelConfig& c = buffer[i];
    // Each entry is cleared first, so any column that is missing or null leaves its field zero.
    // The text copies below depend on this for their terminators.
    memset(&c, 0, sizeof c);
    if (channel == 0) continue;  // no channel 0 is kept: its record stays cleared
    ado::Variant v;
    // Reading field 0 checks that a row exists. A missing channel fails the whole call, with the
    // earlier entries already filled.
    if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0 ||
        query_.GetFieldValue(0, &v) != 0) {
      SetError(query_.GetLastErrorText(), "CAN'T FIND CHANNEL");
      return -1;
    }
    if (query_.GetFieldValue(4, &v) == 0) Chan_SetTag(&c, TrimRight(TextOf(v)).substr(0, kTagMax).c_str());
    if (query_.GetFieldValue(5, &v) == 0) Chan_SetDescription(&c, TrimRight(TextOf(v)).substr(0, kDescMax).c_str());
    double type = 0;
    // The enable flag and the type are set only when the type column holds a number. The type then
    // picks analog columns 7 to 9 or digital state texts 10 and 11.
    if (query_.GetFieldValue(6, &v) == 0 && NumberOf(v, &type)) {
      Chan_SetFlag(&c, kAiEnable, true);
      c.Type = uint8_t(int64_t(type));
      double x;
      if (!Chan_IsDigital(c.Type)) {
        if (query_.GetFieldValue(7, &v) == 0) Chan_SetUnits(&c, TrimRight(TextOf(v)).substr(0, kUnitsMax).c_str());
        if (query_.GetFieldValue(8, &v) == 0 && NumberOf(v, &x)) c.analog.MinimumUnits = float(x);
        if (query_.GetFieldValue(9, &v) == 0 && NumberOf(v, &x)) c.analog.MaximumUnits = float(x);
      } else {
        if (query_.GetFieldValue(10, &v) == 0) {
          std::string t = TrimRight(TextOf(v)).substr(0, kChannelTextLen);
          // Up to kChannelTextLen bytes are copied with no terminator; a shorter text ends at the
          // zeros left by the memset.
          memcpy(c.digital.LowStateText, t.data(), t.size());
        }
        if (query_.GetFieldValue(11, &v) == 0) {
          std::string t = TrimRight(TextOf(v)).substr(0, kChannelTextLen);
          memcpy(c.digital.HighStateText, t.data(), t.size());
        }
      }
    }
  }
  return 0;
}

// Writes the start, stop and completed flag to this run's LOGGERS row. A store opened without the
// kWrite access bit returns 0 and writes nothing.
int CLogDbStore::WriteHeader(LogHeader* header, int completed) {
  if (!(access_ & kWrite)) return 0;
  readPosition_ = -1;
  if (!header) return -1;
  std::string sql = "select dStartTime, dStopTime, bCompleted from LOGGERS" + LoggerWhere();
  ado::Variant v;
  // Reading field 0 before any SetFieldValue makes a missing LOGGERS row fail here. Field 0 is
  // dStartTime.
  if (query_.OpenUpdatable(sql.c_str()) != 0 || query_.GetFieldValue(0, &v) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T FIND LOGGER TIMES");
    return -1;
  }
  if (query_.SetFieldValue(0, ado::Variant::Date(SecondsToDbDate(header->start.seconds))) != 0 ||
      query_.SetFieldValue(1, header->stop.seconds ? ado::Variant::Date(SecondsToDbDate(header->stop.seconds))
                                                   : ado::Variant::Null()) != 0 ||
      query_.SetFieldValue(2, ado::Variant::Int(completed)) != 0 || query_.UpdateRecord() != 0) {
    // Any failed set or UpdateRecord cancels the pending edit, so no partly changed row is left on
    // the recordset. No error text is set on this path.
    query_.CancelUpdate();
    return -1;
  }
  if (appendOpen_) {
    uint8_t first[16] = {};
    // Asks for the first record only (index 0, top 1, ascending). A 16-byte buffer also caps the
    // record length at 16, so DecodeRow skips the channel values and just puts the seconds at
    // bytes 4 to 7, which I32 reads back.
    if (ReadLogExtra(0, header, first, 16, 0, nullptr, 1, 0) == 0 && I32(first + 4) < header->start.seconds) {
      TimeStamp start = header->start;
      start.milliseconds = 0;
      // When the oldest row is earlier than the header's start, DeleteRecords is given no first
      // bound and the whole start second as the other.
      DeleteRecords(nullptr, &start);
    }
  }
  return 0;
}
