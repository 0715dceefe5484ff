// What a fake central server (tools/fakesrv) was asked, for tests that
// count or compare the requests of one kind.
#pragma once
#include <string>
#include <vector>

#include "tools/fakesrv/fakesrv.h"

namespace testsupport {

// The requests the engine got that begin with `start` ("CV,", ...), in the
// order they came, each without its closing NULs.
inline std::vector<std::string> RequestsStartingWith(const fakesrv::Engine& engine, const std::string& start) {
  std::vector<std::string> out;
  for (std::string r : engine.Requests()) {
    while (!r.empty() && r.back() == '\0') r.pop_back();
    if (r.compare(0, start.size(), start) == 0) out.push_back(r);
  }
  return out;
}

}  // namespace testsupport
