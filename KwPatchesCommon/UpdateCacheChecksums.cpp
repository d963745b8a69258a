// Checksum texts of cache files: one file on demand, or every file of a
// folder (optionally its whole tree) in parallel on the thread pool that all
// folder checksums of one job share.
//
// The pool of a job is kept in a process-wide table keyed by the low 32 bits
// of the job id and reference-counted: it lives while at least one folder
// checksum of the job holds it (and while a folder checksum still runs on it).
//
// A folder checksum hands the files to the pool in batches of kBatchFiles, so
// that the pool's threads take one item per batch rather than per file and a
// cache of many small files keeps every thread busy; the walk itself only
// names files, the pool threads look at them. A thread about to read a large
// file first hands the rest of its batch back to the pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/CRCCoder.h"
#include "common/KwCrc32.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"

namespace {

// The per-job pools, each with its reference count, guarded by checkFileCS.
struct CheckPool {
  std::shared_ptr<KwThreadPool> pool;
  int32_t refs = 0;
};
std::map<uint32_t, CheckPool> checkFileTP;
KwCriticalSection checkFileCS;

// The pool of key while it is in the table (empty when none).
std::shared_ptr<KwThreadPool> SharedCheckPool(uint32_t key) {
  KwCriticalSectionLock lock(&checkFileCS);
  std::map<uint32_t, CheckPool>::iterator it = checkFileTP.find(key);
  return it == checkFileTP.end() ? std::shared_ptr<KwThreadPool>() : it->second.pool;
}

// A batch holds this many files; before a file of kBatchBytes or more, the
// pool thread hands the files after it back to the pool.
const size_t kBatchFiles = 64;
const uint64_t kBatchBytes = 4ull << 20;

const unsigned int kAutoInstallLogId = 0x719c66e9;
const uint32_t kDefaultCheckPoolSize = 5;
// Bounds of a pool size read from the registry: each pool thread holds a
// read buffer and an open file, so a huge value must not start thousands.
const uint32_t kMinCheckPoolSize = 1;
const uint32_t kMaxCheckPoolSize = 64;

const int32_t kErrInvalidInput = static_cast<int32_t>(0x80000008);
const int32_t kErrWalkAlloc = static_cast<int32_t>(0x8000001D);
const int32_t kErrNoRelativePath = static_cast<int32_t>(0x80000024);

// The name of full below base: the text after base and its separator. False
// when full does not lie below base by whole components. A base given with
// trailing separators loses nothing of the name.
bool RelativeBelow(const std::string& base, const std::string& full, std::string& relative) {
  std::string b = base;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (b.empty() || full.compare(0, b.size(), b) != 0) return false;
  if (b != "/" && full.size() > b.size() && full[b.size()] != '/') return false;
  size_t pos = b.size();
  while (pos < full.size() && full[pos] == '/') ++pos;
  if (pos >= full.size()) return false;
  relative = full.substr(pos);
  return true;
}

// The checks of a walked file, common to both walk callbacks: both names
// given and the file below the checksum's base. On success fullPath is
// folder/name, nameAt where name begins in it, and relative its name below
// the base.
CTqError CheckWalkedFile(const CalcChecksumParams& c, const char* folder, const char* name,
                         std::string& fullPath, size_t& nameAt, std::string& relative) {
  EvDebug& log = *c.logger;
  const long long job = static_cast<long long>(c.jobId);
  if (folder == nullptr || name == nullptr) {
    log.DebugJob(0, "CalcCheckSum", job, "At lease one input param [%s], [%s] or context is empty.",
                 folder ? folder : "NULL", name ? name : "NULL");
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrInvalidInput,
                                     "Invalid input param detected.");
  }

  log.DebugJob(10, "CalcCheckSum", job, "Walking thourgh folder [%s/%s]", folder, name);
  fullPath.reserve(std::strlen(folder) + 1 + std::strlen(name));
  fullPath.append(folder).append(1, '/');
  nameAt = fullPath.size();
  fullPath.append(name);
  if (!RelativeBelow(c.relativeName, fullPath, relative)) {
    log.DebugJob(0, "CalcCheckSum", job, "Cannot form relative Path for the file [%s]",
                 fullPath.c_str());
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrNoRelativePath,
                                     "Cannot form relative Path for the file");
  }
  return CTqError::Success();
}

// The checksum text of a file's coder value: decimal (Windows) or the
// register as "0x%08llx" (UNIX).
void ChecksumText(bool isUnix, long raw, long long jobId, EvDebug& logger, std::string& checksum) {
  char text[100] = {0};
  long long value = static_cast<long long>(raw);
  if (!isUnix) {
    if (value < 0)
      value =
          static_cast<long long>(static_cast<unsigned long long>(value) ^ 0xFFFFFFFF00000000ULL);
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    logger.DebugJob(10, "CalculateFileCksumForFile", jobId,
                    "Windows checksum: Calculated=[%lld] Converted=[%s] Raw=[%lld]", value, text,
                    static_cast<long long>(raw));
  } else {
    if (value < 0)
      value = static_cast<long long>(~static_cast<unsigned long long>(value));
    else
      value = static_cast<long long>(static_cast<unsigned long long>(value) ^ 0xFFFFFFFFULL);
    snprintf(text, sizeof(text), "0x%08llx", static_cast<unsigned long long>(value));
    logger.DebugJob(10, "CalculateFileCksumForFile", jobId,
                    "Unix checksum: Calculated=[%lld] Converted=[%s] Raw=[%lld]", value, text,
                    static_cast<long long>(raw));
  }
  checksum = text;
}

// One file of a batch.
struct FileToCheck {
  std::string relativeName;
  std::string fullPath;
  size_t nameAt = 0;  // where the file's own name begins in fullPath
};

// An open folder, kept while the next files lie in it too: a file is then
// looked up by its name alone, not by every component of its path again.
class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle() { Close(); }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // The descriptor of folder (the first length bytes of path); -1 when it
  // cannot be opened.
  int For(const std::string& path, size_t length) {
    if (m_fd >= 0 && m_folder.size() == length && path.compare(0, length, m_folder) == 0)
      return m_fd;
    Close();
    m_folder.assign(path, 0, length);
    m_fd = ::open(m_folder.empty() ? "/" : m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_fd;
  }

 private:
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  std::string m_folder;
  int m_fd = -1;
};

// The pool item of a folder checksum: several files, computed one after the
// other by one pool thread; their entries join the results under one lock.
struct CheckBatch {
  const CalcChecksumParams* context;  // the folder checksum's shared parts
  std::vector<FileToCheck> files;
};

// The walk context of a folder checksum: the shared parts and the batch
// being filled.
struct BatchingWalk {
  CalcChecksumParams* context;
  std::unique_ptr<CheckBatch> batch;
};

void* CheckBatchOnPool(void* arg) {
  std::unique_ptr<CheckBatch> batch(static_cast<CheckBatch*>(arg));
  const CalcChecksumParams& c = *batch->context;
  const long long job = static_cast<long long>(c.jobId);
  std::vector<UpdatePatches::File> entries;
  entries.reserve(batch->files.size());
  FolderHandle folder;
  size_t end = batch->files.size();
  for (size_t i = 0; i < end; ++i) {
    const FileToCheck& f = batch->files[i];
    // After a failure of the folder checksum, the files left compute nothing.
    if (!c.allOk->load()) break;
    // The file is looked up by its name in its open folder; whatever fails
    // there is done again by path, with the messages of the one-file form.
    // (A backslash in a path is a separator to the one-file form.)
    int dir = f.nameAt > 0 && f.fullPath.find('\\') == std::string::npos
                  ? folder.For(f.fullPath, f.nameAt - 1)
                  : -1;
    const char* name = f.fullPath.c_str() + f.nameAt;

    // Only regular files have a checksum: reading a pipe or a device would
    // block the pool thread or never end.
    struct stat st;
    int statted = dir >= 0 ? ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(f.fullPath.c_str(), &st);
    if (statted == 0 && !S_ISREG(st.st_mode)) {
      c.logger->DebugJob(1, "CalcCheckSum", job, "Skipping [%s]: not a regular file",
                         f.fullPath.c_str());
      continue;
    }
    // Before a long read, the files after it go back to the pool, so that
    // other threads take them meanwhile.
    if (statted == 0 && static_cast<uint64_t>(st.st_size) >= kBatchBytes && i + 1 < end) {
      std::unique_ptr<CheckBatch> rest(new (std::nothrow) CheckBatch());
      if (rest) {
        rest->context = &c;
        rest->files.assign(batch->files.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           batch->files.begin() + static_cast<std::ptrdiff_t>(end));
        if (c.pool->doWork(CheckBatchOnPool, rest.get())) {
          rest.release();
          end = i + 1;
        }
      }
    }

    std::string checksum;
    bool done = false;
    int fd = dir >= 0 ? ::openat(dir, name, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      uint32_t reg = 0xFFFFFFFFu;
      uint64_t size = statted == 0 ? static_cast<uint64_t>(st.st_size) : kwcrc::kUnknownSize;
      if (kwcrc::RegisterOfFd(fd, reg, size) == 0) {
        ChecksumText(c.isUnix, static_cast<long>(~static_cast<uint64_t>(reg)), job,
                     c.cache->GetLogger(), checksum);
        done = true;
      }
      ::close(fd);
    }
    if (!done && !c.cache->CalculateFileCksumForFile(c.isUnix, f.fullPath, checksum)) {
      c.logger->DebugJob(0, "CalcCheckSumForFileUsingTP", job,
                         "Failed to caluculate checksum for File [%s] ", f.fullPath.c_str());
      c.allOk->store(false);
      break;
    }
    c.logger->DebugJob(10, "CalcCheckSumForFileUsingTP", job, "File [%s] Checksum [%s] ",
                       f.fullPath.c_str(), checksum.c_str());
    entries.emplace_back();
    entries.back().setName(f.relativeName);
    entries.back().setChecksum(checksum);
  }
  if (!entries.empty()) {
    std::lock_guard<std::mutex> guard(*c.resultsLock);
    c.results->insert(c.results->end(), std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));
  }
  return nullptr;
}

// Hands the batch being filled to the pool; true when there was none or the
// pool took it.
bool QueueBatch(BatchingWalk& walk) {
  if (!walk.batch || walk.batch->files.empty()) return true;
  CalcChecksumParams& c = *walk.context;
  CheckBatch* batch = walk.batch.release();
  if (c.pool->doWork(CheckBatchOnPool, batch)) return true;
  // The pool did not take the batch: it is still ours, and its files have no entry.
  for (const FileToCheck& f : batch->files)
    c.logger->DebugJob(0, "CalcCheckSum", static_cast<long long>(c.jobId),
                       "Failed to queue checksum calculation for file [%s]", f.fullPath.c_str());
  c.allOk->store(false);
  delete batch;
  return false;
}

// Walk callback of a folder checksum: the checks of CalcCheckSum, then the
// file joins the batch being filled.
CTqError CalcCheckSumBatched(const char* folder, const char* name, bool isFolder, void* ctx) {
  BatchingWalk& walk = *static_cast<BatchingWalk*>(ctx);
  CalcChecksumParams& c = *walk.context;
  if (isFolder) return CTqError::Success();

  FileToCheck file;
  CTqError checked =
      CheckWalkedFile(c, folder, name, file.fullPath, file.nameAt, file.relativeName);
  if (checked.IsError()) return checked;
  EvDebug& log = *c.logger;
  const long long job = static_cast<long long>(c.jobId);

  // The file's type and size are looked at by the pool thread that takes it.
  if (!walk.batch) {
    walk.batch.reset(new (std::nothrow) CheckBatch());
    if (!walk.batch) {
      log.DebugJob(0, "CalcCheckSum", job, "Failed to create SyncUpParams object.");
      return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrWalkAlloc,
                                       "Failed to create SyncUpParams object.");
    }
    walk.batch->context = &c;
    walk.batch->files.reserve(kBatchFiles);
  }
  walk.batch->files.push_back(std::move(file));
  if (walk.batch->files.size() >= kBatchFiles) {
    if (!QueueBatch(walk))
      return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrWalkAlloc,
                                       "Failed to queue checksum calculation.");
  }
  return CTqError::Success();
}

}  // namespace

CalcChecksumParams::CalcChecksumParams()
    : isUnix(false),
      allOk(nullptr),
      jobId(0),
      cache(nullptr),
      resultsLock(nullptr),
      results(nullptr),
      logger(nullptr),
      pool(nullptr) {}

// ---------------------------------------------------------------------------
// One file

bool KWUpdateCache::CalculateFileCksumForFile(bool isUnix, std::string path,
                                              std::string& checksum) {
  std::string file = path;
  UnixPath(file);

  CRCCoder coder;
  long raw = 0;
  if (!coder.GetCheckSum(file.c_str(), raw)) {
    logger.DebugJob(0, "CalculateFileCksumForFile", static_cast<long long>(jobId),
                    "GetCheckSum failed for file [%s]", file.c_str());
    return false;
  }

  ChecksumText(isUnix, raw, static_cast<long long>(jobId), logger, checksum);
  return true;
}

bool KWUpdateCache::CalculateFileCksumForFile(int osId, std::string path, std::string& checksum) {
  return CalculateFileCksumForFile(IsUnix(osId), path, checksum);
}

// ---------------------------------------------------------------------------
// The pool of a job

KwThreadPool* KWUpdateCache::GetCheckFileTP(uint32_t key) {
  KwCriticalSectionLock lock(&checkFileCS);
  std::map<uint32_t, CheckPool>::iterator it = checkFileTP.find(key);
  if (it == checkFileTP.end() || it->second.pool == nullptr) {
    std::shared_ptr<KwThreadPool> pool(new (std::nothrow) KwThreadPool());
    if (pool == nullptr) {
      logger.DebugJob(0, "GetCheckFileTP", static_cast<long long>(jobId),
                      "Failed to create KwThreadPool object.");
      return nullptr;
    }

    uint32_t size = kDefaultCheckPoolSize;
    unsigned long long fromRegistry = 0;
    KWPlatformInfo info;
    if (info.getNumber("UpdateFlags", "nThreadPoolSizeCheck", &fromRegistry) && fromRegistry != 0) {
      size = static_cast<uint32_t>(fromRegistry & 0xFFFFFFFFULL);
      logger.DebugJob(1, "GetCheckFileTP", static_cast<long long>(jobId),
                      "Overriding thread pool size with value from registry : %d",
                      static_cast<int>(size));
      if (size < kMinCheckPoolSize || size > kMaxCheckPoolSize) {
        uint32_t bounded = size < kMinCheckPoolSize ? kMinCheckPoolSize : kMaxCheckPoolSize;
        logger.DebugJob(0, "GetCheckFileTP", static_cast<long long>(jobId),
                        "Thread pool size [%u] from registry is out of range [%u..%u], using %u",
                        size, kMinCheckPoolSize, kMaxCheckPoolSize, bounded);
        size = bounded;
      }
    } else {
      logger.DebugJob(1, "GetCheckFileTP", static_cast<long long>(jobId),
                      "Initializing thread pool size : %d", static_cast<int>(size));
    }

    if (!pool->initThreadPool("CalcChecksumForClient", 6000, 1, size, 1)) {
      logger.DebugJob(0, "GetCheckFileTP", static_cast<long long>(jobId), "initThreadPool failed.");
      return nullptr;
    }
    CheckPool& entry = checkFileTP[key];
    entry.pool = std::move(pool);
    entry.refs = 0;
    it = checkFileTP.find(key);
  }
  ++it->second.refs;
  return it->second.pool.get();
}

bool KWUpdateCache::ReleaseCheckFileTP(uint32_t key) {
  // The last reference ends the pool after the table lock is given back: its
  // threads are joined there, and a folder checksum still running on it
  // keeps it until it is done.
  std::shared_ptr<KwThreadPool> ending;
  {
    KwCriticalSectionLock lock(&checkFileCS);
    std::map<uint32_t, CheckPool>::iterator it = checkFileTP.find(key);
    if (it == checkFileTP.end()) {
      logger.DebugJob(0, "ReleaseCheckFileTP", static_cast<long long>(jobId),
                      "Failed to Release CheckFileTP.");
      return false;
    }
    if (--it->second.refs > 0) return true;
    if (it->second.pool == nullptr)
      logger.DebugJob(0, "ReleaseCheckFileTP", static_cast<long long>(jobId),
                      "Unable to Release CheckFileTP. Already deleted/Realeased ");
    ending = std::move(it->second.pool);
    checkFileTP.erase(it);
  }
  ending.reset();
  return true;
}

// ---------------------------------------------------------------------------
// A whole folder

bool KWUpdateCache::CalculateFileCksumForDir(std::string baseFolder, std::string subFolder,
                                             bool isUnix, bool recursive,
                                             std::vector<UpdatePatches::File>& results) {
  std::atomic<bool> allOk(true);
  std::mutex resultsLock;
  EvDebugFileInstance instance;
  EvDebug dirLogger(&instance);
  if (!dirLogger.initialize(&instance, kAutoInstallLogId, 0, false, std::string())) return false;

  const long long job = static_cast<long long>(jobId);
  const uint32_t key = static_cast<uint32_t>(jobId & 0xFFFFFFFFULL);
  // The pool is held for the whole folder checksum, also against a release
  // of the key by someone else.
  std::shared_ptr<KwThreadPool> pool =
      GetCheckFileTP(key) != nullptr ? SharedCheckPool(key) : std::shared_ptr<KwThreadPool>();
  if (pool == nullptr) {
    logger.DebugJob(0, "CalculateFileCksumForDir", job, "Failed to get ThreadPool object.");
    return false;
  }

  CalcChecksumParams* context = new (std::nothrow) CalcChecksumParams();
  if (context == nullptr) {
    logger.DebugJob(0, "CalculateFileCksumForDir", job, "Failed to create SyncUpParams object.");
    ReleaseCheckFileTP(key);
    return false;
  }
  context->relativeName = baseFolder;
  context->isUnix = isUnix;
  context->allOk = &allOk;
  context->jobId = jobId;
  context->cache = this;
  context->resultsLock = &resultsLock;
  context->results = &results;
  context->logger = &dirLogger;
  context->pool = pool.get();

  std::string walked = subFolder.empty() ? baseFolder : baseFolder + "/" + subFolder;
  BatchingWalk batching;
  batching.context = context;
  CTqError walk =
      CTqDirectory::Walk(walked.c_str(), &batching, recursive ? -1 : 0, true, CalcCheckSumBatched);
  if (!walk.IsError()) QueueBatch(batching);  // the last, partly filled batch
  if (walk.IsError()) {
    logger.DebugJob(0, "CalculateFileCksumForDir", job,
                    "Cannot walk through [%s] with return [%d], continuing.", walked.c_str(),
                    walk.GetErrorCode());
    allOk.store(false);
  }

  if (!pool->waitForAllThreads(true, true, true, -1)) {
    logger.DebugJob(1, "CalculateFileCksumForDir", job,
                    "Failed to calculate file-checksum for files in [%s]", walked.c_str());
    allOk.store(false);
  } else {
    logger.DebugJob(1, "CalculateFileCksumForDir", job,
                    "Successfully joined all threads for file-checksum in [%s]", walked.c_str());
  }

  ReleaseCheckFileTP(key);
  delete context;
  return allOk.load();
}

// ---------------------------------------------------------------------------
// Walk callback and pool task

CTqError CalcCheckSum(const char* folder, const char* name, bool isFolder, void* ctx) {
  CalcChecksumParams* context = static_cast<CalcChecksumParams*>(ctx);
  if (context == nullptr || context->allOk == nullptr || context->pool == nullptr ||
      context->resultsLock == nullptr || context->results == nullptr || context->cache == nullptr ||
      context->logger == nullptr) {
    EvDebug log;
    log.Debug("CalcCheckSum", "Input param to caluculate checksum cannot be empty.");
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrInvalidInput,
                                     "Invalid input param detected.");
  }
  if (isFolder) return CTqError::Success();

  std::string fullPath, relative;
  size_t nameAt = 0;
  CTqError checked = CheckWalkedFile(*context, folder, name, fullPath, nameAt, relative);
  if (checked.IsError()) return checked;
  EvDebug& log = *context->logger;
  const long long job = static_cast<long long>(context->jobId);

  // Only regular files have a checksum: reading a pipe or a device would
  // block the pool thread or never end.
  struct stat st;
  if (::lstat(fullPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    log.DebugJob(1, "CalcCheckSum", job, "Skipping [%s]: not a regular file", fullPath.c_str());
    return CTqError::Success();
  }

  CalcChecksumParams* item = new (std::nothrow) CalcChecksumParams();
  if (item == nullptr) {
    log.DebugJob(0, "CalcCheckSum", job, "Failed to create SyncUpParams object.");
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrWalkAlloc,
                                     "Failed to create SyncUpParams object.");
  }
  item->relativeName = relative;
  item->fullPath = fullPath;
  item->isUnix = context->isUnix;
  item->resultsLock = context->resultsLock;
  item->jobId = context->jobId;
  item->results = context->results;
  item->cache = context->cache;
  item->logger = context->logger;
  item->allOk = context->allOk;

  if (!context->pool->doWork(CalcCheckSumForFileUsingTP, item)) {
    // The pool did not take the item: it is still ours, and its file has no entry.
    log.DebugJob(0, "CalcCheckSum", job, "Failed to queue checksum calculation for file [%s]",
                 fullPath.c_str());
    context->allOk->store(false);
    delete item;
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrWalkAlloc,
                                     "Failed to queue checksum calculation.");
  }
  return CTqError::Success();
}

void* CalcCheckSumForFileUsingTP(void* arg) {
  CalcChecksumParams* item = static_cast<CalcChecksumParams*>(arg);
  if (item == nullptr || item->allOk == nullptr || item->resultsLock == nullptr ||
      item->results == nullptr || item->cache == nullptr || item->logger == nullptr) {
    EvDebug log;
    log.Debug("CalcCheckSumForFileUsingTP", "Input param to caluculate checksum cannot be empty.");
    delete item;
    return nullptr;
  }
  if (!item->allOk->load()) {
    delete item;
    return nullptr;
  }

  const long long job = static_cast<long long>(item->jobId);
  std::string checksum;
  if (!item->cache->CalculateFileCksumForFile(item->isUnix, item->fullPath, checksum)) {
    item->logger->DebugJob(0, "CalcCheckSumForFileUsingTP", job,
                           "Failed to caluculate checksum for File [%s] ", item->fullPath.c_str());
    item->allOk->store(false);
    delete item;
    return nullptr;
  }

  item->logger->DebugJob(10, "CalcCheckSumForFileUsingTP", job, "File [%s] Checksum [%s] ",
                         item->fullPath.c_str(), checksum.c_str());
  UpdatePatches::File entry;
  entry.setName(item->relativeName);
  entry.setChecksum(checksum);
  {
    std::lock_guard<std::mutex> guard(*item->resultsLock);
    item->results->push_back(entry);
  }
  delete item;
  return nullptr;
}
