// Exported queries and service functions against the fake Mainhost on
// loopback (patch information, update agent, upgrade check, supported
// releases, an update agent's side status) and the client functions that
// read and write the registry (pending packages, update flags, the patch
// level summary), with the install-updates request on the Mainhost whose
// neighbours are not on this host yet.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwClientServices.h"
#include "common/KwPatchesExports.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/kwsRecords.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::FakeMH;

// Counts the fake Mainhost's "xml" records whose second field is the given class name. A record
// with fewer than two fields is passed over, so fields[1] is never read out of bounds.
size_t RequestsOf(const std::string& mhRoot, const std::string& className) {
  size_t n = 0;
  for (const auto& record : FakeMH::Records(mhRoot, "xml"))
    if (record.fields.size() > 1 && record.fields[1] == className) ++n;
  return n;
}

// The patch information the registry holds: its text, major and minor
// version, each read as set.
void ExpectRecordedPatchInfo(KWPlatformInfo& platform, const std::string& text, long long major,
                             long long minor) {
  // The helper is called with different expectations in one test; the trace tells which call a
  // failed line belongs to.
  SCOPED_TRACE("recorded: " + text);
  std::string readText;
  // One variable serves both reads, so the return value of each getNumber is checked too: a read
  // that fails could otherwise be judged by a leftover number.
  long long number = 0;
  EXPECT_EQ(platform.getString("MHPatchInfo", "updateString", &readText), 1);
  EXPECT_EQ(readText, text);
  EXPECT_EQ(platform.getNumber("MHPatchInfo", "spMajorVersion", &number), 1);
  EXPECT_EQ(number, major);
  EXPECT_EQ(platform.getNumber("MHPatchInfo", "spMinorVersion", &number), 1);
  EXPECT_EQ(number, minor);
}

// Starts the fake Mainhost before each test. The start reports trouble through fatal assertions,
// which leave just the helper they stand in; ASSERT_NO_FATAL_FAILURE passes that on, and a fatal
// failure in SetUp keeps the test body from running against a host that is not there.
class MHQueriesTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMainhost()); }
};

// Three answers to the same query, in an order that matters: each later one is judged by what the
// earlier ones left in the registry.
TEST_F(MHQueriesTest, ThePatchInformationIsRecordedUpToTheFirstMissingVersion) {
  UpdatePatches::MHPatchInfoResp full;
  full.setErrorCode(0);
  full.setUpdateText("SP32 updates");
  full.setSpMajor(32);
  full.setSpMinor(5);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::MHPatchInfoReq::kTag, full));
  EXPECT_TRUE(fnKWGetMHPatchInfo("Instance001"));
  KWPlatformInfo platform;
  ExpectRecordedPatchInfo(platform, "SP32 updates", 32, 5);
  auto requests = FakeMH::Records(mhRoot, "xml");
  ASSERT_FALSE(requests.empty());
  std::unique_ptr<CNMessageBase> request(FakeMH::Decode(requests[0]));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(UpdatePatches::MHPatchInfoReq(*request).getPatchInfoFlag(), 1);

  // Without a minor version: text and major written, result false.
  UpdatePatches::MHPatchInfoResp partial;
  // No error code is set here either, and the text and major version are still recorded: an absent
  // code does not count as an error.
  partial.setUpdateText("SP33 updates");
  partial.setSpMajor(33);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::MHPatchInfoReq::kTag, partial));
  EXPECT_FALSE(fnKWGetMHPatchInfo("Instance001"));
  // The minor version 5 is left from the first answer. An incomplete answer neither clears nor
  // rolls back, so the registry now pairs major 33 with the older minor 5.
  ExpectRecordedPatchInfo(platform, "SP33 updates", 33, 5);
  EXPECT_NE(Log().find("SP Minor Version not set"), std::string::npos);

  UpdatePatches::MHPatchInfoResp refused;
  refused.setErrorCode(3);
  refused.setErrorMessage("no info");
  // The text is sent along with the error code so that the check below shows the error being
  // judged before anything is written.
  refused.setUpdateText("ignored");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::MHPatchInfoReq::kTag, refused));
  EXPECT_FALSE(fnKWGetMHPatchInfo("Instance001"));
  std::string text;
  EXPECT_EQ(platform.getString("MHPatchInfo", "updateString", &text), 1);
  EXPECT_EQ(text, "SP33 updates");
  EXPECT_NE(Log().find("Failed to get the MH Patch Info. ErrorCode=3, ErrorMsg=no info"),
            std::string::npos);
}

TEST_F(MHQueriesTest, TheUpdateAgentIsGivenBackOnlyWhenTheMainhostNamesOne) {
  const uint32_t tag = UpdatePatches::UAInfoReq::kTag;
  // A marker value: on each failing path the function must leave the caller's string as it was,
  // and reuse of the same string across the three failures would show any write.
  std::string agent = "unchanged";

  UpdatePatches::UAInfoResp refused;
  refused.setErrorCode(4);
  refused.setErrorMessage("no agent");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, refused));
  EXPECT_FALSE(fnKWGetUpdateAgentInfo(12, agent));
  EXPECT_EQ(agent, "unchanged");

  // Error code 0 alone is not enough; without a host name the query still fails.
  UpdatePatches::UAInfoResp unnamed;
  unnamed.setErrorCode(0);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, unnamed));
  EXPECT_FALSE(fnKWGetUpdateAgentInfo(12, agent));
  EXPECT_EQ(agent, "unchanged");

  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, UpdatePatches::GenericResponse()));
  EXPECT_FALSE(fnKWGetUpdateAgentInfo(12, agent));
  EXPECT_EQ(agent, "unchanged");

  UpdatePatches::UAInfoResp named;
  named.setErrorCode(0);
  named.setUaHostName("ua.kwtest*ua");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, named));
  // The negative id is for the decoded request below: it must arrive as -2 and not as a large
  // unsigned number.
  EXPECT_TRUE(fnKWGetUpdateAgentInfo(-2, agent));
  EXPECT_EQ(agent, "ua.kwtest*ua");

  auto requests = FakeMH::Records(mhRoot, "xml");
  // Fixes the number of queries before the last record is used: three failures and one success, so
  // requests.back() belongs to the call with id -2.
  ASSERT_EQ(RequestsOf(mhRoot, "UpdatePatches::UAInfoReq"), 4u);
  std::unique_ptr<CNMessageBase> last(FakeMH::Decode(requests.back()));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(UpdatePatches::UAInfoReq(*last).getClientId(), -2) << "sign-extended";
  std::string log = Log();
  EXPECT_NE(log.find("Failed to get the Update Agent Info. ErrorCode=4, ErrorMsg=no agent"),
            std::string::npos);
  EXPECT_NE(log.find("Update Agent mangled host name doesn't set"), std::string::npos);
  EXPECT_NE(log.find("Received Unknown message.TagId 398291736"), std::string::npos);
}

TEST_F(MHQueriesTest, TheUpgradeCheckNeedsAnAnswerOfItsOwnClass) {
  const uint32_t tag = UpdatePatches::UpgradeCheckReq::kTag;
  // Starts as the opposite of the expected answer, so the false below must have been written by
  // the call. The next answer turns it back to true for the same reason.
  bool needed = true;
  UpdatePatches::UpgradeCheckResp notNeeded;
  notNeeded.setErrorCode(0);
  notNeeded.setUpgradeNeeded(0);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, notNeeded));
  EXPECT_TRUE(fnKWCheckUpgradeNeededForClient(3, needed));
  EXPECT_FALSE(needed);

  UpdatePatches::UpgradeCheckResp isNeeded;
  isNeeded.setUpgradeNeeded(1);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, isNeeded));
  EXPECT_TRUE(fnKWCheckUpgradeNeededForClient(3, needed));
  EXPECT_TRUE(needed);

  // Reset before the three failing answers. The last of them carries an upgrade-needed value of 1
  // next to an error code, so a true at the end would mean that a refused answer had reached the
  // caller.
  needed = false;
  UpdatePatches::UpgradeCheckResp unset;
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, unset));
  EXPECT_FALSE(fnKWCheckUpgradeNeededForClient(3, needed));
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, UpdatePatches::GenericResponse()));
  EXPECT_FALSE(fnKWCheckUpgradeNeededForClient(3, needed));
  UpdatePatches::UpgradeCheckResp failed;
  failed.setErrorCode(9);
  failed.setUpgradeNeeded(1);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, failed));
  EXPECT_FALSE(fnKWCheckUpgradeNeededForClient(3, needed));
  EXPECT_FALSE(needed);
  // Two accepted and three failed answers make five requests: each call asks the Mainhost anew and
  // no earlier result is reused.
  EXPECT_EQ(RequestsOf(mhRoot, "UpdatePatches::UpgradeCheckReq"), 5u);
}

TEST_F(MHQueriesTest, TheReleaseTableIsFilledFromTheMainhostOnlyWhenEmpty) {
  UpdatePatches::ReleasesSupportedResp answer;
  answer.makeReleases();
  UpdatePatches::ReleaseInfo r11;
  r11.setReleaseName("11.0.0");
  r11.setReleaseId(16);
  UpdatePatches::ReleaseInfo r10;
  r10.setReleaseName("10.0.0");
  r10.setReleaseId(15);
  answer.addReleases(r11);
  answer.addReleases(r10);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ReleasesSupportedReq::kTag, answer));

  QU_ReleaseInfo table[3];
  // The answer lists two releases for a table of three rows. Rows 0 and 1 take them in the order
  // of the answer, and this marker shows that the row beyond them is not cleared. It also shows
  // that a filled last row alone does not make the table count as filled, since the first call
  // still asks.
  table[2].name = "keep";
  table[2].relId = 99;
  EXPECT_EQ(fnKwGetReleasesSupported(table), 1);
  EXPECT_EQ(table[0].name, "11.0.0");
  EXPECT_EQ(table[0].relId, 16);
  EXPECT_EQ(table[1].name, "10.0.0");
  EXPECT_EQ(table[1].relId, 15);
  EXPECT_EQ(table[2].name, "keep");
  EXPECT_EQ(table[2].relId, 99);
  EXPECT_EQ(fnKwGetReleasesSupported(table), 1);
  EXPECT_EQ(RequestsOf(mhRoot, "UpdatePatches::ReleasesSupportedReq"), 1u)
      << "a filled table asks nothing";

  // An answer without a release list, or of another class, fails.
  QU_ReleaseInfo empty[3];
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ReleasesSupportedReq::kTag,
                                  UpdatePatches::ReleasesSupportedResp()));
  EXPECT_EQ(fnKwGetReleasesSupported(empty), 0);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ReleasesSupportedReq::kTag,
                                  UpdatePatches::GenericResponse()));
  EXPECT_EQ(fnKwGetReleasesSupported(empty), 0);
  // A failed query leaves the first row empty, so the table is not mistaken for a filled one
  // later.
  EXPECT_TRUE(empty[0].name.empty());
}

TEST_F(MHQueriesTest, AReleaseQueryToASlowMainhostDoesNotHoldTheReleaseTableLock) {
  // The Mainhost holds its answer: while the query waits, another thread
  // can still read the release table.
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ReleasesSupportedReq::kTag, "hold"));
  QU_ReleaseInfo table[3];
  // Written by the query thread and read by the test thread while both run, hence atomic.
  std::atomic<bool> done{false};
  std::thread query([&] {
    fnKwGetReleasesSupported(table);
    done = true;
  });
  // Waits until the request has reached the Mainhost. Before that, the lock could be free merely
  // because the query had not begun, and the attempt below would prove nothing.
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "xml", 1));
  // Tried, not waited for: a held lock shows as a failure, not a hang.
  bool entered = false;
  // Up to 50 attempts with a yield between them, so a lock held for a moment is not taken for one
  // held during the whole wait.
  for (int attempt = 0; attempt < 50 && !entered; ++attempt) {
    entered = getMHReleaseInfoCS()->enter(false) == 1;
    if (!entered) std::this_thread::yield();
  }
  // Given back before the join below, so that a query thread which needs the lock to finish cannot
  // wait on this one.
  if (entered) getMHReleaseInfoCS()->leave();
  EXPECT_TRUE(entered);
  // The query must still be waiting at this point; had it ended already, a free lock would say
  // nothing about the time it spends on the network.
  EXPECT_FALSE(done);
  int status = -1;
  // Must come before the join: the Mainhost keeps its answer back, and the join would wait for a
  // query that has no reason to end.
  kit->Stop("mh", &status);  // ends the held session: the query fails
  query.join();
  // Read after the join, so the query thread can no longer be writing the table.
  EXPECT_TRUE(table[0].name.empty());
}

TEST_F(MHQueriesTest, TheSideStatusIsAcceptedOnlyByAGenericResponseWithoutError) {
  // Despite its name, this message is what the client sends, so the fake's reply is filed under
  // its tag and the records below count it as a request.
  const uint32_t tag = UpdatePatches::AkamaiDownloadResp::kTag;
  UpdatePatches::AkamaiDownloadResp status;
  status.setUaClientId(21);
  status.setDownloadStatus(2);

  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, UpdatePatches::GenericResponse()));
  EXPECT_TRUE(fnKWSetUASideStatus(status, "", 505));

  UpdatePatches::GenericResponse refused;
  refused.setErrorCode(6);
  refused.setErrorMessage("stale");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, refused));
  EXPECT_FALSE(fnKWSetUASideStatus(status, "Instance001", 505));

  // This answer carries no error code, yet it is refused: the class of the answer is checked, not
  // just its error.
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, tag, UpdatePatches::UAInfoResp()));
  EXPECT_FALSE(fnKWSetUASideStatus(status, "Instance001", 505));

  auto requests = FakeMH::Records(mhRoot, "xml");
  ASSERT_EQ(RequestsOf(mhRoot, "UpdatePatches::AkamaiDownloadResp"), 3u);
  std::unique_ptr<CNMessageBase> first(FakeMH::Decode(requests[0]));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(UpdatePatches::AkamaiDownloadResp(*first).getUaClientId(), 21);
  std::string log = Log();
  // The third argument of the call appears as the job number at the head of the log line, together
  // with the code and text of the refusal.
  EXPECT_NE(log.find("job=505 L0 [fnKWSetUASideStatus] Failed to update the job status. "
                     "ErrorCode=6, ErrorMsg=stale"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Received Unknown message.TagId"), std::string::npos);
}

TEST_F(MHQueriesTest, FunctionsWhoseNeighboursAreNotOnThisHostReportFailure) {
  // An instance is needed where the call names one.
  EXPECT_EQ(fnKwGetClientUpdateSummary(nullptr, "/dev/null"), 0);
  EXPECT_EQ(fnKwGetClientUpdateSummary("", "/dev/null"), 0);
  EXPECT_FALSE(fnKwSyncDBPatchInfo(false, nullptr, true));
  EXPECT_FALSE(fnKwSyncDBPatchInfo(false, "", true));
  // The update summary of this client: an empty file (no package
  // installed) and a list the Mainhost takes or refuses.
  EXPECT_EQ(fnKwGetClientUpdateSummary("Instance001", kwhost::Path("summary.txt").c_str()), 1);
  EXPECT_TRUE(clienttest::Exists(kwhost::Path("summary.txt")));
  // Status 0 means the Mainhost took the list and 1 that it refused it. The instance may be null
  // in these two calls, unlike in the calls above with the flags the other way round.
  KWSP_UpdateStatusRsp verdict;
  verdict.message = nullptr;
  verdict.status = 0;
  ASSERT_TRUE(
      FakeMH::SetLegacyReply(mhRoot, KWSP_LOCALSPDATA_RSP, KWSP_UPDATESTATUS_RSP, &verdict));
  EXPECT_TRUE(fnKwSyncDBPatchInfo(true, nullptr, false));
  verdict.status = 1;
  ASSERT_TRUE(
      FakeMH::SetLegacyReply(mhRoot, KWSP_LOCALSPDATA_RSP, KWSP_UPDATESTATUS_RSP, &verdict));
  EXPECT_FALSE(fnKwSyncDBPatchInfo(true, nullptr, false));
  // Without a detect tool the OS information is only logged as failed.
  EXPECT_TRUE(fnKwComputeOSInfo(""));
  // The properties of the cache that serves this client, from the Mainhost.
  KWSP_LocalCachePropRsp cacheReply;
  // Zeroing makes the status 0 (success), the unset texts null and the release slots not filled
  // below 0.
  std::memset(&cacheReply, 0, sizeof(cacheReply));
  // Writable arrays, because the reply's fields are plain char pointers to which a string literal
  // cannot be bound.
  char cacheRoot[] = "/srv/cache";
  char cacheUser[] = "cacheuser";
  cacheReply.cacheRoot = cacheRoot;
  cacheReply.unixUser = cacheUser;
  cacheReply.updatesAtCache.updatesForVersion[0].relId = 16;
  ASSERT_TRUE(FakeMH::SetLegacyReply(mhRoot, KWSP_LOCALCACHEPROP_REQ, KWSP_LOCALCACHEPROP_RSP,
                                     &cacheReply));
  CacheProp properties;
  // The reply brings nothing for this field; the marker shows that a successful call leaves it
  // alone instead of resetting the whole structure.
  properties.thirdText = "kept";
  UpdatesAtCache content;
  EXPECT_TRUE(fnKwGetLocalCacheProp(&properties, &content, "Instance001"));
  EXPECT_EQ(properties.cacheRoot, "/srv/cache");
  EXPECT_EQ(properties.userName, "cacheuser");
  EXPECT_EQ(properties.thirdText, "kept");
  EXPECT_EQ(content.updatesForVersion[0].relId, 16);
  char refusal[] = "no cache serves this client";
  // The cache root and user stay in the reply on purpose: the empty cacheRoot checked below shows
  // that the status is judged before any property is copied.
  cacheReply.status = 1;
  cacheReply.errorText = refusal;
  ASSERT_TRUE(FakeMH::SetLegacyReply(mhRoot, KWSP_LOCALCACHEPROP_REQ, KWSP_LOCALCACHEPROP_RSP,
                                     &cacheReply));
  CacheProp untouched;
  EXPECT_FALSE(fnKwGetLocalCacheProp(&untouched, &content, "Instance001"));
  EXPECT_EQ(untouched.cacheRoot, "");

  KWSP_UARemoteUpdateReq request;
  std::memset(&request, 0, sizeof(request));
  char client[] = "client1.kwtest*client1";
  request.clientInterfaceName = client;
  InstallUpdatesOP operation;
  // The operation holds a pointer, so each change of request.locationType below is seen by the
  // next call, and the request and its texts must outlive the calls.
  operation.request = &request;
  char local[] = "mh.kwtest";
  operation.localHostName = local;
  operation.remotePlatformType = 4;
  // Copy selector set, both flags clear: remote copy.
  request.locationType = 1;
  // This call and the four after it return 0, so the return value cannot tell the paths apart; the
  // log lines checked at the end do that.
  EXPECT_EQ(HandleInstallUpdateReqONMH(&operation, 31), 0);
  // Install kind 2: the legacy install on this machine; the request names no
  // Mainhost, and a failed start is reported as a failure.
  request.locationType = 0;
  operation.installKind = 2;
  EXPECT_EQ(HandleInstallUpdateReqONMH(&operation, 31), 0);
  // Any other kind: the client (not running here) is asked to launch its
  // installer.
  operation.installKind = 3;
  EXPECT_EQ(HandleInstallUpdateReqONMH(&operation, 31), 0);
  // The copy selector is set again, but with installOnly1 the condition of the first call, both
  // flags clear, no longer holds.
  operation.installOnly1 = true;
  request.locationType = 1;
  EXPECT_EQ(HandleInstallUpdateReqONMH(&operation, 31), 0);
  // A null operation is answered with 0 and not dereferenced.
  EXPECT_EQ(HandleInstallUpdateReqONMH(nullptr, 31), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Refusing the remote copy: the request names no source folder"),
            std::string::npos);
  EXPECT_NE(log.find("Failed to set up dll connection to client [client1.kwtest*client1]"),
            std::string::npos);
  EXPECT_NE(log.find("Received request to handle install update request on MH"), std::string::npos);
  EXPECT_NE(log.find("no cache serves this client"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Registry-only functions.

TEST(ClientServicesTest, UpdateFlagsAreReadAndCleared) {
  // A fresh host root, so neither flag exists yet. It has to stand before the first registry
  // access of the test.
  kwtest::TempHostRoot root;
  // Starts true, so the false below must have been written: an absent flag means no updates, and
  // the call itself still succeeds.
  bool available = true;
  EXPECT_TRUE(fnKWCheckUpdatesAvailableForInstall(0, available));
  EXPECT_FALSE(available);
  // The value 2 shows that the flag is not compared with 1.
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "bNeedUpdate", 2));
  EXPECT_TRUE(fnKWCheckUpdatesAvailableForInstall(0, available));
  EXPECT_TRUE(available);

  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "UpdatesAvailableForInstall", 1));
  EXPECT_TRUE(fnKWOnRemoveUpdatesSchedule(0));
  KWPlatformInfo platform;
  unsigned long long value = 7;
  // The flag is set to 0 and not deleted, since the read still finds it; the 7 above rules out a
  // value that was never filled in.
  ASSERT_EQ(platform.getNumber("UpdateFlags", "UpdatesAvailableForInstall", &value), 1);
  EXPECT_EQ(value, 0u);
}

TEST(ClientServicesTest, APendingPackageIsOneThatAFollowingCommaNamesAndIsNotInstalled) {
  kwtest::TempHostRoot root;
  ASSERT_TRUE(kwregistry::SeedNumber("Installer/Subsystems/5", "nInstalled", 1));
  ASSERT_TRUE(kwregistry::SeedString("Installer/Subsystems/5", "sPKGINFO", "File System Core"));
  KWPlatformInfo platform;
  std::vector<int> installed;
  platform.GetListOfInstalledPackages(installed);
  // A precondition of the table below: the rows with package 5 say something only if 5 really
  // counts as installed.
  ASSERT_EQ(installed, std::vector<int>{5}) << "the registry stand-in names package 5 installed";

  struct Case {
    const char* list;  // null: value absent
    bool pending;
  };
  // A number counts once a comma closes it, if it is positive, fits an int and is not installed.
  // "5,7," is pending because of 7, while in "5,7" the 7 has no comma after it and 5 is installed.
  // "abc" and the empty piece before ",7," are skipped without ending the scan, and 99999999999 is
  // too large for a 32-bit int.
  const std::vector<Case> cases = {
      {nullptr, false}, {"", false},   {"5,7,", true}, {"5,7", false}, {"abc,9,", true},
      {"0,-3,", false}, {"5,", false}, {"7", false},   {",7,", true},  {"99999999999,", false},
  };
  for (const Case& c : cases) {
    // Deletes the value, so the row for an absent list does not depend on its place in the table.
    if (c.list == nullptr)
      platform.deleteField("UpdateFlags", "sOSCInstallPackages");
    else
      ASSERT_TRUE(kwregistry::SeedString("UpdateFlags", "sOSCInstallPackages", c.list));
    EXPECT_EQ(fnKWCheckPackagesPendingToInstall(), c.pending) << (c.list ? c.list : "<absent>");
  }
}

TEST(ClientServicesTest, ThePatchLevelSummaryKeepsTheHighestServicePackAndSortedUniqueUpdates) {
  struct Case {
    std::vector<std::string> values;
    std::string servicePack;
    std::string updates;
  };
  // In "(U1,x)" the comma ends the name, which leaves U1. Two values with SP14 and SP20 give 20,
  // and their U2, U2 and A9 become "A9,U2". Groups under another key, such as "Other:(N1)", are
  // not collected. In "(N1;(N2)" the semicolon ends the section: N1 counts without its closing
  // bracket and N2 is lost.
  const std::vector<Case> cases = {
      {{"ServicePack:SP14;AdditionalUpdates:(U1,x)(U2)"}, "14", "U1,U2"},
      {{"ServicePack:SP14;AdditionalUpdates:(U2)", "ServicePack:SP20;AdditionalUpdates:(U2)(A9)"},
       "20",
       "A9,U2"},
      {{"AdditionalUpdates:(Z1)"}, "0", "Z1"},
      {{"ServicePack:SP3"}, "3", ""},
      {{""}, "0", ""},
      {{}, "0", ""},
      {{"ServicePack:SP5;Other:(N1)"}, "5", ""},
      {{"ServicePack:SP5;AdditionalUpdates:(N1;(N2)"}, "5", "N1"},
  };
  for (const Case& c : cases) {
    NameValList list;
    // The list holds bare pointers, so this vector owns the entries until the summary is done.
    // Each entry has its own allocation, and its address stays valid when the vector grows.
    std::vector<std::unique_ptr<NameVal>> owned;
    for (const std::string& value : c.values) {
      owned.emplace_back(new NameVal{"1", value});
      list.entries.push_back(owned.back().get());
    }
    // The count is a field of its own beside the entries and has to be set to match them.
    list.count = list.entries.size();
    // New strings for each case: text already in the updates output is kept, so a reused string
    // would carry one case's updates into the next.
    std::string servicePack;
    std::string updates;
    KwSummarizePatchLevels(list, servicePack, updates);
    EXPECT_EQ(servicePack, c.servicePack) << (c.values.empty() ? "" : c.values[0]);
    EXPECT_EQ(updates, c.updates) << (c.values.empty() ? "" : c.values[0]);
  }
  // Text already in the output is kept whole.
  NameValList none;
  std::string servicePack;
  std::string updates = "keep";
  KwSummarizePatchLevels(none, servicePack, updates);
  EXPECT_EQ(updates, "keep");

  // The summaries above worked on lists built in memory; the call below looks up the installed
  // packages, so it needs a host root of its own.
  kwtest::TempHostRoot root;
  // Unlike the updates text, the service pack output is overwritten: "x" becomes "0" although the
  // call returns 0.
  std::string sp = "x";
  std::string adds;
  EXPECT_EQ(fnKwGetLocalClientPatches("Instance001", sp, adds), 0);
  EXPECT_EQ(sp, "0") << "no installed packages on this host: a default service pack";
  EXPECT_EQ(adds, "");
}

}  // namespace
