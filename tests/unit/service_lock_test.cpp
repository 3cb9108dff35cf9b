#include "app/service_lock.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseLockRecord, TakesTwoPositivePidsInThePidFileFormat) {
  struct Case {
    const char* text;
    pid_t supervisor;
    pid_t child;
  } cases[] = {
      {"100\n200\n", 100, 200},
      {"100\n200", 100, 200},     // the last line end may be missing
      {"100\n0\n", 100, 0},       // no child yet
      {"", 0, 0},                 // a lock whose record was never written
      {"100\n", 0, 0},            // cut after the first line: nothing is believed
      {"100 200\n", 0, 0},        // not the format
      {"-5\n7\n", 0, 7},          // a group id is no pid
      {"4294967396\n7\n", 0, 7},  // wider than 32 bits: it would wrap onto some other pid
      {"2147483647\n1\n", 2147483647, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LockRecord record;
    ParseLockRecord(c.text, record);
    EXPECT_EQ(record.supervisor, c.supervisor);
    EXPECT_EQ(record.child, c.child);
  }
}

}  // namespace
