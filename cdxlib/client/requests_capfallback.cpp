// Processor, device and logger listings read from DATPROC.TXT, DEVCAP.TXT
// and LOGCAP.TXT.
#include "cdxlib/client/requests_capfallback.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "cdxlib/config/loggerfiles.h"
#include "cdxlib/config/loggertypes.h"
#include "cdxlib/sys/textutil.h"
#include "platform/error.h"

namespace {

using cdxtext::Join;

// At most this many bytes of a logger record's leading name text are copied into the entry's Type.
constexpr size_t kLoggerTypeTextMax = 24;

// A parsed selector: kFirst keeps the first `number` entries, kIndex keeps the entry at position
// `number` (counted from 1), and kName keeps entries whose name matches `name`.
struct Selector {
  enum Kind { kFirst, kIndex, kName } kind = kFirst;
  long number = 0;
  std::string name;
};

// True only for a non-empty run of ASCII digits.
bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Null or empty text fails. "*,N" gives kFirst with N; "*," alone fails because AllDigits rejects
// the empty tail. An all-digit text such as "3" is an index, and "0" is refused. Any other text is
// a name.
bool ParseSelector(const char* text, Selector* out) {
  if (!text || !*text) return false;
  if (text[0] == '*' && text[1] == ',') {
    if (!AllDigits(text + 2)) return false;
    out->kind = Selector::kFirst;
    out->number = strtol(text + 2, nullptr, 10);
    return true;
  }
  if (AllDigits(text)) {
    out->kind = Selector::kIndex;
    out->number = strtol(text, nullptr, 10);
    return out->number >= 1;
  }
  out->kind = Selector::kName;
  out->name = text;
  return true;
}

// Reads the file's entries with `parse` (index, fields, offsets, count,
// entry, earlier entries) and keeps the selected ones; `complete` (entry,
// its position in the file from 1) finishes each kept entry.
template <typename Entry, typename Parse, typename NameOf, typename Complete>
int List(const char* dir, const char* file, const char* selectorText, Entry* entries, int capacity, Parse parse,
         NameOf nameOf, Complete complete) {
  Selector sel;
  // A zero capacity may come with null entries.
  if (!ParseSelector(selectorText, &sel) || capacity < 0 || (capacity > 0 && !entries)) {
    plat::Fail(plat::kErrInvalidParameter);
    return -1;
  }
  // A negative count from the open is returned as -1.
  const int total = CapFile_Open(Join(dir, file).c_str());
  if (total < 0) return -1;
  // Holds every entry read so far, kept or not, so that `parse` can see the earlier entries.
  std::vector<Entry> parsed;
  parsed.reserve(static_cast<size_t>(total));
  int filled = 0;
  char* fields[kCapFieldsMax];
  int offsets[kCapFieldsMax];
  int n = 0;
  // Reading stops when `capacity` entries are kept, or when the split yields no fields.
  while (filled < capacity && (n = CapFile_Split(fields, offsets, kCapFieldsMax)) > 0) {
    Entry e;
    // Any parse result other than 1 ends the listing with -2.
    if (parse(fields, offsets, n, &e, parsed.data(), static_cast<int>(parsed.size())) != 1) return -2;
    parsed.push_back(e);
    const long position = static_cast<long>(parsed.size());
    bool take = false;
    switch (sel.kind) {
      case Selector::kFirst: take = position <= sel.number; break;
      case Selector::kIndex: take = position == sel.number; break;
      // Only the first five characters are compared, ignoring case: the selector "ABCDEFG" matches
      // an entry named "abcde1".
      case Selector::kName: take = strncasecmp(nameOf(e), sel.name.c_str(), 5) == 0; break;
    }
    if (take) {
      entries[filled] = e;
      complete(&entries[filled], static_cast<int>(position));
      ++filled;
    }
    // kFirst stops at position `number`, so "*,0" reads one entry and keeps none. Index and name
    // selectors stop after their first kept entry, so they yield at most one.
    if ((sel.kind == Selector::kFirst && position >= sel.number) || (sel.kind != Selector::kFirst && filled > 0)) break;
  }
  CapFile_Close();
  return filled;
}

// Opens the file only for its entry count and closes it again; a negative count means the open
// failed.
int Count(const char* dir, const char* file) {
  const int n = CapFile_Open(Join(dir, file).c_str());
  CapFile_Close();
  return n;
}

}  // namespace

int CapList_CountProcessors(const char* configDir) { return Count(configDir, "DATPROC.TXT"); }
int CapList_CountDevices(const char* configDir) { return Count(configDir, "DEVCAP.TXT"); }
int CapList_CountLoggers(const char* configDir) { return Count(configDir, "LOGCAP.TXT"); }

int CapList_Processors(const char* configDir, const char* selector, ProcessorEntry* entries, int capacity) {
  return List(
      configDir, "DATPROC.TXT", selector, entries, capacity, Proc_ParseDatProc,
      [](const ProcessorEntry& e) { return e.Name; }, [](ProcessorEntry*, int) {});
}

int CapList_Devices(const char* configDir, const char* selector, DeviceEntry* entries, int capacity) {
  return List(
      configDir, "DEVCAP.TXT", selector, entries, capacity, Dev_ParseDevCap,
      [](const DeviceEntry& e) { return e.Name; }, [](DeviceEntry*, int) {});
}

int CapList_Loggers(const char* configDir, const char* selector, LoggerEntry* entries, int capacity) {
  return List(
      configDir, "LOGCAP.TXT", selector, entries, capacity,
      [](char** f, const int* o, int n, LoggerEntry* e, const LoggerEntry*, int) {
        // Logger parsing ignores the earlier entries.
        return Logger_ParseLogCap(f, o, n, e);
      },
      [](const LoggerEntry& e) { return e.Name; },
      [&](LoggerEntry* e, int position) { Logger_ReadLocalInfo(configDir, position, e); });
}

// Number and Type are cleared first, so every 0 return after a non-null entry leaves them empty.
int Logger_ReadLocalInfo(const char* configDir, int number, LoggerEntry* entry) {
  if (!entry) return 0;
  entry->Number = 0;
  memset(entry->Type, 0, sizeof entry->Type);
  if (number < 1) return 0;
  const std::string dir = Join(configDir, "LOGGERS");
  const LoggerKind kind = Cfg_LoggerKind(entry->Name);
  // Every known record begins with the logger's name; a logger of another
  // kind has a record this library cannot read, so only its presence is
  // learnt.
  std::vector<unsigned char> record(kind == kLoggerUnknown ? 1 : Cfg_LoggerSize(kind), 0);
  // errno and the last error are restored after the load, so a missing record leaves the caller's
  // error state as it was.
  const int keepErrno = errno;
  const uint32_t keepLast = plat::GetLastError();
  const int rc = Cfg_LoadLogger(dir.c_str(), entry->Name, number, record.data(),
                                kind == kLoggerUnknown ? 0 : static_cast<uint32_t>(record.size()));
  errno = keepErrno;
  plat::SetLastError(keepLast);
  // A failed load leaves Number at 0.
  if (rc != 0) return 0;
  entry->Number = number;
  // Type gets the record's leading text up to its first NUL, at most 24 bytes; the memset above
  // supplies the rest of the zeros.
  if (kind != kLoggerUnknown) {
    const char* name = reinterpret_cast<const char*>(record.data());
    const size_t n = strnlen(name, std::min(record.size(), kLoggerTypeTextMax));
    memcpy(entry->Type, name, n);
  }
  return 1;
}
