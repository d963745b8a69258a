// The package-support precheck of a push: before packages are copied to a
// UNIX client of release 16 or later for a package install, the packages that
// need it are first accepted by the client itself.
//
// CheckPackagesSupportedForInstallJob picks the selected packages that need a
// check (five package ids; 1139 also needs the two storage-pool scripts),
// copies the scripts and the "detect" tool from the software cache to the
// folder on the client that receives the packages, asks the client to run
// its check (UpdatePatches::CheckPackagesSupportOnRemoteClient, answered by
// ProcessPackageSupportCheckRequest on the client) and turns a refusal into
// the job-manager event that the push reports: 0 lets the push go on. The
// copies run on the worker's own session; the question travels on a worker
// of its own (CheckIfPackagesSupportedOnRemoteClient, KwPreCopyChecks.cpp).
//
// The tools of one check go to a folder of that check alone below the
// receiving folder (kPrecheckFolderPrefix + job + a random part), and the
// question names that folder: the client runs detect there and removes the
// folder after the run, so checks that run at the same time for one client
// never run, or delete, each other's tools. When this host is the client
// itself nothing is copied but the storage-pool scripts, which go beside the
// client's own detect in the receiving folder.
#include <cstdint>
#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwMessages.h"

namespace {

const char kTag[] = "CheckPackagesSupportedForInstallJob";
const int kEventCopyFailed = 0x440000a6;
const int kEventCheckFailed = 0x44000207;
const int kStoragePoolPackage = 1139;
// Packages that the client must accept before a push installs them.
const int kCheckedPackages[] = {1139, 1306, 1155, 1156, 1121};

bool NeedsCheck(int id) {
  for (int checked : kCheckedPackages)
    if (checked == id) return true;
  return false;
}

// The name of a new folder of one check: the prefix, the job id and a random
// part.
std::string PrecheckFolderName(long long job) {
  std::random_device random;
  char text[64];
  std::snprintf(text, sizeof(text), "%s%lld-%08x%08x", kPrecheckFolderPrefix, job,
                static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  return text;
}

}  // namespace

int CKwPatchesUpdateDBClient::CheckPackagesSupportedForInstallJob(
    UpdatePatches::PerformOperationOnRemoteClient* request, std::vector<int>& packageIds) {
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return 0;
  UpdatePatches::RemClientInfo* target =
      request->isSetRemClientInfo() ? request->getRemClientInfo() : nullptr;
  UpdatePatches::RemClientInfo* source =
      request->isSetSourceClientInfo() ? request->getSourceClientInfo() : nullptr;

  // 1. Only a push (kind 0) of packages (type 3) to a UNIX client of release
  // 16 or later is checked.
  const int64_t release =
      target != nullptr && target->isSetReleaseId() ? target->getReleaseId() : 0;
  const int64_t operation = request->isSetOperationType() ? request->getOperationType() : -1;
  const int64_t kind = request->isSetKind() ? request->getKind() : -1;
  const int osId =
      target != nullptr && target->isSetOsId() ? static_cast<int>(target->getOsId()) : 0;
  if (release <= 15 || operation != 3 || kind != 0 || !IsUnix(osId)) return 0;

  // 2. The folders as sent.
  const std::string clientName = target->isSetMangledName() ? target->getMangledName() : "";
  std::string sourceFolder =
      source != nullptr && source->isSetCachePath() ? source->getCachePath() : std::string();
  std::string targetFolder = target->isSetCachePath() ? target->getCachePath() : std::string();
  UnixPath(targetFolder);
  const int64_t sourceId =
      source != nullptr && source->isSetClientId() ? source->getClientId() : -1;
  const int64_t targetId = target->isSetClientId() ? target->getClientId() : -2;
  const bool sameMachine = sourceId == targetId;
  // The folder of this check on the client (see above).
  const std::string checkFolder =
      sameMachine ? targetFolder : targetFolder + "/" + PrecheckFolderName(job);

  auto stop = [&](int defaultStatus) { return m_copyStatus != 0 ? m_copyStatus : defaultStatus; };

  // 3. The check list, and the storage-pool scripts.
  std::vector<uint64_t> checkList;
  for (int id : packageIds) {
    if (!NeedsCheck(id)) continue;
    checkList.push_back(static_cast<uint64_t>(id));
    if (id != kStoragePoolPackage) continue;
    std::string scripts =
        sourceFolder + "\\" + "linux-x8664" + "/" + "linux-glibc2.3-x86_64" + "/" + "BinaryPayLoad";
    UnixPath(scripts);
    m_evDebug.DebugLvl(kTag, 2, job,
                       "Starting transfer of script files [GlusterCommon.sh and "
                       "GlusterPreReqCheck.sh] from %s to %s required to check if storage "
                       "pool is "
                       "supported on client [%s]",
                       scripts.c_str(), checkFolder.c_str(), clientName.c_str());
    long copyError = 0;
    if (!CopylooseFiles(scripts.c_str(), checkFolder.c_str(),
                        {"GlusterCommon.sh", "GlusterPreReqCheck.sh"}, nullptr, nullptr, true, osId,
                        &copyError, nullptr)) {
      KwSetText(m_szLastError,
                "Failed to transfer scripts [GlusterCommon.sh and "
                "GlusterPreReqCheck.sh] with "
                "error [%lu] to client [%s]",
                static_cast<unsigned long>(copyError), clientName.c_str());
      m_evDebug.DebugLvl(kTag, 0, job, "%s", m_szLastError);
      return stop(kEventCopyFailed);
    }
  }

  // 4. Nothing to check.
  if (checkList.empty()) {
    m_evDebug.DebugLvl(kTag, 2, job,
                       "No precheck required to verify if any packages selectd "
                       "for install are "
                       "supported on client [%s]",
                       clientName.c_str());
    return 0;
  }

  // 5.
  std::string ids;
  for (uint64_t id : checkList) ids += std::to_string(id) + " ";
  m_evDebug.DebugLvl(kTag, 1, job,
                     "Package ID's list to check for support on remote Client [%s] is [%s]",
                     clientName.c_str(), ids.c_str());

  // 6. The detect tool, unless this host is the client itself.
  if (sameMachine) {
    m_evDebug.DebugLvl(kTag, 2, job,
                       "Software cache agent and client are same, not copying "
                       "support and detect "
                       "script");
  } else {
    m_evDebug.DebugLvl(kTag, 2, job,
                       "Starting transfer of common script files like detect from %s to %s",
                       sourceFolder.c_str(), checkFolder.c_str());
    long copyError = 0;
    if (!CopylooseFiles(sourceFolder.c_str(), checkFolder.c_str(), {"detect"}, nullptr, nullptr,
                        true, osId, &copyError, nullptr)) {
      m_evDebug.DebugLvl(kTag, 0, job,
                         "Failed to transfer common script files like detect with error [%lu] "
                         "required to check if packages is suported before installing",
                         static_cast<unsigned long>(copyError));
      KwSetText(m_szLastError,
                "Failed to transfer support and detect scripts with error "
                "[%lu] required to check "
                "if packages is suported before installing",
                static_cast<unsigned long>(copyError));
      return stop(kEventCopyFailed);
    }
  }

  // 7. The question.
  UpdatePatches::CheckPackagesSupportOnRemoteClient question;
  if (request->isSetJobId()) question.setJobId(request->getJobId());
  question.setTargetClient(*target);
  question.getTargetClient()->setCachePath(checkFolder);
  if (source != nullptr) question.setSourceClient(*source);
  std::vector<int64_t>* list = question.makePackageIds();
  for (uint64_t id : checkList) list->push_back(static_cast<int64_t>(id));
  UpdatePatches::CheckPackagesSupportOnRemoteClient answer;

  // 8. The answer.
  if (!CheckIfPackagesSupportedOnRemoteClient(&question, &answer)) {
    KwSetText(m_szLastError,
              "Client [%s] failed to process request to check if packages "
              "selected for install "
              "are supportd on it",
              clientName.c_str());
    m_evDebug.DebugLvl(kTag, 1, job, "%s", m_szLastError);
    return stop(kEventCheckFailed);
  }
  const int64_t exitCode = answer.isSetExitCode() ? answer.getExitCode() : 0;
  const std::string out = answer.isSetStdOut() ? answer.getStdOut() : std::string();
  m_evDebug.DebugLvl(kTag, 2, job,
                     "The request to check if packages are supported on client "
                     "[%s] returned with "
                     "exit code [%lu] and stdout [%s]",
                     clientName.c_str(), static_cast<unsigned long>(exitCode), out.c_str());
  if (exitCode == 0) {
    m_evDebug.DebugLvl(kTag, 1, job,
                       "All the the packages selected for install are "
                       "supported on client [%s]",
                       clientName.c_str());
    return 0;
  }
  m_evDebug.DebugLvl(kTag, 1, job,
                     "All the packages selected for install are not supported on client [%s]",
                     clientName.c_str());
  std::vector<std::string> lines;
  StringToVector(out, lines, "\n");
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    StringToVector(line, fields, "|");
    if (fields.size() < 2 || fields[1] == "0") continue;
    // A refusal without a message is logged with an empty one.
    const std::string message = fields.size() > 2 ? fields[2] : std::string();
    m_evDebug.DebugLvl(kTag, 0, job,
                       "Package with id %s is not suported on client machine [%s] with error "
                       "message [%s]",
                       fields[0].c_str(), clientName.c_str(), message.c_str());
  }
  KwSetText(m_szLastError, "Package check request on client [%s] failed with error [%s]",
            clientName.c_str(), out.c_str());
  return stop(kEventCheckFailed);
}
