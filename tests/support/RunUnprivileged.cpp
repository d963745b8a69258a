// RunUnprivileged (a body of a test run in a child process without root's
// rights) and the helpers that give a file or a tree to that user.
#include "support/RunUnprivileged.h"

#include <cerrno>
#include <ftw.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/KwWriteAll.h"

namespace kwtest {

std::string RunUnprivileged(const std::function<std::string()>& body) {
  return RunUnprivileged(body, nullptr);
}

std::string RunUnprivileged(const std::function<std::string()>& body,
                            const std::function<void()>& afterFork) {
  // Two pipes join the processes: fds carries the body's text from child to parent, go holds the
  // child back until afterFork has run.
  int fds[2];
  int go[2];
  if (pipe(fds) != 0) return "pipe failed";
  if (pipe(go) != 0) {
    close(fds[0]);
    close(fds[1]);
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    close(go[0]);
    close(go[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    close(go[1]);
    // The parent says when to begin (after what it starts beside the body).
    char byte;
    // End of file ends this wait too, so a parent that dies does not leave the child blocked; that
    // works because the child closed its own copy of go's write end.
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(go[0]);
    std::string result;
    if (geteuid() == 0) {
      gid_t gid = kUnprivilegedId;
      // The user id goes last: once it is given up, the process no longer has the right to change
      // its groups.
      if (setgroups(1, &gid) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)
        result = "could not drop root's rights";
    }
    // A failed drop leaves a text in result, so body never runs with root's rights.
    if (result.empty()) result = body();
    kwio::WriteAll(fds[1], result);
    close(fds[1]);
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise run or print twice.
    _exit(0);
  }
  // While the parent held this write end, its read loop would never meet end of file.
  close(fds[1]);
  close(go[0]);
  if (afterFork) afterFork();
  kwio::WriteAll(go[1], std::string(1, 'g'));
  close(go[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    // Reading to the end comes before waitpid, since a child with more text than the pipe holds
    // blocks until somebody reads it.
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The number printed is the raw wait status: an exit code of 1 shows as 256, a death by signal 9
  // as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed (status " + std::to_string(status) + ")" +
           (text.empty() ? "" : ": " + text);
  return text;
}

bool GiveToUnprivileged(const std::string& path) {
  if (geteuid() != 0) return true;
  return chown(path.c_str(), kUnprivilegedId, kUnprivilegedId) == 0;
}

namespace {
int ChownEntry(const char* path, const struct stat*, int, struct FTW*) {
  // A non-zero return stops the walk and becomes nftw's result, so one failed entry makes the
  // whole call false.
  return lchown(path, kUnprivilegedId, kUnprivilegedId) == 0 ? 0 : -1;
}
}  // namespace

bool GiveTreeToUnprivileged(const std::string& path) {
  if (geteuid() != 0) return true;
  return nftw(path.c_str(), ChownEntry, 32, FTW_PHYS) == 0;
}

}  // namespace kwtest
