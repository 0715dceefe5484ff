/*
 * Implements the shared pieces every provider relies on: raising ComError, converting Variant
 * values between numbers, text and OLE dates, Windows-1252/UTF-8 conversion, identifier quoting
 * and CREATE TABLE text, connection string parsing, and the Provider defaults. Dates pass through
 * seconds since 1970: TextToOleDate computes days from the civil date and hands seconds to
 * SecondsToOleDate, while OleDateToText goes back through OleDateToSeconds. The default
 * PrepareInsert wraps the provider's own InsertRow. FirstColumnOf runs a statement through the
 * provider's own Run and reads a lazy result in full before reading it.
 */
#include "logdb/ado/provider.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cdxlib/sys/textcodec.h"
#include "cdxlib/sys/textutil.h"

namespace ado {

void Raise(int32_t hresult, const std::string& source, const std::string& description) {
  throw ComError{hresult, source, description};
}

namespace {

using cdxtext::Upper;

using cdxtext::Trim;

// Takes the whole trimmed text as one number or fails: "12x" fails because from_chars stops before
// the end, and a leading '+' is skipped because from_chars does not accept it.
bool ParseDouble(const std::string& text, double* out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

constexpr int64_t kOleEpochOffsetDays = 25569;  // 1899-12-30 to 1970-01-01

}  // namespace

// ---- Variant -------------------------------------------------------------

double Variant::AsDouble() const {
  // A boolean gives -1.0 for true, since it is stored as -1; text converts only when ParseDouble
  // accepts all of it; empty, null and bytes fall through to the type mismatch.
  switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_BOOL: return double(i);
    case VT_R4:
    case VT_R8:
    case VT_DATE: return d;
    case VT_BSTR: {
      double x;
      if (ParseDouble(s, &x)) return x;
      break;
    }
    default: break;
  }
  Raise(kTypeMismatch, "Variant", "Type mismatch.");
}

int64_t Variant::AsInt() const {
  switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_BOOL: return i;
    default: {
      double x = AsDouble();
      // The bounds stay just inside the int64 range so llround cannot overflow, and the negated
      // test also sends NaN to the error; llround rounds halves away from zero, so "2.5" gives 3
      // and "-2.5" gives -3.
      if (!(x > -9.2e18 && x < 9.2e18)) Raise(kTypeMismatch, "Variant", "Overflow.");
      return int64_t(std::llround(x));
    }
  }
}

std::string Variant::AsText() const {
  char buf[64];
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return "";
    case VT_I2:
    case VT_I4:
    case VT_I8: std::snprintf(buf, sizeof buf, "%lld", (long long)i); return buf;
    case VT_BOOL: return i ? "True" : "False";
    // Nine significant digits for single precision and seventeen for double are enough to read
    // back the same value.
    case VT_R4: std::snprintf(buf, sizeof buf, "%.9g", d); return buf;
    case VT_R8: std::snprintf(buf, sizeof buf, "%.17g", d); return buf;
    case VT_DATE: return OleDateToText(d);
    default: return s;
  }
}

bool Variant::Equals(const Variant& o) const {
  // A null or empty value on either side never compares equal, not even to another null.
  if (IsNull() || o.IsNull()) return false;
  if ((vt == VT_BSTR || vt == VT_BYTES) && (o.vt == VT_BSTR || o.vt == VT_BYTES)) return s == o.s;
  try {
    // When either side is single precision, both are rounded to float, so Real(0.1f) equals
    // Double(0.1).
    if (vt == VT_R4 || o.vt == VT_R4) return float(AsDouble()) == float(o.AsDouble());
    return AsDouble() == o.AsDouble();
  } catch (const ComError&) {
    return false;
  }
}

// ---- dates ---------------------------------------------------------------

double SecondsToOleDate(int64_t seconds) {
  // Whole days plus the time of day as a fraction, with the OLE rule for
  // dates before 1899-12-30 (the fraction counts forwards from the day).
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // days is floored, so rest is always 0..86399: -1 second gives days -1 and rest 86399.
  int64_t rest = seconds - days * 86400;
  double day = double(days + kOleEpochOffsetDays);
  double frac = double(rest) / 86400.0;
  // 1899-12-29 06:00 is days -25570 and rest 21600, so day is -1, frac is 0.25, and the result is
  // -1.25.
  return day >= 0 ? day + frac : day - frac;
}

int64_t OleDateToSeconds(double date) {
  double day = std::trunc(date);
  double frac = std::fabs(date - day);
  // Before 1899-12-30 the day counts backwards and the time forwards:
  // -1.25 is 1899-12-29 06:00.
  int64_t secs = int64_t(std::llround(frac * 86400.0));
  // For -1.25, trunc gives -1 and frac 0.25, so the result is (-1 - 25569) * 86400 + 21600
  // seconds.
  return (int64_t(day) - kOleEpochOffsetDays) * 86400 + secs;
}

std::string OleDateToText(double date) {
  int64_t s = OleDateToSeconds(date);
  // Floored as in SecondsToOleDate, so tod stays in 0..86399 before 1970 too.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t tod = s - days * 86400;
  // Civil date from days since 1970 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t dd = doy - (153 * mp + 2) / 5 + 1;
  int64_t mm = mp < 10 ? mp + 3 : mp - 9;
  // Months counted from March put January and February in the next civil year, which turns 1969
  // into 1970 in the example.
  if (mm <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", (long long)y, (long long)mm,
                (long long)dd, (long long)(tod / 3600), (long long)(tod / 60 % 60), (long long)(tod % 60));
  return buf;
}

bool TextToOleDate(const std::string& text, double* date) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  char sep1, sep2;
  // %c takes the separator, so "2024-01-05" and "2024/01/05" pass, but "2024-01/05" does not.
  int n = std::sscanf(text.c_str(), "%d%c%d%c%d", &y, &sep1, &mo, &sep2, &d);
  if (n != 5 || (sep1 != '-' && sep1 != '/') || sep2 != sep1) return false;
  // The time follows the first space or 'T'; when there is one, hour and minute are required and
  // seconds default to 0; %d stops at '.', so a fraction is ignored.
  const char* t = std::strpbrk(text.c_str(), " T");
  if (t && std::sscanf(t + 1, "%d:%d:%d", &h, &mi, &s) < 2) return false;
  // The day is checked only against 31, so 02-31 counts on into March.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return false;
  // Days from civil.
  int64_t yy = y - (mo <= 2);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  *date = SecondsToOleDate(days * 86400 + h * 3600 + mi * 60 + s);
  return true;
}

// ---- text ----------------------------------------------------------------

std::string Cp1252ToUtf8(const std::string& text) {
  // Pure ASCII is the same bytes in both encodings, so it is returned without conversion.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (ascii) return text;
  std::string out;
  Codec_Utf16ToUtf8(Codec_Cp1252ToUtf16(text.data(), text.size()), &out);
  return out;
}

std::string Utf8ToCp1252(const std::string& text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (ascii) return text;
  // Built once on first use, from the codec's mapping of the 128 high bytes; a byte that does not
  // map to exactly one UTF-16 unit is left out.
  static const std::map<char16_t, char> reverse = [] {
    std::map<char16_t, char> m;
    for (int b = 0x80; b < 0x100; ++b) {
      char c = char(b);
      std::u16string u = Codec_Cp1252ToUtf16(&c, 1);
      if (u.size() == 1) m.emplace(u[0], c);
    }
    return m;
  }();
  std::u16string u;
  if (!Codec_Utf8ToUtf16(text.data(), text.size(), &u)) return text;  // not UTF-8: the bytes as they are
  std::string out;
  out.reserve(u.size());
  // Any unit above 0x7F that is missing from the table becomes '?'.
  for (char16_t c : u) {
    if (c < 0x80) {
      out += char(c);
    } else {
      auto it = reverse.find(c);
      out += it == reverse.end() ? '?' : it->second;
    }
  }
  return out;
}

// ---- result sets ----------------------------------------------------------

void ResultSet::Materialize() {
  // Calling this again, or on a set that was never lazy, does nothing.
  if (!lazy) return;
  // lazy is empty from here on, so a Fetch that raises leaves only the rows read so far and no
  // source.
  std::shared_ptr<RowSource> source = std::move(lazy);
  rows.reserve(source->Count());
  for (size_t i = 0; i < source->Count(); ++i) rows.push_back(source->Fetch(i));
}

std::string QuoteName(const std::string& name, char quote) {
  std::string q(1, quote);
  for (char c : name) {
    if (c == quote) q += quote;
    q += c;
  }
  return q + quote;
}

// '[' ends at the first ']' with no doubling, while '"' and '`' skip a doubled quote: for `"a""b"
// x` at 0 the result is 6.
size_t QuotedNameLength(const std::string& text, size_t at) {
  if (at >= text.size()) return 0;
  const char open = text[at];
  const char close = open == '[' ? ']' : open;
  if (open != '"' && open != '`' && open != '[') return 0;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != close) continue;
    if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1 - at;
  }
  return 0;
}

std::string UnquoteName(const std::string& text) {
  // Only a quoted name spanning the whole text is unquoted, so "[a]b" comes back unchanged.
  if (text.size() < 2 || QuotedNameLength(text, 0) != text.size()) return text;
  const char close = text[0] == '[' ? ']' : text[0];
  std::string name;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    name += text[i];
    // Skips the second quote of a pair: "a""b" gives a"b.
    if (text[i] == close && close != ']') ++i;
  }
  return name;
}

std::string CreateTableSql(const std::string& table, const std::vector<ColumnDef>& columns, char quote,
                           const std::string& autoNumber) {
  std::string sql = "CREATE TABLE " + table + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a
    // literal added to a temporary string here.
    if (i) sql += ", ";
    sql += QuoteName(c.name, quote);
    sql += ' ';
    if (c.autoIncrement) {
      sql += autoNumber;
    } else {
      sql += c.type;
      // The size is written only when it is positive: varchar with size 50 gives "varchar(50)". An
      // AutoIncrement column gets autoNumber alone, and its size is ignored.
      if (c.size > 0) sql.append("(").append(std::to_string(c.size)).append(")");
    }
  }
  return sql + ")";
}

// ---- connection strings --------------------------------------------------

ConnectionString::ConnectionString(const std::string& text) : text_(text) {
  // Fields are separated by ';', and parsing stops at the first piece without '='. "Data Source =
  // 'a;b.db' ; Top=No" gives DATA SOURCE=a;b.db and TOP=No.
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = Upper(Trim(text.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < text.size() && text[v] == ' ') ++v;
    std::string value;
    size_t next;
    // A quoted value is taken as it is up to the next matching quote, with no doubling; an
    // unclosed quote takes the rest of the text, and anything between the closing quote and the
    // next ';' is dropped.
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      char q = text[v];
      size_t close = text.find(q, v + 1);
      if (close == std::string::npos) close = text.size();
      value = text.substr(v + 1, close - v - 1);
      next = text.find(';', close);
    } else {
      next = text.find(';', v);
      value = Trim(text.substr(v, next == std::string::npos ? std::string::npos : next - v));
    }
    // Empty keys are dropped, and duplicate keys are all kept, so Get and Has see the first one.
    if (!key.empty()) fields_.emplace_back(key, value);
    if (next == std::string::npos) break;
    i = next + 1;
  }
}

// The order of the keys asked for wins over their order in the text: Get({"Data Source",
// "Database"}) prefers Data Source wherever it appears.
std::string ConnectionString::Get(std::initializer_list<const char*> keys) const {
  for (const char* k : keys) {
    std::string uk = Upper(k);
    for (const auto& [key, value] : fields_)
      if (key == uk) return value;
  }
  return "";
}

bool ConnectionString::Has(const char* key) const {
  std::string uk = Upper(key);
  for (const auto& f : fields_)
    if (f.first == uk) return true;
  return false;
}

// ---- Provider ------------------------------------------------------------

uint64_t Provider::NewSerial() {
  // The counter is atomic and starts at 1, so sessions made on different threads still get
  // distinct serials.
  static std::atomic<uint64_t> next{1};
  return next++;
}

namespace {
// Each row through the provider's InsertRow.
class RowByRowInsert final : public Provider::PreparedInsert {
 public:
  // Holds the provider as a raw pointer, so it must not outlive that provider.
  RowByRowInsert(Provider* p, std::string table, std::vector<std::string> names)
      : provider_(p), table_(std::move(table)), names_(std::move(names)) {}
  int64_t Run(const std::vector<Variant>& row, const std::vector<int>& columns) override {
    std::vector<Variant> values;
    values.reserve(columns.size());
    // Each index in columns selects one value of row, and the indexes are not checked against the
    // row's size.
    for (int i : columns) values.push_back(row[size_t(i)]);
    return provider_->InsertRow(table_, names_, values);
  }

 private:
  Provider* provider_;
  std::string table_;
  std::vector<std::string> names_;
};
}  // namespace

std::unique_ptr<Provider::PreparedInsert> Provider::PrepareInsert(const std::string& table,
                                                                  const std::vector<std::string>& names) {
  return std::make_unique<RowByRowInsert>(this, table, names);
}

std::vector<std::string> Provider::FirstColumnOf(const std::string& sql) {
  // No parameters and no keys; a provider may still answer with a lazy set, hence the Materialize.
  ResultSet r = Run(sql, {}, false);
  r.Materialize();
  std::vector<std::string> out;
  // Only a text or bytes value has s, so a numeric first column gives "".
  for (auto& row : r.rows) out.push_back(row.empty() ? std::string() : row[0].s);
  return out;
}

}  // namespace ado
