// Checksum texts of cache files: one file on demand, or every file of a
// folder (optionally its whole tree) in parallel on the thread pool that all
// folder checksums of one job share.
//
// The pool of a job is kept in a process-wide table keyed by the low 32 bits
// of the job id and reference-counted: it lives while at least one folder
// checksum of the job holds it (and while a folder checksum still runs on it).
//
// A folder checksum walks the tree with the library's one walk on the calling
// thread and hands each run of kBatchFiles files of a folder to the pool's
// threads as one unit of work, so that a cache of many small files keeps
// every thread busy. A thread about to read a large file first hands the rest
// of its run back. The list comes out in walk order whatever thread computed
// an entry.
// A file the walk finds is read through its folder's handle under its literal
// name, whatever the name holds, never through a link, and only when it is a
// regular file: a walk never leaves its folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheAnswerMeter.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/CRCCoder.h"
#include "platform/KwCrc32.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwTreeWalk.h"

namespace {

// The per-job pools, each with its reference count, guarded by checkFileCS.
struct CheckPool {
  std::shared_ptr<KwThreadPool> pool;
  int32_t refs = 0;
  uint32_t size = 1;  // its threads at most
};
std::map<uint32_t, CheckPool> checkFileTP;
KwCriticalSection checkFileCS;

// The pool of key while it is in the table (empty when none), and its size.
std::shared_ptr<KwThreadPool> SharedCheckPool(uint32_t key, uint32_t& size) {
  KwCriticalSectionLock lock(&checkFileCS);
  std::map<uint32_t, CheckPool>::iterator it = checkFileTP.find(key);
  if (it == checkFileTP.end()) return std::shared_ptr<KwThreadPool>();
  size = it->second.size;
  return it->second.pool;
}

// A run holds this many files of one folder; before a file of kBatchBytes or
// more, the pool thread hands the files after it back.
const size_t kBatchFiles = 64;
const uint64_t kBatchBytes = 4ull << 20;

const unsigned int kAutoInstallLogId = 0x719c66e9;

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
// the base. verbose: the level-10 line is written (a caller that walks many
// files looks the level up once for them).
CTqError CheckWalkedFile(const CalcChecksumParams& c, const char* folder, const char* name,
                         std::string& fullPath, size_t& nameAt, std::string& relative,
                         bool verbose = true) {
  EvDebug& log = *c.logger;
  const long long job = static_cast<long long>(c.jobId);
  if (folder == nullptr || name == nullptr) {
    log.DebugJob(0, "CalcCheckSum", job, "At lease one input param [%s], [%s] or context is empty.",
                 folder ? folder : "NULL", name ? name : "NULL");
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrInvalidInput,
                                     "Invalid input param detected.");
  }

  if (verbose)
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
// register as "0x%08llx" (UNIX). verbose: the level-10 line is written.
void ChecksumText(bool isUnix, long raw, long long jobId, EvDebug& logger, std::string& checksum,
                  bool verbose = true) {
  char text[100] = {0};
  long long value = static_cast<long long>(raw);
  if (!isUnix) {
    if (value < 0)
      value =
          static_cast<long long>(static_cast<unsigned long long>(value) ^ 0xFFFFFFFF00000000ULL);
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    if (verbose)
      logger.DebugJob(10, "CalculateFileCksumForFile", jobId,
                      "Windows checksum: Calculated=[%lld] Converted=[%s] Raw=[%lld]", value, text,
                      static_cast<long long>(raw));
  } else {
    if (value < 0)
      value = static_cast<long long>(~static_cast<unsigned long long>(value));
    else
      value = static_cast<long long>(static_cast<unsigned long long>(value) ^ 0xFFFFFFFFULL);
    snprintf(text, sizeof(text), "0x%08llx", static_cast<unsigned long long>(value));
    if (verbose)
      logger.DebugJob(10, "CalculateFileCksumForFile", jobId,
                      "Unix checksum: Calculated=[%lld] Converted=[%s] Raw=[%lld]", value, text,
                      static_cast<long long>(raw));
  }
  checksum = text;
}

// The least text ChecksumText gives a file's checksum: "0x" and 8 hex
// digits on UNIX, one decimal digit on Windows.
size_t LeastChecksumText(bool isUnix) {
  return isUnix ? 10 : 1;
}

// What OpenRegular gives for a file that is not a regular file.
const int kNotRegular = -2;

// Opens the file name of folder for reading as a walk found it: by its
// literal name (a '\' in it is a character of the name, never a
// separator), without following a link (throughLink: a link the walk found
// at name, followed while it stays inside the folder's root) and without
// waiting (a pipe opens at once, and is then refused). Only regular files
// are given out. Returns the descriptor with st filled from the open file,
// kNotRegular for a link or any other kind of file, or -1 (errno set, why
// the error) when it cannot be opened.
int OpenRegular(const kwfolder::Folder& folder, const char* name, bool throughLink, struct stat& st,
                CTqError& why) {
  kwio::KwFd file;
  why = throughLink ? folder.OpenFile(name, O_RDONLY | O_NONBLOCK, file)
                    : folder.OpenEntry(name, O_RDONLY | O_NONBLOCK, file);
  if (why.IsError()) {
    errno = kwfolder::Errno(why);
    return errno == ELOOP && !throughLink ? kNotRegular : -1;
  }
  if (::fstat(file.get(), &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return file.release();  // the caller closes it
  return kNotRegular;
}

// The checksum text of the file name of folder as a walk computes it:
// regular files only, opened as OpenRegular opens them (throughLink: the
// link the walk found at name followed); beforeRead is told the size before
// the file is read. kNotRegular when it is no regular file (no checksum), 0
// with checksum set, or the errno of the failure (logged with the reason,
// pathOf() naming the file; a link that now leads out or loops with its
// line too).
template <typename PathOf, typename BeforeRead>
int ChecksumOfWalkedFile(const CalcChecksumParams& c, const kwfolder::Folder& folder,
                         const char* name, PathOf pathOf, std::string& checksum, bool verbose,
                         BeforeRead beforeRead, bool throughLink = false) {
  struct stat st;
  CTqError why;
  const int opened = OpenRegular(folder, name, throughLink, st, why);
  if (opened == kNotRegular) return kNotRegular;
  const long long job = static_cast<long long>(c.jobId);
  int error = errno;
  if (IsRefusedLink(why)) c.logger->DebugJob(0, "CalcCheckSum", job, "%s", why.AsString().c_str());
  kwio::KwFd fd(opened);
  if (fd) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    beforeRead(size);
    uint32_t reg = 0xFFFFFFFFu;
    error = kwcrc::RegisterOfFd(fd.get(), reg, size);
    fd.reset();
    if (error == 0)
      ChecksumText(c.isUnix, static_cast<long>(~static_cast<uint64_t>(reg)), job,
                   c.cache->GetLogger(), checksum, verbose);
  }
  if (error != 0)
    c.logger->DebugJob(0, "CalcCheckSum", job, "Cannot read [%s]: %s", pathOf().c_str(),
                       std::strerror(error));
  return error;
}

// ---------------------------------------------------------------------------
// The walk of a folder checksum
//
// The tree is walked with kwtree::Walk (through folder handles, never
// deeper than kwtree::kMaxPathWalkDepth below the walked folder). A link it
// meets is judged by the folder vocabulary's one policy: one that stays
// inside the walked folder's root is followed (a folder it leads to walked
// under the link's name as a sub-folder handed out, a file read through it),
// one that leads out, loops, passes 40 links or leads back onto the walk's
// own path fails the walk with its line. Each run of up to kBatchFiles files of a folder goes to
// the walkers on the pool's threads as soon as it is complete. While fewer sub-folders than the
// pool has threads wait for a walker, a sub-folder the walk meets is handed to the walkers as a
// walk of its own (opened below its parent without following a link, the one depth rule counted
// from the walked folder), so that the walks of a wide tree run side by side; a walk enters its
// other sub-folders itself. A run keeps a handle of its folder, in which its files are opened by
// their literal names. Every walk keeps its runs and handed-out sub-folders in the order it met
// them, so that the list comes out in walk order whatever thread computed an entry, and a failed
// folder checksum reports the first failure in that order. The calling thread
// walks the walked folder, then takes units beside the pool's threads until
// none is left.

// An open folder, shared by the runs of its files.
struct DirHandle {
  kwfolder::Folder folder;  // a handle of its own of the walk's folder
};

// One file of a folder. Its path (folder/name) is formed only for a log line.
struct FileToCheck {
  std::string relativeName;
  size_t nameAt = 0;         // where the file's own name begins in relativeName
  bool regular = false;      // a regular file by the walk's look at it
  bool throughLink = false;  // a link to a file inside the root: opened through it
  const char* Name() const { return relativeName.c_str() + nameAt; }
};

// Files of one folder that follow each other in walk order, and their
// computed checksums beside them (none for a file that has no entry). Not
// changed by the walk once handed out. The entries are made of a file's name
// and checksum when they are collected, so that a run holds each name once.
struct FileRun {
  std::shared_ptr<DirHandle> dir;
  std::string folderPath;  // as the walk names the folder
  std::vector<FileToCheck> files;
  std::vector<std::optional<std::string>> checksums;
};

// What one walk met, in walk order: runs of files, and sub-folders handed
// to walks of their own; whether it failed after them. Changed only by its
// walk; read once every walk is done.
struct WalkOrder {
  struct Item {
    std::unique_ptr<FileRun> run;
    std::unique_ptr<WalkOrder> folder;
  };
  std::vector<Item> items;
  bool failed = false;
  CTqError error;
};

// The device and inode of a folder.
using FolderId = std::pair<dev_t, ino_t>;

// A sub-folder handed to a walk of its own.
struct SubFolder {
  WalkOrder* order = nullptr;
  kwfolder::Folder dir;
  std::string path;
  int level = 0;  // the level of its entries below the walked folder
  // The folders from the walked folder down to it (it included): a link
  // below it that leads to one of them leads the walk round.
  std::vector<FolderId> onPath;
};

// A unit of work: the files [begin, end) of a run, or a sub-folder to walk.
struct WalkUnit {
  FileRun* run = nullptr;
  size_t begin = 0;
  size_t end = 0;
  std::shared_ptr<SubFolder> folder;
};

struct ParallelWalk {
  const CalcChecksumParams* context = nullptr;
  uint32_t poolThreads = 1;  // the pool's threads
  // At most this many walkers at once: the pool's threads and the calling
  // thread, which counts among them once it takes units (else a pool of one
  // thread would have no walker of its own beside it).
  uint32_t Walkers() const { return poolThreads + 1; }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<WalkUnit> stack;  // guarded by lock
  uint32_t out = 0;             // walkers queued or running, guarded by lock
  uint32_t busy = 0;            // walkers inside a unit, guarded by lock
  // A unit could not get the memory it needed.
  std::atomic<bool> outOfMemory{false};
  bool recursive = true;
  std::string rootPath;  // the walked folder, as named
  // Sub-folders handed out that no walker has taken yet.
  std::atomic<uint32_t> handedOut{0};
  // The answer whose lists the walk gathers (null: none): every file's name
  // is counted into it, and the walks stop once the answer passes its limit.
  KwAnswerMeter* meter = nullptr;
};

void* WalkerOnPool(void* arg);
void WalkSubFolder(ParallelWalk& walk, SubFolder& folder);

// Queues walkers while there are units no walker will take and fewer than
// walkers are out. Called with walk.lock held by lk; gives it back meanwhile.
void AddWalkers(ParallelWalk& walk, std::unique_lock<std::mutex>& lk) {
  while (walk.out < walk.Walkers() && walk.out - walk.busy < walk.stack.size()) {
    ++walk.out;
    lk.unlock();
    bool queued = walk.context->pool->doWork(WalkerOnPool, &walk) != 0;
    lk.lock();
    if (!queued) {
      // The pool took no more: the walkers already out take the units.
      --walk.out;
      return;
    }
  }
}

void PushUnit(ParallelWalk& walk, const WalkUnit& unit) {
  std::unique_lock<std::mutex> lk(walk.lock);
  walk.stack.push_back(unit);
  walk.changed.notify_all();
  AddWalkers(walk, lk);
}

// Computes the files [unit.begin, unit.end) of a run.
void CheckFiles(ParallelWalk& walk, WalkUnit& unit) {
  FileRun& run = *unit.run;
  const CalcChecksumParams& c = *walk.context;
  const long long job = static_cast<long long>(c.jobId);
  const kwfolder::Folder& folder = run.dir->folder;
  const bool verbose = c.logger->getDebugLevel() >= 10;
  size_t end = unit.end;
  for (size_t i = unit.begin; i < end; ++i) {
    const FileToCheck& f = run.files[i];
    // After a failure of the folder checksum, the files left compute nothing.
    if (!c.allOk->load()) break;
    // Before a long read, the files after it go back to the walk, so that
    // other threads take them meanwhile.
    auto beforeRead = [&](uint64_t size) {
      if (size < kBatchBytes || i + 1 >= end) return;
      WalkUnit rest;
      rest.run = &run;
      rest.begin = i + 1;
      rest.end = end;
      PushUnit(walk, rest);
      end = i + 1;
    };
    // The file is opened by its name in its folder; an entry that is no
    // regular file is not opened at all.
    auto pathOf = [&run, &f]() {
      std::string path;
      path.reserve(run.folderPath.size() + 1 + f.relativeName.size() - f.nameAt);
      path.append(run.folderPath).append(1, '/').append(f.Name());
      return path;
    };
    std::string checksum;
    const int result = f.regular ? ChecksumOfWalkedFile(c, folder, f.Name(), pathOf, checksum,
                                                        verbose, beforeRead, f.throughLink)
                                 : kNotRegular;
    if (result == kNotRegular) {
      c.logger->DebugJob(1, "CalcCheckSum", job, "Skipping [%s]: not a regular file",
                         pathOf().c_str());
      continue;
    }
    if (result != 0) {
      c.logger->DebugJob(0, "CalcCheckSumForFileUsingTP", job,
                         "Failed to caluculate checksum for File [%s] ", pathOf().c_str());
      c.allOk->store(false);
      break;
    }
    if (verbose)
      c.logger->DebugJob(10, "CalcCheckSumForFileUsingTP", job, "File [%s] Checksum [%s] ",
                         pathOf().c_str(), checksum.c_str());
    run.checksums[i] = std::move(checksum);
  }
}

// A walker: takes units until none is left.
void* WalkerOnPool(void* arg) {
  ParallelWalk& walk = *static_cast<ParallelWalk*>(arg);
  std::unique_lock<std::mutex> lk(walk.lock);
  while (!walk.stack.empty()) {
    WalkUnit unit = walk.stack.back();
    walk.stack.pop_back();
    ++walk.busy;
    lk.unlock();
    try {
      if (unit.folder)
        WalkSubFolder(walk, *unit.folder);
      else
        CheckFiles(walk, unit);
    } catch (const std::bad_alloc&) {
      walk.context->logger->DebugJob(0, "CalcCheckSum", static_cast<long long>(walk.context->jobId),
                                     "Failed to create SyncUpParams object.");
      walk.outOfMemory.store(true);
      walk.context->allOk->store(false);
    } catch (...) {
      // Whatever ends a unit early fails the folder checksum; the walker
      // still counts itself out below.
      walk.outOfMemory.store(true);
      walk.context->allOk->store(false);
    }
    unit = WalkUnit();  // handles are given back outside the lock
    lk.lock();
    --walk.busy;
  }
  --walk.out;
  walk.changed.notify_all();
  return nullptr;
}

// What one walk of a folder checksum keeps while it walks: what it met in
// walk order, the folders it is in (the folder it walks first), each with its
// open run of files. level: the level of that folder's entries below the
// walked folder.
class ChecksumWalk {
 public:
  // onPath: the folders from the walked folder down to this walk's (it
  // included).
  ChecksumWalk(ParallelWalk& walk, WalkOrder& order, const std::string& rootPath, int level,
               std::vector<FolderId> onPath)
      : m_walk(walk), m_c(*walk.context), m_order(order), m_level(level) {
    m_folders.emplace_back();
    m_folders.back().path = rootPath;
    m_folders.back().id = onPath.empty() ? FolderId() : onPath.back();
    if (!onPath.empty()) onPath.pop_back();
    m_above = std::move(onPath);
    m_verbose = m_c.logger->getDebugLevel() >= 10;
  }

  kwtree::Visitor Visitor(CTqError& stopError) {
    kwtree::Visitor visitor;
    // The one depth rule, counted from the walked folder.
    visitor.levelLimit = kwtree::kMaxPathWalkDepth - m_level;
    // A file's kind is all the walk needs: the pool thread that checksums it
    // opens it and looks at the open file.
    visitor.kindsFromListing = true;
    if (m_walk.meter != nullptr)
      visitor.listed = [this, &stopError](const kwtree::Listing& listing) {
        return Listed(listing, stopError);
      };
    visitor.enter = [this, &stopError](const kwtree::Entry& e) { return Enter(e, stopError); };
    visitor.leave = [this](const kwtree::Entry& e) {
      LeaveTo(e.level);
      return kwtree::Next::kGoOn;
    };
    visitor.failed = [this, &stopError](const kwtree::Entry& e, int err) {
      return Failed(e, err, stopError);
    };
    return visitor;
  }

  // Hands out the runs still open.
  void Finish() { LeaveTo(-1); }

 private:
  struct Folder {
    std::string path;
    std::shared_ptr<DirHandle> dir;
    FileRun* run = nullptr;  // its open run, not yet handed out
    std::string prefix;      // the name below the base of its files, up to their own names
    bool havePrefix = false;
    FolderId id;  // its device and inode
  };

  // The folders from the walked folder down to the one the walk is in.
  std::vector<FolderId> OnPath() const {
    std::vector<FolderId> path = m_above;
    for (const Folder& folder : m_folders) path.push_back(folder.id);
    return path;
  }

  void CloseRun(Folder& folder) {
    if (folder.run == nullptr) return;
    FileRun* run = folder.run;
    folder.run = nullptr;
    if (m_walk.meter != nullptr) m_walk.meter->Charge();
    run->checksums.resize(run->files.size());
    WalkUnit unit;
    unit.run = run;
    unit.end = run->files.size();
    PushUnit(m_walk, unit);
  }

  // Leaves the folders deeper than the one whose entries are at level.
  void LeaveTo(int level) {
    while (static_cast<int>(m_folders.size()) > level + 1) {
      CloseRun(m_folders.back());
      m_folders.pop_back();
    }
  }

  // A folder's listing: when the files the walk would count into the answer
  // (the regular files the listing names, each with its folder's name below
  // the base in front of its own) take the answer past its limit, none of
  // them is walked (the caller refuses the answer): the walk's runs are not
  // built up to the limit beside the listing.
  kwtree::Next Listed(const kwtree::Listing& listing, CTqError& stopError) {
    const size_t prefix = PrefixLength(m_folders.back().path);
    size_t files = 0, bytes = 0;
    for (size_t i = 0; i < listing.Count(); ++i) {
      if (listing.KindAt(i) != DT_REG) continue;
      ++files;
      bytes += prefix + listing.LengthAt(i);
    }
    if (m_walk.meter->Listed(files, bytes, LeastChecksumText(m_c.isUnix)))
      return kwtree::Next::kGoOn;
    stopError = CTqError::FromErrno(EFBIG, m_folders.back().path);
    return kwtree::Next::kStop;
  }

  // The length of the names below the base of the files of the folder named
  // path, up to their own names (as AddFile forms them); 0 when it lies
  // below no base (AddFile then fails the walk).
  size_t PrefixLength(const std::string& path) const {
    std::string relative;
    if (!RelativeBelow(m_c.relativeName, path + "/.", relative)) return 0;
    return relative.size() - 1;
  }

  kwtree::Next Enter(const kwtree::Entry& e, CTqError& stopError) {
    LeaveTo(e.level);
    if (S_ISLNK(e.st.st_mode)) return EnterLink(e, stopError);
    if (S_ISDIR(e.st.st_mode)) {
      if (!m_walk.recursive) return kwtree::Next::kSkip;
      // The files after it are a run of their own: the folder's come first.
      CloseRun(m_folders.back());
      if (HandOut(e)) return kwtree::Next::kSkip;
      m_folders.emplace_back();
      m_folders.back().path = e.path;
      m_folders.back().id = FolderId(e.st.st_dev, e.st.st_ino);
      return kwtree::Next::kGoOn;
    }
    return AddFile(e.folder, e.name, S_ISREG(e.st.st_mode), stopError);
  }

  // A link the walk meets: one that stays inside the walked folder's root is
  // followed (to a folder: walked under the link's name as a walk of its
  // own; to anything else: taken under the link's name as the walk takes a
  // file); one that leads out of the root, loops, passes 40 links or leads
  // back onto the walk's own path fails the walk with its line; one that
  // leads to nothing is named and passed over.
  kwtree::Next EnterLink(const kwtree::Entry& e, CTqError& stopError) {
    const CTqError judged = e.folder.CheckLink(e.name);
    if (IsRefusedLink(judged)) {
      stopError = judged;
      return kwtree::Next::kStop;
    }
    kwfolder::Folder dir;
    const CTqError reached = e.folder.Child(e.name, kwfolder::kNone, dir);
    const int error = kwfolder::Errno(reached);
    if (reached.IsSuccess()) return FollowToFolder(e, std::move(dir), stopError);
    if (error == ENOTDIR) return AddFile(e.folder, e.name, true, stopError, true);
    if (error == ENOENT) {
      m_c.logger->DebugJob(1, "CalcCheckSum", static_cast<long long>(m_c.jobId),
                           "Skipping [%s]: the link leads to nothing", e.path.c_str());
      return kwtree::Next::kGoOn;
    }
    stopError = IsRefusedLink(reached) ? reached : CTqError::FromErrno(error, e.path);
    return kwtree::Next::kStop;
  }

  // The folder dir a link e inside the root leads to, handed to a walk of its
  // own under the link's name at the link's place in walk order; a folder
  // deeper than the walks go is named and passed over, as the walk passes
  // over a folder too deep.
  kwtree::Next FollowToFolder(const kwtree::Entry& e, kwfolder::Folder dir, CTqError& stopError) {
    if (!m_walk.recursive) return kwtree::Next::kGoOn;
    struct stat st;
    if (::fstat(dir.Fd(), &st) != 0) {
      stopError = CTqError::FromErrno(errno, e.path);
      return kwtree::Next::kStop;
    }
    std::vector<FolderId> onPath = OnPath();
    for (const FolderId& id : onPath) {
      if (id.first == st.st_dev && id.second == st.st_ino) {
        stopError = CTqError::FromErrnoText(ELOOP, kwfolder::LoopLine(e.path, m_walk.rootPath));
        return kwtree::Next::kStop;
      }
    }
    if (m_level + e.level + 1 >= kwtree::kMaxPathWalkDepth) {
      m_c.logger->DebugJob(0, "CalcCheckSum", static_cast<long long>(m_c.jobId), "%s",
                           kwtree::TooDeepLine(e.path).c_str());
      return kwtree::Next::kGoOn;
    }
    CloseRun(m_folders.back());
    onPath.emplace_back(st.st_dev, st.st_ino);
    PushFolder(e, std::move(dir), std::move(onPath));
    return kwtree::Next::kGoOn;
  }

  // Hands the folder dir of entry e to a walk of its own, at its place in
  // walk order.
  void PushFolder(const kwtree::Entry& e, kwfolder::Folder dir, std::vector<FolderId> onPath) {
    std::shared_ptr<SubFolder> folder = std::make_shared<SubFolder>();
    m_order.items.emplace_back();
    m_order.items.back().folder = std::make_unique<WalkOrder>();
    folder->order = m_order.items.back().folder.get();
    folder->dir = std::move(dir);
    folder->path = e.path;
    folder->level = m_level + e.level + 1;
    folder->onPath = std::move(onPath);
    m_walk.handedOut.fetch_add(1);
    WalkUnit unit;
    unit.folder = std::move(folder);
    PushUnit(m_walk, unit);
  }

  kwtree::Next Failed(const kwtree::Entry& e, int err, CTqError& stopError) {
    if (e.failure == kwtree::Failure::kTooDeep) {
      // A deeper folder is named and passed over, nothing below it read;
      // what the rest holds is listed.
      m_c.logger->DebugJob(0, "CalcCheckSum", static_cast<long long>(m_c.jobId), "%s",
                           kwtree::TooDeepLine(e.path).c_str());
      return kwtree::Next::kGoOn;
    }
    if (e.failure == kwtree::Failure::kOpen && err == ENOENT)
      return kwtree::Next::kGoOn;  // removed meanwhile: nothing to walk
    stopError = CTqError::FromErrno(err, e.path);
    return kwtree::Next::kStop;
  }

  // Hands the folder entry e to a walk of its own when fewer sub-folders than
  // the pool has threads wait for a walker: opened below its parent without following
  // a link, the folder the walk looked at. False when it is not handed out
  // (this walk enters it, and meets whatever keeps it from opening it).
  bool HandOut(const kwtree::Entry& e) {
    if (m_walk.handedOut.load() >= m_walk.poolThreads) return false;
    if (kwtreetest::ListingFaultOf(e.name) != 0) return false;  // the walk's test hook
    kwfolder::Folder dir;
    if (e.folder.OpenEntry(e.name, &e.st, dir).IsError()) return false;
    std::vector<FolderId> onPath = OnPath();
    onPath.emplace_back(e.st.st_dev, e.st.st_ino);
    PushFolder(e, std::move(dir), std::move(onPath));
    return true;
  }

  // Adds the entry name of the walk's current folder held to its run; a run
  // of kBatchFiles files is handed out.
  kwtree::Next AddFile(const kwfolder::Folder& held, const char* name, bool regular,
                       CTqError& stopError, bool throughLink = false) {
    Folder& folder = m_folders.back();
    if (!folder.dir) {
      auto dir = std::make_shared<DirHandle>();
      const CTqError copied = held.Child("", kwfolder::kNone, dir->folder);
      if (copied.IsError()) {
        stopError = CTqError::FromErrno(kwfolder::Errno(copied), folder.path);
        return kwtree::Next::kStop;
      }
      folder.dir = std::move(dir);
    }
    FileToCheck file;
    const size_t nameLength = std::strlen(name);
    if (folder.havePrefix && !m_verbose) {
      // Every file of a folder lies below the base as the first one does.
      file.relativeName.reserve(folder.prefix.size() + nameLength);
      file.relativeName.append(folder.prefix).append(name, nameLength);
    } else {
      std::string fullPath;
      size_t nameAt = 0;
      CTqError checked = CheckWalkedFile(m_c, folder.path.c_str(), name, fullPath, nameAt,
                                         file.relativeName, m_verbose);
      if (checked.IsError()) {
        stopError = checked;
        return kwtree::Next::kStop;
      }
      folder.prefix.assign(file.relativeName, 0, file.relativeName.size() - nameLength);
      folder.havePrefix = true;
    }
    file.nameAt = file.relativeName.size() - nameLength;
    file.regular = regular;
    file.throughLink = throughLink;
    // Only a regular file gets an entry.
    if (regular && m_walk.meter != nullptr &&
        !m_walk.meter->Walked(file.relativeName.size(), LeastChecksumText(m_c.isUnix))) {
      // The answer these lists are gathered for passed its limit: nothing
      // more of them is walked (the caller refuses the answer).
      stopError = CTqError::FromErrno(EFBIG, folder.path);
      return kwtree::Next::kStop;
    }
    if (folder.run == nullptr) {
      m_order.items.emplace_back();
      m_order.items.back().run = std::make_unique<FileRun>();
      folder.run = m_order.items.back().run.get();
      folder.run->dir = folder.dir;
      folder.run->folderPath = folder.path;
      folder.run->files.reserve(kBatchFiles);
    }
    folder.run->files.push_back(std::move(file));
    if (folder.run->files.size() >= kBatchFiles) CloseRun(folder);
    return kwtree::Next::kGoOn;
  }

  ParallelWalk& m_walk;
  const CalcChecksumParams& m_c;
  WalkOrder& m_order;
  const int m_level;
  bool m_verbose = false;
  std::vector<Folder> m_folders;
  std::vector<FolderId> m_above;  // the folders above the one this walk walks
};

// Walks folder (path names it) into order; a failure of the walk fails the
// folder checksum and is kept in order after what it met.
void WalkInto(ParallelWalk& walk, WalkOrder& order, const kwfolder::Folder& folder,
              const std::string& path, int level, std::vector<FolderId> onPath) {
  ChecksumWalk state(walk, order, path, level, std::move(onPath));
  CTqError stopError;
  CTqError walked = kwtree::Walk(folder, path, state.Visitor(stopError), &stopError);
  state.Finish();
  if (walked.IsError()) {
    order.failed = true;
    order.error = walked;
    // As after a failed walk, the files left compute nothing.
    walk.context->allOk->store(false);
  }
}

void WalkSubFolder(ParallelWalk& walk, SubFolder& folder) {
  walk.handedOut.fetch_sub(1);  // taken: the walks go on handing out
  WalkInto(walk, *folder.order, folder.dir, folder.path, folder.level, std::move(folder.onPath));
  folder.dir.Close();
}

// The computed entries of order.
size_t CountEntries(const WalkOrder& order) {
  size_t count = 0;
  for (const WalkOrder::Item& item : order.items) {
    if (item.folder) {
      count += CountEntries(*item.folder);
      continue;
    }
    for (const std::optional<std::string>& checksum : item.run->checksums)
      if (checksum) ++count;
  }
  return count;
}

// The computed entries of order in walk order, appended to results (the
// names and checksums moved into them); the first failure in walk order, if
// any, in failure. Each run is given back once its entries are made, so that
// the walk's runs and the results are not held whole together.
void CollectInWalkOrder(WalkOrder& order, std::vector<UpdatePatches::File>& results,
                        const CTqError*& failure) {
  for (WalkOrder::Item& item : order.items) {
    if (item.folder) {
      CollectInWalkOrder(*item.folder, results, failure);
      continue;
    }
    FileRun& run = *item.run;
    for (size_t i = 0; i < run.files.size(); ++i) {
      if (!run.checksums[i]) continue;
      results.emplace_back();
      results.back().setName(std::move(run.files[i].relativeName));
      results.back().setChecksum(std::move(*run.checksums[i]));
    }
    item.run.reset();
  }
  if (order.failed && failure == nullptr) failure = &order.error;
}

// Walks folder (named path; with its whole tree when depth is -1, else its
// own entries) and checksums its files on the pool; appends their entries to
// the results in walk order, with the pool's poolThreads threads. Returns the
// walk's error.
CTqError WalkOnPool(const CalcChecksumParams& c, const kwfolder::Folder& folder,
                    const std::string& path, int depth, uint32_t poolThreads) {
  std::string rootPath = path;
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();

  ParallelWalk walk;
  walk.context = &c;
  walk.poolThreads = poolThreads < 1 ? 1 : poolThreads;
  walk.recursive = depth < 0;
  walk.meter = c.cache != nullptr ? c.cache->GatheringMeter() : nullptr;
  walk.rootPath = rootPath;
  WalkOrder root;
  struct stat st;
  std::vector<FolderId> onPath;
  if (::fstat(folder.Fd(), &st) == 0) onPath.emplace_back(st.st_dev, st.st_ino);
  try {
    WalkInto(walk, root, folder, rootPath, 0, std::move(onPath));
  } catch (const std::bad_alloc&) {
    c.logger->DebugJob(0, "CalcCheckSum", static_cast<long long>(c.jobId),
                       "Failed to create SyncUpParams object.");
    walk.outOfMemory.store(true);
    c.allOk->store(false);
  }
  {
    // The calling thread, which would only wait, takes runs beside the
    // pool's threads until none is left.
    std::unique_lock<std::mutex> lk(walk.lock);
    ++walk.out;
  }
  WalkerOnPool(&walk);
  {
    std::unique_lock<std::mutex> lk(walk.lock);
    walk.changed.wait(lk, [&walk]() { return walk.out == 0; });
  }

  const CTqError* failure = nullptr;
  // Lists past the limit of their answer are not made: the runs go.
  if (walk.meter != nullptr && walk.meter->Passed()) return CTqError::FromErrno(EFBIG, rootPath);
  {
    std::lock_guard<std::mutex> guard(*c.resultsLock);
    c.results->reserve(c.results->size() + CountEntries(root));
    CollectInWalkOrder(root, *c.results, failure);
  }
  if (failure != nullptr) return *failure;
  if (walk.outOfMemory.load())
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrWalkAlloc,
                                     "Failed to create SyncUpParams object.");
  return CTqError::Success();
}

}  // namespace

CalcChecksumParams::CalcChecksumParams()
    : root(nullptr),
      isUnix(false),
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

bool KWUpdateCache::CalculateFileCksumForFile(bool isUnix, const kwfolder::Folder& folder,
                                              const std::string& name, const std::string& shown,
                                              std::string& checksum) {
  // The register as CRCCoder hands it back: its bitwise complement.
  kwio::KwFd fd;
  uint32_t reg = 0xFFFFFFFFu;
  if (folder.OpenFile(name, O_RDONLY | O_NONBLOCK, fd).IsError() ||
      kwcrc::RegisterOfFd(fd.get(), reg) != 0) {
    logger.DebugJob(0, "CalculateFileCksumForFile", static_cast<long long>(jobId),
                    "GetCheckSum failed for file [%s]", shown.c_str());
    return false;
  }
  ChecksumText(isUnix, static_cast<long>(~static_cast<uint64_t>(reg)),
               static_cast<long long>(jobId), logger, checksum);
  return true;
}

// ---------------------------------------------------------------------------
// The pool of a job

KwThreadPool* KWUpdateCache::GetCheckFileTP(uint32_t key) {
  KwCriticalSectionLock lock(&checkFileCS);
  std::map<uint32_t, CheckPool>::iterator it = checkFileTP.find(key);
  if (it == checkFileTP.end() || it->second.pool == nullptr) {
    std::shared_ptr<KwThreadPool> pool = kw::MakeUniqueNoThrow<KwThreadPool>();
    if (pool == nullptr) {
      logger.DebugJob(0, "GetCheckFileTP", static_cast<long long>(jobId),
                      "Failed to create KwThreadPool object.");
      return nullptr;
    }

    long long fromTable = 0;
    const bool fromRegistry =
        KWPlatformInfo().getSetting(kwsettings::nThreadPoolSizeCheck, &fromTable) == 1;
    const uint32_t size = static_cast<uint32_t>(fromTable);
    logger.DebugJob(1, "GetCheckFileTP", static_cast<long long>(jobId),
                    fromRegistry ? "Overriding thread pool size with value from registry : %d"
                                 : "Initializing thread pool size : %d",
                    static_cast<int>(size));

    if (!pool->initThreadPool("CalcChecksumForClient", 6000, 1, size, 1)) {
      logger.DebugJob(0, "GetCheckFileTP", static_cast<long long>(jobId), "initThreadPool failed.");
      return nullptr;
    }
    CheckPool& entry = checkFileTP[key];
    entry.pool = std::move(pool);
    entry.refs = 0;
    entry.size = size;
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

namespace {

// The folder checksum of folder, whose reach gave reached (walked names it,
// the files' names are relative to baseFolder), on the pool of the cache's
// job.
bool FolderChecksum(KWUpdateCache& cache, const kwfolder::Folder& folder, const CTqError& reached,
                    const std::string& walked, const std::string& baseFolder, bool isUnix,
                    bool recursive, std::vector<UpdatePatches::File>& results) {
  std::atomic<bool> allOk(true);
  std::mutex resultsLock;
  EvDebugFileInstance instance;
  EvDebug dirLogger(&instance);
  if (!dirLogger.initialize(&instance, kAutoInstallLogId, 0, false, std::string())) return false;

  EvEvent& logger = cache.GetLogger();
  const uint64_t jobId = cache.GetJobId();
  const long long job = static_cast<long long>(jobId);
  const uint32_t key = static_cast<uint32_t>(jobId & 0xFFFFFFFFULL);
  // The pool is held for the whole folder checksum, also against a release
  // of the key by someone else.
  uint32_t poolSize = 1;
  std::shared_ptr<KwThreadPool> pool = cache.GetCheckFileTP(key) != nullptr
                                           ? SharedCheckPool(key, poolSize)
                                           : std::shared_ptr<KwThreadPool>();
  if (pool == nullptr) {
    logger.DebugJob(0, "CalculateFileCksumForDir", job, "Failed to get ThreadPool object.");
    return false;
  }

  CalcChecksumParams* context = new (std::nothrow) CalcChecksumParams();
  if (context == nullptr) {
    logger.DebugJob(0, "CalculateFileCksumForDir", job, "Failed to create SyncUpParams object.");
    cache.ReleaseCheckFileTP(key);
    return false;
  }
  context->relativeName = baseFolder;
  context->root = &folder;
  context->isUnix = isUnix;
  context->allOk = &allOk;
  context->jobId = jobId;
  context->cache = &cache;
  context->resultsLock = &resultsLock;
  context->results = &results;
  context->logger = &dirLogger;
  context->pool = pool.get();

  CTqError walk = reached;
  if (walk.IsSuccess()) walk = WalkOnPool(*context, folder, walked, recursive ? -1 : 0, poolSize);
  // A link on the way, or one the walk met, that leads out of its root or
  // loops is said with its line (and kept for the answer).
  cache.SayRefusal("CalculateFileCksumForDir", walk);
  const KwAnswerMeter* meter = cache.GatheringMeter();
  if (meter != nullptr && meter->Passed()) {
    // The walk stopped at the limit of the answer: its caller says so.
    allOk.store(false);
  } else if (walk.IsError()) {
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

  cache.ReleaseCheckFileTP(key);
  delete context;
  return allOk.load();
}

}  // namespace

bool KWUpdateCache::CalculateFileCksumForDir(std::string baseFolder, std::string subFolder,
                                             bool isUnix, bool recursive,
                                             std::vector<UpdatePatches::File>& results) {
  const std::string walked = subFolder.empty() ? baseFolder : baseFolder + "/" + subFolder;
  // A caller that holds no cache root names the folder alone: taken hold of
  // here, once.
  std::string root = walked;
  const RootOfRoad road(*this, root, RootTaken::kBelowConfiguredRoot);
  kwfolder::Folder folder;
  const CTqError reached = ReachBelowCache(walked, kwfolder::kNone, folder);
  return FolderChecksum(*this, folder, reached, walked, baseFolder, isUnix, recursive, results);
}

bool KWUpdateCache::CalculateFileCksumForDir(const kwfolder::Folder& walked,
                                             const std::string& baseFolder, bool isUnix,
                                             bool recursive,
                                             std::vector<UpdatePatches::File>& results) {
  // A folder no longer open fails as a reach below it would.
  const CTqError reached = walked.IsOpen() ? CTqError() : CTqError::FromErrno(EBADF, walked.Path());
  return FolderChecksum(*this, walked, reached, walked.Path(), baseFolder, isUnix, recursive,
                        results);
}

// ---------------------------------------------------------------------------
// Walk callback and pool task

CTqError CalcCheckSum(const char* folder, const char* name, bool isFolder, void* ctx) {
  CalcChecksumParams* context = static_cast<CalcChecksumParams*>(ctx);
  if (context == nullptr || context->allOk == nullptr || context->pool == nullptr ||
      context->resultsLock == nullptr || context->results == nullptr || context->cache == nullptr ||
      context->logger == nullptr || context->root == nullptr) {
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

  // Only regular files have a checksum: the pool task opens the file as the
  // walk found it and passes over anything else (reading a pipe or a device
  // would block the pool thread or never end).
  CalcChecksumParams* item = new (std::nothrow) CalcChecksumParams();
  if (item == nullptr) {
    log.DebugJob(0, "CalcCheckSum", job, "Failed to create SyncUpParams object.");
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kErrWalkAlloc,
                                     "Failed to create SyncUpParams object.");
  }
  item->relativeName = relative;
  item->fullPath = fullPath;
  item->root = context->root;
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
      item->results == nullptr || item->cache == nullptr || item->logger == nullptr ||
      item->root == nullptr) {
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
  // The path as the walk named it: a '\' in it is a character of a name.
  // Its folder is reached from the root the walk's owner holds.
  std::string checksum;
  auto pathOf = [item]() -> const std::string& { return item->fullPath; };
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached =
      kwfolder::Reach(*item->root, item->fullPath, kwfolder::kParent, holder, &name);
  if (reached.IsError())
    item->logger->DebugJob(0, "CalcCheckSum", job, "Cannot read [%s]: %s", item->fullPath.c_str(),
                           reached.AsString().c_str());
  const int result = reached.IsError() ? kwfolder::Errno(reached)
                                       : ChecksumOfWalkedFile(*item, holder, name.c_str(), pathOf,
                                                              checksum, true, [](uint64_t) {});
  if (result == kNotRegular) {
    item->logger->DebugJob(1, "CalcCheckSum", job, "Skipping [%s]: not a regular file",
                           item->fullPath.c_str());
    delete item;
    return nullptr;
  }
  if (result != 0) {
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
