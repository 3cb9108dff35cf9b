// The package of this build tree, as the package tests build and install it.
#ifndef CORVANE_TESTS_PACKAGE_PACKAGE_HARNESS_H
#define CORVANE_TESTS_PACKAGE_PACKAGE_HARNESS_H

#include <string>

#include "tests/integration/harness.h"

namespace corvane_test {

/// True in the 32-bit tree, whose package is i386; the 64-bit tree's is amd64.
constexpr bool kWordSize32 = CORVANE_TEST_WORD_SIZE == 32;
/// The Debian architecture of this tree's package.
std::string PackageArchitecture();
/// Builds this tree's package into `dir` with cpack; its path, or "" after a test failure.
std::string BuildPackage(const TempDir& dir);
/// dpkg -i of the package inside the sandbox.
RunResult InstallPackage(const Sandbox& box, const std::string& deb);

}  // namespace corvane_test

#endif
