// Logger configuration files: binary -> XML -> binary round trips of the
// three logger kinds, the required-element rules, the period choices, the
// binary-only road of other names, and the failures of XML files.
#include "cdxlib/config/loggerfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cdxlib/config/configfiles.h"
#include "cdxlib/config/history.h"
#include "cdxlib/config/loggertypes.h"
#include "cdxlib/config/xmlconfig.h"
#include "cdxlib/sys/registry.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/root.h"

#include "config_support.h"

namespace {

namespace fs = std::filesystem;

using cfgtest::ReadFile;
using cfgtest::SetSwitch;
using cfgtest::WriteFile;

// Clears the whole field first, then copies at most N bytes, so a shorter text leaves zero bytes
// behind it and a text of N bytes or more fills the field with no terminating zero.
template <size_t N>
void Put(char (&field)[N], const char* text) {
  memset(field, 0, N);
  memcpy(field, text, std::min(strlen(text), N));
}

// Arguments go in the order year, month, day, hour, minute, and the last member is always zero;
// the PeriodChoices messages show the members are named Month, Day, Hour and Minute.
CfgTime Time(uint8_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi) { return CfgTime{y, mo, d, h, mi, 0}; }

// Builds a standard logger in which almost every field is set. The values include XML-special
// characters, bytes above 0x7F, limits such as 65535 and 4000000000, and times made of 255 parts,
// so a round trip has to keep each of them.
StandardLogger Stand() {
  StandardLogger s;
  // Zeroing the whole record first makes padding and unset fields zero, which the byte-for-byte
  // round-trip compare depends on.
  memset(&s, 0, sizeof s);
  Put(s.Name, "stand <&> \xe9t\xe9");
  s.Autostart = 1;
  s.Storage = 1;
  s.Type = 1;
  s.PreEventLogs = 5;
  s.PeriodPreEventRate = 1000;
  s.EventLogs = 7;
  s.EventRate = 250;
  s.PostEventLogs = 9;
  s.PostEventRate = 4000000000u;
  s.StartMode = 1;
  // 255 in the year and month parts is the wildcard that start and stop times accept (see
  // ATimeFieldTheReaderRefusesIsNotWritten).
  s.StartTime = Time(255, 255, 3, 4, 5);
  s.StopTime = Time(126, 12, 31, 23, 59);
  s.Delete = 1;
  s.DeleteOlderThan = Time(0, 1, 2, 3, 4);
  s.Cycle = 2;
  s.CycleEvery = Time(0, 0, 7, 0, 0);
  s.CycleMode = 1;
  s.CycleLogFor = Time(0, 0, 0, 12, 30);
  for (int i = 0; i < kLoggerChannels; ++i) {
    LoggerLogChannel& c = s.LogChannels[i];
    Put(c.Source, ("\\\\srv\\log " + std::to_string(i) + " & <x>").c_str());
    // Prefixes are two bytes with no terminator; odd channels get "QA" and even ones a byte above
    // 0x7F, so channel 1 is the one the XML check below looks for.
    memcpy(c.Range.Prefix, i % 2 ? "QA" : "Q\x80", 2);
    c.Range.From = uint16_t(i);
    c.Range.To = uint16_t(i * 3 + 1);
    c.Tags.From = uint16_t(1000 + i);
    c.Tags.To = 65535;
    c.Average = uint8_t(i % 2);
    c.Lag = uint16_t(i * 11);
    c.Recalc = uint8_t((i + 1) % 2);
    s.EventChannels[i].Range = c.Range;
    s.EventChannels[i].Tags = LoggerTags{uint16_t(i), uint16_t(i + 5)};
  }
  memcpy(s.RofCTriggerChannel.Prefix, "AB", 2);
  s.RofCTriggerChannel.Number = 17;
  Put(s.RofCTriggerTag, "TRIGGER-TAG-15c");
  s.RateofChangeType = 1;
  s.RateofChangeValue = 0.25f;
  s.RofCRewindValue = -12.5f;
  s.RofCRewindType = 0;
  Put(s.RofCRewindTag, "rewind");
  s.TextLogging = 1;
  s.BufferSize = 65536;
  s.WritetoDiskRate = 30;
  Put(s.Directory, "D:\\Logs\\<plant> & \"1\"");
  Put(s.Database, "PROVIDER=SQLOLEDB;Data Source=db;Initial Catalog=logs");
  s.Replicate = 1;
  Put(s.ReplicationTarget, "PROVIDER=SQLOLEDB;Data Source=other");
  s.DropMerge = 1;
  s.DropMergeCylce = 3;
  s.DiskSpaceChecking = 1;
  s.DiskSpaceThreshold = 500;
  Put(s.NamePrefix, "LOG_");
  s.DataExport = 1;
  s.ExportType = 1;
  Put(s.ExportCommand, "export.exe");
  Put(s.ExportParameters, "/q /x");
  s.ExportHeaderType = 2;
  s.ExportTimeBaseType = 2;
  s.ExportTimeBaseUnits = 1;
  s.ExportDataLogsDateDisplay = 4;
  s.ExportFileOptions = 2;
  Put(s.ExportFileName, "export.csv");
  Put(s.ExportHeaderText, "Header line with \xa7 and <tags> & \"quotes\"");
  s.ExportSkipFrequency = 10;
  s.ExportDateFormat = 11;
  s.ExportValueWidth = 12;
  s.ExportValuePrecision = 3;
  memcpy(s.ExportEOLString, "\r\n", 2);
  memcpy(s.ExportSepString, "\t", 1);
  s.ExportDataLogs = 1;
  s.ExportTextLogs = 1;
  s.ExportColumnHeaders = 1;
  s.ExportChannelHeaderTags = 1;
  s.ExportDateSkipType = 3;
  Put(s.ExportTemplateName, "template.xlt");
  s.ExportHeaderDateFormat = 8;
  s.ExportTextLogsDateDisplay = 9;
  s.UseEmail = 1;
  Put(s.EmailAddresses, "ops@example.test; <boss>@example.test");
  Put(s.EmailSubject, "Logs & more");
  Put(s.EmailText, "Attached.\r\nRegards");
  Put(s.EmailSMTPHost, "smtp.example.test");
  s.EmailSMTPPort = 587;
  s.EmailUseSMTPLogin = 1;
  Put(s.EmailSMTPPassword, "00ff7f80a5");
  Put(s.EmailNTPassword, "");
  Put(s.EmailMAPIPassword, "6162");
  // Called last, once every field it might derive from has been set.
  Cfg_DeriveLoggerFields(kLoggerStand, &s, 1);
  return s;
}

// Builds a republisher with the source login on, so its password takes the enciphered path, and
// with the channel filter on, so the filter channels are required elements.
Republisher Repub() {
  Republisher r;
  memset(&r, 0, sizeof r);
  Put(r.Name, "repub1");
  Put(r.SourceLogger, "stand1");
  r.SourceStorage = 0;
  Put(r.SourceDirectory, "C:\\Logs");
  r.SourceLogin = 1;
  Put(r.SourceLoginUserName, "reader");
  Put(r.SourceLoginPassword, "s3cret & <x>");
  Put(r.SourcePrefix, "SRC");
  r.DestinationConnectionType = 1;
  Put(r.DestinationServer, "\\\\CENTRAL");
  r.DestinationStorage = 1;
  Put(r.DestinationDatabase, "PROVIDER=SQLOLEDB;Data Source=central");
  Put(r.DestinationPrefix, "DST");
  r.Autostart = 1;
  r.UpdateRate = 60;
  // All five parts are 255, a wildcard time that a start time accepts.
  r.StartTime = Time(255, 255, 255, 255, 255);
  r.StopTime = Time(150, 6, 15, 8, 0);
  r.Cycle = 1;
  r.CycleEvery = Time(0, 0, 14, 0, 0);
  r.CyclePublishFor = Time(0, 1, 0, 0, 0);
  r.DeleteSource = 1;
  r.DeleteSourceOlderThan = Time(0, 0, 0, 0, 45);
  r.DeleteDestinationOlderThan = Time(0, 0, 1, 0, 0);
  r.RenameAllocatedSubscription = 1;
  Put(r.RenameLoggerName, "renamed");
  r.BufferSize = 4096;
  Put(r.NetworkConnection, "VPN 1");
  r.ThrottleBandwidth = 1;
  r.BandwidthThrottleKbs = 128;
  r.ChannelFilter = 1;
  for (int i = 0; i < kLoggerChannels; ++i) {
    memcpy(r.FilterChannels[i].Prefix, "QA", 2);
    r.FilterChannels[i].From = uint16_t(i);
    r.FilterChannels[i].To = uint16_t(i + 1);
    Put(r.FilterChannelsName[i], ("source " + std::to_string(i)).c_str());
  }
  // Runs after CycleEvery, CyclePublishFor and the other periods are set, because the choices are
  // worked out from them.
  Cfg_SetLoggerPeriodChoices(&r);
  return r;
}

// Builds a resubscriber with both alarm sources on; a few of its alarm fields are left zero by the
// memset.
Resubscriber Resub() {
  Resubscriber r;
  memset(&r, 0, sizeof r);
  Put(r.Name, "resub_QA_1234567890123_S_T_U with a long name & <x>");
  r.Autostart = 1;
  r.ExpiryTimeEnable = 1;
  r.ExpiryTime = Time(127, 1, 1, 0, 0);
  r.OverrideDestination = 1;
  Put(r.DestinationDirectory, "E:\\Resub");
  r.DatabaseDestinationUse = 1;
  Put(r.DatabaseDestination, "PROVIDER=x");
  r.GenerateAlarmOnChannelAlarm = 1;
  r.PriorityAlarmOnChannelAlarm = 200;
  r.CommonAlarmOnChannelAlarm = 1;
  r.DelayAlarmOnChannelAlarm = 30;
  r.GenerateAlarmOnCommTimeout = 1;
  r.PriorityAlarmOnCommTimeout = 5;
  r.DelayAlarmOnCommTimeout = 65535;
  r.DestinationCanAckAlarms = 1;
  r.ArchiveEnable = 1;
  r.ArchiveDepthType = 2;
  r.ArchiveDepth = 90;
  return r;
}

// Each test gets an empty LOGGERS directory under a fresh logcfg tree. It starts with XML reading
// off and binary-only writing, and switches those itself when it needs XML.
class LoggerFilesTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // Event-log entries go to a file, which is how the cipher test reads the message from its
    // child process.
    setenv("CDXPLAT_EVENTLOG", "file", 1);
    const std::string root = plat::Root() + "/logcfg/CURRENT_CONFIG";
    // Removing the tree first keeps files and history from earlier tests out of this one.
    fs::remove_all(plat::Root() + "/logcfg");
    dir = root + "/LOGGERS";
    fs::create_directories(dir);
    SetSwitch("ReadXML", "OFF");
    SetSwitch("WriteXML", "BIN");
  }
};

// The three names start with stand, repub and resub in different letter cases. Each record is
// saved as binary version 3 and loaded back, then saved as XML version 4 and loaded from XML; the
// result must equal the binary file byte for byte.
TEST_F(LoggerFilesTest, EachKindRoundTripsBinaryXmlBinaryByteForByte) {
  const StandardLogger stand = Stand();
  const Republisher repub = Repub();
  const Resubscriber resub = Resub();
  struct {
    const char* name;
    const void* record;
    uint32_t size;
  } cases[] = {{"stand1", &stand, sizeof stand}, {"REPUB7", &repub, sizeof repub}, {"resub_a", &resub, sizeof resub}};
  for (const auto& c : cases) {
    SetSwitch("WriteXML", "BIN");
    ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "tester", c.name, 3, c.record, c.size), 0) << c.name;
    const std::string bin = ReadFile(dir + "/" + c.name + "_3");
    // The binary file holds exactly the record's bytes, with no header.
    ASSERT_EQ(bin.size(), c.size) << c.name;
    std::vector<unsigned char> loaded(c.size);
    ASSERT_EQ(Cfg_LoadLogger(dir.c_str(), c.name, 3, loaded.data(), c.size), 0);

    SetSwitch("WriteXML", "XML");
    // With WriteXML set to XML, version 4 is written as name_4.xml with a schema beside it in
    // ../SCHEMA, and no binary file.
    ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "tester", c.name, 4, loaded.data(), c.size), 0)
        << c.name << ": " << xml_GetErrorText();
    EXPECT_FALSE(fs::exists(dir + "/" + c.name + "_4")) << "XML only";
    EXPECT_TRUE(fs::exists(dir + "/../SCHEMA/" + c.name + ".xsd")) << c.name;
    SetSwitch("ReadXML", "ON");
    // 0xCC fills the buffer, so any byte the XML load leaves unwritten shows up as a difference.
    std::vector<unsigned char> back(c.size, 0xCC);
    ASSERT_EQ(Cfg_LoadLogger(dir.c_str(), c.name, 4, back.data(), c.size), 0) << c.name << ": " << xml_GetErrorText();
    SetSwitch("ReadXML", "OFF");
    size_t firstDiff = 0;
    while (firstDiff < c.size && back[firstDiff] == static_cast<unsigned char>(bin[firstDiff])) ++firstDiff;
    EXPECT_EQ(firstDiff, c.size) << c.name << ": first differing byte";
  }
  // The XML file of the standard logger: dotted element names, texts as
  // they are, booleans Off/On, hex passwords.
  const std::string xml = ReadFile(dir + "/stand1_4.xml");
  // Checks the root element with its namespace and schema location, then the first elements. It
  // also checks that <, & and > in the name are escaped, and that Autostart, Storage and Type are
  // written as words instead of numbers.
  EXPECT_NE(xml.find("<Loggers xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xmlns=\"http://www.quillomatic.invalid/Coordinatrix/stand1\" "
                     "xsi:schemaLocation=\"http://www.quillomatic.invalid/Coordinatrix/stand1 ../SCHEMA/stand1.xsd\">"
                     "\n\t<Logger>\n\t\t<Name>stand &lt;&amp;&gt; été</Name>\n\t\t<Autostart>On</Autostart>\n"
                     "\t\t<Storage>DATABASE</Storage>\n\t\t<Type>PERIOD-EVENT</Type>"),
            std::string::npos)
      << xml.substr(0, 600);
  // Array elements are named field.index.member; index 1 is an odd channel, so its prefix is "QA".
  EXPECT_NE(xml.find("<LogChannels.1.Range.Prefix>QA</LogChannels.1.Range.Prefix>"), std::string::npos);
  EXPECT_NE(xml.find("<EmailSMTPPassword>00ff7f80a5</EmailSMTPPassword>"), std::string::npos);
  // The element keeps the field's spelling as it stands.
  EXPECT_NE(xml.find("<DropMergeCylce>3</DropMergeCylce>"), std::string::npos);
  // The republisher's password is kept enciphered.
  const std::string rxml = ReadFile(dir + "/REPUB7_4.xml");
  // The plain password must not appear anywhere in the file, only a value beginning "enc:".
  EXPECT_EQ(rxml.find("s3cret"), std::string::npos);
  EXPECT_NE(rxml.find("<SourceLoginPassword>enc:"), std::string::npos);
}

// Traced cases: 30 minutes gives 1, one hour 2, 120 minutes 3, 12 hours 6, one day 7, 7 days 8, 14
// days 9. Both 31 days and one month give 10, two months 11, three months 12. A period not in the
// list, such as 45 minutes or zero, gives 0.
TEST_F(LoggerFilesTest, PeriodChoices) {
  struct {
    CfgTime period;
    int choice;
  } cases[] = {{Time(0, 0, 0, 0, 30), 1}, {Time(0, 0, 0, 1, 0), 2},   {Time(0, 0, 0, 0, 120), 3},
               {Time(0, 0, 0, 12, 0), 6}, {Time(0, 0, 1, 0, 0), 7},   {Time(0, 0, 7, 0, 0), 8},
               {Time(0, 0, 14, 0, 0), 9}, {Time(0, 0, 31, 0, 0), 10}, {Time(0, 1, 0, 0, 0), 10},
               {Time(0, 2, 0, 0, 0), 11}, {Time(0, 3, 0, 0, 0), 12},  {Time(0, 0, 0, 0, 45), 0},
               {Time(0, 0, 0, 0, 0), 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Cfg_PeriodChoice(c.period), c.choice)
        << int(c.period.Month) << "/" << int(c.period.Day) << " " << int(c.period.Hour) << ":" << int(c.period.Minute);
}

// Removing one element makes the load fail only when the record's own switches need that element;
// once the switch that needs it is off, the load succeeds without it.
TEST_F(LoggerFilesTest, RequiredElements) {
  SetSwitch("ReadXML", "ON");
  SetSwitch("WriteXML", "XML");
  // A file written whole, then one element taken out.
  auto without = [&](const char* name, const void* record, uint32_t size, const std::string& element) {
    // A null user name is accepted on save.
    EXPECT_EQ(Cfg_SaveLogger(dir.c_str(), nullptr, name, 1, record, size), 0) << xml_GetErrorText();
    std::string text = ReadFile(dir + "/" + name + "_1.xml");
    if (!element.empty()) {
      const size_t a = text.find("<" + element + ">");
      const size_t b = text.find("</" + element + ">");
      EXPECT_NE(a, std::string::npos) << element;
      // The erase runs from the opening tag through the closing tag; for "Name", the closing tag
      // "</Name>" is 4 + 3 = 7 characters, hence the + 3.
      if (a != std::string::npos) text.erase(a, b + element.size() + 3 - a);
      WriteFile(dir + "/" + name + "_1.xml", text);
    }
    std::vector<unsigned char> out(size);
    // errno is reset so the check after the call sees the value the load set.
    errno = 0;
    // The returned text is empty on success, or the XML error message on failure.
    const int rc = Cfg_LoadLogger(dir.c_str(), name, 1, out.data(), size);
    return rc == 0 ? std::string() : std::string(xml_GetErrorMessage());
  };
  StandardLogger s = Stand();
  // The whole file loads, so each failure below comes from the removed element alone.
  EXPECT_EQ(without("stand", &s, sizeof s, ""), "");
  EXPECT_EQ(without("stand", &s, sizeof s, "Name"), "<Name> tag not found");
  EXPECT_EQ(errno, 1465);
  // Index 63 is taken as the last event channel's Tags.To.
  EXPECT_EQ(without("stand", &s, sizeof s, "EventChannels.63.Tags.To"), "<EventChannels.63.Tags.To> tag not found");
  EXPECT_EQ(without("stand", &s, sizeof s, "ExportHeaderUnits"), "<ExportHeaderUnits> tag not found");
  EXPECT_EQ(without("stand", &s, sizeof s, "EmailSMTPPassword"), "<EmailSMTPPassword> tag not found");
  // Export off, then e-mail off: their elements are not needed.
  s.UseEmail = 0;
  EXPECT_EQ(without("stand", &s, sizeof s, "EmailSMTPPassword"), "");
  s.ExportType = 0;  // RUN COMMAND: nothing after ExportParameters
  // With ExportType 0 the export elements after ExportParameters are not needed, but
  // ExportParameters itself still is (next line).
  EXPECT_EQ(without("stand", &s, sizeof s, "ExportHeaderUnits"), "");
  EXPECT_EQ(without("stand", &s, sizeof s, "ExportParameters"), "<ExportParameters> tag not found");
  // With Type 0 the event channels are not needed, so the last one's element may be missing.
  s.Type = 0;  // PERIOD: no event channels
  EXPECT_EQ(without("stand", &s, sizeof s, "EventChannels.63.Tags.To"), "");

  Republisher r = Repub();
  EXPECT_EQ(without("repub", &r, sizeof r, "FilterChannels.5.To"), "<FilterChannels.5.To> tag not found");
  r.ChannelFilter = 0;
  // With the channel filter off, the filter channels are optional, but the source login password
  // is still required.
  EXPECT_EQ(without("repub", &r, sizeof r, "FilterChannels.5.To"), "");
  EXPECT_EQ(without("repub", &r, sizeof r, "SourceLoginPassword"), "<SourceLoginPassword> tag not found");

  Resubscriber u = Resub();
  EXPECT_EQ(without("resub", &u, sizeof u, "DelayAlarmOnCommTimeout"), "<DelayAlarmOnCommTimeout> tag not found");
  // DelayAlarmOnChannelError is optional here because its alarm source was left off by Resub.
  EXPECT_EQ(without("resub", &u, sizeof u, "DelayAlarmOnChannelError"), "") << "that source's alarm is off";
}

TEST_F(LoggerFilesTest, OtherNamesAreBinaryOnlyAndBrokenFilesFail) {
  SetSwitch("WriteXML", "XML");
  SetSwitch("ReadXML", "ON");
  const unsigned char record[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A name that matches none of the three kinds is saved as binary only, even with WriteXML set to
  // XML.
  ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), nullptr, "xyz", 2, record, sizeof record), 0);
  EXPECT_EQ(ReadFile(dir + "/xyz_2"), std::string(reinterpret_cast<const char*>(record), sizeof record));
  EXPECT_FALSE(fs::exists(dir + "/xyz_2.xml"));
  // The buffer is two bytes larger than the file: the load fills the first 10 bytes and leaves
  // bytes 10 and 11 at 0xEE.
  unsigned char back[12];
  memset(back, 0xEE, sizeof back);
  ASSERT_EQ(Cfg_LoadLogger(dir.c_str(), "xyz", 2, back, sizeof back), 0) << "a shorter file is no failure";
  EXPECT_EQ(memcmp(back, record, sizeof record), 0);
  EXPECT_EQ(back[10], 0xEE);

  // A name is a file in the logger directory, never a path.
  errno = 0;
  // A name with "../" or a backslash is refused with -1 and errno 123, on both save and load, and
  // no file is made outside the directory.
  EXPECT_EQ(Cfg_SaveLogger(dir.c_str(), nullptr, "../stand", 1, record, sizeof record), -1);
  EXPECT_EQ(errno, 123);
  EXPECT_EQ(Cfg_LoadLogger(dir.c_str(), "resub\\x", 1, back, sizeof back), -1);
  EXPECT_EQ(errno, 123);
  EXPECT_FALSE(fs::exists(dir + "/../stand_1"));

  const Resubscriber good = Resub();
  struct {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"malformed", "<Loggers><Logger><Name>x</Name>", "Xml Load Failed ("},
      {"no Logger", "<Loggers><Other/></Loggers>", "<Logger> tag not found"},
      {"bad boolean", "<Loggers><Logger><Name>x</Name><Autostart>Sometimes</Autostart></Logger></Loggers>",
       "<Autostart> "},
      {"out of range",
       "<Loggers><Logger><PriorityAlarmOnChannelAlarm>256</PriorityAlarmOnChannelAlarm></Logger>"
       "</Loggers>",
       "<PriorityAlarmOnChannelAlarm> "},
      {"bad time", "<Loggers><Logger><ExpiryTime>2020-60-01T00:00</ExpiryTime></Logger></Loggers>",
       "<ExpiryTime> invalid time value"},
  };
  // Each broken body is written as resub_9.xml and loaded. The load must fail with errno 1465, an
  // error text that holds the case's message and the logger's name and number, and the caller's
  // record left as it was.
  for (const auto& c : cases) {
    WriteFile(dir + "/resub_9.xml", c.body);
    // The output starts as a copy of the good record, so any partial write from a failed load
    // would break the memcmp.
    Resubscriber out = good;
    errno = 0;
    EXPECT_EQ(Cfg_LoadLogger(dir.c_str(), "resub", 9, &out, sizeof out), -1) << c.name;
    EXPECT_EQ(errno, 1465) << c.name;
    EXPECT_NE(std::string(xml_GetErrorText()).find(c.message), std::string::npos)
        << c.name << ": " << xml_GetErrorText();
    EXPECT_NE(std::string(xml_GetErrorText()).find("Logger resub_9"), std::string::npos) << c.name;
    EXPECT_EQ(memcmp(&out, &good, sizeof out), 0) << c.name << ": the caller's record is kept";
  }
}

// With the change history on, a save records each changed item under the
// logger's number; a stored XML file that cannot be read stops the save.
TEST_F(LoggerFilesTest, SavesWriteTheChangeHistory) {
  // Cutting at the last '/' removes "/LOGGERS" and leaves CURRENT_CONFIG, the root where the
  // history file is written.
  const std::string root = dir.substr(0, dir.rfind('/'));
  setenv("CDX_CURRENT_CONFIG", root.c_str(), 1);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  Hist_SetEnabled(true);

  Resubscriber r = Resub();
  // The first save of a new logger adds no history line, as the final count of two lines shows.
  ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "bob", "resub", 9, &r, sizeof r), 0);
  r.Autostart = 0;
  r.ArchiveDepth = 91;
  // Only the letter case of the name changes; the history holds no Name entry, so this change is
  // not recorded.
  r.Name[0] = 'R';  // a change of letter case only
  ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "bob", "resub", 9, &r, sizeof r), 0);
  // The history is closed before its file is read.
  Hist_Close();
  const std::string h = ReadFile(root + "/recent_history.txt");
  // The entity is the directory saved, wherever the process works.
  EXPECT_NE(h.find("\tbob\tLOGGERS.9.Autostart On -> Off\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\tbob\tLOGGERS.9.ArchiveDepth 90 -> 91\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("Name"), std::string::npos) << h;
  // Two '\n' characters mean exactly the two changes above were recorded.
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 2) << h;

  // The stored XML file is broken: nothing is written.
  SetSwitch("ReadXML", "ON");
  // With both files written and XML read, the save stops on the broken stored XML: it returns -1
  // with errno 1465 and both files keep their content.
  SetSwitch("WriteXML", "BOTH");
  WriteFile(dir + "/resub_9.xml", "<Loggers><Logger>");
  const std::string binary = ReadFile(dir + "/resub_9");
  r.ArchiveDepth = 92;
  errno = 0;
  EXPECT_EQ(Cfg_SaveLogger(dir.c_str(), "bob", "resub", 9, &r, sizeof r), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(ReadFile(dir + "/resub_9"), binary);
  EXPECT_EQ(ReadFile(dir + "/resub_9.xml"), "<Loggers><Logger>");

  Hist_Close();
  Hist_SetEnabled(false);
  ASSERT_EQ(chdir(old), 0);
  unsetenv("CDX_CURRENT_CONFIG");
}

// A time field that its reader refuses (a period of 255s, which takes no
// wildcard) is not written: the save fails with 1465 before the binary file
// is replaced, and the XML file stays as it was.
// Without the RC4 cipher (OpenSSL's legacy provider not loadable) a secret
// field cannot be written: the save fails with 1465 and the field's name in
// the error log, and writes neither file (a file without the field would
// not load again). The cipher is set up once per process, at its first use,
// so the save runs in a process started afresh (a threadsafe death test
// runs this test again in a new process) whose OpenSSL finds no provider
// modules: what earlier tests of this program set up does not reach it.
int SaveWithoutTheCipher(const std::string& d) {
  // The empty directory is given to OpenSSL as its module path, so no provider module can be found
  // in the child.
  const std::string none = d + "/no-modules";
  fs::create_directories(none);
  setenv("OPENSSL_MODULES", none.c_str(), 1);
  Republisher r = Repub();
  Put(r.DestinationServer, "https://user:pw@central.example/BIN/mod_gsoap.dll?Service");
  errno = 0;
  // The return values 1, 2 and 3 tell the parent which check failed; 0 means the save failed with
  // 1465 and wrote neither file.
  if (Cfg_SaveLogger(d.c_str(), "bob", "repub", 4, &r, sizeof r) != -1) return 1;
  if (errno != 1465) return 2;
  if (fs::exists(d + "/repub_4") || fs::exists(d + "/repub_4.xml")) return 3;
  return 0;
}

TEST_F(LoggerFilesTest, ASecretFieldThatCannotBeEncipheredFailsTheSave) {
  // The new process runs this test from its start up to the save, so
  // nothing here before the save may use the cipher.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same failure is expected whether only XML or both files are written.
  for (const char* write : {"XML", "BOTH"}) {
    SCOPED_TRACE(write);
    SetSwitch("WriteXML", write);
    // The event log is removed first, so the search below only finds what this child wrote.
    std::remove(plat::EventLogFilePath().c_str());
    // The child calls _exit with the helper's result, which skips atexit handlers; the exit code
    // must be 0 for every check in the helper to have held.
    EXPECT_EXIT(_exit(SaveWithoutTheCipher(dir)), ::testing::ExitedWithCode(0), "");
    const std::string log = ReadFile(plat::EventLogFilePath());
    EXPECT_NE(log.find("<SourceLoginPassword> cannot be written: the value cannot be enciphered"), std::string::npos)
        << log;
  }
}

TEST_F(LoggerFilesTest, ATimeFieldTheReaderRefusesIsNotWritten) {
  Republisher r = Repub();
  SetSwitch("WriteXML", "BOTH");
  // A good save first, so there are stored binary and XML files to compare against after each
  // refused save.
  ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "t", "repub", 2, &r, sizeof r), 0) << xml_GetErrorText();
  const std::string binary = ReadFile(dir + "/repub_2"), xml = ReadFile(dir + "/repub_2.xml");
  for (const char* write : {"BOTH", "XML"}) {
    SetSwitch("WriteXML", write);
    Republisher bad = r;
    // A period of all 255 parts is refused, since periods take no wildcard.
    bad.CycleEvery = Time(255, 255, 255, 255, 255);
    errno = 0;
    EXPECT_EQ(Cfg_SaveLogger(dir.c_str(), "t", "repub", 2, &bad, sizeof bad), -1) << write;
    EXPECT_EQ(errno, 1465) << write;
    EXPECT_NE(std::string(xml_GetErrorText()).find("<CycleEvery> cannot be written"), std::string::npos)
        << xml_GetErrorText();
    // In both modes the stored files stay byte-for-byte as they were.
    EXPECT_EQ(ReadFile(dir + "/repub_2"), binary) << write;
    EXPECT_EQ(ReadFile(dir + "/repub_2.xml"), xml) << write;
  }
  // What the wildcard types take is written and read back.
  SetSwitch("ReadXML", "ON");
  // StopTime takes the all-255 wildcard, so this save must succeed and the time must read back
  // unchanged from XML.
  r.StopTime = Time(255, 255, 255, 255, 255);
  ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "t", "repub", 2, &r, sizeof r), 0) << xml_GetErrorText();
  Republisher back;
  ASSERT_EQ(Cfg_LoadLogger(dir.c_str(), "repub", 2, &back, sizeof back), 0) << xml_GetErrorText();
  EXPECT_EQ(memcmp(&back.StopTime, &r.StopTime, sizeof r.StopTime), 0);
}

// A logger save touches the configuration's change stamp (the root's
// "config", from the logger directory), also when the process works in
// another directory, and leaves the history switch as it was.
TEST_F(LoggerFilesTest, ASaveTouchesTheRootsConfigAndKeepsTheHistorySwitch) {
  // root is CURRENT_CONFIG, which holds the "config" change stamp.
  const std::string root = dir.substr(0, dir.rfind('/'));
  const std::string elsewhere = plat::Root() + "/logcfg/elsewhere";
  fs::create_directories(elsewhere);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  const Resubscriber r = Resub();
  struct {
    const char* cwd;
    bool history;
  } cases[] = {{"root", false}, {"root", true}, {"elsewhere", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(chdir(std::string(c.cwd) == "root" ? root.c_str() : elsewhere.c_str()), 0);
    // The file's first byte says the opposite of the process's switch.
    WriteFile(root + "/config", std::string(1, c.history ? '\0' : '\1') + "rest");
    // Setting the modification time to one second after the epoch means any touch by the save
    // gives a later time, which the check after the save looks for.
    struct timespec past[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/config").c_str(), past, 0), 0);
    Hist_SetEnabled(c.history);
    ASSERT_EQ(Cfg_SaveLogger(dir.c_str(), "t", "resub", 1, &r, sizeof r), 0) << c.cwd;
    struct stat st;
    ASSERT_EQ(stat((root + "/config").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1) << c.cwd;
    // The content is unchanged, so the save only changes the time and does not rewrite the file.
    EXPECT_EQ(ReadFile(root + "/config"), std::string(1, c.history ? '\0' : '\1') + "rest") << c.cwd;
    // The switch keeps the value set just before the save, even though the file's first byte says
    // the opposite.
    EXPECT_EQ(Hist_IsEnabled(), c.history) << c.cwd;
    Hist_Close();
  }
  Hist_SetEnabled(false);
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
