// The program's own executable and the conventional storage directories.
#ifndef CORVANE_SUPPORT_UTF8_APPINFO_H
#define CORVANE_SUPPORT_UTF8_APPINFO_H

#include <cstddef>

namespace Lintara {
namespace UTF8 {

/// Static functions only. Each takes a buffer and its size in size; size is 0 on failure and the
/// bytes written including the NUL on success.
class AppInfo {
 public:
  /// The resolved absolute path of the running executable (fallback may be null).
  static bool GetExecutableFilename(char* result, std::size_t& size, const char* fallback);
  /// The directory of the running executable with its trailing '/'.
  static bool GetExecutablePath(char* result, std::size_t& size, const char* fallback);
  /// "/var/lib/" + appName + '/'; needs one spare byte beyond the result.
  static bool GetSystemAppStorageDir(char* result, std::size_t& size, const char* appName);
  /// Appends '/', prefix and appName and '/' to the base of baseLength bytes already in result.
  static bool GetNIXStorageDir(char* result, std::size_t& size, const char* prefix,
                               const char* appName, std::size_t baseLength, std::size_t bufferSize);
  /// The home directory + "." + appName + '/'.
  static bool GetCurrentUserAppStorageDir(char* result, std::size_t& size, const char* appName);
  /// "/tmp/".
  static bool GetTempStorageDir(char* result, std::size_t& size);
};

}  // namespace UTF8
}  // namespace Lintara

#endif
