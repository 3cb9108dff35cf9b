/*
 * Exercises the Unicode conversions of Util with tables of fixed cases and with random bytes,
 * comparing results byte for byte or unit for unit. Small wrappers such as ToUtf8, MeasureToUtf8
 * and FromUtf8 hide the in/out size argument, which carries the capacity in and the number of
 * units written out. SameBytes and SameUnits turn a mismatch into a hex dump. The tables come
 * first, single code points before whole buffers, allocating forms and iteration. The two property
 * tests at the end feed RandomText to the converter and judge it against StrictlyClean and
 * ReferenceToUtf8, two plain readers written here.
 */
#include "support/utf8_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Lintara::UTF8::Util;

// Size counts bytes, must be a multiple of unit, and unit may be at most 4 because each group is
// copied into a 32-bit value.
std::string Hex(const void* data, size_t size, size_t unit = 1) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i += unit) {
    if (!out.empty())
      out += ' ';
    std::uint32_t v = 0;
    // The copy fills the first bytes of v, so the group reads as a number on a little-endian
    // machine: with unit 2, bytes 3D D8 print as D83D.
    std::memcpy(&v, p + i, unit);
    // Starts at the top nibble of the unit so leading zeros are kept; for unit 2 the shifts are
    // 12, 8, 4 and 0.
    for (int shift = int(unit) * 8 - 4; shift >= 0; shift -= 4)
      out += digits[(v >> shift) & 0xF];
  }
  return "[" + out + "]";
}

// Compares bytes and prints both sides in hex on a mismatch.
::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "want " << Hex(want.data(), want.size()) << " got " << Hex(got.data(), got.size());
}

// Hex takes a byte count, hence the multiplication by sizeof(Unit); the unit size is passed as
// well so each printed group is one code unit.
template <typename Unit>
::testing::AssertionResult SameUnits(const std::vector<Unit>& want, const std::vector<Unit>& got) {
  if (want == got)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "want " << Hex(want.data(), want.size() * sizeof(Unit), sizeof(Unit)) << " got "
         << Hex(got.data(), got.size() * sizeof(Unit), sizeof(Unit));
}

// Buffer form with a generous destination.
std::string ToUtf8(const void* src, size_t units, size_t type, size_t capacity = 256) {
  // The filler makes a byte that was counted but not written show up as EE in a mismatch. A
  // std::string also gives a non-null data() at capacity zero, so that case is not mistaken for a
  // measuring run.
  std::string out(capacity, '\xEE');
  size_t size = capacity;
  Util::ConvertToUTF8(src, units, type, out.data(), size);
  // Size now holds the bytes produced, so this cuts off the unused filler.
  out.resize(size);
  return out;
}

// Passes the string's own size, so embedded zero bytes are converted like other input instead of
// ending it. The output has to fit the default 256 bytes.
std::string ToUtf8(const std::string& src) {
  return ToUtf8(src.data(), src.size(), 1);
}

// A null destination turns the conversion into a count: nothing is stored, and size comes back as
// the bytes the full output would need.
size_t MeasureToUtf8(const void* src, size_t units, size_t type) {
  size_t size = 12345;  // ignored when measuring
  Util::ConvertToUTF8(src, units, type, nullptr, size);
  return size;
}

// The values sit on both sides of each length change and each refused range. As an example of the
// encoding, 0xE9 is 00011 101001 in binary, which gives C3 and A9.
TEST(Utf8Util, AppendUtf8EncodesShortestFormsAndRefuses) {
  struct Case {
    std::uint32_t cp;
    const char* want;  // nullptr: refused
  } cases[] = {
      {0x00, "\0"},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, nullptr},  // surrogates are never encoded
      {0xDFFF, nullptr},
      {0xE000, "\xEE\x80\x80"},
      {0xFDCF, "\xEF\xB7\x8F"},
      {0xFDD0, nullptr},  // non-character block
      {0xFDEF, nullptr},
      {0xFDF0, "\xEF\xB7\xB0"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFE, nullptr},  // xxFFFE/xxFFFF in every plane
      {0xFFFF, nullptr},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x1FFFE, nullptr},
      {0x10FFFD, "\xF4\x8F\xBF\xBD"},
      {0x10FFFF, nullptr},
      {0x110000, nullptr},  // past the last plane
      {0xFFFFFFFF, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.cp);
    char buf[8] = {};
    size_t size = 0;
    const bool ok = Util::AppendUTF8CodePoint(c.cp, buf, size, sizeof buf);
    // A refusal must leave size as it was, so a caller can carry on with the next code point
    // without undoing anything.
    if (c.want == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(size, 0u);
      continue;
    }
    // strlen would give 0 for the NUL case, although its encoding is one zero byte, so that length
    // is set by hand.
    const std::string want(c.want, c.cp == 0 ? 1 : std::strlen(c.want));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(SameBytes(want, std::string(buf, size)));
    size_t counted = 3;  // counting adds to what is there, whatever the capacity
    EXPECT_TRUE(Util::AppendUTF8CodePoint(c.cp, nullptr, counted, 0));
    EXPECT_EQ(counted, 3 + want.size());
  }
}

// The last argument is the capacity of the whole buffer, not the room left. E9 needs two bytes: it
// is refused at capacity 1 and fills capacity 2 exactly.
TEST(Utf8Util, AppendNeverSplitsAndMayFillExactly) {
  char buf[4] = {};
  size_t size = 0;
  EXPECT_FALSE(Util::AppendUTF8CodePoint(0xE9, buf, size, 1));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Util::AppendUTF8CodePoint(0xE9, buf, size, 2));
  EXPECT_TRUE(SameBytes("\xC3\xA9", std::string(buf, size)));
  EXPECT_FALSE(Util::AppendUTF8CodePoint(0x20AC, buf, size, 4));  // 3 bytes, 2 left
  EXPECT_EQ(size, 2u);
  // The refused three-byte character left size at 2, so a one-byte letter can still take the third
  // place.
  EXPECT_TRUE(Util::AppendUTF8CodePoint('a', buf, size, 3));
  EXPECT_EQ(size, 3u);
}

TEST(Utf8Util, CombiningMarkOnlyAfterOutput) {
  for (size_t type : {1u, 2u, 4u}) {
    SCOPED_TRACE(type);
    // Four 32-bit elements hold four units of whichever size is under test, with alignment that
    // suits them all.
    std::uint32_t buf[4] = {};
    size_t size = 0;
    EXPECT_FALSE(Util::AppendUTFCodePoint(0x301, buf, size, type, 4));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(Util::AppendUTFCodePoint('a', buf, size, type, 4));
    EXPECT_TRUE(Util::AppendUTFCodePoint(0x301, buf, size, type, 4));
    // U+0301 takes two bytes in UTF-8, so the total there is 1 + 2; in the wider forms it is one
    // unit after the letter.
    EXPECT_EQ(size, type == 1 ? 3u : 2u);
  }
}

TEST(Utf8Util, AppendUtfWritesUnitsOfEachSize) {
  std::uint16_t u16[4] = {};
  size_t size = 0;
  EXPECT_TRUE(Util::AppendUTFCodePoint(0x1F600, u16, size, 2, 4));
  EXPECT_EQ(size, 2u);
  // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, go on D800 and its lower ten, 0x200,
  // go on DC00.
  EXPECT_EQ(u16[0], 0xD83D);
  EXPECT_EQ(u16[1], 0xDE00);
  EXPECT_FALSE(Util::AppendUTFCodePoint(0x1F600, u16, size, 2, 3));  // a pair needs two units
  EXPECT_EQ(size, 2u);
  EXPECT_TRUE(Util::AppendUTFCodePoint(0xE9, u16, size, 2, 3));
  EXPECT_EQ(u16[2], 0xE9);
  EXPECT_FALSE(Util::AppendUTFCodePoint(0xDC00, u16, size, 2, 4));

  std::uint32_t u32[2] = {};
  size = 0;
  EXPECT_TRUE(Util::AppendUTFCodePoint(0x1F600, u32, size, 4, 2));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(u32[0], 0x1F600u);
  EXPECT_FALSE(Util::AppendUTFCodePoint(0x110000, u32, size, 4, 2));

  // With a null buffer the count is added to the starting value and the zero capacity is not
  // applied: 5 plus a surrogate pair is 7.
  size = 5;
  EXPECT_TRUE(Util::AppendUTFCodePoint(0x1F600, nullptr, size, 2, 0));
  EXPECT_EQ(size, 7u);

  char none[4] = {'x', 'x', 'x', 'x'};
  size = 0;
  EXPECT_TRUE(Util::AppendUTFCodePoint('a', none, size, 7, 4));  // unknown unit size
  // The call returned true yet stored and counted nothing, so a true result alone does not mean
  // that size has grown.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(none[0], 'x');
}

// A sequence with sound lead and continuation bytes is consumed whole, even when its code point is
// then refused. With a broken one only the lead is skipped and reading restarts at the next byte:
// in E2 41 82 AC the E2 goes, A stays, and the last two are strays.
TEST(Utf8Util, ConvertUtf8SanitisesSequences) {
  struct Case {
    const char* why;
    // Some literals are split because a hex escape takes in every hex digit that follows, so a
    // letter such as a or b would become part of it. Inputs with a zero byte need an explicit
    // length, since the constructor would stop there.
    std::string in;
    std::string want;
  } cases[] = {
      {"ASCII with its terminator", std::string("abc\0", 4), std::string("abc\0", 4)},
      {"two-byte form", "\xC3\xA9", "\xC3\xA9"},
      {"broken pair keeps the follower", "\xC3\x28", "("},
      {"overlong slash comes back short", "\xC0\xAF", "/"},
      {"encoded surrogate goes whole", "\xED\xA0\x80", ""},
      {"U+FDD0", "\xEF\xB7\x90", ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", ""},
      {"F5 lead decodes past the planes", "\xF5\x80\x80\x80z", "z"},
      {"leading combining mark",
       "\xCC\x81"
       "a",
       "a"},
      {"combining after a letter", "a\xCC\x81", "a\xCC\x81"},
      {"stray continuation bytes",
       "\x80"
       "a\xBF"
       "b",
       "ab"},
      {"F8..FF never lead",
       "\xF8\xFF"
       "a",
       "a"},
      {"three-byte cut by the end", "a\xE2\x82", "a"},
      {"four-byte cut by the end", "\xF0\x9F\x98", ""},
      {"bad continuation restarts after the lead", "\xE2\x41\x82\xAC", "A"},
      {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"overlong NUL becomes a zero byte", "\xC0\x80", std::string("\0", 1)},
      {"long ASCII run then a mark",
       std::string(40, 'x') + "\xCC\x81" + std::string(17, 'y') + "\xFF",
       std::string(40, 'x') + "\xCC\x81" + std::string(17, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(SameBytes(c.want, ToUtf8(c.in)));
    // Measuring must apply the same refusals as writing, or a buffer sized from the first pass
    // would not match the second.
    EXPECT_EQ(MeasureToUtf8(c.in.data(), c.in.size(), 1), c.want.size());
  }
}

TEST(Utf8Util, ConvertToUtf8TightCapacityDropsAndContinues) {
  const char abc[] = "abc";
  // The array has four bytes with its terminator, so the output fills the capacity exactly and the
  // zero byte is kept.
  EXPECT_TRUE(SameBytes(std::string("abc\0", 4), ToUtf8(abc, 4, 1, 4)));

  struct Case {
    const char* why;
    std::string in;
    size_t capacity;
    std::string want;
  } cases[] = {
      {"a two-byte code point does not fit, the letter after it does",
       "a\xC3\xA9"
       "b",
       2, "ab"},
      {"a four-byte one is dropped, later short ones still go in", "\xF0\x9F\x98\x80xy", 3, "xy"},
      {"full stops the copy", std::string(30, 'q'), 20, std::string(20, 'q')},
      {"zero capacity", "abc", 0, ""},
  };
  // Tight output need not be a prefix of the full output. With capacity 2, the a leaves one byte
  // free, the two-byte character is dropped, and b takes that byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(SameBytes(c.want, ToUtf8(c.in.data(), c.in.size(), 1, c.capacity)));
  }
}

TEST(Utf8Util, ConvertToUtf8DoesNotWritePastCapacity) {
  const std::string in(64, 'z');
  // The string is longer than the capacity passed, so an overrun lands in the seven trailing marks
  // where it can be seen. 33 is not a multiple of four or eight, so a copy by words has an odd
  // byte left to finish.
  std::string out(40, '#');
  size_t size = 33;
  Util::ConvertToUTF8(in.data(), in.size(), 1, out.data(), size);
  EXPECT_EQ(size, 33u);
  EXPECT_EQ(out.substr(33), std::string(7, '#'));
}

TEST(Utf8Util, ConvertUtf16Sources) {
  struct Case {
    const char* why;
    // Lengths for this source count 16-bit units, not bytes. A high surrogate consumes the next
    // unit even if that is no low surrogate, which is why 0041 vanishes in the second case. D83F
    // DFFE gives 0x10000 + 0xFC00 + 0x3FE = 0x1FFFE, which is refused.
    std::vector<std::uint16_t> in;
    std::string want;
  } cases[] = {
      {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"high surrogate takes its follower along", {0xD83D, 0x0041, 0x0042}, "B"},
      {"lone low surrogate", {0xDE00}, ""},
      {"high surrogate last", {0x0041, 0xD83D}, "A"},
      {"non-characters", {0xFDD0, 0xFFFE, 0xFFFF, 0x0061}, "a"},
      {"pair decoding to U+1FFFE", {0xD83F, 0xDFFE}, ""},
      {"BMP letters and terminator",
       {0x00E9, 0x20AC, 0x0000},
       std::string("\xC3\xA9\xE2\x82\xAC\0", 6)},
      {"leading combining mark", {0x0301, 0x0061}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(SameBytes(c.want, ToUtf8(c.in.data(), c.in.size(), 2)));
    EXPECT_EQ(MeasureToUtf8(c.in.data(), c.in.size(), 2), c.want.size());
  }
}

TEST(Utf8Util, ConvertUtf32Sources) {
  // 0x20E0 appears twice on purpose: as a combining mark it is dropped at the start, but kept once
  // output exists. The nine bytes are 1 for a, 4 for the emoji, 3 for the mark and 1 for the zero.
  const std::vector<std::uint32_t> in = {0x20E0,  'a',      0xD800, 0xFDEF, 0x2FFFF,
                                         0x1F600, 0x110000, 0x20E0, 0};
  EXPECT_TRUE(SameBytes(std::string("a\xF0\x9F\x98\x80\xE2\x83\xA0\0", 9),
                        ToUtf8(in.data(), in.size(), 4)));
}

TEST(Utf8Util, ConvertToUtf8OddUnitSizeOrEmptyDoesNothing) {
  const char in[] = "abcd";
  std::string out(8, '#');
  size_t size = out.size();
  Util::ConvertToUTF8(in, 4, 3, out.data(), size);
  // Size must be reset to zero even though the buffer is untouched, otherwise the caller would
  // read the old capacity as a length.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out, "########");
  size = out.size();
  Util::ConvertToUTF8(in, 0, 1, out.data(), size);
  EXPECT_EQ(size, 0u);
}

// Positions are indexes into the source, counted in source units. For x followed by a four-byte
// character the answer is 4, the index of its final byte, not of its lead.
TEST(Utf8Util, LastPositionIsTheLastUnitOfTheLastAppended) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"ab", 1},
      {"a\xC3\xA9", 2},
      {"\xE2\x82\xAC", 2},
      {"x\xF0\x9F\x98\x80", 4},
      {"a\xED\xA0\x80", 0},                 // the refused tail does not move it
      {std::string(20, 'k') + "\x80", 19},  // the word-wise copy sets it too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in.data(), c.in.size()));
    // 999 lies outside these inputs, so it cannot pass for a position the converter wrote.
    size_t last = 999, size = 64;
    char out[64];
    Util::ConvertToUTF8(c.in.data(), c.in.size(), 1, out, size, &last);
    EXPECT_EQ(last, c.want);
  }
  const std::uint16_t pair[] = {'a', 0xD83D, 0xDE00};
  size_t last = 999, size = 0;
  // The position is reported on a measuring run too; here it is index 2, the low half of the pair.
  Util::ConvertToUTF8(pair, 3, 2, nullptr, size, &last);
  EXPECT_EQ(last, 2u);
  last = 999;
  size = 0;
  Util::ConvertToUTF8("\xCC\x81", 2, 1, nullptr, size, &last);
  EXPECT_EQ(last, 999u);  // nothing appended, nothing written
}

// Allocation callback that records each request and owns the memory it hands out. Blocks are
// released with the arena, so callers must not delete a result and must read it while the arena
// lives.
struct Arena {
  std::vector<std::vector<unsigned char>> blocks;
  std::vector<size_t> asked;
  static void* Alloc(void* context, size_t bytes) {
    Arena* arena = static_cast<Arena*>(context);
    arena->asked.push_back(bytes);
    // The extra byte keeps data() non-null for a request of zero bytes. Growing the outer vector
    // moves the inner ones without moving their storage, so pointers given out earlier stay valid.
    arena->blocks.emplace_back(bytes + 1);
    return arena->blocks.back().data();
  }
};

TEST(Utf8Util, AllocatingToUtf8MeasuresOnceAndStopsAtTheZeroUnit) {
  // The lone DE00 is dropped, leaving 1 + 2 + 4 = 7 bytes. The last appended unit is at index 4,
  // and the zero at index 5 ends the source before x.
  const std::uint16_t src[] = {'h', 0xE9, 0xDE00, 0xD83D, 0xDE00, 0, 'x'};
  Arena arena;
  size_t size = 0, last = 0;
  char* out = Util::ConvertToUTF8(src, 2, &last, &arena, &Arena::Alloc, &size);
  ASSERT_NE(out, nullptr);
  // A single request of the final size shows that the output was measured before memory was taken.
  ASSERT_EQ(arena.asked.size(), 1u);
  EXPECT_EQ(arena.asked[0], 7u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(last, 4u);
  EXPECT_TRUE(SameBytes("h\xC3\xA9\xF0\x9F\x98\x80", std::string(out, size)));

  // Without a callback the result is an array the caller owns and must release with delete[].
  char* plain = Util::ConvertToUTF8("a\xC3\xA9", 1, nullptr, nullptr, nullptr, &size);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(SameBytes("a\xC3\xA9", std::string(plain, size)));
  delete[] plain;

  // An unsupported unit size yields null, while an empty source below yields a non-null array of
  // size zero that still has to be deleted.
  EXPECT_EQ(Util::ConvertToUTF8("abc", 3), nullptr);
  const std::uint32_t empty[] = {0};
  char* none = Util::ConvertToUTF8(empty, 4, nullptr, nullptr, nullptr, &size);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(size, 0u);
  delete[] none;
}

// Capacity counts units of type Unit, not bytes. Unit appears only in the return type and so
// cannot be deduced; callers name it, and its size selects the output form.
template <typename Unit>
std::vector<Unit> FromUtf8(const std::string& in, size_t capacity = 64) {
  std::vector<Unit> out(capacity);
  size_t size = capacity;
  Util::ConvertFromUTF8(in.data(), in.size(), out.data(), size, sizeof(Unit));
  out.resize(size);
  return out;
}

// Two kinds of bad input part ways here. Broken bytes are skipped and reading goes on, but a
// well-formed sequence whose code point is refused ends the conversion, so the b after the encoded
// surrogate is lost.
TEST(Utf8Util, ConvertFromUtf8StopsAtTheFirstRefusal) {
  struct Case {
    const char* why;
    std::string in;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"encoded surrogate ends it",
       "a\xED\xA0\x80"
       "b",
       {'a'}},
      {"leading combining mark ends it at once",
       "\xCC\x81"
       "a",
       {}},
      {"pairs for the upper planes", "\xF0\x9F\x98\x80z", {0xD83D, 0xDE00, 'z'}},
      {"invalid bytes are only skipped",
       "\x80"
       "a\xC3"
       "b\xFF",
       {'a', 'b'}},
      {"overlong forms are decoded", "\xC0\xAF", {'/'}},
      {"a zero byte is a unit", std::string("a\0b", 3), {'a', 0, 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(SameUnits(c.want, FromUtf8<std::uint16_t>(c.in)));
  }
  // ConvertToUTF8 drops and goes on where this converter stops.
  EXPECT_EQ(ToUtf8("\xCC\x81"
                   "a"),
            "a");
}

TEST(Utf8Util, ConvertFromUtf8RoomAndMeasuring) {
  EXPECT_TRUE(SameUnits({'a', 'b'}, FromUtf8<std::uint32_t>("ab\xF0\x9F\x98\x80"
                                                            "c",
                                                            2)));
  // One unit is left after a and the pair needs two, so the conversion ends there; c would fit but
  // is not tried, unlike in the tight cases of ConvertToUTF8.
  EXPECT_TRUE(SameUnits({'a'}, FromUtf8<std::uint16_t>("a\xF0\x9F\x98\x80"
                                                       "c",
                                                       2)));
  EXPECT_TRUE(SameUnits({'a', 0xE9}, FromUtf8<std::uint32_t>("a\xC3\xA9", 2)));
  // One-byte units give UTF-8 again. Three of the four places are used, and the three-byte
  // character that follows is not split to fill the last.
  EXPECT_TRUE(SameUnits({'a', 0xC3, 0xA9}, FromUtf8<std::uint8_t>("a\xC3\xA9\xE2\x82\xAC", 4)));

  const std::string src = "a\xC3\xA9\xF0\x9F\x98\x80";
  // Any non-zero capacity enables measuring and does not limit it: the result is 1 + 1 + 2 = 4
  // units although 1 was passed in.
  size_t size = 1;
  Util::ConvertFromUTF8(src.data(), src.size(), nullptr, size, 2);
  EXPECT_EQ(size, 4u);
  size = 0;  // a measuring run still needs a non-zero capacity
  Util::ConvertFromUTF8(src.data(), src.size(), nullptr, size, 2);
  EXPECT_EQ(size, 0u);
  size = 8;
  std::uint32_t out[8];
  Util::ConvertFromUTF8(src.data(), src.size(), out, size, 3);
  EXPECT_EQ(size, 0u);
}

TEST(Utf8Util, AllocatingFromUtf8) {
  size_t units = 0;
  void* out = Util::ConvertFromUTF8("x\xF0\x9F\x98\x80", 2, nullptr, nullptr, &units);
  ASSERT_NE(out, nullptr);
  // The result is untyped, so it has to be cast to the unit type asked for before it is read or
  // deleted.
  auto* u16 = static_cast<std::uint16_t*>(out);
  EXPECT_TRUE(SameUnits({'x', 0xD83D, 0xDE00}, std::vector<std::uint16_t>(u16, u16 + units)));
  delete[] u16;

  Arena arena;
  out = Util::ConvertFromUTF8("ab\xC3\xA9", 4, &arena, &Arena::Alloc, &units);
  ASSERT_EQ(arena.asked.size(), 1u);
  EXPECT_EQ(arena.asked[0], 12u);  // bytes: three units of four
  EXPECT_EQ(units, 3u);
  EXPECT_EQ(static_cast<std::uint32_t*>(out)[2], 0xE9u);

  EXPECT_EQ(Util::ConvertFromUTF8("ab", 5), nullptr);
}

// The caller holds the walk's state between calls, and position, length and look-ahead must start
// at zero. The walk ends at the first invalid byte instead of skipping it as the buffer converters
// do.
TEST(Utf8Util, IteratorWalksUntilNulOrInvalid) {
  struct Case {
    const char* in;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"", {}},
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xF0\x9F\x98\x80!", {0x1F600, '!'}},
      {"ab\x80"
       "cd",
       {'a', 'b'}},  // a stray byte ends the walk
      {"\x80"
       "a",
       {}},
      {"x\xE2\x82", {'x'}},  // cut off by the terminator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in, std::strlen(c.in)));
    std::vector<std::uint32_t> got;
    std::uint32_t cp = 0, ahead = 0;
    size_t pos = 0, length = 0;
    // Starts as true so the check inside the loop proves that each call really writes it.
    bool combining = true;
    while (Util::NextCodePoint(cp, ahead, c.in, pos, length, combining)) {
      got.push_back(cp);
      EXPECT_FALSE(combining);
      // Stops the test if the iterator fails to advance, since the loop would otherwise run
      // without end.
      ASSERT_LE(got.size(), 16u);
    }
    // Length is the byte length of the whole string, even when the walk stops early: ab, a stray
    // byte and cd give 5 after two code points.
    EXPECT_EQ(length, std::strlen(c.in));
    EXPECT_TRUE(SameUnits(c.want, got));
    // Util::strlen counts code points under the same stopping rule, so it agrees with the walk and
    // not with the byte length.
    EXPECT_EQ(Util::strlen(c.in), c.want.size());
  }
}

TEST(Utf8Util, FindAndAsciiStepping) {
  // The byte offsets are a at 0, C3 A9 at 1, b at 3, CC 81 at 4 and c at 6.
  const char* text =
      "a\xC3\xA9"
      "b\xCC\x81"
      "c";
  // Pos is only a result. Each search begins at the start of the text, which is how the mark at 4
  // is found after c was found at 6.
  size_t pos = 99;
  EXPECT_TRUE(Util::FindCodePoint(pos, 0xE9, text, false));
  EXPECT_EQ(pos, 1u);
  EXPECT_TRUE(Util::FindCodePoint(pos, 'c', text, false));
  EXPECT_EQ(pos, 6u);
  EXPECT_FALSE(Util::FindCodePoint(pos, 0x301, text, false));  // combining not allowed
  EXPECT_TRUE(Util::FindCodePoint(pos, 0x301, text, true));
  EXPECT_EQ(pos, 4u);
  EXPECT_FALSE(Util::FindCodePoint(pos, 'z', text, true));

  std::string ascii;
  char ch = 0;
  std::uint32_t ahead = 0;
  size_t at = 0, length = 0;
  // Code points outside ASCII are stepped over and do not end the walk, so b and c are still
  // reached.
  while (Util::NextASCIICodePoint(ch, ahead, text, at, length))
    ascii += ch;
  EXPECT_EQ(ascii, "abc");
}

// Each range is tested at its first and last value and one step outside both. StrictlyClean relies
// on this predicate too.
TEST(Utf8Util, CombiningRanges) {
  struct Case {
    std::uint32_t cp;
    bool want;
  } cases[] = {{0x2FF, false},  {0x300, true},  {0x36F, true},  {0x370, false},
               {0x1DBF, false}, {0x1DC0, true}, {0x1DFF, true}, {0x1E00, false},
               {0x20CF, false}, {0x20D0, true}, {0x20FF, true}, {0x2100, false},
               {0xFE1F, false}, {0xFE20, true}, {0xFE2F, true}, {0xFE30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(Util::IsCombiningCodePoint(c.cp), c.want);
  }
}

// An independent strict reader: shortest forms, no surrogates, nothing refused, no leading mark.
bool StrictlyClean(const std::string& s, std::vector<std::uint32_t>* cps = nullptr) {
  // An empty string never enters the loop and counts as clean.
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = s[i];
    // The top bits of the lead give the length, and 0 marks a byte that cannot lead: E2 shifted by
    // 4 is 14, so 3 bytes, while 80 and F8 match nothing. F5 passes here and is caught by the
    // upper limit below.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size())
      return false;
    // The mask keeps the payload bits of the lead: 1F for two bytes, 0F for three and 07 for four.
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest value allowed for each length, indexed by n. C0 AF decodes to 0x2F, which is under
    // 0x80 and therefore overlong.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF)
      return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xFDD0 && cp <= 0xFDEF))
      return false;
    // Ignoring the lowest bit and the plane matches both final values of every plane, for instance
    // 0x1FFFF as well as 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE)
      return false;
    if (i == 0 && Util::IsCombiningCodePoint(cp))
      return false;
    if (cps)
      cps->push_back(cp);
    i += n;
  }
  return true;
}

// Shortest-form bytes of any value up to 21 bits, refused ones included.
std::string EncodeAny(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    // The mask keeps the lead within F0 to F7. 0x110000 becomes F4 90 80 80, well formed but past
    // the last plane.
    s += char(0xF0 | ((cp >> 18) & 0x07));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// Pieces are raw bytes (mostly from lead and continuation ranges) or whole encoded code points,
// many of them near the refused ranges, so that clean and unclean inputs both come up often.
std::string RandomText(std::mt19937& rng) {
  const unsigned char bytes[] = {'a',  0,    0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xCC,
                                 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF};
  const std::uint32_t near[] = {0x300,  0x36F,   0xD7FF,  0xD800,   0xDFFF,   0xE000,
                                0xFDCF, 0xFDD0,  0xFDEF,  0xFDF0,   0xFFFD,   0xFFFE,
                                0xFFFF, 0x10000, 0x1FFFF, 0x10FFFF, 0x110000, 0x1DC0};
  std::string s;
  const size_t pieces = rng() % 10;
  for (size_t k = 0; k < pieces; ++k) {
    switch (rng() % 4) {
      case 0:
        // Single bytes can join up with the piece before or after them, so sequences also form or
        // break across piece boundaries.
        s += char(bytes[rng() % sizeof bytes]);
        break;
      case 1:
        // Adding 0, 1 or 2 steps across the edges: from 0xFFFD it reaches 0xFFFE and 0xFFFF.
        s += EncodeAny(near[rng() % (sizeof near / sizeof near[0])] + rng() % 3);
        break;
      case 2:
        s += EncodeAny(rng() % 0x110000);
        break;
      default:
        s += char(0x20 + rng() % 0x5F);
        break;
    }
  }
  return s;
}

// The UTF-8 walk of ConvertToUTF8 as plainly as it can be written: one decision per byte.
std::string ReferenceToUtf8(const std::string& in, size_t capacity) {
  std::string out(capacity, '\0');
  size_t size = 0;
  const size_t n = in.size();
  // Plain char may be signed, so without the cast bytes from 80 up could compare below 0x80 and
  // pass as ASCII.
  auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  for (size_t i = 0; i < n;) {
    const unsigned char b = at(i);
    std::uint32_t cp = 0;
    size_t length = 0;
    if (b < 0x80) {
      cp = b;
      length = 1;
    } else if (i + 1 < n && (b & 0xE0) == 0xC0) {
      if (cont(i + 1)) {
        cp = ((b & 0x1F) << 6) | (at(i + 1) & 0x3F);
        length = 2;
      }
    } else if (i + 2 < n && (b & 0xF0) == 0xE0) {
      if (cont(i + 1) && cont(i + 2)) {
        cp = ((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
        length = 3;
      }
    } else if (i + 3 < n && (b & 0xF8) == 0xF0) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        cp = ((b & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
             (at(i + 3) & 0x3F);
        length = 4;
      }
    }
    if (length == 0) {
      // No complete sequence starts here, so only one byte is given up and the ones after it are
      // tried as leads.
      ++i;
      continue;
    }
    // The result is ignored on purpose: a code point that is refused or does not fit is still
    // passed over by its full length, and later ones get their chance.
    Util::AppendUTF8CodePoint(cp, out.data(), size, capacity);
    i += length;
  }
  out.resize(size);
  return out;
}

TEST(Utf8Util, PropertyMatchesThePlainWalkUnderAnyCapacity) {
  // A fixed seed repeats the same sequence of inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    // Long ASCII stretches between pieces bring the word-wise paths in.
    for (int k = rng() % 4; k > 0; --k) {
      in += RandomText(rng);
      in += std::string(rng() % 40, char('a' + rng() % 26));
    }
    // Ranges from 0 to two bytes more than the input, which covers no room, tight room and room to
    // spare.
    const size_t capacity = rng() % (in.size() + 3);
    SCOPED_TRACE(Hex(in.data(), in.size()) + " capacity " + std::to_string(capacity));
    // Asserting ends the test at the first mismatch instead of reporting thousands of rounds.
    ASSERT_TRUE(
        SameBytes(ReferenceToUtf8(in, capacity), ToUtf8(in.data(), in.size(), 1, capacity)));
  }
}

TEST(Utf8Util, PropertyRandomBytesSanitiseIdempotently) {
  std::mt19937 rng(20261222);
  size_t clean = 0, unclean = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string in = RandomText(rng);
    SCOPED_TRACE(Hex(in.data(), in.size()));
    // The input size is always enough room, since sanitising UTF-8 keeps a sequence at its length,
    // shortens it or drops it. A difference here is therefore never caused by capacity.
    const std::string once = ToUtf8(in.data(), in.size(), 1, in.size());
    ASSERT_TRUE(StrictlyClean(once)) << Hex(once.data(), once.size());
    // Clean output must pass through unchanged, with a capacity that leaves no spare byte.
    ASSERT_TRUE(SameBytes(once, ToUtf8(once.data(), once.size(), 1, once.size())));
    ASSERT_EQ(MeasureToUtf8(in.data(), in.size(), 1), once.size());
    // Cleanliness and being unchanged must agree in both directions, so comparing a string with
    // its converted form is a full validity test.
    if (StrictlyClean(in)) {
      ASSERT_TRUE(SameBytes(in, once));
      ++clean;
    } else {
      ASSERT_NE(in, once);  // what the file-name check relies on
      ++unclean;
    }
  }
  // Both sides of the property were really exercised.
  EXPECT_GT(clean, 3000u);
  EXPECT_GT(unclean, 3000u);
}

}  // namespace
