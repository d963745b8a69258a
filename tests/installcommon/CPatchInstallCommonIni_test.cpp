// The copy-mode INI reader on real INI files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CopyModeRecords.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KwLineRead.h"

using kwtest::WriteTextFile;
using nPatchDownload::CPatchDebug;
using nPatchDownload::CPatchInstallCommon;
using nPatchDownload::tSupportedCUPackInCopy;
using nPatchDownload::tSupportedUpdatesInCopy;
using nPatchDownload::tSupportedUpdatesInCopyBase;

namespace {

// The tests write small INI texts, have the reader fill a record from them, then compare the
// returned code, the record's fields and the number of log lines. This code covers both a file
// that cannot be used (absent, or a folder) and one without a usable name. The cast is needed
// because 0x8000000F does not fit a signed int: the value becomes negative, as the reader's int
// result is.
const int kMissing = static_cast<int>(0x8000000F);
// Expected when a CU number does not suit the rest: the file also says it is a hotfix, or the
// record passed in is not a CU pack.
const int kWrongRecord = static_cast<int>(0x80000023);
const int kFileIO = static_cast<int>(0x80000010);

// Google Test builds a new fixture for each test, so records and files do not carry over between
// tests. Within one test the log lines add up, which is why the counts are checked right after the
// reads that cause them, or once for a whole table.
class IniTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a test can read many contents in turn. The record comes
  // in by its base type, which lets one helper serve plain updates and CU packs. The write is
  // checked with EXPECT because ASSERT can only be used in a function returning void.
  int Read(const std::string& content, tSupportedUpdatesInCopyBase& record) {
    std::string path = m_host.Sub("Config/update.ini");
    EXPECT_TRUE(WriteTextFile(path, content));
    return CPatchInstallCommon::ReadConfigurationFromIniFile(path, record, m_sink);
  }
  patchtest::Host m_host;
  CPatchDebug m_sink;
};

TEST_F(IniTest, WindowsUpdate) {
  tSupportedUpdatesInCopy u;
  // A leftover value shows that a successful read does not merely add to the record: the sort key
  // must be empty afterwards.
  u.sortKey = "stale";
  // The CR before each LF must not end up in a value. 0x10 is read as hexadecimal and gives 16,
  // while 5000000000 is above 4294967295 and so needs the full 64 bits.
  ASSERT_EQ(0, Read("[NAME]=WinX64_SP32-HotFix-9\r\n"
                    "[VERSION]=11.0.0(BUILD80)\r\n"
                    "[TransactionID]=0x10\r\n"
                    "[UPDATETYPE]=Update\r\n"
                    "[MaxMediaTransactionID]=5000000000\r\n"
                    "[ActiveSP]=SP32\r\n",
                    u));
  EXPECT_EQ("WinX64_SP32-HotFix-9", u.name);
  EXPECT_EQ(3, u.osId);
  EXPECT_EQ(11, u.version.Get(0));
  EXPECT_EQ(80, u.version.Get(1));
  EXPECT_EQ(32, u.version.Get(2));
  EXPECT_EQ(0, u.version.Get(5));  // ActiveSP came later and replaced the whole version
  EXPECT_EQ(5000000000ULL, u.maxMediaTransactionId);
  EXPECT_EQ(16, u.transactionId);
  EXPECT_EQ(1, u.patchType);
  EXPECT_FALSE(u.isHotfix);
  EXPECT_EQ("", u.sortKey);
  // No [IsHotFix] line was given, so the step that collects required hotfixes is passed over and
  // says so once.
  EXPECT_EQ(1, patchtest::CountLogLines("is not a hotfix, skipping required HF"));
}

TEST_F(IniTest, UnixKeysAndLines) {
  // An osId of -1 means that no OS was found in the name. The OS may stand before the underscore,
  // after it, or be the whole name. Keys work with or without brackets and in any letter case, but
  // only at the start of a trimmed line. Where a key repeats, as with a_b and then WinX64_c, the
  // last value counts.
  struct Case {
    const char* what;
    std::string content;
    int osId, release, build, patchType;
    std::string name;
  } cases[] = {
      {"unix keys", "NAME=linux-x8664_11.0.0B80-SP32\nVERSION=10.0.0(BUILD116)\nTYPE=UPDATEPACK\n",
       16, 10, 116, 2, "linux-x8664_11.0.0B80-SP32"},
      {"any case, trimmed", "  name=ABC_linux-arm64  \n", 34, 0, 0, 0, "ABC_linux-arm64"},
      {"key not at the start", "x[NAME]=ABC\nNAME=Win32_x\n", 1, 0, 0, 0, "Win32_x"},
      {"no OS in the name", "[NAME]=ABC\n", -1, 0, 0, 0, "ABC"},
      {"whole name is an OS", "[NAME]=linux-x86\n", 15, 0, 0, 0, "linux-x86"},
      {"later line wins", "[NAME]=a_b\n[NAME]=WinX64_c\n[UPDATETYPE]=odd\n", 3, 0, 0, 0,
       "WinX64_c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each row, so that an absent key shows its default and not the value of the
    // row before.
    tSupportedUpdatesInCopy u;
    ASSERT_EQ(0, Read(c.content, u));
    EXPECT_EQ(c.name, u.name);
    EXPECT_EQ(c.osId, u.osId);
    EXPECT_EQ(c.release, u.version.Get(0));
    EXPECT_EQ(c.build, u.version.Get(1));
    EXPECT_EQ(c.patchType, u.patchType);
    // Slot 2 stays at -1 when no key gives a service pack. The first row proves that the SP32
    // inside the name is not used for it, just as its 11.0.0B80 does not override the 10 and 116
    // of the VERSION line.
    EXPECT_EQ(-1, u.version.Get(2));
  }
  // One row has an unknown type; it is logged, the type stays 0 and the read still succeeds.
  EXPECT_EQ(1, patchtest::CountLogLines("Unknown Windows update type [odd]"));
}

TEST_F(IniTest, HotfixRequirements) {
  tSupportedUpdatesInCopy u;
  // Entries are split at commas, semicolons and double colons, without trimming. So SP20-HotFix-8
  // is dropped for the blank before it and sp20a-hotfix-7x for the letter after its number. The
  // closing None does not empty what was collected.
  ASSERT_EQ(
      0,
      Read("[NAME]=WinX64_SP20-HotFix-9\n"
           "[IsHotFix]=yes\n"
           "[REQUIRES]=SP19-HotFix-1\n"
           "[REQUIRES]=SP20-HotFix-7; SP20-HotFix-8,sp20a-hotfix-3::sp20a-hotfix-7x,SP20-HotFix-2\n"
           "[REQUIRES]=None\n",
           u));
  EXPECT_TRUE(u.isHotfix);
  // Each kept entry gets the WinX64_ of the record's own name in front, and its letter case stays
  // as written. SP19-HotFix-1 from the first REQUIRES line is not among them.
  EXPECT_EQ((std::set<std::string>{"WinX64_SP20-HotFix-7", "WinX64_sp20a-hotfix-3",
                                   "WinX64_SP20-HotFix-2"}),
            u.requiredHotfixes);

  // Entries as long as a line may hold are judged in one pass: half a line
  // of digits is still a hotfix name, half a line of blanks none.
  const size_t half = kwio::kMaxLineBytes / 2 - 32;
  // The two long entries take at most the line limit less 64 bytes. The key, the comma and the
  // fixed parts of both names need 36 more, so the line stays within the limit.
  const std::string longDigits = "SP" + std::string(half, '7') + "-HotFix-1";
  tSupportedUpdatesInCopy big;
  ASSERT_EQ(0, Read("[NAME]=WinX64_SP20-HotFix-9\n[IsHotFix]=yes\n[REQUIRES]=" + longDigits + "," +
                        std::string(half, ' ') + "SP20-HotFix-4\n",
                    big));
  EXPECT_EQ((std::set<std::string>{"WinX64_" + longDigits}), big.requiredHotfixes);
  // A line of a megabyte is longer than a line may be: the file is refused.
  tSupportedUpdatesInCopy huge;
  // 1 << 20 is 1048576 digits. The read fails as a whole instead of going on with a shortened
  // line.
  EXPECT_EQ(kFileIO, Read("[NAME]=WinX64_SP20-HotFix-9\n[REQUIRES]=SP" + std::string(1 << 20, '7') +
                              "-HotFix-1\n",
                          huge));

  // Only the word yes counts, in any letter case; other usual spellings of true leave the flag
  // clear without an error.
  struct Flag {
    std::string value;
    bool hotfix;
  } flags[] = {{"Yes", true}, {"YES", true}, {"Y", false}, {"true", false}, {"1", false}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.value);
    tSupportedUpdatesInCopy h;
    ASSERT_EQ(0, Read("[NAME]=WinX64_SP20-HotFix-9\n[IsHotFix]=" + f.value + "\n", h));
    EXPECT_EQ(f.hotfix, h.isHotfix);
  }
}

TEST_F(IniTest, Failures) {
  tSupportedUpdatesInCopy u;
  // A file that cannot be opened must leave the record as it was, unlike a successful read, which
  // clears old values.
  u.name = "untouched";
  EXPECT_EQ(kMissing, CPatchInstallCommon::ReadConfigurationFromIniFile(m_host.Sub("missing.ini"),
                                                                        u, m_sink));
  EXPECT_EQ("untouched", u.name);
  // The path of a folder gives the same code as a path where nothing exists.
  EXPECT_EQ(kMissing, CPatchInstallCommon::ReadConfigurationFromIniFile(m_host.Path(), u, m_sink));

  // A readable file still fails without a name, whether the key is absent or its value empty. The
  // third case has a name, but a hotfix needs an underscore in it; an update that is not a hotfix
  // may do without, as the plain ABC rows above show.
  EXPECT_EQ(kMissing, Read("[VERSION]=11.0.0(BUILD80)\n", u));
  EXPECT_EQ(kMissing, Read("[NAME]=\n", u));
  EXPECT_EQ(kMissing, Read("[NAME]=NoUnderscore\n[IsHotFix]=Yes\n", u));
  EXPECT_EQ(1, patchtest::CountLogLines("Updates name in ini file does not conform to the rule."));

  tSupportedCUPackInCopy pack;
  // The record is of the right type here, so it is the hotfix flag together with a CU number that
  // is refused, before the pack number is stored.
  EXPECT_EQ(kWrongRecord,
            Read("[NAME]=WinX64_SP20-HotFix-9\n[IsHotFix]=Yes\n[CUVersion]=5\n", pack));
  EXPECT_FALSE(pack.updatePack.isSetPackNumber());

  // The same key in a plain record fails for the other reason: the base reference does not refer
  // to a CU pack, so there is nowhere to put the number.
  tSupportedUpdatesInCopy notPack;
  EXPECT_EQ(kWrongRecord, Read("[NAME]=WinX64_CU5\n[CUVersion]=5\n", notPack));
  EXPECT_EQ(1, patchtest::CountLogLines("has CU number set but cannot cast to CU pack format."));
}

// The held form reads the file it opens in the folder its owner reached:
// what is not a regular file there, a link leading out of the folder's root
// included, is a missing file with its line; a file there is read as the
// path form reads it.
TEST_F(IniTest, TheHeldFormReadsOnlyTheFileOpenedInItsFolder) {
  ASSERT_TRUE(WriteTextFile(m_host.Sub("Config/update.ini"), "[NAME]=WinX64_SP32-HotFix-9\n"));
  ASSERT_TRUE(WriteTextFile(m_host.Sub("outside.ini"), "[NAME]=WinX64_SP32-HotFix-1\n"));
  // This file is there only to make Config/sub a folder, for the row that asks for a folder by a
  // file's name.
  ASSERT_TRUE(WriteTextFile(m_host.Sub("Config/sub/x"), ""));
  const kwfolder::Folder config = m_host.Held("Config");
  const std::string out = m_host.Sub("Config/out.ini");
  // The link has a regular file with a valid name as its target, so a reader that followed it
  // would succeed and fail the out.ini row.
  ASSERT_EQ(0, ::symlink(m_host.Sub("outside.ini").c_str(), out.c_str()));
  const struct {
    const char* name;
    int result;
    const char* read;  // the name read, "" for none
  } rows[] = {{"update.ini", 0, "WinX64_SP32-HotFix-9"},
              {"missing.ini", kMissing, ""},
              {"sub", kMissing, ""},
              {"out.ini", kMissing, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tSupportedUpdatesInCopy u;
    // The file is found through the held folder and the bare name; this full path is what the log
    // line shows.
    const std::string shown = m_host.Sub(std::string("Config/") + row.name);
    EXPECT_EQ(row.result, CPatchInstallCommon::ReadConfigurationFromIniFileIn(config, row.name,
                                                                              shown, u, m_sink));
    // On failure the new record keeps its empty name, so nothing was read from the link's target
    // either.
    EXPECT_EQ(row.read, u.name);
    if (row.result == kMissing) {
      EXPECT_EQ(1, patchtest::CountLogLines("Ini file [" + shown + "] does not exist."));
    }
  }
}

TEST_F(IniTest, CumulativeUpdatePack) {
  tSupportedCUPackInCopy pack;
  // Numbers follow C prefixes: 010 is octal, 1 * 8 + 0 = 8, and 0x1F4 is 500.
  ASSERT_EQ(0, Read("[NAME]=WinX64_CU5\n"
                    "[VERSION]=11.0.0(BUILD80)\n"
                    "[ServicePackHotFix]=SP32\n"
                    "[MaxMediaTransactionID]=2400\n"
                    "[CUVersion]=010\n"
                    "[CUFriendlyName]=Maintenance Release 8\n"
                    "[CUTransactionID]=0x1F4\n"
                    "[UPDATETYPE]=UPDATE\n",
                    pack));
  // A CU number decides the type: UPDATE alone gives 1, as in the Windows test, but here the
  // result is 3.
  EXPECT_EQ(3, pack.patchType);
  EXPECT_EQ(8, pack.updatePack.getPackNumber());
  EXPECT_EQ(500, pack.updatePack.getTransactionId());
  EXPECT_EQ("Maintenance Release 8", pack.updatePack.getFriendlyName());
  EXPECT_EQ(11, pack.version.Get(0));
  EXPECT_EQ(80, pack.version.Get(1));
  EXPECT_EQ(32, pack.version.Get(2));
  // For a pack the version also carries the highest media transaction in slot 5 and the pack
  // number in slot 8, so both must agree with the separate fields.
  EXPECT_EQ(2400, pack.version.Get(5));
  EXPECT_EQ(8, pack.version.Get(8));
  EXPECT_EQ(2400u, pack.maxMediaTransactionId);

  // No CU number: no CU processing, also for a CU-pack record.
  tSupportedCUPackInCopy plain;
  // Zero counts as no number, so the type comes from UPDATETYPE again, giving 2. A negative number
  // is accepted by the read as well.
  ASSERT_EQ(0, Read("[NAME]=WinX64_CU5\n[CUVersion]=0\n[UPDATETYPE]=UPDATEPACK\n", plain));
  EXPECT_EQ(2, plain.patchType);
  EXPECT_FALSE(plain.updatePack.isSetPackNumber());
  ASSERT_EQ(0, Read("[NAME]=WinX64_CU5\n[CUVersion]=-3\n", plain));
}

TEST(CopyModeRecords, OrderAndReset) {
  tSupportedUpdatesInCopy a, b;
  a.sortKey = "A";
  b.sortKey = "B";
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  a.requiredHotfixes.insert("x");
  // Assigning through the base reference replaces only the base part of the object. Code that
  // resets a record this way must clear the members of the derived type itself.
  static_cast<tSupportedUpdatesInCopyBase&>(a) = tSupportedUpdatesInCopyBase();
  EXPECT_EQ("", a.sortKey);
  EXPECT_EQ(1u, a.requiredHotfixes.size());  // the derived part is kept
  nPatchDownload::tAllSupportedTypesInCopy all;
  all.updates.emplace_back(new tSupportedUpdatesInCopy());
  all.cuPacks.emplace_back(new tSupportedCUPackInCopy());
  // The tag is there from construction, without any file having been read.
  EXPECT_EQ(0x172c5ea2u, all.cuPacks[0]->updatePack.getTagID());
}

}  // namespace
