// What rsync itself would do to bring one tree in step with another: the
// reference the sync's send and delete lists are checked against.
#pragma once

#include <set>
#include <string>

namespace kwtest {

// Runs `rsync -rcn --delete --itemize-changes source/ destination/` (checksums,
// nothing written) and collects the files it would transfer (">f") and delete
// (folders left out), relative to the two roots. False when rsync fails.
bool RsyncDecision(const std::string& source, const std::string& destination,
                   std::set<std::string>& send, std::set<std::string>& del,
                   std::string* error = nullptr);

}  // namespace kwtest
