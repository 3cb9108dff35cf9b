// corvane list: every installed service, one line (or one JSON object) each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/actions.h"
#include "app/control/service_view.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "app/supervisor_probe.h"
#include "support/errno_retry.h"
#include "support/json_text.h"
#include "support/static_mixed_var.h"

namespace {

using Lintara::Text;

// One row of the list: a service, or a configuration that could not be read and why.
struct Entry {
  std::unique_ptr<char[]> name;
  ServiceView view;
  char error[256] = "";
};

std::unique_ptr<char[]> Copy(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[size]);
  std::memcpy(copy.get(), text, size);
  return copy;
}

// A list that grows by doubling: the program links no C++ library beyond its headers, so no
// std::vector.
template <typename T>
class Growing {
 public:
  void Add(T item) {
    if (count_ == capacity_) {
      capacity_ = capacity_ == 0 ? 16 : capacity_ * 2;
      std::unique_ptr<T[]> larger(new T[capacity_]);
      for (std::size_t i = 0; i < count_; ++i)
        larger[i] = std::move(items_[i]);
      items_ = std::move(larger);
    }
    items_[count_++] = std::move(item);
  }
  std::size_t Count() const { return count_; }
  T* begin() { return items_.get(); }
  T* end() { return items_.get() + count_; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::unique_ptr<T[]> items_;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

using Names = Growing<std::unique_ptr<char[]>>;

// The names in the storage directory that can be services' names, sorted.
bool ListNames(const char* dir, Names& names) {
  DIR* stream = opendir(dir);
  if (stream == nullptr)
    return errno == ENOENT;  // nothing was ever installed
  while (const dirent* entry = readdir(stream)) {
    if (IsInstallableServiceName(entry->d_name))
      names.Add(Copy(entry->d_name));
  }
  closedir(stream);
  std::sort(names.begin(), names.end(),
            [](const std::unique_ptr<char[]>& a, const std::unique_ptr<char[]>& b) {
              return std::strcmp(a.get(), b.get()) < 0;
            });
  return true;
}

// A regular file that holds a service's configuration: notify= and cmd= lines. One that cannot
// be read is a row with its error; anything else in the directory is not a service.
bool ReadEntry(int dir, Entry& entry) {
  struct stat st;
  if (fstatat(dir, entry.name.get(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  const int fd = Lintara::RetryAfterSignal(-1, openat, dir, entry.name.get(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(entry.error, sizeof entry.error, "cannot be read (%s)", std::strerror(errno));
    return true;
  }
  close(fd);
  // The configuration readers all name the service by GxApp.ServiceName.
  GxApp.ServiceName = entry.name.get();
  Text value;
  if (!GetServiceInfoStr("notify", value, true) || !GetServiceInfoStr("cmd", value, true))
    return false;
  ServiceView& view = entry.view;
  view.name = entry.name.get();
  GetServiceInfoStr("pid", view.pidPath, true);
  GetServiceInfoStr("log", view.logPath, true);
  GetServiceInfoStr("output", view.outputPath, true);
  view.running = FindSupervisor(view.pidPath.Data, view.found);
  ReadServiceRecord(view);
  return true;
}

struct Columns {
  char pid[24] = "-";
  char uptime[32] = "-";
  char restarts[24] = "-";
  char lastExit[48] = "-";
};

void FillColumns(const ServiceView& view, std::time_t now, Columns& c) {
  const StateRecord& r = view.record;
  const bool child = view.running && view.hasRecord && r.child > 0 && r.started > 0 &&
                     std::strcmp(r.state, "backing-off") != 0;
  if (child) {
    std::snprintf(c.pid, sizeof c.pid, "%ld", static_cast<long>(r.child));
    FormatDuration(static_cast<std::int64_t>(now) - r.started, c.uptime, sizeof c.uptime);
  } else if (view.running && !view.hasRecord && view.found.child > 0) {
    std::snprintf(c.pid, sizeof c.pid, "%ld", static_cast<long>(view.found.child));
  }
  if (view.hasRecord) {
    std::snprintf(c.restarts, sizeof c.restarts, "%lu",
                  static_cast<unsigned long>(r.starts > 0 ? r.starts - 1 : 0));
    if (r.exitKnown)
      std::snprintf(c.lastExit, sizeof c.lastExit, r.exitBySignal ? "signal %d" : "code %d",
                    r.exitValue);
  }
}

int PrintTable(const Growing<Entry>& entries, std::time_t now) {
  std::unique_ptr<Columns[]> columns(new Columns[entries.Count()]);
  std::size_t nameWidth = 4;
  std::size_t stateWidth = 5;
  std::size_t pidWidth = 3;
  std::size_t uptimeWidth = 6;
  std::size_t restartsWidth = 8;
  for (std::size_t i = 0; i < entries.Count(); ++i) {
    FillColumns(entries[i].view, now, columns[i]);
    nameWidth = std::max(nameWidth, std::strlen(entries[i].name.get()));
    if (entries[i].error[0] != '\0')
      continue;
    stateWidth = std::max(stateWidth, std::strlen(ViewStateName(entries[i].view)));
    pidWidth = std::max(pidWidth, std::strlen(columns[i].pid));
    uptimeWidth = std::max(uptimeWidth, std::strlen(columns[i].uptime));
    restartsWidth = std::max(restartsWidth, std::strlen(columns[i].restarts));
  }
  const int w[] = {static_cast<int>(nameWidth), static_cast<int>(stateWidth),
                   static_cast<int>(pidWidth), static_cast<int>(uptimeWidth),
                   static_cast<int>(restartsWidth)};
  std::printf("%-*s  %-*s  %*s  %*s  %*s  %s\n", w[0], "NAME", w[1], "STATE", w[2], "PID", w[3],
              "UPTIME", w[4], "RESTARTS", "LAST EXIT");
  for (std::size_t i = 0; i < entries.Count(); ++i) {
    const Entry& e = entries[i];
    if (e.error[0] != '\0') {
      std::printf("%-*s  error: the configuration %s\n", w[0], e.name.get(), e.error);
      continue;
    }
    const Columns& c = columns[i];
    std::printf("%-*s  %-*s  %*s  %*s  %*s  %s\n", w[0], e.name.get(), w[1], ViewStateName(e.view),
                w[2], c.pid, w[3], c.uptime, w[4], c.restarts, c.lastExit);
  }
  return 0;
}

int PrintJson(const Growing<Entry>& entries, std::time_t now) {
  std::printf("[");
  for (std::size_t i = 0; i < entries.Count(); ++i) {
    if (i > 0)
      std::printf(",");
    const Entry& e = entries[i];
    if (e.error[0] != '\0') {
      std::printf("{\"name\":");
      Lintara::Json::PrintString(e.name.get());
      std::printf(",\"error\":");
      char error[300];
      std::snprintf(error, sizeof error, "the configuration %s", e.error);
      Lintara::Json::PrintString(error);
      std::printf("}");
    } else {
      PrintServiceJson(e.view, now);
    }
  }
  std::printf("]\n");
  return 0;
}

}  // namespace

int ActionList(int, char**) {
  Text dirPath;
  if (!GetServiceStorageDir(dirPath)) {
    std::printf("Error:  Unable to find the storage directory.\n");
    return 1;
  }
  Names names;
  if (!ListNames(dirPath.Data, names)) {
    std::printf("Error:  Unable to read '%s' (%s).\n", dirPath.Data, std::strerror(errno));
    return 1;
  }
  const int dir =
      names.Count() == 0
          ? -1
          : Lintara::RetryAfterSignal(-1, open, dirPath.Data, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Growing<Entry> entries;
  for (std::unique_ptr<char[]>& name : names) {
    std::unique_ptr<Entry> entry(new Entry);
    entry->name = std::move(name);
    if (dir >= 0 && ReadEntry(dir, *entry))
      entries.Add(std::move(*entry));
  }
  if (dir >= 0)
    close(dir);
  GxApp.ServiceName = nullptr;
  const std::time_t now = std::time(nullptr);
  return GxJson ? PrintJson(entries, now) : PrintTable(entries, now);
}
