// GetServiceInfoStr over arbitrary configuration files: the value found must be
// the one after the first line whose key matches (any letter case) and is
// followed at once by "=", cut to the buffer, and a failed lookup must leave
// the value untouched.
//
// The reader only reads /var/lib/corvane/NAME, so the target first moves into a
// private mount namespace and lays an empty tmpfs over /var/lib: the machine's
// own files are never written.
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/service_config.h"
#include "app/settings.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Value = Lintara::StaticMixedVar<char[8192]>;

constexpr const char* kConfigPath = "/var/lib/corvane/fuzz";

// The keys the program asks for, plus a few that probe prefixes and letter
// case.
constexpr const char* kKeys[] = {"notify", "dir",      "cmd",       "pid",      "log",
                                 "wait",   "nix_user", "nix_group", "action_x", "actiondesc_x",
                                 "p",      "PID",      "a=b",       ""};

// True once this process has its own /var/lib on memory.
bool IsolateStorage() {
  if (unshare(CLONE_NEWNS) != 0)
    return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  if (mount("corvane-fuzz", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0)
    return false;
  if (mkdir("/var/lib/corvane", 0755) != 0)
    return false;
  struct statfs fs;
  return statfs("/var/lib/corvane", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

void WriteConfig(const std::string& content) {
  const int fd = open(kConfigPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  close(fd);
}

bool KeyMatches(const std::string& line, const std::string& key) {
  if (line.size() <= key.size() || line[key.size()] != '=')
    return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(key[i])))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (geteuid() != 0 || !IsolateStorage()) {
    // 125: the ctest skip code (libFuzzer reports findings with 77). Without isolation the target
    // must not touch the real directory.
    std::printf("cannot isolate /var/lib in a private mount namespace; not run\n");
    std::exit(125);
  }
  GxApp.ServiceName = "fuzz";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  const std::string key = kKeys[input.Byte() % (sizeof(kKeys) / sizeof(kKeys[0]))];
  const std::string content = input.Rest();
  WriteConfig(content);

  bool found = false;
  std::string want;
  for (const std::string& line : corvane_fuzz::ModelLines(content)) {
    if (KeyMatches(line, key)) {
      found = true;
      want = line.substr(key.size() + 1, Value::Capacity - 1);
      break;
    }
  }

  Value value;
  value.SetText("untouched");
  value.Kind = 7;
  const bool got = GetServiceInfoStr(key.c_str(), value, true);
  FUZZ_CHECK(got == found);
  FUZZ_CHECK(value.Length < Value::Capacity && value.Data[value.Length] == '\0');
  if (!found) {
    FUZZ_CHECK(value.Kind == 7 && std::strcmp(value.Data, "untouched") == 0);
    return 0;
  }
  FUZZ_CHECK(value.Kind == 5);
  FUZZ_CHECK(value.Length == want.size());
  FUZZ_CHECK(std::memcmp(value.Data, want.data(), want.size()) == 0);
  return 0;
}
