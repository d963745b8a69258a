// Retrieval engine: root-file discovery, root-file patching and the
// regenerated package description files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <sstream>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "nPatchDownload/CComponentsRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CacheFolderWalk.h"
#include "nPatchDownload/FXNamedMutex.h"
#include "nPatchDownload/JobPrivateFolder.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "nPatchDownload/XmlFileReader.h"
#include "platform/CTqFile.h"
#include "platform/CTimeStamp.h"
#include "platform/EvDebug.h"
#include "platform/KwFd.h"
#include "platform/KwLineRead.h"
#include "platform/KwWriteAll.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {

namespace {

constexpr int kWindowsRootPackage = 11000;
constexpr int kUnixRootPackage = 1902;
constexpr size_t kInstallPathPrefixLength = 9;  // "VsHomeDir"

std::atomic<int64_t> g_rootFileLockWaitMs{30000};

// The longest line "pkg.xml" may hold; its lines are one element each, far
// shorter. A longer line means a damaged or hostile file.
constexpr size_t kMaxPkgLineBytes = kwio::kMaxLineBytes;

// Writes data as the entry name of folder (path names it), without
// following a link there: 0, or kRetrErrFileIO with the writer's line.
int WriteStagedFile(const kwfolder::Folder& folder, const std::string& name,
                    const std::string& path, const std::string& data) {
  const CTqError err = folder.WriteAtomic(name, data);
  if (err.IsSuccess()) return 0;
  EvDebug log(nullptr);
  log.Debug("WriteStringToFile", "Failed to write to file [%s] with error [%d:%s]", path.c_str(),
            err.GetErrorCode(), err.AsString().c_str());
  return kRetrErrFileIO;
}

// Whether the entry name of folder is a regular file, looked at through the
// folder's handle (a link there followed while it stays inside the folder's
// root), never found again by a path. A link leading out of the root, or a
// loop of links, is said with its line under tag.
bool IsRegularInFolder(const kwfolder::Folder& folder, const std::string& name, IPatchEvent& events,
                       const char* tag) {
  struct stat st;
  const CTqError looked = LookFollowing(folder, name, st);
  if (kwfolder::IsRefusal(looked) || kwfolder::IsLinkLoop(looked))
    events.Debug(tag, "%s", looked.AsString().c_str());
  return looked.IsSuccess() && S_ISREG(st.st_mode);
}

// Writes the checksum companion ("<path>.description") of a regenerated
// description file, the entry name of folder, the checksum in the UNIX form
// or not; what names the file in the log. The file is read in folder, where
// its writer just put it. 0, kRetrErrChecksum or kRetrErrFileIO.
int WriteChecksumCompanion(const kwfolder::Folder& folder, const std::string& name,
                           const std::string& path, bool unixForm, IPatchEvent& events,
                           const char* tag, const char* what) {
  KWUpdateCache cache(0, true);
  std::string checksum;
  if (!cache.CalculateFileCksumForFile(unixForm, folder, name, path, checksum)) {
    IsRegularInFolder(folder, name, events, tag);  // a link leading out is said
    events.Debug(tag, "Failed to calculate checksum for file [%s]", path.c_str());
    return kRetrErrChecksum;
  }
  events.DebugLvl(tag, 2, "The checksum of [%s] is [%s]", path.c_str(), checksum.c_str());
  const std::string companion = path + ".description";
  if (WriteStagedFile(folder, name + ".description", companion, checksum) != 0) {
    events.Debug(tag, "Failed to write new %s description to [%s]", what, companion.c_str());
    return kRetrErrFileIO;
  }
  return 0;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A line that is only an opening or closing "RootFiles" tag, blanks allowed
// before the tag and before its ">".
bool IsRootFilesTag(const std::string& line) {
  static const char kName[] = "RootFiles";
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != '<') return false;
  ++i;
  if (i < line.size() && line[i] == '/') ++i;
  if (line.compare(i, sizeof(kName) - 1, kName) != 0) return false;
  i += sizeof(kName) - 1;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i + 1 == line.size() && line[i] == '>';
}

// The first attribute of the name in the line that stands after a blank:
// name, blanks, "=", blanks, a quoted value. Gives the value's position and
// length. One pass over the line.
bool FindAttribute(const std::string& line, const std::string& name, size_t& position,
                   size_t& length) {
  size_t from = 0;
  for (size_t at = line.find(name, from); at != std::string::npos; at = line.find(name, from)) {
    from = at + 1;
    if (at == 0 || !IsBlank(line[at - 1])) continue;
    size_t i = at + name.size();
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '"') continue;
    const size_t close = line.find('"', i + 1);
    if (close == std::string::npos) return false;  // no later value closes either
    position = i + 1;
    length = close - position;
    return true;
  }
  return false;
}

// The install path of a file entry as a sub-folder of the media folder: the
// prefix dropped, "\" turned into "/". False when the path is too short to
// hold the prefix or would leave the media folder.
bool InstallPathOf(const std::string& raw, std::string& installPath, std::string* why) {
  if (raw.size() < kInstallPathPrefixLength) {
    if (why) *why = "install path shorter than its prefix";
    return false;
  }
  std::string path = SlashPath(raw.substr(kInstallPathPrefixLength));
  if (path.find('\0') != std::string::npos) {
    if (why) *why = "NUL in install path";
    return false;
  }
  std::string relative = path;
  while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  if (!relative.empty() && !IsSafeRelativePath(relative, why)) return false;
  installPath = relative.empty() ? std::string() : "/" + relative;
  return true;
}

// Merges a candidate: the highest transaction id wins, the first among equals.
void MergeCandidate(tRootFilesMap& rootFiles, const std::string& key,
                    const tRootInstallFileDetail& candidate) {
  auto it = rootFiles.find(key);
  if (it == rootFiles.end())
    rootFiles[key] = candidate;
  else if (it->second.transactionId < candidate.transactionId)
    it->second = candidate;
}

// The key of a root file: its name, without its last extension on UNIX sides.
std::string RootFileKey(const std::string& name, bool isUnix) {
  return isUnix ? CutLastExtension(name) : name;
}

// Copies the regular file fromName of from into the entry toName of to,
// content and permission bits, written beside it and renamed over it (a link
// standing there is replaced, never written through). A source that is no
// regular file is refused (EISDIR for a folder, EINVAL otherwise).
CTqError CopyFileBetween(const kwfolder::Folder& from, const std::string& fromName,
                         const kwfolder::Folder& to, const std::string& toName) {
  // Non-blocking open: a pipe without a writer must not hang the copy before
  // its type is known.
  kwio::KwFd in;
  CTqError error = from.OpenFile(fromName, O_RDONLY | O_NONBLOCK, in);
  if (error.IsError()) return error;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return CTqError::FromErrno(errno, from.PathOf(fromName));
  if (!S_ISREG(st.st_mode))
    return CTqError::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, from.PathOf(fromName));
  return to.CopyIn(in.get(), toName);
}

// The errno of a failed step of the vocabulary (EIO when it gives none).
int ErrnoOf(const CTqError& error) {
  const int err = kwfolder::Errno(error);
  return err != 0 ? err : EIO;
}

}  // namespace

struct CComponentsRetrieval::tStagingFolder {
  JobPrivateFolder folder;
};

namespace {

// The staging folder path: the patching's own folder, which it made and
// holds, when path names it; null otherwise (no folder is reached by its
// path here).
const kwfolder::Folder* StagingFolder(
    const std::shared_ptr<CComponentsRetrieval::tStagingFolder>& staging, const std::string& path) {
  if (staging && staging->folder.IsOpen() && staging->folder.Path() == path)
    return &staging->folder.Get();
  return nullptr;
}

// The folder that holds the file path (below the cache root root holds),
// reached from the root, and the file's name in it.
CTqError ReachHolderBelowRoot(const CacheRootHold& root, const std::string& path,
                              kwfolder::Folder& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (root.Held() == nullptr) return CTqError::FromErrno(ENOENT, path);
  if (slash == std::string::npos) return CTqError::FromErrno(EINVAL, path);
  return kwfolder::Reach(*root.Held(), path.substr(0, slash), kwfolder::kNone, folder);
}

// The file path (below the cache root root holds) opened to read as a C
// stream, reached from the root: null (errno set) when it cannot be.
FILE* OpenBelowRoot(const CacheRootHold& root, const std::string& path) {
  kwfolder::Folder folder;
  std::string name;
  kwio::KwFd fd;
  CTqError error = ReachHolderBelowRoot(root, path, folder, name);
  if (error.IsSuccess()) error = folder.OpenFile(name, O_RDONLY, fd);
  if (error.IsError()) return nullptr;
  FILE* file = fdopen(fd.get(), "rb");
  if (file != nullptr) fd.release();
  return file;
}

// Removes the staging folder path with all it holds: the patching's own
// through its parent's handle (and lets go of it), else nothing is removed.
// A staging folder that stays is said on events, and the patching goes on.
void RemoveStaging(std::shared_ptr<CComponentsRetrieval::tStagingFolder>& staging,
                   const std::string& path, IPatchEvent& events) {
  if (!staging || staging->folder.Path() != path) return;
  staging->folder.RemoveLeavingSaid(events, "PatchRootFiles");
  staging.reset();
}

}  // namespace

void CComponentsRetrieval::SetRootFileLockWaitMs(int64_t ms) {
  g_rootFileLockWaitMs = ms;
}

// ---------------------------------------------------------------- discovery

namespace {

// A folder (or file) of the local cache at a version, through a reader of
// its own built on the local cache of the pool's media access.
int LocateInCache(IPatchEvent& events, IMediaAccess& media, const char* tag, int osId,
                  FullVersion& version, int type, bool folder, std::string& path) {
  tFolderStructParam params;
  IComponentsRetrieval::fillInFolderStructParams(
      params, version, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true),
      media.GetMediaConfiguration().GetLocalCache(), "/");
  int result = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      IComponentsRetrieval::ConstructFolderStructObjects(params, events, result);
  if (result != 0 || reader == nullptr) {
    events.Debug(tag, "Failed to create folder struct object with error code [%d]", result);
    return result != 0 ? result : kRetrErrNoReader;
  }
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  path = folder ? reader->GetFolderPath(type, osName, version, false)
                : reader->GetFilePath(type, osName, version, false);
  return 0;
}

}  // namespace

int CComponentsRetrieval::getFolderLocationInCache(int osId, FullVersion& version,
                                                   int directoryType, std::string& path) {
  return locateWithBorrowedMedia("getFolderLocationInCache", osId, version, directoryType, true,
                                 path);
}

int CComponentsRetrieval::getFileLocationInCache(int osId, FullVersion& version, int fileType,
                                                 std::string& path) {
  return locateWithBorrowedMedia("getFileLocationInCache", osId, version, fileType, false, path);
}

int CComponentsRetrieval::locateWithBorrowedMedia(const char* tag, int osId, FullVersion& version,
                                                  int type, bool folder, std::string& path) {
  MediaLease media;
  int result = BorrowMediaAccess(tag, media);
  if (result != 0) return result;
  result = LocateInCache(*m_events, *media.get(), tag, osId, version, type, folder, path);
  media.GiveBack();
  return result;
}

bool CComponentsRetrieval::IsRootFilesPatchingNeeded(const tRetrievalSide& side) {
  const char* tag = "IsRootFilesPatchingNeeded";
  const int number = side.version.Get(8);
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  int type = 3;
  if (number != 0) {
    if (getRootFilesPatchingCU(side) != 0) {
      m_events->Debug(tag, "Cannot get root files info from CU [%d], skipping root files patching",
                      number);
      return false;
    }
    type = 10;
  }
  FullVersion version = side.version;
  std::string folder;
  int result = getFolderLocationInCache(side.osId, version, type, folder);
  if (result != 0 || folder.empty()) {
    m_events->Debug(tag, "Failed to get updates folder of [%s:%s]",
                    side.version.formatted_str(4).c_str(), osName.c_str());
    return false;
  }
  // Looked at, then walked, below the cache root the retrieval holds.
  if (IsFolderBelow(Root(), folder)) {
    m_events->Debug(
        tag,
        "Walking through updates folder [%s] of [%s:%s] to see if root files patching are needed.",
        folder.c_str(), side.version.formatted_str(4).c_str(), osName.c_str());
    tRootContents contents;
    contents.side = side;
    contents.rootFiles = &m_rootFiles;
    const CacheFolder updates = ReachCacheFolder(folder, false, tag);
    if (updates.IsOpen()) contents.updates = &updates.Get();
    CTqError err = WalkCacheFolder(updates, 0, &contents, rootPackagesMatch, *m_events, tag);
    if (err.IsError()) {
      m_events->Debug(tag, "Failed to walk through folder [%s] with error [%d:%s]", folder.c_str(),
                      err.GetErrorCode(), err.AsString().c_str());
      // Patching goes on with what the walk collected before the error.
      return true;
    }
    return !m_rootFiles.empty();
  }
  if (number == 0) {
    m_events->Debug(tag, "Updates folder [%s] does not exist, no need to do root files patching",
                    folder.c_str());
    return false;
  }
  m_events->Debug(tag,
                  "Updates folder [%s] does not exist, try patching Maintenance Release files only",
                  folder.c_str());
  return !m_rootFiles.empty();
}

namespace {

// What the root files of a cumulative update pack are looked for with: the
// pack's root folder, the side's form and root package, and the map they go
// into.
struct PackRootScan {
  IPatchEvent& events;
  tRootFilesMap& rootFiles;
  const std::string& root;
  bool isUnix;
  int rootPackage;
};

// One file of the pack's root package: taken into the map when its install
// flag asks for it to be extracted (on UNIX installed too) and its name, path
// and (on Windows) install path stay in their folders.
void AddPackRootFile(const PackRootScan& scan, UpdatePatches::Binary& binary) {
  const char* tag = "getRootFilesPatchingCU";
  IPatchEvent* const events = &scan.events;
  const bool isUnix = scan.isUnix;
  const std::string name = binary.getName();
  if (_stricmp(name.c_str(), "Brannock.app.gz") == 0) return;
  const std::string flag = binary.getInstallFlag();
  if (!(flag == "ExtractInstall" || (isUnix && flag == "Install"))) {
    events->Debug(tag, "         File [%s] has install flag set to [%s], skipping it", name.c_str(),
                  flag.c_str());
    return;
  }
  std::string why;
  tRootInstallFileDetail candidate;
  const std::string key = RootFileKey(name, isUnix);
  if (!kwsafe::IsSafeName(key) ||
      !JoinRelativePath(scan.root, binary.getPath(), candidate.sourcePath, &why)) {
    events->Debug(tag, "         File [%s] at [%s] is refused: %s", name.c_str(),
                  binary.getPath().c_str(), why.empty() ? "not a plain name" : why.c_str());
    return;
  }
  if (!isUnix && !InstallPathOf(binary.getInstallPath(), candidate.installPath, &why)) {
    events->Debug(tag, "         File [%s] has install path [%s] that is refused: %s", name.c_str(),
                  binary.getInstallPath().c_str(), why.c_str());
    return;
  }
  candidate.transactionId = static_cast<int32_t>(binary.getTransactionId());
  candidate.extractFlag = true;
  events->Debug(tag, "Found root file [%s] at [%s] with installPath [%s] and transactionId [%d]",
                binary.getPath().c_str(), candidate.sourcePath.c_str(),
                candidate.installPath.c_str(), candidate.transactionId);
  MergeCandidate(scan.rootFiles, key, candidate);
}

// One update of the pack: the files of the side's root package in each of
// its binary sets.
void AddPackUpdateRootFiles(const PackRootScan& scan, UpdatePatches::SingleUpdate& update) {
  const char* tag = "getRootFilesPatchingCU";
  IPatchEvent* const events = &scan.events;
  if (!update.isSetBinarySets()) {
    events->DebugLvl(tag, 2, "UpdBinarySet section is not set, continuing");
    return;
  }
  const std::string updateName = update.getUpdateName();
  CNObjectList* sets = update.getBinarySets();
  for (size_t s = 0; s < sets->size(); ++s) {
    UpdatePatches::BinarySet* set = sets->at<UpdatePatches::BinarySet>(s);
    if (set == nullptr) continue;
    if (!set->isSetPackages()) {
      events->DebugLvl(tag, 2, "   UpdPackage section is not set, continuing");
      continue;
    }
    CNObjectList* packages = set->getPackages();
    for (size_t p = 0; p < packages->size(); ++p) {
      UpdatePatches::Package* package = packages->at<UpdatePatches::Package>(p);
      if (package == nullptr) continue;
      if (!package->isSetId()) {
        events->Debug(tag, "      UpdPackage ID is not set, continuing");
        continue;
      }
      if (static_cast<int>(package->getId()) != scan.rootPackage) continue;
      events->DebugLvl(tag, 2, "      Found root file package in update [%s]", updateName.c_str());
      if (!package->isSetBinaries()) {
        events->Debug(
            tag, "      No UpdBinary section set, skipping update [%s] for root files patching",
            updateName.c_str());
        continue;
      }
      CNObjectList* binaries = package->getBinaries();
      for (size_t b = 0; b < binaries->size(); ++b) {
        UpdatePatches::Binary* binary = binaries->at<UpdatePatches::Binary>(b);
        if (binary == nullptr) continue;
        AddPackRootFile(scan, *binary);
      }
    }
  }
}

}  // namespace

int CComponentsRetrieval::getRootFilesPatchingCU(const tRetrievalSide& side) {
  const char* tag = "getRootFilesPatchingCU";
  FullVersion version = side.version;
  const bool isUnix = CPatchInstallCommon::IsUnix(static_cast<unsigned int>(side.osId));
  const int rootPackage = isUnix ? kUnixRootPackage : kWindowsRootPackage;
  std::string root;
  int result = getFolderLocationInCache(side.osId, version, 9, root);
  if (result != 0 || root.empty()) {
    m_events->Debug(tag, "Failed to get CU root folder");
    return result != 0 ? result : kRetrErrNoFolder;
  }
  std::string map;
  result = getFileLocationInCache(side.osId, version, 10, map);
  if (result != 0 || map.empty()) {
    m_events->Debug(tag, "Failed to get CU Install map file");
    return result != 0 ? result : kRetrErrNoFolder;
  }
  UpdatePatches::CumulativeUpdatePack pack;
  if (!loadXMLFromFile(map, pack, *m_events)) {
    m_events->Debug(tag, "Failed to load XML from file [%s]", map.c_str());
    return kRetrErrFileIO;
  }
  if (!pack.isSetPackUpdates()) {
    m_events->Debug(tag, "UPUpdate section is empty, no need to patch root files.");
    return 0;
  }
  const PackRootScan scan{*m_events, m_rootFiles, root, isUnix, rootPackage};
  CNObjectList* updates = pack.getPackUpdates();
  for (size_t u = 0; u < updates->size(); ++u) {
    UpdatePatches::SingleUpdate* update = updates->at<UpdatePatches::SingleUpdate>(u);
    if (update == nullptr) continue;
    AddPackUpdateRootFiles(scan, *update);
  }
  return 0;
}

CTqError rootPackagesMatch(const char* parent, const char* name, bool isFolder, void* context) {
  const char* tag = "rootPackagesMatch";
  if (!isFolder) return CTqError();
  EvDebug log(nullptr);
  if (parent == nullptr || name == nullptr || context == nullptr) {
    log.Debug(tag, "At least one input param [%s], [%s] or context is empty.",
              parent ? parent : "NULL", name ? name : "NULL");
    return FXErrorUtil::ErrorHResult(FXCodeLocation(__FILE__, tag, __LINE__),
                                     static_cast<long long>(kRetrErrInvalid),
                                     "Invalid input param detected.");
  }
  tRootContents& contents = *static_cast<tRootContents*>(context);
  log.DebugLvl(tag, 8, "Walking thourgh folder [%s\\%s]", parent, name);
  FullVersion version = contents.side.version;
  const std::string updateFolder = std::string(parent) + "/" + name;
  const bool isUnix = CPatchInstallCommon::IsUnix(contents.side.osId);
  int result = 0;
  if (contents.updates != nullptr) {
    // The update below the folder walked, reached from its handle.
    kwfolder::Folder update;
    const CTqError reached = contents.updates->Child(name, kwfolder::kNone, update);
    result =
        AddRootPackagesFilesIn(reached, update, updateFolder, version, *contents.rootFiles, isUnix);
  } else {
    result = AddRootPackagesFilesIfNeeded(updateFolder, version, *contents.rootFiles, isUnix);
  }
  if (result != 0) {
    // One update that cannot be read does not hide the root files of the
    // others: the walk goes on.
    log.Debug(tag,
              "Failed to add root packages to candidate list with error [%d], continuing with the "
              "next update",
              result);
  }
  return CTqError();
}

namespace {

// How an update's install map and transaction id are read: by the update
// folder's path, or in the folder reached for it.
struct UpdateReads {
  std::function<bool(UpdatePatches::SingleUpdate&, CPatchDebug&)> installMap;
  std::function<int(int&)> transactionId;
};

int AddRootPackagesFiles(const std::string& updateFolder, const UpdateReads& read,
                         FullVersion& version, tRootFilesMap& rootFiles, bool isUnix) {
  const char* tag = "AddRootPackagesFilesIfNeeded";
  CPatchDebug events;
  const int rootPackage = isUnix ? kUnixRootPackage : kWindowsRootPackage;
  UpdatePatches::SingleUpdate update;
  if (!read.installMap(update, events)) return kRetrErrFileIO;
  if (!update.isSetBinarySets()) {
    events.DebugLvl(tag, 2, "Update binary set section is not set, skipping current update [%s]",
                    updateFolder.c_str());
    return kRetrErrFileIO;
  }
  int transactionId = 0;
  if (read.transactionId(transactionId) != 0) {
    events.Debug(tag, "Cannot get transaction Id, skipping current update [%s].",
                 updateFolder.c_str());
    return kRetrErrFileIO;
  }
  if (transactionId < version.Get(5)) {
    events.DebugLvl(tag, 2,
                    "Current update's transaction Id [%d] is lower than DVD's one [%d], skipping "
                    "current update [%s]",
                    transactionId, version.Get(5), updateFolder.c_str());
    return 0;
  }
  CNObjectList* sets = update.getBinarySets();
  for (size_t s = 0; s < sets->size(); ++s) {
    UpdatePatches::BinarySet* set = sets->at<UpdatePatches::BinarySet>(s);
    if (set == nullptr || !set->isSetPackages()) continue;
    CNObjectList* packages = set->getPackages();
    for (size_t p = 0; p < packages->size(); ++p) {
      UpdatePatches::Package* package = packages->at<UpdatePatches::Package>(p);
      if (package == nullptr || !package->isSetId() ||
          static_cast<int>(package->getId()) != rootPackage || !package->isSetBinaries())
        continue;
      CNObjectList* binaries = package->getBinaries();
      for (size_t b = 0; b < binaries->size(); ++b) {
        UpdatePatches::Binary* binary = binaries->at<UpdatePatches::Binary>(b);
        if (binary == nullptr || !binary->isSetName() || !binary->isSetInstallPath() ||
            !binary->isSetPath())
          continue;
        const std::string name = binary->getName();
        if (_stricmp(name.c_str(), "Brannock.app.gz") == 0) continue;
        std::string why;
        tRootInstallFileDetail candidate;
        const std::string key = RootFileKey(name, isUnix);
        if (!kwsafe::IsSafeName(key) ||
            !JoinRelativePath(updateFolder, binary->getPath(), candidate.sourcePath, &why)) {
          events.Debug(tag, "Root file [%s] at [%s] is refused: %s", name.c_str(),
                       binary->getPath().c_str(), why.empty() ? "not a plain name" : why.c_str());
          continue;
        }
        if (!isUnix && !InstallPathOf(binary->getInstallPath(), candidate.installPath, &why)) {
          events.Debug(tag, "Root file [%s] has install path [%s] that is refused: %s",
                       name.c_str(), binary->getInstallPath().c_str(), why.c_str());
          continue;
        }
        candidate.transactionId = transactionId;
        candidate.extractFlag = true;
        if (binary->isSetInstallFlag()) {
          const std::string flag = binary->getInstallFlag();
          if (_stricmp(flag.c_str(), "ExtractInstall") != 0 &&
              !(isUnix && _stricmp(flag.c_str(), "Install") == 0)) {
            events.Debug(tag, "Current root file [%s] at [%s] does not require extract.",
                         binary->getPath().c_str(), updateFolder.c_str());
            candidate.extractFlag = false;
          }
        }
        events.Debug(tag,
                     "Found root file [%s] at [%s] with installPath [%s] and transactionId [%d]",
                     binary->getPath().c_str(), updateFolder.c_str(), candidate.installPath.c_str(),
                     transactionId);
        MergeCandidate(rootFiles, key, candidate);
      }
    }
  }
  return 0;
}

}  // namespace

int AddRootPackagesFilesIfNeeded(const std::string& updateFolder, FullVersion& version,
                                 tRootFilesMap& rootFiles, bool isUnix) {
  const UpdateReads byPath = {
      [&](UpdatePatches::SingleUpdate& update, CPatchDebug& events) {
        return loadXMLFromFile(updateFolder + "/" + "Config" + "/" + "UpdateFileInstallMap.xml",
                               update, events);
      },
      [&](int& transactionId) {
        return CPatchInstallCommon::GetTransIdForUpdate(updateFolder, transactionId);
      }};
  return AddRootPackagesFiles(updateFolder, byPath, version, rootFiles, isUnix);
}

int AddRootPackagesFilesIn(const CTqError& reached, const kwfolder::Folder& update,
                           const std::string& updateFolder, FullVersion& version,
                           tRootFilesMap& rootFiles, bool isUnix) {
  const UpdateReads inFolder = {
      [&](UpdatePatches::SingleUpdate& map, CPatchDebug& events) {
        return loadXMLFromFolder(reached, update, "Config/UpdateFileInstallMap.xml",
                                 updateFolder + "/" + "Config" + "/" + "UpdateFileInstallMap.xml",
                                 map, events);
      },
      [&](int& transactionId) {
        return CPatchInstallCommon::GetTransIdForUpdate(reached, update, updateFolder,
                                                        transactionId);
      }};
  return AddRootPackagesFiles(updateFolder, inFolder, version, rootFiles, isUnix);
}

// ---------------------------------------------------------------- description files

namespace {

// One line of a package description as the new one has it: inside the root
// files' section (inSection follows its tags), a root file whose checksum the
// retrieval found changed (rootFiles) gets the new checksum and its
// transaction id, and replace is set; one found unchanged is taken off
// rootFiles. Every other line is kept as it is.
std::string RewritePkgLine(IPatchEvent& events, const char* tag, const std::string& line,
                           bool& inSection, tRootFilesMap& rootFiles, bool& replace) {
  std::string outLine = line;
  if (IsRootFilesTag(line)) inSection = !inSection;
  size_t valAt = 0;
  size_t valLength = 0;
  if (!inSection || !FindAttribute(line, "val", valAt, valLength) ||
      line.compare(valAt, valLength, "pkg.xml") == 0) {
    return outLine;
  }
  const std::string name = line.substr(valAt, valLength);
  events.DebugLvl(tag, 2, "Found Root file with val = [%s]", name.c_str());
  auto entry = rootFiles.find(name);
  size_t sumAt = 0;
  size_t sumLength = 0;
  if (entry == rootFiles.end() || !FindAttribute(line, "CheckSum", sumAt, sumLength)) {
    return outLine;
  }
  const std::string recorded = line.substr(sumAt, sumLength);
  events.DebugLvl(tag, 2, "Found checksum of file [%s] checksum = [%s]", name.c_str(),
                  recorded.c_str());
  if (ParseChecksumText(recorded) == ParseChecksumText(entry->second.checksum)) {
    events.DebugLvl(
        tag, 2,
        "Checksum of file [%s] checksum = [%s] is same as in pkg.xml skipping it for replacement",
        name.c_str(), recorded.c_str());
    rootFiles.erase(entry);
    return outLine;
  }
  replace = true;
  events.Debug(tag,
               "Replace the old checksum [%s] of file [%s] with new one [%s] of transactionId [%d]",
               recorded.c_str(), entry->first.c_str(), entry->second.checksum.c_str(),
               entry->second.transactionId);
  outLine = line.substr(0, sumAt) + entry->second.checksum + line.substr(sumAt + sumLength);
  const std::string id = std::to_string(entry->second.transactionId);
  size_t transAt = 0;
  size_t transLength = 0;
  if (!FindAttribute(outLine, "TransactionId", transAt, transLength)) {
    std::string::size_type pos = 0;
    const std::string insert = " TransactionId=\"" + id + "\"";
    while ((pos = outLine.find("/>", pos)) != std::string::npos) {
      outLine.insert(pos, insert);
      pos += insert.size() + 2;
    }
  } else {
    events.Debug(tag, "Replace the old TransactionId [%s] of file [%s] with new one [%d]",
                 outLine.substr(transAt, transLength).c_str(), entry->first.c_str(),
                 entry->second.transactionId);
    outLine = outLine.substr(0, transAt) + id + outLine.substr(transAt + transLength);
  }
  return outLine;
}

}  // namespace

int CComponentsRetrieval::GenerateNewPkgFile(const std::string& description,
                                             const std::string& staging, bool& replace) {
  const char* tag = "GenerateNewPkgFile";
  replace = false;
  // The description is read from its media folder, reached below the cache
  // root the retrieval holds.
  std::unique_ptr<FILE, int (*)(FILE*)> in(OpenBelowRoot(Root(), description), &fclose);
  if (!in) {
    m_events->Debug(tag, "Failed to open file [%s].", description.c_str());
    return kRetrErrFileIO;
  }
  m_events->DebugLvl(tag, 10, "File [%s] is opened successfully", description.c_str());
  const std::string outPath = staging + "/" + "pkg.xml";
  // The new file is made in the staging folder's handle (a link there is
  // not written through) and written whole once it is composed.
  const kwfolder::Folder* folder = StagingFolder(m_staging, staging);
  kwio::KwFd outFd;
  if (folder == nullptr ||
      folder->OpenFile("pkg.xml", O_WRONLY | O_CREAT | O_TRUNC, outFd, 0644).IsError()) {
    m_events->Debug(tag, "Failed to open file [%s].", outPath.c_str());
    return kRetrErrFileIO;
  }
  std::ostringstream out;
  m_events->DebugLvl(tag, 10, "File [%s] is opened successfully", outPath.c_str());

  bool inSection = false;
  std::string line;
  size_t lineNumber = 0;
  kwio::LineRead read;
  while ((read = kwio::ReadLine(in.get(), line, kMaxPkgLineBytes)) != kwio::LineRead::kEnd) {
    ++lineNumber;
    if (read == kwio::LineRead::kTooLong) {
      m_events->Debug(tag, "Line [%zu] of file [%s] is longer than [%zu] bytes, refusing the file.",
                      lineNumber, description.c_str(), kMaxPkgLineBytes);
      in.reset();
      outFd.reset();
      const CTqError removed = folder->Remove("pkg.xml", kwfolder::kFileOnly);
      if (removed.IsError())
        m_events->Debug(tag, "Cannot remove the refused file [%s]: [%s]; it is left behind",
                        outPath.c_str(), removed.AsString().c_str());
      return kRetrErrInvalid;
    }
    // A CR LF file is matched without its carriage return, which is put back
    // on output.
    std::string cr;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      cr = "\r";
    }
    out << RewritePkgLine(*m_events, tag, line, inSection, m_rootFiles, replace) << cr << "\n";
  }
  in.reset();
  const std::string text = out.str();
  if (kwio::WriteAll(outFd.get(), text.data(), text.size()) != 0 || outFd.close() != 0) {
    m_events->Debug(tag, "Failed to open file [%s].", outPath.c_str());
    return kRetrErrFileIO;
  }
  if (!replace) return 0;
  return WriteChecksumCompanion(*folder, "pkg.xml", outPath, true, *m_events, tag, "pkg");
}

int CComponentsRetrieval::GenerateNewBinaryInfoFile(const std::string& description,
                                                    const std::string& staging, bool& replace) {
  const char* tag = "GenerateNewBinaryInfoFile";
  replace = false;
  UpdatePatches::BinaryInfo info;
  // The description is read from its media folder, reached below the cache
  // root the retrieval holds.
  kwfolder::Folder media;
  std::string name;
  const CTqError reached = ReachHolderBelowRoot(Root(), description, media, name);
  if (!loadXMLFromFolder(reached, media, name, description, info, *m_events)) {
    m_events->Debug(tag, "Failed to load binaryinfo file [%s]", description.c_str());
    return kRetrErrFileIO;
  }
  if (!info.isSetBinarySets()) {
    m_events->Debug(tag, "BinaryInfo section is not set in file [%s]", description.c_str());
    return kRetrErrFileIO;
  }
  CNObjectList* sets = info.getBinarySets();
  for (size_t s = 0; s < sets->size(); ++s) {
    UpdatePatches::BSInfoV11* set = sets->at<UpdatePatches::BSInfoV11>(s);
    if (set == nullptr || set->getName() != "ThirdPartyPackage" || !set->isSetPackages()) continue;
    CNObjectList* packages = set->getPackages();
    for (size_t p = 0; p < packages->size(); ++p) {
      UpdatePatches::PackageV11* package = packages->at<UpdatePatches::PackageV11>(p);
      if (package == nullptr || !package->isSetFiles()) continue;
      const int64_t id = package->getPackageId();
      if (id != 10000 && id != 11000) continue;
      CNObjectList* files = package->getFiles();
      for (size_t f = 0; f < files->size(); ++f) {
        UpdatePatches::BinaryV11* file = files->at<UpdatePatches::BinaryV11>(f);
        if (file == nullptr || !file->isSetName() || !file->isSetChecksum()) continue;
        auto entry = m_rootFiles.find(file->getName());
        if (entry == m_rootFiles.end()) continue;
        if (ParseChecksumText(file->getChecksum()) == ParseChecksumText(entry->second.checksum)) {
          m_events->DebugLvl(tag, 2,
                             "Checksum of file [%s] checksum = [%s] is same as in BinaryInfo.xml "
                             "skipping it for replacement",
                             entry->first.c_str(), entry->second.checksum.c_str());
          m_rootFiles.erase(entry);
          continue;
        }
        replace = true;
        m_events->DebugLvl(tag, 1,
                           "Replace the old checksum [%s] of file [%s] with new one [%s] of "
                           "transactionId [%d] on PkgId [%lu]",
                           file->getChecksum().c_str(), entry->first.c_str(),
                           entry->second.checksum.c_str(), entry->second.transactionId,
                           static_cast<unsigned long>(id));
        file->setChecksum(entry->second.checksum);
        file->setTransactionId(static_cast<int64_t>(entry->second.transactionId));
      }
    }
  }
  if (!replace) return 0;
  // The file is written with its XML declaration in front.
  EncodingFlags flags = EncodingFlags::Default();
  flags.writeDeclaration = true;
  XMLEncoder encoder(flags);
  std::string text;
  if (encoder.encode(info, text) != 0) {
    m_events->Debug(tag, "Failed to serialize XML object from binaryinfo");
    return kRetrErrFileIO;
  }
  const std::string outPath = staging + "/" + "BinaryInfo.xml";
  const kwfolder::Folder* folder = StagingFolder(m_staging, staging);
  if (folder == nullptr || WriteStagedFile(*folder, "BinaryInfo.xml", outPath, text) != 0) {
    m_events->Debug(tag, "Failed to write new binary info XML to [%s]", outPath.c_str());
    return kRetrErrFileIO;
  }
  return WriteChecksumCompanion(*folder, "BinaryInfo.xml", outPath, false, *m_events, tag,
                                "binary info");
}

// ---------------------------------------------------------------- patching

namespace {

// Files put into the media folder as one change: each is first copied beside
// its target under a temporary name, then the targets are renamed into place
// with their old content kept aside; when any step fails every target gets
// its old content back. Each target's folder is reached once below the cache
// root, and every copy, rename and removal of the
// change is done relative to that handle: a folder swapped for a link
// meanwhile never leads the change out of the cache.
class tMediaReplacement {
 public:
  struct Item {
    std::string staged;      // the staged file's path, for the log
    std::string stagedName;  // its name below the staging folder
    std::string target;      // the target's path, for the log
    std::string name;        // the target's name in its folder
    std::string temporary;   // names in the target's folder
    std::string backup;
    std::unique_ptr<CacheFolder> folder;
    bool hadTarget = false;
    bool placed = false;

    const kwfolder::Folder& Held() const { return folder->Get(); }
    // Renames the entry from of the target's folder to to; 0 or the errno.
    int Rename(const std::string& from, const std::string& to) const {
      const CTqError renamed = Held().Rename(from, Held(), to);
      return renamed.IsSuccess() ? 0 : ErrnoOf(renamed);
    }
    // Removes the file entry of the target's folder; one that stays is said
    // as left behind (the change goes on).
    void RemoveFile(const std::string& entry) const {
      const CTqError removed = Held().Remove(entry, kwfolder::kFileOnly);
      if (removed.IsSuccess()) return;
      EvDebug log(nullptr);
      log.Debug("PatchRootFiles", "Cannot remove [%s]: [%s]; it is left behind",
                folder->Child(entry).c_str(), removed.AsString().c_str());
    }
  };

  // The staged file stagedName of the staging folder (staging names its
  // path) is to replace target.
  void Add(const std::string& staging, const std::string& stagedName, const std::string& target) {
    Item item;
    item.staged = staging + "/" + stagedName;
    item.stagedName = stagedName;
    item.target = target;
    m_items.push_back(std::move(item));
  }
  bool Empty() const { return m_items.empty(); }

  // 0, or the failing step's errno (everything restored). The staged files
  // are read from the staging folder's handle; the targets' folders are
  // reached (made when missing) below root: a link that leads out of it
  // where a folder is expected stops the change before it starts.
  int Apply(IPatchEvent& events, const char* tag, const CacheRootHold& root,
            const kwfolder::Folder& staging) {
    for (Item& item : m_items) {
      const int error = Stage(events, tag, root, staging, item);
      if (error != 0) {
        Discard();
        return error;
      }
    }
    for (Item& item : m_items) {
      item.hadTarget = item.Held().Has(item.name);
      if (item.hadTarget) {
        item.backup = item.name + ".kwpatch-old";
        const int error = item.Rename(item.name, item.backup);
        if (error != 0) {
          item.hadTarget = false;
          Restore();
          return error;
        }
      }
      const int error = item.Rename(item.temporary, item.name);
      if (error != 0) {
        if (item.hadTarget) item.Rename(item.backup, item.name);
        item.hadTarget = false;
        Restore();
        return error;
      }
      item.placed = true;
    }
    for (Item& item : m_items)
      if (item.hadTarget) item.RemoveFile(item.backup);
    return 0;
  }

 private:
  // Reaches the item's folder and copies its staged file beside its target
  // under the temporary name; 0 or the errno.
  static int Stage(IPatchEvent& events, const char* tag, const CacheRootHold& root,
                   const kwfolder::Folder& staging, Item& item) {
    const size_t slash = item.target.rfind('/');
    const std::string folder = item.target.substr(0, slash);
    item.name = item.target.substr(slash + 1);
    item.folder = std::make_unique<CacheFolder>(root, folder, false, events, tag);
    if (item.folder->Missing()) {
      events.Debug(tag, "Creating folder [%s]", folder.c_str());
      item.folder = std::make_unique<CacheFolder>(root, folder, true, events, tag);
    }
    if (!item.folder->IsOpen()) {
      events.Debug(tag, "Failed to create folder [%s]", folder.c_str());
      const int error = item.folder->Error();
      return error != 0 ? error : EIO;
    }
    item.temporary = item.name + ".kwpatch-new";
    const std::string temporary = item.target + ".kwpatch-new";
    const CTqError err = CopyFileBetween(staging, item.stagedName, item.Held(), item.temporary);
    if (err.IsSuccess()) return 0;
    const int error = ErrnoOf(err);
    EvDebug log(nullptr);
    log.Debug("CopySingleFile", "Failed to copy file from [%s] to [%s] with error [%d:%s]",
              item.staged.c_str(), temporary.c_str(), err.GetErrorCode(), err.AsString().c_str());
    events.Debug(tag, "Failed to copy file from [%s] to [%s] with error code [%d]",
                 item.staged.c_str(), item.target.c_str(), error);
    return error;
  }

  void Discard() {
    for (Item& item : m_items)
      if (!item.temporary.empty() && item.folder && item.folder->IsOpen())
        item.RemoveFile(item.temporary);
  }
  void Restore() {
    for (Item& item : m_items) {
      if (item.placed) {
        if (item.hadTarget)
          item.Rename(item.backup, item.name);
        else
          item.RemoveFile(item.name);
      }
      item.RemoveFile(item.temporary);
    }
  }

  std::vector<Item> m_items;
};

}  // namespace

// The package description file of a side's media folder and the staged
// copy that may replace it.
struct CComponentsRetrieval::tMediaDescription {
  std::string media;        // the side's media folder
  std::string fileName;     // "pkg.xml" or "BinaryInfo.xml"
  std::string description;  // the file in the media folder
  std::string companion;    // its checksum companion
  bool replace = false;     // the staged copy differs and replaces it
};

int CComponentsRetrieval::PatchRootFiles(const tRetrievalSide& side) {
  const char* tag = "PatchRootFiles";
  m_rootFiles.clear();
  if (!CPatchInstallCommon::IsValidUpdateOSId(side.osId)) {
    m_events->DebugLvl(tag, 8, "Skipping invalid OS Id [%d]", side.osId);
    return 0;
  }
  const bool isUnix = CPatchInstallCommon::IsUnix(static_cast<unsigned int>(side.osId));
  if (!IsRootFilesPatchingNeeded(side)) {
    m_events->Debug(tag,
                    "No Root Packages found in downloaded updates, skipping Root Files patching.");
    return 0;
  }

  std::string staging;
  int status = makeRootFilesStaging(side, staging);
  if (status != 0) return failRootFilesPatching(status, staging);
  std::string baseFolder;
  status = m_dataManager->GetBaseFolder(baseFolder);
  if (status != 0) {
    m_events->Debug(tag, "Failed to get Base folder");
    return failRootFilesPatching(status, staging);
  }
  status = stageRootFiles(side, isUnix, staging, baseFolder);
  if (status != 0) return failRootFilesPatching(status, staging);
  tMediaDescription files;
  status = stageMediaDescription(side, isUnix, staging, files);
  if (status != 0) return failRootFilesPatching(status, staging);
  status = placeRootFiles(staging, files);
  if (status != 0) return failRootFilesPatching(status, staging);
  RemoveStaging(m_staging, staging, *m_events);
  return 0;
}

int CComponentsRetrieval::failRootFilesPatching(int code, const std::string& staging) {
  if (!m_events->IsSpecificErrorSet())
    m_events->SetSpecificError(kEvtRootFiles, static_cast<KWJobStatus>(3), nullptr);
  if (!staging.empty()) RemoveStaging(m_staging, staging, *m_events);
  return code;
}

int CComponentsRetrieval::makeRootFilesStaging(const tRetrievalSide& side, std::string& staging) {
  const char* tag = "PatchRootFiles";
  // A staging folder of its own for this job and side (mode 0700), made in
  // the handle of its parent as the temporary folder's making holds it (below
  // the install home), and removed afterwards through the same handle.
  std::string parent;
  kwfolder::Folder held;
  const int status = CPatchInstallCommon::CreateTempFolder("DownloadPatching", parent, held,
                                                           *m_events->GetEvDebug(), false);
  const std::string prefix =
      std::to_string(m_jobObject->GetJobId()) + "_" + std::to_string(side.osId) + "_";
  auto made = std::make_shared<tStagingFolder>();
  if (status != 0 || !made->folder.Make(held, prefix)) {
    m_events->Debug(tag, "Failed in creating temp folder [%s].", parent.c_str());
    staging.clear();
    return status != 0 ? status : kRetrErrFileIO;
  }
  staging = made->folder.Path();
  m_staging = std::move(made);
  return 0;
}

int CComponentsRetrieval::stageRootFiles(const tRetrievalSide& side, bool isUnix,
                                         const std::string& staging,
                                         const std::string& baseFolder) {
  const char* tag = "PatchRootFiles";
  const std::string family = isUnix ? "Unix" : "Windows";
  for (auto& entry : m_rootFiles) {
    // The root file's machine-wide mutex is held while it is staged.
    const std::string mutexName =
        "Global\\Release" + side.version.formatted_str(1) + "_" + family + "_" + entry.first;
    FXNamedMutex mutex(mutexName);
    auto_lock guard(&mutex, false);
    if (!guard.TryLockFor(CTimeInterval::FromMilliseconds(g_rootFileLockWaitMs.load()))) {
      m_events->Debug(tag, "failed to obtain the mutex on %s.", mutexName.c_str());
      return kRetrErrRootFileBusy;
    }
    m_events->Debug(tag, "Acquired  mutex for file : %s", mutexName.c_str());
    const int status = stageRootFile(entry.first, entry.second, isUnix, staging, baseFolder);
    if (status != 0) return status;
  }
  return 0;
}

int CComponentsRetrieval::stageRootFile(const std::string& name, tRootInstallFileDetail& detail,
                                        bool isUnix, const std::string& staging,
                                        const std::string& baseFolder) {
  const char* tag = "PatchRootFiles";
  detail.sourcePath = SlashPath(detail.sourcePath);
  detail.installPath = SlashPath(detail.installPath);
  // The source is looked at, then read, below the cache root the retrieval
  // holds.
  struct stat seen;
  if (LookBelowRoot(Root(), detail.sourcePath, seen).IsError()) {
    m_events->Debug(tag, "Source root file [%s] does not exit, root file patching will fail.",
                    detail.sourcePath.c_str());
    return kRetrErrMissing;
  }
  const std::string folder = staging + detail.installPath;
  // The install path's folders are made below the staging folder's handle.
  const kwfolder::Folder* stagingFolder = StagingFolder(m_staging, staging);
  kwfolder::Folder below;
  const CTqError made =
      stagingFolder == nullptr
          ? CTqError::FromErrno(ENOENT, staging)
          : stagingFolder->Child(
                detail.installPath.empty() ? std::string() : detail.installPath.substr(1),
                kwfolder::kMake, below);
  int status = 0;
  if (made.IsError()) {
    const CTqError err = CTqError::FromErrno(ErrnoOf(made), folder);
    EvDebug log(nullptr);
    log.Debug("CreateDirectories", "Failed to create directory [%s] with error [%d:%s]",
              folder.c_str(), err.GetErrorCode(), err.AsString().c_str());
    m_events->Debug(tag, "Failed to create directory [%s]", folder.c_str());
    return err.GetErrorCode();
  }
  const std::string staged = folder + "/" + name;
  // The source is read from its folder, reached below the cache root.
  const size_t slash = detail.sourcePath.rfind('/');
  const CacheFolder source = ReachCacheFolder(detail.sourcePath.substr(0, slash), false, tag);
  if (!detail.extractFlag) {
    const CTqError err =
        source.IsOpen()
            ? CopyFileBetween(source.Get(), detail.sourcePath.substr(slash + 1), below, name)
            : CTqError::FromErrno(source.Error(), detail.sourcePath);
    status = err.IsError() ? err.GetErrorCode() : 0;
    if (status != 0) {
      EvDebug log(nullptr);
      log.Debug("CopySingleFile", "Failed to copy file from [%s] to [%s] with error [%d:%s]",
                detail.sourcePath.c_str(), staged.c_str(), err.GetErrorCode(),
                err.AsString().c_str());
      m_events->Debug(tag, "Failed to copy file from [%s] to [%s].", detail.sourcePath.c_str(),
                      staged.c_str());
      return status;
    }
  } else {
    // The archive, opened in its folder, is unpacked into the private
    // staging folder (mode 0700) through the handle its folders were just
    // reached with.
    status = source.IsOpen()
                 ? ExtractArchiveBelow(baseFolder, source.Get(),
                                       detail.sourcePath.substr(slash + 1), below, false)
                 : kPatchErrExtraction;
    if (status != 0) {
      m_events->Debug(tag, "Failed to unzip file [%s] to folder [%s]", detail.sourcePath.c_str(),
                      folder.c_str());
      return status;
    }
  }
  // The staged file is looked at and read in the folder it was just put in.
  KWUpdateCache cache(0, true);
  if (!IsRegularInFolder(below, name, *m_events, tag) ||
      !cache.CalculateFileCksumForFile(isUnix, below, name, staged, detail.checksum)) {
    m_events->Debug(tag, "Failed to calculate checksum for file [%s]", staged.c_str());
    return kRetrErrChecksum;
  }
  m_events->DebugLvl(tag, 8, "Checksum for file [%s] is [%s]", staged.c_str(),
                     detail.checksum.c_str());
  return 0;
}

int CComponentsRetrieval::stageMediaDescription(const tRetrievalSide& side, bool isUnix,
                                                const std::string& staging,
                                                tMediaDescription& files) {
  const char* tag = "PatchRootFiles";
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  files.media = LocalFolder(2, osName);
  if (files.media.empty()) {
    m_events->Debug(tag, "Failed to get binary info folder");
    return kRetrErrNoFolder;
  }
  files.fileName = isUnix ? "pkg.xml" : "BinaryInfo.xml";
  files.description = files.media + "/" + files.fileName;
  files.companion = files.description + ".description";
  // Both are looked at in the media folder, reached once below the cache
  // root the retrieval holds (a link inside followed, one leading out
  // refused aloud and taken as missing).
  const CacheFolder media = ReachCacheFolder(files.media, false, tag);
  if (!media.IsOpen() || !IsRegularInFolder(media.Get(), files.fileName, *m_events, tag) ||
      !IsRegularInFolder(media.Get(), files.fileName + ".description", *m_events, tag)) {
    m_events->Debug(tag,
                    "Either [%s] or [%s] does not exist, please check the completeness in cache",
                    files.description.c_str(), files.companion.c_str());
    return kRetrErrMissing;
  }
  const int status = isUnix ? GenerateNewPkgFile(files.description, staging, files.replace)
                            : GenerateNewBinaryInfoFile(files.description, staging, files.replace);
  if (status != 0) {
    m_events->Debug(tag, "Failed to generate new %s and desc files.", files.fileName.c_str());
    return status;
  }
  // The root of the root files, asked again before anything is placed.
  if (LocalFolder(2, osName).empty()) {
    m_events->Debug(tag, "Failed to get DVD root for [%s:%s]",
                    side.version.formatted_str(4).c_str(), osName.c_str());
    return kRetrErrMissing;
  }
  return 0;
}

int CComponentsRetrieval::placeRootFiles(const std::string& staging,
                                         const tMediaDescription& files) {
  const char* tag = "PatchRootFiles";
  // The root files and, when they changed, the description file and its
  // companion go into the media folder as one change.
  tMediaReplacement change;
  for (const auto& entry : m_rootFiles) {
    const std::string target = files.media + entry.second.installPath + "/" + entry.first;
    change.Add(staging, (entry.second.installPath + "/" + entry.first).substr(1), target);
  }
  if (files.replace) {
    change.Add(staging, files.fileName, files.description);
    change.Add(staging, files.fileName + ".description", files.companion);
  }
  const kwfolder::Folder* stagingFolder = StagingFolder(m_staging, staging);
  // The root made when missing, as the targets' folders are.
  const int status =
      stagingFolder == nullptr ? ENOENT : change.Apply(*m_events, tag, Root(), *stagingFolder);
  if (status != 0) {
    m_events->Debug(tag, "Failed to copy %s and Desc files to DVD root with error code [%d].",
                    files.fileName.c_str(), status);
    return kRetrErrFileIO;
  }
  for (const auto& entry : m_rootFiles)
    m_events->Debug(tag, "Successfully copied Root File [%s] from [%s] to [%s]",
                    entry.first.c_str(),
                    (staging + entry.second.installPath + "/" + entry.first).c_str(),
                    (files.media + entry.second.installPath + "/" + entry.first).c_str());
  if (!files.replace)
    m_events->Debug(
        tag, "Skipping copying %s and description file since there is no need to replace them",
        files.fileName.c_str());
  else
    m_events->Debug(tag, "Successfully copied files from [%s] and [%s] to [%s] and [%s]",
                    (staging + "/" + files.fileName).c_str(),
                    (staging + "/" + files.fileName + ".description").c_str(),
                    files.description.c_str(), files.companion.c_str());
  return 0;
}

}  // namespace nPatchDownload
