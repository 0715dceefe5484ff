/*
 * Formats numbers as fixed-width text and builds strings through a small printf subset. Locale()
 * reads the environment's separators and fraction digits once into g_locale. Every float formatter
 * works through FormatFloat, which prints under that locale into the shared buffer g_num, falls
 * back to E notation when the field is too narrow, and may then put thousands separators into the
 * padding. Each Num_FormatFloat* result points into g_num and is overwritten by the next call.
 * Fmt_Print stands apart: it rounds floating arguments to single precision and writes its whole
 * result into the caller's buffer.
 */
#include "cdxlib/sys/numformat.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// Shared upper bound for widths in FormatFloat and Fmt_Print; precisions are capped separately at
// 60.
constexpr int kMaxField = 400;  // widths beyond this are cut

// Locale values read once: the char fields hold single characters (grouping as a digit character,
// or 0 when none), the ints small counts kept as numbers.
struct LocaleCache {
  bool loaded = false;
  locale_t loc = nullptr;
  char thousand = 0, decimal = '.', grouping = 0;
  int digits = 2, leadingZero = 1;
};
LocaleCache g_locale;

// loaded is set before the lookups, so a locale that cannot be created is not retried; with
// neither the environment's nor the C locale, loc stays null and the defaults remain.
const LocaleCache& Locale() {
  if (g_locale.loaded) return g_locale;
  g_locale.loaded = true;
  g_locale.loc = newlocale(LC_ALL_MASK, "", nullptr);
  if (!g_locale.loc) g_locale.loc = newlocale(LC_ALL_MASK, "C", nullptr);
  if (g_locale.loc) {
    const char* t = nl_langinfo_l(THOUSEP, g_locale.loc);
    const char* d = nl_langinfo_l(RADIXCHAR, g_locale.loc);
    const char* g = nl_langinfo_l(GROUPING, g_locale.loc);
    g_locale.thousand = t ? t[0] : 0;
    g_locale.decimal = d && d[0] ? d[0] : '.';
    // The grouping comes as byte counts ("\3\3"); shown as its first digit.
    g_locale.grouping = g && g[0] > 0 && g[0] < 10 ? static_cast<char>('0' + g[0]) : 0;
    // POSIX locales give fraction digits for money only; numbers use the
    // same count when the locale has one, else 2. The leading-zero setting
    // has no POSIX counterpart: numbers keep their leading zero.
    const char* f = nl_langinfo_l(FRAC_DIGITS, g_locale.loc);
    // FRAC_DIGITS gives the count as a byte value; anything outside 0..9, such as an unspecified
    // count, keeps the default of 2.
    if (f && f[0] >= 0 && f[0] <= 9) g_locale.digits = f[0];
  }
  return g_locale;
}

// Result buffer shared by every FormatFloat call; widths are clamped to kMaxField, and snprintf
// cuts anything longer than the buffer in any case.
char g_num[kMaxField + 64];

// snprintf under the user's locale for this thread only, so the decimal
// separator is the locale's.
void FormatLocal(char* out, size_t size, const char* fmt, double v) {
  locale_t loc = Locale().loc;
  // uselocale returns the thread's previous locale, which is put back after formatting; with no
  // cached locale the thread's current one is used unchanged.
  locale_t old = loc ? uselocale(loc) : nullptr;
  snprintf(out, size, fmt, v);
  if (loc) uselocale(old);
}

// Puts sep between groups of three integer digits using the padding spaces: each separator uses up
// one space, so the field keeps its length and no more separators go in than there are spaces.
// Left-justified text shifts its tail right into trailing spaces; right-justified text shifts its
// head left into leading spaces.
void InsertSeparators(char* s, char justify, char sep) {
  const int len = static_cast<int>(strlen(s));
  const bool left = justify == '-';
  int room = 0;
  if (left) {
    while (room < len && s[len - 1 - room] == ' ') ++room;
  } else {
    while (room < len && s[room] == ' ') ++room;
  }
  if (room == 0) return;
  int start = 0;
  while (start < len && s[start] == ' ') ++start;
  int p = start;
  while (p < len && s[p] != ' ' && s[p] != Locale().decimal) ++p;
  if (left) {
    // Example "1234567.00  " (two spaces): pos 4 shifts the tail right, dropping one trailing
    // space, giving "1234,567.00 "; pos 1 then gives "1,234,567.00". Working right to left keeps
    // the earlier positions valid.
    for (int pos = p - 3; pos > 0 && room > 0 && s[pos] != ' '; pos -= 3, --room) {
      memmove(s + pos + 1, s + pos, static_cast<size_t>(len - pos - 1));
      s[pos] = sep;
    }
  } else {
    // The left part moves one place left on each insert, so the next boundary is four back.
    // Example "  1234567.00": pos 5 gives " 1234,567.00", pos 1 gives "1,234,567.00"; pos > 0
    // keeps a separator out of the first place.
    for (int pos = p - 4; pos > 0 && room > 0 && s[pos] != ' '; pos -= 4, --room) {
      memmove(s, s + 1, static_cast<size_t>(pos));
      s[pos] = sep;
    }
  }
}

// Turns "0.xx" into ".xx" in the same field length: the zero becomes a space, and left-justified
// text is shifted left over it with a space appended, e.g. "0.50  " becomes ".50   ". A sign
// before the zero leaves the text unchanged.
void DropLeadingZero(char* s, char justify) {
  const int len = static_cast<int>(strlen(s));
  int i = 0;
  while (i < len && s[i] == ' ') ++i;
  if (i + 1 >= len || s[i] != '0' || s[i + 1] != Locale().decimal) return;
  s[i] = ' ';
  if (justify == '-') {
    memmove(s, s + i + 1, static_cast<size_t>(len - i - 1));
    memset(s + len - i - 1, ' ', static_cast<size_t>(i + 1));
    s[len] = 0;
  }
}

// Width 0 always takes the E path, since any printed number is longer than 0, and ends with the
// precision-0 E form.
const char* FormatFloat(char justify, char pad, char sep, int width, int precision, float value) {
  width = std::clamp(width, 0, kMaxField);
  precision = std::clamp(precision, 0, 60);
  const char* j = justify == '-' ? "-" : "";
  const char* z = pad == '0' ? "0" : "";
  char fmt[32];
  snprintf(fmt, sizeof fmt, "%%%s%s%d.%df", j, z, width, precision);
  FormatLocal(g_num, sizeof g_num, fmt, value);
  if (static_cast<int>(strlen(g_num)) > width) {
    // Retries in E notation with fewer fraction digits until the text fits, e.g. width 6,
    // precision 2, 123456: "123456.00", then "1.23E+05", "1.2E+05", and "1E+05", which is kept. If
    // even precision 0 is too long, that form is returned; E results never get separators.
    for (int p = precision; p >= 0; --p) {
      snprintf(fmt, sizeof fmt, "%%%s%s%d.%dE", j, z, width, p);
      FormatLocal(g_num, sizeof g_num, fmt, value);
      if (static_cast<int>(strlen(g_num)) <= width) break;
    }
    return g_num;
  }
  // Only values above 999 qualify, so no sign sits in the integer part; zero padding is excluded.
  if (pad != '0' && value > 999 && sep != 0 && Locale().grouping != '0') InsertSeparators(g_num, justify, sep);
  if (value < 1 && Locale().leadingZero == 0) DropLeadingZero(g_num, justify);
  return g_num;
}

}  // namespace

// Titles by channel-group index 0..6, where 5 and 6 share one text; any other index gives an empty
// string.
const char* Num_ChannelGroupTitle(int kind) {
  static const char kTitles[7][16] = {"ANALOG INPUTS",  "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
                                      "COUNTER INPUTS", "DIAGNOSTICS",    "DIAGNOSTICS"};
  return kind >= 0 && kind < 7 ? kTitles[kind] : "";
}

// Counts come back as digit characters ('0' + n) so every item fits in one char; an unknown item
// gives 0.
char Num_LocaleChar(int item) {
  const LocaleCache& l = Locale();
  switch (item) {
    case kLocaleThousandSep: return l.thousand;
    case kLocaleDecimalSep: return l.decimal;
    case kLocaleGrouping: return l.grouping;
    case kLocaleFractionDigits: return static_cast<char>('0' + l.digits);
    case kLocaleLeadingZero: return static_cast<char>('0' + l.leadingZero);
    default: return 0;
  }
}

// Turns a digit character back into its number; separator items and unknown ones give 0, e.g. a
// ',' thousands separator yields 0.
int Num_LocaleNumber(int item) {
  const char c = Num_LocaleChar(item);
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

// value must point to a float; it is read once and passed on by value.
const char* Num_FormatFloat(char justify, char pad, char sep, int width, int precision, const float* value) {
  return FormatFloat(justify, pad, sep, width, precision, *value);
}

const char* Num_FormatFloatSep(char justify, char pad, int width, int precision, const float* value) {
  // A locale with no thousands separator gives sep 0, and then none is inserted.
  return FormatFloat(justify, pad, Num_LocaleChar(kLocaleThousandSep), width, precision, *value);
}

const char* Num_FormatFloatLocale(char justify, char pad, int width, const float* value) {
  int digits = Num_LocaleNumber(kLocaleFractionDigits);
  // The fraction digits shrink to leave three places for the rest, e.g. width 4 with 2 locale
  // digits gives 1 digit, and width 2 gives 0.
  if (width < digits + 3) digits = std::max(0, width - 3);  // this call only
  return FormatFloat(justify, pad, Num_LocaleChar(kLocaleThousandSep), width, digits, *value);
}

// ---------------------------------------------------------------- Fmt_Print

namespace {

// A value cut to single precision and to 7 significant digits.
double Single7(double v) {
  // Rounds through float and then to 7 significant digits, so a double prints like a float: 0.1
  // becomes float 0.100000001490116…, is printed "1.000000e-01", and is read back as 0.1. Zero,
  // infinities and NaN skip the text round trip.
  const float f = static_cast<float>(v);
  if (!std::isfinite(f) || f == 0.0f) return f;
  char tmp[64];
  snprintf(tmp, sizeof tmp, "%.6e", static_cast<double>(f));
  return strtod(tmp, nullptr);
}

}  // namespace

// Handles the flags '-' and '0', widths and precisions given as digits or '*', and %%, %d, %s, %e,
// %f, %g. buf must have room for the whole result plus its terminating zero, because the result is
// copied without a limit; the return value is the length without the zero.
int Fmt_Print(char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    bool left = false, zero = false;
    // Flags may repeat in any order; in "%-05d" both flags are read and 5 becomes the width.
    for (;; ++p) {
      if (*p == '-')
        left = true;
      else if (*p == '0')
        zero = true;
      else
        break;
    }
    // Digits saturate instead of overflowing; the bounds below cut them.
    auto digits = [&p] {
      int v = 0;
      while (isdigit(static_cast<unsigned char>(*p))) v = std::min(v * 10 + (*p++ - '0'), kMaxField + 1);
      return v;
    };
    int width = -1, precision = -1;
    // The '*' width argument is read before any '*' precision argument, in printf's order.
    if (*p == '*') {
      const int w = va_arg(ap, int);
      ++p;
      if (w < 0) {  // as printf: a negative width left-justifies
        left = true;
        // INT_MIN has no positive int counterpart, so it maps straight to the cap.
        width = w == INT_MIN ? kMaxField : std::min(-w, kMaxField);
      } else {
        width = w;
      }
    } else if (isdigit(static_cast<unsigned char>(*p))) {
      width = digits();
    }
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(ap, int);  // negative: as if none was given
        ++p;
      } else {
        precision = digits();
      }
    }
    // A format that ends right after '%', its flags or its width stops output there.
    if (!*p) break;
    // A width taken from '*' can exceed kMaxField until here; no width (-1) stays -1.
    width = std::min(width, kMaxField);
    precision = precision < 0 ? -1 : std::min(precision, 60);
    std::string conv = "%";
    if (left) conv += '-';
    // '0' is dropped when left-justified, as printf would ignore it then.
    if (zero && !left) conv += '0';
    if (width >= 0) conv += std::to_string(width);
    if (precision >= 0) {
      conv += '.';
      conv += std::to_string(precision);
    }
    char piece[kMaxField + 128];
    switch (*p) {
      // %% takes no argument; any width and flags before it are ignored.
      case '%': out += '%'; break;
      case 'd':
        snprintf(piece, sizeof piece, (conv + "d").c_str(), va_arg(ap, int));
        out += piece;
        break;
      case 's': {
        // Appended directly: texts (whole paths) may be longer than any
        // field, and none of them may be cut.
        const char* s = va_arg(ap, const char*);
        if (!s) s = "";
        // A precision limits how many characters of the text are taken; width pads with spaces
        // only, so '0' has no effect on %s.
        const size_t len = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s);
        const size_t fill = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
        if (!left) out.append(fill, ' ');
        out.append(s, len);
        if (left) out.append(fill, ' ');
        break;
      }
      case 'e':
      case 'f':
      case 'g': {
        const double v = Single7(va_arg(ap, double));
        if (precision < 0) conv += ".6";
        snprintf(piece, sizeof piece, (conv + *p).c_str(), v);
        // An %f that overflows its width becomes that many '*', e.g. "%5.2f" of 12345 gives
        // "*****"; %e and %g keep their full text.
        if (*p == 'f' && width >= 0 && static_cast<int>(strlen(piece)) > width) {
          out.append(static_cast<size_t>(width), '*');
        } else {
          out += piece;
        }
        break;
      }
      default: break;  // unknown conversion: dropped
    }
  }
  va_end(ap);
  memcpy(buf, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

// Converts in place, stopping at count characters or the terminator, whichever comes first; the
// unsigned char cast keeps the argument in range for bytes above 127.
char* Str_LowerN(char* text, size_t count) {
  for (size_t i = 0; i < count && text[i]; ++i)
    text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  return text;
}

char* Str_UpperN(char* text, size_t count) {
  for (size_t i = 0; i < count && text[i]; ++i)
    text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  return text;
}
