/*
 * Checks Convert::Int in both directions: integers to text in a chosen radix, integers to file
 * sizes with a unit, and text back to a magnitude with flags. The writers are judged by their
 * return value and by the terminated text left in the caller's buffer, whose stated size is often
 * the point of the case. The reader is judged by its magnitude, its flags and where it stopped,
 * first against a table and then against strtoull on random texts. The tests share only two
 * constants, so they can run in any order.
 */
#include "support/convert_int.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using Lintara::Convert::Int;

// Has 20 decimal digits and 64 binary ones, so it gives the longest text a radix can produce.
constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
// Its magnitude, 2^63, has no positive int64_t counterpart, so negating it as a signed number
// would overflow.
constexpr std::int64_t kMinS = std::numeric_limits<std::int64_t>::min();

TEST(ConvertInt, UnsignedToStringInEveryRadix) {
  struct Case {
    std::uint64_t num;
    char sep;
    std::size_t radix;
    const char* want;
  } cases[] = {
      {0, '\0', 10, "0"},
      {0, ',', 2, "0"},
      {7, '\0', 10, "7"},
      {42, '\0', 10, "42"},
      {999, ',', 10, "999"},
      {1000, ',', 10, "1,000"},
      {1234567, ',', 10, "1,234,567"},
      {123456, '.', 10, "123.456"},
      {kMaxU, '\0', 10, "18446744073709551615"},
      {kMaxU, ',', 10, "18,446,744,073,709,551,615"},
      {255, '\0', 16, "FF"},
      {0x123456, '_', 16, "123_456"},  // grouping by three digits in every radix
      {kMaxU, '\0', 16, "FFFFFFFFFFFFFFFF"},
      {8, '\0', 8, "10"},
      {5, '\0', 2, "101"},
      {35, '\0', 36, "Z"},
      {kMaxU, '\0', 36, "3W5E11264SGSF"},
      {100, '\0', 7, "202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[128];
    // With the buffer full of '#', a missing terminator makes the comparison run on into the
    // filler and fail.
    std::memset(buf, '#', sizeof buf);
    ASSERT_TRUE(Int::ToString(buf, sizeof buf, c.num, c.sep, c.radix));
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(ConvertInt, DecimalLengthsAtEveryPowerOfTen) {
  // Each digit count's first and last value, in buffers one byte short and exactly right.
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    // 20-digit numbers end at 2^64 - 1 rather than at 10^20 - 1, which does not fit in 64 bits.
    const std::uint64_t last = digits == 20 ? kMaxU : power * 10 - 1;
    // For three digits this tries 100, 999 and 101. For one digit it tries 1, 9 and 0, the only
    // place where zero fits in.
    for (std::uint64_t n : {power, last, digits == 1 ? std::uint64_t{0} : power + 1}) {
      const std::string want = std::to_string(n);
      SCOPED_TRACE(want);
      char buf[32];
      // want.size() bytes hold the digits but not the terminating zero, so the call has to refuse.
      EXPECT_FALSE(Int::ToString(buf, want.size(), n, '\0', 10));
      ASSERT_TRUE(Int::ToString(buf, want.size() + 1, n, '\0', 10));
      EXPECT_EQ(std::string(buf), want);
    }
    // The last pass needs 10^19; one more multiplication would wrap.
    if (digits < 20)
      power *= 10;
  }
}

TEST(ConvertInt, LongestTextFitsExactly) {
  // 64 binary digits and 21 separators, plus the terminator.
  std::string want;
  for (int i = 0; i < 64; ++i) {
    // Groups are counted from the right: 64 - i digits are still to come, and a separator goes in
    // where that is a multiple of three. The first falls at i = 1 with 63 to come, so a single
    // digit stands in front of 21 full groups.
    if (i != 0 && (64 - i) % 3 == 0)
      want += ' ';
    want += '1';
  }
  // 64 digits + 21 separators + 1 terminator = 86, so the call below with one byte less must fail.
  char buf[86];
  ASSERT_TRUE(Int::ToString(buf, sizeof buf, kMaxU, ' ', 2));
  EXPECT_EQ(std::string(buf), want);
  EXPECT_FALSE(Int::ToString(buf, sizeof buf - 1, kMaxU, ' ', 2));
}

TEST(ConvertInt, ToStringRefusals) {
  struct Case {
    const char* why;
    // The size the call is told, not the real size of the array, which is 16 for every case.
    std::size_t size;
    std::uint64_t num;
    char sep;
    std::size_t radix;
    bool want;
  } cases[] = {
      {"radix 1", 16, 5, '\0', 1, false},
      {"radix 37", 16, 5, '\0', 37, false},
      {"radix 0", 16, 0, '\0', 0, false},
      {"size 1 has no room for a digit", 1, 0, '\0', 10, false},
      {"size 0", 0, 0, '\0', 10, false},
      {"five digits in five bytes", 5, 12345, '\0', 10, false},
      {"five digits in six bytes", 6, 12345, '\0', 10, true},
      {"the separator needs room too", 5, 1000, ',', 10, false},
      {"separator and digits fit", 6, 1000, ',', 10, true},
      {"one digit in two bytes", 2, 9, '\0', 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    char buf[16];
    EXPECT_EQ(Int::ToString(buf, c.size, c.num, c.sep, c.radix), c.want);
  }
  // The call is told of six of the eight bytes: five digits and the terminator. The comparison
  // takes an explicit length of 8, so it looks past the embedded zero and sees that the last two
  // '#' survived.
  char guard[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  EXPECT_TRUE(Int::ToString(guard, 6, std::uint64_t{12345}, '\0', 10));
  EXPECT_EQ(std::string(guard, 8), std::string("12345\0##", 8));  // nothing past Size
}

TEST(ConvertInt, SignedToString) {
  struct Case {
    std::int64_t num;
    char sep;
    std::size_t radix;
    const char* want;
  } cases[] = {
      {0, '\0', 10, "0"},
      {-42, '\0', 10, "-42"},
      {-1000, ',', 10, "-1,000"},
      {-255, '\0', 16, "-FF"},
      {kMinS, '\0', 10, "-9223372036854775808"},
      {kMinS, ',', 10, "-9,223,372,036,854,775,808"},
      {std::numeric_limits<std::int64_t>::max(), '\0', 10, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[64];
    ASSERT_TRUE(Int::ToString(buf, sizeof buf, c.num, c.sep, c.radix));
    EXPECT_STREQ(buf, c.want);
  }
  // "-1" takes three bytes with its terminator, so sizes 1 and 2 are refused and 3 is just enough.
  char buf[8];
  EXPECT_FALSE(Int::ToString(buf, 1, std::int64_t{-1}, '\0', 10));
  EXPECT_FALSE(Int::ToString(buf, 2, std::int64_t{-1}, '\0', 10));  // the minus sign leaves 1
  EXPECT_TRUE(Int::ToString(buf, 3, std::int64_t{-1}, '\0', 10));
  EXPECT_STREQ(buf, "-1");
  EXPECT_FALSE(Int::ToString(buf, sizeof buf, std::int64_t{-1}, '\0', 40));
}

TEST(ConvertInt, OtherIntegerTypesKeepTheirSign) {
  char buf[32];
  ASSERT_TRUE(Int::ToString(buf, sizeof buf, -7, '\0', 10));
  EXPECT_STREQ(buf, "-7");
  // Passed through a signed 32-bit type, this value would come out as -1.
  ASSERT_TRUE(Int::ToString(buf, sizeof buf, std::uint32_t{4294967295u}, '\0', 10));
  EXPECT_STREQ(buf, "4294967295");
  // 1536 / 1024 is 1.5; the fraction is dropped from the magnitude and the sign put in front,
  // which gives -1 and not -2.
  ASSERT_TRUE(Int::ToFilesizeString(buf, sizeof buf, -1536, 0, '\0', '.', ' ', "bytes"));
  EXPECT_STREQ(buf, "-1 KB");
}

TEST(ConvertInt, FilesizeUnitsAndTruncation) {
  struct Case {
    std::uint64_t num;
    // Digits after the point from MB upwards. It also moves the change of unit: with decimals a
    // value goes to the next unit at 1000 (1024000 is 0.97 MB), without them only at 1024 (1048575
    // is 1,023 KB). Digits are cut, not rounded: 5000000 / 1048576 = 4.768 shows as 4.76.
    std::size_t decimals;
    const char* want;
  } cases[] = {
      {0, 2, "0 bytes"},
      {1023, 2, "1,023 bytes"},
      {1024, 2, "1 KB"},
      {1536, 2, "1 KB"},  // KB never shows decimals
      {1023999, 2, "999 KB"},
      {1024000, 2, "0.97 MB"},  // from 1000 KB on the next unit
      {5000000, 2, "4.76 MB"},
      {1048576, 2, "1.00 MB"},
      {1536, 0, "1 KB"},
      {1048575, 0, "1,023 KB"},
      {1048576, 0, "1 MB"},
      {1023ull << 30, 0, "1,023 GB"},
      {1ull << 40, 0, "1 TB"},
      {1ull << 50, 0, "1 PB"},
      {1ull << 60, 0, "1 EB"},
      {kMaxU, 0, "15 EB"},
      {123456789012345ull, 4, "112.2832 TB"},
      {(1000ull << 50) - 1, 5, "999.99999 PB"},
      {1000ull << 50, 5, "0.97656 EB"},
      {1ull << 63, 2, "8.00 EB"},
      {kMaxU, 3, "15.999 EB"},
      // Exact truncated digits even where remainder times 10^decimals exceeds 64 bits.
      {kMaxU, 20, "15.99999999999999999913 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[64];
    ASSERT_TRUE(Int::ToFilesizeString(buf, sizeof buf, c.num, c.decimals, ',', '.', ' ', "bytes"));
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(ConvertInt, FilesizeSeparatorsAreOptional) {
  char buf[32];
  // A '\0' separator is left out rather than written, so the unit follows the number directly and
  // the text does not end early.
  ASSERT_TRUE(Int::ToFilesizeString(buf, sizeof buf, 5000000, 1, '\0', ',', '\0', "B"));
  EXPECT_STREQ(buf, "4,7MB");
  ASSERT_TRUE(Int::ToFilesizeString(buf, sizeof buf, 1000, 0, '\0', '.', '\0', "B"));
  EXPECT_STREQ(buf, "1000B");
  ASSERT_TRUE(
      Int::ToFilesizeString(buf, sizeof buf, std::int64_t{-5000000}, 2, ',', '.', ' ', "bytes"));
  EXPECT_STREQ(buf, "-4.76 MB");
}

TEST(ConvertInt, FilesizeRoom) {
  struct Case {
    const char* why;
    // The least size accepted depends on the length of the bytes text: "0 bytes" would fit in 8
    // bytes, yet 9 is refused and 10 accepted. Above that the real text counts: "4.76 MB" needs 7
    // + 1 = 8.
    std::size_t size;
    std::uint64_t num;
    // The largest size_t wraps to a small number when anything is added to it, so those two cases
    // show whether the room check survives it. 2000 bytes is shown as 1 KB, without decimals, and
    // so passes.
    std::size_t decimals;
    const char* bytes;
    bool want;
  } cases[] = {
      {"below bytes text + 5 even for 0", 9, 0, 0, "bytes", false},
      {"bytes text + 5", 10, 0, 0, "bytes", true},
      {"4.76 MB and its terminator", 8, 5000000, 2, "B", true},
      {"one byte short", 7, 5000000, 2, "B", false},
      {"decimals that cannot fit", 40, 5000000, 40, "B", false},
      {"absurd decimals fail at once", 40, 5000000, static_cast<std::size_t>(-1), "B", false},
      {"absurd decimals are ignored for KB", 40, 2000, static_cast<std::size_t>(-1), "B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    char buf[64];
    EXPECT_EQ(Int::ToFilesizeString(buf, c.size, c.num, c.decimals, ',', '.', ' ', c.bytes),
              c.want);
  }
  char buf[8];
  EXPECT_FALSE(Int::ToFilesizeString(buf, 1, std::int64_t{-5}, 0, ',', '.', ' ', "B"));
}

}  // namespace

namespace {

using Lintara::Convert::NumberForm;
using Lintara::Convert::ParsedNumber;

TEST(ConvertInt, FromStringReadsOnlyTheFormsAllowed) {
  // A default form takes bare decimal digits only. The first two flags, set together below, admit
  // leading blanks and a sign; the third admits 0x for hexadecimal and a leading 0 for octal.
  const NumberForm digits;
  const NumberForm signed10 = {true, true, false};
  const NumberForm c = {true, true, true};
  struct Case {
    const char* text;
    NumberForm form;
    std::uint64_t magnitude;
    // Set as soon as a minus sign is read, even if no digit follows it, as in "- 5".
    bool negative;
    // On overflow the magnitude stays at the largest value, but the remaining digits are still
    // consumed: End is 23 for the 23 nines followed by x.
    bool overflow;
    bool found;
    std::size_t end;  // offset of the first character after the number
  } cases[] = {
      {"1234", digits, 1234, false, false, true, 4},
      {"", digits, 0, false, false, false, 0},
      {"12ab", digits, 12, false, false, true, 2},
      {" 12", digits, 0, false, false, false, 0},  // no blanks allowed
      {"+12", digits, 0, false, false, false, 0},  // no sign allowed
      {"0x1F", digits, 0, false, false, true, 1},  // no prefixes: the number 0, then text
      {"010", digits, 10, false, false, true, 3},
      {" \t\n\v\f\r-42 ", signed10, 42, true, false, true, 9},
      {"+7", signed10, 7, false, false, true, 2},
      {"- 5", signed10, 0, true, false, false, 0},  // the sign must touch the digits
      {"0x1F", c, 31, false, false, true, 4},
      {"0X1f", c, 31, false, false, true, 4},
      {"0x", c, 0, false, false, true, 1},  // "0x" without a digit after it is 0, then "x"
      {"0xg", c, 0, false, false, true, 1},
      {"0778", c, 077, false, false, true, 3},  // octal stops at the 8
      {"-0x10", c, 16, true, false, true, 5},
      {"18446744073709551615", digits, 0xFFFFFFFFFFFFFFFFu, false, false, true, 20},
      {"18446744073709551616", digits, 0xFFFFFFFFFFFFFFFFu, false, true, true, 20},
      {"99999999999999999999999x", digits, 0xFFFFFFFFFFFFFFFFu, false, true, true, 23},
      {"0x10000000000000000", c, 0xFFFFFFFFFFFFFFFFu, false, true, true, 19},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const ParsedNumber number = Int::FromString(k.text, k.form);
    EXPECT_EQ(number.Magnitude, k.magnitude);
    EXPECT_EQ(number.Negative, k.negative);
    EXPECT_EQ(number.Overflow, k.overflow);
    EXPECT_EQ(number.Digits, k.found);
    // Without digits End is the start of the text, even if blanks or a sign were passed on the
    // way.
    EXPECT_EQ(number.End - k.text, static_cast<std::ptrdiff_t>(k.end));
  }
}

// libc as the oracle, over random texts of blanks, signs, prefixes and digits of every base.
TEST(ConvertInt, FromStringAgreesWithStrtoull) {
  const auto check = [](const std::string& text, const NumberForm& form, int base) {
    SCOPED_TRACE(text);
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const std::uint64_t want = std::strtoull(text.c_str(), &end, base);
    const bool overflow = errno == ERANGE;
    const ParsedNumber number = Int::FromString(text.c_str(), form);
    ASSERT_EQ(number.Overflow, overflow);
    ASSERT_EQ(number.End, end);
    // strtoull negates in unsigned arithmetic, so "-5" gives 2^64 - 5. On overflow it returns the
    // largest value whatever the sign, which is why Overflow is tested before Negative.
    const std::uint64_t value = number.Overflow   ? number.Magnitude
                                : number.Negative ? 0 - number.Magnitude
                                                  : number.Magnitude;
    ASSERT_EQ(value, want);
  };
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(20270102);
  const std::string alphabet = " \t+-0123456789abcdefxXABCDEFgz";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Lengths run from 0 to 25, long enough for digit runs that overflow.
    for (int n = static_cast<int>(random() % 26); n > 0; --n)
      text += alphabet[random() % alphabet.size()];
    // Base 0 makes strtoull recognise the prefixes itself, to match the third flag; base 10 goes
    // with that flag off.
    check(text, {true, true, true}, 0);
    check(text, {true, true, false}, 10);
  }
  // The largest value and the one after it in decimal and octal, the largest in hexadecimal, and a
  // non-ASCII byte before a digit. That last text is written as two literals because \x would
  // otherwise take the 5 as part of the escape.
  for (const char* edge : {"18446744073709551615", "18446744073709551616", "-18446744073709551615",
                           "-18446744073709551616", "01777777777777777777777",
                           "02000000000000000000000", "0xFFFFFFFFFFFFFFFF",
                           "\x85"
                           "5"}) {
    check(edge, {true, true, true}, 0);
  }
}

}  // namespace
