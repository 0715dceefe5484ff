#include "cdxlib/config/cfgtypes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory/typedmem.h"
#include "base/structs/structs_item.h"
#include "cdxlib/records/chanconfig.h"
#include "cdxlib/config/chantypes.h"
#include "cdxlib/config/cipher.h"

namespace {

std::string ToText(const StructsType& type, const void* value) {
  char* t = type.to_text(&type, kStructsTagTemporary, value);
  if (!t) return "(null)";
  std::string s = t;
  TypedMem_Free(kStructsTagTemporary, t);
  return s;
}

struct Parsed {
  int rc;
  std::string error;
};
Parsed FromText(const StructsType& type, const char* text, void* value) {
  char ebuf[256] = "";
  const int rc = type.from_text(&type, text, value, ebuf, sizeof ebuf);
  return {rc, ebuf};
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string Hex(const uint8_t* b, size_t n) {
  std::string s(2 * n + 1, 0);
  Hex_Encode(s.data(), b, n);
  s.resize(2 * n);
  return s;
}

// ---------------------------------------------------------------- bitfield

struct FlagCase {
  const char* item;
  uint32_t mask;  // in the little-endian word at byte 28
  const char* on;
  const char* off;
};

void CheckFlags(uint8_t type, const std::vector<FlagCase>& cases) {
  const StructsType* ct = Cfg_ChannelType(type);
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.item);
    ChannelConfig rec{};
    rec.Type = type;
    char ebuf[128];
    ASSERT_EQ(Structs_SetItemText(ct, c.item, c.on, &rec, ebuf, sizeof ebuf), 0) << ebuf;
    EXPECT_EQ(Chan_GetFlagWord(rec), c.mask);
    char* text = Structs_GetItemText(ct, c.item, kStructsTagTemporary, &rec);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.on);
    TypedMem_Free(kStructsTagTemporary, text);
    // Clearing it leaves every other bit as stored.
    Chan_SetFlagWord(&rec, 0xFFFFFFFFu);
    ASSERT_EQ(Structs_SetItemText(ct, c.item, c.off, &rec, ebuf, sizeof ebuf), 0);
    EXPECT_EQ(Chan_GetFlagWord(rec), ~c.mask);
  }
}

TEST(CfgTypeBitfield, EveryAnalogFlagSetsItsMask) {
  CheckFlags(kKindAI, {{"Enable", 0x0001, "On", "Off"},
                       {"EventEnable", 0x0002, "On", "Off"},
                       {"HighAlarmEnable", 0x0004, "On", "Off"},
                       {"HighAlarmDeadbandEnable", 0x0008, "On", "Off"},
                       {"HighAlarmDriveCommon", 0x0010, "On", "Off"},
                       {"LowAlarmEnable", 0x0020, "On", "Off"},
                       {"LowAlarmDeadbandEnable", 0x0040, "On", "Off"},
                       {"LowAlarmDriveCommon", 0x0080, "On", "Off"},
                       {"SigChangeEnable", 0x0100, "On", "Off"},
                       {"ReferenceEnable", 0x0200, "On", "Off"},
                       {"ScalingEnable", 0x0400, "On", "Off"},
                       {"HighWarningEnable", 0x0800, "On", "Off"},
                       {"LowWarningEnable", 0x1000, "On", "Off"},
                       {"ErrorAlarmEnable", 0x2000, "On", "Off"},
                       {"ErrorAlarmDriveCommon", 0x4000, "On", "Off"}});
}

TEST(CfgTypeBitfield, EveryDigitalFlagSetsItsMask) {
  CheckFlags(kKindDI, {{"Enable", 0x01, "On", "Off"},
                       {"AlarmDriveCommon", 0x02, "On", "Off"},
                       {"EventEnable", 0x04, "On", "Off"},
                       {"AlarmEnable", 0x08, "On", "Off"},
                       {"EventState", 0x10, "High", "Low"},
                       {"AlarmState", 0x20, "High", "Low"},
                       {"ErrorAlarmEnable", 0x40, "On", "Off"},
                       {"ErrorAlarmDriveCommon", 0x80, "On", "Off"}});
}

TEST(CfgTypeBitfield, WordsAreExactCaseAndUnknownWordsFail) {
  ChannelConfig rec{};
  const StructsType* ct = &cfg_type_digital_channel;
  char ebuf[128];
  for (const char* bad : {"on", "OFF", "high", "1", "", "On "}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(Structs_SetItemText(ct, "Enable", bad, &rec, ebuf, sizeof ebuf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(ebuf), "invalid value \"" + std::string(bad) + "\"");
  }
  // Off/On words do not fit the Low/High items, nor the other way round.
  EXPECT_EQ(Structs_SetItemText(ct, "EventState", "On", &rec, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(Structs_SetItemText(ct, "AlarmEnable", "High", &rec, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(Chan_GetFlagWord(rec), 0u);
}

TEST(CfgTypeBitfield, DistanceReachesFlagBytesBeforeTheItem) {
  // A flag item declared 5 bytes after its flag bytes, bit index 9 (byte 1,
  // mask 0x40).
  constexpr StructsType bit = CfgType_BitFieldType(5, 9, cfg_ids_off_on);
  uint8_t rec[8] = {};
  EXPECT_EQ(ToText(bit, rec + 5), "Off");
  ASSERT_EQ(FromText(bit, "On", rec + 5).rc, 0);
  EXPECT_EQ(rec[1], 0x40);
  EXPECT_EQ(ToText(bit, rec + 5), "On");
  // A table without the bit's value shows "INVALID".
  static const StructsIdEntry onlyOn[] = {{"On", 1, 0}, {nullptr, 0, 0}};
  constexpr StructsType partial = CfgType_BitFieldType(0, 0, onlyOn);
  uint8_t zero = 0;
  EXPECT_EQ(ToText(partial, &zero), "INVALID");
  // The other operations are not supported.
  errno = 0;
  EXPECT_EQ(bit.init(&bit, rec), -1);
  EXPECT_EQ(errno, kStructsErrNotImplemented);
}

// ---------------------------------------------------------------- channel texts

TEST(CfgTypeChanText, SplitsAtThePartBoundaries) {
  struct Case {
    const char* item;
    const char* text;
    const char* stored;  // read back
  };
  static const std::string d40(40, 'd');
  const Case cases[] = {
      {"Tag", "ABCDEFGH", "ABCDEFGH"},                     // part 1 full
      {"Tag", "ABCDEFGHIJKL", "ABCDEFGHIJKL"},             // parts 1 and 2
      {"Tag", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},       // all three
      {"Tag", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},  // cut to 15
      {"Tag", "", ""},
      {"Description", "0123456789abcdef", "0123456789abcdef"},  // part 1 only
      {"Description", "0123456789abcdefX", "0123456789abcdefX"},
      {"Description", d40.c_str(), nullptr},  // cut to 32
      {"Units", "degC", "degC"},
      {"Units", "kilowatt", "kilowatt"},
      {"Units", "megawatts", "megawatt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.text);
    ChannelConfig rec{};
    memset(&rec, 'z', sizeof rec);  // stale bytes everywhere
    rec.Type = kKindAI;
    char ebuf[64];
    ASSERT_EQ(Structs_SetItemText(&cfg_type_analog_channel, c.item, c.text, &rec, ebuf, sizeof ebuf), 0);
    char* t = Structs_GetItemText(&cfg_type_analog_channel, c.item, kStructsTagTemporary, &rec);
    ASSERT_NE(t, nullptr);
    const std::string expect = c.stored ? c.stored : std::string(c.text).substr(0, 32);
    EXPECT_EQ(t, expect);
    TypedMem_Free(kStructsTagTemporary, t);
  }
  // Byte places of a 12-character tag: part 3 gets a zero first byte.
  ChannelConfig rec{};
  ASSERT_EQ(Structs_SetItemText(&cfg_type_analog_channel, "Tag", "ABCDEFGHIJKL", &rec, nullptr, 0), 0);
  const auto* b = reinterpret_cast<const uint8_t*>(&rec);
  EXPECT_EQ(Bytes(b, 8), "ABCDEFGH");
  EXPECT_EQ(Bytes(b + 138, 4), "IJKL");
  EXPECT_EQ(b[158], 0);
}

TEST(CfgTypeChanText, AnUnknownTextOffsetIsRefused) {
  constexpr StructsType odd = {5,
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
                               {StructsNum(4), StructsNum(0), StructsNum(0)}};
  ChannelConfig rec{};
  char* at = reinterpret_cast<char*>(&rec) + 4;
  EXPECT_EQ(ToText(odd, at), "INVALID");
  const Parsed p = FromText(odd, "abc", at);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(p.error, "invalid value \"abc\"");
}

// ---------------------------------------------------------------- time

TEST(CfgTypeTime, TextsOfBothDescriptors) {
  struct Case {
    const StructsType* type;
    const char* text;
    int rc;
    uint8_t bytes[6];
    const char* back;  // ToText of the stored bytes (rc 0)
    const char* error;
  } cases[] = {
      {&cfg_type_time, "2024-03-07T09:05", 0, {124, 3, 7, 9, 5, 0}, "2024-03-07T09:05", ""},
      {&cfg_type_time, "****-**-**T**:**", 0, {255, 255, 255, 255, 255, 0}, "****-**-**T**:**", ""},
      {&cfg_type_time, "*-*-1T*:30", 0, {255, 255, 1, 255, 30, 0}, "****-**-01T**:30", ""},
      {&cfg_type_time, " 1900 - 1 - 2 T 3 : 4 ", 0, {0, 1, 2, 3, 4, 0}, "1900-01-02T03:04", ""},
      {&cfg_type_time, "2154-12-31T23:59", 0, {254, 12, 31, 23, 59, 0}, "2154-12-31T23:59", ""},
      {&cfg_type_time, "2024-01-02T03:04:05", 0, {124, 1, 2, 3, 4, 0}, "2024-01-02T03:04", ""},  // seconds dropped
      {&cfg_type_time, "1899-01-01T00:00", -1, {}, nullptr, "invalid year value"},
      {&cfg_type_time, "2155-01-01T00:00", -1, {}, nullptr, "invalid year value"},
      {&cfg_type_time, "2024/01/01T00:00", -1, {}, nullptr, "invalid year value"},
      {&cfg_type_time, "", -1, {}, nullptr, "invalid year value"},
      {&cfg_type_time, "2024-60-01T00:00", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_time, "2024-01-01T00:60", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_time, "2024-01-01 00:00", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_time, "2024-01-01T00", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_time, "2024-01-01T00:100", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_time, "2024-01-01T00:00x", -1, {}, nullptr, "invalid time value"},
      // The type without year holds periods: month up to 59, no wildcards.
      {&cfg_type_period, "00-14T00:00", 0, {0, 0, 14, 0, 0, 0}, "00-14T00:00", ""},
      {&cfg_type_period, "13-00T00:45", 0, {0, 13, 0, 0, 45, 0}, "13-00T00:45", ""},
      {&cfg_type_period, "**-01T00:00", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_period, "2024-01-01T00:00", -1, {}, nullptr, "invalid time value"},
      {&cfg_type_period, "60-00T00:00", -1, {}, nullptr, "invalid time value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t v[6] = {1, 2, 3, 4, 5, 6};
    const Parsed p = FromText(*c.type, c.text, v);
    ASSERT_EQ(p.rc, c.rc) << p.error;
    EXPECT_EQ(p.error, c.error);
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(v, 6), Bytes(c.bytes, 6));
      EXPECT_EQ(ToText(*c.type, v), c.back);
    } else {
      EXPECT_EQ(errno, EINVAL);
      const uint8_t kept[6] = {1, 2, 3, 4, 5, 6};
      EXPECT_EQ(Bytes(v, 6), Bytes(kept, 6));  // untouched
    }
  }
  // 255 in the type without wildcards is a number, not "**".
  const uint8_t any[6] = {0, 255, 1, 2, 3, 0};
  EXPECT_EQ(ToText(cfg_type_period, any), "255-01T02:03");
}

TEST(CfgTypeTime, BinaryFormIsTheReversedBytes) {
  const uint8_t v[6] = {124, 3, 7, 9, 5, 0};
  StructsData out{};
  ASSERT_EQ(cfg_type_time.encode(&cfg_type_time, kStructsTagTemporary, &out, v), 0);
  ASSERT_EQ(out.length, 6u);
  const uint8_t reversed[6] = {0, 5, 9, 7, 3, 124};
  EXPECT_EQ(Bytes(out.data, 6), Bytes(reversed, 6));
  uint8_t back[6];
  EXPECT_EQ(cfg_type_time.decode(&cfg_type_time, out.data, out.length, back, nullptr, 0), 6);
  EXPECT_EQ(Bytes(back, 6), Bytes(v, 6));
  TypedMem_Free(kStructsTagTemporary, out.data);
}

// ---------------------------------------------------------------- eol and sep

TEST(CfgTypeEolSep, WordsAndStoredBytes) {
  struct Case {
    const StructsType* type;
    const char* text;
    int rc;
    const char* stored;
    const char* shown;
  } cases[] = {
      {&cfg_type_eol, "", 0, "\r\n", "CR/LF"},
      {&cfg_type_eol, "CR/LF", 0, "\r\n", "CR/LF"},
      {&cfg_type_eol, "cr/lf", 0, "\r\n", "CR/LF"},
      {&cfg_type_eol, "lf", 0, "\n", "LF"},
      {&cfg_type_eol, "CR", 0, "\r", "CR"},
      {&cfg_type_eol, ";;", 0, ";;", ";;"},
      {&cfg_type_eol, "ABCD", -1, nullptr, nullptr},
      {&cfg_type_eol, "ABC", -1, nullptr, nullptr},
      {&cfg_type_sep, "", 0, ",", "COMMA"},
      {&cfg_type_sep, "COMMA", 0, ",", "COMMA"},
      {&cfg_type_sep, "tab", 0, "\t", "TAB"},
      {&cfg_type_sep, "Space", 0, " ", "SPACE"},
      {&cfg_type_sep, ";", 0, ";", ";"},
      {&cfg_type_sep, "||", 0, "||", "||"},
      {&cfg_type_sep, "SEMI", -1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char v[3] = {'x', 'y', 'z'};
    const Parsed p = FromText(*c.type, c.text, v);
    ASSERT_EQ(p.rc, c.rc);
    if (c.rc == 0) {
      const std::string want(c.stored);
      EXPECT_EQ(Bytes(v, 3), want + std::string(3 - want.size(), '\0'));  // zero-filled
      EXPECT_EQ(ToText(*c.type, v), c.shown);
    } else {
      EXPECT_EQ(p.error, "string is too long for bounded length buffer");
      EXPECT_EQ(Bytes(v, 3), "xyz");
    }
  }
  // A field filled to its last byte shows no more than its 3 bytes.
  const char full[3] = {'a', 'b', 'c'};
  EXPECT_EQ(ToText(cfg_type_sep, full), "abc");
}

TEST(CfgTypeEolSep, StringCodingAndTextEquality) {
  char v[3] = {'\r', '\n', 0};
  StructsData out{};
  ASSERT_EQ(cfg_type_eol.encode(&cfg_type_eol, kStructsTagTemporary, &out, v), 0);
  EXPECT_EQ(Bytes(out.data, out.length), std::string("CR/LF", 6));
  char back[3] = {};
  EXPECT_EQ(cfg_type_eol.decode(&cfg_type_eol, out.data, out.length, back, nullptr, 0), 6);
  EXPECT_EQ(Bytes(back, 3), Bytes(v, 3));
  TypedMem_Free(kStructsTagTemporary, out.data);
  const char a[3] = {',', 0, 'x'}, b[3] = {',', 0, 'y'};
  EXPECT_EQ(cfg_type_sep.equal(&cfg_type_sep, a, b), 1);  // bytes after the text do not count
}

// ---------------------------------------------------------------- bounded text

TEST(CfgTypeFixedText, HoldsItsSizeWithoutTerminatorAndCutsLonger) {
  const std::string t32(32, 'a'), t40 = std::string(32, 'b') + "CUTCUTCU";
  char field[33];
  memset(field, 'z', sizeof field);
  ASSERT_EQ(FromText(cfg_type_fixedtext32, t32.c_str(), field).rc, 0);
  EXPECT_EQ(Bytes(field, 33), t32 + "z");  // no terminator written past the field
  EXPECT_EQ(ToText(cfg_type_fixedtext32, field), t32);
  ASSERT_EQ(FromText(cfg_type_fixedtext32, t40.c_str(), field).rc, 0);
  EXPECT_EQ(ToText(cfg_type_fixedtext32, field), t40.substr(0, 32));
  // A shorter text zero-fills the rest: no stale bytes stay behind it.
  ASSERT_EQ(FromText(cfg_type_fixedtext32, "hi", field).rc, 0);
  EXPECT_EQ(Bytes(field, 32), "hi" + std::string(30, '\0'));
  char two[2];
  ASSERT_EQ(FromText(cfg_type_fixedtext2, "XYZ", two).rc, 0);
  EXPECT_EQ(Bytes(two, 2), "XY");
  // Equal compares at most the size.
  char a[33], b[33];
  memset(a, 'q', 33);
  memset(b, 'q', 33);
  b[32] = 'r';
  EXPECT_EQ(cfg_type_fixedtext32.equal(&cfg_type_fixedtext32, a, b), 1);
  b[31] = 'r';
  EXPECT_EQ(cfg_type_fixedtext32.equal(&cfg_type_fixedtext32, a, b), 0);
}

// ---------------------------------------------------------------- password

TEST(CfgTypePassword, EncipheredTextAndRoundTrips) {
  char field[kCfgPasswordSize] = "abc";
  const std::string text = ToText(cfg_type_password, field);
  ASSERT_EQ(text.size(), 516u);
  EXPECT_EQ(text.substr(0, 36), "enc:dffae088a5f94fb1bd4d303d4aa08f09");
  char back[kCfgPasswordSize];
  memset(back, 'z', sizeof back);
  ASSERT_EQ(FromText(cfg_type_password, text.c_str(), back).rc, 0);
  EXPECT_STREQ(back, "abc");
  EXPECT_EQ(back[kCfgPasswordSize - 1], 0);  // zero-filled

  struct Case {
    std::string value;
    std::string readBack;
  } cases[] = {
      {"x", "x"},
      {std::string(256, 'p'), std::string(256, 'p')},
      {"pw with inner blanks", "pw with inner blanks"},
      {"trailing  ", "trailing"},  // padding blanks cannot be told from the value's own
      {"   ", " "},                // one character is kept
      {"\xe9t\xe9\x80", "\xe9t\xe9\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char v[kCfgPasswordSize] = {};
    memcpy(v, c.value.data(), c.value.size());
    const std::string t = ToText(cfg_type_password, v);
    ASSERT_EQ(t.size(), 516u);
    char r[kCfgPasswordSize];
    ASSERT_EQ(FromText(cfg_type_password, t.c_str(), r).rc, 0);
    EXPECT_EQ(std::string(r), c.readBack);
  }
  // The binary form is the enciphered text with its zero, and decodes back.
  StructsData code{};
  ASSERT_EQ(cfg_type_password.encode(&cfg_type_password, kStructsTagTemporary, &code, field), 0);
  EXPECT_EQ(Bytes(code.data, code.length), text + std::string(1, '\0'));
  char decoded[kCfgPasswordSize];
  EXPECT_EQ(cfg_type_password.decode(&cfg_type_password, code.data, code.length, decoded, nullptr, 0), 517);
  EXPECT_STREQ(decoded, "abc");
  TypedMem_Free(kStructsTagTemporary, code.data);
  // Empty stays empty.
  char empty[kCfgPasswordSize] = {};
  EXPECT_EQ(ToText(cfg_type_password, empty), "");
  ASSERT_EQ(FromText(cfg_type_password, "", back).rc, 0);
  EXPECT_STREQ(back, "");
}

TEST(CfgTypePassword, TextsThatAreNoCiphertextAreStoredAsGiven) {
  // Plain texts, hex runs that are not even, and bytes that decipher to a
  // zero inside (not made with this key) are kept as they are.
  uint8_t ks[1];
  ASSERT_EQ(EncryptWithPassphrase("A", ks, kPasswordPassphrase), 1);
  const uint8_t zeroFirst[2] = {static_cast<uint8_t>(ks[0] ^ 'A'), 0x11};  // deciphers to 0x00 first
  const std::string badKey = "enc:" + Hex(zeroFirst, 2);
  for (const std::string& text : {std::string("plain"), std::string("enc:"), std::string("ENC:xyz1"),
                                  std::string("enc:abc"), std::string("encore"), badKey}) {
    SCOPED_TRACE(text);
    char v[kCfgPasswordSize];
    ASSERT_EQ(FromText(cfg_type_password, text.c_str(), v).rc, 0);
    EXPECT_EQ(std::string(v), text);
  }
  // Upper-case prefix and digits decipher too.
  char v[kCfgPasswordSize] = "Upper";
  std::string t = ToText(cfg_type_password, v);
  for (char& ch : t) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  char r[kCfgPasswordSize];
  ASSERT_EQ(FromText(cfg_type_password, t.c_str(), r).rc, 0);
  EXPECT_STREQ(r, "Upper");
  // A plain text that does not fit with its terminator.
  const std::string tooLong(257, 'L');
  const Parsed p = FromText(cfg_type_password, tooLong.c_str(), r);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.error, "string is too long for bounded length buffer");
  EXPECT_STREQ(r, "Upper");
}

// ---------------------------------------------------------------- server

std::string ServerStored(const char* text) {
  char v[kCfgServerSize];
  const Parsed p = FromText(cfg_type_server, text, v);
  if (p.rc != 0) return "ERROR " + p.error;
  return v;
}

std::string ServerShown(const std::string& stored) {
  char v[kCfgServerSize] = {};
  memcpy(v, stored.data(), stored.size());
  return ToText(cfg_type_server, v);
}

TEST(CfgTypeServer, StoredAndShownForms) {
  struct Case {
    const char* text;
    const char* stored;
    const char* shown;
  } cases[] = {
      {"http://u:secret@h/", "http://u:%73%65%63%72%65%74@h/", "http://u:ence672cdca5554@h/"},
      {"http://u:secret@h", "http://u:%73%65%63%72%65%74@h/", "http://u:ence672cdca5554@h/"},
      {"http://u:secret@h:80/", "http://u:%73%65%63%72%65%74@h/", "http://u:ence672cdca5554@h/"},
      {"http://u:secret@h:8080/", "http://u:%73%65%63%72%65%74@h:8080/", "http://u:ence672cdca5554@h:8080/"},
      {"https://u:secret@h:443", "https://u:%73%65%63%72%65%74@h/", "https://u:ence672cdca5554@h/"},
      {"https://u:secret@h:80/", "https://u:%73%65%63%72%65%74@h:80/", "https://u:ence672cdca5554@h:80/"},
      // The ciphertext form reads back to the same stored form.
      {"http://u:ence672cdca5554@h:8080/", "http://u:%73%65%63%72%65%74@h:8080/", "http://u:ence672cdca5554@h:8080/"},
      {"http://u:ENCE672CDCA5554@h/", "http://u:%73%65%63%72%65%74@h/", "http://u:ence672cdca5554@h/"},
      // Path and query choose the service's endpoint: kept.
      {"http://u:secret@h/Prod/BIN/mod_gsoap.dll?Service",
       "http://u:%73%65%63%72%65%74@h/Prod/BIN/mod_gsoap.dll?Service",
       "http://u:ence672cdca5554@h/Prod/BIN/mod_gsoap.dll?Service"},
      // Not a web address with credentials: as it is.
      {"server1", "server1", "server1"},
      {"http://h:8080/x", "http://h:8080/x", "http://h:8080/x"},
      {"http://u@h/", "http://u@h/", "http://u@h/"},
      {"ssl://u:p@h:11234", "ssl://u:p@h:11234", "ssl://u:p@h:11234"},
      {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string stored = ServerStored(c.text);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(ServerShown(stored), c.shown);
  }
}

TEST(CfgTypeServer, RoundTripsAreStableOverManyCycles) {
  // Passwords with '@', '%', ':', '/' and blanks; a plain password that
  // begins with "enc"; a %XX text taken literally.
  for (const char* text :
       {"http://admin:p@ss@host:81/", "https://me:100%: x@srv/", "http://u:encore1@h/", "http://u:%41%42@h/",
        "http://DOMAIN\\user:pw@h/", "https://u:secret@h:8443/a/b?x=1", "http://u:\xe9t\xe9@h/"}) {
    SCOPED_TRACE(text);
    const std::string first = ServerStored(text);
    ASSERT_NE(first.rfind("ERROR", 0), 0u) << first;
    std::string stored = first;
    for (int i = 0; i < 5; ++i) {
      const std::string shown = ServerShown(stored);
      EXPECT_EQ(shown.find(":enc"), shown.find(':', 6)) << shown;  // the password is never shown plain
      stored = ServerStored(shown.c_str());
      ASSERT_EQ(stored, first) << "cycle " << i;
    }
  }
  // The password as given, '@' included.
  EXPECT_EQ(ServerStored("http://admin:p@ss@host:81/"), "http://admin:%70%40%73%73@host:81/");
  EXPECT_EQ(ServerStored("http://u:%41%42@h/"), "http://u:%25%34%31%25%34%32@h/");
}

TEST(CfgTypeServer, StoredFormsWrittenElsewhereAreShownEnciphered) {
  // A record made by another writer that percent-encoded only what needs it.
  EXPECT_EQ(ServerShown("http://u:se%63ret@h/"), "http://u:ence672cdca5554@h/");
  EXPECT_EQ(ServerShown("http://u:secret@h/"), "http://u:ence672cdca5554@h/");
}

TEST(CfgTypeServer, CiphertextThatDoesNotDecodeFails) {
  // A byte that deciphers to zero: no text of ours.
  uint8_t ks[1];
  ASSERT_EQ(EncryptWithPassphrase("A", ks, kServerPassphrase), 1);
  const uint8_t bad[2] = {static_cast<uint8_t>(ks[0] ^ 'A'), 0x55};  // first byte deciphers to 0x00
  const std::string text = "http://u:enc" + Hex(bad, 2) + "@h/";
  char v[kCfgServerSize] = "kept";
  const Parsed p = FromText(cfg_type_server, text.c_str(), v);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(p.error, "cannot decode sever password");
  EXPECT_STREQ(v, "kept");
}

TEST(CfgTypeServer, TooLongForTheField) {
  const std::string host(1300, 'h');
  const Parsed p =
      FromText(cfg_type_server, ("http://u:p@" + host + "/").c_str(), std::vector<char>(kCfgServerSize).data());
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.error, "string is too long for bounded length buffer");
  // Percent-encoding makes the stored form longer than the given one.
  const std::string pw(420, 'p');
  const std::string text = "http://u:" + pw + "@h/";  // 432 characters given, 1272 stored
  EXPECT_EQ(ServerStored(text.c_str()).size(), 1272u);
  const std::string pw2(424, 'p');
  EXPECT_EQ(ServerStored(("http://u:" + pw2 + "@h/").c_str()), "ERROR string is too long for bounded length buffer");
}

TEST(CfgTypeServer, EditionAccountRewrite) {
  const CfgEditionAccount& tarvi = cfg_edition_accounts[0];
  const CfgEditionAccount& hexa = cfg_edition_accounts[1];
  ASSERT_STREQ(tarvi.product, "Tarvi");
  ASSERT_STREQ(hexa.product, "Hexaplan");
  for (const CfgEditionAccount* e : {&tarvi, &hexa}) {
    EXPECT_EQ(strlen(e->defaultPassword), 5u);
    EXPECT_EQ(strlen(Cfg_EditionPassword(*e)), 8u);
    EXPECT_EQ(std::string(e->account).substr(strlen(e->account) - 6), "Logger");
  }
  EXPECT_NE(std::string(Cfg_EditionPassword(tarvi)), std::string(Cfg_EditionPassword(hexa)));
  struct Case {
    const char* product;
    std::string user, password;
    int rewritten;
    std::string userAfter;
  } cases[] = {
      {"Tarvi", "TarviLogger", tarvi.defaultPassword, 1, "TarviLogger2"},
      {"tarvi", "SITE\\tarvilogger", tarvi.defaultPassword, 1, "SITE\\tarvilogger2"},
      {"Tarvi", "TarviLogger", "other", 0, "TarviLogger"},
      {"Tarvi", "TarviLoggerX", tarvi.defaultPassword, 0, "TarviLoggerX"},
      {"Tarvi", hexa.account, hexa.defaultPassword, 0, hexa.account},
      {"Hexaplan", hexa.account, hexa.defaultPassword, 1, std::string(hexa.account) + "2"},
      {"Coordinatrix", "TarviLogger", tarvi.defaultPassword, 0, "TarviLogger"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.user);
    const std::string before = c.password;
    EXPECT_EQ(Cfg_RewriteEditionAccount(c.product, &c.user, &c.password), c.rewritten);
    EXPECT_EQ(c.user, c.userAfter);
    const bool tarviCase = strcasecmp(c.product, "Tarvi") == 0;
    EXPECT_EQ(c.password, c.rewritten ? std::string(Cfg_EditionPassword(tarviCase ? tarvi : hexa)) : before);
  }
}

// ---------------------------------------------------------------- Cfg_ItemEqual

TEST(CfgItemEqual, ItemsOfTwoRecords) {
  ChannelConfig a{}, b{};
  a.Type = b.Type = kKindAI;
  a.analog.Gain = b.analog.Gain = 2.5f;
  EXPECT_EQ(Cfg_ItemEqual(&cfg_type_analog_channel, "Gain", &a, &b), 1);
  b.analog.Gain = 3;
  EXPECT_EQ(Cfg_ItemEqual(&cfg_type_analog_channel, "Gain", &a, &b), 0);
  EXPECT_EQ(Cfg_ItemEqual(&cfg_type_analog_channel, "HighAlarmText", &a, &b), 1);
  EXPECT_EQ(Cfg_ItemEqual(&cfg_type_analog_channel, "NoSuchItem", &a, &b), -1);
  errno = 0;
  EXPECT_EQ(Cfg_ItemEqual(&cfg_type_analog_channel, "Enable", &a, &b), -1);  // flags have no Equal
  EXPECT_EQ(errno, kStructsErrNotImplemented);
}

}  // namespace

namespace {

// Every own type's text operations on values that fill their field to the
// last byte (no terminator) and on hostile texts, with the value in a heap
// block of exactly its size so that any read or write beyond it is caught.
TEST(CfgTypesRobustness, FullFieldsAndHostileTexts) {
  const StructsType* types[] = {&cfg_type_time,       &cfg_type_period,      &cfg_type_eol,
                                &cfg_type_sep,        &cfg_type_password,    &cfg_type_server,
                                &cfg_type_fixedtext2, &cfg_type_fixedtext15, &cfg_type_fixedtext32};
  std::vector<std::string> texts = {"",
                                    "*",
                                    "****-",
                                    "-",
                                    "T",
                                    ":",
                                    "enc:",
                                    "enc",
                                    "http://",
                                    "http://u:@h/",
                                    "http://u:enc@h/",
                                    "http://u:encz@h/",
                                    "http://u:enc0@h/",
                                    "%",
                                    "%%%%",
                                    std::string(5000, 'x'),
                                    "http://u:" + std::string(3000, '%') + "@h/",
                                    "enc:" + std::string(600, 'a'),
                                    "enc:" + std::string(514, '0'),
                                    std::string("\xff\xfe\x80", 3)};
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string t;
    const int n = static_cast<int>((seed = seed * 1103515245 + 12345) >> 24) % 40;
    for (int k = 0; k < n; ++k) t += "0123456789*-T: :enc%@/http:abc"[((seed = seed * 1103515245 + 12345) >> 16) % 30];
    texts.push_back(t);
  }
  for (const StructsType* type : types) {
    SCOPED_TRACE(type->name);
    for (int fill : {0x00, int{'A'}, 0xFF, int{'%'}}) {
      std::vector<char> field(type->size, static_cast<char>(fill));
      std::vector<char>* block = &field;
      // ToText of a field with no terminator stays inside it.
      char* shown = type->to_text(type, kStructsTagTemporary, block->data());
      if (shown) {
        // What is shown reads back (or fails cleanly).
        std::vector<char> back(type->size);
        char ebuf[64];
        type->from_text(type, shown, back.data(), ebuf, sizeof ebuf);
        TypedMem_Free(kStructsTagTemporary, shown);
      }
    }
    for (const std::string& text : texts) {
      std::vector<char> v(type->size, 'q');
      char ebuf[16];  // messages are cut to the buffer
      const int rc = type->from_text(type, text.c_str(), v.data(), ebuf, sizeof ebuf);
      EXPECT_TRUE(rc == 0 || rc == -1);
      if (rc == -1) {
        EXPECT_LT(strlen(ebuf), sizeof ebuf);
      }
      char* shown = type->to_text(type, kStructsTagTemporary, v.data());
      if (shown) TypedMem_Free(kStructsTagTemporary, shown);
    }
  }
}

}  // namespace
