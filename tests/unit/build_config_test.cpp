// Both word sizes must agree on file offsets and times: a log past 2 GiB keeps growing and
// dates after 2038 print right in the 32-bit build too.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <ctime>

TEST(BuildConfig, FileOffsetsAndTimesAre64Bit) {
  EXPECT_EQ(sizeof(off_t), 8u);
  EXPECT_EQ(sizeof(time_t), 8u);
}
