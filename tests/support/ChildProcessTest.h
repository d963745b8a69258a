// Running one test of the current test program in a fresh process, for
// process-wide state that is filled once (such as the vocabulary tables).
#pragma once

#include <map>
#include <string>

namespace kwtest {

// Runs this test program again in a new process with only the tests that
// match filter (a --gtest_filter value; disabled tests included) and the
// extra environment entries. Returns the exit status (0: every selected test
// passed); output receives the child's standard output and error.
int RunTestsInChild(const std::string& filter, const std::map<std::string, std::string>& env,
                    std::string* output);

// True in a child started by RunTestsInChild (tests meant only for the child
// skip themselves otherwise).
bool InChild();

}  // namespace kwtest
