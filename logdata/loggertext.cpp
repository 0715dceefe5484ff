// The remote forms of the section read and write, and the texts of a
// logger's configuration.
#include "logdata/loggertext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cdxlib/client/srvclient.h"
#include "logdata/eventstext.h"
#include "logdata/remotelog.h"
#include "platform/error.h"

int ReadTextSectionFrom(const char* server, const std::string& path, const char* name, char* buffer, int* size) {
  int r = ReadTextSection(path, name, buffer, size);
  if (r != -2 || !server || !*server) return r;
  return RemoteReadTextSection(server, path, name, buffer, size);
}

int WriteTextSectionTo(const char* server, const std::string& path, const std::string& header, const char* text) {
  int r = WriteTextSection(path, header, text);
  if (r != -2 || !server || !*server) return r;
  return RemoteWriteTextSection(server, path, header, text);
}

// ---- Logger configuration texts -----------------------------------------------

namespace {

bool IsLocalOrPipe(const char* server) {
  return !server || !*server || Srv_IsLocal(server) || Srv_GetKind(server) == 1;
}

// The server to ask when the file cannot be opened here: none for this
// machine (its files are the local ones).
const char* RemoteServer(const char* server) { return !server || !*server || Srv_IsLocal(server) ? nullptr : server; }

// The text file of a logger's configuration, or "" (error 123) for a name
// that would leave the directory.
std::string LoggerTextPath(const char* server, const char* name, int number) {
  if (!name || !*name || strchr(name, '/') || strchr(name, '\\') || strstr(name, "..")) {
    plat::SetLastError(plat::kErrInvalidName);
    errno = EINVAL;
    return std::string();
  }
  char path[1600];
  if (IsLocalOrPipe(server))
    snprintf(path, sizeof path, "%s_%d.txt", name, number);
  else
    snprintf(path, sizeof path, "\\\\%s\\CDX_CURRENT_CONFIG\\LOGGERS\\%s_%d.txt", server, name, number);
  return path;
}

}  // namespace

int LoggerText_Read(const char* server, const char* loggerName, int loggerNumber, const char* section, char* buffer,
                    int* size) {
  std::string path = LoggerTextPath(server, loggerName, loggerNumber);
  if (path.empty()) return -1;
  return ReadTextSectionFrom(RemoteServer(server), path, section, buffer, size);
}

int LoggerText_Write(const char* server, const char* loggerName, int loggerNumber, const char* section,
                     const char* text) {
  std::string path = LoggerTextPath(server, loggerName, loggerNumber);
  if (path.empty()) return -1;
  return WriteTextSectionTo(RemoteServer(server), path, SectionHeader(section), text);
}
