// Appliance patch files of a download job: the names and records, the
// Windows configuration's patch lists (plain and update install through the
// install client library), the check against the local cache with its stale
// files, the get phase with its space guard, and the UNIX configuration and
// repository-data downloads, against the nginx download center.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nPatchDownload/ApplianceFiles.h"
#include "nPatchDownload/ApplianceLists.h"
#include "RetrievalTestKit.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwFreeSpace.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"
#include "support/ChildProcessTest.h"
#include "support/DeepChain.h"
#include "support/DownloadCenter.h"
#include "support/OpenGate.h"
#include "support/RunUnprivileged.h"

using namespace retrievaltest;
namespace ap = nPatchDownload::appliance;

namespace {

UpdatePatches::BinaryV11 Patch(const std::string& path, const std::string& checksum,
                               const std::string& name = std::string()) {
  UpdatePatches::BinaryV11 file;
  file.setRelativePath(path);
  file.setChecksum(checksum);
  if (!name.empty()) file.setName(name);
  return file;
}

struct SubOS {
  std::string name;
  std::vector<std::vector<UpdatePatches::BinaryV11> > bundles;  // an empty bundle has no list
};
struct MainOS {
  std::string name;
  std::vector<SubOS> subs;
};

std::string WindowsConfig(const std::vector<MainOS>& oses) {
  UpdatePatches::KWApplianceOSPatches config;
  config.makeOsList();
  for (const MainOS& main : oses) {
    UpdatePatches::ApplianceOSInfo os;
    os.setOsName(main.name);
    os.makeOsDetails();
    for (const SubOS& sub : main.subs) {
      UpdatePatches::ApplianceOSDetails detail;
      detail.setOsName(sub.name);
      if (!sub.bundles.empty()) detail.makeBundles();
      for (const auto& files : sub.bundles) {
        UpdatePatches::ApplianceUpdateBundle bundle;
        for (const auto& f : files) bundle.addFiles(f);
        detail.addBundles(bundle);
      }
      os.addOsDetails(detail);
    }
    config.addOsList(os);
  }
  std::string xml;
  EXPECT_EQ(0, XMLEncoder::serialize(config, xml));
  return xml;
}

// Relative paths of every pending file of one key of one side.
std::vector<std::string> Pending(const tApplianceFilesMap& map, const tRetrievalSide& side,
                                 const std::string& key) {
  std::vector<std::string> out;
  auto s = map.find(side);
  if (s == map.end()) return out;
  auto k = s->second.osFiles.find(key);
  if (k == s->second.osFiles.end()) return out;
  for (const auto& f : k->second.m_pendingFiles) out.push_back(f.getRelativePath());
  return out;
}

class ApplianceData : public TestDataManager {
 public:
  using TestDataManager::TestDataManager;
  int HasApplianceClient(bool&, std::set<std::string>& windows,
                         std::set<std::string>& sql) override {
    if (onAsked) onAsked();
    windows = windowsNames;
    sql = sqlVersions;
    return 0;
  }
  std::set<std::string> windowsNames;
  std::set<std::string> sqlVersions;
  std::function<void()> onAsked;  // called as the clients are asked for
};

// A local cache and a download center tree on a host root, the center served
// by nginx, a real media access and the job's counters and failure records.
class ApplianceKit {
 public:
  ApplianceKit() : data(events) {
    CPatchInstallCommon::Initialize();
    UpdatePatches::RegisterSubsystem();
    cacheRoot = host.Sub("cache");
    dcRoot = host.Sub("dc");
    patchtest::MakeDirs(cacheRoot);
    patchtest::MakeDirs(dcRoot + "/KWAppliance");
    // The cache root held once, as the download job holds it and lends it.
    heldCache = kwtest::HeldCacheRoot(cacheRoot);
  }
  ~ApplianceKit() { DestroyMediaAccess(media); }

  void Serve() {
    nginx.reset(new kwtest::NginxCenter(host.Sub("nginx"), dcRoot));
    ASSERT_TRUE(nginx->Ok());
    CMediaConfiguration files(kProtocolHttp, cacheRoot, nginx->HttpServer(), false, false);
    ASSERT_EQ(0, CreateMediaAccess(files, files, events, media));
    media->HoldLocalCache(heldCache.folder);
  }

  ap::tApplianceJob Job(int callerType = 1) {
    ap::tApplianceJob job(events, cacheRoot, *heldCache);
    job.callerType = callerType;
    job.candidate = Level(20, 512);
    job.media = media;
    job.job = &jobObject;
    job.failedOSes = &failed;
    job.countFetched = [this](uint64_t size) {
      ++filesFetched;
      bytesFetched += size;
    };
    return job;
  }

  // Requests nginx answered for a path of the download center.
  int Requests(const std::string& path) {
    std::istringstream in(kwtest::SettledAccessLog(host.Sub("nginx") + "/access.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.substr(line.find(' ') + 1) == path) ++n;
    return n;
  }
  int AllRequests() {
    std::istringstream in(kwtest::SettledAccessLog(host.Sub("nginx") + "/access.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }

  void Center(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(kwtest::WriteTextFile(dcRoot + "/" + relative, content));
  }
  void Local(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/" + relative, content));
  }
  std::string LocalText(const std::string& relative) {
    return kwtest::ReadTextFile(cacheRoot + "/" + relative);
  }
  bool LocalExists(const std::string& relative) {
    return kwtest::PathExists(cacheRoot + "/" + relative);
  }
  int ErrorId() { return events.Recorded(); }

  patchtest::Host host;
  CountingEvents events;
  TestJob jobObject{13};
  ApplianceData data;
  std::unique_ptr<kwtest::NginxCenter> nginx;
  IMediaAccess* media = nullptr;
  std::string cacheRoot;
  kwtest::HeldCacheRoot heldCache;  // cacheRoot as the job holds it
  std::string dcRoot;
  std::map<std::string, tRetrievalEntry> failed;
  int filesFetched = 0;
  uint64_t bytesFetched = 0;
};

// The files and links below folder (links not followed), their paths
// relative to it, sorted.
std::vector<std::string> TreeLeaves(const std::string& folder, const std::string& below = "") {
  std::vector<std::string> leaves;
  for (const std::string& name : kwtest::ListingOrder(folder)) {
    const std::string relative = below.empty() ? name : below + "/" + name;
    struct stat st;
    if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      leaves.push_back(relative);
      continue;
    }
    for (const std::string& leaf : TreeLeaves(folder + "/" + name, relative))
      leaves.push_back(leaf);
  }
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

const tRetrievalSide kWindowsSide(kWindowsApplianceOSId, Level(20, 512));
const tRetrievalSide kUnixSide(kUnixApplianceOSId, Level(20, 512));

}  // namespace

TEST(ApplianceNames, KindsIdsChecksumsAndRecords) {
  EXPECT_EQ(16, ap::getApplianceOSIdByName("RHEL-7.3"));
  EXPECT_EQ(0, ap::getApplianceOSIdByName("rhel-7.6"));

  const std::vector<std::pair<std::string, long long> > sums = {
      {"26", 26}, {"0x1A", 26}, {"032", 26},  {"0", 0},   {"3421780262", 3421780262LL},
      {"zz", -1}, {"", -1},     {"12ab", -1}, {"-1", -1}, {" 5", -1},
      {"0x", -1}};
  for (const auto& row : sums) {
    uint64_t value = 99;
    EXPECT_EQ(row.second >= 0, ap::ReadChecksum(row.first, value)) << row.first;
    if (row.second >= 0) {
      EXPECT_EQ(static_cast<uint64_t>(row.second), value) << row.first;
    }
  }

  tKWApplainceFilesInfo record;
  record.osFiles["a"].m_pendingFiles.push_back(Patch("KWAppliance/a", "1"));
  record.osFiles["b"].m_retrievedFiles.push_back(Patch("KWAppliance/b", "2"));
  record.osFiles["b"].m_allFiles.push_back(Patch("KWAppliance/c", "3"));
  tKWApplainceFilesInfo copy;
  copy = record;
  ASSERT_EQ(2u, copy.osFiles.size());
  EXPECT_EQ("KWAppliance/a", copy.osFiles["a"].m_pendingFiles.at(0).getRelativePath());
  EXPECT_EQ("KWAppliance/b", copy.osFiles["b"].m_retrievedFiles.at(0).getRelativePath());
  EXPECT_EQ("KWAppliance/c", copy.osFiles["b"].m_allFiles.at(0).getRelativePath());
}

// Plain choice: every patch of the sub-OSes the two sets name.
TEST(AppliancePatchLists, PlainChoiceListsTheNamedSubOSes) {
  patchtest::Host host;
  UpdatePatches::RegisterSubsystem();
  CPatchInstallCommon::Initialize();
  const std::string config = host.Sub("config.xml");
  const auto kb1 = Patch("Win\\2019\\kb1.msu", "11");
  const auto kb2 = Patch("Win/2019/kb2.msu", "0x1f");
  ASSERT_TRUE(kwtest::WriteTextFile(
      config, WindowsConfig({{"Windows",
                              {{"Win2019", {{kb1, kb2}, {kb1}, {}}},
                               {"Win2016", {{Patch("Win/2016/kb.msu", "1")}}},
                               {"Win2022", {}}}},
                             {"windows", {{"Win2019", {{Patch("Win/lower.msu", "3")}}}}},
                             {"MSSQL",
                              {{"15.0.2000", {{Patch("Sql/cu.exe", "4")}}},
                               {"14.0.1000", {{Patch("Sql/old.exe", "5")}}}}}})));
  EvDebug log(nullptr);
  tApplianceFilesMap result;
  ASSERT_EQ(0, ap::getPatchFilesList(config, {"Win2019", "Win2022"}, {"15.0.2000"}, result,
                                     Level(20, 512), log, false));
  ASSERT_EQ(1u, result.size());
  EXPECT_EQ(3, result.begin()->first.osId);
  // Listed twice when two bundles name it; backslashes kept; a lower-case
  // "windows" is matched against the Windows names as well.
  EXPECT_EQ(
      (std::vector<std::string>{"KWAppliance/Win\\2019\\kb1.msu", "KWAppliance/Win/2019/kb2.msu",
                                "KWAppliance/Win\\2019\\kb1.msu", "KWAppliance/Win/lower.msu"}),
      Pending(result, kWindowsSide, "Win2019"));
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Sql/cu.exe"}),
            Pending(result, kWindowsSide, "15.0.2000"));
  EXPECT_EQ(2u, result.begin()->second.osFiles.size());
  EXPECT_EQ("0x1f", result.begin()->second.osFiles["Win2019"].m_pendingFiles[1].getChecksum());

  // A file that is not the configuration fails before anything is listed.
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("bad.xml"), "<x/>"));
  tApplianceFilesMap untouched;
  EXPECT_EQ(static_cast<int>(0x80000010),
            ap::getPatchFilesList(host.Sub("bad.xml"), {"Win2019"}, {}, untouched, Level(20, 512),
                                  log, false));
  EXPECT_EQ(static_cast<int>(0x80000010),
            ap::getPatchFilesList(host.Sub("none.xml"), {"Win2019"}, {}, untouched, Level(20, 512),
                                  log, false));
  EXPECT_TRUE(untouched.empty());
}

// Update install: the install client library, loaded by absolute path, says
// what this machine lacks; where the library is not present nothing is
// required.
TEST(AppliancePatchLists, UpdateInstallAsksTheInstallClient) {
  patchtest::Host host;
  UpdatePatches::RegisterSubsystem();
  CPatchInstallCommon::Initialize();
  const std::string config = host.Sub("config.xml");
  ASSERT_TRUE(kwtest::WriteTextFile(
      config,
      WindowsConfig(
          {{"Windows",
            {{"Win2019",
              {{Patch("w/kb1.msu", "1", "KB1"), Patch("w/kb2.msu", "2", "KB2"),
                Patch("w/noname.msu", "3")}}},
             {"Win2016", {{Patch("w/16.msu", "4", "KB9")}}}}},
           {"MSSQL",
            {{"MSSQL2019",
              {{Patch("s/same.exe", "5", "15.0.2000"), Patch("s/lower.exe", "6", "15.0.1000.9"),
                Patch("s/newer.exe", "7", "15.0.4000")}}}}},
           {"windows",
            {{"Any", {{Patch("x/named.msu", "8", "KB1"), Patch("x/none.msu", "9")}}}}}})));
  EvDebug log(nullptr);
  const std::string script = host.Sub("installclient.script");
  setenv("KW_FAKE_INSTALL_CLIENT", script.c_str(), 1);
  auto calls = [&]() { return kwtest::ReadTextFile(script + ".calls"); };

  // No appliances: the library is never asked.
  ASSERT_TRUE(kwregistry::SeedString("UpdateFlags", "sInstallClientLibrary", "/nowhere/x.dll"));
  tApplianceFilesMap result;
  EXPECT_EQ(0, ap::getPatchFilesList(config, {}, {}, result, Level(20, 512), log, true));
  EXPECT_TRUE(result.empty());
  // A library path that is not absolute is refused.
  ASSERT_TRUE(
      kwregistry::SeedString("UpdateFlags", "sInstallClientLibrary", "KwInstallClient.dll"));
  EXPECT_NE(0, ap::getPatchFilesList(config, {"Win2019"}, {}, result, Level(20, 512), log, true));
  EXPECT_TRUE(result.empty());
  // A Windows library this host does not have: nothing is required.
  ASSERT_TRUE(kwregistry::SeedString("UpdateFlags", "sInstallClientLibrary", "/nowhere/x.dll"));
  EXPECT_EQ(0, ap::getPatchFilesList(config, {"Win2019"}, {"MSSQL2019"}, result, Level(20, 512),
                                     log, true));
  EXPECT_TRUE(result.empty());
  EXPECT_EQ("", calls());

  ASSERT_TRUE(kwregistry::SeedString(
      "UpdateFlags", "sInstallClientLibrary",
      std::string(KW_TEST_BINARY_DIR) + "/tests/installclient/KwInstallClient.dll"));
  ASSERT_TRUE(kwtest::WriteTextFile(script,
                                    "win 0\nwinname Win2019\nupdate KB1\nsql 0\nsqlname "
                                    "MSSQL2019\nsqlversion 15.0.2000\n"));
  ASSERT_EQ(0, ap::getPatchFilesList(config, {"Win2019"}, {"MSSQL2019"}, result, Level(20, 512),
                                     log, true));
  EXPECT_EQ("GetWinOSVersion\nGetSQLVersion\n", calls());
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/w/kb2.msu"}),
            Pending(result, kWindowsSide, "Win2019"));
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/s/newer.exe"}),
            Pending(result, kWindowsSide, "MSSQL2019"));
  // "windows" is neither main OS here: every named patch of it is listed.
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/x/named.msu"}),
            Pending(result, kWindowsSide, "Any"));
  EXPECT_EQ(3u, result.begin()->second.osFiles.size());

  // No Windows update required and no MSSQL appliance: nothing to list.
  ASSERT_TRUE(kwtest::WriteTextFile(script, "win 1\nwinname Win2019\n"));
  tApplianceFilesMap none;
  EXPECT_EQ(0, ap::getPatchFilesList(config, {"Win2019"}, {}, none, Level(20, 512), log, true));
  EXPECT_TRUE(none.empty());
  // A failing answer is the result.
  ASSERT_TRUE(kwtest::WriteTextFile(script, "win 0\nsql 7\n"));
  EXPECT_EQ(7, ap::getPatchFilesList(config, {"Win2019"}, {"MSSQL2019"}, none, Level(20, 512), log,
                                     true));
  EXPECT_TRUE(none.empty());
  unsetenv("KW_FAKE_INSTALL_CLIENT");
}

// Windows answers that no OS update is required while SQL updates are still
// asked for: the Windows section is passed over whole (even the updates the
// machine lacks), the SQL section is listed as the machine lacks it.
TEST(AppliancePatchLists, UpdateInstallSkipsWindowsWhenNoOSUpdateIsRequired) {
  patchtest::Host host;
  UpdatePatches::RegisterSubsystem();
  CPatchInstallCommon::Initialize();
  const std::string config = host.Sub("config.xml");
  ASSERT_TRUE(kwtest::WriteTextFile(
      config, WindowsConfig({{"Windows", {{"Win2019", {{Patch("w/kb2.msu", "2", "KB2")}}}}},
                             {"MSSQL",
                              {{"MSSQL2019",
                                {{Patch("s/same.exe", "5", "15.0.2000"),
                                  Patch("s/newer.exe", "7", "15.0.4000")}}}}}})));
  const std::string script = host.Sub("installclient.script");
  setenv("KW_FAKE_INSTALL_CLIENT", script.c_str(), 1);
  ASSERT_TRUE(kwregistry::SeedString(
      "UpdateFlags", "sInstallClientLibrary",
      std::string(KW_TEST_BINARY_DIR) + "/tests/installclient/KwInstallClient.dll"));
  ASSERT_TRUE(kwtest::WriteTextFile(
      script, "win 1\nwinname Win2019\nsql 0\nsqlname MSSQL2019\nsqlversion 15.0.2000\n"));
  EvDebug log(nullptr);
  tApplianceFilesMap result;
  ASSERT_EQ(0, ap::getPatchFilesList(config, {"Win2019"}, {"MSSQL2019"}, result, Level(20, 512),
                                     log, true));
  EXPECT_EQ(std::vector<std::string>{}, Pending(result, kWindowsSide, "Win2019"));
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/s/newer.exe"}),
            Pending(result, kWindowsSide, "MSSQL2019"));
  unsetenv("KW_FAKE_INSTALL_CLIENT");
}

namespace {

// The install client library a child process is asked to load: what the
// setting names ("absent" row: nothing there), and how the load ends.
struct InstallClientRow {
  const char* what;
  // Lays what stands at the library's path (the stand-in's bytes given).
  std::function<void(const std::string& path, const std::string& library)> lay;
  int code;          // getPatchFilesList's result
  const char* line;  // the load's line, the path put for "%s"
  bool asked;        // the library was loaded and asked
};

const char kRowVariable[] = "KW_INSTALL_CLIENT_ROW";

std::string StandInLibrary() {
  return kwtest::ReadTextFile(std::string(KW_TEST_BINARY_DIR) +
                              "/tests/installclient/KwInstallClient.dll");
}

// A file as long as a library's headers that is none.
std::string NotALibrary() {
  return std::string(4096, '#');
}

const std::vector<InstallClientRow>& InstallClientRows() {
  static const std::vector<InstallClientRow> rows = {
      {"nothing at the path", [](const std::string&, const std::string&) {}, 0,
       "KwInstallClient is not present at [%s], OS and SQL updates are NOT required", false},
      {"a link to nothing",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::symlink((path + ".gone").c_str(), path.c_str()), 0);
       },
       0, "KwInstallClient is not present at [%s], OS and SQL updates are NOT required", false},
      {"a file that is no library",
       [](const std::string& path, const std::string&) {
         ASSERT_TRUE(kwtest::WriteTextFile(path, NotALibrary()));
       },
       static_cast<int>(0x8007007E),
       "Unable to load kwinstallclient with error: Cannot load "
       "library [%s]: %s: invalid ELF header",
       false},
      {"a folder at the name",
       [](const std::string& path, const std::string&) { ASSERT_TRUE(patchtest::MakeDirs(path)); },
       static_cast<int>(0x8007007E),
       "Unable to load kwinstallclient with error: Cannot load "
       "library [%s]: %s: cannot read file data: Is a directory",
       false},
      {"the library",
       [](const std::string& path, const std::string& library) {
         ASSERT_TRUE(kwtest::WriteTextFile(path, library));
       },
       0, "KwInstallClient is loaded", true},
  };
  return rows;
}

std::string WithPath(std::string line, const std::string& path) {
  for (size_t at = line.find("%s"); at != std::string::npos; at = line.find("%s", at)) {
    line.replace(at, 2, path);
    at += path.size();
  }
  return line;
}

// A host whose update-install choice names the install client library at
// Base/KwInstallClient.dll of the host, with a Windows configuration and the
// stand-in's script; the library of the process is loaded by the first call
// that finds one.
class InstallClientHost {
 public:
  InstallClientHost() : library(host.Sub("Base/KwInstallClient.dll")) {
    UpdatePatches::RegisterSubsystem();
    CPatchInstallCommon::Initialize();
    EXPECT_TRUE(patchtest::MakeDirs(host.Sub("Base")));
    EXPECT_TRUE(kwtest::WriteTextFile(
        config, WindowsConfig({{"Windows", {{"Win2019", {{Patch("w/kb2.msu", "2", "KB2")}}}}}})));
    EXPECT_TRUE(kwtest::WriteTextFile(script, "win 0\nwinname Win2019\n"));
    setenv("KW_FAKE_INSTALL_CLIENT", script.c_str(), 1);
    EXPECT_TRUE(kwregistry::SeedString("UpdateFlags", "sInstallClientLibrary", library));
  }
  ~InstallClientHost() { unsetenv("KW_FAKE_INSTALL_CLIENT"); }

  int List() {
    EvDebug log(nullptr);
    tApplianceFilesMap result;
    return ap::getPatchFilesList(config, {"Win2019"}, {}, result, Level(20, 512), log, true);
  }
  std::string Calls() const { return kwtest::ReadTextFile(script + ".calls"); }

  patchtest::Host host;
  const std::string library;
  const std::string config = host.Sub("config.xml");
  const std::string script = host.Sub("installclient.script");
};

}  // namespace

// One row of InstallClientRows, named by the child's environment.
TEST(AppliancePatchLists, DISABLED_TheInstallClientRowInAChild) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  const char* named = std::getenv(kRowVariable);
  ASSERT_NE(named, nullptr);
  for (const InstallClientRow& row : InstallClientRows()) {
    if (row.what != std::string(named)) continue;
    InstallClientHost client;
    row.lay(client.library, StandInLibrary());
    EXPECT_EQ(row.code, client.List());
    EXPECT_EQ(1, patchtest::CountLogLines(WithPath(row.line, client.library)))
        << kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
    EXPECT_EQ(row.asked ? "GetWinOSVersion\n" : "", client.Calls());
    return;
  }
  FAIL() << "no row " << named;
}

// The install client library of the update-install choice, as the setting
// names it: nothing there (a link to nothing included) is a library this
// host does not have, so nothing is required; a file that does not load
// fails the listing with the load's code and line; the library is loaded
// and asked. The library stays loaded for the life of a process, so each
// case runs in a process of its own.
TEST(AppliancePatchLists, TheInstallClientLibraryAtItsPath) {
  ASSERT_FALSE(StandInLibrary().empty());
  for (const InstallClientRow& row : InstallClientRows()) {
    SCOPED_TRACE(row.what);
    std::string output;
    EXPECT_EQ(0, kwtest::RunTestsInChild("AppliancePatchLists.DISABLED_TheInstallClientRowInAChild",
                                         {{kRowVariable, row.what}}, &output))
        << output;
  }
}

// In a child: the library at its path, renamed away right after the first
// open of its name and a file that is no library put there.
TEST(AppliancePatchLists, DISABLED_TheInstallClientSwappedAfterItsLookInAChild) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  InstallClientHost client;
  ASSERT_TRUE(kwtest::WriteTextFile(client.library, StandInLibrary()));
  int code = -1;
  int gated = 0;
  ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
      [&] { code = client.List(); }, "KwInstallClient.dll", 0,
      [&] {
        ASSERT_EQ(::rename(client.library.c_str(), (client.library + ".looked").c_str()), 0);
        ASSERT_TRUE(kwtest::WriteTextFile(client.library, NotALibrary()));
      },
      &gated));
  EXPECT_EQ(gated, 1);
  EXPECT_EQ(0, code);
  EXPECT_EQ(1, patchtest::CountLogLines("KwInstallClient is loaded"));
  EXPECT_EQ(0, patchtest::CountLogLines("Unable to load kwinstallclient"));
  EXPECT_EQ("GetWinOSVersion\n", client.Calls());
}

// The install client library loaded is the file found at its path when it
// was looked for: a file put at the name after that is never loaded in its
// place (in a process of its own, as the library stays loaded).
TEST(AppliancePatchLists, TheInstallClientLoadedIsTheFileFoundAtItsPath) {
  ASSERT_FALSE(StandInLibrary().empty());
  std::string output;
  EXPECT_EQ(0, kwtest::RunTestsInChild(
                   "AppliancePatchLists.DISABLED_TheInstallClientSwappedAfterItsLookInAChild", {},
                   &output))
      << output;
}

// The Windows appliances against the download center: only a missing file, a
// file whose CRC differs and a file whose published checksum is no number are
// fetched; files the configuration no longer names are deleted (but not the
// UNIX files, the configurations, nor what a link points to); a second check
// finds nothing to fetch.
// The appliance clean-up holds a listing per level: it goes 256 levels below
// the folder it starts at (KWAppliance, a level below the cache root); a
// folder deeper is left as it is, named with the walks' line; the stale files
// above it still go.
TEST(ApplianceCheck, TheCleanUpGoesAsDeepAsTheWalksBelowWhereItStarts) {
  struct Row {
    int levels;        // the chain Old/d/d/... below KWAppliance: Old and levels d
    bool leafRemoved;  // the stale file in the deepest d
  };
  const std::vector<Row> rows = {{255, true}, {256, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.levels);
    patchtest::Host host;
    const std::string root = host.Sub("cache");
    const std::string appliance = root + "/KWAppliance";
    ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/Old/stale.cab", "stale"));
    ASSERT_TRUE(kwtest::MakeDeepChain(appliance + "/Old", "d", row.levels, "stale.bin"));
    nPatchDownload::CPatchDebug events;
    EXPECT_EQ(
        0, ap::cleanStaleLocalApplianceFiles({}, appliance, events, *kwtest::HeldCacheRoot(root)));
    EXPECT_FALSE(kwtest::PathExists(appliance + "/Old/stale.cab"));
    bool leaf = false;
    EXPECT_EQ(kwtest::DeepChainLevels(appliance + "/Old", "d", &leaf, "stale.bin"), row.levels);
    EXPECT_EQ(leaf, !row.leafRemoved);
    std::string deepest = appliance + "/Old";
    for (int i = 0; i < row.levels; ++i) deepest += "/d";
    EXPECT_EQ(patchtest::CountLogLines("Folder [" + deepest +
                                       "] is more than [256] levels deep, not walking it"),
              row.leafRemoved ? 0 : 1);
    EXPECT_TRUE(kwtest::RemoveDeepChain(appliance + "/Old", "d", leaf ? "stale.bin" : ""));
  }
}

// An appliance job named by its cache root's path takes hold of the root once,
// when it is made: the root renamed away after that and a folder made at its
// name, the clean-up removes the stale file of the folder held and leaves the
// one at the name as it was.
TEST(ApplianceCheck, AJobNamedByItsRootWorksInTheRootItTookHoldOf) {
  patchtest::Host host;
  const std::string root = host.Sub("cache");
  const std::string moved = host.Sub("moved");
  const std::string stale = "/KWAppliance/Old/stale.cab";
  ASSERT_TRUE(kwtest::WriteTextFile(root + stale, "held"));
  nPatchDownload::CPatchDebug events;
  const kwtest::HeldCacheRoot held(root);
  const ap::tApplianceJob job(events, root, *held);
  ASSERT_EQ(0, ::rename(root.c_str(), moved.c_str()));
  ASSERT_TRUE(kwtest::WriteTextFile(root + stale, "named"));

  EXPECT_EQ(0, ap::cleanStaleLocalApplianceFiles({}, root + "/KWAppliance", events, job.heldRoot));
  EXPECT_FALSE(kwtest::PathExists(moved + stale));
  EXPECT_EQ("named", kwtest::ReadTextFile(root + stale));
}

// The appliance clean-up's lines, results and failures, one row each, run
// without root's rights: a missing folder, the folder a link leading out of
// the cache root (refused with the one line, nothing behind it touched) or
// staying inside (followed), links inside the tree (removed as the links,
// what they point to kept), a sub-folder that cannot be opened, entries that
// cannot be looked at, a folder that cannot be listed. The stale files
// beside a failure still go.
TEST(ApplianceCheck, EachFailureOfTheCleanUpWritesItsLineAndTheRestGoesOn) {
  struct Row {
    const char* what;
    // Makes the tree below root (the cache root); the clean-up starts at
    // folder; outside lies beside the cache root. Fills keep.
    std::function<void(const std::string& root, const std::string& folder,
                       const std::string& outside, std::set<std::string>& keep)>
        prepare;
    // The lines of the clean-up, in any order.
    std::function<std::vector<std::string>(const std::string& root, const std::string& folder,
                                           const std::string& outside)>
        lines;
    std::vector<std::string> left;  // below root afterwards, files and links
    const char* unlisted = "";      // the listing of the folders of this name fails (EIO)
  };
  auto make = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(kwtest::WriteTextFile(path, text)) << path;
  };
  auto deleted = [](const std::string& path) {
    return std::vector<std::string>{
        "Local appliance file [" + path + "] does not exist on download center, delete it",
        "Successfully deleted file [" + path + "]"};
  };
  const std::vector<Row> rows = {
      {"the folder is missing",
       [&](const std::string& root, const std::string&, const std::string&,
           std::set<std::string>&) { make(root + "/other/file", "o"); },
       [](const std::string&, const std::string& folder, const std::string&) {
         return std::vector<std::string>{"Unable to open directory [" + folder +
                                         "] with error: [No such file or directory [" + folder +
                                         "]]"};
       },
       {"other/file"}},
      {"the folder is a link leading out of the cache root",
       [&](const std::string&, const std::string& folder, const std::string& outside,
           std::set<std::string>&) {
         make(outside + "/Win/stale.msu", "outside");
         ASSERT_EQ(0, symlink(outside.c_str(), folder.c_str()));
       },
       [](const std::string& root, const std::string& folder, const std::string& outside) {
         return std::vector<std::string>{kwfolder::RefusalLine(folder, outside, root)};
       },
       {"KWAppliance"}},
      {"the folder is a link staying inside the cache root",
       [&](const std::string& root, const std::string& folder, const std::string&,
           std::set<std::string>& keep) {
         make(root + "/store/app/Win/stale.msu", "s");
         make(root + "/store/app/Win/keep.msu", "k");
         ASSERT_EQ(0, symlink("store/app", folder.c_str()));
         keep.insert(folder + "/Win/keep.msu");
       },
       [&](const std::string&, const std::string& folder, const std::string&) {
         std::vector<std::string> lines = deleted(folder + "/Win/stale.msu");
         lines.push_back("Searching files to delete under [" + folder + "/Win].");
         return lines;
       },
       {"KWAppliance", "store/app/Win/keep.msu"}},
      {"links in the tree, to a folder inside and to a file outside",
       [&](const std::string& root, const std::string& folder, const std::string& outside,
           std::set<std::string>&) {
         make(root + "/store/kept/file", "k");
         make(outside + "/precious.msu", "p");
         ASSERT_TRUE(patchtest::MakeDirs(folder));
         ASSERT_EQ(0, symlink((root + "/store/kept").c_str(), (folder + "/in").c_str()));
         ASSERT_EQ(0, symlink((outside + "/precious.msu").c_str(), (folder + "/out").c_str()));
       },
       [&](const std::string&, const std::string& folder, const std::string&) {
         std::vector<std::string> lines = deleted(folder + "/in");
         for (const std::string& line : deleted(folder + "/out")) lines.push_back(line);
         return lines;
       },
       {"store/kept/file"}},
      {"a sub-folder that cannot be opened",
       [&](const std::string&, const std::string& folder, const std::string&,
           std::set<std::string>&) {
         make(folder + "/A/stale.msu", "a");
         make(folder + "/b.msu", "b");
         ASSERT_EQ(0, chmod((folder + "/A").c_str(), 0));
       },
       [&](const std::string& root, const std::string& folder, const std::string&) {
         std::vector<std::string> lines = deleted(folder + "/b.msu");
         lines.push_back("Searching files to delete under [" + folder + "/A].");
         lines.push_back("Cannot open folder [" + folder + "/A] below the cache root [" + root +
                         "]: [Permission denied [" + folder + "/A]]");
         return lines;
       },
       {"KWAppliance/A/stale.msu"}},
      {"entries that cannot be looked at",
       [&](const std::string&, const std::string& folder, const std::string&,
           std::set<std::string>&) {
         make(folder + "/N/x.msu", "x");
         make(folder + "/c.msu", "c");
         ASSERT_EQ(0, chmod((folder + "/N").c_str(), 0600));
       },
       [&](const std::string&, const std::string& folder, const std::string&) {
         std::vector<std::string> lines = deleted(folder + "/c.msu");
         lines.push_back("Searching files to delete under [" + folder + "/N].");
         lines.push_back("Cannot stat on file [" + folder +
                         "/N/x.msu] with error [Permission denied], continuing");
         return lines;
       },
       {"KWAppliance/N/x.msu"}},
      {"a folder that cannot be listed",
       [&](const std::string&, const std::string& folder, const std::string&,
           std::set<std::string>&) {
         make(folder + "/L/y.msu", "y");
         make(folder + "/d.msu", "d");
       },
       [&](const std::string&, const std::string& folder, const std::string&) {
         std::vector<std::string> lines = deleted(folder + "/d.msu");
         lines.push_back("Searching files to delete under [" + folder + "/L].");
         lines.push_back("Unable to get entry on directory [" + folder +
                         "/L] with error: [Input/output error [" + folder +
                         "/L]], skipping cleaning up current folder");
         return lines;
       },
       {"KWAppliance/L/y.msu"},
       "L"},
  };
  const std::string tag = "[cleanStaleLocalApplianceFiles] ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    patchtest::Host host;
    const std::string root = host.Sub("cache");
    const std::string folder = root + "/KWAppliance";
    const std::string outside = host.Sub("outside");
    ASSERT_TRUE(patchtest::MakeDirs(root));
    ASSERT_TRUE(patchtest::MakeDirs(outside));
    std::set<std::string> keep;
    row.prepare(root, folder, outside, keep);
    std::vector<std::string> outsideBefore = TreeLeaves(outside);
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host.Path()));
    kwtreetest::FailListingOf(row.unlisted, EIO);
    const std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
      nPatchDownload::CPatchDebug events;
      std::string failed;
      KW_CHILD_CHECK(failed, ap::cleanStaleLocalApplianceFiles(keep, folder, events,
                                                               *kwtest::HeldCacheRoot(root)) == 0);
      return failed;
    });
    kwtreetest::FailListingOf("", 0);
    EXPECT_EQ("", failures);
    chmod((folder + "/A").c_str(), 0755);
    chmod((folder + "/N").c_str(), 0755);
    std::vector<std::string> lines;
    for (const std::string& line : patchtest::LogLines()) {
      const size_t at = line.find(tag);
      if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    std::vector<std::string> expected = row.lines(root, folder, outside);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, lines);
    std::vector<std::string> left = row.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, TreeLeaves(root));
    EXPECT_EQ(outsideBefore, TreeLeaves(outside));
  }
}

TEST(ApplianceCheck, MismatchAndStaleFilesAgainstTheDownloadCenter) {
  ApplianceKit kit;
  kit.Serve();
  const std::string outside = kit.host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/precious.msu", "precious"));
  kit.Center("KWAppliance/Win/same.msu", "same");
  kit.Center("KWAppliance/Win/changed.msu", "new content");
  kit.Center("KWAppliance/Win/missing.msu", "missing");
  kit.Center("KWAppliance/Win/hex.msu", "hex");
  kit.Center("KWAppliance/Win/junk.msu", "");
  char hex[32];
  snprintf(hex, sizeof(hex), "0x%x", Crc("hex"));
  kit.Center("KWAppliance/KWApplianceConfig_Windows.xml",
             WindowsConfig({{"Windows",
                             {{"Win2019",
                               {{Patch("Win/same.msu", WinChecksum("same")),
                                 Patch("Win\\changed.msu", WinChecksum("new content")),
                                 Patch("Win/missing.msu", WinChecksum("missing")),
                                 Patch("Win/hex.msu", hex), Patch("Win/junk.msu", "junk")}}}}}}));
  kit.Local("KWAppliance/Win/same.msu", "same");
  kit.Local("KWAppliance/Win/changed.msu", "old content");
  kit.Local("KWAppliance/Win/hex.msu", "hex");
  kit.Local("KWAppliance/Win/junk.msu", "");
  kit.Local("KWAppliance/Win/stale.msu", "stale");
  kit.Local("KWAppliance/Old/deep/stale.cab", "stale");
  kit.Local("KWAppliance/unix/lower.rpm", "lower-case folder is not the UNIX one");
  kit.Local("KWAppliance/Unix/rhel/keep.rpm", "unix");
  kit.Local("KWAppliance/KWApplianceConfig_Unix.xml", "<u/>");
  kit.Local("KWAppliance/PlatformInfo_Unix.xml", "<p/>");
  kit.Local("KWAppliance/KWApplianceMiniConfig_rc1_-_pack.xml", "<m/>");
  ASSERT_EQ(0, symlink(outside.c_str(), (kit.cacheRoot + "/KWAppliance/linked").c_str()));
  kit.data.windowsNames = {"Win2019"};

  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap appliance;
  std::string configFile;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, appliance, kit.data, configFile));
  EXPECT_EQ(kit.cacheRoot + "/KWAppliance/KWApplianceConfig_Windows.xml", configFile);
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Win\\changed.msu", "KWAppliance/Win/missing.msu",
                                      "KWAppliance/Win/junk.msu"}),
            Pending(appliance, kWindowsSide, "Win2019"));
  for (const char* gone : {"KWAppliance/Win/stale.msu", "KWAppliance/Old/deep/stale.cab",
                           "KWAppliance/unix/lower.rpm", "KWAppliance/linked"})
    EXPECT_FALSE(kit.LocalExists(gone)) << gone;
  for (const char* kept :
       {"KWAppliance/Win/same.msu", "KWAppliance/Win/changed.msu", "KWAppliance/Win/hex.msu",
        "KWAppliance/Unix/rhel/keep.rpm", "KWAppliance/KWApplianceConfig_Unix.xml",
        "KWAppliance/PlatformInfo_Unix.xml", "KWAppliance/KWApplianceMiniConfig_rc1_-_pack.xml"})
    EXPECT_TRUE(kit.LocalExists(kept)) << kept;
  EXPECT_EQ("precious", kwtest::ReadTextFile(outside + "/precious.msu"));

  ASSERT_EQ(0, ap::getOSAppliancePatches(job, appliance));
  EXPECT_TRUE(kit.failed.empty());
  EXPECT_EQ(0, kit.ErrorId());
  EXPECT_EQ("new content", kit.LocalText("KWAppliance/Win/changed.msu"));
  EXPECT_EQ("missing", kit.LocalText("KWAppliance/Win/missing.msu"));
  EXPECT_EQ(3, kit.filesFetched);
  EXPECT_EQ(std::string("new content").size() + std::string("missing").size(), kit.bytesFetched);
  EXPECT_EQ(1, kit.Requests("/KWAppliance/Win/changed.msu"));
  EXPECT_EQ(1, kit.Requests("/KWAppliance/Win/missing.msu"));
  EXPECT_EQ(1, kit.Requests("/KWAppliance/Win/junk.msu"));
  EXPECT_EQ(0, kit.Requests("/KWAppliance/Win/same.msu"));
  EXPECT_EQ(0, kit.Requests("/KWAppliance/Win/hex.msu"));
  EXPECT_EQ(3u, appliance[kWindowsSide].osFiles["Win2019"].m_retrievedFiles.size());

  // Everything is current now; the junk checksum is still fetched.
  tApplianceFilesMap again;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, again, kit.data, configFile));
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Win/junk.msu"}),
            Pending(again, kWindowsSide, "Win2019"));
}

// Each local appliance copy is judged in the cache the job holds, against
// the configuration fetched into it: the cache renamed away once the job
// holds it (as its Windows clients are asked for) and a copy of it put at
// its name whose files are the other way round and whose configuration
// lists nothing, the Windows and UNIX files current in the held cache stay
// and those changed there are pending. A copy that is a link leading out of the cache is not
// judged by what it points to: it is fetched.
TEST(ApplianceCheck, LocalCopiesAreJudgedInTheCacheTheJobHolds) {
  ApplianceKit kit;
  kit.Serve();
  const std::string config = WindowsConfig({{"Windows",
                                             {{"Win2019",
                                               {{Patch("Win/same.msu", WinChecksum("same")),
                                                 Patch("Win/changed.msu", WinChecksum("new")),
                                                 Patch("Win/out.msu", WinChecksum("out"))}}}}}});
  kit.Center("KWAppliance/KWApplianceConfig_Windows.xml", config);
  const std::string outside = kit.host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/out", "out"));
  // The held cache's copies (held), and the other way round (named).
  auto write = [&](const std::string& cache, bool held) {
    for (const char* folder : {"/KWAppliance/Win/", "/KWAppliance/Unix/"}) {
      const std::string ext = folder[13] == 'W' ? ".msu" : ".rpm";
      ASSERT_TRUE(kwtest::WriteTextFile(cache + folder + "same" + ext, held ? "same" : "other"));
      ASSERT_TRUE(kwtest::WriteTextFile(cache + folder + "changed" + ext, held ? "old" : "new"));
      if (held)
        ASSERT_EQ(0, ::symlink((outside + "/out").c_str(), (cache + folder + "out" + ext).c_str()));
      else
        ASSERT_TRUE(kwtest::WriteTextFile(cache + folder + "out" + ext, "out"));
    }
  };
  ASSERT_NO_FATAL_FAILURE(write(kit.cacheRoot, true));
  const std::string moved = kit.host.Sub("moved");
  int swaps = 0;
  kit.data.windowsNames = {"Win2019"};
  kit.data.onAsked = [&] {
    ++swaps;
    ASSERT_EQ(0, ::rename(kit.cacheRoot.c_str(), moved.c_str())) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(write(kit.cacheRoot, false));
    // A configuration at the name that lists nothing for the appliance.
    ASSERT_TRUE(kwtest::WriteTextFile(kit.cacheRoot + "/KWAppliance/KWApplianceConfig_Windows.xml",
                                      WindowsConfig({{"Windows", {{"Win2019", {{}}}}}})));
  };

  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap appliance;
  std::string configFile;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, appliance, kit.data, configFile));
  EXPECT_EQ(1, swaps);
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Win/changed.msu", "KWAppliance/Win/out.msu"}),
            Pending(appliance, kWindowsSide, "Win2019"));

  tKWApplainceFilesInfo files;
  tRetrievalEntry& entry = files.osFiles[kUnixApplianceOSName];
  entry.m_retrievedFiles = {Patch("KWAppliance/Unix/same.rpm", WinChecksum("same")),
                            Patch("KWAppliance/Unix/changed.rpm", WinChecksum("new")),
                            Patch("KWAppliance/Unix/out.rpm", WinChecksum("out"))};
  ASSERT_EQ(0, ap::calculatePendingUnixOSPatchFiles(job, files));
  std::vector<std::string> pending;
  for (const auto& f : entry.m_pendingFiles) pending.push_back(f.getRelativePath());
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Unix/changed.rpm", "KWAppliance/Unix/out.rpm"}),
            pending);
  EXPECT_EQ("other", kwtest::ReadTextFile(kit.cacheRoot + "/KWAppliance/Win/same.msu"));
}

// A local copy behind a link is judged by what the link points to while it
// stays inside the cache; one leading out of the cache is refused with its
// line and fetched, however its bytes compare.
TEST(ApplianceCheck, ALocalCopyBehindALinkLeadingOutOfTheCacheIsFetched) {
  ApplianceKit kit;
  ASSERT_TRUE(kwtest::WriteTextFile(kit.host.Sub("outside/out.rpm"), "same"));
  kit.Local("KWAppliance/Unix/real.rpm", "same");
  const std::string unix = kit.cacheRoot + "/KWAppliance/Unix/";
  ASSERT_EQ(0, ::symlink("real.rpm", (unix + "inside.rpm").c_str()));
  ASSERT_EQ(0, ::symlink(kit.host.Sub("outside/out.rpm").c_str(), (unix + "out.rpm").c_str()));
  tKWApplainceFilesInfo files;
  tRetrievalEntry& entry = files.osFiles[kUnixApplianceOSName];
  entry.m_retrievedFiles = {Patch("KWAppliance/Unix/inside.rpm", WinChecksum("same")),
                            Patch("KWAppliance/Unix/out.rpm", WinChecksum("same"))};
  ap::tApplianceJob job = kit.Job();
  ASSERT_EQ(0, ap::calculatePendingUnixOSPatchFiles(job, files));
  std::vector<std::string> pending;
  for (const auto& f : entry.m_pendingFiles) pending.push_back(f.getRelativePath());
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Unix/out.rpm"}), pending);
  EXPECT_EQ(0, entry.m_status);
  EXPECT_EQ(1, patchtest::CountLogLines("Refusing link [" + unix + "out.rpm] to"));
  EXPECT_EQ(1, patchtest::CountLogLines(
                   "Cannot calculate the checksum for [KWAppliance/Unix/out.rpm], adding it to "
                   "the download list"));
}

// The list's pending files below a root its caller names by path: a copy
// that differs or is missing is pending, one that matches is not; below a
// root that is not there every file is missing.
TEST(ApplianceCheck, PendingFilesBelowARootNamedByPath) {
  ApplianceKit kit;
  kit.Local("KWAppliance/Win/same.msu", "same");
  kit.Local("KWAppliance/Win/changed.msu", "old");
  tApplianceFilesMap complete;
  complete[kWindowsSide].osFiles["Win2019"].m_pendingFiles = {
      Patch("KWAppliance/Win/same.msu", WinChecksum("same")),
      Patch("KWAppliance/Win/changed.msu", WinChecksum("new")),
      Patch("KWAppliance/Win/missing.msu", WinChecksum("missing"))};
  for (const bool there : {true, false}) {
    SCOPED_TRACE(there ? "root there" : "root missing");
    EvDebug log(nullptr);
    tApplianceFilesMap pending;
    ap::generatePatchList(complete, pending, there ? kit.cacheRoot : kit.host.Sub("none"), log);
    std::vector<std::string> expected = {"KWAppliance/Win/changed.msu",
                                         "KWAppliance/Win/missing.msu"};
    if (!there) expected.insert(expected.begin(), "KWAppliance/Win/same.msu");
    EXPECT_EQ(expected, Pending(pending, kWindowsSide, "Win2019"));
  }
}

// No Windows configuration on the download center: nothing is listed and no
// local file is deleted. No appliance clients at all: every local Windows
// appliance file is stale. The UNIX side is stored whenever the request named
// a UNIX appliance OS, even with nothing pending; caller type 2 puts the files
// below KWMedia/11.0.0.
TEST(ApplianceCheck, MissingConfigurationNoClientsAndTheUnixSide) {
  ApplianceKit kit;
  kit.Serve();
  kit.Local("KWMedia/11.0.0/KWAppliance/Win/old.msu", "old");
  kit.Local("KWMedia/11.0.0/KWAppliance/Unix/rhel/a.rpm", "a");
  ap::tApplianceJob job = kit.Job(2);
  auto unixFiles = [](tKWApplainceFilesInfo& files) {
    files.osFiles[kUnixApplianceOSName].m_retrievedFiles.push_back(
        Patch("KWAppliance/Unix/rhel/a.rpm", WinChecksum("a")));
    return 0;
  };
  tApplianceFilesMap appliance;
  std::string configFile = "unchanged";
  ASSERT_EQ(0, ap::calculatePendingApplianceFiles(job, appliance, unixFiles, kit.data, configFile));
  EXPECT_EQ("unchanged", configFile);
  ASSERT_EQ(1u, appliance.size());
  EXPECT_TRUE(appliance.count(kUnixSide));
  EXPECT_TRUE(Pending(appliance, kUnixSide, kUnixApplianceOSName).empty());
  EXPECT_TRUE(kit.LocalExists("KWMedia/11.0.0/KWAppliance/Win/old.msu"));

  kit.Center("KWAppliance/KWApplianceConfig_Windows.xml", WindowsConfig({}));
  ASSERT_EQ(0, ap::calculatePendingApplianceFiles(job, appliance, unixFiles, kit.data, configFile));
  EXPECT_EQ(kit.cacheRoot + "/KWMedia/11.0.0/KWAppliance/KWApplianceConfig_Windows.xml",
            configFile);
  EXPECT_FALSE(kit.LocalExists("KWMedia/11.0.0/KWAppliance/Win/old.msu"));
  EXPECT_TRUE(kit.LocalExists("KWMedia/11.0.0/KWAppliance/Unix/rhel/a.rpm"));
  EXPECT_EQ(1u, appliance.size());
}

// The UNIX files of the request: a matching file (checksum in hexadecimal)
// stays; missing, changed, unreadable and unparseable ones are pending;
// absolute, ".." and NUL names, and a name through a link of the cache that
// leads out of it, are refused and fail the OS.
TEST(ApplianceCheck, UnixFilesOfTheRequest) {
  ApplianceKit kit;
  kit.Local("KWAppliance/Unix/current.rpm", "current");
  kit.Local("KWAppliance/Unix/changed.rpm", "old");
  kit.Local("KWAppliance/Unix/empty.rpm", "");
  ASSERT_TRUE(patchtest::MakeDirs(kit.cacheRoot + "/KWAppliance/Unix/unreadable.rpm"));
  char hex[32];
  snprintf(hex, sizeof(hex), "0x%x", Crc("current"));
  tKWApplainceFilesInfo files;
  tRetrievalEntry& entry = files.osFiles[kUnixApplianceOSName];
  entry.m_retrievedFiles = {Patch("KWAppliance/Unix/current.rpm", hex),
                            Patch("KWAppliance\\Unix\\changed.rpm", WinChecksum("new")),
                            Patch("KWAppliance/Unix/missing.rpm", "1"),
                            Patch("KWAppliance/Unix/unreadable.rpm", "0"),
                            Patch("KWAppliance/Unix/empty.rpm", "zz")};
  ap::tApplianceJob job = kit.Job();
  ASSERT_EQ(0, ap::calculatePendingUnixOSPatchFiles(job, files));
  std::vector<std::string> pending;
  for (const auto& f : entry.m_pendingFiles) pending.push_back(f.getRelativePath());
  EXPECT_EQ(
      (std::vector<std::string>{"KWAppliance\\Unix\\changed.rpm", "KWAppliance/Unix/missing.rpm",
                                "KWAppliance/Unix/unreadable.rpm", "KWAppliance/Unix/empty.rpm"}),
      pending);
  EXPECT_EQ(0, entry.m_status);

  // A link of the cache that leads out of it.
  ASSERT_TRUE(kwtest::WriteTextFile(kit.host.Sub("outside/x.rpm"), "x"));
  ASSERT_EQ(
      0, ::symlink(kit.host.Sub("outside").c_str(), (kit.cacheRoot + "/KWAppliance/out").c_str()));
  for (const std::string& bad :
       {std::string("../outside.rpm"), kit.host.Sub("outside.rpm"),
        std::string("KWAppliance/a\0/../../../outside.rpm", 34),
        std::string("KWAppliance\\..\\..\\outside.rpm"), std::string("KWAppliance/out/x.rpm")}) {
    tKWApplainceFilesInfo refused;
    refused.osFiles[kUnixApplianceOSName].m_retrievedFiles = {Patch(bad, "1")};
    ASSERT_EQ(0, ap::calculatePendingUnixOSPatchFiles(job, refused));
    EXPECT_TRUE(refused.osFiles[kUnixApplianceOSName].m_pendingFiles.empty());
    EXPECT_EQ(static_cast<int>(0x80000008), refused.osFiles[kUnixApplianceOSName].m_status);
  }
}

// A fetched appliance file must leave four times its size free: 1,000 KB
// with 3,999 KB free is deleted and ends the phase, with 4,000 KB it stays.
// The guard weighs the file that arrived where it was written, and measures
// the room left there, in the cache the job holds: with the cache renamed
// away once held and nothing at its name (the platform's own measure, the
// disk's figure set), the same holds in the held cache.
TEST(ApplianceGet, SpaceGuardBoundary) {
  for (bool renamed : {false, true}) {
    for (unsigned long freeKB : {3999ul, 4000ul}) {
      SCOPED_TRACE(std::to_string(freeKB) + (renamed ? ", cache renamed away once held" : ""));
      ApplianceKit kit;
      const std::string big(1000 * 1024, 'b');
      kit.Center("KWAppliance/Unix/big.rpm", big);
      kit.Serve();
      ap::tApplianceJob job = kit.Job();
      std::string asked;
      std::string held = kit.cacheRoot;
      if (renamed) {
        held = kit.host.Sub("moved");
        ASSERT_EQ(0, ::rename(kit.cacheRoot.c_str(), held.c_str())) << std::strerror(errno);
        kwfreespace::SetOverrideKB(static_cast<int64_t>(freeKB));
      } else {
        job.freeSpace = [&](const kwfolder::Folder&, const std::string& path,
                            unsigned long& value) {
          asked = path;
          value = freeKB;
          return 0;
        };
      }
      tApplianceFilesMap appliance;
      appliance[kUnixSide].osFiles[kUnixApplianceOSName].m_pendingFiles = {
          Patch("KWAppliance/Unix/big.rpm", WinChecksum(big))};
      const int rc = ap::getOSAppliancePatches(job, appliance);
      kwfreespace::SetOverrideKB(-1);
      if (renamed) {
        EXPECT_FALSE(kwtest::PathExists(kit.cacheRoot));
      } else {
        EXPECT_EQ(kit.cacheRoot, asked);
      }
      if (freeKB < 4000) {
        EXPECT_EQ(static_cast<int>(0x8000001D), rc);
        EXPECT_FALSE(kwtest::PathExists(held + "/KWAppliance/Unix/big.rpm"));
        ASSERT_EQ(1u, kit.failed.count(kUnixApplianceOSName));
        EXPECT_EQ(static_cast<int>(0x8000001D), kit.failed[kUnixApplianceOSName].m_status);
        tErrorDetailsQueue details;
        EXPECT_EQ(0x44000012, kit.events.Recorded(&details));
        ASSERT_EQ(3u, details.size());
        EXPECT_EQ(kit.cacheRoot + "/KWAppliance/Unix/big.rpm", details.front().textValue);
        details.pop();
        EXPECT_EQ(4000, details.front().int64Value);
        details.pop();
        EXPECT_EQ(3999, details.front().int64Value);
        EXPECT_EQ(0, kit.filesFetched);
      } else {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(big, kwtest::ReadTextFile(held + "/KWAppliance/Unix/big.rpm"));
        EXPECT_TRUE(kit.failed.empty());
        EXPECT_EQ(1, kit.filesFetched);
        EXPECT_EQ(big.size(), kit.bytesFetched);
        EXPECT_EQ(1u, appliance[kUnixSide].osFiles[kUnixApplianceOSName].m_retrievedFiles.size());
      }
    }
  }
}

// A file the download center does not have fails its OS (recorded once) and
// sets the fetch event; a later file that arrives makes the result 0. A quit
// request before the first file fetches nothing.
TEST(ApplianceGet, FailedFilesAndQuit) {
  ApplianceKit kit;
  kit.Center("KWAppliance/Unix/ok.rpm", "ok");
  kit.Serve();
  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap appliance;
  appliance[kUnixSide].osFiles[kUnixApplianceOSName].m_pendingFiles = {
      Patch("KWAppliance/Unix/gone1.rpm", "1"), Patch("KWAppliance/Unix/gone2.rpm", "1"),
      Patch("KWAppliance/Unix/ok.rpm", WinChecksum("ok"))};
  EXPECT_EQ(0, ap::getOSAppliancePatches(job, appliance));
  ASSERT_EQ(1u, kit.failed.size());
  EXPECT_EQ(static_cast<int>(0x8C210194), kit.failed[kUnixApplianceOSName].m_status);
  EXPECT_NE(0, appliance[kUnixSide].osFiles[kUnixApplianceOSName].m_status);
  EXPECT_EQ(0x44000046, kit.ErrorId());
  EXPECT_EQ("ok", kit.LocalText("KWAppliance/Unix/ok.rpm"));
  EXPECT_EQ(1, kit.filesFetched);

  ApplianceKit quitKit;
  quitKit.Center("KWAppliance/Unix/ok.rpm", "ok");
  quitKit.Serve();
  ap::tApplianceJob quitJob = quitKit.Job();
  quitKit.jobObject.quit = true;
  tApplianceFilesMap one;
  one[kUnixSide].osFiles[kUnixApplianceOSName].m_pendingFiles = {
      Patch("KWAppliance/Unix/ok.rpm", "1")};
  EXPECT_EQ(static_cast<int>(0x8000001A), ap::getOSAppliancePatches(quitJob, one));
  EXPECT_EQ(0x44000061, quitKit.ErrorId());
  EXPECT_EQ(0, quitKit.AllRequests());
  EXPECT_FALSE(quitKit.LocalExists("KWAppliance/Unix/ok.rpm"));
}

// A download center that serves other bytes than its configuration
// publishes: the tampered file is removed wherever it landed, its OS fails
// with the fetch event, and the sound file beside it is kept and counted.
// A file published in the complement form is as good as one in the standard
// form.
TEST(ApplianceGet, TamperedFileFailsItsOSAndLeavesTheCache) {
  ApplianceKit kit;
  kit.Serve();
  kit.Center("KWAppliance/Win/tampered.msu", "bytes someone changed");
  kit.Center("KWAppliance/Win/good.msu", "good");
  kit.Center("KWAppliance/Win/other.msu", "other form");
  kit.Center(
      "KWAppliance/KWApplianceConfig_Windows.xml",
      WindowsConfig({{"Windows",
                      {{"Win2019",
                        {{Patch("Win/tampered.msu", WinChecksum("published bytes")),
                          Patch("Win/good.msu", WinChecksum("good"))}}},
                       {"Win2022", {{Patch("Win/other.msu", UnixChecksum("other form"))}}}}}}));
  kit.data.windowsNames = {"Win2019", "Win2022"};
  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap appliance;
  std::string configFile;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, appliance, kit.data, configFile));
  ASSERT_EQ(2u, Pending(appliance, kWindowsSide, "Win2019").size());

  ap::getOSAppliancePatches(job, appliance);
  ASSERT_EQ(1u, kit.failed.size());
  ASSERT_EQ(1u, kit.failed.count("Win2019"));
  EXPECT_NE(0, kit.failed["Win2019"].m_status);
  EXPECT_NE(0, appliance[kWindowsSide].osFiles["Win2019"].m_status);
  EXPECT_EQ(0, appliance[kWindowsSide].osFiles["Win2022"].m_status);
  EXPECT_EQ(0x44000046, kit.ErrorId());
  for (const std::string& path : kwtest::FilesBelow(kit.cacheRoot))
    EXPECT_EQ(std::string::npos, path.find("tampered")) << path;
  EXPECT_EQ("good", kit.LocalText("KWAppliance/Win/good.msu"));
  EXPECT_EQ("other form", kit.LocalText("KWAppliance/Win/other.msu"));
  EXPECT_EQ(2, kit.filesFetched);
  EXPECT_EQ(std::string("good").size() + std::string("other form").size(), kit.bytesFetched);
  std::vector<std::string> retrieved;
  for (const auto& f : appliance[kWindowsSide].osFiles["Win2019"].m_retrievedFiles)
    retrieved.push_back(f.getRelativePath());
  EXPECT_EQ((std::vector<std::string>{"KWAppliance/Win/good.msu"}), retrieved);
}

// A damaged download never replaces the file already in the cache: the
// older copy of a file the download center has since republished stays byte
// for byte when the new bytes arrive damaged, and its OS fails as for any
// tampered file.
TEST(ApplianceGet, DamagedFileLeavesTheOlderCopyAsItWas) {
  ApplianceKit kit;
  kit.Serve();
  kit.Local("KWAppliance/Win/fix.msu", "older release of the fix");
  kit.Center("KWAppliance/Win/fix.msu", "newer release of thE fix");
  kit.Center(
      "KWAppliance/KWApplianceConfig_Windows.xml",
      WindowsConfig(
          {{"Windows",
            {{"Win2019", {{Patch("Win/fix.msu", WinChecksum("newer release of the fix"))}}}}}}));
  kit.data.windowsNames = {"Win2019"};
  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap appliance;
  std::string configFile;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, appliance, kit.data, configFile));
  ASSERT_EQ(1u, Pending(appliance, kWindowsSide, "Win2019").size());

  ap::getOSAppliancePatches(job, appliance);
  ASSERT_EQ(1u, kit.failed.count("Win2019"));
  EXPECT_NE(0, appliance[kWindowsSide].osFiles["Win2019"].m_status);
  EXPECT_EQ(0x44000046, kit.ErrorId());
  EXPECT_EQ("older release of the fix", kit.LocalText("KWAppliance/Win/fix.msu"));
  EXPECT_EQ(0, kit.filesFetched);
  EXPECT_EQ(std::set<std::string>{"fix.msu"},
            kwtest::FolderNames(kit.cacheRoot + "/KWAppliance/Win"));
}

// Names that leave the appliance root reach the get phase only by mistake:
// they are refused there too, nothing is asked of the download center and
// nothing outside the cache is written.
TEST(ApplianceGet, PathsLeavingTheCacheAreRefused) {
  ApplianceKit kit;
  kit.Serve();
  const std::string sentinel = kit.host.Sub("sentinel.rpm");
  ASSERT_TRUE(kwtest::WriteTextFile(sentinel, "keep"));
  kit.Center("sentinel.rpm", "overwritten");
  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap appliance;
  appliance[kUnixSide].osFiles[kUnixApplianceOSName].m_pendingFiles = {
      Patch("../sentinel.rpm", "1"), Patch(sentinel, "1"),
      Patch(std::string("a\0/../../sentinel.rpm", 21), "1"), Patch("..\\sentinel.rpm", "1")};
  ap::getOSAppliancePatches(job, appliance);
  EXPECT_EQ(static_cast<int>(0x80000008), kit.failed[kUnixApplianceOSName].m_status);
  EXPECT_EQ(0, kit.AllRequests());
  EXPECT_EQ("keep", kwtest::ReadTextFile(sentinel));
  EXPECT_EQ(0, kit.filesFetched);

  // The Windows configuration's ".." entry: refused in the check, the OS failed.
  kit.Center("KWAppliance/KWApplianceConfig_Windows.xml",
             WindowsConfig({{"Windows", {{"Win2019", {{Patch("../../sentinel.rpm", "1")}}}}}}));
  kit.data.windowsNames = {"Win2019"};
  tApplianceFilesMap windows;
  std::string configFile;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, windows, kit.data, configFile));
  EXPECT_TRUE(Pending(windows, kWindowsSide, "Win2019").empty());
  EXPECT_EQ(static_cast<int>(0x80000008), windows[kWindowsSide].osFiles["Win2019"].m_status);
  kit.failed.clear();
  EXPECT_EQ(0, ap::getOSAppliancePatches(job, windows));
  EXPECT_EQ(1u, kit.failed.count("Win2019"));
  EXPECT_EQ(0, kit.Requests("/sentinel.rpm"));
  EXPECT_EQ("keep", kwtest::ReadTextFile(sentinel));
}

// A Windows configuration entry whose path goes through a link of the cache
// that leads out of it is refused in the check, even when what lies behind
// the link has the published checksum: the OS fails and the refusal is said.
TEST(ApplianceConfig, AWindowsEntryThroughALinkOutOfTheCacheIsRefused) {
  ApplianceKit kit;
  kit.Serve();
  const std::string outside = kit.host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/fix.msu", "the fix"));
  patchtest::MakeDirs(kit.cacheRoot + "/KWAppliance");
  ASSERT_EQ(0, ::symlink(outside.c_str(), (kit.cacheRoot + "/KWAppliance/out").c_str()));
  kit.Center("KWAppliance/KWApplianceConfig_Windows.xml",
             WindowsConfig(
                 {{"Windows", {{"Win2019", {{Patch("out/fix.msu", WinChecksum("the fix"))}}}}}}));
  kit.data.windowsNames = {"Win2019"};
  ap::tApplianceJob job = kit.Job();
  tApplianceFilesMap windows;
  std::string configFile;
  ASSERT_EQ(0, ap::calculatePendingWindowsOSPatchFiles(job, windows, kit.data, configFile));
  EXPECT_TRUE(Pending(windows, kWindowsSide, "Win2019").empty());
  EXPECT_EQ(static_cast<int>(0x80000008), windows[kWindowsSide].osFiles["Win2019"].m_status);
  const std::string refused =
      "Refusing appliance file [KWAppliance/out/fix.msu] of [Win2019]: "
      "link [" +
      kit.cacheRoot + "/KWAppliance/out] points out of [" + kit.cacheRoot + "]";
  EXPECT_EQ(1, patchtest::CountLogLines(refused));
  EXPECT_EQ("the fix", kwtest::ReadTextFile(outside + "/fix.msu"));
}

// The UNIX configuration of the candidate's feature release and the
// repository-data files.
TEST(ApplianceConfig, UnixConfigurationAndRepodata) {
  ApplianceKit kit;
  kit.Center("KWAppliance/KWApplianceConfig_Unix.xml", "<old/>");
  kit.Center("KWAppliance/PlatformInfo_Unix.xml", "<new/>");
  kit.Center("KWAppliance/Unix/repo/a.xml", "a");
  kit.Center("KWAppliance/Unix/repo/b.xml", "b");
  kit.Serve();
  ap::tApplianceJob job = kit.Job(2);
  bool newLayout = true;
  job.candidate.Set(VF_SP_MAJOR, 22);
  ASSERT_EQ(0, ap::DownloadUnixApplianceConfigFiles(job, newLayout));
  EXPECT_FALSE(newLayout);
  EXPECT_EQ("<old/>", kit.LocalText("KWAppliance/KWApplianceConfig_Unix.xml"));
  EXPECT_FALSE(kit.LocalExists("KWAppliance/PlatformInfo_Unix.xml"));
  job.candidate.Set(VF_SP_MAJOR, 23);
  ASSERT_EQ(0, ap::DownloadUnixApplianceConfigFiles(job, newLayout));
  EXPECT_TRUE(newLayout);
  EXPECT_EQ("<new/>", kit.LocalText("KWAppliance/PlatformInfo_Unix.xml"));

  EXPECT_EQ(0, ap::downloadAllRepodataFiles(job, {}));
  ASSERT_EQ(0, ap::downloadAllRepodataFiles(
                   job, {"KWAppliance/Unix/repo/a.xml", "KWAppliance\\Unix\\repo\\b.xml"}));
  EXPECT_EQ("a", kit.LocalText("KWAppliance/Unix/repo/a.xml"));
  EXPECT_EQ("b", kit.LocalText("KWAppliance/Unix/repo/b.xml"));
  EXPECT_EQ(0, kit.ErrorId());
  // The first failure ends the list: "z" is never asked for.
  EXPECT_NE(0, ap::downloadAllRepodataFiles(
                   job, {"KWAppliance/Unix/repo/gone.xml", "KWAppliance/Unix/repo/z.xml"}));
  EXPECT_EQ(0x44000046, kit.ErrorId());
  EXPECT_EQ(0, kit.Requests("/KWAppliance/Unix/repo/z.xml"));
  EXPECT_EQ(static_cast<int>(0x80000008), ap::downloadAllRepodataFiles(job, {"../repo.xml"}));
  // No UNIX configuration of that name: the fetch event, the fetch's status.
  kwtest::RemoveTree(kit.dcRoot + "/KWAppliance/PlatformInfo_Unix.xml");
  EXPECT_NE(0, ap::DownloadUnixPlatformInfoConfigFile(job));
}
