// Loose-file copy and the highest installed transaction id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/DownloadCenter.h"
#include "support/RunUnprivileged.h"

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;

namespace {

// These tests copy a small folder of loose updates to a destination and check what arrived, which
// code came back and what was logged. The source holds two plain files, two folders named after
// operating systems and one other folder, so each kind that the copy treats differently is
// present. The flag decides whether the other folder is copied whole or skipped, and the OS
// folders stay behind either way. The failure table deletes and rebuilds both trees before each
// row, so its rows do not depend on each other's leftovers.
class CopyLooseFilesTest : public ::testing::Test {
 protected:
  // The failure table calls this again by hand after removing both trees, so it must build
  // everything from nothing and give the same paths each time.
  void SetUp() override {
    m_src = m_host.Sub("LooseUpdates");
    m_dst = m_host.Sub("dest");
    ASSERT_TRUE(WriteTextFile(m_src + "/Updates.txt", "list"));
    ASSERT_TRUE(WriteTextFile(m_src + "/WinX64_SP32-HotFix-1.zip", "zip"));
    ASSERT_TRUE(WriteTextFile(m_src + "/BinaryPayload32/p.bin", "p32"));
    ASSERT_TRUE(WriteTextFile(m_src + "/linux-x8664/u.bin", "u"));
    ASSERT_TRUE(WriteTextFile(m_src + "/Config/update.ini", "ini"));
    // The destination starts out empty, which lets a test tell that nothing at all was copied.
    ASSERT_TRUE(patchtest::MakeDirs(m_dst));
  }
  patchtest::Host m_host;
  std::string m_src, m_dst;
};

TEST_F(CopyLooseFilesTest, FlagClearCopiesFilesOnly) {
  ASSERT_EQ(0, CPatchInstallCommon::CopyLooseFiles(m_src, m_dst, false));
  EXPECT_EQ("list", ReadTextFile(m_dst + "/Updates.txt"));
  EXPECT_EQ("zip", ReadTextFile(m_dst + "/WinX64_SP32-HotFix-1.zip"));
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/Config"));
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/BinaryPayload32"));
  // One line for each skipped folder: BinaryPayload32, linux-x8664 and Config.
  EXPECT_EQ(3, patchtest::CountLogLines("bIgnoreOSFolder flag is set to [false]"));
}

TEST_F(CopyLooseFilesTest, FlagSetCopiesOtherFoldersWhole) {
  // This file has no counterpart in the source, so it would survive if the copy merged folders.
  ASSERT_TRUE(WriteTextFile(m_dst + "/Config/stale.ini", "stale"));
  ASSERT_EQ(0, CPatchInstallCommon::CopyLooseFiles(m_src, m_dst, true));
  EXPECT_EQ("ini", ReadTextFile(m_dst + "/Config/update.ini"));
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/Config/stale.ini"));  // the folder was replaced
  // Both spellings of OS folders are recognised: the payload name used for Windows and the plain
  // Unix name.
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/BinaryPayload32"));
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/linux-x8664"));
  EXPECT_EQ("list", ReadTextFile(m_dst + "/Updates.txt"));
}

TEST_F(CopyLooseFilesTest, FailedCopyStopsWithItsCode) {
  // A folder stands where a file must go.
  ASSERT_TRUE(patchtest::MakeDirs(m_dst + "/Updates.txt/inside"));
  // With the flag clear no folder is copied, so the code can only come from the file copy.
  EXPECT_EQ(static_cast<int>(0x80000010), CPatchInstallCommon::CopyLooseFiles(m_src, m_dst, false));
  EXPECT_GE(patchtest::CountLogLines("Failed to copy file ["), 1);

  EXPECT_NE(0, CPatchInstallCommon::CopyLooseFiles(m_host.Sub("missing"), m_dst, false));
  // The walk's callback is called directly, with null as its first and last arguments, and must
  // return an error instead of using them.
  EXPECT_EQ(static_cast<int>(0x80000008),
            CPatchInstallCommon::looseFilesCopy(nullptr, "x", false, nullptr).GetErrorCode());
}

// The walk's failure rows, with the OS folders left out: a source that
// cannot be opened (or is not there) ends the copy with the error of its
// opening before anything is copied; a folder that cannot be copied (one
// below it cannot be listed, or it is deeper than any walk goes) ends it
// with the folder copy's code and its line; a file that cannot be copied
// with the file copy's.
TEST_F(CopyLooseFilesTest, FailureRowsEndTheCopyWithTheirCodes) {
  const int fileIO = static_cast<int>(0x80000010);
  struct Row {
    const char* what;
    std::function<void()> arrange;
    bool unprivileged;  // run as a user whom permissions bind
    std::string source;
    int code;
    std::string line;    // a log line it writes ("" for none looked for)
    const char* absent;  // what is not in the destination after it ("*": nothing is)
  };
  const std::string deep = m_src + "/Deep";
  // The expected codes for opening errors are made by the same conversion from errno, so the rows
  // do not depend on its numbers. The paths are put into the rows once; they stay right because
  // the rebuild uses the same folders again.
  const std::vector<Row> rows = {
      {"the source is not there", [] {}, false, m_host.Sub("missing"),
       CTqError::FromErrno(ENOENT, "x").GetErrorCode(), "", "*"},
      {"the source cannot be opened", [this] { ASSERT_EQ(0, chmod(m_src.c_str(), 0)); }, true,
       m_src, CTqError::FromErrno(EACCES, "x").GetErrorCode(), "", "*"},
      {"a folder below a copied one cannot be opened",
       [this] {
         // The folder lies one level below Config, so opening Config itself works and the failure
         // comes from inside the folder copy.
         ASSERT_TRUE(WriteTextFile(m_src + "/Config/Locked/f", "f"));
         ASSERT_EQ(0, chmod((m_src + "/Config/Locked").c_str(), 0));
       },
       true, m_src, fileIO, "", ""},
      {"a file cannot be copied",
       [this] { ASSERT_TRUE(patchtest::MakeDirs(m_dst + "/Updates.txt/inside")); }, false, m_src,
       fileIO, "Failed to copy file [" + m_src + "/Updates.txt] to [", ""},
      {"a folder is deeper than any walk goes",
       [deep] {
         ASSERT_TRUE(patchtest::MakeDirs(deep));
         // One level more than the limit is enough to make the walk give up.
         ASSERT_TRUE(kwtest::MakeDeepChain(deep, "d", kwtree::kMaxPathWalkDepth + 1));
       },
       false, m_src, fileIO, "Failed to copy folder [" + deep + "] to [", "Deep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Leftovers of the row before, such as the folder named Updates.txt, would change the result
    // of the next one.
    ASSERT_EQ(0, system(("rm -rf '" + m_src + "' '" + m_dst + "'").c_str()));
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(row.arrange());
    int code = 0;
    if (row.unprivileged) {
      // Ownership is handed over after the row has made its changes, so that new files are
      // included. The mode bits only bind a user without root's rights, so these rows would not
      // fail as planned under root.
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
      const std::string failures = kwtest::RunUnprivileged([&] {
        std::string f;
        const int got = CPatchInstallCommon::CopyLooseFiles(row.source, m_dst, true);
        KW_CHILD_CHECK(f, got == row.code);
        return f;
      });
      EXPECT_EQ("", failures);
      // The returned code was already compared inside the lambda, and a mismatch shows up as text
      // in failures. Setting the expected code here only lets these rows share the check below.
      code = row.code;
    } else {
      code = CPatchInstallCommon::CopyLooseFiles(row.source, m_dst, true);
    }
    // Permissions are restored so that the next removal can enter the folders. The results are
    // ignored because Locked exists in one row only.
    chmod(m_src.c_str(), 0755);
    chmod((m_src + "/Config/Locked").c_str(), 0755);
    EXPECT_EQ(row.code, code);
    if (!row.line.empty()) {
      EXPECT_EQ(1, patchtest::CountLogLines(row.line));
    }
    if (std::string(row.absent) == "*") {
      EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(m_dst));
    } else if (*row.absent != '\0') {
      EXPECT_FALSE(kwtest::PathExists(m_dst + "/" + row.absent));
    }
  }
  EXPECT_GE(patchtest::CountLogLines(kwtree::TooDeepLine(deep)), 1);
  // The chain is still there because its row is the last one. It is deeper than a walk goes, so it
  // is taken apart by its own helper.
  EXPECT_TRUE(kwtest::RemoveDeepChain(deep, "d"));
}

TEST(GetHighestTransactionIdInstalled, HighestNumberAfterTheUnderscore) {
  patchtest::Host host;
  uint64_t id = 5;
  // With no values in the registry the call fails and leaves the caller's number alone.
  EXPECT_EQ(static_cast<int>(0x8000000D),
            CPatchInstallCommon::GetHighestTransactionIdInstalled(id));
  EXPECT_EQ(5u, id);

  // The number is what follows the underscore, in decimal or with 0x: 12 and 32 here. The values
  // of c and d hold no such number and are skipped with a log line without ending the search.
  kwregistry::SeedString("UpdateBinTran", "a", "a_12");
  kwregistry::SeedString("UpdateBinTran", "b", "b_0x20");
  kwregistry::SeedString("UpdateBinTran", "c", "c_");
  kwregistry::SeedString("UpdateBinTran", "d", "nounderscore");
  id = 0;
  ASSERT_EQ(0, CPatchInstallCommon::GetHighestTransactionIdInstalled(id));
  EXPECT_EQ(32u, id);
  EXPECT_EQ(1, patchtest::CountLogLines("Ignore registry key [c], continuing"));
  EXPECT_EQ(1, patchtest::CountLogLines("Ignore registry key [d], continuing"));

  // The caller's number is the starting point and is only ever raised: 32 is below 100, so 100
  // stays.
  id = 100;
  ASSERT_EQ(0, CPatchInstallCommon::GetHighestTransactionIdInstalled(id));
  EXPECT_EQ(100u, id);
}

}  // namespace
