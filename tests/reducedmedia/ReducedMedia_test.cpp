// Reduced packages (the list file written through the inventory and read
// back) and reduced update lists with the seed folder of a cache host.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "packages/PackageTestUtil.h"
#include "common/KwFileUtils.h"
#include "reducedmedia/ReducedPackBuilder.h"
#include "reducedmedia/ReducedPackages.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeWalk.h"
#include "support/CacheFixture.h"
#include "support/DeepChain.h"
#include "support/LinkSwapper.h"
#include "support/TempHostRoot.h"
#include "support/RunProgram.h"
#include "support/RunUnprivileged.h"

namespace {

using kwtest::PackageMedia;
using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using pkgtest::PackageTest;

class ReducedPackages : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    SetReleasesSupportedOnClient();
    m_side = Sub("cache/KWMedia/11.0.0/Windows");
    m_media.Package(1, 3, {2})
        .Package(2, 3)
        .Package(5, 3, {3, 9})
        .Package(7, 3, {3})
        .Package(3, 3)
        .Package(9, 3)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "AAAA")
        .File(2, "Common\\c.dll", "CC")
        .File(3, "Three\\3.dll", "3")
        .File(5, "Five\\5.dll", "5")
        .File(7, "Seven\\7.dll", "7")
        .File(9, "Nine\\9.dll", "9");
    ASSERT_TRUE(m_media.WriteWindows(m_side));
    ASSERT_TRUE(WriteTextFile(m_side + "/BinaryPayload/payload.bin", "p"));
    ASSERT_TRUE(WriteTextFile(Sub("outside/sentinel"), "keep"));
  }
  std::string m_side;
  PackageMedia m_media;
};

TEST_F(ReducedPackages, ListIsClosedWrittenAndReadBack) {
  std::list<unsigned int> ids = {5, 7};
  std::list<std::string> files, folders;
  unsigned long long total = 100;  // added to
  bool reboot = false;
  std::string error;
  ASSERT_TRUE(ComputeReducedPackages(Sub("install"), m_side, ids, files, folders, total, reboot, 3,
                                     "", "", error, 0))
      << error;
  EXPECT_EQ(ids, std::list<unsigned int>({5, 7, 3, 9}));
  for (const char* f : {"Five\\5.dll", "Seven\\7.dll", "Three\\3.dll", "Nine\\9.dll"})
    EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
  EXPECT_EQ(std::find(files.begin(), files.end(), "Base\\a.dll"), files.end());
  // The sizes of the listed files, measured here.
  unsigned long long expected = 100;
  for (const std::string& f : files) {
    std::string path = m_side + "/" + f;
    UnixPath(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    expected += static_cast<unsigned long long>(st.st_size);
  }
  EXPECT_EQ(total, expected);
  // The list file sits in the host's private temporary folder, not in /tmp.
  const std::string list = kwsafe::TempRoot() + "/Install/InstallPkgs-Out.txt";
  EXPECT_TRUE(kwtest::PathExists(list));
  struct stat st;
  ASSERT_EQ(stat(kwsafe::TempRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// The package cache's member writes the list file of a package list: the
// media files of the packages it is given (dependencies are the caller's
// business), one relative path per line, in the folder of the kind below the
// install home.
TEST_F(ReducedPackages, ThePackageCacheWritesTheListFileOfAPackageList) {
  KWPackageCache cache(Sub("install"), false, 0, false);
  cache.setDvdLocation(m_side, true);
  ASSERT_TRUE(cache.ReadWinPackageDetails());
  struct Case {
    std::list<unsigned int> ids;
    const char* listName;
    int kind;
    std::string file;      // below the install home
    std::string expected;  // the media files of ids, in byte order of their paths
  };
  const std::vector<Case> cases = {
      {{1, 2},
       "a/b:c",
       3,
       "Deployment/Install/a_b_c-Out.txt",
       "Base\\a.dll\nBinaryInfo.xml\nBinaryInfo.xml.description\nCommon\\c.dll\n"},
      {{9},
       "nine",
       2,
       "Deployment/Upgrade/nine-Out.txt",
       "BinaryInfo.xml\nBinaryInfo.xml.description\nNine\\9.dll\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listName);
    ASSERT_TRUE(cache.CreatePkgInfoFile(c.ids, c.listName, 3, c.kind, 0)) << cache.getErrMsg();
    EXPECT_EQ(ReadTextFile(Sub("install/" + c.file)), c.expected);
  }
  EXPECT_EQ(CountLog("Update pack level is not set set"), 2);

  // A UNIX binary set that no platform entry carries names no OS.
  EXPECT_FALSE(cache.CreatePkgInfoFile({1}, "unix", 99, 3, 0));
  EXPECT_EQ(CountLog("Failed in GetOSIdFromName with bsId [99]"), 1);
}

// The core of the reduced packages reads the list back against the media
// folder the package cache took hold of when it read the descriptions: the
// media renamed away after that hold is where every entry is looked at and
// measured, not the media written anew at its former name (whose file of
// package 9 is larger).
TEST_F(ReducedPackages, TheListIsReadBackInTheMediaFolderHeld) {
  KWPackageCache cache(Sub("install"), false, 0, true);
  cache.SetTempPath(Sub("t"));
  cache.setDvdLocation(m_side, true);
  ASSERT_TRUE(cache.ReadWinPackageDetails());  // the media folder held from here
  const std::string moved = Sub("cache/KWMedia/11.0.0/Moved");
  ASSERT_EQ(::rename(m_side.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(m_media.WriteWindows(m_side));
  ASSERT_TRUE(WriteTextFile(m_side + "/BinaryPayload/payload.bin", "p"));
  ASSERT_TRUE(WriteTextFile(m_side + "/Nine/9.dll", "a larger file of package nine"));

  std::list<unsigned int> ids = {9};
  std::list<std::string> files, folders;
  unsigned long long total = 0;
  bool reboot = false;
  std::string error;
  ASSERT_TRUE(
      computeReducedPackages(&cache, ids, files, folders, total, reboot, 3, "", "", error, 0))
      << error;
  ASSERT_NE(std::find(files.begin(), files.end(), "Nine\\9.dll"), files.end());
  // The sizes of the listed files, measured here in either folder.
  unsigned long long inHeld = 0, atName = 0;
  for (const std::string& f : files) {
    std::string relative = f;
    UnixPath(relative);
    struct stat st;
    ASSERT_EQ(stat((moved + "/" + relative).c_str(), &st), 0) << relative;
    inHeld += static_cast<unsigned long long>(st.st_size);
    ASSERT_EQ(stat((m_side + "/" + relative).c_str(), &st), 0) << relative;
    atName += static_cast<unsigned long long>(st.st_size);
  }
  ASSERT_NE(inHeld, atName);
  EXPECT_EQ(total, inHeld);
}

// The list folders of an object without the temp-folder flag lie below the
// install home it holds, whether it took hold of the home by its path when
// it was made or was given the home its creator holds: the home is renamed
// away after that hold (after the object's making, or between the creator's
// hold and the making), and another home with a list of the same name put at
// its name. The list read is the held home's.
TEST_F(ReducedPackages, TheListIsReadBelowTheInstallHomeTheObjectHolds) {
  const std::string home = Sub("home");
  const std::string away = Sub("home.away");
  auto moveAway = [&] {
    ASSERT_EQ(::rename(home.c_str(), away.c_str()), 0);
    ASSERT_TRUE(WriteTextFile(home + "/Deployment/Install/l-Out.txt", "Common\\c.dll\n"));
  };
  for (const bool givenHeld : {false, true}) {
    SCOPED_TRACE(givenHeld ? "given the home held" : "given the home's path");
    kwtest::RemoveTree(home);
    kwtest::RemoveTree(away);
    ASSERT_TRUE(WriteTextFile(home + "/Deployment/Install/l-Out.txt", "Base\\a.dll\n"));
    std::unique_ptr<KWPackageCache> cache;
    if (givenHeld) {
      kwfolder::Folder held;
      ASSERT_TRUE(kwhost::HoldRootFromOutside(home, kwfolder::kNone, held).IsSuccess());
      moveAway();
      cache = std::make_unique<KWPackageCache>(held, home, false, 0, false);
    } else {
      cache = std::make_unique<KWPackageCache>(home, false, 0, false);
      moveAway();
    }
    std::list<std::string> files, folders;
    unsigned long long total = 0;
    EXPECT_TRUE(cache->ComputeFileList("l", m_side, files, folders, total, 3));
    EXPECT_EQ(files, std::list<std::string>({"Base\\a.dll"}));
  }
}

// The temp folder of the lists is taken hold of where it is set: renamed
// away after that, with another folder holding a list of the same name put
// at its name, the list read is the one in the folder set, and a list
// written then lands there too.
TEST_F(ReducedPackages, TheListsLieInTheTempFolderHeldWhereItWasSet) {
  const std::string temp = Sub("t");
  const std::string away = Sub("t.away");
  ASSERT_TRUE(WriteTextFile(temp + "/Install/l-Out.txt", "Base\\a.dll\n"));
  KWPackageCache cache(Sub("install"), false, 0, true);
  cache.SetTempPath(temp);
  ASSERT_EQ(::rename(temp.c_str(), away.c_str()), 0);
  ASSERT_TRUE(WriteTextFile(temp + "/Install/l-Out.txt", "Common\\c.dll\n"));

  std::list<std::string> files, folders;
  unsigned long long total = 0;
  EXPECT_TRUE(cache.ComputeFileList("l", m_side, files, folders, total, 3));
  EXPECT_EQ(files, std::list<std::string>({"Base\\a.dll"}));
  kwfolder::Folder listFolder;
  ASSERT_TRUE(cache.ReachListFileFolder(3, listFolder).IsSuccess());
  ASSERT_TRUE(listFolder.WriteAtomic("written-Out.txt", "x").IsSuccess());
  EXPECT_EQ(ReadTextFile(away + "/Install/written-Out.txt"), "x");
  EXPECT_FALSE(kwtest::PathExists(temp + "/Install/written-Out.txt"));
}

TEST_F(ReducedPackages, ReadingAListDropsWhatLeavesTheMedia) {
  KWPackageCache cache(Sub("install"), false, 0, true);
  cache.SetTempPath(Sub("t"));
  ASSERT_TRUE(kwtest::WriteTextFile(Sub("t/Install/a_b_c-Out.txt"),
                                    "Base\\a.dll\r\n\r\n\n../../../outside/sentinel\n/etc/passwd\n"
                                    "Common\r\nC:\\x\nCommon\\c.dll"));
  std::list<std::string> files, folders;
  unsigned long long total = 0;
  ASSERT_TRUE(cache.ComputeFileList("a/b:c", m_side + "/", files, folders, total, 3));
  EXPECT_EQ(files, std::list<std::string>({"Base\\a.dll", "Common\\c.dll"}));
  EXPECT_EQ(folders, std::list<std::string>({"Common"}));  // a lone "\r" adds nothing
  EXPECT_EQ(total, 4u + 2u + 2u);
  EXPECT_EQ(CountLog("not a path inside the media"), 3);

  // A missing entry stops the read; what came before stays.
  ASSERT_TRUE(WriteTextFile(Sub("t/Install/m-Out.txt"), "Base\\a.dll\nnone.dll\nCommon\\c.dll\n"));
  files.clear();
  EXPECT_FALSE(cache.ComputeFileList("m", m_side, files, folders, total, 3));
  EXPECT_EQ(files, std::list<std::string>({"Base\\a.dll"}));
  EXPECT_NE(cache.getErrMsg().find("[ File" + m_side + "/none.dll is missing ]"),
            std::string::npos);

  // A missing list file, and a link planted at the list's name, are failures.
  EXPECT_FALSE(cache.ComputeFileList("absent", m_side, files, folders, total, 3));
  ASSERT_EQ(symlink(Sub("outside/sentinel").c_str(), Sub("t/Install/link-Out.txt").c_str()), 0);
  EXPECT_FALSE(cache.ComputeFileList("link", m_side, files, folders, total, 3));
  std::list<unsigned int> ids = {1};
  EXPECT_FALSE(cache.CreatePkgInfoFile(ids, "link", 3, 3, 0));
  EXPECT_EQ(ReadTextFile(Sub("outside/sentinel")), "keep");
}

// A folder between the install home (or the temp folder) and the list file,
// replaced by a link to an outside folder that holds a list of the same name:
// the list is neither written nor read through the link, and the outside
// list keeps its bytes.
TEST_F(ReducedPackages, AListFolderReplacedByALinkIsNeitherWrittenNorReadThrough) {
  struct Row {
    bool temp;         // the list lives in the temp folder
    const char* link;  // the folder replaced by the link (below the host root)
    const char* list;  // the list file's path below the link
  };
  for (const Row& row : {Row{false, "install/Deployment", "Install/a-Out.txt"},
                         Row{true, "t/Install", "a-Out.txt"}}) {
    SCOPED_TRACE(row.link);
    const std::string outside = Sub(std::string("outside-") + (row.temp ? "t" : "i"));
    ASSERT_TRUE(WriteTextFile(outside + "/" + row.list, "Base\\a.dll\n"));
    ASSERT_EQ(mkdir(Sub(row.temp ? "t" : "install").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), Sub(row.link).c_str()), 0);
    KWPackageCache cache(Sub("install"), false, 0, row.temp);
    if (row.temp) cache.SetTempPath(Sub("t"));
    cache.setDvdLocation(m_side, true);
    ASSERT_TRUE(cache.ReadWinPackageDetails());
    EXPECT_FALSE(cache.CreatePkgInfoFile({1}, "a", 3, 3, 0));
    std::list<std::string> files, folders;
    unsigned long long total = 0;
    EXPECT_FALSE(cache.ComputeFileList("a", m_side, files, folders, total, 3));
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(ReadTextFile(outside + "/" + row.list), "Base\\a.dll\n");
    size_t outsideFiles = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside))
      outsideFiles += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(outsideFiles, 1u);  // nothing written beside it
  }
  // The same folders as links that stay inside the install home or temp
  // folder: the list is written and read through them.
  for (const Row& row : {Row{false, "install/Deployment", "Install/b-Out.txt"},
                         Row{true, "t/Install", "b-Out.txt"}}) {
    SCOPED_TRACE(std::string(row.link) + " inside");
    const std::string store = Sub(std::string(row.temp ? "t" : "install") + "/store");
    ASSERT_EQ(::unlink(Sub(row.link).c_str()), 0);
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(symlink("store", Sub(row.link).c_str()), 0);
    KWPackageCache cache(Sub("install"), false, 0, row.temp);
    if (row.temp) cache.SetTempPath(Sub("t"));
    cache.setDvdLocation(m_side, true);
    ASSERT_TRUE(cache.ReadWinPackageDetails());
    ASSERT_TRUE(cache.CreatePkgInfoFile({1}, "b", 3, 3, 0)) << cache.getErrMsg();
    EXPECT_TRUE(kwtest::PathExists(store + "/" + row.list));
    std::list<std::string> files, folders;
    unsigned long long total = 0;
    EXPECT_TRUE(cache.ComputeFileList("b", m_side, files, folders, total, 3));
    EXPECT_FALSE(files.empty());
  }
}

TEST_F(ReducedPackages, UnixEntryFindsItsPlatformFolderOrSaysWhyNot) {
  kwtest::PackageMedia unix;
  unix.Platform("linux-x8664", 27, {{"linux-x8664", 27}})
      .Platform("linux-ppc64", 28, {{"linux-ppc64", 28}})
      .Package(1002, 27, {1003})
      .Package(1003, 27)
      .BinarySet(27, "linux-x8664")
      .File(1002, "bin\\tool", "x")
      .File(1003, "lib\\l.so", "l")
      .RootFile("pkg.xml", "");
  const std::string side = Sub("cache/KWMedia/11.0.0/Unix");
  ASSERT_TRUE(unix.WriteUnix(side, "linux-x8664"));
  struct Case {
    const char* osName;
    int code;  // errorCode afterwards (7: untouched)
  };
  for (const Case& c : {Case{"aix-unknown", 7}, Case{"linux-ppc64", 0x440000c0}}) {
    SCOPED_TRACE(c.osName);
    std::list<unsigned int> ids = {1002};
    std::list<std::string> files, folders;
    unsigned long long total = 0;
    bool reboot = false;
    std::string error = "untouched";
    int code = 7;
    EXPECT_FALSE(ComputeReducedPackagesUNIX(Sub("install"), side, ids, files, folders, total,
                                            reboot, c.osName, "", "", error, code, 0));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(files.empty());
  }
  std::list<unsigned int> ids = {1002};
  std::list<std::string> files, folders;
  unsigned long long total = 0;
  bool reboot = false;
  std::string error;
  int code = 7;
  ASSERT_TRUE(ComputeReducedPackagesUNIX(Sub("install"), side, ids, files, folders, total, reboot,
                                         "linux-x8664", Sub("t"), "unix list", error, code, 0))
      << error;
  EXPECT_EQ(ids, std::list<unsigned int>({1002, 1003}));
  EXPECT_EQ(code, 7);
  std::string listing;
  for (const std::string& f : files) listing += f + "\n";
  for (const char* name : {"bin", "lib"})
    EXPECT_NE(listing.find(name), std::string::npos) << listing;
  EXPECT_TRUE(kwtest::PathExists(Sub("t/Install/unix list-Out.txt")));
}

// --------------------------------------------------------------------------- seed updates

class SeedUpdates : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    SetReleasesSupportedOnClient();
    SetUpdateTypesInfo();
  }
};

TEST_F(SeedUpdates, MissingLocationIsAFailureAndSeedFolderIsChecked) {
  std::string resolved, error;
  std::list<std::string> files, second;
  unsigned long long size = 0;
  EXPECT_FALSE(ComputeReducedUpdate(false, Sub("cache/KWMedia/10.0.0/Windows"), 3, {1002}, resolved,
                                    files, second, size, error, 0));
  EXPECT_EQ(resolved, Sub("cache/KWUpdates/10.0.0/WinX64"));
  EXPECT_NE(error.find("Unable to access dvd location"), std::string::npos);
  EXPECT_TRUE(files.empty());

  for (const char* bad : {"", "/", "relative/seed"})
    EXPECT_EQ(ComputeUnixSeedUpdates(Sub("cache"), bad, 0).compare(0, 5, "INFO:"), 0) << bad;
  // An update cache without UNIX folders leaves an empty seed.
  ASSERT_TRUE(WriteTextFile(Sub("seed/old"), "x"));
  ASSERT_TRUE(WriteTextFile(Sub("ucache/WinX64/readme"), "x"));
  EXPECT_EQ(ComputeUnixSeedUpdates(Sub("ucache"), Sub("seed"), 0), "");
  EXPECT_FALSE(kwtest::PathExists(Sub("seed/old")));
}

// A media path of release 15 names its update folder: the text before
// "KWMedia" loses one trailing separator, no more. A location whose lists
// cannot be read (a feature-release folder without its install map) fails,
// and the failure leaves the error text as it was.
TEST_F(SeedUpdates, MediaPathNamesItsUpdateFolderAndAnUnreadableListFails) {
  ASSERT_TRUE(WriteTextFile(Sub("cache/KWUpdates/10.0.0/WinX64/ServicePacks/SP3/readme"), "x"));
  std::string resolved, error;
  std::list<std::string> files, second;
  unsigned long long size = 0;
  EXPECT_FALSE(ComputeReducedUpdate(false, Sub("cache") + "//KWMedia/10.0.0/Windows", 3, {1002},
                                    resolved, files, second, size, error, 0));
  EXPECT_EQ(resolved, Sub("cache") + "//KWUpdates/10.0.0/WinX64");
  EXPECT_EQ(error, "");
  EXPECT_TRUE(files.empty());
}

// An update cache of release 15 with two UNIX OS folders whose updates carry
// the same binary set, and a Windows folder that the seed leaves alone.
TEST_F(SeedUpdates, SeedHoldsTheReducedUpdatesOfEveryUnixFolderPerBinarySet) {
  kwtest::CacheFixture cache(Sub("cache"));
  for (int osId : {16, 17}) {
    const std::string os = kwtest::FixtureOSName(osId);
    cache.UpdateTree(15, osId)
        .Installer({{"install.sh", "installer of " + os}})
        .Update(kwtest::FixtureUpdate(os + "_U1")
                    .Binary("bin/agent.so", "agent " + os, {1002}, 7)
                    .Binary("bin/other.so", "other " + os, {5}, 7));
  }
  cache.UpdateTree(15, 3).Update(kwtest::FixtureUpdate("winx64_U1").Binary("a.dll", "A", {1002}));
  ASSERT_TRUE(WriteTextFile(Sub("seed/stale/file"), "old"));
  const std::string updates = Sub("cache/KWUpdates/10.0.0");

  EXPECT_EQ(ComputeUnixSeedUpdates(updates, Sub("seed"), 0), "");
  EXPECT_FALSE(kwtest::PathExists(Sub("seed/stale")));
  for (int osId : {16, 17}) {
    const std::string os = kwtest::FixtureOSName(osId);
    SCOPED_TRACE(os);
    // The reference: every listed entry copied by cp, then compared with diff.
    std::string resolved, error;
    std::list<std::string> entries, second;
    unsigned long long size = 0;
    ASSERT_TRUE(ComputeReducedUpdate(false, updates + "/" + os, osId, {1002, 1003}, resolved,
                                     entries, second, size, error, 7))
        << error;
    ASSERT_NE(std::find(entries.begin(), entries.end(), "install.sh"), entries.end());
    ASSERT_NE(std::find(entries.begin(), entries.end(), "Updates/" + os + "_U1/bin/agent.so"),
              entries.end());
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "Updates/" + os + "_U1/bin/other.so"),
              entries.end());
    const std::string reference = Sub("reference/" + os);
    ASSERT_EQ(mkdir(Sub("reference").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(reference.c_str(), 0755), 0);
    for (const std::string& entry : entries) {
      std::string out, err;
      ASSERT_EQ(
          kwtest::System({"cp", "--parents", resolved + "/" + entry, reference}, &out, &err, 60), 0)
          << err;
    }
    std::string out, err;
    // Both OS folders of binary set 7 are in the seed: the second did not
    // delete the first.
    EXPECT_EQ(kwtest::System({"diff", "-r", reference + resolved, Sub("seed/BS7/Updates/" + os)},
                             &out, &err, 60),
              0)
        << out << err;
  }
  EXPECT_FALSE(kwtest::PathExists(Sub("seed/BS1")));  // the Windows folder is not seeded
}

// Every file below folder, by its path relative to folder: its bytes, a
// link's target, or "dir". Links are not followed.
std::map<std::string, std::string> TreeOf(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().string().substr(folder.size());
    if (it->is_symlink())
      out[rel] = "link:" + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = ReadTextFile(it->path().string());
  }
  return out;
}

// The seed's "Updates" folder of a binary set, swapped again and again for a
// link to an outside folder that holds files of the same names (RENAME_EXCHANGE)
// while the seed is rebuilt, run after run: the seed's folders are made and
// its files put in place from the seed folder's handle without following a
// link, so the outside files keep their bytes and nothing is added beside
// them; a run that meets the link fails with its line.
TEST_F(SeedUpdates, ASeedFolderSwappedForALinkNeverTurnsTheCopiesOutside) {
  kwtest::CacheFixture cache(Sub("cache"));
  const std::string os = kwtest::FixtureOSName(16);
  cache.UpdateTree(15, 16)
      .Installer({{"install.sh", "installer"}})
      .Update(kwtest::FixtureUpdate(os + "_U1")
                  .Binary("bin/agent.so", "agent", {1002}, 7)
                  .Binary("bin/tool.so", "tool", {1003}, 7));
  const std::string updates = Sub("cache/KWUpdates/10.0.0");
  const std::string seed = Sub("seed");
  ASSERT_EQ(ComputeUnixSeedUpdates(updates, seed, 16), "");
  const std::string swapped = seed + "/BS7/Updates";
  const auto seeded = TreeOf(swapped);
  ASSERT_NE(seeded.count("/" + os + "/install.sh"), 0u);
  // The outside folder: the same names, other bytes.
  const std::string outside = Sub("outside");
  for (const auto& entry : seeded)
    if (entry.second != "dir") {
      ASSERT_TRUE(WriteTextFile(outside + entry.first, "victim"));
    }
  const auto outsideBefore = TreeOf(outside);
  const std::string link = Sub("swap-link");
  int done = 0, failed = 0;
  long swaps = 0;
  for (int round = 0; round < 20; ++round) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(link, ec)) {
      std::filesystem::remove_all(link, ec);
      ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    }
    std::filesystem::create_directories(swapped, ec);
    kwtest::LinkSwapper swapper(swapped, link);
    for (int i = 0; i < 2; ++i)
      ++(ComputeUnixSeedUpdates(updates, seed, 16).empty() ? done : failed);
    swaps += swapper.Stop();
  }
  std::printf("swapped %ld times: %d seeds done, %d failed\n", swaps, done, failed);
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(outsideBefore, TreeOf(outside));
  std::error_code ec;
  std::filesystem::remove_all(link, ec);
  // Undisturbed, the seed is whole again.
  ASSERT_EQ(ComputeUnixSeedUpdates(updates, seed, 16), "");
  EXPECT_EQ(seeded, TreeOf(swapped));
}

// The seed copies meet links. A file of the update cache the seed is copied
// from, moved elsewhere with a link left at its name: a link that stays
// inside the host root the cache lies below is followed (the seed holds the
// file's bytes); one that leads out of it fails the seed with the line that
// names it, and what it leads to keeps its bytes. A link in the seed's
// binary-set folder, inside or leading out, goes with that folder when the
// seed is made again, as a link: what it leads to stays.
TEST_F(SeedUpdates, SeedCopiesFollowLinksInsideTheirRootAndRefuseLinksLeadingOut) {
  const std::string os = kwtest::FixtureOSName(16);
  const std::string updates = Sub("cache/KWUpdates/10.0.0");
  const std::string seed = Sub("seed");
  kwtest::TempFolder outside;
  struct Row {
    std::string moved;  // what is moved: below the update cache, or the seed
    bool out;           // moved out of its root
  };
  const std::vector<Row> rows = {
      {updates + "/" + os + "/install.sh", false},
      {updates + "/" + os + "/install.sh", true},
      {seed + "/BS7/Updates", false},
      {seed + "/BS7/Updates", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moved + (row.out ? " leading out" : " inside"));
    kwtest::RemoveTree(Sub("cache"));
    kwtest::RemoveTree(seed);
    kwtest::RemoveTree(Sub("store"));
    kwtest::CacheFixture cache(Sub("cache"));
    cache.UpdateTree(15, 16)
        .Installer({{"install.sh", "installer"}})
        .Update(kwtest::FixtureUpdate(os + "_U1").Binary("bin/agent.so", "agent", {1002}, 7));
    ASSERT_EQ(ComputeUnixSeedUpdates(updates, seed, 16), "");
    const auto seeded = TreeOf(seed + "/BS7/Updates");
    const std::string store = row.out ? outside.Sub("moved" + std::to_string(n++)) : Sub("store");
    ASSERT_EQ(::rename(row.moved.c_str(), store.c_str()), 0);
    ASSERT_EQ(symlink(store.c_str(), row.moved.c_str()), 0);
    const auto behind = kwtest::TreePicture(store);
    const std::string result = ComputeUnixSeedUpdates(updates, seed, 16);
    EXPECT_EQ(kwtest::TreePicture(store), behind);
    const bool seedSide = row.moved.compare(0, seed.size(), seed) == 0;
    if (!row.out || seedSide) {
      EXPECT_EQ(result, "");
      EXPECT_EQ(TreeOf(seed + "/BS7/Updates"), seeded);
      continue;
    }
    EXPECT_EQ(result.compare(0, 5, "INFO:"), 0) << result;
    EXPECT_GE(CountLog("Refusing link [" + row.moved + "] to [" + store + "]: it leads out of ["),
              1);
  }
}

// Folder discovery, update descriptions, package filters and plain files of
// a UNIX media.
TEST_F(SeedUpdates, BuilderFindsReadsAndFiltersTheUpdatesOfAMedia) {
  const std::string media = Sub("media");
  const char* const kIni = "NAME=%s\nVERSION=10.0\n%s";
  auto ini = [&](const std::string& name, const std::string& packages) {
    char text[256];
    snprintf(text, sizeof(text), kIni, name.c_str(), packages.c_str());
    return std::string(text);
  };
  const std::string sp = media + "/dvd/SP12_x";
  ASSERT_TRUE(WriteTextFile(sp + "/Config/servicepack.cfg", "c"));
  ASSERT_TRUE(WriteTextFile(sp + "/Updates/linux-x8664/S1/Config/update.ini",
                            ini("S1", "[1002:Agent]=Yes\n")));
  const std::string extra = media + "/extra/Updates/linux-x8664";
  ASSERT_TRUE(WriteTextFile(extra + "/A1/Config/update.ini", ini("A1", "[7:a]=Yes\n")));
  ASSERT_TRUE(
      WriteTextFile(extra + "/A2/Config/update.ini", ini("A2", "[77:ab]=Yes\n[9:b]=Yes\n")));
  ASSERT_TRUE(WriteTextFile(extra + "/A3/readme", "no description"));
  ASSERT_TRUE(WriteTextFile(extra + "/Config/update.ini", ini("C", "[7:a]=Yes\n")));
  ASSERT_TRUE(WriteTextFile(extra + "/plain.txt", "p"));
  ASSERT_TRUE(WriteTextFile(extra + "/.hidden", "h"));
  // A link back up the tree is not walked for ever.
  ASSERT_EQ(symlink("..", (media + "/dvd/loop").c_str()), 0);

  ReducedPackBuilder builder;
  EXPECT_FALSE(builder.ReadSPUpdateIniUnix());  // nothing found yet
  EXPECT_TRUE(builder.ReadAdditionalUpdateIniUnix());
  builder.SetOsId(16);
  builder.SetUpdatesFolderUnix(media);
  EXPECT_EQ(builder.GetSPUpdateFolder(), sp + "/Updates/linux-x8664");
  EXPECT_EQ(builder.GetAdditionalUpdateFolder(), media + "/extra/Updates/linux-x8664");
  EXPECT_EQ(builder.GetConfigFolder(), sp + "/Config");
  EXPECT_EQ(builder.GetFileList(), std::vector<std::string>({sp + "/servicepack.ini"}));
  EXPECT_EQ(CountLog("2. strUpdatePath"), 1);

  ASSERT_TRUE(builder.ReadSPUpdateIniUnix()) << builder.GetErrorText();
  ASSERT_EQ(builder.GetSPUpdates().size(), 1u);
  EXPECT_EQ(builder.GetSPUpdates()[0].name, sp + "/Updates/linux-x8664/S1");
  ASSERT_TRUE(builder.ReadAdditionalUpdateIniUnix()) << builder.GetErrorText();
  std::vector<std::string> names;
  for (const INIInfoForPatch& i : builder.GetAdditionalUpdates()) names.push_back(i.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>({extra + "/A1", extra + "/A2"}));

  // Whole names only: "7" does not match "77"; "(9)" is the name 9.
  struct Case {
    const char* names;
    std::vector<std::string> kept;
  };
  for (const Case& c :
       {Case{"7", {"A1"}}, Case{"a,(9)", {"A2"}}, Case{"7,(9)", {"A1", "A2"}}, Case{"ab", {}}}) {
    SCOPED_TRACE(c.names);
    EXPECT_TRUE(builder.FilterAdditionalUpdates(c.names));
    std::vector<std::string> kept;
    for (const INIInfoForPatch& i : builder.GetFilteredAdditionalUpdates())
      kept.push_back(i.name.substr(extra.size() + 1));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
  EXPECT_TRUE(builder.FilterSPUpdates("1002"));
  EXPECT_EQ(builder.GetFilteredSPUpdates().size(), 1u);

  builder.GetFileListUnix(extra);
  EXPECT_EQ(builder.GetFileList(),
            std::vector<std::string>({sp + "/servicepack.ini", extra + "/plain.txt"}));
  builder.GetFileListUnix(Sub("no/such"));
  EXPECT_EQ(builder.GetErrorText(),
            "ReadAdditionalUpdateIniUnix: Unable to open directory[" + Sub("no/such") + "]");

  // The service-pack test is case-sensitive; a folder named Updates logs "1.".
  ReducedPackBuilder other;
  other.SetOsId(3);
  ASSERT_TRUE(WriteTextFile(Sub("m2/Sp13/Updates/x"), "x"));
  other.SetUpdatesFolderUnix(Sub("m2/Sp13"));
  EXPECT_EQ(other.GetAdditionalUpdateFolder(), Sub("m2/Sp13/Updates"));
  EXPECT_TRUE(other.GetSPUpdateFolder().empty());
  ASSERT_TRUE(WriteTextFile(Sub("m3/Updates/Updates/x"), "x"));
  other.SetUpdatesFolderUnix(Sub("m3/Updates"));
  EXPECT_EQ(CountLog("1. strUpdatePath"), 1);
}

// The builder holds the media it walked: renamed away after the walk, with
// another media made at its name, the update folder the walk found is listed
// in the held media, and nothing of the one at the name is taken. (The
// descriptions themselves are read by their paths, so the media at the name
// carries the held update's too.)
TEST_F(SeedUpdates, BuilderListsTheUpdatesOfTheMediaItHoldsNotTheOneAtItsName) {
  const std::string media = Sub("held");
  const std::string extra = "/extra/Updates/linux-x8664";
  auto ini = [](const std::string& name) { return "NAME=" + name + "\nVERSION=10.0\n"; };
  ASSERT_TRUE(WriteTextFile(media + extra + "/Held/Config/update.ini", ini("Held")));
  ReducedPackBuilder builder;
  builder.SetOsId(16);
  builder.SetUpdatesFolderUnix(media);
  ASSERT_EQ(builder.GetAdditionalUpdateFolder(), media + extra);

  ASSERT_EQ(::rename(media.c_str(), Sub("away").c_str()), 0);
  for (const char* name : {"Held", "AtName"})
    ASSERT_TRUE(WriteTextFile(media + extra + "/" + name + "/Config/update.ini", ini(name)));
  ASSERT_TRUE(builder.ReadAdditionalUpdateIniUnix()) << builder.GetErrorText();
  std::vector<std::string> names;
  for (const INIInfoForPatch& i : builder.GetAdditionalUpdates()) names.push_back(i.name);
  EXPECT_EQ(names, std::vector<std::string>({media + extra + "/Held"}));
}

// The console-only updates: the payload ".jar" files, the Config files of
// the updates that carry them and everything outside the "Updates" folder.
// The builder's folder discovery goes 256 levels below the media at most:
// an "Updates" folder deeper than that is not found, and the walk says why.
TEST_F(SeedUpdates, BuilderDiscoveryStopsAtItsDepth) {
  for (int levels : {256, 257}) {
    SCOPED_TRACE(levels);
    const std::string media = Sub("deep" + std::to_string(levels));
    ASSERT_EQ(::mkdir(media.c_str(), 0755), 0);
    ASSERT_TRUE(kwtest::MakeDeepChain(media, "d", levels, ""));
    std::string bottom = media;
    for (int i = 0; i < levels; ++i) bottom += "/d";
    ASSERT_EQ(::mkdir((bottom + "/Updates").c_str(), 0755), 0);
    ReducedPackBuilder builder;
    builder.SetOsId(3);
    builder.SetUpdatesFolderUnix(media);
    // The folder at level 256 is walked and names its "Updates"; the one at
    // level 257 is not walked.
    const bool found = levels <= 256;
    EXPECT_EQ(builder.GetAdditionalUpdateFolder(), found ? bottom + "/Updates" : "");
    EXPECT_EQ(CountLog("is more than [256] levels deep, not walking it"), found ? 0 : 1);
    ::rmdir((bottom + "/Updates").c_str());
    EXPECT_TRUE(kwtest::RemoveDeepChain(media, "d", ""));
  }
}

// The discovery's failure rows. Below the media, "x1" holds what fails and
// its sibling "x2" holds an "Updates" folder: the failure is named in the
// error text and the walk goes on beside it (x2's "Updates" is found, in
// whichever order the two are listed). A media that cannot be opened finds
// nothing. The rows run without root's rights, so that a locked folder stays
// locked.
TEST_F(SeedUpdates, BuilderDiscoveryNamesWhatItCannotWalkAndGoesOnBesideIt) {
  const std::string deepTail = [] {
    std::string tail;
    for (int i = 0; i < 256; ++i) tail += "/d";
    return tail;
  }();
  struct Row {
    const char* what;
    const char* failing;  // below the media: what the error text names
    std::string error;    // the error text before the name ("" : no exact text)
    bool found;           // x2's "Updates" is found
  };
  const std::vector<Row> rows = {
      {"folder not openable", "x1/bad", "SetUpdatesFolderUnix: Unable to access dvd location[",
       true},
      {"folder not listable", "x1/bad", "SetUpdatesFolderUnix: Unable to access dvd location[",
       true},
      {"entry not looked at", "x1/dangling",
       "ReadAdditionalUpdateIniUnix: Unable to get stat for directory[", true},
      {"folder too deep", "", "", true},
      {"media not openable", "", "SetUpdatesFolderUnix: Unable to access dvd location[", false},
  };
  ASSERT_EQ(chmod(Sub("").c_str(), 0755), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string media = Sub("rows" + std::to_string(i));
    ASSERT_TRUE(WriteTextFile(media + "/x2/Updates/x", "x"));
    ASSERT_EQ(mkdir((media + "/x1").c_str(), 0755), 0);
    // Behind the failure, an "Updates" folder the walk must not reach.
    if (i < 2) {
      ASSERT_TRUE(WriteTextFile(media + "/x1/bad/Updates/x", "x"));
    }
    std::string failing = media + (row.failing[0] != '\0' ? "/" + std::string(row.failing) : "");
    if (i == 2) {
      ASSERT_EQ(symlink("missing", failing.c_str()), 0);
    }
    if (i == 3) {
      ASSERT_TRUE(kwtest::MakeDeepChain(media + "/x1", "d", 256, ""));
      failing = media + "/x1" + deepTail;
    }
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(media));
    const std::string locked = i == 0 ? failing : i == 4 ? media : std::string();
    if (!locked.empty()) {
      ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    }
    const std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
      std::string out;
      if (i == 1) kwtreetest::FailListingOf("bad", EIO);
      ReducedPackBuilder builder;
      builder.SetOsId(3);
      builder.SetUpdatesFolderUnix(media);
      const std::string& error = builder.GetErrorText();
      if (row.error.empty()) {
        KW_CHILD_CHECK(out, error.find("[" + failing + "] is more than ") != std::string::npos);
        KW_CHILD_CHECK(out, error.find("levels deep, not walking it") != std::string::npos);
      } else {
        KW_CHILD_CHECK(out, error == row.error + failing + "]");
      }
      KW_CHILD_CHECK(out, builder.GetAdditionalUpdateFolder() ==
                              (row.found ? media + "/x2/Updates" : std::string()));
      if (!out.empty()) out += "error text: " + error + "\n";
      return out;
    });
    if (!locked.empty()) chmod(locked.c_str(), 0755);
    EXPECT_EQ(failures, "");
    if (i == 3) {
      EXPECT_TRUE(kwtest::RemoveDeepChain(media + "/x1", "d", ""));
    }
  }
}

TEST_F(SeedUpdates, ConsoleUpdatesAreThePayloadJarsWithTheirConfig) {
  kwtest::CacheFixture cache(Sub("cache"));
  const std::string os = kwtest::FixtureOSName(16);
  kwtest::LooseArea area = cache.UpdateTree(15, 16);
  area.Installer({{"install.sh", "i"}})
      .Update(kwtest::FixtureUpdate("gui_U1")
                  .Binary("BinaryPayload/console.jar", "jar", {1118}, 16)
                  .Binary("BinaryPayload/native.so", "so", {1118}, 16))
      .Update(kwtest::FixtureUpdate("gui_U2").Binary("BinaryPayload/lib.so", "so2", {1118}, 16));
  const std::string location = Sub("cache/KWUpdates/10.0.0/" + os);
  std::string resolved, error;
  std::list<std::string> all, second;
  unsigned long long size = 0;
  ASSERT_TRUE(
      ComputeReducedUpdate(false, location, 16, {1118}, resolved, all, second, size, error, 0))
      << error;

  ReducedPackBuilder builder;
  std::list<std::string> gui;
  ASSERT_TRUE(builder.ComputeReducedUpdatesForGUI(location, 16, gui, error)) << error;
  std::string listing;
  for (const std::string& e : all) listing += e + "\n";
  EXPECT_NE(std::find(gui.begin(), gui.end(), "Updates/gui_U1/BinaryPayload/console.jar"),
            gui.end())
      << listing;
  EXPECT_NE(std::find(gui.begin(), gui.end(), "install.sh"), gui.end()) << listing;
  for (const std::string& e : gui) {
    SCOPED_TRACE(e);
    EXPECT_EQ(e.find("gui_U2"), std::string::npos);
    EXPECT_EQ(e.find("native.so"), std::string::npos);
    if (e.find("Updates/") == 0 && e.find(".jar") == std::string::npos) {
      EXPECT_EQ(e.find("Updates/gui_U1/Config/"), 0u);
    }
  }
  // Every Config entry of the update with the jar is taken.
  for (const std::string& e : all) {
    if (e.find("Updates/gui_U1/Config/") == 0) {
      EXPECT_NE(std::find(gui.begin(), gui.end(), e), gui.end()) << e;
    }
  }

  // No payload jar at all: nothing appended, still true.
  ReducedPackBuilder none;
  std::list<std::string> nothing;
  const std::string winLocation = Sub("cache/KWUpdates/10.0.0/WinX64");
  cache.UpdateTree(15, 3)
      .Installer({{"setup.exe", "s"}})
      .Update(kwtest::FixtureUpdate("w_U1").Binary("a.dll", "A", {1118}, 3));
  EXPECT_TRUE(none.ComputeReducedUpdatesForGUI(winLocation, 3, nothing, error));
  EXPECT_TRUE(nothing.empty());
  EXPECT_FALSE(none.ComputeReducedUpdatesForGUI(Sub("no/such"), 3, nothing, error));
  EXPECT_EQ(error, "Failed to compute GUI only applicable updates for Dunmere Console");
}

}  // namespace

// The plain-file listing reads only below the media the builder holds. A
// folder of the media, the media renamed away and another made at its name:
// the files listed are the held folder's. The same folder named relative to
// the working folder, as the media was. A folder outside the media, there at
// its path, and any folder while the builder holds no media: nothing listed,
// the error text of a folder that cannot be opened.
TEST_F(SeedUpdates, BuilderListsTheFilesOfAFolderOfTheMediaItHolds) {
  const std::string media = Sub("held");
  const std::string extra = "/extra/Updates/linux-x8664";
  ASSERT_TRUE(WriteTextFile(media + extra + "/held.txt", "held"));
  ASSERT_TRUE(WriteTextFile(Sub("beside/beside.txt"), "beside"));
  struct Row {
    const char* what;
    bool hold;           // SetUpdatesFolderUnix is given the media first
    bool relative;       // the media and the folder named from the working folder
    bool renamed;        // the media renamed away, another made at its name
    std::string folder;  // the folder listed
    std::string listed;  // the file listed ("": none)
  };
  const std::vector<Row> rows = {
      {"a folder of the media renamed away", true, false, true, media + extra,
       media + extra + "/held.txt"},
      {"a folder of the media named relative", true, true, false, "held" + extra,
       "held" + extra + "/held.txt"},
      {"a folder outside the media", true, false, false, Sub("beside"), ""},
      {"no media held", false, false, false, Sub("beside"), ""},
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // The working folder is given back however a row ends.
  struct BackTo {
    const char* folder;
    ~BackTo() { (void)::chdir(folder); }
  } backTo{cwd};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReducedPackBuilder builder;
    builder.SetOsId(16);
    if (row.relative) {
      ASSERT_EQ(::chdir(Sub("").c_str()), 0);
    }
    if (row.hold) {
      builder.SetUpdatesFolderUnix(row.relative ? "held" : media);
      ASSERT_EQ(builder.GetErrorText(), "");
    }
    if (row.renamed) {
      ASSERT_EQ(::rename(media.c_str(), Sub("away").c_str()), 0);
      ASSERT_TRUE(WriteTextFile(media + extra + "/atname.txt", "at the name"));
    }
    builder.GetFileListUnix(row.folder);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(builder.GetFileList(), row.listed.empty() ? std::vector<std::string>()
                                                        : std::vector<std::string>{row.listed});
    EXPECT_EQ(builder.GetErrorText(),
              row.listed.empty()
                  ? "ReadAdditionalUpdateIniUnix: Unable to open directory[" + row.folder + "]"
                  : "");
    if (row.renamed) {
      kwtest::RemoveTree(media);
      ASSERT_EQ(::rename(Sub("away").c_str(), media.c_str()), 0);
    }
  }
  EXPECT_EQ(CountLog("Refusing [" + Sub("beside") + "]: it is not below [" + media + "]"), 1);
}

// The seed is made along its path. A seed whose folders are missing: a run
// that copies makes them and the seed; one that copies nothing makes no seed
// (the folder it would lie in is made, where the seed is taken hold of). A
// file where the seed's folder would be: nothing to remove, and a run that
// copies fails at its first file.
TEST_F(SeedUpdates, TheSeedIsMadeAlongItsPathAtTheFirstFile) {
  const std::string os = kwtest::FixtureOSName(16);
  kwtest::CacheFixture cache(Sub("cache"));
  cache.UpdateTree(15, 16)
      .Installer({{"install.sh", "installer"}})
      .Update(kwtest::FixtureUpdate(os + "_U1").Binary("bin/agent.so", "agent", {1002}, 7));
  const std::string withUnix = Sub("cache/KWUpdates/10.0.0");
  ASSERT_TRUE(WriteTextFile(Sub("winonly/WinX64/readme"), "x"));
  ASSERT_TRUE(WriteTextFile(Sub("afile"), "a file"));
  struct Row {
    const char* what;
    std::string updates;
    std::string seed;
    std::string result;
    bool seedMade;
  };
  const std::vector<Row> rows = {
      {"missing folders, files to copy", withUnix, Sub("new/a/seed"), "", true},
      {"missing folders, nothing to copy", Sub("winonly"), Sub("new/b/seed"), "", false},
      {"a file on the way, files to copy", withUnix, Sub("afile/seed"),
       "INFO:Failure from copyDirectory", false},
      {"a file on the way, nothing to copy", Sub("winonly"), Sub("afile/seed"), "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ComputeUnixSeedUpdates(row.updates, row.seed, 0), row.result);
    EXPECT_EQ(kwtest::PathExists(row.seed), row.seedMade);
    if (row.seedMade) {
      EXPECT_EQ(ReadTextFile(row.seed + "/BS7/Updates/" + os + "/install.sh"), "installer");
    }
  }
  EXPECT_TRUE(kwtest::PathExists(Sub("new/b")));
  EXPECT_EQ(ReadTextFile(Sub("afile")), "a file");
}

// The folder the seed lies in is held from where the seed's path arrives to
// its last file: two folders, each with an old seed, exchange their names
// again and again while seeds are computed at one of the names. The old seed
// removed and the new one made are in the same folder, whichever stood at
// the name when the run took hold of it: no folder ends with the new seed
// beside the old seed's file, and the other keeps its old seed untouched.
TEST_F(SeedUpdates, TheSeedsFolderIsHeldFromTheRemovalToTheLastFile) {
  const std::string os = kwtest::FixtureOSName(16);
  kwtest::CacheFixture cache(Sub("cache"));
  cache.UpdateTree(15, 16)
      .Installer({{"install.sh", "installer"}})
      .Update(kwtest::FixtureUpdate(os + "_U1").Binary("bin/agent.so", "agent", {1002}, 7));
  const std::string updates = Sub("cache/KWUpdates/10.0.0");
  const std::vector<std::string> sides = {Sub("side-a"), Sub("side-b")};
  const std::string seed = sides[0] + "/seed";
  long swaps = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& side : sides) {
      kwtest::RemoveTree(side);
      ASSERT_TRUE(WriteTextFile(side + "/seed/old", "old"));
    }
    std::string result;
    {
      kwtest::LinkSwapper swapper(sides[0], sides[1]);
      ASSERT_TRUE(swapper.Running());
      result = ComputeUnixSeedUpdates(updates, seed, 16);
      swaps += swapper.Stop();
    }
    EXPECT_EQ(result, "");
    int seeded = 0;
    for (const std::string& side : sides) {
      const bool made = kwtest::PathExists(side + "/seed/BS7/Updates/" + os + "/install.sh");
      seeded += made ? 1 : 0;
      // The new seed stands alone; the folder not held keeps its old seed.
      EXPECT_EQ(kwtest::PathExists(side + "/seed/old"), !made) << side;
    }
    EXPECT_EQ(seeded, 1);
  }
  EXPECT_GT(swaps, 0);
}

// The held form reaches its location from the root its caller holds, never
// from the location's path: below the held update cache the updates are
// listed; named below no root held (another folder held), the location is
// not reached, though it is there by its path.
TEST_F(SeedUpdates, TheHeldFormReachesItsLocationFromTheRootItIsGiven) {
  kwtest::CacheFixture cache(Sub("cache"));
  const std::string os = kwtest::FixtureOSName(16);
  cache.UpdateTree(15, 16)
      .Installer({{"install.sh", "installer"}})
      .Update(kwtest::FixtureUpdate(os + "_U1").Binary("bin/agent.so", "agent", {1002}, 7));
  ASSERT_EQ(::mkdir(Sub("other").c_str(), 0755), 0);
  SetOSTypesInfo();
  const std::string location = Sub("cache/KWUpdates/10.0.0/" + os);
  const struct {
    const char* root;
    bool listed;
  } rows[] = {{"cache/KWUpdates/10.0.0", true}, {"other", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root);
    kwfolder::Folder root;
    ASSERT_TRUE(kwfolder::Reach(Sub(row.root), Sub(row.root), kwfolder::kNone, root).IsSuccess());
    ReducedPackBuilder builder;
    std::string resolved, error;
    std::list<std::string> files;
    unsigned long long size = 0;
    EXPECT_EQ(builder.ComputeReducedUpdates(root, location, 16, {1002, 1003}, resolved, files, size,
                                            error, 7),
              row.listed)
        << error;
    EXPECT_EQ(
        std::find(files.begin(), files.end(), "Updates/" + os + "_U1/bin/agent.so") != files.end(),
        row.listed);
    if (!row.listed) {
      EXPECT_NE(error.find("Unable to access dvd location"), std::string::npos);
    }
  }
}

// The form given the software cache its caller holds works below that
// folder, whatever stands at its name: the cache is renamed away between its
// hold and the seed's computation, and a copy of it put at its name, with an
// old seed of its own. The old seed of the held cache goes and the new one
// is made there; the cache at the name keeps its old seed, gaining nothing.
// A cache its caller found missing (none held) makes nothing, not even the
// folders the seed would lie in.
TEST_F(SeedUpdates, TheHeldFormSeedsTheCacheItIsGivenNotTheOneAtItsName) {
  const std::string os = kwtest::FixtureOSName(16);
  const std::string name = Sub("swcache");
  const std::string away = Sub("swcache.away");
  kwtest::CacheFixture cache(name);
  cache.UpdateTree(15, 16)
      .Installer({{"install.sh", "installer"}})
      .Update(kwtest::FixtureUpdate(os + "_U1").Binary("bin/agent.so", "agent", {1002}, 7));
  const std::string oldSeed = "/KWMedia/10.0.0/Unix/old";
  ASSERT_TRUE(WriteTextFile(name + oldSeed, "old"));
  const std::string seeded = "/KWMedia/10.0.0/Unix/BS7/Updates/" + os + "/install.sh";
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::HoldRootFromOutside(name, kwfolder::kNone, held).IsSuccess());
  ASSERT_EQ(::rename(name.c_str(), away.c_str()), 0);
  std::string out, err;
  ASSERT_EQ(kwtest::System({"cp", "-a", away, name}, &out, &err, 60), 0) << err;
  ASSERT_TRUE(WriteTextFile(name + oldSeed, "at the name"));

  EXPECT_EQ(
      ComputeUnixSeedUpdates(held, name + "/KWUpdates/10.0.0", name + "/KWMedia/10.0.0/Unix", 0),
      "");
  EXPECT_EQ(ReadTextFile(away + seeded), "installer");
  EXPECT_FALSE(kwtest::PathExists(away + oldSeed));
  EXPECT_EQ(TreeOf(name + "/KWMedia"),
            (std::map<std::string, std::string>{
                {"/10.0.0", "dir"}, {"/10.0.0/Unix", "dir"}, {"/10.0.0/Unix/old", "at the name"}}));

  const std::string missing = Sub("missing");
  EXPECT_EQ(ComputeUnixSeedUpdates(kwfolder::Folder(), missing + "/KWUpdates/10.0.0",
                                   missing + "/KWMedia/10.0.0/Unix", 0),
            "");
  EXPECT_FALSE(kwtest::PathExists(missing));
}
