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
#include "support/TempHostRoot.h"

namespace {
// Allocations of the calling thread while counting is on.
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
}  // namespace

// This test program's operators new and delete (all plain forms, so that
// every pair matches) count the allocations of a thread that asks for it;
// otherwise they behave as the standard ones.
namespace {
void* CountedAlloc(std::size_t size) {
  if (t_counting) ++t_allocations;
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
  void* p = CountedAlloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = CountedAlloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAlloc(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

TEST(EvDebugFilteredCost, AFilteredLineAllocatesNothing) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 1));
  EvDebug log;
  log.DebugLvl("t", 10, "warm %s", "up");  // reads the threshold
  t_allocations = 0;
  t_counting = true;
  for (int i = 0; i < 1000; ++i) {
    log.DebugLvl("CalcCheckSum", 10, "Walking thourgh folder [%s/%s]", "/a", "b");
    log.DebugJob(10, "CalcCheckSum", 7, "File [%s] Checksum [%s] ", "/a/b", "0");
  }
  t_counting = false;
  EXPECT_EQ(0u, t_allocations);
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
