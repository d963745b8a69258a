// The UNIX first install (seed install) and package repair through the UNIX
// setup library, and the decoding of the passwords a request carries.
//
// The request (UpdatePatches::SeedUnixClientReq) comes from the Mainhost
// only (the request table gates it). The run:
//  - answers the requester at once (GenericResponse, error code 0) and
//    reports the start (0x44000098) to the job manager;
//  - checks the names and paths of the request: a host, user or client name
//    is [A-Za-z0-9._-]+ and does not begin with "-"; the seed folder, the
//    key file and the install directory are absolute, without a ".."
//    component; no value holds a control character; none is over-long;
//  - decodes the password and the key's pass phrase (KWPassword; the clear
//    texts live only in this run's strings and are never logged);
//  - writes the installer's input file (the installer parameters as XML),
//    not where the request says but in a private folder of this host:
//    "<install home>/SeedInstall/<job id>/standbyMH-input.xml". The two
//    folders are made mode 0700 and must be owned by this account; they are
//    reached from the install home (a link inside it followed, one leading
//    out refused); the file is written as a new temporary file (mode 0600)
//    and renamed into place, so runs of other jobs never touch it and two
//    runs of one job leave one whole file;
//  - loads the setup library by absolute path,
//    "<install home>/lib/libKwUnixSetup.so", and calls KwPushInstall with its
//    nineteen arguments (platform/KwUnixSetup.h);
//  - maps the result to the job's final event.
// A refused or failed step skips the rest and ends with the final event.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KWPassword.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwLibraryLoad.h"
#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"
#include "platform/KwUnixSetup.h"

namespace {

const char kRunTag[] = "[InstallUnixSeedFromUnixSA]";

const int kEventStarted = 0x44000098;
const int kEventSucceeded = 0x440000b9;
const int kEventFailed = 0x440000b8;
const int kEventRepaired = 0x44000150;
const int kEventNoSpaceOnCache = 0x440000bf;
const int kEventNoCache = 0x440000c0;
const int kEventCacheHostFailure = 0x440001a7;
const int kEventNoCause = 0x44000074;

const int kJobTypeInstall = 3;
const int kJobTypeRepair = 5;

const unsigned kBasePackages[] = {1002, 1003};

// Folder of the input files under the install home, and the file's name.
const char kInputFolder[] = "SeedInstall";
const char kInputFileName[] = "standbyMH-input.xml";

// Longest text accepted from the request (the install directory has the
// size of the setup library's buffer).
const size_t kMaxText = 4096;

// A host, user, client or instance name: [A-Za-z0-9._-]+, not beginning
// with "-" (it would read as an option to the programs it reaches).
bool IsPlainName(const std::string& name) {
  kwsafe::PortableNameRule rule;
  rule.leadingDash = false;
  return kwsafe::IsPortableName(name, rule);
}

// Why a value of the request is refused ("" when it is accepted).
enum class Kind { kName, kOptionalName, kPath, kText, kPort };

std::string Refusal(const char* what, const std::string& value, Kind kind,
                    size_t maxLength = kMaxText) {
  const std::string field = std::string("The ") + what;
  if (value.size() > maxLength) return field + " is longer than " + std::to_string(maxLength);
  if (KwHasControlCharacter(value)) return field + " holds a control character";
  switch (kind) {
    case Kind::kName:
      if (!IsPlainName(value)) return field + " [" + value + "] is not a plain name";
      break;
    case Kind::kOptionalName:
      if (!value.empty() && !IsPlainName(value))
        return field + " [" + value + "] is not a plain name";
      break;
    case Kind::kPath:
      if (value.empty()) break;
      if (value[0] != '/') return field + " [" + value + "] is not an absolute path";
      if (kwsafe::HasParentComponent(value)) return field + " [" + value + "] holds \"..\"";
      break;
    case Kind::kPort:
      if (value.empty()) break;
      if (value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(value) == 0 || std::stoul(value) > 65535)
        return field + " [" + value + "] is not a port number";
      break;
    case Kind::kText:
      break;
  }
  return std::string();
}

// Reaches (making it, mode 0700, when missing) the folder name inside the
// folder parent (a link inside the root followed, one leading out refused);
// it must belong to this account and is left mode 0700.
CTqError ReachPrivateFolder(const kwfolder::Folder& parent, const std::string& name,
                            kwfolder::Folder& out) {
  CTqError error = parent.MakeChild(name, 0700);
  if (error.IsSuccess() || kwfolder::Errno(error) == EEXIST)
    error = parent.Child(name, kwfolder::kNone, out);
  if (error.IsError()) return error;
  struct stat st;
  if (::fstat(out.Fd(), &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(out.Fd(), 0700) != 0)
    return CTqError::FromErrno(EPERM, out.Path());
  return CTqError();
}

// Writes text as <home>/SeedInstall/<job>/standbyMH-input.xml (see the top
// of the file), below homeFolder, the install home held (homeReached the
// error of taking hold of it), named home. path receives the file's path.
CTqError WriteInputFile(const kwfolder::Folder& homeFolder, const CTqError& homeReached,
                        const std::string& home, unsigned job, const std::string& text,
                        std::string& path) {
  path = home + "/" + kInputFolder + "/" + std::to_string(job) + "/" + kInputFileName;
  kwfolder::Folder inputs, jobFolder;
  CTqError error = homeReached;
  if (error.IsSuccess()) error = ReachPrivateFolder(homeFolder, kInputFolder, inputs);
  if (error.IsSuccess()) error = ReachPrivateFolder(inputs, std::to_string(job), jobFolder);
  if (error.IsSuccess()) error = jobFolder.WriteAtomic(kInputFileName, text, 0600, kwfolder::kSync);
  return error;
}

void Wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(&text[0], text.size());
  text.clear();
}

// The final event of a run's result code (0: success).
int FinalStatus(int result, bool localIsMainhost) {
  if (result == 0) return kEventSucceeded;
  int status = result;
  if (!localIsMainhost && (status == kEventNoSpaceOnCache || status == kEventNoCache))
    status = kEventCacheHostFailure;
  if (status == kEventNoCause || status < 0) status = kEventFailed;
  return status;
}

using UpdatePatches::SeedUnixClientReq;

// One seed-install run: what the request asks for and what the run made of it.
struct SeedRun {
  SeedRun(EvDebug& runLog, long long runJob) : log(runLog), job(runJob) {}
  EvDebug& log;
  long long job;
  int jobId = 0;
  // Update-pack numbers (0: none).
  int upNumber = 0;
  int upTransId = 0;
  // Who and what.
  std::string requestHost;
  std::string clientName;
  std::string user;
  CNMessageBase* setup = nullptr;
  bool repair = false;
  std::string host;
  std::string instance;
  std::vector<unsigned> packageIds;
  int jobType = kJobTypeInstall;
  unsigned repairedClientId = 0;
  // The texts of the request that reach the setup library.
  std::string seedFolder;
  std::string installDirectory;
  std::string sshPort;
  std::string sshKeyFile;
  bool hasPackageList = false;
  std::string packageList;
  std::string requestInputFile;
  // Made by the run; the two secrets are wiped at its end.
  std::string password;
  std::string passPhrase;
  std::string home;
  // The install home the worker holds (taken where its setting was read),
  // and the error of taking hold of it: the input file is made below it.
  const kwfolder::Folder* homeFolder = nullptr;
  CTqError homeReached;
  std::string inputFile;
};

// Reads the update-pack numbers: only from a version with a service pack and
// an update pack of number 1 or more.
void ReadUpdatePack(const CNMessageBase& request, SeedRun& run) {
  CNMessageBase* version = request.getObjectAccessor(SeedUnixClientReq::kFieldVersion);
  if (version == nullptr) return;
  CNMessageBase* pack = version->getObjectAccessor(UpdatePatches::FullVersion::kFieldUpdatePack);
  if (!version->isSet(UpdatePatches::FullVersion::kFieldSpVersion) || pack == nullptr ||
      static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldPackNumber)) < 1)
    return;
  run.upNumber = static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldPackNumber));
  if (pack->isSet(UpdatePatches::UpdatePack::kFieldTransactionId) &&
      static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldTransactionId)) >= 1)
    run.upTransId =
        static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldTransactionId));
}

// Answers the requester at once (GenericResponse, error code 0) when there
// is a session; a failed send is logged only.
void AcknowledgeRequest(CKwNetwork* network, EvDebug& log) {
  if (network == nullptr) return;
  UpdatePatches::GenericResponse ack;
  ack.setErrorCode(0);
  CTqError error = network->SendXMLMessage(&ack, 0, -1);
  if (error.IsError())
    log.Error(kRunTag, "Failed in sending XML message with error [%d:%s]", error.GetErrorCode(),
              error.AsString().c_str());
}

// Reads the client of a repair (its id and host name) and the packages to
// repair from the first client composition of the installer parameters.
void ReadRepairedClient(SeedRun& run) {
  CNObjectList* compositions =
      run.setup->getlistobject(KWInstallManager::ClientSetup::kFieldClientsComposition);
  CNMessageBase* first =
      compositions != nullptr && !compositions->empty() ? compositions->at(0) : nullptr;
  if (first == nullptr) return;
  CNMessageBase* info =
      first->getObjectAccessor(KWInstallManager::ClientsComposition::kFieldClientInfo);
  CNMessageBase* client = info ? info->getObjectAccessor(App::ClientInfo::kFieldClient) : nullptr;
  CNMessageBase* entity =
      client ? client->getObjectAccessor(App::Client::kFieldClientEntity) : nullptr;
  if (entity != nullptr) {
    run.repairedClientId =
        static_cast<unsigned>(entity->getint64(KwEntities::ClientEntity::kFieldClientId));
    run.host = entity->getstring(KwEntities::ClientEntity::kFieldHostName);
  }
  CNMessageBase* components =
      first->getObjectAccessor(KWInstallManager::ClientsComposition::kFieldComponents);
  CNObjectList* packages =
      components ? components->getlistobject(KWInstallManager::Components::kFieldPackages)
                 : nullptr;
  if (packages != nullptr)
    for (const auto& package : *packages)
      run.packageIds.push_back(static_cast<unsigned>(
          package->getint64(KWInstallManager::PackageInformation::kFieldPackageId)));
}

// Reads who and what the run is for: the names, and the mode (a repair of
// the installer parameters' client and packages, or a first install of the
// base packages on the request's host).
void ReadMode(const CNMessageBase& request, SeedRun& run) {
  run.requestHost = request.getstring(SeedUnixClientReq::kFieldClientHostName);
  run.clientName = request.getstring(SeedUnixClientReq::kFieldClientName);
  run.user = request.getstring(SeedUnixClientReq::kFieldUserName);
  run.setup = request.getObjectAccessor(SeedUnixClientReq::kFieldInstallerParameters);
  CNMessageBase* flags =
      run.setup ? run.setup->getObjectAccessor(KWInstallManager::ClientSetup::kFieldInstallOptions)
                : nullptr;
  run.repair = flags != nullptr &&
               flags->isSet(KWInstallManager::InstallOptions::kFieldRepairMode) &&
               flags->getint64(KWInstallManager::InstallOptions::kFieldRepairMode) != 0;
  run.host = run.requestHost;
  if (!run.repair) {
    run.packageIds.assign(std::begin(kBasePackages), std::end(kBasePackages));
    return;
  }
  run.jobType = kJobTypeRepair;
  run.instance = run.setup->getstring(KWInstallManager::ClientSetup::kFieldInstance);
  run.host.clear();
  ReadRepairedClient(run);
}

// Reads the texts of the request that reach the setup library.
void ReadSetupTexts(const CNMessageBase& request, SeedRun& run) {
  run.seedFolder = request.getstring(SeedUnixClientReq::kFieldSeedFolder);
  UnixPath(run.seedFolder);
  run.installDirectory = request.getstring(SeedUnixClientReq::kFieldInstallDirectory);
  run.sshPort = request.getstring(SeedUnixClientReq::kFieldSshPort);
  run.sshKeyFile = request.getstring(SeedUnixClientReq::kFieldSshKeyFilePath);
  run.hasPackageList = request.isSet(SeedUnixClientReq::kFieldPackageList);
  if (run.hasPackageList) run.packageList = request.getstring(SeedUnixClientReq::kFieldPackageList);
  run.requestInputFile = request.getstring(SeedUnixClientReq::kFieldInputFilePath);
  UnixPath(run.requestInputFile);
}

// Why the run's names and paths are refused ("" when all are accepted).
std::string RunRefusal(const SeedRun& run) {
  std::string why = Refusal("client host name", run.host, Kind::kName);
  if (why.empty() && run.repair)
    why = Refusal("client host name of the request", run.requestHost, Kind::kOptionalName);
  if (why.empty()) why = Refusal("user name", run.user, Kind::kOptionalName);
  if (why.empty()) why = Refusal("client name", run.clientName, Kind::kOptionalName);
  if (why.empty()) why = Refusal("instance", run.instance, Kind::kOptionalName);
  if (why.empty()) why = Refusal("seed folder", run.seedFolder, Kind::kPath);
  if (why.empty()) why = Refusal("SSH key file", run.sshKeyFile, Kind::kPath);
  if (why.empty())
    why = Refusal("install directory", run.installDirectory, Kind::kPath,
                  KW_PUSH_INSTALL_DIR_SIZE - 1);
  if (why.empty()) why = Refusal("SSH port", run.sshPort, Kind::kPort);
  if (why.empty()) why = Refusal("package list", run.packageList, Kind::kText);
  if (why.empty() && run.requestInputFile.size() > kMaxText)
    why = "The input-file path is too long";
  return why;
}

// Decodes one secret of the request into clear (nothing for an empty one);
// false, logged as failed, when it cannot be decoded.
bool DecodeSecret(CKwPatchesUpdateDBClient& client, const SeedRun& run, const std::string& cipher,
                  std::string& clear, const char* failure) {
  if (cipher.empty() || client.decryptCipher(cipher.c_str(), clear)) return true;
  run.log.DebugLvl(kRunTag, 0, run.job, "%s", failure);
  return false;
}

// Decodes the password and the key's pass phrase; the run's result code.
int DecodeSecrets(CKwPatchesUpdateDBClient& client, const CNMessageBase& request, SeedRun& run) {
  if (!DecodeSecret(client, run, request.getpstring(SeedUnixClientReq::kFieldPassword),
                    run.password, "Failed to decrypt the passwd"))
    return kEventFailed;
  if (!DecodeSecret(client, run, request.getpstring(SeedUnixClientReq::kFieldSshKeyPassPhrase),
                    run.passPhrase, "Failed to decrypt the passphrase"))
    return kEventFailed;
  return 0;
}

// Logs whether the packages chosen for install are checked on the client.
void LogPackageCheck(const SeedRun& run) {
  if (run.hasPackageList)
    run.log.DebugLvl(kRunTag, 1, run.job,
                     "Before installing seed package check if packages [%s] selected for "
                     "install are supported on remote client [%s]",
                     run.packageList.c_str(), run.requestHost.c_str());
  else
    run.log.DebugLvl(kRunTag, 2, run.job,
                     "No packages to check if they are supported on remote client [%s] "
                     "before seed package install",
                     run.requestHost.c_str());
}

// Reads the install home (absolute, without trailing "/"); the run's result code.
int FindInstallHome(SeedRun& run) {
  KWPlatformInfo platform;
  if (!platform.getString("Base", "dVESPERAHOME", &run.home) || run.home.empty() ||
      run.home[0] != '/') {
    run.log.DebugLvl(kRunTag, 0, run.job, "Failed to get Orvanta Home for client");
    return kEventFailed;
  }
  while (run.home.size() > 1 && run.home.back() == '/') run.home.pop_back();
  return 0;
}

// Writes the installer parameters as XML into this host's private input
// file (the path the request names is not used); the run's result code.
int WriteRunInputFile(SeedRun& run) {
  int result = 0;
  std::string text;
  CTqError error;
  if (run.setup == nullptr || run.setup->serialize(text, false) != 0) {
    run.log.DebugLvl(kRunTag, 0, run.job, "Failed to serialize the installer parameters");
    result = kEventFailed;
  } else if ((error = WriteInputFile(*run.homeFolder, run.homeReached, run.home,
                                     static_cast<uint32_t>(run.jobId), text, run.inputFile))
                 .IsError()) {
    if (kwfolder::IsRefusal(error))
      run.log.DebugLvl(kRunTag, 0, run.job, "%s", error.AsString().c_str());
    run.log.DebugLvl(kRunTag, 0, run.job, "Failed to create input file [%s] with errno [%d]",
                     run.inputFile.c_str(), kwfolder::Errno(error));
    result = kEventFailed;
  } else if (!run.requestInputFile.empty() && run.requestInputFile != run.inputFile) {
    run.log.DebugLvl(kRunTag, 1, run.job, "Input file [%s] of the request is written as [%s]",
                     run.requestInputFile.c_str(), run.inputFile.c_str());
  }
  Wipe(text);
  return result;
}

// Loads the setup library from the install home the run holds (the file
// that stands at its name when it is opened is the one loaded) and finds its
// entry; the run's result code. library is loaded when the library was.
int LoadSetupEntry(const SeedRun& run, kwlib::Library& library, KwPushInstallFn& entry) {
  const std::string name = std::string(KW_UNIX_SETUP_FOLDER) + "/" + KW_UNIX_SETUP_LIBRARY;
  const CTqError loaded = kwlib::Load(*run.homeFolder, name, kwlib::Binding::kLazy, library);
  if (loaded.IsError()) {
    run.log.DebugLvl(kRunTag, 0, run.job,
                     "Unable to obtain or load KwUnixSetup.dll with error [%s]",
                     loaded.AsString().c_str());
    return kEventFailed;
  }
  run.log.DebugLvl(kRunTag, 1, run.job,
                   "Received Request to %s unix client with following parameters hostname "
                   "[%s] username [%s]",
                   run.repair ? "Repair" : "Install base package on", run.requestHost.c_str(),
                   run.user.c_str());
  std::string why;
  entry = reinterpret_cast<KwPushInstallFn>(library.Symbol(KW_PUSH_INSTALL_ENTRY, &why));
  if (entry == nullptr) {
    run.log.DebugLvl(kRunTag, 0, run.job,
                     "Unable to obtain address of procedure KwPushInstall() from "
                     "KwUnixSetup.dll with error [%s]",
                     why.c_str());
    return kEventFailed;
  }
  return 0;
}

// Logs what is about to be installed or repaired on the client.
void LogInstallPlan(const SeedRun& run) {
  run.log.DebugLvl(kRunTag, 1, run.job,
                   "%s on client [%s], installDirectory [%s],ans file [%s]. Transferring Base "
                   "package files to the client..",
                   run.repair ? "Packages will be repaired" : "Base package will be installed",
                   run.requestHost.c_str(), run.installDirectory.c_str(), run.inputFile.c_str());
  if (!run.repair) return;
  std::string list;
  for (unsigned id : run.packageIds) list += std::to_string(id) + ", ";
  if (list.size() > 2) list.resize(list.size() - 2);
  run.log.DebugLvl(kRunTag, 1, run.job, "Packages [%s] will be included in current repair job",
                   list.c_str());
}

// Calls the setup library's entry with the run's nineteen arguments and logs
// its outcome; the run's result code (the entry's own when it fails).
int CallSetupEntry(KwPushInstallFn entry, const SeedRun& run) {
  LogInstallPlan(run);
  std::vector<char> installDirBuffer(KW_PUSH_INSTALL_DIR_SIZE, '\0');
  if (run.installDirectory.size() < installDirBuffer.size())
    std::memcpy(installDirBuffer.data(), run.installDirectory.data(), run.installDirectory.size());
  std::vector<char> resultText(KW_PUSH_RESULT_SIZE, '\0');
  std::string stdErr;
  std::string stdOut;
  int returned = entry(
      run.host.c_str(), run.user.c_str(), run.password.c_str(), run.seedFolder.c_str(),
      run.inputFile.c_str(), resultText.data(), installDirBuffer.data(), run.sshPort.c_str(),
      run.sshKeyFile.c_str(), run.passPhrase.c_str(), run.packageList.c_str(), stdErr, stdOut,
      run.instance.c_str(), run.packageIds, run.jobId, run.clientName, run.upNumber, run.upTransId);
  if (returned == 0) {
    run.log.DebugLvl(kRunTag, 1, run.job, "Seed install on client [%s] succeeded",
                     run.requestHost.c_str());
    return 0;
  }
  run.log.DebugLvl(kRunTag, 0, run.job, "Error returned from KwPushInstall:");
  if (!stdErr.empty())
    run.log.DebugLvl(kRunTag, 0, run.job, "%s, STDERR[%s]", "Unix Seed Install Failed",
                     stdErr.c_str());
  if (!stdOut.empty())
    run.log.DebugLvl(kRunTag, 0, run.job, "%s, STDOUT[%s]", "Unix Seed Install Failed",
                     stdOut.c_str());
  return returned;
}

// Reports the run's final event to the job manager: a repair that succeeded
// as repaired, a failure as its event, a first install that succeeded not at
// all (the client reports it).
void ReportOutcome(const SeedRun& run, int status, const std::string& focus) {
  if (status == kEventSucceeded && !run.repair) {
    run.log.DebugLvl(kRunTag, 1, run.job,
                     "Not updating the JM status as FS core package install succeeded.");
  } else if (status == kEventSucceeded) {
    run.log.DebugLvl(kRunTag, 1, run.job, "Updating the JM status as repair is done.");
    fnKwUpdateDBJMStatusNew(run.jobId, run.jobType, kEventRepaired, 0, 0, run.clientName, "", 0,
                            focus, false);
  } else {
    run.log.DebugLvl(kRunTag, 1, run.job,
                     "Updating the JM status as FS core package install failed.");
    fnKwUpdateDBJMStatusNew(run.jobId, run.jobType, status, 0, 0, run.clientName, "", 0, focus,
                            false);
  }
}

}  // namespace

bool CKwPatchesUpdateDBClient::decryptCipher(const char* cipher, std::string& clear) {
  const char* tag = "[decryptCipher]";
  const long long job = static_cast<long long>(m_jobId);
  clear.clear();
  if (cipher == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param is null.");
    return false;
  }
  KWPassword decoder;
  if (!decoder.hasKey())
    m_evDebug.DebugLvl(tag, 1, job, "No password key on this host: %s", decoder.keyError().c_str());
  if (!decoder.decrypt(std::string(cipher), clear)) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to decrypt input.");
    return false;
  }
  return true;
}

bool CKwPatchesUpdateDBClient::InstallUnixSeed() {
  if (!isTrustedSource(std::string())) {
    m_evDebug.DebugLvl("InstallUnixSeed", 0, static_cast<long long>(m_jobId),
                       "Remote peer is not trusted, ignoring the request.");
    return false;
  }
  return InstallUnixSeedFromUnixSA();
}

bool CKwPatchesUpdateDBClient::InstallUnixSeedFromUnixSA() {
  KWInstallManager::RegisterSubsystem();
  UpdatePatches::RegisterSubsystem();
  if (m_pRequestMsg == nullptr || m_pRequestMsg->getTagID() != SeedUnixClientReq::kTag) {
    m_evDebug.DebugLvl(kRunTag, 0, static_cast<long long>(m_jobId),
                       "The request is not a seed-install request");
    return false;
  }
  const CNMessageBase& request = *m_pRequestMsg;
  AcknowledgeRequest(m_pNetwork, m_evDebug);

  m_jobId = static_cast<uint32_t>(request.getint64(SeedUnixClientReq::kFieldJobId));
  SeedRun run(m_evDebug, static_cast<long long>(m_jobId));
  run.jobId = static_cast<int>(static_cast<uint32_t>(m_jobId));
  const std::string focus = KWPI_Focus::getFocus();
  ReadUpdatePack(request, run);
  ReadMode(request, run);
  ReadSetupTexts(request, run);

  // Values with control characters are never echoed into the log.
  const std::string why = RunRefusal(run);
  if (why.empty() && run.repair)
    m_evDebug.DebugLvl(kRunTag, 1, run.job,
                       "Repairing client host name [%s], instance [%s] with Id [%u]...",
                       run.host.c_str(), run.instance.c_str(), run.repairedClientId);
  fnKwUpdateDBJMStatusNew(run.jobId, run.jobType, kEventStarted, 0, 0, run.clientName, "", 0, focus,
                          false);
  int result = 0;
  if (!why.empty()) {
    m_evDebug.ErrorJob(kRunTag, run.job, "Seed install refused: %s", why.c_str());
    result = kEventFailed;
  }

  if (result == 0) result = DecodeSecrets(*this, request, run);
  if (result == 0) LogPackageCheck(run);
  if (result == 0) result = FindInstallHome(run);
  if (result == 0) {
    run.homeReached = HoldInstallHome(run.home);
    run.homeFolder = &InstallHomeFolder();
  }
  if (result == 0) result = WriteRunInputFile(run);
  kwlib::Library library;
  KwPushInstallFn entry = nullptr;
  if (result == 0) result = LoadSetupEntry(run, library, entry);
  if (result == 0) result = CallSetupEntry(entry, run);
  Wipe(run.password);
  Wipe(run.passPhrase);

  ReportOutcome(run, FinalStatus(result, m_bLocalIsMH), focus);
  library.Unload();
  return true;
}
