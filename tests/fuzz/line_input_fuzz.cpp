// LineInput over arbitrary file contents and chunk sizes, with and without a reallocation
// callback: the lines must be the file's lines, each without terminator or zero byte, every call
// must move forward, and the reader must end exactly at the end of the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/utf8_file_dir.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Lintara::UTF8::File;

std::string gPath;  // this process's scratch file, created and unlinked for every input

void* Reallocate(void* context, void* old, std::size_t size) {
  ++*static_cast<std::size_t*>(context);
  return std::realloc(old, size);
}

void WriteScratch(const std::string& content) {
  const int fd = open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // /dev/shm is memory, so the file costs no disk, and the pid keeps parallel runs apart.
  gPath = "/dev/shm/corvane-fuzz-line-" + std::to_string(getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  const std::uint8_t mode = input.Byte();
  // Small chunks reach every chunk-boundary case; the top values use what the program uses.
  const std::size_t chunk = mode >= 0xF0 ? 1024 : 1 + mode % 48;
  const bool useCallback = (input.Byte() & 1) != 0;
  const std::string content = input.Rest();

  WriteScratch(content);
  File file;
  const bool opened = file.Open(gPath.c_str(), O_RDONLY, File::ShareBoth, 0666);
  unlink(gPath.c_str());
  FUZZ_CHECK(opened);
  FUZZ_CHECK(file.GetMaxPos() == content.size());

  const std::vector<std::string> want = corvane_fuzz::ModelLines(content);
  std::size_t count = 0;
  std::size_t reallocations = 0;
  while (file.GetCurrentPos() < file.GetMaxPos()) {
    const std::size_t before = file.GetCurrentPos();
    char* line =
        useCallback ? file.LineInput(chunk, &reallocations, Reallocate) : file.LineInput(chunk);
    FUZZ_CHECK(line != nullptr);
    FUZZ_CHECK(file.GetCurrentPos() > before);
    FUZZ_CHECK(count < want.size());
    FUZZ_CHECK(want[count] == line);
    // The line and its terminator came from the file, so the reader moved at least that far.
    FUZZ_CHECK(file.GetCurrentPos() - before >= want[count].size());
    ++count;
    if (useCallback)
      std::free(line);
    else
      delete[] line;
  }
  FUZZ_CHECK(count == want.size());
  FUZZ_CHECK(file.GetCurrentPos() == content.size());
  if (useCallback)
    FUZZ_CHECK(content.empty() || reallocations > 0);

  // At the end of the file the reader gives an empty line, never null.
  char* end = file.LineInput(chunk);
  FUZZ_CHECK(end != nullptr && end[0] == '\0');
  delete[] end;
  return 0;
}
