// The origin gate of XML requests: on the Mainhost only requests whose peer
// is the Mainhost itself are served; elsewhere every request passes this
// gate (the handlers apply their own trust checks).
#include "patchclient/CKwPatchesUpdateDBClient.h"

bool CKwPatchesUpdateDBClient::CheckIfReqFromLocalForMH(CKwNetwork* session, bool& local) {
  const char* tag = "[checkIfReqFromLocalMH]";
  long long job = static_cast<long long>(m_jobId);

  local = false;
  if (session == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input session cannot be empty");
    return false;
  }
  KWPlatformInfo platform;
  if ((platform.getKWPlatformType() & 0x1) == 0) {
    m_evDebug.DebugLvl(tag, 10, job, "Local client is not MH, skipping check.");
    local = true;
    return true;
  }
  if (session->IsPeerMH()) {
    m_evDebug.DebugLvl(tag, 10, job, "XML request comes from local MH");
    local = true;
  } else {
    m_evDebug.DebugLvl(tag, 1, job, "XML request does not come from local MH");
  }
  return true;
}
