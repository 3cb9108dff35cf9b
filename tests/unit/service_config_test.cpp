// The configuration file at its real path, /var/lib/corvane/NAME: each case runs in a child with
// a private mount namespace and an empty tmpfs over /var/lib, so nothing on the machine changes.
#include "app/service_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"

namespace {

using Buffer = Lintara::StaticMixedVar<char[8192]>;

const std::string kPath = "/var/lib/corvane/web";

struct Isolated {
  bool ran = false;    // false: no private namespace here (not root); the test is skipped
  std::string out;     // what the code under test printed
  std::string result;  // what the body reported
};

void WriteAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs body in a forked child over a throwaway /var/lib. The child's standard output and the
// body's result come back through one pipe, split by a 0x01 byte.
template <class Body>
Isolated RunIsolated(Body body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
      _exit(77);
    }
    alarm(20);  // a scan that never ends shows up as a failed test, not a hung one
    umask(0);
    dup2(fds[1], 1);
    GxApp = {INFINITE, nullptr, nullptr, nullptr, nullptr, nullptr, "web", "install", 0, 3};
    const std::string result = body();
    std::fflush(stdout);
    WriteAll(1, "\x01" + result);
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
    all.append(chunk, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Isolated isolated;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    return isolated;
  isolated.ran = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  const std::size_t split = all.rfind('\x01');
  isolated.out = all.substr(0, split);
  if (split != std::string::npos)
    isolated.result = all.substr(split + 1);
  return isolated;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::string& path, const std::string& text) {
  mkdir("/var/lib/corvane", 0775);
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), 0600);  // a replaced file keeps its mode: this one is told from a new one
}

#define SKIP_UNLESS_RAN(isolated) \
  if (!(isolated).ran)            \
  GTEST_SKIP() << "needs root for a private mount namespace"

const char kHandWritten[] =
    "pidfile=/y\n"
    " pid=/z\n"
    "pid =/w\n"
    "PID=/x\n"
    "\n"
    "dir=/first\n"
    "dir=/second\n"
    "cmd='a' 'b=c'\n"
    "log=x=y==\n"
    "wait=\n"
    "foreign line\r\n"
    "action_Test='/bin/true'\n"
    "last=no line feed";

TEST(GetServiceInfoStr, ReadsHandWrittenLines) {
  struct Case {
    const char* key;
    bool found;
    const char* want;  // the value, or what the buffer keeps when the key is not found
  } cases[] = {
      {"pid", true, "/x"},         // blanks around the key or before "=" do not match
      {"dir", true, "/first"},     // the first of two lines wins
      {"cmd", true, "'a' 'b=c'"},  // the value runs from the first "=" after the key
      {"log", true, "x=y=="},
      {"wait", true, ""},  // an empty value is found
      {"ACTION_test", true, "'/bin/true'"},
      {"last", true, "no line feed"},
      {"pi", false, "kept"},  // a prefix of a key is not the key
      {"nix_user", false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Isolated r = RunIsolated([&] {
      WriteWhole(kPath, kHandWritten);
      Buffer value;
      value.SetText("kept");
      const bool found = GetServiceInfoStr(c.key, value, false);
      return std::string(found ? "found:" : "missing:") + value.Data + ":" +
             std::to_string(value.Length) + ":" + std::to_string(value.Kind);
    });
    SKIP_UNLESS_RAN(r);
    const std::string value = c.want;
    EXPECT_EQ(r.result, std::string(c.found ? "found:" : "missing:") + value + ":" +
                            std::to_string(value.size()) + ":5");
    EXPECT_EQ(r.out, c.found ? ""
                             : "Warning:  Unable to find '" + std::string(c.key) + "' in '" +
                                   kPath + "'.\n");
  }
}

TEST(GetServiceInfoStr, QuietSilencesOnlyTheMissingKey) {
  struct Case {
    const char* name;
    bool installed;
    const char* out;
  } cases[] = {
      {"missing key", true, ""},
      {"no file", false, "Error:  Unable to open '/var/lib/corvane/web'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Isolated r = RunIsolated([&] {
      if (c.installed)
        WriteWhole(kPath, "notify=/n\n");
      Buffer value;
      return std::string(GetServiceInfoStr("nix_user", value, true) ? "found" : "missing");
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.result, "missing");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(GetServiceInfoStr, EndsWhenAReadMakesNoProgress) {
  // A directory opens for reading and reports a size, but every read fails.
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    const Isolated r = RunIsolated([&] {
      mkdir("/var/lib/corvane", 0775);
      mkdir(kPath.c_str(), 0775);
      Buffer value;
      return std::string(GetServiceInfoStr("pid", value, quiet) ? "found" : "missing");
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.result, "missing");
    EXPECT_EQ(r.out, quiet ? "" : "Warning:  Unable to find 'pid' in '" + kPath + "'.\n");
  }
}

TEST(OpenServiceInfoFile, NeverCreatesTheFileAndKeepsThePath) {
  const Isolated r = RunIsolated([] {
    Lintara::UTF8::File file;
    Buffer path;
    const bool opened = OpenServiceInfoFile(file, O_WRONLY | O_APPEND, path);
    return std::string(opened ? "open:" : "closed:") + path.Data + ":" +
           (access(kPath.c_str(), F_OK) == 0 ? "exists" : "absent");
  });
  SKIP_UNLESS_RAN(r);
  EXPECT_EQ(r.result, "closed:" + kPath + ":absent");
  EXPECT_EQ(r.out, "Error:  Unable to open '" + kPath + "'.\n");
}

// What install passes: the arguments after "corvane install web", and the options it parsed.
struct InstallCall {
  std::vector<std::string> args;  // NotifyFile, ExecutableToRun, arguments
  const char* pidFile = nullptr;
  const char* logFile = nullptr;
  const char* startDir = nullptr;
  const char* nixUser = nullptr;
  const char* nixGroup = nullptr;
  std::uint32_t waitMS = INFINITE;
};

// Runs the writer and reports its result, the path it gave back, the file and its mode.
std::string WriteConfig(const InstallCall& call) {
  std::vector<std::string> storage = {"corvane", "install", "web"};
  storage.insert(storage.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  GxApp.PidFile = call.pidFile;
  GxApp.LogFile = call.logFile;
  GxApp.StartDir = call.startDir;
  GxApp.NixUser = call.nixUser;
  GxApp.NixGroup = call.nixGroup;
  GxApp.WaitMS = call.waitMS;
  Buffer path;
  const bool ok = WriteServiceConfig(static_cast<int>(storage.size()), argv.data(), path);
  struct stat st = {};
  const bool exists = stat(kPath.c_str(), &st) == 0;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(ok ? "ok" : "refused") + "|" + path.Data + "|" +
         (exists ? std::string(mode) + "|" + ReadWhole(kPath) : "absent");
}

TEST(WriteServiceConfig, WritesTheKeysInOrder) {
  struct Case {
    const char* name;
    InstallCall call;
    const char* file;
  } cases[] = {
      {"defaults",
       {{"/tmp/notify", "/usr/bin/app", "-v", "my file"}},
       "notify=/tmp/notify\ndir=\ncmd='/usr/bin/app' '-v' 'my file'\npid=/run/web.pid\nlog=\n"
       "wait=\nnix_user=\nnix_group=\n"},
      {"every option, relative paths as typed",
       {{"n", "./app", "", "it's"}, "rel.pid", "/var/log/web.log", "/srv", "www", "staff", 2500},
       "notify=n\ndir=/srv\ncmd='./app' '' 'it'\\''s'\npid=rel.pid\nlog=/var/log/web.log\n"
       "wait=2500\nnix_user=www\nnix_group=staff\n"},
      {"-pid= given empty, -wait=0",
       {{"/n", "/bin/x"}, "", nullptr, nullptr, nullptr, nullptr, 0},
       "notify=/n\ndir=\ncmd='/bin/x'\npid=\nlog=\nwait=0\nnix_user=\nnix_group=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Isolated r = RunIsolated([&] {
      const std::string written = WriteConfig(c.call);
      struct stat st = {};
      stat("/var/lib/corvane", &st);
      return written + "|dir " + std::to_string(st.st_mode & 0777);
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.result, "ok|" + kPath + "|644|" + c.file + "|dir " + std::to_string(0775));
    EXPECT_EQ(r.out, "");
  }
}

TEST(WriteServiceConfig, ReplacesAnExistingFile) {
  const Isolated r = RunIsolated([] {
    WriteWhole(kPath, std::string(20000, 'x') + "\naction_old='/bin/true'\n");
    return WriteConfig({{"/n", "/bin/x"}});
  });
  SKIP_UNLESS_RAN(r);
  EXPECT_EQ(r.result, "ok|" + kPath +
                          "|600|notify=/n\ndir=\ncmd='/bin/x'\npid=/run/web.pid\nlog=\nwait=\n"
                          "nix_user=\nnix_group=\n");
}

TEST(WriteServiceConfig, StoresALineOfExactly8191Bytes) {
  const std::string arg(8191 - 4 - 2, 'a');  // "cmd=" and the two quotes
  const Isolated r = RunIsolated([&] { return WriteConfig({{"/n", arg}}); });
  SKIP_UNLESS_RAN(r);
  EXPECT_NE(r.result.find("\ncmd='" + arg + "'\npid="), std::string::npos);
}

TEST(WriteServiceConfig, RefusesWhatTheFileCannotHold) {
  const std::string tooLong(8191, 'a');
  const std::string breaks =
      "Error:  The value of '%' holds a line feed or carriage return, "
      "which the configuration file cannot store.\n";
  const std::string length =
      "Error:  The value of '%' makes a configuration line longer than 8191 bytes.\n";
  struct Case {
    const char* key;
    const std::string* message;
    InstallCall call;
  } cases[] = {
      {"notify", &breaks, {{"/n\nx", "/bin/x"}}},
      {"cmd", &breaks, {{"/n", "/bin/x", "a\rb"}}},
      {"cmd", &breaks, {{"/n", "/bin/x\n"}}},
      {"dir", &breaks, {{"/n", "/bin/x"}, nullptr, nullptr, "/srv\n"}},
      {"pid", &breaks, {{"/n", "/bin/x"}, "/run/x\r"}},
      {"log", &breaks, {{"/n", "/bin/x"}, nullptr, "\n"}},
      {"nix_user", &breaks, {{"/n", "/bin/x"}, nullptr, nullptr, nullptr, "a\nb"}},
      {"nix_group", &breaks, {{"/n", "/bin/x"}, nullptr, nullptr, nullptr, nullptr, "\r"}},
      {"notify", &length, {{tooLong, "/bin/x"}}},
      {"cmd", &length, {{"/n", tooLong}}},
      {"cmd", &length, {{"/n", std::string(4100, 'a'), std::string(4100, 'b')}}},
      {"cmd", &length, {{"/n", std::string(8191 - 4 - 5, 'a') + "'"}}},  // the escape overflows
      {"pid", &length, {{"/n", "/bin/x"}, tooLong.c_str()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (bool existing : {true, false}) {
      SCOPED_TRACE(existing);
      const Isolated r = RunIsolated([&] {
        if (existing)
          WriteWhole(kPath, "old\n");
        const std::string written = WriteConfig(c.call);
        return written + (access("/var/lib/corvane", F_OK) == 0 ? "|dir" : "|no dir");
      });
      SKIP_UNLESS_RAN(r);
      EXPECT_EQ(r.result, existing ? "refused|" + kPath + "|600|old\n|dir"
                                   : "refused|" + kPath + "|absent|no dir");
      std::string message = *c.message;
      message.replace(message.find('%'), 1, c.key);
      EXPECT_EQ(r.out, message);
    }
  }
}

TEST(WriteServiceConfig, ReportsAFileThatCannotBeCreated) {
  const Isolated r = RunIsolated([] {
    mkdir("/var/lib/corvane", 0775);
    mkdir(kPath.c_str(), 0775);  // a directory where the file should be
    return WriteConfig({{"/n", "/bin/x"}});
  });
  SKIP_UNLESS_RAN(r);
  EXPECT_EQ(r.result.substr(0, 8), "refused|");
  EXPECT_EQ(r.out, "Unable to create '" + kPath + "'.\n");
}

TEST(ServiceName, AcceptsOnlyOneFileNameComponent) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"web", true},   {"my service's", true},  // blanks and quotes are the shell quoting's
                                                // business
      {"...", true},   {".web", true},         {"", false},  {".", false},
      {"..", false},   {"a/b", false},         {"/", false}, {"../etc", false},
      {"web/", false}, {"..\\etc", false},  // the file layer reads '\' as '/'
      {"a\\b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidServiceName(c.name), c.valid);
  }
  EXPECT_FALSE(IsValidServiceName(nullptr));
}

}  // namespace
