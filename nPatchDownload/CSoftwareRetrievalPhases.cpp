// The check and get phases of the orchestrator.
//
// Each phase starts the work of every version and side of a kind on the
// check-file pool, waits until every task it queued has ended, and only then
// reads the sides' lists and statuses. The locks, lists and free-space figure
// the tasks use belong to one kind's phase state, which is dropped only after
// that wait, on every path out of the kind.

#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "nPatchDownload/CComponentsRetrieval.h"
#include "installcommon/CPatchInstallCommon.h"
#include "nPatchDownload/CSoftwareRetrieval.h"
#include "installcommon/IPatchEvent.h"
#include "platform/CTqFile.h"
#include "platform/KwSafePath.h"

namespace nPatchDownload {

namespace {

const char* OSName(int osId) {
  const char* name = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  return name != nullptr ? name : "unknown";
}

// The name of a pending update: the path after its last "/" and before its
// last ".".
std::string UpdateName(std::string path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) path = path.substr(slash + 1);
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

int LoadStatus(const int32_t& status) {
  return __atomic_load_n(&status, __ATOMIC_SEQ_CST);
}
void StoreStatus(int32_t& status, int value) {
  __atomic_store_n(&status, value, __ATOMIC_SEQ_CST);
}

// Waits on the pool at every exit of a kind's phase, so that no task
// outlives the state declared after it.
class JoinOnExit {
 public:
  JoinOnExit(IPatchThreadPool& pool, IPatchJobObject& job) : m_pool(pool), m_job(job) {}
  ~JoinOnExit() {
    if (m_armed) m_pool.JoinAll(&m_job);
  }
  // The phase's own join; later exits need none.
  int Join() {
    m_armed = false;
    return m_pool.JoinAll(&m_job);
  }

 private:
  IPatchThreadPool& m_pool;
  IPatchJobObject& m_job;
  bool m_armed = true;
};

// A join that waited for every task succeeded, whether or not the job was
// told to quit meanwhile (the verdict pass reports the quit).
bool JoinFailed(int rc) {
  return rc != 0 && rc != kPoolErrJobKilled;
}

// The sides a retrieval object serves.
std::set<tRetrievalSide> SidesOf(IComponentsRetrieval& retrieval) {
  std::set<tRetrievalSide> sides;
  retrieval.GetRetrievalSides(sides);
  return sides;
}

// Removes a job's private folder when the scope that made it ends; a folder
// that stays is said, and the job goes on.
struct RemoveOnExit {
  JobPrivateFolder& folder;
  IPatchEvent& events;
  const char* tag;
  ~RemoveOnExit() { folder.RemoveLeavingSaid(events, tag); }
};

// Whether some retrieval object of the kind fetched the file name.
bool FetchedByAny(tRetrievalMap& retrievals, const std::string& name) {
  bool fetched = false;
  for (auto& other : retrievals) {
    auto* owner = dynamic_cast<CComponentsRetrieval*>(other.second.get());
    if (owner != nullptr && owner->WasFetched(name)) fetched = true;
  }
  return fetched;
}

}  // namespace

// ---------------------------------------------------------------------------
// Check phase

int CSoftwareRetrieval::CalculatePendingIncrementalFiles(tRetrievalEntryMap& packages,
                                                         tRetrievalEntryMap& cuPacks,
                                                         tRetrievalEntryMap& updates,
                                                         tRetrievalEntryMap&,
                                                         tApplianceFilesMap& applianceFiles) {
  const char* tag = "CalculatePendingIncrementalFiles";
  resetAllFlags();
  // The package descriptions of the sides are read ahead while the appliance
  // and seed files are seen to; the check of a side then finds them decoded.
  // Not in a log of detail (level 2 and up): there a description found in
  // the parse cache gives other lines than one decoded, and such a log keeps
  // the lines of each decode where the check reads the file.
  EvDebug* detail = m_event.GetEvDebug();
  if (detail == nullptr || detail->GetDebugLevel() < 2)
    for (auto& item : m_packagesRetrievals) item.second->StartReadingDescriptionsAhead();
  int rc = calculatePendingApplianceFiles(applianceFiles);
  m_event.DebugLvl(tag, 2, "Return code from calculatePendingApplianceFiles = [%d]", rc);
  if (rc != 0) return rc;
  rc = calculatePendingIncrementalFiles(kPatchTypePackages, packages);
  if (rc == 0) rc = calculatePendingIncrementalFiles(kPatchTypeCUPacks, cuPacks);
  if (rc == 0) rc = calculatePendingIncrementalFiles(kPatchTypeUpdates, updates);
  // Only the check tasks read the pending names, and every kind's tasks have
  // been joined: the names give their room back before the get phase.
  std::set<std::string>().swap(m_pendingFileNames);
  if (rc != 0) return rc;

  EvDebug* log = m_event.GetEvDebug();
  if (log == nullptr || log->GetDebugLevel() <= 1) return 0;
  struct Listing {
    const char* title;
    tRetrievalEntryMap* entries;
    bool byListedName;  // updates go by their listed name
  } listings[] = {
      {"Package files pending retrieval for OS [%s] and SP[V%d %s]:", &packages, false},
      {"Maintenance Release files pending retrieval for OS [%s] and SP[V%d %s]:", &cuPacks, false},
      {"Update files pending retrieval for OS [%s] and SP[V%d %s]:", &updates, true},
  };
  for (const Listing& listing : listings) {
    long long number = 1;
    for (auto& item : *listing.entries) {
      m_event.debug(listing.title, OSName(item.first.osId), item.first.version.Get(0),
                    item.first.version.formatted_str(6).c_str());
      const std::vector<tListedFile>& files = item.second.m_allFiles;
      for (const uint32_t position : item.second.m_pendingPositions)
        if (position < files.size())
          m_event.debug("%lld. [%s]", number++,
                        PendingName(files[position], listing.byListedName).c_str());
    }
  }
  long long number = 1;
  for (auto& side : applianceFiles) {
    m_event.debug(
        "Appliance files pending retrieval for OS [%s] and SP[V%d %s]:", OSName(side.first.osId),
        side.first.version.Get(0), side.first.version.formatted_str(6).c_str());
    for (auto& os : side.second.osFiles)
      for (const UpdatePatches::BinaryV11& file : os.second.m_pendingFiles)
        m_event.debug("%lld. [%s]", number++, file.getRelativePath().c_str());
  }
  return 0;
}

int CSoftwareRetrieval::calculatePendingIncrementalFiles(const ePatchTypeSupported& kind,
                                                         tRetrievalEntryMap& entries) {
  const char* tag = "calculatePendingIncrementalFiles";
  const char* kindName = getComponentsType(kind);
  tRetrievalMap& retrievals = getSupportedRetrievals(kind);

  uint64_t freeKB = 0;
  int rc = measureCacheFreeSpace(tag, freeKB);
  if (rc != 0) return rc;

  // The kind's phase state; the tasks use it until the join below.
  std::map<tRetrievalSide, std::vector<tListedFile> > allFiles;
  std::map<tRetrievalSide, uint64_t> processed;
  std::map<tRetrievalSide, std::mutex> pendingLocks;
  std::map<tRetrievalSide, std::mutex> processedLocks;
  std::mutex freeSpaceLock;
  std::mutex pendingNameLock;
  tSyncBigInteger freeSpace(freeSpaceLock, freeKB);
  tSyncStringSet pendingNames(pendingNameLock, m_pendingFileNames);
  JoinOnExit join(m_checkFilePool, m_jobObject);

  int last = 0;
  for (auto& item : retrievals) {
    const FullVersion& version = item.first;
    m_event.Debug(tag, "Start CheckFile Mode for [%s] %s", version.formatted_str(6).c_str(),
                  kindName);
    rc = updatePackagesAndUpdatesInDB(item.second, version);
    if (rc != 0) return rc;  // joined on the way out
    for (const tRetrievalSide& side : SidesOf(*item.second)) {
      tRetrievalEntry& entry = entries[side];
      tSyncPendingList pending(pendingLocks[side], entry.m_pendingPositions);
      tSyncBigInteger done(processedLocks[side], processed[side]);
      rc =
          item.second->ComputeFilesPendingDownload(side, pending, done, allFiles[side], freeSpace,
                                                   entry.m_bModified, pendingNames, entry.m_status);
      last = rc;
      if (rc == 0) continue;
      if (rc == kSwErrJobStopped) break;
      // Only this side fails; the other sides and OSes go on.
      m_event.Debug(tag,
                    "Computing files pending download for [%s:%d] in %s failed with error code "
                    "[%d], marking it invalid",
                    version.formatted_str(4).c_str(), side.osId, kindName, rc);
      StoreStatus(entry.m_status, rc);
    }
  }
  // Every description the clean-ups read is in place: their walks of the
  // cache run beside the check tasks.
  if (last != kSwErrJobStopped)
    for (auto& item : retrievals)
      for (const tRetrievalSide& side : SidesOf(*item.second))
        if (LoadStatus(entries[side].m_status) == 0) item.second->StartCleanupListing(side);

  rc = join.Join();
  if (JoinFailed(rc)) m_event.Debug(tag, "Failed to join the threads with error code [%d]", rc);

  // Each side's list moves to its entry (a side met again keeps what it got).
  std::set<tRetrievalSide> listed;
  rc = forEachSideUntilQuit(
      retrievals, tag,
      [&](const FullVersion& version, IComponentsRetrieval&, const tRetrievalSide& side) {
        tRetrievalEntry& entry = entries[side];
        if (listed.insert(side).second) {
          entry.m_allFiles = std::move(allFiles[side]);
          // The room the check kept for files that turned out not pending,
          // when that is most of it: giving it back copies the list, and the
          // copy holds the old and the new room at once.
          if (entry.m_pendingPositions.size() < entry.m_pendingPositions.capacity() / 2)
            entry.m_pendingPositions.shrink_to_fit();
        }
        return checkVerdictOfSide(kind, version, side, entry, processed[side]);
      });
  if (rc != 0) return rc;
  // A failed side is marked in its entry; only a stop ends the phase.
  return last == kSwErrJobStopped ? kSwErrJobStopped : 0;
}

int CSoftwareRetrieval::forEachSideUntilQuit(tRetrievalMap& retrievals, const char* tag,
                                             const tSideVisit& visit) {
  for (auto& item : retrievals) {
    for (const tRetrievalSide& side : SidesOf(*item.second)) {
      if (m_jobObject.CheckQuitFlag()) {
        recordInterrupted(tag);
        return kSwErrJobStopped;
      }
      const int rc = visit(item.first, *item.second, side);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int CSoftwareRetrieval::checkVerdictOfSide(const ePatchTypeSupported& kind,
                                           const FullVersion& version, const tRetrievalSide& side,
                                           tRetrievalEntry& entry, uint64_t done) {
  const char* tag = "calculatePendingIncrementalFiles";
  const char* kindName = getComponentsType(kind);
  const std::string versionText = version.formatted_str(4);
  const int status = LoadStatus(entry.m_status);
  if (status == 0 && done != entry.m_allFiles.size()) {
    m_event.Debug(tag,
                  "There are [%llu] files needs to be computed but only [%llu] are processed, "
                  "marking Side [%s:%s] invalid",
                  static_cast<unsigned long long>(entry.m_allFiles.size()),
                  static_cast<unsigned long long>(done), versionText.c_str(), OSName(side.osId));
    StoreStatus(entry.m_status, kSwErrCheckIncomplete);
  } else if (status == kSwErrCacheFull) {
    m_event.Debug(tag, "Not enough space left, the job will fail");
    return kSwErrCacheFull;
  } else if (status != 0) {
    m_event.DebugLvl(tag, 8, "Ignore status code [%d] on Side [%s:%s]", status, versionText.c_str(),
                     OSName(side.osId));
  }
  if (entry.m_pendingPositions.empty()) return 0;
  if (kind == kPatchTypeUpdates) {
    m_event.Debug(tag, "Updates files pending download for OS [%s]:", OSName(side.osId));
    std::string names;
    for (const uint32_t position : entry.m_pendingPositions)
      if (position < entry.m_allFiles.size())
        names += UpdateName(PendingName(entry.m_allFiles[position], true)) + ", ";
    m_event.Debug(tag, "[%s]", names.c_str());
  }
  m_event.Debug(tag, "There are [%llu] %s files pending download for [%s:%s]",
                static_cast<unsigned long long>(entry.m_pendingPositions.size()), kindName,
                versionText.c_str(), OSName(side.osId));
  if (kind == kPatchTypeUpdates) {
    if (entry.m_bModified)
      m_event.DebugLvl(tag, 8, "Existing updates will be re-downloaded for [%s:%s]",
                       versionText.c_str(), OSName(side.osId));
    else
      m_event.Debug(tag, "Only new updates files will be downloaded for [%s:%s]",
                    versionText.c_str(), OSName(side.osId));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Get phase

int CSoftwareRetrieval::GetIncrementalFile(tRetrievalEntryMap& packages,
                                           tRetrievalEntryMap& cuPacks, tRetrievalEntryMap& updates,
                                           tRetrievalEntryMap&,
                                           tApplianceFilesMap& applianceFiles) {
  int rc = getIncrementalFile(kPatchTypePackages, packages, packages, cuPacks);
  if (rc == 0) rc = getIncrementalFile(kPatchTypeCUPacks, cuPacks, packages, cuPacks);
  if (rc == 0) rc = getIncrementalFile(kPatchTypeUpdates, updates, packages, cuPacks);
  if (rc != 0) return rc;
  rc = getOSAppliancePatches(applianceFiles);
  if (rc != 0) return rc;
  if (m_policy.IsCopy()) {
    std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*> loose;
    m_policy.GetCUPacksInLooseUpdates(loose);
    for (auto& item : loose) processExistingCUs(item.first.osId, item.first.version);
  }
  return 0;
}

int CSoftwareRetrieval::getIncrementalFile(const ePatchTypeSupported& kind,
                                           tRetrievalEntryMap& entries,
                                           tRetrievalEntryMap& packages,
                                           tRetrievalEntryMap& cuPacks) {
  const char* tag = "getIncrementalFile";
  std::string baseFolder;
  int rc = m_dataManager.GetBaseFolder(baseFolder);
  if (rc != 0) return rc;
  uint64_t freeKB = 0;
  rc = measureCacheFreeSpace(tag, freeKB);
  if (rc != 0) return rc;
  JobPrivateFolder made;
  rc = makeJobTempFolder(tag, made);
  if (rc != 0) return rc;
  RemoveOnExit tempFolder{made, m_event, tag};

  // The kind's phase state; the tasks use it until the join below. One lock
  // guards the free space that every side's tasks lower.
  std::map<tRetrievalSide, std::mutex> retrievalLocks;
  std::mutex freeSpaceLock;
  tSyncBigInteger freeSpace(freeSpaceLock, freeKB);
  JoinOnExit join(m_checkFilePool, m_jobObject);
  int last =
      startGetOfSides(kind, entries, packages, cuPacks, baseFolder, freeSpace, retrievalLocks);

  rc = join.Join();
  const bool joined = !JoinFailed(rc);
  if (!joined) m_event.Debug(tag, "Cannot join the threads with error code [%d]", rc);

  // The verdict on each side comes before any clean-up: a side whose get was
  // stopped (a quit, a failed wait, a refused dispatch) still reads 0 until
  // here, and its clean-up would remove what the incomplete side still needs.
  std::set<tRetrievalSide> incomplete;
  rc = markIncompleteSides(kind, entries, incomplete);
  if (rc != 0) return rc;
  if (joined) runPostGetOperations(kind, entries, last);
  return getInstallerFilesOfSides(kind, entries, incomplete, baseFolder, last);
}

int CSoftwareRetrieval::makeJobTempFolder(const char* tag, JobPrivateFolder& folder) {
  // A private temporary folder for this job's get (never one shared with
  // another job).
  std::string tempParent;
  kwfolder::Folder held;
  EvDebug fallback(nullptr);
  int rc = CPatchInstallCommon::CreateTempFolder("CopySoftware", tempParent, held,
                                                 LogOrFallback(m_event, fallback), false);
  if (rc != 0) return rc;
  if (!folder.Make(held, "job" + std::to_string(m_jobObject.GetJobId()) + ".")) {
    m_event.Debug(tag, "Cannot create a temporary folder under [%s]", tempParent.c_str());
    return kSwErrNotFound;
  }
  return 0;
}

int CSoftwareRetrieval::startGetOfSides(const ePatchTypeSupported& kind,
                                        tRetrievalEntryMap& entries, tRetrievalEntryMap& packages,
                                        tRetrievalEntryMap& cuPacks, const std::string& baseFolder,
                                        tSyncBigInteger& freeSpace,
                                        std::map<tRetrievalSide, std::mutex>& retrievalLocks) {
  const char* tag = "getIncrementalFile";
  const char* kindName = getComponentsType(kind);
  tSyncBigInteger fileCounter(m_filesLock, m_filesDownloaded);
  tSyncBigInteger byteCounter(m_bytesLock, m_bytesDownloaded);
  int last = 0;
  for (auto& item : getSupportedRetrievals(kind)) {
    const std::string versionText = item.first.formatted_str(4);
    m_event.Debug(tag, "Start GetFile Mode for [%s] %s", versionText.c_str(), kindName);
    for (const tRetrievalSide& side : SidesOf(*item.second)) {
      auto found = entries.find(side);
      if (found == entries.end()) {
        m_event.Debug(tag, "Current Side [%s:%s] is not valid", versionText.c_str(),
                      OSName(side.osId));
        continue;
      }
      tRetrievalEntry& entry = found->second;
      if (LoadStatus(entry.m_status) != 0) {
        m_event.Debug(tag,
                      "Current Side [%s:%d] failed in checking incremental files, skipping get "
                      "file mode.",
                      versionText.c_str(), side.osId);
        continue;
      }
      if (kind == kPatchTypeUpdates && m_policy.IsDownload()) {
        auto media = packages.find(side);
        if (media == packages.end() || LoadStatus(media->second.m_status) != 0) {
          m_event.Debug(tag,
                        "DVD for current Side [%s:%s] is not valid, skipping get file for its "
                        "Updates.",
                        versionText.c_str(), OSName(side.osId));
          continue;
        }
      }
      tSyncBigInteger retrieved(retrievalLocks[side], entry.m_retrievedCount);
      const int rc = item.second->GetComponentFiles(
          side, baseFolder, freeSpace, entry.m_pendingPositions, entry.m_allFiles, retrieved,
          fileCounter, byteCounter, packages, cuPacks, entry.m_status, m_policy.IsCopy());
      last = rc;
      if (rc != 0) {
        m_event.Debug(tag, "Getting files for [%s] %s failed with error code [%d]",
                      versionText.c_str(), kindName, rc);
        break;
      }
    }
  }
  return last;
}

int CSoftwareRetrieval::markIncompleteSides(const ePatchTypeSupported& kind,
                                            tRetrievalEntryMap& entries,
                                            std::set<tRetrievalSide>& incomplete) {
  const char* tag = "getIncrementalFile";
  tRetrievalMap& retrievals = getSupportedRetrievals(kind);
  return forEachSideUntilQuit(
      retrievals, tag,
      [&](const FullVersion& version, IComponentsRetrieval& retrieval, const tRetrievalSide& side) {
        const std::string versionText = version.formatted_str(4);
        tRetrievalEntry& entry = entries[side];
        const int status = LoadStatus(entry.m_status);
        if (status == 0 && entry.m_retrievedCount != entry.m_pendingPositions.size()) {
          m_event.Debug(tag,
                        "There are [%llu] files needs to be retrieved but only [%llu] are "
                        "processed, marking Side [%s:%s] as invalid",
                        static_cast<unsigned long long>(entry.m_pendingPositions.size()),
                        static_cast<unsigned long long>(entry.m_retrievedCount),
                        versionText.c_str(), OSName(side.osId));
          StoreStatus(entry.m_status, kSwErrGetIncomplete);
          incomplete.insert(side);
          return 0;
        }
        // A file this side left to another side's fetch must have come.
        auto* engine = dynamic_cast<CComponentsRetrieval*>(&retrieval);
        if (status != 0 || engine == nullptr) return 0;
        for (const std::string& name : engine->SharedNames(side.osId)) {
          if (FetchedByAny(retrievals, name)) continue;
          m_event.Debug(tag,
                        "File [%s] that Side [%s:%s] shares with another side was not "
                        "retrieved, marking the side as invalid",
                        name.c_str(), versionText.c_str(), OSName(side.osId));
          StoreStatus(entry.m_status, kSwErrGetIncomplete);
          incomplete.insert(side);
          break;
        }
        return 0;
      });
}

void CSoftwareRetrieval::runPostGetOperations(const ePatchTypeSupported& kind,
                                              tRetrievalEntryMap& entries, int& last) {
  const char* tag = "getIncrementalFile";
  for (auto& item : getSupportedRetrievals(kind)) {
    for (const tRetrievalSide& side : SidesOf(*item.second)) {
      last = item.second->RunPostGetFileOperations(side, entries);
      if (last != 0)
        m_event.Debug(tag,
                      "Cannot complete post get file operation for Feature Release version "
                      "[%s] and OS Id [%d], continuing",
                      item.first.formatted_str(4).c_str(), side.osId);
      if (m_policy.IsCopy() && (kind == kPatchTypeUpdates || kind == kPatchTypeCUPacks)) {
        m_event.DebugLvl(tag, 8,
                         "PostGetFileOpertion only need once for Maintenance Release/Update copy");
        break;
      }
    }
  }
}

int CSoftwareRetrieval::getInstallerFilesOfSides(const ePatchTypeSupported& kind,
                                                 tRetrievalEntryMap& entries,
                                                 const std::set<tRetrievalSide>& incomplete,
                                                 const std::string& baseFolder, int last) {
  const char* tag = "getIncrementalFile";
  const int rc = forEachSideUntilQuit(
      getSupportedRetrievals(kind), tag,
      [&](const FullVersion&, IComponentsRetrieval& retrieval, const tRetrievalSide& side) {
        tRetrievalEntry& entry = entries[side];
        if (incomplete.count(side) == 0 &&
            (kind == kPatchTypeUpdates || kind == kPatchTypeCUPacks) &&
            entry.m_retrievedCount != 0) {
          m_event.DebugLvl(tag, 10, "Updates exists for OS Id [%d], downloading installer files",
                           side.osId);
          last = retrieval.GetInstallerFiles(baseFolder, m_mediaAccess, side.osId);
          if (last != 0) {
            m_event.Debug(tag, "Failed in getting installer files for OS Id [%d]", side.osId);
            StoreStatus(entry.m_status, last);
          }
        }
        return 0;
      });
  return rc != 0 ? rc : last;
}

}  // namespace nPatchDownload
