// The entry point: the action dispatch, the checks before an action, the runtime's small hooks.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/actions.h"
#include "app/environment_options.h"
#include "app/ready_options.h"
#include "app/restart_options.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "app/signal_options.h"

namespace {

using ActionFunction = int (*)(int argc, char** argv);

struct BuiltInAction {
  const char* name;
  ActionFunction run;
};

// Built-in names always win over a custom action of the same name.
constexpr BuiltInAction kActions[] = {
    {"install", ActionInstall},
    {"start", ActionStart},
    {"stop", ActionStop},
    {"restart", ActionRestart},
    {"uninstall", ActionUninstall},
    {"reload", ActionReload},
    {"waitfor", ActionWaitfor},
    {"status", ActionStatus},
    {"configfile", ActionConfigfile},
    {"addaction", ActionAddaction},
    {"run", ActionRun},
};

ActionFunction FindAction(const char* name, const char* serviceName) {
  // list names no service; "list NAME" is NAME's custom action of that name.
  if (SameIgnoringCase(name, "list"))
    return serviceName == nullptr ? ActionList : ActionCustom;
  for (const BuiltInAction& action : kActions) {
    if (SameIgnoringCase(name, action.name))
      return action.run;
  }
  return ActionCustom;
}

// The argument-count checks made before an action starts; prints the message and the usage
// text and returns false when the command line cannot serve the action.
bool CheckActionArguments(ActionFunction action, int argc, char** argv) {
  const int n = GxApp.NextArg;
  const char* message = nullptr;
  if (action == ActionInstall) {
    if (GxDebug) {
      message = "The -debug option is not allowed for the install action.\n\n";
    } else if (n + 1 >= argc) {
      message = "Missing 'NotifyFile' or 'ExecutableToRun'.\n\n";
    }
  } else if (action == ActionAddaction) {
    if (n + 2 >= argc) {
      message = "Missing 'CustomActionName', 'CustomActionDescription', or 'ExecutableToRun'.\n\n";
    }
  } else if (action == ActionRun && GxDebug && n + 1 >= argc) {
    message = "Missing 'NotifyFile' or 'ExecutableToRun'.\n\n";
  }
  if (message == nullptr)
    return true;
  std::printf("%s", message);
  DumpSyntax(argv[0]);
  return false;
}

}  // namespace

// The program is built without exceptions, so an allocation that fails aborts here instead of
// throwing; this keeps the C++ runtime's unwinder, its emergency pool and the demangler out of
// the resident supervisor. Sanitizer builds keep the runtime's own functions, which they
// instrument.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr)
    std::abort();
  return memory;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
#endif

// Should anything still end in std::terminate, it aborts without the default handler's message
// on standard error; that handler would also bring the demangler into the program.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  std::abort();
}
}  // namespace __gnu_cxx

int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr)
    return 1;
  if (!ProcessArgs(argc, argv))
    return 1;
  const ActionFunction action = FindAction(GxApp.Action, GxApp.ServiceName);
  if (!CheckActionArguments(action, argc, argv))
    return 1;
  if (GxJson && action != ActionStatus && action != ActionList) {
    std::printf("Error:  The -json option is for the status and list actions only.\n");
    return 1;
  }
  // The name becomes a file name under the storage directory: refuse it before any file is read.
  if (action != ActionList && !CheckServiceName())
    return 1;
  // install stores the wait and run uses it: a value strtol reads only in part ("5s") would
  // become another number than the one meant.
  const char* wait = WaitOptionText();
  if ((action == ActionInstall || action == ActionRun) && wait != nullptr &&
      !IsWholeWaitValue(wait)) {
    std::printf("Error:  '-wait=%s' is not a number of milliseconds.\n", wait);
    return 1;
  }
  if ((action == ActionInstall || action == ActionRun) &&
      (!CheckRestartOptions() || !CheckSignalOptions() || !CheckReadyOptions() ||
       !CheckEnvironmentOptions()))
    return 1;
  const int code = action(argc, argv);
  std::fflush(stdout);
  return code;
}
