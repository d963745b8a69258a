// UNIX appliance OS patches: the storage-node component of an appliance
// (install folder "Holdwright") brings the script "kwcreate_rpmxml.py",
// which writes the operating-system patches the appliance needs, or with
// "--query_platform" the appliance's platforms, as XML files. Two requests
// ask for them:
//   UpdatePatches::ComputeKWApplianceUnixOSPatches -> ProcessGetKWApplianceUnixOSPacthesRequired
//   UpdatePatches::KWApplianceUnixRepoDataPath     -> ProcessUnixReporDataPath
// Who may send them is said by their rows of the request table (the
// Mainhost for the patches; the Mainhost or a source it vouches for for the
// platforms).
//
// How the script runs:
//  - from an argument vector (the script, and "--query_platform" in the
//    platform mode), never through a shell;
//  - as its file, opened once from its folder's handle (reached from the
//    install home: a link inside it followed, one leading out refused, at
//    its name too) and checked there, under its path;
//  - one run at a time on this machine (a machine-wide named lock), since
//    the script writes to fixed output files;
//  - the output file of the mode is removed before the run, so an output
//    left by an earlier run is never taken for this run's;
//  - within a time limit on the host clock: "UpdateFlags" /
//    "nUnixApplianceScriptTimeOutInMin" minutes (60 when missing or 0); a
//    run that does not end in time is killed and fails;
//  - its standard output and error are logged, each cut to its first 4 KiB.
// The script's output folder (the storage node's "/ws/ddb/upgos") lies
// below the host root, like every other piece of host state.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwOutsideProgram.h"
#include "patchclient/KwMessageLogText.h"
#include "platform/KwFd.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwProcess.h"
#include "platform/KwThread.h"
#include "platform/XMLEncoder.h"

namespace {

const char kScriptFolder[] = "Holdwright";
const char kScriptName[] = "kwcreate_rpmxml.py";
const char kQueryPlatformArg[] = "--query_platform";
const char kOutputFolder[] = "ws/ddb/upgos";
const char kPatchOutput[] = "upgrpms.xml";
const char kPlatformOutput[] = "download_platform.xml";
const char kScriptLock[] = "KwUnixApplianceOSPatchScript";

const char kUpgradeSection[] = "Holdwright";
const char kUpgradeValue[] = "sStratolithUpgradeInProgress";

// The output file that the script writes in the mode.
std::string OutputFile(bool queryPlatform) {
  return kwhost::Path(std::string(kOutputFolder) + "/" +
                      (queryPlatform ? kPlatformOutput : kPatchOutput));
}

int ScriptTimeOutSec() {
  return static_cast<int>(
      KWPlatformInfo().getSetting(kwsettings::nUnixApplianceScriptTimeOutInMin) * 60);
}

void SlashesOnly(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

// The script that runs (its path with slashes) is opened once from the
// handle of its folder (reached from the install home, home), checked on that
// descriptor and started as that file.
KwProgramFile OpenApplianceScript(CKwPatchesUpdateDBClient& worker, const std::string& home) {
  std::string folder = home + "/" + kScriptFolder;
  std::string slashedHome = home;
  SlashesOnly(folder);
  SlashesOnly(slashedHome);
  // The install home the worker holds (taken where its setting was read):
  // the script is opened below that folder, never in one its name gives now.
  CTqError reached = worker.HoldInstallHome(slashedHome);
  return reached.IsError() ? KwProgramNotReached(reached)
                           : KwOpenCheckedProgram(worker.InstallHomeFolder(), folder, kScriptName,
                                                  KwProgramRule::kRegularFile, &reached);
}

// Removes the output file of an earlier run (output: its path), so that it is
// never taken for this run's. The output folder is made and reached below the
// host root (a link inside it followed, one leading out refused): the run
// holds the install home only, so the host root is the one its setting
// names. The earlier output goes by its name there; the folder reached is
// kept in outputFolder, where this run's output is read.
CTqError RemoveEarlierOutput(const std::string& output, kwfolder::Folder& outputFolder) {
  const std::string outputName = output.substr(output.rfind('/') + 1);
  CTqError error = kwhost::ReachBelowHostRoot(kOutputFolder, kwfolder::kMake, outputFolder);
  if (error.IsSuccess()) error = outputFolder.Remove(outputName, kwfolder::kFileOnly);
  return error;
}

// Decodes the output file the script wrote (output, as its open went:
// opened, file) into target: false, said, when it cannot be read or decoded.
bool DecodeScriptOutput(EvDebug& log, const char* tag, long long job, const std::string& output,
                        const CTqError& opened, const kwio::KwFd& file, CNMessageBase& target) {
  XMLDecoder::initialize();
  UpdatePatches::RegisterSubsystem();
  log.DebugLvl(tag, 2, job, "Trying to unserailize output file [%s]", output.c_str());
  std::string text;
  if (LoadConfigOpened(opened, file.get(), output, text) != 0) {
    log.DebugLvl(tag, 0, job, "Unable to load output file [%s]", output.c_str());
    return false;
  }
  int code = XMLDecoder::unSerialize(target, text);
  if (code != 0) {
    log.DebugLvl(tag, 0, job, "Failed to unserialize XML file [%s] with error code [%d]",
                 KwProcess::ForLog(text, text.size()).c_str(), code);
    return false;
  }
  if (log.getDebugLevel() >= 10)
    KwLogMessageText(log, tag, 10, job, "Ouput XML File = ", target, "");
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::LaunchCmdToGetUnixOSAppliancePacthes(
    bool queryPlatform, UpdatePatches::UnixKWApplianceOSPatches* patches,
    UpdatePatches::KWApplianceUnixPlatforms* platforms) {
  const char* tag = "LaunchCmdToGetUnixOSAppliancePacthes";
  const long long job = static_cast<long long>(m_jobId);
  const std::string output = OutputFile(queryPlatform);

  std::string home;
  {
    KWPlatformInfo platform;
    if (platform.getString("Base", "dVESPERAHOME", &home) != 1) {
      setLastError("Failed to get Home for client");
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      return false;
    }
  }
  const std::string script = home + "/" + kScriptFolder + "/" + kScriptName;
  std::vector<std::string> argv{script};
  SlashesOnly(argv[0]);
  if (queryPlatform) argv.push_back(kQueryPlatformArg);
  const std::string command = KwProcess::ToDisplay(argv);
  m_evDebug.DebugLvl(tag, 0, job, "Executing %s", command.c_str());

  const KwProgramFile scriptFile = OpenApplianceScript(*this, home);
  if (scriptFile.refusal != KwProgramFile::kNone) {
    // A link leading out of the install home says so first.
    if (kwfolder::IsRefusal(scriptFile.opened))
      m_evDebug.DebugLvl(tag, 0, job, "%s", scriptFile.opened.AsString().c_str());
    setLastError("Error : File not found %s ", script.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  const int timeOutSec = ScriptTimeOutSec();
  KwNamedMutex runLock(kScriptLock);
  if (!runLock.lock(static_cast<int64_t>(timeOutSec) * 1000)) {
    setLastError("Another run of [%s] did not end within %d minutes", script.c_str(),
                 timeOutSec / 60);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  kwfolder::Folder outputFolder;
  const CTqError error = RemoveEarlierOutput(output, outputFolder);
  if (error.IsError()) {
    setLastError("Failed to remove the output file [%s] of an earlier run: %s", output.c_str(),
                 kwfolder::IsRefusal(error) ? error.AsString().c_str()
                                            : std::strerror(kwfolder::Errno(error)));
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  KwOutsideRun run;
  int status = KwRunOutsideProgram(argv, m_jobId, m_evDebug, tag, run, timeOutSec,
                                   kKeptProgramOutput, scriptFile.fd.get());
  m_evDebug.DebugLvl(tag, 1, job,
                     "System returned with [%d], System stdout = [%s], System stderr = [%s]",
                     status, run.OutForLog().c_str(), run.ErrForLog().c_str());
  if (status == KwProcess::kTimedOut)
    m_evDebug.DebugLvl(tag, 0, job, "Command [%s] did not end within %d minutes and was stopped",
                       command.c_str(), timeOutSec / 60);
  if (status != 0) {
    if (!run.whyNotStarted.empty()) setLastError("%s", run.whyNotStarted.c_str());
    m_evDebug.DebugLvl(tag, 1, job, "Command [%s] failed", command.c_str());
    return false;
  }

  // The output is read where the script wrote it: opened once in the
  // output folder reached before the run (a link inside the host root
  // followed, one leading out refused), never looked at by its path before
  // it is read.
  kwio::KwFd file;
  const CTqError opened =
      outputFolder.OpenFile(output.substr(output.rfind('/') + 1), O_RDONLY, file);
  if (kwfolder::Errno(opened) == ENOENT) {
    m_evDebug.DebugLvl(tag, 0, job, "Error : Output file [%s] not found ", output.c_str());
    return false;
  }

  CNMessageBase* target =
      queryPlatform ? static_cast<CNMessageBase*>(platforms) : static_cast<CNMessageBase*>(patches);
  if (target == nullptr) return true;
  return DecodeScriptOutput(m_evDebug, tag, job, output, opened, file, *target);
}

bool CKwPatchesUpdateDBClient::ProcessGetKWApplianceUnixOSPacthesRequired(CNMessageBase* request) {
  const char* tag = "ProcessGetKWApplianceUnixOSPacthesRequired";
  const long long job = static_cast<long long>(m_jobId);

  UpdatePatches::ComputeKWApplianceUnixOSPatches reply;
  m_szLastError[0] = '\0';
  bool failed = true;
  bool computed = false;

  if (request == nullptr) {
    setLastError("Received NULL XML request message");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
  } else if (request->getTagID() != UpdatePatches::ComputeKWApplianceUnixOSPatches::kTag) {
    setLastError(
        "Failed to dynamic cast XML request to UpdatePatches::unixAppOSPacthesRequiredRequest: "
        "[%s]",
        request->getTagName());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
  } else {
    std::string upgrade;
    KWPlatformInfo platform;
    if (platform.getString(kUpgradeSection, kUpgradeValue, &upgrade) == 1 &&
        strcasecmp(upgrade.c_str(), "yes") == 0) {
      setLastError(
          "Stratolith upgrade is running, cannot lauch command to compute UNIX appliance OS "
          "patches required");
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    } else {
      UpdatePatches::ComputeKWApplianceUnixOSPatches asked(*request);
      if (asked.isSetOpJobId()) reply.setOpJobId(asked.getOpJobId());
      if (asked.getFirstClientInfo() != nullptr)
        reply.setFirstClientInfo(*asked.getFirstClientInfo());
      if (asked.getSecondClientInfo() != nullptr)
        reply.setSecondClientInfo(*asked.getSecondClientInfo());
      std::string text;
      int code = XMLEncoder::serialize(asked, text);
      if (code != 0) {
        m_evDebug.DebugLvl(tag, 0, job, "Failed to serilaize XML file with error code [%d]", code);
      } else {
        if (m_evDebug.getDebugLevel() >= 2)
          KwLogMessageText(m_evDebug, tag, 2, job, "ComputeKWApplianceUnixOSPatches request is [",
                           asked, "]");
        UpdatePatches::UnixKWApplianceOSPatches patches;
        if (LaunchCmdToGetUnixOSAppliancePacthes(false, &patches, nullptr)) {
          reply.setOsPatches(patches);
          failed = false;
          computed = true;
        } else {
          setLastError("Failed to get the UNIX appliance OS required");
          m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
        }
      }
    }
  }

  if (failed) {
    reply.setErrorCode(1);
    reply.setErrorMessage(m_szLastError);
  }
  if (m_evDebug.getDebugLevel() >= 2 &&
      !KwLogMessageText(m_evDebug, tag, 2, job, "UNIX OS patches required operation response is [",
                        reply, "]"))
    m_evDebug.DebugLvl(tag, 0, job, "Failed serialize OS patches required operation response");

  bool sent = false;
  if (m_pNetwork != nullptr) {
    CTqError error = m_pNetwork->SendXMLMessage(&reply, 0, -1);
    sent = !error.IsError();
    if (!sent)
      m_evDebug.DebugLvl(tag, 0, job,
                         "Failed in sending response message for "
                         "[RequestKWApplianceUnixOSPatchesRequired] with error [%d:%s]",
                         error.GetErrorCode(), error.AsString().c_str());
    m_pNetwork->Disconnect(-1);
  }
  return computed && sent;
}

bool CKwPatchesUpdateDBClient::ProcessUnixReporDataPath(CNMessageBase* request) {
  const char* tag = "ProcessUnixReporDataPath";
  const long long job = static_cast<long long>(m_jobId);

  if (request == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input XML message is invalid");
    return false;
  }
  if (request->getTagID() != UpdatePatches::KWApplianceUnixRepoDataPath::kTag) {
    m_evDebug.DebugLvl(
        tag, 0, job,
        "Failed to dynamic cast XML request to UpdatePatches::KWApplianceUnixRepoDataPath: [%s]",
        request->getTagName());
    return false;
  }
  std::string text;
  int code = XMLEncoder::serialize(*request, text);
  if (code != 0) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to serialize the request with error code [%d]", code);
    return false;
  }
  KwLogMessageText(m_evDebug, tag, 2, job, "KWApplianceUnixRepoDataPath request is [", *request,
                   "]");

  UpdatePatches::KWApplianceUnixPlatforms platforms;
  bool ran = LaunchCmdToGetUnixOSAppliancePacthes(true, nullptr, &platforms);

  if (m_pNetwork == nullptr) return ran;
  CTqError error = m_pNetwork->SendXMLMessage(&platforms, 0, -1);
  if (!error.IsError()) return true;
  m_evDebug.DebugLvl(tag, 0, job,
                     "Failed in sending response message for [KWApplianceUnixRepoDataPath] with "
                     "error [%d:%s]",
                     error.GetErrorCode(), error.AsString().c_str());
  return ran;
}
