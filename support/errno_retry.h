// Retrying system calls that a signal interrupted.
#ifndef CORVANE_SUPPORT_ERRNO_RETRY_H
#define CORVANE_SUPPORT_ERRNO_RETRY_H

#include <cerrno>
#include <utility>

namespace Lintara {

/// What f returns when called with args.
template <typename F, typename... Args>
using CallResult = decltype(std::declval<const F&>()(std::declval<const Args&>()...));

/// Calls f(args...) again while it returns fail with errno EINTR; returns its last result. fail
/// has the call's own result type. errno is the call's after a failure, and untouched (as the
/// caller left it) after a success, retries or not.
template <typename F, typename... Args>
CallResult<F, Args...> RetryAfterSignal(const CallResult<F, Args...>& fail, const F& f,
                                        const Args&... args) {
  const int callerErrno = errno;
  CallResult<F, Args...> result;
  do {
    result = f(args...);
  } while (result == fail && errno == EINTR);
  if (!(result == fail))
    errno = callerErrno;
  return result;
}

}  // namespace Lintara

#endif
