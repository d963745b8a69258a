// Processes of the platform: running a program and the facts of a running
// process.
//
// A program always runs from an argument vector; no shell ever parses a
// command line, so quotes, blanks, ";" or "$(...)" in an argument reach the
// program as they are. A caller that needs a shell feature must run
// "/bin/sh" itself with arguments it controls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CTimeStamp.h"

struct KwProcessOptions {
  // Working folder of the program; empty keeps the caller's.
  std::string workDir;
  // "NAME=value" entries added to (or replacing in) the environment.
  std::vector<std::string> env;
  // Start from an empty environment instead of the caller's.
  bool clearEnv = false;
  // Host milliseconds the program may run; 0 or less: no limit. At the limit
  // its process group is killed and the run returns KwProcess::kTimedOut.
  int64_t timeoutMs = 0;
  // Start the program in a session of its own and do not wait for it (its
  // output goes to /dev/null; it is reaped in the background). The run
  // returns 0 once the program started.
  bool detached = false;
};
// The program's standard input is always /dev/null.

class KwProcess {
 public:
  static constexpr int kNotStarted = -1;  // the program could not be started
  static constexpr int kTimedOut = -2;    // killed at the time-out
  // The program ran but its exit status could not be read (another wait of
  // the process took it); a log line says so.
  static constexpr int kStatusUnknown = -3;

  // Runs argv[0] (searched in PATH when it holds no "/") with the arguments
  // argv[1..] and waits for its end. Standard output and error are captured
  // into out and err when given (each is replaced). timeoutSec: host seconds,
  // 0 or less for no limit. detached: start without waiting (see
  // KwProcessOptions::detached).
  // Returns the exit status (0..255), 128 + signal number when the program was
  // killed by a signal, kTimedOut at the time-out, kStatusUnknown when its
  // status could not be read, and -1 only when it could not be started (empty
  // argv, missing or not executable program, bad working folder, no
  // resources). The status is read whatever the calling process does with
  // SIGCHLD (ignored, SA_NOCLDWAIT, or a handler that reaps every child): a
  // watcher process of the runner waits for the program and hands its status
  // over a pipe; the watcher itself sends no SIGCHLD and no wait(-1) of the
  // caller sees it.
  static int system(const std::vector<std::string>& argv, std::string* out, std::string* err,
                    int timeoutSec = 0, bool detached = false);

  // The same with all options. pid, when given, receives the program's
  // process id (0 when it did not start).
  static int Run(const std::vector<std::string>& argv, const KwProcessOptions& options,
                 std::string* out, std::string* err, int64_t* pid = nullptr);

  // A printable form of an argument vector for log lines ("Executing %s"):
  // arguments joined by blanks, an argument with blanks or quotes shown in
  // single quotes. For display only; never run.
  static std::string ToDisplay(const std::vector<std::string>& argv);
};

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
