// The scanner reads its configuration from XML files when the settings ask
// for it: cdxsim plays the central server, df1sim the controllers, and
// qd_poll scans a device whose channel and device configuration exist only
// as config.xml and ai.xml (its extension library, tests/extlibs/tstxm,
// exports Ex_DoXml and gives the device record and hardware types).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cdxlib/config/xmlconfig.h"
#include "cdxlib/sys/registry.h"
#include "platform/root.h"
#include "platform/shm.h"
#include "scanner/qd_fixture.h"
#include "support/child.h"
#include "support/tool_run.h"
#include "support/server_values.h"

namespace {

using qdtest::Layout::kCount;

constexpr const char* kXmlDescription = R"(
errors  entries=16
driver  name=ALARM prefix=AL
driver  name=DERIVED prefix=DV
device  type=qd number=1 name=tstxm_1 process=qd_dev1 ai=QA scanrate=500
module  prefix=QA channels=16 kind=8 records=1
logger  name=LOG1 triggers=QA:5
)";

using testsupport::DeleteServerValue;
using testsupport::SetServerValue;

// What a test of this program changes in its process's instance, put back
// when the test ends: the XML switches and CDX_BIN as they were and, when
// asked, the shared-memory objects that a cdxsim run by the test made (it
// ends leaving its modules, at the sizes of its description) gone again.
// Objects that were there when the test began stay: this process may hold
// views of them, and a view of a removed object would outlive it.
class InstanceKept {
 public:
  explicit InstanceKept(bool removeNewObjects) : removeNewObjects_(removeNewObjects), objects_(plat::Shm_List()) {
    for (const char* name : kSwitches) switches_.push_back(Read(name));
    const char* bin = std::getenv("CDX_BIN");
    if (bin) bin_ = bin;
    hadBin_ = bin != nullptr;
  }
  ~InstanceKept() {
    for (size_t i = 0; i < std::size(kSwitches); ++i) Restore(kSwitches[i], switches_[i]);
    if (hadBin_)
      setenv("CDX_BIN", bin_.c_str(), 1);
    else
      unsetenv("CDX_BIN");
    ExtDll_ForgetDoXml();
    if (!removeNewObjects_) return;
    for (const std::string& object : plat::Shm_List())
      if (std::find(objects_.begin(), objects_.end(), object) == objects_.end()) plat::Shm_Remove(object);
  }
  InstanceKept(const InstanceKept&) = delete;
  InstanceKept& operator=(const InstanceKept&) = delete;

 private:
  static constexpr const char* kKey = "SOFTWARE\\Quillomatic\\Coordinatrix";
  static constexpr const char* kSwitches[] = {"WriteXML", "ReadXML"};

  static std::optional<std::string> Read(const char* name) {
    char value[64] = {};
    uint32_t type = 0, size = sizeof value - 1;
    if (Reg_AccessValue(plat::HKEY_LOCAL_MACHINE, kKey, plat::KEY_QUERY_VALUE, name, &type, value, &size) != 0)
      return std::nullopt;
    return std::string(value);
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      SetServerValue(name, value->c_str());
    else
      DeleteServerValue(name);
  }

  const bool removeNewObjects_;
  const std::vector<std::string> objects_;
  std::vector<std::optional<std::string>> switches_;
  std::string bin_;
  bool hadBin_ = false;
};

class XmlInstallation : public qdtest::Installation {
 protected:
  std::string Description() override { return kXmlDescription; }
  void SetUp() override {
    kept_ = std::make_unique<InstanceKept>(false);
    setenv("CDX_BIN", (std::string(CDX_BIN_DIR) + "/../extlibs").c_str(), 1);
    ExtDll_ForgetDoXml();
    Installation::SetUp();
    if (HasFatalFailure()) return;
    // The device of the description lives in its own directory, written as
    // XML only.
    xmlDir_ = configDir_ + "/tstxm_1";
    std::filesystem::create_directories(xmlDir_);
    SetServerValue("WriteXML", "XML");
    SetServerValue("ReadXML", "ON");
    const std::string keep = deviceDir_;
    deviceDir_ = xmlDir_;
    WriteDevice();
    WriteChannels();
    deviceDir_ = keep;
  }
  void TearDown() override {
    Installation::TearDown();
    kept_.reset();
  }
  std::string xmlDir_;
  std::unique_ptr<InstanceKept> kept_;
};

TEST_F(XmlInstallation, ScansADeviceConfiguredOnlyInXml) {
  for (const char* binary : {"ai", "config", "saveconfig"})
    ASSERT_FALSE(std::filesystem::exists(xmlDir_ + "/" + binary)) << binary;
  {
    std::ifstream in(xmlDir_ + "/ai.xml");
    std::stringstream s;
    s << in.rdbuf();
    // The channels carry this driver's hardware items, the device its port.
    ASSERT_NE(s.str().find("<Tag>FLOW1</Tag>"), std::string::npos) << s.str();
    ASSERT_NE(s.str().find("<WordAddress>10</WordAddress>"), std::string::npos) << s.str();
    std::ifstream dev(xmlDir_ + "/config.xml");
    std::stringstream d;
    d << dev.rdbuf();
    ASSERT_NE(d.str().find("<Port>COM1</Port>"), std::string::npos) << d.str();
  }
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitReady()) << Text();
  ASSERT_TRUE(Scan());
  struct Expect {
    int channel;
    uint32_t status;
    float value;
  } table[] = {
      {1, 0x80, 285}, {2, 0x80, 50}, {3, 0x80, 7},    {4, 0x01, 0},   {5, 0x19, 0},  {6, 0x80, 999}, {7, 0xA0, 0},
      {8, 0x00, 0},   {9, 0x80, 10}, {11, 0x80, 300}, {12, 0x80, 45}, {13, 0x01, 0}, {15, 0x01, 0},  {16, 0x00, 0},
  };
  for (const Expect& e : table) {
    EXPECT_EQ(Status(e.channel), e.status) << "channel " << e.channel;
    if (e.status & 0x80 && !(e.status & 0x20)) {
      EXPECT_EQ(Value(e.channel), e.value) << "channel " << e.channel;
    }
  }
  EXPECT_EQ(qdtest::Get<uint16_t>(Values(), kCount), qdtest::kChannels);
  EXPECT_EQ(Text(), "");
}

// A channel file that fails its checks keeps the scanner from loading it:
// the failure is reported, never scanned with half a configuration.
TEST_F(XmlInstallation, ABrokenChannelFileIsReportedNotScanned) {
  {
    std::ofstream out(xmlDir_ + "/ai.xml", std::ios::trunc);
    out << "<?xml version='1.0'?><Channels><Channel id=\"1\"><Enable>On</Enable></Channel></Channels>";
  }
  ASSERT_GT(Start(), 0);
  // The status text is the XML error text of the channel that failed.
  std::string text;
  const int64_t end = plat::MonotonicMs() + 20000;
  while (plat::MonotonicMs() < end && text.find("<Tag> Required") == std::string::npos) {
    text = Text();
    plat::SleepMs(10);
  }
  EXPECT_EQ(text, "tstxm_1 ai Channel #1 - <Tag> Required");
}

// A device that cdxsim sets up under "WriteXML" BOTH gets a "config.xml"
// with all four save options, so that the scanner, reading XML, finds every
// element it asks for and logs no missing one at its start.
TEST(CdxsimXml, PointFilesInXmlHoldEverySaveOption) {
  const InstanceKept kept(true);
  const std::string root = plat::Root();
  SetServerValue("WriteXML", "BOTH");
  SetServerValue("ReadXML", "ON");
  const std::string desc = root + "/xml.desc";
  std::ofstream(desc) << "errors entries=8\n"
                         "device type=qd number=1 name=tstxm_1 process=qd_dev1 ai=QA port=COM9 scanrate=200\n"
                         "module prefix=QA channels=2\n"
                         "point device=1 number=1 tag=LEVEL1 word=10\n"
                         "env CDX_CURRENT_CONFIG=" +
                             root +
                             "/cfg\n"
                             "env CDX_BIN=" +
                             std::string(CDX_BIN_DIR) +
                             "/../extlibs\n"
                             "env CDXPLAT_EVENTLOG=file\n"
                             "program " +
                             testsupport::BinPath("qd_poll") + "\n";
  const auto r = testsupport::RunTool({testsupport::BinPath("cdxsim"), desc, "--scans", "2"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("program ended with 0"), std::string::npos) << r.out;

  std::ifstream in(root + "/cfg/tstxm_1/config.xml");
  std::stringstream config;
  config << in.rdbuf();
  for (const char* item : {"<AutoEnable>", "<SaveOutputs>", "<SaveByTag>", "<SaveRate>"})
    EXPECT_NE(config.str().find(item), std::string::npos) << item << "\n" << config.str();
  std::ifstream log(root + "/eventlog");
  std::stringstream events;
  events << log.rdbuf();
  EXPECT_EQ(events.str().find("tag not found"), std::string::npos) << events.str();
  EXPECT_EQ(events.str().find("Dev/Proc Config"), std::string::npos) << events.str();
}

}  // namespace
