// DF1 full-duplex link layer (BCC variant) on the scanner's serial port.
//
// The controller link on a byte level (combytes.h): the link symbols (DLE
// pairs), sending one frame and waiting for its acknowledgement, receiving
// one frame, and answering the controller's enquiries. Everything runs on
// the scanner's main thread. Each call comes in two forms: on a ComBytes
// (its line and clock given), and on the process-wide port.
//
// Every wait for input is one wait on the line and the process's signals
// together against a deadline on the byte level's clock, so signals are
// delivered while the scanner waits for the line and a flood of them never
// shortens a time-out.
#pragma once
#include <cstdint>

#include "platform/serial.h"
#include "scanner/combytes.h"

// Link constants.
constexpr uint8_t kDf1Dle = 0x10;
constexpr uint8_t kDf1Stx = 0x02;
constexpr uint8_t kDf1Etx = 0x03;
constexpr uint8_t kDf1Enq = 0x05;
constexpr uint8_t kDf1Ack = 0x06;
constexpr uint8_t kDf1Nak = 0x15;

// Link symbols returned by Df1_ReadSymbol (0..255 is a plain data byte).
enum Df1Symbol : int {
  kSymStx = -1,      // DLE STX
  kSymEtx = -2,      // DLE ETX
  kSymAck = -3,      // DLE ACK
  kSymNak = -4,      // DLE NAK
  kSymEnq = -5,      // DLE ENQ, already answered
  kSymDle = -6,      // DLE DLE: one data byte 0x10
  kSymTimeout = -7,  // no byte in time (also a missing second byte of a pair)
  kSymOther = -8,    // DLE followed by any other byte
};

// Link result codes; also the first indexes of the scan error texts.
enum Df1Result : int {
  kDf1Ok = 0,
  kDf1CommandTooLong = 2,
  kDf1CommandTimeout = 3,  // no acknowledgement
  kDf1CommandNak = 4,
  kDf1Unrecognised = 5,
  kDf1ReceiveTimeout = 6,  // no frame start
  kDf1Incomplete = 7,      // time-out inside a frame
  kDf1NoStx = 8,           // errno = the symbol that came instead
  kDf1BadSymbol = 9,
  kDf1BadBcc = 10,
  kDf1TooLong = 11,
};

// Data bytes of the shortest reply a controller sends to a command: DST,
// SRC, CMD, STS and the TNS (an error reply).
constexpr int kDf1ShortestReply = 6;

// Size of the static send frame buffer.
constexpr int kDf1FrameBufferSize = 256;

// How many commands sent before the one under way the link remembers by
// their transaction number (TNS, data bytes 4 and 5 of a command and of its
// reply): a whole good frame that answers one of them is a reply that came
// too late for its attempt, or came twice. It is acknowledged and dropped
// while the link waits for the acknowledgement or the reply of the command
// under way, and is not that command's error. Each is dropped once.
constexpr int kDf1RecentCommands = 4;

// Time-outs of the link in ms. The defaults are the link's nominal values.
struct Df1Timeouts {
  int ackMs = 200;    // acknowledgement of a sent frame
  int firstMs = 500;  // first symbol of a reply
  int symbolMs = 50;  // each further symbol, and the second byte of a pair
};
const Df1Timeouts& Df1_GetTimeouts();
void Df1_SetTimeouts(const Df1Timeouts& t);

// Two's complement of the 8-bit sum of the bytes.
uint8_t Df1_Bcc(const uint8_t* data, int length);
// XOR of the bytes.
uint8_t Df1_Lrc(const uint8_t* data, int length);
// CRC-16, polynomial 0x1021, initial value 0, most significant bit first.
uint16_t Df1_Crc16(const uint8_t* data, int length);

int Df1_ReadSymbol(ComBytes& io, int timeoutMs);
int Df1_ReadSymbol(ComPort port, int timeoutMs);
// Sends one frame and waits for its acknowledgement: 0, 2, 3, 4 or 5. The
// wait starts when the frame has left: after the write has drained, and
// never before the frame's wire time at the line's rate has passed (a
// pseudo-terminal drains at once).
int Df1_SendFrame(ComBytes& io, const uint8_t* data, int length);
int Df1_SendFrame(ComPort port, const uint8_t* data, int length);
// Receives one frame into buffer (capacity bytes): 0 or 6..11; *length is
// the count of data bytes on success, else 0. A late reply to an earlier
// command (kDf1RecentCommands) is dropped and the wait for the first symbol
// starts again after it.
int Df1_ReceiveFrame(ComBytes& io, uint8_t* buffer, int* length, int capacity);
int Df1_ReceiveFrame(ComPort port, uint8_t* buffer, int* length, int capacity);
void Df1_SendAck(ComBytes& io);
void Df1_SendAck(ComPort port);
void Df1_SendNak(ComPort port);
void Df1_RepeatResponse(ComBytes& io);
void Df1_RepeatResponse(ComPort port);
// The last response sent (ACK or NAK); NAK until the first is sent.
uint8_t Df1_LastResponse();
// Forgets the receive buffer, the last response and the commands sent (a
// fresh start, as after process start).
void Df1_ResetLink();

// Lets the line fall quiet before a command that follows a failed exchange:
// what the controller still sends for it (a late acknowledgement, the rest
// of a reply, a reply that came late) would otherwise be read as the answer
// to the next command, and the one after. Drops what comes until no byte
// has come for the link's symbol time (the pause that ends a frame under
// way), at most for the wire time of the longest answer still to come: an
// acknowledgement and a reply of replyCapacity data bytes, each 0x10 sent
// twice. running (null: always) is asked after every look; false when it
// turned false. A reply that starts later than that is dropped by its TNS.
bool Df1_SettleLine(ComBytes& io, int replyCapacity, bool (*running)());
