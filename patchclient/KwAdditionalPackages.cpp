// Additional packages (UpdatePatches::InstallAdditionalPackage):
//  - kind 0, on the machine that holds the software cache: the listed
//    package folders are copied to the client and the request is forwarded to
//    it with kind 1; the outcome goes to the job manager;
//  - kind 1, on the client: the additional-package installer (nothing to run
//    on this platform);
//  - kind 2, on the client: a requested process (nothing to run either).
//
// Kind 0 is the Mainhost's request alone (the request table gates it). What
// it copies stays inside this machine's software cache: the source folder
// must lie under the software-cache root (links resolved), every package
// name is one folder name, and the destination on the client is an absolute
// path without "..". A request that breaks one of these copies nothing and
// is reported as failed.
#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/KwMainhostPeers.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"

namespace {

using UpdatePatches::InstallAdditionalPackage;

const int kEventLaunched = 0x44000099;
const int kEventConnectFailed = 0x440000e0;
const int kEventMissing = 0x4400011d;
const int kEventCopyFailed = 0x440000a6;
const int kEventForwardFailed = 0x4400009a;
const int kJobTypeInstall = 3;

// A text of the request for a log line: "<invalid>" when it holds a
// control character.
const char* LoggedText(const std::string& text) {
  return KwHasControlCharacter(text) ? "<invalid>" : text.c_str();
}

bool SendStatus(CKwPatchesUpdateDBClient& worker, int64_t code, const char* failureFormat) {
  if (worker.Network() == nullptr) return false;
  UpdatePatches::GenericResponse reply;
  reply.setErrorCode(code);
  CTqError error = worker.Network()->SendXMLMessage(&reply, 0, -1);
  if (error.IsError()) {
    worker.Log().Error("PushAndInstallAdditionalPkg", failureFormat, error.GetErrorCode(),
                       error.AsString().c_str());
    return false;
  }
  return true;
}

const char kCopyTag[] = "[CopyAddPkgs]";

// Opens a session of the worker's own for the legacy family, dropping the
// one it had; false when it cannot be opened or its messages set up.
bool OpenAddPkgSession(CKwPatchesUpdateDBClient& worker) {
  worker.setupSendData();
  worker.setupReceiveData();
  worker.SetMessageFamily(0x3c000000);
  worker.SetDefaultEntryDLLAndLib();
  if (worker.Network() != nullptr && worker.Network()->IsConnectionGood()) worker.disconnect();
  worker.dropSession();
  if (!worker.startOwnSession()) {
    worker.Log().Error(kCopyTag, "Failed to allocate memory");
    return false;
  }
  worker.Network()->SetDataCompression(false);
  return worker.messageInitialized();
}

// The folder names of the request's packages, in order.
std::vector<std::string> PackageNamesOf(InstallAdditionalPackage& request) {
  std::vector<std::string> names;
  if (CNObjectList* packages = request.getPackages())
    for (const auto& package : *packages)
      names.push_back(package->getstring(UpdatePatches::AdditionalPackageInfo::kFieldName));
  return names;
}

// Checks what the request names: the source inside this machine's cache
// (source becomes its resolved path), each package one folder name, the
// destination a plain absolute path. The source is turned once, here, below
// the cache root the worker holds (taken once, where the worker read its
// setting; never what stands at the root's name), and its folder reached
// from that root at once (sourceReached: the error of that reach): the copy
// works from that folder, never from the source's name again. 0, else the
// failure event (logged, last error set).
int CheckAddPkgPlaces(CKwPatchesUpdateDBClient& worker, std::string& source,
                      const std::vector<std::string>& names, const std::string& destination,
                      kwfolder::Folder& sourceFolder, CTqError& sourceReached) {
  int status = 0;
  kwhost::Turned turned;
  std::string why;
  if (KwHasControlCharacter(source) ||
      !IsPathUnderHeldRoot(worker.SoftwareCacheRoot(), source, turned, &why)) {
    worker.setLastError(
        "Source folder [%s] is not in the software cache: %s", LoggedText(source),
        KwHasControlCharacter(source) ? "it holds a control character" : why.c_str());
    status = kEventMissing;
  } else {
    source = turned.resolved;
    sourceReached = ReachTurned(turned, kwfolder::kNone, sourceFolder);
    KwPathGatePassed(turned.resolved);
  }
  if (status == 0) {
    for (const std::string& name : names) {
      if (!kwsafe::IsSafeName(name)) {
        worker.setLastError("Package [%s] is not a single folder name", LoggedText(name));
        status = kEventMissing;
        break;
      }
    }
  }
  if (status == 0 &&
      (destination.empty() || destination[0] != '/' || KwHasControlCharacter(destination) ||
       kwsafe::HasParentComponent(destination))) {
    worker.setLastError("Destination folder [%s] is not an absolute path without \"..\"",
                        LoggedText(destination));
    status = kEventCopyFailed;
  }
  if (status != 0)
    worker.Log().ErrorJob(kCopyTag, static_cast<long long>(worker.JobId()), "%s",
                          worker.GetErrorMsg());
  return status;
}

// Connects to the client unless the session is connected; 0, else the
// failure event (logged, last error set).
int ConnectForAddPkgs(CKwPatchesUpdateDBClient& worker, const std::string& hostName) {
  if (worker.Network()->IsConnected() || worker.dllConnect()) return 0;
  worker.setLastError("Failed to connect to client [%s]", hostName.c_str());
  worker.Log().DebugLvl(kCopyTag, 0, static_cast<long long>(worker.JobId()), "%s",
                        worker.GetErrorMsg());
  return kEventConnectFailed;
}

// A folder that the software cache lacks: logged, last error set; the
// failure event.
int ReportMissingFromCache(CKwPatchesUpdateDBClient& worker, const std::string& path) {
  worker.setLastError("[%s] is missing from software cache.Populate cache and resubmit job",
                      path.c_str());
  worker.Log().DebugLvl(kCopyTag, 0, static_cast<long long>(worker.JobId()), "%s",
                        worker.GetErrorMsg());
  return kEventMissing;
}

// Copies each package folder from the cache's source folder to the
// destination on the client; 0, else the failure event (logged, last error
// set) of the first folder that is missing or fails.
int CopyPackageFolders(CKwPatchesUpdateDBClient& worker, const std::string& source,
                       const kwfolder::Folder& sourceFolder, const CTqError& sourceReached,
                       const std::string& destination, const std::vector<std::string>& names,
                       const std::string& hostName) {
  // The request's source folder, reached by its gate from the cache root
  // the gate held (sourceReached: the error of that reach); each package
  // folder is looked for from its handle.
  if (sourceReached.IsError()) return ReportMissingFromCache(worker, source);
  for (const std::string& name : names) {
    std::string from = source + "/" + name;
    std::string to = destination + "/" + name;
    kwfolder::Folder package;
    if (sourceFolder.Child(name, kwfolder::kNone, package).IsError())
      return ReportMissingFromCache(worker, from);
    std::vector<PInfo*> none;
    bool flag = true;
    // Sent from the package folder held, never looked up by its path again.
    if (!worker.CopyAllPatchFilesFrom(CTqError(), package, package.Path().c_str(), &to[0], nullptr,
                                      none, flag, true, nullptr, nullptr, false, nullptr, true)) {
      worker.setLastError("Failed to transfer packages to client [%s]", hostName.c_str());
      worker.Log().DebugLvl(kCopyTag, 0, static_cast<long long>(worker.JobId()), "%s",
                            worker.GetErrorMsg());
      return kEventCopyFailed;
    }
  }
  return 0;
}

// Forwards the request to the client with kind 1 to launch the installer
// there; kEventLaunched when sent, else the failure event (logged, last
// error set).
int ForwardInstallToClient(CKwPatchesUpdateDBClient& worker, InstallAdditionalPackage& request,
                           const std::string& hostName) {
  const long long job = static_cast<long long>(worker.JobId());
  InstallAdditionalPackage forward(request);
  forward.setKind(1);
  if (!worker.networkOperationsXML(forward)) {
    worker.setLastError("Failed to launch installer on client [%s]", hostName.c_str());
    worker.Log().DebugLvl(kCopyTag, 0, job, "%s", worker.GetErrorMsg());
    return kEventForwardFailed;
  }
  worker.Log().DebugLvl(kCopyTag, 1, job,
                        "Successfully sent request to launch installer on remote client.");
  return kEventLaunched;
}

}  // namespace

bool CKwPatchesUpdateDBClient::PushAndInstallAdditionalPkg() {
  const char* tag = "PushAndInstallAdditionalPkg";
  if (m_pRequestMsg == nullptr || m_pRequestMsg->getTagID() != InstallAdditionalPackage::kTag) {
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId),
                       "Failed to extract install object from the request");
    return false;
  }
  InstallAdditionalPackage request(*m_pRequestMsg);
  const int32_t operationType =
      request.isSetOperationType() ? static_cast<int32_t>(request.getOperationType()) : 0;
  const int32_t kind = static_cast<int32_t>(request.getKind());

  const char* ackFailure = "Failed in sending XML message with error [%d:%s]";
  if (kind != 2 && operationType != 4) SendStatus(*this, 0, ackFailure);

  const std::string instance = KWPI_Focus::getFocus();
  KWPlatformInfo platform;
  std::string localHost;
  platform.getClientHostName(platform.getPhysicalMachine().c_str(), localHost);
  if (localHost.size() > KW_TEXT_BUFFER_SIZE - 1) localHost.resize(KW_TEXT_BUFFER_SIZE - 1);
  if (int type = kwmh::LocalPlatformType(platform)) m_localPlatformType = type;

  if (request.isSetJobId())
    m_jobId = static_cast<uint32_t>(request.getJobId());
  else
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "Warning job id is not set");

  const std::string clientName = request.getClientName();
  std::unique_ptr<CKwPatchesUpdateDBClient> client =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          instance.c_str(), localHost.c_str(), m_localPlatformType, clientName.c_str(), 4, nullptr,
          0, nullptr, static_cast<uint32_t>(request.getJobId()), true);
  if (client == nullptr) {
    m_evDebug.Error(tag, "Failed to allocate memory");
    return true;
  }

  switch (kind) {
    case 0:
      if (!client->CopyAddPkgs(&request))
        m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId),
                           "Failed to copy additional packages to client [%s]",
                           LoggedText(clientName));
      break;
    case 1:
      LaunchAddPkgInstaller(&request);
      if (operationType == 4) SendStatus(*this, 0, ackFailure);
      break;
    case 2: {
      int status = 0;
      LaunchProcess(&request, &status);
      SendStatus(*this, status,
                 "Failed in sending xml message related to status of launching process with "
                 "error [%d:%s]");
      break;
    }
    default:
      break;
  }
  return true;
}

bool CKwPatchesUpdateDBClient::CopyAddPkgs(InstallAdditionalPackage* request) {
  if (request == nullptr) return false;
  const long long job = static_cast<long long>(m_jobId);
  const std::string mangled = request->getClientName();
  std::string hostName;
  std::string clientName;
  int number1 = 0;
  int number2 = 0;
  DemangleHostName(mangled.c_str(), hostName, clientName, number1, number2);
  if (!OpenAddPkgSession(*this)) return false;

  std::string source = request->getSourceFolder();
  std::string destination = request->getDestinationFolder();
  m_evDebug.DebugLvl(kCopyTag, 1, job, "**********Installing Additional Packages on client [%s]",
                     LoggedText(mangled));
  m_szLastError[0] = '\0';
  const std::vector<std::string> names = PackageNamesOf(*request);

  kwfolder::Folder sourceFolder;
  CTqError sourceReached;
  int status = CheckAddPkgPlaces(*this, source, names, destination, sourceFolder, sourceReached);
  if (status == 0) status = ConnectForAddPkgs(*this, hostName);
  if (status == 0)
    status = CopyPackageFolders(*this, source, sourceFolder, sourceReached, destination, names,
                                hostName);
  if (status == 0) status = ForwardInstallToClient(*this, *request, hostName);
  freeXMLReceiveData();
  fnKwUpdateDBJMStatusNew(static_cast<int>(static_cast<uint32_t>(m_jobId)), kJobTypeInstall, status,
                          0, static_cast<int>(request->getClientId()), clientName, m_szLastError, 1,
                          KWPI_Focus::getFocus(), false);
  return status == kEventLaunched;
}

bool CKwPatchesUpdateDBClient::LaunchAddPkgInstaller(InstallAdditionalPackage* /*request*/) {
  return true;
}

bool CKwPatchesUpdateDBClient::LaunchProcess(InstallAdditionalPackage* /*request*/,
                                             int* /*status*/) {
  return true;
}
