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
// reached from the root without following a link: a link planted in the
// cache where a folder is expected is refused (logged), never removed
// through. An obsolete file named outside a usable root is removed from its
// folder reached from "/" without following any link.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <set>
#include <string>

#include "KwPatchesCommon/UpdateCache.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/RetrievalRecords.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "platform/CTqFile.h"
#include "platform/CTqString.h"
#include "platform/IFolderStruct.h"
#include "platform/KWInstallAccess.h"
#include "platform/KwFd.h"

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

// The folder of path below cacheRoot as a handle reached from the root
// without following a link (none, logged, when a link or a file stands where
// a folder is expected or the folder is missing); name receives path's last
// component.
kwio::KwFd OpenParentBelowRoot(EvEvent& logger, const char* tag, long long job,
                               const std::string& cacheRoot, const std::string& path,
                               std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
    errno = EINVAL;
    return kwio::KwFd();
  }
  name = path.substr(slash + 1);
  std::string blocked;
  kwio::KwFd fd(kwsafe::OpenFolderBelow(cacheRoot, path.substr(0, slash), false, &blocked));
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
    const int saved = errno;
    logger.DebugLvl(tag, 0, job,
                    "Refusing folder [%s] below the cache root [%s]: a link or a file stands "
                    "where a folder is expected",
                    blocked.c_str(), cacheRoot.c_str());
    errno = saved;
  }
  return fd;
}

// The folder of path (absolute) as a handle reached from "/" without
// following any link (none, errno set, when a component is a link or the
// folder is missing); name receives path's last component.
kwio::KwFd OpenParentNoFollow(const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return kwio::KwFd();
  }
  name = path.substr(slash + 1);
  return kwio::KwFd(kwsafe::OpenFolderNoFollow(slash == 0 ? "/" : path.substr(0, slash), false));
}

// Removes path below cacheRoot (a folder with all it holds when folder is
// true, else a file or a link), from its folder reached without following a
// link. A path that is not below the root (the root unusable, "") is
// removed from its folder reached from "/" without following any link.
// systemError (when given) receives the errno of a file that could not be
// removed.
CTqError RemoveBelowRoot(EvEvent& logger, const char* tag, long long job,
                         const std::string& cacheRoot, const std::string& path, bool folder,
                         int* systemError = nullptr) {
  CTqError result;
  int error = 0;
  std::string name;
  const bool belowRoot = !cacheRoot.empty() && kwsafe::IsUnderLexically(cacheRoot, path) &&
                         !kwsafe::HasParentComponent(path);
  const kwio::KwFd fd = belowRoot ? OpenParentBelowRoot(logger, tag, job, cacheRoot, path, name)
                                  : OpenParentNoFollow(path, name);
  if (!fd) {
    error = errno;
    result = CTqError::FromErrno(error, path);
  } else if (folder) {
    result = CTqDirectory::RemoveAt(fd.get(), name.c_str(), path);
  } else if (::unlinkat(fd.get(), name.c_str(), 0) != 0) {
    error = errno;
    result = CTqError::FromErrno(error, path);
  }
  if (systemError != nullptr) *systemError = result.IsError() ? error : 0;
  return result;
}

// Deletes the files the download job found obsolete (those still present).
void DeleteObsoleteFiles(EvEvent& logger, const char* tag, long long job,
                         const std::string& cacheRoot, const std::set<std::string>& files) {
  for (const std::string& file : files) {
    if (KWInstallAccess(file.c_str(), 0) != 0) continue;
    int systemError = 0;
    CTqError error = RemoveBelowRoot(logger, tag, job, cacheRoot, file, false, &systemError);
    if (error.IsError())
      logger.DebugLvl(tag, 1, job, "Failed to delete the file %s. ErrorCode [%d]", file.c_str(),
                      systemError);
    else
      logger.DebugLvl(tag, 2, job, "Successfully deleted the file %s", file.c_str());
  }
}

// The cache root of the request, resolved when it exists, without trailing
// separators: folders are only ever removed below it, from their parents
// reached without following a link. "" (logged) when it is not absolute or
// has a ".." component.
std::string ObsoleteCacheRoot(EvEvent& logger, const char* tag,
                              UpdatePatches::AkamaiDownloadReq* request) {
  const UpdatePatches::RemClientInfo* agent = request->getUaClientInfo();
  std::string cacheRoot = agent != nullptr ? agent->getCachePath() : std::string();
  if (cacheRoot.empty() || cacheRoot[0] != '/' || kwsafe::HasParentComponent(cacheRoot)) {
    logger.Debug(tag, "Cache path [%s] of the request is not a usable cache root",
                 cacheRoot.c_str());
    return std::string();
  }
  char resolved[PATH_MAX];
  if (::realpath(cacheRoot.c_str(), resolved) != nullptr) cacheRoot = resolved;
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

// Adds the existing OS folders of operating systems the request does not list.
void AddUnwantedOsFolders(EvEvent& logger, const char* tag, long long job,
                          KWInstallCommonUtils::IFolderStruct* reader, const WantedSides& sides,
                          std::set<std::string>& folders) {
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
    if (!CPatchInstallCommon::IsFolderExisted(folder)) {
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
// entry of the request lists.
void AddUnlistedFeatureReleaseFolders(EvEvent& logger, const char* tag,
                                      const std::string& cacheRoot, const CNObjectList* releases,
                                      std::set<std::string>& folders) {
  std::string mediaRoot = cacheRoot + "/" + "KWMedia" + "/" + kMediaRelease;
  nPatchDownload::tRetrievalVersion walk;
  CTqError walked = CTqDirectory::Walk(mediaRoot.c_str(), &walk, 0, true,
                                       CPatchInstallCommon::servicePackNameMatch);
  if (walked.IsError()) {
    logger.Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", mediaRoot.c_str(),
                 walked.GetErrorCode());
    return;
  }
  for (const FullVersion& found : walk.versionsFound) {
    if (AnyEntryMatches(releases, found)) continue;
    CTqString name = CTqString::Format("SP{1}_{2}_R{3}", found.Get(VF_SP_MAJOR),
                                       found.Get(VF_TRANSACTION_ID), found.Get(VF_REVISION));
    folders.insert(mediaRoot + "/" + name.str());
  }
}

// Adds the appliance folders of kinds the request does not list.
void AddUnwantedApplianceFolders(EvEvent& logger, const char* tag, long long job,
                                 const std::string& cacheRoot,
                                 UpdatePatches::AkamaiDownloadReq* request,
                                 std::set<std::string>& folders) {
  std::string applianceRoot = cacheRoot + "/" + "KWAppliance";
  if (!CPatchInstallCommon::IsFolderExisted(applianceRoot)) {
    logger.DebugLvl(tag, 10, job, "Appliance folder [%s] does not exist, continuing..",
                    applianceRoot.c_str());
    return;
  }
  std::list<std::string> names;
  if (!GetFolderList(applianceRoot, names)) return;
  for (const std::string& name : names) {
    int kind = static_cast<int>(CPatchInstallCommon::GetKWApplianceOSType(name));
    if (kind != 3 && ApplianceKindRequested(request, kind)) continue;
    folders.insert(applianceRoot + "/" + name);
  }
}

// Removes the folders, each once, in path order, from their parents reached
// below cacheRoot without following a link; the first failure is the result
// (0 when all went).
int RemoveObsoleteFolders(EvEvent& logger, const char* tag, long long job,
                          const std::string& cacheRoot, const std::set<std::string>& folders) {
  int result = 0;
  for (const std::string& folder : folders) {
    if (!CPatchInstallCommon::IsFolderExisted(folder)) {
      logger.DebugLvl(tag, 10, job, "folder [%s] does not exist, continuing..", folder.c_str());
      continue;
    }
    CTqError error = RemoveBelowRoot(logger, tag, job, cacheRoot, folder, true);
    if (error.IsError()) {
      logger.Debug(tag, "Cannot delete folder [%s] with error [%d:%s]", folder.c_str(),
                   error.GetErrorCode(), error.AsString().c_str());
      if (result == 0) result = error.GetErrorCode() != 0 ? error.GetErrorCode() : -1;
    } else {
      logger.Debug(tag, "Deleted folder [%s] from cache", folder.c_str());
    }
  }
  return result;
}

}  // namespace

int KWUpdateCache::DeleteObsoleteMediaFromCache(std::set<std::string>& files, FullVersion& version,
                                                UpdatePatches::AkamaiDownloadReq* request) {
  const char* tag = "DeleteObsoleteMediaFromCache";
  long long job = static_cast<long long>(jobId);

  if (request == nullptr) {
    DeleteObsoleteFiles(logger, tag, job, std::string(), files);
    logger.Debug(tag, "No download request given, no folder to clean");
    return 0;
  }
  const std::string cacheRoot = ObsoleteCacheRoot(logger, tag, request);
  DeleteObsoleteFiles(logger, tag, job, cacheRoot, files);
  const UpdatePatches::AkamaiDownloadParams* params = request->getDownloadParams();
  int downloadType = (params != nullptr && params->isSetDownloadType())
                         ? static_cast<int>(params->getDownloadType())
                         : kDownloadAll;
  // A download of files only leaves every folder alone.
  if (downloadType == kDownloadFilesOnly) return 0;
  if (cacheRoot.empty()) return 0;

  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CPatchInstallCommon::constructFSObject(version, cacheRoot, logger);
  if (reader == nullptr) {
    logger.Debug(tag, "Failed to create folder struct object");
    return 0;
  }

  std::set<std::string> folders;
  const CNObjectList* releases = params != nullptr ? params->getCdnReleaseFiles() : nullptr;
  const UpdatePatches::FilesForRel* wanted = WantedRelease(releases, version);
  if (wanted == nullptr) {
    logger.Debug(tag,
                 "No release entry of the request names version [%s]; OS, platform and feature "
                 "release folders are left alone",
                 version.formatted_str(VFMT_TOKEN).c_str());
  } else {
    const WantedSides sides = SidesOf(*wanted);
    AddUnwantedOsFolders(logger, tag, job, reader.get(), sides, folders);
    AddUnwantedPlatformFolders(reader.get(), sides, folders);
    AddUnlistedFeatureReleaseFolders(logger, tag, cacheRoot, releases, folders);
  }
  if (downloadType == kDownloadAll)
    AddUnwantedApplianceFolders(logger, tag, job, cacheRoot, request, folders);

  return RemoveObsoleteFolders(logger, tag, job, cacheRoot, folders);
}
