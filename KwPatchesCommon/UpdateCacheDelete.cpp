// Deletion on the receiving cache: the files a cache-operation request
// lists, the folders that became empty, obsolete feature-release folders,
// appliance files under the appliance flags of the registry, and the rename
// of an update-pack folder.
//
// Every name of a request is a path relative to a folder of this cache and
// is checked before anything is removed: empty, ".", "..", absolute names and
// names with a ".." component are refused. The cache path of a request must
// lie under this host's software-cache root; below it every folder is reached
// through the folder vocabulary: a link that stays inside the root is
// followed, one that leads out is refused (its line logged) and fails the
// step that met it, and a link that is itself what a removal removes is
// removed as the link, what it leads to kept. Obsolete feature-release
// folders are rebuilt here from their release and folder names; a full path
// from the request is never used as it stands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwThread.h"

const char* const kApplianceSyncMutexName = "Holdwright-SWCacheSync";

namespace {

const int kDeletePackageCacheFiles = 9;
const char kHoldwright[] = "Holdwright";
const char kUpgradeInProgress[] = "sStratolithUpgradeInProgress";
const char kSyncInProgress[] = "sSWCacheSyncInProgress";
const char kLastSyncTime[] = "nSWCacheLastSyncTime";

bool HasComponent(const std::string& path, const std::string& component) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, component) == 0 && end - start == component.size())
      return true;
    start = end + 1;
  }
  return false;
}

// The request's cache path, resolved, when it lies under this host's
// software-cache root, which the request's entry holds (cacheRoot,
// HoldCacheRootSetting); "" (reason logged) otherwise. turned receives the
// gate's turning of it (the root it held, the path below it).
std::string ConfinedCachePath(const kwhost::RootHold& cacheRoot,
                              const UpdatePatches::CacheOpReq& request, EvEvent& logger,
                              long long job, const char* tag, kwhost::Turned& turned) {
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  std::string path = client != nullptr ? client->getCachePath() : std::string();
  UnixPath(path);
  std::string why;
  if (!IsPathUnderHeldRoot(cacheRoot, path, turned, &why)) {
    logger.DebugJob(0, tag, job, "Refusing cache path [%s] of the request: %s", path.c_str(),
                    why.c_str());
    return std::string();
  }
  return turned.resolved;
}

// The road of an entry whose request names its cache path: the path turned
// once, at the gate (ConfinedCachePath), below this host's software-cache
// root the request's entry holds (cacheRoot), and the root the road works below:
// the one the reader holds (its owner's, or an outer road's), or else the
// one the gate's turning holds (this host's software-cache root, or with
// kCacheFolder the request's cache folder reached from it and held as a root
// of its own), held for the road and let go of as it ends. The request's
// path is never looked up again: a root renamed away or replaced after the
// gate leaves the road in the folder the gate checked. With gateHeld false a
// reader that holds a root is not gated at all: CachePath() is its root's
// path.
class GatedRoad {
 public:
  enum class Holds { kSoftwareCacheRoot, kCacheFolder };
  GatedRoad(KWUpdateCache& cache, const kwhost::RootHold& cacheRoot,
            const UpdatePatches::CacheOpReq& request, const char* tag, Holds holds,
            bool gateHeld = true)
      : m_cache(cache) {
    if (!gateHeld && cache.HoldsCacheRoot()) {
      m_cachePath = cache.CacheRoot().Path();
      return;
    }
    kwhost::Turned turned;
    m_cachePath = ConfinedCachePath(cacheRoot, request, cache.GetLogger(),
                                    static_cast<long long>(cache.GetJobId()), tag, turned);
    if (m_cachePath.empty() || cache.HoldsCacheRoot()) return;
    kwfolder::Folder root;
    CTqError error;
    if (holds == Holds::kCacheFolder)
      error = HoldTurnedAsRoot(turned, kwfolder::kNone, root);
    else if (turned.root)
      root = std::move(turned.root);
    else
      error = CTqError::FromErrno(ENOENT, cacheRoot.named);
    cache.HoldCacheRoot(std::move(root), error);
    m_took = true;
  }
  ~GatedRoad() {
    if (m_took) m_cache.HoldCacheRoot(kwfolder::Folder());
  }
  GatedRoad(const GatedRoad&) = delete;
  GatedRoad& operator=(const GatedRoad&) = delete;
  // The request's cache path, resolved; "" when the gate refused it.
  const std::string& CachePath() const { return m_cachePath; }
  // True when the road holds the root the gate's turning held (the reader
  // held none).
  bool Took() const { return m_took; }

 private:
  KWUpdateCache& m_cache;
  std::string m_cachePath;
  bool m_took = false;
};

// What stands at a folder of the software cache.
enum class Below { kFolder, kMissing, kRefused };

// Reaches folder (below the software-cache root) through the folder
// vocabulary. With out null the folder is let go at once. A link leading out
// of the root, or a file where a folder is expected, is refused (logged).
// Why a folder was not reached, for a reach that met no refusal: a file in
// the way, links going round, a reach refused for its work (its own line,
// which names the bound and the count), or the system's text.
std::string WhyNotAFolder(const CTqError& error) {
  const int err = kwfolder::Errno(error);
  if (err == ENOTDIR) return "a file stands where a folder is expected";
  if (kwfolder::IsPastWorkBound(error)) return error.AsString();
  if (err == ELOOP) return "more than 40 links on the way";
  return std::strerror(err);
}

Below ReachBelowCacheRoot(KWUpdateCache& cache, const char* tag, const std::string& folder,
                          kwfolder::Folder* out = nullptr) {
  kwfolder::Folder reached;
  const CTqError error = cache.ReachBelowCache(folder, kwfolder::kNone, reached);
  if (error.IsSuccess()) {
    if (out != nullptr) *out = std::move(reached);
    return Below::kFolder;
  }
  const int err = kwfolder::Errno(error);
  if (err == ENOENT) return Below::kMissing;
  // Links going round keep their own line below.
  if (err != ELOOP && cache.SayRefusal(tag, error)) return Below::kRefused;
  const std::string why = WhyNotAFolder(error);
  cache.GetLogger().DebugJob(0, tag, static_cast<long long>(cache.GetJobId()),
                             "Refusing folder [%s] of the software cache: %s", folder.c_str(),
                             why.c_str());
  return Below::kRefused;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building blocks

bool KWUpdateCache::DeleteFilesFromVec(std::string folder,
                                       std::vector<UpdatePatches::File>* files) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[DeleteFilesFromVec]";
  UnixPath(folder);
  if (files == nullptr || files->empty()) {
    logger.DebugJob(1, tag, job, "File vector to be deleted is empty");
    return true;
  }
  // A caller that holds no cache root names the folder alone: taken hold
  // of here, once.
  std::string root = folder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  // Every name is removed from the folder's handle, reached once below the
  // cache root the reader holds; the folders on a name's way are reached
  // from it as any folder below the root is.
  kwfolder::Folder dir;
  const CTqError reached = ReachBelowCache(folder, kwfolder::kNone, dir);
  SayRefusal(tag, reached);
  std::vector<std::string> failed;
  // A name listed again is passed over: each is removed (or refused) and
  // logged once.
  std::unordered_set<std::string> seen;
  for (const UpdatePatches::File& f : *files) {
    if (!seen.insert(f.getName()).second) continue;
    std::string name = f.getName();
    std::string path = folder + "/" + name;
    UnixPath(path);
    if (!IsSafeCacheRelativeName(name)) {
      logger.DebugJob(0, tag, job, "Refusing to delete [%s] below [%s]: %s", name.c_str(),
                      folder.c_str(), "not a path relative to its folder");
      failed.push_back(path);
      continue;
    }
    UnixPath(name);
    const CTqError removed = reached.IsError() ? reached : dir.Remove(name, kwfolder::kMustExist);
    const int error = kwfolder::Errno(removed);
    if (removed.IsError() && error == ENOENT) continue;  // already absent
    if (kwfolder::IsRefusal(removed)) {
      if (reached.IsSuccess()) SayRefusal(tag, removed);
      failed.push_back(path);
      continue;
    }
    if (error == ELOOP || error == ENOTDIR) {
      logger.DebugJob(0, tag, job, "Refusing to delete [%s] below [%s]: %s", f.getName().c_str(),
                      folder.c_str(), WhyNotAFolder(removed).c_str());
      failed.push_back(path);
      continue;
    }
    if (removed.IsSuccess()) {
      logger.DebugJob(1, tag, job, "Deleted file [%s]", path.c_str());
    } else {
      logger.DebugJob(1, tag, job, "Failed to delete file [%s], Error code [%d]", path.c_str(),
                      error);
      failed.push_back(path);
    }
  }
  if (failed.empty()) return true;
  logger.DebugJob(0, tag, job, "Failed to Delete following files from Local Cache: ");
  for (const std::string& p : failed) logger.DebugJob(0, tag, job, "%s", p.c_str());
  if (!DeleteFolderIfEmpty(folder))
    logger.DebugJob(1, tag, job, "Failed to delete empty folders recursively from [%s]",
                    folder.c_str());
  return false;
}

namespace {

// What the empty-folder pass knows of a folder it is in.
struct EmptyScan {
  bool holds = false;    // something below it holds a byte, or could not be measured
  bool measure = false;  // only measured, nothing removed: a hidden folder, or one below
  bool ended = false;    // its scan ended at a sub-folder: the rest is only measured
  bool Measuring() const { return measure || ended; }
};

// Removes the empty folders below folder, depth first, on the walk without
// recursion (a few handles whatever the depth); folder itself stays. A folder
// counts as empty when nothing below it holds a byte (hidden entries
// included; a link holds its target's name): such a folder is removed, and
// when it still has entries (files without a byte) its removal fails with
// its line. Links and folders whose names begin with "." are not worked in.
// A sub-folder that cannot be opened, or whose removal fails, ends the scan
// of the folder that holds it: what that folder lists after it is only
// measured, to tell whether the holder counts as empty. False when folder
// cannot be opened, or counts as empty and still has entries.
bool RemoveEmptyFolders(KWUpdateCache& cache, const std::string& folder) {
  const char* tag = "[DeleteFolderIfEmpty]";
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  if (folder.empty()) return true;
  // Reached below the cache root the reader holds.
  kwfolder::Folder top;
  const CTqError reached = cache.ReachBelowCache(folder, kwfolder::kNone, top);
  if (IsMissingFolder(reached)) return true;  // nothing to clear
  if (reached.IsError()) {
    cache.SayRefusal(tag, reached);
    logger.DebugJob(1, tag, job, "Failed to open directory [%s]. Error: [%d]", folder.c_str(),
                    kwfolder::Errno(reached));
    return false;
  }
  // scans[n]: the folder whose entries are at level n (scans[0]: folder).
  std::vector<EmptyScan> scans(1);
  auto holderOf = [&](const kwtree::Entry& e) -> EmptyScan& { return scans[e.level]; };
  // Once a measured folder is known to hold a byte, the rest of it tells nothing.
  auto afterMeasure = [](const EmptyScan& s) {
    return s.Measuring() && s.holds ? kwtree::Next::kLeaveFolder : kwtree::Next::kGoOn;
  };
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    EmptyScan& holder = holderOf(e);
    if (!S_ISDIR(e.st.st_mode) && e.st.st_size > 0) holder.holds = true;
    if (!S_ISDIR(e.st.st_mode) || afterMeasure(holder) != kwtree::Next::kGoOn)
      return afterMeasure(holder);
    EmptyScan inner;
    inner.measure = holder.Measuring() || e.name[0] == '.';
    scans.resize(static_cast<size_t>(e.level) + 2);
    scans[static_cast<size_t>(e.level) + 1] = inner;
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    const EmptyScan done = scans[static_cast<size_t>(e.level) + 1];
    EmptyScan& holder = holderOf(e);
    if (done.holds) holder.holds = true;
    if (done.measure || done.holds) return afterMeasure(holder);
    const CTqError removed = e.folder.Remove(e.name, kwfolder::kEmptyFolderOnly);
    if (removed.IsSuccess()) {
      logger.DebugJob(1, tag, job, "Deleted empty directory [%s]", e.path.c_str());
    } else {
      logger.DebugJob(1, tag, job, "Failed to remove empty directory [%s] with errno [%d]",
                      e.path.c_str(), kwfolder::Errno(removed));
      holder.ended = true;
    }
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int err) {
    EmptyScan& holder = holderOf(e);
    if (!holder.Measuring())
      logger.DebugJob(1, tag, job, "Failed to open directory [%s]. Error: [%d]", e.path.c_str(),
                      err);
    holder.holds = true;  // what it holds cannot be measured
    return kwtree::Next::kLeaveFolder;
  };
  CTqError walked = kwtree::Walk(top, folder, visitor);
  if (walked.IsError()) {
    logger.DebugJob(1, tag, job, "Failed to open directory [%s]. Error: [%d]", folder.c_str(),
                    errno);
    return true;
  }
  if (scans[0].holds) return true;
  // Nothing below holds a byte: the folder counts as empty. It is kept, but
  // with entries left in it its removal could not succeed, and is said to
  // fail as a sub-folder's would.
  std::vector<std::string> left;
  if (top.List(left).IsError() || left.empty()) return true;
  logger.DebugJob(1, tag, job, "Failed to remove empty directory [%s] with errno [%d]",
                  folder.c_str(), ENOTEMPTY);
  return false;
}

}  // namespace

bool KWUpdateCache::DeleteFolderIfEmpty(std::string folder) {
  UnixPath(folder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return true;
  std::string root = folder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  return RemoveEmptyFolders(*this, folder);
}

// ---------------------------------------------------------------------------
// A request's delete lists

namespace {

const char kDeleteContentsTag[] = "[DeleteLocalCacheContents]";

// What became of one OS entry of a delete request.
enum class OsDeletion { kFailed, kNothingListed, kDeleted };

// One delete request at work: the cache, its logger, the request's confined
// cache path (which every folder worked in lies below) and its opcode.
struct ContentsDeletion {
  KWUpdateCache& cache;
  EvEvent& logger;
  long long job;
  std::string cachePath;
  int opcode;

  // True when folder is refused (logged): a link on its way that leads out
  // of the cache, or a file where a folder is expected.
  bool RefusedBelow(const std::string& folder) const {
    return ReachBelowCacheRoot(cache, kDeleteContentsTag, folder) == Below::kRefused;
  }
};

// The feature-release folder that a release entry names for the Mainhost's
// release ("" when none); false (logged) when the name is not one.
bool FeatureReleaseFolderOf(const ContentsDeletion& d, const UpdatePatches::FilesForRel& release,
                            int rel, int mhRelease, std::string& frFolder) {
  frFolder.clear();
  if (rel != mhRelease || !release.isSetSpFolderName() || release.getSpFolderName().empty())
    return true;
  frFolder = release.getSpFolderName();
  if (IsFeatureReleaseFolderName(frFolder)) return true;
  d.logger.DebugJob(0, kDeleteContentsTag, d.job,
                    "Refusing release [%d]: [%s] is not a feature release folder name", rel,
                    frFolder.c_str());
  return false;
}

// Deletes the media files that an OS entry of a media release lists, from
// the side folder of the release (or of its feature release).
OsDeletion DeleteMediaFilesOfOs(const ContentsDeletion& d, int rel, const std::string& relName,
                                const std::string& frFolder, const UpdatePatches::FilesForOS& os) {
  const char* tag = kDeleteContentsTag;
  const int osId = static_cast<int>(os.getOsId());
  std::string mediaFolder;
  if (HasComponent(d.cachePath, "KWMedia")) {
    mediaFolder = d.cachePath;
  } else {
    if (relName.empty()) {
      d.logger.DebugJob(0, tag, d.job, "Unknown release ID [%d]; nothing deleted for it", rel);
      return OsDeletion::kFailed;
    }
    mediaFolder = d.cachePath + "/KWMedia/" + relName + "/";
    if (!frFolder.empty()) mediaFolder += frFolder + "/";
    mediaFolder += IsUnix(osId) ? "Unix" : "Windows";
  }
  std::vector<UpdatePatches::BinaryV11> media;
  kwcache::AppendFromList(os.getMediaFiles(), media);
  std::vector<UpdatePatches::File> files;
  d.cache.ConvertBinaryV11ListToFileList(media, files);
  if (files.empty()) {
    d.logger.DebugJob(1, tag, d.job, "File list is empty for Rel [%d] OS ID [%d]", rel, osId);
    return OsDeletion::kNothingListed;
  }
  d.logger.DebugJob(1, tag, d.job, "Deleting binary files from [%s]", mediaFolder.c_str());
  if (d.RefusedBelow(mediaFolder) || !d.cache.DeleteFilesFromVec(mediaFolder, &files)) {
    d.logger.DebugJob(1, tag, d.job, "Failed to delete binary files from [%s]",
                      mediaFolder.c_str());
    return OsDeletion::kFailed;
  }
  return OsDeletion::kDeleted;
}

// Deletes the additional files of one kind ("loose update", ...) from
// folder. checkFolder: the folder is first reached without following links
// (the caller has not done so yet).
bool DeleteAdditionalFiles(const ContentsDeletion& d, const std::string& folder,
                           std::vector<UpdatePatches::File>& files, const char* kind,
                           bool checkFolder) {
  d.logger.DebugJob(1, kDeleteContentsTag, d.job, "Deleting additional %s files from [%s]", kind,
                    folder.c_str());
  if ((checkFolder && d.RefusedBelow(folder)) || !d.cache.DeleteFilesFromVec(folder, &files)) {
    d.logger.DebugJob(1, kDeleteContentsTag, d.job,
                      "Failed to delete additional %s files from [%s]", kind, folder.c_str());
    return false;
  }
  return true;
}

// Deletes the additional feature-release files from the highest feature
// release below the "ServicePacks" folder of osFolder.
bool DeleteFeatureReleaseFilesOfOs(const ContentsDeletion& d, const std::string& osFolder,
                                   std::vector<UpdatePatches::File>& files) {
  std::string folder = osFolder + "/ServicePacks";
  UnixPath(folder);
  _SPVersion highest;
  kwfolder::Folder servicePacks;
  const Below below = ReachBelowCacheRoot(d.cache, kDeleteContentsTag, folder, &servicePacks);
  if (below == Below::kRefused) return false;
  if (below == Below::kMissing || !HighestFeatureRelease(servicePacks, highest)) {
    d.logger.DebugJob(kDeleteContentsTag, d.job,
                      "Failed to get highest feature release number from directory [%s]",
                      folder.c_str());
    return false;
  }
  folder += "/SP" + highest.ToStr(false);
  UnixPath(folder);
  return DeleteAdditionalFiles(d, folder, files, "feature release", true);
}

// Deletes the feature-release, loose-update and installer files that an OS
// entry lists, below its update folder (osFolder; the cache path for a
// package-cache deletion).
OsDeletion DeleteUpdateFilesOfOs(const ContentsDeletion& d, int rel, const std::string& relName,
                                 const UpdatePatches::FilesForOS& os, std::string& osFolder) {
  const char* tag = kDeleteContentsTag;
  const int osId = static_cast<int>(os.getOsId());
  std::vector<UpdatePatches::File> sp =
      kwcache::ListEntries<UpdatePatches::File>(os.getFeatureReleaseFiles());
  std::vector<UpdatePatches::File> loose =
      kwcache::ListEntries<UpdatePatches::File>(os.getLooseUpdateFiles());
  std::vector<UpdatePatches::File> installer =
      kwcache::ListEntries<UpdatePatches::File>(os.getInstallerFiles());
  if (d.opcode != kDeletePackageCacheFiles) {
    if (GetOSNameFromId(osId) == nullptr || relName.empty() ||
        !FindInstallUpdPathForOS(rel, osId, osFolder)) {
      d.logger.DebugJob(0, tag, d.job,
                        "No update folder for release ID [%d] and OS ID [%d]; nothing "
                        "deleted for it",
                        rel, osId);
      return OsDeletion::kFailed;
    }
  }
  if (sp.empty() && loose.empty() && installer.empty()) {
    d.logger.DebugJob(1, tag, d.job, "File list is empty for Rel [%d] OS ID [%d]", rel, osId);
    return OsDeletion::kNothingListed;
  }
  if (d.RefusedBelow(osFolder)) return OsDeletion::kFailed;
  if (!sp.empty() && !DeleteFeatureReleaseFilesOfOs(d, osFolder, sp)) return OsDeletion::kFailed;
  if (!loose.empty()) {
    std::string folder = osFolder + "/Updates";
    UnixPath(folder);
    if (!DeleteAdditionalFiles(d, folder, loose, "loose update", true)) return OsDeletion::kFailed;
  }
  if (!installer.empty()) {
    std::string folder = osFolder;
    UnixPath(folder);
    if (!DeleteAdditionalFiles(d, folder, installer, "installer", false))
      return OsDeletion::kFailed;
  }
  return OsDeletion::kDeleted;
}

// Deletes what one release entry lists, OS by OS, each OS followed by the
// folders it left empty.
bool DeleteReleaseFiles(const ContentsDeletion& d, const UpdatePatches::FilesForRel& release,
                        int mhRelease) {
  const char* tag = kDeleteContentsTag;
  const int rel = static_cast<int>(release.getReleaseId());
  const std::string relName = GetRelNameFromId(rel);
  std::vector<UpdatePatches::FilesForOS> oses;
  kwcache::AppendFromList(release.getOsFiles(), oses);
  if (oses.empty()) {
    d.logger.DebugJob(1, tag, d.job, "OS list is empty for release ID [%d], nothing to do", rel);
    return true;
  }
  std::string frFolder;
  if (!FeatureReleaseFolderOf(d, release, rel, mhRelease, frFolder)) return false;
  for (const UpdatePatches::FilesForOS& os : oses) {
    std::string osFolder = d.cachePath;
    const OsDeletion done = rel > 15 && os.isSetMediaFiles()
                                ? DeleteMediaFilesOfOs(d, rel, relName, frFolder, os)
                                : DeleteUpdateFilesOfOs(d, rel, relName, os, osFolder);
    if (done == OsDeletion::kFailed) return false;
    if (done == OsDeletion::kNothingListed) continue;
    UnixPath(osFolder);
    if (!d.cache.DeleteFolderIfEmpty(osFolder)) {
      d.logger.DebugJob(1, tag, d.job, "Failed to delete empty folders recursively from [%s]",
                        osFolder.c_str());
      return false;
    }
  }
  return true;
}

bool DeleteApplianceFiles(KWUpdateCache& cache, const kwhost::RootHold& cacheRoot,
                          const UpdatePatches::CacheOpReq& request);

// Deletes the additional-sync and the appliance lists of a request when it
// carries them (the appliance files' gate below cacheRoot, the cache root
// the request's entry holds); a failure there is logged and leaves the
// result alone.
void DeleteSyncAndApplianceLists(KWUpdateCache& cache, EvEvent& logger, long long job,
                                 const kwhost::RootHold& cacheRoot,
                                 const UpdatePatches::CacheOpReq& request,
                                 const std::function<bool()>& deleteAdditionalSync) {
  const char* tag = kDeleteContentsTag;
  const UpdatePatches::AdditionalSyncFilesList* additional = request.getAdditionalSyncFiles();
  if (additional != nullptr && additional->getFiles() != nullptr &&
      !additional->getFiles()->empty()) {
    logger.DebugJob(2, tag, job,
                    "Additional sync files to delete list is non empty. Try to delete files from "
                    "addtioanl sync file list");
    if (deleteAdditionalSync())
      logger.DebugJob(2, tag, job, "Successfully deleted addtional sync files");
    else
      logger.DebugJob(0, tag, job, "Failed to delete additonal sync files");
  }
  const UpdatePatches::ApplianceFilesInfo* appliance = request.getApplianceFiles();
  if (appliance != nullptr && appliance->getFiles() != nullptr && !appliance->getFiles()->empty()) {
    logger.DebugJob(2, tag, job,
                    "Appliance files to delete list is non empty. Try to delete files from "
                    "appliance file list");
    if (DeleteApplianceFiles(cache, cacheRoot, request))
      logger.DebugJob(2, tag, job, "Successfully deleted appliance files");
    else
      logger.DebugJob(0, tag, job, "Failed to delete appliance files");
  }
}

// Deletes files from folder, then the folders left empty below it. A failure
// is logged (what: the files' kind; emptyLevel: the level of the empty-folder
// line) and ends the work: false.
bool DeleteFilesAndEmptyFolders(KWUpdateCache& cache, const char* tag, const std::string& folder,
                                std::vector<UpdatePatches::File>& files, const char* what,
                                int emptyLevel) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  if (!cache.DeleteFilesFromVec(folder, &files)) {
    logger.DebugJob(1, tag, job, "Failed to delete %s from [%s]", what, folder.c_str());
    return false;
  }
  if (!cache.DeleteFolderIfEmpty(folder)) {
    logger.DebugJob(emptyLevel, tag, job, "Failed to delete empty folders recursively from [%s]",
                    folder.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool KWUpdateCache::DeleteLocalCacheContents(UpdatePatches::CacheOpReq request) {
  return DeleteContents(request, [&] { return DeleteLocalCacheAdditionalSyncContents(request); });
}

bool KWUpdateCache::DeleteLocalCacheContents(UpdatePatches::CacheOpReq request,
                                             const kwfolder::Folder& additionalSync,
                                             const CTqError& reached) {
  return DeleteContents(
      request, [&] { return DeleteAdditionalSyncFilesIn(request, additionalSync, reached); });
}

bool KWUpdateCache::DeleteContents(const UpdatePatches::CacheOpReq& request,
                                   const std::function<bool()>& deleteAdditionalSync) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = kDeleteContentsTag;
  // This host's cache root as this reader holds it, for the request's gates (its
  // cache path for the listed files, and for its appliance files).
  const kwhost::RootHold& cacheRoot = SoftwareCacheRoot();
  std::vector<UpdatePatches::FilesForRel> releases;
  kwcache::AppendFromList(request.getReleaseFilesList(), releases);
  if (releases.empty()) {
    logger.DebugJob(1, tag, job, "Release and OS list is empty");
  } else {
    const GatedRoad road(*this, cacheRoot, request, tag, GatedRoad::Holds::kSoftwareCacheRoot);
    const ContentsDeletion deletion{*this, logger, job, road.CachePath(),
                                    static_cast<int>(request.getCacheOpcode())};
    if (deletion.cachePath.empty()) return false;
    const int mhRelease = getMHReleaseID();
    for (const UpdatePatches::FilesForRel& release : releases)
      if (!DeleteReleaseFiles(deletion, release, mhRelease)) return false;
  }
  DeleteSyncAndApplianceLists(*this, logger, job, cacheRoot, request, deleteAdditionalSync);
  return true;
}

bool KWUpdateCache::DeleteLocalCacheAdditionalSyncContents(UpdatePatches::CacheOpReq request) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[DeleteLocalCacheAdditionalSyncContents]";
  const UpdatePatches::AdditionalSyncFilesList* list = request.getAdditionalSyncFiles();
  std::vector<UpdatePatches::File> files =
      kwcache::ListEntries<UpdatePatches::File>(list != nullptr ? list->getFiles() : nullptr);
  if (files.empty()) {
    logger.DebugJob(1, tag, job, "Additonal Sync files to delete list is empty, nothing to do");
    return true;
  }
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  std::string folder = client != nullptr ? client->getAdditionalSyncPath() : std::string();
  UnixPath(folder);
  if (folder.empty() || folder[0] != '/') {
    logger.DebugJob(0, tag, job, "Refusing additional sync folder [%s]: not an absolute path",
                    folder.c_str());
    return false;
  }
  // The folder the request names is the road's root (below the cache root
  // the reader holds, when it holds one), taken hold of once, here, and
  // reached once from it.
  std::string root = folder;
  const RootOfRoad held(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder reachedFolder;
  const CTqError reached = ReachBelowCache(folder, kwfolder::kNone, reachedFolder);
  return DeleteAdditionalSyncFilesIn(request, reachedFolder, reached);
}

bool KWUpdateCache::DeleteAdditionalSyncFilesIn(const UpdatePatches::CacheOpReq& request,
                                                const kwfolder::Folder& folder,
                                                const CTqError& reached) {
  const char* tag = "[DeleteLocalCacheAdditionalSyncContents]";
  const UpdatePatches::AdditionalSyncFilesList* list = request.getAdditionalSyncFiles();
  std::vector<UpdatePatches::File> files =
      kwcache::ListEntries<UpdatePatches::File>(list != nullptr ? list->getFiles() : nullptr);
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  std::string text = client != nullptr ? client->getAdditionalSyncPath() : std::string();
  UnixPath(text);
  // For the files and the folders left empty the reader holds the folder
  // reached as its root (or that reach's failure), and gives back the root
  // it held as they end: each step reaches the folder from its handle.
  kwfolder::Folder own;
  const CTqError error = reached.IsError() ? reached : folder.Child("", kwfolder::kNone, own);
  kwfolder::Folder outerRoot = std::move(cacheRoot);
  const CTqError outerError = cacheRootError;
  HoldCacheRoot(std::move(own), error);
  const bool done = DeleteFilesAndEmptyFolders(*this, tag, text, files, "binary files", 1);
  HoldCacheRoot(std::move(outerRoot), outerError);
  return done;
}

bool KWUpdateCache::DeleteLocalObsoleteSPMediaCacheContents(UpdatePatches::CacheOpReq request) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[DeleteLocalObsoleteSPMediaCacheContents]";
  const std::vector<std::string>* paths = request.getObsoleteFolderList();
  if (paths == nullptr || paths->empty()) return true;
  // The cache named by the request, or this host's software cache.
  // The root is held for the road: the root this reader holds; else the
  // cache the request names, held by the gate that turned its path; else
  // this host's software-cache root as the reader holds it from its setting.
  // Every folder removed lies below it (a root that could not be reached:
  // each removal fails as that reach failed).
  std::string root;
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  std::optional<GatedRoad> gated;
  std::optional<RootOfRoad> held;
  if (client != nullptr && !client->getCachePath().empty()) {
    // This host's cache root as this reader holds it, for the request's gate.
    const kwhost::RootHold& cacheRoot = SoftwareCacheRoot();
    gated.emplace(*this, cacheRoot, request, tag, GatedRoad::Holds::kCacheFolder);
    if (gated->CachePath().empty()) return false;
    root = gated->Took() ? gated->CachePath() : CacheRoot().Path();
  } else {
    held.emplace(*this, root, RootTaken::kCacheRootSetting);
  }
  bool result = true;
  // A folder named again is passed over: each is removed and logged once,
  // so a request costs what the folders it names once cost.
  std::unordered_set<std::string> seen;
  for (std::string path : *paths) {
    UnixPath(path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!seen.insert(path).second) continue;
    logger.DebugJob(1, tag, job, "Trying to delete obsolete servie pack directory [%s]",
                    path.c_str());
    // Rebuilt from "<release name>/<feature release folder>", the last two
    // components of what the source cache sent.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string relName =
        parent.substr(parent.rfind('/') == std::string::npos ? 0 : parent.rfind('/') + 1);
    const int rel = GetRelIdFromName(relName);
    std::string local, why;
    if (!IsFeatureReleaseFolderName(name) || rel < 16 || !kwsafe::IsSafeName(relName)) {
      why = "not a feature release folder of a known release";
    } else {
      local = root + "/KWMedia/" + relName + "/" + name;
    }
    if (local.empty()) {
      logger.DebugJob(1, tag, job,
                      "Deleting obsolete servie pack directory [%s] failed with error [%s]",
                      path.c_str(), ("refused: " + why).c_str());
      result = false;
      continue;
    }
    // Its release folder is reached from the root through the folder
    // vocabulary; the folder is removed from a private folder of the service
    // it is moved into first (a link at its name: the link).
    kwfolder::Folder release;
    std::string last;
    CTqError error = ReachBelowCache(local, kwfolder::kParent, release, &last);
    if (error.IsSuccess())
      error = release.Remove(last);
    else if (kwfolder::Errno(error) == ENOENT)
      error = CTqError();  // nothing there to remove
    if (error.IsSuccess()) {
      logger.DebugJob(1, tag, job, "Sucessfully deleted obsolete servie pack directory [%s]",
                      local.c_str());
    } else {
      SayRefusal(tag, error);
      logger.DebugJob(1, tag, job,
                      "Deleting obsolete servie pack directory [%s] failed with error [%s]",
                      local.c_str(), error.AsString().c_str());
      result = false;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Appliance contents

namespace {

// Sorts the appliance files a request lists (files; "KWAppliance/" taken
// off the front of a name) into the UNIX ones (unixFiles: names that begin
// with "Unix") and the Windows and MSSQL ones (winFiles), each name once, in
// the order listed.
void SortApplianceFilesToDelete(EvEvent& logger, const char* tag, long long job,
                                const std::vector<UpdatePatches::File>& files,
                                std::vector<UpdatePatches::File>& unixFiles,
                                std::vector<UpdatePatches::File>& winFiles) {
  std::unordered_set<std::string> seen;  // a name listed again: sorted and logged once
  for (UpdatePatches::File f : files) {
    std::string name = f.getName();
    if (name.compare(0, 11, "KWAppliance") == 0 && name.size() > 13) {
      name = name.substr(12);
      f.setName(name);
    }
    if (!seen.insert(name).second) continue;
    if (name.compare(0, 4, "Unix") == 0) {
      logger.DebugJob(2, tag, job, "Found Unix appliance file to delete [%s]", name.c_str());
      unixFiles.push_back(f);
    } else {
      logger.DebugJob(2, tag, job, "Found Win/MSSQL appliance file to delete [%s]", name.c_str());
      winFiles.push_back(f);
    }
  }
}

}  // namespace

namespace {

// The appliance files of a deletion request deleted from the cache its cache
// path names, turned at its gate below cacheRoot, the cache root the
// request's entry holds (DeleteLocalCacheApplianceContents, a deletion of
// listed files): the UNIX files under the appliance flags of the registry.
bool DeleteApplianceFiles(KWUpdateCache& cache, const kwhost::RootHold& cacheRoot,
                          const UpdatePatches::CacheOpReq& request) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const char* tag = "[DeleteLocalCacheApplianceContents]";
  const UpdatePatches::ApplianceFilesInfo* info = request.getApplianceFiles();
  std::vector<UpdatePatches::File> files =
      kwcache::ListEntries<UpdatePatches::File>(info != nullptr ? info->getFiles() : nullptr);
  if (files.empty()) {
    logger.DebugJob(1, tag, job, "Appliance files to delete list is empty, nothing to do");
    return true;
  }
  std::vector<UpdatePatches::File> unixFiles, winFiles;
  SortApplianceFilesToDelete(logger, tag, job, files, unixFiles, winFiles);
  const GatedRoad road(cache, cacheRoot, request, tag, GatedRoad::Holds::kSoftwareCacheRoot);
  const std::string& cachePath = road.CachePath();
  if (cachePath.empty()) return false;
  std::string folder = cachePath + "/KWAppliance";
  UnixPath(folder);
  if (ReachBelowCacheRoot(cache, tag, folder) == Below::kRefused) return false;

  if (!winFiles.empty() &&
      !DeleteFilesAndEmptyFolders(cache, tag, folder, winFiles, "Win/MSSQL appliance files", 0))
    return false;
  if (unixFiles.empty()) return true;

  // The upgrade test and the sync flag form one critical section with every
  // other user of the flags on this machine.
  KwNamedMutex mutex(kApplianceSyncMutexName);
  if (!mutex.lock()) {
    logger.DebugJob(1, tag, job,
                    "Cannot delete appliance files at [%s]: the sync lock is unavailable",
                    folder.c_str());
    return false;
  }
  KWPlatformInfo registry;
  std::string upgrade;
  if (registry.getString(kHoldwright, kUpgradeInProgress, &upgrade) == 1 && !upgrade.empty() &&
      ToLowerCase(upgrade.c_str()) == "yes") {
    logger.DebugJob(1, tag, job,
                    "Cannot delete appliance files at path [%s] as stratolith upgrade is in "
                    "progress",
                    folder.c_str());
    return false;
  }
  if (registry.setRegString(kHoldwright, kSyncInProgress, "Yes") == 0) {
    logger.DebugJob(1, tag, job,
                    "Cannot delete appliances files at [%s] as stratolith upgrade is in progress",
                    folder.c_str());
    return false;
  }
  logger.DebugJob(1, tag, job, "Successfully set registry key [%s/%s] to Yes", kHoldwright,
                  kSyncInProgress);

  const bool deleted = DeleteFilesAndEmptyFolders(cache, tag, folder, unixFiles, "binary files", 0);

  // The flag goes on every exit; the time stamp only after a complete change.
  const unsigned long now = static_cast<unsigned long>(time(nullptr));
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (registry.deleteField(kHoldwright, kSyncInProgress) != 1) {
      std::string still;
      if (registry.getString(kHoldwright, kSyncInProgress, &still) == 1) continue;
    } else {
      logger.DebugJob(1, tag, job, "Successfully deleted registry key [%s/%s] ", kHoldwright,
                      kSyncInProgress);
    }
    if (!deleted) return false;
    if (registry.setLongLong(kHoldwright, kLastSyncTime, now) == 1) {
      logger.DebugJob(1, tag, job, "Successfully set registry key [%s/%s] to [%lu]", kHoldwright,
                      kLastSyncTime, now);
      return true;
    }
    logger.DebugJob(0, tag, job, "Failed to set registry key [%s/%s] to [%lu]", kHoldwright,
                    kLastSyncTime, now);
  }
  logger.DebugJob(1, tag, job, "Failed to set registry keys related last appliance sync");
  logger.DebugJob(1, tag, job,
                  "Please delete registry key [%s/%s] if present ans set key [%s/%s] to [%lu]",
                  kHoldwright, kSyncInProgress, kHoldwright, kLastSyncTime, now);
  return false;
}

}  // namespace

bool KWUpdateCache::DeleteLocalCacheApplianceContents(UpdatePatches::CacheOpReq request) {
  // This host's cache root as this reader holds it, for the request's gate.
  const kwhost::RootHold& cacheRoot = SoftwareCacheRoot();
  return DeleteApplianceFiles(*this, cacheRoot, request);
}

// ---------------------------------------------------------------------------
// Update-pack rename

namespace {

// The update-pack folder of the highest number in the loose updates' folder
// held (folder; its path: looseFolder): its number, its name in
// highestName; 0 when it has none (or cannot be listed). A link named like
// a pack's folder is said and passed over.
long HighestUpdatePackFolder(EvEvent& logger, const char* tag, long long job,
                             const kwfolder::Folder& folder, const std::string& looseFolder,
                             std::string& highestName) {
  struct stat st;
  std::list<std::string> names;
  std::vector<std::string> listed;
  if (folder.List(listed).IsError()) return 0;
  for (const std::string& name : listed) {
    if (folder.Look(name, st).IsError()) continue;
    if (S_ISLNK(st.st_mode) && name.compare(0, 2, "CU") == 0) {
      logger.DebugJob(0, tag, job,
                      "Refusing [%s] in [%s]: a link stands where an update pack folder is "
                      "expected",
                      name.c_str(), looseFolder.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) names.push_back(name);
  }
  long highest = 0;
  for (const std::string& name : names) {
    logger.DebugJob(10, tag, job, "Checking if [%s] is update pack", name.c_str());
    if (name.compare(0, 2, "CU") != 0 || name.size() <= 2 || !kwsafe::IsSafeName(name)) continue;
    const long number = atol(name.c_str() + 2);
    if (number <= 0) continue;
    logger.DebugJob(10, tag, job, "[%s] is update pack directory", name.c_str());
    if (number > highest) {
      logger.DebugJob(10, tag, job, "Setting [%s] as highest update pack", name.c_str());
      highest = number;
      highestName = name;
    }
  }
  return highest;
}

}  // namespace

bool KWUpdateCache::RenameUpdatePackDirOnClientCache(UpdatePatches::CacheOpReq* request) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[RenameUpdatePackDirOnClientCache]";
  const UpdatePatches::RemClientInfo* client =
      request != nullptr ? request->getRemClientInfo() : nullptr;
  const UpdatePatches::FullVersion* target =
      client != nullptr ? client->getTargetVersion() : nullptr;
  const UpdatePatches::UpdatePack* pack = target != nullptr ? target->getUpdatePack() : nullptr;
  const long long n = pack != nullptr && pack->isSetPackNumber() ? pack->getPackNumber() : 0;
  if (n < 1) {
    logger.DebugJob(2, tag, job,
                    "Update pack directory rename check not required as update pack number is "
                    "not set in cache request");
    return true;
  }
  // The root the reader holds (the inventory's, decided where its request
  // arrived), else the request's cache path confined here, below this
  // host's software-cache root as this reader holds it.
  const kwhost::RootHold& cacheRoot = SoftwareCacheRoot();
  const GatedRoad road(*this, cacheRoot, *request, tag, GatedRoad::Holds::kSoftwareCacheRoot,
                       false);
  const std::string& cachePath = road.CachePath();
  if (cachePath.empty()) return false;
  std::string looseFolder =
      cachePath + GetLooseUpdateFolderNew(static_cast<int>(client->getOsId()), false);
  UnixPath(looseFolder);
  // Below the confined root everything goes through one folder handle
  // reached through the folder vocabulary: a link leading out of the cache
  // (or swapped in meanwhile) cannot turn the rename onto a folder outside it.
  kwfolder::Folder folder;
  switch (ReachBelowCacheRoot(*this, tag, looseFolder, &folder)) {
    case Below::kMissing:
      logger.DebugJob(2, tag, job,
                      "Update pack directory rename check not required as loose updates "
                      "directory [%s] does not exists in client cache",
                      looseFolder.c_str());
      return true;
    case Below::kRefused:
      return false;
    case Below::kFolder:
      break;
  }
  const std::string targetName = "CU" + std::to_string(n);
  const std::string targetFolder = looseFolder + "/" + targetName;
  struct stat st;
  if (folder.Look(targetName, st).IsSuccess()) {
    logger.DebugJob(2, tag, job,
                    "Update pack directory rename check not required as client cache already "
                    "contains directory [%s]",
                    targetFolder.c_str());
    return true;
  }
  std::string highestName;
  const long highest = HighestUpdatePackFolder(logger, tag, job, folder, looseFolder, highestName);
  if (highest == 0 || highest == n) return true;
  logger.DebugJob(10, tag, job, "Highest update pack found on client cache is [%s%ld]", "CU",
                  highest);
  // The folder that was found is moved, whatever digits its name has (CU05);
  // both names are in the one folder, so a rename is all it takes.
  const std::string sourceFolder = looseFolder + "/" + highestName;
  if (folder.Rename(highestName, folder, targetName).IsError()) {
    logger.DebugJob(0, tag, job, "Failed to rename directory [%s] to [%s]", sourceFolder.c_str(),
                    targetFolder.c_str());
    return false;
  }
  logger.DebugJob(1, tag, job, "Successfully renamed directory [%s] to [%s]", sourceFolder.c_str(),
                  targetFolder.c_str());
  return true;
}
