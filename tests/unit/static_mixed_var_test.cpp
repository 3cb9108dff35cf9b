/*
 * Pins down the text handling of a fixed 8192-byte buffer: setting, appending, clearing and taking
 * over a length reported from outside. The rule behind the cases is that Length stays at 8191 or
 * below and Data[Length] is the terminating zero, with excess text cut off.
 */
#include "support/static_mixed_var.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Buffer = Lintara::StaticMixedVar<char[8192]>;

TEST(StaticMixedVar, SetUpReadsAsEmptyText) {
  Buffer b;
  // Stored first so that the zeros below must come from Clear, not from construction.
  b.SetText("junk");
  b.Clear();
  EXPECT_EQ(b.Kind, 0u);
  EXPECT_EQ(b.SlotA, 0u);
  EXPECT_EQ(b.SlotB, 0u);
  EXPECT_EQ(b.Length, 0u);
  EXPECT_STREQ(b.Data, "");
}

TEST(StaticMixedVar, BuildsTextFromPieces) {
  Buffer b;
  b.SetText("pid");
  b.AppendChar('=');
  b.AppendText("/run/web.pid");
  EXPECT_EQ(b.Kind, 5u);
  EXPECT_STREQ(b.Data, "pid=/run/web.pid");
  EXPECT_EQ(b.Length, std::strlen(b.Data));
}

TEST(StaticMixedVar, CutsOffAtCapacity) {
  const std::string big(9000, 'x');
  Buffer b;
  b.SetText(big.c_str());
  EXPECT_EQ(b.Length, 8191u);
  EXPECT_EQ(b.Data[8191], '\0');
  EXPECT_EQ(std::string(b.Data), big.substr(0, 8191));

  b.AppendChar('y');
  b.AppendText("more");
  EXPECT_EQ(b.Length, 8191u);
  EXPECT_EQ(b.Data[8190], 'x');
  EXPECT_EQ(b.Data[8191], '\0');
}

TEST(StaticMixedVar, AppendStopsExactlyAtTheLastFreeByte) {
  Buffer b;
  const std::string almost(8190, 'a');
  b.SetText(almost.c_str());
  // Only one byte is free: 8190 + 1 = 8191, so 'b' lands at index 8190 and 'c' is dropped.
  b.AppendText("bc");
  EXPECT_EQ(b.Length, 8191u);
  EXPECT_EQ(b.Data[8190], 'b');
  EXPECT_EQ(b.Data[8191], '\0');
}

TEST(StaticMixedVar, AdoptLengthTakesOnlySizesThatFit) {
  struct Case {
    size_t reported;
    size_t wantLength;  // 3 means unchanged ("abc" was stored before)
  } cases[] = {
      {0, 3},        // zero: unsigned wrap, refused
      {8193, 3},     // one past the capacity
      {8192, 8191},  // the whole buffer
      {1, 0},        // only the zero byte
      {5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    Buffer b;
    // With 'z' everywhere but index 3, a zero at the new Length must have been written by
    // AdoptLength. The reported size counts that zero: 5 gives Length 4 and clears Data[4].
    std::memset(b.Data, 'z', sizeof b.Data);
    b.Data[3] = '\0';
    b.Length = 3;
    b.AdoptLength(c.reported);
    EXPECT_EQ(b.Length, c.wantLength);
    EXPECT_EQ(b.Data[b.Length], '\0');
  }
}

TEST(StaticMixedVar, AppendAfterClearKeepsKind) {
  Buffer b;
  b.Clear();
  // Only the text changes: Kind stays 0 as Clear left it, whereas SetText makes it 5.
  b.AppendText("text");
  EXPECT_EQ(b.Kind, 0u);
  EXPECT_STREQ(b.Data, "text");
}

}  // namespace
