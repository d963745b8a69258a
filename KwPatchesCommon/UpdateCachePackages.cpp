// Package folders of an install media: the inventory of a release's Windows
// and Unix media folders with their time stamps, and the comparison of two
// inventories into missing folders, loose files and extra folders.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchNames.h"
#include "common/KwStringUtils.h"
#include "platform/CTqString.h"
#include "platform/KwFolder.h"

namespace {

const uint32_t kPackagesForOSField = 0xdeefa5;
const uint32_t kPackagesField = 0xbb0c58;

// Decimal 64-bit number: leading blanks, an optional sign, the digits up to
// the first other character; 0 when there are none.
int64_t DecimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) break;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) value = static_cast<uint64_t>(INT64_MAX);
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The names of the sub-folders of the reached folder (links to folders that
// stay inside its root count) that do not start with a dot, in the order it
// lists them (what could be listed). False, its line said under tag, when
// an entry is a link that leads out of its root, goes round or passes 40
// links: no entry is passed over in silence for its link.
bool VisibleSubFolders(KWUpdateCache& cache, const char* tag, const kwfolder::Folder& folder,
                       std::vector<std::string>& names) {
  std::vector<ListedEntry> entries;
  ListWithStatus(folder, false, entries);
  for (const ListedEntry& entry : entries) {
    if (cache.SayRefusal(tag, entry.error)) return false;
    if (entry.through && S_ISDIR(entry.st.st_mode)) names.push_back(entry.name);
  }
  return true;
}

// Reaches the media folder relative below the cache root the reader holds:
// holder the folder that holds it and name its name there, folder the media
// folder itself (left not open when something else than a folder stands at
// its name). False when nothing stands there, or (refused set, its line said
// under tag) behind a link that leads out of the root, goes round or passes
// 40 links.
bool ReachMediaFolder(KWUpdateCache& cache, const char* tag, const std::string& relative,
                      kwfolder::Folder& holder, std::string& name, kwfolder::Folder& folder,
                      bool& refused) {
  CTqError reached = cache.ReachBelowCache(relative, kwfolder::kParent, holder, &name);
  if (reached.IsSuccess()) {
    reached = holder.Child(name, kwfolder::kNone, folder);
    // Something else than a folder stands at its name.
    if (kwfolder::Errno(reached) == ENOTDIR) reached = CTqError();
  }
  refused = cache.SayRefusal(tag, reached);
  return reached.IsSuccess();
}

UpdatePatches::PackageInfo MakeInfo(const std::string& folder, int64_t timeStamp) {
  UpdatePatches::PackageInfo info;
  info.setFolderName(folder);
  info.setTimeStamp(timeStamp);
  return info;
}

std::string Unix(std::string text) {
  UnixPath(text);
  return text;
}

std::string Win(std::string text) {
  WinPath(text);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inventory

bool KWUpdateCache::GetPackageInfoFromCache(CacheProp cacheProp, int releaseId,
                                            UpdatePatches::PackagesAtCache& result) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetPackageInfoFromCache]";
  // The media folders are reached below the cache root, taken hold of here,
  // once (the root the reader holds, when it holds one), never from their
  // paths again.
  std::string root = cacheProp.cacheRoot;
  UnixPath(root);
  const RootOfRoad road(*this, root);
  SetPackageOsTypes();
  std::vector<UpdatePatches::PackagesForOS> entries;
  for (int index = PUSHUPD_OS_WINDOWS; index <= PUSHUPD_OS_UNIX; ++index) {
    const std::string osFolderName = GetMainOsName(index);
    UpdatePatches::PackagesForOS entry;
    entry.setOsType(index);
    std::string relative = "KWMedia/" + GetRelNameFromId(releaseId) + "/" + osFolderName;
    std::string folder = cacheProp.cacheRoot + "/" + relative;
    StripTrailingBackslash(folder);
    UnixPath(folder);
    UnixPath(relative);
    kwfolder::Folder holder, reached;
    std::string osName;
    bool refused = false;
    if (!ReachMediaFolder(*this, tag, relative, holder, osName, reached, refused)) {
      if (refused) return false;
      entries.push_back(entry);
      continue;
    }

    const std::string versionFile =
        folder + (index == PUSHUPD_OS_WINDOWS ? "/version.txt" : "/version");
    const std::string versionName =
        osName + (index == PUSHUPD_OS_WINDOWS ? "/version.txt" : "/version");
    std::string value;
    int64_t timeStamp = 0;
    if (ReadAttrFromFile(holder, versionName, versionFile, "UnixTime", value, jobId))
      timeStamp = DecimalValue(value);

    std::vector<UpdatePatches::PackageInfo> packages;
    if (timeStamp == 0)
      logger.DebugJob(2, tag, job, "Warning [%s]", "");
    else
      packages.push_back(MakeInfo(osFolderName, timeStamp));

    std::vector<std::string> names;
    if (!reached.IsOpen() || !VisibleSubFolders(*this, tag, reached, names)) return false;
    for (const std::string& name : names)
      packages.push_back(MakeInfo(osFolderName + "/" + name, timeStamp));
    kwcache::SetListField(entry, kPackagesField, packages);
    entries.push_back(entry);
  }
  kwcache::SetListField(result, kPackagesForOSField, entries);
  return true;
}

bool KWUpdateCache::FindTimeStampFilesInDir(std::string baseFolder, std::string subFolder,
                                            std::vector<UpdatePatches::PackageInfo>& list) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[FindTimeStampFilesInDir]";
  const std::string folder = baseFolder + "/" + subFolder;
  // A caller that holds no cache root names the base folder alone: taken
  // hold of here, once; the folder and its time-stamp files are reached
  // below it, never from their paths again.
  std::string root = baseFolder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder reached;
  const CTqError error = ReachBelowCache(folder, kwfolder::kNone, reached);
  if (SayRefusal(tag, error)) return false;
  if (error.IsError()) return true;

  std::string message;
  int64_t timeStamp =
      ExtractTimestamp(reached, "timestamp.txt", folder + "/timestamp.txt", &message);
  if (timeStamp == 0)
    logger.DebugJob(2, tag, job, "Warning [%s]", message.c_str());
  else
    list.push_back(MakeInfo(subFolder, timeStamp));

  std::vector<std::string> names;
  if (!VisibleSubFolders(*this, tag, reached, names)) return false;
  for (const std::string& name : names) {
    timeStamp = ExtractTimestamp(reached, name + "/timestamp.txt",
                                 folder + "/" + name + "/timestamp.txt", &message);
    if (timeStamp == 0)
      logger.DebugJob(2, tag, job, "Error [%s]", message.c_str());
    else
      list.push_back(MakeInfo(subFolder + "/" + name, timeStamp));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Comparison helpers

bool KWUpdateCache::IsPackageCacheEmpty(UpdatePatches::PackagesAtCache inventory) {
  const CNObjectList* oses = inventory.getPackagesForOS();
  if (oses == nullptr) return true;
  for (size_t i = 0; i < oses->size(); ++i) {
    const UpdatePatches::PackagesForOS* os = oses->at<UpdatePatches::PackagesForOS>(i);
    if (os == nullptr) continue;
    const CNObjectList* packages = os->getPackages();
    if (packages != nullptr && !packages->empty()) return false;
  }
  return true;
}

bool KWUpdateCache::checkForTheParent(std::vector<std::string>& folders, std::string path) {
  for (const std::string& folder : folders) {
    if (path == folder) return true;
    size_t pos = path.find(folder);
    if (pos == std::string::npos) continue;
    size_t after = pos + folder.size();
    if (after < path.size() && path[after] == '/') return true;
  }
  return false;
}

bool KWUpdateCache::computeLooseFiles(const char* folder, const char* relativeName,
                                      std::vector<std::string>& files, uint64_t& size) {
  if (folder == nullptr || relativeName == nullptr) return false;
  const char* tag = "computeLooseFiles";
  // The folder (or file) is reached through the folder vocabulary below the
  // cache root the reader holds (a caller that holds none names the path
  // alone: the folder that holds it taken hold of here, once): a link that
  // stays inside its root is followed, one that leads out (or goes round)
  // refused with its line.
  const std::string path = folder;
  const size_t slash = path.find_last_of('/');
  std::string root = slash == std::string::npos ? path : path.substr(0, slash == 0 ? 1 : slash);
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder holder;
  std::string last;
  struct stat status;
  CTqError error = ReachBelowCache(folder, kwfolder::kParent, holder, &last);
  if (error.IsSuccess()) error = LookThrough(holder, last, status);
  if (error.IsError()) {
    SayRefusal(tag, error);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    size += static_cast<uint64_t>(status.st_size);
    return true;
  }
  kwfolder::Folder reached;
  std::vector<ListedEntry> entries;
  if (holder.Child(last, kwfolder::kNone, reached).IsError() ||
      ListWithStatus(reached, false, entries).IsError())
    return false;
  for (const ListedEntry& entry : entries) {
    if (!entry.through) {
      SayRefusal(tag, entry.error);
      return false;
    }
    if (S_ISDIR(entry.st.st_mode)) continue;
    size += static_cast<uint64_t>(entry.st.st_size);
    files.push_back(CTqString::Format("{1}{2}{3}", relativeName, "/", entry.name).c_str());
  }
  return true;
}

void KWUpdateCache::GetTimeStampOfFolder(UpdatePatches::PackageInfo folder,
                                         UpdatePatches::PackagesAtCache inventory,
                                         unsigned long& timeStamp, int osId) {
  timeStamp = 0;
  if (!folder.isSetFolderName()) return;
  const std::string wanted = Unix(folder.getFolderName());
  const CNObjectList* oses = inventory.getPackagesForOS();
  for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
    const UpdatePatches::PackagesForOS* os = oses->at<UpdatePatches::PackagesForOS>(i);
    if (os == nullptr || os->getOsType() != osId) continue;
    const CNObjectList* packages = os->getPackages();
    for (size_t p = 0; packages != nullptr && p < packages->size(); ++p) {
      const UpdatePatches::PackageInfo* info = packages->at<UpdatePatches::PackageInfo>(p);
      if (info == nullptr || !info->isSetFolderName()) continue;
      if (Unix(info->getFolderName()) == wanted) {
        timeStamp = static_cast<unsigned long>(info->getTimeStamp());
        return;
      }
    }
  }
}

bool KWUpdateCache::GetTimeStampOfFolder(std::string& folder,
                                         const UpdatePatches::PackagesAtCache& inventory,
                                         unsigned long& timeStamp, int osId) {
  timeStamp = 0;
  std::string current = folder;
  while (!current.empty()) {
    GetTimeStampOfFolder(MakeInfo(current, 0), inventory, timeStamp, osId);
    if (timeStamp != 0) {
      if (Win(folder) != Win(current)) folder = current;
      WinPath(folder);
      return true;
    }
    size_t slash = current.rfind('/');
    current = slash == std::string::npos ? std::string() : current.substr(0, slash);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Missing and extra folders

bool KWUpdateCache::ComputeMissingFolders(UpdatePatches::PackagesAtCache source,
                                          UpdatePatches::PackagesAtCache destination,
                                          std::vector<std::string>& missingFolders,
                                          std::vector<std::string>& looseFiles, std::string root,
                                          uint64_t& size) {
  const long long job = static_cast<long long>(jobId);
  if (IsPackageCacheEmpty(source)) return true;
  const bool destinationEmpty = IsPackageCacheEmpty(destination);
  // The folders named lie below root: taken hold of once, here (a reader
  // that holds its cache root works below that).
  std::string held = root;
  const RootOfRoad road(*this, held, RootTaken::kBelowConfiguredRoot);

  const CNObjectList* oses = source.getPackagesForOS();
  for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
    const UpdatePatches::PackagesForOS* os = oses->at<UpdatePatches::PackagesForOS>(i);
    if (os == nullptr) continue;
    const int osId = static_cast<int>(os->getOsType());
    const CNObjectList* packages = os->getPackages();
    for (size_t p = 0; packages != nullptr && p < packages->size(); ++p) {
      const UpdatePatches::PackageInfo* info = packages->at<UpdatePatches::PackageInfo>(p);
      if (info == nullptr) continue;
      if (!destinationEmpty) {
        unsigned long destinationStamp = 0;
        GetTimeStampOfFolder(*info, destination, destinationStamp, osId);
        if (static_cast<uint64_t>(destinationStamp) >= static_cast<uint64_t>(info->getTimeStamp()))
          continue;
      }
      const std::string folderName = info->getFolderName();
      const std::string fullPath = root + "/" + folderName;
      const std::string lower = ToLowerCase(folderName);
      if (lower == "windows" || lower == "windows/win32" || lower == "windows/winx64" ||
          lower == "unix") {
        uint64_t looseSize = 0;
        if (!computeLooseFiles(fullPath.c_str(), lower.c_str(), looseFiles, looseSize))
          return false;
        size += looseSize;
        continue;
      }
      if (checkForTheParent(missingFolders, folderName)) {
        logger.DebugJob(10, "ComputeMissingFolders", job,
                        "Parent for the path %s already exists in the missingfolders list.",
                        folderName.c_str());
        continue;
      }
      uint64_t folderSize = 0;
      if (GetDirectorySizeBelow(CacheRoot(), fullPath, folderSize) && folderSize > 0)
        size += folderSize;
      missingFolders.push_back(folderName);
    }
  }
  return true;
}

bool KWUpdateCache::ComputeMissingRedFolders(const UpdatePatches::PackagesAtCache& source,
                                             const UpdatePatches::PackagesAtCache& destination,
                                             std::vector<std::string> folders,
                                             std::vector<std::string> files,
                                             std::vector<std::string>& missingFolders,
                                             std::vector<std::string>& looseFiles, std::string root,
                                             uint64_t& size) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "ComputeMissingRedFolders";
  // The names lie below root: taken hold of once, here (a reader that
  // holds its cache root works below that).
  std::string held = root;
  const RootOfRoad road(*this, held, RootTaken::kBelowConfiguredRoot);
  std::vector<std::string> windows;
  std::vector<std::string> unix;
  for (const std::string& folder : folders)
    (folder.find("Windows") != std::string::npos ? windows : unix).push_back(folder);
  for (const std::string& file : files) {
    std::string path = Unix(file);
    kwfolder::Folder reached;
    if (Reached(tag, ReachBelowCache(root + "/" + path, kwfolder::kNone, reached)).IsError()) {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) path = path.substr(0, slash);
    }
    WinPath(path);
    std::vector<std::string>& list = file.find("Windows") != std::string::npos ? windows : unix;
    bool present = false;
    for (const std::string& entry : list)
      if (entry == path) present = true;
    if (!present) list.push_back(path);
  }

  UpdatePatches::PackagesAtCache reduced;
  const std::vector<std::string>* lists[2] = {&windows, &unix};
  std::vector<UpdatePatches::PackagesForOS> entries;
  for (int k = 0; k < 2; ++k) {
    const int osId = k == 0 ? PUSHUPD_OS_WINDOWS : PUSHUPD_OS_UNIX;
    UpdatePatches::PackagesForOS entry;
    entry.setOsType(osId);
    std::vector<UpdatePatches::PackageInfo> infos;
    for (const std::string& item : *lists[k]) {
      std::string found = Unix(item);
      unsigned long timeStamp = 0;
      std::string name = GetTimeStampOfFolder(found, source, timeStamp, osId) ? found : item;
      WinPath(name);
      if (name != Win(item))
        logger.DebugJob(1, tag, job,
                        "TimeStamp file is not present at %s. Entire %s will be copied if needed.",
                        Win(item).c_str(), name.c_str());
      infos.push_back(MakeInfo(name, static_cast<int64_t>(timeStamp)));
    }
    kwcache::SetListField(entry, kPackagesField, infos);
    entries.push_back(entry);
  }
  kwcache::SetListField(reduced, kPackagesForOSField, entries);

  bool ok = ComputeMissingFolders(reduced, destination, missingFolders, looseFiles, root, size);
  if (!ok) logger.DebugJob(1, tag, job, "Failed to compute the reduced missing files and folders");
  return ok;
}

bool KWUpdateCache::ComputeExtraFolders(UpdatePatches::PackagesAtCache& inventory,
                                        std::vector<std::string> folders,
                                        std::vector<std::string> files,
                                        std::vector<std::string>& extraFolders) {
  std::vector<std::string> used;
  for (const std::string& f : folders) used.push_back(Unix(f));
  for (const std::string& f : files) used.push_back(Unix(f));
  const CNObjectList* oses = inventory.getPackagesForOS();
  for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
    const UpdatePatches::PackagesForOS* os = oses->at<UpdatePatches::PackagesForOS>(i);
    if (os == nullptr) continue;
    const CNObjectList* packages = os->getPackages();
    for (size_t p = 0; packages != nullptr && p < packages->size(); ++p) {
      const UpdatePatches::PackageInfo* info = packages->at<UpdatePatches::PackageInfo>(p);
      if (info == nullptr || !info->isSetFolderName()) continue;
      const std::string name = Unix(info->getFolderName());
      bool inUse = false;
      for (const std::string& u : used)
        if (u.find(name) != std::string::npos) {
          inUse = true;
          break;
        }
      if (!inUse) extraFolders.push_back(name);
    }
  }
  return true;
}
