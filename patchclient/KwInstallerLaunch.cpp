// The installer launch on a client and the trusted-peer gates.
//
// LaunchInstaller runs the install, upgrade, reinstall or package removal that
// a software-cache host prepared on this machine (packages copied, answer file
// placed in a "PushInstall" folder), or that this machine prepared for itself
// (self-patching). It works out the installer folder and the answer file,
// runs "silent_install" (or the package remover "kwpkgrm") and waits for it,
// keeps the push-install progress code in the registry and reports a launch
// that could not proceed, or an installer that failed, to the job manager.
//
// What comes from the request is checked before anything runs:
//  - the program runs from an argument vector, never through a shell; the
//    request's values are arguments, never command text;
//  - the program is opened once from its folder's handle (a link that
//    stays inside the install home followed, one leading out refused),
//    checked on that descriptor and started as that file, under its path;
//  - the installer folder (the request's target folder, or the install home's
//    "installer" folder on a SIL client) must resolve, links followed, under
//    the install home the worker holds or this host's software-cache root by
//    whole components; the resolved folder is the one used;
//  - the client name that names the answer file, after the special
//    characters are replaced from its third character on, must consist of
//    [A-Za-z0-9._-] only.
//
// The launch needs no session: the outcome of a failed launch or a failed
// installer goes to the job manager as event 0x4400009a, and the function
// returns false for it. A caller that reports the outcome itself (the
// self-patching request, through CreateAnswerFileAndLaunchInstaller) turns
// the launcher's own report off, so the job manager hears of it once.
//
// The four gates (LaunchUninstaller, InstallWinSeed, InstallWinSeedUsingVSA,
// CheckAndReebotClientIfNeeded) only test whether the peer of the request's
// session is trusted: on this platform there is no uninstaller, no first
// install of a Windows client and no reboot to start.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "common/KwFileUtils.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/KwOutsideProgram.h"
#include "patchclient/KwAnswerFileName.h"
#include "common/KwPatchesExports.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwPeerLines.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"
#include "platform/KwFileTests.h"

namespace {

const char kTag[] = "LaunchInstaller";
const int kLaunchingCode = 0x44000099;
const int kLaunchFailedCode = 0x4400009a;
// Operation types of the request.
const int kOpInstallUpdates = 0;
const int kOpUpgrade = 1;
const int kOpInstallPackages = 3;
const int kOpRemovePackages = 4;
const int kOpReinstall = 5;
// Where the traced run of an installer leaves its output (below the host root).
const char kTraceLog[] = "var/log/.vssetup/silent_install_dbg.log";
// Output of a traced installer kept for its trace file.
constexpr size_t kKeptTrace = 1u << 20;
// Longest client name used in an answer-file name.
const size_t kMaxClientNameLength = 200;

// The argument vector of the installer for the operation type: the answer
// file and job id, with the instance for an upgrade or a reinstall.
std::vector<std::string> InstallerArguments(const std::string& program,
                                            const std::string& answerFile, int operationType,
                                            int jobId) {
  const std::string jobText = std::to_string(jobId);
  const std::string instance = KWPI_Focus::getFocus();
  std::vector<std::string> argv{program};
  switch (operationType) {
    case kOpInstallUpdates:
    case kOpInstallPackages:
    case kOpRemovePackages:
      argv.insert(argv.end(), {"-p", answerFile, "-jobid", jobText});
      break;
    case kOpUpgrade:
      argv.insert(argv.end(), {"-p", answerFile, "-upgrade", instance, "-jobid", jobText});
      break;
    case kOpReinstall:
      argv.insert(argv.end(), {"-p", answerFile, "-reinstall", instance, "-jobid", jobText});
      break;
    default:
      break;  // the program alone
  }
  return argv;
}

}  // namespace

bool IsSafeClientFileName(const std::string& name) {
  kwsafe::PortableNameRule rule;
  rule.maxLength = kMaxClientNameLength;
  return kwsafe::IsPortableName(name, rule);
}

std::string AnswerFileClientName(const std::string& clientName) {
  std::string name = clientName;
  replaceSpecialChars(name, 2, '_');
  return name;
}

bool MakeAnswerFileName(const std::string& clientName, std::string& fileName) {
  std::string name = AnswerFileClientName(clientName);
  if (!IsSafeClientFileName(name)) return false;
  fileName = name + "-input.xml";
  return true;
}

// What one launch works with, gathered step by step.
struct CKwPatchesUpdateDBClient::InstallerLaunch {
  long long job = 0;  // the worker's job id when the launch began, for the log
  int operationType = 0;
  int jobId = 0;
  int clientId = 0;
  std::string clientPart;       // the client part of the target's name
  std::string folder;           // F: the target folder with "/" separators
  std::string installerFolder;  // D: where the installer program lies
  std::string home;             // the install home
  // The error of taking hold of the install home (the worker's
  // InstallHomeFolder(), held from where its setting was read): the programs
  // below it are reached from that folder.
  CTqError homeReached;
  bool trace = false;  // run the installer under "sh -x"
  bool silClient = false;
  std::string program;
  // The installer's folder D as its gate turned it (the root it lies below,
  // held: the install home the worker holds, or the software cache as the
  // gate held it; and where D lies below it). Not set for the package
  // remover, whose program lies in the install home.
  kwhost::Turned programFolder;
  // D reached from that root, where its gate turned it (its error when it
  // could not be): whether it is there is this reach's answer, and the
  // installer is opened from the folder it reached, never from its path.
  kwfolder::Folder installerDir;
  CTqError installerReached;
  KwProgramFile checked;   // the program's file as it was checked, started from it
  std::string answerBase;  // the folder that holds "PushInstall"
  std::string answerName;  // the client part of the answer file's name
  bool launched = false;   // the installer was started
};

bool CKwPatchesUpdateDBClient::failWithLastError(const char* tag, int level, long long job,
                                                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szLastError, sizeof(m_szLastError), format, args);
  va_end(args);
  m_evDebug.DebugLvl(tag, level, job, "%s", m_szLastError);
  return false;
}

void CKwPatchesUpdateDBClient::prepareLaunchWorker(
    UpdatePatches::PerformOperationOnRemoteClient& request) {
  setupSendData();
  setupReceiveData();
  m_msgFamilyBase = 0x3c000000;
  SetDefaultEntryDLLAndLib();
  if (request.isSetPreInstall()) m_bPreInstallMode = request.getPreInstall() != 0;
}

void CKwPatchesUpdateDBClient::readLaunchTarget(
    UpdatePatches::PerformOperationOnRemoteClient& request, InstallerLaunch& launch) {
  launch.operationType =
      request.isSetOperationType() ? static_cast<int>(request.getOperationType()) : 0;
  launch.jobId =
      request.isSetJobId() ? static_cast<int>(request.getJobId()) : static_cast<int>(m_jobId);
  UpdatePatches::RemClientInfo* target =
      request.isSetRemClientInfo() ? request.getRemClientInfo() : nullptr;
  const std::string targetName =
      target != nullptr && target->isSetMangledName() ? target->getMangledName() : std::string();
  launch.clientId =
      target != nullptr && target->isSetClientId() ? static_cast<int>(target->getClientId()) : 0;
  launch.clientPart = ClientNameOfMangledName(targetName);
  launch.folder =
      target != nullptr && target->isSetCachePath() ? target->getCachePath() : std::string();
  UnixPath(launch.folder);
  launch.installerFolder = launch.folder;
}

void CKwPatchesUpdateDBClient::reportLaunchFailure(const InstallerLaunch& launch) {
  m_rolesMgrStatus.SetProgressCode(kLaunchFailedCode);
  if (!m_reportLaunchFailure) return;
  fnKwUpdateDBJMStatusNew(launch.jobId, launch.operationType, kLaunchFailedCode, 0, launch.clientId,
                          launch.clientPart, std::string(), 0, KWPI_Focus::getFocus(), false);
}

void CKwPatchesUpdateDBClient::readShellTrace(const KWPlatformInfo& platform,
                                              InstallerLaunch& launch) {
  long long value = 0;
  if (platform.getSetting(kwsettings::sDebugSilentInstall, &value) != 1) {
    m_evDebug.DebugLvl(kTag, 2, launch.job,
                       "Cannot get the value of registry key [%s\\%s], not enabling debugging",
                       "Deployment", "sDebugSilentInstall");
  } else if (value > 0) {
    launch.trace = true;
    m_evDebug.DebugLvl(kTag, 2, launch.job,
                       "Registry key [%s\\%s] is set to [%lld], enabling debugging", "Deployment",
                       "sDebugSilentInstall", value);
  } else {
    m_evDebug.DebugLvl(kTag, 2, launch.job,
                       "Registry key [%s\\%s] is set to 0, not enabling debugging", "Deployment",
                       "sDebugSilentInstall");
  }
}

void CKwPatchesUpdateDBClient::readSilClient(const KWPlatformInfo& platform,
                                             InstallerLaunch& launch) {
  long long value = 0;
  if (platform.getSetting(kwsettings::nSILClient, &value) != 1) {
    m_evDebug.DebugLvl(kTag, 2, launch.job, "Cannot get the value of registry key [%s\\%s], ",
                       "Installer", "nSILClient");
  } else if (value == 1) {
    launch.silClient = true;
    m_evDebug.DebugLvl(kTag, 2, launch.job,
                       "Registry key [%s\\%s] is set to [%lld], its a SIL client", "Installer",
                       "nSILClient", value);
    if (launch.operationType != kOpRemovePackages) {
      launch.installerFolder = launch.home + "/installer";
      m_evDebug.DebugLvl(kTag, 1, launch.job, "Updating package location to [%s] for SIL client ",
                         launch.installerFolder.c_str());
    }
  }
  if (!launch.silClient)
    m_evDebug.DebugLvl(kTag, 2, launch.job, "[%s] is not a SIL client", launch.clientPart.c_str());
}

bool CKwPatchesUpdateDBClient::confineLaunchFolder(const InstallerLaunch& launch,
                                                   const std::string& path, kwhost::Turned& turned,
                                                   bool& belowHome) {
  std::string why;
  if (!turnLaunchFolder(launch, path, turned, belowHome, why))
    return refuseLaunchFolder(launch, path, why);
  KwPathGatePassed(turned.resolved);
  return true;
}

bool CKwPatchesUpdateDBClient::turnLaunchFolder(const InstallerLaunch& launch,
                                                const std::string& path, kwhost::Turned& turned,
                                                bool& belowHome, std::string& why) {
  std::string whyHome;
  std::string whyCache;
  // Below the install home the worker holds (HoldInstallHome, where the
  // launch read its setting or an earlier road did), never below what stands
  // at the home's name; a home that could not be held is no root the folder
  // can lie below. Else below the software cache root the worker holds
  // (SoftwareCacheRoot, taken at the launch's first gate), not at its name.
  belowHome = kwhost::TurnAbsoluteBelow(m_installHome, path, turned, &whyHome);
  if (!belowHome && launch.homeReached.IsError())
    whyHome =
        "the install home [" + launch.home + "] is not held: " + launch.homeReached.AsString();
  if (belowHome || IsPathUnderHeldRoot(SoftwareCacheRoot(), path, turned, &whyCache)) return true;
  why = whyHome + "; " + whyCache;
  return false;
}

bool CKwPatchesUpdateDBClient::refuseLaunchFolder(const InstallerLaunch& launch,
                                                  const std::string& path, const std::string& why) {
  setLastError("Folder [%s] is neither under the install home nor under the software cache",
               path.c_str());
  m_evDebug.DebugLvl(kTag, 0, launch.job, "%s: %s", m_szLastError, why.c_str());
  return false;
}

bool CKwPatchesUpdateDBClient::chooseInstallerProgram(InstallerLaunch& launch) {
  const long long job = launch.job;
  if (launch.operationType != kOpRemovePackages) {
    // D is reached from the root its gate turns it below, and is there when
    // that reach finds a folder. One below neither root is refused; whether
    // anything stands at its name only chooses the line that refuses it.
    std::string why;
    bool belowHome = false;
    const bool below =
        turnLaunchFolder(launch, launch.installerFolder, launch.programFolder, belowHome, why);
    if (below)
      launch.installerReached =
          ReachTurned(launch.programFolder, kwfolder::kNone, launch.installerDir);
    const int reachErr = kwfolder::Errno(launch.installerReached);
    if (below ? reachErr == ENOENT || reachErr == ENOTDIR
              : !kwfs::IsDirectory(launch.installerFolder)) {
      m_evDebug.DebugLvl(kTag, 0, job, "Directory %s doesnot exist ",
                         launch.installerFolder.c_str());
      m_evDebug.DebugLvl(kTag, 0, job, "Error : Cannot  UpgradeClient");
      setLastError("Directory %s doesnot exist ", launch.installerFolder.c_str());
      return false;
    }
    if (!below) return refuseLaunchFolder(launch, launch.installerFolder, why);
    KwPathGatePassed(launch.programFolder.resolved);
    launch.installerFolder = launch.programFolder.resolved;
    launch.program = launch.installerFolder + "/silent_install";
    return true;
  }
  m_evDebug.DebugLvl(kTag, 1, job, "Uninstallation from non root user");
  // The home is there when the worker's hold of it found a folder.
  const int homeErr = kwfolder::Errno(launch.homeReached);
  if (homeErr == ENOENT || homeErr == ENOTDIR) {
    m_evDebug.DebugLvl(kTag, 0, job, "Directory [%s] does not exist ", launch.home.c_str());
    m_evDebug.DebugLvl(kTag, 0, job, "Error : Cannot remove packages from client");
    setLastError("Directory [%s] doesnot exist ", launch.home.c_str());
    return false;
  }
  launch.program = launch.home + "/kwpkgrm";
  m_evDebug.DebugLvl(kTag, 1, job, "Uninstall command = %s", launch.program.c_str());
  return true;
}

bool CKwPatchesUpdateDBClient::checkLaunchInputs(InstallerLaunch& launch) {
  launch.answerBase = launch.home;
  if (launch.silClient) {
    // The answer folder is the installer's argument, by its text.
    kwhost::Turned answerFolder;
    bool belowHome = false;
    if (!confineLaunchFolder(launch, launch.folder, answerFolder, belowHome)) return false;
    launch.answerBase = answerFolder.resolved;
  }
  if (!IsSafeClientFileName(launch.answerName))
    return failWithLastError(kTag, 0, launch.job, "Client name [%s] cannot name an answer file",
                             launch.answerName.c_str());
  // Opened once from its folder's handle, checked on that descriptor and
  // started from it: the installer from the folder its gate's root reached
  // (the install home the worker holds, or the cache root the gate held),
  // the package remover from the home the worker holds (a link inside
  // either followed, one leading out refused); the installer's folder is
  // never reached from its path again.
  const size_t slash = launch.program.rfind('/');
  const std::string programFolder = launch.program.substr(0, slash);
  const std::string programName = launch.program.substr(slash + 1);
  const bool installer = launch.operationType != kOpRemovePackages;
  CTqError reached = installer ? launch.installerReached : launch.homeReached;
  if (reached.IsError())
    launch.checked = KwProgramNotReached(reached);
  else if (installer)
    launch.checked =
        KwProcess::OpenProgramAt(launch.installerDir, programName, KwProgramRule::kExecutable);
  else
    launch.checked = KwOpenCheckedProgram(m_installHome, programFolder, programName,
                                          KwProgramRule::kExecutable, &reached);
  if (launch.checked.refusal != KwProgramFile::kNone) {
    // A link leading out of the install home says so first.
    const CTqError& refused = reached.IsError() ? reached : launch.checked.opened;
    if (kwfolder::IsRefusal(refused))
      m_evDebug.DebugLvl(kTag, 0, launch.job, "%s", refused.AsString().c_str());
    return failWithLastError(kTag, 0, launch.job, "Permission denied - cannot execute %s",
                             launch.program.c_str());
  }
  return true;
}

bool CKwPatchesUpdateDBClient::runInstaller(const InstallerLaunch& launch,
                                            std::vector<std::string> argv) {
  const long long job = launch.job;
  // The checked file runs, traced handed to the shell (its third argument).
  if (launch.trace) argv.insert(argv.begin(), {"/bin/sh", "-x"});
  m_evDebug.DebugLvl(kTag, 1, job, "Executing %s", KwProcess::ToDisplay(argv).c_str());
  m_rolesMgrStatus.SetProgressCode(kLaunchingCode);
  KwOutsideRun run;
  int result = KwRunInstallerProgram(argv, m_jobId, m_evDebug, kTag, run, 0,
                                     launch.trace ? kKeptTrace : kKeptProgramOutput,
                                     launch.checked.fd.get(), launch.trace ? 2 : 0);
  std::string out = run.OutForLog();
  std::string err = run.ErrForLog();
  if (launch.trace) {
    const std::string traceLog = kwhost::Path(kTraceLog);
    // Its folder is made and reached below the host root (a link inside it
    // followed, one leading out refused): the launch holds the install home
    // only, so the host root is the one its setting names.
    kwfolder::Folder traceFolder;
    std::string traceName;
    CTqError error = kwhost::ReachBelowHostRoot(kTraceLog, kwfolder::kMake | kwfolder::kParent,
                                                traceFolder, &traceName);
    if (error.IsSuccess()) error = traceFolder.WriteAtomic(traceName, run.out + run.err, 0600);
    if (error.IsError()) {
      if (kwfolder::IsRefusal(error))
        m_evDebug.DebugLvl(kTag, 0, job, "%s", error.AsString().c_str());
      m_evDebug.DebugLvl(kTag, 0, job, "Failed to write the installer trace to %s",
                         traceLog.c_str());
    }
    out.clear();
    err.clear();
  }
  if (result == 0) {
    m_evDebug.DebugLvl(
        kTag, 0, job,
        "Returned from Patch installation, check Updateinfo.log in Vespera logs directory !!!");
    m_evDebug.DebugLvl(kTag, 0, job, "\n** System stdout = [%s]", out.c_str());
    m_evDebug.DebugLvl(kTag, 0, job, "\n** System stderr = [%s]", err.c_str());
    m_evDebug.DebugLvl(kTag, 0, job, "Successfully spawned the Setup.exe process");
    return true;
  }
  m_evDebug.DebugLvl(kTag, 0, job, "\n** System returned with [%d]", result);
  m_evDebug.DebugLvl(kTag, 0, job, "\n** System stdout = [%s]", out.c_str());
  m_evDebug.DebugLvl(kTag, 0, job, "\n** System stderr = [%s]", err.c_str());
  if (run.whyNotStarted.empty())
    setLastError("KwProcess::system returned %d", result);
  else
    setLastError("KwProcess::system returned %d: %s", result, run.whyNotStarted.c_str());
  return false;
}

bool CKwPatchesUpdateDBClient::LaunchInstaller(
    UpdatePatches::PerformOperationOnRemoteClient* request) {
  InstallerLaunch launch;
  launch.job = static_cast<long long>(m_jobId);
  if (request == nullptr)
    return failWithLastError(kTag, 0, launch.job, "No request to launch the installer for");

  // 1. The worker prepared for the client's patch service; the launch itself
  // opens no session.
  prepareLaunchWorker(*request);
  // 3, 4. The client part of the target's name; the target folder F, and D
  // starting as F.
  readLaunchTarget(*request, launch);

  // 5. The install home.
  KWPlatformInfo platform;
  if (platform.getString("Base", "dVESPERAHOME", &launch.home) != 1 || launch.home.empty()) {
    failWithLastError(kTag, 0, launch.job, "Failed to get Orvanta Home for client");
    reportLaunchFailure(launch);
    return false;
  }
  launch.homeReached = HoldInstallHome(launch.home);

  // 6. Shell trace. 7. SIL client.
  readShellTrace(platform, launch);
  readSilClient(platform, launch);

  // 8, 9. The program, and the folders and names it is given; folders from
  // the request are used only under the install home or the software cache,
  // resolved.
  launch.answerName = AnswerFileClientName(launch.clientPart);
  bool failed = !chooseInstallerProgram(launch) || !checkLaunchInputs(launch);

  // 10, 11. The argument vector for the operation type; run it and wait for
  // its end.
  if (!failed) {
    launch.launched = true;
    const std::string answerFile =
        launch.answerBase + "/PushInstall/" + launch.answerName + "-input.xml";
    failed = !runInstaller(
        launch, InstallerArguments(launch.program, answerFile, launch.operationType, launch.jobId));
  }

  // 12, 13. The outcome: an installer that ran and succeeded leaves the
  // progress code at "launched"; a launch that could not proceed or an
  // installer that failed is reported to the job manager.
  if (!failed) {
    m_rolesMgrStatus.SetProgressCode(kLaunchingCode);
    return true;
  }
  m_evDebug.DebugLvl(kTag, 0, launch.job, "Installer for client [%s] %s: %s",
                     launch.clientPart.c_str(), launch.launched ? "failed" : "was not launched",
                     m_szLastError);
  reportLaunchFailure(launch);
  return false;
}

// ---------------------------------------------------------------------------
// Trusted-peer gates.

bool CKwPatchesUpdateDBClient::LaunchUninstaller() {
  if (isTrustedSource(std::string())) return true;
  m_evDebug.DebugLvl("LaunchUninstaller", 0, "Remote peer is not trusted, ignoring it");
  return false;
}

// Any peer may ask for a first install: a peer refused again and again
// writes its refusals within the limit of the lines a peer causes
// (kwlog::PeerLineDue), the rest counted.
bool CKwPatchesUpdateDBClient::InstallWinSeed() {
  if (isTrustedSource(std::string())) return true;
  std::string peer;
  if (m_pNetwork != nullptr) m_pNetwork->GetPeerName(peer);
  if (kwlog::PeerLineDue(m_evDebug, "InstallWinSeed", peer, "SeedWinClient refused"))
    m_evDebug.DebugLvl("InstallWinSeed", 0, static_cast<long long>(m_jobId),
                       "Remote peer is not trusted, ignoring the request.");
  return false;
}

bool CKwPatchesUpdateDBClient::InstallWinSeedUsingVSA(int&) {
  if (isTrustedSource(std::string())) return true;
  m_evDebug.DebugLvl("InstallWinSeedUsingVSA", 0, static_cast<long long>(m_jobId),
                     "Remote peer is not trusted, ignoring the request.");
  return false;
}

bool CKwPatchesUpdateDBClient::CheckAndReebotClientIfNeeded() {
  if (isTrustedSource(std::string())) return true;
  m_evDebug.DebugLvl("CheckAndReebotClientIfNeeded", 0,
                     "Remote peer is not trusted, ignoring the request.");
  return false;
}
