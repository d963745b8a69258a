// The running download job as the retrieval code sees it.
//
// The retrieval code asks two things of the job: whether it must stop and
// which job it is. A job stops when its job controller reports a quit request
// or when a quit request for its id was recorded in this process (the job
// quit-flag map of the request entry). Progress reports are accepted and
// dropped: the download job reports progress through its own progress
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "nPatchDownload/RetrievalInterfaces.h"

class KWJobCtrlClient;

namespace nPatchDownload {

class IPatchEvent;

class CPatchJobObjectClient : public IPatchJobObject {
 public:
  // The sink and the controller belong to the download job and outlive the
  // object. The job id is kept whole (64 bits).
  CPatchJobObjectClient(IPatchEvent& events, KWJobCtrlClient& controller, uint64_t jobId);
  ~CPatchJobObjectClient() override;

  void AddFilesDownloaded(uint32_t count) override;
  int SendUpdateToJM() override;  // 1
  void SetTotalFilesToDownload(uint64_t count) override;
  void AddSizeOfFilesDownloaded(int64_t bytes) override;
  int SetPendingCause(int cause) override;  // 0
  IPatchJobObject& operator<<(const std::string& text) override;
  IPatchJobObject& operator<<(int value) override;
  // The controller first; without a quit there, the job's quit-flag entry.
  // Safe to call from any thread.
  bool CheckQuitFlag() override;
  uint64_t GetJobId() override;

 private:
  IPatchEvent& m_events;
  KWJobCtrlClient& m_controller;
  const uint64_t m_jobId;
};

}  // namespace nPatchDownload
