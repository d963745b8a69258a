// Waited runs of outside programs for a request: the time limit setting, the
// quit flags that stop a helper's run (and wait for an installer's end), the
// lines of a stopped run, of a start that failed and of its outputs, the
// checked program's file and how it is started (see KwOutsideProgram.h).
#include "patchclient/KwOutsideProgram.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"

int KwProgramRunSec() {
  return static_cast<int>(KWPlatformInfo().getSetting(kwsettings::nProgramRunTimeOutInMin) * 60);
}

void KwOutsideRun::LogOutputs(EvDebug& log, const char* tag, int level, long long job) const {
  log.DebugLvl(tag, level, job, "\n** System stdout = [%s]", OutForLog().c_str());
  log.DebugLvl(tag, level, job, "\n** System stderr = [%s]", ErrForLog().c_str());
}

namespace {

bool QuitRequested(unsigned long long jobId) {
  return checkQuitFlagForJob(static_cast<unsigned long>(jobId)) ||
         kwjobs::IsQuitRequested(static_cast<uint64_t>(jobId));
}

// How the checked file programFd, named by argv[programArg], is started:
// by its path when no user but root and the service's may change a folder
// on it and the path still names it; otherwise from its descriptor, a
// script with a line that says why. The start looks at the path once more
// just before it: what only root or the service's user may change there
// between the two looks is not said.
void ChooseStart(const std::vector<std::string>& argv, int programFd, size_t programArg,
                 EvDebug& log, const char* tag, long long job, KwProcessOptions& options) {
  options.programFd = programFd;
  options.programArg = programArg;
  if (programFd < 0 || programArg >= argv.size()) return;
  const std::string& path = argv[programArg];
  const std::string others = KwProcess::FolderOthersMayChange(path);
  options.pathTrusted = others.empty();
  if (!KwProcess::IsScript(programFd)) return;
  if (!options.pathTrusted)
    log.DebugLvl(tag, 0, job,
                 "Program [%s] is started from the file that was checked and reads its name as "
                 "[/dev/fd/%d], not as its path: [%s] may be changed by another user than root "
                 "and the service's own",
                 path.c_str(), programFd, others.c_str());
  else if (!KwProcess::PathNamesFile(path, programFd))
    log.DebugLvl(tag, 0, job,
                 "Program [%s] is started from the file that was checked and reads its name as "
                 "[/dev/fd/%d], not as its path: the path names another file since the check",
                 path.c_str(), programFd);
}

// The line of a program that could not be started: the system's text, and
// for a script whose interpreter is missing, the interpreter.
std::string WhyNotStarted(const std::string& program, int error, int programFd) {
  std::string why = "Program [" + program + "] could not be started: " + std::strerror(error);
  std::string interpreter;
  if (error == ENOENT && programFd >= 0 && KwProcess::IsScript(programFd, &interpreter))
    why += " (its interpreter [" + interpreter + "])";
  return why;
}

int RunProgram(const std::vector<std::string>& argv, unsigned long long jobId, EvDebug& log,
               const char* tag, KwOutsideRun& run, int limitSec, size_t keepBytes, bool installs,
               int programFd, size_t programArg) {
  const int limit = limitSec > 0 ? limitSec : KwProgramRunSec();
  const long long job = static_cast<long long>(jobId);
  const std::string program = argv.empty() ? std::string() : argv[0];
  KwProcessOptions options;
  options.timeoutMs = static_cast<int64_t>(limit) * 1000;
  options.keepBytes = keepBytes;
  options.installsSoftware = installs;
  ChooseStart(argv, programFd, programArg, log, tag, job, options);
  bool quit = false;
  if (jobId != 0 && !installs) {
    options.stopWhen = [jobId, &quit] { return quit = QuitRequested(jobId); };
  } else if (jobId != 0) {
    // An installer is never stopped halfway: the quit waits for its end.
    options.stopWhen = [jobId, job, &quit, &log, tag, &program] {
      if (!quit && QuitRequested(jobId)) {
        quit = true;
        log.DebugLvl(tag, 0, job,
                     "Program [%s] installs or removes software: the job was told to quit, "
                     "which takes effect once the program has ended",
                     program.c_str());
      }
      return false;
    };
  }
  run.status =
      KwProcess::Run(argv, options, &run.out, &run.err, nullptr, &run.size, &run.startError);
  run.whyNotStarted.clear();
  if (run.status == KwProcess::kNotStarted && run.startError != 0) {
    const size_t named = programFd >= 0 && programArg < argv.size() ? programArg : 0;
    run.whyNotStarted = WhyNotStarted(argv[named], run.startError, programFd);
    log.DebugLvl(tag, 0, job, "%s", run.whyNotStarted.c_str());
  } else if (run.status == KwProcess::kTimedOut && limitSec <= 0) {
    log.DebugLvl(tag, 0, job,
                 "Program [%s] did not end within [%d] seconds and was stopped with its process "
                 "group",
                 program.c_str(), limit);
  } else if (run.status == KwProcess::kStopped && installs) {
    log.DebugLvl(tag, 0, job, "Program [%s] was not started: the host service is stopping",
                 program.c_str());
  } else if (run.status == KwProcess::kStopped) {
    log.DebugLvl(tag, 0, job, "Program [%s] was stopped with its process group: %s",
                 program.c_str(),
                 quit ? "the job was told to quit" : "the host service is stopping");
  } else if (run.status == KwProcess::kLeftRunning) {
    log.DebugLvl(tag, 0, job,
                 "Program [%s] installs or removes software and was left running with what it "
                 "started: the host service is stopping",
                 program.c_str());
  }
  return run.status;
}

}  // namespace

int KwRunOutsideProgram(const std::vector<std::string>& argv, unsigned long long jobId,
                        EvDebug& log, const char* tag, KwOutsideRun& run, int limitSec,
                        size_t keepBytes, int programFd) {
  return RunProgram(argv, jobId, log, tag, run, limitSec, keepBytes, false, programFd, 0);
}

int KwRunInstallerProgram(const std::vector<std::string>& argv, unsigned long long jobId,
                          EvDebug& log, const char* tag, KwOutsideRun& run, int limitSec,
                          size_t keepBytes, int programFd, size_t programArg) {
  return RunProgram(argv, jobId, log, tag, run, limitSec, keepBytes, true, programFd, programArg);
}

int KwRunOpenedProgram(const std::vector<std::string>& argv, unsigned long long jobId, EvDebug& log,
                       const char* tag, KwOutsideRun& run, const KwProgramFile& file, int limitSec,
                       size_t keepBytes) {
  if (file.refusal == KwProgramFile::kNone)
    return RunProgram(argv, jobId, log, tag, run, limitSec, keepBytes, false, file.fd.get(), 0);
  // Not opened, or not a regular file: the system refuses to start what is
  // no regular file with EACCES.
  run = KwOutsideRun();
  run.startError =
      file.refusal == KwProgramFile::kNotOpened && file.error != 0 ? file.error : EACCES;
  const std::string program = argv.empty() ? std::string() : argv[0];
  run.whyNotStarted =
      kwfolder::IsRefusal(file.opened)
          ? "Program [" + program + "] could not be started: " + file.opened.AsString()
          : WhyNotStarted(program, run.startError, -1);
  log.DebugLvl(tag, 0, static_cast<long long>(jobId), "%s", run.whyNotStarted.c_str());
  return run.status;
}

KwProgramFile KwOpenCheckedProgram(const kwfolder::Folder& root, const std::string& folder,
                                   const std::string& name, KwProgramRule rule, CTqError* reached) {
  kwfolder::Folder programFolder;
  const CTqError error = kwfolder::Reach(root, folder, kwfolder::kNone, programFolder);
  if (reached != nullptr) *reached = error;
  if (error.IsError()) return KwProgramNotReached(error);
  return KwProcess::OpenProgramAt(programFolder, name, rule);
}

KwProgramFile KwProgramNotReached(const CTqError& error) {
  KwProgramFile refused;
  refused.refusal = KwProgramFile::kNotOpened;
  refused.error = kwfolder::Errno(error);
  refused.opened = error;
  return refused;
}
