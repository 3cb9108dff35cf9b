// The pipe and the logger process behind file output, and the journal stream behind journal
// output, from the supervisor's start-up to the end of its run.
//
// The pipe is made once and its write end stays open in the supervisor for the whole run, so the
// logger sees the end of its input only when the supervisor and every process that inherited
// the write end have closed it. The logger keeps the only read end: a supervisor that is killed
// leaves the service writing into a pipe that is still drained, and the logger ends with the
// last writer. A logger that is killed leaves a pipe without a reader: the service gets SIGPIPE
// (or EPIPE) at its next write, and the next start of the service gets a new logger.
#include "app/run/output_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "app/caught_signals.h"
#include "app/process.h"
#include "app/run/journal_stream.h"
#include "app/run/management_log.h"
#include "app/run/output_logger.h"
#include "app/run/signals.h"
#include "support/child_process.h"
#include "support/errno_retry.h"
#include "support/static_mixed_var.h"
#include "support/sync_util.h"

using Lintara::RetryAfterSignal;
using Lintara::UTF8::Creator;
using Lintara::UTF8::File;
using Lintara::UTF8::SafePath;

namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

constexpr const char* kLoggerEnded =
    "The output logger ended; the process's output is lost until the process is started again.";

// A stop reaches the supervisor, which ends the service; the logger or relay ends after the
// last line, when the pipe is closed. A signal meant for the whole group (Ctrl+C in console
// mode, a control group's SIGTERM) must not make it go earlier and lose that line.
void BecomeOutputHelper(const char* name) {
  RestoreSignalsForChild();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE})
    sigaction(sig, &ignore, nullptr);
  prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // namespace

[[noreturn]] void RunOutputLogger(int input, int file, const OutputSettings& settings,
                                  const Creator& creator) {
  // Before anything else: the pipe and the file are all the logger uses, and the standard
  // streams are put on /dev/null below. Nothing else of the supervisor's, its lock above all,
  // may live on in it.
  const int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, input, file};
  Lintara::ChildProcess::CloseDescriptorsExcept(keep, sizeof keep / sizeof keep[0]);
  BecomeOutputHelper("corvane-output");
  // Standard input the pipe, standard output the file, nothing else: above all not the
  // service's lock, which must go with the supervisor.
  const int pipeCopy = fcntl(input, F_DUPFD_CLOEXEC, 3);
  const int fileCopy = file >= 0 ? fcntl(file, F_DUPFD_CLOEXEC, 3) : -1;
  RedirectStandardStreamsToNull();
  const bool placed = pipeCopy >= 0 && RetryAfterSignal(-1, dup2, pipeCopy, 0) == 0;
  const bool filePlaced = fileCopy >= 0 && RetryAfterSignal(-1, dup2, fileCopy, 1) == 1;
  CloseInheritedDescriptors();
  if (!placed)
    _exit(1);
  RotatingOutput output(settings.file.get(), settings.size, settings.keep, creator);
  output.Adopt(filePlaced ? 1 : -1);
  RelayLines(0, output, settings.stamped);
  _exit(0);
}

[[noreturn]] void RunConsoleRelay(int input, int console) {
  // The pipe and the terminal are all the relay uses: the same rule as the logger's.
  const int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, input, console};
  Lintara::ChildProcess::CloseDescriptorsExcept(keep, sizeof keep / sizeof keep[0]);
  BecomeOutputHelper("corvane-console");
  const int pipeCopy = fcntl(input, F_DUPFD_CLOEXEC, 3);
  const int consoleCopy = fcntl(console, F_DUPFD_CLOEXEC, 3);
  RedirectStandardStreamsToNull();
  const bool placed = pipeCopy >= 0 && consoleCopy >= 0 &&
                      RetryAfterSignal(-1, dup2, pipeCopy, 0) == 0 &&
                      RetryAfterSignal(-1, dup2, consoleCopy, 1) == 1;
  CloseInheritedDescriptors();
  if (!placed)
    _exit(1);
  char buffer[4096];
  char* const into = buffer;
  // A terminal that is gone takes nothing more; the pipe is still drained, so that the service
  // never blocks on it.
  bool writing = true;
  for (;;) {
    const ssize_t size = RetryAfterSignal(static_cast<ssize_t>(-1), read, 0, into, sizeof buffer);
    if (size <= 0)
      break;
    for (ssize_t at = 0; writing && at < size;) {
      const ssize_t written =
          RetryAfterSignal(static_cast<ssize_t>(-1), write, 1, buffer + at, size - at);
      writing = written > 0;
      at += written > 0 ? written : 0;
    }
  }
  _exit(0);
}

ServiceOutput::ServiceOutput(const OutputSettings& settings, const Creator& creator)
    : settings_(settings), creator_(creator) {}

ServiceOutput::~ServiceOutput() {
  CloseIfOpen(writeEnd_);
}

void ServiceOutput::Start(File& log) {
  const bool relay = settings_.kind == OutputKind::None && console_ >= 0;
  if (settings_.kind != OutputKind::File && !relay)
    return;
  // One that still runs is kept; one that ended (it was killed) is replaced.
  ReapLogger(log);
  if (logger_ > 0)
    return;
  // A pipe whose reader is gone is of no use to the next child.
  CloseIfOpen(writeEnd_);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    WriteLog(log, "Unable to create the pipe for the process's output.", true);
    return;
  }
  // Opened here, so that a path that cannot be used is reported in the management log; the
  // logger tries again, once a second, while it drops lines.
  const int file =
      relay ? -1
            : SafePath::Open(settings_.file.get(), O_WRONLY | O_CREAT | O_APPEND, 0640, creator_);
  if (!relay && file < 0) {
    Lintara::StaticMixedVar<char[8192]> line;
    line.SetText("Unable to open the output file '");
    line.AppendText(settings_.file.get());
    line.AppendText("'; the process's output is dropped until it can be.");
    ReportFileProblem(log, line.Data, true);
  }
  FlushPendingOutput();
  const pid_t pid = fork();
  if (pid == 0 && relay)
    RunConsoleRelay(ends[0], console_);
  if (pid == 0)
    RunOutputLogger(ends[0], file, settings_, creator_);
  close(ends[0]);
  if (file >= 0)
    close(file);
  if (pid < 0) {
    close(ends[1]);
    WriteLog(log, "Unable to start the output logger.", true);
    return;
  }
  writeEnd_ = ends[1];
  logger_ = pid;
}

void ServiceOutput::PrepareChild(File& log) {
  if (settings_.kind != OutputKind::Journal)
    return;
  journal_ = OpenJournalStream(kJournalStreamPath, settings_.identifier,
                               settings_.unit != nullptr ? settings_.unit.get() : "");
  if (journal_ < 0)
    WriteLog(log, "Unable to connect the process's output to the systemd journal.", true);
}

int ServiceOutput::AttachChild() {
  const int target = settings_.kind == OutputKind::Journal ? journal_ : writeEnd_;
  if (target < 0)
    return -1;
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  RetryAfterSignal(-1, dup2, target, STDOUT_FILENO);
  RetryAfterSignal(-1, dup2, target, STDERR_FILENO);
  return saved;
}

void ServiceOutput::RestoreChild(int saved) {
  if (saved >= 0)
    RetryAfterSignal(-1, dup2, saved, STDOUT_FILENO);
}

bool ServiceOutput::ReapLogger(File& log) {
  // -1 (ECHILD) as well: a caller that collects every child itself may have reaped it.
  if (logger_ <= 0 || WaitForChild(logger_, nullptr, WNOHANG) == 0)
    return false;
  logger_ = -1;
  WriteLog(log, kLoggerEnded, true);
  return true;
}

void ServiceOutput::Finish(File& log, unsigned ms) {
  CloseIfOpen(writeEnd_);
  if (logger_ <= 0)
    return;
  const std::uint64_t deadline = Lintara::Sync::MonotonicNanoseconds() / 1000000u + ms;
  while (WaitForChild(logger_, nullptr, WNOHANG) == 0) {
    const std::uint64_t now = Lintara::Sync::MonotonicNanoseconds() / 1000000u;
    if (now >= deadline) {
      // Processes the service left behind may still hold the pipe, or the disk may be stalled:
      // the supervisor's end does not wait for either.
      WriteLog(log, "The output logger is still writing; it ends on its own once it is done.",
               false);
      logger_ = -1;
      return;
    }
    WaitForWakeup(static_cast<unsigned>(deadline - now));
  }
  logger_ = -1;
}
