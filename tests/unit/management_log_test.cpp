/*
 * Runs the management log against real files in a temporary directory made for each test, and
 * judges it by what ends up on disk. One test switches the time zone, renames the file between two
 * writes and expects both lines in the renamed file. The other puts a symbolic link where the log
 * should be and expects neither an open log nor a file behind the link.
 */
#include "app/management_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/settings.h"
#include "gtest/gtest.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ManagementLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/corvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    GxDebug = false;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so each file name a test uses must be listed here.
    std::remove((dir_ + "/log").c_str());
    std::remove((dir_ + "/moved").c_str());
    std::remove((dir_ + "/link").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ManagementLog, LinesCarryLocalTimeAndKeepGoingAfterTheFileIsMoved) {
  const char* oldTz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text oldTz points to; afterwards oldTz only
  // tells an unset TZ from an empty one.
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "XYZ-7", 1);  // seven hours east of UTC
  tzset();
  Lintara::UTF8::File log;
  OpenManagementLog(log, (dir_ + "/log").c_str());
  ASSERT_TRUE(log.IsOpen());
  const std::time_t before = std::time(nullptr);
  WriteLog(log, "first", true);
  ASSERT_EQ(0, std::rename((dir_ + "/log").c_str(), (dir_ + "/moved").c_str()));
  WriteLog(log, "second", false);
  const std::time_t after = std::time(nullptr);
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const std::string text = ReadAll(dir_ + "/moved");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\tfirst\n"
                                          "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tsecond\n")))
      << text;
  // The stamp is UTC + 7 h at some second between before and after.
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    // Adding 25200 seconds and formatting as UTC gives the expected local time without TZ, which
    // is already restored here.
    const std::time_t shifted = t + 7 * 3600;
    std::tm utc;
    gmtime_r(&shifted, &utc);
    char want[64];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &utc);
    matched = matched || match[1] == want;
  }
  EXPECT_TRUE(matched) << match[1];
  EXPECT_FALSE(std::ifstream(dir_ + "/log").good()) << "the log was opened again";
}

TEST_F(ManagementLog, LinkInPlaceOfTheLogIsRefused) {
  // The link dangles, so an open that followed it would create this target, which the last check
  // would notice.
  const std::string target = dir_ + "/log";
  ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/link").c_str()));
  Lintara::UTF8::File log;
  OpenManagementLog(log, (dir_ + "/link").c_str());
  EXPECT_FALSE(log.IsOpen());
  WriteLog(log, "dropped", false);  // no file: the line is dropped quietly
  EXPECT_FALSE(std::ifstream(target).good());
}

}  // namespace
