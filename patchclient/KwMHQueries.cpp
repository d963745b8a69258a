// Exported functions that exchange update information with the Mainhost:
// the client's update summary (to a file or to the Mainhost), the
// installer's report, the Mainhost's patch information, the update agent of
// a client and an update agent's side status.
//
// Each call makes its own logger and a temporary worker object towards the
// Mainhost, which opens its own session; nothing is kept between calls.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMainhostPeers.h"
#include "common/KwPatchesExports.h"
#include "platform/KwMakeUnique.h"

namespace {

using kwmh::kNoJob;

// The two tags tell AskMainhost which answer to accept. Each caller then builds the matching type,
// UAInfoResp or GenericResponse, from the message it gets back, so a tag and the type built after
// it must be changed together.
const uint32_t kTagUAInfoResp = 0x1737504a;
const uint32_t kTagGenericResponse = 0x17bd7318;

// Passing a null pointer to a %s conversion is undefined, so the C strings a caller hands in go
// through here before they are logged; null prints as an empty pair of brackets.
const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

// Returns 1 when the summary was gathered, else 0. A null or empty instance is turned away before
// the process focus is touched.
int fnKwGetClientUpdateSummary(const char* instance, const char* fileName) {
  const char* tag = "fnKwGetClientUpdateSummary";
  if (instance == nullptr || instance[0] == '\0') return 0;
  if (!KWPI_Focus::setFocus(instance)) return 0;

  return kwmh::WithMainhostWorker(
      0, []() { return KWPlatformInfo(); },
      [&](EvDebug& log, KWPlatformInfo&, CKwPatchesUpdateDBClient& worker) {
        log.DebugLvl(tag, 10, kNoJob,
                     "Start synchronizing Update Summary with updates from Registry");
        NameValList list;
        // The result is kept in a variable so that the list can be released on success and failure
        // alike; returning straight from this call would skip the release.
        bool gathered = worker.GatherUpdateInfoFromRegistry_Unix(&list, nullptr, true, fileName);
        ReleaseNameValPairs(list);
        return gathered ? 1 : 0;
      });
}

// With useFocus the instance argument is ignored and the focus stays as it stands; without it a
// non-empty instance is required and becomes the focus. The binary-set step runs only for useFocus
// true with skipOSInfo false, so skipOSInfo makes no difference to a call that names an instance.
bool fnKwSyncDBPatchInfo(bool useFocus, const char* instance, bool skipOSInfo) {
  const char* tag = "fnKwSyncDBPatchInfo";
  if (!useFocus) {
    if (instance == nullptr || instance[0] == '\0') return false;
    if (!KWPI_Focus::setFocus(instance)) return false;
  }

  return kwmh::WithMainhostWorker(
      false, []() { return KWPlatformInfo(); },
      [&](EvDebug& log, KWPlatformInfo& platform, CKwPatchesUpdateDBClient& worker) {
        if (useFocus && !skipOSInfo) {
          log.Debug(tag, "Not launching expire updates in 11.0");
          // False means no request is being served: ComputeOSInfo runs the installed detect tool,
          // sends no answer, and stores the name found as sNewBinarySetName when it differs from
          // the recorded platform id. Its result does not decide what this function returns; the
          // synchronization below runs either way.
          if (!worker.ComputeOSInfo(false))
            log.Debug(tag, "Failed to set the new binary set name in the registry");
        }

        log.DebugLvl(tag, 10, kNoJob, "Start synchronizing database with updates");
        bool synced = worker.SyncUpdateInfoInMHDB(log, platform);
        if (synced)
          log.DebugLvl(tag, 10, kNoJob, "Successfully synchronized database with updates");
        else
          log.DebugLvl(tag, 10, kNoJob, "Failed to synchronize database with updates");
        return synced;
      });
}

// Sends one job's patch information or status to the Mainhost through a worker built from the
// caller's names. errorText may be null; otherwise it needs room for KW_TEXT_BUFFER_SIZE bytes,
// the bound used when the early failures are written to it.
bool fnKwPatchesUpdateDBClient(const char* mainhost, const char* instance, const char* localHost,
                               NameValList* updates, NameValList* /*unused1*/, int /*unused2*/,
                               int jobId, unsigned int statusWord, char* errorText,
                               unsigned long long /*unused3*/, int number, const char* text) {
  const char* tag = "fnKwPatchesUpdateDBClient";
  const long long job = jobId;

  KWPlatformInfo platform(instance);
  int localType = kwmh::LocalPlatformType(platform);
  std::unique_ptr<CKwPatchesUpdateDBClient> worker =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(instance, localHost, localType, mainhost, 1,
                                                      nullptr, 0, nullptr, 0, true);
  if (!worker) {
    if (errorText != nullptr)
      std::snprintf(errorText, KW_TEXT_BUFFER_SIZE, "Failed to allocate memory");
    return false;
  }

  // Declared before log and holder, which both take its address, so that it is destroyed after
  // them.
  EvDebugFileInstance fileInstance;
  EvDebug log(&fileInstance);
  // The focus is set first, and when that fails the log is not opened at all. Either failure gives
  // the caller the same text.
  if (!KWPI_Focus::setFocus(instance) ||
      !log.initialize(&fileInstance, kwmh::kAutoInstallLogId, 0, false, std::string())) {
    if (errorText != nullptr)
      std::snprintf(errorText, KW_TEXT_BUFFER_SIZE, "Failed to initialize EvEvent");
    return false;
  }
  ThLvlEvDebugFileInstance holder(&fileInstance);

  // The low 16 bits are the status and bit 0x10000 marks a request from the installer. For example
  // 0x10003 gives status 3 and takes the installer branch below, while 0x3 gives the same status
  // and lists the packages instead.
  unsigned int jmStatus = statusWord & 0xffffu;
  log.DebugLvl(tag, 10, job, "Update database with this patch information");
  log.DebugLvl(tag, 10, job, "Mainhost host name = [%s]", Text(mainhost));
  log.DebugLvl(tag, 10, job, "Focus = [%s]", Text(instance));
  log.DebugLvl(tag, 10, job, "Local host name = [%s]", Text(localHost));
  log.DebugLvl(tag, 10, job, "Job ID and status = [%x]:[%d]", static_cast<unsigned int>(jobId),
               static_cast<int>(jmStatus));

  // This choice affects logging only; both kinds of request go on to the same send.
  if (statusWord & 0x10000u) {
    log.DebugLvl(tag, 1, job,
                 "Request from Vespera Installer to update JM status [%d] for Upgrade Job Id [%d]",
                 static_cast<int>(jmStatus), jobId);
  } else if (updates != nullptr) {
    for (NameVal* pair : updates->entries) {
      // Null entries are skipped for the log only; the list is passed on with them still in it.
      if (pair == nullptr) continue;
      log.DebugLvl(tag, 10, job, "Updates installed for package [%s] : [%s]", pair->name.c_str(),
                   pair->value.c_str());
    }
  }

  // The whole status word is passed, not jmStatus, so the installer bit reaches the worker too.
  // updates may be null here.
  bool sent =
      worker->updateDBOnRemoteMH(updates, jobId, static_cast<int>(statusWord), number, text);
  if (!sent) {
    if (errorText != nullptr) {
      worker->GetErrorMsg(errorText);
      log.DebugLvl(tag, 0, job, "Failed to set patch information in the database, Error [%s]",
                   errorText);
    } else {
      log.DebugLvl(tag, 0, job, "Failed to set patch information in the database, Error [%s]",
                   "Unknown error");
    }
  }
  return sent;
}

// Asks the Mainhost for its patch level and stores it under MHPatchInfo in the registry. True
// means that both version numbers arrived. Values are stored as they are checked, so after a false
// return the update text or the major version may already have been replaced.
bool fnKWGetMHPatchInfo(std::string instance) {
  const char* tag = "fnKWGetMHPatchInfo";
  if (!KWPI_Focus::setFocus(instance)) return false;

  EvDebugFileInstance fileInstance;
  EvDebug log(&fileInstance);
  if (!log.initialize(&fileInstance, kwmh::kAutoInstallLogId, 0, false, std::string()))
    return false;
  ThLvlEvDebugFileInstance holder(&fileInstance);
  log.DebugLvl(tag, 1, kNoJob, "instance %s", instance.c_str());

  UpdatePatches::MHPatchInfoReq request;
  request.setPatchInfoFlag(1);
  KWPlatformInfo platform(instance);
  std::unique_ptr<CKwPatchesUpdateDBClient> worker = kwmh::MakeMainhostWorker(platform, true);
  if (!worker) return false;

  if (!worker->SendRequestToMH(&request)) {
    log.DebugLvl(tag, 0, kNoJob, "Failed to send request to get the MH Patch Info");
    return false;
  }
  std::unique_ptr<UpdatePatches::MHPatchInfoResp> answer;
  bool receivedOk = worker->ReceivePatchInfoFromMH(answer);
  // A receive that reports success but yields no message counts as a failure, since the answer is
  // dereferenced from here on.
  if (!receivedOk || answer == nullptr) {
    log.DebugLvl(tag, 0, kNoJob, "Failed to receive the MH Patch Info");
    return false;
  }

  // An answer without an error code is taken as success, the same as code 0.
  if (answer->isSetErrorCode() && answer->getErrorCode() != 0) {
    log.DebugLvl(tag, 0, kNoJob, "Failed to get the MH Patch Info. ErrorCode=%d, ErrorMsg=%s",
                 static_cast<int>(answer->getErrorCode()), answer->getErrorMessage().c_str());
    return false;
  }
  // The update text is optional: its absence is not an error, unlike that of the two version
  // numbers below.
  if (answer->isSetUpdateText()) {
    std::string updateText = answer->getUpdateText();
    platform.setString("MHPatchInfo", "updateString", updateText);
    log.DebugLvl(tag, 10, kNoJob, "MH Update string %s", updateText.c_str());
  }
  if (!answer->isSetSpMajor()) {
    log.DebugLvl(tag, 0, kNoJob, "SP Major Version not set");
    return false;
  }
  platform.setRegInt("MHPatchInfo", "spMajorVersion", static_cast<int32_t>(answer->getSpMajor()));
  if (!answer->isSetSpMinor()) {
    log.DebugLvl(tag, 0, kNoJob, "SP Minor Version not set");
    return false;
  }
  platform.setRegInt("MHPatchInfo", "spMinorVersion", static_cast<int32_t>(answer->getSpMinor()));
  return true;
}

// agentHost is assigned only after every check has passed, so on a false return the caller's
// string is unchanged. The focus is not set here; the call works with whatever focus the process
// has.
bool fnKWGetUpdateAgentInfo(int clientId, std::string& agentHost) {
  const char* tag = "fnKWGetUpdateAgentInfo";
  EvDebugFileInstance fileInstance;
  EvDebug log(&fileInstance);
  if (!log.isInitialized() &&
      !log.initialize(&fileInstance, kwmh::kAutoInstallLogId, 0, false, std::string()))
    return false;
  UpdatePatches::RegisterSubsystem();

  UpdatePatches::UAInfoReq request;
  request.setClientId(static_cast<int64_t>(clientId));
  KWPlatformInfo platform;
  std::unique_ptr<CKwPatchesUpdateDBClient> worker = kwmh::MakeMainhostWorker(platform, true);
  if (!worker) return false;

  // Declared before the answer built from it, so the received message outlives that object.
  std::unique_ptr<CNMessageBase> owned;
  if (!kwmh::AskMainhost(*worker, request, kTagUAInfoResp, log, tag, kNoJob,
                         "Failed to send request to get the Update Agent Info",
                         "Failed to receive the Update Agent Info", owned))
    return false;
  UpdatePatches::UAInfoResp answer(*owned);
  // The exchange itself worked, but the Mainhost may still report an error of its own, which fails
  // the call.
  if (answer.isSetErrorCode() && answer.getErrorCode() != 0) {
    log.DebugLvl(tag, 0, kNoJob, "Failed to get the Update Agent Info. ErrorCode=%d, ErrorMsg=%s",
                 static_cast<int>(answer.getErrorCode()), answer.getErrorMessage().c_str());
    return false;
  }
  if (!answer.isSetUaHostName()) {
    log.DebugLvl(tag, 0, kNoJob, "Update Agent mangled host name doesn't set");
    return false;
  }
  agentHost = answer.getUaHostName();
  log.DebugLvl(tag, 1, kNoJob, "UpdateAgent mangled host name %s", agentHost.c_str());
  return true;
}

// Sends the caller's status message itself as the request. An empty instance falls back to the
// current focus, and the call fails when that is empty too. instance is taken by value, so the
// fallback does not alter the caller's string.
bool fnKWSetUASideStatus(UpdatePatches::AkamaiDownloadResp& status, std::string instance,
                         long long jobId) {
  const char* tag = "fnKWSetUASideStatus";
  if (instance.empty()) instance = KWPI_Focus::getFocus();
  if (instance.empty()) return false;
  if (!KWPI_Focus::setFocus(instance)) return false;

  return kwmh::WithMainhostWorker(
      false, [&instance]() { return KWPlatformInfo(instance); },
      [&](EvDebug& log, KWPlatformInfo&, CKwPatchesUpdateDBClient& worker) {
        std::unique_ptr<CNMessageBase> owned;
        if (!kwmh::AskMainhost(worker, status, kTagGenericResponse, log, tag, jobId,
                               "Failed to send the update agent side status to the Mainhost",
                               "Failed to receive the generic response", owned))
          return false;
        UpdatePatches::GenericResponse answer(*owned);
        if (answer.isSetErrorCode() && static_cast<int32_t>(answer.getErrorCode()) != 0) {
          log.DebugLvl(tag, 0, jobId, "Failed to update the job status. ErrorCode=%d, ErrorMsg=%s",
                       static_cast<int32_t>(answer.getErrorCode()),
                       answer.getErrorMessage().c_str());
          return false;
        }
        // Reached only when the Mainhost answered and reported no error, so true means more than
        // that the status was sent.
        return true;
      });
}
