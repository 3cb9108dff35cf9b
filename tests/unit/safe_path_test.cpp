// The component walk and the regular-file rule, on a scratch tree that mixes directories only
// root controls with ones another user can change.
#include "support/safe_path.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using Lintara::UTF8::Creator;
using Lintara::UTF8::kLeafSize;
using Lintara::UTF8::SafePath;

// Serves as both user and group number. chown takes plain numbers, so no account entry has to
// exist for it.
constexpr uid_t kNobody = 65534;

// Callback for nftw. remove() unlinks files, links, FIFOs and sockets and calls rmdir on
// directories, so one call covers every entry type in the tree. Its -1 on failure is passed on,
// and a nonzero return ends the walk at that entry.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Under /tmp (itself writable by everyone): root/ is root's alone, user/ belongs to nobody,
// open/ is root's but writable by everyone, locked/ belongs to another user and is closed to
// nobody. /etc-like targets live in root/target/.
class SafePathTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body but still run TearDown. If mkdtemp
  // itself fails, base_ is still empty and the walk there finds nothing to remove.
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array. The directory it
    // makes has mode 0700.
    char templ[] = "/tmp/corvane_safe_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base_ = templ;
    ::umask(022);
    // A parent has to come before its child because mkdir makes one level. Under the umask 022 the
    // mode 0755 is kept, but 0777 would come out as 0755, which is why open/ gets its mode from a
    // separate chmod.
    for (const char* sub : {"root", "root/target", "user", "open", "locked"})
      ASSERT_EQ(::mkdir(Path(sub).c_str(), 0755), 0) << sub;
    ::chmod(Path("open").c_str(), 0777);
    // Giving directories away needs root. Otherwise they all stay with the user running the tests,
    // and the tests that depend on foreign owners skip themselves.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(Path("user").c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(Path("locked").c_str(), 4242, 4242), 0);
    }
    // The chown above covered the directories alone. These files are created afterwards and belong
    // to whoever runs the test, even the one inside user/.
    Put("root/target/secret", "root only\n");
    Put("root/plain", "plain\n");
    Put("user/plain", "user\n");
    // user/link and root/link have the same target and differ in the directory that holds them.
    // user/last points at a file, so it is a link in last position rather than in the middle of a
    // path.
    ASSERT_EQ(::symlink(Path("root/target").c_str(), Path("user/link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("root/target").c_str(), Path("root/link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("root/target/secret").c_str(), Path("user/last").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("user/fifo").c_str(), 0666), 0);
    MakeSocket(Path("user/socket"));
  }
  // FTW_DEPTH reports a directory after its contents, so it is empty when rmdir reaches it.
  // FTW_PHYS reports links as links instead of walking through them. 16 is the most directories
  // nftw keeps open at once.
  void TearDown() override { ::nftw(base_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  // The result is a temporary. Path(x).c_str() is valid until the end of the full expression, so
  // it may be passed straight to a call but not kept in a pointer.
  std::string Path(const std::string& name) const { return base_ + "/" + name; }

  // A failed ASSERT returns from this helper, not from its caller, which carries on with the
  // failure recorded.
  void Put(const std::string& name, const std::string& content) const {
    const int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  // bind creates the file-system entry, and closing the descriptor does not remove it. That
  // leftover entry is what the tests open.
  static void MakeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating null that strcpy writes. A typical path here,
    // 24 bytes of base plus "/user/socket", takes 36.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  std::string base_;
};

// Some refusals would not come from a plain open(): the kernel opens a directory for reading,
// opens a FIFO for reading with O_NONBLOCK, and accepts O_TRUNC. Those rows therefore pin checks
// that SafePath adds itself.
TEST_F(SafePathTest, OpensOnlyRegularFilesReachedWithoutAnUntrustedLink) {
  struct Case {
    const char* name;
    int flags;
    int wantErrno;  // 0: opens
    const char* why;
  } const cases[] = {
      {"root/plain", O_RDONLY, 0, "a regular file"},
      {"user/plain", O_RDWR, 0, "a regular file in the user's directory"},
      {"user/missing", O_RDONLY, ENOENT, "missing, and not to be created"},
      {"user/last", O_RDONLY, ELOOP, "a link as the last component is never followed"},
      {"user/link/secret", O_WRONLY, ELOOP, "a link in a directory the user can change"},
      {"user/fifo", O_WRONLY, ENXIO, "a FIFO would block the open"},
      {"user/fifo", O_RDONLY, ENXIO, "a FIFO is refused for reading too"},
      {"user/socket", O_RDONLY, ENXIO, "a socket"},
      {"user", O_RDONLY, EISDIR, "a directory"},
      {"user/plain/x", O_RDONLY, ENOTDIR, "a file as a middle component"},
      {"root/plain", O_WRONLY | O_TRUNC, EINVAL, "truncation only after locking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    // Cleared for each case so that a value left by an earlier one cannot satisfy the comparison
    // below.
    errno = 0;
    const int fd = SafePath::Open(Path(c.name).c_str(), c.flags, 0644, Creator{});
    if (c.wantErrno == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
      // No row asks for either flag: the descriptor must come back blocking, yet closed on exec.
      // If the open failed, fcntl returns -1, which has all bits set, so this line fails as well.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno) << std::strerror(errno);
    }
    if (fd >= 0)
      ::close(fd);
  }
}

TEST_F(SafePathTest, FollowsLinksOnlyWhileEveryDirectorySoFarIsRoots) {
  // /proc/self is a link in a directory only root controls.
  const int proc = SafePath::Open("/proc/self/status", O_RDONLY, 0, Creator{});
  EXPECT_GE(proc, 0) << std::strerror(errno);
  if (proc >= 0)
    ::close(proc);
  // The scratch tree hangs below /tmp, which everyone can write: no link below it is followed,
  // not even one in a directory of root's own.
  errno = 0;
  EXPECT_EQ(SafePath::Open(Path("root/link/secret").c_str(), O_RDONLY, 0, Creator{}), -1);
  EXPECT_EQ(errno, ELOOP);
  bool trusted = true;
  char leaf[kLeafSize];
  // The path is split into an open directory and a last name: here a descriptor for /etc and
  // "passwd" in leaf.
  const int dir = SafePath::OpenParent("/etc/passwd", leaf, trusted);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(trusted);
  EXPECT_STREQ(leaf, "passwd");
  ::close(dir);
  // user/x does not exist, and the call must still succeed: the last component is not required to
  // be there. trusted is still true from the call above, so a false afterwards was set by this
  // one.
  const int user = SafePath::OpenParent(Path("user/x").c_str(), leaf, trusted);
  ASSERT_GE(user, 0);
  EXPECT_FALSE(trusted);
  ::close(user);
}

// The working directory belongs to the whole process. Both results and errno are therefore saved
// first and the old directory restored before any of them is checked; a failed check cannot leave
// later tests in a directory that TearDown deletes.
TEST_F(SafePathTest, RelativePathsWalkFromTheCurrentDirectorysName) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(Path("user").c_str()), 0);
  const int plain = SafePath::Open("plain", O_RDONLY, 0, Creator{});
  errno = 0;
  const int linked = SafePath::Open("link/secret", O_RDONLY, 0, Creator{});
  const int error = errno;
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_GE(plain, 0);
  EXPECT_EQ(linked, -1);
  EXPECT_EQ(error, ELOOP);
  if (plain >= 0)
    ::close(plain);
}

// Who makes a file for the service's user, and whose it is: root itself in its own directories
// and in the user's (given to the user there), a helper with the user's file-system identity in
// anyone else's, so that the kernel refuses what the user could not do.
TEST_F(SafePathTest, CreatesForTheServicesUserWhereRootDoesNotControlTheDirectory) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to switch users";
  // mkdir's mode is cut by the umask (0777 becomes 0755, 0775 becomes 0755), so chmod sets the
  // real one. The group 4243 differs from the user's own, which shows whether a new file took its
  // group from the directory.
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(::chown(Path("shared").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(Path("grouped").c_str(), 0775), 0);
  ASSERT_EQ(::chown(Path("grouped").c_str(), kNobody, 4243), 0);
  ASSERT_EQ(::chmod(Path("grouped").c_str(), 02775), 0);
  const Creator nobody{kNobody, kNobody, nullptr};
  struct Case {
    const char* name;
    int wantErrno;
    uid_t wantOwner;
    gid_t wantGroup;
    const char* why;
  } const cases[] = {
      {"user/new", 0, kNobody, kNobody, "the user's own directory: given to the user"},
      {"grouped/new", 0, kNobody, 4243, "the user's, set-group-ID: the directory's group"},
      {"open/new", 0, 0, 0, "root's, writable by everyone: root's own file"},
      {"root/new", 0, 0, 0, "root's alone: root creates it"},
      {"shared/new", 0, kNobody, kNobody, "a stranger's the user may write: the user's file"},
      {"locked/new", EACCES, 0, 0, "the user may not write there, so neither may root for them"},
  };
  // shared/ and locked/ both belong to 4242. Mode 0777 lets the user write in the first, while
  // 0755 leaves others r-x in the second, hence EACCES. The owner and group in that last row are
  // not looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    errno = 0;
    const int fd = SafePath::Open(Path(c.name).c_str(), O_WRONLY | O_CREAT, 0640, nobody);
    if (c.wantErrno != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno) << std::strerror(errno);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_uid, c.wantOwner);
    EXPECT_EQ(status.st_gid, c.wantGroup);
    // The umask 022 takes nothing from 0640, so the requested mode must arrive unchanged.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // The descriptor is root's: it writes even where the owner's mode would not let others.
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  // O_EXCL holds whoever creates.
  for (const char* name : {"user/new", "shared/new", "open/new"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(SafePath::Open(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640, nobody), -1);
    EXPECT_EQ(errno, EEXIST);
  }
}

// A file that is already there, in a directory someone else controls, is written only when it
// is root's or the service user's, where the caller asks for that (the log, the output); a
// stranger's pre-made file must not receive root's writes.
TEST_F(SafePathTest, WritesAFoundFileOnlyWhenItsOwnerIsRootOrTheUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to own files for others";
  // Put creates as root, so open/roots needs no chown; the other three are then given away.
  Put("open/roots", "");
  Put("open/users", "");
  Put("open/strangers", "");
  Put("root/strangers", "");
  ASSERT_EQ(::chown(Path("open/users").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(Path("open/strangers").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(Path("root/strangers").c_str(), 4242, 4242), 0);
  Creator owners{kNobody, kNobody, nullptr};
  owners.ownersOnly = true;
  struct Case {
    const char* name;
    int flags;
    bool ownersOnly;
    int wantErrno;
    const char* why;
  } const cases[] = {
      {"open/roots", O_WRONLY | O_APPEND, true, 0, "root's"},
      {"open/users", O_WRONLY | O_APPEND, true, 0, "the service user's"},
      {"open/strangers", O_WRONLY | O_APPEND, true, EPERM, "a stranger's, to be written"},
      {"open/strangers", O_WRONLY | O_CREAT, false, 0, "a stranger's, the caller does not ask"},
      {"open/strangers", O_RDONLY, true, 0, "a stranger's, only read"},
      {"root/strangers", O_WRONLY, true, 0, "placed by root in its own directory"},
  };
  // root/strangers passes although its path runs through /tmp, so the owner check goes by the
  // directory holding the file, not by the whole path. The link rule differs: there one directory
  // open to others spoils everything below it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    Creator creator = owners;
    creator.ownersOnly = c.ownersOnly;
    errno = 0;
    const int fd = SafePath::Open(Path(c.name).c_str(), c.flags, 0644, creator);
    if (c.wantErrno == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno) << std::strerror(errno);
    }
    if (fd >= 0)
      ::close(fd);
  }
}

TEST_F(SafePathTest, RefusesToWriteAFileWithASecondNameInAUsersDirectory) {
  // Both names now lead to one inode with a link count of 2. No symbolic link is on the path, so
  // the link checks would not notice that a write to user/hard changes root's file.
  ASSERT_EQ(::link(Path("root/target/secret").c_str(), Path("user/hard").c_str()), 0);
  errno = 0;
  EXPECT_EQ(SafePath::Open(Path("user/hard").c_str(), O_WRONLY, 0, Creator{}), -1);
  EXPECT_EQ(errno, EMLINK);
  const int reader = SafePath::Open(Path("user/hard").c_str(), O_RDONLY, 0, Creator{});
  EXPECT_GE(reader, 0);
  if (reader >= 0)
    ::close(reader);
}

TEST_F(SafePathTest, RemovesEntriesNotWhatTheyPointAt) {
  EXPECT_TRUE(SafePath::Remove(Path("user/last").c_str()));
  EXPECT_TRUE(SafePath::Remove(Path("user/fifo").c_str()));
  EXPECT_EQ(::access(Path("root/target/secret").c_str(), F_OK), 0);
  errno = 0;
  // Here the link is a middle component, so removing would delete the file in root/target/ instead
  // of an entry in user/.
  EXPECT_FALSE(SafePath::Remove(Path("user/link/secret").c_str()));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(::access(Path("root/target/secret").c_str(), F_OK), 0);
  EXPECT_FALSE(SafePath::Remove(Path("user").c_str()));
  EXPECT_EQ(::access(Path("user").c_str(), F_OK), 0);
}

TEST_F(SafePathTest, StatAndExistsLookAtTheEntryItself) {
  // Stat must describe the link user/last itself; following it would report a regular file.
  struct stat status;
  ASSERT_TRUE(SafePath::Stat(Path("user/last").c_str(), status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_FALSE(SafePath::Stat(Path("user/link/secret").c_str(), status));
  EXPECT_TRUE(SafePath::Exists(Path("user/fifo").c_str()));
  EXPECT_TRUE(SafePath::Exists(Path("user/last").c_str()));
  EXPECT_FALSE(SafePath::Exists(Path("user/missing").c_str()));
}

TEST_F(SafePathTest, RenamesWithinTheDirectoriesReached) {
  EXPECT_TRUE(SafePath::Rename(Path("user/plain").c_str(), Path("user/moved").c_str()));
  EXPECT_EQ(::access(Path("user/moved").c_str(), F_OK), 0);
  errno = 0;
  // The source exists after the first rename, so the link in the destination path is what must
  // cause the refusal. The last check looks in the link's real target to confirm that nothing
  // arrived there.
  EXPECT_FALSE(SafePath::Rename(Path("user/moved").c_str(), Path("user/link/moved").c_str()));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(::access(Path("root/target/moved").c_str(), F_OK), 0);
}

}  // namespace
