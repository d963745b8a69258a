// The library's entry for one XML request: receive it, check that it may be
// served on this host and hand it to the request table (KwRequestTable.cpp),
// which checks its sender and calls the handler of its tag. Also the reader
// of the options of a remove-updates request.
//
// On the Mainhost only requests whose peer is the Mainhost itself are served
// (CheckIfReqFromLocalForMH); elsewhere every peer of the host table reaches
// the table, whose rows say who may send what.
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "common/KwPatchesRecords.h"
#include "patchclient/KwRequestTable.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"
#include "platform/KwPeerLines.h"

namespace {

const char kTag[] = "LocalAUJobReqHandler";
const unsigned int kAutoInstallLogId = 0x719c66e9;
const int kReceiveTimeoutSec = 60;

}  // namespace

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
  std::unique_ptr<CNMessageBase> request;
  bool timedOut = false;
  CTqError status =
      session->ReceiveXMLMessage(msgId, request, nullptr, 0, kReceiveTimeoutSec, timedOut);
  if (status.IsError() || request == nullptr) {
    if (kwlog::PeerLineDue(log, kTag, session->GetPeerName().c_str()))
      log.Error(kTag, "receiveObject failed to get XML message object");
    return false;
  }

  std::unique_ptr<CKwPatchesUpdateDBClient> worker =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(session, jobId, request.get());
  if (worker == nullptr) {
    log.Error(kTag, "Failed to allocate memory");
    return false;
  }

  bool local = false;
  if (!worker->CheckIfReqFromLocalForMH(session, local)) {
    log.Error(kTag, "Failed to check XML req");
    return false;
  }
  if (!local) {
    log.Error(kTag, "Local client name is different from remote client name for MH");
    return false;
  }

  // The dump masks enciphered and password fields.
  if (log.getDebugLevel() >= 2)
    KwLogMessageText(log, kTag, 2, static_cast<long long>(jobId), "XML request received is: [",
                     *request, "]");

  return KwDispatchXmlRequest(log, *session, jobId, *request, *worker);
}

bool getRemoveUpdatesJobOptions(CNMessageBase* request, AUJobConfigParams_t& params,
                                std::string& errorText) {
  using TMMsg::UpdateOptions;
  using UpdatePatches::RemoveUpdatesJobReq;
  if (request == nullptr || request->getTagID() != RemoveUpdatesJobReq::kTag) {
    errorText = "Unknown message type";
    return false;
  }
  // Job ids and times are kept whole (64 bits).
  params.jobId = static_cast<uint64_t>(request->getint64(RemoveUpdatesJobReq::kFieldJobId));

  CNMessageBase* options = request->getObjectAccessor(RemoveUpdatesJobReq::kFieldUpdateOptions);
  if (options == nullptr) {
    errorText = "Update options not set for the job";
    return false;
  }

  CNMessageBase* jobType = options->getObjectAccessor(UpdateOptions::kFieldJobType);
  if (jobType == nullptr || jobType->getint64(TMMsg::JobTypeOptions::kFieldRemoveUpdates) == 0) {
    errorText = "Job type is not remove updates";
    return false;
  }

  CNMessageBase* removal = options->getObjectAccessor(UpdateOptions::kFieldRemoveUpdatesOptions);
  if (removal != nullptr) {
    using TMMsg::RemoveUpdatesOptions;
    params.removeBinary = removal->getint64(RemoveUpdatesOptions::kFieldRemoveBinary) != 0;
    params.removeDB = removal->getint64(RemoveUpdatesOptions::kFieldRemoveDB) != 0;
    params.opType =
        static_cast<int32_t>(removal->getint64(RemoveUpdatesOptions::kFieldPointInTime)) != 0 ? 1
                                                                                              : 0;
  }

  if (params.opType == 1) {
    if (!request->isSet(RemoveUpdatesJobReq::kFieldRetractToTime)) {
      errorText = "RetractToTime is not set for PIT removal operation";
      return false;
    }
    params.retractTillTime =
        static_cast<uint64_t>(request->getint64(RemoveUpdatesJobReq::kFieldRetractToTime));
  }

  params.rebootRequired = options->isSet(UpdateOptions::kFieldRebootRequired) &&
                          options->getint64(UpdateOptions::kFieldRebootRequired) != 0;
  params.delayedReboot = options->isSet(UpdateOptions::kFieldDelayedReboot) &&
                         options->getint64(UpdateOptions::kFieldDelayedReboot) != 0;
  return true;
}
