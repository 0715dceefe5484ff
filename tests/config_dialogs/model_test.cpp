// Pieces under the dialogs: sorted combo boxes, the help file's name and
// the host device record's fields.
#include <gtest/gtest.h>

#include <cstring>

#include "config_dialogs/dialog.h"
#include "config_dialogs/helpfile.h"
#include "config_dialogs/hostaccess.h"
#include "config_dialogs/resources.h"
#include "dialog_fixture.h"

using namespace qdui;

// Sorted insertion ignores case. "com10" sorts before "COM2" because '1' < '2', and "Com1" is a
// prefix of "com10", so both return index 0. The selection set on "COM2" follows it from index 0
// to index 2.
TEST(DialogModel, SortedComboInsertsCaseBlindAndKeepsTheSelectionOnItsItem) {
  Dialog d(kTemplateAdvanced, nullptr, nullptr);
  d.Start();
  EXPECT_EQ(d.AddString(kIdcPort, "COM2"), 0);
  d.SetCurSel(kIdcPort, 0);
  EXPECT_EQ(d.AddString(kIdcPort, "com10"), 0);
  EXPECT_EQ(d.AddString(kIdcPort, "Com1"), 0);
  EXPECT_EQ(d.AddString(kIdcPort, "COM3"), 3);
  EXPECT_EQ(d.Find(kIdcPort)->items, (std::vector<std::string>{"Com1", "com10", "COM2", "COM3"}));
  EXPECT_EQ(d.GetItemText(kIdcPort, d.GetCurSel(kIdcPort)), "COM2");
  // An exact lookup ignores case but not length, so the prefix "COM" matches no item.
  EXPECT_EQ(d.FindStringExact(kIdcPort, "COM10"), 1);
  EXPECT_EQ(d.FindStringExact(kIdcPort, "COM"), -1);
  // Nine is past the four items, so the combo is left with no selection and GetCurSel returns -1.
  d.SetCurSel(kIdcPort, 9);
  EXPECT_EQ(d.GetCurSel(kIdcPort), -1);
}

TEST(DialogModel, EndedDialogTakesNoMoreInput) {
  Dialog d(kTemplateChannels, nullptr, nullptr);
  d.Start();
  d.Command(IDCANCEL);
  EXPECT_FALSE(d.IsOpen());
  // The dialog already ended on IDCANCEL, so this later IDOK does not change its result.
  d.Command(IDOK);
  EXPECT_EQ(d.Result(), IDCANCEL);
}

TEST(DialogModel, DisabledControlTakesNoTyping) {
  Dialog d(kTemplateChannels, nullptr, nullptr);
  d.Start();
  d.EnableControl(kIdcBit, false);
  // The control is disabled, so the typed "5" never reaches its text.
  d.UserType(kIdcBit, "5");
  EXPECT_EQ(d.Find(kIdcBit)->text, "");
}

TEST(HelpFile, NameIsTheLibrarysWithTheExtensionReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/cdx/bin/libqd_setup.so", "/opt/cdx/bin/libqd_setup.chm"},
      {"qd_setup.dll", "qd_setup.chm"},
      {"/opt/a.b/qd_setup", "/opt/a.b/qd_setup.chm"},
      {"/opt/.hidden", "/opt/.hidden.chm"},
      {"plain", "plain.chm"},
  };
  // Only a dot in the last path part counts as an extension. "a.b" in a directory is kept, and a
  // leading-dot name such as ".hidden" gets ".chm" appended.
  for (auto [lib, help] : cases) EXPECT_EQ(QdSetup_HelpFileFor(lib), help) << lib;
  EXPECT_EQ(QdSetup_HelpTopicUrl("x.chm", "::/html/qd_c8ir7.htm"), "x.chm::/html/qd_c8ir7.htm");
  EXPECT_FALSE(QdSetup_HelpFilePath().empty());
}

TEST(HostRecord, FieldsAtTheirOffsets) {
  dlgtest::HostRecord rec("COM3", 8, 2);
  // Each path has a four-byte entry, so path 2 starts eight bytes in.
  std::memcpy(rec.bytes + kHostPathEntryOffset + 4 * 2, "ao", 2);
  // The count is stored low byte first. Path 0's count of 266 is 1 * 256 + 10.
  rec.bytes[kHostPathCountOffset + 4 * 2] = 5;
  rec.bytes[kHostPathCountOffset + 4 * 2 + 1] = 0;
  EXPECT_EQ(Host_DeviceName(rec.bytes), "PLC4");
  EXPECT_EQ(Host_ConfigDir(rec.bytes), "PLC4");
  EXPECT_TRUE(Host_PathPresent(rec.bytes, 0));
  EXPECT_FALSE(Host_PathPresent(rec.bytes, 1));
  EXPECT_TRUE(Host_PathPresent(rec.bytes, 2));
  // An index past the last path (5) or before the first (-1) counts as not present.
  EXPECT_FALSE(Host_PathPresent(rec.bytes, 5));
  EXPECT_FALSE(Host_PathPresent(rec.bytes, -1));
  EXPECT_EQ(Host_PathName(rec.bytes, 0), "ai");
  EXPECT_EQ(Host_PathName(rec.bytes, 2), "ao");
  EXPECT_EQ(Host_PathCount(rec.bytes, 0), 266);
  EXPECT_EQ(Host_PathCount(rec.bytes, 2), 5);
  EXPECT_EQ(Host_PortBlock(rec.bytes)[1], 8);
  // Texts that fill their field are read within it.
  std::memset(rec.bytes + kHostDeviceNameOffset, 'N', kHostDeviceNameMax);
  // A name that fills every byte with no terminator is read as exactly kHostDeviceNameMax
  // characters.
  EXPECT_EQ(Host_DeviceName(rec.bytes), std::string(kHostDeviceNameMax, 'N'));
}

// Without the host's function the default COM number is 1 (this test
// program does not define it).
TEST(HostRecord, DefaultComNumberWithoutTheHostsFunction) { EXPECT_EQ(Host_DefaultComNumber(), 1); }
