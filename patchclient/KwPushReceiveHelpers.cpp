// The worker object: the pieces of the local update state that receiving a
// push needs: the install home, the temporary cache of a push for another
// UNIX user, the end marker of such a push, the copy of the received set as
// that user through the helper program, and the disk-space check.
//
// The helper program "ManageFilesAsUser" (in the install's "Base" folder)
// is run as
//
//   <install home>/Base/ManageFilesAsUser <parameter file> <status file> [--allow-root]
//
// Both files live in a private folder that is made for the one run under the
// host root (mode 0700, random name, created exclusively) and removed after
// it; the parameter file is created exclusively (0600). Nothing is ever
// written at a fixed name in a shared folder.
//
// Parameter file: four lines, "%s\n" each: source root, destination root,
// UNIX user, and "CheckUser" (the user must be able to write the destination
// root) or "CopyUpdates" (copy the tree under the source root into the
// destination root as the user). Status file (written by the helper): the
// first word is the status; the exact word "Failed" means failure and the
// rest of its line and the next line are the error texts.
//
// The user is checked before the helper runs: a user of this machine
// (getpwnam), a name without control characters, and not the super user
// unless "UpdateFlags" / "bAllowPushAsRootUser" is set; "--allow-root" tells
// the helper that it is (the helper itself refuses a user that does not
// exist, and the super user without it).
//
// Temporary cache: every push for a UNIX user (one worker object, one
// session) gathers its files in a folder of its own,
//
//   <install home>/TmpCache/push-XXXXXX/Received/<tail from KWUpdates>
//
// The push folder (random name, mode 0700) is made exclusively through a
// handle of TmpCache reached from the install home the worker holds (a link
// inside it followed, one leading out refused; a home whose name was given
// to another folder meanwhile is never met); its "Received" folder
// (0755) is the source root handed to the helper, which opens it as the
// super user and reads below it as the user. Only the push that made the
// folder copies from it and removes it: after its copy succeeded, or when its
// worker goes (those a killed service left go when the service starts again,
// before it serves). Pushes served at the same time never see each other's files.
// A copy succeeds only when every file the push received is at the
// destination afterwards.
//
// The disk-space check: CheckDiskSpace takes a folder by its path (made
// when missing) and measures it; CheckDiskSpaceOf measures a folder its
// caller holds already (the receive's folder, the space check's), through
// that handle.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTimeStamp.h"
#include "platform/KwFolder.h"
#include "platform/KwFreeSpace.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"
#include "patchclient/KwHelperProgram.h"

namespace {

const int kEventSpaceShort = 0x44000012;
const int kEventSpaceUnknown = 0x44000013;
const int kEventSeverity = 0x100;

const char kUpdatesMarker[] = "KWUpdates";
const char kUpdatesFolderMarker[] = "/KWUpdates/";
const char kEndMarkerFile[] = "zzipfile";
const char kEndMarkerFolder[] = "Unix";

const char* const kTempCacheFolder = kwsafe::kPushFoldersFolder;
const char* const kPushFolderPrefix = kwsafe::kPushFolderPrefix;
const char kReceivedSet[] = "Received";

// The text of path before its first "/KWUpdates/"; false when it has none.
bool CutBeforeUpdatesFolder(const char* path, std::string& root) {
  const char* found = std::strstr(path, kUpdatesFolderMarker);
  if (found == nullptr) return false;
  root.assign(path, static_cast<size_t>(found - path));
  return true;
}

// The folder of a push's received set (the source root of its copy).
std::string ReceivedSetOf(const std::string& pushFolder) {
  return pushFolder + "/" + kReceivedSet;
}

// Makes a new push folder <home>/TmpCache/push-<random> (0700) with its
// received set (0755), both from the handle of TmpCache reached from the
// install home held (a link inside it followed, one leading out refused);
// folder receives its path below the home's name homePath, and received the
// received set, held from the folder made.
CTqError MakePushFolder(const kwfolder::Folder& home, const std::string& homePath,
                        std::string& folder, kwfolder::Folder& received) {
  kwfolder::Folder cache;
  CTqError error = kwfolder::Reach(home, kTempCacheFolder, kwfolder::kMake, cache);
  kwfolder::Folder push;
  std::string name;
  if (error.IsSuccess()) error = cache.TempFolder(kPushFolderPrefix, push, name, 0700);
  if (error.IsError()) return error;
  error = cache.SetMode(name, 0700);
  if (error.IsSuccess()) error = push.MakeChild(kReceivedSet, 0755);
  if (error.IsSuccess()) error = push.SetMode(kReceivedSet, 0755);
  if (error.IsSuccess()) error = push.Child(kReceivedSet, kwfolder::kNone, received);
  push.Close();
  if (error.IsError()) {
    received.Close();
    const CTqError removed = cache.Remove(name);
    if (removed.IsError()) {
      EvDebug log;
      log.Debug("MakePushFolder",
                "Cannot remove the half-made push folder [%s]: [%s]; it is left behind",
                cache.PathOf(name).c_str(), removed.AsString().c_str());
    }
    return error;
  }
  folder = homePath + "/" + kTempCacheFolder + "/" + name;
  return error;
}

// Removes the folder path (a push folder: a path below the install home) with
// all it holds, from the handle of the folder that holds it, reached from the
// install home held (home, the one the push's folder was made in). False
// with its errno, and with the text of its failure in why (for a mount below it
// left, kwremove::MountLeftLine).
bool RemovePushFolder(const kwfolder::Folder& home, const std::string& path, std::string& why) {
  kwfolder::Folder holder;
  std::string name;
  CTqError error = kwfolder::Reach(home, path, kwfolder::kParent, holder, &name);
  if (error.IsSuccess()) error = holder.Remove(name);
  if (error.IsError()) why = error.AsString();
  errno = kwfolder::Errno(error);
  return error.IsSuccess();
}

// True when a file of a push's received set (name, size) is not at the
// destination as a regular file of the size received; missing receives the
// first such name. The destination, its peer's path, is reached once where
// it arrives, and each placed file looked at from its handle (the entry
// itself). No owner holds it before: the push's gate checks it without
// taking hold of it, and the helper program places the files by its name.
bool MissingAtDestination(const std::string& destinationRoot,
                          const std::vector<std::pair<std::string, unsigned long long>>& received,
                          std::string& missing) {
  kwfolder::Folder placedRoot;
  const bool reached =
      kwhost::ReachFromOutside(destinationRoot, kwfolder::kNone, placedRoot).IsSuccess();
  for (const auto& file : received) {
    struct stat st;
    if (!reached || placedRoot.Look(file.first, st).IsError() || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) != file.second) {
      missing = file.first;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CKwPatchesUpdateDBClient::SetVesperaDir() {
  char home[KW_TEXT_BUFFER_SIZE];
  std::memset(home, 0, sizeof(home));
  KWPlatformInfo platform;
  if (platform.getString("Base", "dVESPERAHOME", home) != 1) {
    KwSetText(m_szLastError, "Failed to get Orvanta Home. ");
    m_evDebug.DebugLvl("[SetVesperaDir]", 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    return false;
  }
  // The home is taken here, once, where its setting was read; a home not
  // there yet is taken by the first push that stages a file in it.
  m_installHome.Close();
  HoldInstallHome(home);
  return true;
}

CTqError CKwPatchesUpdateDBClient::HoldInstallHome(const std::string& home, kwfolder::Flags flags) {
  if (m_installHome && home == m_szInstallHome) return CTqError();
  KwSetText(m_szInstallHome, "%s", home.c_str());
  m_installHome.Close();
  m_aboveHome.Close();
  if (home != m_szInstallHome) {
    m_aboveHomeTaken = CTqError::FromErrno(ENAMETOOLONG, home);
    return m_aboveHomeTaken;
  }
  const CTqError reached = kwhost::ReachFromOutside(home, flags, m_installHome);
  // The folder above the home, from the same reading, taken hold of once here
  // too, as a root of its own (after the home, which kMake may have made
  // along its path): the roads that work beside the home (the day-old
  // package folder, the Windows form's updates folder) start from it.
  m_aboveHomeTaken =
      kwhost::HoldRootFromOutside(FolderAboveHome(home), kwfolder::kNone, m_aboveHome);
  return reached;
}

CTqError CKwPatchesUpdateDBClient::HoldSoftwareCacheRoot() {
  return HoldCacheRootSetting(m_softwareCacheRoot);
}

CTqError CKwPatchesUpdateDBClient::holdInstallHome() {
  return HoldInstallHome(m_szInstallHome, kwfolder::kMake);
}

bool CKwPatchesUpdateDBClient::getTempCache(char* folder) {
  if (folder == nullptr) return false;
  if (m_szInstallHome[0] == '\0' && !SetVesperaDir()) return false;

  // The tail from the last "KWUpdates" on.
  const char* tail = nullptr;
  for (const char* p = std::strstr(folder, kUpdatesMarker); p != nullptr;
       p = std::strstr(p + 1, kUpdatesMarker))
    tail = p;
  if (tail == nullptr) {
    KwSetText(m_szLastError, "String KWUpdates not found in dirpath...returning with error");
    return false;
  }

  // The tail comes from the pushing peer: it must stay inside the push's
  // received set (checked by its text before anything is made).
  const std::string cacheRoot = std::string(m_szInstallHome) + "/" + kTempCacheFolder;
  {
    const std::string anyRoot = ReceivedSetOf(cacheRoot + "/" + kPushFolderPrefix);
    if (!kwfolder::IsBelow(anyRoot, anyRoot + "/" + tail)) {
      KwSetText(m_szLastError, "Path [%s] does not stay inside the temporary cache [%s]", folder,
                cacheRoot.c_str());
      return false;
    }
  }
  // This push's own folder, made for its first file.
  if (m_pushTempFolder.empty()) {
    std::string made;
    m_pushReceivedSet.Close();
    CTqError error = holdInstallHome();
    if (error.IsSuccess())
      error = MakePushFolder(m_installHome, m_szInstallHome, made, m_pushReceivedSet);
    if (error.IsError()) {
      KwSetText(m_szLastError,
                "Cannot create a temporary folder for the push in [%s], errno [%d]%s",
                cacheRoot.c_str(), kwfolder::Errno(error),
                kwfolder::IsRefusal(error) ? (": " + error.AsString()).c_str() : "");
      return false;
    }
    // Named by its real path, as the resolved paths below it are.
    std::string real;
    m_pushTempFolder = kwfolder::WherePathStands(made, real) ? real : made;
    m_pushReceivedFiles.clear();
  }
  // The tail is turned below the received set held since it was made.
  const std::string root = ReceivedSetOf(m_pushTempFolder);
  kwhost::Turned turned;
  std::string why;
  if (!kwhost::TurnBelow(m_pushReceivedSet, tail, turned, &why)) {
    KwSetText(m_szLastError, "Path [%s] does not stay inside the temporary cache [%s]: %s", folder,
              root.c_str(), why.c_str());
    return false;
  }
  const std::string& resolved = turned.resolved;
  if (resolved.size() >= KW_TEXT_BUFFER_SIZE) {
    KwSetText(m_szLastError, "Temporary cache path of [%s] is too long", folder);
    return false;
  }
  std::memcpy(folder, resolved.c_str(), resolved.size() + 1);
  return true;
}

void CKwPatchesUpdateDBClient::notePushedFile(const std::string& path) {
  if (m_pushTempFolder.empty()) return;
  const std::string root = ReceivedSetOf(m_pushTempFolder) + "/";
  if (path.compare(0, root.size(), root) != 0) return;
  // Looked at from the install home held, below which the push's folder
  // lies (never a link: only a regular file is noted).
  kwfolder::Folder holder;
  std::string name;
  struct stat st;
  if (kwfolder::Reach(m_installHome, path, kwfolder::kParent, holder, &name).IsError() ||
      holder.Look(name, st).IsError() || !S_ISREG(st.st_mode))
    return;
  const std::string relative = path.substr(root.size());
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  for (auto& entry : m_pushReceivedFiles) {
    if (entry.first == relative) {
      entry.second = size;
      return;
    }
  }
  m_pushReceivedFiles.emplace_back(relative, size);
}

void CKwPatchesUpdateDBClient::removePushTempFolder() {
  std::string why;
  if (!m_pushTempFolder.empty() && !RemovePushFolder(m_installHome, m_pushTempFolder, why))
    m_evDebug.Debug("removePushTempFolder",
                    "Cannot remove the push folder [%s]: [%s]; it is left behind",
                    m_pushTempFolder.c_str(), why.c_str());
  m_pushTempFolder.clear();
  m_pushReceivedSet.Close();
  m_pushReceivedFiles.clear();
}

bool CKwPatchesUpdateDBClient::isLastFile(char* folder, char* fileName) {
  if (folder == nullptr || fileName == nullptr) return false;
  if (std::strcmp(fileName, kEndMarkerFile) != 0) return false;
  const char* slash = std::strrchr(folder, '/');
  const char* last = slash != nullptr ? slash + 1 : folder;
  return std::strcmp(last, kEndMarkerFolder) == 0;
}

bool CKwPatchesUpdateDBClient::copyToDest(char* source, char* destination, char* userName) {
  const char* tag = "[copyToDest]";
  const long long job = static_cast<long long>(m_jobId);
  if (source == nullptr || destination == nullptr || userName == nullptr) return false;

  m_evDebug.DebugLvl(tag, 1, job, "srcdir : %s", source);
  m_evDebug.DebugLvl(tag, 1, job, "destdir : %s", destination);
  m_evDebug.DebugLvl(tag, 1, job, "username : %s", userName);

  std::string sourceRoot, destinationRoot;
  if (!pushCopyRoots(tag, source, destination, sourceRoot, destinationRoot)) return false;
  std::string why;
  if (!KwIsAcceptableHelperUser(userName, why)) {
    KwSetText(m_szLastError, "Cannot place files as user [%s]: %s", userName, why.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  const char* mode = m_bCheckUserPermission ? "CheckUser" : "CopyUpdates";
  m_evDebug.DebugLvl(tag, 0, job, "childmode : %s", mode);

  // A private folder for this run's parameter and status files.
  KwHelperRunFolder runFolder;
  if (!runFolder.ok()) {
    KwSetText(m_szLastError, "Cannot create a private folder for [%s], errno [%d]",
              kManageFilesProgram, errno);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  std::string paramsPath = runFolder.file(kManageFilesParams);
  std::string statusPath = runFolder.file(kManageFilesStatus);

  std::string params = sourceRoot + "\n" + destinationRoot + "\n" + userName + "\n" + mode + "\n";
  if (!KwWriteHelperFile(runFolder, kManageFilesParams, params)) {
    // The helper cannot act without its parameters: do not run it.
    KwSetText(m_szLastError, "Could not open file [%s] with errno [%d]", paramsPath.c_str(), errno);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  m_evDebug.DebugLvl(tag, 1, job, "forkparams - srcloc : %s", sourceRoot.c_str());
  m_evDebug.DebugLvl(tag, 1, job, "forkparams - destloc : %s", destinationRoot.c_str());
  m_evDebug.DebugLvl(tag, 1, job, "forkparams - username : %s", userName);
  m_evDebug.DebugLvl(tag, 1, job, "forkparams - childmode : %s", mode);

  if (!KwRunHelperProgram(*this, runFolder, tag, 0)) return false;

  // The received set stays in the push's folder until the helper has placed
  // all of it (the user check never removes it): the push's files are then
  // removed with the folder.
  const bool copyRun = !m_bCheckUserPermission;
  auto finishCopy = [&]() { return !copyRun || finishPushCopy(tag, sourceRoot, destinationRoot); };
  m_evDebug.DebugLvl(tag, 0, job, "Checking for status file  [%s]", statusPath.c_str());
  KwHelperStatus status = KwReadHelperStatus(runFolder, kManageFilesStatus, m_evDebug, tag, job);
  if (!status.present) {
    m_evDebug.DebugLvl(tag, 2, job, "Could not access file [%s] with errno [%d]",
                       statusPath.c_str(), ENOENT);
    return finishCopy();
  }
  const CTqError cleaned = runFolder.folder().Remove(kManageFilesStatus, kwfolder::kFileOnly);
  if (cleaned.IsError())
    KwSetText(m_szLastError, "Cannot cleanup the file [%s] , errno [%d]", statusPath.c_str(),
              kwfolder::Errno(cleaned));

  if (!status.read) {
    KwSetText(m_szLastError, "[%s] program left no status in [%s].", kManageFilesProgram,
              statusPath.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  if (status.failed) {
    KwSetText(m_szLastError, "[%s] program reported failure.", kManageFilesProgram);
    m_evDebug.DebugLvl(tag, 0, job, "%s", status.errorText2.c_str());
    return false;
  }
  return finishCopy();
}

// The roots copyToDest hands the helper: source and destination each cut
// before their updates folder, the source the received set of this object's
// own push. False (last error set, logged) for a path that is neither.
bool CKwPatchesUpdateDBClient::pushCopyRoots(const char* tag, const char* source,
                                             const char* destination, std::string& sourceRoot,
                                             std::string& destinationRoot) {
  const long long job = static_cast<long long>(m_jobId);
  if (!CutBeforeUpdatesFolder(source, sourceRoot) || sourceRoot.size() >= KW_TEXT_BUFFER_SIZE) {
    KwSetText(m_szLastError, "Invalid  path %s", source);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  if (!CutBeforeUpdatesFolder(destination, destinationRoot) ||
      destinationRoot.size() >= KW_TEXT_BUFFER_SIZE) {
    KwSetText(m_szLastError, "Invalid  path %s", destination);
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  // The source root is copied from and removed after the copy: it must be
  // the received set of this object's own push, never another push's.
  if (m_szInstallHome[0] == '\0' && !SetVesperaDir()) return false;
  if (m_pushTempFolder.empty() || sourceRoot != ReceivedSetOf(m_pushTempFolder)) {
    KwSetText(m_szLastError, "Invalid  path %s", source);
    m_evDebug.DebugLvl(tag, 0, job, "%s (not in the temporary cache of this push)", m_szLastError);
    return false;
  }
  return true;
}

// The end of a copy the helper ran: every file received is at the
// destination, then the push's folder goes (one left behind is logged, not
// a failure). False (last error set, logged) when a file is missing there.
bool CKwPatchesUpdateDBClient::finishPushCopy(const char* tag, const std::string& sourceRoot,
                                              const std::string& destinationRoot) {
  const long long job = static_cast<long long>(m_jobId);
  std::string missing;
  if (MissingAtDestination(destinationRoot, m_pushReceivedFiles, missing)) {
    KwSetText(m_szLastError, "The pushed file [%s] is missing at [%s] after the copy",
              missing.c_str(), destinationRoot.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  const std::string pushFolder = m_pushTempFolder;
  std::string why;
  if (!RemovePushFolder(m_installHome, pushFolder, why)) {
    KwSetText(m_szLastError, "Cannot cleanup the directory %s , errno [%d]", sourceRoot.c_str(),
              errno);
    // The files are in place: the push folder left behind does not fail it.
    m_evDebug.DebugLvl(tag, 0, job, "Cannot remove the push folder [%s]: [%s]; it is left behind",
                       pushFolder.c_str(), why.c_str());
  }
  m_pushTempFolder.clear();
  m_pushReceivedSet.Close();
  m_pushReceivedFiles.clear();
  return true;
}

bool CKwPatchesUpdateDBClient::CheckDiskSpace(char* path, unsigned long requiredKB,
                                              unsigned long& availableKB) {
  const char* tag = "[CheckDiskSpace]";
  const long long job = static_cast<long long>(m_jobId);
  if (path == nullptr) return false;

  // The folder its caller names by path, reached here, once, where the path
  // arrives (a link on its way that stays inside its root followed), and
  // measured through the handle reached. A folder not there is made and
  // read through a handle: the folder and its missing parents are made and
  // opened without following a link on any component, so a link planted on
  // the way never leads the creation elsewhere.
  kwfolder::Folder folder;
  CTqError error = kwhost::ReachFromOutside(path, kwfolder::kNone, folder);
  if (kwfolder::Errno(error) == ENOENT) {
    m_evDebug.DebugLvl(tag, 0, job, "Directory [%s] not found, continuing.", path);
    error = kwhost::ReachFromOutside(path, kwfolder::kMake, folder);
    if (error.IsError()) {
      if (kwfolder::IsRefusal(error))
        m_evDebug.DebugLvl(tag, 0, job, "%s", error.AsString().c_str());
      m_evDebug.DebugLvl(tag, 0, job, "Failed in creating directory [%s].", path);
      error = CTqError::FromErrno(ENOENT, path);
    }
  } else if (kwfolder::IsRefusal(error)) {
    // The folder could not be measured by its path, and the link on its
    // way keeps it from being made: the creation's line after the refusal.
    m_evDebug.DebugLvl(tag, 0, job, "%s", error.AsString().c_str());
    m_evDebug.DebugLvl(tag, 0, job, "Failed in creating directory [%s].", path);
  }
  if (error.IsError()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to open %s, errno [%d]", path, kwfolder::Errno(error));
    EvEvent::MajorEvent(kEventSpaceUnknown, 0, kEventSeverity, {path});
    return false;
  }
  return CheckDiskSpaceOf(folder, path, requiredKB, availableKB);
}

bool CKwPatchesUpdateDBClient::CheckDiskSpaceOf(const kwfolder::Folder& folder, const char* path,
                                                unsigned long requiredKB,
                                                unsigned long& availableKB) {
  const char* tag = "[CheckDiskSpace]";
  const long long job = static_cast<long long>(m_jobId);
  if (path == nullptr) return false;

  // Measured through the handle of the folder held, never from its path.
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  const CTqError room = kwfreespace::RoomOf(folder.Fd(), path, totalBytes, freeBytes);
  if (room.IsError()) {
    const int saved = kwfolder::Errno(room);
    m_evDebug.DebugLvl(tag, 0, job, "fstatfs() failed with errno [%d] on : %s", saved, path);
    EvEvent::MajorEvent(kEventSpaceUnknown, 0, kEventSeverity, {path});
    return false;
  }

  unsigned long long available = static_cast<unsigned long long>(freeBytes) >> 10;
  if (available < requiredKB) {
    std::string text =
        CTqString::Format(
            "Not enough space on disk at [{1}], minimum space required is [{2}] KB, space "
            "available currently is [{3}] KB ",
            path, static_cast<unsigned long long>(requiredKB), available)
            .str();
    m_evDebug.DebugLvl(tag, 0, job, "%s", text.c_str());
    EvEvent::MajorEvent(kEventSpaceShort, 0, kEventSeverity,
                        {path, std::to_string(static_cast<int32_t>(requiredKB)),
                         std::to_string(static_cast<int32_t>(available))});
  } else {
    m_evDebug.DebugLvl(tag, 10, job, "Space required is [%lu] KB and space available is [%lld] KB",
                       requiredKB, static_cast<long long>(available));
  }
  availableKB = static_cast<unsigned long>(available);
  return true;
}
