/*
 * Checks the process, thread and clock getters against direct system calls, and the path getters
 * against expected texts and buffer limits. A path getter fills a caller's char buffer; its size
 * argument comes back as the text length plus one for the NUL, or as 0 on failure. Except in the
 * NIX variant, which takes the capacity separately, that argument also carries the capacity in, so
 * tests reset it before reusing it. The /proc and HOME cases change process-wide state, so the
 * first runs in a forked child and the second restores the variable through a scoped object.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/environment_appinfo.h"
#include "support/utf8_appinfo.h"

namespace {

using Lintara::UTF8::AppInfo;

TEST(EnvironmentAppInfo, ProcessThreadAndTime) {
  using Lintara::Environment::AppInfo;
  EXPECT_EQ(AppInfo::GetCurrentProcessID(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(AppInfo::GetCurrentThreadID(), static_cast<std::uintptr_t>(::pthread_self()));
  // The returned type must be exactly pointer-wide, so it is 4 bytes in a 32-bit build and 8 in a
  // 64-bit one.
  EXPECT_EQ(sizeof(AppInfo::GetCurrentThreadID()), sizeof(void*));
  struct timeval before;
  struct timeval after;
  ::gettimeofday(&before, nullptr);
  // The clock is read between two gettimeofday calls, so the value can be bounded from both sides
  // without assuming how long the call takes.
  const std::uint64_t now = AppInfo::GetUnixMicrosecondTime();
  ::gettimeofday(&after, nullptr);
  EXPECT_GE(now, static_cast<std::uint64_t>(before.tv_sec) * 1000000u + before.tv_usec);
  EXPECT_LE(now, static_cast<std::uint64_t>(after.tv_sec) * 1000000u + after.tv_usec);
}

std::string ResolvedSelf() {
  char path[8192];
  // readlink adds no NUL and truncates silently, so one byte is held back for the terminator
  // written below.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0)
    return "";
  path[n] = '\0';
  return path;
}

TEST(AppInfo, ExecutableFilenameAndItsBufferEdges) {
  const std::string self = ResolvedSelf();
  ASSERT_FALSE(self.empty());
  char result[8192];
  std::size_t size = sizeof(result);
  ASSERT_TRUE(AppInfo::GetExecutableFilename(result, size, nullptr));
  EXPECT_EQ(std::string(result), self);
  EXPECT_EQ(size, self.size() + 1);

  // The executable functions need no spare byte: the NUL may take the last one.
  size = self.size() + 1;
  EXPECT_TRUE(AppInfo::GetExecutableFilename(result, size, nullptr));
  // One byte short: the text alone would fill the buffer and leave no place for its NUL. The
  // failure must leave an empty string and a zero size, not a truncated path.
  size = self.size();
  EXPECT_FALSE(AppInfo::GetExecutableFilename(result, size, nullptr));
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(result, "");
  size = 0;
  EXPECT_FALSE(AppInfo::GetExecutableFilename(result, size, "/bin/sh"));
}

TEST(AppInfo, ExecutablePathKeepsItsTrailingSlash) {
  const std::string self = ResolvedSelf();
  // Cutting one past the last slash keeps that slash: "/a/b/prog" gives "/a/b/".
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  char result[8192];
  std::size_t size = sizeof(result);
  ASSERT_TRUE(AppInfo::GetExecutablePath(result, size, nullptr));
  EXPECT_EQ(std::string(result), dir);
  EXPECT_EQ(size, dir.size() + 1);
}

// Runs body in a child with an empty /proc (private mount namespace), so that no link names the
// executable and the fallback name is used. Returns false when the namespace cannot be made.
template <typename Body>
bool RunWithoutProc(Body body, int& exitCode) {
  // The fork confines the namespace change to the child. The child leaves with _exit so that it
  // runs none of the exit handlers inherited from the test process and does not flush its copied
  // stdio buffers.
  const pid_t child = ::fork();
  if (child < 0)
    return false;
  if (child == 0) {
    // The order matters: the new namespace comes first, then its mounts are made private so that
    // the tmpfs over /proc cannot propagate back to the host. Exit code 77 is reserved for a
    // failure here, so a body must not return it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  // On this return, as after a failed fork, exitCode keeps the caller's value.
  if (::waitpid(child, &status, 0) != child)
    return false;
  // A body that crashed has failed: only a namespace that could not be made skips the test.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitCode != 77;
}

TEST(AppInfo, FallbackNameIsResolvedThroughItsLinks) {
  char templ[] = "/tmp/corvane_appinfo_XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string target = dir + "/real_program";
  const std::string first = dir + "/first";
  const std::string second = dir + "/second";
  ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
  // The chain mixes both link kinds: first points to second by absolute path, and second points to
  // real_program by a name relative to its own directory.
  ASSERT_EQ(::symlink("real_program", second.c_str()), 0);
  ASSERT_EQ(::symlink(second.c_str(), first.c_str()), 0);
  char resolvedDir[8192];
  // The temporary directory may itself be reached through a link, so the expected path is built
  // from its resolved form.
  ASSERT_NE(::realpath(dir.c_str(), resolvedDir), nullptr);
  const std::string want = std::string(resolvedDir) + "/real_program";

  int code = -1;
  const bool ran = RunWithoutProc(
      [&] {
        // This runs in the forked child, where a failed gtest expectation would not reach the
        // parent. Each check therefore returns its own number, and the parent expects 0.
        char result[8192];
        std::size_t size = sizeof(result);
        if (!AppInfo::GetExecutableFilename(result, size, first.c_str()))
          return 1;
        if (want != result || size != want.size() + 1)
          return 2;
        size = sizeof(result);
        if (AppInfo::GetExecutableFilename(result, size, nullptr))
          return 3;  // no name at all
        if (size != 0)
          return 4;
        size = sizeof(result);
        if (!AppInfo::GetExecutablePath(result, size, first.c_str()))
          return 5;
        if (std::string(resolvedDir) + "/" != result)
          return 6;
        return 0;
      },
      code);
  ::unlink(first.c_str());
  ::unlink(second.c_str());
  ::unlink(target.c_str());
  ::rmdir(dir.c_str());
  // The skip comes after the unlinking, so the temporary files are removed on this path too.
  if (!ran)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST(AppInfo, SystemStorageDirNeedsOneSpareByte) {
  // "/var/lib/corvane/" has 17 characters and 18 bytes with its NUL, so 19 is the smallest size
  // that passes. The bare "/var/lib/" needs 11 in the same way.
  struct Case {
    const char* name;
    std::size_t bufferSize;
    const char* want;  // null: fails with an empty text
  } cases[] = {
      {"corvane", 19, "/var/lib/corvane/"},
      {"corvane", 18, nullptr},   // the result with its NUL would fill the buffer
      {"x/", 32, "/var/lib/x/"},  // no doubled slash
      {"a/b", 32, "/var/lib/a/b/"},
      {nullptr, 11, "/var/lib/"},
      {"", 11, "/var/lib/"},
      {nullptr, 10, nullptr},
      {"corvane", 9, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " in " + std::to_string(c.bufferSize));
    // The array is larger than the biggest bufferSize in the table, so the byte at
    // result[c.bufferSize] exists and can hold the '#' marker.
    char result[65];
    std::memset(result, '#', sizeof(result));
    std::size_t size = c.bufferSize;
    const bool ok = AppInfo::GetSystemAppStorageDir(result, size, c.name);
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_STREQ(result, c.want);
      EXPECT_EQ(size, std::strlen(c.want) + 1);
    } else {
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(result[0], '\0');
    }
    EXPECT_EQ(result[c.bufferSize], '#');  // nothing written past the buffer
  }
  std::size_t size = 0;
  EXPECT_FALSE(AppInfo::GetSystemAppStorageDir(nullptr, size, "corvane"));
}

TEST(AppInfo, NixStorageDirAppendsToTheBase) {
  struct Case {
    const char* base;
    const char* prefix;
    const char* name;
    const char* want;
  } cases[] = {
      {"/opt", ".", "app", "/opt/.app/"},     {"/opt/", ".", "app", "/opt/.app/"},
      {"/opt", nullptr, "app/", "/opt/app/"}, {"/opt", ".", nullptr, "/opt/"},
      {"", nullptr, "app", "/app/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + (c.name ? c.name : "(null)"));
    char result[64];
    std::strcpy(result, c.base);
    std::size_t size = 99;
    // The base already sits in the buffer and is extended in place. Here size is only an output,
    // so it starts at 99 to show that the call sets it. With a null name the prefix is left out as
    // well: "/opt" becomes "/opt/", not "/opt/.".
    ASSERT_TRUE(AppInfo::GetNIXStorageDir(result, size, c.prefix, c.name, std::strlen(c.base),
                                          sizeof(result)));
    EXPECT_STREQ(result, c.want);
    EXPECT_EQ(size, std::strlen(c.want) + 1);
  }
  char result[8] = "/opt";
  std::size_t size = 99;
  EXPECT_FALSE(AppInfo::GetNIXStorageDir(result, size, ".", "ab", 4, 8));  // "/opt/.ab/" is 9
  EXPECT_EQ(size, 0u);
  // A base length beyond the buffer is refused before its last byte, past the end, is read.
  for (const std::size_t baseLength : {8u, 9u, 40u}) {
    SCOPED_TRACE(baseLength);
    char small[8] = "/opt";
    size = 99;
    EXPECT_FALSE(AppInfo::GetNIXStorageDir(small, size, ".", "ab", baseLength, sizeof(small)));
    EXPECT_EQ(size, 0u);
  }
}

// Sets HOME for the test and puts the old value back.
class HomeSetting {
 public:
  explicit HomeSetting(const char* value) {
    const char* old = std::getenv("HOME");
    // An unset HOME and an empty one are different states, so the flag records which to restore.
    // The old value is copied because setenv may invalidate the pointer from getenv.
    hadOld_ = old != nullptr;
    if (hadOld_)
      old_ = old;
    if (value != nullptr) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeSetting() {
    if (hadOld_) {
      ::setenv("HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(AppInfo, UserStorageDirComesFromHome) {
  struct Case {
    const char* home;
    std::size_t bufferSize;
    const char* want;
  } cases[] = {
      {"/home/u", 64, "/home/u/.corvane/"},
      {"/root/", 64, "/root/.corvane/"},
      {"/home/u", 19, "/home/u/.corvane/"},
      {"/home/u", 18, nullptr},  // the same spare byte as the system directory
      {"/home/u", 7, nullptr},   // the home itself does not fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " in " + std::to_string(c.bufferSize));
    // Constructed anew in each round, so the previous HOME is back before the next case sets its
    // own.
    HomeSetting home(c.home);
    char result[64];
    std::size_t size = c.bufferSize;
    const bool ok = AppInfo::GetCurrentUserAppStorageDir(result, size, "corvane");
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_STREQ(result, c.want);
      EXPECT_EQ(size, std::strlen(c.want) + 1);
    } else {
      EXPECT_EQ(size, 0u);
    }
  }
  HomeSetting unset(nullptr);
  // Without HOME the directory must come from the password entry of the real user id, so the
  // expected text is built from that entry.
  const struct passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  char result[8192];
  std::size_t size = sizeof(result);
  ASSERT_TRUE(AppInfo::GetCurrentUserAppStorageDir(result, size, "corvane"));
  std::string want = user->pw_dir;
  // The separator is added only where it is missing, so a home of "/" gives "/.corvane/" without a
  // doubled slash.
  if (want.empty() || want.back() != '/')
    want += '/';
  EXPECT_EQ(std::string(result), want + ".corvane/");
}

TEST(AppInfo, TempStorageDir) {
  char result[8];
  std::memset(result, '#', sizeof(result));
  // "/tmp/" takes 6 bytes with its NUL, so 6 fails for want of the spare byte and 7 is the
  // smallest size that works. The marker at index 6 shows that the failed call stayed inside its 6
  // bytes.
  std::size_t size = 6;
  EXPECT_FALSE(AppInfo::GetTempStorageDir(result, size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(result[6], '#');
  size = 7;
  ASSERT_TRUE(AppInfo::GetTempStorageDir(result, size));
  EXPECT_STREQ(result, "/tmp/");
  EXPECT_EQ(size, 6u);
}

}  // namespace
