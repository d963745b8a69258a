// The producer of the pooled transfer engine: one side's file list is queued
// on the job's transfer manager, waited for and judged as one copy.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "KwPatchesCommon/nPatchDownload/CRCTransferMgr.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"

namespace {

// Widths of the request's texts (with their NUL) and of an entry's folder.
const size_t kTextMax = 1023;
const size_t kSubFolderMax = 255;

// 2 for ".exe", ".dll" and ".nlm" in any case, else 1.
uint32_t TransferTypeOf(const std::string& baseName) {
  size_t dot = baseName.rfind('.');
  if (dot == std::string::npos) return 1;
  std::string ext = baseName.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (ext == ".exe" || ext == ".dll" || ext == ".nlm") ? 2 : 1;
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

}  // namespace

bool CKwPatchesUpdateDBClient::CopylooseFilesUsingTP(
    const char* sourceRoot, const char* destinationRoot, std::list<fileNode>& files,
    std::list<fileNode>* sharedList, const char* /*text*/, bool transferMode8, int sideOsId,
    int destinationOsId, long long* errorWord, KWJobCtrlClient* jobControl,
    nPatchDownload::CRCTransferMgr* manager, FullVersion* version, bool reportInProgress) {
  using nPatchDownload::kCopyErrNoMemory;
  using nPatchDownload::kCopyErrNotQueued;
  using nPatchDownload::kCopyErrQuit;
  using nPatchDownload::kCopyErrSendFailed;
  using nPatchDownload::RCSyncSide;
  using nPatchDownload::SyncUpTransferParams;
  using nPatchDownload::tTransferCopy;
  const char* tag = "CopylooseFilesUsingTP";
  const long long jobId = static_cast<long long>(m_jobId);
  if (manager == nullptr || !manager->InitializeThreadPool(m_jobId)) return false;
  const std::string remoteHost = m_pszRemoteHost ? m_pszRemoteHost : "";
  if (version == nullptr) {
    m_evDebug.ErrorJob(tag, jobId, "Failed to create RCSyncSide object.");
    manager->SetError(errorWord, kCopyErrNoMemory);
    return false;
  }
  RCSyncSide side(remoteHost, *version, sideOsId);
  std::string hostName, clientName;
  int n1 = 0, n2 = 0;
  DemangleHostName(remoteHost, hostName, clientName, n1, n2);
  m_evDebug.DebugLvl(tag, 10, jobId, "Started CopylooseFiles");

  auto copy = std::make_shared<tTransferCopy>(side, m_evDebug, m_jobId, jobControl);
  if (errorWord != nullptr) copy->error = *errorWord;

  // The send state of the shared files, by path (the list is only read here).
  std::unordered_map<std::string, std::shared_ptr<KwSharedFileState>> shared;
  if (sharedList != nullptr) {
    for (const fileNode& node : *sharedList)
      if (node.lock) shared.emplace(node.path, node.lock);
  }

  const std::string srcRoot = sourceRoot ? sourceRoot : "";
  const std::string dstRoot = destinationRoot ? destinationRoot : "";
  const std::string localHost = m_pszLocalHost ? m_pszLocalHost : "";
  for (fileNode& entry : files) {
    if (checkQuitFlagForJob(static_cast<unsigned long>(m_jobId)) ||
        (jobControl != nullptr && jobControl->checkQuitFlag())) {
      m_evDebug.DebugJob(1, tag, jobId, "Quit signal detected for job id [%llu]", m_jobId);
      m_copyStatus = static_cast<int>(kCopyErrQuit);
      manager->SetError(&copy->error, kCopyErrQuit);
      m_bJobQuit = true;
      break;
    }
    UnixPath(entry.path);
    std::string refusal = RefusalOf(entry.path);
    size_t slash = entry.path.rfind('/');
    std::string subFolder = slash == std::string::npos ? "" : entry.path.substr(0, slash);
    std::string baseName = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    std::string sourceFolder = srcRoot;
    std::string destFolder = dstRoot;
    if (!subFolder.empty()) {
      StripTrailingBackslash(sourceFolder);
      StripTrailingBackslash(destFolder);
      sourceFolder += "/" + subFolder;
      destFolder += "/" + subFolder;
    }
    if (destinationOsId > 0) {
      if (IsUnix(destinationOsId))
        UnixPath(destFolder);
      else
        WinPath(destFolder);
    }
    if (refusal.empty() && (subFolder.size() > kSubFolderMax || baseName.size() > kTextMax ||
                            sourceFolder.size() > kTextMax || destFolder.size() > kTextMax))
      refusal = "the path is too long";
    if (!refusal.empty()) {
      m_evDebug.ErrorJob(tag, jobId, "Refusing file [%s] of the transfer list: %s",
                         entry.path.c_str(), refusal.c_str());
      manager->SetError(&copy->error, kCopyErrSendFailed);
      break;
    }

    std::unique_ptr<SyncUpTransferParams> record(new (std::nothrow) SyncUpTransferParams());
    if (record == nullptr) {
      m_evDebug.ErrorJob(tag, jobId, "Failed to create SyncUpParams object.");
      manager->SetError(&copy->error, kCopyErrNoMemory);
      break;
    }
    std::memcpy(record->request.fileName, baseName.c_str(), baseName.size() + 1);
    std::memcpy(record->request.destDir, destFolder.c_str(), destFolder.size() + 1);
    record->request.xferType = TransferTypeOf(baseName);
    record->request.xferFlags = (transferMode8 || m_bUseRsync) ? 8 : 1;
    record->request.jobId = m_jobId;
    record->sourceFolder = sourceFolder;
    record->localHost = localHost;
    record->remoteHost = remoteHost;
    record->clientName = clientName;
    record->localIsMainhost = m_bLocalIsMH;
    record->jobId = m_jobId;
    record->copy = copy;
    record->manager = manager;
    record->jobType = m_operationType;
    record->node = entry;
    if (entry.state == 1 && !shared.empty()) {
      auto it = shared.find(entry.path);
      if (it != shared.end()) record->shared = it->second;
    }
    record->reportInProgress = reportInProgress;
    {
      std::lock_guard<std::mutex> lk(copy->mutex);
      ++copy->total;
    }
    if (!manager->EnqueueFileForRC(record.get(), m_jobId)) {
      m_evDebug.DebugJob(1, tag, jobId, "Failed to enqueue file for the UpdateAgent %s",
                         remoteHost.c_str());
      manager->SetError(&copy->error, kCopyErrNotQueued);
      record.reset();
      std::lock_guard<std::mutex> lk(copy->mutex);
      --copy->total;
      break;
    }
    record.release();  // the manager owns the queued record
  }

  manager->WaitForTransferDone(*copy, m_jobId);
  m_evDebug.DebugJob(1, tag, jobId, "Finished all threads for UA [%s] Side [%s:%d]",
                     clientName.c_str(), side.VersionText().c_str(), sideOsId);
  manager->DeleteRCSessionObj(side);
  manager->DeleteTransferQueueForRC(side);
  copy->DetachJobControl();

  long long error = manager->GetError(&copy->error);
  if (errorWord != nullptr) manager->SetError(errorWord, error);
  int32_t total = 0, processed = 0;
  {
    std::lock_guard<std::mutex> lk(copy->mutex);
    total = copy->total;
    processed = copy->processed;
  }
  if (error == 0 && processed == total) return true;
  m_evDebug.DebugJob(1, tag, jobId,
                     "Error occured during transfer for RC [%s] [%s:%d] error: [%lld], total file "
                     "count [%d], processed file count [%d]",
                     clientName.c_str(), side.VersionText().c_str(), sideOsId, error, total,
                     processed);
  return false;
}
