// The remote-operation request (UpdatePatches::PerformOperationOnRemoteClient,
// tag 0x1780f7f6): one request class for three jobs, told apart by its kind:
//  - kind 0, from the Mainhost to a software-cache host: push software to one
//    client (CopyPackagesToRemoteClient);
//  - kind 4, from the Mainhost: order one client to download and install by
//    itself (SendSelfPatchingRequestToClient);
//  - any other kind, from a software-cache host to the client after a push:
//    run the installer on this machine (LaunchInstaller).
// The requester is acknowledged at once; the work runs on a second worker
// aimed at the target client and its outcome reaches the job manager.
//
// Who may ask: the request table lets only the Mainhost send kinds 0 and 4,
// and the Mainhost or a source it vouches for send the other kinds; a launch
// also needs the target folder to lie in the sender's vouched-for cache.
//
// A remote cache pushes to a limited number of clients at a time: a push is
// taken on with one atomic compare-and-increment of the shared count against
// the limit (KwUAClientCount.h), so pushes that arrive together never pass
// the limit between them; the count is lowered again on every path that
// raised it.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMainhostPeers.h"
#include "common/KwPatchesExports.h"
#include "patchclient/KwUAClientCount.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"

namespace {

const char kTag[] = "[DoOperationOnRemoteClient]";

const int kEventLimitReached = 0x4400013a;
const int kEventStarted = 0x44000237;

const long long kKindPush = 0;
const long long kKindSelfPatching = 4;
const size_t kHostNameMax = 1023;

void Report(long long jobId, int operationType, int eventId, const std::string& clientName) {
  fnKwUpdateDBJMStatusNew(static_cast<int>(jobId), operationType, eventId, 0, 0, clientName, "", 0,
                          KWPI_Focus::getFocus(), false);
}

// Releases a client taken on against the limit when it goes out of scope.
class ClientSlot {
 public:
  ClientSlot(EvDebug& log, long long job) : m_log(log), m_job(job) {}
  ~ClientSlot() { Release(); }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  // One atomic step: the count is raised only while it is below the limit.
  bool Take() {
    unsigned long long count = 0;
    if (!KwReserveUAClient(KwUAClientLimit(m_log), count)) return false;
    m_taken = true;
    m_log.DebugLvl(kTag, 1, m_job, "No.Of Clients currently processing is %lu",
                   static_cast<unsigned long>(count));
    return true;
  }
  void Release() {
    if (!m_taken) return;
    m_taken = false;
    unsigned long long count = KwReleaseUAClient();
    m_log.DebugLvl(kTag, 1, m_job, "No.Of Clients currently processing is %lu",
                   static_cast<unsigned long>(count));
  }

 private:
  EvDebug& m_log;
  long long m_job;
  bool m_taken = false;
};

// The requester only learns that the request arrived.
void AcknowledgeArrival(CKwNetwork* network, EvDebug& log, long long job) {
  if (network == nullptr) return;
  UpdatePatches::GenericResponse ack;
  ack.setErrorCode(0);
  CTqError error = network->SendXMLMessage(&ack);
  if (error.IsError())
    log.ErrorJob(kTag, job, "Failed in sending XML message with error [%d:%s]",
                 error.GetErrorCode(), error.AsString().c_str());
}

// This machine's host name ("" when it cannot be told or is too long); its
// platform type, when it can be told, goes to platformType.
std::string ThisMachinesHostName(int& platformType) {
  std::string localHost;
  KWPlatformInfo platform;
  std::string name;
  if (platform.getClientHostName(platform.getPhysicalMachine().c_str(), name) == 1 &&
      name.size() <= kHostNameMax)
    localHost = name;
  if (int type = kwmh::LocalPlatformType(platform)) platformType = type;
  return localHost;
}

// One remote operation as the request gives it: the job, the kind, the
// operation type its events carry, the target client (may be null) and its
// client name.
struct RemoteOperation {
  long long job;
  long long kind;
  int reportedType;
  UpdatePatches::RemClientInfo* target;
  std::string clientName;
};

// The work of the request's kind, done by the worker aimed at the target
// client: a push or a self-patching order only for the Mainhost, a launch
// only into a folder its sender is vouched for.
void RunOperationOfKind(CKwPatchesUpdateDBClient& self, const RemoteOperation& op,
                        bool fromMainhost, UpdatePatches::PerformOperationOnRemoteClient& request,
                        CKwPatchesUpdateDBClient& outgoing) {
  EvDebug& log = self.Log();
  const long long job = op.job;
  if (op.kind == kKindPush) {
    if (!fromMainhost) {
      log.DebugLvl(kTag, 1, job, "Request does not come from MH, ignoring it");
      return;
    }
    Report(job, op.reportedType, kEventStarted, op.clientName);
    outgoing.CopyPackagesToRemoteClient(&request);
  } else if (op.kind == kKindSelfPatching) {
    if (!fromMainhost) {
      log.DebugLvl(kTag, 1, job, "Request does not come from MH, ignoring it");
      return;
    }
    Report(job, op.reportedType, kEventStarted, op.clientName);
    log.DebugLvl(kTag, 1, job, "### CLIENT_DOWNLOAD_INSTALL ###");
    outgoing.SendSelfPatchingRequestToClient(&request);
  } else {
    std::string folder =
        op.target != nullptr && op.target->isSetCachePath() ? op.target->getCachePath() : "";
    if (folder.empty()) {
      log.DebugLvl(kTag, 1, job,
                   "Incoming XML does not contain correct fields, not allowing installer to "
                   "be launched.");
    } else if (self.isTrustedSource(folder)) {
      outgoing.LaunchInstaller(&request);
    } else {
      log.DebugLvl(kTag, 1, job, "Not allowing installer to be launched.");
    }
  }
}

}  // namespace

bool CKwPatchesUpdateDBClient::DoOperationOnRemoteClient() {
  // 1. The requester only learns that the request arrived.
  AcknowledgeArrival(m_pNetwork, m_evDebug, static_cast<long long>(m_jobId));
  if (m_pRequestMsg == nullptr ||
      m_pRequestMsg->getTagID() != UpdatePatches::PerformOperationOnRemoteClient::kTag) {
    m_evDebug.ErrorJob(kTag, static_cast<long long>(m_jobId),
                       "The request is not a remote-operation request, ignoring it");
    return true;
  }
  // A copy of the request: the push writes into it (its patching status)
  // and sends it on.
  UpdatePatches::PerformOperationOnRemoteClient request(*m_pRequestMsg);

  // 2. This machine's host name and platform type, afresh.
  const std::string localHost = ThisMachinesHostName(m_localPlatformType);

  // 3. The job id of the request, when it names one.
  long long requestJob =
      request.isSetJobId() ? static_cast<long long>(static_cast<int32_t>(request.getJobId())) : 0;
  if (requestJob > 0)
    m_jobId = static_cast<unsigned long long>(requestJob);
  else
    m_evDebug.DebugLvl(kTag, 1, static_cast<long long>(m_jobId),
                       "Warning: JobId is not set in PerformOperationOnRemoteClient request");
  const long long job = static_cast<long long>(m_jobId);

  // 4. The target client.
  UpdatePatches::RemClientInfo* target =
      request.isSetRemClientInfo() ? request.getRemClientInfo() : nullptr;
  std::string mangledTarget =
      target != nullptr && target->isSetMangledName() ? target->getMangledName() : "";
  const std::string clientName = ClientNameOfMangledName(mangledTarget);

  // 5. The operation type reported with every event: the request's, else 3.
  const long long kind = request.isSetKind() ? request.getKind() : 0;
  const int reportedType =
      request.isSetOperationType() ? static_cast<int>(request.getOperationType()) : 3;

  // 6. The client limit of a remote cache.
  ClientSlot slot(m_evDebug, job);
  if (kind == kKindPush && m_localPlatformType != 1) {
    if (!slot.Take()) {
      m_evDebug.DebugLvl(kTag, 1, job,
                         "Maximum no.of clients reached for this remote cache. Client %s will be "
                         "attempted in the next attempt.",
                         clientName.c_str());
      Report(job, reportedType, kEventLimitReached, clientName);
      return true;
    }
  }

  // 7. The worker that reaches the target client.
  std::string instance = KWPI_Focus::getFocus();
  std::unique_ptr<CKwPatchesUpdateDBClient> outgoing =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          instance.c_str(), localHost.c_str(), m_localPlatformType, mangledTarget.c_str(), 4,
          nullptr, 0, nullptr, static_cast<unsigned long>(m_jobId), true);
  if (outgoing == nullptr) {
    m_evDebug.ErrorJob(kTag, job, "Failed to allocate memory");
    return true;
  }

  // 8. The work of the kind.
  const bool fromMainhost = m_pNetwork != nullptr && m_pNetwork->IsPeerMH();
  RunOperationOfKind(*this, RemoteOperation{job, kind, reportedType, target, clientName},
                     fromMainhost, request, *outgoing);
  // 9. The outgoing worker goes first, then the client slot.
  outgoing.reset();
  return true;
}
