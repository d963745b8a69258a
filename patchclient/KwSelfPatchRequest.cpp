// The self-patching order (remote operation of kind 4): instead of pushing
// the software, this machine tells the client what to fetch by itself and
// install: an UpdatePatches::SelfPatchingReq carrying the incoming operation
// and a download request (the feature release, the client's operating system
// with its package ids, binary set and update pack, the applicable loose
// updates of this machine's software cache, and the appliance patches still
// to handle). The order is sent to the client's patch library and not
// waited for; the client reports its own job events. This side reports to
// the job manager only when it fails.
//
// The order carries the installer parameters: it is logged only with its
// secrets masked.
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"

namespace {

using UpdatePatches::PerformOperationOnRemoteClient;

const char kTag[] = "[SendSelfPatchingRequestToClient]";
const char kLooseTag[] = "SendSelfPatchingRequestToClient";

const int kStatusNone = 0x44000074;
const int kEventQuit = 0x4400016c;
const int kEventUpgradeFailed = 0x44000090;
const int kEventReinstallFailed = 0x4400014f;
const int kEventInstallFailed = 0x44000097;

const int kMSSQLType = 1;
const int kWindowsServerType = 2;
const char kMSSQLName[] = "MSSQL_13";
const char kWindowsServerName[] = "WindowsServer2016_RELEASE1607";
const long long kDatabasePatchesHandled = 1;
const long long kOSPatchesHandled = 4;

// The component ids of a client setup's first composition, appended in order.
// False when the setup lacks its first composition's components.
bool AppendComponentIds(const KWInstallManager::ClientSetup* setup, std::vector<int>& ids) {
  if (setup == nullptr) return false;
  const CNObjectList* compositions = setup->getClientsComposition();
  if (compositions == nullptr || compositions->empty()) return false;
  const auto* first = compositions->at<KWInstallManager::ClientsComposition>(0);
  if (first == nullptr || first->getComponents() == nullptr) return false;
  const CNObjectList* packages = first->getComponents()->getPackages();
  if (packages == nullptr) return true;
  for (size_t i = 0; i < packages->size(); ++i) {
    const CNMessageBase* package = packages->at(i);
    if (package != nullptr)
      ids.push_back(static_cast<int>(
          package->getint64(KWInstallManager::PackageInformation::kFieldPackageId)));
  }
  return true;
}

_SPVersion VersionOf(const UpdatePatches::SPVersion& sp) {
  _SPVersion version(static_cast<int>(sp.getServicePack()), static_cast<int>(sp.getSpMinor()),
                     static_cast<int>(sp.getTransactionId()), static_cast<int>(sp.getRevision()));
  return version;
}

}  // namespace

bool CKwPatchesUpdateDBClient::SendSelfPatchingRequestToClient(
    PerformOperationOnRemoteClient* request) {
  if (request == nullptr) return false;
  const int jobId = static_cast<int>(request->getJobId());
  const long long job = jobId;
  const int operationType = static_cast<int>(request->getOperationType());
  const UpdatePatches::RemClientInfo* client = request->getRemClientInfo();
  const std::string mangled = client != nullptr ? client->getMangledName() : std::string();
  const int clientId = client != nullptr ? static_cast<int>(client->getClientId()) : 0;
  std::string clientName;
  GetClientNameFromMangledName(mangled, clientName);

  bool ok = true;
  int status = kStatusNone;
  std::vector<int> packageIds;
  auto fail = [&](int withStatus) {
    ok = false;
    status = withStatus;
  };

  const KWInstallManager::ClientSetup* setup = request->getClientSetup();
  do {
    std::vector<int> mainIds;
    const CNObjectList* compositions = setup != nullptr ? setup->getClientsComposition() : nullptr;
    if (setup == nullptr || compositions == nullptr || compositions->empty() ||
        compositions->at<KWInstallManager::ClientsComposition>(0) == nullptr ||
        compositions->at<KWInstallManager::ClientsComposition>(0)->getComponents() == nullptr) {
      m_evDebug.DebugLvl(kTag, 1, job,
                         "Invalid installerParams in PerformOperationOnRemoteClient request");
      fail(kStatusNone);
      break;
    }
    AppendComponentIds(setup, packageIds);
    const CNObjectList* others = request->getRelatedOperations();
    if (others != nullptr && !others->empty()) {
      const auto* other = others->at<PerformOperationOnRemoteClient>(0);
      if (other != nullptr) AppendComponentIds(other->getClientSetup(), packageIds);
    }
    if (packageIds.empty()) {
      m_evDebug.DebugLvl(kTag, 1, job,
                         "Package list is empty in PerformOperationOnRemoteClient request");
      fail(kStatusNone);
      break;
    }
    if (checkQuitFlagForJob(static_cast<unsigned long>(static_cast<uint32_t>(jobId)))) {
      m_bJobQuit = true;
      fail(kEventQuit);
      break;
    }
    int support = CheckPackagesSupportedForInstallJob(request, packageIds);
    if (support != 0) {
      fail(m_copyStatus != 0 ? m_copyStatus : support);
      break;
    }
    const UpdatePatches::FullVersion* toInstall =
        client != nullptr ? client->getTargetVersion() : nullptr;
    const UpdatePatches::SPVersion* sp = toInstall != nullptr ? toInstall->getSpVersion() : nullptr;
    if (sp == nullptr || sp->getServicePack() < 1) {
      m_evDebug.DebugLvl(kTag, 1, job,
                         "SPToBeInstalled not set in PerformOperationOnRemoteClient request");
      fail(kStatusNone);
      break;
    }

    const int osId = static_cast<int>(client->getOsId());
    const int binarySet = static_cast<int>(client->getPathOsId());
    UpdatePatches::FRConfig release;
    release.setSpVersion(*sp);
    UpdatePatches::OSConfig os;
    os.setOsId(osId);
    os.makePackageIdList();
    for (int id : packageIds) os.addPackageIdList(id);
    os.makeBinarySetIds();
    os.addBinarySetIds(binarySet);
    const UpdatePatches::UpdatePack* pack = toInstall->getUpdatePack();
    const bool withPack = pack != nullptr && pack->isSetPackNumber() && pack->getPackNumber() >= 1;
    if (withPack) {
      m_evDebug.DebugLvl(kTag, 2, job, "Setting update pack number to [%d]",
                         static_cast<int>(pack->getPackNumber()));
      os.setUpdatePack(*pack);
    }

    m_evDebug.DebugLvl(kTag, 1, job, "Computing hotfixes list");
    const UpdatePatches::RemClientInfo* agent = request->getSourceClientInfo();
    std::string folder = agent != nullptr ? agent->getUpdatesCachePath() : std::string();
    if (withPack)
      folder += "/CU" + std::to_string(static_cast<int>(pack->getPackNumber())) + "/Updates";
    else
      folder += "/Updates";
    if (!IsFolderEmpty(folder.c_str())) {
      KWUpdateCache cache(static_cast<uint64_t>(m_jobId), true);
      std::vector<UpdatePatches::BinaryV11> loose;
      if (cache.GetLooseUpdatesForAkamaiDownload(folder, osId, binarySet, packageIds,
                                                 VersionOf(*sp), loose)) {
        if (!loose.empty()) {
          m_evDebug.DebugLvl(kLooseTag, 1, job,
                             "Successfully set hotfixes list for osid [%d] and sp [%s]", osId,
                             VersionOf(*sp).ToStr(true).c_str());
          os.makeLooseUpdates();
          for (const UpdatePatches::BinaryV11& update : loose) os.addLooseUpdates(update);
        }
      } else {
        m_evDebug.DebugLvl(kLooseTag, 0, job, "Failed to calculate applicable updates list");
      }
    }
    release.makeOsConfigs();
    release.addOsConfigs(os);

    UpdatePatches::KWApplianceOSInfoList appliance;
    appliance.makeApplianceOSInfos();
    const KWInstallManager::InstallOptions* flags = setup->getInstallOptions();
    if (flags != nullptr) {
      const KWInstallManager::InstallState* state = setup->getInstallState();
      long long bits =
          state != nullptr && state->isSetUpdateStatusBits() ? state->getUpdateStatusBits() : 0;
      if (flags->getSqlServerUpdates() != 0 && (bits & kDatabasePatchesHandled) == 0) {
        UpdatePatches::KWApplianceOSInfo info;
        info.setMainOSType(kMSSQLType);
        info.setOsName(kMSSQLName);
        appliance.addApplianceOSInfos(info);
      }
      if (flags->getWindowsUpdates() != 0 && (bits & kOSPatchesHandled) == 0) {
        UpdatePatches::KWApplianceOSInfo info;
        info.setMainOSType(kWindowsServerType);
        info.setOsName(kWindowsServerName);
        appliance.addApplianceOSInfos(info);
      }
    }

    UpdatePatches::AkamaiDownloadReq download;
    download.setDownloadOpcode(1);
    download.setCdnJobId(jobId);
    download.setUaClientInfo(*client);
    if (request->getDownloadParams() != nullptr)
      download.setDownloadParams(*request->getDownloadParams());
    download.setFrConfig(release);
    download.setApplianceOSInfoList(appliance);
    UpdatePatches::SelfPatchingReq order;
    order.setOperation(*request);
    order.setDownloadRequest(download);

    m_evDebug.DebugLvl(kTag, 1, job, "Sending self patching request to client");
    std::string xml;
    if (order.serialize(xml, false) != 0) {
      m_evDebug.DebugLvl(kTag, 1, job, "Failed to serialize SelfPatchingReq");
      fail(kStatusNone);
      break;
    }
    std::string masked;
    if (KwMessageTextForLog(order, masked))
      m_evDebug.DebugLvl(kTag, 1, job, "SelfPatchingReq xml [%s]", masked.c_str());
    if (!SendRequestToCC(&order)) {
      m_evDebug.DebugLvl(kTag, 0, job, "Failed to send self patching request to client");
      fail(kStatusNone);
      break;
    }
  } while (false);

  freeXMLReceiveData();
  if (m_bJobQuit)
    m_evDebug.DebugLvl(kTag, 1, job, "Quit Flag Set. Stopped processing the client %s",
                       mangled.c_str());
  if (!ok) {
    if (status == kStatusNone)
      status = operationType == 1   ? kEventUpgradeFailed
               : operationType == 5 ? kEventReinstallFailed
                                    : kEventInstallFailed;
    fnKwUpdateDBJMStatusNew(jobId, operationType, status, 0, clientId, clientName, m_szLastError, 1,
                            KWPI_Focus::getFocus(), false);
  }
  return ok;
}
