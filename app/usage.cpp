// The usage text, printed for -? and for a command line that cannot be used.
#include <cstdio>

#include "app/settings.h"

// Prints the command-line help to standard output as a run of fixed printf texts. DumpSyntax is
// the outer half: it writes the title and the syntax lines, calls DumpGenericSyntax for the
// actions and the first options, then carries on with the remaining options. The two halves make
// one continuous text, so their order matters: the generic half opens the options list and returns
// in the middle of it. Neither half keeps state or ends the program; what follows the help is up
// to the caller.
void DumpGenericSyntax() {
  // Each text here is a printf format, so a literal percent sign added to one must be doubled.
  // Adjacent string pieces join with nothing between them; only \n breaks the output.
  std::printf(
      "Use an English, hyphenated, lowercase name for 'service-name' to maximize\ncompatibility "
      "across platforms.\n\n");
  std::printf("\n");
  std::printf("Actions:\n\n");
  // Layout of an entry: its name at the margin, description lines behind a tab, and a double \n on
  // the last one for the blank line between entries. A text that wraps needs its own \n\t, or the
  // continuation loses its indent.
  std::printf("install\n");
  std::printf("\tInstall service/daemon.\n");
  std::printf("\tRequires NotifyFile and ExecutableToRun.\n");
  std::printf("\t'NotifyFile.stop' will be created when the process needs to stop.\n");
  std::printf(
      "\t'NotifyFile.reload' will be created when the process needs to\n\treload its "
      "configuration.\n\n");
  std::printf("uninstall\n");
  std::printf("\tUninstall service/daemon.\n\n");
  std::printf("start\n");
  std::printf("\tStart corvane and service/daemon.\n\n");
  std::printf("stop\n");
  std::printf("\tStop corvane and service/daemon.\n");
  std::printf(
      "\tProcess is responsible for noticing the 'NotifyFile.stop' file\n\tand exiting in a timely "
      "manner.\n\n");
  std::printf("restart\n");
  std::printf("\tRestart service/daemon.\n\n");
  std::printf("reload\n");
  std::printf("\tReload service/daemon.\n");
  std::printf(
      "\tProcess is responsible for deleting the 'NotifyFile.reload'\n\tfile when the "
      "configuration has been reloaded.\n");
  std::printf("\tIf the process is unable to support reloading, it must\n\tself-terminate.\n\n");
  std::printf("waitfor\n");
  std::printf("\tWaits for the specified corvane service to start.\n");
  std::printf("\tUseful for handling dependencies inside the service itself.\n\n");
  std::printf("status\n");
  std::printf("\tRetrieve basic corvane information.\n\n");
  std::printf("list\n");
  std::printf("\tLists every installed service with its state.\n");
  // This is why list has a syntax line of its own in DumpSyntax.
  std::printf("\tTakes no service-name.\n\n");
  std::printf("configfile\n");
  std::printf("\tOutputs the location of the corvane configuration file.\n\n");
  // IsSupervisorCommandLine looks for this very word, in any letter case, to recognize a running
  // supervisor; renaming the action here alone would leave the two in disagreement.
  std::printf("run\n");
  std::printf("\tRuns the service.\n");
  std::printf(
      "\tMost useful when -debug is specified, which runs the service as\n\ta simple "
      "console/terminal application.\n\n");
  std::printf("addaction\n");
  std::printf("\tAdds a custom corvane action.\n");
  std::printf("\tUseful for actions such as 'configtest'.\n");
  std::printf("\tRequires CustomActionName, CustomActionDescription, and\n\tExecutableToRun.\n\n");
  std::printf("\n");
  std::printf("Options:\n\n");
  std::printf("-pid=File\n");
  std::printf("\tWrites the process ID of this executable to the specified file.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-log=File\n");
  std::printf(
      "\tWrites management information (start, stop, reload, etc.) to the\n\tspecified log file.  "
      "You are on your own for log rotation.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-wait[=Milliseconds]\n");
  std::printf(
      "\tThe amount of time, in milliseconds, to wait for the process to\n\tcomplete an operation "
      "before forcefully terminating the process\n\tafter creating the appropriate NotifyFile.\n");
  std::printf("\tThe default behavior is to wait indefinitely.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-dir=StartDir\n");
  std::printf("\tSets the starting directory of the new process.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-debug\n");
  std::printf("\tEnables console/terminal mode.  Run only.\n\n");
}

// programName fills both %s below, so it must be a NUL-terminated string; as an argument rather
// than a format, it may contain percent signs.
void DumpSyntax(char* programName) {
  std::printf("corvane: turn any executable into a supervised system service\n\n");
  std::printf(
      "Syntax:\n\n%s [options] action service-name [[NotifyFile | CustomActionName "
      "CustomActionDescription] ExecutableToRun [arguments]]\n%s [options] list\n\n",
      programName, programName);
  // Has to come before the entries below, which continue the list under the "Options:" heading
  // printed in there.
  DumpGenericSyntax();
  std::printf("-nixuser=Username\n");
  std::printf("\tSets the user of the new process.\n");
  std::printf("\tInstall and run only.  *NIX/*BSD/Mac only.\n\n");
  std::printf("-nixgroup=Groupname\n");
  std::printf("\tSets the group of the new process.\n");
  std::printf("\tInstall and run only.  *NIX/*BSD/Mac only.\n\n");
  std::printf("-output=File\n");
  std::printf(
      "\tAppends the standard output and standard error of the new process\n\tto the "
      "specified file, rotated by size.  -output=journal sends them\n\tto the systemd journal "
      "instead.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-outputsize=Bytes\n");
  std::printf("\tRotates the -output= file when it would grow past this size.\n");
  // 10485760 is 10 * 1024 * 1024, 10 MiB. The defaults in these texts are typed in by hand, so a
  // default changed elsewhere must be changed here too.
  std::printf("\tThe default is 10485760.  0 never rotates.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-outputkeep=Count\n");
  std::printf("\tThe number of rotated files (File.1 to File.Count) to keep.\n");
  std::printf("\tThe default is 5.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-outputtime\n");
  std::printf("\tBegins each line of the -output= file with its local time.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-minuptime=Milliseconds\n");
  std::printf("\tA process that ends sooner than this after it started ended\n\tquickly.\n");
  std::printf("\tThe default is 10000.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-maxdelay=Milliseconds\n");
  // With the defaults, quick ends in a row (each under 10 seconds of running) give pauses of 1, 2,
  // 4, 8, 16 and 32 seconds, then 60, since 64 exceeds the limit.
  std::printf(
      "\tEach quick end in a row doubles the pause before the next start,\n\tfrom 1 second up "
      "to this.\n");
  std::printf("\tThe default is 60000.  1000 keeps the pause at 1 second.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-startlimit=Count\n");
  std::printf(
      "\tGives up after this many quick ends in a row: corvane then exits\n\twith status 3.\n");
  std::printf("\tThe default is 0, which never gives up.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-stopsignal=Signal\n");
  std::printf(
      "\tSends the signal (TERM, INT, QUIT, HUP, USR1, USR2, WINCH, RTMIN+n\n\tor 35 to 64) to "
      "the process along with 'NotifyFile.stop', for a\n\tprocess that does not look for it.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-reloadsignal=Signal\n");
  // Differs from the plain reload action described above, where deleting the file is left to the
  // process.
  std::printf(
      "\tSends the signal to the process when 'NotifyFile.reload' is\n\tcreated, and removes "
      "the file: the process need not look for it.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-env=Name=Value\n");
  std::printf("\tSets a variable of the process's environment.  May be repeated.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-envfile=File\n");
  std::printf(
      "\tReads Name=Value lines into the process's environment at each\n\tstart, as root; "
      "-env= values replace them.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-inheritenv\n");
  std::printf(
      "\tThe process inherits corvane's environment instead of a clean one\n\t(PATH, the "
      "machine's locale, the user's HOME, USER, LOGNAME, SHELL).\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-ready=notify|fd:N\n");
  // Descriptors start at 3 because 0, 1 and 2 are standard input, output and error.
  std::printf(
      "\tThe process says when it is ready: READY=1 on the socket named\n\tby NOTIFY_SOCKET, "
      "or a line feed on its descriptor N (3 to 255).\n");
  std::printf("\tStart returns once it is ready.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-readytimeout=Milliseconds\n");
  std::printf(
      "\tA process that is not ready this long after its start is ended\n\tand started "
      "again.\n");
  std::printf("\tThe default is 90000.  0 waits without limit.\n");
  std::printf("\tInstall and run only.\n\n");
  std::printf("-json\n");
  std::printf("\tPrints one JSON value instead of lines.\n");
  std::printf("\tStatus and list only.\n\n");
}
