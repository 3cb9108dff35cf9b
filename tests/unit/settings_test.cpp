#include "app/settings.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Parsed {
  bool ok;
  std::string out;
};

// GxApp points into the argument vector, so the strings live until the next call.
Parsed Parse(std::vector<std::string> args) {
  static std::vector<std::string> storage;
  GxApp = {INFINITE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
  GxDebug = false;
  args.insert(args.begin(), "corvane");
  storage = std::move(args);
  std::vector<char*> argv;
  for (std::string& a : storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const bool ok = ProcessArgs(static_cast<int>(storage.size()), argv.data());
  return {ok, testing::internal::GetCapturedStdout()};
}

TEST(ProcessArgs, WaitValueIsReadAsSignedDecimalCutToLow32Bits) {
  struct Case {
    const char* option;
    std::uint32_t want;
  } cases[] = {
      {"-wait=", 0},              // no digits
      {"-wait=-1", 0xFFFFFFFFu},  // the default, spelled out
      {"-wait=2500", 2500},
      {"-wait=  +42ms", 42},              // leading blanks and sign, stops at the first non-digit
      {"-WAIT=7", 7},                     // option names ignore letter case
      {"-wait=4294967296", 0},            // 2^32: low 32 bits, the same in both word sizes
      {"-wait=2147483648", 2147483648u},  // 2^31 does not saturate in the 32-bit build
      // Beyond 64 signed bits, as strtoll reads it: the nearer end of the range, then cut.
      {"-wait=9223372036854775808", 0xFFFFFFFFu},
      {"-wait=-99999999999999999999", 0},
      {"-wait=x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Parsed p = Parse({c.option, "run", "web"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(GxApp.WaitMS, c.want);
  }
}

TEST(IsWholeWaitValue, AcceptsOnlyWholeMillisecondsReadTheSameByTheParser) {
  struct Case {
    const char* value;
    bool whole;
    std::uint32_t want;  // what ProcessArgs stores for a whole value
  } cases[] = {
      {"", true, 0},  // given empty: 0, as before
      {"0", true, 0},
      {"-1", true, INFINITE},  // the default, spelled out
      {"+42", true, 42},
      {"007", true, 7},
      {"-0", true, 0},
      {"4294967295", true, INFINITE},
      {"-00001", true, INFINITE},
      {"5s", false, 0},  // the parser would store 5
      {"5000ms", false, 0},
      {" 5", false, 0},  // the parser skips blanks; a stored value has none
      {"5 ", false, 0},
      {"0x10", false, 0},  // read as 0 here, as 16 from a configuration file
      {"1.5", false, 0},
      {"+", false, 0},  // a sign without digits
      {"-", false, 0},
      {"-2", false, 0},          // below 0 and not the default
      {"4294967296", false, 0},  // 2^32 would wrap to 0
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsWholeWaitValue(c.value), c.whole);
    const Parsed p = Parse({std::string("-wait=") + c.value, "install", "web"});
    ASSERT_TRUE(p.ok);
    ASSERT_NE(WaitOptionText(), nullptr);
    EXPECT_STREQ(WaitOptionText(), c.value);
    if (c.whole) {
      EXPECT_EQ(GxApp.WaitMS, c.want);
    }
  }
  // Without the option there is nothing to check, and a later one is the one that counts.
  ASSERT_TRUE(Parse({"install", "web"}).ok);
  EXPECT_EQ(WaitOptionText(), nullptr);
  ASSERT_TRUE(Parse({"-wait=5s", "-wait=5", "install", "web"}).ok);
  EXPECT_STREQ(WaitOptionText(), "5");
}

TEST(ProcessArgs, FillsTextOptionsFromTheArgumentVector) {
  const Parsed p = Parse({"-PID=/run/x.pid", "-log=", "-dir=/srv", "-nixuser=www", "-NixGroup=web",
                          "-winflag=whatever", "-Debug", "start", "web", "extra"});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(GxDebug);
  EXPECT_STREQ(GxApp.PidFile, "/run/x.pid");
  ASSERT_NE(GxApp.LogFile, nullptr);  // given empty: an empty text, not "none"
  EXPECT_STREQ(GxApp.LogFile, "");
  EXPECT_STREQ(GxApp.StartDir, "/srv");
  EXPECT_STREQ(GxApp.NixUser, "www");
  EXPECT_STREQ(GxApp.NixGroup, "web");
  EXPECT_STREQ(GxApp.Action, "start");
  EXPECT_STREQ(GxApp.ServiceName, "web");
  EXPECT_EQ(GxApp.NextArg, 10);  // argv[0], seven options, action, service name
  EXPECT_EQ(p.out, "");
}

TEST(ProcessArgs, OutputOptionsAreToldApartByTheirWholeName) {
  struct Case {
    std::vector<std::string> args;
    const char* output;  // null: not given
    const char* size;
    const char* keep;
    const char* action;
  } cases[] = {
      {{"-output=/var/log/web.out", "-outputsize=4096", "-outputkeep=2", "run", "web"},
       "/var/log/web.out",
       "4096",
       "2",
       "run"},
      {{"-OUTPUT=journal", "-OutputKeep=", "install", "web"}, "journal", nullptr, "", "install"},
      // The value of -output= may itself look like the other options.
      {{"-output=size=1", "start", "web"}, "size=1", nullptr, nullptr, "start"},
      // Without "=" none of them is an option: the scan ends there.
      {{"-outputsize", "web"}, nullptr, nullptr, nullptr, "-outputsize"},
      {{"-outputs=1", "web"}, nullptr, nullptr, nullptr, "-outputs=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(Parse(c.args).ok);
    for (const auto& [got, want] :
         {std::pair{GxOutput.Output, c.output}, std::pair{GxOutput.OutputSize, c.size},
          std::pair{GxOutput.OutputKeep, c.keep}}) {
      if (want == nullptr) {
        EXPECT_EQ(got, nullptr);
      } else {
        EXPECT_STREQ(got, want);
      }
    }
    EXPECT_STREQ(GxApp.Action, c.action);
  }
  // A new command line starts with none of them.
  ASSERT_TRUE(Parse({"stop", "web"}).ok);
  EXPECT_EQ(GxOutput.Output, nullptr);
}

TEST(ProcessArgs, LaterOptionOverwritesEarlier) {
  ASSERT_TRUE(Parse({"-pid=/a", "-pid=/b", "stop", "web"}).ok);
  EXPECT_STREQ(GxApp.PidFile, "/b");
}

TEST(ProcessArgs, OptionsEndAtTheFirstOtherArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* action;
    const char* service;
  } cases[] = {
      {{"-wait", "web"}, "-wait", "web"},  // no '=': not an option
      {{"-foo", "web"}, "-foo", "web"},    // unknown option becomes the action
      {{"install", "-debug", "x"}, "install", "-debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(Parse(c.args).ok);
    EXPECT_STREQ(GxApp.Action, c.action);
    EXPECT_STREQ(GxApp.ServiceName, c.service);
    EXPECT_FALSE(GxDebug);
    EXPECT_EQ(GxApp.WaitMS, INFINITE);
  }
}

TEST(ProcessArgs, RefusesUnusableCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool errorLine;
  } cases[] = {
      {{}, false},
      {{"start"}, false},
      {{"-debug", "install"}, true},
      {{"-debug", "-pid=/x", "-log=/y"}, true},  // every argument an option
      {{"-?", "start", "web"}, false},
      {{"-debug", "-?", "start", "web"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    EXPECT_FALSE(p.ok);
    const std::string error = "Error:  'action' or 'service-name' not specified.\n\n";
    EXPECT_EQ(p.out.compare(0, error.size(), error) == 0, c.errorLine);
    EXPECT_NE(p.out.find("Syntax:\n\ncorvane [options] action"), std::string::npos);
  }
}

// Options, actions and configuration keys are matched with this instead of strncasecmp: it must
// give the C locale's answer for any bytes, non-ASCII ones and early ends included.
TEST(SameIgnoringCase, AgreesWithStrncasecmp) {
  std::mt19937 random(7);
  const std::string alphabet = std::string("aAzZ@[`{-=09\xc3\xa4\xff", 16) + '\0';
  for (int i = 0; i < 20000; ++i) {
    std::string a, b;
    for (int n = static_cast<int>(random() % 6); n > 0; --n)
      a += alphabet[random() % alphabet.size()];
    // Mostly the same text in another case, so that matches are common.
    for (char c : a)
      b += random() % 4 == 0 ? alphabet[random() % alphabet.size()] : (random() % 2 ? c ^ 0x20 : c);
    if (random() % 3 == 0)
      b += alphabet[random() % alphabet.size()];
    const std::size_t limit = random() % 8;
    SCOPED_TRACE(testing::PrintToString(a) + " vs " + testing::PrintToString(b));
    ASSERT_EQ(SameIgnoringCase(a.c_str(), b.c_str(), limit),
              strncasecmp(a.c_str(), b.c_str(), limit) == 0)
        << "limit " << limit;
    ASSERT_EQ(SameIgnoringCase(a.c_str(), b.c_str()), strcasecmp(a.c_str(), b.c_str()) == 0);
  }
}

}  // namespace
