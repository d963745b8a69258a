// Get phase of the retrieval engine, through the packages kind: fetched files
// are checked against the published checksum, failures fail the side and are
// reported once, copy jobs tolerate only a missing source, and the free-space
// floor holds.

#include <gtest/gtest.h>

#include "KwPatchesCommon/nPatchDownload/CPackagesRetrieval.h"
#include "RetrievalTestKit.h"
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
  run.lists.entry.m_pendingFiles = pending;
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

int RecordedEvent(EngineKit& kit, tErrorDetailsQueue* out = nullptr) {
  int id = 0;
  KWJobStatus status;
  tErrorDetailsQueue details;
  kit.events.GetErrorDetails(id, status, details);
  if (out) *out = details;
  return id;
}

}  // namespace

TEST(RetrievalGet, FetchedFilesMustMatchThePublishedChecksum) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string source = kit.CenterFolder(2, kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, source}});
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
  EXPECT_EQ(0x44000046, RecordedEvent(kit));
}

// A file that cannot be fetched fails the side; the job error names the first
// failure only, and later files of the failed side are skipped.
TEST(RetrievalGet, AFailedFetchFailsTheSideAndIsReportedOnce) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string source = kit.CenterFolder(2, kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, source}});
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  GetRun run;
  RunGet(*engine, kit,
         {Pending("gone1.dll", WinChecksum("x")), Pending("gone2.dll", WinChecksum("y"))}, run);
  EXPECT_NE(0, run.lists.entry.m_status);
  tErrorDetailsQueue details;
  EXPECT_EQ(0x44000046, RecordedEvent(kit, &details));
  ASSERT_EQ(2u, details.size());
  EXPECT_NE(std::string::npos, details.front().textValue.find("gone"));
  EXPECT_EQ(0u, run.lists.fileCount);
  EXPECT_TRUE(run.lists.entry.m_retrievedFiles.empty());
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
  EXPECT_EQ(2u, run.lists.entry.m_retrievedFiles.size());
  EXPECT_EQ(1u, run.lists.fileCount);
  EXPECT_EQ(7u, run.lists.byteCount);
  EXPECT_EQ(1u, engine->GetToleratedFileCount());
  EXPECT_EQ(0, RecordedEvent(kit));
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
    kit.Start();
    kit.AddSide(kWindows);
    const std::string source = kit.CenterFolder(2, kWindows);
    kit.policy.PopulateSourceRoots({{kWindows, source}});
    kwtest::WriteTextFile(source + "/big.bin", content);
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    GetRun run;
    run.lists.freeKB = row.freeKB;
    RunGet(*engine, kit, {Pending("big.bin", WinChecksum(content))}, run);
    EXPECT_EQ(row.counted ? 1u : 0u, run.lists.fileCount);
    EXPECT_EQ(row.counted ? 0 : static_cast<int>(0x8000001D), run.lists.entry.m_status);
    EXPECT_EQ(row.counted ? 0 : 0x44000012, RecordedEvent(kit));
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
  kit.Start();
  kit.AddSide(kWindows);
  const std::string source = kit.CenterFolder(2, kWindows);
  kit.policy.PopulateSourceRoots({{kWindows, source}});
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
  EXPECT_EQ(0x44000046, RecordedEvent(kit));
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
  EXPECT_EQ(0x44000061, RecordedEvent(kit));
}
