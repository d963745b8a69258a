// Reduced packages (the list file written through the inventory and read
// back) and reduced update lists with the seed folder of a cache host.
#include <sys/stat.h>
#include <unistd.h>

#include "PackageTestUtil.h"
#include "common/KwFileUtils.h"
#include "packages/ReducedPackBuilder.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::PackageMedia;
using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using pkgtest::PackageTest;

class ReducedPackages : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    SetReleasesSupportedOnClient();
    m_side = Sub("cache/KWMedia/11.0.0/Windows");
    m_media.Package(1, 3, {2})
        .Package(2, 3)
        .Package(5, 3, {3, 9})
        .Package(7, 3, {3})
        .Package(3, 3)
        .Package(9, 3)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "AAAA")
        .File(2, "Common\\c.dll", "CC")
        .File(3, "Three\\3.dll", "3")
        .File(5, "Five\\5.dll", "5")
        .File(7, "Seven\\7.dll", "7")
        .File(9, "Nine\\9.dll", "9");
    ASSERT_TRUE(m_media.WriteWindows(m_side));
    ASSERT_TRUE(WriteTextFile(m_side + "/BinaryPayload/payload.bin", "p"));
    ASSERT_TRUE(WriteTextFile(Sub("outside/sentinel"), "keep"));
  }
  std::string m_side;
  PackageMedia m_media;
};

TEST_F(ReducedPackages, ListIsClosedWrittenAndReadBack) {
  std::list<unsigned int> ids = {5, 7};
  std::list<std::string> files, folders;
  unsigned long long total = 100;  // added to
  bool reboot = false;
  std::string error;
  ASSERT_TRUE(ComputeReducedPackages(Sub("install"), m_side, ids, files, folders, total, reboot, 3,
                                     "", "", error, 0))
      << error;
  EXPECT_EQ(ids, std::list<unsigned int>({5, 7, 3, 9}));
  for (const char* f : {"Five\\5.dll", "Seven\\7.dll", "Three\\3.dll", "Nine\\9.dll"})
    EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
  EXPECT_EQ(std::find(files.begin(), files.end(), "Base\\a.dll"), files.end());
  // The sizes of the listed files, measured here.
  unsigned long long expected = 100;
  for (const std::string& f : files) {
    std::string path = m_side + "/" + f;
    UnixPath(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    expected += static_cast<unsigned long long>(st.st_size);
  }
  EXPECT_EQ(total, expected);
  // The list file sits in the host's private temporary folder, not in /tmp.
  const std::string list = kwsafe::TempRoot() + "/Install/InstallPkgs-Out.txt";
  EXPECT_TRUE(kwtest::PathExists(list));
  struct stat st;
  ASSERT_EQ(stat(kwsafe::TempRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(ReducedPackages, ReadingAListDropsWhatLeavesTheMedia) {
  KWPackageCache cache(Sub("install"), false, 0, true);
  cache.SetTempPath(Sub("t"));
  ASSERT_TRUE(kwtest::WriteTextFile(Sub("t/Install/a_b_c-Out.txt"),
                                    "Base\\a.dll\r\n\r\n\n../../../outside/sentinel\n/etc/passwd\n"
                                    "Common\r\nC:\\x\nCommon\\c.dll"));
  std::list<std::string> files, folders;
  unsigned long long total = 0;
  ASSERT_TRUE(cache.ComputeFileList("a/b:c", m_side + "/", files, folders, total, 3));
  EXPECT_EQ(files, std::list<std::string>({"Base\\a.dll", "Common\\c.dll"}));
  EXPECT_EQ(folders, std::list<std::string>({"Common"}));  // a lone "\r" adds nothing
  EXPECT_EQ(total, 4u + 2u + 2u);
  EXPECT_EQ(CountLog("not a path inside the media"), 3);

  // A missing entry stops the read; what came before stays.
  ASSERT_TRUE(WriteTextFile(Sub("t/Install/m-Out.txt"), "Base\\a.dll\nnone.dll\nCommon\\c.dll\n"));
  files.clear();
  EXPECT_FALSE(cache.ComputeFileList("m", m_side, files, folders, total, 3));
  EXPECT_EQ(files, std::list<std::string>({"Base\\a.dll"}));
  EXPECT_NE(cache.getErrMsg().find("[ File" + m_side + "/none.dll is missing ]"),
            std::string::npos);

  // A missing list file, and a link planted at the list's name, are failures.
  EXPECT_FALSE(cache.ComputeFileList("absent", m_side, files, folders, total, 3));
  ASSERT_EQ(symlink(Sub("outside/sentinel").c_str(), Sub("t/Install/link-Out.txt").c_str()), 0);
  EXPECT_FALSE(cache.ComputeFileList("link", m_side, files, folders, total, 3));
  std::list<unsigned int> ids = {1};
  EXPECT_FALSE(cache.CreatePkgInfoFile(ids, "link", 3, 3, 0));
  EXPECT_EQ(ReadTextFile(Sub("outside/sentinel")), "keep");
}

// --------------------------------------------------------------------------- seed updates

class SeedUpdates : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    SetReleasesSupportedOnClient();
    SetUpdateTypesInfo();
  }
};

TEST_F(SeedUpdates, MissingLocationIsAFailureAndSeedFolderIsChecked) {
  std::string resolved, error;
  std::list<std::string> files, second;
  unsigned long long size = 0;
  EXPECT_FALSE(ComputeReducedUpdate(false, Sub("cache/KWMedia/10.0.0/Windows"), 3, {1002}, resolved,
                                    files, second, size, error, 0));
  EXPECT_EQ(resolved, Sub("cache/KWUpdates/10.0.0/WinX64"));
  EXPECT_NE(error.find("Unable to access dvd location"), std::string::npos);
  EXPECT_TRUE(files.empty());

  for (const char* bad : {"", "/", "relative/seed"})
    EXPECT_EQ(ComputeUnixSeedUpdates(Sub("cache"), bad, 0).compare(0, 5, "INFO:"), 0) << bad;
  // An update cache without UNIX folders leaves an empty seed.
  ASSERT_TRUE(WriteTextFile(Sub("seed/old"), "x"));
  ASSERT_TRUE(WriteTextFile(Sub("ucache/WinX64/readme"), "x"));
  EXPECT_EQ(ComputeUnixSeedUpdates(Sub("ucache"), Sub("seed"), 0), "");
  EXPECT_FALSE(kwtest::PathExists(Sub("seed/old")));
}

}  // namespace
