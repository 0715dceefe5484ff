/*
 * Tests the TimeStamp helpers: conversion from calendar fields, month lengths, alignment to a
 * period, millisecond arithmetic, comparison and differences, normalisation of out-of-range
 * calendar fields, subtraction of calendar fields, packing a duration into minutes, seconds and
 * milliseconds, and reading the clock. Expected seconds come from testsupport::UtcSeconds or the
 * runtime's timegm, so each result is checked against a conversion that is independent of the code
 * under test. The last two tests compare the day arithmetic with timegm on random stamps, and
 * check stamps past 2038 whose 32-bit seconds are negative but must behave as an unsigned count.
 */
#include "cdxlib/sys/timestamp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "support/utc_seconds.h"

namespace {

// Seconds of calendar fields read as UTC.
constexpr auto Utc = testsupport::UtcSeconds;

// Months are 1-based here. Fields that are not set, such as the day of the week, stay zero from
// the value-initialisation.
SystemTime St(int y, int mo, int d, int h, int mi, int s, int ms) {
  SystemTime st{};
  st.year = static_cast<uint16_t>(y);
  st.month = static_cast<uint16_t>(mo);
  st.day = static_cast<uint16_t>(d);
  st.hour = static_cast<uint16_t>(h);
  st.minute = static_cast<uint16_t>(mi);
  st.second = static_cast<uint16_t>(s);
  st.milliseconds = static_cast<uint16_t>(ms);
  return st;
}

// The microseconds default to 0, so most cases give only seconds and milliseconds.
TimeStamp Ts(int32_t s, int16_t ms, int16_t us = 0) { return TimeStamp{s, ms, us}; }

TEST(TimeStamp, ConversionFromCalendarLeavesNoStaleMicroseconds) {
  TimeStamp t{};
  t.microseconds = 777;  // must not survive
  Time_FromSystemTime(St(2000, 2, 29, 12, 0, 0, 250), &t);
  EXPECT_EQ(t.seconds, Utc(2000, 2, 29, 12, 0, 0));
  EXPECT_EQ(t.milliseconds, 250);
  EXPECT_EQ(t.microseconds, 0);
}

TEST(TimeStamp, LeapYearRule) {
  struct Case {
    int year, month, days;
  } cases[] = {{1900, 2, 28}, {2000, 2, 29},  {2004, 2, 29}, {2100, 2, 28}, {2023, 2, 28},
               {2023, 4, 30}, {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0}};
  // Month 0 and month 13 give 0 days. 1900 and 2100 are century years and not leap years, while
  // 2000 is a leap year because it divides by 400.
  for (const auto& c : cases) EXPECT_EQ(Time_DaysOfMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 1 mean February 2000 (29 days), and 0
  // means February 1900 (28 days).
  tm.tm_year = 100;
  tm.tm_mon = 1;
  EXPECT_EQ(Time_DaysInMonth(tm), 29);
  tm.tm_year = 0;
  EXPECT_EQ(Time_DaysInMonth(tm), 28);
}

TEST(TimeStamp, ArithmeticExamples) {
  // ten is 10:00:07 on 1 June 2021 and day is that midnight, so each expected second below is day
  // plus an offset. For example, 36010 is 10:00:10.
  const int32_t ten = static_cast<int32_t>(Utc(2021, 6, 1, 10, 0, 7));
  const int32_t day = static_cast<int32_t>(Utc(2021, 6, 1, 0, 0, 0));
  struct AlignCase {
    uint32_t period;
    int32_t seconds;
    int16_t ms;
  } aligns[] = {
      {10000, day + 36010, 0},    // 10:00:07.500 -> 10:00:10.000
      {3600000, day + 39600, 0},  // one hour on, aligned to the minute: 11:00:00
      {1000, day + 36008, 0},    {250, day + 36007, 750},
      {90000, day + 36060, 0},  // 10:01:37.500 aligned down to the minute
  };
  // Every case below is derived from this same start, so the results only fit if the alignment
  // leaves start unchanged. Each result is start plus one period, cut down to a boundary: a
  // multiple of the period below a minute, a whole minute above it. For 250 ms, 10:00:07.500 +
  // 0.250 gives 10:00:07.750.
  TimeStamp start = Ts(ten, 500, 123);
  for (const auto& c : aligns) {
    const TimeStamp* r = Time_AlignToPeriod(&start, c.period);
    EXPECT_EQ(r->seconds, c.seconds) << c.period;
    EXPECT_EQ(r->milliseconds, c.ms) << c.period;
    EXPECT_EQ(r->microseconds, 0) << c.period;
  }
  // A period of 0 hands back the pointer it was given.
  EXPECT_EQ(Time_AlignToPeriod(&start, 0), &start);

  TimeStamp t = Ts(12, 700);
  // 12.700 s + 1500 ms is 14.200 s; adding 799 ms then reaches 14.999 s without a carry.
  Time_AddMs(&t, 1500);
  EXPECT_EQ(t.seconds, 14);
  EXPECT_EQ(t.milliseconds, 200);
  Time_AddMs(&t, 799);
  EXPECT_EQ(t.seconds, 14);
  EXPECT_EQ(t.milliseconds, 999);
  // 2000000001 ms is 2000000 s plus 1 ms. Added to 14.999 s, the milliseconds carry one more
  // second, giving 14 + 2000001 s and 0 ms.
  Time_AddMs(&t, 2000000001);  // a sum beyond 16 bits of milliseconds and 2^31
  EXPECT_EQ(t.seconds, 14 + 2000001);
  EXPECT_EQ(t.milliseconds, 0);
  Time_AddMs(&t, -1);  // negative amounts borrow
  EXPECT_EQ(t.seconds, 14 + 2000000);
  EXPECT_EQ(t.milliseconds, 999);

  EXPECT_LT(Time_Compare(Ts(5, 100), Ts(5, 200)), 0);
  EXPECT_GT(Time_Compare(Ts(5, 200), Ts(5, 100)), 0);
  EXPECT_EQ(Time_Compare(Ts(5, 100, 1), Ts(5, 100, 999)), 0);
  // Microseconds are ignored. When the seconds differ, the result here is their difference, 7 - 5
  // = 2, even though the milliseconds make the gap 1.001 s.
  EXPECT_EQ(Time_Compare(Ts(7, 0), Ts(5, 999)), 2);
  // The widest differences (1970 against 2106, seconds read unsigned) keep
  // their sign: no overflow of the difference.
  EXPECT_GT(Time_Compare(Ts(-1, 0), Ts(0, 0)), 0);
  EXPECT_LT(Time_Compare(Ts(0, 0), Ts(-1, 0)), 0);

  // 10.005 s - 8.900 s = 1.105 s, which is 1105 ms. Swapping the arguments only flips the sign.
  EXPECT_EQ(Time_DiffMs(Ts(10, 5), Ts(8, 900)), 1105);
  EXPECT_EQ(Time_DiffMs(Ts(8, 900), Ts(10, 5)), -1105);
  // 10.005003 s - 8.900010 s = 1.104993 s, which is 1104993 µs.
  EXPECT_EQ(Time_DiffUs64(Ts(10, 5, 3), Ts(8, 900, 10)), 1104993);
  EXPECT_EQ(Time_DiffUs64(Ts(-1, 0), Ts(0, 0)), int64_t{UINT32_MAX} * 1000000);
}

TEST(TimeStamp, SecondsMicrosSplitAndCarry) {
  struct Case {
    int32_t s, us;
    int32_t seconds;
    int16_t ms, micro;
  } cases[] = {
      {100, 0, 100, 0, 0},           {100, 999999, 100, 999, 999}, {100, 1000000, 101, 0, 0},
      {100, 2500123, 102, 500, 123}, {100, -1, 99, 999, 999},
  };
  // The microsecond count is split into seconds, milliseconds and microseconds. For example,
  // 2500123 µs added to 100 s gives 102 s, 500 ms and 123 µs, and -1 µs borrows down to 99 s, 999
  // ms and 999 µs.
  for (const auto& c : cases) {
    TimeStamp t{};
    Time_FromSecondsMicros({c.s, c.us}, &t);
    EXPECT_EQ(t.seconds, c.seconds) << c.us;
    EXPECT_EQ(t.milliseconds, c.ms) << c.us;
    EXPECT_EQ(t.microseconds, c.micro) << c.us;
  }
}

TEST(TimeStamp, MakeSecondsNormalisesOutOfRangeFields) {
  struct Case {
    int year, mon0, mday, hour, min, sec;
    int eyear, emon0, emday;
  } cases[] = {
      {2001, 1, 31, 0, 0, 0, 2001, 2, 3},     // 31 February, non-leap: 3 March
      {2000, 1, 31, 0, 0, 0, 2000, 2, 2},     // leap year: 2 March
      {2001, 0, 0, 0, 0, 0, 2000, 11, 31},    // day 0 borrows from December
      {2001, -1, 15, 0, 0, 0, 2000, 11, 15},  // month -1
      {2001, 12, 1, 0, 0, 0, 2002, 0, 1},     // month 12
      {2001, 0, 1, 0, 0, -1, 2000, 11, 31},   // second -1 at new year
      {2001, 0, 1, 48, 0, 0, 2001, 0, 3},    {2001, 0, -400, 0, 0, 0, 1999, 10, 27},
  };
  for (const auto& c : cases) {
    struct tm tm {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.mon0;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    // timegm runs on a copy, so ref holds the normalised fields that the code under test must also
    // write back into tm.
    struct tm ref = tm;
    const int64_t expect = timegm(&ref);
    EXPECT_EQ(Time_MakeSeconds(&tm), expect) << c.year << "/" << c.mon0 << "/" << c.mday;
    EXPECT_EQ(tm.tm_year + 1900, c.eyear);
    EXPECT_EQ(tm.tm_mon, c.emon0);
    // Day -400 of January 2001 is 400 days before 31 December 2000. The first 366 days reach 31
    // December 1999, and 34 more reach 27 November 1999.
    EXPECT_EQ(tm.tm_mday, c.emday);
    // The seconds are normalised too, for example a second of -1 becomes 59 of the minute before.
    EXPECT_EQ(tm.tm_sec, ref.tm_sec);
  }
  struct tm early {};
  early.tm_year = 60;  // 1960: whole years before 1970 count no days
  early.tm_mon = 1;
  early.tm_mday = 2;
  // 2 February counts 31 days of January plus one day from 1 January 1970, so the result is (31 +
  // 1) × 86400.
  EXPECT_EQ(Time_MakeSeconds(&early), (31 + 1) * 86400);
}

TEST(TimeStamp, SubtractFields) {
  const TimeStamp t = Ts(static_cast<int32_t>(Utc(2020, 3, 31, 1, 0, 0)), 321, 55);
  // The fields read as years, months, days, hours, minutes and seconds, which both cases bear out.
  // One month back from 31 March 2020 is 31 February, which rolls over to 2 March; two hours back
  // from 01:00 then gives 1 March 23:00.
  const TimeStamp* r = Time_SubtractFields(t, TimeFields{0, 1, 0, 2, 0, 0});
  // 31 February 2020 at -1 hour: 1 March 2020 23:00 of the day before 2 March.
  EXPECT_EQ(r->seconds, Utc(2020, 3, 1, 23, 0, 0));
  // Milliseconds are kept, while microseconds are dropped.
  EXPECT_EQ(r->milliseconds, 321);
  EXPECT_EQ(r->microseconds, 0);
  r = Time_SubtractFields(t, TimeFields{1, 0, 0, 0, 0, 1});
  EXPECT_EQ(r->seconds, Utc(2019, 3, 31, 0, 59, 59));
}

TEST(TimeStamp, PackedPeriod) {
  struct Case {
    uint32_t ms;
    int minutes, seconds, millis;
  } cases[] = {
      {20000000, 99, 20, 0}, {61001, 1, 1, 1}, {0, 0, 0, 0}, {5939999, 98, 59, 999}, {UINT32_MAX, 99, 47, 295}};
  // Minutes stop at 99 while seconds and milliseconds keep the remainder. For example, 20000000 ms
  // is 333 min 20 s, which packs as 99:20.000, and UINT32_MAX ms is 71582 min 47.295 s, which
  // packs as 99:47.295.
  for (const auto& c : cases) {
    PackedPeriod p{};
    Time_MsToPeriod(&p, c.ms);
    EXPECT_EQ(p.minutes, c.minutes) << c.ms;
    EXPECT_EQ(p.seconds, c.seconds) << c.ms;
    EXPECT_EQ(p.milliseconds, c.millis) << c.ms;
  }
}

TEST(TimeStamp, NowReadsTheLocalWallClock) {
  TimeStamp a{};
  a.microseconds = 9;
  TimeStamp* r = Time_NowLocal(&a);
  EXPECT_EQ(r, &a);
  EXPECT_EQ(a.microseconds, 0);
  EXPECT_GE(a.milliseconds, 0);
  EXPECT_LT(a.milliseconds, 1000);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The stamp holds local wall-clock time counted as if it were UTC, so timegm of the local fields
  // is the value to compare with, within 5 seconds.
  const int64_t wall = timegm(&local);
  EXPECT_LE(std::llabs(a.seconds - wall), 5);
  // Without a buffer the call still returns a usable stamp.
  TimeStamp* st = Time_NowLocal(nullptr);
  EXPECT_NE(st, nullptr);
  EXPECT_LE(std::llabs(st->seconds - wall), 5);
}

// The day arithmetic against the runtime's UTC conversion over the range
// a 32-bit stamp covers.
TEST(TimeStamp, DayArithmeticMatchesTimegmOver1970To2037) {
  // A fixed seed makes every run test the same stamps.
  std::mt19937 rng(20240229);
  const int32_t lo = 0, hi = static_cast<int32_t>(Utc(2037, 12, 31, 23, 59, 59));
  std::uniform_int_distribution<int32_t> pick(lo, hi);
  for (int i = 0; i < 20000; ++i) {
    // The first two rounds test the ends of the range, 0 and the last second of 2037.
    const int32_t s = i < 2 ? (i == 0 ? lo : hi) : pick(rng);
    struct tm tm = *Time_GmTime(s);
    TimeStamp t{};
    Time_FromSystemTime(St(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0), &t);
    // Calendar fields from Time_GmTime must convert back to the same second.
    ASSERT_EQ(t.seconds, s) << "round trip of " << s;
    struct tm copy = tm;
    ASSERT_EQ(Time_MakeSeconds(&copy), s);
    // Shift the day by an arbitrary amount and compare normalisation.
    struct tm shifted = tm;
    // The day is moved by -400 to 399 and the month by -15 to 14, so both fields overflow in
    // either direction before normalisation.
    shifted.tm_mday += static_cast<int>(pick(rng) % 800) - 400;
    shifted.tm_mon += static_cast<int>(pick(rng) % 30) - 15;
    struct tm ref = shifted;
    const int64_t expect = timegm(&ref);
    // The shifted date may fall before 1970, and those cases are skipped.
    if (ref.tm_year < 70) continue;  // before 1970 the own conversion stops at 1970
    ASSERT_EQ(Time_MakeSeconds(&shifted), expect);
    ASSERT_EQ(shifted.tm_mday, ref.tm_mday);
    ASSERT_EQ(shifted.tm_mon, ref.tm_mon);
    // The month length of the normalised fields must match the length given for the same year and
    // 1-based month.
    ASSERT_EQ(Time_DaysInMonth(shifted), Time_DaysOfMonth(ref.tm_year + 1900, ref.tm_mon + 1));
  }
}

// Stamps after 2038-01-19 03:14:07 wrap to negative seconds; the calendar
// reads them as an unsigned count (to 2106), so ordering, differences and
// alignment must read them the same way: the scanner's schedule crosses
// that second like any other.
TEST(TimeStamp, StampsPast2038ReadAsTheUnsignedCount) {
  TimeStamp before{}, after{};
  Time_FromSystemTime(St(2038, 1, 19, 3, 14, 7, 900), &before);
  Time_FromSystemTime(St(2038, 1, 19, 3, 14, 8, 100), &after);
  // 03:14:07 is INT32_MAX seconds, and the next second wraps negative. The two stamps are 200 ms
  // apart across that wrap.
  ASSERT_EQ(before.seconds, INT32_MAX);
  ASSERT_LT(after.seconds, 0);
  EXPECT_GT(Time_Compare(after, before), 0);
  EXPECT_LT(Time_Compare(before, after), 0);
  EXPECT_EQ(Time_DiffMs(after, before), 200);
  EXPECT_EQ(Time_DiffUs64(after, before), 200000);
  TimeStamp t = before;
  // Adding 200 ms carries across the wrap and lands exactly on after.
  Time_AddMs(&t, 200);
  EXPECT_EQ(Time_Compare(t, after), 0);

  // 2040-03-01 10:00:07.500 aligns to 10:00:10.000 and, for an hour, to
  // 11:00:00.000 of the same wall-clock day.
  TimeStamp late{};
  Time_FromSystemTime(St(2040, 3, 1, 10, 0, 7, 500), &late);
  // The 2040 stamp is negative as a signed count. Reading the aligned seconds back through
  // Time_GmTime checks that alignment worked on the unsigned count.
  ASSERT_LT(late.seconds, 0);
  const struct {
    uint32_t period;
    int hour, minute, second;
  } cases[] = {{10000, 10, 0, 10}, {3600000, 11, 0, 0}, {60000, 10, 1, 0}};
  for (const auto& c : cases) {
    const TimeStamp a = *Time_AlignToPeriod(&late, c.period);
    const struct tm tm = *Time_GmTime(a.seconds);
    EXPECT_EQ(tm.tm_year + 1900, 2040) << c.period;
    EXPECT_EQ(tm.tm_mon, 2) << c.period;
    EXPECT_EQ(tm.tm_mday, 1) << c.period;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.period;
    EXPECT_EQ(tm.tm_min, c.minute) << c.period;
    EXPECT_EQ(tm.tm_sec, c.second) << c.period;
    EXPECT_EQ(a.milliseconds, 0) << c.period;
  }
}

}  // namespace
