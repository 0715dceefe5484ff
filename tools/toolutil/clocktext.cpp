/*
 * Formats the current real-time clock reading as local hours, minutes, seconds and milliseconds.
 */
#include "tools/toolutil/clocktext.h"

#include <cstdio>
#include <ctime>

namespace toolutil {

std::string ClockText() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[40];
  // Nanoseconds are truncated to milliseconds, so 987654321 ns prints as 987.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

}  // namespace toolutil
