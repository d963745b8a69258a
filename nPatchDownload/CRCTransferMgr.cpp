// The per-job transfer manager: side queues, the dispatch thread, the worker
// pool, the session pools, first-error-wins error words and the producer's
// wait with its time-out.
#include <algorithm>
#include <chrono>
#include <climits>

#include "nPatchDownload/CRCTransferMgr.h"
#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwMakeUnique.h"

namespace nPatchDownload {

namespace {

const unsigned int kAutoInstallLogId = 0x719c66e9;
// Host time between two looks of the dispatch thread when nothing woke it.
const int64_t kDispatchTickMs = 50;
// Seconds between two progress lines of a producer's wait.
const int kProgressEverySec = 300;

// Whether a line of the level is written: verbose lines of every file name
// the side's release level, which is formatted only when the line is written.
bool Logs(const EvDebug& log, int level) {
  return log.getDebugLevel() >= level;
}

// Converts host time to real time and rounds anything below 1 ms up to 1 ms. Without that floor a
// short or negative wait could become zero and turn the callers' wait loops into busy loops.
std::chrono::milliseconds RealWait(int64_t hostMs) {
  return std::chrono::milliseconds(std::max<int64_t>(1, kwclock::RealMs(hostMs)));
}

}  // namespace

// Reads settings only; the worker pool and the dispatch thread start with the first
// InitializeThreadPool call.
CRCTransferMgr::CRCTransferMgr() : m_log(&m_logInstance) {
  m_log.initialize(&m_logInstance, kAutoInstallLogId, 0, false, "");
  // The setting is in minutes and m_timeOutSec in seconds, so a value of 120 becomes 7200.
  // InitializeThreadPool replaces this default when the setting itself is present.
  m_timeOutSec = static_cast<int>(
      kwsettings::Of(kwsettings::nSyncup10PlusUpdatesTimeOutInMin).defaultValue * 60);
  KWPlatformInfo info;
  long long value = 0;
  if (info.getSetting(kwsettings::bUseOldRCSync, &value) == 1) {
    m_bUseOldRCSync = value != 0;
    m_log.DebugLvl("CRCTransferMgr", 1, "Use Old remote cache sync is set to : %s",
                   m_bUseOldRCSync ? "True" : "False");
  }
}

CRCTransferMgr::~CRCTransferMgr() {
  Stop();
}

// Runs the shutdown once however often it is asked for, so the destructor can follow an explicit
// Stop. A second caller arriving during the shutdown blocks until it is finished. It must not be
// called from the dispatch thread or a worker, because the shutdown waits for both.
void CRCTransferMgr::Stop() {
  std::call_once(m_stopOnce, [this] { StopOnce(); });
}

// The order matters: the dispatch thread ends first so that it starts no more workers, then queued
// records are dropped, then running workers are waited for, and the sessions go last because
// workers hand theirs back as they end.
void CRCTransferMgr::StopOnce() {
  // Cooperative stop: workers see the flag at their next check, the dispatch
  // thread at once.
  m_bStopping = true;
  {
    // Clearing the flag under the queue lock means that FinishThreadForRC, which tests it under
    // the same lock, gives a worker no further record from here on.
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_bRunning = false;
  }
  m_dispatchCv.notify_all();
  // A thread id of 0 means that no dispatch thread was ever created, so there is nothing to join.
  if (m_thread.getThreadId() != 0 && !m_thread.joinThread(-1))
    m_log.Error("~CRCTransferMgr", "Unable to join transferMgr thread.");
  DeleteAllTransferQueues();
  if (m_pool.isInitialized()) {
    if (m_pool.waitForAllThreads(true, true, false, -1) == 0)
      m_log.Error("~CRCTransferMgr", "Unable to join all threads.");
    m_pool.terminateAllThreads();
  }
  // The sides are copied first because DeleteRCSessionObj takes m_sessionMutex itself and erases
  // from m_sessions. Calling it from inside this loop would lock the mutex twice and invalidate
  // the iterator.
  std::vector<RCSyncSide> sides;
  {
    std::lock_guard<std::mutex> lk(m_sessionMutex);
    for (const auto& entry : m_sessions) sides.push_back(entry.first);
  }
  for (const RCSyncSide& side : sides) DeleteRCSessionObj(side);
}

// Expects the caller to hold m_csStartError, so two producers can't both start a dispatch thread.
bool CRCTransferMgr::StartDispatchThreadLocked() {
  {
    // Raised before the thread exists: TransferThreadManager leaves its loop as soon as it finds
    // the flag false, so a later assignment could let the new thread end at once.
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_bRunning = true;
  }
  if (m_thread.createThread(&CRCTransferMgr::TransferThreadManagerWrapper, this) == -1) {
    m_bRunning = false;
    m_log.Error("InitializeThreadPool", "Failed to create transfer thread manager thread.");
    return false;
  }
  return true;
}

// Each producer may call this before it enqueues. The first successful call reads the settings and
// starts the worker pool and the dispatch thread; later calls return true at once, or restart a
// dispatch thread that has ended. After Stop has begun it returns false.
bool CRCTransferMgr::InitializeThreadPool(unsigned long long jobId) {
  KwCriticalSectionLock lock(&m_csStartError);
  if (m_bStopping) return false;
  if (m_bInitialized) {
    if (m_thread.isRunning()) return true;
    // The dispatch thread has ended: start it again for this producer.
    m_thread.joinThread(-1);
    m_log.DebugJob(1, "InitializeThreadPool", jobId, "Restarting the transfer thread manager.");
    return StartDispatchThreadLocked();
  }
  KWPlatformInfo info;
  long long value = 0;
  const bool poolFromRegistry = info.getSetting(kwsettings::nThreadPoolSizeRCSync, &value) == 1;
  m_poolSize = static_cast<int>(value);
  m_log.DebugJob(1, "InitializeThreadPool", jobId,
                 poolFromRegistry ? "Overriding thread pool size with value from registry : %d"
                                  : "Initializing thread pool size : %d",
                 m_poolSize);
  if (info.getSetting(kwsettings::nSyncup10PlusUpdatesTimeOutInMin, &value) == 1) {
    m_timeOutSec = static_cast<int>(value * 60);
    m_log.DebugJob(1, "InitializeThreadPool", jobId,
                   "Overriding RC Sync Transfer timeout from registry : %d seconds", m_timeOutSec);
  }
  // A worker pool left over from an earlier call whose dispatch thread failed to start is reused,
  // not initialised again.
  if (!m_pool.isInitialized() &&
      m_pool.initThreadPool("PatchSyncUpTransfer", 6000, 1, m_poolSize, 1) == 0) {
    m_log.Error("InitializeThreadPool", "initThreadPool failed.");
    return false;
  }
  if (!StartDispatchThreadLocked()) return false;
  // Set last, so a call that failed at any step above is repeated in full by the next producer.
  m_bInitialized = true;
  return true;
}

// On true the queue holds the record, and it is later passed to a worker or deleted by DropRecord.
// On false the record was not queued or freed and stays with the caller. Records of one side are
// kept in the order they arrive.
bool CRCTransferMgr::EnqueueFileForRC(SyncUpTransferParams* record, unsigned long long jobId) {
  if (record == nullptr || !record->copy) return false;
  const RCSyncSide& side = record->copy->side;
  {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    auto it = m_queues.find(side);
    // The first record for a side creates its queue. The queue stays in the map when it runs
    // empty, so a side with an entry does not necessarily have work.
    if (it == m_queues.end()) {
      std::unique_ptr<TransferQueue> queue = kw::MakeUniqueNoThrow<TransferQueue>();
      if (queue == nullptr) {
        m_log.ErrorJob("EnqueueFileForRC", jobId, "Failed to create TransferQueue object.");
        return false;
      }
      it = m_queues.emplace(side, std::move(queue)).first;
    }
    TransferQueue* queue = it->second.get();
    ++queue->pending;
    queue->queue.push_back(record);
    // Logged with the lock still held: once it is released a worker may take the record, and both
    // the record and the side, which lives in the record's copy, could be gone.
    if (Logs(m_log, 10))
      m_log.DebugLvl("EnqueueFileForRC", 10, jobId,
                     "Enqueued file [%s] to Remote Cache [%s] [%s:%d] files remaining [%d] files "
                     "processing [%d]",
                     record->request.fileName, record->clientName.c_str(),
                     side.VersionText().c_str(), side.osId, queue->pending, queue->inProgress);
  }
  m_dispatchCv.notify_one();
  return true;
}

// Fills the free worker slots from the dispatch thread. With m_poolSize 4 and 2 active workers it
// starts up to two records, asking ChooseNextSide again before each so that the choice follows the
// updated counts.
void CRCTransferMgr::GetNextRCForTransfer() {
  std::lock_guard<std::mutex> lk(m_queueMutex);
  while (!m_queues.empty() && m_activeWorkers < m_poolSize && m_bRunning) {
    const RCSyncSide* side = ChooseNextSide(m_queues);
    if (side == nullptr) return;
    TransferQueue* queue = m_queues[*side].get();
    SyncUpTransferParams* record = queue->queue.front();
    m_log.DebugLvl("GetNextRCForTransfer", 10,
                   "Next RC for processing is [%s] [%s:%d] files remaining [%d] files processing "
                   "[%d]",
                   record->clientName.c_str(), side->VersionText().c_str(), side->osId,
                   queue->pending, queue->inProgress);
    // The record is started before it is popped, so a failed start leaves the queue and its counts
    // unchanged. A worker that finishes at once can't upset the counts, since FinishThreadForRC
    // has to wait for the queue lock held here.
    if (DoWork(&SendFilesToRemoteClient, record) <= 0) {
      m_log.Error("GetNextRCForTransfer",
                  "Failed to start transfer thread for the UpdateAgent [%s] [%s:%d] file [%s]",
                  record->clientName.c_str(), side->VersionText().c_str(), side->osId,
                  record->request.fileName);
      SetError(&record->copy->error, kCopyErrNotQueued);
      return;  // offered again at the next look
    }
    queue->queue.pop_front();
    --queue->pending;
    ++queue->inProgress;
    ++m_activeWorkers;
  }
}

int CRCTransferMgr::DoWork(KwThreadFunc function, void* argument) {
  return m_pool.doWork(function, argument);
}

// Deletes a record that will not be sent and tells its copy. The local shared_ptr keeps the copy
// alive past the delete, because the record may have held the last reference. Without the Dropped
// call, WaitForTransferDone would keep waiting for this file until its time-out.
void CRCTransferMgr::DropRecord(SyncUpTransferParams* record) {
  if (record == nullptr) return;
  std::shared_ptr<tTransferCopy> copy = record->copy;
  delete record;
  if (copy) copy->Dropped();
}

// Removes the side's whole queue, whichever copies its records belong to, and returns how many
// were dropped, 0 also when the side has no queue. Records already with a worker are not touched;
// their FinishThreadForRC then finds no queue and just logs it.
int CRCTransferMgr::DeleteTransferQueueForRC(const RCSyncSide& side) {
  std::vector<SyncUpTransferParams*> dropped;
  {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    auto it = m_queues.find(side);
    if (it == m_queues.end()) return 0;
    dropped.assign(it->second->queue.begin(), it->second->queue.end());
    m_queues.erase(it);
    m_log.DebugLvl("DeleteTransferQueueForRC", 10,
                   "Deleted Transfer Queue from the map [%s] [%s:%d]", side.client.c_str(),
                   side.VersionText().c_str(), side.osId);
  }
  // Dropped after the queue lock is released, so reporting to the copies does not hold up the
  // dispatch thread or the workers.
  for (SyncUpTransferParams* record : dropped) DropRecord(record);
  return static_cast<int>(dropped.size());
}

// Takes out the queued records of one copy and leaves those of other copies to the same side in
// their order. A queue of A, B, A with A dropped becomes B, pending becomes 1 and the result is 2.
// Records already with a worker stay there.
int CRCTransferMgr::DropQueuedRecordsOf(const tTransferCopy& copy) {
  std::vector<SyncUpTransferParams*> dropped;
  {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    auto it = m_queues.find(copy.side);
    if (it == m_queues.end()) return 0;
    TransferQueue* queue = it->second.get();
    std::deque<SyncUpTransferParams*> kept;
    for (SyncUpTransferParams* record : queue->queue) {
      if (record->copy.get() == &copy)
        dropped.push_back(record);
      else
        kept.push_back(record);
    }
    queue->queue.swap(kept);
    queue->pending = static_cast<int32_t>(queue->queue.size());
  }
  for (SyncUpTransferParams* record : dropped) DropRecord(record);
  return static_cast<int>(dropped.size());
}

void CRCTransferMgr::DeleteAllTransferQueues() {
  std::vector<SyncUpTransferParams*> dropped;
  {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    for (auto& entry : m_queues) {
      dropped.insert(dropped.end(), entry.second->queue.begin(), entry.second->queue.end());
      m_log.DebugLvl("DeleteAllTransferQueues", 10,
                     "Deleted Transfer Queue from the map [%s] [%s:%d]", entry.first.client.c_str(),
                     entry.first.VersionText().c_str(), entry.first.osId);
    }
    m_queues.clear();
  }
  for (SyncUpTransferParams* record : dropped) DropRecord(record);
}

// Plain function for the thread API, which passes the manager as its argument. The manager must
// outlive the thread; StopOnce joins it before the members are destroyed.
void* CRCTransferMgr::TransferThreadManagerWrapper(void* manager) {
  static_cast<CRCTransferMgr*>(manager)->TransferThreadManager();
  return nullptr;
}

int CRCTransferMgr::TransferThreadManager() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(m_queueMutex);
      // The wait has no condition, so a notification sent while this thread is busy in
      // GetNextRCForTransfer is lost. The tick limits the resulting delay, for new records as well
      // as for a stop, to about 50 ms of host time.
      m_dispatchCv.wait_for(lk, RealWait(kDispatchTickMs));
      if (!m_bRunning) break;
    }
    // Called with the lock released, since GetNextRCForTransfer locks the same non-recursive
    // mutex.
    GetNextRCForTransfer();
  }
  return 0;
}

// Takes the next record for a worker that is already running, so no DoWork is needed and the
// record can be popped straight away. The caller holds m_queueMutex and has checked for a free
// slot. It relies on ChooseNextSide naming a side whose queue is not empty, or null.
SyncUpTransferParams* CRCTransferMgr::TakeNextLocked() {
  const RCSyncSide* side = ChooseNextSide(m_queues);
  if (side == nullptr) return nullptr;
  TransferQueue* queue = m_queues[*side].get();
  SyncUpTransferParams* record = queue->queue.front();
  queue->queue.pop_front();
  --queue->pending;
  ++queue->inProgress;
  ++m_activeWorkers;
  if (Logs(m_log, 10))
    m_log.DebugLvl("GetNextRCForTransfer", 10,
                   "Next RC for processing is [%s] [%s:%d] files remaining [%d] files processing "
                   "[%d]",
                   record->clientName.c_str(), side->VersionText().c_str(), side->osId,
                   queue->pending, queue->inProgress);
  return record;
}

// Called when a worker is done with a record. If next is given, the worker may receive another
// record, possibly of a different side, and carry on without a round trip through the dispatch
// thread. A null *next means there is nothing more for it.
void CRCTransferMgr::FinishThreadForRC(const RCSyncSide& side, SyncUpTransferParams** next) {
  if (next != nullptr) *next = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    --m_activeWorkers;
    auto it = m_queues.find(side);
    if (it != m_queues.end()) {
      // The guard keeps the count from going negative when the side's queue was deleted during the
      // transfer and a new one, counting from zero, was created by a later enqueue.
      if (it->second->inProgress > 0) --it->second->inProgress;
      if (Logs(m_log, 10))
        m_log.DebugLvl("FinishThreadForRC", 10,
                       "Finishing thread for RC [%s] [%s:%d] files remaining [%d] files processing "
                       "[%d]",
                       side.client.c_str(), side.VersionText().c_str(), side.osId,
                       it->second->pending, it->second->inProgress);
    } else {
      m_log.DebugLvl("FinishThreadForRC", 2, "Unable to find RC Queue for [%s] [%s:%d] continuing.",
                     side.client.c_str(), side.VersionText().c_str(), side.osId);
    }
    // Done under the same lock as the decrement, so the dispatch thread can't claim the freed slot
    // in between. With 4 slots all busy the count goes from 4 to 3 and back to 4.
    if (next != nullptr && m_bRunning && m_activeWorkers < m_poolSize) *next = TakeNextLocked();
  }
  // No record was taken over, so the slot is really free and the dispatch thread is woken to fill
  // it.
  if (next == nullptr || *next == nullptr) m_dispatchCv.notify_one();
}

// ---------------------------------------------------------------------------
// Sessions

bool CRCTransferMgr::GetFreeKwSessionObj(const RCSyncSide& side, unsigned long long jobId,
                                         std::unique_ptr<CKwNetwork>& session) {
  std::lock_guard<std::mutex> lk(m_sessionMutex);
  // Creates the side's pool entry on first use. ReturnKwSessionObj depends on that entry: it pools
  // a session while the entry exists and closes it otherwise.
  SessionPool& pool = m_sessions[side];
  if (!pool.idle.empty()) {
    session = std::move(pool.idle.front());
    pool.idle.pop_front();
    if (Logs(m_log, 10))
      m_log.DebugLvl("GetFreeKwSessionObj", 10, jobId,
                     "Getting KwSession from pool for client: [%s] [%s:%d] size: [%zu]",
                     side.client.c_str(), side.VersionText().c_str(), side.osId, pool.idle.size());
    return true;
  }
  session = kw::MakeUniqueNoThrow<CKwNetwork>();
  if (session == nullptr) {
    m_log.ErrorJob("GetFreeKwSessionObj", jobId, "Failed to create kwSession object.");
    return false;
  }
  ++pool.live;
  // The peak is kept apart from the pool so that it survives DeleteRCSessionObj. If live reached 3
  // and the pool is then deleted and made anew, live starts over while the peak stays at 3.
  int& most = m_mostSessions[side];
  most = std::max(most, pool.live);
  m_log.DebugLvl("GetFreeKwSessionObj", 10, jobId,
                 "Created a new KwSession object for client: [%s] [%s:%d]", side.client.c_str(),
                 side.VersionText().c_str(), side.osId);
  return true;
}

// Takes ownership and needs a non-null session, which both callers check. A disconnect that times
// out does not keep the session from being released; logTimeout merely decides whether it is
// logged.
void CRCTransferMgr::CloseSession(std::unique_ptr<CKwNetwork> session, bool logTimeout) {
  if (session->IsConnectionGood()) {
    bool timedOut = false;
    CTqError error = session->Disconnect(120, timedOut);
    if (timedOut && logTimeout)
      m_log.DebugLvl("DeleteRCSessionObj", 2,
                     "Timed out in session disconnection with error [%d:%s], continuing",
                     error.GetErrorCode(), error.AsString().c_str());
  }
  session.reset();
}

void CRCTransferMgr::ReturnKwSessionObj(const RCSyncSide& side,
                                        std::unique_ptr<CKwNetwork> session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(m_sessionMutex);
    auto it = m_sessions.find(side);
    if (it != m_sessions.end()) {
      // Added at the back while GetFreeKwSessionObj takes from the front, so the session idle for
      // longest is used next.
      it->second.idle.push_back(std::move(session));
      if (Logs(m_log, 10))
        m_log.DebugLvl("ReturnKwSessionObj", 10,
                       "Adding KwSession into pool for client: [%s] [%s:%d] size: [%zu]",
                       side.client.c_str(), side.VersionText().c_str(), side.osId,
                       it->second.idle.size());
      return;
    }
  }
  // The pool was deleted while this session was lent out. The session has not been moved from on
  // this path, and it is closed here, outside the lock, because a disconnect may take long.
  m_log.Error("ReturnKwSessionObj",
              "Cannot find KwSession pool for client: [%s] [%s:%d], deleting it.",
              side.client.c_str(), side.VersionText().c_str(), side.osId);
  if (session->IsConnectionGood())
    m_log.DebugLvl("ReturnKwSessionObj", 10, "Sending disconnect request.");
  CloseSession(std::move(session), false);
}

// The side is taken by value: a reference to the key inside m_sessions would dangle after the
// erase, yet the side is still used for the log lines. Sessions lent out at this moment are not in
// the idle list and are closed when they are returned.
void CRCTransferMgr::DeleteRCSessionObj(RCSyncSide side) {
  m_log.DebugLvl("DeleteRCSessionObj", 10, "Deleting KwSession pool for client: [%s] [%s:%d]",
                 side.client.c_str(), side.VersionText().c_str(), side.osId);
  std::deque<std::unique_ptr<CKwNetwork> > sessions;
  {
    std::lock_guard<std::mutex> lk(m_sessionMutex);
    auto it = m_sessions.find(side);
    if (it == m_sessions.end()) return;
    m_log.DebugLvl(
        "DeleteRCSessionObj", 10, "Deleting KwSession pool for client: [%s] [%s:%d] size: [%zu]",
        side.client.c_str(), side.VersionText().c_str(), side.osId, it->second.idle.size());
    sessions.swap(it->second.idle);
    m_sessions.erase(it);
  }
  // Closed outside the lock: a disconnect may wait for its peer.
  for (std::unique_ptr<CKwNetwork>& session : sessions) {
    if (session == nullptr) {
      m_log.DebugLvl("DeleteRCSessionObj", 10,
                     "KwSession object null for client: [%s] [%s:%d], skipping deletion.",
                     side.client.c_str(), side.VersionText().c_str(), side.osId);
      continue;
    }
    m_log.DebugLvl("DeleteRCSessionObj", 10,
                   "Deleting KwSession from Pool for client: [%s] [%s:%d]", side.client.c_str(),
                   side.VersionText().c_str(), side.osId);
    CloseSession(std::move(session), true);
  }
}

int CRCTransferMgr::GetMostSessionsOfSide(const RCSyncSide& side) {
  std::lock_guard<std::mutex> lk(m_sessionMutex);
  auto it = m_mostSessions.find(side);
  return it == m_mostSessions.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Error words and counters

void CRCTransferMgr::SetError(long long* word, long long code) {
  if (word == nullptr) return;
  KwCriticalSectionLock lock(&m_csStartError);
  if (*word == 0) *word = code;
}

long long CRCTransferMgr::GetError(const long long* word) {
  if (word == nullptr) return 0;
  KwCriticalSectionLock lock(&m_csStartError);
  return *word;
}

// A stop of the manager counts as a time-out of every copy, so one question tells a worker whether
// to give up.
bool CRCTransferMgr::GetIsTransferTimedOut(const tTransferCopy& copy) const {
  return copy.timedOut || m_bStopping;
}

void CRCTransferMgr::IncrementTransferredFilesCount() {
  KwCriticalSectionLock lock(&m_csCount);
  ++m_transferredFiles;
}

long long CRCTransferMgr::GetCurrentTotalTransferredFilesCount() {
  KwCriticalSectionLock lock(&m_csCount);
  return m_transferredFiles;
}

// ---------------------------------------------------------------------------
// The producer's wait

void CRCTransferMgr::WaitForTransferDone(tTransferCopy& copy, unsigned long long jobId) {
  const RCSyncSide& side = copy.side;
  EvDebug log = copy.log;
  const int64_t startMs = kwclock::NowMs();
  // Widened before multiplying, because an int product would overflow above 2147483 seconds.
  const int64_t limitMs = static_cast<int64_t>(m_timeOutSec) * 1000;
  int64_t nextProgressSec = 0;
  std::unique_lock<std::mutex> lk(copy.mutex);
  for (;;) {
    int64_t elapsedMs = kwclock::NowMs() - startMs;
    int elapsedSec = static_cast<int>(elapsedMs / 1000);
    if (elapsedSec >= nextProgressSec) {
      log.DebugJob(1, "WaitForTransferDone", jobId,
                   "Time elapsed [%d Seconds], Processed files [%d] of [%d], Remaining [%d] for "
                   "Remote Client [%s] [%s:%d]",
                   elapsedSec, copy.processed, copy.total, copy.total - copy.processed,
                   side.client.c_str(), side.VersionText().c_str(), side.osId);
      // Moves to the next multiple of 300 after the elapsed time: 0 gives 300, and 310 gives (1 +
      // 1) * 300 = 600, so a late wake-up skips missed lines instead of writing them in a burst.
      nextProgressSec = (elapsedSec / kProgressEverySec + 1) * kProgressEverySec;
    }
    // Dropped files count as settled, so 7 processed and 3 dropped of 10 end the wait; the error
    // word then decides which line is logged. An empty copy ends at once. Tested before the limit,
    // so a copy that completes just as time runs out is not cancelled.
    if (copy.processed + copy.dropped >= copy.total) {
      lk.unlock();
      if (GetError(&copy.error) == 0)
        log.DebugJob(1, "WaitForTransferDone", jobId,
                     "Successfully transferred [%d files] in [%d Seconds] for Remote Client [%s] "
                     "[%s:%d]",
                     copy.processed, elapsedSec, side.client.c_str(), side.VersionText().c_str(),
                     side.osId);
      else
        log.DebugJob(1, "WaitForTransferDone", jobId,
                     "Error Occurred while transferring files to Remote Client [%s] [%s:%d]",
                     side.client.c_str(), side.VersionText().c_str(), side.osId);
      return;
    }
    if (elapsedMs >= limitMs) break;
    int64_t untilProgressMs = nextProgressSec * 1000 - elapsedMs;
    // Sleeps until a change, the next progress line or the limit, whichever is first. At 310 s
    // with a limit of 400 s and the next line due at 600 s, that is 90 s. The loop checks
    // everything again, so a spurious wake-up does no harm.
    copy.changed.wait_for(lk, RealWait(std::min(limitMs - elapsedMs, untilProgressMs)));
  }
  lk.unlock();

  // Time-out: this copy alone is cancelled; the other sides of the job go on.
  log.ErrorJob("WaitForTransferDone", jobId,
               "Timed out waiting for transfer to complete, sending quit signal");
  // The flag goes first so that workers asking GetIsTransferTimedOut can give up; then the queued
  // records are dropped, which leaves just those already with a worker to wait for.
  copy.timedOut = true;
  SetError(&copy.error, kCopyErrTimedOut);
  DropQueuedRecordsOf(copy);
  lk.lock();
  // A second, limited wait of kSendTimeOutSec for the running workers. If it also expires the
  // producer returns with records still in work; each of these holds a shared_ptr to the copy,
  // which keeps it alive for the worker.
  bool joined = copy.changed.wait_for(lk, RealWait(static_cast<int64_t>(kSendTimeOutSec) * 1000),
                                      [&] { return copy.processed + copy.dropped >= copy.total; });
  lk.unlock();
  if (joined)
    log.ErrorJob("WaitForTransferDone", jobId,
                 "Successfully joined all threads after transfer timeout.");
  else
    log.ErrorJob("WaitForTransferDone", jobId,
                 "Failed to join all threads after transfer timeout.");
}

}  // namespace nPatchDownload
