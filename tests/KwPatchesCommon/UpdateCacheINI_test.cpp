// Update description files: the line reader ("update.ini"), the stream reader
// ("<name>.ini") and the description lists of a legacy inventory, with update
// names from a received inventory kept inside the cache.
#include "UpdateCacheTestUtil.h"
#include "platform/IFolderStruct.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "support/LinkCases.h"
#include "support/LinkSwapper.h"
#include "support/OpenGate.h"

using cachetest::CacheTest;
using cachetest::CountLogLines;

namespace {

class IniFiles : public CacheTest {
 protected:
  // Writes <folder>/Config/update.ini and reads it with the line reader.
  INIInfoForPatch ReadLines(const std::string& text, int* result = nullptr) {
    const std::string folder = m_host.Sub("upd");
    EXPECT_TRUE(kwtest::WriteTextFile(folder + "/Config/update.ini", text));
    KWUpdateCache cache(7, false);
    INIInfoForPatch info;
    int r = cache.ReadUpdateINIFile(info, folder, true, false, "");
    if (result) *result = r;
    EXPECT_EQ(r, 1);
    return info;
  }
  INIInfoForPatch ReadStream(const std::string& name, const std::string& text,
                             int* result = nullptr) {
    const std::string folder = m_host.Sub("UpdateINI");
    EXPECT_TRUE(kwtest::WriteTextFile(folder + "/" + name + ".ini", text));
    KWUpdateCache cache(7, false);
    INIInfoForPatch info;
    info.name = name;
    int r = cache.ReadNewUpdateINIFile(info, folder);
    if (result) *result = r;
    return info;
  }
};

struct LineCase {
  const char* text;
  const char* field;
  const char* expected;
};

std::string Field(const INIInfoForPatch& info, const std::string& field) {
  if (field == "name") return info.name;
  if (field == "requires") return info.requires;
  if (field == "obsoletes") return info.obsoletes;
  if (field == "reboot") return info.rebootPackages;
  if (field == "alias") return info.aliasName;
  if (field == "space") return std::to_string(info.spaceNeeded);
  if (field == "jar") return std::to_string(info.hasJar);
  if (field == "transaction") return info.transactionId;
  if (field == "activeSP") return info.activeSP;
  if (field == "maxMedia") return info.maxMediaTransactionId;
  if (field == "packages") return info.packages;
  return "?";
}

TEST_F(IniFiles, LineReaderKeys) {
  const LineCase cases[] = {
      {"[NAME]=winx64_FR20_101\n", "name", "winx64_FR20_101"},
      {"NAME=a=b\n", "name", "b"},    // text after the last "="
      {"name=lower\n", "name", ""},   // the name key is compared with case
      {" NAME=blank\n", "name", ""},  // and must begin the line
      {"[SPACENEEDED]=2048\n", "space", "2048"},
      {"SpaceNeeded=abc\n", "space", "0"},
      {"SPACENEEDED=-5\n", "space", "-5"},
      {"[REQUIRES]=None\n", "requires", "None"},  // bracketed None is a value
      {"REQUIRES=None\n", "requires", ""},        // plain None leaves it
      {"REQUIRES=winx64_A_1\n", "requires", "winx64_A_1"},
      {"[REQUIRESSP]=SP20\n", "requires", ""},
      {"[OBSOLETES]=None\n", "obsoletes", "None"},
      {"OBSOLETES=None\n", "obsoletes", ""},
      {"[ALIASNAME]=Hotfix 12\n", "alias", "Hotfix 12"},
      {"REBOOTPKGS=None\n", "reboot", ""},
      {"[REBOOTPKGS]=None\n", "reboot", "None"},
      {"[HASJAR]=yes\n", "jar", "1"},
      {"[HASJAR]=No\n", "jar", "0"},
      {"[TransactionID]=4711\n", "transaction", "4711"},
      {"TransactionID=4711\n", "transaction", ""},  // only the bracketed key
      {"[ActiveSP]=SP20\n", "activeSP", "SP20"},
      {"[ActiveSP]=SP20 [ServicePackHotFix]=SP21\n", "activeSP", "SP21"},
      {"[MaxMediaTransactionID]=99\n", "maxMedia", "99"},
      {"[REQUIRES]\n", "requires", ""},  // no "=": nothing to take
      {"[NAME]=x\r\n", "name", "x"},     // carriage return removed
  };
  for (const LineCase& c : cases) {
    INIInfoForPatch info = ReadLines(c.text);
    EXPECT_EQ(Field(info, c.field), c.expected) << c.text;
  }
}

TEST_F(IniFiles, OldFormUsesThePackageTableUntilAVersionAboveEight) {
  // FileSystemTk and FileSystemAgent are keys of the package table.
  INIInfoForPatch info = ReadLines(
      "[fileSYSTEMtk]=YES\n"       // whole line, any case
      "FileSystemAgent=Yes\n"      // the plain pattern too
      "[FileSystemTk]=Yes \n"      // a trailing blank does not match
      "[VERSION]=8.5\n"            // 8 does not switch
      "[4:FileSystemAgent]=Yes\n"  // still old form: no match
      "[CUVersion]=11.0.0\n"       // a VERSION line above 8 switches
      "[1:FileSystemTk]=Yes\n"
      "[VERSION]=7\n"  // never switches back
      "[3:Alpha]=Yes\n"
      "[FileSystemTk]=Yes\n"  // no ":" in the new form
      "[REBOOTPKGS]=Alpha,Beta,FileSystemTk\n");
  EXPECT_EQ(info.packages, "FileSystemTk,FileSystemAgent,1,3,");
  EXPECT_EQ(info.rebootPackages, "3,1,");
}

TEST_F(IniFiles, VersionValuesThatDoNotSwitch) {
  const char* versions[] = {"8.5", ".9", "", "abc"};
  for (const char* v : versions) {
    INIInfoForPatch info = ReadLines(std::string("[VERSION]=") + v + "\n[3:Alpha]=Yes\n");
    EXPECT_EQ(info.packages, "") << v;
  }
  INIInfoForPatch info = ReadLines("VERSION=9\n[3:Alpha]=Yes\n");
  EXPECT_EQ(info.packages, "3,");
}

TEST_F(IniFiles, NewFormPackagesAndRebootTranslation) {
  INIInfoForPatch info =
      ReadLines("[VERSION]=11.0.0\n[3:Alpha]=Yes\n[9:Gamma]=yes\n[REBOOTPKGS]=Alpha,Beta,Gamma\n");
  EXPECT_EQ(info.packages, "3,9,");
  EXPECT_EQ(info.rebootPackages, "3,9,");

  info = ReadLines("[VERSION]=11.0.0\n[REBOOTPKGS]=Alpha,Beta\n");  // no package lines
  EXPECT_EQ(info.rebootPackages, "");
  info = ReadLines("[VERSION]=11.0.0\n[3:Alpha]=Yes\n[REBOOTPKGS]=None\n");
  EXPECT_EQ(info.rebootPackages, "None");

  // An id of no character gives a lone ","; a line that begins with ":" is ignored.
  info = ReadLines("[VERSION]=11.0.0\n[:Alpha]=Yes\n:x]=Yes\n[5:NoClose=Yes\n");
  EXPECT_EQ(info.packages, ",");
}

TEST_F(IniFiles, LongLineArrivesInPieces) {
  std::string line(10000, 'x');
  line.replace(8191, 7, "[NAME]=");  // the second piece begins with the name key
  INIInfoForPatch info = ReadLines(line + "=late\n");
  EXPECT_EQ(info.name, "late");
}

TEST_F(IniFiles, FileNamesAndMissingFile) {
  const std::string folder = m_host.Sub("pack");
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/Config/KWUpdatePack_Update.ini", "[NAME]=pack\n"));
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/other.ini", "[NAME]=other\n"));
  KWUpdateCache cache(7, false);
  INIInfoForPatch info;
  EXPECT_EQ(cache.ReadUpdateINIFile(info, folder, true, true, ""), 1);
  EXPECT_EQ(info.name, "pack");
  EXPECT_EQ(cache.ReadUpdateINIFile(info, folder, false, false, "other.ini"), 1);
  EXPECT_EQ(info.name, "other");

  INIInfoForPatch untouched;
  untouched.name = "keep";
  untouched.hasJar = 5;
  EXPECT_EQ(cache.ReadUpdateINIFile(untouched, folder, true, false, ""),
            0);  // no Config/update.ini
  EXPECT_EQ(untouched.name, "keep");
  EXPECT_EQ(untouched.hasJar, 5);
  EXPECT_EQ(CountLogLines("Failed to open update.ini file [" + folder +
                          "/Config/update.ini] with errno [2]"),
            1);
}

TEST_F(IniFiles, StreamReader) {
  int result = 0;
  INIInfoForPatch info = ReadStream(
      "winx64_FR20_101",
      "NAME=winx64_FR20_101\r\nSPACENEEDED=300\r\n[3:Alpha]=Yes\n[:Beta]=Yes\n[ActiveSP]=SP20\n"
      "[TransactionID]=5\n[REBOOTPKGS]=Alpha\n",
      &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(info.name, "winx64_FR20_101\r");  // the stream reader keeps the carriage return
  EXPECT_EQ(info.spaceNeeded, 300);
  EXPECT_EQ(info.packages, "3,");  // an id needs one character
  EXPECT_EQ(info.rebootPackages, "3,");
  EXPECT_EQ(info.activeSP, "");  // not keys of the stream reader
  EXPECT_EQ(info.transactionId, "");
}

// A reader that holds its cache root reads below the root it holds: the
// root renamed away after the hold and another folder put at its name, the
// file read is the held root's, nothing of the one at the name; a reader that
// holds none reads the folder it is named.
TEST_F(IniFiles, StreamReaderReadsBelowTheRootItsReaderHolds) {
  const std::string root = m_host.Sub("cache");
  const std::string folder = root + "/KWUpdates/UpdateINI";
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/winx64_FR20_7.ini", "[ALIASNAME]=held\n"));
  KWUpdateCache cache(7, false);
  ASSERT_TRUE(cache.TakeHoldOfCacheRoot(root).IsSuccess());
  ASSERT_EQ(::rename(root.c_str(), m_host.Sub("cache-moved").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/winx64_FR20_7.ini", "[ALIASNAME]=at the name\n"));
  INIInfoForPatch info;
  info.name = "winx64_FR20_7";
  EXPECT_EQ(cache.ReadNewUpdateINIFile(info, folder), 1);
  EXPECT_EQ(info.aliasName, "held");

  KWUpdateCache unheld(7, false);
  INIInfoForPatch named;
  named.name = "winx64_FR20_7";
  EXPECT_EQ(unheld.ReadNewUpdateINIFile(named, folder), 1);
  EXPECT_EQ(named.aliasName, "at the name");
  EXPECT_FALSE(unheld.HoldsCacheRoot());
}

TEST_F(IniFiles, StreamReaderMissingFileIsQuietWhenReducedUpdatesAreAllowed) {
  KWUpdateCache cache(7, false);
  INIInfoForPatch info;
  info.name = "winx64_FR20_404";
  EXPECT_EQ(cache.ReadNewUpdateINIFile(info, m_host.Sub("none")), 0);
  EXPECT_EQ(CountLogLines("Failed to open update.ini file [" + m_host.Sub("none") +
                          "/winx64_FR20_404.ini]"),
            1);
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAllowReducedUpdates", 1));
  EXPECT_EQ(cache.ReadNewUpdateINIFile(info, m_host.Sub("none")), 0);
  EXPECT_EQ(CountLogLines("Failed to open update.ini file [" + m_host.Sub("none") +
                          "/winx64_FR20_404.ini]"),
            1);

  info.name = "../escape";  // the name is the file's name: one component
  EXPECT_EQ(cache.ReadNewUpdateINIFile(info, m_host.Sub("none")), 0);
}

// ---------------------------------------------------------------------------
// Description lists of an inventory

class IniInventory : public CacheTest {
 protected:
  UpdatesAtCache m_inventory;
  void SetUp() override {
    CacheTest::SetUp();
    KWUpdateCache(0, false).InitCacheInfo(m_inventory);
  }
};

TEST_F(IniInventory, OlderReleasesReadConfigUpdateIni) {
  // Release 14 (slot 2 of the table 16, 15, 14): feature release and additional updates.
  Cache().LegacyServicePack(14, 3, "12", {"winx64_SP12_1"});
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2"});
  Cache().LegacyUpdates(14, 16, {"linux-x8664_UPD_3"});
  UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
  rel.relId = 14;
  rel.updatesForOS[3].osId = 3;
  rel.updatesForOS[3].spVersion = _SPVersion("SP12", "", 0, 0, 0);
  rel.updatesForOS[3].spUpdates = {"winx64_SP12_1", "winx64_SP12_9"};  // the second has no folder
  rel.updatesForOS[3].additionalUpdates = {"winx64_UPD_2"};
  rel.updatesForOS[16].osId = 16;  // beyond the 14 OS slots of release 14
  rel.updatesForOS[16].additionalUpdates = {"linux-x8664_UPD_3"};
  // Slot 1 (release 15) is not read by this reader.
  m_inventory.updatesForVersion[1].relId = 15;
  m_inventory.updatesForVersion[1].updatesForOS[3].osId = 3;
  m_inventory.updatesForVersion[1].updatesForOS[3].additionalUpdates = {"winx64_UPD_2"};

  KWUpdateCache cache(9, false);
  EXPECT_EQ(cache.GetINIInfo(&m_inventory, Root()), 1);
  const std::vector<INIInfoForPatch>& infos = rel.updatesForOS[3].iniInfo;
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].name, "winx64_SP12_1");
  EXPECT_TRUE(infos[0].isSPUpdate);
  EXPECT_EQ(infos[0].spaceNeeded, 1024);
  EXPECT_EQ(infos[1].name, "winx64_UPD_2");
  EXPECT_FALSE(infos[1].isSPUpdate);
  EXPECT_TRUE(rel.updatesForOS[16].iniInfo.empty());
  EXPECT_TRUE(m_inventory.updatesForVersion[1].updatesForOS[3].iniInfo.empty());
}

TEST_F(IniInventory, NamesFromAnInventoryStayInsideTheCache) {
  // A description outside the cache that a crafted name would reach.
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("outside/Config/update.ini"), "[NAME]=outside\n"));
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2"});
  const std::string escapes[] = {"../../../../../outside", "..", ".",
                                 "winx64_a/b_c",           "",   "winx64_UPD_2/../../x"};
  for (const std::string& name : escapes) {
    KWUpdateCache(0, false).InitCacheInfo(m_inventory);
    UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
    rel.relId = 14;
    rel.updatesForOS[3].osId = 3;
    rel.updatesForOS[3].additionalUpdates = {name, "winx64_UPD_2"};
    KWUpdateCache cache(9, false);
    EXPECT_EQ(cache.GetINIInfo(&m_inventory, Root()), 1);
    ASSERT_EQ(rel.updatesForOS[3].iniInfo.size(), 1u) << name;
    EXPECT_EQ(rel.updatesForOS[3].iniInfo[0].name, "winx64_UPD_2");
  }
}

TEST_F(IniInventory, Release15ReadsUpdateIniFolderAndStopsAtAMissingDescription) {
  Cache().UpdateTree(15, 3).FeatureRelease(kwtest::FixtureFeatureRelease("20").Update(
      kwtest::FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A")));
  Cache().UpdateTree(15, 3).Update(kwtest::FixtureUpdate("winx64_UPD_102").Binary("b.dll", "B"));
  UpdatesForVersion& rel = m_inventory.updatesForVersion[1];
  rel.relId = 15;
  UpdatesForOS& os = rel.updatesForOS[3];
  os.osId = 3;
  os.spVersion = _SPVersion("SP20", "", 0, 0, 0);
  os.spUpdates = {"winx64_FR20_1"};
  os.additionalUpdates = {"winx64_UPD_102"};

  KWUpdateCache cache(9, false);
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), 1);
  ASSERT_EQ(os.iniInfo.size(), 2u);
  EXPECT_EQ(os.iniInfo[0].name, "winx64_FR20_1");
  EXPECT_TRUE(os.iniInfo[0].isSPUpdate);
  EXPECT_EQ(os.iniInfo[1].name, "winx64_UPD_102");

  // A missing feature-release description fails unless reduced updates are allowed.
  os.iniInfo.clear();
  os.spUpdates = {"winx64_FR20_9", "winx64_FR20_1"};
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), 0);
  EXPECT_TRUE(os.iniInfo.empty());
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAllowReducedUpdates", 1));
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), 1);
  EXPECT_EQ(os.iniInfo.size(), 2u);

  // A missing additional description fails whatever the setting.
  os.iniInfo.clear();
  os.additionalUpdates = {"winx64_UPD_102", "winx64_UPD_109"};
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), 0);
  EXPECT_EQ(os.iniInfo.size(), 2u);  // those read before stay

  // A name that would leave the cache is not read, and counts as unreadable.
  os.iniInfo.clear();
  os.additionalUpdates = {"../../x"};
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), 0);
}

typedef std::vector<std::string> Names;

// The rows of the release-15 reader that stop or skip an update: each row an
// inventory slot with its lists, the reduced-updates setting, the answer, the
// descriptions read (in order), the lines the row must write once and those
// it must not write.
struct Release15Row {
  const char* what;
  int slot;     // of the release table 16, 15, 14
  int relId;    // the release the inventory names there
  int osId;     // slot and OS id alike
  Names sp;     // feature-release updates
  Names added;  // additional updates
  bool reduced;
  int answer;
  Names read;
  Names said;
  Names unsaid;
};

const Release15Row kRelease15Rows[] = {
    {"missing feature-release description",
     1,
     15,
     3,
     {"winx64_FR20_9"},
     {},
     false,
     0,
     {},
     {"Reading SP update.ini files for release [15] and os type [3] returned error"},
     {}},
    {"missing feature-release description, reduced updates allowed",
     1,
     15,
     3,
     {"winx64_FR20_9", "winx64_FR20_1"},
     {},
     true,
     1,
     {"winx64_FR20_1"},
     {"Adding SP patchinfo with patchName [winx64_FR20_1]"},
     {"Reading SP update.ini files"}},
    {"feature-release name that is no update name",
     1,
     15,
     3,
     {"../winx64_FR20_1"},
     {},
     false,
     0,
     {},
     {"Refusing update name [../winx64_FR20_1]: not a valid update name",
      "Reading SP update.ini files for release [15] and os type [3] returned error"},
     {}},
    {"feature release of an OS that has no update folder",
     1,
     15,
     5,
     {"winx64_FR20_1"},
     {},
     false,
     0,
     {},
     {"Reading SP update.ini files for release [15] and os type [5] returned error"},
     {}},
    {"additional update of an OS that has no update folder",
     1,
     15,
     5,
     {},
     {"winx64_UPD_102"},
     true,
     0,
     {},
     {"Reading additional update.ini files for release [15] and os type [5] returned error"},
     {}},
    {"missing additional description, reduced updates allowed",
     1,
     15,
     3,
     {},
     {"winx64_UPD_102", "winx64_UPD_109"},
     true,
     0,
     {"winx64_UPD_102"},
     {"Adding patchinfo with patchName [winx64_UPD_102]",
      "Reading additional update.ini files for release [15] and os type [3] returned error"},
     {}},
    {"both lists empty",
     1,
     15,
     3,
     {},
     {},
     false,
     1,
     {},
     {"Both AddUpdates and SPUpdates are emtpy for Rel Id [15], OS Id [3], continuing"},
     {"Reading"}},
    {"an older release in the release-15 slot: its additional updates",
     1,
     14,
     3,
     {},
     {"winx64_UPD_2"},
     false,
     1,
     {"winx64_UPD_2"},
     {"Adding patchinfo with patchName [winx64_UPD_2]"},
     {"Reading"}},
    // A UNIX OS's updates of an older release lie in the shared UNIX folder.
    {"an older release in the release-15 slot: a UNIX OS's additional updates",
     1,
     14,
     16,
     {},
     {"linux-x8664_UPD_3"},
     false,
     1,
     {"linux-x8664_UPD_3"},
     {"Adding patchinfo with patchName [linux-x8664_UPD_3]"},
     {"Reading"}},
    {"a media release in the release-15 slot: its loose updates",
     1,
     16,
     3,
     {},
     {"winx64_LU_101"},
     false,
     1,
     {"winx64_LU_101"},
     {"Adding patchinfo with patchName [winx64_LU_101]"},
     {"Reading"}},
    {"the other slots are not read",
     2,
     14,
     3,
     {"winx64_SP12_404"},
     {"winx64_UPD_404"},
     false,
     1,
     {},
     {},
     {"Reading", "Start to find update.ini"}},
    {"the other slots are not read: release 16",
     0,
     16,
     3,
     {"winx64_FR20_404"},
     {"winx64_LU_404"},
     false,
     1,
     {},
     {},
     {"Reading", "Start to find update.ini"}},
};

TEST_F(IniInventory, Release15RowsThatStopOrSkipAnUpdate) {
  Cache().UpdateTree(15, 3).FeatureRelease(kwtest::FixtureFeatureRelease("20").Update(
      kwtest::FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A")));
  Cache().UpdateTree(15, 3).Update(kwtest::FixtureUpdate("winx64_UPD_102").Binary("b.dll", "B"));
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2"});
  Cache().LegacyUpdates(14, 16, {"linux-x8664_UPD_3"});
  Cache().MediaLoose(16, 3).Update(kwtest::FixtureUpdate("winx64_LU_101").Binary("c.dll", "C"));
  for (const Release15Row& row : kRelease15Rows) {
    SCOPED_TRACE(row.what);
    KWUpdateCache(0, false).InitCacheInfo(m_inventory);
    UpdatesForVersion& rel = m_inventory.updatesForVersion[row.slot];
    rel.relId = row.relId;
    UpdatesForOS& os = rel.updatesForOS[row.osId];
    os.osId = row.osId;
    os.spVersion = _SPVersion("SP20", "", 0, 0, 0);
    os.spUpdates = row.sp;
    os.additionalUpdates = row.added;
    ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAllowReducedUpdates", row.reduced ? 1 : 0));
    std::vector<int> before;
    for (const std::string& line : row.said) before.push_back(CountLogLines(line));
    for (const std::string& line : row.unsaid) before.push_back(CountLogLines(line));

    KWUpdateCache cache(9, false);
    EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), row.answer);
    Names read;
    for (const INIInfoForPatch& info : os.iniInfo) read.push_back(info.name);
    EXPECT_EQ(read, row.read);
    size_t at = 0;
    for (const std::string& line : row.said)
      EXPECT_EQ(CountLogLines(line), before[at++] + 1) << line;
    for (const std::string& line : row.unsaid) EXPECT_EQ(CountLogLines(line), before[at++]) << line;
  }
  EXPECT_EQ(KWUpdateCache(9, false).GetINIInfoNew(nullptr, Root(), nullptr), 1);
}

// A media release's additional updates lie where the folder-structure reader
// the caller gives says (here the single-level layout of a local cache whose
// media root is a folder below the cache), not in the cache's own loose-update
// folder; without a reader they are looked for in the latter.
TEST_F(IniInventory, MediaReleaseUpdatesAreLookedForWhereTheReaderSays) {
  const std::string updates =
      Root() + "/Other/KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates/Updates";
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "/winx64_LU_707/Config/update.ini",
                                    "[ALIASNAME]=from the reader's folder\n"));
  UpdatePatches::CacheHierarchy layout;
  ASSERT_EQ(XMLDecoder::unSerialize(
                layout, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(false)),
            0);
  int status = -1;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader = CreateFolderStructReader(
      nullptr, &layout, {{"MEDIAROOT", Root() + "/Other"}, {"VERSION", "11"}},
      FullVersion(_SPVersion(0)), "/", status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(reader, nullptr);

  UpdatesForVersion& rel = m_inventory.updatesForVersion[1];
  rel.relId = 16;
  UpdatesForOS& os = rel.updatesForOS[3];
  os.osId = 3;
  os.additionalUpdates = {"winx64_LU_707"};
  KWUpdateCache cache(9, false);
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), nullptr), 0);
  EXPECT_TRUE(os.iniInfo.empty());
  EXPECT_EQ(cache.GetINIInfoNew(&m_inventory, Root(), reader.get()), 1);
  ASSERT_EQ(os.iniInfo.size(), 1u);
  EXPECT_EQ(os.iniInfo[0].name, "winx64_LU_707");
  EXPECT_FALSE(os.iniInfo[0].isSPUpdate);
  EXPECT_EQ(os.iniInfo[0].aliasName, "from the reader's folder");
  EXPECT_EQ(CountLogLines("Updates path is [" + updates + "]"), 1);
}

// Each update folder of an inventory is turned once, at its gate, and its
// description is read from the root that turning held: the cache renamed
// away right after the gate took hold of it, and another cache put at its
// name whose descriptions say otherwise, leave the read on the description
// the gate checked. One row per list and reader (releases below 15 and
// release 15, feature-release and additional updates).
TEST_F(IniInventory, DescriptionsAreReadBelowTheRootTheGateHeld) {
  Cache().LegacyServicePack(14, 3, "12", {"winx64_SP12_1"});
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2"});
  Cache().UpdateTree(15, 3).FeatureRelease(kwtest::FixtureFeatureRelease("20").Update(
      kwtest::FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A")));
  Cache().UpdateTree(15, 3).Update(kwtest::FixtureUpdate("winx64_UPD_102").Binary("b.dll", "B"));
  // Every description of the cache says "held".
  for (const auto& entry : kwtest::TreePicture(Root())) {
    if (entry.first.size() > 4 && entry.first.compare(entry.first.size() - 4, 4, ".ini") == 0) {
      ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + entry.first, "[ALIASNAME]=held\n"));
    }
  }
  const std::string away = Root() + ".away";
  // The same cache at the name, each description saying otherwise.
  auto replaceAtTheName = [&] {
    ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
    for (const auto& entry : kwtest::TreePicture(away)) {
      if (entry.second == "<folder>") continue;
      const bool description =
          entry.first.size() > 4 && entry.first.compare(entry.first.size() - 4, 4, ".ini") == 0;
      ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + entry.first,
                                        description ? "[ALIASNAME]=at the name\n" : entry.second));
    }
  };
  const struct {
    int release;
    bool featureRelease;
    const char* name;
    const char* gated;  // the last component of the path the gate turns
  } rows[] = {
      {14, true, "winx64_SP12_1", "winx64_SP12_1"},
      {14, false, "winx64_UPD_2", "winx64_UPD_2"},
      {15, true, "winx64_FR20_1", "winx64_FR20_1.ini"},
      {15, false, "winx64_UPD_102", "winx64_UPD_102"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KWUpdateCache(0, false).InitCacheInfo(m_inventory);
    UpdatesForVersion& rel = m_inventory.updatesForVersion[row.release == 14 ? 2 : 1];
    rel.relId = row.release;
    UpdatesForOS& os = rel.updatesForOS[3];
    os.osId = 3;
    os.spVersion = _SPVersion(row.release == 14 ? "SP12" : "SP20", "", 0, 0, 0);
    (row.featureRelease ? os.spUpdates : os.additionalUpdates) = {row.name};
    KWUpdateCache cache(9, false);
    int read = 0;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] {
          read = row.release == 14 ? cache.GetINIInfo(&m_inventory, Root())
                                   : cache.GetINIInfoNew(&m_inventory, Root(), nullptr);
        },
        row.gated, 0, replaceAtTheName, &gated));
    EXPECT_EQ(gated, 1);
    EXPECT_EQ(read, 1);
    ASSERT_EQ(os.iniInfo.size(), 1u);
    EXPECT_EQ(os.iniInfo[0].name, row.name);
    EXPECT_EQ(os.iniInfo[0].aliasName, "held");
    kwtest::RemoveTree(Root());
    ASSERT_EQ(::rename(away.c_str(), Root().c_str()), 0);
  }
}

// A description is read inside the cache the inventory names: an update's
// "Config" folder that is a link leading out of the cache is refused with its
// line and the update left out; one that stays inside the cache is followed.
TEST_F(IniInventory, DescriptionsBehindALinkAreReadOnlyInsideTheCache) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2", "winx64_UPD_3"});
  std::string updates;
  for (const auto& entry : kwtest::TreePicture(Root())) {
    const std::string tail = "/winx64_UPD_2/Config/update.ini";
    if (entry.first.size() > tail.size() &&
        entry.first.compare(entry.first.size() - tail.size(), tail.size(), tail) == 0)
      updates = Root() + "/" + entry.first.substr(0, entry.first.size() - tail.size());
  }
  ASSERT_FALSE(updates.empty());
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/Config/update.ini", "[ALIASNAME]=outside\n"));
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/shared/Config/update.ini", "[ALIASNAME]=inside\n"));
  kwtest::RemoveTree(updates + "/winx64_UPD_2/Config");
  kwtest::RemoveTree(updates + "/winx64_UPD_3/Config");
  ASSERT_EQ(::symlink((outside + "/Config").c_str(), (updates + "/winx64_UPD_2/Config").c_str()),
            0);
  ASSERT_EQ(
      ::symlink((Root() + "/shared/Config").c_str(), (updates + "/winx64_UPD_3/Config").c_str()),
      0);
  UpdatesForVersion& rel = m_inventory.updatesForVersion[2];
  rel.relId = 14;
  rel.updatesForOS[3].osId = 3;
  rel.updatesForOS[3].additionalUpdates = {"winx64_UPD_2", "winx64_UPD_3"};
  KWUpdateCache cache(9, false);
  EXPECT_EQ(cache.GetINIInfo(&m_inventory, Root()), 1);
  const std::vector<INIInfoForPatch>& infos = rel.updatesForOS[3].iniInfo;
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].name, "winx64_UPD_3");
  EXPECT_EQ(infos[0].aliasName, "inside");
  EXPECT_EQ(CountLogLines("leads out of [" + Root() + "]"), 1);
  EXPECT_EQ(
      CountLogLines("Failed to open update.ini file [" + updates +
                    "/winx64_UPD_2/Config/update.ini] with errno [" + std::to_string(EXDEV) + "]"),
      1);
}

// Where the entry whose path ends with "/<tail>" lies below root (its path
// below root, tail taken off); "" when there is none.
std::string WhereBelow(const std::string& root, const std::string& tail) {
  for (const auto& entry : kwtest::TreePicture(root)) {
    const std::string& path = entry.first;
    if (path.size() > tail.size() + 1 &&
        path.compare(path.size() - tail.size() - 1, tail.size() + 1, "/" + tail) == 0)
      return path.substr(0, path.size() - tail.size() - 1);
  }
  return std::string();
}

// The cache at root renamed away to away, and the same tree made at its name
// with every description saying "at the name".
void ReplaceAtTheName(const std::string& root, const std::string& away) {
  ASSERT_EQ(::rename(root.c_str(), away.c_str()), 0);
  for (const auto& entry : kwtest::TreePicture(away)) {
    if (entry.second == "<folder>") continue;
    const bool description =
        entry.first.size() > 4 && entry.first.compare(entry.first.size() - 4, 4, ".ini") == 0;
    ASSERT_TRUE(kwtest::WriteTextFile(root + "/" + entry.first,
                                      description ? "[ALIASNAME]=at the name\n" : entry.second));
  }
}

// A folder-structure reader of the single-level layout of a local cache whose
// media root is mediaRoot.
std::unique_ptr<KWInstallCommonUtils::IFolderStruct> MediaReader(const std::string& mediaRoot) {
  UpdatePatches::CacheHierarchy layout;
  EXPECT_EQ(XMLDecoder::unSerialize(
                layout, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(false)),
            0);
  int status = -1;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CreateFolderStructReader(nullptr, &layout, {{"MEDIAROOT", mediaRoot}, {"VERSION", "11"}},
                               FullVersion(_SPVersion(0)), "/", status);
  EXPECT_EQ(status, 0);
  return reader;
}

// The media release's updates of OS 3 where MediaReader(<root>/Other) says.
const char kReaderUpdates[] = "Other/KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates/Updates";

// One inventory read of the rows below: the release slot and the release it
// names there, the lists of OS 3, and whether the media reader is given.
struct InventoryRead {
  int slot;
  int relId;
  Names sp;
  Names added;
  bool withReader;
};

// Fills the inventory with the read's lists for OS 3 and runs the reader
// that reads it (GetINIInfo for a release below 15, else GetINIInfoNew).
int RunRead(KWUpdateCache& cache, UpdatesAtCache& inventory, const InventoryRead& read,
            const std::string& root, KWInstallCommonUtils::IFolderStruct* reader) {
  KWUpdateCache(0, false).InitCacheInfo(inventory);
  UpdatesForVersion& rel = inventory.updatesForVersion[read.slot];
  rel.relId = read.relId;
  UpdatesForOS& os = rel.updatesForOS[3];
  os.osId = 3;
  os.spVersion = _SPVersion(read.relId == 14 ? "SP12" : "SP20", "", 0, 0, 0);
  os.spUpdates = read.sp;
  os.additionalUpdates = read.added;
  if (read.relId == 14) return cache.GetINIInfo(&inventory, root);
  return cache.GetINIInfoNew(&inventory, root, read.withReader ? reader : nullptr);
}

// Every update of one inventory read is read below the cache root held once
// for the whole read, never below its name again: the cache renamed away
// right after the first update's folder was turned (its last component the
// gate), and another put at its name whose descriptions say otherwise,
// leave every later update on the held cache; a reader that holds its root,
// given the root by its name once it was renamed away, reads the root it
// holds. A row per reader and list (releases below 15, release 15, a media
// release's updates where the caller's folder-structure reader says).
TEST_F(IniInventory, EveryUpdateOfOneReadIsReadBelowTheRootHeldForIt) {
  Cache().LegacyServicePack(14, 3, "12", {"winx64_SP12_1", "winx64_SP12_2"});
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2", "winx64_UPD_3"});
  Cache().UpdateTree(15, 3).FeatureRelease(
      kwtest::FixtureFeatureRelease("20")
          .Update(kwtest::FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A"))
          .Update(kwtest::FixtureUpdate("winx64_FR20_2").Binary("b.dll", "B")));
  Cache().UpdateTree(15, 3).Update(kwtest::FixtureUpdate("winx64_UPD_102").Binary("c.dll", "C"));
  Cache().UpdateTree(15, 3).Update(kwtest::FixtureUpdate("winx64_UPD_103").Binary("d.dll", "D"));
  for (const char* name : {"winx64_LU_707", "winx64_LU_708"})
    ASSERT_TRUE(kwtest::WriteTextFile(
        Root() + "/" + kReaderUpdates + "/" + name + "/Config/update.ini", "x\n"));
  // Every description of the cache says "held".
  for (const auto& entry : kwtest::TreePicture(Root())) {
    if (entry.first.size() > 4 && entry.first.compare(entry.first.size() - 4, 4, ".ini") == 0) {
      ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + entry.first, "[ALIASNAME]=held\n"));
    }
  }
  const std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      MediaReader(Root() + "/Other");
  ASSERT_NE(reader, nullptr);
  const std::string away = Root() + ".away";
  const struct {
    const char* what;
    InventoryRead read;
    const char* gated;  // the last component of the first update the read turns
  } rows[] = {
      {"releases below 15",
       {2, 14, {"winx64_SP12_1", "winx64_SP12_2"}, {"winx64_UPD_2", "winx64_UPD_3"}, false},
       "winx64_SP12_1"},
      {"release 15",
       {1, 15, {"winx64_FR20_1", "winx64_FR20_2"}, {"winx64_UPD_102", "winx64_UPD_103"}, false},
       "winx64_FR20_1.ini"},
      {"a media release, where the reader says",
       {1, 16, {}, {"winx64_LU_707", "winx64_LU_708"}, true},
       "winx64_LU_707"},
  };
  for (const auto& row : rows) {
    for (const bool readerHolds : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (readerHolds ? ", the reader holding its root" : ""));
      std::unique_ptr<KWUpdateCache> cache;
      int answer = -1;
      if (readerHolds) {
        kwfolder::Folder held;
        ASSERT_TRUE(kwhost::ReachFromOutside(Root(), kwfolder::kNone, held).IsSuccess());
        cache.reset(new KWUpdateCache(9, false, std::move(held)));
        ReplaceAtTheName(Root(), away);
        answer = RunRead(*cache, m_inventory, row.read, Root(), reader.get());
      } else {
        cache.reset(new KWUpdateCache(9, false));
        int gated = 0;
        ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
            [&] { answer = RunRead(*cache, m_inventory, row.read, Root(), reader.get()); },
            row.gated, 0, [&] { ReplaceAtTheName(Root(), away); }, &gated));
        EXPECT_EQ(gated, 1);
      }
      EXPECT_EQ(answer, 1);
      Names expected = row.read.sp;
      expected.insert(expected.end(), row.read.added.begin(), row.read.added.end());
      Names read;
      for (const INIInfoForPatch& info :
           m_inventory.updatesForVersion[row.read.slot].updatesForOS[3].iniInfo) {
        read.push_back(info.name);
        EXPECT_EQ(info.aliasName, "held") << info.name;
      }
      EXPECT_EQ(read, expected);
      kwtest::RemoveTree(Root());
      ASSERT_EQ(::rename(away.c_str(), Root().c_str()), 0);
    }
  }
}

// An inventory whose cache root cannot be held reads nothing, each update
// with the line of the root's failure: a missing root (or a file at its
// name) leaves every update's description missing, a root named by a
// relative path refuses every update folder; a folder the caller's
// folder-structure reader names outside the root is refused.
TEST_F(IniInventory, AnUnheldRootOrAFolderOutsideItReadsNothingWithItsLine) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2"});
  Cache().UpdateTree(15, 3).FeatureRelease(kwtest::FixtureFeatureRelease("20").Update(
      kwtest::FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A")));
  const std::string legacy = WhereBelow(Root(), "winx64_UPD_2/Config/update.ini");
  const std::string frIni = WhereBelow(Root(), "winx64_FR20_1.ini");
  ASSERT_FALSE(legacy.empty());
  ASSERT_FALSE(frIni.empty());
  const std::string missing = m_host.Sub("none");
  const std::string file = m_host.Sub("a-file");
  ASSERT_TRUE(kwtest::WriteTextFile(file, "not a folder\n"));
  const std::string elsewhere = m_host.Sub("elsewhere");
  const std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader = MediaReader(elsewhere);
  ASSERT_NE(reader, nullptr);
  const std::string outsideFolder =
      elsewhere + "/KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates/Updates/winx64_LU_707";
  ASSERT_TRUE(kwtest::WriteTextFile(outsideFolder + "/Config/update.ini", "[ALIASNAME]=x\n"));
  const InventoryRead legacyRead = {2, 14, {}, {"winx64_UPD_2"}, false};
  const InventoryRead frRead = {1, 15, {"winx64_FR20_1"}, {}, false};
  const std::string frFailed =
      "Reading SP update.ini files for release [15] and os type [3] returned error";
  const struct {
    const char* what;
    std::string root;
    InventoryRead read;
    int answer;
    Names said;
  } rows[] = {
      {"a missing root",
       missing,
       legacyRead,
       1,
       {"Failed to open update.ini file [" + missing + "/" + legacy +
        "/winx64_UPD_2/Config/update.ini] with errno [2]"}},
      {"a file at the root's name",
       file,
       legacyRead,
       1,
       {"Failed to open update.ini file [" + file + "/" + legacy +
        "/winx64_UPD_2/Config/update.ini] with errno [2]"}},
      {"a root named by a relative path",
       "cache",
       legacyRead,
       1,
       {"Refusing update folder [cache/" + legacy +
        "/winx64_UPD_2]: the cache root [cache] is not an absolute path"}},
      {"a missing root, release 15",
       missing,
       frRead,
       0,
       {"Failed to open update.ini file [" + missing + "/" + frIni +
            "/winx64_FR20_1.ini]. Error [2]",
        frFailed}},
      {"a root named by a relative path, release 15",
       "cache",
       frRead,
       0,
       {"Refusing update folder [cache/" + frIni +
            "/winx64_FR20_1.ini]: the cache root [cache] is not an absolute path",
        frFailed}},
      {"a folder the reader names outside the root",
       Root(),
       {1, 16, {}, {"winx64_LU_707"}, true},
       0,
       {"Refusing update folder [" + outsideFolder + "]: path [" + outsideFolder +
            "] is not under [" + Root() + "]",
        "Reading additional update.ini files for release [16] and os type [3] returned error"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<int> before;
    for (const std::string& line : row.said) before.push_back(CountLogLines(line));
    KWUpdateCache cache(9, false);
    EXPECT_EQ(RunRead(cache, m_inventory, row.read, row.root, reader.get()), row.answer);
    EXPECT_TRUE(m_inventory.updatesForVersion[row.read.slot].updatesForOS[3].iniInfo.empty());
    size_t at = 0;
    for (const std::string& line : row.said)
      EXPECT_EQ(CountLogLines(line), before[at++] + 1) << line;
  }
}

// An update folder (or a folder above it, or a feature-release update's
// "<name>.ini") that is a link is judged inside the cache root the read
// holds: one leading out of it refuses the update with its line ("link [..]
// points out of [..]") and reads nothing behind it, one that stays inside
// (relative or absolute text) is followed. Each row on a cache of its own.
TEST_F(IniInventory, UpdateFoldersBehindALinkAreReadOnlyInsideTheCache) {
  const std::string outside = m_host.Sub("outside");
  const struct {
    const char* what;
    InventoryRead read;
    int up;  // the entry made a link: the first update's, or the folder so many levels up
    kwtest::LinkLead lead;
    int answer;
    Names readNames;
    int refusals;  // of the link, each with its line
  } rows[] = {
      {"an update folder leading out",
       {2, 14, {}, {"winx64_UPD_2", "winx64_UPD_3"}, false},
       0,
       kwtest::LinkLead::kOut,
       1,
       {"winx64_UPD_3"},
       1},
      {"the OS folder above the updates leading out",
       {2, 14, {}, {"winx64_UPD_2", "winx64_UPD_3"}, false},
       2,
       kwtest::LinkLead::kOut,
       1,
       {},
       2},
      {"a feature-release update's description leading out",
       {1, 15, {"winx64_FR20_1"}, {}, false},
       0,
       kwtest::LinkLead::kOut,
       0,
       {},
       1},
      {"an update folder behind a relative link inside",
       {2, 14, {}, {"winx64_UPD_2", "winx64_UPD_3"}, false},
       0,
       kwtest::LinkLead::kInsideRelative,
       1,
       {"winx64_UPD_2", "winx64_UPD_3"},
       0},
      {"a feature-release update's description behind an absolute link inside",
       {1, 15, {"winx64_FR20_1"}, {}, false},
       0,
       kwtest::LinkLead::kInsideAbsolute,
       1,
       {"winx64_FR20_1"},
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside);
    m_cache.reset(new kwtest::CacheFixture(Root()));
    Cache().LegacyUpdates(14, 3, {"winx64_UPD_2", "winx64_UPD_3"});
    Cache().UpdateTree(15, 3).FeatureRelease(kwtest::FixtureFeatureRelease("20").Update(
        kwtest::FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A")));
    // The first update folder (or file) the read turns, and the entry made a link.
    const std::string name = row.read.sp.empty() ? row.read.added[0] : row.read.sp[0] + ".ini";
    const std::string above = WhereBelow(Root(), name);
    ASSERT_FALSE(above.empty());
    std::string rel = above + "/" + name;
    for (int up = row.up; up > 0; --up) rel.erase(rel.rfind('/'));
    ASSERT_FALSE(kwtest::PutBehindLink(Root(), rel, row.lead, outside).empty());
    const std::string line = "Refusing update folder [" + Root() + "/" + above + "/" + name +
                             "]: link [" + Root() + "/" + rel + "] points out of [" + Root() + "]";
    const int before = CountLogLines("]: link [" + Root() + "/" + rel + "] points out of [");
    const int beforeFirst = CountLogLines(line);
    KWUpdateCache cache(9, false);
    EXPECT_EQ(RunRead(cache, m_inventory, row.read, Root(), nullptr), row.answer);
    Names read;
    for (const INIInfoForPatch& info :
         m_inventory.updatesForVersion[row.read.slot].updatesForOS[3].iniInfo)
      read.push_back(info.name);
    EXPECT_EQ(read, row.readNames);
    EXPECT_EQ(CountLogLines("]: link [" + Root() + "/" + rel + "] points out of ["),
              before + row.refusals);
    EXPECT_EQ(CountLogLines(line), beforeFirst + (row.refusals > 0 ? 1 : 0)) << line;
  }
}

// An update folder that is a link going round (to itself) is refused with
// its line, which names the folder below the cache root where the loop
// lies; the other updates are read.
TEST_F(IniInventory, AnUpdateFolderThatLinksToItselfIsRefusedWithItsLine) {
  Cache().LegacyUpdates(14, 3, {"winx64_UPD_2", "winx64_UPD_3"});
  const std::string above = WhereBelow(Root(), "winx64_UPD_2");
  ASSERT_FALSE(above.empty());
  const std::string folder = Root() + "/" + above + "/winx64_UPD_2";
  kwtest::RemoveTree(folder);
  ASSERT_EQ(::symlink("winx64_UPD_2", folder.c_str()), 0);
  const std::string line = "Refusing update folder [" + folder + "]: too many symbolic links in [" +
                           above + "/winx64_UPD_2]";
  const int before = CountLogLines(line);
  KWUpdateCache cache(9, false);
  EXPECT_EQ(RunRead(cache, m_inventory, {2, 14, {}, {"winx64_UPD_2", "winx64_UPD_3"}, false},
                    Root(), nullptr),
            1);
  const std::vector<INIInfoForPatch>& infos =
      m_inventory.updatesForVersion[2].updatesForOS[3].iniInfo;
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].name, "winx64_UPD_3");
  EXPECT_EQ(CountLogLines(line), before + 1) << line;
}

}  // namespace
