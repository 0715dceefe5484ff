#include "logdata/logtextsearch.h"

#include <strings.h>

#include <cerrno>

#include "logdata/logformat.h"
#include "logdata/textfile.h"
#include "platform/error.h"

namespace {

// Whether a text file belongs to another log: one whose log file (the
// text's name with the log's extension) is there and is not the log asked
// about. Two runs of a logger that began in the same second share a start
// stamp, and the text of the one must never become the other's.
bool OwnedByAnotherLog(LogTextFolder& folder, const std::string& text, const std::string& logPath,
                       const std::string& ext) {
  const std::string owner = text.substr(0, text.size() - 4) + ext;
  return folder.IsFile(owner) && !folder.SameFile(owner, logPath);
}

bool Take(LogTextFolder& folder, const std::string& candidate, const std::string& logPath, const std::string& ext,
          std::string* textPath) {
  if (!folder.IsFile(candidate) || OwnedByAnotherLog(folder, candidate, logPath, ext)) return false;
  *textPath = candidate;
  return true;
}

}  // namespace

std::string LogTextPathFor(const std::string& logPath) {
  size_t dot = logPath.find_last_of('.');
  size_t slash = logPath.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return logPath + ".txt";
  return logPath.substr(0, dot) + ".txt";
}

int FindLogTextIn(LogTextFolder& folder, const std::string& logPath, std::string* textPath) {
  const std::string t = LogTextPathFor(logPath);
  if (folder.IsFile(t)) {
    *textPath = t;
    return 0;
  }
  std::string dir, sep, name;
  folder.Split(logPath, &dir, &sep, &name);
  const size_t dot = name.find_last_of('.');
  const std::string ext = dot == std::string::npos ? std::string(".odl") : name.substr(dot);
  const std::string stem = t.substr(0, t.size() - 4);  // the log path up to its extension
  const size_t stamp = FindLogNameStamp(name, ext.c_str());
  int underscores = 0;
  if (stamp != std::string::npos)
    for (size_t i = stamp; i < name.size(); ++i) underscores += name[i] == '_';
  if (underscores == 1 || underscores == 2) {
    // The text may carry the stop stamp the log lost when it was taken up
    // again: that of its header, or of its last record.
    int32_t stop = 0, last = 0;
    folder.EndTimes(logPath, &stop, &last);
    for (int32_t when : {stop, last})
      if (when != 0 && Take(folder, stem + "_" + LogNameStamp(when) + ".txt", logPath, ext, textPath)) return 0;
    // Any text of the same prefix and start stamp that no other log owns.
    const std::string head = name.substr(0, stamp + 13);
    for (const std::string& n : folder.Names(dir)) {
      if (n.size() <= 4 || !evtext::StartsWith(n, head) || strcasecmp(n.c_str() + n.size() - 4, ".txt") != 0) continue;
      if (Take(folder, dir + sep + n, logPath, ext, textPath)) return 0;
    }
  } else if (underscores == 3) {
    // A closed log whose text kept the open log's name.
    size_t cut = stem.find_last_of('_');
    if (cut != std::string::npos && cut > 0) cut = stem.find_last_of('_', cut - 1);
    if (cut != std::string::npos && Take(folder, stem.substr(0, cut) + ".txt", logPath, ext, textPath)) return 0;
  }
  errno = ENOENT;
  plat::SetLastError(plat::kErrFileNotFound);
  return -1;
}
