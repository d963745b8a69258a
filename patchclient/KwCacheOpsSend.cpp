// Requests of a source cache host to a remote cache: drop its parsed package
// descriptions, report its checksummed inventory, delete files, rename its
// highest feature-release folder and delete obsolete feature-release folders.
//
// Each sender makes its own connection to the remote machine's patch service
// through a second worker object, attaches once, sends one request, waits
// for one reply and closes the connection; nothing is retried. A failed
// exchange of a job is reported to the job manager (event 0x440000e0) by the
// exchange and leaves that event as the calling worker's job-manager status.
//
// The cache path a request names is always the remote cache's own root (the
// receiver serves nothing else): deletions of obsolete folders name the
// remote cache, not the source cache.
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwMakeUnique.h"

namespace {

using UpdatePatches::CacheOpReq;

const int kPlatformType = 4;
const int kGetCacheInfoNew = 5;
const int kDeleteCacheFilesNew = 7;
const int kDeleteObsoleteServicePackMedia = 10;

// One request-reply exchange with the remote cache of the pairing. True with
// the reply in reply when it succeeded (a GenericResponse carrying an error
// is a failure). disconnectAtOnce: the connection is ended with a disconnect
// request after the reply; otherwise it is closed with the connection object.
bool Exchange(CKwPatchesUpdateDBClient& caller, const LocalAndRemClientDetails& pairing,
              unsigned long long jobId, CNMessageBase& request, bool disconnectAtOnce,
              std::unique_ptr<CNMessageBase>& reply) {
  reply.reset();
  std::unique_ptr<CKwNetwork> connection = kw::MakeUniqueNoThrow<CKwNetwork>();
  if (!connection) return false;
  std::unique_ptr<CKwPatchesUpdateDBClient> remote =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          KWPI_Focus::getFocus().c_str(), pairing.m_localHostName.c_str(), kPlatformType,
          pairing.m_remoteHostName.c_str(), kPlatformType, nullptr, 0, connection.get(),
          static_cast<unsigned long>(jobId), true);
  if (!remote) return false;
  remote->SetDefaultEntryDLLAndLib();
  bool ok = remote->networkOperationsXML(request);
  if (ok) {
    reply = remote->TakeReceivedMessage();
    if (disconnectAtOnce && connection->IsConnected())
      connection->Disconnect(remote->ReceiveTimeout());
  } else {
    if (remote->getSendStatusToMHDB() != 0)
      caller.SetSendStatusToMHDB(remote->getSendStatusToMHDB());
    remote->freeXMLReceiveData();
  }
  remote.reset();
  connection.reset();
  return ok;
}

// The failure of a sender: the text into the caller's last-error text and
// its log at level 0; false.
template <class... Args>
bool Fail(CKwPatchesUpdateDBClient& caller, const char* tag, const char* format, Args... args) {
  caller.setLastError(format, args...);
  caller.Log().DebugLvl(tag, 0, static_cast<long long>(caller.JobId()), "%s", caller.GetErrorMsg());
  return false;
}

// remClientInfo of a new request: the remote cache of the pairing.
UpdatePatches::RemClientInfo RemoteClientOf(const LocalAndRemClientDetails& pairing) {
  UpdatePatches::RemClientInfo client;
  client.setMangledName(pairing.m_remoteHostName);
  client.setClientId(pairing.m_clientId);
  client.setPathOsId(pairing.m_remoteOSId);
  client.setOsId(pairing.m_osId);
  client.setReleaseId(pairing.m_releaseId);
  return client;
}

// The remote cache path in the path form of the remote machine.
std::string RemoteForm(std::string path, int pathOsId) {
  if (pathOsId > 4)
    UnixPath(path);
  else
    WinPath(path);
  return path;
}

}  // namespace

bool CKwPatchesUpdateDBClient::SendClearXMLCache(LocalAndRemClientDetails* pairing) {
  const char* tag = "SendClearXMLCache";
  if (pairing == nullptr) {
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "Input param cannot be null.");
    return false;
  }
  UpdatePatches::ClearXMLCache request;
  request.setClearPackageCache(1);
  request.setClearBinaryInfoCache(1);
  m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                     "Sending request to clear cached contents of Software Cache information [%s]",
                     pairing->m_remoteClientName.c_str());
  std::unique_ptr<CNMessageBase> reply;
  if (!Exchange(*this, *pairing, m_jobId, request, true, reply))
    return Fail(*this, tag, "Failed to send clear cached XML request to remote cache [%s]",
                pairing->m_remoteClientName.c_str());
  return true;
}

bool CKwPatchesUpdateDBClient::SendGetCacheInfoFromRem(LocalAndRemClientDetails* pairing,
                                                       CacheOpReq* request, CacheOpReq* reply) {
  const char* tag = "SendGetCacheInfoFromRem";
  if (pairing == nullptr || request == nullptr || reply == nullptr) {
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "Input param cannot be null.");
    return false;
  }
  const std::string& name = pairing->m_remoteClientName;
  m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                     "Sending request to get contents of cache information [%s]", name.c_str());
  std::unique_ptr<CNMessageBase> received;
  if (!Exchange(*this, *pairing, static_cast<unsigned long long>(request->getOpJobId()), *request,
                true, received))
    return Fail(*this, tag, "Failed to get cache contents of remote cache [%s]", name.c_str());
  if (received->getTagID() != CacheOpReq::kTag) {
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId),
                       "Failed to cast response object to [UpdatePatches::CacheOpReq]");
    return false;
  }
  *reply = *received;
  if (reply->getErrorCode() == 0)
    m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                       "Remote client successfully processed [CacheOpReq] request");
  else
    m_evDebug.DebugLvl(
        tag, 0, static_cast<long long>(m_jobId),
        "Remote client [%s] failed to process [CacheOpReq] request. Error Code: [%d] "
        "Error Message: [%s]",
        name.c_str(), static_cast<int>(reply->getErrorCode()), reply->getErrorMessage().c_str());
  return true;
}

bool CKwPatchesUpdateDBClient::DelCacheFilesFromRem(
    LocalAndRemClientDetails* pairing, std::vector<UpdatePatches::FilesForRel>* filesToDelete,
    UpdatePatches::AdditionalSyncFilesList* additionalSyncFiles,
    UpdatePatches::ApplianceFilesInfo* applianceFiles) {
  const char* tag = "DelCacheFilesFromRem";
  const long long job = static_cast<long long>(m_jobId);
  if (pairing == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param cannot be null.");
    return false;
  }
  const std::string& name = pairing->m_remoteClientName;
  CacheOpReq request;
  request.setCacheOpcode(kDeleteCacheFilesNew);
  request.setOpJobId(static_cast<int64_t>(pairing->m_jobId));
  CNObjectList* list = request.makeReleaseFilesList();
  if (filesToDelete != nullptr)
    for (const UpdatePatches::FilesForRel& entry : *filesToDelete) list->push_back(entry);

  UpdatePatches::RemClientInfo client = RemoteClientOf(*pairing);
  if (pairing->m_addlSyncEnabled) {
    if (additionalSyncFiles != nullptr && additionalSyncFiles->getFiles() != nullptr &&
        !additionalSyncFiles->getFiles()->empty()) {
      client.setAdditionalSyncPath(pairing->m_remoteAddlSyncPath);
      request.setAdditionalSyncFiles(*additionalSyncFiles);
      m_evDebug.DebugLvl(
          tag, 2, job,
          "There are additional sync files to delete at path [%s] from remote client "
          "[%s]",
          pairing->m_remoteAddlSyncPath.c_str(), name.c_str());
    } else {
      m_evDebug.DebugLvl(tag, 2, job,
                         "Additonal sync files to delete is empty for remote client [%s]",
                         name.c_str());
    }
  }
  if (applianceFiles != nullptr && applianceFiles->getFiles() != nullptr &&
      !applianceFiles->getFiles()->empty()) {
    std::string folder =
        RemoteForm(pairing->m_remoteCachePath + "\\KWAppliance", pairing->m_remoteOSId);
    client.setApplianceCachePath(folder);
    request.setApplianceFiles(*applianceFiles);
    m_evDebug.DebugLvl(tag, 2, job,
                       "There are appliance files to delete at path [%s] from remote client [%s]",
                       folder.c_str(), name.c_str());
  }
  // The cache root: the path without a trailing "\KWUpdates\<release>\<OS>".
  std::string cachePath = pairing->m_remoteCachePath;
  WinPath(cachePath);
  const char* osName = GetOSNameFromId(pairing->m_osId);
  const std::string releaseName = GetRelNameFromId(pairing->m_releaseId);
  if (osName != nullptr && !releaseName.empty()) {
    const std::string tail = "\\KWUpdates\\" + releaseName + "\\" + osName;
    size_t at = cachePath.find(tail);
    if (at != std::string::npos) cachePath.erase(at);
  }
  m_evDebug.DebugLvl(tag, 1, job, "Converted cache path for CacheOpReq: [%s]", cachePath.c_str());
  client.setCachePath(cachePath);
  request.setRemClientInfo(client);

  m_evDebug.DebugLvl(tag, 1, job, "Sending request to delete contents of cache [%s]", name.c_str());
  std::unique_ptr<CNMessageBase> reply;
  if (!Exchange(*this, *pairing, pairing->m_jobId, request, false, reply))
    return Fail(*this, tag, "Failed to delete cache contents of remote cache [%s]", name.c_str());
  return true;
}

bool CKwPatchesUpdateDBClient::RenameSPDirOnRem(std::string folder,
                                                LocalAndRemClientDetails* pairing,
                                                _SPVersion* version) {
  const char* tag = "RenameSPDirOnRem";
  const long long job = static_cast<long long>(m_jobId);
  if (version == nullptr || version->servicePack == 0) {
    m_evDebug.DebugLvl(tag, 1, job, "Feature Release name is empty. Not sending rename SP request");
    return true;
  }
  if (pairing == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param cannot be null.");
    return false;
  }
  const std::string newName = "SP" + version->ToStr(false);
  UpdatePatches::RenameSPDirReq request;
  request.setOpJobId(static_cast<int64_t>(m_jobId));
  request.setUpdateCacheDir(folder);
  request.setNewFolderName(newName);
  m_evDebug.DebugLvl(tag, 1, job,
                     "Sending request to move contents of [%s] folder into [%s] folder on remote "
                     "client",
                     folder.c_str(), newName.c_str());
  std::unique_ptr<CNMessageBase> reply;
  if (!Exchange(*this, *pairing, pairing->m_jobId, request, false, reply))
    return Fail(*this, tag,
                "Error while sending request to move directory contents [%s] folder into [%s] "
                "folder on remote client",
                folder.c_str(), newName.c_str());
  return true;
}

bool CKwPatchesUpdateDBClient::SendReqToDeleteObsoleteSP(LocalAndRemClientDetails* pairing,
                                                         CacheOpReq* request) {
  const char* tag = "SendReqToDeleteObsoleteSP";
  const long long job = static_cast<long long>(m_jobId);
  if (pairing == nullptr || request == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param cannot be null.");
    return false;
  }
  const std::string& name = pairing->m_remoteClientName;
  CacheOpReq deletion;
  deletion.setCacheOpcode(kDeleteObsoleteServicePackMedia);
  deletion.setOpJobId(static_cast<int64_t>(pairing->m_jobId));
  UpdatePatches::RemClientInfo client = RemoteClientOf(*pairing);
  // The folders are those of the remote cache: it is named, not the source.
  client.setCachePath(pairing->m_remoteCachePath);
  deletion.setRemClientInfo(client);
  if (request->getObsoleteFolderList() != nullptr)
    deletion.setObsoleteFolderList(*request->getObsoleteFolderList());
  m_evDebug.DebugLvl(tag, 1, job,
                     "Sending request to delete obsolete feature release directories of remote "
                     "cache [%s]",
                     name.c_str());
  std::unique_ptr<CNMessageBase> received;
  if (!Exchange(*this, *pairing, pairing->m_jobId, deletion, true, received))
    return Fail(*this, tag, "Failed to delete obsolete directory contents of remote cache [%s]",
                name.c_str());
  if (received->getTagID() != CacheOpReq::kTag) {
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed to cast response object to [UpdatePatches::CacheOpReq]");
    return false;
  }
  CacheOpReq reply(*received);
  if (reply.getErrorCode() == 0)
    m_evDebug.DebugLvl(
        tag, 1, job,
        "Remote client successfully processed [DeleteObsoleteServicePackMedia] request");
  else
    m_evDebug.DebugLvl(tag, 0, job,
                       "Remote client [%s] failed to process [DeleteObsoleteServicePackMedia] "
                       "request. Error Code: [%d] Error Message: [%s]",
                       name.c_str(), static_cast<int>(reply.getErrorCode()),
                       reply.getErrorMessage().c_str());
  return true;
}

// ---------------------------------------------------------------------------
// The remote side's baseline

namespace {

using UpdatePatches::FilesForOS;
using UpdatePatches::FilesForRel;

typedef std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>
    ApplianceMap;

const char kBaselineTag[] = "GetCacheInfoFromRem";

// The remote cache's root for an inventory request: its path in "/" form
// without a trailing "/KWUpdates/...".
std::string InventoryCachePath(EvDebug& log, long long job,
                               const LocalAndRemClientDetails& pairing) {
  std::string cachePath = pairing.m_remoteCachePath;
  UnixPath(cachePath);
  log.DebugLvl(kBaselineTag, 1, job, "Cache path in UpdatesOpReq: [%s]", cachePath.c_str());
  size_t at = cachePath.find("/KWUpdates/");
  if (at != std::string::npos) cachePath.erase(at);
  log.DebugLvl(kBaselineTag, 1, job, "Converted cache path for CacheOpReq: [%s]",
               cachePath.c_str());
  return cachePath;
}

// Names the target version of an update install in client when it names a
// feature release and an update pack.
void SetTargetVersion(UpdatePatches::RemClientInfo& client, const FullVersion* target) {
  if (target == nullptr || target->Get(VF_SP_MAJOR) < 1 || target->Get(VF_UP_NUMBER) < 1) return;
  UpdatePatches::FullVersion version;
  UpdatePatches::SPVersion* sp = version.makeSpVersion();
  sp->setServicePack(target->Get(VF_SP_MAJOR));
  sp->setSpMinor(target->Get(VF_SP_MINOR));
  sp->setTransactionId(target->Get(VF_TRANSACTION_ID));
  sp->setRelId(target->Get(VF_RELEASE));
  sp->setRevision(target->Get(VF_REVISION));
  UpdatePatches::UpdatePack* pack = version.makeUpdatePack();
  pack->setPackNumber(target->Get(VF_UP_NUMBER));
  pack->setTransactionId(target->Get(VF_UP_TRANSACTION_ID));
  client.setTargetVersion(version);
}

// The inventory request for the wanted releases and OSes of the remote cache;
// a sync asks for the complete inventory (with the additional-sync files when
// the partner has additional sync).
CacheOpReq InventoryRequest(EvDebug& log, long long job, const LocalAndRemClientDetails& pairing,
                            const std::vector<FilesForRel>* wanted, bool updateInstall) {
  const char* name = pairing.m_remoteClientName.c_str();
  UpdatePatches::RemClientInfo client = RemoteClientOf(pairing);
  client.setCachePath(InventoryCachePath(log, job, pairing));
  if (updateInstall) SetTargetVersion(client, pairing.m_targetVersion);

  CacheOpReq request;
  request.setOpJobId(static_cast<int64_t>(pairing.m_jobId));
  request.setCacheOpcode(kGetCacheInfoNew);
  if (!updateInstall) {
    request.setCompleteCacheInfo(1);
    if (pairing.m_addlSyncEnabled) {
      request.setAdditionalSyncEnabled(1);
      client.setAdditionalSyncPath(pairing.m_remoteAddlSyncPath);
      log.DebugLvl(kBaselineTag, 1, job,
                   "Added additional sync path [%s] in cache request to remote cache [%s]",
                   pairing.m_remoteAddlSyncPath.c_str(), name);
    }
    request.setRemoteCachePath(pairing.m_remoteCachePath);
    log.DebugLvl(kBaselineTag, 1, job, "Remote cache location is [%s] for RC client [%s]",
                 pairing.m_remoteCachePath.c_str(), name);
  }
  request.setRemClientInfo(client);
  CNObjectList* list = request.makeReleaseFilesList();
  if (wanted != nullptr)
    for (const FilesForRel& entry : *wanted) list->push_back(entry);
  return request;
}

// True when the wanted list names the release of entry (and its feature
// release folder) with the OS os.
bool IsWantedSide(const std::vector<FilesForRel>& asked, const FilesForRel& entry,
                  const FilesForOS& os) {
  for (const FilesForRel& w : asked) {
    if (w.getReleaseId() != entry.getReleaseId() || w.getSpFolderName() != entry.getSpFolderName())
      continue;
    std::vector<FilesForOS> wantedOses;
    kwcache::AppendFromList(w.getOsFiles(), wantedOses);
    for (const FilesForOS& wo : wantedOses)
      if (wo.getOsId() == os.getOsId()) return true;
  }
  return false;
}

// The release entries of an answer cut down to the wanted OS sides; entries
// left without a side are dropped.
std::vector<FilesForRel> WantedSidesOf(const std::vector<FilesForRel>& answered,
                                       const std::vector<FilesForRel>* wanted) {
  std::vector<FilesForRel> filtered;
  std::vector<FilesForRel> asked;
  if (wanted != nullptr) asked = *wanted;
  for (const FilesForRel& entry : answered) {
    std::vector<FilesForOS> oses;
    kwcache::AppendFromList(entry.getOsFiles(), oses);
    std::vector<FilesForOS> kept;
    for (const FilesForOS& os : oses)
      if (IsWantedSide(asked, entry, os)) kept.push_back(os);
    if (kept.empty()) continue;
    FilesForRel copy;
    copy.setReleaseId(entry.getReleaseId());
    if (entry.isSetSpFolderName()) copy.setSpFolderName(entry.getSpFolderName());
    if (entry.getSpVersion() != nullptr) copy.setSpVersion(*entry.getSpVersion());
    copy.setMhLevelSP(entry.getMhLevelSP() != 0 ? 1 : 0);
    CNObjectList* keptList = copy.makeOsFiles();
    for (const FilesForOS& os : kept) keptList->push_back(os);
    filtered.push_back(copy);
  }
  return filtered;
}

// Takes the additional-sync files of the answer into remoteAdditionalSync.
void TakeAdditionalSyncFiles(EvDebug& log, long long job, const char* name,
                             const CacheOpReq& answer,
                             UpdatePatches::AdditionalSyncFilesList* remoteAdditionalSync) {
  log.DebugLvl(kBaselineTag, 1, job,
               "Checking if Additional sync files are present on remote client [%s]", name);
  const UpdatePatches::AdditionalSyncFilesList* files = answer.getAdditionalSyncFiles();
  if (files != nullptr && files->getFiles() != nullptr && !files->getFiles()->empty()) {
    if (remoteAdditionalSync != nullptr) *remoteAdditionalSync = *files;
    log.DebugLvl(kBaselineTag, 1, job, "Remote client [%s] contains additional sync files", name);
  } else {
    log.DebugLvl(kBaselineTag, 1, job, "Remote client [%s] does not have additional sync files",
                 name);
  }
}

// Takes the appliance files of every OS of the answer's per-OS lists into
// remoteAppliance.
void TakeApplianceFilesPerOS(EvDebug& log, long long job, const char* name,
                             const CacheOpReq& answer, ApplianceMap* remoteAppliance) {
  log.DebugLvl(kBaselineTag, 1, job,
               "Checking if other appliance related files are present on remote client [%s]", name);
  std::vector<UpdatePatches::ApplianceFilesInfo> perOS;
  kwcache::AppendFromList(answer.getApplianceFilesPerOS(), perOS);
  for (const UpdatePatches::ApplianceFilesInfo& info : perOS) {
    if (!info.isSetApplianceOsType()) {
      log.DebugLvl(kBaselineTag, 1, job, "OSType is not set, continuing");
      continue;
    }
    if (info.getFiles() == nullptr || info.getFiles()->empty()) {
      log.DebugLvl(kBaselineTag, 1, job, "ApplianceFileList is empty, continuing");
      continue;
    }
    const int kind = static_cast<int>(info.getApplianceOsType());
    if (remoteAppliance != nullptr)
      (*remoteAppliance)[UpdatePatches::KWApplianceMainOSType(kind)] = info;
    log.DebugLvl(kBaselineTag, 8, job,
                 "Adding appliance files with OSType [%d] and files count [%zu]", kind,
                 info.getFiles()->size());
  }
}

// Takes the appliance files of the answer into remoteAppliance: the UNIX
// appliance list, else the per-OS lists.
void TakeApplianceFiles(EvDebug& log, long long job, const char* name, const CacheOpReq& answer,
                        ApplianceMap* remoteAppliance) {
  if (answer.getApplianceFiles() != nullptr) {
    log.DebugLvl(kBaselineTag, 1, job,
                 "Checking if Unix appliance related files are present on remote client [%s]",
                 name);
    const UpdatePatches::ApplianceFilesInfo* files = answer.getApplianceFiles();
    if (files->getFiles() != nullptr && !files->getFiles()->empty()) {
      if (remoteAppliance != nullptr)
        (*remoteAppliance)[UpdatePatches::KWApplianceMainOSType(0)] = *files;
      log.DebugLvl(kBaselineTag, 1, job, "Remote client [%s] contains Unix appliance files", name);
    } else {
      log.DebugLvl(kBaselineTag, 1, job, "Remote client [%s] does not have appliance sync files",
                   name);
    }
  } else if (answer.getApplianceFilesPerOS() != nullptr) {
    TakeApplianceFilesPerOS(log, job, name, answer, remoteAppliance);
  } else {
    log.DebugLvl(kBaselineTag, 1, job, "Remote client [%s] does not have appliance files", name);
  }
}

}  // namespace

bool CKwPatchesUpdateDBClient::GetCacheInfoFromRem(
    LocalAndRemClientDetails* pairing, std::vector<UpdatePatches::FilesForRel>* wanted,
    std::vector<UpdatePatches::FilesForRel>* remoteFiles, bool updateInstall,
    UpdatePatches::AdditionalSyncFilesList* remoteAdditionalSync,
    std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>*
        remoteAppliance,
    std::vector<std::string>* obsoleteFolders) {
  const char* tag = kBaselineTag;
  const long long job = static_cast<long long>(m_jobId);
  if (pairing == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param cannot be null.");
    return false;
  }
  const std::string& name = pairing->m_remoteClientName;
  const bool syncMode = !updateInstall && !pairing->m_baselineRequest;
  CacheOpReq answer;

  // The answer: the baseline a baseline computation of the job stored, or a
  // fresh inventory (stored for the sync when it is not for an update install).
  if (syncMode) {
    if (!GetCachedBaselineForUA(pairing->m_clientId, answer,
                                static_cast<long long>(pairing->m_jobId))) {
      m_evDebug.DebugLvl(tag, 1, job, "Unable to get remote client's [%s] Cached baseline details",
                         name.c_str());
      answer = CacheOpReq();
    }
  } else {
    CacheOpReq request = InventoryRequest(m_evDebug, job, *pairing, wanted, updateInstall);
    m_evDebug.DebugLvl(tag, 1, job, "Requesting remote client [%s] for update cache file details",
                       name.c_str());
    // An answer that carries an error (a refused request, an inventory that
    // failed or passed the limit of an answer) holds no lists to compare:
    // the exchange failed, the remote cache is not taken as empty.
    if (!SendGetCacheInfoFromRem(pairing, &request, &answer) || answer.getErrorCode() != 0) {
      m_evDebug.DebugLvl(tag, 1, job,
                         "Failed to get remote client's [%s] update cache file details",
                         name.c_str());
      return false;
    }
    if (!updateInstall)
      AppendCachedBaselineList(pairing->m_clientId, answer,
                               static_cast<long long>(pairing->m_jobId));
  }

  // Release lists: a sync keeps only the sides it asks for.
  std::vector<UpdatePatches::FilesForRel> answered;
  kwcache::AppendFromList(answer.getReleaseFilesList(), answered);
  if (!answered.empty() && remoteFiles != nullptr)
    *remoteFiles = syncMode ? WantedSidesOf(answered, wanted) : answered;

  // Additional-sync files.
  if (!updateInstall && pairing->m_addlSyncEnabled)
    TakeAdditionalSyncFiles(m_evDebug, job, name.c_str(), answer, remoteAdditionalSync);

  // Appliance files.
  TakeApplianceFiles(m_evDebug, job, name.c_str(), answer, remoteAppliance);

  // Obsolete feature-release folders.
  if (!updateInstall && obsoleteFolders != nullptr) {
    const std::vector<std::string>* folders = answer.getObsoleteFolderList();
    if (folders != nullptr && !folders->empty()) {
      *obsoleteFolders = *folders;
      m_evDebug.DebugLvl(tag, 1, job,
                         "Remote cache [%s] has obsolete feature release directories to delete",
                         name.c_str());
    }
  }
  return true;
}
