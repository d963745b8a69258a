// Running one test of the current program again in a child process (with
// its own environment, or within a deadline) and telling the child apart.
#include "support/ChildProcessTest.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/KwClock.h"
#include "platform/KwProcess.h"

namespace kwtest {

namespace {
// RunTestsInChild sets this to "1" and InChild reads it; without it RunInChildWithin would start
// children endlessly.
const char kChildMarker[] = "KW_TEST_IN_CHILD";
}  // namespace

// A realMs of 5000 at scale 10 gives a 500 ms limit; the floor of 1 keeps a tiny limit from being
// cut to 0.
int RunTestsInChild(const std::string& filter, const std::map<std::string, std::string>& env,
                    std::string* output, int64_t realMs) {
  char self[4096];
  // readlink writes no terminator, so one byte is held back for the one added below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return -1;
  self[length] = '\0';

  KwProcessOptions options;
  options.env.push_back(std::string(kChildMarker) + "=1");
  for (std::map<std::string, std::string>::const_iterator it = env.begin(); it != env.end(); ++it)
    options.env.push_back(it->first + "=" + it->second);
  // The run's limit is in host time: the real limit divided by the scale.
  if (realMs > 0)
    options.timeoutMs = std::max<int64_t>(1, static_cast<int64_t>(realMs / kwclock::Scale()));
  std::vector<std::string> argv = {self, "--gtest_filter=" + filter,
                                   "--gtest_also_run_disabled_tests"};
  std::string out;
  std::string err;
  int status = KwProcess::Run(argv, options, &out, &err);
  if (output != nullptr) *output = out + err;
  return status;
}

bool InChild() {
  const char* marker = getenv(kChildMarker);
  return marker != nullptr && *marker == '1';
}

std::string OwnMountNamespace() {
  // A new namespace can inherit shared propagation; making every mount private, recursively, keeps
  // later mounts from spreading back.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace here: ") + std::strerror(errno);
  return std::string();
}

bool RunInChildWithin(int64_t realMs) {
  if (InChild()) return true;
  // Null outside a running test, so this must be called from a test's body.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string output;
  const int status = RunTestsInChild(name, {}, &output, realMs);
  // Exit status 0 is not proof enough: a filter that matches nothing also ends with 0, as does a
  // skipped test, so the last branch looks for the summary line of one passed test.
  if (status == KwProcess::kTimedOut)
    ADD_FAILURE() << name << " did not end within " << realMs << " ms; stopped.\n" << output;
  else if (status != 0)
    ADD_FAILURE() << name << " failed in its child process (status " << status << ").\n" << output;
  else if (output.find("[  PASSED  ] 1 test.") == std::string::npos)
    ADD_FAILURE() << name << " did not run in its child process.\n" << output;
  // False even after success, since the body has already run in the child.
  return false;
}

}  // namespace kwtest
