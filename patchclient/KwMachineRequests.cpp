// The worker object's requests about this machine itself:
//  - ComputeOSInfo: the machine's binary-set name from the "detect" tool,
//    recorded in the registry and, for a request, answered with
//    UpdatePatches::OSInfoResp;
//  - PerformClearXMLCache: empties the process-wide caches of parsed package
//    descriptions on the Mainhost's request;
//  - the FTP and internet-gateway operations, which do nothing and succeed
//    (the dispatcher answers those requests itself); the two that fill an
//    answer for a requester fill it as a failure: there is no gateway here.
//
// The OS-information request runs the tool that the Mainhost placed in the
// folder "temp" of the install home. Only the Mainhost may send it (its row
// of the request table), and the tool is run only when it is a regular file
// (not a link) owned by the user this service runs as and writable by
// nobody else: a file that another account could have written is never run.
// "temp" is reached from the install home (a link inside it followed, one
// leading out refused with its line), and the tool is opened once there (a
// link at its name followed the same way), checked on its descriptor and
// started as that file, so that neither a file nor a folder swapped in after
// the check runs.
// The tool runs from an argument vector, never through a shell. One request
// is served at a time, so that one request does not delete the folder while
// another one runs the tool from it.
//
// Without a request the tool is the installed one: as root
// "/usr/local/bin/detect" when it exists, else "/usr/bin/detect" (both below
// the host root, like every other system path of this host; the first looked
// at in its folder reached below the host root, a link leading out refused);
// otherwise "<home>/installer/detect".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "packages/KWPackageCache.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwOutsideProgram.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwPeerLines.h"
#include "platform/KwProcess.h"

namespace {

const char kDetectOption[] = "-pfinfo";
const char kNameMarker[] = "PACKPLAT_ID=";
// The command line with its terminating zero byte must fit in this size.
const size_t kMaxCommandSize = 1024;
const char kNoGatewayText[] =
    "Internet Gateway client is supported only on windows FS advanced clients.";

std::mutex& OSInfoRequestLock() {
  static std::mutex lock;
  return lock;
}

// Empty when the detect tool opened at path may be run; otherwise why not.
std::string WhyNotRunnable(const KwProgramFile& file, const std::string& path) {
  switch (file.refusal) {
    case KwProgramFile::kNone:
      return std::string();
    case KwProgramFile::kNotOpened:
      // A link leading out of the install home: its refusal line.
      if (kwfolder::IsRefusal(file.opened))
        return "Detect file " + path + ": " + file.opened.AsString();
      return "Detect file " + path + " cannot be examined: " + std::strerror(file.error);
    case KwProgramFile::kOtherOwner:
      return "Detect file " + path + " is owned by user " + std::to_string(file.info.st_uid) +
             ", not by the service user " + std::to_string(::geteuid());
    case KwProgramFile::kWritableByOthers:
      return "Detect file " + path + " is writable by group or others";
    default:
      return "Detect file " + path + " is not a regular file";
  }
}

// Empty when the folder "temp" was reached; otherwise why it was not (a link
// leading out of the install home: the refusal's line).
std::string WhyNoFolder(const std::string& folder, const CTqError& error) {
  if (error.IsSuccess()) return std::string();
  if (kwfolder::IsRefusal(error)) return "Detect folder " + folder + ": " + error.AsString();
  const int err = kwfolder::Errno(error);
  if (err == ENOTDIR)
    return "Detect folder " + folder + " is not a folder, not running detect from it";
  if (kwfolder::IsPastWorkBound(error))
    return "Detect folder " + folder + ": " + error.AsString() + ", not running detect from it";
  if (err == ELOOP)
    return "Detect folder " + folder + " is behind more than 40 links, not running detect from it";
  return "Detect folder " + folder + " cannot be opened: " + std::strerror(err);
}

// The tool of a request: "temp" of the install home reached from the home
// the request holds (home, reached once where its setting was read, or the
// error of that reach: a link inside it followed, one leading out refused),
// "detect" opened once there and checked on that descriptor (tool), to be
// started from it. A folder the home's name is given to meanwhile is never
// met; a held home removed meanwhile has no "temp" (ENOENT), said as a
// missing tool. Empty when it may run; otherwise the answer's error text,
// its lines logged.
std::string OpenRequestTool(EvDebug& log, const char* tag, long long job,
                            const kwfolder::Folder& home, const CTqError& homeReached,
                            const std::string& tempFolder, KwProgramFile& tool) {
  const std::string detect = tempFolder + "/detect";
  const std::string support = tempFolder + "/support";
  kwfolder::Folder temp;
  const CTqError reached =
      homeReached.IsError() ? homeReached : home.Child("temp", kwfolder::kNone, temp);
  const int folderError = kwfolder::Errno(reached);
  auto missing = [&](const char* name) {
    return folderError == ENOENT || (temp && !temp.Has(name));
  };
  std::string why;
  if (missing("detect")) {
    log.DebugLvl(tag, 0, job, "Detect file %s does not exist ", detect.c_str());
    log.DebugLvl(tag, 0, job, "Error : Can't find binary set name");
    return "Detect file " + detect + " doesnot exist ";
  }
  if (!(why = WhyNoFolder(tempFolder, reached)).empty()) {
    log.DebugLvl(tag, 0, job, "%s", why.c_str());
    return why;
  }
  if (missing("support")) {
    log.DebugLvl(tag, 0, job, "Support file %s  does not exist ", support.c_str());
    log.DebugLvl(tag, 0, job, "Error : Can't find binary set name");
    return "Support file " + support + " doesnot exist ";
  }
  tool = KwProcess::OpenProgramAt(temp, "detect", KwProgramRule::kServiceOwned);
  if (tool.refusal == KwProgramFile::kNotOpened && tool.error == ENOENT) {
    // A link to nothing: no tool there either.
    log.DebugLvl(tag, 0, job, "Detect file %s does not exist ", detect.c_str());
    log.DebugLvl(tag, 0, job, "Error : Can't find binary set name");
    return "Detect file " + detect + " doesnot exist ";
  }
  why = WhyNotRunnable(tool, detect);
  if (!why.empty()) log.DebugLvl(tag, 0, job, "%s, not running it", why.c_str());
  return why;
}

// Whether anything stands at "detect" of "usr/local/bin" below the host root
// (a link to nothing included), looked at in that folder reached below the
// host root (folder; a link inside it followed; one leading out, or a loop
// of links, said with its line, and nothing taken to stand there).
bool LocalDetectStands(EvDebug& log, const char* tag, long long job, kwfolder::Folder& folder) {
  const CTqError reached = kwhost::ReachBelowHostRoot("usr/local/bin", kwfolder::kNone, folder);
  if (kwfolder::IsRefusal(reached) || kwfolder::IsLinkLoop(reached))
    log.DebugLvl(tag, 0, job, "%s", reached.AsString().c_str());
  return reached.IsSuccess() && folder.Has("detect");
}

// The installed tool of a root service: "detect" of "usr/local/bin" below
// the host root when anything stands there, else of "usr/bin"; path its
// path, for the command line. Opened once in the folder looked at (a link
// inside the host root followed, one leading out refused with its line), to
// be started as that file.
KwProgramFile OpenInstalledTool(EvDebug& log, const char* tag, long long job, std::string& path) {
  kwfolder::Folder folder;
  const bool local = LocalDetectStands(log, tag, job, folder);
  path = kwhost::Path(local ? "usr/local/bin/detect" : "usr/bin/detect");
  if (!local) {
    const CTqError reached = kwhost::ReachBelowHostRoot("usr/bin", kwfolder::kNone, folder);
    if (reached.IsError()) return KwProgramNotReached(reached);
  }
  return KwProcess::OpenProgramAt(folder, "detect", KwProgramRule::kRegularFile);
}

// Runs the detect tool (argv, started as the file opened for it, tool) for
// the name of this machine's binary set: true, with that name (name) in the
// answer (reply), when it ran well; else the answer says why (a command line
// past its bound is not run).
bool RunDetectTool(EvDebug& log, const char* tag, unsigned long long jobId,
                   const std::vector<std::string>& argv, const KwProgramFile& tool,
                   UpdatePatches::OSInfoResp& reply, std::string& name) {
  const long long job = static_cast<long long>(jobId);
  auto fail = [&](const std::string& text) {
    reply.setErrorCode(1);
    reply.setErrorMessage(text);
  };
  const std::string command = KwProcess::ToDisplay(argv);
  if (command.size() + 1 > kMaxCommandSize) {
    log.DebugLvl(tag, 0, job, "Detect command line is longer than %zu bytes: %s",
                 kMaxCommandSize - 1, command.c_str());
    fail("Detect command line is too long");
    return false;
  }
  log.DebugLvl(tag, 0, job, "Executing %s", command.c_str());
  KwOutsideRun run;
  int status = KwRunOpenedProgram(argv, jobId, log, tag, run, tool);
  const std::string& out = run.out;
  if (status != 0) {
    log.DebugLvl(tag, 0, job, "\n** System returned with [%d]", status);
    run.LogOutputs(log, tag, 0, job);
    // A tool that could not start wrote nothing: the answer says why.
    fail(run.whyNotStarted.empty() ? run.ErrForLog() : run.whyNotStarted);
    return false;
  }
  size_t marker = out.find(kNameMarker);
  name = marker == std::string::npos ? out : out.substr(marker + std::strlen(kNameMarker));
  log.DebugLvl(tag, 1, job, "Output %s,binarySetName %s", run.OutForLog().c_str(),
               KwProcess::ForLog(name, name.size()).c_str());
  reply.setErrorCode(0);
  reply.setBinarySetName(name);
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::ComputeOSInfo(bool forRequest) {
  const char* tag = "[ComputeOSInfo]";
  const long long job = static_cast<long long>(m_jobId);

  UpdatePatches::OSInfoResp reply;
  bool takenRequest = forRequest && m_pRequestMsg != nullptr &&
                      m_pRequestMsg->getTagID() == UpdatePatches::OSInfoReq::kTag;
  std::unique_lock<std::mutex> serving(OSInfoRequestLock(), std::defer_lock);
  if (takenRequest) serving.lock();

  std::string tempFolder;
  std::string name;
  bool found = false;
  KWPlatformInfo platform;
  std::string home;
  CTqError homeReached;  // taking hold of the install home (InstallHomeFolder())

  auto fail = [&](const std::string& text) {
    reply.setErrorCode(1);
    reply.setErrorMessage(text);
  };

  if (platform.getString("Base", "dVESPERAHOME", &home) != 1) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to get install directory path");
    setLastError("%s", takenRequest ? "Failed to get install directory path "
                                    : "Failed to get lorvex directory path ");
    fail(m_szLastError);
  } else {
    std::vector<std::string> argv;
    bool ready = true;
    // The tool is started as the file opened for it (a request's checked).
    KwProgramFile tool;
    if (takenRequest) {
      tempFolder = home + "/temp";
      // The install home the worker holds (taken where its setting was
      // read): the tool's folder and its removal are reached below it.
      homeReached = HoldInstallHome(home);
      const std::string why =
          OpenRequestTool(m_evDebug, tag, job, InstallHomeFolder(), homeReached, tempFolder, tool);
      if (!why.empty()) {
        fail(why);
        ready = false;
      } else {
        argv = {tempFolder + "/detect", kDetectOption};
      }
    } else if (::geteuid() == 0) {
      std::string path;
      tool = OpenInstalledTool(m_evDebug, tag, job, path);
      argv = {path, kDetectOption};
    } else {
      // "installer" of the install home the worker holds.
      const CTqError held = HoldInstallHome(home);
      tool = held.IsError() ? KwProgramNotReached(held)
                            : KwOpenCheckedProgram(InstallHomeFolder(), "installer", "detect",
                                                   KwProgramRule::kRegularFile);
      argv = {home + "/installer/detect", kDetectOption};
    }

    if (ready) found = RunDetectTool(m_evDebug, tag, m_jobId, argv, tool, reply, name);
  }

  if (forRequest) {
    if (!tempFolder.empty() && homeReached.IsSuccess()) {
      // Removed from the held install home: a link in its place goes as the
      // link.
      const CTqError removed = InstallHomeFolder().Remove("temp");
      if (removed.IsError())
        m_evDebug.DebugLvl(tag, 0, job,
                           "Cannot remove the temporary folder [%s]: [%s]; it is left behind",
                           tempFolder.c_str(), removed.AsString().c_str());
    }
    if (serving.owns_lock()) serving.unlock();
    if (m_pNetwork == nullptr) {
      m_evDebug.ErrorJob(tag, job, "Failed in sending XML message with error [%d:%s]", -1,
                         "no session");
      return false;
    }
    CTqError error = m_pNetwork->SendXMLMessage(&reply, 0, -1);
    if (error.IsError()) {
      m_evDebug.ErrorJob(tag, job, "Failed in sending XML message with error [%d:%s]",
                         error.GetErrorCode(), error.AsString().c_str());
      return false;
    }
  }

  if (found) {
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string recorded;
    platform.getString("", "sCompatPlatformID", &recorded);
    if (recorded != name) platform.setString("Base", "sNewBinarySetName", name);
  }
  return true;
}

void CKwPatchesUpdateDBClient::PerformClearXMLCache(CNMessageBase* request) {
  const char* tag = "PerformClearXMLCache";
  const long long job = static_cast<long long>(m_jobId);

  if (m_pNetwork == nullptr || !m_pNetwork->IsPeerMH()) {
    // Anyone may ask: the line counts in the peer's limit of refusals.
    const bool due = m_pNetwork == nullptr ||
                     kwlog::PeerLineDue(m_evDebug, tag, m_pNetwork->GetPeerName().c_str(), tag);
    if (due) m_evDebug.DebugLvl(tag, 0, job, "Reqeust is not from MH, ignoring it");
    return;
  }
  if (request != nullptr && request->getTagID() != UpdatePatches::ClearXMLCache::kTag)
    request = nullptr;
  bool packages = true;
  bool binaries = true;
  if (request != nullptr) {
    packages = request->isSet(UpdatePatches::ClearXMLCache::kFieldClearPackageCache) &&
               request->getint64(UpdatePatches::ClearXMLCache::kFieldClearPackageCache) != 0;
    binaries = request->isSet(UpdatePatches::ClearXMLCache::kFieldClearBinaryInfoCache) &&
               request->getint64(UpdatePatches::ClearXMLCache::kFieldClearBinaryInfoCache) != 0;
  }
  std::string home;
  KWPlatformInfo platform;
  if (platform.getString("Base", "dVESPERAHOME", &home) != 1) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to get install directory.");
    home.clear();
  }
  KWPackageCache cache(home, false, 0, true);
  cache.clearCachedXML(packages, binaries);
  m_evDebug.DebugLvl(tag, 1, job, "Successfully clear cached Software Cache information.");
}

// ---------------------------------------------------------------------------
// FTP and internet-gateway operations: present, doing nothing.

bool CKwPatchesUpdateDBClient::ConnectToTheFTPSite(CNMessageBase*) {
  return true;
}
// The two answers that go back to a requester say that there is no gateway
// here: an untouched answer would read as a download or an empty list that
// succeeded.
bool CKwPatchesUpdateDBClient::DownloadFileFromFTP(UpdatePatches::DownloadFile*, std::string&,
                                                   UpdatePatches::GenericResponse& response) {
  response.setErrorCode(1);
  response.setErrorMessage(kNoGatewayText);
  return true;
}
bool CKwPatchesUpdateDBClient::DownloadAndSendFile(CNMessageBase*) {
  return true;
}
bool CKwPatchesUpdateDBClient::GetFileListFromFTP(CNMessageBase*,
                                                  UpdatePatches::FTPFileListResp& response) {
  response.setErrorCode(1);
  response.setErrorMessage(kNoGatewayText);
  return true;
}
bool CKwPatchesUpdateDBClient::SetFTPSessionTimeOut() {
  return true;
}
bool CKwPatchesUpdateDBClient::RequestFileListThruInternetGtwy(const char*, std::list<std::string>&,
                                                               std::list<std::string>&, int&,
                                                               std::string&) {
  return true;
}
bool CKwPatchesUpdateDBClient::ReqConnectFTPThroughInternetGtwy(UpdatePatches::ConnectFTPSite*,
                                                                int&, std::string&) {
  return true;
}
bool CKwPatchesUpdateDBClient::ReqDownloadFileThroughInternetGtwy(const char*, const char*, int&,
                                                                  std::string&) {
  if (m_pNetwork != nullptr) (void)m_pNetwork->GetRemoteClientName();
  return true;
}
