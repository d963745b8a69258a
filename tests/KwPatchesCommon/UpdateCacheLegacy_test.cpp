// The legacy inventory of a software cache: building it from the update tree,
// the feature-release integrity check, the binary message record, the diff of
// two inventories and the deletion of what an inventory lists (with names
// from a received inventory kept inside the cache).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "UpdateCacheTestUtil.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"
#include "support/LinkSwapper.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

using cachetest::CacheTest;
using cachetest::CountLogLines;

namespace {

class Legacy : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    m_reader.InitCacheInfo(m_inventory);
  }
  // The cache root, reached now (as a caller holds it).
  kwfolder::Folder HeldRoot() {
    kwfolder::Folder root;
    EXPECT_TRUE(kwfolder::Reach(Root(), Root(), kwfolder::kNone, root).IsSuccess());
    return root;
  }
  KWUpdateCache m_reader{11, false};
  UpdatesAtCache m_inventory;
};

// ---------------------------------------------------------------------------
// Integrity check, manifests, prefixes

TEST_F(Legacy, IntegrityCheckRecordsTheFamilyFeatureReleases) {
  Cache().WriteFile("KWUpdates/11.0.0/WinX64/ServicePacks/SP20/servicepack.ini", "x");
  Cache().WriteFile("KWUpdates/11.0.0/Unix/ServicePacks/SP21/servicepack.ini", "x");
  Cache().WriteFile("KWUpdates/11.0.0/Windows/ServicePacks/NotSP/x", "x");  // no "SP" folder
  Cache().WriteFile("KWUpdates/9.0.0/WinX64/ServicePacks/SP9/x", "x");  // release 14: not checked
  UpdatesForVersion& rel = m_inventory.updatesForVersion[0];
  rel.needOS = {1, 3, 16};
  m_inventory.updatesForVersion[2].needOS = {3};

  EXPECT_EQ(m_reader.CheckServicePackIntegrity(HeldRoot(), m_inventory), 1);
  EXPECT_EQ(rel.updatesForOS[3].osId, 3);
  EXPECT_EQ(rel.updatesForOS[3].spVersion.servicePack, 20);
  EXPECT_TRUE(rel.updatesForOS[3].spIntact);
  EXPECT_EQ(rel.updatesForOS[1].osId, 1);
  EXPECT_EQ(rel.updatesForOS[1].spVersion.servicePack, -1);  // no feature release found
  EXPECT_EQ(rel.updatesForOS[5].osId, 5);
  EXPECT_EQ(rel.updatesForOS[16].spVersion.servicePack, 21);
  EXPECT_EQ(rel.updatesForOS[16].osId, 0);  // the UNIX slots get the version only
  EXPECT_EQ(rel.updatesForOS[17].spVersion.servicePack, -1);
  EXPECT_EQ(m_inventory.updatesForVersion[2].updatesForOS[3].osId, 0);
  EXPECT_EQ(CountLogLines("SP integrity check successful"), 1);
  EXPECT_EQ(CountLogLines("RelId 16, OSId 17 is not in the need os list"), 1);
  EXPECT_EQ(CountLogLines("There is no Feature Release for RelId 16, OSId 1."), 1);
}

TEST_F(Legacy, IntegrityCheckWithoutReleaseFolders) {
  EXPECT_EQ(m_reader.CheckServicePackIntegrity(HeldRoot(), m_inventory), 1);
  EXPECT_EQ(CountLogLines("No feature releases to check"), 1);
  EXPECT_EQ(CountLogLines("No feature releases found for integrity check"), 1);
  for (const UpdatesForVersion& rel : m_inventory.updatesForVersion)
    for (const UpdatesForOS& os : rel.updatesForOS) EXPECT_EQ(os.osId, 0);
}

// What the check makes of each level of the tree, from the cache folder to
// the feature release: a level that is missing, or is a file, is passed over
// (the release without a line, the OS with its own), a folder without "SP"
// entries names no feature release, a link to a folder inside the cache is
// followed.
TEST_F(Legacy, IntegrityCheckTakesEachLevelOfTheTreeAsItFindsIt) {
  struct Row {
    const char* what;
    int osId;                        // the OS slot's id afterwards
    int servicePack;                 // the slot's feature release afterwards
    bool found;                      // "SP integrity check successful"
    bool noReleaseLine;              // "There is no Feature Release for RelId 16, OSId 3."
    std::vector<std::string> files;  // below the cache
    bool linked;                     // the release folder is a link to "<cache>/store/11.0.0"
  };
  const std::string rel = "KWUpdates/11.0.0";
  const std::string sp = rel + "/WinX64/ServicePacks";
  const Row rows[] = {
      {"no update tree", 0, -1, false, false, {}, false},
      {"the update tree is a file", 0, -1, false, false, {"KWUpdates"}, false},
      {"the release folder is a file", 0, -1, false, false, {rel}, false},
      {"no OS folder", 3, -1, false, false, {rel + "/Windows/x"}, false},
      {"the OS folder is a file", 3, -1, false, false, {rel + "/WinX64"}, false},
      {"no ServicePacks folder", 3, -1, false, true, {rel + "/WinX64/Updates/x"}, false},
      {"ServicePacks is a file", 3, -1, false, true, {sp}, false},
      {"no SP names", 3, -1, false, true, {sp + "/NotSP/x", sp + "/sp30"}, false},
      {"the highest", 3, 20, true, false, {sp + "/SP9/x", sp + "/SP20/x", sp + "/SP3"}, false},
      {"a link inside the cache", 3, 12, true, false, {"store/" + sp.substr(10) + "/SP12/x"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(Root());
    ASSERT_EQ(0, ::mkdir(Root().c_str(), 0755));
    for (const std::string& file : row.files) Cache().WriteFile(file, "x");
    if (row.linked) {
      ASSERT_EQ(0, ::mkdir((Root() + "/KWUpdates").c_str(), 0755));
      ASSERT_EQ(0, ::symlink((Root() + "/store/11.0.0").c_str(), (Root() + "/" + rel).c_str()));
    }
    m_reader.InitCacheInfo(m_inventory);
    m_inventory.updatesForVersion[0].needOS = {3};
    const int found = CountLogLines("SP integrity check successful");
    const int none = CountLogLines("No feature releases found for integrity check");
    const int noRelease = CountLogLines("There is no Feature Release for RelId 16, OSId 3.");
    EXPECT_EQ(m_reader.CheckServicePackIntegrity(HeldRoot(), m_inventory), 1);
    const UpdatesForOS& slot = m_inventory.updatesForVersion[0].updatesForOS[3];
    EXPECT_EQ(slot.osId, row.osId);
    EXPECT_EQ(slot.spVersion.servicePack, row.servicePack);
    EXPECT_EQ(CountLogLines("SP integrity check successful") - found, row.found ? 1 : 0);
    EXPECT_EQ(CountLogLines("No feature releases found for integrity check") - none,
              row.found ? 0 : 1);
    EXPECT_EQ(CountLogLines("There is no Feature Release for RelId 16, OSId 3.") - noRelease,
              row.noReleaseLine ? 1 : 0);
  }
}

// The check reads the cache below the root its caller holds: that root
// renamed away after it was taken hold of, with a cache of another feature
// release put at its name, the check finds the held root's.
TEST_F(Legacy, IntegrityCheckReadsTheRootItIsGivenNotTheOneAtItsName) {
  Cache().WriteFile("KWUpdates/11.0.0/WinX64/ServicePacks/SP20/x", "held");
  const kwfolder::Folder held = HeldRoot();
  ASSERT_EQ(0, ::rename(Root().c_str(), (Root() + ".moved").c_str()));
  Cache().WriteFile("KWUpdates/11.0.0/WinX64/ServicePacks/SP30/x", "at the name");
  m_inventory.updatesForVersion[0].needOS = {3};
  EXPECT_EQ(m_reader.CheckServicePackIntegrity(held, m_inventory), 1);
  EXPECT_EQ(m_inventory.updatesForVersion[0].updatesForOS[3].spVersion.servicePack, 20);
  EXPECT_EQ(CountLogLines("SP integrity check successful"), 1);
}

// A folder of the tree that is a link leading out of the cache (here to a
// folder beside it, still below the host root) is not followed: its line is
// said and the feature release behind it is not counted.
TEST_F(Legacy, IntegrityCheckDoesNotFollowALinkLeadingOutOfTheCache) {
  const std::string beside = m_host.Sub("beside");
  ASSERT_TRUE(kwtest::WriteTextFile(beside + "/WinX64/ServicePacks/SP20/x", "beside"));
  Cache().WriteFile("KWUpdates/x", "x");
  ASSERT_EQ(0, ::symlink(beside.c_str(), (Root() + "/KWUpdates/11.0.0").c_str()));
  m_inventory.updatesForVersion[0].needOS = {3};
  EXPECT_EQ(m_reader.CheckServicePackIntegrity(HeldRoot(), m_inventory), 1);
  const UpdatesForOS& slot = m_inventory.updatesForVersion[0].updatesForOS[3];
  EXPECT_EQ(slot.osId, 0);
  EXPECT_EQ(slot.spVersion.servicePack, -1);
  EXPECT_EQ(CountLogLines("Refusing link [" + Root() + "/KWUpdates/11.0.0]"), 1);
  EXPECT_EQ(m_reader.GetLastRefusal().find("Refusing link [" + Root() + "/KWUpdates/11.0.0]"), 0u);
  EXPECT_EQ(CountLogLines("No feature releases found for integrity check"), 1);
}

// The manifest is read from the folder its owner holds: renamed after it
// was taken, it is read where it stands, never what now stands at its name.
TEST_F(Legacy, GrabManifestReadsTheHeldFolder) {
  Cache().WriteFile("fr/Config/Updates.txt", "held\n");
  kwfolder::Folder fr;
  ASSERT_TRUE(
      kwfolder::Reach(Cache().Path("fr"), Cache().Path("fr"), kwfolder::kNone, fr).IsSuccess());
  ASSERT_EQ(0, rename(Cache().Path("fr").c_str(), Cache().Path("fr.moved").c_str()));
  Cache().WriteFile("fr/Config/Updates.txt", "at the name\n");
  std::map<std::string, int> names;
  m_reader.GrabManifest(fr, "Config/Updates.txt", names);
  EXPECT_EQ(names, (std::map<std::string, int>{{"held", 0}}));
}

TEST_F(Legacy, GrabManifestAndPrefix) {
  Cache().WriteFile("fr/servicepack.ini", "[ServicePack]\nVersion=20\nwinx64_FR20_1\n");
  Cache().WriteFile("fr/Config/Updates.txt",
                    "winx64_FR20_1\r\nwinx64_FR20_2\r\nwinx64_FR20_1\r\n\r\n");
  std::map<std::string, int> names;
  kwfolder::Folder fr;
  ASSERT_TRUE(
      kwfolder::Reach(Cache().Path("fr"), Cache().Path("fr"), kwfolder::kNone, fr).IsSuccess());
  m_reader.GrabManifest(fr, "servicepack.ini", names);
  EXPECT_EQ(names, (std::map<std::string, int>{{"winx64_FR20_1", 0}}));
  names["winx64_FR20_1"] = 5;
  m_reader.GrabManifest(fr, "Config/Updates.txt", names);
  EXPECT_EQ(names,
            (std::map<std::string, int>{{"", 0}, {"winx64_FR20_1", 0}, {"winx64_FR20_2", 0}}));
  m_reader.GrabManifest(fr, "missing.txt", names);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(
      CountLogLines("Could not open file [" + Cache().Path("fr") + "/missing.txt] with errno [2]"),
      1);

  const std::pair<const char*, const char*> prefixes[] = {
      {"winx64_FR20_1", "winx64"}, {"noprefix", "noprefix"}, {"_lead", ""}, {"", ""}};
  for (const auto& p : prefixes) EXPECT_EQ(m_reader.GetOSPrefix(p.first), p.second) << p.first;
}

// ---------------------------------------------------------------------------
// Building, summing, testing

TEST_F(Legacy, OlderReleasesFromTheLegacyLayout) {
  Cache().LegacyServicePack(14, 3, "12", {"winx64_SP12_1", "winx64_SP12_2"});
  Cache().LegacyServicePack(14, 1, "3", {});  // a feature release without updates is not recorded
  Cache().WriteFile("KWUpdates/9.0.0/Windows/ServicePacks/SP3/Updates/Config/x", "x");
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_7"});
  Cache().WriteFile("KWUpdates/9.0.0/WinX64/Updates/Config/update.ini", "x");   // "Config" skipped
  Cache().WriteFile("KWUpdates/9.0.0/WinX64/Updates/winx64_FILE_1", "a file");  // not a folder
  Cache().WriteFile("KWUpdates/9.0.0/WinX64/Updates/short/x", "x");  // fails the name rule
  Cache().WriteFile("KWUpdates/9.0.0/WinX64/Updates/winx64_has blank_1/x",
                    "x");  // blank in the name
  Cache().LegacyUpdates(14, 16, {"linux-x8664_UPD_1"});

  CacheProp prop;
  prop.cacheRoot = Root();
  m_inventory.updatesForVersion[0].relId = 99;  // reset first
  EXPECT_TRUE(m_reader.GetAllUpadtesFromCache(prop, m_inventory, true));
  EXPECT_EQ(m_inventory.updatesForVersion[0].relId, 0);
  EXPECT_EQ(m_inventory.updatesForVersion[1].relId, 0);
  const UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
  EXPECT_EQ(rel.relId, 14);
  const UpdatesForOS& win = rel.updatesForOS[3];
  EXPECT_EQ(win.osId, 3);
  EXPECT_EQ(win.spVersion.servicePack, 12);
  std::vector<std::string> sp = win.spUpdates;
  std::sort(sp.begin(), sp.end());
  EXPECT_EQ(sp, (std::vector<std::string>{"winx64_SP12_1", "winx64_SP12_2"}));
  EXPECT_EQ(win.additionalUpdates, (std::vector<std::string>{"winx64_UPD_7"}));
  EXPECT_EQ(rel.updatesForOS[1].spVersion.servicePack, -1);
  EXPECT_TRUE(rel.updatesForOS[1].spUpdates.empty());
  EXPECT_EQ(rel.updatesForOS[0].osId, 0);
  EXPECT_EQ(rel.updatesForOS[5].osId, 0);
  EXPECT_EQ(rel.updatesForOS[16].osId, 0);  // release 14 has 14 OS slots

  // Release 15 is added by the newer builder, without a reset.
  Cache()
      .UpdateTree(15, 16)
      .FeatureRelease(
          kwtest::FixtureFeatureRelease("20").Update(kwtest::FixtureUpdate("linux-x8664_FR20_1")))
      .Update(kwtest::FixtureUpdate("linux-x8664_U_2"));
  EXPECT_TRUE(m_reader.GetAllUpdatesInCacheNew(prop, m_inventory));
  EXPECT_EQ(m_inventory.updatesForVersion[2].relId, 14);
  const UpdatesForVersion& rel15 = m_inventory.updatesForVersion[1];
  EXPECT_EQ(rel15.relId, 15);
  EXPECT_EQ(rel15.updatesForOS[16].spVersion.servicePack, 20);
  EXPECT_EQ(rel15.updatesForOS[16].spUpdates, (std::vector<std::string>{"linux-x8664_FR20_1"}));
  EXPECT_EQ(rel15.updatesForOS[16].additionalUpdates,
            (std::vector<std::string>{"linux-x8664_U_2"}));
  EXPECT_FALSE(m_reader.IsCacheEmpty(m_inventory));
}

// The feature release of a newer release is the highest its "ServicePacks"
// folder lists whole: a listing that breaks once it has read every entry
// records no feature release (nor its updates); the additional updates are
// still read.
TEST_F(Legacy, ANewerReleaseRecordsAFeatureReleaseOnlyFromAWholeListing) {
  kwtest::LooseArea area = Cache().UpdateTree(15, 16);
  area.FeatureRelease(
          kwtest::FixtureFeatureRelease("18").Update(kwtest::FixtureUpdate("linux-x8664_FR18_1")))
      .FeatureRelease(
          kwtest::FixtureFeatureRelease("20").Update(kwtest::FixtureUpdate("linux-x8664_FR20_1")))
      .Update(kwtest::FixtureUpdate("linux-x8664_U_2"));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(area.Path() + "/ServicePacks")) {
    (void)e;
    ++entries;
  }
  struct Row {
    const char* what;
    int fault;  // the errno of the break after every entry (0: none)
    int servicePack;
    std::vector<std::string> spUpdates;
  };
  const Row rows[] = {
      {"a whole listing", 0, 20, {"linux-x8664_FR20_1"}},
      {"a listing that breaks after its last entry", EIO, -1, {}},
  };
  CacheProp prop;
  prop.cacheRoot = Root();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpdatesAtCache inventory;
    m_reader.InitCacheInfo(inventory);
    kwtreetest::FailListingAfter("ServicePacks", entries, row.fault);
    const bool built = m_reader.GetAllUpdatesInCacheNew(prop, inventory);
    kwtreetest::FailListingAfter("", 0, 0);
    EXPECT_TRUE(built);
    const UpdatesForOS& os = inventory.updatesForVersion[1].updatesForOS[16];
    EXPECT_EQ(os.spVersion.servicePack, row.servicePack);
    EXPECT_EQ(os.spUpdates, row.spUpdates);
    EXPECT_EQ(os.additionalUpdates, (std::vector<std::string>{"linux-x8664_U_2"}));
  }
}

// The update list of a newer release's feature release is read below the
// root the reader holds: that root renamed away after it was taken hold of,
// with another list at its name, the names are the held root's.
TEST_F(Legacy, ANewerReleaseReadsItsUpdateListBelowTheHeldRoot) {
  const std::string list = "KWUpdates/10.0.0/WinX64/ServicePacks/SP20/Config/Updates.txt";
  Cache().WriteFile(list, "winx64_FR20_1\nwinx64_FR20_2\n");
  kwfolder::Folder root;
  ASSERT_TRUE(kwhost::ReachFromOutside(Root(), kwfolder::kNone, root).IsSuccess());
  KWUpdateCache reader(11, false, std::move(root));
  ASSERT_EQ(0, ::rename(Root().c_str(), (Root() + ".moved").c_str()));
  Cache().WriteFile(list, "winx64_FR20_9\n");
  CacheProp prop;
  prop.cacheRoot = Root();
  reader.InitCacheInfo(m_inventory);
  EXPECT_TRUE(reader.GetAllUpdatesInCacheNew(prop, m_inventory));
  const UpdatesForOS& os = m_inventory.updatesForVersion[1].updatesForOS[3];
  EXPECT_EQ(os.spVersion.servicePack, 20);
  EXPECT_EQ(os.spUpdates, (std::vector<std::string>{"winx64_FR20_1", "winx64_FR20_2"}));
}

TEST_F(Legacy, EmptinessAndSpace) {
  EXPECT_TRUE(m_reader.IsCacheEmpty(m_inventory));
  UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
  rel.relId = 14;
  rel.updatesForOS[20].spUpdates = {"x"};  // beyond the 14 slots of release 14
  EXPECT_TRUE(m_reader.IsCacheEmpty(m_inventory));
  rel.updatesForOS[13].spUpdates = {"x"};
  EXPECT_FALSE(m_reader.IsCacheEmpty(m_inventory));

  // A release of 16 or more counts a feature release number of 0 or more.
  m_reader.InitCacheInfo(m_inventory);
  m_inventory.updatesForVersion[0].relId = 16;
  EXPECT_TRUE(m_reader.IsCacheEmpty(m_inventory));
  m_inventory.updatesForVersion[0].updatesForOS[3].spVersion.servicePack = 0;
  EXPECT_FALSE(m_reader.IsCacheEmpty(m_inventory));

  uint64_t total = 99;
  m_reader.InitCacheInfo(m_inventory);
  EXPECT_TRUE(m_reader.GetSpaceNeededAtCache(m_inventory, total));
  EXPECT_EQ(total, 0u);
  INIInfoForPatch a;
  a.spaceNeeded = 100;
  INIInfoForPatch b;
  b.spaceNeeded = 23;
  rel.relId = 14;
  rel.updatesForOS[3].iniInfo = {a, b};
  rel.updatesForOS[20].iniInfo = {a};  // not counted
  m_inventory.updatesForVersion[0].relId = 16;
  m_inventory.updatesForVersion[0].updatesForOS[30].iniInfo = {a};
  EXPECT_TRUE(m_reader.GetSpaceNeededAtCache(m_inventory, total));
  EXPECT_EQ(total, 223u);
}

TEST_F(Legacy, PrintCacheInfo) {
  UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
  rel.relId = 14;
  rel.needOS = {3};
  rel.updatesForOS[3].osId = 3;
  rel.updatesForOS[3].spVersion = _SPVersion("SP12", "", 0, 0, 0);
  rel.updatesForOS[3].spUpdates = {"winx64_SP12_1"};
  rel.updatesForOS[3].spIntact = false;
  INIInfoForPatch info;
  info.name = "winx64_SP12_1";
  info.spaceNeeded = 77;
  rel.updatesForOS[3].iniInfo = {info};
  rel.updatesForOS[1].osId = 1;
  rel.updatesForOS[1].spVersion = _SPVersion("SP3", "", 0, 0, 0);  // no names: no OS block
  EXPECT_TRUE(m_reader.PrintCacheInfo(m_inventory));
  EXPECT_EQ(CountLogLines("Rel : 14 [9.0.0]"), 1);
  EXPECT_EQ(CountLogLines("NeedOsForVersion : [3]"), 1);
  EXPECT_EQ(CountLogLines("SP12 is corrupt for OS: 3 [WinX64]"), 1);
  EXPECT_EQ(CountLogLines("OS : [WinX64]  SP Number: [12]"), 1);
  EXPECT_EQ(CountLogLines("OS : [Windows]"), 0);
  EXPECT_EQ(CountLogLines("spupdate : winx64_SP12_1 [SP12]"), 1);
  EXPECT_EQ(CountLogLines("SpaceReqd: 77"), 1);
}

// ---------------------------------------------------------------------------
// The binary record

TEST_F(Legacy, RecordRoundTripCarriesOnlyTheOlderReleases) {
  UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
  rel.relId = 14;
  rel.needOS = {3, 16};
  UpdatesForOS& os = rel.updatesForOS[3];
  os.osId = 3;
  os.spVersion = _SPVersion("SP12", "", 0, 0, 0);
  os.spIntact = false;
  os.spUpdates = {"winx64_SP12_1", "winx64_SP12_2"};
  os.additionalUpdates = {"winx64_UPD_101"};
  INIInfoForPatch info;
  info.name = "winx64_UPD_101";
  info.packages = "1,2,";
  info.rebootPackages = "2,";
  info.requires = "r";
  info.obsoletes = "o";
  info.aliasName = "a";
  info.spaceNeeded = 4096;
  info.isSPUpdate = true;
  info.activeSP = "SP12";  // does not travel
  os.iniInfo = {info};
  rel.updatesForOS[4].osId = 4;
  rel.updatesForOS[4].spVersion.servicePack = 0;  // travels without a version text
  rel.updatesForOS[4].additionalUpdates = {"nw_U_1"};
  m_inventory.updatesForVersion[0].relId = 16;  // release 16 never travels
  m_inventory.updatesForVersion[0].updatesForOS[3].additionalUpdates = {"x"};

  KWSP_UpdatesAtCache record;
  memset(&record, 0, sizeof record);
  ASSERT_TRUE(m_reader.CacheStruct_Message(m_inventory, record));
  EXPECT_EQ(record.updatesForVersion[0].relId, 0);
  EXPECT_EQ(record.updatesForVersion[1].relId, 0);
  EXPECT_EQ(record.updatesForVersion[0].updatesForOS[3].additionalUpdates, nullptr);
  EXPECT_EQ(record.updatesForVersion[2].relId, 14);
  EXPECT_EQ(record.updatesForVersion[2].needOSCount, 2);
  EXPECT_STREQ(record.updatesForVersion[2].updatesForOS[3].spVersion, "12");
  EXPECT_EQ(record.updatesForVersion[2].updatesForOS[3].spIntact, 0);
  EXPECT_EQ(record.updatesForVersion[2].updatesForOS[4].spVersion, nullptr);

  UpdatesAtCache back;
  ASSERT_TRUE(m_reader.Message_CacheStruct(record, back));
  EXPECT_EQ(back.updatesForVersion[0].relId, 0);
  const UpdatesForVersion& r = back.updatesForVersion[2];
  EXPECT_EQ(r.relId, 14);
  EXPECT_EQ(r.needOS, (std::vector<int32_t>{3, 16}));
  EXPECT_EQ(r.updatesForOS[3].osId, 3);
  EXPECT_EQ(r.updatesForOS[3].spVersion.servicePack, 12);
  EXPECT_FALSE(r.updatesForOS[3].spIntact);
  EXPECT_EQ(r.updatesForOS[3].spUpdates, os.spUpdates);
  EXPECT_EQ(r.updatesForOS[3].additionalUpdates, os.additionalUpdates);
  ASSERT_EQ(r.updatesForOS[3].iniInfo.size(), 1u);
  const INIInfoForPatch& got = r.updatesForOS[3].iniInfo[0];
  EXPECT_EQ(got.name, "winx64_UPD_101");
  EXPECT_EQ(got.packages, "1,2,");
  EXPECT_EQ(got.rebootPackages, "2,");
  EXPECT_EQ(got.requires, "r");
  EXPECT_EQ(got.obsoletes, "o");
  EXPECT_EQ(got.aliasName, "a");
  EXPECT_EQ(got.spaceNeeded, 4096);
  EXPECT_TRUE(got.isSPUpdate);
  EXPECT_EQ(got.activeSP, "");
  EXPECT_TRUE(r.updatesForOS[4].spIntact);  // no version text: the reset value stays
  EXPECT_EQ(r.updatesForOS[4].spVersion.servicePack, -1);

  ASSERT_TRUE(m_reader.FreeCacheMessage(record));
  const KWSP_UpdatesForOS& freed = record.updatesForVersion[2].updatesForOS[3];
  EXPECT_EQ(freed.spIntact, 1);
  EXPECT_EQ(freed.spVersion, nullptr);
  EXPECT_EQ(freed.spUpdates, nullptr);
  EXPECT_EQ(freed.spUpdateCount, 0);
  EXPECT_EQ(freed.iniInfo, nullptr);
  EXPECT_EQ(record.updatesForVersion[2].needOS, nullptr);
  EXPECT_TRUE(m_reader.FreeCacheMessage(record));  // twice: nothing left to do
}

TEST_F(Legacy, ReceivedRecordIsReadWithinItsBounds) {
  KWSP_UpdatesAtCache record;
  memset(&record, 0, sizeof record);
  char longVersion[] =
      "12345678901234567890";  // "SP" + 20 characters does not name a feature release
  char name[] = "winx64_UPD_101";
  KWSP_UpdateName names[1];
  names[0].name = name;
  record.updatesForVersion[0].relId = 0;  // an empty slot is read as empty even with content
  record.updatesForVersion[0].updatesForOS[3].additionalUpdateCount = 1;
  record.updatesForVersion[0].updatesForOS[3].additionalUpdates = names;
  record.updatesForVersion[1].relId = 20;  // asks for 35 OS slots; 14 are there
  record.updatesForVersion[1].updatesForOS[13].osId = 13;
  record.updatesForVersion[1].updatesForOS[2].spVersion = longVersion;
  record.updatesForVersion[1].updatesForOS[2].spUpdateCount = 1;
  record.updatesForVersion[1].updatesForOS[2].spUpdates = names;
  record.updatesForVersion[1].updatesForOS[5].additionalUpdateCount = 1;
  record.updatesForVersion[1].updatesForOS[5].additionalUpdates =
      nullptr;  // a count without an array

  UpdatesAtCache inventory;
  ASSERT_TRUE(m_reader.Message_CacheStruct(record, inventory));
  EXPECT_EQ(inventory.updatesForVersion[0].relId, 0);
  EXPECT_TRUE(inventory.updatesForVersion[0].updatesForOS[3].additionalUpdates.empty());
  EXPECT_EQ(inventory.updatesForVersion[1].relId, 20);
  EXPECT_EQ(inventory.updatesForVersion[1].updatesForOS[13].osId, 13);
  EXPECT_EQ(inventory.updatesForVersion[1].updatesForOS[2].spVersion.servicePack, -1);
  EXPECT_EQ(inventory.updatesForVersion[1].updatesForOS[2].spUpdates,
            (std::vector<std::string>{"winx64_UPD_101"}));
  EXPECT_TRUE(inventory.updatesForVersion[1].updatesForOS[5].additionalUpdates.empty());
}

// ---------------------------------------------------------------------------
// Diff

struct DiffCase {
  const char* what;
  int mhSp;
  std::vector<std::string> mh;
  int clientSp;  // -2: the client lacks the release
  std::vector<std::string> client;
  bool copyUnlisted;
  bool listed;
  std::vector<std::string> expected;
  int expectedRelId;
};

TEST_F(Legacy, DiffOfFeatureReleaseUpdates) {
  const DiffCase cases[] = {
      {"one missing, last sent again",
       20,
       {"P1", "P2", "P3"},
       20,
       {"P1", "P3"},
       false,
       true,
       {"P2", "P3"},
       14},
      {"last missing", 20, {"P1", "P2", "P3"}, 20, {"P1", "P2"}, false, true, {"P3", "P2"}, 14},
      {"equal lists", 20, {"P1", "P2"}, 20, {"P1", "P2"}, false, true, {}, 0},
      {"client's last unknown", 20, {"P1"}, 20, {"P9"}, false, true, {"P1"}, 14},
      {"other feature release", 21, {"P1", "P2"}, 20, {"P1"}, false, true, {"P1", "P2"}, 14},
      {"client lacks the release", 20, {"P1", "P2"}, -2, {}, false, true, {"P1", "P2"}, 14},
      {"unlisted OS not copied", 20, {"P1"}, 20, {}, false, false, {}, 0},
      {"unlisted OS copied whole", 20, {"P1", "P2"}, 20, {"P1"}, true, false, {"P1", "P2"}, 14},
      {"listed OS with copy flag: nothing added back",
       20,
       {"P1", "P2", "P3"},
       20,
       {"P1", "P3"},
       true,
       true,
       {"P2"},
       14},
  };
  for (const DiffCase& c : cases) {
    UpdatesAtCache mh, client, need, diff;
    m_reader.InitCacheInfo(mh);
    m_reader.InitCacheInfo(client);
    m_reader.InitCacheInfo(need);
    mh.updatesForVersion[2].relId = 14;
    mh.updatesForVersion[2].updatesForOS[3].osId = 3;
    mh.updatesForVersion[2].updatesForOS[3].spVersion = _SPVersion(c.mhSp);
    mh.updatesForVersion[2].updatesForOS[3].spUpdates = c.mh;
    if (c.clientSp != -2) {
      client.updatesForVersion[1].relId = 14;  // any slot with the release
      client.updatesForVersion[1].updatesForOS[3].osId = 3;
      client.updatesForVersion[1].updatesForOS[3].spVersion = _SPVersion(c.clientSp);
      client.updatesForVersion[1].updatesForOS[3].spUpdates = c.client;
    }
    if (c.listed) need.updatesForVersion[2].needOS = {3};
    EXPECT_TRUE(m_reader.GetCacheDiff(mh, client, diff, c.copyUnlisted, need));
    EXPECT_EQ(diff.updatesForVersion[2].updatesForOS[3].spUpdates, c.expected) << c.what;
    EXPECT_EQ(diff.updatesForVersion[2].relId, c.expectedRelId) << c.what;
    EXPECT_EQ(diff.updatesForVersion[2].updatesForOS[3].osId, c.expectedRelId ? 3 : 0) << c.what;
  }
}

TEST_F(Legacy, DiffOfAdditionalUpdatesAndIgnoredSlots) {
  UpdatesAtCache mh, client, need, diff;
  m_reader.InitCacheInfo(mh);
  m_reader.InitCacheInfo(client);
  m_reader.InitCacheInfo(need);
  mh.updatesForVersion[2].relId = 14;
  mh.updatesForVersion[2].updatesForOS[1].osId = 1;
  mh.updatesForVersion[2].updatesForOS[1].additionalUpdates = {"A1", "A2", "A3"};
  mh.updatesForVersion[0].relId = 16;  // ignored
  mh.updatesForVersion[0].updatesForOS[1].osId = 1;
  mh.updatesForVersion[0].updatesForOS[1].additionalUpdates = {"X"};
  mh.updatesForVersion[2].updatesForOS[5].osId = 5;  // ignored
  mh.updatesForVersion[2].updatesForOS[5].additionalUpdates = {"X"};
  client.updatesForVersion[2].relId = 14;
  client.updatesForVersion[2].updatesForOS[1].additionalUpdates = {"A1", "A3"};
  need.updatesForVersion[2].needOS = {1, 5};
  need.updatesForVersion[0].needOS = {1};
  EXPECT_TRUE(m_reader.GetCacheDiff(mh, client, diff, false, need));
  EXPECT_EQ(diff.updatesForVersion[2].updatesForOS[1].additionalUpdates,
            (std::vector<std::string>{"A2", "A3"}));
  EXPECT_EQ(diff.updatesForVersion[0].relId, 0);
  EXPECT_TRUE(diff.updatesForVersion[2].updatesForOS[5].additionalUpdates.empty());
  EXPECT_EQ(CountLogLines("Add update [A3] to the additional updates cache diff list"), 1);
}

// ---------------------------------------------------------------------------
// Deletion

class LegacyDelete : public Legacy {
 protected:
  CacheProp Prop() {
    CacheProp prop;
    prop.cacheRoot = Root();
    return prop;
  }
  UpdatesForOS& Slot(int osId) {
    UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
    rel.relId = 14;
    rel.updatesForOS[osId].osId = osId;
    return rel.updatesForOS[osId];
  }
};

TEST_F(LegacyDelete, AdditionalUpdatesAndEmptiedFolders) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_101", "winx64_UPD_102"});
  Cache().LegacyUpdates(14, 1, {"win_UPDATE_1"});
  Slot(3).additionalUpdates = {"winx64_UPD_101", "winx64_UPD_102",
                               "winx64_UPD_10404"};  // a gone folder counts as removed
  EXPECT_TRUE(m_reader.DeleteCache(Prop(), m_inventory));
  EXPECT_FALSE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/WinX64")));
  EXPECT_TRUE(kwtest::PathExists(
      Cache().Path("KWUpdates/9.0.0/Windows/Updates/win_UPDATE_1/Config/update.ini")));
  EXPECT_EQ(CountLogLines("Successfully removed Update from cache <" +
                          Cache().Path("KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_10404") + ">"),
            1);

  Slot(1).additionalUpdates = {"win_UPDATE_1"};
  Slot(3).additionalUpdates.clear();
  EXPECT_TRUE(m_reader.DeleteCache(Prop(), m_inventory));
  EXPECT_FALSE(kwtest::PathExists(
      Cache().Path("KWUpdates/9.0.0")));  // the release folder went with its last OS
  EXPECT_TRUE(kwtest::PathExists(Cache().Path("KWUpdates")));
}

TEST_F(LegacyDelete, FeatureReleaseUpdatesOfOneUnixOsLeaveTheOthers) {
  Cache().LegacyServicePack(14, 6, "12", {"sol_SP12_101"});
  Cache().LegacyServicePack(14, 9, "12", {"linux_SP12_1"});
  Cache().WriteFile("KWUpdates/9.0.0/Unix/ServicePacks/SP12/servicepack.ini", "x");
  UpdatesForOS& os = Slot(6);
  os.spVersion = _SPVersion("SP12", "", 0, 0, 0);
  os.spUpdates = {"sol_SP12_101"};
  EXPECT_TRUE(m_reader.DeleteCache(Prop(), m_inventory));
  EXPECT_FALSE(
      kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/Unix/ServicePacks/SP12/Updates/solaris")));
  EXPECT_TRUE(kwtest::PathExists(Cache().Path(
      "KWUpdates/9.0.0/Unix/ServicePacks/SP12/Updates/linux/linux_SP12_1/Config/update.ini")));
  EXPECT_TRUE(
      kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/Unix/ServicePacks/SP12/servicepack.ini")));

  // The last UNIX OS of the feature release takes the feature release with it.
  m_reader.InitCacheInfo(m_inventory);
  UpdatesForOS& linux = Slot(9);
  linux.spVersion = _SPVersion("SP12", "", 0, 0, 0);
  linux.spUpdates = {"linux_SP12_1"};
  EXPECT_TRUE(m_reader.DeleteCache(Prop(), m_inventory));
  EXPECT_FALSE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0")));
}

TEST_F(LegacyDelete, NamesThatLeaveTheUpdateFolderAreRefused) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_101"});
  Cache().WriteFile("KWUpdates/9.0.0/WinX64/keep.txt", "keep");
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("victim/data.txt"), "precious"));
  const std::string names[] = {"..", "../../../../victim", "../keep.txt",       ".",
                               "",   "winx64_UPD_101/..",  "winx64_a/../../x_1"};
  for (const std::string& name : names) {
    m_reader.InitCacheInfo(m_inventory);
    Slot(3).additionalUpdates = {name, "winx64_UPD_101"};
    EXPECT_FALSE(m_reader.DeleteCache(Prop(), m_inventory)) << name;
    EXPECT_TRUE(kwtest::PathExists(m_host.Sub("victim/data.txt"))) << name;
    EXPECT_TRUE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/WinX64/keep.txt"))) << name;
    EXPECT_TRUE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_101")))
        << name;  // stopped before it
  }
  // A listed update that is a link pointing out of the cache is removed as
  // the link: what it points to stays.
  const std::string link = Cache().Path("KWUpdates/9.0.0/WinX64/Updates/winx64_LNK_1");
  ASSERT_EQ(symlink(m_host.Sub("victim").c_str(), link.c_str()), 0);
  m_reader.InitCacheInfo(m_inventory);
  Slot(3).additionalUpdates = {"winx64_LNK_1"};
  EXPECT_TRUE(m_reader.DeleteCache(Prop(), m_inventory));
  struct stat st;
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(kwtest::PathExists(m_host.Sub("victim/data.txt")));
}

// A folder of the cache moved elsewhere with a link left at its name, for
// the inventory of release 14 and the deletion of one of its updates. A link
// that stays inside the cache (relative text, or absolute text that begins
// with the cache's path) is followed: the inventory is the one without it,
// and the update behind it goes. One that leads out of the cache fails both:
// the line that names the link is logged and kept (GetLastRefusal), the link
// stays and nothing behind it changes.
TEST_F(LegacyDelete,
       LinksInsideTheCacheAreFollowedAndLinksLeadingOutFailTheInventoryAndTheDeletion) {
  kwtest::TempFolder outside;
  using cachetest::Lead;
  struct Row {
    std::string rel;
    Lead lead;
  };
  const std::vector<Row> rows = {{"KWUpdates", Lead::kRelative},
                                 {"KWUpdates/9.0.0", Lead::kAbsolute},
                                 {"KWUpdates/9.0.0/WinX64/Updates", Lead::kRelative},
                                 {"KWUpdates", Lead::kOut},
                                 {"KWUpdates/9.0.0/WinX64", Lead::kOut}};
  auto names = [](const UpdatesAtCache& inventory) {
    const UpdatesForOS& win = inventory.updatesForVersion[2].updatesForOS[3];
    std::vector<std::string> out = win.spUpdates;
    out.insert(out.end(), win.additionalUpdates.begin(), win.additionalUpdates.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel + (row.lead == Lead::kOut ? " leading out" : " inside"));
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside.Sub("moved"));
    m_cache.reset(new kwtest::CacheFixture(Root()));
    Cache().LegacyServicePack(14, 3, "12", {"winx64_SP12_1"});
    Cache().LegacyUpdates(14, 3, {"winx64_UPD_7", "winx64_UPD_8"});
    KWUpdateCache reader(12, false);
    UpdatesAtCache plain;
    ASSERT_TRUE(reader.GetAllUpadtesFromCache(Prop(), plain, false));
    ASSERT_EQ(names(plain),
              (std::vector<std::string>{"winx64_SP12_1", "winx64_UPD_7", "winx64_UPD_8"}));

    const std::string link = Root() + "/" + row.rel;
    const std::string moved = cachetest::PutBehindLink(Root(), row.rel, row.lead, outside.Path());
    ASSERT_FALSE(moved.empty());
    const std::map<std::string, std::string> behind = kwtest::TreePicture(moved);
    const std::string refusal = cachetest::RefusalOf(link, moved);

    KWUpdateCache linked(13, false);
    UpdatesAtCache inventory;
    const bool read = linked.GetAllUpadtesFromCache(Prop(), inventory, false);
    m_reader.InitCacheInfo(m_inventory);
    Slot(3).additionalUpdates = {"winx64_UPD_7"};
    const bool deleted = linked.DeleteCache(Prop(), m_inventory);
    EXPECT_TRUE(cachetest::IsLink(link));
    if (row.lead != Lead::kOut) {
      EXPECT_TRUE(read);
      EXPECT_EQ(names(inventory), names(plain));
      EXPECT_TRUE(deleted);
      EXPECT_FALSE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_7")));
      EXPECT_TRUE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_8")));
      EXPECT_EQ(linked.GetLastRefusal(), "");
      continue;
    }
    EXPECT_FALSE(read);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(linked.GetLastRefusal().rfind(refusal, 0), 0u) << linked.GetLastRefusal();
    EXPECT_GE(CountLogLines(refusal), 2);
    EXPECT_EQ(kwtest::TreePicture(moved), behind);
  }
}

// The failure rows of the deletion, each with its lines and false: a name
// that is no update name, an additional update and a feature-release update
// whose folder cannot be removed (a sub-folder that stays root's, the
// deletion run as another user).
TEST_F(LegacyDelete, FailureRowsKeepTheirLines) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_101"});
  Cache().LegacyServicePack(14, 6, "12", {"sol_SP12_101"});
  const std::string updates = Cache().Path("KWUpdates/9.0.0/WinX64/Updates/");
  const std::string spUpdates =
      Cache().Path("KWUpdates/9.0.0/Unix/ServicePacks/SP12/Updates/solaris/");
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "winx64_UPD_101/ro/a", "a"));
  ASSERT_TRUE(kwtest::WriteTextFile(spUpdates + "sol_SP12_101/ro/a", "a"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(::chown((updates + "winx64_UPD_101/ro").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((spUpdates + "sol_SP12_101/ro").c_str(), 0, 0), 0);
  struct Row {
    const char* what;
    std::function<void()> fill;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"not an update name",
       [&] { Slot(3).additionalUpdates = {"x"}; },
       {"Refusing to remove [" + updates + "x]: [x] is not a valid update name",
        "Failed to remove Update from cache <" + updates + "x>"}},
      {"an additional update that cannot be removed",
       [&] { Slot(3).additionalUpdates = {"winx64_UPD_101"}; },
       {"Failed to remove Update from cache <" + updates + "winx64_UPD_101>"}},
      {"a feature-release update that cannot be removed",
       [&] {
         UpdatesForOS& os = Slot(6);
         os.spVersion = _SPVersion("SP12", "", 0, 0, 0);
         os.spUpdates = {"sol_SP12_101"};
       },
       {"Failed to remove Feature Release <" + spUpdates + "sol_SP12_101>"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    m_reader.InitCacheInfo(m_inventory);
    row.fill();
    EXPECT_EQ(kwtest::RunUnprivileged([&] {
                std::string f;
                KW_CHILD_CHECK(f, !m_reader.DeleteCache(Prop(), m_inventory));
                return f;
              }),
              "");
    for (const std::string& line : row.lines) EXPECT_EQ(CountLogLines(line), 1) << line;
  }
  EXPECT_TRUE(kwtest::PathExists(updates + "winx64_UPD_101/ro/a"));
  EXPECT_TRUE(kwtest::PathExists(spUpdates + "sol_SP12_101/ro/a"));
}

TEST_F(LegacyDelete, UnknownReleaseOrOsRemovesNothing) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_101"});
  m_inventory.updatesForVersion[0].relId = 12;  // not in the release table
  m_inventory.updatesForVersion[0].updatesForOS[3].osId = 3;
  m_inventory.updatesForVersion[0].updatesForOS[3].additionalUpdates = {"winx64_UPD_101"};
  m_inventory.updatesForVersion[2].relId = 14;
  m_inventory.updatesForVersion[2].updatesForOS[7].osId = 77;  // no such OS
  m_inventory.updatesForVersion[2].updatesForOS[7].additionalUpdates = {"winx64_UPD_101"};
  EXPECT_TRUE(m_reader.DeleteCache(Prop(), m_inventory));
  EXPECT_TRUE(kwtest::PathExists(Cache().Path("KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_101")));
}

}  // namespace
