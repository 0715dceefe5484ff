/*
 * Checks the structs-library types that describe a channel configuration record against a byte
 * layout built by hand. Helpers list item names, read an item as text, and poke raw values at byte
 * offsets of a ChannelConfig. CheckGolden reads every item of such a record as text and writes it
 * back into a zeroed record, so both the reading and the writing paths must hit the same bytes.
 * Further tests build channel types around a driver's own hardware part, show that whole-record
 * operations of the channel types fail, and exercise the save-options type.
 */
#include "cdxlib/config/chantypes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/typedmem.h"
#include "base/structs/structs_item.h"
#include "cdxlib/config/cfgtypes.h"

namespace {

// Returns the leaf item names in the type's own order; a negative count from the library yields an
// empty vector and nothing to free, and the same "test" tag is passed to both the list and the
// free call.
std::vector<std::string> Leaves(const StructsType* type, const void* value) {
  char** names = nullptr;
  const int n = Structs_ListItemNames(type, value, &names, "test");
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(names[i]);
  if (n >= 0) Structs_FreeItemNames(names, n, "test");
  return out;
}

// Gives "(null)" when no text comes back, so a comparison reports the failure instead of
// dereferencing null; the text is freed with the temporary tag it was allocated under.
std::string Text(const StructsType* type, const char* item, const void* value) {
  char* t = Structs_GetItemText(type, item, kStructsTagTemporary, value);
  if (!t) return "(null)";
  std::string s = t;
  TypedMem_Free(kStructsTagTemporary, t);
  return s;
}

// Copies the raw bytes of v to the offset in host byte order; memcpy lets a value sit at any
// offset, e.g. the uint16 at 166 or the float at 36, without an aligned pointer.
template <typename T>
void Put(ChannelConfig* rec, size_t offset, T v) {
  memcpy(reinterpret_cast<uint8_t*>(rec) + offset, &v, sizeof v);
}
// Zero-fills the whole field first, so a shorter text ends with a terminator; strnlen caps the
// copy at width, so a text of width bytes or more fills the field with no terminator.
void PutText(ChannelConfig* rec, size_t offset, const char* text, size_t width) {
  memset(reinterpret_cast<uint8_t*>(rec) + offset, 0, width);
  memcpy(reinterpret_cast<uint8_t*>(rec) + offset, text, strnlen(text, width));
}

// The nine items both channel kinds list first, in this order; kCfgChannelSharedItems is the
// prefix length both tests cut at.
const std::vector<std::string> kShared = {"Tag",
                                          "Description",
                                          "Type",
                                          "Enable",
                                          "EventEnable",
                                          "ErrorAlarmEnable",
                                          "ErrorAlarmDriveCommon",
                                          "ErrorAlarmPriority",
                                          "ErrorAlarmDelay"};

// Each kind lists the shared prefix, then its own items, ending with the hardware part under the
// kind's name ("Analogue" or "Digital"); the output kinds map to the same types as the input
// kinds.
TEST(ChannelTypes, LeafNamesAndOrder) {
  ChannelConfig rec{};
  const std::vector<std::string> analog = Leaves(&cfg_type_analog_channel, &rec);
  const std::vector<std::string> digital = Leaves(&cfg_type_digital_channel, &rec);
  ASSERT_EQ(analog.size(), static_cast<size_t>(kCfgAnalogChannelItems));
  ASSERT_EQ(digital.size(), static_cast<size_t>(kCfgDigitalChannelItems));
  EXPECT_EQ(std::vector<std::string>(analog.begin(), analog.begin() + kCfgChannelSharedItems), kShared);
  EXPECT_EQ(std::vector<std::string>(digital.begin(), digital.begin() + kCfgChannelSharedItems), kShared);
  const std::vector<std::string> analogOwn = {"HighAlarmEnable",
                                              "HighAlarmDeadbandEnable",
                                              "HighAlarmDriveCommon",
                                              "LowAlarmEnable",
                                              "LowAlarmDeadbandEnable",
                                              "LowAlarmDriveCommon",
                                              "SigChangeEnable",
                                              "ReferenceEnable",
                                              "ScalingEnable",
                                              "HighWarningEnable",
                                              "LowWarningEnable",
                                              "Units",
                                              "Gain",
                                              "Offset",
                                              "HighEventLimit",
                                              "LowEventLimit",
                                              "HighAlarmLimit",
                                              "HighAlarmDeadband",
                                              "LowAlarmLimit",
                                              "LowAlarmDeadband",
                                              "SigChangeValue",
                                              "HighAlarmPriority",
                                              "LowAlarmPriority",
                                              "HighAlarmText",
                                              "LowAlarmText",
                                              "MaximumUnits",
                                              "MinimumUnits",
                                              "HighWarningLimit",
                                              "LowWarningLimit",
                                              "HighAlarmDelay",
                                              "LowAlarmDelay",
                                              "Analogue"};
  EXPECT_EQ(std::vector<std::string>(analog.begin() + kCfgChannelSharedItems, analog.end()), analogOwn);
  const std::vector<std::string> digitalOwn = {"AlarmDriveCommon", "AlarmEnable",  "EventState",    "AlarmState",
                                               "HighStateText",    "LowStateText", "AlarmPriority", "AlarmText",
                                               "AlarmDelay",       "Digital"};
  EXPECT_EQ(std::vector<std::string>(digital.begin() + kCfgChannelSharedItems, digital.end()), digitalOwn);
  EXPECT_EQ(Cfg_ChannelType(kKindAO), &cfg_type_analog_channel);
  EXPECT_EQ(Cfg_ChannelType(kKindDO), &cfg_type_digital_channel);
  EXPECT_STREQ(Cfg_HardwareElementName(kKindCI), "Analogue");
  EXPECT_STREQ(Cfg_HardwareElementName(kKindDI), "Digital");
}

// Every leaf of a hand-made record read at its byte offset, then written
// back into a zero record through its text: the same bytes come out.
void CheckGolden(const StructsType* type, const ChannelConfig& rec,
                 const std::vector<std::pair<std::string, std::string>>& expect, size_t coveredEnd) {
  // Names come from rec itself, and expect must match them one for one, in order.
  const std::vector<std::string> names = Leaves(type, &rec);
  ASSERT_EQ(names.size(), expect.size());
  ChannelConfig back{};
  // back takes rec's Type before any item is set, so it is the same kind of record while the items
  // are written into it.
  back.Type = rec.Type;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names[i], expect[i].first);
    const std::string text = Text(type, names[i].c_str(), &rec);
    EXPECT_EQ(text, expect[i].second);
    // Collects the library's error text, which is printed if a set fails.
    char ebuf[128] = "";
    EXPECT_EQ(Structs_SetItemText(type, names[i].c_str(), text.c_str(), &back, ebuf, sizeof ebuf), 0) << ebuf;
  }
  // Reserved bytes are not items; everything else is rebuilt.
  ChannelConfig want = rec;
  // Reserved bytes are not items, so back never receives them; zeroing them in want lets the byte
  // compare ignore them while rec still carries junk there.
  memset(want.Reserved25, 0, sizeof want.Reserved25);
  if (Chan_IsDigital(rec.Type)) {
    memset(want.digital.Reserved129, 0, sizeof want.digital.Reserved129);
    memset(want.digital.Reserved161, 0, sizeof want.digital.Reserved161);
    want.digital.Reserved187 = 0;
  }
  const auto* a = reinterpret_cast<const uint8_t*>(&want);
  const auto* b = reinterpret_cast<const uint8_t*>(&back);
  // Only the first coveredEnd bytes are compared, since bytes past that point have no item that
  // could rebuild them.
  for (size_t i = 0; i < coveredEnd; ++i) EXPECT_EQ(a[i], b[i]) << "byte " << i;
}

TEST(ChannelTypes, AnalogItemsSitAtTheirOffsets) {
  ChannelConfig rec{};
  Chan_SetTag(&rec, "TAG12345ABCDXYZ");
  Chan_SetDescription(&rec, "Boiler feed pump discharge press");
  // Offset 24 holds the Type byte; 28 holds the 32-bit flag word whose bits back the On/Off items.
  Put<uint8_t>(&rec, 24, kKindAO);
  Put<uint32_t>(&rec, 28, 0x2001 | 0x0100 | 0x0020);  // Enable, ErrorAlarmEnable, SigChangeEnable, LowAlarmEnable
  Put<uint8_t>(&rec, 165, 7);
  Put<uint16_t>(&rec, 166, 300);
  Chan_SetUnits(&rec, "kPa/min!");
  const float floats[9] = {1.5f, -2.25f, 100, 0, 90, 0.5f, 10, 0.25f, 0.125f};
  // Nine floats at 36..71 are Gain through SigChangeValue in list order, e.g. 36 + 4*5 = 56 holds
  // HighAlarmDeadband 0.5.
  for (int i = 0; i < 9; ++i) Put<float>(&rec, 36 + 4 * i, floats[i]);
  Put<uint8_t>(&rec, 72, 3);
  Put<uint8_t>(&rec, 73, 4);
  PutText(&rec, 74, "Too high", 32);
  // The text must read back as exactly 32 'L's, which shows the item stops at its field width when
  // there is no terminator.
  PutText(&rec, 106, std::string(32, 'L').c_str(), 32);  // fills its field, no terminator
  Put<float>(&rec, 168, 1000);
  Put<float>(&rec, 172, -1000);
  Put<float>(&rec, 176, 80);
  Put<float>(&rec, 180, 20);
  Put<uint16_t>(&rec, 184, 5);
  // 65535 reads back as "65535", so the delay is an unsigned 16-bit item.
  Put<uint16_t>(&rec, 186, 65535);
  // Bytes 188..203 read back as lowercase hex, two digits per byte in memory order.
  for (int i = 0; i < 16; ++i) Put<uint8_t>(&rec, 188 + i, static_cast<uint8_t>(i + 1));
  // Junk in a reserved byte must not show up as, or spoil, any item.
  rec.Reserved25[0] = 0xEE;
  CheckGolden(&cfg_type_analog_channel, rec,
              {{"Tag", "TAG12345ABCDXYZ"},
               {"Description", "Boiler feed pump discharge press"},
               {"Type", "AO"},
               {"Enable", "On"},
               {"EventEnable", "Off"},
               {"ErrorAlarmEnable", "On"},
               {"ErrorAlarmDriveCommon", "Off"},
               {"ErrorAlarmPriority", "7"},
               {"ErrorAlarmDelay", "300"},
               {"HighAlarmEnable", "Off"},
               {"HighAlarmDeadbandEnable", "Off"},
               {"HighAlarmDriveCommon", "Off"},
               {"LowAlarmEnable", "On"},
               {"LowAlarmDeadbandEnable", "Off"},
               {"LowAlarmDriveCommon", "Off"},
               {"SigChangeEnable", "On"},
               {"ReferenceEnable", "Off"},
               {"ScalingEnable", "Off"},
               {"HighWarningEnable", "Off"},
               {"LowWarningEnable", "Off"},
               {"Units", "kPa/min!"},
               {"Gain", "1.5"},
               {"Offset", "-2.25"},
               {"HighEventLimit", "100"},
               {"LowEventLimit", "0"},
               {"HighAlarmLimit", "90"},
               {"HighAlarmDeadband", "0.5"},
               {"LowAlarmLimit", "10"},
               {"LowAlarmDeadband", "0.25"},
               {"SigChangeValue", "0.125"},
               {"HighAlarmPriority", "3"},
               {"LowAlarmPriority", "4"},
               {"HighAlarmText", "Too high"},
               {"LowAlarmText", std::string(32, 'L')},
               {"MaximumUnits", "1000"},
               {"MinimumUnits", "-1000"},
               {"HighWarningLimit", "80"},
               {"LowWarningLimit", "20"},
               {"HighAlarmDelay", "5"},
               {"LowAlarmDelay", "65535"},
               {"Analogue", "0102030405060708090a0b0c0d0e0f10"}},
              204);  // bytes 204..215 of the hardware part have no item
}

TEST(ChannelTypes, DigitalItemsSitAtTheirOffsets) {
  ChannelConfig rec{};
  Chan_SetTag(&rec, "PUMP1_RUN");
  Chan_SetDescription(&rec, "Pump 1 running");
  Put<uint8_t>(&rec, 24, kKindDO);
  // EventState reads "Low" because its bit is left clear, while the same word gives AlarmState
  // "High".
  Put<uint32_t>(&rec, 28, 0x01 | 0x08 | 0x20 | 0x80);  // Enable, AlarmEnable, AlarmState High, ErrorAlarmDriveCommon
  PutText(&rec, 32, "RUNNING", 32);
  PutText(&rec, 64, "STOPPED", 32);
  Put<uint8_t>(&rec, 96, 2);
  PutText(&rec, 97, "Pump tripped", 32);
  // Digital records place ErrorAlarmPriority at 186 and its delay at 188, not where analog records
  // keep them, so the shared items follow the kind.
  Put<uint8_t>(&rec, 186, 9);
  Put<uint16_t>(&rec, 188, 12);
  Put<uint16_t>(&rec, 190, 34);
  // The 24 hardware bytes run to 215, so coveredEnd 216 covers the whole digital record.
  for (int i = 0; i < 24; ++i) Put<uint8_t>(&rec, 192 + i, static_cast<uint8_t>(0xA0 + i));
  rec.digital.Reserved161[3] = 0x77;
  CheckGolden(&cfg_type_digital_channel, rec,
              {{"Tag", "PUMP1_RUN"},
               {"Description", "Pump 1 running"},
               {"Type", "DO"},
               {"Enable", "On"},
               {"EventEnable", "Off"},
               {"ErrorAlarmEnable", "Off"},
               {"ErrorAlarmDriveCommon", "On"},
               {"ErrorAlarmPriority", "9"},
               {"ErrorAlarmDelay", "12"},
               {"AlarmDriveCommon", "Off"},
               {"AlarmEnable", "On"},
               {"EventState", "Low"},
               {"AlarmState", "High"},
               {"HighStateText", "RUNNING"},
               {"LowStateText", "STOPPED"},
               {"AlarmPriority", "2"},
               {"AlarmText", "Pump tripped"},
               {"AlarmDelay", "34"},
               {"Digital", "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7"}},
              216);
}

TEST(ChannelTypes, ExtensionHardwareTypes) {
  // A driver's hardware part: node at +0, word address at +2, bit at +4.
  struct Hw {
    // pad puts WordAddress at offset 2, as the comment above describes; the fields sit by
    // offsetof, not packed.
    uint8_t Node;
    uint8_t pad;
    uint16_t WordAddress;
    uint8_t Bit;
  };
  static constinit const StructsField hwFields[] = {STRUCTS_FIELD(Hw, Node, "Node", structs_type_uint8),
                                                    STRUCTS_FIELD(Hw, WordAddress, "WordAddress", structs_type_uint16),
                                                    STRUCTS_FIELD(Hw, Bit, "Bit", structs_type_uint8),
                                                    STRUCTS_FIELD_END};
  static constinit const StructsType hwType = Structs_StructureType(sizeof(Hw), hwFields);
  // For the input kinds, the built type keeps every item except the default hardware item, which
  // the three driver fields replace at the end of the list.
  for (uint8_t kind : {kKindAI, kKindDI}) {
    SCOPED_TRACE(kind);
    CfgChannelType ct;
    ASSERT_EQ(Cfg_BuildChannelType(&ct, kind, &hwType), 0);
    ChannelConfig rec{};
    rec.Type = kind;
    std::vector<std::string> names = Leaves(&ct.type, &rec);
    const size_t own = (kind == kKindAI ? kCfgAnalogChannelItems : kCfgDigitalChannelItems) - 1;
    ASSERT_EQ(names.size(), own + 3);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"Node", "WordAddress", "Bit"}));
    ASSERT_EQ(Structs_SetItemText(&ct.type, "Node", "17", &rec, nullptr, 0), 0);
    ASSERT_EQ(Structs_SetItemText(&ct.type, "WordAddress", "4097", &rec, nullptr, 0), 0);
    ASSERT_EQ(Structs_SetItemText(&ct.type, "Bit", "5", &rec, nullptr, 0), 0);
    // The hardware part starts at 188 in an analog record and 192 in a digital one, the same
    // offsets the golden tests fill.
    const size_t at = kind == kKindAI ? 188 : 192;
    const auto* b = reinterpret_cast<const uint8_t*>(&rec);
    EXPECT_EQ(b[at], 17);
    // 4097 is 0x1001, stored low byte first (0x01 then 0x10) on a little-endian host.
    EXPECT_EQ(b[at + 2] | b[at + 3] << 8, 4097);
    EXPECT_EQ(b[at + 4], 5);
    EXPECT_EQ(Text(&ct.type, "Tag", &rec), "");  // the shared head is still there
  }
  // A primitive hardware type is one item under the kind's name.
  static constinit const StructsType all28 = Structs_FixedDataType(28);
  // A 28-byte fixed type fits the analog part (188..215) and reads as 56 hex zeros of the zeroed
  // record.
  CfgChannelType ct;
  ASSERT_EQ(Cfg_BuildChannelType(&ct, kKindAI, &all28), 0);
  ChannelConfig rec{};
  EXPECT_EQ(Leaves(&ct.type, &rec).back(), "Analogue");
  EXPECT_EQ(Text(&ct.type, "Analogue", &rec), std::string(56, '0'));
  // Too large for the digital part (24 bytes): refused, default type kept.
  errno = 0;
  // The digital part holds 24 bytes (192..215), so 28 bytes are refused with EINVAL, and ct is
  // left holding the default digital type.
  EXPECT_EQ(Cfg_BuildChannelType(&ct, kKindDI, &all28), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Leaves(&ct.type, &rec).back(), "Digital");
  EXPECT_EQ(Leaves(&ct.type, &rec).size(), static_cast<size_t>(kCfgDigitalChannelItems));
  // Without a hardware type: the default one.
  ASSERT_EQ(Cfg_BuildChannelType(&ct, kKindAI, nullptr), 0);
  // Without a hardware type, the list equals the default analog type's.
  EXPECT_EQ(Leaves(&ct.type, &rec), Leaves(&cfg_type_analog_channel, &rec));
}

// The channel types refuse whole-record init and encode with kStructsErrNotImplemented; encode
// leaves out.data null, so there is nothing to free.
TEST(ChannelTypes, WholeRecordOperationsAreNotSupported) {
  ChannelConfig a{}, b{};
  errno = 0;
  EXPECT_EQ(cfg_type_analog_channel.init(&cfg_type_analog_channel, &a), -1);
  EXPECT_EQ(errno, kStructsErrNotImplemented);
  StructsData out{};
  EXPECT_EQ(cfg_type_digital_channel.encode(&cfg_type_digital_channel, kStructsTagTemporary, &out, &b), -1);
  EXPECT_EQ(out.data, nullptr);
}

TEST(SaveOptionsType, ItemsAndTexts) {
  // Field order here is AutoEnable, SaveOutputs, SaveByTag, SaveRate, matching the listed item
  // order.
  DeviceSaveOptions o{1, 0, 1, 60000};
  ASSERT_EQ(Leaves(&cfg_type_save_options, &o),
            (std::vector<std::string>{"AutoEnable", "SaveOutputs", "SaveByTag", "SaveRate"}));
  EXPECT_EQ(Text(&cfg_type_save_options, "AutoEnable", &o), "On");
  EXPECT_EQ(Text(&cfg_type_save_options, "SaveOutputs", &o), "Off");
  EXPECT_EQ(Text(&cfg_type_save_options, "SaveRate", &o), "60000");
  DeviceSaveOptions r{};
  ASSERT_EQ(Structs_SetItemText(&cfg_type_save_options, "SaveOutputs", "On", &r, nullptr, 0), 0);
  // 4294967295 is the largest uint32 and is accepted; "-1" below is refused with a range error
  // rather than wrapping.
  ASSERT_EQ(Structs_SetItemText(&cfg_type_save_options, "SaveRate", "4294967295", &r, nullptr, 0), 0);
  EXPECT_EQ(r.SaveOutputs, 1u);
  EXPECT_EQ(r.SaveRate, 4294967295u);
  char ebuf[64];
  EXPECT_EQ(Structs_SetItemText(&cfg_type_save_options, "SaveRate", "-1", &r, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "integer value is out of range");
  // The whole record works too (all fields are library types).
  DeviceSaveOptions c;
  // copy returns 0 and equal returns 1 on a match; this works because every field uses a library
  // type.
  ASSERT_EQ(cfg_type_save_options.copy(&cfg_type_save_options, &o, &c), 0);
  EXPECT_EQ(cfg_type_save_options.equal(&cfg_type_save_options, &o, &c), 1);
}

}  // namespace
