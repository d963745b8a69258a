// The orchestrator's results, sides to remove, root-file patching and media to
// keep, on the result functions (RetrievalResults).
#include "nPatchDownload/CSoftwareRetrieval.h"
#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/RetrievalResults.h"
#include "platform/IFolderStruct.h"

namespace nPatchDownload {

// Sorts the outcome of a retrieval run into success and failure lists for packages, CU packs and
// updates. GetRetrievalResult fills the six lists kind by kind through getRetrievalResult, lets
// the update retrievals add sides under a copy policy, and only then has the lists reconciled and
// logged. During collection a callback to GetLocalFolderStructBySide finds the local cache of a
// side's version. The other methods hand the orchestrator's stored state, such as its sides to
// remove and OS retrieval status, to the functions in results.
int CSoftwareRetrieval::GetRetrievalResult(
    const tRetrievalEntryMap& packages, const tRetrievalEntryMap& cuPacks,
    const tRetrievalEntryMap& updates, tSideList& packagesSuccess, tSideList& packagesFailed,
    tSideList& cuPacksSuccess, tSideList& cuPacksFailed, tSideList& updatesSuccess,
    tSideList& updatesFailed, std::map<std::string, tRetrievalEntry>& failedApplianceOSes) {
  results::tResultLists lists(packagesSuccess, packagesFailed, cuPacksSuccess, cuPacksFailed,
                              updatesSuccess, updatesFailed);
  // Whatever the caller's lists held is dropped before the first step that can fail, so an early
  // return never leaves entries of a previous call in them.
  for (tSideList* list : {&packagesSuccess, &packagesFailed, &cuPacksSuccess, &cuPacksFailed,
                          &updatesSuccess, &updatesFailed})
    list->clear();
  // The first kind that fails ends the call with its code. If CU packs fail, for instance, the
  // package lists stay filled, the update lists stay empty, and neither reconciliation nor logging
  // takes place.
  int rc = getRetrievalResult(kPatchTypePackages, packages, packagesSuccess, packagesFailed);
  if (rc != 0) return rc;
  rc = getRetrievalResult(kPatchTypeCUPacks, cuPacks, cuPacksSuccess, cuPacksFailed);
  if (rc != 0) return rc;
  rc = getRetrievalResult(kPatchTypeUpdates, updates, updatesSuccess, updatesFailed);
  if (rc != 0) return rc;
  // Assigned only after all three kinds were collected; on an early return the caller's map keeps
  // its old content.
  failedApplianceOSes = m_failedApplianceOSes;
  // These sides must be in updatesSuccess before the reconciliation below, otherwise they would
  // bypass it. Map entries without a retrieval object are skipped.
  if (m_policy.IsCopy())
    for (auto& retrieval : m_updatesRetrievals)
      if (retrieval.second) retrieval.second->GetAdditionalSides(updatesSuccess);
  results::ReconcileResultLists(lists, m_event);
  EvDebug* log = m_event.GetEvDebug();
  // The lists are shown after reconciliation and only from debug level 2 up; the last argument is
  // true for the success lists and false for the failed ones.
  if (log != nullptr && log->GetDebugLevel() > 1) {
    m_event.Debug("GetRetrievalResult", "Initial media status:");
    ShowResultInLogging(packagesSuccess, cuPacksSuccess, updatesSuccess, true);
    ShowResultInLogging(packagesFailed, cuPacksFailed, updatesFailed, false);
  }
  return 0;
}

// Binds one kind of patch to the shared collector. The lambda captures kind because the collector
// passes only a side, while the folder lookup also needs to know which retrieval map to search.
int CSoftwareRetrieval::getRetrievalResult(ePatchTypeSupported kind,
                                           const tRetrievalEntryMap& entries, tSideList& success,
                                           tSideList& failed) {
  return results::CollectKindResult(
      getComponentsType(kind), entries, success, failed, m_osRetrievalStatus,
      [this, kind](const tRetrievalSide& side) { return GetLocalFolderStructBySide(side, kind); },
      m_failedApplianceSides, m_event);
}

KWInstallCommonUtils::IFolderStruct* CSoftwareRetrieval::GetLocalFolderStructBySide(
    const tRetrievalSide& side, ePatchTypeSupported kind) {
  tRetrievalMap& retrievals = getSupportedRetrievals(kind);
  auto it = retrievals.find(side.version);
  // Only the version is the key; the OS id merely appears in the message. A version that is absent
  // and one whose retrieval pointer is null are treated alike, and the caller gets nullptr.
  if (it == retrievals.end() || !it->second) {
    m_event.Debug(
        "GetLocalFolderStructBySide", "Failed to find [%s:%s] in retrieval map",
        side.version.formatted_str(VFMT_TOKEN).c_str(),
        CPatchInstallCommon::GetUpdateOSNameFromID(static_cast<unsigned>(side.osId), false));
    return nullptr;
  }
  return it->second->GetFolderStructWrapper().currentLocalCache;
}

void CSoftwareRetrieval::ShowResultInLogging(tSideList& packages, tSideList& cuPacks,
                                             tSideList& updates, bool toAdd) {
  results::ShowResultInLogging(packages, cuPacks, updates, toAdd, m_event);
}

void CSoftwareRetrieval::AppendSidesToRemove(tSideList& packagesSuccess, tSideList& packagesFailed,
                                             tSideList& cuPacksSuccess, tSideList& cuPacksFailed,
                                             tSideList& updatesSuccess, tSideList& updatesFailed) {
  results::tResultLists lists(packagesSuccess, packagesFailed, cuPacksSuccess, cuPacksFailed,
                              updatesSuccess, updatesFailed);
  results::AppendSidesToRemove(m_sidesToRemove, lists, m_event);
}

bool CSoftwareRetrieval::IsSPAllowed(FullVersion release, tSideList& installed,
                                     std::set<int>& osIds, CompareType& compareType,
                                     FullVersion mainhostRelease) {
  return results::IsSPAllowed(release, installed, osIds, compareType, mainhostRelease);
}

bool CSoftwareRetrieval::GetLatestInstalledDVDForSP(FullVersion& candidate, tSideList& installed) {
  return results::GetLatestInstalledDVDForSP(candidate, installed);
}

// Replaces the earlier selection as a whole; nothing is merged with it.
void CSoftwareRetrieval::setSelectedUADetails(std::list<uint64_t> uaList, bool flag) {
  m_selectedUAList = uaList;
  m_selectedUAFlag = flag;
}

int CSoftwareRetrieval::DoRootFilesPatching(tSideList& packagesSuccess, tSideList& cuPacksSuccess,
                                            tSideList& updatesSuccess, tSideList& packagesFailed,
                                            tSideList& cuPacksFailed, tSideList& updatesFailed) {
  // This method takes the three success lists first and then the three failed ones, while
  // tResultLists alternates success and failed for each kind. The lists share one type, so the
  // compiler would not notice a mix-up here.
  results::tResultLists lists(packagesSuccess, packagesFailed, cuPacksSuccess, cuPacksFailed,
                              updatesSuccess, updatesFailed);
  std::vector<std::shared_ptr<IComponentsRetrieval>> packs;
  std::vector<std::shared_ptr<IComponentsRetrieval>> updates;
  // Only the retrieval objects are passed on, in the order of their map keys. The copied shared
  // pointers keep them alive for the duration of the call.
  for (const auto& r : m_cuPackRetrievals) packs.push_back(r.second);
  for (const auto& r : m_updatesRetrievals) updates.push_back(r.second);
  return results::DoRootFilesPatching(lists, packs, updates, m_osRetrievalStatus, m_event);
}

bool CSoftwareRetrieval::populateMediaToKeep(tSideList& mediaToKeep, const std::string& mediaRoot,
                                             IPatchEvent& events, IPatchDataManager& dataManager) {
  return results::populateMediaToKeep(mediaToKeep, mediaRoot, events, dataManager);
}

}  // namespace nPatchDownload
