// The per-job sync maps: key order, delta lists handed out by shared
// ownership, transfer lists, cached baselines, clearing a job (its count of
// transferred files too) and the merge and delivery of CDN download statuses.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "patchclient/KwPatchesHandlers.h"
#include "support/TempHostRoot.h"

namespace {

using nPatchDownload::CTransferMgrWrapper;
using nPatchDownload::RCSyncSide;

FullVersion Version(int release, int sp) {
  FullVersion v;
  v.Set(VF_RELEASE, release);
  v.Set(VF_SP_MAJOR, sp);
  return v;
}

// Gives every node state 0 and a shared state object of its own. The list comes back as a shared
// handle, so a test can compare addresses and watch its lifetime.
tDeltaListHandle ListOf(std::initializer_list<const char*> paths) {
  auto list = std::make_shared<std::list<fileNode>>();
  for (const char* p : paths) list->emplace_back(p, 0, std::make_shared<KwSharedFileState>());
  return list;
}

class SyncMapsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The stored maps outlive a test, so a test that stores under another job id must add that id
    // here.
    for (long long job : {-1LL, 1LL, 100LL, 101LL}) {
      ClearCachedBaselineList(job);
      ClearAkamaiDownloadStatus(job);
    }
  }
  kwtest::TempHostRoot root;
};

TEST_F(SyncMapsTest, KeysOrderByClientThenJob) {
  // Client 3 comes before client 5 although job 100 is greater than job 1; the job decides only
  // between equal clients. Entries of one job are therefore not adjacent in a map with this key. A
  // key must also not be less than itself, as std::map requires.
  EXPECT_TRUE((JobClientStruct{100, 3} < JobClientStruct{1, 5}));
  EXPECT_TRUE((JobClientStruct{-1, 5} < JobClientStruct{1, 5}));
  EXPECT_FALSE((JobClientStruct{1, 5} < JobClientStruct{1, 5}));
  EXPECT_FALSE(compareFullVersion()(Version(16, 32), Version(16, 32)));
  EXPECT_TRUE(compareFullVersion()(Version(16, 32), Version(16, 33)));
}

TEST_F(SyncMapsTest, DeltaListsAreTheStoredListsAndOutliveTheirEntry) {
  tDeltaListMap windows;
  windows[Version(16, 32)] = ListOf({"m/a.cab", "m/b.cab"});
  // The third argument picks the OS family: lists stored under -2 are found for OS 3, and -3 below
  // is the UNIX family that OS 8 reads. With -1 the call still returns true.
  EXPECT_TRUE(SetDeltaList(7, 100, -2, windows));
  EXPECT_TRUE(SetDeltaList(7, 100, -1, windows));  // stores nothing
  // UNIX side: nothing stored for the key.
  EXPECT_EQ(GetDeltaList(7, Version(16, 32), 8, 100), nullptr);
  // The family is right here but the version is unknown, which also gives null.
  EXPECT_EQ(GetDeltaList(7, Version(16, 33), 3, 100), nullptr);
  tDeltaListHandle held = GetDeltaList(7, Version(16, 32), 3, 100);
  ASSERT_NE(held, nullptr);
  // Equal addresses show that the stored list itself is handed out, so its holders share one set
  // of nodes.
  EXPECT_EQ(held.get(), windows[Version(16, 32)].get());
  // An empty UNIX map counts as none.
  EXPECT_TRUE(SetDeltaList(7, 100, -3, tDeltaListMap()));
  EXPECT_EQ(GetDeltaList(7, Version(16, 32), 8, 100), nullptr);
  // Clearing the job leaves the list to whoever holds it.
  windows.clear();
  // The test's own map had to be emptied first; its reference would otherwise keep the list alive
  // and the checks on held would prove nothing.
  ClearCachedBaselineList(100);
  EXPECT_EQ(GetDeltaList(7, Version(16, 32), 3, 100), nullptr);
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(held->front().path, "m/a.cab");
}

TEST_F(SyncMapsTest, TransferListsAndBaselinesOfAJobAreClearedTogether) {
  RCSyncSide side("rc*rc", Version(16, 32), 3);
  tSideTransferListMap sides;
  sides[side] = {fileNode("m/a.cab", 1), fileNode("m/own.cab")};
  EXPECT_TRUE(SetTransferList(7, 100, sides));
  EXPECT_TRUE(SetTransferList(9, 101, sides));
  // The marker node shows both outcomes: a failed lookup leaves the output as it was, and a
  // successful one replaces it, giving two nodes rather than three.
  std::list<fileNode> out = {fileNode("untouched")};
  EXPECT_FALSE(GetTransferList(7, 100, RCSyncSide("rc*rc", Version(16, 32), 8), out));
  EXPECT_EQ(out.front().path, "untouched");
  ASSERT_TRUE(GetTransferList(7, 100, side, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().state, 1);

  UpdatePatches::CacheOpReq first, second, got;
  first.setCacheOpcode(5);
  second.setCacheOpcode(6);
  EXPECT_TRUE(AppendCachedBaselineList(7, first, 100));
  // A baseline already stored for the client and job is not overwritten: the call returns false
  // and the opcode read back is still 5. Replacing one takes an invalidation first.
  EXPECT_FALSE(AppendCachedBaselineList(7, second, 100));
  ASSERT_TRUE(GetCachedBaselineForUA(7, got, 100));
  EXPECT_EQ(got.getCacheOpcode(), 5);
  EXPECT_TRUE(AppendCachedBaselineList(9, second, 101));

  // A job's transferred-files count goes with its state.
  {
    // The wrapper lives in its own block, so it is gone when the count is read; the count of 1 is
    // kept under the job id, not in the wrapper.
    CTransferMgrWrapper wrapper(100);
    wrapper.GetRCTransferManager()->IncrementTransferredFilesCount();
  }
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(100), 1);
  EXPECT_TRUE(ClearCachedBaselineList(100));
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(100), 0);
  EXPECT_FALSE(GetCachedBaselineForUA(7, got, 100));
  EXPECT_FALSE(GetTransferList(7, 100, side, out));
  // Another job keeps its state.
  EXPECT_TRUE(GetCachedBaselineForUA(9, got, 101));
  EXPECT_TRUE(GetTransferList(9, 101, side, out));
  // Invalidating drops just the baseline; the transfer list of the same client and job stays,
  // unlike with ClearCachedBaselineList.
  EXPECT_TRUE(InvalidateCachedBaselineForUA(9, 101));
  EXPECT_FALSE(GetCachedBaselineForUA(9, got, 101));
  EXPECT_TRUE(GetTransferList(9, 101, side, out));
}

// Reports for one job and client merge into one status. Downloaded files add up, 30 + 45 = 75,
// while a field that a later report leaves unset keeps its value, so the total stays 120.
TEST_F(SyncMapsTest, DownloadReportsAddUpAndEachResultIsDeliveredOnce) {
  UpdatePatches::AkamaiDownloadResp report;
  report.setTotalFiles(120);
  report.setUaClientId(21);
  ASSERT_TRUE(SetAkamaiDownloadStatus(1, 21, report));
  UpdatePatches::AkamaiDownloadResp more;
  more.setDownloadedFiles(30);
  // The results list is empty, yet its presence is what gets stored and delivered; the last report
  // has none and does not erase it.
  more.makeFrSideResults();
  more.setUaClientId(99);  // ignored
  SetAkamaiDownloadStatus(1, 21, more);
  UpdatePatches::AkamaiDownloadResp last;
  last.setDownloadedFiles(45);
  SetAkamaiDownloadStatus(1, 21, last);

  UpdatePatches::AkamaiDownloadResp got;
  ASSERT_TRUE(GetAkamaiDownloadStatus(1, 21, got));
  EXPECT_EQ(got.getTotalFiles(), 120);
  EXPECT_EQ(got.getDownloadedFiles(), 75);
  EXPECT_EQ(got.getUaClientId(), 21);
  EXPECT_NE(got.getFrSideResults(), nullptr);
  // A fresh object, so results left in got cannot hide that the first read took them. The counts
  // remain for later reads.
  UpdatePatches::AkamaiDownloadResp again;
  ASSERT_TRUE(GetAkamaiDownloadStatus(1, 21, again));
  EXPECT_EQ(again.getFrSideResults(), nullptr);
  EXPECT_EQ(again.getDownloadedFiles(), 75);

  // The list of a job, in client order, reads without removing.
  UpdatePatches::AkamaiDownloadResp own;
  own.setTotalFiles(1);
  // Client 0 sorts before client 21, so the status with total 120 is at index 1 below.
  SetAkamaiDownloadStatus(1, 0, own);
  UpdatePatches::AkamaiDownloadStatusResp list, none;
  EXPECT_TRUE(GetAkamaiDownloadStatusList(1, list));
  ASSERT_NE(list.getDownloadStatuses(), nullptr);
  ASSERT_EQ(list.getDownloadStatuses()->size(), 2u);
  EXPECT_EQ(list.getDownloadStatuses()->at<UpdatePatches::AkamaiDownloadResp>(1)->getTotalFiles(),
            120);
  // A job without statuses is not an error: the call returns true and leaves the field unset.
  EXPECT_TRUE(GetAkamaiDownloadStatusList(100, none));
  EXPECT_FALSE(none.isSetDownloadStatuses());

  // The final status is delivered once, then forgotten.
  UpdatePatches::AkamaiDownloadResp done;
  // Setting the field makes the status final, even with the value 0. The next read returns it and
  // removes the entry, so the read after that fails.
  done.setDownloadStatus(0);
  SetAkamaiDownloadStatus(1, 21, done);
  ASSERT_TRUE(GetAkamaiDownloadStatus(1, 21, got));
  EXPECT_TRUE(got.isSetDownloadStatus());
  EXPECT_FALSE(GetAkamaiDownloadStatus(1, 21, got));
  // Client 21 is already gone; this removes what is left of the job, the entry of client 0.
  EXPECT_TRUE(ClearAkamaiDownloadStatus(1));
  EXPECT_FALSE(GetAkamaiDownloadStatus(1, 0, got));
}

}  // namespace
