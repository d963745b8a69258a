// What a source cache holds for a remote client: the checksummed lists of the
// client's releases and operating systems (with its packages, feature release
// and update-pack level), the additional-sync files and the appliance
// OS-patch files; and the loose updates that a remote cache fetches from the
// content delivery network.
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchNames.h"
#include "common/KwStringUtils.h"
#include "platform/CTqString.h"
#include "platform/KWInstallAccess.h"

namespace {

constexpr uint32_t kFeatureReleaseFilesField = UpdatePatches::FilesForOS::kFieldFeatureReleaseFiles;
constexpr uint32_t kLooseUpdateFilesField = UpdatePatches::FilesForOS::kFieldLooseUpdateFiles;
constexpr uint32_t kInstallerFilesField = UpdatePatches::FilesForOS::kFieldInstallerFiles;
constexpr uint32_t kMediaFilesField = UpdatePatches::FilesForOS::kFieldMediaFiles;
constexpr uint32_t kOsFilesField = UpdatePatches::FilesForRel::kFieldOsFiles;
constexpr uint32_t kApplianceFilesField = UpdatePatches::ApplianceFilesInfo::kFieldFiles;

}  // namespace

// ---------------------------------------------------------------------------
// One release and operating system

bool KWUpdateCache::GetCacheFilesFromXMLPerRelOS(std::string cachePath, int releaseId, int osId,
                                                 int binarySetId, _SPVersion* version,
                                                 std::vector<UpdatePatches::PackageDesc>& packages,
                                                 UpdatePatches::FilesForOS& osFiles,
                                                 bool installUpdatesJob,
                                                 std::string updatePackLevel) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetCacheFilesFromXMLPerRelOS]";
  logger.DebugJob(2, tag, job, "local cache directory is %s", cachePath.c_str());

  std::string folder;
  if (releaseId >= 16 && version != nullptr && NamesFeatureReleaseFolder(*version)) {
    logger.DebugJob(2, tag, job, "SPNumber is set in Release request to %s",
                    version->ToStr(false).c_str());
    folder = cachePath + GetCacheReleaseFolder(releaseId);
  } else {
    folder = cachePath;
    StripTrailingBackslash(folder);
    if (!EndsWith(folder, IsUnix(osId) ? "Unix" : "Windows", false))
      FindInstallUpdPathForOS(releaseId, osId, folder);
  }

  logger.DebugJob(10, tag, job, "Calculating checksum from directory [%s]", folder.c_str());
  _SPVersion scratch;
  _SPVersion& featureRelease = version != nullptr ? *version : scratch;
  std::vector<UpdatePatches::File> featureReleaseFiles, looseUpdateFiles, installerFiles;
  std::vector<UpdatePatches::BinaryV11> mediaFiles;
  if (!ReadCacheFilesPerRelOS(folder, releaseId, osId, binarySetId, featureRelease, packages,
                              featureReleaseFiles, looseUpdateFiles, installerFiles, mediaFiles,
                              installUpdatesJob, updatePackLevel)) {
    logger.DebugJob(
        1, tag, job,
        "Failed to get file-checksum list from SP, additional update and install files");
    return false;
  }
  logger.DebugJob(2, tag, job, "The media file list for Rel[%d] OSId[%d] now has [%zu] files.",
                  releaseId, osId, mediaFiles.size());
  if (releaseId <= 15) {
    kwcache::SetListField(osFiles, kFeatureReleaseFilesField, featureReleaseFiles);
    kwcache::SetListField(osFiles, kLooseUpdateFilesField, looseUpdateFiles);
    kwcache::SetListField(osFiles, kInstallerFilesField, installerFiles);
  }
  kwcache::SetListField(osFiles, kMediaFilesField, mediaFiles);
  return true;
}

bool KWUpdateCache::GetCacheFilesFromXMLPerRelOS(std::string cachePath, int releaseId, int osId,
                                                 int binarySetId, _SPVersion* version,
                                                 std::vector<UpdatePatches::PackageDesc>& packages,
                                                 std::vector<UpdatePatches::FilesForRel>& releases,
                                                 bool installUpdatesJob,
                                                 std::string updatePackLevel) {
  UpdatePatches::FilesForOS osFiles;
  if (!GetCacheFilesFromXMLPerRelOS(cachePath, releaseId, osId, binarySetId, version, packages,
                                    osFiles, installUpdatesJob, updatePackLevel))
    return false;
  std::vector<UpdatePatches::File> featureReleaseFiles, looseUpdateFiles, installerFiles;
  std::vector<UpdatePatches::BinaryV11> mediaFiles;
  kwcache::AppendFromList(osFiles.getFeatureReleaseFiles(), featureReleaseFiles);
  kwcache::AppendFromList(osFiles.getLooseUpdateFiles(), looseUpdateFiles);
  kwcache::AppendFromList(osFiles.getInstallerFiles(), installerFiles);
  kwcache::AppendFromList(osFiles.getMediaFiles(), mediaFiles);
  ConvertCacheFilesPerRelOS(releaseId, osId, &featureReleaseFiles, &looseUpdateFiles,
                            &installerFiles, &mediaFiles, &releases);
  return true;
}

// ---------------------------------------------------------------------------
// All releases and operating systems of a client

bool KWUpdateCache::GetCacheFilesFromXML(
    std::string cachePath, const std::vector<UpdatePatches::FilesForRel>& wanted,
    _SPVersion version, std::vector<UpdatePatches::PackageDesc>& packages,
    std::vector<UpdatePatches::FilesForRel>& result, std::string remoteClientName,
    std::string additionalSyncFolder, UpdatePatches::AdditionalSyncFilesList* additionalSync,
    bool installUpdatesJob, std::string text, KwApplianceFilesMap& applianceFiles,
    UpdatePatches::KWApplianceOSInfoList* applianceOSes, std::string updatePackLevel) {
  (void)version;
  (void)text;
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetCacheFilesFromXML]";
  UnixPath(cachePath);
  if (KWInstallAccess(cachePath.c_str(), 0) != 0) {
    logger.DebugJob(0, tag, job,
                    "Error: Local cache directory [%s] is not present. Please repopulate the cache",
                    cachePath.c_str());
    return false;
  }

  const int currentRelease = GetRelIdFromIndex(0);
  _SPVersion inForce;
  FullVersion highest(_SPVersion(-1));

  for (const UpdatePatches::FilesForRel& entry : wanted) {
    const int releaseId = static_cast<int>(entry.getReleaseId());
    UpdatePatches::FilesForRel out;
    out.setReleaseId(releaseId);
    if (releaseId == currentRelease) {
      logger.DebugJob(1, tag, job, "Checking if SPinfo is set");
      const UpdatePatches::SPVersion* sp = entry.getSpVersion();
      if (sp != nullptr) {
        logger.DebugJob(1, tag, job, "SPinfo is set");
        inForce =
            _SPVersion(static_cast<int>(sp->getMajor()), 0, static_cast<int>(sp->getTransaction()),
                       static_cast<int>(sp->getRevision()));
        out.setSpVersion(*sp);
        if (fillVersionInfo) {
          logger.DebugJob(2, tag, job, "Added SP folder info [%s] into the release file list",
                          entry.getSpFolderName().c_str());
          if (entry.isSetSpFolderName()) out.setSpFolderName(entry.getSpFolderName());
        }
        FullVersion candidate(inForce);
        if (candidate.Compare(highest, CT_FEATURE_RELEASE) > 0) {
          logger.DebugJob(2, tag, job, "Set highest FR to [%s]",
                          candidate.formatted_str(VFMT_FR_FOLDER).c_str());
          highest = candidate;
        }
      } else {
        logger.DebugJob(1, tag, job, "SPinfo is not set");
      }
    }

    std::vector<UpdatePatches::FilesForOS> requested;
    kwcache::AppendFromList(entry.getOsFiles(), requested);
    if (requested.empty()) {
      result.push_back(out);
      continue;
    }

    std::vector<UpdatePatches::FilesForOS> kept;
    for (const UpdatePatches::FilesForOS& os : requested) {
      const int osId = static_cast<int>(os.getOsId());
      std::vector<UpdatePatches::PackageDesc> osPackages;
      const std::vector<int64_t>* ids = os.getPackageIds();
      if (ids == nullptr || ids->empty()) {
        osPackages = packages;
        logger.DebugJob(10, tag, job, "Use remote client package of size [%zu]", osPackages.size());
      } else {
        for (int64_t id : *ids) {
          UpdatePatches::PackageDesc package;
          package.setPackageId(id);
          osPackages.push_back(package);
          packages.push_back(package);
          logger.DebugJob(10, tag, job, "Adding Rel[%d], OsId[%d], package Id[%d] into the list",
                          releaseId, osId, static_cast<int>(id));
        }
      }
      UpdatePatches::FilesForOS copy(os);
      if (!GetCacheFilesFromXMLPerRelOS(cachePath, releaseId, osId, 0, &inForce, osPackages, copy,
                                        installUpdatesJob, updatePackLevel)) {
        logger.DebugJob(1, tag, job,
                        "Failed to get cache files from xml for release id [%d] and os id [%d]",
                        releaseId, osId);
        return false;
      }
      const size_t media = kwcache::ListSize(copy.getMediaFiles());
      logger.DebugJob(2, tag, job, "Rel[%d], OsId[%d] has [%zu] files in the list", releaseId, osId,
                      media);
      const bool keep = releaseId >= 16 ? media != 0
                                        : (kwcache::ListSize(copy.getFeatureReleaseFiles()) != 0 ||
                                           kwcache::ListSize(copy.getInstallerFiles()) != 0 ||
                                           kwcache::ListSize(copy.getLooseUpdateFiles()) != 0);
      if (!keep) continue;
      if (ids != nullptr) copy.setPackageIds(*ids);
      kept.push_back(copy);
    }
    kwcache::SetListField(out, kOsFilesField, kept);
    result.push_back(out);
  }

  // Additional-sync files.
  if (additionalSync != nullptr && !additionalSyncFolder.empty()) {
    if (CalculateCheckSumForAdditionalSyncFiles(additionalSyncFolder, *additionalSync))
      logger.DebugJob(2, tag, job,
                      "Successfully calculated file checksums from addtional sync path [%s]",
                      additionalSyncFolder.c_str());
    else
      logger.DebugJob(0, tag, job,
                      "Failed to calculate file checksums from addtional sync path [%s]",
                      additionalSyncFolder.c_str());
  }

  // Appliance OS patches.
  const CNObjectList* infos = applianceOSes != nullptr ? applianceOSes->getOsInfos() : nullptr;
  if (infos != nullptr && !infos->empty()) {
    std::string applianceFolder = cachePath + "/KWAppliance";
    UnixPath(applianceFolder);
    std::string names;
    for (size_t i = 0; i < infos->size(); ++i) {
      const UpdatePatches::KWApplianceOSInfo* info = infos->at<UpdatePatches::KWApplianceOSInfo>(i);
      if (info != nullptr) names += info->getOsName() + ",";
    }
    StripTrailingChars(names, ',');
    logger.DebugJob(1, tag, job, "Getting appliance OS patche files for [%s]", names.c_str());
    if (KWInstallAccess(applianceFolder.c_str(), 0) != 0 ||
        IsFolderEmpty(applianceFolder.c_str())) {
      logger.DebugJob(1, tag, job, "Appliance folder [%s] does not exists or is empty",
                      applianceFolder.c_str());
      return true;
    }
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > extracted;
    if (!ExtractAppliancePatchesFromCache(applianceFolder, *applianceOSes, highest,
                                          remoteClientName, extracted)) {
      logger.DebugJob(1, tag, job, "Failed to get the appliance OS patch files for [%s]",
                      names.c_str());
      return false;
    }
    logger.DebugJob(1, tag, job, "Successfully got the appliance OS patch files for [%s]",
                    names.c_str());
    for (const auto& kind : extracted)
      kwcache::SetListField(applianceFiles[kind.first], kApplianceFilesField, kind.second);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Loose updates for the CDN download

bool KWUpdateCache::GetLooseUpdatesForAkamaiDownload(
    std::string folder, int osId, int binarySetId, const std::vector<int>& packageIds,
    _SPVersion featureRelease, std::vector<UpdatePatches::BinaryV11>& result) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "GetLooseUpdatesForAkamaiDownload";
  std::vector<UpdatePatches::PackageDesc> packages = kwcache::PackageDescs(packageIds);
  std::vector<UpdatePatches::File> scratch;
  std::vector<std::string> names;
  if (!GetLooseUpdateFilesCheckSumList(folder, osId, binarySetId, packages, scratch, &names)) {
    logger.DebugJob(0, tag, job, "Failed to calculate applicable updates list");
    return false;
  }
  const char* osNameText = GetOSNameFromId(osId);
  const std::string osName = osNameText != nullptr ? osNameText : "";
  bool hotfix = false;
  for (const std::string& name : names) {
    if (name.find("PreRelease") != std::string::npos) {
      logger.DebugJob(1, tag, job, "Skipping friendly update [%s] for Akamai download",
                      name.c_str());
      continue;
    }
    if (!hotfix && name.find("-HotFix-") != std::string::npos) hotfix = true;
    UpdatePatches::BinaryV11 entry;
    entry.setName(name + ".exe");
    entry.setChecksum(getChecksumFromFile(folder + "/" + name + "/updatesChecksum.txt"));
    entry.setOsIdText(CTqString::Format("{1}", osId).c_str());
    entry.setPath(hotfix ? osName + "/" + featureRelease.ToStr(true) + "/Updates/" + name + ".exe"
                         : osName + "/Updates/" + name + ".exe");
    result.push_back(entry);
  }
  return true;
}
