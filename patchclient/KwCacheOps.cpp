// The cache-operation entry of a cache host: the Mainhost's and the source
// cache's UpdatePatches::CacheOpReq (opcodes 5 to 12) and the Mainhost's
// transfer-progress question UpdatePatches::RCTransferInfoReq.
//
// Who may send which opcode is decided by the request table's row
// (KwRequestTable.cpp) before these handlers run. Every reply goes out on the
// request's session, in the reply family its requester waits for:
//   5        the inventory as a CacheOpReq; the session stays open
//   6, 8     a CacheSyncRsp, then the remote cache is asked to drop its
//            parsed package descriptions; the session stays open
//   7, 9     a GenericResponse; disconnect
//   10       the handler's CacheOpReq, then a GenericResponse 0; disconnect
//   11, 12   a CacheSyncRsp, then a GenericResponse 0; disconnect
//   others   a GenericResponse 1; disconnect
//
// The request is logged with its job-control text and the credentials and
// queries of URLs masked. The push-install progress status in the registry
// ("RolesManager") is taken for the job only when it holds no other job's
// progress.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/KwMessageLogText.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwMakeUnique.h"

namespace {

using UpdatePatches::CacheOpReq;
using UpdatePatches::CacheSyncRsp;
using UpdatePatches::GenericResponse;
using UpdatePatches::RCTransferInfoReq;

const char kTag[] = "ProcessNewCacheRequest";
const char kTransferTag[] = "ProcessRCTransferInfoRequest";

// Progress code recorded for a cache operation.
const unsigned long kCacheOperationProgress = 0x44000098;

const int kJobControlFlags = 7;
const int kJobControlPlatformType = 1;
const int kJobControlFinishMs = 120000;

enum Opcode {
  kGetCacheInfoNew = 5,
  kSyncCacheNew = 6,
  kDeleteCacheFilesNew = 7,
  kGetCacheBaselineNew = 8,
  kDeletePackageCacheFiles = 9,
  kDeleteObsoleteServicePackMedia = 10,
  kClearCachedBaseline = 11,
  kAkamaiDownload = 12
};

const char kRolesManagerSection[] = "RolesManager";
const char kInstallJobIdValue[] = "nInstallJobID";

}  // namespace

void KwLogCacheOpRequest(EvDebug& log, const char* tag, int level, long long job,
                         const CNMessageBase& request) {
  // URLs' user information and queries are masked by the shared log text.
  static const KwMaskedField kJobControl{CacheOpReq::kTag, CacheOpReq::kFieldJobControlText};
  const char before[] = "Cache operation request is [";
  if (!KwLogMessageText(log, tag, level, job, before, request, "]", &kJobControl))
    log.DebugLvl(tag, level, job, "%s]", before);
}

bool KwRecordCacheOperationProgress(RolesMgrStatus& status, unsigned long jobId, EvDebug& log) {
  unsigned long long recordedJob = 0;
  unsigned long recordedCode = 0;
  KWPlatformInfo registry(status.GetInstance());
  bool hasJob = registry.getNumber(kRolesManagerSection, kInstallJobIdValue, &recordedJob) == 1;
  bool hasCode = status.GetProgressCode(recordedCode);
  if (hasJob && recordedJob != jobId && hasCode && recordedCode != kCacheOperationProgress) {
    log.DebugLvl(kTag, 1, static_cast<long long>(jobId),
                 "Progress status of job [%lu] is kept in the registry, not recorded for this "
                 "cache operation",
                 static_cast<unsigned long>(recordedJob));
    return false;
  }
  status.SetPushInstallJobID(jobId);
  status.SetProgressCode(kCacheOperationProgress);
  return true;
}

namespace {

// One cache-operation request being served.
class CacheRequest {
 public:
  CacheRequest(CKwPatchesUpdateDBClient& worker, CacheOpReq& request)
      : m_worker(worker), m_request(request), m_log(worker.Log()) {}

  long long Job() const { return static_cast<long long>(m_worker.JobId()); }

  // Sends a reply on the session, waiting for the peer to take it for at
  // most timeoutSec (-1: no limit); a failure is logged with the format
  // (which takes the code and the text of the session's error).
  bool Send(CNMessageBase& reply, const char* failureFormat, int timeoutSec = -1) {
    CKwNetwork* session = m_worker.Network();
    if (session == nullptr) {
      m_log.DebugLvl(kTag, 0, Job(), failureFormat, -1, "no session");
      return false;
    }
    CTqError error = session->SendXMLMessage(&reply, 0, timeoutSec);
    if (error.IsError()) {
      m_log.DebugLvl(kTag, 0, Job(), failureFormat, error.GetErrorCode(), error.AsString().c_str());
      return false;
    }
    return true;
  }

  // The common reply: a GenericResponse (0, or 1 with the last-error text),
  // then the session is disconnected.
  bool Finish(bool flag) {
    GenericResponse reply;
    reply.setErrorCode(flag ? 0 : 1);
    if (!flag && m_worker.GetErrorMsg()[0] != '\0') reply.setErrorMessage(m_worker.GetErrorMsg());
    Send(reply, "Failed in sending response message with error [%d:%s]");
    if (m_worker.Network() != nullptr) m_worker.Network()->Disconnect(-1);
    return flag;
  }

  bool GetCacheInfo() {
    CacheOpReq reply;
    CopyHeaderInto(reply);
    bool result = m_worker.ProcessNewGetCacheInfoReq(&m_request, &reply);
    if (m_log.getDebugLevel() >= 10)
      KwLogMessageText(m_log, kTag, 10, Job(), "Cache operation response is [", reply, "]");
    // The answer holds its room until it is gone: a peer that does not take
    // it within the session's time-out loses it.
    const int limit = m_worker.ReceiveTimeout();
    Send(reply, "Failed in sending response message for [GetCacheInfoNew] with error [%d:%s]",
         limit > 0 ? limit : -1);
    return result;
  }

  bool SyncOrBaseline(int opcode) {
    CacheSyncRsp reply;
    const char* sendFailure =
        "Failed in sending response message for [GetCacheBaselineNew] or [SyncCacheNew] with "
        "error [%d:%s]";
    std::string why;
    std::unique_ptr<LocalAndRemClientDetails> pairing = BuildSyncPartnerForCacheOp(m_request, &why);
    if (!pairing) {
      // Without a source cache (or a remote cache) there is nothing to pair.
      std::string text = "Cannot pair the caches of the request: " + why;
      m_log.DebugLvl(kTag, 0, Job(), "%s", text.c_str());
      reply.setOpJobId(m_request.getOpJobId());
      reply.setCacheOperation(opcode);
      reply.setErrorCode(1);
      reply.setErrorMessage(text);
      Send(reply, sendFailure);
      return false;
    }
    if (pairing->m_addlSyncEnabled) {
      m_log.DebugLvl(kTag, 1, Job(), "Additional media sync is enabled.");
      m_log.DebugLvl(kTag, 1, Job(), "Additional sync media path for Mainhost is [%s]",
                     pairing->m_localAddlSyncPath.c_str());
      m_log.DebugLvl(kTag, 1, Job(), "Additional media path for remote cache client [%s] is [%s]",
                     pairing->m_remoteClientName.c_str(), pairing->m_remoteAddlSyncPath.c_str());
    } else {
      m_log.DebugLvl(kTag, 1, Job(), "Additional media sync is disabled.");
    }

    std::vector<UpdatePatches::FilesForRel> wanted;
    kwcache::AppendFromList(m_request.getReleaseFilesList(), wanted);
    if (wanted.empty()) {
      const char* text = "Empty release and OS list passed for baseline computation";
      m_log.DebugLvl(kTag, 0, Job(), "%s", text);
      reply.setErrorCode(1);
      reply.setErrorMessage(text);
    } else if (opcode == kGetCacheBaselineNew) {
      Baseline(*pairing, wanted, reply);
    } else {
      Sync(*pairing, wanted, reply);
    }
    Send(reply, sendFailure);
    m_worker.SendClearXMLCache(pairing.get());
    return true;
  }

  bool DeleteFiles() {
    bool flag = m_worker.ProcessNewDeleteFilesReq(&m_request);
    // Clearing the parsed descriptions leaves its own text when it cannot
    // work; the reply carries the deletion's.
    std::string deletionText = m_worker.GetErrorMsg();
    m_worker.PerformClearXMLCache(nullptr);
    m_worker.setLastError("%s", deletionText.c_str());
    return Finish(flag);
  }

  bool DeleteObsoleteFolders() {
    if (m_worker.ProcessDeleteObsoleteSPMediaReq(&m_request))
      m_log.DebugLvl(kTag, 1, Job(),
                     "Sucessfully processed obsolete feature release delete request.");
    else
      m_log.DebugLvl(kTag, 0, Job(), "Failed processing obsolete feature release delete request.");
    m_worker.ClearLastError();
    Finish(true);
    return true;
  }

  bool ClearBaseline(int opcode) {
    ClearCachedBaselineList(static_cast<long long>(m_request.getOpJobId()));
    CacheSyncRsp reply;
    reply.setOpJobId(m_request.getOpJobId());
    reply.setCacheOperation(opcode);
    reply.setErrorCode(0);
    reply.setErrorMessage("Successfully cleared cached baseline for job.");
    Send(reply, "Failed in sending response message for [ClearCachedBaseline] with error [%d:%s]");
    m_worker.ClearLastError();
    Finish(true);
    return true;
  }

  bool Download() {
    bool handedOver = m_worker.ProcessAkamaiDownloadReq(&m_request);
    CacheSyncRsp reply;
    reply.setOpJobId(m_request.getOpJobId());
    if (handedOver) {
      reply.setErrorCode(0);
      reply.setErrorMessage("Successfully sent akamai download request to client.");
    } else {
      reply.setErrorCode(1);
      reply.setErrorMessage("Failed to send akamai download request to client.");
    }
    Send(reply, "Failed in sending response message for [AkamaiDownload] with error [%d:%s]");
    m_worker.ClearLastError();
    Finish(true);
    return true;
  }

 private:
  void CopyHeaderInto(CacheOpReq& reply) {
    if (m_request.isSetOpJobId()) reply.setOpJobId(m_request.getOpJobId());
    if (m_request.isSetCacheOpcode()) reply.setCacheOpcode(m_request.getCacheOpcode());
    if (m_request.getRemClientInfo() != nullptr)
      reply.setRemClientInfo(*m_request.getRemClientInfo());
    if (m_request.getRemoteCacheList() != nullptr)
      reply.setlistobject(CacheOpReq::kFieldRemoteCacheList, *m_request.getRemoteCacheList());
  }

  void Baseline(LocalAndRemClientDetails& pairing, std::vector<UpdatePatches::FilesForRel> wanted,
                CacheSyncRsp& reply) {
    pairing.m_baselineRequest = true;
    unsigned long long sendCount = 0;
    unsigned long long deleteCount = 0;
    std::vector<std::string> obsolete;
    if (m_worker.ProcessGetCacheBaselineReq(&pairing, &wanted, sendCount, deleteCount, &obsolete,
                                            &reply)) {
      reply.setFilesToSendCount(static_cast<int64_t>(sendCount));
      reply.setFilesToDeleteCount(static_cast<int64_t>(deleteCount));
      reply.setErrorCode(0);
      if (!obsolete.empty()) {
        m_log.DebugLvl(kTag, 1, Job(),
                       "Sending request to delete obsolete feature release directories.");
        m_request.setObsoleteFolderList(obsolete);
        m_worker.SendReqToDeleteObsoleteSP(&pairing, &m_request);
      }
    } else {
      const char* text =
          "Failed to compute baseline of remote cache. Refer AutoInstall.log on MH for more "
          "details";
      m_log.DebugLvl(kTag, 0, Job(), "%s", text);
      reply.setErrorCode(1);
      reply.setErrorMessage(text);
    }
  }

  void Sync(LocalAndRemClientDetails& pairing, std::vector<UpdatePatches::FilesForRel> wanted,
            CacheSyncRsp& reply) {
    const UpdatePatches::RemoteCacheInfo* source =
        m_request.getRemoteCacheListAt<UpdatePatches::RemoteCacheInfo>(0);
    const std::string hostName = source != nullptr ? source->getHostName() : std::string();
    std::unique_ptr<KWJobCtrlClient> jobControl = kw::MakeUniqueNoThrow<KWJobCtrlClient>(0);
    if (!jobControl) {
      m_log.DebugLvl(kTag, 0, Job(), "Cannot allocate memory for job control object, continuing");
    } else if (jobControl->Init2(static_cast<uint64_t>(m_request.getOpJobId()), hostName,
                                 kJobControlFlags, kJobControlPlatformType,
                                 m_request.getJobControlText(), hostName) == 0) {
      m_log.DebugLvl(kTag, 0, Job(), "Cannot initialize job control object, continuing");
      jobControl->finishedWork(kJobControlFinishMs);
      jobControl.reset();
    } else {
      m_log.DebugLvl(kTag, 2, Job(), "Successfully initialized monitoring job control object.");
    }

    unsigned long long sendCount = 0;
    unsigned long long deleteCount = 0;
    std::vector<std::string> obsolete;
    if (m_worker.SyncRemoteCache(&pairing, &wanted, sendCount, deleteCount, jobControl.get(),
                                 &obsolete)) {
      reply.setFilesToSendCount(static_cast<int64_t>(sendCount));
      reply.setFilesToDeleteCount(static_cast<int64_t>(deleteCount));
      reply.setErrorCode(0);
    } else {
      const char* text =
          "Failed to sync remote cache. Refer AutoInstall.log on MH for more details";
      m_log.DebugLvl(kTag, 0, Job(), "%s", text);
      reply.setErrorCode(1);
      reply.setErrorMessage(text);
    }
    if (jobControl) jobControl->finishedWorkWithoutExit(kJobControlFinishMs);
  }

  CKwPatchesUpdateDBClient& m_worker;
  CacheOpReq& m_request;
  EvDebug& m_log;
};

}  // namespace

bool CKwPatchesUpdateDBClient::ProcessNewCacheRequest(CNMessageBase* request) {
  m_szLastError[0] = '\0';
  GenericResponse failure;
  CacheOpReq* typed = dynamic_cast<CacheOpReq*>(request);
  std::unique_ptr<CacheOpReq> copy;
  if (request == nullptr) {
    KwSetText(m_szLastError, "Received NULL XML request message");
  } else if (request->getTagID() != CacheOpReq::kTag) {
    KwSetText(m_szLastError,
              "Failed to dynamic cast XML request to UpdatePatches::CacheOpReq: [%s]",
              request->getTagName());
  } else if (typed == nullptr) {
    copy = kw::MakeUniqueNoThrow<CacheOpReq>(*request);
    typed = copy.get();
    if (typed == nullptr) KwSetText(m_szLastError, "Failed to allocate memory");
  }
  if (typed == nullptr || m_szLastError[0] != '\0') {
    m_evDebug.DebugLvl(kTag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    failure.setErrorCode(1);
    failure.setErrorMessage(m_szLastError);
    if (m_pNetwork != nullptr) {
      CTqError error = m_pNetwork->SendXMLMessage(&failure, 0, -1);
      if (error.IsError())
        m_evDebug.DebugLvl(kTag, 0, static_cast<long long>(m_jobId),
                           "Failed in sending response message with error [%d:%s]",
                           error.GetErrorCode(), error.AsString().c_str());
      m_pNetwork->Disconnect(-1);
    }
    return false;
  }

  const int opcode = static_cast<int>(typed->getCacheOpcode());
  m_jobId = static_cast<unsigned long long>(typed->getOpJobId());
  const long long job = static_cast<long long>(m_jobId);
  KwLogCacheOpRequest(m_evDebug, kTag, 1, job, *typed);
  KwRecordCacheOperationProgress(m_rolesMgrStatus, static_cast<unsigned long>(m_jobId), m_evDebug);
  m_evDebug.DebugLvl(kTag, 1, job, "Cache operation type in request is [%s]",
                     KWUpdateCache::GetCacheOperationName(opcode).c_str());

  CacheRequest serve(*this, *typed);
  switch (opcode) {
    case kGetCacheInfoNew:
      return serve.GetCacheInfo();
    case kSyncCacheNew:
    case kGetCacheBaselineNew:
      return serve.SyncOrBaseline(opcode);
    case kDeleteCacheFilesNew:
    case kDeletePackageCacheFiles:
      return serve.DeleteFiles();
    case kDeleteObsoleteServicePackMedia:
      return serve.DeleteObsoleteFolders();
    case kClearCachedBaseline:
      return serve.ClearBaseline(opcode);
    case kAkamaiDownload:
      return serve.Download();
    default:
      KwSetText(m_szLastError, "Invalid operation type %d has passed", opcode);
      m_evDebug.DebugLvl(kTag, 0, job, "%s", m_szLastError);
      return serve.Finish(false);
  }
}

bool CKwPatchesUpdateDBClient::ProcessRCTransferInfoRequest(CNMessageBase* request) {
  // The request table lets only the Mainhost ask.
  if (request == nullptr || request->getTagID() != RCTransferInfoReq::kTag) {
    m_evDebug.DebugLvl(
        kTransferTag, 0, static_cast<long long>(m_jobId),
        "Failed to dynamic cast XML request to UpdatePatches::RCTransferInfoReq: [%s]",
        request != nullptr ? request->getTagName() : "");
    return false;
  }
  const long long jobId = request->getint64(RCTransferInfoReq::kFieldOpJobId);
  if (!request->isSet(RCTransferInfoReq::kFieldOpJobId) || jobId <= 0) {
    m_evDebug.DebugLvl(kTransferTag, 0, static_cast<long long>(m_jobId),
                       "Job Id is not set in current request");
    return false;
  }
  // A look-up only: asking never creates a manager for the job and never
  // resets the count it has reached. Files counted by managers already
  // released are part of the answer: a live count below 1 is said, as the
  // count then comes from what the released ones recorded.
  bool found = false;
  long long live = 0;
  long long count =
      nPatchDownload::CTransferMgrWrapper::GetTransferredFilesCount(jobId, &found, &live);
  if (live < 1)
    m_evDebug.DebugLvl(
        kTransferTag, 8, jobId,
        "Files count is [%lld] for job Id [%llu], try checking with transfer wrapper", live,
        static_cast<unsigned long long>(jobId));
  if (!found) {
    m_evDebug.DebugLvl(kTransferTag, 8, jobId, "No transfer is known for job Id [%lld]", jobId);
    count = 0;
  }
  m_evDebug.DebugLvl(
      kTransferTag, 8, jobId, "Currently transferred [%llu] files in totoal for job Id [%llu]",
      static_cast<unsigned long long>(count), static_cast<unsigned long long>(jobId));
  RCTransferInfoReq reply;
  reply.setOpJobId(jobId);
  reply.setTransferredFilesCount(count);
  if (m_pNetwork != nullptr) {
    CTqError error = m_pNetwork->SendXMLMessage(&reply, 0, -1);
    if (error.IsError())
      m_evDebug.DebugLvl(kTransferTag, 0, jobId,
                         "Failed in sending response message with error [%d:%s]",
                         error.GetErrorCode(), error.AsString().c_str());
    m_pNetwork->Disconnect(-1);
  }
  return true;
}
