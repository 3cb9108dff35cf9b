// Custom actions: per-service action names bound to a stored command line, registered by
// addaction and run in a child whose exit status becomes the program's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/actions.h"
#include "app/command_line.h"
#include "app/process.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;

void BuildActionKey(Text& key, const char* prefix, const char* name) {
  key.SetText(prefix);
  key.AppendText(name);
}

// The two lines addaction appends; false, with the message printed, when either cannot be
// stored as it is.
bool BuildActionLines(int argc, char** argv, Text& commandLine, Text& descriptionLine) {
  const int n = GxApp.NextArg;
  const char* name = argv[n];
  const char* description = argv[n + 1];
  char* const* command = argv + n + 2;
  const int commandCount = argc - n - 2;

  BuildActionKey(commandLine, "action_", name);
  bool fits = AppendWhole(commandLine, "=");
  fits = AppendStoredCommandLine(commandLine, command, commandCount) && fits;
  const bool lineBreak = AnyHasLineBreak(command, commandCount);
  // The reader takes everything after the first '=' as the value, so a name holding one would
  // be read back as another action's key with a mangled command.
  if (std::strchr(name, '=') != nullptr) {
    std::printf("Error:  The custom action's name must not hold '='.\n");
    return false;
  }
  // "corvane list" alone lists every service: a custom action of that name would be reachable
  // only with its service's name after it, unlike any other.
  if (SameIgnoringCase(name, "list")) {
    std::printf("Error:  'list' is an action of corvane's own; choose another name.\n");
    return false;
  }
  if (!CheckStorableLine("custom action's name", HasLineBreak(name), true) ||
      !CheckStorableLine("custom action's command", lineBreak, fits)) {
    return false;
  }

  BuildActionKey(descriptionLine, "actiondesc_", name);
  fits = AppendWhole(descriptionLine, "=");
  fits = AppendWhole(descriptionLine, description) && fits;
  return CheckStorableLine("custom action's description", HasLineBreak(description), fits);
}

// A hand-edited file may lack its final line feed: the new lines must then start on a line of
// their own instead of being glued onto the last one, which would change that line's value.
bool EndsInsideALine(Lintara::UTF8::File& file) {
  if (file.GetMaxPos() == 0 || !file.Seek(Lintara::UTF8::File::SeekEnd, 1))
    return false;
  char last = '\n';
  std::size_t bytesRead = 0;
  return file.Read(&last, 1, bytesRead) && bytesRead == 1 && last != '\n';
}

// The child's side of running a custom action: never returns. Every failure ends the child with
// exit code 1, which the parent passes on.
[[noreturn]] void RunActionChild(Text& command) {
  if (!EnterStartDirectory())
    EndChildProcess(1);
  char** args = ExtractArgs(command);
  if (args == nullptr) {
    std::printf(
        "An error occurred while attempting to extract the arguments to run the custom "
        "action '%s'.\n",
        GxApp.Action);
    EndChildProcess(1);
  }
  std::fflush(stdout);
  execv(args[0], args);
  std::printf("An error occurred while attempting to start the process '%s'.\n", args[0]);
  delete[] args;
  EndChildProcess(1);
}

}  // namespace

int ActionAddaction(int argc, char** argv) {
  Text commandLine;
  Text descriptionLine;
  if (!BuildActionLines(argc, argv, commandLine, descriptionLine))
    return 1;

  Text key;
  BuildActionKey(key, "action_", argv[GxApp.NextArg]);
  Text existing;
  if (GetServiceInfoStr(key.Data, existing, true)) {
    std::printf("Action '%s' already exists in corvane configuration.\n", key.Data);
    return 1;
  }

  Lintara::UTF8::File file;
  Text path;
  if (!OpenServiceInfoFile(file, O_RDWR | O_APPEND, path))
    return 1;
  std::size_t written = 0;
  const bool appended = (!EndsInsideALine(file) || file.Write("\n", 1, written)) &&
                        WriteServiceInfoLine(file, commandLine) &&
                        WriteServiceInfoLine(file, descriptionLine);
  file.Close();
  if (!appended) {
    std::printf("Error:  Unable to write to '%s'.\n", path.Data);
    return 1;
  }
  std::printf("Successfully registered the custom action.\n");
  return GxApp.ExitCode;
}

int ActionCustom(int, char** argv) {
  Text key;
  BuildActionKey(key, "action_", GxApp.Action);
  Text command;
  // A mistyped action word says what it is before the usage text: the word is neither a
  // built-in action nor one the service has, or there is no such service at all.
  Text path;
  if (!GetServiceConfigPath(path) || !Lintara::UTF8::File::Exists(path.Data)) {
    std::printf("Error:  '%s' is not an action, and no service '%s' is installed.\n", GxApp.Action,
                GxApp.ServiceName);
    std::printf("\n");
    DumpSyntax(argv[0]);
    return 1;
  }
  if (!GetServiceInfoStr(key.Data, command, true)) {
    std::printf("Error:  '%s' is neither an action nor a custom action of '%s'.\n", GxApp.Action,
                GxApp.ServiceName);
    std::printf("\n");
    DumpSyntax(argv[0]);
    return 1;
  }
  // Whatever is buffered must not be printed a second time by the child.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::printf(
        "An error occurred while attempting to fork() the process to run the custom "
        "action '%s'.\n",
        GxApp.Action);
    return 1;
  }
  if (pid == 0)
    RunActionChild(command);
  int status = 0;
  if (WaitForChild(pid, &status, 0) != pid)
    return 1;
  // A command ended by a signal reports success, as the exit status it never had.
  GxApp.ExitCode = ExitCodeOf(status, 0);
  return GxApp.ExitCode;
}
