// File CRC (checked against zlib) and archive extraction on real archives.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "support/ArchiveMaker.h"
#include "support/OpenGate.h"

using kwtest::ArchiveEntry;
using kwtest::ArchiveFormat;
using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using nPatchDownload::CPatchDebug;
using nPatchDownload::CPatchInstallCommon;

namespace {

// Checks CalculateCRC, fileSize and ExtractZipFile on real files made below the folder of a
// patchtest::Host. The checksum tests compare each result with zlib run over the same bytes. The
// extraction tests pack an archive, unpack it, then look at the returned code, at what lies on
// disk and at the lines written to the log. Log lines add up within a test, so an expected count
// depends on the calls made before it.
const int kFileIO = static_cast<int>(0x80000010);
// The hexadecimal literal is too large for a 32-bit int and so has an unsigned type; the cast
// gives the negative value that the int results are compared with, here -2147483620.
const int kExtraction = static_cast<int>(0x8000001C);
const int kMissing = static_cast<int>(0x8000000F);

// The same n and seed give the same bytes on every run, since the output of std::mt19937 is fixed
// by the standard. A test can therefore call it once to fill an archive entry and again for the
// expected content, as with RandomBytes(50000, 1).
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The inner call with Z_NULL yields zlib's start value, and the outer one runs over all the data
// in one step. The cast to uInt limits data to sizes that fit it; the largest used here is 1 MiB.
unsigned long ZlibCrc(const std::string& data) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uInt>(data.size()));
}

TEST(CalculateCRC, MatchesZlibInBothForms) {
  patchtest::Host host;
  CPatchDebug sink;
  // The sizes below are picked around this value, so a change of the buffer size has to be
  // followed there.
  EXPECT_EQ(8192, CPatchInstallCommon::GetChecksumBufferSize());
  // The sizes lie on the edges of the read loop: nothing, one byte, one below, at and above a full
  // buffer, three buffers and a rest (24593 bytes), and exactly 128 buffers.
  for (size_t size : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193),
                      size_t(3 * 8192 + 17), size_t(1 << 20)}) {
    SCOPED_TRACE(size);
    std::string data = RandomBytes(size, static_cast<unsigned>(size));
    std::string path = host.Sub("f" + std::to_string(size));
    ASSERT_TRUE(WriteTextFile(path, data));
    unsigned long crc = 0;
    ASSERT_EQ(0, CPatchInstallCommon::CalculateCRC(true, path, crc, sink));
    EXPECT_EQ(ZlibCrc(data), crc);
    ASSERT_EQ(0, CPatchInstallCommon::CalculateCRC(false, path, crc, sink));
    // The false form yields the complement. Where unsigned long has 64 bits, ~ also sets the upper
    // 32, so the mask cuts them off: an empty file has the zlib value 0 and is expected to give
    // 0xFFFFFFFF here.
    EXPECT_EQ((~ZlibCrc(data)) & 0xffffffffUL, crc);
  }
  // The published check value of CRC-32.
  ASSERT_TRUE(WriteTextFile(host.Sub("check"), "123456789"));
  unsigned long crc = 0;
  ASSERT_EQ(0, CPatchInstallCommon::CalculateCRC(true, host.Sub("check"), crc, sink));
  EXPECT_EQ(0xCBF43926UL, crc);
}

TEST(CalculateCRC, AFileThatCannotBeReadHasNoChecksum) {
  patchtest::Host host;
  CPatchDebug sink;
  // A value no call here would produce by accident; finding it again after each failure shows that
  // the output is left alone.
  unsigned long crc = 12345;
  EXPECT_EQ(kFileIO, CPatchInstallCommon::CalculateCRC(true, host.Sub("missing"), crc, sink));
  EXPECT_EQ(12345ul, crc);
  EXPECT_EQ(kFileIO, CPatchInstallCommon::CalculateCRC(false, host.Sub("missing"), crc, sink));
  EXPECT_EQ(12345ul, crc);
  // A folder opens but cannot be read.
  EXPECT_EQ(kFileIO, CPatchInstallCommon::CalculateCRC(true, host.Path(), crc, sink));
  EXPECT_EQ(12345ul, crc);
  // The two calls for the missing file fail at the open and the one for the folder at the read, so
  // the counts tell the two failure paths apart although both return kFileIO.
  EXPECT_EQ(2, patchtest::CountLogLines("[CalculateCRC] Failed to open file"));
  EXPECT_EQ(1, patchtest::CountLogLines("[CalculateCRC] Failed to read file"));
}

TEST(CalculateCRC, StreamSizeKeepsThePosition) {
  patchtest::Host host;
  ASSERT_TRUE(WriteTextFile(host.Sub("s"), "0123456789"));
  std::ifstream in(host.Sub("s"), std::ios::binary);
  // Starting at 3 separates the whole size from the bytes that remain: a size taken from the
  // current position would be 7, and a position not put back would show in tellg.
  in.seekg(3);
  EXPECT_EQ(10u, CPatchInstallCommon::fileSize(in));
  EXPECT_EQ(3, static_cast<int>(in.tellg()));
}

// Gives each extraction test its own host folder and an existing base folder to pass as the first
// argument of ExtractZipFile. WrapperThatCannotStart passes a base that does not exist instead.
class ExtractZipFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs without its base
  // folder.
  void SetUp() override {
    m_base = m_host.Sub("base");
    ASSERT_TRUE(patchtest::MakeDirs(m_base));
  }
  // Uses EXPECT because the ASSERT macros return without a value and work only in void functions.
  // After a failed write the path is still returned and the test goes on, with the reason already
  // reported.
  std::string Archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries,
                      const std::string& name) {
    std::string path = m_host.Sub(name);
    std::string why;
    EXPECT_TRUE(kwtest::WriteArchive(path, format, entries, &why)) << why;
    return path;
  }
  patchtest::Host m_host;
  std::string m_base;
};

TEST_F(ExtractZipFileTest, WholeArchiveWithFolderNames) {
  std::string archive = Archive(
      ArchiveFormat::Zip,
      {ArchiveEntry::MakeFolder("Config"), ArchiveEntry::MakeFile("Config/update.ini", "[NAME]=x"),
       ArchiveEntry::MakeFile("payload.bin", RandomBytes(50000, 1))},
      "WinX64_SP32-HotFix-1.zip");
  // Neither this folder nor its parents exist yet, so the call has to make the whole chain.
  std::string dest = m_host.Sub("cache/Updates/WinX64_SP32-HotFix-1");
  ASSERT_EQ(0, CPatchInstallCommon::ExtractZipFile(m_base, archive, dest, "", true, false));
  EXPECT_EQ("[NAME]=x", ReadTextFile(dest + "/Config/update.ini"));
  EXPECT_EQ(RandomBytes(50000, 1), ReadTextFile(dest + "/payload.bin"));

  // Again into the same folder: files are replaced, others stay.
  ASSERT_TRUE(WriteTextFile(dest + "/mine.txt", "mine"));
  ASSERT_TRUE(WriteTextFile(dest + "/Config/update.ini", "changed"));
  // Assume-yes is false here and the changed file is replaced all the same; only the form that
  // takes one entry leaves an existing file alone without it.
  ASSERT_EQ(0, CPatchInstallCommon::ExtractZipFile(m_base, archive, dest, "", false, false));
  EXPECT_EQ("[NAME]=x", ReadTextFile(dest + "/Config/update.ini"));
  EXPECT_EQ("mine", ReadTextFile(dest + "/mine.txt"));
}

TEST_F(ExtractZipFileTest, OneEntryWithoutFolderNames) {
  std::string archive = Archive(
      ArchiveFormat::Zip,
      {ArchiveEntry::MakeFolder("root pkg"), ArchiveEntry::MakeFile("root pkg/setup.bin", "setup"),
       ArchiveEntry::MakeFile("other.txt", "o")},
      "root package.zip");
  std::string dest = m_host.Sub("Temp/Download Patching");
  // The entry is given by its bare name and found below "root pkg"; it lands directly in dest with
  // that folder dropped. The spaces in the archive and destination names make the quotes in the
  // command line necessary.
  ASSERT_EQ(0,
            CPatchInstallCommon::ExtractZipFile(m_base, archive, dest, "setup.bin", true, false));
  EXPECT_EQ("setup", ReadTextFile(dest + "/setup.bin"));
  EXPECT_FALSE(kwtest::PathExists(dest + "/other.txt"));
  EXPECT_EQ(1, patchtest::CountLogLines("using cmd line [e \"" + archive + "\" -o\"" + dest +
                                        "\" -r \"setup.bin\" -y]"));
  // Without assume-yes an existing file is not replaced and the call fails.
  ASSERT_TRUE(WriteTextFile(dest + "/setup.bin", "mine"));
  EXPECT_EQ(kExtraction,
            CPatchInstallCommon::ExtractZipFile(m_base, archive, dest, "setup.bin", false, true));
  // The bracket right after the quoted name matches only a command without -y. The first call's
  // line goes on with " -y]" at that place and is not counted.
  EXPECT_EQ(1, patchtest::CountLogLines("-r \"setup.bin\"]"));
  EXPECT_EQ("mine", ReadTextFile(dest + "/setup.bin"));
}

// Each case puts a quote and a further -o switch into one argument: destination, entry, then
// archive. Pasted into the command, the first would read -o"d1" -o"outside" and send the files
// elsewhere. The call has to fail with kExtraction and make neither folder.
TEST_F(ExtractZipFileTest, QuotesCannotChangeTheCommand) {
  std::string archive =
      Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("a.txt", "a")}, "q.zip");
  std::string outside = m_host.Sub("outside");
  struct Case {
    std::string archive, dest, entry;
  } cases[] = {
      {archive, m_host.Sub("d1\" -o\"" + outside), "a.txt"},
      {archive, m_host.Sub("d2"), "a.txt\" -o\"" + outside + "\" \"a.txt"},
      {archive + "\" -o\"" + outside, m_host.Sub("d3"), "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest + " " + c.entry);
    EXPECT_EQ(kExtraction,
              CPatchInstallCommon::ExtractZipFile(m_base, c.archive, c.dest, c.entry, true, false));
    EXPECT_FALSE(kwtest::PathExists(c.dest));
  }
  EXPECT_FALSE(kwtest::PathExists(outside));
}

// An extraction that fails must leave an existing destination as it was, including files that
// share a name with an entry.
TEST_F(ExtractZipFileTest, FailureKeepsWhatWasThere) {
  std::string dest = m_host.Sub("cache/CU5");
  ASSERT_TRUE(WriteTextFile(dest + "/Config/KWUpdatePack_Cumulative.ini", "old ini"));
  ASSERT_TRUE(WriteTextFile(dest + "/installer.bin", "old installer"));

  std::string broken = m_host.Sub("broken.zip");
  // The text begins with the signature of a zip entry, so only what follows it is wrong. The space
  // after \x04 also ends the escape, which would take in a hexadecimal digit standing there.
  ASSERT_TRUE(WriteTextFile(broken, "PK\x03\x04 not really a zip"));
  EXPECT_EQ(kExtraction,
            CPatchInstallCommon::ExtractZipFile(m_base, broken, dest, "", true, false));
  EXPECT_EQ("old ini", ReadTextFile(dest + "/Config/KWUpdatePack_Cumulative.ini"));
  EXPECT_EQ("old installer", ReadTextFile(dest + "/installer.bin"));

  // The first entry is ordinary and would replace installer.bin; the second climbs from cache/CU5
  // to the host folder. Since the old installer must survive, entries ahead of the refused one may
  // not reach the destination either.
  std::string hostile = Archive(ArchiveFormat::Tar,
                                {ArchiveEntry::MakeFile("installer.bin", "new"),
                                 ArchiveEntry::MakeFile("../../escaped", "x")},
                                "hostile.tar");
  EXPECT_EQ(kExtraction,
            CPatchInstallCommon::ExtractZipFile(m_base, hostile, dest, "", true, false));
  EXPECT_EQ("old installer", ReadTextFile(dest + "/installer.bin"));
  EXPECT_FALSE(kwtest::PathExists(m_host.Sub("escaped")));

  // A destination made for the call is not left behind after a failure.
  std::string fresh = m_host.Sub("cache/CU6");
  EXPECT_EQ(kExtraction,
            CPatchInstallCommon::ExtractZipFile(m_base, broken, fresh, "", true, false));
  EXPECT_FALSE(kwtest::PathExists(fresh));
}

// Six calls unpack the same archive into a destination that none of them finds ready, so making
// the folders and placing the files must bear others doing the same at that moment.
TEST_F(ExtractZipFileTest, ManyThreadsIntoOneNewFolder) {
  std::string archive = Archive(
      ArchiveFormat::Zip,
      {ArchiveEntry::MakeFolder("Config"), ArchiveEntry::MakeFile("Config/update.ini", "ini"),
       ArchiveEntry::MakeFolder("bin"), ArchiveEntry::MakeFolder("bin/x"),
       ArchiveEntry::MakeFile("bin/x/tool", RandomBytes(20000, 3))},
      "shared.zip");
  std::string dest = m_host.Sub("cache/Updates/shared");
  // Each thread writes only its own element and the vector keeps its size, so no lock is needed;
  // -1 would show a call that stored no result.
  std::vector<int> results(6, -1);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes i while earlier threads may not have
  // read it yet.
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = CPatchInstallCommon::ExtractZipFile(m_base, archive, dest, "", true, false);
    });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(0, r);
  EXPECT_EQ("ini", ReadTextFile(dest + "/Config/update.ini"));
  EXPECT_EQ(RandomBytes(20000, 3), ReadTextFile(dest + "/bin/x/tool"));
  std::vector<std::string> names;
  DIR* dir = opendir(dest.c_str());
  ASSERT_NE(nullptr, dir);
  // Only "." and ".." are dropped, so a leftover with a hidden name still counts.
  while (struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
      names.push_back(e->d_name);
  closedir(dir);
  // readdir promises no order. Upper case sorts before lower case, hence "Config" ahead of "bin".
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Config", "bin"}), names);  // no unpacking folder left behind
}

// ExtractZipFile takes hold of the destination once and hands the archive
// wrapper that folder: the destination renamed after the hold is where
// every entry lands, in both forms (whole archive, one entry), and nothing
// is made at its former name. The rename runs at the first line the call
// writes ("Unzipping ..."), which comes after the hold and before the
// wrapper's work; a wrapper given the path would find the destination from
// its name again and make it anew there.
TEST_F(ExtractZipFileTest, TheDestinationHeldIsWhereTheArchiveLands) {
  const std::string archive = Archive(
      ArchiveFormat::Zip,
      {ArchiveEntry::MakeFolder("Config"), ArchiveEntry::MakeFile("Config/update.ini", "ini")},
      "held.zip");
  struct Row {
    const char* name;
    const char* entry;     // "" for the whole archive
    const char* expected;  // below the destination
  };
  // Both rows unpack the same file: the whole archive keeps the Config folder, while the single
  // entry lands without it.
  for (const Row& row :
       {Row{"whole", "", "Config/update.ini"}, Row{"one", "update.ini", "update.ini"}}) {
    SCOPED_TRACE(row.name);
    const std::string dest = m_host.Sub(std::string("cache/") + row.name);
    const std::string moved = m_host.Sub(std::string("cache/") + row.name + "-moved");
    ASSERT_TRUE(patchtest::MakeDirs(dest));
    int result = -1;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGate(
        [&] {
          result =
              CPatchInstallCommon::ExtractZipFile(m_base, archive, dest, row.entry, true, false);
        },
        "AutoInstall.log", O_WRONLY | O_APPEND,
        [&] { ASSERT_EQ(::rename(dest.c_str(), moved.c_str()), 0); }, &gated));
    // With 0 the rename never ran, and the checks below would say nothing about the held folder.
    ASSERT_EQ(1, gated);
    EXPECT_EQ(0, result);
    EXPECT_EQ("ini", ReadTextFile(moved + "/" + row.expected));
    EXPECT_FALSE(kwtest::PathExists(dest));
  }
}

// A destination that cannot be made fails the extraction with the code of
// its error, nothing unpacked, and is said at the level the call asks for
// (so a quiet call at a low debug level says nothing), while a destination
// refused because it leads out of its root is said whatever the level.
TEST(ExtractZipFileDestination, AFolderThatCannotBeMadeIsSaidAtItsLevelARefusalAlways) {
  patchtest::Host host(1);
  const std::string home = host.Sub("home");
  // Makes home the root that the destinations below are held to; outside lies beside it, so a link
  // to it leaves the root.
  kwregistry::SeedString("Base", "dHOME", home);
  const std::string base = host.Sub("base");
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(patchtest::MakeDirs(base));
  ASSERT_TRUE(patchtest::MakeDirs(outside));
  ASSERT_TRUE(WriteTextFile(home + "/file", "a file, no folder"));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (home + "/out").c_str()));
  const std::string archive = host.Sub("a.zip");
  ASSERT_TRUE(
      kwtest::WriteArchive(archive, ArchiveFormat::Zip, {ArchiveEntry::MakeFile("a", "a")}));
  struct Row {
    const char* what;
    std::string destination;
    bool quiet;
    int lines;  // "Failed to create directory" lines said
  };
  const Row rows[] = {
      {"below a file", home + "/file/dest", false, 1},
      {"below a file, quietly", home + "/file/quiet", true, 0},
      {"a link leading out, quietly", home + "/out", true, 1},
      {"below a link leading out, quietly", home + "/out/dest", true, 1},
  };
  // The log is not cleared between rows, so the total runs 1, 1, 2, 3 over the four of them.
  int said = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int result =
        CPatchInstallCommon::ExtractZipFile(base, archive, row.destination, "", true, row.quiet);
    EXPECT_NE(0, result);
    // Neither the extraction code nor that of a wrapper that cannot start: the error has to come
    // from making the destination.
    EXPECT_NE(kExtraction, result);
    EXPECT_NE(kMissing, result);
    said += row.lines;
    EXPECT_EQ(said, patchtest::CountLogLines("Failed to create directory [")) << result;
    // The closing bracket keeps the path home/out from matching the line for home/out/dest.
    EXPECT_EQ(row.lines,
              patchtest::CountLogLines("Failed to create directory [" + row.destination + "]"));
  }
  EXPECT_FALSE(kwtest::PathExists(outside + "/a"));
  EXPECT_FALSE(kwtest::PathExists(outside + "/dest"));
}

// A base folder that does not exist stops the wrapper from starting. The destination is made
// before that point and stays, unlike the new folder that a failed extraction takes away again.
TEST_F(ExtractZipFileTest, WrapperThatCannotStart) {
  std::string archive =
      Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("a.txt", "a")}, "w.zip");
  std::string dest = m_host.Sub("d");
  EXPECT_EQ(kMissing, CPatchInstallCommon::ExtractZipFile(m_host.Sub("no-base"), archive, dest, "",
                                                          true, false));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(dest));
  EXPECT_EQ(1, patchtest::CountLogLines("Failed to initialize the 7Zip object. Error:["));
}

}  // namespace
