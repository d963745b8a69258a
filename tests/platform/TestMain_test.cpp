// The guard of every test program's main (tests/support/TestMain.cpp): a test
// that writes into HOME's default host root or into the program's own host
// root, or leaves HOME or KW_HOST_ROOT naming another place, fails with what
// it left. Each misbehaving test runs in a child of this program.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/ChildProcessTest.h"
#include "support/TempHostRoot.h"

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Writes a file into folder (made first).
void WriteInto(const std::string& folder) {
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/left.txt", "left by a test\n"));
}

// The misbehaving tests, run only in a child.
TEST(MisbehavingInChild, DISABLED_NothingLeft) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
}

TEST(MisbehavingInChild, DISABLED_WritesIntoHome) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  WriteInto(Variable("HOME") + "/.kwhost/registry");
}

TEST(MisbehavingInChild, DISABLED_WritesIntoTheHostRoot) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  WriteInto(Variable("KW_HOST_ROOT") + "/log");
}

TEST(MisbehavingInChild, DISABLED_LeavesHomeElsewhere) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  ::setenv("HOME", "/nonexistent/home", 1);
}

TEST(MisbehavingInChild, DISABLED_LeavesTheHostRootElsewhere) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  ::setenv("KW_HOST_ROOT", "/nonexistent/root", 1);
}

// Each misbehaviour fails its test with what it left; a test that leaves
// nothing passes. The child gets a host root of its own (an empty
// KW_HOST_ROOT), as a program run by hand does.
TEST(TestMainGuard, ATestThatLeavesSomethingInAHostRootOrItsVariablesFails) {
  struct Case {
    const char* test;
    const char* said;  // "" for a test that passes
  } cases[] = {
      {"DISABLED_NothingLeft", ""},
      {"DISABLED_WritesIntoHome", "/.kwhost (HOME), not into a host root of the test's own:"},
      {"DISABLED_WritesIntoTheHostRoot",
       " (KW_HOST_ROOT), not into a host root of the test's own:\n  log"},
      {"DISABLED_LeavesHomeElsewhere", "HOME was left as \"/nonexistent/home\" instead of"},
      {"DISABLED_LeavesTheHostRootElsewhere",
       "KW_HOST_ROOT was left as \"/nonexistent/root\" instead of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    std::string output;
    const int status = kwtest::RunTestsInChild(std::string("MisbehavingInChild.") + c.test,
                                               {{"KW_HOST_ROOT", ""}}, &output);
    EXPECT_NE(output.find("[ RUN      ] MisbehavingInChild." + std::string(c.test)),
              std::string::npos)
        << output;
    if (*c.said == '\0') {
      EXPECT_EQ(status, 0) << output;
    } else {
      EXPECT_NE(status, 0) << output;
      EXPECT_NE(output.find(c.said), std::string::npos) << output;
    }
  }
}

}  // namespace
