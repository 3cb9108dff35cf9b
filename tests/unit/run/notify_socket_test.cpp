// The readiness socket: the messages' grammar as a table, and the real socket in a directory
// of its own, written to from this process and from children under other accounts.
#include "app/run/notify_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/sha256.h"

namespace {

using namespace std::string_literals;

// The news as one line, so that a case shows all of what differs at once.
std::string Describe(const NotifyNews& news) {
  std::ostringstream text;
  if (news.ready)
    text << " ready";
  if (news.reloading)
    text << " reloading";
  if (news.readyAfterReloading)
    text << " readyAfterReloading";
  if (news.stopping)
    text << " stopping";
  if (news.statusChanged)
    text << " status=[" << news.statusText << "]";
  if (news.extend)
    text << " extend=" << news.extendUsec;
  if (news.foreign != 0)
    text << " foreign=" << news.foreign;
  if (news.dropped != 0)
    text << " dropped=" << news.dropped;
  return text.str().empty() ? "" : text.str().substr(1);
}

std::string Parsed(const std::string& message, bool& ok) {
  NotifyNews news;
  ok = ParseNotifyMessage(message.data(), message.size(), news);
  return Describe(news);
}

TEST(NotifyMessage, Assignments) {
  struct Case {
    std::string text;
    bool ok;
    const char* want;  // the news, as Describe writes it
  } cases[] = {
      {"READY=1", true, "ready"},
      {"READY=0", true, ""},
      {"READY=yes", true, ""},  // only the value 1 counts
      {"READY=1 ", true, ""},   // nor with a blank after it
      {"ready=1", true, ""},    // names are upper case
      {"READY=1\n", true, "ready"},
      {"\n\nREADY=1\n\n", true, "ready"},
      {"", true, ""},
      {"STATUS=Starting\nREADY=1\nMAINPID=42", true, "ready status=[Starting]"},
      {"RELOADING=1\nREADY=1", true, "ready reloading readyAfterReloading"},
      {"READY=1\nRELOADING=1", true, "ready reloading"},  // ready, then a reload that goes on
      {"RELOADING=1\nREADY=1\nRELOADING=1", true, "ready reloading"},  // and another reload
      {"RELOADING=0\nREADY=1", true, "ready"},
      {"STOPPING=1", true, "stopping"},
      {"STOPPING=2", true, ""},
      {"STATUS=a\nSTATUS=b", true, "status=[b]"},
      {"STATUS=", true, "status=[]"},
      {"STATUS=x=y", true, "status=[x=y]"},
      // Kept as they came: whoever shows the text escapes them.
      {"STATUS=a\tb\x1b[31mc\x7f\r", true, "status=[a\tb\x1b[31mc\x7f\r]"},
      {"STATUS=\xff\xfe", true, "status=[\xff\xfe]"},
      {"EXTEND_TIMEOUT_USEC=5000000", true, "extend=5000000"},
      {"EXTEND_TIMEOUT_USEC=0", true, "extend=0"},
      {"EXTEND_TIMEOUT_USEC=18446744073709551615", true, "extend=18446744073709551615"},
      {"EXTEND_TIMEOUT_USEC=1\nEXTEND_TIMEOUT_USEC=2", true, "extend=2"},
      {"WATCHDOG=1\nFDSTORE=1\nX_MINE=\n=1\nBARRIER=1", true, ""},  // names not acted on
      {"READY=1\0"s, false, ""},                                    // a NUL byte
      {"EXTEND_TIMEOUT_USEC=18446744073709551616", false, ""},      // past 64 bits
      {"EXTEND_TIMEOUT_USEC=", false, ""},                          // no digits
      {"EXTEND_TIMEOUT_USEC=-5", false, ""},                        // a sign
      {"EXTEND_TIMEOUT_USEC=+5", false, ""},                        // a sign
      {"EXTEND_TIMEOUT_USEC= 5", false, ""},                        // a blank
      {"EXTEND_TIMEOUT_USEC=5s", false, ""},                        // a unit
      {"EXTEND_TIMEOUT_USEC=0x10", false, ""},                      // not decimal
      {"READY=1\nhello", false, ""},  // a line without '=': nothing of the message counts
      {"READY", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool ok = false;
    EXPECT_EQ(Parsed(c.text, ok), c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(NotifyMessage, NewsAddsUpOverMessages) {
  NotifyNews news;
  const std::string messages[] = {"RELOADING=1", "STATUS=reloading", "READY=1\nSTATUS=done"};
  for (const std::string& message : messages)
    ASSERT_TRUE(ParseNotifyMessage(message.data(), message.size(), news)) << message;
  EXPECT_EQ(Describe(news), "ready reloading readyAfterReloading status=[done]");
  EXPECT_TRUE(news.Any());

  // A malformed message leaves all of it as it was, even the lines before the bad one.
  const std::string bad = "STOPPING=1\nSTATUS=gone\nnonsense";
  EXPECT_FALSE(ParseNotifyMessage(bad.data(), bad.size(), news));
  EXPECT_EQ(Describe(news), "ready reloading readyAfterReloading status=[done]");

  NotifyNews counts;
  counts.foreign = 2;
  counts.dropped = 1;
  EXPECT_FALSE(counts.Any());  // what was dropped is nothing to act on
}

TEST(NotifyMessage, StatusIsCutBeforeACharacterThatDoesNotFit) {
  struct Case {
    std::size_t asciiBefore;
    std::string tail;
    std::size_t kept;  // bytes of the whole text kept
  } cases[] = {
      {256, "", 256},
      {300, "", 256},
      {254, "\xc3\xa9", 256},               // é ends at the limit
      {255, "\xc3\xa9", 255},               // é would be split
      {253, "\xe2\x82\xac", 256},           // € ends at the limit
      {254, "\xe2\x82\xac", 254},           // € would be split after its first byte
      {255, "\xe2\x82\xac", 255},           // or after its second
      {252, "\xf0\x9f\x98\x80", 256},       // a four-byte character ends at the limit
      {253, "\xf0\x9f\x98\x80", 253},       // would be split
      {255, "\xf0\x9f\x98\x80zz", 255},     // would be split, more after it
      {250, std::string(10, '\x80'), 253},  // stray continuation bytes: three given back at most
  };
  for (const Case& c : cases) {
    const std::string status = std::string(c.asciiBefore, 'a') + c.tail;
    SCOPED_TRACE(std::to_string(c.asciiBefore) + " then " + std::to_string(c.tail.size()));
    const std::string message = "STATUS=" + status;
    NotifyNews news;
    ASSERT_TRUE(ParseNotifyMessage(message.data(), message.size(), news));
    EXPECT_EQ(std::string(news.statusText), status.substr(0, c.kept));
  }
}

TEST(NotifyMessage, PathHasTheNamesDigest) {
  char path[kNotifyPathSize];
  char digest[65];
  for (const std::string& name : {std::string("web"), std::string(400, 'n'), std::string("")}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(NotifySocketPath(kNotifyDirectory, name.c_str(), path));
    Lintara::Digest::Sha256::HexDigest(name.c_str(), digest);
    EXPECT_EQ(std::string(path), std::string(kNotifyDirectory) + "/" + digest);
  }
  // The longest directory whose paths fit sun_path, and one byte more.
  const std::string longest(kNotifyPathSize - 1 - 1 - 64, 'd');
  EXPECT_TRUE(NotifySocketPath(longest.c_str(), "web", path));
  EXPECT_EQ(std::strlen(path), kNotifyPathSize - 1);
  EXPECT_FALSE(NotifySocketPath((longest + "d").c_str(), "web", path));
  EXPECT_STREQ(path, "");
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  while (dir != nullptr && readdir(dir) != nullptr)
    ++count;
  if (dir != nullptr)
    closedir(dir);
  return count;
}

// Sends text to path as one datagram from a socket of its own, with fds passed beside it;
// false with errno when it cannot.
bool SendTo(const std::string& path, const std::string& text, const std::vector<int>& fds = {}) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return false;
  const int room = 1 << 20;  // room for the large datagrams (capped by the kernel, enough)
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  iovec bytes = {const_cast<char*>(text.data()), text.size()};
  msghdr message = {};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  std::vector<unsigned char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  const bool sent = sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  errno = error;
  return sent;
}

// What a child that took on uid, gid and (as its only supplementary group) group did with its
// send, and the child's pid.
struct ChildSend {
  bool sent = false;
  int error = 0;
  pid_t pid = 0;
};

// Sends text from a child that has become another account and has exited by the time this
// returns, as a `systemd-notify --ready` of the service's would have.
ChildSend SendAs(const std::string& path, uid_t uid, gid_t gid, gid_t group,
                 const std::string& text) {
  ChildSend result;
  result.pid = fork();
  if (result.pid == 0) {
    if (setgroups(1, &group) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
      _exit(100);
    _exit(SendTo(path, text) ? 0 : errno);
  }
  int status = 0;
  waitpid(result.pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 101;
  result.sent = code == 0;
  result.error = code;
  return result;
}

class NotifySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to give the socket to another user";
    char pattern[] = "/tmp/corvane-notify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    // Root's and closed to writers but root, as /run is; others may pass through to send.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    dir_ = base_ + "/notify";
  }
  void TearDown() override {
    socket_.Remove();
    if (!base_.empty())
      nftw(base_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  bool Open(uid_t uid = kNobody, gid_t gid = kNobody) {
    return socket_.Open(dir_.c_str(), "web", uid, gid);
  }
  std::string Path() const {
    char path[kNotifyPathSize];
    NotifySocketPath(dir_.c_str(), "web", path);
    return path;
  }
  std::string Drained(pid_t child, uid_t serviceUid) {
    NotifyNews news;
    socket_.Drain(child, serviceUid, news);
    return Describe(news);
  }

  static constexpr uid_t kNobody = 65534;
  std::string base_;
  std::string dir_;
  NotifySocket socket_;
};

TEST_F(NotifySocketTest, FileIsRootsWithTheServicesGroup) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    gid_t group;
  } cases[] = {
      {kNobody, kNobody, 0660, kNobody},
      {1000, 100, 0660, 100},
      {0, 0, 0600, 0},
      {0, 100, 0600, 0},  // a root service's group gets no way in
  };
  // Neither a strict nor an open umask changes what the file gets.
  for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.uid) + " umask " + std::to_string(mask));
      const mode_t old = umask(mask);
      const bool opened = Open(c.uid, c.gid);
      umask(old);
      ASSERT_TRUE(opened) << socket_.Reason() << ": " << std::strerror(errno);
      EXPECT_STREQ(socket_.Reason(), "");
      EXPECT_EQ(std::string(socket_.Path()), Path());
      EXPECT_GE(socket_.Fd(), 0);
      EXPECT_EQ(fcntl(socket_.Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(fcntl(socket_.Fd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
      struct stat file;
      ASSERT_EQ(lstat(Path().c_str(), &file), 0);
      EXPECT_TRUE(S_ISSOCK(file.st_mode));
      EXPECT_EQ(file.st_mode & 07777, c.mode);
      EXPECT_EQ(file.st_uid, 0u);
      EXPECT_EQ(file.st_gid, c.group);
      struct stat dir;
      ASSERT_EQ(lstat(dir_.c_str(), &dir), 0);
      EXPECT_EQ(dir.st_mode & 07777, 0755u);  // the service passes through it
      socket_.Remove();
      EXPECT_NE(lstat(Path().c_str(), &file), 0);
      EXPECT_STREQ(socket_.Path(), "");
      EXPECT_EQ(socket_.Fd(), -1);
      rmdir(dir_.c_str());
    }
  }
}

TEST_F(NotifySocketTest, MakesTheParentDirectoryToo) {
  dir_ = base_ + "/corvane/notify";
  const mode_t old = umask(077);
  const bool opened = Open();
  umask(old);
  ASSERT_TRUE(opened) << socket_.Reason();
  struct stat parent;
  ASSERT_EQ(lstat((base_ + "/corvane").c_str(), &parent), 0);
  EXPECT_TRUE(S_ISDIR(parent.st_mode));
  EXPECT_EQ(parent.st_mode & 07777, 0755u);
  EXPECT_EQ(parent.st_uid, 0u);
}

TEST_F(NotifySocketTest, ClosingLeavesTheFileRemoveTakesIt) {
  {
    NotifySocket other;
    ASSERT_TRUE(other.Open(dir_.c_str(), "web", kNobody, kNobody)) << other.Reason();
  }
  struct stat file;
  EXPECT_EQ(lstat(Path().c_str(), &file), 0);
}

TEST_F(NotifySocketTest, ThisProcessCountsByItsPid) {
  ASSERT_TRUE(Open()) << socket_.Reason();
  ASSERT_TRUE(SendTo(Path(), "READY=1")) << std::strerror(errno);
  EXPECT_EQ(Drained(getpid(), kNobody), "ready");
  // The same root sender while the child is another process: not the service's.
  ASSERT_TRUE(SendTo(Path(), "READY=1")) << std::strerror(errno);
  EXPECT_EQ(Drained(getpid() + 1, kNobody), "foreign=1");
  EXPECT_EQ(Drained(getpid(), kNobody), "");  // nothing was left
}

TEST_F(NotifySocketTest, OtherAccountsCountByUid) {
  struct Case {
    const char* why;
    uid_t uid;
    gid_t group;
    bool sent;
    const char* want;
  } cases[] = {
      {"the service's account, exited before the read", kNobody, kNobody, true, "ready"},
      {"another account of the service's group", kNobody - 1, kNobody, true, "foreign=1"},
      {"an account outside the group", kNobody - 1, kNobody - 1, false, ""},
  };
  ASSERT_TRUE(Open(kNobody, kNobody)) << socket_.Reason();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ChildSend send = SendAs(Path(), c.uid, c.group, c.group, "READY=1");
    EXPECT_EQ(send.sent, c.sent) << send.error;
    if (!c.sent) {
      EXPECT_EQ(send.error, EACCES);
    }
    // The child that counts is this process, not the sender: only the uid lets it in.
    EXPECT_EQ(Drained(getpid(), kNobody), c.want);
  }
}

TEST_F(NotifySocketTest, RootServiceSocketIsRootsAlone) {
  ASSERT_TRUE(Open(0, 0)) << socket_.Reason();
  const ChildSend send = SendAs(Path(), kNobody, 0, 0, "READY=1");
  EXPECT_FALSE(send.sent);
  EXPECT_EQ(send.error, EACCES);
  ASSERT_TRUE(SendTo(Path(), "READY=1"));
  EXPECT_EQ(Drained(getpid() + 1, 0), "ready");  // root's uid is the service's
}

TEST_F(NotifySocketTest, LeftoverSocketIsReplaced) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  const int old = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, Path().c_str());
  ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(old);  // as a supervisor that was killed leaves it
  ASSERT_TRUE(Open()) << socket_.Reason() << ": " << std::strerror(errno);
  ASSERT_TRUE(SendTo(Path(), "READY=1")) << std::strerror(errno);
  EXPECT_EQ(Drained(getpid(), kNobody), "ready");
}

TEST_F(NotifySocketTest, SomethingElseAtTheNameIsLeftAlone) {
  const std::string target = base_ + "/target";
  std::ofstream(target) << "kept";
  enum Kind { File, Link, Directory, Fifo };
  for (const Kind kind : {File, Link, Directory, Fifo}) {
    SCOPED_TRACE(kind);
    mkdir(dir_.c_str(), 0755);
    const std::string path = Path();
    if (kind == File) {
      std::ofstream(path) << "kept";
    } else if (kind == Link) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (kind == Directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    EXPECT_FALSE(Open());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_STREQ(socket_.Reason(), "something else has its name");
    EXPECT_EQ(socket_.Fd(), -1);
    EXPECT_STREQ(socket_.Path(), "");

    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::ostringstream content;
    content << std::ifstream(kind == File ? path : target).rdbuf();
    EXPECT_EQ(content.str(), "kept");
    nftw(path.c_str(), RemoveEntry, 4, FTW_DEPTH | FTW_PHYS);
  }
}

TEST_F(NotifySocketTest, DirectoryOthersCouldChangeIsRefused) {
  struct Case {
    const char* why;
    mode_t mode;
    uid_t owner;
    bool link;  // the directory's name is a link to a good directory
    int error;
  } cases[] = {
      {"writable by all", 01777, 0, false, EPERM},
      {"writable by its group", 0775, 0, false, EPERM},
      {"another account's", 0755, kNobody, false, EPERM},
      {"a link", 0755, 0, true, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string real = base_ + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(chown(real.c_str(), c.owner, 0), 0);
    if (c.link)
      ASSERT_EQ(symlink(real.c_str(), dir_.c_str()), 0);
    else
      ASSERT_EQ(rename(real.c_str(), dir_.c_str()), 0);
    EXPECT_FALSE(Open());
    EXPECT_EQ(errno, c.error);
    EXPECT_STRNE(socket_.Reason(), "");
    struct stat file;
    EXPECT_NE(lstat(Path().c_str(), &file), 0);  // nothing was made in it
    EXPECT_NE(lstat((real + Path().substr(dir_.size())).c_str(), &file), 0);
    nftw(dir_.c_str(), RemoveEntry, 4, FTW_DEPTH | FTW_PHYS);
    rmdir(real.c_str());
  }
}

TEST_F(NotifySocketTest, TooLargeMessagesAreDroppedTheNextCounts) {
  struct Case {
    std::size_t size;
    const char* want;
  } cases[] = {
      {kNotifyMessageMax, "ready status=[xxxx]"},
      {kNotifyMessageMax + 1, "ready dropped=1"},
      {64 * 1024, "ready dropped=1"},
  };
  ASSERT_TRUE(Open()) << socket_.Reason();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A well-formed message, dropped only for its size; its status has four bytes and then
    // newlines to fill it out.
    std::string large = "STATUS=xxxx";
    large.resize(c.size, '\n');
    ASSERT_TRUE(SendTo(Path(), large)) << std::strerror(errno);
    ASSERT_TRUE(SendTo(Path(), "READY=1"));
    EXPECT_EQ(Drained(getpid(), kNobody), c.want);
  }
}

TEST_F(NotifySocketTest, PassedDescriptorsAreClosed) {
  ASSERT_TRUE(Open()) << socket_.Reason();
  for (const bool fromService : {true, false}) {
    SCOPED_TRACE(fromService);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
      fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(SendTo(Path(), "READY=1", fds)) << std::strerror(errno);
    for (const int fd : fds)
      close(fd);
    const int before = OpenDescriptors();
    EXPECT_EQ(Drained(fromService ? getpid() : getpid() + 1, kNobody),
              fromService ? "ready" : "foreign=1");
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST_F(NotifySocketTest, MalformedMessagesAreDropped) {
  ASSERT_TRUE(Open()) << socket_.Reason();
  for (const std::string& text : {std::string("hello"), std::string("READY=1\0", 8),
                                  std::string("EXTEND_TIMEOUT_USEC=x"), std::string("STATUS=ok")})
    ASSERT_TRUE(SendTo(Path(), text)) << std::strerror(errno);
  EXPECT_EQ(Drained(getpid(), kNobody), "status=[ok] dropped=3");
}

TEST_F(NotifySocketTest, WhatIsPastTheLimitWaitsForTheNextDrain) {
  ASSERT_TRUE(Open()) << socket_.Reason();
  const unsigned queued = kMaxPerDrain + 2;
  for (unsigned i = 1; i <= queued; ++i)
    ASSERT_TRUE(SendTo(Path(), "STATUS=" + std::to_string(i))) << i << ": " << std::strerror(errno);
  EXPECT_EQ(Drained(getpid(), kNobody), "status=[" + std::to_string(kMaxPerDrain) + "]");
  EXPECT_EQ(Drained(getpid(), kNobody), "status=[" + std::to_string(queued) + "]");
  EXPECT_EQ(Drained(getpid(), kNobody), "");
}

TEST_F(NotifySocketTest, EmptyDatagramSaysNothing) {
  ASSERT_TRUE(Open()) << socket_.Reason();
  ASSERT_TRUE(SendTo(Path(), ""));
  ASSERT_TRUE(SendTo(Path(), "STOPPING=1"));
  EXPECT_EQ(Drained(getpid(), kNobody), "stopping");
}

// The protocol's own client, as a service's shell script runs it: counted by the service's uid
// (it may have exited before the read), and its barrier (a descriptor it waits to see closed,
// up to 5 s) answered by the drain that reads it.
TEST_F(NotifySocketTest, SystemdNotifyOfTheServicesAccountCounts) {
  const char* tool = "/usr/bin/systemd-notify";
  if (access(tool, X_OK) != 0)
    GTEST_SKIP() << tool << " is not installed";
  ASSERT_TRUE(Open()) << socket_.Reason();
  const pid_t pid = fork();
  if (pid == 0) {
    const gid_t group = kNobody;
    if (setgroups(1, &group) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0 ||
        setenv("NOTIFY_SOCKET", Path().c_str(), 1) != 0)
      _exit(100);
    execl(tool, "systemd-notify", "--ready", "--status=up and running", nullptr);
    _exit(101);
  }
  NotifyNews news;
  int status = 0;
  pid_t reaped = 0;
  for (int pass = 0; pass < 500 && reaped == 0; ++pass) {
    pollfd wait = {socket_.Fd(), POLLIN, 0};
    poll(&wait, 1, 10);
    socket_.Drain(getpid(), kNobody, news);
    reaped = waitpid(pid, &status, WNOHANG);
  }
  if (reaped == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(reaped, pid) << "systemd-notify did not finish";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  socket_.Drain(getpid(), kNobody, news);
  EXPECT_EQ(Describe(news), "ready status=[up and running]");
}

}  // namespace
