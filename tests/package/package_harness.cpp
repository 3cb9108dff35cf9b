#include "tests/package/package_harness.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane_test {

std::string PackageArchitecture() {
  return kWordSize32 ? "i386" : "amd64";
}

std::string BuildPackage(const TempDir& dir) {
  const RunResult r =
      RunCommand({CORVANE_TEST_CPACK, "-G", "DEB", "--config",
                  std::string(CORVANE_TEST_BINARY_DIR) + "/CPackConfig.cmake", "-B", dir.path()});
  const std::string deb =
      dir / ("corvane_" + std::string(CORVANE_TEST_VERSION) + "_" + PackageArchitecture() + ".deb");
  if (r.exitCode != 0 || !PathExists(deb)) {
    ADD_FAILURE() << "cpack failed:\n" << r.out << r.err;
    return "";
  }
  return deb;
}

RunResult InstallPackage(const Sandbox& box, const std::string& deb) {
  std::vector<std::string> argv = {"dpkg", "-i"};
  // The i386 package goes onto this amd64 system only by force: dpkg knows no i386 libc6 here,
  // although the 32-bit loader and libc that the program needs are present.
  if (kWordSize32) {
    argv.push_back("--force-architecture");
    argv.push_back("--force-depends");
  }
  argv.push_back(deb);
  return box.Run(argv);
}

}  // namespace corvane_test
