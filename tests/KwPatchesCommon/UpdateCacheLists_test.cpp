// File lists of a software cache: conversions, printing and the loose-update
// location; the applicable binaries of updates and packs; the checksum lists
// by kind (installer, feature release, loose updates, one pack, all packs)
// over generated caches.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "UpdateCacheTestUtil.h"
#include "support/OpenGate.h"

using cachetest::AsMap;
using cachetest::CacheTest;
using cachetest::CountLogLines;
using cachetest::Names;
using cachetest::Packages;
using cachetest::PutBehindLink;
using kwtest::FixtureFeatureRelease;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;

namespace {

class Lists : public CacheTest {};

// One binary of an in-memory install map.
struct Bin {
  int set;
  int package;
  std::string path;
  std::string checksum;
  std::string flag;
};

UpdatePatches::SingleUpdate MakeUpdate(const std::string& name, const std::vector<Bin>& bins,
                                       const std::vector<std::string>& configFiles = {}) {
  UpdatePatches::SingleUpdate update;
  update.setUpdateName(name);
  UpdatePatches::UpdateConfig config;
  for (const std::string& f : configFiles)
    config.addUpdateConfigFiles(cachetest::File(f, "c-" + f));
  update.setUpdateConfig(config);
  std::vector<std::pair<int, std::vector<std::pair<int, std::vector<Bin> > > > > sets;
  for (const Bin& b : bins) {
    auto set =
        std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.first == b.set; });
    if (set == sets.end()) set = sets.insert(sets.end(), {b.set, {}});
    auto pkg = std::find_if(set->second.begin(), set->second.end(),
                            [&](const auto& p) { return p.first == b.package; });
    if (pkg == set->second.end()) pkg = set->second.insert(set->second.end(), {b.package, {}});
    pkg->second.push_back(b);
  }
  for (const auto& s : sets) {
    UpdatePatches::BinarySet set;
    set.setId(s.first);
    for (const auto& p : s.second) {
      UpdatePatches::Package package;
      package.setId(p.first);
      package.makeBinaries();
      for (const Bin& b : p.second) {
        UpdatePatches::Binary binary;
        binary.setPath(b.path);
        binary.setChecksum(b.checksum);
        if (!b.flag.empty()) binary.setInstallFlag(b.flag);
        package.addBinaries(binary);
      }
      set.addPackages(package);
    }
    update.addBinarySets(set);
  }
  return update;
}

std::vector<std::pair<std::string, std::string> > Pairs(
    const std::vector<UpdatePatches::File>& list) {
  std::vector<std::pair<std::string, std::string> > out;
  for (const auto& f : list) out.push_back(std::make_pair(f.getName(), f.getChecksum()));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversions, printing, loose-update location

TEST_F(Lists, ConversionsKeepNamesChecksumsAndOrder) {
  KWUpdateCache cache(51, false);
  std::vector<UpdatePatches::File> files{cachetest::File("b/x", "1"), cachetest::File("a/y", "0x2"),
                                         cachetest::File("c", "")};
  std::vector<UpdatePatches::BinaryV11> media(1);
  media[0].setPath("kept");
  cache.ConvertFileListToBinaryV11List(files, media);
  ASSERT_EQ(4u, media.size());
  EXPECT_EQ("kept", media[0].getPath());
  EXPECT_EQ("a/y", media[2].getPath());
  EXPECT_EQ("a/y", media[2].getName());  // the whole relative path, not its last part
  EXPECT_EQ("0x2", media[2].getChecksum());
  EXPECT_FALSE(media[2].isSetOsIdText());

  std::vector<UpdatePatches::File> back;
  media.erase(media.begin());
  UpdatePatches::BinaryV11 noPath;
  noPath.setName("name only");
  noPath.setChecksum("9");
  media.push_back(noPath);
  cache.ConvertBinaryV11ListToFileList(media, back);
  ASSERT_EQ(4u, back.size());
  EXPECT_EQ(Pairs(files), Pairs(std::vector<UpdatePatches::File>(back.begin(), back.begin() + 3)));
  EXPECT_EQ("", back[3].getName());
  EXPECT_EQ("9", back[3].getChecksum());
}

TEST_F(Lists, PrintingOneLinePerEntry) {
  KWUpdateCache cache(52, false);
  std::vector<UpdatePatches::File> files{cachetest::File("p/one", "11"),
                                         cachetest::File("p/two", "22")};
  std::vector<UpdatePatches::BinaryV11> media;
  cache.ConvertFileListToBinaryV11List(files, media);
  media[1].setPath("p/three");
  cache.PrintFileCheckSumList(&files, "[Reader]");
  cache.PrintFileCheckSumList(&media, "[Reader]");
  std::vector<UpdatePatches::File> none;
  cache.PrintFileCheckSumList(&none, "[Reader]");
  EXPECT_EQ(2, CountLogLines("[p/one : 11]"));
  EXPECT_EQ(1, CountLogLines("[p/two : 22]"));
  EXPECT_EQ(1, CountLogLines("[p/three : 22]"));
  // Level 10, with the reader's job id and tag.
  EXPECT_EQ(1, CountLogLines("job=52 L10 [Reader] [p/three : 22]"));
}

TEST_F(Lists, PrintingNothingBelowLevel10) {
  for (int level : {0, 9}) {
    kwtest::TempHostRoot host;  // a fresh registry and log
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", level));
    KWUpdateCache cache(53, false);
    std::vector<UpdatePatches::File> files{cachetest::File("p/one", "11")};
    std::vector<UpdatePatches::BinaryV11> media;
    cache.ConvertFileListToBinaryV11List(files, media);
    cache.PrintFileCheckSumList(&files, "[Reader]");
    cache.PrintFileCheckSumList(&media, "[Reader]");
    EXPECT_EQ(0, CountLogLines("[p/one : 11]")) << "level " << level;
  }
}

TEST_F(Lists, LooseUpdateLocation) {
  struct Case {
    int osId;
    bool pack;
    const char* expected;
  };
  const Case cases[] = {
      {1, false, "BinaryPayload32/LooseUpdates/Updates/U/a"},
      {1, true, "BinaryPayload32/LooseUpdates/U/a"},
      {3, false, "BinaryPayload/LooseUpdates/Updates/U/a"},
      {3, true, "BinaryPayload/LooseUpdates/U/a"},
      {0, false, "BinaryPayload/LooseUpdates/Updates/U/a"},
      {16, false, "linux-x8664/LooseUpdates/Updates/U/a"},
      {16, true, "linux-x8664/LooseUpdates/U/a"},
      {34, true, "linux-arm64/LooseUpdates/U/a"},
      {40, false, "U/a"},  // no OS name: unchanged
  };
  KWUpdateCache cache(53, false);
  for (const Case& c : cases) {
    std::vector<UpdatePatches::File> list{cachetest::File("U/a", "1")};
    cache.PrependLooseUpdateLoc(c.osId, &list, c.pack);
    EXPECT_EQ(c.expected, list[0].getName()) << c.osId << " " << c.pack;
    EXPECT_EQ("1", list[0].getChecksum());
  }
  std::vector<UpdatePatches::File> list{cachetest::File("x", "1")};
  cache.PrependLooseUpdateLoc(3, &list, true);
  cache.PrependLooseUpdateLoc(3, &list, true);
  EXPECT_EQ("BinaryPayload/LooseUpdates/BinaryPayload/LooseUpdates/x", list[0].getName());
  std::vector<UpdatePatches::File> empty;
  cache.PrependLooseUpdateLoc(3, &empty, false);
  EXPECT_TRUE(empty.empty());
}

// ---------------------------------------------------------------------------
// Applicable binaries

TEST_F(Lists, ApplicableBinariesOfAnUpdate) {
  KWUpdateCache cache(54, false);
  UpdatePatches::SingleUpdate update = MakeUpdate("U",
                                                  {{3, 1002, "Base\\x.dll", "0", ""},
                                                   {3, 1003, "Base\\x.dll", "0", ""},
                                                   {3, 1003, "y.dll", "11", "Stub"},
                                                   {7, 1002, "z.dll", "22", "ExtractInstall"}},
                                                  {"Config/update.ini"});
  struct Case {
    int set;
    std::vector<int> packages;
    bool skipStubs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {}, false, {"Base/x.dll", "Base/x.dll", "y.dll", "z.dll"}},
      {7, {}, false, {"z.dll"}},
      {3, {1002}, false, {"Base/x.dll"}},
      {3, {1003}, false, {"Base/x.dll", "y.dll"}},
      {3, {1003}, true, {"Base/x.dll"}},
      {7, {1003}, false, {}},
      {5, {}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<UpdatePatches::File> out;
    bool applicable = false;
    cache.LoadApplicableBinFromUpdate(c.set, Packages(c.packages), &update, applicable, out,
                                      c.skipStubs);
    EXPECT_EQ(c.expected, Names(out)) << c.set;
    EXPECT_EQ(!c.expected.empty(), applicable) << c.set;
  }
  // Recorded checksums are taken unchanged, "0" included.
  std::vector<UpdatePatches::File> out;
  bool applicable = false;
  cache.LoadApplicableBinFromUpdate(3, Packages({1002}), &update, applicable, out, false);
  EXPECT_EQ("0", out[0].getChecksum());
  // Only stubs: applicable, nothing listed.
  UpdatePatches::SingleUpdate stubs = MakeUpdate("S", {{1, 5, "s.dll", "1", "Stub"}});
  out.clear();
  applicable = false;
  cache.LoadApplicableBinFromUpdate(0, {}, &stubs, applicable, out, true);
  EXPECT_TRUE(applicable);
  EXPECT_TRUE(out.empty());
  // A chosen package without binaries does not make an update apply; a true flag stays true.
  UpdatePatches::SingleUpdate empty = MakeUpdate("E", {});
  UpdatePatches::BinarySet set;
  set.setId(1);
  UpdatePatches::Package package;
  package.setId(5);
  set.addPackages(package);
  empty.addBinarySets(set);
  applicable = false;
  cache.LoadApplicableBinFromUpdate(0, {}, &empty, applicable, out, false);
  EXPECT_FALSE(applicable);
  applicable = true;
  cache.LoadApplicableBinFromUpdate(0, {}, &empty, applicable, out, false);
  EXPECT_TRUE(applicable);
  cache.LoadApplicableBinFromUpdate(0, {}, nullptr, applicable, out, false);
  EXPECT_TRUE(out.empty());
  // A record that did not come through a loader names nothing outside its folder either.
  UpdatePatches::SingleUpdate unsafe = MakeUpdate(
      "X",
      {{1, 5, "..\\..\\x.dll", "1", ""}, {1, 5, "/etc/y", "2", ""}, {1, 5, "ok.dll", "3", ""}});
  applicable = false;
  cache.LoadApplicableBinFromUpdate(0, {}, &unsafe, applicable, out, false);
  EXPECT_EQ(std::vector<std::string>{"ok.dll"}, Names(out));
}

TEST_F(Lists, ApplicableEntriesOfAnUpdatePack) {
  KWUpdateCache cache(55, false);
  UpdatePatches::CumulativeUpdatePack pack;
  UpdatePatches::PackConfig config;
  config.addPackConfigFiles(cachetest::File("Config\\KWUpdatePack_Cumulative.ini", "p1"));
  pack.setPackConfig(config);
  pack.addPackUpdates(MakeUpdate(
      "A", {{1, 1002, "a\\a.dll", "1", ""}, {1, 1002, "s.dll", "2", "Stub"}}, {"Config\\a.ini"}));
  pack.addPackUpdates(MakeUpdate("B", {{1, 1003, "b.dll", "3", ""}}, {"Config/b.ini"}));
  pack.addPackUpdates(MakeUpdate("C", {{1, 1002, "c.dll", "4", "Stub"}}, {"Config/c.ini"}));

  std::vector<UpdatePatches::File> out;
  bool applicable = false;
  cache.LoadApplicableBinFromCumulativeUpdatePack(0, Packages({1002}), &pack, applicable, out);
  EXPECT_TRUE(applicable);
  EXPECT_EQ((std::vector<std::string>{"a/a.dll", "Config/a.ini", "Config/c.ini",
                                      "Config/KWUpdatePack_Cumulative.ini"}),
            Names(out));
  EXPECT_EQ(1, CountLogLines("Update [B] is not applicable for packages = [ 1002]"));

  // None applies: the flag stays false, the pack's own files are still appended.
  out.clear();
  applicable = false;
  cache.LoadApplicableBinFromCumulativeUpdatePack(0, Packages({9}), &pack, applicable, out);
  EXPECT_FALSE(applicable);
  EXPECT_EQ(std::vector<std::string>{"Config/KWUpdatePack_Cumulative.ini"}, Names(out));
}

// ---------------------------------------------------------------------------
// Installer files

TEST_F(Lists, InstallerList) {
  KWUpdateCache cache(56, false);
  std::vector<UpdatePatches::File> out;
  EXPECT_TRUE(cache.GetInstallFilesCheckSumList(Root() + "/none", 3, out));
  EXPECT_TRUE(out.empty());

  auto area = Cache().UpdateTree(15, 16);
  area.Installer({{"install.sh", "sh"}, {"pkg/base.tar", "tar"}});
  std::string windowsStyle = area.Path();
  for (char& ch : windowsStyle)
    if (ch == '/') ch = '\\';
  windowsStyle[0] = '/';
  ASSERT_TRUE(cache.GetInstallFilesCheckSumList(windowsStyle, 16, out));
  std::string mapRel = area.Rel() + "/InstallFileCheckSum.xml";
  std::vector<std::pair<std::string, std::string> > expected{
      {"install.sh", kwtest::UnixChecksumText("sh")},
      {"pkg/base.tar", kwtest::UnixChecksumText("tar")},
      {"InstallFileCheckSum.xml", Cache().Content(mapRel + ".description")},
      {"InstallFileCheckSum.xml.description", Cache().Checksum(mapRel + ".description", true)}};
  EXPECT_EQ(expected, Pairs(out));

  // A folder without its map.
  Cache().WriteFile("nomap/setup.exe", "x");
  out.clear();
  EXPECT_FALSE(cache.GetInstallFilesCheckSumList(Cache().Path("nomap"), 3, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(1, CountLogLines("Failed to read install files from cache for osid 3"));
}

// The last component of path.
std::string LastName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Each list given its folder by its name takes hold once, as it starts, of
// the folder that holds it (the installer files) or of the folder of the
// packs (one pack): the cache renamed away right after that hold, and the
// same tree laid at its name with another file or nothing left there, the
// list is that of the folder held and nothing at the name is looked at.
TEST_F(Lists, EachListReadsTheFolderItHeldNotTheOneAtItsName) {
  const std::string away = Root() + ".away";
  const struct Row {
    const char* what;
    // Lays the tree with its one file named file; the folder the list is given.
    std::function<std::string(const std::string& file)> lay;
    // The folder the list takes hold of, given the one it is given.
    std::function<std::string(const std::string& folder)> held;
    std::function<bool(KWUpdateCache&, const std::string&, std::vector<UpdatePatches::File>&)> run;
    const char* listed;  // the held file's name in the list
  } rows[] = {
      {"the installer files",
       [&](const std::string& file) {
         return Cache().UpdateTree(15, 16).Installer({{file, "x"}}).Path();
       },
       [](const std::string& folder) { return folder.substr(0, folder.rfind('/')); },
       [](KWUpdateCache& cache, const std::string& folder, std::vector<UpdatePatches::File>& out) {
         return cache.GetInstallFilesCheckSumList(folder, 16, out);
       },
       "held.sh"},
      {"one update pack",
       [&](const std::string& file) {
         auto area = Cache().MediaLoose(16, 16);
         area.Pack(FixturePack("CU3").Update(FixtureUpdate("U_CU3_1").Binary(file, "P", {1002})));
         return area.Path();
       },
       [](const std::string& folder) { return folder; },
       [](KWUpdateCache& cache, const std::string& folder, std::vector<UpdatePatches::File>& out) {
         return cache.GetCumulativeUpdatePackFilesCheckSumList(folder, 16, 0, "CU3",
                                                               Packages({1002}), out, false);
       },
       "CU3/held.sh"},
  };
  for (const Row& row : rows)
    for (const bool layAtName : {true, false}) {
      SCOPED_TRACE(std::string(row.what) +
                   (layAtName ? ", another tree at the name" : ", nothing"));
      const std::string folder = row.lay("held.sh");
      KWUpdateCache cache(64, false);
      std::vector<UpdatePatches::File> out;
      bool answered = false;
      int gated = 0;
      ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
          [&] { answered = row.run(cache, folder, out); }, LastName(row.held(folder)), O_DIRECTORY,
          [&] {
            ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
            if (layAtName) {
              ASSERT_EQ(row.lay("named.sh"), folder);
            }
          },
          &gated));
      EXPECT_EQ(gated, 1);
      EXPECT_TRUE(answered);
      const std::vector<std::string> names = Names(out);
      EXPECT_EQ(1, std::count(names.begin(), names.end(), std::string(row.listed)));
      for (const std::string& name : names)
        EXPECT_EQ(name.find("named"), std::string::npos) << name;
      kwtest::RemoveTree(Root());
      kwtest::RemoveTree(away);
    }
}

// A list given the very folder its reader holds as its root (as the seed
// updates' reader holds its location) lists that folder.
TEST_F(Lists, AListGivenTheFolderItsReaderHoldsListsIt) {
  auto tree = Cache().UpdateTree(15, 16);
  tree.Installer({{"install.sh", "sh"}}).Update(FixtureUpdate("U1").Binary("u.so", "U", {1002}));
  auto area = Cache().MediaLoose(16, 16);
  area.Pack(FixturePack("CU3").Update(FixtureUpdate("U_CU3_1").Binary("p.so", "P", {1002})));
  const struct Row {
    const char* what;
    std::string folder;  // held by the reader, and given to the list
    std::function<bool(KWUpdateCache&, std::vector<UpdatePatches::File>&)> run;
    const char* listed;
  } rows[] = {
      {"the installer files", tree.Path(),
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& out) {
         return cache.GetInstallFilesCheckSumList(tree.Path(), 16, out);
       },
       "install.sh"},
      {"the loose updates", tree.Path() + "/Updates",
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& out) {
         return cache.GetLooseUpdateFilesCheckSumList(tree.Path() + "/Updates", 16, 0,
                                                      Packages({1002}), out, nullptr);
       },
       "U1/u.so"},
      {"one update pack", area.Path(),
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& out) {
         return cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0, "CU3",
                                                               Packages({1002}), out, false);
       },
       "CU3/p.so"},
      {"all update packs", area.Path(),
       [&](KWUpdateCache& cache, std::vector<UpdatePatches::File>& out) {
         return cache.GetAllCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0,
                                                                  Packages({1002}), out);
       },
       "CU3/p.so"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwfolder::Folder held;
    ASSERT_TRUE(kwhost::ReachFromOutside(row.folder, kwfolder::kNone, held).IsSuccess());
    KWUpdateCache cache(67, false, std::move(held));
    std::vector<UpdatePatches::File> out;
    EXPECT_TRUE(row.run(cache, out));
    const std::vector<std::string> names = Names(out);
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::string(row.listed)));
    EXPECT_EQ(CountLogLines("[" + row.folder + "], does not exist. Nothing to do"), 0);
    EXPECT_EQ(CountLogLines("at [" + row.folder + "]. Nothing to do"), 0);
  }
}

// Something else than a folder where a list's folder is looked for is no
// missing folder: the list fails as it failed (or finds no pack folder),
// never "nothing to do", which only nothing standing there gives.
TEST_F(Lists, AFileWhereAListsFolderIsLookedForIsNoMissingFolder) {
  auto area = Cache().MediaLoose(16, 3);
  Cache().WriteFile("plain/file", "not a folder");
  const std::string file = Cache().Path("plain/file");
  KWUpdateCache cache(65, false);
  const struct Row {
    const char* what;
    std::function<bool(std::vector<UpdatePatches::File>&)> run;
    bool answer;
    const char* line;
  } rows[] = {
      {"the installer files",
       [&](std::vector<UpdatePatches::File>& out) {
         return cache.GetInstallFilesCheckSumList(file, 3, out);
       },
       false, "Failed to read install files from cache for osid 3"},
      {"the loose updates",
       [&](std::vector<UpdatePatches::File>& out) {
         return cache.GetLooseUpdateFilesCheckSumList(file, 3, 0, {}, out, nullptr);
       },
       false, "Failed to open loose updates folder ["},
      {"one update pack",
       [&](std::vector<UpdatePatches::File>& out) {
         area.File("CU7", "a plain file");
         return cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), 3, 0, "CU7", {}, out,
                                                               true);
       },
       false, "Failed to load update pack's install XML file for [CU7]"},
      {"all update packs",
       [&](std::vector<UpdatePatches::File>& out) {
         return cache.GetAllCumulativeUpdatePackFilesCheckSumList(file, 3, 0, {}, out);
       },
       true, "No Update pack folders found."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int before = CountLogLines(row.line);
    std::vector<UpdatePatches::File> out;
    EXPECT_EQ(row.run(out), row.answer);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(CountLogLines(row.line) - before, 1);
    EXPECT_EQ(CountLogLines("does not exist. Nothing to do"), 0);
  }
}

// The installer folder or an update pack's folder behind a link that leads
// out of the cache is refused with its line, once, and fails the list before
// anything behind it is read; one that stays inside the cache is followed.
TEST_F(Lists, AListsFolderBehindALinkLeadingOutOfTheCacheIsRefusedOnce) {
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  const std::string outside = m_host.Sub("outside");
  const struct Row {
    const char* what;
    bool out;
  } rows[] = {{"inside", false}, {"out", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const cachetest::Lead lead = row.out ? cachetest::Lead::kOut : cachetest::Lead::kRelative;
    auto tree = Cache().UpdateTree(15, 16);
    tree.Installer({{"install.sh", "sh"}});
    auto area = Cache().MediaLoose(16, 16);
    area.Pack(FixturePack("CU3").Update(FixtureUpdate("U_CU3_1").Binary("p.so", "P", {1002})));
    const std::string installer = PutBehindLink(Root(), tree.Rel(), lead, outside);
    const std::string pack = PutBehindLink(Root(), area.Rel() + "/CU3", lead, outside);
    ASSERT_FALSE(installer.empty());
    ASSERT_FALSE(pack.empty());
    const std::string processing = "Processing update pack [CU3] at [" + area.Path() + "]";
    const int processed = CountLogLines(processing);
    KWUpdateCache cache(66, false);
    std::vector<UpdatePatches::File> installerFiles, packFiles;
    EXPECT_EQ(cache.GetInstallFilesCheckSumList(tree.Path(), 16, installerFiles), !row.out);
    EXPECT_EQ(cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0, "CU3",
                                                             Packages({1002}), packFiles, false),
              !row.out);
    EXPECT_EQ(CountLogLines(cachetest::RefusalOf(tree.Path(), installer)), row.out ? 1 : 0);
    EXPECT_EQ(CountLogLines(cachetest::RefusalOf(area.Path() + "/CU3", pack)), row.out ? 1 : 0);
    EXPECT_EQ(installerFiles.empty(), row.out);
    EXPECT_EQ(packFiles.empty(), row.out);
    // Nothing behind a refused link is read.
    EXPECT_EQ(CountLogLines("Failed to read install files from cache for osid 16"), 0);
    EXPECT_EQ(CountLogLines(processing) - processed, row.out ? 0 : 1);
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside);
  }
}

// ---------------------------------------------------------------------------
// Feature release

TEST_F(Lists, FeatureReleaseListTakesWhatApplies) {
  auto area = Cache().UpdateTree(15, 3);
  KWUpdateCache cache(57, false);
  std::vector<UpdatePatches::File> out;
  _SPVersion version(9);
  ASSERT_TRUE(
      cache.GetServicePackFilesCheckSumList(area.Path() + "/ServicePacks", 3, 0, version, {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0, version.servicePack);

  kwtest::FixtureBinary uncomputed;
  uncomputed.path = "common.dll";
  uncomputed.content = "common";
  uncomputed.packages = {1002};
  uncomputed.checksum = "0";
  area.FeatureRelease(
      FixtureFeatureRelease("20")
          .ConfigFile("Config\\fr.cfg", "cfg")
          .Update(FixtureUpdate("winx64_SP20_1").Add(uncomputed).Binary("Base\\x.dll", "X", {1002}))
          .Update(FixtureUpdate("winx64_SP20_2")
                      .Binary("common.dll", "common", {1002, 1003})
                      .Binary("Base\\x.dll", "X", {1002}))
          .Update(FixtureUpdate("winx64_SP20_3").Binary("other.dll", "O", {1003})));
  out.push_back(cachetest::File("already", "1"));
  ASSERT_TRUE(cache.GetServicePackFilesCheckSumList(area.Path() + "/ServicePacks", 3, 0, version,
                                                    Packages({1002}), out));
  EXPECT_EQ(20, version.servicePack);
  std::string base = area.Rel() + "/ServicePacks/SP20/";
  std::string mapRel = base + "Config/ServicePackFileInstallMap.xml";
  std::vector<std::pair<std::string, std::string> > expected{
      {"already", "1"},
      {"servicepack.ini", Cache().Checksum(base + "servicepack.ini", false)},
      {"Config/Updates.txt", Cache().Checksum(base + "Config/Updates.txt", false)},
      {"Config\\fr.cfg", kwtest::WinChecksumText("cfg")},
      {"Base/x.dll", kwtest::WinChecksumText("X")},
      {"UpdateINI/winx64_SP20_1.ini",
       Cache().Checksum(base + "UpdateINI/winx64_SP20_1.ini", false)},
      {"common.dll", kwtest::WinChecksumText("common")},  // the "0" entry claimed no name
      {"UpdateINI/winx64_SP20_2.ini",
       Cache().Checksum(base + "UpdateINI/winx64_SP20_2.ini", false)},
      {"Config/ServicePackFileInstallMap.xml", Cache().Content(mapRel + ".description")},
      {"Config/ServicePackFileInstallMap.xml.description",
       Cache().Checksum(mapRel + ".description", false)}};
  EXPECT_EQ(expected, Pairs(out));
  // Working list: 3 configuration files, 2 binaries and 1 configuration file of each applicable
  // update, 2 map entries; the list held one entry before.
  EXPECT_EQ(1, CountLogLines("Applicable Feature Release files: Total=[11] Unique=[10]"));
  EXPECT_EQ(1, CountLogLines("Feature Release update [winx64_SP20_3] is not applicable"));
}

TEST_F(Lists, FeatureReleaseWithoutItsMapFails) {
  auto area = Cache().UpdateTree(15, 16);
  area.FeatureRelease(FixtureFeatureRelease("20").NoMap());
  KWUpdateCache cache(58, false);
  std::vector<UpdatePatches::File> out;
  _SPVersion version;
  EXPECT_FALSE(cache.GetServicePackFilesCheckSumList(area.Path() + "/ServicePacks", 16, 0, version,
                                                     {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(1, CountLogLines("Failed to read SP info from cache for osid 16"));
}

// ---------------------------------------------------------------------------
// Loose updates

TEST_F(Lists, LooseUpdateList) {
  auto area = Cache().UpdateTree(15, 16);
  area.Update(FixtureUpdate("linux-x8664_U_1")
                  .Binary("Base\\x.so", "X", {1002, 1003})
                  .ConfigFile("Config/extra", "e"));
  area.Update(FixtureUpdate("linux-x8664_U_2").Binary("y.so", "Y", {1004}));
  area.Update(FixtureUpdate("linux-x8664_U_3")
                  .Binary("z.so", "Z", {1002})
                  .MapUpdateName("renamed")
                  .NoDownloadChecksum());
  area.Update(FixtureUpdate(".hidden").Binary("h.so", "H", {1002}));
  area.File("Updates/plainfile", "not an update");

  KWUpdateCache cache(59, false);
  std::vector<UpdatePatches::File> out;
  std::vector<std::string> applicable;
  ASSERT_TRUE(cache.GetLooseUpdateFilesCheckSumList(area.Path() + "/Updates", 16, 0,
                                                    Packages({1002, 1003}), out, &applicable));
  std::sort(applicable.begin(), applicable.end());
  EXPECT_EQ((std::vector<std::string>{"linux-x8664_U_1", "linux-x8664_U_3"}), applicable);

  const std::string u1 = area.Rel() + "/Updates/linux-x8664_U_1/";
  const std::string u3 = area.Rel() + "/Updates/linux-x8664_U_3/";
  std::map<std::string, std::string> expected{
      {"linux-x8664_U_1/Base/x.so", kwtest::UnixChecksumText("X")},
      {"linux-x8664_U_1/Config/update.ini", Cache().Checksum(u1 + "Config/update.ini", true)},
      {"linux-x8664_U_1/Config/extra", kwtest::UnixChecksumText("e")},
      {"linux-x8664_U_1/Config/UpdateFileInstallMap.xml",
       Cache().Content(u1 + "Config/UpdateFileInstallMap.xml.description")},
      {"linux-x8664_U_1/Config/UpdateFileInstallMap.xml.description",
       Cache().Checksum(u1 + "Config/UpdateFileInstallMap.xml.description", true)},
      {"linux-x8664_U_1/updatesChecksum.txt", Cache().Checksum(u1 + "updatesChecksum.txt", true)},
      {"linux-x8664_U_3/z.so", kwtest::UnixChecksumText("Z")},
      // Configuration files go under the update name that the map records.
      {"renamed/Config/update.ini", Cache().Checksum(u3 + "Config/update.ini", true)},
      {"linux-x8664_U_3/Config/UpdateFileInstallMap.xml",
       Cache().Content(u3 + "Config/UpdateFileInstallMap.xml.description")},
      {"linux-x8664_U_3/Config/UpdateFileInstallMap.xml.description",
       Cache().Checksum(u3 + "Config/UpdateFileInstallMap.xml.description", true)},
  };
  EXPECT_EQ(expected, AsMap(out));
  // The binary listed under two packages counts twice in the total, once in the list.
  EXPECT_EQ(1, CountLogLines("Applicable loose update files: Total=[11] Unique=[10]"));
  EXPECT_EQ(1, CountLogLines("unable to get checksum updatesCheckum file"));

  // Binary-set id 0 and no package list: every update.
  out.clear();
  ASSERT_TRUE(
      cache.GetLooseUpdateFilesCheckSumList(area.Path() + "/Updates", 16, 0, {}, out, nullptr));
  EXPECT_EQ(1u, AsMap(out).count("linux-x8664_U_2/y.so"));
}

TEST_F(Lists, LooseUpdateListFailsOnOneBrokenUpdate) {
  auto area = Cache().MediaLoose(16, 3);
  area.Update(FixtureUpdate("winx64_U_1").Binary("a.dll", "A"));
  area.Update(FixtureUpdate("winx64_U_2").Binary("b.dll", "B").NoMap());
  KWUpdateCache cache(60, false);
  std::vector<UpdatePatches::File> out{cachetest::File("before", "1")};
  EXPECT_FALSE(
      cache.GetLooseUpdateFilesCheckSumList(area.Path() + "/Updates", 3, 0, {}, out, nullptr));
  EXPECT_EQ(1u, out.size());
  EXPECT_EQ(1, CountLogLines("Failed to load additional update install XML file for [winx64_U_2]"));

  // A map whose binary leaves its folder fails the list the same way.
  auto other = Cache().MediaLoose(16, 1);
  other.Update(FixtureUpdate("win_U_1").Binary("..\\..\\..\\evil.dll", "E"));
  EXPECT_FALSE(
      cache.GetLooseUpdateFilesCheckSumList(other.Path() + "/Updates", 1, 0, {}, out, nullptr));
  EXPECT_EQ(1u, out.size());

  // Missing and empty folders are no failure.
  EXPECT_TRUE(cache.GetLooseUpdateFilesCheckSumList(Root() + "/none", 3, 0, {}, out, nullptr));
  Cache().WriteFile("emptyUpdates/.keep", "");
  EXPECT_TRUE(
      cache.GetLooseUpdateFilesCheckSumList(Cache().Path("emptyUpdates"), 3, 0, {}, out, nullptr));
  EXPECT_EQ(1u, out.size());
}

// ---------------------------------------------------------------------------
// Update packs

TEST_F(Lists, OnePackWithItsInnerLooseUpdates) {
  for (int osId : {3, 16}) {
    const bool unix = osId > 4;
    auto area = Cache().MediaLoose(16, osId);
    area.Pack(FixturePack("CU3")
                  .Update(FixtureUpdate("U_CU3_1")
                              .Binary("bin\\p.bin", "P", {1002})
                              .ConfigFile("Config/u1.cfg", "u"))
                  .LooseUpdate(FixtureUpdate("U1").Binary("bin/a.bin", "A", {1002})));
    KWUpdateCache cache(61, false);
    std::vector<UpdatePatches::File> out;
    ASSERT_TRUE(cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), osId, 0, "CU3",
                                                               Packages({1002}), out, true));
    const std::string s = unix ? "/" : "\\";
    const std::string pack = area.Rel() + "/CU3/";
    const std::string inner = pack + "Updates/U1/";
    std::vector<std::pair<std::string, std::string> > expected{
        {"CU3/bin/p.bin", kwtest::ChecksumText("P", unix)},
        {"CU3/Config/u1.cfg", kwtest::ChecksumText("u", unix)},
        {"CU3/Config/KWUpdatePack_Cumulative.ini",
         Cache().Checksum(pack + "Config/KWUpdatePack_Cumulative.ini", unix)},
        {"CU3/Config/CumulativeUpdatePackInstallMap.xml",
         Cache().Content(pack + "Config/CumulativeUpdatePackInstallMap.xml.description")},
        {"CU3/Config/CumulativeUpdatePackInstallMap.xml.description",
         Cache().Checksum(pack + "Config/CumulativeUpdatePackInstallMap.xml.description", unix)},
    };
    std::map<std::string, std::string> innerExpected{
        {"CU3/Updates" + s + "U1" + s + "bin" + s + "a.bin", kwtest::ChecksumText("A", unix)},
        {"CU3/Updates" + s + "U1" + s + "Config" + s + "update.ini",
         Cache().Checksum(inner + "Config/update.ini", unix)},
        {"CU3/Updates" + s + "U1" + s + "Config" + s + "UpdateFileInstallMap.xml",
         Cache().Content(inner + "Config/UpdateFileInstallMap.xml.description")},
        {"CU3/Updates" + s + "U1" + s + "Config" + s + "UpdateFileInstallMap.xml.description",
         Cache().Checksum(inner + "Config/UpdateFileInstallMap.xml.description", unix)},
        {"CU3/Updates" + s + "U1" + s + "updatesChecksum.txt",
         Cache().Checksum(inner + "updatesChecksum.txt", unix)},
    };
    ASSERT_EQ(10u, out.size()) << osId;
    std::vector<UpdatePatches::File> head(out.begin(), out.begin() + 5),
        tail(out.begin() + 5, out.end());
    EXPECT_EQ(expected, Pairs(head)) << osId;
    EXPECT_EQ(innerExpected, AsMap(tail)) << osId;

    // Without the inner loose updates.
    out.clear();
    ASSERT_TRUE(cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), osId, 0, "CU3",
                                                               Packages({1002}), out, false));
    EXPECT_EQ(expected, Pairs(out));
    // Not for the client's packages: nothing at all, not even the pack's configuration.
    out.clear();
    ASSERT_TRUE(cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), osId, 0, "CU3",
                                                               Packages({7}), out, true));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(Lists, OnePackMissingBrokenOrNamedBadly) {
  auto area = Cache().MediaLoose(16, 3);
  area.Pack(FixturePack("CU4").NoMap().Update(FixtureUpdate("U").Binary("a", "a")));
  area.Pack(FixturePack("CU5").Update(FixtureUpdate("U").Stub("s", "s")));
  KWUpdateCache cache(62, false);
  std::vector<UpdatePatches::File> out;
  EXPECT_TRUE(
      cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), 3, 0, "CU9", {}, out, true));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(
      cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), 3, 0, "CU4", {}, out, true));
  EXPECT_FALSE(cache.GetCumulativeUpdatePackFilesCheckSumList(
      area.Path(), 3, 0, "../LooseUpdates/CU5", {}, out, true));
  EXPECT_TRUE(out.empty());
  // A pack of stubs only applies: its configuration is listed, no binary.
  ASSERT_TRUE(
      cache.GetCumulativeUpdatePackFilesCheckSumList(area.Path(), 3, 0, "CU5", {}, out, true));
  EXPECT_EQ(1u, AsMap(out).count("CU5/Config/KWUpdatePack_Cumulative.ini"));
  EXPECT_EQ(0u, AsMap(out).count("CU5/s"));
}

TEST_F(Lists, AllPacksTakeOnlyPackFoldersWithTheirIni) {
  auto area = Cache().MediaLoose(16, 16);
  for (const char* name : {"CU0", "CU01", "CU2", "CU10", "cu4", "CU5a"})
    area.Pack(FixturePack(name).Update(FixtureUpdate("U").Binary(std::string(name) + ".so", "x")));
  area.Pack(FixturePack("CU12").NoPackIni().Update(FixtureUpdate("U").Binary("CU12.so", "x")));
  area.File("CU7", "a plain file");
  area.Update(FixtureUpdate("linux-x8664_U_1").Binary("l.so", "l"));

  KWUpdateCache cache(63, false);
  std::vector<UpdatePatches::File> out;
  ASSERT_TRUE(cache.GetAllCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0, {}, out));
  std::set<std::string> packs;
  for (const auto& f : out) packs.insert(f.getName().substr(0, f.getName().find('/')));
  EXPECT_EQ((std::set<std::string>{"CU2", "CU10"}), packs);
  std::map<std::string, std::string> got = AsMap(out);
  EXPECT_EQ(kwtest::UnixChecksumText("x"), got["CU2/CU2.so"]);
  EXPECT_EQ(kwtest::UnixChecksumText("x"), got["CU10/CU10.so"]);
  EXPECT_EQ(1, CountLogLines("Configuration file [" + area.Path() +
                             "/CU12/Config/KWUpdatePack_Cumulative.ini] does "
                             "not exist, skipping current folder"));

  // A pack that cannot be read fails the whole list.
  area.Pack(FixturePack("CU20").NoDescription().Update(FixtureUpdate("U").Binary("b", "b")));
  EXPECT_FALSE(cache.GetAllCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0, {}, out));
  EXPECT_EQ(1, CountLogLines("Failed to process update pack [CU20]"));

  // Nothing to list.
  std::vector<UpdatePatches::File> none;
  EXPECT_TRUE(cache.GetAllCumulativeUpdatePackFilesCheckSumList(Root() + "/none", 16, 0, {}, none));
  Cache().WriteFile("nopacks/CU3", "file");
  EXPECT_TRUE(
      cache.GetAllCumulativeUpdatePackFilesCheckSumList(Cache().Path("nopacks"), 16, 0, {}, none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(1,
            CountLogLines("No Cumulative updates pack found at [" + Cache().Path("nopacks") + "]"));
}

// A pack folder counts when a regular file stands at its
// Config/KWUpdatePack_Cumulative.ini, a link inside the cache followed to
// it; a folder, a pipe or a link to nothing there is no configuration file
// (its line said, the pack passed over). A link leading out of the cache, at
// the file or at the folder that holds it, or one that goes round, is not
// passed over in silence: its line is said and the list fails.
TEST_F(Lists, APacksConfigurationFileIsARegularFileBelowThePack) {
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/Config/KWUpdatePack_Cumulative.ini", "[Pack]\n"));
  enum Answer { kListed, kPassedOver, kRefused };
  const struct Row {
    const char* what;
    // Puts what the row names at ini (the pack's own file already removed).
    std::function<bool(const std::string& ini)> put;
    Answer answer;
  } rows[] = {
      {"a regular file", [](const std::string& ini) { return kwtest::WriteTextFile(ini, "x"); },
       kListed},
      {"a link inside the cache to a regular file",
       [](const std::string& ini) {
         return kwtest::WriteTextFile(ini + ".real", "x") &&
                ::symlink("KWUpdatePack_Cumulative.ini.real", ini.c_str()) == 0;
       },
       kListed},
      {"a folder", [](const std::string& ini) { return ::mkdir(ini.c_str(), 0755) == 0; },
       kPassedOver},
      {"a pipe", [](const std::string& ini) { return ::mkfifo(ini.c_str(), 0644) == 0; },
       kPassedOver},
      {"a link to nothing",
       [](const std::string& ini) { return ::symlink("missing.ini", ini.c_str()) == 0; },
       kPassedOver},
      {"a link leading out of the cache",
       [&](const std::string& ini) {
         const std::string target = outside + "/Config/KWUpdatePack_Cumulative.ini";
         return ::symlink(target.c_str(), ini.c_str()) == 0;
       },
       kRefused},
      {"its folder a link leading out of the cache",
       [&](const std::string& ini) {
         const std::string config = ini.substr(0, ini.rfind('/'));
         kwtest::RemoveTree(config);
         return ::symlink((outside + "/Config").c_str(), config.c_str()) == 0;
       },
       kRefused},
      {"a link that goes round",
       [](const std::string& ini) {
         return ::symlink("KWUpdatePack_Cumulative.ini", ini.c_str()) == 0;
       },
       kRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto area = Cache().MediaLoose(16, 16);
    area.Pack(FixturePack("CU3").Update(FixtureUpdate("U").Binary("p.so", "P")));
    const std::string ini = area.Path() + "/CU3/Config/KWUpdatePack_Cumulative.ini";
    ASSERT_EQ(::unlink(ini.c_str()), 0);
    ASSERT_TRUE(row.put(ini));
    const std::string passedOver =
        "Configuration file [" + ini + "] does not exist, skipping current folder";
    const int skipped = CountLogLines(passedOver);
    const int refusals = CountLogLines("Refusing link [" + area.Path() + "/CU3/Config");
    KWUpdateCache cache(68, false);
    std::vector<UpdatePatches::File> out;
    EXPECT_EQ(cache.GetAllCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0, {}, out),
              row.answer != kRefused);
    EXPECT_EQ(AsMap(out).count("CU3/p.so"), row.answer == kListed ? 1u : 0u);
    EXPECT_EQ(CountLogLines(passedOver) - skipped, row.answer == kPassedOver ? 1 : 0);
    EXPECT_EQ(CountLogLines("Refusing link [" + area.Path() + "/CU3/Config") - refusals,
              row.answer == kRefused ? 1 : 0);
    kwtest::RemoveTree(Root());
  }
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/Config/KWUpdatePack_Cumulative.ini"), "[Pack]\n");
}

// The scan for packs tests each pack's configuration file below the folder
// of the packs it holds: the cache renamed away right after the list took
// hold of it, and the same packs laid at its name with the configuration
// file only where the held tree has none, the packs listed are those the
// held tree's files make.
TEST_F(Lists, ThePackScanTestsTheConfigurationFilesOfTheFolderItHeld) {
  const std::string away = Root() + ".away";
  for (const bool heldHasIni : {true, false}) {
    SCOPED_TRACE(heldHasIni ? "the held pack has its file" : "only the pack at the name has it");
    auto lay = [&](bool withIni, const char* binary) {
      FixturePack pack("CU3");
      if (!withIni) pack.NoPackIni();
      pack.Update(FixtureUpdate("U").Binary(binary, "P"));
      auto area = Cache().MediaLoose(16, 16);
      area.Pack(pack);
      return area.Path();
    };
    const std::string folder = lay(heldHasIni, "held.so");
    const std::string ini = folder + "/CU3/Config/KWUpdatePack_Cumulative.ini";
    const std::string passedOver =
        "Configuration file [" + ini + "] does not exist, skipping current folder";
    const int skipped = CountLogLines(passedOver);
    KWUpdateCache cache(69, false);
    std::vector<UpdatePatches::File> out;
    bool answered = false;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] {
          answered = cache.GetAllCumulativeUpdatePackFilesCheckSumList(folder, 16, 0, {}, out);
        },
        LastName(folder.substr(0, folder.rfind('/'))), O_DIRECTORY,
        [&] {
          ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
          ASSERT_EQ(lay(!heldHasIni, "named.so"), folder);
        },
        &gated));
    EXPECT_EQ(gated, 1);
    EXPECT_TRUE(answered);
    const std::map<std::string, std::string> listed = AsMap(out);
    EXPECT_EQ(listed.count("CU3/held.so"), heldHasIni ? 1u : 0u);
    EXPECT_EQ(listed.count("CU3/named.so"), 0u);
    EXPECT_EQ(CountLogLines(passedOver) - skipped, heldHasIni ? 0 : 1);
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(away);
  }
}

// The checksum of an applicable loose update's updatesChecksum.txt is that
// of the file below the loose updates' folder the list held: the cache
// renamed away right after the list took hold of it, and the same update
// laid at its name with another checksum file, the list gives the held
// file's checksum.
TEST_F(Lists, TheUpdatesChecksumFileIsReadBelowTheFolderTheListHeld) {
  const std::string away = Root() + ".away";
  auto lay = [&](const std::string& text) {
    auto area = Cache().UpdateTree(15, 16);
    area.Update(FixtureUpdate("linux-x8664_U_1").Binary("a.so", "A").DownloadChecksum(text));
    return area.Path();
  };
  const std::string area = lay("held");
  KWUpdateCache cache(70, false);
  std::vector<UpdatePatches::File> out;
  bool answered = false;
  int gated = 0;
  ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
      [&] {
        answered =
            cache.GetLooseUpdateFilesCheckSumList(area + "/Updates", 16, 0, {}, out, nullptr);
      },
      LastName(area), O_DIRECTORY,
      [&] {
        ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
        ASSERT_EQ(lay("at the name"), area);
      },
      &gated));
  EXPECT_EQ(gated, 1);
  EXPECT_TRUE(answered);
  EXPECT_EQ(AsMap(out)["linux-x8664_U_1/updatesChecksum.txt"], kwtest::UnixChecksumText("held"));
}

// An updatesChecksum.txt behind a link that stays inside the cache is read
// where the link leads; one behind a link leading out of the cache is not
// read: the list goes on without it and says that its checksum could not be
// had, naming the file as the list names it.
TEST_F(Lists, AnUpdatesChecksumFileBehindALinkLeadingOutIsNotRead) {
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/sums.txt", "outside"));
  const struct Row {
    const char* what;
    std::string target;  // the link's text
    const char* read;    // what the list reads through it; null: nothing
  } rows[] = {{"inside", "../../sums.txt", "inside"}, {"out", outside + "/sums.txt", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto area = Cache().UpdateTree(15, 16);
    area.Update(FixtureUpdate("linux-x8664_U_1").Binary("a.so", "A"));
    area.File("sums.txt", "inside");
    const std::string file = area.Path() + "/Updates/linux-x8664_U_1/updatesChecksum.txt";
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::symlink(row.target.c_str(), file.c_str()), 0);
    const std::string failed = "unable to get checksum updatesCheckum file [" + file + "]";
    const int before = CountLogLines(failed);
    KWUpdateCache cache(71, false);
    std::vector<UpdatePatches::File> out;
    EXPECT_TRUE(
        cache.GetLooseUpdateFilesCheckSumList(area.Path() + "/Updates", 16, 0, {}, out, nullptr));
    const std::map<std::string, std::string> listed = AsMap(out);
    EXPECT_EQ(listed.count("linux-x8664_U_1/a.so"), 1u);
    const auto sum = listed.find("linux-x8664_U_1/updatesChecksum.txt");
    if (row.read != nullptr) {
      ASSERT_NE(sum, listed.end());
      EXPECT_EQ(sum->second, kwtest::UnixChecksumText(row.read));
    } else {
      EXPECT_EQ(sum, listed.end());
    }
    EXPECT_EQ(CountLogLines(failed) - before, row.read != nullptr ? 0 : 1);
    kwtest::RemoveTree(Root());
  }
}
