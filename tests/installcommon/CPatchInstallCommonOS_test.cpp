// Update operating-system maps and the OS and release helpers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"

using nPatchDownload::CPatchInstallCommon;

namespace {

// The tests check the tables between OS ids and names, in both directions, and the helpers built
// on them. This set is the expected list of supported Unix ids, written out by hand so that it
// does not come from the code under test. Together with the Windows ids 1 and 3 it makes the 15
// systems expected below. An id added to or removed from the tables must be changed here too.
const std::set<int> kUnixIds = {14, 15, 16, 17, 18, 20, 22, 23, 25, 26, 27, 32, 34};

TEST(UpdateOSMaps, NamesOfIds) {
  // The payload flag picks the folder name used for binaries. It changes only the Windows names;
  // Unix ids give the same name either way. Without it an id that is not in the table gives
  // unknown, but with it 0, 2 and 5 fall back to BinaryPayload, so that name does not prove that
  // the id was 3.
  struct Case {
    unsigned id;
    bool payload;
    std::string name;
  } cases[] = {
      {1, false, "Windows"},      {3, false, "WinX64"},       {16, false, "linux-x8664"},
      {34, false, "linux-arm64"}, {2, false, "unknown"},      {5, false, "unknown"},
      {19, false, "unknown"},     {40, false, "unknown"},     {1, true, "BinaryPayload32"},
      {3, true, "BinaryPayload"}, {2, true, "BinaryPayload"}, {5, true, "BinaryPayload"},
      {0, true, "BinaryPayload"}, {16, true, "linux-x8664"},  {32, true, "linux-ppc64-le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.name, CPatchInstallCommon::GetUpdateOSNameFromID(c.id, c.payload));
  }
}

TEST(UpdateOSMaps, IdsOfNames) {
  // Letter case is ignored for win32, winx64 and the payload names, but must match for Windows and
  // the Unix names. A name is known only under its own flag: Win32 fails with the payload flag and
  // BinaryPayload without it. Anything else gives -1, the empty name included.
  struct Case {
    std::string name;
    bool payload;
    int id;
  } cases[] = {
      {"win32", false, 1},
      {"WIN32", false, 1},
      {"Windows", false, 1},
      {"windows", false, -1},
      {"winx64", false, 3},
      {"linux-x8664", false, 16},
      {"Linux-x8664", false, -1},
      {"Win32", true, -1},
      {"binarypayload32", true, 1},
      {"BinaryPayload", true, 3},
      {"BinaryPayload", false, -1},
      {"aix-ppc", true, 14},
      {"", false, -1},
      {"Unix", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id, CPatchInstallCommon::GetUpdateOSIDFromName(c.name, c.payload));
  }
}

TEST(UpdateOSMaps, UnixWindowsAndValidIds) {
  // The border lies between 5 and 6, and the test does not ask whether the id exists. An id of -1
  // becomes the largest unsigned number and therefore counts as Unix, so callers must check for -1
  // first.
  EXPECT_FALSE(CPatchInstallCommon::IsUnix(5));
  EXPECT_TRUE(CPatchInstallCommon::IsWindows(5));
  EXPECT_TRUE(CPatchInstallCommon::IsUnix(6));
  EXPECT_TRUE(CPatchInstallCommon::IsUnix(static_cast<unsigned>(-1)));
  EXPECT_FALSE(CPatchInstallCommon::IsWindows(static_cast<unsigned>(-1)));
  // Valid and supported are different questions: 2 lies within the valid range, which ends at 34,
  // but is not supported.
  EXPECT_FALSE(CPatchInstallCommon::IsValidUpdateOSId(0));
  EXPECT_FALSE(CPatchInstallCommon::IsValidUpdateOSId(35));
  EXPECT_TRUE(CPatchInstallCommon::IsValidUpdateOSId(2));
  EXPECT_TRUE(CPatchInstallCommon::IsValidUpdateOSId(34));
  EXPECT_TRUE(CPatchInstallCommon::IsOSIdSupported(16));
  EXPECT_FALSE(CPatchInstallCommon::IsOSIdSupported(2));
  EXPECT_FALSE(CPatchInstallCommon::IsOSIdSupported(-1));
  EXPECT_FALSE(CPatchInstallCommon::IsOSIdSupported(35));
}

TEST(UpdateOSMaps, FilterOutUnsupported) {
  patchtest::Host host;
  // The set is changed in place. 0, 2 and 40 go, with one log line each, and 1 and 3 stay.
  std::set<int> ids = {0, 1, 2, 3, 40};
  CPatchInstallCommon::FilterOutUnsupportedOSIds(ids);
  EXPECT_EQ((std::set<int>{1, 3}), ids);
  EXPECT_EQ(3, patchtest::CountLogLines("which is no longer supported"));
  EXPECT_EQ(1, patchtest::CountLogLines("Original input Os Ids are [0 ,1 ,2 ,3 ,40]"));
  EXPECT_EQ(1, patchtest::CountLogLines("Final Os Ids are [1 ,3]"));

  std::set<int> none;
  CPatchInstallCommon::FilterOutUnsupportedOSIds(none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(1, patchtest::CountLogLines("Original input Os Ids are []"));
  EXPECT_EQ(1, patchtest::CountLogLines("Final Os Ids are []"));
}

TEST(UpdateOSMaps, SupportedIdsAndFolders) {
  // The 99 must disappear: the result replaces the set and is not added to it.
  std::set<int> ids = {99};
  CPatchInstallCommon::GetSupportedOSIds(ids, false, false);
  EXPECT_EQ(kUnixIds, ids);
  CPatchInstallCommon::GetSupportedOSIds(ids, false, true);
  EXPECT_EQ((std::set<int>{1, 3}), ids);
  std::set<int> all = kUnixIds;
  all.insert(1);
  all.insert(3);
  // When the second argument asks for all systems, the third no longer matters.
  CPatchInstallCommon::GetSupportedOSIds(ids, true, false);
  EXPECT_EQ(all, ids);
  CPatchInstallCommon::GetSupportedOSIds(ids, true, true);
  EXPECT_EQ(all, ids);

  std::map<int, std::string> oses = {{99, "x"}};
  CPatchInstallCommon::GetAllSupportedOSesMap(oses);
  // 13 Unix ids and 2 Windows ids. The size is checked before the map is indexed, because indexing
  // would insert a missing key.
  EXPECT_EQ(15u, oses.size());
  EXPECT_EQ("WinX64", oses[3]);
  EXPECT_EQ(0u, oses.count(99));

  std::vector<std::pair<int, std::string>> names = {{0, "stale"}};
  // The Windows list uses the payload names, and the old entry is dropped.
  CPatchInstallCommon::GetBinaryFolderNames(true, names);
  EXPECT_EQ(
      (std::vector<std::pair<int, std::string>>{{1, "BinaryPayload32"}, {3, "BinaryPayload"}}),
      names);
  CPatchInstallCommon::GetBinaryFolderNames(false, names);
  std::set<int> unixFromFolders;
  int last = 0;
  for (const auto& n : names) {
    // Each id must be greater than the one before, which proves ascending order and rules out
    // duplicates in one check.
    EXPECT_GT(n.first, last);
    last = n.first;
    unixFromFolders.insert(n.first);
    EXPECT_EQ(n.second, CPatchInstallCommon::GetUpdateOSNameFromID(n.first, false));
  }
  EXPECT_EQ(kUnixIds, unixFromFolders);
}

TEST(UpdateOSMaps, FirstCallsRaceSafely) {
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the test needs no lock. The results are read after all threads have been joined.
  std::vector<int> results(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&results, i] {
      results[i] = CPatchInstallCommon::GetUpdateOSIDFromName("linux-arm64", false);
    });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(34, r);
}

TEST(UpdateOSMaps, SidesAsText) {
  nPatchDownload::tSideFolderStructMap sides;
  std::string text = "stale";
  // No sides must give an empty text, not the one passed in.
  CPatchInstallCommon::ConvertOSIdsToString(sides, text);
  EXPECT_EQ("", text);

  FullVersion v;
  v.Set(0, 11);
  v.Set(1, 80);
  v.Set(2, 32);
  // The readers may be null here because the text is made from the keys alone.
  sides[nPatchDownload::tRetrievalSide(16, v)] = nullptr;
  CPatchInstallCommon::ConvertOSIdsToString(sides, text);
  EXPECT_EQ(v.formatted_str(4) + ":linux-x8664", text);

  sides[nPatchDownload::tRetrievalSide(3, v)] = nullptr;
  CPatchInstallCommon::ConvertOSIdsToString(sides, text);
  // The order is that of the map, not of insertion: OS 3 was added last but comes first.
  EXPECT_EQ(v.formatted_str(4) + ":WinX64, " + v.formatted_str(4) + ":linux-x8664", text);
}

TEST(UpdateOSMaps, ReleaseNumbers) {
  // The two numbers are 5 apart: 16 gives 11 and 11 gives 16 again. Ids too small for that give 0,
  // not a negative number.
  EXPECT_EQ(0, CPatchInstallCommon::ConvertSimReleaseIdToReleaseNum(3));
  EXPECT_EQ(0, CPatchInstallCommon::ConvertSimReleaseIdToReleaseNum(-7));
  EXPECT_EQ(11, CPatchInstallCommon::ConvertSimReleaseIdToReleaseNum(16));
  EXPECT_EQ(16, CPatchInstallCommon::ConvertReleaseNumToSimReleaseId(11));
}

}  // namespace
