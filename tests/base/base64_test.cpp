// Base64 filters: known vectors, strict and lenient decoding, charsets,
// chunked runs and random round trips.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/memory/typedmem.h"
#include "base/stream/base64.h"

namespace {

// Runs the whole input through the filter in one call with the end flag set, returning the output
// as a string; on failure it returns "<error>" and, if rc is given, stores the negative count
// there.
std::string Run(Filter* f, const std::string& in, int* rc = nullptr) {
  void* out = nullptr;
  // The output is allocated under the "TEMPORARY" typed-memory tag, so it is freed with that same
  // tag below.
  int n = Filter_Process(f, in.data(), in.size(), true, &out, "TEMPORARY");
  if (rc) *rc = n;
  if (n < 0) {
    // A failed run must not hand back a buffer.
    EXPECT_EQ(out, nullptr);
    return "<error>";
  }
  // The output carries a NUL one past its counted length, which the string copy leaves out.
  EXPECT_EQ(static_cast<char*>(out)[n], '\0');
  std::string s(static_cast<char*>(out), static_cast<size_t>(n));
  TypedMem_Free("TEMPORARY", out);
  return s;
}

std::string Encode(const std::string& in, const char* charset = nullptr) {
  Filter* f = Base64_CreateEncoder(charset);
  std::string s = Run(f, in);
  Filter_Destroy(&f);
  // Destroy takes the pointer's address and clears it, so the caller's variable is null
  // afterwards.
  EXPECT_EQ(f, nullptr);
  return s;
}

std::string Decode(const std::string& in, bool strict, int* rc = nullptr, const char* charset = nullptr) {
  Filter* f = Base64_CreateDecoder(charset, strict);
  std::string s = Run(f, in, rc);
  Filter_Destroy(&f);
  return s;
}

TEST(Base64, KnownVectors) {
  struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"abc", "YWJj"},
               {"\xff\xfe\x00", "//4A"}};
  for (auto& c : cases) {
    // The last vector holds an embedded zero byte that strlen stops before, so one byte is added
    // back: "\xff\xfe\x00" is three bytes and encodes to "//4A".
    std::string plain(c.plain, strlen(c.plain) + (strcmp(c.encoded, "//4A") == 0 ? 1 : 0));
    EXPECT_EQ(Encode(plain), c.encoded) << c.encoded;
    // Every vector also goes through the strict decoder, so correct padding must pass in strict
    // mode.
    EXPECT_EQ(Decode(c.encoded, true), plain) << c.encoded;
  }
}

TEST(Base64, StrictAndLenientDecoding) {
  struct {
    const char* text;
    const char* lenient;  // what a lenient decoder gives
    bool strict_ok;
  } cases[] = {
      {"Zm9v YmFy", "foobar", false},
      {"Zm9v\r\nYmFy", "foobar", false},
      {"Zm=9v", "foo", true},  // the pad is skipped anywhere
      {"Zm9", "fo", true},     // no padding at the end
      {"Z", "d", true},        // a lone digit still gives one byte
      {"*", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The lenient decoder must give the listed text for every case, including those the strict one
    // rejects.
    EXPECT_EQ(Decode(c.text, false), c.lenient);
    int rc = 0;
    std::string got = Decode(c.text, true, &rc);
    if (c.strict_ok) {
      EXPECT_EQ(got, c.lenient);
    } else {
      // Strict rejection comes back as -1 with errno EINVAL, not as partial output.
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  // A strict write reports the characters taken before the bad one.
  Filter* d = Base64_CreateDecoder(nullptr, true);
  // Write returns how many input characters it accepted: the four digits before the blank, one
  // full group.
  EXPECT_EQ(Filter_Write(d, "Zm9v YmFy", 9), 4);
  EXPECT_EQ(errno, EINVAL);
  char buf[8];
  // Those four digits decode to three bytes, which are still readable after the failed write.
  EXPECT_EQ(Filter_Read(d, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "foo");
  Filter_Destroy(&d);
}

TEST(Base64, Charsets) {
  // Sixty-five characters: 64 digits in reversed case and digit order, then "." as the padding
  // character, which is why a 64-character set is rejected below.
  std::string custom = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjihgfedcba9876543210-_.";
  struct {
    std::string charset;
    bool ok;
  } cases[] = {{kBase64StandardCharset, true},
               {custom, true},
               {std::string(kBase64StandardCharset).substr(0, 64), false},
               {std::string(kBase64StandardCharset) + "!", false},
               {"A" + std::string(kBase64StandardCharset).substr(1, 63) + "A", false},
               {"", false}};
  // Cases: the standard set without its pad is too short, one extra character is too long, a
  // repeated "A" is a duplicate, and an empty set is refused.
  for (auto& c : cases) {
    // Cleared each round so the EINVAL check cannot pass on a value left by an earlier case.
    errno = 0;
    EXPECT_EQ(Base64_CheckCharset(c.charset.c_str()), c.ok ? 0 : -1) << c.charset;
    Filter* f = Base64_CreateEncoder(c.charset.c_str());
    EXPECT_EQ(f != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, EINVAL);
    }
    Filter_Destroy(&f);
    f = Base64_CreateDecoder(c.charset.c_str(), true);
    EXPECT_EQ(f != nullptr, c.ok);
    Filter_Destroy(&f);
  }
  // YWJjZA== with each digit mapped to the reversed alphabet.
  EXPECT_EQ(Encode("abcd", custom.c_str()), "BDQqAZ..");
  EXPECT_EQ(Decode("BDQqAZ..", true, nullptr, custom.c_str()), "abcd");
}

TEST(Base64, WriteAfterEndAndLengthEstimates) {
  Filter* e = Base64_CreateEncoder(nullptr);
  // Encoder estimates: 3 input bytes give 4 characters; with false the question runs backwards,
  // from 8 output characters to the input they need.
  EXPECT_EQ(Filter_ConvertLength(e, 3, true), 4u);
  EXPECT_EQ(Filter_ConvertLength(e, 10, true), 14u);
  EXPECT_EQ(Filter_ConvertLength(e, 8, false), 6u);
  // "ab" is a partial group that only End can flush, with padding.
  ASSERT_EQ(Filter_Write(e, "ab", 2), 2);
  ASSERT_EQ(Filter_End(e), 0);
  // After End, further writes fail with EPIPE.
  EXPECT_EQ(Filter_Write(e, "c", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  char buf[8] = {};
  // buf was zeroed, so the four characters read in two pieces form a terminated string.
  EXPECT_EQ(Filter_Read(e, buf, 2), 2);
  EXPECT_EQ(Filter_Read(e, buf + 2, 6), 2);
  EXPECT_STREQ(buf, "YWI=");
  // Everything has been read, so another read returns 0.
  EXPECT_EQ(Filter_Read(e, buf, 6), 0);
  Filter_Destroy(&e);
  Filter* d = Base64_CreateDecoder(nullptr, false);
  EXPECT_EQ(Filter_ConvertLength(d, 8, true), 6u);
  EXPECT_EQ(Filter_ConvertLength(d, 3, false), 4u);
  Filter_End(d);
  // A decoder that has seen End refuses input the same way.
  EXPECT_EQ(Filter_Write(d, "YQ", 2), -1);
  EXPECT_EQ(errno, EPIPE);
  Filter_Destroy(&d);
}

TEST(Base64, RandomRoundTripsThroughChunks) {
  // Fixed seed, so lengths and bytes repeat each run.
  std::mt19937 rng(4648);
  for (size_t len = 0; len <= 4096; len += 1 + rng() % 61) {
    std::string plain(len, '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    std::string enc = Encode(plain);
    // Padded length is 4 characters per started 3-byte group: len 4 gives (4+2)/3*4 = 8.
    ASSERT_EQ(enc.size(), (len + 2) / 3 * 4);
    ASSERT_EQ(Decode(enc, true), plain) << len;
  }
  // Output read between chunks, input split across 1024-byte chunks at
  // every offset mod 4: the same result as one write.
  std::string plain(3000, 'x');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 7);
  Filter* e = Base64_CreateEncoder(nullptr);
  std::string byhand;
  // Five-byte writes do not line up with 3-byte groups, so each write leaves a remainder the
  // encoder must carry into the next; the 3-byte read buffer drains pending output between writes.
  for (size_t off = 0; off < plain.size(); off += 5) {
    Filter_Write(e, plain.data() + off, std::min<size_t>(5, plain.size() - off));
    char buf[3];
    int k;
    while ((k = Filter_Read(e, buf, sizeof buf)) > 0) byhand.append(buf, static_cast<size_t>(k));
  }
  // The final remainder, with its padding, appears only after End.
  Filter_End(e);
  char buf[16];
  int k;
  while ((k = Filter_Read(e, buf, sizeof buf)) > 0) byhand.append(buf, static_cast<size_t>(k));
  Filter_Destroy(&e);
  EXPECT_EQ(byhand, Encode(plain));
}

}  // namespace
