// CLogDbStore: the text sections of a run (header text, TEXT table, the
// predefined text, positions), read and written.
#include "logdb/dbstore.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cdxlib/sys/registry.h"
#include "cdxlib/sys/textcodec.h"
#include "cdxlib/sys/timestamp.h"
#include "logdb/dbdates.h"
#include "logdb/dbstore_internal.h"

using namespace dbstore_detail;

namespace {

// Finds the length by scanning to the NUL, then converts through UTF-8 to code page 1252. A null
// or unconvertible text becomes "".
std::string Utf16ToText(const char16_t* text) {
  if (!text) return "";
  size_t n = 0;
  while (text[n]) ++n;
  std::string utf8;
  if (!Codec_Utf16ToUtf8(std::u16string(text, n), &utf8)) return "";
  return ado::Utf8ToCp1252(utf8);
}

}  // namespace

namespace {
enum Section { kHeader, kText, kPredefined, kPositions, kTargets, kUnknown };
// The match ignores case. A null or unlisted name gives kUnknown, which ReadText rejects.
Section SectionOf(const char* name) {
  if (!name) return kUnknown;
  if (!strcasecmp(name, "HEADER")) return kHeader;
  if (!strcasecmp(name, "TEXT")) return kText;
  if (!strcasecmp(name, "PREDEFINED")) return kPredefined;
  if (!strcasecmp(name, "POSITIONS")) return kPositions;
  if (!strcasecmp(name, "TARGETS")) return kTargets;
  return kUnknown;
}

// Collects lines into a caller's buffer (never past its size) or measures.
struct TextOut {
  char* buffer;
  int room;  // characters the buffer holds, NUL included
  int used = 0;
  int lines = 0;
  bool full = false;
  void Add(const std::string& line) {
    if (buffer) {
      // After one line fails to fit, full stays set and even shorter later lines are dropped, so
      // the stored text is always a prefix of whole lines. With room 10 and used 5, a 4-character
      // line fits (5+4+1 = 10) but a 5-character line does not.
      if (full || used + int(line.size()) + 1 > room) {
        full = true;
        return;
      }
      memcpy(buffer + used, line.data(), line.size());
      used += int(line.size());
      // A NUL after each copied line keeps the buffer a C string at every step.
      buffer[used] = '\0';
    } else {
      // Measuring counts every line and sums the lengths without the NUL, which the caller adds.
      used += int(line.size());
    }
    ++lines;
  }
};

std::string Stamp(int32_t seconds) {
  // The time is taken as UTC with a two-digit year and a trailing space. If Time_GmTime gives
  // null, every field prints as 00.
  const struct tm* f = Time_GmTime(seconds);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d ", f ? f->tm_year % 100 : 0, f ? f->tm_mon + 1 : 0,
           f ? f->tm_mday : 0, f ? f->tm_hour : 0, f ? f->tm_min : 0, f ? f->tm_sec : 0);
  return buf;
}
}  // namespace

int CLogDbStore::ReadLoggerColumn(const char* column, ado::Variant* v) {
  // column is pasted into the SQL unquoted. On failure the query is closed as well.
  std::string sql = std::string("select ") + column + " from LOGGERS" + LoggerWhere();
  if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0 ||
      query_.GetFieldValue(0, v) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T FIND LOGGER NAME AND SEQ HDR");
    query_.Close();
    return -1;
  }
  return 0;
}

// Fills buffer with the section's lines and returns the line count. With a null buffer it measures
// instead, storing in *size the bytes needed including the NUL, or 0 when there is no text. In
// fill mode *size is not changed.
int CLogDbStore::ReadSection(int which, char* buffer, int* size, int32_t from, int32_t to) {
  readPosition_ = -1;
  if (!size) return -1;
  if (buffer && *size > 0) buffer[0] = '\0';
  TextOut out{buffer, buffer ? *size : 0};
  if (which == kHeader) {
    ado::Variant v;
    if (ReadLoggerColumn("sHeader", &v) != 0) return -1;
    std::string text = TextOf(v);
    if (buffer) {
      // The header text is cut to *size-1 characters and its lines are counted after the cut. For
      // example, a 50-character text in a 20-byte buffer keeps 19 characters.
      if (text.empty() || *size <= 0) return 0;
      std::string cut = text.substr(0, size_t(*size - 1));
      memcpy(buffer, cut.c_str(), cut.size() + 1);
      return CountTextLines(cut.c_str());
    }
    *size = text.empty() ? 0 : int(text.size()) + 1;
    return CountTextLines(text.c_str());
  }
  if (which == kPredefined) {
    std::string sql = "SELECT TX FROM " + RunTable("TEXT") + " WHERE TX IS NOT NULL";
    if (query_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) return -1;
    short eof = 0;
    // An IsEOF failure sets eof to -1, which ends the loop at once.
    if (query_.IsEOF(&eof) != 0) eof = -1;
    while (!eof) {
      ado::Variant v;
      if (query_.GetFieldValue(0, &v) != 0) {
        SetError(query_.GetLastErrorText(), "CAN'T FIND TEXT/TX");
        return -1;
      }
      std::string t = TrimRight(TextOf(v));
      if (!t.empty()) out.Add(t + "\r\n");
      // A failed move or EOF check ends the loop quietly, keeping the lines already gathered.
      if (query_.MoveNext() != 0 || query_.IsEOF(&eof) != 0) break;
    }
  } else {
    // TEXT or POSITIONS: the rows that carry one, in time order.
    bool positions = which == kPositions;
    const char* column = positions ? "TP" : "TX";
    TimeStamp f{from, 0, 0}, t{to, 0, 0};
    auto build = [&](int s) {
      std::string w = std::string(column) + " IS NOT NULL";
      // A from or to of 0 drops that side of the time condition.
      std::string c = TimeCondition(from ? &f : nullptr, to ? &t : nullptr, s);
      if (!c.empty()) w += " AND " + c;
      return "SELECT DT, " + std::string(column) + " FROM " + RunTable("DATA") + " WHERE " + w + " ORDER BY DT ASC";
    };
    if (OpenWithStyles(query_, build, ado::adLockReadOnly, lastStyle_) != 0) return -1;
    short eof = 0;
    if (query_.IsEOF(&eof) != 0) eof = -1;
    while (!eof) {
      ado::Variant dt, value;
      if (query_.GetFieldValue(0, &dt) != 0) {
        SetError(query_.GetLastErrorText(), "CAN'T FIND TS");
        return -1;
      }
      if (query_.GetFieldValue(1, &value) != 0) {
        SetError(query_.GetLastErrorText(), "CAN'T FIND TX");
        return -1;
      }
      // Rows with a non-date DT are skipped without error.
      if (dt.vt == ado::VT_DATE && !value.IsNull()) {
        int32_t secs = int32_t(DbDateToSeconds(dt.d));
        if (positions) {
          double x;
          if (NumberOf(value, &x)) {
            char buf[64];
            // The position prints with six decimals, and non-numeric TP values are skipped.
            snprintf(buf, sizeof buf, "%f\r\n", float(x));
            out.Add(Stamp(secs) + buf);
          }
        } else {
          // The text is cut to 255 characters before trimming, and an all-blank text adds no line.
          std::string text = TrimRight(TextOf(value).substr(0, kTextColumn));
          if (!text.empty()) out.Add(Stamp(secs) + text + "\r\n");
        }
      }
      if (query_.MoveNext() != 0 || query_.IsEOF(&eof) != 0) break;
    }
  }
  if (!buffer) *size = out.used ? out.used + 1 : 0;
  return out.lines;
}

// TARGETS always comes back empty, with 0 lines, while an unknown section fails with -1.
int CLogDbStore::ReadText(const char* section, char* buffer, int* size, int32_t from, int32_t to) {
  Section s = SectionOf(section);
  if (s == kTargets) {
    if (buffer && size && *size > 0) buffer[0] = '\0';
    if (!buffer && size) *size = 0;
    return 0;
  }
  if (s == kUnknown) return -1;
  return ReadSection(s, buffer, size, from, to);
}

// Gives no text: it empties a non-null buffer and reports 0 lines, leaving *size as it was.
int CLogDbStore::ReadTextW(const char*, char16_t* buffer, int* size, int32_t, int32_t) {
  if (buffer && size && *size > 0) buffer[0] = 0;
  return 0;
}

// Without lines or buffer it measures, returning *size and the line count. Otherwise it reads into
// buffer and splits it in place at each CRLF, storing up to *lineCount line pointers.
int CLogDbStore::ReadTextLines(const char* section, char** lines, int* lineCount, char* buffer, int* size, int32_t from,
                               int32_t to) {
  if (!lineCount || !size) return -1;
  if (!lines || !buffer) {
    int r = ReadText(section, nullptr, size, from, to);
    *lineCount = r < 0 ? 0 : r;
    return r < 0 ? -1 : 0;
  }
  int r = ReadText(section, buffer, size, from, to);
  if (r < 0) return -1;
  // A *lineCount of 0 on entry comes back as 1 with no pointers stored.
  if (*lineCount == 0) {
    *lineCount = 1;
    return 0;
  }
  int filled = 0;
  char* p = buffer;
  // Splitting stops at the NUL, at the end of *size or when the pointers run out. A last fragment
  // without CRLF is still kept as a line.
  while (filled < *lineCount && *p && (p - buffer) + 1 < *size) {
    lines[filled++] = p;
    char* end = strstr(p, "\r\n");
    if (!end) break;
    *end = '\0';
    p = end + 2;
  }
  *lineCount = filled;
  return 0;
}

int CLogDbStore::ReadTextLinesW(const char* section, char16_t** lines, int* lineCount, char16_t* buffer, int* size,
                                int32_t from, int32_t to) {
  // Over ReadTextW, which gives no text.
  if (!lineCount || !size) return -1;
  // Fill or measure is chosen as in ReadTextLines, but with no text *lineCount comes back 0, or 1
  // if it was passed as 0.
  int r = ReadTextW(section, lines && buffer ? buffer : nullptr, size, from, to);
  if (r < 0) return -1;
  if (lines && buffer) {
    if (*lineCount == 0)
      *lineCount = 1;
    else
      *lineCount = 0;
  } else {
    *lineCount = 0;
  }
  return 0;
}

// Stamps dTextTime with the current local time, which GetLastTextTime reads back.
int CLogDbStore::TouchTextTime() {
  std::string sql = "select dTextTime from LOGGERS" + LoggerWhere();
  TimeStamp now;
  Time_NowLocal(&now);
  ado::Variant v;
  if (query_.OpenUpdatable(sql.c_str()) != 0 || query_.GetFieldValue(0, &v) != 0 ||
      query_.SetFieldValue(0, ado::Variant::Date(SecondsToDbDate(now.seconds))) != 0 || query_.Update() != 0) {
    query_.CancelUpdate();
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE LOGGERS TABLE");
    return -1;
  }
  return 0;
}

// Sets one column of the DATA row whose DT is exactly that second, then stamps dTextTime.
// readPosition_ is reset because query_ is reused.
int CLogDbStore::WriteRowText(int32_t seconds, const char* column, const ado::Variant& value, bool tarviException) {
  readPosition_ = -1;
  auto build = [&](int s) {
    return "SELECT " + std::string(column) + " FROM " + RunTable("DATA") + " WHERE DT = " + DateLiteral(seconds, s);
  };
  if (OpenWithStyles(query_, build, ado::adLockOptimistic, lastStyle_) != 0) {
    SetError(query_.GetLastErrorText(), "CAN'T WRITE LOG");
    return -1;
  }
  if (query_.SetFieldValue(0, value) != 0) {
    // For one product name, and only when the caller asks for this exception, a missing row counts
    // as success and dTextTime is left unchanged.
    if (tarviException && strcasecmp(Prod_GetProductName(), "Tarvi") == 0) return 0;
    // No sample at that second: nothing to put the text on.
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE TEXT TABLE");
    return -1;
  }
  if (query_.Update() != 0) {
    query_.CancelUpdate();
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE TEXT TABLE");
    return -1;
  }
  return TouchTextTime();
}

int CLogDbStore::WriteText(int32_t seconds, const char* text, const char*, const char* section) {
  // A null section counts as TEXT. The key is ignored.
  if (section && strcasecmp(section, "TEXT") != 0) return -1;
  std::string t = text ? text : "";
  if (t.size() > size_t(kTextColumn)) t.resize(kTextColumn);  // TX holds 255 characters
  return WriteRowText(seconds, "TX", ado::Variant::Text(t), true);
}

int CLogDbStore::WriteTextW(int32_t seconds, const char16_t* text, const char16_t*, const char* section) {
  if (section && strcasecmp(section, "TEXT") != 0) return -1;
  std::string t = Utf16ToText(text);
  if (t.size() > size_t(kTextColumn)) t.resize(kTextColumn);
  // Unlike WriteText, a missing row is always an error here.
  return WriteRowText(seconds, "TX", ado::Variant::Text(t), false);
}

int CLogDbStore::WriteStampedText(const LineStamp& stamp, const char* text, const char* key, const char* section) {
  // Only the stamp's seconds are used, so the text lands on the row of that whole second.
  return WriteText(stamp.seconds, text, key, section);
}

int CLogDbStore::WriteStampedTextW(const LineStamp& stamp, const char16_t* text, const char16_t* key,
                                   const char* section) {
  return WriteTextW(stamp.seconds, text, key, section);
}

int CLogDbStore::WritePosition(int32_t seconds, int valid, float position) {
  // An invalid position writes NULL, and ReadSection's POSITIONS listing skips that row.
  return WriteRowText(seconds, "TP", valid ? ado::Variant::Real(position) : ado::Variant::Null(), false);
}

int CLogDbStore::WriteHeaderText(const char* text) {
  readPosition_ = -1;
  // The header text also refreshes dTextTime in the same row update.
  std::string t = text ? text : "";
  if (t.size() > 255) t.resize(255);  // sHeader is char(255) on every engine
  std::string sql = "select sHeader, dTextTime  from LOGGERS" + LoggerWhere();
  TimeStamp now;
  Time_NowLocal(&now);
  ado::Variant v;
  if (query_.OpenUpdatable(sql.c_str()) != 0 || query_.GetFieldValue(0, &v) != 0 ||
      query_.SetFieldValue(0, ado::Variant::Text(t)) != 0 ||
      query_.SetFieldValue(1, ado::Variant::Date(SecondsToDbDate(now.seconds))) != 0 || query_.Update() != 0) {
    query_.CancelUpdate();
    SetError(query_.GetLastErrorText(), "CAN'T UPDATE LOGGERS TABLE");
    return -1;
  }
  return 0;
}

int CLogDbStore::WriteHeaderTextW(const char16_t* text) {
  // The text is converted to code page 1252 first, then goes through the same path as
  // WriteHeaderText.
  std::string t = Utf16ToText(text);
  return WriteHeaderText(t.c_str());
}

int CLogDbStore::GetLastTextTime(int32_t* seconds) {
  readPosition_ = -1;
  ado::Variant v;
  if (ReadLoggerColumn("dTextTime", &v) != 0) return -1;
  // A null or non-date dTextTime reports 0 seconds and still returns success; a null seconds
  // pointer only checks that the row can be read.
  if (seconds) *seconds = v.vt == ado::VT_DATE ? int32_t(DbDateToSeconds(v.d)) : 0;
  return 0;
}
