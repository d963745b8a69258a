// File lists of a software cache: conversions between the two entry kinds,
// printing, the loose-update location of media lists, and the checksum lists
// by kind (installer files, current feature release, loose updates, one update
// pack, all update packs) built from the install maps.
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "platform/CTqFile.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"

namespace {

// Folder names of update packs: "CU" and a number without a leading zero.
const std::regex& kHPKPatternStr() {
  static const std::regex pattern("^CU[1-9]+[0-9]*", std::regex::ECMAScript);
  return pattern;
}

// Whether nothing stands at the folder path (the cache root the reader holds
// or below it, a link inside the root followed), which then has nothing to
// list; something else than a folder there (looked at from the folder that
// holds it) is no missing folder. A folder behind a link that leads out of
// its root, goes round or passes 40 links is no missing folder either: its
// line is said under tag, and refused is set (the list fails).
bool FolderAbsent(KWUpdateCache& cache, const char* tag, const std::string& path, bool& refused) {
  kwfolder::Folder folder;
  CTqError looked = cache.ReachBelowCache(path, kwfolder::kNone, folder);
  if (looked.IsError() && !IsRefusedLink(looked)) {
    kwfolder::Folder holder;
    std::string name;
    struct stat status;
    looked = cache.ReachBelowCache(path, kwfolder::kParent, holder, &name);
    if (looked.IsSuccess()) looked = LookThrough(holder, name, status);
  }
  refused = cache.SayRefusal(tag, looked);
  return looked.IsError() && !refused;
}

// Whether a regular file stands at the configuration file of the pack
// folder pack below packs, the folder of the packs held (a link inside the
// cache followed to what it leads to; anything else there, or nothing, is no
// configuration file): found. The error of a link leading out of the cache
// or going round, met on the way to the file or at it; success otherwise.
CTqError LookForPackConfig(const kwfolder::Folder& packs, const std::string& pack, bool& found) {
  found = false;
  kwfolder::Folder config;
  std::string name;
  struct stat st;
  CTqError error =
      packs.Child(pack + "/Config/KWUpdatePack_Cumulative.ini", kwfolder::kParent, config, &name);
  if (error.IsSuccess()) error = LookFollowing(config, name, st);
  if (error.IsSuccess()) found = S_ISREG(st.st_mode);
  return IsRefusedLink(error) ? error : CTqError();
}

// Scans parent for the folders of update packs (those whose name is a
// pack's and that hold the pack's configuration file), in the order it lists
// them, into packs. False after the line of a pack name, or of a pack's
// configuration file, behind a link leading out of the cache or going
// round; a folder that cannot be opened or listed is said and has no pack.
bool ScanPackFolders(KWUpdateCache& cache, const std::string& parent, const char* scanTag,
                     std::vector<std::string>& packs) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  // The folder is reached through the folder vocabulary: a link leading out
  // of the cache fails the list with its line. A listing that fails part-way
  // keeps the packs found before the entry it could not read. Each pack's
  // configuration file is looked at below the folder listed.
  std::vector<ListedEntry> entries;
  kwfolder::Folder folder;
  CTqError err = cache.ReachBelowCache(parent, kwfolder::kNone, folder);
  if (err.IsSuccess()) err = ListWithStatus(folder, true, entries, true);
  const bool listingFailed = err.IsError() && folder.IsOpen();
  if (cache.SayRefusal(scanTag, err)) return false;
  if (err.IsError() && !listingFailed) {
    logger.DebugJob(1, scanTag, job,
                    "Unable to open directory [%s] with error: [%s]. No Update pack folders found.",
                    parent.c_str(), err.AsString().c_str());
    return true;
  }
  if (err.IsError() && entries.empty()) {
    logger.DebugJob(
        1, scanTag, job,
        "Unable to get entry on directory [%s] with error: [%s]. No Update pack folders found.",
        parent.c_str(), err.AsString().c_str());
    return true;
  }
  for (const ListedEntry& listed : entries) {
    const std::string& entry = listed.name;
    std::string path = parent + "/" + entry;
    const bool packName = std::regex_match(entry, kHPKPatternStr());
    // A pack behind a link leading out of the cache, or going round, is not
    // passed over in silence: the list fails with its line.
    if (packName && cache.SayRefusal(scanTag, listed.error)) return false;
    // Every other entry whose status cannot be read (a link going round or
    // to nothing among them) is named; one whose link leads out is passed
    // over by its name, as any other name is.
    if (!listed.through && !kwfolder::IsRefusal(listed.error)) {
      logger.DebugJob(1, scanTag, job, "Cannot stat on file [%s] with error [%s], continuing",
                      path.c_str(), listed.error.AsString().c_str());
      continue;
    }
    if (!packName) continue;
    if (!S_ISDIR(listed.st.st_mode)) continue;
    std::string config = path + "/Config/KWUpdatePack_Cumulative.ini";
    bool found = false;
    if (cache.SayRefusal(scanTag, LookForPackConfig(folder, entry, found))) return false;
    if (found) {
      logger.DebugJob(10, scanTag, job, "Found HPK directory at [%s]", path.c_str());
      packs.push_back(entry);
    } else {
      logger.DebugJob(2, scanTag, job,
                      "Configuration file [%s] does not exist, skipping current folder",
                      config.c_str());
    }
  }
  if (err.IsError())
    logger.DebugJob(1, scanTag, job, "Failed to get entry in the dir [%s] with error [%s]",
                    parent.c_str(), err.AsString().c_str());
  else
    logger.DebugJob(10, scanTag, job, "Successfully scanned all HPK folders at [%s]",
                    parent.c_str());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversions and printing

void KWUpdateCache::ConvertFileListToBinaryV11List(const std::vector<UpdatePatches::File>& in,
                                                   std::vector<UpdatePatches::BinaryV11>& out) {
  for (const UpdatePatches::File& file : in) {
    UpdatePatches::BinaryV11 binary;
    std::string name = file.getName();
    binary.setPath(name);
    binary.setName(name);
    binary.setChecksum(file.getChecksum());
    out.push_back(binary);
  }
}

void KWUpdateCache::ConvertBinaryV11ListToFileList(const std::vector<UpdatePatches::BinaryV11>& in,
                                                   std::vector<UpdatePatches::File>& out) {
  for (const UpdatePatches::BinaryV11& binary : in)
    out.push_back(kwcache::MakeFile(binary.getPath(), binary.getChecksum()));
}

void KWUpdateCache::PrintFileCheckSumList(const std::vector<UpdatePatches::File>* list,
                                          const char* tag) {
  if (list == nullptr) return;
  for (const UpdatePatches::File& file : *list)
    logger.DebugJob(10, tag, static_cast<long long>(jobId), "[%s : %s]", file.getName().c_str(),
                    file.getChecksum().c_str());
}

void KWUpdateCache::PrintFileCheckSumList(const std::vector<UpdatePatches::BinaryV11>* list,
                                          const char* tag) {
  if (list == nullptr) return;
  for (const UpdatePatches::BinaryV11& binary : *list)
    logger.DebugJob(10, tag, static_cast<long long>(jobId), "[%s : %s]", binary.getPath().c_str(),
                    binary.getChecksum().c_str());
}

void KWUpdateCache::PrependLooseUpdateLoc(int osId, std::vector<UpdatePatches::File>* list,
                                          bool isUpdatePack) {
  if (list == nullptr || list->empty()) return;
  std::string prefix;
  if (!IsUnix(osId)) {
    prefix = osId == 1 ? "BinaryPayload32" : "BinaryPayload";
  } else {
    const char* osName = GetOSNameFromId(osId);
    if (osName == nullptr) {
      // An id outside the OS table has no side folder: the names stay as they are.
      logger.DebugJob(0, "PrependLooseUpdateLoc", static_cast<long long>(jobId),
                      "No OS name for OS id [%d]; loose update names left unchanged", osId);
      return;
    }
    prefix = osName;
  }
  prefix += isUpdatePack ? "/LooseUpdates/" : "/LooseUpdates/Updates/";
  for (UpdatePatches::File& file : *list) file.setName(prefix + file.getName());
}

// ---------------------------------------------------------------------------
// Installer files

bool KWUpdateCache::GetInstallFilesCheckSumList(std::string folder, int osId,
                                                std::vector<UpdatePatches::File>& out) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetInstallFilesCheckSumList]";
  UnixPath(folder);
  // A caller that holds no cache root names the folder alone: the folder
  // that holds it taken hold of here, once.
  std::string root = kwcache::HolderOf(folder);
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  bool refused = false;
  if (FolderAbsent(*this, tag, folder, refused)) {
    logger.DebugJob(1, tag, job, "Install files folder [%s], does not exist. Nothing to do",
                    folder.c_str());
    return true;
  }
  if (refused) return false;
  UpdatePatches::InstallFiles map;
  std::vector<UpdatePatches::File> mapEntries;
  if (!LoadInstallFileChecksum(folder, osId, &map, &mapEntries)) {
    logger.DebugJob(1, tag, job, "Failed to read install files from cache for osid %d", osId);
    return false;
  }
  kwcache::AppendFromList(map.getFiles(), out);
  out.insert(out.end(), mapEntries.begin(), mapEntries.end());
  return true;
}

// ---------------------------------------------------------------------------
// Current feature release

bool KWUpdateCache::GetServicePackFilesCheckSumList(
    std::string folder, int osId, int binarySetId, _SPVersion& version,
    const std::vector<UpdatePatches::PackageDesc>& packages,
    std::vector<UpdatePatches::File>& out) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetServicePackFilesCheckSumList]";
  UpdatePatches::ServicePack map;
  std::vector<UpdatePatches::File> mapEntries;
  if (!LoadSPInstallMap(folder, osId, version, &map, &mapEntries)) {
    logger.DebugJob(1, tag, job, "Failed to read SP info from cache for osid %d", osId);
    return false;
  }
  if (version.servicePack == 0) {
    logger.DebugJob(1, tag, job, "Feature Release is not present in cache.");
    return true;
  }

  std::vector<UpdatePatches::File> working;
  const UpdatePatches::SPConfig* config = map.getSpConfig();
  if (config != nullptr) {
    std::vector<UpdatePatches::File> configFiles;
    kwcache::AppendFromList(config->getSpConfigFiles(), configFiles);
    for (const UpdatePatches::File& file : configFiles) {
      logger.DebugJob(10, tag, job, "Feature Release config file : [%s] Checksum: [%s]",
                      file.getName().c_str(), file.getChecksum().c_str());
      working.push_back(file);
    }
  }

  const CNObjectList* updates = map.getUpdates();
  for (size_t i = 0; updates && i < updates->size(); ++i) {
    UpdatePatches::SingleUpdate* update = updates->at<UpdatePatches::SingleUpdate>(i);
    if (update == nullptr) continue;
    bool applicable = false;
    LoadApplicableBinFromUpdate(binarySetId, packages, update, applicable, working, false);
    std::string name = update->getUpdateName();
    if (!applicable) {
      logger.DebugJob(10, tag, job, "Feature Release update [%s] is not applicable", name.c_str());
      continue;
    }
    const UpdatePatches::UpdateConfig* updateConfig = update->getUpdateConfig();
    if (updateConfig == nullptr) continue;
    std::vector<UpdatePatches::File> configFiles;
    kwcache::AppendFromList(updateConfig->getUpdateConfigFiles(), configFiles);
    for (const UpdatePatches::File& file : configFiles) {
      logger.DebugJob(10, tag, job, "Applicable Update [%s] : config file : [%s]", name.c_str(),
                      file.getName().c_str());
      working.push_back(file);
    }
  }
  working.insert(working.end(), mapEntries.begin(), mapEntries.end());

  kwcache::AppendUnique(working, out, true);
  logger.DebugJob(1, tag, job, "Applicable Feature Release files: Total=[%lu] Unique=[%lu]",
                  static_cast<unsigned long>(working.size()),
                  static_cast<unsigned long>(out.size()));
  return true;
}

// ---------------------------------------------------------------------------
// Loose updates

namespace {

// Appends to working the files of one applicable loose update (the folder
// updateFolder below folder, the loose updates' folder held as updates; its
// install map: map, and the entries it lists, mapEntries; its applicable
// binaries: binaries): each binary, each configuration file, each map entry
// and the update's checksum file (read below updates; said and left out
// when it cannot be read), named below the loose updates' folder with "/"
// between parts.
void AppendApplicableUpdateFiles(KWUpdateCache& cache, const char* tag, const std::string& folder,
                                 const kwfolder::Folder& updates, int osId,
                                 const std::string& updateFolder,
                                 const UpdatePatches::SingleUpdate& map,
                                 const std::vector<UpdatePatches::File>& binaries,
                                 const std::vector<UpdatePatches::File>& mapEntries,
                                 std::vector<UpdatePatches::File>& working) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  std::vector<UpdatePatches::File> entries;
  for (const UpdatePatches::File& binary : binaries)
    entries.push_back(
        kwcache::MakeFile(updateFolder + "/" + binary.getName(), binary.getChecksum()));
  const UpdatePatches::UpdateConfig* config = map.getUpdateConfig();
  if (config != nullptr) {
    std::string updateName = map.getUpdateName();
    std::vector<UpdatePatches::File> configFiles;
    kwcache::AppendFromList(config->getUpdateConfigFiles(), configFiles);
    for (const UpdatePatches::File& file : configFiles) {
      logger.DebugJob(10, tag, job, "Applicable additional update [%s] : config file : [%s]",
                      updateName.c_str(), file.getName().c_str());
      entries.push_back(kwcache::MakeFile(updateName + "/" + file.getName(), file.getChecksum()));
    }
  }
  for (const UpdatePatches::File& entry : mapEntries)
    entries.push_back(kwcache::MakeFile(updateFolder + "/" + entry.getName(), entry.getChecksum()));

  std::string checksumFile = folder + "/" + updateFolder + "/updatesChecksum.txt";
  std::string shown = checksumFile;
  UnixPath(shown);
  std::string checksum;
  if (cache.CalculateFileCksumForFile(IsUnix(osId), updates, updateFolder + "/updatesChecksum.txt",
                                      shown, checksum))
    entries.push_back(kwcache::MakeFile(updateFolder + "/updatesChecksum.txt", checksum));
  else
    logger.DebugJob(1, tag, job, "unable to get checksum updatesCheckum file [%s]",
                    checksumFile.c_str());

  for (UpdatePatches::File& entry : entries) {
    std::string name = entry.getName();
    UnixPath(name);
    entry.setName(name);
    working.push_back(entry);
  }
}

}  // namespace

bool KWUpdateCache::GetLooseUpdateFilesCheckSumList(
    std::string folder, int osId, int binarySetId,
    const std::vector<UpdatePatches::PackageDesc>& packages, std::vector<UpdatePatches::File>& out,
    std::vector<std::string>* applicableUpdates) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetLooseUpdateFilesCheckSumList]";
  UnixPath(folder);
  // A caller that holds no cache root names the folder alone: the folder
  // that holds it taken hold of here, once.
  std::string root = kwcache::HolderOf(folder);
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  bool refused = false;
  if (FolderAbsent(*this, tag, folder, refused)) {
    logger.DebugJob(10, tag, job, "Additional updates folder [%s], does not exist. Nothing to do",
                    folder.c_str());
    return true;
  }
  if (refused) return false;

  // The updates' checksum files are read below the folder listed.
  std::vector<ListedEntry> entries;
  kwfolder::Folder updates;
  CTqError listed = ReachBelowCache(folder, kwfolder::kNone, updates);
  if (listed.IsSuccess()) listed = ListWithStatus(updates, false, entries);
  if (listed.IsError()) {
    SayRefusal(tag, listed);
    logger.DebugJob(1, tag, job, "Failed to open loose updates folder [%s], Error:[%d]",
                    folder.c_str(), kwfolder::Errno(listed));
    return false;
  }
  std::vector<std::string> updateFolders;
  for (const ListedEntry& entry : entries) {
    // An update behind a link leading out of the cache, or going round, is
    // not passed over in silence: the list fails with its line.
    if (SayRefusal(tag, entry.error)) return false;
    if (S_ISDIR(entry.st.st_mode)) updateFolders.push_back(entry.name);
  }
  if (updateFolders.empty()) {
    logger.DebugJob(1, tag, job, "No loose updates found in [%s]", folder.c_str());
    return true;
  }

  std::vector<UpdatePatches::File> working;
  for (const std::string& updateFolder : updateFolders) {
    UpdatePatches::SingleUpdate map;
    std::vector<UpdatePatches::File> mapEntries;
    if (!LoadSingleUpdateInstallMap(folder, osId, updateFolder, &map, &mapEntries)) {
      logger.DebugJob(1, tag, job, "Failed to load additional update install XML file for [%s]",
                      updateFolder.c_str());
      return false;
    }
    std::vector<UpdatePatches::File> binaries;
    bool applicable = false;
    LoadApplicableBinFromUpdate(binarySetId, packages, &map, applicable, binaries, false);
    if (!applicable) {
      logger.DebugJob(10, tag, job, "Additional Update [%s] is not applicable",
                      updateFolder.c_str());
      continue;
    }
    if (applicableUpdates != nullptr) applicableUpdates->push_back(updateFolder);
    AppendApplicableUpdateFiles(*this, tag, folder, updates, osId, updateFolder, map, binaries,
                                mapEntries, working);
  }

  kwcache::AppendUnique(working, out, false);
  logger.DebugJob(1, tag, job, "Applicable loose update files: Total=[%lu] Unique=[%lu]",
                  static_cast<unsigned long>(working.size()),
                  static_cast<unsigned long>(out.size()));
  return true;
}

// ---------------------------------------------------------------------------
// One update pack

bool KWUpdateCache::GetCumulativeUpdatePackFilesCheckSumList(
    std::string parent, int osId, int binarySetId, std::string packName,
    const std::vector<UpdatePatches::PackageDesc>& packages, std::vector<UpdatePatches::File>& out,
    bool withLooseUpdates) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetCumulativeUpdatePackFilesCheckSumList]";
  UnixPath(parent);
  if (!kwsafe::IsSafeName(packName)) {
    logger.DebugJob(0, tag, job, "Update pack name [%s] is not a folder name. Refusing it",
                    packName.c_str());
    return false;
  }
  std::string packFolder = parent + "/" + packName;
  // A caller that holds no cache root names the folder of the packs alone:
  // taken hold of here, once.
  std::string root = parent;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  bool refused = false;
  if (FolderAbsent(*this, tag, packFolder, refused)) {
    logger.DebugJob(10, tag, job, "Cumulative updates packs does not exist at [%s]. Nothing to do",
                    packFolder.c_str());
    return true;
  }
  if (refused) return false;

  std::string packageText = kwcache::PackageText(packages);
  logger.DebugJob(1, tag, job, "Processing update pack [%s] at [%s]", packName.c_str(),
                  parent.c_str());

  UpdatePatches::CumulativeUpdatePack map;
  std::vector<UpdatePatches::File> mapEntries;
  if (!LoadCumulativeUpdatePackInstallMap(parent, osId, packName, &map, &mapEntries)) {
    logger.DebugJob(1, tag, job, "Failed to load update pack's install XML file for [%s] at [%s] ",
                    packName.c_str(), parent.c_str());
    return false;
  }

  std::vector<UpdatePatches::File> working;
  bool applicable = false;
  LoadApplicableBinFromCumulativeUpdatePack(binarySetId, packages, &map, applicable, working);
  if (!applicable) {
    logger.DebugJob(2, tag, job, "Update Pack [%s] is not applicable", packName.c_str());
    return true;
  }
  logger.DebugJob(2, tag, job, "There are [%zu] updatepack install map files", mapEntries.size());
  working.insert(working.end(), mapEntries.begin(), mapEntries.end());

  if (withLooseUpdates) {
    std::string inner = packFolder + "/Updates";
    logger.DebugJob(1, tag, job, "Checking if there are any loose updates available at [%s]",
                    inner.c_str());
    std::vector<UpdatePatches::File> looseFiles;
    if (!GetLooseUpdateFilesCheckSumList(inner, osId, binarySetId, packages, looseFiles, nullptr)) {
      logger.DebugJob(1, tag, job,
                      "Failed to get file-checksum list for loose updates in update pack");
      return false;
    }
    if (!looseFiles.empty()) {
      logger.DebugJob(1, tag, job,
                      "There are [%zu] applicable binaries from update pack's loose update [%s] "
                      "for osId [%d] client "
                      "pkgs [%s]",
                      looseFiles.size(), packName.c_str(), osId, packageText.c_str());
      for (const UpdatePatches::File& file : looseFiles) {
        std::string name = "Updates/" + file.getName();
        if (IsUnix(osId))
          UnixPath(name);
        else
          WinPath(name);
        logger.DebugJob(
            10, tag, job,
            "Adding loose update binary [%s] with checksum = [%s] to update pack files list",
            name.c_str(), file.getChecksum().c_str());
        working.push_back(kwcache::MakeFile(name, file.getChecksum()));
      }
    }
  }

  for (UpdatePatches::File& file : working) file.setName(packName + "/" + file.getName());
  kwcache::AppendUnique(working, out, false);
  logger.DebugJob(1, tag, job, "Applicable cumulative update pack files: Total=[%lu] Unique=[%lu]",
                  static_cast<unsigned long>(working.size()),
                  static_cast<unsigned long>(out.size()));
  return true;
}

// ---------------------------------------------------------------------------
// All update packs

bool KWUpdateCache::GetAllCumulativeUpdatePackFilesCheckSumList(
    std::string parent, int osId, int binarySetId,
    const std::vector<UpdatePatches::PackageDesc>& packages,
    std::vector<UpdatePatches::File>& out) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetUpdatePackFilesCheckSumList]";
  const char* scanTag = "GetAllCumulativeUpdatePackFilesCheckSumList";
  // A caller that holds no cache root names the folder alone: the folder
  // that holds it taken hold of here, once.
  std::string root = kwcache::HolderOf(parent);
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  bool refused = false;
  if (FolderAbsent(*this, scanTag, parent, refused)) {
    logger.DebugJob(10, tag, job, "Cumulative updates packs does not exist at [%s]. Nothing to do",
                    parent.c_str());
    return true;
  }
  if (refused) return false;

  std::vector<std::string> packs;
  if (!ScanPackFolders(*this, parent, scanTag, packs)) return false;

  if (packs.empty()) {
    logger.DebugJob(1, tag, job, "No Cumulative updates pack found at [%s]", parent.c_str());
    return true;
  }
  for (const std::string& pack : packs) {
    logger.DebugJob(1, tag, job, "Processing update pack [%s] at [%s]", pack.c_str(),
                    parent.c_str());
    std::vector<UpdatePatches::File> packFiles;
    if (!GetCumulativeUpdatePackFilesCheckSumList(parent, osId, binarySetId, pack, packages,
                                                  packFiles, true)) {
      logger.DebugJob(1, tag, job, "Failed to process update pack [%s]", pack.c_str());
      return false;
    }
    kwcache::AppendUnique(packFiles, out, false);
  }
  logger.DebugJob(1, tag, job, "Applicable cumulative update pack unique files = [%lu]",
                  static_cast<unsigned long>(out.size()));
  return true;
}
