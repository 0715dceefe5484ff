/*
 * Tests the channel and device records byte by byte and the helpers around them. CheckLayout sets
 * one field of a zeroed ChannelConfig through its struct member and checks that only that field's
 * bytes and the Type byte change, so a table row pins down both offset and width. Further tests
 * read the DF1 hardware overlays and DeviceConfig as raw bytes, then cover flag bits, splitting
 * texts into parts, kind names, registry-driven editor sizes and logger names. Each test builds
 * its own record; only the registry test leaves state behind, and it deletes it at the end.
 */
#include "cdxlib/records/chanconfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cdxlib/records/devicerecord.h"
#include "cdxlib/sys/registry.h"

namespace {

// Offsets and widths written out from the record tables, not from the
// structs: each row's field is filled through the struct and must land on
// exactly these bytes.
struct Row {
  // The byte range the field must occupy, counted from the start of ChannelConfig.
  size_t offset, width;
  const char* name;
  // Writes the given byte into every byte of one field, going through the struct member rather
  // than an offset.
  std::function<void(ChannelConfig&, unsigned char)> fill;
};

template <typename T>
void FillBytes(T& field, unsigned char v) {
  // sizeof on an array member covers the whole array, so each byte of a text field is marked.
  memset(&field, v, sizeof field);
}

// Row by row, this marks one field in a fresh record and compares every byte of the record. A
// shifted, too wide or too narrow field fails at the first wrong byte. For the Gain row {36, 4},
// bytes 36..39 must read 0xA5, byte 24 the type and every other byte zero.
void CheckLayout(const Row* rows, size_t n, uint8_t type) {
  for (size_t r = 0; r < n; ++r) {
    ChannelConfig c;
    // A local ChannelConfig starts with indeterminate bytes, so it is zeroed before the single
    // field is marked.
    memset(&c, 0, sizeof c);
    c.Type = type;
    rows[r].fill(c, 0xA5);
    const auto* b = reinterpret_cast<const unsigned char*>(&c);
    for (size_t i = 0; i < sizeof c; ++i) {
      const bool inside = i >= rows[r].offset && i < rows[r].offset + rows[r].width;
      // Byte 24 is where Type sits, so no row may cover it; bytes 25..27 and every gap between
      // fields must stay zero.
      const unsigned char expect = inside ? 0xA5 : (i == 24 ? type : 0);
      ASSERT_EQ(b[i], expect) << rows[r].name << " byte " << i;
    }
  }
}

TEST(ChannelRecord, AnalogLayoutMatchesTheTable) {
// Builds a fill lambda for a member of the analog part. It is undefined after the table so that
// the digital test can define F for its own part.
#define F(field) [](ChannelConfig& c, unsigned char v) { FillBytes(c.analog.field, v); }
  const Row rows[] = {
      {0, 8, "Tag1", [](ChannelConfig& c, unsigned char v) { FillBytes(c.TagPart1, v); }},
      {8, 16, "Desc1", [](ChannelConfig& c, unsigned char v) { FillBytes(c.DescriptionPart1, v); }},
      {28, 4, "Flags", [](ChannelConfig& c, unsigned char v) { FillBytes(c.Flags, v); }},
      {32, 4, "Units1", F(UnitsPart1)},
      {36, 4, "Gain", F(Gain)},
      {40, 4, "Offset", F(Offset)},
      {44, 4, "HighEventLimit", F(HighEventLimit)},
      {48, 4, "LowEventLimit", F(LowEventLimit)},
      {52, 4, "HighAlarmLimit", F(HighAlarmLimit)},
      {56, 4, "HighAlarmDeadband", F(HighAlarmDeadband)},
      {60, 4, "LowAlarmLimit", F(LowAlarmLimit)},
      {64, 4, "LowAlarmDeadband", F(LowAlarmDeadband)},
      {68, 4, "SigChangeValue", F(SigChangeValue)},
      {72, 1, "HighAlarmPriority", F(HighAlarmPriority)},
      {73, 1, "LowAlarmPriority", F(LowAlarmPriority)},
      {74, 32, "HighAlarmText", F(HighAlarmText)},
      {106, 32, "LowAlarmText", F(LowAlarmText)},
      {138, 4, "Tag2", F(TagPart2)},
      {142, 16, "Desc2", F(DescriptionPart2)},
      {158, 3, "Tag3", F(TagPart3)},
      {161, 4, "Units2", F(UnitsPart2)},
      {165, 1, "ErrorAlarmPriority", F(ErrorAlarmPriority)},
      {166, 2, "ErrorAlarmDelay", F(ErrorAlarmDelay)},
      {168, 4, "MaximumUnits", F(MaximumUnits)},
      {172, 4, "MinimumUnits", F(MinimumUnits)},
      {176, 4, "HighWarningLimit", F(HighWarningLimit)},
      {180, 4, "LowWarningLimit", F(LowWarningLimit)},
      {184, 2, "HighAlarmDelay", F(HighAlarmDelay)},
      {186, 2, "LowAlarmDelay", F(LowAlarmDelay)},
      {188, 28, "Hardware", F(Hardware)},
  };
#undef F
  // The rows cover the common fields (Tag1, Desc1, Flags) and the analog part, which runs from
  // byte 32 to 215.
  CheckLayout(rows, std::size(rows), kKindAI);
}

TEST(ChannelRecord, DigitalLayoutMatchesTheTable) {
#define F(field) [](ChannelConfig& c, unsigned char v) { FillBytes(c.digital.field, v); }
  // Only the digital part is listed here. Tag2, Desc2 and Tag3 sit at the same offsets 138..160 as
  // in the analog part, so text helpers can reach them whatever the kind.
  const Row rows[] = {
      {32, 32, "HighStateText", F(HighStateText)},
      {64, 32, "LowStateText", F(LowStateText)},
      {96, 1, "AlarmPriority", F(AlarmPriority)},
      {97, 32, "AlarmText", F(AlarmText)},
      {138, 4, "Tag2", F(TagPart2)},
      {142, 16, "Desc2", F(DescriptionPart2)},
      {158, 3, "Tag3", F(TagPart3)},
      {186, 1, "ErrorAlarmPriority", F(ErrorAlarmPriority)},
      {188, 2, "ErrorAlarmDelay", F(ErrorAlarmDelay)},
      {190, 2, "AlarmDelay", F(AlarmDelay)},
      {192, 24, "Hardware", F(Hardware)},
  };
#undef F
  CheckLayout(rows, std::size(rows), kKindDI);
}

TEST(ChannelRecord, DriverHardwareAndDeviceRecordOffsets) {
  ChannelConfig c{};
  c.Type = kKindAI;
  // The analog Hardware bytes at 188 are read as the DF1 analog hardware. WordAddress 0x2233 is
  // stored little-endian, 0x33 at 190 and 0x22 at 191.
  auto* hw = reinterpret_cast<Df1AnalogHardware*>(c.analog.Hardware);
  hw->Node = 0x11;
  hw->WordAddress = 0x2233;
  const auto* b = reinterpret_cast<const unsigned char*>(&c);
  EXPECT_EQ(b[188], 0x11);
  EXPECT_EQ(b[190], 0x33);
  EXPECT_EQ(b[191], 0x22);
  ChannelConfig d{};
  // The digital Hardware starts at 192: Node at 192, WordAddress at 194..195 low byte first, Bit
  // at 196.
  auto* dhw = reinterpret_cast<Df1DigitalHardware*>(d.digital.Hardware);
  dhw->Node = 1;
  dhw->WordAddress = 0x0102;
  dhw->Bit = 9;
  b = reinterpret_cast<const unsigned char*>(&d);
  EXPECT_EQ(b[192], 1);
  EXPECT_EQ(b[194], 2);
  EXPECT_EQ(b[195], 1);
  EXPECT_EQ(b[196], 9);

  // ScanRate 0x01020304 takes bytes 0..3 low byte first, so byte 0 reads 4 and byte 3 reads 1.
  // RetryCount and Node follow at 4 and 5, and Port starts at 6.
  DeviceConfig dev{};
  dev.ScanRate = 0x01020304;
  dev.Comm.RetryCount = 7;
  dev.Comm.Node = 200;
  // Six bytes include the terminator, so the string read back from byte 6 stops after "COM12".
  memcpy(dev.Comm.Port, "COM12", 6);
  b = reinterpret_cast<const unsigned char*>(&dev);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[4], 7);
  EXPECT_EQ(b[5], 200);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 6)), "COM12");
}

TEST(ChannelRecord, FlagIndicesAndWordBits) {
  struct Case {
    int index;
    uint32_t mask;
  } analog[] = {{kAiEnable, 0x0001},
                {kAiEventEnable, 0x0002},
                {kAiHighAlarmEnable, 0x0004},
                {kAiHighAlarmDeadbandEnable, 0x0008},
                {kAiHighAlarmDriveCommon, 0x0010},
                {kAiLowAlarmEnable, 0x0020},
                {kAiLowAlarmDeadbandEnable, 0x0040},
                {kAiLowAlarmDriveCommon, 0x0080},
                {kAiSigChangeEnable, 0x0100},
                {kAiReferenceEnable, 0x0200},
                {kAiScalingEnable, 0x0400},
                {kAiHighWarningEnable, 0x0800},
                {kAiLowWarningEnable, 0x1000},
                {kAiErrorAlarmEnable, 0x2000},
                {kAiErrorAlarmDriveCommon, 0x4000}},
    digital[] = {{kDiEnable, 0x01},           {kDiAlarmDriveCommon, 0x02},     {kDiEventEnable, 0x04},
                 {kDiAlarmEnable, 0x08},      {kDiEventState, 0x10},           {kDiAlarmState, 0x20},
                 {kDiErrorAlarmEnable, 0x40}, {kDiErrorAlarmDriveCommon, 0x80}};
  // Both tables are walked as (pointer, count) pairs. The arrays decay to the same Case pointer
  // type, so one initializer list holds both.
  for (const auto& table : {std::make_pair(analog, std::size(analog)), std::make_pair(digital, std::size(digital))}) {
    for (size_t i = 0; i < table.second; ++i) {
      ChannelConfig c{};
      // The top bit, which neither table lists, is preset so that setting and clearing a flag must
      // leave the other bits of the word alone.
      Chan_SetFlagWord(&c, 0x80000000u);  // an unlisted bit is kept
      Chan_SetFlag(&c, table.first[i].index, true);
      EXPECT_EQ(Chan_GetFlagWord(c), 0x80000000u | table.first[i].mask) << table.first[i].index;
      EXPECT_TRUE(Chan_TestFlag(c, table.first[i].index));
      // The same index also picks a bit in Flags: byte index/8, bit 0x80 >> (index%8), counting
      // from the high bit of each byte.
      EXPECT_EQ(c.Flags[table.first[i].index / 8] & (0x80 >> (table.first[i].index % 8)),
                0x80 >> (table.first[i].index % 8));
      // Clearing must restore exactly the preset word.
      Chan_SetFlag(&c, table.first[i].index, false);
      EXPECT_EQ(Chan_GetFlagWord(c), 0x80000000u);
    }
  }
}

// Tags are stored in parts of 8, 4 and 3 bytes, 15 in all, so an 18-character tag comes back cut
// to 15.
TEST(ChannelRecord, TextsSplitAndJoinAtThePartBoundaries) {
  struct Case {
    const char* text;
    const char* back;
  } tags[] = {{"", ""},
              {"ABCDEFGH", "ABCDEFGH"},
              {"ABCDEFGHI", "ABCDEFGHI"},
              {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
              {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
              {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
              {"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNO"}};
  for (uint8_t type : {uint8_t{kKindAI}, uint8_t{kKindDI}}) {
    for (const auto& t : tags) {
      ChannelConfig c;
      // The 'x' filler stands for stale bytes, so a setter that does not end each part the text
      // leaves short would let Chan_GetTag read the 'x' bytes.
      memset(&c, 'x', sizeof c);  // stale bytes everywhere
      c.Type = type;
      Chan_SetTag(&c, t.text);
      EXPECT_STREQ(Chan_GetTag(c), t.back) << t.text;
    }
  }
  // A 12-character tag fills parts 1 and 2 and zeroes part 3's first byte.
  ChannelConfig c;
  memset(&c, 'x', sizeof c);
  c.Type = kKindAI;
  Chan_SetTag(&c, "ABCDEFGHIJKL");
  EXPECT_EQ(memcmp(c.TagPart1, "ABCDEFGH", 8), 0);
  EXPECT_EQ(memcmp(c.analog.TagPart2, "IJKL", 4), 0);
  EXPECT_EQ(c.analog.TagPart3[0], 0);
  // Writing a shorter text afterwards zero-fills the rest of part 1 and clears part 2's first
  // byte, so no tail of "ABCDEFGHIJKL" survives.
  Chan_SetTag(&c, "ABC");  // zero-filled after a shorter text
  EXPECT_EQ(memcmp(c.TagPart1, "ABC\0\0\0\0\0", 8), 0);
  EXPECT_EQ(c.analog.TagPart2[0], 0);
  // A tag of up to 8 characters zeroes the first byte of parts 2 and 3.
  memset(&c, 'x', sizeof c);
  c.Type = kKindAI;
  Chan_SetTag(&c, "SHORT");
  EXPECT_EQ(c.analog.TagPart2[0], 0);
  EXPECT_EQ(c.analog.TagPart3[0], 0);
  // Only the first byte of an unused part is cleared; the rest keep their stale bytes.
  EXPECT_EQ(c.analog.TagPart3[1], 'x');

  // Descriptions use two 16-byte parts. d16 fills part 1 exactly, d17 puts one 'e' into part 2,
  // and 34 characters come back cut to 32.
  const std::string d16(16, 'd'), d17 = d16 + "e", d32(32, 'f');
  Chan_SetDescription(&c, d16.c_str());
  EXPECT_EQ(c.analog.DescriptionPart2[0], 0);
  EXPECT_EQ(Chan_GetDescription(c), d16);
  Chan_SetDescription(&c, d17.c_str());
  EXPECT_EQ(c.analog.DescriptionPart2[0], 'e');
  EXPECT_EQ(c.analog.DescriptionPart2[1], 0);
  EXPECT_EQ(Chan_GetDescription(c), d17);
  Chan_SetDescription(&c, (d32 + "zz").c_str());
  EXPECT_EQ(Chan_GetDescription(c), d32);

  Chan_SetUnits(&c, "degC");
  EXPECT_STREQ(Chan_GetUnits(c), "degC");
  EXPECT_EQ(c.analog.UnitsPart2[0], 0);
  // Units use two 4-byte parts: "kg/m" goes into part 1 and "^3/s" into part 2.
  Chan_SetUnits(&c, "kg/m^3/s");
  EXPECT_STREQ(Chan_GetUnits(c), "kg/m^3/s");
  EXPECT_EQ(memcmp(c.analog.UnitsPart2, "^3/s", 4), 0);

  // Windows-1252 bytes pass through unchanged.
  Chan_SetDescription(&c, "Temp\xb0 \xe9t\xe9");
  EXPECT_STREQ(Chan_GetDescription(c), "Temp\xb0 \xe9t\xe9");
}

TEST(ChannelRecord, DigitalChannelsHaveNoUnits) {
  ChannelConfig c{};
  c.Type = kKindDO;
  memcpy(c.digital.HighStateText, "OPEN", 5);
  // A digital kind has no units: the getter returns an empty text, and the setter leaves
  // HighStateText (bytes 32..63, where the analog units sit) untouched.
  EXPECT_STREQ(Chan_GetUnits(c), "");
  Chan_SetUnits(&c, "mm");
  EXPECT_STREQ(c.digital.HighStateText, "OPEN");
}

TEST(ChannelRecord, KindNames) {
  // Kinds 0..6 have names, with 5 and 6 both "dc"; any other number gives null.
  const char* names[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  for (int k = 0; k < 7; ++k) EXPECT_STREQ(Chan_KindName(k), names[k]);
  EXPECT_EQ(Chan_KindName(7), nullptr);
  EXPECT_EQ(Chan_KindName(-1), nullptr);
}

// Writes a REG_DWORD under the product key in one hive. The 8-byte buffer lets a caller pass a
// size other than 4 while the write still reads valid memory, as the 2-byte TagSize case does.
void SetDword(plat::HKEY hive, const char* name, uint32_t v, uint32_t size = 4) {
  uint32_t type = plat::REG_DWORD;
  uint64_t data = v;
  ASSERT_EQ(Reg_AccessValue(hive, "SOFTWARE\\Quillomatic\\Coordinatrix", plat::KEY_SET_VALUE, name, &type, &data,
                            &size),
            0u);
}

TEST(ChannelRecord, EditorSizesFromTheRegistry) {
  // The values written here go again at the end, so that later tests (and
  // this one run again) find the built-in sizes.
  struct Written {
    // The values go from both hives even when an assertion ends the test early, since the
    // destructor runs on any exit.
    ~Written() {
      for (plat::HKEY hive : {plat::HKEY_LOCAL_MACHINE, plat::HKEY_CURRENT_USER})
        for (const char* name : {"TagSize", "DescSize", "UnitsSize"})
          Reg_DeleteValue(hive, "SOFTWARE\\Quillomatic\\Coordinatrix", name);
    }
  } written;
  // With no registry values, the sizes equal the part totals: 15, 32 and 8.
  EXPECT_EQ(Chan_TagSize(), 15);
  EXPECT_EQ(Chan_DescSize(), 32);
  EXPECT_EQ(Chan_UnitsSize(), 8);
  struct Case {
    const char* name;
    uint32_t value, size;
    int expect;
    int (*get)();
  } cases[] = {
      {"TagSize", 0, 4, 15, Chan_TagSize},    {"TagSize", 16, 4, 15, Chan_TagSize},
      {"TagSize", 1, 4, 1, Chan_TagSize},     {"TagSize", 15, 4, 15, Chan_TagSize},
      {"TagSize", 10, 2, 15, Chan_TagSize},   {"DescSize", 20, 4, 20, Chan_DescSize},
      {"DescSize", 33, 4, 32, Chan_DescSize}, {"UnitsSize", 4, 4, 4, Chan_UnitsSize},
      {"UnitsSize", 9, 4, 8, Chan_UnitsSize},
  };
  // A zero, an over-large value or a value that is not 4 bytes gives the built-in size. TagSize 1
  // is taken as written; DescSize 33 and UnitsSize 9 give 32 and 8.
  for (const auto& c : cases) {
    SetDword(plat::HKEY_LOCAL_MACHINE, c.name, c.value, c.size);
    EXPECT_EQ(c.get(), c.expect) << c.name << "=" << c.value << " size " << c.size;
  }
  // The current user's value comes first.
  SetDword(plat::HKEY_LOCAL_MACHINE, "TagSize", 10);
  // Both hives now hold a TagSize, and the current user's 12 wins over the machine's 10.
  SetDword(plat::HKEY_CURRENT_USER, "TagSize", 12);
  EXPECT_EQ(Chan_TagSize(), 12);
}

TEST(ChannelRecord, LoggerShortNames) {
  struct Case {
    const char* type;
    const char* name;
    const char* expect;
  } cases[] = {
      {"resub", "SHORTNAME", "SHORTNAME"},
      {"RESUBX", "P_QR_ABCDEFGHIJKLM_S_T_U", "QR_ABCDEFGHIJKL_S_T_U"},
      {"resub", "P_QR_ABCDEFGHIJKLM_S_T", "QR_ABCDEFGHIJKL_S_T"},
      {"resub", "P_Q_C_DDDD_EEEEEEEEE", "Q_C            _DDDD_EEEEEEEEE"},
      {"resub", "P_QRS_CCCCCCCC_D_E_", "QR_CCCCCCCC    _D_E_"},
      {"other", "P_QR_ABCDEFGHIJKLM_S_T_U", "P_QR_ABCDEFGHIJKLM_S_T_U"},
      {"resub", "NO_SEPARATORS_ENOUGH", "NO_SEPARATORS_ENOUGH"},
  };
  // For "resub" (and "RESUBX") names the first segment is dropped, the next is cut to 2
  // characters, and those two segments are joined and padded or cut to 15 characters before the
  // rest. For example "P_QRS_CCCCCCCC_D_E_" gives "QR_CCCCCCCC" plus four spaces, then "_D_E_".
  // Other types, and names with too few separators, pass unchanged.
  for (const auto& c : cases) EXPECT_STREQ(Chan_ShortName(c.type, c.name), c.expect) << c.name;
  const std::string longName(200, 'n');
  // Short names are cut to 47 characters. Chan_ExpName adds "EXP " and keeps 43, so its result is
  // 47 long as well.
  EXPECT_EQ(std::string(Chan_ShortName("x", longName.c_str())), std::string(47, 'n'));
  EXPECT_EQ(std::string(Chan_ExpName("x", longName.c_str())), "EXP " + std::string(43, 'n'));
  EXPECT_STREQ(Chan_ExpName("x", "AB"), "EXP AB");
}

}  // namespace
