// cdxsim's `point` statements: the device's configuration files written
// from the description, read back with the configuration loaders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cdxlib/config/configfiles.h"
#include "platform/root.h"
#include "tools/cdxsim/cdxsim.h"
#include "support/sim.h"

namespace {

// One qd device whose AI prefix QA has a module of 4 channels; both tests build on it, and the 4
// is the limit the "number=5" case below runs into.
constexpr const char* kDevice =
    "device type=qd number=1 name=dev1 process=qd_dev1 ai=QA scanrate=250 port=COM2 node=3 retries=1\n"
    "module prefix=QA channels=4\n";

TEST(CdxsimPoints, WritesTheDeviceAndChannelFiles) {
  const std::string config = plat::Root() + "/config";
  // The point files are written under this directory, so it is set, overwriting any earlier value,
  // before MakeSim runs.
  setenv("CDX_CURRENT_CONFIG", config.c_str(), 1);
  const std::string text = std::string(kDevice) +
                           "point device=1 number=1 tag=LEVEL1 node=1 word=11 units=BAR gain=2 offset=1 high=100 "
                           "highdb=90 highwarn=80 highprio=5 highdelay=3 low=10 lowdb=15 lowprio=4 errorprio=7 "
                           "common=high,error\n"
                           "point device=1 number=3 kind=di tag=DOOR1 node=2 word=13 bit=1 alarmstate=0 prio=2 "
                           "eventstate=1 common=alarm\n";
  // MakeSim parses the description and writes the device's configuration files from its device and
  // point lines.
  const auto sim = testsupport::MakeSim(text);
  ASSERT_NE(sim, nullptr);

  const std::string dir = config + "/dev1";
  DeviceConfig dc{};
  uint8_t enable = 0;
  // Reads the device file back; the test expects 0 and the enable byte the loader fills in to be
  // 1.
  ASSERT_EQ(Cfg_LoadDeviceEx(dir.c_str(), &dc, sizeof dc, nullptr, 0, nullptr, &enable, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(enable, 1);
  EXPECT_EQ(dc.ScanRate, 250u);
  EXPECT_STREQ(dc.Comm.Port, "COM2");
  EXPECT_EQ(dc.Comm.Node, 3);
  EXPECT_EQ(dc.Comm.RetryCount, 1);

  // The file holds every channel of the device's module (4), those without a
  // point disabled: the scanner reads as many as the module has.
  ChannelConfig c[4];
  // Slots 0 to 3 are loaded: a point's number picks its slot, so point 1 lands in c[0] and point 3
  // in c[2], whatever its kind.
  ASSERT_EQ(Cfg_LoadChannels(dir.c_str(), kKindAI, c, 0, 4, nullptr, 0, nullptr), 0);
  EXPECT_FALSE(Chan_TestFlag(c[3], kAiEnable));
  const ChannelConfig& a = c[0];
  EXPECT_EQ(a.Type, kKindAI);
  EXPECT_STREQ(Chan_GetTag(a), "LEVEL1");
  EXPECT_STREQ(Chan_GetUnits(a), "BAR");
  // The node and word are checked as raw bytes: node=1 at offset 188, and word=11 as a
  // little-endian pair at 190 and 191 (0x0B, 0x00).
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(raw[188], 1);
  EXPECT_EQ(raw[190] | raw[191] << 8, 11);
  EXPECT_EQ(a.analog.Gain, 2.0f);
  EXPECT_EQ(a.analog.Offset, 1.0f);
  EXPECT_EQ(a.analog.HighAlarmLimit, 100.0f);
  EXPECT_EQ(a.analog.HighAlarmDeadband, 90.0f);
  EXPECT_EQ(a.analog.HighWarningLimit, 80.0f);
  EXPECT_EQ(a.analog.HighAlarmPriority, 5);
  EXPECT_EQ(a.analog.HighAlarmDelay, 3);
  EXPECT_EQ(a.analog.LowAlarmLimit, 10.0f);
  EXPECT_EQ(a.analog.LowAlarmDeadband, 15.0f);
  EXPECT_EQ(a.analog.LowAlarmPriority, 4);
  EXPECT_EQ(a.analog.ErrorAlarmPriority, 7);
  // common=high,error sets the high and error drive-common flags but not the low one; lowdb=15
  // enables the low deadband, while no low warning was given, so it stays off.
  const struct {
    int flag;
    bool on;
  } analogFlags[] = {
      {kAiEnable, true},
      {kAiScalingEnable, true},
      {kAiHighAlarmEnable, true},
      {kAiHighAlarmDeadbandEnable, true},
      {kAiHighWarningEnable, true},
      {kAiHighAlarmDriveCommon, true},
      {kAiLowAlarmEnable, true},
      {kAiLowAlarmDeadbandEnable, true},
      {kAiLowWarningEnable, false},
      {kAiLowAlarmDriveCommon, false},
      {kAiErrorAlarmEnable, true},
      {kAiErrorAlarmDriveCommon, true},
      {kAiEventEnable, false},
      {kAiSigChangeEnable, false},
      {kAiReferenceEnable, false},
  };
  for (const auto& f : analogFlags) EXPECT_EQ(Chan_TestFlag(a, f.flag), f.on) << "analog flag " << f.flag;

  EXPECT_FALSE(Chan_TestFlag(c[1], kAiEnable));  // no point: a disabled channel

  // Point 3 is read from the same file as the analog ones, yet keeps its kind=di type.
  const ChannelConfig& b = c[2];
  EXPECT_EQ(b.Type, kKindDI);
  EXPECT_STREQ(Chan_GetTag(b), "DOOR1");
  raw = reinterpret_cast<const uint8_t*>(&b);
  // For a digital channel, node=2, word=13 and bit=1 sit at offsets 192, 194 to 195 and 196.
  EXPECT_EQ(raw[192], 2);
  EXPECT_EQ(raw[194] | raw[195] << 8, 13);
  EXPECT_EQ(raw[196], 1);
  EXPECT_EQ(b.digital.AlarmPriority, 2);
  // alarmstate=0 leaves the alarm-state flag off; eventstate=1 turns on both event flags;
  // common=alarm drives only the alarm common.
  const struct {
    int flag;
    bool on;
  } digitalFlags[] = {
      {kDiEnable, true},      {kDiAlarmEnable, true}, {kDiAlarmState, false},       {kDiAlarmDriveCommon, true},
      {kDiEventEnable, true}, {kDiEventState, true},  {kDiErrorAlarmEnable, false}, {kDiErrorAlarmDriveCommon, false},
  };
  for (const auto& f : digitalFlags) EXPECT_EQ(Chan_TestFlag(b, f.flag), f.on) << "digital flag " << f.flag;
}

// Each case is appended to kDevice and must fail to parse with an error containing its message;
// the "given twice" case holds two lines.
TEST(CdxsimPoints, BadPointsAreRefusedWithTheirLine) {
  const struct {
    const char* point;
    const char* message;
  } cases[] = {
      {"point device=2 number=1", "names no described device 2"},
      {"point device=1 number=1 kind=xx", "bad kind 'xx'"},
      {"point device=1 number=1 high=ten", "bad high 'ten'"},
      {"point device=1 number=1 common=middle", "common takes high, low and error"},
      {"point device=1 number=1 kind=di common=high", "common takes alarm and error"},
      {"point device=1 number=1\npoint device=1 number=1", "given twice"},
      {"point device=1", "missing number"},
      {"point device=1 number=1 colour=red", "unknown key 'colour'"},
      {"point device=1 number=5", "point 5 of device 1 lies beyond module QA (4 channels)"},
  };
  for (const auto& c : cases) {
    cdxsim::Description d;
    std::string error;
    // Parse is called on its own here, so nothing is written for these descriptions.
    EXPECT_FALSE(cdxsim::Description::Parse(std::string(kDevice) + c.point + "\n", &d, &error)) << c.point;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.point << ": " << error;
  }
}

}  // namespace
