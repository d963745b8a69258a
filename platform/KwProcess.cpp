// KwProcess: running a program from an argument vector (path look-up,
// environment, pipes, a watcher process, time-out and kill of its group,
// detached runs) and FXProcess, the facts of a running process read from /proc.
#include "platform/KwProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/EvDebug.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFileTests.h"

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
    if (!kwfs::IsExecutableFile(name)) return false;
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

// Starts a detached program (a session of its own, output to /dev/null) and
// reaps it in the background so that it leaves no zombie.
int RunDetached(const std::string& path, std::vector<std::string>& argv,
                std::vector<std::string>& envp, const KwProcessOptions& options, int64_t* pidOut) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(envp);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return KwProcess::kNotStarted;
  if (pidOut) *pidOut = pid;
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
  return 0;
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

// What the program's child does between its start and the program. The
// descriptors are numbers borrowed from the caller's owners: the children
// close nothing through an owner (they only exec or _exit).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int devNull;          // becomes standard input
  int outFd;            // standard output
  int errFd;            // standard error
  const char* workDir;  // null: the caller's
  int reportFd;         // receives errno when the program cannot be started
  int waitFault;        // test hook: errno reported instead of the wait (0: none)
};

// One record the watcher writes (a single write, so records never mix).
struct WatchRecord {
  enum Kind : int { kStarted = 1, kEnded = 2, kFailed = 3 };
  int kind;
  int value;  // kStarted: the program's pid; kEnded: its wait status; kFailed: errno
};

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
    execve(plan.path, plan.argv, plan.envp);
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

// Closes every descriptor of this process but keep. Runs in the watcher after
// the fork, so with plain system calls: the owners copied from the caller are
// never destroyed there.
void CloseAllBut(int keep) {
  if (syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u) == 0 &&
      syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0)
    return;
  struct rlimit limit;
  long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<long>(limit.rlim_cur)
                  : 65536;
  for (long fd = 0; fd < last; ++fd)
    if (fd != keep) close(static_cast<int>(fd));
}

// Runs in the watcher, a copy of the caller with only this thread: system
// calls only, no allocation, no lock; every signal stays blocked.
[[noreturn]] void Watch(const ChildPlan& plan, int statusFd) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
  long program =
      syscall(SYS_clone, static_cast<unsigned long>(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
  if (program == 0) ExecPlan(plan);
  if (program < 0) {
    WriteRecord(statusFd, WatchRecord::kFailed, errno);
    _exit(1);
  }
  WriteRecord(statusFd, WatchRecord::kStarted, static_cast<int>(program));
  // The copies of the caller's descriptors (its sockets, the program's pipes)
  // are not held for the program's lifetime.
  CloseAllBut(statusFd);
  int status = 0;
  if (plan.waitFault != 0) {
    WriteRecord(statusFd, WatchRecord::kFailed, plan.waitFault);
    _exit(1);
  }
  while (waitpid(static_cast<pid_t>(program), &status, 0) < 0) {
    if (errno == EINTR) continue;
    WriteRecord(statusFd, WatchRecord::kFailed, errno);
    _exit(1);
  }
  WriteRecord(statusFd, WatchRecord::kEnded, status);
  _exit(0);
}

// A waited run: the watcher, the program and the watcher's records.
struct Watched {
  pid_t watcher = 0;
  pid_t program = 0;
  kwio::KwFd statusFd;  // the read end of the watcher's records
};

// Reads one record; false at the end of the pipe.
bool ReadRecord(int fd, WatchRecord& record) {
  ssize_t n;
  while ((n = read(fd, &record, sizeof(record))) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof(record));
}

// Collects the watcher (it ends right after its last record) and closes its
// pipe.
void ReapWatcher(Watched& run) {
  run.statusFd.reset();
  int status;
  while (waitpid(run.watcher, &status, __WALL) < 0 && errno == EINTR) {
  }
}

// Starts the program of a waited run in its own process group with outFd and
// errFd as its standard output and error. Returns true once the program runs;
// false when it could not be started (nothing is left behind).
bool StartWatched(const std::string& path, std::vector<std::string>& argv,
                  std::vector<std::string>& envp, const KwProcessOptions& options, int outFd,
                  int errFd, Watched& run) {
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(envp);
  Pipe report;
  Pipe status;
  kwio::KwFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull || !OpenPipe(report) || !OpenPipe(status)) return false;
  ChildPlan plan = {path.c_str(),
                    cargv.data(),
                    cenv.data(),
                    devNull.get(),
                    outFd,
                    errFd,
                    options.workDir.empty() ? nullptr : options.workDir.c_str(),
                    report.write.get(),
                    g_watcherWaitFault.load()};
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // flags 0: a copy of the process (no shared memory) with no exit signal.
  long watcher = syscall(SYS_clone, 0UL, nullptr, nullptr, nullptr, nullptr);
  if (watcher == 0) Watch(plan, status.write.get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The children's ends closed here, so that each pipe ends when they do.
  report.write.reset();
  status.write.reset();
  devNull.reset();
  if (watcher < 0) return false;
  run.watcher = static_cast<pid_t>(watcher);
  run.statusFd = std::move(status.read);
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

void KillGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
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

// Reads the program's output (outFd, errFd: the read ends, taken over) until
// it ended (and its descendants had a short while to finish writing) and
// returns its status, or kTimedOut or kStopped when it was killed first.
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
  int killedFor = 0;  // kTimedOut or kStopped once the program is to be killed
  int result = KwProcess::kStatusUnknown;
  // After the program ended, descendants may still hold the pipes open; read
  // what they wrote for a short while, then stop.
  std::chrono::steady_clock::time_point drainEnd;
  char buf[65536];

  for (;;) {
    if (ended && (!(open[0] || open[1]) || std::chrono::steady_clock::now() >= drainEnd)) break;
    if (!ended && (killedFor = EndBeforeTheProgram(deadline, options, stopCountAtStart)) != 0)
      break;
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
  if (killedFor != 0) KillGroup(run.program);
  if (!ended) result = ReadEnd(run, argv);
  ReapWatcher(run);
  return killedFor != 0 ? killedFor : result;
}

}  // namespace

int KwProcess::system(const std::vector<std::string>& argv, std::string* out, std::string* err,
                      int timeoutSec, bool detached) {
  KwProcessOptions options;
  options.timeoutMs = timeoutSec > 0 ? static_cast<int64_t>(timeoutSec) * 1000 : 0;
  options.detached = detached;
  return Run(argv, options, out, err, nullptr);
}

int KwProcess::Run(const std::vector<std::string>& argvIn, const KwProcessOptions& options,
                   std::string* out, std::string* err, int64_t* pidOut,
                   KwProcessOutputSize* sizeOut) {
  if (pidOut) *pidOut = 0;
  if (sizeOut) *sizeOut = KwProcessOutputSize();
  if (out) out->clear();
  if (err) err->clear();
  if (argvIn.empty() || argvIn[0].empty()) return kNotStarted;

  std::vector<std::string> envp = BuildEnv(options);
  std::string path;
  if (!ResolveProgram(argvIn[0], envp, path)) return kNotStarted;
  if (!options.workDir.empty()) {
    struct stat st;
    if (stat(options.workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotStarted;
  }
  std::vector<std::string> argv = argvIn;
  if (options.detached) return RunDetached(path, argv, envp, options, pidOut);

  const unsigned stopCount = g_stopCount.load();
  if (g_stopsInForce.load() > 0) return kStopped;
  Pipe outPipe;
  Pipe errPipe;
  if (!OpenPipe(outPipe) || !OpenPipe(errPipe)) return kNotStarted;
  Watched run;
  bool started =
      StartWatched(path, argv, envp, options, outPipe.write.get(), errPipe.write.get(), run);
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

// ---------------------------------------------------------------------------
// FXProcess

namespace {

bool ReadSmallFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// Fields of /proc/<pid>/stat after the name: state is index 0, start time 19.
bool StatFields(int64_t pid, std::vector<std::string>& fields) {
  std::string text;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string f;
  fields.clear();
  while (rest >> f) fields.push_back(f);
  return !fields.empty();
}

int64_t BootTimeSec() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      long long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace

FXProcess::FXProcess(int64_t pid, const CTimeStamp& startTime, void* /*reserved*/,
                     bool describeOther)
    : m_pid(pid), m_expectedStart(startTime), m_hasName(false) {
  if (!describeOther && pid == 0) m_pid = static_cast<int64_t>(getpid());
  if (m_pid > 0) {
    std::string comm;
    if (ReadSmallFile("/proc/" + std::to_string(m_pid) + "/comm", comm)) {
      while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
      m_name = comm;
      m_hasName = true;
    }
  }
}

bool FXProcess::isAlive() const {
  if (m_pid <= 0) return false;
  if (kill(static_cast<pid_t>(m_pid), 0) != 0 && errno != EPERM) return false;
  std::vector<std::string> fields;
  if (StatFields(m_pid, fields) && (fields[0] == "Z" || fields[0] == "X")) return false;
  if (!m_expectedStart.IsZero() && getStartTime() != m_expectedStart) return false;
  return true;
}

std::string FXProcess::getProcessCmdLineParams() const {
  std::string text;
  if (m_pid <= 0 || !ReadSmallFile("/proc/" + std::to_string(m_pid) + "/cmdline", text))
    return std::string();
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

const char* FXProcess::getProcessName() const {
  return m_hasName ? m_name.c_str() : nullptr;
}

CTimeStamp FXProcess::getStartTime() const {
  std::vector<std::string> fields;
  if (m_pid <= 0 || !StatFields(m_pid, fields) || fields.size() < 20) return CTimeStamp();
  long long ticks = std::atoll(fields[19].c_str());
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  int64_t ms = BootTimeSec() * 1000 + ticks * 1000 / hz;
  return CTimeStamp::FromMilliseconds(ms);
}
