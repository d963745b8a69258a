// KwThread (a thread with a cooperative stop), KwThreadPool (workers, the
// queue, joins with and without a time limit, termination) and KwNamedMutex
// (a machine-wide lock on a lock file named after the mutex's name).
#include "platform/KwThread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/EvDebug.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwSafePath.h"

namespace {

// Starts at 0 and is raised before use, so the first id is 1 and 0 can mean that no thread was
// created.
std::atomic<int> g_nextThreadId{0};

int NextId(std::atomic<int>& counter) {
  // An atomic int wraps without undefined behaviour: after 2147483647 comes a negative number,
  // which the test below turns into 1.
  int id = ++counter;
  if (id <= 0) {  // wrapped: start again at 1
    counter.store(1);
    id = 1;
  }
  return id;
}

// Waits on cv until pred() or the deadline; returns pred().
template <typename Lock, typename Pred>
bool WaitUntil(std::condition_variable& cv, Lock& lk, const kwclock::Deadline& deadline,
               Pred pred) {
  // The condition is tested again after every wake, since a wait may end without cause or another
  // thread may have changed the state first. The caller holds lk, and the waits let it go while
  // they sleep. A negative time left means no limit, 0 means the time is up.
  while (!pred()) {
    int64_t left = deadline.RealMsLeft();
    if (left < 0) {
      cv.wait(lk);
    } else if (left == 0) {
      return pred();
    } else {
      cv.wait_for(lk, std::chrono::milliseconds(left));
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// KwThread

struct KwThread::State {
  // Guards done and result; stop is atomic and is read without it. The KwThread and the running
  // thread share the State through a shared_ptr, so it lives as long as either needs it.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> stop{false};
  void* result = nullptr;
};

namespace {
// Lets the static StopRequested find the state of the thread it is called on; null on threads that
// KwThread did not start.
thread_local KwThread::State* tl_threadState = nullptr;
}

KwThread::KwThread() : m_id(0) {}

KwThread::~KwThread() {
  if (m_thread.joinable()) {
    // Destroying a joinable std::thread would end the process, so the destructor asks for a stop
    // and waits without limit. A function that never looks at StopRequested holds it up until it
    // returns.
    if (m_state) m_state->stop.store(true);
    m_thread.join();
  }
}

// Returns the new id, or -1 when the function is null, the previous run has not finished or the
// system gives no thread. One object can run several functions, one after the other.
int KwThread::createThread(KwThreadFunc function, void* argument) {
  if (!function) return -1;
  if (m_thread.joinable()) {
    bool done;
    {
      std::lock_guard<std::mutex> g(m_state->mutex);
      done = m_state->done;
    }
    if (!done) return -1;
    // A finished thread stays joinable until it is joined, and assigning a new std::thread over a
    // joinable one would end the process.
    m_thread.join();
  }
  // Each run gets a fresh State, so a stop request or result of the previous run does not carry
  // over.
  auto state = std::make_shared<State>();
  try {
    m_thread = std::thread([state, function, argument]() {
      tl_threadState = state.get();
      void* result = function(argument);
      tl_threadState = nullptr;
      // The result is stored before done under the same lock, so whoever sees done true also sees
      // the result.
      std::lock_guard<std::mutex> g(state->mutex);
      state->result = result;
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return -1;
  }
  m_state = state;
  m_id = NextId(g_nextThreadId);
  return m_id;
}

bool KwThread::joinThread(int64_t hostMs) {
  // With nothing left to join, the answer is true if a thread was created and joined before, false
  // if none ever was.
  if (!m_thread.joinable()) return m_id != 0;
  // A thread that joined itself would wait forever.
  if (m_thread.get_id() == std::this_thread::get_id()) return false;
  kwclock::Deadline deadline(hostMs);
  {
    std::unique_lock<std::mutex> lk(m_state->mutex);
    // std::thread::join has no time limit, so the limit is applied to done; the join after it only
    // waits for the thread's last few steps. On a time-out the thread stays joinable and can be
    // joined later.
    if (!WaitUntil(m_state->cv, lk, deadline, [this] { return m_state->done; })) return false;
  }
  m_thread.join();
  return true;
}

bool KwThread::terminateThread() {
  // The stop is only a request: the thread ends when its function returns, and the join waits for
  // that however long it takes. Called from the thread itself, it sets the flag and returns false.
  requestStop();
  return joinThread(-1);
}

void KwThread::requestStop() {
  if (m_state) m_state->stop.store(true);
}

bool KwThread::isRunning() const {
  if (!m_state) return false;
  std::lock_guard<std::mutex> g(m_state->mutex);
  return !m_state->done;
}

bool KwThread::stopRequested() const {
  return m_state && m_state->stop.load();
}

int KwThread::getThreadId() const {
  return m_id;
}

void* KwThread::getResult() const {
  if (!m_state) return nullptr;
  std::lock_guard<std::mutex> g(m_state->mutex);
  // Null until the function has returned, which cannot be told from a function that returned null;
  // isRunning tells them apart.
  return m_state->result;
}

bool KwThread::StopRequested() {
  return tl_threadState && tl_threadState->stop.load();
}

// ---------------------------------------------------------------------------
// KwThreadPool

struct KwThreadPool::Worker {
  // The two fields below are guarded by the pool's m_mutex. A worker whose seenEndRequests differs
  // from the pool's m_endRequests was started before the latest request to end and leaves once the
  // queue is empty.
  std::thread thread;
  bool ended = false;
  uint64_t seenEndRequests = 0;
};

namespace {
// Set for the life of a worker thread; it shows waitForAllThreads and terminateAllThreads that
// they were called from one of the pool's own items.
thread_local KwThreadPool* tl_pool = nullptr;
// Shared by all pools, so work items of different pools do not get the same id until the counter
// wraps.
std::atomic<int> g_nextWorkId{0};
}  // namespace

// m_live counts the workers that have not ended, m_idle those waiting on m_workCv and m_running
// those inside an item; they change only under m_mutex. doWork refuses items until initThreadPool
// succeeds.
KwThreadPool::KwThreadPool()
    : m_initialized(false),
      m_terminating(false),
      m_closed(false),
      m_idleMs(0),
      m_maxThreads(0),
      m_minThreads(0),
      m_idle(0),
      m_live(0),
      m_running(0),
      m_failed(0),
      m_allWaiters(0),
      m_runWaiters(0),
      m_endWaiters(0),
      m_nextWorkId(0),
      m_endRequests(0) {}

KwThreadPool::~KwThreadPool() {
  bool initialized;
  {
    // The lock is let go before terminateAllThreads, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(m_mutex);
    initialized = m_initialized;
  }
  if (initialized) terminateAllThreads();
}

int KwThreadPool::initThreadPool(const char* name, uint64_t idleMs, uint64_t initialThreads,
                                 uint32_t maxThreads, uint32_t minThreads) {
  if (!name || maxThreads == 0) return 0;
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_initialized) return 0;
    m_name = name;
    // The cap keeps the cast to a signed type from turning a huge idle time negative.
    m_idleMs = idleMs > static_cast<uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2
                                                             : static_cast<int64_t>(idleMs);
    m_maxThreads = maxThreads;
    m_minThreads = minThreads > maxThreads ? maxThreads : minThreads;
    uint64_t initial = initialThreads;
    // The start count is brought into the range from minimum to maximum: with maximum 8 and
    // minimum 2, a request for 20 starts 8 and a request for 0 starts 2.
    if (initial > maxThreads) initial = maxThreads;
    if (initial < m_minThreads) initial = m_minThreads;
    m_initialized = true;
    m_terminating = false;
    m_closed = false;
    for (uint64_t i = 0; i < initial; ++i) {
      if (!StartWorkerLocked()) {
        // Undo: end the workers already started.
        m_terminating = true;
        m_workCv.notify_all();
        break;
      }
    }
    if (!m_terminating) return 1;
  }
  // A worker could not be started: join the others and report failure.
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    m_doneCv.wait(lk, [this] {
      for (auto& w : m_workers)
        if (!w->ended) return false;
      return true;
    });
    // The handles are moved out here and joined after the lock is released; clearing both flags
    // lets initThreadPool be tried again.
    ReapEndedLocked(&toJoin);
    m_initialized = false;
    m_terminating = false;
  }
  for (auto& t : toJoin) t.join();
  return 0;
}

bool KwThreadPool::StartWorkerLocked() {
  std::unique_ptr<Worker> worker = kw::MakeUniqueNoThrow<Worker>();
  if (!worker) return false;
  // Taking the current count keeps a new worker from obeying a request to end made before it
  // existed.
  worker->seenEndRequests = m_endRequests;
  Worker* raw = worker.get();
  try {
    // The raw pointer stays good when m_workers grows, because the vector holds unique_ptrs. The
    // new thread first waits for m_mutex, held by the caller, so it is in the list and counted
    // before its loop begins.
    raw->thread = std::thread([this, raw] { WorkerLoop(raw); });
  } catch (const std::system_error&) {
    return false;
  }
  m_workers.push_back(std::move(worker));
  ++m_live;
  return true;
}

void KwThreadPool::ReapEndedLocked(std::vector<std::thread>* toJoin) {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if ((*it)->ended) {
      // Only the handle is handed over; the caller joins it after releasing m_mutex, so that no
      // one waits for the lock while a thread exits.
      if ((*it)->thread.joinable()) toJoin->push_back(std::move((*it)->thread));
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

void KwThreadPool::NotifyWaitersLocked() {
  // Waiters are woken only when what they wait for may have come: no item
  // running (and, for those that wait for the queue too, none queued), or
  // the end of old workers. A busy pool does not wake anyone per item.
  if (m_endWaiters > 0 ||
      (m_running == 0 && (m_runWaiters > 0 || (m_allWaiters > 0 && m_queue.empty()))))
    m_doneCv.notify_all();
}

bool KwThreadPool::RunItem(const Work& work) {
  // An item that throws ends as failed; the exception never leaves the
  // worker, so it can neither end the process nor the worker.
  const char* what = nullptr;
  try {
    work.function(work.argument);
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    what = e.what();
    EvDebug().DebugLvl("KwThreadPool", 0,
                       "Work item [%d] of thread pool [%s] ended with an exception: %s", work.id,
                       m_name.c_str(), what != nullptr ? what : "");
  } catch (...) {
    EvDebug().DebugLvl("KwThreadPool", 0,
                       "Work item [%d] of thread pool [%s] ended with an unknown exception",
                       work.id, m_name.c_str());
  }
  return false;
}

void KwThreadPool::WorkerLoop(Worker* self) {
  tl_pool = this;
  std::unique_lock<std::mutex> lk(m_mutex);
  for (;;) {
    // The queue is looked at before the reasons to end, so items already queued still run after a
    // termination or a request to end.
    if (!m_queue.empty()) {
      Work work = m_queue.front();
      m_queue.pop_front();
      ++m_running;
      // A rise of m_running can satisfy the end wait in waitForAllThreads, which accepts old
      // workers that are busy.
      if (m_endWaiters > 0) m_doneCv.notify_all();
      // The item runs without the lock, so other workers go on and the item may itself call doWork
      // or ShouldStop.
      lk.unlock();
      const bool ran = RunItem(work);
      lk.lock();
      if (!ran) ++m_failed;
      --m_running;
      NotifyWaitersLocked();
      continue;
    }
    if (m_terminating) break;
    if (self->seenEndRequests != m_endRequests) break;
    ++m_idle;
    std::cv_status status = std::cv_status::no_timeout;
    int64_t realIdle = kwclock::RealMs(m_idleMs);
    // An idle time of 0 means no time-out: the worker sleeps until it is notified.
    if (realIdle > 0) {
      status = m_workCv.wait_for(lk, std::chrono::milliseconds(realIdle));
    } else {
      m_workCv.wait(lk);
    }
    --m_idle;
    // Only a real time-out with nothing to do ends a worker, and only above the minimum: with a
    // minimum of 2 and 3 live, one leaves and the other two stay.
    if (status == std::cv_status::timeout && m_queue.empty() && !m_terminating &&
        m_live > m_minThreads)
      break;
  }
  // The worker cannot join itself, so it only marks its entry; a later ReapEndedLocked takes the
  // entry out and its caller joins the thread.
  self->ended = true;
  --m_live;
  m_doneCv.notify_all();
  tl_pool = nullptr;
}

// Returns the item's id, or 0 when it is refused: no function, a pool that is not initialised,
// closed or terminating, or no worker to run it.
int KwThreadPool::doWork(KwThreadFunc function, void* argument) {
  if (!function) return 0;
  std::vector<std::thread> toJoin;
  int id = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_initialized || m_terminating || m_closed) return 0;
    // The two differ only when ended workers still have entries in the list.
    if (m_live != m_workers.size()) ReapEndedLocked(&toJoin);
    m_queue.push_back(Work{function, argument, 0});
    // A worker is added when the queue holds more items than there are idle workers: 2 queued and
    // 1 idle starts one, 1 queued and 1 idle does not. If the start fails while other workers
    // live, the item stays queued for them; with none alive it is taken back.
    if (m_queue.size() > m_idle && m_live < m_maxThreads) {
      if (!StartWorkerLocked() && m_live == 0) {
        m_queue.pop_back();
        id = -1;
      }
    }
    if (id == 0) {
      // Only an idle worker needs waking (after the lock is let go, so that
      // it does not wake only to wait for it); busy ones take the item when
      // they are done with theirs.
      wake = m_idle > 0;
      id = NextId(g_nextWorkId);
      m_nextWorkId = id;
      // The item is already queued, but no worker can take it before the lock is released, so it
      // never runs without its id.
      m_queue.back().id = id;
    }
  }
  if (wake) m_workCv.notify_one();
  // Join outside the lock: threads that ended on their idle time-out.
  for (auto& t : toJoin) t.join();
  return id < 0 ? 0 : id;
}

int KwThreadPool::waitForAllThreads(bool includeQueued, bool endThreads, bool acceptAfter,
                                    int timeoutSec) {
  // The calling item counts in m_running, so the wait could not be met.
  if (tl_pool == this) return 0;  // a work item cannot wait for itself
  kwclock::Deadline deadline(timeoutSec < 0 ? -1 : static_cast<int64_t>(timeoutSec) * 1000);
  std::vector<std::thread> toJoin;
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_initialized) return 0;
    // The separate counters tell NotifyWaitersLocked whom a change concerns: with nothing running
    // and 3 items queued, only a waiter that ignores the queue has reason to wake.
    size_t& waiters = includeQueued ? m_allWaiters : m_runWaiters;
    ++waiters;
    bool ended = WaitUntil(m_doneCv, lk, deadline, [this, includeQueued] {
      return m_running == 0 && (!includeQueued || m_queue.empty());
    });
    --waiters;
    if (!ended) return 0;
    // Set only when the wait succeeded; from then on doWork refuses new items.
    if (!acceptAfter) m_closed = true;
    if (endThreads) {
      // Raising the count marks every worker alive now as old; those started later copy the new
      // value and stay.
      ++m_endRequests;
      m_workCv.notify_all();
      // Idle workers end at once; a worker that took new work ends after it.
      ++m_endWaiters;
      WaitUntil(m_doneCv, lk, deadline, [this] {
        // Workers from before the request that are still alive must be busy.
        size_t oldLive = 0;
        for (auto& w : m_workers)
          if (!w->ended && w->seenEndRequests != m_endRequests) ++oldLive;
        return oldLive <= m_running;
      });
      --m_endWaiters;
      ReapEndedLocked(&toJoin);
    }
  }
  for (auto& t : toJoin) t.join();
  return 1;
}

int KwThreadPool::terminateAllThreads() {
  if (tl_pool == this) return 0;  // a work item cannot join its own pool
  std::vector<std::thread> toJoin;
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_initialized) return 0;
    // Running items see this through ShouldStop, and workers leave once the queue is empty. The
    // wait below has no time limit, so an item that does not return holds it up.
    m_terminating = true;
    m_closed = true;
    m_workCv.notify_all();
    m_doneCv.wait(lk, [this] {
      for (auto& w : m_workers)
        if (!w->ended) return false;
      return true;
    });
    ReapEndedLocked(&toJoin);
  }
  // m_initialized stays set, so a terminated pool cannot be initialised again, and another call,
  // such as the destructor's, finds no workers left and returns 1.
  for (auto& t : toJoin) t.join();
  return 1;
}

bool KwThreadPool::isInitialized() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_initialized;
}

bool KwThreadPool::isTerminating() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_terminating;
}

size_t KwThreadPool::queuedCount() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_queue.size();
}

size_t KwThreadPool::failedCount() const {
  std::lock_guard<std::mutex> g(m_mutex);
  // A running total over the life of the pool; nothing sets it back.
  return m_failed;
}

size_t KwThreadPool::runningCount() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_running;
}

size_t KwThreadPool::threadCount() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_live;
}

bool KwThreadPool::ShouldStop() {
  // False on threads that are not workers of a pool. It takes m_mutex, which is free for the item
  // because items run unlocked.
  return tl_pool && tl_pool->isTerminating();
}

// ---------------------------------------------------------------------------
// KwNamedMutex

namespace {

// The folder of the lock files below the host root.
const char kLocksFolder[] = "locks";

uint64_t Fnv1a64(const std::string& s) {
  // The result is part of the lock file's name, so processes sharing a mutex must compute it
  // alike; changing a constant or the order of the steps would make them lock different files.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

std::string KwNamedMutex::FileNameFor(const std::string& name) {
  std::string safe;
  for (char c : name) {
    if (safe.size() >= 64) break;
    // The readable part is not unique: "a/b" and "a:b" both become "a_b". The hash of the whole
    // name, added below, keeps them apart, as it does names that differ only after 64 bytes.
    safe.push_back(kwsafe::IsPortableNameChar(c) ? c : '_');
  }
  // Keeps the file from being hidden: ".x" becomes "m.x", and an empty name becomes "m".
  if (safe.empty() || safe[0] == '.') safe.insert(0, "m");
  char hash[24];
  std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
  return safe + "-" + hash + ".lock";
}

KwNamedMutex::KwNamedMutex(const char* name) : KwNamedMutex(std::string(name ? name : "")) {}

KwNamedMutex::KwNamedMutex(const std::string& name)
    : m_name(name), m_path(kwhost::Path(kLocksFolder) + "/" + FileNameFor(name)), m_lockCnt(0) {}

KwNamedMutex::~KwNamedMutex() {
  if (m_fd && m_lockCnt > 0) flock(m_fd.get(), LOCK_UN);
}

bool KwNamedMutex::OpenLocked() {
  // The file is opened once and the descriptor kept for later locks. The caller holds m_guard.
  if (m_fd) return true;
  // The lock file, made from the locks folder's handle (reached below the
  // host root the setting names: a link inside it followed, one leading out
  // refused).
  kwfolder::Folder locks;
  const std::string name = m_path.substr(m_path.rfind('/') + 1);
  if (kwhost::ReachBelowHostRoot(kLocksFolder, kwfolder::kMake, locks).IsError()) return false;
  kwio::KwFd fd;
  CTqError opened = locks.OpenFile(name, O_RDWR | O_CREAT, fd, 0644);
  // A file made by another user with mode 0644 may be readable only, and flock works on a
  // read-only descriptor too.
  if (kwfolder::Errno(opened) == EACCES) opened = locks.OpenFile(name, O_RDONLY, fd);
  if (opened.IsError()) return false;
  m_fd = std::move(fd);
  return true;
}

bool KwNamedMutex::lock(int64_t hostMs) {
  // A negative time becomes 0, a single try, because LockFor takes a negative value as no limit.
  return LockFor(hostMs < 0 ? 0 : hostMs);
}

bool KwNamedMutex::lock() {
  return LockFor(-1);
}

bool KwNamedMutex::LockFor(int64_t hostMs) {
  const std::thread::id me = std::this_thread::get_id();
  kwclock::Deadline deadline(hostMs);
  std::unique_lock<std::mutex> lk(m_guard);
  // The owning thread may lock again without touching the file; each lock needs its own unlock.
  if (m_owner == me) {
    if (m_lockCnt > 0) {
      ++m_lockCnt;
      return true;
    }
  }
  // Another thread of this process holds (or is taking) the lock through this
  // object: wait for it first.
  if (!WaitUntil(m_free, lk, deadline, [this] { return m_owner == std::thread::id(); }))
    return false;
  if (!OpenLocked()) return false;
  // Claims the object before the file lock is held, so other threads wait on m_free instead of
  // calling flock on the same descriptor, where it would succeed for them too.
  m_owner = me;
  const int fd = m_fd.get();
  // m_guard is released for the file wait, so that other threads can still run into their own time
  // limits.
  lk.unlock();

  bool got = false;
  if (hostMs < 0) {
    int rc;
    do {
      // A signal may interrupt the blocking call, which is then simply repeated.
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    got = rc == 0;
  } else {
    for (;;) {
      // flock takes no time limit, so the lock is polled. The try comes before the clock is read,
      // so a limit of 0 still gets one attempt.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        got = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      int64_t left = deadline.RealMsLeft();
      if (left == 0) break;
      // Sleeps 2 ms between tries, or 1 ms when only 1 is left.
      std::this_thread::sleep_for(std::chrono::milliseconds(left > 0 && left < 2 ? left : 2));
    }
  }

  lk.lock();
  if (got) {
    m_lockCnt = 1;
  } else {
    // Gives the claim back, so that a waiting thread can make its own attempt.
    m_owner = std::thread::id();
    m_free.notify_all();
  }
  return got;
}

bool KwNamedMutex::unlock() {
  std::lock_guard<std::mutex> g(m_guard);
  // Only the thread that took the lock can release it; others get false and change nothing.
  if (m_owner != std::this_thread::get_id() || m_lockCnt <= 0) return false;
  // After two locks the first unlock leaves the count at 1 and the file locked; the second
  // releases it. The lock file itself stays, since removing it could leave two processes locking
  // different files of one name.
  if (--m_lockCnt == 0) {
    flock(m_fd.get(), LOCK_UN);
    m_owner = std::thread::id();

    m_free.notify_all();
  }
  return true;
}
