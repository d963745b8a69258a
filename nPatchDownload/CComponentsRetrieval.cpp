// Retrieval engine: construction, task bookkeeping and the check phase.

#include "nPatchDownload/CComponentsRetrieval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "common/KwFileUtils.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CacheFolderWalk.h"
#include "platform/CTqFile.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "platform/KwFd.h"
#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwCrc32.h"
#include "platform/KwClock.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwFileTests.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"

namespace nPatchDownload {

namespace {

// Check tasks per side: at least the check-file pool's threads (5 in a
// download job).
constexpr size_t kCheckTasksPerSide = 8;

// True for the first caller that marks the cache modified.
bool FirstModification(bool& modified) {
  return !__atomic_exchange_n(&modified, true, __ATOMIC_SEQ_CST);
}

// relative below folder looked at as stat(2) looks (a link inside the
// folder's root followed, one leading out refused), opened without reading
// (O_PATH): a file this process may not read is looked at too; path names it
// in the error.
CTqError LookIn(const kwfolder::Folder& folder, const std::string& relative,
                const std::string& path, struct stat& st) {
  kwio::KwFd fd;
  CTqError error = folder.OpenFile(relative, O_PATH, fd);
  if (error.IsSuccess() && fstat(fd.get(), &st) != 0) error = CTqError::FromErrno(errno, path);
  return error;
}

bool IsEmptyRegularFile(const CacheRootHold& root, const std::string& path) {
  struct stat st;
  return !path.empty() && LookBelowRoot(root, path, st).IsSuccess() && S_ISREG(st.st_mode) &&
         st.st_size == 0;
}

bool IsRegularBelow(const CacheRootHold& root, const std::string& path) {
  struct stat st;
  return !path.empty() && LookBelowRoot(root, path, st).IsSuccess() && S_ISREG(st.st_mode);
}

// CPatchInstallCommon::IsFileExisted or IsFolderExisted (wantFolder), their
// lines, for what a look at path met (err; st when it succeeded).
bool SaysItIs(const CTqError& err, const struct stat& st, const std::string& path,
              bool wantFolder) {
  if (err.IsError()) {
    EvDebug log(nullptr);
    log.DebugLvl("isFileOrFolderExisted", 8, "Stat returns error [%d:%s] on file [%s]",
                 err.GetErrorCode(), err.AsString().c_str(), path.c_str());
    return false;
  }
  if (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    EvDebug log(nullptr);
    log.Debug("isFileOrFolderExisted", "[%s] is not a regular %s (mode: 0x%x)", path.c_str(),
              wantFolder ? "folder" : "file", static_cast<unsigned int>(st.st_mode));
    return false;
  }
  return true;
}

// The same (IsFileExisted's or IsFolderExisted's lines) for the entry name
// below the folder its caller holds, path naming it in the lines: looked at
// as stat(2) looks (a link inside the folder's root followed), from the
// folder held, never at path.
bool IsEntryIn(const kwfolder::Folder& folder, const std::string& name, const std::string& path,
               bool wantFolder) {
  struct stat st;
  const CTqError err = LookIn(folder, name, path, st);
  return SaysItIs(err, st, path, wantFolder);
}

// Copies the file source into destination as CacheFolder::CopyIn does (the
// destination's folder reached, made when missing, below the root; a link
// at its name replaced, never written through; only a regular file copied),
// the source read as OpenToRead reads it: a previous level below the cache
// root through the root held, one in the installer cache a side chose
// through the folder reached then. 0 or an error code.
int CopyBelowRoot(const CacheRootHold& root, const std::string& source,
                  const std::string& destination, IPatchEvent& events, const char* tag) {
  const size_t slash = destination.rfind('/');
  const std::string name = slash == std::string::npos ? "" : destination.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return CTqError::FromErrno(EINVAL, destination).GetErrorCode();
  const CacheFolder target(root, destination.substr(0, slash ? slash : 1), true, events, tag);
  if (!target.IsOpen()) return target.ErrorCode();
  // Non-blocking open: a pipe without a writer must not hang the copy before
  // its type is known.
  kwio::KwFd in;
  CTqError error = OpenToRead(root, source, O_RDONLY | O_NONBLOCK, in);
  struct stat st;
  if (error.IsSuccess() && ::fstat(in.get(), &st) != 0) error = CTqError::FromErrno(errno, source);
  if (error.IsSuccess() && !S_ISREG(st.st_mode))
    error = CTqError::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, source);
  if (error.IsSuccess()) error = target.Get().CopyIn(in.get(), name);
  return error.IsError() ? error.GetErrorCode() : 0;
}

// A checksum text that is a number (any base) whose value is 0: the entry
// describes a file without bytes. An empty or non-numeric text publishes no
// checksum at all.
bool DescribesEmptyFile(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0' && value == 0;
}

}  // namespace

std::shared_ptr<tJobOnceFlags> tJobOnceFlags::ForJob(uint64_t jobId) {
  // The job's entry lives as long as something of its run holds the flags;
  // the last holder's release drops it, so a later run with the same id
  // starts with fresh flags and the map does not grow with every job.
  static std::mutex* mutex = new std::mutex;
  static auto* flags = new std::map<uint64_t, std::weak_ptr<tJobOnceFlags> >;
  std::lock_guard<std::mutex> lock(*mutex);
  std::weak_ptr<tJobOnceFlags>& slot = (*flags)[jobId];
  if (std::shared_ptr<tJobOnceFlags> live = slot.lock()) return live;
  std::shared_ptr<tJobOnceFlags> made(new tJobOnceFlags(), [jobId](tJobOnceFlags* gone) {
    {
      std::lock_guard<std::mutex> release(*mutex);
      auto it = flags->find(jobId);
      if (it != flags->end() && it->second.expired()) flags->erase(it);
    }
    delete gone;
  });
  slot = made;
  return made;
}

void ReportJobKilled(tJobOnceFlags* flags, IPatchEvent& events, const char* tag, const char* line) {
  if (flags != nullptr && flags->jobKilled.exchange(true)) return;
  events.Debug(tag, "%s", line);
  events.SetSpecificError(kEvtJobKilled, static_cast<KWJobStatus>(4), nullptr);
}

namespace {

// The part of path below folder, by whole components as the folder is
// named: true with relative set (a folder not open holds nothing).
bool Below(const kwfolder::Folder* folder, const std::string& path, std::string& relative) {
  if (folder == nullptr || !folder->IsOpen() || path.empty() || path[0] != '/') return false;
  std::vector<std::string> rest;
  if (!kwfolder::StripPrefix(kwfolder::Split(path), kwfolder::Split(folder->Path()), rest) ||
      rest.empty())
    return false;
  relative.clear();
  for (const std::string& part : rest) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return true;
}

}  // namespace

const kwfolder::Folder* HeldFolderOf(const CacheRootHold& root, const std::string& path,
                                     std::string& relative) {
  for (const kwfolder::Folder* held : {root.Outside(), root.Held()})
    if (Below(held, path, relative)) return held;
  return nullptr;
}

namespace {

// The folder the file path is read in (folder), with relative set to the
// part of path below it: the folder held that path is named below
// (HeldFolderOf); else path's own folder, reached from the root held into
// reached (a link inside the root followed; a path that leads out of it,
// named or resolved, refused). Below a root not lent, the hold's failure:
// nothing lies below it and no path is looked up by its name.
CTqError FolderToRead(const CacheRootHold& root, const std::string& path, std::string& relative,
                      kwfolder::Folder& reached, const kwfolder::Folder*& folder) {
  folder = HeldFolderOf(root, path, relative);
  if (folder != nullptr) return CTqError();
  if (root.Held() == nullptr) return root.Failure();
  const CTqError error = kwfolder::Reach(*root.Held(), path, kwfolder::kParent, reached, &relative);
  if (error.IsSuccess()) folder = &reached;
  return error;
}

}  // namespace

CTqError OpenToRead(const CacheRootHold& root, const std::string& path, int flags,
                    kwio::KwFd& out) {
  std::string relative;
  kwfolder::Folder reached;
  const kwfolder::Folder* folder = nullptr;
  const CTqError error = FolderToRead(root, path, relative, reached, folder);
  if (error.IsError()) return error;
  return folder->OpenFile(relative, flags, out);
}

CTqError LookBelowRoot(const CacheRootHold& root, const std::string& path, struct stat& st) {
  std::string relative;
  kwfolder::Folder reached;
  const kwfolder::Folder* folder = nullptr;
  const CTqError error = FolderToRead(root, path, relative, reached, folder);
  if (error.IsError()) return error;
  return LookIn(*folder, relative, path, st);
}

int CalculateCRCBelowRoot(bool standard, const CacheRootHold& root, const std::string& path,
                          unsigned long& crc, IPatchEvent& events) {
  kwio::KwFd file;
  const CTqError opened = OpenToRead(root, path, O_RDONLY, file);
  return CalculateCRCOfOpened(standard, opened, file, path, crc, events);
}

bool IsFolderBelow(const CacheRootHold& root, const std::string& path) {
  struct stat st;
  const CTqError err = LookBelowRoot(root, path, st);
  return SaysItIs(err, st, path, true);
}

// ---------------------------------------------------------------- construction

CacheRootHold CComponentsRetrieval::Root() const {
  if (m_heldRoot != nullptr) return *m_heldRoot;
  // No job lent its root: nothing is held, and nothing below it is there.
  return CacheRootHold::NotLent(m_cacheRoot);
}

CacheRootHold CComponentsRetrieval::RootFor(int osId) const {
  std::shared_ptr<const kwfolder::Folder> installerCache;
  {
    std::lock_guard<std::mutex> lock(m_installerCachesLock);
    const auto chosen = m_installerCaches.find(osId);
    if (chosen != m_installerCaches.end()) installerCache = chosen->second;
  }
  const CacheRootHold root = Root();
  return installerCache ? root.AlsoReading(std::move(installerCache)) : root;
}

CacheFolder CComponentsRetrieval::ReachCacheFolder(const std::string& folder, bool create,
                                                   const char* tag) const {
  return CacheFolder(Root(), folder, create, *m_events, tag);
}

CComponentsRetrieval::CComponentsRetrieval(tComponentsParams& params, int& status)
    : m_version(params.version),
      m_sides(params.sides),
      m_jobObject(&params.jobObject),
      m_dataManager(&params.dataManager),
      m_events(&params.events),
      m_dependencyBuilder(&params.dependencyBuilder),
      m_checkPool(&params.checkPool),
      m_getPool(&params.getPool),
      m_readers(),
      m_policy(&params.policy),
      m_flags(tJobOnceFlags::ForJob(params.jobObject.GetJobId())) {
  const auto& local = params.folderStructParams.currentLocalCache.placeholders;
  const auto root = local.find("MEDIAROOT");
  if (root != local.end()) m_cacheRoot = root->second;
  // The root the job holds, lent through the data manager.
  const kwfolder::Folder* held = m_dataManager->HeldSWCacheRoot();
  if (held != nullptr && held->IsOpen()) m_heldRoot = held;
  if (status != 0) return;
  const char* tag = "CComponentsRetrieval";
  struct Step {
    tFolderStructParam* params;
    KWInstallCommonUtils::IFolderStruct** reader;
    const char* what;
  };
  const Step steps[] = {
      {&params.folderStructParams.downloadCenter, &m_readers.downloadCenter,
       "Failed to construct folder struct for Download Center with error [%d]"},
      {&params.folderStructParams.currentLocalCache, &m_readers.currentLocalCache,
       "Failed to construct folder struct for current local cache with error [%d]"},
      {&params.folderStructParams.latestSPLocalCache, &m_readers.previousSPLocalCache,
       "Failed to construct folder struct for previous SP local cache with error [%d]"},
      {&params.folderStructParams.previousMRLocalCache, &m_readers.previousMRLocalCache,
       "Failed to construct folder struct for previous CU local cache with error [%d]"}};
  for (const Step& step : steps) {
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> made =
        ConstructFolderStructObjects(*step.params, *m_events, status);
    if (status != 0 || made == nullptr) {
      if (status == 0) status = kRetrErrNoReader;
      m_events->Debug(tag, step.what, status);
      m_readers = tFolderStructWrapper();
      m_ownReaders.clear();
      return;
    }
    *step.reader = made.get();
    m_ownReaders.push_back(std::move(made));
  }
}

CComponentsRetrieval::~CComponentsRetrieval() {
  WaitForTasks();
  // Released last made first, once no task reads them.
  m_readers = tFolderStructWrapper();
  while (!m_ownReaders.empty()) m_ownReaders.pop_back();
}

void CComponentsRetrieval::TaskStarted() {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  ++m_tasksRunning;
}

void CComponentsRetrieval::TaskEnded() {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  if (m_tasksRunning > 0) --m_tasksRunning;
  if (m_tasksRunning == 0) m_taskDone.notify_all();
}

int CComponentsRetrieval::AppendSafeFiles(std::vector<UpdatePatches::BinaryV11>&& listed,
                                          std::vector<tListedFile>& files, const char* tag,
                                          const char* source) {
  // Each record becomes a listed file and gives its own room back at once,
  // so that the records and the listed files of the whole list are not held
  // side by side. The texts are read where the record holds them and copied
  // once, into the listed file.
  const size_t from = files.size();
  files.reserve(files.size() + listed.size());
  for (UpdatePatches::BinaryV11& record : listed) {
    files.emplace_back(record.viewRelativePath(), record.viewName(), record.viewChecksum());
    UpdatePatches::BinaryV11().swapContent(record);
  }
  std::vector<UpdatePatches::BinaryV11>().swap(listed);
  return LeaveOutUnsafeFiles(files, from, tag, source);
}

int CComponentsRetrieval::LeaveOutUnsafeFiles(std::vector<tListedFile>& files, size_t from,
                                              const char* tag, const char* source) {
  int result = 0;
  size_t kept = from;
  for (size_t i = from; i < files.size(); ++i) {
    std::string why;
    const std::string_view relative = files[i].viewRelativePath();
    if (!IsSafeRelativePath(relative, &why)) {
      m_events->Debug(tag, "Skipping file [%s] of %s: %s", std::string(relative).c_str(), source,
                      why.c_str());
      result = kRetrErrUnsafePath;
      continue;
    }
    if (kept != i) files[kept] = std::move(files[i]);
    ++kept;
  }
  files.erase(files.begin() + static_cast<std::ptrdiff_t>(kept), files.end());
  return result;
}

void tJobOnceFlags::AddSharedName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_sharedMutex);
  m_sharedNames.insert(name);
}

bool tJobOnceFlags::IsShared(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_sharedMutex);
  return m_sharedNames.count(name) != 0;
}

void CComponentsRetrieval::RecordSharedName(int osId, const std::string& name) {
  if (m_flags) m_flags->AddSharedName(name);
  std::lock_guard<std::mutex> lock(m_sharedMutex);
  m_sharedNames[osId].insert(name);
}

void CComponentsRetrieval::RecordFetchedName(const std::string& name) {
  // A name for every fetched file would take room in proportion to the whole
  // list; without the job's flags every name is kept.
  if (m_flags && !m_flags->IsShared(name)) return;
  std::lock_guard<std::mutex> lock(m_sharedMutex);
  m_fetchedNames.insert(name);
}

std::set<std::string> CComponentsRetrieval::SharedNames(int osId) {
  std::lock_guard<std::mutex> lock(m_sharedMutex);
  auto found = m_sharedNames.find(osId);
  return found == m_sharedNames.end() ? std::set<std::string>() : found->second;
}

bool CComponentsRetrieval::WasFetched(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_sharedMutex);
  return m_fetchedNames.count(name) != 0;
}

int CComponentsRetrieval::DispatchTask(void* (*task)(void*), std::unique_ptr<tParamsBase> params,
                                       const char* tag, const char* what, const std::string& path) {
  TaskStarted();
  const int id = m_checkPool->DoWork(task, params.get());
  if (id == kRetrErrNotInitialized || id == 0) {
    // The pool did not take the task: it will never run.
    params.reset();
    TaskEnded();
    m_events->Debug(tag, "Failed to launch a thread to %s file [%s] with error [%d]", what,
                    path.c_str(), id);
    return id == 0 ? kRetrErrNotInitialized : id;
  }
  // The task owns its record from here and releases it when it ends.
  params.release();
  m_events->DebugLvl(tag, 10, "Successfully launched the thread Id [%d] to %s file [%s]", id, what,
                     path.c_str());
  return 0;
}

void CComponentsRetrieval::WaitForTasks() {
  std::unique_lock<std::mutex> lock(m_taskMutex);
  while (m_tasksRunning != 0) {
    // Tasks of a stopped job end at their next test of the quit flag; the
    // wait itself needs no other way out.
    m_taskDone.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------- small operations

int CComponentsRetrieval::ExtractFilesIfNeeded(const std::string&, const std::string&,
                                               const std::map<tRetrievalSide, tRetrievalEntry>*,
                                               const std::map<tRetrievalSide, tRetrievalEntry>*,
                                               eUpdatesType) {
  return 0;
}

void CComponentsRetrieval::GetRetrievalSides(std::set<tRetrievalSide>& sides) {
  sides = m_sides;
}

int CComponentsRetrieval::GetInstallerFiles(const std::string&, IMediaAccess&, int) {
  return 0;
}

int CComponentsRetrieval::RunPostGetFileOperations(tRetrievalSide,
                                                   std::map<tRetrievalSide, tRetrievalEntry>&) {
  return 0;
}

tFolderStructWrapper& CComponentsRetrieval::GetFolderStructWrapper() {
  return m_readers;
}

void CComponentsRetrieval::GetAdditionalSides(
    std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*>& sides) {
  for (const auto& entry : m_additionalSides) {
    if (sides.count(entry.first) != 0) continue;
    m_events->Debug("GetAdditionalSides", "Adding additional Side [%s:%s] to succeeded list",
                    entry.first.version.formatted_str(6).c_str(),
                    CPatchInstallCommon::GetUpdateOSNameFromID(entry.first.osId, false));
    sides[entry.first] = entry.second;
  }
}

namespace {

std::string Ask(KWInstallCommonUtils::IFolderStruct* reader, bool folder, int type,
                const std::string& name, bool flag) {
  if (reader == nullptr) return std::string();
  const FullVersion empty(_SPVersion(0));
  return folder ? reader->GetFolderPath(type, name, empty, flag)
                : reader->GetFilePath(type, name, empty, flag);
}

}  // namespace

std::string CComponentsRetrieval::CenterFolder(int type, const std::string& osName) const {
  return Ask(m_readers.downloadCenter, true, type, osName, true);
}
std::string CComponentsRetrieval::LocalFolder(int type, const std::string& osName) const {
  return Ask(m_readers.currentLocalCache, true, type, osName, false);
}
std::string CComponentsRetrieval::CenterFile(int type, const std::string& name) const {
  return Ask(m_readers.downloadCenter, false, type, name, true);
}
std::string CComponentsRetrieval::LocalFile(int type, const std::string& name) const {
  return Ask(m_readers.currentLocalCache, false, type, name, false);
}

int CComponentsRetrieval::BorrowMediaAccess(const char* tag, MediaLease& media) {
  media = MediaLease();
  int result = m_getPool->GetAvailableMediaAccess(media);
  if (result != 0) {
    m_events->Debug(tag, "Failed to get media access object from pool with error [%d]", result);
    return result;
  }
  if (!media) {
    m_events->Debug(tag, "Media access object retrieved from pool is emtpy");
    return kRetrErrMissing;
  }
  return 0;
}

// ---------------------------------------------------------------- check phase

int CComponentsRetrieval::ComputeFilesPendingDownload(const tRetrievalSide& side,
                                                      tSyncPendingList& pending,
                                                      tSyncBigInteger& processed,
                                                      std::vector<tListedFile>& files,
                                                      tSyncBigInteger& freeSpace, bool& modified,
                                                      tSyncStringSet& pendingNames, int& status) {
  const char* tag = "ComputeFilesPendingDownload";
  files.clear();

  MediaLease media;
  int result = BorrowMediaAccess(tag, media);
  if (result != 0) return result;
  result = preCheckFilesNeeded(side, files, media.get());
  media.GiveBack();
  if (result != 0) {
    m_events->Debug(tag, "Pre-checking of pending files failed with error code [%d]", result);
    return result;
  }
  // A pending file is kept as its position in the list.
  if (files.size() > UINT32_MAX) {
    m_events->Debug(tag, "The list of [%llu] files is too long",
                    static_cast<unsigned long long>(files.size()));
    return kRetrErrMemory;
  }
  // Every listed file may end in the pending list: room for all of them at
  // once, so that the list does not grow by doubling while the check runs.
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    pending.data.reserve(pending.data.size() + files.size());
  }

  const int type = getLocalCheckType();
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const FullVersion empty(_SPVersion(0));
  std::string currentRoot = LocalFolder(type, osName);
  if (currentRoot.empty()) {
    // Without a current folder nothing can be checked: the side fails rather
    // than ending with nothing pending.
    m_events->Debug(tag, "Failed to get current loose file root");
    return kRetrErrNoFolder;
  }
  // A missing previous folder only means that nothing can be reused.
  std::string previousRoot =
      m_readers.previousSPLocalCache
          ? m_readers.previousSPLocalCache->GetFolderPath(type, osName, empty, false)
          : std::string();
  if (previousRoot.empty()) m_events->Debug(tag, "Failed to get previous loose file root");
  std::string previousMRRoot =
      m_readers.previousMRLocalCache
          ? m_readers.previousMRLocalCache->GetFolderPath(type, osName, empty, false)
          : std::string();
  if (previousMRRoot.empty()) m_events->Debug(tag, "Failed to get previous CU root");

  GetInstallerCacheRoot(previousRoot, previousMRRoot, currentRoot, type, side);
  m_events->Debug(
      tag, "Current media path is [%s], previous media path is [%s], previous CU path is [%s]",
      currentRoot.c_str(), previousRoot.c_str(), previousMRRoot.c_str());
  return startCheckTaskUsingTP(side.osId, currentRoot, previousRoot, previousMRRoot, status, files,
                               pending, processed, freeSpace, pendingNames, modified);
}

namespace {

// The installer cache as the registry names it ("SoftwareCache" /
// "sInstallerCachePath"; path) and the folder reached there once, where the
// setting was read (folder): what is read and looked at in it is reached
// from that folder, never from its name again.
struct InstallerCache {
  std::string path;  // "" when it may not serve
  kwfolder::Folder folder;
};

// The installer cache when it may serve as a previous cache: set, a folder
// that is there (reached, kwhost::ReachFromOutside: a link leading out of a
// configured root refused), and not the software cache's own media folder
// (currentRoot). Its path "" when it may not, said under tag.
InstallerCache InstallerCacheToUse(IPatchEvent& events, const char* tag,
                                   const std::string& currentRoot) {
  InstallerCache cache;
  char value[1024] = {0};
  KWPlatformInfo info;
  if (!info.getString("SoftwareCache", "sInstallerCachePath", value)) {
    events.Debug(tag, "Unable to read from [%s\\%s], not using installer cache", "SoftwareCache",
                 "sInstallerCachePath");
    return cache;
  }
  const std::string installerCache = value;
  if (installerCache.empty()) {
    events.Debug(tag, "Reg key [%s\\%s] is set but the value is empty, not using installer cache.",
                 "SoftwareCache", "sInstallerCachePath");
    return cache;
  }
  const CTqError reached = kwhost::ReachFromOutside(installerCache, kwfolder::kNone, cache.folder);
  if (reached.IsError()) {
    SaysItIs(reached, {}, installerCache, true);
    events.Debug(tag, "Installer cache [%s] is empty, not using Installer cache",
                 installerCache.c_str());
    return cache;
  }
  if (installerCache == currentRoot) {
    events.Debug(tag,
                 "Installer cache [%s] is same as Software cache, Skipping using Installer cache",
                 installerCache.c_str());
    return cache;
  }
  cache.path = installerCache;
  return cache;
}

// The CU number of a cumulative pack's previous CU in the installer cache
// (cache, the folder reached where it was chosen): of the CU folders of its
// "LooseUpdates" (relative below it; loose its path), the pack's own number
// when it is there, else the closest lower; -1 when the walk fails or none
// is lower, each said under tag. Walked in the folder reached: the installer
// cache lies outside the software cache, whose root nothing here is below.
int PreviousCUIn(const kwfolder::Folder& cache, const std::string& relative,
                 const std::string& loose, int number, IPatchEvent& events, const char* tag) {
  std::set<unsigned int> numbers;
  kwfolder::Folder looseFolder;
  CTqError err = cache.Child(relative, kwfolder::kNone, looseFolder);
  if (err.IsSuccess())
    err = WalkOpenFolder(looseFolder, loose, 0, &numbers, CPatchInstallCommon::matchCUFolders,
                         nullptr, &events, tag);
  if (err.IsError()) {
    events.Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", loose.c_str(),
                 err.GetErrorCode());
    return -1;
  }
  if (numbers.count(static_cast<unsigned int>(number)) != 0) {
    events.Debug(tag, "Found CU number [%d] in existing cache", number);
    return number;
  }
  int chosen = -1;
  for (unsigned int n : numbers)
    if (static_cast<int>(n) < number) chosen = static_cast<int>(n);
  if (chosen < 0) {
    events.DebugLvl(tag, 8, "No closest CU number found");
    return -1;
  }
  events.Debug(tag, "Found closest lower CU number [%d] in existing cache", chosen);
  return chosen;
}

}  // namespace

void CComponentsRetrieval::GetInstallerCacheRoot(std::string& previousRoot,
                                                 std::string& previousMRRoot,
                                                 std::string& currentRoot, int directoryType,
                                                 const tRetrievalSide& side) {
  const char* tag = "GetInstallerCacheRoot";
  // The previous level lies below the cache root: looked at through the
  // root held.
  if (IsFolderBelow(Root(), previousRoot)) {
    m_events->Debug(tag, "Software cache [%s] is not empty, not using Installer cache",
                    previousRoot.c_str());
    return;
  }
  if (CPatchInstallCommon::IsUnix(side.osId)) return;

  InstallerCache held = InstallerCacheToUse(*m_events, tag, currentRoot);
  const std::string& installerCache = held.path;
  if (installerCache.empty()) return;
  m_events->Debug(tag, "Using Installer cache [%s]", installerCache.c_str());
  if (m_policy) m_policy->SetUseInstallerCache(true);
  // The side's previous level is read from the installer cache as it was
  // reached here (RootFor), never from its name again.
  auto readFromHeld = [&] {
    auto folder = std::make_shared<const kwfolder::Folder>(std::move(held.folder));
    std::lock_guard<std::mutex> lock(m_installerCachesLock);
    m_installerCaches[side.osId] = std::move(folder);
  };

  if (directoryType == 2) {
    previousRoot = installerCache;
    readFromHeld();
    return;
  }
  // The version file and the payload are looked at and read below the
  // installer cache as it was reached above.
  const std::string versionFile = installerCache + "/" + "version.txt";
  if (!IsEntryIn(held.folder, "version.txt", versionFile, false)) {
    m_events->Debug(tag,
                    "Installer cache doesn't have version file [%s], not using Installer cache",
                    versionFile.c_str());
    return;
  }
  FullVersion cacheVersion;
  if (!CPatchInstallCommon::GetMediaVersionFromFile(held.folder, "version.txt", versionFile,
                                                    cacheVersion)) {
    m_events->Debug(tag, "Failed to get Feature Release version and transaction Id from file [%s]",
                    versionFile.c_str());
    return;
  }
  if (cacheVersion.Compare(side.version, 0) != 0) {
    m_events->Debug(tag,
                    "Installer cache [%s] is not the same Feature Release as Mainhost, not using "
                    "Installer cache",
                    installerCache.c_str());
    return;
  }
  const std::string payloadName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, true);
  const std::string payload = installerCache + "/" + payloadName;
  if (!IsEntryIn(held.folder, payloadName, payload, true)) {
    m_events->Debug(tag, "BinaryPayload [%s] is not found, not using Installer cache",
                    payload.c_str());
    return;
  }
  const std::string looseName = payloadName + "/" + "LooseUpdates";
  const std::string loose = installerCache + "/" + looseName;
  if (!IsEntryIn(held.folder, looseName, loose, true)) {
    m_events->Debug(tag, "LooseUpdates [%s] is not found, not using Installer cache",
                    loose.c_str());
    return;
  }
  previousRoot = loose;
  if (directoryType == 9) {
    const int chosen =
        PreviousCUIn(held.folder, looseName, loose, side.version.Get(8), *m_events, tag);
    if (chosen >= 0) previousMRRoot = loose + "/" + "CU" + std::to_string(chosen);
  }
  readFromHeld();
}

int CComponentsRetrieval::startCheckTaskUsingTP(
    int osId, const std::string& currentRoot, const std::string& previousRoot,
    const std::string& previousMRRoot, int& status, std::vector<tListedFile>& files,
    tSyncPendingList& pending, tSyncBigInteger& processed, tSyncBigInteger& freeSpace,
    tSyncStringSet& pendingNames, bool& modified) {
  const char* tag = "startCheckTaskUsingTP";
  if (files.empty()) {
    m_events->DebugLvl(tag, 2,
                       "Input files list is empty, adding pending copy files list if necessary.");
    return 0;
  }
  if (!m_checkPool->IsInitialized()) {
    m_events->DebugLvl(tag, 2, "Input thread pool is not initialized..");
    return kRetrErrNotInitialized;
  }
  const std::set<int>* packageIds = nullptr;
  for (const tRetrievalSide& side : m_sides) {
    if (side.osId == osId) {
      packageIds = &side.packageIds;
      break;
    }
  }

  if (m_jobObject->CheckQuitFlag()) {
    ReportJobKilled(m_flags.get(), *m_events, tag, "Interrupt signal received from JM.");
    return kRetrErrJobKilled;
  }

  // A few tasks share the list, each taking the next file until none is
  // left: no hand-off per file. More tasks than the pool has threads only
  // queue behind the others and end at once.
  std::shared_ptr<tCheckList> list;
  try {
    list = std::make_shared<tCheckList>();
    list->files = &files;
    list->currentRoot = currentRoot;
    list->previousRoot = previousRoot;
    list->previousMRRoot = previousMRRoot;
    list->osId = osId;
    list->status = &status;
    list->modified = &modified;
    list->pending = std::make_unique<tSyncPendingList>(pending.mutex, pending.data);
    list->processed = std::make_unique<tSyncBigInteger>(processed.mutex, processed.data);
    list->freeSpace = std::make_unique<tSyncBigInteger>(freeSpace.mutex, freeSpace.data);
    list->pendingNames = std::make_unique<tSyncStringSet>(pendingNames.mutex, pendingNames.data);
    list->packageIds = packageIds;
  } catch (const std::bad_alloc&) {
    m_events->Debug(tag, "Failed to allocate memory");
    return kRetrErrMemory;
  }

  const size_t tasks = std::min(files.size(), kCheckTasksPerSide);
  std::lock_guard<std::mutex> dispatching(list->dispatch);
  for (size_t t = 0; t < tasks; ++t) {
    std::unique_ptr<tCheckListParams> params = kw::MakeUniqueNoThrow<tCheckListParams>();
    if (params == nullptr) {
      m_events->Debug(tag, "Failed to allocate memory");
      return kRetrErrMemory;
    }
    params->engine = this;
    params->status = &status;
    params->jobObject = m_jobObject;
    params->flags = m_flags;
    params->list = list;
    TaskStarted();
    const int id = m_checkPool->DoWork(checkFilesOfList, params.get());
    if (id == kRetrErrNotInitialized || id == 0) {
      // The pool did not take the task: it will never run.
      params.reset();
      TaskEnded();
      const size_t first = std::min(list->next.load(), files.size() - 1);
      m_events->Debug(tag, "Failed to launch a thread to %s file [%s] with error [%d]", "check",
                      files[first].getRelativePath().c_str(), id);
      return id == 0 ? kRetrErrNotInitialized : id;
    }
    // The task owns its record from here and releases it when it ends.
    params.release()->taskId = id;
  }
  m_events->DebugLvl(tag, 10, "Completed starting TP to check all input list");
  return 0;
}

// Ends a task: the record is deleted and the engine told.
static void EndTask(CComponentsRetrieval::tParamsBase* params) {
  CComponentsRetrieval* engine = params->engine;
  delete params;
  if (engine) engine->TaskEnded();
}

namespace {

// What one file's check reports into.
struct tCheckTarget {
  CComponentsRetrieval* engine;
  int* status;
  IPatchJobObject* jobObject;
  tJobOnceFlags* flags;
  IPatchEvent* events;
  int32_t osId;
  tSyncPendingList* pending;
  tSyncBigInteger* processed;
  tSyncBigInteger* freeSpace;
  bool* modified;
  tSyncStringSet* pendingNames;
  const std::set<int>* packageIds;
  CacheRootHold root;  // the root the copies are read below
};

// The check of one file: its local copy is kept or copied, or the file
// becomes pending; then it counts as processed. False when the task must
// end before it: the job was stopped or the cache is full (the file is then
// not processed).
bool CheckOneFile(const tCheckTarget& target, uint32_t position, const std::string& name,
                  const std::string& currentPath, const std::string& previousPath,
                  const std::string& checksumText, uint64_t checksum) {
  const char* tag = "getFileChecksum";
  IPatchEvent& events = *target.events;
  if (target.jobObject->CheckQuitFlag()) {
    ReportJobKilled(target.flags, events, tag,
                    "Interrupt signal received from JM, cancelling checking files");
    __atomic_store_n(target.status, kRetrErrJobKilled, __ATOMIC_SEQ_CST);
    return false;
  }
  if (__atomic_load_n(target.status, __ATOMIC_SEQ_CST) == kRetrErrDiskFull) return false;

  bool needDownload = false;
  int result = 0;
  if (checksum == 0 && DescribesEmptyFile(checksumText) &&
      IsEmptyRegularFile(target.root, currentPath)) {
    // "0" is the checksum of no bytes: an empty copy is current. It never
    // makes a file with content current.
    events.DebugLvl(tag, 2,
                    "File [%s] is published empty and its local copy is empty, skipping "
                    "download.",
                    name.c_str());
  } else {
    result = target.engine->DoCopyIfNeeded(target.osId, previousPath, currentPath, name, checksum,
                                           *target.freeSpace, needDownload, *target.modified,
                                           target.packageIds);
  }
  if (result == kRetrErrDiskFull) {
    __atomic_store_n(target.status, kRetrErrDiskFull, __ATOMIC_SEQ_CST);
    return false;
  }
  try {
    if (result == 0 && needDownload) {
      std::lock_guard<std::mutex> names(target.pendingNames->mutex);
      std::set<std::string>& set = target.pendingNames->data;
      bool add = false;
      if (set.count(name) == 0) {
        events.DebugLvl(tag, 2, "File [%s] does not exist in pending list, adding it",
                        name.c_str());
        add = true;
      } else if (name.compare(0, 7, "Config/") == 0) {
        events.DebugLvl(tag, 2,
                        "File [%s] exists in pending list but it is under Config folder, adding it",
                        name.c_str());
        add = true;
      } else {
        events.DebugLvl(tag, 2, "File [%s] already exists in the pending list, skipping it.",
                        name.c_str());
        target.engine->RecordSharedName(target.osId, SlashPath(name));
      }
      if (add) {
        // The file's position only: its listed record holds its texts, and
        // the side gives the OS.
        std::lock_guard<std::mutex> list(target.pending->mutex);
        target.pending->data.push_back(position);
        set.insert(name);
        events.DebugLvl(tag, 8, "Add file [%s] to pending list", name.c_str());
      }
    }
  } catch (const std::system_error& e) {
    events.Debug(tag,
                 "Exception [%d:%s] caught when trying to acquire the lock for added files list",
                 e.code().value(), e.what());
    return true;
  }
  try {
    std::lock_guard<std::mutex> count(target.processed->mutex);
    ++target.processed->data;
  } catch (const std::system_error& e) {
    events.Debug(
        tag, "Exception [%d:%s] caught when trying to acquire the lock for processed files list",
        e.code().value(), e.what());
    return true;
  }
  events.DebugLvl(tag, 10, "Completed processing file [%s]", name.c_str());
  return true;
}

}  // namespace

void* getFileChecksum(void* arg) {
  CComponentsRetrieval::tChecksumParams* params =
      static_cast<CComponentsRetrieval::tChecksumParams*>(arg);
  const char* tag = "getFileChecksum";
  if (params == nullptr || params->pending == nullptr || params->processed == nullptr ||
      params->freeSpace == nullptr || params->modified == nullptr || params->jobObject == nullptr ||
      params->pendingNames == nullptr || params->events == nullptr || params->osId == 0 ||
      params->engine == nullptr) {
    EvDebug log(nullptr);
    log.Debug(tag, "Error: input param cannot be empty.");
    if (params != nullptr) {
      if (params->status != nullptr)
        __atomic_store_n(params->status, kRetrErrInvalid, __ATOMIC_SEQ_CST);
      EndTask(params);
    }
    return nullptr;
  }
  const tCheckTarget target = {params->engine,
                               params->status,
                               params->jobObject,
                               params->flags.get(),
                               params->events,
                               params->osId,
                               params->pending.get(),
                               params->processed.get(),
                               params->freeSpace.get(),
                               params->modified,
                               params->pendingNames.get(),
                               params->packageIds,
                               params->engine->RootFor(params->osId)};
  CheckOneFile(target, params->position, params->name, params->currentPath, params->previousPath,
               params->checksumText, params->checksum);
  EndTask(params);
  return nullptr;
}

void* checkFilesOfList(void* arg) {
  CComponentsRetrieval::tCheckListParams* params =
      static_cast<CComponentsRetrieval::tCheckListParams*>(arg);
  CComponentsRetrieval::tCheckList& list = *params->list;
  CComponentsRetrieval& engine = *params->engine;
  int taskId = 0;
  {
    std::lock_guard<std::mutex> dispatched(list.dispatch);
    taskId = params->taskId;
  }
  IPatchEvent& events = *engine.m_events;
  const tCheckTarget target = {&engine,
                               list.status,
                               params->jobObject,
                               params->flags.get(),
                               &events,
                               list.osId,
                               list.pending.get(),
                               list.processed.get(),
                               list.freeSpace.get(),
                               list.modified,
                               list.pendingNames.get(),
                               list.packageIds,
                               engine.RootFor(list.osId)};
  const std::vector<tListedFile>& files = *list.files;
  // The level-10 line of every file is made only while that level is on (a
  // sink without a log of its own gets every line).
  EvDebug* log = events.GetEvDebug();
  std::string previousPath;
  std::string currentPath;
  std::string name;
  for (size_t i = list.next.fetch_add(1); i < files.size(); i = list.next.fetch_add(1)) {
    const tListedFile& file = files[i];
    const std::string relative = file.getRelativePath();
    if (log == nullptr || log->getDebugLevel() >= 10)
      events.DebugLvl("startCheckTaskUsingTP", 10,
                      "Successfully launched the thread Id [%d] to %s file [%s]", taskId, "check",
                      relative.c_str());
    engine.buildPathNameForCheck(previousPath, currentPath, name, list.previousRoot,
                                 list.previousMRRoot, list.currentRoot, relative, file.getName());
    const std::string checksumText = file.getChecksum();
    if (!CheckOneFile(target, static_cast<uint32_t>(i), name, SlashPath(currentPath),
                      SlashPath(previousPath), checksumText, ParseChecksumText(checksumText)))
      break;
  }
  EndTask(params);
  return nullptr;
}

namespace {
// The verdict on a copy whose CRC was taken: kept (source is destination),
// copied or pending; the tail of doFileCopyIfNeeded.
int JudgeLocalCrc(unsigned long crc, const std::string& source, const std::string& destination,
                  const std::string& name, uint64_t checksum, IPatchEvent& events,
                  bool& needDownload, tSyncBigInteger& freeSpace, bool& modified,
                  tJobOnceFlags* flags, const CacheRootHold& root);
}  // namespace

int CComponentsRetrieval::DoCopyIfNeeded(int osId, const std::string& previousPath,
                                         const std::string& currentPath, const std::string& name,
                                         uint64_t checksum, tSyncBigInteger& freeSpace,
                                         bool& needDownload, bool& modified, const std::set<int>*) {
  const char* tag = "DoCopyIfNeeded";
  needDownload = true;
  // The usual case first: the current copy is opened and read once, its
  // open handle standing for the look at it. Anything unusual (no published
  // checksum, a copy that is no regular file or cannot be read) takes the
  // path-based way below, which logs it.
  bool currentMissing = false;
  // The current copy lies below the cache root: it is read through the root
  // held, never at the root's name (a previous one in the installer cache,
  // through the folder reached when it was chosen).
  const CacheRootHold root = RootFor(osId);
  if (checksum != 0 && !currentPath.empty()) {
    kwio::KwFd fd;
    const CTqError opened = OpenToRead(root, currentPath, O_RDONLY | O_NONBLOCK, fd);
    if (opened.IsError()) {
      const int error = kwfolder::Errno(opened);
      currentMissing = error == ENOENT || error == ENOTDIR;
    } else {
      struct stat st;
      unsigned long crc = 0;
      const bool standard = !CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId));
      const bool read = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                        CPatchInstallCommon::CalculateCRCOfOpenFile(
                            standard, fd.get(), static_cast<uint64_t>(st.st_size), crc) == 0;
      fd.reset();
      if (read)
        return JudgeLocalCrc(crc, currentPath, currentPath, name, checksum, *m_events, needDownload,
                             freeSpace, modified, m_flags.get(), root);
    }
  }
  if (!currentMissing && IsRegularBelow(root, currentPath))
    return doFileCopyIfNeeded(osId, currentPath, currentPath, name, checksum, *m_events,
                              needDownload, freeSpace, modified, m_flags.get(), root);
  if (previousPath.empty()) {
    m_events->DebugLvl(tag, 10, "No old cache file for [%s]", currentPath.c_str());
    return 0;
  }
  if (IsRegularBelow(root, previousPath))
    return doFileCopyIfNeeded(osId, previousPath, currentPath, name, checksum, *m_events,
                              needDownload, freeSpace, modified, m_flags.get(), root);
  m_events->DebugLvl(tag, 10, "Neither [%s] nor [%s] existed.", previousPath.c_str(),
                     currentPath.c_str());
  return 0;
}

int doFileCopyIfNeeded(int osId, const std::string& source, const std::string& destination,
                       const std::string& name, uint64_t checksum, IPatchEvent& events,
                       bool& needDownload, tSyncBigInteger& freeSpace, bool& modified,
                       tJobOnceFlags* flags, const CacheRootHold& root) {
  const char* tag = "doFileCopyIfNeeded";
  needDownload = true;

  // A file without a published checksum cannot be judged current: fetch it.
  if (checksum == 0) {
    events.DebugLvl(tag, 2, "File [%s] has no checksum on download center, it will be downloaded.",
                    name.c_str());
    if (IsRegularBelow(root, source) && FirstModification(modified))
      events.DebugLvl(
          tag, 8, "File [%s] exists without a published checksum, setting Modified flag to true",
          source.c_str());
    return 0;
  }

  unsigned long crc = 0;
  const bool standard = !CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId));
  // Below the cache root, read through the root held.
  int result = CalculateCRCBelowRoot(standard, root, source, crc, events);
  if (result != 0) {
    // A copy that cannot be read is no copy: the file is fetched again.
    if (!__atomic_load_n(&modified, __ATOMIC_SEQ_CST) && IsRegularBelow(root, source)) {
      events.DebugLvl(tag, 8,
                      "Calculating checksum failed and file exists, setting Modified flag to true");
      __atomic_store_n(&modified, true, __ATOMIC_SEQ_CST);
    }
    return 0;
  }
  return JudgeLocalCrc(crc, source, destination, name, checksum, events, needDownload, freeSpace,
                       modified, flags, root);
}

namespace {

// Charges the space of a copy of sizeKB (of the file source) to the free
// space left (freeSpace) when the copy leaves the floor free: true. Else
// false, with result kRetrErrDiskFull and nothing charged (the event sent
// once per job: flags), or the error of a lock that could not be taken.
bool ChargeCopySpace(uint64_t sizeKB, const std::string& source, IPatchEvent& events,
                     const char* tag, tSyncBigInteger& freeSpace, tJobOnceFlags* flags,
                     int& result) {
  uint64_t left = 0;
  try {
    std::lock_guard<std::mutex> lock(freeSpace.mutex);
    left = freeSpace.data;
    if (sizeKB > left || left - sizeKB < kFreeSpaceFloorKB) {
      if (flags == nullptr || !flags->spaceError.exchange(true)) {
        events.Debug(tag, "Not enough disk space ([%llu]KB) left in Software Cache.",
                     static_cast<unsigned long long>(left));
        tErrorDetailsQueue details;
        int64_t floor = static_cast<int64_t>(kFreeSpaceFloorKB);
        int64_t have = static_cast<int64_t>(left);
        details.push(tErrorDetails(tErrorDetails::kText, &source));
        details.push(tErrorDetails(tErrorDetails::kInt64, &floor));
        details.push(tErrorDetails(tErrorDetails::kInt64, &have));
        events.SetSpecificError(kEvtDiskSpace, static_cast<KWJobStatus>(2), &details);
      }
      result = kRetrErrDiskFull;
      return false;
    }
    freeSpace.data -= sizeKB;
  } catch (const std::system_error& e) {
    events.Debug(tag, "Exception [%d:%s] caught when trying to acquire the lock for free space",
                 e.code().value(), e.what());
    result = e.code().value();
    return false;
  }
  return true;
}

int JudgeLocalCrc(unsigned long crc, const std::string& source, const std::string& destination,
                  const std::string& name, uint64_t checksum, IPatchEvent& events,
                  bool& needDownload, tSyncBigInteger& freeSpace, bool& modified,
                  tJobOnceFlags* flags, const CacheRootHold& root) {
  const char* tag = "doFileCopyIfNeeded";
  needDownload = true;
  // The binary-set description of a UNIX side is published in the Windows
  // form: either form of the CRC matches.
  if (!kwcrc::MatchesEitherForm(crc, checksum)) {
    events.DebugLvl(tag, 2,
                    "Checksum of file [%s] on download center is [%llu] which differs from [%llu] "
                    "in local Cache",
                    name.c_str(), static_cast<unsigned long long>(checksum),
                    static_cast<unsigned long long>(crc));
    if (!__atomic_load_n(&modified, __ATOMIC_SEQ_CST)) {
      events.DebugLvl(tag, 8,
                      "File exists and checksum does not match, setting Modified flag to true");
      __atomic_store_n(&modified, true, __ATOMIC_SEQ_CST);
    }
    return 0;
  }
  events.DebugLvl(
      tag, 2, "Checksum of file [%s] has the same checksum of local file [%s], skipping download.",
      name.c_str(), source.c_str());
  if (source == destination) {
    needDownload = false;
    return 0;
  }
  struct stat seen;
  if (LookBelowRoot(root, source, seen).IsError() || !S_ISREG(seen.st_mode)) {
    events.Debug(tag, "File [%s] is not a regular file, it needs to be redownloaded.",
                 source.c_str());
    if (FirstModification(modified))
      events.DebugLvl(tag, 8, "File [%s] is not a regular file, setting Modified flag to true",
                      source.c_str());
    return 0;
  }

  // Test the space first; charge it only when the copy may go ahead, and give
  // it back when the copy fails.
  const uint64_t sizeKB = static_cast<uint64_t>(seen.st_size) >> 10;
  int result = 0;
  if (!ChargeCopySpace(sizeKB, source, events, tag, freeSpace, flags, result)) return result;

  events.DebugLvl(tag, 10, "Copy file from [%s] to [%s]", source.c_str(), destination.c_str());
  // The copy's folder is reached (made when missing) below the cache root
  // (a link inside it followed, one leading out refused).
  result = CopyBelowRoot(root, source, destination, events, tag);
  if (result == 0) {
    needDownload = false;
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(freeSpace.mutex);
    freeSpace.data += sizeKB;
  }
  events.Debug(tag,
               "Cannot copy file from [%s] to [%s], error code [%d]. Add current file into pending "
               "download list.",
               source.c_str(), destination.c_str(), result);
  if (FirstModification(modified))
    events.DebugLvl(
        tag, 8,
        "File [%s] cannot proceed in copy to destination file [%s], setting Modified flag to true",
        source.c_str(), destination.c_str());
  return 0;
}

}  // namespace

}  // namespace nPatchDownload
