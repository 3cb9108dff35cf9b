// The management log, which follows its path: logrotate (or an administrator) may move it away
// at any time, and the next line then goes into a file at the path again, so no copytruncate is
// needed and nothing keeps growing a file that was rotated away.
#include "app/run/management_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/run/console.h"
#include "app/settings.h"

namespace {

using Lintara::UTF8::File;

// Where the log was opened. The process that opened it is kept too: a forked child that logs
// before its execv has changed directory and user, and must write through the descriptor it
// shares, never open the path itself.
struct LogPlace {
  const File* file = nullptr;
  std::unique_ptr<char[]> path;
  Lintara::UTF8::Creator creator;
  pid_t opener = 0;
};

LogPlace gPlace;

void Open(File& file) {
  // The log may sit in the service's own directory: nothing planted there is followed.
  file.OpenSafe(gPlace.path.get(), O_WRONLY | O_CREAT | O_APPEND, File::ShareBoth, 0644,
                gPlace.creator);
}

// Two calls per line, and lines are written only on events, never on an idle pass of the loop.
// Only a test: the open goes through the safe-path walk like the first one.
void FollowPath(File& file) {
  if (&file != gPlace.file || getpid() != gPlace.opener)
    return;
  struct stat open;
  struct stat named;
  if (file.IsOpen() && file.StatOpen(open) &&
      fstatat(AT_FDCWD, gPlace.path.get(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == open.st_dev && named.st_ino == open.st_ino) {
    return;
  }
  file.Close();
  Open(file);
}

}  // namespace

void OpenManagementLog(File& file, const char* path, const Lintara::UTF8::Creator& creator) {
  gPlace = LogPlace();
  if (path != nullptr && path[0] != '\0') {
    const std::size_t size = std::strlen(path) + 1;
    gPlace.path.reset(new char[size]);
    std::memcpy(gPlace.path.get(), path, size);
    gPlace.file = &file;
    gPlace.creator = creator;
    gPlace.opener = getpid();
  }
  if (gPlace.file == nullptr) {
    file.OpenSafe(path, O_WRONLY | O_CREAT | O_APPEND, File::ShareBoth, 0644, creator);
    return;
  }
  Open(file);
}

void WriteLog(File& file, const char* message, bool console) {
  // Flushed at once: the child's own output shares the terminal or pipe, and the order it was
  // written in is kept.
  if (GxDebug && console)
    PrintConsoleLine(message);
  FollowPath(file);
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
