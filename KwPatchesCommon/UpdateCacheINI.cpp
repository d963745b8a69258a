// Update description files ("update.ini", "<update name>.ini",
// "KWUpdatePack_Update.ini"): the line reader (its lines read by
// installcommon/UpdateDescriptionFile), the stream reader and the description
// lists of a legacy inventory.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Where an update folder (or "<name>.ini" file) of an inventory lies: path,
// for the lines, and below the cache root tail, what this reader appended to
// the root's path to build it from the names; or, for a folder the caller's
// folder-structure reader names (byReader), path itself, an absolute path
// placed below the held root as it was named or as it stands
// (kwhost::TurnAbsoluteBelow).
struct UpdatePlace {
  std::string path;
  std::string tail;
  bool byReader = false;
};

// The cache root of one read of an inventory's description lists, held for
// the whole read (KWUpdateCache::RootOfRoad: the root the reader holds, else
// the root the read is given, taken hold of once where it arrives, as a root
// of its own, and let go of as the read ends). Every update folder of the
// read is turned below that folder, never from the root's name again: a root
// renamed away or replaced part-way through leaves the read on the folder
// held. A root given by a relative path is not taken hold of (it would be
// read relative to the working folder).
class InventoryRoot {
 public:
  InventoryRoot(KWUpdateCache& cache, std::string& cacheRoot) : m_cache(cache), m_named(cacheRoot) {
    if (cache.HoldsCacheRoot() || (!cacheRoot.empty() && cacheRoot[0] == '/'))
      m_road.emplace(cache, cacheRoot);
  }
  InventoryRoot(const InventoryRoot&) = delete;
  InventoryRoot& operator=(const InventoryRoot&) = delete;

  // The root's path (the one the reader holds, when it holds one).
  const std::string& Path() const { return m_named; }

  // Turns the update folder at place below the held root (kwhost::TurnBelow,
  // or TurnAbsoluteBelow for a folder the reader names: "." and ".." by text, a link inside the
  // root followed, one leading out refused). False with why when the folder is refused: a root
  // given by a relative path, a folder the reader names by a relative path, a root that could not
  // be held (the failure of its hold), a folder the reader names outside the root, or the turning's
  // refusal. A missing root (or a file at its name) holds no folder: turned then holds no root, and
  // the reach that follows fails with ENOENT.
  bool Turn(const UpdatePlace& place, kwhost::Turned& turned, std::string& why) const;

 private:
  const KWUpdateCache& m_cache;
  const std::string& m_named;
  std::optional<KWUpdateCache::RootOfRoad> m_road;
};

bool InventoryRoot::Turn(const UpdatePlace& place, kwhost::Turned& turned, std::string& why) const {
  const bool held = m_cache.HoldsCacheRoot();
  if (!held && !m_road) {
    why = "the cache root [" + m_named + "] is not an absolute path";
    return false;
  }
  if (place.byReader && (place.path.empty() || place.path[0] != '/')) {
    // A relative path would be read relative to the working folder.
    why = "path [" + place.path + "] is not an absolute path";
    return false;
  }
  if (!held && !IsMissingFolder(m_road->Error())) {
    why = m_road->Error().AsString();
    return false;
  }
  if (held && place.byReader)
    return kwhost::TurnAbsoluteBelow(m_cache.CacheRoot(), place.path, turned, &why);
  std::vector<std::string> below = kwfolder::Split(place.tail);
  if (place.byReader &&
      !kwfolder::StripPrefix(kwfolder::Split(place.path),
                             kwfolder::Split(kwsafe::NormalizeLexically(m_named)), below)) {
    why = "path [" + place.path + "] is not under [" + m_named + "]";
    return false;
  }
  if (!held) {
    // A missing root (or a file at its name): the folder by its text alone.
    turned = kwhost::Turned();
    turned.resolved = place.path;
    return true;
  }
  std::string relative;
  for (const std::string& part : below) relative += (relative.empty() ? "" : "/") + part;
  return kwhost::TurnBelow(m_cache.CacheRoot(), relative, turned, &why);
}

// The update folder of a name from an inventory, when the name may be used as
// a path component and the folder lies under the cache root: turned receives
// its turning below the root the read holds, which the reads that follow
// start from.
bool UpdateFolderIsSafe(EvEvent& logger, long long job, const char* tag, const InventoryRoot& root,
                        const std::string& name, const UpdatePlace& place, kwhost::Turned& turned) {
  if (!IsSafeInventoryUpdateName(name)) {
    logger.DebugJob(0, tag, job, "Refusing update name [%s]: not a valid update name",
                    name.c_str());
    return false;
  }
  std::string why;
  if (!root.Turn(place, turned, why)) {
    logger.DebugJob(0, tag, job, "Refusing update folder [%s]: %s", place.path.c_str(),
                    why.c_str());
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
  const InventoryRoot root(*this, cacheRoot);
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
        UpdatePlace place;
        if (!FindPathForOS(release.relId, os.osId, 0, place.tail) ||
            !FindSPPathForOS(os.osId, os.spVersion, place.tail))
          continue;
        place.tail += "/" + name;
        place.path = root.Path() + place.tail;
        kwhost::Turned turned;
        if (!UpdateFolderIsSafe(logger, job, tag, root, name, place, turned)) continue;
        if (ReadTurnedDescription(logger, job, turned, place.path, info) == 1)
          os.iniInfo.push_back(info);
      }
      for (const std::string& name : os.additionalUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = false;
        info.name = name;
        UpdatePlace place;
        if (!FindPathForOS(release.relId, os.osId, 1, place.tail)) continue;
        place.tail += "/" + name;
        place.path = root.Path() + place.tail;
        kwhost::Turned turned;
        if (!UpdateFolderIsSafe(logger, job, tag, root, name, place, turned)) continue;
        if (ReadTurnedDescription(logger, job, turned, place.path, info) == 1)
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
// feature release, once its gate has turned it below the root the read
// holds. 1 when it was read.
int ReadFeatureReleaseUpdate(KWUpdateCache& cache, const InventoryRoot& root, int relId,
                             const UpdatesForOS& os, INIInfoForPatch& info) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  std::string tail;
  const bool built =
      FindNewPathForOS(relId, os.osId, 0, tail) && FindNewSPPathForOS(os.osId, os.spVersion, tail);
  tail += "/UpdateINI";
  const std::string folder = root.Path() + tail;
  logger.DebugJob(8, kNewIniTag, job, "Update ini search path is [%s]", folder.c_str());
  int result = 0;
  UpdatePlace place;
  place.tail = tail + "/" + info.name + ".ini";
  place.path = folder + "/" + info.name + ".ini";
  kwhost::Turned turned;
  if (built && UpdateFolderIsSafe(logger, job, kNewIniTag, root, info.name, place, turned))
    result = cache.ReadNewUpdateINIFile(info, turned, folder);
  return result;
}

// The folder that holds the additional updates of an OS for the release the
// inventory names: below 15 the legacy tree, 15 the update tree, a media
// release where the caller's folder-structure reader says (without one, the
// cache's own loose-update folder). False when the OS has none.
bool AdditionalUpdatesFolder(KWUpdateCache& cache, const InventoryRoot& root, int relId,
                             const UpdatesForOS& os, KWInstallCommonUtils::IFolderStruct* reader,
                             UpdatePlace& place) {
  bool built = true;
  if (relId < 15) {
    built = FindPathForOS(relId, os.osId, 1, place.tail);
  } else if (relId == 15) {
    built = FindNewPathForOS(relId, os.osId, 1, place.tail);
  } else if (reader == nullptr) {
    place.tail = "/" + GetLooseUpdateFolder(relId, os.osId, false, false) + "/Updates";
  } else {
    const char* osName = GetOSNameFromId(os.osId);
    place.path = reader->GetFolderPath(UpdatePatches::DirectoryUpdates, osName ? osName : "",
                                       FullVersion(os.spVersion), false);
    place.byReader = true;
    cache.GetLogger().DebugJob(8, kNewIniTag, static_cast<long long>(cache.GetJobId()),
                               "Updates path is [%s]", place.path.c_str());
    return built;
  }
  place.path = root.Path() + place.tail;
  return built;
}

// Reads the description of one additional update of an OS: the
// "Config/update.ini" of its folder (info.name) in the OS's additional
// updates folder, once its gate has turned it below the root the read
// holds. 1 when it was read.
int ReadAdditionalUpdate(KWUpdateCache& cache, const InventoryRoot& root, int relId,
                         const UpdatesForOS& os, KWInstallCommonUtils::IFolderStruct* reader,
                         INIInfoForPatch& info) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  UpdatePlace place;
  const bool built = AdditionalUpdatesFolder(cache, root, relId, os, reader, place);
  place.path += "/" + info.name;
  place.tail += "/" + info.name;
  logger.DebugJob(8, kNewIniTag, job, "Ini search path is set to [%s]", place.path.c_str());
  int result = 0;
  kwhost::Turned turned;
  if (built && UpdateFolderIsSafe(logger, job, kNewIniTag, root, info.name, place, turned))
    result = ReadTurnedDescription(logger, job, turned, place.path, info);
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
  const InventoryRoot root(*this, cacheRoot);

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
        const int result = ReadFeatureReleaseUpdate(*this, root, release.relId, os, info);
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
        const int result = ReadAdditionalUpdate(*this, root, release.relId, os, reader, info);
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
