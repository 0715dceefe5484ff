// SQL names and quoted texts of the database kinds.
#include "logdb/dbnames.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logdata/logstore.h"
#include "cdxlib/sys/textutil.h"
#include "logdb/ado/ado.h"
#include "logdb/ado/provider.h"

void LogDb_MakeSqlName(std::string* name) {
  // SanitizeSqlName works in place on a NUL-terminated buffer, so the text is copied out and back.
  std::vector<char> buf(name->begin(), name->end());
  buf.push_back('\0');
  SanitizeSqlName(buf.data());
  *name = buf.data();
  // Bytes 0x80 and above are kept; any other byte that is not a letter, a digit or '_' becomes
  // '_'.
  for (char& c : *name)
    if (!(std::isalnum((unsigned char)c) || c == '_' || (unsigned char)c >= 0x80)) c = '_';
}

std::string LogDb_QuoteText(const char* text, bool backslashEscapes) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    // A single quote, or a backslash when backslashEscapes is set, is written twice: it's becomes
    // it''s. A null text gives an empty result.
    if (*p == '\'' || (backslashEscapes && *p == '\\')) out += *p;
    out += *p;
  }
  return out;
}

std::string LogDb_FirstWord(const std::string& text, size_t max) {
  // Only ' ' counts as a blank, so "  LOG1 x" gives "LOG1" and an all-blank text gives an empty
  // string.
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = text.find(' ', b);
  std::string w = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (w.size() > max) w.resize(max);
  return w;
}

bool LogDb_BackslashEscapes(const char* connection) {
  ado::ConnectionString cs(connection ? connection : "");
  const std::string provider = cdxtext::Upper(cs.Get({"Provider"}));
  if (provider == "MARIADB" || provider == "MYSQL") return true;
  // MSDASQL is the ODBC bridge, so for it the Driver key decides; every other provider gives
  // false.
  if (provider != "MSDASQL") return false;
  std::string driver = cs.Get({"Driver"});
  for (char& c : driver) c = char(std::toupper((unsigned char)c));
  return driver.find("MARIADB") != std::string::npos || driver.find("MYSQL") != std::string::npos;
}

LogDbBlockChannels LogDb_StoredChannels(const LogBlockDescriptor& block) {
  const int slots = LogBlockChannels(block);
  // Channel 0 is dropped only for a block starting at 0 with at least one slot: firstChannel 0
  // with 8 slots gives first 1, count 7, skip 1.
  const int skip = block.firstChannel == 0 && slots > 0 ? 1 : 0;
  return {block.firstChannel + skip, slots - skip, skip, slots};
}

std::string LogDb_ChannelColumnName(const LogBlockDescriptor& block, int channel, const ChannelConfig* config,
                                    bool tagColumns) {
  char plain[32];
  // strnlen caps the prefix at two characters even when it has no terminator: prefix "AI" with
  // channel 5 gives "AI5".
  snprintf(plain, sizeof plain, "%.*s%d", int(strnlen(block.prefix, 2)), block.prefix, channel);
  if (!tagColumns || !config) return plain;
  std::string tag = Chan_GetTag(*config);
  LogDb_MakeSqlName(&tag);
  // A tag that equals a reserved name or one of the run table's own columns falls back to the
  // plain name.
  if (IsReservedColumnName(tag.c_str())) return plain;
  // The engines compare column names without case: "dt" is DT.
  for (const char* own : {"END", "DT", "MS", "TX", "TP", "LL", "LV"})
    if (strcasecmp(tag.c_str(), own) == 0) return plain;
  return tag;
}

std::string LogDb_QuoteName(const std::string& name, bool mariaDb) { return ado::QuoteName(name, mariaDb ? '`' : '"'); }

bool LogDb_IsRunTable(const std::string& kind, const std::vector<std::string>& columns) {
  static const std::vector<std::string> kChannels = {"nBlock",      "sPrefix",      "nChannelNumber", "sSource",
                                                     "sTag",        "sDescription", "nType",          "sUnits",
                                                     "fMinScale",   "fMaxScale",    "sLowStateDesc",  "sHighStateDesc",
                                                     "sColumnName", "bLag"};
  static const std::vector<std::string> kData = {"DT", "MS", "TX"};
  static const std::vector<std::string> kText = {"TX"};
  // Any kind other than CHANNELS or DATA is checked against the TEXT list.
  const std::vector<std::string>* own = kind == "CHANNELS" ? &kChannels : kind == "DATA" ? &kData : &kText;
  // A table with no columns never counts as a run table.
  if (columns.empty()) return false;
  // A DATA table may have any number of columns after DT, MS and TX. A table with fewer columns
  // than its list passes if those columns match as far as they go.
  if (kind == "TEXT" && columns.size() > own->size()) return false;
  if (kind == "CHANNELS" && columns.size() > own->size()) return false;
  for (size_t i = 0; i < columns.size() && i < own->size(); ++i)
    if (strcasecmp(columns[i].c_str(), (*own)[i].c_str()) != 0) return false;
  return true;
}

namespace {
// The lock's name: a digest of the database and the base, so that every
// base fits the server's 64 characters and two databases never share one.
std::string RunLockName(const std::string& quotedBase) {
  // quotedBase is placed inside a quoted literal, so its single quotes must already be doubled;
  // UPPER gives bases that differ only in case one lock.
  return "CONCAT('cdxlog:', MD5(CONCAT(COALESCE(DATABASE(), ''), '.', UPPER('" + quotedBase + "'))))";
}
}  // namespace

std::string LogDb_RunLockSql(const std::string& quotedBase, int seconds) {
  return "SELECT GET_LOCK(" + RunLockName(quotedBase) + ", " + std::to_string(seconds) + ")";
}

std::string LogDb_RunUnlockSql(const std::string& quotedBase) {
  return "SELECT RELEASE_LOCK(" + RunLockName(quotedBase) + ")";
}
