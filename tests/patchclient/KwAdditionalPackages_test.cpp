// Additional packages end to end: this process plays the Mainhost and sends
// UpdatePatches::InstallAdditionalPackage of kind 0 to "cache", a host
// running the update library that holds the packages in its software cache;
// cache copies the package folders to "target", another host running the
// library, and forwards the request with kind 1. The fake Mainhost vouches
// for cache's pushes into target's "AddPkgs" folder and records the job
// events.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::FakeMH;
using UpdatePatches::InstallAdditionalPackage;

const long long kLaunched = 0x44000099;
const long long kMissing = 0x4400011d;
const long long kCopyFailed = 0x440000a6;

// The source folder a request names, swapped by the gate's hook.
std::string g_checkedSource;

// Once the source has passed its gate: the checked folder renamed away and
// another folder, with a package of the same name, put at its name.
void SwapTheCheckedSource(const std::string&) {
  ASSERT_EQ(::rename(g_checkedSource.c_str(), (g_checkedSource + "-checked").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(g_checkedSource + "/pkgA/a.bin", "at the name"));
}

class AdditionalPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new kwtest::HostKit({{"mh", true}, {"cache"}, {"target"}, {"other"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    for (const char* host : {"cache", "target"}) {
      ASSERT_TRUE(kit->ServeLibrary(host, clienttest::kClientLibraryKey,
                                    kwtest::HostKit::UpdateLibraryPath(),
                                    clienttest::kClientEntryKey, "LocalSPDataReqHandler"));
      ASSERT_TRUE(kit->SetNumber(host, "EventManager", "nDebugLevel", 10));
    }
    mhRoot = kit->Root("mh");
    source = kit->Root("cache") + "/SoftwareCache/AddPkgs";
    destination = kit->Root("target") + "/AddPkgs";
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/pkgA/a.bin", "A"));
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/pkgA/sub/a2.bin", "A2"));
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/pkgB/b.bin", "B"));
    ASSERT_TRUE(kwtest::WriteTextFile(kit->Folder() + "/outside/pkgA/secret", "secret"));
    ASSERT_TRUE(kwtest::WriteTextFile(destination + "/.keep", ""));
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(destination);
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
    std::string error;
    for (const char* host : {"mh", "cache", "target"})
      ASSERT_TRUE(kit->Start(host, &error)) << error;
  }

  void TearDown() override {
    for (const char* host : {"target", "cache", "mh"}) {
      int status = -1;
      if (kit->IsRunning(host)) {
        EXPECT_TRUE(kit->Stop(host, &status)) << host;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput(host);
      }
    }
    kit.reset();
  }

  InstallAdditionalPackage Request(unsigned job, const std::vector<std::string>& packages) {
    InstallAdditionalPackage request;
    request.setKind(0);
    request.setJobId(job);
    request.setClientName(kit->Mangled("target"));
    request.setClientId(7);
    request.setSourceFolder(source);
    request.setDestinationFolder(destination);
    request.makePackages();
    for (const std::string& name : packages) {
      UpdatePatches::AdditionalPackageInfo info;
      info.setName(name);
      request.addPackages(info);
    }
    return request;
  }

  // Sends the request to cache from a host; the error code of the answer.
  long long Send(InstallAdditionalPackage& request, const std::string& from = "mh") {
    kit->Use(from);
    CKwNetwork session;
    session.SetJobId(request.getJobId());
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    bool timedOut = false;
    CTqError error =
        session.Attach_RemoteDLL(kit->Mangled("cache").c_str(), &keys, nullptr, 300, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return -1;
    EXPECT_FALSE(session.SendXMLMessage(&request, 0, -1).IsError());
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(session, 300);
    session.Disconnect(30);
    if (!answer) return -1;
    EXPECT_EQ(answer->getTagID(), UpdatePatches::GenericResponse::kTag);
    return answer->getint64(0x9cb015);
  }

  // The job event of cache's copy (waits for it), with its error text.
  std::pair<long long, std::string> Event(long long job) {
    for (int round = 0; round < 2000; ++round) {
      for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
        std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
        if (m && m->getTagID() == UpdatePatches::UpdateJMStatus::kTag &&
            m->getint64(UpdatePatches::UpdateJMStatus::kFieldJobId) == job) {
          EXPECT_EQ(m->getint64(UpdatePatches::UpdateJMStatus::kFieldJobType), 3);
          EXPECT_EQ(m->getint64(UpdatePatches::UpdateJMStatus::kFieldClientId), 7);
          return {m->getint64(UpdatePatches::UpdateJMStatus::kFieldEventId),
                  m->getstring(UpdatePatches::UpdateJMStatus::kFieldErrorText)};
        }
      }
      ::usleep(10000);
    }
    return {0, "no event"};
  }

  std::string Log(const std::string& host) const {
    return kwtest::ReadTextFile(kit->Root(host) + "/log/AutoInstall.log");
  }

  // The worker of job on the cache's host, made as the request's kind 0
  // makes it there, towards the target.
  std::unique_ptr<CKwPatchesUpdateDBClient> CacheHostWorker(unsigned long job) {
    kit->Use("cache");
    KWPlatformInfo platform;
    std::string localHost;
    platform.getClientHostName(platform.getPhysicalMachine().c_str(), localHost);
    const std::string target = kit->Mangled("target");
    return std::make_unique<CKwPatchesUpdateDBClient>(KWPI_Focus::getFocus().c_str(),
                                                      localHost.c_str(), 0, target.c_str(), 4,
                                                      nullptr, 0, nullptr, job, true);
  }

  std::unique_ptr<kwtest::HostKit> kit;
  std::string mhRoot;
  std::string source;
  std::string destination;
};

TEST_F(AdditionalPackages, ThePackagesAreCopiedAndTheClientIsAskedToInstallThem) {
  InstallAdditionalPackage request = Request(31, {"pkgA", "pkgB"});
  EXPECT_EQ(Send(request), 0);
  EXPECT_EQ(Event(31).first, kLaunched);
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgA/a.bin"), "A");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgA/sub/a2.bin"), "A2");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgB/b.bin"), "B");
  EXPECT_EQ(Count(Log("target"), "Received Request to InstallAdditionalPackag"), 1u);
  EXPECT_EQ(Count(Log("cache"), "Successfully sent request to launch installer on remote client."),
            1u);
}

TEST_F(AdditionalPackages, AMissingPackageStopsTheCopyBeforeTheForward) {
  InstallAdditionalPackage request = Request(32, {"pkgA", "pkgC"});
  EXPECT_EQ(Send(request), 0);
  std::pair<long long, std::string> event = Event(32);
  EXPECT_EQ(event.first, kMissing);
  EXPECT_EQ(event.second, "[" + source +
                              "/pkgC] is missing from software cache.Populate cache "
                              "and resubmit job");
  EXPECT_TRUE(Exists(destination + "/pkgA/a.bin"));
  EXPECT_EQ(Count(Log("target"), "Received Request to InstallAdditionalPackag"), 0u);

  // An empty list still needs the source folder, and is forwarded.
  InstallAdditionalPackage empty = Request(33, {});
  EXPECT_EQ(Send(empty), 0);
  EXPECT_EQ(Event(33).first, kLaunched);
}

// The source folder is reached once, at its gate, from the cache root the
// gate held: renamed away after the gate and another folder put at its name,
// the copy sends the packages of the folder the gate checked, and nothing of
// the folder now at the name.
TEST_F(AdditionalPackages, TheCopySendsTheFolderItsGateCheckedNotWhatNowStandsAtItsName) {
  InstallAdditionalPackage request = Request(35, {"pkgA"});
  g_checkedSource = source;
  KwSetPathGateHook(SwapTheCheckedSource);
  bool launched = CacheHostWorker(35)->CopyAddPkgs(&request);
  KwSetPathGateHook(nullptr);
  ASSERT_TRUE(Exists(source + "-checked")) << "the gate was not passed";
  EXPECT_TRUE(launched);
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgA/a.bin"), "A");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgA/sub/a2.bin"), "A2");
  EXPECT_EQ(kwtest::ReadTextFile(source + "/pkgA/a.bin"), "at the name");
}

// The source folder is turned below the cache root the worker holds, not
// below what stands at the root's name: the cache renamed away after the
// worker took hold of it, and another put at its name with a package of the
// same name, the copy sends the package of the cache held, and nothing of the
// one at the name.
TEST_F(AdditionalPackages, TheCopySendsThePackagesOfTheCacheTheWorkerHolds) {
  InstallAdditionalPackage request = Request(36, {"pkgA"});
  const std::string cacheRoot = kit->Root("cache") + "/SoftwareCache";
  bool launched = false;
  {
    std::unique_ptr<CKwPatchesUpdateDBClient> worker = CacheHostWorker(36);
    ASSERT_TRUE(worker->HoldSoftwareCacheRoot().IsSuccess());
    ASSERT_EQ(::rename(cacheRoot.c_str(), (cacheRoot + "-held").c_str()), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/pkgA/a.bin", "at the name"));
    launched = worker->CopyAddPkgs(&request);
  }
  EXPECT_TRUE(launched);
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgA/a.bin"), "A");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkgA/sub/a2.bin"), "A2");
  EXPECT_EQ(kwtest::ReadTextFile(source + "/pkgA/a.bin"), "at the name");
}

// The copy takes nothing out of the software cache and nothing to a place
// other than the named folder; only the Mainhost may ask for it. A source the
// cache's gate refuses is named with the gate's reason.
TEST_F(AdditionalPackages, BadRequestsCopyNothing) {
  struct Case {
    const char* name;
    void (*change)(InstallAdditionalPackage&, const std::string& folder);
    long long event;
    std::string setting = "";  // the cache host's cache root for the case ("" as it is)
    std::string text = "";     // the event's text ("" not looked at)
  };
  const std::string cacheRoot = kit->Root("cache") + "/SoftwareCache";
  const std::string gone = cacheRoot + "-gone";
  ASSERT_EQ(::symlink((kit->Folder() + "/outside").c_str(), (source + "/linked").c_str()), 0);
  const std::vector<Case> cases = {
      {"source through a link out of the cache",
       [](InstallAdditionalPackage& r, const std::string&) {
         r.setSourceFolder(r.getSourceFolder() + "/linked");
       },
       kMissing, "",
       "Source folder [" + source + "/linked] is not in the software cache: link [" + source +
           "/linked] points out of [" + cacheRoot + "]"},
      {"cache root not there", [](InstallAdditionalPackage&, const std::string&) {}, kMissing, gone,
       "Source folder [" + source + "] is not in the software cache: path [" + source +
           "] is not under [" + gone + "]"},
      {"cache root not absolute", [](InstallAdditionalPackage&, const std::string&) {}, kMissing,
       "SoftwareCache",
       "Source folder [" + source +
           "] is not in the software cache: the cache root [SoftwareCache] is not an absolute "
           "path"},
      {"source outside the cache",
       [](InstallAdditionalPackage& r, const std::string& f) { r.setSourceFolder(f + "/outside"); },
       kMissing},
      {"source escaping the cache",
       [](InstallAdditionalPackage& r, const std::string& f) {
         r.setSourceFolder(r.getSourceFolder() + "/../../../outside");
       },
       kMissing},
      {"relative source",
       [](InstallAdditionalPackage& r, const std::string&) { r.setSourceFolder("SoftwareCache"); },
       kMissing},
      {"package with ..",
       [](InstallAdditionalPackage& r, const std::string&) {
         r.getPackagesAt(0)->setName("../../../outside/pkgA");
       },
       kMissing},
      {"package with a separator",
       [](InstallAdditionalPackage& r, const std::string&) { r.getPackagesAt(0)->setName("a/b"); },
       kMissing},
      {"package with a line feed",
       [](InstallAdditionalPackage& r, const std::string&) {
         r.getPackagesAt(0)->setName("pkgA\npkgB");
       },
       kMissing},
      {"destination with ..",
       [](InstallAdditionalPackage& r, const std::string&) {
         r.setDestinationFolder(r.getDestinationFolder() + "/../../escaped");
       },
       kCopyFailed},
      {"relative destination",
       [](InstallAdditionalPackage& r, const std::string&) { r.setDestinationFolder("AddPkgs"); },
       kCopyFailed},
      {"destination with a control character",
       [](InstallAdditionalPackage& r, const std::string&) {
         r.setDestinationFolder(r.getDestinationFolder() + "\x01");
       },
       kCopyFailed},
  };
  unsigned job = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallAdditionalPackage request = Request(++job, {"pkgA"});
    c.change(request, kit->Folder());
    if (!c.setting.empty()) {
      ASSERT_TRUE(kit->SetString("cache", "SoftwareCache", "dSoftwareCacheRoot", c.setting));
    }
    EXPECT_EQ(Send(request), 0);
    const std::pair<long long, std::string> event = Event(job);
    if (!c.setting.empty()) {
      ASSERT_TRUE(kit->SetString("cache", "SoftwareCache", "dSoftwareCacheRoot", cacheRoot));
    }
    EXPECT_EQ(event.first, c.event);
    if (!c.text.empty()) {
      EXPECT_EQ(event.second, c.text);
    }
  }
  EXPECT_FALSE(Exists(destination + "/pkgA"));
  EXPECT_FALSE(Exists(kit->Root("target") + "/escaped"));
  EXPECT_EQ(Count(Log("target"), "Received Request to InstallAdditionalPackag"), 0u);

  // A peer that is not the Mainhost may not start a copy.
  InstallAdditionalPackage request = Request(60, {"pkgA"});
  EXPECT_EQ(Send(request, "other"), 1);
  EXPECT_EQ(Count(Log("cache"), "Request [InstallAdditionalPackage] from"), 1u);
  EXPECT_FALSE(Exists(destination + "/pkgA"));
}

}  // namespace
