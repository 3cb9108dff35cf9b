// The state record: its text form read back field for field, what no record is, and a reader
// that never sees half of one while the supervisor rewrites it.
#include "app/state_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

StateRecord Sample() {
  StateRecord r;
  std::snprintf(r.state, sizeof r.state, "backing-off");
  r.child = 4242;
  r.started = 1798000000;
  r.starts = 7;
  r.quickEnds = 3;
  r.pauseMS = 4000;
  r.pauseEndsMS = 1798000012345;
  r.exitKnown = true;
  r.exitBySignal = true;
  r.exitValue = 9;
  r.exitAt = 1798000008;
  std::snprintf(r.statusText, sizeof r.statusText, "replaying the journal");
  return r;
}

TEST(StateRecord, ReadsBackWhatWasWritten) {
  const StateRecord r = Sample();
  char text[kStateRecordBytes];
  const std::size_t length = FormatStateRecord(r, text, sizeof text);
  ASSERT_GT(length, 0u);
  StateRecord back;
  ASSERT_TRUE(ParseStateRecord(text, length, back));
  EXPECT_STREQ(back.state, "backing-off");
  EXPECT_EQ(back.child, 4242);
  EXPECT_EQ(back.started, 1798000000);
  EXPECT_EQ(back.starts, 7u);
  EXPECT_EQ(back.quickEnds, 3u);
  EXPECT_EQ(back.pauseMS, 4000u);
  EXPECT_EQ(back.pauseEndsMS, 1798000012345);
  EXPECT_TRUE(back.exitKnown);
  EXPECT_TRUE(back.exitBySignal);
  EXPECT_EQ(back.exitValue, 9);
  EXPECT_EQ(back.exitAt, 1798000008);
  EXPECT_STREQ(back.statusText, "replaying the journal");
}

// The readiness lines are written only for a service that has a protocol, and read back; a
// record without them reads as one without a protocol (every record before readiness).
TEST(StateRecord, ReadinessOnlyWhereThereIsAProtocol) {
  char text[kStateRecordBytes];
  StateRecord plain = Sample();
  std::size_t length = FormatStateRecord(plain, text, sizeof text);
  EXPECT_EQ(std::string(text, length).find("ready"), std::string::npos);
  StateRecord back;
  ASSERT_TRUE(ParseStateRecord(text, length, back));
  EXPECT_FALSE(back.readiness);
  for (bool ready : {false, true}) {
    StateRecord r = Sample();
    r.readiness = true;
    r.ready = ready;
    r.readyByMS = 1798000090000;
    r.reloadInode = 77;
    r.reloadMtimeNs = 5;
    std::snprintf(r.reloadOutcome, sizeof r.reloadOutcome, "pending");
    std::memset(r.statusText, 'x', sizeof r.statusText - 1);  // the longest status
    r.statusText[sizeof r.statusText - 1] = '\0';
    length = FormatStateRecord(r, text, sizeof text);
    ASSERT_GT(length, 0u);
    ASSERT_TRUE(ParseStateRecord(text, length, back));
    EXPECT_TRUE(back.readiness);
    EXPECT_EQ(back.ready, ready);
    EXPECT_EQ(back.readyByMS, 1798000090000);
    EXPECT_EQ(back.reloadInode, 77u);
    EXPECT_STREQ(back.statusText, r.statusText);  // all 256 bytes fit
  }
  for (const char* bad : {"state=running\nready=maybe\n", "state=running\nready_by_ms=-1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseStateRecord(bad, std::strlen(bad), back));
  }
}

// A status text that would pass the limit is cut at a character's start, and line breaks in it
// cannot end its field early.
TEST(StateRecord, StatusTextIsBoundedAndKeptOnItsLine) {
  StateRecord r = Sample();
  std::string text(sizeof r.statusText - 1, 'x');
  text.replace(0, 4, "a\nb\r");
  // A two-byte character across the cut.
  text.replace(sizeof r.statusText - 3, 2, "\xC3\xA9");
  std::memcpy(r.statusText, text.c_str(), text.size() + 1);
  char out[kStateRecordBytes];
  const std::size_t length = FormatStateRecord(r, out, 180);
  ASSERT_GT(length, 0u);
  EXPECT_LE(length, 180u);
  StateRecord back;
  ASSERT_TRUE(ParseStateRecord(out, length, back));
  EXPECT_EQ(std::string(back.statusText, 4), "a b ");
  const std::size_t kept = std::strlen(back.statusText);
  EXPECT_NE(static_cast<unsigned char>(back.statusText[kept - 1]), 0xC3u);
}

// The reload's outcome rides along, keyed by the file's inode and time; with the largest values
// every field can take, it still fits the bound, and the status text gives way to it.
TEST(StateRecord, ReloadOutcomeFitsBesideEverythingElse) {
  StateRecord r = Sample();
  r.reloadInode = 18446744073709551615ull;
  r.reloadMtimeNs = 1798000000123456789;
  std::snprintf(r.reloadOutcome, sizeof r.reloadOutcome, "restarted");
  std::memset(r.statusText, 'x', sizeof r.statusText - 1);
  r.child = 2147483647;
  r.starts = r.quickEnds = r.pauseMS = 2147483647u;
  char text[kStateRecordBytes];
  const std::size_t length = FormatStateRecord(r, text, sizeof text);
  ASSERT_GT(length, 0u);
  EXPECT_LE(length, kStateRecordBytes);
  StateRecord back;
  ASSERT_TRUE(ParseStateRecord(text, length, back));
  EXPECT_EQ(back.reloadInode, r.reloadInode);
  EXPECT_EQ(back.reloadMtimeNs, r.reloadMtimeNs);
  EXPECT_STREQ(back.reloadOutcome, "restarted");
  EXPECT_EQ(back.starts, 2147483647u);
  // A record without a reload reads as one without.
  const std::size_t plain = FormatStateRecord(Sample(), text, sizeof text);
  ASSERT_TRUE(ParseStateRecord(text, plain, back));
  EXPECT_EQ(back.reloadInode, 0u);
  EXPECT_EQ(std::string(text, plain).find("reload="), std::string::npos);
}

TEST(StateRecord, RefusesWhatIsNoRecord) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no state", "pid=1\n"},
      {"an unknown state", "state=dancing\n"},
      {"an unknown field", "state=running\nmood=good\n"},
      {"cut mid-line", "state=running\npid=12"},
      {"a negative pid", "state=running\npid=-1\n"},
      {"a pid past 32 bits", "state=running\npid=4294967296\n"},
      {"a malformed exit", "state=running\nexit=code x\n"},
      {"an exit of another kind", "state=running\nexit=core 1\n"},
      {"a reload of no outcome", "state=running\nreload=12 34 maybe\n"},
      {"a reload without its time", "state=running\nreload=12 reloaded\n"},
      {"a reload of inode 0", "state=running\nreload=0 34 reloaded\n"},
      {"a reload with more after it", "state=running\nreload=12 34 reloaded now\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateRecord back;
    EXPECT_FALSE(ParseStateRecord(c.text.data(), c.text.size(), back));
  }
}

// The supervisor rewrites the record at each transition: a reader in a loop beside a thousand
// rewrites reads a whole record every time it finds one.
TEST(StateRecord, ReaderNeverSeesHalfARecord) {
  char scratch[] = "/tmp/corvane-state-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const int dir = open(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done) {
      // Once there, the record is only ever replaced, never removed: a read that fails after
      // the file was seen read half of one.
      const bool there = faccessat(dir, "svc.state", F_OK, 0) == 0;
      StateRecord back;
      if (ReadStateRecordAt(dir, "svc", back))
        ++whole;
      else if (there)
        ++broken;
    }
  });
  StateRecord r = Sample();
  int failed = 0;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    r.starts = i;
    std::snprintf(r.state, sizeof r.state, i % 2 == 0 ? "running" : "backing-off");
    failed += WriteStateRecordAt(dir, "svc", r) ? 0 : 1;
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_GT(whole, 0);
  unlinkat(dir, "svc.state", 0);
  close(dir);
  rmdir(scratch);
}

}  // namespace
