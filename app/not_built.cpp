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

int ActionRun(int, char**) { return NotBuilt(); }
