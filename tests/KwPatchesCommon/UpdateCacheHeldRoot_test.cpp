// The roads of a cache reader that holds its root (the obsolete feature-release
// removal, the listed files' deletions, the obsolete media after a download,
// the legacy deletion and inventory, the appliance and additional-sync lists)
// work below the folder held, never below whatever stands at the root's name
// when they run.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "UpdateCacheTestUtil.h"
#include "platform/KwFolderFd.h"
#include "support/SetUpFiles.h"
#include "platform/KwHost.h"

namespace {

using cachetest::CacheTest;

// The list fields of a delete request (release entries, their OS entries,
// an OS entry's media, the appliance files).
const uint32_t kReleaseFiles = 0x2e80b7, kOsFiles = 0x1917d3, kMedia = 0x0c8513;
const uint32_t kApplianceFiles = 0x3a08e7;

// A cache-operation request for the cache at root.
UpdatePatches::CacheOpReq RequestFor(const std::string& root) {
  UpdatePatches::CacheOpReq req;
  req.setCacheOpcode(7);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(root);
  req.setRemClientInfo(client);
  return req;
}

std::vector<UpdatePatches::File> FilesNamed(const std::vector<std::string>& names) {
  std::vector<UpdatePatches::File> files;
  for (const std::string& n : names) {
    UpdatePatches::File f;
    f.setName(n);
    f.setChecksum("1");
    files.push_back(f);
  }
  return files;
}

class HeldRoot : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
    ASSERT_TRUE(kwregistry::SeedNumber("Base", "nReleaseId", 16));
  }
};

// Each road is given the root by its name (the request's cache path, the
// legacy properties) while the reader holds it; between the owner taking
// hold and the road, the root is renamed away and a folder with the same
// entries made at its name. What the road removes goes from the held folder,
// what it lists is the held folder's; the folder at the name is left as made.
TEST_F(HeldRoot, EachRoadOfAReaderHoldingItsRootWorksBelowTheFolderHeld) {
  const std::string media = "KWMedia/11.0.0/SP1_100_R1/a.dll";
  const std::string legacy = "KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_101/Config/update.ini";
  struct Road {
    const char* what;
    std::vector<std::string> held;   // written below the root the reader holds
    std::vector<std::string> named;  // written below the folder made at its name
    std::function<bool(KWUpdateCache&)> run;
    std::vector<std::string> goneFromHeld;
  };
  UpdatesAtCache listed;
  const std::vector<Road> roads = {
      {"obsolete feature-release folders",
       {media},
       {media},
       [&](KWUpdateCache& reader) {
         UpdatePatches::CacheOpReq req;
         UpdatePatches::RemClientInfo client;
         client.setCachePath(Root());
         req.setRemClientInfo(client);
         req.setObsoleteFolderList({Root() + "/KWMedia/11.0.0/SP1_100_R1"});
         return reader.DeleteLocalObsoleteSPMediaCacheContents(req);
       },
       {"KWMedia/11.0.0/SP1_100_R1"}},
      {"the legacy deletion",
       {legacy},
       {legacy},
       [&](KWUpdateCache& reader) {
         UpdatesAtCache inventory;
         reader.InitCacheInfo(inventory);
         UpdatesForVersion& rel = inventory.updatesForVersion[2];
         rel.relId = 14;
         rel.updatesForOS[3].osId = 3;
         rel.updatesForOS[3].additionalUpdates = {"winx64_UPD_101"};
         CacheProp prop;
         prop.cacheRoot = Root();
         return reader.DeleteCache(prop, inventory);
       },
       {"KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_101"}},
      {"the legacy inventory",
       {legacy},
       {"KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_202/Config/update.ini"},
       [&](KWUpdateCache& reader) {
         reader.InitCacheInfo(listed);
         CacheProp prop;
         prop.cacheRoot = Root();
         return reader.GetAllUpadtesFromCache(prop, listed, false) &&
                listed.updatesForVersion[2].updatesForOS[3].additionalUpdates ==
                    std::vector<std::string>{"winx64_UPD_101"};
       },
       {}},
      {"the listed media files' deletion",
       {"KWMedia/11.0.0/Windows/a.dll", "KWMedia/11.0.0/Windows/keep.dll"},
       {"KWMedia/11.0.0/Windows/a.dll", "KWMedia/11.0.0/Windows/keep.dll"},
       [&](KWUpdateCache& reader) {
         UpdatePatches::CacheOpReq req = RequestFor(Root());
         UpdatePatches::BinaryV11 file;
         file.setPath("a.dll");
         file.setChecksum("1");
         UpdatePatches::FilesForOS os;
         os.setOsId(1);
         kwcache::SetListField(os, kMedia, std::vector<UpdatePatches::BinaryV11>{file});
         UpdatePatches::FilesForRel rel;
         rel.setReleaseId(16);
         kwcache::SetListField(rel, kOsFiles, std::vector<UpdatePatches::FilesForOS>{os});
         kwcache::SetListField(req, kReleaseFiles, std::vector<UpdatePatches::FilesForRel>{rel});
         return reader.DeleteLocalCacheContents(req);
       },
       {"KWMedia/11.0.0/Windows/a.dll"}},
      {"the additional-sync files' deletion",
       {"AddSync/gone/s.txt", "AddSync/k.txt"},
       {"AddSync/gone/s.txt", "AddSync/k.txt"},
       [&](KWUpdateCache& reader) {
         UpdatePatches::CacheOpReq req = RequestFor(Root());
         UpdatePatches::RemClientInfo client = *req.getRemClientInfo();
         client.setAdditionalSyncPath(Root() + "/AddSync");
         req.setRemClientInfo(client);
         UpdatePatches::AdditionalSyncFilesList list;
         kwcache::SetListField(list, UpdatePatches::AdditionalSyncFilesList::kFieldFiles,
                               FilesNamed({"gone/s.txt"}));
         req.setAdditionalSyncFiles(list);
         return reader.DeleteLocalCacheAdditionalSyncContents(req);
       },
       {"AddSync/gone"}},
      {"the appliance files' deletion",
       {"KWAppliance/Windows/w.msi", "KWAppliance/Windows/k.msi"},
       {"KWAppliance/Windows/w.msi", "KWAppliance/Windows/k.msi"},
       [&](KWUpdateCache& reader) {
         UpdatePatches::CacheOpReq req = RequestFor(Root());
         UpdatePatches::ApplianceFilesInfo info;
         kwcache::SetListField(info, kApplianceFiles, FilesNamed({"KWAppliance/Windows/w.msi"}));
         req.setApplianceFiles(info);
         return reader.DeleteLocalCacheApplianceContents(req);
       },
       {"KWAppliance/Windows/w.msi"}},
      {"the obsolete media files after a download",
       {"KWMedia/11.0.0/obsolete.txt", "KWMedia/11.0.0/keep.txt"},
       {"KWMedia/11.0.0/obsolete.txt", "KWMedia/11.0.0/keep.txt"},
       [&](KWUpdateCache& reader) {
         std::set<std::string> files = {Root() + "/KWMedia/11.0.0/obsolete.txt"};
         FullVersion version;
         UpdatePatches::AkamaiDownloadReq req;
         UpdatePatches::AkamaiDownloadParams params;
         params.setDownloadType(2);  // files only
         req.setDownloadParams(params);
         UpdatePatches::RemClientInfo agent;
         agent.setCachePath(Root());
         req.setUaClientInfo(agent);
         return reader.DeleteObsoleteMediaFromCache(files, version, &req) == 0;
       },
       {"KWMedia/11.0.0/obsolete.txt"}},
      {"the appliance files' checksums",
       {"KWAppliance/linux-x8664/held.rpm"},
       {"KWAppliance/linux-x8664/named.rpm"},
       [&](KWUpdateCache& reader) {
         UpdatePatches::ApplianceFilesInfo info;
         if (!reader.CalculateCheckSumForApplianceFiles(Root() + "/KWAppliance/linux-x8664", "p/",
                                                        info))
           return false;
         std::vector<std::string> names;
         for (size_t i = 0; info.getFiles() != nullptr && i < info.getFiles()->size(); ++i)
           names.push_back(info.getFiles()->at<UpdatePatches::File>(i)->getName());
         return names == std::vector<std::string>{"p/held.rpm"};
       },
       {}},
      {"the loose files of a package folder",
       {"KWMedia/11.0.0/Windows/held.dll"},
       {"KWMedia/11.0.0/Windows/named.dll"},
       [&](KWUpdateCache& reader) {
         std::vector<std::string> files;
         uint64_t size = 0;
         return reader.computeLooseFiles((Root() + "/KWMedia/11.0.0/Windows").c_str(), "windows",
                                         files, size) &&
                files == std::vector<std::string>{"windows/held.dll"};
       },
       {}},
      {"a folder's checksums named by its path",
       {"AddSync/held.txt"},
       {"AddSync/named.txt"},
       [&](KWUpdateCache& reader) {
         std::vector<UpdatePatches::File> files;
         return reader.CalculateFileCksumForDir(Root() + "/AddSync", "", false, true, files) &&
                files.size() == 1 && files[0].getName() == "held.txt";
       },
       {}},
      {"the update folders of a folder",
       {"KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_101/Config/update.ini"},
       {"KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_202/Config/update.ini"},
       [&](KWUpdateCache& reader) {
         std::vector<std::string> names;
         return reader.GetUpdatesOnUnix(Root() + "/KWUpdates/9.0.0/WinX64/Updates", names) &&
                names == std::vector<std::string>{"winx64_UPD_101"};
       },
       {}},
  };
  int turn = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    const std::string moved = m_host.Sub("moved" + std::to_string(turn++));
    for (const std::string& rel : road.held)
      ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + rel, "held"));
    kwfolder::Folder root;
    ASSERT_TRUE(kwhost::ReachFromOutside(Root(), kwfolder::kNone, root).IsSuccess());
    KWUpdateCache reader(5, false, std::move(root));
    ASSERT_EQ(0, ::rename(Root().c_str(), moved.c_str()));
    for (const std::string& rel : road.named)
      ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + rel, "named"));

    EXPECT_TRUE(road.run(reader));
    for (const std::string& rel : road.goneFromHeld)
      EXPECT_FALSE(kwtest::PathExists(moved + "/" + rel)) << rel;
    for (const std::string& rel : road.held) {
      const bool removed =
          std::any_of(road.goneFromHeld.begin(), road.goneFromHeld.end(),
                      [&](const std::string& gone) { return rel.rfind(gone, 0) == 0; });
      if (!removed) {
        EXPECT_EQ("held", kwtest::ReadTextFile(moved + "/" + rel)) << rel;
      }
    }
    for (const std::string& rel : road.named)
      EXPECT_EQ("named", kwtest::ReadTextFile(Root() + "/" + rel)) << rel;
    kwtest::RemoveTree(Root());
  }
}

// Where the reader's hold of the cache-root setting stands ("" when it
// holds none).
std::string WhereTheReaderHolds(KWUpdateCache& reader) {
  const kwhost::RootHold& hold = reader.SoftwareCacheRoot();
  std::string where;
  if (!hold.folder || !kwfolder::WhereItStands(hold.folder.Fd(), where)) return "";
  return where;
}

// A reader takes hold of the cache root its setting names once, at the first
// gate that asks, and keeps that folder for the rest of the request, even
// when the root is renamed away and another made at its name; it takes hold
// again only when the setting names another root, or when the root was
// missing at the last ask and is there now.
TEST_F(HeldRoot, TheReaderHoldsTheCacheRootSettingOnceUntilTheSettingNamesAnother) {
  KWUpdateCache reader(1, false);
  ASSERT_EQ(WhereTheReaderHolds(reader), Root());
  ASSERT_EQ(::rename(Root().c_str(), (Root() + ".held").c_str()), 0);
  ASSERT_TRUE(kwtest::MakeFolders(Root()));
  EXPECT_EQ(WhereTheReaderHolds(reader), Root() + ".held") << "taken again at the name";

  const std::string other = Root() + "-other";
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", other));
  EXPECT_EQ(WhereTheReaderHolds(reader), "") << "a missing root is held by its name alone";
  EXPECT_EQ(reader.SoftwareCacheRoot().named, other);
  ASSERT_TRUE(kwtest::MakeFolders(other));
  EXPECT_EQ(WhereTheReaderHolds(reader), other);
}

// A removal of obsolete feature-release folders whose request names no cache
// works below this host's cache root as its setting names it: the folder
// there goes; a root that is missing has nothing to remove; a root that is a
// file fails each folder, and so does one named by a relative path (it is
// never taken relative to the working folder).
UpdatePatches::CacheOpReq ObsoleteNamingNoCache() {
  UpdatePatches::CacheOpReq req;
  req.setCacheOpcode(10);
  req.setObsoleteFolderList({"D:\\remote\\KWMedia\\11.0.0\\SP1_100_R1"});
  return req;
}

TEST_F(HeldRoot, AnObsoleteRemovalNamingNoCacheWorksBelowTheCacheRootSetting) {
  const std::string folder = Root() + "/KWMedia/11.0.0/SP1_100_R1";
  const std::string gone = "Sucessfully deleted obsolete servie pack directory [" + folder + "]";
  const std::string failed = "Deleting obsolete servie pack directory [" + folder + "] failed";
  const struct Row {
    const char* what;
    std::function<void()> make;
    bool result;
    std::string line;
    bool left;  // the folder below the root is left
  } rows[] = {
      {"the folder below the root",
       [&] { ASSERT_TRUE(kwtest::WriteTextFile(folder + "/a.dll", "a")); }, true, gone, false},
      {"the root missing", [&] { kwtest::RemoveTree(Root()); }, true, gone, false},
      {"the root a file",
       [&] {
         kwtest::RemoveTree(Root());
         ASSERT_TRUE(kwtest::WriteTextFile(Root(), "x"));
       },
       false, failed, false},
      {"the root named by a relative path",
       [&] {
         ASSERT_TRUE(kwtest::WriteTextFile(folder + "/a.dll", "a"));
         ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", "cache"));
       },
       false, "Deleting obsolete servie pack directory [cache/KWMedia/11.0.0/SP1_100_R1] failed",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    const int said = cachetest::CountLogLines(row.line);
    KWUpdateCache reader(1, false);
    EXPECT_EQ(reader.DeleteLocalObsoleteSPMediaCacheContents(ObsoleteNamingNoCache()), row.result);
    EXPECT_EQ(cachetest::CountLogLines(row.line), said + 1) << row.line;
    EXPECT_EQ(kwtest::PathExists(folder + "/a.dll"), row.left);
    ::unlink(Root().c_str());
    kwtest::RemoveTree(Root());
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  }
}

// The reader's hold of its cache-root setting is the road's root: the root
// renamed away after the reader took hold of it, and another made at its
// name, the folder goes from the root held; the one at the name stays.
TEST_F(HeldRoot, AnObsoleteRemovalNamingNoCacheWorksInTheRootTheReaderHolds) {
  const std::string rel = "KWMedia/11.0.0/SP1_100_R1/a.dll";
  const std::string moved = m_host.Sub("moved");
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + rel, "held"));
  KWUpdateCache reader(1, false);
  ASSERT_EQ(WhereTheReaderHolds(reader), Root());
  ASSERT_EQ(::rename(Root().c_str(), moved.c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + rel, "named"));
  EXPECT_TRUE(reader.DeleteLocalObsoleteSPMediaCacheContents(ObsoleteNamingNoCache()));
  EXPECT_FALSE(kwtest::PathExists(moved + "/KWMedia/11.0.0/SP1_100_R1"));
  EXPECT_EQ(kwtest::ReadTextFile(Root() + "/" + rel), "named");
}

}  // namespace
