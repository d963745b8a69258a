// The per-side status records of a download job: the record after the check
// phase and the record after the results (per-OS results, the successful and
// failed appliance operating systems, the failed-transfer kind bits).
#include "nPatchDownload/DownloadResultMessages.h"

#include "installcommon/CPatchInstallCommon.h"
#include "common/KwOSTypes.h"

namespace nPatchDownload {

namespace {

// Turns the outcomes of a download job into the per-OS and per-appliance parts of a response
// record, at two moments. After the check phase, the entry maps of packages, packs and updates are
// folded into one result code per OS id, and appliance names are sorted into a succeeded and a
// failed list. After the results, the final codes are copied as given, and the request's appliance
// list is split by the names that failed. Both paths build their lists locally and set a record
// field only when its list has something in it. No state is kept between calls.
const char kResultTag[] = "setDownloadMediaStatus";

// A nonzero status is passed through as it is. With status 0 the code tells whether anything was
// retrieved: a count of 0 gives 0, a count of 3 gives 1.
int32_t EntryCode(const tRetrievalEntry& entry) {
  if (entry.m_status != 0) return entry.m_status;
  return entry.m_retrievedCount == 0 ? 0 : 1;
}

UpdatePatches::KWApplianceOSInfo ApplianceInfo(const std::string& name) {
  UpdatePatches::KWApplianceOSInfo info;
  info.setMainOSType(ApplianceKindOfName(name));
  info.setOsName(name);
  return info;
}

// Index of the first element of the list of the kind, or -1.
long FindKind(const CNObjectList& list, int64_t kind) {
  for (size_t i = 0; i < list.size(); ++i) {
    const auto* info = list.at<UpdatePatches::KWApplianceOSInfo>(i);
    if (info != nullptr && info->getMainOSType() == kind) return static_cast<long>(i);
  }
  return -1;
}

// An empty list leaves the record's field untouched, so a reader can tell "nothing to report" from
// a list that was set.
void SetApplianceList(UpdatePatches::AkamaiDownloadResp& record, uint32_t field,
                      const CNObjectList& infos) {
  if (infos.empty()) return;
  UpdatePatches::KWApplianceOSInfoList list;
  CNObjectList* items = list.makeApplianceOSInfos();
  for (const auto& item : infos)
    if (items != nullptr && item) items->push_back(*item);
  record.setobject(field, list);
}

}  // namespace

int ApplianceKindOfName(const std::string& name) {
  return CPatchInstallCommon::GetKWApplianceOSTypeByName(name);
}

// Merges into osConfigs, so successive calls with different maps keep one element per OS id. For
// one id, codes 0 then 1 end as 1, and a later status 7 makes it 7; a success after that leaves
// the 7 in place.
void setInvalidAndSuccessfullSidesFromMap(CNObjectList& osConfigs,
                                          const tRetrievalEntryMap& entries) {
  for (const auto& sideEntry : entries) {
    const tRetrievalSide& side = sideEntry.first;
    const tRetrievalEntry& entry = sideEntry.second;
    UpdatePatches::OSConfig* found = nullptr;
    for (size_t i = 0; i < osConfigs.size() && found == nullptr; ++i) {
      auto* config = osConfigs.at<UpdatePatches::OSConfig>(i);
      if (config != nullptr && config->getOsId() == side.osId) found = config;
    }
    if (found != nullptr) {
      // A failure overrides; a success only fills a code not set yet.
      if (entry.m_status != 0 || found->getResultCode() == 0)
        found->setResultCode(EntryCode(entry));
      continue;
    }
    UpdatePatches::OSConfig config;
    config.setOsId(side.osId);
    config.setResultCode(EntryCode(entry));
    osConfigs.push_back(config);
  }
}

// The record's OS results, service pack version included, are set only if at least one map has an
// entry. The return value is always 0.
int FillCheckPhaseRecord(UpdatePatches::AkamaiDownloadResp& record,
                         const UpdatePatches::SPVersion& servicePack,
                         const tRetrievalEntryMap& packages, const tRetrievalEntryMap& packs,
                         const tRetrievalEntryMap& updates,
                         const std::vector<const tApplianceOutcomes*>& appliance) {
  CNObjectList osConfigs(UpdatePatches::OSConfig::kTag);
  // The order of these three calls matters when one OS fails in several maps: the last failure
  // replaces the earlier ones, so one from updates wins over one from packages.
  setInvalidAndSuccessfullSidesFromMap(osConfigs, packages);
  setInvalidAndSuccessfullSidesFromMap(osConfigs, packs);
  setInvalidAndSuccessfullSidesFromMap(osConfigs, updates);
  if (!osConfigs.empty()) {
    UpdatePatches::FRConfig results;
    results.setSpVersion(servicePack);
    CNObjectList* list = results.makeOsConfigs();
    for (const auto& item : osConfigs)
      if (list != nullptr && item) list->push_back(*item);
    record.setFrSideResults(results);
  }

  // Each appliance kind stands once, in the list of the outcome of its last
  // entry.
  CNObjectList succeeded(UpdatePatches::KWApplianceOSInfo::kTag);
  CNObjectList failed(UpdatePatches::KWApplianceOSInfo::kTag);
  for (const tApplianceOutcomes* names : appliance) {
    if (names == nullptr) continue;
    for (const auto& nameEntry : *names) {
      UpdatePatches::KWApplianceOSInfo info = ApplianceInfo(nameEntry.first);
      int64_t kind = info.getMainOSType();
      // Both positions are taken before any change; they stay valid because each branch erases
      // from one list and appends to the other. If a name fails and a later name of the same kind
      // succeeds, the kind leaves the failed list and enters the succeeded one under the later
      // name. When the outcome repeats, the first name stays.
      long inSucceeded = FindKind(succeeded, kind);
      long inFailed = FindKind(failed, kind);
      if (nameEntry.second.m_status == 0) {
        if (inFailed >= 0) failed.erase(static_cast<size_t>(inFailed));
        if (inSucceeded < 0) succeeded.push_back(info);
      } else {
        if (inSucceeded >= 0) succeeded.erase(static_cast<size_t>(inSucceeded));
        if (inFailed < 0) failed.push_back(info);
      }
    }
  }
  SetApplianceList(record, UpdatePatches::AkamaiDownloadResp::kFieldApplianceSucceeded, succeeded);
  SetApplianceList(record, UpdatePatches::AkamaiDownloadResp::kFieldApplianceFailed, failed);
  return 0;
}

// The bits for failed appliance kinds are added to failedKindsMask and none is cleared, so the
// caller must initialise it.
int FillResultRecord(UpdatePatches::AkamaiDownloadResp& record,
                     const UpdatePatches::AkamaiDownloadReq& request, int& failedKindsMask,
                     const std::map<int, int>& osRetrievalStatus,
                     const std::map<std::string, tRetrievalEntry>& failedApplianceOSes,
                     const FullVersion& candidate, IPatchEvent& events) {
  std::string succeededText;
  std::string failedText;
  std::string succeededApplianceText;
  std::string failedApplianceText;

  CNObjectList osConfigs(UpdatePatches::OSConfig::kTag);
  for (const auto& osCode : osRetrievalStatus) {
    UpdatePatches::OSConfig config;
    config.setOsId(osCode.first);
    config.setResultCode(osCode.second);
    osConfigs.push_back(config);
    const char* name = GetOSNameFromId(osCode.first);
    std::string& text = osCode.second == 0 ? succeededText : failedText;
    // The separator is added even when the OS has no known name, so the text is non-empty and its
    // line is still logged.
    text += std::string(name != nullptr ? name : "") + ", ";
  }
  if (!osConfigs.empty()) {
    UpdatePatches::FRConfig results;
    // Starting from the request's configuration carries its other fields over into the answer.
    if (request.getFrConfig() != nullptr) results = *request.getFrConfig();
    // The copy's OS list is replaced, not extended: the request's own
    // entries carry no result and would read as successes.
    CNObjectList* list = results.makeOsConfigs();
    if (list != nullptr) list->clear();
    for (const auto& item : osConfigs)
      if (list != nullptr && item) list->push_back(*item);
    record.setFrSideResults(results);
  }
  const std::string version = candidate.formatted_str(5);
  if (!succeededText.empty())
    events.DebugLvl(kResultTag, 1, "Succeeded Sides [%s: %s]", version.c_str(),
                    succeededText.c_str());
  if (!failedText.empty())
    events.DebugLvl(kResultTag, 1, "Failed Sides [%s: %s]", version.c_str(), failedText.c_str());

  CNObjectList failed(UpdatePatches::KWApplianceOSInfo::kTag);
  for (const auto& nameEntry : failedApplianceOSes) {
    int kind = ApplianceKindOfName(nameEntry.first);
    if (kind == 2) failedKindsMask |= kFailedWindowsAppliance;
    if (kind == 1) failedKindsMask |= kFailedMSSQLAppliance;
    // Failures are listed by name here, so two failed names of one kind give two elements, unlike
    // in the check phase.
    failed.push_back(ApplianceInfo(nameEntry.first));
    failedApplianceText += nameEntry.first + ", ";
  }
  SetApplianceList(record, UpdatePatches::AkamaiDownloadResp::kFieldApplianceFailed, failed);

  const UpdatePatches::KWApplianceOSInfoList* requested = request.getApplianceOSInfoList();
  const CNObjectList* infos = requested != nullptr ? requested->getApplianceOSInfos() : nullptr;
  // Successes can only be derived from what was requested; without a requested list neither
  // appliance line is logged, though the failed list is already in the record.
  if (infos != nullptr && !infos->empty()) {
    CNObjectList kept(UpdatePatches::KWApplianceOSInfo::kTag);
    for (size_t i = 0; i < infos->size(); ++i) {
      const auto* info = infos->at<UpdatePatches::KWApplianceOSInfo>(i);
      if (info == nullptr) continue;
      // An element without a name cannot be matched against the failures, so it is kept as
      // succeeded but does not appear in the logged text.
      if (info->isSetOsName() && failedApplianceOSes.count(info->getOsName()) != 0) continue;
      kept.push_back(*info);
      if (info->isSetOsName()) succeededApplianceText += info->getOsName() + ", ";
    }
    SetApplianceList(record, UpdatePatches::AkamaiDownloadResp::kFieldApplianceSucceeded, kept);
    if (!succeededApplianceText.empty())
      events.DebugLvl(kResultTag, 1, "Succeessful Appliance Sides [%s]",
                      succeededApplianceText.c_str());
    if (!failedApplianceText.empty())
      events.DebugLvl(kResultTag, 1, "Failed Appliance Sides [%s]", failedApplianceText.c_str());
  }
  return 0;
}

}  // namespace nPatchDownload
