// CDN download requests to update agents.
//
// On the machine that holds the source software cache, a cache-operation
// request with opcode 12 asks that an update agent fetch a set of feature
// releases from the content-delivery network into its own cache. The request
// is copied and handed to a process-wide pool ("akamaiDownloadTP", at most 10
// downloads at once) so that the requester is answered at once. A pool thread
// builds the download request for the update agent (the download parameters,
// per feature release the sides with their package and binary-set lists and
// the loose updates or the cumulative update pack the source cache holds for
// them, and the UNIX appliance patch files), then for each feature release:
//  - takes write locks on the update agent's sides and appliance cache (lock
//    files of this machine, named after the update agent's client name);
//  - starts the download on the update agent (opcode 1);
//  - asks for its status (opcode 2) every 5 s on the platform clock, records
//    the progress in the per-job download-status map and forwards the sides'
//    results to the Mainhost;
//  - releases its locks.
// One final status is recorded at the end.
//
// The wait ends when the update agent reports a final status, the job is
// stopped, a query fails or its answer is not a download status. When the
// time-out is reached the update agent is asked to quit; if it still has not
// ended a grace period later, the wait gives up on its own: the locks are
// released and the time-out status stays the final one.
//
// The pool is stopped and joined explicitly (KwStopAkamaiDownloadPool), at
// process exit before the library's own objects are destroyed.
#include "patchclient/KwCdnDownload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "nPatchDownload/CacheFolderWalk.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CopyModeRecords.h"
#include "common/KwCacheLock.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwPatchesExports.h"
#include "platform/CTqFile.h"
#include "platform/KWInstallAccess.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwSafePath.h"
#include "platform/KwThread.h"

namespace {

using nPatchDownload::CPatchInstallCommon;

const char kPoolName[] = "akamaiDownloadTP";
const uint64_t kPoolIdleMs = 6000;
const uint32_t kPoolMaxThreads = 10;

const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

const int kStartOpcode = 1;
const int kStatusOpcode = 2;
const int kPlatformTypeClient = 4;

const int kStatusLockRefused = 0x44000135;
const int kStatusExchangeFailed = 0x4400004a;
const int kStatusQuit = 0x4400016c;
const int kStatusTimedOut = 0x44000226;
const int kStatusAgentQuit1 = 0x44000205;
const int kStatusAgentQuit2 = 0x44000061;
// A side of the request could not be fetched (its OS is not known here).
const int kStatusSideLeftOut = 0x44000046;

const int kPollSec = 5;
const int kProgressLogSec = 300;
// How long after the time-out (and the quit request to the update agent)
// the wait goes on for the update agent's final status before it gives up.
const int kGraceAfterTimeoutSec = 600;

// ---------------------------------------------------------------------------
// The pool

struct DownloadPool {
  std::mutex mutex;
  KwThreadPool* pool = nullptr;
  bool initialised = false;
  bool stopAtExit = false;
};

// Never destroyed: the pool is stopped by KwStopAkamaiDownloadPool, not by a
// static destructor that would run while downloads still use the library.
DownloadPool& Pool() {
  static DownloadPool* pool = new DownloadPool();
  return *pool;
}

void StopPoolAtExit() {
  KwStopAkamaiDownloadPool();
}

// True when the name may name a lock folder: [A-Za-z0-9._-] only, not
// starting with '.'.
bool IsLockName(const std::string& name) {
  kwsafe::PortableNameRule rule;
  rule.leadingDot = false;
  return kwsafe::IsPortableName(name, rule);
}

// The job is to stop: a quit request for it, or the pool is being stopped.
bool StopRequested(unsigned long long job) {
  return checkQuitFlagForJob(static_cast<unsigned long>(job)) || KwThreadPool::ShouldStop();
}

// Sleeps the poll interval on the platform clock, in short steps so that a
// stop of the pool is seen soon.
void PollPause() {
  const int64_t stepMs = 250;
  for (int64_t slept = 0; slept < kPollSec * 1000 && !KwThreadPool::ShouldStop(); slept += stepMs)
    kwclock::SleepMs(stepMs);
}

std::string MangledNameOf(const UpdatePatches::RemClientInfo* agent) {
  return agent != nullptr ? agent->getMangledName() : std::string();
}

_SPVersion SPVersionOf(const UpdatePatches::SPVersion* sp) {
  if (sp == nullptr) return _SPVersion(0);
  return _SPVersion(static_cast<int>(sp->getServicePack()),
                    sp->isSetSpMinor() ? static_cast<int>(sp->getSpMinor()) : 0,
                    static_cast<int>(sp->getTransactionId()), static_cast<int>(sp->getRevision()));
}

std::vector<int> IntList(const std::vector<int64_t>* values) {
  std::vector<int> out;
  if (values != nullptr)
    for (int64_t v : *values) out.push_back(static_cast<int>(v));
  return out;
}

// A worker object towards the update agent with a session of its own, aimed
// at the patch service of the update agent.
std::unique_ptr<CKwPatchesUpdateDBClient> AgentClient(const std::string& localHost,
                                                      const std::string& agentHost,
                                                      unsigned long long job) {
  std::string instance = KWPI_Focus::getFocus();
  std::unique_ptr<CKwPatchesUpdateDBClient> client =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          instance.empty() ? nullptr : instance.c_str(), localHost.c_str(), kPlatformTypeClient,
          agentHost.c_str(), kPlatformTypeClient, nullptr, 0, nullptr,
          static_cast<unsigned long>(job), true);
  if (client) {
    // The keys of the patch service of a client or update agent, as
    // SetDefaultEntryDLLAndLib sets them.
    client->SetEntryKeys(kClientLibraryKey, kClientEntryKey);
  }
  return client;
}

}  // namespace

bool KwStopAkamaiDownloadPool() {
  DownloadPool& state = Pool();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.pool == nullptr) return true;
  bool joined = state.pool->terminateAllThreads() != 0;
  if (joined) {
    delete state.pool;
    state.pool = nullptr;
    state.initialised = false;
  }
  return joined;
}

void* HandleAkamaiDownload(void* item) {
  if (item == nullptr) {
    EvDebug log;
    log.Debug("HandleAkamaiDownload", "Input param is invalid");
    return nullptr;
  }
  std::unique_ptr<UpdatePatches::CacheOpReq> request(static_cast<UpdatePatches::CacheOpReq*>(item));
  std::unique_ptr<CKwPatchesUpdateDBClient> worker =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>();
  if (!worker) {
    EvDebug log;
    log.Debug("HandleAkamaiDownload", "Failed to allocate memory for the worker object");
    return nullptr;
  }
  worker->SetJobId(static_cast<unsigned long long>(request->getOpJobId()));
  worker->SendAkamaiDownloadReq(request.get());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Hand-over

bool CKwPatchesUpdateDBClient::ProcessAkamaiDownloadReq(UpdatePatches::CacheOpReq* request) {
  const char* tag = "ProcessAkamaiDownloadReq";
  if (request == nullptr) {
    m_evDebug.Debug(tag, "Input param is invalid");
    return false;
  }
  long long job = static_cast<long long>(request->getOpJobId());
  std::string agentName = MangledNameOf(request->getRemClientInfo());

  // Without a source cache there is nothing to download from.
  const CNObjectList* caches = request->getRemoteCacheList();
  if (caches == nullptr || caches->empty()) {
    KwSetText(m_szLastError, "No source cache in the akamai download request for [%s]",
              agentName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  std::unique_ptr<UpdatePatches::CacheOpReq> copy =
      kw::MakeUniqueNoThrow<UpdatePatches::CacheOpReq>(*request);
  if (!copy) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to allocate memory for the request");
    return false;
  }

  DownloadPool& state = Pool();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.pool == nullptr) state.pool = new (std::nothrow) KwThreadPool();
  if (state.pool != nullptr && !state.initialised) {
    if (state.pool->initThreadPool(kPoolName, kPoolIdleMs, 1, kPoolMaxThreads, 1) != 0) {
      state.initialised = true;
      if (!state.stopAtExit) state.stopAtExit = std::atexit(StopPoolAtExit) == 0;
    } else {
      // A later request tries again with a new pool.
      delete state.pool;
      state.pool = nullptr;
    }
  }
  if (state.pool == nullptr || !state.initialised) {
    m_evDebug.DebugLvl(tag, 1, job, "init akamaiDownloadTP failed.");
    return false;
  }

  int id = state.pool->doWork(HandleAkamaiDownload, copy.get());
  if (id < 1) {
    m_evDebug.DebugLvl(tag, 1, job, "Failed to start akamai download thread for the UpdateAgent %s",
                       agentName.c_str());
    return false;
  }
  copy.release();
  m_evDebug.DebugLvl(tag, 1, job,
                     "Successfully launched akamai download thread with Id [%d] for software "
                     "cache [%s]",
                     id, agentName.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Building the request for the update agent

namespace {

const char kSendTag[] = "SendAkamaiDownloadReq";

// The download parameters for the update agent: the received ones (the
// flag as 0 or 1) and the request's own release list.
UpdatePatches::AkamaiDownloadParams AgentDownloadParams(const UpdatePatches::CacheOpReq& request) {
  const UpdatePatches::AkamaiDownloadParams* received = request.getDownloadParams();
  UpdatePatches::AkamaiDownloadParams params;
  if (received != nullptr) {
    if (received->isSetFileDownloadPath())
      params.setFileDownloadPath(received->getFileDownloadPath());
    if (received->isSetDownloadConfigURL())
      params.setDownloadConfigURL(received->getDownloadConfigURL());
    params.setDownloadFlag(received->getDownloadFlag() != 0 ? 1 : 0);
    if (received->isSetDownloadType()) params.setDownloadType(received->getDownloadType());
  } else {
    params.setDownloadFlag(0);
  }
  // The update agent gets the request's own release list.
  if (request.getReleaseFilesList() != nullptr) {
    CNObjectList* list = params.makeCdnReleaseFiles();
    for (const auto& entry : *request.getReleaseFilesList())
      if (list != nullptr && entry) list->push_back(*entry);
  }
  return params;
}

// The size of the folder below the source cache root, as GetDirectorySize
// measures it (0 when it is missing or cannot be measured), measured from
// the folder reached once from the root held, never by its path; what is no
// folder there is measured as it stands, from the root. refused is set (the
// line logged, 0) when a link on its way leads out of the cache.
uint64_t SizeBelowCache(EvDebug& log, long long job, const kwfolder::Folder& root,
                        const std::string& folder, bool& refused) {
  kwfolder::Folder reached;
  const CTqError error = kwfolder::Reach(root, folder, kwfolder::kNone, reached);
  refused = kwfolder::IsRefusal(error);
  if (refused) {
    log.DebugLvl(kSendTag, 0, job, "%s", error.AsString().c_str());
    return 0;
  }
  uint64_t size = 0;
  const bool measured = error.IsSuccess() ? GetFolderSize(reached, folder, size)
                                          : GetDirectorySizeBelow(root, folder, size);
  return measured ? size : 0;
}

// The numbers of the cumulative update pack folders of the side folder
// below the source cache root, listed from the folder reached once from the
// root held (CPatchInstallCommon::matchCUFolders' rule); the error of the
// reach or of the listing.
CTqError PacksBelowCache(const kwfolder::Folder& root, const std::string& sideFolder,
                         std::set<uint32_t>& packs) {
  kwfolder::Folder side;
  const CTqError reached = kwfolder::Reach(root, sideFolder, kwfolder::kNone, side);
  if (reached.IsError()) return reached;
  return nPatchDownload::WalkOpenFolder(side, sideFolder, 0, &packs,
                                        CPatchInstallCommon::matchCUFolders);
}

// Whether the file path below the source cache root is a regular file, as
// CPatchInstallCommon::IsFileExisted answers it (a link followed; its
// lines), looked at from the root held, never by the path: parent receives
// the folder that holds it, reached from the root, and name its name there.
// A link on its way that leads out of the cache is refused with its line
// (refused set).
bool FileBelowCache(EvDebug& log, long long job, const kwfolder::Folder& root,
                    const std::string& path, kwfolder::Folder& parent, std::string& name,
                    bool& refused) {
  CTqError error = kwfolder::Reach(root, path, kwfolder::kParent, parent, &name);
  struct stat st;
  if (error.IsSuccess()) error = LookFollowing(parent, name, st);
  refused = kwfolder::IsRefusal(error) || kwfolder::IsLinkLoop(error);
  if (refused) {
    log.DebugLvl(kSendTag, 0, job, "%s", error.AsString().c_str());
    return false;
  }
  EvDebug said(nullptr);
  if (error.IsError()) {
    error = CTqError::FromErrno(kwfolder::Errno(error), path);
    said.DebugLvl("isFileOrFolderExisted", 8, "Stat returns error [%d:%s] on file [%s]",
                  error.GetErrorCode(), error.AsString().c_str(), path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    said.Debug("isFileOrFolderExisted", "[%s] is not a regular %s (mode: 0x%x)", path.c_str(),
               "file", static_cast<unsigned int>(st.st_mode));
    return false;
  }
  return true;
}

// The folder of a side's loose updates (looseFolder): its "Updates" folder
// when that holds something, else the "Updates" folder of its first valid
// cumulative update pack, whose pack is set on the side; empty when there
// is none. The folders, and a pack's INI file, are reached from the source
// cache root and measured, listed and read from what was reached there: a
// link inside it is followed; one that leads out is refused with its line,
// and the side's updates cannot be computed (false).
bool LooseUpdatesFolder(EvDebug& log, long long job, const kwfolder::Folder& root,
                        const std::string& sideFolder, UpdatePatches::OSConfig& side,
                        std::string& looseFolder) {
  const char* tag = kSendTag;
  looseFolder.clear();
  std::string updates = sideFolder + "/Updates";
  UnixPath(updates);
  bool refused = false;
  const uint64_t updatesSize = SizeBelowCache(log, job, root, updates, refused);
  if (refused) return false;
  if (updatesSize != 0) {
    looseFolder = updates;
    return true;
  }
  log.DebugLvl(tag, 1, job, "Updates are not present under %s, checking for CU folders",
               sideFolder.c_str());
  std::set<uint32_t> packs;
  CTqError walked = PacksBelowCache(root, sideFolder, packs);
  if (walked.IsError()) {
    log.DebugLvl(tag, 1, job, "Cannot walk through [%s] with return [%d], continuing.",
                 sideFolder.c_str(), walked.GetErrorCode());
  } else if (packs.empty()) {
    log.DebugLvl(tag, 1, job, "No CU found in [%s], continuing.", sideFolder.c_str());
  } else {
    nPatchDownload::CPatchDebug events(log);
    for (uint32_t number : packs) {
      std::string folder = sideFolder + "/" + "CU" + std::to_string(number);
      std::string ini = folder + "/" + "Config" + "/" + "KWUpdatePack_Cumulative.ini";
      kwfolder::Folder config;
      std::string iniName;
      if (!FileBelowCache(log, job, root, ini, config, iniName, refused)) {
        if (refused) return false;
        log.DebugLvl(tag, 1, job, "Invalid CU folder [%s], continuing.", folder.c_str());
        continue;
      }
      nPatchDownload::tSupportedCUPackInCopy pack;
      if (CPatchInstallCommon::ReadConfigurationFromIniFileIn(config, iniName, ini, pack, events) !=
          0)
        continue;
      side.setUpdatePack(pack.updatePack);
      std::string packUpdates = folder + "/" + "Updates";
      UnixPath(packUpdates);
      const uint64_t packUpdatesSize = SizeBelowCache(log, job, root, packUpdates, refused);
      if (refused) return false;
      if (packUpdatesSize == 0)
        log.DebugLvl(tag, 1, job, "Updates are not present under %s", packUpdates.c_str());
      else
        looseFolder = packUpdates;
      break;
    }
  }
  return true;
}

// Sets on the side the loose updates of looseFolder (below root, the source
// cache as held) that apply to it; false when they cannot be computed (the
// side is then left out). The reader is lent the root held, so that it
// reads the folder below it, never by its name again.
bool SetSideLooseUpdates(EvDebug& log, long long job, const kwfolder::Folder& root,
                         const std::string& looseFolder, const UpdatePatches::FilesForRel& rel,
                         const UpdatePatches::FilesForOS& os, const _SPVersion& sp,
                         UpdatePatches::OSConfig& side) {
  const char* tag = kSendTag;
  int osId = static_cast<int>(os.getOsId());
  KWUpdateCache cache(static_cast<uint64_t>(job), true);
  kwfolder::Folder own;
  const CTqError lent = root.Child("", kwfolder::kNone, own);
  cache.HoldCacheRoot(std::move(own), lent);
  std::vector<UpdatePatches::BinaryV11> list;
  if (!cache.GetLooseUpdatesForAkamaiDownload(looseFolder, osId, 0, IntList(os.getPackageIds()), sp,
                                              list)) {
    log.DebugLvl(tag, 0, job, "Failed to calculate applicable updates list");
    return false;
  }
  if (!list.empty()) {
    log.DebugLvl(tag, 1, job, "Successfully set hotfixes list for osid [%d] and sp [%s]", osId,
                 rel.getSpFolderName().c_str());
    CNObjectList* loose = side.makeLooseUpdates();
    for (const UpdatePatches::BinaryV11& update : list)
      if (loose != nullptr) loose->push_back(update);
  }
  return true;
}

// Adds to sides the side of one OS entry of a feature release whose media
// lie below media (below root, the source cache as held): its package and binary-set
// lists and its loose updates.
// A side whose OS is not known here is left out and sideLeftOut set (when
// not set yet); one whose updates cannot be computed is left out.
void AddReleaseSide(EvDebug& log, long long job, const kwfolder::Folder& root,
                    const std::string& media, const UpdatePatches::FilesForRel& rel,
                    const UpdatePatches::FilesForOS& os, const _SPVersion& sp, CNObjectList* sides,
                    int& sideLeftOut) {
  const char* tag = kSendTag;
  int osId = static_cast<int>(os.getOsId());
  bool unix = IsUnix(osId);
  const char* unixName = unix ? GetOSNameFromId(osId) : nullptr;
  if (unix && unixName == nullptr) {
    // No folder of this host can hold the side: it is left out, and the
    // download as a whole ends failed.
    log.DebugLvl(tag, 0, job,
                 "OS id [%d] is not known on this host; its side of feature release "
                 "[%s] is left out of the download",
                 osId, rel.getSpFolderName().c_str());
    if (sideLeftOut == 0) sideLeftOut = kStatusSideLeftOut;
    return;
  }
  UpdatePatches::OSConfig side;
  side.setOsId(osId);
  if (os.getPackageIds() != nullptr) side.setPackageIdList(*os.getPackageIds());
  if (os.getBinarySetIds() != nullptr) side.setBinarySetIds(*os.getBinarySetIds());

  std::string sideFolder = media + (unix ? "Unix" : "Windows") + "/" +
                           (unix ? std::string(unixName)
                                 : std::string(osId == 1 ? "BinaryPayload32" : "BinaryPayload")) +
                           "/LooseUpdates";
  std::string looseFolder;
  if (!LooseUpdatesFolder(log, job, root, sideFolder, side, looseFolder)) return;
  if (!looseFolder.empty() && !SetSideLooseUpdates(log, job, root, looseFolder, rel, os, sp, side))
    return;
  if (sides != nullptr) sides->push_back(side);
}

// Adds to releases the FRConfig of one feature release of the received
// parameters (when any of its sides is left in) and raises highest to its
// level when that is higher.
void AddFeatureRelease(EvDebug& log, long long job, const std::string& root,
                       const kwfolder::Folder& held, const UpdatePatches::FilesForRel& rel,
                       std::vector<UpdatePatches::FRConfig>& releases, FullVersion& highest,
                       int& sideLeftOut) {
  const char* tag = kSendTag;
  int releaseId = static_cast<int>(rel.getReleaseId());
  std::string media = root + "/" + "KWMedia" + "/" + GetRelNameFromId(releaseId);
  _SPVersion sp = SPVersionOf(rel.getSpVersion());

  UpdatePatches::SPVersion spMessage;
  if (rel.getSpVersion() != nullptr) spMessage = *rel.getSpVersion();
  spMessage.setRelId(releaseId);
  UpdatePatches::FRConfig release;
  release.setSpVersion(spMessage);

  FullVersion level(sp);
  if (level.Compare(highest, CT_FEATURE_RELEASE) > 0) {
    log.DebugLvl(tag, 2, "Found higher FR[%s] to sync", level.formatted_str(5).c_str());
    highest = level;
  }
  if (sp.servicePack != 0 && sp.revision != 0 && sp.transactionId != 0 && releaseId >= 16) {
    media += "/" + rel.getSpFolderName() + "/";
    log.DebugLvl(tag, 2, job, "Updated media path after adding SP recut name is [%s]",
                 media.c_str());
  }

  CNObjectList* sides = release.makeOsConfigs();
  const CNObjectList* osFiles = rel.getOsFiles();
  for (size_t s = 0; osFiles != nullptr && s < osFiles->size(); ++s) {
    const UpdatePatches::FilesForOS* os = osFiles->at<UpdatePatches::FilesForOS>(s);
    if (os == nullptr || !os->isSetOsId()) continue;
    AddReleaseSide(log, job, held, media, rel, *os, sp, sides, sideLeftOut);
  }
  if (sides != nullptr && !sides->empty()) releases.push_back(release);
}

// Sets the UNIX appliance patch files of the source cache on the request,
// from the first UNIX appliance entry only, and the appliance list itself.
// The files are looked at, read and listed below the appliance folder reached
// once below held, the source cache as held, never by a path.
void AddUnixAppliancePatches(EvDebug& log, const UpdatePatches::CacheOpReq& request,
                             const UpdatePatches::RemoteCacheInfo& remote, const std::string& root,
                             const kwfolder::Folder& held, UpdatePatches::AkamaiDownloadReq& out) {
  const char* tag = kSendTag;
  const UpdatePatches::KWApplianceOSInfoList* appliance = request.getApplianceOSInfoList();
  if (appliance == nullptr || appliance->getApplianceOSInfos() == nullptr) return;
  const CNObjectList* infos = appliance->getApplianceOSInfos();
  for (size_t i = 0; i < infos->size(); ++i) {
    const UpdatePatches::KWApplianceOSInfo* info = infos->at<UpdatePatches::KWApplianceOSInfo>(i);
    if (info == nullptr || !info->isSetMainOSType() || info->getMainOSType() != 0) continue;
    log.DebugLvl(tag, 2, "Checking for Unix Appliance Files in cache");
    const std::string remoteName = remote.getRemoteCacheName();
    std::vector<UpdatePatches::File> files;
    kwfolder::Folder appliance;
    const CTqError reached = held.Child("KWAppliance", kwfolder::kNone, appliance);
    if (!ExtractUnixOSApplPatchesFrom(reached, appliance, root + "/" + "KWAppliance", remoteName,
                                      files)) {
      log.DebugLvl(tag, 0, "Failed to caluclate Unix Appliance patch files");
    } else {
      log.DebugLvl(tag, 2, "Successfully caluclated Unix Appliance patch files");
      if (!files.empty()) {
        UpdatePatches::ApplianceFilesInfo applianceFiles;
        CNObjectList* list = applianceFiles.makeFiles();
        for (const UpdatePatches::File& file : files)
          if (list != nullptr) list->push_back(file);
        applianceFiles.setApplianceOsType(0);
        out.setApplianceFiles(applianceFiles);
      }
    }
    break;
  }
  out.setApplianceOSInfoList(*appliance);
}

}  // namespace

bool CKwPatchesUpdateDBClient::SendAkamaiDownloadReq(UpdatePatches::CacheOpReq* request) {
  const char* tag = kSendTag;
  if (request == nullptr) {
    m_evDebug.Debug(tag, "Input param is invalid");
    return true;
  }
  long long job = static_cast<long long>(request->getOpJobId());
  const CNObjectList* caches = request->getRemoteCacheList();
  const UpdatePatches::RemoteCacheInfo* source =
      caches != nullptr ? caches->at<UpdatePatches::RemoteCacheInfo>(0) : nullptr;
  if (source == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "No source cache in the akamai download request");
    return true;
  }
  UpdatePatches::RemoteCacheInfo remote(*source);
  std::string root = remote.getCacheLocation();
  // The source cache named by the request, reached once here, at the edge,
  // and held as a root of its own (the handle reached there, its name the
  // cache's): the folders looked at below it are reached from it. A cache
  // that cannot be reached is not held (nothing below it is refused).
  kwfolder::Folder held;
  kwhost::HoldRootFromOutside(root, kwfolder::kNone, held);

  // 2. The request.
  UpdatePatches::AkamaiDownloadReq out;
  out.setCdnJobId(job);
  out.setDownloadOpcode(kStartOpcode);
  if (request->isSetJobControlText()) out.setJobControlText(request->getJobControlText());
  out.setRemoteCache(remote);
  if (request->getRemClientInfo() != nullptr) out.setUaClientInfo(*request->getRemClientInfo());
  out.setDownloadParams(AgentDownloadParams(*request));

  // 3, 4. One FRConfig per feature release of the received parameters.
  std::vector<UpdatePatches::FRConfig> releases;
  FullVersion highest{_SPVersion(-1)};
  const UpdatePatches::AkamaiDownloadParams* received = request->getDownloadParams();
  const CNObjectList* wanted = received != nullptr ? received->getCdnReleaseFiles() : nullptr;
  for (size_t r = 0; wanted != nullptr && r < wanted->size(); ++r) {
    const UpdatePatches::FilesForRel* rel = wanted->at<UpdatePatches::FilesForRel>(r);
    if (rel == nullptr) continue;
    AddFeatureRelease(m_evDebug, job, root, held, *rel, releases, highest, m_sendStatusToMHDB);
  }
  m_evDebug.DebugLvl(tag, 1, job, "Successfully computed the hotfixes list to be transferred");

  // 5. UNIX appliance patches.
  AddUnixAppliancePatches(m_evDebug, *request, remote, root, held, out);

  // 6.
  StartAndWaitForAkamaiDownload(&out, &releases);
  return true;
}

// ---------------------------------------------------------------------------
// Start and wait

namespace {

const char kWaitTag[] = "StartAndWaitForAkamaiDownload";

// One download on an update agent across its feature releases: who the
// update agent is, how long the wait may last and the status so far.
struct AgentDownload {
  unsigned long long job = 0;
  long long jobLog = 0;
  std::string mangledName;
  int clientId = 0;
  std::string agentName;  // client name: names the lock folders
  bool lockNameOk = false;
  std::string cacheHostName;
  int timeout = 0;   // seconds: UpdateFlags / nSyncup10PlusUpdatesTimeOutInMin
  int deadline = 0;  // the time-out and the grace period after it
  int status = 0;
  // The agent's ended status, once recorded: the Mainhost may read and clear
  // it at once, so the same status is not recorded a second time at the end.
  bool endRecorded = false;
  int recordedEnd = 0;
  bool quitting = false;
};

// The status wait of one feature release: seconds waited and the totals of
// the last answer.
struct StatusPoll {
  int elapsed = 0;
  long long lastTotal = 0;
  long long lastDownloaded = 0;
};

// Who the update agent of the request is, and how long its download may
// take (the registry may set the time-out in minutes).
AgentDownload SetUpAgentDownload(CKwPatchesUpdateDBClient& worker,
                                 const UpdatePatches::AkamaiDownloadReq& request) {
  const char* tag = kWaitTag;
  AgentDownload d;
  d.job = static_cast<unsigned long long>(request.getCdnJobId());
  d.jobLog = static_cast<long long>(d.job);
  const UpdatePatches::RemClientInfo* agent = request.getUaClientInfo();
  d.mangledName = MangledNameOf(agent);
  d.clientId = agent != nullptr ? static_cast<int>(agent->getClientId()) : 0;
  worker.GetClientNameFromMangledName(d.mangledName, d.agentName);
  d.lockNameOk = IsLockName(d.agentName);
  if (!d.lockNameOk)
    worker.Log().DebugLvl(tag, 0, d.jobLog,
                          "Client name [%s] of the update agent cannot name a lock; no side of "
                          "it can be locked",
                          d.agentName.c_str());

  long long minutes = 0;
  const bool fromRegistry =
      KWPlatformInfo().getSetting(kwsettings::nSyncup10PlusUpdatesTimeOutInMin, &minutes) == 1;
  d.timeout = static_cast<int>(minutes * 60);
  if (fromRegistry)
    worker.Log().DebugLvl(tag, 1, d.jobLog,
                          "Overriding RC Sync Transfer timeout from registry : %d seconds",
                          d.timeout);
  d.deadline = d.timeout + kGraceAfterTimeoutSec;
  d.cacheHostName =
      request.getRemoteCache() != nullptr ? request.getRemoteCache()->getCacheHostName() : "";
  return d;
}

// True (status set) when no further feature release may start: the job is
// to stop, or the update agent is quitting.
bool StopBeforeRelease(EvDebug& log, AgentDownload& d) {
  const char* tag = kWaitTag;
  if (StopRequested(d.job)) {
    log.DebugLvl(tag, 1, d.jobLog, "Quit signal detected for job id [%llu]", d.job);
    d.status = kStatusQuit;
    return true;
  }
  if (d.quitting) {
    log.DebugLvl(tag, 1, d.jobLog, "Quitting akamai download for client [%s]", d.agentName.c_str());
    d.status = kStatusQuit;
    return true;
  }
  return false;
}

// Takes a write lock on the update agent's cache; the lock result. A
// granted lock is added to locks, its release logged under the wait's tag.
int TakeAgentLock(EvDebug& log, const AgentDownload& d, const FullVersion& version, int osId,
                  std::vector<SwCacheLockFile>& locks) {
  if (!d.lockNameOk) return static_cast<int>(SWCACHE_LOCK_FAILED);
  EvDebug* logger = &log;
  SwCacheLockFile lock;
  int result = getLockOnSwCache(
      QU_WRITE_LOCK, d.agentName, lock,
      [logger](const std::string& file, const CTqError& error) {
        if (error.IsError())
          logger->Error(kWaitTag, "Cannot delete file %s, ErrorCode [%d]", file.c_str(),
                        error.GetErrorCode());
        else
          logger->Error(kWaitTag, "Successfully deleted the lock file %s", file.c_str());
      },
      &version, osId, static_cast<unsigned long>(d.job), false);
  if (result != SWCACHE_LOCK_GRANTED) return result;
  locks.push_back(std::move(lock));
  return result;
}

// Write locks on the sides of a feature release; a refused side is taken
// out of the release.
void LockReleaseSides(EvDebug& log, AgentDownload& d, UpdatePatches::FRConfig& release,
                      const FullVersion& frVersion, const std::string& frText,
                      std::vector<SwCacheLockFile>& locks) {
  const char* tag = kWaitTag;
  CNObjectList* sides = release.getOsConfigs();
  for (size_t s = 0; sides != nullptr && s < sides->size();) {
    const UpdatePatches::OSConfig* side = sides->at<UpdatePatches::OSConfig>(s);
    int osId = side != nullptr ? static_cast<int>(side->getOsId()) : -1;
    int result = TakeAgentLock(log, d, frVersion, osId, locks);
    if (result == SWCACHE_LOCK_GRANTED) {
      log.DebugLvl(tag, 1, d.jobLog,
                   "Successfully got write lock on remote Cache [%s] for side [%s:%d].",
                   d.agentName.c_str(), frText.c_str(), osId);
      ++s;
      continue;
    }
    if (result == SWCACHE_LOCK_READ_HELD || result == SWCACHE_LOCK_WRITE_HELD)
      log.DebugLvl(tag, 1, d.jobLog,
                   "Remote cache is locked. May be other job is running from the cache.");
    else
      log.DebugLvl(tag, 1, d.jobLog,
                   "Failed to get write lock on remote Cache [%s] for side [%s:%d].",
                   d.agentName.c_str(), frText.c_str(), osId);
    d.status = kStatusLockRefused;
    sides->erase(s);
  }
}

// The write lock on the appliance cache when the request names appliances;
// refused, the appliance cache is left out of the request from now on.
void LockApplianceCache(EvDebug& log, AgentDownload& d, UpdatePatches::AkamaiDownloadReq& request,
                        std::vector<SwCacheLockFile>& locks) {
  const char* tag = kWaitTag;
  const UpdatePatches::KWApplianceOSInfoList* appliance = request.getApplianceOSInfoList();
  if (appliance == nullptr || appliance->getApplianceOSInfos() == nullptr ||
      appliance->getApplianceOSInfos()->empty())
    return;
  int result = TakeAgentLock(log, d, FullVersion(_SPVersion(-1)), -1, locks);
  if (result == SWCACHE_LOCK_GRANTED) {
    log.DebugLvl(tag, 1, d.jobLog,
                 "Successfully got write lock on remote Cache [%s] for appliance cache.",
                 d.agentName.c_str());
    return;
  }
  if (result == SWCACHE_LOCK_READ_HELD || result == SWCACHE_LOCK_WRITE_HELD)
    log.DebugLvl(tag, 1, d.jobLog,
                 "Remote cache for appliance cache is locked. May be other job is "
                 "running from the cache.");
  else
    log.DebugLvl(tag, 1, d.jobLog,
                 "Failed to get write lock on remote Cache [%s] for appliance cache.",
                 d.agentName.c_str());
  d.status = kStatusLockRefused;
  request.clearApplianceOSInfoList();
}

// Asks the update agent to start the download of one feature release; false
// (status set) when the request fails.
bool StartOnAgent(EvDebug& log, AgentDownload& d, CKwPatchesUpdateDBClient& starter,
                  UpdatePatches::AkamaiDownloadReq& request,
                  const UpdatePatches::FRConfig& release) {
  const char* tag = kWaitTag;
  request.setFrConfig(release);
  log.DebugLvl(tag, 1, d.jobLog, "Sending request to downoad from akamai in client [%s]",
               d.mangledName.c_str());
  if (starter.Network() != nullptr && starter.Network()->IsConnected())
    starter.Network()->Disconnect(120);
  if (starter.networkOperationsXML(request)) return true;
  // 12.
  log.DebugLvl(tag, 0, d.jobLog, "Failed to downoad from akamai in client [%s]",
               d.mangledName.c_str());
  d.status = kStatusExchangeFailed;
  return false;
}

// Forwards the sides' results of a status answer to the Mainhost.
void ForwardSideResults(EvDebug& log, const AgentDownload& d,
                        const UpdatePatches::AkamaiDownloadResp& answer) {
  UpdatePatches::AkamaiDownloadResp sideResults;
  bool anyResult = false;
  if (answer.getFrSideResults() != nullptr) {
    sideResults.setFrSideResults(*answer.getFrSideResults());
    anyResult = true;
  }
  if (answer.getApplianceSucceeded() != nullptr) {
    sideResults.setApplianceSucceeded(*answer.getApplianceSucceeded());
    anyResult = true;
  }
  if (answer.getApplianceFailed() != nullptr) {
    sideResults.setApplianceFailed(*answer.getApplianceFailed());
    anyResult = true;
  }
  if (!anyResult) return;
  sideResults.setUaClientId(d.clientId);
  if (!fnKWSetUASideStatus(sideResults, KWPI_Focus::getFocus(), d.jobLog))
    log.DebugLvl(kWaitTag, 1, d.jobLog, "failed to update UA with client id [%d]", d.clientId);
}

// Sets on progress what grew since the last answer; true when anything grew.
bool TakeProgress(const UpdatePatches::AkamaiDownloadResp& answer, StatusPoll& poll,
                  UpdatePatches::AkamaiDownloadResp& progress) {
  bool grew = false;
  if (answer.isSetTotalFiles() && answer.getTotalFiles() > poll.lastTotal) {
    progress.setTotalFiles(answer.getTotalFiles() - poll.lastTotal);
    poll.lastTotal = answer.getTotalFiles();
    grew = true;
  }
  if (answer.isSetDownloadedFiles() && answer.getDownloadedFiles() > poll.lastDownloaded) {
    progress.setDownloadedFiles(answer.getDownloadedFiles() - poll.lastDownloaded);
    poll.lastDownloaded = answer.getDownloadedFiles();
    grew = true;
  }
  return grew;
}

// An answer without a final status: records the progress, asks the update
// agent to quit once the time-out is reached, and pauses for the next
// query. False (status set) when the grace period after the time-out is
// over too: the wait gives up.
bool AwaitNextAnswer(EvDebug& log, AgentDownload& d, CKwPatchesUpdateDBClient& poller,
                     StatusPoll& poll, UpdatePatches::AkamaiDownloadResp& progress, bool grew) {
  const char* tag = kWaitTag;
  if (grew) {
    progress.setUaClientId(d.clientId);
    SetAkamaiDownloadStatus(d.jobLog, d.clientId, progress);
  }
  if (poll.elapsed >= d.timeout && !d.quitting) {
    log.DebugLvl(tag, 1, d.jobLog,
                 "Timed out waiting for akamai download on Remote Client to complete. Quitting "
                 "sync.");
    d.status = kStatusTimedOut;
    d.quitting = true;
    UpdatePatches::QuitFlagReq quit;
    quit.setJobId(static_cast<int64_t>(d.job));
    if (!poller.networkOperationsXML(quit))
      log.DebugLvl(tag, 0, d.jobLog, "Failed to set quit flag for client [%s]",
                   d.mangledName.c_str());
    poller.freeXMLReceiveData();
  }
  if (d.quitting && poll.elapsed >= d.deadline) {
    // The update agent did not end after the quit request: give up
    // so that the locks are released and the thread is free again.
    log.DebugLvl(tag, 0, d.jobLog,
                 "Remote Client [%s] did not end the download [%d Seconds] after "
                 "the time-out; giving up",
                 d.mangledName.c_str(), poll.elapsed - d.timeout);
    d.status = kStatusTimedOut;
    return false;
  }
  PollPause();
  poll.elapsed += kPollSec;
  return true;
}

// The update agent's final status for a feature release: logged and
// recorded (a side left out while the request was built keeps it from
// reading as success).
void RecordAgentEnd(EvDebug& log, AgentDownload& d, const UpdatePatches::AkamaiDownloadResp& answer,
                    const StatusPoll& poll, const std::string& frText,
                    UpdatePatches::AkamaiDownloadResp& progress, int sideLeftOut) {
  const char* tag = kWaitTag;
  int ended = static_cast<int>(answer.getDownloadStatus());
  if (ended == 0) {
    log.DebugLvl(tag, 1, d.jobLog,
                 "Successfully downloaded [%lld files] in [%d Seconds] for Remote "
                 "Client [%s] [%s]",
                 poll.lastTotal, poll.elapsed, d.mangledName.c_str(), frText.c_str());
  } else {
    log.DebugLvl(tag, 1, d.jobLog,
                 "Error Occurred while downloading files at Remote Client [%s] [%s]",
                 d.mangledName.c_str(), frText.c_str());
    d.status = ended;
    if (ended == kStatusAgentQuit1 || ended == kStatusAgentQuit2) d.quitting = true;
  }
  // A side left out of the request already fails the download: the
  // status recorded here must not read as success meanwhile.
  d.recordedEnd = ended == 0 && sideLeftOut != 0 ? sideLeftOut : ended;
  progress.setDownloadStatus(d.recordedEnd);
  progress.setUaClientId(d.clientId);
  SetAkamaiDownloadStatus(d.jobLog, d.clientId, progress);
  d.endRecorded = true;
}

// Queries the update agent's status every poll interval until it reports a
// final status, the job is stopped, a query fails or its answer is not a
// download status, or the wait gives up after the time-out.
void WaitForAgentDownload(EvDebug& log, AgentDownload& d, const std::string& frText,
                          int sideLeftOut) {
  const char* tag = kWaitTag;
  // 13.
  UpdatePatches::AkamaiDownloadReq statusRequest;
  statusRequest.setCdnJobId(static_cast<int64_t>(d.job));
  statusRequest.setDownloadOpcode(kStatusOpcode);
  std::unique_ptr<CKwPatchesUpdateDBClient> poller =
      AgentClient(d.cacheHostName, d.mangledName, d.job);
  StatusPoll poll;
  log.DebugLvl(tag, 1, d.jobLog, "Starting to check for download status and progress. ");

  // 14.
  while (poller) {
    if (StopRequested(d.job)) {
      log.DebugLvl(tag, 1, d.jobLog, "Quit signal detected for job id [%llu]", d.job);
      d.status = kStatusQuit;
      break;
    }
    bool answered = poller->networkOperationsXML(statusRequest);
    CNMessageBase* received = answered ? poller->ReceivedMessage() : nullptr;
    if (received == nullptr || received->getTagID() != UpdatePatches::AkamaiDownloadResp::kTag) {
      if (received != nullptr)
        log.DebugLvl(tag, 0, d.jobLog,
                     "Answer [0x%08x] to the status query is not a download status",
                     received->getTagID());
      log.DebugLvl(tag, 0, d.jobLog, "Failed to get akamai download status for client [%s]",
                   d.mangledName.c_str());
      d.status = kStatusExchangeFailed;
      break;
    }
    UpdatePatches::AkamaiDownloadResp answer(*received);
    poller->freeXMLReceiveData();

    ForwardSideResults(log, d, answer);
    UpdatePatches::AkamaiDownloadResp progress;
    bool grew = TakeProgress(answer, poll, progress);
    if (poll.elapsed % kProgressLogSec == 0)
      log.DebugLvl(tag, 1, d.jobLog,
                   "Time elapsed [%d Seconds], downloaded files [%lld] of [%lld], "
                   "Remaining [%lld] for Remote Client [%s] [%s]",
                   poll.elapsed, poll.lastDownloaded, poll.lastTotal,
                   poll.lastTotal - poll.lastDownloaded, d.mangledName.c_str(), frText.c_str());

    if (!answer.isSetDownloadStatus()) {
      if (!AwaitNextAnswer(log, d, *poller, poll, progress, grew)) break;
      continue;
    }
    RecordAgentEnd(log, d, answer, poll, frText, progress, sideLeftOut);
    break;
  }
  if (!poller) {
    log.DebugLvl(tag, 0, d.jobLog, "Failed to allocate memory for the worker object");
    d.status = kStatusExchangeFailed;
  }
  // 15: the status client goes with its session.
}

// Records the download's final status unless the update agent's ended
// status, recorded already, is that status. A side left out while the
// request was built fails a download that otherwise ended well.
void RecordFinalStatus(AgentDownload& d, int sideLeftOut) {
  if (d.status == 0 && sideLeftOut != 0) d.status = sideLeftOut;
  if (d.endRecorded && d.recordedEnd == d.status) return;
  UpdatePatches::AkamaiDownloadResp outcome;
  outcome.setDownloadStatus(d.status);
  outcome.setUaClientId(d.clientId);
  SetAkamaiDownloadStatus(d.jobLog, d.clientId, outcome);
}

}  // namespace

bool CKwPatchesUpdateDBClient::StartAndWaitForAkamaiDownload(
    UpdatePatches::AkamaiDownloadReq* request, std::vector<UpdatePatches::FRConfig>* releases) {
  const char* tag = kWaitTag;
  if (request == nullptr || releases == nullptr) {
    m_evDebug.Debug(tag, "Input param is invalid");
    return true;
  }

  // Set-up.
  AgentDownload d = SetUpAgentDownload(*this, *request);
  std::unique_ptr<CKwPatchesUpdateDBClient> starter =
      AgentClient(d.cacheHostName, d.mangledName, d.job);
  if (!starter) {
    m_evDebug.DebugLvl(tag, 0, d.jobLog, "Failed to allocate memory for the worker object");
    d.status = kStatusExchangeFailed;
  }

  for (size_t r = 0; starter && r < releases->size(); ++r) {
    UpdatePatches::FRConfig& release = (*releases)[r];
    // 5, 6.
    if (StopBeforeRelease(m_evDebug, d)) break;

    // 7.
    FullVersion frVersion(SPVersionOf(release.getSpVersion()));
    std::string frText = frVersion.formatted_str(VFMT_TOKEN);
    std::vector<SwCacheLockFile> locks;

    // 8. Side locks; a refused side is taken out of the feature release.
    LockReleaseSides(m_evDebug, d, release, frVersion, frText, locks);
    // 9. The appliance lock; refused, the appliance cache is left out from now on.
    LockApplianceCache(m_evDebug, d, *request, locks);

    // 10, 11. Start the download; 13-15: wait for it.
    if (StartOnAgent(m_evDebug, d, *starter, *request, release))
      WaitForAgentDownload(m_evDebug, d, frText, m_sendStatusToMHDB);

    // 16. Lock release, in the order taken.
    for (SwCacheLockFile& lock : locks) lock.Release();

    // 17, 18. The appliance files go with the first start request only.
    if (request->isSetApplianceFiles()) request->clearApplianceFiles();
    starter->freeXMLReceiveData();
  }

  // 19.
  RecordFinalStatus(d, m_sendStatusToMHDB);
  return true;
}
