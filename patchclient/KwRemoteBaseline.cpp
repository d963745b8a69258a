// The sync decision: what a remote cache (or a client's update cache) lacks
// and holds in excess compared with this host's source cache.
//
// The remote side's baseline comes from GetCacheInfoFromRem (a fresh
// inventory, or the one a baseline computation of the job stored); the source
// lists come from the cache reader; the comparison gives the send and delete
// lists. Whole (release, OS) sides that the remote holds and the source does
// not list are deleted on the remote side only when they are known to be
// obsolete (see KnownObsoleteSides).
#include "patchclient/KwRemoteBaseline.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "nPatchDownload/ApplianceLists.h"
#include "common/KwCacheNaming.h"
#include "common/KwOSTypes.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwFolder.h"

namespace kwsync {

namespace {

// A null list counts as empty, so callers can pass the result of getFiles() or getOsFiles()
// without testing it first.
size_t ListSize(const CNObjectList* list) {
  return list != nullptr ? list->size() : 0;
}

// True when name is a plain relative path (no empty, "." or ".." part).
bool IsPlainRelative(const std::string& name) {
  // A leading slash is refused here, before the walk over the parts.
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // The loop runs while start <= size, not <, so a trailing slash is caught too: for "a/" (size 2)
  // the first part is "a" and start becomes 2, which yields an empty last part and false. For
  // "a/b" (size 3) start ends at 4 and the name is accepted.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Logs the outcome of comparing one kind of files (what) of the two caches.
void LogComparison(EvDebug& log, long long jobId, bool compared, const char* what) {
  // The helpers log under the tag of CheckIfSyncRequiredToRem, so one decision reads as one run of
  // lines in the log.
  const char* tag = "CheckIfSyncRequiredToRem";
  if (compared)
    log.DebugJob(2, tag, jobId,
                 "Successfully calculated difference between local and remote cache %s", what);
  else
    log.DebugJob(0, tag, jobId, "Failed to calculate difference between local and remote cache %s",
                 what);
}

}  // namespace

// Sets the worker's last error and logs it as read back from the worker. The text goes through
// "%s", so a percent sign in it is not taken as a format. The result is always false, which lets a
// caller fail in a single return statement.
bool FailWithLastError(CKwPatchesUpdateDBClient& worker, const char* tag, const char* text) {
  worker.setLastError("%s", text);
  worker.Log().ErrorJob(tag, static_cast<long long>(worker.JobId()), "%s", worker.GetErrorMsg());
  return false;
}

// Takes out of the delete list del the files that the source cache still has on disk. The list is
// rebuilt from the inside out, media files first, then OSes, then releases, and a level left with
// nothing is dropped. A file leaves the list only after a successful look in the source. When the
// source handle is not open, no file does.
void KeepFilesTheSourceHolds(EvDebug& log, long long jobId, const kwfolder::Folder& source,
                             std::vector<UpdatePatches::FilesForRel>& del) {
  const char* tag = "CheckIfSyncRequiredToRem";
  // The source cache its record holds: each file is looked at from its
  // handle (the entry itself, a link as the link), never from a path.
  const bool reached = source.IsOpen();
  std::vector<UpdatePatches::FilesForRel> kept;
  for (const UpdatePatches::FilesForRel& release : del) {
    const int rel = static_cast<int>(release.getReleaseId());
    // Releases below 16 pass through unfiltered, with their whole entry as the comparison made it.
    if (rel < 16) {
      kept.push_back(release);
      continue;
    }
    // Relative to the source cache ("KWMedia/<release>").
    std::string releaseFolder = GetCacheReleaseFolder(rel).substr(1);
    // A release entry with a service pack folder name has its files one level deeper, so the
    // prefix becomes "KWMedia/<release>/<folder name>" before the OS side is added.
    if (release.isSetSpFolderName() && !release.getSpFolderName().empty())
      releaseFolder += "/" + release.getSpFolderName();
    std::vector<UpdatePatches::FilesForOS> oses, keptOses;
    kwcache::AppendFromList(release.getOsFiles(), oses);
    for (UpdatePatches::FilesForOS& os : oses) {
      const int osId = static_cast<int>(os.getOsId());
      // The OS id picks the side folder. A Unix file "x/y" is looked up at
      // "KWMedia/<release>/Unix/x/y" when no service pack folder is set.
      const std::string side = releaseFolder + (IsUnix(osId) ? "/Unix/" : "/Windows/");
      std::vector<UpdatePatches::BinaryV11> media, keptMedia;
      kwcache::AppendFromList(os.getMediaFiles(), media);
      for (const UpdatePatches::BinaryV11& file : media) {
        // The name is a copy: UnixPath changes it for the lookup, while the entry pushed to
        // keptMedia keeps its path as the list gave it.
        std::string name = file.getRelativePath();
        UnixPath(name);
        struct stat st;
        // The name is tested before the look, since it is joined to side as text: a ".." part
        // could otherwise name an entry outside this release's side folder. A name that is not
        // plain stays on the delete list unchanged.
        if (IsPlainRelative(name) && reached && source.Look(side + name, st).IsSuccess()) {
          log.DebugJob(1, tag, jobId,
                       "Keeping [%s] of release [%d] OS [%d] on the remote cache: the source cache "
                       "holds it too",
                       name.c_str(), rel, osId);
          continue;
        }
        keptMedia.push_back(file);
      }
      // An OS without media files left is dropped, as is a release without OSes further down, so
      // that no empty entry stays in the delete list.
      if (keptMedia.empty()) continue;
      kwcache::SetListField(os, 0x0c8513, keptMedia);
      keptOses.push_back(os);
    }
    if (keptOses.empty()) continue;
    // The entry starts as a copy of the release, which carries over its other fields; then its OS
    // list is replaced by the kept ones.
    UpdatePatches::FilesForRel entry(release);
    kwcache::SetListField(entry, 0x1917d3, keptOses);
    kept.push_back(entry);
  }
  // The loop above reads del, so the result is built aside and swapped in once the loop is done.
  del.swap(kept);
}

unsigned long long CountAdditionalSyncFiles(const UpdatePatches::AdditionalSyncFilesList& list) {
  return ListSize(list.getFiles());
}

// Reads the source's lists, then compares them with the remote content into the lists out points
// to. Failing to read the source or to compare the release files returns false. A failed
// comparison of additional or appliance files is just logged, and the result stays true. The sides
// that the remote holds and the source does not list go to sidesNotListed, which the caller passes
// to KnownObsoleteSides.
bool CompareSourceWithRemote(EvDebug& log, long long jobId, _SPVersion featureRelease,
                             LocalAndRemClientDetails& pairing,
                             const std::vector<UpdatePatches::PackageDesc>& packages,
                             const std::vector<UpdatePatches::FilesForRel>& wanted,
                             bool updateInstall, RemoteContent& remote, const SyncLists& out,
                             std::vector<UpdatePatches::FilesForRel>& sidesNotListed) {
  const char* tag = "CheckIfSyncRequiredToRem";
  const char* client = pairing.m_remoteClientName.c_str();
  KWUpdateCache cache(pairing.m_jobId, pairing.m_cacheReaderFlag);

  // The update-pack level of an update install to a given pack.
  std::string updatePackLevel;
  const FullVersion* target = pairing.m_targetVersion;
  // Both the service pack and the update pack number must be set: with VF_SP_MAJOR 2 and
  // VF_UP_NUMBER 14 the level is "CU14". In all other cases it stays empty.
  if (updateInstall && target != nullptr && target->Get(VF_SP_MAJOR) >= 1 &&
      target->Get(VF_UP_NUMBER) != 0) {
    updatePackLevel = "CU" + std::to_string(target->Get(VF_UP_NUMBER));
    log.DebugJob(2, tag, jobId, "Setting update pack level to [%s]", updatePackLevel.c_str());
  }

  std::vector<UpdatePatches::FilesForRel> source;
  UpdatePatches::AdditionalSyncFilesList sourceAdditional;
  KwApplianceFilesMap sourceAppliance;
  // The reader gets a copy, so the caller's package list stays as it was.
  std::vector<UpdatePatches::PackageDesc> packageList = packages;
  if (!cache.GetCacheFilesFromXML(pairing.m_localCachePath, wanted, featureRelease, packageList,
                                  source, pairing.m_remoteClientName, pairing.m_localAddlSyncPath,
                                  &sourceAdditional, updateInstall, std::string(), sourceAppliance,
                                  pairing.m_applianceOSList, updatePackLevel,
                                  GetWindowsAppliancePatchFiles)) {
    log.DebugJob(0, tag, jobId, "Failed to get update files applicable for remote client [%s]",
                 client);
    return false;
  }

  // This must come before KeepFilesTheSourceHolds, which prunes the delete list filled here.
  if (!cache.CompareCacheFiles(&source, &remote.releases, out.send, out.del, updateInstall,
                               &sidesNotListed)) {
    log.DebugJob(0, tag, jobId, "Failed to calculate difference between local and remote cache");
    return false;
  }
  // A remote cache is a copy of the source: what the source cache holds is
  // not in excess there, even when the source's lists leave it out.
  if (!updateInstall && out.del != nullptr)
    KeepFilesTheSourceHolds(log, jobId, pairing.m_localCache, *out.del);

  // Both output lists are needed, as the comparison fills them together; with either one null the
  // step is skipped without a log line.
  if (!updateInstall && pairing.m_addlSyncEnabled && out.additionalSend != nullptr &&
      out.additionalDelete != nullptr) {
    LogComparison(log, jobId,
                  cache.CompareAdditionalSyncFiles(sourceAdditional, remote.additionalSync,
                                                   *out.additionalSend, *out.additionalDelete),
                  "additonal sync files");
  }

  // The source's main OS types drive the loop; the remote's entry for the same type is looked up
  // with find, which does not add an entry to the remote map.
  for (const auto& entry : sourceAppliance) {
    const UpdatePatches::KWApplianceMainOSType type = entry.first;
    auto remoteEntry = remote.appliance.find(type);
    const bool remoteHas =
        remoteEntry != remote.appliance.end() && ListSize(remoteEntry->second.getFiles()) != 0;
    // One side with files is enough to go on: an empty source entry is still compared when the
    // remote has files for that type.
    if (ListSize(entry.second.getFiles()) == 0 && !remoteHas) {
      log.DebugJob(2, tag, jobId, "Neither side has appliance files set, skipping the comparison");
      continue;
    }
    if (out.applianceSend == nullptr || out.applianceDelete == nullptr) continue;
    // A type the remote did not report is compared as an empty set. The [type] lookups below
    // create the entries in both output maps, even when the comparison then finds no difference or
    // fails.
    UpdatePatches::ApplianceFilesInfo remoteFiles;
    if (remoteEntry != remote.appliance.end()) remoteFiles = remoteEntry->second;
    LogComparison(log, jobId,
                  cache.CompareApplianceFiles(entry.second, remoteFiles, (*out.applianceSend)[type],
                                              (*out.applianceDelete)[type]),
                  "appliance files");
  }
  return true;
}

// Returns the sides that may be deleted: those whose release was asked for, but whose OS was not.
// Suppose release 17 was asked for with OS 1 and 3, and the unlisted sides are 17/3, 17/5 and
// 18/1. Then 17/3 is kept because it was asked for, 18/1 because its release was not, and only
// 17/5 is returned.
std::vector<UpdatePatches::FilesForRel> KnownObsoleteSides(
    EvDebug& log, long long jobId, const std::string& remoteClientName,
    const std::vector<UpdatePatches::FilesForRel>& wanted,
    const std::vector<UpdatePatches::FilesForRel>& sidesNotListed) {
  const char* tag = "CheckIfSyncRequiredToRem";
  std::vector<UpdatePatches::FilesForRel> obsolete;
  if (sidesNotListed.empty()) return obsolete;
  // The checks below would keep every side for an empty request as well, since no release would be
  // found in the set. Returning here replaces a log line for each side with a single one.
  if (wanted.empty()) {
    log.DebugJob(1, tag, jobId,
                 "No release or OS was asked for: keeping every release and OS folder of remote "
                 "client [%s]",
                 remoteClientName.c_str());
    return obsolete;
  }
  // The (release, OS) pairs asked for; OS id -1 stands for a whole release.
  std::set<std::pair<int64_t, int64_t> > asked;
  // Kept next to the pairs to tell an OS left out of a requested release from a release that was
  // not requested at all.
  std::set<int64_t> releases;
  for (const UpdatePatches::FilesForRel& entry : wanted) {
    releases.insert(entry.getReleaseId());
    const CNObjectList* oses = entry.getOsFiles();
    // A release without an OS list asks for all its OSes. The -1 pair recorded here later protects
    // each of its sides.
    if (ListSize(oses) == 0) {
      asked.insert(std::make_pair(entry.getReleaseId(), int64_t(-1)));
      continue;
    }
    for (size_t i = 0; i < oses->size(); ++i)
      if (oses->at(i) != nullptr)
        asked.insert(std::make_pair(entry.getReleaseId(), oses->at(i)->getint64(0x252a1f)));
  }

  for (const UpdatePatches::FilesForRel& release : sidesNotListed) {
    const int64_t rel = release.getReleaseId();
    std::vector<UpdatePatches::FilesForOS> oses, kept;
    kwcache::AppendFromList(release.getOsFiles(), oses);
    for (const UpdatePatches::FilesForOS& os : oses) {
      const int64_t osId = os.getOsId();
      // An asked-for side that the source did not list may mean the source's lists are incomplete,
      // which is no proof that the side is obsolete; it is kept.
      if (asked.count(std::make_pair(rel, osId)) != 0 ||
          asked.count(std::make_pair(rel, int64_t(-1))) != 0) {
        log.DebugJob(1, tag, jobId,
                     "Release [%lld] OS [%lld] is asked for but the source cache listed nothing "
                     "for it: keeping it on remote client [%s]",
                     static_cast<long long>(rel), static_cast<long long>(osId),
                     remoteClientName.c_str());
        continue;
      }
      if (releases.count(rel) == 0) {
        log.DebugJob(1, tag, jobId,
                     "Release [%lld] is not part of the request: keeping its OS [%lld] on remote "
                     "client [%s]",
                     static_cast<long long>(rel), static_cast<long long>(osId),
                     remoteClientName.c_str());
        continue;
      }
      kept.push_back(os);
    }
    // A release whose sides are all kept gets no entry, so an empty result means there is nothing
    // to delete.
    if (kept.empty()) continue;
    UpdatePatches::FilesForRel entry(release);
    kwcache::SetListField(entry, 0x1917d3, kept);
    obsolete.push_back(entry);
  }
  return obsolete;
}

}  // namespace kwsync

// Gets the remote's content, compares it with the source into the caller's lists, and then has the
// remote delete the sides known to be obsolete. The send and delete lists are only filled here,
// not acted on; the obsolete sides are the one thing this call itself asks the remote to delete.
bool CKwPatchesUpdateDBClient::CheckIfSyncRequiredToRem(
    _SPVersion spVersion, LocalAndRemClientDetails* pairing,
    std::vector<UpdatePatches::PackageDesc>* packages,
    std::vector<UpdatePatches::FilesForRel>* wanted,
    std::vector<UpdatePatches::FilesForRel>* sendList,
    std::vector<UpdatePatches::FilesForRel>* deleteList, bool updateInstall,
    UpdatePatches::AdditionalSyncFilesList* additionalSend,
    UpdatePatches::AdditionalSyncFilesList* additionalDelete,
    std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>*
        applianceSend,
    std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>*
        applianceDelete,
    std::vector<std::string>* obsoleteFolders) {
  const char* tag = "CheckIfSyncRequiredToRem";
  const long long job = static_cast<long long>(m_jobId);
  if (pairing == nullptr)
    return kwsync::FailWithLastError(*this, tag, "No sync partner given for the sync decision");
  const char* client = pairing->m_remoteClientName.c_str();
  std::vector<UpdatePatches::FilesForRel> noneWanted;
  // From here on wanted is never null, and a null list acts as an empty one: the check goes on,
  // and KnownObsoleteSides then returns nothing to delete.
  if (wanted == nullptr) wanted = &noneWanted;
  if (wanted->empty())
    m_evDebug.DebugJob(1, tag, job,
                       "Empty list of Release-OS passed for checking sync requirement for client "
                       "[%s]",
                       client);

  // A baseline computation replaces the baseline an earlier one of the job
  // stored for this client: the delta lists it prepares describe the fresh
  // answer, so the later sync must compare against that one too. When the
  // fresh request fails, the earlier baseline is put back.
  const bool storesBaseline = !updateInstall && pairing->m_baselineRequest;
  UpdatePatches::CacheOpReq previous;
  bool hadPrevious = false;
  if (storesBaseline) {
    // The earlier baseline is copied into previous before it is invalidated, because that copy is
    // what the failure path below puts back.
    hadPrevious = GetCachedBaselineForUA(pairing->m_clientId, previous,
                                         static_cast<long long>(pairing->m_jobId));
    if (hadPrevious)
      InvalidateCachedBaselineForUA(pairing->m_clientId, static_cast<long long>(pairing->m_jobId));
  }
  kwsync::RemoteContent remote;
  if (!GetCacheInfoFromRem(pairing, wanted, &remote.releases, updateInstall, &remote.additionalSync,
                           &remote.appliance, updateInstall ? nullptr : obsoleteFolders)) {
    // Only a failed request restores the earlier baseline. When the comparison further down fails,
    // the earlier one stays invalidated.
    if (hadPrevious)
      AppendCachedBaselineList(pairing->m_clientId, previous,
                               static_cast<long long>(pairing->m_jobId));
    m_evDebug.DebugJob(1, tag, job, "Failed to get remote client [%s] update cache contents",
                       client);
    return false;
  }

  // The lists belong to the caller; SyncLists just gathers the pointers. Null additional or
  // appliance pointers turn off those comparisons.
  kwsync::SyncLists out;
  out.send = sendList;
  out.del = deleteList;
  out.additionalSend = additionalSend;
  out.additionalDelete = additionalDelete;
  out.applianceSend = applianceSend;
  out.applianceDelete = applianceDelete;
  std::vector<UpdatePatches::PackageDesc> noPackages;
  std::vector<UpdatePatches::FilesForRel> notListed;
  if (!kwsync::CompareSourceWithRemote(m_evDebug, job, spVersion, *pairing,
                                       packages != nullptr ? *packages : noPackages, *wanted,
                                       updateInstall, remote, out, notListed))
    return false;

  std::vector<UpdatePatches::FilesForRel> obsolete =
      kwsync::KnownObsoleteSides(m_evDebug, job, pairing->m_remoteClientName, *wanted, notListed);
  // A refused or failed deletion does not fail the decision, as the send and delete lists are
  // already complete by then.
  if (!obsolete.empty()) {
    if (DelCacheFilesFromRem(pairing, &obsolete, nullptr, nullptr))
      m_evDebug.DebugJob(1, tag, job, "Successfully deleted for obsolete OSes for client [%s]",
                         client);
    else
      m_evDebug.DebugJob(1, tag, job,
                         "Remote client [%s] failed to process [DeleteCacheFilesNew] request for "
                         "obsolete OSes continuing...",
                         client);
  }
  // True means that the comparison was made, not that a sync is needed; the caller learns that
  // from the lists.
  return true;
}

// Runs the same decision for the single release and OS of the pairing, with updateInstall set. In
// that mode no stored baseline is set aside, the delete list is not pruned against the source
// cache, and additional sync files and obsolete folders are left out.
bool CKwPatchesUpdateDBClient::CheckIfSyncReqForUpdateInstall(
    _SPVersion spVersion, LocalAndRemClientDetails* pairing,
    std::vector<UpdatePatches::PackageDesc>* packages,
    std::vector<UpdatePatches::FilesForRel>* sendList,
    std::vector<UpdatePatches::FilesForRel>* deleteList,
    std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>*
        applianceSend,
    std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>*
        applianceDelete) {
  const char* tag = "CheckIfSyncReqForUpdateInstall";
  if (pairing == nullptr)
    return kwsync::FailWithLastError(*this, tag,
                                     "No sync partner given for the update-install check");
  // The request names its OS explicitly; without one, KnownObsoleteSides would take it as asking
  // for the whole release.
  UpdatePatches::FilesForRel release;
  release.setReleaseId(pairing->m_releaseId);
  UpdatePatches::FilesForOS os;
  os.setOsId(pairing->m_osId);
  release.addOsFiles(os);
  std::vector<UpdatePatches::FilesForRel> wanted(1, release);
  bool ok =
      CheckIfSyncRequiredToRem(spVersion, pairing, packages, &wanted, sendList, deleteList, true,
                               nullptr, nullptr, applianceSend, applianceDelete, nullptr);
  if (!ok)
    m_evDebug.DebugJob(1, tag, static_cast<long long>(m_jobId),
                       "Failed to check if client requires sync before update install");
  return ok;
}
