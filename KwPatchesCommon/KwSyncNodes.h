// The entries of sync transfer lists and the remote sides they go to:
// what the per-job maps store and the pooled transfer engine consumes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/FullVersion.h"

// The send state of one file that several sides of a remote machine share:
// unsent, in flight (one worker sends it; the others wait) or sent. Every copy
// of the file's fileNode holds the same state.
class KwSharedFileState {
 public:
  enum Phase { kUnsent = 0, kInFlight = 1, kSent = 2 };

  Phase Get();
  // Waits while another worker sends the file, then claims it. Returns the
  // phase seen: kUnsent means this caller now holds the file (in flight) and
  // must call Finish; kSent means it is already on the remote machine;
  // kInFlight means keepWaiting said stop before the other sender finished.
  // keepWaiting is asked about every 100 ms of real time.
  template <class KeepWaiting>
  Phase Claim(KeepWaiting keepWaiting);
  // Ends a claim: sent or back to unsent, and wakes the waiters.
  void Finish(bool sent);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Phase m_phase = kUnsent;
};

// One entry of a sync transfer list.
class fileNode {
 public:
  fileNode() = default;
  explicit fileNode(std::string filePath, int32_t fileState = 0,
                    std::shared_ptr<KwSharedFileState> shared = nullptr)
      : state(fileState), path(std::move(filePath)), lock(std::move(shared)) {}

  // Equal paths (exact); state and lock are not compared.
  bool operator==(const fileNode& other) const { return path == other.path; }
  bool operator!=(const fileNode& other) const { return !(*this == other); }
  // In a shared delta list: the file is already on the remote machine.
  bool IsSent() const { return lock && lock->Get() == KwSharedFileState::kSent; }

  // 0: ordinary entry. In a side's transfer list, 1 marks a file that the
  // version's shared delta list also holds.
  int32_t state = 0;
  // Path relative to the source folder of the copy.
  std::string path;
  // The send state shared by every copy of the node; null when the file is
  // not shared.
  std::shared_ptr<KwSharedFileState> lock;
};

template <class KeepWaiting>
KwSharedFileState::Phase KwSharedFileState::Claim(KeepWaiting keepWaiting) {
  std::unique_lock<std::mutex> lk(m_mutex);
  while (m_phase == kInFlight) {
    if (!keepWaiting()) return kInFlight;
    m_changed.wait_for(lk, std::chrono::milliseconds(100));
  }
  if (m_phase == kSent) return kSent;
  m_phase = kInFlight;
  return kUnsent;
}

namespace nPatchDownload {

// One remote side of a sync.
class RCSyncSide {
 public:
  RCSyncSide() = default;
  // The version is copied into a shared object that every copy of the side
  // holds.
  RCSyncSide(std::string clientName, const FullVersion& syncVersion, int32_t os);
  RCSyncSide(std::string clientName, std::shared_ptr<const FullVersion> syncVersion, int32_t os);

  // Version (compare type 3), then OS id, then client name. A side without a
  // version orders before every side with one.
  bool operator<(const RCSyncSide& other) const;
  // The version as formatted_str(4) ("" without a version).
  std::string VersionText() const;

  std::string client;                          // mangled host name of the remote machine
  std::shared_ptr<const FullVersion> version;  // release level synced on this side
  int32_t osId = 0;                            // OS id of the side
};

}  // namespace nPatchDownload
