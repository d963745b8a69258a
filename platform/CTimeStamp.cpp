// CTimeStamp::Now on the host clock and the platform sleeps (TQSLEEP, KwSleep),
// which wait in host time.
#include "platform/CTimeStamp.h"

#include "platform/KwClock.h"

CTimeStamp CTimeStamp::Now() {
  return CTimeStamp::FromMilliseconds(kwclock::NowMs());
}

void TQSLEEP_InTeRnAl(int64_t milliseconds) {
  if (milliseconds > 0) kwclock::SleepMs(milliseconds);
}

unsigned int KwSleep(unsigned int seconds) {
  if (seconds > 0) kwclock::SleepSec(static_cast<int64_t>(seconds));
  return 0;
}
