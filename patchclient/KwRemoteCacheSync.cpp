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

#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "common/KwCacheLock.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTqFile.h"
#include "platform/KWInstallAccess.h"
#include "platform/KwHost.h"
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
    const long long job = static_cast<long long>(worker.JobId());
    const char* remote = record.m_remoteClientName.c_str();
    const std::string versionText = version.formatted_str(4);
    int result = SWCACHE_LOCK_FAILED;
    if (!IsValidLockName(record.m_remoteClientName)) {
      worker.Log().DebugLvl(kTag, 0, job,
                            "Invalid remote cache name [%s] for a lock: only letters, digits, "
                            "'.', '_' and '-' are allowed",
                            remote);
    } else {
      result = getLockOnSwCache(QU_WRITE_LOCK, record.m_remoteClientName, m_lock, ReleaseReport(),
                                &version, osId, static_cast<unsigned long>(worker.JobId()), false);
    }
    if (m_lock.Held()) {
      if (site == kReleaseSend)
        worker.Log().DebugLvl(kTag, 1, job,
                              "Successfully got write lock on remote Cache [%s] for side "
                              "[%s:%d].",
                              remote, versionText.c_str(), osId);
      else if (site == kApplianceSend)
        worker.Log().DebugLvl(
            kTag, 1, job, "Successfully got write lock on remote Cache [%s] for appliance files.",
            remote);
      else
        worker.Log().DebugLvl(kTag, 1, job, "Successfully got the lock on remote Cache.");
    } else if (result == SWCACHE_LOCK_FAILED) {
      if (site == kReleaseSend)
        worker.Log().DebugLvl(kTag, 1, job,
                              "Failed to get write lock on remote Cache [%s] for side [%s:%d].",
                              remote, versionText.c_str(), osId);
      else if (site == kApplianceSend)
        worker.Log().DebugLvl(kTag, 1, job,
                              "Failed to get write lock on remote Cache [%s] for appliance "
                              "files.",
                              remote);
      else
        worker.Log().DebugLvl(kTag, 1, job, "Failed to get the lock on remote cache.");
    } else {
      worker.Log().DebugLvl(kTag, 1, job,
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
      const long long job = static_cast<long long>(worker.JobId());
      if (!error.IsError()) {
        worker.Log().DebugLvl(kTag, 1, job, "Successfully deleted the lock file %s", path.c_str());
      } else if (site == kApplianceDelete) {
        worker.Log().DebugLvl(kTag, 1, job, "Failed to delete the lock file %s. Error [%d:%s]",
                              path.c_str(), error.GetErrorCode(), error.AsString().c_str());
      } else {
        worker.Log().DebugLvl(kTag, 1, job, "Failed to delete the lock file %s. ErrorCode [%d]",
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

// Takes hold of this host's appliance folder (source, the path the sync's
// record leads to), here, once, as a root of its own; why it cannot be (""
// when it is held). A path that is not absolute is refused: it would be read
// from the working folder.
std::string HoldApplianceFolder(const std::string& source, kwfolder::Folder& held) {
  if (source.empty() || source[0] != '/') return "root [" + source + "] is not an absolute path";
  const CTqError holding = kwhost::HoldRootFromOutside(source, kwfolder::kNone, held);
  return holding.IsError() ? holding.AsString() : std::string();
}

// Why an appliance update's name may not be sent from folder, the appliance
// folder its sender holds ("" when it may): it must be a relative path that
// stays under the folder, turned below the folder held (a link inside it
// followed, one leading out refused), never below its name again.
std::string RefusalOfApplianceName(const kwfolder::Folder& folder, const std::string& name) {
  if (name.empty()) return "the name is empty";
  std::string slash = name;
  UnixPath(slash);
  if (slash[0] == '/') return "the name is an absolute path";
  if (kwsafe::HasParentComponent(slash)) return "the name leaves the appliance folder";
  kwhost::Turned turned;
  std::string why;
  if (!kwhost::TurnBelow(folder, slash, turned, &why)) return why;
  return "";
}

}  // namespace

namespace {

// The files of one release/OS side, by kind.
struct SideFiles {
  std::vector<File> featureRelease;
  std::vector<File> loose;
  std::vector<File> installer;
  std::vector<BinaryV11> media;
};

SideFiles SideFilesOf(const FilesForOS& side) {
  SideFiles files;
  files.featureRelease = FilesOf(side.getFeatureReleaseFiles());
  files.loose = FilesOf(side.getLooseUpdateFiles());
  files.installer = FilesOf(side.getInstallerFiles());
  files.media = MediaOf(side.getMediaFiles());
  return files;
}

// A Windows appliance update list with its name in the log and its bit in
// the worker's failed-sync kinds.
struct UpdateList {
  std::vector<BinaryV11>* list;
  const char* name;
  int bit;
};

// One sync of a remote cache: the partner, the job's controls and the
// transfer manager that its steps share. Each step logs what it does and
// returns false when the sync must stop.
class RemoteCacheSync {
 public:
  RemoteCacheSync(CKwPatchesUpdateDBClient& worker, LocalAndRemClientDetails& record,
                  KWJobCtrlClient* jobControl, nPatchDownload::CRCTransferMgr* manager,
                  KWUpdateCache& printer)
      : m_worker(worker),
        m_record(record),
        m_jobControl(jobControl),
        m_manager(manager),
        m_printer(printer),
        m_job(static_cast<long long>(worker.JobId())),
        m_remote(record.m_remoteClientName.c_str()),
        m_updateInstall(record.m_updateInstall),
        m_remoteIsUnix(IsUnix(record.m_osId)) {}

  bool SendReleaseSides(std::vector<FilesForRel>* sendList);
  bool SendAdditionalSyncFiles(AdditionalSyncFilesList* additionalSend);
  void SendWindowsApplianceUpdates(std::vector<BinaryV11>* winOsUpdates,
                                   std::vector<BinaryV11>* sqlUpdates);
  bool WindowsApplianceUpdatesSent();
  bool SendApplianceFiles(ApplianceMap* applianceSend, const FullVersion& wholeCache);
  bool DeleteWhatRemoteNoLongerNeeds(std::vector<FilesForRel>* deleteList,
                                     AdditionalSyncFilesList* additionalDelete,
                                     ApplianceMap* applianceDelete, const FullVersion& wholeCache);

 private:
  EvDebug& Log() { return m_worker.Log(); }
  void ToRemote(std::string& path) const;

  bool SendRelease(FilesForRel& entry);
  bool SendSide(FilesForRel& entry, const FilesForOS& side, bool& versionSet);
  bool NothingToSend(int releaseId, int osId, const SideFiles& files);
  void SetSideVersion(const FilesForRel& entry, int releaseId);
  std::string ReleaseFolderOf(int releaseId, int osId, const std::string& spFolderName);
  void SideFolders(int releaseId, int osId, const std::string& spFolderName, std::string& source,
                   std::string& destination, _SPVersion& highest);

  void SendWindowsUpdateList(const UpdateList& updates);
  std::string RefusalOfUpdates(const UpdateList& updates, const std::string& source);

  bool SendUnixApplianceFiles(std::vector<File>& files, const std::string& source,
                              const std::string& destination, const FullVersion& wholeCache);
  void ClearApplianceSyncMark();
  bool SendOtherApplianceFiles(KWApplianceMainOSType kind, std::vector<File>& files,
                               const std::string& source, const std::string& destination,
                               const FullVersion& wholeCache);

  bool ShowReleaseDeletions(std::vector<FilesForRel>* deleteList);
  bool ShowAdditionalDeletions(AdditionalSyncFilesList* additionalDelete, bool additionalToDelete);
  bool ShowApplianceDeletions(ApplianceMap* applianceDelete);
  bool DeleteReleaseSides(std::vector<FilesForRel>* deleteList);
  bool DeleteApplianceFiles(ApplianceMap* applianceDelete, const FullVersion& wholeCache);
  bool DeletionFailed();

  CKwPatchesUpdateDBClient& m_worker;
  LocalAndRemClientDetails& m_record;
  KWJobCtrlClient* m_jobControl;
  nPatchDownload::CRCTransferMgr* m_manager;
  KWUpdateCache& m_printer;
  const long long m_job;
  const char* m_remote;
  const bool m_updateInstall;
  const bool m_remoteIsUnix;
};

// Puts path into the separators of the remote machine.
void RemoteCacheSync::ToRemote(std::string& path) const {
  if (m_remoteIsUnix)
    UnixPath(path);
  else
    WinPath(path);
}

// Sends every release/OS side of the send list, each under its side's lock
// (none for an update-install sync).
bool RemoteCacheSync::SendReleaseSides(std::vector<FilesForRel>* sendList) {
  if (sendList == nullptr || sendList->empty()) {
    Log().DebugLvl(kTag, 1, m_job, "No update files to transfer to remote client [%s]", m_remote);
    return true;
  }
  if (Log().getDebugLevel() >= 10) {
    Log().DebugLvl(kTag, 10, m_job, "Files to send to remote client:");
    m_printer.PrintFilesForRelVec(sendList);
  }
  for (FilesForRel& entry : *sendList)
    if (!SendRelease(entry)) return false;
  return true;
}

// Sends the OS sides of one release entry.
bool RemoteCacheSync::SendRelease(FilesForRel& entry) {
  const CNObjectList* sides = entry.getOsFiles();
  if (sides == nullptr || sides->empty()) {
    Log().DebugLvl(kTag, 1, m_job,
                   "No update files to transfer to remote client [%s] for release [%d]", m_remote,
                   static_cast<int>(entry.getReleaseId()));
    return true;
  }
  bool versionSet = false;
  for (size_t i = 0; i < sides->size(); ++i) {
    const FilesForOS* side = sides->at<FilesForOS>(i);
    if (side == nullptr) continue;
    if (!SendSide(entry, *side, versionSet)) return false;
  }
  return true;
}

// Sends one release/OS side: its lock, its folders, its transfer.
bool RemoteCacheSync::SendSide(FilesForRel& entry, const FilesForOS& side, bool& versionSet) {
  const int releaseId = static_cast<int>(entry.getReleaseId());
  const int osId = static_cast<int>(side.getOsId());
  SideFiles files = SideFilesOf(side);
  if (NothingToSend(releaseId, osId, files)) return true;
  if (!versionSet) {
    SetSideVersion(entry, releaseId);
    versionSet = true;
  }
  const std::string spFolderName = entry.getSpFolderName();

  // An update-install sync takes no lock for release sides.
  std::unique_ptr<SideLock> lock;
  if (!m_updateInstall) {
    lock =
        std::make_unique<SideLock>(m_worker, m_record, kReleaseSend, m_record.m_curVersion, osId);
    if (!lock->Granted()) return false;
  }
  m_record.m_curOSId = osId;

  std::string source, destination;
  _SPVersion highest;
  SideFolders(releaseId, osId, spFolderName, source, destination, highest);
  const bool sent = m_worker.XferCacheFilesToRem(
      &m_record, source, destination, &highest, releaseId, osId, &files.featureRelease,
      &files.loose, &files.installer, &files.media, m_jobControl, m_manager);
  lock.reset();
  if (!sent) {
    if (m_worker.getSendStatusToMHDB() == 0) m_worker.SetSendStatusToMHDB(kSendFailed);
    Log().DebugLvl(kTag, 0, m_job,
                   "Failed to transfer update files to remote client [%s] for release "
                   "[%d] and os [%d]",
                   m_remote, releaseId, osId);
    return false;
  }
  return true;
}

// True (logged) when a side has nothing to send: no media files from
// release 16 on, no files of any kind before it.
bool RemoteCacheSync::NothingToSend(int releaseId, int osId, const SideFiles& files) {
  if (releaseId >= 16) {
    if (!files.media.empty()) return false;
    Log().DebugLvl(kTag, 1, m_job,
                   "No media files to transfer to remote client [%s] for release [%d] "
                   "and os [%d]",
                   m_remote, releaseId, osId);
    return true;
  }
  if (!files.featureRelease.empty() || !files.loose.empty() || !files.installer.empty())
    return false;
  Log().DebugLvl(kTag, 1, m_job,
                 "No update files to transfer to remote client [%s] for release [%d] "
                 "and os [%d]",
                 m_remote, releaseId, osId);
  return true;
}

// The version of the side's entry: the target version of an update-install
// sync that names one, else the entry's own version.
void RemoteCacheSync::SetSideVersion(const FilesForRel& entry, int releaseId) {
  if (m_updateInstall && m_record.m_targetVersion != nullptr) {
    m_record.m_curVersion = *m_record.m_targetVersion;
    return;
  }
  if (m_updateInstall)
    Log().DebugLvl(kTag, 2, m_job,
                   "No target version given for the update install sync of remote "
                   "client [%s]; release [%d] is sent at its own version",
                   m_remote, releaseId);
  m_record.m_curVersion = VersionOf(entry);
}

// The folder of a release/OS side below a cache root.
std::string RemoteCacheSync::ReleaseFolderOf(int releaseId, int osId,
                                             const std::string& spFolderName) {
  std::string releasePath;
  if (releaseId < 16) {
    const char* osName = GetOSNameFromId(osId);
    return "\\KWUpdates\\" + GetRelNameFromId(releaseId) + "\\" + (osName != nullptr ? osName : "");
  }
  const std::string& localCache = m_record.m_localCachePath;
  if (m_updateInstall)
    Log().DebugLvl(kTag, 2, m_job, "This is a update install request, CachePath = %s",
                   localCache.c_str());
  else
    Log().DebugLvl(kTag, 2, m_job, "This is not a update install request");
  const PushUpdOSType family = IsUnix(osId) ? PUSHUPD_OS_UNIX : PUSHUPD_OS_WINDOWS;
  if (!m_updateInstall) {
    GetPackageLocation(releasePath, releaseId, family, nullptr, false,
                       spFolderName.empty() ? nullptr : spFolderName.c_str());
  } else if (localCache.find("KWMedia") != std::string::npos) {
    Log().DebugLvl(kTag, 2, m_job, "KWMedia folder exists in path %s", localCache.c_str());
  } else {
    Log().DebugLvl(kTag, 2, m_job, "KWMedia folder does not exists in path %s", localCache.c_str());
    releasePath = GetCacheReleaseFolder(releaseId) + "/" +
                  (IsUnix(osId) ? std::string("Unix") : std::string("Windows"));
    Log().DebugLvl(kTag, 2, m_job, "sRelOSPath %s", releasePath.c_str());
  }
  return releasePath;
}

// The source and destination folders of a side and, before release 16, the
// highest feature release in the source.
void RemoteCacheSync::SideFolders(int releaseId, int osId, const std::string& spFolderName,
                                  std::string& source, std::string& destination,
                                  _SPVersion& highest) {
  Log().DebugLvl(kTag, 2, m_job, "Local source cache path [%s], remote client cache path [%s]",
                 m_record.m_localCachePath.c_str(), m_record.m_remoteCachePath.c_str());
  std::string releasePath = ReleaseFolderOf(releaseId, osId, spFolderName);
  destination = m_record.m_remoteCachePath;
  source = m_record.m_localCachePath;
  UnixPath(destination);
  UnixPath(source);
  UnixPath(releasePath);
  Log().DebugLvl(kTag, 1, m_job, "sRelOSPath [%s], sSourceCachePath [%s] sDestCachePath [%s]",
                 releasePath.c_str(), source.c_str(), destination.c_str());
  if (destination.find(releasePath) == std::string::npos) destination += releasePath;
  if (source.find(releasePath) == std::string::npos) source += releasePath;

  highest = _SPVersion();
  if (releaseId <= 15) {
    std::string spFolder = source + "/ServicePacks";
    Log().DebugLvl(kTag, 1, m_job, "Getting highest feature release number from directory [%s]",
                   source.c_str());
    // Listed below the source cache the record holds, never found again
    // from its path.
    kwfolder::Folder servicePacks;
    if (!m_printer.HighestSPBelowSourceCache(m_record.m_localCache, spFolder, kTag, highest,
                                             servicePacks)) {
      Log().DebugLvl(kTag, 1, m_job,
                     "Failed to get highest feature release number from directory [%s]",
                     spFolder.c_str());
      highest = _SPVersion();
    }
  }
  ToRemote(destination);
  Log().DebugLvl(kTag, 1, m_job, "sRelOSPath [%s], sSourceCachePath [%s] sDestCachePath [%s]",
                 releasePath.c_str(), source.c_str(), destination.c_str());
}

// Sends the additional-sync files when the partner has additional sync.
bool RemoteCacheSync::SendAdditionalSyncFiles(AdditionalSyncFilesList* additionalSend) {
  if (!m_record.m_addlSyncEnabled) return true;
  if (!HasFiles(additionalSend)) {
    Log().DebugLvl(kTag, 2, m_job, "No additonal sync files to transfer to remote client [%s]",
                   m_remote);
    return true;
  }
  m_record.m_curOSId = -2;
  std::vector<File> files = FilesOf(additionalSend->getFiles());
  std::string destination = m_record.m_remoteAddlSyncPath;
  ToRemote(destination);
  if (!m_worker.XferAdditionalSyncFilesToRem(&m_record, m_record.m_localAddlSyncPath, destination,
                                             &files, m_jobControl, m_manager)) {
    if (m_worker.getSendStatusToMHDB() == 0) m_worker.SetSendStatusToMHDB(kSendFailed);
    Log().DebugLvl(kTag, 0, m_job, "Failed to transfer additional sync files to remote cache [%s]",
                   m_remote);
    return false;
  }
  return true;
}

// Sends the Windows appliance updates: the Windows OS list, then the SQL
// list. A list that fails is marked in the worker's failed-sync kinds.
void RemoteCacheSync::SendWindowsApplianceUpdates(std::vector<BinaryV11>* winOsUpdates,
                                                  std::vector<BinaryV11>* sqlUpdates) {
  const UpdateList updateLists[] = {{winOsUpdates, "Win OS", kWinOsUpdatesBit},
                                    {sqlUpdates, "SQL", kSqlUpdatesBit}};
  for (const UpdateList& updates : updateLists) {
    if (updates.list == nullptr || updates.list->empty()) continue;
    SendWindowsUpdateList(updates);
  }
}

// Sends one Windows appliance update list with the appliance configuration
// from this host's appliance folder to the remote one.
void RemoteCacheSync::SendWindowsUpdateList(const UpdateList& updates) {
  std::string source = m_record.m_localCachePath;
  size_t at = source.find("KWMedia");
  if (at != std::string::npos) source = source.substr(0, at) + kApplianceFolder;
  UnixPath(source);
  std::string destination = m_record.m_remoteCachePath;
  at = destination.find("Windows");
  if (at != std::string::npos) destination = destination.substr(0, at) + kApplianceFolder;

  bool sent = false;
  if (RefusalOfUpdates(updates, source).empty()) {
    std::vector<File> files;
    KWUpdateCache converter(m_worker.JobId(), true);
    converter.ConvertBinaryV11ListToFileList(*updates.list, files);
    File config;
    config.setName(kWindowsApplianceConfig);
    files.push_back(config);
    sent = m_worker.XferAdditionalSyncFilesToRem(&m_record, source, destination, &files,
                                                 m_jobControl, m_manager);
  }
  if (sent) {
    Log().DebugLvl(kTag, 2, m_job,
                   "Transferred %s update files from [%s] to [%s] on remote client [%s]",
                   updates.name, source.c_str(), destination.c_str(), m_remote);
  } else {
    m_worker.SetFailedSyncKinds(m_worker.FailedSyncKinds() | updates.bit);
    Log().DebugLvl(kTag, 0, m_job,
                   "Failed to transfer %s update files from [%s] to [%s] on remote client "
                   "[%s]",
                   updates.name, source.c_str(), destination.c_str(), m_remote);
  }
}

// Why the list may not be sent (logged; "" when it may): only names that stay
// under this host's appliance folder (source), held once for the list, are
// sent; a folder that cannot be held sends nothing.
std::string RemoteCacheSync::RefusalOfUpdates(const UpdateList& updates,
                                              const std::string& source) {
  // The appliance folder is taken hold of here, once for the list, and every
  // name is turned below the folder held; one that cannot be held refuses
  // the list with why.
  kwfolder::Folder appliance;
  const std::string unheld = HoldApplianceFolder(source, appliance);
  for (const BinaryV11& update : *updates.list) {
    std::string refusal =
        !unheld.empty() ? unheld : RefusalOfApplianceName(appliance, update.getRelativePath());
    if (!refusal.empty()) {
      Log().DebugLvl(kTag, 0, m_job, "Refusing %s update [%s] for remote client [%s]: %s",
                     updates.name, update.getRelativePath().c_str(), m_remote, refusal.c_str());
      return refusal;
    }
  }
  return "";
}

// False when a Windows appliance update list failed, with the job-manager
// status naming the kinds that failed.
bool RemoteCacheSync::WindowsApplianceUpdatesSent() {
  const int failed = m_worker.FailedSyncKinds();
  if (failed <= 0) return true;
  const bool sql = (failed & kSqlUpdatesBit) != 0;
  const bool winOs = (failed & kWinOsUpdatesBit) != 0;
  if (sql && winOs)
    m_worker.SetSendStatusToMHDB(kBothUpdatesFailed);
  else if (sql)
    m_worker.SetSendStatusToMHDB(kSqlUpdatesFailed);
  else if (winOs)
    m_worker.SetSendStatusToMHDB(kWinOsUpdatesFailed);
  return false;
}

// Sends the appliance files of every appliance OS, each under the appliance
// lock.
bool RemoteCacheSync::SendApplianceFiles(ApplianceMap* applianceSend,
                                         const FullVersion& wholeCache) {
  if (applianceSend == nullptr || applianceSend->empty()) {
    Log().DebugLvl(kTag, 2, m_job, "No appliance files to transfer to remote client [%s]",
                   m_remote);
    return true;
  }
  std::string source = m_record.m_localCachePath;
  UnixPath(source);
  std::string destination = m_record.m_remoteCachePath;
  ToRemote(destination);
  for (auto& kind : *applianceSend) {
    std::vector<File> files = FilesOf(kind.second.getFiles());
    const bool sent =
        kind.first == UpdatePatches::KWApplianceUnix
            ? SendUnixApplianceFiles(files, source, destination, wholeCache)
            : SendOtherApplianceFiles(kind.first, files, source, destination, wholeCache);
    if (!sent) return false;
  }
  return true;
}

// Sends the UNIX appliance files while the remote registry marks an
// appliance sync in progress; the mark is cleared whatever the transfer gave.
bool RemoteCacheSync::SendUnixApplianceFiles(std::vector<File>& files, const std::string& source,
                                             const std::string& destination,
                                             const FullVersion& wholeCache) {
  SideLock lock(m_worker, m_record, kApplianceSend, wholeCache, -1);
  if (!lock.Granted()) return false;
  if (!m_worker.SetRegApplFilesSyncInProgress(&m_record)) {
    Log().DebugLvl(kTag, 0, m_job,
                   "Unable to set registry [%s/%s] before syncing appliance files to "
                   "remote client [%s]",
                   kHoldwright, kSyncInProgress, m_remote);
    return false;
  }
  Log().DebugLvl(kTag, 1, m_job,
                 "Successfully set the registry key [%s/%s] to Yes on remote client [%s]",
                 kHoldwright, kSyncInProgress, m_remote);
  Log().DebugLvl(kTag, 1, m_job, "Transerring appliance files to client [%s]", m_remote);
  const bool sent = m_worker.XferAdditionalSyncFilesToRem(&m_record, source, destination, &files,
                                                          m_jobControl, m_manager);
  lock.Release();
  if (!sent)
    Log().DebugLvl(kTag, 0, m_job, "Failed to transfer appliance files to remote client [%s]",
                   m_remote);
  ClearApplianceSyncMark();
  return sent;
}

// Clears the remote registry's appliance-sync mark; a mark that stays is
// logged with what the user must do.
void RemoteCacheSync::ClearApplianceSyncMark() {
  if (m_worker.DelRegApplFilesSyncInProgress(&m_record)) {
    Log().DebugLvl(kTag, 1, m_job,
                   "Successfully deleted registry key [%s/%s] on remote client [%s]", kHoldwright,
                   kSyncInProgress, m_remote);
    return;
  }
  Log().DebugLvl(kTag, 0, m_job, "Failed to delete registry key [%s/%s] on remote client [%s]",
                 kHoldwright, kSyncInProgress, m_remote);
  Log().DebugLvl(kTag, 0, m_job,
                 "Please delete registry [%s/%s] manually on remote client [%s] to "
                 "continue stratolith upgrade",
                 kHoldwright, kSyncInProgress, m_remote);
}

// Sends the appliance files of an appliance OS other than UNIX.
bool RemoteCacheSync::SendOtherApplianceFiles(KWApplianceMainOSType kind, std::vector<File>& files,
                                              const std::string& source,
                                              const std::string& destination,
                                              const FullVersion& wholeCache) {
  SideLock lock(m_worker, m_record, kApplianceSend, wholeCache, -1);
  if (!lock.Granted()) return false;
  Log().DebugLvl(kTag, 1, m_job, "Transerring %s appliance files to client [%s]",
                 KWUpdateCache::GetKWApplianceOSName(kind).c_str(), m_remote);
  const bool sent = m_worker.XferAdditionalSyncFilesToRem(&m_record, source, destination, &files,
                                                          m_jobControl, m_manager);
  lock.Release();
  if (!sent) {
    Log().DebugLvl(kTag, 0, m_job, "Failed to transfer appliance files to remote client [%s]",
                   m_remote);
    return false;
  }
  Log().DebugLvl(kTag, 1, m_job, "Successfully transferred Windows appliance files to client [%s]",
                 m_remote);
  return true;
}

// Deletes the release sides, additional-sync files and appliance files the
// remote cache no longer needs.
bool RemoteCacheSync::DeleteWhatRemoteNoLongerNeeds(std::vector<FilesForRel>* deleteList,
                                                    AdditionalSyncFilesList* additionalDelete,
                                                    ApplianceMap* applianceDelete,
                                                    const FullVersion& wholeCache) {
  const bool releases = ShowReleaseDeletions(deleteList);
  const bool additionalToDelete = m_record.m_addlSyncEnabled && HasFiles(additionalDelete);
  const bool additional = ShowAdditionalDeletions(additionalDelete, additionalToDelete);
  const bool appliance = ShowApplianceDeletions(applianceDelete);
  if (!releases && !additional && !appliance) {
    Log().DebugLvl(kTag, 1, m_job, "No files to delete from update cache of remote machine [%s]",
                   m_remote);
    return true;
  }
  if (!DeleteReleaseSides(deleteList)) return false;
  if (additionalToDelete) {
    std::vector<FilesForRel> none;
    if (!m_worker.DelCacheFilesFromRem(&m_record, &none, additionalDelete, nullptr))
      return DeletionFailed();
  }
  return DeleteApplianceFiles(applianceDelete, wholeCache);
}

// True when the delete list holds releases; lists them at debug level 10.
bool RemoteCacheSync::ShowReleaseDeletions(std::vector<FilesForRel>* deleteList) {
  if (deleteList == nullptr || deleteList->empty()) return false;
  if (Log().getDebugLevel() >= 10) {
    Log().DebugLvl(kTag, 1, m_job, "Files to delete from remote client [%s]", m_remote);
    m_printer.PrintFilesForRelVec(deleteList);
  }
  return true;
}

// True when additional-sync files are to be deleted; lists them at debug
// level 10.
bool RemoteCacheSync::ShowAdditionalDeletions(AdditionalSyncFilesList* additionalDelete,
                                              bool additionalToDelete) {
  if (!m_record.m_addlSyncEnabled) return false;
  if (!additionalToDelete) {
    Log().DebugLvl(kTag, 1, m_job, "No additonal sync files to delete from remote machine [%s]",
                   m_remote);
    return false;
  }
  if (Log().getDebugLevel() >= 10) {
    Log().DebugLvl(kTag, 1, m_job,
                   "Additional sync files to delete from remote client [%s] at additional "
                   "sync path [%s]",
                   m_remote, m_record.m_remoteAddlSyncPath.c_str());
    m_printer.PrintFilesForAddSyncVec(*additionalDelete, true);
  }
  return true;
}

// True when some appliance OS has files to delete; lists them at debug
// level 10.
bool RemoteCacheSync::ShowApplianceDeletions(ApplianceMap* applianceDelete) {
  if (applianceDelete == nullptr) return false;
  bool anything = false;
  for (auto& kind : *applianceDelete) {
    if (!HasFiles(kind.second)) {
      Log().DebugLvl(kTag, 2, m_job, "No appliance files to delete from remote machine [%s]",
                     m_remote);
      continue;
    }
    anything = true;
    if (Log().getDebugLevel() >= 10) {
      std::string path = m_record.m_remoteCachePath + "\\" + kApplianceFolder;
      if (IsUnix(m_record.m_remoteOSId))
        UnixPath(path);
      else
        WinPath(path);
      Log().DebugLvl(kTag, 1, m_job,
                     "Appliance files of OS [%s] to delete from remote client [%s] at path "
                     "[%s]",
                     KWUpdateCache::GetKWApplianceOSName(kind.first).c_str(), m_remote,
                     path.c_str());
      m_printer.PrintApplianceFileVec(kind.second, true);
    }
  }
  return anything;
}

// Deletes the release sides of the delete list, one request a side, each
// under its side's lock (none for an update-install sync).
bool RemoteCacheSync::DeleteReleaseSides(std::vector<FilesForRel>* deleteList) {
  if (deleteList == nullptr) return true;
  for (FilesForRel& entry : *deleteList) {
    const CNObjectList* sides = entry.getOsFiles();
    if (sides == nullptr || sides->empty()) {
      Log().DebugLvl(kTag, 1, m_job,
                     "No update files to Delete to remote client [%s] for release [%d]", m_remote,
                     static_cast<int>(entry.getReleaseId()));
      continue;
    }
    const FullVersion version = VersionOf(entry);
    for (size_t i = 0; i < sides->size(); ++i) {
      const FilesForOS* side = sides->at<FilesForOS>(i);
      if (side == nullptr) continue;
      const int osId = static_cast<int>(side->getOsId());
      std::unique_ptr<SideLock> lock;
      if (!m_updateInstall) {
        lock = std::make_unique<SideLock>(m_worker, m_record, kReleaseDelete, version, osId);
        if (!lock->Granted()) return false;
      }
      FilesForRel one;
      one.setSpFolderName(entry.getSpFolderName());
      one.setReleaseId(entry.getReleaseId());
      if (entry.getSpVersion() != nullptr) one.setSpVersion(*entry.getSpVersion());
      one.makeOsFiles()->push_back(*side);
      std::vector<FilesForRel> request(1, one);
      const bool deleted = m_worker.DelCacheFilesFromRem(&m_record, &request, nullptr, nullptr);
      lock.reset();
      if (!deleted) return DeletionFailed();
    }
  }
  return true;
}

// Deletes the appliance files of every appliance OS, each under the
// appliance lock (none for an update-install sync).
bool RemoteCacheSync::DeleteApplianceFiles(ApplianceMap* applianceDelete,
                                           const FullVersion& wholeCache) {
  if (applianceDelete == nullptr) return true;
  for (auto& kind : *applianceDelete) {
    std::unique_ptr<SideLock> lock;
    if (!m_updateInstall) {
      lock = std::make_unique<SideLock>(m_worker, m_record, kApplianceDelete, wholeCache, -1);
      if (!lock->Granted()) return false;
    }
    std::vector<FilesForRel> none;
    const bool deleted = m_worker.DelCacheFilesFromRem(&m_record, &none, nullptr, &kind.second);
    lock.reset();
    if (!deleted) return DeletionFailed();
  }
  return true;
}

// Logs that the remote side refused a deletion; false.
bool RemoteCacheSync::DeletionFailed() {
  Log().DebugLvl(kTag, 1, m_job, "Remote client failed to process [DeleteCacheFilesNew] request.");
  return false;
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

  // 1. Set-up.
  KWUpdateCache printer(record->m_jobId, record->m_cacheReaderFlag);
  nPatchDownload::CTransferMgrWrapper wrapper(static_cast<long long>(m_jobId));
  nPatchDownload::CRCTransferMgr* manager = wrapper.GetRCTransferManager();
  if (manager == nullptr) {
    m_evDebug.DebugLvl(kTag, 0, job, "Failed to create RCTransferMgr object for jobId [%lld].",
                       job);
    return false;
  }
  RemoteCacheSync sync(*this, *record, jobControl, manager, printer);

  // 2. Release/OS sides.
  if (!sync.SendReleaseSides(sendList)) return false;

  // 3. From here on the sync works on the whole cache.
  const FullVersion wholeCache = WholeCacheVersion();
  record->m_curVersion = wholeCache;

  // 4. Additional-sync files.
  if (!sync.SendAdditionalSyncFiles(additionalSend)) return false;

  // 5.
  record->m_curOSId = -1;

  // 6. Windows appliance updates: the Windows OS list, then the SQL list.
  sync.SendWindowsApplianceUpdates(winOsUpdates, sqlUpdates);

  // 7. Gate.
  if (!sync.WindowsApplianceUpdatesSent()) return false;

  // 8. Appliance files.
  if (!sync.SendApplianceFiles(applianceSend, wholeCache)) return false;

  // 9. Deletions.
  return sync.DeleteWhatRemoteNoLongerNeeds(deleteList, additionalDelete, applianceDelete,
                                            wholeCache);
}
