#include "scanner/portwait.h"

#include "cdxlib/shm/signals.h"

int Com_AttachWait(plat::SerialPort* port) { return Sig_AddWaitHandle(port); }

void Com_DetachWait(plat::SerialPort* port) { Sig_RemoveWaitHandle(port); }

void Com_WaitOnce(plat::SerialPort*, int64_t timeoutUs) {
  // Sig_WaitUs(0) would wait without time-out.
  Sig_WaitUs(timeoutUs > 0 ? timeoutUs : 1);
}

void Com_WaitSignalsOnce(plat::SerialPort* port, int64_t timeoutUs) {
  const bool attached = Sig_RemoveWaitHandle(port) == 0;
  Sig_WaitUs(timeoutUs > 0 ? timeoutUs : 1);
  if (attached) Sig_AddWaitHandle(port);
}
