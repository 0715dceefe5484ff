/*
 * Keeps one series of time-stamped files in a directory. The current file is named prefix +
 * YYMMDD_HHMMSS start stamp + suffix; on close it is renamed to carry a start and an end stamp, or
 * it is deleted. All state sits in one process-wide Series reached through S() and guarded by its
 * mutex. TsFile_Open must set the directory before TsFile_CreateCurrent, TsFile_OpenNewest or
 * TsFile_PurgeOlder have anything to work on. Bytes reach the file either directly through
 * TsFile_Write, or through an optional Writer: its thread drains a ring of slots backed by a byte
 * buffer into the file at each request's offset.
 */
#include "cdxlib/records/tsfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cdxlib/sys/fileutil.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/sys/timestamp.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

// Length of one stamp with its separator: six date digits, one separator, six time digits.
constexpr size_t kStampLen = 13;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A stamp's date and time may be split by '_' or '.', although TsFile_FormatStamp always writes
// '_'.
bool IsStampSeparator(char c) { return c == '_' || c == '.'; }

// The caller must make sure that p holds n readable characters.
bool AllDigits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!IsDigit(p[i])) return false;
  return true;
}

// Length of the name without the suffix, or -1 when it does not end in it.
ptrdiff_t StemLength(const char* name, const char* suffix) {
  if (!name) return -1;
  const size_t n = strlen(name);
  const size_t s = suffix ? strlen(suffix) : 0;
  // The suffix compares without case, so "a.DAT" with suffix ".dat" gives 1. A null or empty
  // suffix makes the whole name the stem.
  if (n < s || (s && strcasecmp(name + n - s, suffix) != 0)) return -1;
  return static_cast<ptrdiff_t>(n - s);
}

// One stamp (6 digits, an optional separator, 6 digits) that ends at `end`:
// where it starts, or -1.
ptrdiff_t StampEndingAt(const char* name, ptrdiff_t end) {
  // Needs 12 characters before end. For example, "x240131_235959" with end 14 has time digits at
  // 8..13; name[7] is '_', so dateEnd becomes 7, the date digits sit at 1..6, and the result is 1.
  if (end < 12 || !AllDigits(name + end - 6, 6)) return -1;
  ptrdiff_t dateEnd = end - 6;
  // The separator is optional, so a stamp found here is 12 or 13 characters long.
  if (IsStampSeparator(name[dateEnd - 1])) --dateEnd;
  if (dateEnd < 6 || !AllDigits(name + dateEnd - 6, 6)) return -1;
  return dateEnd - 6;
}

// The seconds of YYMMDD (p) and HHMMSS (q), checked as a calendar time.
bool StampSeconds(const char* p, const char* q, int32_t* seconds) {
  if (!AllDigits(p, 6) || !AllDigits(q, 6)) return false;
  auto num = [](const char* at) { return (at[0] - '0') * 10 + (at[1] - '0'); };
  const int yy = num(p), month = num(p + 2), day = num(p + 4);
  const int hour = num(q), minute = num(q + 2), second = num(q + 4);
  // Two-digit years pivot at 70: 69 reads as 2069 and 70 as 1970.
  const int year = yy < 70 ? 2000 + yy : 1900 + yy;
  // Impossible dates are rejected before conversion. For example, 230230 fails because day 30
  // exceeds the count Time_DaysOfMonth gives for that February.
  if (month < 1 || month > 12 || day < 1 || day > Time_DaysOfMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const int64_t s = Time_MakeSeconds(&t);
  // Stamps from 2038 on lie beyond a TimeStamp's seconds; they read as the
  // unsigned count the calendar uses.
  *seconds = static_cast<int32_t>(static_cast<uint32_t>(s));
  return true;
}

// Parses the stamp region [p, end): one or two stamps. False when it is
// neither.
bool ParseStampRegion(const char* p, const char* end, int32_t* first, int32_t* second, bool* closed) {
  // Reads one stamp and moves `at` past it, so the caller learns where a second stamp would begin.
  // At least 12 characters must remain, or 13 when a separator follows the date.
  auto one = [](const char*& at, const char* limit, int32_t* out) {
    if (limit - at < 12) return false;
    const char* date = at;
    at += 6;
    if (IsStampSeparator(*at)) ++at;
    if (limit - at < 6) return false;
    const char* time = at;
    at += 6;
    return StampSeconds(date, time, out);
  };
  const char* at = p;
  // For "240131_000000_240201_120000", the first stamp takes 13 characters and the '_' at index 13
  // is skipped. The second stamp then takes 13 and ends exactly at end, so closed becomes true.
  if (!one(at, end, first)) return false;
  *closed = false;
  if (at == end) return true;
  if (IsStampSeparator(*at)) ++at;
  // Any text after the second stamp rejects the whole region, so such a name does not match.
  if (!one(at, end, second) || at != end) return false;
  *closed = true;
  return true;
}

// One queued request: count bytes at a buffer position, bound for a file offset. count is stored
// last with release order, so a nonzero count tells the thread the other fields are set; the
// thread stores 0 to give the slot back.
struct Slot {
  std::atomic<uint32_t> count{0};  // 0: free
  uint32_t position = 0;           // in the data buffer
  int64_t offset = 0;              // in the file
};

// Shared by queuing callers and the writer thread. head is advanced only by QueueOne and tail only
// by DrainRing. pending has one flag per buffer byte, set while that byte waits to be written, so
// a new request cannot overwrite bytes that have not yet been written.
struct Writer {
  std::unique_ptr<Slot[]> ring;
  uint32_t capacity = 0;
  std::unique_ptr<uint8_t[]> buffer;
  std::unique_ptr<std::atomic<uint8_t>[]> pending;
  uint32_t bufferSize = 0;
  // Longest wait between drains when nothing posts wake; TsFile_StartWriter turns 0 into 1.
  uint32_t periodSeconds = 1;
  uint32_t head = 0;  // next slot the caller fills
  uint32_t tail = 0;  // next slot the thread writes
  // Posted by queuing and waiting callers so the thread drains before its period ends.
  sem_t wake;
  std::atomic<bool> stop{false};
  // The first write error as a platform code, or 0. Later errors are dropped until this one is
  // taken.
  std::atomic<uint32_t> heldError{0};
  // Counts write batches, not requests: joined requests count once.
  std::atomic<uint64_t> writes{0};
  std::thread thread;
};

// TsFile_Close fills the last* fields, which let TsFile_Reopen move the closed file back and
// restore its offsets.
struct Series {
  std::mutex mu;
  std::string directory;
  std::string prefix;
  std::string suffix;
  int fd = -1;
  std::string currentName;  // full path of the open file
  int32_t start = 0;
  int64_t offset = 0;      // current write offset
  int64_t highest = 0;     // highest offset written
  std::string lastClosed;  // full path of the file closed last, and its
  std::string lastOpen;    // open name and offset
  int64_t lastOffset = 0;
  int64_t lastHighest = 0;
  std::unique_ptr<Writer> writer;
};

Series& S() {
  static Series* s = new Series;  // the writer thread may outlive main()
  return *s;
}

// For example, directory "/d", prefix "ts" and suffix ".log" with a start that formats as
// 240131_235959 give "/d/ts240131_235959.log".
std::string OpenName(const Series& s, int32_t start) {
  return s.directory + "/" + s.prefix + TsFile_FormatStamp(start) + s.suffix;
}

// The closed form joins both stamps with '_', as in "/d/ts240131_000000_240201_120000.log". The
// start text is copied into name before the second call reuses the static buffer.
std::string ClosedName(const Series& s, int32_t start, int32_t end) {
  std::string name = s.directory + "/" + s.prefix + TsFile_FormatStamp(start) + "_";
  return name + TsFile_FormatStamp(end) + s.suffix;
}

// Rename that refuses to replace an existing target (as a move of files
// does on the system's other platforms): 0 or -1 with the error set.
int MoveNoReplace(const std::string& from, const std::string& to) {
  // EINVAL or ENOSYS mean the flag or the call is unsupported here. Every other error, EEXIST
  // included, is returned.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return plat::FailErrno(errno), -1;
  // A file system without the flag: a link fails when the target exists.
  if (link(from.c_str(), to.c_str()) != 0) return plat::FailErrno(errno), -1;
  // Once both names exist the source is dropped; the unlink result does not change the 0 returned.
  unlink(from.c_str());
  return 0;
}

// pwrite leaves the descriptor's file position unchanged; every offset comes from the caller.
// Returns 0 or an errno value.
int WriteAll(int fd, const uint8_t* data, size_t length, int64_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written with no error is reported as ENOSPC.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// Sets or clears an open-file-description lock on the single byte at offset; F_OFD_SETLKW waits
// while another holder has it.
void LockByte(int fd, int64_t offset, bool lock) {
  struct flock fl = {};
  fl.l_type = lock ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  // The lock is advisory; a file that cannot be locked is still written.
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
  }
}

// Writes every ready request, joining the ones that continue each other.
void DrainRing(Writer& w) {
  Series& s = S();
  for (;;) {
    Slot& first = w.ring[w.tail];
    const uint32_t count = first.count.load(std::memory_order_acquire);
    if (count == 0) return;
    // Joins the following slots while each one starts where the run ends, both in the file and in
    // the buffer. For example, (position 0, offset 100, 10 bytes) and (10, 110, 5) become one
    // 15-byte write at offset 100.
    uint32_t total = count;
    uint32_t used = 1;
    // used stays below capacity, so a run never wraps onto its own first slot.
    while (used < w.capacity) {
      Slot& next = w.ring[(w.tail + used) % w.capacity];
      const uint32_t n = next.count.load(std::memory_order_acquire);
      if (n == 0 || next.offset != first.offset + total || next.position != first.position + total ||
          next.position + n > w.bufferSize)
        break;
      total += n;
      ++used;
    }
    // The descriptor is read under the mutex, but the write runs without it, so TsFile_Write and
    // TsFile_QueueWrite are not held up meanwhile. Callers that close or swap the descriptor first
    // wait for the ring to empty.
    int fd;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      fd = s.fd;
    }
    // With no file open, the batch is released unwritten and recorded as EBADF.
    int err = EBADF;
    if (fd >= 0) {
      LockByte(fd, first.offset, true);
      err = WriteAll(fd, w.buffer.get() + first.position, total, first.offset);
      LockByte(fd, first.offset, false);
    }
    w.writes.fetch_add(1, std::memory_order_relaxed);
    if (err) {
      uint32_t none = 0;
      // Keeps only the first error: the exchange succeeds only while heldError is 0.
      w.heldError.compare_exchange_strong(none, plat::FromErrno(err));
    }
    // Byte flags are cleared before the slots are freed, both with release order. A queuer's
    // acquire loads therefore see the space free only after this write has returned.
    for (uint32_t i = 0; i < total; ++i) w.pending[first.position + i].store(0, std::memory_order_release);
    for (uint32_t i = 0; i < used; ++i) w.ring[(w.tail + i) % w.capacity].count.store(0, std::memory_order_release);
    w.tail = (w.tail + used) % w.capacity;
  }
}

// Sleeps until wake is posted or periodSeconds pass, then drains. sem_timedwait takes an absolute
// CLOCK_REALTIME deadline, so the deadline is rebuilt on each turn.
void WriterThread(Writer* w) {
  for (;;) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += w->periodSeconds;
    while (sem_timedwait(&w->wake, &until) != 0 && errno == EINTR) {
    }
    DrainRing(*w);
    // A second drain after stop is seen writes requests queued between the first drain and the
    // flag.
    if (w->stop.load()) {
      DrainRing(*w);
      return;
    }
  }
}

// Reports the held error once: -1 with it, or 0.
int TakeHeldError(Writer& w) {
  // The exchange clears the error as it reads it, so each held error reaches one caller only.
  const uint32_t e = w.heldError.exchange(0);
  if (e == 0) return 0;
  plat::Fail(e);
  return -1;
}

// Checks the slots in index order. For each slot still filled, it posts wake and sleeps 1 ms until
// the thread frees it. It leaves any held error in place.
void WaitRingEmpty(Writer& w) {
  for (uint32_t i = 0; i < w.capacity; ++i)
    while (w.ring[i].count.load(std::memory_order_acquire) != 0) {
      sem_post(&w.wake);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Queues one request whose bytes do not wrap around the buffer's end.
void QueueOne(Writer& w, const uint8_t* data, uint32_t length, int64_t offset) {
  // The buffer is addressed by file offset modulo its size: with bufferSize 4096, offset 5000
  // lands at position 904.
  const uint32_t position = static_cast<uint32_t>(offset % w.bufferSize);
  Slot& slot = w.ring[w.head];
  for (;;) {
    // Waits while the head slot is still filled or any target byte still waits to be written,
    // posting wake so the thread drains meanwhile.
    bool busy = slot.count.load(std::memory_order_acquire) != 0;
    for (uint32_t i = 0; !busy && i < length; ++i) busy = w.pending[position + i].load(std::memory_order_acquire);
    if (!busy) break;
    sem_post(&w.wake);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Requires position + length <= bufferSize, which the split in TsFile_QueueWrite provides.
  memcpy(w.buffer.get() + position, data, length);
  for (uint32_t i = 0; i < length; ++i) w.pending[position + i].store(1, std::memory_order_relaxed);
  slot.position = position;
  slot.offset = offset;
  // Storing the count last publishes the position, the offset and the copied bytes to the thread.
  slot.count.store(length, std::memory_order_release);
  w.head = (w.head + 1) % w.capacity;
  sem_post(&w.wake);
}

// The caller holds s.mu. offset and highest are kept; each caller resets or saves them.
void CloseCurrentLocked(Series& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.currentName.clear();
}

}  // namespace

// ---------------------------------------------------------------- stamps

const char* TsFile_FormatStamp(int32_t seconds) {
  // Returns one static buffer that each call overwrites, so a result must be copied before the
  // next call.
  static char text[32];
  const struct tm* t = Time_GmTime(seconds);
  // tm_year % 100 keeps two digits: 2024 is tm_year 124, written as 24.
  snprintf(text, sizeof text, "%02d%02d%02d_%02d%02d%02d", t->tm_year % 100, t->tm_mon + 1, t->tm_mday, t->tm_hour,
           t->tm_min, t->tm_sec);
  return text;
}

// Accepts only the 13-character stamp right before the suffix, with a separator at index 6. For
// "ts240131_235959.log" the stem is 15 and p points at "240131". A closed name yields its end
// stamp.
int TsFile_ParseStamp(const char* fileName, const char* suffix, int32_t* seconds) {
  const ptrdiff_t stem = StemLength(fileName, suffix);
  if (stem < static_cast<ptrdiff_t>(kStampLen) || !seconds) return 0;
  const char* p = fileName + stem - kStampLen;
  if (!IsStampSeparator(p[6])) return 0;
  return StampSeconds(p, p + 7, seconds) ? 1 : 0;
}

// Points at the first stamp of the trailing stamp region: the start stamp of a closed name, or the
// only stamp. Because separators are optional, 24 trailing digits read as two stamps.
const char* Fs_FindNameStamp(const char* fileName, const char* suffix) {
  const ptrdiff_t stem = StemLength(fileName, suffix);
  if (stem < 12) return nullptr;
  const ptrdiff_t last = StampEndingAt(fileName, stem);
  if (last < 0) return nullptr;
  // A closed file's start stamp before the end stamp, with or without a
  // separator between them.
  ptrdiff_t before = last;
  if (before > 0 && IsStampSeparator(fileName[before - 1])) {
    const ptrdiff_t s = StampEndingAt(fileName, before - 1);
    if (s >= 0) return fileName + s;
  }
  // Two stamps with nothing between them.
  const ptrdiff_t s = StampEndingAt(fileName, before);
  if (s >= 0) return fileName + s;
  // A single stamp.
  return fileName + last;
}

bool Fs_HasNameStamp(const char* fileName, const char* suffix) { return Fs_FindNameStamp(fileName, suffix) != nullptr; }

// Reads the stamp at the start of stamp, with or without its separator, and ignores the rest. The
// pointer from Fs_FindNameStamp therefore parses as the start stamp.
int Fs_ParseFirstStamp(const char* stamp, int32_t* seconds) {
  if (!stamp || !seconds) return 0;
  const size_t n = strnlen(stamp, 13);
  if (n < 12) return 0;
  const char* time = stamp + 6;
  if (IsStampSeparator(*time)) ++time;
  if (strnlen(time, 6) < 6) return 0;
  return StampSeconds(stamp, time, seconds) ? 1 : 0;
}

// Any entry with the suffix and a stamp counts, whatever its prefix. Returns 1 and copies the
// name, cut to nameSize - 1 characters; returns 0 when nothing matches and -1 on other listing
// errors. On a tie, the entry listed first is kept.
int Fs_FindNewestStamped(const char* directory, char* name, size_t nameSize, const char* suffix) {
  DirList* list = Fs_OpenDirList(directory);
  // kErrNoMoreFiles from the open is taken as no match and returns 0.
  if (!list) return plat::GetLastError() == plat::kErrNoMoreFiles ? 0 : -1;
  std::string best;
  int32_t bestTime = 0;
  bool found = false;
  while (const char* entry = Fs_NextDirEntry(list)) {
    const char* stamp = Fs_FindNameStamp(entry, suffix);
    int32_t t;
    if (!stamp || !Fs_ParseFirstStamp(stamp, &t)) continue;
    // Stamps compare as the calendar reads them (unsigned seconds).
    if (!found || static_cast<uint32_t>(t) > static_cast<uint32_t>(bestTime)) {
      best = entry;
      bestTime = t;
      found = true;
    }
  }
  Fs_CloseDirList(list);
  if (!found) return 0;
  if (name && nameSize) {
    const size_t n = std::min(best.size(), nameSize - 1);
    memcpy(name, best.data(), n);
    name[n] = 0;
  }
  return 1;
}

// ---------------------------------------------------------------- series

int TsFile_Open(const char* directoryName, const char* path, const char* subdirectory, const char* suffix,
                const char* prefix) {
  // The prefix and the suffix become part of every file name of the series.
  if (plat::CheckPlainName(prefix) != 0 || plat::CheckPlainName(suffix) != 0) return -1;
  // An explicit path wins. Otherwise the directory is the one Dir_Resolve gives for the logical
  // name, plus an optional subdirectory.
  std::string dir;
  if (path && *path) {
    dir = path;
  } else {
    const char* base = directoryName ? Dir_Resolve(directoryName) : nullptr;
    if (!base || !*base) return plat::Fail(plat::kErrInvalidParameter), -1;
    dir = base;
    if (subdirectory && *subdirectory) dir += "/" + std::string(subdirectory);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are trimmed so names join with one '/'. MakeDirectories runs before any state
  // changes, so on failure the previous series stays as it was.
  if (plat::MakeDirectories(dir) != 0) return -1;
  Series& s = S();
  if (s.writer) WaitRingEmpty(*s.writer);  // a held error stays for the writer's caller
  std::lock_guard<std::mutex> lock(s.mu);
  // The current file is closed without a rename and stays on disk under its open name.
  CloseCurrentLocked(s);
  s.directory = dir;
  s.prefix = prefix ? prefix : "";
  s.suffix = suffix ? suffix : "";
  // Clearing lastClosed means TsFile_Reopen cannot bring back a file of the former directory.
  s.lastClosed.clear();
  s.offset = s.highest = 0;
  return 0;
}

const char* TsFile_Directory() { return S().directory.c_str(); }
const char* TsFile_CurrentName() { return S().currentName.c_str(); }

int TsFile_CreateCurrent(int32_t start) {
  Series& s = S();
  if (s.directory.empty()) return plat::Fail(plat::kErrInvalidHandle), -1;
  if (s.writer) WaitRingEmpty(*s.writer);  // a held error stays for the writer's caller
  std::lock_guard<std::mutex> lock(s.mu);
  CloseCurrentLocked(s);
  const std::string name = OpenName(s, start);
  // O_TRUNC empties an existing file with the same start stamp. O_DSYNC makes each write wait
  // until its data reaches the device.
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0666);
  if (fd < 0) return plat::FailErrno(errno), -1;
  s.fd = fd;
  s.currentName = name;
  s.start = start;
  s.offset = s.highest = 0;
  return 0;
}

// Writes synchronously at the series offset under the mutex and returns the length; the writer
// ring is bypassed.
int TsFile_Write(const void* buffer, uint32_t length) {
  Series& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd < 0) return plat::Fail(plat::kErrInvalidHandle), -1;
  if (length && !buffer) return plat::Fail(plat::kErrInvalidParameter), -1;
  // offset moves only after a full write, so a failed write leaves it where it was.
  if (const int err = WriteAll(s.fd, static_cast<const uint8_t*>(buffer), length, s.offset))
    return plat::FailErrno(err), -1;
  s.offset += length;
  if (s.offset > s.highest) s.highest = s.offset;
  return static_cast<int>(length);
}

// A null start keeps the stamp given at creation. A null end deletes the open file instead of
// renaming it into the series.
int TsFile_Close(const int32_t* start, const int32_t* end, int readOnly) {
  Series& s = S();
  if (s.writer) WaitRingEmpty(*s.writer);  // a held error stays for the writer's caller
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd < 0) return plat::Fail(plat::kErrInvalidHandle), -1;
  // Name and offsets are copied first, because CloseCurrentLocked clears the name.
  const std::string openName = s.currentName;
  const int64_t offset = s.offset, highest = s.highest;
  const int32_t startTime = start ? *start : s.start;
  CloseCurrentLocked(s);
  if (!end) {
    if (unlink(openName.c_str()) != 0) return plat::FailErrno(errno), -1;
    return 0;
  }
  const std::string closed = ClosedName(s, startTime, *end);
  // If the rename fails, the file stays under its open name with no descriptor and nothing is
  // saved for TsFile_Reopen.
  if (MoveNoReplace(openName, closed) != 0) return -1;
  if (readOnly) {
    struct stat st;
    // Removes every write bit; stat and chmod failures are ignored.
    if (stat(closed.c_str(), &st) == 0) chmod(closed.c_str(), st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  }
  s.lastClosed = closed;
  s.lastOpen = openName;
  s.lastOffset = offset;
  s.lastHighest = highest;
  s.start = startTime;
  return 0;
}

// Undoes the last close: restores owner write permission, renames the file back to its open name
// and resumes at the saved offset. Clearing lastClosed allows this once per close.
int TsFile_Reopen() {
  Series& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.lastClosed.empty()) return plat::Fail(plat::kErrFileNotFound), -1;
  struct stat st;
  if (stat(s.lastClosed.c_str(), &st) != 0) return plat::FailErrno(errno), -1;
  chmod(s.lastClosed.c_str(), st.st_mode | S_IWUSR);
  if (MoveNoReplace(s.lastClosed, s.lastOpen) != 0) return -1;
  const int fd = open(s.lastOpen.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  if (fd < 0) return plat::FailErrno(errno), -1;
  // The current file is closed only after the reopened one has a descriptor, so any earlier
  // failure keeps it.
  CloseCurrentLocked(s);
  s.fd = fd;
  s.currentName = s.lastOpen;
  s.offset = s.lastOffset;
  s.highest = s.lastHighest;
  s.lastClosed.clear();
  return 0;
}

// Only open-form names count: the prefix (any case), one 13-character stamp, then the suffix; the
// latest start wins. With prefix "ts", "ts240131_000000.log" has stem 15 = 2 + 13 and is kept,
// while its longer closed form is skipped.
int TsFile_OpenNewest(char* name, size_t nameSize) {
  Series& s = S();
  if (s.directory.empty()) return plat::Fail(plat::kErrInvalidHandle), -1;
  DirList* list = Fs_OpenDirList(s.directory.c_str());
  if (!list) return plat::GetLastError() == plat::kErrNoMoreFiles ? (plat::Fail(plat::kErrFileNotFound), -1) : -1;
  std::string best;
  int32_t bestStart = 0;
  while (const char* entry = Fs_NextDirEntry(list)) {
    const ptrdiff_t stem = StemLength(entry, s.suffix.c_str());
    if (stem != static_cast<ptrdiff_t>(s.prefix.size() + kStampLen)) continue;
    if (strncasecmp(entry, s.prefix.c_str(), s.prefix.size()) != 0) continue;
    const char* stamp = entry + s.prefix.size();
    int32_t t;
    if (!IsStampSeparator(stamp[6]) || !StampSeconds(stamp, stamp + 7, &t)) continue;
    if (best.empty() || static_cast<uint32_t>(t) > static_cast<uint32_t>(bestStart)) {
      best = entry;
      bestStart = t;
    }
  }
  Fs_CloseDirList(list);
  if (best.empty()) return plat::Fail(plat::kErrFileNotFound), -1;
  const std::string full = s.directory + "/" + best;
  struct stat st;
  if (stat(full.c_str(), &st) != 0) return plat::FailErrno(errno), -1;
  chmod(full.c_str(), st.st_mode | S_IWUSR);
  const int fd = open(full.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  if (fd < 0) return plat::FailErrno(errno), -1;
  // The header is read through a duplicate descriptor in its own FILE, so fclose leaves fd open.
  // Both share one file position, and later writes give explicit offsets.
  const int checkFd = dup(fd);
  FILE* f = checkFd >= 0 ? fdopen(checkFd, "rb") : nullptr;
  if (!f) {
    const int e = errno;
    if (checkFd >= 0) close(checkFd);
    close(fd);
    return plat::FailErrno(e), -1;
  }
  const int64_t checked = Fs_CheckLogHeader(f);
  // Fs_CheckLogHeader's error code is saved before fclose runs.
  const uint32_t checkError = plat::GetLastError();
  fclose(f);
  if (checked < 0) {
    close(fd);
    plat::Fail(checkError);
    return -1;
  }
  // The scan and the check run without the mutex; it is held only to swap in the descriptor.
  if (s.writer) WaitRingEmpty(*s.writer);  // a held error stays for the writer's caller
  std::lock_guard<std::mutex> lock(s.mu);
  CloseCurrentLocked(s);
  s.fd = fd;
  s.currentName = full;
  s.start = bestStart;
  // Writing resumes at the file size that stat reported.
  s.offset = s.highest = st.st_size;
  if (name && nameSize) snprintf(name, nameSize, "%s", best.c_str());
  // Clears any error state left by the scan and the checks, so a success reports none.
  plat::SetLastError(0);
  errno = 0;
  return 0;
}

// Deletes series files whose end stamp, or start stamp for an open name, is older than now minus
// ageSeconds, and returns the count. With now 1000000 and ageSeconds 3600 the limit is 996400, so
// a file ending at 996399 is deleted.
int TsFile_PurgeOlder(int32_t ageSeconds, const char* suffix) {
  Series& s = S();
  if (s.directory.empty()) return 0;
  const std::string sfx = suffix ? suffix : s.suffix;
  // Now and the stamps compare as unsigned 32-bit seconds widened to 64 bits, so stamps past 2038
  // still order after earlier ones.
  const int64_t limit = static_cast<int64_t>(static_cast<uint32_t>(Time_NowLocal(nullptr)->seconds)) - ageSeconds;
  DirList* list = Fs_OpenDirList(s.directory.c_str());
  if (!list) return 0;
  std::vector<std::string> doomed;
  while (const char* entry = Fs_NextDirEntry(list)) {
    const ptrdiff_t stem = StemLength(entry, sfx.c_str());
    // The prefix matches without case; the suffix may be one other than the series' own.
    if (stem < 0 || strncasecmp(entry, s.prefix.c_str(), s.prefix.size()) != 0) continue;
    int32_t first, second;
    bool closed;
    if (!ParseStampRegion(entry + s.prefix.size(), entry + stem, &first, &second, &closed)) continue;
    const int64_t t = static_cast<uint32_t>(closed ? second : first);
    if (t < limit) doomed.push_back(s.directory + "/" + entry);
  }
  Fs_CloseDirList(list);
  int deleted = 0;
  for (const auto& path : doomed) {
    // The current file is kept even when its stamp is old; names are collected first and deleted
    // after the listing closes.
    if (path == s.currentName) continue;
    if (unlink(path.c_str()) == 0) ++deleted;
  }
  return deleted;
}

// ---------------------------------------------------------------- writer

int TsFile_StartWriter(uint32_t ringCapacity, uint32_t bufferSize, uint32_t periodSeconds) {
  // One writer per process, which must be stopped before another starts. bufferSize bounds both
  // the largest request and the bytes waiting to be written.
  Series& s = S();
  if (s.writer) return plat::Fail(plat::kErrAlreadyExists), -1;
  if (ringCapacity == 0 || bufferSize == 0) return plat::Fail(plat::kErrInvalidParameter), -1;
  auto w = std::make_unique<Writer>();
  w->capacity = ringCapacity;
  w->ring.reset(new Slot[ringCapacity]);
  w->bufferSize = bufferSize;
  w->buffer.reset(new uint8_t[bufferSize]);
  w->pending.reset(new std::atomic<uint8_t>[bufferSize]);
  // Every byte flag starts clear, so the first requests never wait.
  for (uint32_t i = 0; i < bufferSize; ++i) w->pending[i].store(0, std::memory_order_relaxed);
  w->periodSeconds = periodSeconds ? periodSeconds : 1;
  if (sem_init(&w->wake, 0, 0) != 0) return plat::FailErrno(errno), -1;
  // The thread starts before the writer is stored in the Series; it uses its own Writer and S().
  w->thread = std::thread(WriterThread, w.get());
  s.writer = std::move(w);
  return 0;
}

int TsFile_QueueWrite(const void* data, uint32_t length, int64_t fileOffset) {
  Series& s = S();
  Writer* w = s.writer.get();
  if (!w) return plat::Fail(plat::kErrInvalidHandle), -1;
  // An error held from earlier writes fails this call before anything is queued, and reporting it
  // clears it.
  if (TakeHeldError(*w) != 0) return -1;
  if (length == 0) return 0;
  if (!data || length > w->bufferSize) return plat::Fail(plat::kErrInvalidParameter), -1;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // A negative offset appends. The offset and the highest mark move now, at queue time, before
    // the bytes are written.
    if (fileOffset < 0) fileOffset = s.offset;
    const int64_t end = fileOffset + length;
    if (end > s.offset) s.offset = end;
    if (end > s.highest) s.highest = end;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A request that runs past the buffer's end goes as two.
  const uint32_t position = static_cast<uint32_t>(fileOffset % w->bufferSize);
  const uint32_t firstPart = std::min(length, w->bufferSize - position);
  QueueOne(*w, bytes, firstPart, fileOffset);
  if (firstPart < length) QueueOne(*w, bytes + firstPart, length - firstPart, fileOffset + firstPart);
  return 0;
}

// Returns once every request queued before the call is written, then reports and clears any held
// error.
int TsFile_FlushWriter() {
  Writer* w = S().writer.get();
  if (!w) return plat::Fail(plat::kErrInvalidHandle), -1;
  WaitRingEmpty(*w);
  return TakeHeldError(*w);
}

// The writer leaves the Series first, so later TsFile_QueueWrite calls find none. The thread is
// then woken, ends after its final drain, and is joined.
int TsFile_StopWriter() {
  Series& s = S();
  if (!s.writer) return plat::Fail(plat::kErrInvalidHandle), -1;
  std::unique_ptr<Writer> w = std::move(s.writer);
  w->stop.store(true);
  sem_post(&w->wake);
  w->thread.join();
  sem_destroy(&w->wake);
  return TakeHeldError(*w);
}

// Counts write batches, and returns 0 when no writer runs.
uint64_t TsFile_WriterWriteCount() {
  Writer* w = S().writer.get();
  return w ? w->writes.load() : 0;
}
