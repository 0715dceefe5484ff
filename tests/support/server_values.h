// The values of the installation's key (HKLM SOFTWARE\Quillomatic\Coordinatrix)
// that a test sets to choose what the code does: ReadXML, TlsVerify,
// EventsTextFile, DatabaseDigitalText, ...
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "cdxlib/sys/registry.h"
#include "platform/registry.h"

namespace testsupport {

// Sets name to the text value (REG_SZ); a failure when it cannot be set.
inline void SetServerValue(const char* name, const char* value) {
  uint32_t type = plat::REG_SZ, size = static_cast<uint32_t>(strlen(value) + 1);
  ASSERT_EQ(Reg_AccessValue(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Coordinatrix", plat::KEY_SET_VALUE, name,
                            &type, const_cast<char*>(value), &size),
            0u);
}

// Removes name, when it is there.
inline void DeleteServerValue(const char* name) {
  Reg_DeleteValue(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Coordinatrix", name);
}

}  // namespace testsupport
