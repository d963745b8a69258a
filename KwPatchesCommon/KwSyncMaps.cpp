// The per-job sync maps: delta lists, transfer lists, cached baselines and
// CDN download statuses, keyed by (job id, client id).
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchesRecords.h"
#include "platform/EvDebug.h"

namespace {

// Guards the baseline, transfer and delta maps together, so ClearCachedBaselineList can drop a job
// from all four in one step that no reader sees half done.
KwCriticalSection csBaselineListLock;
KwCriticalSection csAkamaiDownloadStatusLock;
// Taken inside the transfer engine's registry lock, never around it.
KwCriticalSection csReleasedTransferCountLock;
// Keyed by job id alone: the counts of all clients of a job run into one sum.
std::map<long long, long long> g_releasedTransferCount;

std::map<JobClientStruct, tDeltaListMap> deltaFileListWin;
std::map<JobClientStruct, tDeltaListMap> deltaFileListUnix;
std::map<JobClientStruct, tSideTransferListMap> RCSideFileTransferList;
std::map<JobClientStruct, UpdatePatches::CacheOpReq> g_UABaselineRespList;
std::map<JobClientStruct, UpdatePatches::AkamaiDownloadResp> g_AkamaiDownloadStatus;

// Takes the client id first, while the struct holds the job id first. Both are integers that
// convert silently, so a swapped call compiles and simply misses its entry.
JobClientStruct Key(int clientId, long long jobId) {
  JobClientStruct key;
  key.jobId = jobId;
  key.clientId = clientId;
  return key;
}

// Drops a job's entries for every client. The keys sort by client id first, so one job's entries
// lie scattered and the whole map has to be walked. The caller must hold the lock that guards the
// map.
template <class Map>
void EraseJob(Map& map, long long jobId, EvDebug* log, const char* text) {
  for (auto it = map.begin(); it != map.end();) {
    if (it->first.jobId != jobId) {
      ++it;
      continue;
    }
    // Logged before the erase, because the line reads the client and job ids out of the entry that
    // is about to go.
    if (log != nullptr)
      log->DebugLvl("::ClearCachedBaselineList", 2, jobId, text, it->first.clientId,
                    static_cast<long long>(it->first.jobId));
    // erase gives the entry after the removed one, so this branch must not advance the iterator
    // again.
    it = map.erase(it);
  }
}

// The entry of the client and job in a map (end() when there is none), with
// a log line that says which: missing or found (each takes the client id and
// the job id).
template <class Map>
typename Map::iterator FindLogged(Map& map, int clientId, long long jobId, EvDebug& log,
                                  const char* tag, int level, const char* missing,
                                  const char* found) {
  // The iterator is good only while the caller keeps the map's lock; the callers copy the entry
  // out before they return.
  auto entry = map.find(Key(clientId, jobId));
  if (entry == map.end())
    log.DebugLvl(tag, level, jobId, missing, clientId, jobId);
  else
    log.DebugLvl(tag, level, jobId, found, clientId, jobId);
  return entry;
}

}  // namespace

tDeltaListHandle GetDeltaList(int clientId, FullVersion version, int osId, long long jobId) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  const bool isUnix = IsUnix(osId);
  auto& map = isUnix ? deltaFileListUnix : deltaFileListWin;
  auto entry = map.find(Key(clientId, jobId));
  // A key stored with an empty version map counts as no list, the same as a key that was never
  // stored.
  if (entry == map.end() || entry->second.empty()) {
    log.DebugLvl("GetDeltaList", 2, jobId,
                 isUnix ? "No unix delta list found for client = [%d], jobId [%lld]"
                        : "No windows delta list found for client = [%d], jobId [%lld]",
                 clientId, jobId);
    return nullptr;
  }
  // The map's order compares versions at the CT_MEDIA level only, so two versions that differ just
  // below that level find the same list.
  auto found = entry->second.find(version);
  if (found == entry->second.end() || !found->second) {
    log.DebugLvl("GetDeltaList", 2, jobId, "No delta list found for client = [%d], jobId [%lld]",
                 clientId, jobId);
    return nullptr;
  }
  log.DebugLvl("GetDeltaList", 2, jobId, "Delta list found for client = [%d], jobId [%lld]",
               clientId, jobId);
  // The lock guards the map, not the list handed out: changes that one holder makes to the list
  // show up for every other holder. The send state of a node has its own mutex in
  // KwSharedFileState.
  return found->second;
}

bool SetDeltaList(int clientId, long long jobId, int osType, tDeltaListMap versions) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  // The key's whole version map is replaced, not merged: versions stored earlier for this OS type
  // and missing from the new map are gone. The other OS type's lists stay as they were.
  if (osType == -2)
    deltaFileListWin[Key(clientId, jobId)] = std::move(versions);
  else if (osType == -3)
    deltaFileListUnix[Key(clientId, jobId)] = std::move(versions);
  log.DebugLvl("SetDeltaList", 2, jobId,
               "Set delta list for client = [%d] ostype [%d], jobId [%lld]", clientId, osType,
               jobId);
  return true;
}

bool GetTransferList(int clientId, long long jobId, nPatchDownload::RCSyncSide side,
                     std::list<fileNode>& out) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  auto entry = RCSideFileTransferList.find(Key(clientId, jobId));
  if (entry != RCSideFileTransferList.end() && !entry->second.empty()) {
    auto found = entry->second.find(side);
    if (found != entry->second.end()) {
      // The list is copied, but each copied node still points to the same KwSharedFileState. A
      // Claim or Finish through one copy is therefore seen through all the others, which keeps a
      // shared file from being sent twice.
      out = found->second;
      log.DebugLvl("GetTransferList", 2, jobId,
                   "Transfer list found for client = [%d], jobId [%lld], [%s:%d]", clientId, jobId,
                   side.VersionText().c_str(), side.osId);
      return true;
    }
  }
  log.DebugLvl("GetTransferList", 2, jobId,
               "No transfer list found for client = [%d], jobId [%lld], [%s:%d]", clientId, jobId,
               side.VersionText().c_str(), side.osId);
  return false;
}

bool SetTransferList(int clientId, long long jobId, tSideTransferListMap sides) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  // Replaces the lists of all sides of the key at once, so the caller has to pass every side it
  // still needs.
  RCSideFileTransferList[Key(clientId, jobId)] = std::move(sides);
  log.DebugLvl("SetTransferList", 2, jobId, "Transfer list set for client = [%d], jobId [%lld]",
               clientId, jobId);
  return true;
}

bool GetCachedBaselineForUA(int clientId, UpdatePatches::CacheOpReq& out, long long jobId) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  auto found = FindLogged(g_UABaselineRespList, clientId, jobId, log, "::GetCachedBaselineForUA", 2,
                          "No cached baseline for client = [%d], jobId [%lld]",
                          "Found cached baseline for client = [%d], jobId [%lld]");
  if (found == g_UABaselineRespList.end()) return false;
  // Copied while the lock is held, since another thread may erase the entry as soon as it is
  // released.
  out = found->second;
  return true;
}

bool AppendCachedBaselineList(int clientId, const UpdatePatches::CacheOpReq& baseline,
                              long long jobId) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  JobClientStruct key = Key(clientId, jobId);
  // The first baseline wins. To store a newer one for the same key, the old one has to be dropped
  // first with InvalidateCachedBaselineForUA or ClearCachedBaselineList.
  if (g_UABaselineRespList.count(key) != 0) {
    log.DebugLvl("::AppendCachedBaselineList", 2, jobId,
                 "Already existing client = [%d], jobId [%lld]", clientId, jobId);
    return false;
  }
  g_UABaselineRespList.emplace(key, baseline);
  log.DebugLvl("::AppendCachedBaselineList", 2, jobId,
               "Appened client [%d], jobId[%lld] to cached baseline list.", clientId, jobId);
  return true;
}

bool ClearCachedBaselineList(long long jobId) {
  EvDebug log;
  {
    // The inner block releases this lock before ForgetReleasedTransferCount takes its own, so the
    // two are never held together here.
    KwCriticalSectionLock lock(&csBaselineListLock);
    EraseJob(g_UABaselineRespList, jobId, &log,
             "Invalidated cached baseline for client =  [%d], jobId [%lld]");
    EraseJob(RCSideFileTransferList, jobId, &log,
             "Invalidated Transfer List for client =  [%d], jobId [%lld]");
    // The null log makes EraseJob drop the delta lists without a line for each entry, so the text
    // is not used.
    EraseJob(deltaFileListWin, jobId, nullptr, "");
    EraseJob(deltaFileListUnix, jobId, nullptr, "");
    log.DebugLvl("::ClearCachedBaselineList", 1, jobId,
                 "Cleared cached baseline list for JobId[%lld]", jobId);
  }
  // The job's count of transferred files is kept until its state is cleared.
  ForgetReleasedTransferCount(jobId);
  return true;
}

void AddReleasedTransferCount(long long jobId, long long count) {
  KwCriticalSectionLock lock(&csReleasedTransferCountLock);
  // A job seen for the first time starts at 0, so counts of 3 and then 4 leave 7.
  g_releasedTransferCount[jobId] += count;
}

bool FindReleasedTransferCount(long long jobId, long long& count) {
  KwCriticalSectionLock lock(&csReleasedTransferCountLock);
  // Looked up with find, as the index operator would create a zero entry and turn "no count" into
  // a found count of 0. When the job has none, count keeps the caller's value.
  auto it = g_releasedTransferCount.find(jobId);
  if (it == g_releasedTransferCount.end()) return false;
  count = it->second;
  return true;
}

void ForgetReleasedTransferCount(long long jobId) {
  KwCriticalSectionLock lock(&csReleasedTransferCountLock);
  g_releasedTransferCount.erase(jobId);
}

bool InvalidateCachedBaselineForUA(int clientId, long long jobId) {
  EvDebug log;
  KwCriticalSectionLock lock(&csBaselineListLock);
  // The result is true whether or not an entry existed; only the log line tells the two cases
  // apart.
  if (g_UABaselineRespList.erase(Key(clientId, jobId)) != 0)
    log.DebugLvl("::InvalidateCachedBaselineForUA", 2, jobId,
                 "Invalidated cached baseline for client =  [%d], jobId [%lld]", clientId, jobId);
  return true;
}

// ---------------------------------------------------------------------------
// CDN download statuses

bool SetAkamaiDownloadStatus(long long jobId, int clientId,
                             const UpdatePatches::AkamaiDownloadResp& report) {
  EvDebug log;
  KwCriticalSectionLock lock(&csAkamaiDownloadStatusLock);
  JobClientStruct key = Key(clientId, jobId);
  auto found = g_AkamaiDownloadStatus.find(key);
  if (found == g_AkamaiDownloadStatus.end()) {
    g_AkamaiDownloadStatus.emplace(key, report);
    log.DebugLvl("SetAkamaiDownloadStatus", 2, jobId,
                 "Appened client [%d], jobId[%lld] to cached baseline list.", clientId, jobId);
    return true;
  }
  log.DebugLvl("SetAkamaiDownloadStatus", 2, jobId, "Already existing client = [%d], jobId [%lld]",
               clientId, jobId);
  // Counts in a later report are increments, not running totals. With 10 total and 4 downloaded
  // stored, a report that sets only 3 downloaded files leaves 10 and 7.
  UpdatePatches::AkamaiDownloadResp& stored = found->second;
  if (report.isSetTotalFiles())
    stored.setTotalFiles((stored.isSetTotalFiles() ? stored.getTotalFiles() : 0) +
                         report.getTotalFiles());
  if (report.isSetDownloadedFiles())
    stored.setDownloadedFiles((stored.isSetDownloadedFiles() ? stored.getDownloadedFiles() : 0) +
                              report.getDownloadedFiles());
  // A status set here also decides the record's life: the next GetAkamaiDownloadStatus for the key
  // hands it out and then erases it.
  if (report.isSetDownloadStatus())
    stored.setDownloadStatus(static_cast<int32_t>(report.getDownloadStatus()));
  // Each result object that the report carries replaces the stored one whole, without merging; one
  // that it lacks leaves the stored one for the next answer.
  if (report.getFrSideResults() != nullptr) stored.setFrSideResults(*report.getFrSideResults());
  if (report.getApplianceSucceeded() != nullptr)
    stored.setApplianceSucceeded(*report.getApplianceSucceeded());
  if (report.getApplianceFailed() != nullptr)
    stored.setApplianceFailed(*report.getApplianceFailed());
  return true;
}

bool GetAkamaiDownloadStatus(long long jobId, int clientId,
                             UpdatePatches::AkamaiDownloadResp& response) {
  EvDebug log;
  KwCriticalSectionLock lock(&csAkamaiDownloadStatusLock);
  auto found = FindLogged(g_AkamaiDownloadStatus, clientId, jobId, log, "GetAkamaiDownloadStatus",
                          10, "No status found for client = [%d], jobId [%lld]",
                          "Found downloadStatus for client = [%d], jobId [%lld]");
  if (found == g_AkamaiDownloadStatus.end()) return false;
  // The copy has to come before the erase or the clearing below, or the answer would lose the
  // results it is meant to deliver.
  response = found->second;
  // Reading changes the record. Once a download status is set, the answer is the last one and the
  // entry goes; a report arriving afterwards starts a new record with fresh counts.
  if (found->second.isSetDownloadStatus()) {
    g_AkamaiDownloadStatus.erase(found);
  } else {
    // Each result object is delivered by one answer; the counters stay.
    found->second.clearFrSideResults();
    found->second.clearApplianceSucceeded();
    found->second.clearApplianceFailed();
  }
  return true;
}

bool GetAkamaiDownloadStatusList(long long jobId,
                                 UpdatePatches::AkamaiDownloadStatusResp& response) {
  EvDebug log;
  KwCriticalSectionLock lock(&csAkamaiDownloadStatusLock);
  // Pointers into the map are enough, because the lock is held and nothing is erased until the
  // statuses have been copied into the response.
  std::vector<const UpdatePatches::AkamaiDownloadResp*> statuses;
  for (const auto& entry : g_AkamaiDownloadStatus) {
    if (entry.first.jobId != jobId) continue;
    log.DebugLvl("GetAkamaiDownloadStatusList", 10, jobId,
                 "Found downloadStatus for client = [%d], jobId [%lld]", entry.first.clientId,
                 jobId);
    statuses.push_back(&entry.second);
  }
  // The list is made only when the job has a status; otherwise the response stays untouched.
  // Unlike GetAkamaiDownloadStatus, this removes nothing, so repeated calls can return the same
  // results.
  if (!statuses.empty()) {
    CNObjectList* list = response.makeDownloadStatuses();
    for (const UpdatePatches::AkamaiDownloadResp* status : statuses)
      if (list != nullptr) list->push_back(*status);
  }
  return true;
}

bool ClearAkamaiDownloadStatus(long long jobId) {
  EvDebug log;
  KwCriticalSectionLock lock(&csAkamaiDownloadStatusLock);
  // The whole map is walked for the same reason as in EraseJob: the keys sort by client id first.
  for (auto it = g_AkamaiDownloadStatus.begin(); it != g_AkamaiDownloadStatus.end();) {
    if (it->first.jobId != jobId) {
      ++it;
      continue;
    }
    log.DebugLvl("ClearAkamaiDownloadStatus", 10, jobId,
                 "Cleared downloadStatus for client = [%d], jobId [%lld]", it->first.clientId,
                 jobId);
    it = g_AkamaiDownloadStatus.erase(it);
  }
  return true;
}
