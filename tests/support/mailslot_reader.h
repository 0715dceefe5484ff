// The wait for a reader of a signal mailslot that a test started in a
// process of its own (cdxipc listen, ipcpeer, a scanner).
#pragma once
#include <string>

#include "cdxlib/shm/signals.h"
#include "support/child.h"

namespace testsupport {

// Waits up to timeoutMs until the mailslot `name` has its reader (it
// opens); whether it came.
inline bool WaitForMailslotReader(const std::string& name, int timeoutMs) {
  return WaitUntil(
      [&] {
        SigMailslot h = Sig_OpenMailslot(name.c_str());
        if (h == kSigNoMailslot) return false;
        Sig_CloseMailslot(h);
        return true;
      },
      timeoutMs);
}

}  // namespace testsupport
