// The retrieval engine: brings the file set of one software level into the
// local software cache for a set of sides.
//
// The check phase (ComputeFilesPendingDownload) compares the CRC-32 of the
// local copy of every file a side needs with the download center's checksum:
// a matching copy in the current cache is kept, a matching copy in the
// previous cache (previous feature release, previous maintenance release or
// the installer cache) is copied, everything else becomes pending. The get
// phase (GetComponentFiles) fetches the pending files through media-access
// clones lent by the get-file pool; every fetched file is checked against the
// published checksum and removed when it differs. The check phase runs a few
// tasks per side on the check-file pool, each taking the next file of the
// side's list until none is left; the get phase dispatches one task per
// file. WaitForTasks waits until every task of this engine has ended, and
// the destructor does the same, so nothing a task touches is released under
// it.
//
// Root-file patching (PatchRootFiles) stages the newest root files of the
// updates and maintenance-release packs under a machine-wide named mutex and
// rewrites the media's package description file and its checksum companion.
//
// The kinds (packages, maintenance-release packs, updates) supply the five
// pure operations at the end of the class.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CPatchThreadPool.h"
#include "nPatchDownload/CPolicyProvider.h"
#include "nPatchDownload/IPatchDataManager.h"
#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "platform/CTqError.h"
#include "platform/IFolderStruct.h"
#include "platform/IMediaAccess.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

class CacheFolder;

// Internal codes of the engine and its kinds.
enum : int32_t {
  kRetrErrMemory = static_cast<int32_t>(0x80000001),
  kRetrErrInvalid = static_cast<int32_t>(0x80000008),
  kRetrErrMissing = static_cast<int32_t>(0x8000000F),
  kRetrErrFileIO = static_cast<int32_t>(0x80000010),
  kRetrErrNotInitialized = static_cast<int32_t>(0x80000015),
  kRetrErrJobKilled = static_cast<int32_t>(0x8000001A),
  kRetrErrDiskFull = static_cast<int32_t>(0x8000001D),
  kRetrErrNoFolder = static_cast<int32_t>(0x80000020),
  kRetrErrNoReader = static_cast<int32_t>(0x80000021),
  kRetrErrChecksum = static_cast<int32_t>(0x80000024),
  // The named mutex of a root file stayed busy for the whole wait.
  kRetrErrRootFileBusy = static_cast<int32_t>(0x80000025),
  // A fetched file's CRC differs from the published checksum (file removed).
  kRetrErrFetchedChecksum = static_cast<int32_t>(0x80000026),
  // A path from a downloaded file leaves its root, or is absolute or holds NUL.
  kRetrErrUnsafePath = static_cast<int32_t>(0x80000027)
};

// Job events reported by the engine and its kinds.
enum : int32_t {
  kEvtDiskSpace = 0x44000012,
  kEvtExtractFailed = 0x44000033,
  kEvtFetchFailed = 0x44000046,
  kEvtJobKilled = 0x44000061,
  kEvtMRNotAvailable = 0x440001D8,
  kEvtRootFiles = 0x44000201
};

// Free space (KB) the software cache must keep.
constexpr uint64_t kFreeSpaceFloorKB = 102400;

// The kind that fetches the update installer: what the two kinds do
// differently with it.
enum class InstallerKind {
  // Cumulative update packs: no permission change; an archive that cannot be
  // deleted afterwards fails the step with the delete's code.
  kPack,
  // Updates: "InstallUpdates" made executable for UNIX sides; an archive that
  // cannot be deleted is only logged, the extraction's code is returned.
  kUpdates
};

// Events reported at most once per job (job killed, no space in the check
// phase, disk full in the get phase).
class tJobOnceFlags {
 public:
  std::atomic<bool> jobKilled{false};
  std::atomic<bool> spaceError{false};
  std::atomic<bool> diskFull{false};

  // The names that a side of the job left to another side's fetch, from
  // every engine of the job: of the names the get phase brings, only these
  // are ever asked about, so only these are kept.
  void AddSharedName(const std::string& name);
  bool IsShared(const std::string& name);

  // The flags of a job, shared by everything of its run that holds them;
  // the entry is dropped when the last holder lets go.
  static std::shared_ptr<tJobOnceFlags> ForJob(uint64_t jobId);

 private:
  std::mutex m_sharedMutex;
  std::set<std::string> m_sharedNames;
};

// One root file to be patched.
class tRootInstallFileDetail {
 public:
  tRootInstallFileDetail() : transactionId(0), extractFlag(true) {}

  int32_t transactionId;    // of the supplier; the highest wins
  std::string checksum;     // of the staged file, in the side's form
  std::string sourcePath;   // supplying file in the cache
  std::string installPath;  // sub-folder of the media folder ("" or "/x")
  bool extractFlag;         // the source is an archive holding the file
};

typedef std::map<std::string, tRootInstallFileDetail> tRootFilesMap;

// Context of the walk over the update folders.
class tRootContents {
 public:
  tRootContents() : rootFiles(nullptr) {}
  tRetrievalSide side;
  tRootFilesMap* rootFiles;
  // The updates folder walked, as reached below the cache root the
  // retrieval holds: each update is read in its folder reached from it
  // (AddRootPackagesFilesIn). Null: each is read by its path.
  const kwfolder::Folder* updates = nullptr;
};

class CComponentsRetrieval : public IComponentsRetrieval {
 public:
  // Common part of a task record.
  class tParamsBase {
   public:
    tParamsBase() : engine(nullptr), status(nullptr), jobObject(nullptr) {}
    virtual ~tParamsBase() {}
    CComponentsRetrieval* engine;
    int* status;
    IPatchJobObject* jobObject;
    std::shared_ptr<tJobOnceFlags> flags;
  };

  // One check task.
  class tChecksumParams : public tParamsBase {
   public:
    tChecksumParams()
        : checksum(0), osId(0), events(nullptr), modified(nullptr), packageIds(nullptr) {}
    uint64_t checksum;
    std::string checksumText;  // as published
    int32_t osId;
    std::string name;
    uint32_t position = 0;  // of the file in the side's full list
    std::string currentPath;
    std::string previousPath;
    IPatchEvent* events;
    std::unique_ptr<tSyncPendingList> pending;
    std::unique_ptr<tSyncBigInteger> processed;
    std::unique_ptr<tSyncBigInteger> freeSpace;
    bool* modified;
    std::unique_ptr<tSyncStringSet> pendingNames;
    const std::set<int>* packageIds;
  };

  // The check phase of one side: the list and what every file's check
  // reports into, shared by the side's check tasks. The list, the data under
  // the locks, the status and the flag outlive the tasks (the caller waits
  // for them); the lock-and-data pairs themselves are copied.
  class tCheckList {
   public:
    const std::vector<tListedFile>* files = nullptr;
    std::atomic<size_t> next{0};  // index of the next file to take
    std::string currentRoot;
    std::string previousRoot;
    std::string previousMRRoot;
    int32_t osId = 0;
    int* status = nullptr;
    bool* modified = nullptr;
    std::unique_ptr<tSyncPendingList> pending;
    std::unique_ptr<tSyncBigInteger> processed;
    std::unique_ptr<tSyncBigInteger> freeSpace;
    std::unique_ptr<tSyncStringSet> pendingNames;
    const std::set<int>* packageIds = nullptr;
    // Held while the tasks are handed to the pool, so that each task knows
    // its pool id before it logs.
    std::mutex dispatch;
  };

  // One check task of a side's list.
  class tCheckListParams : public tParamsBase {
   public:
    std::shared_ptr<tCheckList> list;
    int taskId = 0;  // the pool's id, written under list->dispatch
  };

  // One get task.
  class tGetFileParams : public tParamsBase {
   public:
    tGetFileParams()
        : copy(false),
          events(nullptr),
          media(nullptr),
          lease(nullptr),
          updatesType(0),
          osId(0),
          packages(nullptr),
          cuPacks(nullptr) {}
    std::string source;
    std::string destination;
    std::string baseFolder;
    bool copy;
    IPatchEvent* events;
    IMediaAccess* media;
    std::unique_ptr<tSyncBigInteger> retrieved;
    std::unique_ptr<tSyncBigInteger> freeSpace;
    MediaLease* lease;  // the batch's lease of media, given back after its last fetch
    std::unique_ptr<tSyncBigInteger> fileCount;
    std::unique_ptr<tSyncBigInteger> byteCount;
    int32_t updatesType;
    int32_t osId;
    std::string checksumText;  // published checksum of the file ("" or "0": none)
    std::string name;          // the file's name in the side's list
    const std::map<tRetrievalSide, tRetrievalEntry>* packages;
    const std::map<tRetrievalSide, tRetrievalEntry>* cuPacks;
    bool handBack = true;  // the fetch gives the media access back through lease
    // The cache root the engine holds, which the destination lies below.
    CacheRootHold HeldRoot() const { return engine->Root(); }
  };

  // One get task: files fetched one after the other through one lent media
  // access, which the last fetch gives back.
  class tGetBatchParams : public tParamsBase {
   public:
    MediaLease media;
    std::vector<std::unique_ptr<tGetFileParams>> files;
  };

  // status: read on entry; when non-zero no reader is made. On return a
  // non-zero status means the object may only be destroyed.
  CComponentsRetrieval(tComponentsParams& params, int& status);
  // Waits for this engine's tasks, then releases the readers.
  ~CComponentsRetrieval() override;

  CComponentsRetrieval(const CComponentsRetrieval&) = delete;
  CComponentsRetrieval& operator=(const CComponentsRetrieval&) = delete;

  // ---- IComponentsRetrieval
  int ComputeFilesPendingDownload(const tRetrievalSide& side, tSyncPendingList& pending,
                                  tSyncBigInteger& processed, std::vector<tListedFile>& files,
                                  tSyncBigInteger& freeSpace, bool& modified,
                                  tSyncStringSet& pendingNames, int& status) override;
  int GetComponentFiles(const tRetrievalSide& side, const std::string& baseFolder,
                        tSyncBigInteger& freeSpace, const std::vector<uint32_t>& pending,
                        const std::vector<tListedFile>& files, tSyncBigInteger& retrieved,
                        tSyncBigInteger& fileCount, tSyncBigInteger& byteCount,
                        const std::map<tRetrievalSide, tRetrievalEntry>& packages,
                        const std::map<tRetrievalSide, tRetrievalEntry>& cuPacks, int& status,
                        bool copy) override;
  int DoCopyIfNeeded(int osId, const std::string& previousPath, const std::string& currentPath,
                     const std::string& name, uint64_t checksum, tSyncBigInteger& freeSpace,
                     bool& needDownload, bool& modified, const std::set<int>* packageIds) override;
  int ExtractFilesIfNeeded(const std::string& baseFolder, const std::string& file,
                           const std::map<tRetrievalSide, tRetrievalEntry>* packages,
                           const std::map<tRetrievalSide, tRetrievalEntry>* cuPacks,
                           eUpdatesType type) override;
  void GetRetrievalSides(std::set<tRetrievalSide>& sides) override;
  int GetInstallerFiles(const std::string& baseFolder, IMediaAccess& media, int osId) override;
  int RunPostGetFileOperations(tRetrievalSide side,
                               std::map<tRetrievalSide, tRetrievalEntry>& results) override;
  tFolderStructWrapper& GetFolderStructWrapper() override;
  int PatchRootFiles(const tRetrievalSide& side) override;
  void GetAdditionalSides(
      std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*>& sides) override;

  // ---- Engine operations
  CPolicyProvider& GetPolicyProvider() { return *m_policy; }
  // Waits until every task this engine dispatched has ended. While waiting
  // the job's quit flag is polled; tasks of a stopped job end promptly.
  void WaitForTasks();
  // Files of copy jobs whose source was missing and that were tolerated.
  uint64_t GetToleratedFileCount() const { return m_tolerated.load(); }

  void GetInstallerCacheRoot(std::string& previousRoot, std::string& previousMRRoot,
                             std::string& currentRoot, int directoryType,
                             const tRetrievalSide& side);
  int startCheckTaskUsingTP(int osId, const std::string& currentRoot,
                            const std::string& previousRoot, const std::string& previousMRRoot,
                            int& status, std::vector<tListedFile>& files, tSyncPendingList& pending,
                            tSyncBigInteger& processed, tSyncBigInteger& freeSpace,
                            tSyncStringSet& pendingNames, bool& modified);
  // pending: positions in files; each file is fetched for the side's OS
  // (sideOsId) under the name the check gave it.
  int startGetTaskUsingTP(int32_t sideOsId, const std::string& sourceRoot,
                          const std::string& currentRoot, const std::string& baseFolder,
                          tSyncBigInteger& freeSpace, int& status,
                          const std::vector<uint32_t>& pending,
                          const std::vector<tListedFile>& files, tSyncBigInteger& fileCount,
                          tSyncBigInteger& byteCount, tSyncBigInteger& retrieved,
                          const std::map<tRetrievalSide, tRetrievalEntry>& packages,
                          const std::map<tRetrievalSide, tRetrievalEntry>& cuPacks, bool copy);
  // Lends a media access of the get pool into media, waiting for one to be
  // given back (logged every 30 seconds, up to 30 minutes); 0 or the pool's
  // code.
  int LendMediaForGet(const char* tag, MediaLease& media);
  // Lends a media access to batch and hands it to the pool as one task; 0 or
  // the code that stops the get phase.
  int DispatchGetBatch(std::unique_ptr<tGetBatchParams> batch, const char* tag);

  // ---- Description files (staged copies of "pkg.xml" / "BinaryInfo.xml"),
  // written into the staging folder through its handle.
  struct tStagingFolder;
  int GenerateNewPkgFile(const std::string& description, const std::string& staging, bool& replace);
  int GenerateNewBinaryInfoFile(const std::string& description, const std::string& staging,
                                bool& replace);

  // ---- Root-file discovery
  bool IsRootFilesPatchingNeeded(const tRetrievalSide& side);
  int getRootFilesPatchingCU(const tRetrievalSide& side);
  int getFolderLocationInCache(int osId, FullVersion& version, int directoryType,
                               std::string& path);
  int getFileLocationInCache(int osId, FullVersion& version, int fileType, std::string& path);
  tRootFilesMap& GetRootFiles() { return m_rootFiles; }

  // How long root-file patching waits for a busy root-file mutex (host ms).
  static void SetRootFileLockWaitMs(int64_t ms);

  // ---- The kinds' operations
  virtual int preCheckFilesNeeded(const tRetrievalSide& side, std::vector<tListedFile>& files,
                                  IMediaAccess* media) = 0;
  virtual int getLocalCheckType() = 0;
  // Whether the check names a pending file by its listed name rather than
  // its listed path (the name buildPathNameForCheck gives).
  virtual bool namesFilesByListedName() const { return false; }
  virtual void buildPathNameForCheck(std::string& previousPath, std::string& currentPath,
                                     std::string& name, const std::string& previousRoot,
                                     const std::string& previousMRRoot,
                                     const std::string& currentRoot, const std::string& path,
                                     const std::string& relativeName) = 0;
  virtual int buildPathNameForRetrieval(const std::string& sourceRoot,
                                        const std::string& currentRoot, const std::string& name,
                                        int osId, std::string& source,
                                        std::string& destination) = 0;
  // Readies the current root before the get phase; nothing to do by default.
  virtual int prepareBeforeGetFiles(std::string& /*currentRoot*/) { return 0; }

  // Task bookkeeping, used by the task functions.
  void TaskStarted();
  void TaskEnded();
  // Hands one task record to the check-file pool, which runs the tasks of
  // both phases; what ("check" or "get") and path name the task in the log.
  // 0 when the pool took it; otherwise the pool's refusal, the record deleted
  // and the task no longer counted.
  int DispatchTask(void* (*task)(void*), std::unique_ptr<tParamsBase> params, const char* tag,
                   const char* what, const std::string& path);
  void CountTolerated() { m_tolerated.fetch_add(1); }
  // True for the first failed fetch of this engine only: workers fail at the
  // same time, and the job reports one of them.
  bool FirstFetchFailure() { return !m_fetchFailureSeen.exchange(true); }

  // Files one side leaves to another side's fetch (their name was already
  // pending), and the names the get phase brought (or, copying, tolerated as
  // missing) that a side of the job left to another. A side is complete only
  // when every file it left to another side was brought. Every side's check
  // ends before the first get starts, so a brought name that no side left to
  // another is never asked about.
  void RecordSharedName(int osId, const std::string& name);
  void RecordFetchedName(const std::string& name);
  std::set<std::string> SharedNames(int osId);
  bool WasFetched(const std::string& name);

 protected:
  // Folders (directory types) and files (file types) of the download center
  // and of the current cache at this level, for an OS folder name (files: a
  // name, "" when the type has none); "" when the layout has none.
  std::string CenterFolder(int type, const std::string& osName) const;
  std::string LocalFolder(int type, const std::string& osName) const;
  std::string CenterFile(int type, const std::string& name) const;
  std::string LocalFile(int type, const std::string& name) const;
  // Appends the records of listed to files, leaving out (and logging under
  // tag) each whose relative path would leave its root; source names the
  // downloaded list they came from. 0, or kRetrErrUnsafePath when an entry
  // was left out: a list with such an entry fails its side. The records are
  // moved out of listed.
  int AppendSafeFiles(std::vector<UpdatePatches::BinaryV11>&& listed,
                      std::vector<tListedFile>& files, const char* tag, const char* source);
  // The same check for the files already appended to files from position
  // from on: each unsafe one is logged and left out, the others keep their
  // order.
  int LeaveOutUnsafeFiles(std::vector<tListedFile>& files, size_t from, const char* tag,
                          const char* source);
  // Lends a media access from the get-file pool: 0 with media set, or the
  // code (logged under tag) when none can be had.
  int BorrowMediaAccess(const char* tag, MediaLease& media);
  // Fetches the update installer beside the OS's update folders (download
  // center folder of remoteType, local folder of type 3) and unpacks it
  // there as kind does; see FetchAndExtractInstaller.
  int GetInstallerBesideUpdates(const std::string& baseFolder, IMediaAccess& media, int osId,
                                int remoteType, InstallerKind kind);

  // Status writes and reads shared between the tasks of a side.
  static void StoreStatus(int* status, int value) {
    __atomic_store_n(status, value, __ATOMIC_SEQ_CST);
  }
  static int LoadStatus(const int* status) { return __atomic_load_n(status, __ATOMIC_SEQ_CST); }
  static void SetModified(bool* flag) { __atomic_store_n(flag, true, __ATOMIC_SEQ_CST); }

  // Reports the job error once per job (killed, disk space in the check, disk
  // full in the get phase): true when this call reported it.
  friend void* getFileChecksum(void*);
  friend void* checkFilesOfList(void*);
  friend void* doFileRetrieval(void*);
  friend int doFileCopyIfNeeded(int, const std::string&, const std::string&, const std::string&,
                                uint64_t, IPatchEvent&, bool&, tSyncBigInteger&, bool&,
                                tJobOnceFlags*, const CacheRootHold&);

  FullVersion m_version;
  std::set<tRetrievalSide> m_sides;
  IPatchJobObject* m_jobObject;
  IPatchDataManager* m_dataManager;
  IPatchEvent* m_events;
  IFilesDependencyBuilder* m_dependencyBuilder;
  IPatchThreadPool* m_checkPool;
  IPatchThreadPool* m_getPool;
  tFolderStructWrapper m_readers;  // the readers in use, held by m_ownReaders
  std::vector<std::unique_ptr<KWInstallCommonUtils::IFolderStruct>> m_ownReaders;
  CPolicyProvider* m_policy;
  tRootFilesMap m_rootFiles;
  std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*> m_additionalSides;
  std::shared_ptr<tJobOnceFlags> m_flags;
  // The cache root the current local cache lies in: every folder the engine
  // makes, writes into, renames in or removes from below it is reached from
  // it (installcommon/CacheFolder.h: a link inside followed, one leading out
  // refused).
  std::string m_cacheRoot;
  // The root the retrieval works below (Root): the one the job holds and
  // lends through the data manager (IPatchDataManager::HeldSWCacheRoot),
  // set once when the retrieval is made. Null when none was lent.
  const kwfolder::Folder* m_heldRoot = nullptr;
  // The installer cache each side chose, by OS id, as it was reached there:
  // set before the side's check tasks start, read by them.
  mutable std::mutex m_installerCachesLock;
  std::map<int, std::shared_ptr<const kwfolder::Folder>> m_installerCaches;

  // The cache root as the job lends it for the retrieval's length, never
  // looked up by its name. Not lent: nothing is held (a root not there),
  // and every folder below it is missing. Every folder below the root is
  // reached from it, so the retrieval goes on below the root that stood at
  // its name when the job took hold of it.
  CacheRootHold Root() const;
  // The root the checks of the side osId read below: Root(), also reading
  // from the installer cache that side chose as its previous level
  // (GetInstallerCacheRoot), held where it was chosen.
  CacheRootHold RootFor(int osId) const;

  // The cache folder folder (made when missing with create) reached below
  // the root the retrieval holds (Root); a root not there is a missing
  // folder (or, with create and a root that cannot be made, its error).
  CacheFolder ReachCacheFolder(const std::string& folder, bool create, const char* tag) const;

 private:
  // The cache folder (folder) or file of a type for the OS and version, found
  // through a media access lent by the get-file pool; failures logged under tag.
  int locateWithBorrowedMedia(const char* tag, int osId, FullVersion& version, int type,
                              bool folder, std::string& path);
  // Puts one file's get parameters into batch (made when there is none) and
  // hands batch out (DispatchGetBatch) once it holds batchFiles files; 0 or
  // the code that stops the get phase, failures logged under tag.
  int addToGetBatch(std::unique_ptr<tGetBatchParams>& batch, std::unique_ptr<tGetFileParams> params,
                    size_t batchFiles, const char* tag);

  struct tMediaDescription;
  // Root-file patching. Each step logs its failure and returns its code;
  // failRootFilesPatching reports the job error once and removes staging.
  int failRootFilesPatching(int code, const std::string& staging);
  // Makes the job's and side's own staging folder.
  int makeRootFilesStaging(const tRetrievalSide& side, std::string& staging);
  // Stages every root file, each under its machine-wide named mutex.
  int stageRootFiles(const tRetrievalSide& side, bool isUnix, const std::string& staging,
                     const std::string& baseFolder);
  // Copies or unpacks one root file into staging and records its checksum.
  int stageRootFile(const std::string& name, tRootInstallFileDetail& detail, bool isUnix,
                    const std::string& staging, const std::string& baseFolder);
  // Finds the side's package description file and stages its rewrite.
  int stageMediaDescription(const tRetrievalSide& side, bool isUnix, const std::string& staging,
                            tMediaDescription& files);
  // Puts the staged root files (and description, when it changed) into the
  // media folder as one change.
  int placeRootFiles(const std::string& staging, const tMediaDescription& files);
  // The staging folder of the patching in progress: made, written into and
  // removed through its handle and its parent's, reached below the install
  // home (null when none is open).
  std::shared_ptr<tStagingFolder> m_staging;

  std::mutex m_taskMutex;
  std::condition_variable m_taskDone;
  uint64_t m_tasksRunning = 0;
  std::atomic<uint64_t> m_tolerated{0};
  std::atomic<bool> m_fetchFailureSeen{false};
  std::mutex m_sharedMutex;
  std::map<int, std::set<std::string>> m_sharedNames;  // by OS id
  std::set<std::string> m_fetchedNames;
};

// The folder held that path lies below, by whole components as the folder
// is named (the outside folder the root also reads from, CacheRootHold::
// AlsoReading, before the root itself), with relative set to the part below
// it; null for a path below neither (a previous level elsewhere), or when
// nothing is held.
const kwfolder::Folder* HeldFolderOf(const CacheRootHold& root, const std::string& path,
                                     std::string& relative);

// Opens the file path with open(2)'s flags, to read: below a folder held
// (HeldFolderOf), through it (Folder::OpenFile from that folder: a link
// inside its root followed, one leading out refused), so that a folder
// renamed away is read where it stands and never at its name. A path named
// below neither is reached from the root held (one that leads out of it
// refused); below a root not lent, nothing is there (the hold's failure).
CTqError OpenToRead(const CacheRootHold& root, const std::string& path, int flags, kwio::KwFd& out);

// The status of the file path (a link followed, as stat(2) follows it),
// reached as OpenToRead reaches it, without reading it: success, or what
// the look met.
CTqError LookBelowRoot(const CacheRootHold& root, const std::string& path, struct stat& st);

// The CRC-32 of the file path, as CPatchInstallCommon::CalculateCRC takes
// it (its lines, its codes), opened as OpenToRead opens it.
int CalculateCRCBelowRoot(bool standard, const CacheRootHold& root, const std::string& path,
                          unsigned long& crc, IPatchEvent& events);

// CPatchInstallCommon::IsFolderExisted (its lines) for a folder looked at
// as LookBelowRoot looks.
bool IsFolderBelow(const CacheRootHold& root, const std::string& path);

// The check task and the get task (arguments: tChecksumParams, tGetBatchParams).
void* getFileChecksum(void* arg);
// A check task of a side's list (argument: tCheckListParams): checks the
// side's files one after the other, taking the next one left, as
// getFileChecksum checks one.
void* checkFilesOfList(void* arg);
void* doFileRetrieval(void* arg);
// Compares source with the published checksum and copies it to destination
// when it matches (see the engine's check phase). flags may be null. The
// destination's folder is reached below root, the cache root as its owner
// holds it, and a source below root is read through it (OpenToRead).
int doFileCopyIfNeeded(int osId, const std::string& source, const std::string& destination,
                       const std::string& name, uint64_t checksum, IPatchEvent& events,
                       bool& needDownload, tSyncBigInteger& freeSpace, bool& modified,
                       tJobOnceFlags* flags, const CacheRootHold& root);

// Records that the job was stopped (event 0x44000061), once per job.
void ReportJobKilled(tJobOnceFlags* flags, IPatchEvent& events, const char* tag, const char* line);

// Discovery helpers (walk callback and the per-update collector).
int AddRootPackagesFilesIfNeeded(const std::string& updateFolder, FullVersion& version,
                                 tRootFilesMap& rootFiles, bool isUnix);
// The same for the update folder reached (update; reached, the error of its
// reach), updateFolder its path: its install map and its description read
// from that folder, never by their paths; the lines as the path form's.
int AddRootPackagesFilesIn(const CTqError& reached, const kwfolder::Folder& update,
                           const std::string& updateFolder, FullVersion& version,
                           tRootFilesMap& rootFiles, bool isUnix);
CTqError rootPackagesMatch(const char* parent, const char* name, bool isFolder, void* context);

}  // namespace nPatchDownload
