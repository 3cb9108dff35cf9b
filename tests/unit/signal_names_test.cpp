// The signal-name table, read both ways.
#include "app/signal_names.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

TEST(SignalNames, NamesAndNumbersBothWays) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGHUP, "HUP"},   {SIGKILL, "KILL"}, {SIGTERM, "TERM"},
               {SIGSEGV, "SEGV"}, {SIGUSR1, "USR1"}, {SIGWINCH, "WINCH"},
               {34, "RTMIN"},     {36, "RTMIN+2"},   {64, "RTMIN+30"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(SignalName(c.sig), nullptr);
    EXPECT_STREQ(SignalName(c.sig), c.name);
    EXPECT_EQ(SignalFromName(c.name), c.sig);
    EXPECT_EQ(SignalFromName(("SIG" + std::string(c.name)).c_str()), c.sig);
  }
  EXPECT_EQ(SignalFromName("sigterm"), SIGTERM);
  EXPECT_EQ(SignalFromName("15"), SIGTERM);
  for (const char* none : {"", "TERMINATE", "SIG", "0", "65", "-9", "9x"})
    EXPECT_EQ(SignalFromName(none), 0) << none;
  for (int sig : {0, 32, 33, 65, -1})
    EXPECT_EQ(SignalName(sig), nullptr) << sig;
}

// The signals a service may be asked to stop or reload with: by name in any case, with or
// without SIG, and the real-time ones the programs' C library leaves free.
TEST(SignalNames, RequestSignals) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {
      {"TERM", SIGTERM},
      {"sigterm", SIGTERM},
      {"Hup", SIGHUP},
      {"SIGUSR2", SIGUSR2},
      {"winch", SIGWINCH},
      {"QUIT", SIGQUIT},
      {"INT", SIGINT},
      {"RTMIN+1", 35},
      {"sigrtmin+30", 64},
      {"35", 35},
      {"64", 64},
      {"15", 0},     // the classic signals by name only
      {"KILL", 0},   // cannot be caught: no request
      {"STOP", 0},   // the same
      {"CHLD", 0},   // no daemon takes it as a request
      {"RTMIN", 0},  // the C library's own
      {"34", 0},     // the same by number
      {"65", 0},     // no signal
      {"TERM ", 0},  // nothing may follow
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RequestSignalFromName(c.in), c.want);
  }
}

}  // namespace
