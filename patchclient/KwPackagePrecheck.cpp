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
//
// The software cache's folder that the request names is reached once, when
// the first tool is sent from it: the scripts and detect are opened below
// that folder, whatever stands at its name later.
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
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"

namespace {

const char kTag[] = "CheckPackagesSupportedForInstallJob";
const int kEventCopyFailed = 0x440000a6;
const int kEventCheckFailed = 0x44000207;
const int kStoragePoolPackage = 1139;
// The folder of the storage-pool scripts below the software cache's folder.
const char kScriptsBelowSource[] = "linux-x8664/linux-glibc2.3-x86_64/BinaryPayLoad";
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

// True for a push (kind 0) of packages (operation 3) to a UNIX client of
// release 16 or later: the only pushes that are checked.
bool IsCheckedPush(UpdatePatches::PerformOperationOnRemoteClient& request,
                   UpdatePatches::RemClientInfo* target) {
  const int64_t release =
      target != nullptr && target->isSetReleaseId() ? target->getReleaseId() : 0;
  const int64_t operation = request.isSetOperationType() ? request.getOperationType() : -1;
  const int64_t kind = request.isSetKind() ? request.getKind() : -1;
  const int osId =
      target != nullptr && target->isSetOsId() ? static_cast<int>(target->getOsId()) : 0;
  return !(release <= 15 || operation != 3 || kind != 0 || !IsUnix(osId));
}

// The places of one check, from the request as sent.
struct PrecheckPlan {
  std::string clientName;    // the client's mangled name
  std::string sourceFolder;  // the software cache's folder of the packages
  std::string checkFolder;   // the folder of this check on the client
  bool sameMachine = false;  // this host is the client itself
  int osId = 0;              // the client's operating system
};

// The folders of the check: on another machine a folder of this check alone
// below the receiving folder, on this machine the receiving folder itself.
PrecheckPlan PlanPrecheck(UpdatePatches::RemClientInfo& target,
                          UpdatePatches::RemClientInfo* source, long long job) {
  PrecheckPlan plan;
  plan.osId = target.isSetOsId() ? static_cast<int>(target.getOsId()) : 0;
  plan.clientName = target.isSetMangledName() ? target.getMangledName() : "";
  plan.sourceFolder =
      source != nullptr && source->isSetCachePath() ? source->getCachePath() : std::string();
  std::string targetFolder = target.isSetCachePath() ? target.getCachePath() : std::string();
  UnixPath(targetFolder);
  const int64_t sourceId =
      source != nullptr && source->isSetClientId() ? source->getClientId() : -1;
  const int64_t targetId = target.isSetClientId() ? target.getClientId() : -2;
  plan.sameMachine = sourceId == targetId;
  plan.checkFolder = plan.sameMachine ? targetFolder : targetFolder + "/" + PrecheckFolderName(job);
  return plan;
}

// The selected packages that need the client's check, in their order.
std::vector<uint64_t> CheckListOf(const std::vector<int>& packageIds) {
  std::vector<uint64_t> checkList;
  for (int id : packageIds)
    if (NeedsCheck(id)) checkList.push_back(static_cast<uint64_t>(id));
  return checkList;
}

// The software cache's folder of the packages as the check holds it:
// reached once, from the request's path ('/' separators, as the scripts'
// folder is named), when the first tool is sent from it (reached: how
// reaching it went).
class PrecheckSource {
 public:
  explicit PrecheckSource(const std::string& path) : m_path(path) { UnixPath(m_path); }
  const kwfolder::Folder& Folder() {
    Reach();
    return m_folder;
  }
  const CTqError& Reached() {
    Reach();
    return m_reached;
  }

 private:
  void Reach() {
    if (m_tried) return;
    m_tried = true;
    m_reached = kwhost::ReachFromOutside(m_path, kwfolder::kNone, m_folder);
  }
  std::string m_path;
  bool m_tried = false;
  kwfolder::Folder m_folder;
  CTqError m_reached;
};

// The status that stops the push: the copy's own failure event when there
// is one, else the given one.
int StopStatus(const CKwPatchesUpdateDBClient& worker, int defaultStatus) {
  return worker.CopyStatus() != 0 ? worker.CopyStatus() : defaultStatus;
}

// Copies the two storage-pool scripts from their folder below the source
// held to the check's folder; false (logged, last error set) when the copy
// fails.
bool CopyStoragePoolScripts(CKwPatchesUpdateDBClient& worker, const PrecheckPlan& plan,
                            PrecheckSource& source) {
  const long long job = static_cast<long long>(worker.JobId());
  std::string scripts = plan.sourceFolder + "\\" + "linux-x8664" + "/" + "linux-glibc2.3-x86_64" +
                        "/" + "BinaryPayLoad";
  UnixPath(scripts);
  worker.Log().DebugLvl(kTag, 2, job,
                        "Starting transfer of script files [GlusterCommon.sh and "
                        "GlusterPreReqCheck.sh] from %s to %s required to check if storage "
                        "pool is "
                        "supported on client [%s]",
                        scripts.c_str(), plan.checkFolder.c_str(), plan.clientName.c_str());
  long copyError = 0;
  kwfolder::Folder folder;
  const CTqError reached =
      source.Reached().IsError()
          ? source.Reached()
          : source.Folder().Child(kScriptsBelowSource, kwfolder::kNone, folder);
  if (worker.CopylooseFilesFrom(reached, folder, scripts, plan.checkFolder.c_str(),
                                {"GlusterCommon.sh", "GlusterPreReqCheck.sh"}, true, plan.osId,
                                &copyError, nullptr))
    return true;
  worker.setLastError(
      "Failed to transfer scripts [GlusterCommon.sh and "
      "GlusterPreReqCheck.sh] with "
      "error [%lu] to client [%s]",
      static_cast<unsigned long>(copyError), plan.clientName.c_str());
  worker.Log().DebugLvl(kTag, 0, job, "%s", worker.GetErrorMsg());
  return false;
}

// Copies the detect tool from the source held to the check's folder unless
// this host is the client itself; false (logged, last error set) when the
// copy fails.
bool CopyDetectTool(CKwPatchesUpdateDBClient& worker, const PrecheckPlan& plan,
                    PrecheckSource& source) {
  const long long job = static_cast<long long>(worker.JobId());
  if (plan.sameMachine) {
    worker.Log().DebugLvl(kTag, 2, job,
                          "Software cache agent and client are same, not copying "
                          "support and detect "
                          "script");
    return true;
  }
  worker.Log().DebugLvl(kTag, 2, job,
                        "Starting transfer of common script files like detect from %s to %s",
                        plan.sourceFolder.c_str(), plan.checkFolder.c_str());
  long copyError = 0;
  if (worker.CopylooseFilesFrom(source.Reached(), source.Folder(), plan.sourceFolder,
                                plan.checkFolder.c_str(), {"detect"}, true, plan.osId, &copyError,
                                nullptr))
    return true;
  worker.Log().DebugLvl(kTag, 0, job,
                        "Failed to transfer common script files like detect with error [%lu] "
                        "required to check if packages is suported before installing",
                        static_cast<unsigned long>(copyError));
  worker.setLastError(
      "Failed to transfer support and detect scripts with error "
      "[%lu] required to check "
      "if packages is suported before installing",
      static_cast<unsigned long>(copyError));
  return false;
}

// Fills the question to the client: the job, the client with the check's
// folder, the source and the packages to check.
void FillSupportQuestion(UpdatePatches::CheckPackagesSupportOnRemoteClient& question,
                         UpdatePatches::PerformOperationOnRemoteClient& request,
                         UpdatePatches::RemClientInfo& target, UpdatePatches::RemClientInfo* source,
                         const PrecheckPlan& plan, const std::vector<uint64_t>& checkList) {
  if (request.isSetJobId()) question.setJobId(request.getJobId());
  question.setTargetClient(target);
  question.getTargetClient()->setCachePath(plan.checkFolder);
  if (source != nullptr) question.setSourceClient(*source);
  std::vector<int64_t>* list = question.makePackageIds();
  for (uint64_t id : checkList) list->push_back(static_cast<int64_t>(id));
}

// Logs each package that the client's check output ("id|status|message"
// lines) refuses.
void LogRefusedPackages(EvDebug& log, long long job, const std::string& clientName,
                        const std::string& out) {
  std::vector<std::string> lines;
  StringToVector(out, lines, "\n");
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    StringToVector(line, fields, "|");
    if (fields.size() < 2 || fields[1] == "0") continue;
    // A refusal without a message is logged with an empty one.
    const std::string message = fields.size() > 2 ? fields[2] : std::string();
    log.DebugLvl(kTag, 0, job,
                 "Package with id %s is not suported on client machine [%s] with error "
                 "message [%s]",
                 fields[0].c_str(), clientName.c_str(), message.c_str());
  }
}

// Asks the client to check the packages and turns its answer into the
// push's status: 0 when it accepts them all.
int AskClientToCheckPackages(CKwPatchesUpdateDBClient& worker,
                             UpdatePatches::CheckPackagesSupportOnRemoteClient& question,
                             const std::string& clientName) {
  const long long job = static_cast<long long>(worker.JobId());
  UpdatePatches::CheckPackagesSupportOnRemoteClient answer;
  if (!worker.CheckIfPackagesSupportedOnRemoteClient(&question, &answer)) {
    worker.setLastError(
        "Client [%s] failed to process request to check if packages "
        "selected for install "
        "are supportd on it",
        clientName.c_str());
    worker.Log().DebugLvl(kTag, 1, job, "%s", worker.GetErrorMsg());
    return StopStatus(worker, kEventCheckFailed);
  }
  const int64_t exitCode = answer.isSetExitCode() ? answer.getExitCode() : 0;
  const std::string out = answer.isSetStdOut() ? answer.getStdOut() : std::string();
  worker.Log().DebugLvl(kTag, 2, job,
                        "The request to check if packages are supported on client "
                        "[%s] returned with "
                        "exit code [%lu] and stdout [%s]",
                        clientName.c_str(), static_cast<unsigned long>(exitCode), out.c_str());
  if (exitCode == 0) {
    worker.Log().DebugLvl(kTag, 1, job,
                          "All the the packages selected for install are "
                          "supported on client [%s]",
                          clientName.c_str());
    return 0;
  }
  worker.Log().DebugLvl(kTag, 1, job,
                        "All the packages selected for install are not supported on client [%s]",
                        clientName.c_str());
  LogRefusedPackages(worker.Log(), job, clientName, out);
  worker.setLastError("Package check request on client [%s] failed with error [%s]",
                      clientName.c_str(), out.c_str());
  return StopStatus(worker, kEventCheckFailed);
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

  if (!IsCheckedPush(*request, target)) return 0;
  const PrecheckPlan plan = PlanPrecheck(*target, source, job);

  // The check list; the storage-pool package needs its scripts beside detect.
  const std::vector<uint64_t> checkList = CheckListOf(packageIds);
  PrecheckSource held(plan.sourceFolder);
  for (uint64_t id : checkList)
    if (id == static_cast<uint64_t>(kStoragePoolPackage) &&
        !CopyStoragePoolScripts(*this, plan, held))
      return StopStatus(*this, kEventCopyFailed);
  if (checkList.empty()) {
    m_evDebug.DebugLvl(kTag, 2, job,
                       "No precheck required to verify if any packages selectd "
                       "for install are "
                       "supported on client [%s]",
                       plan.clientName.c_str());
    return 0;
  }
  std::string ids;
  for (uint64_t id : checkList) ids += std::to_string(id) + " ";
  m_evDebug.DebugLvl(kTag, 1, job,
                     "Package ID's list to check for support on remote Client [%s] is [%s]",
                     plan.clientName.c_str(), ids.c_str());

  if (!CopyDetectTool(*this, plan, held)) return StopStatus(*this, kEventCopyFailed);
  UpdatePatches::CheckPackagesSupportOnRemoteClient question;
  FillSupportQuestion(question, *request, *target, source, plan, checkList);
  return AskClientToCheckPackages(*this, question, plan.clientName);
}
