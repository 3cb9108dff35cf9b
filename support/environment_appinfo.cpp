// Facts about the running process.
#include "support/environment_appinfo.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace Lintara {
namespace Environment {

std::uint64_t AppInfo::GetCurrentProcessID() {
  return static_cast<std::uint64_t>(::getpid());
}

std::uintptr_t AppInfo::GetCurrentThreadID() {
  // Compiles only where pthread_t is an integer type; static_cast does not convert a pointer.
  return static_cast<std::uintptr_t>(::pthread_self());
}

std::uint64_t AppInfo::GetUnixMicrosecondTime() {
  struct timeval now;
  if (::gettimeofday(&now, nullptr) != 0)
    return 0;
  // Seconds are widened to 64 bits before multiplying, so a 32-bit time_t cannot overflow here.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_usec);
}

}  // namespace Environment
}  // namespace Lintara
