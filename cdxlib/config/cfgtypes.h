// The configuration records' own field types.
//
// Most fields of the channel, device and logger records use the structure
// types of base/structs/structs.h. The types here add what those records
// need beyond them: flag bits, the split channel texts, times, line ends,
// separators, bounded texts, and two types that keep secrets enciphered in
// the configuration files (passwords, and server addresses with
// credentials). Each is a StructsType descriptor; the XML files and the
// schema writer reach them item by item through their text forms
// (Structs_GetItemText / Structs_SetItemText of base/structs/structs_item.h).
//
// Family names (the descriptor's name, which the schema writer dispatches
// on) and what the other operations do:
//   "bitfield"           size 0; Init, Copy, Equal, Encode, Decode unsupported
//   "chanconfignstring"  sizes 15, 32, 8; the same operations unsupported
//   "time"               6 bytes; zero Init, byte Copy and Equal, reversed coding
//   "eol", "sep"         3 bytes; zero Init, byte Copy, text Equal, string coding
//   "password"           257 bytes; as "eol"
//   "server"             1284 bytes; as "eol"
//   "fixedstring"        bounded text: zero Init, byte Copy, string coding and
//                        the CfgType_FixedText* Equal, ToText and FromText
//
// FromText failures return -1 with a message in the error buffer and errno
// EINVAL; ToText returns a text allocated under the caller's memory tag, or
// null with errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/structs/structs.h"

// ---------------------------------------------------------------- text operations

// "bitfield": args[0].num distance back from the item's place to the flag
// bytes, args[1].num bit index (byte index/8, mask 0x80 >> index%8),
// args[2].ids word table (value 0 and 1). ToText: the word whose value is the
// bit, else "INVALID". FromText: the word as the table compares it (these
// tables: exact case); an unknown word gives "invalid value \"%s\"".
char* CfgType_BitToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_BitFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// "chanconfignstring": the item's place is the first part of a channel text;
// args[0].num is that part's offset in the ChannelConfig (0 tag, 8
// description, 32 units), which also says which text it is. ToText joins the
// parts (Chan_GetTag ...) cut to the type's size; another offset gives
// "INVALID". FromText splits the text over the parts (Chan_SetTag ...; longer
// texts are cut); another offset gives "invalid value \"%s\"". Uses the
// accessors' static buffers: one conversion at a time.
char* CfgType_ChanTextToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_ChanTextFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// "time": 6 bytes: year - 1900, month, day, hour, minute, 0. args[0].num 1
// with year, args[1].num 1 wildcards allowed (255 = any, shown "****" for
// the year and "**" for the others). Text "yyyy-MM-ddThh:mm" with year,
// "MM-ddThh:mm" without. FromText: blanks may stand before every part; a
// year 1900..2154; month, day, hour and minute of one or two digits 0..59
// (the type without year holds durations, so month 13 is fine); seconds
// (":ss") and blanks may follow and are ignored. Errors: "invalid year
// value", "invalid time value"; the value is left as it was.
char* CfgType_TimeToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_TimeFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// "eol": CR LF "CR/LF", CR "CR", LF "LF", any other bytes shown as they are.
// FromText (letter case aside): "" and "CR/LF" CR LF, "LF", "CR"; any other
// text is stored as given when it fits with its terminator, else "string is
// too long for bounded length buffer".
char* CfgType_EolToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_EolFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);
// "sep": tab "TAB", comma "COMMA", blank "SPACE"; FromText (letter case
// aside) "" and "COMMA" ",", "TAB", "SPACE", else as "eol".
char* CfgType_SepToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_SepFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// Bounded text ("fixedstring" of the configuration records): up to size
// characters, terminated only when shorter. Equal compares at most size
// characters; ToText gives them; FromText copies at most size characters,
// zero-fills the rest of the field and never fails (longer texts are cut).
int CfgType_FixedTextEqual(const StructsType* type, const void* a, const void* b);
char* CfgType_FixedTextToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_FixedTextFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// Text equality of a text field of size bytes (never read beyond the field).
int CfgType_TextEqual(const StructsType* type, const void* a, const void* b);

// "password" (257 bytes): ToText "" for an empty value, else "enc:" and 512
// lower-case hex digits of the value blank-padded to 256 characters and
// enciphered with kPasswordPassphrase (cdxlib/config/cipher.h). When the
// value cannot be enciphered ToText fails (null, errno EIO): the plain text
// is never written. FromText: "enc:" (letter case aside) followed by an
// even, non-empty run of hex digits is deciphered and its trailing blanks
// removed (one character kept); any other text, or a ciphertext that does
// not decipher to a text that fits, is stored as given. Too long: "string
// is too long for bounded length buffer".
char* CfgType_PasswordToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_PasswordFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// "server" (1284 bytes): a server name or address. The field keeps a web
// address (http or https) with user and password as
// "scheme://user:%XX%XX...@host[:port]/path[?query]" (every password byte
// percent-encoded, the port only when it is not the scheme's own). ToText
// shows such an address as "scheme://user:enc<hex>@host[:port]/path..."
// (the password, decoded from its %XX form, enciphered with
// kServerPassphrase); FromText reads either form back ("enc" followed by an
// even, non-empty run of hex digits is deciphered; one that does not
// decipher to a text gives "cannot decode sever password"). Any other text
// is kept as it is. When the password cannot be enciphered ToText fails
// (null, errno EIO) rather than show it. The built-in logger account of the Tarvi and Hexaplan
// editions with its default password becomes the edition's account "2"
// with its fixed password. Too long: "string is too long for bounded
// length buffer".
char* CfgType_ServerToText(const StructsType* type, const char* mtag, const void* value);
int CfgType_ServerFromText(const StructsType* type, const char* text, void* value, char* ebuf, size_t emax);

// Finds the item in both records and returns its type's Equal of the two
// values, or -1 when it cannot be found in either.
int Cfg_ItemEqual(const StructsType* type, const char* name, const void* a, const void* b);

// ---------------------------------------------------------------- descriptors

// Word tables of the flag bits (case-sensitive): "Off" 0, "On" 1; "Low" 0,
// "High" 1.
extern const StructsIdEntry cfg_ids_off_on[];
extern const StructsIdEntry cfg_ids_low_high[];

// A flag bit: `distance` bytes back from the field's declared place to the
// flag bytes, bit `index`, words of `table`.
constexpr StructsType CfgType_BitFieldType(uint32_t distance, uint32_t index, const StructsIdEntry* table) {
  return StructsType{0,
                     "bitfield",
                     STRUCTS_TYPE_PRIMITIVE,
                     Structs_UnsupportedInit,
                     Structs_UnsupportedCopy,
                     Structs_UnsupportedEqual,
                     CfgType_BitToText,
                     CfgType_BitFromText,
                     Structs_UnsupportedEncode,
                     Structs_UnsupportedDecode,
                     Structs_NoRelease,
                     {StructsNum(distance), StructsNum(index), StructsIdsArg(table)}};
}

// A bounded text of `size` characters (no room needed for a terminator).
constexpr StructsType CfgType_FixedTextType(uint32_t size) {
  return StructsType{size,
                     "fixedstring",
                     STRUCTS_TYPE_PRIMITIVE,
                     Structs_ZeroInit,
                     Structs_ByteCopy,
                     CfgType_FixedTextEqual,
                     CfgType_FixedTextToText,
                     CfgType_FixedTextFromText,
                     Structs_StringEncode,
                     Structs_StringDecode,
                     Structs_NoRelease,
                     {StructsNum(0), StructsNum(0), StructsNum(0)}};
}

// The split channel texts: tag (15), description (32), units (8).
extern const StructsType cfg_type_chan_tag;
extern const StructsType cfg_type_chan_description;
extern const StructsType cfg_type_chan_units;

// Times: with year and wildcards (start and stop times), and without either
// (periods and durations).
extern const StructsType cfg_type_time;
extern const StructsType cfg_type_period;

extern const StructsType cfg_type_eol;       // 3 bytes
extern const StructsType cfg_type_sep;       // 3 bytes
extern const StructsType cfg_type_password;  // 257 bytes
extern const StructsType cfg_type_server;    // 1284 bytes

// Bounded texts of the records: 2, 15 and 32 characters.
extern const StructsType cfg_type_fixedtext2;
extern const StructsType cfg_type_fixedtext15;
extern const StructsType cfg_type_fixedtext32;

constexpr uint32_t kCfgTimeSize = 6;
constexpr uint32_t kCfgEolSize = 3;
constexpr uint32_t kCfgSepSize = 3;
constexpr uint32_t kCfgPasswordSize = 257;
constexpr uint32_t kCfgServerSize = 1284;

// The "time" value.
struct CfgTime {
  uint8_t Year;   // year - 1900; 255 any year (wildcard type)
  uint8_t Month;  // 255 any (wildcard type)
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Zero;
};
static_assert(sizeof(CfgTime) == kCfgTimeSize);
constexpr uint8_t kCfgTimeAny = 255;

// The built-in logger accounts of the two editions whose server addresses
// are rewritten ("Tarvi", "Hexaplan"): the account name the user name ends
// in, the default password of 5 characters, and the fixed password of 8
// characters (built at run time from two pieces of 4).
struct CfgEditionAccount {
  const char* product;
  const char* account;
  const char* defaultPassword;
};
extern const CfgEditionAccount cfg_edition_accounts[2];
// The fixed password of an edition (8 characters, static).
const char* Cfg_EditionPassword(const CfgEditionAccount& edition);
// The edition rewrite of a server address's credentials for a product
// name: when the product is one of the editions, the user name ends in its
// account name (letter case aside) and the password is its default, "2" is
// appended to the user and the password becomes the fixed one. 1 when
// rewritten, else 0 (nothing changed).
int Cfg_RewriteEditionAccount(const char* product, std::string* user, std::string* password);
