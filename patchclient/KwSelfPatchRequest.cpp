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

// Collects the component ids of the request's client setup and of its first
// related operation's; false (logged) when the setup lacks its first
// composition's components or no package is named.
bool CollectPackageIds(const PerformOperationOnRemoteClient& request, EvDebug& log, long long job,
                       std::vector<int>& packageIds) {
  const KWInstallManager::ClientSetup* setup = request.getClientSetup();
  const CNObjectList* compositions = setup != nullptr ? setup->getClientsComposition() : nullptr;
  if (setup == nullptr || compositions == nullptr || compositions->empty() ||
      compositions->at<KWInstallManager::ClientsComposition>(0) == nullptr ||
      compositions->at<KWInstallManager::ClientsComposition>(0)->getComponents() == nullptr) {
    log.DebugLvl(kTag, 1, job, "Invalid installerParams in PerformOperationOnRemoteClient request");
    return false;
  }
  AppendComponentIds(setup, packageIds);
  const CNObjectList* others = request.getRelatedOperations();
  if (others != nullptr && !others->empty()) {
    const auto* other = others->at<PerformOperationOnRemoteClient>(0);
    if (other != nullptr) AppendComponentIds(other->getClientSetup(), packageIds);
  }
  if (packageIds.empty()) {
    log.DebugLvl(kTag, 1, job, "Package list is empty in PerformOperationOnRemoteClient request");
    return false;
  }
  return true;
}

// The update pack of the version to install when it names one (number 1 or
// more); null otherwise.
const UpdatePatches::UpdatePack* UpdatePackToInstall(const UpdatePatches::FullVersion& toInstall) {
  const UpdatePatches::UpdatePack* pack = toInstall.getUpdatePack();
  const bool withPack = pack != nullptr && pack->isSetPackNumber() && pack->getPackNumber() >= 1;
  return withPack ? pack : nullptr;
}

// The client's operating system as the download request names it: its id,
// the package ids, its binary set and the update pack to install.
void DescribeClientOs(const UpdatePatches::RemClientInfo& client,
                      const std::vector<int>& packageIds, EvDebug& log, long long job,
                      UpdatePatches::OSConfig& os) {
  os.setOsId(static_cast<int>(client.getOsId()));
  os.makePackageIdList();
  for (int id : packageIds) os.addPackageIdList(id);
  os.makeBinarySetIds();
  os.addBinarySetIds(static_cast<int>(client.getPathOsId()));
  if (const UpdatePatches::UpdatePack* pack = UpdatePackToInstall(*client.getTargetVersion())) {
    log.DebugLvl(kTag, 2, job, "Setting update pack number to [%d]",
                 static_cast<int>(pack->getPackNumber()));
    os.setUpdatePack(*pack);
  }
}

// Adds the loose updates of this machine's software cache that apply to the
// client (its operating system, packages and service pack) to os.
void AddLooseUpdates(const PerformOperationOnRemoteClient& request,
                     const std::vector<int>& packageIds, const UpdatePatches::SPVersion& sp,
                     uint64_t cacheJobId, EvDebug& log, long long job,
                     UpdatePatches::OSConfig& os) {
  const UpdatePatches::RemClientInfo& client = *request.getRemClientInfo();
  const int osId = static_cast<int>(client.getOsId());
  const int binarySet = static_cast<int>(client.getPathOsId());
  log.DebugLvl(kTag, 1, job, "Computing hotfixes list");
  const UpdatePatches::RemClientInfo* agent = request.getSourceClientInfo();
  std::string folder = agent != nullptr ? agent->getUpdatesCachePath() : std::string();
  if (const UpdatePatches::UpdatePack* pack = UpdatePackToInstall(*client.getTargetVersion()))
    folder += "/CU" + std::to_string(static_cast<int>(pack->getPackNumber())) + "/Updates";
  else
    folder += "/Updates";
  if (IsFolderEmpty(folder.c_str())) return;
  KWUpdateCache cache(cacheJobId, true);
  std::vector<UpdatePatches::BinaryV11> loose;
  if (!cache.GetLooseUpdatesForAkamaiDownload(folder, osId, binarySet, packageIds, VersionOf(sp),
                                              loose)) {
    log.DebugLvl(kLooseTag, 0, job, "Failed to calculate applicable updates list");
    return;
  }
  if (loose.empty()) return;
  log.DebugLvl(kLooseTag, 1, job, "Successfully set hotfixes list for osid [%d] and sp [%s]", osId,
               VersionOf(sp).ToStr(true).c_str());
  os.makeLooseUpdates();
  for (const UpdatePatches::BinaryV11& update : loose) os.addLooseUpdates(update);
}

// The appliance patches the client still has to handle: the database or the
// operating system patches its install options ask for and its install state
// does not mark as handled.
void AddApplianceToHandle(const KWInstallManager::ClientSetup& setup,
                          UpdatePatches::KWApplianceOSInfoList& appliance) {
  appliance.makeApplianceOSInfos();
  const KWInstallManager::InstallOptions* flags = setup.getInstallOptions();
  if (flags == nullptr) return;
  const KWInstallManager::InstallState* state = setup.getInstallState();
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

// The order: the incoming operation and a download request for the feature
// release with the client's operating system and the appliance patches.
void BuildOrder(PerformOperationOnRemoteClient& request, const UpdatePatches::FRConfig& release,
                const UpdatePatches::KWApplianceOSInfoList& appliance,
                UpdatePatches::SelfPatchingReq& order) {
  UpdatePatches::AkamaiDownloadReq download;
  download.setDownloadOpcode(1);
  download.setCdnJobId(static_cast<int>(request.getJobId()));
  download.setUaClientInfo(*request.getRemClientInfo());
  if (request.getDownloadParams() != nullptr)
    download.setDownloadParams(*request.getDownloadParams());
  download.setFrConfig(release);
  download.setApplianceOSInfoList(appliance);
  order.setOperation(request);
  order.setDownloadRequest(download);
}

// The failure event of an operation type when no step named one.
int GenericFailure(int operationType) {
  return operationType == 1   ? kEventUpgradeFailed
         : operationType == 5 ? kEventReinstallFailed
                              : kEventInstallFailed;
}

}  // namespace

bool CKwPatchesUpdateDBClient::sendSelfPatchingOrder(UpdatePatches::SelfPatchingReq& order,
                                                     long long job) {
  m_evDebug.DebugLvl(kTag, 1, job, "Sending self patching request to client");
  std::string xml;
  if (order.serialize(xml, false) != 0) {
    m_evDebug.DebugLvl(kTag, 1, job, "Failed to serialize SelfPatchingReq");
    return false;
  }
  KwLogMessageText(m_evDebug, kTag, 1, job, "SelfPatchingReq xml [", order, "]");
  if (!SendRequestToCC(&order)) {
    m_evDebug.DebugLvl(kTag, 0, job, "Failed to send self patching request to client");
    return false;
  }
  return true;
}

bool CKwPatchesUpdateDBClient::orderSelfPatching(PerformOperationOnRemoteClient& request,
                                                 int& status) {
  const int jobId = static_cast<int>(request.getJobId());
  const long long job = jobId;
  std::vector<int> packageIds;
  if (!CollectPackageIds(request, m_evDebug, job, packageIds)) return false;
  if (checkQuitFlagForJob(static_cast<unsigned long>(static_cast<uint32_t>(jobId)))) {
    m_bJobQuit = true;
    status = kEventQuit;
    return false;
  }
  int support = CheckPackagesSupportedForInstallJob(&request, packageIds);
  if (support != 0) {
    status = m_copyStatus != 0 ? m_copyStatus : support;
    return false;
  }
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  const UpdatePatches::FullVersion* toInstall =
      client != nullptr ? client->getTargetVersion() : nullptr;
  const UpdatePatches::SPVersion* sp = toInstall != nullptr ? toInstall->getSpVersion() : nullptr;
  if (sp == nullptr || sp->getServicePack() < 1) {
    m_evDebug.DebugLvl(kTag, 1, job,
                       "SPToBeInstalled not set in PerformOperationOnRemoteClient request");
    return false;
  }

  UpdatePatches::FRConfig release;
  release.setSpVersion(*sp);
  UpdatePatches::OSConfig os;
  DescribeClientOs(*client, packageIds, m_evDebug, job, os);
  AddLooseUpdates(request, packageIds, *sp, static_cast<uint64_t>(m_jobId), m_evDebug, job, os);
  release.makeOsConfigs();
  release.addOsConfigs(os);
  UpdatePatches::KWApplianceOSInfoList appliance;
  AddApplianceToHandle(*request.getClientSetup(), appliance);
  UpdatePatches::SelfPatchingReq order;
  BuildOrder(request, release, appliance, order);
  return sendSelfPatchingOrder(order, job);
}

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

  int status = kStatusNone;
  const bool ok = orderSelfPatching(*request, status);

  freeXMLReceiveData();
  if (m_bJobQuit)
    m_evDebug.DebugLvl(kTag, 1, job, "Quit Flag Set. Stopped processing the client %s",
                       mangled.c_str());
  if (!ok) {
    if (status == kStatusNone) status = GenericFailure(operationType);
    fnKwUpdateDBJMStatusNew(jobId, operationType, status, 0, clientId, clientName, m_szLastError, 1,
                            KWPI_Focus::getFocus(), false);
  }
  return ok;
}
