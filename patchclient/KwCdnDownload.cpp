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

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/UpdateCache.h"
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

const int kDefaultTimeoutSec = 7200;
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

uint64_t FolderSize(const std::string& folder) {
  uint64_t size = 0;
  if (!GetDirectorySize(folder.c_str(), size)) return 0;
  return size;
}

// A worker object towards the update agent with a session of its own, aimed
// at the patch service of the update agent.
std::unique_ptr<CKwPatchesUpdateDBClient> AgentClient(const std::string& localHost,
                                                      const std::string& agentHost,
                                                      unsigned long long job) {
  std::string instance = KWPI_Focus::getFocus();
  std::unique_ptr<CKwPatchesUpdateDBClient> client(new (std::nothrow) CKwPatchesUpdateDBClient(
      instance.empty() ? nullptr : instance.c_str(), localHost.c_str(), kPlatformTypeClient,
      agentHost.c_str(), kPlatformTypeClient, nullptr, 0, nullptr, static_cast<unsigned long>(job),
      true));
  if (client) {
    // The keys of the patch service of a client or update agent, as
    // SetDefaultEntryDLLAndLib sets them.
    client->m_strLibraryKey = kClientLibraryKey;
    client->m_strEntryKey = kClientEntryKey;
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
  std::unique_ptr<CKwPatchesUpdateDBClient> worker(new (std::nothrow) CKwPatchesUpdateDBClient());
  if (!worker) {
    EvDebug log;
    log.Debug("HandleAkamaiDownload", "Failed to allocate memory for the worker object");
    return nullptr;
  }
  worker->m_jobId = static_cast<unsigned long long>(request->getOpJobId());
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

  std::unique_ptr<UpdatePatches::CacheOpReq> copy(new (std::nothrow)
                                                      UpdatePatches::CacheOpReq(*request));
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

bool CKwPatchesUpdateDBClient::SendAkamaiDownloadReq(UpdatePatches::CacheOpReq* request) {
  const char* tag = "SendAkamaiDownloadReq";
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

  // 2. The request.
  UpdatePatches::AkamaiDownloadReq out;
  out.setCdnJobId(job);
  out.setDownloadOpcode(kStartOpcode);
  if (request->isSetJobControlText()) out.setJobControlText(request->getJobControlText());
  out.setRemoteCache(remote);
  if (request->getRemClientInfo() != nullptr) out.setUaClientInfo(*request->getRemClientInfo());

  const UpdatePatches::AkamaiDownloadParams* received = request->getDownloadParams();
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
  if (request->getReleaseFilesList() != nullptr) {
    CNObjectList* list = params.makeCdnReleaseFiles();
    for (const auto& entry : *request->getReleaseFilesList())
      if (list != nullptr && entry) list->push_back(*entry);
  }
  out.setDownloadParams(params);

  // 3, 4. One FRConfig per feature release of the received parameters.
  std::vector<UpdatePatches::FRConfig> releases;
  FullVersion highest{_SPVersion(-1)};
  const CNObjectList* wanted = received != nullptr ? received->getCdnReleaseFiles() : nullptr;
  for (size_t r = 0; wanted != nullptr && r < wanted->size(); ++r) {
    const UpdatePatches::FilesForRel* rel = wanted->at<UpdatePatches::FilesForRel>(r);
    if (rel == nullptr) continue;
    int releaseId = static_cast<int>(rel->getReleaseId());
    std::string media = root + "/" + "KWMedia" + "/" + GetRelNameFromId(releaseId);
    _SPVersion sp = SPVersionOf(rel->getSpVersion());

    UpdatePatches::SPVersion spMessage;
    if (rel->getSpVersion() != nullptr) spMessage = *rel->getSpVersion();
    spMessage.setRelId(releaseId);
    UpdatePatches::FRConfig release;
    release.setSpVersion(spMessage);

    FullVersion level(sp);
    if (level.Compare(highest, CT_FEATURE_RELEASE) > 0) {
      m_evDebug.DebugLvl(tag, 2, "Found higher FR[%s] to sync", level.formatted_str(5).c_str());
      highest = level;
    }
    if (sp.servicePack != 0 && sp.revision != 0 && sp.transactionId != 0 && releaseId >= 16) {
      media += "/" + rel->getSpFolderName() + "/";
      m_evDebug.DebugLvl(tag, 2, job, "Updated media path after adding SP recut name is [%s]",
                         media.c_str());
    }

    CNObjectList* sides = release.makeOsConfigs();
    const CNObjectList* osFiles = rel->getOsFiles();
    for (size_t s = 0; osFiles != nullptr && s < osFiles->size(); ++s) {
      const UpdatePatches::FilesForOS* os = osFiles->at<UpdatePatches::FilesForOS>(s);
      if (os == nullptr || !os->isSetOsId()) continue;
      int osId = static_cast<int>(os->getOsId());
      bool unix = IsUnix(osId);
      const char* unixName = unix ? GetOSNameFromId(osId) : nullptr;
      if (unix && unixName == nullptr) {
        // No folder of this host can hold the side: it is left out, and the
        // download as a whole ends failed.
        m_evDebug.DebugLvl(tag, 0, job,
                           "OS id [%d] is not known on this host; its side of feature release "
                           "[%s] is left out of the download",
                           osId, rel->getSpFolderName().c_str());
        if (m_sendStatusToMHDB == 0) m_sendStatusToMHDB = kStatusSideLeftOut;
        continue;
      }
      UpdatePatches::OSConfig side;
      side.setOsId(osId);
      if (os->getPackageIds() != nullptr) side.setPackageIdList(*os->getPackageIds());
      if (os->getBinarySetIds() != nullptr) side.setBinarySetIds(*os->getBinarySetIds());

      std::string sideFolder =
          media + (unix ? "Unix" : "Windows") + "/" +
          (unix ? std::string(unixName)
                : std::string(osId == 1 ? "BinaryPayload32" : "BinaryPayload")) +
          "/LooseUpdates";
      std::string updates = sideFolder + "/Updates";
      UnixPath(updates);
      std::string looseFolder;
      if (FolderSize(updates) != 0) {
        looseFolder = updates;
      } else {
        m_evDebug.DebugLvl(tag, 1, job, "Updates are not present under %s, checking for CU folders",
                           sideFolder.c_str());
        std::set<uint32_t> packs;
        CTqError walked = CTqDirectory::Walk(sideFolder.c_str(), &packs, 0, true,
                                             CPatchInstallCommon::matchCUFolders);
        if (walked.IsError()) {
          m_evDebug.DebugLvl(tag, 1, job, "Cannot walk through [%s] with return [%d], continuing.",
                             sideFolder.c_str(), walked.GetErrorCode());
        } else if (packs.empty()) {
          m_evDebug.DebugLvl(tag, 1, job, "No CU found in [%s], continuing.", sideFolder.c_str());
        } else {
          nPatchDownload::CPatchDebug events(m_evDebug);
          for (uint32_t number : packs) {
            std::string folder = sideFolder + "/" + "CU" + std::to_string(number);
            std::string ini = folder + "/" + "Config" + "/" + "KWUpdatePack_Cumulative.ini";
            if (!CPatchInstallCommon::IsFileExisted(ini)) {
              m_evDebug.DebugLvl(tag, 1, job, "Invalid CU folder [%s], continuing.",
                                 folder.c_str());
              continue;
            }
            nPatchDownload::tSupportedCUPackInCopy pack;
            if (CPatchInstallCommon::ReadConfigurationFromIniFile(ini, pack, events) != 0) continue;
            side.setUpdatePack(pack.updatePack);
            std::string packUpdates = folder + "/" + "Updates";
            UnixPath(packUpdates);
            if (FolderSize(packUpdates) == 0)
              m_evDebug.DebugLvl(tag, 1, job, "Updates are not present under %s",
                                 packUpdates.c_str());
            else
              looseFolder = packUpdates;
            break;
          }
        }
      }

      if (!looseFolder.empty()) {
        KWUpdateCache cache(static_cast<uint64_t>(job), true);
        std::vector<UpdatePatches::BinaryV11> list;
        if (!cache.GetLooseUpdatesForAkamaiDownload(looseFolder, osId, 0,
                                                    IntList(os->getPackageIds()), sp, list)) {
          m_evDebug.DebugLvl(tag, 0, job, "Failed to calculate applicable updates list");
          continue;
        }
        if (!list.empty()) {
          m_evDebug.DebugLvl(tag, 1, job,
                             "Successfully set hotfixes list for osid [%d] and sp [%s]", osId,
                             rel->getSpFolderName().c_str());
          CNObjectList* loose = side.makeLooseUpdates();
          for (const UpdatePatches::BinaryV11& update : list)
            if (loose != nullptr) loose->push_back(update);
        }
      }
      if (sides != nullptr) sides->push_back(side);
    }
    if (sides != nullptr && !sides->empty()) releases.push_back(release);
  }
  m_evDebug.DebugLvl(tag, 1, job, "Successfully computed the hotfixes list to be transferred");

  // 5. UNIX appliance patches, from the first UNIX appliance entry only.
  const UpdatePatches::KWApplianceOSInfoList* appliance = request->getApplianceOSInfoList();
  if (appliance != nullptr && appliance->getApplianceOSInfos() != nullptr) {
    const CNObjectList* infos = appliance->getApplianceOSInfos();
    for (size_t i = 0; i < infos->size(); ++i) {
      const UpdatePatches::KWApplianceOSInfo* info = infos->at<UpdatePatches::KWApplianceOSInfo>(i);
      if (info == nullptr || !info->isSetMainOSType() || info->getMainOSType() != 0) continue;
      m_evDebug.DebugLvl(tag, 2, "Checking for Unix Appliance Files in cache");
      std::string remoteName = remote.getRemoteCacheName();
      std::vector<UpdatePatches::File> files;
      if (!ExtractUnixOSApplPatchesFromCache(root + "/" + "KWAppliance",
                                             UpdatePatches::KWApplianceOSInfo(), remoteName,
                                             highest, files)) {
        m_evDebug.DebugLvl(tag, 0, "Failed to caluclate Unix Appliance patch files");
      } else {
        m_evDebug.DebugLvl(tag, 2, "Successfully caluclated Unix Appliance patch files");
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

  // 6.
  StartAndWaitForAkamaiDownload(&out, &releases);
  return true;
}

// ---------------------------------------------------------------------------
// Start and wait

bool CKwPatchesUpdateDBClient::StartAndWaitForAkamaiDownload(
    UpdatePatches::AkamaiDownloadReq* request, std::vector<UpdatePatches::FRConfig>* releases) {
  const char* tag = "StartAndWaitForAkamaiDownload";
  if (request == nullptr || releases == nullptr) {
    m_evDebug.Debug(tag, "Input param is invalid");
    return true;
  }

  // Set-up.
  unsigned long long job = static_cast<unsigned long long>(request->getCdnJobId());
  long long jobLog = static_cast<long long>(job);
  const UpdatePatches::RemClientInfo* agent = request->getUaClientInfo();
  std::string mangledName = MangledNameOf(agent);
  int clientId = agent != nullptr ? static_cast<int>(agent->getClientId()) : 0;
  std::string agentName;
  GetClientNameFromMangledName(mangledName, agentName);
  bool lockNameOk = IsLockName(agentName);
  if (!lockNameOk)
    m_evDebug.DebugLvl(tag, 0, jobLog,
                       "Client name [%s] of the update agent cannot name a lock; no side of it "
                       "can be locked",
                       agentName.c_str());

  int status = 0;
  // The agent's ended status, once recorded: the Mainhost may read and clear
  // it at once, so the same status is not recorded a second time at the end.
  bool endRecorded = false;
  int recordedEnd = 0;
  bool quitting = false;
  int timeout = kDefaultTimeoutSec;
  {
    KWPlatformInfo platform;
    unsigned long minutes = 0;
    if (platform.getNumber("UpdateFlags", "nSyncup10PlusUpdatesTimeOutInMin", &minutes) == 1 &&
        minutes != 0) {
      timeout = static_cast<int>(minutes * 60);
      m_evDebug.DebugLvl(tag, 1, jobLog,
                         "Overriding RC Sync Transfer timeout from registry : %d seconds", timeout);
    }
  }
  const int deadline = timeout + kGraceAfterTimeoutSec;

  std::string cacheHostName =
      request->getRemoteCache() != nullptr ? request->getRemoteCache()->getCacheHostName() : "";
  std::unique_ptr<CKwPatchesUpdateDBClient> starter = AgentClient(cacheHostName, mangledName, job);
  if (!starter) {
    m_evDebug.DebugLvl(tag, 0, jobLog, "Failed to allocate memory for the worker object");
    status = kStatusExchangeFailed;
  }

  // Takes a write lock on the update agent's cache; the lock result.
  auto takeLock = [&](const FullVersion& version, int osId, std::string& path) {
    if (!lockNameOk) return static_cast<int>(SWCACHE_LOCK_FAILED);
    return getLockOnSwCache(QU_WRITE_LOCK, agentName, path, &version, osId,
                            static_cast<unsigned long>(job), true, false);
  };

  for (size_t r = 0; starter && r < releases->size(); ++r) {
    UpdatePatches::FRConfig& release = (*releases)[r];
    // 5, 6.
    if (StopRequested(job)) {
      m_evDebug.DebugLvl(tag, 1, jobLog, "Quit signal detected for job id [%llu]", job);
      status = kStatusQuit;
      break;
    }
    if (quitting) {
      m_evDebug.DebugLvl(tag, 1, jobLog, "Quitting akamai download for client [%s]",
                         agentName.c_str());
      status = kStatusQuit;
      break;
    }

    // 7.
    FullVersion frVersion(SPVersionOf(release.getSpVersion()));
    std::string frText = frVersion.formatted_str(VFMT_TOKEN);
    std::vector<std::string> lockPaths;

    // 8. Side locks; a refused side is taken out of the feature release.
    CNObjectList* sides = release.getOsConfigs();
    for (size_t s = 0; sides != nullptr && s < sides->size();) {
      const UpdatePatches::OSConfig* side = sides->at<UpdatePatches::OSConfig>(s);
      int osId = side != nullptr ? static_cast<int>(side->getOsId()) : -1;
      std::string path;
      int result = takeLock(frVersion, osId, path);
      if (result == SWCACHE_LOCK_GRANTED) {
        m_evDebug.DebugLvl(tag, 1, jobLog,
                           "Successfully got write lock on remote Cache [%s] for side [%s:%d].",
                           agentName.c_str(), frText.c_str(), osId);
        lockPaths.push_back(path);
        ++s;
        continue;
      }
      if (result == SWCACHE_LOCK_READ_HELD || result == SWCACHE_LOCK_WRITE_HELD)
        m_evDebug.DebugLvl(tag, 1, jobLog,
                           "Remote cache is locked. May be other job is running from the cache.");
      else
        m_evDebug.DebugLvl(tag, 1, jobLog,
                           "Failed to get write lock on remote Cache [%s] for side [%s:%d].",
                           agentName.c_str(), frText.c_str(), osId);
      status = kStatusLockRefused;
      sides->erase(s);
    }

    // 9. The appliance lock; refused, the appliance cache is left out from now on.
    const UpdatePatches::KWApplianceOSInfoList* appliance = request->getApplianceOSInfoList();
    if (appliance != nullptr && appliance->getApplianceOSInfos() != nullptr &&
        !appliance->getApplianceOSInfos()->empty()) {
      std::string path;
      int result = takeLock(FullVersion(_SPVersion(-1)), -1, path);
      if (result == SWCACHE_LOCK_GRANTED) {
        m_evDebug.DebugLvl(tag, 1, jobLog,
                           "Successfully got write lock on remote Cache [%s] for appliance cache.",
                           agentName.c_str());
        lockPaths.push_back(path);
      } else {
        if (result == SWCACHE_LOCK_READ_HELD || result == SWCACHE_LOCK_WRITE_HELD)
          m_evDebug.DebugLvl(tag, 1, jobLog,
                             "Remote cache for appliance cache is locked. May be other job is "
                             "running from the cache.");
        else
          m_evDebug.DebugLvl(tag, 1, jobLog,
                             "Failed to get write lock on remote Cache [%s] for appliance cache.",
                             agentName.c_str());
        status = kStatusLockRefused;
        request->clearApplianceOSInfoList();
      }
    }

    // 10, 11. Start the download.
    request->setFrConfig(release);
    m_evDebug.DebugLvl(tag, 1, jobLog, "Sending request to downoad from akamai in client [%s]",
                       mangledName.c_str());
    if (starter->m_pNetwork != nullptr && starter->m_pNetwork->IsConnected())
      starter->m_pNetwork->Disconnect(120);
    bool started = starter->networkOperationsXML(*request);

    if (!started) {
      // 12.
      m_evDebug.DebugLvl(tag, 0, jobLog, "Failed to downoad from akamai in client [%s]",
                         mangledName.c_str());
      status = kStatusExchangeFailed;
    } else {
      // 13.
      UpdatePatches::AkamaiDownloadReq statusRequest;
      statusRequest.setCdnJobId(static_cast<int64_t>(job));
      statusRequest.setDownloadOpcode(kStatusOpcode);
      std::unique_ptr<CKwPatchesUpdateDBClient> poller =
          AgentClient(cacheHostName, mangledName, job);
      int elapsed = 0;
      long long lastTotal = 0;
      long long lastDownloaded = 0;
      m_evDebug.DebugLvl(tag, 1, jobLog, "Starting to check for download status and progress. ");

      // 14.
      while (poller) {
        if (StopRequested(job)) {
          m_evDebug.DebugLvl(tag, 1, jobLog, "Quit signal detected for job id [%llu]", job);
          status = kStatusQuit;
          break;
        }
        bool answered = poller->networkOperationsXML(statusRequest);
        CNMessageBase* received = answered ? poller->m_pXMLReceiveMsg : nullptr;
        if (received == nullptr ||
            received->getTagID() != UpdatePatches::AkamaiDownloadResp::kTag) {
          if (received != nullptr)
            m_evDebug.DebugLvl(tag, 0, jobLog,
                               "Answer [0x%08x] to the status query is not a download status",
                               received->getTagID());
          m_evDebug.DebugLvl(tag, 0, jobLog, "Failed to get akamai download status for client [%s]",
                             mangledName.c_str());
          status = kStatusExchangeFailed;
          break;
        }
        UpdatePatches::AkamaiDownloadResp answer(*received);
        poller->freeXMLReceiveData();

        // Side results go to the Mainhost.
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
        if (anyResult) {
          sideResults.setUaClientId(clientId);
          if (!fnKWSetUASideStatus(sideResults, KWPI_Focus::getFocus(), jobLog))
            m_evDebug.DebugLvl(tag, 1, jobLog, "failed to update UA with client id [%d]", clientId);
        }

        // Progress: what grew since the last answer.
        UpdatePatches::AkamaiDownloadResp progress;
        bool grew = false;
        if (answer.isSetTotalFiles() && answer.getTotalFiles() > lastTotal) {
          progress.setTotalFiles(answer.getTotalFiles() - lastTotal);
          lastTotal = answer.getTotalFiles();
          grew = true;
        }
        if (answer.isSetDownloadedFiles() && answer.getDownloadedFiles() > lastDownloaded) {
          progress.setDownloadedFiles(answer.getDownloadedFiles() - lastDownloaded);
          lastDownloaded = answer.getDownloadedFiles();
          grew = true;
        }
        if (elapsed % kProgressLogSec == 0)
          m_evDebug.DebugLvl(tag, 1, jobLog,
                             "Time elapsed [%d Seconds], downloaded files [%lld] of [%lld], "
                             "Remaining [%lld] for Remote Client [%s] [%s]",
                             elapsed, lastDownloaded, lastTotal, lastTotal - lastDownloaded,
                             mangledName.c_str(), frText.c_str());

        if (!answer.isSetDownloadStatus()) {
          if (grew) {
            progress.setUaClientId(clientId);
            SetAkamaiDownloadStatus(jobLog, clientId, progress);
          }
          if (elapsed >= timeout && !quitting) {
            m_evDebug.DebugLvl(
                tag, 1, jobLog,
                "Timed out waiting for akamai download on Remote Client to complete. Quitting "
                "sync.");
            status = kStatusTimedOut;
            quitting = true;
            UpdatePatches::QuitFlagReq quit;
            quit.setJobId(static_cast<int64_t>(job));
            if (!poller->networkOperationsXML(quit))
              m_evDebug.DebugLvl(tag, 0, jobLog, "Failed to set quit flag for client [%s]",
                                 mangledName.c_str());
            poller->freeXMLReceiveData();
          }
          if (quitting && elapsed >= deadline) {
            // The update agent did not end after the quit request: give up
            // so that the locks are released and the thread is free again.
            m_evDebug.DebugLvl(tag, 0, jobLog,
                               "Remote Client [%s] did not end the download [%d Seconds] after "
                               "the time-out; giving up",
                               mangledName.c_str(), elapsed - timeout);
            status = kStatusTimedOut;
            break;
          }
          PollPause();
          elapsed += kPollSec;
          continue;
        }

        int ended = static_cast<int>(answer.getDownloadStatus());
        if (ended == 0) {
          m_evDebug.DebugLvl(tag, 1, jobLog,
                             "Successfully downloaded [%lld files] in [%d Seconds] for Remote "
                             "Client [%s] [%s]",
                             lastTotal, elapsed, mangledName.c_str(), frText.c_str());
        } else {
          m_evDebug.DebugLvl(tag, 1, jobLog,
                             "Error Occurred while downloading files at Remote Client [%s] [%s]",
                             mangledName.c_str(), frText.c_str());
          status = ended;
          if (ended == kStatusAgentQuit1 || ended == kStatusAgentQuit2) quitting = true;
        }
        // A side left out of the request already fails the download: the
        // status recorded here must not read as success meanwhile.
        recordedEnd = ended == 0 && m_sendStatusToMHDB != 0 ? m_sendStatusToMHDB : ended;
        progress.setDownloadStatus(recordedEnd);
        progress.setUaClientId(clientId);
        SetAkamaiDownloadStatus(jobLog, clientId, progress);
        endRecorded = true;
        break;
      }
      if (!poller) {
        m_evDebug.DebugLvl(tag, 0, jobLog, "Failed to allocate memory for the worker object");
        status = kStatusExchangeFailed;
      }
      // 15: the status client goes with its session.
    }

    // 16. Lock release.
    for (const std::string& path : lockPaths) {
      if (KWInstallAccess(path.c_str(), 0) != 0) continue;
      CTqError error = CTqFile::Delete(path.c_str(), false);
      if (error.IsError())
        m_evDebug.Error(tag, "Cannot delete file %s, ErrorCode [%d]", path.c_str(),
                        error.GetErrorCode());
      else
        m_evDebug.Error(tag, "Successfully deleted the lock file %s", path.c_str());
    }

    // 17, 18. The appliance files go with the first start request only.
    if (request->isSetApplianceFiles()) request->clearApplianceFiles();
    starter->freeXMLReceiveData();
  }

  // 19. A side left out while the request was built fails a download that
  // otherwise ended well.
  if (status == 0 && m_sendStatusToMHDB != 0) status = m_sendStatusToMHDB;
  if (endRecorded && recordedEnd == status) return true;
  UpdatePatches::AkamaiDownloadResp outcome;
  outcome.setDownloadStatus(status);
  outcome.setUaClientId(clientId);
  SetAkamaiDownloadStatus(jobLog, clientId, outcome);
  return true;
}
