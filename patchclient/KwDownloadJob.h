// Helpers of the software download job (CKwPatchesUpdateDBClient::
// DownloadFilesFromAkamai, KwDownloadJob.cpp): the progress thread of a
// release level's get phase, the file totals and listings of the check phase
// and the generic failure event. Declared here so that the tests reach them;
// nothing else in the library calls them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nPatchDownload/CPolicyProvider.h"
#include "nPatchDownload/DownloadResultMessages.h"
#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "platform/CMediaConfiguration.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"

namespace kwdownload {

// Event ids of the download job.
constexpr int kEvtGenericDownloadFailure = 0x44000001;

// The progress thread of one release level. Reports the total once, then,
// every second of the host clock, the files fetched since the last report
// (filesFetched gives the client's count so far) when that count grew,
// until the count reaches the total or quit is set; a final report carries
// the rest. The closing line ("All files has been downloaded ..." or "Quit
// signal received ...") counts the files of that final read, so a get phase
// that ends within a cycle is told as it ended. Every report goes to the
// job's status record (job id, client 0).
void KWDUpdateThreadFunc(const std::function<uint64_t()>& filesFetched, long long jobId,
                         volatile std::atomic<bool>* quit, unsigned long total,
                         nPatchDownload::IPatchEvent* events);

// The end of a get phase as its progress thread waits for it: Set wakes a
// thread that waits at once, so the job does not wait out the thread's pause.
class GetPhaseEnd {
 public:
  void Set();
  bool IsSet() const;
  // Waits hostMs of the host clock or until Set, whichever comes first.
  void WaitMs(int64_t hostMs);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_set = false;
};

// The same progress thread, ending with the get phase as soon as end is set.
void KWDGetPhaseProgress(const std::function<uint64_t()>& filesFetched, long long jobId,
                         GetPhaseEnd* end, unsigned long total,
                         nPatchDownload::IPatchEvent* events);

// The number of pending files of the four entry maps and of every name of
// the appliance sides.
unsigned long getTotalNumOfFiles(
    const nPatchDownload::tRetrievalEntryMap& packages,
    const nPatchDownload::tRetrievalEntryMap& packs,
    const nPatchDownload::tRetrievalEntryMap& updates,
    const nPatchDownload::tRetrievalEntryMap& appliancePatches,
    const std::vector<const nPatchDownload::tApplianceOutcomes*>& applianceFiles);

// Logs the pending files per side of one kind (nothing for an empty map).
void showFilesList(nPatchDownload::IPatchEvent& events,
                   const nPatchDownload::tRetrievalEntryMap& entries,
                   nPatchDownload::ePatchTypeSupported kind);

// Records 0x44000001 (job status 2) unless an event is recorded already.
void setGenericDownloadError(nPatchDownload::IPatchEvent& events);

// Display name of a retrieval kind.
const char* KindName(int kind);

// The media source of a download path: its leading scheme ("http://" or
// "https://", in any case) gives the protocol, the rest is the server path.
// False (outputs unchanged) for any other scheme, none, or nothing after it.
bool DownloadSourceOf(const std::string& path, nPatchDownload::eProtocolType& protocol,
                      std::string& serverPath);

// The software-cache root a download request names: the cache host's root,
// for caller type 2 cut just before its first "KWMedia" (and one trailing
// separator removed). It must be this host's software-cache root, as the
// job holds it (softwareCache: HoldCacheRootSetting where the job starts),
// or a folder inside it once "..", "." and links are resolved; root then
// gets the resolved path (for lines) and turned the gate's turning of it:
// the software-cache root held and the root's place below it, from which
// the job reaches and holds its root (never by the text again). False (the
// job then writes nothing) when the result is empty, not an absolute path
// or outside this host's software cache; why (when given) gets the reason
// and root the path as cut.
bool CacheRootOf(const kwhost::RootHold& softwareCache, const std::string& requested,
                 int64_t callerType, std::string& root, kwhost::Turned& turned,
                 std::string* why = nullptr);

// The job's cache root, reached from the software-cache root its gate held
// (turned, as CacheRootOf gives it; made below it when missing) and held as
// a root of its own: the handle reached there is the root (its path is never
// opened again), its name the root's name, so that its reaches below it
// start from it and its links are resolved from it. held is left as it was
// when the root cannot be reached (the error).
CTqError HoldCacheRoot(const kwhost::Turned& turned, std::shared_ptr<kwfolder::Folder>& held);

// The release levels of a target, in the order of its OS entries: an
// entry's maintenance release when it has both number and transaction id,
// (0, 0) when it has none, nothing when it lacks either; each level once.
std::vector<UpdatePatches::UpdatePack> ReleaseLevelsOf(const UpdatePatches::FRConfig& target,
                                                       nPatchDownload::IPatchEvent& events);

// The OSes of a target that belong to a release level (only the
// maintenance-release number is compared) and their package ids: an entry
// that lists package ids gets them plus the always-needed package (1902
// UNIX, 11000 Windows); one without gets the empty set (all packages).
void SelectLevelOSes(const UpdatePatches::FRConfig& target, const UpdatePatches::UpdatePack& level,
                     std::set<int>& oses, std::map<int, std::set<int> >& packageIds,
                     nPatchDownload::IPatchEvent& events);

}  // namespace kwdownload
