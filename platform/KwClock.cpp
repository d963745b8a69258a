// The host clock: the KW_TIME_SCALE factor, host time from real time (with
// the shift tests apply), the sleeps and Deadline.
#include "platform/KwClock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kwclock {
namespace {

std::atomic<double> g_scale{-1.0};
std::atomic<int64_t> g_shiftMs{0};

// Host time is anchored at the first use so that a scaled clock still moves
// forward from the real wall-clock time.
struct Anchor {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
};
const Anchor& anchor() {
  static Anchor a;
  return a;
}

}  // namespace

bool ReadScaleSetting(double& scale, std::string& message) {
  scale = 1.0;
  const char* env = std::getenv("KW_TIME_SCALE");
  if (env == nullptr) return true;
  // Decimal digits with at most one point: no blank, sign, exponent,
  // hexadecimal or word (strtod alone would take " 1", "0x10" and "nan").
  bool decimal = *env != '\0' && std::strcmp(env, ".") != 0;
  bool point = false;
  for (const char* c = env; *c != '\0' && decimal; ++c) {
    if (*c == '.' && !point)
      point = true;
    else
      decimal = *c >= '0' && *c <= '9';
  }
  char* end = nullptr;
  errno = 0;
  const double parsed = decimal ? std::strtod(env, &end) : 0.0;
  if (decimal && *end == '\0' && errno == 0 && parsed > 0 && parsed <= 1000.0) {
    scale = parsed;
    return true;
  }
  message = "KW_TIME_SCALE=\"" + std::string(env) +
            "\" is refused: the scale must be a number above 0 and at most 1000, in decimal "
            "digits with at most one point (such as 0.001)";
  return false;
}

double Scale() {
  double s = g_scale.load();
  if (s > 0) return s;
  double v = 1.0;
  std::string message;
  if (!ReadScaleSetting(v, message)) {
    // Said once per process: the first reader that finds no scale stores 1.
    double expected = -1.0;
    if (g_scale.compare_exchange_strong(expected, 1.0))
      std::fprintf(stderr, "%s; the clock runs at scale 1\n", message.c_str());
    return g_scale.load();
  }
  g_scale.store(v);
  return v;
}

void SetScale(double scale) {
  if (scale > 0) g_scale.store(scale);
}

int64_t RealMs(int64_t hostMs) {
  if (hostMs < 0) return hostMs;
  if (hostMs == 0) return 0;
  double real = static_cast<double>(hostMs) * Scale();
  if (real < 1.0) return 1;
  if (real > 9.0e15) return static_cast<int64_t>(9.0e15);
  return static_cast<int64_t>(real);
}

void SleepMs(int64_t hostMs) {
  int64_t real = RealMs(hostMs);
  if (real > 0) std::this_thread::sleep_for(std::chrono::milliseconds(real));
}

void SleepSec(int64_t hostSeconds) {
  SleepMs(hostSeconds * 1000);
}

int64_t NowMs() {
  const Anchor& a = anchor();
  auto realElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - a.steady)
                         .count();
  return a.wallMs + static_cast<int64_t>(static_cast<double>(realElapsed) / Scale()) +
         g_shiftMs.load();
}

void ShiftMs(int64_t deltaMs) {
  g_shiftMs.fetch_add(deltaMs);
}

Deadline::Deadline(int64_t hostMs) : m_unlimited(hostMs < 0) {
  m_end = std::chrono::steady_clock::now() +
          std::chrono::milliseconds(m_unlimited ? 0 : RealMs(hostMs));
}

bool Deadline::Expired() const {
  return !m_unlimited && std::chrono::steady_clock::now() >= m_end;
}

int64_t Deadline::RealMsLeft() const {
  if (m_unlimited) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  m_end - std::chrono::steady_clock::now())
                  .count();
  return left > 0 ? left : 0;
}

}  // namespace kwclock
