// Where the supervised process's standard output and standard error go: through a pipe to a
// logger process of the supervisor's own that appends them to a rotated file, or straight into
// the systemd journal; in console mode, for a service that must not hold the terminal, through
// a pipe to a relay process of the supervisor's own that writes them to the terminal. The
// supervisor itself never reads the service's output, so output can neither wake its loop nor
// slow it down.
#ifndef CORVANE_APP_RUN_OUTPUT_RELAY_H
#define CORVANE_APP_RUN_OUTPUT_RELAY_H

#include <sys/types.h>

#include "app/output_options.h"
#include "support/safe_path.h"
#include "support/utf8_file_dir.h"

/// The service's output for one run of the supervisor.
class ServiceOutput {
 public:
  /// settings and creator's user name must outlive the object.
  ServiceOutput(const OutputSettings& settings, const Lintara::UTF8::Creator& creator);
  ~ServiceOutput();
  ServiceOutput(const ServiceOutput&) = delete;
  ServiceOutput& operator=(const ServiceOutput&) = delete;

  /// Without output settings of its own, the output goes through a pipe to a relay that writes
  /// it to console (a descriptor that stays the caller's): the process then holds no descriptor
  /// of the terminal, through which it could change or stop it.
  void RelayTo(int console) { console_ = console; }
  /// Before each start of the process: starts the logger (file output) or the relay unless one
  /// runs, so that one that ended is replaced at the next start. Problems are logged to log.
  void Start(Lintara::UTF8::File& log);
  /// The descriptor a forked child writes its output into (the pipe's write end), or -1: the
  /// one of the output's that it keeps when it closes the others.
  int ChildDescriptor() const { return writeEnd_; }
  /// In the forked child, before it gives up root: connects the journal stream (journal output).
  void PrepareChild(Lintara::UTF8::File& log);
  /// In the child right before execv: descriptors 1 and 2 onto the pipe or the journal stream.
  /// Returns a close-on-exec copy of the old standard output for RestoreChild, or -1.
  int AttachChild();
  /// After a failed execv: standard output back from saved, for the child's own last message.
  void RestoreChild(int saved);
  /// The logger's (or the relay's) process id; -1 while none runs. It is the supervisor's child
  /// too, and must be told apart from the service process.
  pid_t LoggerPid() const { return logger_; }
  /// After a SIGCHLD: collects the logger if it has ended (logged to log); true when it had. A
  /// logger that the caller reaped itself (waitpid(-1)) counts as ended.
  bool ReapLogger(Lintara::UTF8::File& log);
  /// At the end of the run: closes the supervisor's end of the pipe and waits up to ms for the
  /// logger to write what is left and end. A logger that takes longer (a stalled disk, a pipe
  /// still held by processes the service left behind) is left to end on its own.
  void Finish(Lintara::UTF8::File& log, unsigned ms);

 private:
  const OutputSettings& settings_;
  Lintara::UTF8::Creator creator_;
  int writeEnd_ = -1;  // the pipe's write end, kept open for the whole run
  pid_t logger_ = -1;
  int console_ = -1;  // where the relay writes; -1: no relay
  int journal_ = -1;  // in the child: the journal stream
};

/// The logger process's body: input is the pipe's read end, file the output file open for
/// appending (-1: opened when it can be). Ends the process when every writer has closed the pipe.
[[noreturn]] void RunOutputLogger(int input, int file, const OutputSettings& settings,
                                  const Lintara::UTF8::Creator& creator);

/// The relay process's body: copies input to console until every writer has closed the pipe.
[[noreturn]] void RunConsoleRelay(int input, int console);

#endif
