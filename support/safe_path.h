// Paths that a less privileged user may control, used by root without being steered: walked
// one directory at a time, links refused once a directory on the way could be changed by
// someone other than root, only regular files opened, and nothing that could block.
#ifndef CORVANE_SUPPORT_SAFE_PATH_H
#define CORVANE_SUPPORT_SAFE_PATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace Lintara {
namespace UTF8 {

/// The account a file in a directory that root alone does not control is made for, and whose
/// files found there root may write.
struct Creator {
  uid_t uid = 0;                  ///< 0: root creates the file itself.
  gid_t gid = 0;                  ///< 0: no group switch.
  const gid_t* groups = nullptr;  ///< The groups to set, found by the caller; none: gid alone.
  int groupCount = 0;             ///< How many groups points to.
  bool ownersOnly = false;        ///< One found there is written only if root's, uid's or ours.
};

/// Longest single path component, with its NUL.
constexpr std::size_t kLeafSize = 256;

/// Root's operations on paths that other users may control. Every function leaves errno set
/// on failure: ELOOP for a refused link, EISDIR or ENXIO for something that is not a regular
/// file, EMLINK for a file with other names in a directory someone else controls.
class SafePath {
 public:
  /// True when only root can change the directory's entries: root's, not writable by group or
  /// others.
  static bool IsTrustedDirectory(const struct stat& status);
  /// The directory holding path's last component, as a close-on-exec O_PATH descriptor, or -1.
  /// Relative paths start at the current directory's absolute name. A link is followed only
  /// while every directory so far is trusted; leaf receives the last component, and trusted
  /// whether the directory holding it is.
  static int OpenParent(const char* path, char (&leaf)[kLeafSize], bool& trusted);
  /// The directory itself, walked the same way (its own name may not be a link); O_PATH, or -1.
  static int OpenDirectory(const char* path, bool& trusted);
  /// Opens the regular file at path with flags (O_TRUNC refused: truncate after locking) and
  /// returns a close-on-exec descriptor without O_NONBLOCK, or -1. A link as last component is
  /// refused. With O_CREAT a missing file is created with mode. Where the directory is not
  /// trusted, creator names a user and the caller is root: in a directory of root's or of that
  /// user's, root creates it with O_EXCL and gives it to the user only in the user's own; in
  /// anyone else's, a short-lived child that keeps root's real and saved ids and takes the
  /// user's file-system ids and groups creates it, so that the kernel decides as for the user
  /// while the user cannot signal it; it is killed if it has not answered within 2 s.
  /// Writing an existing file there needs one name and, with ownersOnly, root, creator or the
  /// caller as owner (EPERM).
  static int Open(const char* path, int flags, mode_t mode, const Creator& creator);
  /// Removes the file, link, FIFO or socket at path (never a directory, never a link's target).
  static bool Remove(const char* path);
  /// The status of path's last component itself (a link is not followed).
  static bool Stat(const char* path, struct stat& result);
  /// One fstatat that does not follow a last link: for a test repeated on every pass, whose
  /// answer steers nothing outside the path.
  static bool Exists(const char* path);
  /// Renames from to to, each walked as above.
  static bool Rename(const char* from, const char* to);
};

}  // namespace UTF8
}  // namespace Lintara

#endif
