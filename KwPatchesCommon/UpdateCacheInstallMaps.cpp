// Install maps of a software cache: the loaders of the four maps (installer
// files, feature release, update, update pack), the filing of one release and
// operating system into a release list, and the binary sets of an OS folder.
//
// A map is the XML text of one message class. The loader joins its lines,
// decodes it, checks that every name it gives is a path relative to the
// map's folder, and adds the map and its ".description" companion to the
// caller's file list: the map with the checksum text the companion holds,
// the companion with its own computed checksum text.
#include <cerrno>
#include <sstream>
#include <list>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchNames.h"
#include "platform/KwCrc32.h"
#include "platform/KwLineRead.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

namespace {

const char kInstallFilesMap[] = "InstallFileCheckSum.xml";
const char kServicePackMap[] = "Config/ServicePackFileInstallMap.xml";
const char kUpdateMap[] = "Config/UpdateFileInstallMap.xml";
const char kUpdatePackMap[] = "Config/CumulativeUpdatePackInstallMap.xml";

// Log texts of one loader.
struct LoaderTexts {
  const char* tag;
  const char* openFailed;  // map path [, errno]
  bool openWithErrno;
  const char* decodeFailed;       // joined text or update/pack name
  const char* descriptionFailed;  // description path
  const char* descriptionSuccess;
  bool successWithName;  // description name and text, else the text alone
};

const LoaderTexts kInstallFilesTexts = {"LoadInstallFileChecksum",
                                        "Failed to open file %s",
                                        false,
                                        "Failed to unserialize string [%s]",
                                        "Failed to read description file [%s]",
                                        "Checksum of install xml description file [%s]:[%s]",
                                        true};
const LoaderTexts kServicePackTexts = {
    "LoadSPInstallMap",
    "Failed to open file %s",
    false,
    "Failed to unserialize string [%s]",
    "Failed to read description file [%s]",
    "Checksum of Feature Release install xml description file :[%s]",
    false};
const LoaderTexts kUpdateTexts = {"LoadSingleUpdateInstallMap",
                                  "Failed to open update install xml file [%s]. Error [%d]",
                                  true,
                                  "Failed to unserialize update install xml for update [%s]",
                                  "Failed to read update install xml description file [%s]",
                                  "Checksum of update xml description file [%s]:[%s]",
                                  true};
const LoaderTexts kUpdatePackTexts = {
    "LoadCumulativeUpdatePackInstallMap",
    "Failed to open update pack's install xml file [%s]. Error [%d]",
    true,
    "Failed to unserialize install xml for update pack [%s]",
    "Failed to read update pack install xml description file [%s]",
    "Calculated checksum of update pack xml description file [%s]:[%s]",
    true};

// ---- Names a map gives

bool CheckFileNames(const CNObjectList* files, std::string& bad) {
  if (files == nullptr) return true;
  for (size_t i = 0; i < files->size(); ++i) {
    const CNMessageBase* file = files->at(i);
    if (file == nullptr) continue;
    std::string name = file->getstring(0x24eeab);
    if (!IsSafeCacheRelativeName(name)) {
      bad = name;
      return false;
    }
  }
  return true;
}

bool CheckUpdateNames(const UpdatePatches::SingleUpdate& update, std::string& bad) {
  const UpdatePatches::UpdateConfig* config = update.getUpdateConfig();
  const CNObjectList* configFiles = config ? config->getUpdateConfigFiles() : nullptr;
  // The update name is the folder of its configuration files in the lists.
  std::string name = update.getUpdateName();
  if ((!name.empty() || (configFiles && !configFiles->empty())) && !kwsafe::IsSafeName(name)) {
    bad = name;
    return false;
  }
  if (!CheckFileNames(configFiles, bad)) return false;
  const CNObjectList* sets = update.getBinarySets();
  for (size_t s = 0; sets && s < sets->size(); ++s) {
    const UpdatePatches::BinarySet* set = sets->at<UpdatePatches::BinarySet>(s);
    const CNObjectList* packages = set ? set->getPackages() : nullptr;
    for (size_t p = 0; packages && p < packages->size(); ++p) {
      const UpdatePatches::Package* package = packages->at<UpdatePatches::Package>(p);
      const CNObjectList* binaries = package ? package->getBinaries() : nullptr;
      for (size_t b = 0; binaries && b < binaries->size(); ++b) {
        const UpdatePatches::Binary* binary = binaries->at<UpdatePatches::Binary>(b);
        if (binary == nullptr) continue;
        std::string path = binary->getPath();
        if (!IsSafeCacheRelativeName(path)) {
          bad = path;
          return false;
        }
      }
    }
  }
  return true;
}

bool CheckUpdateList(const CNObjectList* updates, std::string& bad) {
  for (size_t i = 0; updates && i < updates->size(); ++i) {
    const UpdatePatches::SingleUpdate* update = updates->at<UpdatePatches::SingleUpdate>(i);
    if (update != nullptr && !CheckUpdateNames(*update, bad)) return false;
  }
  return true;
}

// True when every name that the decoded map gives is safe; bad names the first that is not.
bool CheckMapNames(const CNMessageBase& map, std::string& bad) {
  if (const UpdatePatches::InstallFiles* m = dynamic_cast<const UpdatePatches::InstallFiles*>(&map))
    return CheckFileNames(m->getFiles(), bad);
  if (const UpdatePatches::ServicePack* m = dynamic_cast<const UpdatePatches::ServicePack*>(&map)) {
    const UpdatePatches::SPConfig* config = m->getSpConfig();
    if (config && !CheckFileNames(config->getSpConfigFiles(), bad)) return false;
    return CheckUpdateList(m->getUpdates(), bad);
  }
  if (const UpdatePatches::SingleUpdate* m = dynamic_cast<const UpdatePatches::SingleUpdate*>(&map))
    return CheckUpdateNames(*m, bad);
  if (const UpdatePatches::CumulativeUpdatePack* m =
          dynamic_cast<const UpdatePatches::CumulativeUpdatePack*>(&map)) {
    const UpdatePatches::PackConfig* config = m->getPackConfig();
    if (config && !CheckFileNames(config->getPackConfigFiles(), bad)) return false;
    return CheckUpdateList(m->getPackUpdates(), bad);
  }
  return true;
}

// Where a loader found its map: the folder reached for it below the cache
// root the reader holds, the map's name there (its description beside it)
// and the description's path as the lines name it.
struct MapPlace {
  kwfolder::Folder folder;
  std::string mapName;
  std::string descPath;
};

}  // namespace

// The map's path and its description's as the lines name them (with "/").
static void NameMapPaths(std::string& mapPath, MapPlace& place) {
  std::string descPath = mapPath + ".description";
  UnixPath(mapPath);
  UnixPath(descPath);
  place.descPath = descPath;
}

// The common steps of the four loaders once the map's folder is reached
// (reached: the error of that reach; place: the folder and the map's name in
// it). decodeArg is what the decode failure line prints when it is not the
// joined text. On success the map entry and the description entry are in
// list; the description's text is returned in descriptionText.
static bool LoadMapReached(EvEvent& logger, long long job, const LoaderTexts& texts,
                           const std::string& mapPath, const CTqError& reached,
                           const char* entryName, const char* decodeArg, CNMessageBase& map,
                           std::vector<UpdatePatches::File>& list, std::string& descriptionText,
                           MapPlace& place);

// The common steps of the four loaders, the map named by its path. Where the
// map was found is returned in place.
static bool LoadMapCommon(KWUpdateCache& cache, EvEvent& logger, long long job,
                          const LoaderTexts& texts, std::string mapPath, int osId,
                          const char* entryName, const char* decodeArg, CNMessageBase& map,
                          std::vector<UpdatePatches::File>& list, std::string& descriptionText,
                          MapPlace& place) {
  NameMapPaths(mapPath, place);

  // Read from the folder that holds it, reached below the cache root the
  // reader holds; a caller that holds none names the map's folder alone:
  // taken hold of here, once.
  std::string root = mapPath.substr(0, mapPath.rfind('/'));
  const KWUpdateCache::RootOfRoad road(cache, root, KWUpdateCache::RootTaken::kBelowConfiguredRoot);
  const CTqError reached =
      cache.ReachBelowCache(mapPath, kwfolder::kParent, place.folder, &place.mapName);
  return LoadMapReached(logger, job, texts, mapPath, reached, entryName, decodeArg, map, list,
                        descriptionText, place);
}

static bool LoadMapReached(EvEvent& logger, long long job, const LoaderTexts& texts,
                           const std::string& mapPath, const CTqError& reached,
                           const char* entryName, const char* decodeArg, CNMessageBase& map,
                           std::vector<UpdatePatches::File>& list, std::string& descriptionText,
                           MapPlace& place) {
  const std::string& descPath = place.descPath;
  kwfolder::Folder& holder = place.folder;
  std::string& name = place.mapName;
  std::string whole;
  CTqError read = reached;
  // The map is held whole: one larger than a description can be is refused
  // on its size, and on what it grew to while it was read.
  if (read.IsSuccess()) read = holder.ReadFile(name, whole, kXmlMaxFileBytes);
  const bool tooLarge = kwfolder::Errno(read) == EFBIG;
  if (read.IsError() && !tooLarge) {
    int err = kwfolder::Errno(read);
    if (texts.openWithErrno)
      logger.DebugJob(1, texts.tag, job, texts.openFailed, mapPath.c_str(), err);
    else
      logger.DebugJob(1, texts.tag, job, texts.openFailed, mapPath.c_str());
    return false;
  }
  // The lines joined, without their line feeds.
  std::string joined;
  std::string line;
  std::istringstream in(whole);
  while (!tooLarge && kwio::ReadLine(in, line, kXmlMaxFileBytes) != kwio::LineRead::kEnd)
    joined += line;
  if (tooLarge) {
    logger.DebugJob(1, texts.tag, job,
                    "Install map [%s] is larger than the [%zu] bytes it may have", mapPath.c_str(),
                    kXmlMaxFileBytes);
    return false;
  }

  if (XMLDecoder::unSerialize(map, joined) != 0) {
    logger.DebugJob(1, texts.tag, job, texts.decodeFailed, decodeArg ? decodeArg : joined.c_str());
    return false;
  }
  std::string bad;
  if (!CheckMapNames(map, bad)) {
    logger.DebugJob(0, texts.tag, job,
                    "Install map [%s] names the path [%s], which is not relative to its folder. "
                    "Refusing the map",
                    mapPath.c_str(), bad.c_str());
    map.clear();
    return false;
  }

  std::string description;
  // The description is a checksum text, never larger than a companion's
  // bound, read beside the map in the folder reached for it.
  if (!ReadFileInString(holder, name + ".description", descPath, description,
                        static_cast<unsigned long>(job), kwcrc::kCompanionMaxBytes)) {
    logger.DebugJob(1, texts.tag, job, texts.descriptionFailed, descPath.c_str());
    return false;
  }
  list.push_back(kwcache::MakeFile(entryName, description));
  descriptionText = description;
  return true;
}

// Step 7 and 8: the description entry with its own checksum text, taken
// beside the map in the folder reached for it.
static bool AddDescriptionEntry(KWUpdateCache& cache, EvEvent& logger, long long job,
                                const LoaderTexts& texts, int osId, const std::string& entryName,
                                const MapPlace& place, std::vector<UpdatePatches::File>& list) {
  const std::string& descPath = place.descPath;
  std::string checksum;
  if (!cache.CalculateFileCksumForFile(IsUnix(osId), place.folder, place.mapName + ".description",
                                       descPath, checksum)) {
    logger.DebugJob(1, texts.tag, job, "Failed to get checksum of xml description file [%s]",
                    descPath.c_str());
    return false;
  }
  std::string name = entryName + ".description";
  list.push_back(kwcache::MakeFile(name, checksum));
  if (texts.successWithName)
    logger.DebugJob(10, texts.tag, job, texts.descriptionSuccess, descPath.c_str(),
                    checksum.c_str());
  else
    logger.DebugJob(10, texts.tag, job, texts.descriptionSuccess, checksum.c_str());
  return true;
}

bool KWUpdateCache::LoadInstallFileChecksum(std::string folder, int osId,
                                            UpdatePatches::InstallFiles* map,
                                            std::vector<UpdatePatches::File>* list) {
  const long long job = static_cast<long long>(jobId);
  if (map == nullptr) return false;
  std::vector<UpdatePatches::File> scratch;
  std::vector<UpdatePatches::File>& out = list ? *list : scratch;
  std::string text;
  MapPlace place;
  if (!LoadMapCommon(*this, logger, job, kInstallFilesTexts, folder + "/" + kInstallFilesMap, osId,
                     kInstallFilesMap, nullptr, *map, out, text, place))
    return false;
  std::string again;
  if (logger.getDebugLevel() >= 10 && XMLEncoder::serialize(*map, again) == 0)
    logger.DebugJob(10, kInstallFilesTexts.tag, job, "InstallFiles XML is: [%s]", again.c_str());
  std::string mapPath = folder + "/" + kInstallFilesMap;
  UnixPath(mapPath);
  logger.DebugJob(10, kInstallFilesTexts.tag, job, "Checksum of [%s]: [%s]", mapPath.c_str(),
                  text.c_str());
  return AddDescriptionEntry(*this, logger, job, kInstallFilesTexts, osId, kInstallFilesMap, place,
                             out);
}

// True when something that is not a folder stands at path itself (below the
// cache root the reader holds), reached was the failure to reach it as a
// folder: the folder is there but cannot be listed. A folder missing, or
// something else than a folder standing above it, is not there.
static bool StandsAtItsName(const KWUpdateCache& cache, const std::string& path,
                            const CTqError& reached) {
  if (kwfolder::Errno(reached) != ENOTDIR) return false;
  kwfolder::Folder parent;
  std::string name;
  return cache.ReachBelowCache(path, kwfolder::kParent, parent, &name).IsSuccess() &&
         parent.Has(name);
}

bool KWUpdateCache::LoadSPInstallMap(std::string folder, int osId, _SPVersion& version,
                                     UpdatePatches::ServicePack* map,
                                     std::vector<UpdatePatches::File>* list) {
  const long long job = static_cast<long long>(jobId);
  if (map == nullptr) return false;
  std::vector<UpdatePatches::File> scratch;
  std::vector<UpdatePatches::File>& out = list ? *list : scratch;

  std::string spRoot = folder;
  UnixPath(spRoot);
  // The feature-release folder is reached once below the cache root the
  // reader holds (a reader that holds none takes hold of the folder above
  // the one named, here): whether it is there, its highest feature release
  // and the map of that release all come from the folder so reached, never
  // from its name again.
  std::string roadRoot = spRoot.substr(0, spRoot.rfind('/'));
  const RootOfRoad road(*this, roadRoot, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder spFolderHeld;
  const CTqError reached = ReachBelowCache(spRoot, kwfolder::kNone, spFolderHeld);
  if (IsMissingFolder(reached) && !StandsAtItsName(*this, spRoot, reached)) {
    logger.DebugJob(1, kServicePackTexts.tag, job,
                    "Feature Release directory [%s] is not present. No feature release to load",
                    spRoot.c_str());
    version.servicePack = 0;
    return true;
  }
  SayRefusal(kServicePackTexts.tag, reached);
  if (reached.IsError() || !HighestFeatureRelease(spFolderHeld, version)) {
    logger.DebugJob(1, kServicePackTexts.tag, job,
                    "Failed to get highest feature release number from directory [%s]",
                    spRoot.c_str());
    return false;
  }
  if (version.servicePack == 0) {
    logger.DebugJob(1, kServicePackTexts.tag, job,
                    "Feature Release directory [%s] is present but no feature release to load",
                    spRoot.c_str());
    return true;
  }

  // The release's folder below the one reached ("" for an OS that has none).
  std::string tail;
  FindNewSPPathForOS(osId, version, tail);
  std::string mapPath = spRoot + tail + "/" + kServicePackMap;
  const std::string relative = (tail.empty() ? "" : tail.substr(1) + "/") + kServicePackMap;
  std::string text;
  MapPlace place;
  NameMapPaths(mapPath, place);
  const CTqError mapReached =
      spFolderHeld.Child(relative, kwfolder::kParent, place.folder, &place.mapName);
  if (!LoadMapReached(logger, job, kServicePackTexts, mapPath, mapReached, kServicePackMap, nullptr,
                      *map, out, text, place))
    return false;
  logger.DebugJob(10, kServicePackTexts.tag, job,
                  "Checksum of Feature Release install xml file :[%s]", text.c_str());
  return AddDescriptionEntry(*this, logger, job, kServicePackTexts, osId, kServicePackMap, place,
                             out);
}

bool KWUpdateCache::LoadSingleUpdateInstallMap(std::string updatesFolder, int osId,
                                               std::string updateName,
                                               UpdatePatches::SingleUpdate* map,
                                               std::vector<UpdatePatches::File>* list) {
  const long long job = static_cast<long long>(jobId);
  if (map == nullptr) return false;
  if (!kwsafe::IsSafeName(updateName)) {
    logger.DebugJob(0, kUpdateTexts.tag, job, "Update name [%s] is not a folder name. Refusing it",
                    updateName.c_str());
    return false;
  }
  std::vector<UpdatePatches::File> scratch;
  std::vector<UpdatePatches::File>& out = list ? *list : scratch;
  std::string text;
  MapPlace place;
  return LoadMapCommon(*this, logger, job, kUpdateTexts,
                       updatesFolder + "/" + updateName + "/" + kUpdateMap, osId, kUpdateMap,
                       updateName.c_str(), *map, out, text, place) &&
         AddDescriptionEntry(*this, logger, job, kUpdateTexts, osId, kUpdateMap, place, out);
}

bool KWUpdateCache::LoadCumulativeUpdatePackInstallMap(std::string packsFolder, int osId,
                                                       std::string packName,
                                                       UpdatePatches::CumulativeUpdatePack* map,
                                                       std::vector<UpdatePatches::File>* list) {
  const long long job = static_cast<long long>(jobId);
  if (map == nullptr) return false;
  if (!kwsafe::IsSafeName(packName)) {
    logger.DebugJob(0, kUpdatePackTexts.tag, job,
                    "Update pack name [%s] is not a folder name. Refusing it", packName.c_str());
    return false;
  }
  std::vector<UpdatePatches::File> scratch;
  std::vector<UpdatePatches::File>& out = list ? *list : scratch;
  std::string mapPath = packsFolder + "/" + packName + "/" + kUpdatePackMap;
  std::string text;
  MapPlace place;
  if (!LoadMapCommon(*this, logger, job, kUpdatePackTexts, mapPath, osId, kUpdatePackMap,
                     packName.c_str(), *map, out, text, place))
    return false;

  UnixPath(mapPath);
  std::string mapChecksum;
  if (CalculateFileCksumForFile(IsUnix(osId), place.folder, place.mapName, mapPath, mapChecksum)) {
    logger.DebugJob(10, kUpdatePackTexts.tag, job,
                    "Checksum of update pack install xml file present in description file [%s]",
                    text.c_str());
    logger.DebugJob(10, kUpdatePackTexts.tag, job,
                    "Calculated checksum of update pack install xml file [%s]",
                    mapChecksum.c_str());
  } else {
    logger.DebugJob(1, kUpdatePackTexts.tag, job, "Failed to get checksum of install xml file [%s]",
                    mapPath.c_str());
  }
  return AddDescriptionEntry(*this, logger, job, kUpdatePackTexts, osId, kUpdatePackMap, place,
                             out);
}

void KWUpdateCache::ConvertCacheFilesPerRelOS(int releaseId, int osId,
                                              std::vector<UpdatePatches::File>* featureReleaseFiles,
                                              std::vector<UpdatePatches::File>* looseUpdateFiles,
                                              std::vector<UpdatePatches::File>* installerFiles,
                                              std::vector<UpdatePatches::BinaryV11>* mediaFiles,
                                              std::vector<UpdatePatches::FilesForRel>* releases) {
  if (releases == nullptr) return;
  UpdatePatches::FilesForOS osFiles;
  osFiles.setOsId(osId);
  if (featureReleaseFiles) kwcache::SetListField(osFiles, 0x3a08e9, *featureReleaseFiles);
  if (looseUpdateFiles) kwcache::SetListField(osFiles, 0x63d5d0, *looseUpdateFiles);
  if (installerFiles) kwcache::SetListField(osFiles, 0xb741bc, *installerFiles);
  if (mediaFiles) kwcache::SetListField(osFiles, 0x0c8513, *mediaFiles);

  for (UpdatePatches::FilesForRel& release : *releases) {
    if (static_cast<int32_t>(release.getReleaseId()) == static_cast<int32_t>(releaseId)) {
      release.addOsFiles(osFiles);
      return;
    }
  }
  UpdatePatches::FilesForRel release;
  release.setReleaseId(releaseId);
  release.addOsFiles(osFiles);
  releases->push_back(release);
}

bool KWUpdateCache::getBsNameListFromCache(std::string osFolder, int osId,
                                           std::vector<UpdatePatches::BinarySet>& binarySets) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "getBsNameListFromCache";
  // A caller that holds no cache root names the OS folder alone: taken hold
  // of here, once.
  std::string root = osFolder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  std::vector<UpdatePatches::File> scratch;
  _SPVersion version;
  UpdatePatches::ServicePack servicePack;
  if (!LoadSPInstallMap(osFolder + "/ServicePacks", osId, version, &servicePack, &scratch)) {
    logger.DebugJob(1, tag, job, "Failed to read SP info from cache for osid %d", osId);
    return false;
  }

  UpdatePatches::SingleUpdate source;
  const CNObjectList* spUpdates = servicePack.getUpdates();
  if (version.servicePack != 0 && spUpdates != nullptr && !spUpdates->empty() &&
      spUpdates->at(0) != nullptr) {
    source = *spUpdates->at(0);
  } else {
    std::string updates = osFolder + "/Updates";
    // Listed through the folder vocabulary: a link leading out of the cache
    // fails the names with its line.
    std::vector<ListedEntry> entries;
    const CTqError listed = ListWithStatus(*this, updates, true, entries);
    if (SayRefusal(tag, listed)) return false;
    if (listed.IsError() || entries.empty()) {
      logger.DebugJob(
          1, tag, job,
          "Updates are not present. Failed to calcuate the binaryset names for os id %d", osId);
      return false;
    }
    std::list<std::string> folders;
    for (const ListedEntry& entry : entries) {
      // An update behind a link leading out of the cache, or going round,
      // fails the names with its line.
      if (SayRefusal(tag, entry.error)) return false;
      if (S_ISDIR(entry.st.st_mode)) folders.push_back(entry.name);
    }
    if (folders.empty()) {
      logger.DebugJob(1, tag, job,
                      "Updates list is empty. Failed to calcuate the binaryset names for os id %d",
                      osId);
      return false;
    }
    if (!LoadSingleUpdateInstallMap(updates, osId, folders.front(), &source, &scratch)) {
      logger.DebugJob(1, tag, job, "Failed to read update %s info from cache for osid %d",
                      folders.front().c_str(), osId);
      return false;
    }
  }

  std::vector<UpdatePatches::BinarySet> sets;
  kwcache::AppendFromList(source.getBinarySets(), sets);
  binarySets.swap(sets);
  return true;
}
