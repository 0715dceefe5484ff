// CLogDbStore: construction, errors, opening and closing a run, the date
// literals and time conditions of its statements, and the helpers its other
// sources share (dbstore_internal.h).
#include "logdb/dbstore.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cdxlib/sys/registry.h"
#include "cdxlib/sys/textutil.h"
#include "logdb/dbdates.h"
#include "logdb/dbnames.h"
#include "logdb/dbstore_internal.h"
#include "platform/error.h"

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Quillomatic\\Coordinatrix";

using cdxtext::Copy;
using cdxtext::StartsNoCase;

}  // namespace

namespace dbstore_detail {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

int32_t I32(const uint8_t* p) {
  int32_t v;
  // memcpy reads the four bytes at any alignment, in host byte order.
  memcpy(&v, p, 4);
  return v;
}

int ChannelCount(const LogBlockDescriptor& b) { return LogDb_StoredChannels(b).count; }

int BlockCount(const LogHeader* h) { return std::min<int>(h->blockCount, kLogMaxBlocks); }

std::string TextOf(const ado::Variant& v) {
  try {
    // A null value, or one that cannot be converted, gives an empty text.
    return v.IsNull() ? "" : v.AsText();
  } catch (const ado::ComError&) {
    return "";
  }
}

bool NumberOf(const ado::Variant& v, double* out) {
  if (v.IsNull()) return false;
  // A null or an all-blank text is not a number, and neither is anything AsDouble rejects; in
  // those cases out is left unchanged.
  if (v.vt == ado::VT_BSTR && TrimRight(v.s).empty()) return false;
  try {
    *out = v.AsDouble();
    return true;
  } catch (const ado::ComError&) {
    return false;
  }
}

}  // namespace dbstore_detail

using namespace dbstore_detail;

bool LogDb_DigitalColumnType(std::string* type) {
  char buf[21] = {};
  uint32_t valueType = 0, size = 20;
  // A missing setting gives INTEGER and false. The 21-byte buffer leaves room for a terminator
  // after the 20 bytes asked for.
  if (Reg_AccessValue(plat::HKEY_LOCAL_MACHINE, kSettingsKey, plat::KEY_QUERY_VALUE, "DatabaseDigitalText", &valueType,
                      buf, &size) != 0) {
    if (type) *type = "INTEGER";
    return false;
  }
  // size is clamped to 20, so the terminator stays inside buf whatever length the call reports.
  buf[std::min<uint32_t>(size, 20)] = '\0';
  std::string value = TrimRight(buf);
  if (strcasecmp(value.c_str(), "On") == 0) {
    if (type) *type = "char(32)";
    return true;
  }
  if (type) *type = value;
  // Another type name holds state texts only when it is a character type;
  // state bits go into any other.
  std::string lower = value;
  for (char& c : lower) c = char(std::tolower((unsigned char)c));
  // Matches a name followed by the end of the text, '(' or a blank: "VARCHAR(40)" is true, while
  // "varcharx" and "int" are false.
  for (const char* t : {"char", "varchar", "nchar", "nvarchar", "text", "ntext", "character", "varchar2", "string"})
    if (lower.rfind(t, 0) == 0 && (lower.size() == strlen(t) || lower[strlen(t)] == '(' || lower[strlen(t)] == ' '))
      return true;
  return false;
}

// ---- construction and errors ------------------------------------------------

CLogDbStore::CLogDbStore() = default;

CLogDbStore::~CLogDbStore() {
  // The append accessor is closed only when OpenForAppend got as far as connecting.
  if (appendOpen_) append_.Close();
  query_.Close();
}

void CLogDbStore::SetError(const char* detail, const char* summary) {
  Copy(detail_, sizeof detail_, detail);
  Copy(summary_, sizeof summary_, summary);
}

std::string CLogDbStore::Quote(const char* text) const { return LogDb_QuoteText(text, backslashEscapes_); }

// Quoted with backticks when the connection uses backslash escapes and with double quotes
// otherwise.
std::string CLogDbStore::RunTable(const char* kind) const {
  return LogDb_QuoteName(std::string(tablePrefix_) + kind, backslashEscapes_);
}

std::string CLogDbStore::LoggerWhere() const {
  return " where sLoggerName = '" + Quote(loggerName_) + "' AND nLoggerSequence = " + std::to_string(sequence_);
}

// ---- open and close -----------------------------------------------------------

int CLogDbStore::Open(const char* server, const char* location, uint32_t access) {
  // A null or over-long location fails with last error 0 before anything is parsed.
  if (!location || strlen(location) > size_t(kMaxLocation)) {
    plat::SetLastError(0);
    return -1;
  }
  char copy[kMaxLocation + 1];
  Copy(copy, sizeof copy, location);
  int size = kMaxName;
  long seq = 0;
  if (!TakeLoggerName(copy, &size, loggerName_) || !TakeLoggerSeq(copy, &seq)) {
    SetError("", "BADLY FORMED PATH NAME");
    plat::SetLastError(0);
    return -1;
  }
  sequence_ = int32_t(seq);
  access_ = access;
  if (OpenConnection(copy) == 0) {
    SetConnectionString(copy);
    return 0;
  }
  // The remote retry needs a server and is skipped when the location is already in the remote
  // form; the error text is then the one OpenConnection set.
  if (!server || !*server || StartsNoCase(copy, "PROVIDER=MS REMOTE")) return -1;
  // The remote form through the given server, with a bounded buffer.
  char remote[kMaxLocation + 400];
  // A formatting failure or a result longer than kMaxLocation gives -1.
  if (FormatBounded(remote, sizeof remote, "PROVIDER=MS REMOTE;REMOTE SERVER=HTTP://%s;REMOTE %s", server, location) <
          0 ||
      strlen(remote) > size_t(kMaxLocation))
    return -1;
  size = kMaxName;
  if (!TakeLoggerName(remote, &size, loggerName_) || !TakeLoggerSeq(remote, &seq)) {
    SetError("", "BADLY FORMED PATH NAME");
    return -1;
  }
  if (OpenConnection(remote) != 0) return -1;
  SetConnectionString(remote);
  return 0;
}

int CLogDbStore::OpenConnection(const char* connection) {
  readPosition_ = -1;
  // Set before the LOGGERS query, because LoggerWhere quotes the logger name with this server's
  // escaping.
  backslashEscapes_ = LogDb_BackslashEscapes(connection);
  if (query_.Connect(connection, "", -1) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T OPEN DATABASE");
    return -1;
  }
  // The table prefix is the first word of the run's sTablePrefix in LOGGERS, cut to kMaxName - 1
  // characters.
  std::string sql = "select sTablePrefix from LOGGERS" + LoggerWhere();
  ado::Variant v;
  if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) == 0 &&
      query_.GetFieldValue(0, &v) == 0 && !v.IsNull()) {
    std::string word = LogDb_FirstWord(TextOf(v), kMaxName - 1);
    if (!word.empty()) {
      Copy(tablePrefix_, sizeof tablePrefix_, word.c_str());
      return 0;
    }
  }
  // No row, a null value or a blank prefix all end here and close the connection.
  SetError(query_.GetLastErrorText(), "CAN'T FIND LOGGER NAME AND SEQ");
  query_.Close();
  return -1;
}

void CLogDbStore::SetConnectionString(const char* connection) {
  Copy(connection_, sizeof connection_, connection);
  // Jet connections use only style 2, the #mm/dd/yyyy# literal, from then on.
  if (StartsNoCase(connection, "PROVIDER=MICROSOFT.JET.OLEDB")) firstStyle_ = lastStyle_ = 2;
  backslashEscapes_ = LogDb_BackslashEscapes(connection);
}

int CLogDbStore::OpenForAppend(LogHeader*) {
  if (append_.Connect(connection_, "", -1) != 0) {
    SetError(append_.GetLastErrorText(), "CAN'T OPEN DATABASE");
    return -1;
  }
  appendOpen_ = 1;
  std::string table = RunTable("DATA");
  if (append_.Open(table.c_str(), ado::adOpenForwardOnly, ado::adLockOptimistic, ado::adCmdTable) != 0) {
    SetError(append_.GetLastErrorText(), "CAN'T OPEN DATA TABLE");
    return -1;
  }
  // digitalText_ is 1 when the setting is On or names a character type.
  digitalText_ = LogDb_DigitalColumnType(nullptr) ? 1 : 0;
  return 0;
}

void CLogDbStore::GetName(char* buffer, int* size) {
  char name[kMaxLocation + kMaxName + 40];
  // The sequence is written as eight digits with leading zeros: 42 gives LoggerSeq=00000042.
  int n = FormatBounded(name, sizeof name, "%s;LoggerName=%s;LoggerSeq=%08d", connection_, loggerName_, sequence_);
  if (n < 0) name[0] = '\0', n = 0;
  if (buffer) {
    // Without a positive *size the whole name is assumed to fit. *size is then set to the length
    // needed, terminator included.
    int room = size && *size > 0 ? *size : n + 1;
    Copy(buffer, size_t(room), name);
  }
  if (size) *size = n + 1;
}

int CLogDbStore::Close() {
  readPosition_ = -1;
  query_.Close();
  if (appendOpen_) {
    append_.Close();
    appendOpen_ = 0;
  }
  return 0;
}

int CLogDbStore::UpdateHeader(uint32_t) { return 0; }

void CLogDbStore::GetTablePrefix(char* buffer, int* size) {
  // buffer must hold kMaxName bytes, and kMaxName is reported as the size.
  if (buffer) Copy(buffer, kMaxName, tablePrefix_);
  if (size) *size = kMaxName;
}

// ---- dates and conditions -----------------------------------------------------

std::string CLogDbStore::DateLiteral(int32_t seconds, int style) const {
  // The literal names the value as it is stored (UTC in UTC mode).
  int64_t stored = ado::OleDateToSeconds(SecondsToDbDate(seconds));
  time_t t = time_t(stored);
  struct tm f;
  // The conversion above gives the stored time, so gmtime_r splits it with no further zone shift.
  gmtime_r(&t, &f);
  char buf[64];
  // Style 0 is the ODBC '{ ts 'yyyy-mm-dd ...' }' escape and style 1 the same with '/'; any other
  // style gives #mm/dd/yyyy hh:mm:ss#.
  if (style == 0)
    snprintf(buf, sizeof buf, "{ ts '%04d-%02d-%02d %02d:%02d:%02d.000' }", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
             f.tm_hour, f.tm_min, f.tm_sec);
  else if (style == 1)
    snprintf(buf, sizeof buf, "{ ts '%04d/%02d/%02d %02d:%02d:%02d.000' }", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
             f.tm_hour, f.tm_min, f.tm_sec);
  else
    snprintf(buf, sizeof buf, "#%02d/%02d/%04d %02d:%02d:%02d#", f.tm_mon + 1, f.tm_mday, f.tm_year + 1900, f.tm_hour,
             f.tm_min, f.tm_sec);
  return buf;
}

std::string CLogDbStore::TimeCondition(const TimeStamp* from, const TimeStamp* to, int style) const {
  std::string where;
  if (from) {
    // The lower bound is exclusive to the millisecond: from 10 s 500 ms keeps rows at DT 10 s with
    // MS above 500, and every row with a later DT.
    std::string l = DateLiteral(from->seconds, style);
    where += "((DT = " + l + " AND MS > " + std::to_string(from->milliseconds) + ") OR DT > " + l + ") ";
  }
  if (to) {
    std::string l = DateLiteral(to->seconds, style);
    // With no bounds the result is empty, and callers then leave out the WHERE clause.
    if (!where.empty()) where += " AND ";
    where += "((DT = " + l + " AND MS < " + std::to_string(to->milliseconds) + ") OR DT < " + l + ") ";
  }
  return where;
}

int CLogDbStore::OpenWithStyles(CLogITDbDataAcc& acc, const std::function<std::string(int style)>& build, long lock,
                                int last) {
  // Tries each literal style from firstStyle_ up to last and pins both bounds to the first one
  // that opens, so later statements use only that style.
  for (int s = firstStyle_; s <= last; ++s) {
    std::string sql = build(s);
    int rc = lock == ado::adLockReadOnly
                 ? acc.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown)
                 : acc.OpenUpdatable(sql.c_str());
    if (rc == 0) {
      firstStyle_ = lastStyle_ = s;
      return 0;
    }
  }
  return -1;
}

int CLogDbStore::CountRecords(const TimeStamp* from, const TimeStamp* to, LogHeader*) {
  readPosition_ = -1;
  auto build = [&](int s) {
    std::string w = TimeCondition(from, to, s);
    return "SELECT COUNT(*) FROM " + RunTable("DATA") + (w.empty() ? "" : " WHERE " + w);
  };
  // Gives -1 when no style opens or the count is not an integer.
  if (OpenWithStyles(query_, build, ado::adLockReadOnly, lastStyle_) != 0) return -1;
  ado::Variant v;
  if (query_.GetFieldValue(0, &v) != 0) return -1;
  try {
    return int(v.AsInt());
  } catch (const ado::ComError&) {
    return -1;
  }
}

void CLogDbStore::DeleteRecords(const TimeStamp* from, const TimeStamp* to) {
  readPosition_ = -1;
  auto build = [&](int s) {
    std::string w = TimeCondition(from, to, s);
    return "DELETE FROM " + RunTable("DATA") + (w.empty() ? "" : " WHERE " + w);
  };
  // Runs with optimistic locking when the store has kWrite access and read-only otherwise; a
  // delete that fails in every style returns silently.
  long lock = access_ & kWrite ? ado::adLockOptimistic : ado::adLockReadOnly;
  for (int s = firstStyle_; s <= lastStyle_; ++s) {
    std::string sql = build(s);
    if (query_.Open(sql.c_str(), ado::adOpenStatic, lock, ado::adCmdUnknown) == 0) {
      firstStyle_ = lastStyle_ = s;
      return;
    }
  }
}

// Truncate does nothing and Rename reports success; the formula and unit-category writes always
// return -1.
void CLogDbStore::Truncate(LogHeader*, int) {}
int CLogDbStore::Rename(const char*) { return 0; }
int CLogDbStore::WriteFormulae(const char*, int, const char*) { return -1; }
int CLogDbStore::WriteUnitCategory(const char*, const char*) { return -1; }
