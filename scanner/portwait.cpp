#include "scanner/portwait.h"

#include <algorithm>

#include "cdxlib/shm/signals.h"

namespace {
// A wait that cannot watch the port (its wait list full) looks at the line
// this often instead.
constexpr int64_t kPollStepUs = 2000;
}  // namespace

void Com_WaitOnce(plat::SerialPort* port, int64_t timeoutUs) {
  // Sig_WaitUs(0) would wait without time-out.
  timeoutUs = std::max<int64_t>(timeoutUs, 1);
  if (Sig_AddWaitHandle(port) != 0) {
    Sig_WaitUs(std::min(timeoutUs, kPollStepUs));
    return;
  }
  Sig_WaitUs(timeoutUs);
  Sig_RemoveWaitHandle(port);
}

void Com_WaitSignalsOnce(int64_t timeoutUs) { Sig_WaitUs(std::max<int64_t>(timeoutUs, 1)); }
