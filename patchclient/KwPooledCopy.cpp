// The producer of the pooled transfer engine: one side's file list is queued
// on the job's transfer manager, waited for and judged as one copy.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "nPatchDownload/CRCTransferMgr.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwSerialCopy.h"
#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"

namespace {

using nPatchDownload::kCopyErrNoMemory;
using nPatchDownload::kCopyErrNotQueued;
using nPatchDownload::kCopyErrQuit;
using nPatchDownload::kCopyErrSendFailed;
using nPatchDownload::SyncUpTransferParams;
using nPatchDownload::tTransferCopy;

const char kTag[] = "CopylooseFilesUsingTP";

// Widths of the request's texts (with their NUL) and of an entry's folder.
const size_t kTextMax = 1023;
const size_t kSubFolderMax = 255;

typedef std::unordered_map<std::string, std::shared_ptr<KwSharedFileState>> SharedStates;

// The copy's events to the job manager on the Mainhost (the answer is not used).
void ReportCopyEvent(unsigned long long jobId, int jobType, long long eventId,
                     const std::string& clientName) {
  fnKwUpdateDBJMStatusNew(static_cast<int>(jobId), jobType, static_cast<int>(eventId), 0, 0,
                          clientName, "", 0, KWPI_Focus::getFocus(), false);
}

// Why an entry's path cannot be sent ("" when it can): it must stay under the
// source root and fit the request's texts.
std::string RefusalOf(const std::string& path) {
  if (path.empty()) return "the path is empty";
  if (path[0] == '/') return "the path is absolute";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return "the path leaves the source folder";
    if (part.empty() && end == path.size()) return "the path names no file";
    start = end + 1;
  }
  return "";
}

// What every file of one pooled copy shares.
struct PooledCopy {
  std::string sourceRoot;
  std::string destinationRoot;
  int destinationOsId = 0;
  uint32_t transferFlags = 1;
  std::string localHost;
  std::string remoteHost;
  std::string clientName;
  std::shared_ptr<tTransferCopy> copy;
  nPatchDownload::CRCTransferMgr* manager = nullptr;
  SharedStates shared;
  bool reportInProgress = false;
};

// The send state of the shared files, by path (the list is only read here).
SharedStates SharedStatesOf(const std::list<fileNode>* sharedList) {
  SharedStates shared;
  if (sharedList != nullptr) {
    for (const fileNode& node : *sharedList)
      if (node.lock) shared.emplace(node.path, node.lock);
  }
  return shared;
}

// True (logged, the copy marked as quit) when the job is asked to quit.
bool QuitRequested(CKwPatchesUpdateDBClient& worker, KWJobCtrlClient* jobControl, PooledCopy& run) {
  if (!checkQuitFlagForJob(static_cast<unsigned long>(worker.JobId())) &&
      (jobControl == nullptr || !jobControl->checkQuitFlag()))
    return false;
  worker.Log().DebugJob(1, kTag, static_cast<long long>(worker.JobId()),
                        "Quit signal detected for job id [%llu]", worker.JobId());
  worker.SetCopyStatus(static_cast<int>(kCopyErrQuit));
  run.manager->SetError(&run.copy->error, kCopyErrQuit);
  worker.SetJobQuit();
  return true;
}

// The manager's record of one file of the copy.
void FillTransferRecord(CKwPatchesUpdateDBClient& worker, const PooledCopy& run,
                        const fileNode& entry, const KwCopyPlace& place,
                        SyncUpTransferParams& record) {
  std::memcpy(record.request.fileName, place.fileName.c_str(), place.fileName.size() + 1);
  std::memcpy(record.request.destDir, place.destFolder.c_str(), place.destFolder.size() + 1);
  record.request.xferType = KwTransferTypeOf(place.fileName);
  record.request.xferFlags = run.transferFlags;
  record.request.jobId = worker.JobId();
  record.relative = place.relative;
  record.sourceFolder = place.sourceFolder;
  record.localHost = run.localHost;
  record.remoteHost = run.remoteHost;
  record.clientName = run.clientName;
  record.localIsMainhost = worker.LocalIsMainhost();
  record.jobId = worker.JobId();
  record.copy = run.copy;
  record.manager = run.manager;
  record.jobType = worker.OperationType();
  record.node = entry;
  if (entry.state == 1 && !run.shared.empty()) {
    auto it = run.shared.find(entry.path);
    if (it != run.shared.end()) record.shared = it->second;
  }
  record.reportInProgress = run.reportInProgress;
}

// Queues one file of the copy on the manager; false (the copy's error set)
// when it is refused or cannot be queued.
bool QueueFile(CKwPatchesUpdateDBClient& worker, PooledCopy& run, fileNode& entry) {
  const long long jobId = static_cast<long long>(worker.JobId());
  UnixPath(entry.path);
  std::string refusal = RefusalOf(entry.path);
  const KwCopyPlace place =
      KwCopyPlaceOf(entry.path, run.sourceRoot, run.destinationRoot, run.destinationOsId);
  if (refusal.empty() &&
      (place.relative.size() > kSubFolderMax || place.fileName.size() > kTextMax ||
       place.sourceFolder.size() > kTextMax || place.destFolder.size() > kTextMax))
    refusal = "the path is too long";
  if (!refusal.empty()) {
    worker.Log().ErrorJob(kTag, jobId, "Refusing file [%s] of the transfer list: %s",
                          entry.path.c_str(), refusal.c_str());
    run.manager->SetError(&run.copy->error, kCopyErrSendFailed);
    return false;
  }

  std::unique_ptr<SyncUpTransferParams> record = kw::MakeUniqueNoThrow<SyncUpTransferParams>();
  if (record == nullptr) {
    worker.Log().ErrorJob(kTag, jobId, "Failed to create SyncUpParams object.");
    run.manager->SetError(&run.copy->error, kCopyErrNoMemory);
    return false;
  }
  FillTransferRecord(worker, run, entry, place, *record);
  {
    std::lock_guard<std::mutex> lk(run.copy->mutex);
    ++run.copy->total;
  }
  if (!run.manager->EnqueueFileForRC(record.get(), worker.JobId())) {
    worker.Log().DebugJob(1, kTag, jobId, "Failed to enqueue file for the UpdateAgent %s",
                          run.remoteHost.c_str());
    run.manager->SetError(&run.copy->error, kCopyErrNotQueued);
    record.reset();
    std::lock_guard<std::mutex> lk(run.copy->mutex);
    --run.copy->total;
    return false;
  }
  record.release();  // the manager owns the queued record
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::CopylooseFilesUsingTP(
    const char* sourceRoot, const char* destinationRoot, std::list<fileNode>& files,
    std::list<fileNode>* sharedList, const char* /*text*/, bool transferMode8, int sideOsId,
    int destinationOsId, long long* errorWord, KWJobCtrlClient* jobControl,
    nPatchDownload::CRCTransferMgr* manager, FullVersion* version, bool reportInProgress) {
  using nPatchDownload::RCSyncSide;
  const long long jobId = static_cast<long long>(m_jobId);
  if (manager == nullptr || !manager->InitializeThreadPool(m_jobId)) return false;
  const std::string remoteHost = RemoteHost() ? RemoteHost() : "";
  if (version == nullptr) {
    m_evDebug.ErrorJob(kTag, jobId, "Failed to create RCSyncSide object.");
    manager->SetError(errorWord, kCopyErrNoMemory);
    return false;
  }
  RCSyncSide side(remoteHost, *version, sideOsId);
  std::string hostName, clientName;
  int n1 = 0, n2 = 0;
  DemangleHostName(remoteHost, hostName, clientName, n1, n2);
  m_evDebug.DebugLvl(kTag, 10, jobId, "Started CopylooseFiles");

  // The copy's shared state, then every file queued on the manager. The
  // source root arrives here by its path: reached once (from the configured
  // root it lies below) and held by the copy; a root that cannot be reached
  // fails each file's send as a file that cannot be opened.
  PooledCopy run;
  run.sourceRoot = sourceRoot ? sourceRoot : "";
  kwfolder::Folder held;
  const CTqError reached = kwhost::ReachFromOutside(run.sourceRoot, kwfolder::kNone, held);
  run.copy = std::make_shared<tTransferCopy>(side, m_evDebug, m_jobId, jobControl, ReportCopyEvent,
                                             std::move(held), reached);
  if (errorWord != nullptr) run.copy->error = *errorWord;
  run.shared = SharedStatesOf(sharedList);
  run.destinationRoot = destinationRoot ? destinationRoot : "";
  run.destinationOsId = destinationOsId;
  run.transferFlags = (transferMode8 || m_bUseRsync) ? 8 : 1;
  run.localHost = LocalHost() ? LocalHost() : "";
  run.remoteHost = remoteHost;
  run.clientName = clientName;
  run.manager = manager;
  run.reportInProgress = reportInProgress;
  for (fileNode& entry : files) {
    if (QuitRequested(*this, jobControl, run)) break;
    if (!QueueFile(*this, run, entry)) break;
  }

  // The wait for the side's workers and the side's sessions and queue let go.
  std::shared_ptr<tTransferCopy> copy = run.copy;
  manager->WaitForTransferDone(*copy, m_jobId);
  m_evDebug.DebugJob(1, kTag, jobId, "Finished all threads for UA [%s] Side [%s:%d]",
                     clientName.c_str(), side.VersionText().c_str(), sideOsId);
  manager->DeleteRCSessionObj(side);
  manager->DeleteTransferQueueForRC(side);
  copy->DetachJobControl();

  // The verdict: no error and every queued file processed.
  long long error = manager->GetError(&copy->error);
  if (errorWord != nullptr) manager->SetError(errorWord, error);
  int32_t total = 0, processed = 0;
  {
    std::lock_guard<std::mutex> lk(copy->mutex);
    total = copy->total;
    processed = copy->processed;
  }
  if (error == 0 && processed == total) return true;
  m_evDebug.DebugJob(1, kTag, jobId,
                     "Error occured during transfer for RC [%s] [%s:%d] error: [%lld], total file "
                     "count [%d], processed file count [%d]",
                     clientName.c_str(), side.VersionText().c_str(), sideOsId, error, total,
                     processed);
  return false;
}
