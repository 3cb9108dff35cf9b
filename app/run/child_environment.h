// The environment the service's child starts with: made afresh before each start from what is
// fixed for the run, the environment file (read as root, through the safe-open layer) and the
// configured pairs, a later value of a name replacing an earlier one.
#ifndef CORVANE_APP_RUN_CHILD_ENVIRONMENT_H
#define CORVANE_APP_RUN_CHILD_ENVIRONMENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/utf8_file_dir.h"

/// The most an environment file (or a locale file) may hold.
constexpr std::size_t kEnvironmentFileBytes = 64 * 1024;

/// What one line of an environment file is.
enum class EnvironmentLine {
  Entry,  ///< NAME=VALUE; the line now holds it, its quotes taken away
  Skip,   ///< blank, or a comment
  Bad,    ///< anything else
};

/// Reads one line (without its line end) in place: NAME=VALUE, a VALUE wholly in single or double
/// quotes taken literally without them; blank lines and lines beginning with '#' are skipped.
EnvironmentLine ParseEnvironmentLine(char* line);

/// A list of NAME=VALUE entries in which a name appears once: setting a name again replaces its
/// value where it stood. Holds pointers; what they point to must outlive the list's use.
class EnvironmentList {
 public:
  explicit EnvironmentList(std::size_t capacity);
  /// Sets entry ("NAME=VALUE"); false when the list is full.
  bool Set(char* entry);
  /// Removes the entry of name, if any.
  void Remove(const char* name);
  std::size_t Count() const { return count_; }
  /// Null-terminated, as execve takes it.
  char* const* Entries() const { return entries_.get(); }

 private:
  std::unique_ptr<char*[]> entries_;
  std::size_t capacity_;
  std::size_t count_ = 0;
};

/// How the child's environment is made, fixed for the run.
struct EnvironmentPlan {
  bool inherit = false;           ///< start from the supervisor's own environment
  char* const* fixed = nullptr;   ///< then these, in order (null-terminated, or null)
  const char* envFile = nullptr;  ///< then this file's entries, read at every start (null: none)
  char* const* pairs = nullptr;   ///< then these (null-terminated, or null)
  char* last = nullptr;           ///< then this one entry, over any of the same name (or null)
};

/// True for the names that describe descriptors the child does not have (the journal's stream,
/// the notify socket, passed sockets, the invocation): never inherited.
bool IsDescriptorVariable(const char* entry);

/// Makes the environment for each start of the child.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const EnvironmentPlan& plan) : plan_(plan) {}
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  /// The environment for the next start, valid until the next call. What the file's reading
  /// found wrong is logged once for each version of the file.
  char* const* Build(Lintara::UTF8::File& log);

 private:
  bool ReadEnvFile(Lintara::UTF8::File& log);
  void Note(Lintara::UTF8::File& log, const char* message);

  const EnvironmentPlan plan_;
  std::unique_ptr<EnvironmentList> list_;
  std::unique_ptr<char[]> fileText_;
  std::size_t fileLength_ = 0;
  // The version of the file whose problems were last logged: its inode, time and size, or the
  // error that kept it from being read.
  std::uint64_t loggedInode_ = 0;
  std::int64_t loggedMtimeNs_ = -1;
  std::int64_t loggedSize_ = -1;
  int loggedError_ = 0;
  bool logLines_ = false;  // this version's lines have not been judged aloud yet
};

/// Reads a NAME=VALUE file (an environment file, a locale file) through the safe-open layer as
/// root: a regular file with one name, at most kEnvironmentFileBytes. text gets its bytes and a
/// NUL; false with errno set (EFBIG when too large, EMLINK for more than one name).
bool LoadEnvironmentFile(const char* path, std::unique_ptr<char[]>& text, std::size_t& length,
                         struct stat* status = nullptr);

#endif
