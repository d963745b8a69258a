#include "support/ChildProcessTest.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/KwProcess.h"

namespace kwtest {

namespace {
const char kChildMarker[] = "KW_TEST_IN_CHILD";
}  // namespace

int RunTestsInChild(const std::string& filter, const std::map<std::string, std::string>& env,
                    std::string* output) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return -1;
  self[length] = '\0';

  KwProcessOptions options;
  options.env.push_back(std::string(kChildMarker) + "=1");
  for (std::map<std::string, std::string>::const_iterator it = env.begin(); it != env.end(); ++it)
    options.env.push_back(it->first + "=" + it->second);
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

}  // namespace kwtest
