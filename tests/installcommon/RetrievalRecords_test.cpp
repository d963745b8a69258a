// Retrieval sides and their order; a listed file's texts; the context of a
// feature-release walk.
#include "installcommon/RetrievalRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "installcommon/CPatchInstallCommon.h"

using nPatchDownload::tListedFile;
using nPatchDownload::tRetrievalSide;

namespace {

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
  m[b] = 2;
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(2, m.begin()->second);
  EXPECT_EQ((std::set<int32_t>{1, 2}), m.begin()->first.packageIds);

  tRetrievalSide c = a;
  EXPECT_FALSE(c < a);
  EXPECT_FALSE(a < c);
  EXPECT_EQ(a.packageIds, c.packageIds);
}

// A walk over the feature-release folders measures each folder against what
// its context holds: a fresh context has found nothing and ranks below every
// feature release, so the lowest one there is still becomes the previous
// release and the first one above the candidate the latest.
// A listed file gives back each of its three texts exactly as it was given,
// whatever their lengths (empty ones included), as do its copies, also after
// the record they were made from is gone or holds other texts; a media record
// gives its path, name and checksum.
TEST(tListedFile, KeepsEachTextAsGivenThroughCopiesAndMoves) {
  struct Case {
    std::string path, name, checksum;
  } cases[] = {
      {"Packages/core/a.cab", "a.cab", "3735928559"},
      {"", "", ""},
      {"x", "", "0"},
      {"", "only-a-name", ""},
      {std::string(300, 'p') + "\fÃ©.bin", "fÃ©.bin", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.name + " | " + c.checksum);
    std::vector<tListedFile> list;
    {
      tListedFile made(c.path, c.name, c.checksum);
      tListedFile copied(made);
      made = tListedFile("other/path", "other", "1");
      list.push_back(copied);
      tListedFile assigned("z", "z", "z");
      assigned = copied;
      list.push_back(std::move(assigned));
    }
    UpdatePatches::BinaryV11 record;
    record.setRelativePath(c.path);
    record.setName(c.name);
    record.setChecksum(c.checksum);
    record.setOsIdText("16");
    list.emplace_back(record);
    for (const tListedFile& file : list) {
      EXPECT_EQ(c.path, file.getRelativePath());
      EXPECT_EQ(c.name, file.getName());
      EXPECT_EQ(c.checksum, file.getChecksum());
    }
  }
}

TEST(tRetrievalVersion, AFreshWalkRanksBelowEveryFeatureRelease) {
  nPatchDownload::tRetrievalVersion walk;
  walk.candidateVersion = Version(11, 32, 5);
  for (const char* folder : {"SP0_0_R0", "SP40_0_R0"})
    ASSERT_FALSE(
        nPatchDownload::CPatchInstallCommon::servicePackNameMatch("media", folder, true, &walk)
            .IsError());
  ASSERT_EQ(2u, walk.versionsFound.size());
  EXPECT_EQ(0, walk.versionsFound[0].Get(2));
  EXPECT_EQ(40, walk.versionsFound[1].Get(2));
  EXPECT_EQ(walk.versionsFound[0], walk.previousVersion);
  EXPECT_EQ(walk.versionsFound[1], walk.latestVersion);
}

}  // namespace
