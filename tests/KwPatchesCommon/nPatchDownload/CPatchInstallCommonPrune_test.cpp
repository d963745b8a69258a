// Feature-release and update-pack folders of a cache: finding them and
// queueing the obsolete ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KwPatchesCommon/nPatchDownload/CPatchInstallCommon.h"
#include "PatchTestUtil.h"
#include "platform/CTqFile.h"

using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;
using nPatchDownload::tRetrievalSide;
using nPatchDownload::tRetrievalVersion;

namespace {

// The code does not fit a positive int, hence the cast: as a 32-bit int it is -2147483640.
const int kInvalid = static_cast<int>(0x80000008);

// Slots 2, 5 and 6 are the three numbers of a feature-release folder name, so Candidate(32) stands
// for SP32_2_R1. Slots 0 and 1 do not appear in such a name.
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
  // Only types 11 and 5 have an answer. The empty path for aix-ppc makes AddAllSubOSesToDelete
  // pass over that OS, even when its folder is on disk.
  std::string GetFolderPath(int type, const std::string& name, const FullVersion&, bool) override {
    if (type == 11) return m_root;
    if (type == 5 && name != "aix-ppc") return m_root + "/" + name;  // aix has no folder in this layout
    return "";
  }
  std::string GetFilePath(int, const std::string&, const FullVersion&, bool) override { return ""; }
  std::vector<std::string> GetFileNames(int, const std::string&, const FullVersion&, bool) override { return {}; }
  std::map<std::string, std::string> GetPlaceholders() override { return {}; }

 private:
  std::string m_root;
};

// Two of the names count, and letter case does not matter. SP32_02_R1 holds the same numbers as
// SP32_2_R1 but is refused for its leading zero; a missing revision number or trailing text also
// rules a name out. SP28_2_R1 has a valid name but is a file.
TEST(servicePackNameMatch, NamesOfFeatureReleaseFolders) {
  patchtest::Host host;
  std::string media = host.Sub("KWMedia/11.0.0");
  for (const char* name : {"SP32_2_R1", "sp30_2_r1", "SP32_02_R1", "SP32_2_R", "SP32_2_R1x", "Windows", "Unix"})
    ASSERT_TRUE(patchtest::MakeDirs(media + "/" + name));
  ASSERT_TRUE(WriteTextFile(media + "/SP28_2_R1", "a file, not a folder"));

  tRetrievalVersion walk;
  // The walk hands its context to the callback as an untyped pointer, so the compiler cannot catch
  // a mismatch: servicePackNameMatch needs a tRetrievalVersion, matchCUFolders a set of uint32_t.
  CTqError err = CTqDirectory::Walk(media.c_str(), &walk, 0, true, CPatchInstallCommon::servicePackNameMatch);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  std::vector<int> sps;
  for (const auto& v : walk.versionsFound) {
    sps.push_back(v.Get(2));
    EXPECT_EQ(2, v.Get(5));
    EXPECT_EQ(1, v.Get(6));
  }
  // A directory walk promises no order, so the numbers are sorted before they are compared.
  std::sort(sps.begin(), sps.end());
  EXPECT_EQ((std::vector<int>{30, 32}), sps);
  EXPECT_EQ(1, patchtest::CountLogLines("Current folder [SP32_02_R1] is not an SP folder"));
}

TEST(servicePackNameMatch, PreviousAndLatestAroundTheCandidate) {
  patchtest::Host host;
  std::string media = host.Sub("KWMedia/11.0.0");
  for (const char* name : {"SP34_2_R1", "SP28_2_R1", "SP32_2_R1", "SP30_2_R1"})
    ASSERT_TRUE(patchtest::MakeDirs(media + "/" + name));
  tRetrievalVersion walk;
  walk.candidateVersion = Candidate(32);
  // Latest has to start at the candidate, since a walk that finds no folder leaves it as it was.
  // Here the folders 28, 30, 32 and 34 move it up to 34, while previous becomes 30, the nearest
  // one below 32.
  walk.latestVersion = walk.candidateVersion;
  ASSERT_FALSE(CTqDirectory::Walk(media.c_str(), &walk, 0, true, CPatchInstallCommon::servicePackNameMatch).IsError());
  EXPECT_EQ(30, walk.previousVersion.Get(2));
  // Folder names do not carry these two numbers, so the callback has to take them from the
  // versions already set in the context.
  EXPECT_EQ(11, walk.previousVersion.Get(0));
  EXPECT_EQ(80, walk.previousVersion.Get(1));
  EXPECT_EQ(34, walk.latestVersion.Get(2));
  EXPECT_EQ(4u, walk.versionsFound.size());

  // No feature-release folder: previous stays empty, latest the candidate.
  tRetrievalVersion none;
  none.candidateVersion = Candidate(32);
  none.latestVersion = none.candidateVersion;
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("empty")));
  ASSERT_FALSE(CTqDirectory::Walk(host.Sub("empty").c_str(), &none, 0, true, CPatchInstallCommon::servicePackNameMatch)
                   .IsError());
  EXPECT_EQ(FullVersion(), none.previousVersion);
  EXPECT_EQ(Candidate(32), none.latestVersion);
  EXPECT_TRUE(none.versionsFound.empty());
}

// CU0 is a real pack number, not a sign of a failed parse. CU07 adds nothing to the set, as cu7
// already gives 7, and CU9 is left out because it is a file.
TEST(matchCUFolders, NumbersOfUpdatePackFolders) {
  patchtest::Host host;
  std::string loose = host.Sub("LooseUpdates");
  for (const char* name : {"CU0", "cu7", "CU12", "CU07", "CU", "CUx1", "Config"})
    ASSERT_TRUE(patchtest::MakeDirs(loose + "/" + name));
  ASSERT_TRUE(WriteTextFile(loose + "/CU9", "file"));
  std::set<uint32_t> packs;
  ASSERT_FALSE(CTqDirectory::Walk(loose.c_str(), &packs, 0, true, CPatchInstallCommon::matchCUFolders).IsError());
  EXPECT_EQ((std::set<uint32_t>{0, 7, 12}), packs);
}

TEST(WalkCallbacks, RefuseMissingInput) {
  patchtest::Host host;
  std::set<uint32_t> packs;
  tRetrievalVersion walk;
  for (auto cb : {CPatchInstallCommon::matchCUFolders, CPatchInstallCommon::servicePackNameMatch}) {
    // Both callbacks get the set here, though servicePackNameMatch works on another type. That is
    // harmless only because the null folder is refused before the context is touched; the next
    // call relies on the same order.
    EXPECT_EQ(kInvalid, cb(nullptr, "CU1", true, &packs).GetErrorCode());
    EXPECT_EQ(kInvalid, cb("/x", nullptr, true, &walk).GetErrorCode());
    EXPECT_EQ(kInvalid, cb("/x", "CU1", true, nullptr).GetErrorCode());
    EXPECT_FALSE(cb(nullptr, nullptr, false, nullptr).IsError());  // files are skipped first
  }
  // Two callbacks with three refused calls each make six lines; the call for a file logs none.
  EXPECT_EQ(6, patchtest::CountLogLines("or context is empty."));
  EXPECT_GE(patchtest::CountLogLines("At lease one input param [NULL], [CU1] or context is empty."), 2);
}

TEST(AddAllSubOSesToDelete, QueuesSidesWhoseFoldersExist) {
  patchtest::Host host;
  std::string root = host.Sub("SP32_2_R1");
  for (const char* os : {"WinX64", "linux-x8664", "aix-ppc"}) ASSERT_TRUE(patchtest::MakeDirs(root + "/" + os));
  FakeReader reader(root);
  FullVersion version = Candidate(32);
  nPatchDownload::tSideFolderStructMap sides;
  // Without a reader nothing can be queued, and the result is false. True means that at least one
  // side was added, which is why the repeated call below also returns false.
  EXPECT_FALSE(CPatchInstallCommon::AddAllSubOSesToDelete(version, nullptr, sides));

  ASSERT_TRUE(CPatchInstallCommon::AddAllSubOSesToDelete(version, &reader, sides));
  std::set<int> ids;
  for (const auto& s : sides) {
    ids.insert(s.first.osId);
    // The map holds the caller's own reader, shared by all its sides. Here that is a stack object,
    // so it must outlive the map's use and must not be deleted through it.
    EXPECT_EQ(&reader, s.second);
  }
  EXPECT_EQ((std::set<int>{3, 16}), ids);  // aix-ppc: the reader has no folder for it
  EXPECT_EQ(1, patchtest::CountLogLines("Cannot get sub OS binary folder of OS [aix-ppc], continuing"));

  // A second time: every side is there already.
  EXPECT_FALSE(CPatchInstallCommon::AddAllSubOSesToDelete(version, &reader, sides));
  // One line for each of the two sides already queued, 3 and 16.
  EXPECT_EQ(2, patchtest::CountLogLines("already exists in delete list, skipping it"));
  EXPECT_EQ(2u, sides.size());
}

TEST(addSPToDelete, NothingQueuedWithoutAReader) {
  // Folder-structure readers are not available here: nothing is queued.
  patchtest::Host host;
  EvDebug log;
  std::vector<std::string> folders;
  nPatchDownload::tSideFolderStructMap sides;
  EXPECT_FALSE(CPatchInstallCommon::addSPToDelete(Candidate(28), folders, sides, host.Path(), log));
  tRetrievalSide side(16, Candidate(32));
  // Slot 8 holds the update-pack number, so 4 leads to the folder CU4 below the loose folder.
  side.version.Set(8, 4);
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("Loose/CU4")));
  EXPECT_FALSE(CPatchInstallCommon::addCUToDelete(side, folders, sides, host.Path(), host.Sub("Loose"), log));
  // CU4 is the sole entry, so the feature-release call before it queued no folder when it got no
  // reader.
  EXPECT_EQ((std::vector<std::string>{host.Sub("Loose/CU4")}), folders);  // queued before the reader is asked for
  EXPECT_TRUE(sides.empty());
  EXPECT_EQ(2, patchtest::CountLogLines("Failed to create folder struct object"));
}

TEST(DeleteStaleFolders, TriesEveryFolderAndKeepsFailures) {
  patchtest::Host host;
  ASSERT_TRUE(WriteTextFile(host.Sub("a/x/f"), "f"));
  ASSERT_TRUE(WriteTextFile(host.Sub("c/f"), "f"));
  std::vector<std::string> folders = {host.Sub("a"), host.Sub("missing"), host.Sub("c"), ""};
  // The list is both input and result: deleted folders leave it and failures stay in their order.
  // The missing second entry does not keep the third from being deleted, and a goes although it
  // has a subfolder with a file.
  int status = CPatchInstallCommon::DeleteStaleFolders(folders);
  EXPECT_NE(0, status);
  EXPECT_EQ((std::vector<std::string>{host.Sub("missing"), ""}), folders);
  EXPECT_FALSE(patchtest::Exists(host.Sub("a")));
  EXPECT_FALSE(patchtest::Exists(host.Sub("c")));
  EXPECT_TRUE(patchtest::Exists(host.Path()));

  std::vector<std::string> none;
  // An empty list counts as success.
  EXPECT_EQ(0, CPatchInstallCommon::DeleteStaleFolders(none));
}

}  // namespace
