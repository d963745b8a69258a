// Test helpers: a fresh host root for one test, and running one test of the
// current test program in a fresh process (for process-wide state that is
// filled once, such as the vocabulary tables).
#pragma once

#include <map>
#include <string>

namespace kwtest {

// Creates a fresh private folder (mkdtemp) and points KW_HOST_ROOT at it for
// the holder's lifetime; the previous value is restored and the folder tree
// removed (links are removed, never followed) on destruction.
class ScopedHostRoot {
public:
    ScopedHostRoot();
    ~ScopedHostRoot();
    ScopedHostRoot(const ScopedHostRoot&) = delete;
    ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;

    const std::string& Path() const { return m_path; }
    // m_path + "/" + relative.
    std::string Sub(const std::string& relative) const;

private:
    std::string m_path;
    bool m_hadOld;
    std::string m_old;
};

// Removes a folder tree without following links; true when it is gone.
bool RemoveTree(const std::string& path);

// Writes text to path (created or truncated); true on success.
bool WriteFile(const std::string& path, const std::string& text);
// The whole text of path ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Runs this test program again in a new process with only the tests that
// match filter (a --gtest_filter value) and the extra environment entries.
// Returns the exit status (0: every selected test passed); output receives
// the child's standard output and error.
int RunTestsInChild(const std::string& filter, const std::map<std::string, std::string>& env,
                    std::string* output);

// True in a child started by RunTestsInChild (tests meant only for the child
// skip themselves otherwise).
bool InChild();

}  // namespace kwtest
