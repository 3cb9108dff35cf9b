// User and group lookups through getent in a short-lived child.
#include "app/accounts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "app/process.h"
#include "support/child_process.h"
#include "support/errno_retry.h"
#include "support/sync_util.h"

namespace {

// libc-bin's, which Debian marks essential; by its absolute name, never through PATH.
constexpr const char* kGetent = "/usr/bin/getent";

// A passwd or group entry fits here up to its ids whatever follows them; a list of groups must
// fit whole, and kMaxAccountGroups ids of ten digits and a blank do.
constexpr std::size_t kEntryBufferSize = 4096;
constexpr std::size_t kListBufferSize = 12288;
// How often getent's end is looked for once its answer has been read, and how long a killed one
// is waited for.
constexpr long kReapStepMS = 1;
constexpr int kKilledReapSteps = 1000;

// No source can hold a name that is empty or has the separator of its entries in it, and
// getent would read one that starts with '-' as an option if it were not behind "--".
bool IsLookupName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strpbrk(name, ":\n") == nullptr;
}

// How long the program may wait for the answer it is reading, in milliseconds: at most what is
// left until deadline (monotonic nanoseconds), and 0 once it has passed.
int MillisecondsUntil(std::uint64_t deadline) {
  const std::uint64_t ns = Lintara::Sync::MonotonicNanoseconds();
  return ns >= deadline ? 0 : static_cast<int>((deadline - ns + 999999u) / 1000000u);
}

// Waits until fd can be read or deadline passes; false at the deadline or on an error.
bool AwaitReadable(int fd, std::uint64_t deadline) {
  for (;;) {
    const int ms = MillisecondsUntil(deadline);
    if (ms == 0)
      return false;
    pollfd wanted = {fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, ms);
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

// Reads fd to its end into buffer (NUL-terminated); what does not fit is read and dropped.
// False when reading fails, something was dropped, or the end has not come by deadline.
bool ReadAll(int fd, char* buffer, std::size_t capacity, std::uint64_t deadline) {
  std::size_t used = 0;
  bool whole = true;
  for (;;) {
    if (!AwaitReadable(fd, deadline)) {
      whole = false;
      break;
    }
    char spill[256];
    const bool room = used + 1 < capacity;
    char* into = room ? buffer + used : spill;
    const std::size_t size = room ? capacity - 1 - used : sizeof spill;
    const ssize_t n = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, into, size);
    if (n < 0) {
      whole = false;
      break;
    }
    if (n == 0)
      break;
    if (room)
      used += static_cast<std::size_t>(n);
    else
      whole = false;
  }
  buffer[used] = '\0';
  return whole;
}

// getent's exit status, or -1. One that has not ended by the deadline (an account source that
// does not answer) is killed; one that does not go even then (stuck in the kernel) is left to
// be collected later rather than waited for.
int ReapGetent(pid_t pid, std::uint64_t deadline) {
  int status = 0;
  pid_t ended = 0;
  while ((ended = WaitForChild(pid, &status, WNOHANG)) == 0 && MillisecondsUntil(deadline) > 0)
    SleepMilliseconds(kReapStepMS);
  if (ended == 0) {
    kill(pid, SIGKILL);
    for (int step = 0; step < kKilledReapSteps && ended == 0; ++step) {
      SleepMilliseconds(kReapStepMS);
      ended = WaitForChild(pid, &status, WNOHANG);
    }
    return -1;
  }
  return ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `getent -- DATABASE KEY` with its output into buffer. getent's exit status (0 found,
// 2 not found), or -1 when it could not be run, was killed, or its answer could not be read;
// complete is false when the answer did not fit.
int RunGetent(const char* database, const char* key, char* buffer, std::size_t capacity,
              bool& complete) {
  buffer[0] = '\0';
  complete = false;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    // Before anything else: the pipe and the standard streams (put on /dev/null next) are all
    // the child uses; nothing else of the caller's may live on in it.
    const int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, ends[1]};
    Lintara::ChildProcess::CloseDescriptorsExcept(keep, sizeof keep / sizeof keep[0]);
    // Above the standard streams first: with one of them closed in the parent, the pipe may
    // have been given its number, which the redirection below would take over.
    const int out = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
    if (out < 0 || !RedirectStandardStreamsToNull() ||
        Lintara::RetryAfterSignal(-1, dup2, out, STDOUT_FILENO) != STDOUT_FILENO)
      _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* const argv[] = {"getent", "--", database, key, nullptr};
    const char* const environment[] = {"LC_ALL=C", nullptr};
    execve(kGetent, const_cast<char* const*>(argv), const_cast<char* const*>(environment));
    _exit(127);
  }
  close(ends[1]);
  const std::uint64_t deadline = Lintara::Sync::MonotonicNanoseconds() +
                                 static_cast<std::uint64_t>(kAccountLookupTimeoutMS) * 1000000u;
  complete = ReadAll(ends[0], buffer, capacity, deadline);
  close(ends[0]);
  return ReapGetent(pid, deadline);
}

// A decimal id at text, below (id)-1, which no account may have; text moves past its digits.
bool ParseId(const char*& text, std::uint32_t& id) {
  std::uint64_t value = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    value = value * 10 + static_cast<unsigned>(*digit - '0');
    if (value >= UINT32_MAX)
      return false;
  }
  if (digit == text)
    return false;
  text = digit;
  id = static_cast<std::uint32_t>(value);
  return true;
}

// The text after "NAME:" at the start of text, or null.
const char* AfterName(const char* text, const char* name, char separator) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(text, name, length) != 0 || text[length] != separator)
    return nullptr;
  return text + length + 1;
}

// Past one field and its ':' (which must come before the line ends), or null.
const char* AfterField(const char* text) {
  const char* end = std::strpbrk(text, ":\n");
  return end != nullptr && *end == ':' ? end + 1 : nullptr;
}

// The field at text (up to ':' or the line's end) into out; empty when there is none or it does
// not fit.
void CopyField(char (&out)[256], const char* text) {
  out[0] = '\0';
  if (text == nullptr)
    return;
  const std::size_t length = std::strcspn(text, ":\n");
  if (length >= sizeof out)
    return;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

bool ParsePasswdEntry(const char* text, const char* name, AccountIds& ids) {
  // NAME:PASSWORD:UID:GID:GECOS:HOME:SHELL
  const char* at = AfterName(text, name, ':');
  if (at == nullptr || (at = AfterField(at)) == nullptr)
    return false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  if (!ParseId(at, uid) || *at++ != ':' || !ParseId(at, gid) || *at != ':')
    return false;
  ids.uid = static_cast<uid_t>(uid);
  ids.gid = static_cast<gid_t>(gid);
  // GECOS, then HOME and SHELL, the last ending the line.
  const char* home = AfterField(at + 1);
  const char* shell = home != nullptr ? AfterField(home) : nullptr;
  CopyField(ids.home, home);
  CopyField(ids.shell, shell);
  return true;
}

bool ParseGroupEntry(const char* text, const char* name, gid_t& gid) {
  // NAME:PASSWORD:GID:MEMBERS
  const char* at = AfterName(text, name, ':');
  if (at == nullptr || (at = AfterField(at)) == nullptr)
    return false;
  std::uint32_t id = 0;
  if (!ParseId(at, id) || *at != ':')
    return false;
  gid = static_cast<gid_t>(id);
  return true;
}

int ParseGroupListEntry(const char* text, const char* user, gid_t* groups, int count,
                        int capacity) {
  // NAME, blanks up to the 21st column, then " GID" for each group; one line.
  const std::size_t length = std::strlen(user);
  if (std::strncmp(text, user, length) != 0)
    return -1;
  const char* at = text + length;
  for (;;) {
    if (*at != ' ' && *at != '\n' && *at != '\0')
      return -1;
    while (*at == ' ')
      ++at;
    if (*at == '\0' || (*at == '\n' && at[1] == '\0'))
      return count;
    std::uint32_t id = 0;
    if (!ParseId(at, id))
      return -1;
    const gid_t gid = static_cast<gid_t>(id);
    bool listed = false;
    for (int i = 0; i < count && !listed; ++i)
      listed = groups[i] == gid;
    if (!listed) {
      if (count >= capacity)
        return -1;
      groups[count++] = gid;
    }
  }
}

bool FindUserAccount(const char* name, AccountIds& ids) {
  char answer[kEntryBufferSize];
  bool complete = false;
  return IsLookupName(name) && RunGetent("passwd", name, answer, sizeof answer, complete) == 0 &&
         ParsePasswdEntry(answer, name, ids);
}

bool FindGroupId(const char* name, gid_t& gid) {
  char answer[kEntryBufferSize];
  bool complete = false;
  return IsLookupName(name) && RunGetent("group", name, answer, sizeof answer, complete) == 0 &&
         ParseGroupEntry(answer, name, gid);
}

int FindGroupList(const char* user, gid_t gid, gid_t* groups, int capacity) {
  if (capacity < 1 || !IsLookupName(user))
    return -1;
  char answer[kListBufferSize];
  bool complete = false;
  if (RunGetent("initgroups", user, answer, sizeof answer, complete) != 0 || !complete)
    return -1;
  groups[0] = gid;
  return ParseGroupListEntry(answer, user, groups, 1, capacity);
}
