#include "platform/KwProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/KwClock.h"

extern char** environ;

namespace {

// Largest amount of one output stream kept; the rest is read and dropped.
constexpr size_t kMaxCapture = 64u << 20;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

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
    if (!IsExecutableFile(name)) return false;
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
    if (IsExecutableFile(candidate)) {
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
  return KwProcess::kNotStarted;
}

void Append(std::string* target, const char* data, size_t n) {
  if (!target || target->size() >= kMaxCapture) return;
  size_t room = kMaxCapture - target->size();
  target->append(data, n < room ? n : room);
}

// Spawns path with argv/envp. Output descriptors: outFd/errFd (-1: /dev/null).
int Spawn(const std::string& path, std::vector<std::string>& argv, std::vector<std::string>& envp,
          const KwProcessOptions& options, int outFd, int errFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detached) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;  // own group: a time-out kills the whole group
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(envp);
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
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
                   std::string* out, std::string* err, int64_t* pidOut) {
  if (pidOut) *pidOut = 0;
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

  if (options.detached) {
    pid_t pid = 0;
    if (Spawn(path, argv, envp, options, -1, -1, pid) != 0) return kNotStarted;
    if (pidOut) *pidOut = pid;
    // Reap it in the background so that it leaves no zombie.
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

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return kNotStarted;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return kNotStarted;
  }
  pid_t pid = 0;
  int rc = Spawn(path, argv, envp, options, outPipe[1], errPipe[1], pid);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return kNotStarted;
  }
  if (pidOut) *pidOut = pid;

  kwclock::Deadline deadline(options.timeoutMs > 0 ? options.timeoutMs : -1);
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* targets[2] = {out, err};
  bool open[2] = {true, true};
  bool exited = false;
  bool timedOut = false;
  int status = 0;
  // After the program ended, descendants may still hold the pipes open; read
  // what they wrote for a short while, then stop.
  std::chrono::steady_clock::time_point drainEnd;
  char buf[65536];

  while (open[0] || open[1]) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      }
    }
    if (exited && std::chrono::steady_clock::now() >= drainEnd) break;
    if (!exited && deadline.Expired()) {
      timedOut = true;
      break;
    }
    int waitMs = 50;
    int64_t left = deadline.RealMsLeft();
    if (left >= 0 && left < waitMs) waitMs = static_cast<int>(left) + 1;
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? outPipe[0] : errPipe[0]) : -1;
    int n = poll(fds, 2, waitMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        Append(targets[i], buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);

  if (timedOut) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kTimedOut;
  }
  if (!exited) {
    // Both pipes closed: wait for the end, still under the time-out.
    for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return kNotStarted;
      if (deadline.Expired()) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return kTimedOut;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return StatusOf(status);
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
