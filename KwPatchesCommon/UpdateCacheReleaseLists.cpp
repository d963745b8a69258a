// The checksummed file lists of one release and operating system of a
// software cache for a client's package list: the current feature release,
// the loose updates and the installer files of the update tree (release ids
// up to 15), or the install-media file set of the packages with the loose
// updates, update packs and installer files of the media tree (16 and above).
#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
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

uint64_t TreeSize(const std::string& folder) {
  uint64_t size = 0;
  if (!GetDirectorySize(folder.c_str(), size)) return 0;
  return size;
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
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[ReadCacheFilesPerRelOS]";
  const bool verbose = logger.getDebugLevel() >= 10;
  logger.DebugJob(2, tag, job, "cachepath = [%s]", cachePath.c_str());

  std::string sideFolder;
  std::string payloadFolder;
  if (releaseId <= 15) {
    // Current feature release of the update tree.
    std::string servicePacks = cachePath + "/ServicePacks";
    UnixPath(servicePacks);
    if (!GetServicePackFilesCheckSumList(servicePacks, osId, binarySetId, version, packages,
                                         featureReleaseFiles)) {
      logger.DebugJob(1, tag, job, "Failed to get file-checksum list for feature release");
      return false;
    }
    if (featureReleaseFiles.empty()) {
      logger.DebugJob(1, tag, job,
                      "No feature release files are present for nRemoteClientOSId [%d]:", osId);
    } else if (verbose) {
      logger.DebugJob(
          1, tag, job,
          "Checksum information for feature release files from [%s] for nRemoteClientOSId [%d]:",
          servicePacks.c_str(), osId);
      PrintFileCheckSumList(&featureReleaseFiles);
    }
  } else {
    // Install-media file set of the packages.
    sideFolder = cachePath;
    const size_t cut = sideFolder.find(CutTail(osId));
    if (cut != std::string::npos) sideFolder.erase(cut);
    logger.DebugJob(1, tag, job,
                    "Modified media path for latest release is [%s] and Loose Updates [%s]",
                    sideFolder.c_str(), cachePath.c_str());
    if (NamesFeatureReleaseFolder(version)) {
      sideFolder +=
          "/" + version.getSPFolderNameStr() + "/" + (isUnixBsId(osId) ? "Unix" : "Windows");
      logger.DebugJob(2, tag, job, "Updated media path after adding SP recut name is [%s]",
                      sideFolder.c_str());
    }
    payloadFolder = sideFolder + "/" + PayloadFolderName(osId);
    UnixPath(payloadFolder);
    if (TreeSize(payloadFolder) == 0) {
      logger.DebugJob(1, tag, job, "Packages are not present under %s", payloadFolder.c_str());
      return true;
    }

    std::list<unsigned int> ids;
    for (const UpdatePatches::PackageDesc& package : packages)
      ids.push_back(static_cast<unsigned int>(package.getPackageId()));
    const std::list<unsigned int> given = ids;
    std::list<UpdatePatches::BinaryV11> mediaSet;
    if (!ComputeKWMedia(sideFolder, osId, binarySetId, jobId, ids, mediaSet, true)) {
      logger.DebugJob(1, tag, job, "Failed to get file-checksum list for media files from [%s]",
                      sideFolder.c_str());
      return false;
    }
    mediaFiles.insert(mediaFiles.end(), mediaSet.begin(), mediaSet.end());
    for (unsigned int id : ids) {
      if (std::find(given.begin(), given.end(), id) != given.end()) continue;
      UpdatePatches::PackageDesc dependent;
      dependent.setPackageId(id);
      packages.push_back(dependent);
      logger.DebugJob(2, tag, job, "Adding dependent package id [%d]", static_cast<int>(id));
    }
  }

  // Where the updates are.
  std::string trimmed = cachePath;
  StripTrailingBackslash(trimmed);
  std::string looseArea = (releaseId >= 16 && !EndsWith(trimmed, "LooseUpdates", false))
                              ? payloadFolder + "/LooseUpdates"
                              : cachePath;
  std::string updatesFolder = looseArea + "/Updates";
  UnixPath(updatesFolder);
  const uint64_t updatesSize = TreeSize(updatesFolder);

  // Update content by job kind.
  std::vector<UpdatePatches::File> packFiles;
  if (!installUpdatesJob) {
    logger.DebugJob(1, tag, job, "This is remote cache cache sync operation");
    if (updatesSize != 0) {
      logger.DebugJob(1, tag, job,
                      "Updates folder [%s] exists, adding applicable updates information.",
                      updatesFolder.c_str());
      if (!GetLooseUpdateFilesCheckSumList(updatesFolder, osId, binarySetId, packages,
                                           looseUpdateFiles, nullptr)) {
        logger.DebugJob(1, tag, job, "Failed to get file-checksum list for loose updates");
        return false;
      }
    }
    logger.DebugJob(1, tag, job, "Checking if any update pack exists at [%s].", looseArea.c_str());
    if (!GetAllCumulativeUpdatePackFilesCheckSumList(looseArea, osId, binarySetId, packages,
                                                     packFiles)) {
      logger.DebugJob(1, tag, job, "Failed to get file-checksum list for Cumulative update packs.");
      return false;
    }
  } else if (updatePackLevel.empty()) {
    logger.DebugJob(
        1, tag, job,
        "Install updates job does not have update pack level, checking if loose updates exists");
    if (updatesSize != 0) {
      logger.DebugJob(1, tag, job, "Updates folder [%s] exsist", updatesFolder.c_str());
      if (!GetLooseUpdateFilesCheckSumList(updatesFolder, osId, binarySetId, packages,
                                           looseUpdateFiles, nullptr)) {
        logger.DebugJob(1, tag, job, "Failed to get file-checksum list for loose updates");
        return false;
      }
    }
  } else {
    logger.DebugJob(1, tag, job, "Install updates job has update pack level set to [%s].",
                    updatePackLevel.c_str());
    if (!GetCumulativeUpdatePackFilesCheckSumList(looseArea, osId, binarySetId, updatePackLevel,
                                                  packages, packFiles, true)) {
      logger.DebugJob(1, tag, job,
                      "Failed to get file-checksum list for Cumulative update pack [%s].",
                      updatePackLevel.c_str());
      return false;
    }
  }

  // Installer files, when there is anything to install.
  if (!featureReleaseFiles.empty() || !looseUpdateFiles.empty() || !packFiles.empty()) {
    if (!GetInstallFilesCheckSumList(looseArea, osId, installerFiles)) {
      logger.DebugJob(1, tag, job, "Failed to get file-checksum list from install files");
      return false;
    }
  }

  if (releaseId <= 15) {
    if (looseUpdateFiles.empty()) {
      logger.DebugJob(1, tag, job, "No additional update files for nRemoteClientOSId [%d]:", osId);
    } else if (verbose) {
      logger.DebugJob(
          1, tag, job,
          "Checksum information for addional update files from [%s] for nRemoteClientOSId [%d]:",
          cachePath.c_str(), osId);
      PrintFileCheckSumList(&looseUpdateFiles);
    }
    if (installerFiles.empty()) {
      logger.DebugJob(1, tag, job, "No installation files for nRemoteClientOSId [%d]:", osId);
    } else if (verbose) {
      logger.DebugJob(
          1, tag, job,
          "Checksum information for installation files from [%s] for nRemoteClientOSId [%d]:",
          cachePath.c_str(), osId);
      PrintFileCheckSumList(&installerFiles);
    }
    return true;
  }

  // Media tree: everything goes into the media list, relative to the side folder.
  PrependLooseUpdateLoc(osId, &looseUpdateFiles, false);
  ConvertFileListToBinaryV11List(looseUpdateFiles, mediaFiles);
  looseUpdateFiles.clear();

  if (!packFiles.empty()) {
    logger.DebugJob(2, tag, job, "Update pack files size [%zu]:", packFiles.size());
    PrependLooseUpdateLoc(osId, &packFiles, true);
    if (verbose) {
      logger.DebugJob(1, tag, job,
                      "Checksum information for update pack files from [%s] for os id [%d]:",
                      looseArea.c_str(), osId);
      for (const UpdatePatches::File& file : packFiles)
        logger.DebugJob(1, tag, job, "file = [%s] : checksum = [%s]", file.getName().c_str(),
                        file.getChecksum().c_str());
    }
    ConvertFileListToBinaryV11List(packFiles, mediaFiles);
  }

  PrependLooseUpdateLoc(osId, &installerFiles, true);
  ConvertFileListToBinaryV11List(installerFiles, mediaFiles);
  installerFiles.clear();

  if (mediaFiles.empty()) {
    logger.DebugJob(1, tag, job, "No media files found from [%s] for nRemoteClientOSId [%d]:",
                    sideFolder.c_str(), osId);
  } else if (verbose) {
    logger.DebugJob(1, tag, job,
                    "Checksum information for media files from [%s] for nRemoteClientOSId [%d]:",
                    sideFolder.c_str(), osId);
    PrintFileCheckSumList(&mediaFiles);
  }
  return true;
}
