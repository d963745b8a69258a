// FXProcess: the facts of a running process (alive, name, command line,
// start time) read from /proc.
#include "platform/FXProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/KwFd.h"

namespace {

// The largest file of /proc this reads (a command line at most).
constexpr size_t kProcFileLimit = 16 << 20;

// Reads the file below /proc (below: "<pid>/stat", "stat"...) whole, up to
// kProcFileLimit bytes. /proc is the system's fixed folder of process facts,
// below none of the roots the folder layer reaches from, and it holds no
// link this follows: its file is opened by its fixed path, here alone.
bool ReadSmallFile(const std::string& below, std::string& text) {
  kwio::KwFd fd(::open(("/proc/" + below).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (text.size() + static_cast<size_t>(n) > kProcFileLimit) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Fields of /proc/<pid>/stat after the name: state is index 0, start time 19.
bool StatFields(int64_t pid, std::vector<std::string>& fields) {
  std::string text;
  if (!ReadSmallFile(std::to_string(pid) + "/stat", text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string f;
  fields.clear();
  while (rest >> f) fields.push_back(f);
  return !fields.empty();
}

int64_t BootTimeSec() {
  std::string text;
  if (!ReadSmallFile("stat", text)) return 0;
  std::istringstream in(text);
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
    if (ReadSmallFile(std::to_string(m_pid) + "/comm", comm)) {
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
  if (m_pid <= 0 || !ReadSmallFile(std::to_string(m_pid) + "/cmdline", text)) return std::string();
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
