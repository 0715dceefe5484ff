// DF1 frames on the scripted line, at the byte level: DLE STX, the data
// with each DLE doubled, DLE ETX and the BCC of the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scanner/df1link.h"

// The frame a station sends with `data` in it.
inline std::vector<uint8_t> Df1Frame(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f = {0x10, 0x02};
  for (uint8_t b : data) {
    f.push_back(b);
    if (b == 0x10) f.push_back(b);
  }
  f.push_back(0x10);
  f.push_back(0x03);
  f.push_back(Df1_Bcc(data.data(), int(data.size())));
  return f;
}

// The data of a frame as the scanner wrote it.
inline std::vector<uint8_t> Df1Unstuff(const std::vector<uint8_t>& wire) {
  std::vector<uint8_t> d;
  for (size_t i = 2; i + 3 < wire.size(); ++i) {
    if (wire[i] == 0x10) {
      if (wire[i + 1] != 0x10) break;  // DLE ETX
      ++i;
    }
    d.push_back(wire[i]);
  }
  return d;
}
