// The roads of a cache reader that holds its root (the obsolete feature-release
// removal, the legacy deletion and the legacy inventory) work below the folder
// held, never below whatever stands at the root's name when they run.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "UpdateCacheTestUtil.h"
#include "platform/KwHost.h"

namespace {

using cachetest::CacheTest;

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

}  // namespace
