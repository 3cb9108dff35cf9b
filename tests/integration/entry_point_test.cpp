// The usage text and the command-line checks of the entry point, against the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

// Runs the real program with command lines it must reject and compares its entire output with a
// golden usage text. The golden file holds a placeholder where the program's path belongs, and the
// helper fills in the path a test used as argv[0]. Both tests therefore check the wording and the
// echoed path in one comparison.
std::string Usage(const std::string& program) {
  std::string text = ReadFile(SourceDir() + "/tests/golden/usage.txt");
  const std::string placeholder = "@PROGRAM@";
  // The search resumes after the inserted path, so a path that itself contained the placeholder
  // could not make the loop run forever.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + program.size()))
    text.replace(at, placeholder.size(), program);
  return text;
}

TEST(EntryPoint, PrintsUsageOnUnusableCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string before;  // printed ahead of the usage text
  } cases[] = {
      {{}, ""},
      {{"start"}, ""},
      {{"-?", "start", "web"}, ""},
      {{"-pid=/x", "-?", "start", "web"}, ""},  // -? anywhere before the action
      {{"-debug", "install"}, "Error:  'action' or 'service-name' not specified.\n\n"},
      {{"-debug", "-log=/x"}, "Error:  'action' or 'service-name' not specified.\n\n"},
      {{"-debug", "install", "web", "n", "/bin/true"},
       "The -debug option is not allowed for the install action.\n\n"},
      {{"install", "web", "notify"}, "Missing 'NotifyFile' or 'ExecutableToRun'.\n\n"},
      {{"INSTALL", "web"}, "Missing 'NotifyFile' or 'ExecutableToRun'.\n\n"},
      {{"AddAction", "web", "configtest", "desc"},
       "Missing 'CustomActionName', 'CustomActionDescription', or 'ExecutableToRun'.\n\n"},
      {{"-Debug", "run", "web", "notify"}, "Missing 'NotifyFile' or 'ExecutableToRun'.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunCommand(argv);
    // Exact equality also pins the order: the error line, if the case has one, comes first, and
    // both parts go to standard output.
    EXPECT_EQ(r.out, c.before + Usage(Program()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST(EntryPoint, ShowsTheProgramPathAsInvoked) {
  const std::string program = Program();
  const std::string dir = program.substr(0, program.rfind('/'));
  // For a program at /build/corvane, dir is /build and relative is ./corvane, which names the
  // program only from inside dir, hence the cwd option.
  const std::string relative = "./" + program.substr(program.rfind('/') + 1);
  RunOptions options;
  options.cwd = dir;
  const RunResult r = RunCommand({relative}, options);
  EXPECT_EQ(r.out, Usage(relative));
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace corvane_test
