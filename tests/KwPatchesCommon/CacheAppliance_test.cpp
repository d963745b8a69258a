// Appliance OS-patch files of a cache: the UNIX configuration (or the mini
// configuration of a remote cache) against the files the cache holds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "nPatchDownload/ApplianceLists.h"
#include "UpdateCacheTestUtil.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/XMLEncoder.h"

namespace {

using cachetest::CacheTest;

typedef std::vector<std::pair<std::string, std::string> > Pairs;

std::string UnixConfig(const Pairs& patches) {
  UpdatePatches::UnixKWApplianceOSPatches config;
  UpdatePatches::KWApplianceUnixOSInfo os;
  os.setOsName("rhel8");
  std::vector<UpdatePatches::BinaryV11> files;
  for (const auto& p : patches) {
    UpdatePatches::BinaryV11 b;
    b.setPath(p.first);
    b.setChecksum(p.second);
    files.push_back(b);
  }
  kwcache::SetListField(os, 0xd13af6, files);
  kwcache::SetListField(config, 0x0009e4, std::vector<UpdatePatches::KWApplianceUnixOSInfo>{os});
  std::string xml;
  EXPECT_EQ(XMLEncoder::serialize(&config, xml), 0);
  return xml;
}

UpdatePatches::KWApplianceOSInfoList OsList(const std::vector<std::pair<int, std::string> >& oses) {
  UpdatePatches::KWApplianceOSInfoList list;
  std::vector<UpdatePatches::KWApplianceOSInfo> entries;
  for (const auto& o : oses) {
    UpdatePatches::KWApplianceOSInfo info;
    info.setMainOSType(o.first);
    info.setOsName(o.second);
    entries.push_back(info);
  }
  kwcache::SetListField(list, 0x78b87f, entries);
  return list;
}

std::map<std::string, std::string> AsMap(const std::vector<UpdatePatches::File>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) out[f.getName()] = f.getChecksum();
  return out;
}

TEST_F(CacheTest, UnixApplianceFilesFromTheConfiguration) {
  Cache().ApplianceFile("Unix", "rhel/a.rpm", "a");
  Cache().ApplianceFile("Unix", "rhel/b.rpm", "b");
  Cache().ApplianceFile("Unix", "rhel/c.rpm", "c");
  Cache().ApplianceFile("Unix", "repodata.tar", "repo");
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Unix.xml",
                    UnixConfig({{"Unix\\rhel\\a.rpm", "0x1A"},
                                {"Unix/rhel/b.rpm", "032"},
                                {"Unix/rhel/c.rpm", "zz"},
                                {"Unix/rhel/missing.rpm", "26"}}));
  const std::string folder = Root() + "/KWAppliance";
  std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
  // Two UNIX entries list the configuration once; an unknown kind is skipped.
  ASSERT_TRUE(ExtractAppliancePatchesFromCache(
      folder, OsList({{0, "rhel8"}, {0, "sles"}, {3, "other"}}), FullVersion(), "rc2", result,
      GetWindowsAppliancePatchFiles));
  ASSERT_EQ(result.size(), 1u);
  const std::map<std::string, std::string> expected = {
      {"KWAppliance\\Unix\\rhel\\a.rpm", "26"},
      {"KWAppliance\\Unix\\rhel\\b.rpm", "26"},
      {"KWAppliance\\Unix\\rhel\\c.rpm", "0"},
      {"KWAppliance\\KWApplianceConfig_Unix.xml",
       Cache().Checksum("KWAppliance/KWApplianceConfig_Unix.xml", false)},
      {"KWAppliance\\Unix\\repodata.tar", kwtest::WinChecksumText("repo")},
  };
  EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(0)]), expected);
  EXPECT_EQ(result[UpdatePatches::KWApplianceMainOSType(0)].size(), expected.size());

  // The mini configuration prepared for rc1 and its archive replace the pair.
  Cache().ApplianceFile("Unix", "pack7.tar", "p7");
  Cache().WriteFile("KWAppliance/KWApplianceMiniConfig_rc1_-_pack7.xml",
                    UnixConfig({{"Unix/rhel/b.rpm", "1"}}));
  std::vector<UpdatePatches::File> files;
  std::string rc1 = "rc1";
  FullVersion version;
  ASSERT_TRUE(ExtractUnixOSApplPatchesFromCache(folder, UpdatePatches::KWApplianceOSInfo(), rc1,
                                                version, files));
  EXPECT_EQ(AsMap(files),
            (std::map<std::string, std::string>{
                {"KWAppliance\\Unix\\rhel\\b.rpm", "1"},
                {"KWAppliance\\KWApplianceMiniConfig_rc1_-_pack7.xml",
                 Cache().Checksum("KWAppliance/KWApplianceMiniConfig_rc1_-_pack7.xml", false)},
                {"KWAppliance\\Unix\\pack7.tar", kwtest::WinChecksumText("p7")}}));
}

// At debug level 10 the UNIX listing logs the decoded configuration and the
// appliance files the cache holds, numbered.
TEST_F(CacheTest, UnixApplianceListingLogsTheConfigurationAndTheFilesAtLevelTen) {
  Cache().ApplianceFile("Unix", "rhel/a.rpm", "a");
  Cache().ApplianceFile("Unix", "rhel/b.rpm", "b");
  Cache().ApplianceFile("Unix", "repodata.tar", "repo");
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Unix.xml",
                    UnixConfig({{"Unix/rhel/a.rpm", "1"}, {"Unix/rhel/zz-marker.rpm", "2"}}));
  const std::string folder = Root() + "/KWAppliance";
  std::vector<UpdatePatches::File> files;
  std::string remote = "rc";
  FullVersion version;
  ASSERT_TRUE(ExtractUnixOSApplPatchesFromCache(folder, UpdatePatches::KWApplianceOSInfo(), remote,
                                                version, files));
  EXPECT_EQ(cachetest::CountLogLines("L1 [ExtractUnixOSApplPatchesFromCache] Local cache appliance "
                                     "files size = [3]"),
            1);
  EXPECT_EQ(cachetest::CountLogLines("L1 [ExtractUnixOSApplPatchesFromCache] The list of "
                                     "appliance files in cache"),
            1);
  for (const char* name : {"Unix/rhel/a.rpm", "Unix/rhel/b.rpm", "Unix/repodata.tar"})
    EXPECT_EQ(cachetest::CountLogLines(std::string("] -> [") + name + "]"), 1) << name;
  for (const char* number : {"[1] -> [", "[2] -> [", "[3] -> ["})
    EXPECT_EQ(cachetest::CountLogLines(number), 1) << number;
  EXPECT_EQ(cachetest::CountLogLines("L10 [ExtractUnixOSApplPatchesFromCache] XML File = "), 1);
}

TEST_F(CacheTest, ApplianceListingsWithNothingOrAnUnreadableWindowsConfiguration) {
  const std::string folder = Root() + "/KWAppliance";
  std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
  // No configuration: an empty UNIX list, no failure.
  Cache().ApplianceFile("Unix", "rhel/a.rpm", "a");
  ASSERT_TRUE(ExtractAppliancePatchesFromCache(folder, OsList({{0, "rhel8"}}), FullVersion(), "rc",
                                               result, GetWindowsAppliancePatchFiles));
  EXPECT_TRUE(result[UpdatePatches::KWApplianceMainOSType(0)].empty());
  EXPECT_TRUE(ExtractAppliancePatchesFromCache(folder, OsList({}), FullVersion(), "rc", result,
                                               GetWindowsAppliancePatchFiles));
  // A Windows configuration that cannot be read fails the listing instead of
  // listing nothing.
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Windows.xml", "<x/>");
  result.clear();
  EXPECT_FALSE(ExtractAppliancePatchesFromCache(folder, OsList({{2, "Win2019"}}), FullVersion(),
                                                "rc", result, GetWindowsAppliancePatchFiles));
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(KWUpdateCache::GetKWApplianceOSType("unix"), UpdatePatches::KWApplianceMainOSType(3));
  EXPECT_EQ(KWUpdateCache::GetKWApplianceOSName(UpdatePatches::KWApplianceMainOSType(7)), "");
}

// A Windows appliance lists the patch files its configuration names for its
// OS (paths as the configuration gives them), then the configuration itself.
TEST_F(CacheTest, WindowsApplianceFilesFromTheConfiguration) {
  UpdatePatches::BinaryV11 patch;
  patch.setPath("Win\\2019\\kb1.msu");
  patch.setChecksum("11");
  UpdatePatches::ApplianceUpdateBundle bundle;
  bundle.addFiles(patch);
  UpdatePatches::ApplianceOSDetails wanted;
  wanted.setOsName("Win2019");
  wanted.addBundles(bundle);
  UpdatePatches::ApplianceOSDetails other(wanted);
  other.setOsName("Win2016");
  UpdatePatches::ApplianceOSInfo os;
  os.setOsName("Windows");
  os.addOsDetails(wanted);
  os.addOsDetails(other);
  UpdatePatches::KWApplianceOSPatches config;
  config.addOsList(os);
  std::string xml;
  ASSERT_EQ(XMLEncoder::serialize(&config, xml), 0);
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Windows.xml", xml);
  std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
  ASSERT_TRUE(ExtractAppliancePatchesFromCache(Root() + "/KWAppliance", OsList({{2, "Win2019"}}),
                                               FullVersion(), "rc", result,
                                               GetWindowsAppliancePatchFiles));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(2)]),
            (std::map<std::string, std::string>{
                {"KWAppliance/Win\\2019\\kb1.msu", "11"},
                {"KWAppliance/KWApplianceConfig_Windows.xml",
                 Cache().Checksum("KWAppliance/KWApplianceConfig_Windows.xml", false)}}));
}

// What a failing or empty UNIX listing answers, says and adds: the step that
// stops it, with the one line that step writes.
TEST_F(CacheTest, UnixApplianceListingStopsAtTheStepThatFails) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> files;  // below the appliance folder; "/" ends a folder
    bool answer;
    std::vector<std::string> added;
    const char* line;  // "<folder>" stands for the appliance folder's path
  };
  const std::string config = UnixConfig({{"Unix/rhel/a.rpm", "7"}, {"Unix/rhel/gone.rpm", "8"}});
  const std::vector<Row> rows = {
      {"no appliance folder",
       {},
       true,
       {},
       "Cannot calculate UNIX appliance OS pacthes as configuration file "
       "[<folder>/KWApplianceConfig_Unix.xml] does not exists"},
      {"no configuration",
       {{"Unix/repodata.tar", "repo"}},
       true,
       {},
       "Cannot calculate UNIX appliance OS pacthes as configuration file "
       "[<folder>/KWApplianceConfig_Unix.xml] does not exists"},
      {"no archive",
       {{"KWApplianceConfig_Unix.xml", config}},
       true,
       {},
       "Cannot calculate UNIX appliance OS pacthes as configuration file "
       "[<folder>/Unix/repodata.tar] does not exists"},
      {"a configuration that cannot be read",
       {{"KWApplianceConfig_Unix.xml/", ""}, {"Unix/repodata.tar", "repo"}},
       false,
       {},
       "Unable to load appliance config file [<folder>/KWApplianceConfig_Unix.xml]"},
      {"a configuration that does not decode",
       {{"KWApplianceConfig_Unix.xml", "<not a configuration"}, {"Unix/repodata.tar", "repo"}},
       false,
       {},
       "Failed to unserialize XML file [<not a configuration] with error code"},
      {"a named file the folder does not hold",
       {{"KWApplianceConfig_Unix.xml", config},
        {"Unix/repodata.tar", "repo"},
        {"Unix/rhel/a.rpm", "a"}},
       true,
       {"KWAppliance\\Unix\\rhel\\a.rpm", "KWAppliance\\KWApplianceConfig_Unix.xml",
        "KWAppliance\\Unix\\repodata.tar"},
       "Not adding file [KWAppliance\\Unix\\rhel\\gone.rpm] to the list of UNIX appliance files"},
      {"an archive that cannot be read",
       {{"KWApplianceConfig_Unix.xml", config},
        {"Unix/repodata.tar/", ""},
        {"Unix/rhel/a.rpm", "a"}},
       false,
       {"KWAppliance\\Unix\\rhel\\a.rpm", "KWAppliance\\KWApplianceConfig_Unix.xml"},
       "Unable to find checksum of  file [Unix/repodata.tar] at path [<folder>]"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string rel = "case" + std::to_string(++n) + "/KWAppliance";
    for (const auto& f : row.files) {
      if (f.first.back() == '/')
        Cache().WriteFile(rel + "/" + f.first + "inside", "");
      else
        Cache().WriteFile(rel + "/" + f.first, f.second);
    }
    const std::string folder = Root() + "/" + rel;
    std::vector<UpdatePatches::File> files;
    std::string remote = "rc";
    FullVersion version;
    EXPECT_EQ(ExtractUnixOSApplPatchesFromCache(folder, UpdatePatches::KWApplianceOSInfo(), remote,
                                                version, files),
              row.answer);
    EXPECT_EQ(cachetest::Names(files), row.added);
    std::string line = row.line;
    const size_t at = line.find("<folder>");
    if (at != std::string::npos) line.replace(at, 8, folder);
    EXPECT_EQ(cachetest::CountLogLines("[ExtractUnixOSApplPatchesFromCache] " + line), 1) << line;
  }
}

// What a Windows or MSSQL listing that lists nothing, or fails, answers and
// says: a missing configuration and an entry that names no Windows or MSSQL
// OS list nothing; a configuration that cannot be read fails the listing.
TEST_F(CacheTest, WindowsApplianceListingStopsAtTheStepThatFails) {
  struct Row {
    const char* what;
    const char* config;  // nullptr: none; "/": a folder at its name
    int kind;            // -1: unset
    const char* name;    // nullptr: unset
    bool answer;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"no configuration", nullptr, 2, "Win2019", true,
       "Windows appliance OS pacthes configuration file [<folder>/KWApplianceConfig_Windows.xml] "
       "does not exists, ignore syncing OS patch files"},
      {"no kind", "<x/>", -1, "Win2019", true,
       "Either OS type or OS name is not set, ignoring syncing OS patch files"},
      {"no name", "<x/>", 2, nullptr, true,
       "Either OS type or OS name is not set, ignoring syncing OS patch files"},
      {"a UNIX kind", "<x/>", 0, "rhel8", true,
       "OS type is neither Windows nor MSSQL, ignoring syncing OS patch files"},
      {"an empty name", "<x/>", 1, "", true, "OS name is empty, ignoring syncing OS patch files"},
      {"a configuration that does not decode", "<x/>", 2, "Win2019", false,
       "Failed to get Windows appliance OS patch files list"},
      {"a folder at the configuration's name", "/", 1, "SQL2019", false,
       "Failed to get Windows appliance OS patch files list"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string rel = "case" + std::to_string(++n) + "/KWAppliance";
    Cache().WriteFile(rel + "/Unix/a.rpm", "a");
    if (row.config != nullptr && std::string(row.config) == "/")
      Cache().WriteFile(rel + "/KWApplianceConfig_Windows.xml/inside", "");
    else if (row.config != nullptr)
      Cache().WriteFile(rel + "/KWApplianceConfig_Windows.xml", row.config);
    const std::string folder = Root() + "/" + rel;
    UpdatePatches::KWApplianceOSInfo info;
    if (row.kind >= 0) info.setMainOSType(row.kind);
    if (row.name != nullptr) info.setOsName(row.name);
    std::string line = row.line;
    const size_t at = line.find("<folder>");
    if (at != std::string::npos) line.replace(at, 8, folder);
    line = "[ExtractWinOSApplPatchesFromCache] " + line;
    const int before = cachetest::CountLogLines(line);
    std::vector<UpdatePatches::File> files;
    FullVersion version;
    EXPECT_EQ(ExtractWinOSApplPatchesFromCache(folder, info, version, files,
                                               GetWindowsAppliancePatchFiles),
              row.answer);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(cachetest::CountLogLines(line), before + 1) << line;
  }
}

// The per-list entry passes over an entry without a kind, and stops at the
// first listing that fails, the map keeping the listings before it.
TEST_F(CacheTest, ApplianceListStopsAtTheFirstListingThatFails) {
  Cache().ApplianceFile("Unix", "repodata.tar", "repo");
  Cache().ApplianceFile("Unix", "rhel/a.rpm", "a");
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Unix.xml",
                    UnixConfig({{"Unix/rhel/a.rpm", "5"}}));
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Windows.xml", "<x/>");
  UpdatePatches::KWApplianceOSInfoList list = OsList({{0, "rhel8"}, {2, "Win2019"}, {1, "SQL"}});
  UpdatePatches::KWApplianceOSInfo nameless;
  nameless.setOsName("nameless");
  list.addApplianceOSInfos(nameless);
  std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
  EXPECT_FALSE(ExtractAppliancePatchesFromCache(Root() + "/KWAppliance", list, FullVersion(), "rc",
                                                result, GetWindowsAppliancePatchFiles));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(cachetest::Names(result[UpdatePatches::KWApplianceMainOSType(0)]),
            (std::vector<std::string>{"KWAppliance\\Unix\\rhel\\a.rpm",
                                      "KWAppliance\\KWApplianceConfig_Unix.xml",
                                      "KWAppliance\\Unix\\repodata.tar"}));
  EXPECT_EQ(
      cachetest::CountLogLines("[GetApplianceOSPatches] Failed to caluclate all OS patch files "
                               "for [Win2019]"),
      1);
  EXPECT_EQ(cachetest::CountLogLines("for [SQL]"), 0);
}

// The Windows configuration naming one patch, Win\<mark>.msu with the
// checksum text 11, for the Windows appliance OS Win2019.
std::string WindowsConfig(const std::string& mark) {
  UpdatePatches::BinaryV11 patch;
  patch.setPath("Win\\" + mark + ".msu");
  patch.setChecksum("11");
  UpdatePatches::ApplianceUpdateBundle bundle;
  bundle.addFiles(patch);
  UpdatePatches::ApplianceOSDetails details;
  details.setOsName("Win2019");
  details.addBundles(bundle);
  UpdatePatches::ApplianceOSInfo os;
  os.setOsName("Windows");
  os.addOsDetails(details);
  UpdatePatches::KWApplianceOSPatches config;
  config.addOsList(os);
  std::string xml;
  EXPECT_EQ(XMLEncoder::serialize(&config, xml), 0);
  return xml;
}

// What the listings give for an appliance folder, by kind: name -> checksum.
struct ApplianceLists {
  std::map<std::string, std::string> unix, windows;
};

// Writes the appliance folder rel whose every file tells it by mark: a UNIX
// configuration naming Unix/rhel/<mark>.rpm (held) and Unix/rhel/gone.rpm
// (not held), its archive, and a Windows configuration; with mini, a mini
// configuration for the remote cache "rc" and its archive as well. The lists
// a listing of the folder gives (for "rc" without the mini configuration).
ApplianceLists WriteAppliance(kwtest::CacheFixture& cache, const std::string& rel,
                              const std::string& mark, const std::string& checksum, bool mini) {
  const std::string unixConfig =
      UnixConfig({{"Unix/rhel/" + mark + ".rpm", checksum}, {"Unix/rhel/gone.rpm", "1"}});
  const std::string windowsConfig = WindowsConfig(mark);
  cache.WriteFile(rel + "/KWApplianceConfig_Unix.xml", unixConfig);
  cache.WriteFile(rel + "/Unix/rhel/" + mark + ".rpm", "rpm " + mark);
  cache.WriteFile(rel + "/Unix/repodata.tar", "repodata " + mark);
  cache.WriteFile(rel + "/KWApplianceConfig_Windows.xml", windowsConfig);
  if (mini) {
    cache.WriteFile(rel + "/KWApplianceMiniConfig_rc_-_" + mark + ".xml",
                    UnixConfig({{"Unix/rhel/" + mark + ".rpm", checksum}}));
    cache.WriteFile(rel + "/Unix/" + mark + ".tar", "mini " + mark);
  }
  ApplianceLists lists;
  lists.unix = {{"KWAppliance\\Unix\\rhel\\" + mark + ".rpm", checksum},
                {"KWAppliance\\KWApplianceConfig_Unix.xml", kwtest::WinChecksumText(unixConfig)},
                {"KWAppliance\\Unix\\repodata.tar", kwtest::WinChecksumText("repodata " + mark)}};
  lists.windows = {
      {"KWAppliance/Win\\" + mark + ".msu", "11"},
      {"KWAppliance/KWApplianceConfig_Windows.xml", kwtest::WinChecksumText(windowsConfig)}};
  return lists;
}

// A listing given the appliance folder as its owner holds it works in that
// folder: with the folder renamed away and another of other content (a mini
// configuration for the remote cache, no shared archive) put at its name,
// the configurations looked at and read, the files found and the checksums
// taken are the held folder's.
TEST_F(CacheTest, ApplianceListingsWorkInTheFolderHeld) {
  const std::string folder = Root() + "/KWAppliance";
  const ApplianceLists held = WriteAppliance(Cache(), "KWAppliance", "a", "5", false);
  kwfolder::Folder appliance;
  ASSERT_TRUE(kwhost::ReachFromOutside(folder, kwfolder::kNone, appliance).IsSuccess());
  ASSERT_EQ(0, ::rename(folder.c_str(), (Root() + "/away").c_str()));
  const ApplianceLists atName = WriteAppliance(Cache(), "KWAppliance", "b", "6", true);
  ASSERT_EQ(0, ::unlink((folder + "/Unix/repodata.tar").c_str()));  // the shared archive
  ASSERT_NE(held.unix, atName.unix);
  ASSERT_NE(held.windows, atName.windows);

  std::vector<UpdatePatches::File> files;
  ASSERT_TRUE(ExtractUnixOSApplPatchesFrom(CTqError(), appliance, folder, "rc", files));
  EXPECT_EQ(AsMap(files), held.unix);

  std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
  ASSERT_TRUE(ExtractAppliancePatchesFrom(CTqError(), appliance, folder,
                                          OsList({{2, "Win2019"}, {0, "rhel8"}}), FullVersion(),
                                          "rc", result, GetWindowsAppliancePatchFiles));
  EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(0)]), held.unix);
  EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(2)]), held.windows);
}

// The entries given the appliance folder's path (and the cache reader's lists
// for a remote client, given the cache's) reach the folder once: a folder of
// other content put at its name while the listing runs (by the Windows
// reader, which runs first) changes nothing of what the listing gives after.
TEST_F(CacheTest, ApplianceListingsReachTheirFolderOnce) {
  const struct {
    const char* what;
    bool throughTheCacheReader;
  } rows[] = {{"the entry given the appliance folder", false},
              {"the cache reader's lists for a remote client", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string cacheRel = "cache" + std::to_string(++n);
    const std::string folder = Root() + "/" + cacheRel + "/KWAppliance";
    const ApplianceLists held =
        WriteAppliance(Cache(), cacheRel + "/KWAppliance", "a" + std::to_string(n), "5", false);
    bool swapped = false;
    const KwWindowsApplianceReader reader =
        [&](const kwfolder::Folder& at, const std::string& name, const std::string& path,
            const std::set<std::string>& windowsNames, const std::set<std::string>& sqlNames,
            FullVersion& version, std::vector<UpdatePatches::File>& out, EvDebug& log) {
          const int rc = GetWindowsAppliancePatchFiles(at, name, path, windowsNames, sqlNames,
                                                       version, out, log);
          swapped = ::rename(folder.c_str(), (folder + ".away").c_str()) == 0;
          WriteAppliance(Cache(), cacheRel + "/KWAppliance", "b", "6", true);
          return rc;
        };
    const UpdatePatches::KWApplianceOSInfoList oses = OsList({{2, "Win2019"}, {0, "rhel8"}});
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
    if (row.throughTheCacheReader) {
      KWUpdateCache cache(1, false);
      std::vector<UpdatePatches::PackageDesc> packages;
      std::vector<UpdatePatches::FilesForRel> releases;
      KwApplianceFilesMap lists;
      UpdatePatches::KWApplianceOSInfoList asked(oses);
      ASSERT_TRUE(cache.GetCacheFilesFromXML(Root() + "/" + cacheRel, {}, _SPVersion(), packages,
                                             releases, "rc", "", nullptr, false, "", lists, &asked,
                                             "", reader));
      for (auto& kind : lists) kwcache::AppendFromList(kind.second.getFiles(), result[kind.first]);
    } else {
      ASSERT_TRUE(
          ExtractAppliancePatchesFromCache(folder, oses, FullVersion(), "rc", result, reader));
    }
    EXPECT_TRUE(swapped);
    EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(0)]), held.unix);
    EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(2)]), held.windows);
  }
}

// A file of the appliance folder behind a link: one that stays inside the
// folder's root is followed, as a file at its place is; one that leads out
// is refused, and the step that opens it fails as it fails for a file it
// cannot open, its line naming the refusal (the mini configuration's
// search, which looks at the entries beside the configurations, says it
// too and judges the entry by its name).
TEST_F(CacheTest, ApplianceLinksAreFollowedInsideTheRootAndRefusedOutside) {
  kwtest::TempFolder outside("kwappliance");
  const struct {
    const char* entry;  // below the appliance folder ("": the folder itself)
    bool out;           // the link leads out of the root (else to <case>/store/, relative text)
    bool answer, unixListed, windowsListed;
    int refusals;
    bool windowsOnly = false;  // the list names the Windows OS alone (else UNIX, then Windows)
  } rows[] = {
      {"", true, false, false, false, 2},
      {"", true, false, false, false, 1, true},
      {"KWApplianceConfig_Unix.xml", false, true, true, true, 0},
      {"Unix/repodata.tar", false, true, true, true, 0},
      {"KWApplianceConfig_Windows.xml", false, true, true, true, 0},
      {"KWApplianceConfig_Unix.xml", true, false, false, false, 2},
      {"Unix/repodata.tar", true, false, false, false, 1},
      {"KWApplianceConfig_Windows.xml", true, false, true, false, 2},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.entry) + (row.out ? " leading out" : " inside") +
                 (row.windowsOnly ? ", Windows alone" : ""));
    const std::string caseRel = "case" + std::to_string(++n);
    const std::string folder = Root() + "/" + caseRel + "/KWAppliance";
    const ApplianceLists lists =
        WriteAppliance(Cache(), caseRel + "/KWAppliance", "a" + std::to_string(n), "5", false);
    const std::string link = *row.entry != '\0' ? folder + "/" + row.entry : folder;
    const std::string moved = row.out ? outside.Sub(caseRel) : Root() + "/" + caseRel + "/store";
    ASSERT_TRUE(kwtest::WriteTextFile(moved + "/.made", ""));
    const std::string target = moved + "/" + std::to_string(n);
    ASSERT_EQ(0, ::rename(link.c_str(), target.c_str()));
    const std::string text = row.out ? target
                             : std::string(row.entry).find('/') == std::string::npos
                                 ? "../store/" + std::to_string(n)
                                 : "../../store/" + std::to_string(n);
    ASSERT_EQ(0, ::symlink(text.c_str(), link.c_str()));

    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> > result;
    const UpdatePatches::KWApplianceOSInfoList oses =
        row.windowsOnly ? OsList({{2, "Win2019"}}) : OsList({{0, "rhel8"}, {2, "Win2019"}});
    EXPECT_EQ(ExtractAppliancePatchesFromCache(folder, oses, FullVersion(), "rc", result,
                                               GetWindowsAppliancePatchFiles),
              row.answer);
    const std::map<std::string, std::string> none;
    EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(0)]),
              row.unixListed ? lists.unix : none);
    EXPECT_EQ(AsMap(result[UpdatePatches::KWApplianceMainOSType(2)]),
              row.windowsListed ? lists.windows : none);
    EXPECT_EQ(cachetest::CountLogLines("Refusing link [" + link + "]"), row.refusals);
  }
}

// The cache reader's lists for a remote client reach the appliance folder
// below the cache: one behind a link leading out of the cache root is
// refused with its line (kept as the reader's last refusal) and fails the
// lists, nothing listed.
TEST_F(CacheTest, TheRemoteListsRefuseAnApplianceFolderLeadingOutOfTheCache) {
  kwtest::TempFolder outside("kwappliance");
  WriteAppliance(Cache(), "KWAppliance", "a", "5", false);
  const std::string folder = Root() + "/KWAppliance";
  ASSERT_EQ(0, ::rename(folder.c_str(), outside.Sub("KWAppliance").c_str()));
  ASSERT_EQ(0, ::symlink(outside.Sub("KWAppliance").c_str(), folder.c_str()));
  KWUpdateCache cache(1, false);
  std::vector<UpdatePatches::PackageDesc> packages;
  std::vector<UpdatePatches::FilesForRel> releases;
  KwApplianceFilesMap lists;
  UpdatePatches::KWApplianceOSInfoList oses = OsList({{0, "rhel8"}, {2, "Win2019"}});
  EXPECT_FALSE(cache.GetCacheFilesFromXML(Root(), {}, _SPVersion(), packages, releases, "rc", "",
                                          nullptr, false, "", lists, &oses, "",
                                          GetWindowsAppliancePatchFiles));
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(cache.GetLastRefusal().rfind("Refusing link [" + folder + "]", 0), 0u)
      << cache.GetLastRefusal();
  EXPECT_EQ(
      cachetest::CountLogLines("Failed to get the appliance OS patch files for [rhel8,Win2019]"),
      1);
}

// The configuration reader reads a regular file whole; a folder at the
// configuration's name or a file larger than a configuration may be fails
// with its line, the text left as it was, never read into a buffer of the
// size a seek reports.
TEST_F(CacheTest, TheConfigurationReaderReadsOnlyARegularFileOfAConfigurationsSize) {
  Cache().WriteFile("KWAppliance/config.xml", "<config/>");
  Cache().WriteFile("KWAppliance/folder.xml/inside", "");
  const std::string huge = Root() + "/KWAppliance/huge.xml";
  Cache().WriteFile("KWAppliance/huge.xml", "<");
  ASSERT_EQ(0, truncate(huge.c_str(), 3ll << 30));  // sparse: no disk taken
  std::string text = "before";
  ASSERT_EQ(loadKWApplianceConfigFile(Root() + "/KWAppliance/config.xml", text), 0);
  EXPECT_EQ(text, "<config/>");
  for (const char* name : {"folder.xml", "huge.xml", "missing.xml"}) {
    SCOPED_TRACE(name);
    text = "before";
    EXPECT_EQ(loadKWApplianceConfigFile(Root() + "/KWAppliance/" + name, text), 1);
    EXPECT_EQ(text, "before");
  }
}

}  // namespace
