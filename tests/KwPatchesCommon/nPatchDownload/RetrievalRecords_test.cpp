// Retrieval sides and their order.
#include "KwPatchesCommon/nPatchDownload/RetrievalRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using nPatchDownload::tRetrievalSide;

namespace {

// Fills parts 0, 2 and 5 and leaves the others as a default FullVersion has them, so two results
// differ only where the arguments do.
FullVersion Version(int release, int sp, int trans) {
  FullVersion v;
  v.Set(0, release);
  v.Set(2, sp);
  v.Set(5, trans);
  return v;
}

TEST(tRetrievalSide, OrderedByVersionThenOS) {
  std::set<tRetrievalSide> sides;
  sides.insert(tRetrievalSide(16, Version(11, 32, 5)));
  sides.insert(tRetrievalSide(3, Version(11, 32, 5)));
  sides.insert(tRetrievalSide(1, Version(11, 34, 1)));
  sides.insert(tRetrievalSide(34, Version(11, 28, 9)));
  std::vector<std::pair<int, int>> order;
  // Part 2 decides first: 28 sorts ahead although its OS id, 34, is the highest here. The two
  // entries with 32 tie on version, so the OS id puts 3 before 16.
  for (const auto& s : sides) order.emplace_back(s.version.Get(2), s.osId);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{28, 34}, {32, 3}, {32, 16}, {34, 1}}), order);
}

TEST(tRetrievalSide, PackagesTakeNoPartInTheKey) {
  tRetrievalSide a(16, Version(11, 32, 5));
  a.packageIds = {1, 2};
  tRetrievalSide b(16, Version(11, 32, 5));
  b.packageIds = {7};
  std::map<tRetrievalSide, int> m;
  m[a] = 1;
  // b is equivalent to a, so operator[] finds the existing entry: the value becomes 2, but the
  // stored key stays the copy of a with packages {1, 2}.
  m[b] = 2;
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(2, m.begin()->second);
  EXPECT_EQ((std::set<int32_t>{1, 2}), m.begin()->first.packageIds);

  tRetrievalSide c = a;
  EXPECT_FALSE(c < a);
  EXPECT_FALSE(a < c);
  EXPECT_EQ(a.packageIds, c.packageIds);
}

TEST(tRetrievalVersion, StartsEmpty) {
  nPatchDownload::tRetrievalVersion walk;
  EXPECT_TRUE(walk.versionsFound.empty());
  EXPECT_EQ(FullVersion(), walk.previousVersion);
  nPatchDownload::tFolderStructWrapper readers;
  EXPECT_EQ(nullptr, readers.downloadCenter);
  EXPECT_EQ(nullptr, readers.previousMRLocalCache);
  nPatchDownload::tFolderStructParam param;
  EXPECT_TRUE(param.xmlTemplate.empty());
  EXPECT_TRUE(param.placeholders.empty());
  EXPECT_TRUE(param.separator.empty());
}

}  // namespace
