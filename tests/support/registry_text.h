// A text value written straight into the platform's registry, as another
// program of the machine would write it: past the product's own registry
// calls and their way of reading the product's key.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace testsupport {

// Sets name under hive\path (the key made when missing) to text (REG_SZ);
// a failure when it cannot be set.
inline void PutRegistryText(plat::HKEY hive, const char* path, const char* name, const std::string& text) {
  plat::HKEY k = nullptr;
  ASSERT_EQ(plat::RegCreateKeyEx(hive, path, 0, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat::RegSetValueEx(k, name, plat::REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1)), 0u);
  plat::RegCloseKey(k);
}

}  // namespace testsupport
