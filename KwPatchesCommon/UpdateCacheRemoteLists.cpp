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
    kwcache::SetListField(osFiles, kwcache::kFeatureReleaseFilesField,
                          std::move(featureReleaseFiles));
    kwcache::SetListField(osFiles, kwcache::kLooseUpdateFilesField, std::move(looseUpdateFiles));
    kwcache::SetListField(osFiles, kwcache::kInstallerFilesField, std::move(installerFiles));
  }
  kwcache::SetListField(osFiles, kwcache::kMediaFilesField, std::move(mediaFiles));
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

namespace {

// The wanted releases being read: the operation, the cache, the client's
// packages, the kind of job, the feature release in force (the one the
// current release names, kept for the releases after it) and the highest
// feature release named.
struct WantedReading {
  const kwcache::CacheOp& op;
  const std::string& cachePath;
  std::vector<UpdatePatches::PackageDesc>& packages;
  bool installUpdatesJob;
  const std::string& updatePackLevel;
  _SPVersion inForce;
  FullVersion highest;
};

// Takes the feature release that the wanted entry of the current release
// names (when it names one) into out and into the releases in force.
void TakeFeatureRelease(WantedReading& w, const UpdatePatches::FilesForRel& entry,
                        UpdatePatches::FilesForRel& out) {
  EvEvent& logger = w.op.logger;
  logger.DebugJob(1, w.op.tag, w.op.job, "Checking if SPinfo is set");
  const UpdatePatches::SPVersion* sp = entry.getSpVersion();
  if (sp == nullptr) {
    logger.DebugJob(1, w.op.tag, w.op.job, "SPinfo is not set");
    return;
  }
  logger.DebugJob(1, w.op.tag, w.op.job, "SPinfo is set");
  w.inForce =
      _SPVersion(static_cast<int>(sp->getMajor()), 0, static_cast<int>(sp->getTransaction()),
                 static_cast<int>(sp->getRevision()));
  out.setSpVersion(*sp);
  if (w.op.cache.GetFillVersionInfo()) {
    logger.DebugJob(2, w.op.tag, w.op.job, "Added SP folder info [%s] into the release file list",
                    entry.getSpFolderName().c_str());
    if (entry.isSetSpFolderName()) out.setSpFolderName(entry.getSpFolderName());
  }
  FullVersion candidate(w.inForce);
  if (candidate.Compare(w.highest, CT_FEATURE_RELEASE) > 0) {
    logger.DebugJob(2, w.op.tag, w.op.job, "Set highest FR to [%s]",
                    candidate.formatted_str(VFMT_FR_FOLDER).c_str());
    w.highest = candidate;
  }
}

// The packages of one wanted OS: those its entry names (added to the
// client's list as well), else the client's.
std::vector<UpdatePatches::PackageDesc> WantedOsPackages(WantedReading& w,
                                                         const UpdatePatches::FilesForOS& os,
                                                         int releaseId, int osId) {
  std::vector<UpdatePatches::PackageDesc> osPackages;
  const std::vector<int64_t>* ids = os.getPackageIds();
  if (ids == nullptr || ids->empty()) {
    osPackages = w.packages;
    w.op.logger.DebugJob(10, w.op.tag, w.op.job, "Use remote client package of size [%zu]",
                         osPackages.size());
    return osPackages;
  }
  for (int64_t id : *ids) {
    UpdatePatches::PackageDesc package;
    package.setPackageId(id);
    osPackages.push_back(package);
    w.packages.push_back(package);
    w.op.logger.DebugJob(10, w.op.tag, w.op.job,
                         "Adding Rel[%d], OsId[%d], package Id[%d] into the list", releaseId, osId,
                         static_cast<int>(id));
  }
  return osPackages;
}

// Reads the lists of one wanted OS into a copy of its entry and adds the copy
// to kept when it has files; false when the lists cannot be read.
bool ReadWantedOs(WantedReading& w, int releaseId, const UpdatePatches::FilesForOS& os,
                  std::vector<UpdatePatches::FilesForOS>& kept) {
  const int osId = static_cast<int>(os.getOsId());
  std::vector<UpdatePatches::PackageDesc> osPackages = WantedOsPackages(w, os, releaseId, osId);
  UpdatePatches::FilesForOS copy(os);
  if (!w.op.cache.GetCacheFilesFromXMLPerRelOS(w.cachePath, releaseId, osId, 0, &w.inForce,
                                               osPackages, copy, w.installUpdatesJob,
                                               w.updatePackLevel)) {
    w.op.logger.DebugJob(1, w.op.tag, w.op.job,
                         "Failed to get cache files from xml for release id [%d] and os id [%d]",
                         releaseId, osId);
    return false;
  }
  const size_t media = kwcache::ListSize(copy.getMediaFiles());
  w.op.logger.DebugJob(2, w.op.tag, w.op.job, "Rel[%d], OsId[%d] has [%zu] files in the list",
                       releaseId, osId, media);
  const bool keep = releaseId >= 16 ? media != 0
                                    : (kwcache::ListSize(copy.getFeatureReleaseFiles()) != 0 ||
                                       kwcache::ListSize(copy.getInstallerFiles()) != 0 ||
                                       kwcache::ListSize(copy.getLooseUpdateFiles()) != 0);
  if (!keep) return true;
  if (os.getPackageIds() != nullptr) copy.setPackageIds(*os.getPackageIds());
  kept.push_back(copy);
  return true;
}

// Adds the release of one wanted entry to result, with the lists of those of
// its OSes that have files; false when a list cannot be read.
bool ReadWantedRelease(WantedReading& w, const UpdatePatches::FilesForRel& entry,
                       int currentRelease, std::vector<UpdatePatches::FilesForRel>& result) {
  const int releaseId = static_cast<int>(entry.getReleaseId());
  UpdatePatches::FilesForRel out;
  out.setReleaseId(releaseId);
  if (releaseId == currentRelease) TakeFeatureRelease(w, entry, out);

  std::vector<UpdatePatches::FilesForOS> requested;
  kwcache::AppendFromList(entry.getOsFiles(), requested);
  if (requested.empty()) {
    result.push_back(out);
    return true;
  }
  std::vector<UpdatePatches::FilesForOS> kept;
  for (const UpdatePatches::FilesForOS& os : requested)
    if (!ReadWantedOs(w, releaseId, os, kept)) return false;
  kwcache::SetListField(out, kwcache::kOsFilesField, std::move(kept));
  result.push_back(std::move(out));
  return true;
}

// Checksums of the additional-sync files, when a list and its folder are given.
void ReadAdditionalSyncFiles(const kwcache::CacheOp& op, const std::string& folder,
                             UpdatePatches::AdditionalSyncFilesList* list) {
  if (list == nullptr || folder.empty()) return;
  if (op.cache.CalculateCheckSumForAdditionalSyncFiles(folder, *list))
    op.logger.DebugJob(2, op.tag, op.job,
                       "Successfully calculated file checksums from addtional sync path [%s]",
                       folder.c_str());
  else
    op.logger.DebugJob(0, op.tag, op.job,
                       "Failed to calculate file checksums from addtional sync path [%s]",
                       folder.c_str());
}

// The appliance OS names of the entries, separated by commas.
std::string ApplianceOsNames(const CNObjectList& infos) {
  std::string names;
  for (size_t i = 0; i < infos.size(); ++i) {
    const UpdatePatches::KWApplianceOSInfo* info = infos.at<UpdatePatches::KWApplianceOSInfo>(i);
    if (info != nullptr) names += info->getOsName() + ",";
  }
  StripTrailingChars(names, ',');
  return names;
}

// The appliance OS-patch files of the client's appliance OSes (when it has
// any), by kind; true with nothing read when the appliance folder is missing
// or empty, false when the files cannot be listed.
bool ReadAppliancePatches(const kwcache::CacheOp& op, const std::string& cachePath,
                          UpdatePatches::KWApplianceOSInfoList* applianceOSes,
                          const FullVersion& highest, const std::string& remoteClientName,
                          KwApplianceFilesMap& applianceFiles,
                          const KwWindowsApplianceReader& readWindowsConfig) {
  const CNObjectList* infos = applianceOSes != nullptr ? applianceOSes->getOsInfos() : nullptr;
  if (infos == nullptr || infos->empty()) return true;
  std::string applianceFolder = cachePath + "/KWAppliance";
  UnixPath(applianceFolder);
  const std::string names = ApplianceOsNames(*infos);
  op.logger.DebugJob(1, op.tag, op.job, "Getting appliance OS patche files for [%s]",
                     names.c_str());
  // The appliance folder is reached once below the cache (the root the
  // reader holds, else the cache path taken hold of here), looked at and
  // listed from that handle: a link leading out of the cache is said and
  // fails the listing.
  std::string root = cachePath;
  const KWUpdateCache::RootOfRoad road(op.cache, root,
                                       KWUpdateCache::RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder appliance;
  const CTqError reached = op.cache.ReachBelowCache(applianceFolder, kwfolder::kNone, appliance);
  if (op.cache.SayRefusal(op.tag, reached)) {
    op.logger.DebugJob(1, op.tag, op.job, "Failed to get the appliance OS patch files for [%s]",
                       names.c_str());
    return false;
  }
  std::vector<std::string> entries;
  if (reached.IsError() || (appliance.List(entries).IsSuccess() && entries.empty())) {
    op.logger.DebugJob(1, op.tag, op.job, "Appliance folder [%s] does not exists or is empty",
                       applianceFolder.c_str());
    return true;
  }
  std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > extracted;
  if (!ExtractAppliancePatchesFrom(reached, appliance, applianceFolder, *applianceOSes, highest,
                                   remoteClientName, extracted, readWindowsConfig)) {
    op.logger.DebugJob(1, op.tag, op.job, "Failed to get the appliance OS patch files for [%s]",
                       names.c_str());
    return false;
  }
  op.logger.DebugJob(1, op.tag, op.job, "Successfully got the appliance OS patch files for [%s]",
                     names.c_str());
  for (auto& kind : extracted)
    kwcache::SetListField(applianceFiles[kind.first], kApplianceFilesField, std::move(kind.second));
  return true;
}

}  // namespace

bool KWUpdateCache::GetCacheFilesFromXML(
    std::string cachePath, const std::vector<UpdatePatches::FilesForRel>& wanted,
    _SPVersion version, std::vector<UpdatePatches::PackageDesc>& packages,
    std::vector<UpdatePatches::FilesForRel>& result, std::string remoteClientName,
    std::string additionalSyncFolder, UpdatePatches::AdditionalSyncFilesList* additionalSync,
    bool installUpdatesJob, std::string text, KwApplianceFilesMap& applianceFiles,
    UpdatePatches::KWApplianceOSInfoList* applianceOSes, std::string updatePackLevel,
    const KwWindowsApplianceReader& readWindowsConfig) {
  (void)version;
  (void)text;
  const kwcache::CacheOp op{*this, logger, static_cast<long long>(jobId), "[GetCacheFilesFromXML]"};
  UnixPath(cachePath);
  if (KWInstallAccess(cachePath.c_str(), 0) != 0) {
    logger.DebugJob(0, op.tag, op.job,
                    "Error: Local cache directory [%s] is not present. Please repopulate the cache",
                    cachePath.c_str());
    return false;
  }

  const int currentRelease = GetRelIdFromIndex(0);
  WantedReading w{op,
                  cachePath,
                  packages,
                  installUpdatesJob,
                  updatePackLevel,
                  _SPVersion(),
                  FullVersion(_SPVersion(-1))};
  for (const UpdatePatches::FilesForRel& entry : wanted)
    if (!ReadWantedRelease(w, entry, currentRelease, result)) return false;

  ReadAdditionalSyncFiles(op, additionalSyncFolder, additionalSync);
  return ReadAppliancePatches(op, cachePath, applianceOSes, w.highest, remoteClientName,
                              applianceFiles, readWindowsConfig);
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
  // The updates are listed, and their checksum files read, below one root:
  // the one this reader holds, else the folder that holds the folder given,
  // taken hold of here, once.
  std::string listed = folder;
  UnixPath(listed);
  std::string root = kwcache::HolderOf(listed);
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  if (!GetLooseUpdateFilesCheckSumList(folder, osId, binarySetId, packages, scratch, &names)) {
    logger.DebugJob(0, tag, job, "Failed to calculate applicable updates list");
    return false;
  }
  kwfolder::Folder updates;
  if (!names.empty()) ReachBelowCache(listed, kwfolder::kNone, updates);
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
    entry.setChecksum(getChecksumFromFile(updates, name + "/updatesChecksum.txt",
                                          folder + "/" + name + "/updatesChecksum.txt"));
    entry.setOsIdText(CTqString::Format("{1}", osId).c_str());
    entry.setPath(hotfix ? osName + "/" + featureRelease.ToStr(true) + "/Updates/" + name + ".exe"
                         : osName + "/Updates/" + name + ".exe");
    result.push_back(entry);
  }
  return true;
}
