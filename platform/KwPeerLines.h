// Lines a peer can cause: the refusals and errors that its connections,
// sessions and requests write to a log.
//
// Each log writes at most kPeerLinesPerMinute such lines a minute (of host
// time, kwclock) for one peer (named by its host name) and one kind of line
// (e.g. the refusals of one request; "" for all lines of a place); the rest
// are counted, and the count is written to that log with the peer's next line of that kind after
// the minute, or by FlushPeerLines (the host service calls it when it stops):
//
//   <n> more lines caused by [<peer>] were not written
//
// so that a peer that floods the service with refused requests cannot push
// the history out of the rotated logs.
#pragma once

#include <cstddef>
#include <string>

class EvDebug;

namespace kwlog {

constexpr size_t kPeerLinesPerMinute = 20;

// True when a line caused by peer may be written to log now; otherwise the
// line is counted. Thread-safe.
bool PeerLineDue(EvDebug& log, const char* tag, const std::string& peer,
                 const std::string& kind = std::string());

// Writes the counts not written yet, each to its own log.
void FlushPeerLines();

}  // namespace kwlog
