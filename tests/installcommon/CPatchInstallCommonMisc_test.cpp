// Loose-file copy and the highest installed transaction id.
#include <gtest/gtest.h>

#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KWPlatformInfo.h"

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;

namespace {

class CopyLooseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_src = m_host.Sub("LooseUpdates");
    m_dst = m_host.Sub("dest");
    ASSERT_TRUE(WriteTextFile(m_src + "/Updates.txt", "list"));
    ASSERT_TRUE(WriteTextFile(m_src + "/WinX64_SP32-HotFix-1.zip", "zip"));
    ASSERT_TRUE(WriteTextFile(m_src + "/BinaryPayload32/p.bin", "p32"));
    ASSERT_TRUE(WriteTextFile(m_src + "/linux-x8664/u.bin", "u"));
    ASSERT_TRUE(WriteTextFile(m_src + "/Config/update.ini", "ini"));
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
  EXPECT_EQ(3, patchtest::CountLogLines("bIgnoreOSFolder flag is set to [false]"));
}

TEST_F(CopyLooseFilesTest, FlagSetCopiesOtherFoldersWhole) {
  ASSERT_TRUE(WriteTextFile(m_dst + "/Config/stale.ini", "stale"));
  ASSERT_EQ(0, CPatchInstallCommon::CopyLooseFiles(m_src, m_dst, true));
  EXPECT_EQ("ini", ReadTextFile(m_dst + "/Config/update.ini"));
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/Config/stale.ini"));  // the folder was replaced
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/BinaryPayload32"));
  EXPECT_FALSE(kwtest::PathExists(m_dst + "/linux-x8664"));
  EXPECT_EQ("list", ReadTextFile(m_dst + "/Updates.txt"));
}

TEST_F(CopyLooseFilesTest, FailedCopyStopsWithItsCode) {
  // A folder stands where a file must go.
  ASSERT_TRUE(patchtest::MakeDirs(m_dst + "/Updates.txt/inside"));
  EXPECT_EQ(static_cast<int>(0x80000010), CPatchInstallCommon::CopyLooseFiles(m_src, m_dst, false));
  EXPECT_GE(patchtest::CountLogLines("Failed to copy file ["), 1);

  EXPECT_NE(0, CPatchInstallCommon::CopyLooseFiles(m_host.Sub("missing"), m_dst, false));
  EXPECT_EQ(static_cast<int>(0x80000008),
            CPatchInstallCommon::looseFilesCopy(nullptr, "x", false, nullptr).GetErrorCode());
}

TEST(GetHighestTransactionIdInstalled, HighestNumberAfterTheUnderscore) {
  patchtest::Host host;
  uint64_t id = 5;
  EXPECT_EQ(static_cast<int>(0x8000000D),
            CPatchInstallCommon::GetHighestTransactionIdInstalled(id));
  EXPECT_EQ(5u, id);

  kwregistry::SeedString("UpdateBinTran", "a", "a_12");
  kwregistry::SeedString("UpdateBinTran", "b", "b_0x20");
  kwregistry::SeedString("UpdateBinTran", "c", "c_");
  kwregistry::SeedString("UpdateBinTran", "d", "nounderscore");
  id = 0;
  ASSERT_EQ(0, CPatchInstallCommon::GetHighestTransactionIdInstalled(id));
  EXPECT_EQ(32u, id);
  EXPECT_EQ(1, patchtest::CountLogLines("Ignore registry key [c], continuing"));
  EXPECT_EQ(1, patchtest::CountLogLines("Ignore registry key [d], continuing"));

  id = 100;
  ASSERT_EQ(0, CPatchInstallCommon::GetHighestTransactionIdInstalled(id));
  EXPECT_EQ(100u, id);
}

}  // namespace
