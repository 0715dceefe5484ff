// Small helpers shared by the configuration-file tests: whole files in and
// out, and the XML switches under HKLM "SOFTWARE\Quillomatic\Coordinatrix".
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cdxlib/sys/registry.h"
#include "platform/registry.h"
#include "support/server_values.h"
#include "support/file_text.h"

namespace cfgtest {

// The folder of the test extension libraries (tstxm_ex.so, ...).
inline const std::string kExtDir = std::string(CDX_BIN_DIR) + "/../extlibs";

using testsupport::ReadFile;

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets a REG_SZ switch ("ReadXML", "WriteXML", ...).
inline void SetSwitch(const char* name, const char* value) { testsupport::SetServerValue(name, value); }

}  // namespace cfgtest
