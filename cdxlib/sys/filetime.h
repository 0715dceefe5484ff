// Windows file times (FILETIME): 100 ns ticks since 1601-01-01 UTC, the
// times the remote file requests carry.
#pragma once
#include <cstdint>
#include <ctime>

// The ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// The file time of a time since 1970 (UTC), as stat gives it.
inline uint64_t FileTime_FromTimespec(const struct timespec& t) {
  return kFileTimeUnixEpoch + static_cast<uint64_t>(t.tv_sec) * 10000000ULL + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// Whole seconds since 1970 (UTC) of a file time; false for one before 1970.
inline bool FileTime_ToUnixSeconds(uint64_t fileTime, int64_t* seconds) {
  if (fileTime < kFileTimeUnixEpoch) return false;
  *seconds = static_cast<int64_t>((fileTime - kFileTimeUnixEpoch) / 10000000ULL);
  return true;
}
