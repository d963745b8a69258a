// Results of a release level: the success and failed lists per kind, their
// reconciliation, the sides queued for removal, root-file patching per side
// and the version tests of the cache housekeeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "FakeRetrieval.h"
#include "nPatchDownload/RetrievalResults.h"
#include "RetrievalTestKit.h"

using namespace retrievaltest;
namespace rs = nPatchDownload::results;

namespace {

// Readers are only carried by the lists, never used: distinct addresses do.
KWInstallCommonUtils::IFolderStruct* Reader(int n) {
  return reinterpret_cast<KWInstallCommonUtils::IFolderStruct*>(
      static_cast<uintptr_t>(0x1000 + 16 * n));
}

tRetrievalSide Side(int os, int servicePack = 20, int cu = 0) {
  return tRetrievalSide(os, Level(servicePack, 512, cu));
}

std::set<int> OsIds(const tSideFolderStructMap& list) {
  std::set<int> ids;
  for (const auto& s : list) ids.insert(s.first.osId);
  return ids;
}

// The six lists as OS-id sets: packages ok, packages failed, packs ok, packs
// failed, updates ok, updates failed.
typedef std::vector<std::set<int>> Shape;
struct Lists {
  tSideFolderStructMap m[6];
  rs::tResultLists refs{m[0], m[1], m[2], m[3], m[4], m[5]};
};
std::vector<tSideFolderStructMap*> Members(rs::tResultLists& l) {
  return {&l.packagesOk,  &l.packagesFailed, &l.packsOk,
          &l.packsFailed, &l.updatesOk,      &l.updatesFailed};
}
Shape ShapeOf(rs::tResultLists& l) {
  Shape shape;
  for (tSideFolderStructMap* list : Members(l)) shape.push_back(OsIds(*list));
  return shape;
}
void Fill(Lists& lists, const Shape& shape) {
  std::vector<tSideFolderStructMap*> members = Members(lists.refs);
  for (size_t i = 0; i < shape.size(); ++i)
    for (int os : shape[i]) (*members[i])[Side(os)] = Reader(os);
}

tRetrievalEntry Entry(int status, size_t pending = 0, size_t retrieved = 0) {
  tRetrievalEntry e;
  e.m_status = status;
  e.m_pendingPositions.resize(pending);
  e.m_retrievedCount = retrieved;
  return e;
}

class Results : public ::testing::Test {
 protected:
  void SetUp() override { CPatchInstallCommon::Initialize(); }
  kwtest::TempHostRoot host;  // the log of the results
  CountingEvents events;
};

}  // namespace

// The six passes, one row per starting shape (OS ids 3 and 16 valid, 0 and
// 35 not).
TEST_F(Results, ReconciliationPasses) {
  struct Row {
    const char* what;
    Shape before;
    Shape after;
  };
  const std::vector<Row> rows = {
      {"ok and failed in packages", {{3}, {3}, {}, {}, {}, {}}, {{}, {3}, {}, {}, {}, {3}}},
      {"packages ok, updates failed", {{3}, {}, {}, {}, {3}, {3}}, {{}, {3}, {}, {3}, {}, {3}}},
      {"only packages ok", {{3}, {}, {}, {}, {}, {}}, {{3}, {}, {}, {}, {3}, {}}},
      {"only updates ok", {{}, {}, {}, {}, {3}, {}}, {{3}, {}, {}, {}, {3}, {}}},
      {"only packs ok", {{}, {}, {3}, {}, {}, {}}, {{3}, {}, {3}, {}, {}, {}}},
      {"only updates failed", {{}, {}, {}, {}, {}, {3}}, {{}, {3}, {}, {3}, {}, {3}}},
      {"only packs failed", {{}, {}, {}, {3}, {}, {}}, {{}, {}, {}, {3}, {}, {3}}},
      {"only packages failed", {{}, {3}, {}, {}, {}, {}}, {{}, {3}, {}, {}, {}, {3}}},
      {"invalid OS ids", {{0}, {35}, {0}, {35}, {35}, {0}}, {{}, {}, {}, {}, {}, {}}},
      {"two OSes", {{3, 16}, {}, {}, {}, {3}, {16}}, {{3}, {16}, {}, {16}, {3}, {16}}},
  };
  for (const Row& row : rows) {
    Lists owned;
    Fill(owned, row.before);
    rs::tResultLists& lists = owned.refs;
    rs::ReconcileResultLists(lists, events);
    EXPECT_EQ(row.after, ShapeOf(lists)) << row.what;
    for (tSideFolderStructMap* list : Members(lists))
      for (const auto& s : *list) EXPECT_EQ(Reader(s.first.osId), s.second) << row.what;
  }
}

// One kind's entries: invalid OSes skipped, an incomplete success marks its
// OS 0x8000001F unless it already failed, a later failure replaces an
// earlier code, a side without a retrieval object ends the step, failed
// appliance sides join the failed list.
TEST_F(Results, KindEntriesIntoListsAndCodes) {
  tRetrievalEntryMap packages = {{Side(0), Entry(0)},
                                 {Side(3), Entry(0, 2, 1)},
                                 {Side(16), Entry(static_cast<int>(0x80000030))},
                                 {Side(17), Entry(0, 1, 1)}};
  auto readerOf = [](const tRetrievalSide& s) { return Reader(s.osId); };
  tSideFolderStructMap appliance = {{Side(3), Reader(99)}, {Side(16), Reader(98)}};
  std::map<int, int> codes;
  Lists owned;
  rs::tResultLists& l = owned.refs;
  ASSERT_EQ(0, rs::CollectKindResult("Packages", packages, l.packagesOk, l.packagesFailed, codes,
                                     readerOf, appliance, events));
  EXPECT_EQ((std::set<int>{3, 17}), OsIds(l.packagesOk));
  EXPECT_EQ((std::set<int>{3, 16}), OsIds(l.packagesFailed));
  EXPECT_EQ(Reader(99), l.packagesFailed[Side(3)]);
  EXPECT_EQ(Reader(16), l.packagesFailed[Side(16)]);
  EXPECT_EQ((std::map<int, int>{
                {3, static_cast<int>(0x8000001F)}, {16, static_cast<int>(0x80000030)}, {17, 0}}),
            codes);

  // Updates: a failure replaces the code; a success keeps an earlier failure.
  tRetrievalEntryMap updates = {{Side(3), Entry(7)}, {Side(16), Entry(0)}};
  ASSERT_EQ(0, rs::CollectKindResult("Updates", updates, l.updatesOk, l.updatesFailed, codes,
                                     readerOf, {}, events));
  EXPECT_EQ(7, codes[3]);
  EXPECT_EQ(static_cast<int>(0x80000030), codes[16]);

  tRetrievalEntryMap orphan = {{Side(3), Entry(0)}, {Side(16), Entry(0)}};
  tSideFolderStructMap ok, failed;
  auto none = [](const tRetrievalSide& s) {
    return s.osId == 3 ? Reader(3) : static_cast<KWInstallCommonUtils::IFolderStruct*>(nullptr);
  };
  EXPECT_EQ(static_cast<int>(0x8000000F),
            rs::CollectKindResult("Packages", orphan, ok, failed, codes, none, appliance, events));
  EXPECT_EQ((std::set<int>{3}), OsIds(ok));
  EXPECT_TRUE(failed.empty());
}

// Sides queued for removal enter the failed lists kind by kind and stop at
// the first kind that already lists them.
TEST_F(Results, SidesQueuedForRemoval) {
  Lists owned;
  rs::tResultLists& l = owned.refs;
  l.packagesOk[Side(3)] = Reader(1);         // same level, CU 0: skipped
  l.updatesOk[Side(5)] = Reader(2);          // in a success list: skipped
  l.packsFailed[Side(6, 16)] = Reader(3);    // packages only
  l.updatesFailed[Side(7, 16)] = Reader(4);  // packages and packs
  tSideFolderStructMap queued = {{Side(3), Reader(10)},     {Side(3, 20, 4), Reader(11)},
                                 {Side(5), Reader(12)},     {Side(6, 16), Reader(13)},
                                 {Side(7, 16), Reader(14)}, {Side(8, 16), Reader(15)}};
  rs::AppendSidesToRemove(queued, l, events);
  EXPECT_EQ((std::set<int>{3, 6, 7, 8}), OsIds(l.packagesFailed));
  EXPECT_EQ((std::set<int>{3, 6, 7, 8}), OsIds(l.packsFailed));
  EXPECT_EQ((std::set<int>{3, 7, 8}), OsIds(l.updatesFailed));
  EXPECT_EQ(Reader(11), l.packagesFailed[Side(3, 20, 4)]);
  EXPECT_EQ(0u, l.packagesFailed.count(Side(3)));
  EXPECT_EQ(Reader(3), l.packsFailed[Side(6, 16)]);
  EXPECT_EQ(Reader(4), l.updatesFailed[Side(7, 16)]);

  Lists none;
  rs::AppendSidesToRemove({}, none.refs, events);
  EXPECT_EQ(Shape(6), ShapeOf(none.refs));
}

TEST_F(Results, ReleaseTestsOfTheHousekeeping) {
  const FullVersion release = Level(20, 512);
  std::set<int> ids;
  CompareType type = CT_MEDIA;
  // At or above the Mainhost's release: allowed, nothing walked.
  tSideFolderStructMap installed = {{Side(3, 20), Reader(1)}, {Side(16, 16), Reader(2)}};
  EXPECT_TRUE(rs::IsSPAllowed(release, installed, ids, type, Level(20, 512)));
  EXPECT_TRUE(ids.empty());
  // Below: allowed when clients run it; every matching OS collected.
  tSideFolderStructMap more = {
      {Side(3, 20), Reader(1)}, {Side(5, 20), Reader(2)}, {Side(16, 16), Reader(3)}};
  EXPECT_TRUE(rs::IsSPAllowed(release, more, ids, type, Level(24, 600)));
  EXPECT_EQ((std::set<int>{3, 5}), ids);
  ids.clear();
  EXPECT_FALSE(rs::IsSPAllowed(Level(18, 512), more, ids, type, Level(24, 600)));
  EXPECT_TRUE(ids.empty());
  // Full compare: the same media level with a lower or equal pack matches.
  type = CT_FULL;
  tSideFolderStructMap packs = {{Side(3, 20, 2), Reader(1)}, {Side(5, 20, 6), Reader(2)}};
  EXPECT_TRUE(rs::IsSPAllowed(Level(20, 512, 4), packs, ids, type, Level(24, 600)));
  EXPECT_EQ((std::set<int>{3}), ids);

  FullVersion candidate = Level(20, 0);
  EXPECT_FALSE(rs::GetLatestInstalledDVDForSP(candidate, {}));
  EXPECT_EQ(0, candidate.Get(VF_TRANSACTION_ID));
  FullVersion installedLevel = Level(20, 777);
  installedLevel.Set(VF_REVISION, 9);
  EXPECT_TRUE(rs::GetLatestInstalledDVDForSP(
      candidate, {{Side(16, 16), Reader(1)}, {tRetrievalSide(3, installedLevel), Reader(2)}}));
  EXPECT_EQ(777, candidate.Get(VF_TRANSACTION_ID));
  EXPECT_EQ(9, candidate.Get(VF_REVISION));
}

// Root files: the packs' successful sides when there are any, else the
// updates'; each object patches every side; a failing side leaves every
// success list and joins every failed list (with the updates reader, or
// none); its OS takes the code unless it already failed.
TEST_F(Results, RootFilePatchingPerSide) {
  auto first = std::make_shared<FakeRetrieval>(std::set<tRetrievalSide>{Side(3)},
                                               std::map<int, int>{{16, 5}});
  auto second = std::make_shared<FakeRetrieval>(std::set<tRetrievalSide>{Side(3), Side(16)},
                                                std::map<int, int>{{16, 6}, {17, 8}});
  auto unused = std::make_shared<FakeRetrieval>(std::set<tRetrievalSide>{}, std::map<int, int>{});
  Lists owned;
  rs::tResultLists& l = owned.refs;
  Fill(owned, {{3, 16, 17}, {}, {3, 16, 17}, {}, {3, 17}, {}});
  std::map<int, int> codes = {{17, 2}};
  EXPECT_EQ(0, rs::DoRootFilesPatching(l, {first, second}, {unused}, codes, events));
  EXPECT_EQ((std::vector<int>{3, 16, 17}), first->calls);
  EXPECT_EQ((std::vector<int>{3, 16, 17}), second->calls);
  EXPECT_TRUE(unused->calls.empty());
  EXPECT_EQ((Shape{{3}, {16, 17}, {3}, {16, 17}, {3}, {16, 17}}), ShapeOf(l));
  EXPECT_EQ(nullptr, l.packagesFailed[Side(16)]);
  EXPECT_EQ(Reader(17), l.packagesFailed[Side(17)]);
  EXPECT_EQ((std::map<int, int>{{16, 5}, {17, 2}}), codes);

  // No successful packs: the updates' sides, through the updates objects.
  auto updates = std::make_shared<FakeRetrieval>(std::set<tRetrievalSide>{}, std::map<int, int>{});
  Lists updatesOnly;
  rs::tResultLists& u = updatesOnly.refs;
  Fill(updatesOnly, {{3}, {}, {}, {}, {3}, {}});
  EXPECT_EQ(0, rs::DoRootFilesPatching(u, {first}, {updates}, codes, events));
  EXPECT_EQ((std::vector<int>{3}), updates->calls);
  EXPECT_EQ((Shape{{3}, {}, {}, {}, {3}, {}}), ShapeOf(u));
}

TEST_F(Results, MediaToKeepFromTheDataManager) {
  class Installed : public TestDataManager {
   public:
    using TestDataManager::TestDataManager;
    int GetAllowedSPs(std::set<tRetrievalSide>& sides) override {
      sides = answer;
      return code;
    }
    std::set<tRetrievalSide> answer;
    int code = 0;
  };
  Installed data(events);
  tSideFolderStructMap keep;
  data.code = -1;
  EXPECT_TRUE(rs::populateMediaToKeep(keep, "/cache/KWMedia", events, data));
  EXPECT_TRUE(keep.empty());
  data.code = 0;
  EXPECT_FALSE(rs::populateMediaToKeep(keep, "/cache/KWMedia", events, data));
  EXPECT_TRUE(keep.empty());
  data.answer = {Side(3), Side(16, 16)};
  EXPECT_FALSE(rs::populateMediaToKeep(keep, "/cache/KWMedia", events, data));
  EXPECT_EQ((std::set<int>{3, 16}), OsIds(keep));
  for (auto& s : keep) {
    ASSERT_NE(nullptr, s.second);
    DestroyFolderStructReader(s.second);
  }
}
