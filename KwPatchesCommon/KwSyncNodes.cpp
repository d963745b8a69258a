// The send state shared by the copies of one file, and the remote sides of
// a sync.
#include "KwPatchesCommon/KwSyncNodes.h"

// ---------------------------------------------------------------------------
// KwSharedFileState

KwSharedFileState::Phase KwSharedFileState::Get() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_phase;
}

void KwSharedFileState::Finish(bool sent) {
  {
    // The phase changes under the mutex that Claim tests it with, so a waiter cannot miss the
    // change between its test and its wait. After Finish(false) the next one through Claim finds
    // kUnsent and takes the file over.
    std::lock_guard<std::mutex> lk(m_mutex);
    m_phase = sent ? kSent : kUnsent;
  }
  m_changed.notify_all();
}

namespace nPatchDownload {

// ---------------------------------------------------------------------------
// RCSyncSide

RCSyncSide::RCSyncSide(std::string clientName, const FullVersion& syncVersion, int32_t os)
    : client(std::move(clientName)),
      version(std::make_shared<const FullVersion>(syncVersion)),
      osId(os) {}

RCSyncSide::RCSyncSide(std::string clientName, std::shared_ptr<const FullVersion> syncVersion,
                       int32_t os)
    : client(std::move(clientName)), version(std::move(syncVersion)), osId(os) {}

bool RCSyncSide::operator<(const RCSyncSide& other) const {
  if (!version || !other.version) {
    // With just one version missing, the side without it comes first; with both missing, the OS id
    // and client name decide.
    if (version || other.version) return !version;
  } else {
    // Versions compare by value, so sides that hold separate but equal version objects are still
    // one map key.
    int c = version->Compare(*other.version, CT_FULL);
    if (c != 0) return c < 0;
  }
  if (osId != other.osId) return osId < other.osId;
  return client < other.client;
}

std::string RCSyncSide::VersionText() const {
  return version ? version->formatted_str(VFMT_TOKEN) : std::string();
}

}  // namespace nPatchDownload
