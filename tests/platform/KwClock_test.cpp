// The host clock's scale setting: a KW_TIME_SCALE the clock cannot take is
// refused with a message that names it, once per process, and the clock runs
// at real time; an accepted value scales the waits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/KwClock.h"
#include "support/ChildProcessTest.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Run in a child whose KW_TIME_SCALE the parent chose: reads the scale a few
// times and checks it against KW_TEST_EXPECTED_SCALE.
TEST(ClockInChild, DISABLED_ScaleFromTheEnvironment) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  const double expected = std::strtod(std::getenv("KW_TEST_EXPECTED_SCALE"), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kwclock::Scale(), expected);
  EXPECT_EQ(kwclock::RealMs(60000), static_cast<int64_t>(60000 * expected));
}

TEST(Clock, ScaleSettingsRefusedOrTaken) {
  const struct {
    const char* value;
    const char* expected;  // the scale the clock runs at
    bool refused;
  } cases[] = {
      {"0.001", "0.001", false},
      {"1000", "1000", false},
      {"", "1", true},
      {"0", "1", true},
      {"-0.5", "1", true},
      {"1000.5", "1", true},
      {"fast", "1", true},
      {"0.01s", "1", true},
      {"inf", "1", true},
      {"nan", "1", true},
      // Decimal digits only: no hexadecimal, blank, sign or exponent.
      {"0x10", "1", true},
      {" 1", "1", true},
      {"1 ", "1", true},
      {"+1", "1", true},
      {"1e-3", "1", true},
      {".", "1", true},
      {"1.2.3", "1", true},
      {".5", "0.5", false},
      {"16", "16", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string output;
    EXPECT_EQ(kwtest::RunTestsInChild(
                  "ClockInChild.DISABLED_ScaleFromTheEnvironment",
                  {{"KW_TIME_SCALE", c.value}, {"KW_TEST_EXPECTED_SCALE", c.expected}}, &output),
              0)
        << output;
    const std::string said = "KW_TIME_SCALE=\"" + std::string(c.value) +
                             "\" is refused: the scale must be a number above 0 and at most "
                             "1000, in decimal digits with at most one point (such as 0.001); "
                             "the clock runs at scale 1";
    EXPECT_EQ(Count(output, said), c.refused ? 1u : 0u) << output;
  }
}

}  // namespace
