// Threads and locks of the platform: the critical section under the library's
// own KwCriticalSection, a plain thread, a worker pool and a machine-wide
// named mutex.
//
// Nothing here stops a thread by force. Stopping is cooperative: a thread or a
// work item polls its stop flag (KwThread::StopRequested(),
// KwThreadPool::ShouldStop()) and returns; "terminate" raises the flag and
// joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwFd.h"

// Entry of a thread or a work item: function(argument).
typedef void* (*KwThreadFunc)(void*);

// ---------------------------------------------------------------------------
// KwCriticalSectionH: the platform lock. Re-entrant for the thread that holds
// it; every Enter is matched by one Leave.
class KwCriticalSectionH {
 public:
  KwCriticalSectionH() = default;
  KwCriticalSectionH(const KwCriticalSectionH&) = delete;
  KwCriticalSectionH& operator=(const KwCriticalSectionH&) = delete;

  void Enter() { m_mutex.lock(); }
  // True when the lock was taken (or is already held by this thread).
  bool TryEnter() { return m_mutex.try_lock(); }
  void Leave() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

// ---------------------------------------------------------------------------
// KwThread: one thread running function(argument).
class KwThread {
 public:
  KwThread();
  // Raises the stop flag and joins a thread still running.
  ~KwThread();
  KwThread(const KwThread&) = delete;
  KwThread& operator=(const KwThread&) = delete;

  // Starts the thread. Returns a positive thread id, or -1 when it cannot be
  // started (no function, a thread of this object still alive, system refusal).
  // A thread that has ended and been joined may be started again.
  int createThread(KwThreadFunc function, void* argument);

  // Waits for the thread to end and joins it. hostMs < 0 waits without limit
  // (host time, scaled by KW_TIME_SCALE). True when the thread has ended and
  // was joined (also when it was joined before); false on time-out or when no
  // thread was ever started.
  bool joinThread(int64_t hostMs = -1);

  // Cooperative termination: raises the stop flag, then joins without limit.
  // True when the thread is joined.
  bool terminateThread();

  // Raises the stop flag without waiting.
  void requestStop();

  bool isRunning() const;      // started and not yet ended
  bool stopRequested() const;  // the stop flag of this object
  int getThreadId() const;     // id given by createThread, 0 before
  void* getResult() const;     // value returned by the function, once ended

  // For the thread's own body: the stop flag of the KwThread running the
  // calling thread (false on a thread that no KwThread started).
  static bool StopRequested();

  struct State;  // shared with the running thread (internal)

 private:
  std::shared_ptr<State> m_state;
  std::thread m_thread;
  int m_id;
};

// ---------------------------------------------------------------------------
// KwThreadPool: a pool of worker threads that runs queued work items.
//
// doWork never blocks: it queues the item and starts a worker when fewer than
// the maximum are alive and none is idle. Items run in the order queued.
// Threads wake each other only when needed: doWork wakes a worker only when
// one is idle, and a finished item wakes a waiter only when what it waits for
// may have come.
class KwThreadPool {
 public:
  KwThreadPool();
  // terminateAllThreads(): raises the stop flag and waits for every queued and
  // running item to end (queued items are still run, with the flag raised, so
  // that they can release what they own).
  ~KwThreadPool();
  KwThreadPool(const KwThreadPool&) = delete;
  KwThreadPool& operator=(const KwThreadPool&) = delete;

  // Starts the pool. idleMs: host milliseconds a worker above the minimum
  // stays idle before it ends (the library passes 6000). initialThreads are
  // started at once, never more than maxThreads nor fewer than minThreads.
  // Returns non-zero on success, 0 on failure (no name, maxThreads 0, already
  // initialised, or no thread could be started).
  int initThreadPool(const char* name, uint64_t idleMs, uint64_t initialThreads,
                     uint32_t maxThreads, uint32_t minThreads);

  // Queues function(argument). Returns a positive work id when the item was
  // taken; 0 when the pool is not initialised, is terminating or closed, or
  // no worker could be started for it (the item is then not queued).
  int doWork(KwThreadFunc function, void* argument);

  // Waits until the work has ended.
  //   includeQueued: true waits until the queue is empty and no item runs;
  //                  false waits only for the items already running.
  //   endThreads:    true joins the idle workers afterwards (the pool starts
  //                  new ones for later work).
  //   acceptAfter:   false closes the pool: later doWork calls are refused.
  //   timeoutSec:    host seconds; < 0 waits without limit.
  // Items queued by other callers while waiting are waited for too.
  // Returns non-zero when the work has ended, 0 on time-out or when the pool
  // is not initialised.
  int waitForAllThreads(bool includeQueued, bool endThreads, bool acceptAfter, int timeoutSec);

  // Cooperative termination: raises the stop flag (ShouldStop() becomes true
  // for the items), closes the pool to new work, lets the queued items run
  // and joins every worker. Returns non-zero when all workers are joined.
  int terminateAllThreads();

  bool isInitialized() const;
  bool isTerminating() const;
  const std::string& getName() const { return m_name; }
  // Items queued and not yet started; items running now.
  size_t queuedCount() const;
  size_t runningCount() const;
  size_t threadCount() const;
  // Items that ended by throwing. A throwing item is logged (its work id and
  // what it threw) and counted here; its worker goes on with the queue.
  size_t failedCount() const;

  // For a work item: true when the pool running the calling thread is being
  // terminated (false on a thread that is not a pool worker).
  static bool ShouldStop();

 private:
  struct Work {
    KwThreadFunc function;
    void* argument;
    int id;
  };
  // Runs one item; false when it threw (logged here).
  bool RunItem(const Work& work);
  struct Worker;
  void WorkerLoop(Worker* self);
  bool StartWorkerLocked();
  void ReapEndedLocked(std::vector<std::thread>* toJoin);
  void NotifyWaitersLocked();

  mutable std::mutex m_mutex;
  std::condition_variable m_workCv;  // workers wait for work
  std::condition_variable m_doneCv;  // waiters wait for the work to end
  std::string m_name;
  bool m_initialized;
  bool m_terminating;
  bool m_closed;
  int64_t m_idleMs;
  uint32_t m_maxThreads;
  uint32_t m_minThreads;
  std::deque<Work> m_queue;
  std::vector<std::unique_ptr<Worker>> m_workers;
  size_t m_idle;     // workers waiting for work
  size_t m_live;     // workers started and not ended
  size_t m_running;  // items running now
  size_t m_failed;   // items that threw
  // Threads in waitForAllThreads: for queue and running items, for running
  // items only, for old workers to end.
  size_t m_allWaiters;
  size_t m_runWaiters;
  size_t m_endWaiters;
  int m_nextWorkId;
  uint64_t m_endRequests;  // raised by waitForAllThreads(endThreads)
};

// ---------------------------------------------------------------------------
// KwNamedMutex: a machine-wide lock keyed by its name. Two objects built
// from the same name, in one process or in two processes, exclude each other.
//
// Backed by flock(2) on a file in kwhost::Path("locks"). The file name is the
// name's safe characters ([A-Za-z0-9._-], others as "_", at most 64) followed
// by "-" and the 64-bit FNV-1a hash of the whole name in hexadecimal, so any
// name (backslashes, slashes, "..") maps to one file inside that folder.
//
// The lock is re-entrant for the thread that holds it through this object;
// the lock count is the number of locks held through this object.
class KwNamedMutex {
 public:
  explicit KwNamedMutex(const char* name);
  explicit KwNamedMutex(const std::string& name);
  // Releases a lock still held through this object.
  ~KwNamedMutex();
  KwNamedMutex(const KwNamedMutex&) = delete;
  KwNamedMutex& operator=(const KwNamedMutex&) = delete;

  // Tries for at most hostMs host milliseconds (0: one attempt). True when
  // the lock is held afterwards.
  bool lock(int64_t hostMs);
  // Waits without limit. False only when the lock file cannot be opened.
  bool lock();
  // Releases one level. False when this thread does not hold it.
  bool unlock();

  int getLockCnt() const { return m_lockCnt; }
  const std::string& getName() const { return m_name; }
  // Full path of the lock file.
  const std::string& getPath() const { return m_path; }

  // The lock-file name for a mutex name (no folder).
  static std::string FileNameFor(const std::string& name);

 private:
  bool LockFor(int64_t hostMs);
  bool OpenLocked();

  std::string m_name;
  std::string m_path;
  kwio::KwFd m_fd;
  int m_lockCnt;

  std::thread::id m_owner;
  std::mutex m_guard;              // guards m_fd, m_lockCnt, m_owner
  std::condition_variable m_free;  // threads of this process waiting for the object
};
