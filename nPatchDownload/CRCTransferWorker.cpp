// The transfer worker: sends one queued file to its remote side on a pooled
// session, with up to three sends, and reports its outcome.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "nPatchDownload/CRCTransferMgr.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwPatchesExports.h"
#include "platform/CKwNetwork.h"
#include "platform/CTqString.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

namespace {

const long long kUploadInProgress = 0x44000098;
const long long kAttachFailed = 0x440000e0;
const long long kSourceMissingOnMH = 0x440000bf;
const long long kSourceMissing = 0x440001a7;
const int kMaxSends = 3;
const int kAttachTimeOutSec = 120;

// One event of a file to the job manager; the answer is not used. Never
// called with a lock held.
void ReportToJobManager(const SyncUpTransferParams& record, long long eventId, int jobType) {
  if (record.copy->reportEvent)
    record.copy->reportEvent(record.jobId, jobType, eventId, record.clientName);
}

// The folder of record's file, reached from the copy's source root held
// since the copy began (the root itself for a file at its top), never from a
// path: folder points at it; below holds it when it is not the root.
CTqError ReachFileFolder(const SyncUpTransferParams& record, kwfolder::Folder& below,
                         const kwfolder::Folder*& folder) {
  const tTransferCopy& copy = *record.copy;
  if (copy.sourceReached.IsError()) return copy.sourceReached;
  folder = &copy.source;
  if (record.relative.empty()) return CTqError();
  CTqError reached = copy.source.Child(record.relative, kwfolder::kNone, below);
  if (reached.IsSuccess()) folder = &below;
  return reached;
}

// The error the session gives a file it cannot open (why), for a file whose
// folder could not be reached: named as the record names it.
CTqError Unopened(const SyncUpTransferParams& record, const CTqError& why) {
  const std::string named = record.sourceFolder + "/" + record.request.fileName;
  return CTqError(
      CKwNetwork::E_FILE_IO,
      "cannot open " + named + ": " +
          (kwfolder::IsRefusal(why) ? why.AsString()
                                    : std::string(std::strerror(kwfolder::Errno(why)))));
}

// One send of record's file from its folder below the copy's source root.
CTqError PutFromSource(CKwNetwork* session, SyncUpTransferParams* record, bool& timedOut) {
  kwfolder::Folder below;
  const kwfolder::Folder* folder = nullptr;
  const CTqError reached = ReachFileFolder(*record, below, folder);
  if (reached.IsError()) return Unopened(*record, reached);
  return session->PutFileRequest(*folder, &record->request, kSendTimeOutSec, timedOut);
}

// Whether record's file is a regular file (a link inside the root followed)
// in its folder below the copy's source root.
bool SourceIsRegularFile(const SyncUpTransferParams& record) {
  kwfolder::Folder below;
  const kwfolder::Folder* folder = nullptr;
  struct stat st;
  return ReachFileFolder(record, below, folder).IsSuccess() &&
         LookFollowing(*folder, record.request.fileName, st).IsSuccess() && S_ISREG(st.st_mode);
}

// Sends the file of one record (with its copy and manager) and ends its
// worker; the record the worker goes on with, or null.
SyncUpTransferParams* SendOneFile(std::unique_ptr<SyncUpTransferParams> record) {
  std::shared_ptr<tTransferCopy> copy = record->copy;
  CRCTransferMgr* manager = record->manager;
  EvDebug log = copy->log;
  const RCSyncSide& side = copy->side;
  const unsigned long long jobId = record->jobId;
  const char* tag = "SendFilesToRemoteClient";

  // True when the copy must stop: an error is recorded, or its time-out (or
  // the manager's stop) has come.
  auto mustStop = [&]() {
    if (manager->GetError(&copy->error) != 0) return true;
    if (!manager->GetIsTransferTimedOut(*copy)) return false;
    log.DebugJob(1, tag, jobId,
                 "Timed out waiting for file transfer to Remote Client to complete. Quitting "
                 "thread.");
    manager->SetError(&copy->error, kCopyErrTimedOut);
    return true;
  };

  std::unique_ptr<CKwNetwork> session;
  bool start = !mustStop();
  if (start && (checkQuitFlagForJob(static_cast<unsigned long>(jobId)) || copy->QuitRequested())) {
    log.DebugJob(1, tag, jobId, "Quit signal detected for job id [%llu]", jobId);
    manager->SetError(&copy->error, kCopyErrQuit);
    start = false;
  }
  if (start && !manager->GetFreeKwSessionObj(side, jobId, session)) {
    log.ErrorJob(tag, jobId, "Failed to get Free KwSession object.");
    manager->SetError(&copy->error, kCopyErrNoMemory);
    start = false;
  }
  if (start && record->reportInProgress)
    manager->UpdateToTransferInProgress(record->clientName, jobId, record->jobType,
                                        copy->reportEvent);

  int failedSends = 0;
  while (start && failedSends < kMaxSends) {
    if (mustStop()) break;
    if (!session->IsConnected() || !session->IsConnectionGood()) {
      log.DebugLvl(tag, 10, jobId, "CopyLooseFiles Connection is NOT good");
      if (!manager->DllConnect(session.get(), record->remoteHost, record->localHost, jobId, log)) {
        ReportToJobManager(*record, kAttachFailed, 0);
        manager->SetError(&copy->error, kAttachFailed);
        log.ErrorJob(tag, jobId, "Failed to attach ,check if services are down on client");
        break;
      }
    } else {
      log.DebugLvl(tag, 10, jobId, "CopyLooseFiles Connection is good no need to reset");
    }
    if (record->shared) {
      // A file that other sides of this remote machine share: one of them
      // sends it, the others wait for the outcome instead of sending again.
      KwSharedFileState::Phase seen = record->shared->Claim([&]() { return !mustStop(); });
      if (seen == KwSharedFileState::kInFlight) break;  // stopped while waiting
      if (seen == KwSharedFileState::kSent) {
        log.DebugLvl(tag, 2, jobId, "Already Transferred file [%s] to remote client [%s]: [%s:%d]",
                     record->request.fileName, record->remoteHost.c_str(),
                     side.VersionText().c_str(), side.osId);
        break;
      }
      log.DebugLvl(tag, 2, jobId,
                   "Lock acquired for file [%s] for transfer to remote client [%s]: [%s:%d]",
                   record->request.fileName, record->remoteHost.c_str(), side.VersionText().c_str(),
                   side.osId);
      bool sent = manager->TransferFile(record.get(), session.get(), failedSends, log);
      record->shared->Finish(sent);
      if (sent) break;
      continue;
    }
    if (manager->TransferFile(record.get(), session.get(), failedSends, log)) break;
  }

  manager->ReturnKwSessionObj(side, std::move(session));
  SyncUpTransferParams* next = nullptr;
  manager->FinishThreadForRC(side, &next);
  copy->Processed();
  return next;
}

}  // namespace

void* SendFilesToRemoteClient(void* argument) {
  std::unique_ptr<SyncUpTransferParams> record(static_cast<SyncUpTransferParams*>(argument));
  if (!record || !record->copy || record->manager == nullptr) {
    EvDebug log;
    log.Error("SendFilesToRemoteClient", "Input Params for file transfer cannot be empty");
    log.Error("SendFilesToRemoteClient", "Failed to increment countFilesProcessed");
    return nullptr;
  }
  // Records taken from the queues were checked when they were queued.
  for (SyncUpTransferParams* next = record.release(); next != nullptr;)
    next = SendOneFile(std::unique_ptr<SyncUpTransferParams>(next));
  return nullptr;
}

bool CRCTransferMgr::TransferFile(SyncUpTransferParams* record, CKwNetwork* session,
                                  int& failedSends, EvDebug& log) {
  const char* tag = "TransferFile";
  const RCSyncSide& side = record->copy->side;
  session->SetSubSystemId(0x3c000000);
  bool timedOut = false;
  CTqError error = PutFromSource(session, record, timedOut);
  if (!error.IsError() && !timedOut) {
    if (log.getDebugLevel() >= 2) {
      std::string peer = session->GetPeerName().c_str();
      log.DebugLvl(tag, 2, record->jobId, "Transferred file [%s] to remote client [%s]: [%s:%d]",
                   record->request.fileName, peer.c_str(), side.VersionText().c_str(), side.osId);
    }
    IncrementTransferredFilesCount();
    return true;
  }
  CTqString text = CTqString::Format(
      "KWSession::putFile() returned error {1} while transferring file [{2}] from source dir [{3}] "
      "to dest dir[{4}] ErrorStr = {5} ",
      std::to_string(error.GetErrorCode()), std::string(record->request.fileName),
      record->sourceFolder, std::string(record->request.destDir), error.AsString());
  ++failedSends;
  if (failedSends < 3) {
    log.WriteLine(2, tag, static_cast<long long>(record->jobId), text.c_str());
    log.DebugLvl(tag, 2, record->jobId, "Retrying file transfer for file [%s] ",
                 record->request.fileName);
    bool disconnectTimedOut = false;
    session->Disconnect(120, disconnectTimedOut);
    return false;
  }
  log.WriteLine(0, tag, static_cast<long long>(record->jobId), text.c_str(), true);
  log.DebugLvl(
      tag, 2, record->jobId, "Failed to transfer file [%s] to remote client [%s] : [%s:%d]",
      record->request.fileName, record->remoteHost.c_str(), side.VersionText().c_str(), side.osId);
  long long code = SourceIsRegularFile(*record) ? kCopyErrSendFailed
                   : record->localIsMainhost    ? kSourceMissingOnMH
                                                : kSourceMissing;
  ReportToJobManager(*record, code, 0);
  SetError(&record->copy->error, code);
  return false;
}

bool CRCTransferMgr::DllConnect(CKwNetwork* session, const std::string& remoteHost,
                                const std::string& localHost, unsigned long long jobId,
                                EvDebug& log) {
  const char* tag = "DllConnect";
  kwsExecuteRemoteDllType keys;
  std::memset(&keys, 0, sizeof(keys));
  std::strncpy(keys.libraryKey, "sLNPATCHUPDATECLIENT", sizeof(keys.libraryKey) - 1);
  std::strncpy(keys.entryKey, "sLPUPDATEPATCHES", sizeof(keys.entryKey) - 1);
  log.DebugLvl(tag, 10, jobId, "Remote HostName [%s] , Local Host Name [%s]", remoteHost.c_str(),
               localHost.c_str());
  if (!session->IsConnectionGood()) {
    log.DebugLvl(tag, 10, jobId, "Resetting the KwNetwork class");
    session->Reset();
  }
  bool timedOut = false;
  CTqError error =
      session->Attach_RemoteDLL(remoteHost.c_str(), &keys, nullptr, kAttachTimeOutSec, timedOut);
  if (error.IsError() || timedOut) {
    char text[4096];
    std::snprintf(text, sizeof(text),
                  "[%s] Failed to connect to the remote machine %s ErrorCode [%lu]:[%s] "
                  "LibraryName [%s] EntryPoint [%s]",
                  localHost.c_str(), remoteHost.c_str(),
                  static_cast<unsigned long>(static_cast<uint32_t>(error.GetErrorCode())),
                  error.AsString().c_str(), keys.libraryKey, keys.entryKey);
    log.WriteLine(0, tag, static_cast<long long>(jobId), text, true);
    return false;
  }
  log.DebugLvl(tag, 10, jobId, "Attached from Client to MH successfully");
  return true;
}

void CRCTransferMgr::UpdateToTransferInProgress(const std::string& clientName,
                                                unsigned long long jobId, int jobType,
                                                const tJobEventReport& report) {
  bool inserted = false;
  {
    KwCriticalSectionLock lock(&m_csInProgress);
    inserted = m_clientsInProgress.insert(clientName).second;
  }
  if (!inserted) return;
  m_log.DebugLvl("UpdateToTransferInProgress", 8, "Adding client [%s] to transfer in progress list",
                 clientName.c_str());
  m_log.DebugJob(1, "UpdateToTransferInProgress", static_cast<long long>(jobId),
                 "Updating status to UPLOAD_IN_PROGRESS for client [%s] using job type [%d] for "
                 "job Id [%llu]",
                 clientName.c_str(), jobType, jobId);
  if (report) report(jobId, jobType, kUploadInProgress, clientName);
}

}  // namespace nPatchDownload
