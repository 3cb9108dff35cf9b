#include "app/management_log.h"

#include <fcntl.h>

#include <cstdio>
#include <ctime>

#include "app/settings.h"

void OpenManagementLog(Lintara::UTF8::File& file, const char* path,
                       const Lintara::UTF8::Creator& creator) {
  // The log may sit in the service's own directory: nothing planted there is followed.
  file.OpenSafe(path, O_WRONLY | O_CREAT | O_APPEND, Lintara::UTF8::File::ShareBoth, 0644, creator);
}

void WriteLog(Lintara::UTF8::File& file, const char* message, bool console) {
  if (GxDebug && console) {
    std::printf("%s\n", message);
    // The child's own output shares the terminal or pipe: keep the order it was written in.
    std::fflush(stdout);
  }
  if (!file.IsOpen())
    return;
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    stamp[0] = '\0';
  }
  // Four separate appends; a failed one does not stop the others.
  std::size_t written = 0;
  file.Write(stamp, written);
  file.Write("\t", written);
  file.Write(message, written);
  file.Write("\n", written);
}
