// The update road as it runs in the field, one host process per machine on
// loopback: a Mainhost ("mh", the fake Mainhost, which records the
// job-manager reports), an update agent ("ua") and two clients ("client1",
// "client2") running the update library behind their session entries. This
// process plays the Mainhost (or client2, a peer that may not ask) and sends
// UpdatePatches::UpdatesOpReq exactly as the Mainhost does. The update
// installer "InstallUpdates" in each host's update cache is a test installer
// that records its argument vector and the files it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"
#include "support/TestInstaller.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using clienttest::kClientEntryKey;
using clienttest::kClientLibraryKey;
using clienttest::Keys;
using kwtest::FakeMH;
using UpdatePatches::UpdatesOpReq;

const uint32_t kFieldErrorCode = 0x9cb015;
const uint32_t kFieldErrorMessage = 0xb7ecdf;

const int kInstalling = 0x44000071;
const int kSyncing = 0x44000070;
const int kFailed = 0x44000073;

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldScale = kwclock::Scale();
    kwclock::SetScale(0.1);
    kit.reset(new kwtest::HostKit({{"mh", true}, {"ua"}, {"client1"}, {"client2"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    for (const char* host : {"ua", "client1"}) {
      ASSERT_TRUE(kit->ServeLibrary(host, kClientLibraryKey, kwtest::HostKit::UpdateLibraryPath(),
                                    kClientEntryKey, "LocalSPDataReqHandler"));
      ASSERT_TRUE(kit->SetNumber(host, "EventManager", "nDebugLevel", 10));
    }
    mhRoot = kit->Root("mh");
    Vouch(false);
    installer.reset(new kwtest::TestInstaller(kit->Folder() + "/installer-record"));
    for (const char* host : {"ua", "client1"}) {
      ASSERT_TRUE(installer->Place(Location(host) + "/InstallUpdates"));
      ASSERT_TRUE(
          installer->AlsoCopy({Home(host) + "/KwSPUpdates.txt", Home(host) + "/KwUpdates.txt"}));
    }
    std::string error;
    for (const char* host : {"mh", "ua", "client1"}) ASSERT_TRUE(kit->Start(host, &error)) << error;
  }

  void TearDown() override {
    kit.reset();
    kwclock::SetScale(m_oldScale);
  }

  // Whether the Mainhost vouches for every peer that it is asked about.
  void Vouch(bool yes) {
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(yes ? 0 : 1);
    if (yes)
      verify.setCachePath(kit->Folder());
    else
      verify.setErrorText("not a known cache");
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
  }

  std::string Home(const std::string& host) const { return kit->Root(host) + "/install"; }
  std::string Location(const std::string& host) const {
    return kit->Root(host) + "/SoftwareCache/KWUpdates/16/Unix";
  }
  std::string Log(const std::string& host) const {
    return kwtest::ReadTextFile(kit->Root(host) + "/log/AutoInstall.log");
  }

  // An update operation for the target host, with ua as the update agent.
  UpdatesOpReq Request(int operation, long long jobId, const std::string& target,
                       const std::string& location) {
    UpdatesOpReq request;
    request.setOperationType(operation);
    request.setOpJobId(jobId);
    UpdatePatches::RemClientInfo client;
    client.setMangledName(kit->Mangled(target));
    client.setCachePath(location);
    client.setClientId(target == "ua" ? 3 : 5);
    client.setReleaseId(16);
    client.setOsId(16);
    request.setRemClientInfo(client);
    UpdatePatches::RemoteCacheInfo agent;
    agent.setCacheHostName(kit->Mangled("ua"));
    agent.setCacheLocation(kit->Root("ua") + "/SoftwareCache");
    request.addUpdateAgents(agent);
    request.makeFeatureReleaseUpdates();
    request.addFeatureReleaseUpdates("Linux_SP16_U1");
    request.addFeatureReleaseUpdates("Linux_SP16_U2");
    request.makeAdditionalUpdates();
    request.addAdditionalUpdates("Linux_U7");
    request.setFeatureReleaseName("SP16");
    return request;
  }

  // Sends the request as host `as` to host `to`; the answer (null when none).
  std::unique_ptr<CNMessageBase> Send(const std::string& as, const std::string& to,
                                      CNMessageBase& request, long long jobId) {
    kit->Use(as);
    CKwNetwork session;
    session.SetJobId(jobId);
    kwsExecuteRemoteDllType keys = Keys(kClientLibraryKey, kClientEntryKey);
    bool timedOut = false;
    CTqError error =
        session.Attach_RemoteDLL(kit->Mangled(to).c_str(), &keys, nullptr, 300, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return nullptr;
    error = session.SendXMLMessage(&request, 0, -1);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(session, 300);
    session.Disconnect(30);
    return answer;
  }

  // Events the job manager received for a job; waits (real time) until
  // there are count of them.
  std::vector<long long> Events(long long jobId, size_t count) {
    return FakeMH::WaitForJobEvents(mhRoot, jobId, count);
  }

  // Waits (real time) until the installer ran count times.
  std::vector<kwtest::InstallerRun> Runs(size_t count) { return installer->WaitForRuns(count); }

  std::string ExpectedConfig(const std::string& host, long long jobId,
                             const std::string& spLine) const {
    return "SPUPDATEFILE=" + Home(host) +
           "/KwSPUpdates.txt\nNUMSPUPDATES=2\nADDUPDATEFILE=" + Home(host) +
           "/KwUpdates.txt\nNUMADDUPDATES=1\nUPDATE_LOCATION=" + Location(host) + "\n" + spLine +
           "\nMACHINENAME=" + host + "\nJOBID=" + std::to_string(jobId) + "\n";
  }

  std::unique_ptr<kwtest::HostKit> kit;
  std::unique_ptr<kwtest::TestInstaller> installer;
  std::string mhRoot;

 private:
  double m_oldScale = 1.0;
};

// The Mainhost's install request: accepted at once, then the client writes
// the installer's three files and runs the installer from its update cache
// with the options the request asks for. An installer that exits non-zero
// has still run: it reports its own outcome.
TEST_F(UpdateRoad, TheMainhostsInstallRequestRunsTheInstallerOnTheClient) {
  struct Case {
    const char* name;
    long long removeIntersecting, restartShell;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"no options", 0, 0, {}},
      {"both options", 1, 1, {"-rmvInterSectingDiag", "-restartMacFinder"}},
      {"flags of 2", 2, 2, {"-rmvInterSectingDiag"}},
  };
  installer->SetExitCode(3);
  long long job = 1100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    installer->ClearRuns();
    UpdatesOpReq request = Request(1, job, "client1", Location("client1"));
    request.setRemoveIntersectingDiag(c.removeIntersecting);
    request.setRestartShell(c.restartShell);
    std::unique_ptr<CNMessageBase> answer = Send("mh", "client1", request, job);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);
    std::vector<kwtest::InstallerRun> runs = Runs(1);
    ASSERT_EQ(runs.size(), 1u);
    const std::string config = Home("client1") + "/KwSPUpdatesConfig.txt";
    std::vector<std::string> argv = {Location("client1") + "/InstallUpdates",
                                     "-autoupdate",
                                     "-vm",
                                     "Instance001",
                                     config,
                                     "-Local"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(runs[0].argv, argv);
    EXPECT_EQ(runs[0].startedAs, argv[0]);
    EXPECT_EQ(runs[0].File(config), ExpectedConfig("client1", job, "SPNAME=SP16"));
    EXPECT_EQ(runs[0].File(Home("client1") + "/KwSPUpdates.txt"), "Linux_SP16_U1\nLinux_SP16_U2\n");
    EXPECT_EQ(runs[0].File(Home("client1") + "/KwUpdates.txt"), "Linux_U7\n");
    EXPECT_EQ(Events(job, 1), std::vector<long long>{kInstalling});
  }
}

// The agent's sync-and-install request for itself: no sync, and the install
// request goes on to its own client service with operation 1.
TEST_F(UpdateRoad, AnAgentThatIsItsOwnTargetForwardsWithoutASync) {
  Vouch(true);
  UpdatesOpReq request = Request(2, 1201, "ua", Location("ua"));
  std::unique_ptr<CNMessageBase> answer = Send("mh", "ua", request, 1201);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);
  std::vector<kwtest::InstallerRun> runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv.at(0), Location("ua") + "/InstallUpdates");
  EXPECT_EQ(runs[0].File(Home("ua") + "/KwSPUpdatesConfig.txt"),
            ExpectedConfig("ua", 1201, "SPNAME=SP16"));
  EXPECT_EQ(Events(1201, 1), std::vector<long long>{kInstalling});
  std::string log = Log("ua");
  EXPECT_NE(log.find("Update sync is not required as remote cache [Client ID=3] is getting "
                     "patched. Proceeding to launch install updates."),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "Update operation type in request is [1]"), 1u);
}

// The agent's sync-and-install request for a client: the client's update
// cache is brought in step with the agent's, then the client installs.
TEST_F(UpdateRoad, TheAgentSyncsTheClientThenTheClientInstalls) {
  Vouch(true);
  UpdatesOpReq request = Request(2, 1251, "client1", Location("client1"));
  std::unique_ptr<CNMessageBase> answer = Send("mh", "ua", request, 1251);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);
  std::vector<kwtest::InstallerRun> runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u) << Log("ua");
  EXPECT_EQ(runs[0].argv.at(0), Location("client1") + "/InstallUpdates");
  EXPECT_EQ(runs[0].File(Home("client1") + "/KwSPUpdatesConfig.txt"),
            ExpectedConfig("client1", 1251, "SPNAME=SP16"));
  EXPECT_EQ(Events(1251, 2), (std::vector<long long>{kSyncing, kInstalling}));
}

// Requests that may not run: refused by the request table (a peer that is
// not the Mainhost, an install from a peer the Mainhost does not vouch for)
// or by the install (a location outside the update cache, a line break in a
// value): nothing runs and nothing is written.
TEST_F(UpdateRoad, RequestsThatMayNotRunAreRefusedAndNothingRuns) {
  // client2 is not vouched for: no install.
  UpdatesOpReq install = Request(1, 1301, "client1", Location("client1"));
  std::unique_ptr<CNMessageBase> answer = Send("client2", "client1", install, 1301);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_EQ(answer->getstring(kFieldErrorMessage),
            "Request refused: the peer is neither the Mainhost nor a trusted source");
  // Even vouched for, only the Mainhost may ask for a sync and install.
  Vouch(true);
  UpdatesOpReq sync = Request(2, 1302, "client1", Location("client1"));
  answer = Send("client2", "ua", sync, 1302);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_EQ(answer->getstring(kFieldErrorMessage), "Request refused: the peer is not the Mainhost");

  // The Mainhost's requests with bad values: accepted, then refused by the install.
  const std::string outside = kit->Root("client1") + "/outside";
  ASSERT_TRUE(installer->Place(outside + "/InstallUpdates"));
  struct Case {
    const char* name;
    std::string location, spName, update;
  };
  const std::vector<Case> cases = {
      {"parent folders", Location("client1") + "/../../../../outside", "SP16", "U1"},
      {"absolute path outside the cache", outside, "SP16", "U1"},
      {"line break in the feature release name", Location("client1"), "SP16\nJOBID=9", "U1"},
      {"control character in an update", Location("client1"), "SP16", "U1\x1b"},
  };
  long long job = 1310;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    UpdatesOpReq bad = Request(1, job, "client1", c.location);
    bad.setFeatureReleaseName(c.spName);
    bad.addAdditionalUpdates(c.update);
    answer = Send("mh", "client1", bad, job);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Events(job, 2), (std::vector<long long>{kInstalling, kFailed}));
  }
  EXPECT_TRUE(installer->Runs().empty());
  for (const char* name : {"KwSPUpdates.txt", "KwUpdates.txt", "KwSPUpdatesConfig.txt"})
    EXPECT_FALSE(Exists(Home("client1") + "/" + name)) << name;
  EXPECT_EQ(Count(Log("client1"), "Refusing to install updates"), cases.size());
  EXPECT_EQ(Count(Log("ua"), "Update operation type in request is"), 0u);
}

// An upgrade of the platform stops its services, the one that started the
// installer among them: the service's stop leaves the update installer
// running to its end. The installer here stops client1's service itself,
// waits 2 s and writes a file: the service ends by itself meanwhile, the
// file is written, one line names the installer left running, and the
// install, whose end the service did not see, is not reported as done.
TEST_F(UpdateRoad, TheServicesStopLeavesTheUpdateInstallerRunningToItsEnd) {
  const std::string finished = kit->Folder() + "/installer-finished";
  const std::string program = Location("client1") + "/InstallUpdates";
  const pid_t service = kit->Pid("client1");
  ASSERT_GT(service, 0);
  // After its 2 s the installer also waits (at most 30 s) until the service
  // is gone, so that a stop that waited for it would never end.
  const std::string pid = std::to_string(service);
  ASSERT_TRUE(kwtest::WriteTextFile(
      program, "#!/bin/sh\nkill -TERM " + pid + "\nsleep 2\ni=0\nwhile kill -0 " + pid +
                   " 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                   "echo installed > '" +
                   finished + ".tmp'\nmv '" + finished + ".tmp' '" + finished + "'\n"));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  UpdatesOpReq request = Request(1, 1501, "client1", Location("client1"));
  std::unique_ptr<CNMessageBase> answer = Send("mh", "client1", request, 1501);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);
  // The service ends by itself (Stop only waits for it: a second SIGTERM
  // changes nothing) while the installer runs.
  int status = -1;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(kit->Stop("client1", &status, 15000)) << "kwhostd did not end";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("client1");
  bool written = false;
  for (int i = 0; i < 1000 && !(written = Exists(finished)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(written) << "the installer did not reach its end";
  EXPECT_EQ(kwtest::ReadTextFile(finished), "installed\n");
  const std::string log = Log("client1");
  EXPECT_EQ(Count(log, "Program [" + program +
                           "] installs or removes software and was left running with what it "
                           "started: the host service is stopping"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "Returned from Patch installation"), 0u) << log;
  std::printf("kwhostd ended %.2f s after the request's answer\n", seconds);
}

// The legacy road: the Mainhost's worker sends 0x3c000008 built from a
// remote-update request; the client acknowledges, then runs the update
// installer (or, for operation types 1, 3 and 5, the client installer) from
// the update location in its software cache.
TEST_F(UpdateRoad, TheLegacyRequestRunsTheInstallersOnTheClient) {
  kit->Use("mh");
  std::string location = Location("client1");
  std::string clientName = kit->Mangled("client1");
  std::string mainhost = kit->Mangled("mh");
  std::string spName = "SP16";
  std::string u1 = "Linux_SP16_U1", u2 = "Linux_U7";
  KWSP_PatchInfo entries[2];
  entries[0].updateType = 7;
  entries[0].updateName = &u1[0];
  entries[1].updateType = 0;
  entries[1].updateName = &u2[0];
  KWSP_UARemoteUpdateReq request;
  std::memset(&request, 0, sizeof(request));
  request.updateLocation = &location[0];
  request.clientInterfaceName = &clientName[0];
  request.mhInterfaceName = &mainhost[0];
  request.spName = &spName[0];
  request.numPatches = 2;
  request.patches = entries;
  request.jobId = 1401;
  request.operationType = 2;
  request.locationType = 0;

  installer->SetExitCode(3);
  {
    CKwPatchesUpdateDBClient worker(nullptr, mainhost.c_str(), 1, clientName.c_str(), 4, nullptr, 0,
                                    nullptr, 1401, true);
    EXPECT_TRUE(worker.launchInstallUpdatesReq(&request)) << worker.GetErrorMsg();
  }
  std::vector<kwtest::InstallerRun> runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // Operation type 2: the files lie in the update location.
  const std::string config = location + "/KwSPUpdatesConfig.txt";
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{location + "/InstallUpdates", "-autoupdate",
                                                    "-vm", "Instance001", config, "-Share"}));
  EXPECT_EQ(runs[0].startedAs, location + "/InstallUpdates");
  EXPECT_EQ(runs[0].File(config),
            "SPUPDATEFILE=" + location + "/KwSPUpdates.txt\nNUMSPUPDATES=1\nADDUPDATEFILE=" +
                location + "/KwUpdates.txt\nNUMADDUPDATES=1\nUPDATE_LOCATION=" + location +
                "\nSPNAME=SP16\nMACHINENAME=client1\nJOBID=1401\n");
  EXPECT_EQ(kwtest::ReadTextFile(location + "/KwSPUpdates.txt"), "Linux_SP16_U1\n");
  EXPECT_EQ(kwtest::ReadTextFile(location + "/KwUpdates.txt"), "Linux_U7\n");

  // The client installer: its answer file beside it.
  installer->ClearRuns();
  ASSERT_TRUE(installer->Place(location + "/silent_install"));
  request.operationType = 3;
  request.jobId = 1402;
  {
    CKwPatchesUpdateDBClient worker(nullptr, mainhost.c_str(), 1, clientName.c_str(), 4, nullptr, 0,
                                    nullptr, 1402, true);
    EXPECT_TRUE(worker.launchInstallUpdatesReq(&request));
  }
  runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{location + "/silent_install", "-p",
                                                    location + "/seed.ans", "-jobid", "1402"}));
  EXPECT_EQ(runs[0].startedAs, location + "/silent_install");
  // The client installer fails on a non-zero exit: the second reply says so.
  EXPECT_NE(Log("client1").find("Patch installation failed"), std::string::npos);

  // A location outside the software cache and the install home runs nothing.
  installer->ClearRuns();
  std::string outside = kit->Root("client1") + "/outside";
  ASSERT_TRUE(installer->Place(outside + "/InstallUpdates"));
  request.updateLocation = &outside[0];
  request.operationType = 0;
  request.jobId = 1403;
  {
    CKwPatchesUpdateDBClient worker(nullptr, mainhost.c_str(), 1, clientName.c_str(), 4, nullptr, 0,
                                    nullptr, 1403, true);
    EXPECT_TRUE(worker.launchInstallUpdatesReq(&request));
  }
  EXPECT_EQ(Events(1403, 1), std::vector<long long>{kFailed});
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_FALSE(Exists(outside + "/KwSPUpdatesConfig.txt"));
}

}  // namespace
