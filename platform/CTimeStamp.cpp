// CTimeStamp::Now on the host clock and the platform sleep (TQSLEEP), which
// waits in host time.
#include "platform/CTimeStamp.h"

#include "platform/KwClock.h"

CTimeStamp CTimeStamp::Now() {
  return CTimeStamp::FromMilliseconds(kwclock::NowMs());
}

void TQSLEEP_InTeRnAl(int64_t milliseconds) {
  if (milliseconds > 0) kwclock::SleepMs(milliseconds);
}
