// The actions the entry point dispatches to. Each returns the process exit code: 1 after an
// error it reported itself, otherwise GxApp.ExitCode (run: its last child's, as it returns it).
#ifndef CORVANE_APP_ACTIONS_H
#define CORVANE_APP_ACTIONS_H

int ActionInstall(int argc, char** argv);
int ActionUninstall(int argc, char** argv);
int ActionStart(int argc, char** argv);
int ActionStop(int argc, char** argv);
int ActionRestart(int argc, char** argv);
int ActionReload(int argc, char** argv);
int ActionWaitfor(int argc, char** argv);
int ActionStatus(int argc, char** argv);
/// corvane list: every installed service, a line (or a JSON object) each.
int ActionList(int argc, char** argv);
int ActionConfigfile(int argc, char** argv);
int ActionAddaction(int argc, char** argv);
int ActionRun(int argc, char** argv);
/// Any other action name: looked up as a custom action of the service.
int ActionCustom(int argc, char** argv);

#endif
