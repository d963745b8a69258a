// Removal of obsolete media after a CDN download, on a real cache tree: which
// files and folders a download request leaves and which it removes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "UpdateCacheTestUtil.h"
#include "support/ChildProcessTest.h"
#include "support/DownloadCenter.h"
#include "support/HeldCacheRoot.h"
#include "support/LinkSwapper.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace {

using cachetest::CacheTest;

const int kLinux64 = 16;  // linux-x8664
const int kAix = 14;      // aix-ppc
const int kWinX64 = 3;
const int kWindows32 = 1;  // BinaryPayload32: not in the tree

FullVersion Level32() {
  FullVersion v;
  v.Set(VF_RELEASE, 11);
  v.Set(VF_SP_MAJOR, 32);
  v.Set(VF_TRANSACTION_ID, 2300);
  v.Set(VF_REVISION, 1000);
  return v;
}

struct Release {
  int servicePack, transactionId, revision;
  std::vector<int> osIds;
};

struct Case {
  const char* name;
  int downloadType;
  std::vector<Release> releases;
  std::vector<int> applianceKinds;  // empty with noApplianceList: no list at all
  bool noApplianceList;
  std::string cachePath;             // "" = the cache root
  std::vector<std::string> removed;  // folders and files gone afterwards
};

class ObsoleteMediaTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    BuildTree();
  }

  // A fresh cache tree.
  void BuildTree() {
    kwtest::RemoveTree(Root());
    m_cache.reset(new kwtest::CacheFixture(Root()));
    kwtest::CacheFixture& cache = Cache();
    // The downloaded level: two UNIX OSes with loose updates, Windows x64.
    cache.MediaLoose(16, kLinux64, "SP32_2300_R1000").File("Updates/u1/a.bin", "a");
    cache.MediaLoose(16, kAix, "SP32_2300_R1000").File("Updates/u2/b.bin", "b");
    cache.MediaLoose(16, kWinX64, "SP32_2300_R1000").File("Updates/u3/c.dll", "c");
    cache.Media(16, true, "SP32_2300_R1000").VersionFile(1700000000);
    // An older level.
    cache.MediaLoose(16, kLinux64, "SP28_2100_R900").File("Updates/u0/z.bin", "z");
    // Appliance folders: the three kinds and one the cache does not know.
    cache.ApplianceFile("Unix", "repodata.tar", "r");
    cache.ApplianceFile("Windows", "w.msu", "w");
    cache.ApplianceFile("MSSQL", "s.exe", "s");
    cache.ApplianceFile("Other", "o.bin", "o");
    // Files the download job found obsolete.
    cache.WriteFile("KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/old.bin", "x");
    cache.WriteFile("KWMedia/11.0.0/obsolete.txt", "y");
  }

  std::string P(const std::string& rel) const { return Root() + "/" + rel; }

  std::set<std::string> ObsoleteFiles() const {
    return {P("KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/old.bin"),
            P("KWMedia/11.0.0/obsolete.txt"), P("KWMedia/11.0.0/never-there.bin")};
  }

  UpdatePatches::AkamaiDownloadReq Request(const Case& c) const {
    UpdatePatches::AkamaiDownloadReq req;
    UpdatePatches::AkamaiDownloadParams params;
    params.setDownloadType(c.downloadType);
    params.makeCdnReleaseFiles();
    for (const Release& r : c.releases) {
      UpdatePatches::FilesForRel rel;
      rel.setReleaseId(16);
      UpdatePatches::SPVersion sp;
      sp.setServicePack(r.servicePack);
      sp.setTransactionId(r.transactionId);
      sp.setRevision(r.revision);
      rel.setSpVersion(sp);
      rel.makeOsFiles();
      for (int osId : r.osIds) {
        UpdatePatches::FilesForOS os;
        os.setOsId(osId);
        rel.addOsFiles(os);
      }
      params.addCdnReleaseFiles(rel);
    }
    req.setDownloadParams(params);
    UpdatePatches::RemClientInfo agent;
    agent.setCachePath(c.cachePath.empty() ? Root() : c.cachePath);
    req.setUaClientInfo(agent);
    if (!c.noApplianceList) {
      UpdatePatches::KWApplianceOSInfoList list;
      list.makeApplianceOSInfos();
      for (int kind : c.applianceKinds) {
        UpdatePatches::KWApplianceOSInfo info;
        info.setMainOSType(kind);
        list.addApplianceOSInfos(info);
      }
      req.setApplianceOSInfoList(list);
    }
    return req;
  }
};

// Everything the tree holds that a case may remove.
const std::vector<std::string> kCandidates = {
    "KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/old.bin",
    "KWMedia/11.0.0/obsolete.txt",
    "KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664",
    "KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc",
    "KWMedia/11.0.0/SP32_2300_R1000/Unix",
    "KWMedia/11.0.0/SP32_2300_R1000/Windows/BinaryPayload",
    "KWMedia/11.0.0/SP32_2300_R1000/Windows",
    "KWMedia/11.0.0/SP32_2300_R1000",
    "KWMedia/11.0.0/SP28_2100_R900",
    "KWAppliance/Unix",
    "KWAppliance/Windows",
    "KWAppliance/MSSQL",
    "KWAppliance/Other",
};

const std::vector<std::string> kFiles = {
    "KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/old.bin",
    "KWMedia/11.0.0/obsolete.txt"};

TEST_F(ObsoleteMediaTest, RemovesWhatTheRequestNoLongerWants) {
  const Release wantLinux{32, 2300, 1000, {kLinux64}};
  const Release wantOld{28, 2100, 900, {kLinux64}};
  const std::vector<std::string> applianceButUnix = {"KWAppliance/Windows", "KWAppliance/MSSQL",
                                                     "KWAppliance/Other"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> linuxOnly =
      with(kFiles, {"KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc",
                    "KWMedia/11.0.0/SP32_2300_R1000/Windows", "KWMedia/11.0.0/SP28_2100_R900"});

  const std::vector<Case> cases = {
      {"files only: no folder touched", 2, {wantLinux}, {0}, false, "", kFiles},
      {"files only, unusable cache root", 2, {wantLinux}, {0}, false, "/nonexistent/..", kFiles},
      {"full download: OS, platform, level and appliance folders",
       0,
       {wantLinux},
       {0},
       false,
       "",
       with(linuxOnly, applianceButUnix)},
      {"other download type: appliance folders stay", 1, {wantLinux}, {0}, false, "", linuxOnly},
      {"both levels listed: the older one stays",
       1,
       {wantLinux, wantOld},
       {},
       false,
       "",
       with(kFiles, {"KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc",
                     "KWMedia/11.0.0/SP32_2300_R1000/Windows"})},
      {"requested Windows OS without its folder keeps the Windows platform folder",
       1,
       {{32, 2300, 1000, {kLinux64, kWindows32}}},
       {},
       false,
       "",
       with(kFiles, {"KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc",
                     "KWMedia/11.0.0/SP32_2300_R1000/Windows/BinaryPayload",
                     "KWMedia/11.0.0/SP28_2100_R900"})},
      {"only Windows requested: the UNIX platform folder goes",
       1,
       {{32, 2300, 1000, {kWinX64}}},
       {},
       false,
       "",
       with(kFiles, {"KWMedia/11.0.0/SP32_2300_R1000/Unix", "KWMedia/11.0.0/SP28_2100_R900"})},
      {"no entry names the downloaded level: only files and appliance folders",
       0,
       {wantOld},
       {0, 1},
       false,
       "",
       with(kFiles, {"KWAppliance/Windows", "KWAppliance/Other"})},
      {"no appliance list: every appliance folder goes",
       0,
       {wantLinux},
       {},
       true,
       "",
       with(linuxOnly,
            {"KWAppliance/Unix", "KWAppliance/Windows", "KWAppliance/MSSQL", "KWAppliance/Other"})},
      {"cache root not absolute: no folder touched", 0, {wantLinux}, {}, true, "relative", kFiles},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildTree();
    std::set<std::string> files = ObsoleteFiles();
    FullVersion version = Level32();
    UpdatePatches::AkamaiDownloadReq request = Request(c);
    KWUpdateCache reader(7, false);
    EXPECT_EQ(reader.DeleteObsoleteMediaFromCache(files, version, &request), 0);

    std::set<std::string> removed(c.removed.begin(), c.removed.end());
    for (const std::string& rel : kCandidates) {
      bool gone = !kwtest::PathExists(P(rel));
      // A folder counts as removed when it or a folder above it was removed.
      bool expected = false;
      for (const std::string& r : removed)
        if (rel == r || rel.compare(0, r.size() + 1, r + "/") == 0) expected = true;
      EXPECT_EQ(gone, expected) << rel;
    }
    // The updates of a requested OS stay.
    if (removed.count("KWMedia/11.0.0/SP32_2300_R1000/Unix") == 0) {
      EXPECT_TRUE(kwtest::PathExists(
          P("KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/Updates/u1/a.bin")));
    }
  }
}

// The clean-up below a cache root its owner holds (as the download job
// lends its own): the root is renamed away after the hold and a tree like it
// laid at its name. What a full download no longer wants goes from the held
// folder alone, though the request and the obsolete files name the root by
// its old name; nothing at the name changes, and the reader holds no root
// afterwards.
TEST_F(ObsoleteMediaTest, TheCleanUpBelowAHeldRootWorksInItWhereverItNowStands) {
  const kwtest::HeldCacheRoot held(Root());
  ASSERT_TRUE(held.Held()) << held.error.AsString();
  const std::string moved = Root() + ".moved";
  ASSERT_EQ(0, ::rename(Root().c_str(), moved.c_str()));
  BuildTree();
  std::set<std::string> files = ObsoleteFiles();
  FullVersion version = Level32();
  const Case c{"", 0, {{32, 2300, 1000, {kLinux64}}}, {0}, false, "", {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  KWUpdateCache reader(7, false);
  EXPECT_EQ(reader.DeleteObsoleteMediaBelow(*held, files, version, request), 0);
  EXPECT_FALSE(reader.HoldsCacheRoot());
  for (const char* rel :
       {"KWMedia/11.0.0/obsolete.txt", "KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc",
        "KWMedia/11.0.0/SP32_2300_R1000/Windows", "KWMedia/11.0.0/SP28_2100_R900",
        "KWAppliance/Windows", "KWAppliance/Other"})
    EXPECT_FALSE(kwtest::PathExists(moved + "/" + rel)) << rel;
  EXPECT_TRUE(kwtest::PathExists(
      moved + "/KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/Updates/u1/a.bin"));
  EXPECT_TRUE(kwtest::PathExists(moved + "/KWAppliance/Unix"));
  for (const std::string& rel : kCandidates) EXPECT_TRUE(kwtest::PathExists(P(rel))) << rel;
}

// The unwanted OS folders are looked at below the held root they go from:
// the root renamed away and a copy without the unwanted OS folder put at its
// name, that folder still goes from the held root.
TEST_F(ObsoleteMediaTest, AnUnwantedOsFolderIsLookedAtInTheHeldRoot) {
  const kwtest::HeldCacheRoot held(Root());
  ASSERT_TRUE(held.Held()) << held.error.AsString();
  const std::string moved = Root() + ".moved";
  const std::string os = "KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc";
  ASSERT_EQ(0, ::rename(Root().c_str(), moved.c_str()));
  BuildTree();
  kwtest::RemoveTree(P(os));
  std::set<std::string> files;
  FullVersion version = Level32();
  const Case c{"", 0, {{32, 2300, 1000, {kLinux64}}}, {0}, false, "", {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  KWUpdateCache reader(7, false);
  EXPECT_EQ(reader.DeleteObsoleteMediaBelow(*held, files, version, request), 0);
  EXPECT_FALSE(kwtest::PathExists(moved + "/" + os));
  EXPECT_TRUE(kwtest::PathExists(moved + "/KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664"));
}

// The walk of the media root fails (the release folder is missing): the
// appliance folders collected so far are still removed.
TEST_F(ObsoleteMediaTest, MissingMediaRootStillCleansAppliance) {
  kwtest::RemoveTree(P("KWMedia"));
  std::set<std::string> files;
  FullVersion version = Level32();
  Case c{"", 0, {{32, 2300, 1000, {kLinux64}}}, {2}, false, "", {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  KWUpdateCache reader(7, false);
  EXPECT_EQ(reader.DeleteObsoleteMediaFromCache(files, version, &request), 0);
  EXPECT_TRUE(kwtest::PathExists(P("KWAppliance/Windows")));
  EXPECT_FALSE(kwtest::PathExists(P("KWAppliance/Unix")));
  EXPECT_FALSE(kwtest::PathExists(P("KWAppliance/Other")));
  EXPECT_GE(cachetest::CountLogLines("Cannot walk through"), 1);
}

}  // namespace

namespace {

// An obsolete file that cannot be deleted (a folder stands at its name): the
// folder stays with what it holds, the line names the file and the errno of
// the failed delete, and the other obsolete files still go.
TEST_F(ObsoleteMediaTest, AFileThatCannotBeDeletedIsNamedWithItsErrno) {
  const std::string blocked = P("KWMedia/11.0.0/obsolete.txt");
  kwtest::RemoveTree(blocked);
  Cache().WriteFile("KWMedia/11.0.0/obsolete.txt/inside.bin", "i");
  std::set<std::string> files = ObsoleteFiles();
  FullVersion version = Level32();
  Case c{"", 2, {}, {}, true, "", {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  KWUpdateCache reader(7, false);
  EXPECT_EQ(reader.DeleteObsoleteMediaFromCache(files, version, &request), 0);
  EXPECT_EQ("i", kwtest::ReadTextFile(blocked + "/inside.bin"));
  EXPECT_FALSE(kwtest::PathExists(
      P("KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/old.bin")));
  std::vector<std::string> lines;
  std::istringstream log(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")));
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("Failed to delete the file ");
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  EXPECT_EQ(std::vector<std::string>{"Failed to delete the file " + blocked + ". ErrorCode [" +
                                     std::to_string(EISDIR) + "]"},
            lines);
}

}  // namespace

namespace {

// The failure rows of the folder removal: an obsolete folder that cannot be
// removed (a sub-folder that stays root's, the removal run as another user)
// is named with its error, the result is that error's code, and the other
// obsolete folders still go; a removed folder is named once.
TEST_F(ObsoleteMediaTest, AFolderThatCannotBeRemovedIsNamedAndItsErrorIsTheResult) {
  const std::string old = P("KWMedia/11.0.0/SP28_2100_R900");
  ASSERT_TRUE(kwtest::WriteTextFile(old + "/ro/keep.bin", "k"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(::chown((old + "/ro").c_str(), 0, 0), 0);
  std::set<std::string> files;
  FullVersion version = Level32();
  Case c{"", 1, {{32, 2300, 1000, {kLinux64}}}, {}, false, "", {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  EXPECT_EQ(kwtest::RunUnprivileged([&] {
              std::string f;
              KWUpdateCache reader(7, false);
              KW_CHILD_CHECK(f, reader.DeleteObsoleteMediaFromCache(files, version, &request) != 0);
              return f;
            }),
            "");
  EXPECT_TRUE(kwtest::PathExists(old + "/ro/keep.bin"));
  EXPECT_EQ(cachetest::CountLogLines("Cannot delete folder [" + old + "] with error ["), 1);
  for (const char* rel :
       {"KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc", "KWMedia/11.0.0/SP32_2300_R1000/Windows"}) {
    EXPECT_FALSE(kwtest::PathExists(P(rel))) << rel;
    EXPECT_EQ(cachetest::CountLogLines("Deleted folder [" + P(rel) + "] from cache"), 1) << rel;
  }
}

// A folder of the cache moved elsewhere with a link left at its name. A link
// that stays inside the cache is followed: what the request no longer wants
// goes from the folder behind it. One that leads out fails the removal: its
// line is logged, the result is not 0, the link stays and nothing behind it
// changes. An unwanted folder that is itself a link goes as the link, what
// it leads to kept; a link met in the release folder's listing is passed
// over, as the walks pass over the links they meet.
TEST_F(ObsoleteMediaTest, LinksInsideTheCacheAreFollowedAndLinksLeadingOutFailTheRemoval) {
  using cachetest::Lead;
  kwtest::TempFolder outside;
  const Case c{"", 1, {{32, 2300, 1000, {kLinux64}}}, {}, false, "", {}};
  struct Row {
    std::string rel;
    Lead lead;
  };
  const std::vector<Row> rows = {{"KWMedia/11.0.0", Lead::kRelative},
                                 {"KWMedia", Lead::kAbsolute},
                                 {"KWMedia/11.0.0", Lead::kOut},
                                 {"KWMedia/11.0.0/SP28_2100_R900", Lead::kOut},
                                 {"KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc", Lead::kOut}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel + (row.lead == Lead::kOut ? " leading out" : " inside"));
    BuildTree();
    kwtest::RemoveTree(outside.Sub("moved"));
    const std::string link = P(row.rel);
    const std::string moved = cachetest::PutBehindLink(Root(), row.rel, row.lead, outside.Path());
    ASSERT_FALSE(moved.empty());
    const std::map<std::string, std::string> behind = kwtest::TreePicture(moved);
    std::set<std::string> files = ObsoleteFiles();
    FullVersion version = Level32();
    UpdatePatches::AkamaiDownloadReq request = Request(c);
    KWUpdateCache reader(7, false);
    const int result = reader.DeleteObsoleteMediaFromCache(files, version, &request);
    const std::string refusal = cachetest::RefusalOf(link, moved);
    if (row.rel == "KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc") {
      // An unwanted OS folder that is itself a link goes as the link.
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(cachetest::IsLink(link) || kwtest::PathExists(link));
      EXPECT_EQ(kwtest::TreePicture(moved), behind);
      continue;
    }
    EXPECT_TRUE(cachetest::IsLink(link));
    if (row.rel == "KWMedia/11.0.0/SP28_2100_R900") {
      // Met in the release folder's listing, which passes over links.
      EXPECT_EQ(result, 0);
      EXPECT_EQ(kwtest::TreePicture(moved), behind);
      continue;
    }
    if (row.lead != Lead::kOut) {
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(kwtest::PathExists(P("KWMedia/11.0.0/SP28_2100_R900")));
      EXPECT_FALSE(kwtest::PathExists(P("KWMedia/11.0.0/obsolete.txt")));
      EXPECT_TRUE(kwtest::PathExists(P("KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664")));
      EXPECT_EQ(cachetest::CountLogLines(refusal), 0);
      continue;
    }
    EXPECT_NE(result, 0);
    EXPECT_EQ(kwtest::TreePicture(moved), behind);
    EXPECT_GE(cachetest::CountLogLines(refusal), 1);
  }
}

// A link leading out of the cache that only the removal of an unwanted
// folder meets (the downloaded level's folder, which no scan lists: the
// Windows platform folder below it is unwanted): the removal's own failure
// is the result, its line names the folder with that code, the refusal line
// is logged, the rest still goes, and nothing behind the link changes.
TEST_F(ObsoleteMediaTest, ALinkOnlyTheRemovalMeetsFailsItWithItsOwnCode) {
  kwtest::TempFolder outside;
  const std::string rel = "KWMedia/11.0.0/SP32_2300_R1000";
  const std::string link = P(rel);
  const std::string moved =
      cachetest::PutBehindLink(Root(), rel, cachetest::Lead::kOut, outside.Path());
  ASSERT_FALSE(moved.empty());
  const std::map<std::string, std::string> behind = kwtest::TreePicture(moved);
  std::set<std::string> files = {P("KWMedia/11.0.0/obsolete.txt")};
  FullVersion version = Level32();
  const Case c{"", 1, {{32, 2300, 1000, {kLinux64}}}, {}, false, "", {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  KWUpdateCache reader(8, false);
  const int result = reader.DeleteObsoleteMediaFromCache(files, version, &request);
  EXPECT_NE(result, 0);
  const std::string removal = "Cannot delete folder [" + link + "/Windows] with error [";
  EXPECT_EQ(cachetest::CountLogLines(removal + std::to_string(result) + ":"), 1);
  EXPECT_GE(cachetest::CountLogLines(cachetest::RefusalOf(link + "/Windows", moved + "/Windows")) +
                cachetest::CountLogLines(cachetest::RefusalOf(link, moved)),
            1);
  EXPECT_TRUE(cachetest::IsLink(link));
  EXPECT_EQ(kwtest::TreePicture(moved), behind);
  EXPECT_FALSE(kwtest::PathExists(P("KWMedia/11.0.0/obsolete.txt")));
  EXPECT_FALSE(kwtest::PathExists(P("KWMedia/11.0.0/SP28_2100_R900")));
}

// The request names the cache root through a link: an absolute link of the
// cache written with that name is followed, as every other road follows it
// (the obsolete files named with where the root stands), and what the
// request no longer wants goes from behind it.
TEST_F(ObsoleteMediaTest, ALinkWrittenWithTheNameTheRequestGivesTheRootIsFollowed) {
  const std::string named = m_host.Sub("named");
  ASSERT_EQ(::symlink(Root().c_str(), named.c_str()), 0);
  const std::string moved =
      cachetest::PutBehindLink(named, "KWMedia/11.0.0", cachetest::Lead::kAbsolute, "");
  ASSERT_FALSE(moved.empty());
  std::set<std::string> files = ObsoleteFiles();
  FullVersion version = Level32();
  const Case c{"", 1, {{32, 2300, 1000, {kLinux64}}}, {}, false, named, {}};
  UpdatePatches::AkamaiDownloadReq request = Request(c);
  KWUpdateCache reader(7, false);
  EXPECT_EQ(reader.DeleteObsoleteMediaFromCache(files, version, &request), 0);
  EXPECT_TRUE(cachetest::IsLink(P("KWMedia/11.0.0")));
  EXPECT_FALSE(kwtest::PathExists(P("store/KWMedia/11.0.0/SP28_2100_R900")));
  EXPECT_FALSE(kwtest::PathExists(P("store/KWMedia/11.0.0/obsolete.txt")));
  EXPECT_TRUE(kwtest::PathExists(P("store/KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664")));
  EXPECT_EQ(cachetest::CountLogLines("Refusing link"), 0);
}

// The release folder that holds the obsolete files and feature-release
// folders is swapped again and again for a link to a copy of it outside the
// host root while the removal repeats, with the request's cache root and with no
// request (files named by path only): every outside file stays.
TEST_F(ObsoleteMediaTest, AReleaseFolderSwappedForALinkLeavesEveryOutsideFile) {
  struct Row {
    const char* label;
    bool withRequest;
  };
  const Row rows[] = {{"full download with the request's cache root", true},
                      {"no request: obsolete files only", false}};
  // Outside every configured root: the obsolete files named without a
  // request are reached below the root they lie below (the host root here).
  kwtest::TempFolder elsewhere;
  const std::string outside = elsewhere.Sub("11.0.0");
  for (const char* rel : {"obsolete.txt", "SP32_2300_R1000/Unix/linux-x8664/LooseUpdates/old.bin",
                          "SP32_2300_R1000/Unix/aix-ppc/LooseUpdates/a.bin",
                          "SP28_2100_R900/Unix/o.bin", "SP40_1_R1/o.bin"})
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/" + rel, rel));
  const std::vector<std::string> outsideFiles = kwtest::FilesBelow(outside);
  ASSERT_EQ(5u, outsideFiles.size());
  const std::string link = P("KWMedia/swap");
  ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    int lostAt = -1;
    const int kCalls = 150;
    kwtest::LinkSwapper swapper(P("KWMedia/11.0.0"), link);
    ASSERT_TRUE(swapper.Running());
    for (int i = 0; i < kCalls && lostAt < 0; ++i) {
      std::set<std::string> files = ObsoleteFiles();
      FullVersion version = Level32();
      Case c{"", 0, {{32, 2300, 1000, {kLinux64}}}, {0}, false, "", {}};
      UpdatePatches::AkamaiDownloadReq request = Request(c);
      KWUpdateCache reader(7, false);
      reader.DeleteObsoleteMediaFromCache(files, version, row.withRequest ? &request : nullptr);
      if (kwtest::FilesBelow(outside) != outsideFiles) lostAt = i;
    }
    EXPECT_GT(swapper.Stop(), 20);
    EXPECT_EQ(-1, lostAt) << "outside files lost by call " << lostAt << ": "
                          << ::testing::PrintToString(kwtest::FilesBelow(outside));
    // Between the swaps the cache's own obsolete files went.
    EXPECT_FALSE(kwtest::PathExists(P("KWMedia/11.0.0/obsolete.txt")));
  }
}

}  // namespace

namespace {

// A link leading out of the cache that only the removal of the obsolete
// files meets (the release folder that holds them; no folder is removed):
// the refusal's own code is the result, with a download request of files
// only and with no request (the files then reached below the root they lie
// below), its line is logged and nothing behind the link changes.
TEST_F(ObsoleteMediaTest, ALinkOnlyTheFileRemovalMeetsFailsItWithTheRefusalsCode) {
  const struct {
    const char* what;
    bool withRequest;
  } rows[] = {{"a download of files only", true}, {"no request", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    BuildTree();
    kwtest::TempFolder outside;
    const std::string rel = "KWMedia/11.0.0";
    const std::string moved =
        cachetest::PutBehindLink(Root(), rel, cachetest::Lead::kOut, outside.Path());
    ASSERT_FALSE(moved.empty());
    const std::map<std::string, std::string> behind = kwtest::TreePicture(moved);
    std::set<std::string> files = {P(rel + "/obsolete.txt")};
    FullVersion version = Level32();
    const Case c{"", 2, {{32, 2300, 1000, {kLinux64}}}, {}, false, "", {}};
    UpdatePatches::AkamaiDownloadReq request = Request(c);
    KWUpdateCache reader(9, false);
    const int result =
        reader.DeleteObsoleteMediaFromCache(files, version, row.withRequest ? &request : nullptr);
    EXPECT_EQ(result, CTqError::FromErrno(EXDEV).GetErrorCode());
    EXPECT_GE(cachetest::CountLogLines(cachetest::RefusalOf(P(rel), moved)), 1);
    EXPECT_EQ(kwtest::TreePicture(moved), behind);
  }
}

// A bind mount of a folder of the same disk and a tmpfs below an obsolete
// feature-release folder, or that folder itself (in a mount namespace of the
// child's own): the removal leaves the mount point with every file of the
// mount, its line names the folder with the result's code and the mount
// point (never a bare "busy"), and the other obsolete folders still go.
TEST_F(ObsoleteMediaTest, DISABLED_InItsOwnMountsTheRemovalLeavesAMountAtOrBelowAnObsoleteFolder) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::vector<std::string> mountFiles = {"f0", "f1", "f2", "f3", "f4", "f5"};
  for (const char* below : {"/Unix/m", ""}) {
    for (const bool bind : {true, false}) {
      SCOPED_TRACE(std::string(bind ? "bind mount" : "tmpfs") + " at [<obsolete>" + below + "]");
      BuildTree();
      kwtest::TempFolder outside;
      const std::string old = P("KWMedia/11.0.0/SP28_2100_R900");
      const std::string mountPoint = old + below;
      if (*below != '\0') {
        ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
      }
      ASSERT_EQ(bind
                    ? ::mount(outside.Path().c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr)
                    : ::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr),
                0)
          << std::strerror(errno);
      // Let go however the row ends.
      const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
          &mountPoint, [](const std::string* at) { ::umount2(at->c_str(), MNT_DETACH); });
      for (const std::string& file : mountFiles)
        ASSERT_TRUE(kwtest::WriteTextFile(mountPoint + "/" + file, file));
      std::set<std::string> files;
      FullVersion version = Level32();
      const Case c{"", 1, {{32, 2300, 1000, {kLinux64}}}, {}, false, "", {}};
      UpdatePatches::AkamaiDownloadReq request = Request(c);
      KWUpdateCache reader(7, false);
      const int code = CTqError::FromErrno(EBUSY).GetErrorCode();
      const std::string line = "Cannot delete folder [" + old + "] with error [" +
                               std::to_string(code) + ":Leaving mount point [" + mountPoint + "]";
      const int before = cachetest::CountLogLines(line);  // the log of the rows before
      EXPECT_EQ(reader.DeleteObsoleteMediaFromCache(files, version, &request), code);
      EXPECT_EQ(kwtest::FilesBelow(mountPoint), mountFiles);
      EXPECT_EQ(cachetest::CountLogLines(line), before + 1);
      if (*below != '\0') {
        EXPECT_FALSE(kwtest::PathExists(old + "/Unix/linux-x8664"));
      }
      for (const char* rel : {"KWMedia/11.0.0/SP32_2300_R1000/Unix/aix-ppc",
                              "KWMedia/11.0.0/SP32_2300_R1000/Windows"})
        EXPECT_FALSE(kwtest::PathExists(P(rel))) << rel;
      EXPECT_EQ(::umount(mountPoint.c_str()), 0) << "no longer mounted where it stood";
      if (bind) {
        EXPECT_EQ(kwtest::FilesBelow(outside.Path()), mountFiles);
      }
    }
  }
}

TEST_F(ObsoleteMediaTest, TheRemovalLeavesAMountAtOrBelowAnObsoleteFolder) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "ObsoleteMediaTest.DISABLED_InItsOwnMountsTheRemovalLeavesAMountAtOrBelowAnObsoleteFolder",
      {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace
