/*
 * Checks the cdxtext string helpers: a bounded copy into a caller's buffer, prefix and equality
 * tests that ignore the case of ASCII letters, joining a directory and a name with exactly one
 * slash, trimming white space, and reading and writing fixed-width fields that may have no
 * terminator. Most tests are driven by a case table, and buffers are prefilled with '#' so that
 * any byte written outside the allowed room shows up.
 */
#include "cdxlib/sys/textutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TextUtil, CopyCutsTerminatesAndLeavesTheRestOfTheBuffer) {
  struct Case {
    const char* from;
    size_t room;
    const char* expected;
  } cases[] = {
      {"abc", 8, "abc"}, {"abcdefgh", 4, "abc"}, {"abc", 4, "abc"}, {"abc", 1, ""}, {nullptr, 8, ""}, {"", 8, ""},
  };
  for (const Case& c : cases) {
    char buf[9];
    // The buffer has 9 bytes and the largest room is 8, so at least one '#' byte is always left to
    // prove nothing was written past the room.
    std::memset(buf, '#', sizeof buf);
    // The copy keeps at most room - 1 characters plus a terminator. For example, "abcdefgh" with
    // room 4 keeps "abc", and room 1 leaves only the terminator.
    cdxtext::Copy(buf, c.room, c.from);
    EXPECT_STREQ(buf, c.expected) << "room " << c.room;
    // Nothing is written past the room it was given.
    for (size_t i = c.room; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "room " << c.room << " byte " << i;
  }
  char untouched = '#';
  // A room of 0 writes nothing at all, not even a terminator.
  cdxtext::Copy(&untouched, 0, "abc");
  EXPECT_EQ(untouched, '#');
  cdxtext::Copy(nullptr, 4, "abc");  // no buffer: nothing to do, no crash
}

TEST(TextUtil, StartsNoCaseComparesAsciiLettersWithoutCase) {
  EXPECT_TRUE(cdxtext::StartsNoCase("Provider=MSDASQL", "provider="));
  EXPECT_TRUE(cdxtext::StartsNoCase("SQLOLEDB", "sqloledb"));
  EXPECT_TRUE(cdxtext::StartsNoCase("anything", ""));
  EXPECT_FALSE(cdxtext::StartsNoCase("SQL", "sqloledb"));
  EXPECT_FALSE(cdxtext::StartsNoCase("xprovider", "provider"));
}

TEST(TextUtil, JoinPutsOneSlashBetween) {
  EXPECT_EQ(cdxtext::Join("/a/b", "config"), "/a/b/config");
  EXPECT_EQ(cdxtext::Join("/a/b/", "config"), "/a/b/config");
  EXPECT_EQ(cdxtext::Join("", "config"), "config");
  EXPECT_EQ(cdxtext::Join("/", "config"), "/config");
  EXPECT_EQ(cdxtext::Join(nullptr, "config"), "config");  // a null dir reads as ""
}

TEST(TextUtil, EqualsNoCaseComparesAsciiLettersWithoutCase) {
  EXPECT_TRUE(cdxtext::EqualsNoCase("LocalHost", "localhost"));
  EXPECT_TRUE(cdxtext::EqualsNoCase("", ""));
  EXPECT_FALSE(cdxtext::EqualsNoCase("localhost", "localhost."));
  EXPECT_FALSE(cdxtext::EqualsNoCase("\xC9", "\xE9"));  // only ASCII letters fold
}

TEST(TextUtil, TrimTakesWhiteSpaceFromBothEnds) {
  EXPECT_EQ(cdxtext::Trim(" \t\r\n QA \r\n"), "QA");
  EXPECT_EQ(cdxtext::Trim("a b"), "a b");
  EXPECT_EQ(cdxtext::Trim(" \t "), "");
}

TEST(TextUtil, FixedFieldsAreReadToTheirWidthAndWrittenPadded) {
  // A full field has no terminator: the read stops at its width.
  const char full[4] = {'A', 'B', 'C', 'D'};
  EXPECT_EQ(cdxtext::FixedText(full, sizeof full), "ABCD");
  // A terminator inside the width ends the text, so the 'X' after it is never read.
  const char shortField[4] = {'A', 'B', '\0', 'X'};
  EXPECT_EQ(cdxtext::FixedText(shortField, sizeof shortField), "AB");

  struct Case {
    const char* text;
    const char expected[5];
  } cases[] = {
      {"AB", {'A', 'B', 0, 0, '#'}},
      {"ABCDEF", {'A', 'B', 'C', 'D', '#'}},
      {"ABCD", {'A', 'B', 'C', 'D', '#'}},
      {nullptr, {0, 0, 0, 0, '#'}},
  };
  for (const Case& c : cases) {
    char field[5];
    std::memset(field, '#', sizeof field);
    // PutFixed pads short text with zeros to the width and cuts long text at the width without a
    // terminator. A null text gives an all-zero field. It never touches the fifth byte, which
    // stays '#'.
    cdxtext::PutFixed(field, 4, c.text);
    EXPECT_EQ(std::memcmp(field, c.expected, sizeof field), 0) << (c.text ? c.text : "(null)");
    // Reading the field back gives the first four characters of the input, which checks that
    // PutFixed and FixedText agree.
    EXPECT_EQ(cdxtext::FixedText(field, 4), std::string(c.text ? c.text : "").substr(0, 4));
  }
}

}  // namespace
