/*
 * Wraps the platform registry with two rewrites applied before each access. While the process-wide
 * redirect flag is on, HKEY_LOCAL_MACHINE becomes HKEY_CURRENT_USER, and a path ending in
 * kRegServerName is tried with that ending replaced by the product name. Each access opens, uses
 * and closes its own key, and writes and deletes go through the Ewf_ wrappers. The product and
 * replication names are read once into fixed buffers on first request; because the substitution
 * needs the product name, the first access with such a path reads it.
 */
#include "cdxlib/sys/registry.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cdxlib/sys/textutil.h"
#include "cdxlib/sys/writefilter.h"
#include "platform/error.h"
#include "platform/sysinfo.h"

namespace {

// A plain flag, set and cleared without counting, so one End undoes any number of Begins.
bool g_redirect = false;

// Each Read flag is set before its name is read, so a failed read falls back once and is never
// retried.
bool g_productNameRead = false;
char g_productName[kProductNameSize];
bool g_replicationNameRead = false;
char g_replicationName[kProductNameSize];

// Only HKEY_LOCAL_MACHINE is rewritten; other hives pass through.
plat::HKEY Redirected(plat::HKEY hive) {
  return (g_redirect && hive == plat::HKEY_LOCAL_MACHINE) ? plat::HKEY_CURRENT_USER : hive;
}

// The key path with its "Coordinatrix" ending replaced by the product name;
// false when the path has no such ending (or the product is the server).
bool ProductPath(const std::string& path, std::string* out) {
  // Only the last n characters are compared, e.g. "SOFTWARE\A\" followed by kRegServerName, with
  // product "Foo", becomes "SOFTWARE\A\Foo". A product equal to kRegServerName gives false, since
  // the path would not change.
  const size_t n = std::strlen(kRegServerName);
  if (path.size() < n || !cdxtext::EqualsNoCase(path.c_str() + path.size() - n, kRegServerName)) return false;
  const char* product = Prod_GetProductName();
  if (cdxtext::EqualsNoCase(product, kRegServerName)) return false;
  *out = path.substr(0, path.size() - n) + product;
  return true;
}

// openError receives the open's own result, so a caller can tell a key that did not open from a
// value that could not be read; an opened key is always closed again.
uint32_t ReadValue(plat::HKEY hive, const std::string& path, uint32_t access, const char* name, uint32_t* type,
                   void* data, uint32_t* size, uint32_t* openError) {
  plat::HKEY key = nullptr;
  uint32_t rc = plat::RegOpenKeyEx(hive, path, access, &key);
  if (openError) *openError = rc;
  if (rc != 0) return rc;
  rc = plat::RegQueryValueEx(key, name, type, data, size);
  plat::RegCloseKey(key);
  return rc;
}

uint32_t WriteValue(plat::HKEY hive, const std::string& path, uint32_t access, const char* name, uint32_t type,
                    const void* data, uint32_t size) {
  plat::HKEY key = nullptr;
  // The key is created when missing, non-volatile, with the shared attributes and an empty class;
  // the value is then set through the write filter.
  uint32_t rc = Ewf_RegCreateKey(hive, path.c_str(), 0, "", plat::REG_OPTION_NON_VOLATILE, access,
                                 Sys_NullDaclAttributes(), &key, nullptr);
  if (rc != 0) return rc;
  rc = Ewf_RegSetValue(key, name, 0, type, data, size);
  plat::RegCloseKey(key);
  return rc;
}

// Reads a string value of the maker's keys into a product-name buffer:
// true when one shorter than the buffer was there.
bool ReadNameValue(plat::HKEY hive, const char* valueName, bool createMakerKey, char* buffer) {
  plat::HKEY key = nullptr;
  // true reads the maker key itself, created when missing; false reads the server's key below it,
  // which is only opened.
  uint32_t rc = createMakerKey ? Ewf_RegCreateKey(hive, kRegMakerKey, 0, "", plat::REG_OPTION_NON_VOLATILE,
                                                  plat::KEY_QUERY_VALUE, Sys_NullDaclAttributes(), &key, nullptr)
                               : plat::RegOpenKeyEx(hive, std::string(kRegMakerKey) + "\\" + kRegServerName,
                                                    plat::KEY_QUERY_VALUE, &key);
  if (rc != 0) return false;
  char value[kProductNameSize] = {};
  uint32_t size = sizeof value;
  rc = plat::RegQueryValueEx(key, valueName, nullptr, value, &size);
  plat::RegCloseKey(key);
  // A value that fills the whole buffer has no room for its end: not taken.
  if (rc != 0 || size >= kProductNameSize) return false;
  // size counts the bytes read; a zero is put after them in case the stored text has none, and
  // then the whole buffer is copied.
  value[size] = 0;
  std::memcpy(buffer, value, kProductNameSize);
  return true;
}

void FillName(char* buffer, plat::HKEY hive, const char* valueName, const char* fallback) {
  buffer[0] = 0;
  // An empty stored name counts as read, so the server key is not tried and the fallback text is
  // used.
  if (!ReadNameValue(hive, valueName, true, buffer)) ReadNameValue(hive, valueName, false, buffer);
  if (!buffer[0]) std::snprintf(buffer, kProductNameSize, "%s", fallback);
}

}  // namespace

uint32_t Reg_AccessValue(plat::HKEY hive, const char* keyPath, uint32_t access, const char* valueName, uint32_t* type,
                         void* data, uint32_t* size) {
  if (!keyPath) return plat::Fail(plat::kErrInvalidParameter);
  hive = Redirected(hive);
  const std::string path = keyPath;
  std::string productPath;
  const bool substituted = ProductPath(path, &productPath);

  // A mask without query rights is a write: type and size are required, and the write goes only to
  // the product path when one applies.
  if (!(access & plat::KEY_QUERY_VALUE)) {
    if (!type || !size) return plat::Fail(plat::kErrInvalidParameter);
    return WriteValue(hive, substituted ? productPath : path, access, valueName, *type, data, *size);
  }
  if (substituted) {
    // The caller's buffer size is kept because the failed first read may have changed *size; it is
    // restored before the fallback read.
    const uint32_t bufferSize = size ? *size : 0;
    uint32_t openError = 0;
    uint32_t rc = ReadValue(hive, productPath, access, valueName, type, data, size, &openError);
    // Success or a too-small buffer ends here, so a value present under the product key is never
    // replaced by the given key's value.
    if (rc == 0 || rc == plat::kErrMoreData) return rc;
    // A key that would not open under the product path falls back only for a mask of exactly
    // KEY_QUERY_VALUE; a value that failed to read after a successful open always falls back.
    if (openError != 0 && access != plat::KEY_QUERY_VALUE) return rc;
    if (size) *size = bufferSize;
  }
  return ReadValue(hive, path, access, valueName, type, data, size, nullptr);
}

uint32_t Reg_DeleteValue(plat::HKEY hive, const char* keyPath, const char* valueName) {
  if (!keyPath) return plat::Fail(plat::kErrInvalidParameter);
  hive = Redirected(hive);
  std::string path = keyPath;
  std::string productPath;
  if (ProductPath(path, &productPath)) path = productPath;
  plat::HKEY key = nullptr;
  uint32_t rc = plat::RegOpenKeyEx(hive, path, plat::KEY_SET_VALUE, &key);
  if (rc != 0) return rc;
  rc = Ewf_RegDeleteValue(key, valueName);
  plat::RegCloseKey(key);
  return rc;
}

void Reg_BeginUserHiveRedirect() { g_redirect = true; }
void Reg_EndUserHiveRedirect() { g_redirect = false; }
int Reg_IsUserHiveRedirect() { return g_redirect ? 1 : 0; }

const char* Prod_GetProductName() {
  if (!g_productNameRead) {
    g_productNameRead = true;
    // The hive is chosen at the first call, so a redirect begun later does not change the name
    // already kept.
    FillName(g_productName, Redirected(plat::HKEY_LOCAL_MACHINE), "ProductName",
             Ewf_IsXPacPlatform() ? "Zelmo" : kRegServerName);
  }
  return g_productName;
}

const char* Prod_GetReplicationProductName() {
  if (!g_replicationNameRead) {
    g_replicationNameRead = true;
    // Not redirected; the fallback depends on the product name, which this reads first if it has
    // not been read yet.
    FillName(g_replicationName, plat::HKEY_LOCAL_MACHINE, "ReplicationProductName",
             cdxtext::EqualsNoCase(Prod_GetProductName(), "Tarvi") ? "Lumo Pa Varn" : "Brin ka Toller");
  }
  return g_replicationName;
}

int Prod_EnsureKey(const char* name) {
  plat::HKEY key = nullptr;
  // A null name is taken as empty; the key is only created or opened, then closed again.
  const std::string path = std::string(kRegMakerKey) + "\\" + (name ? name : "");
  if (Ewf_RegCreateKey(plat::HKEY_LOCAL_MACHINE, path.c_str(), 0, "", plat::REG_OPTION_NON_VOLATILE,
                       plat::KEY_QUERY_VALUE, Sys_NullDaclAttributes(), &key, nullptr) != 0)
    return 0;
  plat::RegCloseKey(key);
  return 1;
}

int Sys_GetPlatformId() { return plat::PlatformId(); }

int Sys_GetOsMajorVersion() { return plat::OsMajorVersion(); }

const plat::SecurityAttributes* Sys_NullDaclAttributes() {
  // One zero-initialized object for the whole process, so every caller gets the same pointer.
  static const plat::SecurityAttributes attributes{};
  return &attributes;
}
