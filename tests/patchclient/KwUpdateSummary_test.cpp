// Legacy update-summary messages against real peers on loopback: the package
// and space checks a client answers (seen as the records its peer
// receives), the update summary and the cache sync request sent to the fake
// Mainhost with the Mainhost's verdicts, and the clean-up of a day-old
// package folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwFileUtils.h"
#include "common/KwPatchesExports.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwFolderFd.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::FakeMH;
using kwtest::FakeMHRecord;
using kwtest::HostKit;

using clienttest::Exists;
using clienttest::Keys;

// Decodes the record of a legacy message that the fake Mainhost recorded.
bool DecodeRecorded(const FakeMHRecord& record, uint32_t msgId, kwsDatabuf_v2& buffer) {
  // A recorded message carries its id as hex text in the first field and its encoded bytes as hex
  // text in the third. A shorter record is refused here, so both indexes below stay in range.
  if (record.fields.size() < 3) return false;
  if (std::strtoul(record.fields[0].c_str(), nullptr, 16) != msgId) return false;
  const std::string& hex = record.fields[2];
  std::vector<uint8_t> bytes;
  // Two hex digits make one byte: "0a1f" gives 0x0a and 0x1f. The bound i + 1 keeps the scan
  // inside the string, so a lone last digit is dropped, while a pair that does not start with a
  // hex digit fails the whole decode.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  // The record ends up in the caller's buffer, and the tests read it through getDataBuffer(). The
  // buffer therefore has to stay alive as long as the record pointer is used.
  return !buffer.decode(msgId, bytes.data(), bytes.size()).IsError();
}

// The Mainhost's status reply to a legacy request.
void AnswerStatus(const std::string& mhRoot, uint32_t requestId, uint32_t replyId, int status,
                  const char* text) {
  // The message field takes a writable pointer, so the text is copied first. A null text is passed
  // on as a null message and not as an empty one, because the cache sync test tells a refusal with
  // text from one without.
  std::string copy = text != nullptr ? text : "";
  KWSP_UpdateStatusRsp reply;
  reply.message = text != nullptr ? &copy[0] : nullptr;
  reply.status = status;
  // The reply points into the local copy, so it is good only during this call. A failed assertion
  // returns from this helper alone; the test is marked as failed but runs on.
  ASSERT_TRUE(FakeMH::SetLegacyReply(mhRoot, requestId, replyId, &reply));
}

class UpdateSummaryTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a called function only returns from that function. The wrapper
    // turns it into a stop here, so the peer is not set up on a Mainhost that failed to start.
    ASSERT_NO_FATAL_FAILURE(StartMainhost({"peer"}));
    ASSERT_TRUE(ServeFakeMHAsClient("peer"));
  }

  // Starts the peer and attaches the session to its client library.
  void AttachToPeer(CKwNetwork& session) {
    std::string error;
    // The peer is started here and not in SetUp, so the tests that talk only to the Mainhost run
    // without it. It has to be running before the attach below.
    ASSERT_TRUE(kit->Start("peer", &error)) << error;
    kwsExecuteRemoteDllType keys = Keys("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
    ASSERT_FALSE(
        session.Attach_RemoteDLL(kit->Mangled("peer").c_str(), &keys, nullptr, 30).IsError());
  }

  // client1 answers one package check; buffer gets the reply the peer
  // recorded.
  void CheckForPackage(kwsDatabuf_v2& buffer) {
    CKwNetwork session;
    ASSERT_NO_FATAL_FAILURE(AttachToPeer(session));
    {
      // The inner scope destroys the worker before the session it points to, and before the wait
      // for the peer's record.
      CKwPatchesUpdateDBClient worker(&session, 0, nullptr);
      KWSP_UpdatePackageCheckReq request;
      EXPECT_TRUE(worker.CheckForPackage(&request));
    }
    // The peer writes its records in its own time, so the answer may not be there yet when the
    // worker returns. Reading the records without this wait would make the test depend on timing.
    ASSERT_TRUE(FakeMH::WaitFor(kit->Root("peer"), "xdr", 1));
    auto replies = FakeMH::Records(kit->Root("peer"), "xdr");
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(DecodeRecorded(replies[0], KWSP_UPDATEPACKAGECHECK_RSP, buffer));
  }
};

// ---------------------------------------------------------------------------
// Checks answered by a client: this process plays client1 on a session to
// the peer, whose fake library records what client1 answers.

TEST_F(UpdateSummaryTest, TheSpaceCheckMeasuresWhereTheFolderExistsAndCreatesNothing) {
  // One session serves every case, one after the other, so the peer's records come in the order of
  // the table and record i can be compared with case i.
  CKwNetwork session;
  ASSERT_NO_FATAL_FAILURE(AttachToPeer(session));

  std::string base = kit->Root("client1");
  std::string backslashed = base;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  struct Case {
    const char* what;
    std::string folder;  // "<null>" for no folder at all
    uint64_t required;
    bool result;
    int status;
    bool someSpace;  // the reply names available space
  };
  // Status 0 means enough room, 1 too little and 2 a folder that cannot be measured. The two /proc
  // rows pin the boundary: with 0 available, a need of 0 passes and a need of 1 fails, so equal is
  // enough. The "not enough" row still expects the available space to be named, although the check
  // is refused.
  const std::vector<Case> cases = {
      {"room enough", base, 1, true, 0, true},
      {"folder not there yet", base + "/not/there/yet", 1, true, 0, true},
      {"backslashes", backslashed, 1, true, 0, true},
      {"not enough", base, 1ull << 50, false, 1, true},
      {"required equals available (0 on /proc)", "/proc", 0, true, 0, false},
      {"short by one (0 on /proc)", "/proc", 1, false, 1, false},
      {"relative folder", "C:\\temp\\x", 1, false, 2, false},
      {"empty folder", "", 1, false, 2, false},
      {"no folder", "<null>", 1, false, 2, false},
  };
  for (const Case& c : cases) {
    CKwPatchesUpdateDBClient worker(&session, 0, nullptr);
    // The request wants a writable pointer and the case is const, so each round works on its own
    // copy, which lives until the check has returned.
    std::string folder = c.folder;
    KWSP_UpdateSpaceCheckReq request;
    // Zeroing the record first means that fields not set below go out as zero and not as leftover
    // stack content.
    std::memset(&request, 0, sizeof(request));
    request.destDir = c.folder == "<null>" ? nullptr : &folder[0];
    request.requiredSpace = c.required;
    EXPECT_EQ(worker.CheckForSpace(&request), c.result) << c.what;
  }
  // Looking for the first missing level is enough: base/not/there/yet cannot have been created
  // without base/not.
  EXPECT_FALSE(Exists(base + "/not")) << "the space check created the folder";
  // With its backslashes turned into slashes, the relative folder would begin with "C:", so this
  // is the name a wrongly created folder would have under the host root.
  EXPECT_FALSE(Exists(kwhost::Path("C:")));

  ASSERT_TRUE(FakeMH::WaitFor(kit->Root("peer"), "xdr", cases.size()));
  auto replies = FakeMH::Records(kit->Root("peer"), "xdr");
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    kwsDatabuf_v2 buffer;
    ASSERT_TRUE(DecodeRecorded(replies[i], KWSP_UPDATESPACECHECK_RSP, buffer)) << cases[i].what;
    auto* reply = static_cast<KWSP_UpdateSpaceCheckRsp*>(buffer.getDataBuffer());
    EXPECT_EQ(reply->status, cases[i].status) << cases[i].what;
    // The free space differs from machine to machine, so only zero or more than zero is compared,
    // not the amount.
    EXPECT_EQ(reply->availableSpace > 0, cases[i].someSpace) << cases[i].what;
  }
  std::string log = Log();
  EXPECT_NE(log.find("Null dest dir passed,Fatal error"), std::string::npos);
  // The number in the log line is the required space of the "not enough" case: 1 << 50 is
  // 1125899906842624.
  EXPECT_NE(log.find("Not enough Disk Space avilable on [" + base +
                     "], Minimum of [1125899906842624] KB"),
            std::string::npos);
  EXPECT_EQ(log.find("not found, continuing"), std::string::npos);
}

TEST_F(UpdateSummaryTest, APackageCheckWithoutInstalledPackagesAnswersStatusOne) {
  // Nothing is seeded for client1, so the check finds no installed package. That is still an
  // answer: CheckForPackage returns true, and the status in the reply carries the result.
  kwsDatabuf_v2 buffer;
  ASSERT_NO_FATAL_FAILURE(CheckForPackage(buffer));
  auto* reply = static_cast<KWSP_UpdatePackageCheckRsp*>(buffer.getDataBuffer());
  EXPECT_EQ(reply->status, 1);
  ASSERT_NE(reply->message, nullptr);
  // The text is compared letter by letter, so its exact spelling is part of what is checked.
  EXPECT_STREQ(reply->message, "Client is not able to identify installed gackages");
  EXPECT_EQ(reply->count, 0u);
  EXPECT_EQ(reply->packages, nullptr);
}

TEST_F(UpdateSummaryTest, APackageCheckListsTheInstalledPackages) {
  for (const char* id : {"1002", "1101"})
    ASSERT_TRUE(kit->SetString("client1", std::string("Installer/Subsystems/") + id, "sPKGINFO",
                               "installed"));
  // Subsystem 1200 has a Pkgname value but no sPKGINFO value. The count of 2 below shows that such
  // an entry is not listed.
  ASSERT_TRUE(kit->SetString("client1", "Installer/Subsystems/1200", "Pkgname", "not installed"));
  kwsDatabuf_v2 buffer;
  ASSERT_NO_FATAL_FAILURE(CheckForPackage(buffer));
  auto* reply = static_cast<KWSP_UpdatePackageCheckRsp*>(buffer.getDataBuffer());
  EXPECT_EQ(reply->status, 0);
  ASSERT_EQ(reply->count, 2u);
  ASSERT_NE(reply->packages, nullptr);
  // The order is checked too: the packages are expected as 1002, then 1101.
  EXPECT_STREQ(reply->packages[0].packageId, "1002");
  EXPECT_STREQ(reply->packages[1].packageId, "1101");
}

TEST_F(UpdateSummaryTest, TheSessionLoopOfAClientAnswersTheMainhostsChecks) {
  // The roles are turned round here: client1 runs as a started host with the real update library
  // behind its session loop, and this process sends the requests that the Mainhost would send.
  ASSERT_TRUE(kit->ServeLibrary("client1", "sLNPATCHUPDATECLIENT", HostKit::UpdateLibraryPath(),
                                "sLPUPDATEPATCHES", "LocalSPDataReqHandler"));
  std::string error;
  ASSERT_TRUE(kit->Start("client1", &error)) << error;
  std::string folder = kit->Root("client1") + "/incoming/KWUpdates";
  // From here on this process acts as the Mainhost, so the sessions opened in exchange come from
  // mh. The last line of the test switches back to client1.
  kit->Use("mh");
  // Each call opens its own session, sends one request and waits for one reply. The assertions
  // inside return only from the lambda, which is why the callers check hasRecord() before they
  // touch the reply.
  auto exchange = [&](uint32_t requestId, void* record, uint32_t replyId, kwsDatabuf_v2& reply) {
    CKwNetwork session;
    kwsExecuteRemoteDllType keys = Keys("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
    ASSERT_FALSE(
        session.Attach_RemoteDLL(kit->Mangled("client1").c_str(), &keys, nullptr, 30).IsError());
    kwsDatabuf_v2 out;
    // The record belongs to the test body, which outlives this call, so it stays valid for the
    // whole send.
    out.setExternalBuffer(
        record, requestId == KWSP_UPDATESPACECHECK_REQ ? sizeof(KWSP_UpdateSpaceCheckReq) : 1);
    ASSERT_FALSE(session.SendXDRMessage(requestId, out, 0, 30).IsError());
    unsigned long long id = 0;
    kwsHostProtocolHeader header;
    bool timedOut = false;
    ASSERT_FALSE(session.ReceiveXDRMessage(id, reply, &header, 0, 30, timedOut).IsError());
    EXPECT_EQ(id, replyId);
  };

  KWSP_UpdateSpaceCheckReq space;
  std::memset(&space, 0, sizeof(space));
  space.destDir = &folder[0];
  space.requiredSpace = 10;
  kwsDatabuf_v2 spaceReply;
  exchange(KWSP_UPDATESPACECHECK_REQ, &space, KWSP_UPDATESPACECHECK_RSP, spaceReply);
  ASSERT_TRUE(spaceReply.hasRecord());
  auto* spaceRecord = static_cast<KWSP_UpdateSpaceCheckRsp*>(spaceReply.getDataBuffer());
  EXPECT_EQ(spaceRecord->status, 0);
  // The need was 10, so status 0 together with more than 10 available shows that the reply reports
  // the measured space and does not echo the request.
  EXPECT_GT(spaceRecord->availableSpace, 10u);
  EXPECT_FALSE(Exists(kit->Root("client1") + "/incoming"))
      << "the check of a peer creates no folder";

  KWSP_UpdatePackageCheckReq package;
  kwsDatabuf_v2 packageReply;
  exchange(KWSP_UPDATEPACKAGECHECK_REQ, &package, KWSP_UPDATEPACKAGECHECK_RSP, packageReply);
  ASSERT_TRUE(packageReply.hasRecord());
  // No package was seeded for client1, so the session loop gives the same status 1 as the direct
  // check above.
  EXPECT_EQ(static_cast<KWSP_UpdatePackageCheckRsp*>(packageReply.getDataBuffer())->status, 1);
  kit->Use("client1");
}

// ---------------------------------------------------------------------------
// Requests sent to the Mainhost.

TEST_F(UpdateSummaryTest, TheUpdateSummaryCarriesTheListAndTheMainhostsVerdictSetsTheFlag) {
  NameValList list;
  NameVal first{"1002", "ServicePack:SP32;AdditionalUpdates:(U1)"};
  NameVal second{"1101", "ServicePack:SP30"};
  // The list only points at the two local entries, and its count is a separate field that has to
  // be set by hand. Both entries must live until the last call of the loop.
  list.entries = {&first, &second};
  list.count = 2;

  struct Case {
    int status;
    bool result;
    unsigned long long flag;
  };
  // Of these verdicts, only 100 sets the flag to 1 and only 1 makes the call fail. A status such
  // as 7 counts as success but still clears the flag.
  const std::vector<Case> cases = {{100, true, 1}, {1, false, 0}, {0, true, 0}, {7, true, 0}};
  for (const Case& c : cases) {
    AnswerStatus(mhRoot, KWSP_LOCALSPDATA_RSP, KWSP_UPDATESTATUS_RSP, c.status, nullptr);
    // No verdict in the table leads to 55, so a flag of 0 or 1 afterwards proves that the call
    // wrote it. Seeding again in each round keeps one case from passing on the result of the case
    // before.
    ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "UpdatesAvailableForInstall", 55));
    char errorText[1024] = "untouched";
    // The status word is 0x10000 | 0x821 = 0x10821. The request carries all of it, while the log
    // line checked below shows only the lower part, 0x821 = 2081.
    EXPECT_EQ(fnKwPatchesUpdateDBClient(kit->Mangled("mh").c_str(), "Instance001", "client1.kwtest",
                                        &list, nullptr, 0, 4242, 0x10000u | 0x821u, errorText, 0, 9,
                                        "note"),
              c.result)
        << c.status;
    KWPlatformInfo platform;
    // The start value 99 matches no expected flag, so a read that leaves the variable alone cannot
    // pass.
    unsigned long long flag = 99;
    ASSERT_EQ(platform.getNumber("UpdateFlags", "UpdatesAvailableForInstall", &flag), 1);
    EXPECT_EQ(flag, c.flag) << c.status;
  }

  auto requests = FakeMH::Records(mhRoot, "xdr");
  ASSERT_EQ(requests.size(), cases.size());
  kwsDatabuf_v2 buffer;
  // Every round sends the same arguments and only the Mainhost's answer changes, so decoding the
  // first request is enough.
  ASSERT_TRUE(DecodeRecorded(requests[0], KWSP_LOCALSPDATA_RSP, buffer));
  auto* request = static_cast<KWSP_LocalSPDataRsp*>(buffer.getDataBuffer());
  EXPECT_EQ(request->jobId, 4242);
  EXPECT_EQ(static_cast<uint32_t>(request->jobStatus), 0x10821u) << "the whole status word is sent";
  EXPECT_EQ(request->number, 9);
  EXPECT_STREQ(request->text, "note");
  EXPECT_STREQ(request->localHost, "client1.kwtest");
  EXPECT_STREQ(request->clientName, "client1");
  ASSERT_EQ(request->count, 2u);
  EXPECT_STREQ(request->entries[0].name, "1002");
  EXPECT_STREQ(request->entries[0].value, "ServicePack:SP32;AdditionalUpdates:(U1)");
  EXPECT_STREQ(request->entries[1].name, "1101");
  // The upgrade bit logs the installer's line instead of the package lines.
  std::string log = Log();
  EXPECT_NE(
      log.find(
          "Request from Vespera Installer to update JM status [2081] for Upgrade Job Id [4242]"),
      std::string::npos);
  EXPECT_EQ(log.find("Updates installed for package"), std::string::npos);
}

TEST_F(UpdateSummaryTest, AnEmptyOrOvercountedListSendsOnlyTheEntriesItHolds) {
  AnswerStatus(mhRoot, KWSP_LOCALSPDATA_RSP, KWSP_UPDATESTATUS_RSP, 0, nullptr);
  NameValList empty;
  NameVal only{"7", "ServicePack:SP1"};
  NameValList overcounted;
  overcounted.entries = {&only};
  // The count claims 5 entries while the vector holds one. The request must carry just that one,
  // as reading up to the count would run past the end of the vector.
  overcounted.count = 5;
  EXPECT_TRUE(fnKwPatchesUpdateDBClient(kit->Mangled("mh").c_str(), nullptr, nullptr, &empty,
                                        nullptr, 0, 1, 8, nullptr, 0, 0, nullptr));
  EXPECT_TRUE(fnKwPatchesUpdateDBClient(kit->Mangled("mh").c_str(), nullptr, nullptr, &overcounted,
                                        nullptr, 0, 1, 8, nullptr, 0, 0, nullptr));
  EXPECT_TRUE(fnKwPatchesUpdateDBClient(kit->Mangled("mh").c_str(), nullptr, nullptr, nullptr,
                                        nullptr, 0, 1, 8, nullptr, 0, 0, nullptr));
  auto requests = FakeMH::Records(mhRoot, "xdr");
  ASSERT_EQ(requests.size(), 3u);
  // These counts follow the order of the calls above: the empty list gives 0, the overcounted one
  // 1 and the null list 0.
  const uint32_t expected[] = {0, 1, 0};
  for (size_t i = 0; i < 3; ++i) {
    kwsDatabuf_v2 buffer;
    ASSERT_TRUE(DecodeRecorded(requests[i], KWSP_LOCALSPDATA_RSP, buffer));
    auto* request = static_cast<KWSP_LocalSPDataRsp*>(buffer.getDataBuffer());
    EXPECT_EQ(request->count, expected[i]) << i;
    // With no entries the array pointer is null, not a pointer to an empty array, so a reader has
    // to look at the count first.
    EXPECT_EQ(request->entries == nullptr, expected[i] == 0) << i;
    EXPECT_EQ(request->text, nullptr) << i;
    // Without a local host name the worker takes this machine's.
    EXPECT_STREQ(request->localHost, "client1.kwtest");
  }
  EXPECT_NE(Log().find("Mainhost host name = [" + kit->Mangled("mh") + "]"), std::string::npos);
  EXPECT_NE(Log().find("Focus = []"), std::string::npos);
}

TEST_F(UpdateSummaryTest, AFailedExchangeLeavesTheFlagAsItWasAndGivesTheReason) {
  int status = -1;
  // The Mainhost is stopped before the call, so the connection itself fails and no verdict is
  // received.
  ASSERT_TRUE(kit->Stop("mh", &status));
  // The flag starts at 1 because a Mainhost verdict of 0 or 1 would clear it. If it is still 1
  // afterwards, the failed exchange was not treated as such a verdict.
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "UpdatesAvailableForInstall", 1));
  char errorText[1024] = "";
  EXPECT_FALSE(fnKwPatchesUpdateDBClient(kit->Mangled("mh").c_str(), "Instance001",
                                         "client1.kwtest", nullptr, nullptr, 0, 5, 8, errorText, 0,
                                         0, ""));
  EXPECT_NE(std::string(errorText).find("Failed to connect to the remote machine"),
            std::string::npos)
      << errorText;
  KWPlatformInfo platform;
  unsigned long long flag = 0;
  ASSERT_EQ(platform.getNumber("UpdateFlags", "UpdatesAvailableForInstall", &flag), 1);
  EXPECT_EQ(flag, 1u);
  EXPECT_NE(Log().find("Failed to set patch information in the database, Error ["),
            std::string::npos);
}

TEST_F(UpdateSummaryTest, TheCacheSyncRequestReturnsTheMainhostsRefusalText) {
  struct Case {
    int status;
    const char* text;
    bool result;
    const char* errorText;
  };
  // A refusal overwrites the caller's buffer only when the Mainhost sends a text. Status 2 without
  // a text still returns false but leaves "untouched" in place, so callers cannot rely on the
  // buffer alone to detect a failure.
  const std::vector<Case> cases = {
      {0, nullptr, true, "untouched"},
      {2, "cache is busy", false, "cache is busy"},
      {2, nullptr, false, "untouched"},
  };
  for (const Case& c : cases) {
    AnswerStatus(mhRoot, KWSP_CACHESYNC_REQ, KWSP_CACHESYNC_RSP, c.status, c.text);
    char errorText[1024] = "untouched";
    // The call takes no host name. That the request reaches the fake Mainhost shows that the
    // library finds the Mainhost by itself.
    EXPECT_EQ(fnKwSyncLocalCache(errorText, "Instance001"), c.result) << c.status;
    EXPECT_STREQ(errorText, c.errorText);
  }
  auto requests = FakeMH::Records(mhRoot, "xdr");
  ASSERT_EQ(requests.size(), cases.size());
  kwsDatabuf_v2 buffer;
  ASSERT_TRUE(DecodeRecorded(requests[0], KWSP_CACHESYNC_REQ, buffer));
  auto* request = static_cast<KWSP_CacheSyncReq*>(buffer.getDataBuffer());
  EXPECT_EQ(request->text, nullptr);
  EXPECT_EQ(request->number, 0);
  // The session of the request carries the family's subsystem id and the
  // Mainhost saw client1.
  auto sessions = FakeMH::Records(mhRoot, "session");
  // This has to stop the test when there is no session, because the next line indexes the first
  // one.
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0].fields[1], "client1");
  EXPECT_NE(Log().find("cache is busy"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Package folder clean-up (local).

TEST(DeleteUpgradePackagesTest, OnlyADayOldPackageFolderBesideTheHomeIsDeleted) {
  kwtest::TempHostRoot root;
  // The home is app/Base and the package folder app/KWMedia, so the two are siblings. The worker
  // is given only the home and has to find the package folder from it.
  ASSERT_TRUE(kwregistry::SeedString("Base", "dVESPERAHOME", root.Sub("app/Base")));
  std::string media = root.Sub("app/KWMedia");
  CKwPatchesUpdateDBClient worker;

  EXPECT_FALSE(worker.DeleteUpgradePackages()) << "no folder to look at";

  // Writing the file also creates the package folder, so its modification time is now. The
  // clean-up returns true although it deletes nothing; false is the result for a missing folder.
  ASSERT_TRUE(kwtest::WriteTextFile(media + "/pkg/file", "x"));
  EXPECT_TRUE(worker.DeleteUpgradePackages());
  EXPECT_TRUE(Exists(media + "/pkg/file")) << "a young folder stays";

  struct timeval times[2];
  // NowMs() counts milliseconds, so it is divided by 1000 first. Two days, 172800 seconds, lie
  // well past the one-day limit, so a small clock difference cannot change the outcome.
  times[0].tv_sec = times[1].tv_sec = (kwclock::NowMs() / 1000) - 2 * 86400;
  times[0].tv_usec = times[1].tv_usec = 0;
  // Only the package folder itself is aged, while the file in it stays new, so it is the folder's
  // own time that decides. This must come after the file is written, because creating an entry in
  // the folder would renew its time.
  ASSERT_EQ(::utimes(media.c_str(), times), 0);
  EXPECT_TRUE(worker.DeleteUpgradePackages());
  EXPECT_FALSE(Exists(media));
  EXPECT_TRUE(Exists(root.Sub("app")));
}

// The folder above the install home is held by the worker with the home, a
// day-old package folder beside the home renamed away with it after that
// hold: the removal works in the folder held (where it went), nothing is made
// or looked up at its name.
TEST(DeleteUpgradePackagesTest, TheRemovalWorksInTheFolderAboveTheHomeTheWorkerHolds) {
  kwtest::TempHostRoot root;
  const std::string above = root.Sub("held");
  const std::string moved = root.Sub("held.moved");
  ASSERT_TRUE(kwregistry::SeedString("Base", "dVESPERAHOME", above + "/Base"));
  ASSERT_TRUE(kwtest::WriteTextFile(above + "/Base/f", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(above + "/KWMedia/pkg/file", "x"));
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = (kwclock::NowMs() / 1000) - 2 * 86400;
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes((above + "/KWMedia").c_str(), times), 0);
  CKwPatchesUpdateDBClient worker;
  // This call makes the worker take hold of the home and the folder above it. It has to come
  // before the rename, since afterwards the configured path leads nowhere.
  ASSERT_TRUE(worker.SetVesperaDir());
  ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(worker.DeleteUpgradePackages());
  // The package folder is gone from the place it was moved to, which a removal by the old path
  // could not have reached. The two checks below show that the home was spared and that the old
  // name was not created again.
  EXPECT_FALSE(Exists(moved + "/KWMedia"));
  EXPECT_TRUE(Exists(moved + "/Base/f"));
  EXPECT_FALSE(Exists(above));
}

// The folder above the install home, held by the worker with the home, is
// the removal's start, "/" for a
// home directly below "/": a removal from it works on what lies below "/".
// A home with a trailing "/" has the home itself above "<home>/\Updates",
// one named without a "/" the working folder. Only a folder this test makes
// directly below "/" (as root) is removed.
TEST(DeleteUpgradePackagesTest, TheFolderAboveAHomeDirectlyBelowTheTopIsHeld) {
  kwtest::TempHostRoot root;
  struct Row {
    std::string home, parent;
  };
  // The name above is what stands before the last "/": "/x/Base" gives "/x" and "/x/Base/" gives
  // "/x/Base". When that "/" is the first character, the result is "/" and not an empty name.
  const std::vector<Row> rows = {{root.Sub("app/Base"), root.Sub("app")},
                                 {root.Sub("app/Base") + "/", root.Sub("app/Base")},
                                 {"/kwtest-home", "/"},
                                 {"", "/"},
                                 {"kwtest-home", "."}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.home);
    CKwPatchesUpdateDBClient worker;
    // Homes are made only inside the temporary root. For the rows with "/" or "." the home does
    // not exist, and the hold must still succeed, because it is the folder above that is opened.
    if (row.parent != "/" && row.parent != ".") {
      ASSERT_TRUE(kwtest::WriteTextFile(row.home + "/f", "x"));
    }
    worker.HoldInstallHome(row.home);
    // The reference points into the worker of this round, so it must not be used after the round
    // ends.
    const kwfolder::Folder& held = worker.FolderAboveInstallHome();
    EXPECT_EQ(worker.FolderAboveInstallHomeName(), row.parent);
    EXPECT_TRUE(held);
    if (row.parent == ".") {
      char cwd[PATH_MAX];
      std::string where;
      ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
      // The name "." does not say which folder is held, so the held descriptor is resolved to a
      // path and compared with the working folder. Testing held first keeps Fd() from being called
      // on a folder that was not opened.
      EXPECT_TRUE(held && kwfolder::WhereItStands(held.Fd(), where));
      EXPECT_EQ(where, cwd);
    }
  }
  // The rows above have run by now, so without root only the real removal below "/" is left out.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a folder directly below / needs root";
  }
  // mkdtemp() replaces the X characters in place, so the template must be a writable array and not
  // a pointer to a literal.
  char made[] = "/kwtest-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr) << std::strerror(errno);
  const std::string top = made;
  // From here to the clean-up the results are only stored, not asserted. An ASSERT in between
  // would return early and could leave the new folder behind directly below "/".
  const bool written = kwtest::WriteTextFile(top + "/pkg/file", "x");
  CKwPatchesUpdateDBClient worker;
  std::string error;
  // The home is just a name beside the new folder, such as "/kwtest-abc123-home", and is not
  // created. The folder above it is "/", which becomes the start of the removal.
  worker.HoldInstallHome(top + "-home");
  const kwfolder::Folder& held = worker.FolderAboveInstallHome();
  const bool taken = static_cast<bool>(held);
  // The removal is tried only when "/" is really held. It gets the full path of the new folder
  // along with that start, and reports a failure through error.
  const bool removed = taken && DeleteDirBelow(held, top, error);
  // This removes what a failed removal left behind. The last check therefore also covers this
  // clean-up, and it is removed that tells whether DeleteDirBelow did the work.
  if (Exists(top)) kwtest::RemoveTree(top);
  EXPECT_TRUE(written);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(removed) << error;
  EXPECT_FALSE(Exists(top));
}

}  // namespace
