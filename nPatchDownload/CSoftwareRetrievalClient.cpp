// CSoftwareRetrievalClient: the policy of one release level (versions, sides,
// roots, folder templates, the job's temporary folder), a download client per
// version and kind, the UNIX appliance patch files asked for, and the status
// records of the level (filled by DownloadResultMessages.cpp).
#include "nPatchDownload/CSoftwareRetrievalClient.h"

#include <memory>
#include <new>

#include "nPatchDownload/ApplianceRecords.h"
#include "nPatchDownload/CDownloadClients.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/IPatchEvent.h"
#include "platform/CTqFile.h"
#include "platform/CTqString.h"
#include "platform/IFolderStruct.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwSafePath.h"

namespace nPatchDownload {

namespace {

// These two ids matter only to parsePolicy, which swaps the first for the second in its own OS
// set. The policy's SetOSes calls come before that swap and so get the unswapped ids, while the
// source map, the CU scan and the supported maps get 27.
const int kMac32 = 24;
const int kMac64 = 27;

}  // namespace

CSoftwareRetrievalClient::CSoftwareRetrievalClient(IPatchJobObject& job, IPatchEvent& events,
                                                   IPatchDataManager& dataManager,
                                                   CPolicyProvider& policy,
                                                   IFilesDependencyBuilder& dependencyBuilder,
                                                   IPatchThreadPool& checkFilePool,
                                                   IPatchThreadPool& getFilePool,
                                                   IMediaAccess& media, int& status)
    : CSoftwareRetrieval(job, events, dataManager, policy, dependencyBuilder, checkFilePool,
                         getFilePool, media, status) {}

CSoftwareRetrievalClient::~CSoftwareRetrievalClient() {
  // The path is set only once parsePolicy has made the folder, so an empty one means there is
  // nothing to remove.
  if (m_privateTempFolder.empty()) return;
  // The body runs before members and base class are destroyed, so the folder object and m_event
  // can still be used here. A failed removal is only logged, as a destructor has no result to
  // return.
  CTqError error = m_privateFolder.Remove();
  if (error.IsError())
    m_event.DebugLvl("~CSoftwareRetrievalClient", 1, "Could not remove [%s]: [%d:%s]",
                     m_privateTempFolder.c_str(), error.GetErrorCode(), error.AsString().c_str());
}

// The version is ignored: the templates are the same for each release level, and the caller fills
// in versions later through fillInFolderStructParams.
int CSoftwareRetrievalClient::getFolderDescriptionFiles(std::string& downloadCenter,
                                                        std::string& localCache,
                                                        const FullVersion&) {
  downloadCenter = KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false);
  // The flag is false for caller type 2 and true for any other type.
  localCache = KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(
      m_policy.GetCallerType() != 2);
  return 0;
}

// The order of steps matters. The media root must be set before getLatestServicePackDownloaded,
// which gives up on an empty one, and the cache template before processExistingCUs, which opens
// the folder structure with it. initializeMembers later reads the templates, the candidate version
// and the two earlier versions found here, so it has to run after this method.
int CSoftwareRetrievalClient::parsePolicy(tVersionSidesMap& packages, tVersionSidesMap& updates,
                                          tVersionSidesMap& cuPacks) {
  const char* tag = "parsePolicy";
  m_policy.GetSupportedPackages(packages);
  m_policy.GetSupportedCUPacks(cuPacks);
  m_policy.GetSupportedUpdates(updates);

  CMediaConfiguration configuration = m_mediaAccess.GetMediaConfiguration();
  m_cacheRoot = configuration.GetLocalCache();
  m_mediaRoot = m_cacheRoot + "/" + "KWMedia" + "/" + "11.0.0";

  std::map<int, std::set<int> > packageIds;
  m_policy.GetPackagesIds(packageIds);
  std::set<int> oses;
  m_policy.GetSupportedOSes(kPatchTypePackages, oses);

  FullVersion servicePack;
  m_policy.GetSpecificServicePack(servicePack);
  // The candidate is read back below and again in initializeMembers and setDownloadMediaStatus, so
  // it has to be set before any of them asks for it.
  m_policy.SetCandidateVersion(servicePack);
  m_policy.SetOSes(kPatchTypePackages, oses);
  m_policy.SetOSes(kPatchTypeCUPacks, oses);
  m_policy.SetOSes(kPatchTypeUpdates, oses);

  // With 30 at position 2 the Windows root becomes "KWMedia/11.0.0/BUILD80/SP30DVD/Windows". Both
  // roots are relative, unlike m_mediaRoot, which starts with the local cache.
  const std::string spNumber = std::to_string(servicePack.Get(2));
  m_winVersionRoot = "KWMedia/11.0.0/BUILD80/SP" + spNumber + "DVD/Windows";
  m_unixVersionRoot = "KWMedia/11.0.0/BUILD80/SP" + spNumber + "DVD/Unix";
  m_event.DebugLvl(tag, 8, "Win version root is [%s], Unix version root is [%s]",
                   m_winVersionRoot.c_str(), m_unixVersionRoot.c_str());

  getFolderDescriptionFiles(m_downloadCenterTemplate, m_localCacheTemplate, servicePack);

  // A set of {24, 30} becomes {27, 30}. If 27 is already there the insert changes nothing, so the
  // OS is not handled twice.
  if (oses.count(kMac32) != 0) {
    m_event.Debug(tag, "Replacing 32bit MAC with 64bit one for download");
    oses.erase(kMac32);
    oses.insert(kMac64);
  }

  std::map<int, std::string> sourceRoots;
  int result = generateSourceMapForDownload(oses, sourceRoots);
  if (result != 0) return result;
  m_policy.PopulateSourceRoots(sourceRoots);

  FullVersion found;
  // The member changes only when an earlier release was found. For caller type 3 the call also
  // queues service pack folders that are no longer needed for deletion.
  if (getLatestServicePackDownloaded(servicePack, found)) m_latestSPDownloaded = found;

  const FullVersion candidate = m_policy.GetCandidateVersion();
  // Besides queuing old CU folders for caller type 3, this sets m_closestLowerCU, from which
  // initializeMembers fills previousMRLocalCache. With candidate CU 15 and folders 5, 12 and 15 in
  // the cache, the closest lower one is 12.
  for (int osId : oses) processExistingCUs(osId, candidate);

  if (!sourceRoots.empty()) generateSupportedMap(candidate, packageIds, oses, packages);
  // Position 8 holds the CU number. At 0 there is no pack to look for, and cuPacks stays as the
  // policy filled it.
  if (candidate.Get(8) > 0)
    generateSupportedMap(candidate, packageIds, oses, cuPacks);
  else
    m_event.Debug(tag, "No CU number found, skipping Maintenance Release");
  generateSupportedMap(candidate, packageIds, oses, updates);

  // A private temporary folder for this job, below the instance's
  // "DownloadSoftware" folder (never a fixed folder that another job may be
  // using, never removed while another job's folder is in it).
  std::string parent;
  // The new folder is made through this handle to its parent; the parent's path serves only the
  // log message.
  kwfolder::Folder held;
  const std::string instance = KWPI_Focus::getFocus();
  result = CPatchInstallCommon::CreateTempFolder(instance + "/" + "DownloadSoftware", parent, held,
                                                 *m_event.GetEvDebug(), false);
  if (result != 0) return result;
  // Job id 42 gives the name part "job42.".
  if (!m_privateFolder.Make(held, "job" + std::to_string(m_jobObject.GetJobId()) + ".")) {
    m_event.Debug(tag, "Failed to create a temporary folder below [%s]", parent.c_str());
    return kSwErrNotFound;
  }
  // Stored only after Make succeeded, because the destructor takes a non-empty path as the sign
  // that a folder exists.
  m_privateTempFolder = m_privateFolder.Path();
  m_policy.SetTempFolderPath(m_privateTempFolder, false);
  return 0;
}

int CSoftwareRetrievalClient::initializeMembers(ePatchTypeSupported kind,
                                                const tVersionSidesMap& versions) {
  const char* tag = "initializeMembers";
  tRetrievalMap& retrievals = getSupportedRetrievals(kind);
  // Allocation here does not throw, so a null pointer is turned into an error code, as it is for
  // the clients below.
  std::unique_ptr<tFolderStructParamWrapper> wrapper =
      kw::MakeUniqueNoThrow<tFolderStructParamWrapper>();
  if (!wrapper) return static_cast<int>(0x80000001);
  // The four layouts differ in version, template and root: three lie in the local cache, while the
  // download center's starts from the server name.
  IComponentsRetrieval::fillInFolderStructParams(
      wrapper->currentLocalCache, m_policy.GetCandidateVersion(), m_localCacheTemplate,
      m_mediaAccess.GetMediaConfiguration().GetLocalCache(), "/");
  IComponentsRetrieval::fillInFolderStructParams(
      wrapper->latestSPLocalCache, m_latestSPDownloaded, m_localCacheTemplate,
      m_mediaAccess.GetMediaConfiguration().GetLocalCache(), "/");
  IComponentsRetrieval::fillInFolderStructParams(
      wrapper->downloadCenter, m_policy.GetCandidateVersion(), m_downloadCenterTemplate,
      m_mediaAccess.GetMediaConfiguration().GetServerName(), "/");
  IComponentsRetrieval::fillInFolderStructParams(
      wrapper->previousMRLocalCache, m_closestLowerCU, m_localCacheTemplate,
      m_mediaAccess.GetMediaConfiguration().GetLocalCache(), "/");

  m_event.DebugLvl(tag, 1, "Supported Version of %s to %s: ", getComponentsType(kind),
                   m_policy.IsCopy() ? "Copy" : "Download");
  int status = 0;
  for (const auto& versionSides : versions) {
    // The cast drops const without copying, so a write through this reference would change the
    // caller's map.
    std::set<tRetrievalSide>& sides = const_cast<std::set<tRetrievalSide>&>(versionSides.second);
    tComponentsParams params(m_jobObject, m_event, m_dependencyBuilder, m_checkFilePool,
                             m_getFilePool, versionSides.first, sides, *wrapper, m_dataManager,
                             m_policy);
    // A kind without a case leaves this null and takes the same exit as a failed allocation.
    std::shared_ptr<IComponentsRetrieval> made;
    switch (kind) {
      case kPatchTypePackages:
        made = kw::MakeUniqueNoThrow<CPackagesDownloadClient>(params, status);
        break;
      case kPatchTypeUpdates:
        made = kw::MakeUniqueNoThrow<CUpdatesDownloadClient>(params, status);
        break;
      case kPatchTypeCUPacks:
        made = kw::MakeUniqueNoThrow<CCumulativePackDownloadClient>(params, status);
        break;
      default:
        break;
    }
    // An earlier client for the same version is replaced. The new one is stored before status is
    // checked, so after an error it and those made before it stay in the map.
    retrievals[versionSides.first] = made;
    if (!retrievals[versionSides.first]) {
      m_event.Debug(tag, "Failed to allocate memory");
      return static_cast<int>(0x80000001);
    }
    if (status != 0) return status;
    m_event.DebugLvl(tag, 1, "           [%s]", versionSides.first.formatted_str(6).c_str());
    for (const tRetrievalSide& side : versionSides.second)
      m_event.DebugLvl(tag, 1, "\t\t\t\tOS: [%s]",
                       CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false));
  }
  return status;
}

int CSoftwareRetrievalClient::getAllUnixAppOSPatchesRequired(tKWApplainceFilesInfo& files) {
  UpdatePatches::ApplianceFilesInfo requested;
  m_dataManager.GetUnixApplFiles(&requested);
  const CNObjectList* list = requested.getFiles();
  // With nothing requested, files is left untouched and gets no appliance entry.
  if (list == nullptr || list->empty()) return 0;
  tRetrievalEntry& entry = files.osFiles[kUnixApplianceOSName];
  // Starting from a fresh entry keeps a repeated call from listing files twice.
  entry = tRetrievalEntry();
  for (size_t i = 0; i < list->size(); ++i) {
    const auto* file = list->at<UpdatePatches::File>(i);
    // Entries without a usable name are skipped, since the name becomes the relative path.
    if (file == nullptr || !file->isSetName() || file->getName().empty()) continue;
    m_event.DebugLvl("getAllUnixAppOSPatchesRequired", 2, "Adding file [%s] to OS patch files",
                     file->getName().c_str());
    UpdatePatches::BinaryV11 binary;
    binary.setRelativePath(file->getName());
    binary.setChecksum(file->getChecksum());
    entry.m_retrievedFiles.push_back(binary);
  }
  return 0;
}

int CSoftwareRetrievalClient::setInvalidAndSuccessfullSides(
    UpdatePatches::AkamaiDownloadResp& record, UpdatePatches::SPVersion& servicePack,
    tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks, tRetrievalEntryMap& updates,
    tApplianceFilesMap& appliance) {
  return FillCheckPhaseRecord(record, servicePack, packages, cuPacks, updates,
                              ApplianceOutcomesOf(appliance));
}

void CSoftwareRetrievalClient::setInvalidAndSuccessfullSidesFromMap(CNObjectList& osConfigs,
                                                                    tRetrievalEntryMap& entries) {
  // The namespace qualifier is required: unqualified, the name would find this member first and
  // the call would recurse without end.
  nPatchDownload::setInvalidAndSuccessfullSidesFromMap(osConfigs, entries);
}

int CSoftwareRetrievalClient::setDownloadMediaStatus(UpdatePatches::AkamaiDownloadResp& record,
                                                     UpdatePatches::AkamaiDownloadReq& request,
                                                     int& failedKindsMask) {
  // The candidate version comes from the policy, so parsePolicy must have set it before this
  // record is filled.
  return FillResultRecord(record, request, failedKindsMask, m_osRetrievalStatus,
                          m_failedApplianceOSes, m_policy.GetCandidateVersion(), m_event);
}

}  // namespace nPatchDownload
