// Running a program of the platform: from an argument vector, with a time
// limit, bounded output and an end for everything it started (KwProcess).
//
// A program always runs from an argument vector; no shell ever parses a
// command line, so quotes, blanks, ";" or "$(...)" in an argument reach the
// program as they are. A caller that needs a shell feature must run
// "/bin/sh" itself with arguments it controls.
//
// A program whose file is checked before it runs is opened once, checked on
// that descriptor (KwProcess::OpenProgramAt) and started from it
// (KwProcessOptions::programFd): whatever its path names meanwhile, the file
// that runs is the file that was checked.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/KwFd.h"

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
  // answers true the run is stopped (see installsSoftware) and returns
  // KwProcess::kStopped. Runs on the calling thread.
  std::function<bool()> stopWhen;
  // Bytes of each output stream kept in out and err: the head of the
  // output. The rest is read (the program never blocks on a full pipe),
  // counted in KwProcessOutputSize and dropped.
  size_t keepBytes = 64u << 10;
  // false, a helper: the run ends with everything the program started.
  // Whenever the run ends (the program's own end, the limit, a stop), every
  // descendant of the program is killed, also one that left its process
  // group and session (a daemon, the child of a double fork).
  // true, a program that installs or removes software: what it starts is
  // its own and outlives it. A stop (stopWhen, StopRuns) never kills it: the
  // run lets go of it and returns KwProcess::kLeftRunning while it runs on,
  // its output drained and dropped, still killed with its process group at
  // the limit. The limit kills its process group only.
  bool installsSoftware = false;
  // The program's file, opened and checked (KwProcess::OpenProgramAt): the
  // run starts it from this descriptor (execveat) and never looks argv[0]
  // up, which is then only the name the program is given. A script's
  // interpreter reads it as "/dev/fd/<n>": for a script the descriptor stays
  // open in the program. -1: argv[0] is looked up and started by its path.
  int programFd = -1;
  // A descriptor left open in the program under its own number, for an
  // interpreter started by path that reads a checked script named in argv as
  // "/dev/fd/<n>". -1: none.
  int inheritedFd = -1;
};
// The program's standard input is always /dev/null.

// What a program's file must be before it is started from its descriptor
// (KwProcess::OpenProgramAt).
enum class KwProgramRule {
  // A regular file; whether it may be executed is left to its start.
  kRegularFile,
  // A regular file this process may execute (as access(X_OK) tells).
  kExecutable,
  // A regular file of this process's user that neither its group nor others
  // may write.
  kServiceOwned,
};

// A program's file opened for its start (KwProcess::OpenProgramAt).
struct KwProgramFile {
  enum Refusal {
    kNone,             // fd is the program's file
    kNotOpened,        // error says why (ENOENT: nothing of that name)
    kNotRegular,       // a link, a folder, a device...
    kNotExecutable,    // kExecutable: this process may not execute it
    kOtherOwner,       // kServiceOwned: info.st_uid is another user's
    kWritableByOthers  // kServiceOwned: its group or others may write it
  };
  kwio::KwFd fd;  // O_PATH, close-on-exec, above the standard descriptors
  Refusal refusal = kNotOpened;
  int error = 0;          // errno of kNotOpened
  struct stat info = {};  // the file's facts, for every refusal but kNotOpened
};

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
  // Killed (with its process group, and a helper with every descendant)
  // because the caller's stopWhen answered true or the runs of the process
  // were stopped (StopRuns), or not started while they are.
  static constexpr int kStopped = -4;
  // A program that installs software was running when the run was stopped:
  // the run let go of it and it runs on (KwProcessOptions::installsSoftware).
  static constexpr int kLeftRunning = -5;

  // Runs argv[0] (searched in PATH when it holds no "/") with the arguments
  // argv[1..] and waits for its end. Standard output and error are captured
  // into out and err when given (each is replaced; the head of each kept, see
  // KwProcessOptions::keepBytes). pid, when given, receives the program's
  // process id (0 when it did not start); size, how much output the program
  // wrote (also what was not kept).
  // Returns the exit status (0..255), 128 + signal number when the program was
  // killed by a signal, kTimedOut at the time-out, kStopped or kLeftRunning at
  // a stop, kStatusUnknown when its status could not be read, and -1 only
  // when it could not be started (empty argv, missing or not executable
  // program, bad working folder, no resources). The status is read whatever
  // the calling process does with SIGCHLD (ignored, SA_NOCLDWAIT, or a
  // handler that reaps every child): a watcher process of the runner waits for
  // the program and hands its status over a pipe; the watcher itself sends no
  // SIGCHLD and no wait(-1) of the caller sees it.
  // With options.programFd the program is that file and argv[0] only its
  // name; -1 also when the descriptor holds no file.
  static int Run(const std::vector<std::string>& argv, const KwProcessOptions& options,
                 std::string* out, std::string* err, int64_t* pid = nullptr,
                 KwProcessOutputSize* size = nullptr);

  // Opens the program name (one path component) in the folder of handle
  // folderFd without following a link (a link is opened as the link, and
  // refused as no regular file) and checks it on that descriptor against
  // rule. The descriptor (file.fd) is what Run starts (programFd), so that
  // the program that runs is the file checked here.
  static KwProgramFile OpenProgramAt(int folderFd, const std::string& name, KwProgramRule rule);

  // Stops the waited runs of the whole process: each running helper is killed
  // with every descendant and its run returns kStopped; a program that
  // installs software is let go of and runs on (kLeftRunning); and until
  // AllowRuns a waited run returns kStopped without starting its program.
  // The host service calls it when it stops, so that no session waits on a
  // program. Safe in a signal handler.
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

// Test hook: with an errno other than 0 the watcher of every waited run
// started afterwards reports that its wait for the program failed with that
// errno, without waiting for it; 0 restores the real wait.
namespace kwprocesstest {
void SetWatcherWaitFault(int error);
}
