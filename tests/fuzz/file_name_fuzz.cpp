// The name check and GetAbsoluteFilename over arbitrary names and bases. The check must accept
// exactly the non-empty printable-ASCII names without " * < > ? | that fit, and give them back with
// '/' for '\'. An absolute name that succeeds must be clean (absolute, no empty, "." or ".."
// component in the middle, the trailing '/' as asked), fit its buffer, pass the check itself,
// and stay the same when cleaned again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/utf8_file_dir.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Lintara::UTF8::File;

constexpr std::size_t kBuffer = 8192;

bool IsAllowedByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7E && std::strchr("\"*<>?|", c) == nullptr;
}

bool ModelAccepts(const std::string& name, std::size_t resultSize) {
  if (name.empty() || name.size() + 1 > resultSize)
    return false;
  for (unsigned char c : name) {
    if (!IsAllowedByte(c))
      return false;
  }
  return true;
}

void CheckNameCheck(const std::string& name, std::size_t resultSize) {
  std::string result(resultSize + 16, '\x7f');
  const bool ok = File::GetPlatformFilename(&result[0], resultSize, name.c_str(), false);
  FUZZ_CHECK(ok == ModelAccepts(name, resultSize));
  FUZZ_CHECK(result.compare(resultSize, 16, std::string(16, '\x7f')) == 0);
  if (resultSize == kBuffer)
    FUZZ_CHECK(File::IsValidFilenameFormat(name.c_str()) == ok);
  if (!ok)
    return;
  std::string want = name;
  for (char& c : want) {
    if (c == '\\')
      c = '/';
  }
  FUZZ_CHECK(std::strcmp(result.c_str(), want.c_str()) == 0);
}

// True when path is clean: "/" alone, or '/' and components that are neither empty, "." nor
// "..", except that the last one may be "." or ".." (a name that is just "." or "..") and a final
// '/' may follow.
void CheckClean(const std::string& path, bool trailingSlash) {
  FUZZ_CHECK(!path.empty() && path[0] == '/');
  FUZZ_CHECK(path.find("//") == std::string::npos);
  FUZZ_CHECK(path.find("/./") == std::string::npos);
  FUZZ_CHECK(path.find("/../") == std::string::npos);
  if (trailingSlash)
    FUZZ_CHECK(path.back() == '/');
  else
    FUZZ_CHECK(path == "/" || path.back() != '/');
  FUZZ_CHECK(ModelAccepts(path, kBuffer));
}

bool Absolute(std::string& result, std::size_t size, const char* base, const std::string& name,
              bool trailingSlash) {
  std::string buffer(size + 16, '\x7f');
  const bool ok = File::GetAbsoluteFilename(&buffer[0], size, base, name.c_str(), trailingSlash);
  FUZZ_CHECK(buffer.compare(size, 16, std::string(16, '\x7f')) == 0);
  if (ok) {
    result = buffer.c_str();
    FUZZ_CHECK(result.size() < size);
  }
  return ok;
}

// Joins the components of a name made only of plain components (no "." or "..") the simple way.
bool PlainJoin(const std::string& base, const std::string& name, std::string& joined) {
  std::string all =
      (!name.empty() && (name[0] == '/' || name[0] == '\\')) ? name : base + "/" + name;
  joined.clear();
  std::size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && (all[i] == '/' || all[i] == '\\'))
      ++i;
    if (i == all.size())
      break;
    std::size_t end = i;
    while (end < all.size() && all[end] != '/' && all[end] != '\\')
      ++end;
    const std::string part = all.substr(i, end - i);
    if (part == "." || part == "..")
      return false;
    joined += "/" + part;
    i = end;
  }
  if (joined.empty())
    joined = "/";
  return true;
}

const char* const kBases[] = {nullptr, "/", "/home/u", "/a/b/c/", "rel", "/b/./c", "/x//y"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  const std::uint8_t mode = input.Byte();
  const std::size_t smallSize = 1 + input.Byte();
  std::string name = input.Rest();
  name = name.substr(0, name.find('\0'));
  if (name.size() > kBuffer + 8)
    return 0;

  CheckNameCheck(name, kBuffer);
  CheckNameCheck(name, smallSize);

  const char* base = kBases[mode % (sizeof(kBases) / sizeof(kBases[0]))];
  std::string cwd(kBuffer, '\0');
  FUZZ_CHECK(Lintara::UTF8::Dir::Getcwd(&cwd[0], kBuffer));
  cwd = cwd.c_str();
  const std::string baseText = base == nullptr ? cwd : base;

  std::string plain, slashed;
  const bool plainOk = Absolute(plain, kBuffer, base, name, false);
  const bool slashedOk = Absolute(slashed, kBuffer, base, name, true);
  if (plainOk) {
    FUZZ_CHECK(ModelAccepts(name, kBuffer));
    CheckClean(plain, false);
    // Cleaning a clean absolute path changes nothing, whatever the base (a final "." or ".."
    // is only left alone when it is the whole name, so such results are not clean inputs).
    const bool dotLast = plain.size() >= 2 && plain.compare(plain.size() - 2, 2, "/.") == 0;
    const bool dotDotLast = plain.size() >= 3 && plain.compare(plain.size() - 3, 3, "/..") == 0;
    if (!dotLast && !dotDotLast) {
      std::string again;
      FUZZ_CHECK(Absolute(again, kBuffer, "/", plain, false));
      FUZZ_CHECK(again == plain);
    }
  }
  if (slashedOk)
    CheckClean(slashed, true);
  if (plainOk && slashedOk)
    FUZZ_CHECK(slashed == (plain == "/" ? plain : plain + "/"));

  // Names without "." or ".." components are a plain join with runs of '/' collapsed; the
  // bases that are themselves unclean or relative are left to the checks above.
  std::string joined;
  if (baseText[0] == '/' && baseText.find("/./") == std::string::npos &&
      ModelAccepts(name, kBuffer) && PlainJoin(baseText, name, joined) && joined.size() < 4096) {
    FUZZ_CHECK(plainOk);
    FUZZ_CHECK(plain == joined);
  }

  // A small result buffer: success means the same path, and a path that fits must succeed.
  std::string small;
  const bool smallOk = Absolute(small, smallSize, base, name, false);
  if (smallOk)
    FUZZ_CHECK(plainOk && small == plain);
  else if (plainOk)
    FUZZ_CHECK(plain.size() + 1 > smallSize);
  return 0;
}
