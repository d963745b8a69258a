// The retrieval kinds' own steps on a real cache: update archives unpacked
// into their folders with their checksum file, the check of an existing
// update, the clean-ups after the get phase, and names and paths from
// downloaded lists that would leave their roots.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "KwPatchesCommon/UpdateCache.h"
#include "nPatchDownload/CDownloadClients.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "RetrievalTestKit.h"
#include "platform/CTqFile.h"
#include "platform/XMLEncoder.h"
#include "support/ArchiveMaker.h"
#include "support/SetUpFiles.h"
#include "support/DeepChain.h"
#include "support/DownloadCenter.h"
#include "support/LinkSwapper.h"
#include "support/RunUnprivileged.h"

using namespace retrievaltest;

namespace {

constexpr int kWindows = 3;
constexpr int kUnix = 16;

// An update archive with its description, install map and files.
std::string MakeUpdateArchive(const std::string& path, const std::string& marker) {
  std::vector<kwtest::ArchiveEntry> entries = {
      kwtest::ArchiveEntry::MakeFile("Config/update.ini", "[TransactionID]=700\n"),
      kwtest::ArchiveEntry::MakeFile("Config/UpdateFileInstallMap.xml",
                                     InstallMap({{5, {"bin/f"}}, {7, {"bin/f", "bin/g"}}})),
      kwtest::ArchiveEntry::MakeFile("bin/f", marker),
      kwtest::ArchiveEntry::MakeFile("bin/g", marker)};
  patchtest::MakeDirs(path.substr(0, path.rfind('/')));
  EXPECT_TRUE(kwtest::WriteArchive(path, kwtest::ArchiveFormat::Zip, entries));
  return kwtest::ReadTextFile(path);
}

// The same bytes with one of them changed: the length a server announces
// stays right, only the checksum tells them apart.
std::string Damaged(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x5A;
  return bytes;
}

// A file of the kit's current local cache (file type), for an OS.
std::string LocalCacheFile(EngineKit& kit, int type, int osId) {
  tFolderStructParam p;
  IComponentsRetrieval::fillInFolderStructParams(
      p, kit.version, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true),
      kit.cacheRoot, "/");
  int readerStatus = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      IComponentsRetrieval::ConstructFolderStructObjects(p, kit.events, readerStatus);
  const std::string path =
      reader ? reader->GetFilePath(type, CPatchInstallCommon::GetUpdateOSNameFromID(osId, false),
                                   FullVersion(_SPVersion(0)), false)
             : "";
  return path;
}

// The kit's current local folder of a file type for an OS, without a
// trailing "/".
std::string LocalFolderPath(EngineKit& kit, int type, int osId) {
  std::string folder = kit.LocalFolder(kit.version, type, osId);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The update installer archive ("PatchInstaller.exe", holding an
// "InstallUpdates" script) in the download center's folder for an OS; its path.
std::string WriteCenterInstaller(EngineKit& kit, int osId) {
  const std::string hotfixes = kit.CenterFolder(3, osId);
  const std::string archive = hotfixes.substr(0, hotfixes.rfind('/')) + "/PatchInstaller.exe";
  patchtest::MakeDirs(hotfixes);
  const bool written = kwtest::WriteArchive(
      archive, kwtest::ArchiveFormat::Zip,
      {kwtest::ArchiveEntry::MakeFile("InstallUpdates", "#!/bin/sh\nexit 0\n")});
  return written ? archive : std::string();
}

}  // namespace

// An update archive becomes its folder with "updatesChecksum.txt" (the
// archive's CRC in decimal, mode 0644); a re-extraction that fails keeps the
// good update; a name without an extension fails.
TEST(UpdatesKind, ArchiveIsUnpackedIntoItsFolderAndAFailureKeepsThePreviousOne) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  int status = 0;
  auto engine = kit.Make<CUpdatesDownloadClient>(status);
  ASSERT_EQ(0, status);
  const std::string root = kit.LocalFolder(kit.version, 3, kWindows);

  const std::string archive = root + "/U1.v2.zip";
  const std::string bytes = MakeUpdateArchive(archive, "first");
  ASSERT_EQ(0, engine->ExtractFilesIfNeeded(kit.data.baseFolder, archive, nullptr, nullptr,
                                            kUpdatesTypeNone));
  const std::string folder = root + "/U1.v2";
  EXPECT_EQ(std::to_string(Crc(bytes)), kwtest::ReadTextFile(folder + "/updatesChecksum.txt"));
  struct stat st;
  ASSERT_EQ(0, stat((folder + "/updatesChecksum.txt").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ("first", kwtest::ReadTextFile(folder + "/bin/f"));
  EXPECT_FALSE(kwtest::PathExists(archive));
  // The update's description is found, then opened (level 8, each once).
  EXPECT_EQ(1, patchtest::CountLogLines("/Config/update.ini] exists, now trying to open it"));
  EXPECT_EQ(1, patchtest::CountLogLines("/Config/update.ini] succeeded."));

  // A broken archive of the same update leaves the previous one in place.
  kwtest::WriteTextFile(archive, "not an archive");
  EXPECT_NE(0, engine->ExtractFilesIfNeeded(kit.data.baseFolder, archive, nullptr, nullptr,
                                            kUpdatesTypeNone));
  EXPECT_EQ("first", kwtest::ReadTextFile(folder + "/bin/f"));
  EXPECT_EQ(std::to_string(Crc(bytes)), kwtest::ReadTextFile(folder + "/updatesChecksum.txt"));

  // Without an extension the folder would be the archive itself.
  const std::string bare = root + "/NOEXT";
  kwtest::WriteTextFile(bare, "x");
  EXPECT_NE(0, engine->ExtractFilesIfNeeded(kit.data.baseFolder, bare, nullptr, nullptr,
                                            kUpdatesTypeNone));
  EXPECT_TRUE(kwtest::PathExists(root));

  // A link standing at the update folder's name, to a folder outside the
  // cache, is moved aside and removed as the link: the update takes its
  // place and what the link pointed to stays.
  kwtest::TempFolder outside;
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("bin/f"), "outside"));
  const std::string second = root + "/U2.zip";
  MakeUpdateArchive(second, "second");
  ASSERT_EQ(0, symlink(outside.Path().c_str(), (root + "/U2").c_str()));
  ASSERT_EQ(0, engine->ExtractFilesIfNeeded(kit.data.baseFolder, second, nullptr, nullptr,
                                            kUpdatesTypeNone));
  ASSERT_EQ(0, lstat((root + "/U2").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ("second", kwtest::ReadTextFile(root + "/U2/bin/f"));
  EXPECT_EQ("outside", kwtest::ReadTextFile(outside.Sub("bin/f")));
  EXPECT_EQ((std::set<std::string>{"U1.v2", "U2"}), kwtest::FolderNames(root));

  // The archive's folder is a link leading out of the cache: the step fails
  // with its code and the refusal line, and nothing behind the link changes.
  const std::string moved = root + ".moved";
  ASSERT_EQ(0, rename(root.c_str(), moved.c_str()));
  const std::string third = outside.Sub("U3.zip");
  const std::string thirdBytes = MakeUpdateArchive(third, "third");
  ASSERT_EQ(0, symlink(outside.Path().c_str(), root.c_str()));
  EXPECT_EQ(static_cast<int>(0x80000027),
            engine->ExtractFilesIfNeeded(kit.data.baseFolder, root + "/U3.zip", nullptr, nullptr,
                                         kUpdatesTypeNone));
  EXPECT_EQ(1,
            patchtest::CountLogLines("Refusing link [" + root + "] to [" + outside.Path() + "]"));
  EXPECT_EQ(thirdBytes, kwtest::ReadTextFile(third));
  EXPECT_EQ((std::set<std::string>{"U3.zip", "bin"}), kwtest::FolderNames(outside.Path()));
}

// An update archive that does not unpack (bytes of no archive, a name
// without an extension): the extraction's line and event, the archive
// removed, then the description's lines and a second event, and the step
// fails as an update without its description; nothing is made at the
// update folder's name.
TEST(UpdatesKind, AnArchiveThatDoesNotUnpackFailsAsAnUpdateWithoutItsDescription) {
  struct Row {
    const char* what;
    const char* name;  // of the archive, below the update root
    const char* folder;
  };
  const Row rows[] = {{"not an archive", "U4.zip", "U4"}, {"no extension", "NOEXT", "NOEXT"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows);
    int status = 0;
    auto engine = kit.Make<CUpdatesDownloadClient>(status);
    ASSERT_EQ(0, status);
    const std::string root = kit.LocalFolder(kit.version, 3, kWindows);
    const std::string archive = root + "/" + row.name;
    patchtest::MakeDirs(root);
    ASSERT_TRUE(kwtest::WriteTextFile(archive, "not an archive"));
    EXPECT_EQ(static_cast<int>(0x8000000F),
              engine->ExtractFilesIfNeeded(kit.data.baseFolder, archive, nullptr, nullptr,
                                           kUpdatesTypeNone));
    const std::string ini = root + "/" + row.folder + "/Config/update.ini";
    EXPECT_EQ(1, patchtest::CountLogLines("Failed to extract file [" + archive + "]"));
    EXPECT_EQ(1, patchtest::CountLogLines("INI file [" + ini + "] does not exist"));
    EXPECT_EQ(1, patchtest::CountLogLines("Failed to locate the INI file [" + ini + "]"));
    EXPECT_EQ(2, kit.events.errorsSet.load());
    EXPECT_FALSE(kwtest::PathExists(archive));
    EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(root));
  }
}

// An existing update is current when its checksum file equals the published
// one and every file of the side's packages is there, below the root the
// engine holds.
TEST(UpdatesKind, ExistingUpdateIsCurrentOnlyWhenCompleteAndEqual) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows, {5});
  int status = 0;
  auto engine = kit.Make<CUpdatesDownloadClient>(status);
  const std::string folder = kit.LocalFolder(kit.version, 3, kWindows) + "/U1";
  kwtest::WriteTextFile(folder + "/updatesChecksum.txt", "0x1A");
  kwtest::WriteTextFile(folder + "/Config/UpdateFileInstallMap.xml",
                        InstallMap({{5, {"bin/f"}}, {7, {"bin/g"}}}));
  kwtest::WriteTextFile(folder + "/bin/f", "f");
  struct Row {
    uint64_t published;
    std::set<int> packages;
    bool pending;
  };
  const Row rows[] = {{26, {5}, false},  // equal, package 7 not needed
                      {26, {}, true},    // every package needed: bin/g missing
                      {27, {5}, true},   // checksum differs
                      {0, {5}, true}};   // nothing published
  // Then again with the cache root renamed away and a new folder made at its
  // name: the update is looked at in the root the engine holds, judged there
  // as before, and nothing is made at the name.
  const std::string moved = kit.cacheRoot + ".moved";
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed away" : "as named");
    if (renamed) {
      ASSERT_EQ(0, rename(kit.cacheRoot.c_str(), moved.c_str()));
      ASSERT_TRUE(kwtest::MakeFolders(kit.cacheRoot));
    }
    for (const Row& row : rows) {
      std::mutex m;
      uint64_t free = 1 << 30;
      tSyncBigInteger space(m, free);
      bool need = false;
      bool modified = false;
      EXPECT_EQ(0, engine->DoCopyIfNeeded(kWindows, "", folder, "U1.zip", row.published, space,
                                          need, modified, &row.packages));
      EXPECT_EQ(row.pending, need) << row.published << " " << row.packages.size();
    }
  }
  EXPECT_TRUE(kwtest::FolderNames(kit.cacheRoot).empty());
  kwtest::RemoveTree(kit.cacheRoot);
  ASSERT_EQ(0, rename(moved.c_str(), kit.cacheRoot.c_str()));
}

// Names of updates from the download center's lists must be plain names:
// any other name is not followed, is named in the log, and fails the side.
TEST(UpdatesKind, UpdateNamesThatAreNotPlainNamesAreRefused) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kWindows);
  for (const char* name : {"../U.zip", "/abs/U.zip", "a/b.zip", "..", ""})
    kit.data.updates.push_back({kWindows, FileEntry("x", "1")}),
        kit.data.updates.back().second.setName(name);
  kit.data.updates.push_back({kWindows, FileEntry("x", "1")});
  kit.data.updates.back().second.setName(std::string("nul\0.zip", 8));
  kit.data.updates.push_back({kWindows, FileEntry("x", "1")});
  kit.data.updates.back().second.setName("Good.zip");
  int status = 0;
  auto engine = kit.Make<CUpdatesDownloadClient>(status);
  std::vector<tListedFile> files;
  EXPECT_EQ(static_cast<int>(0x80000027),
            engine->preCheckFilesNeeded(*kit.sides.begin(), files, nullptr));
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("Good.zip", files[0].getName());
  for (const char* name : {"[../U.zip]", "[/abs/U.zip]", "[a/b.zip]", "[..]", "[]"})
    EXPECT_EQ(1, patchtest::CountLogLines(std::string("Skipping update ") + name)) << name;
  std::string source;
  std::string destination;
  EXPECT_NE(0,
            engine->buildPathNameForRetrieval("", "", "../U.zip", kWindows, source, destination));
}

// Relative paths of package files and pack files that leave their root are
// refused before anything is fetched or written.
// The checksum companions among the names of the download center's lists:
// the ".description" of an XML file or of the update installer, with or
// without folders before it; other ".description" files are payload.
TEST(RetrievalPaths, CompanionNames) {
  struct Row {
    const char* name;
    bool companion;
  };
  for (const Row& row :
       {Row{"pkg.xml.description", true}, Row{"linux-x8664/BinaryInfo.xml.description", true},
        Row{"Windows\\BinaryInfo.xml.description", true},
        Row{"CU5/winx64/UpdateFileInstallMap.xml.description", true},
        Row{"PatchInstaller.exe.description", true},
        Row{"Updates/PatchInstaller.exe.description", true}, Row{"pkg.xml", false},
        Row{"docs/readme.description", false}, Row{".xml.description", false},
        Row{"a/.xml.description", false}, Row{"OtherPatchInstaller.exe.description", false},
        Row{"pkg.xml.description.bak", false}}) {
    EXPECT_EQ(row.companion, IsCompanionName(row.name)) << row.name;
  }
}

TEST(RetrievalPaths, DownloadedRelativePathsStayUnderTheirRoot) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix);
  int status = 0;
  auto packages = kit.Make<CPackagesDownloadClient>(status);
  auto packs = kit.Make<CCumulativePackDownloadClient>(status);
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(kUnix, false);
  const std::string bad[] = {
      "../escape",  "a/../../escape", "/etc/passwd",      std::string("a\0b", 3),
      "..\\escape", "a\\..",          "a/..\\..\\escape", "\\abs"};
  for (const std::string& path : bad) {
    SCOPED_TRACE(path);
    std::string source;
    std::string destination;
    EXPECT_NE(0, packages->buildPathNameForRetrieval("/src", kit.cacheRoot + "/m", path, kUnix,
                                                     source, destination));
    EXPECT_NE(0, packs->buildPathNameForRetrieval("", "", osName + "/" + path, kUnix, source,
                                                  destination));
  }
  // The package descriptions' files are filtered before the check; an entry
  // left out is named in the log and fails the side; the others keep their
  // order and their texts.
  kit.builder.files = {FileEntry("first", "7"), FileEntry("../../x", "1"),
                       FileEntry("ok/file", "1"), FileEntry("a\\..\\..\\y", "2"),
                       FileEntry("last/one", "9")};
  std::vector<tListedFile> files;
  EXPECT_EQ(static_cast<int>(0x80000027),
            packages->preCheckFilesNeeded(*kit.sides.begin(), files, nullptr));
  std::vector<std::string> kept;
  for (const tListedFile& file : files)
    kept.push_back(file.getRelativePath() + "=" + file.getChecksum());
  EXPECT_EQ((std::vector<std::string>{"first=7", "ok/file=1", "last/one=9"}), kept);
  EXPECT_EQ(1, patchtest::CountLogLines("Skipping file [../../x] of the package descriptions"));
  EXPECT_EQ(1,
            patchtest::CountLogLines("Skipping file [a\\..\\..\\y] of the package descriptions"));
}

// The turning of a listed file below its local folder, at the cumulative
// packs' call line: a path that leaves the folder, a link inside it that
// leads out, and a root that is not absolute are each refused with their
// reason in the refusal's line, and nothing is made for them, neither below
// the folder nor where the link leads.
TEST(RetrievalPaths, RefusalsBelowTheLocalFolderNameTheirReasonAndMakeNothing) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix);
  int status = 0;
  auto packs = kit.Make<CCumulativePackDownloadClient>(status);
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(kUnix, false);
  const std::string local = LocalFolderPath(kit, 9, kUnix);
  patchtest::MakeDirs(local);
  ASSERT_EQ(0, ::symlink(kit.serverRoot.c_str(), (local + "/out").c_str()));
  struct Row {
    std::string tail;  // below the OS's name in the listed name
    std::string why;
  };
  const std::string linkOut = "link [" + local + "/out] points out of [" + local + "]";
  const std::vector<Row> rows = {{"../escape", "\"..\" in path"},
                                 {"a/../../escape", "\"..\" in path"},
                                 {"out/x.bin", linkOut},
                                 {"out/deeper/x.bin", linkOut}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tail);
    const std::string name = osName + "/" + row.tail;
    std::string source;
    std::string destination;
    EXPECT_EQ(static_cast<int>(0x80000027),
              packs->buildPathNameForRetrieval("", "", name, kUnix, source, destination));
    EXPECT_EQ("", destination);
    EXPECT_EQ(1, patchtest::CountLogLines("Refusing file [" + name + "]: " + row.why));
  }
  std::vector<std::string> below;
  for (const auto& entry : std::filesystem::directory_iterator(local))
    below.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"out"}, below);
  EXPECT_FALSE(kwtest::PathExists(kit.serverRoot + "/x.bin"));
  EXPECT_FALSE(kwtest::PathExists(kit.serverRoot + "/deeper"));

  // A root that is not absolute holds nothing below it.
  for (const std::string& root : {std::string(), std::string("relative/cache")}) {
    std::string joined = "untouched";
    std::string why;
    EXPECT_FALSE(JoinRelativePath(root, "x.bin", joined, &why)) << root;
    EXPECT_EQ("no root", why);
    EXPECT_EQ("untouched", joined);
  }
}

// The package kind's three joins of a listed name to its media folder (the
// seed files fetched into it, the check's current copy, the fetched file's
// destination) each refuse a name that leaves the folder: by "..", as an
// absolute path, or through a link inside the folder that leads to another
// folder of the cache. Nothing is fetched there, and each refusal is said.
TEST(RetrievalPaths, PackageJoinsRefuseANameLeavingTheMediaFolder) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix);
  int status = 0;
  auto packages = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  const std::string local = LocalFolderPath(kit, 2, kUnix);
  const std::string beside = kit.cacheRoot + "/beside";
  patchtest::MakeDirs(local);
  patchtest::MakeDirs(beside);
  ASSERT_EQ(0, ::symlink(beside.c_str(), (local + "/out").c_str()));
  // The download center has every name, so that only the refusal keeps it
  // from being fetched.
  std::string center = kit.CenterFolder(2, kUnix);
  while (center.size() > 1 && center.back() == '/') center.pop_back();
  kwtest::WriteTextFile(center + "/out/seed.xml", "fetched");
  struct Row {
    std::string name;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"../beside/seed.xml", "\"..\" in path"},
      {beside + "/seed.xml", "absolute path"},
      {"out/seed.xml", "link [" + local + "/out] points out of [" + local + "]"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<int>(0x80000027), packages->getSeedFiles(kUnix, {row.name}, *kit.media));
    EXPECT_EQ(1, patchtest::CountLogLines("Refusing seed file [" + row.name + "]: " + row.why));

    std::string previousPath = "untouched";
    std::string currentPath = "untouched";
    std::string name;
    packages->buildPathNameForCheck(previousPath, currentPath, name, "", "", local, row.name, "");
    EXPECT_EQ("", currentPath);
    EXPECT_EQ(1, patchtest::CountLogLines("Refusing file [" + row.name + "]: its path leaves [" +
                                          local + "]"));

    std::string source;
    std::string destination;
    EXPECT_EQ(
        static_cast<int>(0x80000027),
        packages->buildPathNameForRetrieval(center, local, row.name, kUnix, source, destination));
    EXPECT_EQ("", destination);
    EXPECT_EQ(1, patchtest::CountLogLines("Refusing file [" + row.name + "]: " + row.why));
  }
  EXPECT_FALSE(kwtest::PathExists(beside + "/seed.xml"));
}

// After the get phase each client removes what its side no longer needs, and
// only for a side that succeeded with a non-empty list.
TEST(DownloadClients, CleanUpsRemoveOnlyWhatASucceededSideDoesNotNeed) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix, {5});
  const tRetrievalSide side = *kit.sides.begin();
  int status = 0;
  auto packages = kit.Make<CPackagesDownloadClient>(status);
  auto updates = kit.Make<CUpdatesDownloadClient>(status);
  const std::string media = kit.LocalFolder(kit.version, 2, kUnix);
  const std::string walkRoot = kit.LocalFolder(kit.version, 5, kUnix);
  kwtest::WriteTextFile(walkRoot + "/needed.bin", "n");
  kwtest::WriteTextFile(walkRoot + "/stale/old.bin", "o");
  kwtest::WriteTextFile(kit.LocalFolder(kit.version, 6, kUnix) + "/CU1/x", "loose");
  const std::string hotfixes = kit.LocalFolder(kit.version, 3, kUnix);
  kwtest::WriteTextFile(
      hotfixes + "/A/Config/UpdateFileInstallMap.xml",
      InstallMap({{5, {"bin/f"}}, {7, {"bin/f", "bin/g", "../../../../escape"}}}));
  kwtest::WriteTextFile(hotfixes + "/A/bin/f", "f");
  kwtest::WriteTextFile(hotfixes + "/A/bin/g", "g");
  kwtest::WriteTextFile(hotfixes + "/B/file", "b");
  kwtest::WriteTextFile(hotfixes + "/X-PreRelease-1/file", "p");
  kwtest::WriteTextFile(hotfixes + "/leftover.zip", "z");
  const std::string escape = media.substr(0, media.rfind('/')) + "/escape";  // beside the media
  ASSERT_TRUE(kwtest::WriteTextFile(escape, "sentinel"));

  const std::string relativeNeeded =
      walkRoot.substr(media.size() + 1) + "/needed.bin";  // relative to the media folder
  tRetrievalEntryMap packageResults;
  tRetrievalEntryMap updateResults;
  // A failed side and a side with an empty list are left alone.
  packageResults[side].m_status = static_cast<int>(0x80000026);
  packageResults[side].m_allFiles = {FileEntry(relativeNeeded, "1")};
  updateResults[side];
  EXPECT_EQ(0, packages->RunPostGetFileOperations(side, packageResults));
  EXPECT_EQ(0, updates->RunPostGetFileOperations(side, updateResults));
  EXPECT_TRUE(kwtest::PathExists(walkRoot + "/stale/old.bin"));
  EXPECT_TRUE(kwtest::PathExists(hotfixes + "/B/file"));

  packageResults[side].m_status = 0;
  updateResults[side].m_allFiles = {tListedFile("x", "A.zip", "1")};
  EXPECT_EQ(0, packages->RunPostGetFileOperations(side, packageResults));
  EXPECT_EQ(0, updates->RunPostGetFileOperations(side, updateResults));
  EXPECT_TRUE(kwtest::PathExists(walkRoot + "/needed.bin"));
  EXPECT_FALSE(kwtest::PathExists(walkRoot + "/stale"));
  EXPECT_TRUE(kwtest::PathExists(kit.LocalFolder(kit.version, 6, kUnix) + "/CU1/x"));  // loose
  EXPECT_TRUE(kwtest::PathExists(hotfixes + "/A/bin/f"));
  EXPECT_FALSE(kwtest::PathExists(hotfixes + "/A/bin/g"));  // only package 7 has it
  EXPECT_FALSE(kwtest::PathExists(hotfixes + "/B"));
  EXPECT_TRUE(kwtest::PathExists(hotfixes + "/X-PreRelease-1/file"));
  EXPECT_TRUE(kwtest::PathExists(hotfixes + "/leftover.zip"));
  EXPECT_EQ("sentinel", kwtest::ReadTextFile(escape));
}

// The update clean-up removes a file an update's install map lists for
// another package only when its path stays in that update's folder: a path
// through a link of the update's folder that leads into the next update's
// folder is skipped and said, and the next update keeps its file.
TEST(DownloadClients, UpdateCleanUpSkipsAMappedPathThroughALinkOutOfItsUpdate) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix, {5});
  const tRetrievalSide side = *kit.sides.begin();
  int status = 0;
  auto updates = kit.Make<CUpdatesDownloadClient>(status);
  ASSERT_EQ(0, status);
  const std::string hotfixes = LocalFolderPath(kit, 3, kUnix);
  kwtest::WriteTextFile(hotfixes + "/A/Config/UpdateFileInstallMap.xml",
                        InstallMap({{5, {"bin/f"}}, {7, {"bin/g", "next/file"}}}));
  kwtest::WriteTextFile(hotfixes + "/A/bin/f", "f");
  kwtest::WriteTextFile(hotfixes + "/A/bin/g", "g");
  kwtest::WriteTextFile(hotfixes + "/B/file", "b");
  ASSERT_EQ(0, ::symlink("../B", (hotfixes + "/A/next").c_str()));

  tRetrievalEntryMap results;
  results[side].m_allFiles = {tListedFile("x", "A.zip", "1"), tListedFile("x", "B.zip", "1")};
  EXPECT_EQ(0, updates->RunPostGetFileOperations(side, results));
  EXPECT_TRUE(kwtest::PathExists(hotfixes + "/A/bin/f"));
  EXPECT_FALSE(kwtest::PathExists(hotfixes + "/A/bin/g"));  // only package 7 has it
  EXPECT_EQ("b", kwtest::ReadTextFile(hotfixes + "/B/file"));
  EXPECT_EQ(1, patchtest::CountLogLines("Skipping file [next/file] of update [" + hotfixes +
                                        "/A]: its path leaves the update folder"));
}

// The media clean-up takes the files of the media folder as they lie: a link
// is neither a candidate nor followed (what lies behind it stays), files below
// a "LooseUpdates" folder are never candidates; a UNIX side deletes its
// candidates and the folders left empty, down to the deepest, while a folder
// holding only a link stays; a Windows side hands its candidates, named from
// the media folder down, to the data manager.
TEST(DownloadClients, MediaCleanUpLeavesLinksAndWhatLiesBehindThem) {
  for (int osId : {kUnix, kWindows}) {
    SCOPED_TRACE(osId);
    EngineKit kit;
    kit.Start();
    kit.AddSide(osId);
    const tRetrievalSide side = *kit.sides.begin();
    int status = 0;
    auto packages = kit.Make<CPackagesDownloadClient>(status);
    const std::string media = LocalFolderPath(kit, 2, osId);
    const std::string root = LocalFolderPath(kit, osId == kUnix ? 5 : 2, osId);
    const std::string outside = kit.host.Sub("outside");
    kwtest::WriteTextFile(outside + "/behind.bin", "b");
    patchtest::MakeDirs(outside + "/emptyBehind");
    kwtest::WriteTextFile(root + "/needed.bin", "n");
    kwtest::WriteTextFile(root + "/stale.bin", "s");
    kwtest::WriteTextFile(root + "/deep/a/old.bin", "o");
    patchtest::MakeDirs(root + "/deep/b/c");
    patchtest::MakeDirs(root + "/holder");
    ASSERT_EQ(0, symlink((outside + "/behind.bin").c_str(), (root + "/holder/link.bin").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/linked").c_str()));
    kwtest::WriteTextFile(root + "/LooseUpdates/U1/file", "u");

    tRetrievalEntryMap results;
    results[side].m_status = 0;
    // The list names its files relative to the media folder.
    const std::string relative =
        root == media ? "needed.bin" : root.substr(media.size() + 1) + "/needed.bin";
    results[side].m_allFiles = {FileEntry(relative, "1")};
    EXPECT_EQ(0, packages->RunPostGetFileOperations(side, results));

    struct stat st;
    EXPECT_EQ(0, lstat((root + "/holder/link.bin").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(0, lstat((root + "/linked").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("b", kwtest::ReadTextFile(outside + "/behind.bin"));
    EXPECT_TRUE(kwtest::PathExists(outside + "/emptyBehind"));
    EXPECT_TRUE(kwtest::PathExists(root + "/needed.bin"));
    EXPECT_TRUE(kwtest::PathExists(root + "/LooseUpdates/U1/file"));
    if (osId == kUnix) {
      EXPECT_FALSE(kwtest::PathExists(root + "/stale.bin"));
      EXPECT_FALSE(kwtest::PathExists(root + "/deep"));
      EXPECT_TRUE(kwtest::PathExists(root + "/holder"));
    } else {
      EXPECT_EQ((std::set<std::string>{root + "/deep/a/old.bin", root + "/stale.bin"}),
                kit.data.winCandidates);
      EXPECT_EQ((std::set<std::string>{root + "/WinPackages.xml", root + "/needed.bin"}),
                kit.data.winNeeded);
      EXPECT_TRUE(kwtest::PathExists(root + "/stale.bin"));
      EXPECT_TRUE(kwtest::PathExists(root + "/deep/b/c"));
    }
  }
}

// The packages clean-up walks its media folder holding a folder per level: a
// tree more than 256 levels deep below it stops the walk with a line, and
// nothing is deleted (neither the stale file nor the empty folders).
TEST(DownloadClients, MediaCleanUpStopsAtATreeDeeperThanItsWalkGoes) {
  EngineKit kit;
  kit.Start();
  kit.AddSide(kUnix);
  const tRetrievalSide side = *kit.sides.begin();
  int status = 0;
  auto packages = kit.Make<CPackagesDownloadClient>(status);
  const std::string media = LocalFolderPath(kit, 2, kUnix);
  const std::string root = LocalFolderPath(kit, 5, kUnix);
  kwtest::WriteTextFile(root + "/needed.bin", "n");
  kwtest::WriteTextFile(root + "/stale.bin", "s");
  ASSERT_TRUE(kwtest::MakeDeepChain(root, "deep", 257, ""));
  tRetrievalEntryMap results;
  results[side].m_status = 0;
  results[side].m_allFiles = {FileEntry(root.substr(media.size() + 1) + "/needed.bin", "1")};
  EXPECT_EQ(0, packages->RunPostGetFileOperations(side, results));
  EXPECT_EQ(1, patchtest::CountLogLines("Cannot walk through [" + root));
  EXPECT_TRUE(kwtest::PathExists(root + "/stale.bin"));
  EXPECT_EQ(kwtest::DeepChainLevels(root, "deep"), 257);
  EXPECT_TRUE(kwtest::RemoveDeepChain(root, "deep", ""));
}

// A media folder for the clean-up tests below: files the side lists
// (one of them changed on disk, one missing), and files it does not list, in
// nested folders; with aged, every folder's times are put an hour back.
struct MediaCase {
  std::string media;  // the folder the list names its files from
  std::string root;   // the folder the clean-up walks
  std::vector<std::string> onDisk;
  tRetrievalEntryMap results;
};

MediaCase MakeMediaCase(EngineKit& kit, int osId, bool aged) {
  MediaCase c;
  c.media = LocalFolderPath(kit, 2, osId);
  c.root = LocalFolderPath(kit, osId == kUnix ? 5 : 2, osId);
  const std::string below = c.root == c.media ? "" : c.root.substr(c.media.size() + 1) + "/";
  std::vector<tListedFile> listed;
  for (const char* name : {"pkg/a/one.bin", "pkg/a/two.bin", "pkg/b/changed.bin", "top.bin"}) {
    kwtest::WriteTextFile(c.root + "/" + name, "listed");
    listed.push_back(FileEntry(below + name, "1"));
  }
  kwtest::WriteTextFile(c.root + "/pkg/b/changed.bin", "not what the list says");
  listed.push_back(FileEntry(below + "pkg/gone/missing.bin", "1"));
  for (const char* name : {"pkg/a/extra.bin", "old/1/2/stale.bin", "old/3/stale.bin", "x.bin"})
    kwtest::WriteTextFile(c.root + "/" + name, "extra");
  kwtest::WriteTextFile(c.root + "/LooseUpdates/U1/file", "loose");
  c.onDisk = {"LooseUpdates/U1/file", "old/1/2/stale.bin", "old/3/stale.bin",
              "pkg/a/extra.bin",      "pkg/a/one.bin",     "pkg/a/two.bin",
              "pkg/b/changed.bin",    "top.bin",           "x.bin"};
  if (aged) {
    for (const char* folder : {"/pkg/a", "/pkg/b", "/pkg", "/old/1/2", "/old/1", "/old/3", "/old",
                               "/LooseUpdates/U1", "/LooseUpdates", ""}) {
      struct timespec times[2];
      ::clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= 3600;
      times[1] = times[0];
      EXPECT_EQ(0, ::utimensat(AT_FDCWD, (c.root + folder).c_str(), times, 0)) << folder;
    }
  }
  const tRetrievalSide side = *kit.sides.begin();
  c.results[side].m_status = 0;
  c.results[side].m_allFiles = listed;
  return c;
}

// A started kit with one side of osId, the packages client that cleans that
// side's media up, and the media case it works on.
struct CleanUpRun {
  CleanUpRun(int osId, bool aged) {
    kit.Start();
    kit.AddSide(osId);
    side = *kit.sides.begin();
    int status = 0;
    packages = kit.Make<CPackagesDownloadClient>(status);
    c = MakeMediaCase(kit, osId, aged);
  }
  EngineKit kit;
  tRetrievalSide side;
  std::unique_ptr<CPackagesDownloadClient> packages;
  MediaCase c;
};

// What a media clean-up marked (a Windows side: its candidates; a UNIX side:
// the files it deleted) and the files its walk logged, each as root-relative
// paths, sorted.
struct CleanUpSeen {
  std::vector<std::string> marked;
  std::vector<std::string> logged;
};

CleanUpSeen SeeCleanUp(EngineKit& kit, const MediaCase& c, int osId) {
  CleanUpSeen seen;
  const std::string prefix = c.root + "/";
  if (osId == kUnix) {
    for (const std::string& file : c.onDisk)
      if (!kwtest::PathExists(prefix + file)) seen.marked.push_back(file);
  } else {
    for (const std::string& path : kit.data.winCandidates)
      seen.marked.push_back(path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size())
                                                                        : path);
  }
  const std::string found = "Found media file [" + prefix;
  for (const std::string& line : patchtest::LogLines()) {
    const size_t at = line.find(found);
    if (at != std::string::npos)
      seen.logged.push_back(line.substr(at + found.size(), line.size() - at - found.size() - 1));
  }
  std::sort(seen.marked.begin(), seen.marked.end());
  std::sort(seen.logged.begin(), seen.logged.end());
  return seen;
}

// The media clean-up whose walk ran beside the check marks the same files and
// writes the same lines as the one that walks after the get phase: on a cache
// with files the side does not list, files it lists that are missing or
// changed, and files below "LooseUpdates"; with folders changed long ago
// (their times tell) and just now (listed again).
TEST(DownloadClients, MediaCleanUpWithItsWalkRunAheadMarksWhatTheWalkAfterTheGetMarks) {
  const std::vector<std::string> extra = {"old/1/2/stale.bin", "old/3/stale.bin", "pkg/a/extra.bin",
                                          "x.bin"};
  for (int osId : {kUnix, kWindows}) {
    for (bool aged : {true, false}) {
      for (bool ahead : {false, true}) {
        SCOPED_TRACE(std::to_string(osId) + (aged ? " aged" : " fresh") +
                     (ahead ? " ahead" : " after"));
        CleanUpRun run(osId, aged);
        EngineKit& kit = run.kit;
        const tRetrievalSide& side = run.side;
        auto& packages = run.packages;
        MediaCase& c = run.c;
        if (ahead) packages->StartCleanupListing(side);
        EXPECT_EQ(0, packages->RunPostGetFileOperations(side, c.results));
        const CleanUpSeen seen = SeeCleanUp(kit, c, osId);
        EXPECT_EQ(extra, seen.marked);
        EXPECT_EQ(c.onDisk, seen.logged);
        EXPECT_EQ(1, patchtest::CountLogLines("Number of media files to delete [4]"));
      }
    }
  }
}

// The Windows sides share one media folder, so one walk run ahead serves the
// clean-up of each: the second side's clean-up marks what the first marked.
TEST(DownloadClients, AWalkRunAheadServesEveryCleanUpOfItsFolder) {
  const std::vector<std::string> extra = {"old/1/2/stale.bin", "old/3/stale.bin", "pkg/a/extra.bin",
                                          "x.bin"};
  CleanUpRun run(kWindows, true);
  run.packages->StartCleanupListing(run.side);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(0, run.packages->RunPostGetFileOperations(run.side, run.c.results));
    EXPECT_EQ(extra, SeeCleanUp(run.kit, run.c, kWindows).marked);
    EXPECT_EQ(pass, patchtest::CountLogLines("Number of media files to delete [4]"));
  }
}

// A listed path matches the file on disk whichever separator it is written
// with, also where "\\" and "/" sort another way than the characters around
// them ("-" and "0" on either side of "/", letters after "\\"); what the side
// does not list is marked, and a Windows media keeps its package description.
TEST(DownloadClients, MediaCleanUpMatchesListedPathsWrittenWithEitherSeparator) {
  const std::vector<std::string> listed = {"pkg\\a.bin", "pkg\\sub/z.bin", "pkg-x/b.bin",
                                           "pkg0.bin", "pkg/sub\\y.bin"};
  const std::vector<std::string> onDisk = {"pkg/a.bin",   "pkg/sub/z.bin", "pkg-x/b.bin",
                                           "pkg0.bin",    "pkg/sub/y.bin", "pkg/b.bin",
                                           "pkg-x/a.bin", "pkg1.bin",      "WinPackages.xml"};
  for (int osId : {kUnix, kWindows}) {
    SCOPED_TRACE(osId);
    CleanUpRun run(osId, true);
    MediaCase& c = run.c;
    std::filesystem::remove_all(c.root);
    const std::string below = c.root == c.media ? "" : c.root.substr(c.media.size() + 1) + "/";
    std::vector<tListedFile> files;
    for (const std::string& name : listed) files.push_back(FileEntry(below + name, "1"));
    c.results.begin()->second.m_allFiles = files;
    c.onDisk.clear();
    for (const std::string& name : onDisk) {
      kwtest::WriteTextFile(c.root + "/" + name, "x");
      c.onDisk.push_back(name);
    }
    EXPECT_EQ(0, run.packages->RunPostGetFileOperations(run.side, c.results));
    std::vector<std::string> marked = {"pkg-x/a.bin", "pkg/b.bin", "pkg1.bin"};
    // The package description is kept only at the top of a Windows media.
    if (osId == kUnix) marked.insert(marked.begin(), "WinPackages.xml");
    EXPECT_EQ(marked, SeeCleanUp(run.kit, c, osId).marked);
    EXPECT_EQ(1, patchtest::CountLogLines("Number of media files to delete [" +
                                          std::to_string(marked.size()) + "]"));
  }
}

// A file whose name holds a "\\" and the file that name reads as with "/"
// are one media path: it is a candidate once when the side does not list it
// and none when it does, with the walk run ahead and with the walk after the
// get phase; the other files are marked as ever.
TEST(DownloadClients, MediaCleanUpCountsAPathFoundTwiceOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> marked;  // with "/": the nested files a UNIX side deletes
  };
  const std::vector<std::string> onDisk = {"pkg\\dup.bin", "pkg/dup.bin", "pkg/a.bin", "z.bin"};
  const std::vector<Row> rows = {
      {"not listed", {"pkg/a.bin"}, {"pkg/dup.bin", "z.bin"}},
      {"listed with /", {"pkg/dup.bin", "z.bin"}, {"pkg/a.bin"}},
      {"listed with \\", {"pkg\\dup.bin", "pkg/a.bin", "z.bin"}, {}},
  };
  for (int osId : {kUnix, kWindows}) {
    for (bool ahead : {false, true}) {
      for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(osId) + (ahead ? " ahead " : " after ") + row.name);
        CleanUpRun run(osId, true);
        MediaCase& c = run.c;
        std::filesystem::remove_all(c.root);
        const std::string below = c.root == c.media ? "" : c.root.substr(c.media.size() + 1) + "/";
        std::vector<tListedFile> files;
        for (const std::string& name : row.listed) files.push_back(FileEntry(below + name, "1"));
        c.results.begin()->second.m_allFiles = files;
        for (const std::string& name : onDisk) kwtest::WriteTextFile(c.root + "/" + name, "x");
        if (ahead) run.packages->StartCleanupListing(run.side);
        EXPECT_EQ(0, run.packages->RunPostGetFileOperations(run.side, c.results));
        EXPECT_EQ(1, patchtest::CountLogLines("Number of media files to delete [" +
                                              std::to_string(row.marked.size()) + "]"));
        std::set<std::string> expected;
        for (const std::string& name : row.marked) expected.insert(c.root + "/" + name);
        if (osId == kWindows) {
          EXPECT_EQ(expected, run.kit.data.winCandidates);
          continue;
        }
        for (const std::string& name : onDisk)
          EXPECT_EQ(expected.count(c.root + "/" + name) == 0,
                    kwtest::PathExists(c.root + "/" + name))
              << name;
      }
    }
  }
}

// A media folder whose walked paths take several hundred kilobytes (more than
// one of the blocks the walk keeps its paths in): the clean-up marks exactly
// the files the side does not list and a Windows side keeps exactly the media
// paths of what it lists, with "/" for "\\", whichever walk is taken.
TEST(DownloadClients, MediaCleanUpOfManyPathsMarksAndKeepsEachOnce) {
  constexpr int kFiles = 1500;  // about 200 KB of paths
  for (int osId : {kUnix, kWindows}) {
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(std::to_string(osId) + (ahead ? " ahead" : " after"));
      CleanUpRun run(osId, true);
      MediaCase& c = run.c;
      std::filesystem::remove_all(c.root);
      const std::string below = c.root == c.media ? "" : c.root.substr(c.media.size() + 1) + "/";
      std::vector<tListedFile> files;
      std::vector<std::string> marked;
      std::set<std::string> kept = {c.media + "/WinPackages.xml"};
      c.onDisk.clear();
      for (int k = 0; k < kFiles; ++k) {
        const std::string folder = "pkg" + std::to_string(k % 7);
        const std::string name = "file-" + std::to_string(k) + "-" + std::string(60, 'a' + k % 26);
        kwtest::WriteTextFile(c.root + "/" + folder + "/" + name, "x");
        c.onDisk.push_back(folder + "/" + name);
        if (k % 2 == 1) {
          marked.push_back(folder + "/" + name);
          continue;
        }
        // Listed in an order of their own, some with "\\".
        files.insert(files.begin() + (files.size() * 5 / 11),
                     FileEntry(below + folder + (k % 4 == 0 ? "\\" : "/") + name, "1"));
        kept.insert(c.root + "/" + folder + "/" + name);
      }
      std::sort(c.onDisk.begin(), c.onDisk.end());
      std::sort(marked.begin(), marked.end());
      c.results.begin()->second.m_allFiles = files;
      if (ahead) run.packages->StartCleanupListing(run.side);
      EXPECT_EQ(0, run.packages->RunPostGetFileOperations(run.side, c.results));
      EXPECT_EQ(marked, SeeCleanUp(run.kit, c, osId).marked);
      EXPECT_EQ(1, patchtest::CountLogLines("Number of media files to delete [" +
                                            std::to_string(marked.size()) + "]"));
      if (osId == kWindows) {
        EXPECT_EQ(kept, run.kit.data.winNeeded);
      }
    }
  }
}

// A walk run ahead is not taken once a folder it walked has changed: a file
// added deep down, a file removed, a folder put in the place of a file; the
// clean-up marks what the folder holds when it runs.
TEST(DownloadClients, MediaWalkRunAheadIsNotTakenAfterTheFolderChanged) {
  struct Change {
    const char* name;
    std::function<void(const std::string& root)> apply;
    std::vector<std::string> marked;
  };
  const std::vector<Change> changes = {
      {"added deep",
       [](const std::string& root) { kwtest::WriteTextFile(root + "/old/1/2/new.bin", "n"); },
       {"old/1/2/new.bin", "old/1/2/stale.bin", "old/3/stale.bin", "pkg/a/extra.bin", "x.bin"}},
      {"removed",
       [](const std::string& root) { EXPECT_EQ(0, ::unlink((root + "/pkg/a/extra.bin").c_str())); },
       {"old/1/2/stale.bin", "old/3/stale.bin", "x.bin"}},
      {"folder for a file",
       [](const std::string& root) {
         EXPECT_EQ(0, ::unlink((root + "/x.bin").c_str()));
         kwtest::WriteTextFile(root + "/x.bin/inner.bin", "i");
       },
       {"old/1/2/stale.bin", "old/3/stale.bin", "pkg/a/extra.bin", "x.bin/inner.bin"}},
  };
  for (int osId : {kWindows, kUnix}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::to_string(osId) + " " + change.name);
      CleanUpRun run(osId, true);
      EngineKit& kit = run.kit;
      const tRetrievalSide& side = run.side;
      auto& packages = run.packages;
      MediaCase& c = run.c;
      packages->StartCleanupListing(side);
      packages->WaitForCleanupListings();
      change.apply(c.root);
      c.onDisk.clear();
      for (const auto& entry : std::filesystem::recursive_directory_iterator(c.root))
        if (entry.is_regular_file())
          c.onDisk.push_back(entry.path().string().substr(c.root.size() + 1));
      EXPECT_EQ(0, packages->RunPostGetFileOperations(side, c.results));
      EXPECT_EQ(change.marked, SeeCleanUp(kit, c, osId).marked);
    }
  }
}

// A link planted where a clean-up's folder is expected (the side's OS
// folder, its folder of CU packs, its folder of updates), for the three
// clean-ups of a side that succeeded. Leading out of the cache root: nothing
// is walked or removed through it, what lies behind it stays whole, the link
// stays, and the refusal names it in the log. Staying inside: it is followed,
// and the clean-up of that folder works behind it; the link stays.
TEST(DownloadClients, CleanUpsFollowALinkWhereTheirFolderIsOnlyInsideTheCache) {
  struct Row {
    int type;
    bool inside;
    std::vector<std::string> left;  // behind the link afterwards
  };
  const std::vector<std::string> all = {"A/Config/update.ini", "B/file", "CU1/x", "CU5/x",
                                        "stale.bin"};
  const std::vector<Row> rows = {
      {5, false, all},
      {6, false, all},
      {3, false, all},
      // The media clean-up: nothing there is needed.
      {5, true, {}},
      // The pack clean-up: every pack but the side's own.
      {6, true, {"A/Config/update.ini", "B/file", "CU5/x", "stale.bin"}},
      // The updates clean-up: every update folder not listed.
      {3, true, {"A/Config/update.ini", "stale.bin"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + (row.inside ? " inside" : " leading out"));
    EngineKit kit;
    kit.version = Level(20, 512, 5);
    kit.Start();
    kit.AddSide(kUnix, {5});
    const tRetrievalSide side = *kit.sides.begin();
    int status = 0;
    auto packages = kit.Make<CPackagesDownloadClient>(status);
    auto packs = kit.Make<CCumulativePackDownloadClient>(status);
    auto updates = kit.Make<CUpdatesDownloadClient>(status);
    const std::string link = LocalFolderPath(kit, row.type, kUnix);
    const std::string target = row.inside ? kit.cacheRoot + "/elsewhere" : kit.host.Sub("outside");
    for (const std::string& file : all)
      ASSERT_TRUE(kwtest::WriteTextFile(target + "/" + file, file));
    ASSERT_TRUE(patchtest::MakeDirs(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));

    tRetrievalEntryMap results;
    results[side].m_status = 0;
    results[side].m_allFiles = {tListedFile("needed.bin", "A.zip", "1")};
    EXPECT_EQ(0, packages->RunPostGetFileOperations(side, results));
    packs->RunPostGetFileOperations(side, results);
    EXPECT_EQ(0, updates->RunPostGetFileOperations(side, results));

    std::vector<std::string> left = kwtest::FilesBelow(target);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(row.left, left);
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const int refusals = patchtest::CountLogLines("Refusing link [" + link + "] to [" + target +
                                                  "]: it leads out of [" + kit.cacheRoot + "]");
    if (row.inside)
      EXPECT_EQ(0, refusals);
    else
      EXPECT_GE(refusals, 1);
  }
}

TEST(DownloadClients, PackCleanUpKeepsTheSidesOwnPack) {
  EngineKit kit;
  kit.version = Level(20, 512, 5);
  kit.Start();
  kit.AddSide(kWindows);
  const tRetrievalSide side = *kit.sides.begin();
  int status = 0;
  auto packs = kit.Make<CCumulativePackDownloadClient>(status);
  const std::string root = kit.LocalFolder(kit.version, 6, kWindows);
  for (const char* cu : {"CU3", "CU5", "CU7", "CU05"})
    kwtest::WriteTextFile(root + "/" + cu + "/f", "x");
  tRetrievalEntryMap results;
  results[side].m_status = static_cast<int>(0x440001D8);
  results[side].m_allFiles = {FileEntry("a", "1")};
  EXPECT_EQ(0, packs->RunPostGetFileOperations(side, results));
  EXPECT_TRUE(kwtest::PathExists(root + "/CU3"));
  results[side].m_status = 0;
  EXPECT_EQ(0, packs->RunPostGetFileOperations(side, results));
  EXPECT_FALSE(kwtest::PathExists(root + "/CU3"));
  EXPECT_TRUE(kwtest::PathExists(root + "/CU5"));
  EXPECT_FALSE(kwtest::PathExists(root + "/CU7"));
  EXPECT_TRUE(kwtest::PathExists(root + "/CU05"));
}

// The update installer is used only when it is the file whose checksum the
// download center published beside it; then "InstallUpdates" is made
// executable for UNIX sides.
TEST(UpdatesKind, InstallerIsUnpackedOnlyWhenItMatchesItsPublishedChecksum) {
  struct Row {
    const char* published;  // nullptr: no companion
    bool used;
  };
  const Row rows[] = {{"match", true}, {"0", false}, {nullptr, false}, {"12345", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.published ? row.published : "none");
    EngineKit kit;
    kit.Start();
    kit.AddSide(kUnix);
    int status = 0;
    auto engine = kit.Make<CUpdatesDownloadClient>(status);
    const std::string archive = WriteCenterInstaller(kit, kUnix);
    ASSERT_FALSE(archive.empty());
    if (row.published != nullptr) {
      const std::string text = std::string(row.published) == "match"
                                   ? WinChecksum(kwtest::ReadTextFile(archive))
                                   : row.published;
      kwtest::WriteTextFile(archive + ".description", text);
    }
    const int result = engine->GetInstallerFiles(kit.data.baseFolder, *kit.media, kUnix);
    const std::string local = kit.LocalFolder(kit.version, 3, kUnix);
    const std::string installer = local.substr(0, local.rfind('/')) + "/InstallUpdates";
    struct stat st;
    if (row.used) {
      EXPECT_EQ(0, result);
      ASSERT_EQ(0, stat(installer.c_str(), &st));
      EXPECT_EQ(0755u, st.st_mode & 0777);
    } else {
      EXPECT_NE(0, result);
      EXPECT_FALSE(kwtest::PathExists(installer));
    }
    EXPECT_FALSE(kwtest::PathExists(local.substr(0, local.rfind('/')) + "/PatchInstaller.exe"));
  }
}

// A damaged installer download never replaces the installer already in the
// cache: the download center publishes the good one's checksum, serves other
// bytes, and the older copy stays as it was while the step fails.
TEST(UpdatesKind, DamagedInstallerLeavesTheCachedOneAsItWas) {
  EngineKit kit;
  kwtest::NginxCenter nginx(kit.host.Sub("nginx"), kit.serverRoot);
  ASSERT_TRUE(nginx.Ok());
  kit.Start(nginx.HttpServer());
  kit.AddSide(kUnix);
  int status = 0;
  auto engine = kit.Make<CUpdatesDownloadClient>(status);
  const std::string archive = WriteCenterInstaller(kit, kUnix);
  ASSERT_FALSE(archive.empty());
  const std::string good = kwtest::ReadTextFile(archive);
  kwtest::WriteTextFile(archive + ".description", WinChecksum(good));
  kwtest::WriteTextFile(archive, Damaged(good));

  const std::string local = kit.LocalFolder(kit.version, 3, kUnix);
  const std::string folder = local.substr(0, local.rfind('/'));
  patchtest::MakeDirs(folder);
  kwtest::WriteTextFile(folder + "/PatchInstaller.exe", good);

  EXPECT_EQ(static_cast<int>(0x80000026),
            engine->GetInstallerFiles(kit.data.baseFolder, *kit.media, kUnix));
  EXPECT_EQ(good, kwtest::ReadTextFile(folder + "/PatchInstaller.exe"));
  EXPECT_FALSE(kwtest::PathExists(folder + "/InstallUpdates"));
  EXPECT_EQ(std::set<std::string>{"PatchInstaller.exe"}, kwtest::FolderNames(folder));
}

// What the installer step returns when unpacking the archive or deleting it
// afterwards fails, for each kind that fetches it: a pack's step fails with
// the delete's code whenever the archive stays; the updates kind returns the
// extraction's code and only logs a delete that failed. The failures are
// real: an archive that is no archive; one whose entry is a folder of the
// archive's own name, which replaces the archive so that no file is left to
// delete; and the folder losing its write right right after the fetch, for a
// user without root's rights (nothing can be unpacked or deleted there).
TEST(InstallerKinds, ExtractionAndArchiveDeleteFailuresGiveEachKindsResult) {
  enum Archive { kGood, kNotAnArchive, kFolderAtItsName };
  struct Row {
    const char* what;
    Archive archive;
    bool lockFolder;
    int packResult;
    int updatesResult;
  };
  const int kExtraction = static_cast<int>(0x8000001C);
  const int kAccessDenied = static_cast<int>(0x80070005);  // EACCES
  const int kIsFolder = static_cast<int>(0x8007010B);      // EISDIR
  const Row rows[] = {
      {"unpacked, deleted", kGood, false, 0, 0},
      {"not unpacked, deleted", kNotAnArchive, false, kExtraction, kExtraction},
      {"unpacked, not deleted", kFolderAtItsName, false, kIsFolder, 0},
      {"not unpacked, not deleted", kGood, true, kAccessDenied, kExtraction},
  };
  for (const InstallerKind kind : {InstallerKind::kPack, InstallerKind::kUpdates}) {
    for (const Row& row : rows) {
      const bool pack = kind == InstallerKind::kPack;
      SCOPED_TRACE(std::string(pack ? "pack: " : "updates: ") + row.what);
      EngineKit kit;
      kit.AddSide(kUnix);
      const std::string archive = WriteCenterInstaller(kit, kUnix);
      ASSERT_FALSE(archive.empty());
      if (row.archive == kNotAnArchive) kwtest::WriteTextFile(archive, "not an archive");
      if (row.archive == kFolderAtItsName) {
        ASSERT_TRUE(kwtest::WriteArchive(
            archive, kwtest::ArchiveFormat::Zip,
            {kwtest::ArchiveEntry::MakeFile("InstallUpdates", "#!/bin/sh\nexit 0\n"),
             kwtest::ArchiveEntry::MakeFile("PatchInstaller.exe/readme", "r")}));
      }
      kwtest::WriteTextFile(archive + ".description", WinChecksum(kwtest::ReadTextFile(archive)));
      const std::string hotfixes = kit.LocalFolder(kit.version, 3, kUnix);
      const std::string folder = hotfixes.substr(0, hotfixes.rfind('/'));
      patchtest::MakeDirs(folder);
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(kit.host.Path()));
      const int expected = pack ? row.packResult : row.updatesResult;
      const std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
        kit.Start();
        CMediaConfiguration config(kProtocolHttp, kit.cacheRoot, kit.serverRoot, false, false);
        FolderLockingMedia media(config);
        media.HoldLocalCache(kit.heldCache.folder);
        media.lockAfter = row.lockFolder ? "/PatchInstaller.exe" : "/no file of this name";
        int status = 0;
        std::unique_ptr<CComponentsRetrieval> engine;
        if (pack)
          engine = kit.Make<CCumulativePackDownloadClient>(status);
        else
          engine = kit.Make<CUpdatesDownloadClient>(status);
        const int result = engine->GetInstallerFiles(kit.data.baseFolder, media, kUnix);
        chmod(folder.c_str(), 0755);
        char text[64] = "";
        if (result != expected)
          snprintf(text, sizeof(text), "result 0x%08x, expected 0x%08x",
                   static_cast<unsigned>(result), static_cast<unsigned>(expected));
        return std::string(text);
      });
      EXPECT_EQ("", failures);
      const bool unpacked = row.archive != kNotAnArchive && !row.lockFolder;
      EXPECT_EQ(unpacked, kwtest::PathExists(folder + "/InstallUpdates"));
      // The updates kind's UNIX installer gets its mode line after every
      // unpack, one that failed included; a pack's installer none.
      const std::string installer = folder + "/InstallUpdates";
      EXPECT_EQ(!pack && unpacked ? 1 : 0,
                patchtest::CountLogLines("Successfully modified the permission for file [" +
                                         installer + "]"));
      EXPECT_EQ(!pack && !unpacked ? 1 : 0,
                patchtest::CountLogLines("Cannot modify permission on file [" + installer +
                                         "], continuing"));
      // What stands at the archive's name: the archive itself where the
      // folder was locked, the archive's folder where it put one there,
      // nothing where the delete succeeded.
      struct stat st;
      const bool present = stat((folder + "/PatchInstaller.exe").c_str(), &st) == 0;
      EXPECT_EQ(row.lockFolder || row.archive == kFolderAtItsName, present);
      if (present) {
        EXPECT_EQ(row.archive == kFolderAtItsName, S_ISDIR(st.st_mode));
      }
    }
  }
}

// The install map's and the installer's descriptions are checksum texts: one
// served as a MiB or 3 GiB of "1", as an endless body or as words is refused
// while it arrives (the scripted server keeps sending; the check stops at the
// companion's bound), the side's step fails with the refusal's line, nothing
// of it is stored, and the pair and the installer the cache holds stay as
// they were. A checksum text is taken as before. The MiB comes before the
// bodies that never end: a step that fetches a description without its
// check fails there on the step's result, before it would fetch one of them.
TEST(CompanionBounds, DescriptionsOfAnySizeOrFormFailTheirStepAndAreNeverStored) {
  using S = kwtest::ScriptedServer;
  const int kNotChecksum = static_cast<int>(0x8C20000D);
  struct Row {
    const char* what;
    S::Script description;  // of the map and of the installer; empty body: the right one
    bool taken;
  };
  const Row rows[] = {
      {"a checksum", {S::kServe, ""}, true},
      {"a MiB of ones", {S::kRepeat, "1", 0, 1ull << 20}, false},
      {"3 GiB of ones", {S::kRepeat, "1", 0, 3ull << 30}, false},
      {"endless", {S::kEndless, "7"}, false},
      {"words", {S::kServe, "checksum 1234"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    S server;
    kit.version = Level(20, 512, 5);
    kit.Start(server.Server());
    kit.AddSide(kWindows, {1});
    WritePackFixture(kit, kWindows, "pack payload", false);
    const std::string archive = WriteCenterInstaller(kit, kWindows);
    ASSERT_FALSE(archive.empty());
    kwtest::WriteTextFile(archive + ".description", WinChecksum(kwtest::ReadTextFile(archive)));
    const std::string map = kit.CenterFile(10, kWindows);
    // Every file of the center is served as it is, then the descriptions as
    // the row says.
    const auto serve = [&](const std::string& path) {
      server.Set(path.substr(kit.serverRoot.size()), {S::kServe, kwtest::ReadTextFile(path)});
    };
    for (const std::string& path :
         {kit.CenterFile(11, 0), map, map + ".description", archive, archive + ".description"})
      serve(path);
    int status = 0;
    auto engine = kit.Make<CCumulativePackDownloadClient>(status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, engine->RetrieveSeedFiles(*kit.media, "", ""));
    std::vector<tListedFile> files;
    ASSERT_EQ(0, engine->preCheckFilesNeeded(*kit.sides.begin(), files, kit.media));
    const std::string local = LocalCacheFile(kit, 10, kWindows);
    const std::string mapFolder = local.substr(0, local.rfind('/'));
    const std::set<std::string> pair = kwtest::FolderNames(mapFolder);
    const std::string cachedDescription = kwtest::ReadTextFile(local + ".description");
    const std::string hotfixes = kit.LocalFolder(kit.version, 3, kWindows);
    const std::string installFolder = hotfixes.substr(0, hotfixes.rfind('/'));

    if (row.description.body.size() != 0 || row.description.action != S::kServe) {
      server.Set((map + ".description").substr(kit.serverRoot.size()), row.description);
      server.Set((archive + ".description").substr(kit.serverRoot.size()), row.description);
    }
    const int before = patchtest::CountLogLines("Refusing checksum companion [");
    ASSERT_EQ(row.taken ? 0 : kNotChecksum,
              engine->preCheckFilesNeeded(*kit.sides.begin(), files, kit.media));
    EXPECT_EQ(pair, kwtest::FolderNames(mapFolder));
    EXPECT_EQ(cachedDescription, kwtest::ReadTextFile(local + ".description"));
    ASSERT_EQ(row.taken ? 0 : kNotChecksum,
              engine->GetInstallerFiles(kit.data.baseFolder, *kit.media, kWindows));
    EXPECT_EQ(row.taken, kwtest::PathExists(installFolder + "/InstallUpdates"));
    EXPECT_FALSE(kwtest::PathExists(installFolder + "/PatchInstaller.exe.description"));
    EXPECT_FALSE(kwtest::PathExists(installFolder + "/PatchInstaller.exe"));
    EXPECT_EQ(row.taken ? 0 : 2,
              patchtest::CountLogLines("Refusing checksum companion [") - before);
  }
}

TEST(FolderStructParams, PlaceholdersComeFromTheVersionFields) {
  FullVersion version;
  const int fields[] = {11, 80, 20, 1, 2, 512, 0, 7, 3};
  for (int i = 0; i < 9; ++i) version.Set(i, fields[i]);
  tFolderStructParam params;
  params.placeholders["STALE"] = "x";
  IComponentsRetrieval::fillInFolderStructParams(params, version, "<t/>", "/root", "/");
  const std::map<std::string, std::string> expected = {
      {"MEDIAROOT", "/root"},   {"VERSION", "11"},   {"BUILD", "80"},  {"SPMAJOR", "20"},
      {"TRANSACTIONID", "512"}, {"REVISIONID", "0"}, {"CUNUMBER", "3"}};
  EXPECT_EQ(expected, params.placeholders);
  EXPECT_EQ("<t/>", params.xmlTemplate);
  EXPECT_EQ("/", params.separator);
}

// A pack's files come from its install map, under the OS's pack folder; a
// map entry that leaves the pack folder is not followed and fails the side,
// and a map that does not match its description is not used.
TEST(PacksKind, PackFilesFollowTheInstallMapAndStayInThePackFolder) {
  EngineKit kit;
  kit.version = Level(20, 512, 5);
  kit.Start();
  kit.AddSide(kWindows, {1});
  WritePackFixture(kit, kWindows, "pack payload", false);
  kit.policy.PopulateSourceRoots({{kWindows, kit.CenterFolder(2, kWindows)}});
  const std::string sentinel = kit.host.Sub("escape");
  int status = 0;
  auto engine = kit.Make<CCumulativePackDownloadClient>(status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, engine->RetrieveSeedFiles(*kit.media, "", ""));
  SideLists lists;
  const tRetrievalSide side = *kit.sides.begin();
  ASSERT_EQ(0, CheckPhase(*engine, side, lists));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(kWindows, false);
  EXPECT_EQ(std::set<std::string>{osName + "/bin/a.dll"}, lists.PendingPaths());
  tRetrievalEntryMap none;
  ASSERT_EQ(0, GetPhase(*engine, side, kit.data.baseFolder, lists, none, none));
  EXPECT_EQ(0, lists.entry.m_status);
  EXPECT_EQ("pack payload",
            kwtest::ReadTextFile(kit.LocalFolder(kit.version, 9, kWindows) + "/bin/a.dll"));
  EXPECT_FALSE(kwtest::PathExists(sentinel));

  // The same map with an entry that leaves the pack folder: the side fails
  // at its check, the entry named in the log, nothing written outside.
  WritePackFixture(kit, kWindows, "pack payload", true);
  ASSERT_EQ(0, engine->RetrieveSeedFiles(*kit.media, "", ""));
  SideLists escaping;
  EXPECT_EQ(static_cast<int>(0x80000027), CheckPhase(*engine, side, escaping));
  EXPECT_TRUE(escaping.PendingPaths().empty());
  EXPECT_EQ(1, patchtest::CountLogLines("../../../../../../escape] of the install map"));
  EXPECT_FALSE(kwtest::PathExists(sentinel));

  // A map that is not the one its description names is refused.
  kwtest::WriteTextFile(kit.CenterFile(10, kWindows) + ".description", "12345");
  std::vector<tListedFile> files;
  MediaAccessPtr media(kit.media->Clone());
  EXPECT_EQ(static_cast<int>(0x80000026), engine->preCheckFilesNeeded(side, files, media.get()));
}

// Only the packages of the side's package ids are taken from a pack's install
// map: a package of another id, a binary set without packages and an update
// none of whose packages is the side's add nothing.
TEST(PacksKind, OnlyTheSidesPackagesAreTakenFromTheInstallMap) {
  EngineKit kit;
  kit.version = Level(20, 512, 5);
  kit.Start();
  kit.AddSide(kWindows, {1});
  WritePackFixture(kit, kWindows, "pack payload", false);
  auto package = [](int id, const std::string& path) {
    UpdatePatches::Package made;
    made.setId(id);
    UpdatePatches::Binary binary;
    binary.setPath(path);
    binary.setChecksum(WinChecksum(path));
    binary.setInstallFlag("Install");
    made.addBinaries(binary);
    return made;
  };
  UpdatePatches::BinarySet set;
  set.addPackages(package(2, "bin/other.dll"));
  set.addPackages(package(1, "bin/a.dll"));
  UpdatePatches::SingleUpdate update;
  update.addBinarySets(UpdatePatches::BinarySet());
  update.addBinarySets(set);
  UpdatePatches::BinarySet foreignSet;
  foreignSet.addPackages(package(3, "bin/foreign.dll"));
  UpdatePatches::SingleUpdate foreign;
  foreign.addBinarySets(foreignSet);
  UpdatePatches::CumulativeUpdatePack map;
  map.addPackUpdates(update);
  map.addPackUpdates(foreign);
  std::string text;
  XMLEncoder::serialize(map, text);
  const std::string mapPath = kit.CenterFile(10, kWindows);
  kwtest::WriteTextFile(mapPath, text);
  kwtest::WriteTextFile(mapPath + ".description", WinChecksum(text));
  int status = 0;
  auto engine = kit.Make<CCumulativePackDownloadClient>(status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, engine->RetrieveSeedFiles(*kit.media, "", ""));
  SideLists lists;
  ASSERT_EQ(0, CheckPhase(*engine, *kit.sides.begin(), lists));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(kWindows, false);
  EXPECT_EQ(std::set<std::string>{osName + "/bin/a.dll"}, lists.PendingPaths());
  EXPECT_EQ(
      1, patchtest::CountLogLines("Package Id [2] is not applicable for download, skipping it."));
  EXPECT_EQ(1, patchtest::CountLogLines("UpdPackage section is not set, continuing"));
}

namespace {

// A Windows pack published on a download center served by nginx, and the
// pack engine that has fetched its seed files.
struct ServedPack {
  EngineKit kit;
  std::unique_ptr<kwtest::NginxCenter> nginx;
  std::unique_ptr<CCumulativePackDownloadClient> engine;
  std::string remote;  // the pack's install map on the center
  std::string local;   // and in the local cache

  // Call under ASSERT_NO_FATAL_FAILURE.
  void Start() {
    nginx.reset(new kwtest::NginxCenter(kit.host.Sub("nginx"), kit.serverRoot));
    ASSERT_TRUE(nginx->Ok());
    kit.version = Level(20, 512, 5);
    kit.Start(nginx->HttpServer());
    kit.AddSide(kWindows, {1});
    WritePackFixture(kit, kWindows, "pack payload", false);
    int status = 0;
    engine = kit.Make<CCumulativePackDownloadClient>(status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, engine->RetrieveSeedFiles(*kit.media, "", ""));
    remote = kit.CenterFile(10, kWindows);
    local = LocalCacheFile(kit, 10, kWindows);
  }

  // The side's check of the files it needs, on a media access of its own;
  // files: where the files found are put (none when null).
  int PreCheck(std::vector<tListedFile>* files = nullptr) {
    std::vector<tListedFile> found;
    MediaAccessPtr media(kit.media->Clone());
    const int result = engine->preCheckFilesNeeded(*kit.sides.begin(), found, media.get());
    if (files != nullptr) *files = found;
    return result;
  }
};

}  // namespace

// A damaged install map download never replaces the map already in the
// cache: its description names the good map, the server sends other bytes,
// and the older map stays as it was while the side's check fails.
TEST(PacksKind, DamagedInstallMapLeavesTheCachedOneAsItWas) {
  ServedPack pack;
  ASSERT_NO_FATAL_FAILURE(pack.Start());
  const std::string& remote = pack.remote;
  const std::string& local = pack.local;
  const std::string good = kwtest::ReadTextFile(remote);
  ASSERT_FALSE(local.empty());
  patchtest::MakeDirs(local.substr(0, local.rfind('/')));
  kwtest::WriteTextFile(local, good);
  kwtest::WriteTextFile(remote, Damaged(good));

  std::vector<tListedFile> files;
  EXPECT_EQ(static_cast<int>(0x80000026), pack.PreCheck(&files));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(good, kwtest::ReadTextFile(local));
}

// A newer install map published with its description, but damaged on the
// way: the cached map keeps its own description beside it, and the cache's
// list of the pack names the map with the older checksum. The next good
// download puts both in place. No staged description stays behind; the
// leftover of a job that was killed is never read, and goes once stale.
TEST(PacksKind, RefusedInstallMapKeepsItsOwnDescription) {
  ServedPack pack;
  ASSERT_NO_FATAL_FAILURE(pack.Start());
  EngineKit& kit = pack.kit;
  // The map as the cache's lists give it: its name and checksum text.
  auto listed = [&]() {
    KWUpdateCache cache(61, true);
    UpdatePatches::CumulativeUpdatePack map;
    std::vector<UpdatePatches::File> list;
    EXPECT_TRUE(cache.LoadCumulativeUpdatePackInstallMap(kit.LocalFolder(kit.version, 6, kWindows),
                                                         kWindows, "CU5", &map, &list));
    return list.empty() ? std::string() : list[0].getName() + " " + list[0].getChecksum();
  };
  const std::string& remote = pack.remote;
  const std::string& local = pack.local;
  const std::string config = local.substr(0, local.rfind('/'));
  const std::string mapName = "Config/CumulativeUpdatePackInstallMap.xml";

  ASSERT_EQ(0, pack.PreCheck());
  const std::string older = kwtest::ReadTextFile(remote);
  ASSERT_EQ(older, kwtest::ReadTextFile(local));
  ASSERT_EQ(mapName + " " + WinChecksum(older), listed());

  // What a job killed while it fetched a description left: a fresh one and
  // one of two hours ago.
  const std::string fresh = config + "/.kwpart-fresh1";
  const std::string stale = config + "/.kwpart-stale1";
  kwtest::WriteTextFile(fresh, "12345");
  kwtest::WriteTextFile(stale, "12345");
  const struct timeval twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(0, utimes(stale.c_str(), twoHoursAgo));

  // The newer map: its description is published, its bytes arrive damaged.
  WritePackFixture(kit, kWindows, "newer pack payload", false);
  const std::string newer = kwtest::ReadTextFile(remote);
  ASSERT_NE(older, newer);
  kwtest::WriteTextFile(remote, Damaged(newer));
  EXPECT_EQ(static_cast<int>(0x80000026), pack.PreCheck());
  EXPECT_EQ(older, kwtest::ReadTextFile(local));
  EXPECT_EQ(WinChecksum(older), kwtest::ReadTextFile(local + ".description"));
  EXPECT_EQ(mapName + " " + WinChecksum(older), listed());
  const std::set<std::string> pair = {"CumulativeUpdatePackInstallMap.xml",
                                      "CumulativeUpdatePackInstallMap.xml.description"};
  std::set<std::string> withFresh = pair;
  withFresh.insert(".kwpart-fresh1");
  EXPECT_EQ(withFresh, kwtest::FolderNames(config));

  // A description that cannot be fetched changes nothing either.
  kwtest::WriteTextFile(remote, newer);
  ASSERT_EQ(0, unlink((remote + ".description").c_str()));
  EXPECT_NE(0, pack.PreCheck());
  EXPECT_EQ(mapName + " " + WinChecksum(older), listed());
  EXPECT_EQ(withFresh, kwtest::FolderNames(config));

  // Served whole, the newer map comes in with its description.
  kwtest::WriteTextFile(remote + ".description", WinChecksum(newer));
  EXPECT_EQ(0, pack.PreCheck());
  EXPECT_EQ(newer, kwtest::ReadTextFile(local));
  EXPECT_EQ(WinChecksum(newer), kwtest::ReadTextFile(local + ".description"));
  EXPECT_EQ(mapName + " " + WinChecksum(newer), listed());
  EXPECT_EQ(withFresh, kwtest::FolderNames(config));

  // A description that cannot be put in place (a folder holds its name)
  // fails the side and leaves no staged copy.
  const std::string description = local + ".description";
  ASSERT_EQ(0, unlink(description.c_str()));
  ASSERT_TRUE(kwtest::WriteTextFile(description + "/keep", "x"));
  EXPECT_NE(0, pack.PreCheck());
  EXPECT_EQ(1, patchtest::CountLogLines("Cannot put install map description [" + description));
  EXPECT_EQ(withFresh, kwtest::FolderNames(config));
}

// A link planted at the pack's folder or at its Config folder. To a folder
// outside the cache holding what a killed job would have left there (a stale
// staged description) and a description of its own: the side is refused with
// its code and the refusal line, and nothing behind the link is written or
// removed. To a folder inside the cache: the link is followed, and the pair
// is put in place behind it.
TEST(PacksKind, InstallMapPairIsStagedBehindALinkOnlyWhenTheLinkStaysInTheCache) {
  for (const bool inside : {false, true}) {
    for (const bool atConfig : {false, true}) {
      SCOPED_TRACE(std::string(inside ? "inside: " : "leading out: ") +
                   (atConfig ? "link at the Config folder" : "link at the pack folder"));
      ServedPack pack;
      ASSERT_NO_FATAL_FAILURE(pack.Start());
      const std::string config = pack.local.substr(0, pack.local.rfind('/'));
      const std::string linked = atConfig ? config : config.substr(0, config.rfind('/'));
      const std::string target =
          inside ? pack.kit.cacheRoot + "/elsewhere" : pack.kit.host.Sub("outside");
      const std::string behind = atConfig ? target : target + "/Config";
      const std::string stale = behind + "/.kwpart-stale1";
      const std::string map = behind + "/CumulativeUpdatePackInstallMap.xml";
      const std::string description = map + ".description";
      kwtest::WriteTextFile(stale, "12345");
      kwtest::WriteTextFile(description, "outside");
      const struct timeval twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
      ASSERT_EQ(0, utimes(stale.c_str(), twoHoursAgo));
      patchtest::MakeDirs(linked.substr(0, linked.rfind('/')));
      ASSERT_EQ(0, symlink(target.c_str(), linked.c_str()));

      const int result = pack.PreCheck();
      if (inside) {
        // Followed: the stale leftover swept, the pair in place behind it.
        EXPECT_EQ(0, result);
        EXPECT_EQ((std::set<std::string>{"CumulativeUpdatePackInstallMap.xml",
                                         "CumulativeUpdatePackInstallMap.xml.description"}),
                  kwtest::FolderNames(behind));
        EXPECT_EQ(kwtest::ReadTextFile(pack.remote), kwtest::ReadTextFile(map));
        EXPECT_EQ(kwtest::ReadTextFile(pack.remote + ".description"),
                  kwtest::ReadTextFile(description));
        continue;
      }
      EXPECT_EQ(static_cast<int>(0x80000027), result);
      EXPECT_EQ(1, patchtest::CountLogLines("Refusing link [" + linked + "] to [" + target +
                                            "]: it leads out of [" + pack.kit.cacheRoot + "]"));
      EXPECT_EQ((std::set<std::string>{".kwpart-stale1",
                                       "CumulativeUpdatePackInstallMap.xml.description"}),
                kwtest::FolderNames(behind));
      EXPECT_EQ("12345", kwtest::ReadTextFile(stale));
      EXPECT_EQ("outside", kwtest::ReadTextFile(description));
      if (!atConfig) {
        EXPECT_EQ(std::set<std::string>{"Config"}, kwtest::FolderNames(target));
      }
    }
  }
}

// The pair's folder, or the pack folder above it, is swapped again and again
// for a link to an outside folder (RENAME_EXCHANGE, from a thread) while the
// side's check fetches the pair over and over: a check puts the pair in place
// in the cache or is refused, and the outside folder, which
// holds files of the pair's names and a stale partial file that the sweep
// would remove, keeps every file as it was. Swapped for another folder (no
// link: the check takes whichever folder stands there when it reaches it),
// the pair stays whole: the map and its description go into the one folder
// the check reached, and each of the two folders holds a map beside its own
// description.
TEST(PacksKind, InstallMapPairNeverLeavesTheCacheWhileItsFoldersAreSwappedForLinks) {
  for (const bool atConfig : {false, true}) {
    SCOPED_TRACE(atConfig ? "the Config folder swapped" : "the pack folder swapped");
    ServedPack pack;
    ASSERT_NO_FATAL_FAILURE(pack.Start());
    ASSERT_EQ(0, pack.PreCheck());  // the folders are there
    const std::string config = pack.local.substr(0, pack.local.rfind('/'));
    const std::string swapped = atConfig ? config : config.substr(0, config.rfind('/'));
    const std::string outside = pack.kit.host.Sub("outside");
    const std::string behind = atConfig ? outside : outside + "/Config";
    const FileTexts outsideFiles = {{".kwpart-stale1", "12345"},
                                    {"CumulativeUpdatePackInstallMap.xml", "outside map"},
                                    {"CumulativeUpdatePackInstallMap.xml.description", "outside"}};
    ASSERT_TRUE(WriteFileTexts(behind, outsideFiles));
    const struct timeval twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(0, utimes((behind + "/.kwpart-stale1").c_str(), twoHoursAgo));
    const std::string link = swapped + ".swap";
    ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        if (renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
          ++swaps;
        usleep(50);
      }
    });
    // A check may also fail after the pair was placed, when the map is read
    // back for its list while the link stands in the folder's place.
    int placed = 0;
    for (int i = 0; i < 150; ++i)
      if (pack.PreCheck() == 0) ++placed;
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(placed, 0);
    ExpectFolderHoldsOnly(behind, outsideFiles);
  }

  // The Config folder and another folder trade places while the check runs.
  ServedPack pack;
  ASSERT_NO_FATAL_FAILURE(pack.Start());
  ASSERT_EQ(0, pack.PreCheck());  // the pair is in place
  const std::string config = pack.local.substr(0, pack.local.rfind('/'));
  const std::string mapName = pack.local.substr(pack.local.rfind('/') + 1);
  const std::string other = pack.kit.host.Sub("other-config");
  const std::string served = kwtest::ReadTextFile(pack.remote);
  const std::string servedDescription = kwtest::ReadTextFile(pack.remote + ".description");
  ASSERT_FALSE(served.empty());
  // A folder holds a map beside its own description: both the served ones,
  // or neither.
  auto whole = [&](const std::string& folder) {
    return (kwtest::ReadTextFile(folder + "/" + mapName) == served) ==
           (kwtest::ReadTextFile(folder + "/" + mapName + ".description") == servedDescription);
  };
  long swaps = 0;
  int split = -1;
  for (int i = 0; i < 60 && split < 0; ++i) {
    ASSERT_TRUE(kwtest::WriteTextFile(other + "/" + mapName, "other map"));
    ASSERT_TRUE(kwtest::WriteTextFile(other + "/" + mapName + ".description", "other"));
    {
      kwtest::LinkSwapper swapper(config, other);
      pack.PreCheck();
      swaps += swapper.Stop();
    }
    if (!whole(config) || !whole(other)) split = i;
  }
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(-1, split) << "check " << split << " split the pair between the two folders";
}

namespace {

// A media access that copies what a served download center names
// ("host:port/path") from the folder it serves (root), and that, once the
// first file it fetched into a folder held by handle is there, moves folder
// aside (to "<folder>.held") and puts in its place a link to another folder
// of the cache ("<folder>.other"), as a folder swapped while a job works in
// it.
class FolderMovingMedia : public LocalMedia {
 public:
  using LocalMedia::GetFile;
  using LocalMedia::LocalMedia;
  int GetFile(const std::string& src, const std::string& dst, bool copy,
              const tFetchCheck& check) override {
    const std::string served = src[0] == '/' ? src : root + src.substr(src.find('/'));
    return LocalMedia::GetFile(served, dst, copy, check);
  }
  int GetFileAt(const std::string& src, int folderFd, const std::string& name,
                const std::string& dst, bool copy, const tFetchCheck& check) override {
    const int result = LocalMedia::GetFileAt(src, folderFd, name, dst, copy, check);
    if (!folder.empty()) {
      const std::string base = folder.substr(folder.rfind('/') + 1);
      EXPECT_EQ(0, rename(folder.c_str(), (folder + ".held").c_str()));
      EXPECT_EQ(0, mkdir((folder + ".other").c_str(), 0755));
      EXPECT_EQ(0, symlink((base + ".other").c_str(), folder.c_str()));
      folder.clear();
    }
    return result;
  }
  std::string root;
  std::string folder;  // moved after the first fetch
};

}  // namespace

// The install map is put in place in the folder its description was staged
// in, through that folder's handle, even when a link inside the cache took
// the folder's name after the description arrived: the pair stays together,
// and nothing lands in the folder the link leads to.
TEST(PacksKind, TheInstallMapGoesIntoTheFolderItsDescriptionWasStagedIn) {
  ServedPack pack;
  ASSERT_NO_FATAL_FAILURE(pack.Start());
  const std::string config = pack.local.substr(0, pack.local.rfind('/'));
  const std::string map = pack.local.substr(pack.local.rfind('/') + 1);
  patchtest::MakeDirs(config);
  CMediaConfiguration files(kProtocolHttp, pack.kit.cacheRoot, pack.kit.serverRoot, false, false);
  FolderMovingMedia media(files);
  media.HoldLocalCache(pack.kit.heldCache.folder);
  media.root = pack.kit.serverRoot;
  media.folder = config;
  std::vector<tListedFile> found;
  pack.engine->preCheckFilesNeeded(*pack.kit.sides.begin(), found, &media);
  EXPECT_TRUE(media.folder.empty()) << "the folder was not moved";
  EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(config + ".other"));
  EXPECT_EQ((std::set<std::string>{map, map + ".description"}),
            kwtest::FolderNames(config + ".held"));
  EXPECT_EQ(kwtest::ReadTextFile(pack.remote), kwtest::ReadTextFile(config + ".held/" + map));
  EXPECT_EQ(kwtest::ReadTextFile(pack.remote + ".description"),
            kwtest::ReadTextFile(config + ".held/" + map + ".description"));
}
