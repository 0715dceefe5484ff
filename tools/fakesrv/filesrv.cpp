// The file requests answered from a folder (see filesrv.h).
#include "tools/fakesrv/filesrv.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cdxlib/sys/filetime.h"
#include "cdxlib/sys/textutil.h"

namespace fakesrv {

namespace {

using cdxtext::Split;

// The error reply is "-1,CODE,TEXT"; e.g. Fail(2, "x") answers "-1,2,x".
Action Fail(int code, const char* text) { return Text("-1," + std::to_string(code) + "," + text); }

// FILETIME halves as the request prints them ("%d").
std::string FileTimeFields(const struct timespec& t) {
  // Each 32-bit half is cast to a signed int, so a half at or above 2^31 prints negative, as "%d"
  // would print it.
  const uint64_t ft = FileTime_FromTimespec(t);
  return std::to_string(static_cast<int32_t>(ft >> 32)) + "," + std::to_string(static_cast<int32_t>(ft & 0xFFFFFFFFu));
}

}  // namespace

// A leading drive such as "C:" is dropped, and empty and "." parts are skipped. A ".." part or a
// part holding '/' gives an empty string, which the caller answers as a bad path. E.g.
// "C:\logs\.\a.txt" becomes root_ + "/logs/a.txt".
std::string FolderFiles::Local(const std::string& remote) const {
  std::string p = remote;
  if (p.size() >= 2 && p[1] == ':') p = p.substr(2);  // a drive of the server's machine
  std::string out = root_;
  for (const std::string& part : Split(p, '\\')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('/') != std::string::npos) return std::string();
    out += "/" + part;
  }
  return out;
}

std::optional<Action> FolderFiles::operator()(const std::string& request) const {
  std::string code = request.substr(0, 2);
  // Any other request gets nullopt. Fields start at offset 3, after the two-letter code and one
  // separator.
  if (code != "RF" && code != "WF" && code != "SF" && code != "TF" && code != "DF") return std::nullopt;
  // WF: nine fields, each ended by a tab, then the data; the others end at
  // their NUL.
  std::vector<std::string> f;
  std::string data;
  if (code == "WF") {
    size_t at = 3;
    for (int i = 0; i < 9; ++i) {
      size_t tab = request.find('\t', at);
      // With fewer than nine tabs the request is bad. Everything after the ninth tab is data, tabs
      // and NULs included.
      if (tab == std::string::npos) return Fail(87, "bad request");
      f.push_back(request.substr(at, tab - at));
      at = tab + 1;
    }
    data = request.substr(at);
  } else {
    // Without a NUL, the rest of the request is split.
    size_t end = request.find('\0');
    f = Split(request.substr(3, end == std::string::npos ? std::string::npos : end - 3), '\t');
  }
  std::string path = Local(f[0]);
  if (path.empty()) return Fail(123, "bad path");
  struct stat st {};
  if (code == "SF") {
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(2, "x");  // the reply holds 9 bytes
    return Text(std::to_string(st.st_size));
  }
  if (code == "TF") {
    if (stat(path.c_str(), &st) != 0) return Fail(2, "not found");
    return Text("1," + FileTimeFields(st.st_ctim) + "," + FileTimeFields(st.st_atim) + "," +
                FileTimeFields(st.st_mtim));
  }
  if (code == "DF") {
    if (f.size() < 3) return Fail(87, "bad request");
    const std::string& pattern = f[1];
    // f[2] is the index of the first name to list, for paging; a non-number gives 0.
    size_t first = static_cast<size_t>(atol(f[2].c_str()));
    DIR* d = opendir(path.c_str());
    if (!d) return Fail(3, "no directory");
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // The pattern is a case-insensitive suffix: "log" keeps "A.LOG" and also "blog". An empty
      // pattern keeps every name.
      if (!pattern.empty() &&
          (n.size() < pattern.size() || strcasecmp(n.c_str() + n.size() - pattern.size(), pattern.c_str()) != 0))
        continue;
      names.push_back(n);
    }
    closedir(d);
    // Sorted, a later page started at a higher first index continues the same order.
    std::sort(names.begin(), names.end());
    // One page: as many names as fit well within 64 KB.
    std::string reply = "1";
    // The reply stays below 65000 bytes. When first is past the end, the reply is just "1".
    for (size_t i = first; i < names.size() && reply.size() + names[i].size() + 1 < 65000; ++i) reply += "," + names[i];
    return Text(reply);
  }
  // RF and WF use f[1] as the byte count, f[2] as the offset and f[7] as the disposition.
  if (f.size() < 9) return Fail(87, "bad request");
  long bytes = atol(f[1].c_str()), distance = atol(f[2].c_str());
  int disposition = atoi(f[7].c_str());
  int flags = code == "RF" ? O_RDONLY : O_RDWR;
  // Disposition 2 creates or truncates, and 4 creates if missing. Other values open only an
  // existing file.
  if (disposition == 2) flags |= O_CREAT | O_TRUNC;
  if (disposition == 4) flags |= O_CREAT;
  if (code == "RF" && (flags & O_CREAT)) flags = (flags & ~O_RDONLY) | O_RDWR;
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(2, "cannot open");
  // A distance of -1 means the start of the file.
  off_t at = distance == -1 ? 0 : distance;
  if (code == "RF") {
    // The reply always carries `bytes` bytes of area. Bytes past n stay NUL, and n after the last
    // comma tells how many were read.
    std::string area(static_cast<size_t>(bytes), '\0');
    ssize_t n = pread(fd, area.data(), area.size(), at);
    close(fd);
    if (n < 0) return Fail(30, "read fault");
    return Text("1," + area + "," + std::to_string(n));
  }
  ssize_t n = pwrite(fd, data.data(), data.size(), at);
  close(fd);
  // A failed or short write answers error 29.
  return Text(n == static_cast<ssize_t>(data.size()) ? "1" : "-1,29,short write");
}

}  // namespace fakesrv
