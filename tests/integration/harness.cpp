/*
 * Starts commands as child processes and gathers their output and their exit code or signal, on
 * the host or inside a private mount and PID namespace. RunCommand and Sandbox::Run both end in
 * Spawn, which forks, wires up three pipes and drains them in Collect until the output ends or the
 * deadline passes. A Sandbox keeps an unshare process running whose first child anchors the
 * namespace; Run and Root reach inside through that child's host PID, so ready() has to hold
 * before either is used.
 */
#include "tests/integration/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane_test {
namespace {

constexpr const char* kBasePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Monotonic seconds, so setting the wall clock cannot shift a deadline. Only differences between
// two calls mean anything.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> BaseEnvironment(const std::string& path) {
  return {"PATH=" + path, "HOME=/root", "LC_ALL=C", "TZ=UTC"};
}

// Later entries override earlier ones with the same key.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra) {
  for (const std::string& entry : extra) {
    // The key keeps its '=', so PATH= matches PATH=/bin but not PATHS=x.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string& existing : base) {
      if (existing.compare(0, key.size(), key) == 0) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced)
      base.push_back(entry);
  }
  return base;
}

// The pointers borrow the strings' own buffers: `strings` must outlive the result and stay
// unchanged. The exec calls need the closing null pointer.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes to their end (or until the deadline), feeding `input` to the child.
void Collect(int outFd, int errFd, int inFd, const std::string& input, double deadline,
             RunResult& result) {
  size_t written = 0;
  // With nothing to send, the pipe is closed at once, so a child that reads standard input sees
  // its end instead of waiting.
  if (input.empty() && inFd >= 0) {
    close(inFd);
    inFd = -1;
  }
  char buffer[65536];
  // Ends when both output pipes reach their end, which takes every holder of a write end to close
  // it. A background process that keeps the command's stdout therefore holds this loop until the
  // deadline.
  while (outFd >= 0 || errFd >= 0) {
    const double left = deadline - Now();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0)
      fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0)
      fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0)
      fds[n++] = {inFd, POLLOUT, 0};
    // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would return
    // at once and spin.
    const int ready = poll(fds, n, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0)
          written += static_cast<size_t>(w);
        // Closing after the last byte is what gives the child its end of input.
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // The -1 leaves this pipe out of the next round's poll set and lets the loop end once both
        // are gone.
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  // Still open here: the outputs after a timeout, or the input when the child closed its outputs
  // before taking it all.
  for (int fd : {outFd, errFd, inFd}) {
    if (fd >= 0)
      close(fd);
  }
}

RunResult Spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd,
                const RunOptions& options) {
  RunResult result;
  int out[2], err[2], in[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The copies
  // dup2 makes on 0, 1 and 2 do not carry the flag, so they survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Only the three streams: descriptors the test binary inherited (ctest's log, for one)
    // would otherwise stay open in every program under test.
    close_range(3, ~0u, 0);
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child leads a process group numbered like its PID, which the kill(-pid) after a timeout
    // relies on.
    setpgid(0, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(126);
    // execvpe searches the PATH of the calling process, not the one in envp, so the child takes
    // over the requested PATH first.
    for (const std::string& entry : env) {
      if (entry.compare(0, 5, "PATH=") == 0)
        setenv("PATH", entry.c_str() + 5, 1);
    }
    execvpe(args[0], args.data(), envp.data());
    // The caller sees a failed exec as exit code 127 and a failed chdir as 126. _exit skips the
    // test binary's exit handlers and buffered output, which belong to the parent.
    _exit(127);
  }
  // The parent has to drop its copies of the child's ends: while it held out[1] or err[1], Collect
  // would never read an end of file and each run would last until its deadline.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  Collect(out[0], err[0], in[1], options.input, Now() + options.timeoutSeconds, result);
  if (result.timedOut)
    kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the status may only reflect the SIGKILL above, so exitCode stays -1 and signal
  // stays 0.
  if (!result.timedOut) {
    if (WIFEXITED(status))
      result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      result.signal = WTERMSIG(status);
  }
  return result;
}

// The kernel lists the children as PIDs separated by spaces, and atoi takes the first. No child or
// no such process gives 0, so callers test for a positive result.
pid_t FirstChildOf(pid_t pid) {
  const std::string children =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atoi(children.c_str()));
}

}  // namespace

std::string Program() {
  return CORVANE_TEST_PROGRAM;
}

std::string SourceDir() {
  return CORVANE_TEST_SOURCE_DIR;
}

// A built fixture wins over a source file of the same name. The source path is returned without a
// check that it exists.
std::string Fixture(const std::string& name) {
  const std::string built = std::string(CORVANE_TEST_FIXTURE_DIR) + "/" + name;
  if (PathExists(built))
    return built;
  return SourceDir() + "/tests/fixtures/" + name;
}

RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options) {
  return Spawn(argv, MergeEnvironment(BaseEnvironment(kBasePath), options.env), options.cwd,
               options);
}

// A file that cannot be opened reads as "", the same as an empty one; callers that poll for
// content depend on this. Reading to the end rather than by size also suits /proc files, which
// report size 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inner block closes the stream, and so flushes it, before the mode is set. chmod makes the
// mode exact whatever the umask, also for a file that already existed.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error("cannot write " + path);
    out << content;
  }
  chmod(path.c_str(), mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// A final line feed adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TempDir::TempDir() : TempDir(Where::Tmp) {}

TempDir::TempDir(Where where) {
  std::string parent = "/tmp";
  if (where == Where::RootOnly) {
    parent = std::string(CORVANE_TEST_BINARY_DIR) + "/test-scratch";
    // The directory may be left from an earlier test, so the result is not checked; if it is
    // really missing, mkdtemp below fails and throws.
    mkdir(parent.c_str(), 0755);
  }
  std::string pattern = parent + "/corvane-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed in " + parent);
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700; other users, such as the one a service runs as,
  // must be able to enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Sandbox::Sandbox() : Sandbox(Options{}) {}

// A failure here returns instead of throwing and leaves init_ without a positive value, so ready()
// is false.
Sandbox::Sandbox(Options options) {
  char pattern[] = "/tmp/corvane-sandbox-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    return;
  state_ = pattern;
  chmod(state_.c_str(), 0755);
  stubs_ = state_ + "/stubs";
  mkdir(stubs_.c_str(), 0755);

  // --fork matters because a new PID namespace holds only later children: sandbox_init becomes its
  // process 1 while unshare stays outside. Private propagation keeps the sandbox's mounts from
  // reaching the host.
  std::vector<std::string> argv = {
      "unshare",      "--mount", "--propagation",         "private", "--pid", "--fork",
      "--mount-proc", "--",      Fixture("sandbox_init"), state_};
  if (options.hideSystemd)
    argv.push_back("--hide-systemd");
  std::vector<char*> args = CStrings(argv);
  unshare_ = fork();
  if (unshare_ < 0)
    return;
  if (unshare_ == 0) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    // The namespace's first process lives as long as the sandbox: it holds nothing else open.
    close_range(3, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  const std::string ready = state_ + "/ready";
  const double deadline = Now() + 30;
  while (!PathExists(ready)) {
    if (waitpid(unshare_, nullptr, WNOHANG) == unshare_) {
      // The process is already reaped, so its number is forgotten and the destructor neither waits
      // for it nor signals it.
      unshare_ = -1;
      return;
    }
    if (Now() > deadline) {
      // Never ready: end the namespace (its first process's death ends the rest) and unshare.
      const pid_t first = FirstChildOf(unshare_);
      if (first > 0)
        kill(first, SIGKILL);
      kill(unshare_, SIGKILL);
      while (waitpid(unshare_, nullptr, 0) < 0 && errno == EINTR) {
      }
      unshare_ = -1;
      return;
    }
    usleep(2000);
  }
  init_ = FirstChildOf(unshare_);
}

Sandbox::~Sandbox() {
  // SIGTERM lets the first process end normally (unshare complains when its child dies by
  // SIGKILL); its end kills every process left in the namespace. SIGKILL only if it hangs.
  if (init_ > 0)
    kill(init_, SIGTERM);
  if (unshare_ > 0) {
    const double deadline = Now() + 10;
    while (waitpid(unshare_, nullptr, WNOHANG) == 0) {
      // Setting init_ to -1 makes the SIGKILL happen once; the loop then goes on until unshare
      // itself is reaped.
      if (init_ > 0 && Now() > deadline) {
        kill(init_, SIGKILL);
        init_ = -1;
      }
      usleep(1000);
    }
  }
  if (!state_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
}

// The kernel resolves this link in that process's mount namespace, so it works only while the
// first process lives.
std::string Sandbox::Root() const {
  return "/proc/" + std::to_string(init_) + "/root";
}

RunResult Sandbox::Run(const std::vector<std::string>& argv, const RunOptions& options) const {
  // The working directory is changed to once inside: nsenter's --wd opens it before it enters
  // the mount namespace, which leaves the command in a directory outside its own root, one that
  // getcwd() cannot name.
  std::vector<std::string> command = {
      "nsenter", "-t", std::to_string(init_),
      "-m",      "-p", "--",
      "env",     "-i", "--chdir=" + (options.cwd.empty() ? "/" : options.cwd)};
  const std::string path = stubs_ + ":" + kBasePath;
  // An entry in options.env with its own PATH replaces this one, stubs directory included.
  for (const std::string& entry : MergeEnvironment(BaseEnvironment(path), options.env)) {
    command.push_back(entry);
  }
  command.insert(command.end(), argv.begin(), argv.end());
  // This environment only serves to find and run nsenter on the host; the command's own entries
  // went to env -i above. Input and timeout still come from options.
  return Spawn(command, BaseEnvironment(kBasePath), "", options);
}

// Calling a stub with the arguments a and "b c" appends a, NUL, "b c", NUL, 0x1e. Records go to an
// absolute path, so a copy of the script placed elsewhere still reports to the same file.
std::string Sandbox::StubScript(const std::string& name, int status) const {
  // Each argument ends in a NUL byte and each call in a record separator (0x1e).
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\000' \"$a\"; done >> '" +
         stubs_ + "/" + name +
         ".calls'\n"
         "printf '\\036' >> '" +
         stubs_ + "/" + name +
         ".calls'\n"
         "exit " +
         std::to_string(status) + "\n";
}

// Adding a stub again replaces its script but keeps the calls recorded so far.
void Sandbox::AddStub(const std::string& name, int status) {
  WriteFile(stubs_ + "/" + name, StubScript(name, status), 0755);
}

// Reverses the script's format: NUL ends an argument, 0x1e ends a call. A call without arguments
// gives an empty vector, and a stub never called gives no entries, since its file does not exist.
std::vector<std::vector<std::string>> Sandbox::StubCalls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  const std::string text = ReadFile(stubs_ + "/" + name + ".calls");
  std::vector<std::string> call;
  std::string arg;
  for (char c : text) {
    if (c == '\036') {
      calls.push_back(call);
      call.clear();
    } else if (c == '\0') {
      call.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  return calls;
}

std::string WithoutInstallAdvice(const std::string& out) {
  std::string kept;
  std::string::size_type at = 0;
  while (at < out.size()) {
    std::string::size_type end = out.find('\n', at);
    // The line keeps its line feed, so what remains is byte for byte as printed; a last line
    // without one runs to the end of the text.
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(at, end - at);
    if (line.rfind("Note:  The service will be asked to stop only through ", 0) != 0 &&
        line.rfind("Note:  The service is running; its supervisor keeps ", 0) != 0 &&
        line.rfind("Warning:  The directory of the notify file ", 0) != 0)
      kept += line;
    at = end;
  }
  return kept;
}

}  // namespace corvane_test
