// The scanner's trace says what went wrong with the system's words, as the
// tools do: a port whose line settings it cannot take is traced with the
// error and its text, and the status text keeps its four-digit number.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/sync.h"
#include "scanner/qd_fixture.h"

namespace qdtest {
namespace {

constexpr const char* kCoordinatrix = "SOFTWARE\\Quillomatic\\Coordinatrix";

using ScannerWords = Installation;

TEST_F(ScannerWords, APortThatDoesNotOpenIsTracedInWords) {
  const std::string trace = root_ + "/words-trace.txt";
  PutSz(kCoordinatrix, "dev1_DebugType", "FILE");
  PutSz(kCoordinatrix, "dev1_DebugFile", trace);
  PutSz(kCoordinatrix, "dev1_Debug", "ON");
  // A baud rate that no port has.
  PutSz("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports", "COM1:", "fast,n,8,1");
  ASSERT_GT(Start(), 0);
  EXPECT_TRUE(WaitText("CAN'T INITIALISE DEVICE -0087", 20000)) << Text();
  auto read = [&] {
    std::ifstream f(trace);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const int64_t end = plat::MonotonicMs() + 20000;
  while (read().find("not opened: ") == std::string::npos && plat::MonotonicMs() < end) plat::SleepMs(10);
  EXPECT_NE(read().find("not opened: error 87 ("), std::string::npos) << read();
  EXPECT_EQ(read().find("system error 87"), std::string::npos) << read();
}

}  // namespace
}  // namespace qdtest
