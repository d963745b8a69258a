// The loose updates that a client's packages need, copied from this
// machine's software cache to the client's own update folder for one push:
// the files come from the reduced-update computation over the cache's update
// folder of the client's release and operating system and go with the serial
// copier.
//
// The request's cache path is turned once, where it arrives: its root held
// and the update folder reached from it. The folder's presence and the list
// of files are taken below that held root, never from the path again; the
// serial copier sends each file from the folder as it is named.
//
// The request carries the client's account; its password is never handed on
// (the copy does not send account data to the client). A request without
// update information is a failure, not a copy of nothing.
#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "reducedmedia/ReducedPackBuilder.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

namespace {

const uint32_t kFamily = 0x3c000000;
const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";
const int kEventCacheMissing = 0x44000168;
const char kTag[] = "[CopyUpdatesToRemoteClient]";

// The part of each name after its last '_', joined with ','.
std::string ShortNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    size_t underscore = name.rfind('_');
    if (!out.empty()) out += ",";
    out += underscore == std::string::npos ? name : name.substr(underscore + 1);
  }
  return out;
}

// The package ids of the client's first composition.
std::vector<unsigned int> PackageIdsOf(UpdatePatches::PerformOperationOnRemoteClient& request) {
  std::vector<unsigned int> ids;
  if (!request.isSetClientSetup()) return ids;
  KWInstallManager::ClientSetup* setup = request.getClientSetup();
  if (setup == nullptr || !setup->isSetClientsComposition()) return ids;
  CNObjectList* compositions = setup->getClientsComposition();
  if (compositions == nullptr || compositions->size() == 0) return ids;
  KWInstallManager::ClientsComposition* first = setup->getClientsCompositionAt(0);
  if (first == nullptr || !first->isSetComponents()) return ids;
  KWInstallManager::Components* components = first->getComponents();
  if (components == nullptr || !components->isSetPackages()) return ids;
  CNObjectList* packages = components->getPackages();
  for (size_t i = 0; packages != nullptr && i < packages->size(); ++i) {
    KWInstallManager::PackageInformation* package = components->getPackagesAt(i);
    if (package != nullptr && package->isSetPackageId())
      ids.push_back(static_cast<unsigned int>(package->getPackageId()));
  }
  return ids;
}

// Logs the feature-release and the loose updates that the request lists
// (sorted by name); the number of updates it lists.
size_t LogUpdatesToSend(EvDebug& log, long long job, UpdatePatches::UpdateInfo& info) {
  std::vector<std::string> featureRelease;
  std::vector<std::string> loose;
  size_t updateCount = 0;
  if (info.isSetUpdates()) {
    CNObjectList* updates = info.getUpdates();
    updateCount = updates != nullptr ? updates->size() : 0;
    for (size_t i = 0; i < updateCount; ++i) {
      UpdatePatches::PatchInfo* update = info.getUpdatesAt(i);
      if (update == nullptr) continue;
      std::string name = update->isSetUpdateName() ? update->getUpdateName() : "";
      if (update->isSetInServicePack() && update->getInServicePack() != 0)
        featureRelease.push_back(name);
      else
        loose.push_back(name);
    }
  }
  std::sort(featureRelease.begin(), featureRelease.end());
  std::sort(loose.begin(), loose.end());
  if (!featureRelease.empty())
    log.DebugLvl(kTag, 1, job, "Feature Release %s Updates to send: [%s]",
                 info.isSetFeatureRelease() ? info.getFeatureRelease().c_str() : "",
                 ShortNames(featureRelease).c_str());
  if (!loose.empty())
    log.DebugLvl(kTag, 1, job, "Loose Updates to send: %s", ShortNames(loose).c_str());
  return updateCount;
}

// The cache's update folder of the client's release and operating system:
// as the copy names its source, and with a trailing '/'; the cache path the
// request names, in '/' form.
struct UpdateSource {
  std::string sourceForPut;
  std::string updateFolder;
  std::string cacheRoot;
};

UpdateSource UpdateSourceOf(UpdatePatches::RemClientInfo& sourceSide, int osId) {
  std::string cacheRoot = sourceSide.isSetCachePath() ? sourceSide.getCachePath() : "";
  int releaseId = sourceSide.isSetReleaseId() ? static_cast<int>(sourceSide.getReleaseId()) : 0;
  std::string installUpdatePath;
  FindInstallUpdPathForOS(releaseId, osId, installUpdatePath);
  UpdateSource source;
  source.sourceForPut = cacheRoot + installUpdatePath;
  source.updateFolder = cacheRoot + installUpdatePath + "/";
  source.cacheRoot = cacheRoot;
  UnixPath(source.sourceForPut);
  UnixPath(source.updateFolder);
  UnixPath(source.cacheRoot);
  return source;
}

// The one turning of the request's cache path: the cache it names held where
// it arrives, and the update folder reached from that held cache (updates
// receives it; the copy sends the update files from below it). False when
// the folder is not there; a path refused (not below the cache, a link
// leading out of it) or a folder that cannot be reached for another reason
// is also named in the log.
bool ReachUpdateFolder(CKwPatchesUpdateDBClient& worker, const UpdateSource& source,
                       kwhost::Turned& turned, kwfolder::Folder& updates) {
  const long long job = static_cast<long long>(worker.JobId());
  std::string why;
  if (!kwhost::TurnFromOutside(source.cacheRoot, source.updateFolder, turned, &why)) {
    worker.Log().DebugLvl(kTag, 0, job, "UpdatesDir %s refused: %s", source.updateFolder.c_str(),
                          why.c_str());
    return false;
  }
  const CTqError reached = ReachTurned(turned, kwfolder::kNone, updates);
  if (reached.IsError() && !IsMissingFolder(reached))
    worker.Log().DebugLvl(kTag, 0, job, "UpdatesDir %s cannot be reached: %s",
                          source.updateFolder.c_str(), reached.AsString().c_str());
  return reached.IsSuccess();
}

// The cache has no update folder: true when the request lists no update
// (nothing to send), else the missing cache is the push's failure.
bool ReportMissingUpdateFolder(CKwPatchesUpdateDBClient& worker, const std::string& updateFolder,
                               size_t updateCount) {
  const long long job = static_cast<long long>(worker.JobId());
  if (updateCount == 0) {
    worker.Log().DebugLvl(kTag, 1, job, "UpdatesDir %s does not exist", updateFolder.c_str());
    return true;
  }
  worker.Log().DebugLvl(kTag, 1, job,
                        "UpdatesDir %s does not exist and doesn't match with the Cache Contents in "
                        "the DB. It seems cache has been manually deleted. Please do a 'Delete "
                        "Cache Contents' from 'Add / Remove Software Configuration' window and "
                        "repopulate the cache.",
                        updateFolder.c_str());
  worker.SetCopyStatus(kEventCacheMissing);
  return false;
}

// The client's folder that receives the updates: below its payload folder
// of its processor, and (but for kind 3) in LooseUpdates, on UNIX below the
// operating system's name.
std::string ClientUpdateFolder(UpdatePatches::PerformOperationOnRemoteClient& request,
                               UpdatePatches::RemClientInfo& client, int osId,
                               const std::string& cpuFolder, const std::string& osName) {
  std::string destination = client.isSetCachePath() ? client.getCachePath() : "";
  if (!cpuFolder.empty()) {
    StripTrailingBackslash(destination);
    destination += "/";
    destination += cpuFolder.find("64") != std::string::npos ? "BinaryPayload" : "BinaryPayload32";
  }
  if (!(request.isSetKind() && request.getKind() == 3)) {
    if (IsUnix(osId)) destination += "/" + osName;
    destination += "/LooseUpdates";
  }
  if (IsUnix(osId)) UnixPath(destination);
  return destination;
}

// Computes the updates that the packages need (below cache, the cache the
// request's path was turned into) and copies them from updates, the update
// folder held below it, to the client's folder; false (logged) on failure.
bool CopyReducedUpdates(CKwPatchesUpdateDBClient& worker, UpdatePatches::RemClientInfo& client,
                        int osId, const kwfolder::Folder& cache, const kwfolder::Folder& updates,
                        const UpdateSource& source, const std::string& destination,
                        const std::vector<unsigned int>& packageIds) {
  const long long job = static_cast<long long>(worker.JobId());
  int pathOsId = client.isSetPathOsId() ? static_cast<int>(client.getPathOsId()) : 0;
  std::string resolvedPath;
  std::list<std::string> files;
  unsigned long long size = 0;
  std::string errorText;
  ReducedPackBuilder builder;
  SetOSTypesInfo();
  if (!builder.ComputeReducedUpdates(cache, source.updateFolder, osId, packageIds, resolvedPath,
                                     files, size, errorText, pathOsId)) {
    worker.setLastError("Error in computing updates for client");
    worker.Log().DebugLvl(kTag, 0, job, "Error in computing updates for client");
    return false;
  }

  long status = 0;
  if (!worker.CopylooseFilesFrom(CTqError(), updates, source.sourceForPut, destination.c_str(),
                                 files, false, osId, &status, nullptr)) {
    worker.Log().DebugLvl(kTag, 0, job, "Error in copying SP and update files to remote client");
    return false;
  }
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::CopyUpdatesToRemoteClient(
    UpdatePatches::PerformOperationOnRemoteClient* request) {
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;

  if (m_pNetwork == nullptr) {
    m_msgFamilyBase = kFamily;
    m_strLibraryKey = kClientLibraryKey;
    m_strEntryKey = kClientEntryKey;
    if (request->isSetPreInstall()) m_bPreInstallMode = request->getPreInstall() != 0;
    if (!openOwnSession(kTag)) return false;
    m_pNetwork->SetDataCompression(false);
  }
  if (!messageInitialized()) return false;
  if (!m_pNetwork->IsConnected() && !dllConnect()) {
    KwSetText(m_szLastError, "KwSession attach to remote client failed");
    m_evDebug.DebugLvl(kTag, 1, job, "%s", m_szLastError);
    return false;
  }

  if (!request->isSetUpdateInfo() || request->getUpdateInfo() == nullptr) {
    KwSetText(m_szLastError, "UpdatePatches::UpdateInfo is not set...Error");
    m_evDebug.DebugLvl(kTag, 0, job, "%s", m_szLastError);
    return false;
  }
  UpdatePatches::UpdateInfo& info = *request->getUpdateInfo();
  UpdatePatches::RemClientInfo* client =
      request->isSetRemClientInfo() ? request->getRemClientInfo() : nullptr;
  UpdatePatches::RemClientInfo* sourceSide =
      request->isSetSourceClientInfo() ? request->getSourceClientInfo() : nullptr;
  if (client == nullptr || sourceSide == nullptr) {
    KwSetText(m_szLastError, "The request names no %s", client == nullptr ? "client" : "source");
    m_evDebug.DebugLvl(kTag, 0, job, "%s", m_szLastError);
    return false;
  }

  int osId = client->isSetOsId() ? static_cast<int>(client->getOsId()) : 0;
  std::string cpuFolder = GetCPUFolderName(osId) != nullptr ? GetCPUFolderName(osId) : "";
  std::string osName = info.isSetOsName() ? info.getOsName() : "";

  const size_t updateCount = LogUpdatesToSend(m_evDebug, job, info);
  const UpdateSource source = UpdateSourceOf(*sourceSide, osId);
  kwhost::Turned cache;
  kwfolder::Folder updates;
  if (!ReachUpdateFolder(*this, source, cache, updates))
    return ReportMissingUpdateFolder(*this, source.updateFolder, updateCount);

  const std::string destination = ClientUpdateFolder(*request, *client, osId, cpuFolder, osName);
  m_evDebug.DebugLvl(
      kTag, 2, job, "srcDirForPutFile:%s srcdir %s,destdir %s,osversion dir %s,osname %s",
      source.sourceForPut.c_str(), source.updateFolder.c_str(), destination.c_str(),
      info.isSetOsVersionDir() ? info.getOsVersionDir().c_str() : "", osName.c_str());

  std::vector<unsigned int> packageIds = PackageIdsOf(*request);
  m_evDebug.DebugLvl(kTag, 10, job, "Copying updates for pkg ids:");
  for (unsigned int id : packageIds) m_evDebug.DebugLvl(kTag, 10, job, "%d", id);

  return CopyReducedUpdates(*this, *client, osId, cache.root, updates, source, destination,
                            packageIds);
}
