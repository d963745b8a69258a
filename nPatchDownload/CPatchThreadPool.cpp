// CPatchThreadPool: the worker pool of the retrieval engine (start, work,
// joins with and without a time limit, the join that follows the job's quit
// request) and its pool of media-access clones lent out and given back.
#include "nPatchDownload/CPatchThreadPool.h"

#include <chrono>
#include <utility>

#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/RetrievalInterfaces.h"

namespace nPatchDownload {

namespace {
// JoinAll waits in slices of this many host seconds between quit-flag checks.
constexpr int kJoinSliceSec = 1;
}  // namespace

CPatchThreadPool::CPatchThreadPool(IPatchEvent& sink) : m_initialized(false), m_sink(sink) {}

// Teardown runs in a fixed order: threads first, then free clones, then lent ones. The lock is
// taken only after the threads have ended, because a finishing task needs the same mutex to return
// its clone.
CPatchThreadPool::~CPatchThreadPool() {
  // Tasks may still hold lent clones and give them back: let every task end
  // before the clones and the containers go away.
  if (m_pool.isInitialized()) m_pool.terminateAllThreads();
  std::lock_guard<std::mutex> g(m_mutex);
  while (!m_free.empty()) {
    // The address is read before the pop, which destroys the clone, and is used afterwards only as
    // a number in the log.
    IMediaAccess* media = m_free.front().get();
    m_free.pop_front();
    m_sink.DebugLvl("~CPatchThreadPool", 10, "Removing [0x%p] from media access resource pool",
                    static_cast<void*>(media));
  }
  if (!m_lent.empty())
    m_sink.DebugLvl("~CPatchThreadPool", 0, "[%zu] media access objects are still lent out",
                    m_lent.size());
  // A clone still lent out is not destroyed under its holder: it is left to
  // it (never given back to DestroyMediaAccess).
  for (MediaAccessPtr& lent : m_lent) static_cast<void>(lent.release());
}

// Starts the threads, then fills the clone list. m_initialized is set last, so after a failure
// partway DoWork and the joins still refuse to run, and a new call gets past the first check
// without starting the threads a second time.
int CPatchThreadPool::InitializeThreadPool(const tThreadPoolParams& params, IMediaAccess* media) {
  if (m_initialized) {
    m_sink.DebugLvl("InitializeThreadPool", 0, "Thread pool is already initialized");
    return kPoolErrAlreadyInitialized;
  }
  if (!m_pool.isInitialized()) {
    // Negative settings become 0 before the casts; otherwise a maxThreads of -1 would turn into
    // 4294967295.
    int ok = m_pool.initThreadPool(
        "PatchDownloadSoftware", static_cast<uint64_t>(params.idleMs < 0 ? 0 : params.idleMs),
        static_cast<uint64_t>(params.initialThreads < 0 ? 0 : params.initialThreads),
        static_cast<uint32_t>(params.maxThreads < 0 ? 0 : params.maxThreads),
        static_cast<uint32_t>(params.minThreads < 0 ? 0 : params.minThreads));
    if (ok == 0) {
      m_sink.DebugLvl("InitializeThreadPool", 0, "Failed in initializing thread pool.");
      return kPoolErrStartFailed;
    }
  }
  m_sink.DebugLvl("InitializeThreadPool", 1,
                  "Successfully initialized thread pool, initial count [%d], max threads [%d], "
                  "min threads [%d]",
                  params.initialThreads, params.maxThreads, params.minThreads);
  if (media != nullptr) {
    // One clone per possible thread, so with maxThreads 4 four tasks can each hold one at the same
    // time. The object passed in is only cloned, not lent, and a null one gives a pool without
    // clones.
    for (int32_t i = 0; i < params.maxThreads; ++i) {
      MediaAccessPtr clone(media->Clone());
      if (clone == nullptr) {
        m_sink.DebugLvl("InitializeThreadPool", 0, "Cannot clone media access object.");
        return kPoolErrNoMediaAccess;
      }
      // A clone enters the free list only after it has initialized. On failure its error code goes
      // to the caller unchanged and the clone is released on return.
      int rc = clone->Initialize();
      if (rc != 0) return rc;
      std::lock_guard<std::mutex> g(m_mutex);
      // The raw address is taken first because clone is null after the move.
      IMediaAccess* added = clone.get();
      m_free.push_back(std::move(clone));
      m_sink.DebugLvl("InitializeThreadPool", 10, "Adding [0x%p] to media access resource pool",
                      static_cast<void*>(added));
    }
  }
  // Kept for TimedJoin, which reads its time limit from here.
  m_params = params;
  m_initialized = true;
  return 0;
}

// Once the pool is initialized, the underlying pool's own result is handed back untranslated.
int CPatchThreadPool::DoWork(void* (*function)(void*), void* argument) {
  if (!m_initialized) {
    m_sink.DebugLvl("DoWork", 0, "Thread pool is not intialized yet.");
    return kPoolErrNotInitialized;
  }
  return m_pool.doWork(function, argument);
}

// The underlying wait reports failure as 0, which is turned into an error code here, so that 0
// from this method means success.
int CPatchThreadPool::Join(bool includeQueued, bool endThreads, bool acceptAfter, int timeout) {
  if (!m_initialized) {
    m_sink.DebugLvl("Join", 0, "Thread pool is not intialized yet.");
    return kPoolErrNotInitialized;
  }
  if (m_pool.waitForAllThreads(includeQueued, endThreads, acceptAfter, timeout) == 0) {
    m_sink.DebugLvl("Join", 0, "Failed to join all threads");
    return kPoolErrJoinFailed;
  }
  return 0;
}

// The same wait as Join, but the limit comes from the joinTimeout given to InitializeThreadPool,
// and running out has its own error code.
int CPatchThreadPool::TimedJoin(bool includeQueued, bool endThreads, bool acceptAfter) {
  if (!m_initialized) {
    m_sink.DebugLvl("TimedJoin", 0, "Thread pool is not intialized yet.");
    return kPoolErrNotInitialized;
  }
  if (m_pool.waitForAllThreads(includeQueued, endThreads, acceptAfter, m_params.joinTimeout) == 0) {
    m_sink.DebugLvl("TimedJoin", 0, "Timed out in join all threads");
    return kPoolErrJoinTimedOut;
  }
  return 0;
}

// Waits until no task is left, however long that takes. A quit request does not cancel anything
// here: it changes the result to kPoolErrJobKilled, and running tasks must end by themselves.
int CPatchThreadPool::JoinAll(IPatchJobObject* job) {
  if (!m_initialized) {
    m_sink.DebugLvl("JoinAll", 0, "Thread pool is not intialized yet.");
    return kPoolErrNotInitialized;
  }
  bool quit = false;
  bool logged = false;
  while (m_pool.waitForAllThreads(true, false, true, kJoinSliceSec) == 0) {
    // The flag is polled once per slice until it is seen, then no more. Each message appears at
    // most once: a quit noticed in slice 3 gives the waiting message in slice 1, the quit message
    // in slice 3 and silence after that.
    if (!quit && job != nullptr && job->CheckQuitFlag()) {
      quit = true;
      m_sink.DebugLvl("JoinAll", 1, "Quit requested, waiting for [%zu] running tasks to end",
                      m_pool.runningCount() + m_pool.queuedCount());
    } else if (!logged) {
      logged = true;
      m_sink.DebugLvl("JoinAll", 2, "Still waiting for [%zu] tasks",
                      m_pool.runningCount() + m_pool.queuedCount());
    }
  }
  // Catches a quit that came during the last slice, or one made when all tasks had ended before
  // the loop body ran even once.
  if (!quit && job != nullptr && job->CheckQuitFlag()) quit = true;
  return quit ? kPoolErrJobKilled : 0;
}

bool CPatchThreadPool::IsInitialized() {
  return m_initialized;
}

// The clone held so far is returned before the new one is taken, or it would stay in the lent
// list. The source is emptied so that a single lease returns the clone, and the self check keeps a
// self-assignment from giving it away.
MediaLease& MediaLease::operator=(MediaLease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    m_pool = other.m_pool;
    m_media = other.m_media;
    other.m_pool = nullptr;
    other.m_media = nullptr;
  }
  return *this;
}

// The fields are cleared before the pool is called, so a second call finds an empty lease and
// returns 0 without returning the clone twice.
int MediaLease::GiveBack() {
  IPatchThreadPool* pool = m_pool;
  IMediaAccess* media = m_media;
  m_pool = nullptr;
  m_media = nullptr;
  if (pool == nullptr || media == nullptr) return 0;
  return pool->ReturnMediaAccess(media);
}

// Does not wait. The inner block ends the lock before Lend runs, because Lend may return the
// lease's old clone through ReturnMediaAccess, which locks the same non-recursive mutex.
int CPatchThreadPool::GetAvailableMediaAccess(MediaLease& lease) {
  IMediaAccess* clone = nullptr;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    clone = LendLocked();
  }
  return Lend(clone, lease);
}

int CPatchThreadPool::WaitForMediaAccess(MediaLease& lease, int64_t hostMs) {
  IMediaAccess* clone = nullptr;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With a limit of zero or less this behaves like GetAvailableMediaAccess.
    if (m_free.empty() && hostMs > 0) {
      // The deadline is fixed once on a steady clock, so wake-ups that find no clone do not
      // lengthen the wait.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kwclock::RealMs(hostMs));
      // The count changes under the mutex and the wait releases that mutex atomically, so
      // ReturnMediaAccess cannot miss a caller about to sleep.
      ++m_waiting;
      m_returned.wait_until(lock, until, [this]() { return !m_free.empty(); });
      --m_waiting;
    }
    // After a timeout the free list is still empty, so this gives null and Lend reports
    // kPoolErrNoMediaAccess.
    clone = LendLocked();
  }
  return Lend(clone, lease);
}

// The caller must hold m_mutex. Clones leave at the front and come back at the back, so they are
// used in turn.
IMediaAccess* CPatchThreadPool::LendLocked() {
  if (m_free.empty()) return nullptr;
  IMediaAccess* clone = m_free.front().get();
  m_lent.push_back(std::move(m_free.front()));
  m_free.pop_front();
  m_sink.DebugLvl("GetAvailableMediaAccess", 10, "Moving [0x%p] out of media access resource pool",
                  static_cast<void*>(clone));
  return clone;
}

// When there is no clone the lease is not touched and keeps whatever it held.
int CPatchThreadPool::Lend(IMediaAccess* clone, MediaLease& lease) {
  if (clone == nullptr) return kPoolErrNoMediaAccess;
  // A clone still held by the lease goes back (taking the pool's lock) first.
  lease = MediaLease(*this, clone);
  return 0;
}

// Finds the clone by address among the lent ones and moves its ownership back to the free list. An
// address not found there, such as one returned a second time, changes nothing and gives
// kPoolErrNotLent.
int CPatchThreadPool::ReturnMediaAccess(IMediaAccess* media) {
  std::unique_lock<std::mutex> g(m_mutex);
  for (auto it = m_lent.begin(); it != m_lent.end(); ++it) {
    if (it->get() == media) {
      m_free.push_back(std::move(*it));
      m_lent.erase(it);
      m_sink.DebugLvl("ReturnMediaAccess", 10, "Returning media access [0x%p] to resource pool",
                      static_cast<void*>(media));
      // Only a caller asleep for a clone needs waking, and it is woken after
      // the lock is let go, so that it does not wake only to wait for it.
      const bool wake = m_waiting > 0;
      g.unlock();
      // All sleepers wake for one clone; those that find the list empty again go back to sleep
      // until their own deadline.
      if (wake) m_returned.notify_all();
      return 0;
    }
  }
  m_sink.DebugLvl("ReturnMediaAccess", 0, "Cannot find media access [0x%p] in use.",
                  static_cast<void*>(media));
  return kPoolErrNotLent;
}

// A snapshot: other threads may lend or return clones as soon as the lock is released.
size_t CPatchThreadPool::FreeCount() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_free.size();
}

// FreeCount and LentCount lock separately, so their sum can be off while clones are moving between
// the lists.
size_t CPatchThreadPool::LentCount() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_lent.size();
}

}  // namespace nPatchDownload
