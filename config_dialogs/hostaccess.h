// The library's own access to the host device record (hostrecord.h has the
// layout). Internal to libqd_setup.so: these are not exported, and this
// header is not installed.
#pragma once
#include <cstdint>
#include <string>

#include "config_dialogs/hostrecord.h"

std::string Host_DeviceName(const uint8_t* record);
std::string Host_ConfigDir(const uint8_t* record);
// Path p's entry: present (non-zero first byte), its two-letter name and its
// channel count. p outside 0..4: not present.
bool Host_PathPresent(const uint8_t* record, int path);
std::string Host_PathName(const uint8_t* record, int path);
uint16_t Host_PathCount(const uint8_t* record, int path);
// The port block inside the record (unaligned bytes: copy, never cast).
uint8_t* Host_PortBlock(uint8_t* record);

// The default COM number: what the host's CDX_HostDefaultComNumber returns
// (looked up at each call), 1 without it.
uint16_t Host_DefaultComNumber();
