// The outcome of one release level in the form the download job reports and
// patches by: per retrieval kind a list of the sides that succeeded and a list
// of the sides that failed (each side with the reader of its local-cache
// copy, borrowed), the result code per operating system, the reconciliation
// of the six lists, the sides queued for removal, root-file patching per
// successful side and the version tests of the cache housekeeping.
//
// The orchestrator's members call these with its own state; the functions
// keep none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "platform/FullVersion.h"

namespace nPatchDownload {

class IPatchDataManager;

namespace results {

constexpr int kErrNoRetrieval = static_cast<int>(0x8000000F);
constexpr int kErrGetIncomplete = static_cast<int>(0x8000001F);

// The six result lists of a release level (the caller's).
struct tResultLists {
  tResultLists(tSideFolderStructMap& pkgOk, tSideFolderStructMap& pkgFailed,
               tSideFolderStructMap& cuOk, tSideFolderStructMap& cuFailed,
               tSideFolderStructMap& updOk, tSideFolderStructMap& updFailed)
      : packagesOk(pkgOk),
        packagesFailed(pkgFailed),
        packsOk(cuOk),
        packsFailed(cuFailed),
        updatesOk(updOk),
        updatesFailed(updFailed) {}

  tSideFolderStructMap& packagesOk;
  tSideFolderStructMap& packagesFailed;
  tSideFolderStructMap& packsOk;  // maintenance releases
  tSideFolderStructMap& packsFailed;
  tSideFolderStructMap& updatesOk;
  tSideFolderStructMap& updatesFailed;
};

// "<version>:<OS name>," per side (version in the given format).
std::string SidesText(const tSideFolderStructMap& sides, int format);

// One kind's entries into its success and failed lists and the per-OS codes.
// readerOf gives the side's local-cache reader, null when the kind has no
// retrieval object for the side's version (then 0x8000000F at once). The
// failed appliance sides join the failed list.
int CollectKindResult(
    const char* kindName, const tRetrievalEntryMap& entries, tSideFolderStructMap& ok,
    tSideFolderStructMap& failed, std::map<int, int>& osStatus,
    const std::function<KWInstallCommonUtils::IFolderStruct*(const tRetrievalSide&)>& readerOf,
    const tSideFolderStructMap& failedApplianceSides, IPatchEvent& events);

// The six reconciliation passes (success lists first, then failed lists).
void ReconcileResultLists(tResultLists& lists, IPatchEvent& events);

// "Packages/Maintenance Releases/Updates to add|delete: [...]".
void ShowResultInLogging(const tSideFolderStructMap& packages, const tSideFolderStructMap& packs,
                         const tSideFolderStructMap& updates, bool add, IPatchEvent& events);

// The sides queued for removal into the failed lists, kind by kind.
void AppendSidesToRemove(const tSideFolderStructMap& sidesToRemove, tResultLists& lists,
                         IPatchEvent& events);

// Whether clients run the release (see the cache housekeeping).
bool IsSPAllowed(FullVersion release, const tSideFolderStructMap& installed, std::set<int>& osIds,
                 CompareType& type, FullVersion mainhostRelease);
bool GetLatestInstalledDVDForSP(FullVersion& candidate, const tSideFolderStructMap& installed);

// Root-file patching: every successful side of the maintenance releases (or,
// when none succeeded, of the updates) patched by each retrieval object of
// that kind (patchers, in version order); a side whose patching fails moves
// to every failed list and leaves every success list. Always 0.
int DoRootFilesPatching(tResultLists& lists,
                        const std::vector<std::shared_ptr<IComponentsRetrieval> >& packPatchers,
                        const std::vector<std::shared_ptr<IComponentsRetrieval> >& updatePatchers,
                        std::map<int, int>& osStatus, IPatchEvent& events);

// One local-cache reader per installed side the data manager reports; true
// when the data manager fails.
bool populateMediaToKeep(tSideFolderStructMap& mediaToKeep, const std::string& mediaRoot,
                         IPatchEvent& events, IPatchDataManager& dataManager);

}  // namespace results
}  // namespace nPatchDownload
