// CPatchJobObjectClient: the running download job as the retrieval code sees
// it (its id and its quit check); progress calls are accepted and dropped.
#include "nPatchDownload/CPatchJobObjectClient.h"

#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"

namespace nPatchDownload {

CPatchJobObjectClient::CPatchJobObjectClient(IPatchEvent& events, KWJobCtrlClient& controller,
                                             uint64_t jobId)
    : m_events(events), m_controller(controller), m_jobId(jobId) {}

CPatchJobObjectClient::~CPatchJobObjectClient() {}

void CPatchJobObjectClient::AddFilesDownloaded(uint32_t) {}

int CPatchJobObjectClient::SendUpdateToJM() {
  return 1;
}

void CPatchJobObjectClient::SetTotalFilesToDownload(uint64_t) {}

void CPatchJobObjectClient::AddSizeOfFilesDownloaded(int64_t) {}

int CPatchJobObjectClient::SetPendingCause(int) {
  return 0;
}

IPatchJobObject& CPatchJobObjectClient::operator<<(const std::string&) {
  return *this;
}

IPatchJobObject& CPatchJobObjectClient::operator<<(int) {
  return *this;
}

bool CPatchJobObjectClient::CheckQuitFlag() {
  if (m_controller.checkQuitFlag() != 0) return true;
  // The quit-flag map is locked for readers and writers alike.
  static_assert(sizeof(unsigned long) >= sizeof(uint64_t), "job ids are 64-bit");
  return checkQuitFlagForJob(static_cast<unsigned long>(m_jobId));
}

uint64_t CPatchJobObjectClient::GetJobId() {
  return m_jobId;
}

}  // namespace nPatchDownload
