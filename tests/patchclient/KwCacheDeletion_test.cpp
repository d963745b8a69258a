// Software-cache deletion on real trees (before and after), the sorted update
// list and the size of the install media folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "support/DownloadCenter.h"
#include "support/LinkSwapper.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Exists;
using kwtest::TempHostRoot;
using kwtest::WriteTextFile;

class CacheDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = root.Sub("cache");
    for (const char* file :
         {"KWUpdates/10.0.0/aix-ppc/Updates/u1", "KWMedia/11.0.0/SP3_2300_R1/f",
          "KWMedia/11.0.0/SP32_2400_R1/f", "KWMedia/11.0.0/SP4_2500_R1/f",
          "KWMedia/11.0.0/Unix/pkg.xml", "KWAppliance/Windows/w", "KWAppliance/MSSQL/m",
          "KWAppliance/Unix/u", "KWAppliance/KWApplianceConfig_Windows.xml",
          "KWAppliance/KWApplianceConfig_Unix.xml"})
      ASSERT_TRUE(WriteTextFile(cache + "/" + file, "x"));
    ASSERT_TRUE(WriteTextFile(root.Sub("sentinel"), "outside"));
  }
  bool Has(const std::string& relative) const { return Exists(cache + "/" + relative); }

  TempHostRoot root;
  std::string cache;
};

TEST_F(CacheDeletionTest, WholeDeletionTakesTheChosenPartsAndAlwaysTheApplianceFolder) {
  CKwPatchesUpdateDBClient worker;
  std::string error;
  EXPECT_TRUE(worker.DeleteSWCache((cache + "/").c_str(), false, false, error));
  EXPECT_TRUE(Has("KWUpdates/10.0.0"));
  EXPECT_TRUE(Has("KWMedia/11.0.0"));
  EXPECT_FALSE(Has("KWAppliance"));

  EXPECT_TRUE(worker.DeleteSWCache(cache.c_str(), true, false, error));
  EXPECT_FALSE(Has("KWUpdates"));
  EXPECT_TRUE(Has("KWMedia"));
  // The update folder is gone already: it counts as deleted.
  EXPECT_TRUE(worker.DeleteSWCache(cache.c_str(), true, true, error));
  EXPECT_FALSE(Has("KWMedia"));
  EXPECT_TRUE(Exists(cache));
  EXPECT_FALSE(worker.DeleteSWCache("", true, true, error));
  EXPECT_TRUE(Exists(root.Sub("sentinel")));
}

// An item named again is worked, and logged, once: the answer is the one of
// the items without repeats.
TEST_F(CacheDeletionTest, AGranularItemNamedAgainIsWorkedAndLoggedOnce) {
  const std::vector<std::string> items = {
      "11.", "11.3", "11.", "KWAppliance_Unix", "11.3", "11.", "KWAppliance_Unix"};
  CKwPatchesUpdateDBClient worker;
  std::string error;
  EXPECT_FALSE(worker.DeleteSWCacheGranular(cache.c_str(), items, error));
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP3_2300_R1"));
  EXPECT_FALSE(Has("KWAppliance/Unix"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP32_2400_R1"));
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_EQ(clienttest::Count(log, "Item [11.] names no feature release"), 1u) << log;
  EXPECT_TRUE(Exists(root.Sub("sentinel")));
}

TEST_F(CacheDeletionTest, GranularItemsDeleteOnlyWhatTheyName) {
  struct Case {
    std::vector<std::string> items;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
    bool result = true;
  };
  const std::vector<Case> cases = {
      // Release 16 ("11.0.0"), feature release 3: SP3 only, not SP32.
      {{"11.3"},
       {"KWMedia/11.0.0/SP3_2300_R1"},
       {"KWMedia/11.0.0/SP32_2400_R1", "KWMedia/11.0.0/SP4_2500_R1", "KWMedia/11.0.0/Unix",
        "KWUpdates", "KWAppliance"}},
      // Release 15: the whole update tree, whatever the feature release.
      {{"10.99"}, {"KWUpdates"}, {"KWMedia/11.0.0/SP3_2300_R1"}},
      // Names that are no item delete nothing.
      {{"KWAppliance_MSSQL", "KWAppliance", "Other_Windows", ""},
       {},
       {"KWAppliance/MSSQL", "KWAppliance/Windows", "KWMedia/11.0.0/SP3_2300_R1"}},
      // A release-16 item without its feature-release number would name
      // every feature release: nothing goes and the deletion fails; the
      // items after it are still carried out.
      {{"11.", "KWAppliance_Unix"},
       {"KWAppliance/Unix"},
       {"KWMedia/11.0.0/SP3_2300_R1", "KWMedia/11.0.0/SP32_2400_R1", "KWMedia/11.0.0/SP4_2500_R1"},
       false},
      {{"KWAppliance_Windows"},
       {"KWAppliance/Windows", "KWAppliance/MSSQL", "KWAppliance/KWApplianceConfig_Windows.xml"},
       {"KWAppliance/Unix", "KWAppliance/KWApplianceConfig_Unix.xml"}},
      // The last appliance content goes, and with it the empty folder.
      {{"KWAppliance_Windows", "KWAppliance_Unix"}, {"KWAppliance"}, {"KWMedia"}},
      // A release that is not known names no folder at all.
      {{"40.3"}, {}, {"KWMedia/11.0.0/SP3_2300_R1", "KWMedia/11.0.0/Unix"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    SetUp();
    CKwPatchesUpdateDBClient worker;
    std::string error;
    EXPECT_EQ(worker.DeleteSWCacheGranular(cache.c_str(), cases[i].items, error), cases[i].result);
    for (const char* gone : cases[i].gone) EXPECT_FALSE(Has(gone)) << gone;
    for (const char* kept : cases[i].kept) EXPECT_TRUE(Has(kept)) << kept;
    EXPECT_TRUE(Exists(root.Sub("sentinel")));
  }
  CKwPatchesUpdateDBClient worker;
  std::string error;
  EXPECT_FALSE(worker.DeleteSWCacheGranular("", {"11.3"}, error));
  // An empty list only removes an empty appliance folder.
  for (const char* part : {"Windows", "MSSQL", "Unix"})
    ASSERT_TRUE(DeleteDir(cache + "/KWAppliance/" + part));
  for (const char* part : {"KWApplianceConfig_Windows.xml", "KWApplianceConfig_Unix.xml"})
    ASSERT_EQ(::unlink((cache + "/KWAppliance/" + part).c_str()), 0);
  ASSERT_TRUE(Has("KWAppliance"));
  EXPECT_TRUE(worker.DeleteSWCacheGranular(cache.c_str(), {}, error));
  EXPECT_FALSE(Has("KWAppliance"));
}

TEST_F(CacheDeletionTest, AFolderThatCannotBeDeletedFailsTheGranularDeletionButNotTheRest) {
  ASSERT_TRUE(kwtest::GiveToUnprivileged(root.Path()));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(cache));
  ASSERT_EQ(::chmod((cache + "/KWAppliance/Windows").c_str(), 0500), 0);
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string text;
    CKwPatchesUpdateDBClient worker;
    std::string error;
    KW_CHILD_CHECK(
        text, !worker.DeleteSWCacheGranular(cache.c_str(), {"KWAppliance_Windows", "11.4"}, error));
    return text;
  });
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(Has("KWAppliance/Windows/w"));
  EXPECT_FALSE(Has("KWAppliance/MSSQL"));
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP4_2500_R1"));
  ::chmod((cache + "/KWAppliance/Windows").c_str(), 0755);
}

// A folder of the cache above what a deletion removes is swapped again and
// again for a link to an outside copy of it while the deletion repeats: the
// deletion reaches its targets from the cache root's handle without
// following a link, so every outside file stays.
TEST_F(CacheDeletionTest, AFolderSwappedForALinkLeavesEveryOutsideFile) {
  struct Row {
    const char* label;
    const char* swapped;  // below the cache: the folder swapped for the link
    bool whole;           // DeleteSWCache of the media, else the granular items
    std::vector<std::string> items;
  };
  const Row rows[] = {
      {"whole media deletion", "KWMedia/11.0.0", true, {}},
      {"granular feature release", "KWMedia/11.0.0", false, {"11.3", "11.32"}},
      {"granular appliance", "KWAppliance", false, {"KWAppliance_Windows", "KWAppliance_Unix"}},
  };
  const std::string outside = root.Sub("outside");
  for (const char* file :
       {"11.0.0/SP3_2300_R1/f", "11.0.0/SP32_2400_R1/f", "11.0.0/Unix/pkg.xml",
        "KWAppliance/Windows/w", "KWAppliance/MSSQL/m", "KWAppliance/Unix/u",
        "KWAppliance/KWApplianceConfig_Windows.xml", "KWAppliance/KWApplianceConfig_Unix.xml"})
    ASSERT_TRUE(WriteTextFile(outside + "/" + file, "outside"));
  const std::vector<std::string> outsideFiles = kwtest::FilesBelow(outside);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = cache + "/" + row.swapped;
    const std::string link = folder + "-swap";
    const std::string target =
        outside + "/" + std::string(row.swapped).substr(std::string(row.swapped).rfind('/') + 1);
    long swaps = 0;
    int lostAt = -1;
    for (int i = 0; i < 60 && lostAt < 0; ++i) {
      kwtest::RemoveTree(link);    // the link, or the folder under its name
      kwtest::RemoveTree(folder);  // the folder, or the link under its name
      SetUp();
      ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
      kwtest::LinkSwapper swapper(folder, link);
      ASSERT_TRUE(swapper.Running());
      CKwPatchesUpdateDBClient worker;
      std::string error;
      if (row.whole)
        worker.DeleteSWCache(cache.c_str(), false, true, error);
      else
        worker.DeleteSWCacheGranular(cache.c_str(), row.items, error);
      swaps += swapper.Stop();
      if (kwtest::FilesBelow(outside) != outsideFiles) lostAt = i;
    }
    EXPECT_GE(swaps, 120);
    EXPECT_EQ(-1, lostAt) << "outside files lost by deletion " << lostAt << ": "
                          << ::testing::PrintToString(kwtest::FilesBelow(outside));
  }
}

TEST(SortUpdatesTest, TokensAreSortedOnceEachAndEachEndsWithAComma) {
  TempHostRoot root;  // the worker's log
  const std::vector<std::pair<std::string, std::string>> cases = {
      {",b,,a,b", "a,b,"}, {"", ""}, {",,,", ",,,"}, {"x", "x,"}, {"10,9,10", "10,9,"},
  };
  CKwPatchesUpdateDBClient worker;
  for (const auto& c : cases) {
    std::string list = c.first;
    worker.SortUpdates(list);
    EXPECT_EQ(list, c.second) << c.first;
  }
}

TEST(MediaFolderSizeTest, SizeOfTheInstallMediaInBytes) {
  TempHostRoot root;
  std::string home = root.Sub("home");
  ASSERT_TRUE(kwregistry::SeedString("Base", "dVESPERAHOME", home));
  CKwPatchesUpdateDBClient worker;
  unsigned long long size = 7;
  EXPECT_FALSE(worker.getMediaFolderSize(size)) << "no media folder";
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(WriteTextFile(home + "/KWMedia/a", std::string(1000, 'a')));
  ASSERT_TRUE(WriteTextFile(home + "/KWMedia/sub/b", std::string(2500, 'b')));
  EXPECT_TRUE(worker.getMediaFolderSize(size));
  EXPECT_EQ(size, 3500u);

  // The home as the worker took hold of it is measured: renamed away, with
  // another at its name, the media measured are the held home's.
  ASSERT_EQ(::rename(home.c_str(), (home + ".held").c_str()), 0);
  ASSERT_TRUE(WriteTextFile(home + "/KWMedia/c", std::string(10, 'c')));
  EXPECT_TRUE(worker.getMediaFolderSize(size));
  EXPECT_EQ(size, 3500u);
}

}  // namespace
