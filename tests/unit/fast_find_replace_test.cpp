/*
 * Tests a substring search and the replacement built on it, for char, char16_t and a class type
 * that can fail on construction. The replacement tests go through a helper that copies the
 * returned array into a string and frees it, or call ReplaceAll directly and free the array
 * themselves. Results are compared with fixed tables and, for random text, with a simple reference
 * version. The search tests set a pattern, then the data, and then ask for one match after
 * another; they also pin the offsets at which the search compares single units first. The last
 * tests count constructed units to provoke a failed allocation and to bound the total allocated.
 */
#include "support/fast_find_replace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

using Finder = Lintara::FastFind<char>;
using Replacer = Lintara::FastReplace<char>;
// One value with three uses in these tests: no limit on the number of replacements, a length to be
// measured up to the terminator, and, from CheckOffset, a check that the pattern doesn't have.
constexpr size_t kAll = Replacer::kAll;

// Makes NUL and unprintable bytes visible in failure messages: "a" followed by a NUL gives [61
// 00].
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 held in a signed char would be negative, and c
  // >> 4 would index before the digits.
  for (unsigned char c : s) {
    if (!out.empty())
      out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return "[" + out + "]";
}

::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want " << Hex(want) << "\n got " << Hex(got);
}

// Non-overlapping left-to-right replacement, written the obvious way.
std::string NaiveReplace(const std::string& data, const std::string& pattern,
                         const std::string& with, size_t* count) {
  *count = 0;
  // find reports an empty pattern at every position, and the search position would then never
  // advance, so the loop below would not end.
  if (pattern.empty())
    return data;
  std::string out;
  size_t at = 0;
  // The search resumes after the whole match and not one byte on. With "aa" in "aaaaa" the hits
  // are 0 and 2, and the last "a" is left for the tail.
  for (size_t hit; (hit = data.find(pattern, at)) != std::string::npos; at = hit + pattern.size()) {
    out.append(data, at, hit - at);
    out += with;
    ++*count;
  }
  out.append(data, at, std::string::npos);
  return out;
}

// Holds its own copy of the text, so the array from ReplaceAll can be freed before the result is
// compared.
struct Replaced {
  std::string text;
  size_t count;
};

// ReplaceAll returns the count and hands over a new array through its first argument, which the
// caller must release with delete[]. The size it reports covers the content alone, without the
// extra units.
Replaced Replace(const std::string& data, const std::string& pattern, const std::string& with,
                 bool memCmp = true, size_t limit = kAll, size_t grow = 1024, size_t extra = 1) {
  char* result = nullptr;
  size_t size = 0;
  const size_t count =
      Replacer::ReplaceAll(result, size, data.data(), data.size(), pattern.data(), pattern.size(),
                           with.data(), with.size(), limit, grow, extra, memCmp);
  // The extra bytes beyond the content are really there (the sanitizer build checks the writes).
  for (size_t i = 0; i < extra; ++i)
    result[size + i] = '\0';
  // The size is passed because the text may contain NUL bytes, at which a plain C string would
  // end.
  Replaced r{std::string(result, size), count};
  delete[] result;
  return r;
}

TEST(FastReplace, ReplacesEveryOccurrenceWithoutOverlap) {
  const std::string nul("a\0b", 3);
  struct Case {
    const char* why;
    std::string data, pattern, with, want;
    size_t count;
  } cases[] = {
      {"placeholders", "A=@SERVICENAME@;B=@SERVICENAME@", "@SERVICENAME@", "web", "A=web;B=web", 2},
      {"no occurrence", "abcdef", "xyz", "Q", "abcdef", 0},
      {"empty pattern copies", "abc", "", "Q", "abc", 0},
      {"data shorter than the pattern", "ab", "abc", "Q", "ab", 0},
      {"empty data", "", "abc", "Q", "", 0},
      {"no overlap", "aaaa", "aa", "b", "bb", 2},
      {"no overlap, odd count", "aaaaa", "aa", "b", "bba", 2},
      {"inserted text is not searched", "xAx", "A", "AA", "xAAx", 1},
      {"one-byte pattern", "a.b.c.", ".", "--", "a--b--c--", 3},
      {"empty replacement deletes", "a@X@b@X@", "@X@", "", "ab", 2},
      {"pattern is the whole data", "@CORVANE@", "@CORVANE@", "/usr/sbin/corvane",
       "/usr/sbin/corvane", 1},
      {"match at the very end", "path=@SERVICEPIDFILE@", "@SERVICEPIDFILE@", "/run/w.pid",
       "path=/run/w.pid", 1},
      {"adjacent matches", "@P@@P@@P@", "@P@", "1", "111", 3},
      // Last byte, check 1 (10), check 2 (9) and the interior each differ once.
      {"near misses of every check",
       "@SERVICENAME! @SERVICENAXE@ @SERVICENBME@ @SERVXCENAME@ @SERVICENAME@", "@SERVICENAME@",
       "w", "@SERVICENAME! @SERVICENAXE@ @SERVICENBME@ @SERVXCENAME@ w", 1},
      {"interior differs where no check looks",
       "@SERVICEPIDFILE@ @SERVICEPIDFILF@ @SXRVICEPIDFILE@ @SERVICEPIDFIXE@", "@SERVICEPIDFILE@",
       "p", "p @SERVICEPIDFILF@ @SXRVICEPIDFILE@ @SERVICEPIDFIXE@", 1},
      {"NUL bytes in data and pattern", std::string("x\0a\0b\0y", 7), nul, "-",
       std::string("x\0-\0y", 5), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The flag may change how a candidate is compared but not the outcome, so each row must give
    // the same text and count both ways.
    for (bool memCmp : {true, false}) {
      const Replaced r = Replace(c.data, c.pattern, c.with, memCmp);
      EXPECT_TRUE(SameBytes(c.want, r.text));
      EXPECT_EQ(r.count, c.count);
    }
  }
}

// kAll as the length of the pattern and of the replacement makes ReplaceAll measure them. The data
// length comes from strlen and not sizeof, which would count the terminator as text.
TEST(FastReplace, SizesUpToTheTerminator) {
  const char data[] = "A=@SERVICENAME@;B=@SERVICENAME@";
  char* result = nullptr;
  size_t size = 0;
  EXPECT_EQ(Replacer::ReplaceAll(result, size, data, std::strlen(data), "@SERVICENAME@", kAll,
                                 "web", kAll, kAll, 1024, 1, true),
            2u);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(std::string(result, size), "A=web;B=web");
  delete[] result;
}

// Each replacement turns 3 bytes into 300, so 400 of them add 118,800 bytes and a small reserve
// can't hold them. The number in each piece makes a lost, repeated or shifted piece show up after
// a reallocation.
TEST(FastReplace, LongReplacementsGrowTheBufferAndKeepEarlierBytes) {
  const std::string with(300, '#');
  std::string data, want;
  for (int i = 0; i < 400; ++i) {
    data += "<" + std::to_string(i) + ":@X@>";
    want += "<" + std::to_string(i) + ":" + with + ">";
  }
  // A reserve of 0 has to work too. The last argument asks for four spare units, which the helper
  // writes to in each round.
  for (size_t grow : {0, 1, 1024, 1 << 20}) {
    SCOPED_TRACE(grow);
    const Replaced r = Replace(data, "@X@", with, true, kAll, grow, 4);
    EXPECT_TRUE(SameBytes(want, r.text));
    EXPECT_EQ(r.count, 400u);
  }
}

// The limit counts replacements. 0 still returns a full copy, and a limit of 4 with three dots
// reports the 3 that were made.
TEST(FastReplace, FiniteLimitKeepsTheRestOfTheText) {
  struct Case {
    size_t limit;
    const char* want;
    size_t count;
  } cases[] = {
      {0, "a.b.c.d", 0}, {1, "a-b.c.d", 1}, {2, "a-b-c.d", 2}, {3, "a-b-c-d", 3}, {4, "a-b-c-d", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const Replaced r = Replace("a.b.c.d", ".", "-", true, c.limit);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.count, c.count);
  }
}

TEST(FastReplace, AgreesWithANaiveReplaceOnRandomText) {
  // The fixed seed gives the same cases in each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Two or three letters make partial matches, and thus every check, common.
    const int letters = 2 + round % 2;
    auto text = [&](size_t n) {
      std::string s(n, 'a');
      for (auto& ch : s)
        ch = char('a' + rng() % letters);
      return s;
    };
    // One round in ten allows patterns of up to 1100 letters, the others up to 20. Long ones can
    // exceed the data, which starts with at most 299 letters.
    const size_t patternSize = 1 + rng() % (round % 10 == 0 ? 1100 : 20);
    const std::string pattern = text(patternSize);
    std::string data = text(rng() % 300);
    // Plant some real occurrences.
    for (int k = rng() % 4; k > 0; --k)
      data.insert(rng() % (data.size() + 1), pattern);
    // 0 to 11 letters, so the text may shrink, keep its size or grow.
    const std::string with = text(rng() % 12);
    SCOPED_TRACE("pattern " + pattern + " data " + data);
    size_t wantCount = 0;
    const std::string want = NaiveReplace(data, pattern, with, &wantCount);
    const Replaced r = Replace(data, pattern, with, round % 3 != 0, kAll, rng() % 64, 1);
    ASSERT_EQ(r.text, want);
    ASSERT_EQ(r.count, wantCount);
  }
}

// The table expects more checks for longer patterns: none at 4 units, one at 5 and 9, two at 10
// and 13, three at 16. Offsets count from 0. In "@SERVICENAME@" check 1 is the M at 10 and check 2
// the A at 9; both letters occur once, while E occurs three times.
TEST(FastFind, ChecksSitOnRareSpreadPositions) {
  struct Case {
    const char* pattern;
    size_t check1, check2, check3;
  } cases[] = {
      {"a", kAll, kAll, kAll},
      {"@PID", kAll, kAll, kAll},
      {"@CORVANE@", 4, kAll, kAll},  // the scan picks 7, right before the last byte
      {"abcde", 2, kAll, kAll},      // the scan picks 3 (= size - 2), moved to 2
      {"abbbc", 1, kAll, kAll},      // the b's count three times
      {"@SERVICENAME@", 10, 9, kAll},
      {"@SERVICEPIDFILE@", 13, 11, 5},
      {"aaaaaaaaaa", 5, 1, kAll},  // one interior byte: check 2 stays, check 1 goes midway
      {"abcdefgxyz", 8, 1, kAll},  // check 2 right before check 1 at size - 3 moves to 1
      {"abcdefghijklmnopqrstu", 19, 1, 10},  // check 3 splits the long middle stretch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Finder f;
    f.SetPattern(c.pattern, std::strlen(c.pattern));
    EXPECT_EQ(f.CheckOffset(1), c.check1);
    EXPECT_EQ(f.CheckOffset(2), c.check2);
    EXPECT_EQ(f.CheckOffset(3), c.check3);
    // Wider units count rarity another way and must land on the same positions.
    const std::u16string wide(c.pattern, c.pattern + std::strlen(c.pattern));
    Lintara::FastFind<char16_t> w;
    w.SetPattern(wide.data(), wide.size());
    EXPECT_EQ(w.CheckOffset(1), c.check1);
    EXPECT_EQ(w.CheckOffset(2), c.check2);
    EXPECT_EQ(w.CheckOffset(3), c.check3);
  }
}

TEST(FastFind, FindNextWalksMatchesThenStaysExhausted) {
  // "abca" occurs at 1 and at 4, and the two share the letter at 4. A search that went on behind
  // the first match, at 5, would miss the second.
  const std::string data = "xabcabcabx";
  Finder f;
  f.SetPattern("abca", 4);
  f.SetData(data.data(), data.size());
  // FindNext alone resumes one past each match, so overlapping matches are all seen here.
  EXPECT_EQ(f.FindNext(true), data.data() + 1);
  EXPECT_EQ(f.FindNext(true), data.data() + 4);
  EXPECT_EQ(f.FindNext(true), nullptr);
  EXPECT_EQ(f.FindNext(true), nullptr);

  // Setting pattern and data again restarts the exhausted finder. An empty pattern matches
  // nowhere, not everywhere.
  f.SetPattern("", 0);
  f.SetData(data.data(), data.size());
  EXPECT_EQ(f.FindNext(true), nullptr);

  f.SetPattern("abcabcabx!", 10);  // longer than the data
  f.SetData(data.data(), data.size());
  EXPECT_EQ(f.FindNext(false), nullptr);
}

TEST(FastFind, LongPatternsOfEitherUnitSize) {
  std::string pattern(3000, 'q');
  // The single 'r' is the rarest unit, which draws check 1 to 1500. Check 3 at 750 then lies
  // midway between 1 and 1500, rounded down.
  pattern[1500] = 'r';
  const std::string data = "zz" + pattern + "zz" + pattern;
  Finder f;
  f.SetPattern(pattern.data(), pattern.size());
  EXPECT_EQ(f.CheckOffset(1), 1500u);
  EXPECT_EQ(f.CheckOffset(2), 1u);
  EXPECT_EQ(f.CheckOffset(3), 750u);
  f.SetData(data.data(), data.size());
  EXPECT_EQ(f.FindNext(true), data.data() + 2);
  // The flag may differ from one call to the next without disturbing the position. The second copy
  // starts at 2 + 3000 + 2 = 3004.
  EXPECT_EQ(f.FindNext(false), data.data() + 3004);

  // More than 1024 interior positions: the flags come from the heap for the call.
  const std::u16string widePattern(pattern.begin(), pattern.end());
  const std::u16string wideData(data.begin(), data.end());
  Lintara::FastFind<char16_t> w;
  w.SetPattern(widePattern.data(), widePattern.size());
  EXPECT_EQ(w.CheckOffset(1), 1500u);
  EXPECT_EQ(w.CheckOffset(2), 1u);
  EXPECT_EQ(w.CheckOffset(3), 750u);
  w.SetData(wideData.data(), wideData.size());
  EXPECT_EQ(w.FindNext(true), wideData.data() + 2);
  EXPECT_EQ(w.FindNext(true), wideData.data() + 3004);
  EXPECT_EQ(w.FindNext(true), nullptr);
}

TEST(FastReplace, WideUnits) {
  const std::u16string data = u"A=@SERVICENAME@;B=@SERVICENAME@", pattern = u"@SERVICENAME@";
  char16_t* result = nullptr;
  size_t size = 0;
  EXPECT_EQ(Lintara::FastReplace<char16_t>::ReplaceAll(result, size, data.data(), data.size(),
                                                       pattern.c_str(), kAll, u"w\u00E9b", kAll,
                                                       kAll, 1024, 1, true),
            2u);
  EXPECT_EQ(std::u16string(result, size), u"A=w\u00E9b;B=w\u00E9b");
  delete[] result;
}

// A byte type whose construction can be made to fail, standing in for an exhausted heap.
struct Unit {
  // Both counters are shared by all units and outlive a test, so a test that uses one sets it
  // first, and budget must go back to -1 afterwards.
  static inline long budget = -1;  // constructions left; -1: unlimited
  static inline size_t made = 0;   // units allocated so far
  char c;
  Unit() : c(0) {
    // new Unit[n] runs this constructor n times and so uses up n of the budget. The test for 0
    // comes before the count goes down, and -1 passes both conditions unchanged.
    if (budget == 0)
      throw std::bad_alloc();
    if (budget > 0)
      --budget;
    ++made;
  }
  // Neither counter is touched here, so building patterns and data from characters costs no
  // budget.
  Unit(char v) : c(v) {}
  bool operator==(const Unit& o) const { return c == o.c; }
  bool operator!=(const Unit& o) const { return c != o.c; }
};

TEST(FastReplace, AllocationFailureLeavesTheResultAlone) {
  std::vector<Unit> data, pattern = {'@', 'X', '@'}, with(500, Unit('w'));
  for (int i = 0; i < 100; ++i)
    for (char ch : std::string("ab@X@"))
      data.push_back(Unit(ch));
  Unit marker('m');
  // Stand for a caller's earlier values. The pointer refers to a local object, so ReplaceAll may
  // overwrite it on success but must not free what it points to.
  Unit* result = &marker;
  size_t size = 77;
  // Enough for the first buffer (data + growth reserve + extra), not for the first reallocation.
  Unit::budget = long(data.size() + 50 * (with.size() - pattern.size()) + 1);
  // The budget is 500 + 50 * 497 + 1 = 25,351 units, while the finished text needs 100 * 502 =
  // 50,200, so the buffer can't reach its final size before a construction throws.
  EXPECT_THROW(Lintara::FastReplace<Unit>::ReplaceAll(result, size, data.data(), data.size(),
                                                      pattern.data(), pattern.size(), with.data(),
                                                      with.size(), kAll, 16, 1, true),
               std::bad_alloc);
  Unit::budget = -1;
  EXPECT_EQ(result, &marker);
  EXPECT_EQ(size, 77u);

  // With room to spare the same call succeeds.
  EXPECT_EQ(Lintara::FastReplace<Unit>::ReplaceAll(result, size, data.data(), data.size(),
                                                   pattern.data(), pattern.size(), with.data(),
                                                   with.size(), kAll, 16, 1, true),
            100u);
  EXPECT_EQ(size, 100 * (2 + 500u));
  delete[] result;
}

TEST(FastReplace, ManyGrowingReplacementsAllocateLinearly) {
  // 64 Ki one-unit patterns, each replaced by two units, with a small growth reserve: growing by
  // the reserve alone would allocate about 64 Ki / 100 buffers of up to 128 Ki units each.
  const std::vector<Unit> data(65536, Unit('%'));
  const std::vector<Unit> pattern = {'%'}, with = {'a', 'b'};
  Unit* result = nullptr;
  size_t size = 0;
  // Clears what earlier tests have counted, so that only the buffers of this call are measured.
  Unit::made = 0;
  EXPECT_EQ(
      Lintara::FastReplace<Unit>::ReplaceAll(result, size, data.data(), data.size(), pattern.data(),
                                             1, with.data(), 2, kAll, 100, 1, true),
      65536u);
  EXPECT_EQ(size, 131072u);
  EXPECT_EQ(result[131071].c, 'b');
  // The limit is 8 * 131,072, about a million units. Some 655 buffers, each larger than the data,
  // would come to over 40 million.
  EXPECT_LT(Unit::made, 8 * size);
  delete[] result;
}

}  // namespace
