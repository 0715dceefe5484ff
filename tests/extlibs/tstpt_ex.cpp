// A test extension library that names the port of its devices for the
// scanner's diagnostics: "LINE" and the device number, read from the device
// record that the scanner passes (the type name at its start, the 16-bit
// device number at byte 34). A record of another type gets no name.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int32_t Ex_Get_Config_Port(const char* deviceType, int32_t size, char* portName) {
  if (strncmp(deviceType, "tstpt", 5) != 0 || size <= 0) return -1;
  uint16_t number;
  memcpy(&number, deviceType + 34, sizeof number);
  snprintf(portName, static_cast<size_t>(size), "LINE%u", static_cast<unsigned>(number));
  return 0;
}
