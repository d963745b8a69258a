// Install-map loaders over generated caches: the map and ".description"
// entries in both checksum forms, description texts, missing and malformed
// maps, maps whose names leave their folder, the feature-release choice and
// each state of its folder, the binary sets of an OS folder and the filing of release lists.
#include <fcntl.h>

#include <filesystem>
#include <functional>

#include "UpdateCacheTestUtil.h"
#include "support/OpenGate.h"

using cachetest::AsMap;
using cachetest::CacheTest;
using cachetest::CountLogLines;
using kwtest::FixtureFeatureRelease;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;

namespace {

// Adds nothing to CacheTest: it gives these tests a suite name of their own, while the generated
// cache, its root and the host folder they work on come from the base.
class InstallMaps : public CacheTest {};

}  // namespace

// A plain TEST, because the check works on the text of a name alone and needs no cache on disk.
TEST(CacheRelativeNames, SafeAndUnsafeNames) {
  struct Case {
    const char* name;
    bool safe;
  };
  // Both slash kinds separate parts whatever the platform, so "a\\..\\b" is refused like
  // "a/../../b". Dots are judged by whole part: "..." and "a..b/c" pass since no part is exactly
  // "." or "..", while "a/./b" and "a/.." fail. A drive prefix is refused even without a slash
  // after it, as in "c:x".
  const Case cases[] = {
      {"bin/a.dll", true},   {"Base\\x.dll", true},
      {"a b/c d.txt", true}, {"Config/update.ini", true},
      {"a..b/c", true},      {"...", true},
      {"", false},           {"/etc/passwd", false},
      {"\\share\\x", false}, {"C:\\Windows\\x", false},
      {"c:x", false},        {"../x", false},
      {"a/../../b", false},  {"a\\..\\b", false},
      {"a/./b", false},      {"..", false},
      {"a/..", false},       {"bad\nname", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.safe, IsSafeCacheRelativeName(c.name)) << "[" << c.name << "]";
  // The length is passed because a string built from the bare literal would end at the NUL, and
  // just "a" would be tested.
  EXPECT_FALSE(IsSafeCacheRelativeName(std::string("a\0b", 3)));
}

TEST_F(InstallMaps, InstallerMapAndDescriptionInBothForms) {
  for (int osId : {3, 16}) {
    auto area = Cache().UpdateTree(15, osId);
    area.Installer(
        {{"setup.exe", "installer " + std::to_string(osId)}, {"Config\\setup.ini", "ini"}});
    // The checksum form follows the OS id: 3 gives false and 16 gives true, so the two passes of
    // the loop cover one form each.
    const bool unix = osId > 4;
    KWUpdateCache cache(31, false);
    UpdatePatches::InstallFiles map;
    std::vector<UpdatePatches::File> list;
    ASSERT_TRUE(cache.LoadInstallFileChecksum(area.Path(), osId, &map, &list)) << osId;

    std::vector<UpdatePatches::File> files;
    ASSERT_NE(nullptr, map.getFiles());
    ASSERT_EQ(2u, map.getFiles()->size());
    EXPECT_EQ("setup.exe", map.getFilesAt(0)->getName());
    EXPECT_EQ(kwtest::ChecksumText("installer " + std::to_string(osId), unix),
              map.getFilesAt(0)->getChecksum());
    EXPECT_EQ("Config\\setup.ini", map.getFilesAt(1)->getName());

    // The checksums form a chain: the description file holds the checksum of the map, the first
    // list entry repeats that text, and the second entry carries the checksum of the description
    // file itself. The map's entry comes before the description's, and both names are relative to
    // the area.
    std::string mapRel = area.Rel() + "/InstallFileCheckSum.xml";
    std::string description = Cache().Content(mapRel + ".description");
    EXPECT_EQ(kwtest::ChecksumText(Cache().Content(mapRel), unix), description);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("InstallFileCheckSum.xml", list[0].getName());
    EXPECT_EQ(description, list[0].getChecksum());
    EXPECT_EQ("InstallFileCheckSum.xml.description", list[1].getName());
    EXPECT_EQ(kwtest::ChecksumText(description, unix), list[1].getChecksum());
  }
}

// Two values are taken from one description file. For "12345\n" the map's entry gets "12345"
// without the line end, but the description's own entry gets the checksum of all six bytes. A
// trailing space is not a line end and stays in the value.
TEST_F(InstallMaps, DescriptionTextIsTakenWithoutLineEndsButUntrimmed) {
  struct Case {
    const char* folder;
    std::string description;
    std::string expected;
  };
  const Case cases[] = {
      {"winx64_FR20_1", "12345\n", "12345"},
      {"winx64_FR20_2", "12345 ", "12345 "},
      {"winx64_FR20_3", "", ""},  // present but empty: accepted as it stands
  };
  auto area = Cache().UpdateTree(15, 3);
  // An empty description cannot be the checksum of its map, yet its load is expected to succeed:
  // the loader hands the text on and does not compare it with the map here.
  for (const Case& c : cases)
    area.Update(FixtureUpdate(c.folder).Binary("a.dll", "A").DescriptionText(c.description));
  for (const Case& c : cases) {
    KWUpdateCache cache(32, false);
    UpdatePatches::SingleUpdate map;
    std::vector<UpdatePatches::File> list;
    ASSERT_TRUE(
        cache.LoadSingleUpdateInstallMap(area.Path() + "/Updates", 3, c.folder, &map, &list))
        << c.folder;
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("Config/UpdateFileInstallMap.xml", list[0].getName());
    EXPECT_EQ(c.expected, list[0].getChecksum()) << c.folder;
    EXPECT_EQ("Config/UpdateFileInstallMap.xml.description", list[1].getName());
    // The expected checksum is taken over the text as written, not over c.expected. For the first
    // case the two differ by the line end, so a loader that stripped before summing would fail
    // here.
    EXPECT_EQ(kwtest::WinChecksumText(c.description), list[1].getChecksum());
  }
}

// A reader that holds its cache root reads the map below the root it holds:
// the root renamed away after the hold and another cache put at its name,
// the map read is the held one's, nothing of the one at the name.
TEST_F(InstallMaps, MapsAreReadBelowTheRootTheReaderHolds) {
  auto area = Cache().UpdateTree(15, 3);
  area.Installer({{"held.exe", "held"}});
  // Both paths are taken before the rename. The absolute one keeps naming the place where the root
  // used to be, which is what the loader is given; the relative one finds the same area below the
  // moved root.
  const std::string folder = area.Path();
  const std::string rel = area.Rel();
  KWUpdateCache cache(35, false);
  // The hold has to come before the rename. Taken afterwards, it would meet no root at this name,
  // or the decoy written below.
  ASSERT_TRUE(cache.TakeHoldOfCacheRoot(Root()).IsSuccess());
  ASSERT_EQ(::rename(Root().c_str(), m_host.Sub("cache-moved").c_str()), 0);
  const std::string moved = m_host.Sub("cache-moved") + "/" + rel + "/InstallFileCheckSum.xml";
  // The decoy is the held map with junk behind it, so a load that went by path would meet
  // different bytes. The rename left nothing at the old name, so this write has to bring the
  // folders into being as well.
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/InstallFileCheckSum.xml",
                                    kwtest::ReadTextFile(moved) + "<junk"));
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/InstallFileCheckSum.xml.description",
                                    kwtest::ReadTextFile(moved + ".description")));
  UpdatePatches::InstallFiles map;
  std::vector<UpdatePatches::File> list;
  ASSERT_TRUE(cache.LoadInstallFileChecksum(folder, 3, &map, &list));
  ASSERT_NE(nullptr, map.getFiles());
  ASSERT_EQ(1u, map.getFiles()->size());
  EXPECT_EQ("held.exe", map.getFilesAt(0)->getName());
}

// The description beside a map, its checksum and the update pack map's
// checksum come from the root the reader holds too: the root renamed away
// after the hold and other maps and descriptions put at its name, the
// entries and the line are the held ones'.
TEST_F(InstallMaps, DescriptionsAreReadBelowTheRootTheReaderHolds) {
  auto area = Cache().UpdateTree(15, 3);
  area.Installer({{"held.exe", "held"}});
  // The description ends in two line-end characters, so its value "7788" differs from the file's
  // six bytes, and the test can tell the stripped text from the summed one.
  area.Update(FixtureUpdate("winx64_FR20_1").Binary("a.dll", "A").DescriptionText("7788\r\n"));
  area.Pack(FixturePack("CU3").Update(FixtureUpdate("winx64_CU3_1").Binary("b.dll", "B")));
  struct Row {
    const char* what;
    std::string map;  // relative to the loose area
    // Wraps loaders with different map types and arguments in one call. The decoded map is dropped
    // inside, since the rows are judged by the list and the log alone.
    std::function<bool(KWUpdateCache&, std::vector<UpdatePatches::File>&)> load;
    const char* mapChecksumLine;  // the line that shows the map's checksum, if one does
  };
  const std::string folder = area.Path();
  const std::vector<Row> rows = {
      {"installer map", "InstallFileCheckSum.xml",
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& list) {
         UpdatePatches::InstallFiles map;
         return cache.LoadInstallFileChecksum(folder, 3, &map, &list);
       },
       nullptr},
      {"update map", "Updates/winx64_FR20_1/Config/UpdateFileInstallMap.xml",
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& list) {
         UpdatePatches::SingleUpdate map;
         return cache.LoadSingleUpdateInstallMap(folder + "/Updates", 3, "winx64_FR20_1", &map,
                                                 &list);
       },
       nullptr},
      {"update pack map", "CU3/Config/CumulativeUpdatePackInstallMap.xml",
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& list) {
         UpdatePatches::CumulativeUpdatePack map;
         return cache.LoadCumulativeUpdatePackInstallMap(folder, 3, "CU3", &map, &list);
       },
       "Calculated checksum of update pack install xml file ["},
  };
  // One reader serves all the rows, so a single hold, taken before the rename, has to last through
  // three different loaders.
  KWUpdateCache cache(36, false);
  ASSERT_TRUE(cache.TakeHoldOfCacheRoot(Root()).IsSuccess());
  const std::string moved = m_host.Sub("cache-moved") + "/" + area.Rel() + "/";
  ASSERT_EQ(::rename(Root().c_str(), m_host.Sub("cache-moved").c_str()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The expected values are read from the moved cache before the decoys are written, and must
    // not be empty, or a comparison with them would prove little.
    const std::string held = kwtest::ReadTextFile(moved + row.map + ".description");
    ASSERT_FALSE(held.empty());
    const std::string heldMap = kwtest::ReadTextFile(moved + row.map);
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/" + row.map, heldMap + "<junk"));
    // Read by path, this file would give "123" as the map's checksum, which differs from the held
    // description in each row.
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/" + row.map + ".description", "123\n"));
    std::vector<UpdatePatches::File> list;
    ASSERT_TRUE(row.load(cache, list));
    ASSERT_EQ(2u, list.size());
    // Repeats the loader's treatment of line ends on the test's side: "7788\r\n" loses both
    // characters. The checksum two lines further on still uses the unstripped text.
    std::string text = held;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_EQ(text, list[0].getChecksum());
    EXPECT_EQ(kwtest::WinChecksumText(held), list[1].getChecksum());
    if (row.mapChecksumLine != nullptr) {
      // The sum is of the held map without the junk, so the line can match just when the loader
      // summed the bytes below the held root.
      EXPECT_EQ(1, CountLogLines(row.mapChecksumLine + kwtest::WinChecksumText(heldMap) + "]"));
    }
  }
}

TEST_F(InstallMaps, MissingMalformedAndUndescribedMaps) {
  auto area = Cache().UpdateTree(15, 3);
  area.Update(FixtureUpdate("winx64_FR20_nomap").Binary("a.dll", "A").NoMap());
  area.Update(FixtureUpdate("winx64_FR20_nodesc").Binary("a.dll", "A").NoDescription());
  // The closing msg tag arrives while the s element is still open, so this text is not well-formed
  // XML.
  area.Update(FixtureUpdate("winx64_FR20_bad")
                  .MapText("<msg tag=\"0x17b6a751\"><s id=\"0x368f34\">x</msg>"));
  // This text is well-formed but has another tag than the malformed one above and no content. It
  // must be refused with the same message, so good syntax alone is not enough for a map.
  area.Update(FixtureUpdate("winx64_FR20_other").MapText("<msg tag=\"0x17b741bc\"></msg>"));
  const std::string updates = area.Path() + "/Updates";

  struct Case {
    const char* update;
    std::string logText;
  };
  // A map that cannot be opened and a description that cannot be read have messages of their own,
  // while both decoding failures share one. Error 2 is ENOENT, the code for a file that does not
  // exist. Each text names its update, so one case cannot be counted for another.
  const Case cases[] = {
      {"winx64_FR20_nomap", "Failed to open update install xml file [" + updates +
                                "/winx64_FR20_nomap/Config/UpdateFileInstallMap.xml]. "
                                "Error [2]"},
      {"winx64_FR20_nodesc",
       "Failed to read update install xml description file [" + updates +
           "/winx64_FR20_nodesc/Config/UpdateFileInstallMap.xml.description]"},
      {"winx64_FR20_bad", "Failed to unserialize update install xml for update [winx64_FR20_bad]"},
      {"winx64_FR20_other",
       "Failed to unserialize update install xml for update [winx64_FR20_other]"},
  };
  for (const Case& c : cases) {
    KWUpdateCache cache(33, false);
    UpdatePatches::SingleUpdate map;
    std::vector<UpdatePatches::File> list;
    // The list starts with an entry of the caller's, so the size check below catches a loader that
    // clears the list on failure as well as one that appends to it.
    list.push_back(cachetest::File("before", "1"));
    EXPECT_FALSE(cache.LoadSingleUpdateInstallMap(updates, 3, c.update, &map, &list)) << c.update;
    EXPECT_EQ(1u, list.size()) << c.update;  // nothing appended
    // The log is counted over the whole test. The block after the loop loads the undescribed
    // update again, so this count of one holds only while that block comes later.
    EXPECT_EQ(1, CountLogLines(c.logText)) << c.logText;
  }
  // Without its description the map itself was still decoded.
  KWUpdateCache cache(34, false);
  // A fresh map, so the name checked below can come from this failed load alone. Callers must
  // therefore go by the result: a filled map does not mean that the load succeeded.
  UpdatePatches::SingleUpdate map;
  std::vector<UpdatePatches::File> list;
  EXPECT_FALSE(cache.LoadSingleUpdateInstallMap(updates, 3, "winx64_FR20_nodesc", &map, &list));
  EXPECT_EQ("winx64_FR20_nodesc", map.getUpdateName());
}

TEST_F(InstallMaps, MapsSpreadOverLinesDecodeTheSame) {
  auto area = Cache().UpdateTree(15, 16);
  FixtureUpdate update("linux-x8664_FR20_1");
  update.Binary("lib/a.so", "A", {1002, 1003}, 4)
      .Stub("lib/b.so", "B", {1002}, 4)
      .ConfigFile("Config/extra", "x");
  update.Ini("NAME=linux-x8664_FR20_1\n");  // the same description in both folders
  area.Update(update);
  // The setting acts on maps written while it is on, so it is switched on after the first update
  // and off again after the second.
  Cache().SetMultiLineMaps(true);
  FixtureUpdate split(update);
  // Just the folder changes. The name inside the map stays that of the first update, without which
  // the two decoded maps could not be equal. The load below also shows that a map may name another
  // update than the folder it lies in.
  split.folder = "linux-x8664_FR20_2";
  split.mapUpdateName = "linux-x8664_FR20_1";
  area.Update(split);
  Cache().SetMultiLineMaps(false);
  // Makes sure that the second map really has line breaks; otherwise the equality below would
  // compare two maps of the same layout.
  ASSERT_NE(std::string::npos,
            Cache()
                .Content(area.Rel() + "/Updates/linux-x8664_FR20_2/Config/UpdateFileInstallMap.xml")
                .find('\n'));

  KWUpdateCache cache(35, false);
  UpdatePatches::SingleUpdate one, two;
  // Both loads append to this one list: entries 0 and 1 belong to the first update, 2 and 3 to the
  // second. That is why the last check looks at entry 2 for the split map.
  std::vector<UpdatePatches::File> list;
  ASSERT_TRUE(cache.LoadSingleUpdateInstallMap(area.Path() + "/Updates", 16, "linux-x8664_FR20_1",
                                               &one, &list));
  ASSERT_TRUE(cache.LoadSingleUpdateInstallMap(area.Path() + "/Updates", 16, "linux-x8664_FR20_2",
                                               &two, &list));
  EXPECT_TRUE(one == two);
  ASSERT_NE(nullptr, two.getBinarySets());
  // The binary and the stub were both given set id 4, so they must end up in one set.
  EXPECT_EQ(1u, two.getBinarySets()->size());
  // The description of a split map is the checksum of the file as written.
  EXPECT_EQ(
      Cache().Content(area.Rel() +
                      "/Updates/linux-x8664_FR20_2/Config/UpdateFileInstallMap.xml.description"),
      list[2].getChecksum());
}

TEST_F(InstallMaps, NamesThatLeaveTheirFolderAreRefused) {
  auto area = Cache().UpdateTree(15, 3);
  struct Case {
    const char* folder;
    FixtureUpdate update;
  };
  // Each update has one bad name, placed in a binary, a config file or the update's own name. The
  // update name is held to a stricter rule than file names: "a/b" would pass as a relative path,
  // but it has to be a single folder and so is refused, as are ".." and the empty name.
  std::vector<Case> cases = {
      {"winx64_X_up", FixtureUpdate("winx64_X_up").Binary("..\\..\\evil.dll", "E")},
      {"winx64_X_abs", FixtureUpdate("winx64_X_abs").Binary("/etc/passwd", "E")},
      {"winx64_X_drive", FixtureUpdate("winx64_X_drive").Binary("C:\\Windows\\evil.dll", "E")},
      {"winx64_X_cfg",
       FixtureUpdate("winx64_X_cfg").Binary("a.dll", "A").ConfigFile("Config/../../../x", "x")},
      {"winx64_X_name", FixtureUpdate("winx64_X_name").Binary("a.dll", "A").MapUpdateName("..")},
      {"winx64_X_nameslash",
       FixtureUpdate("winx64_X_nameslash").Binary("a.dll", "A").MapUpdateName("a/b")},
      {"winx64_X_noname", FixtureUpdate("winx64_X_noname").Binary("a.dll", "A").MapUpdateName("")},
  };
  for (Case& c : cases) {
    c.update.folder = c.folder;
    area.Update(c.update);
  }
  for (const Case& c : cases) {
    KWUpdateCache cache(36, false);
    UpdatePatches::SingleUpdate map;
    std::vector<UpdatePatches::File> list;
    EXPECT_FALSE(
        cache.LoadSingleUpdateInstallMap(area.Path() + "/Updates", 3, c.folder, &map, &list))
        << c.folder;
    EXPECT_TRUE(list.empty()) << c.folder;
    EXPECT_FALSE(map.isSetBinarySets()) << c.folder;  // nothing of a refused map is handed on
  }
  // The text searched for names no case, so it is counted once for all: seven refused maps must
  // give seven lines. It has to be counted before the loads below, which may log the same words.
  EXPECT_EQ(static_cast<int>(cases.size()), CountLogLines("which is not relative to its folder"));

  // A folder name given by the caller must be one folder.
  KWUpdateCache cache(37, false);
  UpdatePatches::SingleUpdate map;
  UpdatePatches::CumulativeUpdatePack pack;
  std::vector<UpdatePatches::File> list;
  EXPECT_FALSE(
      cache.LoadSingleUpdateInstallMap(area.Path() + "/Updates/winx64_X_up", 3, "..", &map, &list));
  EXPECT_FALSE(cache.LoadCumulativeUpdatePackInstallMap(area.Path(), 3, "../CU2", &pack, &list));
  EXPECT_TRUE(list.empty());

  // The other map kinds are checked too.
  auto other = Cache().UpdateTree(15, 1);
  // Each of the three other kinds gets a bad name of another form: one leading upwards with a
  // slash, an absolute one, and one leading upwards with a backslash. They share the list, which
  // must still be empty after the last load.
  other.Installer({{"../setup.exe", "s"}});
  other.Pack(FixturePack("CU2")
                 .ConfigFile("/abs/pack.ini", "p")
                 .Update(FixtureUpdate("win_CU2_1").Binary("a", "a")));
  other.FeatureRelease(FixtureFeatureRelease("20").ConfigFile("..\\fr.ini", "f"));
  UpdatePatches::InstallFiles installer;
  UpdatePatches::ServicePack servicePack;
  _SPVersion version;
  EXPECT_FALSE(cache.LoadInstallFileChecksum(other.Path(), 1, &installer, &list));
  EXPECT_FALSE(cache.LoadCumulativeUpdatePackInstallMap(other.Path(), 1, "CU2", &pack, &list));
  EXPECT_FALSE(
      cache.LoadSPInstallMap(other.Path() + "/ServicePacks", 1, version, &servicePack, &list));
  EXPECT_TRUE(list.empty());
}

TEST_F(InstallMaps, FeatureReleaseChoice) {
  KWUpdateCache cache(38, false);
  UpdatePatches::ServicePack map;
  std::vector<UpdatePatches::File> list;

  // No ServicePacks folder: success, number 0 whatever the version held.
  auto area = Cache().UpdateTree(15, 3);
  // Starts at 7 so that the 0 checked below can only have been set by the loader. Success with
  // number 0 is how a caller learns that there is no feature release.
  _SPVersion version(7);
  ASSERT_TRUE(cache.LoadSPInstallMap(area.Path() + "/ServicePacks", 3, version, &map, &list));
  EXPECT_EQ(0, version.servicePack);
  EXPECT_TRUE(list.empty());

  // Only folders that do not begin with "SP".
  Cache().WriteFile(area.Rel() + "/ServicePacks/Old/x", "x");
  version = _SPVersion(7);
  ASSERT_TRUE(cache.LoadSPInstallMap(area.Path() + "/ServicePacks", 3, version, &map, &list));
  EXPECT_EQ(0, version.servicePack);
  EXPECT_TRUE(list.empty());
  EXPECT_GE(CountLogLines("is present but no feature release to load"), 1);

  // The highest feature release wins.
  area.FeatureRelease(
      FixtureFeatureRelease("18").Update(FixtureUpdate("winx64_SP18_1").Binary("a18.dll", "a")));
  area.FeatureRelease(FixtureFeatureRelease("20").MultiLineMap().Update(
      FixtureUpdate("winx64_SP20_1").Binary("a20.dll", "a")));
  // The version still holds 0 from the step before, and the loader sets it to the number in the
  // folder name, SP20 giving 20. The number is an output here and does not select a release.
  ASSERT_TRUE(cache.LoadSPInstallMap(area.Path() + "/ServicePacks", 3, version, &map, &list));
  EXPECT_EQ(20, version.servicePack);
  ASSERT_NE(nullptr, map.getUpdatesAt(0));
  EXPECT_EQ("winx64_SP20_1", map.getUpdatesAt<UpdatePatches::SingleUpdate>(0)->getUpdateName());
  std::string mapRel = area.Rel() + "/ServicePacks/SP20/Config/ServicePackFileInstallMap.xml";
  // The earlier loads left the list empty, so these two entries show that just the chosen release
  // is listed and SP18 adds nothing.
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("Config/ServicePackFileInstallMap.xml", list[0].getName());
  EXPECT_EQ(Cache().Content(mapRel + ".description"), list[0].getChecksum());
  EXPECT_EQ(Cache().Checksum(mapRel + ".description", false), list[1].getChecksum());

  // A feature release whose map is missing fails.
  auto broken = Cache().UpdateTree(15, 16);
  broken.FeatureRelease(FixtureFeatureRelease("21").NoMap());
  // The loader appends, so the entries of SP20 have to go before the emptiness check after the
  // failing load can mean anything.
  list.clear();
  EXPECT_FALSE(cache.LoadSPInstallMap(broken.Path() + "/ServicePacks", 16, version, &map, &list));
  EXPECT_TRUE(list.empty());
}

// What the feature-release loader answers for each state of the folder it is
// given: its result, the number the version holds afterwards, the entries
// added and the line that tells why.
TEST_F(InstallMaps, FeatureReleaseFolderStates) {
  const std::string map = "/Config/ServicePackFileInstallMap.xml";
  kwtest::TempFolder outside;
  struct Row {
    const char* what;
    int osId;
    std::string below;  // the folder given, relative to the area
    // Puts the area into the state under test before the reader is made. An ASSERT inside one of
    // these functions leaves that function alone, so the row would still go on to its load.
    std::function<void(kwtest::LooseArea&)> make;
    bool loads;
    int servicePack;     // the number afterwards (7 before)
    const char* loaded;  // the feature-release folder whose map is listed, if one is
    const char* update;  // the first update its map names
    std::string line;    // "@" stands for the folder given
  };
  // The outcomes fall into groups. Nothing to load is success with number 0, also when a plain
  // file stands in place of a parent folder. A ServicePacks entry that cannot be used as a folder
  // fails and leaves the 7 untouched. A chosen release with a bad map fails too, but its number is
  // already set, so 21 or 22 remains. An entry such as the plain file "sp9" does not count as a
  // feature release.
  const std::vector<Row> rows = {
      {"no folder", 3, "/ServicePacks", [](kwtest::LooseArea&) {}, true, 0, nullptr, nullptr,
       "Feature Release directory [@] is not present. No feature release to load"},
      {"a file where a folder above it should be", 3, "/flat/ServicePacks",
       [](kwtest::LooseArea& a) { a.File("flat", "x"); }, true, 0, nullptr, nullptr,
       "Feature Release directory [@] is not present. No feature release to load"},
      {"a file at the name", 3, "/ServicePacks",
       [](kwtest::LooseArea& a) { a.File("ServicePacks", "x"); }, false, 7, nullptr, nullptr,
       "Failed to get highest feature release number from directory [@]"},
      {"an empty folder", 3, "/ServicePacks",
       [](kwtest::LooseArea& a) {
         std::filesystem::create_directories(a.Path() + "/ServicePacks");
       },
       true, 0, nullptr, nullptr,
       "Feature Release directory [@] is present but no feature release to load"},
      {"no feature release among its entries", 3, "/ServicePacks",
       [](kwtest::LooseArea& a) { a.File("ServicePacks/Old/x", "x").File("ServicePacks/sp9", ""); },
       true, 0, nullptr, nullptr,
       "Feature Release directory [@] is present but no feature release to load"},
      {"a link at the name leading out of the cache", 3, "/ServicePacks",
       [&](kwtest::LooseArea& a) {
         // A complete feature release lies behind the link, so the failure has to come from the
         // link and not from something lacking in the folder.
         a.FeatureRelease(FixtureFeatureRelease("30"));
         ASSERT_FALSE(cachetest::PutBehindLink(Root(), a.Rel() + "/ServicePacks",
                                               cachetest::Lead::kOut, outside.Path())
                          .empty());
       },
       false, 7, nullptr, nullptr,
       "Failed to get highest feature release number from directory [@]"},
      {"the highest of several", 3, "/ServicePacks",
       [](kwtest::LooseArea& a) {
         a.FeatureRelease(FixtureFeatureRelease("18").Update(
             FixtureUpdate("winx64_SP18_1").Binary("a18.dll", "a")));
         a.FeatureRelease(FixtureFeatureRelease("20").Update(
             FixtureUpdate("winx64_SP20_1").Binary("a20.dll", "a")));
         a.File("ServicePacks/Old/x", "x");
       },
       true, 20, "SP20", "winx64_SP20_1", "Checksum of Feature Release install xml file :["},
      {"the highest without its map", 16, "/ServicePacks",
       [](kwtest::LooseArea& a) {
         // SP19 is complete and lower than SP21. The loader must fail on SP21 and not fall back to
         // the older release that it could read.
         a.FeatureRelease(FixtureFeatureRelease("19"));
         a.FeatureRelease(FixtureFeatureRelease("21").NoMap());
       },
       false, 21, nullptr, nullptr, "Failed to open file @/SP21" + map},
      {"the highest with a map that does not decode", 3, "/ServicePacks",
       [&](kwtest::LooseArea& a) {
         a.FeatureRelease(FixtureFeatureRelease("22"));
         // Overwrites just the map and leaves the folder and its description, so the choice of
         // SP22 still works and the failure comes from decoding.
         Cache().WriteFile(a.Rel() + "/ServicePacks/SP22" + map, "<junk");
       },
       false, 22, nullptr, nullptr, "Failed to unserialize string [<junk]"},
  };
  int release = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a release number of its own, from 20 upwards, so no row sees the folders of
    // another, and a log line that holds the folder belongs to one row.
    auto area = Cache().UpdateTree(release++, row.osId);
    row.make(area);
    const std::string folder = area.Path() + row.below;
    std::string line = row.line;
    // Only the first "@" is replaced, which is enough as no row holds more than one. Rows without
    // it, such as the junk one, keep their text.
    const size_t at = line.find('@');
    if (at != std::string::npos) line.replace(at, 1, folder);
    KWUpdateCache cache(40, false);
    UpdatePatches::ServicePack loaded;
    std::vector<UpdatePatches::File> list;
    _SPVersion version(7);
    EXPECT_EQ(row.loads, cache.LoadSPInstallMap(folder, row.osId, version, &loaded, &list));
    EXPECT_EQ(row.servicePack, version.servicePack);
    // A link leading out is refused aloud, never taken for a missing folder.
    EXPECT_EQ(row.what == std::string("a link at the name leading out of the cache"),
              CountLogLines("Refusing link [" + folder + "] to [") >= 1);
    // Without a loaded release the row's text is the complete line to look for. With one it is
    // just the beginning, and the description text and a closing bracket are added further down.
    if (row.loaded == nullptr) {
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(1, CountLogLines(line));
      continue;
    }
    const std::string desc =
        Cache().Content(area.Rel() + row.below + "/" + row.loaded + map + ".description");
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(desc, list[0].getChecksum());
    EXPECT_EQ(1, CountLogLines(line + desc + "]"));
    ASSERT_NE(nullptr, loaded.getUpdatesAt(0));
    EXPECT_EQ(row.update, loaded.getUpdatesAt<UpdatePatches::SingleUpdate>(0)->getUpdateName());
  }
}

// A reader that holds its cache root chooses the feature release below the
// root it holds: the root renamed away after the hold and another cache put
// at its name, whether the folder is there, its highest feature release and
// that release's map are all the held cache's.
TEST_F(InstallMaps, FeatureReleaseIsChosenBelowTheRootTheReaderHolds) {
  struct Row {
    const char* what;
    std::function<void(kwtest::LooseArea&)> atName;  // what stands at the root's name
  };
  const std::vector<Row> rows = {
      {"nothing", [](kwtest::LooseArea&) {}},
      {"a cache without feature releases",
       [](kwtest::LooseArea& a) {
         std::filesystem::create_directories(a.Path() + "/ServicePacks");
       }},
      {"a cache with a higher feature release",
       [](kwtest::LooseArea& a) {
         a.FeatureRelease(FixtureFeatureRelease("25").Update(
             FixtureUpdate("winx64_SP25_1").Binary("a25.dll", "x")));
       }},
  };
  int n = 0;
  // The checks sit in a function of their own so that a failed ASSERT leaves just this function:
  // the clean-up in the loop still runs, and the next row starts properly.
  auto check = [&](const Row& row) {
    auto area = Cache().UpdateTree(15, 3);
    area.FeatureRelease(
        FixtureFeatureRelease("18").Update(FixtureUpdate("winx64_SP18_1").Binary("a18.dll", "a")));
    const std::string folder = area.Path() + "/ServicePacks";
    KWUpdateCache cache(41, false);
    ASSERT_TRUE(cache.TakeHoldOfCacheRoot(Root()).IsSuccess());
    // Each row moves its cache to a new name, because the one moved before is still there and a
    // folder cannot be renamed onto one that is not empty.
    const std::string moved = m_host.Sub("cache-moved-" + std::to_string(n++));
    ASSERT_EQ(::rename(Root().c_str(), moved.c_str()), 0);
    if (row.atName) {
      auto other = Cache().UpdateTree(15, 3);
      row.atName(other);
    }
    UpdatePatches::ServicePack loaded;
    std::vector<UpdatePatches::File> list;
    _SPVersion version(7);
    ASSERT_TRUE(cache.LoadSPInstallMap(folder, 3, version, &loaded, &list));
    // In the last row SP25 stands at the root's name, so a loader that listed the folder by path
    // would answer 25, and in the other rows it would find no release.
    EXPECT_EQ(18, version.servicePack);
    ASSERT_NE(nullptr, loaded.getUpdatesAt(0));
    EXPECT_EQ("winx64_SP18_1",
              loaded.getUpdatesAt<UpdatePatches::SingleUpdate>(0)->getUpdateName());
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(kwtest::ReadTextFile(moved + "/" + area.Rel() +
                                   "/ServicePacks/SP18/Config/ServicePackFileInstallMap.xml"
                                   ".description"),
              list[0].getChecksum());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    check(row);
    std::error_code ec;
    // Clears away what the row put at the root's name, so the next SP18 cache is not built on top
    // of it. The error code is not looked at; it selects the overload that does not throw.
    std::filesystem::remove_all(Root(), ec);
  }
}

// The feature-release folder is reached once: renamed away right after it
// was reached and another put at its name (the same feature release with
// another map, and a higher one), the release chosen and the map loaded are
// those of the folder reached.
TEST_F(InstallMaps, FeatureReleaseMapComesFromTheFolderReachedOnce) {
  auto area = Cache().UpdateTree(15, 3);
  area.FeatureRelease(
      FixtureFeatureRelease("18").Update(FixtureUpdate("winx64_SP18_1").Binary("a.dll", "a")));
  auto other = Cache().UpdateTree(16, 3);
  // The two decoys catch different mistakes. SP19 would win if the folder were listed again after
  // the swap, and SP18 with another update would show up if the number came from the first folder
  // but the map from the second.
  other.FeatureRelease(
      FixtureFeatureRelease("18").Update(FixtureUpdate("winx64_SP18_9").Binary("b.dll", "b")));
  other.FeatureRelease(
      FixtureFeatureRelease("19").Update(FixtureUpdate("winx64_SP19_1").Binary("c.dll", "c")));
  const std::string folder = area.Path() + "/ServicePacks";
  const std::string moved = area.Path() + "/ServicePacks-moved";
  KWUpdateCache cache(42, false);
  ASSERT_TRUE(cache.TakeHoldOfCacheRoot(Root()).IsSuccess());
  UpdatePatches::ServicePack loaded;
  std::vector<UpdatePatches::File> list;
  _SPVersion version(7);
  bool answer = false;
  int gated = 0;
  // The load runs in the first function, and the swap is tied to its opening of "ServicePacks" as
  // a directory. The change thus falls between reaching the folder and reading from it, which a
  // swap before or after the call could not test.
  ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
      [&] { answer = cache.LoadSPInstallMap(folder, 3, version, &loaded, &list); }, "ServicePacks",
      O_DIRECTORY,
      [&] {
        // The order matters: the original has to leave the name first, since a rename onto a
        // folder that is not empty fails.
        ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::rename((other.Path() + "/ServicePacks").c_str(), folder.c_str()), 0);
      },
      &gated));
  // Had the gate not been reached, the swap would not have taken place and the checks below would
  // pass without proving anything.
  ASSERT_EQ(1, gated);
  ASSERT_TRUE(answer);
  EXPECT_EQ(18, version.servicePack);
  ASSERT_NE(nullptr, loaded.getUpdatesAt(0));
  EXPECT_EQ("winx64_SP18_1", loaded.getUpdatesAt<UpdatePatches::SingleUpdate>(0)->getUpdateName());
  ASSERT_EQ(2u, list.size());
  // The expected text is read through the moved path, because the old one now leads to the decoy.
  EXPECT_EQ(kwtest::ReadTextFile(moved + "/SP18/Config/ServicePackFileInstallMap.xml.description"),
            list[0].getChecksum());
}

// The two checksums come from different sources: the list entry repeats the stored description,
// while the log line shows the sum computed from the map's bytes. OS id 16 takes the Unix form,
// hence the true passed to Checksum.
TEST_F(InstallMaps, UpdatePackMapLogsBothChecksums) {
  auto area = Cache().MediaLoose(16, 16);
  area.Pack(FixturePack("CU3").Update(FixtureUpdate("linux-x8664_CU3_1").Binary("a.so", "A")));
  KWUpdateCache cache(39, false);
  UpdatePatches::CumulativeUpdatePack map;
  std::vector<UpdatePatches::File> list;
  ASSERT_TRUE(cache.LoadCumulativeUpdatePackInstallMap(area.Path(), 16, "CU3", &map, &list));
  std::string mapRel = area.Rel() + "/CU3/Config/CumulativeUpdatePackInstallMap.xml";
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("Config/CumulativeUpdatePackInstallMap.xml", list[0].getName());
  EXPECT_EQ(Cache().Content(mapRel + ".description"), list[0].getChecksum());
  EXPECT_EQ("Config/CumulativeUpdatePackInstallMap.xml.description", list[1].getName());
  EXPECT_EQ(Cache().Checksum(mapRel + ".description", true), list[1].getChecksum());
  EXPECT_EQ(1, CountLogLines("Calculated checksum of update pack install xml file [" +
                             Cache().Checksum(mapRel, true) + "]"));
}

TEST_F(InstallMaps, BinarySetsOfAnOSFolder) {
  // One reader serves all the steps while the folder grows between them, so each call must look at
  // the folder anew. The steps build on one another and cannot be reordered.
  KWUpdateCache cache(40, false);
  std::vector<UpdatePatches::BinarySet> sets(1);  // replaced on success, kept on failure

  // No Updates folder and no feature release.
  auto area = Cache().UpdateTree(15, 16);
  EXPECT_FALSE(cache.getBsNameListFromCache(area.Path(), 16, sets));
  EXPECT_EQ(1u, sets.size());

  // The first loose update (no feature release).
  area.Update(FixtureUpdate("linux-x8664_U_1").Binary("a", "a", {1}, 3).Binary("b", "b", {2}, 7));
  ASSERT_TRUE(cache.getBsNameListFromCache(area.Path(), 16, sets));
  ASSERT_EQ(2u, sets.size());
  // The ids are the last arguments given to Binary above, 3 and 7, and the sets keep that order.
  EXPECT_EQ(3, sets[0].getId());
  EXPECT_EQ(7, sets[1].getId());

  // A feature release whose map lists no update: still the first loose update.
  area.FeatureRelease(FixtureFeatureRelease("19"));
  ASSERT_TRUE(cache.getBsNameListFromCache(area.Path(), 16, sets));
  EXPECT_EQ(2u, sets.size());

  // A feature release with updates: its first update.
  area.FeatureRelease(FixtureFeatureRelease("20").Update(
      FixtureUpdate("linux-x8664_SP20_1").Binary("c", "c", {1}, 9)));
  ASSERT_TRUE(cache.getBsNameListFromCache(area.Path(), 16, sets));
  ASSERT_EQ(1u, sets.size());
  EXPECT_EQ(9, sets[0].getId());

  // The feature release cannot be read.
  area.FeatureRelease(FixtureFeatureRelease("21").NoDescription());
  EXPECT_FALSE(cache.getBsNameListFromCache(area.Path(), 16, sets));
  EXPECT_EQ(1u, sets.size());
  EXPECT_GE(CountLogLines("Failed to read SP info from cache for osid 16"), 1);
}

// Filing looks a release up by its id and adds it when it is new, but adds an OS entry on each
// call. The four calls give release 16 with the OS ids 3, 16 and 3, and release 15 with the OS id
// 3.
TEST_F(InstallMaps, FilingReleaseAndOSLists) {
  KWUpdateCache cache(41, false);
  std::vector<UpdatePatches::File> fr{cachetest::File("f", "1")}, lu{cachetest::File("l", "2")};
  std::vector<UpdatePatches::File> inst{cachetest::File("i", "3")};
  std::vector<UpdatePatches::BinaryV11> media(1);
  media[0].setPath("m");
  std::vector<UpdatePatches::FilesForRel> releases;

  cache.ConvertCacheFilesPerRelOS(16, 3, &fr, &lu, &inst, &media, &releases);
  // Null stands for a list that does not exist: its field stays unset in the OS entry, which the
  // checks tell apart through the isSet methods.
  cache.ConvertCacheFilesPerRelOS(16, 16, nullptr, nullptr, nullptr, &media, &releases);
  cache.ConvertCacheFilesPerRelOS(15, 3, &fr, &lu, &inst, nullptr, &releases);
  // Returns to release 16 after 15 was added, so the release has to be searched for among all
  // those filed and not just compared with the last one.
  cache.ConvertCacheFilesPerRelOS(16, 3, &fr, &lu, &inst, &media, &releases);

  ASSERT_EQ(2u, releases.size());
  // Releases stand in the order in which they were first filed, not sorted by number, so 16 comes
  // before 15.
  EXPECT_EQ(16, releases[0].getReleaseId());
  EXPECT_EQ(15, releases[1].getReleaseId());
  ASSERT_EQ(3u, releases[0].getOsFiles()->size());
  const UpdatePatches::FilesForOS* first = releases[0].getOsFilesAt(0);
  EXPECT_EQ(3, first->getOsId());
  EXPECT_EQ("f", first->getFeatureReleaseFilesAt(0)->getName());
  EXPECT_EQ("l", first->getLooseUpdateFilesAt(0)->getName());
  EXPECT_EQ("i", first->getInstallerFilesAt(0)->getName());
  EXPECT_EQ("m", first->getMediaFilesAt(0)->getPath());
  const UpdatePatches::FilesForOS* second = releases[0].getOsFilesAt(1);
  EXPECT_EQ(16, second->getOsId());
  EXPECT_FALSE(second->isSetFeatureReleaseFiles());
  EXPECT_EQ(3, releases[0].getOsFilesAt(2)->getOsId());  // the same OS twice: two entries
  EXPECT_FALSE(releases[1].getOsFilesAt(0)->isSetMediaFiles());
}
