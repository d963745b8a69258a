// KwProcess: running a program from an argument vector (path look-up, or
// the start of a checked file, from its descriptor or by a path only its
// owners may change; environment, pipes, a watcher process that ends what a
// helper leaves behind, the time-out and kill of its group, the stop of the
// process's runs that lets go of a program that installs software).
#include "platform/KwProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/EvDebug.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFileTests.h"
#include "platform/KwFolder.h"

extern char** environ;

namespace {

// The runs of the process stopped (StopRuns): how many stops are in force,
// and a count of stops so far, which a run compares with the count at its
// start.
std::atomic<int> g_stopsInForce{0};
std::atomic<unsigned> g_stopCount{0};

// Test hook: the errno the watcher reports instead of waiting (0: none).
std::atomic<int> g_watcherWaitFault{0};

// Signals a program always gets with their default action, even when the
// caller ignores them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD};

// PATH of the environment the program gets.
std::string PathOf(const std::vector<std::string>& envp) {
  for (const std::string& e : envp)
    if (e.compare(0, 5, "PATH=") == 0) return e.substr(5);
  return "/usr/local/bin:/usr/bin:/bin";
}

bool ResolveProgram(const std::string& name, const std::vector<std::string>& envp,
                    std::string& path) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) {
    // Its start says why it cannot run, if it cannot.
    path = name;
    return true;
  }
  std::string dirs = PathOf(envp);
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (kwfs::IsExecutableFile(candidate)) {
      path = candidate;
      return true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> BuildEnv(const KwProcessOptions& options) {
  std::vector<std::string> env;
  if (!options.clearEnv)
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
  for (const std::string& add : options.env) {
    size_t eq = add.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = add.substr(0, eq + 1);
    bool replaced = false;
    for (std::string& e : env) {
      if (e.compare(0, key.size(), key) == 0) {
        e = add;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(add);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return KwProcess::kStatusUnknown;
}

void Append(std::string* target, size_t keep, const char* data, size_t n) {
  if (!target || target->size() >= keep) return;
  size_t room = keep - target->size();
  target->append(data, n < room ? n : room);
}

// The two ends of a pipe as this process holds them. The children started
// after a fork get the ends by number (see ChildPlan): they run only system
// calls and leave by _exit, so no owner is ever destroyed there.
struct Pipe {
  kwio::KwFd read;
  kwio::KwFd write;
};

// A pipe closed on exec whose ends lie above the standard descriptors, so
// that placing them as 0, 1 and 2 in the program never overwrites one another.
// On failure nothing is left open.
bool OpenPipe(Pipe& opened) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  kwio::KwFd ends[2] = {kwio::KwFd(fds[0]), kwio::KwFd(fds[1])};
  for (kwio::KwFd& end : ends)
    if (end.get() <= 2) end.reset(fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
  if (!ends[0] || !ends[1]) return false;
  opened.read = std::move(ends[0]);
  opened.write = std::move(ends[1]);
  return true;
}

// A waited run goes through a watcher: a copy of the caller, made with no
// exit signal, that starts the program as its own child, waits for it and
// writes its wait status to a pipe. The caller cannot read a program's status
// itself: a process that ignores SIGCHLD (or sets SA_NOCLDWAIT) has its
// children reaped by the kernel, and a host with a handler that reaps every
// child takes the status first. The watcher sets SIGCHLD to its default, so
// its wait always finds the program; and a child with no exit signal is never
// reaped by the kernel nor seen by a wait(-1) of the host, so the caller
// collects the watcher with the only wait that names it (__WALL).
//
// The watcher of a helper is also the subreaper of the program's descendants:
// one that outlives its parent (a daemon that left the program's process
// group and session, the child of a double fork) becomes the watcher's child,
// not init's, and once the program ended, at its end, its limit or a stop,
// the watcher kills every child it has before it reports the end. The
// watcher of a program that installs software adopts nothing and ends
// nothing: what the installer starts is its own.

// What the program's child does between its start and the program, and what
// the watcher keeps for its own part. The descriptors are numbers borrowed
// from the caller's owners: the children close nothing through an owner
// (they only exec or _exit).
struct ChildPlan {
  // The program's path: argv[0] looked up, or the checked file's path
  // (KwProcessOptions::programFd with programArg 0).
  const char* path;
  // The checked file (-1: none), where argv names it (programArg), its path
  // there, whether that path may start it (pathTrusted) and its identity,
  // which the path must still have just before the start.
  int programFd;
  size_t programArg;
  const char* checkedPath;
  bool pathTrusted;
  dev_t checkedDevice;
  ino_t checkedInode;
  char* const* argv;
  // argv with "/dev/fd/<n>" for the checked script handed to an interpreter
  // (programArg > 0), for its start from the descriptor.
  char* const* fdArgv;
  char* const* envp;
  int devNull;          // becomes standard input
  int outFd;            // standard output
  int errFd;            // standard error
  const char* workDir;  // null: the caller's
  int reportFd;         // receives errno when the program cannot be started
  int waitFault;        // test hook: errno reported instead of the wait (0: none)
  // The watcher's part. holdFd: the read end of the caller's hold, which
  // ends when the caller lets go of the run (or dies). outRead, errRead: the
  // read ends of the program's output, which the watcher of a program that
  // installs software drains once the caller let go.
  int holdFd;
  int outRead;
  int errRead;
  bool installs;      // KwProcessOptions::installsSoftware
  int64_t realEndMs;  // the limit on the monotonic clock in ms (0: none)
};

// One record the watcher writes (a single write, so records never mix).
struct WatchRecord {
  enum Kind : int { kStarted = 1, kEnded = 2, kFailed = 3 };
  int kind;
  int value;  // kStarted: the program's pid; kEnded: its wait status; kFailed: errno
};

// Whether the checked file's path names it still (the same device and
// inode). System calls only: runs in the program's child.
bool PathNamesCheckedFile(const ChildPlan& plan) {
  struct stat st;
  return plan.pathTrusted && stat(plan.checkedPath, &st) == 0 && st.st_dev == plan.checkedDevice &&
         st.st_ino == plan.checkedInode;
}

// Replaces the program's child with the program; returns (errno set) only
// when it could not. System calls only: runs in the program's child.
void StartProgram(const ChildPlan& plan) {
  if (plan.programFd < 0) {
    execve(plan.path, plan.argv, plan.envp);
    return;
  }
  if (plan.programArg > 0) {
    // A checked script handed to its interpreter: by its path, or as
    // /dev/fd/<n> with its descriptor left open.
    if (PathNamesCheckedFile(plan)) {
      execve(plan.path, plan.argv, plan.envp);
    } else if (fcntl(plan.programFd, F_SETFD, 0) == 0) {
      execve(plan.path, plan.fdArgv, plan.envp);
    }
    return;
  }
  syscall(SYS_execveat, plan.programFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  // A script needs a name its interpreter can open: the kernel refuses a
  // start from a descriptor closed on exec with ENOENT (so does it a missing
  // interpreter, which every start below then meets again). Its path when
  // that is trusted and still names the file; else /dev/fd/<n>, which its
  // descriptor, left open, names.
  if (errno != ENOENT) return;
  if (PathNamesCheckedFile(plan)) {
    execve(plan.checkedPath, plan.argv, plan.envp);
  } else if (fcntl(plan.programFd, F_SETFD, 0) == 0) {
    syscall(SYS_execveat, plan.programFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  }
}

// Runs in the program's child: system calls only, no allocation, no lock.
// Every signal is blocked on entry.
[[noreturn]] void ExecPlan(const ChildPlan& plan) {
  // Handlers of the caller never run here, and signals the caller ignores
  // reach the program with their default action.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0) continue;
    bool reset = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    for (int listed : kDefaultSignals) reset = reset || sig == listed;
    if (!reset) continue;
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  int error = 0;
  if (setpgid(0, 0) != 0 || dup2(plan.devNull, 0) < 0 || dup2(plan.outFd, 1) < 0 ||
      dup2(plan.errFd, 2) < 0 || (plan.workDir != nullptr && chdir(plan.workDir) != 0)) {
    error = errno;
  } else {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    StartProgram(plan);
    error = errno;
  }
  ssize_t ignored = write(plan.reportFd, &error, sizeof(error));
  (void)ignored;
  _exit(127);
}

void WriteRecord(int fd, int kind, int value) {
  WatchRecord record = {kind, value};
  ssize_t ignored = write(fd, &record, sizeof(record));
  (void)ignored;
}

// Closes every descriptor of this process but those of keep (-1 entries are
// skipped). Runs in the watcher after the fork, so with plain system calls:
// the owners copied from the caller are never destroyed there.
void CloseAllBut(int* keep, int count) {
  for (int i = 1; i < count; ++i)  // sorted, so that the gaps between them close
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  unsigned from = 0;
  bool ranged = true;
  for (int i = 0; i <= count && ranged; ++i) {
    if (i < count && keep[i] < 0) continue;
    const unsigned to = i < count ? static_cast<unsigned>(keep[i]) : ~0u;
    if (to > from) ranged = syscall(SYS_close_range, from, to == ~0u ? to : to - 1, 0u) == 0;
    if (i < count) from = static_cast<unsigned>(keep[i]) + 1;
  }
  if (ranged) return;
  struct rlimit limit;
  long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<long>(limit.rlim_cur)
                  : 65536;
  for (long fd = 0; fd < last; ++fd) {
    bool kept = false;
    for (int i = 0; i < count; ++i) kept = kept || keep[i] == fd;
    if (!kept) close(static_cast<int>(fd));
  }
}

void KillGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An entry of a folder listing as getdents64 gives it.
struct FolderEntry {
  uint64_t inode;
  int64_t offset;
  uint16_t length;
  uint8_t type;
  char name[1];
};

// The parent of the process whose /proc entry is name (0 when unknown).
// System calls only: runs in the watcher.
pid_t ParentOf(int procFd, const char* name) {
  char path[64];
  size_t n = 0;
  for (; name[n] != '\0' && n < 40; ++n) path[n] = name[n];
  const char suffix[] = "/stat";
  for (size_t i = 0; i < sizeof(suffix); ++i) path[n + i] = suffix[i];
  int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // "pid (name) state ppid ...": the name has at most 15 bytes, so the
  // parent's id lies within the first 128 bytes.
  char text[128];
  ssize_t got = read(fd, text, sizeof(text));
  close(fd);
  ssize_t nameEnd = -1;
  for (ssize_t i = 0; i < got; ++i)
    if (text[i] == ')') nameEnd = i;
  if (nameEnd < 0 || nameEnd + 4 >= got) return 0;
  long parent = 0;
  for (ssize_t i = nameEnd + 4; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
    parent = parent * 10 + (text[i] - '0');
  return static_cast<pid_t>(parent);
}

// Kills every child of the process self, found in /proc. Returns how many
// it killed (not those it may not signal), or -1 when /proc cannot be read. Its children are its
// own (a zombie keeps its id until it is collected), so no id names another process meanwhile.
// System calls only: runs in the watcher.
int KillChildrenOf(pid_t self) {
  int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return -1;
  alignas(8) char listing[4096];
  int killed = 0;
  long n;
  while ((n = syscall(SYS_getdents64, procFd, listing, sizeof(listing))) > 0) {
    for (long at = 0; at < n;) {
      const FolderEntry* entry = reinterpret_cast<const FolderEntry*>(listing + at);
      at += entry->length;
      long pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || pid == self) continue;
      if (ParentOf(procFd, entry->name) != self) continue;
      if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
    }
  }
  close(procFd);
  return killed;
}

// Ends what the program left behind: the watcher is their subreaper, so every
// descendant of the program that outlived its parent (a daemon in a session
// of its own, the child of a double fork) is its child now. Kills its
// children until it has none; a child killed hands its own children to the
// watcher, which kills them in turn. Children it may not signal (a program
// of another user started through a set-user-id program) are given a second
// and then left. System calls only: runs in the watcher.
void EndWhatIsLeft() {
  const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
  int idleRounds = 0;
  for (;;) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
    }
    if (pid < 0 && errno != EINTR) return;  // ECHILD: nothing is left
    if (pid < 0) continue;
    const int killed = KillChildrenOf(self);
    if (killed < 0) return;
    if (killed > 0) {
      idleRounds = 0;
      while (waitpid(-1, &status, __WALL) < 0 && errno == EINTR) {
      }
    } else {
      // A child handed over after the listing passed its id: look again.
      if (++idleRounds > 100) return;
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Collects the watcher's children that ended; true once the program is
// among them (its wait status in status). error receives errno when the
// watcher cannot wait.
bool CollectEnded(pid_t program, int& status, int& error) {
  for (;;) {
    int st = 0;
    const pid_t pid = waitpid(-1, &st, WNOHANG | __WALL);
    if (pid == program) {
      status = st;
      return true;
    }
    if (pid > 0) continue;  // a descendant handed over to the watcher that ended
    if (pid == 0) return false;
    if (errno == EINTR) continue;
    error = errno;
    return false;
  }
}

// The watcher's wait for its program. While the caller holds the run, it
// only collects what ends. When the caller lets go: a helper program is
// killed with its process group; a program that installs software runs on,
// its output drained, until it ends or reaches the limit of its run. Returns
// 0 with the program's wait status, or errno when the watcher cannot wait.
// System calls only: runs in the watcher.
int WaitInWatcher(const ChildPlan& plan, pid_t program, int sigFd, int& status) {
  bool letGo = false;
  bool draining[2] = {plan.installs, plan.installs};
  const int outputs[2] = {plan.outRead, plan.errRead};
  int64_t endMs = plan.realEndMs;
  char buf[4096];
  for (;;) {
    int error = 0;
    if (CollectEnded(program, status, error)) return 0;
    if (error != 0) return error;
    int waitMs = sigFd < 0 ? 50 : -1;
    if (letGo && endMs > 0) {
      const int64_t left = endMs - MonotonicMs();
      if (left <= 0) {
        KillGroup(program);
        endMs = 0;
        continue;
      }
      if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left < 60000 ? left : 60000);
    }
    struct pollfd fds[4] = {{sigFd, POLLIN, 0},
                            {letGo ? -1 : plan.holdFd, POLLIN, 0},
                            {letGo && draining[0] ? outputs[0] : -1, POLLIN, 0},
                            {letGo && draining[1] ? outputs[1] : -1, POLLIN, 0}};
    if (poll(fds, 4, waitMs) < 0 && errno != EINTR) return errno;
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info;
      while (read(sigFd, &info, sizeof(info)) > 0) {
      }
    }
    if (!letGo && fds[1].revents != 0) {
      letGo = true;
      if (!plan.installs) KillGroup(program);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[2 + i].revents == 0) continue;
      const ssize_t r = read(outputs[i], buf, sizeof(buf));
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) draining[i] = false;
    }
  }
}

// Runs in the watcher, a copy of the caller with only this thread: system
// calls only, no allocation, no lock; every signal stays blocked (SIGCHLD
// arrives through a signal descriptor).
[[noreturn]] void Watch(const ChildPlan& plan, int statusFd) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
  // A helper's descendants that outlive their parents come to the watcher,
  // not to the caller or init, so that the run can end them.
  if (!plan.installs) prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  const int sigFd = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
  long program =
      syscall(SYS_clone, static_cast<unsigned long>(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
  if (program == 0) ExecPlan(plan);
  if (program < 0) {
    WriteRecord(statusFd, WatchRecord::kFailed, errno);
    _exit(1);
  }
  WriteRecord(statusFd, WatchRecord::kStarted, static_cast<int>(program));
  // The copies of the caller's descriptors (its sockets, the program's pipes)
  // are not held for the program's lifetime; an installer's output is, for
  // the drain after the caller let go.
  int keep[] = {statusFd, plan.holdFd, sigFd, plan.installs ? plan.outRead : -1,
                plan.installs ? plan.errRead : -1};
  CloseAllBut(keep, 5);
  int status = 0;
  if (plan.waitFault != 0) {
    WriteRecord(statusFd, WatchRecord::kFailed, plan.waitFault);
    _exit(1);
  }
  const int error = WaitInWatcher(plan, static_cast<pid_t>(program), sigFd, status);
  if (error != 0) {
    WriteRecord(statusFd, WatchRecord::kFailed, error);
    _exit(1);
  }
  if (!plan.installs) EndWhatIsLeft();
  WriteRecord(statusFd, WatchRecord::kEnded, status);
  _exit(0);
}

#if defined(__SANITIZE_THREAD__)
// What the watcher's first function is given.
struct WatchStart {
  const ChildPlan* plan;
  int statusFd;
};

int WatchEntry(void* start) {
  const WatchStart* s = static_cast<const WatchStart*>(start);
  Watch(*s->plan, s->statusFd);
}

// The watcher of a build with the thread checker. Every call the watcher
// makes passes the checker's runtime, whose locks another thread may hold at
// the moment of the copy: a copy made by the system call alone keeps them
// held, and its first call may wait forever. The C library's clone, which
// the runtime takes over, copies the process with those locks free, as fork
// does; the copy starts on a stack of its own (this mapping, copied). The
// same copy otherwise: no shared memory, no exit signal. The watcher's id,
// or -1 with errno.
long StartCheckedWatcher(const ChildPlan& plan, int statusFd) {
  constexpr size_t kStackBytes = size_t{1} << 20;
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  WatchStart start = {&plan, statusFd};
  const long watcher = clone(WatchEntry, static_cast<char*>(stack) + kStackBytes, 0, &start);
  const int error = errno;
  munmap(stack, kStackBytes);
  errno = error;
  return watcher;
}
#endif

// A waited run: the watcher, the program, the watcher's records and the
// caller's hold on the run.
struct Watched {
  pid_t watcher = 0;
  pid_t program = 0;
  kwio::KwFd statusFd;  // the read end of the watcher's records
  kwio::KwFd hold;      // closed when the caller lets go of the run
};

// Reads one record; false at the end of the pipe.
bool ReadRecord(int fd, WatchRecord& record) {
  ssize_t n;
  while ((n = read(fd, &record, sizeof(record))) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof(record));
}

// Collects the watcher (it ends right after its last record) and closes its
// pipes.
void ReapWatcher(Watched& run) {
  run.statusFd.reset();
  run.hold.reset();
  int status;
  while (waitpid(run.watcher, &status, __WALL) < 0 && errno == EINTR) {
  }
}

// Lets go of a program that installs software: its watcher drains its output
// and keeps the limit of its run from now on, and is collected in the
// background once the program ended.
void LetGo(Watched& run) {
  run.statusFd.reset();
  run.hold.reset();
  const pid_t watcher = run.watcher;
  try {
    std::thread([watcher] {
      int status;
      while (waitpid(watcher, &status, __WALL) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the ended watcher stays a zombie until this process
    // ends.
  }
}

// The ends of the program's output pipes: the write ends become its
// standard output and error, the read ends are the caller's.
struct OutputEnds {
  int outWrite;
  int errWrite;
  int outRead;
  int errRead;
};

// The checked file of a run (KwProcessOptions::programFd): its identity,
// and argv with "/dev/fd/<n>" where it names a script handed to an
// interpreter.
struct CheckedFile {
  struct stat info = {};
  std::vector<std::string> fdArgv;
};

// Starts the program of a waited run in its own process group. Returns true
// once the program runs; false when it could not be started (nothing is left
// behind; startError the errno of the start, when it tells one).
bool StartWatched(const std::string& path, std::vector<std::string>& argv,
                  std::vector<std::string>& envp, const KwProcessOptions& options,
                  CheckedFile& checked, const OutputEnds& ends, Watched& run, int& startError) {
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cfdArgv = CStrings(checked.fdArgv);
  std::vector<char*> cenv = CStrings(envp);
  Pipe report;
  Pipe status;
  Pipe hold;
  kwio::KwFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull || !OpenPipe(report) || !OpenPipe(status) || !OpenPipe(hold)) {
    startError = errno;
    return false;
  }
  const int64_t realLimitMs =
      options.timeoutMs > 0 ? kwclock::Deadline(options.timeoutMs).RealMsLeft() : -1;
  const bool hasChecked = options.programFd >= 0 && options.programArg < argv.size();
  ChildPlan plan = {path.c_str(),
                    hasChecked ? options.programFd : -1,
                    options.programArg,
                    hasChecked ? argv[options.programArg].c_str() : "",
                    hasChecked && options.pathTrusted,
                    checked.info.st_dev,
                    checked.info.st_ino,
                    cargv.data(),
                    cfdArgv.data(),
                    cenv.data(),
                    devNull.get(),
                    ends.outWrite,
                    ends.errWrite,
                    options.workDir.empty() ? nullptr : options.workDir.c_str(),
                    report.write.get(),
                    g_watcherWaitFault.load(),
                    hold.read.get(),
                    ends.outRead,
                    ends.errRead,
                    options.installsSoftware,
                    realLimitMs >= 0 ? MonotonicMs() + realLimitMs : 0};
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
#if defined(__SANITIZE_THREAD__)
  long watcher = StartCheckedWatcher(plan, status.write.get());
#else
  // flags 0: a copy of the process (no shared memory) with no exit signal.
  long watcher = syscall(SYS_clone, 0UL, nullptr, nullptr, nullptr, nullptr);
  if (watcher == 0) Watch(plan, status.write.get());
#endif
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The children's ends closed here, so that each pipe ends when they do.
  report.write.reset();
  status.write.reset();
  hold.read.reset();
  devNull.reset();
  if (watcher < 0) return false;
  run.watcher = static_cast<pid_t>(watcher);
  run.statusFd = std::move(status.read);
  run.hold = std::move(hold.write);
  WatchRecord first = {0, 0};
  bool started = ReadRecord(run.statusFd.get(), first) && first.kind == WatchRecord::kStarted;
  // The report pipe closes when the program replaced its child; an errno
  // arrives instead when it could not.
  int error = 0;
  ssize_t n = 0;
  while (started && (n = read(report.read.get(), &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  report.read.reset();
  if (started && n == 0) {
    run.program = static_cast<pid_t>(first.value);
    return true;
  }
  if (n == static_cast<ssize_t>(sizeof(error))) startError = error;
  if (!started && first.kind == WatchRecord::kFailed) startError = first.value;
  while (ReadRecord(run.statusFd.get(), first)) {
  }
  ReapWatcher(run);
  return false;
}

// The program's end from the watcher's record: its status, or
// kStatusUnknown, logged, when the watcher could not tell it.
int ReadEnd(Watched& run, const std::vector<std::string>& argv) {
  WatchRecord record = {0, 0};
  bool read = ReadRecord(run.statusFd.get(), record);
  if (read && record.kind == WatchRecord::kEnded) return StatusOf(record.value);
  EvDebug().Error("KwProcess", "The exit status of [%s] (process %d) could not be read: %s",
                  KwProcess::ToDisplay(argv).c_str(), static_cast<int>(run.program),
                  read ? strerror(record.value) : "its watcher ended first");
  return KwProcess::kStatusUnknown;
}

// Why a waited run must end before its program did: kTimedOut, kStopped, or
// 0 while it may go on.
int EndBeforeTheProgram(const kwclock::Deadline& deadline, const KwProcessOptions& options,
                        unsigned stopCountAtStart) {
  if (deadline.Expired()) return KwProcess::kTimedOut;
  if (g_stopsInForce.load() > 0 || g_stopCount.load() != stopCountAtStart)
    return KwProcess::kStopped;
  if (options.stopWhen && options.stopWhen()) return KwProcess::kStopped;
  return 0;
}

// Ends a run before its program ended (why: kTimedOut or kStopped) and
// returns the run's result. The program is killed with its process group
// (its watcher then ends every other descendant of a helper), except that a
// stop lets go of a program that installs software: it runs on, and the run
// returns kLeftRunning.
int EndTheRun(Watched& run, const KwProcessOptions& options, int why,
              const std::vector<std::string>& argv) {
  if (why == KwProcess::kStopped && options.installsSoftware) {
    LetGo(run);
    return KwProcess::kLeftRunning;
  }
  KillGroup(run.program);
  ReadEnd(run, argv);
  ReapWatcher(run);
  return why;
}

// Reads the program's output (outFd, errFd: the read ends, taken over) until
// it ended (and its descendants had a short while to finish writing) and
// returns its status, or the result of a run ended before (EndTheRun).
int WaitForProgram(Watched& run, const KwProcessOptions& options, unsigned stopCountAtStart,
                   kwio::KwFd outFd, kwio::KwFd errFd, std::string* out, std::string* err,
                   KwProcessOutputSize& size, const std::vector<std::string>& argv) {
  kwclock::Deadline deadline(options.timeoutMs > 0 ? options.timeoutMs : -1);
  const int fdOf[3] = {outFd.get(), errFd.get(), run.statusFd.get()};
  struct pollfd fds[3];
  std::string* targets[2] = {out, err};
  uint64_t* counts[2] = {&size.out, &size.err};
  bool open[2] = {true, true};
  bool ended = false;
  int endedFor = 0;  // kTimedOut or kStopped once the run is to end first
  int result = KwProcess::kStatusUnknown;
  // After the program ended, descendants may still hold the pipes open; read
  // what they wrote for a short while, then stop.
  std::chrono::steady_clock::time_point drainEnd;
  char buf[65536];

  for (;;) {
    if (ended && (!(open[0] || open[1]) || std::chrono::steady_clock::now() >= drainEnd)) break;
    if (!ended && (endedFor = EndBeforeTheProgram(deadline, options, stopCountAtStart)) != 0) break;
    int waitMs = 50;
    int64_t left = deadline.RealMsLeft();
    if (left >= 0 && left < waitMs) waitMs = static_cast<int>(left) + 1;
    for (int i = 0; i < 3; ++i) fds[i] = {(i < 2 ? open[i] : !ended) ? fdOf[i] : -1, POLLIN, 0};
    int n = poll(fds, 3, waitMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        *counts[i] += static_cast<uint64_t>(r);
        Append(targets[i], options.keepBytes, buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
      }
    }
    if (!ended && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      result = ReadEnd(run, argv);
      ended = true;
      drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    }
  }
  outFd.reset();
  errFd.reset();
  if (endedFor != 0) return EndTheRun(run, options, endedFor, argv);
  if (!ended) result = ReadEnd(run, argv);
  ReapWatcher(run);
  return result;
}

}  // namespace

int KwProcess::Run(const std::vector<std::string>& argvIn, const KwProcessOptions& options,
                   std::string* out, std::string* err, int64_t* pidOut,
                   KwProcessOutputSize* sizeOut, int* startErrorOut) {
  int startError = 0;
  if (startErrorOut == nullptr) startErrorOut = &startError;
  *startErrorOut = 0;
  if (pidOut) *pidOut = 0;
  if (sizeOut) *sizeOut = KwProcessOutputSize();
  if (out) out->clear();
  if (err) err->clear();
  if (argvIn.empty() || argvIn[0].empty()) return kNotStarted;

  std::vector<std::string> envp = BuildEnv(options);
  std::string path;
  CheckedFile checked;
  if (options.programFd >= 0) {
    if (options.programArg >= argvIn.size() || fstat(options.programFd, &checked.info) != 0) {
      *startErrorOut = options.programArg >= argvIn.size() ? EINVAL : errno;
      return kNotStarted;
    }
    checked.fdArgv = argvIn;
    if (options.programArg > 0)
      checked.fdArgv[options.programArg] = "/dev/fd/" + std::to_string(options.programFd);
  }
  if (options.programFd >= 0 && options.programArg == 0) {
    path = argvIn[0];
  } else if (!ResolveProgram(argvIn[0], envp, path)) {
    *startErrorOut = ENOENT;
    return kNotStarted;
  }
  if (!options.workDir.empty()) {
    struct stat st;
    const int found = stat(options.workDir.c_str(), &st);
    if (found != 0 || !S_ISDIR(st.st_mode)) {
      *startErrorOut = found != 0 ? errno : ENOTDIR;
      return kNotStarted;
    }
  }
  std::vector<std::string> argv = argvIn;

  const unsigned stopCount = g_stopCount.load();
  if (g_stopsInForce.load() > 0) return kStopped;
  Pipe outPipe;
  Pipe errPipe;
  if (!OpenPipe(outPipe) || !OpenPipe(errPipe)) {
    *startErrorOut = errno;
    return kNotStarted;
  }
  Watched run;
  const OutputEnds ends = {outPipe.write.get(), errPipe.write.get(), outPipe.read.get(),
                           errPipe.read.get()};
  bool started = StartWatched(path, argv, envp, options, checked, ends, run, *startErrorOut);
  // Only the program holds the write ends now: its output ends when it does.
  outPipe.write.reset();
  errPipe.write.reset();
  if (!started) return kNotStarted;
  if (pidOut) *pidOut = run.program;
  KwProcessOutputSize size;
  int result = WaitForProgram(run, options, stopCount, std::move(outPipe.read),
                              std::move(errPipe.read), out, err, size, argv);
  if (sizeOut) *sizeOut = size;
  return result;
}

KwProgramFile KwProcess::OpenProgramAt(const kwfolder::Folder& folder, const std::string& name,
                                       KwProgramRule rule) {
  KwProgramFile file;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    file.error = EINVAL;
    file.opened = CTqError::FromErrno(EINVAL, folder.PathOf(name));
    return file;
  }
  // Opened to read, as the folder vocabulary reads a file: a link inside the
  // root followed, one leading out refused. O_NONBLOCK: a FIFO put in the
  // program's place does not hold the open; nothing is read but the first
  // line of a script. A program this process may run but not read (no
  // script, then) is opened as a path, a link there the link itself.
  kwio::KwFd fd;
  CTqError opened = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd);
  if (kwfolder::Errno(opened) == EACCES) opened = folder.OpenFile(name, O_PATH, fd);
  // Above the standard descriptors, which the program's start replaces.
  if (opened.IsSuccess() && fd.get() <= 2) {
    fd.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!fd) opened = CTqError::FromErrno(errno, folder.PathOf(name));
  }
  if (opened.IsSuccess() && fstat(fd.get(), &file.info) != 0)
    opened = CTqError::FromErrno(errno, folder.PathOf(name));
  if (opened.IsError()) {
    file.error = kwfolder::Errno(opened);
    file.opened = opened;
    return file;
  }
  const bool serviceOwned = rule == KwProgramRule::kServiceOwned;
  if (!S_ISREG(file.info.st_mode))
    file.refusal = KwProgramFile::kNotRegular;
  else if (serviceOwned && file.info.st_uid != geteuid())
    file.refusal = KwProgramFile::kOtherOwner;
  else if (serviceOwned && (file.info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    file.refusal = KwProgramFile::kWritableByOthers;
  else if (rule == KwProgramRule::kExecutable && !kwfolder::MayAccessOpenFile(fd.get(), X_OK))
    file.refusal = KwProgramFile::kNotExecutable;
  else
    file.refusal = KwProgramFile::kNone;
  if (file.refusal == KwProgramFile::kNone) file.fd = std::move(fd);
  return file;
}

namespace {

bool OwnersOnly(uid_t owner) {
  return owner == 0 || owner == geteuid();
}

// Whether no user but root and this process's may change the entry of
// folder (its status) that has the status entry.
bool OnlyOwnersMayChange(const struct stat& folder, const struct stat& entry) {
  if (!OwnersOnly(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // In a sticky folder only an entry's owner (and the folder's) may rename
  // or remove it.
  return (folder.st_mode & S_ISVTX) != 0 && OwnersOnly(entry.st_uid);
}

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// The components of text ("" and "." dropped) in front of rest.
void PushFront(const std::string& text, std::deque<std::string>& rest) {
  const std::vector<std::string> parts = kwfolder::Split(text);
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

bool KwProcess::PathNamesFile(const std::string& path, int fd) {
  struct stat named, open;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::string KwProcess::FolderOthersMayChange(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  constexpr int kMaxLinks = 40;
  std::deque<std::string> rest;
  PushFront(path, rest);
  std::vector<std::string> at;  // the folder reached, as it resolves
  int links = 0;
  // What is looked at lies in folders only the owners may change, so that
  // nobody else may change it between this look and a use.
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    if (part == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    const std::string folder = JoinPath(at);
    const std::string entry = folder == "/" ? "/" + part : folder + "/" + part;
    struct stat folderInfo;
    struct stat entryInfo;
    if (lstat(folder.c_str(), &folderInfo) != 0) return folder;
    if (lstat(entry.c_str(), &entryInfo) != 0) return entry;
    if (!OnlyOwnersMayChange(folderInfo, entryInfo)) return folder;
    if (!S_ISLNK(entryInfo.st_mode)) {
      at.push_back(part);
      continue;
    }
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = readlink(entry.c_str(), text.data(), PATH_MAX);
    if (++links > kMaxLinks || n <= 0) return entry;
    const std::string target(text.data(), static_cast<size_t>(n));
    if (target[0] == '/') at.clear();
    PushFront(target, rest);
  }
  return std::string();
}

bool KwProcess::IsScript(int fd, std::string* interpreter) {
  char head[256];
  ssize_t n;
  while ((n = pread(fd, head, sizeof(head), 0)) < 0 && errno == EINTR) {
  }
  if (n < 2 || head[0] != '#' || head[1] != '!') return false;
  if (interpreter != nullptr) {
    size_t at = 2;
    const size_t end = static_cast<size_t>(n);
    while (at < end && (head[at] == ' ' || head[at] == '\t')) ++at;
    size_t stop = at;
    while (stop < end && head[stop] != ' ' && head[stop] != '\t' && head[stop] != '\n') ++stop;
    interpreter->assign(head + at, stop - at);
  }
  return true;
}

void KwProcess::StopRuns() {
  g_stopsInForce.fetch_add(1);
  g_stopCount.fetch_add(1);
}

void KwProcess::AllowRuns() {
  g_stopsInForce.fetch_sub(1);
}

std::string KwProcess::ForLog(const std::string& head, uint64_t total, size_t maxShown) {
  const size_t shown = head.size() < maxShown ? head.size() : maxShown;
  if (total < head.size()) total = head.size();
  if (total <= shown) return head;
  return head.substr(0, shown) + "... [" + std::to_string(total - shown) + " more bytes]";
}

void kwprocesstest::SetWatcherWaitFault(int error) {
  g_watcherWaitFault.store(error);
}

bool KwProcess::SplitCommandLine(const std::string& line, std::vector<std::string>& words,
                                 std::vector<bool>* quotedStart) {
  words.clear();
  if (quotedStart) quotedStart->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    const bool startsQuoted = line[i] == '"';
    bool inQuotes = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"')
        inQuotes = !inQuotes;
      else if (!inQuotes && (c == ' ' || c == '\t'))
        break;
      else
        word += c;
    }
    if (inQuotes) {
      words.clear();
      if (quotedStart) quotedStart->clear();
      return false;
    }
    words.push_back(word);
    if (quotedStart) quotedStart->push_back(startsQuoted);
  }
  return true;
}

std::string KwProcess::ToDisplay(const std::vector<std::string>& argv) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) text += ' ';
    const std::string& a = argv[i];
    bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\;&|<>()$`*?[]{}~#") == std::string::npos;
    if (plain) {
      text += a;
    } else {
      text += '\'';
      for (char c : a) {
        if (c == '\'')
          text += "'\\''";
        else
          text += c;
      }
      text += '\'';
    }
  }
  return text;
}
