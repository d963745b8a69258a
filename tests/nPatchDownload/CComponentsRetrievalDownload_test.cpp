// The retrieval engine against the test download center: nginx on loopback
// for what the download center publishes, the scripted server for its faults
// (endless and huge bodies among them).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "nPatchDownload/CPackagesRetrieval.h"
#include "RetrievalTestKit.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/ProcStatus.h"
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
// fails, no partial file stays, and the job error is set once. The room the
// short body's bytes took of the free space as they arrived goes back. Each
// of the two answers waits for the other's request: a side that has failed
// fetches no more, and both failures are to be seen.
TEST(RetrievalDownload, AMissingAndAShortFileFailTheSideOnce) {
  EngineKit kit(802);
  kwtest::ScriptedServer server;
  kit.Start(server.Server());
  kit.AddSide(kWindows);
  const std::string body(256 * 1024, 's');
  server.Set("/media/short.dll",
             {kwtest::ScriptedServer::kCutShort, body, 5000, 0, "/media/gone.dll"});
  server.Set("/media/gone.dll",
             {kwtest::ScriptedServer::kNotFound, std::string(), 5000, 0, "/media/short.dll"});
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
  const uint64_t freeKB = run.lists.freeKB;
  run.Get(*engine, kit, side);
  EXPECT_NE(0, run.lists.entry.m_status);
  EXPECT_EQ(1, server.Requests("/media/short.dll"));
  EXPECT_EQ(1, server.Requests("/media/gone.dll"));
  EXPECT_EQ(freeKB, run.lists.freeKB);  // the good file takes no whole KB
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  const std::set<std::string> left = FolderNames(local);
  EXPECT_EQ(0u, left.count("short.dll"));
  EXPECT_EQ(0u, left.count("gone.dll"));
  for (const std::string& name : left) EXPECT_EQ("good.dll", name);
  EXPECT_EQ(1, kit.events.errorsSet.load());
  EXPECT_EQ(0x44000046, kit.events.Recorded());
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

namespace {

// A small file system of its own (tmpfs) mounted over folder for the
// object's life; Ok() false when this host cannot mount one.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, const std::string& size) : m_folder(folder) {
    m_ok = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (m_ok) umount2(m_folder.c_str(), MNT_DETACH);
  }
  bool Ok() const { return m_ok; }
  // Free space in KB, as the job reads it.
  uint64_t FreeKB() const {
    struct statvfs st;
    if (statvfs(m_folder.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 1024;
  }

 private:
  std::string m_folder;
  bool m_ok = false;
};

}  // namespace

// Four endless bodies fetched at once into a cache on a file system of
// 160 MiB, with the free-space floor of 102,400 KB: each fetch alone may
// take the 60 MiB above the floor, but the bytes of all of them count
// against the one free-space figure as they arrive, so that together they
// never take the disk below the floor. The side fails with the
// not-enough-space line and job error 0x44000012 once, and no partial file
// stays, named or unnamed (the free space comes back whole).
TEST(RetrievalDownload, EndlessBodiesAtOnceNeverTakeTheDiskBelowTheFloor) {
  EngineKit kit(804);
  SmallFileSystem disk(kit.cacheRoot, "160m");
  if (!disk.Ok()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  const uint64_t floorKB = 102400;
  kwtest::ScriptedServer server;
  kit.Start(server.Server());
  kit.AddSide(kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, server.Server() + "/media"}});
  std::vector<UpdatePatches::BinaryV11> pending;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "endless" + std::to_string(i) + ".dll";
    server.Set("/media/" + name, {kwtest::ScriptedServer::kEndless, std::string(4096, 'e')});
    pending.push_back(FileEntry(name, "", kWindows));
  }
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  Phases run;
  SetPending(run.lists.entry, pending);
  const uint64_t startKB = disk.FreeKB();
  run.lists.freeKB = startKB;  // the job's figure: the free space when the phase starts
  ASSERT_GT(startKB, floorKB + 50 * 1024);

  std::atomic<bool> done{false};
  uint64_t lowestKB = startKB;
  std::thread watch([&] {
    while (!done) {
      lowestKB = std::min(lowestKB, disk.FreeKB());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  run.Get(*engine, kit, *kit.sides.begin());
  done = true;
  watch.join();

  EXPECT_EQ(static_cast<int>(0x8000001D), run.lists.entry.m_status);
  // Each fetch's last KB and the file system's last block of each file (4 KiB)
  // are the most the bytes on the disk can pass the figure by.
  EXPECT_GE(lowestKB + 4 * 5, floorKB) << "lowest free space " << lowestKB << " KB";
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(1, server.Requests("/media/endless" + std::to_string(i) + ".dll")) << i;
  EXPECT_TRUE(kwtest::FilesBelow(kit.cacheRoot).empty());
  EXPECT_GE(disk.FreeKB() + 64, startKB);  // no unnamed file holds space either
  EXPECT_EQ(1, patchtest::CountLogLines("Not enough disk space left. Current space left is ["));
  EXPECT_EQ(1, kit.events.errorsSet.load());
  EXPECT_EQ(0x44000012, kit.events.Recorded());
}

// The download center serves a description's checksum companion of 3 GiB, one
// a byte over the companion's bound, or one that is not a checksum text: the
// seed fetch refuses it while it arrives, with a line naming it, and the
// level fails; the get phase refuses a companion among the side's files the
// same way, and the side fails with the refusal's code. Nothing of it is
// stored and the process's peak memory does not grow with it. Sound
// companions are fetched as before.
TEST(RetrievalDownload, ACompanionOfAnySizeIsRefusedAsItArrives) {
  using S = kwtest::ScriptedServer;
  struct Row {
    const char* name;
    int osId;
    const char* companion;  // the seed file (or the side's file) that is a checksum companion
    S::Script served;
    int expected;
    bool getPhase = false;  // one of the side's files, fetched by the get phase
  };
  const Row rows[] = {
      {"3 GiB of digits",
       kWindows,
       "BinaryInfo.xml.description",
       {S::kRepeat, "1", 0, 3ull << 30},
       kMediaErrNotChecksum},
      {"a byte over the bound",
       16,
       "linux-x8664/BinaryInfo.xml.description",
       {S::kServe, "12345" + std::string(252, '\n')},
       kMediaErrNotChecksum},
      {"not a checksum",
       16,
       "pkg.xml.description",
       {S::kServe, "1 of 3 GiB"},
       kMediaErrNotChecksum},
      {"a checksum", 16, "pkg.xml.description", {S::kServe, "0x0000abcd\n"}, 0},
      {"a MiB of digits, the get phase",
       kWindows,
       "Config/UpdateFileInstallMap.xml.description",
       {S::kRepeat, "1", 0, 1ull << 20},
       kMediaErrNotChecksum,
       true},
      {"a checksum, the get phase",
       kWindows,
       "Config/UpdateFileInstallMap.xml.description",
       {S::kServe, "0x0000abcd\n"},
       0,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineKit kit(805);
    kwtest::ScriptedServer server;
    kit.Start(server.Server());
    kit.AddSide(row.osId);
    const std::string center =
        kit.CenterFolder(2, row.osId).substr(kit.serverRoot.size());  // the path on the server
    for (const char* seed : {"WinPackages.xml", "BinaryInfo.xml", "BinaryInfo.xml.description",
                             "pkg.xml", "pkg.xml.description", "linux-x8664/BinaryInfo.xml",
                             "linux-x8664/BinaryInfo.xml.description"}) {
      const bool companion = std::string(seed).find(".description") != std::string::npos;
      server.Set(center + "/" + seed, {S::kServe, companion ? "12345" : "<Seed/>"});
    }
    server.Set(center + "/" + row.companion, row.served);
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    ASSERT_EQ(0, status);
    const long peakBefore = kwtest::ProcStatusKb(getpid(), "VmHWM");
    if (row.getPhase) {
      kit.policy.PopulateSourceRoots({{row.osId, server.Server() + center}});
      Phases run;
      SetPending(run.lists.entry, {FileEntry(row.companion, "", row.osId)});
      run.Get(*engine, kit, *kit.sides.begin());
      EXPECT_EQ(row.expected, run.lists.entry.m_status);
    } else {
      EXPECT_EQ(row.expected, engine->RetrieveSeedFiles(*kit.media, "", ""));
    }
    EXPECT_LT(kwtest::ProcStatusKb(getpid(), "VmHWM") - peakBefore, 32 * 1024);
    EXPECT_EQ(1, server.Requests(center + "/" + row.companion));
    const std::string local = kit.LocalFolder(kit.version, 2, row.osId);
    const std::vector<std::string> stored = kwtest::FilesBelow(local);
    const bool kept = std::find(stored.begin(), stored.end(), row.companion) != stored.end();
    EXPECT_EQ(row.expected == 0, kept);
    if (row.expected == 0) {
      EXPECT_EQ("0x0000abcd\n", kwtest::ReadTextFile(local + "/" + row.companion));
    }
    for (const std::string& name : stored) EXPECT_EQ(std::string::npos, name.find("kwfetch"));
    if (!row.getPhase) {
      EXPECT_EQ(row.expected == 0 ? 0 : 1,
                patchtest::CountLogLines(std::string("Seed file [") + row.companion +
                                         "] is not a checksum text of at most [256] bytes"));
    }
  }
}
