// The answer file and launch of a machine that patches itself: this process
// plays client1 (install home <root>/install), writes its own answer files
// from the request and runs the test installer placed in its software cache;
// the job manager is the fake Mainhost.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/SetUpFiles.h"
#include "support/TempHostRoot.h"
#include "support/TestInstaller.h"
#include "support/KwWorkerTestAccess.h"

namespace {

using kwtest::FakeMH;
using kwtest::InstallerRun;
using kwtest::TestInstaller;

const int kUnixOs = 8;
const int kWindowsOs = 1;

KWInstallManager::ClientSetup SetupOf(const std::string& instance, std::vector<int64_t> packages,
                                      int64_t status) {
  KWInstallManager::ClientSetup setup;
  setup.setInstance(instance);
  KWInstallManager::ClientsComposition composition;
  KWInstallManager::Components* components = composition.makeComponents();
  components->makePackages();
  for (int64_t id : packages) {
    KWInstallManager::PackageInformation package;
    package.setPackageId(id);
    components->addPackages(package);
  }
  setup.addClientsComposition(composition);
  setup.makeInstallState()->setUpdateStatusBits(status);
  return setup;
}

class LocalAnswerFileTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMainhost());
    home = kwhost::Path("install");
    packages = kwhost::Path("SoftwareCache/download");
    installer.reset(new TestInstaller(kit->Folder() + "/installer-record"));
    ASSERT_TRUE(installer->Place(packages + "/silent_install"));
  }

  UpdatePatches::PerformOperationOnRemoteClient Request(int operationType, int osId,
                                                        int jobId = 70) {
    UpdatePatches::PerformOperationOnRemoteClient request;
    request.setKind(4);
    if (jobId >= 0) request.setJobId(jobId);
    request.setOperationType(operationType);
    request.setClientSetup(SetupOf("Instance001", {1002, 1101}, 2));
    UpdatePatches::RemClientInfo target;
    target.setMangledName(kit->Mangled("client1"));
    target.setCachePath(packages);
    target.setOsId(osId);
    target.setClientId(9);
    request.setRemClientInfo(target);
    return request;
  }

  // The answer file as written, read back.
  std::unique_ptr<KWInstallManager::ClientSetup> Written(const std::string& name) {
    std::string text = kwtest::ReadTextFile(home + "/PushInstall/" + name);
    std::unique_ptr<KWInstallManager::ClientSetup> setup(new KWInstallManager::ClientSetup());
    if (text.empty() || setup->unserialize(text) != 0) return nullptr;
    return setup;
  }

  static size_t PackageCount(KWInstallManager::ClientSetup& setup) {
    KWInstallManager::ClientsComposition* first = setup.getClientsCompositionAt(0);
    if (first == nullptr || first->getComponents() == nullptr) return 99;
    CNObjectList* list = first->getComponents()->getPackages();
    return list == nullptr ? 0 : list->size();
  }

  std::string home;
  std::string packages;
  std::unique_ptr<TestInstaller> installer;
};

// What the answer file carries for each operation type and target, and the
// installer run that finds it.
TEST_F(LocalAnswerFileTest, TheAnswerFileCarriesTheAdjustedSetupAndTheInstallerGetsIt) {
  struct Case {
    int operation;
    int osId;
    int mask;
    size_t packagesLeft;
    int64_t status;
  };
  const std::vector<Case> cases = {
      {5, kUnixOs, 0, 0, 2},     // reinstall: the package list goes
      {1, kUnixOs, 8, 2, 2},     // upgrade of a UNIX client keeps it; the mask is not applied
      {1, kWindowsOs, 0, 0, 2},  // upgrade of a Windows client empties it
      {3, kUnixOs, 8, 2, 10},    // other types: the mask is OR-ed into the status
      {0, kWindowsOs, 0, 2, 2},  // no mask: the status stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.operation) + "/" + std::to_string(c.osId));
    installer->ClearRuns();
    CKwPatchesUpdateDBClient worker;
    KwWorkerTestAccess::SetClientName(worker, "client1");
    worker.SetFailedSyncKinds(c.mask);
    auto request = Request(c.operation, c.osId);
    EXPECT_TRUE(worker.CreateAnswerFileAndLaunchInstaller(&request)) << Log();
    EXPECT_EQ(request.getKind(), 1);
    EXPECT_EQ(worker.JobId(), 70u);
    std::unique_ptr<KWInstallManager::ClientSetup> written = Written("client1-input.xml");
    ASSERT_TRUE(written);
    EXPECT_EQ(PackageCount(*written), c.packagesLeft);
    EXPECT_EQ(written->getInstallState()->getUpdateStatusBits(), c.status);
    struct stat st;
    ASSERT_EQ(::stat((home + "/PushInstall/client1-input.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The installer ran from the downloaded folder with this answer file.
    std::vector<InstallerRun> runs = installer->Runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::string answer = home + "/PushInstall/client1-input.xml";
    ASSERT_GE(runs[0].argv.size(), 3u);
    EXPECT_EQ(runs[0].argv[1], "-p");
    EXPECT_EQ(runs[0].argv[2], answer);
    EXPECT_EQ(runs[0].File(answer), kwtest::ReadTextFile(answer));
  }
  EXPECT_NE(Log().find("Third party patching status = 10"), std::string::npos);
  EXPECT_EQ(clienttest::Count(Log(), "Third party patching status"), 1u);
}

TEST_F(LocalAnswerFileTest, OnlyTheFirstStandbyRequestIsWrittenForTheStandbyMainhost) {
  CKwPatchesUpdateDBClient worker;
  KwWorkerTestAccess::SetClientName(worker, "client1");
  auto request = Request(3, kUnixOs);
  for (const char* instance : {"Standby1", "Standby2"}) {
    UpdatePatches::PerformOperationOnRemoteClient standby;
    standby.setClientSetup(SetupOf(instance, {}, 0));
    request.addRelatedOperations(standby);
  }
  EXPECT_TRUE(worker.CreateAnswerFileAndLaunchInstaller(&request)) << Log();
  std::unique_ptr<KWInstallManager::ClientSetup> standby = Written("standbyMH-input.xml");
  ASSERT_TRUE(standby);
  EXPECT_EQ(standby->getInstance(), "Standby1");
  EXPECT_EQ(installer->Runs().size(), 1u);
}

TEST_F(LocalAnswerFileTest, WithoutAJobIdTheWorkerKeepsItsOwn) {
  CKwPatchesUpdateDBClient worker;
  KwWorkerTestAccess::SetClientName(worker, "client1");
  worker.SetJobId(33);
  auto request = Request(3, kUnixOs, -1);
  EXPECT_TRUE(worker.CreateAnswerFileAndLaunchInstaller(&request)) << Log();
  EXPECT_NE(Log().find("Warning: JobId is not set in PerformOperationOnRemoteClient request"),
            std::string::npos);
  std::vector<InstallerRun> runs = installer->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv.back(), "33");
}

// A client name that is not one safe file name writes nothing and runs
// nothing; an installer that fails makes the launch fail.
TEST_F(LocalAnswerFileTest, RefusedNamesWriteNothingAndAFailedInstallerFails) {
  for (const std::string name : {"/abs", "", "cl\n1", "a b", "cl\x01", "..\\x"}) {
    SCOPED_TRACE(name);
    CKwPatchesUpdateDBClient worker;
    KwWorkerTestAccess::SetClientName(worker, name);
    auto request = Request(3, kUnixOs);
    EXPECT_FALSE(worker.CreateAnswerFileAndLaunchInstaller(&request));
    EXPECT_NE(std::string(worker.GetErrorMsg()).find("cannot name an answer file"),
              std::string::npos);
  }
  EXPECT_FALSE(kwtest::PathExists(home + "/PushInstall"));
  EXPECT_TRUE(installer->Runs().empty());

  installer->SetExitCode(4);
  CKwPatchesUpdateDBClient worker;
  KwWorkerTestAccess::SetClientName(worker, "client1");
  auto request = Request(3, kUnixOs, 71);
  EXPECT_FALSE(worker.CreateAnswerFileAndLaunchInstaller(&request));
  EXPECT_EQ(std::string(worker.GetErrorMsg()), "KwProcess::system returned 4");
  EXPECT_EQ(installer->Runs().size(), 1u);
}

// Each install road of a worker in the install home the worker holds (taken
// where its setting was read): the home renamed away after the worker took
// hold of it and a new folder made at its name, each road writes its files
// in the held home and starts its program from there; nothing is written or
// run at the new folder of the name.
TEST_F(LocalAnswerFileTest, EachInstallRoadWorksInTheInstallHomeItsWorkerHolds) {
  const std::string aside = kwhost::Path("install-aside");
  const std::string updates = kwhost::Path("SoftwareCache/KWUpdates/16/Unix");
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "/InstallUpdates", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod((updates + "/InstallUpdates").c_str(), 0755), 0);
  // A program of the home that says, in a file of its own, which home it ran from.
  auto program = [](const std::string& path, const std::string& says) {
    ASSERT_TRUE(kwtest::WriteTextFile(
        path, "#!/bin/sh\ntouch '" + kwhost::Path("ran-" + says) + "'\nexit 0\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  const struct Road {
    const char* what;
    std::vector<std::string> program;  // the home's programs the road may start
    std::vector<std::string> files;    // what the road writes in the home
    std::function<void(CKwPatchesUpdateDBClient&)> run;
  } roads[] = {
      {"the answer file and its launch (the package remover)",
       {"kwpkgrm"},
       {"PushInstall/client1-input.xml"},
       [&](CKwPatchesUpdateDBClient& worker) {
         auto request = Request(4, kUnixOs);
         worker.CreateAnswerFileAndLaunchInstaller(&request);
       }},
      {"the installer launch's checked program",
       {"kwpkgrm"},
       {},
       [&](CKwPatchesUpdateDBClient& worker) {
         auto request = Request(4, kUnixOs);
         request.setKind(1);
         worker.LaunchInstaller(&request);
       }},
      {"the update installer's lock, lists and configuration",
       {},
       {".KwSPUpdates.lock", "KwSPUpdates.txt", "KwUpdates.txt", "KwSPUpdatesConfig.txt"},
       [&](CKwPatchesUpdateDBClient& worker) {
         UpdatePatches::UpdatesOpReq request;
         request.setOperationType(1);
         request.setOpJobId(80);
         UpdatePatches::RemClientInfo target;
         target.setMangledName(kit->Mangled("client1"));
         target.setCachePath(updates);
         request.setRemClientInfo(target);
         UpdatePatches::RemoteCacheInfo agent;
         agent.setCacheHostName("ua.kwtest*ua");
         request.addUpdateAgents(agent);
         request.makeFeatureReleaseUpdates();
         request.addFeatureReleaseUpdates("KW16-001");
         request.makeAdditionalUpdates();
         request.setFeatureReleaseName("FR16");
         EXPECT_TRUE(worker.InitiatePatchInstall10PlusClient(&request)) << Log();
       }},
      {"the appliance script",
       {"Holdwright/kwcreate_rpmxml.py"},
       {},
       [&](CKwPatchesUpdateDBClient& worker) {
         worker.LaunchCmdToGetUnixOSAppliancePacthes(false, nullptr, nullptr);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    for (const std::string& name : road.program) program(home + "/" + name, "held");
    ASSERT_TRUE(kwtest::MakeFolders(home + "/PushInstall"));
    CKwPatchesUpdateDBClient worker;
    KwWorkerTestAccess::SetClientName(worker, "client1");
    ASSERT_TRUE(worker.SetVesperaDir());
    ASSERT_EQ(::rename(home.c_str(), aside.c_str()), 0);
    for (const std::string& name : road.program) program(home + "/" + name, "other");
    ASSERT_TRUE(kwtest::MakeFolders(home + "/PushInstall"));

    road.run(worker);
    for (const std::string& name : road.files) {
      EXPECT_TRUE(kwtest::PathExists(aside + "/" + name)) << name;
      EXPECT_FALSE(kwtest::PathExists(home + "/" + name)) << name;
    }
    EXPECT_EQ(kwtest::PathExists(kwhost::Path("ran-held")), !road.program.empty()) << Log();
    EXPECT_FALSE(kwtest::PathExists(kwhost::Path("ran-other")));

    for (const char* ran : {"ran-held", "ran-other"}) ::unlink(kwhost::Path(ran).c_str());
    kwtest::RemoveTree(home);
    ASSERT_EQ(::rename(aside.c_str(), home.c_str()), 0);
  }
}

}  // namespace
