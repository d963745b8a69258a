// The main of every test program. It runs the tests with HOME and
// KW_HOST_ROOT pointed at empty folders of the program's own, so that no test
// reaches the host root of the user who runs it. After each test it looks there: a test that left
// anything in the default host root ($HOME/.kwhost) or in the program's host root, or that left
// HOME or KW_HOST_ROOT naming another place, fails with what it left, which is then cleared so that
// the next test is judged on its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcessTest.h"
#include "support/TempHostRoot.h"

namespace {

// An environment variable the tests must leave as the program found or set
// it, and the folder below which nothing may appear ("": not looked at).
struct Watched {
  const char* variable;
  std::string value;
  std::string folder;
};

std::string Current(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? value : "";
}

// The first entries below folder (links not followed), relative to it.
std::vector<std::string> Entries(const std::string& folder) {
  constexpr size_t kShown = 20;
  std::vector<std::string> out;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end && out.size() < kShown; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).string());
  return out;
}

void EmptyFolder(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    kwtest::RemoveTree(it->path().string());
}

class HostRootGuard : public ::testing::EmptyTestEventListener {
 public:
  explicit HostRootGuard(std::vector<Watched> watched) : m_watched(std::move(watched)) {}

  // What the test left, as one text per fault ("" when nothing); puts the
  // variables back and empties the folders.
  std::string Check() {
    std::ostringstream faults;
    for (const Watched& w : m_watched) {
      const std::string now = Current(w.variable);
      if (now != w.value) {
        faults << w.variable << " was left as \"" << now << "\" instead of \"" << w.value << "\"\n";
        ::setenv(w.variable, w.value.c_str(), 1);
      }
      const std::vector<std::string> entries =
          w.folder.empty() ? std::vector<std::string>() : Entries(w.folder);
      if (entries.empty()) continue;
      faults << "written into " << w.folder << " (" << w.variable
             << "), not into a host root of the test's own:";
      for (const std::string& entry : entries) faults << "\n  " << entry;
      faults << "\n";
      EmptyFolder(w.folder);
    }
    return faults.str();
  }

  // Runs before the result printer's: the failure counts for this test.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::string faults = Check();
    if (!faults.empty()) ADD_FAILURE() << faults;
  }

 private:
  std::vector<Watched> m_watched;
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The reports the thread checker leaves out in the test programs (its runtime
// asks the program for them as it starts). One only: the C library's saved
// copy of TZ. With TZ unset, each mktime reads the time zone again, freeing
// that copy and making a new one, under a lock of the C library's own that the
// checker does not see; libarchive turns each zip entry's time with mktime, so
// two threads unpacking zip archives at once read as a race on that copy
// (ExtractZipFileTest.ManyThreadsIntoOneNewFolder). The checker names the C
// library's inner function only with its debugging symbols (Debian:
// libc6-dbg); mktime, which both sides of the report pass through, it names
// from the library's own symbols, so the second line matches without them.
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\nrace:mktime\n";
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kwtest::TempFolder own("kwtestmain");
  const std::string home = own.Sub("home");
  std::vector<Watched> watched = {{"HOME", home, home + "/.kwhost"}};
  ::mkdir(home.c_str(), 0755);
  ::setenv("HOME", home.c_str(), 1);
  // A child that a test started to run itself again (ChildProcessTest.h)
  // shares that test's host root; any other run gets one of its own, whatever
  // KW_HOST_ROOT the user who runs it has set.
  if (!kwtest::InChild() || Current("KW_HOST_ROOT").empty()) {
    const std::string root = own.Sub("root");
    ::mkdir(root.c_str(), 0755);
    ::setenv("KW_HOST_ROOT", root.c_str(), 1);
    watched.push_back({"KW_HOST_ROOT", root, root});
  } else {
    watched.push_back({"KW_HOST_ROOT", Current("KW_HOST_ROOT"), ""});  // the test's
  }
  HostRootGuard* guard = new HostRootGuard(std::move(watched));
  ::testing::UnitTest::GetInstance()->listeners().Append(guard);  // owned by GoogleTest
  int status = RUN_ALL_TESTS();
  // What threads or processes of the last test wrote after it ended.
  const std::string late = guard->Check();
  if (!late.empty()) {
    std::cerr << "After the last test: " << late;
    status = 1;
  }
  return status;
}
