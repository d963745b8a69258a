// Running programs from tests: a waited run with the seconds of a limit
// (System), and a program started without waiting for it (StartInBackground),
// for tests that need a process of their own to look at.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kwtest {

// Runs argv as KwProcess::Run does, a helper run with timeoutSec host
// seconds (0: no limit); out and err receive the head of each output stream
// when given. Returns what KwProcess::Run returns.
int System(const std::vector<std::string>& argv, std::string* out, std::string* err,
           int timeoutSec = 0);

// Starts argv (searched in PATH) in a session of its own with its input and
// output on /dev/null and does not wait for it. Returns its process id, or
// -1 when it could not be started. The caller ends it and collects it
// (EndInBackground).
pid_t StartInBackground(const std::vector<std::string>& argv);

// Kills a program of StartInBackground and collects it.
void EndInBackground(pid_t pid);

}  // namespace kwtest
