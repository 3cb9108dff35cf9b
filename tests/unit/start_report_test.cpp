// The lines a new supervisor tells its start: each fact written and read back, and a line that
// names none, or is not yet whole, never taken for one.
#include "app/start_report.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(StartReport, EachFactReadsBackAsWritten) {
  const StartReport facts[] = {{StartFact::Up, 0},       {StartFact::Started, 0},
                               {StartFact::Ready, 0},    {StartFact::Ended, 137},
                               {StartFact::Late, 90000}, {StartFact::Closed, 0}};
  for (const StartReport& fact : facts) {
    char line[64];
    const std::size_t length = FormatStartReport(fact, line, sizeof line);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(line[length - 1], '\n');
    StartReport back;
    ASSERT_TRUE(ParseStartReport(line, length, back)) << line;
    EXPECT_EQ(back.fact, fact.fact);
    EXPECT_EQ(back.value, fact.value);
  }
  EXPECT_FALSE(IsFinalStartFact(StartFact::Started));
  EXPECT_FALSE(IsFinalStartFact(StartFact::None));
  EXPECT_TRUE(IsFinalStartFact(StartFact::Ready));
}

TEST(StartReport, OnlyWholeLinesThatNameAFactCount) {
  struct Case {
    const char* text;
    bool found;
    StartFact fact;
    int value;
  } cases[] = {
      {"started\nready\n", true, StartFact::Ready, 0},  // the last whole line wins
      {"started\nrea", true, StartFact::Started, 0},    // a line not ended yet is not read
      {"ended 3", false, StartFact::None, 0},
      {"ended\n", false, StartFact::None, 0},
      {"ended x\n", false, StartFact::None, 0},
      {"ended 99999999999\n", false, StartFact::None, 0},
      {"upx\n", false, StartFact::None, 0},
      {"late 1000\nnonsense\n", true, StartFact::Late, 1000},
      {"", false, StartFact::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StartReport report;
    EXPECT_EQ(ParseStartReport(c.text, std::strlen(c.text), report), c.found);
    if (c.found) {
      EXPECT_EQ(report.fact, c.fact);
      EXPECT_EQ(report.value, c.value);
    }
  }
}

}  // namespace
