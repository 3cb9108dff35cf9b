#include "app/supervisor.h"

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

}  // namespace
