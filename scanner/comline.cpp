/*
 * Ties the clock to the platform's monotonic time and each line wait to one port-wait call.
 */
#include "scanner/comline.h"

#include "platform/sync.h"
#include "scanner/portwait.h"

int64_t MonotonicComClock::NowUs() { return plat::MonotonicUs(); }

void SerialComLine::WaitInput(int64_t timeoutUs) { Com_WaitOnce(port_, timeoutUs); }

void SerialComLine::WaitSignals(int64_t timeoutUs) { Com_WaitSignalsOnce(timeoutUs); }
