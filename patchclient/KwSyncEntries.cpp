// The entry points that bring a remote cache or a client's update cache in
// step with this host's source cache:
//  - the baseline of a remote cache (cache operation 8): counts of what a
//    sync would send and delete, obsolete feature-release folders, the delta
//    and transfer lists of the later sync and the sides already in step;
//  - the sync of a remote cache (cache operation 6) against the baseline the
//    job stored, through the sync engine;
//  - the sync of a client's own update cache before an update install, and
//    before a push install (from the push request).
#include <memory>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncLists.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwRemoteBaseline.h"

namespace {

// The lists of one baseline or sync, owned by the entry point.
struct EntryLists {
  std::vector<UpdatePatches::FilesForRel> send;
  std::vector<UpdatePatches::FilesForRel> del;
  UpdatePatches::AdditionalSyncFilesList additionalSend;
  UpdatePatches::AdditionalSyncFilesList additionalDelete;
  KwApplianceFilesMap applianceSend;
  KwApplianceFilesMap applianceDelete;
  std::vector<std::string> obsoleteNames;
};

enum EntryKind { kBaseline, kSync };

// The files of an appliance map, each appliance OS's count logged with what
// is done to them (action: "send" or "delete").
unsigned long long CountApplianceFilesLogged(EvDebug& log, EntryKind kind, const char* tag,
                                             long long job, const KwApplianceFilesMap& map,
                                             const char* action) {
  unsigned long long count = 0;
  for (const auto& entry : map) {
    const size_t n = entry.second.getFiles() != nullptr ? entry.second.getFiles()->size() : 0;
    const std::string name = KWUpdateCache::GetKWApplianceOSName(entry.first);
    if (kind == kBaseline)
      log.DebugJob(2, tag, job, "Count of [%s] appliance files to %s : [%zu]", name.c_str(), action,
                   n);
    else
      log.DebugJob(2, tag, job, "Count of %s appliance files to %s : [%zu]", name.c_str(), action,
                   n);
    count += n;
  }
  return count;
}

// Where the lines of one entry point's counts go, and about which remote.
struct EntryLog {
  EvDebug& log;
  EntryKind kind;
  const char* tag;
  long long job;
  const char* client;
};

// The additional-sync files to send and to delete; a sync logs both counts
// (or that the additional media are in step).
void CountAdditionalSyncLogged(const EntryLog& at, const EntryLists& lists,
                               unsigned long long& addSend, unsigned long long& addDelete) {
  EvDebug& log = at.log;
  const char* tag = at.tag;
  const long long job = at.job;
  const char* client = at.client;
  addSend = kwsync::CountAdditionalSyncFiles(lists.additionalSend);
  addDelete = kwsync::CountAdditionalSyncFiles(lists.additionalDelete);
  if (at.kind == kSync) {
    log.DebugJob(2, tag, job,
                 "Checking if any additional files need to be sent or deleted from remote cahce "
                 "[%s]",
                 client);
    if (addSend != 0)
      log.DebugJob(2, tag, job,
                   "Count of addtional files that needs to be sent to additional sync media on "
                   "remote cache [%s] : [%llu]",
                   client, addSend);
    if (addDelete != 0)
      log.DebugJob(2, tag, job,
                   "Count of addtional files that needs to be deleted from additional sync media "
                   "on remote cache [%s] : [%llu]",
                   client, addDelete);
    if (addSend == 0 && addDelete == 0)
      log.DebugJob(2, tag, job, "Mainhost and remote cache [%s] additional media are in sync",
                   client);
  }
}

// The remote cache's folders of the obsolete feature releases, appended to
// obsoleteFolders (when given) and listed in the log at level 2.
void AddObsoleteFoldersLogged(const EntryLog& at, const LocalAndRemClientDetails& pairing,
                              const std::vector<std::string>& obsoleteNames,
                              std::vector<std::string>* obsoleteFolders) {
  EvDebug& log = at.log;
  const EntryKind kind = at.kind;
  const char* tag = at.tag;
  const long long job = at.job;
  log.DebugJob(1, tag, job,
               kind == kBaseline
                   ? "There are obsolete feature release directories to be deleted from remote "
                     "cache [%s]"
                   : "There are obsolete SP directories to be deleted from remote cache [%s]",
               at.client);
  const size_t before = obsoleteFolders != nullptr ? obsoleteFolders->size() : 0;
  addClientCacheReleasePathToValidSPDirNames(pairing.m_remoteCachePath, pairing.m_releaseId,
                                             pairing.m_osId, obsoleteNames, obsoleteFolders);
  log.DebugJob(2, tag, job,
               kind == kBaseline
                   ? "Sucessfully calcualted obsolete feature releases to be deleted"
                   : "Sucessfully calculated obsolete feature releases to be deleted");
  if (obsoleteFolders != nullptr && log.getDebugLevel() > 1) {
    log.DebugJob(2, tag, job,
                 kind == kBaseline
                     ? "List of Obsolete feature releases directories to be deleted :"
                     : "List of obsolete feature releases directories to be deleted :");
    for (size_t i = before; i < obsoleteFolders->size(); ++i)
      log.DebugJob(2, tag, job, "Obsolete feature release directory to delete [%s]",
                   (*obsoleteFolders)[i].c_str());
  }
}

// Counts what a sync sends and deletes, trims the send list to files that
// exist when reduced feature releases are allowed, and (for a sync) marks
// the Mainhost-level feature release. Shared by the baseline and the sync.
void CountAndTrim(CKwPatchesUpdateDBClient& worker, EntryKind kind, const char* tag,
                  LocalAndRemClientDetails* pairing,
                  std::vector<UpdatePatches::FilesForRel>* wanted, EntryLists& lists,
                  unsigned long long& sendCount, unsigned long long& deleteCount,
                  std::vector<std::string>* obsoleteFolders) {
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  const char* client = pairing->m_remoteClientName.c_str();
  const EntryLog at{log, kind, tag, job, client};
  KWUpdateCache cache(pairing->m_jobId, pairing->m_cacheReaderFlag);
  sendCount = cache.CountFilesForRelVec(&lists.send);
  deleteCount = cache.CountFilesForRelVec(&lists.del);

  // Files besides the release/OS lists: additional-sync and appliance files.
  unsigned long long extraSend = 0;
  if (pairing->m_addlSyncEnabled) {
    unsigned long long addSend = 0, addDelete = 0;
    CountAdditionalSyncLogged(at, lists, addSend, addDelete);
    extraSend += addSend;
    deleteCount += addDelete;
  }
  extraSend += CountApplianceFilesLogged(log, kind, tag, job, lists.applianceSend, "send");
  deleteCount += CountApplianceFilesLogged(log, kind, tag, job, lists.applianceDelete, "delete");
  sendCount += extraSend;
  log.DebugJob(1, tag, job, "Count of files to send to remote cache for sync [%s]: [%llu]", client,
               sendCount);
  log.DebugJob(1, tag, job, "Count of files to delete from remote cache for sync [%s]: [%llu]",
               client, deleteCount);

  if (cache.IsReducedSPAllowedInCache()) {
    log.DebugJob(1, tag, job,
                 "Reduced feature release/updates are allowed. Removing non-existing files");
    cache.RemoveNonExistentFiles(pairing, &lists.send);
    // The trim touches only the release/OS list: the additional-sync and
    // appliance files counted above are still sent and stay counted.
    sendCount = cache.CountFilesForRelVec(&lists.send) + extraSend;
    log.DebugJob(1, tag, job,
                 "Count of files to send to remote cache for sync [%s]: [%llu] -- after removing "
                 "non-existing files for reduced feature release/updates",
                 client, sendCount);
  }

  if (kind == kSync) {
    const std::string mhLevel = GetMHLevelSPFolderNameFromSyncRequest(wanted);
    if (!mhLevel.empty()) {
      log.DebugJob(1, tag, job, "MH Level SP folder name in sync request [%s]", mhLevel.c_str());
      SetMHLevelSPFlagInFilesToSync(&lists.send, mhLevel);
      SetMHLevelSPFlagInFilesToSync(&lists.del, mhLevel);
    }
  }

  if (!lists.obsoleteNames.empty())
    AddObsoleteFoldersLogged(at, *pairing, lists.obsoleteNames, obsoleteFolders);
}

// The sync decision of a baseline or a sync, then its counts (see
// CountAndTrim); false (logged) when the decision failed.
bool DecideAndCount(CKwPatchesUpdateDBClient& worker, EntryKind kind, const char* tag,
                    LocalAndRemClientDetails* pairing,
                    std::vector<UpdatePatches::FilesForRel>* wanted, EntryLists& lists,
                    unsigned long long& sendCount, unsigned long long& deleteCount,
                    std::vector<std::string>* obsoleteFolders) {
  const long long job = static_cast<long long>(worker.JobId());
  if (!worker.CheckIfSyncRequiredToRem(_SPVersion(), pairing, nullptr, wanted, &lists.send,
                                       &lists.del, false, &lists.additionalSend,
                                       &lists.additionalDelete, &lists.applianceSend,
                                       &lists.applianceDelete, &lists.obsoleteNames)) {
    if (kind == kBaseline)
      worker.Log().DebugJob(1, tag, job, "Failed to compute baseline for remote cache [%s]",
                            pairing->m_remoteClientName.c_str());
    else
      worker.Log().DebugJob(0, tag, job, "Failed to get files to sync with remote client [%s]",
                            pairing->m_remoteClientName.c_str());
    return false;
  }
  unsigned long long sends = 0, deletes = 0;
  CountAndTrim(worker, kind, tag, pairing, wanted, lists, sends, deletes, obsoleteFolders);
  sendCount = sends;
  deleteCount = deletes;
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::ProcessGetCacheBaselineReq(
    LocalAndRemClientDetails* pairing, std::vector<UpdatePatches::FilesForRel>* wanted,
    unsigned long long& sendCount, unsigned long long& deleteCount,
    std::vector<std::string>* obsoleteFolders, UpdatePatches::CacheSyncRsp* response) {
  const char* tag = "ProcessGetCacheBaselineReq";
  if (pairing == nullptr)
    return kwsync::FailWithLastError(*this, tag, "No remote cache given for the baseline");
  EntryLists lists;
  if (!DecideAndCount(*this, kBaseline, tag, pairing, wanted, lists, sendCount, deleteCount,
                      obsoleteFolders))
    return false;

  KWUpdateCache cache(pairing->m_jobId, pairing->m_cacheReaderFlag);
  cache.CalculateDeltaFilesList(&lists.send, pairing);
  cache.SetValidSides(&lists.send, wanted, &lists.del, &lists.applianceSend, &lists.applianceDelete,
                      pairing, response);
  return true;
}

bool CKwPatchesUpdateDBClient::SyncRemoteCache(LocalAndRemClientDetails* pairing,
                                               std::vector<UpdatePatches::FilesForRel>* wanted,
                                               unsigned long long& sendCount,
                                               unsigned long long& deleteCount,
                                               KWJobCtrlClient* jobControl,
                                               std::vector<std::string>* obsoleteFolders) {
  const char* tag = "[SyncRemoteCache]";
  const long long job = static_cast<long long>(m_jobId);
  if (pairing == nullptr)
    return kwsync::FailWithLastError(*this, tag, "No remote cache given for the sync");
  EntryLists lists;
  if (!DecideAndCount(*this, kSync, tag, pairing, wanted, lists, sendCount, deleteCount,
                      obsoleteFolders))
    return false;

  pairing->m_updateInstall = false;
  bool ok = SyncCacheFilesOnRem(pairing, jobControl, &lists.send, &lists.del, &lists.additionalSend,
                                &lists.additionalDelete, &lists.applianceSend,
                                &lists.applianceDelete, nullptr, nullptr);
  if (!ok)
    m_evDebug.DebugJob(0, tag, job, "Failed to sync remote client's [%s] update cache",
                       pairing->m_remoteClientName.c_str());
  return ok;
}

bool CKwPatchesUpdateDBClient::SyncClientForUpdInstall(
    LocalAndRemClientDetails* pairing, std::vector<UpdatePatches::PackageDesc>* packages,
    std::vector<UpdatePatches::BinaryV11>* sqlUpdates,
    std::vector<UpdatePatches::BinaryV11>* windowsOsUpdates) {
  const char* tag = "[SyncClientForUpdInstall]";
  const long long job = static_cast<long long>(m_jobId);
  if (pairing == nullptr)
    return kwsync::FailWithLastError(*this, tag, "No client given for the update-install sync");
  const char* client = pairing->m_remoteClientName.c_str();
  _SPVersion featureRelease;
  const FullVersion* target = pairing->m_targetVersion;
  if (target != nullptr && target->Get(VF_SP_MAJOR) > 0) {
    featureRelease = _SPVersion(target->Get(VF_SP_MAJOR), target->Get(VF_SP_MINOR),
                                target->Get(VF_TRANSACTION_ID), target->Get(VF_REVISION));
    featureRelease.releaseNumber = target->Get(VF_RELEASE);
    m_evDebug.DebugJob(2, tag, job,
                       "Feature Release to be installed is set to [%s] for client [%s]",
                       featureRelease.getSPFolderNameStr().c_str(), client);
  }

  std::vector<UpdatePatches::FilesForRel> send, del;
  KwApplianceFilesMap applianceSend, applianceDelete;
  if (!CheckIfSyncReqForUpdateInstall(featureRelease, pairing, packages, &send, &del,
                                      &applianceSend, &applianceDelete)) {
    m_evDebug.DebugJob(0, tag, job, "Failed to check if remote client [%s] needs sync", client);
    return false;
  }
  pairing->m_updateInstall = true;
  const bool synced =
      SyncCacheFilesOnRem(pairing, nullptr, &send, &del, nullptr, nullptr, &applianceSend,
                          &applianceDelete, sqlUpdates, windowsOsUpdates);
  // Nobody asks for the files count of a push or update install once its
  // sync is over (only a cache sync is asked about, and cleared by its
  // clear-state request): the job's entry goes with the sync.
  nPatchDownload::CTransferMgrWrapper::ClearTransferredFilesCount(job);
  if (!synced) {
    m_evDebug.DebugJob(0, tag, job, "Failed to synchronize remote client's [%s] update cache",
                       client);
    return false;
  }
  return true;
}

namespace {

// Appends the package ids of a composition's components.
void AppendPackages(const KWInstallManager::ClientsComposition& composition,
                    std::vector<UpdatePatches::PackageDesc>& packages) {
  const KWInstallManager::Components* components = composition.getComponents();
  if (components == nullptr || components->getPackages() == nullptr) return;
  const CNObjectList* list = components->getPackages();
  for (size_t i = 0; i < list->size(); ++i) {
    const CNMessageBase* package = list->at(i);
    if (package == nullptr) continue;
    UpdatePatches::PackageDesc desc;
    desc.setPackageId(package->getint64(0xa582d8));
    packages.push_back(desc);
  }
}

// The first composition of a client setup, null when it has none.
const KWInstallManager::ClientsComposition* FirstComposition(
    const KWInstallManager::ClientSetup* setup) {
  if (setup == nullptr || setup->getClientsComposition() == nullptr ||
      setup->getClientsComposition()->empty())
    return nullptr;
  return setup->getClientsCompositionAt(0);
}

}  // namespace

bool CKwPatchesUpdateDBClient::SyncClientForInstallOpV11(
    UpdatePatches::PerformOperationOnRemoteClient* request) {
  const char* tag = "[SyncClientForInstallOpV11]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr || request->getRemClientInfo() == nullptr)
    return kwsync::FailWithLastError(*this, tag, "The push request names no client to sync");
  const UpdatePatches::RemClientInfo& remote = *request->getRemClientInfo();
  const std::string mangledName = remote.getMangledName();
  std::string why;
  std::unique_ptr<LocalAndRemClientDetails> pairing =
      BuildSyncPartnerForInstall(*request, LocalHost() != nullptr ? LocalHost() : "", &why);
  if (!pairing) {
    KwSetText(m_szLastError, "Cannot sync client [%s]: %s", mangledName.c_str(), why.c_str());
    m_evDebug.ErrorJob(tag, job, "%s", m_szLastError);
    return false;
  }

  // Packages of the client's first composition.
  std::vector<UpdatePatches::PackageDesc> packages;
  const KWInstallManager::ClientSetup* setup = request->getClientSetup();
  const KWInstallManager::ClientsComposition* first = FirstComposition(setup);
  if (first != nullptr) AppendPackages(*first, packages);

  // Windows appliance updates the client takes and has not had yet.
  std::vector<UpdatePatches::BinaryV11> sqlUpdates, osUpdates;
  if (setup != nullptr && setup->getInstallOptions() != nullptr) {
    const KWInstallManager::InstallOptions& options = *setup->getInstallOptions();
    int64_t statusBits = 0;
    if (setup->getInstallState() != nullptr && setup->getInstallState()->isSetUpdateStatusBits())
      statusBits = setup->getInstallState()->getUpdateStatusBits();
    int mask = 0;
    if (options.getSqlServerUpdates() != 0 && (statusBits & 1) == 0) mask |= 2;
    if (options.getWindowsOSUpdates() != 0 && (statusBits & 4) == 0) mask |= 4;
    if (mask != 0) {
      m_evDebug.DebugJob(1, tag, job, "Need to send Third party update list for client [%s]",
                         mangledName.c_str());
      GetWinApplianceUpdatesToPush(sqlUpdates, osUpdates, pairing.get(), mask);
    }
  }

  // Packages of the first related operation's first composition.
  const CNObjectList* related = request->getRelatedOperations();
  if (related != nullptr && !related->empty()) {
    const UpdatePatches::PerformOperationOnRemoteClient* op = request->getRelatedOperationsAt(0);
    const KWInstallManager::ClientsComposition* composition =
        op != nullptr ? FirstComposition(op->getClientSetup()) : nullptr;
    if (composition != nullptr) {
      KWInstallManager::ClientsComposition copy(*composition);
      AppendPackages(copy, packages);
    }
  }

  // The version the client is brought to.
  FullVersion target;
  const UpdatePatches::FullVersion* wantedVersion = remote.getTargetVersion();
  const UpdatePatches::SPVersion* sp =
      wantedVersion != nullptr ? wantedVersion->getSpVersion() : nullptr;
  if (sp != nullptr && sp->getServicePack() >= 1) {
    target.Set(VF_RELEASE, static_cast<int>(sp->getRelId()));
    target.Set(VF_SP_MAJOR, static_cast<int>(sp->getServicePack()));
    target.Set(VF_SP_MINOR, static_cast<int>(sp->getSpMinor()));
    target.Set(VF_TRANSACTION_ID, static_cast<int>(sp->getTransactionId()));
    target.Set(VF_REVISION, static_cast<int>(sp->getRevision()));
    const UpdatePatches::UpdatePack* pack = wantedVersion->getUpdatePack();
    if (pack != nullptr && pack->isSetPackNumber() && pack->getPackNumber() >= 1) {
      m_evDebug.DebugJob(2, tag, job, "Setting update pack number to [%d]",
                         static_cast<int>(pack->getPackNumber()));
      target.Set(VF_UP_NUMBER, static_cast<int>(pack->getPackNumber()));
      target.Set(VF_UP_TRANSACTION_ID, static_cast<int>(pack->getTransactionId()));
    } else {
      m_evDebug.DebugJob(2, tag, job, "The request does not have update pack number");
      target.Set(VF_UP_NUMBER, 0);
      target.Set(VF_UP_TRANSACTION_ID, 0);
    }
    pairing->m_targetVersion = &target;
  }

  bool ok = SyncClientForUpdInstall(pairing.get(), &packages, &sqlUpdates, &osUpdates);
  if (!ok)
    m_evDebug.DebugJob(0, tag, job, "Failed to synchronize remote client's [%s] update cache",
                       mangledName.c_str());
  pairing->m_targetVersion = nullptr;
  return ok;
}
