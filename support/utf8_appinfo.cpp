// The program's own executable and the conventional storage directories.
#include "support/utf8_appinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/utf8_file_dir.h"

namespace Lintara {
namespace UTF8 {

namespace {

// The links that name the running executable, on the systems that have them.
const char* const ExecutableLinks[] = {"/proc/self/exe", "/proc/curproc/file", "/proc/curproc/exe",
                                       "/proc/self/path/a.out"};

// Reads the first readable link into result; the text length, or -1 when none can be read.
ssize_t ReadExecutableLink(char* result, std::size_t size) {
  for (const char* link : ExecutableLinks) {
    const ssize_t n = ::readlink(link, result, size);
    if (n >= 0)
      return n;
  }
  return -1;
}

// Fails after clearing the text, so that a failed call never leaves a half-built path behind.
bool Fail(char* result, std::size_t bufferSize) {
  if (bufferSize > 0)
    result[0] = '\0';
  return false;
}

}  // namespace

bool AppInfo::GetExecutableFilename(char* result, std::size_t& size, const char* fallback) {
  const std::size_t bufferSize = size;
  size = 0;
  if (result == nullptr || bufferSize == 0)
    return false;
  result[0] = '\0';
  const ssize_t n = ReadExecutableLink(result, bufferSize);
  // A link text that fills the buffer may have been cut, and a cut path can name another file.
  if (n >= 0 && static_cast<std::size_t>(n) >= bufferSize)
    return Fail(result, bufferSize);
  if (n >= 0)
    result[n] = '\0';
  const char* path = n > 0 ? result : fallback;
  if (path == nullptr)
    return false;
  // Realpath resolves before it writes, so path may be the link text held in result.
  if (!File::Realpath(result, bufferSize, path))
    return Fail(result, bufferSize);
  size = std::strlen(result) + 1;
  return true;
}

bool AppInfo::GetExecutablePath(char* result, std::size_t& size, const char* fallback) {
  if (!GetExecutableFilename(result, size, fallback))
    return false;
  std::size_t cut = size - 1;
  while (cut > 0 && result[cut - 1] != '/' && result[cut - 1] != '\\')
    --cut;
  result[cut] = '\0';
  size = cut + 1;
  return true;
}

bool AppInfo::GetSystemAppStorageDir(char* result, std::size_t& size, const char* appName) {
  static const char base[] = "/var/lib/";
  const std::size_t bufferSize = size;
  size = 0;
  if (result == nullptr || bufferSize == 0)
    return false;
  if (bufferSize < sizeof(base))
    return Fail(result, bufferSize);
  std::memcpy(result, base, sizeof(base) - 1);
  return GetNIXStorageDir(result, size, nullptr, appName, sizeof(base) - 1, bufferSize);
}

bool AppInfo::GetNIXStorageDir(char* result, std::size_t& size, const char* prefix,
                               const char* appName, std::size_t baseLength,
                               std::size_t bufferSize) {
  size = 0;
  if (result == nullptr)
    return false;
  // A base that does not lie inside the buffer is not looked at: its last byte is past the end.
  if (baseLength >= bufferSize)
    return Fail(result, bufferSize);
  std::size_t length = baseLength;
  // Every byte, the NUL included, must leave one byte of the buffer unused.
  auto append = [&](char c) {
    if (length + 2 > bufferSize)
      return false;
    result[length++] = c;
    return true;
  };
  auto appendText = [&](const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) {
      if (!append(*text))
        return false;
    }
    return true;
  };
  if ((length == 0 || result[length - 1] != '/') && !append('/'))
    return Fail(result, bufferSize);
  if (appName != nullptr) {
    if (!appendText(prefix) || !appendText(appName))
      return Fail(result, bufferSize);
    if (result[length - 1] != '/' && !append('/'))
      return Fail(result, bufferSize);
  }
  if (length + 1 >= bufferSize)
    return Fail(result, bufferSize);
  result[length] = '\0';
  size = length + 1;
  return true;
}

bool AppInfo::GetCurrentUserAppStorageDir(char* result, std::size_t& size, const char* appName) {
  const std::size_t bufferSize = size;
  size = 0;
  if (result == nullptr)
    return false;
  if (bufferSize > 0)
    result[0] = '\0';
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    const struct passwd* user = ::getpwuid(::getuid());
    if (user != nullptr)
      home = user->pw_dir;
  }
  if (home == nullptr)
    return false;
  const std::size_t length = std::strlen(home);
  if (length + 1 > bufferSize)
    return false;
  std::memcpy(result, home, length + 1);
  return GetNIXStorageDir(result, size, ".", appName, length, bufferSize);
}

bool AppInfo::GetTempStorageDir(char* result, std::size_t& size) {
  static const char temp[] = "/tmp/";
  const std::size_t bufferSize = size;
  size = 0;
  if (result == nullptr)
    return false;
  if (bufferSize < sizeof(temp) + 1)
    return Fail(result, bufferSize);
  std::memcpy(result, temp, sizeof(temp));
  size = sizeof(temp);
  return true;
}

}  // namespace UTF8
}  // namespace Lintara
