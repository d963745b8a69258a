// One sync of a remote software cache from this host's source cache, after
// the send and delete lists have been worked out: release/OS sides, the
// additional-sync files, the Windows appliance updates, the appliance files,
// then the deletions the remote cache no longer needs.
//
// Every write to one remote side happens under a write-lock file for that
// side, taken on this host (so syncs started from this host stay apart); a
// lock that is held elsewhere fails the sync at once. A lock file lives from
// its grant until the guarded transfer or deletion has returned, on every
// path. Lock names come from the remote client's name and must consist of
// letters, digits, ".", "_" and "-" only.
//
// The UNIX appliance files are sent while the remote machine's registry says
// that an appliance sync is in progress (Holdwright\sSWCacheSyncInProgress):
// the mark is set only once the appliance lock is held and is cleared again
// whatever the transfer gives, so a failed sync never leaves the appliance's
// own upgrade blocked.
//
// The sync stops at the first failure that matters and returns false with
// the failure status recorded in the worker object.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KwPatchesCommon/LocalAndRemClientDetails.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "KwPatchesCommon/nPatchDownload/CRCTransferMgr.h"
#include "common/KwCacheLock.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTqFile.h"
#include "platform/KWInstallAccess.h"
#include "platform/KwSafePath.h"

namespace {

using UpdatePatches::AdditionalSyncFilesList;
using UpdatePatches::ApplianceFilesInfo;
using UpdatePatches::BinaryV11;
using UpdatePatches::File;
using UpdatePatches::FilesForOS;
using UpdatePatches::FilesForRel;
using UpdatePatches::KWApplianceMainOSType;

typedef std::map<KWApplianceMainOSType, ApplianceFilesInfo> ApplianceMap;

const char kTag[] = "SyncCacheFilesOnRem";
const char kHoldwright[] = "Holdwright";
const char kSyncInProgress[] = "sSWCacheSyncInProgress";
const char kApplianceFolder[] = "KWAppliance";
const char kWindowsApplianceConfig[] = "KWApplianceConfig_Windows.xml";

const int kSendFailed = 0x4400008c;
const int kSqlUpdatesFailed = 0x44000222;
const int kBothUpdatesFailed = 0x44000223;
const int kWinOsUpdatesFailed = 0x44000224;
const int kSqlUpdatesBit = 2;
const int kWinOsUpdatesBit = 8;

// The whole-cache version: below every feature release.
FullVersion WholeCacheVersion() {
  return FullVersion(_SPVersion(-1, 0, 0, 0));
}

// The version of a release entry.
FullVersion VersionOf(const FilesForRel& entry) {
  const UpdatePatches::SPVersion* sp = entry.getSpVersion();
  if (sp == nullptr) return FullVersion(_SPVersion(0, 0, 0, 0));
  return FullVersion(_SPVersion(static_cast<int>(sp->getServicePack()), 0,
                                static_cast<int>(sp->getTransactionId()),
                                static_cast<int>(sp->getRevision())));
}

// A lock name is a file-name component made of [A-Za-z0-9._-] only.
bool IsValidLockName(const std::string& name) {
  kwsafe::PortableNameRule rule;
  rule.maxLength = std::string::npos;
  return kwsafe::IsPortableName(name, rule);
}

// Where a lock is taken; decides its log lines.
enum LockSite { kReleaseSend, kApplianceSend, kReleaseDelete, kApplianceDelete };

// A write lock on one remote side, released (its file deleted) when the
// object goes or Release is called.
class SideLock {
 public:
  SideLock(CKwPatchesUpdateDBClient& worker, const LocalAndRemClientDetails& record, LockSite site,
           const FullVersion& version, int osId)
      : m_worker(worker), m_site(site) {
    const long long job = static_cast<long long>(worker.m_jobId);
    const char* remote = record.m_remoteClientName.c_str();
    const std::string versionText = version.formatted_str(4);
    int result = SWCACHE_LOCK_FAILED;
    if (!IsValidLockName(record.m_remoteClientName)) {
      worker.m_evDebug.DebugLvl(kTag, 0, job,
                                "Invalid remote cache name [%s] for a lock: only letters, digits, "
                                "'.', '_' and '-' are allowed",
                                remote);
    } else {
      std::string path;
      result = getLockOnSwCache(QU_WRITE_LOCK, record.m_remoteClientName, path, &version, osId,
                                static_cast<unsigned long>(worker.m_jobId), true, false);
      if (result == SWCACHE_LOCK_GRANTED) m_lock = SwCacheLockFile(path, ReleaseReport(), true);
    }
    if (m_lock.Held()) {
      if (site == kReleaseSend)
        worker.m_evDebug.DebugLvl(kTag, 1, job,
                                  "Successfully got write lock on remote Cache [%s] for side "
                                  "[%s:%d].",
                                  remote, versionText.c_str(), osId);
      else if (site == kApplianceSend)
        worker.m_evDebug.DebugLvl(
            kTag, 1, job, "Successfully got write lock on remote Cache [%s] for appliance files.",
            remote);
      else
        worker.m_evDebug.DebugLvl(kTag, 1, job, "Successfully got the lock on remote Cache.");
    } else if (result == SWCACHE_LOCK_FAILED) {
      if (site == kReleaseSend)
        worker.m_evDebug.DebugLvl(kTag, 1, job,
                                  "Failed to get write lock on remote Cache [%s] for side [%s:%d].",
                                  remote, versionText.c_str(), osId);
      else if (site == kApplianceSend)
        worker.m_evDebug.DebugLvl(kTag, 1, job,
                                  "Failed to get write lock on remote Cache [%s] for appliance "
                                  "files.",
                                  remote);
      else
        worker.m_evDebug.DebugLvl(kTag, 1, job, "Failed to get the lock on remote cache.");
    } else {
      worker.m_evDebug.DebugLvl(kTag, 1, job,
                                "Remote cache is locked. May be other job is running from the "
                                "cache.");
    }
  }
  ~SideLock() { Release(); }
  SideLock(const SideLock&) = delete;
  SideLock& operator=(const SideLock&) = delete;

  bool Granted() const { return m_lock.Held(); }

  void Release() { m_lock.Release(); }

 private:
  // The log lines of the lock file's deletion.
  SwCacheLockFile::Report ReleaseReport() const {
    CKwPatchesUpdateDBClient& worker = m_worker;
    const LockSite site = m_site;
    return [&worker, site](const std::string& path, const CTqError& error) {
      const long long job = static_cast<long long>(worker.m_jobId);
      if (!error.IsError()) {
        worker.m_evDebug.DebugLvl(kTag, 1, job, "Successfully deleted the lock file %s",
                                  path.c_str());
      } else if (site == kApplianceDelete) {
        worker.m_evDebug.DebugLvl(kTag, 1, job, "Failed to delete the lock file %s. Error [%d:%s]",
                                  path.c_str(), error.GetErrorCode(), error.AsString().c_str());
      } else {
        worker.m_evDebug.DebugLvl(kTag, 1, job, "Failed to delete the lock file %s. ErrorCode [%d]",
                                  path.c_str(), errno);
      }
    };
  }

  CKwPatchesUpdateDBClient& m_worker;
  LockSite m_site;
  SwCacheLockFile m_lock;
};

std::vector<File> FilesOf(const CNObjectList* list) {
  std::vector<File> out;
  kwcache::AppendFromList(list, out);
  return out;
}

std::vector<BinaryV11> MediaOf(const CNObjectList* list) {
  std::vector<BinaryV11> out;
  kwcache::AppendFromList(list, out);
  return out;
}

bool HasFiles(const ApplianceFilesInfo& info) {
  const CNObjectList* files = info.getFiles();
  return files != nullptr && !files->empty();
}

bool HasFiles(const AdditionalSyncFilesList* list) {
  if (list == nullptr) return false;
  const CNObjectList* files = list->getFiles();
  return files != nullptr && !files->empty();
}

// Why an appliance update's name may not be sent from folder ("" when it may):
// it must be a relative path that stays under the folder.
std::string RefusalOfApplianceName(const std::string& folder, const std::string& name) {
  if (name.empty()) return "the name is empty";
  std::string slash = name;
  UnixPath(slash);
  if (slash[0] == '/') return "the name is an absolute path";
  if (kwsafe::HasParentComponent(slash)) return "the name leaves the appliance folder";
  std::string resolved, why;
  if (!kwsafe::ConfinePath(folder, slash, resolved, &why)) return why;
  return "";
}

}  // namespace

bool CKwPatchesUpdateDBClient::SyncCacheFilesOnRem(
    LocalAndRemClientDetails* record, KWJobCtrlClient* jobControl,
    std::vector<FilesForRel>* sendList, std::vector<FilesForRel>* deleteList,
    AdditionalSyncFilesList* additionalSend, AdditionalSyncFilesList* additionalDelete,
    ApplianceMap* applianceSend, ApplianceMap* applianceDelete, std::vector<BinaryV11>* sqlUpdates,
    std::vector<BinaryV11>* winOsUpdates) {
  const long long job = static_cast<long long>(m_jobId);
  if (record == nullptr) {
    m_evDebug.DebugLvl(kTag, 0, job, "No sync partner given");
    return false;
  }
  const char* remote = record->m_remoteClientName.c_str();
  const bool updateInstall = record->m_updateInstall;
  const bool remoteIsUnix = IsUnix(record->m_osId);
  auto toRemote = [&](std::string& path) {
    if (remoteIsUnix)
      UnixPath(path);
    else
      WinPath(path);
  };

  // 1. Set-up.
  KWUpdateCache printer(record->m_jobId, record->m_cacheReaderFlag);
  nPatchDownload::CTransferMgrWrapper wrapper(static_cast<long long>(m_jobId));
  nPatchDownload::CRCTransferMgr* manager = wrapper.GetRCTransferManager();
  if (manager == nullptr) {
    m_evDebug.DebugLvl(kTag, 0, job, "Failed to create RCTransferMgr object for jobId [%lld].",
                       job);
    return false;
  }

  // 2. Release/OS sides.
  if (sendList == nullptr || sendList->empty()) {
    m_evDebug.DebugLvl(kTag, 1, job, "No update files to transfer to remote client [%s]", remote);
  } else {
    if (m_evDebug.getDebugLevel() >= 10) {
      m_evDebug.DebugLvl(kTag, 10, job, "Files to send to remote client:");
      printer.PrintFilesForRelVec(sendList);
    }
    for (FilesForRel& entry : *sendList) {
      const int releaseId = static_cast<int>(entry.getReleaseId());
      const CNObjectList* sides = entry.getOsFiles();
      if (sides == nullptr || sides->empty()) {
        m_evDebug.DebugLvl(kTag, 1, job,
                           "No update files to transfer to remote client [%s] for release [%d]",
                           remote, releaseId);
        continue;
      }
      bool versionSet = false;
      for (size_t i = 0; i < sides->size(); ++i) {
        const FilesForOS* side = sides->at<FilesForOS>(i);
        if (side == nullptr) continue;
        const int osId = static_cast<int>(side->getOsId());
        std::vector<File> spFiles = FilesOf(side->getFeatureReleaseFiles());
        std::vector<File> looseFiles = FilesOf(side->getLooseUpdateFiles());
        std::vector<File> installerFiles = FilesOf(side->getInstallerFiles());
        std::vector<BinaryV11> mediaFiles = MediaOf(side->getMediaFiles());
        if (releaseId >= 16) {
          if (mediaFiles.empty()) {
            m_evDebug.DebugLvl(kTag, 1, job,
                               "No media files to transfer to remote client [%s] for release [%d] "
                               "and os [%d]",
                               remote, releaseId, osId);
            continue;
          }
        } else if (spFiles.empty() && looseFiles.empty() && installerFiles.empty()) {
          m_evDebug.DebugLvl(kTag, 1, job,
                             "No update files to transfer to remote client [%s] for release [%d] "
                             "and os [%d]",
                             remote, releaseId, osId);
          continue;
        }

        // The version of the side's entry: the target version of an
        // update-install sync that names one, else the entry's own version.
        if (!versionSet) {
          if (updateInstall && record->m_targetVersion != nullptr) {
            record->m_curVersion = *record->m_targetVersion;
          } else {
            if (updateInstall)
              m_evDebug.DebugLvl(kTag, 2, job,
                                 "No target version given for the update install sync of remote "
                                 "client [%s]; release [%d] is sent at its own version",
                                 remote, releaseId);
            record->m_curVersion = VersionOf(entry);
          }
          versionSet = true;
        }
        const std::string spFolderName = entry.getSpFolderName();

        // An update-install sync takes no lock for release sides.
        std::unique_ptr<SideLock> lock;
        if (!updateInstall) {
          lock.reset(new SideLock(*this, *record, kReleaseSend, record->m_curVersion, osId));
          if (!lock->Granted()) return false;
        }
        record->m_curOSId = osId;

        // The side's folders.
        m_evDebug.DebugLvl(kTag, 2, job,
                           "Local source cache path [%s], remote client cache path [%s]",
                           record->m_localCachePath.c_str(), record->m_remoteCachePath.c_str());
        std::string releasePath;
        if (releaseId >= 16) {
          if (updateInstall)
            m_evDebug.DebugLvl(kTag, 2, job, "This is a update install request, CachePath = %s",
                               record->m_localCachePath.c_str());
          else
            m_evDebug.DebugLvl(kTag, 2, job, "This is not a update install request");
          const PushUpdOSType family = IsUnix(osId) ? PUSHUPD_OS_UNIX : PUSHUPD_OS_WINDOWS;
          if (!updateInstall) {
            GetPackageLocation(releasePath, releaseId, family, nullptr, false,
                               spFolderName.empty() ? nullptr : spFolderName.c_str());
          } else if (record->m_localCachePath.find("KWMedia") != std::string::npos) {
            m_evDebug.DebugLvl(kTag, 2, job, "KWMedia folder exists in path %s",
                               record->m_localCachePath.c_str());
          } else {
            m_evDebug.DebugLvl(kTag, 2, job, "KWMedia folder does not exists in path %s",
                               record->m_localCachePath.c_str());
            releasePath = GetCacheReleaseFolder(releaseId) + "/" +
                          (IsUnix(osId) ? std::string("Unix") : std::string("Windows"));
            m_evDebug.DebugLvl(kTag, 2, job, "sRelOSPath %s", releasePath.c_str());
          }
        } else {
          const char* osName = GetOSNameFromId(osId);
          releasePath = "\\KWUpdates\\" + GetRelNameFromId(releaseId) + "\\" +
                        (osName != nullptr ? osName : "");
        }
        std::string destination = record->m_remoteCachePath;
        std::string source = record->m_localCachePath;
        UnixPath(destination);
        UnixPath(source);
        UnixPath(releasePath);
        m_evDebug.DebugLvl(kTag, 1, job,
                           "sRelOSPath [%s], sSourceCachePath [%s] sDestCachePath [%s]",
                           releasePath.c_str(), source.c_str(), destination.c_str());
        if (destination.find(releasePath) == std::string::npos) destination += releasePath;
        if (source.find(releasePath) == std::string::npos) source += releasePath;

        _SPVersion highest;
        if (releaseId <= 15) {
          std::string spFolder = source + "/ServicePacks";
          m_evDebug.DebugLvl(kTag, 1, job,
                             "Getting highest feature release number from directory [%s]",
                             source.c_str());
          if (!GetHighestSP(highest, spFolder.c_str())) {
            m_evDebug.DebugLvl(kTag, 1, job,
                               "Failed to get highest feature release number from directory [%s]",
                               spFolder.c_str());
            highest = _SPVersion();
          }
        }
        toRemote(destination);
        m_evDebug.DebugLvl(kTag, 1, job,
                           "sRelOSPath [%s], sSourceCachePath [%s] sDestCachePath [%s]",
                           releasePath.c_str(), source.c_str(), destination.c_str());

        const bool sent =
            XferCacheFilesToRem(record, source, destination, &highest, releaseId, osId, &spFiles,
                                &looseFiles, &installerFiles, &mediaFiles, jobControl, manager);
        lock.reset();
        if (!sent) {
          if (m_sendStatusToMHDB == 0) m_sendStatusToMHDB = kSendFailed;
          m_evDebug.DebugLvl(kTag, 0, job,
                             "Failed to transfer update files to remote client [%s] for release "
                             "[%d] and os [%d]",
                             remote, releaseId, osId);
          return false;
        }
      }
    }
  }

  // 3. From here on the sync works on the whole cache.
  const FullVersion wholeCache = WholeCacheVersion();
  record->m_curVersion = wholeCache;

  // 4. Additional-sync files.
  if (record->m_addlSyncEnabled) {
    if (HasFiles(additionalSend)) {
      record->m_curOSId = -2;
      std::vector<File> files = FilesOf(additionalSend->getFiles());
      std::string destination = record->m_remoteAddlSyncPath;
      toRemote(destination);
      if (!XferAdditionalSyncFilesToRem(record, record->m_localAddlSyncPath, destination, &files,
                                        jobControl, manager)) {
        if (m_sendStatusToMHDB == 0) m_sendStatusToMHDB = kSendFailed;
        m_evDebug.DebugLvl(kTag, 0, job,
                           "Failed to transfer additional sync files to remote cache [%s]", remote);
        return false;
      }
    } else {
      m_evDebug.DebugLvl(kTag, 2, job, "No additonal sync files to transfer to remote client [%s]",
                         remote);
    }
  }

  // 5.
  record->m_curOSId = -1;

  // 6. Windows appliance updates: the Windows OS list, then the SQL list.
  struct UpdateList {
    std::vector<BinaryV11>* list;
    const char* name;
    int bit;
  };
  const UpdateList updateLists[] = {{winOsUpdates, "Win OS", kWinOsUpdatesBit},
                                    {sqlUpdates, "SQL", kSqlUpdatesBit}};
  for (const UpdateList& updates : updateLists) {
    if (updates.list == nullptr || updates.list->empty()) continue;
    std::string source = record->m_localCachePath;
    size_t at = source.find("KWMedia");
    if (at != std::string::npos) source = source.substr(0, at) + kApplianceFolder;
    UnixPath(source);
    std::string destination = record->m_remoteCachePath;
    at = destination.find("Windows");
    if (at != std::string::npos) destination = destination.substr(0, at) + kApplianceFolder;

    // Only names that stay under this host's appliance folder are sent.
    std::string refusal;
    for (const BinaryV11& update : *updates.list) {
      refusal = RefusalOfApplianceName(source, update.getRelativePath());
      if (!refusal.empty()) {
        m_evDebug.DebugLvl(kTag, 0, job, "Refusing %s update [%s] for remote client [%s]: %s",
                           updates.name, update.getRelativePath().c_str(), remote, refusal.c_str());
        break;
      }
    }
    bool sent = false;
    if (refusal.empty()) {
      std::vector<File> files;
      KWUpdateCache converter(m_jobId, true);
      converter.ConvertBinaryV11ListToFileList(*updates.list, files);
      File config;
      config.setName(kWindowsApplianceConfig);
      files.push_back(config);
      sent = XferAdditionalSyncFilesToRem(record, source, destination, &files, jobControl, manager);
    }
    if (sent) {
      m_evDebug.DebugLvl(kTag, 2, job,
                         "Transferred %s update files from [%s] to [%s] on remote client [%s]",
                         updates.name, source.c_str(), destination.c_str(), remote);
    } else {
      m_failedSyncKinds |= updates.bit;
      m_evDebug.DebugLvl(kTag, 0, job,
                         "Failed to transfer %s update files from [%s] to [%s] on remote client "
                         "[%s]",
                         updates.name, source.c_str(), destination.c_str(), remote);
    }
  }

  // 7. Gate.
  if (m_failedSyncKinds > 0) {
    const bool sql = (m_failedSyncKinds & kSqlUpdatesBit) != 0;
    const bool winOs = (m_failedSyncKinds & kWinOsUpdatesBit) != 0;
    if (sql && winOs)
      m_sendStatusToMHDB = kBothUpdatesFailed;
    else if (sql)
      m_sendStatusToMHDB = kSqlUpdatesFailed;
    else if (winOs)
      m_sendStatusToMHDB = kWinOsUpdatesFailed;
    return false;
  }

  // 8. Appliance files.
  if (applianceSend == nullptr || applianceSend->empty()) {
    m_evDebug.DebugLvl(kTag, 2, job, "No appliance files to transfer to remote client [%s]",
                       remote);
  } else {
    std::string source = record->m_localCachePath;
    UnixPath(source);
    std::string destination = record->m_remoteCachePath;
    toRemote(destination);
    for (auto& kind : *applianceSend) {
      std::vector<File> files = FilesOf(kind.second.getFiles());
      if (kind.first == UpdatePatches::KWApplianceUnix) {
        SideLock lock(*this, *record, kApplianceSend, wholeCache, -1);
        if (!lock.Granted()) return false;
        if (!SetRegApplFilesSyncInProgress(record)) {
          m_evDebug.DebugLvl(kTag, 0, job,
                             "Unable to set registry [%s/%s] before syncing appliance files to "
                             "remote client [%s]",
                             kHoldwright, kSyncInProgress, remote);
          return false;
        }
        m_evDebug.DebugLvl(kTag, 1, job,
                           "Successfully set the registry key [%s/%s] to Yes on remote client [%s]",
                           kHoldwright, kSyncInProgress, remote);
        m_evDebug.DebugLvl(kTag, 1, job, "Transerring appliance files to client [%s]", remote);
        const bool sent =
            XferAdditionalSyncFilesToRem(record, source, destination, &files, jobControl, manager);
        lock.Release();
        if (!sent)
          m_evDebug.DebugLvl(kTag, 0, job,
                             "Failed to transfer appliance files to remote client [%s]", remote);
        // The mark is cleared whatever the transfer gave.
        if (!DelRegApplFilesSyncInProgress(record)) {
          m_evDebug.DebugLvl(kTag, 0, job,
                             "Failed to delete registry key [%s/%s] on remote client [%s]",
                             kHoldwright, kSyncInProgress, remote);
          m_evDebug.DebugLvl(kTag, 0, job,
                             "Please delete registry [%s/%s] manually on remote client [%s] to "
                             "continue stratolith upgrade",
                             kHoldwright, kSyncInProgress, remote);
        } else {
          m_evDebug.DebugLvl(kTag, 1, job,
                             "Successfully deleted registry key [%s/%s] on remote client [%s]",
                             kHoldwright, kSyncInProgress, remote);
        }
        if (!sent) return false;
      } else {
        SideLock lock(*this, *record, kApplianceSend, wholeCache, -1);
        if (!lock.Granted()) return false;
        m_evDebug.DebugLvl(kTag, 1, job, "Transerring %s appliance files to client [%s]",
                           KWUpdateCache::GetKWApplianceOSName(kind.first).c_str(), remote);
        const bool sent =
            XferAdditionalSyncFilesToRem(record, source, destination, &files, jobControl, manager);
        lock.Release();
        if (!sent) {
          m_evDebug.DebugLvl(kTag, 0, job,
                             "Failed to transfer appliance files to remote client [%s]", remote);
          return false;
        }
        m_evDebug.DebugLvl(kTag, 1, job,
                           "Successfully transferred Windows appliance files to client [%s]",
                           remote);
      }
    }
  }

  // 9. Deletions.
  bool anything = false;
  if (deleteList != nullptr && !deleteList->empty()) {
    anything = true;
    if (m_evDebug.getDebugLevel() >= 10) {
      m_evDebug.DebugLvl(kTag, 1, job, "Files to delete from remote client [%s]", remote);
      printer.PrintFilesForRelVec(deleteList);
    }
  }
  const bool additionalToDelete = record->m_addlSyncEnabled && HasFiles(additionalDelete);
  if (record->m_addlSyncEnabled) {
    if (additionalToDelete) {
      anything = true;
      if (m_evDebug.getDebugLevel() >= 10) {
        m_evDebug.DebugLvl(kTag, 1, job,
                           "Additional sync files to delete from remote client [%s] at additional "
                           "sync path [%s]",
                           remote, record->m_remoteAddlSyncPath.c_str());
        printer.PrintFilesForAddSyncVec(*additionalDelete, true);
      }
    } else {
      m_evDebug.DebugLvl(kTag, 1, job, "No additonal sync files to delete from remote machine [%s]",
                         remote);
    }
  }
  if (applianceDelete != nullptr) {
    for (auto& kind : *applianceDelete) {
      if (HasFiles(kind.second)) {
        anything = true;
        if (m_evDebug.getDebugLevel() >= 10) {
          std::string path = record->m_remoteCachePath + "\\" + kApplianceFolder;
          if (IsUnix(record->m_remoteOSId))
            UnixPath(path);
          else
            WinPath(path);
          m_evDebug.DebugLvl(kTag, 1, job,
                             "Appliance files of OS [%s] to delete from remote client [%s] at path "
                             "[%s]",
                             KWUpdateCache::GetKWApplianceOSName(kind.first).c_str(), remote,
                             path.c_str());
          printer.PrintApplianceFileVec(kind.second, true);
        }
      } else {
        m_evDebug.DebugLvl(kTag, 2, job, "No appliance files to delete from remote machine [%s]",
                           remote);
      }
    }
  }
  if (!anything) {
    m_evDebug.DebugLvl(kTag, 1, job, "No files to delete from update cache of remote machine [%s]",
                       remote);
    return true;
  }

  if (deleteList != nullptr) {
    for (FilesForRel& entry : *deleteList) {
      const CNObjectList* sides = entry.getOsFiles();
      if (sides == nullptr || sides->empty()) {
        m_evDebug.DebugLvl(kTag, 1, job,
                           "No update files to Delete to remote client [%s] for release [%d]",
                           remote, static_cast<int>(entry.getReleaseId()));
        continue;
      }
      const FullVersion version = VersionOf(entry);
      for (size_t i = 0; i < sides->size(); ++i) {
        const FilesForOS* side = sides->at<FilesForOS>(i);
        if (side == nullptr) continue;
        const int osId = static_cast<int>(side->getOsId());
        std::unique_ptr<SideLock> lock;
        if (!updateInstall) {
          lock.reset(new SideLock(*this, *record, kReleaseDelete, version, osId));
          if (!lock->Granted()) return false;
        }
        FilesForRel one;
        one.setSpFolderName(entry.getSpFolderName());
        one.setReleaseId(entry.getReleaseId());
        if (entry.getSpVersion() != nullptr) one.setSpVersion(*entry.getSpVersion());
        one.makeOsFiles()->push_back(*side);
        std::vector<FilesForRel> request(1, one);
        const bool deleted = DelCacheFilesFromRem(record, &request, nullptr, nullptr);
        lock.reset();
        if (!deleted) {
          m_evDebug.DebugLvl(kTag, 1, job,
                             "Remote client failed to process [DeleteCacheFilesNew] request.");
          return false;
        }
      }
    }
  }
  if (additionalToDelete) {
    std::vector<FilesForRel> none;
    if (!DelCacheFilesFromRem(record, &none, additionalDelete, nullptr)) {
      m_evDebug.DebugLvl(kTag, 1, job,
                         "Remote client failed to process [DeleteCacheFilesNew] request.");
      return false;
    }
  }
  if (applianceDelete != nullptr) {
    for (auto& kind : *applianceDelete) {
      std::unique_ptr<SideLock> lock;
      if (!updateInstall) {
        lock.reset(new SideLock(*this, *record, kApplianceDelete, wholeCache, -1));
        if (!lock->Granted()) return false;
      }
      std::vector<FilesForRel> none;
      const bool deleted = DelCacheFilesFromRem(record, &none, nullptr, &kind.second);
      lock.reset();
      if (!deleted) {
        m_evDebug.DebugLvl(kTag, 1, job,
                           "Remote client failed to process [DeleteCacheFilesNew] request.");
        return false;
      }
    }
  }
  return true;
}
