// Feature-release and update-pack folders of a cache: finding them and
// queueing the obsolete ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/IFolderStruct.h"
#include "support/CacheFixture.h"
#include "platform/CTqFile.h"

using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;
using nPatchDownload::tRetrievalSide;
using nPatchDownload::tRetrievalVersion;

namespace {

// The tests build cache folders on disk, let a directory walk find feature releases and update
// packs by name, and queue the old ones for deletion. Queueing fills two lists: folder paths,
// which DeleteStaleFolders removes later, and sides, each with a folder reader that the caller
// must release. This code is what the walk callbacks return when an argument is null.
const int kInvalid = static_cast<int>(0x80000008);

// Builds the version that matches a folder KWMedia/11.0.0/SP<sp>_<trans>_R<rev>; Candidate(28)
// stands for SP28_2_R1. Slots 2, 5 and 6 are the three numbers of the folder name, while slots 0
// and 1 hold the release and build, here always 11 and 80.
FullVersion Candidate(int sp, int trans = 2, int rev = 1) {
  FullVersion v;
  v.Set(0, 11);
  v.Set(1, 80);
  v.Set(2, sp);
  v.Set(5, trans);
  v.Set(6, rev);
  return v;
}

// A reader whose OS folders lie below one root: <root>/<OS name>.
class FakeReader : public KWInstallCommonUtils::IFolderStruct {
 public:
  explicit FakeReader(const std::string& root) : m_root(root) {}
  // Answers only the two folder types that these tests need: 11 for the root and 5 for the folder
  // of one OS. An empty string means that the layout has no such folder, which the caller must
  // treat differently from a folder that is absent on disk.
  std::string GetFolderPath(int type, const std::string& name, const FullVersion&, bool) override {
    if (type == 11) return m_root;
    if (type == 5 && name != "aix-ppc")
      return m_root + "/" + name;  // aix has no folder in this layout
    return "";
  }
  // The remaining methods are there because the interface requires them; they return empty
  // results.
  std::string GetFilePath(int, const std::string&, const FullVersion&, bool) override { return ""; }
  std::vector<std::string> GetFileNames(int, const std::string&, const FullVersion&,
                                        bool) override {
    return {};
  }
  std::map<std::string, std::string> GetPlaceholders() override { return {}; }

 private:
  std::string m_root;
};

TEST(servicePackNameMatch, NamesOfFeatureReleaseFolders) {
  patchtest::Host host;
  std::string media = host.Sub("KWMedia/11.0.0");
  // The first three names are good and show that letter case is ignored and that 0 is allowed.
  // Each of the others breaks the pattern in one place: a leading zero, a missing number or
  // separator, or extra characters before or after it.
  for (const char* name : {"SP32_2_R1", "sp30_2_r1", "Sp0_2_r1", "SP32_02_R1", "SP32_2_R",
                           "SP32_2_R1x", "SP032_2_R1", "SP32_2_R01", "SP32__R1", "SP32_2R1",
                           "SP_2_R1", "SP32_2_R1_", "XSP32_2_R1", "S32_2_R1", "Windows", "Unix"})
    ASSERT_TRUE(patchtest::MakeDirs(media + "/" + name));
  // The name fits, but only folders count, so 28 must not appear below.
  ASSERT_TRUE(WriteTextFile(media + "/SP28_2_R1", "a file, not a folder"));

  tRetrievalVersion walk;
  // The walk hands its second argument to the callback for each entry, and the callback adds the
  // matches to versionsFound. The context is untyped, so it must be of the type which that
  // callback expects.
  CTqError err =
      CTqDirectory::Walk(media.c_str(), &walk, 0, true, CPatchInstallCommon::servicePackNameMatch);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  std::vector<int> sps;
  for (const auto& v : walk.versionsFound) {
    sps.push_back(v.Get(2));
    EXPECT_EQ(2, v.Get(5));
    EXPECT_EQ(1, v.Get(6));
  }
  // A directory lists its entries in no fixed order, so the numbers are sorted before the
  // comparison.
  std::sort(sps.begin(), sps.end());
  EXPECT_EQ((std::vector<int>{0, 30, 32}), sps);
  EXPECT_EQ(1, patchtest::CountLogLines("Current folder [SP32_02_R1] is not an SP folder"));
}

TEST(servicePackNameMatch, PreviousAndLatestAroundTheCandidate) {
  patchtest::Host host;
  std::string media = host.Sub("KWMedia/11.0.0");
  for (const char* name : {"SP34_2_R1", "SP28_2_R1", "SP32_2_R1", "SP30_2_R1"})
    ASSERT_TRUE(patchtest::MakeDirs(media + "/" + name));
  tRetrievalVersion walk;
  // Both versions must be set before the walk: the candidate is the upper border for the previous
  // version, and the latest starts there and can only rise.
  walk.candidateVersion = Candidate(32);
  walk.latestVersion = walk.candidateVersion;
  ASSERT_FALSE(
      CTqDirectory::Walk(media.c_str(), &walk, 0, true, CPatchInstallCommon::servicePackNameMatch)
          .IsError());
  // Of 28 and 30, both below 32, the nearer one wins, whatever order the folders are found in. The
  // candidate's own folder is not its predecessor, though it is among the four versions found.
  EXPECT_EQ(30, walk.previousVersion.Get(2));
  // The folder name does not contain release and build, so they are taken over from the candidate.
  // Without them the previous version could not be turned back into a path.
  EXPECT_EQ(11, walk.previousVersion.Get(0));
  EXPECT_EQ(80, walk.previousVersion.Get(1));
  EXPECT_EQ(34, walk.latestVersion.Get(2));
  EXPECT_EQ(4u, walk.versionsFound.size());

  // No feature-release folder: previous stays empty, latest the candidate.
  tRetrievalVersion none;
  // An empty folder is not an error; callers have to recognise the empty previous version
  // themselves.
  none.candidateVersion = Candidate(32);
  none.latestVersion = none.candidateVersion;
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("empty")));
  ASSERT_FALSE(CTqDirectory::Walk(host.Sub("empty").c_str(), &none, 0, true,
                                  CPatchInstallCommon::servicePackNameMatch)
                   .IsError());
  EXPECT_EQ(FullVersion(), none.previousVersion);
  EXPECT_EQ(Candidate(32), none.latestVersion);
  EXPECT_TRUE(none.versionsFound.empty());
}

TEST(matchCUFolders, NumbersOfUpdatePackFolders) {
  patchtest::Host host;
  std::string loose = host.Sub("LooseUpdates");
  // Accepted are the letters CU in any case and a number without leading zeros, 0 itself included.
  // CU08 and CU005 are refused, so two folders cannot stand for the same pack.
  for (const char* name : {"CU0", "cu7", "CU12", "cU10", "Cu3", "CU08", "CU005", "CU", "CUx1",
                           "CU1x", "XCU1", "C1", "Config"})
    ASSERT_TRUE(patchtest::MakeDirs(loose + "/" + name));
  ASSERT_TRUE(WriteTextFile(loose + "/CU9", "file"));
  std::set<uint32_t> packs;
  ASSERT_FALSE(
      CTqDirectory::Walk(loose.c_str(), &packs, 0, true, CPatchInstallCommon::matchCUFolders)
          .IsError());
  EXPECT_EQ((std::set<uint32_t>{0, 3, 7, 10, 12}), packs);
}

TEST(WalkCallbacks, RefuseMissingInput) {
  patchtest::Host host;
  std::set<uint32_t> packs;
  tRetrievalVersion walk;
  // Both callbacks get the same calls, although packs and walk each suit only one of them. That
  // works because the null checks come before the context is used.
  for (auto cb : {CPatchInstallCommon::matchCUFolders, CPatchInstallCommon::servicePackNameMatch}) {
    EXPECT_EQ(kInvalid, cb(nullptr, "CU1", true, &packs).GetErrorCode());
    EXPECT_EQ(kInvalid, cb("/x", nullptr, true, &walk).GetErrorCode());
    EXPECT_EQ(kInvalid, cb("/x", "CU1", true, nullptr).GetErrorCode());
    EXPECT_FALSE(cb(nullptr, nullptr, false, nullptr).IsError());  // files are skipped first
  }
  // Three refused calls for each of two callbacks. The calls for files add no line, because they
  // return before the checks.
  EXPECT_EQ(6, patchtest::CountLogLines("or context is empty."));
  EXPECT_GE(patchtest::CountLogLines("At lease one input param [NULL], [CU1] or context is empty."),
            2);
}

TEST(AddAllSubOSesToDelete, QueuesSidesWhoseFoldersExist) {
  patchtest::Host host;
  std::string root = host.Sub("SP32_2_R1");
  // All three folders exist on disk, so whether aix-ppc is left out depends on the reader alone.
  for (const char* os : {"WinX64", "linux-x8664", "aix-ppc"})
    ASSERT_TRUE(patchtest::MakeDirs(root + "/" + os));
  FakeReader reader(root);
  FullVersion version = Candidate(32);
  nPatchDownload::tSideFolderStructMap sides;
  // Without a reader there is nothing to ask for folders, so the call returns false and adds no
  // side.
  EXPECT_FALSE(CPatchInstallCommon::AddAllSubOSesToDelete(version, nullptr, sides));

  ASSERT_TRUE(CPatchInstallCommon::AddAllSubOSesToDelete(version, &reader, sides));
  std::set<int> ids;
  for (const auto& s : sides) {
    ids.insert(s.first.osId);
    // All sides share the one reader that was passed in, so it must outlive the map and must not
    // be released once per side.
    EXPECT_EQ(&reader, s.second);
  }
  EXPECT_EQ((std::set<int>{3, 16}), ids);  // aix-ppc: the reader has no folder for it
  EXPECT_EQ(
      1, patchtest::CountLogLines("Cannot get sub OS binary folder of OS [aix-ppc], continuing"));

  // A second time: every side is there already.
  EXPECT_FALSE(CPatchInstallCommon::AddAllSubOSesToDelete(version, &reader, sides));
  EXPECT_EQ(2, patchtest::CountLogLines("already exists in delete list, skipping it"));
  EXPECT_EQ(2u, sides.size());
}

// Fills the version argument of the path queries. The paths expected below carry the version that
// the reader was built for, not this one.
const FullVersion kAnyLevel = FullVersion(_SPVersion(0));

// Releases every distinct reader of a side map once.
void ReleaseReaders(nPatchDownload::tSideFolderStructMap& sides) {
  // One reader may stand behind several sides, so the pointers go through a set first; releasing
  // them side by side would free the same object twice. The map is cleared afterwards because its
  // pointers are no longer valid.
  std::set<KWInstallCommonUtils::IFolderStruct*> readers;
  for (const auto& s : sides) readers.insert(s.second);
  for (auto* r : readers) DestroyFolderStructReader(r);
  sides.clear();
}

std::set<int> OsIds(const nPatchDownload::tSideFolderStructMap& sides) {
  // Sides that differ only in their version become one entry here, so this tells which systems are
  // queued, not how many sides.
  std::set<int> ids;
  for (const auto& s : sides) ids.insert(s.first.osId);
  return ids;
}

TEST(constructFSObject, LocalCacheReaderOfAVersion) {
  patchtest::Host host;
  EvDebug log;
  // The caller owns the new reader. It is built from the version and the media root and needs no
  // folders on disk: none are created in this test.
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CPatchInstallCommon::constructFSObject(Candidate(28), host.Path(), log);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(host.Sub("KWMedia/11.0.0/SP28_2_R1"), reader->GetFolderPath(11, "", kAnyLevel, false));
  // The reader puts Unix between the feature release and the OS name, a level that the fake reader
  // above does not have.
  EXPECT_EQ(host.Sub("KWMedia/11.0.0/SP28_2_R1/Unix/linux-x8664"),
            reader->GetFolderPath(5, "linux-x8664", kAnyLevel, false));
  std::map<std::string, std::string> values = reader->GetPlaceholders();
  EXPECT_EQ(host.Path(), values["MEDIAROOT"]);
  EXPECT_EQ("11", values["VERSION"]);
  EXPECT_EQ("28", values["SPMAJOR"]);

  // A media root that climbs out of its folder makes no reader.
  reader = CPatchInstallCommon::constructFSObject(Candidate(28), host.Sub("cache/../.."), log);
  EXPECT_EQ(nullptr, reader);
  EXPECT_EQ(1,
            patchtest::CountLogLines("Failed in initializing folder structure reader with error"));
}

TEST(addSPToDelete, PrunesAnOlderFeatureReleaseOfARealCache) {
  patchtest::Host host;
  kwtest::CacheFixture cache(host.Sub("cache"));
  // The old feature release holds a Windows update and a Linux update pack, and the new one a
  // Windows update only. Deleting the old one must leave every file of the new one in place.
  cache.Media(16, false, "SP28_2_R1").PackageDescription("WinPackages.xml", "<old/>");
  cache.MediaLoose(16, 3, "SP28_2_R1")
      .Update(kwtest::FixtureUpdate("winx64_FR28_1").Binary("a.dll", "old"));
  cache.MediaLoose(16, 16, "SP28_2_R1").Pack(kwtest::FixturePack("CU3"));
  cache.Media(16, false, "SP32_2_R1").PackageDescription("WinPackages.xml", "<new/>");
  kwtest::LooseArea kept = cache.MediaLoose(16, 3, "SP32_2_R1");
  kept.Update(kwtest::FixtureUpdate("winx64_FR32_1").Binary("b.dll", "new"));

  // The download job's walk: previous feature release below the candidate.
  std::string media = cache.Path("KWMedia/11.0.0");
  tRetrievalVersion walk;
  // SP32 is the version to keep, so the walk reports SP28 as the one before it.
  walk.candidateVersion = Candidate(32, 2, 1);
  walk.latestVersion = walk.candidateVersion;
  ASSERT_FALSE(
      CTqDirectory::Walk(media.c_str(), &walk, 0, true, CPatchInstallCommon::servicePackNameMatch)
          .IsError());
  ASSERT_EQ(28, walk.previousVersion.Get(2));

  EvDebug log;
  std::vector<std::string> folders;
  nPatchDownload::tSideFolderStructMap sides;
  // This call only queues; the folder is still on disk until DeleteStaleFolders runs. Its path is
  // worked out from the version, which is why the previous version needs its release number.
  ASSERT_TRUE(
      CPatchInstallCommon::addSPToDelete(walk.previousVersion, folders, sides, cache.Root(), log));
  EXPECT_EQ((std::vector<std::string>{media + "/SP28_2_R1"}), folders);
  EXPECT_EQ((std::set<int>{3, 16}), OsIds(sides));  // the OS folders that the feature release holds
  for (const auto& s : sides) EXPECT_EQ(28, s.first.version.Get(2));

  // Deleted folders are taken out of the list, so an empty list means that all of them are gone.
  EXPECT_EQ(0, CPatchInstallCommon::DeleteStaleFolders(folders));
  EXPECT_TRUE(folders.empty());
  EXPECT_FALSE(kwtest::PathExists(media + "/SP28_2_R1"));
  EXPECT_TRUE(kwtest::PathExists(kept.Path() + "/Updates/winx64_FR32_1/b.dll"));
  EXPECT_TRUE(kwtest::PathExists(media + "/SP32_2_R1/Windows/WinPackages.xml"));
  // The readers belong to the side map's user, and deleting the folders does not release them.
  ReleaseReaders(sides);
}

TEST(addSPToDelete, FeatureReleaseWithoutOSFoldersQueuesOnlyItsFolder) {
  patchtest::Host host;
  // Config is not an OS folder, so no side can be found, but the feature release is old all the
  // same and its folder must go.
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("KWMedia/11.0.0/SP30_2_R1/Config")));
  EvDebug log;
  std::vector<std::string> folders;
  nPatchDownload::tSideFolderStructMap sides;
  ASSERT_TRUE(CPatchInstallCommon::addSPToDelete(Candidate(30), folders, sides, host.Path(), log));
  EXPECT_EQ((std::vector<std::string>{host.Sub("KWMedia/11.0.0/SP30_2_R1")}), folders);
  EXPECT_TRUE(sides.empty());  // the reader was released (the leak checker would see it otherwise)
  EXPECT_EQ(
      1, patchtest::CountLogLines("The folder struct object is not used by anyone, deleting it."));

  // No reader, nothing queued: a media root that climbs out of its folder.
  folders.clear();
  EXPECT_FALSE(
      CPatchInstallCommon::addSPToDelete(Candidate(30), folders, sides, host.Sub("a/../.."), log));
  EXPECT_TRUE(folders.empty());
  EXPECT_TRUE(sides.empty());
  EXPECT_EQ(1, patchtest::CountLogLines("Failed to create folder struct object"));
}

TEST(addCUToDelete, PrunesAnUpdatePackOfARealCache) {
  patchtest::Host host;
  kwtest::CacheFixture cache(host.Sub("cache"));
  kwtest::LooseArea loose = cache.MediaLoose(16, 16, "SP32_2_R1");
  // CU3 is to be deleted. CU5 beside it and the update in the root itself are there to show that
  // the deletion takes nothing else.
  loose.Pack(kwtest::FixturePack("CU3").LooseUpdate(
      kwtest::FixtureUpdate("linux_CU3_1").Binary("a.so", "3")));
  loose.Pack(kwtest::FixturePack("CU5"));
  loose.Update(kwtest::FixtureUpdate("linux_FR32_1").Binary("b.so", "root update"));

  // The loose-updates root of the OS, as the housekeeping asks the reader for it.
  EvDebug log;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CPatchInstallCommon::constructFSObject(Candidate(32, 2, 1), cache.Root(), log);
  ASSERT_NE(nullptr, reader);
  // Type 6 asks for the folder of loose updates of one OS, in which the pack folders lie.
  std::string root = reader->GetFolderPath(6, "linux-x8664", kAnyLevel, false);
  // The reader was needed only for this path; addCUToDelete gets the cache root and provides the
  // reader for the side itself.
  reader.reset();
  ASSERT_EQ(loose.Path(), root);

  tRetrievalSide side(16, Candidate(32, 2, 1));
  // Slot 8 carries the pack number, and with 3 in it the folder queued below is CU3 in the given
  // root.
  side.version.Set(8, 3);
  std::vector<std::string> folders;
  nPatchDownload::tSideFolderStructMap sides;
  ASSERT_TRUE(CPatchInstallCommon::addCUToDelete(side, folders, sides, cache.Root(), root, log));
  // The second call also returns true. The folder list accepts the duplicate, but the map of sides
  // refuses a key that it already has, so callers that repeat a pack must expect its folder twice.
  ASSERT_TRUE(CPatchInstallCommon::addCUToDelete(side, folders, sides, cache.Root(), root, log));
  EXPECT_EQ((std::vector<std::string>{root + "/CU3", root + "/CU3"}),
            folders);  // queued again, the side once
  ASSERT_EQ(1u, sides.size());
  EXPECT_EQ(1, patchtest::CountLogLines("is already in the DB deletion list"));
  // The side's reader answers for the pack: its root is the folder queued.
  EXPECT_EQ(root + "/CU3",
            sides.begin()->second->GetFolderPath(9, "linux-x8664", kAnyLevel, false));

  // Only one of the two equal paths is passed on. The second attempt would find the folder gone
  // and count as a failure.
  std::vector<std::string> once = {folders.front()};
  EXPECT_EQ(0, CPatchInstallCommon::DeleteStaleFolders(once));
  EXPECT_FALSE(kwtest::PathExists(root + "/CU3"));
  EXPECT_TRUE(kwtest::PathExists(root + "/CU5/Config/KWUpdatePack_Cumulative.ini"));
  EXPECT_TRUE(kwtest::PathExists(root + "/Updates/linux_FR32_1/b.so"));
  ReleaseReaders(sides);
}

TEST(DeleteStaleFolders, TriesEveryFolderAndKeepsFailures) {
  patchtest::Host host;
  ASSERT_TRUE(WriteTextFile(host.Sub("a/x/f"), "f"));
  ASSERT_TRUE(WriteTextFile(host.Sub("c/f"), "f"));
  // The failing entries stand in the middle and at the end, so removing c shows that the loop goes
  // on after an error.
  std::vector<std::string> folders = {host.Sub("a"), host.Sub("missing"), host.Sub("c"), ""};
  int status = CPatchInstallCommon::DeleteStaleFolders(folders);
  EXPECT_NE(0, status);
  // What is left are the failures, in their old order, so a caller could try them again. A folder
  // that does not exist counts as a failure here, and so does an empty path.
  EXPECT_EQ((std::vector<std::string>{host.Sub("missing"), ""}), folders);
  EXPECT_FALSE(kwtest::PathExists(host.Sub("a")));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("c")));
  EXPECT_TRUE(kwtest::PathExists(host.Path()));

  std::vector<std::string> none;
  // Nothing to delete is a success.
  EXPECT_EQ(0, CPatchInstallCommon::DeleteStaleFolders(none));
}

}  // namespace
