// The orchestrator's appliance steps: check and stale files, patch lists,
// UNIX check, get phase and the UNIX configuration downloads. The work is
// done by the appliance functions (ApplianceFiles, ApplianceLists) on the
// orchestrator's own state.
#include <memory>

#include "nPatchDownload/ApplianceFiles.h"
#include "nPatchDownload/ApplianceLists.h"
#include "nPatchDownload/CSoftwareRetrieval.h"
#include "installcommon/IPatchEvent.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

// Connects the orchestrator to the free functions in the appliance namespace, which do the
// checking, listing and fetching of appliance files. Steps that need policy, media or counters
// first build a fresh tApplianceJob here, so each call works from the policy values current at
// that moment. The job is a short-lived local that points back into this object: what a step
// counts through it lands in the orchestrator's members and outlasts the job. The patch-list
// helpers need none of this and forward their arguments alone. Failed sides are handled here
// directly, in a map that owns a folder reader per side.
appliance::tApplianceJob CSoftwareRetrieval::applianceJob() {
  // The cache root the job lent the retrieval, lent on to the steps: the
  // retrieval outlives them.
  appliance::tApplianceJob job(m_event, m_mediaAccess.GetMediaConfiguration().GetLocalCache(),
                               CacheRoot());
  job.callerType = m_policy.GetCallerType();
  job.copyJob = m_policy.IsCopy();
  job.candidate = m_policy.GetCandidateVersion();
  // The sources are keyed by the plain integer value of the policy's key; if two keys were to cast
  // to the same integer, the later one would replace the earlier.
  for (const auto& source : m_policy.RetrieveApplianceOSes())
    job.copySources[static_cast<int>(source.first)] = source.second;
  // These are addresses of the orchestrator's own members, not copies, so the job must not be kept
  // beyond this object's life.
  job.media = &m_mediaAccess;
  job.job = &m_jobObject;
  job.failedOSes = &m_failedApplianceOSes;
  // Called with the size of a fetched file: with 3 files and 1000 bytes counted so far,
  // countFetched(500) leaves 4 files and 1500 bytes. A size of 0 still raises the file count. The
  // lambda captures this, so it has the same lifetime limit as the pointers above.
  job.countFetched = [this](uint64_t bytes) {
    {
      // The inner block releases m_filesLock before m_bytesLock is taken. The two locks are never
      // held together here, so this code imposes no lock order, but a reader on another thread can
      // see the new file count before its bytes are added.
      std::lock_guard<std::mutex> hold(m_filesLock);
      ++m_filesDownloaded;
    }
    std::lock_guard<std::mutex> hold(m_bytesLock);
    m_bytesDownloaded += bytes;
  };
  return job;
}

// ---- Appliance check and stale files

int CSoftwareRetrieval::calculatePendingApplianceFiles(tApplianceFilesMap& appliance) {
  appliance::tApplianceJob job = applianceJob();
  // The UNIX patch list comes from a pure virtual method, so it is passed as a callback: the free
  // function can ask for the list without knowing the concrete class that supplies it.
  return appliance::calculatePendingApplianceFiles(
      job, appliance,
      [this](tKWApplainceFilesInfo& files) { return getAllUnixAppOSPatchesRequired(files); },
      m_dataManager, m_applianceConfigFile);
}

int CSoftwareRetrieval::calculatePendingWindowsOSPatchFiles(tApplianceFilesMap& appliance) {
  appliance::tApplianceJob job = applianceJob();
  return appliance::calculatePendingWindowsOSPatchFiles(job, appliance, m_dataManager,
                                                        m_applianceConfigFile);
}

int CSoftwareRetrieval::checkApplianceOSPatches(tApplianceFilesMap& appliance,
                                                const std::set<std::string>& windowsOSes,
                                                const std::set<std::string>& sqlVersions) {
  appliance::tApplianceJob job = applianceJob();
  return appliance::checkApplianceOSPatches(job, appliance, windowsOSes, sqlVersions,
                                            m_applianceConfigFile);
}

void CSoftwareRetrieval::generatePatchList(tApplianceFilesMap& complete,
                                           tApplianceFilesMap& pending, std::string root,
                                           EvDebug& log) {
  appliance::generatePatchList(complete, pending, root, log);
}

// Needs only the event log and the cache root hold, so no job is built. When the cache root was
// not lent, CacheRoot() holds nothing and the folders below it count as absent.
int CSoftwareRetrieval::cleanStaleLocalApplianceFiles(const std::set<std::string>& keep,
                                                      const std::string& folder) {
  return appliance::cleanStaleLocalApplianceFiles(keep, folder, m_event, CacheRoot());
}

void CSoftwareRetrieval::addToFailedAppliance(const tRetrievalSide& side) {
  const char* tag = "addToFailedAppliance";
  // The test must come before a reader is opened. The map stores raw owning pointers, so assigning
  // a second reader to a side already listed would overwrite the first pointer and leak its
  // reader.
  if (m_failedApplianceSides.count(side) != 0) {
    m_event.DebugLvl(tag, 2, "Appliance OS Id [%d] already in failed list, skipping it", side.osId);
    return;
  }
  int rc = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      openFolderStruct(m_policy.GetCandidateVersion(), m_localCacheTemplate,
                       m_mediaAccess.GetMediaConfiguration().GetLocalCache(), tag, rc);
  // openFolderStruct has already logged the failure and returned a null reader. Leaving here keeps
  // null readers out of the map, but it also means the side is not recorded as failed; the caller
  // gets no code to tell it so.
  if (rc != 0) return;
  m_event.Debug(
      tag, "Add Side [%s:%s] to appliance failed list",
      side.version.formatted_str(VFMT_TOKEN).c_str(),
      CPatchInstallCommon::GetUpdateOSNameFromID(static_cast<unsigned>(side.osId), false));
  // Released with the orchestrator's other side lists (DestroyFolderStructReader).
  m_failedApplianceSides[side] = reader.release();
}

// Passes on the same m_applianceConfigFile member that the check steps use, so this belongs after
// the check of the same level.
int CSoftwareRetrieval::CommitAppliancePatches() {
  return m_dataManager.DoAppliancePatchCommit(m_applianceConfigFile);
}

// ---- Appliance patch lists

int CSoftwareRetrieval::getPatchFilesList(const std::string& configPath,
                                          const std::set<std::string>& windowsOSes,
                                          const std::set<std::string>& sqlVersions,
                                          tApplianceFilesMap& out, const FullVersion& version,
                                          EvDebug& log, bool updateInstall) {
  return appliance::getPatchFilesList(configPath, windowsOSes, sqlVersions, out, version, log,
                                      updateInstall);
}

int CSoftwareRetrieval::getPatchFilesListBasedOnOS(const std::string& path,
                                                   const std::set<std::string>& windowsOSes,
                                                   const std::set<std::string>& sqlVersions,
                                                   tApplianceFilesMap& out,
                                                   UpdatePatches::KWApplianceOSPatches& patches,
                                                   const FullVersion& version, EvDebug& log) {
  return appliance::getPatchFilesListBasedOnOS(path, windowsOSes, sqlVersions, out, patches,
                                               version, log);
}

int CSoftwareRetrieval::getPatchFilesListBasedOnOSUpdInstall(
    const std::string& path, const std::set<std::string>& windowsOSes,
    const std::set<std::string>& sqlVersions, tApplianceFilesMap& out,
    UpdatePatches::KWApplianceOSPatches& patches, const FullVersion& version, EvDebug& log) {
  return appliance::getPatchFilesListBasedOnOSUpdInstall(path, windowsOSes, sqlVersions, out,
                                                         patches, version, log);
}

int CSoftwareRetrieval::getApplianceOSIdByName(const std::string& name) {
  return appliance::getApplianceOSIdByName(name);
}

// ---- UNIX appliance check, appliance get

int CSoftwareRetrieval::calculatePendingUnixOSPatchFiles(tKWApplainceFilesInfo& files) {
  appliance::tApplianceJob job = applianceJob();
  return appliance::calculatePendingUnixOSPatchFiles(job, files);
}

int CSoftwareRetrieval::getOSAppliancePatches(tApplianceFilesMap& appliance) {
  appliance::tApplianceJob job = applianceJob();
  return appliance::getOSAppliancePatches(job, appliance);
}

// The job is a local, yet an entry recorded through it is not lost: failedOSes points at
// m_failedApplianceOSes itself.
void CSoftwareRetrieval::addToFailedApplianceOS(std::string name, tRetrievalEntry& entry) {
  appliance::tApplianceJob job = applianceJob();
  appliance::addToFailedApplianceOS(job, name, entry);
}

int CSoftwareRetrieval::DownloadUnixApplianceConfigFiles(bool& newLayout) {
  appliance::tApplianceJob job = applianceJob();
  return appliance::DownloadUnixApplianceConfigFiles(job, newLayout);
}

int CSoftwareRetrieval::DownloadUnixPlatformInfoConfigFile() {
  appliance::tApplianceJob job = applianceJob();
  return appliance::DownloadUnixPlatformInfoConfigFile(job);
}

int CSoftwareRetrieval::DownloadUnixApplianceConfigFiles_old() {
  appliance::tApplianceJob job = applianceJob();
  return appliance::DownloadUnixApplianceConfigFiles_old(job);
}

int CSoftwareRetrieval::downloadAllRepodataFiles(const std::set<std::string>& names) {
  appliance::tApplianceJob job = applianceJob();
  return appliance::downloadAllRepodataFiles(job, names);
}

}  // namespace nPatchDownload
