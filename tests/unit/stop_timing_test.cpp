#include "app/stop_timing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/restart_options.h"
#include "app/settings.h"

namespace {

TEST(StopTimeoutSeconds, IsTheWaitPlusTheSupervisorsBoundPlusFiveSecondsRoundedUp) {
  // The bound beyond the wait, today: 3 s grace, 1 s pause, 5 s of leftovers, 3 s of output,
  // the stop action's 1 s.
  ASSERT_EQ(kStopWorstCaseMS, 13000u);
  struct Case {
    const char* why;
    std::uint32_t waitMS;
    std::uint64_t want;
  } cases[] = {
      {"no wait at all still has the bound", 0, 18},
      {"a part of a second counts as a whole one", 1, 19},
      {"the long cooperative stop", 120000, 138},
      {"the largest bounded wait", 0xFFFFFFFEu, (0xFFFFFFFEull + 18000 + 999) / 1000},
      {"no limit: the init system's default", INFINITE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(StopTimeoutSeconds(c.waitMS), c.want);
  }
}

// The shipped unit: a supervisor that dies is started again, one that was stopped or gave up
// is not, and install fills in the stop time.
TEST(SystemdTemplate, RestartsADeadSupervisorButNotAGivenUpOne) {
  std::ifstream file(std::string(CORVANE_TEST_SOURCE_DIR) + "/data/corvane_nix.systemd");
  std::stringstream text;
  text << file.rdbuf();
  const std::string unit = text.str();
  const std::string service = unit.substr(unit.find("[Service]\n"));
  for (const std::string& line :
       {std::string("\nRestart=on-failure\n"), std::string("\nRestartSec=1s\n"),
        "\nRestartPreventExitStatus=" + std::to_string(kGaveUpExitStatus) + "\n",
        std::string("\n@STOPTIMEOUT@\n")}) {
    SCOPED_TRACE(line);
    EXPECT_NE(service.find(line), std::string::npos);
  }
}

}  // namespace
