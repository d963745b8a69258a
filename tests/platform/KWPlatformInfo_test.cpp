// The registry on a fresh host root: values that round-trip, missing values,
// key paths (those that would leave the registry refused), sub-keys and
// deletion, defaults and host information, host-name demangling, writers in
// two processes or cut off half-way, and the numeric settings read checked
// against their ranges.
#include "platform/KWPlatformInfo.h"

#include <signal.h>
#include <sys/resource.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::TempHostRoot;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { KWPI_Focus::setFocus("Instance001"); }
  void TearDown() override { KWPI_Focus::setFocus("Instance001"); }
  TempHostRoot host;
};

TEST_F(RegistryTest, TextsAndNumbersRoundTrip) {
  KWPlatformInfo info;
  EXPECT_EQ(info.setString("UpdateFlags", "sOSCInstallPackages", "12,13,"), 1);
  EXPECT_EQ(
      info.setString("RolesManager", "sRolesProgressMessage", std::string("line1\nline2 \\ end")),
      1);
  EXPECT_EQ(info.setNumber("RolesManager", "nRolesProgressStatus", 0x44000156ULL), 1);
  EXPECT_EQ(info.setRegInt("RolesManager", "sRolesProgressPercentage", -1), 1);
  EXPECT_EQ(info.setLongLong("Holdwright", "nSWCacheLastSyncTime", 18446744073709551615ULL), 1);

  KWPlatformInfo reader;  // a second object sees the writes at once
  std::string s;
  EXPECT_EQ(reader.getString("UpdateFlags", "sOSCInstallPackages", &s), 1);
  EXPECT_EQ(s, "12,13,");
  EXPECT_EQ(reader.getString("RolesManager", "sRolesProgressMessage", s), 1);
  EXPECT_EQ(s, "line1\nline2 \\ end");
  unsigned long long n = 0;
  EXPECT_EQ(reader.getNumber("RolesManager", "nRolesProgressStatus", &n), 1);
  EXPECT_EQ(n, 0x44000156ULL);
  EXPECT_EQ(reader.getNumber("RolesManager", "sRolesProgressPercentage", &n), 1);
  EXPECT_EQ(n, 0xFFFFFFFFFFFFFFFFULL);  // widened with its sign
  int i = 0;
  EXPECT_EQ(reader.getRegInt("RolesManager", "sRolesProgressPercentage", &i), 1);
  EXPECT_EQ(i, -1);
  unsigned int u = 7;
  EXPECT_EQ(reader.getNumber("Holdwright", "nSWCacheLastSyncTime", &u), 1);
  EXPECT_EQ(u, 0xFFFFFFFFu);  // low 32 bits

  // A text that is a whole number reads as a number; others do not, and the output is untouched.
  EXPECT_EQ(info.setString("UpdateFlags", "nExpireUpdates", "60"), 1);
  EXPECT_EQ(reader.getNumber("UpdateFlags", "nExpireUpdates", &n), 1);
  EXPECT_EQ(n, 60u);
  n = 5;
  EXPECT_EQ(reader.getNumber("UpdateFlags", "sOSCInstallPackages", &n), 0);
  EXPECT_EQ(n, 5u);
  // A number reads as its decimal text.
  EXPECT_EQ(reader.getString("RolesManager", "nRolesProgressStatus", &s), 1);
  EXPECT_EQ(s, std::to_string(0x44000156));
}

TEST_F(RegistryTest, MissingValuesFailAndLeaveTheOutputAlone) {
  KWPlatformInfo info;
  std::string s = "keep";
  EXPECT_EQ(info.getString("UpdateFlags", "bNeedUpdate", &s), 0);
  EXPECT_EQ(s, "keep");
  unsigned long long n = 9;
  EXPECT_EQ(info.getNumber("UpdateFlags", "bNeedUpdate", &n), 0);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(info.deleteField("UpdateFlags", "bNeedUpdate"), 0);
}

TEST_F(RegistryTest, BufferReadsAreCutAndTerminated) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("Base", "sLong", std::string(100, 'x')), 1);
  char small[8];
  EXPECT_EQ(info.getString("Base", "sLong", small, sizeof(small)), 1);
  EXPECT_EQ(std::string(small), "xxxxxxx");
  char big[1024];
  EXPECT_EQ(info.getString("Base", "sLong", big), 1);
  EXPECT_EQ(std::string(big).size(), 100u);
  // setString with a size keeps at most size - 1 bytes.
  ASSERT_EQ(info.setString("RolesManager", "sMsg", "abcdef", 4), 1);
  std::string s;
  ASSERT_EQ(info.getString("RolesManager", "sMsg", &s), 1);
  EXPECT_EQ(s, "abc");
}

TEST_F(RegistryTest, KeyPathsMapToOneTree) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("Installer/Subsystems/1301", "sPKGINFO", "MA"), 1);
  std::string s;
  // The same key through "\" separators, a trailing separator and doubled separators.
  EXPECT_EQ(info.getString("Installer\\Subsystems\\1301", "sPKGINFO", &s), 1);
  EXPECT_EQ(info.getString("Installer//Subsystems/1301/", "sPKGINFO", &s), 1);
  // Absolute paths name a key of an instance.
  ASSERT_EQ(info.setString("", "sPhysicalNodeName", "node7"), 1);
  EXPECT_EQ(info.getRegStringFromAbsPath("SOFTWARE\\Brannock_Systems\\Vespera\\Instance001",
                                         "sPhysicalNodeName", &s),
            1);
  EXPECT_EQ(s, "node7");
  EXPECT_EQ(info.getString(
                "software\\brannock_systems\\vespera\\Instance001\\Installer\\Subsystems\\1301",
                "sPKGINFO", &s),
            1);
  EXPECT_EQ(s, "MA");
  EXPECT_EQ(kwregistry::KeyFolder("Instance001", "Installer/Subsystems/1301"),
            kwhost::Path("registry/Instance001/Installer/Subsystems/1301"));
  // Another instance is another tree.
  KWPlatformInfo other("Instance002");
  EXPECT_EQ(other.getString("Installer/Subsystems/1301", "sPKGINFO", &s), 0);
  EXPECT_EQ(info.getRegStringFromAbsPath("SOFTWARE\\Brannock_Systems\\Vespera\\Instance002",
                                         "sPhysicalNodeName", &s),
            0);
}

TEST_F(RegistryTest, KeyPathsThatLeaveTheRegistryAreRefused) {
  KWPlatformInfo info;
  const char* refused[] = {"..",
                           "../../etc",
                           "UpdateFlags/../../x",
                           ".hidden",
                           "a/./b",
                           "SOFTWARE\\Other\\Vespera\\Instance001",
                           "SOFTWARE\\Brannock_Systems\\Vespera\\..",
                           "HKEY_LOCAL_MACHINE\\x",
                           "a/b\x01"};
  for (const char* key : refused) {
    EXPECT_EQ(info.setString(key, "sX", "v"), 0) << key;
    std::string s;
    EXPECT_EQ(info.getString(key, "sX", &s), 0) << key;
  }
  EXPECT_EQ(info.setString("UpdateFlags", "bad=name", "v"), 0);
  EXPECT_EQ(info.setString("UpdateFlags", "bad\nname", "v"), 0);
  EXPECT_EQ(info.setString("UpdateFlags", "", "v"), 0);
  KWPlatformInfo bad("../x");
  EXPECT_EQ(bad.setString("UpdateFlags", "sX", "v"), 0);
  EXPECT_FALSE(KWPI_Focus::setFocus("../x"));
  EXPECT_EQ(KWPI_Focus::getFocus(), "Instance001");
}

TEST_F(RegistryTest, SubKeysValuesAndDeletion) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("Installer/Subsystems/1301", "sPKGINFO", "MA"), 1);
  ASSERT_EQ(info.setString("Installer/Subsystems/1002", "sPKGINFO", "FS"), 1);
  ASSERT_EQ(info.setString("Installer/Subsystems/55", "Pkgname", "no info"), 1);
  ASSERT_EQ(info.setString("Installer/Subsystems/abc", "sPKGINFO", "x"), 1);
  std::vector<std::string> keys;
  ASSERT_EQ(info.getSubKeys("Installer/Subsystems/", keys), 1);
  EXPECT_EQ(keys, (std::vector<std::string>{"1002", "1301", "55", "abc"}));
  EXPECT_EQ(info.getSubKeys("Nothing/Here", keys), 0);
  std::vector<int> ids;
  ASSERT_EQ(info.GetListOfInstalledPackages(ids), 1);
  EXPECT_EQ(ids, (std::vector<int>{1002, 1301}));

  ASSERT_EQ(info.setString("UpdateBinTran", "sA", "1"), 1);
  ASSERT_EQ(info.setNumber("UpdateBinTran", "nB", 2), 1);
  std::map<std::string, std::string> values;
  ASSERT_EQ(info.getRegValues("UpdateBinTran", values), 1);
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"nB", "2"}, {"sA", "1"}}));
  EXPECT_EQ(info.getRegValues("NoSuchKey", values), 0);

  EXPECT_EQ(info.deleteField("UpdateBinTran", "sA"), 1);
  EXPECT_EQ(info.deleteField("UpdateBinTran", "sA"), 0);
  ASSERT_EQ(info.getRegValues("UpdateBinTran", values), 1);
  EXPECT_EQ(values.size(), 1u);

  KwRegKey key(true);
  EXPECT_NE(key.open("V11/Updates", true), 0);  // read-only open of a missing key
  ASSERT_EQ(key.open("V11/Updates", false), 0);
  ASSERT_EQ(info.setString("V11/Updates", "sUP_internal", "x"), 1);
  ASSERT_EQ(info.setString("V11/Updates", "sUP_12", "Installed"), 1);
  std::vector<std::string> names;
  ASSERT_EQ(key.getValueNames(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"sUP_12", "sUP_internal"}));
  std::string v;
  ASSERT_EQ(key.getValue("sUP_12", v), 0);
  EXPECT_EQ(v, "Installed");
  EXPECT_NE(key.getValue("nope", v), 0);
}

// A key's folder (or the registry folder) below the host root replaced by a
// link to an outside folder shaped like a key: writes and new keys below it
// fail and the outside folder stays as it was.
TEST_F(RegistryTest, AKeyFolderReplacedByALinkLeadsNoChangeOutside) {
  kwtest::TempFolder outside("kw-registry-outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("Subsystems/1301/.values"), "sPKGINFO=MA\n"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("keep"), "keep"));
  auto filesOutside = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside.Path()))
      files[e.path().string()] =
          e.is_directory() ? "<folder>" : kwtest::ReadTextFile(e.path().string());
    return files;
  };
  const std::map<std::string, std::string> kept = filesOutside();
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("Installer/Subsystems/1002", "sPKGINFO", "FS"), 1);
  const std::string registry = kwhost::Path("registry");
  struct Case {
    const char* what;
    std::string replaced;  // the folder a link takes the place of
    std::function<int()> call;
  };
  const Case cases[] = {
      {"a value written", registry + "/Instance001/Installer",
       [&] { return info.setString("Installer/Subsystems/1301", "sX", "v"); }},
      {"a key made", registry + "/Instance001/Installer",
       [&] { return info.setString("Installer/New", "sX", "v"); }},
      {"the registry's lock", registry, [&] { return info.setString("Other", "sX", "v"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::rename(c.replaced.c_str(), (c.replaced + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Path().c_str(), c.replaced.c_str()), 0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(filesOutside(), kept);
    ASSERT_EQ(::unlink(c.replaced.c_str()), 0);
    ASSERT_EQ(::rename((c.replaced + ".real").c_str(), c.replaced.c_str()), 0);
  }
  std::string s;
  EXPECT_EQ(info.getString("Installer/Subsystems/1002", "sPKGINFO", &s), 1);
  EXPECT_EQ(s, "FS");
}

TEST_F(RegistryTest, DefaultsAndHostInformation) {
  KWPlatformInfo info;
  std::string home;
  ASSERT_EQ(info.getString("Base", "dVESPERAHOME", &home), 1);
  EXPECT_EQ(home, kwhost::Path("install"));
  std::string dir;
  ASSERT_EQ(KWClient(2).getInstallDirectory(dir, 1, nullptr), 1);
  EXPECT_EQ(dir, kwhost::Path("install"));
  unsigned long long rel = 0;
  EXPECT_EQ(KWClient(2).getReleaseId(&rel, nullptr), 0);
  ASSERT_TRUE(kwregistry::SeedNumber("Base", "nReleaseId", 16));
  ASSERT_EQ(KWClient(2).getReleaseId(&rel, nullptr), 1);
  EXPECT_EQ(rel, 16u);

  // Not the Mainhost by default: no Mainhost name is known.
  EXPECT_EQ(info.getKWPlatformType() & 1, 0);
  char mh[1024] = {};
  EXPECT_EQ(info.findMainhostHostNameMangled(mh, sizeof(mh)), 0);
  ASSERT_TRUE(kwregistry::SeedPlatformType(1 | 4));
  EXPECT_EQ(info.getKWPlatformType() & 1, 1);
  ASSERT_TRUE(kwregistry::SeedString("Base", "sHostName", "mh.example.net"));
  ASSERT_TRUE(kwregistry::SeedString("Base", "sClientName", "mh"));
  ASSERT_EQ(info.findMainhostHostNameMangled(mh, sizeof(mh)), 1);
  EXPECT_STREQ(mh, "mh.example.net*mh");
  ASSERT_EQ(info.findMainhostHostName(mh, sizeof(mh)), 1);
  EXPECT_STREQ(mh, "mh.example.net");

  char host[1024] = {};
  ASSERT_EQ(info.getClientHostName(info.getPhysicalMachine(), host, 1023), 1);
  EXPECT_STREQ(host, "mh.example.net");
  EXPECT_EQ(info.getClientHostName("client9", host, sizeof(host)), 0);
  ASSERT_TRUE(kwregistry::SeedString("Clients/client9", "sHostName", "c9.example.net"));
  ASSERT_EQ(info.getClientHostName("client9", host, sizeof(host)), 1);
  EXPECT_STREQ(host, "c9.example.net");
  EXPECT_EQ(info.getClientHostName("../Base", host, sizeof(host)), 0);

  EXPECT_EQ(info.getClientNameFromHostName("mh.example.net"), "mh");
  EXPECT_EQ(info.getClientNameFromHostName("c9.example.net*client9"), "client9");

  EXPECT_EQ(info.isClusterGroupClientActive("mh"), 0);
  ASSERT_TRUE(kwregistry::SeedNumber("ClusterGroupClients/grp1", "nActive", 1));
  EXPECT_EQ(info.isClusterGroupClientActive("grp1"), 1);
  EXPECT_EQ(info.isClusterGroupClientActive("../grp1"), 0);
}

TEST(DemangleHostName, Forms) {
  struct Case {
    const char* mangled;
    const char* host;
    const char* client;
    int n1, n2, result;
  } cases[] = {
      {"host.net*client1", "host.net", "client1", 0, 0, 1},
      {"host.net*client1*3*4", "host.net", "client1", 3, 4, 1},
      {"plain", "plain", "plain", 0, 0, 1},
      {"", "", "", 0, 0, 0},
      {nullptr, "", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::string h = "x", cl = "y";
    int a = 9, b = 9;
    EXPECT_EQ(DemangleHostName(c.mangled, h, cl, a, b), c.result);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(cl, c.client);
    EXPECT_EQ(a, c.n1);
    EXPECT_EQ(b, c.n2);
  }
  EXPECT_EQ(MangleHostName("h", "c"), "h*c");
}

// Two processes write many values into one key at the same time; with the
// lock and the atomic replace, no write is lost and a reader never sees a
// half-written file.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  const int kCount = 60;
  auto writer = [&](const char* prefix) {
    KWPlatformInfo info;
    for (int i = 0; i < kCount; ++i) {
      std::string name = std::string(prefix) + std::to_string(i);
      if (info.setString("Shared", name.c_str(), std::string(200, prefix[1])) != 1) return 1;
    }
    return 0;
  };
  pid_t a = ::fork();
  ASSERT_GE(a, 0);
  if (a == 0) ::_exit(writer("sA"));
  pid_t b = ::fork();
  ASSERT_GE(b, 0);
  if (b == 0) ::_exit(writer("sB"));

  // Meanwhile this process reads (it takes no lock) until both have ended:
  // every value it sees is whole.
  KWPlatformInfo reader;
  bool torn = false;
  int sa = 0, sb = 0;
  bool aEnded = false, bEnded = false;
  while (!aEnded || !bEnded) {
    std::map<std::string, std::string> values;
    if (reader.getRegValues("Shared", values)) {
      for (const auto& kv : values)
        if (kv.second.size() != 200) torn = true;
    }
    if (!aEnded) aEnded = ::waitpid(a, &sa, WNOHANG) == a;
    if (!bEnded) bEnded = ::waitpid(b, &sb, WNOHANG) == b;
  }
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  EXPECT_FALSE(torn);
  std::map<std::string, std::string> values;
  ASSERT_EQ(reader.getRegValues("Shared", values), 1);
  EXPECT_EQ(values.size(), static_cast<size_t>(2 * kCount));
}

TEST_F(RegistryTest, AWriterCutOffHalfWayLeavesTheEarlierValuesWhole) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("Shared", "sFirst", std::string(300, 'a')), 1);
  ASSERT_EQ(info.setNumber("Shared", "nSecond", 42), 1);
  std::map<std::string, std::string> before;
  ASSERT_EQ(info.getRegValues("Shared", before), 1);

  // A child whose files may not grow past 4 KiB writes a value of 64 KiB:
  // its write fails part way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    KWPlatformInfo writer;
    ::_exit(writer.setString("Shared", "sBig", std::string(65536, 'b')) == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";

  std::map<std::string, std::string> after;
  ASSERT_EQ(info.getRegValues("Shared", after), 1);
  EXPECT_EQ(after, before);
}

TEST_F(RegistryTest, TheNextWriteRemovesTemporaryFilesOfWritersThatDied) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setNumber("Shared", "nValue", 1), 1);
  std::string folder = kwregistry::KeyFolder("Instance001", "Shared");
  ASSERT_FALSE(folder.empty());
  auto make = [&](const std::string& name, int ageSeconds) {
    std::string path = folder + "/" + name;
    ASSERT_TRUE(kwtest::WriteTextFile(path, "partial"));
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= ageSeconds;
    times[1] = times[0];
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  make(".kwtmp.dead01", 120);  // a writer that died two minutes ago
  make(".kwtmp.live01", 5);    // a writer that may still be at work
  make("kwtmp.other", 3600);   // not a temporary file of the writer
  make(".values.bak", 3600);
  ASSERT_EQ(info.setNumber("Shared", "nValue", 2), 1);
  auto exists = [&](const std::string& name) {
    struct stat st;
    return ::lstat((folder + "/" + name).c_str(), &st) == 0;
  };
  EXPECT_FALSE(exists(".kwtmp.dead01"));
  EXPECT_TRUE(exists(".kwtmp.live01"));
  EXPECT_TRUE(exists("kwtmp.other"));
  EXPECT_TRUE(exists(".values.bak"));
  unsigned long long value = 0;
  EXPECT_EQ(info.getNumber("Shared", "nValue", &value), 1);
  EXPECT_EQ(value, 2u);
}

// No value is written that would make a line longer than a value file's
// line may be (its escapes counted): the key keeps what it held. Lines
// longer than that, put there by other hands, are named by the check at the
// start by their first bytes, the last one of the file too.
TEST_F(RegistryTest, NoLineLongerThanTheBoundIsWrittenAndTheCheckAtTheStartNamesOne) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("Lines", "sKeep", "k"), 1);
  const std::string path = kwregistry::KeyFolder("Instance001", "Lines") + "/.values";
  const std::string before = kwtest::ReadTextFile(path);
  const size_t half = kwregistry::kMaxValueLineBytes / 2;
  EXPECT_EQ(info.setString("Lines", "sBig", std::string(half, '\\')), 0);
  EXPECT_EQ(kwtest::ReadTextFile(path), before);
  EXPECT_EQ(info.setString("Lines", "sBig", std::string(half - 8, '\\')), 1);

  const std::string folder = kwregistry::KeyFolder("Instance001", "LongLines") + "/.values";
  const std::string longText = "s sLong=" + std::string(kwregistry::kMaxValueLineBytes, 'x');
  ASSERT_TRUE(kwtest::WriteTextFile(folder, longText + "\nn nFine=1\n" + longText));
  EvDebug start;
  ASSERT_TRUE(start.initialize(nullptr, EvDebug::getLogId("ServiceStart"), 0, false, ""));
  EXPECT_EQ(kwsettings::CheckAll(start), 2);
  const std::string text = kwtest::ReadTextFile(host.Sub("log/ServiceStart.log"));
  for (int line : {1, 3}) {
    const std::string said = "Registry file [" + folder + "] line " + std::to_string(line) +
                             " is not understood and not read: [" + longText.substr(0, 64) + "...]";
    EXPECT_NE(text.find(said), std::string::npos) << said;
  }
}

// The numeric settings of README's settings table, with the default and the
// range each row states (kNone: the row states no upper bound).
const long long kNone = -1;
struct StatedSetting {
  const char* section;
  const char* name;
  long long defaultValue;
  long long lowest;
  long long highest;
};
const StatedSetting kStatedSettings[] = {
    {"CommServer", "nMaxSessionsPerPeer", 16, 1, 248},
    {"Archives", "nMaxExtractedMB", 16384, 1, kNone},
    {"EventManager", "nLogFileMaxKB", 10240, 1, 4194304},
    {"EventManager", "nDebugLevel", 1, 0, 1000},
    {"EventManager", "nMessageDumpMaxKB", 1024, 1, 4194304},
    {"UpdateFlags", "nThreadPoolSizeCheck", 5, 1, 64},
    {"UpdateFlags", "nThreadPoolSizeRCSync", 10, 1, 1024},
    {"UpdateFlags", "nSyncup10PlusUpdatesTimeOutInMin", 120, 1, 10080},
    {"UpdateFlags", "bUseOldRCSync", 0, 0, kNone},
    {"UpdateFlags", "nMaxClientCntForRemoteCache", 200, 1, kNone},
    {"UpdateFlags", "nRemClientConnectTimeOutInMin", 2, 1, 10080},
    {"UpdateFlags", "nDistributeConnectionTimeOutInMin", 20, 0, 10080},
    {"UpdateFlags", "nAnswerStallTimeOutInSec", 120, 1, 86400},
    {"UpdateFlags", "nMaxInventoryEntries", 256, 1, 1048576},
    {"UpdateFlags", "nInstallLockWaitTimeOutInMin", 60, 1, 10080},
    {"UpdateFlags", "nInstallUpdatesTimeOutInMin", 240, 1, 10080},
    {"UpdateFlags", "nUnixApplianceScriptTimeOutInMin", 60, 1, 1440},
    {"UpdateFlags", "nProgramRunTimeOutInMin", 120, 1, 10080},
    {"UpdateFlags", "nExpireUpdates", 60, 1, kNone},
    {"UpdateFlags", "nDownloadLowSpeedLimit", 20480, 0, kNone},
    {"UpdateFlags", "nDownloadLowSpeedTimeSec", 120, 1, 86400},
    {"UpdateFlags", "nAllowReducedUpdates", 0, 0, kNone},
    {"UpdateFlags", "nIgnoreSkipDownload", 0, 0, kNone},
    {"UpdateFlags", "useRsync", 0, 0, kNone},
    {"UpdateFlags", "bAllowPushAsRootUser", 0, 0, kNone},
    {"UpdateFlags", "nUseRetryForClientConnectivityCheck", 0, 0, kNone},
    {"Deployment", "sDebugSilentInstall", 0, 0, kNone},
    {"Installer", "nSILClient", 0, 0, kNone},
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The enumerator of a stated setting (a failure when the table lacks it).
bool SettingOf(const StatedSetting& s, kwsettings::Setting& id) {
  for (const kwsettings::NumberSetting& row : kwsettings::Table())
    if (std::string(row.section) == s.section && std::string(row.name) == s.name) {
      id = row.id;
      return true;
    }
  return false;
}

// Every numeric setting, stored as an operator or a writer of the registry
// may store it: a negative number, a text that is no number, a number below
// or above the range, one of any length. Each read gives the value in force:
// the default for what is not a number or lies below the range (read as a
// missing value), the upper bound for a whole number above it however many
// digits it has. The log of the reading thread gets one line naming the
// setting, the value as stored and the value used, however often the value
// is read.
TEST_F(RegistryTest, ANumericSettingOutOfItsRangeTakesItsDefaultOrBoundWithOneLine) {
  const std::string log = host.Sub("log/AutoInstall.log");
  std::set<std::string> stated;
  for (const StatedSetting& s : kStatedSettings) {
    stated.insert(std::string(s.section) + "/" + s.name);
    kwsettings::Setting id;
    ASSERT_TRUE(SettingOf(s, id)) << s.section << "/" << s.name;
    const long long highest = s.highest == kNone ? INT_MAX : s.highest;
    const std::string range = std::to_string(s.lowest) + " to " + std::to_string(highest);
    const std::string below = "], not a whole number from " + range + ": using ";
    const std::string above = "], above the range " + range + ": using ";
    struct Case {
      std::string stored;  // the line of the value in its .values file
      std::string said;    // "" for a value in range; else the line after "is [<value>"
      long long used;
    };
    const std::string toDefault = below + std::to_string(s.defaultValue);
    const std::string toBound = above + std::to_string(highest);
    std::vector<Case> cases = {
        {"n {}=-5", toDefault, s.defaultValue},
        {"n {}=-99999999999999999999", toDefault, s.defaultValue},
        {"n {}=abc", toDefault, s.defaultValue},
        {"s {}=12abc", toDefault, s.defaultValue},
        {"n {}=" + std::to_string(s.lowest), "", s.lowest},
        {"n {}=" + std::to_string(highest), "", highest},
        {"n {}=" + std::to_string(highest + 1), toBound, highest},
        {"n {}=5000000", s.highest != kNone && s.highest < 5000000 ? toBound : "",
         std::min<long long>(5000000, highest)},
        // From 2^63 to 2^64 - 1, and beyond 64 bits: above every range.
        {"n {}=9223372036854775808", toBound, highest},
        {"n {}=18446744073709551611", toBound, highest},
        {"n {}=99999999999999999999", toBound, highest},
    };
    if (s.lowest > 0)
      cases.push_back({"n {}=" + std::to_string(s.lowest - 1), toDefault, s.defaultValue});
    for (Case& c : cases) {
      const std::string line = c.stored.replace(2, 2, s.name);
      SCOPED_TRACE(std::string(s.section) + ": " + line);
      const std::string value = line.substr(line.find('=') + 1);
      const std::string folder = kwregistry::KeyFolder("Instance001", s.section);
      ASSERT_TRUE(kwtest::WriteTextFile(folder + "/.values", line + "\n"));
      const std::string said =
          std::string("Setting [") + s.section + "/" + s.name + "] is [" + value + c.said;
      const std::string any = std::string("Setting [") + s.section + "/" + s.name + "] is";
      const size_t before = CountOf(kwtest::ReadTextFile(log), said);
      const size_t beforeAny = CountOf(kwtest::ReadTextFile(log), any);
      // A value that gives way to the default reads as a missing one.
      const int fromRegistry = c.said == toDefault ? 0 : 1;
      KWPlatformInfo info;
      for (int read = 0; read < 3; ++read) {
        long long value = -1;
        ASSERT_EQ(info.getSetting(id, &value), fromRegistry);
        EXPECT_EQ(value, c.used);
        EXPECT_EQ(info.getSetting(id), c.used);
      }
      const std::string text = kwtest::ReadTextFile(log);
      if (c.said.empty()) {
        EXPECT_EQ(CountOf(text, any), beforeAny) << text;
      } else {
        EXPECT_EQ(CountOf(text, said), before + 1) << text;
        EXPECT_EQ(CountOf(text, any), beforeAny + 1) << text;
      }
      ASSERT_TRUE(kwtest::WriteTextFile(folder + "/.values", ""));
    }
    // Missing: the default, not read from the registry.
    long long missing = -7;
    EXPECT_EQ(KWPlatformInfo().getSetting(id, &missing), 0);
    EXPECT_EQ(missing, s.defaultValue);
  }
  // The table the readers go by holds these settings and no other.
  std::set<std::string> held;
  for (const kwsettings::NumberSetting& s : kwsettings::Table())
    held.insert(std::string(s.section) + "/" + s.name);
  EXPECT_EQ(held, stated);
}

// A number written with its sign reads as that number: a setting below its
// range, a plain number widened with its sign.
TEST_F(RegistryTest, ANegativeNumberIsWrittenWithItsSign) {
  KWPlatformInfo info;
  ASSERT_EQ(info.setRegInt("UpdateFlags", "nExpireUpdates", -3), 1);
  std::map<std::string, std::string> values;
  ASSERT_EQ(info.getRegValues("UpdateFlags", values), 1);
  EXPECT_EQ(values["nExpireUpdates"], "-3");
  long long days = 0;
  EXPECT_EQ(info.getSetting(kwsettings::nExpireUpdates, &days), 0);
  EXPECT_EQ(days, 60);
  unsigned long long wide = 0;
  ASSERT_EQ(info.getNumber("UpdateFlags", "nExpireUpdates", &wide), 1);
  EXPECT_EQ(wide, 0xFFFFFFFFFFFFFFFDULL);
}

// The check at a service's start reports into the log it is given, and a
// later read of the same value does not report it again.
TEST_F(RegistryTest, TheCheckAtTheStartReportsEachValueOnceForTheLaterReadsToo) {
  ASSERT_EQ(KWPlatformInfo().setRegInt("UpdateFlags", "nThreadPoolSizeCheck", -3), 1);
  ASSERT_TRUE(kwregistry::SeedString("UpdateFlags", "nExpireUpdates", "ten"));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeRCSync", 8));
  EvDebug start;
  ASSERT_TRUE(start.initialize(nullptr, EvDebug::getLogId("ServiceStart"), 0, false, ""));
  EXPECT_EQ(kwsettings::CheckAll(start), 2);
  EXPECT_EQ(kwsettings::CheckAll(start), 2);
  long long value = 0;
  KWPlatformInfo info;
  EXPECT_EQ(info.getSetting(kwsettings::nThreadPoolSizeCheck, &value), 0);  // the default
  EXPECT_EQ(value, 5);
  EXPECT_EQ(info.getSetting(kwsettings::nExpireUpdates, &value), 0);
  EXPECT_EQ(value, 60);
  ASSERT_EQ(info.getSetting(kwsettings::nThreadPoolSizeRCSync, &value), 1);
  EXPECT_EQ(value, 8);
  const std::string text = kwtest::ReadTextFile(host.Sub("log/ServiceStart.log"));
  EXPECT_EQ(CountOf(text,
                    "Setting [UpdateFlags/nThreadPoolSizeCheck] is [-3], not a whole "
                    "number from 1 to 64: using 5"),
            1u)
      << text;
  EXPECT_EQ(CountOf(text, "Setting [UpdateFlags/nExpireUpdates] is [ten]"), 1u) << text;
  EXPECT_EQ(CountOf(text, "nThreadPoolSizeRCSync"), 0u) << text;
  EXPECT_EQ(kwtest::ReadTextFile(host.Sub("log/AutoInstall.log")).find("Setting ["),
            std::string::npos);
}

// A value file written with Windows line ends (carriage return, line feed)
// reads as the same file with line feeds: no value keeps the carriage return
// (a client name "c7" stays "c7", a number stays a number), the check at the
// start finds every line understood, and the next write of the key writes
// line feeds, keeping every value.
TEST_F(RegistryTest, AValueFileWithCarriageReturnsReadsAsOneWithLineFeeds) {
  const std::string base = kwregistry::KeyFolder("Instance001", "Base") + "/.values";
  const std::string comm = kwregistry::KeyFolder("Instance001", "CommServer") + "/.values";
  ASSERT_TRUE(kwtest::WriteTextFile(base, "s sClientName=c7\r\ns sHostName=c7.example\r\n"));
  // Mixed, and a last line without its line end.
  ASSERT_TRUE(kwtest::WriteTextFile(comm, "n nMaxSessionsPerPeer=5\r\ns sText=a\\r\ns sLast=z\r"));
  KWPlatformInfo info;
  std::string text;
  ASSERT_EQ(info.getString("Base", "sClientName", &text), 1);
  EXPECT_EQ(text, "c7");
  ASSERT_EQ(info.getString("CommServer", "sText", &text), 1);
  EXPECT_EQ(text, "a\r");  // the escape the writer writes for a carriage return
  ASSERT_EQ(info.getString("CommServer", "sLast", &text), 1);
  EXPECT_EQ(text, "z");
  long long sessions = 0;
  EXPECT_EQ(info.getSetting(kwsettings::nMaxSessionsPerPeer, &sessions), 1);
  EXPECT_EQ(sessions, 5);
  EvDebug start;
  ASSERT_TRUE(start.initialize(nullptr, EvDebug::getLogId("ServiceStart"), 0, false, ""));
  int unread = -1;
  EXPECT_EQ(kwsettings::CheckAll(start, &unread), 0);
  EXPECT_EQ(unread, 0);
  ASSERT_TRUE(info.setString("Base", "sPhysicalMachine", "c7"));
  EXPECT_EQ(kwtest::ReadTextFile(base),
            "s sClientName=c7\ns sHostName=c7.example\ns sPhysicalMachine=c7\n");
}

// A line of a value file that the reader does not understand is not read;
// the check at the start names the file and the line, in any key; the lines
// it understands, and blank lines, are not named. A setting's number spoilt
// by a blank gets one line, its setting's, which names the value used.
TEST_F(RegistryTest, TheCheckAtTheStartNamesEachLineOfAValueFileItDoesNotRead) {
  struct Case {
    const char* key;
    const char* line;
    bool understood;
    const char* instead = nullptr;  // the one line said in place of "not understood"
  } cases[] = {
      {"CommServer", "nMaxSessionsPerPeer=2", false},  // no type letter
      {"CommServer", "n nMaxSessionsPerPeer = 2", false},
      {"CommServer", "n nMaxSessionsPerPeer =2", false},
      {"CommServer", "n nThreadPoolSizeCheck= 8", false},
      {"CommServer", "s  sLeading=x", false},
      {"CommServer", "x sOther=1", false},
      {"CommServer", "n", false},
      {"CommServer", "s sText= a text may begin with a blank", true},
      {"CommServer", "", true},
      {"CommServer", "n nFine=12", true},
      {"Installer/Subsystems/12", "n nVersion=3", true},
      {"Installer/Subsystems/12", "nVersion 3", false},
      {"UpdateFlags", "n nThreadPoolSizeRCSync=4", true},
      {"UpdateFlags", "n nDownloadLowSpeedLimit= 5", false,
       "Setting [UpdateFlags/nDownloadLowSpeedLimit] is [ 5], not a whole number from 0 to "
       "2147483647: using 20480"},
      {"UpdateFlags", "n nThreadPoolSizeCheck=8 ", false,
       "Setting [UpdateFlags/nThreadPoolSizeCheck] is [8 ], not a whole number from 1 to 64: "
       "using 5"},
  };
  std::map<std::string, std::string> files;
  for (const Case& c : cases) files[c.key] += std::string(c.line) + "\n";
  for (const auto& file : files)
    ASSERT_TRUE(kwtest::WriteTextFile(kwregistry::KeyFolder("Instance001", file.first) + "/.values",
                                      file.second));
  EvDebug start;
  ASSERT_TRUE(start.initialize(nullptr, EvDebug::getLogId("ServiceStart"), 0, false, ""));
  int notUnderstood = 0, lines = 0;
  for (const Case& c : cases) notUnderstood += c.understood ? 0 : 1;
  for (const Case& c : cases) lines += c.understood || c.instead != nullptr ? 0 : 1;
  int unread = -1;
  EXPECT_EQ(kwsettings::CheckAll(start, &unread), notUnderstood);
  EXPECT_EQ(unread, lines);
  const std::string text = kwtest::ReadTextFile(host.Sub("log/ServiceStart.log"));
  std::map<std::string, int> number;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.line);
    const std::string said = "Registry file [" + kwregistry::KeyFolder("Instance001", c.key) +
                             "/.values] line " + std::to_string(++number[c.key]) +
                             " is not understood and not read: [" + c.line + "]";
    EXPECT_EQ(CountOf(text, said), c.understood || c.instead != nullptr ? 0u : 1u) << text;
    if (c.instead != nullptr) {
      EXPECT_EQ(CountOf(text, c.instead), 1u) << text;
    }
  }
}

// A line the reader understands, in a section of the settings table, whose
// name is no value of that section (a typo, a name in another case, a
// setting of another section, or a section written in another case) is said
// by the check at the start: the file, the line, the name, the section and
// the setting likely meant, if any; the setting meant keeps its default.
// The values of the table, the texts the library keeps there and the keys
// outside the table are not said.
TEST_F(RegistryTest, TheCheckAtTheStartNamesAValueThatIsNoneOfItsSection) {
  const std::string near = "; the setting [";
  const std::string kept =
      "] is near: if it was meant, it keeps its value (its default unless "
      "set elsewhere)";
  struct Case {
    const char* key;
    const char* line;
    const char* name;   // nullptr: not said
    const char* meant;  // the setting likely meant ("": none)
  } cases[] = {
      {"EventManager", "n nLogFileMaxKb=100", "nLogFileMaxKb", "EventManager/nLogFileMaxKB"},
      {"EventManager", "n nLogFileMaxK=100", "nLogFileMaxK", "EventManager/nLogFileMaxKB"},
      {"EventManager", "n nDebugLevel=3", nullptr, nullptr},
      {"UpdateFlags", "n nMessageDumpMaxKB=3", "nMessageDumpMaxKB",
       "EventManager/nMessageDumpMaxKB"},
      {"UpdateFlags", "s sDownloadCAFile=/etc/ca.pem", nullptr, nullptr},
      {"UpdateFlags", "n nThreadPoolSizeRCSync=4", nullptr, nullptr},
      {"eventmanager", "n nMessageDumpMaxKB=3", "nMessageDumpMaxKB",
       "EventManager/nMessageDumpMaxKB"},
      {"CommServer", "n nFine=12", "nFine", ""},
      {"Base", "n nMessageDumpMaxKb=1", nullptr, nullptr},
      {"CommServer/Libraries", "s sLNOTHER=/opt/lib/libother.so", nullptr, nullptr},
  };
  std::map<std::string, std::string> files;
  for (const Case& c : cases) files[c.key] += std::string(c.line) + "\n";
  for (const auto& file : files)
    ASSERT_TRUE(kwtest::WriteTextFile(kwregistry::KeyFolder("Instance001", file.first) + "/.values",
                                      file.second));
  EvDebug start;
  ASSERT_TRUE(start.initialize(nullptr, EvDebug::getLogId("ServiceStart"), 0, false, ""));
  int unread = -1, unknown = -1;
  EXPECT_EQ(kwsettings::CheckAll(start, &unread, &unknown), 0);
  EXPECT_EQ(unread, 0);
  int said = 0;
  for (const Case& c : cases) said += c.name != nullptr ? 1 : 0;
  EXPECT_EQ(unknown, said);
  const std::string text = kwtest::ReadTextFile(host.Sub("log/ServiceStart.log"));
  std::map<std::string, int> number;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.line);
    const std::string head = "Registry file [" + kwregistry::KeyFolder("Instance001", c.key) +
                             "/.values] line " + std::to_string(++number[c.key]) + ": ";
    if (c.name == nullptr) {
      EXPECT_EQ(CountOf(text, head), 0u) << text;
      continue;
    }
    const std::string line = head + "[" + c.name + "] is no value of section [" + c.key +
                             "] and is not used" +
                             (*c.meant != '\0' ? near + c.meant + kept : std::string()) + "\n";
    EXPECT_EQ(CountOf(text, line), 1u) << text;
  }
  // The settings meant keep their defaults.
  KWPlatformInfo info;
  EXPECT_EQ(info.getSetting(kwsettings::nLogFileMaxKB), 10240);
  EXPECT_EQ(info.getSetting(kwsettings::nMessageDumpMaxKB), 1024);
  EXPECT_EQ(info.getSetting(kwsettings::nDebugLevel), 3);
}

}  // namespace
