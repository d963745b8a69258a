// The XML request table: one row per request tag, with the line logged when
// the request arrives, who may send it and the handler that serves it. The
// dispatcher logs the row's line, checks the sender from the row and only
// then calls the handler: a handler never checks its peer itself.
//
// Refused requests are answered as a failure in the class their requester
// waits for (UpdatePatches::GenericResponse unless the row says otherwise)
// and logged with the name the row gives them.
#include "patchclient/KwRequestTable.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwJobQuitFlags.h"
#include "common/KwPatchesExports.h"
#include "patchclient/KwPatchesHandlers.h"
#include "platform/KwCommunicationManagerClnt.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"
#include "platform/KwRegistryManagerClnt.h"
#include "platform/KwPeerLines.h"

namespace {

using namespace UpdatePatches;

const char kTag[] = "LocalAUJobReqHandler";
const int kReceiveTimeoutSec = 60;

const char kGatewayText[] =
    "Internet Gateway client is supported only on windows FS advanced clients.";

// The state of one call of the entry.
struct Call {
  EvDebug& log;
  CKwNetwork& session;
  unsigned long long jobId;
  CNMessageBase& request;
  CKwPatchesUpdateDBClient& worker;
  CTqError lastStatus;  // result of the last send on the session

  long long Job() const { return static_cast<long long>(jobId); }
};

// ---------------------------------------------------------------------------
// Lines a peer causes

// The kinds of line every request of a peer causes, each with its own limit
// a minute (kwlog::PeerLineDue); the refusals of a request count under the
// request's name.
const char kArrivalLines[] = "request arrival";
const char kUnknownTagLines[] = "unknown request tag";
const char kReplyFailureLines[] = "reply not sent";
const char kGatewayFileListLines[] = "GetFTPFileList not served";
const char kGatewayDownloadLines[] = "DownloadFile not served";
const char kDownloadWithoutOpcodeLines[] = "AkamaiDownloadReq without opcode";

// True when a line of the kind that the session's peer caused may be written
// now. The Mainhost's lines are the record of what it asked and are always
// written; another peer's count in its limit, so that a peer sending request
// after request cannot flood the log.
bool LineOfPeerDue(Call& call, const char* kind) {
  if (call.session.IsPeerMH()) return true;
  std::string peer;
  call.session.GetPeerName(peer);
  return kwlog::PeerLineDue(call.log, kTag, peer, kind);
}

// Sends a reply on the caller's session; a failure is logged with the
// given line (a format taking the code and the text) as a job line. A peer
// that resets its sessions fails every reply: those lines are the peer's.
void SendReply(Call& call, CNMessageBase& reply, const char* failureFormat, long long logJob) {
  call.lastStatus = call.session.SendXMLMessage(&reply, 0, -1);
  if (call.lastStatus.IsError() && LineOfPeerDue(call, kReplyFailureLines))
    call.log.DebugJob(kTag, logJob, failureFormat, call.lastStatus.GetErrorCode(),
                      call.lastStatus.AsString().c_str());
}

void SendGenericResponse(Call& call, long long errorCode, const std::string& errorMessage,
                         bool withMessage, const char* failureFormat) {
  GenericResponse reply;
  reply.setErrorCode(errorCode);
  if (withMessage) reply.setErrorMessage(errorMessage);
  SendReply(call, reply, failureFormat, call.Job());
}

// Sends a reply that answers the manager the request came from (registry
// and communication managers).
void SendManagerAnswer(Call& call, CNMessageBase* answer, const char* failureFormat) {
  if (answer == nullptr) return;
  call.lastStatus = call.session.SendXMLMessage(answer, 0, -1);
  if (call.lastStatus.IsError() && LineOfPeerDue(call, kReplyFailureLines))
    call.log.Error(kTag, failureFormat, static_cast<long>(call.lastStatus.GetErrorCode()),
                   call.lastStatus.AsString().c_str());
}

// ---------------------------------------------------------------------------
// The gate

// How a refused request is answered: the reply of its requester's class
// carrying the refusal text.
using Refuse = void (*)(Call& call, const char* text);

void RefuseWithGenericResponse(Call& call, const char* text) {
  SendGenericResponse(call, 1, text, true, "Failed in sending refusal with error [%d:%s]");
}

// The answer to a remove-updates request; a failed send is an error line.
void SendRemoveUpdatesReply(Call& call, int32_t status, const std::string& message) {
  RemoveUpdatesJobRsp reply;
  reply.setStatus(status);
  reply.setMessage(message);
  call.lastStatus = call.session.SendXMLMessage(&reply, 0, -1);
  if (call.lastStatus.IsError() && LineOfPeerDue(call, kReplyFailureLines))
    call.log.Error(kTag, "Failed in sending XML message with error [%d:%s]",
                   call.lastStatus.GetErrorCode(), call.lastStatus.AsString().c_str());
}

void RefuseRemoveUpdates(Call& call, const char* text) {
  SendRemoveUpdatesReply(call, 4, text);
}

// Sends a refusal reply; a failed send is a job line.
void SendRefusal(Call& call, CNMessageBase& reply) {
  SendReply(call, reply, "Failed in sending refusal with error [%d:%s]", call.Job());
}

void RefuseCacheOperation(Call& call, const char* text) {
  SWAgentCacheOpResp reply;
  reply.setResult(2);
  reply.setErrorText(text);
  SendRefusal(call, reply);
}

void RefusePackageProbe(Call& call, const char* text) {
  CheckPackagesSupportOnRemoteClient reply;
  reply.setExitCode(1);
  reply.setSupported(0);
  reply.setErrorCode(0);
  reply.setErrorMessage(text);
  SendRefusal(call, reply);
}

// Refuses with the requester's own reply type carrying error code 1 and the
// refusal text.
template <typename Reply>
void RefuseWithErrorReply(Call& call, const char* text) {
  Reply reply;
  reply.setErrorCode(1);
  reply.setErrorMessage(text);
  SendRefusal(call, reply);
}

const Refuse RefuseUnixOSPatches = RefuseWithErrorReply<ComputeKWApplianceUnixOSPatches>;
const Refuse RefuseOSInfo = RefuseWithErrorReply<OSInfoResp>;

struct Gate {
  KwSender sender;
  const char* name;  // names the request in the refusal line
  // When set, decides the sender from the request (e.g. by its opcode).
  KwSender (*senderOf)(const CNMessageBase& request);
  Refuse refuse;
};

constexpr Gate Anyone() {
  return Gate{KwSender::kAnyone, nullptr, nullptr, nullptr};
}
constexpr Gate MainhostOrTrusted(const char* name, Refuse refuse = RefuseWithGenericResponse) {
  return Gate{KwSender::kMainhostOrTrusted, name, nullptr, refuse};
}
constexpr Gate MainhostOnly(const char* name, Refuse refuse = RefuseWithGenericResponse) {
  return Gate{KwSender::kMainhostOnly, name, nullptr, refuse};
}
constexpr Gate ByRequest(const char* name, KwSender (*senderOf)(const CNMessageBase&)) {
  return Gate{KwSender::kAnyone, name, senderOf, RefuseWithGenericResponse};
}

KwSender SenderOf(const Gate& gate, const CNMessageBase& request) {
  return gate.senderOf != nullptr ? gate.senderOf(request) : gate.sender;
}

// True when the session's peer may send the request; otherwise the refusal
// is logged and answered.
bool PeerMaySend(Call& call, const Gate& gate) {
  KwSender sender = SenderOf(gate, call.request);
  if (sender == KwSender::kAnyone) return true;
  if (call.session.IsPeerMH()) return true;
  const char* reason = "the peer is not the Mainhost";
  const char* text = "Request refused: the peer is not the Mainhost";
  if (sender == KwSender::kMainhostOrTrusted) {
    if (call.worker.isTrustedSource(std::string())) return true;
    reason = "the peer is neither the Mainhost nor a trusted source";
    text = "Request refused: the peer is neither the Mainhost nor a trusted source";
  }
  std::string peer;
  call.session.GetPeerName(peer);
  if (kwlog::PeerLineDue(call.log, kTag, peer, gate.name))
    call.log.ErrorJob(kTag, call.Job(), "Request [%s] from [%s] refused: %s", gate.name,
                      peer.c_str(), reason);
  gate.refuse(call, text);
  return false;
}

// ---------------------------------------------------------------------------
// Handlers of the rows that do more than call the worker

bool ServeDisconnect(Call& call) {
  call.session.ReplyDisconnect(-1);
  return true;
}

bool ServeAbort(Call& call) {
  call.session.AbortConnection(call.lastStatus, -1);
  return true;
}

bool ServeNothing(Call&) {
  return true;
}

bool ServeRegistryTask(Call& call) {
  KwRegistryManagerClnt manager(KWPI_Focus::getFocus());
  if (!manager.serverRequestHandler(&call.request)) {
    call.session.AbortConnection(call.lastStatus, -1);
    return true;
  }
  SendManagerAnswer(call, manager.getXMLSendObj(),
                    "Error in sending message for EvGui::RegistryTaskResp %ld: %s");
  return true;
}

bool ServeCommunicationMessage(Call& call) {
  KwCommunicationManagerClnt manager(KWPI_Focus::getFocus());
  manager.serverRequestHandler(&call.request);
  SendManagerAnswer(call, manager.getXMLSendObj(),
                    "Error in sending message for EvGui::RegistryTaskResp %ld:%s");
  return true;
}

bool ServeRegistryKeyFetch(Call& call) {
  KwRegistryManagerClnt manager(KWPI_Focus::getFocus());
  CNMessageBase* keyList = call.request.getObjectAccessor(App::RegistryKeyFetchReq::kFieldKeyList);
  if (keyList == nullptr) {
    call.log.ErrorJob(kTag, call.Job(), "No registry keys named in the request, nothing to send");
    return true;
  }
  CNObjectList empty(App::RegistryKeyInfo::kTag);
  CNObjectList* keys = keyList->getlistobject(App::RegistryKeyInfoList::kFieldKeys);
  if (keys == nullptr) keys = &empty;
  manager.getRequestedKeys(keys);
  manager.sendRequestedKeys(&call.session, keys);
  return true;
}

bool ServeQuitFlag(Call& call) {
  GenericResponse reply;
  long long quitJob = 0;
  if (call.request.isSet(QuitFlagReq::kFieldJobId)) {
    quitJob = call.request.getint64(QuitFlagReq::kFieldJobId);
    if (quitJob == 0) {
      // Job 0 names no job: a flag for it would never be cleared and
      // would answer every job-less caller with "quit".
      call.log.ErrorJob(kTag, 0, "Quit flag request for job 0 refused");
      reply.setErrorCode(1);
      reply.setErrorMessage("JobId 0 is not a valid job for the quit flag request");
    } else {
      KwSetQuitFlagForJob(static_cast<unsigned long long>(quitJob));
      call.log.DebugJob(kTag, quitJob, "Quit Flag set for the job %lu",
                        static_cast<unsigned long>(quitJob));
      reply.setErrorCode(0);
    }
  } else {
    reply.setErrorCode(1);
    reply.setErrorMessage("JobId is not set for the quit flag request");
  }
  SendReply(call, reply, "Failed in sending message with error [%d:%s]", quitJob);
  return true;
}

// Opcodes of a download request.
enum DownloadOpcode {
  kDownloadStart = 1,
  kDownloadStatus = 2,
  kDownloadList = 3,
  kDownloadClear = 4
};

// The sender that one opcode of a request needs.
struct OpcodeSender {
  int64_t opcode;
  KwSender sender;
};

// The sender the opcode needs: its row's, else otherwise.
template <size_t N>
KwSender SenderOfOpcode(int64_t opcode, const OpcodeSender (&rows)[N], KwSender otherwise) {
  for (const OpcodeSender& row : rows)
    if (row.opcode == opcode) return row.sender;
  return otherwise;
}

// A download job writes into the software cache and may start an installer:
// the Mainhost or a trusted source may ask for one. Forgetting the recorded
// statuses of a job is the Mainhost's own business. The status queries are
// open.
const OpcodeSender kDownloadSenders[] = {
    {kDownloadStart, KwSender::kMainhostOrTrusted},
    {kDownloadClear, KwSender::kMainhostOnly},
};

KwSender DownloadSender(const CNMessageBase& request) {
  if (!request.isSet(AkamaiDownloadReq::kFieldDownloadOpcode)) return KwSender::kAnyone;
  return SenderOfOpcode(request.getint64(AkamaiDownloadReq::kFieldDownloadOpcode), kDownloadSenders,
                        KwSender::kAnyone);
}

// A push (kind 0) and a self-patching order (kind 4) are the Mainhost's
// alone; the installer launch that a software-cache host asks for after its
// push may come from the Mainhost or a source it vouches for (the handler then
// also checks the target folder against the source's cache).
KwSender RemoteOperationSender(const CNMessageBase& request) {
  long long kind = request.isSet(PerformOperationOnRemoteClient::kFieldKind)
                       ? request.getint64(PerformOperationOnRemoteClient::kFieldKind)
                       : 0;
  return kind == 0 || kind == 4 ? KwSender::kMainhostOnly : KwSender::kMainhostOrTrusted;
}

// Opcodes of a cache-operation request.
enum CacheOpcode {
  kCacheSync = 6,
  kCacheBaseline = 8,
  kClearCachedBaseline = 11,
  kCdnDownload = 12
};

// A cache operation changes or reads this machine's software cache. The
// baseline, the sync, forgetting baselines and starting a download are the
// Mainhost's requests; the inventory, the deletions and every other opcode
// (answered as invalid by the handler) come from the Mainhost or a source
// cache that the Mainhost vouches for.
const OpcodeSender kCacheOperationSenders[] = {
    {kCacheSync, KwSender::kMainhostOnly},
    {kCacheBaseline, KwSender::kMainhostOnly},
    {kClearCachedBaseline, KwSender::kMainhostOnly},
    {kCdnDownload, KwSender::kMainhostOnly},
};

KwSender CacheOperationSender(const CNMessageBase& request) {
  return SenderOfOpcode(request.getint64(CacheOpReq::kFieldCacheOpcode), kCacheOperationSenders,
                        KwSender::kMainhostOrTrusted);
}

// An update operation 2 (sync a client's update cache from this machine's
// and forward the install) is the Mainhost's request; the install itself
// (1), the sync (0) and any other opcode (answered as unknown by the
// handler) come from the Mainhost or an update agent that the Mainhost
// vouches for.
KwSender UpdateOperationSender(const CNMessageBase& request) {
  const int kSyncAndInstall = 2;
  if (static_cast<int32_t>(request.getint64(UpdatesOpReq::kFieldOperationType)) == kSyncAndInstall)
    return KwSender::kMainhostOnly;
  return KwSender::kMainhostOrTrusted;
}

// Copying packages out of the software cache to a client (kind 0) is the
// Mainhost's request; the client's launch (kinds 1 and 2) comes from the
// machine that copied them, which the Mainhost vouches for.
KwSender AdditionalPackageSender(const CNMessageBase& request) {
  return request.getint64(InstallAdditionalPackage::kFieldKind) == 0 ? KwSender::kMainhostOnly
                                                                     : KwSender::kMainhostOrTrusted;
}

bool ServeAkamaiDownload(Call& call) {
  if (!call.request.isSet(AkamaiDownloadReq::kFieldDownloadOpcode)) {
    if (LineOfPeerDue(call, kDownloadWithoutOpcodeLines))
      call.log.DebugJob(kTag, call.Job(), "OpCode is not set for Akamai Download request ");
    return true;
  }
  int32_t opcode =
      static_cast<int32_t>(call.request.getint64(AkamaiDownloadReq::kFieldDownloadOpcode));
  long long downloadJob = call.request.getint64(AkamaiDownloadReq::kFieldCdnJobId);
  const char* listFailure =
      "Failed in sending response message for [AkamaiDownloadStatusResp] request with error "
      "[%d:%s]";
  switch (opcode) {
    case kDownloadStart: {
      call.log.DebugJob(kTag, call.Job(), "Received a request for Akamai Download");
      AkamaiDownloadReq* typed = dynamic_cast<AkamaiDownloadReq*>(&call.request);
      std::unique_ptr<AkamaiDownloadReq> copy;
      if (typed == nullptr) {
        copy = kw::MakeUniqueNoThrow<AkamaiDownloadReq>(call.request);
        typed = copy.get();
      }
      if (typed == nullptr) {
        call.log.Error(kTag, "Failed to allocate memory");
        return true;
      }
      call.worker.DownloadFilesFromAkamai(typed);
      break;
    }
    case kDownloadStatus: {
      AkamaiDownloadResp response;
      GetAkamaiDownloadStatus(downloadJob, 0, response);
      SendReply(
          call, response,
          "Failed in sending response message for [AkamaiDownloadResp] request with error [%d:%s]",
          call.Job());
      break;
    }
    case kDownloadList: {
      AkamaiDownloadStatusResp response;
      GetAkamaiDownloadStatusList(downloadJob, response);
      SendReply(call, response, listFailure, call.Job());
      break;
    }
    case kDownloadClear: {
      ClearAkamaiDownloadStatus(downloadJob);
      AkamaiDownloadStatusResp response;
      SendReply(call, response, listFailure, call.Job());
      break;
    }
    default:
      break;
  }
  return true;
}

bool ServeUninstaller(Call& call) {
  call.worker.LaunchUninstaller();

  // The requester ends the session after the request: its disconnect is
  // answered.
  unsigned long long msgId = 0;
  std::unique_ptr<CNMessageBase> next;
  bool timedOut = false;
  CTqError status =
      call.session.ReceiveXMLMessage(msgId, next, nullptr, 0, kReceiveTimeoutSec, timedOut);
  if (status.IsError() || next == nullptr) {
    if (kwlog::PeerLineDue(call.log, kTag, call.session.GetPeerName().c_str()))
      call.log.Error(kTag, "receiveObject failed to get XML message object");
  } else if (next->getTagID() == CNSession::Disconnect::kTag) {
    call.log.Error(kTag, "Sending reply disconnect");
    call.session.ReplyDisconnect(-1);
  }
  return true;
}

bool ServeRenameSPDir(Call& call) {
  const char* failure =
      "Failed in sending response message for [RenameSPDirReq] request with error [%d:%s]";
  if (call.worker.ProcessRenameSPDirReq(&call.request)) {
    SendGenericResponse(call, 0, std::string(), false, failure);
    return true;
  }
  char text[KW_TEXT_BUFFER_SIZE];
  std::memset(text, 0, sizeof(text));
  call.worker.GetErrorMsg(text);
  SendGenericResponse(call, 1, text, text[0] != '\0', failure);
  return true;
}

// The requester always gets error code 0: the handler itself ignores a
// request that does not come from the Mainhost.
bool ServeClearXMLCache(Call& call) {
  call.worker.PerformClearXMLCache(&call.request);
  SendGenericResponse(
      call, 0, std::string(), false,
      "Failed in sending response message for [ClearXMLCache] request with error [%d:%s]");
  return true;
}

// False when the remove-updates request could not be prepared.
bool ServeRemoveUpdates(Call& call) {
  AUJobConfigParams_t params;
  std::string errorText;
  bool optionsFailed = false;
  bool answerFileFailed = false;
  // The install home is taken hold of once for the request, by its worker,
  // where its setting is read: the answer file is written and the remover
  // started below the folder held, never from the home's name again ("":
  // the setting could not be read, which each step says with its line).
  std::string home;
  if (!KWPlatformInfo().getString("Base", "dVESPERAHOME", &home)) home.clear();
  const CTqError held = home.empty() ? CTqError() : call.worker.HoldInstallHome(home);
  const kwfolder::Folder& homeFolder = call.worker.InstallHomeFolder();
  if (!getRemoveUpdatesJobOptions(&call.request, params, errorText)) {
    optionsFailed = true;
    call.log.Debug(kTag, "Failed to get RemoveUpdates job options");
  } else if (!CKwPatchesUpdateDBClient::createRemoveUpdatesAnswerFile(home, homeFolder, held,
                                                                      params, errorText)) {
    // The answer file is written only from options that were read whole.
    answerFileFailed = true;
    call.log.Debug(kTag, "Failed to create answer file for RemoveUpdates job");
  }

  if (optionsFailed || answerFileFailed) {
    SendRemoveUpdatesReply(call, answerFileFailed ? 4 : 5, errorText);
    return false;
  }
  SendRemoveUpdatesReply(call, 0, "Trying to launch RemoveUpdates");

  if (launchRemoveUpdates(home, homeFolder, held, false) == 0)
    call.log.Error(kTag, "Failed to launch RemoveUpdates");
  return true;
}

// The Internet Gateway requests: this client does not offer them.
bool ServeGatewayFileList(Call& call) {
  if (LineOfPeerDue(call, kGatewayFileListLines))
    call.log.DebugJob(kTag, call.Job(), "%s", kGatewayText);
  FTPFileListResp reply;
  reply.setErrorCode(1);
  reply.setErrorMessage(kGatewayText);
  SendReply(call, reply,
            "Failed in sending response message for [GetFTPFileList] request with error [%d:%s]",
            call.Job());
  return true;
}

bool ServeGatewayConnect(Call& call) {
  SendGenericResponse(
      call, 1, kGatewayText, true,
      "Failed in sending response message for [ConnectFTPSite] request with error [%d:%s]");
  return true;
}

bool ServeGatewayDownload(Call& call) {
  if (LineOfPeerDue(call, kGatewayDownloadLines))
    call.log.DebugJob(kTag, call.Job(), "%s", kGatewayText);
  SendGenericResponse(
      call, 1, kGatewayText, true,
      "Failed in sending response message for [DownloadFile] request with error [%d:%s]");
  return true;
}

// An unanswered request would keep its requester waiting for its whole
// receive time-out: an unknown one is answered as a failure.
bool ServeUnknown(Call& call) {
  const char* name = call.request.getTagName();
  if (LineOfPeerDue(call, kUnknownTagLines))
    call.log.DebugJob(kTag, call.Job(), "Error....Unknown XML request Tag=[%s]", name);
  char text[256];
  std::snprintf(text, sizeof(text), "Unknown XML request Tag=[%s]", name);
  SendGenericResponse(call, 1, text, true,
                      "Failed in sending response message for unknown request with error [%d:%s]");
  return true;
}

// ---------------------------------------------------------------------------
// The table

// The line logged when a request arrives (none when text is null).
struct Arrival {
  const char* text;
  int level;
  bool withJob;  // the line carries the call's job id
};

constexpr Arrival Logged(const char* text, int level = 0) {
  return Arrival{text, level, true};
}
constexpr Arrival LoggedWithoutJob(const char* text, int level = 0) {
  return Arrival{text, level, false};
}
constexpr Arrival Silent() {
  return Arrival{nullptr, 0, false};
}

struct Row {
  uint32_t tag;  // from the message catalogue: UpdatePatches::X::kTag
  Arrival arrival;
  Gate gate;
  bool (*serve)(Call& call);  // false: the request failed
};

// To serve a new request, add a row: its tag from the catalogue, the line
// logged on arrival, who may send it and its handler. A request that changes
// this machine's state, starts a program or reads its registry is never
// open to Anyone(): MainhostOrTrusted(name) or MainhostOnly(name), with the
// name its refusal is logged under (and the refusal's reply class when its
// requester waits for another than GenericResponse). The gate test walks
// every row (tests/patchclient/KwPatchesEntry_test.cpp): give the new tag
// its line there.
// clang-format off
const Row kRows[] = {
    {CNSession::Disconnect::kTag, Logged("Received [Tag_Disconnect]", 10), Anyone(),
     ServeDisconnect},
    {CNSession::PAbortRequest::kTag, Logged("Received [Tag_PAbortRequest]", 10), Anyone(),
     ServeAbort},
    {CNSession::DisconnectNotify::kTag, Silent(), Anyone(), ServeNothing},
    {GenericResponse::kTag, Silent(), Anyone(), ServeNothing},
    {EVGui::RegistryTaskResp::kTag, Silent(), Anyone(), ServeRegistryTask},
    {SelfPatchingReq::kTag, Logged("Received SelfPatchOpReq request"),
     MainhostOrTrusted("SelfPatching"),
     [](Call& c) { c.worker.ProcessSelfPatchingRequest(&c.request); return true; }},
    {RebootClientIfNeededReq::kTag, Logged("Received Request to RebootClientIfNeeded"),
     MainhostOnly("RebootClientIfNeeded"),
     [](Call& c) { c.worker.CheckAndReebotClientIfNeeded(); return true; }},
    {PerformRegKeyOperation::kTag, Logged("Received PerformRegKeyOperation request"),
     MainhostOrTrusted("PerformRegKeyOperation"),
     [](Call& c) { c.worker.ProcessPerformRegKeyOperations(&c.request); return true; }},
    // Runs a program that the pusher placed in this machine's cache.
    {CheckPackagesSupportOnRemoteClient::kTag,
     Logged("Received CheckPackagesSupportOnRemoteClient request"),
     MainhostOrTrusted("CheckPackagesSupport", RefusePackageProbe),
     [](Call& c) { c.worker.ProcessPackageSupportCheckRequest(&c.request); return true; }},
    // Runs the detect tool that the Mainhost placed in the install home.
    {OSInfoReq::kTag, Logged("Received Request to get the os info"),
     MainhostOnly("OSInfo", RefuseOSInfo),
     [](Call& c) { c.worker.ComputeOSInfo(true); return true; }},
    {UpdatesOpReq::kTag, Logged("Received sync/install request"),
     ByRequest("UpdatesOpReq", UpdateOperationSender),
     [](Call& c) { c.worker.ProcessNewUpdateRequest(&c.request); return true; }},
    {AkamaiDownloadReq::kTag, Silent(), ByRequest("AkamaiDownloadReq", DownloadSender),
     ServeAkamaiDownload},
    {SeedWinClientReq::kTag, Logged("Received Request to SeedWinClient"), Anyone(),
     [](Call& c) { c.worker.InstallWinSeed(); return true; }},
    // Runs the storage node's script.
    {KWApplianceUnixRepoDataPath::kTag, Logged("Received KWApplianceUnixRepoDataPath request"),
     MainhostOrTrusted("KWApplianceUnixRepoDataPath"),
     [](Call& c) { c.worker.ProcessUnixReporDataPath(&c.request); return true; }},
    {PerformOperationOnRemoteClient::kTag,
     Logged("Received Request to PerformOperationOnRemoteClient"),
     ByRequest("PerformOperationOnRemoteClient", RemoteOperationSender),
     [](Call& c) { c.worker.DoOperationOnRemoteClient(); return true; }},
    // Installs the platform on another machine with credentials it carries.
    {SeedUnixClientReq::kTag, Logged("Received Request to SeedUnixClient"),
     MainhostOnly("SeedUnixClient"),
     [](Call& c) { c.worker.InstallUnixSeed(); return true; }},
    // Does nothing and answers nothing.
    {ShareSoftwareCacheReq::kTag, Logged("Received Request to ShareSoftwareCache"), Anyone(),
     [](Call& c) { c.worker.ShareSoftwareCache(); return true; }},
    {CacheOpReq::kTag, Logged("Received CacheOpReq request"),
     ByRequest("CacheOpReq", CacheOperationSender),
     [](Call& c) { c.worker.ProcessNewCacheRequest(&c.request); return true; }},
    {InstallAdditionalPackage::kTag, Logged("Received Request to InstallAdditionalPackag"),
     ByRequest("InstallAdditionalPackage", AdditionalPackageSender),
     [](Call& c) { c.worker.PushAndInstallAdditionalPkg(); return true; }},
    {GetWinApplianceUpdatesRequired::kTag,
     Logged("Received a request to get appliance updates required"), Anyone(), ServeNothing},
    {GetFTPFileListReq::kTag, Logged("Received GetFTPFileList request."), Anyone(),
     ServeGatewayFileList},
    // Transfer progress is the Mainhost's question.
    {RCTransferInfoReq::kTag, LoggedWithoutJob("Received RCTransferInfoReq request", 10),
     MainhostOnly("RCTransferInfoReq"),
     [](Call& c) { c.worker.ProcessRCTransferInfoRequest(&c.request); return true; }},
    {ConnectFTPSiteReq::kTag, Logged("Received ConnectFTPSite request."), Anyone(),
     ServeGatewayConnect},
    {QuitFlagReq::kTag, Silent(), MainhostOrTrusted("QuitFlagReq"), ServeQuitFlag},
    {DownloadFileReq::kTag, Logged("Received DownloadFile request."), Anyone(),
     ServeGatewayDownload},
    {LaunchUninstallerReq::kTag, Logged("Received Request to Launch Uninstaller"),
     MainhostOnly("LaunchUninstaller"), ServeUninstaller},
    {SWCacheOperationReq::kTag, Silent(), MainhostOnly("SWCacheOperation", RefuseCacheOperation),
     [](Call& c) { PerformSWCacheOperation(&c.session, &c.request); return true; }},
    // Runs the storage node's script.
    {ComputeKWApplianceUnixOSPatches::kTag,
     Logged("Received ComputeKWApplianceUnixOSPatches request", 1),
     MainhostOnly("ComputeKWApplianceUnixOSPatches", RefuseUnixOSPatches),
     [](Call& c) { c.worker.ProcessGetKWApplianceUnixOSPacthesRequired(&c.request); return true; }},
    // Starts the update-removal program: the job manager's request.
    {RemoveUpdatesJobReq::kTag, LoggedWithoutJob("Received RemoveUpdates Request"),
     MainhostOnly("RemoveUpdates", RefuseRemoveUpdates), ServeRemoveUpdates},
    {RenameSPDirReq::kTag, Logged("Received RenameSPDir request"), MainhostOrTrusted("RenameSPDir"),
     ServeRenameSPDir},
    // Drops only a parse cache.
    {ClearXMLCache::kTag, Logged("Received ClearXMLCache request"), Anyone(), ServeClearXMLCache},
    {App::AppCommunicationMessageReq::kTag, Silent(), Anyone(), ServeCommunicationMessage},
    {App::RegistryKeyFetchReq::kTag,
     Logged("Received Request to fetch registry key values from client"),
     MainhostOrTrusted("registry-key fetch"), ServeRegistryKeyFetch},
};
// clang-format on

const Row* RowOf(uint32_t tag) {
  for (const Row& row : kRows)
    if (row.tag == tag) return &row;
  return nullptr;
}

void LogArrival(Call& call, const Arrival& arrival) {
  if (arrival.text == nullptr) return;
  // A line the log's level leaves out is not counted against the peer.
  if (arrival.level > call.log.getDebugLevel()) return;
  if (!LineOfPeerDue(call, kArrivalLines)) return;
  call.log.DebugJob(arrival.level, kTag, arrival.withJob ? call.Job() : 0, "%s", arrival.text);
}

}  // namespace

bool KwDispatchXmlRequest(EvDebug& log, CKwNetwork& session, unsigned long long jobId,
                          CNMessageBase& request, CKwPatchesUpdateDBClient& worker) {
  Call call{log, session, jobId, request, worker, CTqError()};
  const Row* row = RowOf(request.getTagID());
  if (row == nullptr) return ServeUnknown(call);
  LogArrival(call, row->arrival);
  if (!PeerMaySend(call, row->gate)) return false;
  return row->serve(call);
}

std::vector<uint32_t> KwXmlRequestTags() {
  std::vector<uint32_t> tags;
  for (const Row& row : kRows) tags.push_back(row.tag);
  return tags;
}

KwSender KwXmlRequestSender(const CNMessageBase& request) {
  const Row* row = RowOf(request.getTagID());
  return row != nullptr ? SenderOf(row->gate, request) : KwSender::kAnyone;
}
