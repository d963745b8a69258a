// The software download job: the driver of a whole job from the download
// request to the final status record, its progress thread and totals, and
// the self-patching request that runs a download before it starts the
// installer.
#include "patchclient/KwDownloadJob.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "nPatchDownload/CComponentsRetrieval.h"
#include "nPatchDownload/CFilesDependencyBuilder.h"
#include "nPatchDownload/CPatchDataManagerClient.h"
#include "installcommon/CPatchDebug.h"
#include "nPatchDownload/CPatchJobObjectClient.h"
#include "nPatchDownload/CPatchThreadPool.h"
#include "nPatchDownload/CSoftwareRetrievalClient.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwMakeUnique.h"
#include "platform/KWPlatformInfo.h"

#include "KwPatchesCommon/KwSyncMaps.h"
#include "common/KwOSTypes.h"
#include "platform/IMediaAccess.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"

namespace kwdownload {

using nPatchDownload::IPatchEvent;
using nPatchDownload::tRetrievalEntryMap;

const char* KindName(int kind) {
  switch (kind) {
    case nPatchDownload::kPatchTypePackages:
      return "Packages";
    case nPatchDownload::kPatchTypeUpdates:
      return "Updates";
    case nPatchDownload::kPatchTypeCUPacks:
      return "CumulativeUpdatePacks";
    case nPatchDownload::kPatchTypeAppliance:
      return "Appliance Patches";
    default:
      return "Unsupported";
  }
}

namespace {

// The progress thread's body: ended() tells whether the get phase is over,
// pause(hostMs) waits a slice of a cycle (ending early once it is over).
template <typename Ended, typename Pause>
void ReportGetProgress(const std::function<uint64_t()>& filesFetched, long long jobId,
                       unsigned long total, IPatchEvent* events, Ended ended, Pause pause) {
  const char* tag = "KWDUpdateThreadFunc";
  events->Debug(tag, "KWD Update Thread has started..");
  const unsigned long long totalFiles = total;
  UpdatePatches::AkamaiDownloadResp record;
  record.setTotalFiles(static_cast<int64_t>(totalFiles));
  SetAkamaiDownloadStatus(jobId, 0, record);
  record.setTotalFiles(0);

  unsigned long long reported = 0;
  do {
    unsigned long long fetched = filesFetched();
    if (fetched > reported) {
      record.setDownloadedFiles(static_cast<int64_t>(fetched - reported));
      reported = fetched;
      SetAkamaiDownloadStatus(jobId, 0, record);
    }
    // One second per cycle, cut short when the get phase ends: the job does
    // not wait out the rest of a cycle to finish.
    for (int slice = 0; slice < 20 && !ended(); ++slice) pause(50);
  } while (reported < totalFiles && !ended());

  // The count is read once more before the end is told: a get phase that
  // ended within a cycle fetched files that no cycle has read yet.
  const unsigned long long fetched = filesFetched();
  const bool finalReport = fetched >= reported;
  const unsigned long long increment = finalReport ? fetched - reported : 0;
  if (finalReport) reported = fetched;
  if (reported >= totalFiles)
    events->Debug(tag, "All files has been downloaded, total number [%llu]", totalFiles);
  else
    events->Debug(tag, "Quit signal received, got [%llu] out of [%llu] files", reported,
                  totalFiles);

  if (finalReport) {
    record.setDownloadedFiles(static_cast<int64_t>(increment));
    SetAkamaiDownloadStatus(jobId, 0, record);
  }
}

}  // namespace

void GetPhaseEnd::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
  }
  m_wake.notify_all();
}

bool GetPhaseEnd::IsSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

void GetPhaseEnd::WaitMs(int64_t hostMs) {
  const int64_t real = kwclock::RealMs(hostMs);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (real > 0) m_wake.wait_for(lock, std::chrono::milliseconds(real), [this]() { return m_set; });
}

void KWDUpdateThreadFunc(const std::function<uint64_t()>& filesFetched, long long jobId,
                         volatile std::atomic<bool>* quit, unsigned long total,
                         IPatchEvent* events) {
  ReportGetProgress(
      filesFetched, jobId, total, events, [quit]() { return quit->load(); },
      [](int64_t hostMs) { kwclock::SleepMs(hostMs); });
}

void KWDGetPhaseProgress(const std::function<uint64_t()>& filesFetched, long long jobId,
                         GetPhaseEnd* end, unsigned long total, IPatchEvent* events) {
  ReportGetProgress(
      filesFetched, jobId, total, events, [end]() { return end->IsSet(); },
      [end](int64_t hostMs) { end->WaitMs(hostMs); });
}

unsigned long getTotalNumOfFiles(
    const tRetrievalEntryMap& packages, const tRetrievalEntryMap& packs,
    const tRetrievalEntryMap& updates, const tRetrievalEntryMap& appliancePatches,
    const std::vector<const nPatchDownload::tApplianceOutcomes*>& applianceFiles) {
  unsigned long total = 0;
  for (const tRetrievalEntryMap* map : {&packages, &packs, &updates, &appliancePatches})
    for (const auto& entry : *map) total += entry.second.PendingCount();
  for (const nPatchDownload::tApplianceOutcomes* names : applianceFiles)
    if (names != nullptr)
      for (const auto& entry : *names) total += entry.second.PendingCount();
  return total;
}

void showFilesList(IPatchEvent& events, const tRetrievalEntryMap& entries,
                   nPatchDownload::ePatchTypeSupported kind) {
  if (entries.empty()) return;
  events.debug("OSes and files to be retrieved for %s:", KindName(kind));
  for (const auto& entry : entries) {
    const char* name =
        nPatchDownload::CPatchInstallCommon::GetUpdateOSNameFromID(entry.first.osId, false);
    events.debug("OS: [%s], # of files [%llu]", name != nullptr ? name : "",
                 static_cast<unsigned long long>(entry.second.PendingCount()));
  }
}

void setGenericDownloadError(IPatchEvent& events) {
  if (events.IsSpecificErrorSet()) return;
  events.SetSpecificError(kEvtGenericDownloadFailure, static_cast<KWJobStatus>(2), nullptr);
  events.DebugLvl("setGenericDownloadError", 10,
                  "Failed to get the files and no specific error is set.");
}

bool DownloadSourceOf(const std::string& path, nPatchDownload::eProtocolType& protocol,
                      std::string& serverPath) {
  nPatchDownload::eProtocolType scheme = nPatchDownload::kProtocolUnknown;
  std::string rest;
  if (!nPatchDownload::SplitDownloadUrl(path, scheme, rest) || rest.empty()) return false;
  protocol = scheme;
  serverPath = rest;
  return true;
}

bool CacheRootOf(const kwhost::RootHold& softwareCache, const std::string& requested,
                 int64_t callerType, std::string& root, kwhost::Turned& turned, std::string* why) {
  root = requested;
  if (callerType == 2) {
    size_t media = root.find("KWMedia");
    if (media != std::string::npos) {
      root.erase(media);
      if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    }
  }
  if (root.empty() || root[0] != '/') {
    if (why) *why = "it is not an absolute path";
    return false;
  }
  // The job writes and deletes below its root: only this host's software
  // cache (or a folder inside it), as the job holds it, may be one.
  std::string reason;
  if (!IsPathUnderHeldRoot(softwareCache, root, turned, &reason)) {
    if (why) *why = "it is not in this host's software cache: " + reason;
    return false;
  }
  root = turned.resolved;
  return true;
}

CTqError HoldCacheRoot(const kwhost::Turned& turned, std::shared_ptr<kwfolder::Folder>& held) {
  auto made = std::make_shared<kwfolder::Folder>();
  const CTqError error = HoldTurnedAsRoot(turned, kwfolder::kMake, *made);
  if (error.IsError()) return error;
  held = std::move(made);
  return CTqError();
}

std::vector<UpdatePatches::UpdatePack> ReleaseLevelsOf(const UpdatePatches::FRConfig& target,
                                                       IPatchEvent& events) {
  std::vector<UpdatePatches::UpdatePack> levels;
  const CNObjectList* entries = target.getOsConfigs();
  for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
    const auto* entry = entries->at<UpdatePatches::OSConfig>(i);
    if (entry == nullptr) continue;
    UpdatePatches::UpdatePack candidate;
    const UpdatePatches::UpdatePack* pack = entry->getUpdatePack();
    if (pack == nullptr) {
      candidate.setPackNumber(0);
      candidate.setTransactionId(0);
    } else if (pack->isSetPackNumber() && pack->isSetTransactionId()) {
      candidate = *pack;
    } else {
      continue;
    }
    bool known = false;
    for (const UpdatePatches::UpdatePack& level : levels)
      known = known || (static_cast<int32_t>(level.getPackNumber()) ==
                            static_cast<int32_t>(candidate.getPackNumber()) &&
                        static_cast<int32_t>(level.getTransactionId()) ==
                            static_cast<int32_t>(candidate.getTransactionId()));
    if (known) continue;
    events.Debug("DownloadFilesFromAkamai", "Inserting Maintainence Release id [%d] for OS Id [%d]",
                 static_cast<int>(candidate.getPackNumber()), static_cast<int>(entry->getOsId()));
    levels.push_back(candidate);
  }
  return levels;
}

void SelectLevelOSes(const UpdatePatches::FRConfig& target, const UpdatePatches::UpdatePack& level,
                     std::set<int>& oses, std::map<int, std::set<int>>& packageIds,
                     IPatchEvent& events) {
  const char* tag = "DownloadFilesFromAkamai";
  oses.clear();
  packageIds.clear();
  const int32_t levelNumber = static_cast<int32_t>(level.getPackNumber());
  const CNObjectList* entries = target.getOsConfigs();
  for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
    const auto* entry = entries->at<UpdatePatches::OSConfig>(i);
    if (entry == nullptr || !entry->isSetOsId()) continue;
    const UpdatePatches::UpdatePack* pack = entry->getUpdatePack();
    const int32_t entryNumber = pack != nullptr ? static_cast<int32_t>(pack->getPackNumber()) : 0;
    if (entryNumber != levelNumber) continue;
    const int osId = static_cast<int>(entry->getOsId());
    oses.insert(osId);
    std::set<int> ids;
    const std::vector<int64_t>* listed = entry->getPackageIdList();
    if (listed != nullptr) {
      for (int64_t id : *listed) {
        ids.insert(static_cast<int>(id));
        events.Debug(tag, "Inserting package id [%d] for OS Id [%d]", static_cast<int>(id), osId);
      }
      if (!ids.empty()) ids.insert(IsUnix(osId) ? 1902 : 11000);
    } else {
      events.Debug(tag, "All packages are configured for OS Id [%d]", osId);
    }
    packageIds[osId] = ids;
  }
}

}  // namespace kwdownload

// ---------------------------------------------------------------------------
// The download job

namespace {

using namespace nPatchDownload;

const char kDriverTag[] = "DownloadFilesFromAkamai";
const int kStatusInvalidRequest = 1;
const int kStatusInvalidServicePack = static_cast<int>(0x80000008);
const int kEvtInterrupted = 0x44000061;
const int kFinishTimeoutMs = 120000;
const int kPlatformTypeForJobControl = 4;
const int kJobControlFlags = 7;

// Mask bits of the failed-transfer kinds and the job-manager status they give.
int MaskStatus(int mask) {
  const bool sql = (mask & kFailedMSSQLAppliance) != 0;
  const bool windows = (mask & kFailedWindowsAppliance) != 0;
  if (sql && windows) return 0x44000223;
  if (sql) return 0x44000222;
  if (windows) return 0x44000224;
  return 0;
}

bool RequestIsComplete(const UpdatePatches::AkamaiDownloadReq& request) {
  const UpdatePatches::AkamaiDownloadParams* params = request.getDownloadParams();
  const UpdatePatches::RemClientInfo* host = request.getUaClientInfo();
  return request.isSetCdnJobId() && request.isSetJobControlText() && params != nullptr &&
         host != nullptr && request.isSetFrConfig() && params->isSetFileDownloadPath() &&
         params->isSetDownloadConfigURL() && params->isSetDownloadType() &&
         params->isSetDownloadFlag() && host->isSetCachePath();
}

// The service pack of the target, when it names one completely.
bool TargetServicePack(const UpdatePatches::FRConfig& target, FullVersion& candidate) {
  const UpdatePatches::SPVersion* sp = target.getSpVersion();
  if (sp == nullptr || !sp->isSetServicePack() || !sp->isSetTransactionId() || !sp->isSetRevision())
    return false;
  const int32_t number = static_cast<int32_t>(sp->getServicePack());
  const int32_t transaction = static_cast<int32_t>(sp->getTransactionId());
  const int32_t revision = static_cast<int32_t>(sp->getRevision());
  if (number == 0 || transaction == 0 || revision == 0) return false;
  _SPVersion version(number, sp->isSetSpMinor() ? static_cast<int>(sp->getSpMinor()) : 0,
                     transaction, revision);
  SetReleaseVersionBuildFromReleaseId(version, static_cast<int>(sp->getRelId()));
  candidate = FullVersion(version);
  return true;
}

// A path for the log with its user information and query masked.
std::string LoggedPath(const std::string& prefix, const std::string& path) {
  std::string masked = KwMaskUrlForLog(prefix + path);
  return masked.compare(0, prefix.size(), prefix) == 0 ? masked.substr(prefix.size()) : masked;
}

// Answers the requester, when the worker's session is still connected,
// with a generic response carrying code.
void AnswerRequester(CKwPatchesUpdateDBClient& worker, const char* tag, int code) {
  if (worker.Network() == nullptr || !worker.Network()->IsConnected()) return;
  UpdatePatches::GenericResponse answer;
  answer.setErrorCode(code);
  CTqError error = worker.Network()->SendXMLMessage(&answer, 0, -1);
  if (error.IsError())
    worker.Log().Error(tag, "Failed in sending XML message with error [%d:%s]",
                       error.GetErrorCode(), error.AsString().c_str());
}

// Logs and checks the request, resolves its software-cache root below the
// software cache the job holds and answers the requester with the status so
// far; the status. cacheRoot gets the root (for lines and settings),
// cacheTurned the gate's turning of it (the root the job then holds);
// rootUsable tells whether the job may write below it.
int AcknowledgeDownloadRequest(CKwPatchesUpdateDBClient& worker,
                               const UpdatePatches::AkamaiDownloadReq& request, long long jobId,
                               int64_t callerType, const kwhost::RootHold& softwareCache,
                               std::string& cacheRoot, kwhost::Turned& cacheTurned,
                               bool& rootUsable) {
  const char* tag = kDriverTag;
  int status = 0;
  if (!KwLogMessageText(worker.Log(), tag, 1, 0, "AkamaiDownloadReq xml [", request, "]"))
    worker.Log().DebugLvl(tag, 1, "Failed to serialize UpdatePatches::AkamaiDownloadReq");
  if (!RequestIsComplete(request)) {
    worker.Log().DebugLvl(tag, 1, "Invalid AkamaiDownloadReq xml params.");
    status = kStatusInvalidRequest;
  }
  // The job writes only below an absolute software-cache root.
  const std::string requestedRoot =
      request.getUaClientInfo() != nullptr ? request.getUaClientInfo()->getCachePath() : "";
  std::string rootWhy;
  rootUsable = kwdownload::CacheRootOf(softwareCache, requestedRoot, callerType, cacheRoot,
                                       cacheTurned, &rootWhy);
  if (!rootUsable) {
    worker.Log().DebugLvl(tag, 0, jobId,
                          "Software cache root [%s] of the download request is refused (%s); "
                          "nothing is downloaded",
                          requestedRoot.c_str(), rootWhy.c_str());
    status = kStatusInvalidRequest;
  }
  AnswerRequester(worker, tag, status);
  worker.Log().DebugLvl(tag, 1, static_cast<long long>(worker.JobId()),
                        "Initiating download operation...");
  return status;
}

// Where the job downloads from, as the request's download path and
// configuration URL give it.
struct MediaSource {
  eProtocolType protocol = kProtocolUnknown;
  std::string serverPath;
  std::string configUrl;
  bool usable = false;  // the path starts with "http://" or "https://"
};

// Reads the media source of the request (the scheme from the front of the
// path), sets the job's media-access flag, clears its failed kinds and logs
// the settings.
MediaSource ReadMediaSource(CKwPatchesUpdateDBClient& worker,
                            const UpdatePatches::AkamaiDownloadParams& params, long long jobId,
                            const std::string& cacheRoot) {
  const char* tag = kDriverTag;
  MediaSource source;
  const std::string downloadPath = params.getFileDownloadPath();
  source.configUrl = params.getDownloadConfigURL();
  source.usable = kwdownload::DownloadSourceOf(downloadPath, source.protocol, source.serverPath);
  const std::string prefix = source.protocol == kProtocolHttps ? "https://" : "http://";
  worker.SetFailedSyncKinds(0);  // the failed kinds of this job only
  worker.SetMediaAccessFlag(params.getDownloadFlag() != 0);
  worker.Log().DebugLvl(tag, 1, jobId, "Protocol [%s]", source.usable ? prefix.c_str() : "");
  worker.Log().DebugLvl(tag, 1, jobId, "FileDownloadPath [%s]",
                        LoggedPath(prefix, source.serverPath).c_str());
  worker.Log().DebugLvl(tag, 1, jobId, "DownloadConfigURL [%s]",
                        KwMaskUrlForLog(source.configUrl).c_str());
  worker.Log().DebugLvl(tag, 1, jobId, "FileDestDir [%s]", cacheRoot.c_str());
  return source;
}

// The objects of one download job, made in this order and ended in reverse.
struct DownloadJobObjects {
  DownloadJobObjects(const MediaSource& source, const std::string& cacheRoot, bool mediaAccess,
                     long long jobId)
      : filesConfig(source.protocol, cacheRoot, source.serverPath, mediaAccess, false),
        configUrlConfig(source.protocol, cacheRoot, source.configUrl, mediaAccess, false),
        sink(EvDebugFileInstance(), "AutoInstall", static_cast<long>(jobId)),
        dataManager(sink),
        dependencyBuilder(sink),
        cache(static_cast<uint64_t>(jobId), true) {
    platform.findMainhostHostName(mainhost, sizeof(mainhost));
  }

  CMediaConfiguration filesConfig;
  CMediaConfiguration configUrlConfig;
  // The cache root, held for the job's length (reached once, at the job's
  // start): the retrieval and the media access reach below it from this
  // folder, never from the root's name, and no other request gets it.
  std::shared_ptr<kwfolder::Folder> cacheFolder;
  CPatchDebug sink;
  CPatchDataManagerClient dataManager;
  CFilesDependencyBuilder dependencyBuilder;
  std::set<int> oses;
  std::map<int, std::set<int>> packageIds;
  FullVersion candidate;
  std::string clientName;
  tThreadPoolParams poolParams;
  std::set<std::string> mediaFilesToDelete;
  KWUpdateCache cache;
  std::vector<UpdatePatches::UpdatePack> levels;
  KWPlatformInfo platform;
  char mainhost[1024] = {0};

  MediaAccessPtr media;
  std::unique_ptr<KWJobCtrlClient> controller;
  std::unique_ptr<CPatchJobObjectClient> jobObject;
  std::shared_ptr<tJobOnceFlags> onceFlags;
  bool prepared = false;  // the media access, job control and job object are ready
};

// Makes the media access, the job control and the job object; the status.
// job.prepared tells whether they are all ready.
int PrepareJobObjects(CKwPatchesUpdateDBClient& worker, DownloadJobObjects& job,
                      const MediaSource& source, const std::string& controlText,
                      const std::string& cacheRoot, const kwhost::Turned& cacheTurned,
                      long long jobId) {
  const char* tag = kDriverTag;
  int status = 0;
  if (!source.usable) {
    // Only "http://" and "https://" lead to a download center.
    worker.Log().DebugLvl(tag, 0, jobId, "Failed in configuring download URLs");
    return kMediaErrBadUrl;
  }
  IMediaAccess* made = nullptr;
  status = CreateMediaAccess(job.filesConfig, job.configUrlConfig, job.sink, made);
  job.media.reset(made);
  if (status != 0) {
    worker.Log().DebugLvl(tag, 0, jobId, "Failed in configuring download URLs");
    return status;
  }
  // The request's cache root arrived from outside and was turned once, at
  // its gate: reached here from the software-cache root the gate held (made
  // when missing), never by its name again, and held as the root of what
  // the job reaches below it until the job ends.
  // A job asked to quit before it starts makes nothing: its root is neither
  // reached nor made, and it quits before its first level.
  if (!checkQuitFlagForJob(static_cast<unsigned long>(jobId))) {
    std::shared_ptr<kwfolder::Folder> held;
    const CTqError reached = kwdownload::HoldCacheRoot(cacheTurned, held);
    if (reached.IsError()) {
      worker.Log().DebugLvl(tag, 0, jobId,
                            "Software cache root [%s] of the download request cannot be reached "
                            "(%s); nothing is downloaded",
                            cacheRoot.c_str(), reached.AsString().c_str());
      return reached.GetErrorCode();
    }
    job.cacheFolder = held;
    job.media->HoldLocalCache(held);
    job.dataManager.HoldSWCacheRoot(*held);
  }
  if ((job.controller = kw::MakeUniqueNoThrow<KWJobCtrlClient>(0)) == nullptr) {
    worker.Log().DebugLvl(tag, 1, "Failed to create a new KWJobCtrlClient object");
    return -1;
  }
  if (job.controller->Init2(static_cast<uint64_t>(jobId), job.mainhost, kJobControlFlags,
                            kPlatformTypeForJobControl, controlText, job.clientName) == 0) {
    worker.Log().DebugLvl(tag, 1, "Failed to init the KWJobCtrlClient object");
    job.controller->finishedWork(kFinishTimeoutMs);
    job.controller.reset();
    return -1;
  }
  job.jobObject = std::make_unique<CPatchJobObjectClient>(job.sink, *job.controller,
                                                          static_cast<uint64_t>(jobId));
  // The once-per-job events stay once across the release levels of this
  // run; the flags go when the run ends.
  job.onceFlags = tJobOnceFlags::ForJob(static_cast<uint64_t>(jobId));
  // A quit stops a transfer in progress, not only the next one.
  CPatchJobObjectClient* quitSource = job.jobObject.get();
  job.media->SetCancelCheck([quitSource]() { return quitSource->CheckQuitFlag(); });
  job.dataManager.SetSWCacheRoot(cacheRoot);
  job.poolParams.maxThreads = 5;
  job.poolParams.minThreads = 1;
  job.poolParams.initialThreads = 1;
  job.poolParams.idleMs = 6000;
  job.poolParams.joinTimeout = 20000;
  job.prepared = true;
  return status;
}

// The target's service pack and release levels; false (status set, nothing
// is processed, no media are removed) when the service pack is invalid.
bool ReadTargetLevels(DownloadJobObjects& job, const UpdatePatches::FRConfig& target, int& status) {
  if (!TargetServicePack(target, job.candidate)) {
    status = kStatusInvalidServicePack;
    job.sink.Debug(kDriverTag, "Invalid SP configuration for download.");
    return false;
  }
  job.levels = kwdownload::ReleaseLevelsOf(target, job.sink);
  return true;
}

// The files of one release level by kind, as the check phase found them.
struct LevelFiles {
  tRetrievalEntryMap packages, cuPacks, updates, appliances;
  tApplianceFilesMap applianceMap;
};

// One release level under way: its retrieval client, the job's status and
// whether the level failed.
struct LevelRun {
  CPatchDebug& sink;
  CSoftwareRetrievalClient& client;
  int& status;
  bool levelFailed = false;

  // Marks the level failed and records the generic failure unless an event
  // is recorded already.
  void Fail() {
    levelFailed = true;
    kwdownload::setGenericDownloadError(sink);
  }
};

// The check phase of a level: the pending files of every kind, listed, and
// the sides' check results recorded. False when the check failed.
bool CheckLevelFiles(LevelRun& run, const UpdatePatches::FRConfig& target, long long jobId,
                     LevelFiles& files, unsigned long& total) {
  const char* tag = kDriverTag;
  CPatchDebug& sink = run.sink;
  sink.Debug(tag, "Start checksum calculation and comparison");
  int result = run.client.CalculatePendingIncrementalFiles(
      files.packages, files.cuPacks, files.updates, files.appliances, files.applianceMap);
  run.status = result;
  if (result != 0) {
    sink.Debug(tag, "Failed to calculate the checksums with error code [%d]", result);
    run.Fail();
  }
  total = kwdownload::getTotalNumOfFiles(files.packages, files.cuPacks, files.updates,
                                         files.appliances, ApplianceOutcomesOf(files.applianceMap));
  sink.Debug(tag, "End of checksum calculation and comparison");
  kwdownload::showFilesList(sink, files.packages, kPatchTypePackages);
  kwdownload::showFilesList(sink, files.cuPacks, kPatchTypeCUPacks);
  kwdownload::showFilesList(sink, files.updates, kPatchTypeUpdates);
  kwdownload::showFilesList(sink, files.appliances, kPatchTypeAppliance);
  sink.Debug(tag, "Total files to be retrieved is [%lu], return value is [%d]", total, run.status);

  UpdatePatches::AkamaiDownloadResp checkRecord;
  UpdatePatches::SPVersion servicePack =
      target.getSpVersion() != nullptr ? *target.getSpVersion() : UpdatePatches::SPVersion();
  run.client.setInvalidAndSuccessfullSides(checkRecord, servicePack, files.packages, files.cuPacks,
                                           files.updates, files.applianceMap);
  SetAkamaiDownloadStatus(jobId, 0, checkRecord);
  return run.status == 0;
}

// The get phase of a level: fetches the pending files while a progress
// thread reports the count, until the phase ends.
void GetLevelFiles(LevelRun& run, long long jobId, LevelFiles& files, unsigned long total) {
  const char* tag = kDriverTag;
  CPatchDebug& sink = run.sink;
  CSoftwareRetrievalClient& client = run.client;
  kwdownload::GetPhaseEnd getPhaseEnd;
  if (total == 0) sink.Debug(tag, "No files needed for download");
  std::thread progress([&client, jobId, &getPhaseEnd, total, &sink]() {
    kwdownload::KWDGetPhaseProgress([&client]() { return client.GetNumFilesDownloaded(); }, jobId,
                                    &getPhaseEnd, total, static_cast<IPatchEvent*>(&sink));
  });
  sink.Debug(tag, "Start actual file download:");
  int result = client.GetIncrementalFile(files.packages, files.cuPacks, files.updates,
                                         files.appliances, files.applianceMap);
  run.status = result;
  sink.Debug(tag, "File download complete with return value [%d]", result);
  if (result != 0) {
    sink.Debug(tag, "Failed to get the files with error code [%d]", result);
    run.Fail();
  }
  getPhaseEnd.Set();
  progress.join();
}

// The retrieval result of a level and the patching of the root files of
// the sides that succeeded; a side that failed marks the level failed.
// False when the result cannot be had.
bool PatchLevelRootFiles(LevelRun& run, LevelFiles& files) {
  const char* tag = kDriverTag;
  CPatchDebug& sink = run.sink;
  tSideList packagesSuccess, packagesFailed, cuPacksSuccess, cuPacksFailed, updatesSuccess,
      updatesFailed;
  std::map<std::string, tRetrievalEntry> failedAppliances;
  int result = run.client.GetRetrievalResult(
      files.packages, files.cuPacks, files.updates, packagesSuccess, packagesFailed, cuPacksSuccess,
      cuPacksFailed, updatesSuccess, updatesFailed, failedAppliances);
  if (result != 0) {
    sink.Debug(tag, "Failed to retrieve download result with error code [%d]", result);
    run.Fail();
    if (run.status == 0) run.status = result;
    return false;
  }
  auto allFailed = [&]() {
    if (packagesSuccess.empty() && !packagesFailed.empty()) {
      sink.Debug(tag, "All OSes download packages failed.");
      run.Fail();
      return true;
    }
    if (updatesSuccess.empty() && !updatesFailed.empty()) {
      sink.Debug(tag, "All OSes download updates failed.");
      run.Fail();
      return true;
    }
    return false;
  };
  allFailed();
  result = run.client.DoRootFilesPatching(packagesSuccess, cuPacksSuccess, updatesSuccess,
                                          packagesFailed, cuPacksFailed, updatesFailed);
  run.status = result;
  if (result != 0) {
    sink.Debug(tag, "Failed to do root files patching with error code [%d]", result);
    run.Fail();
  } else if (!allFailed() && !failedAppliances.empty()) {
    sink.Debug(tag, "Following Applaince patches download failed: ");
    run.Fail();
  }
  // A level with a failed side keeps the folders queued for deletion.
  if (!packagesFailed.empty() || !cuPacksFailed.empty() || !updatesFailed.empty() ||
      !failedAppliances.empty())
    run.levelFailed = true;
  return true;
}

// Records the media status of a level and the job-manager status of the
// kinds that failed so far.
void RecordLevelResult(CKwPatchesUpdateDBClient& worker, LevelRun& run,
                       UpdatePatches::AkamaiDownloadReq& request, long long jobId) {
  UpdatePatches::AkamaiDownloadResp resultRecord;
  int failedKinds = worker.FailedSyncKinds();
  run.client.setDownloadMediaStatus(resultRecord, request, failedKinds);
  worker.SetFailedSyncKinds(failedKinds);
  SetAkamaiDownloadStatus(jobId, 0, resultRecord);
  if (worker.FailedSyncKinds() > 0 && MaskStatus(worker.FailedSyncKinds()) != 0)
    worker.SetSendStatusToMHDB(MaskStatus(worker.FailedSyncKinds()));
}

// Downloads one release level: check phase, get phase, root-file patching
// and the level's result. The appliance files go with the first level that
// records its result. False when the retrieval cannot start: no further
// level is tried.
bool DownloadReleaseLevel(CKwPatchesUpdateDBClient& worker, DownloadJobObjects& job,
                          UpdatePatches::AkamaiDownloadReq& request,
                          UpdatePatches::FRConfig& target, const UpdatePatches::UpdatePack& level,
                          int64_t callerType, long long jobId,
                          UpdatePatches::ApplianceFilesInfo*& applianceFiles, int& status) {
  const char* tag = kDriverTag;
  CPatchDebug& sink = job.sink;
  job.candidate.Set(8, static_cast<int>(level.getPackNumber()));
  job.candidate.Set(9, static_cast<int>(level.getTransactionId()));
  kwdownload::SelectLevelOSes(target, level, job.oses, job.packageIds, sink);
  job.dataManager.PopulateBinarySetIdToNewUpdateOSIdMap(&target);
  job.dataManager.SetApplOSInfoList(request.getApplianceOSInfoList(), applianceFiles);

  // The level's objects end in reverse order: the retrieval client
  // first, then the check-file pool whose tasks use the get-file pool's
  // clones, then the get-file pool, then the policy.
  CPolicyProvider policy(job.oses, job.packageIds, kDownloadTypeDownload, job.candidate, "",
                         job.poolParams, job.poolParams, true, static_cast<int>(callerType));
  CPatchThreadPool getFilePool(sink);
  CPatchThreadPool checkFilePool(sink);
  CSoftwareRetrievalClient client(*job.jobObject, sink, job.dataManager, policy,
                                  job.dependencyBuilder, checkFilePool, getFilePool, *job.media,
                                  status);
  const int eventsBefore = sink.IsSpecificErrorSet() ? 1 : 0;
  LevelRun run{sink, client, status};

  int result = client.Initialize();
  if (result != 0) {
    status = result;
    sink.Debug(tag, "Failed to initialize Software Retrieval object with error code [%d]", result);
    sink.Debug(tag, "Cannot connect to download center");
    run.Fail();
    client.SetLevelSucceeded(false);
    return false;
  }

  LevelFiles files;
  unsigned long total = 0;
  if (!CheckLevelFiles(run, target, jobId, files, total)) {
    client.SetLevelSucceeded(false);
    return true;
  }
  GetLevelFiles(run, jobId, files, total);
  if (!PatchLevelRootFiles(run, files)) {
    client.SetLevelSucceeded(false);
    return true;
  }
  RecordLevelResult(worker, run, request, jobId);
  applianceFiles = nullptr;
  // Folders queued for deletion go only after a level that succeeded
  // throughout.
  client.SetLevelSucceeded(!run.levelFailed && eventsBefore == 0 && !sink.IsSpecificErrorSet());
  return true;
}

// Whether the cache root the job holds was removed since the job reached it
// (another folder may stand at its name now): the job then stops, said in
// its line, and its failure is the job's; nothing below the name is touched.
bool CacheRootGone(DownloadJobObjects& job, int& status) {
  struct stat st;
  if (job.cacheFolder == nullptr) return false;
  // A removed folder keeps no link: its handle stays, its name is gone.
  if (::fstat(job.cacheFolder->Fd(), &st) == 0 && st.st_nlink != 0) return false;
  job.sink.Debug(kDriverTag,
                 "Software cache root [%s] was removed while the job ran; the job stops and "
                 "nothing is written at its name",
                 job.cacheFolder->Path().c_str());
  kwdownload::setGenericDownloadError(job.sink);
  if (status == 0) status = CTqError::FromErrno(ENOENT, job.cacheFolder->Path()).GetErrorCode();
  return true;
}

// Downloads the release levels in turn until one cannot start or the job is
// to quit, then removes the media that have become obsolete (target may be
// null only when there is no level).
void DownloadReleaseLevels(CKwPatchesUpdateDBClient& worker, DownloadJobObjects& job,
                           UpdatePatches::AkamaiDownloadReq& request,
                           UpdatePatches::FRConfig* target, int64_t callerType, long long jobId,
                           int& status) {
  const char* tag = kDriverTag;
  UpdatePatches::ApplianceFilesInfo* applianceFiles = request.getApplianceFiles();
  for (const UpdatePatches::UpdatePack& level : job.levels) {
    if (job.jobObject->CheckQuitFlag()) {
      job.sink.DebugLvl(tag, 1, "Interrupt signal received quitting download.");
      if (!job.sink.IsSpecificErrorSet())
        job.sink.SetSpecificError(kEvtInterrupted, static_cast<KWJobStatus>(2), nullptr);
      break;
    }
    if (CacheRootGone(job, status)) return;
    if (!DownloadReleaseLevel(worker, job, request, *target, level, callerType, jobId,
                              applianceFiles, status))
      break;
  }
  if (CacheRootGone(job, status)) return;

  // Obsolete media, removed below the cache root the job holds (its
  // request's, turned once at the gate), never below its name turned again;
  // a job that quit before it took hold of its root has none to clean.
  job.dataManager.GetWinMediaFilesToDel(job.mediaFilesToDelete);
  if (job.cacheFolder != nullptr)
    job.cache.DeleteObsoleteMediaBelow(*job.cacheFolder, job.mediaFilesToDelete, job.candidate,
                                       request);
}

// Ends the job control, the job object and the media access, and records
// the job's final event; the job's status (a job whose final event is a
// failure never reports success).
int RecordFinalDownloadStatus(DownloadJobObjects& job, long long jobId, int status) {
  if (job.controller != nullptr) {
    job.controller->finishedWorkWithoutExit(kFinishTimeoutMs);
    job.controller.reset();
  }
  if (job.media != nullptr) job.media->SetCancelCheck(nullptr);
  job.jobObject.reset();
  job.media.reset();
  int eventId = 0;
  KWJobStatus jobStatus = 0;
  tErrorDetailsQueue details;
  job.sink.GetErrorDetails(eventId, jobStatus, details);
  if (status != 0 && eventId == 0) eventId = kwdownload::kEvtGenericDownloadFailure;
  if (status == 0 && eventId != 0) status = eventId;
  UpdatePatches::AkamaiDownloadResp final;
  final.setDownloadStatus(eventId);
  SetAkamaiDownloadStatus(jobId, 0, final);
  return status;
}

}  // namespace

int CKwPatchesUpdateDBClient::DownloadFilesFromAkamai(UpdatePatches::AkamaiDownloadReq* request) {
  const UpdatePatches::AkamaiDownloadParams emptyParams;
  const UpdatePatches::AkamaiDownloadParams& params =
      request->getDownloadParams() != nullptr ? *request->getDownloadParams() : emptyParams;
  const long long jobId = static_cast<long long>(request->getCdnJobId());
  const int64_t callerType = params.getDownloadType();
  // This host's software cache, taken hold of once from its setting where
  // the job starts and lent to the gate of the request's root.
  kwhost::RootHold softwareCache;
  HoldCacheRootSetting(softwareCache);

  // Acknowledgement and validation.
  std::string cacheRoot;
  kwhost::Turned cacheTurned;
  bool rootUsable = false;
  int status = AcknowledgeDownloadRequest(*this, *request, jobId, callerType, softwareCache,
                                          cacheRoot, cacheTurned, rootUsable);
  if (!rootUsable) {
    UpdatePatches::AkamaiDownloadResp final;
    final.setDownloadStatus(kwdownload::kEvtGenericDownloadFailure);
    SetAkamaiDownloadStatus(jobId, 0, final);
    return status;
  }

  // Media-source settings.
  const std::string controlText = request->getJobControlText();
  const MediaSource source = ReadMediaSource(*this, params, jobId, cacheRoot);

  // Job objects.
  DownloadJobObjects job(source, cacheRoot, m_bMediaAccessFlag, jobId);
  GetClientNameFromMangledName(
      request->getUaClientInfo() != nullptr ? request->getUaClientInfo()->getMangledName() : "",
      job.clientName);
  status = PrepareJobObjects(*this, job, source, controlText, cacheRoot, cacheTurned, jobId);

  // Target service pack and release levels.
  UpdatePatches::FRConfig* target = request->getFrConfig();
  if (job.prepared && target != nullptr && !ReadTargetLevels(job, *target, status))
    job.prepared = false;  // nothing is processed, no media are removed

  if (job.prepared) DownloadReleaseLevels(*this, job, *request, target, callerType, jobId, status);

  // Final status.
  return RecordFinalDownloadStatus(job, jobId, status);
}

// ---------------------------------------------------------------------------
// Self-patching

namespace {

const int kEvtNoOperation = 0x44000097;
const int kEvtDiskSpaceUnknown = 0x44000013;
const int kEvtDiskSpaceShort = 0x44000012;
const int kEvtDownloadStarts = 0x44000214;
const int kEvtDownloadFailed = 0x44000213;
const int kEvtDownloadDone = 0x44000212;
const int kEvtInstallerLaunched = 0x44000071;
const int kEvtInstallerFailed = 0x4400009a;

// The client name of an install operation: the first composition of its
// client setup, along client information, client and client entity.
bool ClientNameOf(const UpdatePatches::PerformOperationOnRemoteClient& operation,
                  std::string& name) {
  const KWInstallManager::ClientSetup* setup = operation.getClientSetup();
  if (setup == nullptr || setup->getClientsComposition() == nullptr) return false;
  const auto* composition =
      setup->getClientsComposition()->at<KWInstallManager::ClientsComposition>(0);
  const App::ClientInfo* info = composition != nullptr ? composition->getClientInfo() : nullptr;
  const App::Client* client = info != nullptr ? info->getClient() : nullptr;
  const KwEntities::ClientEntity* entity = client != nullptr ? client->getClientEntity() : nullptr;
  if (entity == nullptr || !entity->isSetClientName()) return false;
  name = entity->getClientName();
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::ProcessSelfPatchingRequest(CNMessageBase* message) {
  const char* tag = "[ProcessSelfPatchingRequest]";
  if (message == nullptr || message->getTagID() != UpdatePatches::SelfPatchingReq::kTag) {
    m_evDebug.DebugLvl(tag, 0, "Input param is invalid");
    return false;
  }
  UpdatePatches::SelfPatchingReq request(*message);
  if (!KwLogMessageText(m_evDebug, tag, 1, static_cast<long long>(m_jobId), "SelfPatchingReq xml [",
                        request, "]")) {
    m_evDebug.DebugLvl(tag, 1, "Failed to serialize UpdatePatches::SelfPatchingReq");
    return false;
  }

  UpdatePatches::PerformOperationOnRemoteClient* operation = request.getOperation();
  const int replyCode = operation == nullptr ? kEvtNoOperation : 0;
  int operationType = 0;
  int clientId = 0;
  if (operation != nullptr) {
    // The job id is kept whole; only the job-manager report (a 32-bit
    // field) sees its low half.
    if (operation->isSetJobId()) m_jobId = static_cast<unsigned long long>(operation->getJobId());
    operationType = static_cast<int>(operation->getOperationType());
    const UpdatePatches::RemClientInfo* self = operation->getRemClientInfo();
    if (self != nullptr && self->isSetClientId()) clientId = static_cast<int>(self->getClientId());
    std::string name;
    if (ClientNameOf(*operation, name)) m_strClientName = name;
  }
  AnswerRequester(*this, tag, replyCode);
  if (replyCode != 0) {
    disconnect();
    return false;
  }

  const int reportJob = static_cast<int>(static_cast<int64_t>(m_jobId));
  auto report = [&](int eventId, const std::string& text, int code) {
    fnKwUpdateDBJMStatusNew(reportJob, operationType, eventId, 0, clientId, m_strClientName, text,
                            code, KWPI_Focus::getFocus(), false);
  };

  UpdatePatches::AkamaiDownloadReq* download = request.getDownloadRequest();
  if (download == nullptr) {
    report(kEvtDownloadFailed, "", 0);
    disconnect();
    return false;
  }

  const UpdatePatches::UpdateInfo* update = operation->getUpdateInfo();
  if (update != nullptr && update->isSetSpaceRequired()) {
    const UpdatePatches::RemClientInfo* self = operation->getRemClientInfo();
    const std::string folderText = self != nullptr ? self->getCachePath() : "";
    const unsigned long required = static_cast<unsigned long>(update->getSpaceRequired());
    unsigned long available = 0;
    m_evDebug.DebugJob(tag, static_cast<long long>(m_jobId),
                       "TotalSpaceRequiredInKB in KB is [%lu]", required);
    char folder[KW_TEXT_BUFFER_SIZE] = {0};
    // A folder that does not fit the text cannot be checked.
    bool checked = folderText.size() < sizeof(folder);
    if (checked) {
      std::memcpy(folder, folderText.c_str(), folderText.size() + 1);
      checked = CheckDiskSpace(folder, required, available);
    }
    const char* shortOfSpace = !checked               ? "Fail to check available disk space"
                               : available < required ? "Not enough Disk Space avilable"
                                                      : nullptr;
    if (shortOfSpace != nullptr) {
      m_evDebug.DebugLvl(tag, 0,
                         "%s on [%s], Minimum of [%lu] KB space is required, and currently [%lu] "
                         "KB is available",
                         shortOfSpace, folderText.c_str(), required, available);
      report(!checked ? kEvtDiskSpaceUnknown : kEvtDiskSpaceShort, "", 0);
      disconnect();
      return false;
    }
  }

  report(kEvtDownloadStarts, "", 0);
  int result = DownloadFilesFromAkamai(download);
  if (result != 0) {
    // Nothing is installed from a download that did not complete.
    report(kEvtDownloadFailed, m_szLastError, result);
    disconnect();
    return false;
  }
  report(kEvtDownloadDone, "", 0);
  bool launched = CreateAnswerFileAndLaunchInstaller(operation);
  report(launched ? kEvtInstallerLaunched : kEvtInstallerFailed, m_szLastError, 0);
  disconnect();
  return launched;
}

int CKwPatchesUpdateDBClient::DownloadFiles(std::vector<UpdatePatches::BinaryV11>* files,
                                            std::vector<UpdatePatches::BinaryV11>*,
                                            std::string fileDownloadPath,
                                            std::string hotfixDownloadPath, std::string fileDestDir,
                                            std::string hotfixDestDir) {
  const char* tag = "DownloadFiles";
  KWPlatformInfo platform;
  std::string baseHome;
  if (!platform.getString("Base", "dBASEHOME", &baseHome)) {
    m_evDebug.DebugLvl(tag, 0, "Failed to get Orvanta Home for client");
    return -1;
  }
  m_evDebug.DebugLvl(tag, 10, "sBaseHome [%s]", baseHome.c_str());
  if (files == nullptr || files->empty()) {
    m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                       "Files list is empty. No files to download");
    return 0;
  }
  m_evDebug.DebugLvl(tag, 1, "Initiating download operation...");
  eProtocolType protocol = kProtocolUnknown;
  std::string filePath;
  std::string hotfixPath;
  const bool sourceUsable = kwdownload::DownloadSourceOf(fileDownloadPath, protocol, filePath);
  eProtocolType hotfixProtocol = kProtocolUnknown;
  if (!kwdownload::DownloadSourceOf(hotfixDownloadPath, hotfixProtocol, hotfixPath))
    hotfixPath.clear();
  const std::string prefix = protocol == kProtocolHttps ? "https://" : "http://";
  m_evDebug.DebugLvl(tag, 1, "Protocol [%s]", sourceUsable ? prefix.c_str() : "");
  m_evDebug.DebugLvl(tag, 1, "FileDownloadPath [%s]", LoggedPath(prefix, filePath).c_str());
  m_evDebug.DebugLvl(tag, 1, "HotfixDownloadPath [%s]", LoggedPath(prefix, hotfixPath).c_str());
  m_evDebug.DebugLvl(tag, 1, "FileDestDir [%s]", fileDestDir.c_str());
  m_evDebug.DebugLvl(tag, 1, "HotfixDestDir [%s]", hotfixDestDir.c_str());
  if (!sourceUsable) {
    m_evDebug.DebugLvl(tag, 0, "Failed in configuring download URLs");
    return kMediaErrBadUrl;
  }
  CMediaConfiguration first(protocol, fileDestDir, filePath, m_bMediaAccessFlag, false);
  CMediaConfiguration second(protocol, hotfixDestDir, hotfixPath, m_bMediaAccessFlag, false);
  CPatchDebug sink(EvDebugFileInstance(), "AutoInstall", static_cast<long>(m_jobId));
  IMediaAccess* made = nullptr;
  int result = CreateMediaAccess(first, second, sink, made);
  MediaAccessPtr media(made);
  if (result == 0) {
    {
      CPatchThreadPool checkFilePool(sink);
      CPatchThreadPool getFilePool(sink);
    }
    media.reset();
  } else {
    m_evDebug.DebugLvl(tag, 0, "Failed in configuring download URLs");
  }
  return result;
}
