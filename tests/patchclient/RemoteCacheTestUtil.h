// Hosts of the remote-cache tests: this process plays the source cache host
// (client1) and works on "rc", a remote cache running the update library
// itself under the client keys (its request entry, its session loop, the
// trust check against the Mainhost, the receiving of files). The Mainhost
// ("mh") is the fake Mainhost: it vouches for client1 as a source cache and
// records the job-manager reports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace remotecachetest {

using kwtest::FakeMH;

class RemoteCacheTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    m_oldScale = kwclock::Scale();
    StartMainhost({"rc"});
    ASSERT_TRUE(kit->ServeLibrary("rc", clienttest::kClientLibraryKey,
                                  kwtest::HostKit::UpdateLibraryPath(), clienttest::kClientEntryKey,
                                  "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit->SetNumber("rc", "EventManager", "nDebugLevel", 10));
    rcCache = kit->Root("rc") + "/cache";
    ASSERT_TRUE(kwtest::MakeFolders(rcCache));
    // rc asks the Mainhost whether client1 may send, and where to.
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(rcCache);
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
    std::string error;
    ASSERT_TRUE(kit->Start("rc", &error)) << error;
    kit->Use("client1");
    sourceCache = kit->Folder() + "/source";
    ASSERT_TRUE(kwtest::MakeFolders(sourceCache));
  }

  void TearDown() override {
    kwclock::SetScale(m_oldScale);
    MainhostClientTest::TearDown();
  }

  // The sync-partner record of client1 (source) and rc (remote cache), for
  // a UNIX side (osId 8) unless said otherwise.
  std::unique_ptr<LocalAndRemClientDetails> Record(unsigned long long jobId, int osId = 8) {
    std::unique_ptr<LocalAndRemClientDetails> record(new LocalAndRemClientDetails());
    record->m_jobId = jobId;
    record->m_localHostName = kit->Mangled("client1");
    record->m_localClientName = "client1";
    record->m_localCachePath = sourceCache;
    record->HoldLocalCache();  // as the record's builders hold it
    record->m_remoteHostName = kit->Mangled("rc");
    record->m_remoteClientName = "rc";
    record->m_remoteCachePath = rcCache;
    record->m_clientId = 7;
    record->m_osId = osId;
    record->m_remoteOSId = osId;
    return record;
  }

  // A worker object of client1 for a job (towards the Mainhost; the sync
  // makes its own objects for rc), with the release table filled.
  std::unique_ptr<CKwPatchesUpdateDBClient> Worker(unsigned long jobId) {
    return std::unique_ptr<CKwPatchesUpdateDBClient>(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), 4, kit->Mangled("mh").c_str(), 1, nullptr, 0,
        nullptr, jobId, true));
  }

  // rc's registry.
  bool RcString(const std::string& name, std::string* value,
                const std::string& section = "Holdwright") {
    return kit->GetString("rc", section, name, value);
  }
  bool RcHas(const std::string& name, const std::string& section = "Holdwright") {
    std::string value;
    return RcString(name, &value, section);
  }

  // rc's log.
  std::string RcLog() { return kwtest::ReadTextFile(kit->Root("rc") + "/log/AutoInstall.log"); }

  // Events the job manager received for a job, in order.
  std::vector<long long> Events(long long jobId) { return FakeMH::JobEvents(mhRoot, jobId); }

  void ScaleClock(double scale) { kwclock::SetScale(scale); }

  std::string rcCache;
  std::string sourceCache;

 private:
  double m_oldScale = 1;
};

}  // namespace remotecachetest
