#include "app/output_options.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(OutputOptions, SizesAndCountsAreDigitsOnly) {
  struct Case {
    const char* text;
    bool size;  // read by ParseOutputSize
    std::uint64_t sizeWant;
    bool keep;  // read by ParseOutputKeep
    unsigned keepWant;
  } cases[] = {
      {"", true, kDefaultOutputSize, true, kDefaultOutputKeep},  // given empty: the default
      {"0", true, 0, true, 0},
      {"007", true, 7, true, 7},
      {"4096", true, 4096, false, 0},  // more files than anyone keeps
      {"1000", true, 1000, true, 1000},
      {"1001", true, 1001, false, 0},
      {"18446744073709551615", true, UINT64_MAX, false, 0},
      {"18446744073709551616", false, 0, false, 0},  // 2^64 does not fit
      {"+5", false, 0, false, 0},                    // a sign: not what a stored value holds
      {"-1", false, 0, false, 0},
      {" 5", false, 0, false, 0},
      {"5 ", false, 0, false, 0},
      {"10M", false, 0, false, 0},  // no units: 10 would be far from what was meant
      {"0x10", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t size = 12345;
    EXPECT_EQ(ParseOutputSize(c.text, size), c.size);
    EXPECT_EQ(size, c.size ? c.sizeWant : 12345u) << "a refused text changes nothing";
    unsigned keep = 77;
    EXPECT_EQ(ParseOutputKeep(c.text, keep), c.keep);
    EXPECT_EQ(keep, c.keep ? c.keepWant : 77u);
  }
}

TEST(OutputOptions, OnlyTheWordJournalNamesTheJournal) {
  EXPECT_TRUE(IsJournalOutput("journal"));
  for (const char* file : {"Journal", "./journal", "journal.log", "/var/log/journal", ""}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(IsJournalOutput(file));
  }
}

}  // namespace
