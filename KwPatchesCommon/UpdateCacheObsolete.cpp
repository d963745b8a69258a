// Removal of obsolete media after a CDN download into a software cache.
//
// After the download job has fetched a version, it hands this cache the
// files it found obsolete and its download request. The files go first; then,
// unless the request downloaded files only, the folders that the request no
// longer wants:
//  - the OS folders of the downloaded level for operating systems the request
//    does not list;
//  - the platform folder ("Unix" or "Windows") of a platform family of which
//    the request lists no operating system;
//  - the feature-release folders "SP<n>_<n>_R<n>" of release "11.0.0" that
//    the request does not list;
//  - for a full download, the appliance folders of appliance kinds the
//    request does not list.
// A family keeps its platform folder whenever the request names one of its
// operating systems, whether or not that OS's folder exists yet. When no
// release entry of the request names the downloaded level, the request says
// nothing about which operating systems or levels are wanted: the OS,
// platform and feature-release folders are then left alone.
// Whatever lies below the request's cache root is removed from its folder
// reached from the root through the folder vocabulary: a link that stays
// inside the root is followed, one that leads out is refused (its line
// logged) and fails the removal, whose result is then its error code; a link
// that is itself what is removed goes as the link. The download job lends
// the cache root it holds (the request's, turned once at the job's gate):
// everything is then removed below that very folder, never below its name
// turned again. An obsolete file named to the entry without a usable root
// is reached below the configured root it lies below (kwhost::RootOf).
#include <cerrno>
#include <set>
#include <string>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/RetrievalRecords.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "platform/CTqString.h"
#include "platform/IFolderStruct.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"

namespace {

using nPatchDownload::CPatchInstallCommon;

const int kDownloadFilesOnly = 2;
const int kDownloadAll = 0;
const int kOsFolderKind = 5;
const int kPlatformFolderKind = 2;
const char kMediaRelease[] = "11.0.0";

// True when the release entry names the feature release of the version.
bool EntryMatches(const UpdatePatches::FilesForRel* entry, const FullVersion& version) {
  if (entry == nullptr) return false;
  const UpdatePatches::SPVersion* sp = entry->getSpVersion();
  if (sp == nullptr) return false;
  return sp->getServicePack() == version.Get(VF_SP_MAJOR) &&
         sp->getTransactionId() == version.Get(VF_TRANSACTION_ID) &&
         sp->getRevision() == version.Get(VF_REVISION);
}

bool AnyEntryMatches(const CNObjectList* entries, const FullVersion& version) {
  if (entries == nullptr) return false;
  for (size_t i = 0; i < entries->size(); ++i)
    if (EntryMatches(entries->at<UpdatePatches::FilesForRel>(i), version)) return true;
  return false;
}

// True when the request carries an appliance OS of the kind.
bool ApplianceKindRequested(UpdatePatches::AkamaiDownloadReq* request, int kind) {
  const UpdatePatches::KWApplianceOSInfoList* list = request->getApplianceOSInfoList();
  if (list == nullptr || list->getApplianceOSInfos() == nullptr) return false;
  const CNObjectList* infos = list->getApplianceOSInfos();
  for (size_t i = 0; i < infos->size(); ++i) {
    const UpdatePatches::KWApplianceOSInfo* info = infos->at<UpdatePatches::KWApplianceOSInfo>(i);
    if (info != nullptr && info->isSetMainOSType() && info->getMainOSType() == kind) return true;
  }
  return false;
}

// The OS sides that the release entry of the downloaded level asks for.
struct WantedSides {
  std::set<int> osIds;
  bool unixUnwanted = true;
  bool windowsUnwanted = true;
};

// What the removal of one obsolete file or folder met.
struct Removal {
  CTqError error;        // success, or why it stays
  bool missing = false;  // nothing stood there
};

// How the files of a removal are reached: below the cache root the reader
// holds for the road, or (a removal given no usable cache root) each by its
// path alone.
enum class HowReached { kBelowHeldRoot, kByPathAlone };

// The edge of the obsolete files named by their paths alone (the caller of
// DeleteObsoleteMediaFromCache gives no request, or one without a usable
// cache root): the folder that holds path, reached where the path arrives
// (below the configured root it lies below).
CTqError HolderByPathAlone(const std::string& path, kwfolder::Folder& holder, std::string& name) {
  return kwhost::ReachFromOutside(path, kwfolder::kParent, holder, &name);
}

// Removes path (folder: a folder with all it holds, or a link; else a file
// or a link, a folder staying with EISDIR) from its folder reached through
// the folder vocabulary: below the cache root the reader holds (a root that
// could not be reached: the path fails as that reach failed), or by the
// path alone. A refusal is said.
Removal RemoveBelowRoot(KWUpdateCache& cache, const char* tag, HowReached how,
                        const std::string& path, bool folder) {
  Removal removal;
  kwfolder::Folder holder;
  std::string name;
  removal.error = how == HowReached::kByPathAlone
                      ? HolderByPathAlone(path, holder, name)
                      : cache.ReachBelowCache(path, kwfolder::kParent, holder, &name);
  if (removal.error.IsSuccess() && !holder.Has(name))
    removal.error = CTqError::FromErrno(ENOENT, path);
  else if (removal.error.IsSuccess())
    removal.error = holder.Remove(
        name, (folder ? kwfolder::kVerbNone : kwfolder::kFileOnly) | kwfolder::kMustExist);
  removal.missing = kwfolder::Errno(removal.error) == ENOENT;
  cache.SayRefusal(tag, removal.error);
  return removal;
}

// The result code of a failed removal.
int CodeOf(const CTqError& error) {
  return error.GetErrorCode() != 0 ? error.GetErrorCode() : -1;
}

// Deletes the files the download job found obsolete (those still present).
// The first refusal of a link leading out of the root: its code (0 when none).
int DeleteObsoleteFiles(KWUpdateCache& cache, const char* tag, HowReached how,
                        const std::set<std::string>& files) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  int refused = 0;
  for (const std::string& file : files) {
    const Removal removal = RemoveBelowRoot(cache, tag, how, file, false);
    if (removal.missing) continue;
    if (removal.error.IsError()) {
      logger.DebugLvl(tag, 1, job, "Failed to delete the file %s. ErrorCode [%d]", file.c_str(),
                      kwfolder::Errno(removal.error));
      if (refused == 0 && IsRefusedLink(removal.error)) refused = CodeOf(removal.error);
    } else {
      logger.DebugLvl(tag, 2, job, "Successfully deleted the file %s", file.c_str());
    }
  }
  return refused;
}

// The cache root of the request as it names it (a link to it followed by
// each reach), without trailing separators: folders are only ever removed
// below it, from their parents reached through the folder vocabulary, whose
// anchor tells a path or a link written with its name or with where it
// stands as below it, as every other road does. "" (logged) when it is not
// absolute or has a ".." component.
std::string ObsoleteCacheRoot(EvEvent& logger, const char* tag,
                              UpdatePatches::AkamaiDownloadReq* request) {
  const UpdatePatches::RemClientInfo* agent = request->getUaClientInfo();
  std::string cacheRoot = agent != nullptr ? agent->getCachePath() : std::string();
  if (cacheRoot.empty() || cacheRoot[0] != '/' || kwsafe::HasParentComponent(cacheRoot)) {
    logger.Debug(tag, "Cache path [%s] of the request is not a usable cache root",
                 cacheRoot.c_str());
    return std::string();
  }
  while (cacheRoot.size() > 1 && cacheRoot.back() == '/') cacheRoot.pop_back();
  return cacheRoot;
}

// The first release entry of the request that names the downloaded level.
const UpdatePatches::FilesForRel* WantedRelease(const CNObjectList* releases,
                                                const FullVersion& version) {
  if (releases == nullptr) return nullptr;
  for (size_t i = 0; i < releases->size(); ++i) {
    const UpdatePatches::FilesForRel* entry = releases->at<UpdatePatches::FilesForRel>(i);
    if (EntryMatches(entry, version)) return entry;
  }
  return nullptr;
}

// The OS ids that the entry lists, and the platform families none of them is of.
WantedSides SidesOf(const UpdatePatches::FilesForRel& wanted) {
  WantedSides sides;
  const CNObjectList* list = wanted.getOsFiles();
  for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const UpdatePatches::FilesForOS* side = list->at<UpdatePatches::FilesForOS>(i);
    if (side == nullptr || !side->isSetOsId()) continue;
    int osId = static_cast<int>(side->getOsId());
    sides.osIds.insert(osId);
    if (IsUnix(osId))
      sides.unixUnwanted = false;
    else
      sides.windowsUnwanted = false;
  }
  return sides;
}

// Adds the existing OS folders of operating systems the request does not list,
// each looked at below the cache root the reader holds, where it is removed
// from (one behind a link leading out stands there too: the removal takes the
// link itself).
void AddUnwantedOsFolders(const KWUpdateCache& cache, EvEvent& logger, const char* tag,
                          long long job, KWInstallCommonUtils::IFolderStruct* reader,
                          const WantedSides& sides, std::set<std::string>& folders) {
  FullVersion anyLevel{_SPVersion(0)};
  std::map<int, std::string> oses;
  CPatchInstallCommon::GetAllSupportedOSesMap(oses);
  for (const auto& os : oses) {
    std::string folder = reader->GetFolderPath(kOsFolderKind, os.second, anyLevel, false);
    if (folder.empty()) {
      logger.Debug(tag, "Cannot get sub OS LooseUpdates folder of OS [%s], continuing",
                   os.second.c_str());
      continue;
    }
    kwfolder::Folder reachedOs;
    const CTqError reached = cache.ReachBelowCache(folder, kwfolder::kNone, reachedOs);
    if (reached.IsError() && !IsRefusedLink(reached)) {
      logger.DebugLvl(tag, 10, job, "OS folder [%s] does not exist, continuing..", folder.c_str());
      continue;
    }
    if (sides.osIds.count(os.first) == 0) folders.insert(folder);
  }
}

// Adds the platform folders of the families without a requested OS.
void AddUnwantedPlatformFolders(KWInstallCommonUtils::IFolderStruct* reader,
                                const WantedSides& sides, std::set<std::string>& folders) {
  FullVersion anyLevel{_SPVersion(0)};
  if (sides.unixUnwanted) {
    std::string folder = reader->GetFolderPath(kPlatformFolderKind, "linux-x8664", anyLevel, false);
    if (!folder.empty()) folders.insert(folder);
  }
  if (sides.windowsUnwanted) {
    std::string folder = reader->GetFolderPath(kPlatformFolderKind, "WinX64", anyLevel, false);
    if (!folder.empty()) folders.insert(folder);
  }
}

// Adds the feature-release folders of release "11.0.0" that no release
// entry of the request lists. The refusal of a link on the way: its code.
int AddUnlistedFeatureReleaseFolders(KWUpdateCache& cache, const char* tag,
                                     const std::string& cacheRoot, const CNObjectList* releases,
                                     std::set<std::string>& folders) {
  std::string mediaRoot = cacheRoot + "/" + "KWMedia" + "/" + kMediaRelease;
  kwfolder::Folder media;
  const CTqError reached =
      cache.Reached(tag, cache.ReachBelowCache(mediaRoot, kwfolder::kNone, media));
  if (reached.IsError()) {
    cache.GetLogger().Debug(tag, "Cannot walk through [%s] with return [%d], continuing.",
                            mediaRoot.c_str(), reached.GetErrorCode());
    return IsRefusedLink(reached) ? CodeOf(reached) : 0;
  }
  nPatchDownload::tRetrievalVersion walk;
  for (const std::string& name : FoldersIn(media))
    CPatchInstallCommon::servicePackNameMatch(mediaRoot.c_str(), name.c_str(), true, &walk);
  for (const FullVersion& found : walk.versionsFound) {
    if (AnyEntryMatches(releases, found)) continue;
    CTqString name = CTqString::Format("SP{1}_{2}_R{3}", found.Get(VF_SP_MAJOR),
                                       found.Get(VF_TRANSACTION_ID), found.Get(VF_REVISION));
    folders.insert(mediaRoot + "/" + name.str());
  }
  return 0;
}

// Adds the appliance folders of kinds the request does not list. The
// refusal of a link on the way: its code.
int AddUnwantedApplianceFolders(KWUpdateCache& cache, const char* tag, const std::string& cacheRoot,
                                UpdatePatches::AkamaiDownloadReq* request,
                                std::set<std::string>& folders) {
  std::string applianceRoot = cacheRoot + "/" + "KWAppliance";
  kwfolder::Folder appliance;
  const CTqError reached =
      cache.Reached(tag, cache.ReachBelowCache(applianceRoot, kwfolder::kNone, appliance));
  if (IsRefusedLink(reached)) return CodeOf(reached);
  if (reached.IsError()) {
    cache.GetLogger().DebugLvl(tag, 10, static_cast<long long>(cache.GetJobId()),
                               "Appliance folder [%s] does not exist, continuing..",
                               applianceRoot.c_str());
    return 0;
  }
  for (const std::string& name : FoldersIn(appliance)) {
    int kind = static_cast<int>(CPatchInstallCommon::GetKWApplianceOSType(name));
    if (kind != 3 && ApplianceKindRequested(request, kind)) continue;
    folders.insert(applianceRoot + "/" + name);
  }
  return 0;
}

// Removes the folders, each once, in path order, from their parents reached
// below the cache root the reader holds through the folder vocabulary; the
// first failure is the result (0 when all went).
int RemoveObsoleteFolders(KWUpdateCache& cache, const char* tag,
                          const std::set<std::string>& folders) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  int result = 0;
  for (const std::string& folder : folders) {
    const Removal removal = RemoveBelowRoot(cache, tag, HowReached::kBelowHeldRoot, folder, true);
    if (removal.missing) {
      logger.DebugLvl(tag, 10, job, "folder [%s] does not exist, continuing..", folder.c_str());
    } else if (removal.error.IsError()) {
      logger.Debug(tag, "Cannot delete folder [%s] with error [%d:%s]", folder.c_str(),
                   removal.error.GetErrorCode(), removal.error.AsString().c_str());
      if (result == 0) result = CodeOf(removal.error);
    } else {
      logger.Debug(tag, "Deleted folder [%s] from cache", folder.c_str());
    }
  }
  return result;
}

// The clean-up below the cache root the reader holds for it (cacheRoot its
// path): the obsolete files, then, unless the request downloaded files only,
// the folders the request no longer wants. 0, or the code of the first
// failure that counts (see DeleteObsoleteMediaFromCache).
int CleanBelowHeldRoot(KWUpdateCache& cache, const char* tag, const std::string& cacheRoot,
                       std::set<std::string>& files, FullVersion& version,
                       UpdatePatches::AkamaiDownloadReq& request) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  int result = DeleteObsoleteFiles(cache, tag, HowReached::kBelowHeldRoot, files);
  const UpdatePatches::AkamaiDownloadParams* params = request.getDownloadParams();
  int downloadType = (params != nullptr && params->isSetDownloadType())
                         ? static_cast<int>(params->getDownloadType())
                         : kDownloadAll;
  // A download of files only leaves every folder alone.
  if (downloadType == kDownloadFilesOnly) return result;

  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CPatchInstallCommon::constructFSObject(version, cacheRoot, logger);
  if (reader == nullptr) {
    logger.Debug(tag, "Failed to create folder struct object");
    return result;
  }

  std::set<std::string> folders;
  const CNObjectList* releases = params != nullptr ? params->getCdnReleaseFiles() : nullptr;
  const UpdatePatches::FilesForRel* wanted = WantedRelease(releases, version);
  auto first = [&result](int code) {
    if (result == 0) result = code;
  };
  if (wanted == nullptr) {
    logger.Debug(tag,
                 "No release entry of the request names version [%s]; OS, platform and feature "
                 "release folders are left alone",
                 version.formatted_str(VFMT_TOKEN).c_str());
  } else {
    const WantedSides sides = SidesOf(*wanted);
    AddUnwantedOsFolders(cache, logger, tag, job, reader.get(), sides, folders);
    AddUnwantedPlatformFolders(reader.get(), sides, folders);
    first(AddUnlistedFeatureReleaseFolders(cache, tag, cacheRoot, releases, folders));
  }
  if (downloadType == kDownloadAll)
    first(AddUnwantedApplianceFolders(cache, tag, cacheRoot, &request, folders));

  first(RemoveObsoleteFolders(cache, tag, folders));
  return result;
}

// The cache root its owner lends a clean-up: the reader works below a handle
// of that very folder (reached from the owner's, never from its name) for
// the clean-up alone, and holds no root after it.
class LentRoot {
 public:
  LentRoot(KWUpdateCache& cache, const kwfolder::Folder& root) : m_cache(cache) {
    kwfolder::Folder lent;
    const CTqError error = root.Child(std::string(), kwfolder::kNone, lent);
    cache.HoldCacheRoot(std::move(lent), error);
  }
  ~LentRoot() { m_cache.HoldCacheRoot(kwfolder::Folder()); }
  LentRoot(const LentRoot&) = delete;
  LentRoot& operator=(const LentRoot&) = delete;

 private:
  KWUpdateCache& m_cache;
};

}  // namespace

int KWUpdateCache::DeleteObsoleteMediaFromCache(std::set<std::string>& files, FullVersion& version,
                                                UpdatePatches::AkamaiDownloadReq* request) {
  const char* tag = "DeleteObsoleteMediaFromCache";

  if (request == nullptr) {
    const int refused = DeleteObsoleteFiles(*this, tag, HowReached::kByPathAlone, files);
    logger.Debug(tag, "No download request given, no folder to clean");
    return refused;
  }
  std::string cacheRoot = ObsoleteCacheRoot(logger, tag, request);
  // A request without a usable cache root: its files by their paths alone.
  if (cacheRoot.empty()) return DeleteObsoleteFiles(*this, tag, HowReached::kByPathAlone, files);
  // The root is taken hold of once, where the request names it (the root
  // this reader holds, or the request's taken at the edge: below no
  // configured root, as a root of its own), and held for the road: every
  // file and folder removed lies below that folder.
  const RootOfRoad held(*this, cacheRoot);
  return CleanBelowHeldRoot(*this, tag, cacheRoot, files, version, *request);
}

int KWUpdateCache::DeleteObsoleteMediaBelow(const kwfolder::Folder& root,
                                            std::set<std::string>& files, FullVersion& version,
                                            UpdatePatches::AkamaiDownloadReq& request) {
  const char* tag = "DeleteObsoleteMediaFromCache";
  const LentRoot held(*this, root);
  return CleanBelowHeldRoot(*this, tag, root.Path(), files, version, request);
}
