// Making system calls fail in a forked test child, to reach the fallbacks written for kernels
// and systems that lack them.
#ifndef CORVANE_TESTS_UNIT_FAILING_CALLS_H
#define CORVANE_TESTS_UNIT_FAILING_CALLS_H

#include <vector>

/// From here on each call in withoutCall fails with ENOSYS and each in withoutFile with ENOENT
/// (a seccomp filter: for a forked child only, it cannot be undone); false when refused.
bool FailSystemCalls(const std::vector<long>& withoutCall, const std::vector<long>& withoutFile);

#endif
