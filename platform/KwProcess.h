// Running a program of the platform: from an argument vector, with a time
// limit, bounded output and an end for everything it started (KwProcess).
//
// A program always runs from an argument vector; no shell ever parses a
// command line, so quotes, blanks, ";" or "$(...)" in an argument reach the
// program as they are. A caller that needs a shell feature must run
// "/bin/sh" itself with arguments it controls.
//
// A program whose file is checked before it runs is opened once, checked on
// that descriptor (KwProcess::OpenProgramAt) and started as that file
// (KwProcessOptions::programFd): whatever its path names meanwhile, the file
// that runs is the file that was checked, and it gets its path as its name
// (argv[0], a script's $0) wherever that path cannot be changed by another
// user (KwProcessOptions::pathTrusted).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwFd.h"

namespace kwfolder {
class Folder;
}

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
  // The program's file, opened and checked (KwProcess::OpenProgramAt), and
  // where argv names it by its path: programArg 0, argv[0] is that file
  // (never looked up); programArg n > 0, argv[n] is a script handed to the
  // interpreter argv[0], which is looked up as usual. -1: argv[0] is looked
  // up and started by its path.
  // A compiled program is started from the descriptor (execveat), argv[0]
  // the name it gets. A script is started by its path (argv[programArg]), so
  // that it sees that path as its $0, only with pathTrusted and only when,
  // just before the start, the path still names the checked file (the same
  // device and inode); otherwise its interpreter reads it as "/dev/fd/<n>",
  // the descriptor left open in the program, and that is its $0.
  int programFd = -1;
  size_t programArg = 0;
  // The path of the checked file lies in folders that no user but root and
  // this process's may change (KwProcess::FolderOthersMayChange is empty), so
  // that nobody else can put another file under it after the check.
  bool pathTrusted = false;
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
  kwio::KwFd fd;  // close-on-exec, above the standard descriptors
  Refusal refusal = kNotOpened;
  int error = 0;  // errno of kNotOpened (ENOENT: nothing, or a link to nothing)
  // kNotOpened: the error of the open, its text naming the path, or the
  // refusal line of a link leading out of the root (kwfolder::IsRefusal).
  CTqError opened;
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
  // With options.programFd the program is that file (see there); -1 also
  // when the descriptor holds no file. startError, when given, receives the
  // errno of a start that failed (the run returned kNotStarted: ENOENT for a
  // program or a script's interpreter that is missing, EACCES, ENOEXEC for a
  // file of no format the system runs...), 0 otherwise.
  static int Run(const std::vector<std::string>& argv, const KwProcessOptions& options,
                 std::string* out, std::string* err, int64_t* pid = nullptr,
                 KwProcessOutputSize* size = nullptr, int* startError = nullptr);

  // Opens the program name (one path component) in folder as the folder
  // vocabulary reads a file (a link that stays inside folder's root
  // followed, one that leads out refused with the refusal line as
  // file.opened) and checks what it opened on that descriptor against rule.
  // The descriptor (file.fd) is what Run starts (programFd), so that the
  // program that runs is the file checked here.
  static KwProgramFile OpenProgramAt(const kwfolder::Folder& folder, const std::string& name,
                                     KwProgramRule rule);

  // Empty when no user but root and this process's may change a folder that
  // the absolute path's resolution looks in, from "/" down, the folders its
  // links lead through included: each is owned by one of them and writable
  // by neither its group nor others, or is sticky and the entry looked up in
  // it is owned by one of them (the check OpenSSH and sudo make of a path
  // before they trust it). Otherwise the first folder another user may
  // change, or what could not be looked at (a relative path: the path).
  static std::string FolderOthersMayChange(const std::string& path);

  // True when path names the open file fd still (the same device and inode
  // by the path's resolution now): a checked program whose path names
  // another file since the check is started from its descriptor.
  static bool PathNamesFile(const std::string& path, int fd);

  // True when the file of descriptor fd (opened to read) begins with "#!":
  // a script, started by its interpreter; interpreter, when given, receives
  // the interpreter's path as its first line names it.
  static bool IsScript(int fd, std::string* interpreter = nullptr);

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
