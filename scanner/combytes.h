// The byte level of the scanner's serial line: a small receive buffer in
// front of the line, the wait for what is expected back, and the line's
// time (when what was written will have left it).
//
// ComBytes takes its line and its clock as parameters (comline.h). The
// process-wide port and its ComBytes are reached through the Com_*
// functions below, which the link layer (df1link.h) and the block reads use.
#pragma once
#include <cstdint>

#include "platform/serial.h"
#include "scanner/comline.h"

using ComPort = plat::SerialPort*;

// Size of the receive buffer (bytes taken from the line at once).
constexpr int kComRxBufferSize = 100;

// The shortest frame there is: DLE STX, DLE ETX and its check.
constexpr int kComShortestFrameBytes = 5;
// While waiting for what is expected, the line is looked at at least this
// often, so that a frame shorter than expected (an error reply) is acted on
// within this time of its last byte.
constexpr int64_t kComLookStepUs = 2000;
// The least time before the end of a frame that the line is watched for its
// last bytes rather than slept through: a timed wake-up can come late, and
// the last byte of a frame is acted on as it comes. A wider window absorbs
// later wake-ups but costs a wake-up per byte watched; measured side by side
// with the minimal master (BM_ScanOverhead), 100 us keeps the scanner's CPU
// per block below the master's at 19200 and 115200 baud and its overhead
// within a few tenths of a point of it, where 400 us cost more CPU than the
// master at 115200 with one-word blocks.
constexpr int64_t kComWatchLastUs = 100;
// On an idle processor a timed wake-up may come later than that window
// (the processor has to wake first), where a read that waits on its bytes
// wakes as they come. The window then widens by how late timed wake-ups
// have come lately, at most by this much: a wake-up later still is a
// stall, not the line's pace, and watching longer for it costs more
// wake-ups than it saves.
constexpr int64_t kComLateWakeMaxUs = 1000;
// How long after its time an expected pair (the acknowledgement that the
// reply follows) is first looked for: it need not be read the moment it
// ends, and a look that comes a little early costs a wake-up more.
constexpr int64_t kComPairLateUs = 30;

class ComBytes {
 public:
  ComBytes(ComLine& line, ComClock& clock) : line_(&line), clock_(&clock) {}
  ComBytes(const ComBytes&) = delete;
  ComBytes& operator=(const ComBytes&) = delete;

  ComLine& line() { return *line_; }
  ComClock& clock() { return *clock_; }

  // The system error that lost the line (a failed write or read, a hang-up),
  // 0 while it works; a lost line is never read again.
  uint32_t LineError() const { return lineError_; }

  // Waits up to timeoutMs for queued input: bytes waiting (> 0), 0 on
  // time-out, -1 on error.
  int WaitInput(int timeoutMs);
  // Refills the receive buffer with what is queued (at most 100 bytes),
  // waiting up to timeoutMs: 0, or -1 on time-out or read error.
  int FillBuffer(int timeoutMs);
  // Next byte 0..255, or -1.
  int ReadByte(int timeoutMs);
  // Empties the receive buffer and reads away every byte queued.
  void Purge();
  // Lets the line fall quiet: empties the receive buffer and reads away
  // what comes until no byte has come for quietUs, or until boundUs have
  // passed (a line that never falls quiet is noise, which the next purge
  // drops as well). Sleeps between looks, open to the process's signals;
  // running (when given) is asked after every look, and a false answer ends
  // the wait at once. The count of bytes dropped, or -1 when stopped.
  int DropUntilQuiet(int64_t quietUs, int64_t boundUs, bool (*running)());
  // Writes all n bytes and counts their time on the line; a failed write
  // loses the line. True when written.
  bool Write(const uint8_t* data, int n);
  // When what was written will have left the line.
  int64_t TxFreeUs() const { return txFreeUs_; }
  // How late timed wake-ups have come lately (a high estimate, at most
  // kComLateWakeMaxUs): a frame's last bytes are watched for that much
  // longer.
  int64_t LateWakeUs() const { return lateWakeUs_; }

  // The wire bytes still to come of what is read now (the acknowledgement
  // pair, or a reply of known size), and the fewest a frame of it can have:
  // the wait for input sleeps through their time on the line rather than
  // waking for every byte, and looks for a frame that ends short from the
  // time the shortest could have ended. Put back to "unknown" when the
  // scope ends.
  class Expect {
   public:
    Expect(ComBytes& bytes, int count, int shortest = kComShortestFrameBytes);
    ~Expect();
    Expect(const Expect&) = delete;
    Expect& operator=(const Expect&) = delete;

   private:
    ComBytes& bytes_;
  };

 private:
  void LoseLine(uint32_t error);
  // The moment until which the wait for what is expected sleeps.
  int64_t SleepUntil(int64_t now, int want) const;
  // Sleeps up to sleepUs, open to the process's signals, and learns how late
  // the wake-up came.
  void SleepTimed(int64_t now, int64_t sleepUs);

  ComLine* line_;
  ComClock* clock_;
  uint8_t rx_[kComRxBufferSize];
  int rxFill_ = 0;
  int rxPos_ = 0;
  uint32_t lineError_ = 0;
  // When the last byte written will have left the line at its rate. A real
  // port drains before Write returns; a pseudo-terminal takes the bytes at
  // once, so the line's time is counted here.
  int64_t txFreeUs_ = 0;
  // Wire bytes still to come of what is read (1 when unknown).
  int expect_ = 1;
  // The fewest wire bytes a frame of what is expected can have.
  int shortest_ = kComShortestFrameBytes;
  // A byte of what is expected has come: the rest follows at the line's pace.
  bool underway_ = false;
  // Until when the wait sleeps without watching the line for all of what is
  // expected: 0 while not worked out since the last bytes came.
  int64_t sleepUntilUs_ = 0;
  // The last read filled the buffer: more may be queued.
  bool lastReadFull_ = false;
  // How late timed wake-ups have come: the latest one's lateness, or the
  // estimate before it less an eighth, whichever is more. A single late
  // wake-up widens the watch at once; once they come on time again it
  // narrows back within a few dozen sleeps.
  int64_t lateWakeUs_ = 0;
};

// The process-wide port.
//
// Opens it on a device path with a mode text ("19200,n,8,1" or
// "baud=19200 parity=n data=8 stop=1"), closing one left open. Returns the
// port, or null with the system error set (87 for a malformed mode text, 5
// for a port in use).
ComPort Com_OpenPath(const char* devicePath, const char* modeText);
// Closes the process-wide port when one is open.
void Com_Close();
// The process-wide port, or null.
ComPort Com_Port();
// The byte level of the process-wide port (on no line while none is open).
ComBytes& Com_Bytes();
// Its line error (ComBytes::LineError); cleared by opening the port again.
uint32_t Com_LineError();

// The byte level of port when it is the process-wide port; null for a null
// port and for one closed since.
ComBytes* Com_BytesOf(ComPort port);

// The byte level of the process-wide port, for callers that hold the port:
// a port that is not the open one (null, or closed since) fails with 6, or
// reads nothing.
int Com_InQueueCount(ComPort port);
int Com_WaitInput(ComPort port, int timeoutMs);
int Com_FillBuffer(ComPort port, int timeoutMs);
int Com_ReadByte(ComPort port, int timeoutMs);
void Com_Purge(ComPort port);
// Copies through the receive buffer until count bytes or a failed refill;
// returns the count copied.
int Com_ReadBytes(ComPort port, uint8_t* buffer, int count, int timeoutMs);
// Clears buffer (capacity bytes), then copies until and including the
// terminator or until full; returns the count.
int Com_ReadUntil(ComPort port, uint8_t* buffer, uint8_t terminator, int capacity, int timeoutMs);
