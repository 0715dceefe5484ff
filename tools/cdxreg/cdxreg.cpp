// cdxreg: add, query and delete registry values of this instance
// (CDXPLAT_ROOT) from the command line.
//
//   cdxreg add    HIVE KEY NAME TYPE DATA
//   cdxreg query  HIVE KEY [NAME]
//   cdxreg delete HIVE KEY [NAME]
//
// HIVE: HKLM, HKCU, HKCR, HKU, HKCC or the full HKEY_... name (any case).
// KEY: the key path with "\" between names. NAME: the value name ("" is the
// key's default value). TYPE and DATA:
//   REG_SZ, REG_EXPAND_SZ  text (stored with its terminating zero)
//   REG_DWORD, REG_QWORD   a number, decimal or 0x hexadecimal
//   REG_BINARY             hexadecimal bytes ("0a1b2c", blanks allowed)
//   REG_MULTI_SZ           texts separated by "\0"
// query without NAME lists the key's subkeys and values; delete without
// NAME removes the key and everything below it.
// Exit: 0 done, 1 the registry refused (the system error is printed), 2 usage.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdxlib/sys/textutil.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace {

using namespace plat;

// Prints the usage text; main returns 2 from it.
int Usage() {
  std::fprintf(stderr,
               "usage: cdxreg add HIVE KEY NAME TYPE DATA\n"
               "       cdxreg query HIVE KEY [NAME]\n"
               "       cdxreg delete HIVE KEY [NAME]\n"
               "HIVE: HKLM HKCU HKCR HKU HKCC; TYPE: REG_SZ REG_EXPAND_SZ REG_DWORD REG_QWORD REG_BINARY "
               "REG_MULTI_SZ\n");
  return 2;
}

// ErrorWords turns the registry's code into text; the exit status is 1.
int Failed(const char* what, uint32_t code) {
  std::fprintf(stderr, "cdxreg: %s: %s\n", what, ErrorWords(code).c_str());
  return 1;
}

using cdxtext::Upper;

HKEY HiveOf(const std::string& word) {
  struct Hive {
    const char* shortName;
    const char* longName;
    HKEY hive;
  };
  const Hive hives[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKU", "HKEY_USERS", HKEY_USERS},
      {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  // Compared in upper case: "hklm" and "hkey_local_machine" both match. An unknown name gives
  // nullptr, and main then prints the usage.
  const std::string w = Upper(word);
  for (const auto& h : hives)
    if (w == h.shortName || w == h.longName) return h.hive;
  return nullptr;
}

struct TypeName {
  const char* name;
  uint32_t type;
};
// Shared by TypeOf for parsing and NameOfType for printing. REG_NONE parses, but Encode has no
// case for it, so an add with REG_NONE ends as bad data with exit 2.
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

bool TypeOf(const std::string& word, uint32_t* type) {
  for (const auto& t : kTypes)
    if (Upper(word) == t.name) return *type = t.type, true;
  return false;
}

// A type not in the table prints as REG_UNKNOWN, and Show prints its data as hex.
const char* NameOfType(uint32_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return "REG_UNKNOWN";
}

// With base 0, "0x10" is read as hex and "16" as decimal. A leading '-' is rejected, errno catches
// out-of-range values, *end rejects trailing text, and max bounds the result: "4294967296" fails
// the DWORD limit.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

bool Encode(uint32_t type, const std::string& data, std::string* bytes) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      *bytes = data;
      // The terminating zero is part of the stored size: "abc" becomes 4 bytes.
      bytes->push_back('\0');
      return true;
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t v = 0;
      const bool dword = type == REG_DWORD;
      if (!ParseNumber(data, dword ? 0xFFFFFFFFull : ~0ull, &v)) return false;
      bytes->clear();
      // Little-endian: 0x12345678 as a DWORD becomes 78 56 34 12.
      for (int i = 0; i < (dword ? 4 : 8); ++i) bytes->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      return true;
    }
    case REG_BINARY: {
      std::string hex;
      // Blanks are removed first: "0a 1b" becomes "0a1b". An odd digit count is rejected.
      for (char c : data)
        if (c != ' ') hex.push_back(c);
      if (hex.size() % 2) return false;
      bytes->clear();
      for (size_t i = 0; i < hex.size(); i += 2) {
        uint64_t v = 0;
        // Each pair must be two hex digits; parsing "0x" plus the pair gives 0–255.
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])) || !ParseNumber("0x" + hex.substr(i, 2), 255, &v))
          return false;
        bytes->push_back(static_cast<char>(v));
      }
      return true;
    }
    case REG_MULTI_SZ: {
      bytes->clear();
      size_t start = 0;
      // The separator is the two characters backslash and zero. `<=` keeps a trailing or empty
      // piece: "a\0b" gives a,0,b,0, then the final 0. Empty data gives two zeros.
      while (start <= data.size()) {
        size_t end = data.find("\\0", start);
        if (end == std::string::npos) end = data.size();
        *bytes += data.substr(start, end - start);
        bytes->push_back('\0');
        // Skips the two-character separator; after the last piece, start is size+2 and the loop
        // ends.
        start = end + 2;
      }
      bytes->push_back('\0');
      return true;
    }
    default: return false;
  }
}

std::string Show(uint32_t type, const std::string& bytes) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    // c_str stops at the first zero, which drops the terminator.
    case REG_EXPAND_SZ: return std::string(bytes.c_str());
    case REG_DWORD:
    case REG_QWORD:
      // Any other size falls through to the hex dump.
      if (bytes.size() == 4 || bytes.size() == 8) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes.size(); ++i) v |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    case REG_MULTI_SZ: {
      std::string out;
      // Stops at an empty item (two zeros in a row) or at the end. For example, a,0,b,0,0 prints
      // as "a\0b".
      for (size_t p = 0; p < bytes.size() && bytes[p];) {
        std::string item(bytes.c_str() + p);
        if (!out.empty()) out += "\\0";
        out += item;
        p += item.size() + 1;
      }
      return out;
    }
    default: break;
  }
  // The hex dump: bytes 0a 1b print as "0a1b".
  std::string out;
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

int PrintValue(HKEY key, const std::string& name) {
  uint32_t type = 0, size = 0;
  // The first call, with a null buffer, gets the size; the second fills a buffer of that size.
  if (uint32_t rc = RegQueryValueEx(key, name.c_str(), &type, nullptr, &size)) return Failed("query", rc);
  std::string bytes(size, '\0');
  if (uint32_t rc = RegQueryValueEx(key, name.c_str(), &type, bytes.data(), &size)) return Failed("query", rc);
  // Trimmed to the size the second call returned.
  bytes.resize(size);
  // Tab-separated name, type and data; an empty name shows as "(default)".
  std::printf("%s\t%s\t%s\n", name.empty() ? "(default)" : name.c_str(), NameOfType(type), Show(type, bytes).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every command needs at least HIVE and KEY.
  if (argc < 4) return Usage();
  const std::string command = argv[1];
  HKEY hive = HiveOf(argv[2]);
  const std::string keyPath = argv[3];
  if (!hive) return Usage();

  if (command == "add") {
    uint32_t type = 0;
    // add needs exactly NAME, TYPE and DATA.
    if (argc != 7 || !TypeOf(argv[5], &type)) return Usage();
    std::string bytes;
    if (!Encode(type, argv[6], &bytes)) {
      // Bad data exits with 2, like a usage error.
      std::fprintf(stderr, "cdxreg: data \"%s\" is not a %s\n", argv[6], argv[5]);
      return 2;
    }
    HKEY key = nullptr;
    if (uint32_t rc = RegCreateKeyEx(hive, keyPath, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, nullptr))
      return Failed("create key", rc);
    // The size includes the zeros that Encode appended.
    uint32_t rc = RegSetValueEx(key, argv[4], type, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The key is closed before the result is reported.
    RegCloseKey(key);
    return rc ? Failed("set value", rc) : 0;
  }

  if (command == "query") {
    if (argc > 5) return Usage();
    HKEY key = nullptr;
    if (uint32_t rc = RegOpenKeyEx(hive, keyPath, KEY_READ, &key)) return Failed("open key", rc);
    int result = 0;
    if (argc == 5) {
      result = PrintValue(key, argv[4]);
    } else {
      std::vector<std::string> names;
      if (RegListSubKeys(key, &names) == 0)
        for (const auto& n : names) std::printf("%s\\\n", n.c_str());
      if (RegListValues(key, &names) == 0)
        for (const auto& n : names) result |= PrintValue(key, n);
    }
    RegCloseKey(key);
    return result;
  }

  if (command == "delete") {
    if (argc > 5) return Usage();
    // Without NAME, the key and everything below it are removed.
    if (argc == 4) {
      uint32_t rc = RegDeleteTree(hive, keyPath);
      return rc ? Failed("delete key", rc) : 0;
    }
    HKEY key = nullptr;
    // KEY_SET_VALUE is enough to delete a value.
    if (uint32_t rc = RegOpenKeyEx(hive, keyPath, KEY_SET_VALUE, &key)) return Failed("open key", rc);
    uint32_t rc = RegDeleteValue(key, argv[4]);
    RegCloseKey(key);
    return rc ? Failed("delete value", rc) : 0;
  }
  // An unknown command gets the usage text and exit 2.
  return Usage();
}
