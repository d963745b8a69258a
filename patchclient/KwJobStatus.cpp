// Job-status reporting to the job manager on the Mainhost.
//
// Every call is self-contained: it finds the Mainhost in the registry, makes
// a worker object that opens a session of its own to the Mainhost's update
// service, sends one message, optionally waits for the answer and destroys
// the worker object (which closes that session). A caller's own session is
// never touched. The only lasting effect is the process-wide instance focus,
// left at the instance of the call.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMainhostPeers.h"
#include "common/KwPatchesExports.h"
#include "platform/KwClock.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"

namespace {

const unsigned int kAutoInstallLogId = 0x719c66e9;
const int kSendAttempts = 5;
const int kRetryPauseSec = 60;

const uint32_t kTagUpdateJMStatus = 0x17d3b2fe;
const uint32_t kTagRestartServices = 0x17914b6d;
const uint32_t kTagGenericResponse = 0x17bd7318;

const int kEventBaseFilesTransferred = 0x44000130;
const int kStatusBaseFilesTransferred = 0x821;

// Which of the two job-status functions is running.
enum class ReportKind { Event, JMStatus };

// A worker object towards the Mainhost of the instance, without a session
// (it opens its own); null when it cannot be allocated.
std::unique_ptr<CKwPatchesUpdateDBClient> MakeMainhostWorker(const std::string& instance) {
  KWPlatformInfo platform(instance);
  kwmh::MainhostPeers peers;
  kwmh::FindMainhostPeers(platform, peers);
  return kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(instance.c_str(), peers.localHost,
                                                         peers.localPlatformType, peers.mainhost, 1,
                                                         nullptr, 0, nullptr, 0, true);
}

// The lines a status report writes before it is sent: the installer's
// error text when the job failed with one, and what goes to the Mainhost.
void SayStatusReport(EvDebug& log, const char* tag, ReportKind kind, int jobId, int jobType,
                     int code, int clientId, const std::string& clientName,
                     const std::string& errorText, int errorCode) {
  if (errorCode != 0 && !errorText.empty()) {
    if (jobType == 2 || jobType == 0)
      log.DebugJob(tag, jobId,
                   "Job [%d] failed on client [%s] ! Error string from update installer [%s][%d]",
                   jobId, clientName.c_str(), errorText.c_str(), errorCode);
    else
      log.DebugJob(tag, jobId,
                   "Job [ %d ]  failed on client [%s] ! Error string from Installer [ %s ][%d]",
                   jobId, clientName.c_str(), errorText.c_str(), errorCode);
  }
  if (kind == ReportKind::Event)
    log.DebugJob(tag, jobId,
                 "Updating Database with evMsgId [%d] for  JobId [%d], JobType [%d],clientName "
                 "[%s], clientId [%d] ",
                 code, jobId, jobType, clientName.c_str(), clientId);
  else
    log.DebugJob(tag, jobId,
                 "Updating Database with JM Status [%d] for  JobId [%d], JobType [%d],clientName "
                 "[%s], clientId [%d] ",
                 code, jobId, jobType, clientName.c_str(), clientId);
}

// The status message of a report: the job, the client, the event id (Event)
// or the job-manager status (JMStatus), the error and the flags.
void FillStatusMessage(UpdatePatches::UpdateJMStatus& message, ReportKind kind, int jobId,
                       int jobType, int code, int number, int clientId,
                       const std::string& clientName, const std::string& errorText, int errorCode,
                       bool flag) {
  message.setint64(3, 3, kTagUpdateJMStatus, 0x253646, clientId);
  message.setint64(2, 2, kTagUpdateJMStatus, 0x9a9b8, jobId);
  message.setint64(1, 1, kTagUpdateJMStatus, 0x4b7897, jobType);
  if (kind == ReportKind::Event)
    message.setint64(10, 16, kTagUpdateJMStatus, 0xa41e4b, code);
  else
    message.setint64(7, 13, kTagUpdateJMStatus, 0x768b15, code);
  message.setstring(4, 4, kTagUpdateJMStatus, 0xb304f6, clientName);
  message.setint64(6, 12, kTagUpdateJMStatus, 0xc470f2, errorCode);
  message.setstring(5, 8, kTagUpdateJMStatus, 0x675d6, errorText);
  message.setint64(8, 14, kTagUpdateJMStatus, 0xa13540, flag ? 1 : 0);
  message.setint64(9, 15, kTagUpdateJMStatus, 0x5c7807, number);
}

bool ReportJobStatus(ReportKind kind, int jobId, int jobType, int code, int number, int clientId,
                     const std::string& clientName, const std::string& errorText, int errorCode,
                     std::string instance, bool flag) {
  const char* tag =
      kind == ReportKind::Event ? "[fnKwUpdateDBJMStatusNew]" : "[fnKwUpdateDBJMStatus]";
  bool result = true;

  if (instance.empty()) instance = KWPI_Focus::getFocus();
  if (instance.empty()) return false;
  // An instance name that the registry refuses names no instance: nothing
  // could be reported for it.
  if (!KWPI_Focus::setFocus(instance)) return false;

  EvDebug log(nullptr);
  if (!log.initialize(kAutoInstallLogId, 0, false, std::string())) {
    log.Debug(tag, "Unable to Initialize Instance");
    return false;
  }
  if (kind == ReportKind::JMStatus) log.Debug(tag, "Instance is not empty");

  SayStatusReport(log, tag, kind, jobId, jobType, code, clientId, clientName, errorText, errorCode);
  UpdatePatches::UpdateJMStatus message;
  FillStatusMessage(message, kind, jobId, jobType, code, number, clientId, clientName, errorText,
                    errorCode, flag);

  std::unique_ptr<CKwPatchesUpdateDBClient> worker = MakeMainhostWorker(instance);
  if (worker == nullptr) {
    log.DebugJob(tag, jobId, "Failed to allocate memory");
    return false;
  }

  bool sent = false;
  for (int attempt = 1; attempt <= kSendAttempts && !sent; ++attempt) {
    sent = worker->SendRequestToMH(&message);
    if (!sent) {
      log.DebugJob(tag, jobId, "Failed to update the job status. Retryng it..");
      kwclock::SleepSec(kRetryPauseSec);
    }
  }
  if (!sent) return false;

  if ((kind == ReportKind::Event && code == kEventBaseFilesTransferred) ||
      (kind == ReportKind::JMStatus && code == kStatusBaseFilesTransferred))
    log.DebugJob(tag, jobId,
                 "Transferring Base packages files has completed on Client [%s]. Installing File "
                 "System Core package.. ",
                 clientName.c_str());

  std::unique_ptr<CNMessageBase> answer;
  bool receivedOk = worker->ReceiveResponse(answer);
  if (!receivedOk || answer == nullptr) {
    log.DebugJob(tag, jobId, "Failed to receive the generic response");
    result = false;
  } else if (answer->getTagID() != kTagGenericResponse) {
    log.DebugJob(tag, jobId, "Received Unknown message.TagId %lu",
                 static_cast<unsigned long>(answer->getTagID()));
    result = false;
  } else if (answer->isSet(2, 2, kTagGenericResponse, 0x9cb015)) {
    int answerCode = static_cast<int>(
        static_cast<int32_t>(answer->getint64(2, 2, kTagGenericResponse, 0x9cb015)));
    if (answerCode != 0) {
      std::string answerText = answer->getstring(3, 3, kTagGenericResponse, 0xb7ecdf);
      log.DebugJob(tag, jobId, "Failed to update the job status. ErrorCode=%d, ErrorMsg=%s",
                   answerCode, answerText.c_str());
      result = false;
    }
  }
  return result;
}

}  // namespace

extern "C" bool fnKwUpdateDBJMStatusNew(int jobId, int jobType, int eventId, int number,
                                        int clientId, std::string clientName, std::string errorText,
                                        int errorCode, std::string instance, bool flag) {
  return ReportJobStatus(ReportKind::Event, jobId, jobType, eventId, number, clientId, clientName,
                         errorText, errorCode, instance, flag);
}

bool fnKwUpdateDBJMStatus(int jobId, int jobType, int jmStatus, int number, int clientId,
                          std::string clientName, std::string errorText, int errorCode,
                          std::string instance, bool flag) {
  return ReportJobStatus(ReportKind::JMStatus, jobId, jobType, jmStatus, number, clientId,
                         clientName, errorText, errorCode, instance, flag);
}

bool fnKWRestartServiceStatus(int result, std::string errorText, std::string clientName,
                              std::string instance, int number) {
  if (instance.empty()) return false;
  if (!KWPI_Focus::setFocus(instance)) return false;

  EvDebugFileInstance logInstance;
  EvDebug log(&logInstance);
  if (!log.initialize(&logInstance, kAutoInstallLogId, 0, false, std::string())) return false;
  ThLvlEvDebugFileInstance holder(&logInstance);

  if (result == 0)
    log.debug("Successfully restarted services on client [%s]", clientName.c_str());
  else
    log.debug("Failed to restart services on client [%s] with error [%s]", clientName.c_str(),
              errorText.c_str());

  UpdatePatches::RestartServices message;
  message.setint64(1, 1, kTagRestartServices, 0x9cb015, result);
  message.setstring(2, 2, kTagRestartServices, 0x36c059, errorText);
  message.setstring(4, 7, kTagRestartServices, 0xa12d3e, clientName);
  message.setint64(3, 6, kTagRestartServices, 0xe10a43, number);

  std::unique_ptr<CKwPatchesUpdateDBClient> worker = MakeMainhostWorker(instance);
  if (worker == nullptr) return false;
  return worker->SendRequestToMH(&message);
}
