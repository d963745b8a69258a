// The self-patching order of a remote operation of kind 4: this process
// plays the software-cache host client1 (its cache built by the cache
// fixture) and sends the order to "frc", a recording peer under the client
// keys; the job manager is the fake Mainhost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwJobQuitFlags.h"
#include "platform/KwMessages.h"
#include "support/CacheFixture.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Count;
using kwtest::FakeMH;
using UpdatePatches::PerformOperationOnRemoteClient;

// The fixture cache's media folder and the order's client share this platform id.
const int kLinux64 = 16;

// Each test runs a whole exchange: SetUp starts the fake Mainhost and frc and builds a cache,
// Order() makes a complete request against that cache, and Worker() makes the sender. Results are
// then read back from what the peers recorded, through Events() for the job manager and Orders()
// for frc.
class SelfPatchingOrder : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns only from that helper, so the wrapper is what ends
    // SetUp here.
    ASSERT_NO_FATAL_FAILURE(StartMainhost({"frc"}));
    ASSERT_TRUE(ServeFakeMHAsClient("frc"));
    std::string error;
    ASSERT_TRUE(kit->Start("frc", &error)) << error;
    kit->Use("client1");
    kwtest::CacheFixture cache(kit->Root("client1") + "/SoftwareCache");
    // The binary of the first update lists package 1002, the id the test orders; that of the
    // second lists 77.
    loose = cache.MediaLoose(16, kLinux64, "SP32_2300_R1000")
                .Update(kwtest::FixtureUpdate("11.0.0B80-SP32-5").Binary("bin/a", "A", {1002}))
                .Update(kwtest::FixtureUpdate("11.0.0B80-SP32-6").Binary("bin/b", "B", {77}))
                .Path();
  }

  // Packages of a composition.
  static KWInstallManager::ClientsComposition Composition(const std::vector<int>& ids,
                                                          bool withList = true) {
    KWInstallManager::ClientsComposition composition;
    KWInstallManager::Components components;
    // With no ids this still makes a package list, just an empty one, which is a different case
    // from a composition that was never given components.
    if (withList) components.makePackages();
    for (int id : ids) {
      KWInstallManager::PackageInformation package;
      package.setPackageId(id);
      components.addPackages(package);
    }
    composition.setComponents(components);
    return composition;
  }

  // Builds a request with every part filled in, so that a test can break one part and know that
  // the failure comes from it.
  PerformOperationOnRemoteClient Order(long long jobId, int operationType,
                                       const std::vector<int>& ids, int updatePack = 0) {
    PerformOperationOnRemoteClient request;
    request.setKind(4);
    request.setJobId(jobId);
    request.setOperationType(operationType);
    UpdatePatches::RemClientInfo agent;
    agent.setUpdatesCachePath(loose);
    request.setSourceClientInfo(agent);
    UpdatePatches::RemClientInfo client;
    client.setMangledName(kit->Mangled("frc"));
    client.setClientId(9);
    client.setOsId(kLinux64);
    client.setPathOsId(7);
    client.setReleaseId(16);
    UpdatePatches::FullVersion version;
    UpdatePatches::SPVersion sp;
    // These three numbers match the media folder of SetUp: 32, 2300 and 1000 for SP32_2300_R1000,
    // with release 16 set above.
    sp.setServicePack(32);
    sp.setTransactionId(2300);
    sp.setRevision(1000);
    version.setSpVersion(sp);
    UpdatePatches::UpdatePack pack;
    pack.setPackNumber(updatePack);
    version.setUpdatePack(pack);
    client.setTargetVersion(version);
    request.setRemClientInfo(client);
    KWInstallManager::ClientSetup setup;
    setup.addClientsComposition(Composition(ids));
    request.setClientSetup(setup);
    return request;
  }

  // The job id has to be the one given to Order(), because events are looked up by it.
  std::unique_ptr<CKwPatchesUpdateDBClient> Worker(unsigned long jobId) {
    return std::unique_ptr<CKwPatchesUpdateDBClient>(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), 4, kit->Mangled("frc").c_str(), 4, nullptr, 0,
        nullptr, jobId, true));
  }

  // The orders frc received, in order.
  std::vector<UpdatePatches::SelfPatchingReq> Orders(size_t count) {
    // The wait counts xml records of any tag and its result is not checked, so a timeout shows as
    // a shorter returned list.
    FakeMH::WaitFor(kit->Root("frc"), "xml", count, 20000);
    std::vector<UpdatePatches::SelfPatchingReq> out;
    for (const auto& r : FakeMH::Records(kit->Root("frc"), "xml")) {
      // The decoded message is owned here; a record that does not decode is skipped, as is one
      // with another tag.
      std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
      if (m && m->getTagID() == UpdatePatches::SelfPatchingReq::kTag)
        out.push_back(UpdatePatches::SelfPatchingReq(*m));
    }
    return out;
  }

  std::vector<long long> Events(long long jobId, size_t count) {
    return FakeMH::WaitForJobEvents(mhRoot, jobId, count);
  }

  std::string loose;
};

// Orders that cannot be built are reported by operation type (or as the
// quit they are), and nothing is sent.
TEST_F(SelfPatchingOrder, AnOrderThatCannotBeBuiltIsReportedAndNotSent) {
  // Each row starts from a valid order, which change then breaks or marks as quit.
  struct Case {
    const char* name;
    int operationType;
    std::function<void(PerformOperationOnRemoteClient&)> change;
    long long event;
    const char* line;
  };
  // The operation type picks the event: 3 gives 0x44000097, 1 gives 0x44000090 and 5 gives
  // 0x4400014f. The quit row also has type 3 but expects 0x4400016c, so a quit is not reported by
  // type.
  const std::vector<Case> cases = {
      {"no installer parameters", 3,
       [](PerformOperationOnRemoteClient& r) { r.clearClientSetup(); }, 0x44000097,
       "Invalid installerParams in PerformOperationOnRemoteClient request"},
      {"composition without components", 1,
       [](PerformOperationOnRemoteClient& r) {
         KWInstallManager::ClientSetup setup;
         // This composition never gets setComponents(), unlike the next row, whose components hold
         // an empty package list.
         setup.addClientsComposition(KWInstallManager::ClientsComposition());
         r.setClientSetup(setup);
       },
       0x44000090, "Invalid installerParams in PerformOperationOnRemoteClient request"},
      {"no package", 5,
       [](PerformOperationOnRemoteClient& r) {
         KWInstallManager::ClientSetup setup;
         setup.addClientsComposition(Composition({}));
         r.setClientSetup(setup);
       },
       0x4400014f, "Package list is empty in PerformOperationOnRemoteClient request"},
      {"quit requested", 3,
       [](PerformOperationOnRemoteClient& r) { KwSetQuitFlagForJob(r.getJobId()); }, 0x4400016c,
       "Quit Flag Set. Stopped processing the client"},
  };
  long long job = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows use jobs 801 to 804, which keeps the events and the quit flag of one row out of the
    // others.
    ++job;
    PerformOperationOnRemoteClient request = Order(job, c.operationType, {1002});
    // Runs before the send, since the quit row sets its flag through the job id already stored in
    // the request.
    c.change(request);
    auto worker = Worker(job);
    EXPECT_FALSE(worker->SendSelfPatchingRequestToClient(&request));
    // Comparing the whole list also catches a second event already recorded for the job.
    EXPECT_EQ(Events(job, 1), std::vector<long long>{c.event});
    EXPECT_NE(Log().find(c.line), std::string::npos);
  }
  // Checked once after the loop, so an order sent by any row would show here.
  EXPECT_TRUE(Orders(0).empty());
}

}  // namespace
