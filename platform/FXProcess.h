// FXProcess: the facts of a running process (whether it lives, its name, its
// command line, its start time), read from /proc.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CTimeStamp.h"

// Facts of a running process, read from /proc.
class FXProcess {
 public:
  // pid 0 with describeOther false: the calling process. Otherwise the process
  // pid. A non-zero startTime must equal the process's start time (host clock
  // independent: ticks since the Unix epoch) or the process counts as gone,
  // which guards against reused process ids. reserved is not used.
  FXProcess(int64_t pid, const CTimeStamp& startTime, void* reserved, bool describeOther);

  // The process exists and is not a zombie.
  bool isAlive() const;
  // Its command line as one text, the arguments joined by blanks ("" when
  // unknown).
  std::string getProcessCmdLineParams() const;
  // Its name as the system reports it (/proc/<pid>/comm), or null when unknown.
  const char* getProcessName() const;
  int64_t getProcessId() const { return m_pid; }
  // Start time of the process (0 when unknown).
  CTimeStamp getStartTime() const;

 private:
  int64_t m_pid;
  CTimeStamp m_expectedStart;
  std::string m_name;
  bool m_hasName;
};
