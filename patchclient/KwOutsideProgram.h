// Waited runs of outside programs for a request (the file helper, the
// installers, the update remover, detect, the cache agent's probe): each has
// a time limit, keeps only the head of its output, and logs why it was
// stopped.
//
// The limit is UpdateFlags / nProgramRunTimeOutInMin minutes of host time
// (the settings table's default and range) unless the caller has a limit of
// its own. A helper program (KwRunOutsideProgram) ends with everything it
// started: at its limit, when its job is told to quit or when the host
// service stops it is killed with its process group and every descendant,
// and at its own end its remaining descendants are killed; the run fails. A
// program that installs or removes software (KwRunInstallerProgram) is never
// stopped halfway: a quit of its job takes effect once it has ended, and at
// the host service's stop it and what it started are left running; only its
// limit kills it (with its process group).
//
// A program whose file is checked before it runs (detect, the installers,
// the update remover, the storage node's script) is opened once from its
// folder's handle and checked on that descriptor (KwOpenCheckedProgram), and
// the run starts that file (programFd): a file or a folder swapped in after
// the check is never what runs. It gets its path as its name: a compiled
// program is started from the descriptor with argv[0] its path; a script by
// its path when no user but root and the service's may change a folder on it
// (KwProcess::FolderOthersMayChange) and the path still names the checked
// file just before the start; otherwise from its descriptor, reading itself
// as "/dev/fd/<n>", with a line naming the folder others may change.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwFolder.h"
#include "platform/KwProcess.h"

// Bytes of each output stream a run keeps (the callers read a name or a
// status line at most).
constexpr size_t kKeptProgramOutput = 16384;

// The setting in host seconds.
int KwProgramRunSec();

// What a run gives back: its status (KwProcess's codes), the head of each
// output stream and how much the program wrote in all.
struct KwOutsideRun {
  int status = KwProcess::kNotStarted;
  std::string out;
  std::string err;
  KwProcessOutputSize size;
  // The errno of a start that failed (status KwProcess::kNotStarted), 0
  // otherwise; whyNotStarted its line, "Program [<path>] could not be
  // started: <the system's text>", for the caller's error text.
  int startError = 0;
  std::string whyNotStarted;
  // The outputs for a log line: at most 4 KiB each, the rest counted.
  std::string OutForLog() const { return KwProcess::ForLog(out, size.out); }
  std::string ErrForLog() const { return KwProcess::ForLog(err, size.err); }
  // Logs the two outputs at level under tag (job 0: no job), as the lines
  // "\n** System stdout = [%s]" and "\n** System stderr = [%s]".
  void LogOutputs(EvDebug& log, const char* tag, int level, long long job = 0) const;
};

// Runs the helper argv and waits for it, at most limitSec host seconds (0:
// the setting). With jobId not 0 a quit request for the job stops it (the
// library's quit flags and the job manager's). keepBytes: output kept of
// each stream. When the run is stopped a line of level 0 under tag says why
// (at the limit only for the setting's limit: a caller with a limit of its
// own says it); so does one when the program could not be started
// (run.whyNotStarted). Returns run.status.
// programFd, programArg: KwProcessOptions's (the program's checked file, and
// where argv names it by its path: 0, the program; n > 0, a script handed to
// the interpreter argv[0]). A checked script started from its descriptor,
// since a folder on its path may be changed by others, says so in a line of
// level 0 naming that folder.
int KwRunOutsideProgram(const std::vector<std::string>& argv, unsigned long long jobId,
                        EvDebug& log, const char* tag, KwOutsideRun& run, int limitSec = 0,
                        size_t keepBytes = kKeptProgramOutput, int programFd = -1);

// The same for a program that installs or removes software (the installers,
// the update installer, the update and package removers): a quit of the job
// is logged once (level 0) and waits for the program's end; at the host
// service's stop the run returns KwProcess::kLeftRunning with a line of
// level 0 naming the program, which runs on with what it started. At the
// limit it is stopped and the run fails as for a helper.
int KwRunInstallerProgram(const std::vector<std::string>& argv, unsigned long long jobId,
                          EvDebug& log, const char* tag, KwOutsideRun& run, int limitSec = 0,
                          size_t keepBytes = kKeptProgramOutput, int programFd = -1,
                          size_t programArg = 0);

// The same as KwRunOutsideProgram for the file opened for the run (file,
// argv[0] its path): started from that file; when it could not be opened
// nothing is started, and the run fails as a start that failed does
// (KwProcess::kNotStarted, its errno, its line: the system's text, or a
// refusal's for a link leading out of the file's root).
int KwRunOpenedProgram(const std::vector<std::string>& argv, unsigned long long jobId, EvDebug& log,
                       const char* tag, KwOutsideRun& run, const KwProgramFile& file,
                       int limitSec = 0, size_t keepBytes = kKeptProgramOutput);

// The program name in folder, reached from root, a folder its owner holds
// (the install home it reached once where its setting was read, the software
// cache's root, or a folder a request names reached where it arrives with
// kwhost::ReachFromOutside): folder (absolute, below root by its name or
// where it stands, relative to it, or "" for root itself) is reached from
// that folder and no other (kwfolder::Reach(root, ...)): a folder the name
// now gives to another folder is never met, and a held folder removed
// meanwhile fails with its error (ENOENT). A folder not below root is
// refused (IsRefusal). The folder opened and checked on its descriptor
// (KwProcess::OpenProgramAt: a link at name followed while it stays inside
// the root, one leading out refused with its line). A folder that cannot be
// reached refuses it as KwProgramFile::kNotOpened with that errno (EXDEV for
// a link leading out, the error's text the line to write), its error in
// reached when given.
KwProgramFile KwOpenCheckedProgram(const kwfolder::Folder& root, const std::string& folder,
                                   const std::string& name, KwProgramRule rule,
                                   CTqError* reached = nullptr);
// The file of a program whose folder could not be reached (error): refused
// as KwProgramFile::kNotOpened with its errno, error kept in opened.
KwProgramFile KwProgramNotReached(const CTqError& error);
