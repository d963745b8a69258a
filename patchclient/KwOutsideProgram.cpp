// Waited runs of outside programs for a request: the time limit setting, the
// quit flags that stop a run, and the line of a stopped run (see
// KwOutsideProgram.h).
#include "patchclient/KwOutsideProgram.h"

#include <cstdint>

#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"

int KwProgramRunSec() {
  return static_cast<int>(KWPlatformInfo().getSetting(kwsettings::nProgramRunTimeOutInMin) * 60);
}

int KwRunOutsideProgram(const std::vector<std::string>& argv, unsigned long long jobId,
                        EvDebug& log, const char* tag, KwOutsideRun& run, int limitSec,
                        size_t keepBytes) {
  const int limit = limitSec > 0 ? limitSec : KwProgramRunSec();
  KwProcessOptions options;
  options.timeoutMs = static_cast<int64_t>(limit) * 1000;
  options.keepBytes = keepBytes;
  bool quit = false;
  if (jobId != 0) {
    options.stopWhen = [jobId, &quit] {
      quit = checkQuitFlagForJob(static_cast<unsigned long>(jobId)) ||
             kwjobs::IsQuitRequested(static_cast<uint64_t>(jobId));
      return quit;
    };
  }
  run.status = KwProcess::Run(argv, options, &run.out, &run.err, nullptr, &run.size);
  const long long job = static_cast<long long>(jobId);
  const std::string program = argv.empty() ? std::string() : argv[0];
  if (run.status == KwProcess::kTimedOut && limitSec <= 0) {
    log.DebugLvl(tag, 0, job,
                 "Program [%s] did not end within [%d] seconds and was stopped with its process "
                 "group",
                 program.c_str(), limit);
  } else if (run.status == KwProcess::kStopped) {
    log.DebugLvl(tag, 0, job, "Program [%s] was stopped with its process group: %s",
                 program.c_str(),
                 quit ? "the job was told to quit" : "the host service is stopping");
  }
  return run.status;
}
