// The loose updates of a push copied to a client across real hosts: this
// process plays the pushing host (client1, whose software cache the cache
// fixture builds) and sends to
//  - "rc", a UNIX client running the update library itself, and
//  - "frc", a Windows client (the fake Mainhost's entry under the client
//    keys, reading '\' in destination folders as a separator), which records
//    every file it is sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/CacheFixture.h"
#include "support/KwHostKit.h"
#include "support/OpenGate.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::FakeMH;
using UpdatePatches::PerformOperationOnRemoteClient;

const int kLinuxOs = 16;
const int kWinX64 = 3;

class UpdatesToClientTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPushTargets("client", true));
    rcInstall = kit->Root("rc") + "/client";
    cacheRoot = kit->Folder() + "/cache";
    kwtest::CacheFixture cache(cacheRoot);
    std::string linux = kwtest::FixtureOSName(kLinuxOs);
    cache.UpdateTree(15, kLinuxOs)
        .Installer({{"install.sh", "installer"}})
        .Update(kwtest::FixtureUpdate(linux + "_U1")
                    .Binary("bin/agent.so", "agent", {1002}, 7)
                    .Binary("bin/other.so", "other", {5}, 7));
    cache.UpdateTree(15, kWinX64)
        .Installer({{"setup.exe", "installer"}})
        .Update(kwtest::FixtureUpdate("winx64_U1").Binary("bin\\a.dll", "A", {1002}, 3));
  }

  std::unique_ptr<CKwPatchesUpdateDBClient> WorkerTo(const std::string& peer, unsigned long jobId) {
    return std::unique_ptr<CKwPatchesUpdateDBClient>(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), 4, kit->Mangled(peer).c_str(), 4, nullptr, 0,
        nullptr, jobId, true));
  }

  // A push of the updates to the client: its OS, install folder, binary set
  // and the updates (none when updates is empty and withInfo false).
  PerformOperationOnRemoteClient Push(int osId, const std::string& installFolder, int binarySet,
                                      const std::vector<std::string>& updates, bool withInfo = true,
                                      int kind = 0) {
    PerformOperationOnRemoteClient request;
    request.setKind(kind);
    UpdatePatches::RemClientInfo source;
    source.setCachePath(cacheRoot);
    source.setReleaseId(15);
    request.setSourceClientInfo(source);
    UpdatePatches::RemClientInfo client;
    client.setCachePath(installFolder);
    client.setOsId(osId);
    client.setPathOsId(binarySet);
    KwSecurity::Credentials account;
    account.setUserName("someone");
    account.setPassword("secret", 1);
    client.setClientAuth(account);
    request.setRemClientInfo(client);
    KWInstallManager::ClientSetup setup;
    KWInstallManager::ClientsComposition composition;
    KWInstallManager::Components components;
    KWInstallManager::PackageInformation package;
    package.setPackageId(1002);
    components.addPackages(package);
    composition.setComponents(components);
    setup.addClientsComposition(composition);
    request.setClientSetup(setup);
    if (withInfo) {
      UpdatePatches::UpdateInfo info;
      info.setOsName("Linux");
      info.makeUpdates();
      for (const std::string& u : updates) {
        UpdatePatches::PatchInfo p;
        p.setUpdateName(u);
        p.setInServicePack(0);
        info.addUpdates(p);
      }
      request.setUpdateInfo(info);
    }
    return request;
  }

  std::set<std::string> FrcFiles() {
    std::set<std::string> out;
    for (const auto& r : FakeMH::Records(kit->Root("frc"), "file"))
      if (r.fields.size() > 4 && r.fields[4] == "ok") out.insert(r.fields[2] + "|" + r.fields[1]);
    return out;
  }

  std::string rcInstall, cacheRoot;
};

TEST_F(UpdatesToClientTest, AUnixClientGetsTheUpdatesItsPackagesNeed) {
  std::string linux = kwtest::FixtureOSName(kLinuxOs);
  auto worker = WorkerTo("rc", 71);
  PerformOperationOnRemoteClient request = Push(kLinuxOs, rcInstall, 7, {linux + "_U1"});
  ASSERT_TRUE(worker->CopyUpdatesToRemoteClient(&request)) << worker->GetErrorMsg() << "\n"
                                                           << Log();
  std::string landed = rcInstall + "/Linux/LooseUpdates";
  EXPECT_EQ(kwtest::ReadTextFile(landed + "/install.sh"), "installer");
  EXPECT_EQ(kwtest::ReadTextFile(landed + "/Updates/" + linux + "_U1/bin/agent.so"), "agent");
  EXPECT_FALSE(clienttest::Exists(landed + "/Updates/" + linux + "_U1/bin/other.so"));
  EXPECT_NE(Log().find("Loose Updates to send: U1"), std::string::npos);
  EXPECT_EQ(Log().find("Updates to send: ["), std::string::npos);

  // Kind 3: the install folder itself.
  auto again = WorkerTo("rc", 72);
  PerformOperationOnRemoteClient kind3 = Push(kLinuxOs, rcInstall, 7, {linux + "_U1"}, true, 3);
  ASSERT_TRUE(again->CopyUpdatesToRemoteClient(&kind3)) << Log();
  EXPECT_EQ(kwtest::ReadTextFile(rcInstall + "/install.sh"), "installer");
}

TEST_F(UpdatesToClientTest, AWindowsClientGetsBinaryPayloadFoldersInItsSeparators) {
  std::string install = kit->Root("frc") + "/Program Files/KW";
  auto worker = WorkerTo("frc", 73);
  PerformOperationOnRemoteClient request = Push(kWinX64, install, 3, {"winx64_U1"});
  ASSERT_TRUE(worker->CopyUpdatesToRemoteClient(&request)) << Log();
  std::string loose = install + "/BinaryPayload/LooseUpdates";
  std::string folder = loose + "/Updates/winx64_U1/bin";
  auto windows = [](std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  };
  FakeMH::WaitFor(kit->Root("frc"), "file", 2, 5000);
  std::set<std::string> sent = FrcFiles();
  EXPECT_EQ(sent.count(windows(folder) + "|a.dll"), 1u) << Log();
  EXPECT_EQ(sent.count(windows(loose) + "|setup.exe"), 1u);
  // Every folder went in the client's separators, under its LooseUpdates.
  for (const std::string& f : sent) {
    EXPECT_EQ(f.rfind(windows(loose), 0), 0u) << f;
    EXPECT_EQ(f.find('/'), std::string::npos) << f;
  }
  EXPECT_EQ(kwtest::ReadTextFile(folder + "/a.dll"), "A");
}

// The request's cache is taken hold of where its path arrives: another cache
// put at its name right after that is neither where the update folder is
// looked for, nor where the list of updates comes from, nor where the files
// sent are read.
TEST_F(UpdatesToClientTest, TheUpdateFolderAndListAreTakenFromTheCacheHeldWhereItsPathArrived) {
  std::string linux = kwtest::FixtureOSName(kLinuxOs);
  const std::string landed = rcInstall + "/Linux/LooseUpdates";
  const std::string bin = landed + "/Updates/" + linux + "_U1/bin";
  const std::string other = kit->Folder() + "/other";
  const std::string away = cacheRoot + "-away";
  struct Case {
    const char* what;
    bool updateFolderAtTheName;  // else an empty folder stands at the name
  };
  const Case cases[] = {
      // Its update lists name one more file for the client's package, and
      // its files hold other bytes: neither that file nor those bytes are
      // sent.
      {"a cache listing other files", true},
      // The held cache's folder is there: not reported as a cache deleted by
      // hand.
      {"a folder without updates", false},
  };
  unsigned long jobId = 76;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kwtest::RemoveTree(other);
    kwtest::RemoveTree(rcInstall + "/Linux");
    ASSERT_TRUE(kwtest::WriteTextFile(other + "/.keep", ""));
    if (c.updateFolderAtTheName) {
      kwtest::CacheFixture atTheName(other);
      atTheName.UpdateTree(15, kLinuxOs)
          .Installer({{"install.sh", "installer at the name"}})
          .Update(kwtest::FixtureUpdate(linux + "_U1")
                      .Binary("bin/agent.so", "agent at the name", {1002}, 7)
                      .Binary("bin/other.so", "other", {1002}, 7));
    }
    auto worker = WorkerTo("rc", jobId++);
    PerformOperationOnRemoteClient request = Push(kLinuxOs, rcInstall, 7, {linux + "_U1"});
    bool copied = false;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] { copied = worker->CopyUpdatesToRemoteClient(&request); }, "cache", O_DIRECTORY,
        [&] {
          ASSERT_EQ(std::rename(cacheRoot.c_str(), away.c_str()), 0);
          ASSERT_EQ(std::rename(other.c_str(), cacheRoot.c_str()), 0);
        },
        &gated));
    ASSERT_EQ(gated, 1);
    EXPECT_NE(worker->CopyStatus(), 0x44000168) << Log();
    EXPECT_EQ(Log().find("UpdatesDir"), std::string::npos) << Log();
    if (c.updateFolderAtTheName) {
      EXPECT_TRUE(copied) << worker->GetErrorMsg() << "\n" << Log();
      // The bytes of the held cache's files, not those at its name.
      EXPECT_EQ(kwtest::ReadTextFile(bin + "/agent.so"), "agent") << Log();
      EXPECT_EQ(kwtest::ReadTextFile(landed + "/install.sh"), "installer");
    }
    EXPECT_FALSE(clienttest::Exists(bin + "/other.so"));
    // The held cache back at its name for the next case.
    ASSERT_EQ(std::rename(cacheRoot.c_str(), other.c_str()), 0);
    ASSERT_EQ(std::rename(away.c_str(), cacheRoot.c_str()), 0);
  }
}

// An update folder that is a link leading out of the request's cache is
// refused with its line, and taken as a missing one: nothing is sent from
// where it leads.
TEST_F(UpdatesToClientTest, AnUpdateFolderLeadingOutOfTheCacheIsRefusedAloud) {
  std::string linux = kwtest::FixtureOSName(kLinuxOs);
  const std::string folder =
      cacheRoot + "/KWUpdates/" + kwtest::FixtureReleaseName(15) + "/" + linux;
  const std::string outside = kit->Folder() + "/outside";
  ASSERT_EQ(std::rename(folder.c_str(), outside.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
  auto worker = WorkerTo("rc", 78);
  PerformOperationOnRemoteClient request = Push(kLinuxOs, rcInstall, 7, {linux + "_U1"});
  EXPECT_FALSE(worker->CopyUpdatesToRemoteClient(&request));
  EXPECT_EQ(worker->CopyStatus(), 0x44000168);
  EXPECT_NE(Log().find("refused: link ["), std::string::npos) << Log();
  EXPECT_FALSE(clienttest::Exists(rcInstall + "/Linux"));
}

TEST_F(UpdatesToClientTest, WithoutUpdateInformationOrCacheItFails) {
  auto worker = WorkerTo("frc", 74);
  PerformOperationOnRemoteClient noInfo = Push(kWinX64, "/x", 3, {}, false);
  EXPECT_FALSE(worker->CopyUpdatesToRemoteClient(&noInfo));
  EXPECT_EQ(std::string(worker->GetErrorMsg()), "UpdatePatches::UpdateInfo is not set...Error");

  // The cache lacks the release's update folder.
  kwtest::RemoveTree(cacheRoot + "/KWUpdates");
  PerformOperationOnRemoteClient empty = Push(kWinX64, "/x", 3, {});
  EXPECT_TRUE(worker->CopyUpdatesToRemoteClient(&empty));
  EXPECT_EQ(worker->CopyStatus(), 0);
  PerformOperationOnRemoteClient listed = Push(kWinX64, "/x", 3, {"winx64_U1"});
  EXPECT_FALSE(worker->CopyUpdatesToRemoteClient(&listed));
  EXPECT_EQ(worker->CopyStatus(), 0x44000168);
  EXPECT_TRUE(FrcFiles().empty());

  // A client that cannot be reached.
  auto toMainhost = WorkerTo("mh", 75);
  EXPECT_FALSE(toMainhost->CopyUpdatesToRemoteClient(&listed));
  EXPECT_EQ(std::string(toMainhost->GetErrorMsg()), "KwSession attach to remote client failed");
}

}  // namespace
