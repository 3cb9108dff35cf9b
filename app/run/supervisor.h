// The run action's pieces that are worth checking on their own; ActionRun itself is declared in
// app/actions.h.
#ifndef CORVANE_APP_RUN_SUPERVISOR_H
#define CORVANE_APP_RUN_SUPERVISOR_H

#include <cstdint>

/// The "wait" value: decimal, 0x hex or 0 octal, cut to its low 32 bits on both word sizes.
std::uint32_t ParseWaitValue(const char* text);

#endif
