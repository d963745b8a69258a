// The software download job: the driver of a whole job from the download
// request to the final status record, its progress thread and totals, and
// the self-patching request that runs a download before it starts the
// installer.
#include "patchclient/PushSWUtils.h"

#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/nPatchDownload/CComponentsRetrieval.h"
#include "KwPatchesCommon/nPatchDownload/CFilesDependencyBuilder.h"
#include "KwPatchesCommon/nPatchDownload/CPatchDataManagerClient.h"
#include "installcommon/CPatchDebug.h"
#include "KwPatchesCommon/nPatchDownload/CPatchJobObjectClient.h"
#include "KwPatchesCommon/nPatchDownload/CPatchThreadPool.h"
#include "KwPatchesCommon/nPatchDownload/CSoftwareRetrievalClient.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"

#include "KwPatchesCommon/KwSyncMaps.h"
#include "common/KwOSTypes.h"
#include "platform/IMediaAccess.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/KwClock.h"
#include "platform/KwMessages.h"

namespace kwdownload {

using nPatchDownload::IPatchEvent;
using nPatchDownload::tRetrievalEntryMap;

// Maps a patch kind to the label used in the log. The result is a string literal for every input,
// including numbers outside the enumeration, so callers may pass it straight to a %s format and
// need not release it.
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
  // One record object serves the whole loop. The total goes out once, in the first record, and is
  // then set back to 0, so that later records carry only the newly fetched files. With a total of
  // 10 and counts of 4, 7 and 10 seen in successive cycles, the records say total 10, then 4, 3
  // and 3 files.
  UpdatePatches::AkamaiDownloadResp record;
  record.setTotalFiles(static_cast<int64_t>(totalFiles));
  SetAkamaiDownloadStatus(jobId, 0, record);
  record.setTotalFiles(0);

  unsigned long long reported = 0;
  // The body runs before the test, so even a job with a total of 0 goes through one cycle. The
  // loop stops on either condition: the count has reached the total, or the get phase is over,
  // which is the only way out when some files fail and the total is never reached.
  do {
    unsigned long long fetched = filesFetched();
    // A record is written only when the count has grown. The comparison also keeps the unsigned
    // subtraction below from wrapping around.
    if (fetched > reported) {
      record.setDownloadedFiles(static_cast<int64_t>(fetched - reported));
      reported = fetched;
      SetAkamaiDownloadStatus(jobId, 0, record);
    }
    // One second per cycle, cut short when the get phase ends: the job does
    // not wait out the rest of a cycle to finish.
    for (int slice = 0; slice < 20 && !ended(); ++slice) pause(50);
  } while (reported < totalFiles && !ended());

  if (reported >= totalFiles)
    events->Debug(tag, "All files has been downloaded, total number [%llu]", totalFiles);
  else
    events->Debug(tag, "Quit signal received, got [%llu] out of [%llu] files", reported,
                  totalFiles);

  // The counter is read once more because files may have arrived between the last cycle's reading
  // and the end of the get phase. This closing record is written even when the difference is 0;
  // the test only excludes a count that has gone backwards, which would wrap the subtraction.
  unsigned long long fetched = filesFetched();
  if (fetched >= reported) {
    record.setDownloadedFiles(static_cast<int64_t>(fetched - reported));
    reported = fetched;
    SetAkamaiDownloadStatus(jobId, 0, record);
  }
}

}  // namespace

// Ends the get phase for the waiting progress thread. The flag changes under the mutex, so a
// waiter cannot test it as false and then miss the notification. Nothing here clears the flag
// again, which is why the driver creates a new object for each release level.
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

// Waits up to the given time, converted by kwclock::RealMs, or until Set is called. The predicate
// is tested before sleeping, so a Set that came earlier returns at once and a spurious wakeup does
// not shorten the wait. A converted time of zero or less does not wait.
void GetPhaseEnd::WaitMs(int64_t hostMs) {
  const int64_t real = kwclock::RealMs(hostMs);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (real > 0) m_wake.wait_for(lock, std::chrono::milliseconds(real), [this]() { return m_set; });
}

// Variant of the progress report that polls an atomic flag owned by the caller. Its sleep cannot
// be woken, so a change of the flag is noticed only after the current 50 ms slice, whereas
// KWDGetPhaseProgress is woken by the end object. Both quit and events must outlive the call.
void KWDUpdateThreadFunc(const std::function<uint64_t()>& filesFetched, long long jobId,
                         volatile std::atomic<bool>* quit, unsigned long total,
                         IPatchEvent* events) {
  ReportGetProgress(
      filesFetched, jobId, total, events, [quit]() { return quit->load(); },
      [](int64_t hostMs) { kwclock::SleepMs(hostMs); });
}

// Progress report bound to a GetPhaseEnd, which supplies both the end test and the interruptible
// pause. It blocks until all files are counted or the phase ends, so the driver runs it on a
// thread of its own, and end must stay alive until that thread has been joined.
void KWDGetPhaseProgress(const std::function<uint64_t()>& filesFetched, long long jobId,
                         GetPhaseEnd* end, unsigned long total, IPatchEvent* events) {
  ReportGetProgress(
      filesFetched, jobId, total, events, [end]() { return end->IsSet(); },
      [end](int64_t hostMs) { end->WaitMs(hostMs); });
}

// Adds up the pending files of the four retrieval maps and of each appliance outcome map. Entries
// of 3 and 2 packages, 1 update and an appliance outcome with 4 files give 10. Null pointers in
// the appliance list are skipped. The result is the target that the progress loop counts towards.
unsigned long getTotalNumOfFiles(
    const tRetrievalEntryMap& packages, const tRetrievalEntryMap& packs,
    const tRetrievalEntryMap& updates, const tRetrievalEntryMap& appliancePatches,
    const std::vector<const nPatchDownload::tApplianceOutcomes*>& applianceFiles) {
  unsigned long total = 0;
  for (const tRetrievalEntryMap* map : {&packages, &packs, &updates, &appliancePatches})
    for (const auto& entry : *map) total += entry.second.m_pendingFiles.size();
  for (const nPatchDownload::tApplianceOutcomes* names : applianceFiles)
    if (names != nullptr)
      for (const auto& entry : *names) total += entry.second.m_pendingFiles.size();
  return total;
}

void showFilesList(IPatchEvent& events, const tRetrievalEntryMap& entries,
                   nPatchDownload::ePatchTypeSupported kind) {
  if (entries.empty()) return;
  events.debug("OSes and files to be retrieved for %s:", KindName(kind));
  for (const auto& entry : entries) {
    // The lookup may give no name for an OS id, and a null pointer must not reach the %s format,
    // so an empty text is logged in its place.
    const char* name =
        nPatchDownload::CPatchInstallCommon::GetUpdateOSNameFromID(entry.first.osId, false);
    events.debug("OS: [%s], # of files [%llu]", name != nullptr ? name : "",
                 static_cast<unsigned long long>(entry.second.m_pendingFiles.size()));
  }
}

// Fallback for failures that have not been explained yet. An error that is already set stays, so
// the first specific cause is what the final record can report, and calling this several times in
// one job does no harm.
void setGenericDownloadError(IPatchEvent& events) {
  if (events.IsSpecificErrorSet()) return;
  events.SetSpecificError(kEvtGenericDownloadFailure, static_cast<KWJobStatus>(2), nullptr);
  events.DebugLvl("setGenericDownloadError", 10,
                  "Failed to get the files and no specific error is set.");
}

// Splits a download URL into its protocol and the remainder. It works on local copies and writes
// the two outputs only on success, so a caller that gets false still holds the values it started
// with. A URL with nothing after the scheme is refused as well.
bool DownloadSourceOf(const std::string& path, nPatchDownload::eProtocolType& protocol,
                      std::string& serverPath) {
  nPatchDownload::eProtocolType scheme = nPatchDownload::kProtocolUnknown;
  std::string rest;
  if (!nPatchDownload::SplitDownloadUrl(path, scheme, rest) || rest.empty()) return false;
  protocol = scheme;
  serverPath = rest;
  return true;
}

// Turns the requested cache path into the root the job may write below, and gives the reason in
// why when it refuses. The root argument is overwritten from the start, so after a false return it
// holds an intermediate value and must not be used as a destination.
bool CacheRootOf(const std::string& requested, int64_t callerType, std::string& root,
                 std::string* why) {
  root = requested;
  // For this caller type the path points into the media folder, so it is cut at the first
  // "KWMedia" and one trailing separator is dropped: "/data/cache/KWMedia/x" becomes
  // "/data/cache". A path of "/KWMedia" shrinks to an empty text and is then refused by the
  // absolute path test below.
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
  // cache (or a folder inside it) may be one.
  std::string resolved, reason;
  if (!IsPathUnderSoftwareCacheRoot(root, &resolved, &reason)) {
    if (why) *why = "it is not in this host's software cache: " + reason;
    return false;
  }
  // The resolved form replaces the requested one, so that the path that was checked is also the
  // path the job works with.
  root = resolved;
  return true;
}

// Collects the distinct pairs of pack number and transaction id over the OS entries, in the order
// they first appear; the driver runs one pass per pair. Entries of 5/100, no pack, and 5/100 again
// give two levels, 5/100 and 0/0.
std::vector<UpdatePatches::UpdatePack> ReleaseLevelsOf(const UpdatePatches::FRConfig& target,
                                                       IPatchEvent& events) {
  std::vector<UpdatePatches::UpdatePack> levels;
  const CNObjectList* entries = target.getOsConfigs();
  for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
    const auto* entry = entries->at<UpdatePatches::OSConfig>(i);
    if (entry == nullptr) continue;
    UpdatePatches::UpdatePack candidate;
    const UpdatePatches::UpdatePack* pack = entry->getUpdatePack();
    // An OS entry without an update pack still has to be downloaded, so it becomes level 0/0. An
    // entry whose pack lacks its number or its transaction id names no usable level and is left
    // out.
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

// Fills the set of OSes and their package ids for one release level. Both outputs are emptied
// first because the driver passes the same two containers for each level, and leftovers would
// bring the previous level's OSes into this one.
void SelectLevelOSes(const UpdatePatches::FRConfig& target, const UpdatePatches::UpdatePack& level,
                     std::set<int>& oses, std::map<int, std::set<int> >& packageIds,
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
    // A missing pack counts as number 0, which matches the 0/0 level that ReleaseLevelsOf creates
    // for such entries.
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
      // One further package id, chosen by platform, joins the listed ones. It is added only when
      // the set already has ids: an empty set is what an OS without a package list gets, which the
      // log below describes as all packages, and a single added id would turn that into a
      // selection of one.
      if (!ids.empty()) ids.insert(IsUnix(osId) ? 1902 : 11000);
    } else {
      events.Debug(tag, "All packages are configured for OS Id [%d]", osId);
    }
    // Assigned, not merged: if two entries of the same level name the same OS, the package ids of
    // the later entry replace those of the earlier one.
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
// The literal does not fit a signed int, so the cast is needed; the value becomes -2147483640.
// Tests on a status must therefore compare with 0 for inequality and not look for positive
// numbers.
const int kStatusInvalidServicePack = static_cast<int>(0x80000008);
const int kEvtInterrupted = 0x44000061;
const int kFinishTimeoutMs = 120000;
const int kPlatformTypeForJobControl = 4;
const int kJobControlFlags = 7;

// Mask bits of the failed-transfer kinds and the job-manager status they give.
int MaskStatus(int mask) {
  // Both bits together have a status of their own, so that case is tested before the single ones.
  // A mask with neither bit gives 0, which the driver takes as nothing to send.
  const bool sql = (mask & kFailedMSSQLAppliance) != 0;
  const bool windows = (mask & kFailedWindowsAppliance) != 0;
  if (sql && windows) return 0x44000223;
  if (sql) return 0x44000222;
  if (windows) return 0x44000224;
  return 0;
}

bool RequestIsComplete(const UpdatePatches::AkamaiDownloadReq& request) {
  // The two nested objects are optional and are compared with null before their fields are read;
  // the order of the terms in the condition below matters for that reason.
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
  // The minor number is optional and defaults to 0, but service pack, transaction and revision
  // must all be present and non-zero. On false, candidate is left untouched.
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
  // The prefix is put in front so that the masking function sees a whole URL, and is taken off
  // again afterwards because the log line shows the path without its scheme. If masking changed
  // the prefix itself, the whole masked text is returned, since cutting by length would remove the
  // wrong characters.
  std::string masked = KwMaskUrlForLog(prefix + path);
  return masked.compare(0, prefix.size(), prefix) == 0 ? masked.substr(prefix.size()) : masked;
}

}  // namespace

// Runs one download job on the calling thread: it answers the requester, sets up the media source
// and job control, handles the release levels one after the other, and closes with a final status
// record. Setup failures do not return early but skip the level loop through prepared, so that the
// cleanup and the final record are still reached. It returns 0 on success; any other value is an
// error code or event id.
int CKwPatchesUpdateDBClient::DownloadFilesFromAkamai(UpdatePatches::AkamaiDownloadReq* request) {
  const char* tag = kDriverTag;
  int status = 0;

  // Acknowledgement and validation.
  std::string xml;
  if (KwMessageTextForLog(*request, xml))
    m_evDebug.DebugLvl(tag, 1, "AkamaiDownloadReq xml [%s]", xml.c_str());
  else
    m_evDebug.DebugLvl(tag, 1, "Failed to serialize UpdatePatches::AkamaiDownloadReq");
  if (!RequestIsComplete(*request)) {
    m_evDebug.DebugLvl(tag, 1, "Invalid AkamaiDownloadReq xml params.");
    status = kStatusInvalidRequest;
  }
  // Stands in when the request has no download parameters, so that the reference below can be
  // bound and read without further null tests.
  const UpdatePatches::AkamaiDownloadParams emptyParams;
  const UpdatePatches::AkamaiDownloadParams& params =
      request->getDownloadParams() != nullptr ? *request->getDownloadParams() : emptyParams;
  const long long jobId = static_cast<long long>(request->getCdnJobId());
  const int64_t callerType = params.getDownloadType();
  // The job writes only below an absolute software-cache root.
  std::string cacheRoot;
  const std::string requestedRoot =
      request->getUaClientInfo() != nullptr ? request->getUaClientInfo()->getCachePath() : "";
  std::string rootWhy;
  const bool rootUsable = kwdownload::CacheRootOf(requestedRoot, callerType, cacheRoot, &rootWhy);
  if (!rootUsable) {
    m_evDebug.DebugLvl(tag, 0, jobId,
                       "Software cache root [%s] of the download request is refused (%s); "
                       "nothing is downloaded",
                       requestedRoot.c_str(), rootWhy.c_str());
    status = kStatusInvalidRequest;
  }
  // The answer goes out before any file is fetched and therefore tells the requester only how
  // validation went. The outcome of the download itself is reported through
  // SetAkamaiDownloadStatus. A failure to send is logged and does not stop the job.
  if (m_pNetwork != nullptr && m_pNetwork->IsConnected()) {
    UpdatePatches::GenericResponse answer;
    answer.setErrorCode(status);
    CTqError error = m_pNetwork->SendXMLMessage(&answer, 0, -1);
    if (error.IsError())
      m_evDebug.Error(tag, "Failed in sending XML message with error [%d:%s]", error.GetErrorCode(),
                      error.AsString().c_str());
  }
  m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId), "Initiating download operation...");
  // The refusal comes after the answer, so the requester has already received the error code, and
  // before any media, cache or job control object exists. The final record is written here because
  // this path leaves before the common ending.
  if (!rootUsable) {
    UpdatePatches::AkamaiDownloadResp final;
    final.setDownloadStatus(kwdownload::kEvtGenericDownloadFailure);
    SetAkamaiDownloadStatus(jobId, 0, final);
    return status;
  }

  // Media-source settings. The scheme is read from the front of the path.
  const std::string controlText = request->getJobControlText();
  const std::string downloadPath = params.getFileDownloadPath();
  const std::string configUrl = params.getDownloadConfigURL();
  // When the source cannot be parsed, the protocol stays unknown and the server path empty. The
  // function carries on to the setup chain below, which turns this into a bad URL status.
  eProtocolType protocol = kProtocolUnknown;
  std::string serverPath;
  const bool sourceUsable = kwdownload::DownloadSourceOf(downloadPath, protocol, serverPath);
  const std::string prefix = protocol == kProtocolHttps ? "https://" : "http://";
  m_failedSyncKinds = 0;  // the failed kinds of this job only
  m_bMediaAccessFlag = params.getDownloadFlag() != 0;
  m_evDebug.DebugLvl(tag, 1, jobId, "Protocol [%s]", sourceUsable ? prefix.c_str() : "");
  m_evDebug.DebugLvl(tag, 1, jobId, "FileDownloadPath [%s]",
                     LoggedPath(prefix, serverPath).c_str());
  m_evDebug.DebugLvl(tag, 1, jobId, "DownloadConfigURL [%s]", KwMaskUrlForLog(configUrl).c_str());
  m_evDebug.DebugLvl(tag, 1, jobId, "FileDestDir [%s]", cacheRoot.c_str());

  // Job objects.
  CMediaConfiguration filesConfig(protocol, cacheRoot, serverPath, m_bMediaAccessFlag, false);
  CMediaConfiguration configUrlConfig(protocol, cacheRoot, configUrl, m_bMediaAccessFlag, false);
  CPatchDebug sink(EvDebugFileInstance(), "AutoInstall", static_cast<long>(jobId));
  CPatchDataManagerClient dataManager(sink);
  CFilesDependencyBuilder dependencyBuilder(sink);
  std::set<int> oses;
  std::map<int, std::set<int> > packageIds;
  FullVersion candidate;
  std::string clientName;
  tThreadPoolParams poolParams;
  std::set<std::string> mediaFilesToDelete;
  KWUpdateCache cache(static_cast<uint64_t>(jobId), true);
  std::vector<UpdatePatches::UpdatePack> levels;
  KWPlatformInfo platform;
  char mainhost[1024] = {0};
  platform.findMainhostHostName(mainhost, sizeof(mainhost));
  GetClientNameFromMangledName(
      request->getUaClientInfo() != nullptr ? request->getUaClientInfo()->getMangledName() : "",
      clientName);

  // Both raw pointers belong to this function and are released in the final block, which tests
  // them for null because each setup step can fail before its object exists.
  IMediaAccess* media = nullptr;
  KWJobCtrlClient* controller = nullptr;
  std::unique_ptr<CPatchJobObjectClient> jobObject;
  std::shared_ptr<tJobOnceFlags> onceFlags;
  // Becomes true only when each setup step has succeeded. The chain below stops at the first
  // failure, with status holding its code, and an assignment inside a condition leaves status at 0
  // when media access was created.
  bool prepared = false;
  if (!sourceUsable) {
    // Only "http://" and "https://" lead to a download center.
    m_evDebug.DebugLvl(tag, 0, jobId, "Failed in configuring download URLs");
    status = kMediaErrBadUrl;
  } else if ((status = CreateMediaAccess(filesConfig, configUrlConfig, sink, media)) != 0) {
    m_evDebug.DebugLvl(tag, 0, jobId, "Failed in configuring download URLs");
  } else if ((controller = new (std::nothrow) KWJobCtrlClient(0)) == nullptr) {
    m_evDebug.DebugLvl(tag, 1, "Failed to create a new KWJobCtrlClient object");
    status = -1;
  } else if (controller->Init2(static_cast<uint64_t>(jobId), mainhost, kJobControlFlags,
                               kPlatformTypeForJobControl, controlText, clientName) == 0) {
    m_evDebug.DebugLvl(tag, 1, "Failed to init the KWJobCtrlClient object");
    // Init2 signals failure with 0, unlike the calls around it that return 0 for success. The
    // controller is finished and deleted here and the pointer cleared, so that the final block
    // does not do it a second time.
    controller->finishedWork(kFinishTimeoutMs);
    delete controller;
    controller = nullptr;
    status = -1;
  } else {
    jobObject.reset(new CPatchJobObjectClient(sink, *controller, static_cast<uint64_t>(jobId)));
    // The once-per-job events stay once across the release levels of this
    // run; the flags go when the run ends.
    onceFlags = tJobOnceFlags::ForJob(static_cast<uint64_t>(jobId));
    // A quit stops a transfer in progress, not only the next one.
    CPatchJobObjectClient* quitSource = jobObject.get();
    // The check holds a plain pointer to the job object. It has to be removed from the media
    // object before the job object is destroyed, which the final block does.
    media->SetCancelCheck([quitSource]() { return quitSource->CheckQuitFlag(); });
    dataManager.SetSWCacheRoot(cacheRoot);
    poolParams.maxThreads = 5;
    poolParams.minThreads = 1;
    poolParams.initialThreads = 1;
    poolParams.idleMs = 6000;
    poolParams.joinTimeout = 20000;
    prepared = true;
  }
  // Handed to the data manager for each level until one level has run to its end; from then on the
  // pointer is null.
  UpdatePatches::ApplianceFilesInfo* applianceFiles = request->getApplianceFiles();

  // Target service pack and release levels.
  UpdatePatches::FRConfig* target = request->getFrConfig();
  if (prepared && target != nullptr) {
    if (!TargetServicePack(*target, candidate)) {
      status = kStatusInvalidServicePack;
      sink.Debug(tag, "Invalid SP configuration for download.");
      prepared = false;  // nothing is processed, no media are removed
    } else {
      levels = kwdownload::ReleaseLevelsOf(*target, sink);
    }
  }

  if (prepared) {
    for (const UpdatePatches::UpdatePack& level : levels) {
      // The quit flag is looked at before each level starts. An error that is already set keeps
      // its place. The status is not changed here; the final block derives a failure from the
      // event that the sink reports.
      if (jobObject->CheckQuitFlag()) {
        sink.DebugLvl(tag, 1, "Interrupt signal received quitting download.");
        if (!sink.IsSpecificErrorSet())
          sink.SetSpecificError(kEvtInterrupted, static_cast<KWJobStatus>(2), nullptr);
        break;
      }
      // The same candidate is reused for each level: the service pack part stays, and only these
      // two fields are replaced. After the loop it therefore still holds the numbers of the last
      // level that was entered, and the removal of obsolete media receives it in that state.
      candidate.Set(8, static_cast<int>(level.getPackNumber()));
      candidate.Set(9, static_cast<int>(level.getTransactionId()));
      kwdownload::SelectLevelOSes(*target, level, oses, packageIds, sink);
      dataManager.PopulateBinarySetIdToNewUpdateOSIdMap(target);
      dataManager.SetApplOSInfoList(request->getApplianceOSInfoList(), applianceFiles);

      // The level's objects end in reverse order: the retrieval client
      // first, then the check-file pool whose tasks use the get-file pool's
      // clones, then the get-file pool, then the policy.
      CPolicyProvider policy(oses, packageIds, kDownloadTypeDownload, candidate, "", poolParams,
                             poolParams, true, static_cast<int>(callerType));
      CPatchThreadPool getFilePool(sink);
      CPatchThreadPool checkFilePool(sink);
      kwdownload::GetPhaseEnd getPhaseEnd;
      CSoftwareRetrievalClient client(*jobObject, sink, dataManager, policy, dependencyBuilder,
                                      checkFilePool, getFilePool, *media, status);
      // Remembers whether an error was already set when this level began. An earlier failure keeps
      // this level from being declared successful, even if all its own steps go well.
      const int eventsBefore = sink.IsSpecificErrorSet() ? 1 : 0;
      bool levelFailed = false;
      // Marks the level as failed and makes sure that some error event is set. The two belong
      // together: status is overwritten by later steps and later levels, while the event survives
      // to the end of the job.
      auto fail = [&]() {
        levelFailed = true;
        kwdownload::setGenericDownloadError(sink);
      };

      int result = client.Initialize();
      if (result != 0) {
        status = result;
        sink.Debug(tag, "Failed to initialize Software Retrieval object with error code [%d]",
                   result);
        sink.Debug(tag, "Cannot connect to download center");
        fail();
        client.SetLevelSucceeded(false);
        // Initialization failure ends the whole loop, because the other levels would use the same
        // download center. The failures further down use continue and give the next level its
        // chance.
        break;
      }

      tRetrievalEntryMap packages, cuPacks, updates, appliances;
      tApplianceFilesMap applianceMap;
      sink.Debug(tag, "Start checksum calculation and comparison");
      result = client.CalculatePendingIncrementalFiles(packages, cuPacks, updates, appliances,
                                                       applianceMap);
      // From here status holds the result of the latest step only, so a good level can overwrite
      // the code of a bad one before it. The earlier failure is not lost: fail has set an event,
      // and the final block turns an event with status 0 into an error.
      status = result;
      if (result != 0) {
        sink.Debug(tag, "Failed to calculate the checksums with error code [%d]", result);
        fail();
      }
      const unsigned long total = kwdownload::getTotalNumOfFiles(
          packages, cuPacks, updates, appliances, ApplianceOutcomesOf(applianceMap));
      sink.Debug(tag, "End of checksum calculation and comparison");
      kwdownload::showFilesList(sink, packages, kPatchTypePackages);
      kwdownload::showFilesList(sink, cuPacks, kPatchTypeCUPacks);
      kwdownload::showFilesList(sink, updates, kPatchTypeUpdates);
      kwdownload::showFilesList(sink, appliances, kPatchTypeAppliance);
      sink.Debug(tag, "Total files to be retrieved is [%lu], return value is [%d]", total, status);

      UpdatePatches::AkamaiDownloadResp checkRecord;
      UpdatePatches::SPVersion servicePack =
          target->getSpVersion() != nullptr ? *target->getSpVersion() : UpdatePatches::SPVersion();
      client.setInvalidAndSuccessfullSides(checkRecord, servicePack, packages, cuPacks, updates,
                                           applianceMap);
      // Sent before the status is tested, so the outcome of the check phase is also recorded for a
      // level that goes no further.
      SetAkamaiDownloadStatus(jobId, 0, checkRecord);
      if (status != 0) {
        client.SetLevelSucceeded(false);
        continue;
      }

      if (total == 0) sink.Debug(tag, "No files needed for download");
      // The thread uses client, getPhaseEnd and sink by reference, all of which live in this
      // scope. It must be joined before the scope ends; a continue, break or return added between
      // here and the join would destroy a joinable std::thread, which terminates the process.
      std::thread progress([&client, jobId, &getPhaseEnd, total, &sink]() {
        kwdownload::KWDGetPhaseProgress([&client]() { return client.GetNumFilesDownloaded(); },
                                        jobId, &getPhaseEnd, total,
                                        static_cast<IPatchEvent*>(&sink));
      });
      sink.Debug(tag, "Start actual file download:");
      result = client.GetIncrementalFile(packages, cuPacks, updates, appliances, applianceMap);
      status = result;
      sink.Debug(tag, "File download complete with return value [%d]", result);
      if (result != 0) {
        sink.Debug(tag, "Failed to get the files with error code [%d]", result);
        fail();
      }
      // Must come before the join. When files have failed, the count never reaches the total, and
      // the progress loop would run forever without this signal. It also cuts the current pause
      // short, and the thread then writes its closing record.
      getPhaseEnd.Set();
      progress.join();

      tSideList packagesSuccess, packagesFailed, cuPacksSuccess, cuPacksFailed, updatesSuccess,
          updatesFailed;
      std::map<std::string, tRetrievalEntry> failedAppliances;
      result = client.GetRetrievalResult(packages, cuPacks, updates, packagesSuccess,
                                         packagesFailed, cuPacksSuccess, cuPacksFailed,
                                         updatesSuccess, updatesFailed, failedAppliances);
      if (result != 0) {
        sink.Debug(tag, "Failed to retrieve download result with error code [%d]", result);
        fail();
        // Keeps the code of a failed get phase if there is one, since that is closer to the cause
        // than the failure to read the results.
        if (status == 0) status = result;
        client.SetLevelSucceeded(false);
        continue;
      }
      // True when one kind had files to deliver and not a single OS succeeded: 0 successes and 2
      // failures count, 1 and 1 do not, and neither do two empty lists. Packages are tested first
      // and end the check. Cumulative packs are not part of it; their failures mark the level
      // further down.
      auto allFailed = [&]() {
        if (packagesSuccess.empty() && !packagesFailed.empty()) {
          sink.Debug(tag, "All OSes download packages failed.");
          fail();
          return true;
        }
        if (updatesSuccess.empty() && !updatesFailed.empty()) {
          sink.Debug(tag, "All OSes download updates failed.");
          fail();
          return true;
        }
        return false;
      };
      // Called here for its side effects on the lists as they stand before patching, and the
      // return value is not needed. It is called again afterwards because DoRootFilesPatching is
      // handed all six lists.
      allFailed();
      result = client.DoRootFilesPatching(packagesSuccess, cuPacksSuccess, updatesSuccess,
                                          packagesFailed, cuPacksFailed, updatesFailed);
      status = result;
      if (result != 0) {
        sink.Debug(tag, "Failed to do root files patching with error code [%d]", result);
        fail();
      } else if (!allFailed() && !failedAppliances.empty()) {
        sink.Debug(tag, "Following Applaince patches download failed: ");
        fail();
      }
      // A level with a failed side keeps the folders queued for deletion.
      if (!packagesFailed.empty() || !cuPacksFailed.empty() || !updatesFailed.empty() ||
          !failedAppliances.empty())
        levelFailed = true;

      UpdatePatches::AkamaiDownloadResp resultRecord;
      client.setDownloadMediaStatus(resultRecord, *request, m_failedSyncKinds);
      SetAkamaiDownloadStatus(jobId, 0, resultRecord);
      // The appliance files belong to the first level that gets this far; later levels pass null
      // to SetApplOSInfoList. A level that left through continue does not reach this line and
      // leaves the list for the next one.
      applianceFiles = nullptr;
      // Failed kinds without a status of their own give 0 and must not overwrite a value that an
      // earlier level has stored.
      if (m_failedSyncKinds > 0 && MaskStatus(m_failedSyncKinds) != 0)
        m_sendStatusToMHDB = MaskStatus(m_failedSyncKinds);
      // Folders queued for deletion go only after a level that succeeded
      // throughout.
      client.SetLevelSucceeded(!levelFailed && eventsBefore == 0 && !sink.IsSpecificErrorSet());
    }

    // Obsolete media.
    dataManager.GetWinMediaFilesToDel(mediaFilesToDelete);
    cache.DeleteObsoleteMediaFromCache(mediaFilesToDelete, candidate, request);
  }

  // Final status.
  if (controller != nullptr) {
    // The controller exists here whenever its initialization succeeded, including runs that were
    // then stopped by an invalid service pack, so job control is told of the end in those cases
    // too.
    controller->finishedWorkWithoutExit(kFinishTimeoutMs);
    delete controller;
  }
  // Clears the callback while the job object it points to still exists; the next line destroys
  // that object.
  if (media != nullptr) media->SetCancelCheck(nullptr);
  jobObject.reset();
  if (media != nullptr) DestroyMediaAccess(media);
  int eventId = 0;
  KWJobStatus jobStatus = 0;
  tErrorDetailsQueue details;
  sink.GetErrorDetails(eventId, jobStatus, details);
  // This line and the next bring the two results into agreement. A status of -1 with no event is
  // recorded with the generic failure event and still returned as -1. A status of 0 with event
  // 0x44000061 is returned as 0x44000061.
  if (status != 0 && eventId == 0) eventId = kwdownload::kEvtGenericDownloadFailure;
  // A job whose final event is a failure never reports success.
  if (status == 0 && eventId != 0) status = eventId;
  UpdatePatches::AkamaiDownloadResp final;
  final.setDownloadStatus(eventId);
  SetAkamaiDownloadStatus(jobId, 0, final);
  return status;
}

// ---------------------------------------------------------------------------
// Self-patching

namespace {

// This code travels in the direct answer to the requester, while the events below it are passed to
// the job manager report.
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
  // Each step hands a null on to the next, so the single test on entity covers the whole chain
  // from the composition down. The name is written only after that test, and a false return leaves
  // it unchanged.
  const App::ClientInfo* info = composition != nullptr ? composition->getClientInfo() : nullptr;
  const App::Client* client = info != nullptr ? info->getClient() : nullptr;
  const KwEntities::ClientEntity* entity = client != nullptr ? client->getClientEntity() : nullptr;
  if (entity == nullptr || !entity->isSetClientName()) return false;
  name = entity->getClientName();
  return true;
}

}  // namespace

// Carries out a self-patching request in a fixed order: answer the sender, check the disk space,
// download, then launch the installer. Each stage runs only if the one before it succeeded, and
// from the answer onwards each way out disconnects first. It returns true only when the installer
// was launched.
bool CKwPatchesUpdateDBClient::ProcessSelfPatchingRequest(CNMessageBase* message) {
  const char* tag = "[ProcessSelfPatchingRequest]";
  if (message == nullptr || message->getTagID() != UpdatePatches::SelfPatchingReq::kTag) {
    m_evDebug.DebugLvl(tag, 0, "Input param is invalid");
    return false;
  }
  // The typed request is built from the generic message, which is why the tag is compared first.
  // The operation, update and download pointers taken below point into this local object and are
  // valid only until the function returns.
  UpdatePatches::SelfPatchingReq request(*message);
  std::string xml;
  // Here a request that cannot be turned into text is rejected, whereas DownloadFilesFromAkamai
  // only logs the same condition and continues.
  if (!KwMessageTextForLog(request, xml)) {
    m_evDebug.DebugLvl(tag, 1, "Failed to serialize UpdatePatches::SelfPatchingReq");
    return false;
  }
  m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId), "SelfPatchingReq xml [%s]",
                     xml.c_str());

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
    // The member is replaced only when the setup really names a client; otherwise the name it
    // already had is used in the reports.
    if (ClientNameOf(*operation, name)) m_strClientName = name;
  }
  if (m_pNetwork != nullptr && m_pNetwork->IsConnected()) {
    UpdatePatches::GenericResponse answer;
    answer.setErrorCode(replyCode);
    CTqError error = m_pNetwork->SendXMLMessage(&answer, 0, -1);
    if (error.IsError())
      m_evDebug.Error(tag, "Failed in sending XML message with error [%d:%s]", error.GetErrorCode(),
                      error.AsString().c_str());
  }
  // The reply code is non-zero exactly when the request has no operation. Once past this point,
  // operation is known to be non-null and is used without further tests.
  if (replyCode != 0) {
    disconnect();
    return false;
  }

  // Only the low 32 bits remain: job 4294967301 is reported as 5. The value is taken after m_jobId
  // has been updated from the operation, so the reports carry the new id.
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
  // The space check takes place only when the request states a requirement; without one the
  // download starts directly. A folder that could not be examined and a folder that is too full
  // are reported as different events.
  if (update != nullptr && update->isSetSpaceRequired()) {
    const UpdatePatches::RemClientInfo* self = operation->getRemClientInfo();
    const std::string folderText = self != nullptr ? self->getCachePath() : "";
    const unsigned long required = static_cast<unsigned long>(update->getSpaceRequired());
    // Starts at 0 so that the message below has a defined number to print when the folder was
    // never examined.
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
    if (!checked) {
      m_evDebug.DebugLvl(tag, 0,
                         "Fail to check available disk space on [%s], Minimum of [%lu] KB space "
                         "is required, and currently [%lu] KB is available",
                         folderText.c_str(), required, available);
      report(kEvtDiskSpaceUnknown, "", 0);
      disconnect();
      return false;
    }
    // Exactly enough space is accepted: 500000 KB required and 500000 KB available passes, 499999
    // KB does not.
    if (available < required) {
      m_evDebug.DebugLvl(tag, 0,
                         "Not enough Disk Space avilable on [%s], Minimum of [%lu] KB space is "
                         "required, and currently [%lu] KB is available",
                         folderText.c_str(), required, available);
      report(kEvtDiskSpaceShort, "", 0);
      disconnect();
      return false;
    }
  }

  report(kEvtDownloadStarts, "", 0);
  // Blocks until the whole job has ended. While the connection is up, the called function sends a
  // GenericResponse of its own on it, so the sender receives a second answer after the one above.
  int result = DownloadFilesFromAkamai(download);
  if (result != 0) {
    // Nothing is installed from a download that did not complete.
    report(kEvtDownloadFailed, m_szLastError, result);
    disconnect();
    return false;
  }
  report(kEvtDownloadDone, "", 0);
  // Reached only with a completed download. The launch result selects the event and is also the
  // return value, and the text of m_szLastError goes along in both cases.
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
  // The lookup comes before the test for an empty list, so a client without this setting gets -1
  // even when there is nothing to download.
  if (!platform.getString("Base", "dBASEHOME", &baseHome)) {
    m_evDebug.DebugLvl(tag, 0, "Failed to get Orvanta Home for client");
    return -1;
  }
  m_evDebug.DebugLvl(tag, 10, "sBaseHome [%s]", baseHome.c_str());
  // A null list and an empty one are both treated as success with nothing to do, and no media
  // access is created for them.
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
  // Only the file source decides whether the call can go on. An unusable hotfix source is no
  // error; its path becomes empty and the second configuration is built with that.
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
  IMediaAccess* media = nullptr;
  int result = CreateMediaAccess(first, second, sink, media);
  if (result == 0) {
    {
      CPatchThreadPool checkFilePool(sink);
      CPatchThreadPool getFilePool(sink);
    }
    // Media access is released only on the branch where its creation succeeded, since only then
    // was an object handed over.
    DestroyMediaAccess(media);
  } else {
    m_evDebug.DebugLvl(tag, 0, "Failed in configuring download URLs");
  }
  return result;
}
