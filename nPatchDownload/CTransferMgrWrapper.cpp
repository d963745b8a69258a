// Records of the pooled transfer engine and the per-job registry of
// transfer managers.
#include <cstring>
#include <memory>
#include <utility>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwMakeUnique.h"

namespace {
const unsigned int kAutoInstallLogId = 0x719c66e9;
}

namespace nPatchDownload {

// ---------------------------------------------------------------------------
// tTransferCopy

tTransferCopy::tTransferCopy(const RCSyncSide& copySide, const EvDebug& producerLog,
                             unsigned long long job, KWJobCtrlClient* control,
                             tJobEventReport report, kwfolder::Folder sourceRoot,
                             const CTqError& sourceRootReached)
    : side(copySide),
      log(producerLog),
      jobId(job),
      reportEvent(std::move(report)),
      source(std::move(sourceRoot)),
      sourceReached(sourceRootReached),
      m_jobControl(control) {}

bool tTransferCopy::QuitRequested() {
  std::lock_guard<std::mutex> lk(m_controlMutex);
  return m_jobControl != nullptr && m_jobControl->checkQuitFlag();
}

void tTransferCopy::DetachJobControl() {
  std::lock_guard<std::mutex> lk(m_controlMutex);
  m_jobControl = nullptr;
}

// The producer waits for the last record only (and for its own clock): it is
// woken once, when every queued record is accounted for, not once per file.
void tTransferCopy::Processed() {
  bool done;
  {
    std::lock_guard<std::mutex> lk(mutex);
    ++processed;
    done = processed + dropped >= total;
  }
  if (done) changed.notify_all();
}

void tTransferCopy::Dropped() {
  bool done;
  {
    std::lock_guard<std::mutex> lk(mutex);
    ++dropped;
    done = processed + dropped >= total;
  }
  if (done) changed.notify_all();
}

// ---------------------------------------------------------------------------
// SyncUpTransferParams

SyncUpTransferParams::SyncUpTransferParams() {
  std::memset(&request, 0, sizeof(request));
}

// ---------------------------------------------------------------------------
// CTransferMgrWrapper

namespace {

// Managers of released jobs whose workers are being awaited (under
// m_csInstanceRefCount); each is owned by the wrapper's destructor that
// awaits it and leaves this list before it destroys it.
std::multimap<long long, CRCTransferMgr*>& Stopping() {
  static std::multimap<long long, CRCTransferMgr*>* managers =
      new std::multimap<long long, CRCTransferMgr*>();
  return *managers;
}

}  // namespace

std::map<long long, std::unique_ptr<CRCTransferMgr> >& CTransferMgrWrapper::m_JobToTransferMgrMap =
    *new std::map<long long, std::unique_ptr<CRCTransferMgr> >();
std::map<long long, int32_t> CTransferMgrWrapper::m_JobToRefCountMap;
KwCriticalSection CTransferMgrWrapper::m_csInstanceRefCount;

CTransferMgrWrapper::CTransferMgrWrapper(long long jobId)
    : m_log(&m_logInstance), m_jobId(jobId), m_pTransferMgr(nullptr) {
  m_log.initialize(&m_logInstance, kAutoInstallLogId, 0, false, "");
  KwCriticalSectionLock lock(&m_csInstanceRefCount);
  auto it = m_JobToTransferMgrMap.find(jobId);
  if (it == m_JobToTransferMgrMap.end()) {
    m_log.DebugLvl("CTransferMgrWrapper", 10, "Created RCTransferMgr object for JobId [%lld].",
                   jobId);
    it = m_JobToTransferMgrMap.emplace(jobId, kw::MakeUniqueNoThrow<CRCTransferMgr>()).first;
  }
  int32_t& count = m_JobToRefCountMap[jobId];
  ++count;
  m_pTransferMgr = it->second.get();
  if (m_pTransferMgr == nullptr)
    m_log.Error("CTransferMgrWrapper", "Failed to allocate memory for jobId [%lld]", jobId);
  m_log.DebugLvl("CTransferMgrWrapper", 10, "Refcount RCTransferMgr for JobId [%lld] is [%d]",
                 jobId, count);
}

CTransferMgrWrapper::~CTransferMgrWrapper() {
  std::unique_ptr<CRCTransferMgr> manager;
  {
    KwCriticalSectionLock lock(&m_csInstanceRefCount);
    bool release = false;
    auto ref = m_JobToRefCountMap.find(m_jobId);
    if (ref != m_JobToRefCountMap.end()) {
      int32_t count = --ref->second;
      if (count <= 0) {
        m_log.DebugLvl("~CTransferMgrWrapper", 10,
                       "Releasing RCTransferMgr for jobId [%lld], reference count [%d]", m_jobId,
                       count);
        m_JobToRefCountMap.erase(ref);
        release = true;
      }
    } else {
      m_log.DebugLvl("~CTransferMgrWrapper", 1,
                     "Cannot find the refcount for jobId [%lld], trying to delete the transferMgr "
                     "if exits",
                     m_jobId);
      release = true;
    }
    if (!release) return;
    auto it = m_JobToTransferMgrMap.find(m_jobId);
    if (it == m_JobToTransferMgrMap.end()) return;
    // The last wrapper of the job takes the manager over from the registry.
    manager = std::move(it->second);
    m_JobToTransferMgrMap.erase(it);
    if (manager == nullptr) return;
    // Until it is gone its count is still found under the job.
    Stopping().insert(std::make_pair(m_jobId, manager.get()));
  }
  // The manager's workers are awaited without the registry's lock: other
  // jobs' wrappers and count queries go on meanwhile.
  manager->Stop();
  {
    KwCriticalSectionLock lock(&m_csInstanceRefCount);
    // The job keeps the files of every manager it had until it is cleared.
    AddReleasedTransferCount(m_jobId, manager->GetCurrentTotalTransferredFilesCount());
    for (auto s = Stopping().lower_bound(m_jobId); s != Stopping().upper_bound(m_jobId); ++s) {
      if (s->second == manager.get()) {
        Stopping().erase(s);
        break;
      }
    }
  }
}

long long CTransferMgrWrapper::GetTransferredFilesCount(long long jobId, bool* found,
                                                        long long* live) {
  EvDebug log;
  KwCriticalSectionLock lock(&m_csInstanceRefCount);
  long long liveCount = 0;
  bool any = false;
  long long released = 0;
  if (FindReleasedTransferCount(jobId, released)) any = true;
  auto running = m_JobToTransferMgrMap.find(jobId);
  if (running != m_JobToTransferMgrMap.end() && running->second != nullptr) {
    liveCount += running->second->GetCurrentTotalTransferredFilesCount();
    any = true;
  }
  for (auto s = Stopping().lower_bound(jobId); s != Stopping().upper_bound(jobId); ++s) {
    liveCount += s->second->GetCurrentTotalTransferredFilesCount();
    any = true;
  }
  const long long count = released + liveCount;
  if (any)
    log.DebugLvl("GetTransferredFilesCount", 10,
                 "Found transferred files count [%lld] for job Id [%lld]", count, jobId);
  else
    log.DebugLvl("GetTransferredFilesCount", 10,
                 "Cannot find files count for job Id [%lld], the corresponding transfer mgr may "
                 "still be alive",
                 jobId);
  if (found != nullptr) *found = any;
  if (live != nullptr) *live = liveCount;
  return count;
}

void CTransferMgrWrapper::ClearTransferredFilesCount(long long jobId) {
  KwCriticalSectionLock lock(&m_csInstanceRefCount);
  ForgetReleasedTransferCount(jobId);
}

}  // namespace nPatchDownload
