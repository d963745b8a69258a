// A program run whose making of one folder passes a gate: the program's first
// mkdir (or mkdirat) of a path whose last component is the name waits while
// an action of the test runs, then goes on. The action lands exactly between
// the steps of the program around that folder (a root it holds renamed away
// before it makes a folder below it), with no race to win.
//
//   std::string output;
//   int gated = 0;
//   const int rc = kwtest::RunProgramWithFolderGate(
//       {program, "--init"}, {"KW_HOST_ROOT=" + root}, "log",
//       [&] { ... rename the root away ... }, &gated, &output, 60);
//
// The program starts under a seccomp filter (set in the child before it
// runs the program) that hands each of its folder makings to this process,
// which reads the path from the program's memory and lets every one go on as
// it came.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kwtest {

// Runs argv (argv[0] a path) with the environment of this process and env
// ("NAME=value") added, its output and errors (at most 64 KiB) into output
// when given; killed after timeoutSec seconds. gated counts the makings that
// met the gate (0 or 1). Returns the exit code, 128 + the signal that ended
// it, or -1 when it could not be run or the filter could not be set.
int RunProgramWithFolderGate(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& name,
                             const std::function<void()>& action, int* gated, std::string* output,
                             int timeoutSec);

}  // namespace kwtest
