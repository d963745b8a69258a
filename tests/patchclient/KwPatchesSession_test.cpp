// The worker object's transport against real peers on loopback: attaching
// (with the pre-install retries on the host clock), single messages on owned
// and borrowed sessions, XML and legacy exchanges, the verdict on replies,
// masked level-2 dumps, the origin gate and the gateway request loop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"
#include "platform/kwsRecords.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"
#include "support/KwWorkerTestAccess.h"

namespace {

using kwtest::FakeMH;

// Drives a worker of client1 against peer hosts that run as separate processes, and judges each
// step by the call's return value, the worker's state, client1's log and the records the fake
// Mainhost's entry keeps under the peer's root. Canned replies are set before the request that
// draws them. Peers write their records on their own time, so a test that has no reply to go by
// waits with WaitFor before it counts. Several tests end the worker before the last checks,
// because its destructor still acts on the session. The constant is the event that a failed
// exchange leaves in the worker's send status and reports to the job manager.
const uint32_t kFailedExchangeEvent = 0x440000e0;

using clienttest::Count;
using clienttest::Keys;

// A Mainhost served by the fake Mainhost, two clients; this process plays
// client1.
class WorkerSessionTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    // Time-outs of minutes last seconds here; tests that wait them out
    // scale further down.
    m_oldScale = kwclock::Scale();
    // At 0.01 a host minute lasts 0.6 real seconds, so a wait of 1200 host seconds ends after 12.
    kwclock::SetScale(0.01);
    ASSERT_NO_FATAL_FAILURE(StartMainhost({"client2"}));
  }
  // Stops the peers one by one and demands a clean exit from each. A host that the test has
  // stopped itself or never started is skipped by IsRunning, and kit may still be null when the
  // set-up failed early.
  void TearDown() override {
    for (const std::string& host : {std::string("mh"), std::string("client2")}) {
      if (kit && kit->IsRunning(host)) {
        // Starts at -1, which WIFEXITED does not take for a normal exit, so a Stop that fills in
        // no status fails the check below as well.
        int status = -1;
        EXPECT_TRUE(kit->Stop(host, &status)) << host;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput(host);
      }
    }
    // Comes after the loop, which needs the kit both to stop the hosts and to print their output
    // on a failure.
    kit.reset();
    kwclock::SetScale(m_oldScale);
  }

  // A worker of client1 for outgoing work towards a host.
  std::unique_ptr<CKwPatchesUpdateDBClient> Outgoing(const std::string& host, int remoteType,
                                                     unsigned long jobId = 0, int localType = 4) {
    // A jobId of 0 means that the work belongs to no job, which decides whether a failed XML
    // exchange is reported. A localType of -1 makes client1 look like a machine not installed yet,
    // which switches the attach to its retry loop.
    return std::unique_ptr<CKwPatchesUpdateDBClient>(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), localType, kit->Mangled(host).c_str(), remoteType,
        nullptr, 0, nullptr, jobId, true));
  }

  // Serves the fake Mainhost on client2 under the client keys and starts it.
  void StartClient2AsPatchClient() {
    ASSERT_TRUE(ServeFakeMHAsClient("client2"));
    std::string error;
    ASSERT_TRUE(kit->Start("client2", &error)) << error;
  }

  // The scale found at SetUp. TearDown puts it back, so a test may change the scale again without
  // restoring it, even when an assertion ends it early.
  double m_oldScale = 1.0;
};

// ---------------------------------------------------------------------------
// Single messages

TEST_F(WorkerSessionTest, RequestToTheMainhostGoesOnAnOwnedSessionThatTheWorkerClosesAtTheEnd) {
  {
    // Lives in an inner scope, so that its destructor has run before the log and the peer's
    // records are counted.
    auto worker = Outgoing("mh", 1, 9);
    UpdatePatches::UpdateJMStatus status;
    status.setEventId(0x44000071);
    ASSERT_TRUE(worker->SendRequestToMH(&status)) << worker->GetErrorMsg();
    EXPECT_TRUE(worker->ownsSession());
    ASSERT_NE(worker->Network(), nullptr);
    // The test set no keys, so these are the ones SendRequestToMH chose for itself.
    // SendRequestToCC picks the client pair instead.
    EXPECT_EQ(KwWorkerTestAccess::LibraryKey(*worker), "sLNPATCHUPDATESERVER");
    EXPECT_EQ(KwWorkerTestAccess::EntryKey(*worker), "sLPREMOTEUPDATEMSGHANDLER");
    EXPECT_EQ(KwWorkerTestAccess::MessageFamily(*worker), 0x3c000000u);

    std::unique_ptr<CNMessageBase> reply;
    ASSERT_TRUE(worker->ReceiveResponse(reply));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getTagID(), UpdatePatches::GenericResponse::kTag);
    // ReceiveResponse hands the reply over to the caller and keeps nothing in the worker's own
    // slot.
    EXPECT_EQ(worker->ReceivedMessage(), nullptr);
  }
  // The worker's destructor sent a disconnect request on its good session.
  EXPECT_EQ(Count(Log(), "Sending disconnect request."), 1u);
  // The end record closes the session on the peer's side, so the request and the disconnect are on
  // record by the time it shows up.
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  auto xml = FakeMH::Records(mhRoot, "xml");
  ASSERT_EQ(xml.size(), 1u);
  EXPECT_EQ(xml[0].fields[1], "UpdatePatches::UpdateJMStatus");
  // This is the disconnect request from the destructor, as the peer saw it.
  EXPECT_EQ(FakeMH::Records(mhRoot, "control").size(), 1u);
  auto sessions = FakeMH::Records(mhRoot, "session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].fields[1], "client1");
}

TEST_F(WorkerSessionTest, ABorrowedSessionIsLearntFromAndLeftConnected) {
  CKwNetwork session;
  kwsExecuteRemoteDllType keys = Keys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
  ASSERT_FALSE(session.Attach_RemoteDLL(kit->Mangled("mh").c_str(), &keys, nullptr, -1).IsError());
  {
    // The worker is given neither host names nor platform types, so the values checked below were
    // taken from the session: 1 for the Mainhost at the far end, 4 for the client at this end.
    CKwPatchesUpdateDBClient worker(&session, 12, nullptr);
    EXPECT_EQ(worker.Network(), &session);
    EXPECT_FALSE(worker.ownsSession());
    ASSERT_NE(worker.RemoteHost(), nullptr);
    EXPECT_EQ(std::string(worker.RemoteHost()), kit->Mangled("mh"));
    EXPECT_EQ(KwWorkerTestAccess::RemotePlatformType(worker), 1);
    EXPECT_EQ(KwWorkerTestAccess::LocalPlatformType(worker), 4);
    EXPECT_TRUE(worker.CheckUserPermission());

    // Talking to the Mainhost on a session of its own leaves the borrowed one alone.
    KwWorkerTestAccess::SetLocalHost(worker, kit->Mangled("client1"));
    UpdatePatches::UpdateJMStatus status;
    // The request opens a second session instead of using the borrowed one. Network() then points
    // to the new session and ownsSession() turns true, so the destructor ends that one.
    ASSERT_TRUE(worker.SendRequestToMH(&status));
    EXPECT_NE(worker.Network(), &session);
    EXPECT_TRUE(worker.ownsSession());
    EXPECT_TRUE(session.IsConnectionGood());
  }
  // Checked once more after the worker's destructor, which must not disconnect a session that
  // belongs to the caller.
  ASSERT_TRUE(session.IsConnectionGood());
  // The borrowed session still carries a whole exchange.
  UpdatePatches::UpdateJMStatus again;
  ASSERT_FALSE(session.SendXMLMessage(&again, 0, -1).IsError());
  std::unique_ptr<CNMessageBase> reply;
  ASSERT_FALSE(session.ReceiveXMLMessage(reply, 60000).IsError());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getTagID(), UpdatePatches::GenericResponse::kTag);
  ASSERT_FALSE(session.Disconnect(-1).IsError());
  // Two sessions end: the one the worker opened for its own request, and the borrowed one, which
  // its owner disconnected just above.
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 2));
  EXPECT_EQ(FakeMH::Records(mhRoot, "session").size(), 2u);
}

TEST_F(WorkerSessionTest, AnOwnedSessionThatIsBrokenIsDeletedWithoutADisconnect) {
  // With the reply held back the session stays open and unanswered, so the stop below hits it
  // while an answer is still due.
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::UpdateJMStatus::kTag, "hold"));
  {
    auto worker = Outgoing("mh", 1);
    UpdatePatches::UpdateJMStatus status;
    ASSERT_TRUE(worker->SendRequestToMH(&status));
    // The service may be stopped only once the request has arrived; otherwise the test could break
    // the session during the send and not during the receive.
    ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "xml", 1));
    // The Mainhost's service stops and ends the session with an error.
    int exitStatus = -1;
    ASSERT_TRUE(kit->Stop("mh", &exitStatus));
    std::unique_ptr<CNMessageBase> reply;
    EXPECT_FALSE(worker->ReceiveResponse(reply));
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(worker->Network()->IsConnectionGood());
  }
  std::string log = Log();
  // The log is read after the worker is gone. The destructor found the connection broken and
  // deleted the session without trying to send on it.
  EXPECT_EQ(Count(log, "Sending disconnect request."), 0u);
}

TEST_F(WorkerSessionTest, EachRequestToAClientReplacesTheEarlierSession) {
  StartClient2AsPatchClient();
  std::string root2 = kit->Root("client2");
  {
    auto worker = Outgoing("client2", 4);
    UpdatePatches::UpdateJMStatus first;
    ASSERT_TRUE(worker->SendRequestToCC(&first)) << worker->GetErrorMsg();
    CKwNetwork* firstSession = worker->Network();
    EXPECT_EQ(KwWorkerTestAccess::LibraryKey(*worker), "sLNPATCHUPDATECLIENT");
    EXPECT_EQ(KwWorkerTestAccess::EntryKey(*worker), "sLPUPDATEPATCHES");
    // Waits for the first request to be recorded, because the next send drops this session and the
    // test later counts both requests.
    ASSERT_TRUE(FakeMH::WaitFor(root2, "xml", 1));
    UpdatePatches::UpdateJMStatus second;
    ASSERT_TRUE(worker->SendRequestToCC(&second));
    EXPECT_TRUE(worker->ownsSession());
    (void)firstSession;
  }
  ASSERT_TRUE(FakeMH::WaitFor(root2, "end", 2));
  // Both requests were delivered, each on a session of its own; the single control record below
  // shows that replacing a session sends no disconnect.
  EXPECT_EQ(FakeMH::Records(root2, "session").size(), 2u);
  EXPECT_EQ(FakeMH::Records(root2, "xml").size(), 2u);
  // Only the last session got a disconnect request; the first was dropped.
  EXPECT_EQ(FakeMH::Records(root2, "control").size(), 1u);
}

TEST_F(WorkerSessionTest, PatchInformationOfTheMainhostIsHandedToTheCaller) {
  UpdatePatches::MHPatchInfoResp canned;
  canned.setErrorCode(0);
  canned.setUpdateText("ServicePack:11.32;AdditionalUpdates:5,7;");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::MHPatchInfoReq::kTag, canned));

  // A received message holds a share of the message budget while it lives.
  KwMemoryBudget& budget = KwMessageBudget();
  // Taken before any message is received, so each later return to this value shows that the share
  // was given back in full.
  const size_t before = budget.InUse();
  auto worker = Outgoing("mh", 1);
  UpdatePatches::MHPatchInfoReq request;
  request.setPatchInfoFlag(1);
  ASSERT_TRUE(worker->SendRequestToMH(&request));
  std::unique_ptr<UpdatePatches::MHPatchInfoResp> response;
  ASSERT_TRUE(worker->ReceivePatchInfoFromMH(response));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->getUpdateText(), "ServicePack:11.32;AdditionalUpdates:5,7;");
  // The response now belongs to the caller alone, so the budget falls back as soon as the caller
  // resets it, while the worker is still alive.
  EXPECT_EQ(worker->ReceivedMessage(), nullptr);
  EXPECT_GT(budget.InUse(), before);
  response.reset();
  EXPECT_EQ(budget.InUse(), before);

  // Any other answer is refused and stays with the worker, which releases it.
  UpdatePatches::UpdateJMStatus other;
  // The fake Mainhost answers this request with a GenericResponse, which ReceivePatchInfoFromMH
  // does not accept as patch information.
  ASSERT_TRUE(worker->SendRequestToMH(&other));
  std::unique_ptr<UpdatePatches::MHPatchInfoResp> none;
  EXPECT_FALSE(worker->ReceivePatchInfoFromMH(none));
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(worker->ReceivedMessage(), nullptr);
  EXPECT_EQ(worker->ReceivedMessage()->getTagID(), UpdatePatches::GenericResponse::kTag);
  EXPECT_NE(Log().find("Received Unknown message.TagId"), std::string::npos);
  EXPECT_GT(budget.InUse(), before);
  // The refused answer is still in the worker's slot, so its share is released by the worker's
  // destructor and not by the caller.
  worker.reset();
  EXPECT_EQ(budget.InUse(), before) << "the refused answer left its share";
}

TEST_F(WorkerSessionTest, AResponseThatNeverComesTimesOutAndLeavesTheCallersPointer) {
  // The receive waits 1200 host seconds, which last 1.2 real seconds at this scale.
  kwclock::SetScale(0.001);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::UpdateJMStatus::kTag, "none"));
  auto worker = Outgoing("mh", 1);
  UpdatePatches::UpdateJMStatus status;
  ASSERT_TRUE(worker->SendRequestToMH(&status));
  // The pointer starts out non-null, because a null one could not show whether the failed receive
  // left it alone or cleared it.
  std::unique_ptr<CNMessageBase> reply = std::make_unique<UpdatePatches::GenericResponse>();
  const CNMessageBase* sentinel = reply.get();
  int64_t before = kwclock::NowMs();
  EXPECT_FALSE(worker->ReceiveResponse(reply));
  EXPECT_EQ(reply.get(), sentinel);
  // Both readings are in host milliseconds: the wait must reach 1,200,000 less a tolerance of
  // 1,000, which is one real millisecond at this scale.
  EXPECT_GE(kwclock::NowMs() - before, 1200 * 1000 - 1000);
  EXPECT_NE(Log().find("Error in receiving message from Mainhost Error String = "),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Attaching

TEST_F(WorkerSessionTest, ANormalAttachTriesOnceAndExplainsTheFailure) {
  // client2 runs no service: the connection is refused.
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nRemClientConnectTimeOutInMin", 5));
  auto worker = Outgoing("client2", 4);
  UpdatePatches::UpdateJMStatus status;
  EXPECT_FALSE(worker->SendRequestToCC(&status));
  std::string expected = "[" + kit->Mangled("client1") +
                         "] Failed to connect to the remote machine " + kit->Mangled("client2") +
                         " ErrorCode [";
  std::string text = worker->GetErrorMsg();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // error code that follows is left open.
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_NE(text.find("LibraryName [sLNPATCHUPDATECLIENT] EntryPoint [sLPUPDATEPATCHES]"),
            std::string::npos);
  EXPECT_FALSE(KwWorkerTestAccess::PreInstallMode(*worker));
  std::string log = Log();
  // The attempt lines are written by the pre-install loop, so a count of zero shows that the plain
  // attach did not enter it.
  EXPECT_EQ(Count(log, "Connecting to client"), 0u);
  EXPECT_EQ(Count(log, "Not in PreInstallMode"), 1u);
  EXPECT_EQ(Count(log, "Configured remote client connection timeout 5 Min"), 1u);
}

TEST_F(WorkerSessionTest, AMachineNotInstalledYetRetriesSixTimesWithPausesOnTheHostClock) {
  struct Case {
    bool set;
    unsigned long long minutes;
    bool logged;
  };
  kwclock::SetScale(0.001);
  // A configured time-out of 0 leaves no line about it in the log, whereas 2 is logged once. The
  // number of attempts and the pauses are the same in both cases.
  for (const Case& c : {Case{true, 0, false}, Case{true, 2, true}}) {
    if (c.set) {
      ASSERT_TRUE(
          kit->SetNumber("client1", "UpdateFlags", "nRemClientConnectTimeOutInMin", c.minutes));
    }
    // The log keeps growing over the cases, so its length is noted here and only the part added
    // after it is counted.
    std::string logBefore = Log();
    auto worker = Outgoing("client2", 4, 0, -1);
    UpdatePatches::UpdateJMStatus status;
    int64_t before = kwclock::NowMs();
    EXPECT_FALSE(worker->SendRequestToCC(&status));
    int64_t elapsed = kwclock::NowMs() - before;
    EXPECT_TRUE(KwWorkerTestAccess::PreInstallMode(*worker));
    // Six attempts have five pauses between them: 5 * 120 * 1000 = 600,000 host ms, less 1,000 of
    // tolerance. At this scale that is about 0.6 real seconds.
    EXPECT_GE(elapsed, 5 * 120 * 1000 - 1000);
    std::string log = Log().substr(logBefore.size());
    EXPECT_EQ(Count(log, "In PreInstallMode"), 1u);
    for (int attempt = 1; attempt <= 6; ++attempt)
      EXPECT_EQ(Count(log, "Connecting to client [" + kit->Mangled("client2") + "]...attempt" +
                               std::to_string(attempt)),
                1u);
    EXPECT_EQ(Count(log, "Failed to connect remote machine with Error = "), 6u);
    EXPECT_EQ(Count(log, "Configured remote client connection timeout"), c.logged ? 1u : 0u);
    std::string text = worker->GetErrorMsg();
    // Unlike the plain attach, the text of the pre-install attach has no host name in brackets in
    // front.
    EXPECT_EQ(text.rfind("Failed to connect to the remote machine " + kit->Mangled("client2") +
                             " ErrorCode ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("LibraryName [sLNPATCHUPDATECLIENT] EntryPoint [sLPUPDATEPATCHES]"),
              std::string::npos);
  }
}

// The peer is started after the second failed attempt; pauses of 120 s last
// 2.4 s here, time enough to start it, so the third attempt connects, or a
// later one on a machine so loaded that the start takes longer.
TEST_F(WorkerSessionTest, AMachineNotInstalledYetConnectsOnceThePeerComesUpBetweenAttempts) {
  kwclock::SetScale(0.02);
  ASSERT_TRUE(ServeFakeMHAsClient("client2"));
  std::string logPath = kwhost::Path("log/AutoInstall.log");
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  // Follows the worker's progress through its log and starts the peer when two failures are there.
  // The stop flag ends the polling if the worker returns before that, and the pauses between reads
  // are in real time.
  std::thread starter([&]() {
    while (!stop) {
      if (Count(kwtest::ReadTextFile(logPath), "Failed to connect remote machine with Error = ") >=
          2) {
        started = kit->Start("client2");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto worker = Outgoing("client2", 4, 0, -1);
  UpdatePatches::UpdateJMStatus status;
  bool sent = worker->SendRequestToCC(&status);
  // Must be set before the join: with fewer than two failures in the log the thread would
  // otherwise poll for ever.
  stop = true;
  starter.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(sent) << worker->GetErrorMsg();
  std::string log = Log();
  const size_t failed = Count(log, "Failed to connect remote machine with Error = ");
  EXPECT_GE(failed, 2u);
  // Every failed attempt and the one that connected wrote this line: with two failures there are
  // three of them.
  EXPECT_EQ(Count(log, "Connecting to client ["), failed + 1);
  EXPECT_EQ(Count(log, "Connected to client [" + kit->Mangled("client2") + "]"), 1u);
  worker.reset();
  EXPECT_TRUE(FakeMH::WaitFor(kit->Root("client2"), "xml", 1));
}

// ---------------------------------------------------------------------------
// Exchanges

class WorkerExchangeTest : public WorkerSessionTest {
 protected:
  // A worker towards the Mainhost's update service.
  std::unique_ptr<CKwPatchesUpdateDBClient> ToMainhost(unsigned long jobId) {
    auto worker = Outgoing("mh", 1, jobId);
    // The exchange calls attach under whatever keys were set beforehand, unlike SendRequestToMH
    // and SendRequestToCC, so these must be in place before the first exchange.
    worker->SetEntryKeys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
    return worker;
  }
};

TEST_F(WorkerExchangeTest, ARepliesErrorCodeDecidesTheXmlExchange) {
  struct Case {
    int errorCode;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{5, false}}) {
    UpdatePatches::GenericResponse canned;
    canned.setErrorCode(c.errorCode);
    canned.setErrorMessage("disk full");
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::RestartServices::kTag, canned));
    UpdatePatches::RestartServices request;
    auto worker = ToMainhost(0);
    // A message left in the slot from before is released, not lost.
    KwWorkerTestAccess::PutReceivedMessage(*worker,
                                           std::make_unique<UpdatePatches::GenericResponse>());
    EXPECT_EQ(worker->networkOperationsXML(request, 0, 0), c.ok);
    // The reply stays in the worker's slot whatever the verdict, so a caller can still read the
    // error code after a failed exchange. It is released by freeXMLReceiveData.
    ASSERT_NE(worker->ReceivedMessage(), nullptr);
    EXPECT_EQ(worker->ReceivedMessage()->getint64(0x9cb015), c.errorCode);
    // Stays 0 for error code 5 too, because this worker has no job.
    EXPECT_EQ(worker->getSendStatusToMHDB(), 0);
    worker->freeXMLReceiveData();
  }
  EXPECT_EQ(Count(Log(), "Requested Operation on Client failed with error [5] [disk full]"), 1u);
  EXPECT_EQ(Count(Log(), "Requested operation on client succeeded"), 1u);
}

TEST_F(WorkerExchangeTest, RepliesOtherThanAGenericResponseCountAsSuccess) {
  UpdatePatches::ThirdPartyPkgInstallRsp installFailed;
  // A status other than 0 is logged as a failed installation, yet the exchange still returns true:
  // the verdict rests on the error code of a GenericResponse, which this reply is not.
  installFailed.setStatus(3);
  ASSERT_TRUE(
      FakeMH::SetXmlReply(mhRoot, UpdatePatches::InstallAdditionalPackage::kTag, installFailed));
  UpdatePatches::InstallAdditionalPackage request;
  auto worker = ToMainhost(0);
  EXPECT_TRUE(worker->networkOperationsXML(request));
  EXPECT_EQ(Count(Log(), "Third Party Package install failed"), 1u);

  UpdatePatches::CacheOpReq cacheReply;
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::CacheOpReq::kTag, cacheReply));
  UpdatePatches::CacheOpReq cacheRequest;
  auto second = ToMainhost(0);
  EXPECT_TRUE(second->networkOperationsXML(cacheRequest));
  EXPECT_EQ(Count(Log(), "Received [CacheOpReq] response from remote client"), 1u);
}

TEST_F(WorkerExchangeTest, AFailedXmlExchangeIsReportedToTheJobManagerOnlyForAJob) {
  struct Case {
    const char* peer;
    unsigned long jobId;
    bool reported;
  };
  // client2 runs no service (attach fails); the Mainhost answers with an error.
  UpdatePatches::GenericResponse refused;
  refused.setErrorCode(1);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::RestartServices::kTag, refused));
  // Pairs each kind of failure, no connection and a refusing answer, with and without a job, so
  // that only the job id can account for the difference.
  const Case cases[] = {
      {"client2", 0, false}, {"client2", 31, true}, {"mh", 0, false}, {"mh", 32, true}};
  for (const Case& c : cases) {
    UpdatePatches::RestartServices request;
    auto worker = Outgoing(c.peer, std::string(c.peer) == "mh" ? 1 : 4, c.jobId);
    worker->SetEntryKeys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
    // A starting value other than 0 and other than the failure event tells a status that was left
    // alone from one that was overwritten.
    worker->SetSendStatusToMHDB(0x4400016c);
    EXPECT_FALSE(worker->networkOperationsXML(request));
    EXPECT_EQ(static_cast<uint32_t>(worker->getSendStatusToMHDB()),
              c.reported ? kFailedExchangeEvent : 0x4400016cu)
        << c.peer << " " << c.jobId;
  }
  // The job manager heard of the two failures of jobs, once each, with the peer's client name.
  std::vector<std::pair<long long, std::string>> reports;
  for (const auto& record : FakeMH::Records(mhRoot, "xml")) {
    // The refused RestartServices requests to the Mainhost are in the same records and are passed
    // over here.
    if (record.fields[1] != "UpdatePatches::UpdateJMStatus") continue;
    std::unique_ptr<CNMessageBase> message(FakeMH::Decode(record));
    ASSERT_NE(message, nullptr);
    UpdatePatches::UpdateJMStatus status(*message);
    EXPECT_EQ(static_cast<uint32_t>(status.getEventId()), kFailedExchangeEvent);
    reports.emplace_back(status.getJobId(), status.getClientName());
  }
  // The reports come in the order of the cases and carry plain client names, although the worker
  // was given the mangled ones.
  std::vector<std::pair<long long, std::string>> expected = {{31, "client2"}, {32, "mh"}};
  EXPECT_EQ(reports, expected);
}

TEST_F(WorkerExchangeTest, LegacyExchangeCarriesTheRecordsAndRecordsEveryFailure) {
  KWSP_UpdateSpaceCheckRsp canned{};
  canned.status = 1;
  canned.availableSpace = 4242;
  ASSERT_TRUE(FakeMH::SetLegacyReply(mhRoot, KWSP_UPDATESPACECHECK_REQ, KWSP_UPDATESPACECHECK_RSP,
                                     &canned));

  auto worker = ToMainhost(0);
  // Both buffers must be set up first: the request is written straight into the send buffer, and
  // the reply is read out of the receive buffer afterwards.
  worker->setupSendData();
  worker->setupReceiveData();
  auto* request = static_cast<KWSP_UpdateSpaceCheckReq*>(worker->SendBuffer().getDataBuffer());
  // The record's field is a non-const pointer that is aimed at a string literal here, so nothing
  // may write to it or free it.
  request->destDir = const_cast<char*>("/opt/kw/updates");
  request->requiredSpace = 50000;
  worker->SetSendMsgId(KWSP_UPDATESPACECHECK_REQ);
  worker->SetReceiveMsgId(KWSP_UPDATESPACECHECK_RSP);
  ASSERT_TRUE(worker->networkOperations()) << worker->GetErrorMsg();
  auto* reply = static_cast<KWSP_UpdateSpaceCheckRsp*>(worker->ReceiveBuffer().getDataBuffer());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 1);
  EXPECT_EQ(reply->availableSpace, 4242u);
  EXPECT_EQ(worker->getSendStatusToMHDB(), 0);
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "xdr", 1));

  // A failed attach records the failure even without a job.
  auto unreachable = Outgoing("client2", 4, 0);
  unreachable->SetEntryKeys("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
  unreachable->setupSendData();
  unreachable->SetSendMsgId(KWSP_UPDATESPACECHECK_REQ);
  EXPECT_FALSE(unreachable->networkOperations());
  // Here the legacy exchange differs from the XML one, which leaves the status alone when the job
  // id is 0.
  EXPECT_EQ(static_cast<uint32_t>(unreachable->getSendStatusToMHDB()), kFailedExchangeEvent);
}

TEST_F(WorkerExchangeTest, LevelTwoDumpsNeverShowAPasswordInTheClear) {
  KwSecurity::Credentials canned;
  canned.setUserName("reply-user");
  canned.setPassword("R3ply-Secret");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, KwSecurity::Credentials::kTag, canned));

  KwSecurity::Credentials request;
  request.setUserName("push-user");
  request.setPassword("S3nd-Secret");
  auto worker = ToMainhost(0);
  EXPECT_TRUE(worker->networkOperationsXML(request));
  ASSERT_NE(worker->ReceivedMessage(), nullptr);
  // Masking applies to the dump alone; the message handed to the caller keeps the real password.
  EXPECT_EQ(worker->ReceivedMessage()->getpstring(0x89ba9b), "R3ply-Secret");

  std::string log = Log();
  // Both dumps must be present, since the searches for the passwords below would also find nothing
  // in a log without any dump.
  EXPECT_EQ(Count(log, "XML request to-be-sent is: ["), 1u);
  EXPECT_EQ(Count(log, "XML request received is: ["), 1u);
  EXPECT_NE(log.find("push-user"), std::string::npos);
  EXPECT_NE(log.find("reply-user"), std::string::npos);
  EXPECT_EQ(log.find("S3nd-Secret"), std::string::npos);
  EXPECT_EQ(log.find("R3ply-Secret"), std::string::npos);
  // The peer received the password as it was sent.
  auto xml = FakeMH::Records(mhRoot, "xml");
  ASSERT_EQ(xml.size(), 1u);
  std::unique_ptr<CNMessageBase> got(FakeMH::Decode(xml[0]));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getpstring(0x89ba9b), "S3nd-Secret");
}

// ---------------------------------------------------------------------------
// The origin gate

TEST_F(WorkerSessionTest, OnTheMainhostOnlyRequestsFromTheMainhostItselfPass) {
  StartClient2AsPatchClient();
  kwsExecuteRemoteDllType mhKeys = Keys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
  kwsExecuteRemoteDllType clientKeys = Keys("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
  struct Case {
    const char* self;
    const char* peer;
    bool local;
  };
  // On client1 the request passes although the peer is another machine, because the gate restricts
  // the Mainhost alone. There a session with itself passes and one with client2 does not.
  const Case cases[] = {{"client1", "mh", true}, {"mh", "mh", true}, {"mh", "client2", false}};
  for (const Case& c : cases) {
    // Changes which host this process plays. It has to happen before the attach and the check, as
    // the answer depends on the host that asks.
    kit->Use(c.self);
    // Declared before the worker that borrows it, so it is destroyed after it.
    CKwNetwork session;
    const kwsExecuteRemoteDllType* keys = std::string(c.peer) == "mh" ? &mhKeys : &clientKeys;
    ASSERT_FALSE(
        session.Attach_RemoteDLL(kit->Mangled(c.peer).c_str(), keys, nullptr, -1).IsError());
    CKwPatchesUpdateDBClient worker(&session, 0, nullptr);
    // Starts as the opposite of the expected answer, so the check passes only if the call really
    // writes it.
    bool local = !c.local;
    EXPECT_TRUE(worker.CheckIfReqFromLocalForMH(&session, local)) << c.self << "->" << c.peer;
    EXPECT_EQ(local, c.local) << c.self << "->" << c.peer;
    local = true;
    // Without a session the call itself fails, and it also turns the flag from true to false, so a
    // caller that looks at the flag alone still sees a refusal.
    EXPECT_FALSE(worker.CheckIfReqFromLocalForMH(nullptr, local));
    EXPECT_FALSE(local);
    session.Disconnect(-1);
  }
  kit->Use("client1");
}

// ---------------------------------------------------------------------------
// The gateway request loop, run by a host on its incoming session

TEST_F(WorkerSessionTest, TheGatewayLoopAnswersFileListsAndEndsOnDisconnectOrUnknownRequests) {
  std::string library = std::string(KW_TEST_BINARY_DIR) + "/tests/patchclient/libkwworkerpeer.so";
  ASSERT_TRUE(kit->ServeLibrary("client2", "sLNWORKERPEER", library, "sLPWORKERPEER",
                                "WorkerPeerGatewayEntry"));
  std::string error;
  ASSERT_TRUE(kit->Start("client2", &error)) << error;
  std::string result = kit->Root("client2") + "/workerpeer/result";
  kwsExecuteRemoteDllType keys = Keys("sLNWORKERPEER", "sLPWORKERPEER");

  // Polls for up to 2000 * 5 ms, about ten real seconds whatever the clock scale, until the file
  // holds exactly the expected text.
  auto waitResult = [&](const std::string& expected) {
    for (int i = 0; i < 2000; ++i) {
      if (kwtest::ReadTextFile(result) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  {
    CKwNetwork session;
    CTqError attached =
        session.Attach_RemoteDLL(kit->Mangled("client2").c_str(), &keys, nullptr, -1);
    ASSERT_FALSE(attached.IsError()) << attached.AsString() << kit->ServiceOutput("client2");
    // The second round proves that the download request drew no answer: had there been one, it
    // would be the next message received, and the tag check would fail.
    for (int round = 0; round < 2; ++round) {
      UpdatePatches::GetFTPFileListReq list;
      ASSERT_FALSE(session.SendXMLMessage(&list, 0, -1).IsError());
      std::unique_ptr<CNMessageBase> reply;
      ASSERT_FALSE(session.ReceiveXMLMessage(reply, 60000).IsError());
      ASSERT_NE(reply, nullptr);
      ASSERT_EQ(reply->getTagID(), UpdatePatches::FTPFileListResp::kTag);
      // No gateway on this host: the list comes back as a failure.
      EXPECT_EQ(reply->getint64(0x9cb015), 1);
      // A download request gets no answer of its own; the loop goes on.
      UpdatePatches::DownloadFileReq download;
      ASSERT_FALSE(session.SendXMLMessage(&download, 0, -1).IsError());
    }
    ASSERT_FALSE(session.Disconnect(-1).IsError());
    EXPECT_TRUE(waitResult("gateway 1\n"));
  }
  // Removes the first session's result, so the next wait can be met only by what the second
  // session writes.
  std::remove(result.c_str());
  {
    CKwNetwork session;
    CTqError attached =
        session.Attach_RemoteDLL(kit->Mangled("client2").c_str(), &keys, nullptr, -1);
    ASSERT_FALSE(attached.IsError()) << attached.AsString() << kit->ServiceOutput("client2");
    // This type is a reply and not a request the loop knows, so it ends the loop with result 0,
    // where an orderly disconnect gave 1.
    UpdatePatches::GenericResponse unexpected;
    ASSERT_FALSE(session.SendXMLMessage(&unexpected, 0, -1).IsError());
    // The loop ends the session with a disconnect request of its own.
    std::unique_ptr<CNMessageBase> request;
    ASSERT_FALSE(session.ReceiveXMLMessage(request, 60000).IsError());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getTagID(), 0x09000102u);
    // The loop is now the side that asked to disconnect, so this side answers it before waiting
    // for the result.
    session.ReplyDisconnect(-1);
    EXPECT_TRUE(waitResult("gateway 0\n"));
  }
}

}  // namespace
