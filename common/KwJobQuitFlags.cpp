// The job quit-flag map: which jobs were asked to quit (by a quit request on
// any session of this process), under its own lock, held for one lookup or
// one insert only.
#include "common/KwJobQuitFlags.h"

#include <map>

#include "common/KwPatchesExports.h"
#include "common/KwPatchesRecords.h"

namespace {

// Job quit flags: job id -> a quit was requested. Entries are only added.
std::map<unsigned long long, bool> jobQuitFlagMap;
KwCriticalSection csJobQuitFlagLock;

}  // namespace

void KwSetQuitFlagForJob(unsigned long long jobId) {
  KwCriticalSectionLock lock(&csJobQuitFlagLock);
  jobQuitFlagMap[jobId] = true;
}

bool checkQuitFlagForJob(unsigned long jobId) {
  KwCriticalSectionLock lock(&csJobQuitFlagLock);
  std::map<unsigned long long, bool>::const_iterator found = jobQuitFlagMap.find(jobId);
  return found != jobQuitFlagMap.end() && found->second;
}
