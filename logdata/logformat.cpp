// Field-by-field encoding of the ".odl" header and extended block, and the
// value-fault check of read records, and the stamps of log file names.
#include "logdata/logformat.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// True only when all `n` characters from `at` lie inside the string and are ASCII digits; a range
// running past the end gives false, so callers can probe any position without a separate length
// check.
bool AllDigits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks the 13-character "DDDDDD_DDDDDD" shape at `at`. The first AllDigits call guarantees `at +
// 6` is in range, and the `at + 13` bound is tested before `s[at + 6]` is read.
bool IsStampAt(const std::string& s, size_t at) {
  return AllDigits(s, at, 6) && at + 13 <= s.size() && s[at + 6] == '_' && AllDigits(s, at + 7, 6);
}

// Put and Get copy through memcpy, so fields at odd offsets of the packed byte layout are read and
// written without alignment faults. Byte order is the native one, which the header's static_assert
// pins to little-endian.
template <typename T>
void Put(uint8_t* base, uint32_t off, T v) {
  memcpy(base + off, &v, sizeof v);
}
template <typename T>
T Get(const uint8_t* base, uint32_t off) {
  T v;
  memcpy(&v, base + off, sizeof v);
  return v;
}

// Writes the 52-byte descriptor at the same offsets the header asserts for the struct;
// GetDescriptor below is its exact inverse.
void PutDescriptor(uint8_t* at, const LogBlockDescriptor& d) {
  memcpy(at + 0, d.prefix, 2);
  Put<uint16_t>(at, 2, d.firstChannel);
  Put<uint16_t>(at, 4, d.lastChannel);
  Put<uint16_t>(at, 6, d.valueKind);
  Put<uint16_t>(at, 8, d.valueOffset);
  memcpy(at + 10, d.sourceName, 24);
  at[34] = d.reserved34;
  at[35] = d.lagFlag;
  memcpy(at + 36, d.reserved36, 16);
}

void GetDescriptor(const uint8_t* at, LogBlockDescriptor* d) {
  memcpy(d->prefix, at + 0, 2);
  d->firstChannel = Get<uint16_t>(at, 2);
  d->lastChannel = Get<uint16_t>(at, 4);
  d->valueKind = Get<uint16_t>(at, 6);
  d->valueOffset = Get<uint16_t>(at, 8);
  memcpy(d->sourceName, at + 10, 24);
  d->reserved34 = at[34];
  d->lagFlag = at[35];
  memcpy(d->reserved36, at + 36, 16);
}

// A stamp takes 8 bytes: seconds as i32 at +0, milliseconds as i16 at +4, microseconds as i16 at
// +6.
void PutStamp(uint8_t* base, uint32_t off, const TimeStamp& t) {
  Put<int32_t>(base, off, t.seconds);
  Put<int16_t>(base, off + 4, t.milliseconds);
  Put<int16_t>(base, off + 6, t.microseconds);
}
TimeStamp GetStamp(const uint8_t* base, uint32_t off) {
  return TimeStamp{Get<int32_t>(base, off), Get<int16_t>(base, off + 4), Get<int16_t>(base, off + 6)};
}

// Loops until all `n` bytes are read. End of file gives false with `*failed` left alone. A read
// error other than EINTR gives false with `*failed` set, which lets ReadLogHeader tell a short
// file (-1) from a failing read (-2).
bool PreadAll(int fd, void* buf, size_t n, uint64_t off, bool* failed) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *failed = true;
      return false;
    }
    if (r == 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// A partial write resumes at `offset + done`. A pwrite that returns 0 would loop forever, so it
// ends the call as a failure with errno set to ENOSPC.
bool LogPwriteAll(int fd, const void* buffer, size_t bytes, uint64_t offset) {
  auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < bytes) {
    ssize_t r = pwrite(fd, p + done, bytes - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// Zeroing first leaves every byte not set below as 0. Only 16 descriptors fit in the 900 bytes, so
// the stored block count is capped to match them: a 20-block log stores 16 here, and its full
// count and descriptors go in the extended block.
void EncodeLogHeader(const LogHeader& h, uint8_t out[kLogFileHeaderSize]) {
  memset(out, 0, kLogFileHeaderSize);
  Put<uint32_t>(out, kHdrEndOffset, h.endOffset);
  Put<uint16_t>(out, kHdrMarker, h.marker);
  Put<uint16_t>(out, kHdrBlockCount, h.blockCount > kLogFileDescriptors ? kLogFileDescriptors : h.blockCount);
  Put<uint32_t>(out, kHdrRecordCount, h.recordCount);
  PutStamp(out, kHdrStart, h.start);
  PutStamp(out, kHdrStop, h.stop);
  Put<uint32_t>(out, kHdrHeaderLength, h.headerLength);
  Put<uint32_t>(out, kHdrRecordLength, h.recordLength);
  for (int i = 0; i < kLogFileDescriptors; ++i) PutDescriptor(out + kHdrDescriptors + i * 52, h.blocks[i]);
  out[kHdrTagColumns] = h.tagColumns;
  out[kHdrSignificant] = h.significantChange;
  memcpy(out + kHdrTriggerPrefix, h.triggerPrefix, 2);
  Put<uint16_t>(out, kHdrTriggerChannel, h.triggerChannel);
  memcpy(out + kHdrLagPrefix, h.lagPrefix, 2);
  Put<uint16_t>(out, kHdrLagChannel, h.lagChannel);
  memcpy(out + kHdrReserved878, h.reserved878, 12);
  Put<uint16_t>(out, kHdrReserved890, h.reserved890);
  Put<uint32_t>(out, kHdrExtLength, h.extLength);
  Put<uint32_t>(out, kHdrExtOffset, h.extOffset);
}

// The memset leaves descriptors 16..63 and the extension bytes zero until DecodeLogExtension fills
// them. The block count read here is the file's capped value.
void DecodeLogHeader(const uint8_t in[kLogFileHeaderSize], LogHeader* h) {
  memset(h, 0, sizeof *h);
  h->endOffset = Get<uint32_t>(in, kHdrEndOffset);
  h->marker = Get<uint16_t>(in, kHdrMarker);
  h->blockCount = Get<uint16_t>(in, kHdrBlockCount);
  h->recordCount = Get<uint32_t>(in, kHdrRecordCount);
  h->start = GetStamp(in, kHdrStart);
  h->stop = GetStamp(in, kHdrStop);
  h->headerLength = Get<uint32_t>(in, kHdrHeaderLength);
  h->recordLength = Get<uint32_t>(in, kHdrRecordLength);
  for (int i = 0; i < kLogFileDescriptors; ++i) GetDescriptor(in + kHdrDescriptors + i * 52, &h->blocks[i]);
  h->tagColumns = in[kHdrTagColumns];
  h->significantChange = in[kHdrSignificant];
  memcpy(h->triggerPrefix, in + kHdrTriggerPrefix, 2);
  h->triggerChannel = Get<uint16_t>(in, kHdrTriggerChannel);
  memcpy(h->lagPrefix, in + kHdrLagPrefix, 2);
  h->lagChannel = Get<uint16_t>(in, kHdrLagChannel);
  memcpy(h->reserved878, in + kHdrReserved878, 12);
  h->reserved890 = Get<uint16_t>(in, kHdrReserved890);
  h->extLength = Get<uint32_t>(in, kHdrExtLength);
  h->extOffset = Get<uint32_t>(in, kHdrExtOffset);
}

// Always fills all 3504 bytes: the uncapped block count, all 64 descriptors, and the extension at
// 3332. Only the returned min(extLength, 3504) bytes are meant to be written, so an extLength of 0
// makes WriteLogExtension write nothing.
uint32_t EncodeLogExtension(const LogHeader& h, uint8_t out[kLogExtBlockMax]) {
  memset(out, 0, kLogExtBlockMax);
  Put<uint16_t>(out, kExtBlockCount, h.blockCount);
  for (int i = 0; i < kLogMaxBlocks; ++i) PutDescriptor(out + kExtDescriptors + i * 52, h.blocks[i]);
  memcpy(out + kExtExtension, h.extension, kLogExtensionSize);
  return h.extLength > kLogExtBlockMax ? kLogExtBlockMax : h.extLength;
}

// Copying into a zeroed full-size buffer means a short block, for example 1000 bytes, yields the
// descriptors those bytes hold and zeros for the rest and for the extension. The block count read
// here replaces the header's capped one.
void DecodeLogExtension(const uint8_t* in, uint32_t len, LogHeader* h) {
  uint8_t full[kLogExtBlockMax] = {};
  if (len > kLogExtBlockMax) len = kLogExtBlockMax;
  memcpy(full, in, len);
  h->blockCount = Get<uint16_t>(full, kExtBlockCount);
  for (int i = 0; i < kLogMaxBlocks; ++i) GetDescriptor(full + kExtDescriptors + i * 52, &h->blocks[i]);
  memcpy(h->extension, full + kExtExtension, kLogExtensionSize);
}

// On success it returns 900 even when an extended block was also read.
int ReadLogHeader(int fd, LogHeader* header) {
  if (!header || fd < 0) return -1;
  uint8_t raw[kLogFileHeaderSize];
  bool failed = false;
  if (!PreadAll(fd, raw, sizeof raw, 0, &failed)) return failed ? -2 : -1;
  DecodeLogHeader(raw, header);
  if (header->extLength != 0) {
    uint32_t len = header->extLength > kLogExtBlockMax ? kLogExtBlockMax : header->extLength;
    uint8_t ext[kLogExtBlockMax];
    failed = false;
    // A failing extension read gives -1 whether the block was short or the read call failed.
    // Header fields already decoded stay in `*header`.
    if (!PreadAll(fd, ext, len, header->extOffset, &failed)) return -1;
    DecodeLogExtension(ext, len, header);
  }
  return static_cast<int>(kLogFileHeaderSize);
}

int WriteLogHeader(int fd, const LogHeader& header, uint64_t offset) {
  uint8_t raw[kLogFileHeaderSize];
  EncodeLogHeader(header, raw);
  return LogPwriteAll(fd, raw, sizeof raw, offset) ? 0 : -1;
}

int WriteLogExtension(int fd, const LogHeader& header, uint64_t offset) {
  uint8_t ext[kLogExtBlockMax];
  uint32_t n = EncodeLogExtension(header, ext);
  if (n == 0) return 0;
  return LogPwriteAll(fd, ext, n, offset) ? 0 : -1;
}

// The channel configurations follow the 900-byte header block by block. Each block is a 2-byte
// start marker, 216 bytes per channel, then a 2-byte end marker, hence +4 per earlier block and +2
// for this block's start marker. For example, if block 0 has 10 channels, channel 3 of block 1 is
// at 900 + 2164 + 2 + 648 = 3714. The 0 returned for out-of-range input can never be a real
// offset, since the header fills bytes 0..899.
uint64_t LogChannelOffset(const LogHeader& h, int block, int k) {
  int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  if (block < 0 || block >= blocks || k < 0 || k >= LogBlockChannels(h.blocks[block])) return 0;
  uint64_t off = kLogFileHeaderSize;
  for (int j = 0; j < block; ++j) off += static_cast<uint64_t>(LogBlockChannels(h.blocks[j])) * 216 + 4;
  return off + 2 + static_cast<uint64_t>(k) * 216;
}

// Checks that the record length is at least the 18 fixed bytes and that the header length is at
// least 900.
bool LogHeaderUsable(const LogHeader& h) {
  if (h.recordLength < kLogRecordFixedSize || h.headerLength < kLogFileHeaderSize) return false;
  return true;
}

// Each block holds n flag words of 4 bytes at valueOffset, followed by n floats. With n = 3 at
// offset 18, the flags sit at 18, 22 and 26 and the values at 30, 34 and 38, and the block fits
// when 18 + 24 <= recordLength. The check only sets 0x20; it never clears a flag or changes a
// value.
void CheckLogRecordValues(const LogHeader& h, void* records, int count) {
  if (!records || count <= 0 || h.recordLength < kLogRecordFixedSize) return;
  int blocks = h.blockCount > kLogMaxBlocks ? kLogMaxBlocks : h.blockCount;
  auto* base = static_cast<uint8_t*>(records);
  for (int r = 0; r < count; ++r) {
    uint8_t* rec = base + static_cast<size_t>(r) * h.recordLength;
    for (int b = 0; b < blocks; ++b) {
      const LogBlockDescriptor& d = h.blocks[b];
      uint64_t n = static_cast<uint64_t>(LogBlockChannels(d));
      // Blocks that would reach past the record are not examined.
      if (d.valueOffset + 8 * n > h.recordLength) continue;
      for (uint64_t c = 0; c < n; ++c) {
        uint8_t* fp = rec + d.valueOffset + 4 * c;
        int32_t flags = Get<int32_t>(fp, 0);
        float v = Get<float>(rec + d.valueOffset + 4 * n + 4 * c, 0);
        if ((flags & kLogFlagPresent) && !(flags & kLogFlagMissing) && !std::isfinite(v))
          Put<int32_t>(fp, 0, flags | kLogFlagMissing);
      }
    }
  }
}

// The name must end in `ext` (compared case-insensitively) with room for a 13-character stamp
// before it. The 27-character closed form is tried first, and for it the start of the first stamp
// is returned. Example: "run240101_120000.odl" has a stem of 16 characters and gives 3.
size_t FindLogNameStamp(const std::string& name, const char* ext) {
  size_t el = strlen(ext);
  if (name.size() < el + 13 || strcasecmp(name.c_str() + name.size() - el, ext) != 0) return std::string::npos;
  size_t stem = name.size() - el;
  // Closed: <start>_<stop>; open: <start>.
  if (stem >= 27 && IsStampAt(name, stem - 27) && name[stem - 14] == '_' && IsStampAt(name, stem - 13))
    return stem - 27;
  if (IsStampAt(name, stem - 13)) return stem - 13;
  return std::string::npos;
}

// The two-digit year is tm_year modulo 100, and the month is counted from 1.
std::string LogNameStamp(int32_t seconds) {
  struct tm* t = Time_GmTime(seconds);
  char out[32];
  snprintf(out, sizeof out, "%02d%02d%02d_%02d%02d%02d", t->tm_year % 100, t->tm_mon + 1, t->tm_mday, t->tm_hour,
           t->tm_min, t->tm_sec);
  return out;
}

// Years below 70 are read as 20xx and the others as 19xx: "240101" gives 2024, "691231" gives
// 1969. Each field is only range-checked on its own, so day 31 passes for any month. Characters
// past the 13 are ignored, which lets this parse the first stamp of a longer name.
bool ParseLogNameStamp(const char* text, int32_t* seconds) {
  std::string s(text ? text : "");
  if (!IsStampAt(s, 0)) return false;
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  struct tm tmv = {};
  int y = num(0);
  tmv.tm_year = (y < 70 ? 2000 + y : 1900 + y) - 1900;
  tmv.tm_mon = num(2) - 1;
  tmv.tm_mday = num(4);
  tmv.tm_hour = num(7);
  tmv.tm_min = num(9);
  tmv.tm_sec = num(11);
  if (tmv.tm_mon < 0 || tmv.tm_mon > 11 || tmv.tm_mday < 1 || tmv.tm_mday > 31 || tmv.tm_hour > 23 || tmv.tm_min > 59 ||
      tmv.tm_sec > 59)
    return false;
  *seconds = static_cast<int32_t>(Time_MakeSeconds(&tmv));
  return true;
}

// A non-empty prefix must be exactly the text before the stamp, compared case-insensitively: "run"
// matches "RUN240101_120000.odl" but not "run1240101_120000.odl". An empty prefix accepts any
// leading text.
bool ParseLogFileName(const std::string& name, const std::string& prefix, int32_t* start, int32_t* stop) {
  size_t at = FindLogNameStamp(name);
  if (at == std::string::npos) return false;
  if (!prefix.empty() && (at != prefix.size() || strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0))
    return false;
  if (!ParseLogNameStamp(name.c_str() + at, start)) return false;
  *stop = 0;
  // A length of 31 from the stamp on means the 27-character closed stamp plus a 4-character
  // extension; the stop stamp starts 14 characters after the start stamp.
  if (name.size() - at == 31 && !ParseLogNameStamp(name.c_str() + at + 14, stop)) return false;
  return true;
}
