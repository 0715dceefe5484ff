// CLogDbStore: records written, as new DATA rows (appends, all of one call
// or none) or over rows already there (rewrites).
#include "logdb/dbstore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cdxlib/sys/textutil.h"
#include "logdata/chanrequest.h"
#include "logdb/dbdates.h"
#include "logdb/dbnames.h"
#include "logdb/dbstore_internal.h"

using namespace dbstore_detail;
using cdxtext::Copy;

namespace {

float F32(const uint8_t* p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}

// The state texts of a block's digital channels from its driver's
// configuration module, read under the module's lock; false when there is
// no module.
bool ModuleStateTexts(const LogBlockDescriptor& block, int n, std::vector<CLogDbStore::StateTexts>* out) {
  std::vector<ChannelConfig> records(static_cast<size_t>(n));
  if (Log_ReadLocalChannelConfigs(block.prefix, LogDb_StoredChannels(block).first, n, records.data()) != 0)
    return false;
  out->assign(size_t(n), {});
  for (int k = 0; k < n; ++k) {
    const ChannelConfig& c = records[size_t(k)];
    if (!Chan_IsDigital(c.Type)) continue;
    (*out)[size_t(k)].text[0] = cdxtext::FixedText(c.digital.LowStateText, kChannelTextLen);
    (*out)[size_t(k)].text[1] = cdxtext::FixedText(c.digital.HighStateText, kChannelTextLen);
  }
  return true;
}

}  // namespace

// The channels' fields of a record, from field `column` on, block after
// block: NULL for a missing value, the state (1/0 or its text) of a digital
// value, the float of any other present one.
int CLogDbStore::WriteChannelFields(CLogITDbDataAcc& acc, const LogHeader* header, const uint8_t* rec, int bytes,
                                    int column) {
  int total = 0;
  for (int b = 0; b < BlockCount(header); ++b) {
    const LogBlockDescriptor& d = header->blocks[b];
    const LogDbBlockChannels kept = LogDb_StoredChannels(d);
    int n = kept.count;
    // A block that does not lie inside the record cannot be read.
    if (n > 0 && size_t(d.valueOffset) + 8u * size_t(kept.slots) > size_t(bytes)) {
      SetError("", "CAN'T SET CHANNEL");
      return -1;
    }
    total += n;
  }
  // The channels' fields are written in place, all in one call (a record
  // may have a thousand).
  ado::Variant* field = total > 0 ? acc.FieldValuesToSet(column, total) : nullptr;
  if (total > 0 && !field) {
    SetError(acc.GetLastErrorText(), "CAN'T SET CHANNEL");
    return -1;
  }
  auto put = [](ado::Variant* v, ado::VarType type) {
    v->vt = type;
    if (!v->s.empty()) v->s.clear();
  };
  for (int b = 0; b < BlockCount(header); ++b) {
    const LogBlockDescriptor& d = header->blocks[b];
    const LogDbBlockChannels kept = LogDb_StoredChannels(d);
    const int n = kept.count;
    // Flag words, then values, of every slot of the block's record part.
    const uint8_t* flagsAt = rec + d.valueOffset + 4 * kept.skip;
    const uint8_t* valuesAt = rec + d.valueOffset + 4 * kept.slots + 4 * kept.skip;
    for (int k = 0; k < n; ++k, ++field) {
      int32_t flags = I32(flagsAt + 4 * k);
      if (flags & kLogFlagMissing) {
        put(field, ado::VT_NULL);
      } else if (!(flags & kLogFlagPresent)) {
        bool state = flags & kLogFlagState;
        if (digitalText_) {
          field->vt = ado::VT_BSTR;
          if (size_t(b) < stateTexts_.size() && size_t(k) < stateTexts_[size_t(b)].size())
            field->s = stateTexts_[size_t(b)][size_t(k)].text[state ? 1 : 0];
          else
            field->s.clear();
        } else {
          put(field, ado::VT_I4);
          field->i = state ? 1 : 0;
        }
      } else if (d.valueKind != kLogKindDigital) {
        // A present value of any block but a digital one is its float
        // (a value kind left at 0 by the writer must not lose them).
        float f = F32(valuesAt + 4 * k);
        if (std::isfinite(f)) {
          put(field, ado::VT_R4);
          field->d = f;
        } else {
          put(field, ado::VT_NULL);
        }
      } else {
        put(field, ado::VT_NULL);
      }
    }
  }
  return 0;
}

int CLogDbStore::WriteRecordFields(CLogITDbDataAcc& acc, const LogHeader* header, const uint8_t* rec, int bytes) {
  int32_t seconds = I32(rec + 4);
  int16_t ms;
  memcpy(&ms, rec + 8, 2);
  if (acc.SetFieldValue(0, ado::Variant::Date(SecondsToDbDate(seconds))) != 0) {
    SetError(acc.GetLastErrorText(), "CAN'T SET DT");
    return -1;
  }
  if (acc.SetFieldValue(1, ado::Variant::Int(ms)) != 0) {
    SetError(acc.GetLastErrorText(), "CAN'T SET MS");
    return -1;
  }
  int column = 3;  // TX (2) is left alone
  if (header->significantChange) {
    if (acc.SetFieldValue(3, ado::Variant::Int(rec[2])) != 0) {
      SetError(acc.GetLastErrorText(), "CAN'T SET LL");
      return -1;
    }
    if (acc.SetFieldValue(4, ado::Variant::Real(F32(rec + 12))) != 0) {
      SetError(acc.GetLastErrorText(), "CAN'T SET LV");
      return -1;
    }
    column = 5;
  }
  if (bytes > 16 && WriteChannelFields(acc, header, rec, bytes, column) != 0) return -1;
  if (acc.Update() != 0) {
    SetError(acc.GetLastErrorText(), "CAN'T ADD LOG");
    return -1;
  }
  return 0;
}

// The state texts of the digital channels for this call's records: from
// the drivers' configuration modules where they exist, else the texts the
// run was created with (its channel rows, read once).
void CLogDbStore::LoadStateTexts(const LogHeader& h) {
  int blocks = BlockCount(&h);
  bool fromTable = stateTexts_.size() == size_t(blocks);
  std::vector<std::vector<StateTexts>> texts(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) {
    const LogBlockDescriptor& d = h.blocks[b];
    int n = ChannelCount(d);
    auto& t = texts[size_t(b)];
    if (n == 0 || ModuleStateTexts(d, n, &t)) continue;
    if (fromTable && stateTexts_[size_t(b)].size() == size_t(n)) {
      t = stateTexts_[size_t(b)];
      continue;
    }
    t.assign(size_t(n), {});
    std::string sql = "select nChannelNumber, nType, sLowStateDesc, sHighStateDesc from " + RunTable("CHANNELS") +
                      " where nBlock = " + std::to_string(b);
    if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) continue;
    short eof = 0;
    while (query_.IsEOF(&eof) == 0 && !eof) {
      ado::Variant vc, vt, vl, vh;
      double c = 0, type = 0;
      if (query_.GetFieldValue(0, &vc) == 0 && NumberOf(vc, &c) && query_.GetFieldValue(1, &vt) == 0 &&
          NumberOf(vt, &type) && Chan_IsDigital(uint8_t(int64_t(type)))) {
        int k = int(c) - LogDb_StoredChannels(d).first;
        if (k >= 0 && k < n) {
          if (query_.GetFieldValue(2, &vl) == 0)
            t[size_t(k)].text[0] = TrimRight(TextOf(vl)).substr(0, kChannelTextLen);
          if (query_.GetFieldValue(3, &vh) == 0)
            t[size_t(k)].text[1] = TrimRight(TextOf(vh)).substr(0, kChannelTextLen);
        }
      }
      if (query_.MoveNext() != 0) break;
    }
  }
  stateTexts_ = std::move(texts);
}

// One try at writing all records of a call in one transaction: 0, -1 for a
// failure worth a reconnection, -2 for one that is not.
int CLogDbStore::AppendOnce(LogHeader* header, const uint8_t* records, int count) {
  if (append_.BeginTrans() != 0) {
    SetError(append_.GetLastErrorText(), "CAN'T ADD LOG");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (append_.AddNew() != 0) {
      SetError(append_.GetLastErrorText(), "CAN'T LOG SCAN");
      append_.RollbackTrans();
      return -2;
    }
    if (WriteRecordFields(append_, header, records + size_t(i) * header->recordLength, int(header->recordLength)) !=
        0) {
      Copy(summary_, sizeof summary_, "CAN'T ADD LOG");
      append_.CancelUpdate();
      append_.RollbackTrans();
      return -1;
    }
  }
  if (append_.CommitTrans() != 0) {
    SetError(append_.GetLastErrorText(), "CAN'T ADD LOG");
    append_.RollbackTrans();
    return -1;
  }
  return 0;
}

int CLogDbStore::AppendRecords(LogHeader* header, const void* records, int count) {
  if (!appendOpen_) return -1;
  if (count <= 0) return 0;
  readPosition_ = -1;  // a kept selection would miss the new rows
  if (!header || !records || header->recordLength < 16) {
    SetError("", "CAN'T ADD LOG");
    return -1;
  }
  const uint8_t* recs = static_cast<const uint8_t*>(records);
  if (digitalText_) LoadStateTexts(*header);
  int rc = AppendOnce(header, recs, count);
  if (rc == 0) return 0;
  if (rc == -2) return -1;
  // Once per call: a new connection, and the whole call again (the failed
  // try left nothing behind).
  append_.Close();
  appendOpen_ = 0;
  if (OpenForAppend(header) != 0) return -1;
  return AppendOnce(header, recs, count) == 0 ? 0 : -1;
}

int CLogDbStore::RewriteRecords(int, LogHeader* header, const void* records, int bytes) {
  readPosition_ = -1;
  if (!header || !records || bytes < 16) return -1;
  const uint8_t* recs = static_cast<const uint8_t*>(records);
  int length = int(header->recordLength) >= 16 ? int(header->recordLength) : bytes;
  int count = bytes > length ? bytes / length : 1;
  long lock = access_ & kWrite ? ado::adLockOptimistic : ado::adLockReadOnly;
  if (digitalText_) LoadStateTexts(*header);
  // Each record rewrites its own row (the row of its time).
  for (int i = 0; i < count; ++i) {
    const uint8_t* rec = recs + size_t(i) * length;
    int16_t ms;
    memcpy(&ms, rec + 8, 2);
    auto build = [&](int s) {
      return "SELECT * FROM " + RunTable("DATA") + " WHERE DT = " + DateLiteral(I32(rec + 4), s) +
             " AND MS=" + std::to_string(ms);
    };
    if (OpenWithStyles(query_, build, lock, lastStyle_) != 0) {
      SetError(query_.GetLastErrorText(), "CAN'T WRITE LOG");
      return -1;
    }
    if (WriteRecordFields(query_, header, rec, std::min(bytes - i * length, length)) != 0) {
      query_.CancelUpdate();
      return -1;
    }
  }
  return 0;
}
