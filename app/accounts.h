// User and group lookups through getent in a short-lived child, so that they see every account
// source nsswitch.conf names (files, systemd, LDAP, sssd, extrausers ...) whatever C library the
// program is linked with: the musl it is built with reads /etc/passwd and /etc/group only.
#ifndef CORVANE_APP_ACCOUNTS_H
#define CORVANE_APP_ACCOUNTS_H

#include <sys/types.h>

#include <cstddef>

/// The most groups a group list holds; a user in more is a failed lookup, never a shorter list.
constexpr int kMaxAccountGroups = 1024;

/// How long one lookup may take before getent is killed and the lookup fails, in milliseconds:
/// an account source that never answers must not hold up a start for ever.
constexpr unsigned kAccountLookupTimeoutMS = 10000;

/// A user's ids as its account source gives them, with the home directory and login shell
/// (empty where the entry gives none, or one too long to keep).
struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
  char home[256] = "";
  char shell[256] = "";
};

/// The user called name (`getent passwd NAME`); false when no source knows it, getent fails or
/// it has not answered within kAccountLookupTimeoutMS.
bool FindUserAccount(const char* name, AccountIds& ids);

/// The id of the group called name (`getent group NAME`); false as for a user.
bool FindGroupId(const char* name, gid_t& gid);

/// The groups initgroups(user, gid) would set: gid first, then the groups that list user as a
/// member (`getent initgroups USER`), each once. Their count, or -1 when getent fails or they
/// are more than capacity.
int FindGroupList(const char* user, gid_t gid, gid_t* groups, int capacity);

/// The ids of name's entry in getent's passwd output; false when the first line is not a
/// well-formed entry of exactly that name (getent also answers a number with the uid's entry).
bool ParsePasswdEntry(const char* text, const char* name, AccountIds& ids);

/// The gid of name's entry in getent's group output; false as above.
bool ParseGroupEntry(const char* text, const char* name, gid_t& gid);

/// Appends the ids of getent's initgroups line for user to groups[0..count), skipping those
/// already there; the new count, or -1 for another user's line, a malformed one or too many.
int ParseGroupListEntry(const char* text, const char* user, gid_t* groups, int count, int capacity);

#endif
