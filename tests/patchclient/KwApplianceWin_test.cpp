// Windows appliance updates to push: a cache host (this process) asks a
// Windows appliance client (a host serving the test appliance client under
// the client keys) which updates of the cache's appliance configuration it
// requires, and keeps only names that the configuration lists and that stay
// in the cache's appliance folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "platform/XMLEncoder.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Count;
using clienttest::kClientEntryKey;
using clienttest::kClientLibraryKey;
using kwtest::HostKit;

const char kRemoteCachePath[] = "C:\\KW\\SoftwareCache\\Windows\\16";

std::string ApplianceClientLibrary() {
  return std::string(KW_TEST_BINARY_DIR) + "/tests/applianceclient/libkwapplianceclient.so";
}

struct Side {
  std::string osName;
  std::vector<std::string> files;  // "<none>": a file record without a path
};

UpdatePatches::KWApplianceOSPatches Patches(const std::vector<Side>& sides) {
  UpdatePatches::KWApplianceOSPatches patches;
  for (const Side& side : sides) {
    UpdatePatches::ApplianceOSInfo os;
    os.setOsName(side.osName);
    UpdatePatches::ApplianceOSDetails detail;
    UpdatePatches::ApplianceUpdateBundle bundle;
    for (const std::string& path : side.files) {
      UpdatePatches::BinaryV11 file;
      if (path != "<none>") file.setRelativePath(path);
      file.setChecksum("17");
      bundle.addFiles(file);
    }
    detail.addBundles(bundle);
    os.addOsDetails(detail);
    patches.addOsList(os);
  }
  return patches;
}

std::string Xml(const CNMessageBase& message) {
  std::string text;
  EXPECT_EQ(XMLEncoder::serialize(message, text), 0);
  return text;
}

std::vector<std::string> Paths(const std::vector<UpdatePatches::BinaryV11>& files) {
  std::vector<std::string> paths;
  for (const UpdatePatches::BinaryV11& file : files) paths.push_back(file.getRelativePath());
  return paths;
}

// The appliance folder whose gate the hooks of the rename tests act on, and
// the cache they rename away.
std::string g_applianceFolder;
std::string g_cacheRoot;

class WinApplianceUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new HostKit({{"mh", true}, {"cache"}, {"client1"}}));
    ASSERT_TRUE(kit->ServeLibrary("client1", kClientLibraryKey, ApplianceClientLibrary(),
                                  kClientEntryKey, "ApplianceClientEntry"));
    std::string error;
    ASSERT_TRUE(kit->Start("client1", &error)) << error;
    kit->Use("cache");
    cacheRoot = GetSoftwareCacheRoot();
    // The configuration, its XML split over many lines.
    std::string text = MadeConfiguration();
    std::string split;
    for (char c : text) {
      split += c;
      if (c == '>') split += "\r\n";
    }
    ASSERT_TRUE(kwtest::WriteTextFile(Config(), split));
    ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/KWAppliance/Windows/KB500.msu", "update"));
    // Listed by the configuration, but a link out of the cache.
    ASSERT_EQ(::symlink("/etc/passwd", (cacheRoot + "/KWAppliance/Windows/link.msu").c_str()), 0);
  }

  void TearDown() override {
    if (kit && kit->IsRunning("client1")) {
      int status = -1;
      EXPECT_TRUE(kit->Stop("client1", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("client1");
    }
    kit.reset();
  }

  std::string Config() const { return cacheRoot + "/KWAppliance/KWApplianceConfig_Windows.xml"; }
  std::string ClientFile(const std::string& name) const {
    return kit->Root("client1") + "/applianceclient/" + name;
  }
  int Requests() const {
    std::string count = kwtest::ReadTextFile(ClientFile("count"));
    return count.empty() ? 0 : std::stoi(count);
  }
  void Answer(const CNMessageBase& reply) {
    ASSERT_TRUE(kwtest::WriteTextFile(ClientFile("reply.xml"), Xml(reply)));
  }
  std::string Log() const {
    return kwtest::ReadTextFile(kit->Root("cache") + "/log/AutoInstall.log");
  }

  std::unique_ptr<LocalAndRemClientDetails> Partner(const std::string& sourceCachePath,
                                                    const std::string& remoteCachePath,
                                                    const std::string& remote = "client1") {
    UpdatePatches::RemClientInfo info;
    info.setMangledName(kit->Mangled(remote));
    info.setCachePath(remoteCachePath);
    return std::unique_ptr<LocalAndRemClientDetails>(new LocalAndRemClientDetails(
        0, kit->Mangled("cache"), "cache", sourceCachePath, "", "", remote, "", "", &info, false));
  }

  // Runs the question with both lists pre-filled (they must come back emptied
  // or filled afresh).
  bool Ask(LocalAndRemClientDetails& partner, int kinds = 6) {
    sql.assign(1, UpdatePatches::BinaryV11());
    os.assign(2, UpdatePatches::BinaryV11());
    kit->Use("cache");
    CKwPatchesUpdateDBClient worker;
    return worker.GetWinApplianceUpdatesToPush(sql, os, &partner, kinds);
  }

  // Runs the question for the Windows side of the cache with hook acting
  // when the appliance folder's gate is passed.
  bool AskWithHookAtTheGate(void (*hook)(const std::string&)) {
    g_cacheRoot = cacheRoot;
    g_applianceFolder = cacheRoot + "/KWAppliance";
    std::unique_ptr<LocalAndRemClientDetails> partner =
        Partner(cacheRoot + "/KWMedia/16/Windows", kRemoteCachePath);
    KwSetPathGateHook(hook);
    const bool asked = Ask(*partner);
    KwSetPathGateHook(nullptr);
    return asked;
  }

  // The configuration the client was asked with, in its one request, as it
  // went on the wire.
  std::string AskedConfiguration() {
    EXPECT_EQ(Requests(), 1);
    std::unique_ptr<CNMessageBase> decoded;
    std::string text = kwtest::ReadTextFile(ClientFile("request.xml"));
    if (kwxml::Decode(text.data(), text.size(), decoded).IsError()) return "(undecodable)";
    UpdatePatches::GetWinApplianceUpdatesRequired request(*decoded);
    return request.getAppliancePatches() ? Xml(*request.getAppliancePatches()) : "(none)";
  }

  // The configuration of the cache as the fixture made it.
  static std::string MadeConfiguration() {
    return Xml(Patches({{"MSSQL", {"MSSQL/SQL2019-CU20.exe", "MSSQL/SQL2019-CU21.exe"}},
                        {"Windows", {"Windows\\KB500.msu", "Windows/link.msu"}}}));
  }

  std::unique_ptr<HostKit> kit;
  std::string cacheRoot;
  std::vector<UpdatePatches::BinaryV11> sql;
  std::vector<UpdatePatches::BinaryV11> os;
};

TEST_F(WinApplianceUpdates, OnlyNamesOfTheConfigurationInsideTheCacheArePushed) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({
      {"MSSQL", {"MSSQL/SQL2019-CU21.exe", "../../etc/passwd", "", "<none>"}},
      {"mssql", {"MSSQL/SQL2019-CU20.exe"}},
      {"Windows",
       {"Windows\\KB500.msu", "Windows\\KB500.msu", "Windows/unlisted.msu", "\\..\\..\\etc\\shadow",
        "Windows/link.msu"}},
  }));
  Answer(reply);

  std::unique_ptr<LocalAndRemClientDetails> partner =
      Partner(cacheRoot + "/KWMedia/16/Windows", kRemoteCachePath);
  ASSERT_TRUE(Ask(*partner));
  EXPECT_EQ(Paths(sql), (std::vector<std::string>{"MSSQL/SQL2019-CU21.exe"}));
  EXPECT_EQ(Paths(os), (std::vector<std::string>{"MSSQL/SQL2019-CU20.exe", "Windows\\KB500.msu",
                                                 "Windows\\KB500.msu"}));
  std::string log = Log();
  for (const char* refused : {"[../../etc/passwd]", "[Windows/unlisted.msu]",
                              "[\\..\\..\\etc\\shadow]", "[Windows/link.msu]"})
    EXPECT_EQ(Count(log, std::string("Update file ") + refused), 1u) << refused << "\n" << log;
  // The listed name the gate turns below the appliance folder, a link out of
  // it: its whole line.
  EXPECT_EQ(Count(log, "Update file [Windows/link.msu] named by client [client1] is not inside [" +
                           cacheRoot + "/KWAppliance]; it is not pushed"),
            1u);
  EXPECT_EQ(Count(log, "is 1 of SQL and 3 of WinOS"), 1u);

  // What the client was asked: the whole configuration, the kinds, and the
  // client's cache path cut before "Windows".
  ASSERT_EQ(Requests(), 1);
  std::unique_ptr<CNMessageBase> decoded;
  std::string text = kwtest::ReadTextFile(ClientFile("request.xml"));
  ASSERT_FALSE(kwxml::Decode(text.data(), text.size(), decoded).IsError());
  UpdatePatches::GetWinApplianceUpdatesRequired request(*decoded);
  EXPECT_EQ(request.getUpdateKinds(), 6);
  EXPECT_EQ(request.getClientCachePath(), "C:\\KW\\SoftwareCache\\");
  ASSERT_TRUE(request.getAppliancePatches());
  EXPECT_EQ(Xml(*request.getAppliancePatches()), MadeConfiguration());
}

TEST_F(WinApplianceUpdates, AClientThatDoesNotAnswerWithItsListIsAFailure) {
  UpdatePatches::GetWinApplianceUpdatesRequired clientError;
  clientError.setErrorCode(1);
  clientError.setAppliancePatches(Patches({{"MSSQL", {"MSSQL/SQL2019-CU21.exe"}}}));
  UpdatePatches::GetWinApplianceUpdatesRequired noCode;
  noCode.setAppliancePatches(Patches({{"MSSQL", {"MSSQL/SQL2019-CU21.exe"}}}));
  UpdatePatches::GenericResponse otherClass;
  otherClass.setErrorCode(0);
  const std::vector<std::pair<const char*, const CNMessageBase*>> cases = {
      {"client error", &clientError}, {"no error code", &noCode}, {"another class", &otherClass}};
  std::unique_ptr<LocalAndRemClientDetails> partner =
      Partner(cacheRoot + "/KWMedia/16/Windows", kRemoteCachePath);
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Answer(*c.second);
    EXPECT_FALSE(Ask(*partner));
    EXPECT_TRUE(sql.empty());
    EXPECT_TRUE(os.empty());
    EXPECT_EQ(Requests(), ++asked);
  }
  EXPECT_EQ(Count(Log(), "Failed to get Windows Appliance Updates Required from [client1]"), 3u);
}

TEST_F(WinApplianceUpdates, PathsOfTheSyncPartner) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"MSSQL", {"MSSQL/SQL2019-CU20.exe"}}}));
  Answer(reply);

  // A source path without "KWMedia" is used whole, "KWAppliance" appended
  // directly; a remote path without "Windows" is sent whole.
  std::unique_ptr<LocalAndRemClientDetails> whole = Partner(cacheRoot + "/", "D:\\cache");
  ASSERT_TRUE(Ask(*whole));
  EXPECT_EQ(Paths(sql), (std::vector<std::string>{"MSSQL/SQL2019-CU20.exe"}));
  std::string text = kwtest::ReadTextFile(ClientFile("request.xml"));
  EXPECT_NE(text.find("D:\\cache<"), std::string::npos) << text;

  // A source path without a final separator names a folder beside the
  // cache ("<cache>KWAppliance"), not in it: nothing there is looked at and
  // nothing is asked.
  std::unique_ptr<LocalAndRemClientDetails> noSlash = Partner(cacheRoot, "D:\\cache");
  EXPECT_FALSE(Ask(*noSlash));
  EXPECT_EQ(Count(Log(), "Appliance folder [" + cacheRoot +
                             "KWAppliance] is not in this host's software cache: path [" +
                             cacheRoot + "KWAppliance] is not under [" + cacheRoot + "]"),
            1u)
      << Log();

  // A configuration outside this host's software cache is not read.
  kwtest::TempFolder elsewhere;
  ASSERT_TRUE(kwtest::WriteTextFile(elsewhere.Sub("KWAppliance/KWApplianceConfig_Windows.xml"),
                                    kwtest::ReadTextFile(Config())));
  std::unique_ptr<LocalAndRemClientDetails> outside =
      Partner(elsewhere.Sub("KWMedia/16"), kRemoteCachePath);
  EXPECT_FALSE(Ask(*outside));
  EXPECT_EQ(Count(Log(), "Appliance folder [" + elsewhere.Sub("KWAppliance") +
                             "] is not in this host's software cache"),
            1u);

  // An unreadable configuration.
  ASSERT_TRUE(kwtest::WriteTextFile(Config(), "<msg tag="));
  std::unique_ptr<LocalAndRemClientDetails> broken =
      Partner(cacheRoot + "/KWMedia/16", kRemoteCachePath);
  EXPECT_FALSE(Ask(*broken));
  EXPECT_EQ(Count(Log(), "Failed to load appliance config file ["), 1u);
  EXPECT_EQ(Requests(), 1);

  // A client that cannot be reached.
  ASSERT_TRUE(kwtest::WriteTextFile(Config(), Xml(Patches({{"MSSQL", {"MSSQL/a.exe"}}}))));
  std::unique_ptr<LocalAndRemClientDetails> unreachable =
      Partner(cacheRoot + "/KWMedia/16", kRemoteCachePath, "mh");
  EXPECT_FALSE(Ask(*unreachable));
  EXPECT_TRUE(sql.empty());
  EXPECT_TRUE(os.empty());
  EXPECT_EQ(Requests(), 1);
}

// What the configuration's look finds, for the configuration's path as the
// partner's source cache names it: missing, a folder, or a link to nothing
// inside the cache does not exist; a link out of the cache is refused when
// the configuration is read; a link that stays inside is followed; a
// configuration outside the cache is refused by the appliance folder's gate.
// The client is asked only when the configuration was read.
TEST_F(WinApplianceUpdates, TheConfigurationsLookInTheCache) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"MSSQL", {"MSSQL/SQL2019-CU20.exe"}}}));
  Answer(reply);
  const std::string made = kwtest::ReadTextFile(Config());
  kwtest::TempFolder elsewhere;
  ASSERT_TRUE(
      kwtest::WriteTextFile(elsewhere.Sub("KWAppliance/KWApplianceConfig_Windows.xml"), made));
  ASSERT_TRUE(kwtest::WriteTextFile(elsewhere.Sub("out.xml"), made));
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/kept/config.xml", made));
  const std::string config = Config();
  const std::string missing = "Appliance config file [" + config + "] does not exist";
  struct Row {
    const char* what;
    // What stands at the configuration's name in its stead (null: the
    // configuration as made).
    std::function<void()> lay;
    std::string source;  // the partner's source cache path
    std::string line;
    bool asked;
  };
  const std::vector<Row> rows = {
      {"missing in the cache", [] {}, cacheRoot + "/KWMedia/16", missing, false},
      {"a folder at its name", [&] { ASSERT_EQ(::mkdir(config.c_str(), 0755), 0); },
       cacheRoot + "/KWMedia/16", missing, false},
      {"a link to nothing in the cache",
       [&] { ASSERT_EQ(::symlink((cacheRoot + "/gone.xml").c_str(), config.c_str()), 0); },
       cacheRoot + "/KWMedia/16", missing, false},
      {"a link out of the cache",
       [&] { ASSERT_EQ(::symlink(elsewhere.Sub("out.xml").c_str(), config.c_str()), 0); },
       cacheRoot + "/KWMedia/16", "Failed to load appliance config file [" + config + "]", false},
      {"a link that stays in the cache",
       [&] { ASSERT_EQ(::symlink("../kept/config.xml", config.c_str()), 0); },
       cacheRoot + "/KWMedia/16", "Need to get Third party update list from client [client1]",
       true},
      {"present outside the cache", nullptr, elsewhere.Sub("KWMedia/16"),
       "Appliance folder [" + elsewhere.Sub("KWAppliance") +
           "] is not in this host's software cache: path [" + elsewhere.Sub("KWAppliance") +
           "] is not under [" + cacheRoot + "]",
       false},
  };
  int requests = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(config);
    ASSERT_TRUE(kwtest::WriteTextFile(config, made));
    if (row.lay) {
      kwtest::RemoveTree(config);
      row.lay();
    }
    const size_t before = Count(Log(), row.line);
    std::unique_ptr<LocalAndRemClientDetails> partner = Partner(row.source, kRemoteCachePath);
    EXPECT_EQ(Ask(*partner), row.asked) << Log();
    EXPECT_EQ(Count(Log(), row.line), before + 1) << Log();
    if (row.asked) ++requests;
    EXPECT_EQ(Requests(), requests);
  }
  EXPECT_EQ(kwtest::ReadTextFile(elsewhere.Sub("out.xml")), made);
}

// The appliance folder's gate: a folder that leaves this host's software
// cache by "..", one reached through a link that leads out of it, one
// elsewhere, a cache root whose setting is not absolute, and one whose
// setting names a folder that is not there (the path then taken by its text)
// are refused with the gate's line and its reason; the client is never asked
// and the lists come back empty.
TEST_F(WinApplianceUpdates, AnApplianceFolderTheGateRefusesIsNamedWithItsReason) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"MSSQL", {"MSSQL/SQL2019-CU20.exe"}}}));
  Answer(reply);
  // A configuration beside the cache, reached by each refused path.
  const std::string beside = cacheRoot.substr(0, cacheRoot.rfind('/')) + "/beside";
  const std::string config = kwtest::ReadTextFile(Config());
  ASSERT_TRUE(kwtest::WriteTextFile(beside + "/KWAppliance/KWApplianceConfig_Windows.xml", config));
  ASSERT_EQ(::symlink(beside.c_str(), (cacheRoot + "/linked").c_str()), 0);
  struct Row {
    const char* what;
    std::string source;       // the partner's source cache path
    std::string folder;       // the appliance folder it names
    std::string why;          // the gate's reason
    std::string rootSetting;  // the cache root's setting for the row ("" as it is)
  };
  const std::vector<Row> rows = {
      {"dot-dot out of the cache", cacheRoot + "/../beside/KWMedia/16",
       cacheRoot + "/../beside/KWAppliance",
       "path [" + cacheRoot + "/../beside/KWAppliance] leaves [" + cacheRoot + "]", ""},
      {"a link out of the cache", cacheRoot + "/linked/KWMedia/16",
       cacheRoot + "/linked/KWAppliance",
       "link [" + cacheRoot + "/linked] points out of [" + cacheRoot + "]", ""},
      {"a folder elsewhere", beside + "/KWMedia/16", beside + "/KWAppliance",
       "path [" + beside + "/KWAppliance] is not under [" + cacheRoot + "]", ""},
      {"a cache root that is not absolute", cacheRoot + "/KWMedia/16", cacheRoot + "/KWAppliance",
       "the cache root [SoftwareCache] is not an absolute path", "SoftwareCache"},
      {"a cache root that is not there", cacheRoot + "/KWMedia/16", cacheRoot + "/KWAppliance",
       "path [" + cacheRoot + "/KWAppliance] is not under [" + cacheRoot + "-gone]",
       cacheRoot + "-gone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.rootSetting.empty()) {
      ASSERT_EQ(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", row.rootSetting),
                1);
    }
    std::unique_ptr<LocalAndRemClientDetails> partner = Partner(row.source, kRemoteCachePath);
    EXPECT_FALSE(Ask(*partner));
    if (!row.rootSetting.empty()) {
      ASSERT_EQ(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", cacheRoot), 1);
    }
    EXPECT_EQ(Count(Log(), "Appliance folder [" + row.folder +
                               "] is not in this host's software cache: " + row.why),
              1u)
        << Log();
    EXPECT_TRUE(sql.empty());
    EXPECT_TRUE(os.empty());
    EXPECT_EQ(Requests(), 0);
  }
  EXPECT_EQ(kwtest::ReadTextFile(beside + "/KWAppliance/KWApplianceConfig_Windows.xml"), config);
  EXPECT_EQ(GetSoftwareCacheRoot(), cacheRoot);
}

// The appliance folder is turned below the cache root the worker holds, not
// below what stands at the root's name: the cache renamed away after the
// worker took hold of it, and another put at its name whose configuration
// lists other updates, the client is asked with the configuration of the
// cache held, and each name it sends is judged there.
TEST_F(WinApplianceUpdates, TheConfigurationIsReadInTheCacheTheWorkerHolds) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"Windows", {"Windows\\KB500.msu"}}}));
  Answer(reply);
  kit->Use("cache");
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(cacheRoot.c_str(), (cacheRoot + "-held").c_str()), 0);
  ASSERT_TRUE(
      kwtest::WriteTextFile(Config(), Xml(Patches({{"Windows", {"Windows/swapped.msu"}}}))));
  std::unique_ptr<LocalAndRemClientDetails> partner =
      Partner(cacheRoot + "/KWMedia/16/Windows", kRemoteCachePath);
  EXPECT_TRUE(worker.GetWinApplianceUpdatesToPush(sql, os, partner.get(), 6)) << Log();
  EXPECT_EQ(AskedConfiguration(), MadeConfiguration());
  EXPECT_EQ(Paths(os), (std::vector<std::string>{"Windows\\KB500.msu"}));
}

// The cache renamed away after the worker took hold of it, without its
// configuration, and another put at its name that has one: the configuration
// is looked for in the cache held, where it does not exist; what stands at
// the name is never read and the client is not asked.
TEST_F(WinApplianceUpdates, TheConfigurationIsLookedForInTheCacheTheWorkerHolds) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"Windows", {"Windows\\KB500.msu"}}}));
  Answer(reply);
  const std::string made = kwtest::ReadTextFile(Config());
  ASSERT_EQ(::unlink(Config().c_str()), 0);
  kit->Use("cache");
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(cacheRoot.c_str(), (cacheRoot + "-held").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(Config(), made));
  std::unique_ptr<LocalAndRemClientDetails> partner =
      Partner(cacheRoot + "/KWMedia/16/Windows", kRemoteCachePath);
  EXPECT_FALSE(worker.GetWinApplianceUpdatesToPush(sql, os, partner.get(), 6));
  EXPECT_EQ(Count(Log(), "Appliance config file [" + Config() + "] does not exist"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Failed to load appliance config file"), 0u) << Log();
  EXPECT_EQ(Requests(), 0);
  EXPECT_TRUE(sql.empty());
  EXPECT_TRUE(os.empty());
}

// The cache renamed away right after the appliance folder's gate held it and
// another put at its name, whose configuration lists other updates: the
// client is asked with the configuration of the folder the gate checked,
// read from the root it held, never with what now stands at the name.
void RenameTheCheckedCacheAway(const std::string& resolved) {
  if (resolved != g_applianceFolder) return;
  if (::rename(g_cacheRoot.c_str(), (g_cacheRoot + "-checked").c_str()) != 0) return;
  kwtest::WriteTextFile(resolved + "/KWApplianceConfig_Windows.xml",
                        Xml(Patches({{"Windows", {"Windows/swapped.msu"}}})));
}

TEST_F(WinApplianceUpdates, TheConfigurationIsReadInTheFolderTheGateChecked) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"Windows", {"Windows\\KB500.msu"}}}));
  Answer(reply);
  const std::string checked = kwtest::ReadTextFile(Config());
  const bool asked = AskWithHookAtTheGate(RenameTheCheckedCacheAway);
  ASSERT_EQ(kwtest::ReadTextFile(cacheRoot + "-checked/KWAppliance/KWApplianceConfig_Windows.xml"),
            checked)
      << "the gate was not passed";
  EXPECT_TRUE(asked) << Log();
  EXPECT_EQ(AskedConfiguration(), MadeConfiguration());
  EXPECT_EQ(Paths(os), (std::vector<std::string>{"Windows\\KB500.msu"}));
}

// The cache renamed away right after the appliance folder's gate held it and
// another put at its name in which each name the client sends reads the
// other way: the listed update is a link out of the cache there, the listed
// link out a plain file. Each name is judged in the folder the gate held:
// the update is pushed, the link out is not.
void PutTheNamesTheOtherWayAtTheName(const std::string& resolved) {
  if (resolved != g_applianceFolder) return;
  if (::rename(g_cacheRoot.c_str(), (g_cacheRoot + "-checked").c_str()) != 0) return;
  kwtest::WriteTextFile(resolved + "/Windows/link.msu", "update");
  if (::symlink("/etc/passwd", (resolved + "/Windows/KB500.msu").c_str()) != 0) return;
}

TEST_F(WinApplianceUpdates, EachNameIsJudgedInTheFolderTheGateChecked) {
  UpdatePatches::GetWinApplianceUpdatesRequired reply;
  reply.setErrorCode(0);
  reply.setAppliancePatches(Patches({{"Windows", {"Windows\\KB500.msu", "Windows/link.msu"}}}));
  Answer(reply);
  const bool asked = AskWithHookAtTheGate(PutTheNamesTheOtherWayAtTheName);
  struct stat st;
  ASSERT_EQ(::lstat((g_applianceFolder + "/Windows/KB500.msu").c_str(), &st), 0)
      << "the gate was not passed";
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(asked) << Log();
  EXPECT_EQ(Paths(os), (std::vector<std::string>{"Windows\\KB500.msu"}));
  EXPECT_TRUE(sql.empty());
  EXPECT_EQ(
      Count(Log(), "Update file [Windows/link.msu] named by client [client1] is not inside [" +
                       g_applianceFolder + "]; it is not pushed"),
      1u)
      << Log();
}

}  // namespace
