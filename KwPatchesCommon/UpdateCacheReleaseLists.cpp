// The checksummed file lists of one release and operating system of a
// software cache for a client's package list: the current feature release,
// the loose updates and the installer files of the update tree (release ids
// up to 15), or the install-media file set of the packages with the loose
// updates, update packs and installer files of the media tree (16 and above).
#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "KwPatchesCommon/MediaFileSet.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "packages/KWPackageCache.h"

namespace {

// Folder of the loose-update area under a side folder of the media tree.
std::string PayloadFolderName(int osId) {
  if (IsUnix(osId)) {
    const char* name = GetOSNameFromId(osId);
    return name != nullptr ? std::string(name) : std::string();
  }
  return osId == 1 ? "BinaryPayload32" : "BinaryPayload";
}

// The part of a loose-update folder path that is cut off to find the side
// folder: the payload name (empty for the Windows ids other than 1 and 3)
// followed by "/LooseUpdates".
std::string CutTail(int osId) {
  std::string payload;
  if (IsUnix(osId)) {
    payload = PayloadFolderName(osId);
  } else if (osId == 1) {
    payload = "BinaryPayload32";
  } else if (osId == 3) {
    payload = "BinaryPayload";
  }
  return payload + "/LooseUpdates";
}

// The size of the tree below folder, as GetDirectorySize measures it, in the
// folder reached below the root the reader holds (else folder taken hold of
// for the measure, once): never at its name while a root is held. size is 0
// when the folder is not there or cannot be measured; false, the link's line
// said, when a link on the way leads out of the root or goes round: the read
// that asked fails, its lists never taken as empty.
bool TreeSize(KWUpdateCache& cache, const std::string& folder, uint64_t& size) {
  size = 0;
  std::string root = folder;
  const KWUpdateCache::RootOfRoad road(cache, root, KWUpdateCache::RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder reached;
  const CTqError error = cache.ReachBelowCache(folder, kwfolder::kNone, reached);
  if (error.IsError()) return !cache.SayRefusal("[ReadCacheFilesPerRelOS]", error);
  if (!GetFolderSize(reached, folder, size)) size = 0;
  return true;
}

// One release and OS being read: the operation, where, for which binary set
// and packages, and whether checksum lists are printed.
struct RelOsReading {
  const kwcache::CacheOp& op;
  const std::string& cachePath;
  int releaseId;
  int osId;
  int binarySetId;
  std::vector<UpdatePatches::PackageDesc>& packages;
  bool verbose;
};

// Logs that a list of the update tree is empty, or (verbose) prints its
// checksums under a title; emptyText takes the OS id, titleText the folder
// and the OS id.
void LogUpdateTreeList(const RelOsReading& r, const std::vector<UpdatePatches::File>& list,
                       const char* emptyText, const char* titleText, const std::string& folder) {
  if (list.empty()) {
    r.op.logger.DebugJob(1, r.op.tag, r.op.job, emptyText, r.osId);
  } else if (r.verbose) {
    r.op.logger.DebugJob(1, r.op.tag, r.op.job, titleText, folder.c_str(), r.osId);
    r.op.cache.PrintFileCheckSumList(&list, r.op.tag);
  }
}

// Reads the checksum list of the current feature release of the update tree;
// false when it cannot be read.
bool ReadFeatureReleaseFiles(const RelOsReading& r, _SPVersion& version,
                             std::vector<UpdatePatches::File>& featureReleaseFiles) {
  std::string servicePacks = r.cachePath + "/ServicePacks";
  UnixPath(servicePacks);
  if (!r.op.cache.GetServicePackFilesCheckSumList(servicePacks, r.osId, r.binarySetId, version,
                                                  r.packages, featureReleaseFiles)) {
    r.op.logger.DebugJob(1, r.op.tag, r.op.job,
                         "Failed to get file-checksum list for feature release");
    return false;
  }
  LogUpdateTreeList(
      r, featureReleaseFiles, "No feature release files are present for nRemoteClientOSId [%d]:",
      "Checksum information for feature release files from [%s] for nRemoteClientOSId [%d]:",
      servicePacks);
  return true;
}

// The side folder of the media tree: the given loose-update folder without
// its payload tail, then the feature-release folder the version names.
std::string MediaSideFolder(const RelOsReading& r, _SPVersion& version) {
  std::string sideFolder = r.cachePath;
  const size_t cut = sideFolder.find(CutTail(r.osId));
  if (cut != std::string::npos) sideFolder.erase(cut);
  r.op.logger.DebugJob(1, r.op.tag, r.op.job,
                       "Modified media path for latest release is [%s] and Loose Updates [%s]",
                       sideFolder.c_str(), r.cachePath.c_str());
  if (NamesFeatureReleaseFolder(version)) {
    sideFolder +=
        "/" + version.getSPFolderNameStr() + "/" + (isUnixBsId(r.osId) ? "Unix" : "Windows");
    r.op.logger.DebugJob(2, r.op.tag, r.op.job,
                         "Updated media path after adding SP recut name is [%s]",
                         sideFolder.c_str());
  }
  return sideFolder;
}

// Adds the install-media file set of the packages below the side folder to
// mediaFiles, and the dependent packages it names to the package list; false
// when the set cannot be computed.
bool ReadMediaSet(const RelOsReading& r, const std::string& sideFolder,
                  std::vector<UpdatePatches::BinaryV11>& mediaFiles) {
  std::list<unsigned int> ids;
  for (const UpdatePatches::PackageDesc& package : r.packages)
    ids.push_back(static_cast<unsigned int>(package.getPackageId()));
  const std::list<unsigned int> given = ids;
  std::list<UpdatePatches::BinaryV11> mediaSet;
  // The media folder reached below the root the reader holds (else taken
  // hold of for the set, once), and the set read in it, never at its name.
  std::string root = sideFolder;
  const KWUpdateCache::RootOfRoad road(r.op.cache, root,
                                       KWUpdateCache::RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder media;
  r.op.cache.SayRefusal(r.op.tag, r.op.cache.ReachBelowCache(sideFolder, kwfolder::kNone, media));
  RecordListSink sink(mediaSet);
  if (!ComputeKWMedia(media, sideFolder, r.osId, r.binarySetId, r.op.cache.GetJobId(), ids, sink,
                      true)) {
    r.op.logger.DebugJob(1, r.op.tag, r.op.job,
                         "Failed to get file-checksum list for media files from [%s]",
                         sideFolder.c_str());
    return false;
  }
  mediaFiles.insert(mediaFiles.end(), mediaSet.begin(), mediaSet.end());
  for (unsigned int id : ids) {
    if (std::find(given.begin(), given.end(), id) != given.end()) continue;
    UpdatePatches::PackageDesc dependent;
    dependent.setPackageId(id);
    r.packages.push_back(dependent);
    r.op.logger.DebugJob(2, r.op.tag, r.op.job, "Adding dependent package id [%d]",
                         static_cast<int>(id));
  }
  return true;
}

// Where the updates of a release and OS are: the loose-update area, its
// "Updates" folder and the size of that folder's tree.
struct UpdateArea {
  std::string looseArea;
  std::string updatesFolder;
  uint64_t updatesSize = 0;
  bool measured = true;  // false: the "Updates" folder is behind a refused link
};

UpdateArea UpdateAreaOf(const RelOsReading& r, const std::string& payloadFolder) {
  UpdateArea area;
  std::string trimmed = r.cachePath;
  StripTrailingBackslash(trimmed);
  area.looseArea = (r.releaseId >= 16 && !EndsWith(trimmed, "LooseUpdates", false))
                       ? payloadFolder + "/LooseUpdates"
                       : r.cachePath;
  area.updatesFolder = area.looseArea + "/Updates";
  UnixPath(area.updatesFolder);
  area.measured = TreeSize(r.op.cache, area.updatesFolder, area.updatesSize);
  return area;
}

// When the "Updates" folder has content: logs foundText (which takes the
// folder) and reads the checksum list of the applicable loose updates; false
// when it cannot be read.
bool ReadLooseUpdates(const RelOsReading& r, const UpdateArea& area, const char* foundText,
                      std::vector<UpdatePatches::File>& looseUpdateFiles) {
  if (area.updatesSize == 0) return true;
  r.op.logger.DebugJob(1, r.op.tag, r.op.job, foundText, area.updatesFolder.c_str());
  if (!r.op.cache.GetLooseUpdateFilesCheckSumList(area.updatesFolder, r.osId, r.binarySetId,
                                                  r.packages, looseUpdateFiles, nullptr)) {
    r.op.logger.DebugJob(1, r.op.tag, r.op.job,
                         "Failed to get file-checksum list for loose updates");
    return false;
  }
  return true;
}

// Reads the update content that the kind of job asks for: for a cache sync
// the loose updates and every update pack; for an install job without an
// update-pack level the loose updates; else the update pack of that level.
// False when a list cannot be read.
bool ReadUpdateContent(const RelOsReading& r, const UpdateArea& area, bool installUpdatesJob,
                       const std::string& updatePackLevel,
                       std::vector<UpdatePatches::File>& looseUpdateFiles,
                       std::vector<UpdatePatches::File>& packFiles) {
  EvEvent& logger = r.op.logger;
  if (!installUpdatesJob) {
    logger.DebugJob(1, r.op.tag, r.op.job, "This is remote cache cache sync operation");
    if (!ReadLooseUpdates(r, area,
                          "Updates folder [%s] exists, adding applicable updates information.",
                          looseUpdateFiles))
      return false;
    logger.DebugJob(1, r.op.tag, r.op.job, "Checking if any update pack exists at [%s].",
                    area.looseArea.c_str());
    if (!r.op.cache.GetAllCumulativeUpdatePackFilesCheckSumList(
            area.looseArea, r.osId, r.binarySetId, r.packages, packFiles)) {
      logger.DebugJob(1, r.op.tag, r.op.job,
                      "Failed to get file-checksum list for Cumulative update packs.");
      return false;
    }
  } else if (updatePackLevel.empty()) {
    logger.DebugJob(
        1, r.op.tag, r.op.job,
        "Install updates job does not have update pack level, checking if loose updates exists");
    if (!ReadLooseUpdates(r, area, "Updates folder [%s] exsist", looseUpdateFiles)) return false;
  } else {
    logger.DebugJob(1, r.op.tag, r.op.job, "Install updates job has update pack level set to [%s].",
                    updatePackLevel.c_str());
    if (!r.op.cache.GetCumulativeUpdatePackFilesCheckSumList(
            area.looseArea, r.osId, r.binarySetId, updatePackLevel, r.packages, packFiles, true)) {
      logger.DebugJob(1, r.op.tag, r.op.job,
                      "Failed to get file-checksum list for Cumulative update pack [%s].",
                      updatePackLevel.c_str());
      return false;
    }
  }
  return true;
}

// Media tree: moves the loose-update, update-pack and installer lists into
// the media list, named relative to the side folder, and logs the result.
void MoveIntoMediaList(const RelOsReading& r, const UpdateArea& area, const std::string& sideFolder,
                       std::vector<UpdatePatches::File>& looseUpdateFiles,
                       std::vector<UpdatePatches::File>& packFiles,
                       std::vector<UpdatePatches::File>& installerFiles,
                       std::vector<UpdatePatches::BinaryV11>& mediaFiles) {
  KWUpdateCache& cache = r.op.cache;
  EvEvent& logger = r.op.logger;
  cache.PrependLooseUpdateLoc(r.osId, &looseUpdateFiles, false);
  cache.ConvertFileListToBinaryV11List(looseUpdateFiles, mediaFiles);
  looseUpdateFiles.clear();

  if (!packFiles.empty()) {
    logger.DebugJob(2, r.op.tag, r.op.job, "Update pack files size [%zu]:", packFiles.size());
    cache.PrependLooseUpdateLoc(r.osId, &packFiles, true);
    if (r.verbose) {
      logger.DebugJob(1, r.op.tag, r.op.job,
                      "Checksum information for update pack files from [%s] for os id [%d]:",
                      area.looseArea.c_str(), r.osId);
      for (const UpdatePatches::File& file : packFiles)
        logger.DebugJob(1, r.op.tag, r.op.job, "file = [%s] : checksum = [%s]",
                        file.getName().c_str(), file.getChecksum().c_str());
    }
    cache.ConvertFileListToBinaryV11List(packFiles, mediaFiles);
  }

  cache.PrependLooseUpdateLoc(r.osId, &installerFiles, true);
  cache.ConvertFileListToBinaryV11List(installerFiles, mediaFiles);
  installerFiles.clear();

  if (mediaFiles.empty()) {
    logger.DebugJob(
        1, r.op.tag, r.op.job,
        "No media files found from [%s] for nRemoteClientOSId [%d]:", sideFolder.c_str(), r.osId);
  } else if (r.verbose) {
    logger.DebugJob(1, r.op.tag, r.op.job,
                    "Checksum information for media files from [%s] for nRemoteClientOSId [%d]:",
                    sideFolder.c_str(), r.osId);
    cache.PrintFileCheckSumList(&mediaFiles, r.op.tag);
  }
}

}  // namespace

bool KWUpdateCache::ReadCacheFilesPerRelOS(std::string cachePath, int releaseId, int osId,
                                           int binarySetId, _SPVersion& version,
                                           std::vector<UpdatePatches::PackageDesc>& packages,
                                           std::vector<UpdatePatches::File>& featureReleaseFiles,
                                           std::vector<UpdatePatches::File>& looseUpdateFiles,
                                           std::vector<UpdatePatches::File>& installerFiles,
                                           std::vector<UpdatePatches::BinaryV11>& mediaFiles,
                                           bool installUpdatesJob, std::string updatePackLevel) {
  const kwcache::CacheOp op{*this, logger, static_cast<long long>(jobId),
                            "[ReadCacheFilesPerRelOS]"};
  const RelOsReading r{
      op, cachePath, releaseId, osId, binarySetId, packages, logger.getDebugLevel() >= 10};
  logger.DebugJob(2, op.tag, op.job, "cachepath = [%s]", cachePath.c_str());

  std::string sideFolder;
  std::string payloadFolder;
  if (releaseId <= 15) {
    if (!ReadFeatureReleaseFiles(r, version, featureReleaseFiles)) return false;
  } else {
    sideFolder = MediaSideFolder(r, version);
    payloadFolder = sideFolder + "/" + PayloadFolderName(osId);
    UnixPath(payloadFolder);
    uint64_t payloadSize = 0;
    if (!TreeSize(*this, payloadFolder, payloadSize)) return false;
    if (payloadSize == 0) {
      logger.DebugJob(1, op.tag, op.job, "Packages are not present under %s",
                      payloadFolder.c_str());
      return true;
    }
    if (!ReadMediaSet(r, sideFolder, mediaFiles)) return false;
  }

  const UpdateArea area = UpdateAreaOf(r, payloadFolder);
  if (!area.measured) return false;
  std::vector<UpdatePatches::File> packFiles;
  if (!ReadUpdateContent(r, area, installUpdatesJob, updatePackLevel, looseUpdateFiles, packFiles))
    return false;

  // Installer files, when there is anything to install.
  if (!featureReleaseFiles.empty() || !looseUpdateFiles.empty() || !packFiles.empty()) {
    if (!GetInstallFilesCheckSumList(area.looseArea, osId, installerFiles)) {
      logger.DebugJob(1, op.tag, op.job, "Failed to get file-checksum list from install files");
      return false;
    }
  }

  if (releaseId <= 15) {
    LogUpdateTreeList(
        r, looseUpdateFiles, "No additional update files for nRemoteClientOSId [%d]:",
        "Checksum information for addional update files from [%s] for nRemoteClientOSId [%d]:",
        cachePath);
    LogUpdateTreeList(
        r, installerFiles, "No installation files for nRemoteClientOSId [%d]:",
        "Checksum information for installation files from [%s] for nRemoteClientOSId [%d]:",
        cachePath);
    return true;
  }
  MoveIntoMediaList(r, area, sideFolder, looseUpdateFiles, packFiles, installerFiles, mediaFiles);
  return true;
}
