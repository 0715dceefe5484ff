// Logs of another machine through the server's remote file requests.
#include "logdata/remotelog.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "cdxlib/client/srvclient.h"
#include "cdxlib/client/srvfile.h"
#include "cdxlib/sys/filetime.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/eventstext.h"
#include "logdata/logformat.h"
#include "logdata/logtextsearch.h"
#include "logdata/textfile.h"
#include "platform/error.h"
#include "platform/files.h"

using namespace evtext;

namespace {

// Every request lets other openers keep reading and writing the file while the server has it open.
constexpr uint32_t kShareReadWrite = kSrvShareRead | kSrvShareWrite;
// The events text file is read in pieces of this size.
constexpr uint32_t kTextPiece = 9999;

// Either separator counts, so paths in the server's '\' form and paths written with '/' split
// alike.
size_t LastSeparator(const std::string& p) { return p.find_last_of("\\/"); }

bool IsTextHeader(const std::string& header) { return strcasecmp(header.c_str(), "[TEXT]") == 0; }

// The whole file through the server in pieces of 9999 bytes.
bool ReadWhole(const char* server, const std::string& path, uint32_t disposition, std::string* out) {
  // Each request reads at the current length of out, so the pieces land back to back. A piece
  // shorter than the 9999-byte buffer ends the loop. A file of exactly 9999 bytes therefore takes
  // a second request that gets 0 bytes, and the size test below then calls Srv_EndOperation.
  out->clear();
  std::string wire = RemoteServerPath(path);
  for (;;) {
    char buf[kTextPiece];
    uint32_t got = 0;
    // The offset goes out as a signed 32-bit value, so a file grown past that range fails with the
    // invalid-parameter error rather than wrapping.
    if (out->size() > 0x7FFFFFFF) return plat::Fail(plat::kErrInvalidParameter), false;
    if (!SrvFile_Read(server, kSrvInvalidHandle, wire.c_str(), sizeof buf, static_cast<int32_t>(out->size()),
                      kSrvFileBegin, kSrvGenericRead, kShareReadWrite, 0, disposition, kSrvAttributeNormal, buf, &got))
      return false;
    out->append(buf, got);
    // A read of several requests ends with a look for an answer of none of
    // them (one of them may have taken it in place of its own).
    if (got < sizeof buf) return out->size() < sizeof buf || Srv_EndOperation(server);
  }
}

// The lines of a section of a file on the server (TEXT lines date first);
// -1 for no name, -2 when the file cannot be read.
int RemoteSection(const char* server, const std::string& path, const char* name, std::vector<std::string>* lines) {
  // An empty header means SectionHeader rejected the name, which gives -1 before any request. The
  // whole file is then read and decoded, so the section can be cut from its text in either width.
  std::string header = SectionHeader(name);
  if (header.empty()) return -1;
  std::string bytes;
  if (!ReadWhole(server, path, kSrvOpenExisting, &bytes)) return -2;
  TextFile file;
  DecodeFile(bytes, &file);
  lines->clear();
  // Lines of [TEXT] are reordered by DateFirst, and every line is narrowed from the file's width
  // to 8 bits. The result is the number of lines.
  for (const std::string& l : SectionOf(file.text, header))
    lines->push_back(NarrowOf(IsTextHeader(header) ? DateFirst(l) : l, file.wide));
  return static_cast<int>(lines->size());
}

}  // namespace

// Skips the two leading separators and takes the host up to the next separator: "\\srv\logs\a.odl"
// gives "srv", and a bare "\\srv" also gives "srv".
std::string UncServerOf(const std::string& path) {
  if (!plat::IsUncPath(path)) return std::string();
  size_t sep = path.find_first_of("\\/", 2);
  size_t colon = path.find(':', 2);
  if (colon != std::string::npos && (sep == std::string::npos || colon < sep)) sep = path.find_first_of("\\/", colon);
  return path.substr(2, sep == std::string::npos ? std::string::npos : sep - 2);
}

// Drops "\\" and the host, then turns every '/' into '\': "//srv/logs/a.odl" becomes
// "\logs\a.odl", and a bare "\\srv" becomes "".
std::string RemoteServerPath(const std::string& path) {
  std::string p = path;
  if (plat::IsUncPath(p)) {
    size_t skip = 2 + UncServerOf(p).size();
    p = skip < p.size() ? p.substr(skip) : std::string();
  }
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

int RemoteReadAt(const char* server, const std::string& path, void* buffer, uint32_t bytes, uint64_t offset,
                 uint32_t* got) {
  // *got is zeroed first, so a failed call never leaves a stale count.
  if (got) *got = 0;
  std::string wire = RemoteServerPath(path);
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < bytes) {
    uint64_t at = offset + done;
    // The request carries its distance as a signed 32-bit number.
    if (at > 0x7FFFFFFFu) return plat::Fail(plat::kErrInvalidParameter), -1;
    uint32_t ask = bytes - done < kSrvMaxReadChunk ? bytes - done : kSrvMaxReadChunk;
    uint32_t n = 0;
    if (!SrvFile_Read(server, kSrvInvalidHandle, wire.c_str(), ask, static_cast<int32_t>(at), kSrvFileBegin,
                      kSrvGenericRead, kShareReadWrite, 0, kSrvOpenExisting, kSrvAttributeNormal, p + done, &n))
      return -1;
    done += n;
    // A short answer means the file's end. For example, asking 100000 bytes at 0 of a 70000-byte
    // file: the first request asks 65512 and gets them all, the second asks 34488 and gets 4488,
    // and the loop ends with done at 70000.
    if (n < ask) break;
  }
  // Several requests: see ReadWhole.
  if (done > kSrvMaxReadChunk && !Srv_EndOperation(server)) return -1;
  if (got) *got = done;
  return 0;
}

int ReadLogHeader(const char* server, int fd, const char* path, LogHeader* header) {
  // A null header is answered with 0 before anything is read, and a descriptor wins over the path.
  // With a path, -2 means the request itself failed and -1 means a short read, so a file smaller
  // than a header gives -1.
  if (!header) return 0;
  if (fd >= 0) return ReadLogHeader(fd, header);
  if (!path) return -1;
  uint8_t raw[kLogFileHeaderSize];
  uint32_t got = 0;
  if (RemoteReadAt(server, path, raw, sizeof raw, 0, &got) != 0) return -2;
  if (got != sizeof raw) return -1;
  DecodeLogHeader(raw, header);
  if (header->extLength != 0) {
    // The extension block is read only when the header names one, at its recorded offset and at
    // most kLogExtBlockMax bytes of it, so a larger length in the header cannot overrun ext.
    uint32_t len = header->extLength > kLogExtBlockMax ? kLogExtBlockMax : header->extLength;
    uint8_t ext[kLogExtBlockMax];
    if (RemoteReadAt(server, path, ext, len, header->extOffset, &got) != 0 || got != len) return -1;
    DecodeLogExtension(ext, len, header);
  }
  return static_cast<int>(kLogFileHeaderSize);
}

int64_t RemoteFileSize(const char* server, const std::string& path) {
  std::string wire = RemoteServerPath(path);
  int size =
      SrvFile_GetSize(server, wire.c_str(), kSrvGenericRead, kShareReadWrite, 0, kSrvOpenExisting, kSrvAttributeNormal);
  if (size < 0) {
    // The size call may fail without setting an error. File-not-found is filled in then, so a -1
    // from here always comes with a nonzero last error.
    if (plat::GetLastError() == 0) plat::SetLastError(plat::kErrFileNotFound);
    return -1;
  }
  return size;
}

// Existence is judged by the size request alone, so a file that exists but cannot be opened for
// reading counts as absent.
bool RemoteFileExists(const char* server, const std::string& path) { return RemoteFileSize(server, path) >= 0; }

int RemoteLastWriteTime(const char* server, const std::string& path, int64_t* seconds) {
  uint64_t lastWrite = 0;
  std::string wire = RemoteServerPath(path);
  if (!SrvFile_GetTime(server, kSrvInvalidHandle, wire.c_str(), nullptr, nullptr, &lastWrite)) return -1;
  // A file time that the conversion rejects fails with the invalid-data error.
  if (!FileTime_ToUnixSeconds(lastWrite, seconds)) return plat::Fail(plat::kErrInvalidData), -1;
  return 0;
}

namespace {

// A log's folder on a server: every question is a request to it.
class RemoteTextFolder : public LogTextFolder {
 public:
  // The server name is held, not copied, so it must outlive the folder; FindLogTextRemote keeps
  // both in one frame.
  explicit RemoteTextFolder(const char* server) : server_(server) {}
  void Split(const std::string& path, std::string* dir, std::string* sep, std::string* name) const override {
    // With no separator, the whole path is the name and the folder parts are empty. So
    // "logs\a.odl" gives "logs", "\" and "a.odl", while "a.odl" gives "", "" and "a.odl".
    const size_t at = LastSeparator(path);
    *dir = at == std::string::npos ? std::string() : path.substr(0, at);
    *sep = at == std::string::npos ? std::string() : path.substr(at, 1);
    *name = at == std::string::npos ? path : path.substr(at + 1);
  }
  bool IsFile(const std::string& path) override { return RemoteFileExists(server_, path); }
  // The server's names are blind to case.
  bool SameFile(const std::string& a, const std::string& b) override { return strcasecmp(a.c_str(), b.c_str()) == 0; }
  void EndTimes(const std::string& logPath, int32_t* stop, int32_t* last) override {
    *stop = *last = 0;
    // Both times are already 0, so every early return reports them as missing.
    LogHeader h;
    if (ReadLogHeader(server_, -1, logPath.c_str(), &h) != 900 || !LogHeaderUsable(h)) return;
    *stop = h.stop.seconds;
    const int64_t size = RemoteFileSize(server_, logPath);
    // The file must hold the header and at least one whole record, which also keeps n - 1 below
    // from wrapping. With a 1000-byte header, 20-byte records and 1065 bytes, n is 3 and the last
    // record is read at 1040.
    if (size < static_cast<int64_t>(h.headerLength) + static_cast<int64_t>(h.recordLength)) return;
    const uint64_t n = (static_cast<uint64_t>(size) - h.headerLength) / h.recordLength;
    // Only the first 16 bytes of the last record are fetched. Its bytes 4 to 7 become *last, and a
    // failed read leaves *last at 0.
    uint8_t rec[16];
    uint32_t got = 0;
    if (RemoteReadAt(server_, logPath, rec, sizeof rec, h.headerLength + (n - 1) * h.recordLength, &got) == 0 &&
        got == sizeof rec)
      memcpy(last, rec + 4, 4);
  }
  std::vector<std::string> Names(const std::string& dir) override {
    std::vector<std::string> names;
    const std::string wireDir = RemoteServerPath(dir);
    // A first call with no buffer gives the entry count, and storage of kSrvDirSlotSize bytes per
    // entry is sized from it. The second call's count, which may differ, bounds the names taken.
    int count = SrvFile_ListDir(server_, wireDir.c_str(), "", 0, nullptr);
    if (count <= 0) return names;
    std::vector<char> slots(static_cast<size_t>(count) * kSrvDirSlotSize);
    count = SrvFile_ListDir(server_, wireDir.c_str(), "", count, slots.data());
    // Each name is the slot's text up to its terminator.
    for (int i = 0; i < count; ++i) names.emplace_back(slots.data() + static_cast<size_t>(i) * kSrvDirSlotSize);
    return names;
  }

 private:
  const char* server_;
};

}  // namespace

int FindLogTextRemote(const char* server, const std::string& logPath, std::string* textPath) {
  // FindLogTextIn runs the search, and this folder turns each of its questions into server
  // requests.
  RemoteTextFolder folder(server);
  return FindLogTextIn(folder, logPath, textPath);
}

int RemoteReadTextSection(const char* server, const std::string& path, const char* name, char* buffer, int* size) {
  if (!size) return -1;
  std::vector<std::string> lines;
  int n = RemoteSection(server, path, name, &lines);
  if (n < 0) return n;
  return GatherLines(lines, buffer, size);
}

int RemoteReadTextLines(const char* server, const std::string& path, const char* name, char** lines, int* lineCount,
                        char* buffer, int* size) {
  if (!lineCount) return -1;
  // With nowhere to put lines, only the count is wanted. The section is gathered with no buffer,
  // and *lineCount gets that result, or 0 on error.
  if (!lines || !buffer || !size) {
    int sz = 0;
    int n = RemoteReadTextSection(server, path, name, nullptr, &sz);
    *lineCount = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
  }
  int n = RemoteReadTextSection(server, path, name, buffer, size);
  if (n < 0) {
    *lineCount = 0;
    return -1;
  }
  // Pointers to the gathered lines, each "\r\n" replaced by a terminator.
  int set = 0;
  char* p = buffer;
  // Stops at the caller's capacity (its *lineCount on entry), at the gathered count, or at the
  // text's end. A last line without "\r\n" still gets its pointer before the loop ends.
  while (set < *lineCount && set < n && *p) {
    lines[set++] = p;
    char* e = p;
    while (*e && !(e[0] == '\r' && e[1] == '\n')) ++e;
    if (!*e) break;
    *e = 0;
    p = e + 2;
  }
  *lineCount = set;
  return 0;
}

namespace {

// Writes a whole file back to the server in pieces that fit one write
// request with the path and its fields: the first piece creates the file
// anew, the others go at their offsets. 1 / -1.
int WriteWhole(const char* server, const std::string& path, const std::string& data) {
  std::string wire = RemoteServerPath(path);
  // Pieces that fit one write request with the path and its fields.
  size_t piece = kSrvMaxWriteRequest > wire.size() + 256 ? kSrvMaxWriteRequest - wire.size() - 256 : 0;
  if (piece == 0) return plat::Fail(plat::kErrFilenameExcedRange), -1;
  size_t at = 0;
  // This is a do loop, so empty data still makes one create request of 0 bytes and the file ends
  // up empty.
  do {
    uint32_t n = static_cast<uint32_t>(data.size() - at < piece ? data.size() - at : piece), wrote = 0;
    // Only the first piece uses the create-always disposition, which replaces the old content;
    // every later piece opens the existing file at its offset.
    uint32_t disposition = at == 0 ? kSrvCreateAlways : kSrvOpenExisting;
    if (!SrvFile_Write(server, kSrvInvalidHandle, wire.c_str(), n, static_cast<int32_t>(at), kSrvFileBegin,
                       kSrvGenericWrite, kShareReadWrite, 0, disposition, kSrvAttributeNormal, data.data() + at,
                       &wrote) ||
        wrote != n)
      return -1;
    at += n;
  } while (at < data.size());
  return 1;
}

}  // namespace

int RemoteWriteTextSection(const char* server, const std::string& path, const std::string& headerIn, const char* text) {
  // The whole file is read, its section is replaced in the file's own width, and the whole file is
  // re-encoded and written back. A null text gives an empty section.
  std::string header = SectionHeader(headerIn.c_str());
  if (header.empty()) return -1;
  std::string bytes;
  // The read uses the open-always disposition, while RemoteSection reads with open-existing.
  if (!ReadWhole(server, path, kSrvOpenAlways, &bytes)) return -2;
  TextFile file;
  DecodeFile(bytes, &file);
  file.text = WithSection(file.text, header, TextArg{text ? text : "", nullptr}.For(file.wide));
  return WriteWhole(server, path, EncodeFile(file));
}

int RemoteWriteStampedLine(const char* server, const std::string& path, const std::string& headerIn,
                           const LineStamp& stamp, const char* textIn, const char* keyIn) {
  std::string header = SectionHeader(headerIn.c_str());
  if (header.empty()) return -1;
  std::string bytes;
  if (!ReadWhole(server, path, kSrvOpenAlways, &bytes)) return -2;
  TextFile file;
  DecodeFile(bytes, &file);
  // The key is converted to the file's width like the text, and a null key passes no key at all.
  std::string key = keyIn ? TextArg{keyIn, nullptr}.For(file.wide) : std::string();
  // A false from MergeStampedLine returns 0 without writing. Otherwise the result is 0 only when
  // the whole write succeeds, else -1.
  if (!MergeStampedLine(header, stamp, TextArg{textIn ? textIn : "", nullptr}.For(file.wide), keyIn ? &key : nullptr,
                        &file.text))
    return 0;
  return WriteWhole(server, path, EncodeFile(file)) == 1 ? 0 : -1;
}
