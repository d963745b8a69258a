// Steps of the orchestrator that are not built on this host yet: results and
// sides to remove, root-file patching, the appliance check, patch lists and
// get. Each logs that it is not available and reports failure (never
// success); a step moves out of this file into its own source when it lands.
#include <string>

#include "KwPatchesCommon/nPatchDownload/CSoftwareRetrieval.h"
#include "KwPatchesCommon/nPatchDownload/IPatchEvent.h"

namespace nPatchDownload {

namespace {

const char kUnavailable[] = "Operation [%s] is not available on this host";

}  // namespace

#define KW_SW_UNAVAILABLE(name) m_event.Debug(name, kUnavailable, name)

// ---- Results and sides to remove

int CSoftwareRetrieval::GetRetrievalResult(const tRetrievalEntryMap&, const tRetrievalEntryMap&,
                                           const tRetrievalEntryMap&, tSideList&, tSideList&,
                                           tSideList&, tSideList&, tSideList&, tSideList&,
                                           std::map<std::string, tRetrievalEntry>&) {
  KW_SW_UNAVAILABLE("GetRetrievalResult");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::getRetrievalResult(ePatchTypeSupported, const tRetrievalEntryMap&,
                                           tSideList&, tSideList&) {
  KW_SW_UNAVAILABLE("getRetrievalResult");
  return kSwErrUnavailable;
}

KWInstallCommonUtils::IFolderStruct* CSoftwareRetrieval::GetLocalFolderStructBySide(
    const tRetrievalSide&, ePatchTypeSupported) {
  KW_SW_UNAVAILABLE("GetLocalFolderStructBySide");
  return nullptr;
}

void CSoftwareRetrieval::ShowResultInLogging(tSideList&, tSideList&, tSideList&, bool) {
  KW_SW_UNAVAILABLE("ShowResultInLogging");
}

void CSoftwareRetrieval::AppendSidesToRemove(tSideList&, tSideList&, tSideList&, tSideList&,
                                             tSideList&, tSideList&) {
  KW_SW_UNAVAILABLE("AppendSidesToRemove");
}

// Not available: answers true ("clients installed"), so that no feature-release
// folder is queued for deletion on its word.
bool CSoftwareRetrieval::IsSPAllowed(FullVersion, tSideList&, std::set<int>&, CompareType&,
                                     FullVersion) {
  EvDebug log(nullptr);
  log.Debug("IsSPAllowed", kUnavailable, "IsSPAllowed");
  return true;
}

bool CSoftwareRetrieval::GetLatestInstalledDVDForSP(FullVersion&, tSideList&) {
  EvDebug log(nullptr);
  log.Debug("GetLatestInstalledDVDForSP", kUnavailable, "GetLatestInstalledDVDForSP");
  return false;
}

void CSoftwareRetrieval::setSelectedUADetails(std::list<uint64_t> uaList, bool flag) {
  m_selectedUAList = uaList;
  m_selectedUAFlag = flag;
}

// ---- Root-file patching and media to keep

int CSoftwareRetrieval::DoRootFilesPatching(tSideList&, tSideList&, tSideList&, tSideList&,
                                            tSideList&, tSideList&) {
  KW_SW_UNAVAILABLE("DoRootFilesPatching");
  return kSwErrUnavailable;
}

// Not available: true, the answer of a data manager that cannot list the
// installed sides.
bool CSoftwareRetrieval::populateMediaToKeep(tSideList&, const std::string&, IPatchEvent& events,
                                             IPatchDataManager&) {
  events.Debug("populateMediaToKeep", kUnavailable, "populateMediaToKeep");
  return true;
}

// ---- Appliance check and stale files

int CSoftwareRetrieval::calculatePendingApplianceFiles(tApplianceFilesMap&) {
  KW_SW_UNAVAILABLE("calculatePendingApplianceFiles");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::calculatePendingWindowsOSPatchFiles(tApplianceFilesMap&) {
  KW_SW_UNAVAILABLE("calculatePendingWindowsOSPatchFiles");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::checkApplianceOSPatches(tApplianceFilesMap&, const std::set<std::string>&,
                                                const std::set<std::string>&) {
  KW_SW_UNAVAILABLE("checkApplianceOSPatches");
  return kSwErrUnavailable;
}

void CSoftwareRetrieval::generatePatchList(tApplianceFilesMap&, tApplianceFilesMap&, std::string,
                                           EvDebug& log) {
  log.Debug("generatePatchList", kUnavailable, "generatePatchList");
}

int CSoftwareRetrieval::cleanStaleLocalApplianceFiles(const std::set<std::string>&,
                                                      const std::string&) {
  KW_SW_UNAVAILABLE("cleanStaleLocalApplianceFiles");
  return kSwErrUnavailable;
}

void CSoftwareRetrieval::addToFailedAppliance(const tRetrievalSide&) {
  KW_SW_UNAVAILABLE("addToFailedAppliance");
}

int CSoftwareRetrieval::CommitAppliancePatches() {
  KW_SW_UNAVAILABLE("CommitAppliancePatches");
  return kSwErrUnavailable;
}

// ---- Appliance patch lists

int CSoftwareRetrieval::getPatchFilesList(const std::string&, const std::set<std::string>&,
                                          const std::set<std::string>&, tApplianceFilesMap&,
                                          const FullVersion&, EvDebug& log, bool) {
  log.Debug("getPatchFilesList", kUnavailable, "getPatchFilesList");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::getPatchFilesListBasedOnOS(const std::string&, const std::set<std::string>&,
                                                   const std::set<std::string>&,
                                                   tApplianceFilesMap&,
                                                   UpdatePatches::KWApplianceOSPatches&,
                                                   const FullVersion&, EvDebug& log) {
  log.Debug("getPatchFilesListBasedOnOS", kUnavailable, "getPatchFilesListBasedOnOS");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::getPatchFilesListBasedOnOSUpdInstall(
    const std::string&, const std::set<std::string>&, const std::set<std::string>&,
    tApplianceFilesMap&, UpdatePatches::KWApplianceOSPatches&, const FullVersion&, EvDebug& log) {
  log.Debug("getPatchFilesListBasedOnOSUpdInstall", kUnavailable,
            "getPatchFilesListBasedOnOSUpdInstall");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::getApplianceOSIdByName(const std::string&) {
  KW_SW_UNAVAILABLE("getApplianceOSIdByName");
  return 0;
}

// ---- UNIX appliance check, appliance get

int CSoftwareRetrieval::calculatePendingUnixOSPatchFiles(tKWApplainceFilesInfo&) {
  KW_SW_UNAVAILABLE("calculatePendingUnixOSPatchFiles");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::getOSAppliancePatches(tApplianceFilesMap&) {
  KW_SW_UNAVAILABLE("getOSAppliancePatches");
  return kSwErrUnavailable;
}

void CSoftwareRetrieval::addToFailedApplianceOS(std::string name, tRetrievalEntry& entry) {
  // Keeps the first failure of an OS, so that the result messages never
  // report a failed appliance as sound.
  m_failedApplianceOSes.insert(std::make_pair(name, entry));
}

int CSoftwareRetrieval::DownloadUnixApplianceConfigFiles(bool&) {
  KW_SW_UNAVAILABLE("DownloadUnixApplianceConfigFiles");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::DownloadUnixPlatformInfoConfigFile() {
  KW_SW_UNAVAILABLE("DownloadUnixPlatformInfoConfigFile");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::DownloadUnixApplianceConfigFiles_old() {
  KW_SW_UNAVAILABLE("DownloadUnixApplianceConfigFiles_old");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::downloadAllRepodataFiles(const std::set<std::string>&) {
  KW_SW_UNAVAILABLE("downloadAllRepodataFiles");
  return kSwErrUnavailable;
}

}  // namespace nPatchDownload
