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
//    folders are made mode 0700 and must be owned by this account; no link is
//    followed on the way; the file is written as a new temporary file (mode
//    0600) and renamed into place, so runs of other jobs never touch it and
//    two runs of one job leave one whole file;
//  - loads the setup library by absolute path,
//    "<install home>/lib/libKwUnixSetup.so", and calls KwPushInstall with its
//    nineteen arguments (platform/KwUnixSetup.h);
//  - maps the result to the job's final event.
// A refused or failed step skips the rest and ends with the final event.
#include <dlfcn.h>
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
#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"
#include "platform/KwUnixSetup.h"
#include "platform/KwWriteAll.h"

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

// Opens (making it, mode 0700, when missing) the folder name inside the
// folder parent, without following a link; it must belong to this account
// and is left mode 0700. -1 (errno set) on failure.
int OpenPrivateFolderAt(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Writes text as <home>/SeedInstall/<job>/standbyMH-input.xml (see the top
// of the file). path receives the file's path; false with errno set.
bool WriteInputFile(const std::string& home, unsigned job, const std::string& text,
                    std::string& path) {
  path = home + "/" + kInputFolder + "/" + std::to_string(job) + "/" + kInputFileName;
  int homeFd = kwsafe::OpenFolderNoFollow(home, false);
  if (homeFd < 0) return false;
  int folderFd = OpenPrivateFolderAt(homeFd, kInputFolder);
  int saved = errno;
  ::close(homeFd);
  if (folderFd < 0) {
    errno = saved;
    return false;
  }
  int jobFd = OpenPrivateFolderAt(folderFd, std::to_string(job).c_str());
  saved = errno;
  ::close(folderFd);
  if (jobFd < 0) {
    errno = saved;
    return false;
  }
  std::string temp;
  int fd = kwsafe::MakeTempFileAt(jobFd, ".standbyMH-input.", temp);
  if (fd < 0) {
    saved = errno;
    ::close(jobFd);
    errno = saved;
    return false;
  }
  bool ok = kwio::WriteAll(fd, text) == 0;
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::renameat(jobFd, temp.c_str(), jobFd, kInputFileName) != 0) ok = false;
  saved = errno;
  if (!ok) ::unlinkat(jobFd, temp.c_str(), 0);
  ::close(jobFd);
  errno = saved;
  return ok;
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
  using UpdatePatches::SeedUnixClientReq;
  if (m_pRequestMsg == nullptr || m_pRequestMsg->getTagID() != SeedUnixClientReq::kTag) {
    m_evDebug.DebugLvl(kRunTag, 0, static_cast<long long>(m_jobId),
                       "The request is not a seed-install request");
    return false;
  }
  const CNMessageBase& request = *m_pRequestMsg;

  // Update-pack numbers: only from a version with a service pack and an
  // update pack of number 1 or more.
  int upNumber = 0;
  int upTransId = 0;
  if (CNMessageBase* version = request.getObjectAccessor(SeedUnixClientReq::kFieldVersion)) {
    CNMessageBase* pack = version->getObjectAccessor(UpdatePatches::FullVersion::kFieldUpdatePack);
    if (version->isSet(UpdatePatches::FullVersion::kFieldSpVersion) && pack != nullptr &&
        static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldPackNumber)) >= 1) {
      upNumber = static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldPackNumber));
      if (pack->isSet(UpdatePatches::UpdatePack::kFieldTransactionId) &&
          static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldTransactionId)) >= 1)
        upTransId =
            static_cast<int32_t>(pack->getint64(UpdatePatches::UpdatePack::kFieldTransactionId));
    }
  }

  if (m_pNetwork != nullptr) {
    UpdatePatches::GenericResponse ack;
    ack.setErrorCode(0);
    CTqError error = m_pNetwork->SendXMLMessage(&ack, 0, -1);
    if (error.IsError())
      m_evDebug.Error(kRunTag, "Failed in sending XML message with error [%d:%s]",
                      error.GetErrorCode(), error.AsString().c_str());
  }

  m_jobId = static_cast<uint32_t>(request.getint64(SeedUnixClientReq::kFieldJobId));
  const long long job = static_cast<long long>(m_jobId);
  const int jobId = static_cast<int>(static_cast<uint32_t>(m_jobId));

  const std::string requestHost = request.getstring(SeedUnixClientReq::kFieldClientHostName);
  const std::string clientName = request.getstring(SeedUnixClientReq::kFieldClientName);
  const std::string user = request.getstring(SeedUnixClientReq::kFieldUserName);
  const std::string focus = KWPI_Focus::getFocus();

  // Mode.
  CNMessageBase* setup = request.getObjectAccessor(SeedUnixClientReq::kFieldInstallerParameters);
  CNMessageBase* flags =
      setup ? setup->getObjectAccessor(KWInstallManager::ClientSetup::kFieldInstallOptions)
            : nullptr;
  const bool repair = flags != nullptr &&
                      flags->isSet(KWInstallManager::InstallOptions::kFieldRepairMode) &&
                      flags->getint64(KWInstallManager::InstallOptions::kFieldRepairMode) != 0;
  std::string host = requestHost;
  std::string instance;
  std::vector<unsigned> packageIds;
  int jobType = kJobTypeInstall;
  unsigned repairedClientId = 0;
  if (repair) {
    jobType = kJobTypeRepair;
    instance = setup->getstring(KWInstallManager::ClientSetup::kFieldInstance);
    host.clear();
    long long clientId = 0;
    CNObjectList* compositions =
        setup->getlistobject(KWInstallManager::ClientSetup::kFieldClientsComposition);
    CNMessageBase* first =
        compositions != nullptr && !compositions->empty() ? compositions->at(0) : nullptr;
    if (first != nullptr) {
      CNMessageBase* info =
          first->getObjectAccessor(KWInstallManager::ClientsComposition::kFieldClientInfo);
      CNMessageBase* client =
          info ? info->getObjectAccessor(App::ClientInfo::kFieldClient) : nullptr;
      CNMessageBase* entity =
          client ? client->getObjectAccessor(App::Client::kFieldClientEntity) : nullptr;
      if (entity != nullptr) {
        clientId = entity->getint64(KwEntities::ClientEntity::kFieldClientId);
        host = entity->getstring(KwEntities::ClientEntity::kFieldHostName);
      }
      CNMessageBase* components =
          first->getObjectAccessor(KWInstallManager::ClientsComposition::kFieldComponents);
      CNObjectList* packages =
          components ? components->getlistobject(KWInstallManager::Components::kFieldPackages)
                     : nullptr;
      if (packages != nullptr)
        for (const auto& package : *packages)
          packageIds.push_back(static_cast<unsigned>(
              package->getint64(KWInstallManager::PackageInformation::kFieldPackageId)));
    }
    repairedClientId = static_cast<unsigned>(clientId);
  } else {
    packageIds.assign(std::begin(kBasePackages), std::end(kBasePackages));
  }

  int result = 0;
  std::string password;
  std::string passPhrase;
  std::string inputFile;
  void* library = nullptr;

  // The texts of the request that reach the setup library.
  std::string seedFolder = request.getstring(SeedUnixClientReq::kFieldSeedFolder);
  UnixPath(seedFolder);
  const std::string installDirectory = request.getstring(SeedUnixClientReq::kFieldInstallDirectory);
  const std::string sshPort = request.getstring(SeedUnixClientReq::kFieldSshPort);
  const std::string sshKeyFile = request.getstring(SeedUnixClientReq::kFieldSshKeyFilePath);
  const bool hasPackageList = request.isSet(SeedUnixClientReq::kFieldPackageList);
  const std::string packageList =
      hasPackageList ? request.getstring(SeedUnixClientReq::kFieldPackageList) : std::string();
  std::string requestInputFile = request.getstring(SeedUnixClientReq::kFieldInputFilePath);
  UnixPath(requestInputFile);

  std::string why = Refusal("client host name", host, Kind::kName);
  if (why.empty() && repair)
    why = Refusal("client host name of the request", requestHost, Kind::kOptionalName);
  if (why.empty()) why = Refusal("user name", user, Kind::kOptionalName);
  if (why.empty()) why = Refusal("client name", clientName, Kind::kOptionalName);
  if (why.empty()) why = Refusal("instance", instance, Kind::kOptionalName);
  if (why.empty()) why = Refusal("seed folder", seedFolder, Kind::kPath);
  if (why.empty()) why = Refusal("SSH key file", sshKeyFile, Kind::kPath);
  if (why.empty())
    why = Refusal("install directory", installDirectory, Kind::kPath, KW_PUSH_INSTALL_DIR_SIZE - 1);
  if (why.empty()) why = Refusal("SSH port", sshPort, Kind::kPort);
  if (why.empty()) why = Refusal("package list", packageList, Kind::kText);
  if (why.empty() && requestInputFile.size() > kMaxText) why = "The input-file path is too long";
  // Values with control characters are never echoed into the log.
  if (why.empty() && repair)
    m_evDebug.DebugLvl(kRunTag, 1, job,
                       "Repairing client host name [%s], instance [%s] with Id [%u]...",
                       host.c_str(), instance.c_str(), repairedClientId);

  fnKwUpdateDBJMStatusNew(jobId, jobType, kEventStarted, 0, 0, clientName, "", 0, focus, false);

  if (!why.empty()) {
    m_evDebug.ErrorJob(kRunTag, job, "Seed install refused: %s", why.c_str());
    result = kEventFailed;
  }

  if (result == 0) {
    const std::string cipher = request.getpstring(SeedUnixClientReq::kFieldPassword);
    if (!cipher.empty() && !decryptCipher(cipher.c_str(), password)) {
      m_evDebug.DebugLvl(kRunTag, 0, job, "Failed to decrypt the passwd");
      result = kEventFailed;
    }
  }
  if (result == 0) {
    const std::string cipher = request.getpstring(SeedUnixClientReq::kFieldSshKeyPassPhrase);
    if (!cipher.empty() && !decryptCipher(cipher.c_str(), passPhrase)) {
      m_evDebug.DebugLvl(kRunTag, 0, job, "Failed to decrypt the passphrase");
      result = kEventFailed;
    }
  }

  std::vector<char> installDirBuffer(KW_PUSH_INSTALL_DIR_SIZE, '\0');
  if (installDirectory.size() < installDirBuffer.size())
    std::memcpy(installDirBuffer.data(), installDirectory.data(), installDirectory.size());

  if (result == 0) {
    if (hasPackageList)
      m_evDebug.DebugLvl(kRunTag, 1, job,
                         "Before installing seed package check if packages [%s] selected for "
                         "install are supported on remote client [%s]",
                         packageList.c_str(), requestHost.c_str());
    else
      m_evDebug.DebugLvl(kRunTag, 2, job,
                         "No packages to check if they are supported on remote client [%s] "
                         "before seed package install",
                         requestHost.c_str());
  }

  KWPlatformInfo platform;
  std::string home;
  if (result == 0 &&
      (!platform.getString("Base", "dVESPERAHOME", &home) || home.empty() || home[0] != '/')) {
    m_evDebug.DebugLvl(kRunTag, 0, job, "Failed to get Orvanta Home for client");
    result = kEventFailed;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();

  // The input file: the installer parameters as XML, in this host's private
  // folder (the path the request names is not used).
  if (result == 0) {
    std::string text;
    if (setup == nullptr || setup->serialize(text, false) != 0) {
      m_evDebug.DebugLvl(kRunTag, 0, job, "Failed to serialize the installer parameters");
      result = kEventFailed;
    } else if (!WriteInputFile(home, static_cast<uint32_t>(m_jobId), text, inputFile)) {
      m_evDebug.DebugLvl(kRunTag, 0, job, "Failed to create input file [%s] with errno [%d]",
                         inputFile.c_str(), errno);
      result = kEventFailed;
    } else if (!requestInputFile.empty() && requestInputFile != inputFile) {
      m_evDebug.DebugLvl(kRunTag, 1, job, "Input file [%s] of the request is written as [%s]",
                         requestInputFile.c_str(), inputFile.c_str());
    }
    Wipe(text);
  }

  const std::string libraryPath = home + "/" + KW_UNIX_SETUP_FOLDER + "/" + KW_UNIX_SETUP_LIBRARY;
  KwPushInstallFn entry = nullptr;
  if (result == 0) {
    library = ::dlopen(libraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* error = ::dlerror();
      m_evDebug.DebugLvl(kRunTag, 0, job,
                         "Unable to obtain or load KwUnixSetup.dll with error [%s]",
                         error ? error : "");
      result = kEventFailed;
    }
  }
  if (result == 0) {
    m_evDebug.DebugLvl(kRunTag, 1, job,
                       "Received Request to %s unix client with following parameters hostname "
                       "[%s] username [%s]",
                       repair ? "Repair" : "Install base package on", requestHost.c_str(),
                       user.c_str());
    ::dlerror();
    entry = reinterpret_cast<KwPushInstallFn>(::dlsym(library, KW_PUSH_INSTALL_ENTRY));
    if (entry == nullptr) {
      const char* error = ::dlerror();
      m_evDebug.DebugLvl(kRunTag, 0, job,
                         "Unable to obtain address of procedure KwPushInstall() from "
                         "KwUnixSetup.dll with error [%s]",
                         error ? error : "");
      result = kEventFailed;
    }
  }

  if (result == 0) {
    m_evDebug.DebugLvl(kRunTag, 1, job,
                       "%s on client [%s], installDirectory [%s],ans file [%s]. Transferring Base "
                       "package files to the client..",
                       repair ? "Packages will be repaired" : "Base package will be installed",
                       requestHost.c_str(), installDirectory.c_str(), inputFile.c_str());
    if (repair) {
      std::string list;
      for (unsigned id : packageIds) list += std::to_string(id) + ", ";
      if (list.size() > 2) list.resize(list.size() - 2);
      m_evDebug.DebugLvl(kRunTag, 1, job, "Packages [%s] will be included in current repair job",
                         list.c_str());
    }
    std::vector<char> resultText(KW_PUSH_RESULT_SIZE, '\0');
    std::string stdErr;
    std::string stdOut;
    int returned =
        entry(host.c_str(), user.c_str(), password.c_str(), seedFolder.c_str(), inputFile.c_str(),
              resultText.data(), installDirBuffer.data(), sshPort.c_str(), sshKeyFile.c_str(),
              passPhrase.c_str(), packageList.c_str(), stdErr, stdOut, instance.c_str(), packageIds,
              jobId, clientName, upNumber, upTransId);
    if (returned == 0) {
      m_evDebug.DebugLvl(kRunTag, 1, job, "Seed install on client [%s] succeeded",
                         requestHost.c_str());
    } else {
      result = returned;
      m_evDebug.DebugLvl(kRunTag, 0, job, "Error returned from KwPushInstall:");
      if (!stdErr.empty())
        m_evDebug.DebugLvl(kRunTag, 0, job, "%s, STDERR[%s]", "Unix Seed Install Failed",
                           stdErr.c_str());
      if (!stdOut.empty())
        m_evDebug.DebugLvl(kRunTag, 0, job, "%s, STDOUT[%s]", "Unix Seed Install Failed",
                           stdOut.c_str());
    }
  }
  Wipe(password);
  Wipe(passPhrase);

  const int status = FinalStatus(result, m_bLocalIsMH);
  if (status == kEventSucceeded && !repair) {
    m_evDebug.DebugLvl(kRunTag, 1, job,
                       "Not updating the JM status as FS core package install succeeded.");
  } else if (status == kEventSucceeded) {
    m_evDebug.DebugLvl(kRunTag, 1, job, "Updating the JM status as repair is done.");
    fnKwUpdateDBJMStatusNew(jobId, jobType, kEventRepaired, 0, 0, clientName, "", 0, focus, false);
  } else {
    m_evDebug.DebugLvl(kRunTag, 1, job,
                       "Updating the JM status as FS core package install failed.");
    fnKwUpdateDBJMStatusNew(jobId, jobType, status, 0, 0, clientName, "", 0, focus, false);
  }
  if (library != nullptr) ::dlclose(library);
  return true;
}
