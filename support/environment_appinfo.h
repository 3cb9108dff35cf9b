// Facts about the running process: its id, its thread and the wall-clock time.
#ifndef CORVANE_SUPPORT_ENVIRONMENT_APPINFO_H
#define CORVANE_SUPPORT_ENVIRONMENT_APPINFO_H

#include <cstdint>

namespace Lintara {
namespace Environment {

/// Static functions only.
class AppInfo {
 public:
  /// The process id (getpid).
  static std::uint64_t GetCurrentProcessID();
  /// The calling thread's pthread_self as an unsigned integer of the word size.
  static std::uintptr_t GetCurrentThreadID();
  /// Microseconds since 1970 from the wall clock; 0 when the clock cannot be read.
  static std::uint64_t GetUnixMicrosecondTime();
};

}  // namespace Environment
}  // namespace Lintara

#endif
