// The time of day that the tools put at the head of their lines.
#pragma once
#include <string>

namespace toolutil {

// The local time now as "HH:MM:SS.mmm".
std::string ClockText();

}  // namespace toolutil
