/*
 * Checks what is generated from a service's name to start it at boot, and how a template file is
 * opened. The cron tests build a file path and a line; the line is then put through a model of
 * cron's '%' handling and a real /bin/sh, and must come back as the original name. Further tests
 * check which names, programs and PID file paths are accepted for a systemd unit or an init
 * script. The template tests lay out files with chosen owners and modes, call OpenTemplate and
 * read through the file it opened.
 */
#include "app/install/init_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "tests/unit/install/root_only_dir.h"

namespace {

using Text = Lintara::StaticMixedVar<char[8192]>;

std::string CronFileName(const char* name) {
  Text path;
  BuildCronFilePath(name, path);
  // The helper returns a value, so it can only use EXPECT for the prefix, which is 12 characters
  // long. A path shorter than that makes substr throw.
  const std::string text = path.Data;
  EXPECT_EQ(text.compare(0, 12, "/etc/cron.d/"), 0);
  return text.substr(12);
}

// An encoded byte becomes '_' and two uppercase hex digits: '.' is 0x2E and gives _2E, and the two
// UTF-8 bytes of one letter give two groups.
TEST(BuildCronFilePath, WritesEveryByteCronWouldSkipAsUnderscoreAndHex) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"web-2", "web-2"},  // letters, digits and '-' stay
      {"a.b", "a_2Eb"},    // cron skips names with a dot
      {"a_b", "a_5Fb"},    // '_' is encoded too, so a_2Eb cannot come from two names
      {"a b", "a_20b"},       {"it's", "it_27s"},
      {"$(x)", "_24_28x_29"}, {"\xC3\xBC", "_C3_BC"},  // bytes, not characters
      {"%", "_25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CronFileName(c.name), c.want);
  }
}

TEST(BuildCronFilePath, NeverMapsTwoNamesToOneFileAndOnlyUsesNamesCronReads) {
  // The names include each other's encodings. "a.b" becomes a_2Eb, so the name "a_2Eb" must become
  // something else, a_5F2Eb, which works only because '_' is itself encoded.
  const char* names[] = {"a.b", "a_2Eb", "a_b",    "a_5Fb", "a-b", "a b", "a_20b",
                         "A.B", "a..b",  "a_2E.b", "_",     "__",  "_5F", "-"};
  std::set<std::string> seen;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string file = CronFileName(name);
    // insert reports false when an earlier name already produced this file.
    EXPECT_TRUE(seen.insert(file).second) << file;
    EXPECT_EQ(file.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789_-"),
              std::string::npos);
  }
}

// What the shell makes of the command's first word, after cron's own handling of '%'.
std::string ShellWord(const std::string& word) {
  int out[2];
  if (pipe(out) != 0)
    return "<pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    // The shell's standard output becomes the pipe; both original descriptors are then surplus in
    // the child.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // The word is pasted in unquoted, so it has to bring its own quoting. Were it to split at a
    // blank, printf would repeat its format for each part and "a b" would come out as "ab".
    const std::string script = "printf '%s' " + word;
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if the shell cannot be started. _exit leaves without running the test program's
    // exit handlers or flushing its copied buffers.
    _exit(127);
  }
  // As long as the parent holds a write end, read never reports the end and the loop below would
  // hang.
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  // The pipe is emptied before waitpid, so the shell cannot block on a full pipe while the parent
  // waits for it.
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// Cron cuts the command at the first '%' not preceded by a backslash; Debian's cron then turns
// each "\%" into '%', others pass it on unchanged.
std::string CronCommand(const std::string& text, bool dropEscapes) {
  std::string command;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash is taken together with the byte after it. One at the very end has no partner and
    // is copied like an ordinary byte.
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (!(dropEscapes && text[i + 1] == '%'))
        command += '\\';
      // Stepping over the escaped byte here keeps an escaped '%' from ending the command: a\%b
      // becomes a%b when escapes are dropped and stays a\%b otherwise.
      command += text[++i];
    } else if (text[i] == '%') {
      break;
    } else {
      command += text[i];
    }
  }
  return command;
}

TEST(BuildCronLine, StartsTheInitScriptWithTheNameAsOneShellWord) {
  const char* names[] = {"web",
                         "a b",
                         "it's",
                         "$(touch pwned)",
                         "`touch pwned`",
                         "a;b",
                         "$HOME",
                         "100%",
                         "%%",
                         "a\\%b",
                         "\\",
                         "'%'",
                         "x\\'y%",
                         "a\\"};
  const std::string prefix = "@reboot root ";
  const std::string suffix = " start >/dev/null 2>&1\n";
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Text line;
    BuildCronLine(name, line);
    const std::string text = line.Data;
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0);
    // Something must stand between prefix and suffix; this also keeps the length calculated for
    // command below from wrapping.
    ASSERT_GT(text.size(), prefix.size() + suffix.size());
    ASSERT_EQ(text.compare(text.size() - suffix.size(), suffix.size(), suffix), 0);
    // Drops the prefix and the final newline, leaving the word and its redirections as cron would
    // see them.
    const std::string command = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // The same line has to work under both kinds of cron. Where the backslash is kept, the shell
    // must remove it, which it does not do inside single quotes, so an escaped '%' has to stand
    // outside them.
    for (bool dropEscapes : {false, true}) {
      SCOPED_TRACE(dropEscapes ? "cron drops \\ before %" : "cron keeps \\ before %");
      const std::string seen = CronCommand(command, dropEscapes);
      // Equal lengths prove that nothing was cut off at a bare '%'. When escapes are dropped, each
      // '%' costs exactly one byte: the line for "100%" shrinks by one, that for "%%" by two.
      ASSERT_EQ(
          seen.size(),
          command.size() - (dropEscapes ? std::count(command.begin(), command.end(), '%') : 0));
      // The suffix counts one less because its newline is already gone.
      const std::string word = seen.substr(0, seen.size() - (suffix.size() - 1));
      EXPECT_EQ(ShellWord(word), std::string("/etc/init.d/") + name);
    }
  }
}

struct Check {
  bool ok;
  std::string out;
};

// Capturing starts and ends within one call, since googletest allows only one capture of stdout at
// a time. The verdict is stored before the captured text is fetched.
Check RunCheck(const char* name, const char* program, const char* pid, bool systemd) {
  testing::internal::CaptureStdout();
  const bool ok = CheckGeneratedValues(name, program, pid, systemd);
  return {ok, testing::internal::GetCapturedStdout()};
}

TEST(CheckGeneratedValues, RefusesOnlyWhatCannotBeWrittenSafely) {
  struct Case {
    const char* name;
    const char* program;
    const char* pid;
    // True applies the rules of a unit file, false those of the init script. The same value can
    // pass one and fail the other: the relative "web.pid" is refused for systemd and accepted for
    // the script.
    bool systemd;
    bool ok;
  } cases[] = {
      {"a b;$(x)`y`'$HOME%", "/usr/sbin/corvane", "/run/a b;$(x)`y`'$HOME.pid", true, true},
      {"web", "/opt/my corvane;&#!/corvane", "/run/web.pid", true, true},
      {"web", "/opt/it's/corvane", "/run/web.pid", true, false},  // systemd refuses the executable
      {"web", nullptr, "/run/web.pid", true, true},               // unknown program: reported later
      {"a\nb", "/usr/sbin/corvane", "/run/x.pid", false, false},  // would end a line
      {"a\rb", "/usr/sbin/corvane", "/run/x.pid", true, false},
      {"-x", "/usr/sbin/corvane", "/run/x.pid", false, false},  // tools read it as an option
      {"x-", "/usr/sbin/corvane", "/run/x.pid", false, true},
      // Quoting, specifiers and variables inside ExecStart's quotes.
      {"web", "/opt/a\"b/corvane", "/run/web.pid", true, false},
      {"web", "/opt/a\\b/corvane", "/run/web.pid", true, false},
      {"web", "/opt/a%b/corvane", "/run/web.pid", true, false},
      {"web", "/opt/$x/corvane", "/run/web.pid", true, false},
      {"web", "/opt/a\"b%$\\/corvane", "/run/web.pid", false,
       true},  // the script has no such rules
      {"web", "/opt/a\nb/corvane", "/run/web.pid", false, false},
      // PIDFile= must read back as the very path the supervisor writes.
      {"web", "/usr/sbin/corvane", "web.pid", true, false},  // systemd would look in /run/
      {"web", "/usr/sbin/corvane", "web.pid", false, true},
      {"web", "/usr/sbin/corvane", "", true, true},  // no PID file: an empty PIDFile= is unset
      {"web", "/usr/sbin/corvane", "/run/%n.pid", true, false},
      {"web", "/usr/sbin/corvane", "/run/web.pid\\", true, false},  // joins the next line
      {"web", "/usr/sbin/corvane", "/run/web.pid ", true, false},   // trimmed by systemd
      {"web", "/run/../x", "/run/../web.pid", true, false},
      {"web", "/usr/sbin/corvane", "/run/./web.pid", true, false},
      {"web", "/usr/sbin/corvane", "/run/..web/.x.pid", true, true},
      {"web", "/usr/sbin/corvane", "/run/%n.pid\\ ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " | " + (c.program ? c.program : "(null)") + " | " + c.pid +
                 (c.systemd ? " | systemd" : " | sysv"));
    const Check check = RunCheck(c.name, c.program, c.pid, c.systemd);
    EXPECT_EQ(check.ok, c.ok);
    if (c.ok) {
      // Accepted values print nothing, and that includes the unknown program.
      EXPECT_EQ(check.out, "");
    } else {
      EXPECT_EQ(check.out.compare(0, 8, "Error:  "), 0) << check.out;
      // The first newline must be the last byte, so the message stays on one line even when the
      // refused value contains a newline. With empty output both sides would be npos and agree;
      // the prefix check above catches that case.
      EXPECT_EQ(check.out.find('\n'), check.out.size() - 1) << check.out;
    }
  }
}

using TemplateFiles = install_test::RootOnlyDir;
using install_test::kNobody;

// Turns the result into a word, so that a failed comparison prints names and not numbers. Without
// a default label, compilers can warn when an enumerator is added and not handled.
const char* OpenName(TemplateOpen result) {
  switch (result) {
    case TemplateOpen::Opened:
      return "Opened";
    case TemplateOpen::Missing:
      return "Missing";
    case TemplateOpen::Unreadable:
      return "Unreadable";
    case TemplateOpen::Untrusted:
      return "Untrusted";
  }
  return "?";
}

// Everything left to read through the open file.
std::string ReadRest(Lintara::UTF8::File& file) {
  std::string text;
  char buffer[256];
  std::size_t n = 0;
  // A failed read ends the loop just as the end of the file does, so it shows up as missing text
  // in the caller's comparison.
  while (file.Read(buffer, sizeof buffer, n) && n > 0)
    text.append(buffer, n);
  return text;
}

TEST_F(TemplateFiles, OpenedOnlyWhenTheFileAndItsWayAreRootsAlone) {
  struct Case {
    const char* what;
    std::function<void(const TemplateFiles&)> layout;
    TemplateOpen want;
    // The path expected in OpenTemplate's third argument. It names the element at fault, not the
    // one asked for: with a good link to a bad file it is "real", not "t".
    std::string culprit;  // below the case's directory; empty: not checked
  } cases[] = {
      {"root's file", [](const TemplateFiles& t) { t.File("t", 0644, 0, "text\n"); },
       TemplateOpen::Opened, ""},
      {"root's link to root's file",
       [](const TemplateFiles& t) {
         t.File("real", 0644, 0, "text\n");
         t.Link("t", "real");
       },
       TemplateOpen::Opened, ""},
      {"file its group may write", [](const TemplateFiles& t) { t.File("t", 0664); },
       TemplateOpen::Untrusted, "t"},
      {"another user's file, read-only", [](const TemplateFiles& t) { t.File("t", 0444, kNobody); },
       TemplateOpen::Untrusted, "t"},
      {"root's link to another user's file",
       [](const TemplateFiles& t) {
         t.File("real", 0444, kNobody);
         t.Link("t", "real");
       },
       TemplateOpen::Untrusted, "real"},
      // Where the program once stood in /tmp: the name is anyone's after a clean-up.
      {"root's file in a sticky directory anyone may write",
       [](const TemplateFiles& t) {
         // Both the link and the file are in order here; the fault is in a directory that only the
         // link leads through. Checking the parents of the requested path alone would miss it.
         t.Dir("s", 01777);
         t.File("s/t");
         t.Link("t", "s/t");
       },
       TemplateOpen::Untrusted, "s"},
      {"nothing there", [](const TemplateFiles&) {}, TemplateOpen::Missing, ""},
      {"a link to nothing", [](const TemplateFiles& t) { t.Link("t", "gone"); },
       TemplateOpen::Missing, ""},
      {"a directory", [](const TemplateFiles& t) { t.Dir("t"); }, TemplateOpen::Unreadable, ""},
      // Opened without waiting for a writer, then refused.
      {"a FIFO", [](const TemplateFiles& t) { ASSERT_EQ(mkfifo(t.At("t").c_str(), 0644), 0); },
       TemplateOpen::Unreadable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before the layout: the cases reuse the name t, and "nothing there" expects it to
    // be absent.
    NextCase();
    c.layout(*this);
    Lintara::UTF8::File file;
    Text culprit;
    const TemplateOpen result = OpenTemplate(At("t").c_str(), file, culprit);
    EXPECT_STREQ(OpenName(result), OpenName(c.want));
    if (!c.culprit.empty()) {
      EXPECT_EQ(culprit.Data, At(c.culprit));
    }
    if (result == TemplateOpen::Opened) {
      // The whole text must still be there, so the checks may not have moved the read position.
      EXPECT_EQ(ReadRest(file), "text\n");
    }
  }
}

// What is read is the file that was checked, whatever takes its name between the check and the
// read: a file renamed over it (a planted template), or nothing at all.
TEST_F(TemplateFiles, ReadsTheCheckedFileWhateverTakesItsNameAfterTheCheck) {
  struct Case {
    const char* what;
    // Runs after OpenTemplate has succeeded and before the first read.
    std::function<void(const TemplateFiles&)> swap;
  } cases[] = {
      {"another file renamed over it",
       [](const TemplateFiles& t) {
         t.File("planted", 0666, kNobody, "planted\n");
         // rename replaces the name in one step; an already open file stays tied to the old inode.
         ASSERT_EQ(rename(t.At("planted").c_str(), t.At("t").c_str()), 0);
       }},
      {"removed", [](const TemplateFiles& t) { ASSERT_EQ(unlink(t.At("t").c_str()), 0); }},
      {"removed and a directory made in its place",
       [](const TemplateFiles& t) {
         ASSERT_EQ(unlink(t.At("t").c_str()), 0);
         t.Dir("t", 0777, kNobody);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NextCase();
    File("t", 0644, 0, "checked\n");
    Lintara::UTF8::File file;
    Text culprit;
    // Every case starts from an acceptable file, and without an opened one there would be nothing
    // to read after the swap.
    ASSERT_EQ(OpenTemplate(At("t").c_str(), file, culprit), TemplateOpen::Opened);
    c.swap(*this);
    // A file's content outlives its name while it is held open. Opening the path a second time
    // would instead find "planted\n", nothing, or a directory.
    EXPECT_EQ(ReadRest(file), "checked\n");
  }
}

}  // namespace
