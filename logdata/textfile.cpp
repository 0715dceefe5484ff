// The text-file layer of the events text: encodings, the working form,
// sections as text, and the crash-safe replacement.
#include "logdata/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cdxlib/sys/textcodec.h"
#include "logdata/linestamp.h"
#include "platform/error.h"
#include "platform/files.h"

// Turns null-terminated UTF-16 into single-byte Windows-1252; a null pointer gives "". Each code
// unit is converted on its own, so both halves of a surrogate pair come out as '?'.
std::string Utf16ToCp1252(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    char16_t c = *p;
    // Below 0x80 and from 0xA0 to 0xFF, Windows-1252 and Unicode share their values, so the unit
    // becomes the byte unchanged; only other units need the table.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // The Windows-1252 characters of 0x80..0x9F.
    static const char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    // Any unit the table does not hold stays '?'. For example, a CJK character or a lone surrogate
    // gives one '?' byte.
    char m = '?';
    for (int i = 0; i < 32; ++i)
      if (k80[i] ? k80[i] == c : c == 0x80 + i) m = static_cast<char>(0x80 + i);  // the 5 unassigned keep their byte
    out += m;
  }
  return out;
}

namespace evtext {

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes, by range. For example, U+00E9: 0xE9 >> 6 = 3 gives
// 0xC3, and 0xE9 & 0x3F = 0x29 gives 0xA9. Callers pass at most 0x10FFFF, and no surrogates.
void PutUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// UTF-16 to UTF-8; an unpaired surrogate becomes '?'.
std::string Utf16ToUtf8Lenient(const char16_t* p, size_t n) {
  std::string out;
  // Each unit yields at least one byte, so n is a lower bound on the output size.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    // A high surrogate joins only with a low one that follows inside n. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      // The low half is consumed with its pair.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone low surrogate, or a high one with no low after it (also at the very end), becomes
      // '?'.
      c = '?';
    }
    PutUtf8(&out, c);
  }
  return out;
}

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes '?'.
std::u16string Utf8ToUtf16Lenient(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // These defaults mean a byte that starts nothing valid becomes '?' and consumes only itself.
    // Decoding then resumes at the next byte.
    uint32_t c = '?';
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else {
      // need is the sequence length the lead byte announces. It is 0 for 0x80..0xC1, so a stray
      // continuation byte, or an overlong C0/C1 lead, becomes '?'.
      size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
      if (need && i + need <= s.size()) {
        // 0x7F >> need keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four.
        uint32_t v = b & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need && ok; ++k) {
          auto cb = static_cast<unsigned char>(s[i + k]);
          ok = (cb & 0xC0) == 0x80;
          v = (v << 6) | (cb & 0x3F);
        }
        // This rejects values above U+10FFFF, encoded surrogates, and overlong three- and
        // four-byte forms. For example, E0 80 80 gives 0 < 0x800, so E0 becomes '?' and each 80
        // after it becomes '?' too.
        if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF) && (need < 3 || v >= 0x800) &&
            (need < 4 || v >= 0x10000)) {
          c = v;
          len = need;
        }
      }
    }
    // Above the BMP, the value is split into a surrogate pair. For example, U+1F600: 0xF600 >> 10
    // = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

// Working form of a file <-> the callers' texts.
std::string NarrowOf(const std::string& line, bool wide) {
  // A wide file's working text is UTF-8, so it goes back to Windows-1252 through UTF-16.
  // Characters Windows-1252 lacks become '?'.
  if (!wide) return line;
  std::u16string w = Utf8ToUtf16Lenient(line);
  return Utf16ToCp1252(w.c_str());
}
std::u16string WideOf(const std::string& line, bool wide) {
  // A narrow file's working text is taken as Windows-1252.
  return wide ? Utf8ToUtf16Lenient(line) : Codec_Cp1252ToUtf16(line.data(), line.size());
}

namespace {

// A null pointer counts as length 0.
size_t Length16(const char16_t* t) {
  size_t n = 0;
  while (t && t[n]) ++n;
  return n;
}

}  // namespace

// Gives the caller's argument in the working form of the file: bytes for a narrow file, UTF-8 for
// a wide one. narrow is used when both are set; when neither is set, the result is "".
std::string TextArg::For(bool wideFile) const {
  if (narrow) {
    if (!wideFile) return narrow;
    std::u16string w = Codec_Cp1252ToUtf16(narrow, strlen(narrow));
    return Utf16ToUtf8Lenient(w.data(), w.size());
  }
  if (wide) return wideFile ? Utf16ToUtf8Lenient(wide, Length16(wide)) : Utf16ToCp1252(wide);
  return std::string();
}

// ---- Files ---------------------------------------------------------------------

namespace {

// Reads the whole file in 9999-byte chunks. It is true only on reaching the end cleanly. out is
// cleared only once the open succeeds.
bool ReadBytes(const std::string& path, std::string* out, bool noFollow) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  out->clear();
  char buf[9999];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    // An interrupted read is retried, not treated as an error.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // errno is saved before close can overwrite it, so the caller sees the read's error.
      int e = errno;
      close(fd);
      errno = e;
      return r == 0;
    }
    out->append(buf, static_cast<size_t>(r));
  }
}

}  // namespace

// A file is wide only when it starts with FF FE, the UTF-16 little-endian mark. Otherwise its
// bytes are kept unchanged. For a wide file, the mark is dropped and an odd trailing byte is
// ignored: 5 bytes give (5 - 2) / 2 = 1 unit.
void DecodeFile(const std::string& bytes, TextFile* file) {
  file->wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (!file->wide) {
    file->text = bytes;
    return;
  }
  std::u16string units((bytes.size() - 2) / 2, u'\0');
  // Each unit is built low byte first.
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                     (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
  file->text = Utf16ToUtf8Lenient(units.data(), units.size());
}

std::string EncodeFile(const TextFile& file) {
  // This reverses DecodeFile: the mark is written back, and each unit goes out low byte then high
  // byte. A lone surrogate was already turned into '?' when reading, so it is not restored.
  if (!file.wide) return file.text;
  std::u16string w = Utf8ToUtf16Lenient(file.text);
  std::string bytes("\xFF\xFE", 2);
  bytes.reserve(2 + 2 * w.size());
  for (char16_t c : w) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Reads a text file; false with errno when it cannot be opened or read. A
// rewrite reads without following a link (whatever a link names must not
// be copied into the new file).
bool LoadText(const std::string& path, TextFile* file, bool noFollow) {
  std::string bytes;
  if (!ReadBytes(path, &bytes, noFollow)) return false;
  DecodeFile(bytes, file);
  return true;
}

// Splits only at CRLF; a lone LF stays inside its line. "a\r\nb\r\n" gives {"a", "b"}, with no
// empty last line; "a\r\n\r\nb" gives {"a", "", "b"}; "" gives none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find("\r\n", p);
    if (e == std::string::npos) {
      lines.push_back(text.substr(p));
      break;
    }
    lines.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  return lines;
}

// Examples: "/a/b" gives "/a", "/x" gives "/" (slash 0 keeps the slash), and "x" gives ".".
std::string DirectoryOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "." : file.substr(0, slash ? slash : 1);
}

// Writes the new content beside the file and renames it into place. The
// temporary file ("<file>.<pid>.XXXXXX.tmp") is made new with O_EXCL (no
// link followed); it keeps the old file's permissions, or those of a new
// file under the umask. What processes that no longer run left beside the
// same file is removed first.
int ReplaceFile(const std::string& path, const std::string& content) {
  plat::RemoveStaleTemps(path, ".tmp");
  struct stat st;
  // lstat does not follow a link, so only a regular file at the path passes on its bits, setuid
  // and sticky included. Otherwise the mode is 0666 under the umask: with umask 022 that is 0644.
  mode_t mode = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777)
                                                                     : (0666 & ~plat::ProcessUmask());
  std::string tmp;
  int fd = plat::CreateTempBeside(path, ".tmp", mode, &tmp);
  if (fd < 0) return -1;  // the last error is set
  bool ok = true;
  size_t done = 0;
  // The loop handles short writes. A write of 0 counts as failure, so the loop cannot spin.
  while (ok && done < content.size()) {
    ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The data reaches the disk before the rename. Without this, a crash after the rename could
  // leave an empty or partial file at the path.
  if (ok && fsync(fd) != 0) ok = false;
  // When ok is false here, e holds the write or fsync error.
  int e = errno;
  // A failing close also fails the replacement, since a deferred write error can show up only at
  // close.
  if (close(fd) != 0 && ok) ok = false, e = errno;
  // rename replaces the old file in one step. On any failure the temporary file is removed and the
  // old file is left as it was.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    unlink(tmp.c_str());
    plat::SetLastError(plat::FromErrno(e));
    return -1;
  }
  // Syncing the directory makes the rename itself durable. A failure here is ignored, because the
  // content is already in place.
  int dfd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool EndsWith(const std::string& s, const char* p) {
  size_t n = strlen(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// Finds the first line that starts with header (a prefix match) and returns the lines after it, up
// to the next line starting with '['. Empty lines are kept. A missing header gives {}. For
// example, "[A]\r\nx=1\r\n\r\n[B]" with "[A]" gives {"x=1", ""}.
std::vector<std::string> SectionOf(const std::string& text, const std::string& header) {
  std::vector<std::string> lines = SplitLines(text), out;
  size_t i = 0;
  while (i < lines.size() && !StartsWith(lines[i], header)) ++i;
  if (i == lines.size()) return out;
  for (++i; i < lines.size() && (lines[i].empty() || lines[i][0] != '['); ++i) out.push_back(lines[i]);
  return out;
}

// Only the first matching section's body is replaced; later lines with the same header stay. Every
// line is rejoined with CRLF, so the result always ends in CRLF.
std::string WithSection(const std::string& text, const std::string& header, const std::string& bodyIn) {
  std::string body = bodyIn;
  if (!body.empty() && !EndsWith(body, "\r\n")) body += "\r\n";
  std::vector<std::string> lines = SplitLines(text);
  std::string out;
  bool done = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!done && StartsWith(lines[i], header)) {
      out += lines[i] + "\r\n" + body;
      while (i + 1 < lines.size() && (lines[i + 1].empty() || lines[i + 1][0] != '[')) ++i;
      done = true;
      continue;
    }
    out += lines[i] + "\r\n";
  }
  // A missing section is appended at the end.
  if (!done) out += header + "\r\n" + body;
  return out;
}

// A TEXT line stamped time first, given date first with a fraction of the
// same width (".000" stays ".000", ".123000" stays ".123000").
std::string DateFirst(const std::string& line) {
  LineStamp st;
  int digits = 0;
  const char* rest;
  // Only a line whose third character is ':' is tried. digits carries the fraction width over to
  // the reformatted stamp, and rest is the text after the stamp.
  if (line.size() > 2 && line[2] == ':' && (rest = ParseLineStamp(line.c_str(), &st, &digits)) != nullptr)
    return FormatLineStamp(st, false, digits) + rest;
  return line;
}

}  // namespace evtext
