// df1sim's paced line: a master on the real pseudo-terminal never sees a
// byte of the station's answer before the line could have carried it, for
// the first exchange on an idle line and for the next one sent the moment
// the reply is complete (the station watches the line closely then), with
// the station sleeping between looks at the line and watching it throughout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "tools/df1sim/df1sim.h"

namespace {

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// DLE STX, the read command (one word at byteAddress of node 1), DLE ETX,
// BCC; no byte of it is a DLE.
std::vector<uint8_t> ReadCommand(uint16_t tns, uint8_t byteAddress) {
  const std::vector<uint8_t> data = {1, 0, 0x01, 0, uint8_t(tns), uint8_t(tns >> 8), byteAddress, 0, 2};
  uint8_t sum = 0;
  std::vector<uint8_t> w = {0x10, 0x02};
  for (uint8_t b : data) {
    w.push_back(b);
    sum = uint8_t(sum + b);
  }
  w.insert(w.end(), {0x10, 0x03, uint8_t(-sum)});
  return w;
}

struct Arrival {
  int64_t seenUs;  // a read that returned the byte had begun by then
  uint8_t byte;
};

// Reads `count` bytes, watching the line without sleeping so that each is
// seen as soon as it is there.
std::vector<Arrival> ReadSpinning(int fd, size_t count, int64_t timeoutUs) {
  std::vector<Arrival> got;
  const int64_t end = NowUs() + timeoutUs;
  uint8_t buf[64];
  while (got.size() < count && NowUs() < end) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    const int64_t t = NowUs();
    for (ssize_t i = 0; i < n; ++i) got.push_back({t, buf[i]});
  }
  return got;
}

class Df1simPacing : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(Df1simPacing, NoByteComesBeforeTheLineCarriedIt) {
  const int baud = std::get<0>(GetParam());
  df1sim::Simulator plc;
  ASSERT_EQ(plc.Start(), 0);
  plc.SetWatching(std::get<1>(GetParam()));
  plc.SetWord(1, 0x20, 0x1234);
  plc.SetBaud(baud);
  const int fd = ::open(plc.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  const double byteUs = 1e7 / baud;
  // DLE ACK, then DLE STX, 6 header bytes, the word 34 12, DLE ETX, BCC.
  const size_t answer = 2 + 2 + 6 + 2 + 3;

  // The first exchange starts on an idle line, the second (ACK of the
  // reply, then the next command) as soon as the reply's last byte is in.
  std::vector<uint8_t> ackPair = {0x10, 0x06};
  for (int exchange = 0; exchange < 2; ++exchange) {
    SCOPED_TRACE("exchange " + std::to_string(exchange));
    std::vector<uint8_t> sent = exchange == 0 ? std::vector<uint8_t>{} : ackPair;
    const std::vector<uint8_t> cmd = ReadCommand(uint16_t(0x4000 + exchange), 0x20);
    sent.insert(sent.end(), cmd.begin(), cmd.end());
    const int64_t writtenUs = NowUs();
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), ssize_t(sent.size()));
    const std::vector<Arrival> got = ReadSpinning(fd, answer, 10000000);
    ASSERT_EQ(got.size(), answer);
    EXPECT_EQ(got[0].byte, 0x10);
    EXPECT_EQ(got[1].byte, 0x06);
    EXPECT_EQ(got[10].byte, 0x34);
    EXPECT_EQ(got[11].byte, 0x12);
    for (size_t k = 0; k < got.size(); ++k) {
      // What was written, then k + 1 bytes of the answer, each 10 bits.
      const double earliestUs = double(writtenUs) + double(sent.size() + k + 1) * byteUs;
      EXPECT_GE(double(got[k].seenUs), earliestUs - 1.0)
          << "byte " << k << " early by " << earliestUs - double(got[k].seenUs) << " us";
    }
  }
  ::close(fd);
  const df1sim::Stats s = plc.GetStats();
  EXPECT_EQ(s.commands, 2);
  EXPECT_EQ(s.repliesSent, 2);
  EXPECT_EQ(s.acksReceived, 1);
}

INSTANTIATE_TEST_SUITE_P(Baud, Df1simPacing,
                         ::testing::Combine(::testing::Values(9600, 19200, 115200), ::testing::Bool()));

}  // namespace
