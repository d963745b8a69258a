// Runs a piece of a test in a child process without root's rights, so that
// permission failures (a folder that cannot be read, a file that cannot be
// deleted) happen also when the tests run as root.
#pragma once

#include <functional>
#include <string>

namespace kwtest {

// The user and group id the child takes when this process is root (nobody).
constexpr unsigned kUnprivilegedId = 65534;

// Forks; the child drops to kUnprivilegedId when this process is root, runs
// body and hands its text back. body returns "" when everything held, else a
// description of what failed. The result is that text, or a description of
// how the child failed (killed, no answer).
std::string RunUnprivileged(const std::function<std::string()>& body);
// The same, with afterFork run in this process once the child is forked and
// before the child runs body: a thread the test starts there (a writer that
// races the body) is not running at the fork, so that the child never
// inherits a lock such a thread held.
std::string RunUnprivileged(const std::function<std::string()>& body,
                            const std::function<void()>& afterFork);

// Gives path (and nothing below it) to the unprivileged user when this
// process is root; true on success or when nothing needs doing.
bool GiveToUnprivileged(const std::string& path);
// The same for path and everything below it (links themselves, not followed).
bool GiveTreeToUnprivileged(const std::string& path);

}  // namespace kwtest

// Appends a failure line to the text `failures` when cond is false.
#define KW_CHILD_CHECK(failures, cond)                                                        \
  do {                                                                                        \
    if (!(cond))                                                                              \
      (failures) += std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " #cond "\n"; \
  } while (0)
