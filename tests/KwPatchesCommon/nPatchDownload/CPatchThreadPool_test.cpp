// The retrieval engine's worker pool: clones of the job's media access are
// lent one at a time and taken back once; a pool not initialised refuses
// everything; JoinAll waits for every task.

#include "KwPatchesCommon/nPatchDownload/CPatchThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KwPatchesCommon/nPatchDownload/CPatchDebug.h"
#include "support/RetrievalStubs.h"
#include "support/TempHostRoot.h"

using namespace nPatchDownload;

namespace {

// The maximum also bounds the lending: with Params(2) two clones can be out at once and a third
// request fails.
tThreadPoolParams Params(int maxThreads) {
  tThreadPoolParams p;
  p.maxThreads = maxThreads;
  p.minThreads = 1;
  p.initialThreads = 1;
  p.idleMs = 6000;
  p.joinTimeout = 20000;
  return p;
}

// Workers add to this from several threads, hence the atomic. A test sets it to zero before it
// counts.
std::atomic<int> g_ended{0};

// Owns its argument, a heap int or null, and frees it. The sleep keeps tasks running when the join
// begins, so a join that returned early would see too low a count.
void* SlowTask(void* arg) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_ended.fetch_add(1);
  delete static_cast<int*>(arg);
  return nullptr;
}

}  // namespace

TEST(PatchThreadPool, LendsEachCloneOnceAndTakesItBackOnce) {
  kwtest::TempHostRoot host;
  CPatchDebug events;
  CMediaConfiguration config(kProtocolHttp, host.Sub("cache"), host.Path(), false, false);
  IMediaAccess* media = nullptr;
  ASSERT_EQ(0, CreateMediaAccess(config, config, events, media));
  {
    // The inner scope ends the pool before the media access it was given is destroyed.
    CPatchThreadPool pool(events);
    ASSERT_EQ(0, pool.InitializeThreadPool(Params(2), media));
    IMediaAccess* a = nullptr;
    IMediaAccess* b = nullptr;
    IMediaAccess* c = nullptr;
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(a));
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(b));
    EXPECT_NE(a, b);
    EXPECT_NE(media, a);
    EXPECT_EQ(kPoolErrNoMediaAccess, pool.GetAvailableMediaAccess(c));  // all lent
    EXPECT_EQ(2u, pool.LentCount());
    EXPECT_EQ(0, pool.ReturnMediaAccess(a));
    EXPECT_EQ(kPoolErrNotLent, pool.ReturnMediaAccess(a));      // twice
    EXPECT_EQ(kPoolErrNotLent, pool.ReturnMediaAccess(media));  // never lent
    EXPECT_EQ(1u, pool.FreeCount());
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(c));
    // With b still lent, the returned a is the sole free clone, so it must be the one handed out
    // again.
    EXPECT_EQ(a, c);
    EXPECT_EQ(0, pool.ReturnMediaAccess(b));
    EXPECT_EQ(0, pool.ReturnMediaAccess(c));
  }
  DestroyMediaAccess(media);
}

TEST(PatchThreadPool, UninitialisedPoolRefusesWorkAndLending) {
  CPatchDebug events;
  CPatchThreadPool pool(events);
  EXPECT_FALSE(pool.IsInitialized());
  IMediaAccess* clone = nullptr;
  EXPECT_NE(0, pool.GetAvailableMediaAccess(clone));
  EXPECT_EQ(nullptr, clone);
  EXPECT_EQ(kPoolErrNotInitialized, pool.DoWork(&SlowTask, nullptr));  // a work id otherwise
  EXPECT_EQ(kPoolErrNotInitialized, pool.JoinAll(nullptr));
  EXPECT_EQ(kPoolErrNotInitialized, pool.TimedJoin(true, false, true));
  // A pool without a media access has nothing to lend.
  ASSERT_EQ(0, pool.InitializeThreadPool(Params(2), nullptr));
  EXPECT_EQ(kPoolErrNoMediaAccess, pool.GetAvailableMediaAccess(clone));
}

TEST(PatchThreadPool, JoinAllWaitsForEveryTask) {
  CPatchDebug events;
  CPatchThreadPool pool(events);
  ASSERT_EQ(0, pool.InitializeThreadPool(Params(3), nullptr));
  g_ended = 0;
  // Twelve tasks on at most three threads need at least four rounds of 20 ms, so most still wait
  // in the queue when JoinAll is called.
  for (int i = 0; i < 12; ++i) ASSERT_GT(pool.DoWork(&SlowTask, new int(i)), 0);
  EXPECT_EQ(0, pool.JoinAll(nullptr));
  EXPECT_EQ(12, g_ended.load());
  retrievaltest::TestJob job(1);
  // Quit is set before the work is queued, yet JoinAll reports the killed job only after the tasks
  // have ended. The counter is not reset, so 12 and 4 make 16.
  job.quit = true;
  for (int i = 0; i < 4; ++i) ASSERT_GT(pool.DoWork(&SlowTask, new int(i)), 0);
  EXPECT_EQ(kPoolErrJobKilled, pool.JoinAll(&job));
  EXPECT_EQ(16, g_ended.load());  // still every task ended
}
