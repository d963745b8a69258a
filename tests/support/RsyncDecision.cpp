// RsyncDecision: the files rsync would send and delete (a dry run with
// checksums) to bring a destination tree in step with a source tree.
#include "support/RsyncDecision.h"

#include <sstream>

#include "platform/KwProcess.h"
#include "support/RunProgram.h"

namespace kwtest {

bool RsyncDecision(const std::string& source, const std::string& destination,
                   std::set<std::string>& send, std::set<std::string>& del, std::string* error) {
  std::string out, err;
  int status = kwtest::System(
      {"rsync", "-rcn", "--delete", "--itemize-changes", source + "/", destination + "/"}, &out,
      &err, 60);
  if (status != 0) {
    if (error != nullptr) *error = "rsync: " + std::to_string(status) + " " + err;
    return false;
  }
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 2, ">f") == 0 && line.size() > 12) send.insert(line.substr(12));
    if (line.compare(0, 9, "*deleting") == 0) {
      std::string name = line.substr(line.find_first_not_of(' ', 9));
      if (!name.empty() && name.back() != '/') del.insert(name);
    }
  }
  return true;
}

}  // namespace kwtest
