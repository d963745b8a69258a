// Software-cache lock files: judging other owners' files, the lock roots,
// the mended take, and real processes racing for one lock.
#include "common/KwCacheLock.h"

#include "common/KwFileUtils.h"
#include "platform/EvDebug.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwThread.h"
#include "support/LinkSwapper.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using kwtest::PathExists;
using kwtest::ReadTextFile;
using kwtest::WriteTextFile;

std::set<std::string> Names(const std::string& folder) {
  std::list<std::string> names;
  GetFileList(folder, names);
  return {names.begin(), names.end()};
}

// Starts argv without a shell; the child's output goes to /dev/null. With
// ownGroup the child leads a process group of its own, so that it can be
// ended together with everything it started (kill(-pid, ...)).
pid_t Spawn(const std::vector<std::string>& args, bool ownGroup = false) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits (real time, bounded) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    kwclock::SleepMs(5);
  }
  return pred();
}

class CacheLock : public ::testing::Test {
 protected:
  void SetUp() override {
    KWClient client(2);
    ASSERT_EQ(client.getInstallDirectory(install_, 1, nullptr), 1);
    locks_ = install_ + "/Deployment/SwCacheLocks";
  }
  void TearDown() override {
    // Each holder leads its own group: the group goes, the shell's sleep
    // with it, so that no orphan keeps running (and holding what it
    // inherited) after the test.
    for (pid_t pid : holders_) {
      kill(-pid, SIGKILL);
      Reap(pid);
    }
  }

  // A live process whose command line names job jobId ("-jobid <jobId>").
  pid_t StartJobProcess(unsigned long jobId) {
    pid_t pid = Spawn({"/bin/sh", "-c", "sleep 1000; :", "-jobid", std::to_string(jobId)}, true);
    EXPECT_GT(pid, 0);
    holders_.push_back(pid);
    // Wait until the shell runs with its final command line.
    WaitFor([&]() {
      std::string cmd = ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline");
      return cmd.find("-jobid") != std::string::npos;
    });
    return pid;
  }
  // A live process without "-jobid" (its name is "sleep").
  pid_t StartPlainProcess() {
    pid_t pid = Spawn({"/bin/sleep", "1000"}, true);
    EXPECT_GT(pid, 0);
    holders_.push_back(pid);
    WaitFor([&]() { return ReadTextFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; });
    return pid;
  }
  // The install directory, held as a taker of a lock holds it.
  kwfolder::Folder Install() const {
    kwfolder::Folder held;
    EXPECT_TRUE(kwfolder::Reach(install_, install_, kwfolder::kNone, held).IsSuccess());
    return held;
  }

  // A write lock on cache taken for job jobId and handed to its holder
  // (report told of its release); the holder holds nothing unless granted.
  static SwCacheLockFile Take(const std::string& cache, unsigned long jobId,
                              SwCacheLockFile::Report report = nullptr) {
    SwCacheLockFile lock;
    EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, cache, lock, report, nullptr, 0, jobId, false), 3);
    return lock;
  }

  // The id of a process that has ended.
  pid_t DeadPid() {
    pid_t pid = Spawn({"/bin/true"});
    Reap(pid);
    return pid;
  }

  // Plants a lock file of another owner.
  std::string Plant(const std::string& folder, long long pid, unsigned long jobId,
                    const std::string& content = "cache") {
    EXPECT_TRUE(recursiveCreateDir(folder.c_str()));
    std::string path = folder + "/P" + std::to_string(pid) + "_J" + std::to_string(jobId) + ".lock";
    WriteTextFile(path, content);
    return path;
  }

  kwtest::TempHostRoot hostRoot_;
  const std::string host_ = hostRoot_.Path();
  std::string install_;
  std::string locks_;
  std::vector<pid_t> holders_;
};

TEST_F(CacheLock, FreeCacheWithoutCreateTouchesNothing) {
  std::string path = "unchanged";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 7, false, false, false), 3);
  EXPECT_EQ(getLockOnSwCache(QU_READ_LOCK, "ua1", path, 7, false, false, false), 3);
  EXPECT_EQ(path, "unchanged");
  EXPECT_FALSE(PathExists(locks_ + "/ua1"));
}

TEST_F(CacheLock, GrantedLockFile) {
  std::string path;
  ASSERT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 205, true, false, false), 3);
  std::string expected = locks_ + "/ua1/WriteLocks/P" + std::to_string(getpid()) + "_J205.lock";
  EXPECT_EQ(path, expected);
  EXPECT_EQ(ReadTextFile(path), "ua1");
  // Nothing but the lock file is left in the folder.
  EXPECT_EQ(Names(locks_ + "/ua1/WriteLocks"),
            (std::set<std::string>{"P" + std::to_string(getpid()) + "_J205.lock"}));

  std::string readPath;
  ASSERT_EQ(getLockOnSwCache(QU_READ_LOCK, "ua2", readPath, 9, true, false, false), 3);
  EXPECT_EQ(readPath, locks_ + "/ua2/ReadLocks/P" + std::to_string(getpid()) + "_J9.lock");
}

TEST_F(CacheLock, InvalidKindsAndStaging) {
  for (int kind : {0, 3}) {
    std::string path = "x";
    EXPECT_EQ(getLockOnSwCache(static_cast<QU_LOCKTYPE>(kind), "ua1", path, 5, true, false, false),
              4);
    EXPECT_EQ(path, "x");
  }
  std::string path = "x";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 5, true, false, true), 3);
  EXPECT_EQ(path, "x");
  EXPECT_FALSE(PathExists(locks_));
}

TEST_F(CacheLock, CacheNameMustBeOneSafeComponent) {
  for (const char* name : {"", ".", "..", "../../escape", "a/b", "a\\b", ".hidden", "bad\nname"}) {
    SCOPED_TRACE(name);
    std::string path = "x";
    EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, name, path, 5, true, false, false), 4);
    EXPECT_EQ(path, "x");
  }
  EXPECT_FALSE(PathExists(locks_));
  EXPECT_FALSE(PathExists(install_ + "/Deployment/escape"));
  EXPECT_FALSE(PathExists(host_ + "/escape"));
  // An ordinary client or host name is fine.
  std::string path;
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua-1.example.com", path, 5, true, false, false), 3);
}

TEST_F(CacheLock, ValidHoldersRefuseConflictingLocks) {
  const unsigned long job = 301;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  pid_t owner = StartJobProcess(job);

  // A valid read lock: writers are refused with 1, readers granted.
  std::string readLock = Plant(locks_ + "/ua1/ReadLocks", owner, job);
  std::string path = "x";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 5, true, false, false), 1);
  EXPECT_EQ(path, "x");
  EXPECT_TRUE(PathExists(readLock));
  EXPECT_FALSE(PathExists(locks_ + "/ua1/WriteLocks"));
  EXPECT_EQ(getLockOnSwCache(QU_READ_LOCK, "ua1", path, 5, true, false, false), 3);
  EXPECT_TRUE(checkForValidLocks(Install(), locks_ + "/ua1/ReadLocks", false));

  // A valid write lock: readers and writers are refused with 2.
  std::string writeLock = Plant(locks_ + "/ua2/WriteLocks", owner, job);
  EXPECT_EQ(getLockOnSwCache(QU_READ_LOCK, "ua2", path, 5, true, false, false), 2);
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua2", path, 5, true, false, false), 2);
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua2", path, 5, false, false, false), 2);
  EXPECT_TRUE(PathExists(writeLock));
  EXPECT_FALSE(PathExists(locks_ + "/ua2/ReadLocks"));
}

TEST_F(CacheLock, StaleLockFilesAreDeleted) {
  const unsigned long job = 302;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  pid_t jobOwner = StartJobProcess(job);
  pid_t plain = StartPlainProcess();

  struct Case {
    const char* label;
    long long pid;
    unsigned long jobId;
  } cases[] = {
      {"process has exited", DeadPid(), job},
      {"job id 0", jobOwner, 0},
      {"job not running", jobOwner, 999},
      {"command line names another job", StartJobProcess(303), job},
      {"no -jobid and not a kwd process", plain, job},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string folder = locks_ + "/stale/WriteLocks";
    std::string planted = Plant(folder, c.pid, c.jobId);
    EXPECT_FALSE(checkForValidLocks(Install(), folder, false));
    EXPECT_FALSE(PathExists(planted));

    planted = Plant(folder, c.pid, c.jobId);
    std::string path;
    EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "stale", path, 44, true, false, false), 3);
    EXPECT_FALSE(PathExists(planted));
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// The lock folder is examined below the install directory its caller
// holds: moved after it was taken, the stale file where it now stands goes,
// and one planted at its old name meanwhile is never looked at.
TEST_F(CacheLock, LocksAreExaminedBelowTheHeldInstallDirectory) {
  const std::string folder = locks_ + "/ua1/WriteLocks";
  const std::string moved = install_ + ".moved";
  const std::string stale = Plant(folder, DeadPid(), 5);
  const std::string name = stale.substr(stale.rfind('/') + 1);
  const kwfolder::Folder held = Install();
  ASSERT_EQ(rename(install_.c_str(), moved.c_str()), 0);
  const std::string atTheName = Plant(folder, DeadPid(), 6);
  EXPECT_FALSE(checkForValidLocks(held, folder, false));
  EXPECT_FALSE(PathExists(moved + "/Deployment/SwCacheLocks/ua1/WriteLocks/" + name));
  EXPECT_TRUE(PathExists(atTheName));
  ASSERT_EQ(system(("rm -rf '" + install_ + "'").c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), install_.c_str()), 0);
}

TEST_F(CacheLock, OnlyLockFileNamesAreEverDeleted) {
  std::string folder = locks_ + "/ua1/WriteLocks";
  ASSERT_TRUE(recursiveCreateDir(folder.c_str()));
  const char* others[] = {"notes.txt", "P12_foo", "P12_J5.lock.bak", "xP12_J5.lock", "P12_J.lock"};
  for (const char* n : others) WriteTextFile(folder + "/" + n, "keep");
  EXPECT_FALSE(checkForValidLocks(Install(), folder, false));
  std::string path;
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 5, true, false, false), 3);
  for (const char* n : others) EXPECT_EQ(ReadTextFile(folder + "/" + n), "keep") << n;
}

TEST_F(CacheLock, EmptyLockFilesAreJudgedOnceOurFileExists) {
  // Empty lock files make the folder look free to the first examination,
  // so the request goes on to create its file; the second examination then
  // judges every file, empty or not.
  std::string folder = locks_ + "/ua1/WriteLocks";
  std::string stale = Plant(folder, DeadPid(), 5, "");
  std::string path;
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 6, true, false, false), 3);
  EXPECT_FALSE(PathExists(stale));
  ASSERT_EQ(unlink(path.c_str()), 0);

  // An empty file of a valid owner is a taker that has not written its
  // file yet: the cache is taken, and our file is removed again.
  const unsigned long job = 306;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  std::string taking = Plant(folder, StartJobProcess(job), job, "");
  path = "x";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 6, true, false, false), 2);
  EXPECT_EQ(path, "x");
  EXPECT_EQ(Names(folder), (std::set<std::string>{taking.substr(folder.size() + 1)}));
  // A reader beside an empty read lock is granted (readers share).
  std::string readFolder = locks_ + "/ua2/ReadLocks";
  Plant(readFolder, StartJobProcess(job), job, "");
  EXPECT_EQ(getLockOnSwCache(QU_READ_LOCK, "ua2", path, 6, true, false, false), 3);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A writer beside it is refused as a read lock is held, its own file
  // removed again.
  path = "x";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua2", path, 7, true, false, false), 1);
  EXPECT_EQ(path, "x");
  EXPECT_TRUE(Names(locks_ + "/ua2/WriteLocks").empty());
}

TEST_F(CacheLock, LockRoots) {
  FullVersion v;
  ASSERT_TRUE(v.set_formatted_str(4, "11.80.32.2300.1000.4"));
  const std::string vt = v.formatted_str(4);
  struct Case {
    const char* label;
    const FullVersion* version;
    int osId;
    std::string root;
  } cases[] = {
      {"no version: OS not consulted", nullptr, 16, locks_ + "/c1"},
      {"version, OS 0", &v, 0, locks_ + "/c1/" + vt},
      {"version, OS -1", &v, -1, locks_ + "/c1/" + vt},
      {"version, OS 35", &v, 35, locks_ + "/c1/" + vt},
      {"version, OS 16", &v, 16, locks_ + "/c1/" + vt + "/linux-x8664"},
      {"version, OS 1", &v, 1, locks_ + "/c1/" + vt + "/Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path;
    ASSERT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "c1", path, c.version, c.osId, 77, true, false), 3);
    EXPECT_EQ(path, c.root + "/WriteLocks/P" + std::to_string(getpid()) + "_J77.lock");
    ASSERT_EQ(unlink(path.c_str()), 0);
  }

  // A whole-cache lock and a per-side lock of one cache name stand side by side.
  const unsigned long job = 304;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  pid_t owner = StartJobProcess(job);
  Plant(locks_ + "/c2/WriteLocks", owner, job);
  std::string path;
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "c2", path, 8, true, false, false), 2);
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "c2", path, &v, 16, 8, true, false), 3);
}

TEST_F(CacheLock, LockFolderThatCannotBeReadIsNotFree) {
  // A lock folder that is a link, or not a folder at all.
  std::string out = host_ + "/elsewhere";
  ASSERT_TRUE(recursiveCreateDir(out.c_str()));
  WriteTextFile(out + "/P1_J1.lock", "x");
  ASSERT_TRUE(recursiveCreateDir((locks_ + "/ua1").c_str()));
  ASSERT_EQ(symlink(out.c_str(), (locks_ + "/ua1/WriteLocks").c_str()), 0);
  std::string path = "x";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, 5, true, false, false), 4);
  EXPECT_EQ(getLockOnSwCache(QU_READ_LOCK, "ua1", path, 5, true, false, false), 4);
  EXPECT_TRUE(checkForValidLocks(Install(), locks_ + "/ua1/WriteLocks", false));
  EXPECT_TRUE(PathExists(out + "/P1_J1.lock"));
  EXPECT_EQ(path, "x");
  // The link leads out of the install folder: each refusal names it.
  const std::string log = ReadTextFile(EvDebug().getLogFilePath());
  EXPECT_NE(log.find("Refusing link [" + locks_ + "/ua1/WriteLocks] to [" + out +
                     "]: it leads out of [" + install_ + "]"),
            std::string::npos)
      << log;

  ASSERT_TRUE(recursiveCreateDir((locks_ + "/ua2").c_str()));
  WriteTextFile(locks_ + "/ua2/ReadLocks", "not a folder");
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua2", path, 5, true, false, false), 4);

  // A real folder that this process may not list.
  std::string folder = locks_ + "/ua3/WriteLocks";
  Plant(folder, DeadPid(), 5);
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host_));
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KW_CHILD_CHECK(f, chmod(folder.c_str(), 0) == 0);
    std::string p = "x";
    KW_CHILD_CHECK(f, getLockOnSwCache(QU_WRITE_LOCK, "ua3", p, 5, true, false, false) == 4);
    KW_CHILD_CHECK(f, checkForValidLocks(Install(), folder, false));
    KW_CHILD_CHECK(f, p == "x");
    KW_CHILD_CHECK(f, chmod(folder.c_str(), 0755) == 0);
    return f;
  });
  EXPECT_EQ(failures, "");
  // A missing folder holds no lock.
  EXPECT_FALSE(checkForValidLocks(Install(), locks_ + "/none/WriteLocks", false));
}

// A lock folder that cannot be made: the make's line names the folder whose
// make failed (the one below a file that stands in the way), not the whole
// lock folder.
TEST_F(CacheLock, AFolderThatCannotBeMadeIsTheOneTheLineNames) {
  struct Row {
    const char* what;
    std::string file;   // a file planted where a folder is wanted
    std::string cache;  // the lock's cache name
    std::string named;  // the folder the line names
  };
  const std::vector<Row> rows = {
      {"a file at Deployment", install_ + "/Deployment", "ua1",
       install_ + "/Deployment/SwCacheLocks"},
      {"a file at the cache's folder", locks_ + "/ua2", "ua2", locks_ + "/ua2/WriteLocks"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string holder = row.file.substr(0, row.file.rfind('/'));
    ASSERT_TRUE(recursiveCreateDir(holder.c_str()));
    ASSERT_TRUE(WriteTextFile(row.file, "not a folder"));
    std::string path = "x";
    EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, row.cache, path, 5, true, false, false), 4);
    EXPECT_EQ(path, "x");
    const std::string log = ReadTextFile(EvDebug().getLogFilePath());
    EXPECT_NE(log.find("Failed to create directory [" + row.named + "] with errno [" +
                       std::to_string(ENOTDIR) + "]"),
              std::string::npos)
        << log;
    ASSERT_EQ(unlink(row.file.c_str()), 0);
  }
}

// A lock folder named through a link that stays in the install folder is
// the folder the link leads to: the lock file is made there, judged there by
// the next taker, and deleted from there by its holder.
TEST_F(CacheLock, ALockFolderNamedThroughALinkInsideTheInstallFolderIsFollowed) {
  ASSERT_TRUE(recursiveCreateDir((locks_ + "/shared").c_str()));
  ASSERT_EQ(symlink("shared", (locks_ + "/ua5").c_str()), 0);
  const std::string own = "P" + std::to_string(getpid()) + "_J55.lock";
  SwCacheLockFile lock = Take("ua5", 55);
  std::string path = lock.Path();
  EXPECT_EQ(path, locks_ + "/ua5/WriteLocks/" + own);
  EXPECT_EQ(ReadTextFile(locks_ + "/shared/WriteLocks/" + own), "ua5");
  lock.Release();
  EXPECT_FALSE(PathExists(locks_ + "/shared/WriteLocks/" + own));

  // What stands behind the link is judged by the next taker: a stale lock
  // is deleted, a valid one refuses a writer.
  const std::string stale = Plant(locks_ + "/shared/ReadLocks", DeadPid(), 9);
  lock = Take("ua5", 55);
  ASSERT_TRUE(lock.Held());
  EXPECT_FALSE(PathExists(stale));
  lock.Release();
  const unsigned long job = 307;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  const std::string valid = Plant(locks_ + "/shared/ReadLocks", StartJobProcess(job), job);
  path = "x";
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua5", path, 55, true, false, false), 1);
  EXPECT_EQ(path, "x");
  EXPECT_TRUE(PathExists(valid));
}

// The descriptors of this process open on the file path.
int DescriptorsOn(const std::string& path) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    count += std::filesystem::read_symlink(entry.path(), ec).string() == real ? 1 : 0;
  }
  return count;
}

// A taker holds the install folder from where its setting is read to the
// end of its taking: with that folder moved away while the taker waits for
// its turn (another taker of the lock root holds it) and another folder put
// at its name, the lock folders are judged and the lock file made in the
// folder held, and nothing is made at the name.
TEST_F(CacheLock, ATakerWaitingItsTurnTakesTheLockInTheInstallFolderItHolds) {
  const unsigned long job = 309;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  const pid_t owner = StartJobProcess(job);
  struct Row {
    const char* what;
    QU_LOCKTYPE type;
    const char* planted;  // the lock folder of another's lock file, "" for none
    bool valid;           // that lock file's owner runs its job
    int result;
  } rows[] = {
      {"a free cache: the write lock is made there", QU_WRITE_LOCK, "", false, 3},
      {"a valid read lock there refuses a writer", QU_WRITE_LOCK, "ReadLocks", true, 1},
      {"a stale write lock there goes, the reader is granted", QU_READ_LOCK, "WriteLocks", false,
       3},
  };
  const std::string moved = install_ + "-held";
  const std::string own = "P" + std::to_string(getpid()) + "_J55.lock";
  ASSERT_TRUE(recursiveCreateDir(locks_.c_str()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string cache = "uh" + std::to_string(&row - rows);
    const std::string planted =
        *row.planted == '\0'
            ? std::string()
            : Plant(locks_ + "/" + cache + "/" + row.planted, row.valid ? owner : DeadPid(), job);
    KwNamedMutex turn("SwCacheLock:" + locks_ + "/" + cache);
    ASSERT_TRUE(turn.lock(0));
    std::string path = "x";
    int result = -1;
    std::thread taker(
        [&] { result = getLockOnSwCache(row.type, cache, path, 55, true, false, false); });
    // A taker that opened the turns' lock file holds the install folder.
    const bool waiting = WaitFor([&] { return DescriptorsOn(turn.getPath()) == 2; });
    const bool swapped = waiting && ::rename(install_.c_str(), moved.c_str()) == 0 &&
                         ::mkdir(install_.c_str(), 0755) == 0;
    turn.unlock();
    taker.join();
    ASSERT_TRUE(swapped) << "the taker never waited: " << std::strerror(errno);
    EXPECT_EQ(result, row.result);
    const std::string kind = row.type == QU_WRITE_LOCK ? "/WriteLocks/" : "/ReadLocks/";
    const std::string held = moved + "/Deployment/SwCacheLocks/" + cache;
    if (row.result == 3) {
      EXPECT_EQ(path, locks_ + "/" + cache + kind + own);
      EXPECT_EQ(ReadTextFile(held + kind + own), cache);
    } else {
      // Refused at the first look, before its own lock folder is made.
      EXPECT_EQ(path, "x");
      EXPECT_FALSE(PathExists(held + kind));
    }
    if (!planted.empty()) {
      EXPECT_EQ(PathExists(moved + planted.substr(install_.size())), row.valid);
    }
    EXPECT_EQ(Names(install_), std::set<std::string>()) << "made at the name";
    std::filesystem::remove_all(install_);
    ASSERT_EQ(::rename(moved.c_str(), install_.c_str()), 0) << std::strerror(errno);
  }
}

TEST_F(CacheLock, OwnLockFileIsReplacedNotWrittenThrough) {
  const unsigned long job = 305;
  ASSERT_TRUE(kwjobs::MarkJobRunning(job));
  std::string target = host_ + "/precious";
  WriteTextFile(target, "precious");
  std::string folder = locks_ + "/ua1/WriteLocks";
  ASSERT_TRUE(recursiveCreateDir(folder.c_str()));
  std::string own = folder + "/P" + std::to_string(getpid()) + "_J" + std::to_string(job) + ".lock";
  ASSERT_EQ(symlink(target.c_str(), own.c_str()), 0);

  // ignoreCurrentProcess passes our own name over; the grant replaces it.
  std::string path;
  ASSERT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", path, job, true, true, false), 3);
  EXPECT_EQ(path, own);
  EXPECT_EQ(ReadTextFile(target), "precious");
  struct stat st;
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadTextFile(own), "ua1");

  // A second grant to the same process and job rewrites the same file.
  std::string again;
  ASSERT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "ua1", again, job, true, true, false), 3);
  EXPECT_EQ(again, own);
  EXPECT_EQ(Names(folder).size(), 1u);
}

// The cache's lock folder is swapped again and again for a link to an
// outside folder laid out like it, while locks are taken and released: the
// lock folders are examined, made and written in, and the lock files
// deleted, from the install directory's handle without following a link, so
// the outside folder keeps its stale lock files (and one with this process's
// own name) and gains none; between the swaps locks are granted.
TEST_F(CacheLock, ALockFolderSwappedForALinkNeverTurnsATakeOrAReleaseOutside) {
  const int kTakes = 200;
  const unsigned long job = 77;
  kwtest::TempFolder outside("kwlock-out");
  const std::string out = outside.Path();
  const std::string own = "P" + std::to_string(getpid()) + "_J" + std::to_string(job) + ".lock";
  Plant(out + "/WriteLocks", DeadPid(), 5);
  Plant(out + "/ReadLocks", DeadPid(), 6);
  WriteTextFile(out + "/WriteLocks/" + own, "outside");
  Plant(locks_ + "/ua9/WriteLocks", DeadPid(), 5);
  const std::string link = locks_ + "/Swap";
  ASSERT_EQ(symlink(out.c_str(), link.c_str()), 0);
  const std::map<std::string, std::string> picture = kwtest::TreePicture(out);
  ASSERT_EQ(picture.size(), 5u);

  int granted = 0;
  kwtest::LinkSwapper swapper(locks_ + "/ua9", link);
  for (int i = 0; i < kTakes; ++i) {
    swapper.AwaitSwap();
    SwCacheLockFile lock;
    if (getLockOnSwCache(QU_WRITE_LOCK, "ua9", lock, nullptr, nullptr, 0, job, false) != 3)
      continue;
    ++granted;
    swapper.AwaitSwap();
  }
  const long swaps = swapper.Stop();
  EXPECT_EQ(kwtest::TreePicture(out), picture) << "the outside folder changed";
  EXPECT_GT(swaps, 100);
  EXPECT_GT(granted, 0) << "between the swaps locks are granted";
  std::printf("%d of %d takes granted, %ld swaps\n", granted, kTakes, swaps);
}

// ---------------------------------------------------------------------------
// The holder of a granted lock file.

// What the holders' reports were told, in order: the path and whether the
// delete failed.
struct ReleaseLog {
  std::vector<std::pair<std::string, bool>> seen;
  SwCacheLockFile::Report Report() {
    return [this](const std::string& path, const CTqError& error) {
      seen.emplace_back(path, error.IsError());
    };
  }
};

TEST_F(CacheLock, HeldLockFileGoesAtScopeEndAndOnceOnly) {
  ReleaseLog log;
  std::string path;
  {
    SwCacheLockFile lock = Take("ua1", 401, log.Report());
    path = lock.Path();
    EXPECT_TRUE(lock.Held());
    EXPECT_EQ(path, locks_ + "/ua1/WriteLocks/P" + std::to_string(getpid()) + "_J401.lock");
    EXPECT_TRUE(PathExists(path));
  }
  EXPECT_FALSE(PathExists(path));
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0], std::make_pair(path, false));

  // An explicit release deletes the file; the end of the holder then does
  // nothing more, even when a file of that name has come back meanwhile.
  {
    SwCacheLockFile lock = Take("ua1", 402, log.Report());
    path = lock.Path();
    lock.Release();
    EXPECT_FALSE(lock.Held());
    EXPECT_FALSE(PathExists(path));
    WriteTextFile(path, "someone else's");
  }
  EXPECT_EQ(ReadTextFile(path), "someone else's");
  EXPECT_EQ(log.seen.size(), 2u);

  // A lock file that is gone already is passed over without a report.
  {
    kwfolder::Folder folder;
    ASSERT_TRUE(
        kwfolder::Reach(install_, locks_ + "/ua1/WriteLocks", kwfolder::kNone, folder).IsSuccess());
    SwCacheLockFile lock(std::move(folder), locks_ + "/ua1/WriteLocks/P1_J1.lock", log.Report());
  }
  EXPECT_EQ(log.seen.size(), 2u);
}

// The holder keeps the lock folder its lock was made in: with a folder on
// the way to it (the lock folder, the cache's lock root, the install
// folder) renamed after the grant and another folder holding a file of the
// lock file's name put at the old name, the release deletes the lock file in
// the folder held and leaves what stands at the name alone.
TEST_F(CacheLock, AReleaseDeletesTheFileInTheLockFolderHeldNotAtItsName) {
  const struct {
    const char* what;
    std::string renamed;  // below the install folder; "" for the install folder
    unsigned long job;
  } cases[] = {
      {"lock folder", "Deployment/SwCacheLocks/ua1/WriteLocks", 431},
      {"lock root", "Deployment/SwCacheLocks/ua1", 432},
      {"install folder", "", 433},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseLog log;
    SwCacheLockFile lock = Take("ua1", c.job, log.Report());
    const std::string path = lock.Path();
    const std::string renamed = c.renamed.empty() ? install_ : install_ + "/" + c.renamed;
    ASSERT_EQ(path.compare(0, renamed.size() + 1, renamed + "/"), 0) << path;
    const std::string moved = renamed + ".moved";
    const std::string movedPath = moved + path.substr(renamed.size());
    ASSERT_EQ(::rename(renamed.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(PathExists(movedPath));
    ASSERT_TRUE(recursiveCreateDir(path.substr(0, path.rfind('/')).c_str()));
    WriteTextFile(path, "at the name");
    lock.Release();
    EXPECT_FALSE(PathExists(movedPath)) << "the lock file was left in the folder held";
    EXPECT_EQ(ReadTextFile(path), "at the name");
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0], std::make_pair(path, false));
    ASSERT_TRUE(DeleteDir(moved));
    ASSERT_TRUE(DeleteDir(install_ + "/Deployment/SwCacheLocks/ua1"));
  }
}

TEST_F(CacheLock, MovedLockFileIsReleasedByItsNewHolderOnly) {
  ReleaseLog log;
  SwCacheLockFile firstLock = Take("ua1", 411, log.Report());
  SwCacheLockFile secondLock = Take("ua2", 412, log.Report());
  std::string first = firstLock.Path(), second = secondLock.Path();

  std::vector<SwCacheLockFile> held;
  {
    SwCacheLockFile lock = std::move(firstLock);
    held.push_back(std::move(lock));
    EXPECT_FALSE(lock.Held());
  }
  // The moved-from holder's end released nothing.
  EXPECT_TRUE(PathExists(first));
  EXPECT_TRUE(log.seen.empty());
  held.push_back(std::move(secondLock));
  // The vector grew: the first lock was moved again, not released.
  EXPECT_TRUE(PathExists(first));
  EXPECT_TRUE(PathExists(second));
  EXPECT_TRUE(log.seen.empty());

  held[0].Release();
  EXPECT_FALSE(PathExists(first));
  ASSERT_EQ(log.seen.size(), 1u);

  // A holder that takes over another's releases its own first.
  SwCacheLockFile taker = Take("ua1", 411, log.Report());
  ASSERT_EQ(taker.Path(), first);
  taker = std::move(held[1]);
  EXPECT_FALSE(PathExists(first));
  EXPECT_TRUE(PathExists(second));
  ASSERT_EQ(log.seen.size(), 2u);
  EXPECT_EQ(log.seen[1].first, first);

  held.clear();
  EXPECT_TRUE(PathExists(second));
  taker = SwCacheLockFile();
  EXPECT_FALSE(PathExists(second));
  ASSERT_EQ(log.seen.size(), 3u);
  EXPECT_EQ(log.seen[2], std::make_pair(second, false));
}

TEST_F(CacheLock, AReleaseDeletesExactlyTheFileItsLockCreated) {
  // An install folder whose name holds '\': the lock file lies below it, and
  // a file stands where the path would lead with '\' taken for '/'.
  ReleaseLog log;
  const std::string install = host_ + "/inst\\all";
  ASSERT_TRUE(recursiveCreateDir(install.c_str()));
  ASSERT_TRUE(kwregistry::SeedString("ClientInfo/2", "dInstallDirectory", install));
  SwCacheLockFile lock = Take("ua1", 421, log.Report());
  const std::string path = lock.Path();
  ASSERT_EQ(path.compare(0, install.size() + 1, install + "/"), 0) << path;
  ASSERT_TRUE(PathExists(path));
  const std::string elsewhere = host_ + "/inst/all" + path.substr(install.size());
  ASSERT_TRUE(recursiveCreateDir(elsewhere.substr(0, elsewhere.rfind('/')).c_str()));
  WriteTextFile(elsewhere, "another file");
  lock.Release();
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(ReadTextFile(elsewhere), "another file");
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0], std::make_pair(path, false));
}

// ---------------------------------------------------------------------------
// Real processes racing for one lock. The test program runs itself again as
// the racers: with KW_LOCK_RACE_DIR set it takes the lock before any test
// starts, reports and ends. Its command line is "<program> -jobid <n>", so
// that the other racers judge its lock valid.

const char* const kRaceDirEnv = "KW_LOCK_RACE_DIR";

// The racer: waits for "go", takes the lock, writes "result.<job>" and, when
// granted, holds the lock until "release" appears (or, in mode "exit", ends
// holding it). Returns the process's exit code.
int RunRacer(const std::string& race) {
  const char* jobText = getenv("KW_LOCK_RACE_JOB");
  const char* kindText = getenv("KW_LOCK_RACE_KIND");
  const char* mode = getenv("KW_LOCK_RACE_MODE");
  if (jobText == nullptr) return 2;
  const unsigned long job = strtoul(jobText, nullptr, 10);
  const QU_LOCKTYPE kind = kindText && strcmp(kindText, "read") == 0 ? QU_READ_LOCK : QU_WRITE_LOCK;

  if (!WaitFor([&]() { return PathExists(race + "/go"); })) return 3;
  std::string path;
  int result = getLockOnSwCache(kind, "racecache", path, job, true, false, false);
  std::string tmp = race + "/.result." + std::to_string(job);
  WriteTextFile(tmp, std::to_string(result) + " " + path);
  if (rename(tmp.c_str(), (race + "/result." + std::to_string(job)).c_str()) != 0) return 4;
  if (mode && strcmp(mode, "exit") == 0) return 0;  // ends holding the lock
  if (result == 3) {
    if (!WaitFor([&]() { return PathExists(race + "/release"); }, 120)) return 5;
    unlink(path.c_str());
  }
  return 0;
}

struct RacerMode {
  RacerMode() {
    const char* dir = getenv(kRaceDirEnv);
    if (dir != nullptr) _exit(RunRacer(dir));
  }
} g_racerMode;

class LockRace : public CacheLock {
 protected:
  struct Racer {
    unsigned long job;
    const char* kind;
    pid_t pid;
    int result;
    std::string path;
  };

  // Starts the racers, lets them go at once and collects their results.
  void Race(std::vector<Racer>& racers, const char* mode = "hold") {
    raceFolder_.reset(new kwtest::TempFolder("kwlock-race"));
    race_ = raceFolder_->Path();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    for (Racer& r : racers) {
      ASSERT_TRUE(kwjobs::MarkJobRunning(r.job));
      setenv(kRaceDirEnv, race_.c_str(), 1);
      setenv("KW_LOCK_RACE_JOB", std::to_string(r.job).c_str(), 1);
      setenv("KW_LOCK_RACE_KIND", r.kind, 1);
      setenv("KW_LOCK_RACE_MODE", mode, 1);
      r.pid = Spawn({self, "-jobid", std::to_string(r.job)});
      ASSERT_GT(r.pid, 0);
    }
    unsetenv(kRaceDirEnv);
    WriteTextFile(race_ + "/go", "");
    for (Racer& r : racers) {
      std::string file = race_ + "/result." + std::to_string(r.job);
      ASSERT_TRUE(WaitFor([&]() { return PathExists(file); }))
          << "racer " << r.job << " gave no result";
      std::string text = ReadTextFile(file);
      r.result = atoi(text.c_str());
      size_t sp = text.find(' ');
      r.path = sp == std::string::npos ? "" : text.substr(sp + 1);
    }
  }
  void Release(std::vector<Racer>& racers) {
    WriteTextFile(race_ + "/release", "");
    for (Racer& r : racers) Reap(r.pid);
    raceFolder_.reset();
  }
  std::unique_ptr<kwtest::TempFolder> raceFolder_;
  std::string race_;
};

TEST_F(LockRace, WritersRacingForOneCacheGetOneLock) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Racer> racers;
    for (unsigned long j = 0; j < 6; ++j)
      racers.push_back({1000 + 10 * round + j, "write", 0, 0, ""});
    Race(racers);
    int granted = 0;
    std::string winnerPath;
    for (const Racer& r : racers) {
      if (r.result == 3) {
        ++granted;
        winnerPath = r.path;
      } else {
        EXPECT_EQ(r.result, 2) << "racer " << r.job;
      }
    }
    EXPECT_EQ(granted, 1);
    // Exactly the winner's file is in the folder, with its content.
    std::set<std::string> names = Names(locks_ + "/racecache/WriteLocks");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(locks_ + "/racecache/WriteLocks/" + *names.begin(), winnerPath);
    EXPECT_EQ(ReadTextFile(winnerPath), "racecache");
    Release(racers);
    EXPECT_TRUE(Names(locks_ + "/racecache/WriteLocks").empty());
  }
}

TEST_F(LockRace, ReadersAndWritersNeverShareTheCache) {
  std::vector<Racer> racers = {{2001, "write", 0, 0, ""},
                               {2002, "read", 0, 0, ""},
                               {2003, "write", 0, 0, ""},
                               {2004, "read", 0, 0, ""}};
  Race(racers);
  int writers = 0, readers = 0;
  for (const Racer& r : racers) {
    if (r.result != 3) {
      EXPECT_TRUE(r.result == 1 || r.result == 2) << r.result;
      continue;
    }
    (strcmp(r.kind, "write") == 0 ? writers : readers)++;
  }
  EXPECT_GE(writers + readers, 1);
  EXPECT_LE(writers, 1);
  if (writers == 1) {
    EXPECT_EQ(readers, 0);
  }
  Release(racers);
}

TEST_F(LockRace, LockOfAProcessThatEndedIsTakenOver) {
  std::vector<Racer> racers = {{3001, "write", 0, 0, ""}};
  Race(racers, "exit");
  ASSERT_EQ(racers[0].result, 3);
  Reap(racers[0].pid);
  ASSERT_TRUE(PathExists(racers[0].path));  // left behind by the ended process

  std::string path;
  EXPECT_EQ(getLockOnSwCache(QU_WRITE_LOCK, "racecache", path, 3002, true, false, false), 3);
  EXPECT_FALSE(PathExists(racers[0].path));
}

}  // namespace
