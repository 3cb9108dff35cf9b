// Retrying system calls that a signal interrupted.
#ifndef CORVANE_SUPPORT_ERRNO_RETRY_H
#define CORVANE_SUPPORT_ERRNO_RETRY_H

#include <cerrno>
#include <utility>

namespace Lintara {

/// Calls f(args...) again while it fails with EINTR; returns its last result, errno kept.
template <typename Fail, typename F, typename... Args>
auto RetryAfterSignal(const Fail& fail, const F& f, const Args&... args) -> decltype(f(args...)) {
  decltype(f(args...)) result;
  do {
    errno = 0;
    result = f(args...);
  } while (result == fail && errno == EINTR);
  return result;
}

}  // namespace Lintara

#endif
