// The retrieval engine's worker pool: clones of the job's media access are
// lent one at a time and taken back once, also to callers that wait for one;
// a pool not initialised refuses everything; JoinAll waits for every task.

#include "nPatchDownload/CPatchThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "platform/KwClock.h"
#include "support/RetrievalStubs.h"
#include "support/TempHostRoot.h"

using namespace nPatchDownload;

namespace {

tThreadPoolParams Params(int maxThreads) {
  tThreadPoolParams p;
  p.maxThreads = maxThreads;
  p.minThreads = 1;
  p.initialThreads = 1;
  p.idleMs = 6000;
  p.joinTimeout = 20000;
  return p;
}

// A host root, an event sink and the media access whose clones a pool lends;
// the media access is destroyed after the test's pool has ended.
struct PoolMedia {
  PoolMedia() { created = CreateMediaAccess(config, config, events, media); }
  ~PoolMedia() { DestroyMediaAccess(media); }
  kwtest::TempHostRoot host;
  CPatchDebug events;
  CMediaConfiguration config{kProtocolHttp, host.Sub("cache"), host.Path(), false, false};
  IMediaAccess* media = nullptr;
  int created = -1;
};

std::atomic<int> g_ended{0};

void* SlowTask(void* arg) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_ended.fetch_add(1);
  delete static_cast<int*>(arg);
  return nullptr;
}

}  // namespace

TEST(PatchThreadPool, LendsEachCloneOnceAndTakesItBackOnce) {
  PoolMedia kit;
  ASSERT_EQ(0, kit.created);
  CPatchDebug& events = kit.events;
  IMediaAccess* media = kit.media;
  {
    CPatchThreadPool pool(events);
    ASSERT_EQ(0, pool.InitializeThreadPool(Params(2), media));
    MediaLease a, b, c;
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(a));
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(b));
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(media, a.get());
    EXPECT_EQ(kPoolErrNoMediaAccess, pool.GetAvailableMediaAccess(c));  // all lent
    EXPECT_FALSE(c);
    EXPECT_EQ(2u, pool.LentCount());
    IMediaAccess* first = a.get();
    EXPECT_EQ(0, a.GiveBack());
    EXPECT_FALSE(a);
    EXPECT_EQ(0, a.GiveBack());                                 // an empty lease gives nothing
    EXPECT_EQ(kPoolErrNotLent, pool.ReturnMediaAccess(first));  // twice
    EXPECT_EQ(kPoolErrNotLent, pool.ReturnMediaAccess(media));  // never lent
    EXPECT_EQ(1u, pool.FreeCount());
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(c));
    EXPECT_EQ(first, c.get());
    EXPECT_EQ(2u, pool.LentCount());
  }
}

// A clone goes back to the pool when the lease holding it ends, is moved
// over, or is lent into again; a moved-from lease gives nothing back.
TEST(PatchThreadPool, LeasesGiveTheirCloneBackWhenTheyEnd) {
  PoolMedia kit;
  ASSERT_EQ(0, kit.created);
  CPatchDebug& events = kit.events;
  IMediaAccess* media = kit.media;
  {
    CPatchThreadPool pool(events);
    ASSERT_EQ(0, pool.InitializeThreadPool(Params(2), media));
    {
      MediaLease ends;
      ASSERT_EQ(0, pool.GetAvailableMediaAccess(ends));
      EXPECT_EQ(1u, pool.LentCount());
    }
    EXPECT_EQ(0u, pool.LentCount());
    EXPECT_EQ(2u, pool.FreeCount());

    MediaLease a, b;
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(a));
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(b));
    IMediaAccess* held = a.get();
    {
      MediaLease moved(std::move(a));
      EXPECT_FALSE(a);
      EXPECT_EQ(held, moved.get());
      EXPECT_EQ(2u, pool.LentCount());
    }
    EXPECT_EQ(1u, pool.LentCount());
    EXPECT_EQ(0, a.GiveBack());  // moved from: nothing to give
    EXPECT_EQ(1u, pool.LentCount());

    // Moving one lease over another gives the overwritten one's clone back.
    MediaLease c;
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(c));
    EXPECT_EQ(0u, pool.FreeCount());
    c = std::move(b);
    EXPECT_EQ(1u, pool.LentCount());
    // Lending into a lease that holds a clone gives that one back first.
    IMediaAccess* before = c.get();
    ASSERT_EQ(0, pool.GetAvailableMediaAccess(c));
    EXPECT_NE(before, c.get());
    EXPECT_EQ(1u, pool.LentCount());
    EXPECT_EQ(1u, pool.FreeCount());
  }
}

TEST(PatchThreadPool, UninitialisedPoolRefusesWorkAndLending) {
  kwtest::TempHostRoot host;  // the pool's log
  CPatchDebug events;
  CPatchThreadPool pool(events);
  EXPECT_FALSE(pool.IsInitialized());
  MediaLease clone;
  EXPECT_NE(0, pool.GetAvailableMediaAccess(clone));
  EXPECT_FALSE(clone);
  EXPECT_EQ(kPoolErrNotInitialized, pool.DoWork(&SlowTask, nullptr));  // a work id otherwise
  EXPECT_EQ(kPoolErrNotInitialized, pool.JoinAll(nullptr));
  EXPECT_EQ(kPoolErrNotInitialized, pool.TimedJoin(true, false, true));
  // A pool without a media access has nothing to lend.
  ASSERT_EQ(0, pool.InitializeThreadPool(Params(2), nullptr));
  EXPECT_EQ(kPoolErrNoMediaAccess, pool.GetAvailableMediaAccess(clone));
}

TEST(PatchThreadPool, JoinAllWaitsForEveryTask) {
  kwtest::TempHostRoot host;  // the pool's log
  CPatchDebug events;
  CPatchThreadPool pool(events);
  ASSERT_EQ(0, pool.InitializeThreadPool(Params(3), nullptr));
  g_ended = 0;
  for (int i = 0; i < 12; ++i) ASSERT_GT(pool.DoWork(&SlowTask, new int(i)), 0);
  EXPECT_EQ(0, pool.JoinAll(nullptr));
  EXPECT_EQ(12, g_ended.load());
  retrievaltest::TestJob job(1);
  job.quit = true;
  for (int i = 0; i < 4; ++i) ASSERT_GT(pool.DoWork(&SlowTask, new int(i)), 0);
  EXPECT_EQ(kPoolErrJobKilled, pool.JoinAll(&job));
  EXPECT_EQ(16, g_ended.load());  // still every task ended
}

// Callers that wait for a clone get one as soon as another is given back,
// never one that someone else holds; a wait nobody ends gives up at its
// limit (host time) with the pool's code and lends nothing.
TEST(PatchThreadPool, WaitersShareTheClonesAndGiveUpAtTheirLimit) {
  PoolMedia kit;
  ASSERT_EQ(0, kit.created);
  CPatchDebug& events = kit.events;
  IMediaAccess* media = kit.media;
  const double scale = kwclock::Scale();
  {
    CPatchThreadPool pool(events);
    ASSERT_EQ(0, pool.InitializeThreadPool(Params(3), media));
    std::map<IMediaAccess*, std::atomic<int> > holders;
    {
      std::vector<MediaLease> all(3);
      for (MediaLease& clone : all) ASSERT_EQ(0, pool.GetAvailableMediaAccess(clone));
      for (MediaLease& clone : all) {
        holders[clone.get()] = 0;
        ASSERT_EQ(0, clone.GiveBack());
      }
    }
    // Eight callers for three clones, each taking one 300 times.
    std::atomic<int> lent{0}, shared{0}, failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&]() {
        for (int i = 0; i < 300; ++i) {
          MediaLease clone;
          if (pool.WaitForMediaAccess(clone, 30LL * 60 * 1000) != 0 || !clone) {
            failed.fetch_add(1);
            continue;
          }
          lent.fetch_add(1);
          auto found = holders.find(clone.get());
          if (found == holders.end() || found->second.fetch_add(1) != 0) shared.fetch_add(1);
          std::this_thread::yield();
          if (found != holders.end()) found->second.fetch_sub(1);
          if (clone.GiveBack() != 0) failed.fetch_add(1);
        }
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(8 * 300, lent.load());
    EXPECT_EQ(0, shared.load());
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(3u, pool.FreeCount());
    EXPECT_EQ(0u, pool.LentCount());

    // All lent and none given back: 30 minutes of host time, then the code.
    std::vector<MediaLease> all(3);
    for (MediaLease& clone : all) ASSERT_EQ(0, pool.GetAvailableMediaAccess(clone));
    kwclock::SetScale(0.0002);
    const int64_t start = kwclock::NowMs();
    MediaLease none;
    EXPECT_EQ(kPoolErrNoMediaAccess, pool.WaitForMediaAccess(none, 30LL * 60 * 1000));
    EXPECT_GE(kwclock::NowMs() - start, 30LL * 60 * 1000);
    kwclock::SetScale(scale);
    EXPECT_FALSE(none);
    EXPECT_EQ(3u, pool.LentCount());
    for (MediaLease& clone : all) EXPECT_EQ(0, clone.GiveBack());
  }
  kwclock::SetScale(scale);
}
