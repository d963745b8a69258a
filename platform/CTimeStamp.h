// Time values and the platform sleep.
//
// CTimeStamp and CTimeInterval are signed 64-bit counts of 100-nanosecond
// ticks. A time stamp counts from the Unix epoch (1970-01-01 00:00 UTC) in
// host time: "now" is kwclock::NowMs(), so tests that shift the host clock
// (kwclock::ShiftMs) age stamps without waiting.
//
// Every platform sleep goes through the host clock (KW_TIME_SCALE).
#pragma once

#include <cstdint>

class CTimeInterval {
 public:
  static constexpr int64_t kTicksPerMs = 10000;

  CTimeInterval() : m_ticks(0) {}
  explicit CTimeInterval(int64_t ticks) : m_ticks(ticks) {}

  static CTimeInterval FromMilliseconds(int64_t ms) { return CTimeInterval(ms * kTicksPerMs); }

  // Ticks divided by 10,000, truncated toward zero.
  int64_t AsMilliseconds() const { return m_ticks / kTicksPerMs; }
  int64_t AsTicks() const { return m_ticks; }

  bool operator<(const CTimeInterval& o) const { return m_ticks < o.m_ticks; }
  bool operator>(const CTimeInterval& o) const { return m_ticks > o.m_ticks; }
  bool operator<=(const CTimeInterval& o) const { return m_ticks <= o.m_ticks; }
  bool operator>=(const CTimeInterval& o) const { return m_ticks >= o.m_ticks; }
  bool operator==(const CTimeInterval& o) const { return m_ticks == o.m_ticks; }
  bool operator!=(const CTimeInterval& o) const { return m_ticks != o.m_ticks; }
  CTimeInterval operator+(const CTimeInterval& o) const {
    return CTimeInterval(m_ticks + o.m_ticks);
  }
  CTimeInterval operator-(const CTimeInterval& o) const {
    return CTimeInterval(m_ticks - o.m_ticks);
  }

 private:
  int64_t m_ticks;
};

class CTimeStamp {
 public:
  CTimeStamp() : m_ticks(0) {}  // 0: "no time"
  explicit CTimeStamp(int64_t ticks) : m_ticks(ticks) {}

  // The current host time.
  static CTimeStamp Now();
  // From milliseconds since the Unix epoch.
  static CTimeStamp FromMilliseconds(int64_t msSinceEpoch) {
    return CTimeStamp(msSinceEpoch * CTimeInterval::kTicksPerMs);
  }

  // The tick count unchanged.
  int64_t AsSystemTime() const { return m_ticks; }
  int64_t AsMilliseconds() const { return m_ticks / CTimeInterval::kTicksPerMs; }
  bool IsZero() const { return m_ticks == 0; }

  CTimeInterval operator-(const CTimeStamp& o) const { return CTimeInterval(m_ticks - o.m_ticks); }
  CTimeStamp operator+(const CTimeInterval& d) const { return CTimeStamp(m_ticks + d.AsTicks()); }
  CTimeStamp operator-(const CTimeInterval& d) const { return CTimeStamp(m_ticks - d.AsTicks()); }

  bool operator<(const CTimeStamp& o) const { return m_ticks < o.m_ticks; }
  bool operator>(const CTimeStamp& o) const { return m_ticks > o.m_ticks; }
  bool operator<=(const CTimeStamp& o) const { return m_ticks <= o.m_ticks; }
  bool operator>=(const CTimeStamp& o) const { return m_ticks >= o.m_ticks; }
  bool operator==(const CTimeStamp& o) const { return m_ticks == o.m_ticks; }
  bool operator!=(const CTimeStamp& o) const { return m_ticks != o.m_ticks; }

 private:
  int64_t m_ticks;
};

// The platform's millisecond sleep (host time, scaled by KW_TIME_SCALE).
void TQSLEEP_InTeRnAl(int64_t milliseconds);
