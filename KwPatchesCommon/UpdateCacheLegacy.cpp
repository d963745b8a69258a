// The legacy inventory of a software cache (releases up to id 15): building it
// from the update tree, logging, summing and testing it, the feature-release
// integrity check, its binary message record, the diff of two inventories and
// the deletion of what an inventory lists.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchNames.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"

namespace {

std::string OSNameText(int osId) {
  const char* name = GetOSNameFromId(osId);
  return name != nullptr ? std::string(name) : std::string();
}

int NumOSSlots(int relId) {
  return std::min(GetNumOSForRelease(relId), static_cast<int>(UpdatesForVersion::NUM_OS));
}

// Reads the updates of one type for one OS of a release from a cache.
using OSUpdatesReader = bool (KWUpdateCache::*)(int releaseId, int osId, int updateType,
                                                CacheProp cacheProp, _SPVersion& version,
                                                std::vector<std::string>& names);

// Fills the inventory of one release, OS by OS, with what the reader finds:
// the feature release and its updates (only when there are any) and the
// additional updates. False as soon as the reader fails.
bool FillReleaseUpdates(KWUpdateCache& cache, OSUpdatesReader read, int relId,
                        const CacheProp& cacheProp, UpdatesForVersion& release) {
  release.relId = relId;
  const int numOS = NumOSSlots(relId);
  for (int j = 0; j < numOS; ++j) {
    const int osId = OSTypesInfo[j].id;
    if (osId == 0 || osId == 5) continue;
    UpdatesForOS& os = release.updatesForOS[j];
    os.osId = osId;
    for (int t = 0; t < KW_NUM_UPDATE_TYPES; ++t) {
      const int type = UpdateTypesInfo[t].id;
      std::vector<std::string> names;
      _SPVersion version;
      if (!(cache.*read)(relId, osId, type, cacheProp, version, names)) return false;
      if (type == 0) {
        if (!names.empty()) {
          os.spVersion = version;
          os.spUpdates = names;
        }
      } else {
        os.additionalUpdates = names;
      }
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Feature-release integrity check

int KWUpdateCache::CheckServicePackIntegrity(const kwfolder::Folder& cacheRoot,
                                             UpdatesAtCache& inventory) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[CheckServicePackIntegrity]";
  // Every folder is reached from the cache root held, never from its path: a
  // folder that is not there (or is no folder) is passed over, a link that
  // leads out of the root too, with its line.
  auto reachFolder = [&](const kwfolder::Folder& holder, const std::string& name,
                         kwfolder::Folder& out) {
    return Reached(tag, holder.Child(name, kwfolder::kNone, out)).IsSuccess();
  };
  kwfolder::Folder base;
  const bool haveBase = reachFolder(cacheRoot, "KWUpdates", base);

  bool found = false;
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const int relId = GetRelIdFromIndex(i);
    if (relId <= 14) continue;
    kwfolder::Folder releaseFolder;
    if (!haveBase || !reachFolder(base, GetNameFromIndex(i), releaseFolder)) continue;
    UpdatesForVersion& release = inventory.updatesForVersion[i];

    for (int osId = 1; osId <= 5; ++osId) {
      if (osId <= 4 && !FindOsInList(osId, release.needOS)) {
        logger.DebugJob(10, tag, job, "RelId %d, OSId %d is not in the need os list", relId, osId);
        continue;
      }
      release.updatesForOS[osId].osId = osId;
      kwfolder::Folder osFolder;
      if (!reachFolder(releaseFolder, OSNameText(osId), osFolder)) continue;

      _SPVersion version;
      kwfolder::Folder spFolder;
      if (!reachFolder(osFolder, "ServicePacks", spFolder) ||
          !HighestFeatureRelease(spFolder, version))
        version.servicePack = 0;
      if (version.servicePack < 1) {
        logger.DebugJob(10, tag, job, "There is no Feature Release for RelId %d, OSId %d.", relId,
                        osId);
        continue;
      }
      found = true;
      if (osId == 5) {
        const int numOS = NumOSSlots(relId);
        for (int k = 6; k < numOS; ++k) {
          if (FindOsInList(k, release.needOS)) {
            release.updatesForOS[k].spVersion = version;
            release.updatesForOS[k].spIntact = true;
          } else {
            logger.DebugJob(10, tag, job, "RelId %d, OSId %d is not in the need os list", relId, k);
          }
        }
      } else {
        release.updatesForOS[osId].spVersion = version;
        release.updatesForOS[osId].spIntact = true;
      }
    }
  }
  logger.DebugJob(1, tag, job,
                  found ? "No missing updates found in SP" : "No feature releases to check");
  logger.DebugJob(
      1, tag, job,
      found ? "SP integrity check successful" : "No feature releases found for integrity check");
  return 1;
}

void KWUpdateCache::GrabManifest(const kwfolder::Folder& folder, const char* fileName,
                                 std::map<std::string, int>& names) {
  const std::string name = fileName != nullptr ? fileName : "";
  const std::string path = folder.Path() + "/" + name;
  kwio::KwFd fd;
  const CTqError opened =
      name.empty() ? CTqError::FromErrno(EISDIR, path) : folder.OpenFile(name, O_RDONLY, fd);
  FILE* file = opened.IsSuccess() ? fdopen(fd.get(), "r") : nullptr;
  if (file == nullptr) {
    const int err = opened.IsError() ? kwfolder::Errno(opened) : errno;
    logger.Debug("[GrabManifest]", "Could not open file [%s] with errno [%d]", path.c_str(), err);
    return;
  }
  fd.release();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
  char line[256];
  if (fileName != nullptr && strstr(fileName, "servicepack.ini") != nullptr) {
    for (int skip = 0; skip < 2; ++skip)
      if (fgets(line, sizeof line, file) == nullptr) return;
  }
  while (fgets(line, sizeof line, file) != nullptr) {
    char* cut = strchr(line, '\n');
    if (cut != nullptr) *cut = '\0';
    cut = strchr(line, '\r');
    if (cut != nullptr) *cut = '\0';
    names[line] = 0;
  }
}

std::string KWUpdateCache::GetOSPrefix(const std::string& updateName) {
  size_t pos = updateName.find('_');
  return pos == std::string::npos ? updateName : updateName.substr(0, pos);
}

// ---------------------------------------------------------------------------
// Building the inventory

void KWUpdateCache::InitCacheInfo(UpdatesAtCache& inventory) {
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory.updatesForVersion[i];
    release.relId = 0;
    release.needOS.clear();
    for (int j = 0; j < UpdatesForVersion::NUM_OS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      os.osId = 0;
      os.spVersion.servicePack = -1;
      os.additionalUpdates.clear();
      os.spUpdates.clear();
      os.iniInfo.clear();
      os.spIntact = true;
    }
  }
}

bool KWUpdateCache::GetAllUpadtesFromCache(CacheProp cacheProp, UpdatesAtCache& inventory,
                                           bool flag) {
  (void)flag;
  KwCriticalSectionLock lock(getMHReleaseInfoCS());
  InitCacheInfo(inventory);
  bool read = true;
  for (int i = 0; i < KW_NUM_RELEASES && i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const int relId = ReleasesSupported[i].relId;
    // An unfilled row (id 0) names no release folder.
    if (relId <= 0 || relId >= 15) continue;
    // A folder read fails only for a link leading out of the cache (its
    // line logged, GetLastRefusal): the inventory is then no answer.
    if (!FillReleaseUpdates(*this, &KWUpdateCache::GetOSUpdatesAtCache, relId, cacheProp,
                            inventory.updatesForVersion[i]))
      read = false;
  }
  return read;
}

bool KWUpdateCache::GetAllUpdatesInCacheNew(CacheProp cacheProp, UpdatesAtCache& inventory) {
  KwCriticalSectionLock lock(getMHReleaseInfoCS());
  for (int i = 0; i < KW_NUM_RELEASES && i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const int relId = ReleasesSupported[i].relId;
    if (relId != 15) continue;
    if (!FillReleaseUpdates(*this, &KWUpdateCache::GetOSUpdatesInCacheNew, relId, cacheProp,
                            inventory.updatesForVersion[i]))
      return false;
  }
  return true;
}

namespace {

const char kInventoryTag[] = "KWUpdateCache::GetAllUpadtesFromCache";

// Reaches path below the cache root the reader holds for the listing
// (KWUpdateCache::RootOfRoad) through the folder vocabulary (a root that
// could not be reached: the path fails as it failed); a link on the way that
// leads out of the cache is said.
CTqError ReachInventoryFolder(KWUpdateCache& cache, const std::string& path,
                              kwfolder::Folder& folder) {
  return cache.Reached(kInventoryTag, cache.ReachBelowCache(path, kwfolder::kNone, folder));
}

// Appends the update folders of the reached folder: every entry but
// "Config" whose name is an update name of a local cache and that is a
// folder (a link to a folder inside the cache too). False for a link among
// them that leads out of the cache or goes round (its line said). A listing
// that fails part-way gives the names read before it.
bool ListUpdateFolders(KWUpdateCache& cache, const kwfolder::Folder& folder,
                       std::vector<std::string>& names) {
  std::vector<std::string> listed;
  folder.List(listed);
  for (const std::string& name : listed) {
    if (name == "Config") continue;
    struct stat status;
    if (folder.Look(name, status).IsError()) continue;
    if (!isUpdateFileStrValid(name.c_str(), UPDATETYPE_UPDATE, UPDATE_FILE_LOC_LOCAL)) continue;
    if (S_ISLNK(status.st_mode)) {
      kwfolder::Folder target;
      const CTqError reached = folder.Child(name, kwfolder::kNone, target);
      if (cache.SayRefusal(kInventoryTag, reached)) return false;
      if (reached.IsError()) continue;
    } else if (!S_ISDIR(status.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  return true;
}

}  // namespace

bool KWUpdateCache::GetOSUpdatesAtCache(int releaseId, int osId, int updateType,
                                        CacheProp cacheProp, _SPVersion& version,
                                        std::vector<std::string>& names) {
  std::string path = cacheProp.cacheRoot;
  const RootOfRoad root(*this, path);
  if (!FindPathForOS(releaseId, osId, updateType, path)) return true;
  UnixPath(path);
  kwfolder::Folder folder;
  const CTqError reached = ReachInventoryFolder(*this, path, folder);
  if (IsRefusedLink(reached)) return false;
  if (reached.IsError()) return true;
  if (updateType != 0) return ListUpdateFolders(*this, folder, names);
  HighestFeatureRelease(folder, version);
  // The updates of a feature release above 0 lie below the "ServicePacks"
  // folder; the others in it.
  std::string below;
  if (version.servicePack > 0 && FindSPPathForOS(osId, version, below)) below = below.substr(1);
  kwfolder::Folder updates;
  const CTqError inRelease = Reached(kInventoryTag, folder.Child(below, kwfolder::kNone, updates));
  if (IsRefusedLink(inRelease)) return false;
  return inRelease.IsError() || ListUpdateFolders(*this, updates, names);
}

bool KWUpdateCache::GetOSUpdatesInCacheNew(int releaseId, int osId, int updateType,
                                           CacheProp cacheProp, _SPVersion& version,
                                           std::vector<std::string>& names) {
  std::string path = cacheProp.cacheRoot;
  const RootOfRoad root(*this, path);
  if (!FindNewPathForOS(releaseId, osId, updateType, path)) return true;
  UnixPath(path);
  kwfolder::Folder folder;
  const CTqError reached = ReachInventoryFolder(*this, path, folder);
  if (IsRefusedLink(reached)) return false;
  const bool found = reached.IsSuccess();
  if (updateType != 0) return !found || ListUpdateFolders(*this, folder, names);
  if (found) HighestFeatureRelease(folder, version);
  if (fillVersionInfo) SetReleaseVersionBuildFromReleaseId(version, releaseId);
  if (!found || version.servicePack <= 0) return true;
  std::string config = path;
  FindNewSPPathForOS(osId, version, config);
  config += "/Config";
  UnixPath(config);
  kwfolder::Folder configFolder;
  if (IsRefusedLink(ReachInventoryFolder(*this, config, configFolder))) return false;
  // The list is read below the folder reached from the held root (config
  // names its folder below it), never found again by the path's text.
  GetSPUpdatesNew(folder, config.substr(path.size() + 1) + "/Updates.txt", config + "/Updates.txt",
                  &names);
  return true;
}

bool KWUpdateCache::GetUpdatesOnUnix(std::string folder, std::vector<std::string>& names) {
  std::string root = folder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder reached;
  const CTqError error = ReachBelowCache(folder, kwfolder::kNone, reached);
  if (SayRefusal(kInventoryTag, error)) return false;
  return error.IsError() || ListUpdateFolders(*this, reached, names);
}

bool KWUpdateCache::GetUpdatesOnWin(std::string folder, std::vector<std::string>& names) {
  (void)folder;
  (void)names;
  return true;
}

// ---------------------------------------------------------------------------
// Logging, summing, testing

bool KWUpdateCache::PrintCacheInfo(UpdatesAtCache& inventory) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "KWUpdateCache::PrintCacheInfo";
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory.updatesForVersion[i];
    if (release.relId == 0) continue;
    logger.DebugJob(10, tag, job, "Rel : %d [%s]", release.relId,
                    GetRelNameFromId(release.relId).c_str());
    for (int32_t need : release.needOS)
      logger.DebugJob(10, tag, job, "  NeedOsForVersion : [%d]", need);
    const int numOS = NumOSSlots(release.relId);
    for (int j = 0; j < numOS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      const std::string versionText = os.spVersion.ToStr(false);
      if (!os.spIntact)
        logger.DebugJob(10, tag, job, "\t\tSP%s is corrupt for OS: %d [%s]", versionText.c_str(), j,
                        OSNameText(j).c_str());
      bool hasBlock = release.relId <= 15
                          ? (!os.additionalUpdates.empty() || !os.spUpdates.empty())
                          : (!os.additionalUpdates.empty() || os.spVersion.servicePack >= 0);
      if (!hasBlock) continue;
      logger.DebugJob(1, tag, job, "OS : [%s]  SP Number: [%s]", OSNameText(os.osId).c_str(),
                      versionText.c_str());
      for (const std::string& name : os.spUpdates)
        logger.DebugJob(10, tag, job, "         spupdate : %s [SP%s]", name.c_str(),
                        versionText.c_str());
      logger.DebugJob(10, tag, job, "Additional updates  :");
      for (const std::string& name : os.additionalUpdates)
        logger.DebugJob(10, tag, job, "         update   : %s", name.c_str());
      if (!os.iniInfo.empty()) {
        logger.DebugJob(10, tag, job, "         updateINI  :");
        for (const INIInfoForPatch& info : os.iniInfo) {
          logger.DebugJob(10, tag, job, "\t\t\tPatchName: %s\tAliasName: %s", info.name.c_str(),
                          info.aliasName.c_str());
          logger.DebugJob(10, tag, job, "\t\t\tObsoletes: %s\tRequires: %s", info.obsoletes.c_str(),
                          info.requires.c_str());
          logger.DebugJob(10, tag, job, "\t\t\tPackages: %s\tRebootPackages: %s",
                          info.packages.c_str(), info.rebootPackages.c_str());
          logger.DebugJob(10, tag, job, "\t\t\tSpaceReqd: %lu\n\t",
                          static_cast<unsigned long>(info.spaceNeeded));
        }
      }
    }
  }
  return true;
}

bool KWUpdateCache::GetSpaceNeededAtCache(UpdatesAtCache inventory, uint64_t& total) {
  total = 0;
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const UpdatesForVersion& release = inventory.updatesForVersion[i];
    if (release.relId == 0) continue;
    const int numOS = NumOSSlots(release.relId);
    for (int j = 0; j < numOS; ++j)
      for (const INIInfoForPatch& info : release.updatesForOS[j].iniInfo)
        total += static_cast<uint64_t>(info.spaceNeeded);
  }
  return true;
}

bool KWUpdateCache::IsCacheEmpty(UpdatesAtCache& inventory) {
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const UpdatesForVersion& release = inventory.updatesForVersion[i];
    if (release.relId == 0) continue;
    const int numOS = NumOSSlots(release.relId);
    for (int j = 0; j < numOS; ++j) {
      const UpdatesForOS& os = release.updatesForOS[j];
      if (release.relId <= 15) {
        if (!os.additionalUpdates.empty() || !os.spUpdates.empty()) return false;
      } else if (!os.additionalUpdates.empty() || os.spVersion.servicePack >= 0) {
        return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The binary message record

namespace {

// A new copy of text (array form of new, without throwing); null on failure.
char* NewText(const std::string& text) {
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Fills count and array with new copies of the names. False on an allocation failure.
bool NewNameArray(const std::vector<std::string>& names, int32_t& count, KWSP_UpdateName*& array) {
  count = 0;
  array = nullptr;
  if (names.empty()) return true;
  array = new (std::nothrow) KWSP_UpdateName[names.size()];
  if (array == nullptr) return false;
  count = static_cast<int32_t>(names.size());
  for (size_t n = 0; n < names.size(); ++n) {
    array[n].name = NewText(names[n]);
    if (array[n].name == nullptr) return false;
  }
  return true;
}

void FreeNameArray(int32_t& count, KWSP_UpdateName*& array) {
  if (array != nullptr) {
    for (int32_t n = 0; n < count; ++n) {
      delete[] array[n].name;
      array[n].name = nullptr;
    }
    delete[] array;
  }
  array = nullptr;
  count = 0;
}

std::string TextOf(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

bool KWUpdateCache::CacheStruct_Message(UpdatesAtCache& inventory, KWSP_UpdatesAtCache& record) {
  const char* tag = "[CacheStruct_Message]";
  for (int i = 0; i < KWSP_RELEASE_SLOTS && i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const int tableRelId = GetRelIdFromIndex(i);
    if (tableRelId > 14 || tableRelId == 0) continue;
    UpdatesForVersion& release = inventory.updatesForVersion[i];
    KWSP_UpdatesForVersion& out = record.updatesForVersion[i];
    out.relId = release.relId;
    out.needOSCount = 0;
    out.needOS = nullptr;
    if (!release.needOS.empty()) {
      out.needOS = new (std::nothrow) int32_t[release.needOS.size()];
      if (out.needOS == nullptr) {
        logger.Debug(tag, "Failed to allocate memory");
        return false;
      }
      out.needOSCount = static_cast<int32_t>(release.needOS.size());
      std::copy(release.needOS.begin(), release.needOS.end(), out.needOS);
    }
    const int numOS = std::min(GetNumOSForRelease(tableRelId), KWSP_OS_SLOTS);
    for (int j = 0; j < numOS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      KWSP_UpdatesForOS& slot = out.updatesForOS[j];
      slot.osId = os.osId;
      // Service packs.
      slot.spVersion = nullptr;
      slot.spUpdateCount = 0;
      slot.spUpdates = nullptr;
      if (os.spVersion.servicePack > 0) {
        slot.spVersion = NewText(os.spVersion.ToStr(false));
        if (slot.spVersion == nullptr) {
          logger.Debug(tag, "Failed to allocate memory");
          return false;
        }
        slot.spIntact = os.spIntact ? 1 : 0;
      }
      if (!NewNameArray(os.spUpdates, slot.spUpdateCount, slot.spUpdates)) {
        logger.Debug(tag, "Failed to allocate memory");
        return false;
      }
      // Updates.
      slot.additionalUpdateCount = 0;
      slot.additionalUpdates = nullptr;
      if (!NewNameArray(os.additionalUpdates, slot.additionalUpdateCount, slot.additionalUpdates)) {
        logger.Debug(tag, "Failed to allocate memory");
        return false;
      }
      // Descriptions.
      slot.iniInfoCount = 0;
      slot.iniInfo = nullptr;
      if (!os.iniInfo.empty()) {
        slot.iniInfo = new (std::nothrow) KWSP_INIInfoForPatch[os.iniInfo.size()];
        if (slot.iniInfo == nullptr) {
          logger.Debug(tag, "Failed to allocate memory");
          return false;
        }
        slot.iniInfoCount = static_cast<int32_t>(os.iniInfo.size());
        for (size_t n = 0; n < os.iniInfo.size(); ++n) {
          const INIInfoForPatch& info = os.iniInfo[n];
          KWSP_INIInfoForPatch& entry = slot.iniInfo[n];
          entry.name = NewText(info.name);
          entry.packages = NewText(info.packages);
          entry.rebootPackages = NewText(info.rebootPackages);
          entry.obsoletes = NewText(info.obsoletes);
          entry.requires = NewText(info.requires);
          entry.aliasName = NewText(info.aliasName);
          if (!entry.name || !entry.packages || !entry.rebootPackages || !entry.obsoletes ||
              !entry.requires || !entry.aliasName) {
            logger.Debug(tag, "Failed to allocate memory");
            return false;
          }
          entry.spaceNeeded = info.spaceNeeded;
          entry.isSPUpdate = info.isSPUpdate ? 1 : 0;
        }
      }
    }
  }
  return true;
}

bool KWUpdateCache::Message_CacheStruct(KWSP_UpdatesAtCache& record, UpdatesAtCache& inventory) {
  const long long job = static_cast<long long>(jobId);
  InitCacheInfo(inventory);
  for (int i = 0; i < KWSP_RELEASE_SLOTS && i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const KWSP_UpdatesForVersion& in = record.updatesForVersion[i];
    UpdatesForVersion& release = inventory.updatesForVersion[i];
    release.relId = in.relId;
    if (in.relId == 0) continue;
    if (in.needOSCount > 0 && in.needOS != nullptr)
      release.needOS.insert(release.needOS.end(), in.needOS, in.needOS + in.needOSCount);
    const int numOS = std::min(GetNumOSForRelease(in.relId), KWSP_OS_SLOTS);
    for (int j = 0; j < numOS; ++j) {
      const KWSP_UpdatesForOS& slot = in.updatesForOS[j];
      UpdatesForOS& os = release.updatesForOS[j];
      os.osId = slot.osId;
      if (slot.spVersion != nullptr && slot.spVersion[0] != '\0') {
        const std::string name = std::string("SP") + slot.spVersion;
        if (name.size() < 16) {
          os.spVersion = _SPVersion(name.c_str(), "", 0, 0, 0);
          os.spIntact = slot.spIntact != 0;
        } else {
          // The name of a feature release fits 15 characters; a longer text names none.
          logger.DebugJob(0, "[Message_CacheStruct]", job,
                          "Ignoring feature release text [%s] of OS slot [%d]", slot.spVersion, j);
        }
      }
      if (slot.spUpdateCount > 0 && slot.spUpdates != nullptr)
        for (int32_t n = 0; n < slot.spUpdateCount; ++n)
          os.spUpdates.push_back(TextOf(slot.spUpdates[n].name));
      if (slot.additionalUpdateCount > 0 && slot.additionalUpdates != nullptr)
        for (int32_t n = 0; n < slot.additionalUpdateCount; ++n)
          os.additionalUpdates.push_back(TextOf(slot.additionalUpdates[n].name));
      if (slot.iniInfoCount > 0 && slot.iniInfo != nullptr) {
        for (int32_t n = 0; n < slot.iniInfoCount; ++n) {
          const KWSP_INIInfoForPatch& entry = slot.iniInfo[n];
          INIInfoForPatch info;
          info.name += TextOf(entry.name);
          info.packages += TextOf(entry.packages);
          info.rebootPackages += TextOf(entry.rebootPackages);
          info.requires += TextOf(entry.requires);
          info.obsoletes += TextOf(entry.obsoletes);
          info.aliasName += TextOf(entry.aliasName);
          info.spaceNeeded = entry.spaceNeeded;
          info.isSPUpdate = entry.isSPUpdate != 0;
          os.iniInfo.push_back(info);
        }
      }
    }
  }
  return true;
}

bool KWUpdateCache::FreeCacheMessage(KWSP_UpdatesAtCache& record) {
  for (int i = 0; i < KWSP_RELEASE_SLOTS; ++i) {
    KWSP_UpdatesForVersion& release = record.updatesForVersion[i];
    if (release.relId == 0) continue;
    release.relId = 0;
    delete[] release.needOS;
    release.needOS = nullptr;
    release.needOSCount = 0;
    for (int j = 0; j < KWSP_OS_SLOTS; ++j) {
      KWSP_UpdatesForOS& slot = release.updatesForOS[j];
      slot.osId = 0;
      delete[] slot.spVersion;
      slot.spVersion = nullptr;
      slot.spIntact = 1;
      FreeNameArray(slot.spUpdateCount, slot.spUpdates);
      FreeNameArray(slot.additionalUpdateCount, slot.additionalUpdates);
      if (slot.iniInfo != nullptr) {
        for (int32_t n = 0; n < slot.iniInfoCount; ++n) {
          KWSP_INIInfoForPatch& entry = slot.iniInfo[n];
          delete[] entry.name;
          delete[] entry.packages;
          delete[] entry.rebootPackages;
          delete[] entry.requires;
          delete[] entry.obsoletes;
          delete[] entry.aliasName;
          entry = KWSP_INIInfoForPatch();
        }
        delete[] slot.iniInfo;
      }
      slot.iniInfo = nullptr;
      slot.iniInfoCount = 0;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Diff and deletion

namespace {

// Appends to out the names of mh that client lacks; when the client's last
// name is among mh's and something differs, that last name is sent again
// (unless addBack is false).
void DiffNames(EvEvent& logger, long long job, const std::vector<std::string>& mh,
               const std::vector<std::string>& client, std::vector<std::string>& out, bool addBack,
               const char* addLine) {
  const std::string last = client.empty() ? std::string() : client.back();
  bool seen = false;
  for (const std::string& name : mh) {
    if (!client.empty() && name == last) seen = true;
    if (std::find(client.begin(), client.end(), name) == client.end()) out.push_back(name);
  }
  if (!out.empty() && seen && addBack) {
    logger.DebugJob(1, "[GetCacheDiff]", job, addLine, last.c_str());
    out.push_back(last);
  }
}

}  // namespace

bool KWUpdateCache::GetCacheDiff(UpdatesAtCache& mainhost, UpdatesAtCache& client,
                                 UpdatesAtCache& diff, bool copyUnlistedOS, UpdatesAtCache& need) {
  const long long job = static_cast<long long>(jobId);
  InitCacheInfo(diff);
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    const UpdatesForVersion& mhRelease = mainhost.updatesForVersion[i];
    const int relId = mhRelease.relId;
    if (relId == 0 || relId >= 15) continue;
    const int numOS = NumOSSlots(relId);
    for (int j = 0; j < numOS; ++j) {
      const UpdatesForOS& mhOS = mhRelease.updatesForOS[j];
      if (mhOS.osId == 0 || mhOS.osId == 5) continue;
      const bool listed = FindOsInList(mhOS.osId, need.updatesForVersion[i].needOS);
      const bool hasNames = !mhOS.spUpdates.empty() || !mhOS.additionalUpdates.empty();
      UpdatesForVersion& diffRelease = diff.updatesForVersion[i];
      UpdatesForOS& out = diffRelease.updatesForOS[j];
      if (!listed) {
        if (copyUnlistedOS && hasNames) {
          diffRelease.relId = relId;
          out.osId = mhOS.osId;
          out.spVersion = mhOS.spVersion;
          out.spUpdates = mhOS.spUpdates;
          out.additionalUpdates = mhOS.additionalUpdates;
        }
        continue;
      }
      if (!hasNames) continue;

      UpdatesForOS clientOS;
      clientOS.osId = 0;
      clientOS.spVersion = _SPVersion(0);
      for (int k = 0; k < UpdatesAtCache::NUM_RELEASES; ++k)
        if (client.updatesForVersion[k].relId == relId)
          clientOS = client.updatesForVersion[k].updatesForOS[j];

      if (mhOS.spVersion != clientOS.spVersion) {
        out.spVersion = mhOS.spVersion;
        out.spUpdates = mhOS.spUpdates;
      } else {
        DiffNames(logger, job, mhOS.spUpdates, clientOS.spUpdates, out.spUpdates, !copyUnlistedOS,
                  "Add update [%s] to the SP cache diff list");
        logger.DebugJob(1, "[GetCacheDiff]", job,
                        " MH cache and Client cache has same number SP but contents are different "
                        ": [%s]  size: "
                        "[%zu]  osid: [%d]",
                        mhOS.spVersion.ToStr(false).c_str(), out.spUpdates.size(), mhOS.osId);
        out.spVersion = mhOS.spVersion;
      }
      DiffNames(logger, job, mhOS.additionalUpdates, clientOS.additionalUpdates,
                out.additionalUpdates, !copyUnlistedOS,
                "Add update [%s] to the additional updates cache diff list");
      if (!out.spUpdates.empty() || !out.additionalUpdates.empty()) {
        diffRelease.relId = relId;
        out.osId = mhOS.osId;
      }
    }
  }
  return true;
}

namespace {

const char kDeleteTag[] = "KWUpdateCache::DeleteCache";

// The deletion of what an inventory lists from the cache below root: the
// root is taken hold of once, where the deletion is given it
// (KWUpdateCache::RootOfRoad: root receives the path of the root held),
// and held for the deletion; every folder is reached from that held root through the folder
// vocabulary (a root that could not be reached: each reach fails as it failed). A link that stays
// inside the cache is followed; one that leads out is refused (its line said) and fails the
// deletion; a link that is itself what a removal removes goes as the link.
class LegacyDeletion {
 public:
  LegacyDeletion(KWUpdateCache& cache, std::string& root)
      : m_cache(cache),
        m_logger(cache.GetLogger()),
        m_job(static_cast<long long>(cache.GetJobId())),
        m_root(cache, root) {}

  // False once a link leading out of the cache was met.
  bool Whole() const { return !m_refused; }

  // Nothing stands at path (a folder), or nothing below it holds a byte.
  bool Empty(const std::string& path) {
    kwfolder::Folder folder;
    const CTqError reached = Reach(path, folder);
    if (reached.IsError()) return !kwfolder::IsRefusal(reached) && !Present(path);
    return !FolderHoldsAByte(m_logger, m_job, kDeleteTag, folder);
  }

  // Something stands at path.
  bool Present(const std::string& path) {
    kwfolder::Folder holder;
    std::string name;
    return ReachBelow(path, kwfolder::kParent, holder, &name).IsSuccess() && holder.Has(name);
  }

  // Removes path (a folder tree, a file or a link), from its folder reached
  // below the root; nothing there is success.
  bool Remove(const std::string& path, CTqError* failure = nullptr) {
    kwfolder::Folder holder;
    std::string name;
    CTqError error = ReachBelow(path, kwfolder::kParent, holder, &name);
    if (error.IsSuccess()) error = holder.Remove(name);
    if (kwfolder::Errno(error) == ENOENT) return true;
    Said(error);
    if (failure != nullptr) *failure = error;
    return error.IsSuccess();
  }

  // Removes path (a folder the listed removals emptied): its success line,
  // or the failure's with its text (for a mount below it left, the removal's
  // line); the folder then stays and the deletion goes on.
  void RemoveEmptied(const std::string& path) {
    CTqError failure;
    if (Remove(path, &failure)) {
      m_logger.DebugJob(1, kDeleteTag, m_job, "Successfully removed %s", path.c_str());
      return;
    }
    m_logger.DebugJob(1, kDeleteTag, m_job, "Failed to remove %s: [%s]; it stays", path.c_str(),
                      failure.AsString().c_str());
  }

  // Removes path (a listed update folder) after checking that name is a
  // valid update name; the outcome is logged with okLine or failLine.
  bool RemoveListed(const std::string& name, std::string path, const char* okLine,
                    const char* failLine) {
    UnixPath(path);
    if (!IsSafeInventoryUpdateName(name)) {
      m_logger.DebugJob(1, kDeleteTag, m_job,
                        "Refusing to remove [%s]: [%s] is not a valid update name", path.c_str(),
                        name.c_str());
      m_logger.DebugJob(1, kDeleteTag, m_job, failLine, path.c_str());
      return false;
    }
    if (!Remove(path)) {
      m_logger.DebugJob(1, kDeleteTag, m_job, failLine, path.c_str());
      return false;
    }
    m_logger.DebugJob(1, kDeleteTag, m_job, okLine, path.c_str());
    return true;
  }

  // Removes the folder when it is empty (a path that does not exist counts
  // as empty, as the removal counts it as removed); the result is not
  // reported. With onlyExisting, a path that does not exist is left without
  // a log line.
  void RemoveIfEmpty(std::string path, bool onlyExisting) {
    UnixPath(path);
    if (onlyExisting && !Present(path)) return;
    if (!Empty(path)) return;
    RemoveEmptied(path);
  }

 private:
  CTqError Reach(const std::string& path, kwfolder::Folder& folder) {
    return Said(ReachBelow(path, kwfolder::kNone, folder));
  }
  // path reached below the held root, or the failure of the root's reach.
  CTqError ReachBelow(const std::string& path, kwfolder::Flags flags, kwfolder::Folder& out,
                      std::string* name = nullptr) const {
    return m_cache.ReachBelowCache(path, flags, out, name);
  }
  // error passed on, its refusal said and remembered.
  CTqError Said(const CTqError& error) {
    if (m_cache.SayRefusal(kDeleteTag, error)) m_refused = true;
    return error;
  }

  KWUpdateCache& m_cache;
  EvEvent& m_logger;
  const long long m_job;
  const KWUpdateCache::RootOfRoad m_root;
  bool m_refused = false;
};

}  // namespace

bool KWUpdateCache::DeleteCache(CacheProp cacheProp, UpdatesAtCache& inventory) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = kDeleteTag;
  std::string root = cacheProp.cacheRoot;
  UnixPath(root);
  LegacyDeletion deletion(*this, root);
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory.updatesForVersion[i];
    const int relId = release.relId;
    if (relId == 0) continue;
    const std::string releaseName = GetRelNameFromId(relId);
    if (releaseName.empty()) {
      logger.DebugJob(1, tag, job,
                      "Release id [%d] is not known on this host; nothing removed for it", relId);
      continue;
    }
    const std::string releaseFolder = root + "/KWUpdates/" + releaseName;
    const int numOS = NumOSSlots(relId);
    for (int j = 0; j < numOS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      if (os.osId == 0 || os.osId == 5) continue;
      if (GetOSNameFromId(os.osId) == nullptr) {
        logger.DebugJob(1, tag, job, "OS id [%d] is not known on this host; nothing removed for it",
                        os.osId);
        continue;
      }
      std::string mainTail;
      FindPathForMainOS(relId, os.osId, mainTail);
      const std::string osFolder = root + mainTail;

      if (!os.spUpdates.empty()) {
        // Only the listed updates of the listed feature release go; the
        // ServicePacks folder is shared by every UNIX OS of the release.
        std::string servicePacks = root;
        FindPathForOS(relId, os.osId, 0, servicePacks);
        std::string spUpdatesFolder = servicePacks;
        FindSPPathForOS(os.osId, os.spVersion, spUpdatesFolder);
        for (const std::string& name : os.spUpdates) {
          if (!deletion.RemoveListed(name, spUpdatesFolder + "/" + name,
                                     "Successfully removed Feature Release <%s>",
                                     "Failed to remove Feature Release <%s>"))
            return false;
        }
        deletion.RemoveIfEmpty(spUpdatesFolder, true);
        std::string featureRelease = servicePacks;
        FindNewSPPathForOS(os.osId, os.spVersion, featureRelease);
        UnixPath(featureRelease);
        if (deletion.Empty(featureRelease + "/Updates") && deletion.Present(featureRelease)) {
          deletion.RemoveEmptied(featureRelease);
        }
        deletion.RemoveIfEmpty(servicePacks, true);
      }

      if (!os.additionalUpdates.empty()) {
        std::string updateFolder = root;
        FindPathForOS(relId, os.osId, 1, updateFolder);
        updateFolder += "/";
        for (const std::string& name : os.additionalUpdates) {
          if (!deletion.RemoveListed(name, updateFolder + name,
                                     "Successfully removed Update from cache <%s>",
                                     "Failed to remove Update from cache <%s>"))
            return false;
        }
        deletion.RemoveIfEmpty(updateFolder, false);
      }

      if (deletion.Empty(osFolder + "/ServicePacks") && deletion.Empty(osFolder + "/Updates")) {
        std::string path = osFolder;
        UnixPath(path);
        deletion.RemoveEmptied(path);
      }
    }
    deletion.RemoveIfEmpty(releaseFolder, false);
  }
  return deletion.Whole();
}
