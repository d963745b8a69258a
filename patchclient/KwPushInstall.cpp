// The push of one client from this software-cache host (a kind-0
// UpdatePatches::PerformOperationOnRemoteClient that the Mainhost sent):
// CopyPackagesToRemoteClient runs on the outgoing worker that the dispatcher
// built for the client and
//  - checks the request and the software cache, collects the package ids and
//    runs the package-support precheck;
//  - for clients of release 15 or lower lists the media prepared for the
//    client and checks the client's free space; for newer clients checks the
//    space and synchronises the client's software cache (none for a SIL
//    client or this host itself);
//  - writes the installer's answer files, copies them into the client's
//    "PushInstall" folder (and, for an upgrade of an old client, its software
//    cache folder), copies the media to old clients;
//  - asks the client to launch its installer (a copy of the request with kind
//    1, or the legacy request 0x3c000008 for release 13 and lower);
//  - reports the outcome to the job manager as one event: 0x44000071 (update
//    installation) or 0x44000099 on success, else the event of the first
//    failure that names one, else the generic failure of the operation type.
//
// Every exit after the dispatcher's start event reports: a request that cannot
// be served (no operation type, no install home, a missing part) ends with the
// generic failure, never with silence. The internal "no cause yet" is 0, so a
// real cause of 0x44000074 (the client cannot tell its free space) is reported
// as itself.
//
// The answer files hold installer parameters: they are written with mode 0600
// into a private folder of this push (so that concurrent pushes never share
// one, not even the standby Mainhost's fixed name) under the answer folder,
// each through a temporary file renamed into place, and removed with the
// folder once they were copied or the push ended.
//
// What the request names is checked before it is used: the media folder must
// lie in this host's software cache; the client and host names used in file
// names are [A-Za-z0-9._-]+; folders on the client carry no control character
// and no ".." component.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "packages/KWPackageCache.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwAnswerFileName.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

namespace {

const char kTag[] = "[CopyPackagesToRemoteClient]";
const char kCopyTag[] = "[remoteCopyPackages]";
const uint32_t kFamily = 0x3c000000;

// Event ids.
const int kNoCause = 0;
const int kEventQuit = 0x4400016c;
const int kEventAttachFailed = 0x440000e0;
const int kEventCacheEmptyOnMH = 0x440000c0;
const int kEventCacheEmpty = 0x440001a7;
const int kEventFilesMissingOnMH = 0x440000bf;
const int kEventCopyFailed = 0x440000a6;
const int kEventLaunchFailed = 0x4400009a;
const int kEventNoMemory = 0x44000191;
const int kEventUpdatesInstalled = 0x44000071;
const int kEventDone = 0x44000099;
const int kEventUpgradeFailed = 0x44000090;
const int kEventReinstallFailed = 0x4400014f;
const int kEventFailed = 0x44000097;

// Operation types.
const int kOpUpdates = 0;
const int kOpUpgrade = 1;
const int kOpInstall = 3;
const int kOpReinstall = 5;

const unsigned long long kMinimumSpaceKB = 50000;
const size_t kPathMax = 1023;
const char kStandbyAnswer[] = "standbyMH-input.xml";

// Why a folder on the client cannot be used ("" when it can).
std::string ClientFolderRefusal(const char* what, const std::string& folder) {
  if (folder.size() > kPathMax) return std::string(what) + " is longer than 1023 characters";
  if (KwHasControlCharacter(folder)) return std::string(what) + " holds a control character";
  std::string slashes = folder;
  UnixPath(slashes);
  if (kwsafe::HasParentComponent(slashes)) return std::string(what) + " climbs with \"..\"";
  return "";
}

// A NUL-terminated copy of text for the calls that take a char*.
std::vector<char> WritableText(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return copy;
}

// True when the media folder lies in this host's software cache as the push
// reaches it: from the cache root its worker holds, a link that stays inside the cache
// followed; false (why set) for a folder outside it or behind a link that
// leads out (why: the refusal's line). A folder that is not there passes
// (the cache's check then finds it empty). media receives the folder reached
// (closed when it was not reached), reached how reaching it went: the push
// lists the media there and sends it from there, whatever stands at its name
// afterwards.
bool MediaFolderInCache(const kwhost::RootHold& cacheRoot, const std::string& mediaFolder,
                        kwfolder::Folder& media, CTqError& reached, std::string& why) {
  reached = kwfolder::Reach(cacheRoot.folder, mediaFolder, kwfolder::kNone, media);
  if (reached.IsError()) media.Close();
  if (kwfolder::IsRefusal(reached)) {
    why = reached.AsString();
    return false;
  }
  if (reached.IsSuccess()) return true;
  // Missing below the held root: only the cache's check, which refuses a
  // folder outside the cache; nothing is reached at the name afterwards.
  kwhost::Turned turned;
  return IsPathUnderHeldRoot(cacheRoot, mediaFolder, turned, &why);
}

int GenericFailure(int operationType) {
  if (operationType == kOpUpgrade) return kEventUpgradeFailed;
  if (operationType == kOpReinstall) return kEventReinstallFailed;
  return kEventFailed;
}

KWInstallManager::ClientsComposition* FirstComposition(KWInstallManager::ClientSetup* setup) {
  if (setup == nullptr || !setup->isSetClientsComposition()) return nullptr;
  CNObjectList* list = setup->getClientsComposition();
  if (list == nullptr || list->empty()) return nullptr;
  return setup->getClientsCompositionAt(0);
}

// The client of the setup's first composition, when it names one.
App::Client* FirstClient(KWInstallManager::ClientSetup* setup) {
  KWInstallManager::ClientsComposition* composition = FirstComposition(setup);
  App::ClientInfo* info = composition != nullptr ? composition->getClientInfo() : nullptr;
  return info != nullptr ? info->getClient() : nullptr;
}

void AppendPackageIds(KWInstallManager::ClientSetup* setup, std::vector<int>& ids) {
  KWInstallManager::ClientsComposition* first = FirstComposition(setup);
  if (first == nullptr || !first->isSetComponents() || first->getComponents() == nullptr) return;
  KWInstallManager::Components& components = *first->getComponents();
  CNObjectList* packages = components.getPackages();
  for (size_t i = 0; packages != nullptr && i < packages->size(); ++i) {
    KWInstallManager::PackageInformation* package = components.getPackagesAt(i);
    if (package != nullptr && package->isSetPackageId())
      ids.push_back(static_cast<int>(package->getPackageId()));
  }
}

// The standby Mainhost's request, when the push carries one.
UpdatePatches::PerformOperationOnRemoteClient* StandbyRequest(
    UpdatePatches::PerformOperationOnRemoteClient& request) {
  if (!request.isSetRelatedOperations()) return nullptr;
  CNObjectList* list = request.getRelatedOperations();
  if (list == nullptr || list->empty()) return nullptr;
  return request.getRelatedOperationsAt(0);
}

// One push, from the request to the final report.
class Push {
 public:
  Push(CKwPatchesUpdateDBClient& worker, UpdatePatches::PerformOperationOnRemoteClient& request)
      : w(worker), r(request), job(static_cast<long long>(worker.JobId())) {}
  ~Push() { RemoveAnswerFiles(); }

  bool Run();

 private:
  // Ends a push that is not served: the generic failure is reported.
  bool Refuse();
  // Records a failure and its cause (0: none named).
  void Fail(int cause) {
    ok = false;
    if (status == kNoCause) status = cause;
  }
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Prepare();
  bool CheckRequest();
  bool TakeRequestParts();
  void SetUpOperation(const std::string& mangled);
  void LocateFolders(const std::string& mangled);
  std::string RefusalOfRequest(const std::string& mangled);
  bool CheckCache();
  bool ListMedia();
  bool CheckSpaceOfOldClient();
  bool CheckClientSpace(const std::string& folder, unsigned long long required,
                        unsigned long long& available);
  bool PrepareNewerClient();
  // A session to the client; the first attach names its own failure text.
  bool Connect(bool first);
  bool WriteAnswerFiles();
  bool WriteAnswerFile(const std::string& name, const std::string& text);
  bool CopyAnswerFiles(const std::string& destination, bool earlyUpgradeCopy);
  bool CopyMedia();
  bool LaunchNewerClient();
  bool LaunchOldClient();
  void RemoveAnswerFiles();
  bool FinalReport();

  CKwPatchesUpdateDBClient& w;
  UpdatePatches::PerformOperationOnRemoteClient& r;
  long long job;

  int status = kNoCause;  // the cause of the first failure that names one
  bool ok = true;
  int operationType = -1;
  bool haveOperationType = false;
  std::string installHome;
  std::unique_ptr<KWPackageCache> packageCache;
  UpdatePatches::RemClientInfo* target = nullptr;
  UpdatePatches::RemClientInfo* cacheHost = nullptr;
  int osId = 0;
  int clientRelease = 0;
  bool newerClient = false;
  std::string mediaFolder;   // in this host's software cache
  std::string clientFolder;  // the client's software cache folder
  std::string targetAsSent;  // the target's folder as the request names it
  std::string cpuFolder;
  std::string hostPart, clientName;  // of the target's mangled name
  bool nameSplit = false;            // the final report names the client
  std::vector<int> packageIds;
  std::list<std::string> files, folders;
  unsigned long long totalSize = 0;
  bool silClient = false;
  bool sameMachine = false;
  std::string answerFolder;   // Deployment/<operation> under the install home
  std::string privateFolder;  // this push's folder under it
  // The answer folder and this push's folder, reached from the install
  // home: the answer files are written and removed through them.
  kwfolder::Folder answerDir, privateDir;
  // The media folder as the request's check reached it below the cache root
  // the worker holds (closed when it was missing then; mediaReached: how
  // reaching it went): its list is read there and the media sent from there.
  kwfolder::Folder media;
  CTqError mediaReached;
  std::list<std::string> answerList;
  std::string answerName;
};

void Push::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vector<char> text(KW_TEXT_BUFFER_SIZE);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  w.setLastError("%s", text.data());
}

bool Push::Run() {
  // 1. The request, with its secrets masked.
  KwLogMessageText(w.Log(), kTag, 1, job, "[", r, "]");

  if (!Prepare()) return Refuse();
  if (!CheckRequest()) return Refuse();
  if (!CheckCache()) return FinalReport();

  // 11. The client's name (split by CheckRequest) is reported from here on.
  nameSplit = true;
  // 12. The package ids of the client and of a standby Mainhost.
  AppendPackageIds(r.getClientSetup(), packageIds);
  if (UpdatePatches::PerformOperationOnRemoteClient* standby = StandbyRequest(r))
    AppendPackageIds(standby->getClientSetup(), packageIds);

  // 13. A quit asked for the job.
  if (checkQuitFlagForJob(static_cast<unsigned long>(w.JobId()))) {
    w.SetJobQuit();
    Fail(kEventQuit);
    return FinalReport();
  }
  // 14. The packages the client must accept first.
  int precheck = w.CheckPackagesSupportedForInstallJob(&r, packageIds);
  if (precheck != 0) {
    Fail(w.CopyStatus() != 0 ? w.CopyStatus() : precheck);
    return FinalReport();
  }
  // 15. A SIL client: the install type of the setup's first composition.
  KWInstallManager::ClientSetup* setup = r.getClientSetup();
  KWInstallManager::ClientsComposition* firstComposition = FirstComposition(setup);
  KWInstallManager::InstallType* installType =
      firstComposition != nullptr ? firstComposition->getInstallType() : nullptr;
  if (installType != nullptr && installType->isSetInstallType() &&
      installType->getInstallType() == 2) {
    silClient = true;
    w.Log().DebugLvl(kTag, 1, job, "No need to copy media/payload to SIL client [%s]",
                     target->getMangledName().c_str());
  }
  // 16. Media and space, by the client's release.
  if (clientRelease <= 15) {
    if (!ListMedia() || !CheckSpaceOfOldClient()) return FinalReport();
  } else if (!silClient && !sameMachine) {
    if (!PrepareNewerClient()) return FinalReport();
  }

  // The second half: answer files, copies, launch.
  if (!Connect(true)) return FinalReport();
  if (!WriteAnswerFiles()) return FinalReport();
  if (clientRelease <= 15 && operationType == kOpUpgrade && !CopyAnswerFiles(clientFolder, true))
    return FinalReport();
  {
    std::string installDirectory;
    App::Client* client = FirstClient(setup);
    if (client != nullptr && client->isSetInstallDirectory())
      installDirectory = client->getInstallDirectory();
    std::string pushFolder = (silClient ? clientFolder : installDirectory) + "/" + "PushInstall";
    if (!CopyAnswerFiles(pushFolder, false)) return FinalReport();
  }
  // The answer files are not kept on this host once the client has them.
  RemoveAnswerFiles();
  if (clientRelease <= 15 && !CopyMedia()) return FinalReport();
  if (!Connect(false)) return FinalReport();
  if (newerClient)
    LaunchNewerClient();
  else
    LaunchOldClient();
  return FinalReport();
}

// Steps 2 to 7: the worker, its session, the install home, the package cache
// and the operation type.
bool Push::Prepare() {
  w.setupSendData();
  w.setupReceiveData();
  w.SetMessageFamily(kFamily);
  w.SetDefaultEntryDLLAndLib();
  if (r.isSetPreInstall()) w.SetPreInstallMode(r.getPreInstall() != 0);
  if (r.isSetOperationType()) {
    operationType = static_cast<int>(r.getOperationType());
    haveOperationType = true;
  }

  // 3. A session of the worker's own, not connected yet.
  if (w.ownsSession() && w.Network()->IsConnectionGood()) w.disconnect();
  w.dropSession();
  if (!w.startOwnSession()) {
    SetError("Failed to allocate memory");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  w.Network()->SetDataCompression(false);
  // 4. Both host names.
  if (!w.messageInitialized()) return false;
  // 5. The install home.
  KWPlatformInfo platform;
  if (platform.getString("Base", "dVESPERAHOME", &installHome) != 1 || installHome.empty()) {
    SetError("Failed to get Orvanta Home for client");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  // The worker holds the home from here (not when it cannot be reached
  // now: the answer step makes it then).
  w.HoldInstallHome(installHome);
  // 6. The package cache of this push, below the home the worker holds.
  bool cacheFlag = r.isSetCacheReaderFlag() && r.getCacheReaderFlag() != 0;
  packageCache = kw::MakeUniqueNoThrow<KWPackageCache>(w.InstallHomeFolder(), installHome,
                                                       cacheFlag, 0, false);
  if (packageCache == nullptr) {
    SetError("Failed to allocate memory");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  // 7. The operation type.
  if (!haveOperationType) {
    SetError("The push request carries no operation type");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  w.SetOperationType(operationType);
  return true;
}

// Steps 8 and 9 with the checks of what the request names.
bool Push::CheckRequest() {
  if (!TakeRequestParts()) return false;
  const std::string mangled = target->getMangledName();
  osId = target->isSetOsId() ? static_cast<int>(target->getOsId()) : 0;
  clientRelease = target->isSetReleaseId() ? static_cast<int>(target->getReleaseId()) : 0;
  newerClient = clientRelease > 13;
  sameMachine = cacheHost->isSetClientId() && target->isSetClientId() &&
                cacheHost->getClientId() == target->getClientId();

  // 8. What the push does.
  SetUpOperation(mangled);
  // 9. The media folder, the client's folder and its CPU folder.
  LocateFolders(mangled);

  // What the request names must be safe to use.
  const std::string why = RefusalOfRequest(mangled);
  if (!why.empty()) {
    SetError("Refusing the push: %s", why.c_str());
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  return true;
}

// The target client, the software cache host and the client setup: false
// (the missing part named) when the request lacks one.
bool Push::TakeRequestParts() {
  target = r.isSetRemClientInfo() ? r.getRemClientInfo() : nullptr;
  cacheHost = r.isSetSourceClientInfo() ? r.getSourceClientInfo() : nullptr;
  const char* missing = nullptr;
  if (target == nullptr || !target->isSetMangledName() || target->getMangledName().empty())
    missing = "the target client";
  else if (cacheHost == nullptr || !cacheHost->isSetCachePath() ||
           cacheHost->getCachePath().empty())
    missing = "the software cache location";
  else if (!r.isSetClientSetup() || r.getClientSetup() == nullptr)
    missing = "the client setup";
  if (missing != nullptr) {
    SetError("The push request does not name %s", missing);
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  return true;
}

// Step 8: the line of the operation, and what it asks of the worker (an
// update push reports no failed sync kinds yet; a newer client's upgrade
// may go by the alternate transfer).
void Push::SetUpOperation(const std::string& mangled) {
  const char* line = nullptr;
  switch (operationType) {
    case kOpUpgrade:
      line = "\t\tUpgrading client [%s]\t\t";
      break;
    case kOpInstall:
      line = "\t\tInstalling Packages on  client [%s]\t\t";
      break;
    case kOpReinstall:
      line = "\t\tReinstalling client [%s]\t\t";
      break;
    case kOpUpdates:
      line = "\t\tInstalling Updates on  client [%s]\t\t";
      break;
    default:
      break;
  }
  if (line != nullptr) w.Log().DebugLvl(kTag, 1, job, line, mangled.c_str());
  if (operationType == kOpUpdates) w.SetFailedSyncKinds(0);
  if (operationType == kOpUpgrade && newerClient && r.isSetTransferOption() &&
      r.getTransferOption() != nullptr && r.getTransferOption()->isSetAlternateTransfer() &&
      r.getTransferOption()->getAlternateTransfer() != 0)
    w.SetUseRsync(true);
}

// Step 9: the media folder (the request's, or the release's package folder
// when it names no KWMedia), the client's folder and its CPU folder, logged.
void Push::LocateFolders(const std::string& mangled) {
  mediaFolder = cacheHost->getCachePath();
  if (mediaFolder.find("KWMedia") == std::string::npos) {
    int release = 0;
    if (operationType == kOpUpgrade || operationType == kOpReinstall)
      release = cacheHost->isSetReleaseId() ? static_cast<int>(cacheHost->getReleaseId()) : 0;
    else if (operationType == kOpUpdates || operationType == kOpInstall)
      release = clientRelease;
    FindPkgPath(release, osId, mediaFolder, false, false);
  }
  UnixPath(mediaFolder);
  targetAsSent = target->isSetCachePath() ? target->getCachePath() : "";
  clientFolder = targetAsSent;
  if (IsUnix(osId)) UnixPath(clientFolder);
  const char* cpu = GetCPUFolderName(osId);
  cpuFolder = cpu != nullptr ? cpu : "";
  w.Log().DebugLvl(kTag, 1, job, "Copying Packages/Updates to remote client [%s]", mangled.c_str());
  w.Log().DebugLvl(kTag, 1, job, "Software Cache Location %s", mediaFolder.c_str());
  w.Log().DebugLvl(kTag, 1, job, "Remote Client Cache Location %s", clientFolder.c_str());
}

// Why the push cannot use what the request names ("" when it can): the
// client and host names (split here from the mangled name) as file names,
// the client's folders, then the media folder in this host's software cache.
std::string Push::RefusalOfRequest(const std::string& mangled) {
  std::string why;
  int n1 = 0, n2 = 0;
  DemangleHostName(mangled, hostPart, clientName, n1, n2);
  std::string fileName;
  if (!MakeAnswerFileName(clientName, fileName) || !kwsafe::IsSafeName(fileName))
    why = "the client name [" + clientName + "] does not make a plain file name ([A-Za-z0-9._-]+)";
  else if (!IsSafeClientFileName(hostPart))
    why = "the host name [" + hostPart + "] is not a plain name ([A-Za-z0-9._-]+)";
  if (why.empty()) why = ClientFolderRefusal("the client's software cache folder", targetAsSent);
  if (why.empty()) {
    if (App::Client* client = FirstClient(r.getClientSetup()))
      why = ClientFolderRefusal("the client's install directory", client->getInstallDirectory());
  }
  if (why.empty()) {
    std::string reason;
    // This host's software cache, held by the worker (taken once, where it
    // read the setting): the media folder is reached below the folder held.
    if (mediaFolder.size() > kPathMax)
      why = "the software cache location is longer than 1023 characters";
    else if (!MediaFolderInCache(w.SoftwareCacheRoot(), mediaFolder, media, mediaReached, reason))
      why = "the software cache location [" + mediaFolder +
            "] is not in this host's software cache (" + reason + ")";
  }
  return why;
}

// Step 10: the software cache holds media for the client's system.
bool Push::CheckCache() {
  std::string payload;
  if (osId <= 4)
    payload = osId == 1 ? "BinaryPayload32" : osId == 3 ? "BinaryPayload" : "";
  else if (const char* name = GetOSNameFromId(osId))
    payload = name;
  // Both measured in the media folder the request's check reached, never
  // found again by its name (one that was missing then measures nothing,
  // with the line of a folder that is not there).
  uint64_t size = 0;
  GetDirectorySizeBelow(media, mediaFolder, size);
  if (size != 0) {
    size = 0;
    GetDirectorySizeBelow(media, mediaFolder + "/" + payload, size);
  }
  if (size != 0) return true;
  Fail(w.LocalIsMainhost() ? kEventCacheEmptyOnMH : kEventCacheEmpty);
  SetError(
      "Software Cache[%s] is empty or does not contain the packages required for client's "
      "operating system. Use Download/Copy Software to populate the cache.",
      mediaFolder.c_str());
  w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
  return false;
}

// Step 17: the media files and folders prepared for the client.
bool Push::ListMedia() {
  // Listed in the folder the request's check reached, never found again by
  // its name.
  if (!packageCache->ComputeFileList(hostPart, media, mediaFolder, files, folders, totalSize,
                                     operationType)) {
    Fail(w.LocalIsMainhost() ? kEventFilesMissingOnMH : kEventCacheEmpty);
    SetError(
        "Files are missing from Software cache.Delete Software Cache and repopulate using "
        "Download/Copy software");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    return false;
  }
  if (operationType == kOpUpgrade && !IsUnix(osId) && clientRelease <= 14)
    files.push_back("OInstaller.exe");
  if (files.empty() && folders.empty()) {
    SetError("No files to transfer to remote client");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    Fail(kNoCause);
    return false;
  }
  w.Log().DebugLvl(kTag, 10, job, " Following files/folders will be copied to remote client");
  for (const std::string& f : files) w.Log().DebugLvl(kTag, 10, job, " %s", f.c_str());
  for (const std::string& f : folders) w.Log().DebugLvl(kTag, 10, job, " %s", f.c_str());
  return true;
}

// Steps 18 to 20: the room the client needs for the media.
bool Push::CheckSpaceOfOldClient() {
  const unsigned long long packagesKB = totalSize / 1024;
  unsigned long long required = 0;
  UpdatePatches::UpdateInfo* info = r.isSetUpdateInfo() ? r.getUpdateInfo() : nullptr;
  if (info != nullptr && info->isSetSpaceRequired()) {
    required = static_cast<unsigned long long>(info->getSpaceRequired());
    w.Log().DebugLvl(kTag, 1, job, "TotalSpaceRequiredInKB in KB is [%llu]", required);
  } else if (IsUnix(osId)) {
    required = 5 * packagesKB + kMinimumSpaceKB;
    w.Log().DebugLvl(kTag, 1, job,
                     "TotalSpaceRequiredInKB [%llu] KB = 5*SpaceReqdForPackages [ %llu ] KB  + "
                     "5*SpaceReqdForUpdates [%llu ]KB +Mininimum Space reqd [%u] KB",
                     required, packagesKB, 0ULL, static_cast<unsigned>(kMinimumSpaceKB));
  } else {
    required = 2 * packagesKB + kMinimumSpaceKB;
    w.Log().DebugLvl(kTag, 1, job,
                     "TotalSpaceRequiredInKB [%llu] KB = 2*SpaceReqdForPackages [ %llu ] KB  + "
                     "2*SpaceReqdForUpdates [%llu ]KB +Mininimum Space reqd [%u] KB",
                     required, packagesKB, 0ULL, static_cast<unsigned>(kMinimumSpaceKB));
  }
  // An old client's upgrade needs the minimum less; never below nothing.
  if (operationType == kOpUpgrade && clientRelease <= 13)
    required = required > kMinimumSpaceKB ? required - kMinimumSpaceKB : 0;

  std::string folder = clientFolder;
  size_t at = clientFolder.find("KWPackages");
  if (at != std::string::npos && at > 1) folder = clientFolder.substr(0, at - 1);
  unsigned long long available = 0;
  if (!CheckClientSpace(folder, required, available)) return false;
  if (available == 0)
    w.Log().DebugLvl(kTag, 0, job, "Client has sufficient space to proceed with install/upgrade");
  else
    w.Log().DebugLvl(kTag, 0, job, "Space Available On Client [%llu]KB,", available);
  return true;
}

// The client's free space in folder against required (KB).
bool Push::CheckClientSpace(const std::string& folder, unsigned long long required,
                            unsigned long long& available) {
  w.Log().DebugLvl(kTag, 1, job, "Checking space availability in client directory: %s",
                   folder.c_str());
  if (w.CheckSpaceBeforeCopy(folder.c_str(), required, available)) return true;
  Fail(w.getSendStatusToMHDB());
  return false;
}

// Step 21: space on a newer client and the sync of its software cache.
bool Push::PrepareNewerClient() {
  unsigned long long required = 0;
  UpdatePatches::UpdateInfo* info = r.isSetUpdateInfo() ? r.getUpdateInfo() : nullptr;
  if (info != nullptr && info->isSetSpaceRequired()) {
    required = static_cast<unsigned long long>(info->getSpaceRequired());
    w.Log().DebugLvl(kTag, 1, job, "TotalSpaceRequiredInKB in KB is [%llu]", required);
  }
  unsigned long long available = 0;
  if (!CheckClientSpace(clientFolder, required, available)) return false;
  if (!w.SyncClientForInstallOpV11(&r)) {
    w.Log().DebugLvl(kTag, 0, job, "Failed to synchronize media files to remote client");
    Fail(w.getSendStatusToMHDB());
    return false;
  }
  return true;
}

// Steps 1 and 10 of the second half: a session to the client.
bool Push::Connect(bool first) {
  if (w.Network() == nullptr && !w.startOwnSession()) {
    SetError("Failed to allocate memory");
    Fail(kEventNoMemory);
    return false;
  }
  if (w.Network()->IsConnected()) return true;
  if (w.dllConnect()) return true;
  if (first)
    SetError(
        "KwSession attach to client failed.Unable to establish a network connection to client");
  Fail(kEventAttachFailed);
  return false;
}

// The folder of the answer files of an operation type below the install
// home: "Deployment", and in it the operation's own folder (none for an
// operation of another type).
std::string AnswerFolderOf(const std::string& installHome, int operationType) {
  std::string folder = installHome + "/Deployment";
  if (operationType == kOpInstall)
    folder += "/Install";
  else if (operationType == kOpUpgrade)
    folder += "/Upgrade";
  else if (operationType == kOpReinstall)
    folder += "/Reinstall";
  UnixPath(folder);
  return folder;
}

// Steps 2 to 6: the answer files in this push's private folder.
bool Push::WriteAnswerFiles() {
  if (XMLSerializationSupport::initialize() != 0) {
    SetError("Failed to initialize encoder object");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    Fail(kNoCause);
    return false;
  }
  // 3. The content.
  KWInstallManager::ClientSetup* setup = r.getClientSetup();
  std::unique_ptr<KWInstallManager::ClientSetup> copy;
  const KWInstallManager::ClientSetup* content = setup;
  if (operationType == kOpUpgrade || operationType == kOpReinstall) {
    copy = std::make_unique<KWInstallManager::ClientSetup>(*setup);
    if (operationType == kOpReinstall || !IsUnix(osId)) {
      KWInstallManager::ClientsComposition* first = FirstComposition(copy.get());
      // makePackages() hands back the list the copy already holds: empty it.
      if (first != nullptr && first->isSetComponents() && first->getComponents() != nullptr) {
        CNObjectList* packages = first->getComponents()->makePackages();
        if (packages != nullptr) packages->clear();
      }
    }
    content = copy.get();
  } else if (w.FailedSyncKinds() > 0) {
    KWInstallManager::InstallState* state = setup->getInstallState();
    if (state == nullptr) state = setup->makeInstallState();
    int64_t bits = state->isSetUpdateStatusBits() ? state->getUpdateStatusBits() : 0;
    bits |= static_cast<int64_t>(w.FailedSyncKinds());
    state->setUpdateStatusBits(bits);
    w.Log().DebugLvl(kTag, 0, job, "Third party patching status = %lu",
                     static_cast<unsigned long>(bits));
  }
  std::string text;
  if (XMLEncoder::serialize(*content, text, false) != 0) {
    SetError("Failed to serialize KWInstallManager::ClientSetUp");
    w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
    Fail(kNoCause);
    return false;
  }

  // 4. The answer folder, and this push's own folder in it.
  answerFolder = AnswerFolderOf(installHome, operationType);
  if (!MakeAnswerFileName(clientName, answerName)) {
    // Checked with the request already; never a name that could lead elsewhere.
    SetError("The client name [%s] does not make a plain file name", clientName.c_str());
    Fail(kNoCause);
    return false;
  }
  // The answer folder is made and reached from the install home held (a link
  // inside it followed, one leading out refused), this push's folder made
  // in it; the answer files are written and removed through them.
  std::string privateName;
  CTqError error = w.HoldInstallHome(installHome, kwfolder::kMake);
  if (error.IsSuccess())
    error = kwfolder::Reach(w.InstallHomeFolder(), answerFolder, kwfolder::kMake, answerDir);
  if (error.IsSuccess()) error = answerDir.TempFolder("push-", privateDir, privateName);
  if (error.IsSuccess()) privateFolder = answerFolder + "/" + privateName;
  if (error.IsError()) {
    answerDir.Close();
    if (kwfolder::IsRefusal(error)) w.Log().DebugLvl(kTag, 0, job, "%s", error.AsString().c_str());
    w.Log().DebugLvl(kTag, 0, job,
                     "Failed to create ans file [%s] with errno [%d] for Install/Upgrade job ",
                     (answerFolder + "/" + answerName).c_str(), kwfolder::Errno(error));
    SetError("Failed to create ans file [%s] for Install/Upgrade job ",
             (answerFolder + "/" + answerName).c_str());
    Fail(kNoCause);
    return false;
  }

  // 5. The standby Mainhost's answer file.
  if (UpdatePatches::PerformOperationOnRemoteClient* standby = StandbyRequest(r)) {
    std::string standbyText;
    if (standby->getClientSetup() == nullptr ||
        XMLEncoder::serialize(*standby->getClientSetup(), standbyText, false) != 0) {
      w.Log().DebugLvl(kTag, 0, job,
                       "Failed to serialize standby Client KWInstallManager::ClientSetUp");
      Fail(kNoCause);
      return false;
    }
    if (!WriteAnswerFile(kStandbyAnswer, standbyText)) return false;
  }
  // 6. The client's answer file.
  return WriteAnswerFile(answerName, text);
}

// One answer file in this push's private folder, mode 0600, written whole
// or not at all.
bool Push::WriteAnswerFile(const std::string& name, const std::string& text) {
  const std::string path = privateFolder + "/" + name;
  const CTqError error = privateDir.WriteAtomic(name, text, 0600);
  if (error.IsError()) {
    w.Log().DebugLvl(kTag, 0, job,
                     "Failed to create ans file [%s] with errno [%d] for Install/Upgrade job ",
                     path.c_str(), kwfolder::Errno(error));
    SetError("Failed to create ans file [%s] for Install/Upgrade job ", path.c_str());
    Fail(kNoCause);
    return false;
  }
  answerList.push_back(name);
  return true;
}

// Steps 7 and 8: the answer files to a folder on the client.
bool Push::CopyAnswerFiles(const std::string& destination, bool earlyUpgradeCopy) {
  const std::string path = privateFolder + "/" + answerName;
  if (earlyUpgradeCopy)
    w.Log().DebugLvl(kTag, 0, job, "Copying %s ansfile from %s to %s for Upgrade job",
                     answerName.c_str(), privateFolder.c_str(), destination.c_str());
  else
    w.Log().DebugLvl(kTag, 0, job, "Copying %s ansfile from %s to %s", answerName.c_str(),
                     privateFolder.c_str(), destination.c_str());
  // Sent from this push's folder as it was made (held since), never found
  // again by its name.
  long copyError = 0;
  if (w.CopylooseFilesFrom(CTqError(), privateDir, privateFolder, destination.c_str(), answerList,
                           newerClient, osId, &copyError, nullptr))
    return true;
  Fail(w.CopyStatus() != 0 ? w.CopyStatus() : kEventCopyFailed);
  if (earlyUpgradeCopy) {
    w.Log().DebugLvl(kTag, 0, job, "Failed to transfer xml ans file [%s] for Upgrade job ",
                     path.c_str());
    SetError("Failed to transfer xml ans file [%s] to client for Upgrade job", path.c_str());
  } else {
    w.Log().DebugLvl(kTag, 0, job, "Failed to transfer xml ans file [%s] for Install/Upgrade job ",
                     path.c_str());
    SetError("Failed to transfer xml ans file [%s] to client", path.c_str());
  }
  return false;
}

// Step 9: the media of an old client, sent from the media folder the
// request's check reached (as it was listed), never found again by its name.
bool Push::CopyMedia() {
  std::vector<char> destination = WritableText(targetAsSent);
  if (w.remoteCopyPackagesFrom(mediaReached, media, mediaFolder.c_str(), destination.data(), files,
                               folders, nullptr, newerClient)) {
    w.Log().DebugLvl(kTag, 2, job, "Copied package successfully to client");
    return true;
  }
  Fail(w.CopyStatus() != 0 ? w.CopyStatus() : kEventCopyFailed);
  SetError("Failed to copy packages to remote client");
  w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
  return false;
}

// Step 11: a client newer than release 13 gets the request with kind 1.
bool Push::LaunchNewerClient() {
  UpdatePatches::PerformOperationOnRemoteClient launch(r);
  launch.setKind(1);
  if (UpdatePatches::RemClientInfo* client = launch.getRemClientInfo())
    client->setCachePath(clientFolder);
  w.Log().DebugLvl(kTag, 1, job, "Sending request to client to launch OInstaller");
  bool sent = w.networkOperationsXML(launch);
  if (sent) return true;
  Fail(kEventLaunchFailed);
  SetError("Error while attempting to launch Installer on Remote Client ");
  w.Log().DebugLvl(kTag, 0, job, "%s", w.GetErrorMsg());
  return false;
}

// Step 12: an old client gets the legacy auto-update request.
bool Push::LaunchOldClient() {
  std::string location = targetAsSent;
  if (!cpuFolder.empty()) location += "/" + cpuFolder;
  std::string client = target->getMangledName();
  std::string mainhost = cacheHost->isSetMangledName() ? cacheHost->getMangledName() : "";
  std::vector<char> locationText = WritableText(location);
  std::vector<char> clientText = WritableText(client);
  std::vector<char> mainhostText = WritableText(mainhost);

  w.setupSendData();
  w.setupReceiveData();
  w.SetMessageFamily(kFamily);
  w.SetSendMsgId(KWSP_AUTOUPDATEDATA_REQ);
  w.SetReceiveMsgId(KWSP_AUTOUPDATEDATA_RSP);
  auto* record = new (w.SendBuffer().getDataBuffer()) KWSP_AutoUpdateDataReq61();
  record->updateLocation = locationText.data();
  record->clientInterfaceName = clientText.data();
  record->mhInterfaceName = mainhostText.data();
  record->jobId = r.isSetJobId() ? static_cast<int32_t>(r.getJobId()) : 0;
  record->operationType = 2;

  w.Log().DebugLvl(kTag, 1, job, "Sending request to client to launch OInstaller");
  bool sent = w.networkOperations();
  if (w.Network() != nullptr && w.ReceiveBuffer().hasRecord())
    w.Network()->FreeReceivedMessage(w.ReceiveBuffer().getRecordMsgId(), w.ReceiveBuffer());
  // The record pointed into texts of this function: the send area forgets it.
  w.setupSendData();
  if (sent) {
    w.Log().DebugLvl(kTag, 2, job, "Successfully launched patch OInstaller on client");
    return true;
  }
  Fail(kEventLaunchFailed);
  w.Log().DebugLvl(kTag, 0, job, "Failed to launch patch installer on client");
  SetError("Error while attempting to launch Installer on Remote Client ");
  return false;
}

void Push::RemoveAnswerFiles() {
  if (privateFolder.empty()) return;
  for (const std::string& name : answerList) {
    const CTqError removed = privateDir.Remove(name, kwfolder::kFileOnly);
    if (removed.IsError())
      w.Log().DebugLvl(kTag, 0, job, "Failed to remove the answer file [%s]: [%s]",
                       privateDir.PathOf(name).c_str(), removed.AsString().c_str());
  }
  privateDir.Close();
  const std::string privateName = privateFolder.substr(privateFolder.rfind('/') + 1);
  const CTqError error = answerDir.Remove(privateName, kwfolder::kEmptyFolderOnly);
  if (error.IsError())
    w.Log().DebugLvl(kTag, 0, job, "Failed to remove the answer folder [%s] with errno [%d]",
                     privateFolder.c_str(), kwfolder::Errno(error));
  answerDir.Close();
  privateFolder.clear();
}

// A push that is not served ends with the generic failure of its type.
bool Push::Refuse() {
  Fail(kNoCause);
  return FinalReport();
}

// Step 13: one event for the whole push.
bool Push::FinalReport() {
  RemoveAnswerFiles();
  w.freeXMLReceiveData();
  std::string name = nameSplit ? clientName : "";
  if (w.JobQuit())
    w.Log().DebugLvl(kTag, 1, job, "Quit Flag Set. Stopped processing the client %s",
                     target != nullptr ? target->getMangledName().c_str() : "");
  int eventId = 0;
  if (!ok)
    eventId = status != kNoCause ? status : GenericFailure(operationType);
  else
    eventId = operationType == kOpUpdates ? kEventUpdatesInstalled : kEventDone;
  int reportedType = haveOperationType ? operationType : kOpInstall;
  int clientId =
      target != nullptr && target->isSetClientId() ? static_cast<int>(target->getClientId()) : 0;
  fnKwUpdateDBJMStatusNew(static_cast<int>(w.JobId()), reportedType, eventId, 0, clientId, name,
                          w.GetErrorMsg(), 1, KWPI_Focus::getFocus(), false);
  w.disconnect();
  packageCache.reset();
  return ok;
}

}  // namespace

bool CKwPatchesUpdateDBClient::CopyPackagesToRemoteClient(
    UpdatePatches::PerformOperationOnRemoteClient* request) {
  if (request == nullptr) {
    KwSetText(m_szLastError, "No push request");
    m_evDebug.DebugLvl(kTag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    return false;
  }
  Push push(*this, *request);
  return push.Run();
}

bool CKwPatchesUpdateDBClient::remoteCopyPackages(char* source, char* destination,
                                                  char* /*reserved1*/, char* /*reserved2*/,
                                                  std::list<std::string> files,
                                                  std::list<std::string> folders, char* text1,
                                                  char* /*text2*/, bool newerClient) {
  // The media folder named by its path: reached once, where the path
  // arrives; the loose files and each folder's tree are sent from below it.
  kwfolder::Folder held;
  CTqError reached;
  if (source != nullptr) reached = kwhost::ReachFromOutside(source, kwfolder::kNone, held);
  return remoteCopyPackagesFrom(reached, held, source, destination, std::move(files),
                                std::move(folders), text1, newerClient);
}

bool CKwPatchesUpdateDBClient::remoteCopyPackagesFrom(
    const CTqError& reached, const kwfolder::Folder& media, const char* shown, char* destination,
    std::list<std::string> files, std::list<std::string> folders, char* text1, bool newerClient) {
  const long long job = static_cast<long long>(m_jobId);
  if (shown == nullptr || destination == nullptr) {
    KwSetText(m_szLastError, "No source or destination folder to copy");
    m_evDebug.DebugLvl(kCopyTag, 0, job, "%s", m_szLastError);
    return false;
  }
  // 1. The loose files, each opened below the media folder held.
  long copyError = 0;
  if (!files.empty() && !CopylooseFilesFrom(reached, media, shown, destination, std::move(files),
                                            newerClient, 0, &copyError, nullptr))
    return false;
  // 2. Each folder's whole tree, the folder reached below the media folder
  // held (a media folder not reached leaves each folder unreached) and
  // walked there; its texts name it in the lines and on the client.
  std::string sourceRoot = shown;
  std::string destinationRoot = destination;
  StripTrailingBackslash(sourceRoot);
  StripTrailingBackslash(destinationRoot);
  for (const std::string& folder : folders) {
    std::string from = sourceRoot + "/" + folder;
    std::string to = destinationRoot + "/" + folder;
    UnixPath(from);
    UnixPath(to);
    m_evDebug.DebugLvl(kCopyTag, 10, job, "srcDir %s destDir %s", from.c_str(), to.c_str());
    if ((m_pNetwork == nullptr || !m_pNetwork->IsConnected()) &&
        (m_pNetwork == nullptr || !dllConnect())) {
      m_copyStatus = m_copyStatus != 0 ? m_copyStatus : kEventAttachFailed;
      return false;
    }
    std::string relative = folder;
    UnixPath(relative);
    kwfolder::Folder tree;
    const CTqError opened =
        reached.IsError() ? reached : media.Child(relative, kwfolder::kNone, tree);
    std::vector<char> toText = WritableText(to);
    bool inUpdates = false;
    if (!CopyAllPatchFilesFrom(opened, tree, from.c_str(), toText.data(), nullptr,
                               std::vector<PInfo*>(), inUpdates, true, text1, nullptr, false,
                               nullptr, newerClient))
      return false;
  }
  return true;
}
