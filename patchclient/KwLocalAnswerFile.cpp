// The local answer file and installer launch of a machine that patches
// itself: the software was downloaded here, so no software-cache host pushes
// an answer file. CreateAnswerFileAndLaunchInstaller writes this machine's
// answer file (and the one of a standby Mainhost when the request carries
// it) from the client setup in the request into <install home>/PushInstall,
// then starts the installer exactly as for a pushed install
// (LaunchInstaller, KwInstallerLaunch.cpp) through a second worker object
// built for the target.
//
// The answer file is named after the worker's client name by the rule of all
// answer files (KwAnswerFileName.h); a name that is not one safe file name is
// refused and nothing is written. Answer files hold the installer's
// parameters: they are written mode 0600, to a temporary file that is then
// renamed, so that a reader never sees half a file.
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMainhostPeers.h"
#include "patchclient/KwAnswerFileName.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwMakeUnique.h"

namespace {

const char kTag[] = "CreateAnswerFileAndLaunchInstaller";
const char kStandbyAnswerFile[] = "standbyMH-input.xml";
const int kOpUpgrade = 1;
const int kOpReinstall = 5;

// Adjusts the client setup of the request for the installer: an upgrade or a
// reinstall names no packages (an upgrade of a UNIX client keeps them); any
// other operation carries the kinds of sync files that failed.
void AdjustClientSetup(UpdatePatches::PerformOperationOnRemoteClient& request,
                       KWInstallManager::ClientSetup& setup, int failedSyncKinds, EvDebug& log,
                       long long job) {
  const int operationType =
      request.isSetOperationType() ? static_cast<int>(request.getOperationType()) : 0;
  if (operationType == kOpUpgrade || operationType == kOpReinstall) {
    UpdatePatches::RemClientInfo* target =
        request.isSetRemClientInfo() ? request.getRemClientInfo() : nullptr;
    const int osId =
        target != nullptr && target->isSetOsId() ? static_cast<int>(target->getOsId()) : 0;
    if (operationType == kOpReinstall || !IsUnix(osId)) {
      KWInstallManager::ClientsComposition* first =
          setup.isSetClientsComposition() ? setup.getClientsCompositionAt(0) : nullptr;
      if (first != nullptr && first->isSetComponents())
        first->getComponents()->makePackages()->clear();
    }
  } else if (failedSyncKinds > 0) {
    KWInstallManager::InstallState* state =
        setup.isSetInstallState() ? setup.getInstallState() : setup.makeInstallState();
    int64_t old = state->isSetUpdateStatusBits() ? state->getUpdateStatusBits() : 0;
    state->setUpdateStatusBits(old | static_cast<int64_t>(failedSyncKinds));
    log.DebugLvl(kTag, 0, job, "Third party patching status = %lu",
                 static_cast<unsigned long>(state->getUpdateStatusBits()));
  }
}

// Writes text to the file path names (below home, the install home held;
// held the error of taking hold of it) atomically (mode), from the handle of
// its folder reached from home (a link inside it followed, one leading out
// refused). False with errno set.
bool WriteAnswerAtomic(const kwfolder::Folder& home, const CTqError& held, const std::string& path,
                       const std::string& text, mode_t mode) {
  kwfolder::Folder folder;
  std::string name;
  CTqError error = held;
  if (error.IsSuccess()) error = kwfolder::Reach(home, path, kwfolder::kParent, folder, &name);
  if (error.IsSuccess()) error = folder.WriteAtomic(name, text, mode);
  errno = kwfolder::Errno(error);
  return error.IsSuccess();
}

}  // namespace

bool CKwPatchesUpdateDBClient::writeClientAnswerFile(KWInstallManager::ClientSetup* setup,
                                                     const std::string& answerPath,
                                                     const CTqError& homeHeld, long long job) {
  std::string text;
  if (setup == nullptr || setup->serialize(text, false) != 0) {
    m_evDebug.DebugLvl(kTag, 1, job,
                       "Failed to serialize KWInstallManager::ClientSetUp for client [%s]",
                       m_strClientName.c_str());
    setLastError("Failed to serialize KWInstallManager::ClientSetUp for client [%s]",
                 m_strClientName.c_str());
    return false;
  }
  if (!WriteAnswerAtomic(m_installHome, homeHeld, answerPath, text, 0600)) {
    m_evDebug.DebugLvl(kTag, 1, job,
                       "Failed to create ans file [%s] for Install/Upgrade job "
                       "for client [%s]",
                       answerPath.c_str(), m_strClientName.c_str());
    setLastError(
        "Failed to create ans file [%s] for Install/Upgrade job for "
        "client [%s]",
        answerPath.c_str(), m_strClientName.c_str());
    return false;
  }
  m_evDebug.DebugLvl(kTag, 1, job, "Successfully created answer file");
  return true;
}

bool CKwPatchesUpdateDBClient::writeStandbyAnswerFile(
    UpdatePatches::PerformOperationOnRemoteClient& request, const std::string& folder,
    const CTqError& homeHeld, long long job) {
  UpdatePatches::PerformOperationOnRemoteClient* standby =
      request.isSetRelatedOperations() ? request.getRelatedOperationsAt(0) : nullptr;
  if (standby == nullptr) return true;
  std::string standbyText;
  KWInstallManager::ClientSetup* standbySetup =
      standby->isSetClientSetup() ? standby->getClientSetup() : nullptr;
  if (standbySetup == nullptr || standbySetup->serialize(standbyText, false) != 0) {
    m_evDebug.DebugLvl(kTag, 1, job, "Failed to serialize standClientSetup for client [%s]",
                       m_strClientName.c_str());
    setLastError("Failed to serialize standClientSetup for client [%s]", m_strClientName.c_str());
    return false;
  }
  const std::string standbyPath = folder + kStandbyAnswerFile;
  if (!WriteAnswerAtomic(m_installHome, homeHeld, standbyPath, standbyText, 0600)) {
    int error = errno;
    m_evDebug.DebugLvl(kTag, 0, job,
                       "Failed to create ans file [%s] with errno [%d] for "
                       "Install/Upgrade job ",
                       standbyPath.c_str(), error);
    setLastError("Failed to create ans file [%s] for Install/Upgrade job ", standbyPath.c_str());
    return false;
  }
  m_evDebug.DebugLvl(kTag, 1, job, "Successfully created standby-mh answer file");
  return true;
}

bool CKwPatchesUpdateDBClient::launchInstallerOnThisMachine(
    KWPlatformInfo& platform, UpdatePatches::PerformOperationOnRemoteClient& request,
    long long job) {
  // The launch: this machine's names and type, the job id, kind 1.
  std::string localHost;
  platform.getClientHostName(platform.getPhysicalMachine().c_str(), localHost);
  if (int type = kwmh::LocalPlatformType(platform)) m_localPlatformType = type;
  if (request.isSetJobId() && request.getJobId() >= 1)
    m_jobId = static_cast<unsigned long long>(request.getJobId());
  else
    m_evDebug.DebugLvl(kTag, 1, job,
                       "Warning: JobId is not set in PerformOperationOnRemoteClient request");
  request.setKind(1);
  UpdatePatches::RemClientInfo* target =
      request.isSetRemClientInfo() ? request.getRemClientInfo() : nullptr;
  const std::string targetName =
      target != nullptr && target->isSetMangledName() ? target->getMangledName() : std::string();

  std::unique_ptr<CKwPatchesUpdateDBClient> launcher =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          KWPI_Focus::getFocus().c_str(), localHost.c_str(), m_localPlatformType,
          targetName.c_str(), 4, nullptr, 0, nullptr, static_cast<unsigned long>(m_jobId), true);
  if (launcher == nullptr) return failWithLastError(kTag, 0, job, "Failed to allocate memory");

  // The launcher works in the install home this worker holds, passed down
  // (where the answer files were written), not in one its name gives now.
  if (m_installHome &&
      m_installHome.Child(std::string(), kwfolder::kNone, launcher->m_installHome).IsSuccess())
    KwSetText(launcher->m_szInstallHome, "%s", m_szInstallHome);
  // The caller reports the outcome to the job manager.
  launcher->m_reportLaunchFailure = false;
  m_evDebug.DebugLvl(kTag, 1, static_cast<long long>(m_jobId), "### Launching installer");
  bool launched = launcher->LaunchInstaller(&request);
  if (!launched) setLastError("%s", launcher->GetErrorMsg());
  return launched;
}

bool CKwPatchesUpdateDBClient::CreateAnswerFileAndLaunchInstaller(
    UpdatePatches::PerformOperationOnRemoteClient* request) {
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr)
    return failWithLastError(kTag, 0, job, "No request to create the answer file for");

  // 1. The install home.
  KWPlatformInfo platform;
  std::string home;
  if (platform.getString("Base", "dVESPERAHOME", &home) != 1 || home.empty())
    return failWithLastError(kTag, 1, job, "Failed to get Orvanta Home for client");

  // The answer file's name must be one safe component.
  std::string answerName;
  if (!MakeAnswerFileName(m_strClientName, answerName))
    return failWithLastError(kTag, 0, job, "Client name [%s] cannot name an answer file",
                             m_strClientName.c_str());

  // 2. Adjust the client setup.
  KWInstallManager::ClientSetup* setup =
      request->isSetClientSetup() ? request->getClientSetup() : nullptr;
  if (setup != nullptr) AdjustClientSetup(*request, *setup, m_failedSyncKinds, m_evDebug, job);

  // 3. The answer folder.
  const std::string folder = home + "/" + "PushInstall" + "/";
  // Made (with its missing parents) below the install home the worker holds
  // (taken where its setting was read; made along its path when missing);
  // the answer files are written in it as their writer reaches it.
  const CTqError held = HoldInstallHome(home, kwfolder::kMake);
  kwfolder::Folder made;
  if (held.IsSuccess()) kwfolder::Reach(m_installHome, "PushInstall", kwfolder::kMake, made);

  // 4, 5. The answer file. 6. The standby Mainhost's answer file.
  if (!writeClientAnswerFile(setup, folder + answerName, held, job)) return false;
  if (!writeStandbyAnswerFile(*request, folder, held, job)) return false;

  // 7, 8. The launch through a worker built for the target.
  return launchInstallerOnThisMachine(platform, *request, job);
}
