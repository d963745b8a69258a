// The library's entry for one XML request: receive it, check where it comes
// from, and hand it to the handler of its tag. Also the job quit-flag map
// that long jobs poll, and the reader of the options of a remove-updates
// request.
//
// Who may ask what:
//  - on the Mainhost only requests whose peer is the Mainhost itself are
//    served (CheckIfReqFromLocalForMH);
//  - elsewhere every request passes that check, so the requests that change
//    this machine's state, start programs or read its registry (remove
//    updates, quit flags, the registry-key fetch, renaming the feature-release
//    folder, update operations, operations on a remote client, self-patching)
//    are served only for the Mainhost or a source that the Mainhost vouches
//    for (isTrustedSource); any other peer gets a failure answer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "patchclient/KwPatchesExports.h"
#include "patchclient/KwPatchesHandlers.h"
#include "patchclient/KwPatchesRecords.h"
#include "platform/KwCommunicationManagerClnt.h"
#include "platform/KwMessages.h"
#include "platform/KwRegistryManagerClnt.h"

namespace {

const char kTag[] = "LocalAUJobReqHandler";
const unsigned int kAutoInstallLogId = 0x719c66e9;
const int kReceiveTimeoutSec = 60;

// Tags of the requests served here.
const uint32_t kTagDisconnect = 0x09000102;
const uint32_t kTagAbort = 0x09000103;
const uint32_t kTagSessionFamily = 0x09000202;
const uint32_t kTagRegistryTaskResp = 0x0d260672;
const uint32_t kTagSelfPatchingReq = 0x17081898;
const uint32_t kTagRebootIfNeeded = 0x170699fc;
const uint32_t kTagPerformRegKeyOperation = 0x17228efb;
const uint32_t kTagCheckPackagesSupport = 0x173651ea;
const uint32_t kTagOSInfoReq = 0x174cda8c;
const uint32_t kTagUpdatesOpReq = 0x1750cc73;
const uint32_t kTagAkamaiDownloadReq = 0x17667378;
const uint32_t kTagSeedWinClient = 0x177e8736;
const uint32_t kTagUnixRepoDataPath = 0x178090c3;
const uint32_t kTagPerformOperationOnRemoteClient = 0x1780f7f6;
const uint32_t kTagSeedUnixClient = 0x178f50e4;
const uint32_t kTagShareSoftwareCache = 0x1790ec9c;
const uint32_t kTagCacheOpReq = 0x17a9f8bb;
const uint32_t kTagInstallAdditionalPackage = 0x17aa71e4;
const uint32_t kTagWinApplianceUpdates = 0x17b3c402;
const uint32_t kTagGetFTPFileList = 0x17b77aa6;
const uint32_t kTagGenericResponse = 0x17bd7318;
const uint32_t kTagRCTransferInfoReq = 0x17c58c34;
const uint32_t kTagConnectFTPSite = 0x17c84b9f;
const uint32_t kTagQuitFlagReq = 0x17cdb023;
const uint32_t kTagDownloadFile = 0x17e00244;
const uint32_t kTagLaunchUninstaller = 0x17e0c66b;
const uint32_t kTagSWCacheOperation = 0x17e9127c;
const uint32_t kTagComputeUnixOSPatches = 0x17ecc2a7;
const uint32_t kTagRemoveUpdates = 0x17f042d7;
const uint32_t kTagRenameSPDirReq = 0x17f836ec;
const uint32_t kTagClearXMLCache = 0x17f996f8;
const uint32_t kTagAppCommunicationMessage = 0x1e57ec4c;
const uint32_t kTagRegistryKeyFetch = 0x1e5ada62;

// Fields read from requests.
const uint32_t kFieldJobId = 0x9a9b8;               // QuitFlagReq, RemoveUpdates request
const uint32_t kFieldDownloadOpcode = 0x19438e;     // AkamaiDownloadReq
const uint32_t kFieldDownloadJobId = 0x46b998;      // AkamaiDownloadReq
const uint32_t kFieldRegistryKeyList = 0xe80b32;    // registry-key fetch: nested list object
const uint32_t kFieldRegistryKeys = 0x617b9d;       // its list of App::RegistryKeyInfo
const uint32_t kFieldUpdateOptions = 0xea329e;      // RemoveUpdates request -> update options
const uint32_t kFieldRetractToTime = 0xbfb050;      // RemoveUpdates request
const uint32_t kFieldJobTypeOptions = 0x581ee8;     // update options -> job type
const uint32_t kFieldRemoveUpdatesFlag = 0xb19746;  // job type: is a remove-updates job
const uint32_t kFieldRemovalOptions = 0x3dec67;     // update options -> removal settings
const uint32_t kFieldPointInTime = 0x7bcd41;
const uint32_t kFieldRemoveBinary = 0x451989;
const uint32_t kFieldRemoveDB = 0x2e026c;
const uint32_t kFieldRebootRequired = 0x8cc7d0;
const uint32_t kFieldDelayedReboot = 0xaf8d1e;

const char kGatewayText[] =
    "Internet Gateway client is supported only on windows FS advanced clients.";
const char kNotTrustedText[] =
    "Request refused: the peer is neither the Mainhost nor a trusted source";

// ---------------------------------------------------------------------------
// Job quit flags: job id -> a quit was requested. Entries are only added.

std::map<unsigned long long, bool> jobQuitFlagMap;
KwCriticalSection csJobQuitFlagLock;

void SetQuitFlag(unsigned long long jobId) {
  KwCriticalSectionLock lock(&csJobQuitFlagLock);
  jobQuitFlagMap[jobId] = true;
}

// ---------------------------------------------------------------------------

long long AsJob(unsigned long long jobId) {
  return static_cast<long long>(jobId);
}

// The state of one call of the entry.
struct Call {
  EvDebug& log;
  CKwNetwork* session;
  unsigned long long jobId;
  CNMessageBase* request;
  CKwPatchesUpdateDBClient* worker;
  CTqError lastStatus;  // result of the last send on the session
};

// Sends a reply on the caller's session; a failure is logged with the
// row's line (a format taking the code and the text) as a job line.
void SendReply(Call& call, CNMessageBase& reply, const char* failureFormat, long long logJob) {
  call.lastStatus = call.session->SendXMLMessage(&reply, 0, -1);
  if (call.lastStatus.IsError())
    call.log.DebugJob(kTag, logJob, failureFormat, call.lastStatus.GetErrorCode(),
                      call.lastStatus.AsString().c_str());
}

void SendGenericResponse(Call& call, long long errorCode, const std::string& errorMessage,
                         bool withMessage, const char* failureFormat) {
  UpdatePatches::GenericResponse reply;
  reply.setErrorCode(errorCode);
  if (withMessage) reply.setErrorMessage(errorMessage);
  SendReply(call, reply, failureFormat, AsJob(call.jobId));
}

// The requests that change this machine's state, start programs or read its
// registry are served only for the Mainhost or a trusted source. A refused
// request is answered as a failure (by the caller, in the class its
// requester waits for) and logged.
bool PeerMayDrive(Call& call, const char* what) {
  if (call.session->IsPeerMH()) return true;
  if (call.worker->isTrustedSource(std::string())) return true;
  std::string peer;
  call.session->GetPeerName(peer);
  call.log.ErrorJob(kTag, AsJob(call.jobId), "Request [%s] from [%s] refused: %s", what,
                    peer.c_str(), "the peer is neither the Mainhost nor a trusted source");
  return false;
}

bool RefuseWithGenericResponse(Call& call, const char* what) {
  if (PeerMayDrive(call, what)) return false;
  SendGenericResponse(call, 1, kNotTrustedText, true,
                      "Failed in sending refusal with error [%d:%s]");
  return true;
}

// ---------------------------------------------------------------------------
// The rows of the dispatcher that do more than call one handler.

void ServeRegistryTask(Call& call) {
  KwRegistryManagerClnt manager(KWPI_Focus::getFocus());
  if (!manager.serverRequestHandler(call.request)) {
    call.session->AbortConnection(call.lastStatus, -1);
    return;
  }
  CNMessageBase* answer = manager.getXMLSendObj();
  if (answer == nullptr) return;
  call.lastStatus = call.session->SendXMLMessage(answer, 0, -1);
  if (call.lastStatus.IsError())
    call.log.Error(kTag, "Error in sending message for EvGui::RegistryTaskResp %ld: %s",
                   static_cast<long>(call.lastStatus.GetErrorCode()),
                   call.lastStatus.AsString().c_str());
}

void ServeCommunicationMessage(Call& call) {
  KwCommunicationManagerClnt manager(KWPI_Focus::getFocus());
  manager.serverRequestHandler(call.request);
  CNMessageBase* answer = manager.getXMLSendObj();
  if (answer == nullptr) return;
  call.lastStatus = call.session->SendXMLMessage(answer, 0, -1);
  if (call.lastStatus.IsError())
    call.log.Error(kTag, "Error in sending message for EvGui::RegistryTaskResp %ld:%s",
                   static_cast<long>(call.lastStatus.GetErrorCode()),
                   call.lastStatus.AsString().c_str());
}

void ServeRegistryKeyFetch(Call& call) {
  call.log.DebugJob(kTag, AsJob(call.jobId),
                    "Received Request to fetch registry key values from client");
  if (RefuseWithGenericResponse(call, "registry-key fetch")) return;
  KwRegistryManagerClnt manager(KWPI_Focus::getFocus());
  CNMessageBase* keyList =
      call.request->getObjectAccessor(1, 1, kTagRegistryKeyFetch, kFieldRegistryKeyList);
  if (keyList == nullptr) {
    call.log.ErrorJob(kTag, AsJob(call.jobId),
                      "No registry keys named in the request, nothing to send");
    return;
  }
  CNObjectList empty(App::RegistryKeyInfo::kTag);
  CNObjectList* keys =
      keyList->getlistobject(1, 1, App::RegistryKeyInfoList::kTag, kFieldRegistryKeys);
  if (keys == nullptr) keys = &empty;
  manager.getRequestedKeys(keys);
  manager.sendRequestedKeys(call.session, keys);
}

void ServeQuitFlag(Call& call) {
  UpdatePatches::GenericResponse reply;
  long long quitJob = 0;
  if (call.request->isSet(1, 0, kTagQuitFlagReq, kFieldJobId)) {
    quitJob = call.request->getint64(1, 0, kTagQuitFlagReq, kFieldJobId);
    if (quitJob == 0) {
      // Job 0 names no job: a flag for it would never be cleared and
      // would answer every job-less caller with "quit".
      call.log.ErrorJob(kTag, 0, "Quit flag request for job 0 refused");
      reply.setErrorCode(1);
      reply.setErrorMessage("JobId 0 is not a valid job for the quit flag request");
    } else {
      SetQuitFlag(static_cast<unsigned long long>(quitJob));
      call.log.DebugJob(kTag, quitJob, "Quit Flag set for the job %lu",
                        static_cast<unsigned long>(quitJob));
      reply.setErrorCode(0);
    }
  } else {
    reply.setErrorCode(1);
    reply.setErrorMessage("JobId is not set for the quit flag request");
  }
  SendReply(call, reply, "Failed in sending message with error [%d:%s]", quitJob);
}

void ServeAkamaiDownload(Call& call) {
  long long job = AsJob(call.jobId);
  if (!call.request->isSet(2, 0, kTagAkamaiDownloadReq, kFieldDownloadOpcode)) {
    call.log.DebugJob(kTag, job, "OpCode is not set for Akamai Download request ");
    return;
  }
  int32_t opcode = static_cast<int32_t>(
      call.request->getint64(2, 0, kTagAkamaiDownloadReq, kFieldDownloadOpcode));
  long long downloadJob = call.request->getint64(1, 0, kTagAkamaiDownloadReq, kFieldDownloadJobId);
  switch (opcode) {
    case 1: {
      call.log.DebugJob(kTag, job, "Received a request for Akamai Download");
      // A download job writes into the software cache and may start an
      // installer: only the Mainhost or a trusted source may ask for one.
      if (RefuseWithGenericResponse(call, "AkamaiDownloadReq")) return;
      UpdatePatches::AkamaiDownloadReq* typed =
          dynamic_cast<UpdatePatches::AkamaiDownloadReq*>(call.request);
      std::unique_ptr<UpdatePatches::AkamaiDownloadReq> copy;
      if (typed == nullptr) {
        copy.reset(new (std::nothrow) UpdatePatches::AkamaiDownloadReq(*call.request));
        typed = copy.get();
      }
      if (typed == nullptr) {
        call.log.Error(kTag, "Failed to allocate memory");
        return;
      }
      call.worker->DownloadFilesFromAkamai(typed);
      break;
    }
    case 2: {
      UpdatePatches::AkamaiDownloadResp response;
      GetAkamaiDownloadStatus(downloadJob, 0, response);
      SendReply(
          call, response,
          "Failed in sending response message for [AkamaiDownloadResp] request with error [%d:%s]",
          job);
      break;
    }
    case 3: {
      UpdatePatches::AkamaiDownloadStatusResp response;
      GetAkamaiDownloadStatusList(downloadJob, response);
      SendReply(call, response,
                "Failed in sending response message for [AkamaiDownloadStatusResp] request with "
                "error [%d:%s]",
                job);
      break;
    }
    case 4: {
      ClearAkamaiDownloadStatus(downloadJob);
      UpdatePatches::AkamaiDownloadStatusResp response;
      SendReply(call, response,
                "Failed in sending response message for [AkamaiDownloadStatusResp] request with "
                "error [%d:%s]",
                job);
      break;
    }
    default:
      break;
  }
}

void ServeUninstaller(Call& call) {
  call.log.DebugJob(kTag, AsJob(call.jobId), "Received Request to Launch Uninstaller");
  call.worker->LaunchUninstaller();

  unsigned long long msgId = 0;
  CNMessageBase* next = nullptr;
  bool timedOut = false;
  CTqError status =
      call.session->ReceiveXMLMessage(msgId, next, nullptr, 0, kReceiveTimeoutSec, timedOut);
  if (status.IsError() || next == nullptr) {
    call.log.Error(kTag, "receiveObject failed to get XML message object");
  } else if (next->getTagID() == kTagDisconnect) {
    call.log.Error(kTag, "Sending reply disconnect");
    call.session->ReplyDisconnect(-1);
  }
  delete next;
}

void ServeRenameSPDir(Call& call) {
  call.log.DebugJob(kTag, AsJob(call.jobId), "Received RenameSPDir request");
  if (RefuseWithGenericResponse(call, "RenameSPDir")) return;
  const char* failure =
      "Failed in sending response message for [RenameSPDirReq] request with error [%d:%s]";
  if (call.worker->ProcessRenameSPDirReq(call.request)) {
    SendGenericResponse(call, 0, std::string(), false, failure);
    return;
  }
  char text[KW_TEXT_BUFFER_SIZE];
  std::memset(text, 0, sizeof(text));
  call.worker->GetErrorMsg(text);
  SendGenericResponse(call, 1, text, text[0] != '\0', failure);
}

void ServeClearXMLCache(Call& call) {
  call.log.DebugJob(kTag, AsJob(call.jobId), "Received ClearXMLCache request");
  // The handler leaves a failure text when it could not work at all (its
  // area is not present on this host): that is answered as a failure, not
  // as a cleared cache.
  call.worker->m_szLastError[0] = '\0';
  call.worker->PerformClearXMLCache(call.request);
  const char* failure =
      "Failed in sending response message for [ClearXMLCache] request with error [%d:%s]";
  if (call.worker->m_szLastError[0] != '\0')
    SendGenericResponse(call, 1, call.worker->m_szLastError, true, failure);
  else
    SendGenericResponse(call, 0, std::string(), false, failure);
}

// Returns false when the remove-updates request could not be prepared.
bool ServeRemoveUpdates(Call& call) {
  call.log.Debug(kTag, "Received RemoveUpdates Request");
  const char* failure = "Failed in sending XML message with error [%d:%s]";
  if (!PeerMayDrive(call, "RemoveUpdates")) {
    UpdatePatches::RemoveUpdatesJobRsp reply;
    reply.setStatus(4);
    reply.setMessage(kNotTrustedText);
    call.lastStatus = call.session->SendXMLMessage(&reply, 0, -1);
    if (call.lastStatus.IsError())
      call.log.Error(kTag, failure, call.lastStatus.GetErrorCode(),
                     call.lastStatus.AsString().c_str());
    return false;
  }

  AUJobConfigParams_t params;
  std::string errorText;
  bool optionsFailed = false;
  bool answerFileFailed = false;
  if (!getRemoveUpdatesJobOptions(call.request, params, errorText)) {
    optionsFailed = true;
    call.log.Debug(kTag, "Failed to get RemoveUpdates job options");
  } else if (!CKwPatchesUpdateDBClient::createRemoveUpdatesAnswerFile(params, errorText)) {
    // The answer file is written only from options that were read whole.
    answerFileFailed = true;
    call.log.Debug(kTag, "Failed to create answer file for RemoveUpdates job");
  }

  UpdatePatches::RemoveUpdatesJobRsp reply;
  if (optionsFailed || answerFileFailed) {
    reply.setStatus(answerFileFailed ? 4 : 5);
    reply.setMessage(errorText);
  } else {
    reply.setStatus(0);
    reply.setMessage("Trying to launch RemoveUpdates");
  }
  call.lastStatus = call.session->SendXMLMessage(&reply, 0, -1);
  if (call.lastStatus.IsError())
    call.log.Error(kTag, failure, call.lastStatus.GetErrorCode(),
                   call.lastStatus.AsString().c_str());
  if (optionsFailed || answerFileFailed) return false;

  if (launchRemoveUpdates(false) == 0) call.log.Error(kTag, "Failed to launch RemoveUpdates");
  return true;
}

// Serves the request; false when a remove-updates request could not be
// prepared or a request was refused for its origin.
bool Dispatch(Call& call) {
  CKwPatchesUpdateDBClient& worker = *call.worker;
  CNMessageBase* request = call.request;
  long long job = AsJob(call.jobId);

  switch (request->getTagID()) {
    case kTagDisconnect:
      call.log.DebugJob(10, kTag, job, "Received [Tag_Disconnect]");
      call.session->ReplyDisconnect(-1);
      return true;
    case kTagAbort:
      call.log.DebugJob(10, kTag, job, "Received [Tag_PAbortRequest]");
      call.session->AbortConnection(call.lastStatus, -1);
      return true;
    case kTagSessionFamily:
    case kTagGenericResponse:
      return true;
    case kTagRegistryTaskResp:
      ServeRegistryTask(call);
      return true;
    case kTagSelfPatchingReq:
      call.log.DebugJob(kTag, job, "Received SelfPatchOpReq request");
      if (RefuseWithGenericResponse(call, "SelfPatching")) return false;
      worker.ProcessSelfPatchingRequest(request);
      return true;
    case kTagRebootIfNeeded:
      call.log.DebugJob(kTag, job, "Received Request to RebootClientIfNeeded");
      worker.CheckAndReebotClientIfNeeded();
      return true;
    case kTagPerformRegKeyOperation:
      call.log.DebugJob(kTag, job, "Received PerformRegKeyOperation request");
      if (RefuseWithGenericResponse(call, "PerformRegKeyOperation")) return false;
      worker.ProcessPerformRegKeyOperations(request);
      return true;
    case kTagCheckPackagesSupport:
      call.log.DebugJob(kTag, job, "Received CheckPackagesSupportOnRemoteClient request");
      worker.ProcessPackageSupportCheckRequest(request);
      return true;
    case kTagOSInfoReq:
      call.log.DebugJob(kTag, job, "Received Request to get the os info");
      worker.ComputeOSInfo(true);
      return true;
    case kTagUpdatesOpReq:
      call.log.DebugJob(kTag, job, "Received sync/install request");
      if (RefuseWithGenericResponse(call, "UpdatesOpReq")) return false;
      worker.ProcessNewUpdateRequest(request);
      return true;
    case kTagAkamaiDownloadReq:
      ServeAkamaiDownload(call);
      return true;
    case kTagSeedWinClient:
      call.log.DebugJob(kTag, job, "Received Request to SeedWinClient");
      worker.InstallWinSeed();
      return true;
    case kTagUnixRepoDataPath:
      call.log.DebugJob(kTag, job, "Received KWApplianceUnixRepoDataPath request");
      worker.ProcessUnixReporDataPath(request);
      return true;
    case kTagPerformOperationOnRemoteClient:
      call.log.DebugJob(kTag, job, "Received Request to PerformOperationOnRemoteClient");
      if (RefuseWithGenericResponse(call, "PerformOperationOnRemoteClient")) return false;
      worker.DoOperationOnRemoteClient();
      return true;
    case kTagSeedUnixClient:
      call.log.DebugJob(kTag, job, "Received Request to SeedUnixClient");
      worker.InstallUnixSeed();
      return true;
    case kTagShareSoftwareCache:
      call.log.DebugJob(kTag, job, "Received Request to ShareSoftwareCache");
      worker.ShareSoftwareCache();
      return true;
    case kTagCacheOpReq:
      call.log.DebugJob(kTag, job, "Received CacheOpReq request");
      worker.ProcessNewCacheRequest(request);
      return true;
    case kTagInstallAdditionalPackage:
      call.log.DebugJob(kTag, job, "Received Request to InstallAdditionalPackag");
      if (RefuseWithGenericResponse(call, "InstallAdditionalPackage")) return false;
      worker.PushAndInstallAdditionalPkg();
      return true;
    case kTagWinApplianceUpdates:
      call.log.DebugJob(kTag, job, "Received a request to get appliance updates required");
      return true;
    case kTagGetFTPFileList: {
      call.log.DebugJob(kTag, job, "Received GetFTPFileList request.");
      call.log.DebugJob(kTag, job, "%s", kGatewayText);
      UpdatePatches::FTPFileListResp reply;
      reply.setErrorCode(1);
      reply.setErrorMessage(kGatewayText);
      SendReply(
          call, reply,
          "Failed in sending response message for [GetFTPFileList] request with error [%d:%s]",
          job);
      return true;
    }
    case kTagRCTransferInfoReq:
      call.log.DebugLvl(kTag, 10, "Received RCTransferInfoReq request");
      worker.ProcessRCTransferInfoRequest(request);
      return true;
    case kTagConnectFTPSite:
      call.log.DebugJob(kTag, job, "Received ConnectFTPSite request.");
      SendGenericResponse(
          call, 1, kGatewayText, true,
          "Failed in sending response message for [ConnectFTPSite] request with error [%d:%s]");
      return true;
    case kTagQuitFlagReq:
      if (RefuseWithGenericResponse(call, "QuitFlagReq")) return false;
      ServeQuitFlag(call);
      return true;
    case kTagDownloadFile:
      call.log.DebugJob(kTag, job, "Received DownloadFile request.");
      call.log.DebugJob(kTag, job, "%s", kGatewayText);
      SendGenericResponse(
          call, 1, kGatewayText, true,
          "Failed in sending response message for [DownloadFile] request with error [%d:%s]");
      return true;
    case kTagLaunchUninstaller:
      ServeUninstaller(call);
      return true;
    case kTagSWCacheOperation:
      PerformSWCacheOperation(call.session, request);
      return true;
    case kTagComputeUnixOSPatches:
      call.log.DebugJob(1, kTag, job, "Received ComputeKWApplianceUnixOSPatches request");
      worker.ProcessGetKWApplianceUnixOSPacthesRequired(request);
      return true;
    case kTagRemoveUpdates:
      return ServeRemoveUpdates(call);
    case kTagRenameSPDirReq:
      ServeRenameSPDir(call);
      return true;
    case kTagClearXMLCache:
      ServeClearXMLCache(call);
      return true;
    case kTagAppCommunicationMessage:
      ServeCommunicationMessage(call);
      return true;
    case kTagRegistryKeyFetch:
      ServeRegistryKeyFetch(call);
      return true;
    default: {
      // An unanswered request would keep its requester waiting for its
      // whole receive time-out: it is answered as a failure.
      const char* name = request->getTagName();
      call.log.DebugJob(kTag, job, "Error....Unknown XML request Tag=[%s]", name);
      char text[256];
      std::snprintf(text, sizeof(text), "Unknown XML request Tag=[%s]", name);
      SendGenericResponse(
          call, 1, text, true,
          "Failed in sending response message for unknown request with error [%d:%s]");
      return true;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

extern "C" bool LocalAUJobReqHandler(CKwNetwork* session, unsigned long long jobId) {
  EvDebugFileInstance instance;
  EvDebug log(&instance);
  if (!log.initialize(&instance, kAutoInstallLogId, 0, false, std::string())) return false;
  ThLvlEvDebugFileInstance holder(&instance);

  if (session == nullptr) {
    log.Error(kTag, "Input session cannot be empty");
    return false;
  }

  UpdatePatches::RegisterSubsystem();
  KWInstallManager::RegisterSubsystem();
  App::RegisterSubsystem();
  KwEntities::RegisterSubsystem();

  unsigned long long msgId = 0;
  CNMessageBase* request = nullptr;
  bool timedOut = false;
  CTqError status =
      session->ReceiveXMLMessage(msgId, request, nullptr, 0, kReceiveTimeoutSec, timedOut);
  if (status.IsError() || request == nullptr) {
    log.Error(kTag, "receiveObject failed to get XML message object");
    delete request;
    return false;
  }

  CKwPatchesUpdateDBClient* worker =
      new (std::nothrow) CKwPatchesUpdateDBClient(session, jobId, request);
  if (worker == nullptr) {
    log.Error(kTag, "Failed to allocate memory");
    delete request;
    return false;
  }

  bool local = false;
  if (!worker->CheckIfReqFromLocalForMH(session, local)) {
    log.Error(kTag, "Failed to check XML req");
    delete request;
    delete worker;
    return false;
  }
  if (!local) {
    log.Error(kTag, "Local client name is different from remote client name for MH");
    delete request;
    delete worker;
    return false;
  }

  // The dump masks enciphered and password fields.
  if (log.getDebugLevel() >= 2) {
    std::string text;
    if (KwMessageTextForLog(*request, text))
      log.DebugLvl(kTag, 2, AsJob(jobId), "XML request received is: [%s]", text.c_str());
  }

  Call call{log, session, jobId, request, worker, CTqError()};
  bool result = Dispatch(call);

  delete worker;
  delete request;
  return result;
}

bool checkQuitFlagForJob(unsigned long jobId) {
  KwCriticalSectionLock lock(&csJobQuitFlagLock);
  std::map<unsigned long long, bool>::const_iterator found = jobQuitFlagMap.find(jobId);
  return found != jobQuitFlagMap.end() && found->second;
}

bool getRemoveUpdatesJobOptions(CNMessageBase* request, AUJobConfigParams_t& params,
                                std::string& errorText) {
  if (request == nullptr || request->getTagID() != kTagRemoveUpdates) {
    errorText = "Unknown message type";
    return false;
  }
  // Job ids and times are kept whole (64 bits).
  params.jobId = static_cast<uint64_t>(request->getint64(1, 0, kTagRemoveUpdates, kFieldJobId));

  CNMessageBase* options = request->getObjectAccessor(2, 2, kTagRemoveUpdates, kFieldUpdateOptions);
  if (options == nullptr) {
    errorText = "Update options not set for the job";
    return false;
  }
  const uint32_t optionsTag = options->getTagID();

  CNMessageBase* jobType = options->getObjectAccessor(7, 7, optionsTag, kFieldJobTypeOptions);
  if (jobType == nullptr ||
      jobType->getint64(3, 0, jobType->getTagID(), kFieldRemoveUpdatesFlag) == 0) {
    errorText = "Job type is not remove updates";
    return false;
  }

  CNMessageBase* removal = options->getObjectAccessor(20, 23, optionsTag, kFieldRemovalOptions);
  if (removal != nullptr) {
    const uint32_t removalTag = removal->getTagID();
    params.removeBinary = removal->getint64(2, 0, removalTag, kFieldRemoveBinary) != 0;
    params.removeDB = removal->getint64(3, 0, removalTag, kFieldRemoveDB) != 0;
    params.opType =
        static_cast<int32_t>(removal->getint64(1, 0, removalTag, kFieldPointInTime)) != 0 ? 1 : 0;
  }

  if (params.opType == 1) {
    if (!request->isSet(3, 0, kTagRemoveUpdates, kFieldRetractToTime)) {
      errorText = "RetractToTime is not set for PIT removal operation";
      return false;
    }
    params.retractTillTime = request->getint64(3, 0, kTagRemoveUpdates, kFieldRetractToTime);
  }

  params.rebootRequired = options->isSet(3, 0, optionsTag, kFieldRebootRequired) &&
                          options->getint64(3, 0, optionsTag, kFieldRebootRequired) != 0;
  params.delayedReboot = options->isSet(1, 0, optionsTag, kFieldDelayedReboot) &&
                         options->getint64(1, 0, optionsTag, kFieldDelayedReboot) != 0;
  return true;
}
