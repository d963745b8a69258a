// Waited runs of outside programs for a request: the time limit setting, the
// quit flags that stop a helper's run (and wait for an installer's end), the
// lines of a stopped run and of its outputs, the checked program's file
// (see KwOutsideProgram.h).
#include "patchclient/KwOutsideProgram.h"

#include <cerrno>
#include <cstdint>

#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"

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

int RunProgram(const std::vector<std::string>& argv, unsigned long long jobId, EvDebug& log,
               const char* tag, KwOutsideRun& run, int limitSec, size_t keepBytes, bool installs,
               int programFd, int inheritedFd) {
  const int limit = limitSec > 0 ? limitSec : KwProgramRunSec();
  const long long job = static_cast<long long>(jobId);
  const std::string program = argv.empty() ? std::string() : argv[0];
  KwProcessOptions options;
  options.timeoutMs = static_cast<int64_t>(limit) * 1000;
  options.keepBytes = keepBytes;
  options.installsSoftware = installs;
  options.programFd = programFd;
  options.inheritedFd = inheritedFd;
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
  run.status = KwProcess::Run(argv, options, &run.out, &run.err, nullptr, &run.size);
  if (run.status == KwProcess::kTimedOut && limitSec <= 0) {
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
  return RunProgram(argv, jobId, log, tag, run, limitSec, keepBytes, false, programFd, -1);
}

int KwRunInstallerProgram(const std::vector<std::string>& argv, unsigned long long jobId,
                          EvDebug& log, const char* tag, KwOutsideRun& run, int limitSec,
                          size_t keepBytes, int programFd, int inheritedFd) {
  return RunProgram(argv, jobId, log, tag, run, limitSec, keepBytes, true, programFd, inheritedFd);
}

KwProgramFile KwOpenCheckedProgram(const std::string& root, const std::string& folder,
                                   const std::string& name, KwProgramRule rule, CTqError* reached) {
  kwfolder::Folder programFolder;
  CTqError error = kwfolder::Reach(kwhost::RootOf(folder, root), folder, kwfolder::kOutsideAsNamed,
                                   programFolder);
  if (reached != nullptr) *reached = error;
  if (error.IsError()) {
    KwProgramFile refused;
    refused.error = kwfolder::Errno(error);
    return refused;
  }
  return KwProcess::OpenProgramAt(programFolder.Fd(), name, rule);
}
