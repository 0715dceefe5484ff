/*
 * Defines the structs-library type descriptors for configuration items and the text conversions
 * behind them. Each ToText function returns a copy allocated through TypedMem under the caller's
 * mtag. Each FromText function parses text into the item's bytes, and on failure writes ebuf and
 * sets errno (EINVAL in the shown paths). Bit flags, channel texts, time stamps, line ends,
 * separators, passwords and server addresses each get such a pair, which the constinit descriptors
 * at the end join with init, copy, equal and encode hooks. Server addresses are shown with the
 * password enciphered as "enc" plus hex and stored with it percent-encoded. Edition accounts still
 * using their default password are rewritten on the way in.
 */
#include "cdxlib/config/cfgtypes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/memory/typedmem.h"
#include "base/structs/structs_item.h"
#include "cdxlib/records/chanconfig.h"
#include "cdxlib/config/cipher.h"
#include "cdxlib/sys/registry.h"
#include "cdxlib/sys/textutil.h"
#include "platform/url.h"

namespace {

// Used by StoreText when the text and its terminator do not fit the field.
constexpr const char* kTooLong = "string is too long for bounded length buffer";

// Allocates n+1 bytes under mtag and terminates the copy, so text need not end within n bytes. If
// allocation fails it sets ENOMEM and returns null.
char* Dup(const char* mtag, const char* text, size_t n) {
  char* t = static_cast<char*>(TypedMem_Realloc(mtag, nullptr, n + 1));
  if (!t) return errno = ENOMEM, nullptr;
  memcpy(t, text, n);
  t[n] = 0;
  return t;
}
char* Dup(const char* mtag, const char* text) { return Dup(mtag, text, strlen(text)); }
char* Dup(const char* mtag, const std::string& text) { return Dup(mtag, text.data(), text.size()); }

// Writes message to ebuf and returns -1 with errno EINVAL, the FromText failure convention here.
int Fail(char* ebuf, size_t emax, const char* message) {
  Structs_SetError(ebuf, emax, "%s", message);
  return errno = EINVAL, -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a non-empty, even run of hex digits: the only text taken for
// ciphertext (a plain password may well begin with "enc").
bool IsCipherHex(const char* s) {
  const size_t n = strlen(s);
  // An odd length cannot be whole bytes, and an empty run is refused, so a bare "enc" stays a
  // plain password.
  if (n == 0 || n % 2) return false;
  for (size_t i = 0; i < n; ++i)
    if (HexValue(s[i]) < 0) return false;
  return true;
}

// Stores text into a text field of size bytes, zero-filled after it.
int StoreText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  const size_t n = strlen(text);
  // The terminator needs room, so a field of size 8 takes at most 7 characters. Longer text fails
  // with kTooLong and leaves value untouched.
  if (n + 1 > type->size) return Fail(ebuf, emax, kTooLong);
  memcpy(value, text, n);
  memset(static_cast<char*>(value) + n, 0, type->size - n);
  return 0;
}

// Reads the field's bytes as text through cdxtext::FixedText, limited to type->size.
std::string FieldText(const StructsType* type, const void* value) {
  const char* s = static_cast<const char*>(value);
  return cdxtext::FixedText(s, type->size);
}

}  // namespace

// ---------------------------------------------------------------- bitfield

constinit const StructsIdEntry cfg_ids_off_on[] = {{"Off", 0, 0}, {"On", 1, 0}, {nullptr, 0, 0}};
constinit const StructsIdEntry cfg_ids_low_high[] = {{"Low", 0, 0}, {"High", 1, 0}, {nullptr, 0, 0}};

namespace {
// args[0] is the item's offset in its record and args[1] the bit's index from the record start.
// For offset 4 and index 13 this gives record byte 1 and mask 0x80>>5 = 0x04, since bits count
// from the high bit.
uint8_t* FlagByte(const StructsType* type, const void* value) {
  const uintptr_t index = type->args[1].num;
  return const_cast<uint8_t*>(static_cast<const uint8_t*>(value)) - type->args[0].num + index / 8;
}
uint8_t FlagMask(const StructsType* type) { return static_cast<uint8_t>(0x80u >> (type->args[1].num % 8)); }
}  // namespace

char* CfgType_BitToText(const StructsType* type, const char* mtag, const void* value) {
  // args[2] lists the names for 0 and 1. A bit value with no listed name prints as INVALID.
  const uint32_t bit = (*FlagByte(type, value) & FlagMask(type)) ? 1 : 0;
  for (const StructsIdEntry* e = type->args[2].ids; e && e->name; ++e)
    if (e->value == bit) return Dup(mtag, e->name);
  return Dup(mtag, "INVALID");
}

int CfgType_BitFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  for (const StructsIdEntry* e = type->args[2].ids; e && e->name; ++e) {
    // Each entry's nocase decides whether matching ignores case. The first match wins, and only
    // this one bit of the byte changes.
    if (!(e->nocase ? strcasecmp(text, e->name) == 0 : strcmp(text, e->name) == 0)) continue;
    uint8_t* byte = FlagByte(type, value);
    if (e->value)
      *byte = static_cast<uint8_t>(*byte | FlagMask(type));
    else
      *byte = static_cast<uint8_t>(*byte & ~FlagMask(type));
    return 0;
  }
  Structs_SetError(ebuf, emax, "invalid value \"%s\"", text);
  return errno = EINVAL, -1;
}

// ---------------------------------------------------------------- channel texts

namespace {
// The field offsets the descriptors carry in args[0]; they also select which Chan_ accessor is
// used.
constexpr uintptr_t kChanTagAt = 0, kChanDescriptionAt = 8, kChanUnitsAt = 32;

// Steps back from the field's address by its offset to reach the whole ChannelConfig that the
// Chan_ accessors take.
ChannelConfig* RecordOf(const StructsType* type, const void* value) {
  return reinterpret_cast<ChannelConfig*>(const_cast<char*>(static_cast<const char*>(value)) - type->args[0].num);
}
}  // namespace

char* CfgType_ChanTextToText(const StructsType* type, const char* mtag, const void* value) {
  const char* text;
  switch (type->args[0].num) {
    case kChanTagAt: text = Chan_GetTag(*RecordOf(type, value)); break;
    case kChanDescriptionAt: text = Chan_GetDescription(*RecordOf(type, value)); break;
    case kChanUnitsAt: text = Chan_GetUnits(*RecordOf(type, value)); break;
    default: return Dup(mtag, "INVALID");
  }
  // Copies at most type->size characters of the accessor's text.
  return Dup(mtag, text, strnlen(text, type->size));
}

int CfgType_ChanTextFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  switch (type->args[0].num) {
    // These cases return 0 whatever the setter does with the text.
    case kChanTagAt: Chan_SetTag(RecordOf(type, value), text); return 0;
    case kChanDescriptionAt: Chan_SetDescription(RecordOf(type, value), text); return 0;
    case kChanUnitsAt: Chan_SetUnits(RecordOf(type, value), text); return 0;
    default: Structs_SetError(ebuf, emax, "invalid value \"%s\"", text); return errno = EINVAL, -1;
  }
}

// ---------------------------------------------------------------- time

namespace {
// args[0] selects a leading year, and args[1] selects whether '*' wildcards are accepted and
// printed.
bool TimeHasYear(const StructsType* type) { return type->args[0].num != 0; }
bool TimeWildcards(const StructsType* type) { return type->args[1].num != 0; }

void SkipBlanks(const char*& p) {
  while (IsBlank(*p)) ++p;
}

// One part: a run of '*' (wildcards allowed) or one or two digits 0..59.
bool ParsePart(const char*& p, bool wildcards, uint8_t* out) {
  SkipBlanks(p);
  if (*p == '*') {
    if (!wildcards) return false;
    while (*p == '*') ++p;
    *out = kCfgTimeAny;
    return true;
  }
  if (*p < '0' || *p > '9') return false;
  int v = *p++ - '0';
  // At most two digits are taken, and the same 0..59 limit applies to month, day and hour as to
  // minute.
  if (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  if (v > 59) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}
}  // namespace

char* CfgType_TimeToText(const StructsType* type, const char* mtag, const void* value) {
  const uint8_t* b = static_cast<const uint8_t*>(value);
  const bool wild = TimeWildcards(type);
  // Byte 0 holds the year as years after 1900; bytes 1..4 hold month, day, hour and minute. With
  // wildcards on, kCfgTimeAny prints as stars.
  char part[4][8];
  for (int i = 0; i < 4; ++i) {
    if (wild && b[1 + i] == kCfgTimeAny)
      snprintf(part[i], sizeof part[i], "**");
    else
      snprintf(part[i], sizeof part[i], "%02d", b[1 + i]);
  }
  char text[64];
  if (TimeHasYear(type)) {
    char year[8];
    if (wild && b[0] == kCfgTimeAny)
      snprintf(year, sizeof year, "****");
    else
      snprintf(year, sizeof year, "%04d", b[0] + 1900);
    // The form is YYYY-MM-DDTHH:MM, or MM-DDTHH:MM without a year, and each part is zero-padded.
    snprintf(text, sizeof text, "%s-%s-%sT%s:%s", year, part[0], part[1], part[2], part[3]);
  } else {
    snprintf(text, sizeof text, "%s-%sT%s:%s", part[0], part[1], part[2], part[3]);
  }
  return Dup(mtag, text);
}

int CfgType_TimeFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  const bool wild = TimeWildcards(type);
  // Parsing goes into t, which is copied out only on success, so a failed parse leaves value
  // unchanged.
  uint8_t t[kCfgTimeSize] = {};
  const char* p = text;
  SkipBlanks(p);
  if (TimeHasYear(type)) {
    bool ok = false;
    if (*p == '*') {
      if (wild) {
        while (*p == '*') ++p;
        t[0] = kCfgTimeAny;
        ok = true;
      }
    } else {
      int year = 0, digits = 0;
      while (*p >= '0' && *p <= '9' && digits < 4) year = year * 10 + (*p++ - '0'), ++digits;
      if (digits > 0 && year >= 1900 && year <= 2154) {
        t[0] = static_cast<uint8_t>(year - 1900);
        ok = true;
      }
    }
    SkipBlanks(p);
    // The year must be followed by '-', and blanks are allowed before it. A star year without
    // wildcards fails here.
    if (!ok || *p != '-') return Fail(ebuf, emax, "invalid year value");
    ++p;
  }
  // Month, day, hour, minute, each after its separator.
  static const char kSeparatorBefore[4] = {0, '-', 'T', ':'};
  // Month has no separator of its own, because the year and its '-' were consumed above. Blanks
  // may stand before each separator and each part.
  for (int i = 0; i < 4; ++i) {
    if (kSeparatorBefore[i]) {
      SkipBlanks(p);
      if (*p != kSeparatorBefore[i]) return Fail(ebuf, emax, "invalid time value");
      ++p;
    }
    if (!ParsePart(p, wild, &t[1 + i])) return Fail(ebuf, emax, "invalid time value");
  }
  // Seconds may follow; they are not kept.
  SkipBlanks(p);
  if (*p == ':') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 2) ++p, ++digits;
    // A ':' needs one or two digits after it. A third digit is left for the end check and fails
    // there.
    if (digits == 0) return Fail(ebuf, emax, "invalid time value");
    SkipBlanks(p);
  }
  // Anything left but blanks is an error.
  if (*p) return Fail(ebuf, emax, "invalid time value");
  memcpy(value, t, kCfgTimeSize);
  return 0;
}

// ---------------------------------------------------------------- eol and sep

char* CfgType_EolToText(const StructsType* type, const char* mtag, const void* value) {
  const std::string s = FieldText(type, value);
  // Known line ends print by name, and any other content prints as it is.
  if (s == "\r\n") return Dup(mtag, "CR/LF");
  if (s == "\r") return Dup(mtag, "CR");
  if (s == "\n") return Dup(mtag, "LF");
  return Dup(mtag, s);
}

int CfgType_EolFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  // Empty text defaults to CR/LF. The names match in any case, and other text is stored literally
  // if it fits the field.
  if (!*text || strcasecmp(text, "CR/LF") == 0) return StoreText(type, "\r\n", value, ebuf, emax);
  if (strcasecmp(text, "LF") == 0) return StoreText(type, "\n", value, ebuf, emax);
  if (strcasecmp(text, "CR") == 0) return StoreText(type, "\r", value, ebuf, emax);
  return StoreText(type, text, value, ebuf, emax);
}

char* CfgType_SepToText(const StructsType* type, const char* mtag, const void* value) {
  const std::string s = FieldText(type, value);
  // Known separators print by name, and any other content prints as it is.
  if (s == "\t") return Dup(mtag, "TAB");
  if (s == ",") return Dup(mtag, "COMMA");
  if (s == " ") return Dup(mtag, "SPACE");
  return Dup(mtag, s);
}

int CfgType_SepFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  // Empty text defaults to a comma. The names match in any case, and other text is stored
  // literally if it fits.
  if (!*text || strcasecmp(text, "COMMA") == 0) return StoreText(type, ",", value, ebuf, emax);
  if (strcasecmp(text, "TAB") == 0) return StoreText(type, "\t", value, ebuf, emax);
  if (strcasecmp(text, "SPACE") == 0) return StoreText(type, " ", value, ebuf, emax);
  return StoreText(type, text, value, ebuf, emax);
}

// ---------------------------------------------------------------- bounded text

int CfgType_FixedTextEqual(const StructsType* type, const void* a, const void* b) {
  // Compares up to type->size bytes and stops at the first zero, so bytes after a terminator do
  // not count.
  return strncmp(static_cast<const char*>(a), static_cast<const char*>(b), type->size) == 0;
}

int CfgType_TextEqual(const StructsType* type, const void* a, const void* b) {
  // The same comparison as CfgType_FixedTextEqual; the TextType descriptors use this one.
  return strncmp(static_cast<const char*>(a), static_cast<const char*>(b), type->size) == 0;
}

char* CfgType_FixedTextToText(const StructsType* type, const char* mtag, const void* value) {
  const char* s = static_cast<const char*>(value);
  // A text filling every byte has no terminator, and strnlen keeps the copy within the field.
  return Dup(mtag, s, strnlen(s, type->size));
}

int CfgType_FixedTextFromText(const StructsType* type, const char* text, void* value, char*, size_t) {
  // strncpy: the characters that fit, and zeros after them, so no stale
  // bytes of a former text stay behind the new one.
  strncpy(static_cast<char*>(value), text, type->size);
  return 0;
}

// ---------------------------------------------------------------- password

char* CfgType_PasswordToText(const StructsType* type, const char* mtag, const void* value) {
  const std::string plain = FieldText(type, value);
  // An empty password is shown as empty text and is not enciphered.
  if (plain.empty()) return Dup(mtag, "");
  // The result is released with free after it is copied under mtag. A null result is reported as
  // EIO.
  char* text = Cipher_PasswordToText(plain.c_str());
  if (!text) return errno = EIO, nullptr;
  char* out = Dup(mtag, text);
  free(text);
  return out;
}

int CfgType_PasswordFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  // Only a field of exactly kCfgPasswordSize goes through Cipher_PasswordFromText; any other size
  // stores the text as it is.
  if (type->size != kCfgPasswordSize) return StoreText(type, text, value, ebuf, emax);
  if (Cipher_PasswordFromText(text, static_cast<char*>(value), ebuf, emax) != 0) return errno = EINVAL, -1;
  return 0;
}

// ---------------------------------------------------------------- server

constinit const CfgEditionAccount cfg_edition_accounts[2] = {
    {"Tarvi", "TarviLogger", "tarvi"},
    {"Hexaplan", "HexaplanLogger", "hexap"},
};

const char* Cfg_EditionPassword(const CfgEditionAccount& edition) {
  // Kept apart in two pieces so the whole password stands nowhere in the
  // program's data.
  static char password[9];
  // Every call shares the one static buffer, so the next call overwrites the returned text. The
  // product comparison is exact, and any product other than the first gets the second pair of
  // pieces.
  const bool tarvi = strcmp(edition.product, "Tarvi") == 0;
  snprintf(password, sizeof password, "%s%s", tarvi ? "Tv7q" : "Hx9w", tarvi ? "Lz4m" : "Rk2d");
  return password;
}

namespace {

bool IsWebScheme(const std::string& scheme) {
  return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

// A web address with a user and a password, split.
bool SplitCredentialAddress(const std::string& text, plat::UrlParts* parts) {
  // Only http or https addresses with both a user and a password count. The callers pass any other
  // text through unchanged.
  return plat::SplitUrl(text, parts) && IsWebScheme(parts->scheme) && !parts->user.empty() && !parts->password.empty();
}

// The stored password's %XX sequences back to bytes (a %00, which no text
// can hold, and a '%' without two hex digits stay as they are).
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "a%41b" gives "aAb", and i + 2 < size requires both digits to be present.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      const char c = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      if (c != 0) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string HostPortPathExtra(const plat::UrlParts& p) {
  // A host containing ':' is an IPv6 literal and gets its brackets back. The scheme's default port
  // (443 for https, 80 otherwise) is left out.
  std::string s = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  const bool secure = strcasecmp(p.scheme.c_str(), "https") == 0;
  if (p.port != (secure ? 443 : 80)) s += ":" + std::to_string(p.port);
  // The path and query select the web service's endpoint: they are kept.
  s += p.path.empty() ? "/" : p.path;
  s += p.extra;
  return s;
}

}  // namespace

// Changes user and password and returns 1 only under three conditions. The product must match an
// edition in any case, the user must end with that edition's account name in any case, and the
// password must equal its default exactly. When they hold, "2" is appended to the user and the
// password comes from Cfg_EditionPassword.
int Cfg_RewriteEditionAccount(const char* product, std::string* user, std::string* password) {
  if (!product) return 0;
  for (const CfgEditionAccount& e : cfg_edition_accounts) {
    if (strcasecmp(product, e.product) != 0) continue;
    const size_t n = strlen(e.account);
    // A user shorter than the account name cannot end with it.
    if (user->size() < n || strcasecmp(user->c_str() + user->size() - n, e.account) != 0) return 0;
    if (*password != e.defaultPassword) return 0;
    *user += "2";
    *password = Cfg_EditionPassword(e);
    // The first edition matching the product decides; a mismatch on user or password returns 0
    // without trying others.
    return 1;
  }
  return 0;
}

char* CfgType_ServerToText(const StructsType* type, const char* mtag, const void* value) {
  const std::string text = FieldText(type, value);
  plat::UrlParts parts;
  // Text that is not a credential address is shown unchanged.
  if (!SplitCredentialAddress(text, &parts)) return Dup(mtag, text);
  // ServerFromText stores the password percent-encoded, so it is decoded before enciphering.
  const std::string password = PercentDecode(parts.password);
  std::string cipher(password.size(), '\0');
  // The ciphertext must be exactly as long as the password; any other result fails instead of
  // showing the address.
  if (EncryptWithPassphrase(password.c_str(), reinterpret_cast<uint8_t*>(cipher.data()), kServerPassphrase) !=
      static_cast<int>(password.size()))
    return errno = EIO, nullptr;  // never the password in plain text
  // Hex_Encode gets room for a terminator, which resize then drops; each byte becomes two digits.
  std::string hex(2 * cipher.size() + 1, '\0');
  Hex_Encode(hex.data(), reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size());
  hex.resize(2 * cipher.size());
  const bool secure = strcasecmp(parts.scheme.c_str(), "https") == 0;
  const std::string out =
      std::string(secure ? "https" : "http") + "://" + parts.user + ":enc" + hex + "@" + HostPortPathExtra(parts);
  return Dup(mtag, out);
}

int CfgType_ServerFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax) {
  plat::UrlParts parts;
  if (!SplitCredentialAddress(text, &parts)) return StoreText(type, text, value, ebuf, emax);
  std::string password = parts.password;
  // Only "enc", in any case, followed by a non-empty even run of hex digits is taken as
  // ciphertext. Anything else is a plain password.
  if (strncasecmp(password.c_str(), "enc", 3) == 0 && IsCipherHex(password.c_str() + 3)) {
    const std::string hex = password.substr(3);
    std::string bytes(hex.size() / 2, '\0');
    const size_t n = Hex_Decode(reinterpret_cast<uint8_t*>(bytes.data()), hex.c_str(), bytes.size());
    // The buffer starts zeroed with one extra byte, so the strlen check below always finds a
    // terminator.
    std::string plain(n + 1, '\0');
    // A deciphered text must be a text: a zero byte inside means the
    // digits were not made with this key.
    if (!DecryptWithPassphrase(reinterpret_cast<const uint8_t*>(bytes.data()), n, plain.data(), plain.size(),
                               kServerPassphrase) ||
        strlen(plain.c_str()) != n)
      return Fail(ebuf, emax, "cannot decode sever password");
    plain.resize(n);
    password = plain;
  }
  std::string user = parts.user;
  // The edition rewrite runs after deciphering, so it compares the plain password.
  Cfg_RewriteEditionAccount(Prod_GetProductName(), &user, &password);
  std::string stored = parts.scheme + "://" + user + ":";
  char pct[4];
  // Every password byte, letters included, is stored as %XX, so no ':' or '@' from the password
  // enters the address. PercentDecode in CfgType_ServerToText reverses this.
  for (unsigned char c : password) {
    snprintf(pct, sizeof pct, "%%%02X", c);
    stored += pct;
  }
  stored += "@" + HostPortPathExtra(parts);
  // Each password byte takes three characters here, and a stored form that does not fit fails with
  // kTooLong.
  return StoreText(type, stored.c_str(), value, ebuf, emax);
}

// ---------------------------------------------------------------- Cfg_ItemEqual

int Cfg_ItemEqual(const StructsType* type, const char* name, const void* a, const void* b) {
  void* pa = const_cast<void*>(a);
  void* pb = const_cast<void*>(b);
  // Structs_FindItem moves pa and pb to the named item inside each record.
  const StructsType* ta = Structs_FindItem(type, name, &pa, 0);
  const StructsType* tb = Structs_FindItem(type, name, &pb, 0);
  // A name not found in either record gives -1; otherwise the item type's own equal result is
  // returned.
  if (!ta || !tb) return -1;
  return ta->equal(ta, pa, pb);
}

// ---------------------------------------------------------------- descriptors

namespace {

// Channel texts support only the text conversions; init, copy, equal and encode are unsupported.
// args[0] carries the field's offset in ChannelConfig.
constexpr StructsType ChanTextType(uint32_t size, uintptr_t at) {
  return StructsType{size,
                     "chanconfignstring",
                     STRUCTS_TYPE_PRIMITIVE,
                     Structs_UnsupportedInit,
                     Structs_UnsupportedCopy,
                     Structs_UnsupportedEqual,
                     CfgType_ChanTextToText,
                     CfgType_ChanTextFromText,
                     Structs_UnsupportedEncode,
                     Structs_UnsupportedDecode,
                     Structs_NoRelease,
                     {StructsNum(at), StructsNum(0), StructsNum(0)}};
}

// withYear and wildcards go to args[0] and args[1], read by TimeHasYear and TimeWildcards.
constexpr StructsType TimeType(uintptr_t withYear, uintptr_t wildcards) {
  return StructsType{kCfgTimeSize,           "time",
                     STRUCTS_TYPE_PRIMITIVE, Structs_ZeroInit,
                     Structs_ByteCopy,       Structs_ByteEqual,
                     CfgType_TimeToText,     CfgType_TimeFromText,
                     Structs_ReversedEncode, Structs_ReversedDecode,
                     Structs_NoRelease,      {StructsNum(withYear), StructsNum(wildcards), StructsNum(0)}};
}

// Text types zero-init, copy bytes, compare with CfgType_TextEqual and use string encoding; only
// the conversion pair differs.
constexpr StructsType TextType(uint32_t size, const char* name, StructsToTextFunc* toText,
                               StructsFromTextFunc* fromText) {
  return StructsType{size,
                     name,
                     STRUCTS_TYPE_PRIMITIVE,
                     Structs_ZeroInit,
                     Structs_ByteCopy,
                     CfgType_TextEqual,
                     toText,
                     fromText,
                     Structs_StringEncode,
                     Structs_StringDecode,
                     Structs_NoRelease,
                     {StructsNum(0), StructsNum(0), StructsNum(0)}};
}

}  // namespace

constinit const StructsType cfg_type_chan_tag = ChanTextType(kTagMax, kChanTagAt);
constinit const StructsType cfg_type_chan_description = ChanTextType(kDescMax, kChanDescriptionAt);
constinit const StructsType cfg_type_chan_units = ChanTextType(kUnitsMax, kChanUnitsAt);

// cfg_type_time takes a year and wildcards, while cfg_type_period has neither and covers month
// through minute only.
constinit const StructsType cfg_type_time = TimeType(1, 1);
constinit const StructsType cfg_type_period = TimeType(0, 0);

constinit const StructsType cfg_type_eol = TextType(kCfgEolSize, "eol", CfgType_EolToText, CfgType_EolFromText);
constinit const StructsType cfg_type_sep = TextType(kCfgSepSize, "sep", CfgType_SepToText, CfgType_SepFromText);
constinit const StructsType cfg_type_password =
    TextType(kCfgPasswordSize, "password", CfgType_PasswordToText, CfgType_PasswordFromText);
constinit const StructsType cfg_type_server =
    TextType(kCfgServerSize, "server", CfgType_ServerToText, CfgType_ServerFromText);

constinit const StructsType cfg_type_fixedtext2 = CfgType_FixedTextType(2);
constinit const StructsType cfg_type_fixedtext15 = CfgType_FixedTextType(15);
constinit const StructsType cfg_type_fixedtext32 = CfgType_FixedTextType(32);
