// Content configurations of update agents: merging an entry into a release
// file list and into a content configuration list, looking an entry up and
// telling whether any entry synchronises packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheContentConfig.h"
#include "support/TempHostRoot.h"

namespace {

// The arguments after ids default to empty, so a test spells out only the fields it is about. The
// client, release and OS ids together form the key by which the list functions match entries; the
// other fields are what gets merged or looked up.
EVGui::PatchUAContentConfig Config(int client, int release, int os, int mode,
                                   const std::string& ids, const std::vector<int64_t>& sets = {},
                                   const std::string& configured = "") {
  EVGui::PatchUAContentConfig entry;
  entry.setUaClientId(client);
  entry.setRelId(release);
  entry.setOsId(os);
  entry.setPackageSyncMode(mode);
  entry.setPackageIds(ids);
  entry.setBinarySetIdList(sets);
  entry.setConfiguredPackages(configured);
  return entry;
}

// The id list getters return a pointer that may be null. Null is read as an empty list here, so an
// expectation of no ids holds whether the list is absent or present without elements.
std::vector<int64_t> Ints(const std::vector<int64_t>* list) {
  return list != nullptr ? *list : std::vector<int64_t>();
}

// Returns null for a release index past the end and for a release without an OS list. The os index
// is not checked here but handed on to getOsFilesAt, so the tests assert the sizes before they
// dereference the result.
UpdatePatches::FilesForOS* SideAt(std::vector<UpdatePatches::FilesForRel>& releases, size_t rel,
                                  size_t os) {
  if (rel >= releases.size() || releases[rel].getOsFiles() == nullptr) return nullptr;
  return releases[rel].getOsFilesAt(os);
}

// Keeps the list order, so a test can address an entry by the position at which it was inserted. A
// configuration list without an entry list gives an empty vector.
std::vector<EVGui::PatchUAContentConfig*> Entries(const EVGui::PatchUAContentConfigs& list) {
  std::vector<EVGui::PatchUAContentConfig*> out;
  CNObjectList* entries = list.getContentConfigs();
  for (size_t i = 0; entries != nullptr && i < entries->size(); ++i)
    out.push_back(entries->at<EVGui::PatchUAContentConfig>(i));
  return out;
}

// The entry's release picks the element of the vector and its OS picks the side within it. The id
// text "3,5" arrives as the numbers 3 and 5, in the order of the text.
TEST(ContentConfigReleaseList, NewReleaseAndNewSideCarryTheEntrysIdsAndSets) {
  std::vector<UpdatePatches::FilesForRel> releases;
  EVGui::PatchUAContentConfig first = Config(7, 16, 3, 2, "3,5", {11, 12});
  ASSERT_TRUE(findAndInsertInFileForRelList(first, &releases));
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].getReleaseId(), 16);
  ASSERT_EQ(releases[0].getOsFiles()->size(), 1u);
  UpdatePatches::FilesForOS* side = SideAt(releases, 0, 0);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->getOsId(), 3);
  EXPECT_EQ(Ints(side->getPackageIds()), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(Ints(side->getBinarySetIds()), (std::vector<int64_t>{11, 12}));

  // Another OS of the same release is a second side of that release; another
  // release is a second release.
  EVGui::PatchUAContentConfig otherOs = Config(7, 16, 9, 2, "", {4});
  EVGui::PatchUAContentConfig otherRelease = Config(7, 17, 3, 1, "8");
  ASSERT_TRUE(findAndInsertInFileForRelList(otherOs, &releases));
  ASSERT_TRUE(findAndInsertInFileForRelList(otherRelease, &releases));
  ASSERT_EQ(releases.size(), 2u);
  // Entry (16, 9) joined release 16 instead of opening a third release, so release 16 has two
  // sides while the vector holds two releases.
  ASSERT_EQ(releases[0].getOsFiles()->size(), 2u);
  EXPECT_EQ(SideAt(releases, 0, 1)->getOsId(), 9);
  // An entry with an empty id text still creates its side; that side simply has no package ids.
  EXPECT_TRUE(Ints(SideAt(releases, 0, 1)->getPackageIds()).empty());
  EXPECT_EQ(Ints(SideAt(releases, 1, 0)->getPackageIds()), (std::vector<int64_t>{8}));

  // A null release list is accepted and counts as success, so callers cannot use the result to
  // detect it.
  EXPECT_TRUE(findAndInsertInFileForRelList(first, nullptr));
}

// Every case starts from a side with packages 5,7 and binary sets 1,2 and merges one entry with
// the same release and OS into it.
TEST(ContentConfigReleaseList, MergeIntoAnExistingSide) {
  struct Case {
    const char* name;
    int mode;
    std::string ids;
    std::vector<int64_t> sets;
    std::vector<int64_t> wantIds;
    std::vector<int64_t> wantSets;
  };
  // In the first row, 3 is new and goes behind 5,7 while 5 is skipped, giving 5,7,3; of the sets,
  // 2 is skipped and 9 is added. An empty package list stands for all packages, which is why mode
  // 1 without ids clears the list, whereas mode 2 without ids leaves 5,7 alone.
  const std::vector<Case> cases = {
      {"missing ids appended in order", 2, "3,5", {2, 9}, {5, 7, 3}, {1, 2, 9}},
      {"mode 1 without ids means all packages", 1, "", {}, {}, {1, 2}},
      {"mode 1 with ids appends them", 1, "3", {}, {5, 7, 3}, {1, 2}},
      {"mode 2 without ids changes nothing", 2, "", {2}, {5, 7}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UpdatePatches::FilesForRel> releases;
    EVGui::PatchUAContentConfig seed = Config(7, 16, 3, 2, "5,7", {1, 2});
    ASSERT_TRUE(findAndInsertInFileForRelList(seed, &releases));
    EVGui::PatchUAContentConfig entry = Config(7, 16, 3, c.mode, c.ids, c.sets);
    ASSERT_TRUE(findAndInsertInFileForRelList(entry, &releases));
    // The sizes prove that the entry was merged into the seeded side and not added as a second
    // release or side.
    ASSERT_EQ(releases.size(), 1u);
    ASSERT_EQ(releases[0].getOsFiles()->size(), 1u);
    EXPECT_EQ(Ints(SideAt(releases, 0, 0)->getPackageIds()), c.wantIds);
    EXPECT_EQ(Ints(SideAt(releases, 0, 0)->getBinarySetIds()), c.wantSets);
    // Merging the same entry again changes nothing.
    ASSERT_TRUE(findAndInsertInFileForRelList(entry, &releases));
    EXPECT_EQ(Ints(SideAt(releases, 0, 0)->getPackageIds()), c.wantIds);
    EXPECT_EQ(Ints(SideAt(releases, 0, 0)->getBinarySetIds()), c.wantSets);
  }
}

// Matching goes through the list from the front and stops at the first entry with the same client,
// release and OS, so a later entry with the same key stays as it is.
TEST(ContentConfigList, NewKeysAreAppendedAndTheFirstEntryOfAKeyWins) {
  EVGui::PatchUAContentConfigs list;
  EVGui::PatchUAContentConfig a = Config(7, 16, 3, 2, "5", {1});
  EVGui::PatchUAContentConfig b = Config(8, 16, 3, 0, "");
  ASSERT_TRUE(findAndInsertInUAContentConfigLst(&list, a));
  ASSERT_TRUE(findAndInsertInUAContentConfigLst(&list, b));
  // A duplicate of a's key placed behind it by hand is never reached.
  list.addContentConfigs(Config(7, 16, 3, 0, "99"));
  // Has the key of the first entry. Package 6 is new; binary set 1 is already there and only 4 is
  // added.
  EVGui::PatchUAContentConfig more = Config(7, 16, 3, 2, "6", {1, 4});
  ASSERT_TRUE(findAndInsertInUAContentConfigLst(&list, more));
  std::vector<EVGui::PatchUAContentConfig*> entries = Entries(list);
  // Still the three entries placed above: the merge of a known key does not lengthen the list.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]->getPackageIds(), "5,6,");
  EXPECT_EQ(Ints(entries[0]->getBinarySetIdList()), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(entries[1]->getUaClientId(), 8);
  EXPECT_EQ(entries[2]->getPackageIds(), "99");
  // As with the release list, a null target is reported as success.
  EXPECT_TRUE(findAndInsertInUAContentConfigLst(nullptr, a));
}

// The incoming entry has mode 2 in each case, so the difference between the rows comes from the
// mode and text of the entry already in the list.
TEST(ContentConfigList, PackageTextsOfAnExistingEntry) {
  struct Case {
    const char* name;
    int oldMode;
    std::string oldIds;
    std::string incoming;
    std::string want;
  };
  // A merge writes the text anew with a comma after every id, so "5" becomes "5," even if nothing
  // was added. Text that already ends in a comma, such as "5,3,", does not gain an empty id. An
  // existing entry in mode 1 is exempt from the rewriting.
  const std::vector<Case> cases = {
      {"appended with a trailing separator", 2, "5", "3", "5,3,"},
      {"into an empty text", 2, "", "3", "3,"},
      {"an id already there is not repeated", 3, "5,3,", "3", "5,3,"},
      {"rewritten even when nothing is added", 2, "5", "", "5,"},
      {"mode 1 keeps its text untouched", 1, "5", "3", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EVGui::PatchUAContentConfigs list;
    list.addContentConfigs(Config(7, 16, 3, c.oldMode, c.oldIds));
    EVGui::PatchUAContentConfig entry = Config(7, 16, 3, 2, c.incoming, {5});
    ASSERT_TRUE(findAndInsertInUAContentConfigLst(&list, entry));
    std::vector<EVGui::PatchUAContentConfig*> entries = Entries(list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->getPackageIds(), c.want);
    // Binary sets merge whatever the mode.
    EXPECT_EQ(Ints(entries[0]->getBinarySetIdList()), (std::vector<int64_t>{5}));
  }
}

// The rows amount to a ranking of 0, 2, 3, 1 from weakest to strongest, and the stronger of the
// two modes stays. For example 2 merged with 3 gives 3, 3 merged with 1 gives 1, and 1 is not
// changed by a later 2 or 3.
TEST(ContentConfigList, ModeOfAnExistingEntry) {
  struct Case {
    int existing;
    int incoming;
    int want;
  };
  const std::vector<Case> cases = {
      {0, 2, 2}, {2, 3, 3}, {3, 2, 3}, {3, 1, 1}, {2, 0, 2}, {2, 1, 1},
      {0, 0, 0}, {3, 0, 3}, {1, 0, 1}, {1, 2, 1}, {1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.existing) + " <- " + std::to_string(c.incoming));
    EVGui::PatchUAContentConfigs list;
    list.addContentConfigs(Config(7, 16, 3, c.existing, ""));
    EVGui::PatchUAContentConfig entry = Config(7, 16, 3, c.incoming, "");
    ASSERT_TRUE(findAndInsertInUAContentConfigLst(&list, entry));
    EXPECT_EQ(Entries(list)[0]->getPackageSyncMode(), c.want);
  }
}

// The log lines of findInUAContentConfigLst that name a package.
size_t PackageLines(const kwtest::TempHostRoot& root, const std::string& id) {
  std::string log = kwtest::ReadTextFile(root.Sub("log/AutoInstall.log"));
  // The words around the id make the match exact: a search for 7 does not count a line about 17 or
  // 70.
  std::string needle = "Package with id " + id + " is not configured for the remote cache";
  size_t count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

// The mode that decides is the one of the listed entry, since the request is built with mode 0
// throughout. Both flags start from the same preset, which shows whether a row writes a flag or
// leaves it alone.
TEST(ContentConfigLookup, Flags) {
  struct Case {
    const char* name;
    int mode;
    std::string configured;
    std::string requested;
    bool preset;
    bool wantConfigured;
    bool wantAll;
    std::string loggedMissing;  // id whose log line is expected, "" for none
  };
  // In mode 1 the text "ALL" sets both flags, while a plain list sets only the first and does not
  // clear the second. Modes 2 and 3 compare id by id: with 3,5 configured and 3,7,8 requested, 3
  // is found, 7 is not, and the second flag ends false. An empty request has nothing missing, so
  // it counts as fully configured even when no package is.
  const std::vector<Case> cases = {
      {"mode 0 leaves true flags", 0, "all", "3", true, true, true, ""},
      {"mode 0 leaves false flags", 0, "all", "3", false, false, false, ""},
      {"unknown mode leaves the flags", 5, "3", "3", true, true, true, ""},
      {"mode 1 with ALL", 1, "ALL", "3", false, true, true, ""},
      {"mode 1 with a list sets only configured", 1, "3,5", "3", false, true, false, ""},
      {"mode 1 with a list keeps a preset allConfigured", 1, "3,5", "3", true, true, true, ""},
      {"mode 2 with the requested id", 2, "3,5", "3", false, true, true, ""},
      {"mode 2 with a missing id", 2, "3,5", "3,7,8", false, true, false, "7"},
      {"mode 3 with an empty request", 3, "3,5", "", false, true, true, ""},
      {"mode 2 without configured packages", 2, "", "", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host root for each case starts an empty log, so the line counts below belong to this
    // case alone.
    kwtest::TempHostRoot root;
    EVGui::PatchUAContentConfigs list;
    list.addContentConfigs(Config(7, 16, 3, c.mode, "", {}, c.configured));
    EVGui::PatchUAContentConfig entry = Config(7, 16, 3, 0, c.requested);
    bool configured = c.preset;
    bool all = c.preset;
    ASSERT_TRUE(findInUAContentConfigLst(list, entry, configured, all));
    EXPECT_EQ(configured, c.wantConfigured);
    EXPECT_EQ(all, c.wantAll);
    if (!c.loggedMissing.empty()) {
      EXPECT_EQ(PackageLines(root, c.loggedMissing), 1u);
      EXPECT_EQ(PackageLines(root, "8"), 0u);  // the search stops at the first missing id
    }
  }

  // A key that is not listed clears both flags.
  EVGui::PatchUAContentConfigs list;
  list.addContentConfigs(Config(7, 16, 3, 1, "", {}, "all"));
  // Each of the three keys differs from the listed (7, 16, 3) in exactly one part, so a lookup
  // that ignored the client, the release or the OS would find the entry and fail here.
  for (EVGui::PatchUAContentConfig other :
       {Config(8, 16, 3, 0, ""), Config(7, 17, 3, 0, ""), Config(7, 16, 4, 0, "")}) {
    // Both start as true because only then can clearing be told from leaving them untouched.
    bool configured = true;
    bool all = true;
    ASSERT_TRUE(findInUAContentConfigLst(list, other, configured, all));
    EXPECT_FALSE(configured);
    EXPECT_FALSE(all);
  }
}

// The function only ever raises the flag: entries with mode 0 leave it as the caller set it.
// Callers therefore have to initialise it to false to get a plain answer.
TEST(ContentConfigLookup, PackageSyncEnabled) {
  struct Case {
    std::vector<int> modes;
    bool preset;
    bool want;
  };
  // In the row {0, 2} the second entry decides, so the search must not end at the first entry with
  // mode 0.
  const std::vector<Case> cases = {
      {{}, false, false},   {{}, true, true},      {{0, 0}, false, false},
      {{0, 0}, true, true}, {{0, 2}, false, true}, {{1}, false, true},
  };
  for (const Case& c : cases) {
    EVGui::PatchUAContentConfigs list;
    int client = 1;
    // Counting the client id up gives every entry its own key.
    for (int mode : c.modes) list.addContentConfigs(Config(client++, 16, 3, mode, ""));
    bool enabled = c.preset;
    ASSERT_TRUE(isPackageSyncupEnabled(list, enabled));
    EXPECT_EQ(enabled, c.want) << "entries " << c.modes.size() << " preset " << c.preset;
  }
}

}  // namespace
