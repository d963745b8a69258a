// Windows appliance updates to push to a client: the cache's appliance
// configuration "KWAppliance/KWApplianceConfig_Windows.xml" lists the
// Windows operating-system and database ("MSSQL") updates of Windows
// appliances; the client is asked which of them it requires
// (UpdatePatches::GetWinApplianceUpdatesRequired) and its answer becomes the
// two lists of update files that the install sync pushes from the cache's
// "KWAppliance" folder.
//
// The client's answer names files of this host that are then sent to it, so
// a name is taken only when
//  - the local appliance configuration lists it (same relative path), and
//  - it stays inside the cache's "KWAppliance" folder once resolved (no
//    "..", no link leading out),
// and that folder must lie in this host's software cache. Other names are
// logged and dropped. A client that answers with an error, with another
// message or without an error code is a failure, not a client that needs
// nothing.
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "nPatchDownload/XmlFileReader.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"

namespace {

const char kApplianceFolder[] = "KWAppliance";
const char kWindowsConfig[] = "KWApplianceConfig_Windows.xml";
const char kDatabaseSide[] = "MSSQL";
// The keys of the client's patch service.
const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

void SlashesOnly(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

void CutBefore(std::string& path, const char* marker) {
  size_t at = path.find(marker);
  if (at != std::string::npos) path.erase(at);
}

// Calls visit(osName, file) for every update file of the configuration, in
// order: each OS entry, its details, their bundles, their files.
template <class Visit>
void ForEachUpdateFile(const UpdatePatches::KWApplianceOSPatches& patches, Visit visit) {
  CNObjectList* osList = patches.getOsList();
  for (size_t i = 0; osList != nullptr && i < osList->size(); ++i) {
    UpdatePatches::ApplianceOSInfo* os = osList->at<UpdatePatches::ApplianceOSInfo>(i);
    if (os == nullptr) continue;
    const std::string osName = os->getOsName();
    CNObjectList* details = os->getOsDetails();
    for (size_t d = 0; details != nullptr && d < details->size(); ++d) {
      UpdatePatches::ApplianceOSDetails* detail = details->at<UpdatePatches::ApplianceOSDetails>(d);
      CNObjectList* bundles = detail != nullptr ? detail->getBundles() : nullptr;
      for (size_t b = 0; bundles != nullptr && b < bundles->size(); ++b) {
        UpdatePatches::ApplianceUpdateBundle* bundle =
            bundles->at<UpdatePatches::ApplianceUpdateBundle>(b);
        CNObjectList* files = bundle != nullptr ? bundle->getFiles() : nullptr;
        for (size_t f = 0; files != nullptr && f < files->size(); ++f) {
          UpdatePatches::BinaryV11* file = files->at<UpdatePatches::BinaryV11>(f);
          if (file != nullptr) visit(osName, *file);
        }
      }
    }
  }
}

// A relative path of the appliance folder in one spelling: slashes only,
// without a leading separator.
std::string ApplianceRelative(std::string path) {
  SlashesOnly(path);
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

// True when no configuration stands in the appliance folder (reached: the
// error of its reach): the folder or the file missing, a link to nothing or
// round in a loop, or something else than a file at its name; a link inside
// the cache is followed. A link that leads out of the cache is no answer
// here: the read of the configuration refuses it with its line.
bool ConfigurationMissing(const CTqError& reached, const kwfolder::Folder& appliance) {
  struct stat st;
  const CTqError looked =
      reached.IsError() ? reached : LookFollowing(appliance, kWindowsConfig, st);
  if (looked.IsError()) return !kwfolder::IsRefusal(looked);
  return !S_ISREG(st.st_mode);
}

// The Windows configuration of a sync partner's appliance folder.
struct ApplianceConfig {
  std::string folder;     // the appliance folder as the partner's source path names it
  std::string path;       // the configuration's path in it, for the lines
  kwfolder::Folder held;  // the folder the gate checked, reached from the root it held
  std::string resolved;   // where that folder stands
  UpdatePatches::KWApplianceOSPatches patches;
};

// Reads appliance's configuration (its folder and path set) for a worker
// (log, job) that holds the software cache root cacheRoot: the folder must
// lie in that cache (IsPathUnderHeldRoot); the configuration is looked for
// and read in the folder the gate checked, reached from the root it held,
// never by its path again. False when the folder is not in the cache or the
// configuration does not exist or cannot be read, each said.
bool ReadApplianceConfig(EvDebug& log, long long job, const kwhost::RootHold& cacheRoot,
                         ApplianceConfig& appliance) {
  const char* tag = "GetWinApplianceUpdatesToPush";
  kwhost::Turned turned;
  std::string why;
  if (!IsPathUnderHeldRoot(cacheRoot, appliance.folder, turned, &why)) {
    log.DebugLvl(tag, 0, job, "Appliance folder [%s] is not in this host's software cache: %s",
                 appliance.folder.c_str(), why.c_str());
    return false;
  }
  KwPathGatePassed(turned.resolved);
  appliance.resolved = turned.resolved;
  const CTqError reached = ReachTurned(turned, kwfolder::kNone, appliance.held);
  if (ConfigurationMissing(reached, appliance.held)) {
    log.DebugLvl(tag, 0, job, "Appliance config file [%s] does not exist", appliance.path.c_str());
    return false;
  }
  if (!nPatchDownload::loadXMLFromFolder(reached, appliance.held, kWindowsConfig, appliance.path,
                                         appliance.patches, log)) {
    log.DebugLvl(tag, 0, job, "Failed to load appliance config file [%s]", appliance.path.c_str());
    return false;
  }
  return true;
}

// Asks the client of partner (attached under the client keys) which updates
// of request's configuration it requires: its answer, or null (said) when
// the exchange failed or the client answered with an error or another class.
std::unique_ptr<UpdatePatches::GetWinApplianceUpdatesRequired> AskClientWhatItRequires(
    const LocalAndRemClientDetails& partner, UpdatePatches::GetWinApplianceUpdatesRequired& request,
    unsigned long jobId, EvDebug& log) {
  const char* tag = "GetWinApplianceUpdatesToPush";
  const long long job = static_cast<long long>(jobId);
  const std::string client = partner.m_remoteClientName;
  CKwPatchesUpdateDBClient peer(KWPI_Focus::getFocus().c_str(), partner.m_localHostName.c_str(), 4,
                                partner.m_remoteHostName.c_str(), 4, nullptr, 0, nullptr, jobId,
                                true);
  peer.SetEntryKeys(kClientLibraryKey, kClientEntryKey);
  const bool exchanged = peer.networkOperationsXML(request, 0, 0);
  if (!exchanged) {
    log.DebugLvl(tag, 0, job,
                 "Failed to ask client [%s] for the Windows Appliance Updates Required",
                 client.c_str());
    return nullptr;
  }

  const CNMessageBase* reply = peer.ReceivedMessage();
  if (reply == nullptr ||
      reply->getTagID() != UpdatePatches::GetWinApplianceUpdatesRequired::kTag ||
      !reply->isSet(UpdatePatches::GetWinApplianceUpdatesRequired::kFieldErrorCode) ||
      reply->getint64(UpdatePatches::GetWinApplianceUpdatesRequired::kFieldErrorCode) != 0) {
    log.DebugLvl(tag, 0, job, "Failed to get Windows Appliance Updates Required from [%s]",
                 client.c_str());
    return nullptr;
  }
  log.DebugLvl(tag, 1, job, "Received Windows Appliance Updates Required from [%s]",
               client.c_str());
  return std::unique_ptr<UpdatePatches::GetWinApplianceUpdatesRequired>(
      new UpdatePatches::GetWinApplianceUpdatesRequired(*reply));
}

}  // namespace

bool CKwPatchesUpdateDBClient::GetWinApplianceUpdatesToPush(
    std::vector<UpdatePatches::BinaryV11>& sqlUpdates,
    std::vector<UpdatePatches::BinaryV11>& osUpdates, LocalAndRemClientDetails* partner,
    int updateKinds) {
  const char* tag = "GetWinApplianceUpdatesToPush";
  const long long job = static_cast<long long>(m_jobId);
  sqlUpdates.clear();
  osUpdates.clear();
  if (partner == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "No sync partner given");
    return false;
  }

  std::string sourcePath = partner->m_localCachePath;
  std::string remotePath = partner->m_remoteCachePath;
  CutBefore(sourcePath, "KWMedia");
  CutBefore(remotePath, "Windows");
  SlashesOnly(sourcePath);
  ApplianceConfig appliance;
  appliance.folder = sourcePath + kApplianceFolder;
  appliance.path = appliance.folder + "/" + kWindowsConfig;
  m_evDebug.DebugLvl(tag, 1, job, "Loading appliance config file [%s]", appliance.path.c_str());
  if (!ReadApplianceConfig(m_evDebug, job, SoftwareCacheRoot(), appliance)) return false;
  const std::string& configPath = appliance.path;
  const std::string& resolvedFolder = appliance.resolved;
  const kwfolder::Folder& applianceHeld = appliance.held;
  UpdatePatches::KWApplianceOSPatches& config = appliance.patches;
  std::set<std::string> configured;
  ForEachUpdateFile(config, [&configured](const std::string&, UpdatePatches::BinaryV11& file) {
    std::string path = ApplianceRelative(file.getRelativePath());
    if (!path.empty()) configured.insert(path);
  });

  const std::string client = partner->m_remoteClientName;
  m_evDebug.DebugLvl(tag, 1, job, "Need to get Third party update list from client [%s]",
                     client.c_str());

  UpdatePatches::GetWinApplianceUpdatesRequired request;
  request.setAppliancePatches(config);
  request.setUpdateKinds(updateKinds);
  request.setClientCachePath(remotePath);

  std::unique_ptr<UpdatePatches::GetWinApplianceUpdatesRequired> answer =
      AskClientWhatItRequires(*partner, request, m_jobId, m_evDebug);
  if (!answer) return false;
  UpdatePatches::KWApplianceOSPatches* required = answer->getAppliancePatches();
  if (required != nullptr) {
    ForEachUpdateFile(*required, [&](const std::string& osName, UpdatePatches::BinaryV11& file) {
      const std::string named = file.getRelativePath();
      if (named.empty()) return;
      const std::string path = ApplianceRelative(named);
      kwhost::Turned turned;
      std::string error;
      if (configured.count(path) == 0) {
        m_evDebug.DebugLvl(tag, 0, job,
                           "Update file [%s] named by client [%s] is not listed in [%s]; it is "
                           "not pushed",
                           named.c_str(), client.c_str(), configPath.c_str());
        return;
      }
      // The name is turned below the appliance folder the gate held (a
      // missing file is taken by its name; nothing is opened here).
      if (kwsafe::HasParentComponent(path) ||
          !kwhost::TurnBelow(applianceHeld, path, turned, &error)) {
        m_evDebug.DebugLvl(tag, 0, job,
                           "Update file [%s] named by client [%s] is not inside [%s]; it is not "
                           "pushed",
                           named.c_str(), client.c_str(), resolvedFolder.c_str());
        return;
      }
      (osName == kDatabaseSide ? sqlUpdates : osUpdates).push_back(file);
    });
  }

  m_evDebug.DebugLvl(tag, 1, job,
                     "The number of Windows Appliance Updates Required for [%s] is %zu of SQL and "
                     "%zu of WinOS",
                     client.c_str(), sqlUpdates.size(), osUpdates.size());
  return true;
}
