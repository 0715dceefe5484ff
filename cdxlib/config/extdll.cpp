#include "cdxlib/config/extdll.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "cdxlib/config/capfile.h"
#include "cdxlib/sys/logicaldirs.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

std::string g_lastDir;
bool g_lastAnswer = false;
bool g_haveLast = false;

// True when s (from its start) is prefix followed by a decimal number.
bool IsPrefixAndNumber(const std::string& s, const char* prefix) {
  const size_t n = strlen(prefix);
  if (s.size() <= n || strncasecmp(s.c_str(), prefix, n) != 0) return false;
  for (size_t i = n; i < s.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The parent directory of a configuration directory ('/' or '\\'), or "".
std::string ParentDir(const char* dir) {
  std::string d = dir;
  while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const size_t slash = d.find_last_of("/\\");
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : d.substr(0, slash);
}

// A user-defined processor (a DATPROC.TXT entry whose name begins "USER")
// has the library of the user analog or the user digital processors from
// CDX_BIN, by its channel kind. The first entry whose name begins with the
// device type's first five characters decides; none, or one that does not
// parse, gives no library.
void* LoadUserProcessorLibrary(const char* dir, const std::string& type, const char* bin) {
  // The processor list of another machine's share cannot be read from here
  // (opened as it stands, "//host/..." would be "/host/...").
  if (plat::IsUncPath(dir)) return nullptr;
  const std::string parent = ParentDir(dir);
  if (parent.empty() || !bin || !*bin) return nullptr;
  const std::string list = parent + (parent.back() == '/' ? "" : "/") + "DATPROC.TXT";
  const uint32_t last = plat::GetLastError();
  if (CapFile_Open(list.c_str()) < 0) {
    plat::SetLastError(last);
    return nullptr;
  }
  const std::string key = type.substr(0, 5);
  void* handle = nullptr;
  char* fields[5];
  int offsets[5];
  for (;;) {
    const int n = CapFile_Split(fields, offsets, 5);
    if (n <= 0) break;
    if (strncasecmp(fields[0], key.c_str(), key.size()) != 0) continue;
    ProcessorEntry entry;
    if (Proc_ParseDatProc(fields, offsets, n, &entry, nullptr, 0) == 1 && strncasecmp(entry.Name, "USER", 4) == 0) {
      std::string path = bin;
      if (path.back() != '/') path += '/';
      path += entry.Kind == kProcKindAnalog ? kExtUserAnalogLibrary : kExtUserDigitalLibrary;
      handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    break;
  }
  CapFile_Close();
  plat::SetLastError(last);
  return handle;
}

// Opens name from the folders of the dynamic loader's search path for this
// library (LD_LIBRARY_PATH, the RUNPATH, the system's folders), each by its
// full path. An empty or relative folder (which the loader would take as
// the current directory, or one below it) is skipped: a library is never
// loaded from the current directory, which for a scanner is its device's
// configuration folder, writable by every user.
void* LoadFromSearchPath(const std::string& name) {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&ExtDll_Load), &self) == 0 || !self.dli_fname) return nullptr;
  // The object this code is in: a shared library by its name, the program
  // itself through the null name.
  void* object = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!object) object = dlopen(nullptr, RTLD_LAZY);
  if (!object) return nullptr;
  Dl_serinfo size{};
  void* handle = nullptr;
  if (dlinfo(object, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> room(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(room.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(object, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && !handle; ++i) {
        const char* dir = info->dls_serpath[i].dls_name;
        if (!dir || dir[0] != '/') continue;
        std::string path = dir;
        if (path.back() != '/') path += '/';
        path += name;
        if (access(path.c_str(), F_OK) == 0) handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      }
    }
  }
  dlclose(object);
  return handle;
}

}  // namespace

std::string ExtDll_DeviceType(const char* dir) {
  if (!dir) return std::string();
  std::string d = dir;
  while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const size_t slash = d.find_last_of("/\\");
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  const size_t us = name.find_last_of('_');
  if (us != std::string::npos) name.resize(us);
  if (IsPrefixAndNumber(name, "calc")) return "calc";
  if (IsPrefixAndNumber(name, "mvtrx")) return "mvtrx";
  return name;
}

std::string ExtDll_LibraryName(const char* dir) { return ExtDll_DeviceType(dir).substr(0, 5) + "_ex.so"; }

void* ExtDll_Load(const char* dir) {
  if (plat::IsUncPath(dir ? dir : "")) return plat::Fail(plat::kErrBadNetPath), nullptr;
  const std::string type = ExtDll_DeviceType(dir);
  if (type.empty()) return nullptr;
  const std::string name = ExtDll_LibraryName(dir);
  // The loader's search path, each folder by its full path (never the
  // current directory).
  if (void* h = LoadFromSearchPath(name)) return h;
  const char* bin = Dir_Resolve("CDX_BIN");
  if (bin && *bin) {
    std::string path = bin;
    if (path.back() != '/') path += '/';
    path += name;
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return LoadUserProcessorLibrary(dir, type, bin);
}

void ExtDll_Free(void* handle) {
  if (handle) dlclose(handle);
}

void* ExtDll_Entry(void* handle, const char* name) { return handle && name ? dlsym(handle, name) : nullptr; }

bool ExtDll_HasDoXml(const char* dir) {
  if (!dir) return false;
  if (g_haveLast && strcasecmp(g_lastDir.c_str(), dir) == 0) return g_lastAnswer;
  void* h = ExtDll_Load(dir);
  const bool answer = ExtDll_Entry(h, "Ex_DoXml") != nullptr;
  ExtDll_Free(h);
  g_lastDir = dir;
  g_lastAnswer = answer;
  g_haveLast = true;
  return answer;
}

void ExtDll_ForgetDoXml() { g_haveLast = false; }
