// Both word sizes must agree on file offsets and times: a log past 2 GiB keeps growing and
// dates after 2038 print right in the 32-bit build too.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <ctime>

TEST(BuildConfig, FileOffsetsAndTimesAre64Bit) {
  EXPECT_EQ(sizeof(off_t), 8u);
  EXPECT_EQ(sizeof(time_t), 8u);
}

TEST(BuildConfig, WordSizeMatchesTheTree) {
#if defined(__x86_64__)
  EXPECT_EQ(sizeof(void*), 8u);
#elif defined(__i386__)
  EXPECT_EQ(sizeof(void*), 4u);
#endif
}
