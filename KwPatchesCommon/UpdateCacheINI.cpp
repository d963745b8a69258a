// Update description files ("update.ini", "<update name>.ini",
// "KWUpdatePack_Update.ini"): the line reader (its lines read by
// installcommon/UpdateDescriptionFile), the stream reader and the description
// lists of a legacy inventory.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "installcommon/UpdateDescriptionFile.h"
#include "platform/KwFolder.h"
#include "platform/KwLineRead.h"
#include "platform/KwSafePath.h"

// ---------------------------------------------------------------------------
// Line reader

int KWUpdateCache::ReadUpdateINIFile(INIInfoForPatch& info, std::string folder, bool inConfig,
                                     bool updatePack, std::string fileName) {
  const std::string path =
      kwupdatedesc::DescriptionFilePath(folder, inConfig, updatePack, fileName);
  return kwupdatedesc::ReadDescriptionLines(path, info, logger, static_cast<long long>(jobId));
}

// ---------------------------------------------------------------------------
// Stream reader

namespace {

// True when the update name of info may name its "<name>.ini" file in a
// folder: one path component (else the refusal's line).
bool NamesOneIniFile(EvEvent& logger, long long job, const INIInfoForPatch& info) {
  if (kwsafe::IsSafeName(info.name)) return true;
  logger.DebugJob("[ReadNewUpdateINIFile]", job,
                  "Refusing update name [%s]: not one path component", info.name.c_str());
  return false;
}

}  // namespace

int KWUpdateCache::ReadNewUpdateINIFile(INIInfoForPatch& info, std::string folder) {
  // The name is the file's name in the folder: one path component.
  if (!NamesOneIniFile(logger, static_cast<long long>(jobId), info)) return 0;
  std::string path = folder + "/" + info.name + ".ini";
  UnixPath(path);

  // Read from the folder that holds it, reached below the cache root the
  // reader holds; a caller that holds none names the folder alone: taken
  // hold of here, once.
  std::string root = path.substr(0, path.rfind('/'));
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder holder;
  std::string name;
  kwio::KwFd fd;
  CTqError opened = ReachBelowCache(path, kwfolder::kParent, holder, &name);
  if (opened.IsSuccess()) opened = holder.OpenFile(name, O_RDONLY, fd);
  return ReadNewUpdateINIStream(info, opened, fd, path);
}

int KWUpdateCache::ReadNewUpdateINIFile(INIInfoForPatch& info, const kwhost::Turned& turned,
                                        const std::string& folder) {
  if (!NamesOneIniFile(logger, static_cast<long long>(jobId), info)) return 0;
  std::string path = folder + "/" + info.name + ".ini";
  UnixPath(path);
  kwfolder::Folder holder;
  kwio::KwFd fd;
  CTqError opened = ReachTurned(turned, kwfolder::kParent, holder);
  if (opened.IsSuccess()) opened = holder.OpenFile(info.name + ".ini", O_RDONLY, fd);
  return ReadNewUpdateINIStream(info, opened, fd, path);
}

int KWUpdateCache::ReadNewUpdateINIStream(INIInfoForPatch& info, const CTqError& opened,
                                          kwio::KwFd& fd, const std::string& path) {
  const long long job = static_cast<long long>(jobId);
  FILE* file = opened.IsSuccess() ? ::fdopen(fd.get(), "r") : nullptr;
  if (file == nullptr) {
    int error = opened.IsError() ? kwfolder::Errno(opened) : errno;
    if (!IsReducedSPAllowedInCache())
      logger.DebugJob("[ReadNewUpdateINIFile]", job,
                      "Failed to open update.ini file [%s]. Error [%d]", path.c_str(), error);
    return 0;
  }
  fd.release();  // the stream owns it now
  const std::unique_ptr<FILE, int (*)(FILE*)> stream(file, std::fclose);
  info.hasJar = 0;
  info.spare = 0;

  std::map<std::string, std::string> packageIds;
  size_t longLine = 0;
  std::string line;
  kwio::LineRead read;
  for (size_t number = 1; (read = kwio::ReadLine(file, line)) != kwio::LineRead::kEnd; ++number) {
    if (read == kwio::LineRead::kTooLong) {
      longLine = number;
      break;
    }
    kwupdatedesc::ApplyCommonKeys(line, info);
    if (kwupdatedesc::IsHasJarLine(line)) {
      info.hasJar = 1;
      continue;
    }
    if (kwupdatedesc::HasYesValue(line)) {
      std::string id;
      std::string packageName;
      if (kwupdatedesc::ParseNewFormPackage(line, 2, id, packageName)) {
        info.packages += id + ",";
        packageIds[packageName] = id;
      }
    }
  }
  if (longLine != 0) {
    logger.DebugJob("[ReadNewUpdateINIFile]", job, "%s",
                    kwio::LongLineText(path, longLine).c_str());
    return 0;
  }
  kwupdatedesc::TranslateRebootPackages(info, packageIds);
  return 1;
}

// ---------------------------------------------------------------------------
// Description lists of a legacy inventory

namespace {

// The update folder of a name from an inventory, when the name may be used as
// a path component and the folder lies under the cache root: turned receives
// the gate's turning of it (the root held, the folder below it), which the
// reads that follow start from.
bool UpdateFolderIsSafe(EvEvent& logger, long long job, const char* tag,
                        const std::string& cacheRoot, const std::string& name,
                        const std::string& folder, kwhost::Turned& turned) {
  if (!IsSafeInventoryUpdateName(name)) {
    logger.DebugJob(0, tag, job, "Refusing update name [%s]: not a valid update name",
                    name.c_str());
    return false;
  }
  std::string why;
  if (!IsPathUnderRoot(cacheRoot, folder, turned, &why)) {
    logger.DebugJob(0, tag, job, "Refusing update folder [%s]: %s", folder.c_str(), why.c_str());
    return false;
  }
  return true;
}

// Reads the description of the update folder the gate turned (its
// "Config/update.ini", as ReadUpdateINIFile reads a folder's) from the root
// the gate held, never from the folder's path again; folder names it in the
// lines. A folder that cannot be reached has none (the reader's line).
int ReadTurnedDescription(EvEvent& logger, long long job, const kwhost::Turned& turned,
                          const std::string& folder, INIInfoForPatch& info) {
  const std::string path = kwupdatedesc::DescriptionFilePath(folder, true, false, "");
  kwfolder::Folder update;
  const CTqError reached = ReachTurned(turned, kwfolder::kNone, update);
  if (reached.IsError()) return kwupdatedesc::SayDescriptionNotOpened(reached, path, logger, job);
  return kwupdatedesc::ReadDescriptionLines(update, "Config/update.ini", path, info, logger, job);
}

}  // namespace

int KWUpdateCache::GetINIInfo(UpdatesAtCache* inventory, std::string cacheRoot) {
  if (inventory == nullptr) return 1;
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetINIInfo]";
  UnixPath(cacheRoot);
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory->updatesForVersion[i];
    const int tableRelId = GetRelIdFromIndex(i);
    if (release.relId == 0 || tableRelId >= 15) continue;
    const int numOS = GetNumOSForRelease(tableRelId);
    for (int j = 0; j < numOS && j < UpdatesForVersion::NUM_OS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      if (os.additionalUpdates.empty() && os.spUpdates.empty()) continue;

      for (const std::string& name : os.spUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = true;
        info.name = name;
        std::string folder = cacheRoot;
        if (!FindPathForOS(release.relId, os.osId, 0, folder) ||
            !FindSPPathForOS(os.osId, os.spVersion, folder))
          continue;
        folder += "/" + name;
        kwhost::Turned turned;
        if (!UpdateFolderIsSafe(logger, job, tag, cacheRoot, name, folder, turned)) continue;
        if (ReadTurnedDescription(logger, job, turned, folder, info) == 1)
          os.iniInfo.push_back(info);
      }
      for (const std::string& name : os.additionalUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = false;
        info.name = name;
        std::string folder = cacheRoot;
        if (!FindPathForOS(release.relId, os.osId, 1, folder)) continue;
        folder += "/" + name;
        kwhost::Turned turned;
        if (!UpdateFolderIsSafe(logger, job, tag, cacheRoot, name, folder, turned)) continue;
        if (ReadTurnedDescription(logger, job, turned, folder, info) == 1)
          os.iniInfo.push_back(info);
      }
    }
  }
  return 1;
}

namespace {

const char kNewIniTag[] = "[GetINIInfoNew]";

// Reads the description of one feature-release update of an OS: the
// "<name>.ini" file (info.name) in the "UpdateINI" folder of the OS's
// feature release, once its gate has turned it. 1 when it was read.
int ReadFeatureReleaseUpdate(KWUpdateCache& cache, const std::string& cacheRoot, int relId,
                             const UpdatesForOS& os, INIInfoForPatch& info) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  std::string folder = cacheRoot;
  const bool built = FindNewPathForOS(relId, os.osId, 0, folder) &&
                     FindNewSPPathForOS(os.osId, os.spVersion, folder);
  folder += "/UpdateINI";
  logger.DebugJob(8, kNewIniTag, job, "Update ini search path is [%s]", folder.c_str());
  int result = 0;
  kwhost::Turned turned;
  if (built && UpdateFolderIsSafe(logger, job, kNewIniTag, cacheRoot, info.name,
                                  folder + "/" + info.name + ".ini", turned))
    result = cache.ReadNewUpdateINIFile(info, turned, folder);
  return result;
}

// The folder that holds the additional updates of an OS for the release the
// inventory names: below 15 the legacy tree, 15 the update tree, a media
// release where the caller's folder-structure reader says (without one, the
// cache's own loose-update folder). False when the OS has none.
bool AdditionalUpdatesFolder(KWUpdateCache& cache, const std::string& cacheRoot, int relId,
                             const UpdatesForOS& os, KWInstallCommonUtils::IFolderStruct* reader,
                             std::string& folder) {
  bool built = true;
  if (relId < 15) {
    folder = cacheRoot;
    built = FindPathForOS(relId, os.osId, 1, folder);
  } else if (relId == 15) {
    folder = cacheRoot;
    built = FindNewPathForOS(relId, os.osId, 1, folder);
  } else if (reader == nullptr) {
    folder = cacheRoot + "/" + GetLooseUpdateFolder(relId, os.osId, false, false) + "/Updates";
  } else {
    const char* osName = GetOSNameFromId(os.osId);
    folder = reader->GetFolderPath(UpdatePatches::DirectoryUpdates, osName ? osName : "",
                                   FullVersion(os.spVersion), false);
    cache.GetLogger().DebugJob(8, kNewIniTag, static_cast<long long>(cache.GetJobId()),
                               "Updates path is [%s]", folder.c_str());
  }
  return built;
}

// Reads the description of one additional update of an OS: the
// "Config/update.ini" of its folder (info.name) in the OS's additional
// updates folder, once its gate has turned it. 1 when it was read.
int ReadAdditionalUpdate(KWUpdateCache& cache, const std::string& cacheRoot, int relId,
                         const UpdatesForOS& os, KWInstallCommonUtils::IFolderStruct* reader,
                         INIInfoForPatch& info) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  std::string folder;
  const bool built = AdditionalUpdatesFolder(cache, cacheRoot, relId, os, reader, folder);
  folder += "/" + info.name;
  logger.DebugJob(8, kNewIniTag, job, "Ini search path is set to [%s]", folder.c_str());
  int result = 0;
  kwhost::Turned turned;
  if (built && UpdateFolderIsSafe(logger, job, kNewIniTag, cacheRoot, info.name, folder, turned))
    result = ReadTurnedDescription(logger, job, turned, folder, info);
  return result;
}

}  // namespace

int KWUpdateCache::GetINIInfoNew(UpdatesAtCache* inventory, std::string cacheRoot,
                                 KWInstallCommonUtils::IFolderStruct* reader) {
  if (inventory == nullptr) return 1;
  const long long job = static_cast<long long>(jobId);
  const char* tag = kNewIniTag;
  UnixPath(cacheRoot);
  const bool reducedAllowed = IsReducedSPAllowedInCache();

  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory->updatesForVersion[i];
    const int tableRelId = GetRelIdFromIndex(i);
    if (release.relId == 0 || tableRelId != 15) continue;
    const int numOS = GetNumOSForRelease(15);
    for (int j = 0; j < numOS && j < UpdatesForVersion::NUM_OS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      logger.DebugJob(8, tag, job, "Start to find update.ini for Rel Id [%d], OS Id [%d]",
                      tableRelId, j);
      if (os.additionalUpdates.empty() && os.spUpdates.empty()) {
        logger.DebugJob(
            8, tag, job,
            "Both AddUpdates and SPUpdates are emtpy for Rel Id [%d], OS Id [%d], continuing",
            tableRelId, j);
        continue;
      }

      for (const std::string& name : os.spUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = true;
        info.name = name;
        const int result = ReadFeatureReleaseUpdate(*this, cacheRoot, release.relId, os, info);
        if (result == 1) {
          logger.DebugJob(8, tag, job,
                          "Adding SP patchinfo with patchName [%s], aliasName [%s], pkgList [%s]",
                          info.name.c_str(), info.aliasName.c_str(), info.packages.c_str());
          os.iniInfo.push_back(info);
        } else if (!reducedAllowed) {
          logger.DebugJob(
              1, tag, job,
              "Reading SP update.ini files for release [%d] and os type [%d] returned error",
              release.relId, j);
          return 0;
        }
      }

      for (const std::string& name : os.additionalUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = false;
        info.name = name;
        const int result = ReadAdditionalUpdate(*this, cacheRoot, release.relId, os, reader, info);
        if (result != 1) {
          logger.DebugJob(1, tag, job,
                          "Reading additional update.ini files for release [%d] and os type [%d] "
                          "returned error",
                          release.relId, j);
          return 0;
        }
        logger.DebugJob(8, tag, job,
                        "Adding patchinfo with patchName [%s], aliasName [%s], pkgList [%s]",
                        info.name.c_str(), info.aliasName.c_str(), info.packages.c_str());
        os.iniInfo.push_back(info);
      }
    }
  }
  return 1;
}
