// smoke_test.cpp -- placeholder removed once subsystem tests exist.
#include <gtest/gtest.h>

#include "testutil.h"

TEST(Smoke, FileEntry) {
  resetdaemon();
  TempDir dir;
  addfile(dir.file("a.log"));
  logmsg(30, "backup: done", localhost, 0);
  EXPECT_EQ(slurp(dir.file("a.log")), "2023-11-14 22.13.20 backup: done\n");
}
