// Running one test of the current test program in a fresh process, for
// process-wide state that is filled once (such as the vocabulary tables), or
// within a deadline, so that a hang fails the test instead of stalling it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kwtest {

// Runs this test program again in a new process with only the tests that
// match filter (a --gtest_filter value; disabled tests included) and the
// extra environment entries. Returns the exit status (0: every selected test
// passed), or KwProcess::kTimedOut when realMs (real milliseconds, 0: no
// limit) passed first: the child and its process group are then killed.
// output receives the child's standard output and error.
int RunTestsInChild(const std::string& filter, const std::map<std::string, std::string>& env,
                    std::string* output, int64_t realMs = 0);

// For a test whose fault would be a hang rather than a wrong answer. Outside
// a child, runs the current test again in a child process that must end
// within realMs of real time, records a failure when the child failed, did
// not run the test or was stopped at the limit (with the child's output), and
// returns false: the caller returns. In the child, returns true: the caller
// goes on with the test's body.
bool RunInChildWithin(int64_t realMs);

// True in a child started by RunTestsInChild (tests meant only for the child
// skip themselves otherwise).
bool InChild();

// Takes the test's child into a mount namespace of its own, whose mounts
// nobody else sees: an empty string, or why it could not.
std::string OwnMountNamespace();

}  // namespace kwtest
