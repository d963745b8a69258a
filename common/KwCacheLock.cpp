// Reader and writer lock files on a software cache: the lock-file name, the
// check of each conflicting lock's owner (stale locks deleted on the spot),
// the atomic creation of a lock file, getLockOnSwCache and SwCacheLockFile,
// the holder that deletes its lock file when released.
#include "common/KwCacheLock.h"

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"

#include "platform/CTimeStamp.h"
#include "platform/CTqError.h"
#include "platform/CTqFile.h"
#include "platform/CTqString.h"
#include "platform/EvDebug.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"

#include "platform/FXProcess.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"
#include "platform/KwHost.h"
#include "platform/KwThread.h"
#include "platform/KwWriteAll.h"
#include "common/KwStringUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kLockTag = "getLockOnSwCache";
const char* const kCheckTag = "checkForValidLocks";

// Host milliseconds a taker waits for the other takers of the same lock root.
const int64_t kTakeWaitMs = 120000;

enum Examination {
  kNoValidLock,
  kValidLock,
  kUnreadable  // the folder could not be read: a lock cannot be ruled out
};

// A lock-file name: "P" digits "_J" digits ".lock", nothing else.
bool IsLockFileName(const std::string& name, long long& pid, unsigned long long& jobId) {
  size_t i = 0;
  const size_t n = name.size();
  if (i >= n || name[i] != 'P') return false;
  ++i;
  size_t pidStart = i;
  while (i < n && isdigit(static_cast<unsigned char>(name[i]))) ++i;
  size_t pidLen = i - pidStart;
  if (pidLen == 0 || pidLen > 10) return false;
  if (name.compare(i, 2, "_J") != 0) return false;
  i += 2;
  size_t jobStart = i;
  while (i < n && isdigit(static_cast<unsigned char>(name[i]))) ++i;
  size_t jobLen = i - jobStart;
  if (jobLen == 0 || jobLen > 20) return false;
  if (name.compare(i, std::string::npos, ".lock") != 0) return false;
  pid = strtoll(name.substr(pidStart, pidLen).c_str(), nullptr, 10);
  jobId = strtoull(name.substr(jobStart, jobLen).c_str(), nullptr, 10);
  return true;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Is the live owner of a lock of a running job entitled to it?
bool ConfirmOwner(EvDebug& dbg, const FXProcess& owner, long long pid, long long jobId) {
  const std::vector<std::string> words = SplitWords(ToLowerCase(owner.getProcessCmdLineParams()));
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w] != "-jobid") continue;
    if (w + 1 >= words.size()) {
      dbg.Debug(kCheckTag, "Process Id [%lld] does not contain any valid job Id", pid);
      return false;
    }
    long long cmdJob = atoll(words[w + 1].c_str());
    if (cmdJob == jobId) {
      dbg.DebugLvl(kCheckTag, 10,
                   "Process Id [%lld] has job Id [%lld] set in its command line params, marking "
                   "the lock valid",
                   pid, cmdJob);
      return true;
    }
    dbg.Debug(kCheckTag,
              "Process Id [%lld] has job Id [%lld] set which is different than the job Id [%lld] "
              "in lock file, "
              "skipping it",
              pid, cmdJob, jobId);
    return false;
  }

  const char* ownerName = owner.getProcessName();
  std::string name = ownerName ? ownerName : "";
  if (name.empty()) {
    dbg.Debug(kCheckTag, "Process Id [%lld] has empty process name set, skipping it", pid);
    return false;
  }
  if (ToLowerCase(name) != "kwd") {
    dbg.Debug(kCheckTag, "Process Id [%lld] is not kwd process and no jobId set, skipping it", pid);
    return false;
  }
  FXProcess self(0, CTimeStamp(), nullptr, false);
  const char* selfName = self.getProcessName();
  if (name != (selfName ? selfName : "")) {
    dbg.Debug(kCheckTag,
              "Process Id [%lld] is kwd process but current process is not, marking the lock valid",
              pid);
    return true;
  }
  if (pid == static_cast<long long>(GetCurrentProcessId())) {
    dbg.Debug(kCheckTag,
              "ignoreCurrentProcess flag is not set and lock already acquired by same KWD process, "
              "marking the "
              "lock valid");
    return true;
  }
  dbg.DebugLvl(kCheckTag, 10, "Process Id [%lld] is a different KWD process, skipping it", pid);
  return false;
}

// Deletes the file or link name of the lock folder (never a folder), as
// CTqFile::Delete deletes a path: a missing one is a failure (ENOENT).
CTqError DeleteLockFile(const kwfolder::Folder& folder, const std::string& name) {
  return folder.Remove(name, kwfolder::kFileOnly | kwfolder::kMustExist);
}

// The install directory a taker of a lock holds: reached once, at the edge
// where its setting was read (kwhost::ReachFromOutside); every lock folder
// of the taking is reached below that folder, never from its name again.
// reached keeps the error of that reach (ENOENT: not there yet, so neither
// is any lock folder).
struct LockBase {
  kwfolder::Folder folder;
  CTqError reached;
};

// Reaches the lock folder folder below the install directory base held (a
// link inside it followed, one leading out refused); with kParent, the
// folder that holds it and its name.
CTqError ReachLockFolder(const LockBase& base, const std::string& folder, kwfolder::Flags flags,
                         kwfolder::Folder& out, std::string* name = nullptr) {
  if (base.reached.IsError()) return base.reached;
  return kwfolder::Reach(base.folder, folder, flags, out, name);
}

// Judges the entry name of a lock folder: false when it is no lock file
// this code could have made, or is passed over (the current process's own
// with ignoreCurrentProcess, selfPid its id); else true, valid telling
// whether its owner, a running process of a running job, holds it.
bool JudgeLockFile(EvDebug& dbg, const std::string& name, bool ignoreCurrentProcess,
                   long long selfPid, bool& valid) {
  bool judged = true;  // false: not a lock file, or passed over
  valid = false;
  long long pid = 0;
  unsigned long long jobId = 0;
  size_t p = name.find('P');
  if (p == std::string::npos) {
    dbg.Debug(kCheckTag, "Incorrect format found in lock file [%s]", name.c_str());
    judged = false;
  } else if (name.find('_', p) == std::string::npos) {
    dbg.Debug(kCheckTag, "Incorrect format detected in lock file [%s].", name.c_str());
    judged = false;
  } else if (!IsLockFileName(name, pid, jobId)) {
    // Only files that this code could have made are judged (and deleted).
    dbg.Debug(kCheckTag, "Incorrect format detected in lock file [%s]", name.c_str());
    judged = false;
  } else {
    FXProcess owner(pid, CTimeStamp(), nullptr, true);
    if (!owner.isAlive()) {
      dbg.Debug(kCheckTag, "ProcessId %lld is not running", pid);
    } else {
      dbg.DebugLvl(kCheckTag, 8, "Process Id [%lld] has command line param [%s]", pid,
                   owner.getProcessCmdLineParams().c_str());
      if (jobId == 0) {
        dbg.Debug(kCheckTag, "Job Id is set to 0 or empty in lock file [%s]", name.c_str());
      } else {
        KWJobQuery query;
        query.init(nullptr);
        bool confirmed = false;
        if (query.isJobRunning(jobId)) {
          if (ignoreCurrentProcess && pid == selfPid) {
            dbg.DebugLvl(kCheckTag, 10,
                         "ignoreCurrentProcess flag is set and process Id is the same, continuing");
            judged = false;
          } else {
            confirmed = ConfirmOwner(dbg, owner, pid, static_cast<long long>(jobId));
          }
        }
        if (judged && !confirmed)
          dbg.Debug(kCheckTag, "jobId %lld is not running using correct process Id [%lld].",
                    static_cast<long long>(jobId), pid);
        valid = confirmed;
      }
    }
  }
  return judged;
}

// Examines the lock files of folder, reached as dir (reached: the error of
// its reach). skipName (when not empty) is passed over: the caller's own new
// lock file during the second examination. missing (when given) is set when
// the folder is not there.
Examination ExamineLockFolder(const kwfolder::Folder& dir, const CTqError& reached,
                              const std::string& folder, bool ignoreCurrentProcess,
                              const std::string& skipName, bool* missing = nullptr) {
  EvDebug dbg;
  if (reached.IsError()) {
    const int err = kwfolder::Errno(reached);
    if (err == ENOENT) {
      if (missing != nullptr) *missing = true;
      return kNoValidLock;
    }
    // A link leading out (its line) or a file on the way: not a place to
    // trust or to delete in.
    const std::string why = kwfolder::IsRefusal(reached) ? reached.AsString()
                            : err == ENOTDIR             ? std::string("not a folder")
                                             : CTqError::FromErrno(err, folder).AsString();
    dbg.Debug(kCheckTag, "Failed to open the dir %s, errno %s", folder.c_str(), why.c_str());
    return kUnreadable;
  }
  std::vector<std::string> names;
  const CTqError listed = dir.List(names);
  if (listed.IsError()) {
    dbg.Debug(kCheckTag, "Failed to open the dir %s, errno %s", folder.c_str(),
              CTqError::FromErrno(kwfolder::Errno(listed), folder).AsString().c_str());
    return kUnreadable;
  }

  const long long selfPid = GetCurrentProcessId();
  Examination result = kNoValidLock;
  for (const std::string& name : names) {
    if (name != skipName) {
      const std::string path = folder + "/" + name;
      bool valid = false;
      const bool judged = JudgeLockFile(dbg, name, ignoreCurrentProcess, selfPid, valid);
      if (judged && valid) {
        dbg.DebugLvl(kCheckTag, 10,
                     "Correct process Id and job Id detected in file [%s], marking the lock valid",
                     path.c_str());
        dbg.DebugLvl(kCheckTag, 10, "lock file present at %s", path.c_str());
        result = kValidLock;
        break;
      }
      if (judged) {
        dbg.Debug(kCheckTag, "Delete current lock file [%s]", name.c_str());
        CTqError del = DeleteLockFile(dir, name);
        if (del.IsError())
          dbg.Debug(kCheckTag, "Cannot delete lock file [%s] with error [%d:%s], continuing.",
                    path.c_str(), del.GetErrorCode(), del.AsString().c_str());
      }
    }
  }
  return result;
}

// Examines the lock folder folder below the install directory held (base).
Examination ExamineBelow(const LockBase& base, const std::string& folder, bool ignoreCurrentProcess,
                         const std::string& skipName) {
  kwfolder::Folder dir;
  const CTqError reached = ReachLockFolder(base, folder, kwfolder::kNone, dir);
  return ExamineLockFolder(dir, reached, folder, ignoreCurrentProcess, skipName);
}

// Whether the lock folder folder below the install directory held (base)
// holds something, as IsFileEmpty tells it: nothing at its name holds
// nothing, nor does an empty file there or a folder whose files (and links)
// take no byte; a link leading out (its line, as the size's walk says it),
// anything else and what cannot be told may hold a lock.
bool HoldsSomething(const LockBase& base, const std::string& folder) {
  kwfolder::Folder dir;
  const CTqError reached = ReachLockFolder(base, folder, kwfolder::kNone, dir);
  uint64_t size = 0;
  if (reached.IsSuccess()) return !GetFolderSize(dir, folder, size) || size != 0;
  if (kwfolder::IsRefusal(reached)) {
    EvDebug dbg;
    dbg.DebugLvl("GetDirectorySize", 0, "%s", reached.AsString().c_str());
    return true;
  }
  // Not reached as a folder: what stands at its name tells.
  kwfolder::Folder parent;
  std::string name;
  struct stat st;
  if (ReachLockFolder(base, folder, kwfolder::kParent, parent, &name).IsError() ||
      parent.Look(name, st).IsError())
    return false;
  return !S_ISREG(st.st_mode) || st.st_size != 0;
}

// Examines a folder only when it holds something (HoldsSomething).
Examination ExamineIfNotEmpty(const LockBase& base, const std::string& folder,
                              bool ignoreCurrentProcess) {
  if (!HoldsSomething(base, folder)) return kNoValidLock;
  return ExamineBelow(base, folder, ignoreCurrentProcess, std::string());
}

// Writes the lock file name with its content in one step, in the lock
// folder: a private file there (kwfolder::AtomicFile, mode 0600), put in
// place whole. An existing file of that name has this process's id and this
// job's id in its name, so it is this taker's own earlier lock and is
// replaced.
bool CreateLockFile(const kwfolder::Folder& folder, const std::string& name,
                    const std::string& content) {
  kwfolder::AtomicFile file;
  if (file.Open(folder, name, 0600, kwfolder::kVerbNone, "." + name + ".").IsError()) return false;
  if (kwio::WriteAll(file.Fd(), content) != 0) return false;
  return file.Commit().IsSuccess();
}

}  // namespace

bool checkForValidLocks(const kwfolder::Folder& root, std::string folder,
                        bool ignoreCurrentProcess) {
  // The folder is reached from the root its caller holds, never from its
  // name again.
  kwfolder::Folder dir;
  const CTqError reached = kwfolder::Reach(root, folder, kwfolder::kNone, dir);
  bool missing = false;
  const Examination e =
      ExamineLockFolder(dir, reached, folder, ignoreCurrentProcess, std::string(), &missing);
  if (missing) {
    // Nothing to examine: the listing cannot be opened, and no lock is held.
    EvDebug dbg;
    dbg.Debug(kCheckTag, "Failed to open the dir %s, errno %s", folder.c_str(),
              CTqError::FromErrno(ENOENT, folder).AsString().c_str());
    return false;
  }
  return e != kNoValidLock;
}

namespace {

// The lock root of cacheName (and of version and its OS, when given) below
// the install directory: base receives the install directory, root the lock
// root. false, with its line written, when a name is not one safe component
// or the install directory cannot be read.
bool LockRootFor(EvDebug& dbg, const std::string& cacheName, const FullVersion* version, int osId,
                 std::string& base, std::string& root) {
  // The cache name becomes one folder name: it must be one safe component.
  if (!kwsafe::IsSafeName(cacheName) || cacheName[0] == '.') {
    dbg.Debug(kLockTag, "Invalid cache name [%s] for a lock", cacheName.c_str());
    return false;
  }

  KWClient client(2);
  if (client.getInstallDirectory(root, 1, nullptr) != 1 || root.empty()) {
    dbg.Debug(kLockTag, "Failed to get the install directory");
    return false;
  }
  // Every lock folder is reached from the install directory's handle.
  base = root;
  root += "/Deployment/SwCacheLocks/" + cacheName;
  if (version != nullptr) {
    std::string versionText = version->formatted_str(4);
    if (!kwsafe::IsSafeName(versionText)) {
      dbg.Debug(kLockTag, "Invalid version [%s] for a lock", versionText.c_str());
      return false;
    }
    root += "/" + versionText;
    if (osId >= 1 && osId <= 34) {
      SetOSTypesInfo();
      const std::string& osName = OSTypesInfo[osId].name;
      if (!kwsafe::IsSafeName(osName)) {
        dbg.Debug(kLockTag, "Invalid OS name for OS id %d", osId);
        return false;
      }
      root += "/" + osName;
    }
  }
  return true;
}

// The folder on the way to lockFolder (below the install directory held)
// whose make failed, as the make names it: the first one not there, or the
// one below a file that stands where a folder is wanted (making a folder in
// a file fails); lockFolder itself when it is the file, or when no step can
// be told. It only names the folder for the line: nothing is made here.
std::string FolderNotMade(const LockBase& base, const std::string& lockFolder) {
  if (base.reached.IsError()) return lockFolder;
  const std::string top = base.folder.Path();
  if (lockFolder.compare(0, top.size() + 1, top + "/") != 0) return lockFolder;
  size_t end = top.size();
  while (end != std::string::npos) {
    end = lockFolder.find('/', end + 1);
    const std::string here = lockFolder.substr(0, end);
    kwfolder::Folder folder;
    const CTqError reached = kwfolder::Reach(base.folder, here, kwfolder::kNone, folder);
    if (reached.IsSuccess()) continue;
    if (kwfolder::Errno(reached) != ENOTDIR || end == std::string::npos) return here;
    return lockFolder.substr(0, lockFolder.find('/', end + 1));
  }
  return lockFolder;
}

// The lines of a lock folder that could not be made or reached (error):
// the make's (naming the folder whose make failed), then the lock's own.
void SayLockFolderNotMade(EvDebug& dbg, const LockBase& base, const std::string& lockFolder,
                          const CTqError& error) {
  if (kwfolder::IsRefusal(error)) {
    dbg.DebugLvl("[recursiveCreateDir]", 0, "%s", error.AsString().c_str());
    dbg.Debug(kLockTag, "%s", error.AsString().c_str());
    return;
  }
  dbg.Debug("[recursiveCreateDir]", "Failed to create directory [%s] with errno [%d]",
            FolderNotMade(base, lockFolder).c_str(), kwfolder::Errno(error));
  if (kwfolder::Errno(error) == ENOTDIR)
    dbg.Debug(kLockTag, "Lock folder [%s] is not a folder", lockFolder.c_str());
}

}  // namespace

namespace {

// The answer to a conflicting lock folder that was not free: heldResult when
// it holds a valid lock; a folder that cannot be read holds a lock as far as
// we can tell (logged, SWCACHE_LOCK_FAILED).
int RefusalOf(EvDebug& dbg, const std::string& root, Examination e, int heldResult) {
  if (e == kValidLock) return heldResult;
  dbg.Debug(kLockTag, "Cannot examine the lock folders of [%s]", root.c_str());
  return static_cast<int>(SWCACHE_LOCK_FAILED);
}

// The second examination of the folders a lock of type conflicts with below
// root (readers with the writers; writers with the readers, then with the
// other writers, our own file fileName passed over), once our file exists: 0
// when they are free, else the refusal (RefusalOf).
int ExamineAgain(EvDebug& dbg, const LockBase& base, QU_LOCKTYPE type, const std::string& root,
                 bool ignoreCurrentProcess, const std::string& fileName) {
  const std::string readFolder = root + "/ReadLocks";
  const std::string writeFolder = root + "/WriteLocks";
  Examination e;
  if (type == QU_READ_LOCK) {
    if ((e = ExamineBelow(base, writeFolder, ignoreCurrentProcess, std::string())) != kNoValidLock)
      return RefusalOf(dbg, root, e, SWCACHE_LOCK_WRITE_HELD);
  } else {
    if ((e = ExamineBelow(base, readFolder, ignoreCurrentProcess, std::string())) != kNoValidLock)
      return RefusalOf(dbg, root, e, SWCACHE_LOCK_READ_HELD);
    if ((e = ExamineBelow(base, writeFolder, ignoreCurrentProcess, fileName)) != kNoValidLock)
      return RefusalOf(dbg, root, e, SWCACHE_LOCK_WRITE_HELD);
  }
  return 0;
}

// getLockOnSwCache; on a grant, madeIn receives the lock folder the lock
// file was made in, held.
int TakeLock(QU_LOCKTYPE type, const std::string& cacheName, std::string& lockFilePath,
             const FullVersion* version, int osId, unsigned long jobId, bool create,
             bool ignoreCurrentProcess, kwfolder::Folder& madeIn) {
  EvDebug dbg;

  std::string basePath, root;
  if (!LockRootFor(dbg, cacheName, version, osId, basePath, root)) return SWCACHE_LOCK_FAILED;
  const std::string readFolder = root + "/ReadLocks";
  const std::string writeFolder = root + "/WriteLocks";
  const int pid = GetCurrentProcessId();

  if (type != QU_READ_LOCK && type != QU_WRITE_LOCK) {
    dbg.Debug(kLockTag, "Invalid lock type %d", static_cast<int>(type));
    return SWCACHE_LOCK_FAILED;
  }

  // The install directory is taken once, here, where its setting was read:
  // every lock folder of this taking is reached below the folder held, also
  // when it moved while the taker waited for its turn.
  LockBase base;
  base.reached = kwhost::ReachFromOutside(basePath, kwfolder::kNone, base.folder);

  // Takers of one lock root, in every process, take turns from the first
  // examination to the end of the second.
  KwNamedMutex takeTurns("SwCacheLock:" + root);
  if (create && !takeTurns.lock(kTakeWaitMs)) {
    dbg.Debug(kLockTag, "Timed out waiting for other takers of the lock [%s]", root.c_str());
    return SWCACHE_LOCK_FAILED;
  }

  std::string lockFolder;
  Examination e;
  if (type == QU_READ_LOCK) {
    if ((e = ExamineIfNotEmpty(base, writeFolder, ignoreCurrentProcess)) != kNoValidLock)
      return RefusalOf(dbg, root, e, SWCACHE_LOCK_WRITE_HELD);
    if (!create) return SWCACHE_LOCK_GRANTED;
    lockFolder = readFolder;
  } else {
    if ((e = ExamineIfNotEmpty(base, readFolder, ignoreCurrentProcess)) != kNoValidLock)
      return RefusalOf(dbg, root, e, SWCACHE_LOCK_READ_HELD);
    if ((e = ExamineIfNotEmpty(base, writeFolder, ignoreCurrentProcess)) != kNoValidLock)
      return RefusalOf(dbg, root, e, SWCACHE_LOCK_WRITE_HELD);
    if (!create) return SWCACHE_LOCK_GRANTED;
    lockFolder = writeFolder;
  }

  // The lock folder is made (or found) with its parents, then reached from
  // the install directory's handle (a link inside followed, one leading out
  // refused); the lock file goes in from the folder's handle.
  kwfolder::Folder lockDir;
  // An install directory that was not there before is made and held here.
  if (kwfolder::Errno(base.reached) == ENOENT)
    base.reached = kwhost::ReachFromOutside(basePath, kwfolder::kMake, base.folder);
  const CTqError reached = ReachLockFolder(base, lockFolder, kwfolder::kMake, lockDir);
  if (reached.IsError()) {
    SayLockFolderNotMade(dbg, base, lockFolder, reached);
    return SWCACHE_LOCK_FAILED;
  }

  const std::string path = CTqString::Format("{1}/P{2}_J{3}.lock", lockFolder, pid, jobId).str();
  const std::string fileName = CTqString::Format("P{1}_J{2}.lock", pid, jobId).str();
  if (!CreateLockFile(lockDir, fileName, cacheName)) {
    dbg.Debug(kLockTag, "Failed to create the lock file [%s]", path.c_str());
    return SWCACHE_LOCK_FAILED;
  }

  // Examine the conflicting folders again now that our file exists: a taker
  // that does not share our turns sees our file, or we see its.
  const int refused = ExamineAgain(dbg, base, type, root, ignoreCurrentProcess, fileName);
  if (refused != 0) {
    DeleteLockFile(lockDir, fileName);
    return refused;
  }

  dbg.Debug(kLockTag, "Created lock file [%s]", path.c_str());
  lockFilePath = path;
  madeIn = std::move(lockDir);
  return SWCACHE_LOCK_GRANTED;
}

}  // namespace

int getLockOnSwCache(QU_LOCKTYPE type, std::string cacheName, std::string& lockFilePath,
                     const FullVersion* version, int osId, unsigned long jobId, bool create,
                     bool ignoreCurrentProcess) {
  kwfolder::Folder madeIn;
  return TakeLock(type, cacheName, lockFilePath, version, osId, jobId, create, ignoreCurrentProcess,
                  madeIn);
}

int getLockOnSwCache(QU_LOCKTYPE type, std::string cacheName, SwCacheLockFile& holder,
                     SwCacheLockFile::Report report, const FullVersion* version, int osId,
                     unsigned long jobId, bool ignoreCurrentProcess) {
  std::string path;
  kwfolder::Folder madeIn;
  const int result =
      TakeLock(type, cacheName, path, version, osId, jobId, true, ignoreCurrentProcess, madeIn);
  if (result == SWCACHE_LOCK_GRANTED)
    holder = SwCacheLockFile(std::move(madeIn), std::move(path), std::move(report));
  return result;
}

int getLockOnSwCache(QU_LOCKTYPE type, std::string cacheName, std::string& lockFilePath,
                     unsigned long jobId, bool create, bool ignoreCurrentProcess,
                     bool isStagingCache) {
  if (isStagingCache) {
    EvDebug dbg;
    dbg.Debug(kLockTag, "Staging cache is no longer supported, skipping the lock");
    return SWCACHE_LOCK_GRANTED;
  }
  return getLockOnSwCache(type, cacheName, lockFilePath, nullptr, 0, jobId, create,
                          ignoreCurrentProcess);
}

SwCacheLockFile::SwCacheLockFile(kwfolder::Folder folder, std::string path, Report report)
    : m_folder(std::move(folder)),
      m_path(std::move(path)),
      m_report(std::move(report)),
      m_held(true) {}

SwCacheLockFile::~SwCacheLockFile() {
  Release();
}

SwCacheLockFile::SwCacheLockFile(SwCacheLockFile&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_path(std::move(other.m_path)),
      m_report(std::move(other.m_report)),
      m_held(other.m_held) {
  other.m_held = false;
}

SwCacheLockFile& SwCacheLockFile::operator=(SwCacheLockFile&& other) noexcept {
  if (this != &other) {
    Release();
    m_folder = std::move(other.m_folder);
    m_path = std::move(other.m_path);
    m_report = std::move(other.m_report);
    m_held = other.m_held;
    other.m_held = false;
  }
  return *this;
}

void SwCacheLockFile::Release() {
  if (!m_held) return;
  m_held = false;
  // The file goes by its name in the lock folder held since the lock was
  // taken, never by its path again; the folder is let go with it.
  const kwfolder::Folder folder = std::move(m_folder);
  const std::string name = m_path.substr(m_path.rfind('/') + 1);
  if (!folder.IsOpen() || name.empty() || !folder.Has(name)) return;
  const CTqError error = DeleteLockFile(folder, name);
  if (m_report) m_report(m_path, error);
}
