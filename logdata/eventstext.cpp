// The events text file of a log.
#include "logdata/eventstext.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdxlib/sys/registry.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/logformat.h"
#include "logdata/logtextsearch.h"
#include "logdata/textfile.h"
#include "platform/error.h"
#include "platform/files.h"

using namespace evtext;

namespace {

constexpr char kEventsTextName[] = "events.txt";

// Every read-modify-replace of a text file holds its directory's save lock
// (plat::LockFolderForSave), so two writers (processes, or threads with
// their own descriptors) never both read the old text and lose each other's
// change. The lock is no flock on the directory itself, which any user who
// may read the directory could hold for as long as they like.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& file) { failed_ = plat::LockFolderForSave(DirectoryOf(file), &fd_) != 0; }
  ~DirectoryLock() { plat::UnlockFolder(fd_); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // The lock could not be had (a lock file of another user that may not be
  // removed): errno and the last error tell why.
  bool Failed() const { return failed_; }

 private:
  int fd_ = -1;
  bool failed_ = false;
};

int64_t StampKey(const LineStamp& s) {
  return (static_cast<int64_t>(static_cast<uint32_t>(s.seconds)) * 1000 + s.milliseconds) * 1000 + s.microseconds;
}

bool IsTextHeader(const std::string& header) { return strcasecmp(header.c_str(), "[TEXT]") == 0; }

// The lines of a section in the file's working form: the number of lines,
// -1 (no name) or -2 (the file cannot be opened). With the events switch on,
// TEXT is the whole of the directory's "events.txt" when that can be read.
int SectionLines(const std::string& path, const char* name, std::vector<std::string>* out, bool* wide) {
  std::string header = SectionHeader(name);
  if (header.empty()) return -1;
  out->clear();
  TextFile file;
  bool isText = IsTextHeader(header);
  if (isText && EventsTextEnabled() && LoadText(EventsTextPathFor(path), &file, false)) {
    *wide = file.wide;
    for (const std::string& l : SplitLines(file.text)) out->push_back(DateFirst(l));
    return static_cast<int>(out->size());
  }
  if (!LoadText(path, &file, false)) return -2;
  *wide = file.wide;
  for (const std::string& l : SectionOf(file.text, header)) out->push_back(isText ? DateFirst(l) : l);
  return static_cast<int>(out->size());
}

// Sets line pointers into a gathered buffer, "\r\n" replaced by terminators.
template <typename Ch>
int PointLines(int gathered, Ch** lines, int* lineCount, Ch* buffer) {
  int set = 0;
  Ch* p = buffer;
  while (set < *lineCount && set < gathered && *p) {
    lines[set++] = p;
    Ch* e = p;
    while (*e && !(e[0] == Ch('\r') && e[1] == Ch('\n'))) ++e;
    if (!*e) break;
    *e = 0;
    p = e + 2;
  }
  *lineCount = set;
  return 0;
}

// Whether a ".txt" of the directory (events.txt aside) has a TEXT section
// with at least one line.
bool DirectoryHasTextSection(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (!found) {
    dirent* e = readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n.size() <= 4 || strcasecmp(n.c_str() + n.size() - 4, ".txt") != 0 ||
        strcasecmp(n.c_str(), kEventsTextName) == 0)
      continue;
    TextFile f;
    found = LoadText(dir + "/" + n, &f, true) && !SectionOf(f.text, "[TEXT]").empty();
  }
  closedir(d);
  return found;
}

int ReplaceSection(const std::string& path, const std::string& headerIn, const TextArg& text) {
  std::string header = SectionHeader(headerIn.c_str());
  if (header.empty()) return -1;
  DirectoryLock lock(path);
  if (lock.Failed() && errno != ENOENT) return -1;
  TextFile file;
  if (!LoadText(path, &file, true)) {
    if (errno != ENOENT) {
      plat::SetLastError(plat::FromErrno(errno));
      return -2;
    }
    file = TextFile{};
  }
  file.text = WithSection(file.text, header, text.For(file.wide));
  return ReplaceFile(path, EncodeFile(file)) == 0 ? 1 : -1;
}

int InsertStampedLine(const std::string& pathIn, const std::string& headerIn, const LineStamp& stamp,
                      const TextArg& text, const TextArg& keyArg) {
  std::string header = SectionHeader(headerIn.c_str());
  if (header.empty()) return -1;
  // The directory-wide events text takes every TEXT line while the switch
  // holds, unless the directory's logs already keep their own.
  std::string path = pathIn;
  bool wholeFile = false;
  if (IsTextHeader(header) && EventsTextEnabled()) {
    std::string events = EventsTextPathFor(pathIn);
    if (access(events.c_str(), R_OK | W_OK) == 0 || !DirectoryHasTextSection(DirectoryOf(pathIn))) {
      path = events;
      wholeFile = true;
    }
  }
  DirectoryLock lock(path);
  if (lock.Failed() && errno != ENOENT) return -1;
  TextFile file;
  if (!LoadText(path, &file, true)) {
    if (errno != ENOENT) {
      plat::SetLastError(plat::FromErrno(errno));
      return -2;
    }
    file = TextFile{};
  }
  std::string key = keyArg.For(file.wide);
  if (!MergeStampedLine(wholeFile ? std::string() : header, stamp, text.For(file.wide),
                        keyArg.IsNull() ? nullptr : &key, &file.text))
    return 0;
  return ReplaceFile(path, EncodeFile(file));
}

}  // namespace

bool MergeStampedLine(const std::string& header, const LineStamp& stamp, const std::string& lineText,
                      const std::string* key, std::string* text) {
  const bool wholeFile = header.empty();
  std::string newLine;
  if (!lineText.empty()) {
    newLine = FormatLineStamp(stamp, wholeFile) + lineText;
    if (!EndsWith(newLine, "\r\n")) newLine += "\r\n";
  }
  std::string plain = lineText;
  while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) plain.pop_back();
  const int64_t want = StampKey(stamp);
  std::vector<std::string> lines = SplitLines(*text);
  std::string out;
  size_t i = 0;
  if (!wholeFile)
    while (i < lines.size() && !StartsWith(lines[i], header)) out += lines[i++] + "\r\n";
  if (!wholeFile && i == lines.size()) {
    // No such section: a line makes it; nothing to insert or delete leaves
    // the file as it is.
    if (newLine.empty()) return false;
    out += header + "\r\n" + newLine;
  } else {
    if (!wholeFile) out += lines[i++] + "\r\n";
    bool placed = false;
    for (; i < lines.size() && (wholeFile || lines[i].empty() || lines[i][0] != '['); ++i) {
      LineStamp ls;
      const char* rest = ParseLineStamp(lines[i].c_str(), &ls);
      if (!placed && rest) {
        int64_t k = StampKey(ls);
        if (k > want) {
          out += newLine;
          placed = true;
        } else if (k == want) {
          // The same stamp: a line the new one repeats, or the keyed line,
          // gives way to it (an empty text deletes the keyed line).
          if (!key) {
            if (!plain.empty() && strncasecmp(rest, plain.c_str(), plain.size()) == 0) continue;
          } else if (strncmp(rest, key->c_str(), key->size()) == 0) {
            if (plain.empty() || plain != rest) continue;
            newLine.clear();  // the same line is there already
          }
        }
      }
      out += lines[i] + "\r\n";
    }
    if (!placed) out += newLine;
    for (; i < lines.size(); ++i) out += lines[i] + "\r\n";
  }
  *text = out;
  return true;
}

std::string SectionHeader(const char* name) {
  if (!name || !*name) return std::string();
  if (name[0] == '[') return name;
  return std::string("[") + name + "]";
}

std::string EventsTextPathFor(const std::string& path) { return DirectoryOf(path) + "/" + kEventsTextName; }

bool EventsTextEnabled() {
  if (strcasecmp(Prod_GetProductName(), "Tarvi") == 0) return true;
  char value[64];
  uint32_t type = 0, size = sizeof value - 1;
  if (Reg_AccessValue(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Coordinatrix", plat::KEY_QUERY_VALUE,
                      "EventsTextFile", &type, value, &size) != 0)
    return false;
  value[size < sizeof value ? size : sizeof value - 1] = '\0';
  return strncasecmp(value, "ON", 2) == 0;
}

namespace {

bool IsFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stop time of a log's header and the time of its last record (0 when
// the log has none or cannot be read).
void LogEndTimes(const std::string& logPath, int32_t* stop, int32_t* last) {
  *stop = *last = 0;
  int fd = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  LogHeader h;
  struct stat st;
  if (ReadLogHeader(fd, &h) == 900 && LogHeaderUsable(h) && fstat(fd, &st) == 0) {
    *stop = h.stop.seconds;
    if (st.st_size >= static_cast<off_t>(h.headerLength) + static_cast<off_t>(h.recordLength)) {
      uint64_t n = (static_cast<uint64_t>(st.st_size) - h.headerLength) / h.recordLength;
      uint8_t rec[16];
      off_t at = static_cast<off_t>(h.headerLength + (n - 1) * h.recordLength);
      if (pread(fd, rec, sizeof rec, at) == static_cast<ssize_t>(sizeof rec)) memcpy(last, rec + 4, 4);
    }
  }
  close(fd);
}

// A log's folder on this machine.
class LocalTextFolder : public LogTextFolder {
 public:
  void Split(const std::string& path, std::string* dir, std::string* sep, std::string* name) const override {
    const size_t slash = path.find_last_of('/');
    *sep = std::string(1, '/');
    if (slash == std::string::npos) {
      *dir = std::string(1, '.');
      *name = path;
    } else {
      *dir = path.substr(0, slash);
      *name = path.substr(slash + 1);
    }
  }
  bool IsFile(const std::string& path) override { return ::IsFile(path); }
  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  void EndTimes(const std::string& logPath, int32_t* stop, int32_t* last) override { LogEndTimes(logPath, stop, last); }
  std::vector<std::string> Names(const std::string& dir) override {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
      closedir(d);
    }
    return names;
  }
};

}  // namespace

int FindLogText(const std::string& logPath, std::string* textPath) {
  LocalTextFolder folder;
  return FindLogTextIn(folder, logPath, textPath);
}

namespace {

// A path of another machine cannot be opened here: -2, as a missing share.
bool RefuseUnc(const std::string& path) {
  if (!plat::IsUncPath(path)) return false;
  plat::SetLastError(plat::kErrBadNetPath);
  errno = EHOSTUNREACH;
  return true;
}

int ReadSection(const std::string& path, const char* name, std::vector<std::string>* lines, bool* wide) {
  if (!name || !*name) return -1;
  if (RefuseUnc(path)) return -2;
  return SectionLines(path, name, lines, wide);
}

}  // namespace

int ReadTextSection(const std::string& path, const char* name, char* buffer, int* size) {
  if (!size) return -1;
  std::vector<std::string> lines;
  bool wide = false;
  int n = ReadSection(path, name, &lines, &wide);
  if (n < 0) return n;
  for (std::string& l : lines) l = NarrowOf(l, wide);
  return GatherLines(lines, buffer, size);
}

int ReadTextSectionW(const std::string& path, const char* name, char16_t* buffer, int* size) {
  if (!size) return -1;
  std::vector<std::string> lines;
  bool wide = false;
  int n = ReadSection(path, name, &lines, &wide);
  if (n < 0) return n;
  std::vector<std::u16string> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) out.push_back(WideOf(l, wide));
  return GatherLines(out, buffer, size);
}

namespace {
// A section's lines as pointers into the buffer, for either width: without
// a buffer, only the count.
template <typename Ch>
int SectionLines(int (*read)(const std::string&, const char*, Ch*, int*), const std::string& path, const char* name,
                 Ch** lines, int* lineCount, Ch* buffer, int* size) {
  if (!lineCount) return -1;
  if (!lines || !buffer || !size) {
    int sz = 0;
    int n = read(path, name, nullptr, &sz);
    *lineCount = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
  }
  int n = read(path, name, buffer, size);
  if (n < 0) {
    *lineCount = 0;
    return -1;
  }
  return PointLines(n, lines, lineCount, buffer);
}
}  // namespace

int ReadTextSectionLines(const std::string& path, const char* name, char** lines, int* lineCount, char* buffer,
                         int* size) {
  return SectionLines<char>(ReadTextSection, path, name, lines, lineCount, buffer, size);
}

int ReadTextSectionLinesW(const std::string& path, const char* name, char16_t** lines, int* lineCount, char16_t* buffer,
                          int* size) {
  return SectionLines<char16_t>(ReadTextSectionW, path, name, lines, lineCount, buffer, size);
}

int WriteTextSection(const std::string& path, const std::string& header, const char* text) {
  if (RefuseUnc(path)) return -2;
  return ReplaceSection(path, header, TextArg{text ? text : "", nullptr});
}

int WriteTextSectionW(const std::string& path, const std::string& header, const char16_t* text) {
  if (RefuseUnc(path)) return -2;
  return ReplaceSection(path, header, TextArg{text ? nullptr : "", text});
}

int WriteStampedLine(const std::string& path, const std::string& header, const LineStamp& stamp, const char* text,
                     const char* key) {
  if (RefuseUnc(path)) return -2;
  return InsertStampedLine(path, header, stamp, TextArg{text ? text : "", nullptr}, TextArg{key, nullptr});
}

int WriteStampedLineW(const std::string& path, const std::string& header, const LineStamp& stamp, const char16_t* text,
                      const char16_t* key) {
  if (RefuseUnc(path)) return -2;
  return InsertStampedLine(path, header, stamp, TextArg{text ? nullptr : "", text}, TextArg{nullptr, key});
}

int WriteWholeTextFile(const std::string& path, const std::string& bytes) {
  if (RefuseUnc(path)) return -1;
  return ReplaceFile(path, bytes);
}
