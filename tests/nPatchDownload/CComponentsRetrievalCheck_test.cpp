// Check phase of the retrieval engine, through the packages kind, on a real
// software cache: which files are kept, copied from an earlier cache or left
// pending, the free-space floor, the quit flag and the shared pending names.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "nPatchDownload/CDownloadClients.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "nPatchDownload/CUpdatesRetrieval.h"
#include "RetrievalTestKit.h"
#include "platform/KWPlatformInfo.h"
#include "support/CacheFixture.h"
#include "support/ChildProcessTest.h"
#include "support/RunUnprivileged.h"
#include "support/SetUpFiles.h"

using namespace retrievaltest;

namespace {

constexpr int kWindows = 3;  // a Windows OS id
constexpr int kUnix = 16;    // a UNIX OS id

}  // namespace

// Each file of one side ends in exactly one outcome.
TEST(RetrievalCheck, EachLocalCopyIsKeptCopiedOrLeftPending) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string current = kit.LocalFolder(kit.version, 2, kWindows);
  const std::string previous = kit.LocalFolder(kit.previous, 2, kWindows);

  struct Row {
    const char* name;
    const char* currentContent;   // nullptr: no current copy
    const char* previousContent;  // nullptr: no previous copy
    const char* published;        // content the checksum is taken from; "" or "0" literal below
    bool zeroChecksum;
    bool emptyChecksum;
    bool pending;
    bool copied;
  };
  const Row rows[] = {
      {"kept.dll", "alpha", nullptr, "alpha", false, false, false, false},
      {"copied.dll", nullptr, "bravo", "bravo", false, false, false, true},
      {"mismatch.dll", "charlie-old", "charlie", "charlie", false, false, true, false},
      {"missing.dll", nullptr, nullptr, "delta", false, false, true, false},
      {"prevdiffers.dll", nullptr, "echo-old", "echo", false, false, true, false},
      {"zero.dll", "foxtrot", nullptr, "foxtrot", true, false, true, false},
      {"empty.dll", "golf", nullptr, "golf", false, true, true, false},
      {"sub/dir/nested.dll", nullptr, "hotel", "hotel", false, false, false, true},
      // An empty copy of a file published as empty ("0") is current; without
      // a published checksum it is fetched.
      {"emptyfile.dll", "", nullptr, "", true, false, false, false},
      {"unpublished.dll", "", nullptr, "", false, true, true, false},
  };
  for (const Row& row : rows) {
    if (row.currentContent) kwtest::WriteTextFile(current + "/" + row.name, row.currentContent);
    if (row.previousContent) kwtest::WriteTextFile(previous + "/" + row.name, row.previousContent);
    const std::string sum = row.zeroChecksum    ? "0"
                            : row.emptyChecksum ? ""
                                                : WinChecksum(row.published);
    kit.builder.files.push_back(FileEntry(row.name, sum));
  }

  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  SideLists lists;
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));

  EXPECT_EQ(0, lists.entry.m_status);
  EXPECT_TRUE(lists.entry.m_bModified);
  EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), lists.processedCount);
  const std::set<std::string> pending = lists.PendingPaths();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.pending, pending.count(row.name) == 1);
    const std::string path = current + "/" + row.name;
    if (row.copied) {
      EXPECT_EQ(row.published, kwtest::ReadTextFile(path));
    } else if (row.currentContent) {
      EXPECT_EQ(row.currentContent, kwtest::ReadTextFile(path));
    } else {
      EXPECT_FALSE(kwtest::PathExists(path));
    }
  }
  // Pending files keep the published checksum for the check after the fetch.
  for (const uint32_t position : lists.entry.m_pendingPositions) {
    const tListedFile& file = lists.entry.m_allFiles.at(position);
    if (file.getRelativePath() == "missing.dll") {
      EXPECT_EQ(WinChecksum("delta"), file.getChecksum());
    }
  }
}

// The check reads each local copy through the cache root the retrieval took
// hold of: the root renamed away and an empty folder made at its name once
// the retrieval holds it, each copy is judged where the root now stands (a
// current copy kept, an empty copy of an empty file kept, a copy of the
// previous level copied there, a stale copy pending), and nothing is read
// or made at the name.
TEST(RetrievalCheck, EachLocalCopyIsJudgedInTheHeldRootNotAtItsName) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string current = kit.LocalFolder(kit.version, 2, kWindows);
  const std::string previous = kit.LocalFolder(kit.previous, 2, kWindows);
  const std::string moved = kit.cacheRoot + ".moved";
  const std::string movedCurrent = moved + current.substr(kit.cacheRoot.size());

  const struct {
    const char* name;
    const char* currentContent;   // nullptr: no current copy
    const char* previousContent;  // nullptr: no previous copy
    const char* published;        // nullptr: published as empty ("0")
    bool pending;
  } rows[] = {
      {"kept.dll", "alpha", nullptr, "alpha", false},
      {"copied.dll", nullptr, "bravo", "bravo", false},
      {"sub/dir/nested.dll", nullptr, "hotel", "hotel", false},
      {"emptyfile.dll", "", nullptr, nullptr, false},
      {"stale.dll", "charlie-old", nullptr, "charlie", true},
  };
  for (const auto& row : rows) {
    if (row.currentContent) kwtest::WriteTextFile(current + "/" + row.name, row.currentContent);
    if (row.previousContent) kwtest::WriteTextFile(previous + "/" + row.name, row.previousContent);
    kit.builder.files.push_back(
        FileEntry(row.name, row.published ? WinChecksum(row.published) : "0"));
  }

  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, ::rename(kit.cacheRoot.c_str(), moved.c_str())) << std::strerror(errno);
  ASSERT_TRUE(kwtest::MakeFolders(kit.cacheRoot));
  SideLists lists;
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));

  EXPECT_EQ(0, lists.entry.m_status);
  EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), lists.processedCount);
  const std::set<std::string> pending = lists.PendingPaths();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.pending, pending.count(row.name) == 1);
    const std::string path = movedCurrent + "/" + row.name;
    if (row.currentContent)
      EXPECT_EQ(row.currentContent, kwtest::ReadTextFile(path));
    else
      EXPECT_EQ(row.previousContent, kwtest::ReadTextFile(path));
  }
  EXPECT_TRUE(kwtest::TreeContents(kit.cacheRoot).empty());
  EXPECT_FALSE(kwtest::PathExists(current));
}

// A UNIX side's file is judged in the form its checksum was published in:
// the complement form (its payload) or the Windows form (its binary-set
// description, "linux-x8664/BinaryInfo.xml"). A file that matches neither is
// pending, whichever the form.
TEST(RetrievalCheck, UnixSidesMatchEitherPublishedForm) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix);
  const std::string current = kit.LocalFolder(kit.version, 2, kUnix);
  for (const char* name : {"a", "b", "c", "d"})
    kwtest::WriteTextFile(current + "/bin/" + name, std::string("unix-") + name);
  kit.builder.files = {
      FileEntry("bin/a", UnixChecksum("unix-a")), FileEntry("bin/b", WinChecksum("unix-b")),
      FileEntry("bin/c", UnixChecksum("other")), FileEntry("bin/d", WinChecksum("other"))};
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  SideLists lists;
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));
  EXPECT_EQ((std::set<std::string>{"bin/c", "bin/d"}), lists.PendingPaths());
}

namespace {

// Runs the check phase of a packages retrieval for kit's one side, whose
// list names "pkg/one.dll" (checksum of "india").
void CheckOneDll(EngineKit& kit, SideLists& lists) {
  kit.builder.files = {FileEntry("pkg/one.dll", WinChecksum("india"))};
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));
}

}  // namespace

// Without a previous feature release in the cache, a Windows side reuses the
// installer cache named in the registry.
TEST(RetrievalCheck, InstallerCacheServesAsPreviousCacheOfWindowsSides) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string installer = kit.host.Sub("installer-cache");
  kwtest::WriteTextFile(installer + "/pkg/one.dll", "india");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "sInstallerCachePath", installer));
  SideLists lists;
  ASSERT_NO_FATAL_FAILURE(CheckOneDll(kit, lists));
  EXPECT_TRUE(lists.PendingPaths().empty());
  EXPECT_EQ("india",
            kwtest::ReadTextFile(kit.LocalFolder(kit.version, 2, kWindows) + "/pkg/one.dll"));
  EXPECT_TRUE(kit.policy.GetUseInstallerCache());
}

// The files a side reuses from the installer cache are read from the folder
// reached when it was chosen: renamed away before the side's files are
// checked, with another folder whose copy differs, or nothing, at its name,
// the side still copies the chosen cache's file and fetches nothing.
TEST(RetrievalCheck, TheInstallerCacheChosenIsTheOneTheSideCopiesFrom) {
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "another folder at its name" : "nothing at its name");
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows);
    const std::string installer = kit.host.Sub("installer-cache");
    ASSERT_TRUE(kwtest::WriteTextFile(installer + "/pkg/one.dll", "india"));
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "sInstallerCachePath", installer));
    int swaps = 0;
    kit.events.onDebug = [&](const std::string&, const std::string& text) {
      if (text.rfind("Current media path is [", 0) != 0) return;
      ++swaps;
      EXPECT_EQ(0, ::rename(installer.c_str(), (installer + ".held").c_str()))
          << std::strerror(errno);
      if (another) {
        EXPECT_TRUE(kwtest::WriteTextFile(installer + "/pkg/one.dll", "other"));
      }
    };
    SideLists lists;
    ASSERT_NO_FATAL_FAILURE(CheckOneDll(kit, lists));
    EXPECT_EQ(1, swaps);
    EXPECT_TRUE(lists.PendingPaths().empty());
    EXPECT_EQ("india",
              kwtest::ReadTextFile(kit.LocalFolder(kit.version, 2, kWindows) + "/pkg/one.dll"));
  }
}

// The installer cache the registry names serves only when it is set, names a
// folder that is there and is not the software cache's own media folder: else
// it is not used (said once), and a file the cache lacks stays pending.
TEST(RetrievalCheck, AnInstallerCacheThatCannotServeIsNotUsed) {
  struct Row {
    const char* what;
    const char* value;  // nullptr: not set; "=current": the current media folder
    std::string said;
  };
  const Row rows[] = {
      {"not set", nullptr,
       "Unable to read from [SoftwareCache\\sInstallerCachePath], not using installer cache"},
      {"empty", "",
       "Reg key [SoftwareCache\\sInstallerCachePath] is set but the value is empty, not using "
       "installer cache."},
      {"missing", "/missing-installer-cache", "] is empty, not using Installer cache"},
      {"the software cache's own", "=current",
       "] is same as Software cache, Skipping using Installer cache"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows);
    const std::string current = kit.LocalFolder(kit.version, 2, kWindows);
    kwtest::WriteTextFile(current + "/other.dll", "other");
    if (row.value != nullptr) {
      const std::string value = std::string(row.value) == "=current" ? current
                                : *row.value == '/'                  ? kit.host.Sub(row.value + 1)
                                                                     : std::string(row.value);
      ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "sInstallerCachePath", value));
    }
    SideLists lists;
    ASSERT_NO_FATAL_FAILURE(CheckOneDll(kit, lists));
    EXPECT_EQ((std::set<std::string>{"pkg/one.dll"}), lists.PendingPaths());
    EXPECT_FALSE(kit.policy.GetUseInstallerCache());
    EXPECT_EQ(1, patchtest::CountLogLines(row.said));
  }
}

namespace {

// The version file of an install media at the kit's level (release 11,
// build 80, feature release 20, transaction 512), or of another level.
std::string VersionText(int servicePack = 20, int transactionId = 512) {
  return "Version=11.80.0\nServicePack=SP" + std::to_string(servicePack) +
         "\nSPTranID=" + std::to_string(transactionId) + "\nRevisionNumber=1\n";
}

// An installer cache that can serve a Windows side's updates: its version
// file at the kit's level and the payload's "LooseUpdates" folder.
void WriteServingInstallerCache(const std::string& folder) {
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/version.txt", VersionText()));
  ASSERT_TRUE(kwtest::MakeFolders(folder + "/BinaryPayload/LooseUpdates"));
}

// Runs the check phase of an updates retrieval for kit's one Windows side,
// the registry naming installer as the installer cache.
void CheckUpdatesWithInstallerCache(EngineKit& kit, const std::string& installer) {
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "sInstallerCachePath", installer));
  kit.data.updates.push_back({kWindows, FileEntry("U1.zip", WinChecksum("u"))});
  int status = 0;
  auto engine = kit.Make<CUpdatesRetrieval>(status, true);
  ASSERT_EQ(0, status);
  SideLists lists;
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));
}

}  // namespace

// For the updates of a Windows side the installer cache serves only with a
// version file of the Mainhost's feature release and the payload's
// "LooseUpdates" folder; it is then the previous media path. Each thing it
// lacks is said once, naming what is missing, and the previous media path
// stays as the layout gives it. The installer-cache flag is set whichever.
TEST(RetrievalCheck, AnInstallerCacheServesUpdatesWithItsVersionAndPayload) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> make;  // the installer cache's content
    const char* said;  // the line that says why it does not serve, "@" for its path
  };
  auto version = [](const std::string& text) {
    return [text](const std::string& ic) {
      ASSERT_TRUE(kwtest::WriteTextFile(ic + "/version.txt", text));
      ASSERT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload/LooseUpdates"));
    };
  };
  const Row rows[] = {
      {"no version file",
       [](const std::string& ic) {
         ASSERT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload/LooseUpdates"));
       },
       "Installer cache doesn't have version file [@/version.txt], not using Installer cache"},
      {"a folder as the version file",
       [](const std::string& ic) {
         ASSERT_TRUE(kwtest::MakeFolders(ic + "/version.txt"));
         ASSERT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload/LooseUpdates"));
       },
       "Installer cache doesn't have version file [@/version.txt], not using Installer cache"},
      {"a version file without a transaction", version("Version=11.80.0\nServicePack=SP20\n"),
       "Failed to get Feature Release version and transaction Id from file [@/version.txt]"},
      {"another feature release", version(VersionText(21, 600)),
       "Installer cache [@] is not the same Feature Release as Mainhost, not using Installer "
       "cache"},
      {"no payload",
       [](const std::string& ic) {
         ASSERT_TRUE(kwtest::WriteTextFile(ic + "/version.txt", VersionText()));
       },
       "BinaryPayload [@/BinaryPayload] is not found, not using Installer cache"},
      {"no loose updates",
       [](const std::string& ic) {
         ASSERT_TRUE(kwtest::WriteTextFile(ic + "/version.txt", VersionText()));
         ASSERT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload"));
       },
       "LooseUpdates [@/BinaryPayload/LooseUpdates] is not found, not using Installer cache"},
      {"serving", WriteServingInstallerCache, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows);
    const std::string ic = kit.host.Sub("installer-cache");
    ASSERT_TRUE(kwtest::MakeFolders(ic));
    ASSERT_NO_FATAL_FAILURE(row.make(ic));
    ASSERT_NO_FATAL_FAILURE(CheckUpdatesWithInstallerCache(kit, ic));
    EXPECT_TRUE(kit.policy.GetUseInstallerCache());
    EXPECT_EQ(1, patchtest::CountLogLines("Using Installer cache [" + ic + "]"));
    const int served =
        patchtest::CountLogLines("previous media path is [" + ic + "/BinaryPayload/LooseUpdates]");
    if (row.said == nullptr) {
      EXPECT_EQ(1, served);
      EXPECT_EQ(0, patchtest::CountLogLines("not using Installer cache"));
    } else {
      EXPECT_EQ(0, served);
      std::string said = row.said;
      said.replace(said.find('@'), 1, ic);
      EXPECT_EQ(1, patchtest::CountLogLines(said));
    }
  }
}

// The installer cache is read where it was reached when it was chosen:
// renamed away as it is said to be used, with another folder put at its
// name that could not serve (no version file, another feature release, no
// payload, no "LooseUpdates"), the version file and the payload looked at
// are those of the folder reached, and it serves; nothing is said of the
// folder at its name.
TEST(RetrievalCheck, TheInstallerCacheIsReadWhereItWasReachedWhenChosen) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> other;  // what is put at the name
  } rows[] = {
      {"no version file",
       [](const std::string& ic) {
         EXPECT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload/LooseUpdates"));
       }},
      {"another feature release",
       [](const std::string& ic) {
         EXPECT_TRUE(kwtest::WriteTextFile(ic + "/version.txt", VersionText(21, 600)));
         EXPECT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload/LooseUpdates"));
       }},
      {"no payload",
       [](const std::string& ic) {
         EXPECT_TRUE(kwtest::WriteTextFile(ic + "/version.txt", VersionText()));
       }},
      {"no loose updates",
       [](const std::string& ic) {
         EXPECT_TRUE(kwtest::WriteTextFile(ic + "/version.txt", VersionText()));
         EXPECT_TRUE(kwtest::MakeFolders(ic + "/BinaryPayload"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows);
    const std::string ic = kit.host.Sub("installer-cache");
    ASSERT_NO_FATAL_FAILURE(WriteServingInstallerCache(ic));
    int swaps = 0;
    kit.events.onDebug = [&](const std::string&, const std::string& text) {
      if (text.rfind("Using Installer cache [", 0) != 0) return;
      ++swaps;
      EXPECT_EQ(0, ::rename(ic.c_str(), (ic + ".held").c_str())) << std::strerror(errno);
      row.other(ic);
    };
    ASSERT_NO_FATAL_FAILURE(CheckUpdatesWithInstallerCache(kit, ic));
    EXPECT_EQ(1, swaps);
    EXPECT_EQ(1, patchtest::CountLogLines("previous media path is [" + ic +
                                          "/BinaryPayload/LooseUpdates]"));
    EXPECT_EQ(0, patchtest::CountLogLines("not using Installer cache"));
  }
}

// For a cumulative pack the installer cache that serves also gives the
// previous CU path: its "LooseUpdates" folder's CU folder of the pack's own
// number when it is there, else of the closest lower number; none lower
// leaves the path as it was. The installer cache lies outside the software
// cache, where it was reached when it was chosen.
TEST(RetrievalCheck, AnInstallerCacheGivesACumulativePackItsPreviousCU) {
  struct Row {
    int cu;                // the pack's CU number
    const char* previous;  // the previous CU path expected, "@" for the folder, "" unchanged
    const char* said;
  };
  const Row rows[] = {
      {5, "@/CU5", "Found CU number [5] in existing cache"},
      {7, "@/CU5", "Found closest lower CU number [5] in existing cache"},
      {9, "@/CU8", "Found closest lower CU number [8] in existing cache"},
      {2, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cu);
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows);
    const std::string ic = kit.host.Sub("installer-cache");
    const std::string loose = ic + "/BinaryPayload/LooseUpdates";
    ASSERT_NO_FATAL_FAILURE(WriteServingInstallerCache(ic));
    for (const char* cu : {"CU3", "CU5", "CU8", "CUx", "Other"})
      ASSERT_TRUE(kwtest::MakeFolders(loose + "/" + cu));
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "sInstallerCachePath", ic));
    int status = 0;
    auto packs = kit.Make<CCumulativePackDownloadClient>(status);
    ASSERT_EQ(0, status);
    tRetrievalSide side = *kit.sides.begin();
    side.version.Set(8, row.cu);
    std::string previous = kit.cacheRoot + "/no-previous";
    std::string previousCU = kit.cacheRoot + "/no-previous-cu";
    std::string current = kit.cacheRoot + "/current";
    packs->GetInstallerCacheRoot(previous, previousCU, current, 9, side);
    EXPECT_EQ(loose, previous);
    std::string expected = row.previous;
    if (expected.empty())
      expected = kit.cacheRoot + "/no-previous-cu";
    else
      expected.replace(0, 1, loose);
    EXPECT_EQ(expected, previousCU);
    EXPECT_EQ(0, patchtest::CountLogLines("Cannot walk through ["));
    if (row.said != nullptr) {
      EXPECT_EQ(1, patchtest::CountLogLines(row.said));
    }
  }
}

// A cumulative pack's copy from the previous CU the installer cache gave is
// read from that cache as it was reached when it was chosen: renamed away,
// with another whose copy differs at its name, the pack's file is still
// copied from the chosen one.
TEST(RetrievalCheck, ACumulativePackCopiesFromTheInstallerCacheChosen) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string ic = kit.host.Sub("installer-cache");
  const std::string cu = "/BinaryPayload/LooseUpdates/CU5";
  ASSERT_NO_FATAL_FAILURE(WriteServingInstallerCache(ic));
  ASSERT_TRUE(kwtest::WriteTextFile(ic + cu + "/bin/f", "india"));
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "sInstallerCachePath", ic));
  int status = 0;
  auto packs = kit.Make<CCumulativePackDownloadClient>(status);
  ASSERT_EQ(0, status);
  tRetrievalSide side = *kit.sides.begin();
  side.version.Set(8, 5);
  std::string previous = kit.cacheRoot + "/no-previous";
  std::string previousCU;
  std::string current = kit.cacheRoot + "/current";
  packs->GetInstallerCacheRoot(previous, previousCU, current, 9, side);
  ASSERT_EQ(ic + cu, previousCU);
  ASSERT_EQ(0, ::rename(ic.c_str(), (ic + ".held").c_str())) << std::strerror(errno);
  ASSERT_TRUE(kwtest::WriteTextFile(ic + cu + "/bin/f", "other"));
  std::mutex m;
  uint64_t free = 1 << 30;
  tSyncBigInteger space(m, free);
  bool need = true;
  bool modified = false;
  EXPECT_EQ(0, packs->DoCopyIfNeeded(kWindows, previousCU + "/bin/f", current + "/bin/f", "bin/f",
                                     Crc("india"), space, need, modified, nullptr));
  EXPECT_FALSE(need);
  EXPECT_EQ("india", kwtest::ReadTextFile(current + "/bin/f"));
}

// Copying must leave at least 102,400 KB free: exactly the floor passes, one
// KB less does not, and the space of a refused copy is not charged.
TEST(RetrievalCheck, FreeSpaceFloorIsTestedBeforeTheCopy) {
  struct Row {
    uint64_t freeKB;
    bool copied;
  };
  const Row rows[] = {{102400 + 10, true}, {102400 + 9, false}, {5, false}};
  uint64_t jobId = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.freeKB);
    EngineKit kit(++jobId);
    kit.Start();
    kit.AddSide(kWindows);
    const std::string content(10 * 1024, 'x');  // 10 KB
    kwtest::WriteTextFile(kit.LocalFolder(kit.previous, 2, kWindows) + "/big.bin", content);
    kit.builder.files = {FileEntry("big.bin", WinChecksum(content))};
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    SideLists lists;
    lists.freeKB = row.freeKB;
    ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));
    const bool copied = kwtest::PathExists(kit.LocalFolder(kit.version, 2, kWindows) + "/big.bin");
    EXPECT_EQ(row.copied, copied);
    const int event = kit.events.Recorded();
    if (row.copied) {
      EXPECT_EQ(0, lists.entry.m_status);
      EXPECT_EQ(102400u, lists.freeKB);
    } else {
      EXPECT_EQ(static_cast<int>(0x8000001D), lists.entry.m_status);
      EXPECT_EQ(row.freeKB, lists.freeKB);
      EXPECT_EQ(0x44000012, event);
    }
  }
}

// The out-of-space event is reported once per job, not once per process.
TEST(RetrievalCheck, SpaceErrorIsReportedOncePerJob) {
  for (uint64_t jobId : {200u, 201u}) {
    // The job's run holds its once-per-job flags across its engines, as the
    // download job does.
    const std::shared_ptr<tJobOnceFlags> run = tJobOnceFlags::ForJob(jobId);
    EngineKit kit(jobId);
    kit.Start();
    kit.AddSide(kWindows);
    kwtest::WriteTextFile(kit.LocalFolder(kit.previous, 2, kWindows) + "/a.bin", "a");
    kit.builder.files = {FileEntry("a.bin", WinChecksum("a"))};
    for (int round = 0; round < 2; ++round) {
      int status = 0;
      auto engine = kit.Make<CPackagesRetrieval>(status);
      SideLists lists;
      lists.freeKB = 1000;
      if (round == 1) kit.events.SetSpecificError(0, static_cast<KWJobStatus>(1), nullptr);
      CheckPhase(*engine, *kit.sides.begin(), lists);
      EXPECT_EQ(static_cast<int>(0x8000001D), lists.entry.m_status);
      const int event = kit.events.Recorded();
      EXPECT_EQ(round == 0 ? 0x44000012 : 0, event) << "job " << jobId << " round " << round;
    }
  }
}

// A side whose current folder the layout cannot name fails; it does not end
// its check with nothing pending.
TEST(RetrievalCheck, SideWithoutCurrentFolderFails) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(99);  // an OS the layout does not know
  kit.data.updates.push_back({99, FileEntry("U1.zip", WinChecksum("u"))});
  int status = 0;
  auto engine = kit.Make<CUpdatesRetrieval>(status, true);
  ASSERT_EQ(0, status);
  SideLists lists;
  EXPECT_EQ(static_cast<int>(0x80000020), CheckPhase(*engine, *kit.sides.begin(), lists));
  EXPECT_EQ(0u, lists.processedCount);
}

TEST(RetrievalCheck, QuitBeforeDispatchStartsNoTask) {
  EngineKit kit(300);
  kit.Start();
  kit.AddSide(kWindows);
  kit.builder.files = {FileEntry("a", WinChecksum("a")), FileEntry("b", WinChecksum("b"))};
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  kit.job.quit = true;
  SideLists lists;
  EXPECT_EQ(static_cast<int>(0x8000001A), CheckPhase(*engine, *kit.sides.begin(), lists));
  EXPECT_EQ(0u, lists.processedCount);
  const int event = kit.events.Recorded();
  EXPECT_EQ(0x44000061, event);
}

// One pending-names set serves all sides of a level: a name is fetched once,
// unless it lies under "Config/" (case-sensitive).
TEST(RetrievalCheck, SidesShareOnePendingNameUnlessUnderConfig) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  kit.AddSide(1);
  kit.builder.files = {FileEntry("shared.dll", WinChecksum("s")),
                       FileEntry("Config/c.xml", WinChecksum("c")),
                       FileEntry("config/d.xml", WinChecksum("d"))};
  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  SideLists first;
  SideLists second;
  auto it = kit.sides.begin();
  ASSERT_EQ(0, CheckPhase(*engine, *it++, first));
  // The second side shares the first side's names.
  SideLists& shared = second;
  tSyncStringSet names(first.namesMutex, first.pendingNames);
  ASSERT_EQ(0, engine->ComputeFilesPendingDownload(
                   *it, shared.pending, shared.processed, shared.entry.m_allFiles, shared.freeSpace,
                   shared.entry.m_bModified, names, shared.entry.m_status));
  engine->WaitForTasks();
  EXPECT_EQ(3u, first.PendingPaths().size());
  EXPECT_EQ(std::set<std::string>{"Config/c.xml"}, second.PendingPaths());
}

namespace {

// One call of doFileCopyIfNeeded for a Windows side with a gigabyte free and
// fresh flags: what it answered, and the flags and free space it left.
struct CopyIfNeeded {
  int Run(const std::string& source, const std::string& destination, const char* name,
          uint64_t checksum, const CacheRootHold& root) {
    return doFileCopyIfNeeded(3, source, destination, name, checksum, events, need, space, modified,
                              nullptr, root);
  }
  CPatchDebug events;
  std::mutex m;
  uint64_t free = uint64_t{1} << 30;
  tSyncBigInteger space{m, free};
  bool need = false;
  bool modified = false;
};

}  // namespace

// A local copy that cannot be read is fetched again, not dropped.
TEST(RetrievalCheck, UnreadableLocalCopyIsPending) {
  // A folder the unprivileged child may list, holding a file it may not read.
  char folder[] = "/tmp/kwunreadableXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  chmod(folder, 0755);
  const std::string file = std::string(folder) + "/locked.bin";
  kwtest::WriteTextFile(file, "secret");
  chmod(file.c_str(), 0);
  const std::string failures = kwtest::RunUnprivileged([&]() {
    std::string out;
    CopyIfNeeded call;
    const int result =
        call.Run(file, file, "locked.bin", Crc("secret"), *kwtest::HeldCacheRoot(folder));
    KW_CHILD_CHECK(out, result == 0);
    KW_CHILD_CHECK(out, call.need);
    KW_CHILD_CHECK(out, call.modified);
    return out;
  });
  EXPECT_EQ("", failures);
  unlink(file.c_str());
  rmdir(folder);
}

// A copy is only ever taken from below the root the retrieval holds: a
// previous copy named outside it is refused and the file fetched, even with
// the published bytes, and a retrieval lent no root finds no copy at the
// root's name. Nothing is written in either case.
TEST(RetrievalCheck, NoCopyIsTakenFromOutsideTheRootHeld) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string outside = host.Sub("elsewhere/previous.bin");
  ASSERT_TRUE(kwtest::WriteTextFile(outside, "published"));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/kept.bin", "published"));
  const kwtest::HeldCacheRoot held(cache);
  struct Row {
    const char* name;
    CacheRootHold root;
    std::string source;
    std::string destination;
  };
  const std::vector<Row> rows = {
      {"previous copy outside the root held", *held, outside, cache + "/new.bin"},
      {"no root lent, a copy at its name", CacheRootHold::NotLent(cache), cache + "/kept.bin",
       cache + "/kept.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CopyIfNeeded call;
    EXPECT_EQ(0, call.Run(row.source, row.destination, "f.bin", Crc("published"), row.root));
    EXPECT_TRUE(call.need);
    EXPECT_FALSE(call.modified);
    EXPECT_EQ(call.free, uint64_t{1} << 30);
    EXPECT_FALSE(kwtest::PathExists(cache + "/new.bin"));
  }
}

// The once-per-job events are once per run: when a run has ended, a later
// run with the same job id reports its own quit again.
TEST(RetrievalCheck, ALaterRunOfTheSameJobReportsItsQuitAgain) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EngineKit kit(301);
    kit.Start();
    kit.AddSide(kWindows);
    kit.builder.files = {FileEntry("a", WinChecksum("a"))};
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    kit.job.quit = true;
    SideLists lists;
    EXPECT_EQ(static_cast<int>(0x8000001A), CheckPhase(*engine, *kit.sides.begin(), lists));
    const int event = kit.events.Recorded();
    EXPECT_EQ(0x44000061, event);
  }
}

// The tasks of a side share its list: a long list is checked file by file,
// each exactly once, and every current copy is judged by all its bytes
// whatever its size or shape. Something other than a regular file in a copy's
// place (a folder, a pipe) is pending and never holds the check up; a link to
// a matching file is a current copy. A check held up by the pipe would never
// end: the check runs in a child process that must end within 30 seconds.
TEST(RetrievalCheck, EveryFileOfALongListIsJudgedOnceByAllItsBytes) {
  if (!kwtest::RunInChildWithin(30000)) return;
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  const std::string current = kit.LocalFolder(kit.version, 2, kWindows);

  std::set<std::string> expectPending;
  // Many small files, every third one changed since it was cached.
  const int kSmall = 300;
  for (int i = 0; i < kSmall; ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".dll";
    const std::string content = "payload " + std::to_string(i);
    kwtest::WriteTextFile(current + "/" + name, i % 3 == 0 ? content + " (old)" : content);
    kit.builder.files.push_back(FileEntry(name, WinChecksum(content)));
    if (i % 3 == 0) expectPending.insert(name);
  }
  // Copies longer than one read: only the last byte tells them apart.
  std::string big(700 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  std::string bigChanged = big;
  bigChanged.back() = static_cast<char>(bigChanged.back() ^ 0x40);
  kwtest::WriteTextFile(current + "/big/kept.bin", big);
  kwtest::WriteTextFile(current + "/big/tail.bin", bigChanged);
  kit.builder.files.push_back(FileEntry("big/kept.bin", WinChecksum(big)));
  kit.builder.files.push_back(FileEntry("big/tail.bin", WinChecksum(big)));
  expectPending.insert("big/tail.bin");
  // Other shapes in a copy's place.
  kwtest::WriteTextFile(current + "/shape/target.bin", "india");
  ASSERT_EQ(0, mkdir((current + "/shape/dir.dll").c_str(), 0755));
  ASSERT_EQ(0, mkfifo((current + "/shape/pipe.dll").c_str(), 0644));
  ASSERT_EQ(0, symlink("target.bin", (current + "/shape/link.dll").c_str()));
  kit.builder.files.push_back(FileEntry("shape/dir.dll", WinChecksum("india")));
  kit.builder.files.push_back(FileEntry("shape/pipe.dll", WinChecksum("india")));
  kit.builder.files.push_back(FileEntry("shape/link.dll", WinChecksum("india")));
  expectPending.insert("shape/dir.dll");
  expectPending.insert("shape/pipe.dll");

  int status = 0;
  auto engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  SideLists lists;
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));

  EXPECT_EQ(0, lists.entry.m_status);
  EXPECT_TRUE(lists.entry.m_bModified);
  // Every listed file was checked once: as many checks ended as files were
  // listed, and the pending ones are exactly the changed copies.
  EXPECT_EQ(kit.builder.files.size(), lists.processedCount);
  EXPECT_EQ(expectPending, lists.PendingPaths());
  EXPECT_EQ(expectPending.size(), lists.entry.m_pendingPositions.size());
  // Nothing was touched.
  EXPECT_EQ(bigChanged, kwtest::ReadTextFile(current + "/big/tail.bin"));
  EXPECT_EQ("payload 0 (old)", kwtest::ReadTextFile(current + "/many/f0.dll"));
}
