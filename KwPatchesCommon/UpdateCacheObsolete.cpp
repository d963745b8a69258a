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

}  // namespace

int KWUpdateCache::DeleteObsoleteMediaFromCache(std::set<std::string>& files, FullVersion& version,
                                                UpdatePatches::AkamaiDownloadReq* request) {
  const char* tag = "DeleteObsoleteMediaFromCache";
  long long job = static_cast<long long>(jobId);

  // 1. The files the download job found obsolete.
  for (const std::string& file : files) {
    if (KWInstallAccess(file.c_str(), 0) != 0) continue;
    CTqError error = CTqFile::Delete(file.c_str(), false);
    if (error.IsError())
      logger.DebugLvl(tag, 1, job, "Failed to delete the file %s. ErrorCode [%d]", file.c_str(),
                      error.GetErrorCode());
    else
      logger.DebugLvl(tag, 2, job, "Successfully deleted the file %s", file.c_str());
  }

  if (request == nullptr) {
    logger.Debug(tag, "No download request given, no folder to clean");
    return 0;
  }
  const UpdatePatches::AkamaiDownloadParams* params = request->getDownloadParams();
  int downloadType = (params != nullptr && params->isSetDownloadType())
                         ? static_cast<int>(params->getDownloadType())
                         : kDownloadAll;
  // 2. A download of files only leaves every folder alone.
  if (downloadType == kDownloadFilesOnly) return 0;

  // 3. The cache root: folders are only ever removed below it.
  const UpdatePatches::RemClientInfo* agent = request->getUaClientInfo();
  std::string cacheRoot = agent != nullptr ? agent->getCachePath() : std::string();
  if (cacheRoot.empty() || cacheRoot[0] != '/' || kwsafe::HasParentComponent(cacheRoot)) {
    logger.Debug(tag, "Cache path [%s] of the request is not a usable cache root",
                 cacheRoot.c_str());
    return 0;
  }
  while (cacheRoot.size() > 1 && cacheRoot.back() == '/') cacheRoot.pop_back();

  KWInstallCommonUtils::IFolderStruct* reader = nullptr;
  if (!CPatchInstallCommon::constructFSObject(version, reader, cacheRoot, logger) ||
      reader == nullptr) {
    logger.Debug(tag, "Failed to create folder struct object");
    return 0;
  }

  std::set<std::string> folders;
  const CNObjectList* releases = params != nullptr ? params->getCdnReleaseFiles() : nullptr;

  // 4. The OS sides the request wants of the downloaded level.
  const UpdatePatches::FilesForRel* wanted = nullptr;
  if (releases != nullptr) {
    for (size_t i = 0; i < releases->size() && wanted == nullptr; ++i) {
      const UpdatePatches::FilesForRel* entry = releases->at<UpdatePatches::FilesForRel>(i);
      if (EntryMatches(entry, version)) wanted = entry;
    }
  }

  FullVersion anyLevel{_SPVersion(0)};
  if (wanted == nullptr) {
    logger.Debug(tag,
                 "No release entry of the request names version [%s]; OS, platform and feature "
                 "release folders are left alone",
                 version.formatted_str(VFMT_TOKEN).c_str());
  } else {
    std::set<int> requested;
    bool unixUnwanted = true;
    bool windowsUnwanted = true;
    const CNObjectList* sides = wanted->getOsFiles();
    for (size_t i = 0; sides != nullptr && i < sides->size(); ++i) {
      const UpdatePatches::FilesForOS* side = sides->at<UpdatePatches::FilesForOS>(i);
      if (side == nullptr || !side->isSetOsId()) continue;
      int osId = static_cast<int>(side->getOsId());
      requested.insert(osId);
      if (IsUnix(osId))
        unixUnwanted = false;
      else
        windowsUnwanted = false;
    }

    // 5. OS folders of operating systems the request does not list.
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
        logger.DebugLvl(tag, 10, job, "OS folder [%s] does not exist, continuing..",
                        folder.c_str());
        continue;
      }
      if (requested.count(os.first) == 0) folders.insert(folder);
    }

    // 6. Platform folders of families without a requested OS.
    if (unixUnwanted) {
      std::string folder =
          reader->GetFolderPath(kPlatformFolderKind, "linux-x8664", anyLevel, false);
      if (!folder.empty()) folders.insert(folder);
    }
    if (windowsUnwanted) {
      std::string folder = reader->GetFolderPath(kPlatformFolderKind, "WinX64", anyLevel, false);
      if (!folder.empty()) folders.insert(folder);
    }

    // 7. Feature-release folders of release "11.0.0" that no entry lists.
    std::string mediaRoot = cacheRoot + "/" + "KWMedia" + "/" + kMediaRelease;
    nPatchDownload::tRetrievalVersion walk;
    CTqError walked = CTqDirectory::Walk(mediaRoot.c_str(), &walk, 0, true,
                                         CPatchInstallCommon::servicePackNameMatch);
    if (walked.IsError()) {
      logger.Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", mediaRoot.c_str(),
                   walked.GetErrorCode());
    } else {
      for (const FullVersion& found : walk.versionsFound) {
        if (AnyEntryMatches(releases, found)) continue;
        CTqString name = CTqString::Format("SP{1}_{2}_R{3}", found.Get(VF_SP_MAJOR),
                                           found.Get(VF_TRANSACTION_ID), found.Get(VF_REVISION));
        folders.insert(mediaRoot + "/" + name.str());
      }
    }
  }

  // 8. Appliance folders of kinds the request does not list (full downloads only).
  if (downloadType == kDownloadAll) {
    std::string applianceRoot = cacheRoot + "/" + "KWAppliance";
    if (!CPatchInstallCommon::IsFolderExisted(applianceRoot)) {
      logger.DebugLvl(tag, 10, job, "Appliance folder [%s] does not exist, continuing..",
                      applianceRoot.c_str());
    } else {
      std::list<std::string> names;
      if (GetFolderList(applianceRoot, names)) {
        for (const std::string& name : names) {
          int kind = static_cast<int>(CPatchInstallCommon::GetKWApplianceOSType(name));
          if (kind != 3 && ApplianceKindRequested(request, kind)) continue;
          folders.insert(applianceRoot + "/" + name);
        }
      }
    }
  }

  // 9. The folders, each once, in path order; the first failure is the result.
  int result = 0;
  for (const std::string& folder : folders) {
    if (!CPatchInstallCommon::IsFolderExisted(folder)) {
      logger.DebugLvl(tag, 10, job, "folder [%s] does not exist, continuing..", folder.c_str());
      continue;
    }
    CTqError error = CTqDirectory::Remove(folder.c_str(), true, false);
    if (error.IsError()) {
      logger.Debug(tag, "Cannot delete folder [%s] with error [%d:%s]", folder.c_str(),
                   error.GetErrorCode(), error.AsString().c_str());
      if (result == 0) result = error.GetErrorCode() != 0 ? error.GetErrorCode() : -1;
    } else {
      logger.Debug(tag, "Deleted folder [%s] from cache", folder.c_str());
    }
  }

  // 10.
  DestroyFolderStructReader(reader);
  return result;
}
