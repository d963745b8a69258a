// Retrieval engine: the get phase.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>

#include "nPatchDownload/CComponentsRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqFile.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwClock.h"
#include "platform/KwMakeUnique.h"

namespace nPatchDownload {

namespace {

// A missing source in a copy job (Windows "invalid handle", the code the media
// access gives for a source file that is not there) is tolerated; any other
// failure, access denied included, fails the side.
constexpr uint32_t kWin32SourceMissing = 6;

// How long the dispatcher waits for a free media access (host time).
constexpr int64_t kMediaWaitLimitMs = 30LL * 60 * 1000;
constexpr int64_t kMediaWaitLogMs = 30LL * 1000;

// The most files a get task fetches through one lent media access.
constexpr size_t kGetBatchMostFiles = 16;

// Whether path is a regular file, and then its size; one look, below the
// cache root through the root held (LookBelowRoot).
bool IsRegularFile(const CacheRootHold& root, const std::string& path, uint64_t& size) {
  struct stat st;
  if (LookBelowRoot(root, path, st).IsError() || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

void ReportFetchFailure(CComponentsRetrieval& engine, IPatchEvent& events,
                        const std::string& source, const std::string& destination) {
  if (!engine.FirstFetchFailure() || events.IsSpecificErrorSet()) return;
  tErrorDetailsQueue details;
  details.push(tErrorDetails(tErrorDetails::kText, &source));
  details.push(tErrorDetails(tErrorDetails::kText, &destination));
  events.SetSpecificError(kEvtFetchFailed, static_cast<KWJobStatus>(2), &details);
}

// The most bytes a fetched file may have for the free space left (KB) to
// stay at or above the floor; 0 when the figure sets no practical bound.
uint64_t FreeSpaceBound(uint64_t leftKB) {
  if (leftKB < kFreeSpaceFloorKB) return 1;  // nothing passes the floor test
  const uint64_t roomKB = leftKB - kFreeSpaceFloorKB;
  if (roomKB >= (UINT64_MAX >> 10) - 1) return 0;
  return (roomKB << 10) + 1023;
}

}  // namespace

int CComponentsRetrieval::GetComponentFiles(
    const tRetrievalSide& side, const std::string& baseFolder, tSyncBigInteger& freeSpace,
    const std::vector<uint32_t>& pending, const std::vector<tListedFile>& files,
    tSyncBigInteger& retrieved, tSyncBigInteger& fileCount, tSyncBigInteger& byteCount,
    const std::map<tRetrievalSide, tRetrievalEntry>& packages,
    const std::map<tRetrievalSide, tRetrievalEntry>& cuPacks, int& status, bool copy) {
  const char* tag = "GetComponentFiles";
  if (pending.empty()) {
    m_events->DebugLvl(tag, 10, "Input files list is empty, skip packages files download..");
    return 0;
  }
  const std::string sourceRoot = m_policy->GetSourcePathByOSId(side.osId);
  if (sourceRoot.empty() && !m_policy->IsCopy()) {
    m_events->Debug(tag, "Failed to get source DVD root for OS Id [%d]", side.osId);
    return kRetrErrMissing;
  }
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  std::string currentRoot = LocalFolder(2, osName);
  if (currentRoot.empty() && !m_policy->IsCopy()) {
    m_events->Debug(tag, "Failed to get current local file root");
    return kRetrErrNoFolder;
  }
  return startGetTaskUsingTP(side.osId, sourceRoot, currentRoot, baseFolder, freeSpace, status,
                             pending, files, fileCount, byteCount, retrieved, packages, cuPacks,
                             copy);
}

int CComponentsRetrieval::startGetTaskUsingTP(
    int32_t sideOsId, const std::string& sourceRoot, const std::string& currentRoot,
    const std::string& baseFolder, tSyncBigInteger& freeSpace, int& status,
    const std::vector<uint32_t>& pending, const std::vector<tListedFile>& files,
    tSyncBigInteger& fileCount, tSyncBigInteger& byteCount, tSyncBigInteger& retrieved,
    const std::map<tRetrievalSide, tRetrievalEntry>& packages,
    const std::map<tRetrievalSide, tRetrievalEntry>& cuPacks, bool copy) {
  const char* tag = "startGetTaskUsingTP";
  if (pending.empty()) {
    m_events->DebugLvl(tag, 2, "Input files list is empty, no need to do anything.");
    return 0;
  }
  if (!m_getPool->IsInitialized()) {
    m_events->DebugLvl(tag, 2, "Input thread pool is not initialized..");
    return kRetrErrNotInitialized;
  }
  std::string root = currentRoot;
  int result = prepareBeforeGetFiles(root);
  if (result != 0) return result;

  // Files go to the tasks in batches: one media access lent and one task
  // handed to the pool per batch, not per file. A batch is small against a
  // task's share of the list, so that the tasks end close together.
  const size_t batchFiles =
      std::min<size_t>(kGetBatchMostFiles, std::max<size_t>(1, pending.size() / 64));
  std::unique_ptr<tGetBatchParams> batch;
  const bool byListedName = namesFilesByListedName();
  for (const uint32_t position : pending) {
    if (m_jobObject->CheckQuitFlag()) {
      ReportJobKilled(m_flags.get(), *m_events, tag, "Interrupt signal received from JM.");
      result = kRetrErrJobKilled;
      break;
    }
    if (position >= files.size()) {
      m_events->Debug(tag, "Pending file [%u] is not in the list of [%llu] files", position,
                      static_cast<unsigned long long>(files.size()));
      StoreStatus(&status, kRetrErrInvalid);
      continue;
    }
    const tListedFile& file = files[position];
    const std::string name = SlashPath(PendingName(file, byListedName));
    std::unique_ptr<tGetFileParams> params = kw::MakeUniqueNoThrow<tGetFileParams>();
    if (!params) {
      m_events->Debug(tag, "Failed to allocate memory");
      return kRetrErrMemory;
    }
    const int osId = sideOsId;
    int built = buildPathNameForRetrieval(sourceRoot, root, name, osId, params->source,
                                          params->destination);
    if (built != 0) {
      // A file whose paths cannot be built is not fetched; the side fails.
      m_events->Debug(tag, "Cannot build the paths to get file [%s], error [%d]", name.c_str(),
                      built);
      StoreStatus(&status, built);
      continue;
    }
    params->baseFolder = baseFolder;
    params->status = &status;
    params->events = m_events;
    params->engine = this;
    params->jobObject = m_jobObject;
    params->flags = m_flags;
    params->retrieved = std::make_unique<tSyncBigInteger>(retrieved.mutex, retrieved.data);
    params->fileCount = std::make_unique<tSyncBigInteger>(fileCount.mutex, fileCount.data);
    params->byteCount = std::make_unique<tSyncBigInteger>(byteCount.mutex, byteCount.data);
    params->freeSpace = std::make_unique<tSyncBigInteger>(freeSpace.mutex, freeSpace.data);
    params->packages = &packages;
    params->cuPacks = &cuPacks;
    params->copy = copy;
    params->osId = osId;
    params->checksumText = file.getChecksum();
    params->name = name;

    const int queued = addToGetBatch(batch, std::move(params), batchFiles, tag);
    if (queued != 0) return queued;
  }
  // The files of a phase stopped by the quit are not handed out.
  if (batch && result == 0) {
    const int dispatched = DispatchGetBatch(std::move(batch), tag);
    if (dispatched != 0) return dispatched;
  }
  m_events->DebugLvl(tag, 10, "Completed starting TP to get all input list");
  return result;
}

int CComponentsRetrieval::addToGetBatch(std::unique_ptr<tGetBatchParams>& batch,
                                        std::unique_ptr<tGetFileParams> params, size_t batchFiles,
                                        const char* tag) {
  if (!batch) {
    batch = kw::MakeUniqueNoThrow<tGetBatchParams>();
    if (!batch) {
      m_events->Debug(tag, "Failed to allocate memory");
      return kRetrErrMemory;
    }
  }
  batch->files.push_back(std::move(params));
  if (batch->files.size() < batchFiles) return 0;
  const int dispatched = DispatchGetBatch(std::move(batch), tag);
  if (dispatched != 0) return dispatched;
  return 0;
}

int CComponentsRetrieval::LendMediaForGet(const char* tag, MediaLease& media) {
  // The pool wakes this thread when a task gives its media access back.
  int lend = m_getPool->GetAvailableMediaAccess(media);
  if (lend == 0) return 0;
  const int64_t start = kwclock::NowMs();
  int64_t nextLog = kMediaWaitLogMs;
  for (;;) {
    const int64_t waited = kwclock::NowMs() - start;
    if (waited >= nextLog) {
      m_events->DebugLvl(tag, 10, "Waiting for available media access resource for [%llu] seconds",
                         static_cast<unsigned long long>(waited / 1000));
      nextLog += kMediaWaitLogMs;
    }
    if (waited >= kMediaWaitLimitMs) break;
    lend = m_getPool->WaitForMediaAccess(media, std::min(nextLog, kMediaWaitLimitMs) - waited);
    if (lend == 0) return 0;
  }
  m_events->Debug(tag, "Failed to get available media access resource in [%llu] seconds.",
                  static_cast<unsigned long long>(kMediaWaitLimitMs / 1000));
  return lend;
}

int CComponentsRetrieval::DispatchGetBatch(std::unique_ptr<tGetBatchParams> batch,
                                           const char* tag) {
  const int lend = LendMediaForGet(tag, batch->media);
  if (lend != 0) return lend;
  batch->engine = this;
  const std::string first = batch->files.front()->name;
  // A batch the pool did not take is destroyed, and its lease gives the media back.
  return DispatchTask(doFileRetrieval, std::move(batch), tag, "get", first);
}

namespace {

typedef CComponentsRetrieval::tGetFileParams tGetFileParams;
typedef CComponentsRetrieval::tGetBatchParams tGetBatchParams;

const char* const kGetTaskTag = "doFileRetrieval";

// Whether a get task's record carries everything the task uses.
bool GetParamsComplete(const tGetFileParams& params) {
  return params.media != nullptr && params.events != nullptr && params.retrieved != nullptr &&
         params.engine != nullptr && params.lease != nullptr && params.fileCount != nullptr &&
         params.byteCount != nullptr && params.freeSpace != nullptr && params.packages != nullptr &&
         params.cuPacks != nullptr && params.jobObject != nullptr && params.status != nullptr;
}

// Sets the status of the task's side, shared with the side's other tasks.
void StoreGetStatus(const tGetFileParams& params, int value) {
  __atomic_store_n(params.status, value, __ATOMIC_SEQ_CST);
}

// Records the job's quit for the task's side.
void FailGetOnQuit(tGetFileParams& params) {
  ReportJobKilled(params.flags.get(), *params.events, kGetTaskTag,
                  "Interrupt signal received from JM, cancelling checking files");
  StoreGetStatus(params, kRetrErrJobKilled);
}

// Logs that the lock guarding what (a text of the form "the lock for ...")
// could not be taken.
void LogLockFailure(IPatchEvent& events, const char* what, const std::system_error& e) {
  events.Debug(kGetTaskTag, "Exception [%d:%s] caught when trying to acquire %s", e.code().value(),
               e.what(), what);
}

// Logs that the free-space lock could not be taken.
void LogFreeSpaceLockFailure(IPatchEvent& events, const std::system_error& e) {
  LogLockFailure(events, "the lock for free space", e);
}

// Makes change under mutex. A lock that cannot be taken is logged as the
// lock for what, the change is not made and the result is false: the task
// then ends.
template <class Change>
bool ChangeUnderLock(std::mutex& mutex, IPatchEvent& events, const char* what, Change change) {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    change();
  } catch (const std::system_error& e) {
    LogLockFailure(events, what, e);
    return false;
  }
  return true;
}

// Fails the side on the free-space floor reached and reports it (once per
// job); the caller holds the free-space lock.
void ReportDiskFull(tGetFileParams& params, uint64_t left) {
  StoreGetStatus(params, kRetrErrDiskFull);
  if (params.flags && params.flags->diskFull.exchange(true)) return;
  tErrorDetailsQueue details;
  int64_t floor = static_cast<int64_t>(kFreeSpaceFloorKB);
  int64_t have = static_cast<int64_t>(left);
  details.push(tErrorDetails(tErrorDetails::kText, &params.destination));
  details.push(tErrorDetails(tErrorDetails::kInt64, &floor));
  details.push(tErrorDetails(tErrorDetails::kInt64, &have));
  params.events->SetSpecificError(kEvtDiskSpace, static_cast<KWJobStatus>(2), &details);
  params.events->Debug(
      kGetTaskTag,
      "Not enough disk space left. Current space left is [%llu]KB but requires [%llu]KB",
      static_cast<unsigned long long>(left), static_cast<unsigned long long>(kFreeSpaceFloorKB));
}

// The free space a get task's fetch takes while its bytes arrive. The
// figure the fetches of a phase share goes down, before each piece of a body
// is written, by the KB (bytes shifted right by 10, as a fetched file's size
// is counted) that the bytes so far reach, and a piece that would take it
// below the floor stops the fetch: the fetches of a phase, however many run
// at once and however long their bodies, never take the disk below the floor
// together. What a failed fetch took goes back (its partial file is gone); a
// fetched file's charge is settled to its size when it is taken.
class ArrivingCharge {
 public:
  ArrivingCharge(tSyncBigInteger& freeSpace, IPatchEvent& events)
      : m_free(freeSpace), m_events(events) {}
  ArrivingCharge(const ArrivingCharge&) = delete;
  ArrivingCharge& operator=(const ArrivingCharge&) = delete;

  // Takes the room of bytes more; false when it would cross the floor (or
  // the lock could not be taken): nothing is taken then.
  bool Take(uint64_t bytes) {
    const uint64_t total = m_bytes + bytes;
    const uint64_t kb = total >> 10;
    try {
      std::lock_guard<std::mutex> lock(m_free.mutex);
      const uint64_t more = kb - m_kb;
      uint64_t& left = m_free.data;
      if (more > left || left - more < kFreeSpaceFloorKB) return false;
      left -= more;
    } catch (const std::system_error& e) {
      LogFreeSpaceLockFailure(m_events, e);
      return false;
    }
    m_kb = kb;
    m_bytes = total;
    return true;
  }
  // KB taken so far; the caller holds the free-space lock to settle them.
  uint64_t TakenKB() const { return m_kb; }
  void Settled() {
    m_kb = 0;
    m_bytes = 0;
  }
  // Gives back all that was taken.
  void GiveBack() {
    if (m_kb == 0) return;
    try {
      std::lock_guard<std::mutex> lock(m_free.mutex);
      m_free.data += m_kb;
    } catch (const std::system_error& e) {
      LogFreeSpaceLockFailure(m_events, e);
      return;
    }
    Settled();
  }

 private:
  tSyncBigInteger& m_free;
  IPatchEvent& m_events;
  uint64_t m_bytes = 0;
  uint64_t m_kb = 0;
};

// The check the media access makes on the bytes of the file: the published
// checksum, when there is one, the most bytes the free space lets in, and
// for a checksum companion (".description") the form and bound of one
// checksum text.
// False when the free-space lock could not be taken.
bool BuildFetchCheck(tGetFileParams& params, ArrivingCharge& charge, tFetchCheck& check) {
  check.checksum = ParseChecksumText(params.checksumText);
  check.verify = check.checksum != 0;
  check.companion = IsCompanionName(params.name);
  check.takeRoom = [&charge](uint64_t bytes) { return charge.Take(bytes); };
  try {
    std::lock_guard<std::mutex> lock(params.freeSpace->mutex);
    check.maxBytes = FreeSpaceBound(params.freeSpace->data);
  } catch (const std::system_error& e) {
    LogFreeSpaceLockFailure(*params.events, e);
    return false;
  }
  return true;
}

// Fetches the file through the task's media access and, after the last file
// of the task's batch, hands the access back at once, so that the dispatcher
// lends it for the next batch while this task records the file. The CRC of a
// rejected file is left in fetchedCrc; the size of a file put in place in
// size, when the media access kept it.
int FetchAndHandBackMedia(tGetFileParams& params, bool mediaPath, const tFetchCheck& check,
                          uint32_t& fetchedCrc, std::optional<uint64_t>& size) {
  int result = params.media->GetFile(params.source, params.destination, mediaPath, check);
  if (result == kMediaErrChecksum) params.media->GetLastFileCrc(fetchedCrc);
  uint64_t written = 0;
  if (result == 0 && params.media->GetLastFileSize(written)) size = written;
  if (params.handBack) {
    params.lease->GiveBack();
    params.media = nullptr;
  }
  return result;
}

// Counts the file among the side's retrieved files; a side that left the
// file to this fetch learns that it came. lockName names the count's lock in
// the line of a lock that cannot be taken.
void RecordRetrieved(tGetFileParams& params, const char* lockName) {
  params.engine->RecordFetchedName(params.name);
  ChangeUnderLock(params.retrieved->mutex, *params.events, lockName,
                  [&] { ++params.retrieved->data; });
}

// Takes the size of a fetched file off the free space, in place of what its
// bytes took as they arrived (charge); false (side failed) when that would
// cross the floor or the lock could not be taken.
bool ChargeFreeSpace(tGetFileParams& params, uint64_t size, ArrivingCharge& charge) {
  IPatchEvent& events = *params.events;
  const uint64_t sizeKB = size >> 10;
  try {
    std::lock_guard<std::mutex> lock(params.freeSpace->mutex);
    uint64_t& left = params.freeSpace->data;
    left += charge.TakenKB();  // the figure as it would be without this file
    charge.Settled();
    events.DebugLvl(kGetTaskTag, 8, "Free space left [%llu]KB, current file size is [%llu]KB",
                    static_cast<unsigned long long>(left), static_cast<unsigned long long>(sizeKB));
    if (sizeKB > left || left - sizeKB < kFreeSpaceFloorKB) {
      ReportDiskFull(params, left);
      return false;
    }
    left -= sizeKB;
  } catch (const std::system_error& e) {
    LogFreeSpaceLockFailure(events, e);
    return false;
  }
  return true;
}

// Takes a fetched file into the side: charges its size (written: as the media
// access wrote it; else the file is looked at), unpacks it where its kind
// asks for that, counts it and lists it as retrieved.
void TakeFetchedFile(tGetFileParams& params, const tFetchCheck& check,
                     const std::optional<uint64_t>& written, ArrivingCharge& charge) {
  IPatchEvent& events = *params.events;
  uint64_t size = written.value_or(0);
  if (written || IsRegularFile(params.HeldRoot(), params.destination, size)) {
    if (!check.verify)
      events.DebugLvl(kGetTaskTag, 2, "No checksum published for [%s], file taken unverified",
                      params.source.c_str());
    if (!ChargeFreeSpace(params, size, charge)) return;
  } else {
    events.Debug(kGetTaskTag, "File [%s] is not a regular file, continuing",
                 params.destination.c_str());
  }
  int extracted = params.engine->ExtractFilesIfNeeded(
      params.baseFolder, params.destination, params.packages, params.cuPacks,
      static_cast<eUpdatesType>(params.updatesType));
  if (extracted != 0) {
    StoreGetStatus(params, extracted);
    return;
  }
  if (!ChangeUnderLock(params.fileCount->mutex, events, "the lock for incrementing files count",
                       [&] { params.fileCount->data += 1; }) ||
      !ChangeUnderLock(params.byteCount->mutex, events, "the lock for incrementing bytes",
                       [&] { params.byteCount->data += size; }))
    return;
  RecordRetrieved(params, "the lock for success files list");
}

// Fails the side on a fetched file whose checksum differs from the published
// one; the media access removed what arrived, an older file stays as it was.
void RejectChecksumMismatch(tGetFileParams& params, const tFetchCheck& check, uint32_t fetchedCrc) {
  params.events->Debug(
      kGetTaskTag,
      "Checksum [%llu] of fetched file [%s] differs from [%llu] published for [%s], "
      "not taking it",
      static_cast<unsigned long long>(fetchedCrc), params.destination.c_str(),
      static_cast<unsigned long long>(check.checksum), params.source.c_str());
  StoreGetStatus(params, kRetrErrFetchedChecksum);
  ReportFetchFailure(*params.engine, *params.events, params.source, params.destination);
}

// A file stopped at the free-space guard fails the side as a file found too
// large after the fetch, without having been written.
void ReportStoppedTooLarge(tGetFileParams& params) {
  params.events->Debug(kGetTaskTag,
                       "File [%s] grew past the room the free space allows, stopped it",
                       params.source.c_str());
  try {
    std::lock_guard<std::mutex> lock(params.freeSpace->mutex);
    ReportDiskFull(params, params.freeSpace->data);
  } catch (const std::system_error& e) {
    LogFreeSpaceLockFailure(*params.events, e);
  }
}

// Copying, a source that is not there is tolerated: counted apart from the
// files obtained and listed as retrieved, the side stays complete. True when
// result was such a missing source.
bool TolerateMissingCopySource(tGetFileParams& params, int result) {
  if (!params.copy) return false;
  CTqError error =
      FXErrorUtil::ErrorHResult(FXCodeLocation(__FILE__, __func__, __LINE__), result, "Error");
  if (FXErrorUtil::GetWin32(error) != kWin32SourceMissing) return false;
  params.events->DebugLvl(kGetTaskTag, 8,
                          "Ignoring FILE_NOT_FOUND error for copy software for file [%s]",
                          params.source.c_str());
  params.engine->CountTolerated();
  RecordRetrieved(params, "the lock for adding to success list");
  return true;
}

// Fails the side on a fetch that failed otherwise; the first such failure of
// the engine is reported to the job.
void ReportFetchError(tGetFileParams& params, int result, bool mediaPath) {
  IPatchEvent& events = *params.events;
  if (mediaPath)
    events.Debug(kGetTaskTag, "Failed to copy file [%s] to [%s] with error code [0x%x]",
                 params.source.c_str(), params.destination.c_str(),
                 static_cast<unsigned int>(result));
  else
    events.Debug(kGetTaskTag, "Failed to get file [%s] to [%s] with error code [0x%x]",
                 params.source.c_str(), params.destination.c_str(),
                 static_cast<unsigned int>(result));
  StoreGetStatus(params, result);
  ReportFetchFailure(*params.engine, events, params.source, params.destination);
}

// The work of one get task on a complete record: fetch the file (verified
// against its published checksum and bounded by the free space) and take it,
// or settle the side's status by how the fetch failed.
void RetrieveOneFile(tGetFileParams& params) {
  if (params.jobObject->CheckQuitFlag()) {
    FailGetOnQuit(params);
    return;
  }
  if (__atomic_load_n(params.status, __ATOMIC_SEQ_CST) != 0) return;

  CPolicyProvider& policy = params.engine->GetPolicyProvider();
  const bool mediaPath = policy.IsCopy() && !policy.IsDVDRootEmpty();
  // The file must be what the download center published: the media access
  // compares the CRC of the bytes before they replace anything, and stops a
  // file that would take the cache below the free-space floor. A file without
  // a published checksum cannot be verified and is taken as it came.
  ArrivingCharge charge(*params.freeSpace, *params.events);
  tFetchCheck check;
  if (!BuildFetchCheck(params, charge, check)) return;
  uint32_t fetchedCrc = 0;
  std::optional<uint64_t> written;
  const int result = FetchAndHandBackMedia(params, mediaPath, check, fetchedCrc, written);
  if (result == 0) {
    TakeFetchedFile(params, check, written, charge);
    return;
  }
  // Nothing of a failed fetch stays: the room its bytes took goes back.
  charge.GiveBack();
  if (result == kMediaErrChecksum) {
    RejectChecksumMismatch(params, check, fetchedCrc);
    return;
  }
  if (result == kMediaErrTooLarge) {
    ReportStoppedTooLarge(params);
    return;
  }
  if (TolerateMissingCopySource(params, result)) return;
  // A fetch cut short by the job's quit is the quit, not a fetch failure.
  if (result == kMediaErrCancelled || params.jobObject->CheckQuitFlag()) {
    FailGetOnQuit(params);
    return;
  }
  ReportFetchError(params, result, mediaPath);
}

}  // namespace

void* doFileRetrieval(void* arg) {
  // The task owns its record (handed over by DispatchTask).
  std::unique_ptr<tGetBatchParams> batch(static_cast<tGetBatchParams*>(arg));
  if (batch == nullptr) return nullptr;
  CComponentsRetrieval* engine = batch->engine;
  for (size_t i = 0; i < batch->files.size(); ++i) {
    tGetFileParams& params = *batch->files[i];
    params.media = batch->media.get();
    params.lease = &batch->media;
    params.handBack = i + 1 == batch->files.size();
    if (!GetParamsComplete(params)) {
      EvDebug log(nullptr);
      log.Debug(kGetTaskTag, "Input param to get file cannot be empty.");
    } else {
      RetrieveOneFile(params);
    }
    batch->files[i].reset();
  }
  // A batch whose last file was not fetched still holds its media access.
  batch->media.GiveBack();
  batch.reset();
  if (engine) engine->TaskEnded();
  return nullptr;
}

}  // namespace nPatchDownload
