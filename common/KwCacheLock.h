// Reader and writer locks on a software cache, across processes.
//
// A lock is a file "P<process id>_J<job id>.lock" holding the cache name, in
// <install dir>/Deployment/SwCacheLocks/<cache>[/<version>[/<OS name>]]/ReadLocks
// or .../WriteLocks. Before a lock is granted the conflicting lock files are
// examined; those whose owner is no longer entitled to them (process gone,
// job not running, process not the job's) are deleted on the spot. The holder
// deletes its own file when its work on the cache ends.
//
// Taking a lock is atomic: takers of one lock root are serialised by a
// machine-wide mutex, the lock file appears with its content by an exclusive
// link, and the conflicting folders are examined again after the file exists,
// so two takers are never both granted.
#pragma once

#include <functional>
#include <string>

#include "platform/CTqError.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"

enum QU_LOCKTYPE { QU_READ_LOCK = 1, QU_WRITE_LOCK = 2 };

// Results of getLockOnSwCache.
enum {
  SWCACHE_LOCK_READ_HELD = 1,   // a valid read lock is held; the write lock was refused
  SWCACHE_LOCK_WRITE_HELD = 2,  // a valid write lock is held; the lock was refused
  SWCACHE_LOCK_GRANTED = 3,     // granted (or free, with create false)
  SWCACHE_LOCK_FAILED = 4       // the lock could not be taken
};

// Tests for conflicting locks and, when create is true and none is valid,
// creates this process's lock file and sets lockFilePath to its full path.
// version may be null (no version and no OS component); the OS component is
// added for a version and an OS id from 1 to 34.
int getLockOnSwCache(QU_LOCKTYPE type, std::string cacheName, std::string& lockFilePath,
                     const FullVersion* version, int osId, unsigned long jobId, bool create,
                     bool ignoreCurrentProcess);

// The whole-cache form. With isStagingCache true nothing is locked and the
// result is 3.
int getLockOnSwCache(QU_LOCKTYPE type, std::string cacheName, std::string& lockFilePath,
                     unsigned long jobId, bool create, bool ignoreCurrentProcess,
                     bool isStagingCache);

// True when folder holds a valid lock file, or when the folder cannot be
// read (a lock cannot be ruled out). Deletes the stale lock files it examines
// on the way; files whose names are not lock-file names are left alone. The
// folder is reached from root, the folder its caller holds (the install
// directory): by its name as held, or where it stands.
bool checkForValidLocks(const kwfolder::Folder& root, std::string folder,
                        bool ignoreCurrentProcess);

// A software-cache lock file that this process holds: the file a grant of
// getLockOnSwCache made, in the lock folder its taker made it in, which the
// holder keeps (held) with the file's path (for its report). Release, or the
// end of the holder, deletes the file once, by its name in the folder held,
// never by the path again (a folder above it renamed meanwhile: the file goes
// from the folder held, and nothing at the path is touched): when it still
// exists there, exactly that file is deleted (a '\' in its name is a
// character of the name, as it was when the lock was taken) and the holder's
// report gets the path and the delete's result; a file already gone is
// passed over without a report. Movable (the moved-from holder holds
// nothing), not copyable.
class SwCacheLockFile {
 public:
  // Told what became of a file that existed at release. errno is as the
  // delete left it.
  using Report = std::function<void(const std::string& path, const CTqError& error)>;

  SwCacheLockFile() = default;
  // The lock file path names (its last component: the file's name) in
  // folder, the lock folder held where the lock was taken.
  SwCacheLockFile(kwfolder::Folder folder, std::string path, Report report);
  ~SwCacheLockFile();
  SwCacheLockFile(SwCacheLockFile&& other) noexcept;
  // Releases the lock held so far, then takes over other's.
  SwCacheLockFile& operator=(SwCacheLockFile&& other) noexcept;
  SwCacheLockFile(const SwCacheLockFile&) = delete;
  SwCacheLockFile& operator=(const SwCacheLockFile&) = delete;

  bool Held() const { return m_held; }
  const std::string& Path() const { return m_path; }
  // Deletes the lock file as described above; nothing when nothing is held.
  void Release();

 private:
  kwfolder::Folder m_folder;
  std::string m_path;
  Report m_report;
  bool m_held = false;
};

// getLockOnSwCache taking the lock (create) and handing a grant to holder:
// holder then holds the lock file and the lock folder it was made in, and
// report is told of its release (a lock holder held before is released
// first). The result as getLockOnSwCache's; holder is left alone unless the
// lock is granted.
int getLockOnSwCache(QU_LOCKTYPE type, std::string cacheName, SwCacheLockFile& holder,
                     SwCacheLockFile::Report report, const FullVersion* version, int osId,
                     unsigned long jobId, bool ignoreCurrentProcess);
