#include "app/run/management_log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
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

// The messages of a log's lines, without their time stamps.
std::string Messages(const std::string& text) {
  return std::regex_replace(text, std::regex("^[^\t\n]*\t", std::regex::multiline), "");
}

class ManagementLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    GxDebug = false;
  }
  void TearDown() override {
    std::remove((dir_ + "/log").c_str());
    std::remove((dir_ + "/moved").c_str());
    std::remove((dir_ + "/link").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ManagementLog, LinesCarryLocalTime) {
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "XYZ-7", 1);  // seven hours east of UTC
  tzset();
  Lintara::UTF8::File log;
  OpenManagementLog(log, (dir_ + "/log").c_str());
  ASSERT_TRUE(log.IsOpen());
  const std::time_t before = std::time(nullptr);
  WriteLog(log, "first", true);
  const std::time_t after = std::time(nullptr);
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const std::string text = ReadAll(dir_ + "/log");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\tfirst\n")))
      << text;
  // The stamp is UTC + 7 h at some second between before and after.
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + 7 * 3600;
    std::tm utc;
    gmtime_r(&shifted, &utc);
    char want[64];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &utc);
    matched = matched || match[1] == want;
  }
  EXPECT_TRUE(matched) << match[1];
}

// What logrotate does to a log, and what a user who controls its directory could do: the next
// line goes into a file at the path, never through a link planted there.
TEST_F(ManagementLog, NextLineGoesToTheFileAtItsPathAfterTheLogWasMoved) {
  const std::string path = dir_ + "/log";
  const std::string moved = dir_ + "/moved";
  const std::string target = dir_ + "/target";
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* atPath;  // what the path holds after the next line
  } cases[] = {
      {"moved away", [&] { std::rename(path.c_str(), moved.c_str()); }, "next\n"},
      {"moved, and a new empty file created",
       [&] {
         std::rename(path.c_str(), moved.c_str());
         std::ofstream(path).flush();
       },
       "next\n"},
      {"deleted", [&] { std::remove(path.c_str()); }, "next\n"},
      {"left alone", [] {}, "before\nnext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    std::remove(moved.c_str());
    Lintara::UTF8::File log;
    OpenManagementLog(log, path.c_str());
    WriteLog(log, "before", false);
    c.change();
    WriteLog(log, "next", false);
    EXPECT_EQ(Messages(ReadAll(path)), c.atPath);
    if (std::ifstream(moved).good()) {
      EXPECT_EQ(Messages(ReadAll(moved)), "before\n") << "the moved log grew on";
    }
  }

  // A link planted at the path is not written through: the line is dropped, and the log comes
  // back once the path is free again.
  std::remove(path.c_str());
  Lintara::UTF8::File log;
  OpenManagementLog(log, path.c_str());
  WriteLog(log, "before", false);
  std::rename(path.c_str(), moved.c_str());
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  WriteLog(log, "through a link", false);
  EXPECT_FALSE(std::ifstream(target).good());
  EXPECT_EQ(Messages(ReadAll(moved)), "before\n");
  std::remove(path.c_str());
  WriteLog(log, "after", false);
  EXPECT_EQ(Messages(ReadAll(path)), "after\n");
  std::remove(path.c_str());
  std::remove(target.c_str());
}

// Between fork and execv the supervisor's child logs through the descriptor it shares: it has
// changed directory and user, and opening the path there could create a stranger's file.
TEST_F(ManagementLog, ForkedChildWritesThroughTheSharedDescriptor) {
  const std::string path = dir_ + "/log";
  Lintara::UTF8::File log;
  OpenManagementLog(log, path.c_str());
  WriteLog(log, "before", false);
  std::rename(path.c_str(), (dir_ + "/moved").c_str());
  const pid_t child = fork();
  if (child == 0) {
    WriteLog(log, "from the child", false);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Messages(ReadAll(dir_ + "/moved")), "before\nfrom the child\n");
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(ManagementLog, LinkInPlaceOfTheLogIsRefused) {
  const std::string target = dir_ + "/log";
  ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/link").c_str()));
  Lintara::UTF8::File log;
  OpenManagementLog(log, (dir_ + "/link").c_str());
  EXPECT_FALSE(log.IsOpen());
  WriteLog(log, "dropped", false);  // no file: the line is dropped quietly
  EXPECT_FALSE(std::ifstream(target).good());
}

// A run file that fails goes to the log while one is open, else to the standard output the run
// began with (start's), kept after the streams went to /dev/null, and only until the run's files
// have been tried once.
TEST_F(ManagementLog, FileProblemsGoWhereSomeoneSeesThem) {
  const std::string path = dir_ + "/log";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    if (dup2(ends[1], STDOUT_FILENO) != STDOUT_FILENO)
      _exit(2);
    close(ends[1]);
    KeepStartupReport();
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) != STDOUT_FILENO)
      _exit(3);
    Lintara::UTF8::File log;
    ReportFileProblem(log, "no log yet", false);
    OpenManagementLog(log, path.c_str());
    ReportFileProblem(log, "logged", false);
    EndStartupReport();
    Lintara::UTF8::File none;
    ReportFileProblem(none, "tried once already", false);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(ends[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said, "no log yet\n");
  EXPECT_EQ(Messages(ReadAll(path)), "logged\n");
}

}  // namespace
