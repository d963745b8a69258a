// The orchestrator: construction, Initialize and its helpers, the counters,
// the display names, the installer-cache registry value and destruction.
#include "nPatchDownload/CSoftwareRetrieval.h"

#include <set>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "installcommon/IPatchEvent.h"
#include "platform/IFolderStruct.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

// The destructor still calls m_event, m_dataManager and m_mediaAccess, so the objects passed in
// here must outlive this one. The last parameter is unnamed and ignored. m_levelSucceeded starts
// false, so an object destroyed before its level is marked as succeeded keeps the folders queued
// for deletion.
CSoftwareRetrieval::CSoftwareRetrieval(IPatchJobObject& job, IPatchEvent& events,
                                       IPatchDataManager& dataManager, CPolicyProvider& policy,
                                       IFilesDependencyBuilder& dependencyBuilder,
                                       IPatchThreadPool& checkFilePool,
                                       IPatchThreadPool& getFilePool, IMediaAccess& media, int&)
    : m_jobObject(job),
      m_event(events),
      m_dataManager(dataManager),
      m_policy(policy),
      m_dependencyBuilder(dependencyBuilder),
      m_checkFilePool(checkFilePool),
      m_getFilePool(getFilePool),
      m_mediaAccess(media),
      m_filesDownloaded(0),
      m_bytesDownloaded(0),
      m_selectedUAFlag(false),
      m_levelSucceeded(false) {}

// Prefers the root handle the data manager already holds. A null handle and one that is not open
// are treated alike: both fall back to a hold built from the configured local cache path. The
// destructor and measureCacheFreeSpace both go through here, so they work on the same root.
CacheRootHold CSoftwareRetrieval::CacheRoot() const {
  const kwfolder::Folder* lent = m_dataManager.HeldSWCacheRoot();
  if (lent != nullptr && lent->IsOpen()) return *lent;
  return CacheRootHold::NotLent(m_mediaAccess.GetMediaConfiguration().GetLocalCache());
}

CSoftwareRetrieval::~CSoftwareRetrieval() {
  const char* tag = "~CSoftwareRetrieval";
  // A reader held by several maps is released once.
  std::set<KWInstallCommonUtils::IFolderStruct*> readers;
  for (auto& entry : m_sidesToRemove) readers.insert(entry.second);
  for (auto& entry : m_mediaToKeep) readers.insert(entry.second);
  for (auto& entry : m_failedApplianceSides) readers.insert(entry.second);
  for (KWInstallCommonUtils::IFolderStruct* reader : readers)
    if (reader != nullptr) DestroyFolderStructReader(reader);

  // Old service packs and CU folders go only after the level that replaces
  // them succeeded: a failed or stopped level may still need them.
  if (!m_levelSucceeded) {
    for (const std::string& folder : m_foldersToDelete)
      m_event.Debug(tag, "Keeping folder [%s]: the release level did not succeed", folder.c_str());
  } else {
    // Each folder is removed from its parent reached below the cache root: a
    // link planted in the cache never leads the removal out of it.
    const CacheRootHold held = CacheRoot();
    // A folder that cannot be removed is only logged and the loop goes on, since a destructor has
    // no caller to return an error to.
    for (const std::string& folder : m_foldersToDelete) {
      m_event.Debug(tag, "Deleting folder [%s]", folder.c_str());
      if (RemoveBelowCacheRoot(held, folder, m_event, tag) == 0)
        m_event.DebugLvl(tag, 8, "Successfully deleted folder [%s]", folder.c_str());
      else
        m_event.Debug(tag, "Cannot delete folder [%s]", folder.c_str());
    }
  }
}

// Runs the setup steps in order and returns the first non-zero code, skipping the steps after it.
// Only a failed connection check records a specific error for the job here; the other failures are
// passed on as codes.
int CSoftwareRetrieval::Initialize() {
  const char* tag = "Initialize";
  int rc = m_mediaAccess.CheckConnection();
  if (rc != 0) {
    tErrorDetailsQueue details;
    // The event and the name in it depend on the mode: a download reports the name of source 0, a
    // copy reports the configured server. The detail entry is built from the address of name, so
    // name has to stay in scope until SetSpecificError has returned.
    if (!m_policy.IsCopy()) {
      std::string name = m_mediaAccess.GetSourceName(0);
      details.push(tErrorDetails(tErrorDetails::kText, &name));
      m_event.SetSpecificError(kSwEvtDownloadCenterDown, static_cast<KWJobStatus>(2), &details);
    } else {
      std::string name = m_mediaAccess.GetMediaConfiguration().GetServerName();
      details.push(tErrorDetails(tErrorDetails::kText, &name));
      m_event.SetSpecificError(kSwEvtCopySourceDown, static_cast<KWJobStatus>(2), &details);
    }
    m_event.Debug(tag, "Connection check failed with error code [%d]", rc);
    return rc;
  }
  tVersionSidesMap packages, updates, cuPacks;
  // The policy is parsed before the pools start, so a policy that fails to parse ends the call
  // with neither pool initialized. The three maps filled here feed the initializeMembers calls
  // below.
  rc = parsePolicy(packages, updates, cuPacks);
  if (rc != 0) return rc;
  rc = initializeTP();
  if (rc != 0) return rc;
  rc = initializeMembers(kPatchTypePackages, packages);
  if (rc != 0) return rc;
  rc = initializeMembers(kPatchTypeCUPacks, cuPacks);
  if (rc != 0) return rc;
  rc = initializeMembers(kPatchTypeUpdates, updates);
  if (rc != 0) return rc;
  // Reached only when each step above returned 0.
  UpdatePatches::RegisterSubsystem();
  return 0;
}

int CSoftwareRetrieval::initializeTP() {
  const char* tag = "initializeTP";
  tThreadPoolParams params;
  m_policy.GetCheckFileTPParams(params);
  int rc = m_checkFilePool.InitializeThreadPool(params, nullptr);
  if (rc != 0) {
    m_event.Debug(tag, "Failed to initialize CheckFile thread pool with error code [%d]", rc);
    return rc;
  }
  tThreadPoolParams getParams;
  m_policy.GetGetFileTPParams(getParams);
  // Unlike the check pool, which gets a null context, this pool is given the address of
  // m_mediaAccess, so the media object must stay alive while the pool can still use it.
  rc = m_getFilePool.InitializeThreadPool(getParams, &m_mediaAccess);
  if (rc != 0)
    m_event.Debug(tag, "Failed to initialize GetFile thread pool with error code [%d]", rc);
  return rc;
}

// Looks up just two roots, one through OS id 3 and one through OS id 16, then gives each requested
// id one of them according to IsUnix. On failure sourceRoots is left as it was; on success entries
// for ids outside osIds are kept.
int CSoftwareRetrieval::generateSourceMapForDownload(const std::set<int>& osIds,
                                                     std::map<int, std::string>& sourceRoots) {
  const char* tag = "generateSourceMapForDownload";
  int rc = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      openFolderStruct(m_policy.GetCandidateVersion(), m_downloadCenterTemplate,
                       m_mediaAccess.GetMediaConfiguration().GetServerName(), tag, rc);
  if (rc != 0) return rc;
  const FullVersion sp0;
  std::string winRoot =
      reader->GetFolderPath(2, CPatchInstallCommon::GetUpdateOSNameFromID(3, false), sp0, true);
  std::string unixRoot;
  if (!winRoot.empty())
    unixRoot =
        reader->GetFolderPath(2, CPatchInstallCommon::GetUpdateOSNameFromID(16, false), sp0, true);
  reader.reset();
  // The Unix root is not looked up when the Windows root is empty. Both are required even if osIds
  // needs only one of them.
  if (winRoot.empty() || unixRoot.empty()) {
    m_event.Debug(tag, "Failed to get current server file root");
    return kSwErrNoPath;
  }
  for (int id : osIds) sourceRoots[id] = CPatchInstallCommon::IsUnix(id) ? unixRoot : winRoot;
  return 0;
}

// Adds one side per OS id under version; the version gets an entry even when osIds is empty. With
// osIds {1, 2} and packageIds {1: {10}}, side 1 carries package 10 and side 2 keeps the package
// ids its constructor gave it. Package ids for an OS not in osIds are ignored.
void CSoftwareRetrieval::generateSupportedMap(const FullVersion& version,
                                              std::map<int, std::set<int> > packageIds,
                                              std::set<int> osIds, tVersionSidesMap& out) {
  std::set<tRetrievalSide>& sides = out[version];
  for (int id : osIds) {
    tRetrievalSide side(id, version);
    auto found = packageIds.find(id);
    if (found != packageIds.end()) side.packageIds = found->second;
    // A set insert does not replace: if an equal side is already there, it stays with its own
    // package ids.
    sides.insert(side);
    m_event.DebugLvl("generateSupportedMap", 10, "Adding [%s], OS Id [%d] into map",
                     version.formatted_str(6).c_str(), id);
  }
}

// Runs the seed file retrieval and passes its code on. version is used only in the log line.
int CSoftwareRetrieval::updatePackagesAndUpdatesInDB(
    std::shared_ptr<IComponentsRetrieval> retrieval, const FullVersion& version) {
  if (retrieval == nullptr) return kSwErrNotFound;
  int rc = retrieval->RetrieveSeedFiles(m_mediaAccess, std::string(), std::string());
  if (rc != 0)
    m_event.Debug("updatePackagesAndUpdatesInDB",
                  "Get seed files for [%s] failed with error code [%d]",
                  version.formatted_str(4).c_str(), rc);
  return rc;
}

// The two counter locks are taken one after the other, never nested. A reader between them can see
// zero files together with the old byte count.
void CSoftwareRetrieval::resetAllFlags() {
  {
    std::lock_guard<std::mutex> lock(m_filesLock);
    m_filesDownloaded = 0;
  }
  {
    std::lock_guard<std::mutex> lock(m_bytesLock);
    m_bytesDownloaded = 0;
  }
  m_pendingFileNames.clear();
}

uint64_t CSoftwareRetrieval::GetNumFilesDownloaded() {
  std::lock_guard<std::mutex> lock(m_filesLock);
  return m_filesDownloaded;
}

uint64_t CSoftwareRetrieval::GetTotalBytesDownloaded() {
  std::lock_guard<std::mutex> lock(m_bytesLock);
  return m_bytesDownloaded;
}

// Returns the member map itself, so changes by the caller are kept. Any kind other than CU packs
// and updates, appliance included, gets the packages map.
tRetrievalMap& CSoftwareRetrieval::getSupportedRetrievals(const ePatchTypeSupported& kind) {
  if (kind == kPatchTypeCUPacks) return m_cuPackRetrievals;
  if (kind == kPatchTypeUpdates) return m_updatesRetrievals;
  return m_packagesRetrievals;
}

const char* CSoftwareRetrieval::getComponentsType(const ePatchTypeSupported& kind) {
  switch (kind) {
    case kPatchTypePackages:
      return "Packages";
    case kPatchTypeUpdates:
      return "Updates";
    case kPatchTypeCUPacks:
      return "CumulativeUpdatePacks";
    case kPatchTypeAppliance:
      return "Appliance Patches";
  }
  return "Unsupported";
}

const char* CSoftwareRetrieval::getRetrievalType(bool isCopy) {
  return isCopy ? "Copy" : "Download";
}

// True means the caller may go on, not that the value is gone: with the installer cache switched
// off, an existing value is left in place. Only a failed delete returns false.
bool CSoftwareRetrieval::DeleteInstallerCacheReg() {
  const char* tag = "DeleteInstallerCacheReg";
  if (!m_policy.GetUseInstallerCache()) {
    m_event.Debug(tag, "not using installer cache, continuing.");
    return true;
  }
  KWPlatformInfo info;
  std::string value;
  // The text read is not used; the read only tells whether there is a value to delete.
  if (!info.getString("SoftwareCache", "sInstallerCachePath", &value)) {
    m_event.Debug(tag, "Unable to read from [%s\\%s], not using installer cache", "SoftwareCache",
                  "sInstallerCachePath");
    return true;
  }
  if (!info.deleteField("SoftwareCache", "sInstallerCachePath")) {
    m_event.Debug(tag, "Cannot delete registry key [%s\\%s]", "SoftwareCache",
                  "sInstallerCachePath");
    return false;
  }
  m_event.Debug(tag, "Successfully deleted registry key for installer cache.");
  return true;
}

// freeKB is written only on success, so a caller must check the return code before using it. The
// unit is KB: 1048576 means 1 GB.
int CSoftwareRetrieval::measureCacheFreeSpace(const char* tag, uint64_t& freeKB) {
  std::string root;
  int rc = m_dataManager.GetSWCacheRoot(root);
  if (rc != 0) return rc;
  unsigned long kb = 0;
  // Measured through the cache root the retrieval holds, where its files
  // land, never at the root's name.
  const CacheFolder top(CacheRoot(), root, false, m_event, tag);
  rc = CPatchInstallCommon::GetFreeDiskSpaces(top.Get(), root, kb);
  if (rc != 0) {
    m_event.Debug(tag, "Failed to get free spaces on [%s]", root.c_str());
    return rc;
  }
  freeKB = kb;
  m_event.Debug(tag, "Software Cache [%s] has [%llu]KB free space left.", root.c_str(),
                static_cast<unsigned long long>(freeKB));
  return 0;
}

// Only logs and records the interruption; stopping the work is left to the caller.
void CSoftwareRetrieval::recordInterrupted(const char* tag) {
  m_event.Debug(tag, "Interrupt signal received from JM.");
  m_event.SetSpecificError(kSwEvtInterrupted, static_cast<KWJobStatus>(4), nullptr);
}

// Hands back either a reader with status 0, or null with an error in status. Callers such as
// generateSourceMapForDownload test status alone before using the reader.
std::unique_ptr<KWInstallCommonUtils::IFolderStruct> CSoftwareRetrieval::openFolderStruct(
    const FullVersion& version, const std::string& layout, const std::string& root, const char* tag,
    int& status) {
  tFolderStructParam params;
  IComponentsRetrieval::fillInFolderStructParams(params, version, layout, root, "/");
  int rc = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      IComponentsRetrieval::ConstructFolderStructObjects(params, m_event, rc);
  if (rc == 0 && reader != nullptr) {
    status = 0;
    return reader;
  }
  m_event.Debug(tag, "Failed to create folder struct object with error code [%d]", rc);
  // A null reader can come with rc 0, and returning that 0 would look like success, so
  // kSwErrNoReader takes its place. A non-zero rc, say 5, is passed on as 5.
  status = rc != 0 ? rc : kSwErrNoReader;
  return nullptr;
}

}  // namespace nPatchDownload
