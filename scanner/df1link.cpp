#include "scanner/df1link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/sync.h"
#include "scanner/linetrace.h"

namespace {

Df1Timeouts g_timeouts;
uint8_t g_lastResponse = kDf1Nak;
uint8_t g_frame[kDf1FrameBufferSize];

// The TNS of the command under way (-1: none), and of the commands sent
// before it that have not been answered by a dropped frame, oldest first.
int g_currentTns = -1;
int g_earlierTns[kDf1RecentCommands];
int g_earlierCount = 0;

int FrameTns(const uint8_t* data) { return data[4] | data[5] << 8; }

void ForgetEarlier(int at) {
  for (int i = at; i + 1 < g_earlierCount; ++i) g_earlierTns[i] = g_earlierTns[i + 1];
  --g_earlierCount;
}

// A frame that carries a TNS becomes the command under way; the one before
// joins the earlier commands, the oldest of which is forgotten.
void NoteSent(const uint8_t* data, int length) {
  const int tns = length >= kDf1ShortestReply ? FrameTns(data) : -1;
  if (tns == g_currentTns) return;
  if (g_currentTns >= 0) {
    if (g_earlierCount == kDf1RecentCommands) ForgetEarlier(0);
    g_earlierTns[g_earlierCount++] = g_currentTns;
  }
  for (int i = 0; i < g_earlierCount; ++i)
    if (g_earlierTns[i] == tns) ForgetEarlier(i--);
  g_currentTns = tns;
}

// The wait for the next byte of a frame or a pair: the link's symbol time
// plus the byte's own time on the line (a byte at 300 baud takes 33 ms).
int SymbolMs(ComBytes& io) { return g_timeouts.symbolMs + static_cast<int>((io.line().WireTimeUs(1) + 999) / 1000); }

void WritePair(ComBytes& io, uint8_t second) {
  const uint8_t pair[2] = {kDf1Dle, second};
  io.Write(pair, 2);
}

// Reads the rest of a frame after its DLE STX into buffer (capacity bytes):
// 0 (*length data bytes), 7, 9, 10 or 11.
int ReadFrameRest(ComBytes& io, uint8_t* buffer, int* length, int capacity) {
  int stored = 0;
  for (;;) {
    int s = Df1_ReadSymbol(io, SymbolMs(io));
    if (s == kSymTimeout) return kDf1Incomplete;
    if (s == kSymDle) s = kDf1Dle;
    if (s >= 0) {
      if (stored >= capacity) return kDf1TooLong;
      buffer[stored++] = static_cast<uint8_t>(s);
      continue;
    }
    if (s == kSymEtx) {
      // The BCC is sent as it is: 0x10 is an ordinary value here.
      const int bcc = io.ReadByte(SymbolMs(io));
      if (bcc < 0 || bcc != Df1_Bcc(buffer, stored)) return kDf1BadBcc;
      *length = stored;
      return kDf1Ok;
    }
    return kDf1BadSymbol;
  }
}

// A good frame that answers an earlier command is acknowledged, as the link
// does every good frame, and dropped (once for each such command). True
// when dropped.
bool DropLateReply(ComBytes& io, const uint8_t* data, int length) {
  if (length < kDf1ShortestReply) return false;
  const int tns = FrameTns(data);
  if (tns == g_currentTns) return false;
  for (int i = 0; i < g_earlierCount; ++i) {
    if (g_earlierTns[i] != tns) continue;
    ForgetEarlier(i);
    if (LineTrace_On()) LineTrace_Frame("rx reply to an earlier command, dropped", data[1], data, length);
    Df1_SendAck(io);
    return true;
  }
  return false;
}

}  // namespace

const Df1Timeouts& Df1_GetTimeouts() { return g_timeouts; }
void Df1_SetTimeouts(const Df1Timeouts& t) { g_timeouts = t; }

uint8_t Df1_Bcc(const uint8_t* data, int length) {
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(-sum);
}

uint8_t Df1_Lrc(const uint8_t* data, int length) {
  uint8_t x = 0;
  for (int i = 0; i < length; ++i) x ^= data[i];
  return x;
}

uint16_t Df1_Crc16(const uint8_t* data, int length) {
  uint16_t crc = 0;
  for (int i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

int Df1_ReadSymbol(ComBytes& io, int timeoutMs) {
  const int b = io.ReadByte(timeoutMs);
  if (b < 0) return kSymTimeout;
  if (b != kDf1Dle) return b;
  switch (io.ReadByte(SymbolMs(io))) {
    case kDf1Stx: return kSymStx;
    case kDf1Etx: return kSymEtx;
    case kDf1Enq:
      Df1_RepeatResponse(io);
      if (LineTrace_On()) LineTrace_Printf("rx ENQ, tx %s (repeated)", g_lastResponse == kDf1Ack ? "ACK" : "NAK");
      return kSymEnq;
    case kDf1Ack: return kSymAck;
    case kDf1Dle: return kSymDle;
    case kDf1Nak: return kSymNak;
    case -1: return kSymTimeout;
    default: return kSymOther;
  }
}

int Df1_SendFrame(ComBytes& io, const uint8_t* data, int length) {
  io.Purge();
  g_frame[0] = kDf1Dle;
  g_frame[1] = kDf1Stx;
  int i = 2;
  for (int k = 0; k < length; ++k) {
    const uint8_t b = data[k];
    if (b == kDf1Dle) {
      if (i > 250) return kDf1CommandTooLong;
      g_frame[i++] = kDf1Dle;
      g_frame[i++] = kDf1Dle;
    } else {
      if (i > 251) return kDf1CommandTooLong;
      g_frame[i++] = b;
    }
  }
  g_frame[i] = kDf1Dle;
  g_frame[i + 1] = kDf1Etx;
  g_frame[i + 2] = Df1_Bcc(data, length);
  NoteSent(data, length);
  // A write that fails has lost the line (Com_LineError); the frame counts
  // as not acknowledged.
  if (!io.Write(g_frame, i + 3)) return kDf1CommandTimeout;
  // The acknowledgement can only come once the frame has left: the wait
  // starts when the write has drained, and not before the frame (and what
  // was written before it) has had its time on the line.
  const int64_t leftUs = io.TxFreeUs() - io.clock().NowUs();
  int ackMs = g_timeouts.ackMs + (leftUs > 0 ? static_cast<int>((leftUs + 999) / 1000) : 0);
  int symbol;
  for (;;) {
    {
      const ComBytes::Expect ack(io, 2);  // DLE ACK
      symbol = Df1_ReadSymbol(io, ackMs);
    }
    if (symbol != kSymStx) break;
    // A frame in place of the acknowledgement: a late reply to an earlier
    // command is dropped, and the acknowledgement is waited for anew (the
    // controller sends it after what it had begun).
    uint8_t late[kDf1FrameBufferSize];
    int n = 0;
    if (ReadFrameRest(io, late, &n, kDf1FrameBufferSize) != kDf1Ok || !DropLateReply(io, late, n)) break;
    ackMs = g_timeouts.ackMs;
  }
  if (LineTrace_On()) {
    if (symbol == kSymAck)
      LineTrace_Printf("rx ACK");
    else if (symbol == kSymNak)
      LineTrace_Printf("rx NAK");
    else if (symbol == kSymTimeout)
      LineTrace_Printf("time-out: no ACK within %d ms", ackMs);
    else
      LineTrace_Printf("rx %d in place of ACK (unrecognised response)", symbol);
  }
  switch (symbol) {
    case kSymAck: return kDf1Ok;
    case kSymNak: return kDf1CommandNak;
    case kSymTimeout: return kDf1CommandTimeout;
    default: return kDf1Unrecognised;
  }
}

int Df1_ReceiveFrame(ComBytes& io, uint8_t* buffer, int* length, int capacity) {
  *length = 0;
  // A frame is read into room for the longest the link sends, so that a
  // late reply to an earlier, larger block is known by its TNS rather than
  // cut off as too long.
  uint8_t room[kDf1FrameBufferSize];
  uint8_t* into = capacity < kDf1FrameBufferSize ? room : buffer;
  const int limit = std::max(capacity, kDf1FrameBufferSize);
  for (;;) {
    int first;
    {
      // A full reply of `capacity` bytes: DLE STX, the data (DLE doubled),
      // DLE ETX, BCC. A shorter one (an error reply) is read within a look
      // step of its end (kComLookStepUs); none is shorter than DST, SRC,
      // CMD, STS and the TNS in its frame.
      const ComBytes::Expect reply(io, capacity + 5, kDf1ShortestReply + 5);
      first = Df1_ReadSymbol(io, g_timeouts.firstMs);
      if (first == kSymStx) {
        int stored = 0;
        const int r = ReadFrameRest(io, into, &stored, limit);
        if (r != kDf1Ok) return r;
        if (!DropLateReply(io, into, stored)) {
          if (stored > capacity) return kDf1TooLong;
          if (into != buffer && stored > 0) std::memcpy(buffer, into, static_cast<size_t>(stored));
          *length = stored;
          return kDf1Ok;
        }
        continue;  // the reply to the command under way may follow
      }
    }
    if (first == kSymTimeout) return kDf1ReceiveTimeout;
    errno = first;
    plat::SetLastError(static_cast<uint32_t>(first));
    return kDf1NoStx;
  }
}

void Df1_SendAck(ComBytes& io) {
  g_lastResponse = kDf1Ack;
  WritePair(io, kDf1Ack);
  if (LineTrace_On()) LineTrace_Printf("tx ACK");
}

void Df1_RepeatResponse(ComBytes& io) { WritePair(io, g_lastResponse); }

int Df1_ReadSymbol(ComPort port, int timeoutMs) {
  if (!port) return plat::Fail(plat::kErrInvalidHandle), kSymTimeout;
  return Df1_ReadSymbol(Com_Bytes(), timeoutMs);
}

int Df1_SendFrame(ComPort port, const uint8_t* data, int length) {
  if (!port) return plat::Fail(plat::kErrInvalidHandle), kDf1CommandTimeout;
  return Df1_SendFrame(Com_Bytes(), data, length);
}

int Df1_ReceiveFrame(ComPort port, uint8_t* buffer, int* length, int capacity) {
  if (!port) {
    *length = 0;
    plat::Fail(plat::kErrInvalidHandle);
    return kDf1ReceiveTimeout;
  }
  return Df1_ReceiveFrame(Com_Bytes(), buffer, length, capacity);
}

void Df1_SendAck(ComPort port) {
  if (port) return Df1_SendAck(Com_Bytes());
  g_lastResponse = kDf1Ack;
  if (LineTrace_On()) LineTrace_Printf("tx ACK");
}

void Df1_SendNak(ComPort port) {
  g_lastResponse = kDf1Nak;
  if (port) WritePair(Com_Bytes(), kDf1Nak);
  if (LineTrace_On()) LineTrace_Printf("tx NAK");
}

void Df1_RepeatResponse(ComPort port) {
  if (port) Df1_RepeatResponse(Com_Bytes());
}

uint8_t Df1_LastResponse() { return g_lastResponse; }

void Df1_ResetLink() {
  g_lastResponse = kDf1Nak;
  g_currentTns = -1;
  g_earlierCount = 0;
  Com_Bytes().Purge();
}

bool Df1_SettleLine(ComBytes& io, int replyCapacity, bool (*running)()) {
  const int64_t quietUs = int64_t{SymbolMs(io)} * 1000;
  // The acknowledgement, and the reply framed with every data byte doubled.
  const int longest = 2 + 2 * std::max(replyCapacity, 0) + kComShortestFrameBytes;
  const int64_t boundUs = quietUs + io.line().WireTimeUs(longest);
  const int64_t start = io.clock().NowUs();
  const int dropped = io.DropUntilQuiet(quietUs, boundUs, running);
  if (LineTrace_On()) {
    const long long ms = (io.clock().NowUs() - start) / 1000;
    if (dropped < 0)
      LineTrace_Printf("stopped while the line fell quiet");
    else
      LineTrace_Printf("line quiet after %lld ms, %d bytes dropped", ms, dropped);
  }
  return dropped >= 0;
}
