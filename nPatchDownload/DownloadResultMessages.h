// The status records of a download job that carry per-side outcomes
// (UpdatePatches::AkamaiDownloadResp), as the retrieval client fills them:
//
//  - after the check phase of a release level: one result per operating
//    system from the entry maps of packages, maintenance releases and
//    updates, and the appliance operating systems split into a successful
//    and a failed list;
//  - after the get phase, the result reconciliation and the root-file
//    patching: one result per operating system from the per-OS result codes,
//    the failed appliance operating systems, the request's appliance
//    operating systems that did not fail, and the bits of the job's
//    failed-transfer kind mask (2: an MSSQL appliance failed, 8: a Windows
//    one).
//
// These functions only build messages and log; nothing is sent or stored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "installcommon/RetrievalRecords.h"
#include "platform/FullVersion.h"
#include "platform/KwMessages.h"

namespace nPatchDownload {

// Appliance files of one appliance side: appliance OS or sub-OS name -> outcome.
typedef std::map<std::string, tRetrievalEntry> tApplianceOutcomes;

// Mask bits of the failed-transfer kinds.
constexpr int kFailedMSSQLAppliance = 2;
constexpr int kFailedWindowsAppliance = 8;

// Merges the outcomes of one entry map into a list of UpdatePatches::OSConfig:
// an operating system keeps the last non-zero status any of its entries
// reported; 1 stands where an entry that succeeded already lists retrieved
// files and none of the operating system's entries failed; else 0.
void setInvalidAndSuccessfullSidesFromMap(CNObjectList& osConfigs,
                                          const tRetrievalEntryMap& entries);

// The check-phase record: per-OS results (field 0x4958d6 with the given
// service pack) from packages, then maintenance releases, then updates, and
// the appliance kinds split into successful (0x862a43) and failed (0x42e362)
// lists. An appliance entry counts as successful when its status is 0 (the
// UNIX appliance's entry lists the request's files from the start, so its
// lists say nothing about the outcome). appliance: the name maps of the
// appliance sides, in side order. Returns 0.
int FillCheckPhaseRecord(UpdatePatches::AkamaiDownloadResp& record,
                         const UpdatePatches::SPVersion& servicePack,
                         const tRetrievalEntryMap& packages, const tRetrievalEntryMap& packs,
                         const tRetrievalEntryMap& updates,
                         const std::vector<const tApplianceOutcomes*>& appliance);

// The name maps of an appliance files map (side -> record with an osFiles
// map), in side order.
template <class ApplianceFilesMap>
std::vector<const tApplianceOutcomes*> ApplianceOutcomesOf(const ApplianceFilesMap& files) {
  std::vector<const tApplianceOutcomes*> out;
  for (const auto& side : files) out.push_back(&side.second.osFiles);
  return out;
}

// The result record of a release level: per-OS codes (a copy of the
// request's target whose OS list is replaced, field 0x4958d6), the failed
// appliance operating systems (0x42e362, setting mask bits 8 for Windows and
// 2 for MSSQL) and the request's appliance operating systems that did not
// fail (0x862a43). Logs the succeeded and failed sides under the candidate
// version. Returns 0.
int FillResultRecord(UpdatePatches::AkamaiDownloadResp& record,
                     const UpdatePatches::AkamaiDownloadReq& request, int& failedKindsMask,
                     const std::map<int, int>& osRetrievalStatus,
                     const std::map<std::string, tRetrievalEntry>& failedApplianceOSes,
                     const FullVersion& candidate, IPatchEvent& events);

// Appliance main OS kind of a name: 2 "Windows...", 1 "MSSQL...", else 0.
int ApplianceKindOfName(const std::string& name);

}  // namespace nPatchDownload
