// Deletion on the receiving cache: listed files, empty folders, obsolete
// feature-release folders, appliance files under the registry flags, and the
// update-pack rename. Bad names never touch anything outside the cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "UpdateCacheTestUtil.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/LinkSwapper.h"
#include "support/OpenGate.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace {

using cachetest::CacheTest;
using cachetest::File;

const uint32_t kOsFiles = 0x1917d3;
const uint32_t kMedia = 0x0c8513, kLoose = 0x63d5d0;

class DeleteTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
    ASSERT_TRUE(kwregistry::SeedNumber("Base", "nReleaseId", 16));
    // Something outside the cache that no request may reach.
    ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("outside/sentinel"), "keep"));
  }
  bool SentinelIntact() const {
    return kwtest::ReadTextFile(m_host.Sub("outside/sentinel")) == "keep";
  }

  // The rename of the highest update-pack folder of the WinX64 loose updates
  // below cachePath to pack n.
  static bool RenameTo(const std::string& cachePath, int n) {
    UpdatePatches::CacheOpReq req;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(cachePath);
    client.setOsId(3);
    UpdatePatches::UpdatePack pack;
    pack.setPackNumber(n);
    UpdatePatches::FullVersion version;
    version.setUpdatePack(pack);
    client.setTargetVersion(version);
    req.setRemClientInfo(client);
    KWUpdateCache cache(1, false);
    return cache.RenameUpdatePackDirOnClientCache(&req);
  }
  // The removal of the obsolete feature-release folders names of release 16.
  bool RemoveObsolete(const std::vector<std::string>& names) {
    UpdatePatches::CacheOpReq req;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(Root());
    req.setRemClientInfo(client);
    std::vector<std::string> folders;
    for (const std::string& n : names) folders.push_back(Root() + "/KWMedia/11.0.0/" + n);
    req.setObsoleteFolderList(folders);
    KWUpdateCache cache(1, false);
    return cache.DeleteLocalObsoleteSPMediaCacheContents(req);
  }

  // A delete request for appliance files (names below the cache path).
  static UpdatePatches::CacheOpReq ApplianceRequest(const std::string& cachePath,
                                                    const std::vector<std::string>& names) {
    UpdatePatches::CacheOpReq req;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(cachePath);
    req.setRemClientInfo(client);
    UpdatePatches::ApplianceFilesInfo info;
    std::vector<UpdatePatches::File> files;
    for (const std::string& n : names) files.push_back(File(n, "1"));
    kwcache::SetListField(info, 0x3a08e7, files);
    req.setApplianceFiles(info);
    return req;
  }

  // A delete request for media files of release 16 / OS osId.
  UpdatePatches::CacheOpReq MediaRequest(const std::vector<std::string>& paths, int osId = 1,
                                         const std::string& cachePath = "",
                                         const std::string& folder = "") {
    UpdatePatches::CacheOpReq req;
    req.setCacheOpcode(7);
    UpdatePatches::RemClientInfo client;
    client.setCachePath(cachePath.empty() ? Root() : cachePath);
    req.setRemClientInfo(client);
    UpdatePatches::FilesForOS os;
    os.setOsId(osId);
    std::vector<UpdatePatches::BinaryV11> media;
    for (const std::string& p : paths) {
      UpdatePatches::BinaryV11 b;
      b.setPath(p);
      b.setChecksum("1");
      media.push_back(b);
    }
    kwcache::SetListField(os, kMedia, media);
    UpdatePatches::FilesForRel rel;
    rel.setReleaseId(16);
    if (!folder.empty()) rel.setSpFolderName(folder);
    kwcache::SetListField(rel, kOsFiles, std::vector<UpdatePatches::FilesForOS>{os});
    kwcache::SetListField(req, 0x2e80b7, std::vector<UpdatePatches::FilesForRel>{rel});
    return req;
  }
};

TEST_F(DeleteTest, ListedMediaGoAndEmptyFoldersWithThem) {
  kwtest::MediaSide win = Cache().Media(16, false);
  win.File("keep.dll", "k").File("gone/a.dll", "a").File("tree/x/y.dll", "y");
  win.File("full/data.dat", "d");  // a folder whose file holds data stays
  KWUpdateCache cache(1, false);
  EXPECT_TRUE(cache.DeleteLocalCacheContents(MediaRequest({"gone/a.dll", "tree", "absent.dll"})));
  EXPECT_FALSE(kwtest::PathExists(win.Path() + "/gone"));
  EXPECT_FALSE(kwtest::PathExists(win.Path() + "/tree"));
  EXPECT_TRUE(kwtest::PathExists(win.Path() + "/keep.dll"));
  EXPECT_TRUE(kwtest::PathExists(win.Path() + "/full/data.dat"));

  // Deleting the last files removes the empty release folders, never the
  // cache folder itself.
  EXPECT_TRUE(cache.DeleteLocalCacheContents(MediaRequest({"keep.dll", "full"})));
  EXPECT_FALSE(kwtest::PathExists(Root() + "/KWMedia"));
  EXPECT_TRUE(kwtest::PathExists(Root()));
}

TEST_F(DeleteTest, NamesLeavingTheCacheAreRefused) {
  kwtest::MediaSide win = Cache().Media(16, false);
  win.File("keep.dll", "k");
  ASSERT_EQ(symlink(m_host.Sub("outside").c_str(), (win.Path() + "/linkout").c_str()), 0);
  const std::vector<std::string> bad = {
      "",
      ".",
      "..",
      "../../../../outside/sentinel",
      "/etc/passwd",
      m_host.Sub("outside/sentinel"),
      "a/../../keep.dll",
      "linkout/sentinel",
      "\\..\\x",
  };
  KWUpdateCache cache(1, false);
  for (const std::string& name : bad) {
    SCOPED_TRACE("[" + name + "]");
    EXPECT_FALSE(cache.DeleteLocalCacheContents(MediaRequest({name})));
    EXPECT_TRUE(SentinelIntact());
    EXPECT_TRUE(kwtest::PathExists(win.Path() + "/keep.dll"));
  }
  // The link leading out is refused with the line that names it; the
  // other names with the line that names them.
  EXPECT_EQ(cachetest::CountLogLines("Refusing to delete"), static_cast<int>(bad.size()) - 1);
  EXPECT_EQ(cachetest::CountLogLines("Refusing link [" + win.Path() + "/linkout] to [" +
                                     m_host.Sub("outside") + "]: it leads out of ["),
            1);

  // A cache path outside the software cache, and a forged feature-release folder.
  EXPECT_FALSE(
      cache.DeleteLocalCacheContents(MediaRequest({"sentinel"}, 1, m_host.Sub("outside"))));
  EXPECT_FALSE(
      cache.DeleteLocalCacheContents(MediaRequest({"sentinel"}, 1, Root() + "/../outside")));
  EXPECT_FALSE(cache.DeleteLocalCacheContents(MediaRequest({"x"}, 1, "", "../../../outside")));
  EXPECT_TRUE(SentinelIntact());
}

// The additional-sync files a request lists are deleted below the request's
// additional-sync folder, with the folders they leave empty; what is not
// listed stays, names that leave the folder and a relative folder touch
// nothing.
TEST_F(DeleteTest, AdditionalSyncFilesAreDeletedBelowTheirFolder) {
  const std::string folder = m_host.Sub("addl");
  for (const char* name : {"keep.txt", "gone/a.txt", "gone/deep/b.txt", "stay/c.txt", "d.txt"})
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/" + name, name));
  auto request = [&](const std::string& path, const std::vector<std::string>& names) {
    UpdatePatches::CacheOpReq req;
    req.setCacheOpcode(7);
    UpdatePatches::RemClientInfo client;
    client.setCachePath(Root());
    client.setAdditionalSyncPath(path);
    req.setRemClientInfo(client);
    std::vector<UpdatePatches::File> files;
    for (const std::string& n : names) files.push_back(File(n, "1"));
    UpdatePatches::AdditionalSyncFilesList list;
    kwcache::SetListField(list, UpdatePatches::AdditionalSyncFilesList::kFieldFiles, files);
    req.setAdditionalSyncFiles(list);
    return req;
  };
  KWUpdateCache cache(1, false);
  EXPECT_TRUE(cache.DeleteLocalCacheAdditionalSyncContents(request(folder, {})));
  EXPECT_EQ(cachetest::CountLogLines("Additonal Sync files to delete list is empty"), 1);

  EXPECT_TRUE(cache.DeleteLocalCacheAdditionalSyncContents(
      request(folder, {"gone\\a.txt", "gone/deep/b.txt", "d.txt", "absent.txt"})));
  EXPECT_FALSE(kwtest::PathExists(folder + "/gone"));
  EXPECT_FALSE(kwtest::PathExists(folder + "/d.txt"));
  EXPECT_TRUE(kwtest::PathExists(folder + "/keep.txt"));
  EXPECT_TRUE(kwtest::PathExists(folder + "/stay/c.txt"));

  for (const std::string& bad : {std::string("../outside/sentinel"), std::string("/etc/passwd"),
                                 m_host.Sub("outside/sentinel"), std::string("stay/../../x")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cache.DeleteLocalCacheAdditionalSyncContents(request(folder, {bad})));
    EXPECT_TRUE(SentinelIntact());
    EXPECT_TRUE(kwtest::PathExists(folder + "/stay/c.txt"));
  }
  // A relative folder is refused; through the request's deletion too.
  EXPECT_FALSE(cache.DeleteLocalCacheAdditionalSyncContents(request("addl", {"keep.txt"})));
  EXPECT_TRUE(cache.DeleteLocalCacheContents(request(folder, {"keep.txt"})));
  EXPECT_FALSE(kwtest::PathExists(folder + "/keep.txt"));
  EXPECT_EQ(cachetest::CountLogLines("Successfully deleted addtional sync files"), 1);
  EXPECT_TRUE(SentinelIntact());
}

TEST_F(DeleteTest, EmptyFolderPassKeepsFoldersWithContentAndItsStart) {
  const std::string top = Root() + "/KWMedia";
  kwtest::WriteTextFile(top + "/a/b/.hidden", "h");  // a hidden file with data
  kwtest::WriteTextFile(top + "/c/data.txt", "x");
  ASSERT_EQ(mkdir((top + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/d/e").c_str(), 0755), 0);
  ASSERT_EQ(symlink(m_host.Sub("outside").c_str(), (top + "/link").c_str()), 0);
  KWUpdateCache cache(1, false);
  EXPECT_TRUE(cache.DeleteFolderIfEmpty(top));
  EXPECT_TRUE(kwtest::PathExists(top + "/a/b/.hidden"));
  EXPECT_TRUE(kwtest::PathExists(top + "/c/data.txt"));
  EXPECT_FALSE(kwtest::PathExists(top + "/d"));
  EXPECT_TRUE(kwtest::PathExists(top + "/link"));
  EXPECT_TRUE(SentinelIntact());
  // Chains ten thousand folders deep: an empty one goes whole, one with a
  // file at its bottom stays whole.
  ASSERT_TRUE(kwtest::MakeDeepChain(top, "deep", 10000, ""));
  ASSERT_TRUE(kwtest::MakeDeepChain(top + "/c", "deep", 10000));
  EXPECT_TRUE(cache.DeleteFolderIfEmpty(top));
  EXPECT_FALSE(kwtest::PathExists(top + "/deep"));
  bool leaf = false;
  EXPECT_EQ(kwtest::DeepChainLevels(top + "/c", "deep", &leaf), 10000);
  EXPECT_TRUE(leaf);
  EXPECT_TRUE(kwtest::RemoveDeepChain(top + "/c", "deep"));
  if (kwtest::PathExists(top + "/deep")) kwtest::RemoveDeepChain(top, "deep");
  // The folder passed in stays even when it ends up empty; when it holds
  // files without a byte it counts as empty, and its removal fails.
  ASSERT_EQ(mkdir((Root() + "/lonely").c_str(), 0755), 0);
  EXPECT_TRUE(cache.DeleteFolderIfEmpty(Root() + "/lonely"));
  EXPECT_TRUE(kwtest::PathExists(Root() + "/lonely"));
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/lonely/.z", ""));
  EXPECT_FALSE(cache.DeleteFolderIfEmpty(Root() + "/lonely"));
  EXPECT_TRUE(kwtest::PathExists(Root() + "/lonely/.z"));
  EXPECT_EQ(cachetest::CountLogLines("Failed to remove empty directory [" + Root() +
                                     "/lonely] with errno [" + std::to_string(ENOTEMPTY) + "]"),
            1);
  EXPECT_TRUE(cache.DeleteFolderIfEmpty(Root() + "/no/such"));
}

// The empty-folder pass meets a sub-folder it cannot work on: the scan of
// the folder that holds it ends there (the empty folders listed after it
// stay, those before it go) and the holder stays as it still holds the
// failed one. A sub-folder that cannot be opened or listed may hold data,
// so its holder does not count as empty and the pass goes on above it; one
// whose removal fails holds no byte, so its holder counts as empty, fails
// its own removal with its line, and the scan of top ends at it. top holds
// data: the pass answers true. Each row fails the folder of top/p listed in
// the middle of its 32 empty folders; top/q is empty.
TEST_F(DeleteTest, EmptyFolderPassEndsTheScanOfAFolderAtASubFolderItCannotWorkOn) {
  struct Row {
    const char* what;
    bool unprivileged;  // run as the unprivileged user
    std::function<void(const std::string& p, const std::string& bad)> prepare;  // as root
    std::function<void(const std::string& p, const std::string& bad)> fail;     // in the run
    int badErrno;      // the errno of bad's failed removal; 0: none is tried
    bool holderFails;  // p counts as empty and its removal fails too
  };
  const std::vector<Row> rows = {
      {"not openable", true, nullptr,
       [](const std::string& p, const std::string& bad) { ::chmod((p + "/" + bad).c_str(), 0); }, 0,
       false},
      {"not listable", false,
       [](const std::string&, const std::string& bad) { kwtreetest::FailListingOf(bad, EIO); },
       nullptr, 0, false},
      // bad is root's, in a sticky folder: the unprivileged user cannot
      // remove it, though it is empty.
      {"its removal failing", true,
       [](const std::string& p, const std::string& bad) {
         ::chown((p + "/" + bad).c_str(), 0, 0);
         ::chown(p.c_str(), 0, 0);
         ::chmod(p.c_str(), 01777);
       },
       nullptr, EPERM, true},
      // Files without a byte, one of them hidden: bad counts as empty and
      // its removal fails, for it is not.
      {"holding only zero-byte files", false,
       [](const std::string& p, const std::string& bad) {
         ASSERT_TRUE(kwtest::WriteTextFile(p + "/" + bad + "/z.dat", ""));
         ASSERT_TRUE(kwtest::WriteTextFile(p + "/" + bad + "/.h", ""));
       },
       nullptr, ENOTEMPTY, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string top = Root() + "/KWMedia/row" + std::to_string(n++);
    const std::string p = top + "/p";
    ASSERT_TRUE(kwtest::WriteTextFile(top + "/keep.txt", "x"));
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/q").c_str(), 0755), 0);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(mkdir((p + "/e" + std::to_string(i)).c_str(), 0755), 0);
    const std::vector<std::string> order = kwtest::ListingOrder(p);
    ASSERT_EQ(order.size(), 32u);
    const std::string bad = order[16];
    const std::vector<std::string> before(order.begin(), order.begin() + 16);
    const std::vector<std::string> after(order.begin() + 17, order.end());
    const std::vector<std::string> inTop = kwtest::ListingOrder(top);
    const bool qBeforeP =
        std::find(inTop.begin(), inTop.end(), "q") < std::find(inTop.begin(), inTop.end(), "p");
    if (row.unprivileged) {
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
    }
    if (row.prepare) row.prepare(p, bad);
    auto pass = [&]() {
      std::string f;
      if (row.fail) row.fail(p, bad);
      KWUpdateCache cache(1, false);
      KW_CHILD_CHECK(f, cache.DeleteFolderIfEmpty(top));
      return f;
    };
    EXPECT_EQ(row.unprivileged ? kwtest::RunUnprivileged(pass) : pass(), "");
    kwtreetest::FailListingOf("", 0);
    ::chmod((p + "/" + bad).c_str(), 0755);
    EXPECT_TRUE(kwtest::PathExists(p + "/" + bad));
    for (const std::string& name : before) EXPECT_FALSE(kwtest::PathExists(p + "/" + name)) << name;
    for (const std::string& name : after) EXPECT_TRUE(kwtest::PathExists(p + "/" + name)) << name;
    EXPECT_TRUE(kwtest::PathExists(p));
    EXPECT_EQ(kwtest::PathExists(top + "/q"), row.holderFails && !qBeforeP);
    EXPECT_TRUE(kwtest::PathExists(top + "/keep.txt"));
    const std::string line = "Failed to remove empty directory [";
    EXPECT_EQ(cachetest::CountLogLines(line + p + "/" + bad + "] with errno [" +
                                       std::to_string(row.badErrno) + "]"),
              row.badErrno != 0 ? 1 : 0);
    EXPECT_EQ(
        cachetest::CountLogLines(line + p + "] with errno [" + std::to_string(ENOTEMPTY) + "]"),
        row.holderFails ? 1 : 0);
  }
  EXPECT_TRUE(SentinelIntact());
}

// The failure rows of the deletions and the rename, each with its lines and
// its result: a listed file that cannot be deleted, a file where a folder is
// expected, an obsolete feature-release folder that cannot be removed, and
// the update-pack rename with its folder missing, a file, or the move
// refused. The rows marked unprivileged run as a user that may not change
// the folder (root's) that holds what they work on.
TEST_F(DeleteTest, FailureRowsKeepTheirLinesAndResults) {
  kwtest::MediaSide win = Cache().Media(16, false);
  const std::string loose = Root() + "/p/BinaryPayload/LooseUpdates";
  auto renameTo = [&](int n) { return RenameTo(Root() + "/p", n); };
  auto obsolete = [&](const std::vector<std::string>& names) { return RemoveObsolete(names); };
  struct Row {
    const char* what;
    std::function<void()> prepare;  // as root
    std::function<bool()> run;
    std::string rootsOwn;  // unprivileged run: the folder that stays root's
    bool result;
    std::vector<std::string> lines;  // each written once
    std::function<void()> after;     // what stays
  };
  const std::string sp = Root() + "/KWMedia/11.0.0/";
  const std::vector<Row> rows = {
      {"a listed file that cannot be deleted",
       [&] { ASSERT_TRUE(kwtest::WriteTextFile(win.Path() + "/ro/a.dll", "a")); },
       [&] {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheContents(MediaRequest({"ro/a.dll"}));
       },
       win.Path() + "/ro",
       false,
       {"Failed to delete file [" + win.Path() + "/ro/a.dll], Error code [" +
            std::to_string(EACCES) + "]",
        "Failed to Delete following files from Local Cache: ",
        "Failed to delete binary files from [" + win.Path() + "]"},
       [&] { EXPECT_TRUE(kwtest::PathExists(win.Path() + "/ro/a.dll")); }},
      {"a file where a folder is expected",
       [&] { ASSERT_TRUE(kwtest::WriteTextFile(win.Path() + "/f", "f")); },
       [&] {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheContents(MediaRequest({"f/x"}));
       },
       "",
       false,
       {"Refusing to delete [f/x] below [" + win.Path() +
        "]: a file stands where a folder is expected"},
       [&] { EXPECT_EQ(kwtest::ReadTextFile(win.Path() + "/f"), "f"); }},
      {"an obsolete feature-release folder that cannot be removed",
       [&] {
         for (const char* n : {"SP1_1_R1", "SP2_2_R1", "SP3_3_R1"})
           ASSERT_TRUE(kwtest::WriteTextFile(sp + n + "/x.dll", n));
         ASSERT_TRUE(kwtest::WriteTextFile(sp + "SP2_2_R1/ro/y.dll", "y"));
       },
       [&] {
         return obsolete({"SP1_1_R1", "SP2_2_R1", "SP3_3_R1"});
       },
       sp + "SP2_2_R1/ro",
       false,
       {"Sucessfully deleted obsolete servie pack directory [" + sp + "SP1_1_R1]",
        "Deleting obsolete servie pack directory [" + sp + "SP2_2_R1] failed with error [",
        "Sucessfully deleted obsolete servie pack directory [" + sp + "SP3_3_R1]"},
       [&] {
         EXPECT_TRUE(kwtest::PathExists(sp + "SP2_2_R1/ro/y.dll"));
         EXPECT_FALSE(kwtest::PathExists(sp + "SP1_1_R1"));
         EXPECT_FALSE(kwtest::PathExists(sp + "SP3_3_R1"));
       }},
      {"the update-pack folder's move refused",
       [&] { ASSERT_TRUE(kwtest::WriteTextFile(loose + "/CU3/id", "3")); },
       [&] { return renameTo(5); },
       loose,
       false,
       {"Failed to rename directory [" + loose + "/CU3] to [" + loose + "/CU5]"},
       [&] { EXPECT_EQ(kwtest::ReadTextFile(loose + "/CU3/id"), "3"); }},
      {"the loose-updates folder a file",
       [&] {
         kwtest::RemoveTree(Root() + "/p");
         ASSERT_TRUE(kwtest::WriteTextFile(loose, "file"));
       },
       [&] { return renameTo(5); },
       "",
       false,
       {"Refusing folder [" + loose +
        "] of the software cache: a file stands where a folder is expected"},
       nullptr},
      {"the loose-updates folder missing",
       [&] { kwtest::RemoveTree(Root() + "/p"); },
       [&] { return renameTo(5); },
       "",
       true,
       {"Update pack directory rename check not required as loose updates directory [" + loose +
        "] does not exists in client cache"},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.prepare();
    if (!row.rootsOwn.empty()) {
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
      ASSERT_EQ(::chown(row.rootsOwn.c_str(), 0, 0), 0);
      EXPECT_EQ(kwtest::RunUnprivileged([&] {
                  std::string f;
                  KW_CHILD_CHECK(f, row.run() == row.result);
                  return f;
                }),
                "");
    } else {
      EXPECT_EQ(row.run(), row.result);
    }
    for (const std::string& line : row.lines) EXPECT_EQ(cachetest::CountLogLines(line), 1) << line;
    if (row.after) row.after();
  }
  EXPECT_TRUE(SentinelIntact());
}

// A cache path a deletion request names outside this host's software cache
// is refused by each entry at its gate, with the reason in the entry's line,
// and nothing is changed: a path outside the root, one that climbs out of it,
// one behind a link that leads out of it, a relative path, and any path while
// the cache-root setting is not an absolute path. A root the setting names
// that is not there lets the path through by its text and nothing is made
// there.
TEST_F(DeleteTest, CachePathsOutsideTheSoftwareCacheAreRefusedAtEachEntrysGate) {
  kwtest::MediaSide win = Cache().Media(16, false);
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("outside/p/KWMedia/11.0.0/Windows/a.dll"), "o"));
  ASSERT_EQ(::symlink(m_host.Sub("outside").c_str(), (Root() + "/out").c_str()), 0);
  const std::string missing = m_host.Sub("no-cache");
  struct Row {
    const char* what;
    std::string setting;
    std::string path;
    std::string why;  // "": the gate lets the path through
  };
  const std::vector<Row> rows = {
      {"outside", Root(), m_host.Sub("outside/p"),
       "path [" + m_host.Sub("outside/p") + "] is not under [" + Root() + "]"},
      {"climbs out", Root(), Root() + "/../outside/p",
       "path [" + Root() + "/../outside/p] leaves [" + Root() + "]"},
      {"behind a link out", Root(), Root() + "/out/p",
       "link [" + Root() + "/out] points out of [" + Root() + "]"},
      {"relative", Root(), "relative/p", "path [relative/p] is not an absolute path"},
      {"relative setting", "relative/cache", Root(),
       "the cache root [relative/cache] is not an absolute path"},
      {"missing root", missing, missing + "/p", ""},
  };
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> entries = {
      {"[DeleteLocalCacheContents]",
       [&](const std::string& path) {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheContents(MediaRequest({"a.dll"}, 1, path));
       }},
      {"[DeleteLocalObsoleteSPMediaCacheContents]",
       [&](const std::string& path) {
         UpdatePatches::CacheOpReq req;
         UpdatePatches::RemClientInfo client;
         client.setCachePath(path);
         req.setRemClientInfo(client);
         req.setObsoleteFolderList({path + "/KWMedia/11.0.0/SP1_100_R1"});
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalObsoleteSPMediaCacheContents(req);
       }},
      {"[DeleteLocalCacheApplianceContents]",
       [&](const std::string& path) {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheApplianceContents(
             ApplianceRequest(path, {"KWAppliance/Windows/w.msi"}));
       }},
      {"[RenameUpdatePackDirOnClientCache]",
       [&](const std::string& path) { return RenameTo(path, 5); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", row.setting));
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.first);
      const std::string line =
          std::string(entry.first) + " Refusing cache path [" + row.path + "] of the request: ";
      const int before = cachetest::CountLogLines(line);
      const bool done = entry.second(row.path);
      if (row.why.empty()) {
        EXPECT_EQ(cachetest::CountLogLines(line), before);
      } else {
        EXPECT_FALSE(done);
        EXPECT_EQ(cachetest::CountLogLines(line + row.why), before + 1);
      }
    }
  }
  EXPECT_FALSE(kwtest::PathExists(missing));
  EXPECT_EQ(kwtest::ReadTextFile(m_host.Sub("outside/p/KWMedia/11.0.0/Windows/a.dll")), "o");
  EXPECT_TRUE(SentinelIntact());
}

// A folder of the cache moved elsewhere with a link left at its name, on
// each deletion that reaches it: the listed files, the obsolete feature
// releases, the update-pack rename and the empty-folder pass. A link that
// stays inside the cache is followed as the folder itself would be; one that
// leads out fails the step aloud (its line logged, the link kept, nothing
// behind it changed). A link that is itself what a removal removes goes as
// the link, what it leads to kept.
TEST_F(DeleteTest, LinksInsideTheCacheAreFollowedAndLinksLeadingOutFailTheDeletions) {
  using cachetest::Lead;
  kwtest::TempFolder outside;
  const std::string win = Root() + "/KWMedia/11.0.0/Windows";
  const std::string loose = Root() + "/p/BinaryPayload/LooseUpdates";
  auto obsolete = [&]() { return RemoveObsolete({"SP1_1_R1"}); };
  auto rename = [&]() { return RenameTo(Root() + "/p", 5); };
  struct Road {
    const char* what;
    std::function<bool()> run;
    std::function<void()> done;  // what a followed link gives
  };
  const Road listed{"the listed files",
                    [&] {
                      KWUpdateCache cache(1, false);
                      return cache.DeleteLocalCacheContents(MediaRequest({"gone.dll"}));
                    },
                    [&] {
                      EXPECT_FALSE(kwtest::PathExists(win + "/gone.dll"));
                      EXPECT_TRUE(kwtest::PathExists(win + "/keep.dll"));
                    }};
  const Road releases{"the obsolete feature releases", obsolete, [&] {
                        EXPECT_FALSE(kwtest::PathExists(Root() + "/KWMedia/11.0.0/SP1_1_R1"));
                        EXPECT_TRUE(kwtest::PathExists(Root() + "/KWMedia/11.0.0/SP2_2_R1/y"));
                      }};
  const Road renamed{"the update-pack rename", rename,
                     [&] { EXPECT_EQ(kwtest::ReadTextFile(loose + "/CU5/id"), "3"); }};
  const Road empty{"the empty-folder pass",
                   [&] {
                     KWUpdateCache cache(1, false);
                     return cache.DeleteFolderIfEmpty(Root() + "/KWMedia/11.0.0/e");
                   },
                   [&] { EXPECT_FALSE(kwtest::PathExists(Root() + "/KWMedia/11.0.0/e/f")); }};
  struct Row {
    const Road& road;
    std::string rel;
    Lead lead;
  };
  const std::vector<Row> rows = {
      {listed, "KWMedia", Lead::kRelative},
      {listed, "KWMedia/11.0.0", Lead::kAbsolute},
      {listed, "KWMedia/11.0.0", Lead::kOut},
      {releases, "KWMedia/11.0.0", Lead::kRelative},
      {releases, "KWMedia", Lead::kAbsolute},
      {releases, "KWMedia/11.0.0", Lead::kOut},
      {renamed, "p/BinaryPayload", Lead::kRelative},
      {renamed, "p/BinaryPayload/LooseUpdates", Lead::kOut},
      {empty, "KWMedia/11.0.0", Lead::kAbsolute},
      {empty, "KWMedia/11.0.0/e", Lead::kOut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.road.what) + ": [" + row.rel + "]" +
                 (row.lead == Lead::kOut ? " leading out" : " inside"));
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside.Sub("moved"));
    for (const char* file : {"keep.dll", "gone.dll"})
      ASSERT_TRUE(kwtest::WriteTextFile(win + "/" + file, file));
    // e/f/g: empty folders.
    ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/KWMedia/11.0.0/e/f/g/z", ""));
    ASSERT_EQ(::unlink((Root() + "/KWMedia/11.0.0/e/f/g/z").c_str()), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/KWMedia/11.0.0/SP1_1_R1/x", "x"));
    ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/KWMedia/11.0.0/SP2_2_R1/y", "y"));
    ASSERT_TRUE(kwtest::WriteTextFile(loose + "/CU3/id", "3"));
    const std::string link = Root() + "/" + row.rel;
    const std::string moved = cachetest::PutBehindLink(Root(), row.rel, row.lead, outside.Path());
    ASSERT_FALSE(moved.empty());
    const std::map<std::string, std::string> behind = kwtest::TreePicture(moved);
    const bool result = row.road.run();
    EXPECT_TRUE(cachetest::IsLink(link));
    const std::string refusal = cachetest::RefusalOf(link, moved);
    if (row.lead != Lead::kOut) {
      EXPECT_TRUE(result);
      row.road.done();
      EXPECT_EQ(cachetest::CountLogLines(refusal), 0);
      continue;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(kwtest::TreePicture(moved), behind);
    EXPECT_GE(cachetest::CountLogLines(refusal), 1);
  }

  // The obsolete folder itself a link, leading inside or out: the link goes,
  // what it leads to stays.
  for (Lead lead : {Lead::kRelative, Lead::kOut}) {
    const std::string rel = "KWMedia/11.0.0/SP1_1_R1";
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside.Sub("moved"));
    ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + rel + "/x", "x"));
    const std::string moved = cachetest::PutBehindLink(Root(), rel, lead, outside.Path());
    ASSERT_FALSE(moved.empty());
    EXPECT_TRUE(obsolete());
    EXPECT_FALSE(kwtest::PathExists(Root() + "/" + rel) || cachetest::IsLink(Root() + "/" + rel));
    EXPECT_EQ(kwtest::ReadTextFile(moved + "/x"), "x");
  }
  EXPECT_TRUE(SentinelIntact());
}

TEST_F(DeleteTest, LooseUpdateListsOfReleaseFifteen) {
  kwtest::LooseArea area = Cache().UpdateTree(15, 3);
  area.File("Updates/u1/a.bin", "a").File("Updates/u2/b.bin", "b");
  UpdatePatches::CacheOpReq req;
  req.setCacheOpcode(7);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(Root());
  req.setRemClientInfo(client);
  UpdatePatches::FilesForOS os;
  os.setOsId(3);
  kwcache::SetListField(os, kLoose,
                        std::vector<UpdatePatches::File>{File("u1\\a.bin", "1"), File("..", "1")});
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(15);
  kwcache::SetListField(rel, kOsFiles, std::vector<UpdatePatches::FilesForOS>{os});
  kwcache::SetListField(req, 0x2e80b7, std::vector<UpdatePatches::FilesForRel>{rel});
  KWUpdateCache cache(1, false);
  EXPECT_FALSE(cache.DeleteLocalCacheContents(req));  // ".." refused
  EXPECT_FALSE(kwtest::PathExists(area.Path() + "/Updates/u1/a.bin"));
  EXPECT_TRUE(kwtest::PathExists(area.Path() + "/Updates/u2/b.bin"));

  // An OS id without a folder fails the request instead of using the cache root.
  UpdatePatches::FilesForOS unknown = os;
  unknown.setOsId(0);
  kwcache::SetListField(rel, kOsFiles, std::vector<UpdatePatches::FilesForOS>{unknown});
  kwcache::SetListField(req, 0x2e80b7, std::vector<UpdatePatches::FilesForRel>{rel});
  EXPECT_FALSE(cache.DeleteLocalCacheContents(req));
  EXPECT_TRUE(kwtest::PathExists(area.Path() + "/Updates/u2/b.bin"));
}

TEST_F(DeleteTest, ObsoleteFeatureReleaseFoldersAreRebuiltLocally) {
  Cache().Media(16, false, "SP1_100_R1").File("a.dll", "a");
  Cache().Media(16, false, "SP3_300_R1").File("c.dll", "c");
  kwtest::WriteTextFile(m_host.Sub("outside/KWMedia/11.0.0/SP2_200_R1/x"), "x");
  UpdatePatches::CacheOpReq req;
  req.setCacheOpcode(10);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(Root());
  req.setRemClientInfo(client);
  // The first and last are sent as the source builds them (another root,
  // backslashes); the middle ones try to leave the cache.
  req.setObsoleteFolderList({"D:\\remote\\KWMedia\\11.0.0\\SP1_100_R1", m_host.Sub("outside"),
                             m_host.Sub("outside/KWMedia/11.0.0/../../sentinel"),
                             "/elsewhere/KWMedia/11.0.0/SP3_300_R1"});
  KWUpdateCache cache(1, false);
  EXPECT_FALSE(cache.DeleteLocalObsoleteSPMediaCacheContents(req));
  EXPECT_FALSE(kwtest::PathExists(Root() + "/KWMedia/11.0.0/SP1_100_R1"));
  EXPECT_FALSE(kwtest::PathExists(Root() + "/KWMedia/11.0.0/SP3_300_R1"));
  EXPECT_TRUE(kwtest::PathExists(m_host.Sub("outside/KWMedia/11.0.0/SP2_200_R1/x")));
  EXPECT_TRUE(SentinelIntact());
}

// A request that names a folder again costs what the folders it names once
// cost: each is tried, removed or refused, and logged once, and the answer is
// the one of the list without repeats.
TEST_F(DeleteTest, AnObsoleteFolderNamedAgainIsWorkedAndLoggedOnce) {
  Cache().Media(16, false, "SP1_100_R1").File("a.dll", "a");
  Cache().Media(16, false, "SP3_300_R1").File("c.dll", "c");
  struct Row {
    const char* what;
    std::vector<std::string> names;  // below KWMedia/11.0.0, in the order sent
    bool result;                     // the answer for the names without repeats
    std::vector<std::string> gone;   // each logged "Sucessfully deleted" once
    std::vector<std::string> refused;
  };
  const std::vector<Row> rows = {
      {"one absent folder named a thousand times",
       std::vector<std::string>(1000, "SP9_900_R1"),
       true,
       {"SP9_900_R1"},
       {}},
      {"present, absent and refused folders repeated",
       {"SP1_100_R1", "SP8_800_R1", "SP1_100_R1", "notAFeatureRelease", "SP8_800_R1", "SP3_300_R1",
        "notAFeatureRelease", "SP1_100_R1", "SP3_300_R1"},
       false,
       {"SP1_100_R1", "SP8_800_R1", "SP3_300_R1"},
       {"notAFeatureRelease"}},
  };
  const std::string sp = Root() + "/KWMedia/11.0.0/";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(RemoveObsolete(row.names), row.result);
    for (const std::string& name : row.gone) {
      EXPECT_EQ(cachetest::CountLogLines("Trying to delete obsolete servie pack directory [" + sp +
                                         name + "]"),
                1)
          << name;
      EXPECT_EQ(cachetest::CountLogLines("Sucessfully deleted obsolete servie pack directory [" +
                                         sp + name + "]"),
                1)
          << name;
      EXPECT_FALSE(kwtest::PathExists(sp + name));
    }
    for (const std::string& name : row.refused)
      EXPECT_EQ(cachetest::CountLogLines("Deleting obsolete servie pack directory [" + sp + name +
                                         "] failed"),
                1)
          << name;
  }
  EXPECT_TRUE(SentinelIntact());
}

// A file list that names a file again: each name removed or refused, and
// logged, once.
TEST_F(DeleteTest, AListedFileNamedAgainIsWorkedAndLoggedOnce) {
  kwtest::MediaSide win = Cache().Media(16, false);
  win.File("gone/a.dll", "a").File("keep.dll", "k");
  std::vector<std::string> names(500, "gone/a.dll");
  for (int i = 0; i < 3; ++i) names.insert(names.end(), {"../escape.dll", "absent.dll"});
  KWUpdateCache cache(1, false);
  EXPECT_FALSE(cache.DeleteLocalCacheContents(MediaRequest(names)));
  EXPECT_EQ(cachetest::CountLogLines("Deleted file [" + win.Path() + "/gone/a.dll]"), 1);
  EXPECT_EQ(cachetest::CountLogLines("Refusing to delete [../escape.dll]"), 1);
  EXPECT_FALSE(kwtest::PathExists(win.Path() + "/gone/a.dll"));
  EXPECT_TRUE(kwtest::PathExists(win.Path() + "/keep.dll"));
  EXPECT_TRUE(SentinelIntact());
}

class ApplianceDeleteTest : public DeleteTest {
 protected:
  UpdatePatches::CacheOpReq Request(const std::vector<std::string>& names) {
    return ApplianceRequest(Root(), names);
  }
  static std::string Flag(const char* name) {
    std::string v;
    KWPlatformInfo info;
    return info.getString("Holdwright", name, &v) == 1 ? v : "<unset>";
  }
};

TEST_F(ApplianceDeleteTest, UnixFilesFollowTheUpgradeAndSyncFlags) {
  Cache().ApplianceFile("Unix", "rhel/a.rpm", "a");
  Cache().ApplianceFile("Windows", "w.msi", "w");
  KWUpdateCache cache(1, false);
  // An upgrade in progress refuses the UNIX files, not the Windows ones.
  for (const char* value : {"Yes", "YES", "yes"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(kwregistry::SeedString("Holdwright", "sStratolithUpgradeInProgress", value));
    EXPECT_FALSE(cache.DeleteLocalCacheApplianceContents(
        Request({"KWAppliance\\Unix\\rhel\\a.rpm", "KWAppliance/Windows/w.msi"})));
    EXPECT_TRUE(kwtest::PathExists(Root() + "/KWAppliance/Unix/rhel/a.rpm"));
    EXPECT_FALSE(kwtest::PathExists(Root() + "/KWAppliance/Windows"));
    EXPECT_EQ(Flag("sSWCacheSyncInProgress"), "<unset>");
  }
  // A UNIX file that cannot be deleted: false, and the sync flag is cleared
  // anyway, without a time stamp.
  ASSERT_TRUE(kwregistry::SeedString("Holdwright", "sStratolithUpgradeInProgress", "no"));
  EXPECT_FALSE(cache.DeleteLocalCacheApplianceContents(Request({"KWAppliance/Unix/../../x"})));
  EXPECT_EQ(Flag("sSWCacheSyncInProgress"), "<unset>");
  unsigned long long stamp = 0;
  EXPECT_EQ(KWPlatformInfo().getNumber("Holdwright", "nSWCacheLastSyncTime", &stamp), 0);
  // Success: the files go, the flag is cleared and the time recorded.
  EXPECT_TRUE(cache.DeleteLocalCacheApplianceContents(Request({"KWAppliance/Unix/rhel/a.rpm"})));
  EXPECT_FALSE(kwtest::PathExists(Root() + "/KWAppliance/Unix"));
  EXPECT_EQ(Flag("sSWCacheSyncInProgress"), "<unset>");
  EXPECT_NE(KWPlatformInfo().getNumber("Holdwright", "nSWCacheLastSyncTime", &stamp), 0);
  EXPECT_GT(stamp, 1600000000u);
  EXPECT_TRUE(SentinelIntact());
}

TEST_F(DeleteTest, UpdatePackFolderIsRenamedToTheRequestedNumber) {
  struct Case {
    std::vector<std::string> folders;
    int requested;
    std::string moved;  // folder expected under the requested name ("" none)
  };
  const std::vector<Case> cases = {
      {{"CU3", "CU7", "CUnew"}, 5, "CU7"},
      {{"CU3", "CU7"}, 9, "CU7"},
      {{"CU05"}, 6, "CU05"},  // the folder found is moved, whatever its digits
      {{"CU05"}, 5, ""},
      {{"Updates", "CU", "CUx"}, 4, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string root = Root() + "/c" + std::to_string(n++);
    const std::string loose = root + "/BinaryPayload/LooseUpdates";
    for (const std::string& f : c.folders) kwtest::WriteTextFile(loose + "/" + f + "/id", f);
    EXPECT_TRUE(RenameTo(root, c.requested));
    const std::string target = loose + "/CU" + std::to_string(c.requested);
    if (c.moved.empty()) {
      EXPECT_FALSE(kwtest::PathExists(target) && c.folders.size() > 0 &&
                   std::find(c.folders.begin(), c.folders.end(),
                             "CU" + std::to_string(c.requested)) == c.folders.end());
    } else {
      EXPECT_EQ(kwtest::ReadTextFile(target + "/id"), c.moved);
      EXPECT_FALSE(kwtest::PathExists(loose + "/" + c.moved));
    }
  }
}

// A link named like an update-pack folder is never taken for one, wherever
// it leads: it is said and passed over, left as it is, and the highest real
// pack folder beside it is the one renamed.
TEST_F(DeleteTest, ALinkNamedLikeAnUpdatePackFolderIsPassedOver) {
  const std::string loose = Root() + "/c/BinaryPayload/LooseUpdates";
  ASSERT_TRUE(kwtest::WriteTextFile(loose + "/CU3/id", "3"));
  ASSERT_TRUE(kwtest::WriteTextFile(loose + "/other/id", "o"));
  ASSERT_EQ(::symlink("other", (loose + "/CU9").c_str()), 0);
  EXPECT_TRUE(RenameTo(Root() + "/c", 5));
  EXPECT_EQ(kwtest::ReadTextFile(loose + "/CU5/id"), "3");
  EXPECT_FALSE(kwtest::PathExists(loose + "/CU3"));
  EXPECT_TRUE(cachetest::IsLink(loose + "/CU9"));
  EXPECT_EQ(kwtest::ReadTextFile(loose + "/other/id"), "o");
  EXPECT_EQ(cachetest::CountLogLines("Refusing [CU9] in [" + loose +
                                     "]: a link stands where an update pack folder is expected"),
            1);
  EXPECT_TRUE(SentinelIntact());
}

// The cache path of a request is turned once, at its gate, and each of the
// changes a request makes below it (a listed file deleted, an obsolete
// feature-release folder removed, an appliance file deleted, an update-pack
// folder renamed, and an appliance file of a listed files' deletion) is made
// below the root that turning held: a cache renamed away right after the
// request took hold of it by its name, with another cache put at the name,
// is the one changed; what stands at the name is left as it is.
TEST_F(DeleteTest, ChangesLandBelowTheRootTheGateHeldNotAtItsName) {
  const std::string away = Root() + ".away";
  struct Case {
    const char* what;
    std::string changed;  // relative to the cache: gone (or moved) after the change
    std::string made;     // relative to the cache: there after it ("" none)
    std::function<bool()> change;
  };
  const std::string loose = "BinaryPayload/LooseUpdates";
  const Case cases[] = {
      {"listed file", "KWMedia/11.0.0/Windows/gone.dll", "",
       [&] {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheContents(MediaRequest({"gone.dll"}));
       }},
      {"obsolete folder", "KWMedia/11.0.0/SP1_100_R1/a.dll", "",
       [&] { return RemoveObsolete({"SP1_100_R1"}); }},
      {"appliance file", "KWAppliance/Windows/w.msi", "",
       [&] {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheApplianceContents(
             ApplianceRequest(Root(), {"KWAppliance/Windows/w.msi"}));
       }},
      {"update-pack folder", loose + "/CU3/id", loose + "/CU5/id",
       [&] { return RenameTo(Root(), 5); }},
      // The listed files' deletion takes hold of the root once and lends it
      // to the gate of its appliance files too.
      {"appliance file of a listed files' deletion", "KWAppliance/Windows/v.msi", "",
       [&] {
         KWUpdateCache cache(1, false);
         return cache.DeleteLocalCacheContents(
             ApplianceRequest(Root(), {"KWAppliance/Windows/v.msi"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + c.changed, "held"));
    bool changed = false;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter([&] { changed = c.change(); }, "cache", O_DIRECTORY,
                                             [&] {
                                               ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
                                               ASSERT_TRUE(kwtest::WriteTextFile(
                                                   Root() + "/" + c.changed, "at the name"));
                                             },
                                             &gated));
    EXPECT_EQ(gated, 1);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(kwtest::PathExists(away + "/" + c.changed));
    if (!c.made.empty()) {
      EXPECT_EQ(kwtest::ReadTextFile(away + "/" + c.made), "held");
      EXPECT_FALSE(kwtest::PathExists(Root() + "/" + c.made));
    }
    EXPECT_EQ(kwtest::ReadTextFile(Root() + "/" + c.changed), "at the name");
    kwtest::RemoveTree(Root());
    ASSERT_EQ(::rename(away.c_str(), Root().c_str()), 0);
    kwtest::RemoveTree(Root());
    ASSERT_EQ(::mkdir(Root().c_str(), 0755), 0);
  }
  EXPECT_TRUE(SentinelIntact());
}

}  // namespace
