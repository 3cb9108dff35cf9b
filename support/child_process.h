// What a process forked by root keeps of its parent, and how long its parent waits for it: a
// child holds only the descriptors it is about to use, and a helper that does not answer in
// time is killed and collected later rather than waited for without end.
#ifndef CORVANE_SUPPORT_CHILD_PROCESS_H
#define CORVANE_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Lintara {
namespace ChildProcess {

/// Closes every descriptor that keep does not list, the standard streams included unless they
/// are listed: close_range over the gaps, else the /proc/self/fd list, else every number up to
/// the descriptor limit. Negative entries of keep are ignored. Allocates nothing.
void CloseDescriptorsExcept(const int* keep, std::size_t count);
/// Marks every descriptor from first upwards close-on-exec, found the same three ways.
void MarkCloseOnExecFrom(int first);

/// The gaps between the sorted, distinct descriptors of keep, as close_range takes them:
/// ranges[i] = {first, last} (last ~0u for the open end). Returns how many were written; keep
/// is sorted in place. Needs room for count + 1 ranges.
std::size_t GapsBetween(int* keep, std::size_t count, unsigned (*ranges)[2]);

/// The monotonic clock in nanoseconds.
std::uint64_t NowNanoseconds();
/// Waits until fd has something to read (or its other end is closed) or deadline, on
/// NowNanoseconds' clock, passes; false at the deadline. Signals do not stretch the wait.
bool WaitReadable(int fd, std::uint64_t deadline);
/// Collects helper, a child of this process not yet collected, once it ends; past deadline it
/// is sent SIGKILL. status receives its wait status; false when it had not ended by then (or
/// was killed): such a helper, which may be stuck in the kernel, is collected by a later call
/// here, never waited for, and a number it leaves free is never taken for it.
bool EndHelper(pid_t helper, std::uint64_t deadline, int& status);
/// Collects the helpers that earlier calls killed and left, where they have ended since.
void CollectKilledHelpers();

}  // namespace ChildProcess
}  // namespace Lintara

#endif
