// The retrieval engine against the test download center: nginx on loopback
// for what the download center publishes, the scripted server for its faults.

#include <gtest/gtest.h>

#include "nPatchDownload/CPackagesRetrieval.h"
#include "RetrievalTestKit.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/TempHostRoot.h"

using namespace retrievaltest;
using kwtest::CenterMirror;
using kwtest::FolderNames;

namespace {

constexpr int kWindows = 3;

struct Phases {
  SideLists lists;
  tRetrievalEntryMap packages;
  tRetrievalEntryMap packs;

  int Check(CComponentsRetrieval& engine, const tRetrievalSide& side) {
    return CheckPhase(engine, side, lists);
  }
  int Get(CComponentsRetrieval& engine, EngineKit& kit, const tRetrievalSide& side) {
    return GetPhase(engine, side, kit.data.baseFolder, lists, packages, packs);
  }
};

}  // namespace

// One description gives the download center's tree and the cache expected
// once the check has sorted the files and the get has fetched the pending ones.
TEST(RetrievalDownload, CheckAndGetFromTheDownloadCenterGiveTheDescribedCache) {
  EngineKit kit(801);
  kwtest::NginxCenter nginx(kit.host.Sub("nginx"), kit.serverRoot);
  ASSERT_TRUE(nginx.Ok());
  kit.Start(nginx.HttpServer());
  kit.AddSide(kWindows);
  const std::string center = kit.CenterFolder(2, kWindows);
  const std::string current = kit.LocalFolder(kit.version, 2, kWindows);
  const std::string previous = kit.LocalFolder(kit.previous, 2, kWindows);
  CenterMirror mirror;
  mirror.File("kept.dll", "alpha", CenterMirror::kCurrent)
      .File("copied.dll", "bravo", CenterMirror::kPrevious)
      .File("stale.dll", "charlie", CenterMirror::kStale)
      .File("missing.dll", "delta")
      .File("zero.dll", "echo", CenterMirror::kCurrent)
      .Published("zero.dll", "0")
      .File("sub/dir/nested.dll", std::string(3 << 20, 'n'))
      .File("Config/one.ini", "[one]\r\n");
  mirror.WriteCenter(center);
  mirror.WriteLocal(current, previous);
  for (const auto& f : mirror.Listing()) kit.builder.files.push_back(FileEntry(f.first, f.second));
  kit.policy.PopulateSourceRoots(
      {{kWindows, nginx.HttpServer() + center.substr(kit.serverRoot.size())}});
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  const tRetrievalSide side = *kit.sides.begin();
  Phases run;
  ASSERT_EQ(0, run.Check(*engine, side));
  const std::vector<std::string> expected = mirror.ExpectedPending();
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()), run.lists.PendingPaths());
  ASSERT_EQ(0, run.Get(*engine, kit, side));
  EXPECT_EQ(0, run.lists.entry.m_status);
  EXPECT_EQ(mirror.ExpectedCache(), kwtest::TreeContents(current));
  EXPECT_EQ(expected.size(), run.lists.fileCount);
  EXPECT_EQ(0, kit.events.errorsSet.load());
  EXPECT_GE(kit.media->GetBytesFetched(), static_cast<uint64_t>(3 << 20));
}

// A file the download center does not have and a body cut short: the side
// fails, no partial file stays, and the job error is set once.
TEST(RetrievalDownload, AMissingAndAShortFileFailTheSideOnce) {
  EngineKit kit(802);
  kwtest::ScriptedServer server;
  kit.Start(server.Server());
  kit.AddSide(kWindows);
  const std::string body(256 * 1024, 's');
  server.Set("/media/short.dll", {kwtest::ScriptedServer::kCutShort, body});
  server.Set("/media/good.dll", {kwtest::ScriptedServer::kServe, "good"});
  kit.policy.PopulateSourceRoots({{kWindows, server.Server() + "/media"}});
  for (const char* name : {"short.dll", "gone.dll", "good.dll"})
    kit.builder.files.push_back(
        FileEntry(name, WinChecksum(std::string(name) == "good.dll" ? "good" : body), kWindows));
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  const tRetrievalSide side = *kit.sides.begin();
  Phases run;
  ASSERT_EQ(0, run.Check(*engine, side));
  ASSERT_EQ(3u, run.lists.entry.m_pendingPositions.size());
  run.Get(*engine, kit, side);
  EXPECT_NE(0, run.lists.entry.m_status);
  EXPECT_EQ(1, server.Requests("/media/short.dll"));
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  const std::set<std::string> left = FolderNames(local);
  EXPECT_EQ(0u, left.count("short.dll"));
  EXPECT_EQ(0u, left.count("gone.dll"));
  for (const std::string& name : left) EXPECT_EQ("good.dll", name);
  EXPECT_EQ(1, kit.events.errorsSet.load());
  int id = 0;
  KWJobStatus jobStatus;
  tErrorDetailsQueue details;
  kit.events.GetErrorDetails(id, jobStatus, details);
  EXPECT_EQ(0x44000046, id);
}

// Paths from the download center's lists that leave their root are refused
// before any request, and nothing outside the cache is written.
TEST(RetrievalDownload, PathsLeavingTheCacheAreNeitherFetchedNorWritten) {
  EngineKit kit(803);
  kwtest::ScriptedServer server;
  kit.Start(server.Server());
  kit.AddSide(kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, server.Server() + "/media"}});
  const std::string sentinel = kit.host.Sub("sentinel");
  kwtest::WriteTextFile(sentinel, "keep");
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  std::string up;
  for (std::string rest = local; rest.size() > kit.host.Sub("").size(); rest.erase(rest.rfind('/')))
    up += "../";
  const std::vector<std::string> paths = {
      up + "sentinel", sentinel, std::string("a\0/../../sentinel", 17), "..\\..\\sentinel"};
  std::vector<UpdatePatches::BinaryV11> pending;
  for (const std::string& path : paths) {
    server.Set("/media/" + path, {kwtest::ScriptedServer::kServe, "overwritten"});
    pending.push_back(FileEntry(path, WinChecksum("overwritten"), kWindows));
  }
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  Phases run;
  SetPending(run.lists.entry, pending);
  run.Get(*engine, kit, *kit.sides.begin());
  EXPECT_NE(0, run.lists.entry.m_status);
  EXPECT_EQ("keep", kwtest::ReadTextFile(sentinel));
  EXPECT_EQ(0u, run.lists.fileCount);
  EXPECT_EQ(0u, kit.media->GetBytesFetched());
}
