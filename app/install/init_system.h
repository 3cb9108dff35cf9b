// Install and uninstall: the generated systemd unit or init script, its registration with the
// init system, and the cron entry of last resort. The actions are declared in app/actions.h.
#ifndef CORVANE_APP_INSTALL_INIT_SYSTEM_H
#define CORVANE_APP_INSTALL_INIT_SYSTEM_H

#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

/// "/etc/cron.d/" + the service name with every byte outside letters, digits and '-' written as
/// '_' and two upper-case hex digits: cron reads such a name, and no two services share one.
void BuildCronFilePath(const char* serviceName, Lintara::StaticMixedVar<char[8192]>& path);

/// The crontab line, with its line feed, that runs "/etc/init.d/" + name start at boot as root;
/// the path is one shell word whatever it holds, and each '%' is escaped for cron.
void BuildCronLine(const char* serviceName, Lintara::StaticMixedVar<char[8192]>& line);

/// True when the three values can be written into the generated files (the unit's stricter rules
/// with forSystemd); otherwise prints why and returns false. programPath may be null (not known).
bool CheckGeneratedValues(const char* serviceName, const char* programPath, const char* pidFilePath,
                          bool forSystemd);

/// How opening a template went.
enum class TemplateOpen {
  Opened,      ///< file holds the descriptor to read the template from.
  Missing,     ///< Nothing by that name (or a directory on the way is missing).
  Unreadable,  ///< Something that cannot be read as a template: not a regular file, or no access.
  Untrusted,   ///< Another user could change it: culprit names what.
};

/// Opens the template at path once, for reading through file: the way to it must be root's
/// alone, and the descriptor's own file regular, root's and writable by root alone, so that no
/// file put at the name later is ever read in its place.
TemplateOpen OpenTemplate(const char* path, Lintara::UTF8::File& file,
                          Lintara::StaticMixedVar<char[8192]>& culprit);

#endif
