// Time values and the host clock.
#include "platform/CTimeStamp.h"

#include <gtest/gtest.h>

#include "platform/KwClock.h"

namespace {

TEST(CTimeInterval, MillisecondsTruncateTowardZero) {
  // Ticks run 10000 to the millisecond: -15000 gives -1, where rounding down would give -2, and
  // 9999 on either side of zero gives 0.
  const struct {
    int64_t ticks;
    int64_t ms;
  } cases[] = {{0, 0},
               {9999, 0},
               {10000, 1},
               {15000, 1},
               {-9999, 0},
               {-15000, -1},
               {864000000000LL, 86400000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(CTimeInterval(c.ticks).AsMilliseconds(), c.ms);
  }
  EXPECT_EQ(CTimeInterval::FromMilliseconds(86400000).AsTicks(), 864000000000LL);
  // Both are 0 in milliseconds, so this holds only if the comparison uses ticks.
  EXPECT_TRUE(CTimeInterval(-1) < CTimeInterval(0));
  EXPECT_FALSE(CTimeInterval(5) < CTimeInterval(5));
}

TEST(CTimeStamp, NowFollowsTheHostClock) {
  EXPECT_TRUE(CTimeStamp().IsZero());
  const CTimeStamp before = CTimeStamp::Now();
  EXPECT_EQ(before.AsSystemTime() % 10000, 0);  // whole milliseconds
  // The shift stays in force until the opposite one below, which keeps later clock readings in
  // this process from running an hour ahead.
  kwclock::ShiftMs(3600000);
  const CTimeStamp after = CTimeStamp::Now();
  kwclock::ShiftMs(-3600000);
  const CTimeInterval d = after - before;
  // Real time also passes between the two readings, so the difference is checked against bounds,
  // not for exactly an hour.
  EXPECT_GE(d.AsMilliseconds(), 3600000);
  EXPECT_TRUE(CTimeInterval::FromMilliseconds(86400000) > d);
  EXPECT_TRUE(before < after);
  EXPECT_EQ((before + d).AsSystemTime(), after.AsSystemTime());
}

}  // namespace
