// Ending the rest of a dead supervisor's last child's process group, one checked member at a time.
#include "app/run/orphaned_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/process.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"

namespace {

constexpr unsigned kPollMS = 50;
// Processes signalled in one pass: a group larger than this is ended over several passes.
constexpr int kMaxMembers = 256;

struct Member {
  pid_t pid = 0;
  unsigned long long startTicks = 0;  // since boot, as /proc/PID/stat gives it
};

long long ParseField(const char* text, const char** end) {
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, {});
  *end = number.End;
  return number.Digits ? static_cast<long long>(number.Magnitude) : -1;
}

// /proc/PID/stat after the command's last ')': state (field 3), group (5), start time (22).
bool ReadMemberStat(int proc, const char* name, char& state, pid_t& group,
                    unsigned long long& startTicks) {
  char text[512];
  const char* field = ReadProcessStatFields(proc, name, text, sizeof text);
  if (field == nullptr)
    return false;
  state = field[0];
  field += 1;
  // Fields 4 to 22, one blank before each; only the two wanted are read (others, the
  // terminal's group among them, may be negative).
  long long value = -1;
  for (int number = 4; number <= 22; ++number) {
    if (field == nullptr || *field != ' ')
      return false;
    if (number == 5 || number == 22) {
      value = ParseField(field + 1, &field);
      if (value < 0)
        return false;
      if (number == 5)
        group = static_cast<pid_t>(value);
    } else {
      field = std::strchr(field + 1, ' ');
    }
  }
  startTicks = static_cast<unsigned long long>(value);
  return true;
}

// The boot time in seconds since the epoch, from /proc/stat's btime line; -1 when unknown.
long long BootTime() {
  const int fd = Lintara::RetryAfterSignal(-1, open, "/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char text[8192];
  char* const into = text;
  const ssize_t size =
      Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, into, sizeof text - 1);
  close(fd);
  if (size <= 0)
    return -1;
  text[size] = '\0';
  const char* line = std::strstr(text, "\nbtime ");
  const char* end = nullptr;
  return line != nullptr ? ParseField(line + 7, &end) : -1;
}

class GroupScan {
 public:
  explicit GroupScan(const OrphanFilter& filter) : filter_(filter) {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long long boot = BootTime();
    usable_ = ticks > 0 && boot >= 0 && filter.group > 1;
    ticksPerSecond_ = ticks > 0 ? static_cast<unsigned long long>(ticks) : 100;
    // Ticks since boot before which a process is older than the recorded child.
    const long long earliest = filter.startedAt - 1 - boot;
    earliestTicks_ = earliest > 0 ? static_cast<unsigned long long>(earliest) * ticksPerSecond_ : 0;
  }

  // The members that pass the filter now, into members; their count.
  int Find(Member (&members)[kMaxMembers]) const {
    int count = 0;
    if (!usable_)
      return 0;
    const int proc =
        Lintara::RetryAfterSignal(-1, open, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
      return 0;
    alignas(dirent64) char buffer[2048];
    for (;;) {
      const ssize_t size = getdents64(proc, buffer, sizeof buffer);
      if (size <= 0)
        break;
      for (ssize_t at = 0; at < size && count < kMaxMembers;) {
        const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        Member member;
        if (Passes(proc, entry->d_name, member))
          members[count++] = member;
      }
    }
    close(proc);
    return count;
  }

  // Signals member only while it is still the process that was found: checked again through a
  // pidfd that pins it.
  bool Signal(const Member& member, int sig) const {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, member.pid, 0));
    if (fd < 0)
      return false;
    char name[24];
    Lintara::Convert::Int::ToString(name, sizeof name, member.pid, '\0', 10);
    const int proc =
        Lintara::RetryAfterSignal(-1, open, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Member again;
    const bool same =
        proc >= 0 && Passes(proc, name, again) && again.startTicks == member.startTicks;
    if (proc >= 0)
      close(proc);
    const bool sent = same && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
    close(fd);
    return sent;
  }

 private:
  bool Passes(int proc, const char* name, Member& member) const {
    const char* end = nullptr;
    const long long pid = ParseField(name, &end);
    if (pid <= 1 || *end != '\0' || pid == getpid())
      return false;
    struct stat st;
    char state = 0;
    pid_t group = 0;
    if (fstatat(proc, name, &st, 0) != 0 || st.st_uid != filter_.uid ||
        !ReadMemberStat(proc, name, state, group, member.startTicks))
      return false;
    member.pid = static_cast<pid_t>(pid);
    return group == filter_.group && state != 'Z' && member.startTicks >= earliestTicks_;
  }

  const OrphanFilter filter_;
  bool usable_ = false;
  unsigned long long ticksPerSecond_ = 100;
  unsigned long long earliestTicks_ = 0;
};

void Nap(unsigned ms) {
  const timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace

int EndOrphanedGroup(const OrphanFilter& filter, unsigned graceMS) {
  const GroupScan scan(filter);
  Member members[kMaxMembers];
  int ended = 0;
  int found = scan.Find(members);
  for (int i = 0; i < found; ++i)
    ended += scan.Signal(members[i], SIGTERM) ? 1 : 0;
  for (unsigned waited = 0; found > 0 && waited < graceMS; waited += kPollMS) {
    Nap(kPollMS);
    found = scan.Find(members);
  }
  for (int i = 0; i < found; ++i)
    scan.Signal(members[i], SIGKILL);
  return ended;
}
