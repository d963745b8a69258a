// Cache file-list comparison, send-list reduction and retention.
//
// The flat comparison is checked against rsync's own decision on the same
// two trees (rsync -rcn --delete: what it would transfer and delete).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "UpdateCacheTestUtil.h"
#include "platform/KwProcess.h"
#include "support/RsyncDecision.h"
#include "support/RunProgram.h"
#include "support/SetUpFiles.h"

namespace {

using cachetest::CacheTest;
using cachetest::File;
using cachetest::Names;

const uint32_t kOsFiles = 0x1917d3;
const uint32_t kSp = 0x3a08e9, kLoose = 0x63d5d0, kInstaller = 0xb741bc, kMedia = 0x0c8513;

typedef std::vector<std::pair<std::string, std::string> > Pairs;

UpdatePatches::BinaryV11 Binary(const std::string& path, const std::string& sum) {
  UpdatePatches::BinaryV11 b;
  b.setPath(path);
  b.setName(path);
  b.setChecksum(sum);
  return b;
}

UpdatePatches::FilesForOS MediaOs(int osId, const Pairs& media) {
  UpdatePatches::FilesForOS os;
  os.setOsId(osId);
  std::vector<UpdatePatches::BinaryV11> list;
  for (const auto& p : media) list.push_back(Binary(p.first, p.second));
  kwcache::SetListField(os, kMedia, list);
  kwcache::SetListField(os, kSp, std::vector<UpdatePatches::File>());
  kwcache::SetListField(os, kLoose, std::vector<UpdatePatches::File>());
  kwcache::SetListField(os, kInstaller, std::vector<UpdatePatches::File>());
  return os;
}

UpdatePatches::FilesForRel Release(int relId, const std::vector<UpdatePatches::FilesForOS>& oses,
                                   const std::string& folder = "", int sp = 0) {
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(relId);
  kwcache::SetListField(rel, kOsFiles, oses);
  if (!folder.empty()) {
    rel.setSpFolderName(folder);
    UpdatePatches::SPVersion v;
    v.setServicePack(sp);
    rel.setSpVersion(v);
  }
  return rel;
}

std::vector<UpdatePatches::FilesForOS> Oses(const UpdatePatches::FilesForRel& rel) {
  std::vector<UpdatePatches::FilesForOS> out;
  kwcache::AppendFromList(rel.getOsFiles(), out);
  return out;
}

std::set<std::string> MediaPaths(const UpdatePatches::FilesForOS& os) {
  std::vector<UpdatePatches::BinaryV11> media;
  kwcache::AppendFromList(os.getMediaFiles(), media);
  std::set<std::string> out;
  for (const auto& b : media) out.insert(b.getPath());
  return out;
}

class CompareTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  }
};

TEST_F(CompareTest, FlatListsFollowTheChecksumRules) {
  struct Case {
    const char* why;
    Pairs source, remote;
    std::vector<std::string> send, del;
  };
  const std::vector<Case> cases = {
      {"hex letters differ only in case", {{"a", "0xABCDEF01"}}, {{"a", "0xabcdef01"}}, {}, {}},
      {"backslashes against slashes", {{"d\\a.dll", "12"}}, {{"d/a.dll", "12"}}, {}, {}},
      {"names that differ in case", {{"A.dll", "12"}}, {{"a.dll", "12"}}, {"A.dll"}, {"a.dll"}},
      {"changed checksum", {{"a", "1"}}, {{"a", "2"}}, {"a"}, {}},
      // "0" (not computed, and the decimal CRC of an empty file) equals
      // nothing: the file is sent and its remote copy never deleted for it.
      {"source checksum not computed", {{"a", "0"}}, {{"a", "0"}}, {"a"}, {}},
      {"remote checksum not computed", {{"a", "5"}}, {{"a", "0"}}, {"a"}, {}},
      {"missing and extra",
       {{"new", "1"}, {"same", "2"}},
       {{"same", "2"}, {"old", "3"}},
       {"new"},
       {"old"}},
  };
  KWUpdateCache cache(1, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<UpdatePatches::File> source, remote, send, del;
    for (const auto& p : c.source) source.push_back(File(p.first, p.second));
    for (const auto& p : c.remote) remote.push_back(File(p.first, p.second));
    EXPECT_TRUE(cache.CompareFileCksums(&source, &remote, send, del));
    EXPECT_EQ(Names(send), c.send);
    EXPECT_EQ(Names(del), c.del);
    for (const auto& f : source) EXPECT_EQ(f.getName().find('\\'), std::string::npos);
  }
}

TEST_F(CompareTest, FlatComparisonAgreesWithRsyncOnTwoCaches) {
  kwtest::CacheFixture remoteCache(m_host.Sub("remote"));
  kwtest::MediaSide src = Cache().Media(16, true);
  kwtest::MediaSide dst = remoteCache.Media(16, true);
  for (auto* side : {&src, &dst}) {
    side->File("same/a.bin", "identical");
    side->File("empty", "");
    side->File("deep/er/x.sh", "#!/bin/sh");
  }
  src.File("samesize", "AAAA");  // same size, other content
  dst.File("samesize", "BBBB");
  src.File("grown", "longer content");
  dst.File("grown", "short");
  src.File("new/only.src", "n");
  src.File("empty.new", "");
  dst.File("old/only.dst", "o");
  dst.File("gone", "g");

  std::vector<UpdatePatches::File> source, remote, send, del;
  for (const auto& kv : kwtest::TreeChecksums(src.Path(), true, true))
    source.push_back(File(kv.first, kv.second));
  for (const auto& kv : kwtest::TreeChecksums(dst.Path(), true, true))
    remote.push_back(File(kv.first, kv.second));
  KWUpdateCache cache(1, false);
  cache.CompareFileCksums(&source, &remote, send, del);

  std::set<std::string> rsyncSend, rsyncDel;
  std::string error;
  ASSERT_TRUE(kwtest::RsyncDecision(src.Path(), dst.Path(), rsyncSend, rsyncDel, &error)) << error;
  ASSERT_FALSE(rsyncSend.empty());
  std::vector<std::string> s = Names(send), d = Names(del);
  EXPECT_EQ(std::set<std::string>(s.begin(), s.end()), rsyncSend);
  EXPECT_EQ(std::set<std::string>(d.begin(), d.end()), rsyncDel);
}

// The whole round on two caches of the fixture: compare their media lists,
// delete the delete list on the remote cache, copy the send list there; rsync
// then finds nothing left to transfer or delete.
TEST_F(CompareTest, ComparisonThenDeletionBringsTheRemoteCacheIntoStep) {
  kwtest::CacheFixture remoteCache(m_host.Sub("remote"));
  kwtest::MediaSide src = Cache().Media(16, true);
  kwtest::MediaSide dst = remoteCache.Media(16, true);
  for (auto* side : {&src, &dst}) side->File("same/a.so", "identical").File("pkg/b.so", "b");
  src.File("pkg/c.so", "new content").File("new/d.so", "d");
  dst.File("pkg/c.so", "old content").File("old/only/e.so", "e").File("gone.so", "g");
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("outside/sentinel"), "keep"));

  auto listOf = [](const kwtest::MediaSide& side) {
    Pairs pairs;
    for (const auto& kv : kwtest::TreeChecksums(side.Path(), true, true)) pairs.push_back(kv);
    return std::vector<UpdatePatches::FilesForRel>{Release(16, {MediaOs(16, pairs)})};
  };
  std::vector<UpdatePatches::FilesForRel> local = listOf(src), remote = listOf(dst);
  std::vector<UpdatePatches::FilesForRel> send, del, osDel;
  KWUpdateCache cache(1, false);
  ASSERT_TRUE(cache.CompareCacheFiles(&local, &remote, &send, &del, false, &osDel));
  EXPECT_TRUE(osDel.empty());
  ASSERT_EQ(send.size(), 1u);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(MediaPaths(Oses(send[0])[0]), std::set<std::string>({"pkg/c.so", "new/d.so"}));
  EXPECT_EQ(MediaPaths(Oses(del[0])[0]), std::set<std::string>({"old/only/e.so", "gone.so"}));

  // The receiving cache deletes what the request lists.
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", remoteCache.Root()));
  UpdatePatches::CacheOpReq request;
  request.setCacheOpcode(7);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(remoteCache.Root());
  request.setRemClientInfo(client);
  kwcache::SetListField(request, 0x2e80b7, del);
  ASSERT_TRUE(cache.DeleteLocalCacheContents(request));
  // The sender's part, done here: copy every file of the send list.
  for (const std::string& rel : MediaPaths(Oses(send[0])[0]))
    ASSERT_TRUE(kwtest::WriteTextFile(dst.Path() + "/" + rel,
                                      kwtest::ReadTextFile(src.Path() + "/" + rel)));

  std::string out, err;
  ASSERT_EQ(kwtest::System({"rsync", "-rcn", "--delete", "--itemize-changes", src.Path() + "/",
                            dst.Path() + "/"},
                           &out, &err, 60),
            0)
      << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(kwtest::ReadTextFile(m_host.Sub("outside/sentinel")), "keep");
}

TEST_F(CompareTest, CacheComparisonSendsDeletesAndDropsWholeSides) {
  KWUpdateCache cache(1, false);
  // An empty remote report: every local side is sent whole.
  {
    std::vector<UpdatePatches::FilesForRel> local = {Release(16, {MediaOs(1, {{"a", "1"}})})};
    std::vector<UpdatePatches::FilesForRel> remote, send, del, osDel;
    cache.CompareCacheFiles(&local, &remote, &send, &del, false, &osDel);
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(MediaPaths(Oses(send[0])[0]), std::set<std::string>({"a"}));
    EXPECT_TRUE(del.empty());
    EXPECT_TRUE(osDel.empty());
  }
  // A remote side the local cache lacks goes whole to the OS-to-delete list,
  // with the remote feature-release folder.
  {
    std::vector<UpdatePatches::FilesForRel> local = {Release(16, {MediaOs(1, {{"a", "1"}})})};
    std::vector<UpdatePatches::FilesForRel> remote = {
        Release(16, {MediaOs(1, {{"a", "1"}}), MediaOs(7, {{"u", "0x1"}})}, "SP1_100_R1", 1)};
    std::vector<UpdatePatches::FilesForRel> send, del, osDel;
    cache.CompareCacheFiles(&local, &remote, &send, &del, false, &osDel);
    EXPECT_TRUE(send.empty());
    EXPECT_TRUE(del.empty());
    ASSERT_EQ(osDel.size(), 1u);
    EXPECT_EQ(osDel[0].getSpFolderName(), "SP1_100_R1");
    ASSERT_EQ(Oses(osDel[0]).size(), 1u);
    EXPECT_EQ(Oses(osDel[0])[0].getOsId(), 7);
    EXPECT_EQ(MediaPaths(Oses(osDel[0])[0]), std::set<std::string>({"u"}));
  }
  // Feature-release folders that differ: no comparison, the local side is
  // sent whole and nothing of the remote release is dropped.
  {
    std::vector<UpdatePatches::FilesForRel> local = {
        Release(17, {MediaOs(1, {{"a", "1"}})}, "SP2_200_R2", 2)};
    std::vector<UpdatePatches::FilesForRel> remote = {
        Release(17, {MediaOs(1, {{"b", "1"}})}, "SP1_100_R1", 1)};
    std::vector<UpdatePatches::FilesForRel> send, del, osDel;
    cache.CompareCacheFiles(&local, &remote, &send, &del, false, &osDel);
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(send[0].getSpFolderName(), "SP2_200_R2");
    EXPECT_EQ(MediaPaths(Oses(send[0])[0]), std::set<std::string>({"a"}));
    EXPECT_TRUE(del.empty());
    EXPECT_TRUE(osDel.empty());
  }
}

UpdatePatches::FilesForOS FlatOs(int osId, const Pairs& sp, const Pairs& loose,
                                 const Pairs& installer, const Pairs& media = {}) {
  UpdatePatches::FilesForOS os = MediaOs(osId, media);
  auto files = [](const Pairs& pairs) {
    std::vector<UpdatePatches::File> out;
    for (const auto& p : pairs) out.push_back(File(p.first, p.second));
    return out;
  };
  kwcache::SetListField(os, kSp, files(sp));
  kwcache::SetListField(os, kLoose, files(loose));
  kwcache::SetListField(os, kInstaller, files(installer));
  return os;
}

std::vector<std::string> FileNames(const CNObjectList* list) {
  std::vector<UpdatePatches::File> files;
  kwcache::AppendFromList(list, files);
  return Names(files);
}

TEST_F(CompareTest, ReleasesUpToFifteenCompareTheirThreeListsAndKeepThemInUnixForm) {
  KWUpdateCache cache(1, false);
  std::vector<UpdatePatches::FilesForRel> local = {
      Release(15, {FlatOs(3, {{"SP2\\a.dll", "1"}}, {{"U1\\b.dll", "2"}, {"U1\\c.dll", "3"}},
                          {{"setup.exe", "4"}}, {{"media.bin", "5"}})})};
  std::vector<UpdatePatches::FilesForRel> remote = {
      Release(15, {FlatOs(3, {{"SP2/a.dll", "1"}}, {{"U1/c.dll", "9"}, {"U0\\old.dll", "1"}},
                          {{"setup.exe", "4"}}, {{"other.bin", "5"}})})};
  std::vector<UpdatePatches::FilesForRel> send, del, osDel;
  cache.CompareCacheFiles(&local, &remote, &send, &del, false, &osDel);
  ASSERT_EQ(send.size(), 1u);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_TRUE(osDel.empty());
  const UpdatePatches::FilesForOS sent = Oses(send[0])[0], dropped = Oses(del[0])[0];
  EXPECT_TRUE(FileNames(sent.getFeatureReleaseFiles()).empty());
  EXPECT_EQ(FileNames(sent.getLooseUpdateFiles()),
            std::vector<std::string>({"U1/b.dll", "U1/c.dll"}));
  EXPECT_TRUE(FileNames(sent.getInstallerFiles()).empty());
  EXPECT_EQ(FileNames(dropped.getLooseUpdateFiles()), std::vector<std::string>({"U0/old.dll"}));
  // Media lists of these releases take no part.
  EXPECT_TRUE(MediaPaths(sent).empty());
  EXPECT_TRUE(MediaPaths(dropped).empty());
  // Both inputs are left with UNIX names.
  EXPECT_EQ(FileNames(Oses(local[0])[0].getLooseUpdateFiles()),
            std::vector<std::string>({"U1/b.dll", "U1/c.dll"}));
  EXPECT_EQ(FileNames(Oses(remote[0])[0].getLooseUpdateFiles()),
            std::vector<std::string>({"U1/c.dll", "U0/old.dll"}));
  EXPECT_EQ(FileNames(Oses(local[0])[0].getFeatureReleaseFiles()),
            std::vector<std::string>({"SP2/a.dll"}));

  // A local release 17 without a folder name is compared with each remote
  // release 17, whatever its folder name; each difference adds its own side.
  std::vector<UpdatePatches::FilesForRel> local17 = {Release(17, {MediaOs(1, {{"a", "1"}})})};
  std::vector<UpdatePatches::FilesForRel> remote17 = {
      Release(17, {MediaOs(1, {{"a", "2"}})}, "SP1_100_R1", 1),
      Release(17, {MediaOs(1, {{"a", "1"}, {"x", "1"}})}, "SP2_200_R2", 2)};
  send.clear();
  del.clear();
  cache.CompareCacheFiles(&local17, &remote17, &send, &del, true, &osDel);
  ASSERT_EQ(send.size(), 1u);
  ASSERT_EQ(Oses(send[0]).size(), 1u);
  EXPECT_EQ(MediaPaths(Oses(send[0])[0]), std::set<std::string>({"a"}));
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(MediaPaths(Oses(del[0])[0]), std::set<std::string>({"x"}));
}

TEST_F(CompareTest, RetentionKeepsMediaThatAnotherSideStillNames) {
  // OS 1 and OS 3 share the Windows media folder: x.dll is gone from OS 3's
  // list but OS 1 still needs it, so the remote cache keeps it. The second
  // OS's names carry only its own side folder.
  auto local = [] {
    return std::vector<UpdatePatches::FilesForRel>{
        Release(16, {MediaOs(1, {{"x.dll", "1"}}), MediaOs(3, {{"y.dll", "2"}})})};
  };
  auto remote = [] {
    return std::vector<UpdatePatches::FilesForRel>{
        Release(16, {MediaOs(1, {{"x.dll", "1"}}),
                     MediaOs(3, {{"y.dll", "2"}, {"x.dll", "1"}, {"X.DLL", "1"}})})};
  };
  KWUpdateCache cache(1, false);
  for (bool noRetain : {false, true}) {
    SCOPED_TRACE(noRetain);
    std::vector<UpdatePatches::FilesForRel> l = local(), r = remote(), send, del, osDel;
    cache.CompareCacheFiles(&l, &r, &send, &del, noRetain, &osDel);
    ASSERT_EQ(del.size(), 1u);
    std::set<std::string> expected = {"X.DLL"};  // another case is another file
    if (noRetain) expected.insert("x.dll");
    EXPECT_EQ(MediaPaths(Oses(del[0])[0]), expected);
  }
  // Release 15 lists are never retained.
  std::vector<UpdatePatches::FilesForRel> del = {Release(15, {MediaOs(1, {{"x.dll", "1"}})})};
  std::vector<UpdatePatches::FilesForRel> src = local();
  cache.RetainFilesNeededForCache(&del, &src);
  EXPECT_EQ(MediaPaths(Oses(del[0])[0]), std::set<std::string>({"x.dll"}));
}

TEST_F(CompareTest, SendListIsTrimmedToFilesOfTheSourceCache) {
  Cache().Media(16, false).File("a.dll", "a").File("sub/c.dll", "c");
  Cache().Media(16, true).File("u.sh", "u");
  // OS 2 is a Windows id: its media lie below Windows, not Unix.
  std::vector<UpdatePatches::FilesForRel> send = {Release(
      16, {MediaOs(2, {{"sub/c.dll", "1"}, {"a.dll", "1"}, {"missing.dll", "1"}, {"a.dll", "1"}}),
           MediaOs(5, {{"u.sh", "1"}, {"a.dll", "1"}})})};
  LocalAndRemClientDetails details;
  details.m_localCachePath = Root();
  ASSERT_TRUE(details.HoldLocalCache().IsSuccess());
  KWUpdateCache cache(1, false);
  cache.RemoveNonExistentFiles(&details, &send);
  std::vector<UpdatePatches::FilesForOS> oses = Oses(send[0]);
  std::vector<UpdatePatches::BinaryV11> media;
  kwcache::AppendFromList(oses[0].getMediaFiles(), media);
  ASSERT_EQ(media.size(), 2u);  // sorted, one entry per path
  EXPECT_EQ(media[0].getPath(), "a.dll");
  EXPECT_EQ(media[1].getPath(), "sub/c.dll");
  EXPECT_EQ(MediaPaths(oses[1]), std::set<std::string>({"u.sh"}));

  // An OS id the table does not know is left alone for release 15, with a line.
  UpdatePatches::FilesForOS unknown = MediaOs(99, {});
  kwcache::SetListField(unknown, kLoose, std::vector<UpdatePatches::File>{File("x", "1")});
  std::vector<UpdatePatches::FilesForRel> old = {Release(15, {unknown})};
  cache.RemoveNonExistentFiles(&details, &old);
  EXPECT_EQ(cachetest::CountLogLines("Unknown OS Id [99]"), 1);
}

// A feature release in a folder of its own has its files looked for below
// that folder; the loose updates of an OS are looked for in its "Updates"
// folder: what is not there leaves the send list, what is stays.
TEST_F(CompareTest, SendListLooksBelowTheFeatureReleaseFolderAndInTheLooseUpdates) {
  kwtest::MediaSide side = Cache().Media(16, false, "SP5_5_R1");
  side.File("f.dll", "f");
  ASSERT_TRUE(kwtest::WriteTextFile(side.Path() + "/Updates/u1", "u"));
  // The same names beside the feature release's folder do not count.
  Cache().Media(16, false).File("g.dll", "g");
  ASSERT_TRUE(kwtest::WriteTextFile(Cache().Media(16, false).Path() + "/Updates/u2", "u"));
  UpdatePatches::FilesForOS os = MediaOs(2, {{"f.dll", "1"}, {"g.dll", "1"}});
  kwcache::SetListField(os, kLoose,
                        std::vector<UpdatePatches::File>{File("u1", "1"), File("u2", "1")});
  std::vector<UpdatePatches::FilesForRel> send = {Release(16, {os}, "SP5_5_R1", 5)};
  LocalAndRemClientDetails details;
  details.m_localCachePath = Root();
  ASSERT_TRUE(details.HoldLocalCache().IsSuccess());
  KWUpdateCache cache(1, false);
  cache.RemoveNonExistentFiles(&details, &send);
  const std::vector<UpdatePatches::FilesForOS> oses = Oses(send[0]);
  ASSERT_EQ(oses.size(), 1u);
  EXPECT_EQ(MediaPaths(oses[0]), std::set<std::string>({"f.dll"}));
  std::vector<UpdatePatches::File> loose;
  kwcache::AppendFromList(oses[0].getLooseUpdateFiles(), loose);
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].getName(), "u1");
}

// The source cache renamed away after its record took hold of it, another
// tree put at its name with the files the held one lacks: the media side and
// the loose updates are read in the folder held, nothing at the name; a link
// that leads out of the source cache is refused with its line and the file
// behind it leaves the list, one that stays inside counts as its target.
TEST_F(CompareTest, SendListIsReadInTheSourceCacheHeld) {
  kwtest::MediaSide side = Cache().Media(16, false);
  side.File("held.dll", "held");
  ASSERT_TRUE(kwtest::WriteTextFile(side.Path() + "/Updates/u-held", "u"));
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/o.dll", "out"));
  ASSERT_EQ(::symlink((outside + "/o.dll").c_str(), (side.Path() + "/out.dll").c_str()), 0);
  ASSERT_EQ(::symlink("held.dll", (side.Path() + "/inside.dll").c_str()), 0);
  const std::string sideName = "/" + side.Rel();
  LocalAndRemClientDetails details;
  details.m_localCachePath = Root();
  ASSERT_TRUE(details.HoldLocalCache().IsSuccess());
  ASSERT_EQ(::rename(Root().c_str(), (Root() + ".held").c_str()), 0);
  for (const char* name : {"named.dll", "held.dll", "Updates/u-named"})
    ASSERT_TRUE(kwtest::WriteTextFile(Root() + sideName + "/" + name, "named"));
  UpdatePatches::FilesForOS os =
      MediaOs(2, {{"held.dll", "1"}, {"named.dll", "1"}, {"out.dll", "1"}, {"inside.dll", "1"}});
  kwcache::SetListField(
      os, kLoose, std::vector<UpdatePatches::File>{File("u-held", "1"), File("u-named", "1")});
  std::vector<UpdatePatches::FilesForRel> send = {Release(16, {os})};
  const int before = cachetest::CountLogLines("leads out of [");
  KWUpdateCache cache(1, false);
  cache.RemoveNonExistentFiles(&details, &send);
  const std::vector<UpdatePatches::FilesForOS> oses = Oses(send[0]);
  ASSERT_EQ(oses.size(), 1u);
  EXPECT_EQ(MediaPaths(oses[0]), std::set<std::string>({"held.dll", "inside.dll"}));
  std::vector<UpdatePatches::File> loose;
  kwcache::AppendFromList(oses[0].getLooseUpdateFiles(), loose);
  EXPECT_EQ(Names(loose), std::vector<std::string>({"u-held"}));
  EXPECT_GT(cachetest::CountLogLines("leads out of ["), before);
}

// A release-15 OS entry whose feature-release list names the files.
UpdatePatches::FilesForOS FeatureReleaseOs(int osId, const std::vector<std::string>& names) {
  UpdatePatches::FilesForOS os = MediaOs(osId, {});
  std::vector<UpdatePatches::File> files;
  for (const std::string& name : names) files.push_back(File(name, "1"));
  kwcache::SetListField(os, kSp, files);
  return os;
}

// The feature-release names the send list keeps for its one OS.
std::vector<std::string> KeptFeatureReleaseFiles(const UpdatePatches::FilesForRel& release) {
  const std::vector<UpdatePatches::FilesForOS> oses = Oses(release);
  EXPECT_EQ(oses.size(), 1u);
  std::vector<UpdatePatches::File> files;
  if (!oses.empty()) kwcache::AppendFromList(oses[0].getFeatureReleaseFiles(), files);
  return Names(files);
}

// The release-15 send list keeps the feature-release files that the highest
// feature release of the OS folder holds (the greatest "SP" version, not the
// last name): files only an older one holds, and files nobody holds, leave
// it; a link that stays inside the cache counts as the file it leads to.
TEST_F(CompareTest, ReleaseFifteenSendListKeepsTheFilesOfTheHighestFeatureRelease) {
  kwtest::LooseArea tree = Cache().UpdateTree(15, 3);
  tree.File("ServicePacks/SP9/nine.dll", "9")
      .File("ServicePacks/SP19/old.dll", "19")
      .File("ServicePacks/SP20/f.dll", "20")
      .File("ServicePacks/SP20/sub/g.dll", "20")
      .File("Updates/u.dll", "u");
  ASSERT_EQ(
      ::symlink("../../Updates/u.dll", (tree.Path() + "/ServicePacks/SP20/inside.dll").c_str()), 0);
  LocalAndRemClientDetails details;
  details.m_localCachePath = Root();
  ASSERT_TRUE(details.HoldLocalCache().IsSuccess());
  std::vector<UpdatePatches::FilesForRel> send = {Release(
      15, {FeatureReleaseOs(
              3, {"old.dll", "sub/g.dll", "missing.dll", "f.dll", "inside.dll", "nine.dll"})})};
  KWUpdateCache cache(1, false);
  cache.RemoveNonExistentFiles(&details, &send);
  EXPECT_EQ(KeptFeatureReleaseFiles(send[0]),
            std::vector<std::string>({"f.dll", "inside.dll", "sub/g.dll"}));
}

// The source cache renamed away after its record took hold of it, another
// tree put at its name with a higher feature release: the highest feature
// release and its files are read in the folder held, nothing at the name.
TEST_F(CompareTest, ReleaseFifteenSendListIsReadInTheSourceCacheHeld) {
  kwtest::LooseArea tree = Cache().UpdateTree(15, 3);
  tree.File("ServicePacks/SP20/f.dll", "held");
  const std::string side = tree.Rel();
  LocalAndRemClientDetails details;
  details.m_localCachePath = Root();
  ASSERT_TRUE(details.HoldLocalCache().IsSuccess());
  ASSERT_EQ(::rename(Root().c_str(), (Root() + ".held").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + side + "/ServicePacks/SP21/g.dll", "named"));
  ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/" + side + "/ServicePacks/SP21/f.dll", "named"));
  std::vector<UpdatePatches::FilesForRel> send = {
      Release(15, {FeatureReleaseOs(3, {"f.dll", "g.dll"})})};
  KWUpdateCache cache(1, false);
  cache.RemoveNonExistentFiles(&details, &send);
  EXPECT_EQ(KeptFeatureReleaseFiles(send[0]), std::vector<std::string>({"f.dll"}));
}

// A link that leads out of the source cache, met on the way to the
// feature-release files of the send list, is refused with its line: the
// file behind it leaves the list, and so does every file of a feature
// release behind one; a "ServicePacks" folder behind one leaves the list
// as it was.
TEST_F(CompareTest, ReleaseFifteenSendListRefusesLinksLeadingOutOfTheSourceCache) {
  struct Case {
    const char* what;
    std::string link;  // below the OS folder, to the outside folder
    std::string target;
    std::vector<std::string> kept;
  };
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/SP20/f.dll", "out"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/o.dll", "out"));
  const std::vector<Case> cases = {
      {"a file", "ServicePacks/SP20/o.dll", outside + "/o.dll", {"f.dll"}},
      {"the feature release folder", "ServicePacks/SP20", outside + "/SP20", {}},
      {"the ServicePacks folder", "ServicePacks", outside, {"f.dll", "o.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kwtest::RemoveTree(Root());
    kwtest::LooseArea tree = Cache().UpdateTree(15, 3);
    if (c.link != "ServicePacks" && c.link != "ServicePacks/SP20")
      tree.File("ServicePacks/SP20/f.dll", "in");
    const std::string link = tree.Path() + "/" + c.link;
    ASSERT_TRUE(kwtest::MakeFolders(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    LocalAndRemClientDetails details;
    details.m_localCachePath = Root();
    ASSERT_TRUE(details.HoldLocalCache().IsSuccess());
    std::vector<UpdatePatches::FilesForRel> send = {
        Release(15, {FeatureReleaseOs(3, {"f.dll", "o.dll"})})};
    const int before = cachetest::CountLogLines("] points out of [" + Root() + "]") +
                       cachetest::CountLogLines("leads out of [" + Root() + "]");
    KWUpdateCache cache(1, false);
    cache.RemoveNonExistentFiles(&details, &send);
    EXPECT_EQ(KeptFeatureReleaseFiles(send[0]), c.kept);
    EXPECT_GT(cachetest::CountLogLines("] points out of [" + Root() + "]") +
                  cachetest::CountLogLines("leads out of [" + Root() + "]"),
              before);
  }
}

TEST_F(CompareTest, ObsoleteFolderPathsNameOnlyFeatureReleaseFolders) {
  std::vector<std::string> out = {"kept"};
  EXPECT_TRUE(addClientCacheReleasePathToValidSPDirNames(
      "C:/cache", 16, 1, {"SP2_100_R1", "../../etc", "SP3_1_R1/.."}, &out));
  EXPECT_EQ(out, std::vector<std::string>({"kept", "C:\\cache\\KWMedia\\11.0.0\\SP2_100_R1"}));
  out.clear();
  addClientCacheReleasePathToValidSPDirNames("/c", 16, 7, {"SP2_100_R1"}, &out);
  EXPECT_EQ(out, std::vector<std::string>({"/c/KWMedia/11.0.0/SP2_100_R1"}));
}

std::vector<UpdatePatches::File> Files(const Pairs& pairs) {
  std::vector<UpdatePatches::File> out;
  for (const auto& p : pairs) out.push_back(File(p.first, p.second));
  return out;
}

template <class List>
List ListOf(const Pairs& pairs) {
  List list;
  if (!pairs.empty()) kwcache::SetListField(list, List::kFieldFiles, Files(pairs));
  return list;
}

template <class List>
Pairs PairsOf(const List& list) {
  std::vector<UpdatePatches::File> files;
  kwcache::AppendFromList(list.getFiles(), files);
  Pairs out;
  for (const auto& f : files) out.push_back({f.getName(), f.getChecksum()});
  return out;
}

// The appliance lists of the source cache and a remote cache: one side empty
// sends or deletes the other side whole, else the checksums decide. Remote
// names are taken relative to the cache root, below "KWAppliance".
TEST_F(CompareTest, ApplianceListsAreComparedBelowTheApplianceFolder) {
  struct Case {
    const char* why;
    Pairs source, remote, send, del;
  };
  const std::vector<Case> cases = {
      {"nothing on the source: the remote's files go, named below KWAppliance",
       {},
       {{"Unix/a.rpm", "1"}, {"KWAppliance\\b.xml", "2"}, {"KWAppliance/c.xml", "3"}},
       {},
       {{"KWAppliance\\Unix\\a.rpm", "1"},
        {"KWAppliance\\b.xml", "2"},
        {"KWAppliance/c.xml", "3"}}},
      {"nothing on the remote: the source's files are sent as they are",
       {{"KWAppliance\\Unix\\a.rpm", "1"}, {"KWAppliance\\cfg.xml", "0"}},
       {},
       {{"KWAppliance\\Unix\\a.rpm", "1"}, {"KWAppliance\\cfg.xml", "0"}},
       {}},
      {"both: changed and missing files sent, extra remote files deleted",
       {{"KWAppliance\\Unix\\same.rpm", "0xAB"},
        {"KWAppliance\\Unix\\changed.rpm", "7"},
        {"KWAppliance\\new.xml", "9"}},
       {{"Unix/same.rpm", "0xab"}, {"Unix\\changed.rpm", "8"}, {"KWAppliance/Unix/old.rpm", "4"}},
       {{"KWAppliance/Unix/changed.rpm", "7"}, {"KWAppliance/new.xml", "9"}},
       {{"KWAppliance/Unix/old.rpm", "4"}}},
  };
  KWUpdateCache cache(1, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdatePatches::ApplianceFilesInfo send, del;
    EXPECT_TRUE(cache.CompareApplianceFiles(ListOf<UpdatePatches::ApplianceFilesInfo>(c.source),
                                            ListOf<UpdatePatches::ApplianceFilesInfo>(c.remote),
                                            send, del));
    EXPECT_EQ(PairsOf(send), c.send);
    EXPECT_EQ(PairsOf(del), c.del);
  }
}

TEST_F(CompareTest, AdditionalSyncListsFollowTheSameRules) {
  struct Case {
    const char* why;
    Pairs source, remote, send, del;
  };
  const std::vector<Case> cases = {
      {"nothing on the source", {}, {{"x/a", "1"}, {"b", "2"}}, {}, {{"x/a", "1"}, {"b", "2"}}},
      {"nothing on the remote", {{"x\\a", "1"}}, {}, {{"x\\a", "1"}}, {}},
      {"both",
       {{"same", "5"}, {"x\\changed", "6"}, {"new", "7"}, {"uncomputed", "0"}},
       {{"same", "5"}, {"x/changed", "1"}, {"old", "2"}, {"uncomputed", "3"}},
       // "0" equals nothing: the file is sent, its remote copy not deleted.
       {{"x/changed", "6"}, {"new", "7"}, {"uncomputed", "0"}},
       {{"old", "2"}}},
  };
  KWUpdateCache cache(1, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdatePatches::AdditionalSyncFilesList send, del;
    EXPECT_TRUE(cache.CompareAdditionalSyncFiles(
        ListOf<UpdatePatches::AdditionalSyncFilesList>(c.source),
        ListOf<UpdatePatches::AdditionalSyncFilesList>(c.remote), send, del));
    EXPECT_EQ(PairsOf(send), c.send);
    EXPECT_EQ(PairsOf(del), c.del);
  }
}

// The two list printers: level 1 under their own names, each file as
// "Source Path [...]" (with its checksum when asked), an empty or absent list
// as its empty-list line, between lines of stars (the appliance printer opens
// a list that has files with two).
TEST_F(CompareTest, ApplianceAndAdditionalSyncListsArePrintedFileByFile) {
  const std::string stars = "**********************";
  KWUpdateCache cache(1, false);
  cache.PrintApplianceFileVec(
      ListOf<UpdatePatches::ApplianceFilesInfo>({{"KWAppliance\\Unix\\a.rpm", "0x1f"}}), true);
  cache.PrintApplianceFileVec(
      ListOf<UpdatePatches::ApplianceFilesInfo>({{"KWAppliance\\b.xml", "12"}}), false);
  cache.PrintApplianceFileVec(UpdatePatches::ApplianceFilesInfo(), true);
  cache.PrintFilesForAddSyncVec(ListOf<UpdatePatches::AdditionalSyncFilesList>({{"x/c", "3"}}),
                                true);
  cache.PrintFilesForAddSyncVec(ListOf<UpdatePatches::AdditionalSyncFilesList>({{"x/d", "4"}}),
                                false);
  cache.PrintFilesForAddSyncVec(UpdatePatches::AdditionalSyncFilesList(), false);

  const std::vector<std::pair<std::string, int> > expected = {
      {"L1 [PrintApplianceFileVec] Source Path [KWAppliance\\Unix\\a.rpm], checksum = [0x1f]", 1},
      {"L1 [PrintApplianceFileVec] Source Path [KWAppliance\\b.xml]\n", 1},
      {"L1 [PrintApplianceFileVec] Appliance file vector is empty", 1},
      {"L1 [PrintApplianceFileVec] " + stars, 3 + 3 + 2},
      {"L1 [PrintFilesForAddSyncVec] Source Path [x/c], checksum = [3]", 1},
      {"L1 [PrintFilesForAddSyncVec] Source Path [x/d]\n", 1},
      {"L1 [PrintFilesForAddSyncVec] Files for additional Sync file vector is empty", 1},
      {"L1 [PrintFilesForAddSyncVec] " + stars, 2 + 2 + 2},
  };
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  for (const auto& e : expected) {
    int n = 0;
    for (size_t at = log.find(e.first); at != std::string::npos; at = log.find(e.first, at + 1))
      ++n;
    EXPECT_EQ(n, e.second) << e.first;
  }
}

TEST_F(CompareTest, CountingSplitsLooseUpdatesOffTheMedia) {
  std::vector<UpdatePatches::FilesForRel> list = {Release(
      16, {MediaOs(1, {{"a.dll", "1"}, {"b.dll", "1"}, {"BinaryPayload/LooseUpdates/u", "1"}})})};
  KWUpdateCache cache(1, false);
  EXPECT_EQ(cache.CountFilesForRelVec(&list), 3u);
  EXPECT_EQ(cachetest::CountLogLines("(#MediaFiles=2 #Loose-update=1)"), 1);
  std::vector<UpdatePatches::FilesForRel> empty;
  EXPECT_EQ(cache.CountFilesForRelVec(&empty), 0u);
}

}  // namespace
