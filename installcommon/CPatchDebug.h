// The event sink of one download job: logs through its own platform logger
// and keeps the one job error that the job will report, under a lock, since
// the job's worker threads report errors too.
#pragma once

#include <mutex>

#include "installcommon/IPatchEvent.h"

namespace nPatchDownload {

class CPatchDebug : public IPatchEvent {
 public:
  // A logger without a log-file instance, not initialised.
  CPatchDebug();
  // A copy of the given logger.
  explicit CPatchDebug(EvDebug debug);
  // A logger initialised on the instance (the call's own copy) for the log
  // name's log and the job.
  CPatchDebug(EvDebugFileInstance instance, const char* logName, long jobId);
  ~CPatchDebug() override;

  void debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void debugLvl(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void debugLvl(int level, long jobId, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void DebugJob(const char* tag, long jobId, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void DebugJob(int level, const char* tag, long jobId, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void Debug(const char* tag, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void DebugLvl(const char* tag, int level, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void DebugLvl(const char* tag, int level, long jobId, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  EvDebug* GetEvDebug() override;
  void InfoEvent(int eventId, long jobId, int severity) override;
  void MajorEvent(int eventId, long jobId, int severity) override;
  // Replaces the recorded error (id, status and details) entirely; the last call wins.
  void SetSpecificError(int msgId, KWJobStatus status, tErrorDetailsQueue* details) override;
  // Copies out the recorded error; the sink keeps it.
  void GetErrorDetails(int& msgId, KWJobStatus& status, tErrorDetailsQueue& details) override;
  // True when an error with a message id other than 0 is recorded (read without the lock).
  bool IsSpecificErrorSet() override;

 private:
  EvDebug m_debug;
  int m_msgId;
  tErrorDetailsQueue m_errorDetails;
  KWJobStatus m_jobStatus;
  std::mutex m_errorLock;
};

}  // namespace nPatchDownload
