// Entries of DATPROC.TXT, DEVCAP.TXT and LOGCAP.TXT.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cdxlib/config/capfile.h"

namespace {

// Builds the error text with the field marked and gives the parsers' -2.
int Fail(const char* message, char** fields, const int* offsets, int count, int index) {
  // When the field exists, the error span is its offset in the line (0 without offsets) and its
  // length. An index at or past count, as for a missing field, gives an error with no span.
  if (index < count && fields[index]) {
    CapFile_Error(1, message, offsets ? offsets[index] : 0, static_cast<int>(strlen(fields[index])));
  } else {
    CapFile_Error(1, message, 0, 0);
  }
  return -2;
}

// Copies at most size-1 characters and folds only ASCII a..z to capitals. It then zero-fills the
// rest of out, so with size at least 1 the result is terminated and no bytes of an earlier name
// remain.
void CopyUpper(char* out, size_t size, const char* in) {
  size_t i = 0;
  for (; in[i] && i + 1 < size; ++i) {
    const char c = in[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  memset(out + i, 0, size - i);
}

// Works as CopyUpper, but folds only ASCII A..Z to lower case.
void CopyLower(char* out, size_t size, const char* in) {
  size_t i = 0;
  for (; in[i] && i + 1 < size; ++i) {
    const char c = in[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  memset(out + i, 0, size - i);
}

// A decimal count: digits only, else -1; large values are capped so that the
// range checks refuse them.
int ParseCount(const char* text) {
  // An empty text gives -1. Once value reaches 10000000, further digits are read but not added:
  // "123456789" gives 12345678 and never overflows.
  if (!*text) return -1;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    if (value < 10000000) value = value * 10 + (*p - '0');
  }
  return static_cast<int>(value);
}

// A missing or null field reads as "", so callers test *field to find an absent one.
const char* Field(char** fields, int count, int index) { return index < count && fields[index] ? fields[index] : ""; }

// Parses "PP:count" at field `index` into range: 1 valid, 0 no ':' (empty
// range), -2 invalid (error text built).
int ParseRange(char** fields, const int* offsets, int count, int index, ChannelRange* range) {
  const char* text = Field(fields, count, index);
  // Cleared before any test, so every return leaves either an empty range or the parsed one.
  memset(range, 0, sizeof *range);
  const char* colon = strchr(text, ':');
  if (!colon) return 0;
  const int offset = offsets ? offsets[index] : 0;
  const int length = static_cast<int>(strlen(text));
  // A prefix over two characters is reported here. Any other refusal comes from
  // CapFile_CheckRange, which gets the parsed count (-1 for a non-numeric one).
  if (colon - text > 2 || !CapFile_CheckRange(text, ParseCount(colon + 1), offset, length)) {
    if (colon - text > 2) CapFile_Error(1, "invalid channel prefix", offset, length);
    return -2;
  }
  range->Prefix[0] = text[0];
  // "A:16" gives prefix A with a zero second byte; "AB:16" gives prefix AB and Count 16.
  range->Prefix[1] = colon - text == 2 ? text[1] : '\0';
  range->Count = static_cast<uint16_t>(ParseCount(colon + 1));
  return 1;
}

}  // namespace

// Fields are: 0 the name, 1 the print name, 2 the channel set or alarm queue size, and 3 the run
// flag. It returns 1, or -2 through Fail. earlier holds the entries accepted so far and is
// searched for duplicates.
int Proc_ParseDatProc(char** fields, const int* offsets, int count, ProcessorEntry* entry,
                      const ProcessorEntry* earlier, int earlierCount) {
  memset(entry, 0, sizeof *entry);
  const char* name = Field(fields, count, 0);
  if (!*name) return Fail("no processor name specified", fields, offsets, count, 0);
  if (strlen(name) > 8) return Fail("processor name too long", fields, offsets, count, 0);
  // The name is stored in capitals, and the duplicate checks below compare these stored forms with
  // strcmp.
  CopyUpper(entry->Name, sizeof entry->Name, name);

  const char* print = Field(fields, count, 1);
  if (strlen(print) > 24) return Fail("processor print name too long", fields, offsets, count, 1);
  // An empty print name falls back to the processor name, itself at most 8 characters.
  CopyUpper(entry->Description, sizeof entry->Description, *print ? print : name);

  for (int i = 0; i < earlierCount; ++i) {
    if (strcmp(earlier[i].Name, entry->Name) == 0) return Fail("duplicate processor name", fields, offsets, count, 0);
  }
  for (int i = 0; i < earlierCount; ++i) {
    if (strcmp(earlier[i].Description, entry->Description) == 0)
      return Fail("duplicate processor print name", fields, offsets, count, *print ? 1 : 0);
  }

  const char* set = Field(fields, count, 2);
  // The comparison is with the capitalised name, so "alarm" matches too.
  if (strcmp(entry->Name, "ALARM") == 0) {
    // The third field is the size of the alarm queue.
    int entries = 256;
    // With no third field the queue has 256 entries. A non-numeric one gives -1 and fails the
    // 2..1000 check.
    if (*set) entries = ParseCount(set);
    if (entries < 2 || entries > 1000) return Fail("invalid number of alarm queue entries", fields, offsets, count, 2);
    entry->Count = static_cast<uint16_t>(entries);
    entry->Kind = kProcKindDigital;
  } else {
    // Names starting with MODB, in any case, skip the A/D check on the set.
    const bool modbus = strncasecmp(entry->Name, "MODB", 4) == 0;
    if (*set && !modbus) {
      const char type = set[0];
      if (type != 'A' && type != 'a' && type != 'D' && type != 'd')
        return Fail("channel type must be A or D", fields, offsets, count, 2);
    }
    // A set reads type-prefix[:count]. For example "A-AI:32" gives analog, prefix AI and Count 32.
    // Without '-' no channels are set and the kind is digital.
    const char* dash = strchr(set, '-');
    if (dash) {
      entry->Kind = (set[0] == 'A' || set[0] == 'a') ? kProcKindAnalog : kProcKindDigital;
      const char* prefix = dash + 1;
      const char* colon = strchr(prefix, ':');
      const size_t prefixLength = colon ? static_cast<size_t>(colon - prefix) : strlen(prefix);
      const int offset = (offsets ? offsets[2] : 0);
      const int length = static_cast<int>(strlen(set));
      if (prefixLength > 2) {
        CapFile_Error(1, "invalid channel prefix", offset, length);
        return -2;
      }
      // The count is checked when it is given; without ':' it is 0.
      const int channels = colon ? ParseCount(colon + 1) : 1;
      // A non-numeric count reaches CapFile_CheckRange as -1 from ParseCount.
      if (!CapFile_CheckRange(prefix, channels, offset, length)) return -2;
      entry->Prefix[0] = prefix[0];
      entry->Prefix[1] = prefixLength == 2 ? prefix[1] : '\0';
      entry->Count = colon ? static_cast<uint16_t>(channels) : 0;
    } else {
      entry->Kind = kProcKindDigital;
    }
    // These overrides come last. A MODB name is Modbus whatever the type letter, and USERA is
    // analog even without a set.
    if (modbus) entry->Kind = kProcKindModbus;
    if (strcmp(entry->Name, "USERA") == 0) entry->Kind = kProcKindAnalog;
  }

  // Only a fourth field equal to "run", in any case, sets Flag. Anything else, or no field, leaves
  // 0.
  entry->Flag = strcasecmp(Field(fields, count, 3), "run") == 0 ? 1 : 0;
  return 1;
}

// Fields are: 0 the name, 1 the device number, 2 the print name, and 3 onward the channel ranges.
// It returns 1, or -2 after the error text is built.
int Dev_ParseDevCap(char** fields, const int* offsets, int count, DeviceEntry* entry, const DeviceEntry* earlier,
                    int earlierCount) {
  memset(entry, 0, sizeof *entry);
  const char* name = Field(fields, count, 0);
  if (!*name) return Fail("no device name specified", fields, offsets, count, 0);
  if (strlen(name) > 8) return Fail("device name too long", fields, offsets, count, 0);

  const char* numberText = Field(fields, count, 1);
  if (!*numberText) return Fail("no device number specified", fields, offsets, count, 1);
  // Up to 3 digits are read.
  int number = 0;
  int digits = 0;
  // Reading stops at the first non-digit or after three digits, and the characters after that are
  // not examined. "7" gives 7, and "100" fails the 1..99 check.
  while (digits < 3 && numberText[digits] >= '0' && numberText[digits] <= '9')
    number = number * 10 + (numberText[digits++] - '0');
  if (digits == 0 || number < 1 || number > 99) return Fail("invalid device number", fields, offsets, count, 1);

  char key[sizeof entry->Name + 8];
  // The key joins name and number, so "pump" with 3 becomes "PUMP_3" after CopyUpper. The same
  // name may then appear under different numbers, and CopyUpper cuts the key to fit Name.
  snprintf(key, sizeof key, "%s_%d", name, number);
  CopyUpper(entry->Name, sizeof entry->Name, key);
  // Text keeps the name as typed, with no number and no case folding.
  memcpy(entry->Text, name, strlen(name));

  const char* print = Field(fields, count, 2);
  if (!*print) return Fail("no print name specified", fields, offsets, count, 2);
  if (strlen(print) > 24) return Fail("print name too long", fields, offsets, count, 2);
  CopyUpper(entry->PrintName, sizeof entry->PrintName, print);

  for (int i = 0; i < earlierCount; ++i) {
    if (strcmp(earlier[i].Name, entry->Name) == 0)
      return Fail("duplicate device name and number", fields, offsets, count, 0);
  }
  for (int i = 0; i < earlierCount; ++i) {
    if (strcmp(earlier[i].PrintName, entry->PrintName) == 0)
      return Fail("duplicate print name", fields, offsets, count, 2);
  }

  // At least one range field is required. Passing count as the index gives an error with no field
  // marked.
  if (count < 4) return Fail("no channel range(s) defined", fields, offsets, count, count);
  // At most kDevRangesMax range fields are read and later ones are ignored. A field without ':'
  // leaves its range empty and is not an error.
  for (int r = 0; r < kDevRangesMax; ++r) {
    if (3 + r >= count) break;
    if (ParseRange(fields, offsets, count, 3 + r, &entry->Ranges[r]) == -2) return -2;
  }
  return 1;
}

// Logger names are stored in lower case, and no duplicate check is made here.
int Logger_ParseLogCap(char** fields, const int* offsets, int count, LoggerEntry* entry) {
  memset(entry, 0, sizeof *entry);
  const char* name = Field(fields, count, 0);
  if (!*name) return Fail("no logger name specified", fields, offsets, count, 0);
  if (strlen(name) > 8) return Fail("logger type name too long", fields, offsets, count, 0);
  CopyLower(entry->Name, sizeof entry->Name, name);
  return 1;
}
