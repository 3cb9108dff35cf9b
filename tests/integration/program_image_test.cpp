// The program as it runs, whichever way its C library is linked: once started, the pointers
// that relocation wrote (its RELRO segment) can no longer be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

struct Mapping {
  unsigned long start = 0;
  unsigned long end = 0;
  std::string permissions;
  unsigned long offset = 0;
  std::string path;
};

std::vector<Mapping> Mappings(const std::string& maps) {
  std::vector<Mapping> all;
  const std::regex line(R"(([0-9a-f]+)-([0-9a-f]+) (\S+) ([0-9a-f]+) \S+ \d+ *(.*))");
  for (const std::string& text : Lines(maps)) {
    std::smatch m;
    if (!std::regex_match(text, m, line))
      continue;
    all.push_back({std::stoul(m[1], nullptr, 16), std::stoul(m[2], nullptr, 16), m[3],
                   std::stoul(m[4], nullptr, 16), m[5]});
  }
  return all;
}

TEST(ProgramImage, RelocatedDataIsReadOnlyOnceRunning) {
  const RunResult headers = RunCommand({"readelf", "-lW", Program()});
  std::smatch relro;
  ASSERT_TRUE(std::regex_search(headers.out, relro,
                                std::regex(R"(GNU_RELRO +0x[0-9a-f]+ 0x([0-9a-f]+) 0x[0-9a-f]+ )"
                                           R"(0x[0-9a-f]+ 0x([0-9a-f]+) )")))
      << headers.out;
  const unsigned long address = std::stoul(relro[1], nullptr, 16);
  const unsigned long size = std::stoul(relro[2], nullptr, 16);
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  // Whole pages only: a segment smaller than its first page has nothing to protect.
  const unsigned long first = address & ~(page - 1);
  const unsigned long last = (address + size) & ~(page - 1);
  ASSERT_GT(last, first) << "no whole page of RELRO";

  Sandbox box;
  ASSERT_TRUE(box.ready());
  TempDir dir;
  const RunResult started =
      box.Run({"sh", "-c",
               "\"$0\" -debug run image \"$1\" /bin/sleep 1000 </dev/null >/dev/null "
               "2>&1 & echo $!",
               Program(), dir / "notify"});
  const std::string pid = std::to_string(std::atoi(started.out.c_str()));
  // Past start-up: the supervisor has started its child.
  std::string maps;
  for (int i = 0; i < 500; ++i) {
    if (!ReadFile(box.Root() + "/proc/" + pid + "/task/" + pid + "/children").empty())
      break;
    usleep(10000);
  }
  maps = ReadFile(box.Root() + "/proc/" + pid + "/maps");
  const std::vector<Mapping> mappings = Mappings(maps);
  unsigned long base = 0;
  bool loaded = false;
  for (const Mapping& m : mappings) {
    if (m.path == Program() && m.offset == 0) {
      base = m.start;
      loaded = true;
      break;
    }
  }
  ASSERT_TRUE(loaded) << maps;
  // A position-independent program is loaded at base; a fixed one at its own addresses.
  if (RunCommand({"readelf", "-h", Program()}).out.find("EXEC (") != std::string::npos)
    base = 0;
  for (unsigned long at = base + first; at < base + last; at += page) {
    SCOPED_TRACE(at);
    bool seen = false;
    for (const Mapping& m : mappings) {
      if (m.start <= at && at < m.end) {
        seen = true;
        EXPECT_EQ(m.permissions.substr(0, 3), "r--") << maps;
      }
    }
    EXPECT_TRUE(seen) << maps;
  }
}

}  // namespace
}  // namespace corvane_test
