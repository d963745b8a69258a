// The one clock of the host.
//
// Every sleep, pause and time-out of the library and of the platform layer
// goes through this clock. The environment variable KW_TIME_SCALE scales all
// of them: 1 (the default) is real time, 0.001 turns a 60-second pause into
// 60 ms. Tests set it so that minute-long waits run in milliseconds. A value
// that is not a number above 0 and at most 1000 is refused: the clock runs at
// scale 1 and says so once on stderr (kwhostd refuses to start instead).
//
// Not scaled: the host service's own guards (the wait for an attach request
// and for sending its answer, 60 s; sending a refusal or an end notice, 5 s;
// the 1 s a refused connection lingers), file modification times and the ages judged from them, and
// time stamps stored in the registry; these are real time. Log time stamps are host time: at a
// scale below 1 they run ahead of the wall clock.
//
// "Host time" is the time the library believes has passed: real elapsed time
// divided by the scale, plus an offset that tests may shift (to age caches
// kept for hours without waiting).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kwclock {

// The scale in force (read once from KW_TIME_SCALE; SetScale overrides it).
double Scale();
// Reads KW_TIME_SCALE: true with the scale (1 when unset) when it is a
// number above 0 and at most 1000 written in decimal digits with at most one
// point; false with a message that names the variable, its value and the
// range otherwise (an empty value included, and a blank, sign, exponent or
// hexadecimal number).
bool ReadScaleSetting(double& scale, std::string& message);
void SetScale(double scale);

// Sleeps for the given host time.
void SleepMs(int64_t hostMs);
void SleepSec(int64_t hostSeconds);

// Converts a host duration to the real duration to wait (at least 1 ms when
// hostMs > 0). A negative value means "no limit" and is returned unchanged.
int64_t RealMs(int64_t hostMs);

// Host time since the Unix epoch, in milliseconds, including the test shift.
int64_t NowMs();

// Shifts host time forward (or back) for tests.
void ShiftMs(int64_t deltaMs);

// A deadline measured in host time; hostMs < 0 never expires.
class Deadline {
 public:
  explicit Deadline(int64_t hostMs);
  bool Expired() const;
  // Real milliseconds left (0 when expired, -1 when unlimited).
  int64_t RealMsLeft() const;

 private:
  bool m_unlimited;
  std::chrono::steady_clock::time_point m_end;
};

}  // namespace kwclock
