// The sync decision of a source cache host on real cache trees: what the
// source cache lists for the wanted sides, compared with a remote cache's own
// inventory (as the remote cache computes it for a cache-information
// request), gives the files to send and to delete, checked against
// `rsync -rcn --delete` on the same two trees; and of the whole sides that
// the remote holds and the source does not list, only the OSes that a
// requested release no longer names may be deleted there.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "common/KwCacheNaming.h"
#include "KwPatchesCommon/UpdateCacheTestUtil.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "patchclient/KwRemoteBaseline.h"
#include "platform/KwProcess.h"
#include "support/PackageFixture.h"
#include "support/RsyncDecision.h"
#include "support/TempHostRoot.h"
#include "support/RunProgram.h"

namespace {

using kwtest::FixturePack;
using kwtest::FixtureUpdate;

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

UpdatePatches::FilesForRel Rel(int releaseId, const std::vector<int>& oses,
                               const std::vector<int64_t>& packages = {}) {
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(releaseId);
  for (int os : oses) {
    UpdatePatches::FilesForOS o;
    o.setOsId(os);
    if (!packages.empty()) o.setPackageIds(packages);
    rel.addOsFiles(o);
  }
  return rel;
}

// Every media path of every side of a release list, "<release>/<os>:<path>".
std::set<std::string> MediaPaths(const std::vector<UpdatePatches::FilesForRel>& releases) {
  std::set<std::string> out;
  for (const auto& rel : releases) {
    const CNObjectList* oses = rel.getOsFiles();
    for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
      const auto* os = oses->at<UpdatePatches::FilesForOS>(i);
      const CNObjectList* media = os->getMediaFiles();
      for (size_t j = 0; media != nullptr && j < media->size(); ++j)
        out.insert(std::to_string(rel.getReleaseId()) + "/" + std::to_string(os->getOsId()) + ":" +
                   Slashed(media->at<UpdatePatches::BinaryV11>(j)->getPath()));
    }
  }
  return out;
}

// (release, OS) pairs of a release list.
std::set<std::pair<int, int> > Sides(const std::vector<UpdatePatches::FilesForRel>& releases) {
  std::set<std::pair<int, int> > out;
  for (const auto& rel : releases) {
    const CNObjectList* oses = rel.getOsFiles();
    for (size_t i = 0; oses != nullptr && i < oses->size(); ++i)
      out.insert({static_cast<int>(rel.getReleaseId()),
                  static_cast<int>(oses->at<UpdatePatches::FilesForOS>(i)->getOsId())});
  }
  return out;
}

class SyncDecision : public cachetest::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    remoteRoot = m_host.Sub("SoftwareCache");  // the default cache root of this host
  }

  // Windows side of release 16: packages 1 and 2 with loose updates, a pack
  // and installer files.
  void WindowsSide(const std::string& root) {
    kwtest::CacheFixture cache(root);
    kwtest::MediaSide side = cache.Media(16, false);
    kwtest::PackageMedia media;
    media.Info(1, "Base")
        .Info(2, "Common")
        .Package(1, 3, {2})
        .Package(2, 3)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "A")
        .File(1, "Base\\b.dll", "B")
        .File(2, "Common\\c.dll", "C");
    ASSERT_TRUE(media.WriteWindows(side.Path()));
    cache.MediaLoose(16, 3)
        .Installer({{"setup.exe", "installer"}})
        .Update(FixtureUpdate("winx64_LU_101").Binary("bin\\one.dll", "ONE", {1}))
        .Pack(
            FixturePack("CU2").Update(FixtureUpdate("winx64_CU2_1").Binary("cu2.dll", "CU2", {1})));
  }

  // The remote cache's inventory as it answers a complete cache-information request.
  kwsync::RemoteContent RemoteInventory(const std::vector<UpdatePatches::FilesForRel>& wanted) {
    KWUpdateCache reader(77, false);
    UpdatePatches::CacheOpReq request, reply;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(remoteRoot);
    request.setRemClientInfo(client);
    request.makeReleaseFilesList();
    for (const auto& w : wanted) request.addReleaseFilesList(w);
    request.setCompleteCacheInfo(1);
    EXPECT_TRUE(reader.CalculateCheckSumForComplCacheFiles(request, reply));
    kwsync::RemoteContent remote;
    kwcache::AppendFromList(reply.getReleaseFilesList(), remote.releases);
    return remote;
  }

  struct Outcome {
    bool ok = false;
    std::vector<UpdatePatches::FilesForRel> send, del, notListed;
  };
  Outcome Decide(const std::vector<UpdatePatches::FilesForRel>& wanted,
                 kwsync::RemoteContent remote) {
    LocalAndRemClientDetails pairing;
    pairing.m_jobId = 77;
    pairing.m_localCachePath = Root();
    pairing.HoldLocalCache();
    pairing.m_remoteClientName = "rc";
    pairing.m_remoteCachePath = remoteRoot;
    Outcome out;
    KwApplianceFilesMap applianceSend, applianceDelete;
    kwsync::SyncLists lists;
    lists.send = &out.send;
    lists.del = &out.del;
    lists.applianceSend = &applianceSend;
    lists.applianceDelete = &applianceDelete;
    EvDebug log;
    out.ok = kwsync::CompareSourceWithRemote(log, 77, _SPVersion(), pairing, {}, wanted, false,
                                             remote, lists, out.notListed);
    return out;
  }

  std::string remoteRoot;
};

TEST_F(SyncDecision, SendAndDeleteListsAreWhatRsyncFindsOnTheSameTrees) {
  WindowsSide(Root());
  WindowsSide(remoteRoot);
  const std::string side = "KWMedia/11.0.0/Windows";
  kwtest::CacheFixture remote(remoteRoot);
  // The remote is older: one file changed, one missing, a loose update the
  // source no longer has. Both hold the package descriptions, which the
  // source's lists leave out.
  remote.WriteFile(side + "/Base/a.dll", "A-old");
  ASSERT_EQ(::unlink((remoteRoot + "/" + side + "/Common/c.dll").c_str()), 0);
  remote.WriteFile(side + "/BinaryPayload/LooseUpdates/Updates/winx64_LU_099/bin/old.dll", "OLD");

  std::vector<UpdatePatches::FilesForRel> wanted = {Rel(16, {3}, {1})};
  Outcome out = Decide(wanted, RemoteInventory(wanted));
  ASSERT_TRUE(out.ok);

  std::set<std::string> rsyncSend, rsyncDelete;
  std::string error;
  ASSERT_TRUE(kwtest::RsyncDecision(Root() + "/" + side, remoteRoot + "/" + side, rsyncSend,
                                    rsyncDelete, &error))
      << error;
  std::set<std::string> send, del;
  for (const std::string& p : MediaPaths(out.send)) send.insert(p.substr(p.find(':') + 1));
  for (const std::string& p : MediaPaths(out.del)) del.insert(p.substr(p.find(':') + 1));
  EXPECT_EQ(send, rsyncSend);
  EXPECT_EQ(del, rsyncDelete);
  EXPECT_EQ(send, (std::set<std::string>{"Base/a.dll", "Common/c.dll"}));
  EXPECT_EQ(
      del, (std::set<std::string>{"BinaryPayload/LooseUpdates/Updates/winx64_LU_099/bin/old.dll"}));
  EXPECT_TRUE(out.notListed.empty());

  // Trees in step: nothing to send or delete.
  kwtest::RemoveTree(remoteRoot);
  ASSERT_EQ(kwtest::System({"cp", "-a", Root(), remoteRoot}, nullptr, nullptr, 60), 0);
  out = Decide(wanted, RemoteInventory(wanted));
  ASSERT_TRUE(out.ok);
  EXPECT_TRUE(MediaPaths(out.send).empty()) << ::testing::PrintToString(MediaPaths(out.send));
  EXPECT_TRUE(MediaPaths(out.del).empty()) << ::testing::PrintToString(MediaPaths(out.del));
}

TEST_F(SyncDecision, OnlyOSesARequestedReleaseNoLongerNamesAreObsolete) {
  WindowsSide(Root());
  WindowsSide(remoteRoot);
  kwtest::CacheFixture remote(remoteRoot);
  // The remote also holds the UNIX side of release 16; the source does not.
  remote.Media(16, true).File(kwtest::FixtureOSName(8) + "/u.bin", "U");
  const std::vector<UpdatePatches::FilesForRel> everything = {Rel(16, {3, 8})};
  kwsync::RemoteContent inventory = RemoteInventory(everything);
  ASSERT_EQ(Sides(inventory.releases), (std::set<std::pair<int, int> >{{16, 3}, {16, 8}}));

  const struct {
    const char* what;
    std::vector<UpdatePatches::FilesForRel> wanted;
    std::set<std::pair<int, int> > obsolete;
  } cases[] = {
      {"asked for, source has nothing", {Rel(16, {3, 8})}, {}},
      {"not asked for", {Rel(16, {3})}, {{16, 8}}},
      {"whole release asked for", {Rel(16, {})}, {}},
      {"another release asked for", {Rel(15, {3})}, {}},
      {"nothing asked for", {}, {}},
  };
  for (const auto& c : cases) {
    Outcome out = Decide(c.wanted, inventory);
    ASSERT_TRUE(out.ok) << c.what;
    EvDebug log;
    std::vector<UpdatePatches::FilesForRel> obsolete =
        kwsync::KnownObsoleteSides(log, 77, "rc", c.wanted, out.notListed);
    EXPECT_EQ(Sides(obsolete), c.obsolete) << c.what;
  }
}

// A remote cache's delete list keeps out a media file the source cache holds
// at the same place (the entry itself: a link to nothing is held too); a
// file the source lacks, a name that climbs out of its side and every file of
// a release before 16 stay on the list.
TEST_F(SyncDecision, FilesTheSourceCacheHoldsAreNotDeletedFromTheRemote) {
  const std::string unix = Root() + GetCacheReleaseFolder(16) + "/Unix";
  ASSERT_TRUE(kwtest::WriteTextFile(unix + "/pkg/held.tar", "held"));
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/outside.tar", "outside"));
  ASSERT_EQ(::symlink("nowhere", (unix + "/pkg/dangling.tar").c_str()), 0);
  auto release = [](int id, const std::vector<std::string>& names) {
    UpdatePatches::FilesForRel rel;
    rel.setReleaseId(id);
    UpdatePatches::FilesForOS os;
    os.setOsId(8);  // a UNIX side
    for (const std::string& name : names) {
      UpdatePatches::BinaryV11 file;
      file.setRelativePath(name);
      file.setPath(name);
      os.addMediaFiles(file);
    }
    rel.addOsFiles(os);
    return rel;
  };
  std::vector<UpdatePatches::FilesForRel> del = {
      release(16, {"pkg\\held.tar", "pkg/dangling.tar", "pkg/missing.tar", "../../../outside.tar"}),
      release(15, {"pkg/held.tar"}),
  };
  EvDebug log;
  LocalAndRemClientDetails pairing;
  pairing.m_localCachePath = Root();
  ASSERT_TRUE(pairing.HoldLocalCache().IsSuccess());
  kwsync::KeepFilesTheSourceHolds(log, 77, pairing.m_localCache, del);
  EXPECT_EQ(MediaPaths(del),
            (std::set<std::string>{"16/8:pkg/missing.tar", "16/8:../../../outside.tar",
                                   "15/8:pkg/held.tar"}));
  // Every file of a side held: the side goes, and a release without sides.
  del = {release(16, {"pkg/held.tar"})};
  kwsync::KeepFilesTheSourceHolds(log, 77, pairing.m_localCache, del);
  EXPECT_TRUE(del.empty());
  // The source cache renamed away after its record took hold of it: the
  // files are looked up in the folder held, not at the name, where nothing
  // is now.
  const std::string moved = Root() + ".moved";
  ASSERT_EQ(::rename(Root().c_str(), moved.c_str()), 0);
  del = {release(16, {"pkg/held.tar", "pkg/missing.tar"})};
  kwsync::KeepFilesTheSourceHolds(log, 77, pairing.m_localCache, del);
  EXPECT_EQ(MediaPaths(del), (std::set<std::string>{"16/8:pkg/missing.tar"}));
  EXPECT_FALSE(kwtest::PathExists(Root()));
  ASSERT_EQ(::rename(moved.c_str(), Root().c_str()), 0);
  // A record that holds no source cache keeps nothing off the list.
  LocalAndRemClientDetails none;
  del = {release(16, {"pkg/held.tar"})};
  kwsync::KeepFilesTheSourceHolds(log, 77, none.m_localCache, del);
  EXPECT_EQ(MediaPaths(del), (std::set<std::string>{"16/8:pkg/held.tar"}));
}

TEST_F(SyncDecision, ASourceThatCannotBeListedDecidesNothing) {
  WindowsSide(remoteRoot);
  const std::vector<UpdatePatches::FilesForRel> wanted = {Rel(16, {3})};
  kwsync::RemoteContent inventory = RemoteInventory(wanted);
  ASSERT_FALSE(inventory.releases.empty());
  // No source cache at all.
  kwtest::RemoveTree(Root());
  Outcome out = Decide(wanted, inventory);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.del.empty());
  EXPECT_TRUE(out.notListed.empty());
  EXPECT_EQ(
      cachetest::CountLogLines("Failed to get update files applicable for remote client [rc]"), 1);
}

}  // namespace
