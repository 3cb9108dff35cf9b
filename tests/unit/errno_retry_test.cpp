// RetryAfterSignal: what it retries, what it returns, and the errno it leaves.
#include "support/errno_retry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"

namespace {

using Lintara::RetryAfterSignal;

TEST(RetryAfterSignal, RetriesOnlyInterruptionsAndKeepsTheCallersErrnoOnSuccess) {
  struct Case {
    const char* name;
    int interruptions;  // EINTR failures before the call's own outcome
    int outcome;        // 0: success; an errno value: fails with it
  } cases[] = {
      {"succeeds at once", 0, 0},
      {"interrupted twice, then succeeds", 2, 0},
      {"fails for another reason", 0, EACCES},
      {"interrupted, then fails for another reason", 3, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto call = [&](int value) -> long {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      if (c.outcome != 0) {
        errno = c.outcome;
        return -1;
      }
      return value;
    };
    errno = EDOM;  // what the caller had before
    const long result = RetryAfterSignal(-1, call, 42);
    EXPECT_EQ(calls, c.interruptions + 1);
    EXPECT_EQ(result, c.outcome == 0 ? 42 : -1);
    EXPECT_EQ(errno, c.outcome == 0 ? EDOM : c.outcome);
  }
}

// The failure value takes the call's own type: a plain -1 for ssize_t, nullptr for a pointer.
TEST(RetryAfterSignal, FailureValueHasTheCallsType) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char byte = 0;
  char* const into = &byte;
  const ssize_t got = RetryAfterSignal(-1, read, fds[0], into, sizeof byte);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
  close(fds[0]);
  close(fds[1]);
  const auto find = [](const char* text) -> const char* { return text[0] == 'a' ? text : nullptr; };
  EXPECT_EQ(RetryAfterSignal(nullptr, find, "b"), nullptr);
}

}  // namespace
