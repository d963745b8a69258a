// The orchestrator of one release level: the check and get phases over real
// retrieval engines against the nginx download center, quit and disk-full
// handling, and the cache housekeeping with its queued deletions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "nPatchDownload/CDownloadClients.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "nPatchDownload/CPatchDataManagerClient.h"
#include "nPatchDownload/CSoftwareRetrieval.h"
#include "RetrievalTestKit.h"
#include "platform/KwFreeSpace.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/TempHostRoot.h"

using namespace retrievaltest;

namespace {

constexpr int kWindows = 3;
constexpr int kLinux = 16;

// Answers a list of files per OS; the OSes in failing fail with their code.
class PerOSBuilder : public IFilesDependencyBuilder {
 public:
  int ComputeFilesNeeded(std::string, int32_t osId, int32_t, uint64_t, std::vector<uint32_t>&,
                         std::vector<tListedFile>& out) override {
    auto bad = failing.find(osId);
    if (bad != failing.end()) return bad->second;
    for (const auto& f : files[osId]) out.push_back(f);
    return 0;
  }
  int ComputeFilesNeeded(const kwfolder::Folder&, const std::string& media, int32_t osId,
                         int32_t binarySetId, uint64_t jobId, std::vector<uint32_t>& ids,
                         std::vector<tListedFile>& out) override {
    return ComputeFilesNeeded(media, osId, binarySetId, jobId, ids, out);
  }
  std::map<int, std::vector<UpdatePatches::BinaryV11> > files;
  std::map<int, int> failing;
};

// The orchestrator on an engine kit: policy parsing and the retrieval
// objects are the test's.
class KitRetrieval : public CSoftwareRetrieval {
 public:
  KitRetrieval(EngineKit& kit, IPatchDataManager& data, int& status)
      : CSoftwareRetrieval(kit.job, kit.events, data, kit.policy, kit.builder, kit.checkPool,
                           kit.getPool, *kit.media, status) {
    m_cacheRoot = kit.cacheRoot;
    m_mediaRoot = kit.cacheRoot + "/KWMedia/11.0.0";
    m_localCacheTemplate = KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true);
    m_downloadCenterTemplate =
        KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false);
  }
  int initializeMembers(ePatchTypeSupported, const tVersionSidesMap&) override {
    ++membersCalls;
    return 0;
  }
  int parsePolicy(tVersionSidesMap&, tVersionSidesMap&, tVersionSidesMap&) override {
    ++parseCalls;
    return 0;
  }
  int getAllUnixAppOSPatchesRequired(tKWApplainceFilesInfo&) override { return 0; }

  void Add(ePatchTypeSupported kind, const FullVersion& version,
           std::shared_ptr<IComponentsRetrieval> retrieval) {
    getSupportedRetrievals(kind)[version] = retrieval;
  }
  const std::string& MediaRoot() const { return m_mediaRoot; }

  int parseCalls = 0;
  int membersCalls = 0;
};

// The kit with a packages engine over the nginx download center for the
// given OSes, and the orchestrator around it.
struct LevelRun {
  explicit LevelRun(uint64_t jobId, const std::string& server = std::string()) : kit(jobId) {
    if (server.empty()) {
      nginx.reset(new kwtest::NginxCenter(kit.host.Sub("nginx"), kit.serverRoot));
      EXPECT_TRUE(nginx->Ok());
      this->server = nginx->HttpServer();
    } else {
      this->server = server;
    }
    kit.Start(this->server);
    data.reset(new CPatchDataManagerClient(kit.events));
    data->SetSWCacheRoot(kit.cacheRoot);
    data->HoldSWCacheRoot(*kit.heldCache);  // lent, as the job lends it
  }

  // The seed files the packages kind fetches first for an OS (names under the
  // OS's media folder of the download center).
  std::vector<std::string> SeedNames(int osId) {
    tFolderStructParam p;
    IComponentsRetrieval::fillInFolderStructParams(
        p, kit.version,
        KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false),
        kit.serverRoot, "/");
    int readerStatus = 0;
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
        IComponentsRetrieval::ConstructFolderStructObjects(p, kit.events, readerStatus);
    std::vector<std::string> names;
    if (reader != nullptr)
      names = reader->GetFileNames(7, CPatchInstallCommon::GetUpdateOSNameFromID(osId, false),
                                   FullVersion(_SPVersion(0)), true);
    EXPECT_FALSE(names.empty());
    return names;
  }
  // The OS's media folder of the download center, from the server's root.
  std::string CenterPath(int osId) {
    return kit.CenterFolder(2, osId).substr(kit.serverRoot.size());
  }

  // Publishes seed files and files for an OS on the download center
  // (content = name).
  // What the download center publishes as the seed file seed: a
  // description's companion is the checksum text of the description.
  static std::string SeedContent(const std::string& seed) {
    const std::string suffix = ".description";
    if (seed.size() > suffix.size() &&
        seed.compare(seed.size() - suffix.size(), suffix.size(), suffix) == 0)
      return WinChecksum(SeedContent(seed.substr(0, seed.size() - suffix.size())));
    return "seed " + seed;
  }

  void Publish(int osId, const std::vector<std::string>& names) {
    const std::string center = kit.CenterFolder(2, osId);
    for (const std::string& seed : SeedNames(osId))
      kwtest::WriteTextFile(center + "/" + seed, SeedContent(seed));
    for (const std::string& name : names) {
      kwtest::WriteTextFile(center + "/" + name, name);
      builder.files[osId].push_back(FileEntry(
          name, CPatchInstallCommon::IsUnix(osId) ? UnixChecksum(name) : WinChecksum(name), osId));
    }
    roots[osId] = server + center.substr(kit.serverRoot.size());
  }

  // One packages engine for the sides added to the kit, and the orchestrator.
  KitRetrieval& Build() {
    kit.policy.PopulateSourceRoots(roots);
    const std::string local = KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true);
    const std::string center =
        KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false);
    IComponentsRetrieval::fillInFolderStructParams(kit.folders.downloadCenter, kit.version, center,
                                                   server, "/");
    IComponentsRetrieval::fillInFolderStructParams(kit.folders.currentLocalCache, kit.version,
                                                   local, kit.cacheRoot, "/");
    IComponentsRetrieval::fillInFolderStructParams(kit.folders.latestSPLocalCache, kit.previous,
                                                   local, kit.cacheRoot, "/");
    IComponentsRetrieval::fillInFolderStructParams(kit.folders.previousMRLocalCache, kit.previousMR,
                                                   local, kit.cacheRoot, "/");
    tComponentsParams params(kit.job, kit.events, builder, kit.checkPool, kit.getPool, kit.version,
                             kit.sides, kit.folders, kit.data, kit.policy);
    int status = 0;
    auto engine = std::make_shared<CPackagesRetrieval>(params, status);
    EXPECT_EQ(0, status);
    orchestrator.reset(new KitRetrieval(kit, *data, status));
    orchestrator->Add(kPatchTypePackages, kit.version, engine);
    return *orchestrator;
  }

  EngineKit kit;
  std::string server;
  std::unique_ptr<kwtest::NginxCenter> nginx;
  std::unique_ptr<CPatchDataManagerClient> data;
  PerOSBuilder builder;
  std::map<int, std::string> roots;
  std::unique_ptr<KitRetrieval> orchestrator;
  tRetrievalEntryMap packages, cuPacks, updates;
};

}  // namespace

// One OS whose file list cannot be computed fails alone: the other OS of the
// level is still checked and fetched.
TEST(SoftwareRetrievalPhases, AFailedSideFailsAloneAndTheOtherSideIsFetched) {
  LevelRun level(901);
  level.Publish(kWindows, {"w1.dll"});
  level.Publish(kLinux, {"l1.so", "l2.so"});
  level.builder.failing[kWindows] = 0x440001D8;
  level.kit.AddSide(kWindows);
  level.kit.AddSide(kLinux);
  KitRetrieval& retrieval = level.Build();

  ASSERT_EQ(0, retrieval.calculatePendingIncrementalFiles(kPatchTypePackages, level.packages));
  const tRetrievalSide win(kWindows, level.kit.version), lin(kLinux, level.kit.version);
  EXPECT_EQ(0x440001D8, level.packages[win].m_status);
  EXPECT_EQ(0, level.packages[lin].m_status);
  EXPECT_EQ(2u, level.packages[lin].m_pendingPositions.size());

  ASSERT_EQ(0, retrieval.getIncrementalFile(kPatchTypePackages, level.packages, level.packages,
                                            level.cuPacks));
  EXPECT_EQ(0, level.packages[lin].m_status);
  EXPECT_EQ(2u, level.packages[lin].m_retrievedCount);
  EXPECT_EQ(2u, retrieval.GetNumFilesDownloaded());
  const std::string local = level.kit.LocalFolder(level.kit.version, 2, kLinux);
  EXPECT_EQ("l1.so", kwtest::ReadTextFile(local + "/l1.so"));
  EXPECT_EQ("l2.so", kwtest::ReadTextFile(local + "/l2.so"));
  const std::string windows = level.kit.LocalFolder(level.kit.version, 2, kWindows);
  EXPECT_FALSE(kwtest::PathExists(windows + "/w1.dll"));
}

// A quit while a file is being fetched slowly: the get waits for its tasks,
// records the interruption (0x44000061, job status 4) and reports the stop.
TEST(SoftwareRetrievalPhases, QuitDuringAThrottledGetStopsTheLevel) {
  kwtest::ScriptedServer server;
  LevelRun level(902, server.Server());
  server.Set("/media/slow.bin", {kwtest::ScriptedServer::kThrottle, "slow-body", 1500});
  server.Set("/media/fast.bin", {kwtest::ScriptedServer::kServe, "fast"});
  for (const std::string& seed : level.SeedNames(kWindows))
    server.Set(level.CenterPath(kWindows) + "/" + seed,
               {kwtest::ScriptedServer::kServe, LevelRun::SeedContent(seed)});
  level.builder.files[kWindows] = {FileEntry("slow.bin", WinChecksum("slow-body"), kWindows),
                                   FileEntry("fast.bin", WinChecksum("fast"), kWindows)};
  level.roots[kWindows] = server.Server() + "/media";
  level.kit.AddSide(kWindows);
  KitRetrieval& retrieval = level.Build();
  ASSERT_EQ(0, retrieval.calculatePendingIncrementalFiles(kPatchTypePackages, level.packages));

  std::thread quitter([&] {
    for (int i = 0; i < 500 && server.Requests("/media/slow.bin") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    level.kit.job.quit = true;
  });
  const int rc = retrieval.getIncrementalFile(kPatchTypePackages, level.packages, level.packages,
                                              level.cuPacks);
  quitter.join();
  EXPECT_EQ(kSwErrJobStopped, rc);
  KWJobStatus status;
  EXPECT_EQ(0x44000061, level.kit.events.Recorded(nullptr, &status));
  EXPECT_EQ(4, static_cast<int>(status));
}

// Free space reported below the floor: the side's fetches stop with
// 0x8000001D and the job error "not enough disk space" (0x44000012).
TEST(SoftwareRetrievalPhases, AFullCacheFailsTheSideWithTheDiskSpaceEvent) {
  LevelRun level(903);
  level.Publish(kWindows, {"a.dll", "b.dll"});
  level.kit.AddSide(kWindows);
  KitRetrieval& retrieval = level.Build();
  ASSERT_EQ(0, retrieval.calculatePendingIncrementalFiles(kPatchTypePackages, level.packages));
  kwfreespace::SetOverrideKB(100000);  // below the 102,400 KB floor
  const int rc = retrieval.getIncrementalFile(kPatchTypePackages, level.packages, level.packages,
                                              level.cuPacks);
  kwfreespace::SetOverrideKB(-1);
  EXPECT_EQ(0, rc);
  const tRetrievalSide side(kWindows, level.kit.version);
  EXPECT_EQ(kSwErrCacheFull, level.packages[side].m_status);
  EXPECT_EQ(0x44000012, level.kit.events.Recorded());
  EXPECT_EQ(0u, level.packages[side].m_retrievedCount);
  EXPECT_EQ(0u, retrieval.GetNumFilesDownloaded());
}

// The free space of the cache is measured in the root the level holds: with
// the cache renamed away once lent and nothing at its name, the level is
// checked and fetched into the held root, and a full disk there still fails
// the side with the disk-space event.
TEST(SoftwareRetrievalPhases, TheFreeSpaceIsMeasuredInTheRootTheLevelHolds) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "room enough");
    LevelRun level(912);
    level.Publish(kLinux, {"l1.so"});
    level.kit.AddSide(kLinux);
    KitRetrieval& retrieval = level.Build();
    const std::string moved = level.kit.cacheRoot + ".moved";
    const std::string below =
        level.kit.LocalFolder(level.kit.version, 2, kLinux).substr(level.kit.cacheRoot.size());
    ASSERT_EQ(0, ::rename(level.kit.cacheRoot.c_str(), moved.c_str()));
    ASSERT_EQ(0, retrieval.calculatePendingIncrementalFiles(kPatchTypePackages, level.packages));
    if (full) kwfreespace::SetOverrideKB(100000);  // below the 102,400 KB floor
    const int rc = retrieval.getIncrementalFile(kPatchTypePackages, level.packages, level.packages,
                                                level.cuPacks);
    kwfreespace::SetOverrideKB(-1);
    EXPECT_EQ(0, rc);
    const tRetrievalSide side(kLinux, level.kit.version);
    EXPECT_EQ(full ? kSwErrCacheFull : 0, level.packages[side].m_status);
    EXPECT_EQ(full ? "" : "l1.so", kwtest::ReadTextFile(moved + below + "/l1.so"));
    EXPECT_FALSE(kwtest::PathExists(level.kit.cacheRoot));
  }
}

// A quit that arrives as the pack kind's get starts: the side's pack is not
// fetched, and the older pack folder it would replace stays. Without the quit
// the pack comes and the older folder goes.
TEST(SoftwareRetrievalPhases, AQuitAtThePackGetKeepsTheOlderPack) {
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "no quit");
    EngineKit kit(908);
    kit.version = Level(20, 512, 5);
    kit.Start();
    kit.AddSide(kWindows, {1});
    WritePackFixture(kit, kWindows, "pack payload", false);
    kit.policy.PopulateSourceRoots({{kWindows, kit.CenterFolder(2, kWindows)}});
    const std::string packs = kit.LocalFolder(kit.version, 6, kWindows);
    ASSERT_TRUE(kwtest::WriteTextFile(packs + "/CU3/old.dll", "older pack"));
    int status = 0;
    std::shared_ptr<IComponentsRetrieval> engine(
        kit.Make<CCumulativePackDownloadClient>(status).release());
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, engine->RetrieveSeedFiles(*kit.media, "", ""));
    CPatchDataManagerClient data(kit.events);
    data.SetSWCacheRoot(kit.cacheRoot);
    data.HoldSWCacheRoot(*kit.heldCache);
    KitRetrieval retrieval(kit, data, status);
    retrieval.Add(kPatchTypeCUPacks, kit.version, engine);
    tRetrievalEntryMap packages, cuPacks;
    ASSERT_EQ(0, retrieval.calculatePendingIncrementalFiles(kPatchTypeCUPacks, cuPacks));
    const tRetrievalSide side = *kit.sides.begin();
    ASSERT_EQ(1u, cuPacks[side].m_pendingPositions.size());

    kit.job.quit = quit;
    const int rc = retrieval.getIncrementalFile(kPatchTypeCUPacks, cuPacks, packages, cuPacks);
    const std::string fetched = kit.LocalFolder(kit.version, 9, kWindows) + "/bin/a.dll";
    if (quit) {
      EXPECT_EQ(kSwErrJobStopped, rc);
      EXPECT_EQ("older pack", kwtest::ReadTextFile(packs + "/CU3/old.dll"));
      EXPECT_FALSE(kwtest::PathExists(fetched));
    } else {
      // (The side then wants the update installer, which this center lacks.)
      EXPECT_EQ(1u, cuPacks[side].m_retrievedCount);
      EXPECT_EQ("pack payload", kwtest::ReadTextFile(fetched));
      EXPECT_FALSE(kwtest::PathExists(packs + "/CU3"));
    }
  }
}

// Two Windows sides of a level list the same file; the side that checks it
// second leaves it to the first side's fetch. When the download center does
// not have it, both sides fail; when it has it, both succeed.
TEST(SoftwareRetrievalPhases, ASharedFileDecidesEverySideThatListsIt) {
  for (bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "missing");
    LevelRun level(published ? 910 : 909);
    level.Publish(1, {"own32.dll"});
    level.Publish(kWindows, {"own64.dll"});
    const std::string center = level.kit.CenterFolder(2, kWindows);
    if (published) kwtest::WriteTextFile(center + "/shared.dll", "shared");
    for (int os : {1, kWindows})
      level.builder.files[os].push_back(FileEntry("shared.dll", WinChecksum("shared"), os));
    level.kit.AddSide(1);
    level.kit.AddSide(kWindows);
    KitRetrieval& retrieval = level.Build();
    ASSERT_EQ(0, retrieval.calculatePendingIncrementalFiles(kPatchTypePackages, level.packages));
    const tRetrievalSide win32(1, level.kit.version), win64(kWindows, level.kit.version);
    // The shared file is pending for one side only.
    size_t listing = 0;
    for (const auto& side : {win32, win64})
      for (const uint32_t position : level.packages[side].m_pendingPositions)
        if (level.packages[side].m_allFiles.at(position).getRelativePath() == "shared.dll")
          ++listing;
    ASSERT_EQ(1u, listing);

    retrieval.getIncrementalFile(kPatchTypePackages, level.packages, level.packages, level.cuPacks);
    for (const auto& side : {win32, win64}) {
      SCOPED_TRACE(side.osId);
      if (published)
        EXPECT_EQ(0, level.packages[side].m_status);
      else
        EXPECT_NE(0, level.packages[side].m_status);
    }
    const std::string local = level.kit.LocalFolder(level.kit.version, 2, kWindows);
    EXPECT_EQ(published, kwtest::PathExists(local + "/shared.dll"));
  }
}

// An unreachable download center: 0x44000205 naming it, and nothing else is
// started.
TEST(SoftwareRetrievalPhases, AnUnreachableDownloadCenterEndsInitialize) {
  LevelRun level(904);
  const std::string port = std::to_string(level.nginx->HttpPort());
  KitRetrieval& retrieval = level.Build();
  level.nginx.reset();  // the download center goes away
  EXPECT_NE(0, retrieval.Initialize());
  EXPECT_EQ(0, retrieval.parseCalls);
  EXPECT_EQ(0, retrieval.membersCalls);
  tErrorDetailsQueue details;
  EXPECT_EQ(0x44000205, level.kit.events.Recorded(&details));
  ASSERT_FALSE(details.empty());
  EXPECT_NE(std::string::npos, details.front().textValue.find(port)) << details.front().textValue;
}

// ---------------------------------------------------------------------------
// Cache housekeeping

namespace {

std::set<int> QueuedCUs(const CSoftwareRetrieval& retrieval) {
  std::set<int> out;
  for (const auto& side : retrieval.GetSidesToRemove()) out.insert(side.first.version.Get(8));
  return out;
}

std::set<std::string> QueuedFolderNames(const CSoftwareRetrieval& retrieval) {
  std::set<std::string> out;
  for (const std::string& folder : retrieval.GetFoldersToDelete())
    out.insert(folder.substr(folder.rfind('/') + 1));
  return out;
}

}  // namespace

// CU folders 3, 5 and 8 in the cache, the level's CU 0, 5 or 6, caller type 3
// (and 1, which queues nothing): the closest lower CU and what is queued.
TEST(SoftwareRetrievalHousekeeping, ExistingCUFoldersTable) {
  struct Case {
    int cu;
    int callerType;
    int closestLower;  // -1: none
    std::set<int> queued;
    bool rootUpdatesQueued;
  } cases[] = {
      {6, 3, 5, {3, 5, 8}, true}, {5, 3, 3, {3, 8}, true}, {0, 3, -1, {3, 5}, true},
      {6, 1, 5, {}, false},       {0, 1, -1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cu " + std::to_string(c.cu) + ", caller type " + std::to_string(c.callerType));
    EngineKit kit(905);
    kit.Start();
    kit.policy = CPolicyProvider({}, {}, kDownloadTypeDownload, FullVersion(), "",
                                 tThreadPoolParams(), tThreadPoolParams(), true, c.callerType);
    CPatchDataManagerClient data(kit.events);
    data.HoldSWCacheRoot(*kit.heldCache);
    int status = 0;
    KitRetrieval retrieval(kit, data, status);
    FullVersion level = kit.version;
    level.Set(8, c.cu);
    const std::string root = kit.LocalFolder(level, 6, kWindows);
    ASSERT_FALSE(root.empty());
    for (const char* folder : {"CU3", "CU5", "CU8", "Updates", "CU0x", "Other"})
      ASSERT_TRUE(patchtest::MakeDirs(root + "/" + folder));
    ASSERT_EQ(0, retrieval.processExistingCUs(kWindows, level));
    EXPECT_EQ(c.closestLower < 0 ? 0 : c.closestLower, retrieval.GetClosestLowerCU().Get(8));
    EXPECT_EQ(c.queued, QueuedCUs(retrieval));
    std::set<std::string> folders;
    for (int n : c.queued) folders.insert("CU" + std::to_string(n));
    if (c.rootUpdatesQueued) folders.insert("Updates");
    EXPECT_EQ(folders, QueuedFolderNames(retrieval));
  }
}

namespace {

// A started kit whose policy lets a successful level delete what it queued
// (caller type 3), the data manager of its retrievals, the kit's level at
// CU 6 and that level's folder of CU packs for Windows.
struct HousekeepingKit {
  explicit HousekeepingKit(uint64_t jobId) : kit(jobId), data(kit.events) {
    data.HoldSWCacheRoot(*kit.heldCache);  // lent, as the job lends it
    kit.Start();
    kit.policy = CPolicyProvider({}, {}, kDownloadTypeDownload, FullVersion(), "",
                                 tThreadPoolParams(), tThreadPoolParams(), true, 3);
    level = kit.version;
    level.Set(8, 6);
    root = kit.LocalFolder(level, 6, kWindows);
  }

  EngineKit kit;
  CPatchDataManagerClient data;
  FullVersion level;
  std::string root;
};

}  // namespace

// Queued folders go only when the level succeeded.
TEST(SoftwareRetrievalHousekeeping, QueuedFoldersAreDeletedOnlyAfterASuccessfulLevel) {
  for (bool succeeded : {false, true}) {
    HousekeepingKit h(906);
    const std::string root = h.root;
    ASSERT_TRUE(patchtest::MakeDirs(root + "/CU5"));
    {
      int status = 0;
      KitRetrieval retrieval(h.kit, h.data, status);
      ASSERT_EQ(0, retrieval.processExistingCUs(kWindows, h.level));
      ASSERT_EQ(1u, retrieval.GetFoldersToDelete().size());
      retrieval.SetLevelSucceeded(succeeded);
    }
    EXPECT_EQ(!succeeded, CPatchInstallCommon::IsFolderExisted(root + "/CU5")) << succeeded;
  }
}

// The queued folders go from below the root the job lent, not from the
// folder at its name: the cache root renamed away once the level queued
// them, and a folder of the same name made at the root's name, the queued
// folder goes from the renamed root and the one at the name stays.
TEST(SoftwareRetrievalHousekeeping, QueuedFoldersGoFromTheLentRootNotTheFolderAtItsName) {
  HousekeepingKit h(909);
  const std::string moved = h.kit.cacheRoot + ".moved";
  const std::string below = h.root.substr(h.kit.cacheRoot.size());
  ASSERT_TRUE(patchtest::MakeDirs(h.root + "/CU5"));
  {
    int status = 0;
    KitRetrieval retrieval(h.kit, h.data, status);
    ASSERT_EQ(0, retrieval.processExistingCUs(kWindows, h.level));
    ASSERT_EQ(1u, retrieval.GetFoldersToDelete().size());
    ASSERT_EQ(0, ::rename(h.kit.cacheRoot.c_str(), moved.c_str()));
    ASSERT_TRUE(patchtest::MakeDirs(h.root + "/CU5"));
    retrieval.SetLevelSucceeded(true);
  }
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(moved + below + "/CU5"));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(moved + below));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(h.root + "/CU5"));
}

// The root "Updates" folder is looked at where it goes, in the lent root:
// the cache renamed away once lent, and a copy without that folder put at
// its name, it is still queued with the older packs and goes from the lent
// root; the copy at the name keeps what it has.
TEST(SoftwareRetrievalHousekeeping, TheUpdatesFolderIsLookedAtInTheLentRoot) {
  HousekeepingKit h(910);
  const std::string moved = h.kit.cacheRoot + ".moved";
  const std::string below = h.root.substr(h.kit.cacheRoot.size());
  for (const char* folder : {"/CU3", "/CU5", "/Updates"})
    ASSERT_TRUE(patchtest::MakeDirs(h.root + folder));
  ASSERT_EQ(0, ::rename(h.kit.cacheRoot.c_str(), moved.c_str()));
  for (const char* folder : {"/CU3", "/CU5"}) ASSERT_TRUE(patchtest::MakeDirs(h.root + folder));
  {
    int status = 0;
    KitRetrieval retrieval(h.kit, h.data, status);
    ASSERT_EQ(0, retrieval.processExistingCUs(kWindows, h.level));
    EXPECT_EQ(
        1, static_cast<int>(std::count(retrieval.GetFoldersToDelete().begin(),
                                       retrieval.GetFoldersToDelete().end(), h.root + "/Updates")));
    retrieval.SetLevelSucceeded(true);
  }
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(moved + below + "/Updates"));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(h.root + "/CU3"));
}

// Each older pack's folder is looked at where it goes, in the lent root: the
// cache renamed away once lent and an empty copy put at its name, the older
// packs are still queued and go from the lent root.
TEST(SoftwareRetrievalHousekeeping, EachPackFolderIsLookedAtInTheLentRoot) {
  HousekeepingKit h(911);
  const std::string moved = h.kit.cacheRoot + ".moved";
  const std::string below = h.root.substr(h.kit.cacheRoot.size());
  for (const char* folder : {"/CU3", "/CU5"}) ASSERT_TRUE(patchtest::MakeDirs(h.root + folder));
  ASSERT_EQ(0, ::rename(h.kit.cacheRoot.c_str(), moved.c_str()));
  ASSERT_TRUE(patchtest::MakeDirs(h.root));
  {
    int status = 0;
    KitRetrieval retrieval(h.kit, h.data, status);
    ASSERT_EQ(0, retrieval.processExistingCUs(kWindows, h.level));
    EXPECT_EQ((std::set<std::string>{"CU3", "CU5"}), QueuedFolderNames(retrieval));
    retrieval.SetLevelSucceeded(true);
  }
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(moved + below + "/CU3"));
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(moved + below + "/CU5"));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(h.root));
}

// The folder of CU packs is a link to a folder holding older packs, planted
// before the level looks at the cache or swapped in after it queued its
// folders; after a successful level (caller type 3). A link leading out of
// the cache root: the packs behind it are all still there, the link too, and
// the refusal names the link. A link staying inside: it is followed, and the
// packs queued go from behind it; the link stays.
TEST(SoftwareRetrievalHousekeeping, ALinkWhereThePacksAreIsFollowedOnlyInsideTheCache) {
  for (const bool inside : {false, true}) {
    for (const bool swappedLater : {false, true}) {
      SCOPED_TRACE(std::string(inside ? "inside, " : "leading out, ") +
                   (swappedLater ? "swapped in after the queueing" : "planted before"));
      HousekeepingKit h(908);
      std::string root = h.root;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      const std::string target =
          inside ? h.kit.cacheRoot + "/elsewhere" : h.kit.host.Sub("outside");
      for (const char* file : {"CU3/kept.txt", "CU5/kept.txt", "Updates/kept.txt"})
        ASSERT_TRUE(kwtest::WriteTextFile(target + "/" + file, file));
      const std::vector<std::string> before = kwtest::FilesBelow(target);
      auto plant = [&]() {
        kwtest::RemoveTree(root);
        ASSERT_EQ(0, symlink(target.c_str(), root.c_str()));
      };
      if (swappedLater) {
        for (const char* cu : {"CU3", "CU5", "Updates"})
          ASSERT_TRUE(patchtest::MakeDirs(root + "/" + cu));
      } else {
        ASSERT_TRUE(patchtest::MakeDirs(root.substr(0, root.rfind('/'))));
        plant();
      }
      {
        int status = 0;
        KitRetrieval retrieval(h.kit, h.data, status);
        retrieval.processExistingCUs(kWindows, h.level);
        EXPECT_EQ(swappedLater || inside ? 3u : 0u, retrieval.GetFoldersToDelete().size());
        if (swappedLater) plant();
        retrieval.SetLevelSucceeded(true);
      }
      EXPECT_EQ(inside ? std::vector<std::string>{} : before, kwtest::FilesBelow(target));
      struct stat st;
      ASSERT_EQ(0, lstat(root.c_str(), &st));
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      const int refusals = patchtest::CountLogLines("Refusing link [" + root + "] to [" + target +
                                                    "]: it leads out of [" + h.kit.cacheRoot + "]");
      if (inside)
        EXPECT_EQ(0, refusals);
      else
        EXPECT_GE(refusals, 1);
    }
  }
}

// Older service-pack folders: the newest one below the candidate is found;
// with the Mainhost's service pack unknown nothing is queued, whatever the
// caller type.
TEST(SoftwareRetrievalHousekeeping, PreviousServicePackFoundAndNothingPrunedWhileMainhostUnknown) {
  HousekeepingKit h(907);
  int status = 0;
  KitRetrieval retrieval(h.kit, h.data, status);
  for (const char* folder : {"SP20_500_R0", "SP23_800_R0", "SP21_600_R0", "notSP"})
    ASSERT_TRUE(patchtest::MakeDirs(retrieval.MediaRoot() + "/" + folder));
  FullVersion candidate = retrievaltest::Level(22, 700);
  FullVersion previous;
  ASSERT_TRUE(retrieval.getLatestServicePackDownloaded(candidate, previous));
  EXPECT_EQ(21, previous.Get(2));
  EXPECT_EQ(600, previous.Get(5));
  EXPECT_TRUE(retrieval.GetFoldersToDelete().empty());
  EXPECT_TRUE(retrieval.GetSidesToRemove().empty());

  FullVersion untouched = candidate;
  KitRetrieval empty(h.kit, h.data, status);
  EXPECT_FALSE(empty.getLatestServicePackDownloaded(retrievaltest::Level(19, 100), untouched));
  EXPECT_EQ(untouched.Get(2), 22);
}
