// The push of one client, end to end across real hosts on loopback:
//  - "mh", the fake Mainhost, records every job event; this process plays it
//    when it sends the push (UpdatePatches::PerformOperationOnRemoteClient of
//    kind 0) to the cache host;
//  - "cache", a remote software-cache host running the update library, lists
//    the media prepared for the client, checks its space, writes and copies
//    the answer files and the media and asks the client to launch;
//  - "client", a client running the update library, receives the files and,
//    asked with kind 1, runs its installer: a test installer that records its
//    argument vector and a copy of the answer file and exits with a chosen
//    code;
//  - "frc", a recording peer under the client keys, plays an old client
//    (release 13) that is asked with the legacy request 0x3c000008;
//  - "client1", a peer that is not the Mainhost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwUAClientCount.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/LinkCases.h"
#include "support/TempHostRoot.h"
#include "support/TestInstaller.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::FakeMH;
using UpdatePatches::PerformOperationOnRemoteClient;

const int kLinux = 16;
const int kEventStarted = 0x44000237;
const int kEventDone = 0x44000099;
const int kEventUpdatesInstalled = 0x44000071;
const int kEventLaunchFailed = 0x4400009a;
const int kEventCacheEmpty = 0x440001a7;
const int kEventShort = 0x440000ba;
const int kEventPrecheck = 0x44000207;
const int kEventQuit = 0x4400016c;
const int kEventFailed = 0x44000097;
const int kEventLimit = 0x4400013a;
const int kEventCopyFailed = 0x440000a6;

// The names in a folder, sorted (none when it cannot be read).
std::vector<std::string> ListDir(const std::string& folder) {
  const std::set<std::string> names = kwtest::FolderNames(folder);
  return std::vector<std::string>(names.begin(), names.end());
}

// The permission bits of a file; 0 when it is not there.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Options of one push request.
struct PushSpec {
  long long jobId = 0;
  int operationType = 3;  // -100: not set
  int release = 15;
  bool sil = false;
  std::string client = "client";  // the kit host the push goes to
  std::string mangled;            // "" = the host's mangled name
  std::string folder;             // "" = the client's default software cache folder
  std::string installDirectory;   // "" = the client's install home
  std::string media;              // "" = the cache's media folder
  long long spaceKB = -1;         // the stated requirement, -1: none
  std::vector<long long> packages = {1002};
  bool standby = false;
};

class PushInstallTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMainhost({"cache", "client", "frc"}));
    for (const char* host : {"cache", "client"}) {
      ASSERT_TRUE(kit->ServeLibrary(host, clienttest::kClientLibraryKey,
                                    kwtest::HostKit::UpdateLibraryPath(),
                                    clienttest::kClientEntryKey, "LocalSPDataReqHandler"));
      ASSERT_TRUE(kit->SetNumber(host, "EventManager", "nDebugLevel", 10));
    }
    ASSERT_TRUE(ServeFakeMHAsClient("frc"));
    cacheRoot = kit->Root("cache");
    clientRoot = kit->Root("client");
    media = cacheRoot + "/SoftwareCache/KWMedia/15/Unix";
    clientHome = clientRoot + "/install";
    clientFolder = clientRoot + "/SoftwareCache/KWPackages/15";
    ASSERT_NO_FATAL_FAILURE(WriteMedia());
    // The Mainhost vouches for the cache host's pushes into the client.
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(clientRoot);
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
    // frc, an old client, answers the space check and the legacy launch.
    KWSP_UpdateSpaceCheckRsp space;
    std::memset(&space, 0, sizeof(space));
    space.status = 0;
    space.availableSpace = 1u << 30;
    ASSERT_TRUE(FakeMH::SetLegacyReply(kit->Root("frc"), KWSP_UPDATESPACECHECK_REQ,
                                       KWSP_UPDATESPACECHECK_RSP, &space));
    std::string launched = "launched";
    KWSP_AutoUpdateDataRsp reply;
    reply.status = &launched[0];
    ASSERT_TRUE(FakeMH::SetLegacyReply(kit->Root("frc"), KWSP_AUTOUPDATEDATA_REQ,
                                       KWSP_AUTOUPDATEDATA_RSP, &reply));
    std::string error;
    for (const char* host : {"cache", "client", "frc"})
      ASSERT_TRUE(kit->Start(host, &error)) << error;
    installer.reset(new kwtest::TestInstaller(kit->Folder() + "/installer-record"));
    ASSERT_TRUE(installer->Place(clientFolder + "/silent_install"));
    ASSERT_TRUE(installer->Place(clientHome + "/installer/silent_install"));
    ASSERT_TRUE(installer->Place(clientHome + "/kwpkgrm"));
    kit->Use("client");
    instance = KWPI_Focus::getFocus();
    kit->Use("client1");
  }

  void TearDown() override {
    if (kit && kit->Pid("frc") > 0) ::kill(kit->Pid("frc"), SIGCONT);
    if (kit) FakeMH::HoldFiles(kit->Root("frc"), false);
    MainhostClientTest::TearDown();
  }

  // The media the Mainhost prepared for the client: a loose file and a
  // folder (for an install and for the other operations).
  void WriteMedia() {
    for (const char* f : {"common.txt", "linux-x8664/pkg/a.bin", "linux-x8664/pkg/sub/b.bin",
                          "linux-x8664/unlisted.bin"})
      ASSERT_TRUE(kwtest::WriteTextFile(media + "/" + f, std::string("media ") + f));
    for (const char* kind : {"Install", "Upgrade"})
      ASSERT_TRUE(kwtest::WriteTextFile(ListFile(kind), "common.txt\nlinux-x8664/pkg\n"));
  }

  std::string ListFile(const char* kind) const {
    return cacheRoot + "/install/Deployment/" + kind + "/client.kwtest-Out.txt";
  }

  KWInstallManager::ClientSetup Setup(const PushSpec& s, const std::string& marker) {
    KWInstallManager::ClientSetup setup;
    setup.setInstance(marker);
    KWInstallManager::ClientsComposition composition;
    // A SIL client is marked in the first composition.
    if (s.sil) composition.makeInstallType()->setInstallType(2);
    App::ClientInfo info;
    App::Client client;
    client.setInstallDirectory(s.installDirectory.empty() ? kit->Root(s.client) + "/install"
                                                          : s.installDirectory);
    info.setClient(client);
    composition.setClientInfo(info);
    KWInstallManager::Components components;
    for (long long id : s.packages) {
      KWInstallManager::PackageInformation package;
      package.setPackageId(id);
      components.addPackages(package);
    }
    composition.setComponents(components);
    setup.addClientsComposition(composition);
    return setup;
  }

  PerformOperationOnRemoteClient Request(const PushSpec& s) {
    PerformOperationOnRemoteClient r;
    r.setKind(0);
    r.setJobId(s.jobId);
    if (s.operationType != -100) r.setOperationType(s.operationType);
    r.setClientSetup(Setup(s, "client setup"));
    UpdatePatches::RemClientInfo source;
    source.setMangledName(kit->Mangled("cache"));
    source.setCachePath(s.media.empty() ? media : s.media);
    source.setReleaseId(15);
    source.setClientId(1);
    r.setSourceClientInfo(source);
    UpdatePatches::RemClientInfo target;
    target.setMangledName(s.mangled.empty() ? kit->Mangled(s.client) : s.mangled);
    target.setCachePath(s.folder.empty()
                            ? (s.client == "client" ? clientFolder : kit->Root(s.client) + "/sw")
                            : s.folder);
    target.setOsId(kLinux);
    target.setReleaseId(s.release);
    target.setClientId(2);
    r.setRemClientInfo(target);
    if (s.spaceKB >= 0) r.makeUpdateInfo()->setSpaceRequired(s.spaceKB);
    if (s.standby) {
      PerformOperationOnRemoteClient standby;
      standby.setClientSetup(Setup(s, "standby setup"));
      r.addRelatedOperations(standby);
    }
    return r;
  }

  // Sends the request to the cache host as host `as`; the answer's error code
  // (-1 when none came) and text.
  std::pair<long long, std::string> Send(CNMessageBase& request, const std::string& as = "mh") {
    std::pair<long long, std::string> result{-1, ""};
    {
      CKwNetwork session;
      if (SendAndReceive(session, request, as, result)) session.Disconnect(30);
    }
    kit->Use("client1");
    return result;
  }

  // Sends the request to the cache host as the Mainhost on session, left
  // open, and gives back the answer (as Send): a push that waits for its
  // client (frc stopped, or holding a file's copy) is ended after the client
  // goes on, since the cache host answers the end only once the push's work
  // is over. The process is client1 afterwards.
  std::pair<long long, std::string> Start(CNMessageBase& request, CKwNetwork& session) {
    std::pair<long long, std::string> result{-1, ""};
    SendAndReceive(session, request, "mh", result);
    kit->Use("client1");
    return result;
  }

  // Sends the request to the cache host as host `as` on session and reads
  // the answer into result (as Send), the session left open; false when the
  // session could not be attached. The process is host `as` afterwards.
  bool SendAndReceive(CKwNetwork& session, CNMessageBase& request, const std::string& as,
                      std::pair<long long, std::string>& result) {
    kit->Use(as);
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    bool timedOut = false;
    CTqError error =
        session.Attach_RemoteDLL(kit->Mangled("cache").c_str(), &keys, nullptr, 60, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return false;
    EXPECT_FALSE(session.SendXMLMessage(&request, 0, -1).IsError());
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(session, 60);
    if (answer) {
      result.first = answer->getint64(UpdatePatches::GenericResponse::kFieldErrorCode);
      result.second = answer->getstring(UpdatePatches::GenericResponse::kFieldErrorMessage);
    }
    return true;
  }

  std::vector<long long> Events(long long jobId) { return FakeMH::JobEvents(mhRoot, jobId); }

  // Waits (real time) until the job has count events.
  std::vector<long long> WaitForEvents(long long jobId, size_t count) {
    return FakeMH::WaitForJobEvents(mhRoot, jobId, count, 60000);
  }

  // Waits until the test installer ran count times.
  std::vector<kwtest::InstallerRun> WaitForRuns(size_t count) {
    return installer->WaitForRuns(count, 60000);
  }

  std::string CacheLog() const { return kwtest::ReadTextFile(cacheRoot + "/log/AutoInstall.log"); }
  std::string ClientLog() const {
    return kwtest::ReadTextFile(clientRoot + "/log/AutoInstall.log");
  }

  // Waits until the client's log holds text count times.
  bool WaitForClientLog(const std::string& text, size_t count = 1) const {
    return kwtest::WaitForText(clientRoot + "/log/AutoInstall.log", text, count, 60000);
  }

  // Answer files or private push folders left in the cache's answer folders.
  std::vector<std::string> CacheAnswerLeftovers() {
    std::vector<std::string> out;
    for (const char* sub : {"", "/Install", "/Upgrade", "/Reinstall"}) {
      std::string folder = cacheRoot + "/install/Deployment" + sub;
      for (const std::string& name : ListDir(folder))
        if (name.find("-input.xml") != std::string::npos || name.rfind("push-", 0) == 0)
          out.push_back(folder + "/" + name);
    }
    return out;
  }

  std::string Serialized(const KWInstallManager::ClientSetup& setup) {
    std::string text;
    EXPECT_EQ(XMLEncoder::serialize(setup, text, false), 0);
    return text;
  }

  std::unique_ptr<kwtest::TestInstaller> installer;
  std::string cacheRoot, clientRoot, media, clientHome, clientFolder, instance;
};

// The installer's argument vector for every operation type, on a client that
// is a SIL client and on one that is not; the answer file on both sides and
// the job events.
TEST_F(PushInstallTest, EachOperationRunsItsInstallerCommandWithTheAnswerFile) {
  long long job = 100;
  for (bool sil : {false, true}) {
    ASSERT_TRUE(kit->SetString("client", "Installer", "nSILClient", sil ? "1" : "0"));
    for (int op : {0, 1, 3, 4, 5, 2, -1}) {
      ++job;
      SCOPED_TRACE("operation " + std::to_string(op) + (sil ? " SIL" : ""));
      installer->ClearRuns();
      PushSpec spec;
      spec.jobId = job;
      spec.operationType = op;
      spec.sil = sil;
      PerformOperationOnRemoteClient request = Request(spec);
      EXPECT_EQ(Send(request).first, 0);

      const int done = op == 0 ? kEventUpdatesInstalled : kEventDone;
      EXPECT_EQ(WaitForEvents(job, 2), (std::vector<long long>{kEventStarted, done})) << CacheLog();
      std::vector<kwtest::InstallerRun> runs = WaitForRuns(1);
      ASSERT_EQ(runs.size(), 1u) << ClientLog();

      // Where the answer file lands and where the launch looks for it.
      const std::string pushFolder = (sil ? clientFolder : clientHome) + "/PushInstall";
      const std::string answer = pushFolder + "/client-input.xml";
      KWInstallManager::ClientSetup expected(*request.getClientSetup());
      if (op == 5) {
        // A reinstall hands the installer the setup with an empty package
        // list in its first composition.
        PushSpec emptied = spec;
        emptied.packages.clear();
        expected = Setup(emptied, "client setup");
        ASSERT_TRUE(expected.getClientsCompositionAt(0)->getComponents()->setlistobject(
            KWInstallManager::Components::kFieldPackages,
            CNObjectList(KWInstallManager::PackageInformation::kTag)));
      }
      EXPECT_EQ(kwtest::ReadTextFile(answer), Serialized(expected));
      // The answer file carries the client's settings: private on the client.
      EXPECT_EQ(ModeOf(answer), 0600u);
      // The media of the list, and only that.
      EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/common.txt"), "media common.txt");
      EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/linux-x8664/pkg/sub/b.bin"),
                "media linux-x8664/pkg/sub/b.bin");
      EXPECT_FALSE(Exists(clientFolder + "/linux-x8664/unlisted.bin"));
      // An upgrade of an old client gets the answer file in its software
      // cache folder too.
      if (op == 1) {
        EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/client-input.xml"), Serialized(expected));
        EXPECT_EQ(ModeOf(clientFolder + "/client-input.xml"), 0600u);
      }
      EXPECT_TRUE(CacheAnswerLeftovers().empty());

      const std::string program = sil && op != 4 ? clientHome + "/installer/silent_install"
                                  : op == 4      ? clientHome + "/kwpkgrm"
                                                 : clientFolder + "/silent_install";
      const std::string a = (sil ? clientFolder : clientHome) + "/PushInstall/client-input.xml";
      const std::string j = std::to_string(job);
      std::vector<std::string> argv;
      switch (op) {
        case 0:
        case 3:
        case 4:
          argv = {program, "-p", a, "-jobid", j};
          break;
        case 1:
          argv = {program, "-p", a, "-upgrade", instance, "-jobid", j};
          break;
        case 5:
          argv = {program, "-p", a, "-reinstall", instance, "-jobid", j};
          break;
        default:
          argv = {program};
          break;
      }
      EXPECT_EQ(runs[0].argv, argv);
      if (argv.size() > 1) {
        EXPECT_EQ(runs[0].File(a), Serialized(expected));
      }
      // Nothing more came: the launch succeeded.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(Events(job).size(), 2u);
    }
  }
}

// The standby Mainhost's answer file travels with the client's; the
// client's account in the request never reaches a log.
TEST_F(PushInstallTest, AStandbyMainhostsAnswerFileTravelsWithTheClients) {
  PushSpec spec;
  spec.jobId = 201;
  spec.standby = true;
  spec.packages = {1002, 1101};
  PerformOperationOnRemoteClient request = Request(spec);
  KwSecurity::Credentials account;
  account.setUserName("push-account-user");
  account.setPassword("s3cret-pw", 1);
  request.getRemClientInfo()->setClientAuth(account);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(201, 2), (std::vector<long long>{kEventStarted, kEventDone}));
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  PerformOperationOnRemoteClient* standby = request.getRelatedOperationsAt(0);
  ASSERT_NE(standby, nullptr);
  EXPECT_EQ(kwtest::ReadTextFile(clientHome + "/PushInstall/standbyMH-input.xml"),
            Serialized(*standby->getClientSetup()));
  EXPECT_EQ(kwtest::ReadTextFile(clientHome + "/PushInstall/client-input.xml"),
            Serialized(*request.getClientSetup()));
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
  EXPECT_EQ(CacheLog().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(ClientLog().find("s3cret-pw"), std::string::npos);
  EXPECT_NE(CacheLog().find("push-account-user"), std::string::npos);
  EXPECT_NE(CacheLog().find("Copying client-input.xml ansfile from " + cacheRoot +
                            "/install/Deployment/Install/push-"),
            std::string::npos);
}

// A SIL client of release 16 or higher, and the cache host pushing to
// itself, need neither a space check nor a sync of their cache: only the
// answer files travel before the launch.
TEST_F(PushInstallTest, ANewerSILClientGetsOnlyItsAnswerFiles) {
  ASSERT_TRUE(kit->SetString("client", "Installer", "nSILClient", "1"));
  PushSpec spec;
  spec.jobId = 251;
  spec.release = 16;
  spec.sil = true;
  spec.operationType = 1;
  PerformOperationOnRemoteClient request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(251, 2), (std::vector<long long>{kEventStarted, kEventDone}))
      << CacheLog();
  std::vector<kwtest::InstallerRun> runs = WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  const std::string answer = clientFolder + "/PushInstall/client-input.xml";
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{clientHome + "/installer/silent_install", "-p", answer,
                                      "-upgrade", instance, "-jobid", "251"}));
  EXPECT_EQ(kwtest::ReadTextFile(answer), Serialized(*request.getClientSetup()));
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
  std::string log = CacheLog();
  EXPECT_NE(log.find("No need to copy media/payload to SIL client"), std::string::npos);
  EXPECT_EQ(log.find("Checking space availability"), std::string::npos);
  EXPECT_EQ(log.find("[SyncClientForInstallOpV11]"), std::string::npos);
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

// Each failure of the push reaches the job manager as its own event after
// the start event, and nothing is launched.
TEST_F(PushInstallTest, FailuresReportTheirOwnEvents) {
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/SoftwareCache/KWMedia/15/Empty/.keep", ""));
  ::unlink((cacheRoot + "/SoftwareCache/KWMedia/15/Empty/.keep").c_str());
  struct Case {
    const char* name;
    PushSpec spec;
    int event;
    const char* logText;  // in the cache host's log
  };
  auto spec = [](long long job) {
    PushSpec s;
    s.jobId = job;
    return s;
  };
  std::vector<Case> cases;
  {
    Case c{"empty cache", spec(301), kEventCacheEmpty, "is empty or does not contain the packages"};
    c.spec.media = cacheRoot + "/SoftwareCache/KWMedia/15/Empty";
    cases.push_back(c);
  }
  {
    Case c{"list file missing", spec(302), kEventCacheEmpty,
           "Files are missing from Software cache"};
    c.spec.operationType = 5;  // its list file is in "Upgrade", removed below
    cases.push_back(c);
  }
  {
    Case c{"space short", spec(303), kEventShort, "Not enough space available on"};
    c.spec.spaceKB = 1LL << 50;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "list file missing") ::unlink(ListFile("Upgrade").c_str());
    PerformOperationOnRemoteClient request = Request(c.spec);
    EXPECT_EQ(Send(request).first, 0);
    EXPECT_EQ(WaitForEvents(c.spec.jobId, 2), (std::vector<long long>{kEventStarted, c.event}))
        << CacheLog();
    EXPECT_NE(CacheLog().find(c.logText), std::string::npos);
    EXPECT_FALSE(Exists(clientHome + "/PushInstall/client-input.xml"));
    EXPECT_TRUE(CacheAnswerLeftovers().empty());
  }
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
}

// The cache check measures the media folder and the payload folder of the
// client's system in it ("linux-x8664" for a Linux client): either one
// missing or holding no bytes (only empty folders) stops the push as an
// empty cache, naming the media folder; a payload with bytes, even only in
// a folder below it, passes on to the next steps (here the client's space,
// asked for more than any disk has, so nothing is copied).
TEST_F(PushInstallTest, TheCacheCheckNeedsBytesInTheMediaFolderAndItsPayload) {
  const std::string base = cacheRoot + "/SoftwareCache/KWMedia/15/";
  const struct {
    const char* name;                  // the media folder below base
    std::vector<const char*> files;    // written below it
    std::vector<const char*> folders;  // made below it, empty
    bool passes;
  } rows[] = {
      {"Missing", {}, {}, false},
      {"Empty", {}, {}, false},
      {"OnlyFolders", {}, {"linux-x8664/pkg"}, false},
      {"NoPayload", {"common.txt"}, {"other/pkg"}, false},
      {"EmptyPayload", {"common.txt"}, {"linux-x8664/pkg/sub"}, false},
      {"EmptyFileInPayload", {"common.txt"}, {}, false},
      {"PayloadBelow", {"common.txt", "linux-x8664/pkg/a.bin"}, {}, true},
  };
  long long job = 1200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = base + row.name;
    if (std::string(row.name) != "Missing") {
      ASSERT_TRUE(kwtest::MakeFolders(folder));
    }
    for (const char* f : row.files)
      ASSERT_TRUE(kwtest::WriteTextFile(folder + "/" + f, std::string("bytes of ") + f));
    for (const char* d : row.folders) ASSERT_TRUE(kwtest::MakeFolders(folder + "/" + d));
    if (std::string(row.name) == "EmptyFileInPayload") {
      ASSERT_TRUE(kwtest::WriteTextFile(folder + "/linux-x8664/empty.bin", ""));
    }
    PushSpec spec;
    spec.jobId = ++job;
    spec.media = folder;
    spec.spaceKB = 1LL << 50;
    PerformOperationOnRemoteClient request = Request(spec);
    EXPECT_EQ(Send(request).first, 0);
    EXPECT_EQ(WaitForEvents(job, 2),
              (std::vector<long long>{kEventStarted, row.passes ? kEventShort : kEventCacheEmpty}))
        << CacheLog();
    const std::string refusal = "Software Cache[" + folder + "] is empty or does not contain";
    EXPECT_EQ(CacheLog().find(refusal) != std::string::npos, !row.passes) << CacheLog();
    // A folder that is not there is said as the size's walk says it.
    const std::string name = row.name;
    if (name == "Missing" || name == "NoPayload") {
      const std::string gone = name == "Missing" ? folder : folder + "/linux-x8664";
      EXPECT_NE(CacheLog().find("Cannot stat on file [" + gone + "]"), std::string::npos)
          << CacheLog();
    }
  }
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

// The cache check measures the media folder the request's check reached
// below the software cache its worker holds: the push run here as the cache
// host runs it, the cache renamed away once the worker took hold of it and
// another put at its name whose media folder is empty, the push passes the
// check on the held cache's media (and stops at the client's space, asked
// for more than any disk has); the cache is never said to be empty.
TEST_F(PushInstallTest, TheCacheCheckMeasuresTheMediaInTheCacheTheWorkerHolds) {
  const std::string swcache = cacheRoot + "/SoftwareCache";
  const std::string away = swcache + "-away";
  const long long job = 1300;
  PushSpec spec;
  spec.jobId = job;
  spec.spaceKB = 1LL << 50;
  PerformOperationOnRemoteClient request = Request(spec);
  kit->Use("cache");
  {
    // As the cache host's dispatcher makes the worker that reaches the client.
    CKwPatchesUpdateDBClient worker(KWPI_Focus::getFocus().c_str(), kit->Mangled("cache").c_str(),
                                    4, kit->Mangled("client").c_str(), 4, nullptr, 0, nullptr,
                                    static_cast<unsigned long>(job), true);
    ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
    ASSERT_EQ(::rename(swcache.c_str(), away.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(kwtest::MakeFolders(media));
    worker.CopyPackagesToRemoteClient(&request);
  }
  kit->Use("client1");
  EXPECT_EQ(WaitForEvents(job, 1), (std::vector<long long>{kEventShort})) << CacheLog();
  EXPECT_EQ(CacheLog().find("is empty or does not contain"), std::string::npos) << CacheLog();
  EXPECT_TRUE(installer->Runs().empty());
  // The cache back under its name.
  kwtest::RemoveTree(swcache);
  ASSERT_EQ(::rename(away.c_str(), swcache.c_str()), 0) << std::strerror(errno);
}

// The media folder the push names, reached through a link below this host's
// software cache: a link that stays inside the cache (the media folder
// itself a link to a folder beside it, relative text; or the release folder
// above it, absolute text that begins with the cache's path) is followed,
// the media copied and the installer launched as without it. One that leads
// out refuses the push as a media folder outside the cache is refused, with
// the line naming the link; nothing of the outside folder reaches the client
// and nothing is run.
TEST_F(PushInstallTest, AMediaFolderBehindALinkIsFollowedInsideTheCacheAndRefusedOutside) {
  using kwtest::LinkLead;
  const std::string swcache = cacheRoot + "/SoftwareCache";
  const std::string outside = kit->Folder() + "/outside";
  const struct {
    const char* rel;  // below the software cache: what the link stands for
    LinkLead lead;
  } rows[] = {
      {"KWMedia/15/Unix", LinkLead::kInsideRelative},
      {"KWMedia/15", LinkLead::kInsideAbsolute},
      {"KWMedia/15/Unix", LinkLead::kOut},
  };
  long long job = 320;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.rel) + ": " + kwtest::LinkLeadName(row.lead));
    ++job;
    for (const std::string& gone :
         {swcache + "/KWMedia", swcache + "/store", outside, clientFolder + "/common.txt",
          clientFolder + "/linux-x8664", clientHome + "/PushInstall"})
      kwtest::RemoveTree(gone);
    ASSERT_NO_FATAL_FAILURE(WriteMedia());
    installer->ClearRuns();
    const std::string link = swcache + "/" + row.rel;
    const std::string behind = kwtest::PutBehindLink(swcache, row.rel, row.lead, outside);
    ASSERT_FALSE(behind.empty());
    const std::vector<std::string> before = kwtest::FilesBelow(behind);

    PushSpec spec;
    spec.jobId = job;
    PerformOperationOnRemoteClient request = Request(spec);
    EXPECT_EQ(Send(request).first, 0);
    const std::vector<long long> events = WaitForEvents(job, 2);
    if (row.lead != LinkLead::kOut) {
      EXPECT_EQ(events, (std::vector<long long>{kEventStarted, kEventDone}))
          << "the push did not go through the link";
      const bool done = events.size() == 2 && events[1] == kEventDone;
      EXPECT_EQ((done ? WaitForRuns(1) : installer->Runs()).size(), 1u);
      EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/linux-x8664/pkg/sub/b.bin"),
                "media linux-x8664/pkg/sub/b.bin");
      EXPECT_FALSE(kwtest::SaysRefused(CacheLog(), link));
      continue;
    }
    EXPECT_EQ(events, (std::vector<long long>{kEventStarted, kEventFailed}));
    EXPECT_TRUE(kwtest::SaysRefused(CacheLog(), link)) << "no line refuses [" << link << "]";
    EXPECT_TRUE(installer->Runs().empty());
    EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
    EXPECT_EQ(kwtest::FilesBelow(behind), before);
    EXPECT_TRUE(CacheAnswerLeftovers().empty());
  }
}

// The cache host's answer folder reached through a link to an outside folder
// (its list files moved there with it): the first folder the push reaches
// there is opened from the install home's handle without following a link,
// so the push stops with that step's line before anything is copied or run,
// and the outside folder gets nothing. For an install that folder is the
// package list's; a newer SIL client's upgrade lists no media and reaches the
// answer folder first.
TEST_F(PushInstallTest, AnAnswerFolderBehindALinkTakesNoAnswerFileOutside) {
  const std::string deployment = cacheRoot + "/install/Deployment";
  const std::string outside = kit->Folder() + "/outside-deployment";
  ASSERT_EQ(::rename(deployment.c_str(), outside.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), deployment.c_str()), 0);
  const std::vector<std::string> before = kwtest::FilesBelow(outside);
  struct Row {
    const char* what;
    PushSpec spec;
    std::string kind;  // the folder of Deployment the push names
    std::string line;  // the refusing step's line in the cache host's log
  };
  std::vector<Row> rows(2);
  rows[0] = {"an install", PushSpec(), "Install",
             "Failed to create the directory [" + deployment + "/Install]"};
  rows[0].spec.jobId = 311;
  rows[1] = {"a newer SIL client's upgrade", PushSpec(), "Upgrade",
             "Failed to create ans file [" + deployment + "/Upgrade/client-input.xml]"};
  rows[1].spec.jobId = 312;
  rows[1].spec.release = 16;
  rows[1].spec.sil = true;
  rows[1].spec.operationType = 1;
  ASSERT_TRUE(kit->SetString("client", "Installer", "nSILClient", "1"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PerformOperationOnRemoteClient request = Request(row.spec);
    EXPECT_EQ(Send(request).first, 0);
    EXPECT_EQ(WaitForEvents(row.spec.jobId, 2).size(), 2u) << CacheLog();
    EXPECT_NE(CacheLog().find(row.line), std::string::npos) << CacheLog();
    EXPECT_EQ(kwtest::FilesBelow(outside), before);
    EXPECT_EQ(ListDir(outside + "/" + row.kind).size(), 1u);  // the list file alone
    EXPECT_TRUE(installer->Runs().empty());
    EXPECT_FALSE(Exists(clientHome + "/PushInstall/client-input.xml"));
    EXPECT_FALSE(Exists(clientFolder + "/PushInstall/client-input.xml"));
  }
}

// The client refuses a package the push would install: the precheck's status
// is the push's event and nothing is copied or run. Disabled until the
// package-support precheck is in place (its seam reports 0x440000e0).
TEST_F(PushInstallTest, APackageTheClientRefusesStopsThePush) {
  // The check tool the precheck copies from the software cache to the client.
  ASSERT_TRUE(kwtest::WriteTextFile(media + "/detect", "#!/bin/sh\nexit 3\n"));
  PushSpec spec;
  spec.jobId = 351;
  spec.release = 16;
  spec.packages = {1155};
  PerformOperationOnRemoteClient request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(351, 2), (std::vector<long long>{kEventStarted, kEventPrecheck}))
      << CacheLog();
  EXPECT_NE(CacheLog().find("selected for install are"), std::string::npos);
  EXPECT_FALSE(Exists(clientHome + "/PushInstall/client-input.xml"));
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

TEST_F(PushInstallTest, AQuitOfTheJobStopsThePushBeforeAnyCopy) {
  kit->Use("mh");
  {
    CKwNetwork session;
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    bool timedOut = false;
    ASSERT_FALSE(
        session.Attach_RemoteDLL(kit->Mangled("cache").c_str(), &keys, nullptr, 60, timedOut)
            .IsError());
    UpdatePatches::QuitFlagReq quit;
    quit.setJobId(401);
    ASSERT_FALSE(session.SendXMLMessage(&quit, 0, -1).IsError());
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> answer;
    ASSERT_FALSE(session.ReceiveXMLMessage(msgId, answer, nullptr, 0, 60, timedOut).IsError());
    session.Disconnect(30);
  }
  kit->Use("client1");
  PushSpec spec;
  spec.jobId = 401;
  PerformOperationOnRemoteClient request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(401, 2), (std::vector<long long>{kEventStarted, kEventQuit}));
  EXPECT_NE(CacheLog().find("Quit Flag Set. Stopped processing the client"), std::string::npos);
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
  EXPECT_TRUE(installer->Runs().empty());
}

// The events after the start event, which must come first: the cache host's
// and the client's final events may arrive in either order.
std::set<long long> AfterStart(const std::vector<long long>& events) {
  EXPECT_FALSE(events.empty());
  if (events.empty()) return {};
  EXPECT_EQ(events[0], kEventStarted);
  return std::set<long long>(events.begin() + 1, events.end());
}

// The client refuses to launch (no installer where the launch looks) or the
// installer fails: the cache host reports the accepted launch, the client the
// failure.
TEST_F(PushInstallTest, AFailedLaunchOnTheClientIsReportedByTheClient) {
  installer->SetExitCode(3);
  PushSpec spec;
  spec.jobId = 501;
  PerformOperationOnRemoteClient request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(AfterStart(WaitForEvents(501, 3)),
            (std::set<long long>{kEventDone, kEventLaunchFailed}));
  EXPECT_EQ(Events(501).size(), 3u);
  EXPECT_EQ(installer->Runs().size(), 1u);

  installer->SetExitCode(0);
  ASSERT_EQ(::unlink((clientFolder + "/silent_install").c_str()), 0);
  spec.jobId = 502;
  request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(AfterStart(WaitForEvents(502, 3)),
            (std::set<long long>{kEventDone, kEventLaunchFailed}));
  EXPECT_EQ(installer->Runs().size(), 1u);
}

TEST_F(PushInstallTest, AnOldClientIsAskedWithTheLegacyLaunch) {
  PushSpec spec;
  spec.jobId = 601;
  spec.client = "frc";
  spec.release = 13;
  spec.operationType = 1;
  // An upgrade of an old client needs 50,000 KB less than stated: never
  // less than nothing.
  spec.spaceKB = 10;
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/install/Deployment/Upgrade/frc.kwtest-Out.txt",
                                    "common.txt\n"));
  PerformOperationOnRemoteClient request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(601, 2), (std::vector<long long>{kEventStarted, kEventDone}))
      << CacheLog();
  const std::string folder = kit->Root("frc") + "/sw";
  std::set<std::string> files;
  for (const auto& r : FakeMH::Records(kit->Root("frc"), "file"))
    if (r.fields.size() > 4 && r.fields[4] == "ok") files.insert(r.fields[2] + "/" + r.fields[1]);
  EXPECT_EQ(files,
            (std::set<std::string>{folder + "/frc-input.xml", folder + "/common.txt",
                                   kit->Root("frc") + "/install/PushInstall/frc-input.xml"}));
  // The launch: the legacy request with operation type 2 and the job.
  bool launched = false, spaceAsked = false;
  for (const auto& r : FakeMH::Records(kit->Root("frc"), "xdr")) {
    uint32_t id = 0;
    void* record = FakeMH::DecodeLegacy(r, id);
    if (record == nullptr) continue;
    if (id == KWSP_UPDATESPACECHECK_REQ) {
      spaceAsked = true;
      auto* req = static_cast<KWSP_UpdateSpaceCheckReq*>(record);
      EXPECT_EQ(std::string(req->destDir), folder);
      EXPECT_EQ(req->requiredSpace, 0u);
    }
    if (id == KWSP_AUTOUPDATEDATA_REQ) {
      auto* req = static_cast<KWSP_AutoUpdateDataReq61*>(record);
      launched = true;
      EXPECT_EQ(std::string(req->updateLocation), folder);
      EXPECT_EQ(std::string(req->clientInterfaceName), kit->Mangled("frc"));
      EXPECT_EQ(std::string(req->mhInterfaceName), kit->Mangled("cache"));
      EXPECT_EQ(req->operationType, 2);
      EXPECT_EQ(req->jobId, 601);
    }
    kwxdr::Free(id, record);
  }
  EXPECT_TRUE(launched);
  EXPECT_TRUE(spaceAsked);
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

// A client that cannot tell its free space is reported as such (its own
// cause), not as the generic failure of the operation.
TEST_F(PushInstallTest, AClientThatCannotTellItsSpaceIsReportedWithThatCause) {
  KWSP_UpdateSpaceCheckRsp space;
  std::memset(&space, 0, sizeof(space));
  space.status = 2;
  ASSERT_TRUE(FakeMH::SetLegacyReply(kit->Root("frc"), KWSP_UPDATESPACECHECK_REQ,
                                     KWSP_UPDATESPACECHECK_RSP, &space));
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/install/Deployment/Install/frc.kwtest-Out.txt",
                                    "common.txt\n"));
  PushSpec spec;
  spec.jobId = 651;
  spec.client = "frc";
  PerformOperationOnRemoteClient request = Request(spec);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(651, 2), (std::vector<long long>{kEventStarted, 0x44000074}))
      << CacheLog();
  EXPECT_TRUE(FakeMH::Records(kit->Root("frc"), "file").empty());
}

// A push from a peer that is not the Mainhost is refused by the request
// table; names and folders that would lead elsewhere are refused by the
// push: nothing is copied, nothing is run.
TEST_F(PushInstallTest, BadPushesAreRefusedAndNothingIsWrittenOrRun) {
  PushSpec fromPeer;
  fromPeer.jobId = 701;
  PerformOperationOnRemoteClient request = Request(fromPeer);
  std::pair<long long, std::string> answer = Send(request, "client1");
  EXPECT_EQ(answer.first, 1);
  EXPECT_EQ(answer.second, "Request refused: the peer is not the Mainhost");

  const std::string outside = kit->Folder() + "/outside";
  struct Case {
    const char* name;
    PushSpec spec;
  };
  auto spec = [](long long job) {
    PushSpec s;
    s.jobId = job;
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"client name with a line break", spec(702)});
  cases.back().spec.mangled = "client.kwtest*cli\nent";
  cases.push_back({"client name with a control character", spec(703)});
  cases.back().spec.mangled = "client.kwtest*cl\x01ient";
  cases.push_back({"absolute client name", spec(704)});
  cases.back().spec.mangled = "client.kwtest*/etc/x";
  cases.push_back({"client folder climbing out", spec(705)});
  cases.back().spec.folder = clientFolder + "/../../../outside";
  cases.push_back({"client folder with a line break", spec(706)});
  cases.back().spec.folder = clientFolder + "\nx";
  cases.push_back({"install directory climbing out", spec(707)});
  cases.back().spec.installDirectory = clientHome + "/../../outside";
  cases.push_back({"media outside the software cache", spec(708)});
  cases.back().spec.media = outside + "/KWMedia";
  cases.push_back({"media climbing out of the software cache", spec(709)});
  cases.back().spec.media = cacheRoot + "/SoftwareCache/../../outside/KWMedia";
  cases.push_back({"no operation type", spec(710)});
  cases.back().spec.operationType = -100;
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWMedia/linux-x8664/secret", "secret"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerformOperationOnRemoteClient r = Request(c.spec);
    EXPECT_EQ(Send(r).first, 0);
    EXPECT_EQ(WaitForEvents(c.spec.jobId, 2),
              (std::vector<long long>{kEventStarted, kEventFailed}));
  }
  EXPECT_TRUE(Events(701).empty());
  EXPECT_EQ(Count(CacheLog(), "[CopyPackagesToRemoteClient] Refusing the push:"), cases.size() - 1)
      << CacheLog();
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
  EXPECT_FALSE(Exists(clientHome + "/PushInstall"));
  EXPECT_EQ(ListDir(outside), std::vector<std::string>{"KWMedia"});
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
  EXPECT_TRUE(FakeMH::Records(kit->Root("frc"), "file").empty());
}

// Each refusal of what the request names is logged with its own cause, the
// first failing check's when several would refuse; the push ends with the
// generic failure and nothing is copied or run.
TEST_F(PushInstallTest, EachRefusedRequestLogsItsOwnCause) {
  using Request_ = PerformOperationOnRemoteClient;
  const std::string longMedia = media + "/" + std::string(1100, 'm');
  const std::string longFolder = clientFolder + "/" + std::string(1100, 'f');
  struct Row {
    const char* what;
    std::function<void(PushSpec&)> spec;
    std::function<void(Request_&)> edit;  // after the request is built
    std::string line;                     // the cache host's line, after the tag
  };
  const auto none = [](Request_&) {};
  const auto same = [](PushSpec&) {};
  const std::string refusing = "Refusing the push: ";
  const std::vector<Row> rows = {
      {"no target client", same, [](Request_& r) { r.unset(Request_::kFieldRemClientInfo); },
       "The push request does not name the target client"},
      {"a target without a name", same,
       [](Request_& r) { r.getRemClientInfo()->setMangledName(""); },
       "The push request does not name the target client"},
      {"no software cache location", same,
       [](Request_& r) {
         r.getSourceClientInfo()->unset(UpdatePatches::RemClientInfo::kFieldCachePath);
       },
       "The push request does not name the software cache location"},
      {"no client setup", same, [](Request_& r) { r.unset(Request_::kFieldClientSetup); },
       "The push request does not name the client setup"},
      {"the target checked before the cache location", same,
       [](Request_& r) {
         r.getRemClientInfo()->setMangledName("");
         r.getSourceClientInfo()->setCachePath("");
       },
       "The push request does not name the target client"},
      {"a client name with a space", [](PushSpec& s) { s.mangled = "client.kwtest*cl ient"; }, none,
       refusing + "the client name [cl ient] does not make a plain file name ([A-Za-z0-9._-]+)"},
      {"a host name with a space", [](PushSpec& s) { s.mangled = "client kwtest*client"; }, none,
       refusing + "the host name [client kwtest] is not a plain name ([A-Za-z0-9._-]+)"},
      {"a client folder with a control character",
       [&](PushSpec& s) { s.folder = clientFolder + "\tx"; }, none,
       refusing + "the client's software cache folder holds a control character"},
      {"a client folder climbing", [&](PushSpec& s) { s.folder = clientFolder + "/../x"; }, none,
       refusing + "the client's software cache folder climbs with \"..\""},
      {"a client folder too long", [&](PushSpec& s) { s.folder = longFolder; }, none,
       refusing + "the client's software cache folder is longer than 1023 characters"},
      {"an install directory climbing",
       [&](PushSpec& s) { s.installDirectory = clientHome + "/../x"; }, none,
       refusing + "the client's install directory climbs with \"..\""},
      {"a software cache location too long", [&](PushSpec& s) { s.media = longMedia; }, none,
       refusing + "the software cache location is longer than 1023 characters"},
      {"a software cache location outside the cache",
       [&](PushSpec& s) { s.media = kit->Folder() + "/elsewhere/KWMedia"; }, none,
       refusing + "the software cache location [" + kit->Folder() +
           "/elsewhere/KWMedia] is not in this host's software cache ("},
      {"the names checked before the folders",
       [&](PushSpec& s) {
         s.mangled = "client.kwtest*cl ient";
         s.folder = longFolder;
         s.media = longMedia;
       },
       none,
       refusing + "the client name [cl ient] does not make a plain file name ([A-Za-z0-9._-]+)"},
      {"the client's folders checked before the media",
       [&](PushSpec& s) {
         s.installDirectory = clientHome + "/../x";
         s.media = longMedia;
       },
       none, refusing + "the client's install directory climbs with \"..\""},
  };
  long long job = 750;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PushSpec spec;
    spec.jobId = ++job;
    row.spec(spec);
    Request_ request = Request(spec);
    row.edit(request);
    const size_t before = CacheLog().size();
    EXPECT_EQ(Send(request).first, 0);
    EXPECT_EQ(WaitForEvents(job, 2), (std::vector<long long>{kEventStarted, kEventFailed}));
    const std::string added = CacheLog().substr(before);
    EXPECT_EQ(Count(added, "[CopyPackagesToRemoteClient] " + row.line), 1u) << added;
    EXPECT_EQ(Count(added, "[CopyPackagesToRemoteClient] Refusing the push:") +
                  Count(added, "[CopyPackagesToRemoteClient] The push request does not name"),
              1u)
        << "one cause only";
  }
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_FALSE(Exists(clientFolder + "/common.txt"));
  EXPECT_FALSE(Exists(clientHome + "/PushInstall"));
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

// The answer files the cache host writes carry the client's settings: they
// are the cache host's own (0600, in a private folder 0700) for as long as
// they are there. frc holds the copy of the first file, so the files stay in
// place until the test has looked at them.
TEST_F(PushInstallTest, TheCacheHostWritesAnswerFilesOnlyItMayRead) {
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/install/Deployment/Install/frc.kwtest-Out.txt",
                                    "common.txt\n"));
  ASSERT_TRUE(FakeMH::HoldFiles(kit->Root("frc"), true));
  PushSpec spec;
  spec.jobId = 901;
  spec.client = "frc";
  spec.standby = true;
  PerformOperationOnRemoteClient request = Request(spec);
  CKwNetwork session;
  EXPECT_EQ(Start(request, session).first, 0);

  // The private folder of the push and its two answer files (the standby
  // Mainhost's and the client's).
  std::string folder;
  std::vector<std::string> answers;
  for (int i = 0; i < 3000 && answers.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answers.clear();
    for (const std::string& leftover : CacheAnswerLeftovers()) {
      if (leftover.find("/push-") == std::string::npos) continue;
      folder = leftover;
      for (const std::string& name : ListDir(folder))
        if (name.size() > 10 && name.compare(name.size() - 10, 10, "-input.xml") == 0)
          answers.push_back(folder + "/" + name);
    }
  }
  EXPECT_EQ(answers.size(), 2u) << CacheLog();
  EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  for (const std::string& answer : answers) {
    struct stat st;
    ASSERT_EQ(::lstat(answer.c_str(), &st), 0) << answer;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << answer;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << answer;
    EXPECT_EQ(st.st_uid, ::geteuid()) << answer;
  }
  ASSERT_TRUE(FakeMH::HoldFiles(kit->Root("frc"), false));
  EXPECT_EQ(WaitForEvents(901, 2), (std::vector<long long>{kEventStarted, kEventDone}))
      << CacheLog();
  EXPECT_FALSE(session.Disconnect(30).IsError());
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

// A remote cache serves as many clients at a time as its limit allows; the
// count goes back when a push ends.
TEST_F(PushInstallTest, TheClientLimitHoldsWhileAPushIsRunning) {
  ASSERT_TRUE(kit->SetNumber("cache", "UpdateFlags", "nMaxClientCntForRemoteCache", 1));
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/install/Deployment/Install/frc.kwtest-Out.txt",
                                    "common.txt\n"));
  // frc stops answering: the first push waits for it, holding the one place.
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGSTOP), 0);
  PushSpec first;
  first.jobId = 801;
  first.client = "frc";
  PerformOperationOnRemoteClient request = Request(first);
  CKwNetwork firstSession;
  ASSERT_EQ(Start(request, firstSession).first, 0);
  auto waitLog = [&](const std::string& text, size_t count) {
    return kwtest::WaitForText(cacheRoot + "/log/AutoInstall.log", text, count, 60000);
  };
  ASSERT_TRUE(waitLog("No.Of Clients currently processing is 1", 1));
  PushSpec second = first;
  second.jobId = 802;
  request = Request(second);
  EXPECT_EQ(Send(request).first, 0);
  EXPECT_EQ(WaitForEvents(802, 1), std::vector<long long>{kEventLimit});
  EXPECT_TRUE(waitLog("Maximum no.of clients reached for this remote cache.", 1));
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGCONT), 0);
  EXPECT_EQ(WaitForEvents(801, 2), (std::vector<long long>{kEventStarted, kEventDone}))
      << CacheLog();
  EXPECT_TRUE(waitLog("No.Of Clients currently processing is 0", 1));
  EXPECT_FALSE(firstSession.Disconnect(30).IsError());
  EXPECT_NE(CacheLog().find("simulateneously for this remote cache is 1"), std::string::npos);
}

// The media of an old client goes from the folder the push's check reached,
// whatever happens at its name before the copy: frc holds the answer file's
// copy (the media listed, not yet sent) while the media folder is renamed
// away and another put at its name, or while a listed folder is removed.
// The client gets the held folder's bytes and none of the other's; a listed
// folder gone from the held media fails the copy as a source that cannot be
// opened, after the loose files and with the walk's line.
TEST_F(PushInstallTest, TheMediaIsSentFromTheFolderTheCheckHeld) {
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/install/Deployment/Install/frc.kwtest-Out.txt",
                                    "common.txt\nlinux-x8664/pkg\n"));
  const std::string held = media + ".held";
  const std::string sent = kit->Root("frc") + "/sw";
  struct Case {
    const char* what;
    std::function<void()> change;  // while the answer file's copy is held
    int event;
    std::map<std::string, std::string> received;  // below sent: its bytes
    const char* refusal;                          // the walk's line, "" for none
  };
  const std::vector<Case> cases = {
      {"the media folder renamed away, another at its name",
       [&] {
         ASSERT_EQ(::rename(media.c_str(), held.c_str()), 0);
         for (const char* f : {"common.txt", "linux-x8664/pkg/a.bin", "linux-x8664/pkg/other.bin"})
           ASSERT_TRUE(kwtest::WriteTextFile(media + "/" + f, std::string("other ") + f));
       },
       kEventDone,
       {{"common.txt", "media common.txt"},
        {"linux-x8664/pkg/a.bin", "media linux-x8664/pkg/a.bin"},
        {"linux-x8664/pkg/sub/b.bin", "media linux-x8664/pkg/sub/b.bin"}},
       ""},
      {"a listed folder removed from the media folder",
       [&] { kwtest::RemoveTree(media + "/linux-x8664/pkg"); },
       kEventCopyFailed,
       {{"common.txt", "media common.txt"}},
       "[CopyAllPatchFiles] Error in opening directory [%s/linux-x8664/pkg], errno [2]"},
  };
  long long job = 950;
  size_t heldCopies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++job;
    kwtest::RemoveTree(sent);
    ASSERT_TRUE(FakeMH::HoldFiles(kit->Root("frc"), true));
    PushSpec spec;
    spec.jobId = job;
    spec.client = "frc";
    PerformOperationOnRemoteClient request = Request(spec);
    CKwNetwork session;
    EXPECT_EQ(Start(request, session).first, 0);
    ASSERT_TRUE(kwtest::WaitForText(cacheRoot + "/log/AutoInstall.log", "ansfile from",
                                    ++heldCopies, 60000))
        << CacheLog();
    c.change();
    ASSERT_TRUE(FakeMH::HoldFiles(kit->Root("frc"), false));
    EXPECT_EQ(WaitForEvents(job, 2), (std::vector<long long>{kEventStarted, c.event}))
        << CacheLog();
    EXPECT_FALSE(session.Disconnect(30).IsError());
    // The files the client got but the answer file.
    std::vector<std::string> all;
    EXPECT_TRUE(GetAllFilesInDir(sent, "", all, true)) << sent;
    std::set<std::string> mediaFiles;
    for (const std::string& f : all)
      if (f.find("-input.xml") == std::string::npos) mediaFiles.insert(f);
    std::set<std::string> expected;
    for (const auto& r : c.received) {
      expected.insert(r.first);
      EXPECT_EQ(kwtest::ReadTextFile(sent + "/" + r.first), r.second) << r.first;
    }
    EXPECT_EQ(mediaFiles, expected);
    const std::string log = CacheLog();
    const std::string srcDir =
        "srcDir " + media + "/linux-x8664/pkg destDir " + sent + "/linux-x8664/pkg";
    EXPECT_EQ(Count(log, srcDir), heldCopies) << log;
    if (c.refusal[0] != '\0') {
      char line[1024];
      std::snprintf(line, sizeof line, c.refusal, media.c_str());
      EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_NE(log.find("Failed to copy packages to remote client"), std::string::npos);
    }
    // The media back as SetUp wrote it.
    if (::access(held.c_str(), F_OK) == 0) {
      kwtest::RemoveTree(media);
      ASSERT_EQ(::rename(held.c_str(), media.c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(WriteMedia());
  }
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

// The answer files go from the push's own folder as it was made, whatever
// stands at its name afterwards: while frc holds the first answer file's
// copy (an old client's upgrade sends them twice), the folder is renamed
// away and another put at its name, or an answer file is taken from it.
// The client gets the held folder's answer file at both places; a file gone
// from the held folder fails the push with the line of a missing file.
TEST_F(PushInstallTest, TheAnswerFilesGoFromThePushsOwnFolderAsMade) {
  const std::string upgrade = cacheRoot + "/install/Deployment/Upgrade";
  ASSERT_TRUE(kwtest::WriteTextFile(upgrade + "/frc.kwtest-Out.txt", "common.txt\n"));
  const std::string frc = kit->Root("frc");
  const std::vector<std::string> landed = {frc + "/sw/frc-input.xml",
                                           frc + "/install/PushInstall/frc-input.xml"};
  // The push's own folder, as it stands in the answer folder.
  auto pushFolder = [&] {
    for (const std::string& name : ListDir(upgrade))
      if (name.rfind("push-", 0) == 0) return upgrade + "/" + name;
    return std::string();
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // of the push's folder, while held
    std::vector<long long> events;
    bool received;  // the held folder's answer file reached the client
  };
  const std::vector<Case> cases = {
      {"the folder renamed away, another at its name",
       [&](const std::string& folder) {
         ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
         ASSERT_TRUE(kwtest::WriteTextFile(folder + "/frc-input.xml", "other answer"));
       },
       {kEventStarted, kEventDone},
       true},
      {"the answer file taken from the folder",
       [&](const std::string& folder) {
         ASSERT_EQ(::unlink((folder + "/frc-input.xml").c_str()), 0);
       },
       {kEventStarted, kEventCacheEmpty, kEventCopyFailed},
       false},
  };
  long long job = 1101;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++job;
    kwtest::RemoveTree(frc + "/sw");
    kwtest::RemoveTree(frc + "/install/PushInstall");
    ASSERT_TRUE(FakeMH::HoldFiles(frc, true));
    PushSpec spec;
    spec.jobId = job;
    spec.client = "frc";
    spec.release = 13;
    spec.operationType = 1;
    PerformOperationOnRemoteClient request = Request(spec);
    const std::string copying = "Copying frc-input.xml ansfile from";
    const size_t copies = Count(CacheLog(), copying);
    CKwNetwork session;
    EXPECT_EQ(Start(request, session).first, 0);
    ASSERT_TRUE(kwtest::WaitForText(cacheRoot + "/log/AutoInstall.log", copying, copies + 1, 60000))
        << CacheLog();
    const std::string folder = pushFolder();
    ASSERT_FALSE(folder.empty()) << CacheLog();
    c.change(folder);
    ASSERT_TRUE(FakeMH::HoldFiles(frc, false));
    EXPECT_EQ(WaitForEvents(job, c.events.size()), c.events) << CacheLog();
    EXPECT_FALSE(session.Disconnect(30).IsError());
    const std::string log = CacheLog();
    for (const std::string& file : landed) {
      if (Exists(file)) {
        EXPECT_EQ(kwtest::ReadTextFile(file), Serialized(*request.getClientSetup())) << file;
      }
    }
    if (c.received) {
      for (const std::string& file : landed) EXPECT_TRUE(Exists(file)) << file;
    } else {
      EXPECT_NE(log.find("while transferring file [frc-input.xml] from source dir [" + folder +
                         "] to dest dir["),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("ErrorStr = cannot open " + folder +
                         "/frc-input.xml: No such file or directory"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Failed to transfer xml ans file [" + folder + "/frc-input.xml]"),
                std::string::npos)
          << log;
    }
    // The answer folder as it was before the push.
    for (const std::string& name : ListDir(upgrade))
      if (name.rfind("push-", 0) == 0) kwtest::RemoveTree(upgrade + "/" + name);
  }
  EXPECT_TRUE(CacheAnswerLeftovers().empty());
}

}  // namespace
