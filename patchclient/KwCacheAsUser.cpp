// The worker object: cache work done as another UNIX user through the helper
// program "ManageFilesAsUser" in its cache modes, the removal of listed
// updates from a cache that belongs to such a user and the log of what the
// helper deleted.
//
// One helper run per OS slot: a private run folder (KwHelperProgram.h)
// receives "Updates.txt" (additional updates) and "SPUpdates.txt"
// (service-pack updates), one name per line, and the parameter file (the two
// update folders, the user and the mode); the helper writes its status and
// "DeletedUpdates.txt" / "DeletedSPUpdates.txt" beside them. The folder goes
// with the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwHelperProgram.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"

namespace {

const char kUpdatesList[] = "Updates.txt";
const char kSPUpdatesList[] = "SPUpdates.txt";
const char kDeletedList[] = "DeletedUpdates.txt";
const char kDeletedSPList[] = "DeletedSPUpdates.txt";

// The run folder whose deleted-name lists LogDeletedUpdates reads: the one
// of the removal that the calling thread is doing, if any.
thread_local const KwHelperRunFolder* t_currentRun = nullptr;

const char* ModeOf(int opcode) {
  switch (opcode) {
    case 1:
      return "DeleteUpdates";
    case 2:
      return "FindMissingUpdates";
    case 3:
      return "RemoveUpdates";
    default:
      return nullptr;
  }
}

// One run of the helper in a cache mode, in the given run folder.
bool RunCacheHelper(CKwPatchesUpdateDBClient& worker, const KwHelperRunFolder& run,
                    const char* additionalFolder, const char* spFolder, const char* userName,
                    int opcode) {
  const char* tag = "[ManageCache]";
  const long long job = static_cast<long long>(worker.JobId());
  EvDebug& log = worker.Log();
  if (worker.InstallHome()[0] == '\0' && !worker.SetVesperaDir()) return false;

  const std::string paramsPath = run.file(CKwPatchesUpdateDBClient::kManageFilesParams);
  const std::string statusPath = run.file(CKwPatchesUpdateDBClient::kManageFilesStatus);
  log.DebugLvl(tag, 1, job, "Paramsfile : %s", paramsPath.c_str());

  const char* mode = ModeOf(opcode);
  if (mode == nullptr) {
    log.DebugLvl(tag, 0, job, "Failed to get opcode.");
    worker.setLastError("Failed to get opcode.");
    return false;
  }
  static const char* const kModeLines[] = {nullptr, "Deleting extra updates at Unix cache.",
                                           "Finding missing updates at Unix cache.",
                                           "Removing extra updates at Unix cache."};
  log.DebugLvl(tag, 1, job, "%s", kModeLines[opcode]);

  std::string why;
  if (!KwIsAcceptableHelperUser(userName, why)) {
    worker.setLastError("Cannot handle cache files as user [%s]: %s",
                        userName != nullptr ? userName : "", why.c_str());
    log.DebugLvl(tag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  std::string params =
      std::string(additionalFolder) + "\n" + spFolder + "\n" + userName + "\n" + mode + "\n";
  if (!KwWriteHelperFile(run, CKwPatchesUpdateDBClient::kManageFilesParams, params)) {
    // Without its parameters the helper would act on nothing known: not run.
    worker.setLastError("Could not open file [%s] with errno [%d]", paramsPath.c_str(), errno);
    log.DebugLvl(tag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  log.DebugLvl(tag, 1, job, "updateparams - adddir : %s", additionalFolder);
  log.DebugLvl(tag, 1, job, "updateparams - spdir : %s", spFolder);
  log.DebugLvl(tag, 1, job, "updateparams - username : %s", userName);

  if (!KwRunHelperProgram(worker, run, tag, 1)) return false;

  log.DebugLvl(tag, 1, job, "Checking for status file  [%s]", statusPath.c_str());
  KwHelperStatus status =
      KwReadHelperStatus(run, CKwPatchesUpdateDBClient::kManageFilesStatus, log, tag, job);
  if (!status.present) {
    worker.setLastError("[%s] was not created, something went wrong.", statusPath.c_str());
    log.DebugLvl(tag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  const CTqError cleaned =
      run.folder().Remove(CKwPatchesUpdateDBClient::kManageFilesStatus, kwfolder::kFileOnly);
  if (cleaned.IsError())
    worker.setLastError("Cannot cleanup the file [%s] , errno [%d]", statusPath.c_str(),
                        kwfolder::Errno(cleaned));
  if (!status.read) {
    worker.setLastError("[%s] program left no status in [%s].",
                        CKwPatchesUpdateDBClient::kManageFilesProgram, statusPath.c_str());
    log.DebugLvl(tag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  if (status.failed) {
    worker.setLastError("%s", status.errorText1.c_str());
    log.DebugLvl(tag, 0, job, "%s", status.errorText1.c_str());
    log.DebugLvl(tag, 0, job, "%s", status.errorText2.c_str());
    return false;
  }
  return true;
}

// Logs the non-empty lines of a deleted-name list and removes it.
void LogDeletedList(EvDebug& log, const KwHelperRunFolder& run, const char* name) {
  const std::string path = run.file(name);
  const char* tag = "LogDeletedUpdates";
  kwio::KwFd fd;
  const CTqError error = KwOpenHelperFile(run, name, fd);
  if (error.IsError()) {
    if (kwfolder::Errno(error) != ENOENT)
      log.DebugLvl(tag, 0, "Could not open [%s] for reading with errno [%d], continuing",
                   path.c_str(), kwfolder::Errno(error));
    return;
  }
  FILE* file = ::fdopen(fd.get(), "r");
  if (file == nullptr) return;
  fd.release();  // the stream owns it now

  char line[1023];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length > 0) log.DebugLvl(tag, 0, "Deleted the update [%s]", line);
  }
  std::fclose(file);
  const CTqError removed = run.folder().Remove(name, kwfolder::kFileOnly | kwfolder::kMustExist);
  if (removed.IsError())
    log.DebugLvl(tag, 0, "Could not delete file [%s], errno [%d]", path.c_str(),
                 kwfolder::Errno(removed));
}

std::string NameLines(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

// The folder of one update type of an OS slot, with a trailing "/"; false
// when the OS has no such folder.
bool SlotFolder(const std::string& root, int relId, const UpdatesForOS& os, int updateType,
                std::string& folder) {
  folder = root;
  StripTrailingBackslash(folder);
  UnixPath(folder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!FindPathForOS(relId, os.osId, updateType, folder)) return false;
  if (updateType == 0 && !FindSPPathForOS(os.osId, os.spVersion, folder)) return false;
  folder += "\\";
  UnixPath(folder);
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::ManageCache(char* additionalUpdateFolder, char* spUpdateFolder,
                                           char* userName, int opcode) {
  if (additionalUpdateFolder == nullptr || spUpdateFolder == nullptr) return false;
  if (m_szInstallHome[0] == '\0' && !SetVesperaDir()) return false;
  // The name lists of a run live in its folder: a run started here has none.
  const KwHelperRunFolder* current = t_currentRun;
  if (current != nullptr)
    return RunCacheHelper(*this, *current, additionalUpdateFolder, spUpdateFolder, userName,
                          opcode);
  KwHelperRunFolder run;
  if (!run.ok()) {
    KwSetText(m_szLastError, "Cannot create a private folder for [%s], errno [%d]",
              kManageFilesProgram, errno);
    return false;
  }
  return RunCacheHelper(*this, run, additionalUpdateFolder, spUpdateFolder, userName, opcode);
}

void CKwPatchesUpdateDBClient::LogDeletedUpdates() {
  const KwHelperRunFolder* run = t_currentRun;
  if (run == nullptr) return;  // no helper run of this thread has left lists
  LogDeletedList(m_evDebug, *run, kDeletedList);
  LogDeletedList(m_evDebug, *run, kDeletedSPList);
}

bool CKwPatchesUpdateDBClient::DeleteCacheAsUnixUser(CacheProp properties,
                                                     UpdatesAtCache* updates) {
  const char* tag = "[GetUnixCacheDetails]";
  const long long job = static_cast<long long>(m_jobId);
  if (updates == nullptr) return true;

  // Every name goes into a folder as one path component, and the folders
  // must lie in this host's software cache: below the cache root the worker
  // holds (taken once, where the worker read its setting), never below what
  // stands at the root's name. The check only refuses: the folders go by
  // their text to the helper program, which runs as the cache's user and
  // takes hold of its roots itself.
  std::string why;
  kwhost::Turned turned;
  if (!IsPathUnderHeldRoot(SoftwareCacheRoot(), properties.cacheRoot, turned, &why)) {
    KwSetText(m_szLastError, "Cache folder [%s] is not in this host's software cache: %s",
              properties.cacheRoot.c_str(), why.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  for (const UpdatesForVersion& release : updates->updatesForVersion) {
    for (const UpdatesForOS& os : release.updatesForOS) {
      for (const auto* names : {&os.additionalUpdates, &os.spUpdates}) {
        for (const std::string& name : *names) {
          if (!kwsafe::IsSafeName(name)) {
            KwSetText(m_szLastError, "Update name [%s] is not one path component", name.c_str());
            m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
            return false;
          }
        }
      }
    }
  }

  for (const UpdatesForVersion& release : updates->updatesForVersion) {
    if (release.relId == 0 || GetRelNameFromId(release.relId).empty()) continue;
    int slots = GetNumOSForRelease(release.relId);
    if (slots > UpdatesForVersion::NUM_OS) slots = UpdatesForVersion::NUM_OS;
    for (int i = 0; i < slots; ++i) {
      const UpdatesForOS& os = release.updatesForOS[i];
      std::string additionalFolder;
      std::string spFolder;
      if (!SlotFolder(properties.cacheRoot, release.relId, os, 1, additionalFolder) ||
          !SlotFolder(properties.cacheRoot, release.relId, os, 0, spFolder)) {
        // No folder of its own: the slot would name the cache root itself.
        if (!os.additionalUpdates.empty() || !os.spUpdates.empty())
          m_evDebug.DebugLvl(tag, 0, job,
                             "No update folder is known for OS id [%d] of release [%d], its "
                             "updates are left",
                             os.osId, release.relId);
        continue;
      }
      m_evDebug.DebugLvl(tag, 10, job, "adddir %s", additionalFolder.c_str());

      KwHelperRunFolder run;
      if (!run.ok()) {
        m_evDebug.DebugLvl(tag, 0, job, "Could not open file %s with errno [%d]", kSPUpdatesList,
                           errno);
        continue;
      }
      bool listed = KwWriteHelperFile(run, kSPUpdatesList, NameLines(os.spUpdates));
      if (!listed)
        m_evDebug.DebugLvl(tag, 0, job, "Could not open file %s with errno [%d]",
                           run.file(kSPUpdatesList).c_str(), errno);
      if (listed && !KwWriteHelperFile(run, kUpdatesList, NameLines(os.additionalUpdates))) {
        m_evDebug.DebugLvl(tag, 0, job, "Could not open file %s with errno [%d]",
                           run.file(kUpdatesList).c_str(), errno);
        listed = false;
      }
      m_evDebug.DebugLvl(tag, 1, job, "adddir [%s] ", additionalFolder.c_str());
      m_evDebug.DebugLvl(tag, 1, job, "spdir [%s] ", spFolder.c_str());

      t_currentRun = &run;
      struct Reset {
        ~Reset() { t_currentRun = nullptr; }
      } reset;
      if (listed && (!os.additionalUpdates.empty() || !os.spUpdates.empty())) {
        std::string user = properties.userName;
        if (!ManageCache(&additionalFolder[0], &spFolder[0], &user[0], 3)) return false;
      }
      LogDeletedUpdates();
    }
  }
  return true;
}
