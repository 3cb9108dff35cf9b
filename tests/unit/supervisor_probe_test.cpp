#include "app/supervisor_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace {

// A command line as /proc/PID/cmdline holds it: each argument followed by a NUL.
std::string Args(std::initializer_list<const char*> args) {
  std::string joined;
  for (const char* arg : args)
    joined.append(arg).push_back('\0');
  return joined;
}

TEST(ParsePidLine, ReadsLeadingDecimalAndRejectsWhatCannotBeAProcessId) {
  struct Case {
    const char* line;
    std::int32_t want;
  } cases[] = {
      {"4242", 4242},
      {" \t 17", 17},   // leading white space skipped
      {"+9", 9},        // a sign is allowed
      {"123abc", 123},  // digits up to the first other character
      {"12 34", 12},
      {"-5", -5},                  // negative stays negative: callers never signal it
      {"", 0},                     // empty file
      {"abc", 0},                  // no digits
      {"- 5", 0},                  // the sign must touch the digits
      {"2147483647", 2147483647},  // largest 32-bit id
      {"2147483648", 0},           // does not fit 32 bits
      {"99999999999999999999", 0},
      {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParsePidLine(c.line), c.want);
  }
  EXPECT_EQ(ParsePidLine(nullptr), 0);
}

TEST(SplitRecordLines, EndsLinesAsTheLineReaderDoes) {
  struct Case {
    const char* why;
    std::string text;
    const char* first;
    const char* second;
  } cases[] = {
      {"the supervisor's format", "12\n34\n", "12", "34"},
      {"CR LF", "12\r\n34\r\n", "12", "34"},
      {"a lone CR", "12\r34", "12", "34"},
      {"LF CR: the CR ends an empty second line", "12\n\r34", "12", ""},
      {"one line", "12", "12", ""},
      {"empty", "", "", ""},
      {"two line ends", "\n\n", "", ""},
      {"a zero byte reads as a blank",
       std::string("1\0"
                   "2\n3",
                   5),
       "1 2", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Lintara::Text first;
    Lintara::Text second;
    SplitRecordLines(c.text.data(), c.text.size(), first, &second);
    EXPECT_STREQ(first.Data, c.first);
    EXPECT_STREQ(second.Data, c.second);
  }
}

TEST(IsSupervisorCommandLine, AcceptsOnlyThisProgramRunningThisService) {
  const char* self = "/opt/tools/svc-tool";
  struct Case {
    const char* why;
    std::string commandLine;
    bool want;
  } cases[] = {
      {"what start executes", Args({"/opt/tools/svc-tool", "run", "web"}), true},
      {"any corvane-named file", Args({"/usr/sbin/corvane", "run", "web"}), true},
      {"a relative corvane name", Args({"./corvane64", "run", "web"}), true},
      {"the action word in any case", Args({"corvane32", "RUN", "web"}), true},
      {"options before the action", Args({"corvane", "-debug", "-pid=/x", "run", "web", "n", "a"}),
       true},
      {"another service", Args({"corvane", "run", "webx"}), false},
      {"service names keep their case", Args({"corvane", "run", "Web"}), false},
      {"another action of the same service", Args({"corvane", "stop", "web"}), false},
      {"an unrelated program", Args({"/bin/sleep", "run", "web"}), false},
      {"a directory named corvane does not count", Args({"/corvane/sh", "run", "web"}), false},
      {"an option after the action word is not skipped", Args({"corvane", "run", "-x", "web"}),
       false},
      {"no service name", Args({"corvane", "run"}), false},
      {"a zombie's empty command line", std::string(), false},
      {"a last argument cut short has no NUL", Args({"corvane", "run"}) + "web", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsSupervisorCommandLine(c.commandLine.data(), c.commandLine.size(), self, "web"),
              c.want);
  }
  // Without its own path known, only the name rule is left.
  const std::string own = Args({"/opt/tools/svc-tool", "run", "web"});
  EXPECT_FALSE(IsSupervisorCommandLine(own.data(), own.size(), "", "web"));
  EXPECT_FALSE(IsSupervisorCommandLine(own.data(), own.size(), nullptr, "web"));
}

TEST(IsLiveSupervisor, RefusesGroupIdsStrangersAndZombies) {
  for (pid_t pid : {0, -1, -getpgrp()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(IsLiveSupervisor(pid, "web"));
  }
  // This test program is alive but runs no service.
  EXPECT_FALSE(IsLiveSupervisor(getpid(), "web"));

  // A supervisor that has exited but is not reaped yet answers the liveness test.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(kill(child, 0), 0);
  EXPECT_FALSE(IsLiveSupervisor(child, "web"));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(IsLiveSupervisor(child, "web"));
}

}  // namespace
