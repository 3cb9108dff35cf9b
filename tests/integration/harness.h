// Runs the real program (and other commands) as child processes, on the host or inside a
// throwaway sandbox, and captures what they print.
#ifndef CORVANE_TESTS_INTEGRATION_HARNESS_H
#define CORVANE_TESTS_INTEGRATION_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane_test {

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  ///< -1 when the process ended by a signal or timed out.
  int signal = 0;     ///< The signal that ended it, 0 otherwise.
  bool timedOut = false;
};

struct RunOptions {
  std::string cwd;               ///< Empty: the test's current directory (host) or / (sandbox).
  std::vector<std::string> env;  ///< Extra KEY=VALUE entries over a minimal environment.
  double timeoutSeconds = 120;   ///< The command is killed after this long.
  std::string input;             ///< Written to standard input, which is then closed.
};

/// The program under test (corvane64 or corvane32 of this build tree).
std::string Program();
/// A fixture program built beside the tests, or a file under tests/fixtures in the sources.
std::string Fixture(const std::string& name);
std::string SourceDir();

/// Runs argv[0] (a path, or a name looked up on PATH) with a minimal environment.
RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool PathExists(const std::string& path);

/// install's output without its advice to newcomers (the notes on how the service is asked to
/// stop and on a running supervisor, the warning of a notify directory that does not exist),
/// for the tests that check what else install says.
std::string WithoutInstallAdvice(const std::string& out);

/// Splits text into lines (without their line feeds).
std::vector<std::string> Lines(const std::string& text);

/// A fresh directory, removed with everything in it.
class TempDir {
 public:
  /// Tmp: under /tmp. RootOnly: under the build tree, where no directory on the way is writable
  /// by anyone but root, for a program or template that install must trust.
  enum class Where { Tmp, RootOnly };
  TempDir();
  explicit TempDir(Where where);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// A private mount and PID namespace with throwaway overlays over /etc, /usr, /var and /run.
/// Everything written there, and every process started there, ends with the object.
/// Its own /tmp is the host's, so test files under a TempDir are seen on both sides.
class Sandbox {
 public:
  struct Options {
    bool hideSystemd = false;  ///< No /lib/systemd: a machine without systemd.
  };
  Sandbox();
  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// True when the namespace is up; tests ASSERT on it.
  bool ready() const { return init_ > 0; }
  /// Runs a command inside; stub tools (if any) come first on PATH.
  RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  /// The sandbox's file system as seen from the test: Root() + "/etc/..." reads or writes it.
  std::string Root() const;
  /// The host PID of the namespace's first process.
  pid_t init() const { return init_; }

  /// Puts a stand-in for tool `name` first on PATH: it records its arguments and exits with
  /// `status`.
  void AddStub(const std::string& name, int status);
  /// The argument vectors of every call of stub `name`, in order (argv[0] left out).
  std::vector<std::vector<std::string>> StubCalls(const std::string& name) const;
  /// The script of a stub, for tests that place it at a fixed path through Root().
  std::string StubScript(const std::string& name, int status) const;

 private:
  std::string state_;
  std::string stubs_;
  pid_t unshare_ = -1;
  pid_t init_ = -1;
};

}  // namespace corvane_test

#endif
