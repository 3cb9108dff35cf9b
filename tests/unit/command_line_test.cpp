// Splitting stored command lines and encoding argument vectors into them.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Line = Lintara::StaticMixedVar<char[8192]>;

// Splits text and returns the arguments; *isNull tells a null result from an empty vector.
std::vector<std::string> Split(const std::string& text, bool* isNull = nullptr) {
  Line line;
  line.SetText(text.c_str());
  char** args = ExtractArgs(line);
  if (isNull != nullptr)
    *isNull = args == nullptr;
  std::vector<std::string> result;
  if (args == nullptr)
    return result;
  for (char** p = args; *p != nullptr; ++p) {
    // Every argument must live inside the caller's buffer: nothing else is allocated.
    EXPECT_GE(*p, line.Data);
    EXPECT_LT(*p, line.Data + Line::Capacity);
    result.push_back(*p);
  }
  delete[] args;
  return result;
}

std::string Encode(const std::vector<std::string>& args, bool* fits = nullptr) {
  std::vector<char*> pointers;
  for (const std::string& arg : args)
    pointers.push_back(const_cast<char*>(arg.c_str()));
  Line line;
  line.SetText("cmd=");
  const bool ok = AppendStoredCommandLine(line, pointers.data(), static_cast<int>(args.size()));
  if (fits != nullptr)
    *fits = ok;
  return std::string(line.Data, line.Length).substr(4);
}

TEST(ExtractArgs, SplitsTheGrammarExamples) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"'/usr/bin/app' '-v' 'my file'", {"/usr/bin/app", "-v", "my file"}},
      {"/usr/bin/app  \t -v", {"/usr/bin/app", "-v"}},
      {"\t /usr/bin/app -v \t ", {"/usr/bin/app", "-v"}},  // blanks before and after
      {"a", {"a"}},
      {"x'y z'w", {"xy zw"}},  // a quoted span joined to bare bytes on both sides
      {"'' ''", {"", ""}},
      {"a\\ b", {"a b"}},
      {"\\'a", {"'a"}},
      {"'a", {"a"}},          // an unterminated span runs to the end
      {"'a b\\", {"a b\\"}},  // ... keeping blanks and backslashes
      {"a\\", {"a"}},         // a trailing backslash is dropped
      {"a\\\\b", {"a\\b"}},
      {"'a'\\''b'", {"a'b"}},       // the form the encoder gives an inner quote
      {"\"a b\"", {"\"a", "b\""}},  // double quotes are ordinary bytes
      {"'a\tb' c", {"a\tb", "c"}},
      {"a''b", {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool isNull = true;
    EXPECT_EQ(Split(c.text, &isNull), c.want);
    EXPECT_FALSE(isNull);
  }
}

TEST(ExtractArgs, GivesNullWithoutArguments) {
  for (const char* text : {"", " ", " \t\t  "}) {
    SCOPED_TRACE(text);
    bool isNull = false;
    Split(text, &isNull);
    EXPECT_TRUE(isNull);
  }
}

TEST(ExtractArgs, ReadsOnlyLengthBytes) {
  Line line;
  line.SetText("a b");
  line.Length = 1;  // the caller's text is "a" even though more bytes follow
  char** args = ExtractArgs(line);
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args[0], "a");
  EXPECT_EQ(args[1], nullptr);
  delete[] args;
}

TEST(ExtractArgs, SplitsAFullBuffer) {
  // 8191 bytes: the closing zero byte lands on the buffer's last byte.
  std::string text(8189, 'x');
  text = "'" + text + "'";
  Line line;
  line.SetText(text.c_str());
  ASSERT_EQ(line.Length, 8191u);
  char** args = ExtractArgs(line);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(std::strlen(args[0]), 8189u);
  EXPECT_EQ(args[1], nullptr);
  delete[] args;
}

TEST(StoredCommandLine, QuotesEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"/usr/bin/app", "-v", "my file"}, "'/usr/bin/app' '-v' 'my file'"},
      {{"/bin/x", ""}, "'/bin/x' ''"},
      {{"a\\b $(x) \"q\""}, "'a\\b $(x) \"q\"'"},  // nothing but the quote is escaped
      {{"it's"}, "'it'\\''s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    bool fits = false;
    EXPECT_EQ(Encode(c.args, &fits), c.want);
    EXPECT_TRUE(fits);
  }
}

TEST(StoredCommandLine, ReportsALineThatWasCutOff) {
  struct Case {
    std::size_t argLength;
    bool fits;
  } cases[] = {
      {8191 - 4 - 2, true},   // "cmd=" + the quoted argument fill the buffer exactly
      {8191 - 4 - 1, false},  // the closing quote has no room
      {9000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argLength);
    bool fits = !c.fits;
    Encode({std::string(c.argLength, 'a')}, &fits);
    EXPECT_EQ(fits, c.fits);
  }
  bool fits = true;
  Encode({std::string(8191 - 4 - 4, 'a') + "'"}, &fits);  // the quote's escape does not fit
  EXPECT_FALSE(fits);
}

TEST(StoredCommandLine, RandomVectorsComeBackUnchanged) {
  // Bytes the splitter treats specially, plus ordinary and non-ASCII bytes.
  const std::string alphabet = " \t\\'\"$()`;&|*?~#=a-Z0\x7f\xc3\xa9\xff";
  std::mt19937 random(20261222);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(1 + random() % 6);
    for (std::string& arg : args) {
      const std::size_t length = random() % 4 == 0 ? 0 : random() % 24;
      for (std::size_t i = 0; i < length; ++i)
        arg += alphabet[random() % alphabet.size()];
      if (random() % 8 == 0)
        arg += "$(rm -rf x)";
    }
    SCOPED_TRACE(testing::PrintToString(args));
    bool fits = false;
    const std::string stored = Encode(args, &fits);
    ASSERT_TRUE(fits);
    EXPECT_EQ(Split(stored), args) << stored;
  }
}

}  // namespace
