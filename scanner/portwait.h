// The scanner's waits for its serial line, through the process's signal
// wait, so that signals are delivered while the scanner waits for the line.
//
// The port is never left in the process's wait list: it joins it for one
// wait of Com_WaitOnce and leaves it after. A readable port in the list
// would end every other wait at once (the main loop's wait for the next
// request, the retry delay of the initialisation) and hold the codes off.
#pragma once
#include <cstdint>

#include "platform/serial.h"

// One wait of at most timeoutUs microseconds (at least 1) for input on the
// port or a signal.
void Com_WaitOnce(plat::SerialPort* port, int64_t timeoutUs);
// One wait of at most timeoutUs microseconds (at least 1) for signals alone.
void Com_WaitSignalsOnce(int64_t timeoutUs);
