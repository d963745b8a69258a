// The media file set: every file of an install media that a package list and
// everything it depends on need on one operating system, with checksum texts.
#include "KwPatchesCommon/MediaFileSet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <fcntl.h>
#include <strings.h>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchNames.h"
#include "common/KwRelativePath.h"
#include "common/KwStringUtils.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwCrc32.h"

namespace {

const char kMediaTag[] = "[ComputeKWMediaForRemoteActivity]";

// Package 1902: its dependency list is never read for a media set.
const unsigned int kIgnoredPackageId = 1902;
// The third-party package whose files are filtered by OEM.
const unsigned int kOemPackageId = 10001;

// Candidate files by relative path (byte order); the first entry inserted for
// a path wins. The entries stay where they are (the descriptions read, or the
// caller's list) until the candidates are emitted, so each key is a view of
// its entry's own path text.
typedef std::map<std::string_view, const UpdatePatches::BinaryV11*> CandidateSet;

std::string IdsText(const std::set<unsigned int>& ids) {
  std::string text;
  char number[32];
  for (std::set<unsigned int>::const_iterator it = ids.begin(); it != ids.end(); ++it) {
    snprintf(number, sizeof(number), "%u, ", *it);
    text += number;
  }
  return text;
}

// A relative path from a description stays inside the media folder: it is
// not absolute and no component (split at "\" or "/") is "..".
bool IsContainedRelativePath(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  return !HasParentComponentAtEitherSlash(path);
}

// Checksum text of the file name of the media folder the package cache holds
// (shown naming it) by the software-cache reader; empty when it cannot be
// computed (the reader logs why).
std::string FileChecksum(int osId, const kwfolder::Folder& media, const std::string& name,
                         const std::string& shown, bool cacheFlag) {
  std::string checksum;
  KWUpdateCache cache(0, cacheFlag);
  if (!cache.CalculateFileCksumForFile(IsUnix(osId), media, name, shown, checksum))
    checksum.clear();
  return checksum;
}

}  // namespace

// ---------------------------------------------------------------------------

bool AddUnixCustomOemFile(KWPackageCache& cache, int osId, MediaFileSink& files) {
  static const char kTag[] = "[AddUnixCustomOemFile]";
  const long long job = static_cast<long long>(cache.getJobId());
  EvDebug& log = cache.getLog();
  std::string path = std::string(cache.getDvdLocation(!IsUnix(osId))) + "\\" + "OEMInfo.xml";
  UnixPath(path);
  // Looked for, and its checksum taken, in the media folder the cache holds.
  const kwfolder::Folder& media = cache.getDvdFolder(!IsUnix(osId));
  kwio::KwFd present;
  if (media.OpenFile("OEMInfo.xml", O_RDONLY | O_NONBLOCK, present).IsError()) {
    log.DebugJob(1, kTag, job, "custom oem file %s is not present", path.c_str());
    return false;
  }
  log.DebugJob(
      1, kTag, job,
      "custom oem file %s present, trying to add this file to list of Unix Media root files.",
      path.c_str());
  std::string checksum = FileChecksum(osId, media, "OEMInfo.xml", path, cache.getCacheFlag());
  files.Add("OEMInfo.xml", "OEMInfo.xml", checksum);
  log.DebugJob(1, kTag, job, "custom oem file %s is added to list of Unix Media root files.",
               path.c_str());
  return true;
}

namespace {

// One computation of a media file set: its log, tag and job.
struct MediaRun {
  EvDebug& log;
  long long job;
  const char* tag;
};

// Phase 1: SkipDownload filtering, switched off on the Mainhost by a
// registry value.
bool SkipDownloadFilteringOn(KWPlatformInfo& platformInfo, const MediaRun& run) {
  if ((platformInfo.getKWPlatformType() & 1) == 0) return true;
  const unsigned int ignoreSkip =
      static_cast<unsigned int>(platformInfo.getSetting(kwsettings::nIgnoreSkipDownload));
  if (ignoreSkip == 0) return true;
  run.log.DebugLvl(
      run.tag, 1, run.job,
      "Registry key [%s\\%s] is set to [%u], ignore SkipDownload key in pacakge XML file.",
      "UpdateFlags", "nIgnoreSkipDownload", ignoreSkip);
  return false;
}

void LogInputPackages(const std::list<unsigned int>& packageIds, int osId, int binarySetId,
                      const MediaRun& run) {
  if (packageIds.empty()) {
    run.log.DebugLvl(run.tag, 10, run.job,
                     "Input package Ids list is empty, OS Id [%d] and BS Id [%d]", osId,
                     binarySetId);
    return;
  }
  std::string text;
  char number[32];
  for (std::list<unsigned int>::const_iterator it = packageIds.begin(); it != packageIds.end();
       ++it) {
    snprintf(number, sizeof(number), "%u, ", *it);
    text += number;
  }
  run.log.DebugLvl(run.tag, 10, run.job,
                   "Input package Ids list is [%s], OS Id [%d] and BS Id [%d]", text.c_str(), osId,
                   binarySetId);
}

// Phase 2: the packages marked SkipDownload.
std::set<unsigned int> SkipDownloadPackages(const UpdatePatches::PackageDetails& details,
                                            bool filtering, const MediaRun& run) {
  std::set<unsigned int> skipSet;
  UpdatePatches::PkgInfoList* infoList = details.getPkgInfoList();
  CNObjectList* infos =
      (infoList != nullptr && infoList->isSetPkgInfos()) ? infoList->getPkgInfos() : nullptr;
  if (infos == nullptr) {
    run.log.DebugLvl(run.tag, 1, run.job, "Pkg section in package XML is emtpy.");
    return skipSet;
  }
  if (!filtering) {
    run.log.DebugLvl(run.tag, 10, run.job, "SkipDownload filtering is disabled.");
    return skipSet;
  }
  for (size_t i = 0; i < infos->size(); ++i) {
    UpdatePatches::PkgInfo* info = infos->at<UpdatePatches::PkgInfo>(i);
    if (info == nullptr || !info->isSetSkipDownload() || info->getSkipDownload() == 0) continue;
    run.log.DebugLvl(
        run.tag, 10, run.job,
        "SkipDownload flag is set for package [%lu : %s] and is not installed on any client, "
        "ignoring this package",
        static_cast<unsigned long>(info->getId()), info->getName().c_str());
    skipSet.insert(static_cast<unsigned int>(info->getId()));
  }
  return skipSet;
}

// Phase 3: the dependency map from the package records of the binary set.
// False when the description has no package records.
bool AddPackageRecords(const UpdatePatches::PackageDetails& details, int binarySetId,
                       const std::set<unsigned int>& skipSet, PackageDependencyMap& dependencyMap,
                       const MediaRun& run) {
  UpdatePatches::PkgDependsList* dependsList = details.getPkgDependsList();
  CNObjectList* records = (dependsList != nullptr && dependsList->isSetPackages())
                              ? dependsList->getPackages()
                              : nullptr;
  if (records == nullptr) return false;
  for (size_t i = 0; i < records->size(); ++i) {
    UpdatePatches::PkgDetails* record = records->at<UpdatePatches::PkgDetails>(i);
    if (record == nullptr) continue;
    const unsigned int id = static_cast<unsigned int>(record->getPackageId());
    if (id == kIgnoredPackageId) continue;
    if (binarySetId != 0 && record->getBinarySetId() != static_cast<int64_t>(binarySetId)) continue;
    if (id == 0 || skipSet.count(id) != 0) {
      run.log.DebugLvl(run.tag, 10, run.job, "Package Id [%lu] is skipped, continuing",
                       static_cast<unsigned long>(id));
      continue;
    }
    packageDepEntry& entry = dependencyMap[id];
    if (record->isSetDependencies()) {
      CNObjectList* deps = record->getDependencies();
      for (size_t j = 0; j < deps->size(); ++j) {
        UpdatePatches::PackageV11* dep = deps->at<UpdatePatches::PackageV11>(j);
        if (dep == nullptr || !dep->isSetPackageId()) continue;
        const int64_t depId = dep->getPackageId();
        if (depId < 1 || skipSet.count(static_cast<unsigned int>(depId)) != 0) continue;
        entry.dependencies.insert(static_cast<unsigned int>(depId));
      }
    }
    if (record->isSetThirdPartyDependencies()) {
      CNObjectList* deps = record->getThirdPartyDependencies();
      for (size_t j = 0; j < deps->size(); ++j) {
        UpdatePatches::ThirdPartyPkgID* dep = deps->at<UpdatePatches::ThirdPartyPkgID>(j);
        if (dep == nullptr || dep->getId() == 0) continue;
        entry.dependencies.insert(static_cast<unsigned int>(dep->getId()));
      }
    }
  }
  return true;
}

// Phase 4: the third-party packages join the map. False when the
// description lists none.
bool AddThirdPartyPackages(const UpdatePatches::PackageDetails& details,
                           PackageDependencyMap& dependencyMap) {
  UpdatePatches::ThirdPartyPkgList* thirdList = details.getThirdPartyPkgList();
  CNObjectList* thirdParty =
      (thirdList != nullptr && thirdList->isSetPackages()) ? thirdList->getPackages() : nullptr;
  if (thirdParty == nullptr) return false;
  for (size_t i = 0; i < thirdParty->size(); ++i) {
    UpdatePatches::ThirdPartyPkg* package = thirdParty->at<UpdatePatches::ThirdPartyPkg>(i);
    if (package == nullptr || package->getId() == 0) continue;
    const unsigned int id = static_cast<unsigned int>(package->getId());
    PackageDependencyMap::iterator found = dependencyMap.find(id);
    if (found == dependencyMap.end()) {
      found = dependencyMap.insert(std::make_pair(id, packageDepEntry())).first;
      found->second.thirdParty = true;
    }
    if (package->isSetDependencies()) {
      CNObjectList* deps = package->getDependencies();
      for (size_t j = 0; j < deps->size(); ++j) {
        UpdatePatches::ThirdPartyPkgID* dep = deps->at<UpdatePatches::ThirdPartyPkgID>(j);
        if (dep == nullptr || dep->getId() == 0) continue;
        found->second.dependencies.insert(static_cast<unsigned int>(dep->getId()));
      }
    }
  }
  return true;
}

void LogDependencyMap(const PackageDependencyMap& dependencyMap, const MediaRun& run) {
  run.log.DebugLvl(run.tag, 10, run.job, "Print packages dependency map:");
  run.log.DebugLvl(run.tag, 10, run.job, "===================");
  for (PackageDependencyMap::const_iterator it = dependencyMap.begin(); it != dependencyMap.end();
       ++it)
    run.log.DebugLvl(run.tag, 10, run.job, "Package Id [%d] --> [%s]", static_cast<int>(it->first),
                     IdsText(it->second.dependencies).c_str());
  run.log.DebugLvl(run.tag, 10, run.job, "===================");
}

// Phase 5: the closure over all roots (the requested packages, or every own
// package of the map) with one map and one pair of sets. False when a
// closure fails.
bool ClosePackageSets(const std::list<unsigned int>& packageIds,
                      PackageDependencyMap& dependencyMap, const std::set<unsigned int>& skipSet,
                      std::set<unsigned int>& ownSet, std::set<unsigned int>& thirdPartySet,
                      const MediaRun& run) {
  if (!packageIds.empty()) {
    for (std::list<unsigned int>::const_iterator it = packageIds.begin(); it != packageIds.end();
         ++it) {
      if (skipSet.count(*it) != 0) {
        run.log.DebugLvl(run.tag, 1, run.job,
                         "Input package Id [%d] has SkipDownload flag set to true, ignoring it",
                         static_cast<int>(*it));
        continue;
      }
      if (calculateClosure(static_cast<int>(*it), dependencyMap, ownSet, thirdPartySet) != 0) {
        run.log.DebugLvl(run.tag, 0, run.job,
                         "Error in calculating the dependecies for input packages list.");
        return false;
      }
    }
    return true;
  }
  // Entries that the closure adds while the map is walked are visited
  // when their id is greater than the current one.
  for (PackageDependencyMap::iterator it = dependencyMap.begin(); it != dependencyMap.end(); ++it) {
    const unsigned int id = it->first;
    if (it->second.thirdParty) {
      run.log.DebugLvl(run.tag, 10, run.job, "Skipping thirdPaty package Id [%u]", id);
      continue;
    }
    if (skipSet.count(id) != 0) {
      run.log.DebugLvl(run.tag, 1, run.job,
                       "Input package Id [%d] has SkipDownload flag set to true, ignoring it",
                       static_cast<int>(id));
      continue;
    }
    if (calculateClosure(static_cast<int>(id), dependencyMap, ownSet, thirdPartySet) != 0) {
      run.log.DebugLvl(run.tag, 0, run.job,
                       "Error in calculating the dependecies for all packages list.");
      return false;
    }
  }
  return true;
}

// Phase 6: the caller's package list is extended with the own dependency
// packages.
void ExtendPackageList(std::list<unsigned int>& packageIds, const std::set<unsigned int>& ownSet,
                       const std::set<unsigned int>& skipSet, const MediaRun& run) {
  const std::set<unsigned int> requested(packageIds.begin(), packageIds.end());
  for (std::set<unsigned int>::const_iterator it = ownSet.begin(); it != ownSet.end(); ++it) {
    if (requested.count(*it) == 0 && skipSet.count(*it) == 0) {
      run.log.DebugLvl(run.tag, 2, run.job, "Adding package Id [%d] into dependent list",
                       static_cast<int>(*it));
      packageIds.push_back(*it);
    } else {
      run.log.DebugLvl(run.tag, 10, run.job, "Package Id [%d] is already in the input pkglst",
                       static_cast<int>(*it));
    }
  }
}

// Phase 7: the OEM of this installation, for the files of the OEM package
// (read once, kept in oemId).
void ReadOemId(KWPlatformInfo& platformInfo, std::string& oemId, const MediaRun& run) {
  if (oemId.empty()) {
    unsigned int oem = 0;
    if (platformInfo.getNumber("", "nCurrentOEMId", &oem) && oem != 0) {
      char text[32];
      snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(oem));
      oemId = text;
    }
  }
  run.log.DebugLvl(run.tag, 2, run.job, "OEM = [%s]", oemId.c_str());
}

// Whether a file of the OEM package (taken as third party) is kept: a file
// outside an "\OEM\" folder always; with a media path exactly when it exists
// there; otherwise when it belongs to the current OEM or to OEM "1".
bool KeepOemFile(const UpdatePatches::BinaryV11& file, const std::string& relative,
                 const std::string& oemId, const std::string* mediaPath, const MediaRun& run) {
  if (!file.isSetRelativePath()) {
    run.log.DebugLvl(run.tag, 1, run.job,
                     "Skipping binary info entries which has no source patch set");
    return false;
  }
  std::string::size_type oemAt = relative.find("\\OEM\\");
  if (oemAt == std::string::npos) return true;
  std::string oemFolder = relative.substr(oemAt + 5);
  std::string::size_type slash = oemFolder.find('\\');
  if (slash != std::string::npos) oemFolder.erase(slash);
  if (mediaPath != nullptr) {
    std::string full = *mediaPath + "/" + relative;
    UnixPath(full);
    if (!isFilePresent(full.c_str())) {
      run.log.DebugLvl(run.tag, 2, run.job, "OEM file [%s] does not exist in cache, skipping [%s]",
                       full.c_str(), relative.c_str());
      return false;
    }
  } else if (oemFolder != oemId && oemFolder != "1") {
    run.log.DebugLvl(run.tag, 2, run.job, "Skip file [%s] because it's not for OEM [%s] or OEM 1",
                     relative.c_str(), oemId.c_str());
    return false;
  }
  run.log.DebugLvl(run.tag, 2, run.job, "Keep OEM file [%s] for OEM [%s]", relative.c_str(),
                   oemId.c_str());
  return true;
}

// Phase 8: the candidate files of the own packages (in the binary set's
// entries) and of the third-party packages (in the "ThirdPartyPackage"
// entry).
void CollectCandidateFiles(const UpdatePatches::BinaryInfo& binaryInfo, int binarySetId,
                           const std::set<unsigned int>& ownSet,
                           const std::set<unsigned int>& thirdPartySet, const std::string& oemId,
                           const std::string* mediaPath, CandidateSet& candidates,
                           const MediaRun& run) {
  CNObjectList* binarySets = binaryInfo.getBinarySets();
  for (size_t i = 0; i < binarySets->size(); ++i) {
    UpdatePatches::BSInfoV11* set = binarySets->at<UpdatePatches::BSInfoV11>(i);
    if (set == nullptr) continue;
    const bool ownEntry =
        set->isSetBinarySetId() &&
        (binarySetId == 0 || set->getBinarySetId() == static_cast<int64_t>(binarySetId)) &&
        set->isSetPackages();
    const bool thirdEntry = !thirdPartySet.empty() && set->isSetName() &&
                            strcasecmp(set->getName().c_str(), "ThirdPartyPackage") == 0;
    if ((!ownEntry && !thirdEntry) || !set->isSetPackages()) continue;

    CNObjectList* packages = set->getPackages();
    for (size_t j = 0; j < packages->size(); ++j) {
      UpdatePatches::PackageV11* package = packages->at<UpdatePatches::PackageV11>(j);
      if (package == nullptr || !package->isSetFiles()) continue;
      const unsigned int id = static_cast<unsigned int>(package->getPackageId());
      if (id == 0) continue;
      const bool asOwn = ownEntry && ownSet.count(id) != 0;
      const bool asThird = thirdEntry && thirdPartySet.count(id) != 0;
      if (!asOwn && !asThird) continue;

      CNObjectList* packageFiles = package->getFiles();
      for (size_t k = 0; k < packageFiles->size(); ++k) {
        UpdatePatches::BinaryV11* file = packageFiles->at<UpdatePatches::BinaryV11>(k);
        if (file == nullptr) continue;
        const std::string_view relative = file->viewRelativePath();
        if (!IsContainedRelativePath(relative)) {
          run.log.DebugLvl(run.tag, 0, run.job,
                           "Skipping file [%s] of package [%u]: its path leaves the media folder",
                           std::string(relative).c_str(), id);
          continue;
        }
        // OEM filter, for the OEM package taken as third party only.
        if (!asOwn && asThird && id == kOemPackageId && !oemId.empty() &&
            !KeepOemFile(*file, std::string(relative), oemId, mediaPath, run))
          continue;
        candidates.emplace(relative, file);
      }
    }
  }
}

// Phase 10: the candidates go out in ascending relative path, each path
// once, without the MSSQL third-party files; a UNIX media puts its
// platform folder before name and path (joined in two reused buffers).
void EmitCandidates(const CandidateSet& candidates, const std::string& prefix,
                    MediaFileSink& files) {
  std::string name;
  std::string relative;
  for (CandidateSet::const_iterator it = candidates.begin(); it != candidates.end(); ++it) {
    if (it->first.find("ThirdParty\\MSSQL\\") != std::string_view::npos) continue;
    if (it->second->viewName().empty()) continue;
    if (prefix.empty()) {
      files.Add(it->second->viewName(), it->first, it->second->viewChecksum());
      continue;
    }
    name.assign(prefix).append(it->second->viewName());
    relative.assign(prefix).append(it->first);
    files.Add(name, relative, it->second->viewChecksum());
  }
}

// Phase 9: the binary-set description (its description text as checksum)
// and its own description file.
bool BinaryInfoDescriptionEntries(KWPackageCache& cache, int osId,
                                  std::list<UpdatePatches::BinaryV11>& entries) {
  const char* kTag = kMediaTag;
  const long long job = static_cast<long long>(cache.getJobId());
  EvDebug& log = cache.getLog();
  if (!cache.platformFolderIsSafe()) {
    log.DebugLvl(kTag, 0, job, "Platform folder name [%s] is not a safe folder name.",
                 cache.getProcName().c_str());
    return false;
  }
  std::string descriptionPath = std::string(cache.getDvdLocation(!IsUnix(osId))) + "\\";
  if (!cache.getProcName().empty()) descriptionPath += cache.getProcName() + "\\";
  descriptionPath += "BinaryInfo.xml.description";
  UnixPath(descriptionPath);
  // Read in the media folder the cache holds.
  const kwfolder::Folder& media = cache.getDvdFolder(!IsUnix(osId));
  const std::string name =
      (cache.getProcName().empty() ? std::string() : cache.getProcName() + "/") +
      "BinaryInfo.xml.description";
  std::string descriptionText;
  // A checksum companion: never larger than its bound, refused unread when it is.
  if (!ReadFileInString(media, name, descriptionPath, descriptionText,
                        static_cast<unsigned long>(cache.getJobId()), kwcrc::kCompanionMaxBytes)) {
    log.DebugJob(0, kTag, job, "Failed to read description file [%s]", descriptionPath.c_str());
    return false;
  }
  RecordListSink made(entries);
  made.Add("BinaryInfo.xml", "BinaryInfo.xml", descriptionText);
  made.Add("BinaryInfo.xml.description", "BinaryInfo.xml.description",
           FileChecksum(osId, media, name, descriptionPath, cache.getCacheFlag()));
  return true;
}

// Phase 11: the root files of the UNIX media ("pkg.xml" with its description
// text as checksum and its description file), then "OEMInfo.xml" when the
// media has one.
bool AppendUnixRootFiles(KWPackageCache& cache, int osId,
                         const std::list<UpdatePatches::StringVal>& rootFiles,
                         MediaFileSink& files) {
  const char* kTag = kMediaTag;
  const long long job = static_cast<long long>(cache.getJobId());
  EvDebug& log = cache.getLog();
  for (std::list<UpdatePatches::StringVal>::const_iterator it = rootFiles.begin();
       it != rootFiles.end(); ++it) {
    const std::string name = it->getFileName();
    if (!IsContainedRelativePath(name)) {
      log.DebugLvl(kTag, 0, job, "Skipping root file [%s]: its path leaves the media folder",
                   name.c_str());
      continue;
    }
    if (name == "pkg.xml") {
      std::string pkgDescription =
          std::string(cache.getDvdLocation(false)) + "\\" + "pkg.xml.description";
      UnixPath(pkgDescription);
      const kwfolder::Folder& media = cache.getDvdFolder(false);
      std::string text;
      if (!ReadFileInString(media, "pkg.xml.description", pkgDescription, text,
                            static_cast<unsigned long>(cache.getJobId()),
                            kwcrc::kCompanionMaxBytes)) {
        log.DebugJob(0, kTag, job, "Failed to read description file [%s]", pkgDescription.c_str());
        return false;
      }
      files.Add(
          "pkg.xml.description", "pkg.xml.description",
          FileChecksum(osId, media, "pkg.xml.description", pkgDescription, cache.getCacheFlag()));
      files.Add("pkg.xml", "pkg.xml", text);
    } else {
      files.Add(name, name, it->getChecksum());
    }
  }

  AddUnixCustomOemFile(cache, osId, files);
  return true;
}

}  // namespace

bool ComputeKWMediaForRemoteActivity(KWPackageCache& cache, std::list<unsigned int>& packageIds,
                                     int osId, int binarySetId,
                                     std::list<UpdatePatches::BinaryV11>& files,
                                     std::string* mediaPath) {
  return cache.ComputeKWMediaForRemoteActivity(packageIds, osId, binarySetId, files, mediaPath);
}

// The package cache's exported members: the same work on a list of message
// records. They are defined here, with the software-cache reader that gives
// the checksum texts, not in the package cache's folder.

bool KWPackageCache::ComputeKWMediaForRemoteActivity(std::list<unsigned int>& packageIds, int osId,
                                                     int binarySetId,
                                                     std::list<UpdatePatches::BinaryV11>& files,
                                                     std::string* mediaPath) {
  RecordListSink sink(files);
  return ::ComputeKWMediaForRemoteActivity(*this, packageIds, osId, binarySetId, sink, mediaPath);
}

bool KWPackageCache::AddUnixCustomOemFile(int osId, std::list<UpdatePatches::BinaryV11>& files) {
  RecordListSink sink(files);
  return ::AddUnixCustomOemFile(*this, osId, sink);
}

bool ComputeKWMediaForRemoteActivity(KWPackageCache& cache, std::list<unsigned int>& packageIds,
                                     int osId, int binarySetId, MediaFileSink& files,
                                     std::string* mediaPath) {
  EvDebug& log = cache.getLog();
  const MediaRun run{log, static_cast<long long>(cache.getJobId()), kMediaTag};
  const bool isUnix = IsUnix(osId);
  const UpdatePatches::PackageDetails& details = cache.getPackageDetails(isUnix);
  const bool verbose = log.getDebugLevel() >= 10;

  KWPlatformInfo platformInfo;
  const bool filtering = SkipDownloadFilteringOn(platformInfo, run);
  if (verbose) LogInputPackages(packageIds, osId, binarySetId, run);
  if (!isUnix) binarySetId = osId;

  const std::set<unsigned int> skipSet = SkipDownloadPackages(details, filtering, run);
  PackageDependencyMap dependencyMap;
  const bool anyRecords = AddPackageRecords(details, binarySetId, skipSet, dependencyMap, run);
  const bool anyThirdParty = AddThirdPartyPackages(details, dependencyMap);
  if (verbose && (anyRecords || anyThirdParty)) LogDependencyMap(dependencyMap, run);

  std::set<unsigned int> ownSet;
  std::set<unsigned int> thirdPartySet;
  if (!ClosePackageSets(packageIds, dependencyMap, skipSet, ownSet, thirdPartySet, run))
    return false;
  if (verbose)
    log.DebugLvl(run.tag, 10, run.job,
                 "Package set computed is [%s], third party package set computed is [%s]",
                 IdsText(ownSet).c_str(), IdsText(thirdPartySet).c_str());
  ExtendPackageList(packageIds, ownSet, skipSet, run);
  if (!thirdPartySet.empty()) {
    std::string oemId = cache.getOemId();
    ReadOemId(platformInfo, oemId, run);
    cache.setOemId(oemId);
  }

  if (!cache.getBinaryInfo().isSetBinarySets()) {
    log.DebugLvl(run.tag, 0, run.job, "Error: Binary_Info section is not set");
    return false;
  }
  CandidateSet candidates;
  CollectCandidateFiles(cache.getBinaryInfo(), binarySetId, ownSet, thirdPartySet, cache.getOemId(),
                        mediaPath, candidates, run);
  if (candidates.empty()) {
    log.DebugLvl(run.tag, 0, run.job, "Error: No files retrieved from BinaryInfo.xml file");
    return false;
  }
  std::list<UpdatePatches::BinaryV11> descriptions;
  if (!BinaryInfoDescriptionEntries(cache, osId, descriptions)) return false;
  for (const UpdatePatches::BinaryV11& description : descriptions)
    candidates.emplace(description.viewRelativePath(), &description);

  const std::string prefix =
      (isUnix && !cache.getProcName().empty()) ? cache.getProcName() + "/" : std::string();
  // At most: the candidates, then per root file two entries (pkg.xml and
  // its description) and "OEMInfo.xml".
  std::list<UpdatePatches::StringVal> rootFiles;
  if (isUnix) cache.GetUnixRootFiles(rootFiles);
  files.Expect(candidates.size() + 2 * rootFiles.size() + (isUnix ? 1 : 0));
  EmitCandidates(candidates, prefix, files);

  if (!isUnix) return true;
  return AppendUnixRootFiles(cache, osId, rootFiles, files);
}

// ---------------------------------------------------------------------------

bool ComputeKWMedia(std::string mediaPath, int osId, int binarySetId, unsigned long long jobId,
                    std::list<unsigned int>& packageIds, std::list<UpdatePatches::BinaryV11>& files,
                    bool checkOemFilesOnMedia) {
  RecordListSink sink(files);
  return ComputeKWMedia(std::move(mediaPath), osId, binarySetId, jobId, packageIds, sink,
                        checkOemFilesOnMedia);
}

namespace {

// The steps of ComputeKWMedia, the descriptions read by load (the media
// location set and its descriptions read, by path or in the held folder).
bool ComputeKWMediaBy(const std::function<bool(KWPackageCache&, bool isUnix)>& load,
                      std::string mediaPath, int osId, int binarySetId, unsigned long long jobId,
                      std::list<unsigned int>& packageIds, MediaFileSink& files,
                      bool checkOemFilesOnMedia) {
  static const char kTag[] = "[ComputeKWMedia]";
  EvDebug log;
  const long long job = static_cast<long long>(jobId);

  char home[1024] = {0};
  KWPlatformInfo platformInfo;
  if (!platformInfo.getString("Base", "dVESPERAHOME", home, sizeof(home))) {
    log.DebugLvl(kTag, 0, job, "Failed to get Orvanta Home. ");
    home[0] = '\0';
  }

  KWPackageCache cache(std::string(home), false, jobId, true);
  const bool isUnix = IsUnix(osId);
  cache.setDvdLocation(mediaPath, !isUnix);

  if (isUnix) {
    SetOSTypesInfo();
    const char* osName = GetOSNameFromId(osId);
    if (osName == nullptr || osName[0] == '\0') {
      log.DebugLvl(kTag, 0, job, "No operating-system name for OS id [%d]", osId);
      log.DebugLvl(kTag, 0, job, "Failed to compute reduced media");
      return false;
    }
    cache.setProcName(osName);
  }
  const bool loaded = load(cache, isUnix);

  bool result = false;
  if (loaded)
    result = ComputeKWMediaForRemoteActivity(cache, packageIds, osId, binarySetId, files,
                                             checkOemFilesOnMedia ? &mediaPath : nullptr);
  if (!loaded || !result) {
    log.DebugLvl(kTag, 0, job, "Failed to compute reduced media");
    return false;
  }
  return true;
}

}  // namespace

bool ComputeKWMedia(std::string mediaPath, int osId, int binarySetId, unsigned long long jobId,
                    std::list<unsigned int>& packageIds, MediaFileSink& files,
                    bool checkOemFilesOnMedia) {
  return ComputeKWMediaBy(
      [osId](KWPackageCache& cache, bool isUnix) {
        return isUnix ? cache.ReadUnixPackageDetails(osId) : cache.ReadWinPackageDetails();
      },
      std::move(mediaPath), osId, binarySetId, jobId, packageIds, files, checkOemFilesOnMedia);
}

bool ComputeKWMedia(const kwfolder::Folder& media, const std::string& mediaPath, int osId,
                    int binarySetId, unsigned long long jobId, std::list<unsigned int>& packageIds,
                    MediaFileSink& files, bool checkOemFilesOnMedia) {
  return ComputeKWMediaBy(
      [&media, &mediaPath, osId](KWPackageCache& cache, bool isUnix) {
        return isUnix ? cache.ReadUnixPackageDetails(media, mediaPath, osId)
                      : cache.ReadWinPackageDetails(media, mediaPath);
      },
      mediaPath, osId, binarySetId, jobId, packageIds, files, checkOemFilesOnMedia);
}
