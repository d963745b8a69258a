// The media file set of a package list, computed on install media written
// into a temporary software cache.
#include "KwPatchesCommon/MediaFileSet.h"

#include <fcntl.h>
#include <unistd.h>

#include "packages/PackageTestUtil.h"
#include "support/ProcStatus.h"

namespace {

using kwtest::PackageMedia;
using kwtest::ReadTextFile;
using kwtest::UnixChecksumText;
using kwtest::WinChecksumText;
using kwtest::WriteTextFile;
using pkgtest::EntryPaths;
using pkgtest::EntryTexts;
using pkgtest::FileChecksumText;
using pkgtest::PackageTest;

// Builds the same "name|path|checksum" text that EntryTexts yields for a produced file. A field
// that was not set leaves its place empty, as in "first||".
std::string Entry(const std::string& name, const std::string& path, const std::string& checksum) {
  return name + "|" + path + "|" + checksum;
}

// --------------------------------------------------------------------------- Windows media

class WindowsMedia : public PackageTest {
 protected:
  // One media serves all Windows tests. Package 1 exists for OS 3 and OS 1 with different
  // dependencies, 5 carries the skip mark, 3 needs third-party package 10001, and no package needs
  // 10002.
  void SetUp() override {
    PackageTest::SetUp();
    m_side = Sub("cache/KWMedia/11.0.0/Windows");
    // Packages 42, 77 and 4 are named only as dependencies and have no record. Path Common\c.dll
    // is listed by both 2 and 10001 with different contents, so a checksum tells which entry was
    // taken. The file y.dat is described but not written, which separates listing by description
    // from checking the disk.
    m_media.Info(1, "Base")
        .Info(5, "Skipped", 1)
        .Info(2, "Common", 0)
        .Package(1, 3, {2})
        .Package(2, 3)
        .Package(3, 3, {}, {10001})
        .Package(5, 3)
        .Package(7, 3, {42})
        .Package(1902, 3, {77})
        .Package(1, 1, {4})
        .ThirdParty(10001)
        .ThirdParty(10002)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "A")
        .File(1, "Base\\ThirdParty\\MSSQL\\sql.msi", "Q")
        .File(2, "Common\\c.dll", "C")
        .File(3, "Db\\d.dll", "D")
        .File(5, "Skipped\\s.dll", "S")
        .File(7, "Seven\\7.bin", "7")
        .BinarySet(1, "Win32")
        .File(1, "Base32\\a.dll", "A32")
        .BinarySet(-1, "thirdpartypackage")
        .File(10001, "TP\\OEM\\7\\x.dat", "x")
        .FileNotOnDisk(10001, "TP\\OEM\\1\\y.dat", "y")
        .File(10001, "TP\\OEM\\3\\z.dat", "z")
        .File(10001, "TP\\readme.txt", "r")
        .File(10001, "Common\\c.dll", "other")
        .File(10002, "TP2\\q", "q");
    ASSERT_TRUE(m_media.WriteWindows(m_side));
  }

  // The text of the description file is itself the checksum expected for BinaryInfo.xml, so it is
  // compared unchanged.
  std::string Desc() const { return ReadTextFile(m_side + "/BinaryInfo.xml.description"); }
  // The description file has no companion of its own; its checksum is computed from the file on
  // disk.
  std::string DescEntry() const {
    return Entry("BinaryInfo.xml.description", "BinaryInfo.xml.description",
                 FileChecksumText(m_side + "/BinaryInfo.xml.description", false));
  }
  // The expected checksum is derived from the content given in SetUp, in the form used for Windows
  // files.
  std::string Win(const std::string& name, const std::string& path,
                  const std::string& content) const {
    return Entry(name, path, WinChecksumText(content));
  }

  std::string m_side;
  PackageMedia m_media;
};

// The list of ids is both input and output: dependencies are appended to it. New files go behind
// those already in the list and are sorted by relative path among themselves.
TEST_F(WindowsMedia, PackageAndItsDependencies) {
  std::list<unsigned int> ids{1};
  std::list<UpdatePatches::BinaryV11> files;
  UpdatePatches::BinaryV11 earlier;
  // Stands for the result of a previous call; it must stay in front and unchanged.
  earlier.setRelativePath("kept\\first");
  earlier.setName("first");
  files.push_back(earlier);

  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 0, 7, ids, files, true));
  EXPECT_EQ(ids, std::list<unsigned int>({1, 2}));
  // Package 1 also lists Base\ThirdParty\MSSQL\sql.msi, which is left out of the result.
  EXPECT_EQ(
      EntryTexts(files),
      std::vector<std::string>({Entry("first", "kept\\first", ""), Win("a.dll", "Base\\a.dll", "A"),
                                Entry("BinaryInfo.xml", "BinaryInfo.xml", Desc()), DescEntry(),
                                Win("c.dll", "Common\\c.dll", "C")}));
  // A produced entry carries exactly name, relative path and checksum text.
  EXPECT_EQ(files.back().fieldCount(), 3u);
}

// An empty list asks for all packages of the OS, and the packages that were taken are written back
// into it.
TEST_F(WindowsMedia, EmptyListComputesTheWholeMediaOfTheOs) {
  std::list<unsigned int> ids;
  std::list<UpdatePatches::BinaryV11> files;
  // The media has no binary set 99, yet the call succeeds, because for Windows the OS id 3 selects
  // the set.
  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 99, 0, ids, files, false));
  // Own packages in ascending order; the skipped package, 1902 and the
  // third-party packages are not appended; 42 has no record but is needed.
  EXPECT_EQ(ids, std::list<unsigned int>({1, 2, 3, 7, 42}));
  // Common\c.dll carries the checksum of package 2's content "C" and not that of 10001's "other".
  // TP2\q is absent because nothing depends on 10002.
  EXPECT_EQ(
      EntryTexts(files),
      std::vector<std::string>(
          {Win("a.dll", "Base\\a.dll", "A"), Entry("BinaryInfo.xml", "BinaryInfo.xml", Desc()),
           DescEntry(), Win("c.dll", "Common\\c.dll", "C"),  // the first entry of a path wins
           Win("d.dll", "Db\\d.dll", "D"), Win("7.bin", "Seven\\7.bin", "7"),
           Win("y.dat", "TP\\OEM\\1\\y.dat", "y"), Win("z.dat", "TP\\OEM\\3\\z.dat", "z"),
           Win("x.dat", "TP\\OEM\\7\\x.dat", "x"), Win("readme.txt", "TP\\readme.txt", "r")}));
  // Skipped only as a package to start from: the files of 10001 are still listed above, since
  // package 3 depends on it.
  EXPECT_EQ(CountLog("Skipping thirdPaty package Id [10001]"), 1);
  EXPECT_EQ(CountLog("Input package Id [5] has SkipDownload flag set to true, ignoring it"),
            0);  // not in map
  EXPECT_EQ(CountLog("Package Id [5] is skipped, continuing"), 1);
}

// Package 1 of OS 1 depends on 4, not on 2. Package 4 has no record, so its id is appended but it
// adds no files.
TEST_F(WindowsMedia, OtherOsUsesItsOwnBinarySet) {
  std::list<unsigned int> ids{1};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(
      ComputeKWMedia(m_side, 1, 3, 0, ids, files, true));  // binary set follows the OS for Windows
  EXPECT_EQ(ids, std::list<unsigned int>({1, 4}));
  EXPECT_EQ(EntryPaths(files), std::vector<std::string>({"Base32\\a.dll", "BinaryInfo.xml",
                                                         "BinaryInfo.xml.description"}));
}

// Goes through three states: the mark filters one of two packages, it filters the only package,
// and finally it is ignored because both the registry value and the platform type are in place.
TEST_F(WindowsMedia, SkipDownloadPackagesAreLeftOutUnlessTheMainhostIgnoresTheMark) {
  std::list<unsigned int> ids{5, 1};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, true));
  // The filtered package keeps its place in the id list; only its files are missing below.
  EXPECT_EQ(ids, std::list<unsigned int>({5, 1, 2}));
  EXPECT_EQ(EntryPaths(files),
            std::vector<std::string>(
                {"Base\\a.dll", "BinaryInfo.xml", "BinaryInfo.xml.description", "Common\\c.dll"}));
  EXPECT_EQ(CountLog("Input package Id [5] has SkipDownload flag set to true, ignoring it"), 1);

  // A client with the value set still filters.
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nIgnoreSkipDownload", 1));
  // The previous call appended dependency 2, so the list has to be reset to 5 alone.
  ids = {5};
  files.clear();
  // The two description entries on their own do not make a media set, so a request whose packages
  // are all filtered fails.
  EXPECT_FALSE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, true));  // nothing left to list
  EXPECT_EQ(CountLog("Error: No files retrieved from BinaryInfo.xml file"), 1);

  // The value seeded above takes effect only together with this platform type.
  ASSERT_TRUE(kwregistry::SeedPlatformType(1 | 4));
  ids = {5};
  files.clear();
  // The same request that failed above now lists the file of package 5.
  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, true));
  EXPECT_EQ(
      EntryPaths(files),
      std::vector<std::string>({"BinaryInfo.xml", "BinaryInfo.xml.description", "Skipped\\s.dll"}));
  EXPECT_EQ(
      CountLog(
          "Registry key [UpdateFlags\\nIgnoreSkipDownload] is set to [1], ignore SkipDownload key"),
      1);
}

// This test seeds no OEM id, so all three OEM folders are listed. That includes y.dat, which is
// not on disk, although the check against the media is requested.
TEST_F(WindowsMedia, ThirdPartyFilesOnlyFromTheirEntry) {
  std::list<unsigned int> ids{3};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, true));
  EXPECT_EQ(ids, std::list<unsigned int>({3}));  // third-party ids are never appended
  EXPECT_EQ(EntryPaths(files),
            std::vector<std::string>({"BinaryInfo.xml", "BinaryInfo.xml.description",
                                      "Common\\c.dll", "Db\\d.dll", "TP\\OEM\\1\\y.dat",
                                      "TP\\OEM\\3\\z.dat", "TP\\OEM\\7\\x.dat", "TP\\readme.txt"}));
  // BinaryInfo.xml sorts first here, as no requested package has a path before it.
  EXPECT_EQ(files.front().getChecksum(), Desc());
  // The shared path comes from the third-party entry here: no own package lists it.
  for (const auto& f : files) {
    if (f.getRelativePath() == "Common\\c.dll") {
      EXPECT_EQ(f.getChecksum(), WinChecksumText("other"));
    }
  }
}

// Only checkOnMedia differs in what is passed to the call; expected holds just the paths below TP.
struct OemCase {
  const char* what;
  bool checkOnMedia;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument lookup and prints the case by its text instead of
// dumping its bytes, so it has to stay in the namespace of OemCase.
void PrintTo(const OemCase& c, std::ostream* os) {
  *os << c.what;
}

class OemFiles : public WindowsMedia, public ::testing::WithParamInterface<OemCase> {};

// With a current OEM seeded, the OEM folders are filtered in one of two ways. Files outside an OEM
// folder, such as TP\readme.txt, pass in both.
TEST_P(OemFiles, FilterByOemOrByPresenceOnMedia) {
  ASSERT_TRUE(kwregistry::SeedNumber("", "nCurrentOEMId", 7));
  std::list<unsigned int> ids{3};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, GetParam().checkOnMedia));
  // Only the third-party paths are compared, picked by the three-character prefix, so the rest of
  // the set does not have to be repeated for each case.
  std::vector<std::string> tp;
  for (const auto& p : EntryPaths(files))
    if (p.compare(0, 3, "TP\\") == 0) tp.push_back(p);
  EXPECT_EQ(tp, GetParam().expected) << GetParam().what;
  EXPECT_EQ(CountLog("OEM = [7]"), 1);
}

// The two rules differ in both directions: without the check, OEM 1 is kept although y.dat is not
// on disk and OEM 3 is dropped; with it, z.dat of OEM 3 is kept because it is there and y.dat is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Oem, OemFiles,
    ::testing::Values(OemCase{"current OEM and OEM 1",
                              false,
                              {"TP\\OEM\\1\\y.dat", "TP\\OEM\\7\\x.dat", "TP\\readme.txt"}},
                      OemCase{"files present on the media",
                              true,
                              {"TP\\OEM\\3\\z.dat", "TP\\OEM\\7\\x.dat", "TP\\readme.txt"}}));

// The package cache's own member on descriptions it has read: no media path
// keeps the OEM files of the current OEM and of OEM "1", a media path those
// present there; the OEM read once stays with the object.
TEST_F(WindowsMedia, ThePackageCacheComputesTheSetOnDescriptionsItRead) {
  ASSERT_TRUE(kwregistry::SeedNumber("", "nCurrentOEMId", 7));
  KWPackageCache cache(Sub("install"), false, 0, true);
  cache.setDvdLocation(m_side, true);
  // The descriptions have to be read into the object before the set can be computed from them, and
  // the media location must be set before that.
  ASSERT_TRUE(cache.ReadWinPackageDetails());

  std::list<unsigned int> ids{3};
  std::list<UpdatePatches::BinaryV11> files;
  // The null last argument means no media path, so y.dat is listed from its description without a
  // look at the disk.
  ASSERT_TRUE(cache.ComputeKWMediaForRemoteActivity(ids, 3, 0, files, nullptr));
  EXPECT_EQ(ids, std::list<unsigned int>({3}));
  EXPECT_EQ(EntryTexts(files),
            std::vector<std::string>(
                {Entry("BinaryInfo.xml", "BinaryInfo.xml", Desc()), DescEntry(),
                 Win("c.dll", "Common\\c.dll", "other"), Win("d.dll", "Db\\d.dll", "D"),
                 Win("y.dat", "TP\\OEM\\1\\y.dat", "y"), Win("x.dat", "TP\\OEM\\7\\x.dat", "x"),
                 Win("readme.txt", "TP\\readme.txt", "r")}));
  EXPECT_EQ(cache.getOemId(), "7");

  // Another OEM in the registry now: the object keeps the one it read.
  ASSERT_TRUE(kwregistry::SeedNumber("", "nCurrentOEMId", 3));
  // Only the files are cleared. The id list can be used again because the first call left it at 3
  // alone.
  files.clear();
  std::string media = m_side;
  ASSERT_TRUE(cache.ComputeKWMediaForRemoteActivity(ids, 3, 0, files, &media));
  std::vector<std::string> oem;
  for (const std::string& p : EntryPaths(files))
    if (p.find("\\OEM\\") != std::string::npos) oem.push_back(p);
  // The media path now decides by presence: z.dat and x.dat exist on disk and y.dat does not.
  EXPECT_EQ(oem, std::vector<std::string>({"TP\\OEM\\3\\z.dat", "TP\\OEM\\7\\x.dat"}));
  // Both calls log OEM 7, although the registry held 3 by the time of the second.
  EXPECT_EQ(CountLog("[ComputeKWMediaForRemoteActivity] OEM = [7]"), 2);
}

// A dependency without a package record is not an error: 42 is reported to the caller in the id
// list and contributes no file.
TEST_F(WindowsMedia, UnknownDependencyIsAppendedWithoutFiles) {
  std::list<unsigned int> ids{7};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, true));
  EXPECT_EQ(ids, std::list<unsigned int>({7, 42}));
  EXPECT_EQ(
      EntryPaths(files),
      std::vector<std::string>({"BinaryInfo.xml", "BinaryInfo.xml.description", "Seven\\7.bin"}));
}

// The description supplies the checksum of BinaryInfo.xml, so without it that entry cannot be made
// and the call fails with the file list still empty.
TEST_F(WindowsMedia, MissingBinaryInfoDescriptionFails) {
  ASSERT_EQ(::unlink((m_side + "/BinaryInfo.xml.description").c_str()), 0);
  std::list<unsigned int> ids{1};
  std::list<UpdatePatches::BinaryV11> files;
  EXPECT_FALSE(ComputeKWMedia(m_side, 3, 0, 0, ids, files, true));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(CountLog("Failed to read description file [" + m_side + "/BinaryInfo.xml.description]"),
            1);
  EXPECT_EQ(CountLog("Failed to compute reduced media"), 1);
}

// --------------------------------------------------------------------------- failures

class MediaFailures : public PackageTest {};

// Packages 2 and 3 depend on each other. Package 1 is sound, but its files are not returned
// either: one loop makes the whole request fail.
TEST_F(MediaFailures, DependencyLoopFailsTheWholeCall) {
  const std::string side = Sub("loop/Windows");
  PackageMedia media;
  media.Package(1, 3)
      .Package(2, 3, {3})
      .Package(3, 3, {2})
      .BinarySet(3, "x")
      .File(1, "a", "a")
      .File(2, "b", "b");
  ASSERT_TRUE(media.WriteWindows(side));
  // Round 0 names packages 1 and 2, round 1 passes an empty list and so asks for all packages.
  // Each way of computing dependencies logs its own message, and both end in the same final one,
  // hence the count of 2.
  for (int round = 0; round < 2; ++round) {
    std::list<unsigned int> ids;
    if (round == 0) ids = {1, 2};
    std::list<UpdatePatches::BinaryV11> files;
    EXPECT_FALSE(ComputeKWMedia(side, 3, 0, 0, ids, files, false));
    EXPECT_TRUE(files.empty());
  }
  EXPECT_EQ(CountLog("Error in calculating the dependecies for input packages list."), 1);
  EXPECT_EQ(CountLog("Error in calculating the dependecies for all packages list."), 1);
  EXPECT_EQ(CountLog("Failed to compute reduced media"), 2);
}

TEST_F(MediaFailures, MissingDescriptionsAndSections) {
  std::list<unsigned int> ids{1};
  std::list<UpdatePatches::BinaryV11> files;
  // The folder does not exist, so there are no descriptions to read.
  EXPECT_FALSE(ComputeKWMedia(Sub("none/Windows"), 3, 0, 0, ids, files, false));

  // A binary-set description without its list.
  const std::string side = Sub("nolist/Windows");
  PackageMedia media;
  media.Package(1, 3);
  ASSERT_TRUE(media.WritePackageFile(side + "/WinPackages.xml", false));
  // A default object serialises to well-formed XML that has no list in it, so the failure comes
  // from the absent section and not from a file that cannot be parsed.
  UpdatePatches::BinaryInfo empty;
  std::string xml;
  ASSERT_EQ(XMLEncoder::serialize(empty, xml), 0);
  ASSERT_TRUE(WriteTextFile(side + "/BinaryInfo.xml", xml));
  EXPECT_FALSE(ComputeKWMedia(side, 3, 0, 0, ids, files, false));
  EXPECT_EQ(CountLog("Error: Binary_Info section is not set"), 1);
  EXPECT_EQ(CountLog("Pkg section in package XML is emtpy."), 1);

  // A UNIX id that the OS table does not hold names no platform folder.
  EXPECT_FALSE(ComputeKWMedia(Sub("Unix"), 40, 0, 0, ids, files, false));
  EXPECT_TRUE(files.empty());
}

// An entry that would lead out of the media is dropped by itself; the call succeeds with the
// remaining files. Both separators count, a parent step is found even as the last component, and a
// leading separator is refused too.
TEST_F(MediaFailures, PathsLeavingTheMediaAreNeverListed) {
  const std::string side = Sub("w/Windows");
  // The offending paths are described without being written, so the test does not create files
  // outside its own folder.
  PackageMedia media;
  media.Package(1, 3)
      .BinarySet(3, "x")
      .File(1, "ok\\f", "f")
      .FileNotOnDisk(1, "..\\..\\etc\\passwd", "p")
      .FileNotOnDisk(1, "ok\\..\\..\\up", "u")
      .FileNotOnDisk(1, "/etc/shadow", "s")
      .FileNotOnDisk(1, "\\root", "r")
      .FileNotOnDisk(1, "ok\\..", "a last component")
      .FileNotOnDisk(1, "ok/..\\..\\up", "both separators")
      .File(1, "ok\\..x", "dots in a name are fine");
  ASSERT_TRUE(media.WriteWindows(side));
  std::list<unsigned int> ids{1};
  std::list<UpdatePatches::BinaryV11> files;
  // The check against the media is off, so the missing files cannot be the reason why those
  // entries are dropped.
  ASSERT_TRUE(ComputeKWMedia(side, 3, 0, 0, ids, files, false));
  EXPECT_EQ(EntryPaths(files),
            std::vector<std::string>(
                {"BinaryInfo.xml", "BinaryInfo.xml.description", "ok\\..x", "ok\\f"}));
}

// --------------------------------------------------------------------------- UNIX media

class UnixMedia : public PackageTest {
 protected:
  // Binary set 160 holds packages 1002 and 1003, set 161 holds 1004. This lets the tests tell a
  // request for one set from a request for every set.
  void SetUp() override {
    PackageTest::SetUp();
    m_side = Sub("cache/KWMedia/11.0.0/Unix");
    // The root file pkg.xml is described without a checksum, so its value must come from its
    // description file. The entry ..\outside points above the media and must not appear in a
    // result.
    m_media.Platform("linux-x8664", 160, {{"linux-x8664", 160}})
        .Package(1002, 160, {1003})
        .Package(1003, 160)
        .Package(1004, 161)
        .BinarySet(160, "linux-x8664")
        .File(1002, "bin\\a", "a")
        .File(1003, "lib\\b", "b")
        .BinarySet(161, "other")
        .File(1004, "x\\y", "y")
        .RootFile("install.sh", "0xaaaa")
        .RootFile("pkg.xml", "")
        .RootFile("version", "0xbbbb", true)
        .RootFile("..\\outside", "0x1", true);
    ASSERT_TRUE(m_media.WriteUnix(m_side, "linux-x8664"));
    // OEMInfo.xml is not among the described root files; it is found by its presence on disk.
    ASSERT_TRUE(WriteTextFile(m_side + "/OEMInfo.xml", "<oem/>"));
  }
  std::string m_side;
  PackageMedia m_media;
};

// The result is in two parts: first the sorted files of the platform folder, then the root files
// in the order in which the media describes them, with OEMInfo.xml last.
TEST_F(UnixMedia, PlatformPrefixRootFilesAndOemInformation) {
  std::list<unsigned int> ids{1002};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 16, 160, 3, ids, files, true));
  EXPECT_EQ(ids, std::list<unsigned int>({1002, 1003}));
  // The prefix goes in front of both name and path and ends in a slash, while the rest of the path
  // keeps its backslash. The file bin\a thus gets the name linux-x8664/a and the path
  // linux-x8664/bin\a. Root files get no prefix.
  const std::string p = "linux-x8664/";
  const std::string desc = m_side + "/linux-x8664/BinaryInfo.xml.description";
  // pkg.xml brings in its description as an additional entry just before it, and the text of that
  // description is its checksum.
  EXPECT_EQ(
      EntryTexts(files),
      std::vector<std::string>(
          {Entry(p + "BinaryInfo.xml", p + "BinaryInfo.xml", ReadTextFile(desc)),
           Entry(p + "BinaryInfo.xml.description", p + "BinaryInfo.xml.description",
                 FileChecksumText(desc, true)),
           Entry(p + "a", p + "bin\\a", UnixChecksumText("a")),
           Entry(p + "b", p + "lib\\b", UnixChecksumText("b")),
           Entry("install.sh", "install.sh", "0xaaaa"),
           Entry("pkg.xml.description", "pkg.xml.description",
                 FileChecksumText(m_side + "/pkg.xml.description", true)),
           Entry("pkg.xml", "pkg.xml", ReadTextFile(m_side + "/pkg.xml.description")),
           Entry("version", "version", "0xbbbb"),
           Entry("OEMInfo.xml", "OEMInfo.xml", FileChecksumText(m_side + "/OEMInfo.xml", true))}));
}

// The package cache's own members on a UNIX media it has read: the set, and
// the OEM information file of either family's media appended to a list.
TEST_F(UnixMedia, ThePackageCacheComputesTheSetAndAddsTheOemInformationFile) {
  KWPackageCache cache(Sub("install"), false, 5, true);
  // Location and platform folder are set before reading, because the descriptions are looked up
  // below them.
  cache.setDvdLocation(m_side, false);
  cache.setProcName("linux-x8664");
  ASSERT_TRUE(cache.ReadUnixPackageDetails(16));
  std::list<unsigned int> ids{1002};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(cache.ComputeKWMediaForRemoteActivity(ids, 16, 160, files, nullptr));
  EXPECT_EQ(ids, std::list<unsigned int>({1002, 1003}));
  EXPECT_EQ(EntryPaths(files),
            std::vector<std::string>({"linux-x8664/BinaryInfo.xml",
                                      "linux-x8664/BinaryInfo.xml.description",
                                      "linux-x8664/bin\\a", "linux-x8664/lib\\b", "install.sh",
                                      "pkg.xml.description", "pkg.xml", "version", "OEMInfo.xml"}));

  const std::string win = Sub("cache/KWMedia/11.0.0/Windows");
  // Writing an unrelated file makes the Windows folder exist, so only OEMInfo.xml itself is
  // missing.
  ASSERT_TRUE(WriteTextFile(win + "/readme", "no OEM information here"));
  // Adds the Windows location beside the UNIX one set earlier; the OS id passed to each call below
  // selects between them.
  cache.setDvdLocation(win, true);
  const std::string oemEntry =
      Entry("OEMInfo.xml", "OEMInfo.xml", FileChecksumText(m_side + "/OEMInfo.xml", true));
  // The list gets one foreign entry, to show that the member appends and does not replace.
  files.clear();
  UpdatePatches::BinaryV11 earlier;
  earlier.setName("first");
  files.push_back(earlier);
  EXPECT_TRUE(cache.AddUnixCustomOemFile(16, files));
  EXPECT_EQ(EntryTexts(files), std::vector<std::string>({"first||", oemEntry}));
  EXPECT_FALSE(cache.AddUnixCustomOemFile(3, files));  // the Windows media has none
  // The failed call left the list as it was.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(CountLog("job=5 L1 [AddUnixCustomOemFile] custom oem file " + win +
                     "/OEMInfo.xml is not present"),
            1);
  // The file was added twice: once while the whole set was computed and once by the direct call
  // with OS 16.
  EXPECT_EQ(CountLog("job=5 L1 [AddUnixCustomOemFile] custom oem file " + m_side +
                     "/OEMInfo.xml is added to list of Unix Media root files."),
            2);
}

// Set 0 does not restrict the result, so 1004 from set 161 is listed with the two packages of set
// 160.
TEST_F(UnixMedia, BinarySetZeroTakesEveryBinarySet) {
  std::list<unsigned int> ids;
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 16, 0, 0, ids, files, false));
  EXPECT_EQ(ids, std::list<unsigned int>({1002, 1003, 1004}));
  EXPECT_EQ(files.size(), 5u + 5u);  // 2 descriptions, 3 files, 4 root entries, OEMInfo.xml
}

TEST_F(UnixMedia, MissingPkgDescriptionFailsAfterTheCandidates) {
  ASSERT_EQ(::unlink((m_side + "/pkg.xml.description").c_str()), 0);
  ASSERT_EQ(::unlink((m_side + "/OEMInfo.xml").c_str()), 0);
  std::list<unsigned int> ids{1003};
  std::list<UpdatePatches::BinaryV11> files;
  EXPECT_FALSE(ComputeKWMedia(m_side, 16, 160, 0, ids, files, true));
  // These are the two BinaryInfo entries, the file of 1003 and install.sh, which is described
  // ahead of pkg.xml.
  EXPECT_EQ(files.size(), 4u);  // the candidates and install.sh stay
  EXPECT_EQ(CountLog("Failed to read description file [" + m_side + "/pkg.xml.description]"), 1);
}

// A checksum companion in the cache larger than a checksum text can be (one
// of 3 GiB, one a byte over the bound of 256 bytes) is not read: the media
// set fails as for a companion that cannot be read, and the process's peak
// memory does not grow with the file.
TEST_F(UnixMedia, ACompanionLargerThanAChecksumTextIsNotRead) {
  struct Row {
    const char* name;
    long long size;
  };
  // The first size is 3 times 2 to the power of 30, or 3221225472 bytes; the second is the bound
  // of 256 plus one. Together they cover a far too large file and the exact edge, each on a
  // different companion.
  for (const Row& row : {Row{"pkg.xml.description", 3ll << 30},
                         Row{"linux-x8664/BinaryInfo.xml.description", 257}}) {
    SCOPED_TRACE(row.name);
    const std::string path = m_side + "/" + row.name;
    // Kept so that the loop can put the companion back at its end; otherwise the second row would
    // still meet the defect of the first.
    const std::string kept = ReadTextFile(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The small file gets real digits, so its size is the only thing that is wrong with it.
    // Writing gigabytes that way would be slow, so the large one is only extended.
    if (row.size < 4096)
      ASSERT_EQ(::write(fd, std::string(row.size, '1').data(), row.size), row.size);
    else
      ASSERT_EQ(::ftruncate(fd, row.size), 0);  // sparse: no disk taken
    ::close(fd);
    std::list<unsigned int> ids{1003};
    std::list<UpdatePatches::BinaryV11> files;
    // VmHWM is the highest resident size the process has reached, in kB. It does not fall when
    // memory is released, so a buffer that was filled and freed during the call would still show.
    const long peakBefore = kwtest::ProcStatusKb(getpid(), "VmHWM");
    EXPECT_FALSE(ComputeKWMedia(m_side, 16, 160, 0, ids, files, true));
    // The allowance is 32 MiB, far below the 3 GiB that reading the large file whole would take.
    EXPECT_LT(kwtest::ProcStatusKb(getpid(), "VmHWM") - peakBefore, 32 * 1024);
    // The path is part of the message, so each row counts its own line although the log is shared
    // by both.
    EXPECT_EQ(CountLog("Description file " + path + " is larger than the [256] bytes it may have"),
              1);
    EXPECT_EQ(CountLog("Failed to read description file [" + path + "]"), 1);
    ASSERT_TRUE(WriteTextFile(path, kept));
  }
}

// A missing OEMInfo.xml is logged and passed over, in contrast to a missing description of
// pkg.xml, which makes the call fail.
TEST_F(UnixMedia, OemInformationFileIsOptional) {
  ASSERT_EQ(::unlink((m_side + "/OEMInfo.xml").c_str()), 0);
  std::list<unsigned int> ids{1003};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMedia(m_side, 16, 160, 0, ids, files, true));
  // The list now ends with the last root file, as no OEM entry follows it.
  EXPECT_EQ(files.back().getName(), "version");
  EXPECT_EQ(CountLog("custom oem file " + m_side + "/OEMInfo.xml is not present"), 1);
}

}  // namespace
