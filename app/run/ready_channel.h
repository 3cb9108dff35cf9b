// The channel a service says it is ready on: the notify socket (-ready=notify) or a pipe whose
// write end the child gets as a descriptor of its own (-ready=fd:N). The loop reads it through
// supervision::Notices; the child's start takes its part of it.
#ifndef CORVANE_APP_RUN_READY_CHANNEL_H
#define CORVANE_APP_RUN_READY_CHANNEL_H

#include <sys/types.h>

#include <memory>

#include "app/ready_options.h"
#include "app/run/supervisor_loop.h"
#include "support/utf8_file_dir.h"

class NotifySocket;

class ReadyChannel : public supervision::Notices {
 public:
  ReadyChannel(const ReadySettings& settings, Lintara::UTF8::File& log);
  ~ReadyChannel() override;
  ReadyChannel(const ReadyChannel&) = delete;
  ReadyChannel& operator=(const ReadyChannel&) = delete;

  /// For the notify protocol, binds serviceName's socket, writable by uid and gid alone; false,
  /// said in the log, when it cannot be had. Nothing to do for the other protocols.
  bool Open(const char* serviceName, uid_t uid, gid_t gid);
  /// The child's NOTIFY_SOCKET entry, or null without the notify protocol.
  char* EnvironmentEntry() const { return entry_.get(); }
  /// With a readiness descriptor: a new pipe for the start about to be made, whose write end
  /// (close-on-exec) is returned for the child to move to ChildDescriptor(); -1 otherwise or when
  /// no pipe can be had.
  int BeginStart();
  /// After the fork: the supervisor's copy of the write end is closed.
  void EndStart();
  /// The number the child's descriptor gets.
  int ChildDescriptor() const { return settings_.fd; }
  void Take(pid_t child, supervision::ServiceNews& news) override;
  /// At the end of the run: the socket's file is removed.
  void Close();

 private:
  void TakeSocket(pid_t child, supervision::ServiceNews& news);
  void TakePipe(supervision::ServiceNews& news);
  void ClosePipe();

  const ReadySettings settings_;
  Lintara::UTF8::File& log_;
  std::unique_ptr<NotifySocket> socket_;
  std::unique_ptr<char[]> entry_;
  char status_[260] = "";
  uid_t uid_ = 0;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  bool lineSeen_ = false;       // this start's line feed came
  bool foreignLogged_ = false;  // this start's foreign messages were said
};

#endif
