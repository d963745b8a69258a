// The retrieval engine's worker pool: one platform worker pool plus a small
// pool of media-access clones lent out one at a time.
//
// The download job makes two per software level with the same parameters
// (5, 1, 1, 6000, 20000): the check-file pool, initialised without a media
// access, runs every per-file task of both phases; the get-file pool,
// initialised with the job's media access (one clone per maximum thread),
// runs nothing and only lends its clones.
//
//   CPatchThreadPool checkPool(sink), getPool(sink);
//   checkPool.InitializeThreadPool(params, nullptr);
//   getPool.InitializeThreadPool(params, jobMedia);
//   checkPool.DoWork(task, arg);              // task owns arg
//   ... inside a task:
//   MediaLease clone;
//   getPool.GetAvailableMediaAccess(clone);   // never waits: 0x80000019 when none is free
//   getPool.WaitForMediaAccess(clone, 30000); // or waits until one is given back
//   clone->GetFile(...);                      // the lease gives the clone back when it ends
//   ... on the job's thread, before reading any result:
//   checkPool.JoinAll(&job);                  // waits until every task has ended
//
// Results are read and pools destroyed only after JoinAll (or a Join or
// TimedJoin that returned 0): a TimedJoin that times out leaves tasks running.
// The destructor also waits for the worker pool's tasks before it releases
// the clones, so a task never gives a clone back to a freed pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>

#include "platform/IMediaAccess.h"
#include "platform/KwClock.h"
#include "platform/KwThread.h"

namespace nPatchDownload {

class IPatchEvent;
class IPatchJobObject;

// Codes of the pool.
constexpr int kPoolErrAlreadyInitialized = static_cast<int>(0x80000011);
constexpr int kPoolErrStartFailed = static_cast<int>(0x80000012);
constexpr int kPoolErrJoinFailed = static_cast<int>(0x80000013);
constexpr int kPoolErrJoinTimedOut = static_cast<int>(0x80000014);
constexpr int kPoolErrNotInitialized = static_cast<int>(0x80000015);
constexpr int kPoolErrNoMediaAccess = static_cast<int>(0x80000019);  // no free clone / clone failed
constexpr int kPoolErrNotLent = static_cast<int>(0x8000000F);
constexpr int kPoolErrJobKilled = static_cast<int>(0x8000001A);

// Parameters of a pool, all 0 by default.
struct tThreadPoolParams {
  int32_t maxThreads = 0;  // also the number of media-access clones
  int32_t minThreads = 0;
  int32_t initialThreads = 0;
  int32_t idleMs = 0;       // handed to the worker pool (host milliseconds a spare worker idles)
  int32_t joinTimeout = 0;  // TimedJoin's limit, host seconds of the worker pool's wait
};

class IPatchThreadPool;

// A media-access clone lent by a pool, given back to that pool (its
// ReturnMediaAccess) when the lease ends or GiveBack is called. Moves, never
// copies; lending into a lease that holds a clone gives that one back first.
class MediaLease {
 public:
  MediaLease() = default;
  MediaLease(IPatchThreadPool& pool, IMediaAccess* media) : m_pool(&pool), m_media(media) {}
  MediaLease(MediaLease&& other) noexcept : m_pool(other.m_pool), m_media(other.m_media) {
    other.m_pool = nullptr;
    other.m_media = nullptr;
  }
  MediaLease& operator=(MediaLease&& other) noexcept;
  MediaLease(const MediaLease&) = delete;
  MediaLease& operator=(const MediaLease&) = delete;
  ~MediaLease() { GiveBack(); }

  IMediaAccess* get() const { return m_media; }
  IMediaAccess* operator->() const { return m_media; }
  explicit operator bool() const { return m_media != nullptr; }
  // Gives the clone back now: the pool's code, 0 when the lease held none.
  int GiveBack();

 private:
  IPatchThreadPool* m_pool = nullptr;
  IMediaAccess* m_media = nullptr;
};

class IPatchThreadPool {
 public:
  virtual ~IPatchThreadPool() {}
  virtual int InitializeThreadPool(const tThreadPoolParams& params, IMediaAccess* media) = 0;
  virtual int DoWork(void* (*function)(void*), void* argument) = 0;
  virtual int Join(bool includeQueued, bool endThreads, bool acceptAfter, int timeout) = 0;
  virtual int TimedJoin(bool includeQueued, bool endThreads, bool acceptAfter) = 0;
  virtual bool IsInitialized() = 0;
  // Lends a free clone into lease (never waits): 0, or kPoolErrNoMediaAccess
  // with lease untouched when none is free.
  virtual int GetAvailableMediaAccess(MediaLease& lease) = 0;
  // Takes back a clone it lent; called by MediaLease, kPoolErrNotLent for a
  // clone that is not out.
  virtual int ReturnMediaAccess(IMediaAccess* media) = 0;
  // Waits until every queued and running task has ended, in slices, checking
  // the job's quit flag between them (job may be null). The pool stays open
  // for more work. 0 when all ended; kPoolErrJobKilled when the job was asked
  // to stop meanwhile (the tasks have still all ended); kPoolErrNotInitialized.
  virtual int JoinAll(IPatchJobObject* job) = 0;
  // Lends a clone as GetAvailableMediaAccess does, waiting up to hostMs (host
  // time) for one to be given back when none is free. 0 with the lease set,
  // or GetAvailableMediaAccess's code when none came in time. A pool that is
  // not told of clones given back asks again after a millisecond.
  virtual int WaitForMediaAccess(MediaLease& lease, int64_t hostMs) {
    int result = GetAvailableMediaAccess(lease);
    if (result == 0 || hostMs <= 0) return result;
    kwclock::SleepMs(hostMs < 1 ? hostMs : 1);
    return GetAvailableMediaAccess(lease);
  }
};

class CPatchThreadPool : public IPatchThreadPool {
 public:
  explicit CPatchThreadPool(IPatchEvent& sink);
  ~CPatchThreadPool() override;
  CPatchThreadPool(const CPatchThreadPool&) = delete;
  CPatchThreadPool& operator=(const CPatchThreadPool&) = delete;

  int InitializeThreadPool(const tThreadPoolParams& params, IMediaAccess* media) override;
  int DoWork(void* (*function)(void*), void* argument) override;
  int Join(bool includeQueued, bool endThreads, bool acceptAfter, int timeout) override;
  int TimedJoin(bool includeQueued, bool endThreads, bool acceptAfter) override;
  bool IsInitialized() override;
  int GetAvailableMediaAccess(MediaLease& lease) override;
  int ReturnMediaAccess(IMediaAccess* media) override;
  int JoinAll(IPatchJobObject* job) override;
  // Sleeps until a clone is given back (ReturnMediaAccess wakes it) or the
  // time is up; never polls.
  int WaitForMediaAccess(MediaLease& lease, int64_t hostMs) override;

  // Clones ready to lend and clones lent out now.
  size_t FreeCount();
  size_t LentCount();

 private:
  KwThreadPool m_pool;
  bool m_initialized;
  IPatchEvent& m_sink;
  tThreadPoolParams m_params;
  // Every clone is owned by one of the two lists (released by DestroyMediaAccess).
  std::deque<MediaAccessPtr> m_free;
  std::list<MediaAccessPtr> m_lent;
  std::mutex m_mutex;
  std::condition_variable m_returned;  // a clone came back to m_free
  size_t m_waiting = 0;                // callers asleep in WaitForMediaAccess
  // The next free clone moved to the lent ones; null when none is free.
  IMediaAccess* LendLocked();
  // Hands a clone from LendLocked to lease (after the pool's lock is let go).
  int Lend(IMediaAccess* clone, MediaLease& lease);
};

}  // namespace nPatchDownload
