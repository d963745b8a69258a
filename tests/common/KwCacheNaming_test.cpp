// Software-cache folder naming: the media, loose-update, update-tree and
// service-pack builders on a release-11 host, and the highest service pack of
// a real folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ReleaseTablesTest.h"
#include "common/KwCacheNaming.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"
#include "support/TempHostRoot.h"

namespace {

class CacheNaming : public commontest::ReleaseTablesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReleaseTablesTest::SetUp());
    ASSERT_EQ("11.0.0", GetRelNameFromId(16));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Media folders

TEST_F(CacheNaming, PackageLocation) {
  struct Case {
    const char* prefix;  // text already in the output
    int releaseId;
    int family;
    const char* root;
    bool staging;
    const char* sub;
    const char* expected;
  };
  const Case cases[] = {
      {"/opt/cache", 16, 1, nullptr, false, nullptr, "/opt/cache/KWMedia/11.0.0/Windows"},
      {"/opt/cache", 16, 1, nullptr, false, "SP12", "/opt/cache/KWMedia/11.0.0/SP12/Windows"},
      {"/opt/cache", 16, 3, nullptr, false, nullptr, "/opt/cache/KWMedia/11.0.0"},
      {"/opt/cache", 16, 2, nullptr, true, nullptr, "/opt/cache/KWMedia-Staging/11.0.0/Unix"},
      {"/ignored", 15, 2, "/root", false, "CU4", "/root/KWMedia/10.0.0/CU4/Unix"},
      {"", 0, 1, nullptr, false, nullptr, "/KWMedia/11.0.0/Windows"},  // release id 0 means 16
      {"", 13, 1, nullptr, false, nullptr, "/KWMedia//Windows"},       // no row: empty name
  };
  for (const Case& c : cases) {
    std::string out = c.prefix;
    const char* result = GetPackageLocation(out, c.releaseId, static_cast<PushUpdOSType>(c.family),
                                            c.root, c.staging, c.sub);
    EXPECT_EQ(c.expected, out) << c.expected;
    EXPECT_EQ(out.c_str(), result);
  }

  std::string byName = "/c";
  GetPackageLocation(byName, "12.0.0", PUSHUPD_OS_UNIX, nullptr, false, nullptr);
  EXPECT_EQ("/c/KWMedia/12.0.0/Unix", byName);
}

TEST_F(CacheNaming, PackageLocationIntoABuffer) {
  char buffer[64];
  strcpy(buffer, "/previous/content");
  // The buffer's previous content is never a prefix.
  EXPECT_EQ(buffer,
            GetPackageLocation(buffer, 0, "11.0.0", PUSHUPD_OS_WINDOWS, nullptr, false, nullptr));
  EXPECT_STREQ("/KWMedia/11.0.0/Windows", buffer);

  EXPECT_EQ(buffer, GetPackageLocation(buffer, sizeof(buffer), "11.0.0", PUSHUPD_OS_UNIX, "/r",
                                       true, nullptr));
  EXPECT_STREQ("/r/KWMedia-Staging/11.0.0/Unix", buffer);

  // A path that does not fit the given size is not copied.
  char small[8];
  strcpy(small, "abc");
  EXPECT_EQ(small, GetPackageLocation(small, sizeof(small), "11.0.0", PUSHUPD_OS_UNIX, "/r", false,
                                      nullptr));
  EXPECT_STREQ("", small);
}

TEST_F(CacheNaming, InstallMediaFolders) {
  std::string out = "/c";
  GetSeedDir(out, 16, true);
  EXPECT_EQ("/c/KWMedia/11.0.0/Unix", out);
  out = "/c";
  GetSeedDir(out, 0, false);
  EXPECT_EQ("/c/KWMedia/11.0.0/Windows", out);

  // FindPkgPathForOS: Windows only for OS id 1; FindPkgPath by IsUnix.
  out.clear();
  FindPkgPathForOS(out, 3, 16);
  EXPECT_EQ("/KWMedia/11.0.0/Unix", out);
  out.clear();
  FindPkgPathForOS(out, 1, 15);
  EXPECT_EQ("/KWMedia/10.0.0/Windows", out);

  struct Case {
    int osId;
    bool slash;
    bool cpu;
    const char* expected;
  };
  const Case cases[] = {
      {3, false, false, "/KWMedia/11.0.0/Windows"},
      {3, true, false, "/KWMedia/11.0.0/Windows/"},
      {3, true, true, "/KWMedia/11.0.0/Windows/WinX64/"},
      {1, false, true, "/KWMedia/11.0.0/WindowsWin32/"},
      {16, true, true, "/KWMedia/11.0.0/Unix"},
  };
  for (const Case& c : cases) {
    out.clear();
    EXPECT_TRUE(FindPkgPath(16, c.osId, out, c.slash, c.cpu));
    EXPECT_EQ(c.expected, out);
  }

  const char* misc[][2] = {{"1", "/AdditionalPackages/Win32/"},
                           {"3", "/AdditionalPackages/WinX64/"},
                           {"4", "/AdditionalPackages//"},
                           {"16", "/AdditionalPackages/Unix"}};
  for (const auto& c : misc) {
    out = "/c";
    FindMiscPkgPath(out, atoi(c[0]));
    EXPECT_EQ(std::string("/c") + c[1], out);
  }

  EXPECT_EQ("/KWMedia/10.0.0", GetCacheReleaseFolder(15));
}

// ---------------------------------------------------------------------------
// Loose-update folders

TEST_F(CacheNaming, LooseUpdateFolders) {
  struct Case {
    int releaseId;
    int osId;
    bool staging;
    bool osOnly;
    const char* expected;
  };
  const Case cases[] = {
      {15, 1, false, false, "Updates"},
      {14, 16, true, true, "Updates"},
      {16, 1, false, false, "/KWMedia/11.0.0/Windows/BinaryPayload32/LooseUpdates"},
      {16, 1, false, true, "/KWMedia/11.0.0/Windows"},
      {16, 3, false, false, "/KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates"},
      {16, 0, false, false, "/KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates"},
      {16, 4, true, false, "/KWMedia-Staging/11.0.0/Windows/BinaryPayload/LooseUpdates"},
      {16, 5, false, false, "/KWMedia/11.0.0/Unix/Unix/LooseUpdates"},
      {16, 16, false, false, "/KWMedia/11.0.0/Unix/linux-x8664/LooseUpdates"},
      {16, 16, true, true, "/KWMedia-Staging/11.0.0/Unix/linux-x8664"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, GetLooseUpdateFolder(c.releaseId, c.osId, c.staging, c.osOnly))
        << c.expected;

  EXPECT_EQ("/BinaryPayload32/LooseUpdates", GetLooseUpdateFolderNew(1, false));
  EXPECT_EQ("/BinaryPayload/LooseUpdates", GetLooseUpdateFolderNew(0, false));
  EXPECT_EQ("/", GetLooseUpdateFolderNew(3, true));
  EXPECT_EQ("/", GetLooseUpdateFolderNew(1, true));
  EXPECT_EQ("/aix-ppc/LooseUpdates", GetLooseUpdateFolderNew(14, false));
  EXPECT_EQ("/aix-ppc", GetLooseUpdateFolderNew(14, true));
}

TEST_F(CacheNaming, InstallUpdatePath) {
  std::string out = "keep";
  EXPECT_FALSE(FindInstallUpdPathForOS(16, 0, out));
  EXPECT_FALSE(FindInstallUpdPathForOS(15, 5, out));
  EXPECT_EQ("keep", out);

  out = "/c";
  EXPECT_TRUE(FindInstallUpdPathForOS(15, 3, out));
  EXPECT_EQ("/c/KWUpdates/10.0.0/WinX64", out);
  out = "/c";
  EXPECT_TRUE(FindInstallUpdPathForOS(16, 16, out));
  EXPECT_EQ("/c/KWMedia/11.0.0/Unix/linux-x8664/LooseUpdates", out);
}

// ---------------------------------------------------------------------------
// Update-tree and service-pack folders

TEST_F(CacheNaming, UpdateTreeFolders) {
  struct Case {
    int osId;
    const char* mainOS;     // FindPathForMainOS
    const char* newMainOS;  // FindNewPathForMainOS
    const char* sp;         // FindPathForOS, type 0
    const char* upd;        // FindPathForOS, type 1
    const char* newUpd;     // FindNewPathForOS, type 1
  };
  const Case cases[] = {
      {1, "/KWUpdates/10.0.0/Windows", "/KWUpdates/10.0.0/Windows",
       "/KWUpdates/10.0.0/Windows/ServicePacks", "/KWUpdates/10.0.0/Windows/Updates",
       "/KWUpdates/10.0.0/Windows/Updates"},
      {3, "/KWUpdates/10.0.0/WinX64", "/KWUpdates/10.0.0/WinX64",
       "/KWUpdates/10.0.0/WinX64/ServicePacks", "/KWUpdates/10.0.0/WinX64/Updates",
       "/KWUpdates/10.0.0/WinX64/Updates"},
      {16, "/KWUpdates/10.0.0/Unix", "/KWUpdates/10.0.0/linux-x8664",
       "/KWUpdates/10.0.0/Unix/ServicePacks", "/KWUpdates/10.0.0/Unix/Updates/linux-x8664",
       "/KWUpdates/10.0.0/linux-x8664/Updates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osId);
    std::string out = "emptied";
    EXPECT_TRUE(FindPathForMainOS(15, c.osId, out));
    EXPECT_EQ(c.mainOS, out);
    out = "emptied";
    EXPECT_TRUE(FindNewPathForMainOS(15, c.osId, out));
    EXPECT_EQ(c.newMainOS, out);
    out = "/c";
    EXPECT_TRUE(FindPathForOS(15, c.osId, 0, out));
    EXPECT_EQ(std::string("/c") + c.sp, out);
    out = "/c";
    EXPECT_TRUE(FindPathForOS(15, c.osId, 1, out));
    EXPECT_EQ(std::string("/c") + c.upd, out);
    out = "/c";
    EXPECT_TRUE(FindNewPathForOS(15, c.osId, 1, out));
    EXPECT_EQ(std::string("/c") + c.newUpd, out);
  }

  for (int refused : {0, 5}) {
    std::string out = "keep";
    EXPECT_FALSE(FindPathForMainOS(15, refused, out));
    EXPECT_FALSE(FindNewPathForMainOS(15, refused, out));
    EXPECT_FALSE(FindPathForOS(15, refused, 1, out));
    EXPECT_FALSE(FindNewPathForOS(15, refused, 1, out));
    EXPECT_FALSE(FindSPPathForOS(refused, _SPVersion("SP12", "", 0, 0, 0), out));
    EXPECT_FALSE(FindNewSPPathForOS(refused, _SPVersion("SP12", "", 0, 0, 0), out));
    EXPECT_EQ("keep", out);
  }
}

TEST_F(CacheNaming, ServicePackFolders) {
  _SPVersion sp("SP12", "", 0, 0, 0);
  std::string out = "/sp";
  EXPECT_TRUE(FindNewSPPathForOS(1, sp, out));
  EXPECT_EQ("/sp/SP12", out);
  out = "/sp";
  EXPECT_TRUE(FindSPPathForOS(3, sp, out));
  EXPECT_EQ("/sp/SP12/Updates", out);
  out = "/sp";
  EXPECT_TRUE(FindSPPathForOS(14, _SPVersion("SP12b", "", 0, 0, 0), out));
  EXPECT_EQ("/sp/SP12b/Updates/aix-ppc", out);
}

// ---------------------------------------------------------------------------
// Highest service pack

TEST_F(CacheNaming, HighestServicePackOfAFolder) {
  std::string folder = m_host.Sub("ServicePacks");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  for (const char* name : {"SP10", "SP12", "sp14", "XP20", "S"})
    ASSERT_EQ(0, mkdir((folder + "/" + name).c_str(), 0755));
  // Files count as well as folders.
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/SP11.txt", "x"));

  _SPVersion highest("SP3", "", 0, 0, 0);
  EXPECT_TRUE(GetHighestSP(highest, folder.c_str()));
  EXPECT_EQ(12, highest.servicePack);

  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/SP13", "a file"));
  EXPECT_TRUE(GetHighestSP(highest, folder.c_str()));
  EXPECT_EQ(13, highest.servicePack);

  // A folder without "SP" entries: true and the default version.
  std::string empty = m_host.Sub("empty");
  ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
  EXPECT_TRUE(GetHighestSP(highest, empty.c_str()));
  EXPECT_EQ(_SPVersion().servicePack, highest.servicePack);

  // An unreadable folder: false and untouched.
  _SPVersion untouched("SP7", "", 0, 0, 0);
  EXPECT_FALSE(GetHighestSP(untouched, m_host.Sub("missing").c_str()));
  EXPECT_EQ(7, untouched.servicePack);
}

// The states a feature-release folder may be found in. The folder is given
// by its path (below the host root here); what its entries are does not
// matter, only their names: the greatest version among the names that begin
// with "SP", by number ("SP10" above "SP9"). A folder that cannot be reached
// (missing, a file, a link leading out of the host root) leaves highest as
// it was and says false.
TEST_F(CacheNaming, HighestServicePackByTheStateOfItsFolder) {
  enum class At { kFolder, kMissing, kFile, kLinkInside, kLinkOut };
  struct Row {
    const char* what;
    At at;                           // what stands at the path given
    std::vector<const char*> names;  // entries (folders) of the folder reached
    bool listed;
    int servicePack;  // afterwards (7: untouched)
  };
  const Row rows[] = {
      {"nothing at the path", At::kMissing, {}, false, 7},
      {"a file at the path", At::kFile, {}, false, 7},
      {"an empty folder", At::kFolder, {}, true, 0},
      {"no name begins with SP", At::kFolder, {"sp14", "XP20", "S", "Sp3", "NotSP9"}, true, 0},
      {"several feature releases", At::kFolder, {"SP9", "SP10", "SP3", "XP40"}, true, 10},
      {"a link inside the host root", At::kLinkInside, {"SP4", "SP2"}, true, 4},
      {"a link leading out of the host root", At::kLinkOut, {"SP5"}, false, 7},
  };
  kwtest::TempFolder elsewhere;  // a folder outside this host root
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = m_host.Sub("ServicePacks" + std::to_string(++n));
    std::string content = path;
    if (row.at == At::kLinkInside) content = m_host.Sub("store" + std::to_string(n));
    if (row.at == At::kLinkOut) content = elsewhere.Sub("store" + std::to_string(n));
    if (row.at == At::kFile) {
      ASSERT_TRUE(kwtest::WriteTextFile(path, "x"));
    } else if (row.at != At::kMissing) {
      ASSERT_TRUE(kwtest::WriteTextFile(content + "/.made", ""));
    }
    for (const char* name : row.names) ASSERT_EQ(0, mkdir((content + "/" + name).c_str(), 0755));
    if (content != path) {
      ASSERT_EQ(0, symlink(content.c_str(), path.c_str()));
    }

    _SPVersion highest("SP7", "", 0, 0, 0);
    EXPECT_EQ(row.listed, GetHighestSP(highest, path.c_str()));
    EXPECT_EQ(row.servicePack, highest.servicePack);
  }
}

// A folder reached whose listing breaks (at once, or once every entry was
// read): the names read before the break count and the answer is true, the
// default version when none was read.
TEST_F(CacheNaming, HighestServicePackOfAFolderWhoseListingBreaks) {
  struct Row {
    const char* what;
    size_t readBefore;  // entries given before the listing fails
    int servicePack;    // afterwards
  };
  const Row rows[] = {
      {"the listing fails at once", 0, 0},
      {"the listing fails after its last entry", 3, 10},
  };
  const std::string folder = m_host.Sub("ServicePacks");
  for (const char* name : {"SP9", "SP10", "XP40"})
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/" + name + "/x", ""));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    _SPVersion highest("SP7", "", 0, 0, 0);
    kwtreetest::FailListingAfter("ServicePacks", row.readBefore, EIO);
    const bool listed = GetHighestSP(highest, folder.c_str());
    kwtreetest::FailListingAfter("", 0, 0);
    EXPECT_TRUE(listed);
    EXPECT_EQ(row.servicePack, highest.servicePack);
  }
}

// A folder named by a link that leads out of the host root is not listed:
// false, highest untouched, and the refusal said once under the listing's tag.
TEST_F(CacheNaming, HighestServicePackSaysTheRefusalOfALinkLeadingOut) {
  kwtest::TempFolder elsewhere;  // a folder outside this host root
  ASSERT_TRUE(kwtest::WriteTextFile(elsewhere.Sub("store/SP5/x"), ""));
  const std::string link = m_host.Sub("ServicePacks");
  ASSERT_EQ(0, symlink(elsewhere.Sub("store").c_str(), link.c_str()));
  _SPVersion highest("SP7", "", 0, 0, 0);
  EXPECT_FALSE(GetHighestSP(highest, link.c_str()));
  EXPECT_EQ(7, highest.servicePack);
  const std::string log = kwtest::ReadTextFile(m_host.Sub("log/AutoInstall.log"));
  const std::string refusal = kwfolder::RefusalLine(link, elsewhere.Sub("store"), m_host.Path());
  const size_t at = log.find(refusal);
  ASSERT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(refusal, at + 1)) << log;
  const size_t lineStart = log.rfind('\n', at);
  const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                      at - (lineStart == std::string::npos ? 0 : lineStart + 1));
  EXPECT_NE(std::string::npos, line.find("ForEachFolderEntry")) << line;
}
