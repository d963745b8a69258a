// Threads and locks: critical section, thread, worker pool, named mutex.
#include "platform/KwThread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <vector>
#include <string>

#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

// A fresh host root for each test.
class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_scale = kwclock::Scale();
    kwclock::SetScale(0.001);
  }
  void TearDown() override { kwclock::SetScale(m_scale); }
  kwtest::TempHostRoot m_host;
  const std::string m_root = m_host.Path();
  double m_scale = 1.0;
};

// A gate that work items wait on until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

using KwThreadTest = HostRootTest;
using KwThreadPoolTest = HostRootTest;

// ---------------------------------------------------------------------------

TEST(KwCriticalSectionH, IsReentrantAndExcludesOtherThreads) {
  KwCriticalSectionH cs;
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // same thread
  cs.Leave();
  auto other = [&cs] {
    bool got = cs.TryEnter();
    if (got) cs.Leave();
    return got;
  };
  EXPECT_FALSE(std::async(std::launch::async, other).get());
  cs.Leave();
  EXPECT_FALSE(std::async(std::launch::async, other).get());  // still held once
  cs.Leave();
  EXPECT_TRUE(std::async(std::launch::async, other).get());
}

// ---------------------------------------------------------------------------

void* ReturnArgument(void* arg) {
  return arg;
}

void* WaitForGate(void* arg) {
  static_cast<Gate*>(arg)->opened.wait();
  return nullptr;
}

void* LoopUntilStopped(void* arg) {
  auto* loops = static_cast<std::atomic<int>*>(arg);
  while (!KwThread::StopRequested()) {
    ++*loops;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return arg;
}

TEST_F(KwThreadTest, RunsJoinsAndGivesTheResult) {
  KwThread t;
  EXPECT_FALSE(t.joinThread(0));  // never started
  int value = 7;
  int id = t.createThread(ReturnArgument, &value);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(t.joinThread(-1));
  EXPECT_EQ(t.getResult(), &value);
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.joinThread(0));  // already joined
  // An ended thread may be started again.
  EXPECT_GT(t.createThread(ReturnArgument, nullptr), 0);
  EXPECT_TRUE(t.joinThread(-1));
  EXPECT_EQ(t.createThread(nullptr, nullptr), -1);
}

TEST_F(KwThreadTest, JoinTimesOutAndSecondStartIsRefused) {
  KwThread t;
  Gate gate;
  ASSERT_GT(t.createThread(WaitForGate, &gate), 0);
  EXPECT_EQ(t.createThread(ReturnArgument, nullptr), -1);
  EXPECT_FALSE(t.joinThread(10));  // host ms; the thread waits for the gate
  EXPECT_TRUE(t.isRunning());
  gate.open.set_value();
  EXPECT_TRUE(t.joinThread(-1));
}

TEST_F(KwThreadTest, TerminateIsCooperative) {
  KwThread t;
  std::atomic<int> loops{0};
  ASSERT_GT(t.createThread(LoopUntilStopped, &loops), 0);
  while (loops.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(KwThread::StopRequested());  // not a KwThread: never asked
  EXPECT_TRUE(t.terminateThread());
  EXPECT_TRUE(t.stopRequested());
  EXPECT_EQ(t.getResult(), &loops);
}

// Loops until asked to stop, then takes a while before it ends: a caller that
// does not join sees it still running.
struct SlowStop {
  std::atomic<int> loops{0};
  std::atomic<bool> ended{false};
};

void* LoopThenEndSlowly(void* arg) {
  auto* s = static_cast<SlowStop*>(arg);
  while (!KwThread::StopRequested()) {
    ++s->loops;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->ended = true;
  return arg;
}

TEST_F(KwThreadTest, DestructorStopsAndJoins) {
  SlowStop s;
  {
    KwThread t;
    ASSERT_GT(t.createThread(LoopThenEndSlowly, &s), 0);
    while (s.loops.load() == 0) std::this_thread::yield();
  }
  // Without the stop flag the destructor would wait for ever; without the
  // join the thread would still be in its last sleep here.
  EXPECT_TRUE(s.ended.load());
  const int loops = s.loops.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.loops.load(), loops);
}

// ---------------------------------------------------------------------------

struct Counter {
  std::atomic<int> done{0};
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::shared_future<void> gate;  // valid: items wait for it
};

void* CountedWork(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  int now = ++c->active;
  int seen = c->maxActive.load();
  while (now > seen && !c->maxActive.compare_exchange_weak(seen, now)) {
  }
  if (c->gate.valid()) c->gate.wait();
  --c->active;
  ++c->done;
  return nullptr;
}

TEST_F(KwThreadPoolTest, RefusesBadStartsAndWorkBeforeStart) {
  KwThreadPool pool;
  Counter c;
  EXPECT_EQ(pool.doWork(CountedWork, &c), 0);
  EXPECT_EQ(pool.waitForAllThreads(true, true, true, -1), 0);
  EXPECT_EQ(pool.initThreadPool(nullptr, 6000, 1, 5, 1), 0);
  EXPECT_EQ(pool.initThreadPool("p", 6000, 1, 0, 1), 0);
  EXPECT_NE(pool.initThreadPool("p", 6000, 1, 5, 1), 0);
  EXPECT_EQ(pool.initThreadPool("p", 6000, 1, 5, 1), 0);  // already started
  EXPECT_EQ(pool.getName(), "p");
  EXPECT_EQ(pool.doWork(nullptr, nullptr), 0);
}

TEST_F(KwThreadPoolTest, RunsAllQueuedWorkWithinTheMaximum) {
  KwThreadPool pool;
  ASSERT_NE(pool.initThreadPool("CalcChecksumForClient", 6000, 1, 4, 1), 0);
  Counter c;
  Gate gate;
  c.gate = gate.opened;
  const int n = 200;
  // All items are queued while the first ones are held at the gate: doWork
  // must return without waiting for a free worker.
  for (int i = 0; i < n; ++i) EXPECT_GT(pool.doWork(CountedWork, &c), 0);
  EXPECT_LE(pool.threadCount(), 4u);
  gate.open.set_value();
  EXPECT_NE(pool.waitForAllThreads(true, true, true, -1), 0);
  EXPECT_EQ(c.done.load(), n);
  EXPECT_LE(c.maxActive.load(), 4);
  EXPECT_GE(c.maxActive.load(), 1);
  EXPECT_EQ(pool.queuedCount(), 0u);
  EXPECT_EQ(pool.threadCount(), 0u);  // ended by the wait
  // The pool takes work again after the wait.
  EXPECT_GT(pool.doWork(CountedWork, &c), 0);
  EXPECT_NE(pool.waitForAllThreads(true, false, true, -1), 0);
  EXPECT_EQ(c.done.load(), n + 1);
}

void* ThrowsARuntimeError(void*) {
  throw std::runtime_error("the item broke down");
}

void* ThrowsAnInt(void*) {
  throw 7;
}

// A throwing item ends as failed and is logged with its work id; the one
// worker of the pool goes on with the items queued behind it, and the
// process lives on.
TEST_F(KwThreadPoolTest, AThrowingItemIsCountedFailedAndTheWorkerGoesOn) {
  KwThreadPool pool;
  ASSERT_NE(pool.initThreadPool("akamaiDownloadTP", 6000, 1, 1, 1), 0);
  Counter c;
  Gate gate;
  c.gate = gate.opened;
  // All items queue behind the first one, held at the gate, so that the
  // single worker must run every one of them.
  ASSERT_GT(pool.doWork(CountedWork, &c), 0);
  const int runtimeId = pool.doWork(ThrowsARuntimeError, nullptr);
  ASSERT_GT(runtimeId, 0);
  ASSERT_GT(pool.doWork(CountedWork, &c), 0);
  const int intId = pool.doWork(ThrowsAnInt, nullptr);
  ASSERT_GT(intId, 0);
  ASSERT_GT(pool.doWork(CountedWork, &c), 0);
  EXPECT_EQ(pool.threadCount(), 1u);
  gate.open.set_value();
  EXPECT_NE(pool.waitForAllThreads(true, false, true, -1), 0);
  EXPECT_EQ(c.done.load(), 3);
  EXPECT_EQ(pool.failedCount(), 2u);
  EXPECT_EQ(pool.threadCount(), 1u);
  // Later work is still served.
  ASSERT_GT(pool.doWork(CountedWork, &c), 0);
  EXPECT_NE(pool.waitForAllThreads(true, false, true, -1), 0);
  EXPECT_EQ(c.done.load(), 4);

  const std::string log = kwtest::ReadTextFile(m_root + "/log/AutoInstall.log");
  EXPECT_NE(log.find("Work item [" + std::to_string(runtimeId) +
                     "] of thread pool [akamaiDownloadTP] ended with an exception: the item "
                     "broke down"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Work item [" + std::to_string(intId) +
                     "] of thread pool [akamaiDownloadTP] ended with an unknown exception"),
            std::string::npos)
      << log;
}

TEST_F(KwThreadPoolTest, WaitTimesOutWhileWorkIsPendingAndCanClose) {
  KwThreadPool pool;
  ASSERT_NE(pool.initThreadPool("PatchSyncUpTransfer", 6000, 1, 2, 1), 0);
  Counter c;
  Gate gate;
  c.gate = gate.opened;
  for (int i = 0; i < 5; ++i) ASSERT_GT(pool.doWork(CountedWork, &c), 0);
  while (c.active.load() < 2) std::this_thread::yield();  // both workers hold an item
  EXPECT_EQ(pool.runningCount(), 2u);
  EXPECT_EQ(pool.queuedCount(), 3u);
  EXPECT_EQ(pool.waitForAllThreads(true, true, true, 0), 0);
  EXPECT_EQ(pool.waitForAllThreads(false, true, true, 1), 0);  // 1 host second
  gate.open.set_value();
  EXPECT_NE(pool.waitForAllThreads(true, true, false, -1), 0);
  EXPECT_EQ(c.done.load(), 5);
  EXPECT_EQ(pool.doWork(CountedWork, &c), 0);  // closed
}

struct StopProbe {
  std::atomic<int> started{0};
  std::atomic<int> sawStop{0};
  std::shared_future<void> firstStarted;
  std::promise<void> signalFirst;
  std::atomic<bool> signalled{false};
};

void* RunUntilPoolStops(void* arg) {
  auto* p = static_cast<StopProbe*>(arg);
  ++p->started;
  if (!p->signalled.exchange(true)) p->signalFirst.set_value();
  while (!KwThreadPool::ShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++p->sawStop;
  return nullptr;
}

TEST_F(KwThreadPoolTest, TerminateRaisesTheFlagRunsQueuedItemsAndJoins) {
  auto pool = std::make_unique<KwThreadPool>();
  ASSERT_NE(pool->initThreadPool("akamaiDownloadTP", 6000, 1, 2, 1), 0);
  StopProbe probe;
  std::future<void> first = probe.signalFirst.get_future();
  const int n = 6;  // more than the workers: some stay queued
  for (int i = 0; i < n; ++i) ASSERT_GT(pool->doWork(RunUntilPoolStops, &probe), 0);
  first.wait();
  EXPECT_FALSE(KwThreadPool::ShouldStop());  // not a worker of any pool
  EXPECT_NE(pool->terminateAllThreads(), 0);
  EXPECT_EQ(probe.started.load(), n);
  EXPECT_EQ(probe.sawStop.load(), n);
  EXPECT_TRUE(pool->isTerminating());
  EXPECT_EQ(pool->doWork(RunUntilPoolStops, &probe), 0);
  EXPECT_EQ(pool->threadCount(), 0u);
  pool.reset();  // destructor after terminate: nothing left to do
}

struct Owned {
  std::atomic<int>* freed;
};

void* FreeOwned(void* arg) {
  auto* o = static_cast<Owned*>(arg);
  ++*o->freed;
  delete o;
  return nullptr;
}

TEST_F(KwThreadPoolTest, DestructorRunsWhatIsStillQueued) {
  std::atomic<int> freed{0};
  {
    KwThreadPool pool;
    ASSERT_NE(pool.initThreadPool("p", 6000, 1, 1, 1), 0);
    for (int i = 0; i < 50; ++i) ASSERT_GT(pool.doWork(FreeOwned, new Owned{&freed}), 0);
  }
  EXPECT_EQ(freed.load(), 50);  // every item ran and released its argument
}

struct Nested {
  KwThreadPool* pool;
  std::atomic<int> children{0};
  std::atomic<int> selfWait{-1};
};

void* Child(void* arg) {
  ++static_cast<Nested*>(arg)->children;
  return nullptr;
}

void* Parent(void* arg) {
  auto* n = static_cast<Nested*>(arg);
  for (int i = 0; i < 10; ++i) n->pool->doWork(Child, n);
  n->selfWait = n->pool->waitForAllThreads(true, true, true, -1);  // refused, no dead-lock
  return nullptr;
}

TEST_F(KwThreadPoolTest, WorkMayQueueWorkButNotWaitForItsOwnPool) {
  KwThreadPool pool;
  ASSERT_NE(pool.initThreadPool("p", 6000, 1, 3, 1), 0);
  Nested n;
  n.pool = &pool;
  ASSERT_GT(pool.doWork(Parent, &n), 0);
  EXPECT_NE(pool.waitForAllThreads(true, true, true, -1), 0);
  EXPECT_EQ(n.children.load(), 10);
  EXPECT_EQ(n.selfWait.load(), 0);
}

TEST_F(KwThreadPoolTest, IdleWorkersAboveTheMinimumEnd) {
  KwThreadPool pool;
  // 10 host ms of idle time; while the clock runs slow (10 real seconds) no
  // worker can reach its idle end before the test has looked.
  kwclock::SetScale(1000.0);
  ASSERT_NE(pool.initThreadPool("p", 10, 3, 3, 1), 0);
  EXPECT_EQ(pool.threadCount(), 3u);
  // All three take an item and hold it: they are busy, not idle.
  Counter c;
  Gate gate;
  c.gate = gate.opened;
  for (int i = 0; i < 3; ++i) ASSERT_GT(pool.doWork(CountedWork, &c), 0);
  while (c.active.load() < 3) std::this_thread::yield();
  EXPECT_EQ(pool.threadCount(), 3u);
  // The idle time becomes 1 real ms; the workers go idle after their items
  // and those above the minimum end.
  kwclock::SetScale(0.001);
  gate.open.set_value();
  EXPECT_NE(pool.waitForAllThreads(true, false, true, -1), 0);
  for (int i = 0; i < 2000 && pool.threadCount() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.threadCount(), 1u);
  Counter d;
  EXPECT_GT(pool.doWork(CountedWork, &d), 0);
  EXPECT_NE(pool.waitForAllThreads(true, false, true, -1), 0);
  EXPECT_EQ(d.done.load(), 1);
  EXPECT_EQ(c.done.load(), 3);
}

// ---------------------------------------------------------------------------

using KwNamedMutexTest = HostRootTest;

TEST_F(KwNamedMutexTest, SameNameExcludesInOneProcess) {
  KwNamedMutex a("Global\\Release11.80_Windows_setup.exe");
  KwNamedMutex b(std::string("Global\\Release11.80_Windows_setup.exe"));
  KwNamedMutex other("Global\\Release11.80_Unix_setup.exe");
  ASSERT_TRUE(a.lock(0));
  EXPECT_EQ(a.getLockCnt(), 1);
  EXPECT_FALSE(b.lock(0));
  EXPECT_FALSE(b.lock(1));
  EXPECT_EQ(b.getLockCnt(), 0);
  EXPECT_TRUE(other.lock(0));
  EXPECT_TRUE(other.unlock());
  // Re-entrant through one object; the count follows.
  EXPECT_TRUE(a.lock());
  EXPECT_EQ(a.getLockCnt(), 2);
  EXPECT_TRUE(a.unlock());
  EXPECT_EQ(a.getLockCnt(), 1);
  EXPECT_FALSE(b.lock(0));
  EXPECT_TRUE(a.unlock());
  EXPECT_EQ(a.getLockCnt(), 0);
  EXPECT_FALSE(a.unlock());  // not held
  EXPECT_TRUE(b.lock(0));
  EXPECT_TRUE(b.unlock());
}

TEST_F(KwNamedMutexTest, OneObjectSharedByTwoThreads) {
  KwNamedMutex m("shared");
  ASSERT_TRUE(m.lock(0));
  auto tryOther = [&m] {
    bool got = m.lock(5);
    bool released = got && m.unlock();
    return got == released && got;
  };
  EXPECT_FALSE(std::async(std::launch::async, tryOther).get());  // held by this thread
  EXPECT_FALSE(std::async(std::launch::async, [&m] { return m.unlock(); }).get());
  EXPECT_TRUE(m.unlock());
  EXPECT_TRUE(std::async(std::launch::async, tryOther).get());
}

TEST_F(KwNamedMutexTest, NamesMapToFilesInsideTheLockFolder) {
  const std::string locks = kwhost::Path("locks");
  const std::vector<std::string> names = {
      "Global\\Release", "../../etc/passwd",   "a/b", "a\\b", "", "..",
      "x y;z",           std::string(300, 'n')};
  std::set<std::string> files;
  for (const std::string& name : names) {
    KwNamedMutex m(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(std::filesystem::path(m.getPath()).parent_path().string(), locks);
    const std::string file = KwNamedMutex::FileNameFor(name);
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file[0], '.');
    EXPECT_LE(file.size(), 100u);
    files.insert(file);
    ASSERT_TRUE(m.lock(0));
    EXPECT_TRUE(std::filesystem::is_regular_file(m.getPath()));
    EXPECT_TRUE(m.unlock());
  }
  EXPECT_EQ(files.size(), names.size());  // "a/b" and "a\b" differ
  EXPECT_FALSE(std::filesystem::exists(m_root + "/../etc"));
}

TEST_F(KwNamedMutexTest, ExcludesAcrossProcesses) {
  const std::string name = "Global\\Release11.80_Unix_root.tar";
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    int rc = 1;
    {
      KwNamedMutex m(name);
      if (m.lock(0)) {
        char c = 'L';
        if (write(toParent[1], &c, 1) == 1 && read(toChild[0], &c, 1) == 1) rc = 0;
        m.unlock();
      }
    }
    _exit(rc);
  }
  close(toParent[1]);
  close(toChild[0]);
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);  // the child holds the lock
  KwNamedMutex mine(name);
  EXPECT_FALSE(mine.lock(0));
  EXPECT_FALSE(mine.lock(20));
  // An unlimited wait ends when the child lets go.
  std::future<bool> waiter = std::async(std::launch::async, [&mine] { return mine.lock(); });
  ASSERT_EQ(write(toChild[1], "r", 1), 1);
  EXPECT_TRUE(waiter.get());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // unlock from the thread that locked: the async thread took it.
  EXPECT_EQ(mine.getLockCnt(), 1);
  close(toParent[0]);
  close(toChild[1]);
}

}  // namespace
