// A line above the threshold costs no allocation (the threshold is cached in
// atomics and read again at most once a second), while the threshold still
// follows a change of host root or focus at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "support/CountingNew.h"
#include "support/TempHostRoot.h"

TEST(EvDebugFilteredCost, AFilteredLineAllocatesNothing) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 1));
  EvDebug log;
  log.DebugLvl("t", 10, "warm %s", "up");  // reads the threshold
  const long long before = kwtest::counting::t_allocations;
  for (int i = 0; i < 1000; ++i) {
    log.DebugLvl("CalcCheckSum", 10, "Walking thourgh folder [%s/%s]", "/a", "b");
    log.DebugJob(10, "CalcCheckSum", 7, "File [%s] Checksum [%s] ", "/a/b", "0");
  }
  EXPECT_EQ(0, kwtest::counting::t_allocations - before);
  std::string text = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_EQ(std::string::npos, text.find("Walking"));
}

TEST(EvDebugFilteredCost, TheThresholdFollowsTheHostRootAndTheFocusAtOnce) {
  kwtest::TempHostRoot first;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 8));
  EvDebug log;
  EXPECT_EQ(8, log.GetDebugLevel());
  {
    kwtest::TempHostRoot second;  // no value: the default
    EXPECT_EQ(1, log.GetDebugLevel());
  }
  EXPECT_EQ(8, log.GetDebugLevel());
  // Another instance has no value either.
  ASSERT_TRUE(KWPI_Focus::setFocus("Instance002"));
  EXPECT_EQ(1, log.GetDebugLevel());
  ASSERT_TRUE(KWPI_Focus::setFocus(nullptr));
  EXPECT_EQ(8, log.GetDebugLevel());
}
