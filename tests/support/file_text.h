// A file's bytes as a string, for tests that look at what was written.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// The whole file at path; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
