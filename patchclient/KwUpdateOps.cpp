// The update-operation request (UpdatePatches::UpdatesOpReq) of an update
// job, in its two roles:
//  - on the update agent, operation 2 (sync and install): the target client's
//    update cache is brought in step with this agent's software cache and the
//    request goes on to the client with operation 1;
//  - on the client, operation 1 (install): the update installer runs here
//    (KwUpdateInstaller.cpp).
// Operation 0 (sync) is accepted and only logged. Outcomes go to the job
// manager; the requester gets only the early acceptance (or the refusal of
// an operation this handler does not serve).
//
// Who may ask is the request table's business (KwRequestTable.cpp): operation
// 2 only the Mainhost, every other operation the Mainhost or an update agent
// that the Mainhost vouches for. The request is logged with its secrets
// masked.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KwMakeUnique.h"

namespace {

using UpdatePatches::GenericResponse;
using UpdatePatches::UpdatesOpReq;

const char kTag[] = "ProcessNewUpdateRequest";
const unsigned int kAutoInstallLogId = 0x719c66e9;

const int kEventSyncing = 0x44000070;
const int kEventInstalling = 0x44000071;
const int kEventFailed = 0x44000073;
const int kMainhostClientId = 2;

enum UpdateOperation { kOpSync = 0, kOpInstall = 1, kOpSyncAndInstall = 2 };

// Sends a GenericResponse on the request's session; a failed send is only
// logged with the given line (taking the code and the text).
void Reply(CKwNetwork* session, EvDebug& log, long long job, int code, const std::string& message,
           const char* failureLine) {
  if (session == nullptr) return;
  GenericResponse reply;
  reply.setErrorCode(code);
  if (code != 0) reply.setErrorMessage(message);
  CTqError error = session->SendXMLMessage(&reply, 0, -1);
  if (error.IsError())
    log.DebugLvl(kTag, 0, job, failureLine, error.GetErrorCode(), error.AsString().c_str());
}

std::vector<UpdatePatches::PackageDesc> PackagesOf(const UpdatesOpReq& request) {
  std::vector<UpdatePatches::PackageDesc> packages;
  const CNObjectList* list = request.getPackages();
  if (list == nullptr) return packages;
  for (size_t i = 0; i < list->size(); ++i) {
    const CNMessageBase* entry = list->at(i);
    if (entry == nullptr) continue;
    UpdatePatches::PackageDesc package;
    package.setPackageId(entry->getint64(UpdatePatches::PackageDesc::kFieldPackageId));
    packages.push_back(package);
  }
  return packages;
}

const char kSentReply[] = "Failed in sending success response message with error [%d:%s]";

// The request as an UpdatesOpReq: the message itself, or a copy of it held
// in copy; null (logged, last error set) when it is not one.
UpdatesOpReq* UpdateRequestOf(CNMessageBase* message, std::unique_ptr<UpdatesOpReq>& copy,
                              char (&lastError)[KW_TEXT_BUFFER_SIZE], EvDebug& log) {
  if (message == nullptr) {
    KwSetText(lastError, "Received NULL XML request message");
    log.Error(kTag, "%s", lastError);
    return nullptr;
  }
  if (message->getTagID() != UpdatesOpReq::kTag) {
    KwSetText(lastError, "Failed to dynamic cast XML request to UpdatePatches::UpdatesOpReq: [%s]",
              message->getTagName());
    log.Error(kTag, "%s", lastError);
    return nullptr;
  }
  UpdatesOpReq* request = dynamic_cast<UpdatesOpReq*>(message);
  if (request != nullptr) return request;
  copy = kw::MakeUniqueNoThrow<UpdatesOpReq>(*message);
  if (!copy) {
    KwSetText(lastError, "Failed to allocate memory");
    log.Error(kTag, "%s", lastError);
  }
  return copy.get();
}

// The client that the update operation is for.
struct UpdateTarget {
  const UpdatePatches::RemClientInfo* info;
  std::string name;    // mangled
  std::string client;  // its client name
  int id;
};

// Brings the target's update cache in step with this agent's cache, unless
// the target is the agent itself; false (logged, last error set) when the
// sync fails.
bool SyncTargetCache(CKwPatchesUpdateDBClient& worker, EvDebug& log, UpdatesOpReq& request,
                     const UpdateTarget& target, const std::string& agentName,
                     LocalAndRemClientDetails& partner) {
  const long long job = static_cast<long long>(worker.JobId());
  if (agentName == target.name) {
    if (target.id == kMainhostClientId)
      log.DebugLvl(kTag, 1, job,
                   "Update sync is not required as MH is getting updated. Proceeding to "
                   "launch install updates.");
    else
      log.DebugLvl(kTag, 1, job,
                   "Update sync is not required as remote cache [Client ID=%d] is getting "
                   "patched. Proceeding to launch install updates.",
                   target.id);
    return true;
  }
  const std::string& targetClient = target.client;
  log.DebugLvl(kTag, 1, job, "Syncing client [%s] update cache from current client's update cache",
               targetClient.c_str());
  fnKwUpdateDBJMStatusNew(static_cast<int>(worker.JobId()), 0, kEventSyncing, 0, target.id,
                          targetClient, "", 0, KWPI_Focus::getFocus(), false);
  std::vector<UpdatePatches::PackageDesc> packages = PackagesOf(request);
  if (worker.SyncClientForUpdInstall(&partner, &packages, nullptr, nullptr)) return true;
  worker.setLastError("Failed to calculate and send cache contents to client [%s]",
                      targetClient.c_str());
  log.DebugLvl(kTag, 0, job, "%s", worker.GetErrorMsg());
  return false;
}

// Operation 2 on the update agent: accepts the request, syncs the target's
// update cache and sends the install on to the target.
bool SyncAndInstallOnTarget(CKwPatchesUpdateDBClient& worker, EvDebug& log, UpdatesOpReq& request,
                            const UpdateTarget& target) {
  const long long job = static_cast<long long>(worker.JobId());
  const CNObjectList* agents = request.getUpdateAgents();
  if (agents == nullptr || agents->empty() || request.getUpdateAgentsAt(0) == nullptr) {
    worker.setLastError("Update agent information is not passed");
    log.DebugLvl(kTag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  Reply(worker.Network(), log, job, 0, std::string(), kSentReply);
  log.DebugLvl(kTag, 1, job,
               "Successfully sent success reply to server for sync & install update request.");

  const UpdatePatches::RemoteCacheInfo* agent = request.getUpdateAgentsAt(0);
  const std::string agentName = agent->getCacheHostName();
  const std::string& targetClient = target.client;
  LocalAndRemClientDetails partner(static_cast<uint64_t>(worker.JobId()), agentName,
                                   ClientNameOfMangledName(agentName), agent->getCacheLocation(),
                                   agent->getSpareText1(), agent->getSpareText2(), targetClient,
                                   std::string(), std::string(), target.info, false);
  if (!SyncTargetCache(worker, log, request, target, agentName, partner)) return false;

  log.DebugLvl(kTag, 1, job, "Sending installupdates request to client [%s]", targetClient.c_str());
  if (!worker.SendUpdInstallReqToRem(&partner, &request)) {
    worker.setLastError("Errors in initiating installupdates on client [%d]", target.id);
    log.DebugLvl(kTag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  return true;
}

// Operation 1 on the client: accepts the request and runs the update
// installer here; false (logged, last error set) when the install fails.
bool InstallOnThisClient(CKwPatchesUpdateDBClient& worker, EvDebug& log, UpdatesOpReq& request,
                         const UpdateTarget& target) {
  const long long job = static_cast<long long>(worker.JobId());
  log.DebugLvl(kTag, 1, job, "Installing updates on client");
  fnKwUpdateDBJMStatusNew(static_cast<int>(worker.JobId()), 0, kEventInstalling, 0, target.id,
                          target.client, "", 0, KWPI_Focus::getFocus(), false);
  log.DebugLvl(kTag, 1, job, "Sending success reply to server for install update request.");
  Reply(worker.Network(), log, job, 0, std::string(), kSentReply);
  log.DebugLvl(kTag, 1, job,
               "Successfully sent success reply to server for install update request.");
  if (worker.UpdatePatches10PlusClients(&request)) return true;
  worker.setLastError("Install updates failed for client [%s]", target.name.c_str());
  log.DebugLvl(kTag, 0, job, "%s", worker.GetErrorMsg());
  return false;
}

// An operation this handler does not serve: refused to the requester.
void RefuseUnknownOperation(CKwPatchesUpdateDBClient& worker, EvDebug& log, UpdatesOpReq& request,
                            int operation) {
  const long long job = static_cast<long long>(worker.JobId());
  worker.setLastError("Unknown opcode [%d} recived for message [%s]", operation,
                      request.getTagName());
  log.Error(kTag, "%s", worker.GetErrorMsg());
  Reply(worker.Network(), log, job, 1, worker.GetErrorMsg(),
        "Failed in sending response message with error [%d:%s]");
}

}  // namespace

bool CKwPatchesUpdateDBClient::ProcessNewUpdateRequest(CNMessageBase* message) {
  EvDebug log(nullptr);
  if (!log.initialize(kAutoInstallLogId, 0, false, std::string())) {
    KwSetText(m_szLastError, "Failed to initialize AutoInstall");
    return false;
  }
  m_szLastError[0] = '\0';
  std::unique_ptr<UpdatesOpReq> copy;
  UpdatesOpReq* request = UpdateRequestOf(message, copy, m_szLastError, log);
  if (request == nullptr) return false;

  KwLogMessageText(log, kTag, 10, 0, "Update operation request is [", *request, "]");

  const int operation = static_cast<int32_t>(request->getOperationType());
  m_jobId = static_cast<unsigned long long>(request->getOpJobId());
  const long long job = static_cast<long long>(m_jobId);
  log.DebugLvl(kTag, 1, job, "Update operation type in request is [%d]", operation);

  const UpdatePatches::RemClientInfo* info = request->getRemClientInfo();
  const std::string targetName = info != nullptr ? info->getMangledName() : std::string();
  const UpdateTarget target{info, targetName, ClientNameOfMangledName(targetName),
                            info != nullptr ? static_cast<int>(info->getClientId()) : 0};

  bool result = false;
  bool reportFailure = true;
  switch (operation) {
    case kOpSyncAndInstall:
      result = SyncAndInstallOnTarget(*this, log, *request, target);
      break;
    case kOpSync:
      log.DebugLvl(kTag, 1, job, "Syncing updates on client");
      result = true;
      break;
    case kOpInstall:
      // The installer's failure has been reported by the install itself.
      reportFailure = false;
      result = InstallOnThisClient(*this, log, *request, target);
      break;
    default:
      RefuseUnknownOperation(*this, log, *request, operation);
      break;
  }

  if (!result && reportFailure) {
    int status = m_sendStatusToMHDB != 0 ? m_sendStatusToMHDB : kEventFailed;
    fnKwUpdateDBJMStatusNew(static_cast<int>(m_jobId), 0, status, 0, target.id, target.client, "",
                            0, KWPI_Focus::getFocus(), false);
  }
  return result;
}

bool CKwPatchesUpdateDBClient::SendUpdInstallReqToRem(LocalAndRemClientDetails* partner,
                                                      UpdatesOpReq* request) {
  const char* tag = "[CKwPatchesUpdateDBClient::sendPatchInstallRequest]";
  const long long job = static_cast<long long>(m_jobId);
  if (partner == nullptr || request == nullptr) return false;
  request->setOperationType(kOpInstall);

  std::unique_ptr<CKwNetwork> session = kw::MakeUniqueNoThrow<CKwNetwork>();
  if (!session) {
    KwSetText(m_szLastError, "Failed to allocate memory");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  const std::string instance = KWPI_Focus::getFocus();
  std::unique_ptr<CKwPatchesUpdateDBClient> remote =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          instance.c_str(), partner->m_localHostName.c_str(), 4, partner->m_remoteHostName.c_str(),
          4, nullptr, 0, session.get(), static_cast<unsigned long>(partner->m_jobId), true);
  if (!remote) {
    KwSetText(m_szLastError, "Failed to allocate memory");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  remote->SetDefaultEntryDLLAndLib();
  m_evDebug.DebugLvl(tag, 1, job, "Sending launch patch installer request to client [%s]",
                     partner->m_remoteClientName.c_str());
  bool ok = remote->networkOperationsXML(*request);
  remote->freeXMLReceiveData();
  if (!ok) {
    if (remote->getSendStatusToMHDB() != 0) m_sendStatusToMHDB = remote->getSendStatusToMHDB();
    KwSetText(m_szLastError,
              "Error while attempting to launch Patch Installer on Remote Client [%s]",
              partner->m_remoteClientName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
  }
  remote.reset();
  session.reset();
  return ok;
}

bool CKwPatchesUpdateDBClient::UpdatePatches10PlusClients(UpdatesOpReq* request) {
  return InitiatePatchInstall10PlusClient(request);
}
