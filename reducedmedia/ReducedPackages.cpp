// Reduced packages: the media and update files that a package list needs on
// one platform, written to a list file through the cache inventory and read
// back (KWPackageCache::ComputeFileList) with existence checks and sizes.
//
// The list file lives in a folder of the install home, or in the package
// cache's temp folder, which by default is the host's private temporary
// folder (mode 0700), never a fixed folder that every user may write. It is
// made and written from its folder's handle, the folder reached through the
// folder vocabulary: below the install home or temp folder a link that stays
// inside is followed, one that leads out refused; a link at its name is
// refused.
#include "reducedmedia/ReducedPackages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "packages/KWPackageCache.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwWriteAll.h"

namespace {

// Joins ids for log lines with a comma after each one, the last included: 1002 and 1003 give
// "1002,1003,", and an empty list gives "". The cast to int means an id above INT_MAX is shown as
// a negative number.
std::string IdText(const std::list<unsigned int>& ids) {
  std::string text;
  for (unsigned int id : ids) text += std::to_string(static_cast<int>(id)) + ",";
  return text;
}

}  // namespace

// A member of the package cache that other modules call, defined here with
// the software-cache reader's inventory that it asks.
bool KWPackageCache::CreatePkgInfoFile(std::list<unsigned int> packageIds, std::string listName,
                                       int binarySetId, int kind, int updatePackLevel) {
  static const char kTag[] = "[CreatePkgInfoFile]";
  const long long job = static_cast<long long>(m_jobId);
  EvDebug& log = m_log;
  std::string folder;
  // The folder's name is used only for messages and for the path shown in them. The file itself is
  // opened through listFolder, so the two calls must be given the same kind.
  if (!ListFileFolder(kind, folder)) return false;
  // The list file is made and written from its folder's handle, the folder
  // reached through the folder vocabulary; a link at its name is refused.
  kwfolder::Folder listFolder;
  const CTqError reached = ReachListFileFolder(kind, listFolder);
  if (reached.IsError()) {
    if (kwfolder::IsRefusal(reached)) log.DebugLvl(kTag, 0, job, "%s", reached.AsString().c_str());
    log.DebugLvl(kTag, 0, job, "Failed to create the directory [%s] with errno [%d]",
                 folder.c_str(), kwfolder::Errno(reached));
    return false;
  }
  const std::string name = KWPackageCache::ListFileName(listName);
  const std::string path = folder + "/" + name;
  kwio::KwFd fd;
  // O_TRUNC empties a list left by an earlier run, and it does so before the inventory is read. A
  // false return further down therefore leaves an empty list file behind, so callers must go by
  // the return value and not by the file's presence.
  const CTqError opened = listFolder.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, fd, 0644);
  if (opened.IsError()) {
    // Text appended to the cache's error message is what computeReducedPackages later hands to its
    // caller through getErrMsg.
    appendErrMsg("Failed to open file " + path);
    log.DebugLvl(kTag, 0, job, "Failed to open file [%s] with errno [%d]", path.c_str(),
                 kwfolder::Errno(opened));
    return false;
  }

  // Binary sets up to 4 are the Windows ones, and there the set id serves directly as the OS id. A
  // higher id is a UNIX set, which may cover several OS names; the first name listed decides the
  // OS id and, further down, the payload folder.
  const bool windows = binarySetId <= 4;
  int osId = binarySetId;
  if (!windows) {
    std::list<std::string> names;
    getOSNamesUnderBSIDLst(std::list<int>{binarySetId}, names);
    osId = names.empty() ? -1 : GetOSIdFromName(names.front());
    if (names.empty()) {
      log.DebugLvl(kTag, 0, job, "Failed in GetOSIdFromName with bsId [%d]", binarySetId);
      return false;
    }
  }
  const char* osName = GetOSNameFromId(osId);
  // This check has to come before the payload name is built, because osName may be turned into a
  // std::string there and a null pointer must not reach that conversion.
  if (osName == nullptr) {
    log.DebugLvl(kTag, 0, job, "No operating system is known for binary set [%d] (OS id [%d])",
                 binarySetId, osId);
    return false;
  }

  std::vector<UpdatePatches::PackageDesc> packages = kwcache::PackageDescs(packageIds);
  const std::string media = getDvdLocation(windows);
  // OS ids 1 and 3 have fixed payload folder names; any other id uses its OS name as the folder.
  // With media "/m", id 3 gives "/m/BinaryPayload/LooseUpdates", and a UNIX OS gives "/m/<OS
  // name>/LooseUpdates".
  const std::string payload = osId == 1 ? "BinaryPayload32" : osId == 3 ? "BinaryPayload" : osName;
  const std::string looseFolder = media + "/" + payload + "/LooseUpdates";
  log.DebugLvl(kTag, 2, job, "Update pack number is [%d]", updatePackLevel);
  std::string level;
  // A level of 5 becomes "CU5". Zero or a negative number leaves the text empty, and the inventory
  // is then asked without a level.
  if (updatePackLevel < 1) {
    log.DebugLvl(kTag, 2, job, "Update pack level is not set set");
  } else {
    level = "CU" + std::to_string(updatePackLevel);
    log.DebugLvl(kTag, 2, job, "Update pack level is set to [%s]", level.c_str());
  }

  KWUpdateCache inventory(0, m_cacheFlag);
  _SPVersion version;
  // The inventory call fills all of these, but only mediaFiles goes into the list file.
  std::vector<UpdatePatches::File> spFiles, looseFiles, installerFiles;
  std::vector<UpdatePatches::BinaryV11> mediaFiles;
  if (!inventory.ReadCacheFilesPerRelOS(looseFolder, 16, osId, binarySetId, version, packages,
                                        spFiles, looseFiles, installerFiles, mediaFiles, true,
                                        level)) {
    appendErrMsg(
        "Failed to compute media and update files required for remote activity from location " +
        media);
    log.DebugLvl(kTag, 0, job,
                 "Failed to compute media and update files required for remote activity from "
                 "location [%s], ",
                 media.c_str());
    return false;
  }
  std::string text;
  // One path per line, in the order the inventory returned them. The whole text is built first and
  // written in one go.
  for (const UpdatePatches::BinaryV11& b : mediaFiles) text += b.getPath() + "\n";
  bool ok = kwio::WriteAll(fd.get(), text) == 0;
  // The close counts as part of the write, since some file systems report a failed write only
  // then. It is called even when the write has already failed.
  if (fd.close() != 0) ok = false;
  if (!ok) {
    appendErrMsg("Failed to write file " + path);
    log.DebugLvl(kTag, 0, job, "Failed to write file [%s] with errno [%d]", path.c_str(), errno);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The exported entries

bool computeReducedPackages(KWPackageCache* cache, std::list<unsigned int>& packageIds,
                            std::list<std::string>& files, std::list<std::string>& folders,
                            unsigned long long& totalSize, bool& rebootRequired, int binarySetId,
                            std::string tempPath, std::string listName, std::string& errorText,
                            int updatePackLevel) {
  static const char kTag[] = "[computeReducedPackages]";
  EvDebug log;
  // Without a cache there is no message to fetch, so errorText stays as the caller passed it.
  if (cache == nullptr) return false;
  if (!tempPath.empty()) cache->SetTempPath(tempPath);
  // The default is settled here because the same name must reach both CreatePkgInfoFile, which
  // writes the list, and ComputeFileList, which reads it back.
  if (listName.empty()) listName = "InstallPkgs";
  SetReleasesSupportedOnClient();
  SetOSTypesInfo();

  const bool windows = binarySetId <= 4;
  auto fail = [&]() {
    errorText = cache->getErrMsg();
    return false;
  };
  if (windows) {
    // Reading the descriptions must come before getDvdFolder is asked for below, as this read is
    // what takes hold of the media folder.
    if (!cache->ReadWinPackageDetails()) {
      log.DebugLvl(kTag, 0, "Failed to read Windows package file details.");
      return fail();
    }
  } else {
    std::list<std::string> names;
    cache->getOSNamesUnderBSIDLst(std::list<int>{binarySetId}, names);
    const std::string first = names.empty() ? std::string() : names.front();
    const int osId = names.empty() ? -1 : GetOSIdFromName(first);
    // The empty test comes first, so the details are not read with the placeholder id -1.
    if (names.empty() || !cache->ReadUnixPackageDetails(osId)) {
      log.DebugLvl(kTag, 0,
                   "Failed to read Unix package file details using OSType [%d], name [%s].", osId,
                   first.c_str());
      return fail();
    }
  }
  if (packageIds.empty()) log.DebugLvl(kTag, 1, "SIM package Id list is emtpy.");

  // Dependencies are gathered in a list of their own, so packageIds does not grow while it is
  // being walked.
  std::list<unsigned int> combined;
  for (unsigned int id : packageIds) {
    std::list<unsigned int> dependencies;
    bool reboot = false;
    cache->GetDependentPackagesRecurs(id, dependencies, reboot, binarySetId);
    if (reboot) {
      log.DebugLvl(kTag, 1, "Reboot required for pkgId [%d]", static_cast<int>(id));
      // The flag is only ever raised here, never cleared, so the caller must set it to false
      // beforehand.
      rebootRequired = true;
    }
    if (!dependencies.empty()) {
      log.DebugLvl(kTag, 1, "PkgId [%d] requires pkgIds [ %s ]", static_cast<int>(id),
                   IdText(dependencies).c_str());
      combined.insert(combined.end(), dependencies.begin(), dependencies.end());
    }
  }
  if (combined.empty()) log.DebugLvl(kTag, 1, "Dependency package list is emtpy.");
  // unique() drops only neighbouring duplicates, hence the sort before it.
  combined.sort();
  combined.unique();
  // The caller's list is extended in place: its own ids keep their order and missing dependencies
  // follow in ascending order. For {1003, 1002} with dependencies {1002, 1001, 1000}, the result
  // is {1003, 1002, 1000, 1001}.
  for (unsigned int id : combined)
    if (std::find(packageIds.begin(), packageIds.end(), id) == packageIds.end())
      packageIds.push_back(id);

  const std::string media = cache->getDvdLocation(windows);
  log.DebugLvl(kTag, 1, "Computing Reduced packages For BinarySet %d and Final List of PkgIds [%s]",
               binarySetId, IdText(packageIds).c_str());
  log.DebugLvl(kTag, 1, "DVD Location [%s] ", media.c_str());
  // The kind, 3, must match the one given to ComputeFileList below, so that both work on the same
  // list file.
  if (!cache->CreatePkgInfoFile(packageIds, listName, binarySetId, 3, updatePackLevel)) {
    log.DebugLvl(kTag, 0, "Failed to create package info file.");
    return fail();
  }
  // The list is read back against the media folder the read of the
  // descriptions took hold of, never found again from its location.
  const bool ok = cache->ComputeFileList(listName, cache->getDvdFolder(windows), media, files,
                                         folders, totalSize, 3);
  log.DebugLvl(kTag, 2, "List of Files: ");
  // Both lists are logged before the result is tested, so a failed run still shows whatever they
  // hold.
  for (const std::string& f : files) log.DebugLvl(kTag, 2, "\t%s", f.c_str());
  log.DebugLvl(kTag, 2, "List of Folders: ");
  for (const std::string& f : folders) log.DebugLvl(kTag, 2, "\t%s", f.c_str());
  if (!ok) {
    log.DebugLvl(kTag, 0, "Compute file list returns error.");
    return fail();
  }
  log.DebugLvl(kTag, 1, "Successfully computed the reduced packages list");
  return true;
}

// Runs the computation on a cache that lives only for this call. The media location must be set
// first, on the side (Windows or UNIX) that binarySetId selects, because computeReducedPackages
// asks the cache for that same side.
bool ComputeReducedPackages(std::string basePath, std::string mediaPath,
                            std::list<unsigned int>& packageIds, std::list<std::string>& files,
                            std::list<std::string>& folders, unsigned long long& totalSize,
                            bool& rebootRequired, int binarySetId, std::string tempPath,
                            std::string listName, std::string& errorText, int updatePackLevel) {
  KWPackageCache cache(basePath, false, 0, true);
  cache.setDvdLocation(mediaPath, binarySetId <= 4);
  return computeReducedPackages(&cache, packageIds, files, folders, totalSize, rebootRequired,
                                binarySetId, tempPath, listName, errorText, updatePackLevel);
}

// Takes an OS name instead of a binary-set id and maps it to its set before running the common
// computation. An unknown name, or a set without OS names, returns false with errorText and
// errorCode untouched.
extern "C" bool ComputeReducedPackagesUNIX(
    std::string basePath, std::string unixMediaPath, std::list<unsigned int>& packageIds,
    std::list<std::string>& files, std::list<std::string>& folders, unsigned long long& totalSize,
    bool& rebootRequired, std::string osName, std::string tempPath, std::string listName,
    std::string& errorText, int& errorCode, int updatePackLevel) {
  KWPackageCache cache(basePath, false, 0, true);
  cache.setDvdLocation(unixMediaPath, false);
  const int binarySetId = static_cast<int>(cache.getBSIdFromUnixOSName(osName));
  if (binarySetId <= 0) return false;
  std::list<std::string> names;
  cache.getOSNamesUnderBSIDLst(std::list<int>{binarySetId}, names);
  if (names.empty()) return false;
  uint64_t size = 0;
  // The folder checked is that of the set's first OS name, which need not be osName;
  // CreatePkgInfoFile picks its payload folder by the same rule. A folder that cannot be measured
  // or holds no bytes ends the call here, and this is the only place errorCode is written.
  const std::string platformFolder = unixMediaPath + "/" + names.front();
  if (!GetDirectorySize(platformFolder.c_str(), size) || size == 0) {
    errorCode = 0x440000c0;
    return false;
  }
  return computeReducedPackages(&cache, packageIds, files, folders, totalSize, rebootRequired,
                                binarySetId, tempPath, listName, errorText, updatePackLevel);
}
