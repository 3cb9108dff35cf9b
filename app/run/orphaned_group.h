// What a supervisor that died left of its service: the rest of its last child's process group,
// ended by the next supervisor before it starts a child of its own.
#ifndef CORVANE_APP_RUN_ORPHANED_GROUP_H
#define CORVANE_APP_RUN_ORPHANED_GROUP_H

#include <sys/types.h>

#include <cstdint>

/// A process of group that may be ended on the service's behalf: alive, running as uid and
/// started no earlier than startedAt (seconds since the epoch), less a second for rounding.
struct OrphanFilter {
  pid_t group = 0;
  uid_t uid = 0;
  std::int64_t startedAt = 0;
};

/// Sends SIGTERM to each process that passes filter, checked again on a pidfd right before the
/// signal (a group number may have been reused), then SIGKILL to those still there after
/// graceMS; returns how many were signalled.
int EndOrphanedGroup(const OrphanFilter& filter, unsigned graceMS);

#endif
