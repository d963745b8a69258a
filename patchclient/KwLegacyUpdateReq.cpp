// The legacy update request 0x3c000008 (record KWSP_AutoUpdateDataReq61,
// reply 0x3c000006), served on a client and sent by the machine that holds
// the updates:
//  - updatePatches serves it: operation types 1, 3 and 5 run the client
//    installer (launchOInstaller), every other one the update installer
//    (initiatePatchInstallation);
//  - prepareInstallUpdatesReq and launchInstallUpdatesReq build the record
//    from a legacy remote-update request and send it to the client.
//
// Only the Mainhost or a source the Mainhost vouches for may send the request
// (the legacy table of the session loop). The update location the programs
// run from (and, for operation types other than 0, where the installer's
// files are written) must lie in this host's software cache or install home;
// values written as lines of the installer's files are refused when they
// hold a control character; the programs are started from argument vectors,
// each as the file that was checked (opened once from the location's handle,
// reached from its root: a link inside it followed, one leading out refused),
// under its path.
// A request that has nothing to install ("No Update required") is answered
// so and is not a failed installation.
//
// The record built from a remote-update request holds copies of its texts and
// entries, never the source's own (KwUpdateInstallFiles.h,
// ReleaseAutoUpdateRecordCopies). The worker's send area is never released as
// a received message.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwOutsideProgram.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "patchclient/KwUpdateInstallFiles.h"
#include "platform/KwFolder.h"
#include "platform/KwProcess.h"

namespace {

const uint32_t kFamily = 0x3c000000;
const int kEventAttachFailed = 0x4400006f;
const int kEventInstallFailed = 0x44000073;

const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// The folders an update location of a legacy request may lie in, for its
// gate: this host's software cache and its install home, each as the worker
// holds it (taken where its setting was read), lent to the gate: a location
// is judged below the home held, never below what stands at its name.
class AllowedRoots {
 public:
  explicit AllowedRoots(CKwPatchesUpdateDBClient& worker);
  AllowedRoots(const AllowedRoots&) = delete;
  AllowedRoots& operator=(const AllowedRoots&) = delete;
  operator const kwupd::LocationRoots&() const { return m_roots; }

 private:
  kwhost::RootHold m_home;
  kwupd::LocationRoots m_roots;
};

AllowedRoots::AllowedRoots(CKwPatchesUpdateDBClient& worker) {
  m_roots.push_back(worker.SoftwareCacheRoot());
  if (worker.InstallHome()[0] != '\0' || worker.SetVesperaDir()) {
    // A home that is not there is kept by its name (nothing lies below it);
    // any other failure of the worker's hold refuses what would lie below.
    m_home.named = worker.InstallHome();
    CTqError held = worker.HoldInstallHome(m_home.named);
    if (held.IsSuccess())
      held = worker.InstallHomeFolder().Child(std::string(), kwfolder::kNone, m_home.folder);
    const int error = kwfolder::Errno(held);
    if (held.IsError() && error != ENOENT && error != ENOTDIR) m_home.holding = held;
    m_roots.push_back(m_home);
  }
}

// Sends the reply 0x3c000006 with the text on the worker's session (nothing
// without one); false when it could not be sent.
bool SendStatus(CKwPatchesUpdateDBClient& worker, const std::string& text) {
  if (worker.Network() == nullptr) return true;
  worker.SetSendMsgId(KWSP_AUTOUPDATEDATA_RSP);
  worker.SetMessageFamily(kFamily);
  worker.setupSendData();
  auto* reply = static_cast<KWSP_AutoUpdateDataRsp*>(worker.SendBuffer().getDataBuffer());
  reply->status = const_cast<char*>(text.c_str());
  CTqError error = worker.Network()->SendXDRMessage(worker.SendMsgId(), worker.SendBuffer(), 0, -1);
  reply->status = nullptr;
  if (error.IsError()) {
    worker.Log().DebugLvl("updatePatches", 0, static_cast<long long>(worker.JobId()),
                          "Failed to send the reply [%d:%s]", error.GetErrorCode(),
                          error.AsString().c_str());
    return false;
  }
  return true;
}

// What makes an install request unfit, judged before anything is written or
// run, in this order: the service-pack name's length and characters, the
// client name's characters, a missing update list, an update name's
// characters; "" when nothing does. spUpdates and addUpdates receive the
// request's updates by kind.
std::string WhatIsWrongInTheRequest(const KWSP_AutoUpdateDataReq61& request,
                                    const std::string& spName, const std::string& clientName,
                                    std::vector<std::string>& spUpdates,
                                    std::vector<std::string>& addUpdates) {
  if (spName.size() > kwupd::kMaxSPNameLength)
    return "the service-pack name is longer than " + std::to_string(kwupd::kMaxSPNameLength) +
           " characters";
  if (KwHasControlCharacter(spName)) return "the service-pack name holds a control character";
  if (KwHasControlCharacter(clientName)) return "the client name holds a control character";
  if (request.numPatches != 0 && request.patches == nullptr) return "the update list is missing";
  for (uint32_t i = 0; i < request.numPatches; ++i) {
    std::string name = Text(request.patches[i].updateName);
    if (KwHasControlCharacter(name)) return "an update name holds a control character";
    (request.patches[i].updateType == 0 ? addUpdates : spUpdates).push_back(name);
  }
  return std::string();
}

// Logs why the install lock in folder was not taken: another install held it
// beyond its wait, or its file could not be opened (a refused link named
// first).
void LogLockNotTaken(EvDebug& log, const char* tag, long long job, const std::string& folder,
                     const kwupd::InstallLock& lock) {
  kwupd::LogLockHeldOrRefused(log, tag, job, folder, lock);
  if (!lock.TimedOut())
    log.DebugLvl(tag, 0, job, "Could not open file [%s] for writing , errno [%d]",
                 (folder + "/" + kwupd::kInstallLockName).c_str(), lock.Errno());
}

// Writes the list of service-pack updates (spList) and then the list of the
// others (addList) below filesFolder, the folder of the installer's files;
// false (logged) at the first that cannot be written.
bool WriteUpdateLists(EvDebug& log, const char* tag, long long job,
                      const kwfolder::Folder& filesFolder, const std::string& spList,
                      const std::vector<std::string>& spUpdates, const std::string& addList,
                      const std::vector<std::string>& addUpdates) {
  for (const auto& file :
       {std::make_pair(spList, &spUpdates), std::make_pair(addList, &addUpdates)})
    if (!kwupd::WriteLines(filesFolder, file.first, *file.second)) {
      log.DebugLvl(tag, 0, job, "Could not open file [%s] for writing , errno [%d]",
                   file.first.c_str(), errno);
      return false;
    }
  return true;
}

// Reaches the update location from the root its gate held (turned) and opens
// its installer there, program by its path: the file the run starts
// (installer). False (logged) when the location is gone or the installer
// may not be run.
bool OpenLocationInstaller(EvDebug& log, const char* tag, long long job,
                           const kwhost::Turned& turned, const std::string& program,
                           KwProgramFile& installer) {
  const std::string& location = turned.resolved;
  log.DebugLvl(tag, 1, job, "Patch location : %s ", location.c_str());
  kwfolder::Folder locationFolder;
  CTqError locationReached;
  if (!kwupd::ReachLocation(turned, locationFolder, locationReached)) {
    log.DebugLvl(tag, 0, job, "Directory %s doesnot exist ", location.c_str());
    log.DebugLvl(tag, 0, job, "Error : Cannot install Updates ");
    return false;
  }
  // Started from the file checked here.
  installer = kwupd::OpenInstaller(locationFolder, locationReached, "InstallUpdates");
  if (installer.refusal != KwProgramFile::kNone) {
    kwupd::LogWhyNotOpened(log, tag, job, installer);
    log.DebugLvl(tag, 0, job, "Permission denied - cannot execute %s", program.c_str());
    return false;
  }
  return true;
}

// The lines of the installer's configuration file: the two lists and their
// sizes, the update location, the service-pack name ("none" when there is
// none), the client and the job.
std::vector<std::string> ConfigLines(const std::string& spList, size_t spCount,
                                     const std::string& addList, size_t addCount,
                                     const std::string& location, const std::string& spName,
                                     const std::string& clientName, int jobId) {
  return {
      "SPUPDATEFILE=" + spList,
      "NUMSPUPDATES=" + std::to_string(spCount),
      "ADDUPDATEFILE=" + addList,
      "NUMADDUPDATES=" + std::to_string(addCount),
      "UPDATE_LOCATION=" + location,
      spName.empty() || strcasecmp(spName.c_str(), "none") == 0 ? std::string("SPNAME=none")
                                                                : "SPNAME=" + spName,
      "MACHINENAME=" + clientName,
      "JOBID=" + std::to_string(jobId),
  };
}

}  // namespace

namespace kwupd {

void ReleaseAutoUpdateRecordCopies(KWSP_AutoUpdateDataReq61& record) {
  for (char** text : {&record.updateLocation, &record.clientInterfaceName, &record.mhInterfaceName,
                      &record.spName, &record.carriedText1, &record.carriedText2}) {
    char*& copy = *text;
    delete[] copy;
    copy = nullptr;
  }
  if (record.patches != nullptr) {
    for (uint32_t i = 0; i < record.numPatches; ++i) delete[] record.patches[i].updateName;
    delete[] record.patches;
  }
  record.patches = nullptr;
  record.numPatches = 0;
}

}  // namespace kwupd

int CKwPatchesUpdateDBClient::updatePatches(KWSP_AutoUpdateDataReq61* request, bool) {
  const char* tag = "updatePatches";
  m_sendMsgId = KWSP_AUTOUPDATEDATA_RSP;
  m_msgFamilyBase = kFamily;
  setupSendData();

  if (request == nullptr || request->clientInterfaceName == nullptr ||
      request->mhInterfaceName == nullptr) {
    KwSetText(m_szLastError, "Null receive data buffer");
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    SendStatus(*this, m_szLastError);
    return 0;
  }

  const int type = request->operationType;
  if (type == 1 || type == 3 || type == 5) {
    m_evDebug.Debug(tag, "Sending Reply to Server after receiving UpdatePatch request.");
    if (!SendStatus(*this, m_szLastError)) return 0;
    if (launchOInstaller(request)) return 1;
    SendStatus(*this, m_szLastError);
    return 0;
  }

  bool noSPName = request->spName == nullptr || request->spName[0] == '\0';
  if (noSPName && request->numPatches == 0) {
    // Nothing to install: answered so, and not a failed installation.
    m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId), "No Update required");
    SendStatus(*this, "No Update required");
    return 1;
  }

  m_jobId = static_cast<unsigned long long>(static_cast<int64_t>(request->jobId));
  const long long job = static_cast<long long>(m_jobId);
  m_evDebug.DebugLvl(tag, 1, job, "Sending Reply to Server after receiving UpdatePatch request.");
  if (!SendStatus(*this, m_szLastError)) return 0;
  m_evDebug.DebugLvl(tag, 10, job, "Calling initiate Patch Installation");
  if (initiatePatchInstallation(request)) return 1;
  SendStatus(*this, m_szLastError);
  return 0;
}

bool CKwPatchesUpdateDBClient::launchOInstaller(KWSP_AutoUpdateDataReq61* request) {
  const char* tag = "launchOInstaller";
  if (request == nullptr) return false;
  kwhost::Turned turned;
  std::string why;
  if (!kwupd::ResolveLocation(Text(request->updateLocation), AllowedRoots(*this), turned, why)) {
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId),
                       "Refusing to run the client installer: %s", KwPrintableForLog(why).c_str());
    return false;
  }
  const std::string& location = turned.resolved;
  kwfolder::Folder locationFolder;
  CTqError locationReached;
  if (!kwupd::ReachLocation(turned, locationFolder, locationReached)) {
    m_evDebug.DebugLvl(tag, 0, "Directory %s doesnot exist ", location.c_str());
    m_evDebug.DebugLvl(tag, 0, "Error : Cannot  UpgradeClient");
    return false;
  }
  // Started from the file checked here.
  const std::string program = location + "/silent_install";
  const KwProgramFile installer =
      kwupd::OpenInstaller(locationFolder, locationReached, "silent_install");
  if (installer.refusal != KwProgramFile::kNone) {
    kwupd::LogWhyNotOpened(m_evDebug, tag, static_cast<long long>(m_jobId), installer);
    m_evDebug.Debug(tag, "Permission denied - cannot execute %s", program.c_str());
    return false;
  }
  std::vector<std::string> argv = {program, "-p", location + "/seed.ans", "-jobid",
                                   std::to_string(request->jobId)};
  m_evDebug.Debug(tag, "Executing %s", KwProcess::ToDisplay(argv).c_str());
  KwOutsideRun run;
  int status = KwRunInstallerProgram(argv, m_jobId, m_evDebug, tag, run, 0, kKeptProgramOutput,
                                     installer.fd.get());
  if (status == 0) {
    m_evDebug.DebugLvl(tag, 0,
                       "Returned from Patch installation, check Updateinfo.log in Vespera logs "
                       "directory !!!");
    run.LogOutputs(m_evDebug, tag, 0);
    m_evDebug.DebugLvl(tag, 0, "Successfully spawned the OInstaller.exe process");
    return true;
  }
  m_evDebug.Debug(tag, "\n** System returned with [%d]", status);
  run.LogOutputs(m_evDebug, tag, 0);
  return false;
}

bool CKwPatchesUpdateDBClient::initiatePatchInstallation(KWSP_AutoUpdateDataReq61* request) {
  const char* tag = "[initiatePatchInstallation]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;
  const std::string clientName = ClientNameOfMangledName(Text(request->clientInterfaceName));
  m_evDebug.DebugLvl(tag, 1, job,
                     "Focus [%s] Client Interface Name [%s], MH Interface Name [%s], Update "
                     "Location [%s],clientName [%s]",
                     KWPI_Focus::getFocus().c_str(),
                     KwPrintableForLog(Text(request->clientInterfaceName)).c_str(),
                     KwPrintableForLog(Text(request->mhInterfaceName)).c_str(),
                     KwPrintableForLog(Text(request->updateLocation)).c_str(),
                     KwPrintableForLog(clientName).c_str());

  auto fail = [&]() {
    if (request->operationType == 0)
      fnKwUpdateDBJMStatusNew(request->jobId, 0, kEventInstallFailed, 0, 0, clientName, "", 0,
                              KWPI_Focus::getFocus(), false);
    return false;
  };
  auto refuse = [&](const std::string& why) {
    KwSetText(m_szLastError, "Refusing to install updates: %s", why.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return fail();
  };

  // The request is judged whole before anything is written or run.
  const std::string spName = Text(request->spName);
  std::vector<std::string> spUpdates, addUpdates;
  const std::string wrong =
      WhatIsWrongInTheRequest(*request, spName, clientName, spUpdates, addUpdates);
  if (!wrong.empty()) return refuse(wrong);
  kwhost::Turned turned;
  std::string why;
  if (!kwupd::ResolveLocation(Text(request->updateLocation), AllowedRoots(*this), turned, why))
    return refuse(KwPrintableForLog(why));
  const std::string& location = turned.resolved;

  // The folder of the three files: the install home for operation type 0,
  // else the update location (which then stands for the install home). The
  // home is the one the worker holds (taken where its setting was read); the
  // location is reached from the root its gate held, where it arrived. The
  // lock and the files are made in the folder held, never in one its name
  // gives now.
  std::string folder;
  kwfolder::Folder locationHeld;
  const kwfolder::Folder* held = &locationHeld;
  CTqError reached;
  if (request->operationType == 0) {
    if (m_szInstallHome[0] == '\0' && !SetVesperaDir()) return fail();
    folder = m_szInstallHome;
    reached = HoldInstallHome(folder);
    held = &m_installHome;
  } else {
    folder = location;
    reached = ReachTurned(turned, kwfolder::kNone, locationHeld);
  }
  const kwfolder::Folder& filesFolder = *held;

  kwupd::InstallLock lock(filesFolder, reached);
  if (!lock.Held()) {
    LogLockNotTaken(m_evDebug, tag, job, folder, lock);
    return fail();
  }
  const std::string spList = folder + "/" + kwupd::kSPListName;
  const std::string addList = folder + "/" + kwupd::kAddListName;
  const std::string config = folder + "/" + kwupd::kConfigName;
  if (!WriteUpdateLists(m_evDebug, tag, job, filesFolder, spList, spUpdates, addList, addUpdates))
    return fail();

  const std::string program = location + "/InstallUpdates";
  KwProgramFile installer;
  if (!OpenLocationInstaller(m_evDebug, tag, job, turned, program, installer)) return fail();

  const std::vector<std::string> lines =
      ConfigLines(spList, spUpdates.size(), addList, addUpdates.size(), location, spName,
                  clientName, request->jobId);
  if (!kwupd::WriteLines(filesFolder, config, lines)) {
    m_evDebug.DebugLvl(tag, 0, job, "Could not open file [%s] for writing , errno [%d]",
                       config.c_str(), errno);
    return fail();
  }

  std::vector<std::string> argv = {program, "-autoupdate",
                                   "-vm",   KWPI_Focus::getFocus(),
                                   config,  request->locationType == 1 ? "-Local" : "-Share"};
  if (kwupd::RunUpdateInstaller(*this, argv, installer.fd.get())) return true;
  return fail();
}

bool CKwPatchesUpdateDBClient::prepareInstallUpdatesReq(KWSP_UARemoteUpdateReq* source,
                                                        KWSP_AutoUpdateDataReq61* target) {
  if (source == nullptr || target == nullptr) return false;
  target->numPatches = 0;
  target->patches = nullptr;
  // Copies, so that the record never shares what the source owns.
  if (source->numPatches != 0 && source->patches != nullptr) {
    target->patches = new (std::nothrow) KWSP_PatchInfo[source->numPatches]();
    if (target->patches != nullptr) {
      target->numPatches = source->numPatches;
      for (uint32_t i = 0; i < source->numPatches; ++i) {
        target->patches[i].updateType = source->patches[i].updateType;
        target->patches[i].updateName = CopyText(source->patches[i].updateName);
      }
    }
  }
  target->updateLocation = CopyText(source->updateLocation);
  target->clientInterfaceName = CopyText(source->clientInterfaceName);
  target->mhInterfaceName = CopyText(source->mhInterfaceName);
  target->spName = CopyText(source->spName);
  target->carriedText1 = CopyText(source->carriedText1);
  target->carriedText2 = CopyText(source->carriedText2);
  target->locationType = source->locationType;
  target->carriedInt1 = source->carriedInt1;
  target->carriedInt2 = source->carriedInt2;
  target->jobId = source->jobId;
  target->operationType = source->operationType;
  return true;
}

bool CKwPatchesUpdateDBClient::launchInstallUpdatesReq(KWSP_UARemoteUpdateReq* request) {
  const char* tag = "launchInstallUpdatesReq";
  if (request == nullptr) return false;
  const long long job = static_cast<long long>(m_jobId);
  setupSendData();
  setupReceiveData();
  const std::string clientName = ClientNameOfMangledName(Text(request->clientInterfaceName));

  auto* record = new (m_sendBuf.getDataBuffer()) KWSP_AutoUpdateDataReq61();
  prepareInstallUpdatesReq(request, record);
  struct Release {
    KWSP_AutoUpdateDataReq61* record;
    ~Release() { kwupd::ReleaseAutoUpdateRecordCopies(*record); }
  } release{record};

  m_sendMsgId = KWSP_AUTOUPDATEDATA_REQ;
  m_receiveMsgId = KWSP_AUTOUPDATEDATA_RSP;
  m_msgFamilyBase = kFamily;
  SetDefaultEntryDLLAndLib();

  if (m_pNetwork == nullptr) {
    if (!startOwnSession()) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to allocate memory.");
      return false;
    }
    if (!messageInitialized()) return false;
    if (!m_pNetwork->IsConnected() && !dllConnect()) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to set up dll connection to client [%s]",
                         Text(request->clientInterfaceName));
      fnKwUpdateDBJMStatusNew(request->jobId, request->operationType, kEventAttachFailed, 0, 0,
                              clientName, "", 0, KWPI_Focus::getFocus(), false);
      return false;
    }
  }
  m_evDebug.DebugLvl(tag, 1, job, "Sending request to client to launch patch installer");
  if (!networkOperations()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to launch patch installer on client");
    return false;
  }
  m_evDebug.DebugLvl(tag, 2, job, "Successfully launched patch installer on client");
  return true;
}
