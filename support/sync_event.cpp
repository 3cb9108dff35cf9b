// The event object: an event block of sync_util created, waited for, fired, reset and released.
#include "support/sync_event.h"

namespace Lintara {
namespace Sync {

Event::~Event() {
  Release();
}

bool Event::Create(const char* name, bool manual, bool prefire) {
  Release();
  Named = (name != nullptr);
  size_t start = 0;
  const int result =
      Util::InitUnixNamedMem(Memory, start, "/Sync_Event", name, Util::GetUnixEventSize());
  if (result < 0) {
    return false;
  }
  Util::GetUnixEvent(Wrapper, Memory + start);
  if (result == 1) {
    // Another party made this named event; its settings hold.
    return true;
  }
  Util::InitUnixEvent(Wrapper, Named, manual, prefire);
  if (Named) {
    Util::UnixNamedMemReady(Memory);
  }
  return true;
}

bool Event::Wait(unsigned wait) {
  return Memory != nullptr && Util::WaitForUnixEvent(Wrapper, wait);
}

bool Event::Fire() {
  return Memory != nullptr && Util::FireUnixEvent(Wrapper);
}

bool Event::Reset() {
  return Memory != nullptr && Util::ResetUnixEvent(Wrapper);
}

// A named event's mutex and condition stay intact: other processes may still use them.
void Event::Release() {
  if (Memory == nullptr) {
    return;
  }
  if (Named) {
    Util::UnmapUnixNamedMem(Memory, Util::GetUnixEventSize());
  } else {
    Util::FreeUnixEvent(Wrapper);
    delete[] Memory;
  }
  Memory = nullptr;
  Wrapper = Util::UnixEventWrapper();
}

}  // namespace Sync
}  // namespace Lintara
