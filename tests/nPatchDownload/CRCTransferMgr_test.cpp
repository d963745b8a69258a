// The records of the pooled transfer engine, the per-job registry of
// transfer managers, the choice of the side a dispatch serves, the first
// error of a copy and the settings a manager reads from the registry.
// (Transfers between real hosts: tests/patchclient/KwPooledCopy_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/KwJobQuitFlags.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using nPatchDownload::CRCTransferMgr;
using nPatchDownload::CTransferMgrWrapper;
using nPatchDownload::RCSyncSide;
using nPatchDownload::TransferQueue;

FullVersion Version(int release, int sp, int up = 0) {
  FullVersion v;
  v.Set(VF_RELEASE, release);
  v.Set(2, sp);
  v.Set(VF_UP_NUMBER, up);
  return v;
}

TEST(TransferRecordsTest, SidesOrderByVersionThenOsThenClientAndNodesCompareByPath) {
  struct Case {
    RCSyncSide a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {{"b", Version(16, 32), 9}, {"a", Version(16, 33), 1}, true},         // version first
      {{"a", Version(16, 32, 2), 1}, {"a", Version(16, 32, 1), 9}, false},  // update pack counts
      {{"z", Version(16, 32), 3}, {"a", Version(16, 32), 5}, true},         // then OS id
      {{"a", Version(16, 32), -2}, {"a", Version(16, 32), -1}, true},       // signed
      {{"a", Version(16, 32), 5}, {"b", Version(16, 32), 5}, true},         // then the name
      {{"a", Version(16, 32), 5}, {"a", Version(16, 32), 5}, false},        // the same side
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << c.a.client << c.a.osId << " vs " << c.b.client << c.b.osId;
    if (c.less) {
      EXPECT_FALSE(c.b < c.a);
    }
  }
  // A copy shares the version.
  RCSyncSide side("rc", Version(16, 32), 5);
  RCSyncSide copy = side;
  EXPECT_EQ(copy.version.get(), side.version.get());
  EXPECT_EQ(side.VersionText(), Version(16, 32).formatted_str(4));

  auto state = std::make_shared<KwSharedFileState>();
  fileNode a("x/y.bin", 0, state), b("x/y.bin", 1, nullptr), c("x/Y.bin", 0, state);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  fileNode d = a;
  EXPECT_EQ(d.lock, a.lock);
  EXPECT_FALSE(a.IsSent());
  ASSERT_EQ(state->Claim([] { return true; }), KwSharedFileState::kUnsent);
  // While one sender holds it, a second claim that may not wait gives up.
  EXPECT_EQ(state->Claim([] { return false; }), KwSharedFileState::kInFlight);
  state->Finish(true);
  EXPECT_TRUE(d.IsSent());
  EXPECT_EQ(state->Claim([] { return true; }), KwSharedFileState::kSent);
}

TEST(TransferRecordsTest, TheDispatchServesTheSideWithTheFewestFilesInProgress) {
  struct Q {
    int os;
    int inProgress;
    int pending;
  };
  struct Case {
    std::vector<Q> queues;
    int chosenOs;  // 0: none
  };
  const std::vector<Case> cases = {
      {{{1, 3, 5}, {2, 1, 5}}, 2},
      {{{1, 2, 5}, {2, 2, 5}}, 1},  // a tie goes to the earlier side
      {{{1, 0, 0}, {2, 4, 1}}, 2},  // nothing pending: never chosen
      {{{1, 0, 0}}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::map<RCSyncSide, TransferQueue*> queues;
    std::vector<std::unique_ptr<TransferQueue>> owned;
    std::vector<std::unique_ptr<nPatchDownload::SyncUpTransferParams>> records;
    for (const Q& q : c.queues) {
      owned.emplace_back(new TransferQueue());
      owned.back()->inProgress = q.inProgress;
      owned.back()->pending = q.pending;
      for (int i = 0; i < q.pending; ++i) {
        records.emplace_back(new nPatchDownload::SyncUpTransferParams());
        owned.back()->queue.push_back(records.back().get());
      }
      queues[RCSyncSide("rc", Version(16, 32), q.os)] = owned.back().get();
    }
    const RCSyncSide* chosen = CRCTransferMgr::ChooseNextSide(queues);
    if (c.chosenOs == 0) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen->osId, c.chosenOs);
    }
  }
}

TEST(TransferManagerTest, TheFirstErrorOfACopyStays) {
  kwtest::TempHostRoot root;
  CRCTransferMgr manager;
  long long word = 0;
  manager.SetError(&word, 0x440000e0);
  manager.SetError(&word, 0x4400008c);
  EXPECT_EQ(manager.GetError(&word), 0x440000e0);
  manager.SetError(nullptr, 5);
  EXPECT_EQ(manager.GetError(nullptr), 0);
}

// A quit request recorded for the job stops a queued file before its worker
// opens a session: nothing is sent and the copy ends with the quit error.
TEST(TransferManagerTest, AWorkerStopsBeforeItsSendWhenTheJobWasToldToQuit) {
  kwtest::TempHostRoot root;
  const unsigned long long job = 4901;
  KwSetQuitFlagForJob(job);
  CRCTransferMgr manager;
  const RCSyncSide side("rc", Version(16, 32), 5);
  int reported = 0;
  kwfolder::Folder source;
  const CTqError reached = kwhost::ReachFromOutside(root.Path(), kwfolder::kNone, source);
  ASSERT_TRUE(reached.IsSuccess()) << reached.AsString();
  auto copy = std::make_shared<nPatchDownload::tTransferCopy>(
      side, EvDebug(), job, nullptr,
      [&reported](unsigned long long, int, long long, const std::string&) { ++reported; },
      std::move(source), reached);
  copy->total = 1;
  auto* record = new nPatchDownload::SyncUpTransferParams();
  record->remoteHost = "rc";
  record->clientName = "rc";
  record->jobId = job;
  record->copy = copy;
  record->manager = &manager;
  record->reportInProgress = true;
  nPatchDownload::SendFilesToRemoteClient(record);
  EXPECT_EQ(manager.GetError(&copy->error), nPatchDownload::kCopyErrQuit);
  EXPECT_EQ(copy->processed, 1);
  EXPECT_EQ(manager.GetMostSessionsOfSide(side), 0);
  EXPECT_EQ(reported, 0);  // not even the upload in progress
}

TEST(TransferManagerTest, PoolSizeAndTimeOutComeFromTheRegistry) {
  struct Case {
    long long poolSize;    // -1: absent
    long long timeOutMin;  // -1: absent
    int expectedPool;
    int expectedTimeOutSec;
  };
  const std::vector<Case> cases = {
      {-1, -1, 10, 7200},
      {0, 0, 10, 7200},
      {4, 30, 4, 1800},
      {32, 1, 32, 60},
  };
  for (const Case& c : cases) {
    kwtest::TempHostRoot root;
    if (c.poolSize >= 0) {
      ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeRCSync", c.poolSize));
    }
    if (c.timeOutMin >= 0) {
      ASSERT_TRUE(
          kwregistry::SeedNumber("UpdateFlags", "nSyncup10PlusUpdatesTimeOutInMin", c.timeOutMin));
    }
    CRCTransferMgr manager;
    ASSERT_TRUE(manager.InitializeThreadPool(1));
    EXPECT_EQ(manager.GetPoolSize(), c.expectedPool);
    EXPECT_EQ(manager.GetTimeOutSeconds(), c.expectedTimeOutSec);
    // Started once; a second start is a no-op.
    EXPECT_TRUE(manager.InitializeThreadPool(1));
  }
  kwtest::TempHostRoot root;
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "bUseOldRCSync", 1));
  EXPECT_TRUE(CRCTransferMgr().GetUseOldRCSync());
}

TEST(TransferManagerTest, OneManagerPerJobAndItsCountIsKeptUntilTheJobIsCleared) {
  kwtest::TempHostRoot root;
  const long long job = 4711;
  bool found = true;
  // Asking never creates a manager nor a count.
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job, &found), 0);
  EXPECT_FALSE(found);
  {
    CTransferMgrWrapper first(job);
    ASSERT_NE(first.GetRCTransferManager(), nullptr);
    {
      CTransferMgrWrapper second(job);
      EXPECT_EQ(second.GetRCTransferManager(), first.GetRCTransferManager());
      CTransferMgrWrapper other(job + 1);
      EXPECT_NE(other.GetRCTransferManager(), first.GetRCTransferManager());
    }
    for (int i = 0; i < 3; ++i) first.GetRCTransferManager()->IncrementTransferredFilesCount();
    // While the manager lives, its count is the answer.
    EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job), 3);
  }
  // After the last release the count stays, however often it is read.
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job, &found), 3);
  EXPECT_TRUE(found);
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job), 3);
  {
    // A later manager of the job adds to it.
    CTransferMgrWrapper again(job);
    again.GetRCTransferManager()->IncrementTransferredFilesCount();
    EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job), 4);
  }
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job), 4);
  CTransferMgrWrapper::ClearTransferredFilesCount(job);
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job, &found), 0);
  EXPECT_FALSE(found);
  CTransferMgrWrapper::ClearTransferredFilesCount(job + 1);
}

// A worker that only ends when the test lets it.
struct Gate {
  std::promise<void> started;
  std::shared_future<void> open;
};
void* WaitAtGate(void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  gate->started.set_value();
  gate->open.wait();
  return nullptr;
}

// The last release of a job's manager waits for the manager's running
// workers; meanwhile the registry still serves other jobs (a wrapper and a
// count query) and the count of the job being released.
TEST(TransferManagerTest, ReleasingAManagerDoesNotHoldTheRegistryWhileItsWorkersEnd) {
  kwtest::TempHostRoot root;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
  const long long job = 4811, other = 4812;
  std::promise<void> opener;
  Gate gate;
  gate.open = opener.get_future().share();
  std::unique_ptr<CTransferMgrWrapper> wrapper(new CTransferMgrWrapper(job));
  CRCTransferMgr* manager = wrapper->GetRCTransferManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->InitializeThreadPool(job));
  manager->IncrementTransferredFilesCount();
  ASSERT_NE(manager->DoWork(&WaitAtGate, &gate), 0);
  gate.started.get_future().wait();

  std::thread release([&wrapper] { wrapper.reset(); });
  EXPECT_TRUE(kwtest::WaitForText(kwhost::Path("log/AutoInstall.log"),
                                  "Releasing RCTransferMgr for jobId [4811]", 1, 60000));
  // Guarded only so that a registry held across the join fails the test
  // instead of hanging it.
  std::future<long long> asked = std::async(std::launch::async, [&] {
    CTransferMgrWrapper another(other);
    another.GetRCTransferManager()->IncrementTransferredFilesCount();
    return CTransferMgrWrapper::GetTransferredFilesCount(other) +
           10 * CTransferMgrWrapper::GetTransferredFilesCount(job);
  });
  const bool served = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  opener.set_value();
  release.join();
  EXPECT_TRUE(served) << "the registry was held while the workers of job 4811 were awaited";
  EXPECT_EQ(asked.get(), 1 + 10 * 1);
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(job), 1);
  CTransferMgrWrapper::ClearTransferredFilesCount(job);
  CTransferMgrWrapper::ClearTransferredFilesCount(other);
}

}  // namespace
