// Registry operations on a remote cache: client1 (this process) marks and
// clears the appliance sync in rc's registry through rc's own request entry,
// and rc serves only the values of the appliance sync, never shows the values
// in its log, and refuses a peer the Mainhost does not vouch for.
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "RemoteCacheTestUtil.h"
#include "platform/KwThread.h"

namespace {

using kwtest::FakeMH;
using remotecachetest::RemoteCacheTest;
using UpdatePatches::PerformRegKeyOperation;
using UpdatePatches::RegKey;
using UpdatePatches::RegKeyOperation;

class RemoteRegistryTest : public RemoteCacheTest {
 protected:
  static void Add(PerformRegKeyOperation& request, int operation, const std::string& section,
                  const std::string& name, int type, const std::string* text = nullptr,
                  long long number = 0, bool withNumber = false) {
    RegKeyOperation item;
    RegKey* key = item.makeRegKey();
    key->setSection(section);
    key->setKeyName(name);
    key->setKeyType(type);
    if (text != nullptr) key->setStringValue(*text);
    if (withNumber) key->setIntValue(number);
    item.setOperation(operation);
    if (!request.isSetOperations()) request.makeOperations();
    request.addOperations(item);
  }
};

TEST_F(RemoteRegistryTest, TheSyncMarkIsSetAndClearedInTheRemoteRegistry) {
  struct Case {
    std::string what;
    bool seedRemoteCache;
    std::string remoteCacheBefore;
    std::string remoteCacheAfter;
  };
  const std::vector<Case> cases = {
      {"never synced before", false, "", "Yes"},
      {"marked as not a remote cache", true, "no", "Yes"},
      {"already marked, in another case and with blanks", true, "YES \n", "YES \n"},
  };
  auto worker = Worker(0);
  auto record = Record(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.seedRemoteCache) {
      ASSERT_TRUE(
          kit->SetString("rc", "Holdwright", "sStratolithRemoteCache", c.remoteCacheBefore));
    }
    ASSERT_TRUE(worker->SetRegApplFilesSyncInProgress(record.get())) << Log();
    std::string value;
    ASSERT_TRUE(RcString("sSWCacheSyncInProgress", &value));
    EXPECT_EQ(value, "Yes");

    const long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(worker->DelRegApplFilesSyncInProgress(record.get())) << Log();
    const long long after = static_cast<long long>(std::time(nullptr));
    EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
    unsigned long long stamp = 0;
    ASSERT_TRUE(kit->GetNumber("rc", "Holdwright", "nSWCacheLastSyncTime", &stamp));
    EXPECT_GE(static_cast<long long>(stamp), before - 5);
    EXPECT_LE(static_cast<long long>(stamp), after + 5);
    ASSERT_TRUE(RcString("sStratolithRemoteCache", &value));
    EXPECT_EQ(value, c.remoteCacheAfter);
  }
}

TEST_F(RemoteRegistryTest, ARunningApplianceUpgradeRefusesTheMark) {
  struct Case {
    std::string upgrade;
    bool set;
  };
  const std::vector<Case> cases = {{"Yes", false}, {"yes", false}, {" yes", true}, {"no", true}};
  auto worker = Worker(0);
  auto record = Record(0);
  for (const Case& c : cases) {
    SCOPED_TRACE("upgrade flag [" + c.upgrade + "]");
    ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", c.upgrade));
    EXPECT_EQ(worker->SetRegApplFilesSyncInProgress(record.get()), c.set);
    EXPECT_EQ(RcHas("sSWCacheSyncInProgress"), c.set);
    if (c.set) {
      ASSERT_TRUE(worker->DelRegApplFilesSyncInProgress(record.get()));
    }
  }
  EXPECT_NE(Log().find("as stratolith upgrade is in progress on remote cache [rc]"),
            std::string::npos);
}

// rc tests its appliance upgrade flag itself, inside the machine-wide
// appliance-sync section, when a peer sets the sync mark: a set request
// that reaches rc while the upgrade runs is refused, also when the sender
// did not ask first, and an upgrade that begins while another holder has the
// section (rc's own appliance deletion) is seen by the set that waited.
TEST_F(RemoteRegistryTest, TheMarkIsSetInsideTheApplianceSyncSectionOnly) {
  auto worker = Worker(0);
  auto record = Record(0);
  const std::string yes = "Yes";
  auto setRequest = [&]() {
    PerformRegKeyOperation request;
    Add(request, 2, "Holdwright", "sSWCacheSyncInProgress", 2, &yes);
    return request;
  };

  // A set straight away, with the upgrade running.
  ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", "YES"));
  {
    PerformRegKeyOperation request = setRequest();
    PerformRegKeyOperation reply;
    ASSERT_TRUE(worker->SendAndRecievePerformRegKeyOperationMsg(record.get(), &request, &reply))
        << Log();
    EXPECT_EQ(reply.getErrorCode(), 1);
    ASSERT_NE(reply.getOperationsAt(0), nullptr);
    EXPECT_EQ(reply.getOperationsAt(0)->getResult(), 0);
    EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
  }

  // The section held on rc (as rc's appliance deletion holds it); the
  // upgrade begins before it is released.
  ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", "no"));
  kit->Use("rc");
  KwNamedMutex section(kApplianceSyncMutexName);
  const bool held = section.lock(0);
  kit->Use("client1");
  ASSERT_TRUE(held);
  std::future<PerformRegKeyOperation> answer = std::async(std::launch::async, [&]() {
    PerformRegKeyOperation request = setRequest();
    PerformRegKeyOperation reply;
    EXPECT_TRUE(worker->SendAndRecievePerformRegKeyOperationMsg(record.get(), &request, &reply));
    return reply;
  });
  const bool arrived =
      kwtest::WaitForText(kit->Root("rc") + "/log/AutoInstall.log",
                          "Request recieved to perform registry operation", 2, 60000);
  EXPECT_TRUE(arrived) << RcLog();
  EXPECT_FALSE(RcHas("sSWCacheSyncInProgress")) << "set while another holds the section";
  ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", "yes"));
  ASSERT_TRUE(section.unlock());
  PerformRegKeyOperation reply = answer.get();
  EXPECT_EQ(reply.getErrorCode(), 1);
  EXPECT_NE(reply.getErrorString().find("stratolith upgrade is in progress"), std::string::npos)
      << reply.getErrorString();
  EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));

  // Without the upgrade, the mark is set and cleared as before.
  ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", "no"));
  EXPECT_TRUE(worker->SetRegApplFilesSyncInProgress(record.get())) << Log();
  EXPECT_TRUE(RcHas("sSWCacheSyncInProgress"));
  EXPECT_TRUE(worker->DelRegApplFilesSyncInProgress(record.get())) << Log();
  EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
}

// One request with every kind of operation: what rc carries out, what it
// refuses, what it answers, and what its log shows.
TEST_F(RemoteRegistryTest, OnlyTheApplianceSyncValuesAreServedAndNoValueIsLogged) {
  const std::string secret = "TopSecret-4711";
  const std::string upgradeValue = "upgrade-marker-0815";
  ASSERT_TRUE(kit->SetString("rc", "Base", "sSecretKey", secret));
  ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", upgradeValue));
  ASSERT_TRUE(kit->SetNumber("rc", "UpdateFlags", "bUseOldRCSync", 0));
  const std::string yes = "Yes";
  const std::string planted = "planted";

  PerformRegKeyOperation request;
  struct Expected {
    std::string name;
    int result;
    bool hasText;
  };
  Add(request, 1, "Holdwright", "sSWCacheSyncInProgress", 2);            // absent: found nothing
  Add(request, 1, "Holdwright", "", 2);                                  // left out of the reply
  Add(request, 2, "Holdwright", "sSWCacheSyncInProgress", 3, &yes);      // invalid type: echoed
  Add(request, 1, "Base", "sSecretKey", 2);                              // refused
  Add(request, 2, "UpdateFlags", "bUseOldRCSync", 1, nullptr, 1, true);  // refused
  Add(request, 3, "Other", "sSWCacheSyncInProgress", 2);                 // refused: other section
  Add(request, 2, "Holdwright", "sStratolithUpgradeInProgress", 2, &planted);  // refused: read only
  Add(request, 9, "Holdwright", "sSWCacheSyncInProgress", 2);                  // invalid operation
  Add(request, 1, "Holdwright", "sStratolithUpgradeInProgress", 2);            // served
  const std::vector<Expected> expected = {
      {"sSWCacheSyncInProgress", 1, false},
      {"sSWCacheSyncInProgress", 0, true},
      {"sSecretKey", 0, false},
      {"bUseOldRCSync", 0, false},
      {"sSWCacheSyncInProgress", 0, false},
      {"sStratolithUpgradeInProgress", 0, false},
      {"sSWCacheSyncInProgress", 0, false},
      {"sStratolithUpgradeInProgress", 1, true},
  };

  auto worker = Worker(0);
  auto record = Record(0);
  PerformRegKeyOperation reply;
  ASSERT_TRUE(worker->SendAndRecievePerformRegKeyOperationMsg(record.get(), &request, &reply))
      << Log();
  EXPECT_EQ(reply.getErrorCode(), 1);
  const std::string errors = reply.getErrorString();
  for (const char* refused :
       {"Base/sSecretKey", "UpdateFlags/bUseOldRCSync", "Other/sSWCacheSyncInProgress",
        "Holdwright/sStratolithUpgradeInProgress"})
    EXPECT_NE(errors.find(refused), std::string::npos) << refused << " in " << errors;
  ASSERT_NE(reply.getOperations(), nullptr);
  ASSERT_EQ(reply.getOperations()->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const RegKeyOperation* op = reply.getOperationsAt(i);
    ASSERT_NE(op, nullptr);
    ASSERT_NE(op->getRegKey(), nullptr);
    EXPECT_EQ(op->getRegKey()->getKeyName(), expected[i].name);
    EXPECT_EQ(op->getResult(), expected[i].result);
    EXPECT_EQ(op->getRegKey()->isSetStringValue(), expected[i].hasText);
  }
  EXPECT_EQ(reply.getOperationsAt(7)->getRegKey()->getStringValue(), upgradeValue);

  // Nothing was written.
  std::string value;
  ASSERT_TRUE(RcString("sStratolithUpgradeInProgress", &value));
  EXPECT_EQ(value, upgradeValue);
  unsigned long long flag = 9;
  ASSERT_TRUE(kit->GetNumber("rc", "UpdateFlags", "bUseOldRCSync", &flag));
  EXPECT_EQ(flag, 0u);
  EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
  EXPECT_FALSE(RcHas("nSWCacheLastSyncTime"));

  // No value in either log.
  const std::string rcLog = RcLog();
  EXPECT_NE(rcLog.find("Request recieved to perform registry operation"), std::string::npos);
  for (const std::string& v : {secret, upgradeValue, planted}) {
    EXPECT_EQ(rcLog.find(v), std::string::npos) << v;
    EXPECT_EQ(Log().find(v), std::string::npos) << v;
  }

  // An empty request succeeds with an empty list.
  PerformRegKeyOperation empty;
  empty.makeOperations();
  PerformRegKeyOperation emptyReply;
  ASSERT_TRUE(worker->SendAndRecievePerformRegKeyOperationMsg(record.get(), &empty, &emptyReply));
  EXPECT_EQ(emptyReply.getErrorCode(), 0);
  EXPECT_EQ(emptyReply.getErrorString(), "Success");
  EXPECT_TRUE(emptyReply.getOperations() == nullptr || emptyReply.getOperations()->empty());
}

TEST_F(RemoteRegistryTest, APeerTheMainhostDoesNotVouchForIsRefused) {
  UpdatePatches::ClientVerifyResp refusal;
  refusal.setErrorCode(1);
  refusal.setErrorText("not a known cache");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, refusal));
  auto worker = Worker(0);
  auto record = Record(0);
  EXPECT_FALSE(worker->SetRegApplFilesSyncInProgress(record.get()));
  EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
  EXPECT_NE(RcLog().find("Request [PerformRegKeyOperation] from"), std::string::npos) << RcLog();
  EXPECT_EQ(RcLog().find("Request recieved to perform registry operation"), std::string::npos);
}

TEST_F(RemoteRegistryTest, ARequesterThatClosesItsSessionLeavesTheRestUndone) {
  // 100,000 operations that name no key (each one logged and dropped), sent
  // by a trusted source that closes its session as soon as they are sent.
  const size_t kOperations = 100000;
  PerformRegKeyOperation request;
  request.makeOperations();
  const RegKeyOperation nameless;
  for (size_t i = 0; i < kOperations; ++i) request.addOperations(nameless);
  {
    CKwNetwork session;
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    bool timedOut = false;
    ASSERT_FALSE(session.Attach_RemoteDLL(kit->Mangled("rc").c_str(), &keys, nullptr, 60, timedOut)
                     .IsError());
    ASSERT_FALSE(session.SendXMLMessage(&request, 0, -1).IsError());
  }  // closed
  const std::string rcLog = kit->Root("rc") + "/log/AutoInstall.log";
  const std::string undone = " registry operations were not carried out";
  ASSERT_TRUE(kwtest::WaitForText(rcLog, undone, 1, 120000)) << "the handler did all of them";
  // It stopped at once: at most two looks at the requester (every 1024
  // operations) went by.
  const std::string log = RcLog();
  const size_t at = log.find(undone);
  const size_t start = log.rfind(": ", at) + 2;
  const std::string counts = log.substr(start, at - start);  // "<left> of <all>"
  EXPECT_EQ(counts.substr(counts.find(" of ")), " of " + std::to_string(kOperations)) << counts;
  EXPECT_GE(std::stoul(counts), kOperations - 2048) << counts;
  std::printf("left undone: %s\n", counts.c_str());
}

TEST_F(RemoteRegistryTest, AnUnreachableRemoteGetsFiveDeleteAttemptsWithPauses) {
  ScaleClock(0.001);
  ASSERT_TRUE(kit->Stop("rc"));
  auto worker = Worker(0);
  auto record = Record(0);
  EXPECT_FALSE(worker->DelRegApplFilesSyncInProgress(record.get()));
  const std::string log = Log();
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_NE(log.find("Attempt [" + std::to_string(attempt) + "]"), std::string::npos) << attempt;
  EXPECT_EQ(log.find("Attempt [6]"), std::string::npos);
  EXPECT_EQ(clienttest::Count(log, "Failed to perform PerformRegKeyOperation on remote cache [rc]"),
            5u);
}

}  // namespace
