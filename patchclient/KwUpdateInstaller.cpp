// The update installer on a client: an accepted install-updates request
// (operation 1 of UpdatePatches::UpdatesOpReq) writes the installer's three
// files into the install home and runs "InstallUpdates" from the client's
// update cache folder (the update location).
//
// The update location comes from the request: it is used only when it lies
// in this host's software cache (KwUpdateInstallFiles.h), and every value of
// the request that becomes a line of a file is refused when it holds a
// control character. Such a request is refused before anything is written or
// run. The installer counts as run whenever it could be started; it reports
// its own outcome in its log.
//
// The Windows form (InitiatePatchInstall10PlusWinClient) writes the Windows
// configuration file and builds the Windows command line; running that
// Windows program is not possible on this host and reports failure.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwOutsideProgram.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "patchclient/KwUpdateInstallFiles.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwProcess.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

namespace kwupd {

const char* const kSPListName = "KwSPUpdates.txt";
const char* const kAddListName = "KwUpdates.txt";
const char* const kConfigName = "KwSPUpdatesConfig.txt";
const char* const kInstallLockName = ".KwSPUpdates.lock";

const char* const kLockWaitValue = "nInstallLockWaitTimeOutInMin";
const char* const kInstallerRunValue = "nInstallUpdatesTimeOutInMin";

namespace {

int MinutesSetting(kwsettings::Setting setting) {
  return static_cast<int>(KWPlatformInfo().getSetting(setting) * 60);
}

// Pause between two attempts at a held lock (host milliseconds).
const int64_t kLockRetryMs = 1000;

// Makes the folder name in holder, a folder its owner holds, when it is
// missing and reaches it (out) from holder's handle: a link in its place is
// followed while it stays inside holder's root and refused when it leads
// out.
CTqError MakeFolder(const kwfolder::Folder& holder, const std::string& name,
                    kwfolder::Folder& out) {
  CTqError error = holder.MakeChild(name);
  if (error.IsSuccess() || kwfolder::Errno(error) == EEXIST)
    error = holder.Child(name, kwfolder::kNone, out);
  return error;
}

}  // namespace

int LockWaitSec() {
  return MinutesSetting(kwsettings::nInstallLockWaitTimeOutInMin);
}

int InstallerRunSec() {
  return MinutesSetting(kwsettings::nInstallUpdatesTimeOutInMin);
}

InstallLock::InstallLock(const kwfolder::Folder& folder) {
  Take(folder);
}

InstallLock::InstallLock(const kwfolder::Folder& folder, const CTqError& reached) {
  m_error = reached;
  if (m_error.IsSuccess()) Take(folder);
}

void InstallLock::Take(const kwfolder::Folder& folder) {
  m_error = folder.OpenFile(kInstallLockName, O_RDWR | O_CREAT, m_fd, 0600);
  if (m_error.IsError()) return;
  m_waitSec = LockWaitSec();
  kwclock::Deadline deadline(static_cast<int64_t>(m_waitSec) * 1000);
  for (;;) {
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      m_error = CTqError::FromErrno(errno, folder.PathOf(kInstallLockName));
      break;
    }
    if (deadline.Expired()) {
      m_error = CTqError::FromErrno(ETIMEDOUT, folder.PathOf(kInstallLockName));
      break;
    }
    kwclock::SleepMs(kLockRetryMs);
  }
  m_fd.reset();
}

InstallLock::~InstallLock() = default;  // closing releases the lock

bool WriteLines(const kwfolder::Folder& root, const std::string& path,
                const std::vector<std::string>& lines) {
  std::string data;
  for (const std::string& line : lines) data += line + "\n";
  kwfolder::Folder folder;
  std::string name;
  CTqError error = kwfolder::Reach(root, path, kwfolder::kParent, folder, &name);
  if (error.IsSuccess()) error = folder.WriteAtomic(name, data, 0644);
  errno = kwfolder::Errno(error);
  return error.IsSuccess();
}

bool ResolveLocation(const std::string& location, const LocationRoots& roots,
                     kwhost::Turned& turned, std::string& why) {
  std::string path = location;
  UnixPath(path);
  if (path.empty()) {
    why = "the update location is empty";
    return false;
  }
  if (path.size() > kMaxLocationLength) {
    why =
        "the update location is longer than " + std::to_string(kMaxLocationLength) + " characters";
    return false;
  }
  if (KwHasControlCharacter(path)) {
    why = "the update location holds a control character";
    return false;
  }
  std::string reasons;
  for (const kwhost::RootHold& root : roots) {
    if (root.named.empty()) continue;
    std::string rootWhy;
    if (IsPathUnderHeldRoot(root, path, turned, &rootWhy)) return true;
    if (!reasons.empty()) reasons += "; ";
    reasons += rootWhy;
  }
  why = "the update location [" + path + "] is not under an allowed folder" +
        (reasons.empty() ? std::string() : " (" + reasons + ")");
  return false;
}

bool ReachLocation(const kwhost::Turned& turned, kwfolder::Folder& folder, CTqError& reached) {
  // From the root the request's gate held, where the location arrived.
  reached = ReachTurned(turned, kwfolder::kNone, folder);
  return reached.IsSuccess() || kwfolder::IsRefusal(reached);
}

KwProgramFile OpenInstaller(const kwfolder::Folder& folder, const CTqError& reached,
                            const char* name) {
  if (reached.IsError()) return KwProgramNotReached(reached);
  return KwOpenCheckedProgram(folder, std::string(), name, KwProgramRule::kExecutable);
}

void LogLockHeldOrRefused(EvDebug& log, const char* tag, long long job, const std::string& folder,
                          const InstallLock& lock) {
  if (lock.TimedOut())
    log.DebugLvl(tag, 0, job,
                 "Another update install held the install lock in [%s] for more than "
                 "[%d] minutes (%s/%s)",
                 folder.c_str(), lock.WaitedSec() / 60, "UpdateFlags", kLockWaitValue);
  else if (kwfolder::IsRefusal(lock.Error()))
    log.DebugLvl(tag, 0, job, "%s", lock.Error().AsString().c_str());
}

void LogWhyNotOpened(EvDebug& log, const char* tag, long long job, const KwProgramFile& file) {
  if (file.refusal == KwProgramFile::kNotOpened && file.error != ENOENT)
    log.DebugLvl(tag, 0, job, "%s", file.opened.AsString().c_str());
}

bool RunUpdateInstaller(CKwPatchesUpdateDBClient& worker, const std::vector<std::string>& argv,
                        int programFd) {
  const char* tag = "[launchPatchInstaller]";
  const long long job = static_cast<long long>(worker.JobId());
  EvDebug& log = worker.Log();
  log.DebugLvl(tag, 1, job, "Executing %s", KwProcess::ToDisplay(argv).c_str());
  const int limitSec = InstallerRunSec();
  KwOutsideRun run;
  int status = KwRunInstallerProgram(argv, worker.JobId(), log, tag, run, limitSec,
                                     kKeptProgramOutput, programFd);
  if (status == KwProcess::kTimedOut) {
    // Stopped at the limit: the install lock is free again for the next
    // request, and this one failed.
    log.DebugLvl(tag, 0, job,
                 "The update installer did not end within [%d] minutes (%s/%s) and was stopped",
                 limitSec / 60, "UpdateFlags", kInstallerRunValue);
    run.LogOutputs(log, tag, 1, job);
    return false;
  }
  // The installer ran to its end, whatever its exit code (it reports its own
  // outcome); one that did not start, or that the host service's stop left
  // running, has no end to report.
  if (status >= 0 || status == KwProcess::kStatusUnknown) {
    log.DebugLvl(tag, 1, job,
                 "Returned from Patch installation, check Updateinfo.log in Vespera logs "
                 "directory !!!");
    run.LogOutputs(log, tag, 1, job);
    return true;
  }
  log.DebugLvl(tag, 1, job, "\n** System returned with [%d]", status);
  run.LogOutputs(log, tag, 1, job);
  return false;
}

bool SplitCommandLine(const std::string& command, std::vector<std::string>& argv,
                      std::string& why) {
  if (!KwProcess::SplitCommandLine(command, argv)) {
    why = "a double quote is not closed";
    return false;
  }
  if (argv.empty() || argv[0].empty()) {
    argv.clear();
    why = "it names no program";
    return false;
  }
  return true;
}

std::string WindowsInstallUpdatesCommand(const std::string& location, const std::string& instance,
                                         const std::string& configPath, unsigned long long jobId,
                                         const WindowsCommandFlags& flags) {
  std::string command = "\"" + location + "\\InstallUpdates.exe\" -vm " + instance + " -cfg \"" +
                        configPath + "\" -silent -autoupdate -local -JobId " +
                        std::to_string(jobId);
  if (flags.rebootRequired) command += " -rebootreq";
  if (flags.delayedReboot) command += " -delayedreboot";
  if (flags.removeIntersecting) command += " -rmvInterSectingDiag";
  if (flags.restartWebService) command += " -iisserviceRestart";
  if (flags.restartShell) command += " -restartExplorer";
  if (flags.runDBMaintenance) command += " -runDBMaintenance";
  return command;
}

}  // namespace kwupd

namespace {

using UpdatePatches::UpdatesOpReq;

const int kEventInstallFailed = 0x44000073;
const int kEventInstallerMissing = 0x44000180;

std::vector<std::string> TextList(const std::vector<std::string>* list) {
  return list != nullptr ? *list : std::vector<std::string>();
}

// What an install request asks for, read once.
struct InstallRequest {
  std::string clientName;
  std::string location;  // as received
  std::vector<std::string> spUpdates;
  std::vector<std::string> addUpdates;
  std::string spName;
  unsigned long long jobId = 0;
  long long removeIntersecting = 0;
  long long restartShell = 0;
  long long rebootRequired = 0;
  long long delayedReboot = 0;
  long long restartWebService = 0;
  long long runDBMaintenance = 0;
};

InstallRequest ReadRequest(UpdatesOpReq& request, const std::string& clientName) {
  InstallRequest r;
  r.clientName = clientName;
  if (const UpdatePatches::RemClientInfo* target = request.getRemClientInfo())
    r.location = target->getCachePath();
  r.spUpdates = TextList(request.getFeatureReleaseUpdates());
  r.addUpdates = TextList(request.getAdditionalUpdates());
  r.spName = request.getFeatureReleaseName();
  r.jobId = static_cast<unsigned long long>(request.getOpJobId());
  r.removeIntersecting = request.getRemoveIntersectingDiag();
  r.restartShell = request.getRestartShell();
  r.rebootRequired = request.getRebootRequired();
  r.delayedReboot = request.getDelayedReboot();
  r.restartWebService = request.getRestartWebService();
  r.runDBMaintenance = request.getRunDBMaintenance();
  return r;
}

// Why the request's values cannot become lines of the files ("" when they can).
std::string LineRefusal(const InstallRequest& r) {
  if (KwHasControlCharacter(r.clientName))
    return "the client name [" + r.clientName + "] holds a control character";
  if (KwHasControlCharacter(r.spName)) return "the feature release name holds a control character";
  if (KwHasControlCharacter(r.location)) return "the update location holds a control character";
  if (r.location.size() > kwupd::kMaxLocationLength)
    return "the update location is longer than " + std::to_string(kwupd::kMaxLocationLength) +
           " characters";
  for (const std::string& name : r.spUpdates)
    if (KwHasControlCharacter(name))
      return "the feature release update [" + name + "] holds a control character";
  for (const std::string& name : r.addUpdates)
    if (KwHasControlCharacter(name))
      return "the additional update [" + name + "] holds a control character";
  return "";
}

// Stores the list of updates (what names them in the log) as the lines of
// path, below the install home held (home); false (logged) when it cannot be
// written.
bool StoreUpdateList(EvDebug& log, const char* tag, long long job, const kwfolder::Folder& home,
                     const std::string& path, const std::vector<std::string>& updates,
                     const char* what) {
  if (!kwupd::WriteLines(home, path, updates)) {
    log.DebugLvl(tag, 0, job, "Failed to create file for storing list of %s [%s], errno [%d]", what,
                 path.c_str(), errno);
    return false;
  }
  log.DebugLvl(tag, 1, job, "Successfully stored list of %s in [%s]", what, path.c_str());
  return true;
}

// Logs why the install lock in the install home (home) was not taken:
// another install held it beyond its wait, or its file could not be opened
// (a refused link named first).
void LogHomeLockNotTaken(EvDebug& log, const char* tag, long long job, const std::string& home,
                         const kwupd::InstallLock& lock) {
  kwupd::LogLockHeldOrRefused(log, tag, job, home, lock);
  if (!lock.TimedOut())
    log.DebugLvl(tag, 0, job, "Failed to take the install lock in [%s], errno [%d]", home.c_str(),
                 lock.Errno());
}

// Reaches the update location from the root its gate held (turned) and opens
// its installer there, program by its path: the file the run starts
// (installer). False (logged) when the location is gone or the installer
// may not be run; installerMissing when nothing is at the installer's name
// (or a link to nothing).
bool OpenLocationInstaller(EvDebug& log, const char* tag, long long job,
                           const kwhost::Turned& turned, const std::string& program,
                           KwProgramFile& installer, bool& installerMissing) {
  const std::string& location = turned.resolved;
  log.DebugLvl(tag, 1, job, "Patch location : [%s] ", location.c_str());
  kwfolder::Folder locationFolder;
  CTqError locationReached;
  if (!kwupd::ReachLocation(turned, locationFolder, locationReached)) {
    log.DebugLvl(tag, 0, job, "Directory [%s] doesnot exist. Error : Cannot install Updates",
                 location.c_str());
    return false;
  }
  // Started from the file checked here.
  installer = kwupd::OpenInstaller(locationFolder, locationReached, "InstallUpdates");
  if (installer.refusal == KwProgramFile::kNotOpened && installer.error == ENOENT) {
    // Nothing there, or a link to nothing.
    log.DebugLvl(tag, 0, job, "Install update utility [%s] is not present.", program.c_str());
    installerMissing = true;
    return false;
  }
  if (installer.refusal != KwProgramFile::kNone) {
    kwupd::LogWhyNotOpened(log, tag, job, installer);
    log.DebugLvl(tag, 0, job, "Permission denied - cannot execute %s", program.c_str());
    return false;
  }
  return true;
}

// The lines of the installer's configuration file of the UNIX form: the two
// lists and their sizes, the update location, the feature release's name
// ("none" without its updates), the client and the job.
std::vector<std::string> UnixConfigLines(const InstallRequest& r, const std::string& spList,
                                         const std::string& addList, const std::string& location) {
  return {
      "SPUPDATEFILE=" + spList,
      "NUMSPUPDATES=" + std::to_string(r.spUpdates.size()),
      "ADDUPDATEFILE=" + addList,
      "NUMADDUPDATES=" + std::to_string(r.addUpdates.size()),
      "UPDATE_LOCATION=" + location,
      r.spUpdates.empty() ? std::string("SPNAME=none") : "SPNAME=" + r.spName,
      "MACHINENAME=" + r.clientName,
      "JOBID=" + std::to_string(r.jobId),
  };
}

// Writes the Windows form's files below holder, the folder above the install
// home (home): the list of feature release updates, the list of additional
// updates and the installer's configuration, all three in the updates folder
// (folder, the Windows client's own separators). False at the first that
// cannot be written, its line in lastError and the log.
bool WriteWindowsFiles(EvDebug& log, const char* tag, long long job,
                       char (&lastError)[KW_TEXT_BUFFER_SIZE], const kwfolder::Folder& holder,
                       const InstallRequest& r, const std::string& home,
                       const std::string& folder) {
  const std::string spList = folder + "\\" + kwupd::kSPListName;
  const std::string addList = folder + "\\" + kwupd::kAddListName;
  const std::string config = folder + "\\" + kwupd::kConfigName;
  if (!kwupd::WriteLines(holder, spList, r.spUpdates)) {
    KwSetText(lastError,
              "Failed to create file for storing list of feature release updates [%s], "
              "ErrorCode=[%d]",
              spList.c_str(), errno);
    log.DebugLvl(tag, 0, job, "%s", lastError);
    return false;
  }
  if (!kwupd::WriteLines(holder, addList, r.addUpdates)) {
    KwSetText(lastError,
              "Failed to create file for storing list of additional updates [%s],ErrorCode=[%d]",
              addList.c_str(), errno);
    log.DebugLvl(tag, 0, job, "%s", lastError);
    return false;
  }
  std::vector<std::string> lines;
  if (!r.spName.empty() && r.spName != "None") {
    lines.push_back("SPNAME=" + r.spName);
    lines.push_back("SERVICEPACK=YES");
    lines.push_back("SPUPDATESFILE=" + spList);
  }
  lines.push_back("HOSTNAME=" + r.clientName);
  lines.push_back("LOGFILE=" + home);
  lines.push_back("INSTALLPATH=" + r.location);
  if (!r.addUpdates.empty()) lines.push_back("UPDATESFILE=" + addList);
  if (!kwupd::WriteLines(holder, config, lines)) {
    KwSetText(lastError,
              "Failed to create configuration file for InstallUpdates [%s],ErrorCode=[%d]",
              config.c_str(), errno);
    log.DebugLvl(tag, 0, job, "%s", lastError);
    return false;
  }
  return true;
}

// The Windows installer's command-line switches the request asks for.
kwupd::WindowsCommandFlags WindowsFlags(const InstallRequest& r) {
  kwupd::WindowsCommandFlags flags;
  flags.rebootRequired = r.rebootRequired != 0;
  flags.delayedReboot = r.delayedReboot != 0;
  flags.removeIntersecting = r.removeIntersecting != 0;
  flags.restartWebService = r.restartWebService != 0;
  flags.restartShell = r.restartShell == 1;
  flags.runDBMaintenance = r.runDBMaintenance != 0;
  return flags;
}

}  // namespace

bool CKwPatchesUpdateDBClient::InitiatePatchInstall10PlusClient(UpdatesOpReq* request) {
  const char* tag = "[InitiatePatchInstall10PlusClient]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;
  std::string hostName, clientName;
  int number1 = 0, number2 = 0;
  const UpdatePatches::RemClientInfo* target = request->getRemClientInfo();
  std::string mangled = target != nullptr ? target->getMangledName() : std::string();
  DemangleHostName(mangled, hostName, clientName, number1, number2);

  m_evDebug.DebugLvl(tag, 1, job, "Initiating patch installation now");
  bool installerMissing = false;
  bool ok = false;
  const CNObjectList* agents = request->getUpdateAgents();
  if (agents == nullptr || agents->size() == 0) {
    m_evDebug.DebugLvl(tag, 1, job, "Update agent information is not passed in the request");
  } else {
    m_evDebug.DebugLvl(tag, 1, job, "Focus [%s] Update Location [%s], clientName [%s]",
                       KWPI_Focus::getFocus().c_str(),
                       KwPrintableForLog(target != nullptr ? target->getCachePath() : "").c_str(),
                       KwPrintableForLog(clientName).c_str());
    ok = InitiatePatchInstall10PlusUnixClient(request, clientName, number1, number2,
                                              installerMissing);
  }
  if (!ok)
    fnKwUpdateDBJMStatusNew(static_cast<int>(request->getOpJobId()), 0,
                            installerMissing ? kEventInstallerMissing : kEventInstallFailed, 0, 0,
                            clientName, "", 0, KWPI_Focus::getFocus(), false);
  return ok;
}

bool CKwPatchesUpdateDBClient::InitiatePatchInstall10PlusUnixClient(UpdatesOpReq* request,
                                                                    std::string clientName, int,
                                                                    int, bool& installerMissing) {
  const char* tag = "[InitiatePatchInstall10PlusUnixClient]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;
  InstallRequest r = ReadRequest(*request, clientName);

  // The request is judged whole before anything is written or run.
  std::string refusal = LineRefusal(r);
  kwhost::Turned turned;
  std::string why;
  if (refusal.empty()) {
    // Below the software cache the worker holds, taken from its setting.
    if (!kwupd::ResolveLocation(r.location, {SoftwareCacheRoot()}, turned, why)) refusal = why;
  }
  if (!refusal.empty()) {
    m_evDebug.DebugLvl(tag, 0, job, "Refusing to install updates: %s",
                       KwPrintableForLog(refusal).c_str());
    return false;
  }

  if (m_szInstallHome[0] == '\0' && !SetVesperaDir()) return false;
  const std::string home = m_szInstallHome;
  // The install home this worker holds (taken where its setting was read):
  // the lock and the files are made in it, never in a folder its name gives
  // now.
  const CTqError homeReached = HoldInstallHome(home);
  const kwfolder::Folder& homeFolder = m_installHome;
  kwupd::InstallLock lock(homeFolder, homeReached);
  if (!lock.Held()) {
    LogHomeLockNotTaken(m_evDebug, tag, job, home, lock);
    return false;
  }

  const std::string spList = home + "/" + kwupd::kSPListName;
  const std::string addList = home + "/" + kwupd::kAddListName;
  if (!StoreUpdateList(m_evDebug, tag, job, homeFolder, spList, r.spUpdates,
                       "feature release updates") ||
      !StoreUpdateList(m_evDebug, tag, job, homeFolder, addList, r.addUpdates,
                       "additional updates"))
    return false;

  const std::string& location = turned.resolved;
  const std::string program = location + "/InstallUpdates";
  KwProgramFile installer;
  if (!OpenLocationInstaller(m_evDebug, tag, job, turned, program, installer, installerMissing))
    return false;

  const std::string config = home + "/" + kwupd::kConfigName;
  const std::vector<std::string> lines = UnixConfigLines(r, spList, addList, location);
  if (!kwupd::WriteLines(homeFolder, config, lines)) {
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed to create configuration file for InstallUpdates [%s] errno [%d]",
                       config.c_str(), errno);
    return false;
  }
  m_evDebug.DebugLvl(tag, 1, job, "Successfully created configuration file for InstallUpdates [%s]",
                     config.c_str());

  std::vector<std::string> argv = {program, "-autoupdate", "-vm", KWPI_Focus::getFocus(),
                                   config,  "-Local"};
  if (r.removeIntersecting != 0) argv.push_back("-rmvInterSectingDiag");
  if (r.restartShell == 1) argv.push_back("-restartMacFinder");
  m_evDebug.DebugLvl(tag, 1, job, "InstallUpdate command to invoke: [%s]",
                     KwProcess::ToDisplay(argv).c_str());
  return kwupd::RunUpdateInstaller(*this, argv, installer.fd.get());
}

bool CKwPatchesUpdateDBClient::launchPatchInstaller(char* command, char*, char*, char*) {
  const char* tag = "[launchPatchInstaller]";
  const long long job = static_cast<long long>(m_jobId);
  if (command == nullptr) {
    m_evDebug.DebugLvl(tag, 1, job, "Cannot run the update installer: no command line was given");
    return false;
  }
  std::vector<std::string> argv;
  std::string why;
  if (!kwupd::SplitCommandLine(command, argv, why)) {
    m_evDebug.DebugLvl(tag, 1, job, "Cannot run the update installer command [%s]: %s",
                       KwPrintableForLog(command).c_str(), why.c_str());
    return false;
  }
  return kwupd::RunUpdateInstaller(*this, argv);
}

bool CKwPatchesUpdateDBClient::InitiatePatchInstall10PlusWinClient(UpdatesOpReq* request,
                                                                   std::string clientName, int, int,
                                                                   bool&) {
  const char* tag = "[InitiatePatchInstall10PlusWinClient]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;
  InstallRequest r = ReadRequest(*request, clientName);
  std::string refusal = LineRefusal(r);
  if (!refusal.empty()) {
    KwSetText(m_szLastError, "Refusing to install updates: %s", KwPrintableForLog(refusal).c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  std::string home;
  KWPlatformInfo platform;
  if (platform.getString("Base", "dVESPERAHOME", &home) != 1 || home.empty() ||
      home.size() > kwupd::kMaxLocationLength || KwHasControlCharacter(home)) {
    KwSetText(m_szLastError, "Failed to get Orvanta Home for [%s]",
              KwPrintableForLog(clientName).c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  // The Windows client's own separators: the folder is "<home>\Updates".
  const std::string folder = home + "\\Updates";
  // The folder above the home is the one this worker took hold of with the
  // home, from this same setting (HoldInstallHome); the updates folder is
  // made from its handle, a link in its place followed while it stays inside
  // that folder and refused when it leads out, and every file below is
  // reached from it, never from the home's name again.
  HoldInstallHome(home);
  const kwfolder::Folder& holder = m_aboveHome;
  kwfolder::Folder updates;
  CTqError made = m_aboveHomeTaken;
  if (made.IsSuccess())
    made = kwupd::MakeFolder(holder, folder.substr(folder.rfind('/') + 1), updates);
  if (made.IsError()) {
    if (kwfolder::IsRefusal(made)) m_evDebug.DebugLvl(tag, 0, job, "%s", made.AsString().c_str());
    KwSetText(m_szLastError, "Failed to create updates folder [%s], ErrorCode=[%d]", folder.c_str(),
              kwfolder::Errno(made));
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  // The lock is taken in the folder made and reached above, from its handle.
  kwupd::InstallLock lock(updates);
  if (!lock.Held()) {
    KwSetText(m_szLastError, "Failed to take the install lock in [%s], ErrorCode=[%d]",
              folder.c_str(), lock.Errno());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  if (!WriteWindowsFiles(m_evDebug, tag, job, m_szLastError, holder, r, home, folder)) return false;

  const std::string config = folder + "\\" + kwupd::kConfigName;
  std::string command = kwupd::WindowsInstallUpdatesCommand(r.location, KWPI_Focus::getFocus(),
                                                            config, r.jobId, WindowsFlags(r));
  m_evDebug.DebugLvl(tag, 1, job, "InstallUpdate command to invoke: [%s]", command.c_str());
  // "InstallUpdates.exe" is a Windows program: this host cannot run it.
  KwSetText(m_szLastError, "The Windows update installer cannot be run on this host");
  m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
  return false;
}
