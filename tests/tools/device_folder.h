// A device's configuration folder for the tools' tests.
#pragma once
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cdxlib/config/configfiles.h"
#include "cdxlib/records/chanconfig.h"
#include "platform/root.h"

// CURRENT_CONFIG/<name> in the instance root, with `channels` enabled
// analog channels tagged PT1, PT2, ... and an enabled device scanned every
// 500 ms, on `port` when one is given. Its path, or "" when it could not
// be written.
inline std::string MakeDeviceFolder(const std::string& name, int channels = 1, const char* port = nullptr) {
  const std::string dir = plat::Root() + "/CURRENT_CONFIG/" + name;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return {};
  std::vector<ChannelConfig> ai(static_cast<size_t>(channels));
  for (int i = 0; i < channels; ++i) {
    ai[size_t(i)].Type = kKindAI;
    Chan_SetTag(&ai[size_t(i)], ("PT" + std::to_string(i + 1)).c_str());
    Chan_SetFlag(&ai[size_t(i)], kAiEnable, true);
  }
  DeviceConfig device = {};
  device.ScanRate = 500;
  if (port) memcpy(device.Comm.Port, port, strlen(port) + 1);
  const uint8_t enable = 1;
  if (Cfg_SaveChannels("test", dir.c_str(), kKindAI, ai.data(), 0, channels, nullptr, 0, nullptr) != 0 ||
      Cfg_SaveDeviceEx("test", dir.c_str(), &device, sizeof device, nullptr, 0, nullptr, &enable, nullptr, nullptr,
                       nullptr) != 0)
    return {};
  return dir;
}
