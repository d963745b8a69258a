// PeerLineDue and FlushPeerLines: at most kPeerLinesPerMinute lines a minute
// per log, peer and kind of line, and the count of the lines left out.
#include "platform/KwPeerLines.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "platform/EvDebug.h"
#include "platform/KwClock.h"

namespace kwlog {
namespace {

// The minute of a limit is a minute of host time (kwclock).
constexpr int64_t kMinuteMs = 60000;

struct Window {
  EvDebug log;        // the log the count goes to
  std::string tag;    // its tag
  int64_t start = 0;  // host time, ms
  size_t lines = 0;
  size_t suppressed = 0;
};

std::mutex g_mu;
struct Key {
  std::string log;
  std::string peer;
  std::string kind;
  bool operator<(const Key& o) const {
    if (log != o.log) return log < o.log;
    if (peer != o.peer) return peer < o.peer;
    return kind < o.kind;
  }
};

// By log file, peer and kind of line.
std::map<Key, Window>& Windows() {
  static auto* windows = new std::map<Key, Window>();
  return *windows;
}

// Entries kept before the idle ones are dropped.
constexpr size_t kMaxWindows = 4096;

void WriteCount(Window& w, const std::string& peer) {
  if (w.suppressed == 0) return;
  char text[512];
  std::snprintf(text, sizeof text, "%zu more lines caused by [%s] were not written", w.suppressed,
                peer.c_str());
  w.log.WriteLine(0, w.tag.c_str(), 0, text, true);
  w.suppressed = 0;
}

}  // namespace

bool PeerLineDue(EvDebug& log, const char* tag, const std::string& peer, const std::string& kind) {
  const int64_t now = kwclock::NowMs();
  std::lock_guard<std::mutex> lock(g_mu);
  auto& windows = Windows();
  if (windows.size() >= kMaxWindows) {
    for (auto it = windows.begin(); it != windows.end();) {
      if (it->second.suppressed == 0 && now - it->second.start >= kMinuteMs)
        it = windows.erase(it);
      else
        ++it;
    }
  }
  Key key{log.getLogFilePath(), peer, kind};
  auto it = windows.find(key);
  if (it == windows.end()) {
    Window w;
    w.log = log;
    w.tag = tag ? tag : "";
    w.start = now;
    it = windows.emplace(std::move(key), std::move(w)).first;
  } else if (now - it->second.start >= kMinuteMs) {
    WriteCount(it->second, peer);
    it->second.start = now;
    it->second.lines = 0;
  }
  Window& w = it->second;
  if (w.lines >= kPeerLinesPerMinute) {
    ++w.suppressed;
    return false;
  }
  ++w.lines;
  return true;
}

void FlushPeerLines() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& entry : Windows()) WriteCount(entry.second, entry.first.peer);
}

}  // namespace kwlog
