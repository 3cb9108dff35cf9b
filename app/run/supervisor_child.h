// The service's child process: the one place that forks it, signals it and reaps it, and that
// finds what it leaves behind.
#ifndef CORVANE_APP_RUN_SUPERVISOR_CHILD_H
#define CORVANE_APP_RUN_SUPERVISOR_CHILD_H

#include <sys/types.h>

#include "app/run/child_environment.h"
#include "app/run/output_relay.h"
#include "app/run/ready_channel.h"
#include "app/run/supervisor_loop.h"
#include "support/utf8_file_dir.h"

/// How the service's program is started.
struct ChildLaunch {
  char* const* argv = nullptr;     ///< Null-terminated; argv[0] is the program's path.
  const char* startDir = nullptr;  ///< Null: the supervisor's own directory.
  uid_t uid = 0;                   ///< 0: no switch.
  gid_t gid = 0;                   ///< 0: no switch.
  const gid_t* groups = nullptr;   ///< The groups to set, found once at start-up; none: gid only.
  int groupCount = 0;              ///< How many groups points to.
  bool ownGroup = false;           ///< The child leads a process group of its own.
  bool leavesTerminal = false;     ///< It leads a session of its own too, without the terminal.
  int umask = -1;                  ///< The child's file mode mask; -1: the supervisor's.
  ChildEnvironment* environment = nullptr;  ///< Made before each start; null: the supervisor's.
  ReadyChannel* ready = nullptr;  ///< Gives the child its readiness descriptor; null: none.
};

/// Makes this process the one that orphaned descendants are reparented to; false when refused.
bool BecomeChildSubreaper();

/// Logs prefix and the command, each argument in single quotes, one blank between them.
void LogCommand(Lintara::UTF8::File& log, const char* prefix, char* const* argv, bool console);

class ServiceChild : public supervision::Child {
 public:
  /// output carries the child's standard output and error; its logger is a child of the
  /// supervisor's too, never taken for the service or its leftovers.
  ServiceChild(const ChildLaunch& launch, ServiceOutput& output, Lintara::UTF8::File& log)
      : launch_(launch), output_(output), log_(log) {}
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  bool Start() override;
  pid_t Pid() const override { return pid_; }
  bool Terminate() override;
  bool SendSignal(int sig) override;
  bool Kill() override;
  void Reap() override;
  void ReapChild() override;
  bool TakeExit(int& status) override;
  int SignalLeftovers(int sig) override;
  void EndOutput() override;

 private:
  [[noreturn]] void RunChild(pid_t supervisor, int readyWrite);
  bool DropPrivileges();
  bool Signal(int sig);
  void Ended(int status);

  const ChildLaunch& launch_;
  ServiceOutput& output_;
  Lintara::UTF8::File& log_;
  char* const* envp_ = nullptr;  // the environment of the start under way; null: ours
  pid_t pid_ = 0;                // the current child until it is reaped; 0 before the first start
  pid_t group_ = 0;         // the group the last child leads; 0 while it shares the supervisor's
  bool accounted_ = false;  // its end was settled by a SIGKILL: its reaping reports nothing
  bool exited_ = false;     // reaped, and its end not taken yet
  int status_ = 0;          // the wait status of that end
};

#endif
