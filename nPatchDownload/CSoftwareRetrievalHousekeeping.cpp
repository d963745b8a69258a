// Cache housekeeping: the latest service pack already in the cache and the
// existing CU folders. Nothing is deleted here: folders are queued in
// m_foldersToDelete (deleted by the destructor after a successful level) and
// their sides in m_sidesToRemove. A folder walked here is reached below the
// cache root and walked from its handle: behind a link that leads out of the
// root nothing is walked.
#include <set>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CComponentsRetrieval.h"
#include "nPatchDownload/CacheFolderWalk.h"
#include "nPatchDownload/CSoftwareRetrieval.h"
#include "installcommon/IPatchEvent.h"
#include "platform/CTqFile.h"
#include "platform/IFolderStruct.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

bool CSoftwareRetrieval::getLatestServicePackDownloaded(const FullVersion& candidate,
                                                        FullVersion& previous) {
  const char* tag = "getLatestServicePackDownloaded";
  if (m_mediaRoot.empty()) {
    m_event.Debug(tag, "Local media root is empty.");
    return false;
  }
  // A link leading out of the cache where the release folder is expected:
  // nothing is walked nor pruned.
  const std::string localCache = m_mediaAccess.GetMediaConfiguration().GetLocalCache();
  const CacheFolder media(CacheRoot(), m_mediaRoot, false, m_event, tag);
  if (!media.IsOpen() && !media.Missing()) return false;
  tRetrievalVersion walk;
  walk.candidateVersion = candidate;
  walk.previousVersion = FullVersion();
  walk.latestVersion = candidate;
  CTqError error =
      WalkCacheFolder(media, 0, &walk, CPatchInstallCommon::servicePackNameMatch, m_event, tag);
  if (error.IsError()) {
    m_event.Debug(tag, "Cannot walk through [%s] with return [%d], continuing.",
                  m_mediaRoot.c_str(), error.GetErrorCode());
    return false;
  }
  bool found = false;
  if (walk.previousVersion.Compare(FullVersion(), 1) == 0) {
    m_event.Debug(tag, "No previous Feature Release found.");
  } else {
    previous = walk.previousVersion;
    m_event.Debug(tag, "Found previous Feature Release version [%s]",
                  walk.previousVersion.formatted_str(6).c_str());
    found = true;
  }

  if (m_policy.GetCallerType() != 3) return found;
  const FullVersion mainhost = m_policy.GetMainhostSP();
  // Which service packs the Mainhost's clients still need is unknown while the
  // Mainhost's own level is unknown: prune nothing then.
  if (mainhost.Compare(FullVersion(), 1) == 0) {
    m_event.Debug(tag, "Mainhost service pack is unknown, not pruning SP folders.");
    return found;
  }
  if (candidate.Compare(mainhost, 1) > 0) walk.latestVersion = candidate;
  EvDebug fallback(nullptr);
  for (const FullVersion& version : walk.versionsFound) {
    if (version.Compare(mainhost, 1) == 0 || version.Compare(walk.latestVersion, 1) == 0 ||
        version.Compare(candidate, 1) == 0) {
      m_event.DebugLvl(
          tag, 8,
          "Skipping SP folder [%s], MH has [%s], candidate version is [%s] and latest version "
          "is [%s]",
          version.formatted_str(6).c_str(), mainhost.formatted_str(6).c_str(),
          candidate.formatted_str(6).c_str(), walk.latestVersion.formatted_str(6).c_str());
      continue;
    }
    if (version.Compare(mainhost, 1) < 0) {
      std::set<int> osIds;
      CompareType type = CT_MEDIA;
      if (IsSPAllowed(version, m_mediaToKeep, osIds, type, mainhost)) {
        m_event.DebugLvl(tag, 8,
                         "Skipping SP folder [%s] Since it has clients installed in the current "
                         "release",
                         version.formatted_str(6).c_str());
        continue;
      }
    }
    CPatchInstallCommon::addSPToDelete(version, m_foldersToDelete, m_sidesToRemove, localCache,
                                       LogOrFallback(m_event, fallback));
  }
  return found;
}

int CSoftwareRetrieval::processExistingCUs(int osId, const FullVersion& version) {
  const char* tag = "processExistingCUs";
  const std::string localCache = m_mediaAccess.GetMediaConfiguration().GetLocalCache();
  int rc = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      openFolderStruct(version, m_localCacheTemplate, localCache, tag, rc);
  if (rc != 0) return rc;

  const char* osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  const std::string root =
      reader->GetFolderPath(6, osName != nullptr ? osName : "", FullVersion(), false);
  if (root.empty()) {
    m_event.Debug(tag, "Failed to get Feature Release root for Version [%s]",
                  version.formatted_str(6).c_str());
    return kSwErrNoPath;
  }

  // A link leading out of the cache where the folder of CU packs is
  // expected: nothing behind it is listed or queued.
  const CacheFolder packs(CacheRoot(), root, false, m_event, tag);
  if (!packs.IsOpen() && !packs.Missing()) return kSwErrNoPath;

  const uint32_t cu = static_cast<uint32_t>(version.Get(8));
  uint32_t upper = cu;
  uint32_t lower = 0;
  std::set<uint32_t> cus;
  CTqError error =
      WalkCacheFolder(packs, 0, &cus, CPatchInstallCommon::matchCUFolders, m_event, tag);
  if (error.IsError()) {
    m_event.Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", root.c_str(),
                  error.GetErrorCode());
    cus.clear();
  }
  if (cus.empty()) {
    m_event.DebugLvl(tag, 8, "No CU folders found, skipping the cleanup.");
  } else {
    auto below = cus.lower_bound(cu);
    if (below == cus.begin()) {
      m_event.DebugLvl(tag, 8, "No closest CU number found");
    } else {
      lower = *std::prev(below);
      m_event.Debug(tag, "Found closest lower CU number [%d] in existing cache",
                    static_cast<int>(lower));
      m_closestLowerCU = version;
      m_closestLowerCU.Set(8, static_cast<int>(lower));
    }
    if (cus.erase(cu) != 0)
      m_event.DebugLvl(tag, 8, "Excluding candidate CU [%d]", static_cast<int>(cu));
    if (!cus.empty()) {
      upper = std::max(cu, *cus.rbegin());
      if (cu == 0) cus.erase(upper);  // the newest CU folder stays
    }
    m_event.DebugLvl(tag, 8, "Lower bound CU [%d]", static_cast<int>(lower));
  }

  if (m_policy.GetCallerType() != 3) return 0;
  std::set<uint32_t> dangling;
  rc = m_dataManager.GetDanglingCUsInDB(version, root, dangling, osId);
  if (rc != 0) return rc;
  std::set<uint32_t> remove = cus;
  remove.insert(dangling.begin(), dangling.end());
  if (cu != 0 || upper != 0) {
    const std::string updates = root + "/" + "Updates";
    // Looked at below the cache root the retrieval holds, where it goes.
    if (IsFolderBelow(CacheRoot(), updates)) {
      m_event.Debug(tag, "Adding root updates folder [%s] to deletion list", updates.c_str());
      m_foldersToDelete.push_back(updates);
    }
  }
  EvDebug fallback(nullptr);
  // Each CU folder is looked at below the cache root the retrieval holds,
  // where it goes.
  const CacheRootHold held = CacheRoot();
  const auto folderStands = [&held](const std::string& folder) {
    return IsFolderBelow(held, folder);
  };
  for (uint32_t number : remove) {
    if (number == 0) continue;
    FullVersion level = version;
    level.Set(8, static_cast<int>(number));
    level.Set(9, 0);
    tRetrievalSide side(osId, level);
    CPatchInstallCommon::addCUToDelete(side, m_foldersToDelete, m_sidesToRemove, localCache, root,
                                       LogOrFallback(m_event, fallback), folderStands);
  }
  return 0;
}

}  // namespace nPatchDownload
