// The two ends of a request that this machine sends to the Mainhost on its
// own account (exported service functions): the Mainhost's mangled host
// name, this machine's host name and its platform type, read from the
// registry, the worker object made from them and the check of the answer
// that the worker receives.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMakeUnique.h"

namespace kwmh {

// Job id of log lines of work that belongs to no job.
constexpr long long kNoJob = -123456;
// Log id of the library's own log ("AutoInstall").
constexpr unsigned int kAutoInstallLogId = 0x719c66e9;

struct MainhostPeers {
  char mainhost[KW_TEXT_BUFFER_SIZE];
  char localHost[KW_TEXT_BUFFER_SIZE];
  int localPlatformType = 0;
};

// 1, 2 or 4 for the first of the bits 0x1, 0x2, 0x4 of the platform type,
// else 0.
inline int LocalPlatformType(const KWPlatformInfo& platform) {
  int type = platform.getKWPlatformType();
  if (type & 0x1) return 1;
  if (type & 0x2) return 2;
  if (type & 0x4) return 4;
  return 0;
}

// The results of the two name look-ups are not tested: an unknown Mainhost
// shows as a failed send.
inline void FindMainhostPeers(const KWPlatformInfo& platform, MainhostPeers& peers) {
  std::memset(peers.mainhost, 0, sizeof(peers.mainhost));
  std::memset(peers.localHost, 0, sizeof(peers.localHost));
  platform.findMainhostHostNameMangled(peers.mainhost, sizeof(peers.mainhost));
  platform.getClientHostName(platform.getPhysicalMachine(), peers.localHost,
                             sizeof(peers.localHost));
  peers.localPlatformType = LocalPlatformType(platform);
}

// A worker object towards the Mainhost (peer platform type 1, no session,
// job id 0); null when it cannot be allocated.
inline std::unique_ptr<CKwPatchesUpdateDBClient> MakeMainhostWorker(const MainhostPeers& peers,
                                                                    bool loadReleases) {
  return kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
      KWPI_Focus::getFocus().c_str(), peers.localHost, peers.localPlatformType, peers.mainhost, 1,
      nullptr, 0, nullptr, 0, loadReleases);
}

// A worker object towards the Mainhost named in the registry of the
// platform's instance; null when it cannot be allocated.
inline std::unique_ptr<CKwPatchesUpdateDBClient> MakeMainhostWorker(const KWPlatformInfo& platform,
                                                                    bool loadReleases) {
  MainhostPeers peers;
  FindMainhostPeers(platform, peers);
  return MakeMainhostWorker(peers, loadReleases);
}

// Receives the Mainhost's answer to a request sent on the worker and checks
// that it is the expected message. On failure (receiveFailure when nothing
// came, the tag of anything else) it logs at level 0 and answer stays empty.
inline bool ReceiveMainhostAnswer(CKwPatchesUpdateDBClient& worker, uint32_t expectedTag,
                                  EvDebug& log, const char* tag, long long jobId,
                                  const char* receiveFailure,
                                  std::unique_ptr<CNMessageBase>& answer) {
  answer.reset();
  std::unique_ptr<CNMessageBase> received;
  bool receivedOk = worker.ReceiveResponse(received);
  if (!receivedOk || received == nullptr) {
    log.DebugLvl(tag, 0, jobId, "%s", receiveFailure);
    return false;
  }
  if (received->getTagID() != expectedTag) {
    log.DebugLvl(tag, 0, jobId, "Received Unknown message.TagId %lu",
                 static_cast<unsigned long>(received->getTagID()));
    return false;
  }
  answer = std::move(received);
  return true;
}

// Sends a request on the worker and receives the Mainhost's answer, the
// expected message; each failure is logged at level 0 (sendFailure,
// receiveFailure or the tag of another message) and leaves answer empty.
inline bool AskMainhost(CKwPatchesUpdateDBClient& worker, CNMessageBase& request,
                        uint32_t expectedTag, EvDebug& log, const char* tag, long long jobId,
                        const char* sendFailure, const char* receiveFailure,
                        std::unique_ptr<CNMessageBase>& answer) {
  answer.reset();
  if (!worker.SendRequestToMH(&request)) {
    log.DebugLvl(tag, 0, jobId, "%s", sendFailure);
    return false;
  }
  return ReceiveMainhostAnswer(worker, expectedTag, log, tag, jobId, receiveFailure, answer);
}

// Opens the library's log on this thread, makes the platform
// (makePlatform()) and a worker towards the Mainhost named in its registry,
// and runs call(log, platform, worker); failed when the log cannot be opened
// or the worker cannot be allocated.
template <typename Result, typename MakePlatform, typename Call>
Result WithMainhostWorker(Result failed, MakePlatform makePlatform, Call call) {
  EvDebugFileInstance fileInstance;
  EvDebug log(&fileInstance);
  if (!log.initialize(&fileInstance, kAutoInstallLogId, 0, false, std::string())) return failed;
  ThLvlEvDebugFileInstance holder(&fileInstance);

  KWPlatformInfo platform = makePlatform();
  std::unique_ptr<CKwPatchesUpdateDBClient> worker = MakeMainhostWorker(platform, true);
  if (!worker) return failed;
  return call(log, platform, *worker);
}

}  // namespace kwmh
