// Actions whose code has not landed yet: each says so and fails.
#include <cstdio>

#include "app/actions.h"
#include "app/settings.h"

namespace {
int NotBuilt() {
  std::printf("The '%s' action is not available in this build.\n", GxApp.Action);
  return 1;
}
}  // namespace

int ActionStart(int, char**) { return NotBuilt(); }
int ActionStop(int, char**) { return NotBuilt(); }
int ActionRestart(int, char**) { return NotBuilt(); }
int ActionReload(int, char**) { return NotBuilt(); }
int ActionWaitfor(int, char**) { return NotBuilt(); }
int ActionStatus(int, char**) { return NotBuilt(); }
int ActionConfigfile(int, char**) { return NotBuilt(); }
int ActionAddaction(int, char**) { return NotBuilt(); }
int ActionRun(int, char**) { return NotBuilt(); }
int ActionCustom(int, char**) { return NotBuilt(); }
