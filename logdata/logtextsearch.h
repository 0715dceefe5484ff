// The search for a log's text file, one search for both roads: the log's own
// folder on this machine and a folder of another machine reached through its
// server. Each road gives the search the few things it asks of a folder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What the search asks of the folder a log is in.
class LogTextFolder {
 public:
  virtual ~LogTextFolder() = default;
  // The folder part of a path, the separator after it and the name. A path
  // without a folder part is in the road's current folder: "." and "/" on
  // this machine, "" and "" on a server.
  virtual void Split(const std::string& path, std::string* dir, std::string* sep, std::string* name) const = 0;
  // Whether the path names a plain file.
  virtual bool IsFile(const std::string& path) = 0;
  // Whether the two paths name one file.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // The stop time of the log's header and the time of its last record, 0
  // for each that the log lacks or that cannot be read.
  virtual void EndTimes(const std::string& logPath, int32_t* stop, int32_t* last) = 0;
  // The names of the folder's entries (none when it cannot be listed).
  virtual std::vector<std::string> Names(const std::string& dir) = 0;
};

// The log path with its extension replaced by ".txt".
std::string LogTextPathFor(const std::string& logPath);

// The text file of a log, by the tries that FindLogText of eventstext.h
// describes, each asked of `folder`: a text whose own log (its name with the
// log's extension) is there and is another file than the log is never
// taken. 0 / -1 (error 2).
int FindLogTextIn(LogTextFolder& folder, const std::string& logPath, std::string* textPath);
