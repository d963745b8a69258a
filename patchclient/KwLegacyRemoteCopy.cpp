// The legacy remote copy of an update agent (the remote-update family,
// message ids 0x3c0000nn):
//  - PerformRemoteCopy (request 0x3c000013): copies the updates of a service
//    pack from this agent's software cache to a client on a fresh outgoing
//    worker (CopyPatchFiles), then has the client launch its update installer;
//  - CopyAsUnixUser (request 0x3c000015, on a client): the files pushed on
//    the same session (gathered in that push's own temporary folder) are
//    placed at their destination as the install user through the helper
//    program;
//  - CreateConfigFiles: the update installer's configuration files.
//
// Who may ask: the request table lets only the Mainhost or a source the
// Mainhost vouches for send 0x3c000013 and 0x3c000015. Beyond that:
//  - the source folder of a remote copy must lie in this host's software
//    cache (whole components, links inside the cache resolved) and the client
//    must be a host of the host table; the walk never follows links;
//  - the destination of a placement is resolved first and must hold a
//    "KWUpdates" folder and be vouched for as a whole path, never by text; the
//    files are placed only as the configured install user, never as the super
//    user, and the helper program gets its arguments as a vector;
//  - configuration values with control characters are refused (a line break
//    would add keys); the configuration folder is made with mode 0755.
// A copy that fails is a failure of the request (the legacy loop logs it so),
// and so is one refused by the client limit.
#include "patchclient/KwUAClientCount.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwFileUtils.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwHelperProgram.h"
#include "common/KwPatchesExports.h"
#include "platform/KWInstallAccess.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwSafePath.h"

std::atomic<unsigned long long> noOfClInProgForUA{0};

namespace {

const uint32_t kFamily = 0x3c000000;
const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

const int kEventLimitReached = 0x4400013a;
const int kEventAttachFailed = 0x4400006f;
const int kEventCopyFailed = 0x4400008c;
const int kEventCopied = 0x44000071;
const int kEventUserCopyFailed = 0x44000011;
const int kEventSeverity = 0x100;
const size_t kPathMax = 1023;
const size_t kSPNameMax = 99;

const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

std::string ClientPart(const char* mangled) {
  std::string host, client;
  int n1 = 0, n2 = 0;
  DemangleHostName(Text(mangled), host, client, n1, n2);
  return client;
}

void Report(const KWSP_UARemoteUpdateReq& request, int eventId, const std::string& clientName) {
  fnKwUpdateDBJMStatusNew(request.jobId, request.operationType, eventId, 0, 0, clientName, "", 0,
                          KWPI_Focus::getFocus(), false);
}

bool HasControlCharacter(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The platform type of this machine as the worker keeps it: 1 Mainhost, 2,
// 4; unchanged when no bit is set.
void RefreshLocalPlatformType(int& type) {
  KWPlatformInfo platform;
  int bits = platform.getKWPlatformType();
  if (bits & 1)
    type = 1;
  else if (bits & 2)
    type = 2;
  else if (bits & 4)
    type = 4;
}

// Why a remote-copy request is refused ("" when it is not); source receives
// the turning of its source folder below cacheRoot (the software cache the
// worker holds; the folder below it), which the copy walks from.
std::string RefusalOf(const KWSP_UARemoteUpdateReq& request, const kwhost::RootHold& cacheRoot,
                      kwhost::Turned& source) {
  if (request.sourceDir == nullptr || request.sourceDir[0] == '\0')
    return "the request names no source folder";
  if (request.updateLocation == nullptr || request.updateLocation[0] == '\0')
    return "the request names no destination folder";
  if (request.clientInterfaceName == nullptr || request.clientInterfaceName[0] == '\0')
    return "the request names no client";
  if (request.numPatches != 0 && request.patches == nullptr)
    return "the request's update list is missing";
  std::string sourceDir = request.sourceDir;
  UnixPath(sourceDir);
  std::string why;
  if (!IsPathUnderHeldRoot(cacheRoot, sourceDir, source, &why))
    return "source folder [" + sourceDir + "] is not under this host's software cache (" + why +
           ")";
  kwnet::HostTable table;
  std::string error;
  if (!kwnet::CurrentHostTable(table, error))
    return "the host table cannot be read (" + error + ")";
  if (table.FindByName(request.clientInterfaceName) == nullptr)
    return "client [" + std::string(request.clientInterfaceName) + "] is not a known host";
  return "";
}

// The legacy reply (0x3c000014 or 0x3c000016) with the status, on the
// worker's session.
void SendReply(CKwPatchesUpdateDBClient& worker, uint32_t replyId, uint64_t status,
               const char* tag) {
  worker.SetSendMsgId(replyId);
  worker.SetMessageFamily(kFamily);
  worker.setupSendData();
  auto* reply = static_cast<KWSP_UARemoteUpdateRsp*>(worker.SendBuffer().getDataBuffer());
  reply->status = status;
  worker.Log().DebugLvl(tag, 2, static_cast<long long>(worker.JobId()),
                        "calling sendMessage with KWSP_UAREMOTEUPDATE_RSP.");
  worker.Network()->SendXDRMessage(replyId, worker.SendBuffer(), 0, -1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The count of clients in progress

unsigned long long KwUAClientLimit(EvDebug& log) {
  const char* tag = "CKwPatchesUpdateDBClient::checkUACanProcessClient";
  long long limit = 0;
  if (KWPlatformInfo().getSetting(kwsettings::nMaxClientCntForRemoteCache, &limit) != 1) {
    // The line keeps the words that readers of this log know ("20"); the
    // limit taken is the settings table's default.
    log.DebugLvl(tag, 10,
                 "Registry is not configured with simultaneous client attempt count for the "
                 "remote cache. Default is 20.");
    return static_cast<unsigned long long>(limit);
  }
  log.DebugLvl(tag, 10,
               "Maximum no.of clients can be attempted simulateneously for this remote cache is "
               "%lu",
               static_cast<unsigned long>(limit));
  return static_cast<unsigned long long>(limit);
}

bool KwReserveUAClient(unsigned long long limit, unsigned long long& count) {
  unsigned long long current = noOfClInProgForUA.load();
  for (;;) {
    if (current >= limit) {
      count = current;
      return false;
    }
    if (noOfClInProgForUA.compare_exchange_weak(current, current + 1)) {
      count = current + 1;
      return true;
    }
  }
}

unsigned long long KwReleaseUAClient() {
  unsigned long long current = noOfClInProgForUA.load();
  while (current > 0 && !noOfClInProgForUA.compare_exchange_weak(current, current - 1)) {
  }
  return current > 0 ? current - 1 : 0;
}

bool CKwPatchesUpdateDBClient::checkUACanProcessClient() {
  return noOfClInProgForUA.load() < KwUAClientLimit(m_evDebug);
}

// ---------------------------------------------------------------------------
// 0x3c000013: the remote copy

int CKwPatchesUpdateDBClient::PerformRemoteCopy(KWSP_UARemoteUpdateReq* request) {
  const char* tag = "[PerformRemoteCopy]";
  if (request == nullptr) return 0;

  std::string instance = KWPI_Focus::getFocus();
  std::string localHost;
  {
    KWPlatformInfo platform;
    char name[kPathMax + 1];
    std::memset(name, 0, sizeof(name));
    if (platform.getClientHostName(platform.getPhysicalMachine(), name, sizeof(name)) == 1)
      localHost = name;
  }
  RefreshLocalPlatformType(m_localPlatformType);
  m_jobId = static_cast<unsigned long long>(static_cast<int64_t>(request->jobId));
  const long long job = static_cast<long long>(m_jobId);

  // The request is judged before it is answered: a refused one gets a
  // failure status. Its source folder is turned below the cache root the
  // worker holds (taken at its first gate).
  kwhost::Turned source;
  std::string refusal = RefusalOf(*request, SoftwareCacheRoot(), source);
  if (!refusal.empty()) {
    KwSetText(m_szLastError, "Refusing the remote copy: %s", refusal.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    if (m_pNetwork != nullptr) SendReply(*this, KWSP_UAREMOTEUPDATE_RSP, 1, tag);
    return 0;
  }
  if (m_pNetwork != nullptr) SendReply(*this, KWSP_UAREMOTEUPDATE_RSP, 0, tag);

  std::string clientName = ClientPart(request->clientInterfaceName);
  unsigned long long count = 0;
  if (!KwReserveUAClient(KwUAClientLimit(m_evDebug), count)) {
    m_evDebug.DebugLvl(tag, 1, job,
                       "Maximum no.of clients reached for this remote cache. Client %s will be "
                       "attempted in the next attempt.",
                       clientName.c_str());
    Report(*request, kEventLimitReached, clientName);
    return 0;
  }
  m_evDebug.DebugLvl(tag, 1, job, "No.Of Clients currently processing is %lu",
                     static_cast<unsigned long>(count));

  bool ok = true;
  {
    std::unique_ptr<CKwPatchesUpdateDBClient> copier =
        kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
            instance.c_str(), localHost.c_str(), m_localPlatformType, request->clientInterfaceName,
            4, nullptr, 0, nullptr, static_cast<unsigned long>(m_jobId), true);
    if (copier == nullptr) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to allocate memory.");
      ok = false;
    } else {
      copier->SetMessageFamily(kFamily);
      if (request->operationType == 0) {
        ok = copier->CopyPatchFilesFrom(request, source);
        if (!ok) {
          m_evDebug.DebugLvl(tag, 0, job, "Failed to Copy Patch Files to Client");
          KwSetText(m_szLastError, "%s", copier->GetErrorMsg());
        }
      }
    }
  }
  count = KwReleaseUAClient();
  m_evDebug.DebugLvl(tag, 1, job, "No.Of Clients currently processing is %lu",
                     static_cast<unsigned long>(count));
  return ok ? 1 : 0;
}

bool CKwPatchesUpdateDBClient::CopyPatchFiles(KWSP_UARemoteUpdateReq* request) {
  return CopyPatchFilesWith(request, [&](char* destination, std::vector<PInfo*>& updates,
                                         bool& inUpdates, bool rsyncAllowed) {
    // The source folder named by its text, reached where it arrives.
    std::string source = Text(request->sourceDir);
    UnixPath(source);
    return CopyAllPatchFilesUnix(&source[0], destination, nullptr, updates, inUpdates,
                                 request->updateFolder, false, nullptr, request->updateFolder,
                                 false, request->platformFolder, rsyncAllowed);
  });
}

bool CKwPatchesUpdateDBClient::CopyPatchFilesFrom(KWSP_UARemoteUpdateReq* request,
                                                  const kwhost::Turned& source) {
  return CopyPatchFilesWith(request, [&](char* destination, std::vector<PInfo*>& updates,
                                         bool& inUpdates, bool rsyncAllowed) {
    // The source folder reached from the root its gate held.
    kwfolder::Folder held;
    const CTqError opened = ReachTurned(source, kwfolder::kNone, held);
    if (opened.IsError()) {
      // As the walk says a source folder it cannot open.
      const char* walkTag = "[CopyAllPatchFiles]";
      const long long job = static_cast<long long>(m_jobId);
      if (KWPlatformInfo().getSetting(kwsettings::useRsync) != 0)
        m_evDebug.DebugLvl(walkTag, 10, job, "Using rsync for copy");
      if (kwfolder::IsRefusal(opened) || kwfolder::IsLinkLoop(opened))
        m_evDebug.DebugLvl(walkTag, 0, job, "%s", opened.AsString().c_str());
      m_evDebug.DebugLvl(walkTag, 0, job, "Error in opening directory [%s], errno [%d]",
                         source.resolved.c_str(), kwfolder::Errno(opened));
      return false;
    }
    return CopyAllPatchFilesFrom(CTqError(), held, held.Path().c_str(), destination, nullptr,
                                 updates, inUpdates, false, nullptr, request->updateFolder, false,
                                 request->platformFolder, rsyncAllowed);
  });
}

bool CKwPatchesUpdateDBClient::CopyPatchFilesWith(
    KWSP_UARemoteUpdateReq* request,
    const std::function<bool(char* destination, std::vector<PInfo*>& updates, bool& inUpdates,
                             bool rsyncAllowed)>& copy) {
  const char* tag = "[CopyPatchFiles]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;
  std::string clientName = ClientPart(request->clientInterfaceName);
  m_evDebug.DebugLvl(tag, 1, job, "[CopyPatchFiles] Updating Client [%s]",
                     Text(request->clientInterfaceName));
  bool rsyncAllowed = request->releaseId > 13;

  m_msgFamilyBase = kFamily;
  m_strLibraryKey = kClientLibraryKey;
  m_strEntryKey = kClientEntryKey;

  if (ownsSession() && m_pNetwork->IsConnectionGood()) disconnect();
  dropSession();
  if (!startOwnSession()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to allocate memory.");
    return false;
  }
  m_pNetwork->SetDataCompression(false);

  if (!messageInitialized()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to initialize message");
    return false;
  }
  if (!m_pNetwork->IsConnected() && !dllConnect()) {
    Report(*request, kEventAttachFailed, clientName);
    m_evDebug.DebugLvl(tag, 0, job, "Failed to set up dll connection");
    return false;
  }

  std::vector<PInfo> entries(request->numPatches);
  std::vector<PInfo*> updates;
  for (uint32_t i = 0; i < request->numPatches; ++i) {
    entries[i].flag = request->patches[i].updateType != 0;
    entries[i].name = request->patches[i].updateName;
    if (entries[i].name != nullptr) updates.push_back(&entries[i]);
  }

  m_evDebug.DebugLvl(tag, 1, job, "Copying Patch Files to client..");
  std::string destination = Text(request->updateLocation);
  UnixPath(destination);
  bool inUpdates = false;
  bool walked = copy(&destination[0], updates, inUpdates, rsyncAllowed);
  if (!walked) {
    if (m_copyStatus == 0) m_copyStatus = kEventCopyFailed;
    if (m_bJobQuit)
      m_evDebug.DebugLvl(tag, 1, job, "Quit Flag Set. Stopped processing the client %s",
                         clientName.c_str());
    m_evDebug.DebugLvl(tag, 1, job, "Failed to remote copy patch files");
    Report(*request, m_copyStatus, clientName);
    return false;
  }
  m_evDebug.DebugLvl(tag, 2, job, "Copied patch files successfully");
  Report(*request, kEventCopied, clientName);
  return launchInstallUpdatesReq(request);
}

// ---------------------------------------------------------------------------
// 0x3c000015: placing received files as the install user

namespace {

// The destination of a placement resolved: absolute, in '/' form, without
// ".." components, its existing part resolved to its real path (links
// followed). False with the reason.
bool ResolvePlacement(const std::string& destination, std::string& resolved, std::string& why) {
  std::string path = destination;
  UnixPath(path);
  if (!kwsafe::IsAbsoluteWithoutParent(path, &why)) return false;
  path = kwsafe::NormalizeLexically(path);
  std::string existing = path;
  std::string rest;
  // The longest part that exists, where it stands (the library's one
  // resolution of a path).
  std::string real;
  for (;;) {
    if (kwfolder::WherePathStands(existing, real)) break;
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing == "/") {
      why = "no part of it exists";
      return false;
    }
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
  }
  resolved = real == "/" ? rest : real + rest;
  if (resolved.empty()) resolved = "/";
  return true;
}

bool HasComponent(const std::string& path, const char* component) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, component) == 0 && end - start == std::strlen(component))
      return true;
    start = end + 1;
  }
  return false;
}

// The install user as whom received files are placed: "UpdateFlags" /
// "sUnixInstallUser", or the owner of the install home (the folder its
// worker holds, looked at through its handle) when it is not set.
bool ConfiguredInstallUser(const kwfolder::Folder& installHome, std::string& user,
                           std::string& why) {
  KWPlatformInfo platform;
  std::string configured;
  if (platform.getString("UpdateFlags", "sUnixInstallUser", &configured) && !configured.empty()) {
    user = configured;
    return true;
  }
  struct stat st;
  if (!installHome || ::fstat(installHome.Fd(), &st) != 0) {
    why = "no install user is configured and the install home cannot be examined";
    return false;
  }
  struct passwd entry;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr) {
    why = "the owner of the install home is not a user of this machine";
    return false;
  }
  user = entry.pw_name;
  return true;
}

// Why the user may not have files placed as them ("" when they may).
std::string UserRefusal(CKwPatchesUpdateDBClient& worker, const char* user) {
  if (worker.InstallHome()[0] == '\0' && !worker.SetVesperaDir())
    return "the install home is not known";
  std::string installUser, why;
  // The install home its worker holds (taken where its setting was read).
  worker.HoldInstallHome(worker.InstallHome());
  if (!ConfiguredInstallUser(worker.InstallHomeFolder(), installUser, why)) return why;
  if (user == nullptr || installUser != user)
    return "user [" + std::string(Text(user)) + "] is not the install user";
  struct passwd entry;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return "user [" + std::string(user) + "] is not a user of this machine";
  if (entry.pw_uid == 0) return "files are never placed as the super user";
  if (!KwIsAcceptableHelperUser(user, why)) return why;
  return "";
}

}  // namespace

int CKwPatchesUpdateDBClient::CopyAsUnixUser(KWSP_UAFilexferCompleteReq* request) {
  const char* tag = "[CopyAsUnixUser]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return 0;
  m_evDebug.DebugLvl(tag, 1, job, "%s %s", Text(request->userName), Text(request->destDir));

  auto fail = [&](const std::string& reason) {
    if (!reason.empty()) {
      KwSetText(m_szLastError, "%s", reason.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", reason.c_str());
    }
    m_evDebug.DebugLvl(tag, 0, job, "Copying patchfiles from local cache to destination failed. ");
    EvEvent::MajorEvent(kEventUserCopyFailed, 0, kEventSeverity, {});
    return 0;
  };

  std::string requested = Text(request->destDir);
  if (requested.size() > kPathMax) return fail("The destination folder is too long");
  std::string destination, why;
  if (!ResolvePlacement(requested, destination, why))
    return fail("Destination folder [" + requested + "] is refused: " + why);
  if (!HasComponent(destination, "KWUpdates"))
    return fail("Destination folder [" + destination + "] holds no KWUpdates folder");
  if (!isTrustedSource(destination))
    return fail("Destination folder [" + destination + "] is not vouched for");
  std::string userRefusal = UserRefusal(*this, request->userName);
  if (!userRefusal.empty()) return fail("Refusing to place files: " + userRefusal);
  if (destination.size() > kPathMax) return fail("The destination folder is too long");

  // Only files pushed on this session are placed: those of other sessions
  // belong to their own pushes.
  if (m_pushReceivedFiles.empty())
    return fail("No pushed files of this session wait in the temporary cache");

  char destinationBuffer[KW_TEXT_BUFFER_SIZE];
  char tempCache[KW_TEXT_BUFFER_SIZE];
  std::memset(destinationBuffer, 0, sizeof(destinationBuffer));
  std::memcpy(destinationBuffer, destination.c_str(), destination.size() + 1);
  std::memcpy(tempCache, destinationBuffer, sizeof(tempCache));
  if (!getTempCache(tempCache)) return fail(m_szLastError);

  char user[KW_TEXT_BUFFER_SIZE];
  std::memset(user, 0, sizeof(user));
  std::strncpy(user, request->userName, sizeof(user) - 1);
  m_bCheckUserPermission = false;
  if (!copyToDest(tempCache, destinationBuffer, user)) return fail("");

  if (m_pNetwork != nullptr) SendReply(*this, KWSP_UAFILEXFERCOMPLETE_RSP, 0, tag);
  return 1;
}

// ---------------------------------------------------------------------------
// The update installer's configuration files

namespace {

// The file name of folder opened for writing (created 0644, emptied, never
// written through a link); null with errno set.
FILE* OpenForWriting(const kwfolder::Folder& folder, const std::string& name) {
  kwio::KwFd fd;
  const CTqError error = folder.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, fd, 0644);
  if (error.IsError()) {
    errno = kwfolder::Errno(error);
    return nullptr;
  }
  FILE* file = ::fdopen(fd.get(), "w");
  if (file != nullptr) fd.release();  // the stream owns it now
  return file;
}

struct OpenFile {
  FILE* file = nullptr;
  ~OpenFile() {
    if (file != nullptr) std::fclose(file);
  }
  bool Close() {
    bool ok = file == nullptr || std::fclose(file) == 0;
    file = nullptr;
    return ok;
  }
};

}  // namespace

bool CKwPatchesUpdateDBClient::CreateConfigFiles(KWSP_UARemoteUpdateReq* request,
                                                 std::string folder, std::string installPath,
                                                 bool newFormat) {
  const char* tag = "[CreateConfigFiles]";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) return false;

  // Every value becomes a line of its own: none may hold a line break or
  // another control character.
  auto refuse = [&](const char* what, const char* value) {
    KwSetText(m_szLastError,
              "Refusing to write the configuration files: the %s [%s] holds a "
              "control character",
              what, value);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  };
  if (HasControlCharacter(request->spName)) return refuse("service-pack name", request->spName);
  if (HasControlCharacter(request->clientInterfaceName))
    return refuse("client name", request->clientInterfaceName);
  if (HasControlCharacter(installPath.c_str())) return refuse("install path", installPath.c_str());
  if (HasControlCharacter(folder.c_str())) return refuse("folder", folder.c_str());
  if (request->numPatches != 0 && request->patches == nullptr) return false;
  for (uint32_t i = 0; i < request->numPatches; ++i)
    if (HasControlCharacter(request->patches[i].updateName))
      return refuse("update name", request->patches[i].updateName);
  if (newFormat && request->spName != nullptr && std::strlen(request->spName) > kSPNameMax) {
    KwSetText(m_szLastError, "Service-pack name [%s] is longer than %zu characters",
              request->spName, kSPNameMax);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  // The folder (made with its missing parents, mode 0755) is reached once,
  // from the configured root it lies below (a link inside it followed, one
  // leading out refused with its line); the files are made from its handle.
  kwfolder::Folder configFolder;
  CTqError reached;
  auto open = [&](const std::string& name, OpenFile& out) {
    std::string path = folder + name;
    if (!configFolder && reached.IsSuccess()) {
      reached = kwhost::ReachFromOutside(folder, kwfolder::kMake, configFolder);
      if (kwfolder::IsRefusal(reached))
        m_evDebug.DebugLvl(tag, 0, job, "%s", reached.AsString().c_str());
    }
    m_evDebug.DebugLvl(tag, 1, job, "Creating config file %s", path.c_str());
    errno = kwfolder::Errno(reached);
    if (configFolder) out.file = OpenForWriting(configFolder, name.substr(1));
    if (out.file != nullptr) return true;
    KwSetText(m_szLastError, "Failed to create file [%s] with errno [%d]", path.c_str(), errno);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  };

  OpenFile config, spList, addList;
  if (!open("/KwSPUpdatesConfig.txt", config)) return false;
  bool spNamed = request->spName != nullptr && strcasecmp(request->spName, "None") != 0;
  if (spNamed && !open("/KwSPUpdates.txt", spList)) return false;
  if (!open("/KwUpdates.txt", addList)) return false;

  int spCount = 0;
  int addCount = 0;
  for (uint32_t i = 0; i < request->numPatches; ++i) {
    const KWSP_PatchInfo& entry = request->patches[i];
    const char* name = Text(entry.updateName);
    if (entry.updateType != 0) {
      ++spCount;
      if (spList.file != nullptr) std::fprintf(spList.file, "%s\n", name);
    } else {
      ++addCount;
      std::fprintf(addList.file, "%s\n", name);
    }
  }
  bool written = spList.Close() && addList.Close();

  FILE* out = config.file;
  const char* spName = request->spName;
  if (!newFormat) {
    if (spName != nullptr && spName[0] != '\0' && std::strcmp(spName, "None") != 0 &&
        std::strcmp(spName, "none") != 0) {
      std::fprintf(out, "SPNAME=%s\n", spName);
      std::fprintf(out, "SERVICEPACK=YES\n");
      std::fprintf(out, "SPUPDATESFILE=%s\n", (folder + "/KwSPUpdates.txt").c_str());
    }
    std::fprintf(out, "HOSTNAME=%s\n", Text(request->clientInterfaceName));
    std::fprintf(out, "LOGFILE=%s\n", installPath.c_str());
    std::fprintf(out, "INSTALLPATH=%s\n", installPath.c_str());
    if (addCount > 0) std::fprintf(out, "UPDATESFILE=%s\n", (folder + "/KwUpdates.txt").c_str());
  } else {
    std::string path = installPath;
    UnixPath(path);
    std::fprintf(out, "SPUPDATEFILE=%s\n", (path + "/KwSPUpdates.txt").c_str());
    std::fprintf(out, "NUMSPUPDATES=%d\n", spCount);
    std::fprintf(out, "ADDUPDATEFILE=%s\n", (path + "/KwUpdates.txt").c_str());
    std::fprintf(out, "NUMADDUPDATES=%d\n", addCount);
    std::fprintf(out, "UPDATE_LOCATION=%s\n", path.c_str());
    std::fprintf(out, "SPNAME=%s\n",
                 spName == nullptr || strcasecmp(spName, "None") == 0 ? "none" : spName);
    std::fprintf(out, "MACHINENAME=%s\n", Text(request->clientInterfaceName));
    std::fprintf(out, "JOBID=%d\n", request->jobId);
  }
  written = config.Close() && written;
  if (!written) {
    KwSetText(m_szLastError, "Failed to write the configuration files in [%s] with errno [%d]",
              folder.c_str(), errno);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
  }
  return written;
}
