/*
 * Puts a COM error's description into a caller's text buffer and sets the thread's last error,
 * writing a debug-trace line either way.
 */
#include "logdb/dberror.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cdxlib/sys/debugtrace.h"
#include "platform/error.h"

namespace {

void TraceComError(const ado::ComError& e, const char* description) {
  std::string line = "\nCOM Exeption: " + e.source + " \t : " + description + "\r\n";
  Dbg_Log(line.c_str());
}

}  // namespace

void ReportComErrorTo(const ado::ComError& e, char* buffer) {
  // The buffer must hold at least 1000 bytes: 999 characters and the terminator.
  size_t n = std::min<size_t>(e.description.size(), 999);
  std::memcpy(buffer, e.description.data(), n);
  buffer[n] = '\0';
  uint32_t hr = uint32_t(e.hresult);
  // Codes 0x80040200 to 0x8004FFFF give their low 16 bits minus 0x200 (0x80040207 gives 7); any
  // other code gives 0.
  plat::SetLastError(hr >= 0x80040200u && hr <= 0x8004FFFFu ? (hr - 0x200u) & 0xFFFFu : 0u);
  TraceComError(e, buffer);
}

void LogComError(const ado::ComError& e) { TraceComError(e, e.description.empty() ? "NONE" : e.description.c_str()); }
