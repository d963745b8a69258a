// The delta and transfer lists computed from a baseline's send list, the
// sides of a sync request already in step, and the helpers over sync lists:
// the Mainhost's feature-release flag, package-file counts, the set orders of
// file records and compareSQLVersion.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncLists.h"
#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "platform/KWPlatformInfo.h"
#include "support/TempHostRoot.h"

namespace {

using nPatchDownload::RCSyncSide;

// One OS side of an entry. An empty vector leaves the matching file list unset rather than set and
// empty; the default for plain lets a side be written with its media alone, as in {1,
// {"m/q.cab"}}.
struct Side {
  int os;
  std::vector<std::string> media;
  std::vector<std::string> plain = {};  // loose-update files
};

// Builds one release entry as a sync request or send list carries it. Transaction 2300 and
// revision 1000 must stay equal to those in VersionOf, or lookups by VersionOf(sp) would miss what
// was computed from the entry. The folder name is independent of sp, so two entries can share a
// version and differ in folder.
UpdatePatches::FilesForRel Entry(int release, int sp, const std::string& folder,
                                 const std::vector<Side>& sides) {
  UpdatePatches::FilesForRel entry;
  entry.setReleaseId(release);
  entry.setSpFolderName(folder);
  UpdatePatches::SPVersion version;
  version.setServicePack(sp);
  version.setTransactionId(2300);
  version.setRevision(1000);
  entry.setSpVersion(version);
  // Made before the loop, so an entry with no sides still has an OS list, an empty one.
  CNObjectList* list = entry.makeOsFiles();
  for (const Side& s : sides) {
    UpdatePatches::FilesForOS os;
    os.setOsId(s.os);
    if (!s.media.empty()) {
      CNObjectList* media = os.makeMediaFiles();
      for (const std::string& p : s.media) {
        UpdatePatches::BinaryV11 file;
        // Path and name get the same text, so expectations hold whichever of the two is read.
        file.setRelativePath(p);
        file.setName(p);
        media->push_back(file);
      }
    }
    if (!s.plain.empty()) {
      CNObjectList* loose = os.makeLooseUpdateFiles();
      for (const std::string& p : s.plain) {
        UpdatePatches::File file;
        file.setName(p);
        loose->push_back(file);
      }
    }
    list->push_back(os);
  }
  return entry;
}

// Lookup key for an entry built by Entry. VF_RELEASE stays unset although Entry takes a release,
// so the lookups in these tests go by service pack, transaction and revision.
FullVersion VersionOf(int sp) {
  FullVersion v;
  v.Set(VF_SP_MAJOR, sp);
  v.Set(VF_TRANSACTION_ID, 2300);
  v.Set(VF_REVISION, 1000);
  return v;
}

// Flattens a list to text in list order, so one comparison checks paths, states, order and
// duplicates. A space follows every node, hence the trailing space in the expected strings; an
// empty list gives "".
std::string States(const std::list<fileNode>& list) {
  std::string out;
  for (const fileNode& n : list) out += n.path + "=" + std::to_string(n.state) + " ";
  return out;
}

class SyncListsTest : public ::testing::Test {
 protected:
  SyncListsTest() {
    // Job 300, client 4 and this host name are repeated as literals in Transfer, TearDown and the
    // GetDeltaList calls; change them together.
    details.m_jobId = 300;
    details.m_clientId = 4;
    details.m_remoteHostName = "rc*rc";
  }
  // The computed lists are stored under the job id, outside the fixture, so without this one
  // test's lists could be found by the next.
  void TearDown() override { ClearCachedBaselineList(300); }

  std::list<fileNode> Transfer(int sp, int os) {
    std::list<fileNode> out;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failed lookup the caller goes on to compare the list, and the OS id in the
    // message tells which side failed.
    EXPECT_TRUE(GetTransferList(4, 300, RCSyncSide("rc*rc", VersionOf(sp), os), out)) << os;
    return out;
  }

  kwtest::TempHostRoot root;
  LocalAndRemClientDetails details;
};

// In a side's transfer list, state 1 marks a file that a delta list holds and 0 one the side has
// for itself. For SP32, m/p.cab is on OS 1 and 3, so both sides show it as 1, while m/q.cab occurs
// once in that version and stays 0. m/d.cab is listed twice by OS 3 alone; that repeat is enough
// to put it in the delta list, once, with both transfer nodes marked.
TEST_F(SyncListsTest, FilesSharedBySidesOfAVersionLandInItsDeltaListOnce) {
  std::vector<UpdatePatches::FilesForRel> send = {
      Entry(16, 32, "SP32_2300_R1000",
            {{1, {"m/p.cab", "m/q.cab"}},
             {3, {"m/p.cab", "m/d.cab", "m/d.cab"}},
             {8, {"m/p.cab", "m/u.rpm"}},
             {9, {}}}),
      Entry(16, 33, "SP33_2300_R1000", {{1, {"m/q.cab"}}}),
  };
  KWUpdateCache cache(300, false);
  ASSERT_TRUE(cache.CalculateDeltaFilesList(&send, &details));
  EXPECT_EQ(States(Transfer(32, 1)), "m/p.cab=1 m/q.cab=0 ");
  EXPECT_EQ(States(Transfer(32, 3)), "m/p.cab=1 m/d.cab=1 m/d.cab=1 ");
  // Met again on a UNIX side: that family's delta list holds it, and the
  // UNIX side marks it.
  EXPECT_EQ(States(Transfer(32, 8)), "m/p.cab=1 m/u.rpm=0 ");
  // A side without files still has a stored transfer list: Transfer expects the lookup to succeed
  // and the list to be empty.
  EXPECT_EQ(States(Transfer(32, 9)), "");
  // Met again in a later version: only that version's list holds it.
  EXPECT_EQ(States(Transfer(33, 1)), "m/q.cab=1 ");

  tDeltaListHandle windows = GetDeltaList(4, VersionOf(32), 1, 300);
  ASSERT_NE(windows, nullptr);
  // The delta list's own nodes keep state 0; the mark belongs to the sides' transfer lists. OS 1
  // is used for the lookup, but m/d.cab, which came from OS 3, is here too, because both sides
  // share this list.
  EXPECT_EQ(States(*windows), "m/p.cab=0 m/d.cab=0 ");
  for (const fileNode& n : *windows) EXPECT_NE(n.lock, nullptr);
  tDeltaListHandle unixList = GetDeltaList(4, VersionOf(32), 8, 300);
  ASSERT_NE(unixList, nullptr);
  EXPECT_EQ(States(*unixList), "m/p.cab=0 ");
  EXPECT_EQ(States(*GetDeltaList(4, VersionOf(33), 1, 300)), "m/q.cab=0 ");

  // A recomputation replaces the stored lists whole.
  std::vector<UpdatePatches::FilesForRel> empty;
  // An empty send list is a success that leaves no entries, so the transfer lookup below returns
  // false, unlike the true with an empty list for OS 9 above.
  ASSERT_TRUE(cache.CalculateDeltaFilesList(&empty, &details));
  std::list<fileNode> out;
  EXPECT_FALSE(GetTransferList(4, 300, RCSyncSide("rc*rc", VersionOf(32), 1), out));
  EXPECT_EQ(GetDeltaList(4, VersionOf(32), 1, 300), nullptr);
}

// The request names five sides. In SP32, OS 1 drops out for media, OS 3 for a loose update and OS
// 8 for a deletion, which leaves OS 9; OS 1 of SP20 has no entry in either list and stays. The
// answer therefore has two entries, the first with one side.
TEST_F(SyncListsTest, ASideIsInStepOnlyWhenNoneOfItsListsHasAFileToSendOrDelete) {
  std::vector<UpdatePatches::FilesForRel> request = {
      Entry(16, 32, "SP32_2300_R1000", {{1, {}}, {3, {}}, {8, {}}, {9, {}}}),
      Entry(15, 20, "SP20_2300_R1000", {{1, {}}}),
  };
  std::vector<UpdatePatches::FilesForRel> send = {
      // OS 1 has media to send; OS 3 only loose updates (still to send).
      Entry(16, 32, "SP32_2300_R1000", {{1, {"m/a.cab"}}, {3, {}, {"LooseUpdates/u1"}}}),
      // Same release, another folder: not looked at for this request entry.
      Entry(16, 32, "SP32_OTHER", {{9, {"m/z"}}}),
  };
  std::vector<UpdatePatches::FilesForRel> del = {
      Entry(16, 32, "SP32_2300_R1000", {{8, {"m/old.cab"}}}),
  };
  UpdatePatches::KWApplianceOSInfoList appliances;
  CNObjectList* infos = appliances.makeApplianceOSInfos();
  for (int kind : {1, 2}) {
    UpdatePatches::KWApplianceOSInfo info;
    // The name carries the kind, so the check on "os1" shows which appliance survived.
    info.setOsName("os" + std::to_string(kind));
    info.setMainOSType(kind);
    infos->push_back(info);
  }
  // The details borrow this local list, so SetValidSides has to run while it is in scope.
  details.m_applianceOSList = &appliances;
  KwApplianceFilesMap applianceSend;
  UpdatePatches::ApplianceFilesInfo files;
  UpdatePatches::File f;
  f.setName("a.rpm");
  files.makeFiles()->push_back(f);
  // Kind 2 gets a file to send and kind 1 has no entry in the map, so only os1 is in step.
  applianceSend[static_cast<UpdatePatches::KWApplianceMainOSType>(2)] = files;

  KWUpdateCache cache(300, false);
  UpdatePatches::CacheSyncRsp answer;
  ASSERT_TRUE(
      cache.SetValidSides(&send, &request, &del, &applianceSend, nullptr, &details, &answer));
  ASSERT_NE(answer.getValidSides(), nullptr);
  ASSERT_EQ(answer.getValidSides()->size(), 2u);
  auto* first = answer.getValidSides()->at<UpdatePatches::FilesForRel>(0);
  ASSERT_EQ(first->getOsFiles()->size(), 1u);
  EXPECT_EQ(first->getOsFiles()->at<UpdatePatches::FilesForOS>(0)->getOsId(), 9);
  EXPECT_EQ(first->getSpFolderName(), "SP32_2300_R1000");
  EXPECT_NE(first->getSpVersion(), nullptr);
  EXPECT_EQ(answer.getValidSides()->at<UpdatePatches::FilesForRel>(1)->getReleaseId(), 15);
  ASSERT_NE(answer.getValidApplianceOSes(), nullptr);
  ASSERT_EQ(answer.getValidApplianceOSes()->getApplianceOSInfos()->size(), 1u);
  EXPECT_EQ(answer.getValidApplianceOSes()
                ->getApplianceOSInfos()
                ->at<UpdatePatches::KWApplianceOSInfo>(0)
                ->getOsName(),
            "os1");

  // Nothing in step: both fields stay unset.
  UpdatePatches::CacheSyncRsp none;
  std::vector<UpdatePatches::FilesForRel> all = {
      Entry(16, 32, "SP32_2300_R1000", {{1, {"x"}}, {3, {"x"}}, {8, {"x"}}, {9, {"x"}}}),
      Entry(15, 20, "SP20_2300_R1000", {{1, {"y"}}})};
  // Kind 2 is still in the map from above, so with this entry both appliances have something to
  // send.
  applianceSend[static_cast<UpdatePatches::KWApplianceMainOSType>(1)] = files;
  ASSERT_TRUE(cache.SetValidSides(&all, &request, &del, &applianceSend, nullptr, &details, &none));
  EXPECT_FALSE(none.isSetValidSides());
  EXPECT_FALSE(none.isSetValidApplianceOSes());
}

TEST_F(SyncListsTest, TheMainhostFeatureReleaseFlagFollowsTheRequest) {
  // Makes 16 the release that the flag lookups below match; entries of release 15 must be passed
  // over even when flagged.
  ASSERT_TRUE(kwregistry::SeedNumber("ClientInfo/2", "nReleaseId", 16));
  std::vector<UpdatePatches::FilesForRel> request = {
      Entry(15, 32, "SP32", {}), Entry(16, 31, "SP31", {}), Entry(16, 32, "SP32", {})};
  EXPECT_EQ(GetMHLevelSPFolderNameFromSyncRequest(&request), "");
  // A flag set to 0 counts the same as one that is not set.
  request[1].setMhLevelSP(0);
  EXPECT_EQ(GetMHLevelSPFolderNameFromSyncRequest(&request), "");
  request[0].setMhLevelSP(1);  // another release
  request[2].setMhLevelSP(1);
  EXPECT_EQ(GetMHLevelSPFolderNameFromSyncRequest(&request), "SP32");

  // Release and folder must both match for an entry to be flagged: entry 1 has the folder but
  // release 15, entry 3 has release 16 but folder SP31, so 0 and 2 remain.
  std::vector<UpdatePatches::FilesForRel> send = {
      Entry(16, 32, "SP32", {{1, {"LooseUpdates/a"}}}), Entry(15, 32, "SP32", {{1, {"m/p"}}}),
      Entry(16, 32, "SP32", {{3, {"m/q"}}}), Entry(16, 31, "SP31", {{1, {"m/r"}}})};
  // Package files are present already, but no entry carries the flag yet, so the answer is false.
  EXPECT_FALSE(CheckIfSyncHasMHSPLevelPackageFiles(send));
  ASSERT_TRUE(SetMHLevelSPFlagInFilesToSync(&send, "SP32"));
  EXPECT_EQ(send[0].getMhLevelSP(), 1);
  EXPECT_FALSE(send[1].isSetMhLevelSP());
  EXPECT_EQ(send[2].getMhLevelSP(), 1);
  EXPECT_FALSE(send[3].isSetMhLevelSP());
  // A LooseUpdates path among the media is no package file, so the true result below comes from
  // m/q in entry 2.
  EXPECT_FALSE(CheckIfSyncHasPackageFiles(send[0]));
  EXPECT_TRUE(CheckIfSyncHasMHSPLevelPackageFiles(send));
}

TEST(SyncListHelpersTest, CountsOrdersAndVersionTexts) {
  UpdatePatches::FilesForRel entry =
      Entry(16, 32, "SP32", {{1, {"a", "x/LooseUpdates/b", "c"}, {"LooseUpdates/plain"}}});
  auto counts =
      GetPackageAndUpdatesFileCount(*entry.getOsFiles()->at<UpdatePatches::FilesForOS>(0));
  // The packages are a and c: a LooseUpdates folder anywhere in the path takes a media file out of
  // this count, even below x.
  EXPECT_EQ(counts.first, 2u);
  EXPECT_EQ(counts.second, 1u);

  UpdatePatches::BinaryV11 a, b, c;
  a.setRelativePath("m/a");
  a.setChecksum("1");
  b.setRelativePath("m/a");
  b.setChecksum("2");
  c.setRelativePath("m/\xc3\xa9");
  // The comparator type is a plain function pointer, so the function itself must be passed in; a
  // default-constructed set would hold a null pointer and fail on insert.
  std::set<UpdatePatches::BinaryV11, decltype(&isBinaryV11LessThan)> set(&isBinaryV11LessThan);
  set.insert(a);
  set.insert(b);
  set.insert(c);
  // The order looks at the path and not the checksum, so b equals a and its insert is dropped,
  // keeping checksum "1". In c the byte 0xc3 is 195 unsigned, after 'a' at 97; as a signed char it
  // would be -61 and sort first.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->getChecksum(), "1");
  EXPECT_EQ(std::next(set.begin())->getRelativePath(), "m/\xc3\xa9");  // bytes compare unsigned
  UpdatePatches::File f1, f2;
  f1.setName("ab");
  f2.setName("abc");
  EXPECT_TRUE(isSPFileLessThan(f1, f2));
  EXPECT_FALSE(isSPFileLessThan(f2, f1));

  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Parts compare as numbers: 10 beats 9 and 23 beats 3, where text order would say the opposite,
  // and 02 equals 2. Comparison ends with the shorter text, so "1.2" equals "1.2.7" and "" equals
  // "1.0". A result of 0 thus does not mean the same version, and the function cannot serve as a
  // sort order.
  const std::vector<Case> cases = {
      {"10.0", "9.5", 1},
      {"9.5", "10.0", -1},
      {"1.2", "1.2.7", 0},
      {"1.02", "1.2", 0},
      {"15.0.40.23", "15.0.40.3", 1},
      {"", "1.0", 0},
      {"2.x", "2.0", 0},
      {"3", "3", 0},
      {" -1.5", "0.5", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareSQLVersion(c.a, c.b), c.result) << c.a << " " << c.b;
}

}  // namespace
