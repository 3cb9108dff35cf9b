// The management log, which follows its path: logrotate (or an administrator) may move it away
// at any time, and the next line then goes into a file at the path again, so no copytruncate is
// needed and nothing keeps growing a file that was rotated away.
#include "app/run/management_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/run/console.h"
#include "app/settings.h"
#include "support/errno_retry.h"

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

// The copy of the run's first standard output, -1 once the run's files have been tried, and
// the process that made it: a forked child has closed its copy, and the number may be another
// file's there.
int gStartupReport = -1;
pid_t gStartupOwner = 0;

// The journal's socket once OpenManagementJournal connected it; -1 otherwise.
int gJournal = -1;
const char* gJournalService = "";

// One native entry: FIELD=value lines, the message last. A value that holds a line feed would
// need the protocol's binary form; no log line has one, so one is cut there instead.
void SendToJournal(const char* message) {
  char entry[8192];
  const int length = std::snprintf(
      entry, sizeof entry,
      "PRIORITY=6\nSYSLOG_IDENTIFIER=corvane\nCORVANE_SERVICE=%s\nOBJECT_SYSTEMD_UNIT=%s.service\n"
      "MESSAGE=%.*s\n",
      gJournalService, gJournalService, static_cast<int>(std::strcspn(message, "\n")), message);
  if (length <= 0)
    return;
  const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof entry - 1);
  if (Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), ::send, gJournal,
                                static_cast<const void*>(entry), size, MSG_NOSIGNAL) < 0) {
    // The journal may be restarting; the line is lost, as on a full disk.
  }
}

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

bool JournalSocketExists() {
  struct stat st;
  return ::stat(kJournalSocketPath, &st) == 0 && S_ISSOCK(st.st_mode);
}

int ManagementJournalSocket() {
  return gJournal;
}

bool OpenManagementJournal(const char* serviceName) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kJournalSocketPath);
  if (Lintara::RetryAfterSignal(-1, ::connect, fd, reinterpret_cast<const sockaddr*>(&address),
                                static_cast<socklen_t>(sizeof address)) != 0) {
    ::close(fd);
    return false;
  }
  gJournal = fd;
  gJournalService = serviceName;
  return true;
}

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

void KeepStartupReport() {
  EndStartupReport();
  gStartupReport = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  gStartupOwner = getpid();
}

void EndStartupReport() {
  if (gStartupReport >= 0)
    close(gStartupReport);
  gStartupReport = -1;
}

void ReportFileProblem(File& file, const char* message, bool console) {
  WriteLog(file, message, console);
  if (file.IsOpen() || (GxDebug && console))
    return;
  if (GxDebug) {
    std::printf("%s\n", message);
    std::fflush(stdout);
  } else if (gStartupReport >= 0 && getpid() == gStartupOwner) {
    dprintf(gStartupReport, "%s\n", message);
  }
}

void WriteLog(File& file, const char* message, bool console) {
  // Flushed at once: the child's own output shares the terminal or pipe, and the order it was
  // written in is kept.
  if (GxDebug && console)
    PrintConsoleLine(message);
  if (gJournal >= 0) {
    SendToJournal(message);
    return;
  }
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
