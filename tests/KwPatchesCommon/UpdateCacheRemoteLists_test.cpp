// What a source cache holds for a client: the lists of one release and
// operating system for a package list, the lists of a remote client's
// releases with its additional-sync and appliance files, and the loose
// updates of a CDN download request. Every listed checksum is checked against
// the file on disk (zlib), so the install maps, their ".description" files and
// the computed checksums must all agree.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <type_traits>

#include "UpdateCacheTestUtil.h"
#include "nPatchDownload/ApplianceLists.h"
#include "platform/KwHost.h"
#include "support/HeldCacheRoot.h"
#include "support/PackageFixture.h"

using cachetest::CacheTest;
using cachetest::CountLogLines;
using cachetest::Packages;
using kwtest::FixtureFeatureRelease;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;

namespace {

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Every entry names a file below base whose checksum text is the entry's.
template <class T>
void ExpectMatchesDisk(const std::string& base, const std::vector<T>& list, bool unix) {
  for (const T& entry : list) {
    std::string name;
    if constexpr (std::is_same<T, UpdatePatches::BinaryV11>::value)
      name = entry.getPath();
    else
      name = entry.getName();
    const std::string path = base + "/" + Slashed(name);
    std::string text;
    EXPECT_TRUE(kwtest::FileChecksumText(path, unix, text)) << path;
    EXPECT_EQ(text, entry.getChecksum()) << path;
  }
}

std::vector<std::string> Paths(const std::vector<UpdatePatches::BinaryV11>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(Slashed(b.getPath()));
  return out;
}

bool HasPrefix(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}

class RemoteLists : public CacheTest {
 protected:
  // Windows side of release 16: packages 1 (needs 2) and 2, both of binary set 3.
  std::string WindowsMedia(const std::string& featureRelease = "") {
    kwtest::MediaSide side = Cache().Media(16, false, featureRelease);
    kwtest::PackageMedia media;
    media.Info(1, "Base")
        .Info(2, "Common")
        .Package(1, 3, {2})
        .Package(2, 3)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "A")
        .File(2, "Common\\c.dll", "C");
    EXPECT_TRUE(media.WriteWindows(side.Path()));
    return side.Path();
  }
  // Loose updates (one for package 1, one for package 2 only), two packs and installer files.
  kwtest::LooseArea WindowsLoose(const std::string& featureRelease = "") {
    kwtest::LooseArea area = Cache().MediaLoose(16, 3, featureRelease);
    area.Installer({{"setup.exe", "installer"}})
        .Update(FixtureUpdate("winx64_LU_101").Binary("bin\\one.dll", "ONE", {1}))
        .Update(FixtureUpdate("winx64_LU_102").Binary("bin\\two.dll", "TWO", {2}))
        .Pack(FixturePack("CU2")
                  .Update(FixtureUpdate("winx64_CU2_1").Binary("cu2.dll", "CU2", {1}))
                  .LooseUpdate(FixtureUpdate("winx64_CU2L_1").Binary("bin\\in.dll", "IN", {1})))
        .Pack(
            FixturePack("CU3").Update(FixtureUpdate("winx64_CU3_1").Binary("cu3.dll", "CU3", {1})));
    return area;
  }

  KWUpdateCache m_reader{31, false};
};

// ---------------------------------------------------------------------------
// One release and OS for a package list

TEST_F(RemoteLists, Release15ListsFromTheInstallMaps) {
  kwtest::LooseArea area = Cache().UpdateTree(15, 3);
  area.Installer({{"setup.exe", "installer"}})
      .Update(FixtureUpdate("winx64_U_101").Binary("bin\\u.dll", "U", {1}))
      .Update(FixtureUpdate("winx64_U_102").Binary("v.dll", "V", {9}))  // not the client's package
      .FeatureRelease(FixtureFeatureRelease("20").Update(
          FixtureUpdate("winx64_FR20_101").Binary("f.dll", "F", {1})));
  _SPVersion version;
  std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
  std::vector<UpdatePatches::File> fr, lu, inst;
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(area.Path(), 15, 3, 0, version, packages, fr, lu,
                                              inst, media, false, ""));
  EXPECT_EQ(version.servicePack, 20);
  ExpectMatchesDisk(area.Path() + "/ServicePacks/SP20", fr, false);
  ExpectMatchesDisk(area.Path() + "/Updates", lu, false);
  ExpectMatchesDisk(area.Path(), inst, false);
  std::vector<std::string> frNames = cachetest::Names(fr);
  EXPECT_NE(std::find(frNames.begin(), frNames.end(), "f.dll"), frNames.end());
  std::vector<std::string> looseNames = cachetest::Names(lu);
  EXPECT_NE(std::find(looseNames.begin(), looseNames.end(), "winx64_U_101/bin/u.dll"),
            looseNames.end());
  for (const std::string& n : looseNames) EXPECT_FALSE(HasPrefix(n, "winx64_U_102")) << n;
  std::vector<std::string> installerNames = cachetest::Names(inst);
  EXPECT_EQ(installerNames.front(), "setup.exe");
  EXPECT_TRUE(media.empty());
  EXPECT_EQ(packages.size(), 1u);
}

// A reader given its cache lists what that cache holds: the cache renamed
// away once held and nothing at its name, a release-15 tree's loose updates
// (whose folder's size decides whether they are read) and installer files,
// and a release-16 side's media set (its descriptions read in the media
// folder reached below the cache held, whose payload's size decides whether
// they are read), its dependency and its updates, all come from the cache
// held.
TEST_F(RemoteLists, ReleaseListsAreReadInTheCacheTheReaderHoldsNotTheOneAtItsName) {
  kwtest::LooseArea tree = Cache().UpdateTree(15, 3);
  tree.Installer({{"setup.exe", "installer"}})
      .Update(FixtureUpdate("winx64_U_101").Binary("bin\\u.dll", "U", {1}));
  WindowsMedia();
  kwtest::LooseArea loose = WindowsLoose();
  const kwtest::HeldCacheRoot held(Root());
  kwfolder::Folder cache;
  ASSERT_TRUE((*held).Child(std::string(), kwfolder::kNone, cache).IsSuccess());
  KWUpdateCache reader(33, false, std::move(cache));
  ASSERT_EQ(::rename(Root().c_str(), (Root() + ".away").c_str()), 0) << std::strerror(errno);

  _SPVersion version;
  std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
  std::vector<UpdatePatches::File> fr, lu, inst;
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(reader.ReadCacheFilesPerRelOS(tree.Path(), 15, 3, 0, version, packages, fr, lu, inst,
                                            media, false, ""));
  const std::vector<std::string> looseNames = cachetest::Names(lu);
  EXPECT_NE(std::find(looseNames.begin(), looseNames.end(), "winx64_U_101/bin/u.dll"),
            looseNames.end());
  ASSERT_FALSE(inst.empty());
  EXPECT_EQ(cachetest::Names(inst).front(), "setup.exe");

  fr.clear();
  lu.clear();
  inst.clear();
  ASSERT_TRUE(reader.ReadCacheFilesPerRelOS(loose.Path(), 16, 3, 0, version, packages, fr, lu, inst,
                                            media, false, ""));
  const std::vector<std::string> paths = Paths(media);
  for (const char* p : {"Base/a.dll", "Common/c.dll",
                        "BinaryPayload/LooseUpdates/Updates/winx64_LU_102/bin/two.dll"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[1].getPackageId(), 2);
  EXPECT_FALSE(kwtest::PathExists(Root()));
}

// A folder whose size decides whether a release's lists are read, behind a
// link leading out of the cache the reader holds, fails the read with the
// link's line: a
// release-15 tree's "Updates" folder, a release-16 side's payload folder.
// Its contents are never listed as none.
TEST_F(RemoteLists, AMeasuredFolderBehindALinkLeadingOutFailsTheRead) {
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/x.dll", "X"));
  kwtest::LooseArea tree = Cache().UpdateTree(15, 3);
  tree.Installer({{"setup.exe", "installer"}});
  WindowsMedia();
  kwtest::LooseArea loose = WindowsLoose();
  struct Row {
    const char* what;
    std::string cachePath;
    int releaseId;
    std::string link;  // the folder replaced by a link leading out
  };
  const std::vector<Row> rows = {
      {"release 15, its Updates folder", tree.Path(), 15, tree.Path() + "/Updates"},
      {"release 16, its payload folder", loose.Path(), 16,
       loose.Path().substr(0, loose.Path().rfind("/LooseUpdates"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(row.link);
    ASSERT_EQ(::symlink(outside.c_str(), row.link.c_str()), 0) << std::strerror(errno);
    const kwtest::HeldCacheRoot held(Root());
    kwfolder::Folder cache;
    ASSERT_TRUE((*held).Child(std::string(), kwfolder::kNone, cache).IsSuccess());
    KWUpdateCache reader(35, false, std::move(cache));
    _SPVersion version;
    std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
    std::vector<UpdatePatches::File> fr, lu, inst;
    std::vector<UpdatePatches::BinaryV11> media;
    EXPECT_FALSE(reader.ReadCacheFilesPerRelOS(row.cachePath, row.releaseId, 3, 0, version,
                                               packages, fr, lu, inst, media, false, ""));
    EXPECT_GE(CountLogLines("Refusing link [" + row.link + "] to [" + outside + "]"), 1);
  }
}

TEST_F(RemoteLists, Release15WithoutFeatureReleaseOrUpdates) {
  kwtest::LooseArea area = Cache().UpdateTree(15, 3);
  area.Installer({{"setup.exe", "installer"}});
  _SPVersion version;
  std::vector<UpdatePatches::PackageDesc> packages;
  std::vector<UpdatePatches::File> fr, lu, inst;
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(area.Path(), 15, 3, 0, version, packages, fr, lu,
                                              inst, media, false, ""));
  EXPECT_TRUE(fr.empty() && lu.empty());
  EXPECT_TRUE(inst.empty());  // nothing to install: no installer files

  area.Pack(FixturePack("CU2").Update(FixtureUpdate("winx64_CU2_1").Binary("cu2.dll", "CU2")));
  ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(area.Path(), 15, 3, 0, version, packages, fr, lu,
                                              inst, media, false, ""));
  EXPECT_TRUE(lu.empty());     // the packs are not listed for these releases...
  EXPECT_FALSE(inst.empty());  // ...but decide that the installer files are
}

TEST_F(RemoteLists, Release16CacheSyncMergesEverythingIntoTheMediaList) {
  const std::string side = WindowsMedia();
  kwtest::LooseArea area = WindowsLoose();
  _SPVersion version;
  std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
  std::vector<UpdatePatches::File> fr, lu = {cachetest::File("stale", "1")},
                                       inst = {cachetest::File("old", "2")};
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(area.Path(), 16, 3, 0, version, packages, fr, lu,
                                              inst, media, false, ""));
  EXPECT_TRUE(lu.empty());
  EXPECT_TRUE(inst.empty());
  // The dependency found by the package cache joins the caller's package list.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[1].getPackageId(), 2);

  std::vector<std::string> paths = Paths(media);
  // Order: media set, loose updates, packs, installer files (and what the caller's lists held).
  auto first = [&](const std::string& prefix) {
    return std::find_if(paths.begin(), paths.end(),
                        [&](const std::string& p) { return HasPrefix(p, prefix); }) -
           paths.begin();
  };
  EXPECT_EQ(paths.front(), "Base/a.dll");
  EXPECT_LT(first("Common/"), first("BinaryPayload/LooseUpdates/Updates/"));
  EXPECT_LT(first("BinaryPayload/LooseUpdates/Updates/"), first("BinaryPayload/LooseUpdates/CU"));
  EXPECT_LT(first("BinaryPayload/LooseUpdates/CU"), first("BinaryPayload/LooseUpdates/setup.exe"));
  // The update for package 2 applies through the dependency; both packs with the inner loose
  // update.
  for (const char* p :
       {"BinaryPayload/LooseUpdates/Updates/winx64_LU_102/bin/two.dll",
        "BinaryPayload/LooseUpdates/CU2/cu2.dll", "BinaryPayload/LooseUpdates/CU3/cu3.dll",
        "BinaryPayload/LooseUpdates/CU2/Updates/winx64_CU2L_1/bin/in.dll",
        "BinaryPayload/LooseUpdates/InstallFileCheckSum.xml"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  EXPECT_NE(std::find(paths.begin(), paths.end(), "BinaryPayload/LooseUpdates/Updates/stale"),
            paths.end());
  std::vector<UpdatePatches::BinaryV11> onDisk;
  for (const auto& b : media)
    if (b.getPath() != "BinaryPayload/LooseUpdates/Updates/stale" &&
        b.getPath() != "BinaryPayload/LooseUpdates/old")
      onDisk.push_back(b);
  ExpectMatchesDisk(side, onDisk, false);
}

// The reader prints whole lists only at level 10 or more, each line under its
// own tag; a sync at a lower level logs no file of either side.
TEST_F(RemoteLists, ListsArePrintedOnlyAtLevel10WithTheReadersTag) {
  const std::string side = WindowsMedia();
  kwtest::LooseArea area = WindowsLoose();
  for (int level : {0, 10}) {
    SCOPED_TRACE(level);
    kwtest::TempHostRoot host;  // a fresh registry and log
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", level));
    KWUpdateCache reader(32, false);
    _SPVersion version;
    std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
    std::vector<UpdatePatches::File> fr, lu, inst;
    std::vector<UpdatePatches::BinaryV11> media;
    ASSERT_TRUE(reader.ReadCacheFilesPerRelOS(area.Path(), 16, 3, 0, version, packages, fr, lu,
                                              inst, media, false, ""));
    ASSERT_FALSE(media.empty());
    for (const UpdatePatches::BinaryV11& b : media) {
      const std::string entry = "[" + b.getPath() + " : " + b.getChecksum() + "]";
      EXPECT_EQ(CountLogLines(entry), level >= 10 ? 1 : 0) << entry;
      if (level >= 10) {
        EXPECT_EQ(CountLogLines("job=32 L10 [ReadCacheFilesPerRelOS] " + entry), 1) << entry;
      }
    }
  }
}

TEST_F(RemoteLists, Release16InstallJobTakesOnlyItsPack) {
  WindowsMedia();
  kwtest::LooseArea area = WindowsLoose();
  const struct {
    const char* level;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"CU2",
       {"BinaryPayload/LooseUpdates/CU2/cu2.dll", "BinaryPayload/LooseUpdates/setup.exe"},
       {"BinaryPayload/LooseUpdates/CU3/", "BinaryPayload/LooseUpdates/Updates/"}},
      {"CU9",
       {"Base/a.dll"},
       {"BinaryPayload/"}},  // a pack that is not there: no failure, no installer
      {"",
       {"BinaryPayload/LooseUpdates/Updates/winx64_LU_101/bin/one.dll"},
       {"BinaryPayload/LooseUpdates/CU"}},
  };
  for (const auto& c : cases) {
    _SPVersion version;
    std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
    std::vector<UpdatePatches::File> fr, lu, inst;
    std::vector<UpdatePatches::BinaryV11> media;
    ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(area.Path(), 16, 3, 0, version, packages, fr, lu,
                                                inst, media, true, c.level));
    std::vector<std::string> paths = Paths(media);
    for (const std::string& p : c.present)
      EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << c.level << " " << p;
    for (const std::string& p : c.absent)
      for (const std::string& got : paths) EXPECT_FALSE(HasPrefix(got, p)) << c.level << " " << got;
  }
}

TEST_F(RemoteLists, Release16FeatureReleaseFolderAndEmptyPayload) {
  const std::string side = WindowsMedia("SP20_100_R1");
  WindowsLoose("SP20_100_R1");
  _SPVersion version(20, 0, 100, 1);
  std::vector<UpdatePatches::PackageDesc> packages = Packages({1});
  std::vector<UpdatePatches::File> fr, lu, inst;
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(Cache().Path("KWMedia/11.0.0"), 16, 3, 0, version,
                                              packages, fr, lu, inst, media, false, ""));
  EXPECT_FALSE(media.empty());
  ExpectMatchesDisk(side, media, false);
  EXPECT_EQ(CountLogLines("Updated media path after adding SP recut name is [" +
                          Cache().Path("KWMedia/11.0.0") + "/SP20_100_R1/Windows]"),
            1);

  // An empty payload folder: true, nothing listed.
  WindowsMedia();
  Cache().MediaLoose(16, 3);  // created empty
  media.clear();
  _SPVersion none;
  ASSERT_TRUE(m_reader.ReadCacheFilesPerRelOS(
      Cache().Path("KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates"), 16, 3, 0, none, packages,
      fr, lu, inst, media, false, ""));
  EXPECT_TRUE(media.empty());
}

// ---------------------------------------------------------------------------
// All releases of a remote client

UpdatePatches::FilesForRel Rel(int releaseId,
                               const std::vector<std::pair<int, std::vector<int64_t> > >& oses) {
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(releaseId);
  if (oses.empty()) return rel;
  rel.makeOsFiles();
  for (const auto& os : oses) {
    UpdatePatches::FilesForOS o;
    o.setOsId(os.first);
    if (!os.second.empty()) o.setPackageIds(os.second);
    rel.addOsFiles(o);
  }
  return rel;
}

TEST_F(RemoteLists, ClientReleasesWithPackagesAndFeatureRelease) {
  WindowsMedia("SP20_100_R1");
  WindowsLoose("SP20_100_R1");
  Cache()
      .UpdateTree(15, 3)
      .Installer({{"setup.exe", "i"}})
      .Update(FixtureUpdate("winx64_U_101").Binary("u.dll", "U", {1}))
      .Update(FixtureUpdate("winx64_U_102").Binary("v.dll", "V", {9}));
  UpdatePatches::FilesForRel current =
      Rel(16, {{3, {1}}, {16, {1}}});  // nothing for OS 16: dropped
  UpdatePatches::SPVersion sp;
  sp.setMajor(20);
  sp.setTransaction(100);
  sp.setRevision(1);
  current.setSpVersion(sp);
  current.setSpFolderName("SP20_100_R1");
  std::vector<UpdatePatches::FilesForRel> wanted = {current, Rel(15, {{3, {}}}), Rel(14, {})};

  const bool flags[] = {false, true};
  for (bool fill : flags) {
    KWUpdateCache reader(31, fill);
    std::vector<UpdatePatches::PackageDesc> packages;
    std::vector<UpdatePatches::FilesForRel> result;
    KwApplianceFilesMap appliance;
    UpdatePatches::AdditionalSyncFilesList addSync;
    ASSERT_TRUE(reader.GetCacheFilesFromXML(Root(), wanted, _SPVersion(), packages, result,
                                            "client1", "", &addSync, false, "", appliance, nullptr,
                                            "", GetWindowsAppliancePatchFiles));
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].getReleaseId(), 16);
    ASSERT_NE(result[0].getSpVersion(), nullptr);
    EXPECT_EQ(result[0].isSetSpFolderName(), fill);
    ASSERT_EQ(result[0].getOsFiles()->size(), 1u);
    const UpdatePatches::FilesForOS* os = result[0].getOsFiles()->at<UpdatePatches::FilesForOS>(0);
    EXPECT_EQ(os->getOsId(), 3);
    EXPECT_EQ(*os->getPackageIds(), (std::vector<int64_t>{1}));
    std::vector<UpdatePatches::BinaryV11> media;
    for (size_t i = 0; i < os->getMediaFiles()->size(); ++i)
      media.push_back(*os->getMediaFiles()->at<UpdatePatches::BinaryV11>(i));
    ExpectMatchesDisk(Cache().Path("KWMedia/11.0.0/SP20_100_R1/Windows"), media, false);
    // Release 15 has no package ids of its own: it uses the caller's package
    // list, grown by the ids of the entries before it (1), so the update for
    // package 9 is not listed.
    EXPECT_EQ(result[1].getReleaseId(), 15);
    ASSERT_EQ(result[1].getOsFiles()->size(), 1u);
    const CNObjectList* loose =
        result[1].getOsFiles()->at<UpdatePatches::FilesForOS>(0)->getLooseUpdateFiles();
    ASSERT_NE(loose, nullptr);
    bool u101 = false;
    for (size_t i = 0; i < loose->size(); ++i) {
      const std::string n = loose->at<UpdatePatches::File>(i)->getName();
      if (HasPrefix(n, "winx64_U_101/")) u101 = true;
      EXPECT_FALSE(HasPrefix(n, "winx64_U_102/")) << n;
    }
    EXPECT_TRUE(u101);
    EXPECT_EQ(packages.size(), 2u);           // 1 from each OS entry of release 16
    EXPECT_EQ(result[2].getReleaseId(), 14);  // an entry without OS entries stays
    EXPECT_FALSE(result[2].isSetOsFiles());
    EXPECT_FALSE(addSync.isSetFiles());  // no additional-sync folder given
  }
}

TEST_F(RemoteLists, ClientReleaseFolderChoice) {
  // Revision 0: not a feature-release folder; the loose-update folder of the release is read.
  WindowsMedia();
  WindowsLoose();
  UpdatePatches::FilesForRel current = Rel(16, {{3, {1}}});
  UpdatePatches::SPVersion sp;
  sp.setMajor(20);
  sp.setTransaction(100);
  sp.setRevision(0);
  current.setSpVersion(sp);
  std::vector<UpdatePatches::PackageDesc> packages;
  std::vector<UpdatePatches::FilesForRel> result;
  KwApplianceFilesMap appliance;
  ASSERT_TRUE(m_reader.GetCacheFilesFromXML(Root(), {current}, _SPVersion(), packages, result, "c",
                                            "", nullptr, false, "", appliance, nullptr, "",
                                            GetWindowsAppliancePatchFiles));
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].getOsFiles()->size(), 1u);
  EXPECT_EQ(CountLogLines("Calculating checksum from directory [" + Root() +
                          "/KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates]"),
            1);

  // A cache path that ends in the side folder is used as it is (second form).
  std::vector<UpdatePatches::FilesForRel> releases;
  std::vector<UpdatePatches::PackageDesc> pk = Packages({1});
  ASSERT_TRUE(m_reader.GetCacheFilesFromXMLPerRelOS(Cache().Path("KWMedia/11.0.0/Windows/"), 16, 3,
                                                    0, nullptr, pk, releases, false, ""));
  EXPECT_EQ(
      CountLogLines("Calculating checksum from directory [" + Root() + "/KWMedia/11.0.0/Windows]"),
      1);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].getReleaseId(), 16);
  EXPECT_FALSE(
      releases[0].getOsFiles()->at<UpdatePatches::FilesForOS>(0)->getMediaFiles()->empty());
}

TEST_F(RemoteLists, ClientListsFailuresAndExtras) {
  std::vector<UpdatePatches::PackageDesc> packages;
  std::vector<UpdatePatches::FilesForRel> result;
  KwApplianceFilesMap appliance;
  // No source cache.
  EXPECT_FALSE(m_reader.GetCacheFilesFromXML(
      Root() + "/none", {Rel(16, {})}, _SPVersion(), packages, result, "c", "", nullptr, false, "",
      appliance, nullptr, "", GetWindowsAppliancePatchFiles));
  EXPECT_TRUE(result.empty());

  // One release and OS that cannot be computed fails the call; what came before stays.
  Cache().UpdateTree(15, 3).Update(FixtureUpdate("winx64_U_101").Binary("u.dll", "U").NoMap());
  Cache().WriteFile("KWMedia/11.0.0/Windows/x.txt", "x");
  EXPECT_FALSE(m_reader.GetCacheFilesFromXML(
      Root(), {Rel(14, {}), Rel(15, {{3, {}}})}, _SPVersion(), packages, result, "c", "", nullptr,
      false, "", appliance, nullptr, "", GetWindowsAppliancePatchFiles));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].getReleaseId(), 14);

  // Additional-sync files are listed; Windows appliance files need the
  // download job's configuration reader, which this host does not have.
  Cache().WriteFile("AddSync/a.txt", "A");
  Cache().ApplianceFile("linux-x8664", "rpms/a.rpm", "rpm");
  result.clear();
  UpdatePatches::AdditionalSyncFilesList addSync;
  UpdatePatches::KWApplianceOSInfoList oses;
  EXPECT_TRUE(m_reader.GetCacheFilesFromXML(
      Root(), {}, _SPVersion(), packages, result, "c", Root() + "/AddSync", &addSync, false, "",
      appliance, &oses, "", GetWindowsAppliancePatchFiles));  // empty OS list: skipped
  ASSERT_TRUE(addSync.isSetFiles());
  EXPECT_EQ(addSync.getFiles()->size(), 1u);
  UpdatePatches::KWApplianceOSInfo info;
  info.setOsName("Win2019");
  info.setMainOSType(2);
  oses.addOsInfos(info);
  Cache().WriteFile("KWAppliance/KWApplianceConfig_Windows.xml", "<x/>");
  EXPECT_FALSE(m_reader.GetCacheFilesFromXML(Root(), {}, _SPVersion(), packages, result, "c", "",
                                             nullptr, false, "", appliance, &oses, "",
                                             GetWindowsAppliancePatchFiles));
  EXPECT_EQ(CountLogLines("Failed to get the appliance OS patch files for [Win2019]"), 1);
}

// ---------------------------------------------------------------------------
// Loose updates for the CDN download

TEST_F(RemoteLists, LooseUpdatesForTheCdn) {
  kwtest::LooseArea area = Cache().MediaLoose(16, 16);
  area.Update(
          FixtureUpdate("11.0.0B80-SP20-5").Binary("bin/a", "A", {1}).DownloadChecksum("12345\n"))
      .Update(
          FixtureUpdate("11.0.0B80-SP20-HotFix-7").Binary("bin/b", "B", {1}).NoDownloadChecksum())
      .Update(FixtureUpdate("11.0.0B80-SP20-PreRelease-1").Binary("bin/c", "C", {1}))
      .Update(FixtureUpdate("11.0.0B80-SP20-prerelease-2").Binary("bin/d", "D", {1}))
      .Update(FixtureUpdate("11.0.0B80-SP20-9").Binary("bin/e", "E", {3}));  // not for package 1
  std::vector<UpdatePatches::BinaryV11> result(1);
  result[0].setName("earlier");
  ASSERT_TRUE(m_reader.GetLooseUpdatesForAkamaiDownload(area.Path() + "/Updates", 16, 0, {1},
                                                        _SPVersion(20), result));
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0].getName(), "earlier");
  bool hotfixSeen = false;
  std::set<std::string> names;
  for (size_t i = 1; i < result.size(); ++i) {
    const std::string name = result[i].getName();
    ASSERT_GT(name.size(), 4u);
    const std::string update = name.substr(0, name.size() - 4);
    EXPECT_EQ(name.substr(name.size() - 4), ".exe");
    names.insert(update);
    // From the first hotfix on (in listing order), the feature-release form.
    if (update.find("-HotFix-") != std::string::npos) hotfixSeen = true;
    EXPECT_EQ(result[i].getPath(),
              hotfixSeen ? "linux-x8664/SP20/Updates/" + name : "linux-x8664/Updates/" + name);
    EXPECT_EQ(result[i].getOsIdText(), "16");
    if (update == "11.0.0B80-SP20-5") {
      EXPECT_EQ(result[i].getChecksum(), "12345");
    } else if (update == "11.0.0B80-SP20-HotFix-7") {
      EXPECT_EQ(result[i].getChecksum(), "0");  // no checksum file
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"11.0.0B80-SP20-5", "11.0.0B80-SP20-HotFix-7",
                                          "11.0.0B80-SP20-prerelease-2"}));
  EXPECT_EQ(
      CountLogLines("Skipping friendly update [11.0.0B80-SP20-PreRelease-1] for Akamai download"),
      1);

  // A missing folder: true, nothing; an update without its map: false, result untouched.
  std::vector<UpdatePatches::BinaryV11> none;
  EXPECT_TRUE(m_reader.GetLooseUpdatesForAkamaiDownload(area.Path() + "/None", 16, 0, {},
                                                        _SPVersion(20), none));
  EXPECT_TRUE(none.empty());
  area.Update(FixtureUpdate("11.0.0B80-SP20-11").NoMap());
  EXPECT_FALSE(m_reader.GetLooseUpdatesForAkamaiDownload(area.Path() + "/Updates", 16, 0, {},
                                                         _SPVersion(20), none));
  EXPECT_TRUE(none.empty());
}

// The loose updates' checksum files are read below the root the reader
// holds, as their list is: the root renamed away after the hold, and the same
// update made at its name with another checksum, the list carries the held
// one's.
TEST_F(RemoteLists, LooseUpdatesForTheCdnTakeTheirChecksumsFromTheRootHeld) {
  const auto update = [](const std::string& checksum) {
    return FixtureUpdate("11.0.0B80-SP20-5").Binary("bin/a", "A", {1}).DownloadChecksum(checksum);
  };
  const std::string updates =
      Cache().MediaLoose(16, 16).Update(update("12345\n")).Path() + "/Updates";
  kwfolder::Folder root;
  ASSERT_TRUE(kwhost::ReachFromOutside(Root(), kwfolder::kNone, root).IsSuccess());
  KWUpdateCache reader(5, false, std::move(root));
  ASSERT_EQ(::rename(Root().c_str(), m_host.Sub("moved").c_str()), 0);
  kwtest::CacheFixture named(Root());
  named.MediaLoose(16, 16).Update(update("99999\n"));

  std::vector<UpdatePatches::BinaryV11> result;
  ASSERT_TRUE(reader.GetLooseUpdatesForAkamaiDownload(updates, 16, 0, {1}, _SPVersion(20), result));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].getChecksum(), "12345");
}

}  // namespace
