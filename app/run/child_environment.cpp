// The child's environment: the environment file's lines, the list that keeps one value a name,
// and the making of it before each start.
#include "app/run/child_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/environment_options.h"
#include "app/run/management_log.h"
#include "support/errno_retry.h"
#include "support/safe_path.h"
#include "support/static_mixed_var.h"

extern char** environ;

namespace {

using Lintara::UTF8::SafePath;

// The length of entry's name: up to its '=' (or all of it).
std::size_t NameLength(const char* entry) {
  return std::strcspn(entry, "=");
}

bool SameName(const char* a, const char* b) {
  const std::size_t length = NameLength(a);
  return length == NameLength(b) && std::strncmp(a, b, length) == 0;
}

std::size_t CountOf(char* const* entries) {
  std::size_t count = 0;
  for (; entries != nullptr && entries[count] != nullptr; ++count) {
  }
  return count;
}

}  // namespace

EnvironmentLine ParseEnvironmentLine(char* line) {
  const std::size_t blanks = std::strspn(line, " \t");
  if (line[blanks] == '\0' || line[blanks] == '#')
    return EnvironmentLine::Skip;
  // A file written on another system ends its lines with CR LF.
  std::size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\r')
    line[--length] = '\0';
  const std::size_t name = NameLength(line);
  if (line[name] != '=' || !IsEnvironmentName(line, name))
    return EnvironmentLine::Bad;
  char* value = line + name + 1;
  const std::size_t valueLength = length - name - 1;
  if (valueLength > 0 && (value[0] == '"' || value[0] == '\'')) {
    // Quoted, the value is the text between the quotes, whatever it holds; a quote that is not
    // closed at the line's end makes no value.
    if (valueLength < 2 || value[valueLength - 1] != value[0])
      return EnvironmentLine::Bad;
    std::memmove(value, value + 1, valueLength - 2);
    value[valueLength - 2] = '\0';
  }
  return EnvironmentLine::Entry;
}

EnvironmentList::EnvironmentList(std::size_t capacity)
    : entries_(new char*[capacity + 1]), capacity_(capacity) {
  entries_[0] = nullptr;
}

bool EnvironmentList::Set(char* entry) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (SameName(entries_[i], entry)) {
      entries_[i] = entry;
      return true;
    }
  }
  if (count_ == capacity_)
    return false;
  entries_[count_++] = entry;
  entries_[count_] = nullptr;
  return true;
}

void EnvironmentList::Remove(const char* name) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (SameName(entries_[i], name)) {
      std::memmove(&entries_[i], &entries_[i + 1], (count_ - i) * sizeof entries_[0]);
      --count_;
      return;
    }
  }
}

bool IsDescriptorVariable(const char* entry) {
  static const char* const kNames[] = {"JOURNAL_STREAM=", "NOTIFY_SOCKET=", "INVOCATION_ID="};
  for (const char* name : kNames) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0)
      return true;
  }
  return std::strncmp(entry, "LISTEN_", 7) == 0;
}

bool LoadEnvironmentFile(const char* path, std::unique_ptr<char[]>& text, std::size_t& length,
                         struct stat* status) {
  const int fd = SafePath::Open(path, O_RDONLY, 0, Lintara::UTF8::Creator());
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && st.st_nlink != 1) {
    errno = EMLINK;
    ok = false;
  }
  if (ok && st.st_size > static_cast<off_t>(kEnvironmentFileBytes)) {
    errno = EFBIG;
    ok = false;
  }
  if (ok) {
    // One byte more than allowed: a file that grew since fstat is found too large all the same.
    text.reset(new char[kEnvironmentFileBytes + 2]);
    length = 0;
    for (;;) {
      char* const into = text.get() + length;
      const ssize_t got = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, into,
                                                    kEnvironmentFileBytes + 1 - length);
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0)
        break;
      length += static_cast<std::size_t>(got);
      if (length > kEnvironmentFileBytes) {
        errno = EFBIG;
        ok = false;
        break;
      }
    }
    if (ok)
      text[length] = '\0';
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  if (ok && status != nullptr)
    *status = st;
  return ok;
}

// Logged only when it is news: the first time, or for a file that has changed since.
void ChildEnvironment::Note(Lintara::UTF8::File& log, const char* message) {
  WriteLog(log, message, true);
}

// Reads the file into fileText_ and says what is wrong with it, once for each version of it.
// False when there is nothing to take from it.
bool ChildEnvironment::ReadEnvFile(Lintara::UTF8::File& log) {
  struct stat status = {};
  fileLength_ = 0;
  const bool read = LoadEnvironmentFile(plan_.envFile, fileText_, fileLength_, &status);
  const int error = read ? 0 : errno;
  const std::int64_t mtimeNs =
      read ? static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec
           : -1;
  logLines_ = false;
  const bool news = error != loggedError_ ||
                    (read && (static_cast<std::uint64_t>(status.st_ino) != loggedInode_ ||
                              mtimeNs != loggedMtimeNs_ || status.st_size != loggedSize_));
  loggedError_ = error;
  loggedInode_ = read ? static_cast<std::uint64_t>(status.st_ino) : 0;
  loggedMtimeNs_ = mtimeNs;
  loggedSize_ = read ? status.st_size : -1;
  if (!read) {
    if (news) {
      Lintara::Text line;
      line.SetText("Unable to read the environment file '");
      line.AppendText(plan_.envFile);
      line.AppendText(error == EFBIG    ? "': it is larger than 64 KiB"
                      : error == EMLINK ? "': it has more than one name"
                                        : "'");
      line.AppendText("; the service starts without it.");
      Note(log, line.Data);
    }
    return false;
  }
  logLines_ = news;
  return true;
}

char* const* ChildEnvironment::Build(Lintara::UTF8::File& log) {
  const bool file = plan_.envFile != nullptr && ReadEnvFile(log);
  // Every line of the file may be an entry: at most one per two bytes.
  const std::size_t capacity = (plan_.inherit ? CountOf(environ) : 0) + CountOf(plan_.fixed) +
                               (file ? fileLength_ / 2 + 1 : 0) + CountOf(plan_.pairs) + 1;
  list_.reset(new EnvironmentList(capacity));
  if (plan_.inherit) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!IsDescriptorVariable(*entry))
        list_->Set(*entry);
    }
  }
  for (std::size_t i = 0; i < CountOf(plan_.fixed); ++i)
    list_->Set(plan_.fixed[i]);
  if (file) {
    // Split in place: each entry's line ends where its line feed was. A line that is no entry
    // is said by its number alone: the file may hold secrets.
    char* at = fileText_.get();
    for (int number = 1; *at != '\0'; ++number) {
      char* end = std::strchr(at, '\n');
      char* next = end != nullptr ? end + 1 : at + std::strlen(at);
      if (end != nullptr)
        *end = '\0';
      const EnvironmentLine kind = ParseEnvironmentLine(at);
      if (kind == EnvironmentLine::Entry) {
        list_->Set(at);
      } else if (kind == EnvironmentLine::Bad && logLines_) {
        char message[512];
        std::snprintf(message, sizeof message,
                      "Line %d of the environment file '%s' is not NAME=VALUE; it is skipped.",
                      number, plan_.envFile);
        Note(log, message);
      }
      at = next;
    }
  }
  for (std::size_t i = 0; i < CountOf(plan_.pairs); ++i)
    list_->Set(plan_.pairs[i]);
  // Last: no configured pair may name another socket than the one the supervisor reads.
  if (plan_.last != nullptr)
    list_->Set(plan_.last);
  return list_->Entries();
}
