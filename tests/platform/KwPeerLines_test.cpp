// The limit of the lines a peer causes, on a real log file.
#include "platform/KwPeerLines.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/EvDebug.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The host runs at a hundredth of real time: a flood of one peer is cut
// after 20 lines and stays cut for the rest of the minute; once a minute of
// host time (0.6 s) has passed, the peer's next line is written again, after
// the count of the lines left out.
TEST(PeerLines, TheLimitEndsAfterAMinuteOfHostTime) {
  kwtest::TempHostRoot host;
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.01);
  EvDebug log;
  size_t written = 0;
  for (int i = 0; i < 25; ++i) {
    if (kwlog::PeerLineDue(log, "[Flood]", "peer-a", "refusal")) {
      log.Debug("[Flood]", "refusal %d", i);
      ++written;
    }
  }
  EXPECT_EQ(written, 20u);
  EXPECT_FALSE(kwlog::PeerLineDue(log, "[Flood]", "peer-a", "refusal"));
  // Another kind of line of the same peer has a limit of its own.
  EXPECT_TRUE(kwlog::PeerLineDue(log, "[Flood]", "peer-a", "arrival"));

  kwclock::SleepSec(60);
  EXPECT_TRUE(kwlog::PeerLineDue(log, "[Flood]", "peer-a", "refusal"));
  const std::string text = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_EQ(CountOf(text, "[Flood] 6 more lines caused by [peer-a] were not written"), 1u) << text;
  EXPECT_EQ(CountOf(text, "more lines caused by"), 1u) << text;
  kwclock::SetScale(oldScale);
}

}  // namespace
