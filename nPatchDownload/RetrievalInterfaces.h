// Interfaces of the component retrieval framework: the running job, the
// file-dependency builder, one retrieval kind for one version, and the
// mutex-and-data pairs through which the download job shares lists and
// counters with the engine's tasks.
//
// Every interface here is abstract without data, its first virtual operation
// a virtual destructor, every other operation pure. The pool is in
// CPatchThreadPool.h, the data manager in IPatchDataManager.h, media access in
// platform/IMediaAccess.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "installcommon/RetrievalRecords.h"
#include "platform/KwFolder.h"
#include "platform/KwMessages.h"

namespace KWInstallCommonUtils {
class IFolderStruct;
}

namespace nPatchDownload {

class IMediaAccess;
class IPatchEvent;
class tRetrievalEntry;  // outcome of one side

typedef std::map<tRetrievalSide, tRetrievalEntry> tRetrievalEntryMap;

// Kind of an update file ("updates type" field of a file record); 0: none.
enum eUpdatesType : int32_t { kUpdatesTypeNone = 0 };

// The pending files of a side, as positions in its full list, and the mutex
// that guards them (both owned by the job).
struct tSyncPendingList {
  tSyncPendingList(std::mutex& m, std::vector<uint32_t>& d) : mutex(m), data(d) {}
  std::mutex& mutex;
  std::vector<uint32_t>& data;
};

// A number (free space in KB, a file or byte counter) and its mutex.
struct tSyncBigInteger {
  tSyncBigInteger(std::mutex& m, uint64_t& d) : mutex(m), data(d) {}
  std::mutex& mutex;
  uint64_t& data;
};

// A set of file names and its mutex.
struct tSyncStringSet {
  tSyncStringSet(std::mutex& m, std::set<std::string>& d) : mutex(m), data(d) {}
  std::mutex& mutex;
  std::set<std::string>& data;
};

// The running job as the retrieval code sees it.
class IPatchJobObject {
 public:
  virtual ~IPatchJobObject() {}
  virtual void AddFilesDownloaded(uint32_t count) = 0;
  virtual int SendUpdateToJM() = 0;
  virtual void SetTotalFilesToDownload(uint64_t count) = 0;
  virtual void AddSizeOfFilesDownloaded(int64_t bytes) = 0;
  virtual int SetPendingCause(int cause) = 0;
  virtual IPatchJobObject& operator<<(const std::string& text) = 0;
  virtual IPatchJobObject& operator<<(int value) = 0;
  // True when the job must stop.
  virtual bool CheckQuitFlag() = 0;
  virtual uint64_t GetJobId() = 0;
};

// The file list of a side's packages on an OS, dependencies included.
class IFilesDependencyBuilder {
 public:
  virtual ~IFilesDependencyBuilder() {}
  // 0, or a failure code; computed entries are appended to files (as listed
  // files: a side may list every file of its OS), dependency packages to
  // packageIds.
  virtual int ComputeFilesNeeded(std::string mediaRoot, int32_t osId, int32_t binarySetId,
                                 uint64_t jobId, std::vector<uint32_t>& packageIds,
                                 std::vector<tListedFile>& files) = 0;
  // The same for the media folder media, a folder its owner holds, named
  // mediaRoot in the lines: the descriptions and the files of the media are
  // read in that folder, never at mediaRoot (the retrieval's form).
  virtual int ComputeFilesNeeded(const kwfolder::Folder& media, const std::string& mediaRoot,
                                 int32_t osId, int32_t binarySetId, uint64_t jobId,
                                 std::vector<uint32_t>& packageIds,
                                 std::vector<tListedFile>& files) = 0;
  // Lets the descriptions that ComputeFilesNeeded(media, mediaRoot, osId,
  // ...) will read be read ahead while the job does other work, in media
  // (nothing by default).
  virtual void ReadDescriptionsAhead(const kwfolder::Folder& /*media*/,
                                     const std::string& /*mediaRoot*/, int32_t /*osId*/) {}
};

// One retrieval kind for one version. Results of the tasks that these
// operations dispatch are complete only after the check-file pool has been
// joined (IPatchThreadPool::JoinAll).
class IComponentsRetrieval {
 public:
  virtual ~IComponentsRetrieval() {}

  // Check phase for one side: dispatches one check task per file. processed
  // counts the files whose check ended; pending gets the positions in files
  // of those to fetch.
  virtual int ComputeFilesPendingDownload(const tRetrievalSide& side, tSyncPendingList& pending,
                                          tSyncBigInteger& processed,
                                          std::vector<tListedFile>& files,
                                          tSyncBigInteger& freeSpaceKB, bool& modified,
                                          tSyncStringSet& pendingNames, int& status) = 0;
  // Get phase for one side: dispatches one get task per pending file (pending:
  // positions in files, the side's full list).
  virtual int GetComponentFiles(const tRetrievalSide& side, const std::string& baseFolder,
                                tSyncBigInteger& freeSpaceKB, const std::vector<uint32_t>& pending,
                                const std::vector<tListedFile>& files, tSyncBigInteger& retrieved,
                                tSyncBigInteger& fileCounter, tSyncBigInteger& byteCounter,
                                const tRetrievalEntryMap& packagesOutcome,
                                const tRetrievalEntryMap& packsOutcome, int& status, bool copy) = 0;
  virtual int RetrieveSeedFiles(IMediaAccess& media, const std::string& first,
                                const std::string& second) = 0;
  virtual int DoCopyIfNeeded(int32_t osId, const std::string& previousPath,
                             const std::string& currentPath, const std::string& name,
                             uint64_t downloadCenterChecksum, tSyncBigInteger& freeSpaceKB,
                             bool& needDownload, bool& modified,
                             const std::set<int32_t>* packageIds) = 0;
  virtual int ExtractFilesIfNeeded(const std::string& baseFolder, const std::string& file,
                                   const tRetrievalEntryMap* packagesOutcome,
                                   const tRetrievalEntryMap* packsOutcome,
                                   eUpdatesType updatesType) = 0;
  virtual void GetRetrievalSides(std::set<tRetrievalSide>& sides) = 0;
  virtual int GetInstallerFiles(const std::string& baseFolder, IMediaAccess& media,
                                int32_t osId) = 0;
  // Lets the clean-up after the get phase start reading what it needs of the
  // cache while the check runs (nothing by default).
  virtual void StartCleanupListing(const tRetrievalSide& /*side*/) {}
  // Lets the check of the sides start reading the descriptions it will need
  // while the seed files are fetched (nothing by default).
  virtual void StartReadingDescriptionsAhead() {}
  virtual int RunPostGetFileOperations(tRetrievalSide side, tRetrievalEntryMap& outcome) = 0;
  virtual tFolderStructWrapper& GetFolderStructWrapper() = 0;
  virtual int PatchRootFiles(const tRetrievalSide& side) = 0;
  virtual void GetAdditionalSides(
      std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*>& sides) = 0;

  // Folder-structure readers (RetrievalFolderStructs.cpp): the seven
  // placeholders of a reader for a version and a root; a reader from such a
  // record (status 0 with the reader, else null and a code); the fetch of one
  // description file through a media access.
  static void fillInFolderStructParams(tFolderStructParam& params, const FullVersion& version,
                                       const std::string& xmlTemplate, const std::string& root,
                                       const std::string& separator);
  static std::unique_ptr<KWInstallCommonUtils::IFolderStruct> ConstructFolderStructObjects(
      tFolderStructParam& params, IPatchEvent& events, int& status);
  static int GetDVDInfoFile(IMediaAccess& media, const std::string& source,
                            const std::string& destination, IPatchEvent& events);
};

}  // namespace nPatchDownload
