// Seconds since 1970 of calendar fields read as UTC, for the tests of time
// stamps that count wall-clock time that way.
#pragma once
#include <cstdint>
#include <ctime>

namespace testsupport {

inline int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return int64_t(timegm(&t));
}

}  // namespace testsupport
