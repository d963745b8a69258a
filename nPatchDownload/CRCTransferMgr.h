// The pooled transfer engine of remote-cache syncs.
//
// One CRCTransferMgr per job pushes files to remote sides (a remote cache or
// client at one release level for one operating system) in parallel:
//  - producers (CKwPatchesUpdateDBClient::CopylooseFilesUsingTP, one call per
//    side) queue one SyncUpTransferParams record per file and wait;
//  - a dispatch thread hands queued records to a worker pool, serving the side
//    with the fewest files in progress first; it is woken by every enqueue
//    and every worker that ends (and looks again every 50 ms);
//  - a worker (SendFilesToRemoteClient) sends one file on a session taken from
//    the side's session pool, with up to three sends, and reports back; it
//    then goes on with the record the dispatch thread would hand out next (same
//    order, same pool size), so that a run of small files costs no hand-over
//    between threads per file.
//
// Everything a record needs of its producer (the side, the error word, the
// counters, the logger, the job control, the report to the job manager)
// lives in one tTransferCopy held by shared ownership: a record never points
// into a producer's stack. A producer that reaches its time-out cancels only
// its own copy: its queued records are dropped, its running workers stop at
// their next check, and the other sides of the job go on.
//
// CTransferMgrWrapper is the scoped, reference-counted handle on the one
// manager of a job.
//
// Lock order: the wrapper's static lock, then the queue lock, then the
// start-and-error lock. A shared file's state lock is never held across a
// send or a report. The queue lock and the session lock are never held
// together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "KwPatchesCommon/KwSyncNodes.h"
#include "common/KwPatchesRecords.h"
#include "platform/EvDebug.h"
#include "platform/CTqError.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/KwThread.h"
#include "platform/kwsRecords.h"

class CKwNetwork;
class KWJobCtrlClient;

namespace nPatchDownload {

// Error words of a pooled copy (first error wins), set by the producer, the
// manager and the workers.
constexpr long long kCopyErrNotQueued = 0x4400005d;   // a record was not queued or not started
constexpr long long kCopyErrSendFailed = 0x4400008c;  // a file was not sent
constexpr long long kCopyErrQuit = 0x4400016c;        // the job was told to quit
constexpr long long kCopyErrTimedOut = 0x44000226;    // the producer's wait timed out
constexpr long long kCopyErrNoMemory = 0x80000001;    // an allocation failed
// A send's own limit in seconds; also how long a producer that timed out
// still waits for its running workers.
constexpr int kSendTimeOutSec = 1200;

class CRCTransferMgr;

// The queue of one side inside the manager.
class SyncUpTransferParams;
class TransferQueue {
 public:
  TransferQueue() = default;
  // Deletes the queue only: the manager drops the records (DropRecord).
  ~TransferQueue() = default;
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  int32_t inProgress = 0;  // handed to a worker and not finished
  int32_t pending = 0;     // waiting in the queue
  std::deque<SyncUpTransferParams*> queue;
};

// Tells the job manager one event of a job for a client (job id, job type,
// event id, client name); its answer is not used. Given by the producer of a
// copy, which knows how to reach the job manager; never called with a lock
// held.
typedef std::function<void(unsigned long long jobId, int jobType, long long eventId,
                           const std::string& clientName)>
    tJobEventReport;

// One pooled copy (one producer call): everything its records share. Held by
// the producer and by every record it queued, so that it stays valid for a
// worker that runs on after its producer gave up.
//
// The copy's source root is reached once by its producer and held here with
// how reaching it went (sourceReached); every file is sent from its folder
// reached below that handle, never from the root's path again.
class tTransferCopy {
 public:
  tTransferCopy(const RCSyncSide& copySide, const EvDebug& producerLog, unsigned long long job,
                KWJobCtrlClient* control, tJobEventReport report, kwfolder::Folder sourceRoot,
                const CTqError& sourceRootReached);

  // The job control's quit request (false once the producer detached it).
  bool QuitRequested();
  // The producer leaves: the job control is not asked any more.
  void DetachJobControl();

  // A worker ended (sent or not).
  void Processed();
  // A queued record was deleted without being run.
  void Dropped();

  const RCSyncSide side;
  const EvDebug log;
  const unsigned long long jobId;
  // The events of the copy's files to the job manager (none when empty).
  const tJobEventReport reportEvent;
  // The source root held (not open when sourceReached is an error).
  const kwfolder::Folder source;
  const CTqError sourceReached;
  // First-error-wins status of the copy; read and written only through the
  // manager's GetError / SetError.
  long long error = 0;
  // Raised by the producer's wait at its time-out: the copy's workers stop.
  std::atomic<bool> timedOut{false};

  // Counters, under mutex; changed is signalled on every change.
  std::mutex mutex;
  std::condition_variable changed;
  int32_t total = 0;      // records queued
  int32_t processed = 0;  // records whose worker ended
  int32_t dropped = 0;    // records deleted without a worker

 private:
  std::mutex m_controlMutex;
  KWJobCtrlClient* m_jobControl;
};

// One queued file transfer: created by the producer, owned by its queue until
// dispatched, then by its worker, which deletes it at its end.
class SyncUpTransferParams {
 public:
  SyncUpTransferParams();

  kwsFilexferRequest request;           // what the file push sends
  std::string relative;                 // the file's folder below the copy's source ("" for none)
  std::string sourceFolder;             // that folder as named (for the lines only)
  std::string localHost;                // this machine's name (attach log lines)
  std::string remoteHost;               // mangled host name to attach to
  std::string clientName;               // the remote machine's client name
  bool localIsMainhost = false;         // chooses the event of a missing source file
  unsigned long long jobId = 0;         // the job
  std::shared_ptr<tTransferCopy> copy;  // the producer's copy
  CRCTransferMgr* manager = nullptr;    // the job's manager
  int32_t jobType = 0;                  // passed with the upload-in-progress report
  fileNode node;                        // the transfer-list entry of this file
  // The shared state of the file when the version's shared delta list holds
  // it (null otherwise).
  std::shared_ptr<KwSharedFileState> shared;
  bool reportInProgress = false;  // report the upload in progress (once per client and job)
};

// Thread function of the worker pool: sends one record's file; takes
// ownership of the record and deletes it.
void* SendFilesToRemoteClient(void* record);

class CRCTransferMgr {
 public:
  CRCTransferMgr();
  // Stops the dispatch thread and the workers cooperatively (never kills a
  // thread), drops what is still queued and closes the sessions.
  ~CRCTransferMgr();
  // What the destructor does, ahead of it (once; later calls do nothing).
  // Waits for the running workers: call it with no registry lock held.
  void Stop();
  CRCTransferMgr(const CRCTransferMgr&) = delete;
  CRCTransferMgr& operator=(const CRCTransferMgr&) = delete;

  // Starts the pool and the dispatch thread (restarts the thread when it has
  // stopped). True when both run.
  bool InitializeThreadPool(unsigned long long jobId);
  // Queues a record on its side's queue (the manager owns it afterwards when
  // true is returned).
  bool EnqueueFileForRC(SyncUpTransferParams* record, unsigned long long jobId);
  // Waits until every record of the copy has ended or been dropped, or the
  // time-out has passed (host time). At the time-out the copy is cancelled:
  // 0x44000226 is recorded when no error is, its queued records are dropped
  // and its running workers are awaited for at most one send time-out more.
  void WaitForTransferDone(tTransferCopy& copy, unsigned long long jobId);
  // Closes and deletes the side's idle sessions.
  void DeleteRCSessionObj(RCSyncSide side);
  // Drops the side's queued records and deletes its queue; the number dropped.
  int DeleteTransferQueueForRC(const RCSyncSide& side);
  // Drops the queued records of one copy only; the number dropped.
  int DropQueuedRecordsOf(const tTransferCopy& copy);

  // One dispatch pass (takes the queue lock).
  void GetNextRCForTransfer();
  int DoWork(KwThreadFunc function, void* argument);
  void DeleteAllTransferQueues();
  int TransferThreadManager();
  static void* TransferThreadManagerWrapper(void* manager);

  // The side a dispatch pass serves: among the queues with pending records,
  // the one with the fewest in progress, ties to the earliest side. Null when
  // none has a pending record. The map's queues may be owning or plain pointers.
  template <typename QueueMap>
  static const RCSyncSide* ChooseNextSide(const QueueMap& queues) {
    const RCSyncSide* chosen = nullptr;
    int32_t fewest = 0;
    for (const auto& entry : queues) {
      if (entry.second == nullptr) continue;
      const TransferQueue* queue = &*entry.second;
      if (queue->pending == 0 || queue->queue.empty()) continue;
      if (chosen == nullptr || queue->inProgress < fewest) {
        chosen = &entry.first;
        fewest = queue->inProgress;
      }
    }
    return chosen;
  }

  // Sessions of a side: an idle one of the side's pool, or a new one, handed
  // to session; given back to the pool (or closed when the side has no pool
  // any more) by ReturnKwSessionObj.
  bool GetFreeKwSessionObj(const RCSyncSide& side, unsigned long long jobId,
                           std::unique_ptr<CKwNetwork>& session);
  void ReturnKwSessionObj(const RCSyncSide& side, std::unique_ptr<CKwNetwork> session);
  // A worker of the side ended. With next, the worker goes on with the record
  // the dispatch thread would hand out now (the side with the fewest files in
  // progress first, within the pool size), without a hand-over: *next
  // receives it, or null when there is none (the dispatch thread is woken).
  void FinishThreadForRC(const RCSyncSide& side, SyncUpTransferParams** next = nullptr);

  // Worker services.
  void UpdateToTransferInProgress(const std::string& clientName, unsigned long long jobId,
                                  int jobType, const tJobEventReport& report);
  bool DllConnect(CKwNetwork* session, const std::string& remoteHost, const std::string& localHost,
                  unsigned long long jobId, EvDebug& log);
  bool TransferFile(SyncUpTransferParams* record, CKwNetwork* session, int& failedSends,
                    EvDebug& log);

  // First error wins; a null word is ignored.
  void SetError(long long* word, long long code);
  long long GetError(const long long* word);
  // The copy was cancelled by its time-out, or the manager is stopping.
  bool GetIsTransferTimedOut(const tTransferCopy& copy) const;
  void IncrementTransferredFilesCount();
  long long GetCurrentTotalTransferredFilesCount();
  bool GetUseOldRCSync() const { return m_bUseOldRCSync; }

  // Settings in force (after InitializeThreadPool).
  int GetPoolSize() const { return m_poolSize; }
  int GetTimeOutSeconds() const { return m_timeOutSec; }
  // The most sessions a side ever had at once (idle and in use).
  int GetMostSessionsOfSide(const RCSyncSide& side);

 private:
  struct SessionPool {
    std::deque<std::unique_ptr<CKwNetwork> > idle;
    int live = 0;  // sessions of the side that exist (idle or with a worker)
  };
  // Deletes a record that never reached a worker and tells its copy.
  static void DropRecord(SyncUpTransferParams* record);
  // Takes the next record to send off its queue and counts it in progress
  // (the queue lock held); null when nothing waits.
  SyncUpTransferParams* TakeNextLocked();
  // Disconnects a session that is still connected, then destroys it.
  void CloseSession(std::unique_ptr<CKwNetwork> session, bool logTimeout);
  bool StartDispatchThreadLocked();
  void StopOnce();

  std::map<RCSyncSide, std::unique_ptr<TransferQueue> > m_queues;
  std::map<RCSyncSide, SessionPool> m_sessions;
  std::set<std::string> m_clientsInProgress;
  KwCriticalSection m_csInProgress;
  std::mutex m_queueMutex;
  std::condition_variable m_dispatchCv;  // woken by an enqueue, a finished worker, a stop
  EvDebugFileInstance m_logInstance;
  EvDebug m_log;
  std::mutex m_sessionMutex;
  bool m_bInitialized = false;
  KwThreadPool m_pool;
  KwCriticalSection m_csStartError;
  int m_timeOutSec = 0;  // the setting's default until the pool starts
  KwThread m_thread;
  int m_poolSize = 0;
  int m_activeWorkers = 0;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStopping{false};
  bool m_bUseOldRCSync = false;
  std::once_flag m_stopOnce;
  KwCriticalSection m_csCount;
  long long m_transferredFiles = 0;
  // The most sessions each side had at once (kept after its pool is gone).
  std::map<RCSyncSide, int> m_mostSessions;
};

// The scoped, reference-counted handle on the one manager of a job.
class CTransferMgrWrapper {
 public:
  // Takes a reference on the job's manager, creating it when the job has none.
  explicit CTransferMgrWrapper(long long jobId);
  // Drops the reference; the last one adds the manager's count to the job's
  // recorded count and deletes the manager.
  ~CTransferMgrWrapper();
  CTransferMgrWrapper(const CTransferMgrWrapper&) = delete;
  CTransferMgrWrapper& operator=(const CTransferMgrWrapper&) = delete;

  // The held manager (null when it could not be created).
  CRCTransferMgr* GetRCTransferManager() { return m_pTransferMgr; }

  // Files sent under the job: the counts of its released managers plus the
  // live manager's. Looks up only: never creates a manager, never resets a
  // count. found is false when the job has neither; live, when given, gets
  // the count of the managers not released yet (0 when there is none).
  static long long GetTransferredFilesCount(long long jobId, bool* found = nullptr,
                                            long long* live = nullptr);
  // Forgets the job's recorded count (the job's sync state is cleared).
  static void ClearTransferredFilesCount(long long jobId);

 private:
  EvDebugFileInstance m_logInstance;
  EvDebug m_log;
  long long m_jobId;
  CRCTransferMgr* m_pTransferMgr;  // held by m_JobToTransferMgrMap, not by the wrapper

  // Owns each job's manager; made once and never destroyed, so that a wrapper
  // still alive at exit never finds its manager gone.
  static std::map<long long, std::unique_ptr<CRCTransferMgr> >& m_JobToTransferMgrMap;
  static std::map<long long, int32_t> m_JobToRefCountMap;
  static KwCriticalSection m_csInstanceRefCount;
};

}  // namespace nPatchDownload
