// What a cache host answers when it is asked for the checksums of its cache:
// the lists of the releases and operating systems named in a request, or of
// the complete cache with its obsolete feature-release folders and the
// additional-sync files; the lists of one operating system; the media list of
// one side of a media release; the appliance and additional-sync lists; the
// display name of a cache operation.
//
// Paths taken from a request (the cache path, the additional-sync path, the
// feature-release folder name) are used only when they lie under this host's
// software-cache root (UpdateCacheGuards.h). The folders the lists are read
// from are reached through the folder vocabulary: a link that stays inside
// the root is followed, and the lists are those of the folder it leads to;
// a link that leads out is refused, with its line in the log and as the
// reply's error text, and the answer is a failure, never "no updates".
// Inside a walked folder, the checksum walks treat the links they meet by the
// same policy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/MediaFileSet.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheAnswerMeter.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "packages/KWPackageCache.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFrame.h"
#include "platform/KwTreeWalk.h"
#include "platform/XMLEncoder.h"

namespace {

const uint32_t kReleaseFileListsField = 0x2e80b7;
const uint32_t kOsFilesField = 0x1917d3;
const uint32_t kOsIdField = 0x252a1f;
const uint32_t kFeatureReleaseFilesField = 0x3a08e9;
const uint32_t kLooseUpdateFilesField = 0x63d5d0;
const uint32_t kInstallerFilesField = 0xb741bc;
const uint32_t kMediaFilesField = 0x0c8513;
const uint32_t kApplianceFilesField = 0x3a08e7;
const uint32_t kAdditionalSyncFilesField = 0xb6c01e;

std::string OSNameText(int osId) {
  const char* name = GetOSNameFromId(osId);
  return name != nullptr ? std::string(name) : std::string();
}

// The checksum lists of one OS of a release.
struct OSFileLists {
  std::vector<UpdatePatches::File> featureRelease, looseUpdates, installer;
  std::vector<UpdatePatches::BinaryV11> media;

  bool Empty() const {
    return featureRelease.empty() && looseUpdates.empty() && installer.empty() && media.empty();
  }

  // The entry of the OS, the lists moved into it (they are left empty).
  UpdatePatches::FilesForOS TakeFor(int osId) {
    UpdatePatches::FilesForOS os;
    os.setOsId(osId);
    kwcache::SetListField(os, kFeatureReleaseFilesField, std::move(featureRelease));
    kwcache::SetListField(os, kLooseUpdateFilesField, std::move(looseUpdates));
    kwcache::SetListField(os, kInstallerFilesField, std::move(installer));
    kwcache::SetListField(os, kMediaFilesField, std::move(media));
    return os;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The meter of an answer being gathered

bool KwAnswerMeter::Gathered(size_t bytes) {
  const size_t text = m_gathered.fetch_add(bytes) + bytes;
  m_walked.store(0);
  if (text > m_limit) m_passed.store(true);
  return !m_passed.load();
}

void KwAnswerMeter::NextFolder(bool media) {
  m_walked.store(0);
  m_files.store(!media);
}

size_t KwAnswerMeter::EntriesBytes(size_t files, size_t nameBytes, size_t checksumBytes) const {
  if (m_files.load()) return files * (m_fileMarkup + checksumBytes) + nameBytes;
  // A media entry splits its name in two (the separator between not
  // written), and the media set may leave it out: the least markup and the
  // name but a byte.
  return files * m_leastMarkup + nameBytes - std::min(files, nameBytes);
}

bool KwAnswerMeter::Walked(size_t nameBytes, size_t checksumBytes) {
  const size_t bytes = EntriesBytes(1, nameBytes, checksumBytes);
  const size_t walked = m_walked.fetch_add(bytes) + bytes;
  if (m_gathered.load() + walked > m_limit) m_passed.store(true);
  return !m_passed.load();
}

bool KwAnswerMeter::Listed(size_t files, size_t nameBytes, size_t checksumBytes) {
  const size_t bytes = EntriesBytes(files, nameBytes, checksumBytes);
  if (m_gathered.load() + m_walked.load() + bytes > m_limit) m_passed.store(true);
  return !m_passed.load();
}

void KwAnswerMeter::Charge() {
  std::lock_guard<std::mutex> guard(m_mu);
  const size_t bytes = m_gathered.load() + m_walked.load();
  if (!m_begun) {
    m_hold.Begin(KwMessageBudget(), KwBudgetParty());
    m_begun = true;
  }
  if (bytes > m_hold.Bytes()) m_hold.GrowNow(bytes - m_hold.Bytes());
}

void KwAnswerMeter::Release() {
  std::lock_guard<std::mutex> guard(m_mu);
  m_hold.Release();
  m_begun = false;
}

// ---------------------------------------------------------------------------

std::string KWUpdateCache::GetCacheOperationName(int opcode) {
  static const char* const kNames[] = {"GetCacheInfo",
                                       "AddToCache",
                                       "DeleteFromCache",
                                       "GetCacheINIInfo",
                                       "CheckSPIntegrity",
                                       "GetCacheInfoNew",
                                       "SyncCacheNew",
                                       "DeleteCacheFilesNew",
                                       "GetCacheBaselineNew",
                                       "DeletePackageCacheFiles",
                                       "DeleteObsoleteServicePackMedia",
                                       "ClearCachedBaseline",
                                       "AkamaiDownload"};
  if (static_cast<unsigned int>(opcode) > 12u) return "Unknown Operation";
  return kNames[opcode];
}

// ---------------------------------------------------------------------------
// One operating system

namespace {

// Reaches the folder of a path for the inventory below the cache root the
// reader holds (KWUpdateCache::ReachBelowCache): a link that stays inside the
// root is followed; one that leads out is the step's failure, its line logged
// and kept in refusal.
CTqError ReachForInventory(KWUpdateCache& cache, const char* tag, const std::string& path,
                           kwfolder::Folder& folder, CTqError& refusal) {
  const CTqError reached = cache.ReachBelowCache(path, kwfolder::kNone, folder);
  if (cache.SayRefusal(tag, reached) && refusal.IsSuccess()) refusal = reached;
  return reached;
}

// The same for the folder name below a reached folder.
CTqError ChildForInventory(KWUpdateCache& cache, const char* tag, const kwfolder::Folder& parent,
                           const std::string& name, kwfolder::Folder& folder, CTqError& refusal) {
  const CTqError reached = parent.Child(name, kwfolder::kNone, folder);
  if (cache.SayRefusal(tag, reached) && refusal.IsSuccess()) refusal = reached;
  return reached;
}

// The checksum lists of an OS folder of a release up to 15: the current
// feature release, the loose updates and the installer files (see
// CalculateFileCheckSumForOS). A folder a link leading out of its root stands
// for fails the lists: refusal receives its error.
bool UpdateTreeLists(KWUpdateCache& cache, const std::string& osFolder, OSFileLists& lists,
                     int osId, CTqError& refusal) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const char* tag = "[CalculateFileCheckSumForOS]";
  const bool unix = IsUnix(osId);
  kwfolder::Folder os;
  if (ReachForInventory(cache, tag, osFolder, os, refusal).IsError()) {
    logger.DebugJob(1, tag, job, "Failed to calculate file-checksum for installer files in [%s]",
                    osFolder.c_str());
    return false;
  }

  // 1. Current feature release.
  const std::string servicePacks = os.PathOf("ServicePacks");
  kwfolder::Folder spFolder;
  _SPVersion version;
  const CTqError sp = ChildForInventory(cache, tag, os, "ServicePacks", spFolder, refusal);
  if (IsRefusedLink(sp)) return false;
  if (sp.IsError() || !HighestFeatureRelease(spFolder, version)) {
    logger.DebugJob(1, tag, job, "Failed to get highest feature release number from directory [%s]",
                    servicePacks.c_str());
  } else if (version.servicePack == 0) {
    logger.DebugJob(1, tag, job,
                    "Feature Release directory [%s] is present but no feature release to load",
                    servicePacks.c_str());
    return true;
  } else {
    const std::string name = "SP" + version.ToStr(false);
    kwfolder::Folder featureRelease;
    const CTqError fr = ChildForInventory(cache, tag, spFolder, name, featureRelease, refusal);
    if (IsMissingFolder(fr)) {
      logger.DebugJob(1, tag, job, "Update cache does not contain Feature Release folder [%s]",
                      spFolder.PathOf(name).c_str());
    } else {
      logger.DebugJob(
          1, tag, job,
          "Calculating file-checksum for feature release files present in directory [%s]",
          spFolder.PathOf(name).c_str());
      if (fr.IsError() || !cache.CalculateFileCksumForDir(featureRelease, featureRelease.Path(),
                                                          unix, true, lists.featureRelease)) {
        logger.DebugJob(1, tag, job,
                        "Failed to calculate file-checksum for feature release files in %s",
                        spFolder.PathOf(name).c_str());
        return false;
      }
    }
  }

  // 2. Loose updates.
  kwfolder::Folder updates;
  const CTqError loose = ChildForInventory(cache, tag, os, "Updates", updates, refusal);
  if (IsMissingFolder(loose)) {
    logger.DebugJob(1, tag, job, "Cache does not contain loose updates folder  [%s]",
                    os.PathOf("Updates").c_str());
  } else {
    logger.DebugJob(1, tag, job, "Calculating loose update file-checksum for files in [%s]",
                    os.PathOf("Updates").c_str());
    if (loose.IsError() ||
        !cache.CalculateFileCksumForDir(updates, updates.Path(), unix, true, lists.looseUpdates)) {
      logger.DebugJob(1, tag, job, "Failed to calculate file-checksum for loose updates [%s]",
                      os.PathOf("Updates").c_str());
      return false;
    }
  }

  // 3. Installer files directly in the OS folder.
  logger.DebugJob(1, tag, job, "Calculating file-checksum for installer files in [%s]",
                  os.Path().c_str());
  if (!cache.CalculateFileCksumForDir(os, os.Path(), unix, false, lists.installer)) {
    logger.DebugJob(1, tag, job, "Failed to calculate file-checksum for installer files in [%s]",
                    os.Path().c_str());
    return false;
  }
  return true;
}

const char kMediaSideTag[] = "[CalculateFileCksumForV11Media]";

// What the media list of one side is taken with: the side asked for and the
// folder reached for it, the OS, the name of its payload folder and, for
// Windows, the package-folder files its media file set names.
struct MediaSideWalk {
  KWUpdateCache& cache;
  const std::string& sideFolder;
  int osId;
  bool unix;
  std::string osName;
  std::string payloadName;
  kwfolder::Folder side;
  std::set<std::string> allowed;
};

// The package-folder files the media file set of a Windows side names, by
// their paths with "/"; none when the side has no media file set (its line).
// The set is read in the side's folder as the walk reached it (side, named
// sideFolder), never at its name.
std::set<std::string> MediaSetFiles(KWUpdateCache& cache, const kwfolder::Folder& side,
                                    const std::string& sideFolder, int osId) {
  std::set<std::string> allowed;
  std::list<unsigned int> ids;
  std::list<UpdatePatches::BinaryV11> mediaSet;
  RecordListSink sink(mediaSet);
  if (!ComputeKWMedia(side, sideFolder, osId, osId, cache.GetJobId(), ids, sink, true))
    cache.GetLogger().DebugJob(
        1, kMediaSideTag, static_cast<long long>(cache.GetJobId()),
        "No media file set for [%s]; package folder files are left out for osId [%d]",
        sideFolder.c_str(), osId);
  for (const UpdatePatches::BinaryV11& entry : mediaSet) {
    std::string path = entry.getPath();
    UnixPath(path);
    allowed.insert(path);
  }
  return allowed;
}

// Leaves out of a package folder's files those the side's media file set
// does not name, each with its line.
void LeaveOutFilesOutsideMediaSet(const MediaSideWalk& walk,
                                  std::vector<UpdatePatches::File>& files) {
  std::vector<UpdatePatches::File> kept;
  for (const UpdatePatches::File& file : files) {
    std::string name = file.getName();
    UnixPath(name);
    if (walk.allowed.count(name) != 0) {
      kept.push_back(file);
    } else {
      walk.cache.GetLogger().DebugJob(
          10, kMediaSideTag, static_cast<long long>(walk.cache.GetJobId()),
          "Removed %s from the file list as it's not present in BinaryInfo.xml for osId %d",
          file.getName().c_str(), walk.osId);
    }
  }
  files.swap(kept);
}

// Adds to media the files of one entry of the side when it is a folder of the
// OS asked for (its payload folder or, for Windows, a package folder); other
// entries are passed over. False fails the side's list: refusal receives the
// error of a link leading out of its root that failed it.
bool ListSideEntry(const MediaSideWalk& walk, const std::string& folder,
                   std::vector<UpdatePatches::BinaryV11>& media, CTqError& refusal) {
  EvEvent& logger = walk.cache.GetLogger();
  const long long job = static_cast<long long>(walk.cache.GetJobId());
  const char* tag = kMediaSideTag;
  const kwfolder::Folder& side = walk.side;
  if (walk.osId == 1 && folder == "BinaryPayload") return true;
  if (walk.osId == 3 && folder == "BinaryPayload32") return true;
  if (walk.unix && folder != walk.osName) return true;
  struct stat st;
  if (side.Look(folder, st).IsError()) return true;
  // The payload folder is named here: a link in its place is reached as
  // a link to a folder is. Any other link among the side's entries is
  // passed over, as a walk passes over the links it meets.
  if (S_ISLNK(st.st_mode) && folder != walk.payloadName) {
    logger.DebugJob(1, tag, job, "Skipping symbolic link [%s/%s]", walk.sideFolder.c_str(),
                    folder.c_str());
    return true;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return true;
  kwfolder::Folder sub;
  std::vector<UpdatePatches::File> files;
  const CTqError subReached = ChildForInventory(walk.cache, tag, side, folder, sub, refusal);
  if (IsMissingFolder(subReached) && S_ISLNK(st.st_mode)) return true;
  if (subReached.IsError() ||
      !walk.cache.CalculateFileCksumForDir(sub, side.Path(), walk.unix, true, files)) {
    logger.DebugJob(1, tag, job, "Failed to calculate file-checksum for media files in [%s]",
                    (walk.sideFolder + "/" + folder).c_str());
    return false;
  }
  if (!walk.unix && folder.find("BinaryPayload") == std::string::npos)
    LeaveOutFilesOutsideMediaSet(walk, files);
  walk.cache.ConvertFileListToBinaryV11List(files, media);
  return true;
}

// The media list of one side of a media release (see
// CalculateFileCksumForV11Media); a folder a link leading out of its root
// stands for fails the list: refusal receives its error.
bool MediaSideList(KWUpdateCache& cache, const std::string& sideFolder, int osId,
                   std::vector<UpdatePatches::BinaryV11>& media, CTqError& refusal) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const char* tag = kMediaSideTag;
  const bool unix = IsUnix(osId);
  const std::string osName = OSNameText(osId);
  const std::string payloadName = unix ? osName : (osId == 1 ? "BinaryPayload32" : "BinaryPayload");
  MediaSideWalk walk{cache, sideFolder, osId, unix, osName, payloadName, {}, {}};
  kwfolder::Folder& side = walk.side;
  const CTqError reached = ReachForInventory(cache, tag, sideFolder, side, refusal);
  if (IsRefusedLink(reached)) return false;
  if (!unix) walk.allowed = MediaSetFiles(cache, side, sideFolder, osId);
  if (reached.IsError() || !side.Has(payloadName)) {
    logger.DebugJob(1, tag, job, "Cache %s doesn't present. Skipping osId[%d]",
                    (sideFolder + "/" + payloadName).c_str(), osId);
    return true;
  }

  std::vector<kwfolder::Listed> entries;
  if (side.List(entries).IsError()) {
    logger.DebugJob(1, tag, job, "Failed to get the directories list under[%s]",
                    sideFolder.c_str());
    return false;
  }
  for (const kwfolder::Listed& entry : entries)
    if (!ListSideEntry(walk, entry.name, media, refusal)) return false;

  std::vector<UpdatePatches::File> loose;
  if (!cache.CalculateFileCksumForDir(side, side.Path(), unix, false, loose)) {
    logger.DebugJob(1, tag, job, "Failed to calculate file-checksum for loose media files in [%s]",
                    sideFolder.c_str());
    return false;
  }
  cache.ConvertFileListToBinaryV11List(loose, media);
  return true;
}

// The checksum lists of one OS folder of a release; refusal receives the
// error of a link leading out of its root that failed them.
bool OsFolderLists(KWUpdateCache& cache, const std::string& osFolder, OSFileLists& lists,
                   int releaseId, int osId, CTqError& refusal) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const char* tag = "[CalculateFileCheckSumForOS]";
  if (releaseId < 16) return UpdateTreeLists(cache, osFolder, lists, osId, refusal);
  logger.DebugJob(1, tag, job,
                  "Calculating checksum information for V11 binary files from directory [%s]",
                  osFolder.c_str());
  if (!MediaSideList(cache, osFolder, osId, lists.media, refusal)) {
    logger.DebugJob(1, tag, job, "Failed to calculate file-checksum for V11 binary files in %s",
                    osFolder.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool KWUpdateCache::CalculateFileCheckSumForOS(
    std::string osFolder, std::vector<UpdatePatches::File>& featureReleaseFiles,
    std::vector<UpdatePatches::File>& looseUpdateFiles,
    std::vector<UpdatePatches::File>& installerFiles,
    std::vector<UpdatePatches::BinaryV11>& mediaFiles, int releaseId, int osId) {
  std::string root = osFolder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  OSFileLists lists;
  CTqError refusal;
  const bool done = OsFolderLists(*this, osFolder, lists, releaseId, osId, refusal);
  featureReleaseFiles.insert(featureReleaseFiles.end(), lists.featureRelease.begin(),
                             lists.featureRelease.end());
  looseUpdateFiles.insert(looseUpdateFiles.end(), lists.looseUpdates.begin(),
                          lists.looseUpdates.end());
  installerFiles.insert(installerFiles.end(), lists.installer.begin(), lists.installer.end());
  mediaFiles.insert(mediaFiles.end(), lists.media.begin(), lists.media.end());
  return done;
}

bool KWUpdateCache::CalculateFileCksumForV11Media(std::string sideFolder, int osId,
                                                  std::vector<UpdatePatches::BinaryV11>& media) {
  std::string root = sideFolder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  CTqError refusal;
  return MediaSideList(*this, sideFolder, osId, media, refusal);
}

// ---------------------------------------------------------------------------
// The releases and operating systems of a request

namespace {

// Whether the folder (a path below the software-cache root) holds at least
// one byte (a regular file standing at its name: when it has one). The
// folder is reached through the folder vocabulary: a link that stays inside
// the root is followed; one that leads out is refused, its line logged, and
// the refusal is returned (the failure of the step that asked).
CTqError HoldsSomething(KWUpdateCache& cache, const char* tag, const std::string& folder,
                        bool& holds) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  holds = false;
  kwfolder::Folder reached;
  CTqError refusal;
  const CTqError error = ReachForInventory(cache, tag, folder, reached, refusal);
  if (error.IsSuccess()) {
    holds = FolderHoldsAByte(logger, job, tag, reached);
    return CTqError();
  }
  if (kwfolder::Errno(error) != ENOTDIR) return refusal;
  // A file where the folder is named: it holds what it holds.
  kwfolder::Folder holder;
  std::string name;
  struct stat st;
  if (cache.ReachBelowCache(folder, kwfolder::kParent, holder, &name).IsSuccess() &&
      LookThrough(holder, name, st).IsSuccess())
    holds = S_ISREG(st.st_mode) && st.st_size != 0;
  return CTqError();
}

// Answers the refusal of a link leading out of the cache as the failure of
// the step that met it: the reply's error text is its line.
void AnswerRefusal(const CTqError& refusal, UpdatePatches::CacheOpReq& reply) {
  reply.setErrorMessage(refusal.AsString());
}

// Turns a folder taken from the cache path of a request (requested) under
// this host's software-cache root, once, below the root the request's entry
// holds (cacheRoot, HoldCacheRootSetting): turned receives the turning (the
// root held, the folder below it), folder the resolved path. A folder
// outside it is refused: logged and answered with the error text and an
// empty list.
bool ResolveRequestFolder(EvEvent& logger, long long job, const char* tag,
                          const kwhost::RootHold& cacheRoot, std::string requested,
                          std::string& folder, kwhost::Turned& turned,
                          UpdatePatches::CacheOpReq& reply) {
  std::string why;
  if (IsPathUnderHeldRoot(cacheRoot, folder, turned, &why)) {
    folder = turned.resolved;
    return true;
  }
  std::string text = "Cache path [" + requested + "] is not a software cache of this host";
  logger.DebugJob(0, tag, job, "%s: %s", text.c_str(), why.c_str());
  reply.setErrorMessage(text);
  kwcache::SetListField(reply, kReleaseFileListsField, std::vector<UpdatePatches::FilesForRel>());
  return false;
}

// The cache root of an inventory, decided once: the root the reader holds
// (its owner reached it where the request arrived), or for a reader that
// holds none the request's cache path (requested; folder, its root part)
// turned under this host's software-cache root at its gate and reached from
// the root the gate held (never looked up by its path again), then held;
// the gate turns it below the cache root the request's entry holds
// (cacheRoot). The lists are read below it alone. A root that could not be
// reached is not held: every reach below it fails as that reach failed (a
// root not there: nothing is listed from it). folder receives the root's
// path. False when the path is refused: the reply says why.
bool HoldInventoryRoot(KWUpdateCache& cache, const char* tag, const kwhost::RootHold& cacheRoot,
                       const std::string& requested, std::string& folder,
                       UpdatePatches::CacheOpReq& reply) {
  if (cache.HoldsCacheRoot()) {
    folder = cache.CacheRoot().Path();
    return true;
  }
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  kwhost::Turned turned;
  if (!ResolveRequestFolder(logger, job, tag, cacheRoot, requested, folder, turned, reply))
    return false;
  kwfolder::Folder root;
  const CTqError reached = ReachTurned(turned, kwfolder::kNone, root);
  cache.HoldCacheRoot(std::move(root), reached);
  return true;
}

// A root the reader decided itself from one request is that request's alone:
// let go as the request ends, so that the next request meets the gate again.
class RootOfOneRequest {
 public:
  explicit RootOfOneRequest(KWUpdateCache& cache)
      : m_cache(cache), m_given(cache.HoldsCacheRoot()) {}
  ~RootOfOneRequest() {
    if (!m_given) m_cache.HoldCacheRoot(kwfolder::Folder());
  }
  RootOfOneRequest(const RootOfOneRequest&) = delete;
  RootOfOneRequest& operator=(const RootOfOneRequest&) = delete;

 private:
  KWUpdateCache& m_cache;
  const bool m_given;
};

// Whether the cache root the reader holds was removed while its inventory
// was read (what was listed of it is no answer then): its line logged and
// the reply's error text.
bool HeldRootRemoved(KWUpdateCache& cache, const char* tag, UpdatePatches::CacheOpReq& reply) {
  struct stat st;
  if (!cache.HoldsCacheRoot() || ::fstat(cache.CacheRoot().Fd(), &st) != 0 || st.st_nlink != 0)
    return false;
  const std::string line =
      "The software cache [" + cache.CacheRoot().Path() + "] was removed while it was read";
  cache.GetLogger().DebugJob(0, tag, static_cast<long long>(cache.GetJobId()), "%s", line.c_str());
  reply.setErrorMessage(line);
  return true;
}

// The folder of a release in the cache below root, for a release that the
// new file syncing serves (after release 14) and whose folder holds
// something; what is passed over is logged. A link leading out of the cache
// on the way to the folder: refusal receives it.
bool ReleaseFolderToList(KWUpdateCache& cache, const char* tag, const std::string& root,
                         int releaseId, std::string& releaseName, std::string& releaseFolder,
                         CTqError& refusal) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  if (releaseId <= 14) {
    logger.DebugJob(1, tag, job, "New update file syncing is not supported for release [%d]",
                    releaseId);
    return false;
  }
  releaseName = GetRelNameFromId(releaseId);
  releaseFolder = root + "/" + (releaseId <= 15 ? "KWUpdates" : "KWMedia") + "/" + releaseName;
  UnixPath(releaseFolder);
  bool holds = false;
  refusal = HoldsSomething(cache, tag, releaseFolder, holds);
  if (refusal.IsError()) return false;
  if (!holds) {
    logger.DebugJob(1, tag, job, "Cache does not contain updates for release [%s] in [%s]",
                    releaseName.c_str(), releaseFolder.c_str());
    return false;
  }
  return true;
}

// The folder of one OS below the folder of a release (or of its feature
// release): named after the OS up to release 15, the side (Unix, Windows) of
// a media release after it.
std::string OSFolderOf(const std::string& base, int releaseId, int osId,
                       const std::string& osName) {
  return base + (releaseId <= 15 ? "/" + osName : (IsUnix(osId) ? "/Unix" : "/Windows"));
}

// Computes the checksum lists of one OS folder. When they cannot be computed
// the failure is logged and becomes the reply's error text (the line of a
// link leading out of the cache that failed them): false.
bool ComputeOSFileLists(KWUpdateCache& cache, const char* tag, const std::string& osFolder,
                        const std::string& releaseName, const std::string& osName, int releaseId,
                        int osId, OSFileLists& lists, UpdatePatches::CacheOpReq& reply) {
  CTqError refusal;
  const size_t said = cache.RefusalsSaid();
  if (OsFolderLists(cache, osFolder, lists, releaseId, osId, refusal)) return true;
  // Walks stopped by the limit of the answer: the caller refuses it.
  const KwAnswerMeter* meter = cache.GatheringMeter();
  if (meter != nullptr && meter->Passed()) return false;
  // A part-way list would read as the whole content of that OS.
  std::string text =
      "Could not get file-checksum list for release " + releaseName + " and OS name " + osName;
  cache.GetLogger().DebugJob(1, tag, static_cast<long long>(cache.GetJobId()), "%s", text.c_str());
  // The line of a link the lists met (on the way to a folder, or inside one
  // a checksum walked) is the answer's text.
  reply.setErrorMessage(refusal.IsError()              ? refusal.AsString()
                        : cache.RefusalsSaid() != said ? cache.GetLastRefusal()
                                                       : text);
  return false;
}

// The entry of a release with the lists of its OSes (copied, or moved when
// they are handed over).
template <class OsFiles>
UpdatePatches::FilesForRel ReleaseFiles(int releaseId, OsFiles&& osFiles) {
  UpdatePatches::FilesForRel release;
  release.setReleaseId(releaseId);
  kwcache::SetListField(release, kOsFilesField, std::forward<OsFiles>(osFiles));
  return release;
}

// The log lines that tell the listings of an OS folder apart; each is given
// the release name, the OS name and the OS folder.
struct OsListingLines {
  const char* computing;
  const char* empty;
};

// The text one more entry adds to a list of an OS as the encoder writes it,
// beside its own texts: the markup of a file entry, or of a media entry.
// Measured with texts of a character (an empty text may be written
// shorter; no text of the lists is empty), between a list of one entry and
// of two (the first entry of a list adds the list's own closing markup).
size_t EntryMarkup(bool media) {
  UpdatePatches::FilesForOS one, two;
  size_t texts = 0;
  if (media) {
    UpdatePatches::BinaryV11 entry;
    entry.setPath("p");
    entry.setName("n");
    entry.setChecksum("c");
    texts = 3;
    one.addMediaFiles(entry);
    two.addMediaFiles(entry);
    two.addMediaFiles(entry);
  } else {
    UpdatePatches::File entry;
    entry.setName("n");
    entry.setChecksum("c");
    texts = 2;
    one.addLooseUpdateFiles(entry);
    two.addLooseUpdateFiles(entry);
    two.addLooseUpdateFiles(entry);
  }
  std::string a, b;
  if (kwxml::Encode(one, a).IsError() || kwxml::Encode(two, b).IsError()) return 0;
  return b.size() > a.size() + texts ? b.size() - a.size() - texts : 0;
}

// The least markup an entry of an OS's lists takes.
size_t LeastEntryMarkup() {
  static const size_t kLeast = std::min(EntryMarkup(false), EntryMarkup(true));
  return kLeast;
}

// What the lists gathered for one answer hold at least as text (the texts of
// each entry and the markup of an entry), against the limit of an answer's
// text: an answer past it is refused as soon as its lists pass the limit,
// not once it has been built whole. While it lives, the reader's folder
// checksums count the names they walk into its meter and stop once the
// answer passes the limit; the lists gathered are charged to the message
// budget until they are gone.
struct AnswerText {
  AnswerText(KWUpdateCache& reader, size_t limitBytes)
      : limit(limitBytes),
        cache(reader),
        meter(limitBytes, EntryMarkup(false), LeastEntryMarkup()) {
    cache.SetGatheringMeter(&meter);
  }
  ~AnswerText() { cache.SetGatheringMeter(nullptr); }
  size_t limit;
  bool over = false;
  KWUpdateCache& cache;
  KwAnswerMeter meter;

  // Counts the lists in; false (and over) once the text passes the limit.
  bool Count(const OSFileLists& lists) {
    static const size_t kFileMarkup = EntryMarkup(false);
    static const size_t kMediaMarkup = EntryMarkup(true);
    size_t bytes = 0;
    for (const auto* list : {&lists.featureRelease, &lists.looseUpdates, &lists.installer})
      for (const UpdatePatches::File& file : *list)
        bytes += kFileMarkup + file.getName().size() + file.getChecksum().size();
    for (const UpdatePatches::BinaryV11& file : lists.media)
      bytes +=
          kMediaMarkup + file.getPath().size() + file.getName().size() + file.getChecksum().size();
    over = !meter.Gathered(bytes) || over;
    meter.Charge();
    return !over;
  }
  // A walk of the lists being gathered stopped: their names passed the limit.
  bool WalkPassed() {
    over = over || meter.Passed();
    return over;
  }
};

// The answer's text passed the limit with the lists of an OS: the line, and
// the reply's error text.
void RefuseAnswerOverLimit(KWUpdateCache& cache, const char* tag, const AnswerText& text,
                           const std::string& releaseName, const std::string& osName,
                           UpdatePatches::CacheOpReq& reply) {
  char line[512];
  if (cache.AnswerLimitIsShare()) {
    std::snprintf(line, sizeof line,
                  "The answer passes [%zu] bytes, the share kept for small answers, with the lists "
                  "of release [%s] OS [%s]: it waits for a turn of the answers' room",
                  text.limit, releaseName.c_str(), osName.c_str());
    cache.GetLogger().DebugJob(1, tag, static_cast<long long>(cache.GetJobId()), "%s", line);
    return;
  }
  std::snprintf(line, sizeof line,
                "The answer passes [%zu] bytes, the limit of an answer, with the lists of release "
                "[%s] OS [%s]: it is refused",
                text.limit, releaseName.c_str(), osName.c_str());
  cache.GetLogger().DebugJob(0, tag, static_cast<long long>(cache.GetJobId()), "%s", line);
  reply.setErrorMessage(line);
}

// Appends the lists of the OS folder of osId below base to osFiles when the
// folder holds something and its lists are not empty (what is passed over is
// logged), counting their text into the answer's. False when the lists could
// not be computed, or when they take the answer past its limit (they are
// dropped): the reply then carries the error text.
bool ListOsFolder(KWUpdateCache& cache, const char* tag, const std::string& base,
                  const std::string& releaseName, int releaseId, int osId,
                  const OsListingLines& lines, AnswerText& text, UpdatePatches::CacheOpReq& reply,
                  std::vector<UpdatePatches::FilesForOS>& osFiles) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const std::string osName = OSNameText(osId);
  const std::string osFolder = OSFolderOf(base, releaseId, osId, osName);
  bool holds = false;
  const CTqError refusal = HoldsSomething(cache, tag, osFolder, holds);
  if (refusal.IsError()) {
    AnswerRefusal(refusal, reply);
    return false;
  }
  if (!holds) {
    logger.DebugJob(
        1, tag, job,
        "Cache does not contain updates for release [%s] OS [%s] in cache directory [%s]",
        releaseName.c_str(), osName.c_str(), osFolder.c_str());
    return true;
  }
  logger.DebugJob(1, tag, job, lines.computing, releaseName.c_str(), osName.c_str(),
                  osFolder.c_str());
  OSFileLists lists;
  text.meter.NextFolder(releaseId >= 16);
  if (!ComputeOSFileLists(cache, tag, osFolder, releaseName, osName, releaseId, osId, lists,
                          reply)) {
    if (text.WalkPassed()) RefuseAnswerOverLimit(cache, tag, text, releaseName, osName, reply);
    return false;
  }
  if (lists.Empty()) {
    logger.DebugJob(1, tag, job, lines.empty, releaseName.c_str(), osName.c_str(),
                    osFolder.c_str());
    return true;
  }
  if (!text.Count(lists)) {
    RefuseAnswerOverLimit(cache, tag, text, releaseName, osName, reply);
    return false;
  }
  osFiles.push_back(lists.TakeFor(osId));
  return true;
}

const OsListingLines kRequestedOsLines = {
    "Computing file-checksum information for release [%s] os [%s] cache directory [%s]",
    "Cache does not contain updates for release [%s] OS [%s]"};

// An entry whose answer would repeat the answer of an earlier entry (the
// same release; for the current release the same feature-release folder):
// the line that names it.
void SayRepeatedEntry(KWUpdateCache& cache, const char* tag, size_t index, int releaseId,
                      bool current, const std::string& folder) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  if (current)
    logger.DebugJob(1, tag, job,
                    "Entry [%zu] of the request repeats release id [%d] at feature release "
                    "folder [%s]: answered once",
                    index + 1, releaseId, folder.c_str());
  else
    logger.DebugJob(1, tag, job,
                    "Entry [%zu] of the request repeats release id [%d]: answered once", index + 1,
                    releaseId);
}

// An OS entry of a request that names an OS its release was already asked
// for (in the same entry or an earlier one of the release): the line that
// names it.
void SayRepeatedOs(KWUpdateCache& cache, const char* tag, size_t index, size_t osIndex,
                   int releaseId, int osId) {
  cache.GetLogger().DebugJob(1, tag, static_cast<long long>(cache.GetJobId()),
                             "OS entry [%zu] of entry [%zu] of the request repeats OS id [%d] of "
                             "release id [%d]: answered once",
                             osIndex + 1, index + 1, osId, releaseId);
}

// A release of a request for releases and OSes: whether its folder is
// listed (it holds something), its name and folder, and where its entry
// stands in the answer (npos: none yet).
struct RequestedRelease {
  bool listed = false;
  std::string name, folder;
  size_t at = std::string::npos;
};

// What the listing of the releases and OSes a request names gathers: the
// release entries in the order the request first names them, the releases
// met, the (release, OS) pairs answered, whether a part failed, and the text
// of the answer so far. Each release folder and each OS folder of it is
// listed once, however often the request names it.
struct RequestedListing {
  RequestedListing(KWUpdateCache& cache, size_t limit) : text(cache, limit) {}
  std::vector<UpdatePatches::FilesForRel> result;
  std::map<int, RequestedRelease> releases;
  std::set<std::pair<int, int> > answered;
  bool failed = false;
  AnswerText text;
};

// Lists the entry (the index-th of the request) of a request for releases
// and OSes below root: the OS folders it names that no earlier OS entry of
// its release named, added to its release's entry in the answer.
void ListRequestedEntry(KWUpdateCache& cache, const char* tag, const std::string& root,
                        const UpdatePatches::FilesForRel& entry, size_t index,
                        RequestedListing& listing, UpdatePatches::CacheOpReq& reply) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const int releaseId = static_cast<int>(entry.getReleaseId());
  auto seen = listing.releases.find(releaseId);
  const bool repeat = seen != listing.releases.end();
  if (repeat) {
    SayRepeatedEntry(cache, tag, index, releaseId, false, std::string());
  } else {
    RequestedRelease release;
    CTqError refusal;
    release.listed =
        ReleaseFolderToList(cache, tag, root, releaseId, release.name, release.folder, refusal);
    if (!release.listed && refusal.IsError()) {
      AnswerRefusal(refusal, reply);
      listing.failed = true;
    }
    seen = listing.releases.emplace(releaseId, release).first;
  }
  RequestedRelease& release = seen->second;
  if (!release.listed) return;

  std::vector<UpdatePatches::FilesForOS> osFiles;
  const CNObjectList* requested = entry.getOsFiles();
  for (size_t i = 0; requested != nullptr && i < requested->size(); ++i) {
    const CNMessageBase* os = requested->at(i);
    const int osId = os != nullptr ? static_cast<int>(os->getint64(kOsIdField)) : 0;
    if (!listing.answered.insert(std::make_pair(releaseId, osId)).second) {
      SayRepeatedOs(cache, tag, index, i, releaseId, osId);
      continue;
    }
    if (osId <= 0) {
      logger.DebugJob(1, tag, job, "Bad OS ID [%d] passed for in request for release [%s]", osId,
                      release.name.c_str());
      continue;
    }
    if (!ListOsFolder(cache, tag, release.folder, release.name, releaseId, osId, kRequestedOsLines,
                      listing.text, reply, osFiles))
      listing.failed = true;
    if (listing.text.over) return;
  }
  if (osFiles.empty()) {
    if (!repeat)
      logger.DebugJob(
          1, tag, job,
          "Cache does not contain updates for any OS type of release [%s] in [%s] directory",
          release.name.c_str(), release.folder.c_str());
    return;
  }
  if (release.at == std::string::npos) {
    release.at = listing.result.size();
    listing.result.push_back(ReleaseFiles(releaseId, std::move(osFiles)));
    return;
  }
  // A later entry of the release: its OSes join the release's entry.
  CNObjectList* list = listing.result[release.at].getOsFiles();
  for (UpdatePatches::FilesForOS& os : osFiles)
    list->push_back(std::unique_ptr<CNMessageBase>(new UpdatePatches::FilesForOS(std::move(os))));
}

}  // namespace

bool KWUpdateCache::InventoryWithinBound(const UpdatePatches::CacheOpReq& request,
                                         UpdatePatches::CacheOpReq& reply) {
  // Counted in place: the request is not copied for it.
  const CNObjectList* releases = request.getReleaseFilesList();
  size_t entries = 0;
  for (size_t i = 0; releases != nullptr && i < releases->size(); ++i) {
    const CNMessageBase* release = releases->at(i);
    const CNObjectList* oses = release != nullptr ? release->getlistobject(kOsFilesField) : nullptr;
    entries += 1 + (oses != nullptr ? oses->size() : 0);
  }
  const long long bound = KWPlatformInfo().getSetting(kwsettings::nMaxInventoryEntries);
  if (entries <= static_cast<unsigned long long>(bound)) return true;
  const bool complete = request.isSetCompleteCacheInfo() && request.getCompleteCacheInfo() != 0;
  char line[256];
  std::snprintf(line, sizeof line,
                "Inventory request of [%zu] entries (releases and the operating systems they "
                "name) refused: more than [%lld], the bound of UpdateFlags/nMaxInventoryEntries",
                entries, bound);
  logger.DebugJob(
      0, complete ? "[CalculateCheckSumForComplCacheFiles]" : "[CalculateCheckSumForCacheFiles]",
      static_cast<long long>(jobId), "%s", line);
  reply.setErrorMessage(line);
  kwcache::SetListField(reply, kReleaseFileListsField, std::vector<UpdatePatches::FilesForRel>());
  return false;
}

bool KWUpdateCache::CalculateCheckSumForCacheFiles(const UpdatePatches::CacheOpReq& request,
                                                   UpdatePatches::CacheOpReq& reply) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[CalculateCheckSumForCacheFiles]";
  answerOver = false;
  if (!InventoryWithinBound(request, reply)) return false;
  std::vector<UpdatePatches::FilesForRel> result;
  std::vector<UpdatePatches::FilesForRel> wanted;
  kwcache::AppendFromList(request.getReleaseFilesList(), wanted);
  if (wanted.empty()) {
    logger.DebugJob(1, tag, job, "No Release-OS vector is empty. Nothing to do");
    kwcache::SetListField(reply, kReleaseFileListsField, result);
    return true;
  }

  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  const std::string cachePath = client != nullptr ? client->getCachePath() : std::string();
  // The folders are reached below the root held: no ".." or link of the
  // request's text is walked afterwards, and its path is not looked up again.
  std::string root = cachePath.substr(0, cachePath.find("KWMedia"));
  // This host's cache root as this reader holds it, for the request's gate.
  const kwhost::RootHold& cacheRoot = SoftwareCacheRoot();
  const RootOfOneRequest once(*this);
  if (!HoldInventoryRoot(*this, tag, cacheRoot, cachePath, root, reply)) return false;

  // Each release and each OS of it is listed once, however often the
  // request names it.
  RequestedListing listing(*this, answerLimit != 0 ? answerLimit : kwnet::kMaxXmlAnswer);
  for (size_t k = 0; k < wanted.size() && !listing.text.over; ++k)
    ListRequestedEntry(*this, tag, root, wanted[k], k, listing, reply);
  // An answer past its limit is answered with no list at all; what its
  // lists held goes back once they are gone.
  answerOver = listing.text.over;
  const bool removed = HeldRootRemoved(*this, tag, reply);
  if (answerOver || removed) std::vector<UpdatePatches::FilesForRel>().swap(listing.result);
  kwcache::SetListField(reply, kReleaseFileListsField, std::move(listing.result));
  listing.text.meter.Release();
  return !listing.failed && !removed;
}

namespace {

const OsListingLines kCompleteOsLines = {
    "Computing file-checksum information for release [%s], os [%s], cache directory [%s]",
    "Cache does not contain updates for release [%s]  OS [%s] at path [%s]"};

// What the listing of a complete cache gathers: the release entries, the
// feature-release folders that the request's entries named, whether a part
// failed, and the text of the answer so far.
struct CompleteListing {
  CompleteListing(KWUpdateCache& cache, size_t limit) : text(cache, limit) {}
  std::vector<UpdatePatches::FilesForRel> result;
  std::vector<std::string> collected;
  bool failed = false;
  AnswerText text;
};

// For an entry of the current release: the folder of the feature release it
// names below the release folder (base, left as it is when it names none).
// False when nothing is to be computed for the entry: a feature release that
// holds nothing, or a name that is no feature-release folder name (the
// reply's error text; the listing fails).
bool SelectFeatureRelease(KWUpdateCache& cache, const char* tag,
                          const UpdatePatches::FilesForRel& entry, const std::string& releaseFolder,
                          const std::string& releaseName, std::string& base,
                          CompleteListing& listing, UpdatePatches::CacheOpReq& reply) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  logger.DebugJob(2, tag, job, "Processing MH release ID");
  if (!entry.isSetSpFolderName()) return true;
  const std::string name = entry.getSpFolderName();
  logger.DebugJob(2, tag, job, "SP folder name is set to [%s] in the request", name.c_str());
  if (name.empty()) {
    logger.DebugJob(2, tag, job, "SP folder name is empty");
    return true;
  }
  if (!IsFeatureReleaseFolderName(name)) {
    std::string text = "Feature release folder name [" + name + "] is not valid";
    logger.DebugJob(0, tag, job, "%s", text.c_str());
    reply.setErrorMessage(text);
    listing.failed = true;
    return false;
  }
  listing.collected.push_back(name);
  base += "/" + name;
  logger.DebugJob(2, tag, job, "Cache path after appending SP folder name [%s]", base.c_str());
  bool holds = false;
  const CTqError refusal = HoldsSomething(cache, tag, base, holds);
  if (refusal.IsError()) {
    AnswerRefusal(refusal, reply);
    listing.failed = true;
    return false;
  }
  if (!holds) {
    logger.DebugJob(1, tag, job, "Cache [%s] does not contain updates for release [%s] in [%s]",
                    releaseFolder.c_str(), releaseName.c_str(), base.c_str());
    return false;
  }
  return true;
}

// The folder an entry of a release is answered from: for the current
// release the feature-release folder it names ("" for its release folder),
// for any other release its release folder (""): each is answered once.
std::string AnsweredFolder(const UpdatePatches::FilesForRel& entry, bool current) {
  return current && entry.isSetSpFolderName() ? entry.getSpFolderName() : std::string();
}

// Lists one entry of a release: its OS folders (below the feature-release
// folder it names for the current release), then the release entry when any
// OS had files. The lists are moved into the entry.
void ListReleaseEntry(KWUpdateCache& cache, const char* tag,
                      const UpdatePatches::FilesForRel& entry, int releaseId, int currentRelease,
                      const std::string& releaseName, const std::string& releaseFolder,
                      CompleteListing& listing, UpdatePatches::CacheOpReq& reply) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  logger.DebugJob(1, tag, job, "Calculating checksum for release id [%d] at path [%s]", releaseId,
                  releaseFolder.c_str());
  std::string base = releaseFolder;
  bool compute = true;
  if (releaseId == currentRelease)
    compute =
        SelectFeatureRelease(cache, tag, entry, releaseFolder, releaseName, base, listing, reply);
  std::vector<UpdatePatches::FilesForOS> osFiles;
  for (int osId = 0; compute && osId < KW_NUM_OS_TYPES && !listing.text.over; ++osId) {
    if (osId == 0 || osId == 2 || osId == 4 || osId == 5) continue;
    if (!ListOsFolder(cache, tag, base, releaseName, releaseId, osId, kCompleteOsLines,
                      listing.text, reply, osFiles))
      listing.failed = true;
  }
  if (listing.text.over) return;
  if (!osFiles.empty()) {
    UpdatePatches::FilesForRel release = ReleaseFiles(releaseId, std::move(osFiles));
    if (entry.isSetSpFolderName()) release.setSpFolderName(entry.getSpFolderName());
    if (entry.getSpVersion() != nullptr) release.setSpVersion(*entry.getSpVersion());
    listing.result.push_back(std::move(release));
  } else {
    logger.DebugJob(
        1, tag, job,
        "Cache does not contain updates for any OS type of release [%s] in [%s] directory",
        releaseName.c_str(), base.c_str());
  }
}

// Names in the reply the feature-release folders of the current release that
// no entry of the request named (nothing when the entries named none). A
// link leading out of the cache in the way of the release folder: false (the
// reply's error text its line).
bool AddObsoleteFeatureReleaseFolders(KWUpdateCache& cache, const char* tag,
                                      const std::string& cachePath, const std::string& currentName,
                                      const std::vector<std::string>& collected,
                                      UpdatePatches::CacheOpReq& reply) {
  if (collected.empty()) return true;
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  std::string path = cachePath + "/KWMedia/" + currentName;
  UnixPath(path);
  kwfolder::Folder folder;
  CTqError refusal;
  if (ReachForInventory(cache, tag, path, folder, refusal).IsError()) {
    if (refusal.IsSuccess()) return true;
    AnswerRefusal(refusal, reply);
    return false;
  }
  CTqError listing;
  const std::vector<std::string> folders = FoldersIn(folder, &listing);
  if (listing.IsError()) return true;
  std::vector<std::string> obsolete;
  for (const std::string& name : folders) {
    if (std::find(collected.begin(), collected.end(), name) != collected.end()) continue;
    // Only feature-release folders; the side folders (Windows, Unix) are the media itself.
    if (!IsFeatureReleaseFolderName(name)) continue;
    logger.DebugJob(2, tag, job,
                    "Need to delete obsolete feature release directory [%s] from remote cache",
                    name.c_str());
    obsolete.push_back(name);
  }
  if (!obsolete.empty()) reply.setObsoleteFeatureReleaseFolders(obsolete);
  return true;
}

// The tag of the lines of the additional-sync files' checksums.
const char kAdditionalSyncTag[] = "CalculateCheckSumForAdditionalSyncFiles";

// The answer for an additional-sync folder that was not reached: a link on
// the way that refusal holds (its line said) fails the checksums; a folder
// that is not there has none (true, the list left empty).
bool AdditionalSyncFolderNotReached(KWUpdateCache& cache, const CTqError& refusal,
                                    const std::string& folder) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  if (refusal.IsError()) {
    logger.DebugJob(0, kAdditionalSyncTag, job, "Additonal sync file checksum calculation failed");
    return false;
  }
  logger.DebugJob(2, kAdditionalSyncTag, job,
                  "Additional sync path [%s] does not exists or is empty", folder.c_str());
  return true;
}

// Puts the additional-sync files of the client's additional-sync path into
// the reply. False when the path is not under the software cache of this
// host (cacheRoot, the root the request's entry holds; the reply's error
// text). The files are read below the root the gate held as it turned the
// path, from that turning: what stands at the path's name afterwards is not
// what is listed.
bool AddAdditionalSyncFiles(KWUpdateCache& cache, const char* tag,
                            const kwhost::RootHold& cacheRoot,
                            const UpdatePatches::RemClientInfo& client,
                            UpdatePatches::CacheOpReq& reply) {
  std::string local = client.getAdditionalSyncPath();
  UnixPath(local);
  std::string why;
  kwhost::Turned turned;
  if (!IsPathUnderHeldRoot(cacheRoot, local, turned, &why)) {
    std::string text =
        "Additional sync path [" + local + "] is not under the software cache of this host";
    cache.GetLogger().DebugJob(0, tag, static_cast<long long>(cache.GetJobId()), "%s: %s",
                               text.c_str(), why.c_str());
    reply.setErrorMessage(text);
    return false;
  }
  UpdatePatches::AdditionalSyncFilesList list;
  kwfolder::Folder folder;
  const CTqError reached = ReachTurned(turned, kwfolder::kNone, folder);
  const CTqError refusal = cache.SayRefusal(kAdditionalSyncTag, reached) ? reached : CTqError();
  const bool listed = reached.IsError()
                          ? AdditionalSyncFolderNotReached(cache, refusal, local)
                          : cache.CalculateCheckSumForAdditionalSyncFiles(folder, local, list);
  if (listed) reply.setAdditionalSyncFiles(list);
  return true;
}

}  // namespace

bool KWUpdateCache::CalculateCheckSumForComplCacheFiles(const UpdatePatches::CacheOpReq& request,
                                                        UpdatePatches::CacheOpReq& reply) {
  const char* tag = "[CalculateCheckSumForComplCacheFiles]";
  answerOver = false;
  if (!InventoryWithinBound(request, reply)) return false;
  CompleteListing listing(*this, answerLimit != 0 ? answerLimit : kwnet::kMaxXmlAnswer);
  const int currentRelease = GetRelIdFromIndex(0);
  const std::string currentName = GetRelNameFromId(currentRelease);

  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  const std::string requested = client != nullptr ? client->getCachePath() : std::string();
  std::string cachePath = requested;
  // This host's cache root as this reader holds it, for both gates of the
  // request (its cache path, its additional-sync path).
  const kwhost::RootHold& cacheRoot = SoftwareCacheRoot();
  const RootOfOneRequest once(*this);
  if (!HoldInventoryRoot(*this, tag, cacheRoot, requested, cachePath, reply)) return false;

  std::vector<UpdatePatches::FilesForRel> wanted;
  kwcache::AppendFromList(request.getReleaseFilesList(), wanted);
  for (int i = 0; i < KW_NUM_RELEASES && !listing.text.over; ++i) {
    const int releaseId = GetRelIdFromIndex(i);
    std::string releaseName, releaseFolder;
    CTqError refusal;
    if (!ReleaseFolderToList(*this, tag, cachePath, releaseId, releaseName, releaseFolder,
                             refusal)) {
      if (refusal.IsError()) {
        AnswerRefusal(refusal, reply);
        listing.failed = true;
      }
      continue;
    }
    // The entries of this release at the head of the request, each folder
    // answered once.
    const bool current = releaseId == currentRelease;
    std::set<std::string> answered;
    for (size_t k = 0; k < wanted.size() && !listing.text.over &&
                       static_cast<int>(wanted[k].getReleaseId()) == releaseId;
         ++k) {
      const std::string folder = AnsweredFolder(wanted[k], current);
      if (!answered.insert(folder).second) {
        SayRepeatedEntry(*this, tag, k, releaseId, current, folder);
        continue;
      }
      ListReleaseEntry(*this, tag, wanted[k], releaseId, currentRelease, releaseName, releaseFolder,
                       listing, reply);
    }
  }
  // An answer past its limit is answered with no list at all; what its
  // lists held goes back once they are gone.
  answerOver = listing.text.over;
  if (answerOver || HeldRootRemoved(*this, tag, reply)) {
    std::vector<UpdatePatches::FilesForRel>().swap(listing.result);
    kwcache::SetListField(reply, kReleaseFileListsField, std::vector<UpdatePatches::FilesForRel>());
    listing.text.meter.Release();
    return false;
  }
  kwcache::SetListField(reply, kReleaseFileListsField, std::move(listing.result));
  listing.text.meter.Release();

  if (!request.isSetCompleteCacheInfo() || request.getCompleteCacheInfo() == 0)
    return !listing.failed;
  if (!AddObsoleteFeatureReleaseFolders(*this, tag, cachePath, currentName, listing.collected,
                                        reply))
    listing.failed = true;
  if (request.isSetSyncAdditionalFiles() && request.getSyncAdditionalFiles() != 0 &&
      client != nullptr && !AddAdditionalSyncFiles(*this, tag, cacheRoot, *client, reply))
    listing.failed = true;
  return !listing.failed;
}

// ---------------------------------------------------------------------------
// Appliance and additional-sync files

bool KWUpdateCache::CalculateCheckSumForApplianceFiles(std::string folder, std::string prefix,
                                                       UpdatePatches::ApplianceFilesInfo& info) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "CalculateCheckSumForApplianceFiles";
  UnixPath(folder);
  std::string root = folder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder reached;
  CTqError refusal;
  std::vector<std::string> names;
  const CTqError error = ReachForInventory(*this, tag, folder, reached, refusal);
  if (refusal.IsSuccess() && (error.IsError() || reached.List(names).IsError() || names.empty())) {
    logger.DebugJob(2, tag, job, "Appliance cache path [%s] does not exists or is empty",
                    folder.c_str());
    return true;
  }
  if (refusal.IsSuccess())
    logger.DebugJob(2, tag, job, "Calculating checksum for appliance files at path [%s]",
                    folder.c_str());
  std::vector<UpdatePatches::File> files;
  if (refusal.IsError() || !CalculateFileCksumForDir(reached, reached.Path(), false, true, files)) {
    logger.DebugJob(0, tag, job, "Appliance file checksum calculation failed");
    return false;
  }
  for (UpdatePatches::File& file : files) {
    file.setName(prefix + file.getName());
    logger.DebugJob(8, tag, job, "Updating appliance file path to [%s]", file.getName().c_str());
  }
  kwcache::SetListField(info, kApplianceFilesField, std::move(files));
  if (logger.getDebugLevel() >= 10) {
    logger.DebugJob(10, tag, job, "List of Appliance files and their checksums");
    PrintApplianceFileVec(info, true);
  }
  return true;
}

bool KWUpdateCache::CalculateCheckSumForAdditionalSyncFiles(
    std::string folder, UpdatePatches::AdditionalSyncFilesList& list) {
  UnixPath(folder);
  std::string root = folder;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder reached;
  CTqError refusal;
  const CTqError error = ReachForInventory(*this, kAdditionalSyncTag, folder, reached, refusal);
  if (error.IsError()) return AdditionalSyncFolderNotReached(*this, refusal, folder);
  return CalculateCheckSumForAdditionalSyncFiles(reached, folder, list);
}

bool KWUpdateCache::CalculateCheckSumForAdditionalSyncFiles(
    const kwfolder::Folder& reached, const std::string& folder,
    UpdatePatches::AdditionalSyncFilesList& list) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = kAdditionalSyncTag;
  if (!FolderHoldsAByte(logger, job, tag, reached))
    return AdditionalSyncFolderNotReached(*this, CTqError(), folder);
  logger.DebugJob(2, tag, job, "Calculating checksum for additonal sync path [%s]", folder.c_str());
  std::vector<UpdatePatches::File> files;
  if (!CalculateFileCksumForDir(reached, reached.Path(), false, true, files)) {
    logger.DebugJob(0, tag, job, "Additonal sync file checksum calculation failed");
    return false;
  }
  kwcache::SetListField(list, kAdditionalSyncFilesField, std::move(files));
  if (logger.getDebugLevel() >= 10) {
    logger.DebugJob(10, tag, job, "List of Additonal sync file and their checksums");
    PrintFilesForAddSyncVec(list, true);
  }
  return true;
}

// Printing of the appliance and additional-sync lists (used by the cache
// comparison too): a line of stars, one line per file, a line of stars; a
// list that is absent or empty prints its empty-list line between the stars.
namespace {

const char kPrintStars[] = "**********************";

void PrintFileList(EvEvent& logger, long long job, const char* tag, const CNObjectList* list,
                   bool withChecksums, const char* emptyLine, bool openTwice) {
  std::vector<UpdatePatches::File> files;
  kwcache::AppendFromList(list, files);
  logger.DebugJob(1, tag, job, "%s", kPrintStars);
  if (files.empty()) {
    logger.DebugJob(1, tag, job, "%s", emptyLine);
    logger.DebugJob(1, tag, job, "%s", kPrintStars);
    return;
  }
  if (openTwice) logger.DebugJob(1, tag, job, "%s", kPrintStars);
  for (const UpdatePatches::File& file : files) {
    if (withChecksums)
      logger.DebugJob(1, tag, job, "Source Path [%s], checksum = [%s]", file.getName().c_str(),
                      file.getChecksum().c_str());
    else
      logger.DebugJob(1, tag, job, "Source Path [%s]", file.getName().c_str());
  }
  logger.DebugJob(1, tag, job, "%s", kPrintStars);
}

}  // namespace

void KWUpdateCache::PrintApplianceFileVec(UpdatePatches::ApplianceFilesInfo info,
                                          bool withChecksums) {
  PrintFileList(logger, static_cast<long long>(jobId), "[PrintApplianceFileVec]", info.getFiles(),
                withChecksums, "Appliance file vector is empty", true);
}

void KWUpdateCache::PrintFilesForAddSyncVec(UpdatePatches::AdditionalSyncFilesList list,
                                            bool withChecksums) {
  PrintFileList(logger, static_cast<long long>(jobId), "[PrintFilesForAddSyncVec]", list.getFiles(),
                withChecksums, "Files for additional Sync file vector is empty", false);
}
