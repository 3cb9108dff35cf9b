// Files and directories: the locked file object with its line reader, the file-name check and
// path clean-up, whole-file operations, directory listing, creation and removal.
#ifndef CORVANE_SUPPORT_UTF8_FILE_DIR_H
#define CORVANE_SUPPORT_UTF8_FILE_DIR_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "support/safe_path.h"

namespace Lintara {
namespace UTF8 {

/// One POSIX file descriptor with an advisory flock, its own position and the file's known size.
class File {
 public:
  /// The lock Open takes: ShareBoth a shared flock, the other three an exclusive one.
  enum ShareType : int { ShareBoth = 0, ShareRead = 1, ShareWrite = 2, ShareNone = 3 };

  /// How Seek reads its offset; the target always stays between 0 and the known size.
  enum SeekType : int { SeekStart = 0, SeekEnd = 1, SeekForward = 2, SeekBackward = 3 };

  /// Six positions into a name; the first two are always 0 here.
  struct FilenameInfo {
    std::size_t StartVolume;
    std::size_t StartPath;
    std::size_t StartFilename;       ///< Just after the last '/', or 0.
    std::size_t StartExtension;      ///< First '.' of the last component, or TotalLength.
    std::size_t StartLastExtension;  ///< Last '.' of the last component, or TotalLength.
    std::size_t TotalLength;
  };

  /// Reallocation callback of LineInput: (context, old buffer or null, new size in bytes).
  using ReallocFunc = void* (*)(void* context, void* old, std::size_t size);
  /// Allocation callback of LoadEntireFile: (context, size in bytes).
  using MallocFunc = void* (*)(void* context, std::size_t size);
  /// Release callback of LoadEntireFile: (context, buffer).
  using FreeFunc = void (*)(void* context, void* buffer);

  /// A closed object: descriptor -1, no access, both positions 0.
  File();
  /// Closes the descriptor if one is open.
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Checks the name, opens it close-on-exec with flags as given and mode & 0777, then takes a
  /// non-blocking flock; false when the lock fails leaves the descriptor open (IsOpen true).
  bool Open(const char* name, int flags, ShareType share, int mode);
  /// Open for a path that a less privileged user may control: the name check, then
  /// SafePath::Open (no link past a directory someone else controls, regular files only, never
  /// blocking, creation by creator where the directory is not root's alone), then the lock as
  /// Open takes it. A lock another process holds does not fail the open: anyone who can read a
  /// file can lock it, and root must not be stopped by that. O_TRUNC truncates only after the lock.
  bool OpenSafe(const char* name, int flags, ShareType share, int mode, const Creator& creator);
  /// Cuts the file at the current position; the known size becomes that position.
  bool Truncate();
  /// True while a descriptor is held.
  virtual bool IsOpen() const;
  /// Moves the position by type; never outside 0 to GetMaxPos.
  virtual bool Seek(SeekType type, std::size_t offset);
  /// One read of at most size bytes, cut to the known end (refreshed first); 0 bytes is the end.
  virtual bool Read(void* buffer, std::size_t size, std::size_t& bytesRead);
  /// Next line without its CR, LF or CR LF, zero bytes turned into blanks; empty at the end,
  /// null when closed or not readable. Release with delete[] (or the callback's own routine).
  virtual char* LineInput(std::size_t chunkSize = 1024, void* allocContext = nullptr,
                          ReallocFunc reallocFunc = nullptr);
  /// Writes the NUL-terminated text without its NUL.
  virtual bool Write(const char* text, std::size_t& bytesWritten);
  /// Writes all size bytes, continuing after partial writes.
  virtual bool Write(const void* data, std::size_t size, std::size_t& bytesWritten);
  /// System-wide sync; false unless open for writing.
  virtual bool Flush();
  /// Takes the file's current size as the maximum position.
  virtual bool UpdateMaxPos();
  /// The status of the open file itself (fstat): which file it is, wherever it was moved to.
  bool StatOpen(struct stat& result) const;
  /// The descriptor, -1 when closed: for a forked child to keep while it closes all others.
  int Descriptor() const { return MxFd; }
  /// Closes the descriptor if open; always true. Positions and access flags stay.
  virtual bool Close();

  /// The object's position: where it opened plus everything read, written or sought since.
  std::size_t GetCurrentPos() const { return MxCurrPos; }
  /// The file's size as last learned.
  std::size_t GetMaxPos() const { return MxMaxPos; }

  /// The name check: printable ASCII without " * < > ? |, backslash written as '/'.
  static bool GetPlatformFilename(char* result, std::size_t resultSize, const char* name,
                                  bool volumeQuery);
  /// The name check into an 8192-byte buffer.
  static bool GetPlatformFilename(char (&result)[8192], const char* name);
  /// True when the name passes the name check.
  static bool IsValidFilenameFormat(const char* name);
  /// Splits the name (not checked) into its FilenameInfo positions.
  static void GetPlatformFilenameInfo(FilenameInfo& result, const char* name);
  /// Joins the checked name to base (null: the current directory) and cleans "." and "..".
  static bool GetAbsoluteFilename(char* result, std::size_t resultSize, const char* baseDir,
                                  const char* name, bool trailingSlash);
  /// The canonical absolute path (links resolved); the name is not checked.
  static bool Realpath(char* result, std::size_t resultSize, const char* name);
  /// Sets the permission bits.
  static bool Chmod(const char* name, int mode);
  /// Sets the owner to the named user; the group stays.
  static bool Chown(const char* name, const char* userName);
  /// Sets the group to the named group; the owner stays.
  static bool Chgrp(const char* name, const char* groupName);
  /// Copies a regular file with its mode, owner and modification time; false if any data is lost.
  static bool Copy(const char* source, const char* destination);
  /// Renames, or copies and removes the source.
  static bool Move(const char* source, const char* destination);
  /// Removes a file or link, never a directory.
  static bool Delete(const char* name);
  /// Delete through the safe-path rules: the name check, then SafePath::Remove.
  static bool DeleteSafe(const char* name);
  /// The status of the entry itself through the safe-path rules, after the name check.
  static bool StatSafe(struct stat& result, const char* name);
  /// The status of the path, or of a link itself with noFollow.
  static bool Stat(struct stat& result, const char* name, bool noFollow);
  /// True when the path (links followed) exists.
  static bool Exists(const char* name);
  /// Creates linkPath pointing to target; neither is checked.
  static bool Symlink(const char* linkPath, const char* target);
  /// The link's target with its NUL; false when it does not fit.
  static bool Readlink(char* result, std::size_t resultSize, const char* linkPath);
  /// Sets access and modification times from microseconds since 1970 (null keeps the second).
  static bool SetFileTimes(const char* name, const std::uint64_t* creation,
                           const std::uint64_t* lastAccess, const std::uint64_t* lastUpdate);
  /// Reads the whole file into a new buffer (no NUL added); the caller releases it with
  /// delete[], or through freeFunc when it passed an allocContext.
  static bool LoadEntireFile(const char* name, char*& result, std::size_t& bytesRead,
                             void* allocContext = nullptr, MallocFunc mallocFunc = nullptr,
                             FreeFunc freeFunc = nullptr);

 private:
  bool OpenLongName(const char* name, int flags, ShareType share, int mode);
  bool OpenCheckedName(const char* checked, int flags, ShareType share, int mode);
  bool OpenSafeLongName(const char* name, int flags, ShareType share, int mode,
                        const Creator& creator);
  bool OpenSafeChecked(const char* checked, int flags, ShareType share, int mode,
                       const Creator& creator);
  bool SetAccess(int flags);
  bool FinishOpen();

  int MxFd;
  bool MxRead;
  bool MxWrite;
  std::size_t MxCurrPos;
  std::size_t MxMaxPos;
};

/// One directory stream, and directory creation and removal.
class Dir {
 public:
  /// A closed object.
  Dir();
  /// Closes the stream if one is open.
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  /// Resolves the name against the current directory and opens its stream.
  bool Open(const char* name);
  /// The next entry's name with its NUL; an entry that does not fit is skipped. At the end the
  /// stream is closed and false returned.
  bool Read(char* result, std::size_t resultSize);
  /// False when nothing is open.
  bool Close();

  /// The current working directory.
  static bool Getcwd(char* result, std::size_t resultSize);
  /// Creates the directory, first its missing parents with createParents; an existing one fails.
  static bool Mkdir(const char* name, int mode, bool createParents);
  /// Removes the directory, with recursive first everything below it (links not followed).
  static bool Rmdir(const char* name, bool recursive);

 private:
  static void Rmdir_RecurseInternal(char (&path)[8192], std::size_t length);

  DIR* MxDir;
};

}  // namespace UTF8
}  // namespace Lintara

#endif
