// Retrieval engine: the get phase.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "KwPatchesCommon/nPatchDownload/CComponentsRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqFile.h"
#include "KwPatchesCommon/nPatchDownload/RetrievalPaths.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwClock.h"

namespace nPatchDownload {

namespace {

// A missing source in a copy job (Windows "invalid handle", the code the media
// access gives for a source file that is not there) is tolerated; any other
// failure, access denied included, fails the side.
constexpr uint32_t kWin32SourceMissing = 6;

// How long the dispatcher waits for a free media access (host time).
constexpr int64_t kMediaWaitLimitMs = 30LL * 60 * 1000;
constexpr int64_t kMediaWaitLogMs = 30LL * 1000;

// Whether path is a regular file, and then its size; one stat.
bool IsRegularFile(const std::string& path, uint64_t& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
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
    const std::vector<UpdatePatches::BinaryV11>& pending, tSyncStringVector& retrieved,
    tSyncBigInteger& fileCount, tSyncBigInteger& byteCount,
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
  return startGetTaskUsingTP(sourceRoot, currentRoot, baseFolder, freeSpace, status, pending,
                             fileCount, byteCount, retrieved, packages, cuPacks, copy);
}

int CComponentsRetrieval::startGetTaskUsingTP(
    const std::string& sourceRoot, const std::string& currentRoot, const std::string& baseFolder,
    tSyncBigInteger& freeSpace, int& status, const std::vector<UpdatePatches::BinaryV11>& pending,
    tSyncBigInteger& fileCount, tSyncBigInteger& byteCount, tSyncStringVector& retrieved,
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

  for (const UpdatePatches::BinaryV11& file : pending) {
    if (m_jobObject->CheckQuitFlag()) {
      ReportJobKilled(m_flags.get(), *m_events, tag, "Interrupt signal received from JM.");
      result = kRetrErrJobKilled;
      break;
    }
    const std::string name = SlashPath(file.getRelativePath());
    std::unique_ptr<tGetFileParams> params(new (std::nothrow) tGetFileParams());
    if (!params) {
      m_events->Debug(tag, "Failed to allocate memory");
      return kRetrErrMemory;
    }
    const int osId = static_cast<int>(strtol(file.getOsIdText().c_str(), nullptr, 0));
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
    params->retrieved.reset(new tSyncStringVector(retrieved.mutex, retrieved.data));
    params->lender = m_getPool;
    params->fileCount.reset(new tSyncBigInteger(fileCount.mutex, fileCount.data));
    params->byteCount.reset(new tSyncBigInteger(byteCount.mutex, byteCount.data));
    params->freeSpace.reset(new tSyncBigInteger(freeSpace.mutex, freeSpace.data));
    params->packages = &packages;
    params->cuPacks = &cuPacks;
    params->copy = copy;
    params->osId = osId;
    params->checksumText = file.getChecksum();
    params->name = name;
    if (file.isSetUpdatesType()) {
      params->updatesType = static_cast<int32_t>(strtol(file.getUpdatesType().c_str(), nullptr, 0));
      m_events->DebugLvl(tag, 10, "Updates type is set to [%s]", file.getUpdatesType().c_str());
    }

    // Wait for a media access; log every 30 seconds, give up after 30 minutes.
    // The pool wakes this thread when a task gives its media access back.
    int lend = m_getPool->GetAvailableMediaAccess(params->media);
    if (lend != 0) {
      const int64_t start = kwclock::NowMs();
      int64_t nextLog = kMediaWaitLogMs;
      for (;;) {
        const int64_t waited = kwclock::NowMs() - start;
        if (waited >= nextLog) {
          m_events->DebugLvl(tag, 10,
                             "Waiting for available media access resource for [%llu] seconds",
                             static_cast<unsigned long long>(waited / 1000));
          nextLog += kMediaWaitLogMs;
        }
        if (waited >= kMediaWaitLimitMs) break;
        lend = m_getPool->WaitForMediaAccess(
            params->media, std::min(nextLog, kMediaWaitLimitMs) - waited);
        if (lend == 0) break;
      }
    }
    if (lend != 0) {
      m_events->Debug(tag, "Failed to get available media access resource in [%llu] seconds.",
                      static_cast<unsigned long long>(kMediaWaitLimitMs / 1000));
      return lend;
    }
    IMediaAccess* media = params->media;
    const int dispatched = DispatchTask(doFileRetrieval, params.release(), tag, "get", name);
    if (dispatched != 0) {
      m_getPool->ReturnMediaAccess(media);
      return dispatched;
    }
  }
  m_events->DebugLvl(tag, 10, "Completed starting TP to get all input list");
  return result;
}

void* doFileRetrieval(void* arg) {
  CComponentsRetrieval::tGetFileParams* params =
      static_cast<CComponentsRetrieval::tGetFileParams*>(arg);
  const char* tag = "doFileRetrieval";
  auto finish = [params]() {
    CComponentsRetrieval* engine = params->engine;
    if (params->lender != nullptr && params->media != nullptr)
      params->lender->ReturnMediaAccess(params->media);
    delete params;
    if (engine) engine->TaskEnded();
  };
  if (params == nullptr) return nullptr;
  if (params->media == nullptr || params->events == nullptr || params->retrieved == nullptr ||
      params->engine == nullptr || params->lender == nullptr || params->fileCount == nullptr ||
      params->byteCount == nullptr || params->freeSpace == nullptr || params->packages == nullptr ||
      params->cuPacks == nullptr || params->jobObject == nullptr || params->status == nullptr) {
    EvDebug log(nullptr);
    log.Debug(tag, "Input param to get file cannot be empty.");
    finish();
    return nullptr;
  }
  IPatchEvent& events = *params->events;
  CComponentsRetrieval& engine = *params->engine;
  int* status = params->status;
  // The source is listed among the side's retrieved files; a side that left
  // the file to this fetch learns that it came.
  auto recordRetrieved = [params]() {
    params->engine->RecordFetchedName(params->name);
    UpdatePatches::BinaryV11 record;
    record.setRelativePath(params->source);
    std::lock_guard<std::mutex> lock(params->retrieved->mutex);
    params->retrieved->data.push_back(record);
  };

  if (params->jobObject->CheckQuitFlag()) {
    ReportJobKilled(params->flags.get(), events, tag,
                    "Interrupt signal received from JM, cancelling checking files");
    __atomic_store_n(status, kRetrErrJobKilled, __ATOMIC_SEQ_CST);
    finish();
    return nullptr;
  }
  if (__atomic_load_n(status, __ATOMIC_SEQ_CST) != 0) {
    finish();
    return nullptr;
  }

  // Reports the free-space floor reached (once per job); the caller holds
  // the free-space lock.
  auto reportDiskFull = [&](uint64_t left) {
    __atomic_store_n(status, kRetrErrDiskFull, __ATOMIC_SEQ_CST);
    if (params->flags && params->flags->diskFull.exchange(true)) return;
    tErrorDetailsQueue details;
    int64_t floor = static_cast<int64_t>(kFreeSpaceFloorKB);
    int64_t have = static_cast<int64_t>(left);
    details.push(tErrorDetails(tErrorDetails::kText, &params->destination));
    details.push(tErrorDetails(tErrorDetails::kInt64, &floor));
    details.push(tErrorDetails(tErrorDetails::kInt64, &have));
    events.SetSpecificError(kEvtDiskSpace, static_cast<KWJobStatus>(2), &details);
    events.Debug(tag,
                 "Not enough disk space left. Current space left is [%llu]KB but requires [%llu]KB",
                 static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(kFreeSpaceFloorKB));
  };

  const bool mediaPath =
      engine.GetPolicyProvider().IsCopy() && !engine.GetPolicyProvider().IsDVDRootEmpty();
  // The file must be what the download center published: the media access
  // compares the CRC of the bytes before they replace anything, and stops a
  // file that would take the cache below the free-space floor. A file without
  // a published checksum cannot be verified and is taken as it came.
  tFetchCheck check;
  check.checksum = ParseChecksumText(params->checksumText);
  check.verify = check.checksum != 0;
  try {
    std::lock_guard<std::mutex> lock(params->freeSpace->mutex);
    check.maxBytes = FreeSpaceBound(params->freeSpace->data);
  } catch (const std::system_error& e) {
    events.Debug(tag, "Exception [%d:%s] caught when trying to acquire the lock for free space",
                 e.code().value(), e.what());
    finish();
    return nullptr;
  }
  int result = params->media->GetFile(params->source, params->destination, mediaPath, check);
  uint32_t fetchedCrc = 0;
  if (result == kMediaErrChecksum) params->media->GetLastFileCrc(fetchedCrc);
  // The media access is done with: the dispatcher lends it for the next file
  // while this task records the file.
  params->lender->ReturnMediaAccess(params->media);
  params->media = nullptr;
  if (result == 0) {
    uint64_t size = 0;
    if (IsRegularFile(params->destination, size)) {
      if (!check.verify)
        events.DebugLvl(tag, 2, "No checksum published for [%s], file taken unverified",
                        params->source.c_str());
      const uint64_t sizeKB = size >> 10;
      try {
        std::lock_guard<std::mutex> lock(params->freeSpace->mutex);
        uint64_t& left = params->freeSpace->data;
        events.DebugLvl(tag, 8, "Free space left [%llu]KB, current file size is [%llu]KB",
                        static_cast<unsigned long long>(left),
                        static_cast<unsigned long long>(sizeKB));
        if (sizeKB > left || left - sizeKB < kFreeSpaceFloorKB) {
          reportDiskFull(left);
          finish();
          return nullptr;
        }
        left -= sizeKB;
      } catch (const std::system_error& e) {
        events.Debug(tag, "Exception [%d:%s] caught when trying to acquire the lock for free space",
                     e.code().value(), e.what());
        finish();
        return nullptr;
      }
    } else {
      events.Debug(tag, "File [%s] is not a regular file, continuing", params->destination.c_str());
    }
    int extracted = engine.ExtractFilesIfNeeded(params->baseFolder, params->destination,
                                                params->packages, params->cuPacks,
                                                static_cast<eUpdatesType>(params->updatesType));
    if (extracted != 0) {
      __atomic_store_n(status, extracted, __ATOMIC_SEQ_CST);
      finish();
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(params->fileCount->mutex);
      params->fileCount->data += 1;
    }
    {
      std::lock_guard<std::mutex> lock(params->byteCount->mutex);
      params->byteCount->data += size;
    }
    recordRetrieved();
    finish();
    return nullptr;
  }

  if (result == kMediaErrChecksum) {
    // The media access removed what arrived; an older file stays as it was.
    const uint32_t crc = fetchedCrc;
    events.Debug(tag,
                 "Checksum [%llu] of fetched file [%s] differs from [%llu] published for [%s], "
                 "not taking it",
                 static_cast<unsigned long long>(crc), params->destination.c_str(),
                 static_cast<unsigned long long>(check.checksum), params->source.c_str());
    __atomic_store_n(status, kRetrErrFetchedChecksum, __ATOMIC_SEQ_CST);
    ReportFetchFailure(engine, events, params->source, params->destination);
    finish();
    return nullptr;
  }
  if (result == kMediaErrTooLarge) {
    // Stopped at the free-space guard: as a file found too large after the
    // fetch, without having written it.
    events.Debug(tag, "File [%s] grew past the [%llu] bytes the free space allows, stopped it",
                 params->source.c_str(), static_cast<unsigned long long>(check.maxBytes));
    try {
      std::lock_guard<std::mutex> lock(params->freeSpace->mutex);
      reportDiskFull(params->freeSpace->data);
    } catch (const std::system_error& e) {
      events.Debug(tag, "Exception [%d:%s] caught when trying to acquire the lock for free space",
                   e.code().value(), e.what());
    }
    finish();
    return nullptr;
  }

  if (params->copy) {
    CTqError error =
        FXErrorUtil::ErrorHResult(FXCodeLocation(__FILE__, __func__, __LINE__), result, "Error");
    if (FXErrorUtil::GetWin32(error) == kWin32SourceMissing) {
      // Counted apart from the files obtained: the side is complete, but
      // nothing was brought for this file.
      events.DebugLvl(tag, 8, "Ignoring FILE_NOT_FOUND error for copy software for file [%s]",
                      params->source.c_str());
      engine.CountTolerated();
      recordRetrieved();
      finish();
      return nullptr;
    }
  }
  // A fetch cut short by the job's quit is the quit, not a fetch failure.
  if (result == kMediaErrCancelled || params->jobObject->CheckQuitFlag()) {
    ReportJobKilled(params->flags.get(), events, tag,
                    "Interrupt signal received from JM, cancelling checking files");
    __atomic_store_n(status, kRetrErrJobKilled, __ATOMIC_SEQ_CST);
    finish();
    return nullptr;
  }
  if (mediaPath)
    events.Debug(tag, "Failed to copy file [%s] to [%s] with error code [0x%x]",
                 params->source.c_str(), params->destination.c_str(),
                 static_cast<unsigned int>(result));
  else
    events.Debug(tag, "Failed to get file [%s] to [%s] with error code [0x%x]",
                 params->source.c_str(), params->destination.c_str(),
                 static_cast<unsigned int>(result));
  __atomic_store_n(status, result, __ATOMIC_SEQ_CST);
  ReportFetchFailure(engine, events, params->source, params->destination);
  finish();
  return nullptr;
}

}  // namespace nPatchDownload
