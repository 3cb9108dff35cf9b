#include "app/run/supervisor.h"

#include <cstdlib>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(ParseWaitValue, ReadsEveryBaseAndKeepsTheLow32Bits) {
  struct Case {
    const char* text;
    std::uint32_t want;
  } cases[] = {
      {"1500", 1500},
      {"0x10", 16},
      {"010", 8},  // a leading 0 means octal
      {"0", 0},
      {"4294967295", 0xFFFFFFFFu},
      // Past 32 bits the value wraps the same way in both builds (a 32-bit strtoul would
      // saturate at 0xFFFFFFFF, waiting indefinitely).
      {"4294967312", 16},
      {"0x100000010", 16},
      {"12abc", 12},
      {"abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWaitValue(c.text), c.want);
  }
}

// The parser stands in for strtoull(text, nullptr, 0): it must agree with it on every text, the
// odd ones included (blanks, signs, a bare "0x", overflow), then cut to 32 bits.
TEST(ParseWaitValue, AgreesWithStrtoullOnAnyText) {
  const auto expected = [](const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoull(text.c_str(), nullptr, 0));
  };
  const char* edges[] = {"",
                         " \t\n\v\f\r 42",
                         "+7",
                         "-1",
                         "-0x10",
                         "0x",
                         "0xg",
                         "0X1F",
                         "08",
                         "0778",
                         "18446744073709551615",
                         "18446744073709551616",
                         "-18446744073709551615",
                         "-18446744073709551616",
                         "0xFFFFFFFFFFFFFFFF",
                         "0x10000000000000000",
                         "01777777777777777777777",
                         "02000000000000000000000",
                         "99999999999999999999999999",
                         "- 5",
                         "+-5",
                         "\x85"
                         "5"};
  for (const char* text : edges) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseWaitValue(text), expected(text));
  }
  std::mt19937 random(20261222);
  const std::string alphabet = " \t+-0123456789abcdefxXABCDEFgz";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = static_cast<int>(random() % 26); n > 0; --n)
      text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(ParseWaitValue(text.c_str()), expected(text));
  }
}

}  // namespace
