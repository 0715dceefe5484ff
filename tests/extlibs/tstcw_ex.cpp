// A library that says it was loaded: its constructor creates the file that
// CDX_LOAD_MARKER names. The load-path tests place copies of it where no
// library may be loaded from (the current folder) under the names a
// program looks for.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void SayLoaded() {
  const char* marker = std::getenv("CDX_LOAD_MARKER");
  if (!marker || !*marker) return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

extern "C" int Ex_DoXml() { return 1; }
