// An event that threads, or processes when it is named, wait on: signalled or not, cleared by
// the one wait that consumes it unless created with manual reset.
#ifndef CORVANE_SUPPORT_SYNC_EVENT_H
#define CORVANE_SUPPORT_SYNC_EVENT_H

#include "support/sync_util.h"

namespace Lintara {
namespace Sync {

class Event {
 public:
  /// Not created: Wait, Fire and Reset return false until Create succeeds. Allocates nothing.
  constexpr Event() = default;
  /// Releases the current event, if any.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// Replaces any current event: unnamed (name null, private) or named (shared); true on success.
  bool Create(const char* name, bool manual, bool prefire);
  /// Waits up to wait ms (INFINITE: no limit, 0: poll); true when the event was signalled.
  bool Wait(unsigned wait);
  /// Signals the event.
  bool Fire();
  /// Clears a manual-reset event; false for an automatic-reset one.
  bool Reset();

 private:
  void Release();

  bool Named = false;
  char* Memory = nullptr;
  Util::UnixEventWrapper Wrapper;
};

}  // namespace Sync
}  // namespace Lintara

#endif
