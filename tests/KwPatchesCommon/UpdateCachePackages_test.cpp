// Package folders of an install media: the inventory of a release's media
// folders with their time stamps and the comparison of two inventories.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "UpdateCacheTestUtil.h"
#include "support/OpenGate.h"

using cachetest::CacheTest;
using cachetest::CountLogLines;

namespace {

struct Folder {
  std::string name;
  int64_t stamp;
  bool operator==(const Folder& o) const { return name == o.name && stamp == o.stamp; }
};
std::ostream& operator<<(std::ostream& out, const Folder& f) {
  return out << "{" << f.name << "," << f.stamp << "}";
}

std::vector<Folder> Folders(const CNObjectList* list) {
  std::vector<Folder> out;
  for (size_t i = 0; list && i < list->size(); ++i) {
    const UpdatePatches::PackageInfo* info = list->at<UpdatePatches::PackageInfo>(i);
    out.push_back({info->getFolderName(), info->getTimeStamp()});
  }
  std::sort(out.begin(), out.end(),
            [](const Folder& a, const Folder& b) { return a.name < b.name; });
  return out;
}

// An inventory: per OS type the folders with their time stamps.
UpdatePatches::PackagesAtCache Inventory(
    const std::vector<std::pair<int, std::vector<Folder> > >& oses) {
  UpdatePatches::PackagesAtCache inventory;
  inventory.makePackagesForOS();
  for (const auto& os : oses) {
    UpdatePatches::PackagesForOS entry;
    entry.setOsType(os.first);
    entry.makePackages();
    for (const Folder& f : os.second) {
      UpdatePatches::PackageInfo info;
      info.setFolderName(f.name);
      info.setTimeStamp(f.stamp);
      entry.addPackages(info);
    }
    inventory.addPackagesForOS(entry);
  }
  return inventory;
}

class Packages : public CacheTest {
 protected:
  CacheProp Prop() {
    CacheProp prop;
    prop.cacheRoot = Root();
    return prop;
  }
  std::string Media() { return Cache().Path("KWMedia/11.0.0"); }
  KWUpdateCache m_reader{5, false};
};

// ---------------------------------------------------------------------------
// Inventory

TEST_F(Packages, InventoryOfBothMediaFolders) {
  Cache()
      .Media(16, false)
      .VersionFile(1700000000)
      .PackageFolder("Base", {{"a.dll", "a"}})
      .PackageFolder("Common", {{"c.dll", "c"}})
      .File("readme.txt", "r");
  Cache().Media(16, false).PackageFolder(".hidden", {{"h", "h"}});
  Cache()
      .Media(16, true)
      .File("version", "Version=11\nunixtime=5\n")
      .PackageFolder("linux-x8664", {{"x", "x"}});

  UpdatePatches::PackagesAtCache result;
  ASSERT_TRUE(m_reader.GetPackageInfoFromCache(Prop(), 16, result));
  ASSERT_EQ(result.getPackagesForOS()->size(), 2u);
  const UpdatePatches::PackagesForOS* win =
      result.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(0);
  EXPECT_EQ(win->getOsType(), 1);
  EXPECT_EQ(Folders(win->getPackages()), (std::vector<Folder>{{"Windows", 1700000000},
                                                              {"Windows/Base", 1700000000},
                                                              {"Windows/Common", 1700000000}}));
  // A version file without a "UnixTime" line (the key is compared with case):
  // no entry for the folder itself, the sub-folders with 0.
  const UpdatePatches::PackagesForOS* unix =
      result.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(1);
  EXPECT_EQ(unix->getOsType(), 2);
  EXPECT_EQ(Folders(unix->getPackages()), (std::vector<Folder>{{"Unix/linux-x8664", 0}}));
  EXPECT_GE(CountLogLines("Warning []"), 1);
  // The package OS-type map was filled.
  EXPECT_EQ(m_reader.GetPackageOsTypes().at(1), (std::vector<int>{1, 2, 3}));
}

TEST_F(Packages, InventoryEdgeCases) {
  // Neither media folder: two entries without package lists.
  UpdatePatches::PackagesAtCache result;
  ASSERT_TRUE(m_reader.GetPackageInfoFromCache(Prop(), 16, result));
  ASSERT_EQ(result.getPackagesForOS()->size(), 2u);
  EXPECT_FALSE(result.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(0)->isSetPackages());
  EXPECT_FALSE(result.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(1)->isSetPackages());

  // Only the first "UnixTime" line counts, even when it has no digits.
  Cache().Media(16, false).VersionFile(0, "").File("version.txt", "UnixTime=abc\nUnixTime=42\n");
  UpdatePatches::PackagesAtCache second;
  ASSERT_TRUE(m_reader.GetPackageInfoFromCache(Prop(), 16, second));
  EXPECT_TRUE(Folders(second.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(0)->getPackages())
                  .empty());

  // An OS "folder" that cannot be listed: false, result untouched.
  Cache().WriteFile("KWMedia/11.0.0/Unix", "a file in the way");
  UpdatePatches::PackagesAtCache untouched;
  EXPECT_FALSE(m_reader.GetPackageInfoFromCache(Prop(), 16, untouched));
  EXPECT_FALSE(untouched.isSetPackagesForOS());
}

TEST_F(Packages, TimeStampFilesOfAFolder) {
  Cache().WriteFile("media/X/timestamp.txt", "unixtime = 42\n");
  Cache().WriteFile("media/X/S/file", "no time stamp");
  Cache().WriteFile("media/X/T/timestamp.txt", "UnixTime=7\r\nReducedPackage=1\n");
  Cache().WriteFile("media/X/.h/timestamp.txt", "UnixTime=9\n");
  Cache().WriteFile("media/X/file.txt", "x");
  std::vector<UpdatePatches::PackageInfo> list;
  ASSERT_TRUE(m_reader.FindTimeStampFilesInDir(Cache().Path("media"), "X", list));
  std::vector<Folder> got;
  for (const auto& i : list) got.push_back({i.getFolderName(), i.getTimeStamp()});
  std::sort(got.begin(), got.end(),
            [](const Folder& a, const Folder& b) { return a.name < b.name; });
  EXPECT_EQ(got, (std::vector<Folder>{{"X", 42}, {"X/T", 7}}));
  EXPECT_EQ(CountLogLines("Error [0 There is no timestamp file at [" +
                          Cache().Path("media/X/S/timestamp.txt") + "]]"),
            1);

  list.clear();
  EXPECT_TRUE(
      m_reader.FindTimeStampFilesInDir(Cache().Path("media"), "X/file.txt", list));  // not a folder
  EXPECT_TRUE(list.empty());
}

// Lays a Windows media folder at the cache root's name: its version and
// time-stamp files and one package folder with its time-stamp file, each
// saying stamp.
void LayWindowsMedia(const std::string& root, int64_t stamp, const std::string& package) {
  const std::string windows = root + "/KWMedia/11.0.0/Windows";
  const std::string text = "UnixTime=" + std::to_string(stamp) + "\n";
  ASSERT_TRUE(kwtest::WriteTextFile(windows + "/version.txt", text));
  ASSERT_TRUE(kwtest::WriteTextFile(windows + "/timestamp.txt", text));
  ASSERT_TRUE(kwtest::WriteTextFile(windows + "/" + package + "/timestamp.txt", text));
}

// Each entry given its folder by its name takes hold of it once, as it
// starts (or works below the root its reader holds): the cache renamed away
// right after that hold, and another media tree laid at its name or nothing
// left there, the entry answers from the folder held and looks at nothing at
// the name.
TEST_F(Packages, EachEntryReadsTheFolderItHeldNotTheOneAtItsName) {
  const std::string away = Root() + ".away";
  const struct Row {
    const char* what;
    const char* gated;  // the last component of the folder the entry takes hold of
    std::function<bool(KWUpdateCache&, std::vector<Folder>&)> run;
    std::vector<Folder> expected;  // the held tree's
  } rows[] = {
      {"the inventory of a release's media",
       "cache",
       [&](KWUpdateCache& reader, std::vector<Folder>& got) {
         UpdatePatches::PackagesAtCache result;
         if (!reader.GetPackageInfoFromCache(Prop(), 16, result)) return false;
         got =
             Folders(result.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(0)->getPackages());
         return true;
       },
       {{"Windows", 100}, {"Windows/Held", 100}}},
      {"the time stamps of a folder",
       "11.0.0",
       [&](KWUpdateCache& reader, std::vector<Folder>& got) {
         std::vector<UpdatePatches::PackageInfo> list;
         if (!reader.FindTimeStampFilesInDir(Root() + "/KWMedia/11.0.0", "Windows", list))
           return false;
         for (const UpdatePatches::PackageInfo& info : list)
           got.push_back({info.getFolderName(), info.getTimeStamp()});
         return true;
       },
       {{"Windows", 100}, {"Windows/Held", 100}}},
  };
  auto replaceAtTheName = [&](bool layAtName) {
    ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
    if (layAtName) LayWindowsMedia(Root(), 200, "Named");
  };
  for (const Row& row : rows)
    for (const bool readerHolds : {false, true})
      for (const bool layAtName : {true, false}) {
        SCOPED_TRACE(std::string(row.what) + (readerHolds ? ", the reader's root" : ", its own") +
                     (layAtName ? ", another tree at the name" : ", nothing"));
        LayWindowsMedia(Root(), 100, "Held");
        std::vector<Folder> got;
        bool answered = false;
        if (readerHolds) {
          kwfolder::Folder root;
          ASSERT_TRUE(kwhost::ReachFromOutside(Root(), kwfolder::kNone, root).IsSuccess());
          KWUpdateCache reader(5, false, std::move(root));
          replaceAtTheName(layAtName);
          answered = row.run(reader, got);
        } else {
          KWUpdateCache reader(5, false);
          int gated = 0;
          ASSERT_TRUE(kwtest::RunWithOpenGateAfter([&] { answered = row.run(reader, got); },
                                                   row.gated, O_DIRECTORY,
                                                   [&] { replaceAtTheName(layAtName); }, &gated));
          EXPECT_EQ(gated, 1);
        }
        EXPECT_TRUE(answered);
        EXPECT_EQ(got, row.expected);
        kwtest::RemoveTree(Root());
        kwtest::RemoveTree(away);
      }
}

// A media folder, or a folder in it, behind a link that leads out of the
// cache is refused with its line and fails the inventory (a link that stays
// inside the cache is followed); the time stamps of a folder fail the same
// way on a folder in it behind such a link.
TEST_F(Packages, AMediaFolderBehindALinkLeadingOutOfTheCacheIsRefusedAloud) {
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  const std::string outside = m_host.Sub("outside");
  const struct Row {
    const char* what;
    const char* link;  // below the release's media folder
    bool out;
    bool answered;
    std::vector<Folder> got;
  } rows[] = {
      {"the media folder, inside",
       "Windows",
       false,
       true,
       {{"Windows", 100}, {"Windows/Base", 100}}},
      {"the media folder, out", "Windows", true, false, {}},
      {"a package folder, inside",
       "Windows/Base",
       false,
       true,
       {{"Windows", 100}, {"Windows/Base", 100}}},
      {"a package folder, out", "Windows/Base", true, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LayWindowsMedia(Root(), 100, "Base");
    const std::string moved = cachetest::PutBehindLink(
        Root() + "/KWMedia/11.0.0", row.link,
        row.out ? cachetest::Lead::kOut : cachetest::Lead::kRelative, outside);
    ASSERT_FALSE(moved.empty());
    const std::string link = Root() + "/KWMedia/11.0.0/" + row.link;
    const int before = CountLogLines(cachetest::RefusalOf(link, moved));
    KWUpdateCache reader(5, false);
    UpdatePatches::PackagesAtCache result;
    EXPECT_EQ(reader.GetPackageInfoFromCache(Prop(), 16, result), row.answered);
    if (row.answered) {
      EXPECT_EQ(
          Folders(result.getPackagesForOS()->at<UpdatePatches::PackagesForOS>(0)->getPackages()),
          row.got);
    } else {
      EXPECT_FALSE(result.isSetPackagesForOS());
    }
    EXPECT_EQ(CountLogLines(cachetest::RefusalOf(link, moved)) - before, row.out ? 1 : 0);
    if (std::string(row.link) == "Windows/Base") {
      std::vector<UpdatePatches::PackageInfo> list;
      EXPECT_EQ(reader.FindTimeStampFilesInDir(Root() + "/KWMedia/11.0.0", "Windows", list),
                row.answered);
      EXPECT_EQ(CountLogLines(cachetest::RefusalOf(link, moved)) - before, row.out ? 2 : 0);
    }
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside);
  }
}

// ---------------------------------------------------------------------------
// Helpers of the comparison

TEST_F(Packages, ParentTest) {
  struct Case {
    std::vector<std::string> folders;
    std::string path;
    bool expected;
  } cases[] = {
      {{"Unix"}, "Windows/XUnix", false},  // the occurrence ends the path
      {{"A"}, "Windows/A/x", true},        // anywhere counts
      {{"Windows/A"}, "Windows/A", true},  // equal
      {{"Windows/A"}, "Windows/AB/x", false},
      {{"B", "Windows/A"}, "Windows/A/B", true},
      {{}, "Windows/A", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(m_reader.checkForTheParent(c.folders, c.path), c.expected) << c.path;
}

TEST_F(Packages, EmptinessAndTimeStampLookups) {
  EXPECT_TRUE(m_reader.IsPackageCacheEmpty(UpdatePatches::PackagesAtCache()));
  EXPECT_TRUE(m_reader.IsPackageCacheEmpty(Inventory({{1, {}}, {2, {}}})));
  EXPECT_FALSE(m_reader.IsPackageCacheEmpty(Inventory({{1, {}}, {2, {{"Unix/a", 1}}}})));

  UpdatePatches::PackagesAtCache inv =
      Inventory({{1, {{"Windows/A", 100}, {"Windows\\C", 5}}}, {2, {{"Windows/B", 9}}}});
  unsigned long ts = 1;
  UpdatePatches::PackageInfo info;
  info.setFolderName("Windows\\A");  // matched in the "/" form
  m_reader.GetTimeStampOfFolder(info, inv, ts, 1);
  EXPECT_EQ(ts, 100u);
  info.setFolderName("Windows/B");
  m_reader.GetTimeStampOfFolder(info, inv, ts, 1);  // only OS type 2 has it
  EXPECT_EQ(ts, 0u);

  std::string folder = "Windows/A/B/c";
  EXPECT_TRUE(m_reader.GetTimeStampOfFolder(folder, inv, ts, 1));
  EXPECT_EQ(ts, 100u);
  EXPECT_EQ(folder, "Windows\\A");
  folder = "Windows/C";
  EXPECT_TRUE(m_reader.GetTimeStampOfFolder(folder, inv, ts, 1));
  EXPECT_EQ(folder, "Windows\\C");
  folder = "Unix/Z/y";
  EXPECT_FALSE(m_reader.GetTimeStampOfFolder(folder, inv, ts, 1));
  EXPECT_EQ(ts, 0u);
  EXPECT_EQ(folder, "Unix/Z/y");
}

TEST_F(Packages, LooseFilesOfAFolder) {
  Cache().WriteFile("KWMedia/11.0.0/Windows/version.txt", "12345");
  Cache().WriteFile("KWMedia/11.0.0/Windows/.hidden", "xx");
  Cache().WriteFile("KWMedia/11.0.0/Windows/Base/a.dll", "not visited");
  std::vector<std::string> files;
  uint64_t size = 10;
  ASSERT_TRUE(m_reader.computeLooseFiles((Media() + "/Windows").c_str(), "windows", files, size));
  EXPECT_EQ(files, (std::vector<std::string>{"windows/version.txt"}));
  EXPECT_EQ(size, 15u);
  ASSERT_TRUE(
      m_reader.computeLooseFiles((Media() + "/Windows/version.txt").c_str(), "x", files, size));
  EXPECT_EQ(size, 20u);  // a file: its size, no entry
  EXPECT_EQ(files.size(), 1u);
  EXPECT_FALSE(m_reader.computeLooseFiles((Media() + "/None").c_str(), "x", files, size));
}

// ---------------------------------------------------------------------------
// Missing, reduced and extra folders

TEST_F(Packages, MissingFoldersByTimeStamp) {
  Cache()
      .Media(16, false)
      .VersionFile(200)
      .PackageFolder("A", {{"a", "aaaa"}})
      .PackageFolder("B", {{"b", "bb"}})
      .PackageFolder("C", {{"c", "c"}})
      .PackageFolder("D", {{"d", "ddd"}});
  UpdatePatches::PackagesAtCache source = Inventory({{1,
                                                      {{"Windows", 200},
                                                       {"Windows/A", 100},
                                                       {"Windows/B", 100},
                                                       {"Windows/C", 0},
                                                       {"Windows/D", 100},
                                                       {"Windows/A/sub", 100},
                                                       {"Windows/Gone", 100}}}});
  UpdatePatches::PackagesAtCache destination = Inventory(
      {{1, {{"Windows", 200}, {"Windows/A", 99}, {"Windows/B", 100}}}, {2, {{"Windows/D", 100}}}});
  std::vector<std::string> missing, loose;
  uint64_t size = 0;
  ASSERT_TRUE(m_reader.ComputeMissingFolders(source, destination, missing, loose, Media(), size));
  // A (older there), D (only under the other OS type), A/sub (below A: dropped),
  // Gone (listed without a size); B is as new; C has time stamp 0.
  EXPECT_EQ(missing, (std::vector<std::string>{"Windows/A", "Windows/D", "Windows/Gone"}));
  EXPECT_TRUE(loose.empty());
  EXPECT_EQ(size, 4u + 3u);
  EXPECT_EQ(
      CountLogLines("Parent for the path Windows/A/sub already exists in the missingfolders list."),
      1);
}

TEST_F(Packages, EmptyInventoriesAndOsFolders) {
  std::vector<std::string> missing, loose;
  uint64_t size = 0;
  // An empty source: nothing to send.
  ASSERT_TRUE(m_reader.ComputeMissingFolders(Inventory({{1, {}}}), Inventory({}), missing, loose,
                                             Media(), size));
  EXPECT_TRUE(missing.empty());

  // An empty destination: everything, the OS folders as their loose files.
  Cache()
      .Media(16, false)
      .VersionFile(5)
      .PackageFolder("A", {{"a", "aa"}})
      .PackageFolder("Win32", {{"w.dll", "w"}});
  UpdatePatches::PackagesAtCache source =
      Inventory({{1, {{"Windows", 5}, {"Windows/Win32", 0}, {"Windows/A", 0}}}});
  ASSERT_TRUE(m_reader.ComputeMissingFolders(source, Inventory({}), missing, loose, Media(), size));
  EXPECT_EQ(missing, (std::vector<std::string>{"Windows/A"}));
  std::sort(loose.begin(), loose.end());
  EXPECT_EQ(loose, (std::vector<std::string>{"windows/version.txt", "windows/win32/w.dll"}));

  // An OS folder that must be sent but is not there: false.
  missing.clear();
  loose.clear();
  EXPECT_FALSE(m_reader.ComputeMissingFolders(Inventory({{2, {{"Unix", 5}}}}), Inventory({}),
                                              missing, loose, Media(), size));
}

TEST_F(Packages, ReducedMissingFoldersAndExtraFolders) {
  Cache()
      .Media(16, false)
      .VersionFile(5)
      .PackageFolder("A", {{"x/a.dll", "aa"}}, 50)
      .PackageFolder("B", {{"b", "b"}});
  UpdatePatches::PackagesAtCache source =
      Inventory({{1, {{"Windows/A", 50}}}, {2, {{"Unix/linux-x8664", 60}}}});
  std::vector<std::string> missing, loose;
  uint64_t size = 0;
  ASSERT_TRUE(m_reader.ComputeMissingRedFolders(
      source, Inventory({{1, {{"Windows/A", 10}}}}), {"Unix/linux-x8664"},
      {"Windows/A/x/a.dll", "Windows/B/b"}, missing, loose, Media(), size));
  // The files name the folders that hold them; A/x has no time stamp of its
  // own, so its nearest stamped ancestor A goes; B has none at all.
  // Names of the reduced inventory are in the "\\" form.
  EXPECT_EQ(missing, (std::vector<std::string>{"Windows\\A", "Unix\\linux-x8664"}));
  EXPECT_EQ(CountLogLines("TimeStamp file is not present at Windows\\A\\x. Entire Windows\\A will "
                          "be copied if needed."),
            1);

  std::vector<std::string> extra;
  UpdatePatches::PackagesAtCache inventory =
      Inventory({{1, {{"Windows/A", 1}, {"Windows/Z", 1}}}, {2, {{"Unix\\linux-x8664", 1}}}});
  ASSERT_TRUE(
      m_reader.ComputeExtraFolders(inventory, {"Unix/linux-x8664"}, {"Windows/AB/x"}, extra));
  EXPECT_EQ(extra,
            (std::vector<std::string>{"Windows/Z"}));  // Windows/A is a substring of Windows/AB/x
}

// The reduced comparison tells a folder named by the files from a file in
// the folder it took hold of: the cache renamed away right after that hold
// and nothing left at its name, the folder named is still the folder it is
// (at the name it would be no folder, and its parent would go in its place).
TEST_F(Packages, TheReducedComparisonLooksAtTheFolderItHeld) {
  Cache().WriteFile("KWMedia/11.0.0/Windows/A/x/a.dll", "aa");
  const std::string away = Root() + ".away";
  const UpdatePatches::PackagesAtCache source = Inventory({{1, {{"Windows/A/x", 50}}}});
  std::vector<std::string> missing, loose;
  uint64_t size = 0;
  bool answered = false;
  int gated = 0;
  ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
      [&] {
        answered = m_reader.ComputeMissingRedFolders(source, Inventory({}), {}, {"Windows/A/x"},
                                                     missing, loose, Media(), size);
      },
      "11.0.0", O_DIRECTORY, [&] { ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0); },
      &gated));
  EXPECT_EQ(gated, 1);
  EXPECT_TRUE(answered);
  EXPECT_EQ(missing, (std::vector<std::string>{"Windows\\A\\x"}));
  EXPECT_TRUE(loose.empty());
}

// The size of a missing folder is measured in the folder the comparison took
// hold of: the media folder renamed away right after that hold (or after
// its reader took hold of it) and a larger tree laid at its name, the size
// is the held folder's, and the tree at the name is not measured.
TEST_F(Packages, TheMissingFoldersSizeIsTheHeldFoldersNotTheOneAtItsName) {
  const std::string away = Root() + ".away";
  const UpdatePatches::PackagesAtCache source = Inventory({{1, {{"Windows/A", 100}}}});
  auto replaceAtTheName = [&] {
    ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(Media() + "/Windows/A/a", "at the name"));
  };
  for (const bool readerHolds : {false, true}) {
    SCOPED_TRACE(readerHolds ? "the reader's root" : "taken hold of by the comparison");
    Cache().WriteFile("KWMedia/11.0.0/Windows/A/a", "held");
    std::vector<std::string> missing, loose;
    uint64_t size = 0;
    bool answered = false;
    if (readerHolds) {
      kwfolder::Folder root;
      ASSERT_TRUE(kwhost::ReachFromOutside(Media(), kwfolder::kNone, root).IsSuccess());
      KWUpdateCache reader(5, false, std::move(root));
      replaceAtTheName();
      answered = reader.ComputeMissingFolders(source, Inventory({}), missing, loose, Media(), size);
    } else {
      int gated = 0;
      ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
          [&] {
            answered = m_reader.ComputeMissingFolders(source, Inventory({}), missing, loose,
                                                      Media(), size);
          },
          "11.0.0", O_DIRECTORY, replaceAtTheName, &gated));
      EXPECT_EQ(gated, 1);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(missing, (std::vector<std::string>{"Windows/A"}));
    EXPECT_EQ(size, 4u);  // "held"
    EXPECT_EQ(kwtest::ReadTextFile(away + "/KWMedia/11.0.0/Windows/A/a"), "held");
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(away);
  }
}

}  // namespace
