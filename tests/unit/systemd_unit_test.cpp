/*
 * Decides for the unit web.service which cgroup texts CgroupNamesUnit must accept: the unit has to
 * be a whole path component, alone, with a leading underscore or with more path below it, and it
 * has to stand in the hierarchy that systemd itself manages.
 */
#include "app/systemd_unit.h"

#include <gtest/gtest.h>

namespace {

TEST(CgroupNamesUnit, TheUnitOrBelowInSystemdsOwnHierarchy) {
  struct Case {
    const char* why;
    const char* cgroup;
    bool want;
  } cases[] = {
      {"v2: the unit", "0::/system.slice/web.service\n", true},
      {"v2: below the unit", "0::/system.slice/web.service/worker\n", true},
      {"v2: a login session", "0::/user.slice/user-0.slice/session-8.scope\n", false},
      {"v2: another unit whose name ends the same", "0::/system.slice/myweb.service\n", false},
      {"v2: a name that begins the same", "0::/system.slice/web.service2\n", false},
      {"v2: escaped by systemd", "0::/system.slice/_web.service\n", true},
      // v1: the name=systemd line is systemd's; the v2 line is then only the root.
      {"v1 named hierarchy", "3:memory:/\n1:name=systemd:/system.slice/web.service\n0::/\n", true},
      {"v1, another controller names it", "3:memory:/system.slice/web.service\n1:name=systemd:/\n",
       false},
      {"no line end at the end", "0::/system.slice/web.service", true},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    // Both compared values are bare booleans, so the trace supplies the reason that tells which
    // row failed.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CgroupNamesUnit(c.cgroup, "web.service"), c.want);
  }
}

}  // namespace
