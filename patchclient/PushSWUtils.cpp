// The software download job: the driver of a whole job from the download
// request to the final status record, its progress thread and totals, and
// the self-patching request that runs a download before it starts the
// installer.
#include "patchclient/PushSWUtils.h"

#include "KwPatchesCommon/KwSyncMaps.h"
#include "common/KwOSTypes.h"
#include "platform/IMediaAccess.h"
#include "KwPatchesCommon/nPatchDownload/CPatchInstallCommon.h"
#include "platform/KwClock.h"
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

void KWDUpdateThreadFunc(const std::function<uint64_t()>& filesFetched, long long jobId,
                         volatile std::atomic<bool>* quit, unsigned long total,
                         IPatchEvent* events) {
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
    kwclock::SleepMs(1000);
  } while (reported < totalFiles && !quit->load());

  if (reported >= totalFiles)
    events->Debug(tag, "All files has been downloaded, total number [%llu]", totalFiles);
  else
    events->Debug(tag, "Quit signal received, got [%llu] out of [%llu] files", reported,
                  totalFiles);

  unsigned long long fetched = filesFetched();
  if (fetched >= reported) {
    record.setDownloadedFiles(static_cast<int64_t>(fetched - reported));
    reported = fetched;
    SetAkamaiDownloadStatus(jobId, 0, record);
  }
}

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
    const char* name =
        nPatchDownload::CPatchInstallCommon::GetUpdateOSNameFromID(entry.first.osId, false);
    events.debug("OS: [%s], # of files [%llu]", name != nullptr ? name : "",
                 static_cast<unsigned long long>(entry.second.m_pendingFiles.size()));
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

bool CacheRootOf(const std::string& requested, int64_t callerType, std::string& root) {
  root = requested;
  if (callerType == 2) {
    size_t media = root.find("KWMedia");
    if (media != std::string::npos) {
      root.erase(media);
      if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    }
  }
  return !root.empty() && root[0] == '/';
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
