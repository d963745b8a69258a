// The figures /proc/<pid>/status gives of a process (its resident size
// "VmRSS" and its peak "VmHWM" in kB, its "Threads"), for the tests that
// bound what a process holds.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kwtest {

// The number on the line key ("VmHWM", "VmRSS": kB; "Threads") of
// /proc/<pid>/status; -1 when the process or the line is missing.
inline long ProcStatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = key + ":";
  long kb = -1;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0)
      kb = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return kb;
}

}  // namespace kwtest
