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
#include "patchclient/KwMainhostPeers.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KWPlatformInfo.h"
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
  if (worker.m_pNetwork == nullptr) return false;
  UpdatePatches::GenericResponse reply;
  reply.setErrorCode(code);
  CTqError error = worker.m_pNetwork->SendXMLMessage(&reply, 0, -1);
  if (error.IsError()) {
    worker.m_evDebug.Error("PushAndInstallAdditionalPkg", failureFormat, error.GetErrorCode(),
                           error.AsString().c_str());
    return false;
  }
  return true;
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
  std::unique_ptr<CKwPatchesUpdateDBClient> client(new (std::nothrow) CKwPatchesUpdateDBClient(
      instance.c_str(), localHost.c_str(), m_localPlatformType, clientName.c_str(), 4, nullptr, 0,
      nullptr, static_cast<uint32_t>(request.getJobId()), true));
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
  const char* tag = "[CopyAddPkgs]";
  if (request == nullptr) return false;
  const long long job = static_cast<long long>(m_jobId);
  const std::string mangled = request->getClientName();
  std::string hostName;
  std::string clientName;
  int number1 = 0;
  int number2 = 0;
  DemangleHostName(mangled.c_str(), hostName, clientName, number1, number2);

  setupSendData();
  setupReceiveData();
  m_msgFamilyBase = 0x3c000000;
  SetDefaultEntryDLLAndLib();
  if (m_pNetwork != nullptr && m_pNetwork->IsConnectionGood()) disconnect();
  dropSession();
  if (!startOwnSession()) {
    m_evDebug.Error(tag, "Failed to allocate memory");
    return false;
  }
  m_pNetwork->SetDataCompression(false);
  if (!messageInitialized()) return false;

  std::string source = request->getSourceFolder();
  std::string destination = request->getDestinationFolder();
  m_evDebug.DebugLvl(tag, 1, job, "**********Installing Additional Packages on client [%s]",
                     LoggedText(mangled));

  int status = 0;
  m_szLastError[0] = '\0';
  std::vector<std::string> names;
  if (CNObjectList* packages = request->getPackages())
    for (const auto& package : *packages)
      names.push_back(package->getstring(UpdatePatches::AdditionalPackageInfo::kFieldName));

  // What the request names must stay inside this machine's cache and reach
  // a plain place on the client.
  std::string resolved;
  std::string why;
  if (KwHasControlCharacter(source) || !IsPathUnderSoftwareCacheRoot(source, &resolved, &why)) {
    KwSetText(m_szLastError, "Source folder [%s] is not in the software cache: %s",
              LoggedText(source),
              KwHasControlCharacter(source) ? "it holds a control character" : why.c_str());
    status = kEventMissing;
  } else {
    source = resolved;
  }
  if (status == 0) {
    for (const std::string& name : names) {
      if (!kwsafe::IsSafeName(name)) {
        KwSetText(m_szLastError, "Package [%s] is not a single folder name", LoggedText(name));
        status = kEventMissing;
        break;
      }
    }
  }
  if (status == 0 &&
      (destination.empty() || destination[0] != '/' || KwHasControlCharacter(destination) ||
       kwsafe::HasParentComponent(destination))) {
    KwSetText(m_szLastError, "Destination folder [%s] is not an absolute path without \"..\"",
              LoggedText(destination));
    status = kEventCopyFailed;
  }
  if (status != 0) m_evDebug.ErrorJob(tag, job, "%s", m_szLastError);

  if (status == 0 && !m_pNetwork->IsConnected() && !dllConnect()) {
    KwSetText(m_szLastError, "Failed to connect to client [%s]", hostName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    status = kEventConnectFailed;
  }
  struct stat st;
  if (status == 0 && ::stat(source.c_str(), &st) != 0) {
    KwSetText(m_szLastError, "[%s] is missing from software cache.Populate cache and resubmit job",
              source.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    status = kEventMissing;
  }
  for (size_t i = 0; status == 0 && i < names.size(); ++i) {
    std::string from = source + "/" + names[i];
    std::string to = destination + "/" + names[i];
    if (::stat(from.c_str(), &st) != 0) {
      KwSetText(m_szLastError,
                "[%s] is missing from software cache.Populate cache and resubmit job",
                from.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      status = kEventMissing;
      break;
    }
    std::vector<PInfo*> none;
    bool flag = true;
    if (!CopyAllPatchFilesUnix(&from[0], &to[0], nullptr, none, flag, nullptr, true, nullptr,
                               nullptr, false, nullptr, true)) {
      KwSetText(m_szLastError, "Failed to transfer packages to client [%s]", hostName.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      status = kEventCopyFailed;
    }
  }
  bool result = false;
  if (status == 0) {
    InstallAdditionalPackage forward(*request);
    forward.setKind(1);
    bool sent = networkOperationsXML(forward);
    if (!sent) {
      KwSetText(m_szLastError, "Failed to launch installer on client [%s]", hostName.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      status = kEventForwardFailed;
    } else {
      m_evDebug.DebugLvl(tag, 1, job,
                         "Successfully sent request to launch installer on remote client.");
      status = kEventLaunched;
      result = true;
    }
  }
  freeXMLReceiveData();
  fnKwUpdateDBJMStatusNew(static_cast<int>(static_cast<uint32_t>(m_jobId)), kJobTypeInstall, status,
                          0, static_cast<int>(request->getClientId()), clientName, m_szLastError, 1,
                          KWPI_Focus::getFocus(), false);
  return result;
}

bool CKwPatchesUpdateDBClient::LaunchAddPkgInstaller(InstallAdditionalPackage* /*request*/) {
  return true;
}

bool CKwPatchesUpdateDBClient::LaunchProcess(InstallAdditionalPackage* /*request*/,
                                             int* /*status*/) {
  return true;
}
