// Get phase of the retrieval engine, through the packages kind: fetched files
// are checked against the published checksum, failures fail the side and are
// reported once, copy jobs tolerate only a missing source, the free-space
// floor holds, every listed file is fetched once however the fetches end, and
// the wait for a media access gives up at its limit.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "nPatchDownload/CPackagesRetrieval.h"
#include "RetrievalTestKit.h"
#include "platform/KwClock.h"
#include "support/DownloadCenter.h"

using namespace retrievaltest;

namespace {

constexpr int kWindows = 3;

struct GetRun {
  SideLists lists;
  tRetrievalEntryMap packages;
  tRetrievalEntryMap packs;
  int result = 0;
};

// Runs the get phase of the kit's only side over the given pending records.
void RunGet(CComponentsRetrieval& engine, EngineKit& kit,
            const std::vector<UpdatePatches::BinaryV11>& pending, GetRun& run, bool copy = false) {
  SetPending(run.lists.entry, pending);
  run.result = GetPhase(engine, *kit.sides.begin(), kit.data.baseFolder, run.lists, run.packages,
                        run.packs, copy);
}

UpdatePatches::BinaryV11 Pending(const std::string& path, const std::string& checksum,
                                 int osId = kWindows) {
  UpdatePatches::BinaryV11 file;
  file.setRelativePath(path);
  file.setOsIdText(std::to_string(osId));
  file.setChecksum(checksum);
  return file;
}

// Starts the kit with one Windows side whose files come from its folder at
// the download center; that folder.
std::string StartWithAWindowsSide(EngineKit& kit) {
  kit.Start();
  kit.AddSide(kWindows);
  const std::string source = kit.CenterFolder(2, kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, source}});
  return source;
}

}  // namespace

TEST(RetrievalGet, FetchedFilesMustMatchThePublishedChecksum) {
  EngineKit kit;
  const std::string source = StartWithAWindowsSide(kit);
  kwtest::WriteTextFile(source + "/good.dll", "good content");
  kwtest::WriteTextFile(source + "/tampered.dll", "tampered content");
  kwtest::WriteTextFile(source + "/unlisted.dll", "no checksum published");
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  GetRun run;
  RunGet(*engine, kit,
         {Pending("good.dll", WinChecksum("good content")),
          Pending("tampered.dll", WinChecksum("original content")), Pending("unlisted.dll", "0")},
         run);
  ASSERT_EQ(0, run.result);
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  EXPECT_EQ("good content", kwtest::ReadTextFile(local + "/good.dll"));
  EXPECT_FALSE(kwtest::PathExists(local + "/tampered.dll"));
  EXPECT_EQ(static_cast<int>(0x80000026), run.lists.entry.m_status);
  EXPECT_EQ(0x44000046, kit.events.Recorded());
}

// A file that cannot be fetched fails the side; the job error names the first
// failure only, and later files of the failed side are skipped.
TEST(RetrievalGet, AFailedFetchFailsTheSideAndIsReportedOnce) {
  EngineKit kit;
  const std::string source = StartWithAWindowsSide(kit);
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  GetRun run;
  RunGet(*engine, kit,
         {Pending("gone1.dll", WinChecksum("x")), Pending("gone2.dll", WinChecksum("y"))}, run);
  EXPECT_NE(0, run.lists.entry.m_status);
  tErrorDetailsQueue details;
  EXPECT_EQ(0x44000046, kit.events.Recorded(&details));
  ASSERT_EQ(2u, details.size());
  EXPECT_NE(std::string::npos, details.front().textValue.find("gone"));
  EXPECT_EQ(0u, run.lists.fileCount);
  EXPECT_EQ(0u, run.lists.entry.m_retrievedCount);
}

// A copy job counts a missing source as done, apart from the files obtained.
TEST(RetrievalGet, CopyJobToleratesOnlyAMissingSource) {
  EngineKit kit(11, kDownloadTypeCopy);
  const std::string media = kit.host.Sub("copy-source");
  kit.Start(media);
  kit.AddSide(kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, media}});
  kwtest::WriteTextFile(media + "/here.dll", "present");
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  GetRun run;
  RunGet(*engine, kit,
         {Pending("here.dll", WinChecksum("present")), Pending("absent.dll", WinChecksum("z"))},
         run, true);
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(0, run.lists.entry.m_status);
  EXPECT_EQ(2u, run.lists.entry.m_retrievedCount);
  EXPECT_EQ(1u, run.lists.fileCount);
  EXPECT_EQ(7u, run.lists.byteCount);
  EXPECT_EQ(1u, engine->GetToleratedFileCount());
  EXPECT_EQ(0, kit.events.Recorded());
}

TEST(RetrievalGet, FreeSpaceFloorAfterAFetch) {
  const std::string content(20 * 1024, 'q');  // 20 KB
  struct Row {
    uint64_t freeKB;
    bool counted;
  };
  uint64_t jobId = 400;
  for (const Row& row : {Row{102400 + 20, true}, Row{102400 + 19, false}}) {
    SCOPED_TRACE(row.freeKB);
    EngineKit kit(++jobId);
    const std::string source = StartWithAWindowsSide(kit);
    kwtest::WriteTextFile(source + "/big.bin", content);
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    GetRun run;
    run.lists.freeKB = row.freeKB;
    RunGet(*engine, kit, {Pending("big.bin", WinChecksum(content))}, run);
    EXPECT_EQ(row.counted ? 1u : 0u, run.lists.fileCount);
    EXPECT_EQ(row.counted ? 0 : static_cast<int>(0x8000001D), run.lists.entry.m_status);
    EXPECT_EQ(row.counted ? 0 : 0x44000012, kit.events.Recorded());
    // A file that would take the cache below the floor is stopped before it
    // is written: nothing of it lies in the cache.
    const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
    EXPECT_EQ(row.counted ? content : std::string(), kwtest::ReadTextFile(local + "/big.bin"));
    EXPECT_EQ(row.counted ? std::set<std::string>{"big.bin"} : std::set<std::string>{},
              kwtest::FolderNames(local));
  }
}

// A damaged fetch replaces nothing: the older copy in the cache is still
// there byte for byte, nothing lies beside it, and the side fails with the
// checksum code and the fetch event.
TEST(RetrievalGet, ADamagedFetchLeavesTheOlderCopyWhole) {
  EngineKit kit(450);
  const std::string source = StartWithAWindowsSide(kit);
  kwtest::WriteTextFile(source + "/lib.dll", "new content, damaged on the way");
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  const std::string older = "older content of lib.dll";
  kwtest::WriteTextFile(local + "/lib.dll", older);
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  GetRun run;
  RunGet(*engine, kit, {Pending("lib.dll", WinChecksum("new content"))}, run);
  EXPECT_EQ(older, kwtest::ReadTextFile(local + "/lib.dll"));
  EXPECT_EQ(std::set<std::string>{"lib.dll"}, kwtest::FolderNames(local));
  EXPECT_EQ(static_cast<int>(0x80000026), run.lists.entry.m_status);
  EXPECT_EQ(0x44000046, kit.events.Recorded());
  EXPECT_EQ(0u, run.lists.fileCount);
}

TEST(RetrievalGet, QuitStopsTheDispatch) {
  EngineKit kit(500);
  kit.Start();
  kit.AddSide(kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, kit.CenterFolder(2, kWindows)}});
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  kit.job.quit = true;
  GetRun run;
  RunGet(*engine, kit, {Pending("a", WinChecksum("a"))}, run);
  EXPECT_EQ(static_cast<int>(0x8000001A), run.result);
  EXPECT_EQ(0x44000061, kit.events.Recorded());
}

// A pending position past the side's list names no file: the side fails with
// the code of an invalid input, and nothing is read past the list. The
// position just past the end (the list's size) is one of them.
TEST(RetrievalGet, APendingPositionOutsideTheListFailsTheSide) {
  for (const uint32_t position : {1u, 7u}) {
    SCOPED_TRACE(position);
    EngineKit kit(501);
    const std::string source = StartWithAWindowsSide(kit);
    kwtest::WriteTextFile(source + "/a.dll", "a");
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    ASSERT_EQ(0, status);
    GetRun run;
    SetPending(run.lists.entry, {Pending("a.dll", WinChecksum("a"))});
    run.lists.entry.m_pendingPositions.push_back(position);
    run.result = GetPhase(*engine, *kit.sides.begin(), kit.data.baseFolder, run.lists, run.packages,
                          run.packs);
    EXPECT_EQ(static_cast<int>(0x80000008), run.lists.entry.m_status);
    EXPECT_EQ(1, patchtest::CountLogLines("Pending file [" + std::to_string(position) +
                                          "] is not in the list of [1] files"));
  }
}

// A pending file whose paths cannot be built (its name leaves the local
// folder) is not fetched and fails the side with the refusal's code, and the
// phase goes on to the files after it; nothing is written where the name
// leads.
TEST(RetrievalGet, AFileWhosePathsCannotBeBuiltFailsTheSide) {
  EngineKit kit(502);
  const std::string source = StartWithAWindowsSide(kit);
  kwtest::WriteTextFile(source + "/a.dll", "a");
  kwtest::WriteTextFile(source + "/b.dll", "b");
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  GetRun run;
  RunGet(*engine, kit,
         {Pending("a.dll", WinChecksum("a")), Pending("../up.dll", WinChecksum("up")),
          Pending("b.dll", WinChecksum("b"))},
         run);
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(static_cast<int>(0x80000027), run.lists.entry.m_status);
  EXPECT_EQ(1, patchtest::CountLogLines("Cannot build the paths to get file [../up.dll], error [" +
                                        std::to_string(static_cast<int>(0x80000027)) + "]"));
  // The file after the refused one is still handed to a task.
  EXPECT_EQ(1, patchtest::CountLogLines("to get file [b.dll]"));
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  EXPECT_FALSE(kwtest::PathExists(local + "/../up.dll"));
}

// The get phase's start before anything is handed out: an empty list asks
// nothing of the pool, and a pool that was never started fails the phase.
TEST(RetrievalGet, ThePhaseNeedsAStartedPoolOnlyForFilesToGet) {
  struct Row {
    const char* what;
    std::vector<uint32_t> pending;
    int expected;
    const char* line;
  };
  const Row rows[] = {
      {"nothing to get", {}, 0, "Input files list is empty, no need to do anything."},
      {"a file to get",
       {0},
       static_cast<int>(0x80000015),
       "Input thread pool is not initialized.."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit(503);
    kit.AddSide(kWindows);
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    ASSERT_EQ(0, status);
    SideLists lists;
    SetPending(lists.entry, {Pending("a.dll", WinChecksum("a"))});
    tRetrievalEntryMap none;
    EXPECT_EQ(row.expected,
              engine->startGetTaskUsingTP(
                  kWindows, kit.serverRoot, kit.cacheRoot, kit.data.baseFolder, lists.freeSpace,
                  lists.entry.m_status, row.pending, lists.entry.m_allFiles, lists.files,
                  lists.bytes, lists.retrieved, none, none, false));
    EXPECT_EQ(0, lists.entry.m_status);
    EXPECT_EQ(1, patchtest::CountLogLines(row.line));
  }
}

// Large and small files mixed, so that the media accesses come back in another
// order than they were lent: each listed file is asked of the download center
// once, arrives whole, and is counted once; every media access is
// back in the pool at the end.
TEST(RetrievalGet, EveryListedFileIsFetchedOnceWhenFetchesEndOutOfOrder) {
  EngineKit kit(811);
  kwtest::NginxCenter nginx(kit.host.Sub("nginx"), kit.serverRoot);
  ASSERT_TRUE(nginx.Ok());
  kit.Start(nginx.HttpServer());
  kit.AddSide(kWindows);
  const std::string center = kit.CenterFolder(2, kWindows);
  const std::string centerPath = center.substr(kit.serverRoot.size());
  kit.policy.PopulateSourceRoots({{kWindows, nginx.HttpServer() + centerPath}});
  std::map<std::string, std::string> contents;
  std::vector<UpdatePatches::BinaryV11> pending;
  uint64_t bytes = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string name = (i % 3 == 0 ? "deep/f" : "f") + std::to_string(i) + ".dll";
    // Every seventh file takes long next to the others.
    std::string content = "file " + std::to_string(i) + " ";
    content += std::string(i % 7 == 0 ? (700 << 10) + i : i * 13, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(kwtest::WriteTextFile(center + "/" + name, content));
    pending.push_back(Pending(name, WinChecksum(content)));
    bytes += content.size();
    contents[name] = content;
  }
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  // Each file is one that another side left to this fetch, so that the
  // engine keeps its name once fetched.
  for (const auto& file : contents) engine->RecordSharedName(1, file.first);
  GetRun run;
  RunGet(*engine, kit, pending, run);
  ASSERT_EQ(0, run.result);
  EXPECT_EQ(0, run.lists.entry.m_status);
  EXPECT_EQ(contents.size(), run.lists.fileCount);
  EXPECT_EQ(bytes, run.lists.byteCount);
  const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
  for (const auto& file : contents)
    EXPECT_EQ(file.second, kwtest::ReadTextFile(local + "/" + file.first)) << file.first;
  std::map<std::string, int> asked;
  std::istringstream log(kwtest::SettledAccessLog(kit.host.Sub("nginx") + "/access.log"));
  for (std::string line; std::getline(log, line);) ++asked[line.substr(line.find(' ') + 1)];
  // Each file asked once and known as fetched, and as many counted retrieved
  // as were listed.
  EXPECT_EQ(contents.size(), run.lists.entry.m_retrievedCount);
  for (const auto& file : contents) {
    EXPECT_EQ(1, asked[centerPath + "/" + file.first]) << file.first;
    EXPECT_TRUE(engine->WasFetched(file.first)) << file.first;
  }
  EXPECT_EQ(5u, kit.getPool.FreeCount());
  EXPECT_EQ(0u, kit.getPool.LentCount());
}

// A list long enough to be handed out in batches of several files: every
// file is fetched and counted once; when the first file is not there, the
// side fails and the files after it in its batch are not fetched. Either
// way every media access is back in the pool at the end.
TEST(RetrievalGet, BatchesGiveEveryMediaAccessBack) {
  for (bool firstMissing : {false, true}) {
    SCOPED_TRACE(firstMissing);
    EngineKit kit(firstMissing ? 821 : 820);
    const std::string source = StartWithAWindowsSide(kit);
    std::vector<UpdatePatches::BinaryV11> pending;
    if (firstMissing) pending.push_back(Pending("missing.dll", WinChecksum("gone")));
    uint64_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".dll";
      const std::string content = "content of " + name;
      ASSERT_TRUE(kwtest::WriteTextFile(source + "/" + name, content));
      pending.push_back(Pending(name, WinChecksum(content)));
      bytes += content.size();
    }
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    ASSERT_EQ(0, status);
    // A batch that kept its media access would leave the dispatcher waiting
    // for one: the wait's limit (30 minutes) is made 18 s.
    const double scale = kwclock::Scale();
    if (firstMissing) kwclock::SetScale(0.01);
    GetRun run;
    RunGet(*engine, kit, pending, run);
    kwclock::SetScale(scale);
    EXPECT_NE(static_cast<int>(kPoolErrNoMediaAccess), run.result);
    EXPECT_EQ(5u, kit.getPool.FreeCount());
    EXPECT_EQ(0u, kit.getPool.LentCount());
    if (firstMissing) {
      EXPECT_NE(0, run.lists.entry.m_status);
      EXPECT_EQ(0x44000046, kit.events.Recorded());
      EXPECT_LT(run.lists.fileCount, 300u);
      continue;
    }
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(0, run.lists.entry.m_status);
    EXPECT_EQ(300u, run.lists.fileCount);
    EXPECT_EQ(bytes, run.lists.byteCount);
    const std::string local = kit.LocalFolder(kit.version, 2, kWindows);
    EXPECT_EQ("content of d5/f299.dll", kwtest::ReadTextFile(local + "/d5/f299.dll"));
  }
}

// Every media access is held elsewhere: the dispatcher says every 30 seconds
// (host time) that it waits, gives up after 30 minutes with the pool's code,
// and fetches nothing.
TEST(RetrievalGet, TheWaitForAMediaAccessGivesUpAtItsLimit) {
  EngineKit kit(812);
  const std::string source = StartWithAWindowsSide(kit);
  kwtest::WriteTextFile(source + "/a.dll", "a");
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  std::vector<MediaLease> held(5);
  for (MediaLease& media : held) ASSERT_EQ(0, kit.getPool.GetAvailableMediaAccess(media));
  const double scale = kwclock::Scale();
  kwclock::SetScale(0.001);  // 30 minutes become 1.8 s, 30 seconds 30 ms
  GetRun run;
  RunGet(*engine, kit, {Pending("a.dll", WinChecksum("a"))}, run);
  kwclock::SetScale(scale);
  for (MediaLease& media : held) EXPECT_EQ(0, media.GiveBack());
  EXPECT_EQ(static_cast<int>(kPoolErrNoMediaAccess), run.result);
  EXPECT_EQ(1, patchtest::CountLogLines(
                   "Failed to get available media access resource in [1800] seconds."));
  const int waits = patchtest::CountLogLines("Waiting for available media access resource for [");
  EXPECT_GE(waits, 2);  // not only once
  EXPECT_LE(waits, 60);
  EXPECT_FALSE(kwtest::PathExists(kit.LocalFolder(kit.version, 2, kWindows) + "/a.dll"));
  EXPECT_EQ(0u, run.lists.fileCount);
}
