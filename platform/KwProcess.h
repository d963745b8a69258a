// Processes of the platform: running a program and the facts of a running
// process.
//
// A program always runs from an argument vector; no shell ever parses a
// command line, so quotes, blanks, ";" or "$(...)" in an argument reach the
// program as they are. A caller that needs a shell feature must run
// "/bin/sh" itself with arguments it controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Asked about every 50 ms (real time) while the program runs; when it
  // answers true the program's process group is killed and the run returns
  // KwProcess::kStopped. Runs on the calling thread.
  std::function<bool()> stopWhen;
  // Bytes of each output stream kept in out and err: the head of the
  // output. The rest is read (the program never blocks on a full pipe),
  // counted in KwProcessOutputSize and dropped.
  size_t keepBytes = 64u << 10;
  // Start the program in a session of its own and do not wait for it (its
  // output goes to /dev/null; it is reaped in the background). The run
  // returns 0 once the program started.
  bool detached = false;
};
// The program's standard input is always /dev/null.

// How many bytes each output stream of a waited run carried in all, kept or
// not.
struct KwProcessOutputSize {
  uint64_t out = 0;
  uint64_t err = 0;
};

class KwProcess {
 public:
  static constexpr int kNotStarted = -1;  // the program could not be started
  static constexpr int kTimedOut = -2;    // killed at the time-out
  // The program ran but its exit status could not be read (another wait of
  // the process took it); a log line says so.
  static constexpr int kStatusUnknown = -3;
  // Killed (with its process group) because the caller's stopWhen answered
  // true or the runs of the process were stopped (StopRuns), or not started
  // while they are.
  static constexpr int kStopped = -4;

  // Runs argv[0] (searched in PATH when it holds no "/") with the arguments
  // argv[1..] and waits for its end. Standard output and error are captured
  // into out and err when given (each is replaced; the first 64 KiB of each
  // kept, see KwProcessOptions::keepBytes). timeoutSec: host seconds,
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
  // process id (0 when it did not start); size, how much output the program
  // wrote (also what was not kept).
  static int Run(const std::vector<std::string>& argv, const KwProcessOptions& options,
                 std::string* out, std::string* err, int64_t* pid = nullptr,
                 KwProcessOutputSize* size = nullptr);

  // Stops the waited runs of the whole process: each running program is
  // killed with its process group and its run returns kStopped, and until
  // AllowRuns a waited run returns kStopped without starting its program.
  // Detached runs are not touched. The host service calls it when it stops,
  // so that no session waits on a program. Safe in a signal handler.
  static void StopRuns();
  // Ends one StopRuns: runs start again once every StopRuns was ended.
  static void AllowRuns();

  // Output of a program for a log line: at most maxShown bytes of its head,
  // and when the program wrote more than that (total bytes),
  // "... [<n> more bytes]" with the number left out.
  static constexpr size_t kShownOutput = 4096;
  static std::string ForLog(const std::string& head, uint64_t total,
                            size_t maxShown = kShownOutput);

  // A printable form of an argument vector for log lines ("Executing %s"):
  // arguments joined by blanks, an argument with blanks or quotes shown in
  // single quotes. For display only; never run.
  static std::string ToDisplay(const std::vector<std::string>& argv);

  // Splits a command text into words for an argument vector: blanks and tabs
  // separate, double quotes group (and are dropped; "" is an empty word),
  // nothing else is special. quotedStart, when given, tells for each word
  // whether it began with a quote. False (words cleared) when a quote is not
  // closed.
  static bool SplitCommandLine(const std::string& line, std::vector<std::string>& words,
                               std::vector<bool>* quotedStart = nullptr);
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

// Test hook: with an errno other than 0 the watcher of every waited run
// started afterwards reports that its wait for the program failed with that
// errno, without waiting for it; 0 restores the real wait.
namespace kwprocesstest {
void SetWatcherWaitFault(int error);
}
