// A fresh directory that only root can change on its whole way from "/" (below the build tree,
// since /tmp is writable by everyone), for layouts of files, directories and links with chosen
// owners and modes that install's trust checks judge.
#ifndef CORVANE_TESTS_UNIT_INSTALL_ROOT_ONLY_DIR_H
#define CORVANE_TESTS_UNIT_INSTALL_ROOT_ONLY_DIR_H

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/install/install_checks.h"

namespace install_test {

constexpr uid_t kNobody = 65534;

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

class RootOnlyDir : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to give files to another user";
    const std::string parent = std::string(CORVANE_TEST_BINARY_DIR) + "/test-scratch";
    mkdir(parent.c_str(), 0755);
    Lintara::StaticMixedVar<char[8192]> culprit;
    if (CheckRootTrust(parent.c_str(), culprit) != PathTrust::Trusted)
      GTEST_SKIP() << "the build tree is not root's alone: '" << culprit.Data << "'";
    std::string pattern = parent + "/corvane_trust_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty())
      nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // Each case lays its files out in a directory of its own.
  void NextCase() {
    base_ = dir_ + "/" + std::to_string(++cases_);
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
  }

  std::string At(const std::string& name) const { return base_ + "/" + name; }

  void File(const std::string& name, mode_t mode = 0644, uid_t owner = 0,
            const std::string& content = "") const {
    std::FILE* file = std::fopen(At(name).c_str(), "w");
    ASSERT_NE(file, nullptr) << name;
    std::fputs(content.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(chmod(At(name).c_str(), mode), 0);
    ASSERT_EQ(chown(At(name).c_str(), owner, 0), 0);
  }
  void Dir(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
    ASSERT_EQ(mkdir(At(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(chmod(At(name).c_str(), mode), 0);
    ASSERT_EQ(chown(At(name).c_str(), owner, 0), 0);
  }
  void Link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), At(name).c_str()), 0) << name;
  }

  std::string dir_;
  std::string base_;
  int cases_ = 0;
};

}  // namespace install_test

#endif
