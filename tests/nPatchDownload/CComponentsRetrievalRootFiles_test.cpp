// Root-file patching on a real software cache: an update carrying a newer
// root file, the rewritten "pkg.xml" (LF and CR LF) and its checksum
// companion, another process holding the root file's lock, install maps
// whose paths leave their folders, and media folders swapped for links.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "KwPatchesCommon/UpdateCache.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "nPatchDownload/FXNamedMutex.h"
#include "RetrievalTestKit.h"
#include "platform/KWPlatformInfo.h"
#include "platform/XMLEncoder.h"
#include "platform/CTqFile.h"
#include "support/ArchiveMaker.h"
#include "support/DownloadCenter.h"
#include "support/LinkCases.h"
#include "support/OpenGate.h"
#include "support/RunProgram.h"

using namespace retrievaltest;

namespace {

constexpr int kUnix = 16;

std::string Encode(const CNMessageBase& message) {
  std::string text;
  XMLEncoder::serialize(message, text);
  return text;
}

// An update folder holding an install map whose root package lists one file.
void WriteUpdate(const std::string& folder, int transactionId, const std::string& fileName,
                 const std::string& relativePath, const std::string& flag = "ExtractInstall") {
  UpdatePatches::Binary binary;
  binary.setName(fileName);
  binary.setPath(relativePath);
  binary.setInstallPath("VsHomeDir");
  binary.setInstallFlag(flag);
  UpdatePatches::Package package;
  package.setId(1902);
  package.addBinaries(binary);
  UpdatePatches::BinarySet set;
  set.addPackages(package);
  UpdatePatches::SingleUpdate update;
  update.setUpdateName(folder.substr(folder.rfind('/') + 1));
  update.addBinarySets(set);
  kwtest::WriteTextFile(folder + "/Config/UpdateFileInstallMap.xml", Encode(update));
  kwtest::WriteTextFile(folder + "/Config/update.ini",
                        "[TransactionID]=" + std::to_string(transactionId) + "\n");
}

std::string PkgXml(const std::string& eol, const std::string& checksum) {
  return "<Packages>" + eol + "  <File val=\"outside\" CheckSum=\"0x1\"/>" + eol + "  <RootFiles>" +
         eol + "    <File val=\"pkg.xml\" CheckSum=\"0x2\"/>" + eol +
         "    <File val=\"kwroot\" CheckSum=\"" + checksum + "\" Other=\"512\"/>" + eol +
         "  </RootFiles>" + eol + "</Packages>" + eol;
}

std::string UnixSum(const std::string& path) {
  KWUpdateCache cache(0, true);
  std::string sum;
  cache.CalculateFileCksumForFile(true, path, sum);
  return sum;
}

class RootFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kit before goes first: its host root puts KW_HOST_ROOT back as it
    // found it, so roots must end in the reverse order of their start.
    kit.reset();
    kit.reset(new EngineKit(900 + counter++));
    kit->AddSide(kUnix);
    media = kit->LocalFolder(kit->version, 2, kUnix);
    updates = kit->LocalFolder(kit->version, 3, kUnix);
    ASSERT_FALSE(media.empty());
    ASSERT_FALSE(updates.empty());
    // The update U1 carries kwroot in an archive.
    WriteUpdate(updates + "/U1", 600, "kwroot.zip", "files/kwroot.zip");
    patchtest::MakeDirs(updates + "/U1/files");
    ASSERT_TRUE(kwtest::WriteArchive(updates + "/U1/files/kwroot.zip", kwtest::ArchiveFormat::Zip,
                                     {kwtest::ArchiveEntry::MakeFile("kwroot", "new root file")}));
    kwtest::WriteTextFile(media + "/kwroot", "old root file");
  }

  void WriteMedia(const std::string& eol, const std::string& checksum) {
    kwtest::WriteTextFile(media + "/pkg.xml", PkgXml(eol, checksum));
    kwtest::WriteTextFile(media + "/pkg.xml.description", UnixSum(media + "/pkg.xml"));
  }

  int Patch(std::unique_ptr<CPackagesRetrieval>& engine) {
    int status = 0;
    engine = kit->Make<CPackagesRetrieval>(status);
    EXPECT_EQ(0, status);
    return engine->PatchRootFiles(*kit->sides.begin());
  }

  // Patches the root file 100 times, each time from the old root file and an
  // old description written while folder stands in its place, as folder is
  // swapped again and again for a link to outside: how many patchings
  // succeeded; swaps, how many swaps were made.
  int PatchOverAndOverWhileSwapped(const std::string& folder, const std::string& outside,
                                   long& swaps);

  // Where a staging step is caught: at the first open of name (with every
  // flag of flags), or, with after, at the first open that follows it.
  struct Step {
    const char* name;
    int flags;
    bool after;
  };
  // Patches the side with action run at step: the patching's result;
  // gated, whether the step was met.
  int PatchAt(const Step& step, const std::function<void()>& action, int& gated);

  static int counter;
  std::unique_ptr<EngineKit> kit;
  std::string media;
  std::string updates;
};
int RootFilesTest::counter = 0;

}  // namespace

// A newer root file replaces the media's copy; "pkg.xml" records its checksum
// and transaction id, keeps its line ends, and its companion matches it.
TEST_F(RootFilesTest, NewerRootFileIsCopiedAndDescriptionRewritten) {
  for (const std::string eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size());
    SetUp();
    kit->Start();
    WriteMedia(eol, "0x00000001");
    std::unique_ptr<CPackagesRetrieval> engine;
    ASSERT_EQ(0, Patch(engine));
    EXPECT_EQ("new root file", kwtest::ReadTextFile(media + "/kwroot"));
    const std::string pkg = kwtest::ReadTextFile(media + "/pkg.xml");
    const std::string sum = UnixSum(media + "/kwroot");
    EXPECT_NE(std::string::npos, pkg.find("<File val=\"kwroot\" CheckSum=\"" + sum +
                                          "\" Other=\"512\" TransactionId=\"600\"/>" + eol));
    // Lines outside the section and the description's own entry are untouched.
    EXPECT_NE(std::string::npos, pkg.find("<File val=\"outside\" CheckSum=\"0x1\"/>" + eol));
    EXPECT_NE(std::string::npos, pkg.find("<File val=\"pkg.xml\" CheckSum=\"0x2\"/>" + eol));
    EXPECT_EQ(UnixSum(media + "/pkg.xml"), kwtest::ReadTextFile(media + "/pkg.xml.description"));
    EXPECT_EQ(0, kit->events.Recorded());
  }
}

// When the description already records the staged checksum nothing changes.
TEST_F(RootFilesTest, UnchangedRootFileLeavesTheMediaAlone) {
  kit->Start();
  const std::string staged = kit->host.Sub("probe/kwroot");
  kwtest::WriteTextFile(staged, "new root file");
  WriteMedia("\n", UnixSum(staged));
  const std::string before = kwtest::ReadTextFile(media + "/pkg.xml");
  std::unique_ptr<CPackagesRetrieval> engine;
  ASSERT_EQ(0, Patch(engine));
  EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
  EXPECT_EQ(before, kwtest::ReadTextFile(media + "/pkg.xml"));
  EXPECT_TRUE(engine->GetRootFiles().empty());
}

// Another process holds the root file's lock: the side fails with a code of
// its own after a bounded wait, and nothing in the media folder changes.
TEST_F(RootFilesTest, BusyRootFileLockFailsTheSide) {
  WriteMedia("\n", "0x00000001");
  const std::string name =
      "Global\\Release" + kit->version.formatted_str(1) + "_Unix_" + std::string("kwroot");
  int ready[2];
  int release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FXNamedMutex mutex(name);
    mutex.Lock();
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  kit->Start();
  CComponentsRetrieval::SetRootFileLockWaitMs(200);
  std::unique_ptr<CPackagesRetrieval> engine;
  EXPECT_EQ(static_cast<int>(0x80000025), Patch(engine));
  CComponentsRetrieval::SetRootFileLockWaitMs(30000);
  (void)!write(release[1], &c, 1);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  EXPECT_EQ(0x44000201, kit->events.Recorded());
  EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
  EXPECT_EQ(PkgXml("\n", "0x00000001"), kwtest::ReadTextFile(media + "/pkg.xml"));
  // With the lock free again the same side patches.
  ASSERT_EQ(0, Patch(engine));
  EXPECT_EQ("new root file", kwtest::ReadTextFile(media + "/kwroot"));
}

// A "pkg.xml" with a line of a megabyte (a long value, or only blanks before
// an element), anywhere in the file: the side's patching fails with a log line
// that says why, the media folder is left as it was, and the process goes on
// to patch the same side once the description is sound again.
TEST_F(RootFilesTest, AMegabyteLineInTheDescriptionFailsThePatchingAlone) {
  kit->Start();
  const std::string longLines[] = {
      "  <File val=\"" + std::string(1 << 20, 'v') + "\" CheckSum=\"0x3\"/>",
      std::string(1 << 20, ' ') + "<Other/>"};
  for (const std::string& longLine : longLines) {
    WriteMedia("\n", "0x00000001");
    const std::string sound = kwtest::ReadTextFile(media + "/pkg.xml");
    const std::string damaged = sound.substr(0, sound.find("  </RootFiles>")) + longLine + "\n" +
                                sound.substr(sound.find("  </RootFiles>"));
    kwtest::WriteTextFile(media + "/pkg.xml", damaged);
    kwtest::WriteTextFile(media + "/pkg.xml.description", UnixSum(media + "/pkg.xml"));
    std::unique_ptr<CPackagesRetrieval> engine;
    EXPECT_NE(0, Patch(engine));
    EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
    EXPECT_EQ(damaged, kwtest::ReadTextFile(media + "/pkg.xml"));
  }
  EXPECT_EQ(2, patchtest::CountLogLines("of file [" + media + "/pkg.xml] is longer than"));

  WriteMedia("\n", "0x00000001");
  std::unique_ptr<CPackagesRetrieval> engine;
  ASSERT_EQ(0, Patch(engine));
  EXPECT_EQ("new root file", kwtest::ReadTextFile(media + "/kwroot"));
}

// Install maps whose paths leave their folder name no root file, nor does a
// path through a link of the update's folder that leads to another folder of
// the cache; an update without an install map does not hide the other
// updates.
TEST_F(RootFilesTest, UnsafeInstallMapPathsAreRefused) {
  kit->Start();
  WriteMedia("\n", "0x00000001");
  const std::string sentinel = kit->host.Sub("sentinel");
  kwtest::WriteTextFile(sentinel, "keep");
  kwtest::RemoveTree(updates + "/U1");
  WriteUpdate(updates + "/A-escape", 700, "kwroot.zip", "../../../../../../sentinel");
  WriteUpdate(updates + "/B-absolute", 700, "kwroot.zip", sentinel);
  WriteUpdate(updates + "/C-name", 700, "../kwroot.zip", "files/kwroot.zip");
  const std::string beside = kit->cacheRoot + "/beside";
  patchtest::MakeDirs(beside);
  ASSERT_TRUE(kwtest::WriteArchive(beside + "/kwroot.zip", kwtest::ArchiveFormat::Zip,
                                   {kwtest::ArchiveEntry::MakeFile("kwroot", "from beside")}));
  WriteUpdate(updates + "/F-link", 800, "kwroot.zip", "out/kwroot.zip");
  ASSERT_EQ(0, ::symlink(beside.c_str(), (updates + "/F-link/out").c_str()));
  kwtest::WriteTextFile(updates + "/D-nomap/Config/update.ini", "[TransactionID]=700\n");
  WriteUpdate(updates + "/E-good", 650, "kwroot.zip", "files/kwroot.zip");
  patchtest::MakeDirs(updates + "/E-good/files");
  ASSERT_TRUE(kwtest::WriteArchive(updates + "/E-good/files/kwroot.zip", kwtest::ArchiveFormat::Zip,
                                   {kwtest::ArchiveEntry::MakeFile("kwroot", "from E")}));
  std::unique_ptr<CPackagesRetrieval> engine;
  ASSERT_EQ(0, Patch(engine));
  EXPECT_EQ("from E", kwtest::ReadTextFile(media + "/kwroot"));
  EXPECT_EQ("keep", kwtest::ReadTextFile(sentinel));
  std::string folder = updates;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string refused = "Root file [kwroot.zip] at [out/kwroot.zip] is refused: link [" +
                              folder + "/F-link/out] points out of [" + folder + "/F-link]";
  EXPECT_EQ(1, patchtest::CountLogLines(refused));
}

namespace {

// Runs call with root renamed away to root + ".held" at the first open of a
// file named gate (while the root file is staged), and a copy put at its
// name, changed by change.
void RunWithTheNameTaken(const std::string& root, const std::function<void()>& call,
                         const std::string& gate, const std::function<void()>& change) {
  int gated = 0;
  ASSERT_TRUE(kwtest::RunWithOpenGate(
      call, gate, 0,
      [&] {
        const std::string held = root + ".held";
        ASSERT_EQ(0, ::rename(root.c_str(), held.c_str()));
        std::string out;
        ASSERT_EQ(0, kwtest::System({"cp", "-a", held, root}, &out, &out, 60)) << out;
        change();
      },
      &gated));
  ASSERT_EQ(1, gated);
}

// The media's "BinaryInfo.xml" of a Windows side: the root file "kwroot.dll"
// with checksum and transactionId.
UpdatePatches::BinaryInfo DescribeWindowsRoot(const std::string& checksum, int64_t transactionId) {
  UpdatePatches::BinaryV11 file;
  file.setName("kwroot.dll");
  file.setChecksum(checksum);
  file.setTransactionId(transactionId);
  UpdatePatches::PackageV11 package;
  package.setPackageId(11000);
  package.addFiles(file);
  UpdatePatches::BSInfoV11 third;
  third.setName("ThirdPartyPackage");
  third.addPackages(package);
  UpdatePatches::BinaryInfo info;
  info.addBinarySets(third);
  return info;
}

// A Windows side of kit whose update U1 brings a new "kwroot.dll" (to
// installPath) and whose media's "BinaryInfo.xml" records the old one at
// transaction id 100; the media folder.
std::string WriteWindowsRootUpdate(EngineKit& kit, const std::string& installPath) {
  constexpr int kWindows = 3;
  kit.AddSide(kWindows);
  const std::string media = kit.LocalFolder(kit.version, 2, kWindows);
  const std::string updates = kit.LocalFolder(kit.version, 3, kWindows);
  EXPECT_FALSE(media.empty());
  EXPECT_FALSE(updates.empty());

  UpdatePatches::Binary binary;
  binary.setName("kwroot.dll");
  binary.setPath("files/kwroot.dll");
  binary.setInstallPath(installPath);
  binary.setInstallFlag("Copy");
  UpdatePatches::Package rootPackage;
  rootPackage.setId(11000);
  rootPackage.addBinaries(binary);
  UpdatePatches::BinarySet set;
  set.addPackages(rootPackage);
  UpdatePatches::SingleUpdate update;
  update.setUpdateName("U1");
  update.addBinarySets(set);
  kwtest::WriteTextFile(updates + "/U1/Config/UpdateFileInstallMap.xml", Encode(update));
  kwtest::WriteTextFile(updates + "/U1/Config/update.ini", "[TransactionID]=600\n");
  kwtest::WriteTextFile(updates + "/U1/files/kwroot.dll", "new root file");
  kwtest::WriteTextFile(media + "/kwroot.dll", "old root file");

  const std::string before = Encode(DescribeWindowsRoot(WinChecksum("old root file"), 100));
  EXPECT_EQ(std::string::npos, before.find("<?xml"));
  kwtest::WriteTextFile(media + "/BinaryInfo.xml", before);
  kwtest::WriteTextFile(media + "/BinaryInfo.xml.description", WinChecksum(before));
  return media;
}

void RewriteBinaryInfo(const std::string& installPath, const std::string& folder) {
  SCOPED_TRACE(installPath);
  EngineKit kit(950);
  const std::string media = WriteWindowsRootUpdate(kit, installPath);
  ASSERT_FALSE(media.empty());

  kit.Start();
  int status = 0;
  std::unique_ptr<CPackagesRetrieval> engine = kit.Make<CPackagesRetrieval>(status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, engine->PatchRootFiles(*kit.sides.begin()));
  EXPECT_EQ("new root file", kwtest::ReadTextFile(media + folder + "/kwroot.dll"));
  std::vector<std::string> made;
  for (const std::string& line : patchtest::LogLines()) {
    const size_t at = line.find("Creating folder [");
    if (at != std::string::npos) made.push_back(line.substr(at));
  }
  EXPECT_EQ(folder.empty() ? std::vector<std::string>{}
                           : std::vector<std::string>{"Creating folder [" + media + folder + "]"},
            made);

  const std::string written = kwtest::ReadTextFile(media + "/BinaryInfo.xml");
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  ASSERT_EQ(0u, written.rfind(declaration, 0)) << written;
  UpdatePatches::BinaryInfo back;
  ASSERT_EQ(0, XMLDecoder::unSerialize(back, written));
  EXPECT_TRUE(back == DescribeWindowsRoot(WinChecksum("new root file"), 600)) << written;
  EXPECT_EQ(WinChecksum(written), kwtest::ReadTextFile(media + "/BinaryInfo.xml.description"));
}

}  // namespace

// A Windows media whose "BinaryInfo.xml" records an older root file: the
// rewritten file starts with the XML declaration, reads back as the old
// description with the new checksum and transaction id, and its companion
// holds its checksum. A root file whose install folder the media lacks goes
// into that folder, which is named in the log before it is made (only then).
TEST(RootFilesWindows, RewrittenBinaryInfoCarriesTheXmlDeclaration) {
  struct Row {
    const char* installPath;
    const char* folder;  // below the media folder; made when not empty
  };
  for (const Row row : {Row{"VsHomeDir", ""}, Row{"VsHomeDir\\lib\\root", "/lib/root"}})
    RewriteBinaryInfo(row.installPath, row.folder);
}

// The Windows media's "BinaryInfo.xml" is read from the cache root the
// retrieval holds: the root renamed away while the root file is staged, and
// a copy put at its name whose description already names the new root file,
// the held description (which names the old one) is rewritten, and the one
// at the name is left as it was.
TEST(RootFilesWindows, TheBinaryInfoIsReadFromTheHeldRootWhenItsNameIsTakenMeanwhile) {
  EngineKit kit(951);
  const std::string media = WriteWindowsRootUpdate(kit, "VsHomeDir");
  ASSERT_FALSE(media.empty());
  kit.Start();
  const std::string root = kit.cacheRoot;
  const std::string held = root + ".held";
  const std::string impostor = Encode(DescribeWindowsRoot(WinChecksum("new root file"), 77));
  int status = -1;
  ASSERT_NO_FATAL_FAILURE(RunWithTheNameTaken(
      root,
      [&] {
        int made = 0;
        std::unique_ptr<CPackagesRetrieval> engine = kit.Make<CPackagesRetrieval>(made);
        status = made != 0 ? made : engine->PatchRootFiles(*kit.sides.begin());
      },
      "kwroot.dll",
      [&] { ASSERT_TRUE(kwtest::WriteTextFile(media + "/BinaryInfo.xml", impostor)); }));
  EXPECT_EQ(0, status);
  UpdatePatches::BinaryInfo back;
  const std::string written =
      kwtest::ReadTextFile(held + media.substr(root.size()) + "/BinaryInfo.xml");
  ASSERT_EQ(0, XMLDecoder::unSerialize(back, written));
  EXPECT_TRUE(back == DescribeWindowsRoot(WinChecksum("new root file"), 600)) << written;
  EXPECT_EQ(impostor, kwtest::ReadTextFile(media + "/BinaryInfo.xml"));
}

TEST(RootFileDiscovery, WindowsInstallPathsAreCheckedAndShortOnesSkipped) {
  patchtest::Host host;
  CPatchInstallCommon::Initialize();
  UpdatePatches::RegisterSubsystem();
  struct Row {
    const char* installPath;
    const char* expected;  // nullptr: refused
  };
  const Row rows[] = {{"VsHomeDir\\Base", "/Base"},
                      {"VsHomeDir", ""},
                      {"VsHome", nullptr},
                      {"VsHomeDir\\..\\..\\etc", nullptr},
                      {"VsHomeDir/a/../../x", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.installPath);
    const std::string folder = host.Sub(std::string("upd") + std::to_string(&row - rows));
    UpdatePatches::Binary binary;
    binary.setName("root.dll");
    binary.setPath("files/root.dll");
    binary.setInstallPath(row.installPath);
    binary.setInstallFlag("Copy");
    UpdatePatches::Package package;
    package.setId(11000);
    package.addBinaries(binary);
    UpdatePatches::BinarySet set;
    set.addPackages(package);
    UpdatePatches::SingleUpdate update;
    update.addBinarySets(set);
    kwtest::WriteTextFile(folder + "/Config/UpdateFileInstallMap.xml", Encode(update));
    kwtest::WriteTextFile(folder + "/Config/update.ini", "[TransactionID]=5\n");
    tRootFilesMap map;
    FullVersion version = Level(20, 1);
    EXPECT_EQ(0, AddRootPackagesFilesIfNeeded(folder, version, map, false));
    if (row.expected == nullptr) {
      EXPECT_TRUE(map.empty());
    } else {
      ASSERT_EQ(1u, map.count("root.dll"));
      EXPECT_EQ(row.expected, map["root.dll"].installPath);
      EXPECT_FALSE(map["root.dll"].extractFlag);
      EXPECT_EQ(5, map["root.dll"].transactionId);
    }
  }
}

namespace {

// A binary of a cumulative update pack's install map.
UpdatePatches::Binary CuBinary(const std::string& name, const std::string& path,
                               const std::string& flag, int64_t transactionId,
                               const std::string& installPath = "VsHomeDir") {
  UpdatePatches::Binary binary;
  binary.setName(name);
  binary.setPath(path);
  binary.setInstallFlag(flag);
  binary.setInstallPath(installPath);
  binary.setTransactionId(transactionId);
  return binary;
}

// A package of the map: id (none when negative) and binaries (no binaries
// section when there are none).
UpdatePatches::Package CuPackage(int id, const std::vector<UpdatePatches::Binary>& binaries) {
  UpdatePatches::Package package;
  if (id >= 0) package.setId(id);
  for (const UpdatePatches::Binary& binary : binaries) package.addBinaries(binary);
  return package;
}

// An update of the map named name whose one binary set holds packages; with
// withSet false the update has no binary set at all.
UpdatePatches::SingleUpdate CuUpdate(const std::string& name,
                                     const std::vector<UpdatePatches::Package>& packages,
                                     bool withSet = true) {
  UpdatePatches::SingleUpdate update;
  update.setUpdateName(name);
  if (!withSet) return update;
  UpdatePatches::BinarySet set;
  for (const UpdatePatches::Package& package : packages) set.addPackages(package);
  update.addBinarySets(set);
  return update;
}

std::string CuMap(const std::vector<UpdatePatches::SingleUpdate>& updates) {
  UpdatePatches::CumulativeUpdatePack pack;
  for (const UpdatePatches::SingleUpdate& update : updates) pack.addPackUpdates(update);
  return Encode(pack);
}

// A root file the discovery is expected to find: its source below the
// pack's root folder, its install folder and its transaction id.
struct FoundRoot {
  std::string source;
  std::string installPath;
  int transactionId;
};

// The root files an engine found, each as "source|install path|transaction
// id|extract or copy" by its key.
std::map<std::string, std::string> FoundRootFiles(CPackagesRetrieval& engine) {
  std::map<std::string, std::string> got;
  for (const auto& entry : engine.GetRootFiles()) {
    const tRootInstallFileDetail& detail = entry.second;
    got[entry.first] = detail.sourcePath + "|" + detail.installPath + "|" +
                       std::to_string(detail.transactionId) + "|" +
                       (detail.extractFlag ? "extract" : "copy");
  }
  return got;
}

}  // namespace

// The root files of a cumulative update pack, read from its install map in
// the local cache: a map that is missing or no XML fails the discovery with
// the file I/O code, a pack without updates finds nothing, sections that are
// missing, packages other than the side's root package, the installer's own
// archive, other install flags, and names, paths and (on Windows) install
// paths that leave their folders (through a link of the pack's root that
// leads to another folder of the cache too) are skipped, and of one root
// file listed twice the highest transaction id (the first among equals) is
// kept.
TEST(RootFileDiscovery, ACumulativePackMapGivesItsRootFiles) {
  constexpr int kWindows = 3;
  const std::string root = "ExtractInstall";
  struct Row {
    const char* what;
    int osId;
    bool writeMap;
    std::string map;
    int expected;
    std::map<std::string, FoundRoot> found;
    const char* line;  // a line the discovery writes; nullptr: none asked
  };
  const std::vector<Row> rows = {
      {"no install map",
       kUnix,
       false,
       "",
       static_cast<int>(0x80000010),
       {},
       "Failed to load XML from file ["},
      {"an install map that is no XML",
       kUnix,
       true,
       "<CumulativeUpdatePack",
       static_cast<int>(0x80000010),
       {},
       "Failed to load XML from file ["},
      {"a pack without updates",
       kUnix,
       true,
       CuMap({}),
       0,
       {},
       "UPUpdate section is empty, no need to patch root files."},
      {"missing sections and other packages",
       kUnix,
       true,
       CuMap({CuUpdate("U0", {}, false), CuUpdate("U1", {}),
              CuUpdate("U2", {CuPackage(-1, {CuBinary("a.gz", "U2/a.gz", root, 3)}),
                              CuPackage(1, {CuBinary("b.gz", "U2/b.gz", root, 3)}),
                              CuPackage(11000, {CuBinary("c.gz", "U2/c.gz", root, 3)}),
                              CuPackage(1902, {})})}),
       0,
       {},
       "No UpdBinary section set, skipping update [U2] for root files patching"},
      {"files skipped by name, flag or path",
       kUnix,
       true,
       CuMap({CuUpdate("U1", {CuPackage(1902, {CuBinary("brannock.APP.gz", "U1/b.gz", root, 3),
                                               CuBinary("copied.gz", "U1/copied.gz", "Copy", 3),
                                               CuBinary("../up.gz", "U1/up.gz", root, 3),
                                               CuBinary("escape.gz", "../../escape.gz", root, 3),
                                               CuBinary("abs.gz", "/etc/abs.gz", root, 3),
                                               CuBinary("link.gz", "out/link.gz", root, 3)})})}),
       0,
       {},
       "File [copied.gz] has install flag set to [Copy], skipping it"},
      {"the highest transaction id wins",
       kUnix,
       true,
       CuMap({CuUpdate("U1", {CuPackage(1902, {CuBinary("kwroot.gz", "U1/kwroot.gz", root, 5),
                                               CuBinary("other.tar", "U1/other.tar", root, 1)})}),
              CuUpdate("U2",
                       {CuPackage(1902, {CuBinary("kwroot.gz", "U2/kwroot.gz", "Install", 9)})}),
              CuUpdate("U3", {CuPackage(1902, {CuBinary("kwroot.gz", "U3/kwroot.gz", root, 9)})})}),
       0,
       {{"kwroot", {"U2/kwroot.gz", "", 9}}, {"other", {"U1/other.tar", "", 1}}},
       nullptr},
      {"Windows install paths and flags",
       kWindows,
       true,
       CuMap({CuUpdate(
           "U1",
           {CuPackage(11000, {CuBinary("a.dll", "U1/a.dll", "Install", 3),
                              CuBinary("b.dll", "U1/b.dll", root, 3, "VsHome"),
                              CuBinary("c.dll", "U1/c.dll", root, 4, "VsHomeDir\\Base"),
                              CuBinary("d.dll", "U1/d.dll", root, 4, "VsHomeDir\\..\\..\\etc")}),
            CuPackage(1902, {CuBinary("e.dll", "U1/e.dll", root, 3)})})}),
       0,
       {{"c.dll", {"U1/c.dll", "/Base", 4}}},
       "File [b.dll] has install path [VsHome] that is refused: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit(960 + static_cast<uint64_t>(&row - rows.data()));
    kit.version = Level(20, 512, 3);
    kit.Start();
    kit.AddSide(row.osId);
    std::string cuRoot = kit.LocalFolder(kit.version, 9, row.osId);
    while (cuRoot.size() > 1 && cuRoot.back() == '/') cuRoot.pop_back();
    const std::string map = kit.LocalFile(kit.version, 10, row.osId);
    ASSERT_FALSE(cuRoot.empty());
    ASSERT_FALSE(map.empty());
    if (row.writeMap) {
      ASSERT_TRUE(kwtest::WriteTextFile(map, row.map));
    }
    // A link of the pack's root that leads to another folder of the cache.
    const std::string beside = kit.cacheRoot + "/beside";
    patchtest::MakeDirs(cuRoot);
    patchtest::MakeDirs(beside);
    kwtest::WriteTextFile(beside + "/link.gz", "beside");
    ASSERT_EQ(0, ::symlink(beside.c_str(), (cuRoot + "/out").c_str()));
    int status = 0;
    std::unique_ptr<CPackagesRetrieval> engine = kit.Make<CPackagesRetrieval>(status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(row.expected, engine->getRootFilesPatchingCU(*kit.sides.begin()));
    std::map<std::string, std::string> want;
    for (const auto& entry : row.found)
      want[entry.first] = cuRoot + "/" + entry.second.source + "|" + entry.second.installPath +
                          "|" + std::to_string(entry.second.transactionId) + "|extract";
    EXPECT_EQ(want, FoundRootFiles(*engine));
    if (row.line != nullptr) {
      EXPECT_EQ(1, patchtest::CountLogLines(row.line));
    }
  }
}

namespace {

// Swaps folder with a link to an outside folder (RENAME_EXCHANGE) again and
// again from a thread; Hold() puts the folder back in place and keeps it
// there while the holder lives.
class FolderSwapper {
 public:
  FolderSwapper(const std::string& folder, const std::string& outside)
      : m_folder(folder), m_link(folder + ".swap") {
    EXPECT_EQ(0, symlink(outside.c_str(), m_link.c_str()));
    m_thread = std::thread([this] {
      while (!m_stop) {
        {
          std::lock_guard<std::mutex> hold(m_mutex);
          if (renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE) == 0)
            ++m_swaps;
        }
        usleep(30);
      }
    });
  }
  ~FolderSwapper() {
    m_stop = true;
    m_thread.join();
    PutBack();
  }
  std::unique_lock<std::mutex> Hold() {
    std::unique_lock<std::mutex> hold(m_mutex);
    PutBack();
    return hold;
  }
  long Swaps() const { return m_swaps; }

 private:
  void PutBack() {
    struct stat st;
    if (lstat(m_folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      EXPECT_EQ(0,
                renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE));
    }
  }

  std::string m_folder;
  std::string m_link;
  std::mutex m_mutex;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_swaps{0};
  std::thread m_thread;
};

int RootFilesTest::PatchOverAndOverWhileSwapped(const std::string& folder,
                                                const std::string& outside, long& swaps) {
  int placed = 0;
  FolderSwapper swapper(folder, outside);
  for (int i = 0; i < 100; ++i) {
    {
      const auto hold = swapper.Hold();
      kwtest::WriteTextFile(media + "/kwroot", "old root file");
      WriteMedia("\n", "0x00000001");
    }
    std::unique_ptr<CPackagesRetrieval> engine;
    if (Patch(engine) == 0) ++placed;
  }
  swaps = swapper.Swaps();
  return placed;
}

}  // namespace

// The media folder, or the folder above it, is swapped again and again for a
// link to an outside folder while root files are patched over and over (each
// time from an old root file and an old description): a patching puts the
// root file, the description and its companion in place in the cache or
// fails and restores, and the outside folder, which holds files of the
// names the patching stages, backs up and replaces, keeps every file as it
// was.
TEST_F(RootFilesTest, PatchingNeverLeavesTheCacheWhileItsFoldersAreSwappedForLinks) {
  for (const bool atMedia : {true, false}) {
    SCOPED_TRACE(atMedia ? "the media folder swapped" : "the folder above it swapped");
    SetUp();
    kit->Start();
    const std::string swapped = atMedia ? media : media.substr(0, media.rfind('/'));
    const std::string outside = kit->host.Sub("outside");
    const std::string behind = atMedia ? outside : outside + media.substr(media.rfind('/'));
    const FileTexts outsideFiles = {{"kwroot", "outside root file"},
                                    {"kwroot.kwpatch-new", "outside new"},
                                    {"kwroot.kwpatch-old", "outside old"},
                                    {"pkg.xml", PkgXml("\n", "0x00000001")},
                                    {"pkg.xml.description", "outside description"},
                                    {"pkg.xml.kwpatch-old", "outside old description"}};
    ASSERT_TRUE(WriteFileTexts(behind, outsideFiles));
    long swaps = 0;
    const int placed = PatchOverAndOverWhileSwapped(swapped, outside, swaps);
    EXPECT_GT(swaps, 0);
    EXPECT_GT(placed, 0);
    ExpectFolderHoldsOnly(behind, outsideFiles);
  }
}

// The folder the patching makes its staging folders in is swapped again and
// again for a link to an outside folder while a root file that is copied (not
// unpacked) is patched over and over: the staging folder is made, written
// into and removed in the install home or the patching fails, and the
// outside folder keeps every file as it was; no staging folder is left.
TEST_F(RootFilesTest, StagingNeverLeavesTheInstallHomeWhileItsFolderIsSwappedForALink) {
  kwtest::RemoveTree(updates + "/U1");
  WriteUpdate(updates + "/U1", 600, "kwroot", "files/kwroot", "Copy");
  kwtest::WriteTextFile(updates + "/U1/files/kwroot", "new root file");
  kit->Start();
  std::string home;
  KWPlatformInfo info;
  ASSERT_TRUE(info.getString("Base", "dHOME", &home));
  const std::string parent = home + "/Temp/DownloadPatching";
  patchtest::MakeDirs(parent);
  const std::string outside = kit->host.Sub("outside");
  const FileTexts outsideFiles = {{"kwroot", "outside root file"},
                                  {"pkg.xml", "outside description"}};
  ASSERT_TRUE(WriteFileTexts(outside, outsideFiles));
  long swaps = 0;
  const int placed = PatchOverAndOverWhileSwapped(parent, outside, swaps);
  EXPECT_GT(swaps, 0);
  EXPECT_GT(placed, 0);
  ExpectFolderHoldsOnly(outside, outsideFiles);
  EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(parent));
}

// The change that puts the root file, "pkg.xml" and its companion in place
// fails at one of its steps: the side's patching fails with its line, and
// every target of the media folder holds its old content again, with no
// temporary or backup file left beside it.
TEST_F(RootFilesTest, AFailedStepOfThePlacingPutsEveryTargetBack) {
  struct Row {
    const char* what;
    const char* blocker;  // a non-empty folder made at this name of the media folder
    int error;            // the errno the change fails with
  };
  const Row rows[] = {
      {"the companion's backup name is taken", "pkg.xml.description.kwpatch-old", EISDIR},
      {"the companion's temporary name is taken", "pkg.xml.description.kwpatch-new", EISDIR},
      {"the root file's backup name is taken", "kwroot.kwpatch-old", EISDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    kit->Start();
    WriteMedia("\n", "0x00000001");
    const std::string pkg = kwtest::ReadTextFile(media + "/pkg.xml");
    const std::string companion = kwtest::ReadTextFile(media + "/pkg.xml.description");
    ASSERT_TRUE(kwtest::WriteTextFile(media + "/" + row.blocker + "/keep", "kept"));
    const std::set<std::string> names = kwtest::FolderNames(media);
    ASSERT_EQ(1u, names.count("kwroot"));
    std::unique_ptr<CPackagesRetrieval> engine;
    EXPECT_EQ(static_cast<int>(0x80000010), Patch(engine));
    EXPECT_EQ(1, patchtest::CountLogLines(
                     "Failed to copy pkg.xml and Desc files to DVD root with error code [" +
                     std::to_string(row.error) + "]"));
    EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
    EXPECT_EQ(pkg, kwtest::ReadTextFile(media + "/pkg.xml"));
    EXPECT_EQ(companion, kwtest::ReadTextFile(media + "/pkg.xml.description"));
    EXPECT_EQ("kept", kwtest::ReadTextFile(media + "/" + row.blocker + "/keep"));
    EXPECT_EQ(names, kwtest::FolderNames(media));
  }
}

// The media folder's description or its companion that is missing, no file
// or behind a link leading out of the cache (refused aloud, with the line
// naming the link): the side's patching fails as incomplete with the line
// that names both, and the media folder and the file the link leads to are
// left as they were; a description behind a link that stays inside the
// cache is patched through it.
TEST_F(RootFilesTest, AnIncompleteMediaDescriptionFailsThePatching) {
  const int kIncomplete = static_cast<int>(0x8000000F);
  struct Row {
    const char* what;
    const char* name;  // pkg.xml or its companion
    enum { kRemoved, kFolder, kLinkInside, kLinkOut } make;
    int expected;
  };
  const Row rows[] = {
      {"the description missing", "pkg.xml", Row::kRemoved, kIncomplete},
      {"the companion missing", "pkg.xml.description", Row::kRemoved, kIncomplete},
      {"the description a folder", "pkg.xml", Row::kFolder, kIncomplete},
      {"the companion a folder", "pkg.xml.description", Row::kFolder, kIncomplete},
      {"the description behind a link inside the cache", "pkg.xml", Row::kLinkInside, 0},
      {"the description behind a link out of the cache", "pkg.xml", Row::kLinkOut, kIncomplete},
      {"the companion behind a link out of the cache", "pkg.xml.description", Row::kLinkOut,
       kIncomplete},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    kit->Start();
    WriteMedia("\n", "0x00000001");
    const std::string entry = media + "/" + row.name;
    const std::string outside = kit->host.Sub("outside");
    const std::string kept = kwtest::ReadTextFile(entry);
    if (row.make == Row::kLinkOut) {
      ASSERT_FALSE(kwtest::PutBehindLink(media, row.name, kwtest::LinkLead::kOut, outside).empty());
    } else {
      ASSERT_EQ(0, ::unlink(entry.c_str()));
    }
    if (row.make == Row::kFolder) {
      ASSERT_TRUE(kwtest::WriteTextFile(entry + "/keep", "kept"));
    } else if (row.make == Row::kLinkInside) {
      ASSERT_TRUE(kwtest::WriteTextFile(media + "/store/pkg.xml", PkgXml("\n", "0x00000001")));
      ASSERT_EQ(0, ::symlink("store/pkg.xml", entry.c_str()));
    }
    const std::set<std::string> names = kwtest::FolderNames(media);
    std::unique_ptr<CPackagesRetrieval> engine;
    EXPECT_EQ(row.expected, Patch(engine));
    const int said = patchtest::CountLogLines("Either [" + media + "/pkg.xml] or [" + media +
                                              "/pkg.xml.description] does not exist");
    if (row.expected != 0) {
      EXPECT_EQ(1, said);
      EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
      EXPECT_EQ(names, kwtest::FolderNames(media));
      if (row.make == Row::kLinkOut) {
        EXPECT_TRUE(
            kwtest::SaysRefused(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")), entry))
            << "no line refuses [" << entry << "]";
        EXPECT_EQ(kept, kwtest::ReadTextFile(outside + "/" + row.name));
      }
    } else {
      EXPECT_EQ(0, said);
      EXPECT_EQ("new root file", kwtest::ReadTextFile(media + "/kwroot"));
      EXPECT_NE(std::string::npos, kwtest::ReadTextFile(media + "/pkg.xml").find("\"600\""));
    }
  }
}

// The description is read from the cache root the retrieval holds: the root
// renamed away while the root file is staged (at the open of its archive)
// and a copy with another description put at its name, the description
// rewritten into the held root is the held one's, and the copy at the name
// keeps its own.
TEST_F(RootFilesTest, TheDescriptionIsReadFromTheHeldRootWhenItsNameIsTakenMeanwhile) {
  kit->Start();
  WriteMedia("\n", "0x00000001");
  const std::string root = kit->cacheRoot;
  const std::string held = root + ".held";
  const std::string impostor = PkgXml("\n", "0x00000001") + "<Impostor/>\n";
  std::unique_ptr<CPackagesRetrieval> engine;
  int status = -1;
  ASSERT_NO_FATAL_FAILURE(RunWithTheNameTaken(
      root, [&] { status = Patch(engine); }, "kwroot.zip",
      [&] {
        ASSERT_TRUE(kwtest::WriteTextFile(media + "/pkg.xml", impostor));
        ASSERT_TRUE(
            kwtest::WriteTextFile(media + "/pkg.xml.description", UnixSum(media + "/pkg.xml")));
      }));
  EXPECT_EQ(0, status);
  const std::string heldMedia = held + media.substr(root.size());
  const std::string pkg = kwtest::ReadTextFile(heldMedia + "/pkg.xml");
  EXPECT_NE(std::string::npos, pkg.find("TransactionId=\"600\"")) << pkg;
  EXPECT_EQ(std::string::npos, pkg.find("Impostor")) << pkg;
  EXPECT_EQ(impostor, kwtest::ReadTextFile(media + "/pkg.xml"));
}

// The description and its companion are looked at in the cache root the
// retrieval holds: the root renamed away while the root file is staged and a
// copy without them put at its name, the side is patched in the held root
// and nothing is said missing.
TEST_F(RootFilesTest, TheDescriptionIsLookedAtInTheHeldRootWhenItsNameIsTakenMeanwhile) {
  kit->Start();
  WriteMedia("\n", "0x00000001");
  const std::string root = kit->cacheRoot;
  const std::string held = root + ".held";
  std::unique_ptr<CPackagesRetrieval> engine;
  int status = -1;
  ASSERT_NO_FATAL_FAILURE(RunWithTheNameTaken(
      root, [&] { status = Patch(engine); }, "kwroot.zip",
      [&] {
        ASSERT_EQ(0, ::unlink((media + "/pkg.xml").c_str()));
        ASSERT_EQ(0, ::unlink((media + "/pkg.xml.description").c_str()));
      }));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, patchtest::CountLogLines("does not exist, please check the completeness in cache"));
  const std::string heldMedia = held + media.substr(root.size());
  EXPECT_EQ("new root file", kwtest::ReadTextFile(heldMedia + "/kwroot"));
  EXPECT_NE(std::string::npos,
            kwtest::ReadTextFile(heldMedia + "/pkg.xml").find("TransactionId=\"600\""));
}

// The updates folder and the root file it brings are looked at in the cache
// root the retrieval holds: the root renamed away once held and a copy put
// at its name without the updates folder, or without the root file, the
// side is still patched in the held root.
TEST_F(RootFilesTest, TheUpdatesAndTheirRootFileAreLookedAtInTheHeldRoot) {
  for (const char* gone : {"/U1/files/kwroot.zip", ""}) {
    SCOPED_TRACE(std::string("updates") + gone);
    if (*gone == '\0') SetUp();  // a side of its own
    const std::string root = kit->cacheRoot;
    const std::string held = root + ".held";
    const std::string heldMedia = held + media.substr(root.size());
    kit->Start();
    WriteMedia("\n", "0x00000001");
    ASSERT_EQ(0, ::rename(root.c_str(), held.c_str()));
    std::string out;
    ASSERT_EQ(0, kwtest::System({"cp", "-a", held, root}, &out, &out, 60)) << out;
    kwtest::RemoveTree(updates + gone);
    std::unique_ptr<CPackagesRetrieval> engine;
    EXPECT_EQ(0, Patch(engine));
    EXPECT_EQ("new root file", kwtest::ReadTextFile(heldMedia + "/kwroot"));
    EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
  }
}

namespace {

// The folder the patchings make their staging folders in.
std::string StagingParent() {
  std::string home;
  KWPlatformInfo info;
  EXPECT_TRUE(info.getString("Base", "dHOME", &home));
  return home + "/Temp/DownloadPatching";
}

// The staging folder of the patching in progress (the only folder of the
// staging parent), or "" when there is not exactly one.
std::string StagingInProgress() {
  const std::set<std::string> names = kwtest::FolderNames(StagingParent());
  return names.size() == 1 ? StagingParent() + "/" + *names.begin() : std::string();
}

}  // namespace

int RootFilesTest::PatchAt(const Step& step, const std::function<void()>& action, int& gated) {
  int status = -1;
  std::unique_ptr<CPackagesRetrieval> engine;
  const auto call = [&] { status = Patch(engine); };
  const bool run = step.after
                       ? kwtest::RunWithOpenGateAfter(call, step.name, step.flags, action, &gated)
                       : kwtest::RunWithOpenGate(call, step.name, step.flags, action, &gated);
  EXPECT_TRUE(run);
  return status;
}

// The staging folder renamed away while a root file is staged and another
// folder put at its name: the staged root file is looked at and its checksum
// taken in the folder the patching made and holds (when its archive is
// opened, another root file or nothing at the name), and so is the rewritten
// description's (right after it is made, another description at the name).
// The media folder gets the root file, a description recording its checksum
// and a companion holding the description's.
TEST_F(RootFilesTest, StagedFilesAreReadInTheHeldStagingFolderWhenItsNameIsTakenMeanwhile) {
  struct Row {
    const char* what;
    Step step;
    FileTexts atTheName;  // what the folder put at the staging folder's name holds
  };
  const Row rows[] = {
      {"another root file at the name", {"kwroot.zip", 0, false}, {{"kwroot", "impostor"}}},
      {"nothing at the name", {"kwroot.zip", 0, false}, {}},
      {"another description at the name",
       {"pkg.xml", O_CREAT, true},
       {{"pkg.xml", PkgXml("\n", "0x00000009")}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    kit->Start();
    WriteMedia("\n", "0x00000001");
    std::string staging;
    int gated = 0;
    const int status = PatchAt(
        row.step,
        [&] {
          staging = StagingInProgress();
          ASSERT_FALSE(staging.empty());
          ASSERT_EQ(0, ::rename(staging.c_str(), (staging + ".held").c_str()));
          ASSERT_EQ(0, ::mkdir(staging.c_str(), 0700));
          ASSERT_TRUE(WriteFileTexts(staging, row.atTheName));
        },
        gated);
    ASSERT_EQ(1, gated);
    ASSERT_FALSE(staging.empty());
    EXPECT_EQ(0, status);
    EXPECT_EQ("new root file", kwtest::ReadTextFile(media + "/kwroot"));
    const std::string pkg = kwtest::ReadTextFile(media + "/pkg.xml");
    EXPECT_NE(std::string::npos,
              pkg.find("<File val=\"kwroot\" CheckSum=\"" + UnixSum(media + "/kwroot") +
                       "\" Other=\"512\" TransactionId=\"600\"/>"))
        << pkg;
    EXPECT_EQ(UnixSum(media + "/pkg.xml"), kwtest::ReadTextFile(media + "/pkg.xml.description"));
    kwtest::RemoveTree(staging);
    kwtest::RemoveTree(staging + ".held");
  }
}

// A staged file swapped for a link leading out of the install home right
// after it is made (the unpacked root file, the rewritten description): the
// patching refuses it aloud, with the line naming the link, and fails; the
// media folder and the file the link leads to keep what they held.
TEST_F(RootFilesTest, AStagedFileSwappedForALinkOutIsRefusedAloud) {
  struct Row {
    const char* name;
    Step step;
  };
  const Row rows[] = {
      {"kwroot", {"kwroot", O_CREAT, true}},
      {"pkg.xml", {"pkg.xml", O_CREAT, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    kit->Start();
    WriteMedia("\n", "0x00000001");
    const std::string pkg = kwtest::ReadTextFile(media + "/pkg.xml");
    const std::string outside = kit->host.Sub("outside");
    std::string link;
    int gated = 0;
    const int status = PatchAt(
        row.step,
        [&] {
          const std::string staging = StagingInProgress();
          ASSERT_FALSE(staging.empty());
          link = staging + "/" + row.name;
          ASSERT_FALSE(
              kwtest::PutBehindLink(staging, row.name, kwtest::LinkLead::kOut, outside).empty());
        },
        gated);
    ASSERT_EQ(1, gated);
    ASSERT_FALSE(link.empty());
    EXPECT_NE(0, status);
    EXPECT_TRUE(
        kwtest::SaysRefused(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")), link))
        << "no line refuses [" << link << "]";
    EXPECT_EQ("old root file", kwtest::ReadTextFile(media + "/kwroot"));
    EXPECT_EQ(pkg, kwtest::ReadTextFile(media + "/pkg.xml"));
    EXPECT_EQ(std::set<std::string>{row.name}, kwtest::FolderNames(outside));
    kwtest::RemoveTree(outside);
  }
}
