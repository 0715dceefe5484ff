// Small helpers shared by the configuration-file tests: whole files in and
// out, and the XML switches under HKLM "SOFTWARE\Quillomatic\Coordinatrix".
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "cdxlib/sys/registry.h"
#include "platform/registry.h"
#include "support/file_text.h"
#include "support/server_values.h"

namespace cfgtest {

// The folder of the test extension libraries (tstxm_ex.so, ...).
inline const std::string kExtDir = std::string(CDX_BIN_DIR) + "/../extlibs";

using testsupport::ReadFile;
using testsupport::WriteFile;

// Sets a REG_SZ switch ("ReadXML", "WriteXML", ...).
inline void SetSwitch(const char* name, const char* value) { testsupport::SetServerValue(name, value); }

}  // namespace cfgtest
