// Install's checks, made before anything is written: a service that install reports installed
// must be one the init system registers, the supervisor can run and the actions can manage, and
// its files must come from a program and templates that only root can change.
#include "app/install/install_checks.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/accounts.h"
#include "app/output_options.h"
#include "app/process.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "support/errno_retry.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;
using Lintara::UTF8::File;

// Where execvp looks when PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";
// The most links a walk follows, as the kernel's own limit (ELOOP).
constexpr int kMaxLinks = 40;

bool Appended(Text& text, const char* more, std::size_t size) {
  if (size > Text::Capacity - 1 - text.Length)
    return false;
  std::memcpy(text.Data + text.Length, more, size);
  text.Length += size;
  text.Data[text.Length] = '\0';
  return true;
}

// base (absolute) joined with the relative path, its empty and "." parts dropped so that the
// result reads as the file a later chdir(base) would reach; ".." is kept as typed. An absolute
// path stays as typed. False when the result does not fit.
bool MakeAbsolute(const char* base, const char* path, Text& result) {
  result.Clear();
  if (path[0] == '/')
    return Appended(result, path, std::strlen(path));
  if (!Appended(result, base, std::strlen(base)))
    return false;
  while (result.Length > 1 && result.Data[result.Length - 1] == '/')
    result.Data[--result.Length] = '\0';
  for (const char* part = path; *part != '\0';) {
    const std::size_t size = std::strcspn(part, "/");
    const bool skip = size == 0 || (size == 1 && part[0] == '.');
    if (!skip) {
      const bool atRoot = result.Length == 1 && result.Data[0] == '/';
      if ((!atRoot && !Appended(result, "/", 1)) || !Appended(result, part, size))
        return false;
    }
    part += size;
    if (*part == '/')
      ++part;
  }
  return true;
}

// The file layer opens only names that pass its check, and reads a '\' as '/': a stored path
// that fails the one or holds the other names no file the supervisor can use.
bool CheckUsablePath(const char* what, const char* path) {
  if (File::IsValidFilenameFormat(path) && std::strchr(path, '\\') == nullptr)
    return true;
  std::printf(
      "Error:  The %s '%s' is not a path corvane can use: it must be printable ASCII without "
      "\" * < > ? | or \\.\n",
      what, path);
  return false;
}

// The typed value and its absolute form must both be usable: checking the typed one first names
// the user's own mistake, the absolute one a base directory that cannot be used.
bool ResolvePath(const char* what, const char* base, const char* typed, Text& result) {
  if (!CheckUsablePath(what, typed))
    return false;
  if (!MakeAbsolute(base, typed, result)) {
    std::printf("Error:  The %s '%s' is longer than %zu bytes once made absolute.\n", what, typed,
                Text::Capacity - 1);
    return false;
  }
  return CheckUsablePath(what, result.Data);
}

bool BeginsLikeAnOption(const char* text) {
  return text[0] == '-';
}

// Who the service runs as, found as the supervisor finds it.
struct ServiceUser {
  const char* name = nullptr;  // null: root
  uid_t uid = 0;
  gid_t gid = 0;
};

bool LookUpServiceUser(ServiceUser& user) {
  const char* userName = GxApp.NixUser;
  if (userName != nullptr && userName[0] != '\0') {
    AccountIds found;
    // The supervisor keeps at most 255 bytes of the name: a longer one is no user to it.
    if (!FindUserAccount(userName, found) || std::strlen(userName) > 255) {
      std::printf("Error:  Unknown user '%s' specified.\n", userName);
      return false;
    }
    user.name = userName;
    user.uid = found.uid;
    user.gid = found.gid;
  }
  const char* groupName = GxApp.NixGroup;
  if (groupName != nullptr && groupName[0] != '\0') {
    gid_t found = 0;
    if (!FindGroupId(groupName, found)) {
      std::printf("Error:  Unknown group '%s' specified.\n", groupName);
      return false;
    }
    user.gid = found;
  }
  return true;
}

enum class Runnable { Yes, No, Unknown };

// Root's access() passes any file with one execute bit, so the test runs in a child that has
// become the service's user and groups the way the supervisor's child does.
Runnable RunnableBy(const ServiceUser& user, const char* path) {
  const gid_t gid = user.gid;
  gid_t groups[kMaxAccountGroups] = {gid};
  const int count =
      user.name != nullptr ? FindGroupList(user.name, gid, groups, kMaxAccountGroups) : 1;
  if (count < 0)
    return Runnable::Unknown;
  const pid_t pid = fork();
  if (pid < 0)
    return Runnable::Unknown;
  if (pid == 0) {
    if (user.uid != 0 || gid != 0) {
      if (setgroups(static_cast<std::size_t>(count), groups) != 0 ||
          (gid != 0 && setgid(gid) != 0) || (user.uid != 0 && setuid(user.uid) != 0))
        _exit(2);
    }
    _exit(Lintara::RetryAfterSignal(-1, access, path, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  if (WaitForChild(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return Runnable::Unknown;
  return WEXITSTATUS(status) == 0 ? Runnable::Yes : Runnable::No;
}

// execv does not search PATH: a bare name is replaced by the first regular file with an execute
// bit in PATH's absolute directories (a relative one would depend on where install ran).
bool FindOnPath(const char* name, Text& found) {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    path = kDefaultPath;
  for (const char* dir = path; *dir != '\0';) {
    const std::size_t size = std::strcspn(dir, ":");
    if (size > 0 && dir[0] == '/') {
      found.Clear();
      struct stat st;
      if (Appended(found, dir, size) && Appended(found, "/", 1) &&
          Appended(found, name, std::strlen(name)) && File::Stat(st, found.Data, false) &&
          S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return true;
      }
    }
    dir += size;
    if (*dir == ':')
      ++dir;
  }
  std::printf("Error:  '%s' was not found in any directory of PATH.\n", name);
  return false;
}

// The supervisor runs the program as the service's user for as long as the service is
// installed, so no other user may be able to replace it, or the directories on its way, then or
// later (a sticky directory included). The service's user may: it could run anything anyway.
bool CheckExecutableTrust(const ServiceUser& user, const char* path) {
  Text culprit;
  const uid_t alsoOwner = user.name != nullptr ? user.uid : 0;
  if (CheckRootTrust(path, culprit, alsoOwner) != PathTrust::Replaceable)
    return true;
  if (alsoOwner != 0) {
    std::printf(
        "Error:  The executable '%s' cannot be trusted: '%s' can be changed by a user other than "
        "root and '%s'.\n",
        path, culprit.Data, user.name);
  } else {
    std::printf(
        "Error:  The executable '%s' cannot be trusted: '%s' can be changed by a user other than "
        "root.\n",
        path, culprit.Data);
  }
  return false;
}

bool CheckExecutable(const char* base, const char* typed, const ServiceUser& user, Text& result) {
  if (std::strchr(typed, '/') == nullptr) {
    if (!CheckUsablePath("executable", typed) || !FindOnPath(typed, result) ||
        !CheckUsablePath("executable", result.Data)) {
      return false;
    }
  } else if (!ResolvePath("executable", base, typed, result)) {
    return false;
  }
  struct stat st;
  if (!File::Stat(st, result.Data, false)) {
    std::printf("Error:  The executable '%s' does not exist.\n", result.Data);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::printf("Error:  The executable '%s' is not a regular file.\n", result.Data);
    return false;
  }
  switch (RunnableBy(user, result.Data)) {
    case Runnable::Yes:
      return CheckExecutableTrust(user, result.Data);
    case Runnable::No:
      if (user.name != nullptr) {
        std::printf("Error:  The executable '%s' cannot be run by the user '%s'.\n", result.Data,
                    user.name);
      } else {
        std::printf("Error:  The executable '%s' is not executable.\n", result.Data);
      }
      return false;
    case Runnable::Unknown:
      break;
  }
  std::printf("Error:  Unable to check whether the service's user can run '%s'.\n", result.Data);
  return false;
}

// The start directory first: the relative paths are resolved against it, since the supervisor
// runs there, while reload and stop run wherever the administrator is.
bool ResolveStartDir(const char* cwd, Text& startDir) {
  const char* typed = GxApp.StartDir;
  if (typed == nullptr || typed[0] == '\0')
    return true;
  if (!ResolvePath("start directory", cwd, typed, startDir))
    return false;
  struct stat st;
  if (!File::Stat(st, startDir.Data, false) || !S_ISDIR(st.st_mode)) {
    std::printf("Error:  The start directory '%s' is not an existing directory.\n", startDir.Data);
    return false;
  }
  GxApp.StartDir = startDir.Data;
  return true;
}

// An empty -log= or -pid= means none, and stays empty.
bool ResolveOptionalPath(const char* what, const char* base, const char*& value, Text& result) {
  if (value == nullptr || value[0] == '\0')
    return true;
  if (!ResolvePath(what, base, value, result))
    return false;
  value = result.Data;
  return true;
}

// The journal is only there to write to while systemd runs it: a service installed for it on a
// machine without one would lose every line.
bool CheckOutputTarget(const char* base, Text& outputFile) {
  if (!CheckOutputOptions())
    return false;
  const char* target = GxOutput.Output;
  if (target == nullptr || !IsJournalOutput(target))
    return ResolveOptionalPath("output file", base, GxOutput.Output, outputFile);
  struct stat st;
  if (Lintara::RetryAfterSignal(-1, stat, kJournalStreamPath, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::printf(
        "Error:  -output=journal needs the systemd journal, and this machine has no '%s'.\n",
        kJournalStreamPath);
    return false;
  }
  return true;
}

// Every user may create, remove and replace entries in a directory that is writable by others,
// sticky or not (sticky keeps only their own entries from them): a stranger can make the stop
// or reload request there before the service does, or the log or output file before root.
// Allowed, since the service may need it so, but said.
void WarnIfEveryoneCanWrite(const char* what, const Text& path) {
  if (path.Length == 0)
    return;
  Text dir;
  dir.SetText(path.Data);
  char* slash = std::strrchr(dir.Data, '/');
  if (slash == nullptr)
    return;
  *(slash == dir.Data ? slash + 1 : slash) = '\0';
  struct stat st;
  if (Lintara::RetryAfterSignal(-1, stat, dir.Data, &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & S_IWOTH) == 0) {
    return;
  }
  std::printf(
      "Warning:  The %s '%s' is in a directory that every user can write ('%s'): another user "
      "can create or replace the files corvane expects there.\n",
      what, path.Data, dir.Data);
}

}  // namespace

bool CheckInstallServiceName(const char* name) {
  if (BeginsLikeAnOption(name)) {
    std::printf(
        "Error:  The service name '%s' begins with '-', which the init system's tools would take "
        "for an option; options go before the action.\n",
        name);
    return false;
  }
  // The alphabet of systemd unit names without their escapes; it also keeps out what
  // update-rc.d's globbing or a shell would read.
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (InServiceNameAlphabet(c))
      continue;
    if (c >= 0x20 && c < 0x7F) {
      std::printf(
          "Error:  The service name '%s' holds '%c', which not every init system can register: "
          "use letters, digits and _ . : - only.\n",
          name, c);
    } else {
      std::printf(
          "Error:  The service name holds the byte 0x%02X, which not every init system can "
          "register: use letters, digits and _ . : - only.\n",
          c);
    }
    return false;
  }
  if (std::strlen(name) > kMaxServiceName) {
    std::printf(
        "Error:  The service name '%s' is longer than %zu bytes, which not every init system can "
        "register.\n",
        name, kMaxServiceName);
    return false;
  }
  return true;
}

bool CheckInstallArguments(int argc, char** argv, InstallPaths& paths) {
  const int n = GxApp.NextArg;
  if (n + 1 >= argc)
    return false;
  if (BeginsLikeAnOption(argv[n])) {
    std::printf(
        "Error:  The NotifyFile '%s' begins with '-', as an option does; options go before the "
        "action.\n",
        argv[n]);
    return false;
  }
  ServiceUser user;
  if (!LookUpServiceUser(user))
    return false;
  Text cwd;
  if (getcwd(cwd.Data, Text::Capacity) == nullptr) {
    std::printf("Error:  Unable to retrieve the current directory.\n");
    return false;
  }
  cwd.AdoptLength(std::strlen(cwd.Data) + 1);
  if (!ResolveStartDir(cwd.Data, paths.startDir))
    return false;
  const char* base = paths.startDir.Length != 0 ? paths.startDir.Data : cwd.Data;
  if (!ResolvePath("NotifyFile", base, argv[n], paths.notifyFile) ||
      (!IsJournalOutput(GxApp.LogFile != nullptr ? GxApp.LogFile : "") &&
       !ResolveOptionalPath("log file", base, GxApp.LogFile, paths.logFile)) ||
      !ResolveOptionalPath("PID file", base, GxApp.PidFile, paths.pidFile) ||
      !ResolveOptionalPath("environment file", base, GxEnvironment.EnvFile, paths.envFile) ||
      !CheckOutputTarget(base, paths.outputFile) ||
      !CheckExecutable(base, argv[n + 1], user, paths.executable)) {
    return false;
  }
  WarnIfEveryoneCanWrite("NotifyFile", paths.notifyFile);
  WarnIfEveryoneCanWrite("log file", paths.logFile);
  WarnIfEveryoneCanWrite("output file", paths.outputFile);
  argv[n] = paths.notifyFile.Data;
  argv[n + 1] = paths.executable.Data;
  return true;
}

bool OwnerAloneWrites(const struct stat& st, uid_t alsoOwner) {
  return (st.st_uid == 0 || (alsoOwner != 0 && st.st_uid == alsoOwner)) && (st.st_mode & 022) == 0;
}

PathTrust CheckRootTrust(const char* path, Text& culprit, uid_t alsoOwner) {
  // walked: the directories passed so far with every link resolved ("" for "/"); rest: what is
  // still to walk, from offset at.
  Text walked;
  walked.SetText("");
  Text rest;
  rest.SetText(path);
  std::size_t at = 0;
  int links = 0;
  struct stat st;
  culprit.SetText("/");
  if (Lintara::RetryAfterSignal(-1, lstat, "/", &st) != 0 || !S_ISDIR(st.st_mode) ||
      !OwnerAloneWrites(st, alsoOwner)) {
    return PathTrust::Replaceable;
  }
  for (;;) {
    at += std::strspn(rest.Data + at, "/");
    if (rest.Data[at] == '\0')
      return PathTrust::Trusted;
    const char* part = rest.Data + at;
    const std::size_t size = std::strcspn(part, "/");
    const std::size_t next = at + size;
    const bool last = rest.Data[next + std::strspn(rest.Data + next, "/")] == '\0';
    if (size == 1 && part[0] == '.') {
      at = next;
      continue;
    }
    if (size == 2 && part[0] == '.' && part[1] == '.') {
      // The directory above was checked on the way down.
      while (walked.Length > 0 && walked.Data[walked.Length - 1] != '/')
        --walked.Length;
      if (walked.Length > 0)
        --walked.Length;
      walked.Data[walked.Length] = '\0';
      at = next;
      continue;
    }
    culprit.SetText(walked.Data);
    if (!Appended(culprit, "/", 1) || !Appended(culprit, part, size))
      return PathTrust::Replaceable;
    if (Lintara::RetryAfterSignal(-1, lstat, culprit.Data, &st) != 0)
      return errno == ENOENT || errno == ENOTDIR ? PathTrust::Missing : PathTrust::Replaceable;
    if (S_ISLNK(st.st_mode)) {
      // The link sits in a directory found trustworthy, so only its owner can change it; where
      // it points is walked next, from "/" or from that directory.
      char target[Text::Capacity];
      char* const into = target;
      const ssize_t length = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), readlink,
                                                       culprit.Data, into, sizeof target);
      if (++links > kMaxLinks || length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return PathTrust::Replaceable;
      target[length] = '\0';
      Text joined;
      joined.SetText(target);
      if (!Appended(joined, "/", 1) ||
          !Appended(joined, rest.Data + next, std::strlen(rest.Data + next))) {
        return PathTrust::Replaceable;
      }
      if (target[0] == '/')
        walked.SetText("");
      rest.SetText(joined.Data);
      at = 0;
      continue;
    }
    if (last)
      return OwnerAloneWrites(st, alsoOwner) ? PathTrust::Trusted : PathTrust::Replaceable;
    if (!S_ISDIR(st.st_mode))
      return PathTrust::Missing;
    if (!OwnerAloneWrites(st, alsoOwner))
      return PathTrust::Replaceable;
    walked.SetText(culprit.Data);
    at = next;
  }
}
