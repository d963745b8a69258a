// The legacy remote copy of an update agent, across real hosts on loopback:
//  - "ua", an update agent running the update library itself, is asked by
//    this process (acting as the Mainhost, or as "frc" where a peer the
//    Mainhost vouches for is needed) with the legacy requests 0x3c000013
//    (copy updates to a client) and 0x3c000015 (place received files as the
//    install user, through the real helper program);
//  - "frc" is the client: the fake Mainhost's entry under the client keys,
//    which records every file it is sent;
//  - "mh" is the fake Mainhost, which records the job-manager reports.
// The installer configuration files are written on this host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwUAClientCount.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::FakeMH;

// A remote-update request with the texts it points to.
struct RemoteUpdate {
  std::string destination, source, client, spName = "SP1", updateFolder, platformFolder;
  std::vector<std::string> names;
  std::vector<KWSP_PatchInfo> patches;
  KWSP_UARemoteUpdateReq record;

  KWSP_UARemoteUpdateReq* Build(int jobId, int jobType) {
    std::memset(&record, 0, sizeof(record));
    record.updateLocation = &destination[0];
    record.sourceDir = &source[0];
    record.clientInterfaceName = &client[0];
    record.spName = &spName[0];
    if (!updateFolder.empty()) record.updateFolder = &updateFolder[0];
    if (!platformFolder.empty()) record.platformFolder = &platformFolder[0];
    patches.clear();
    for (std::string& n : names) {
      KWSP_PatchInfo p;
      p.updateType = 1;
      p.updateName = &n[0];
      patches.push_back(p);
    }
    record.numPatches = static_cast<uint32_t>(patches.size());
    record.patches = patches.empty() ? nullptr : patches.data();
    record.jobId = jobId;
    record.operationType = jobType;
    record.releaseId = 16;
    record.locationType = 1;
    return &record;
  }
};

class LegacyRemoteCopyTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    StartMainhost({"ua", "frc"});
    ASSERT_TRUE(kit->ServeLibrary("ua", clienttest::kClientLibraryKey,
                                  kwtest::HostKit::UpdateLibraryPath(), clienttest::kClientEntryKey,
                                  "LocalSPDataReqHandler"));
    ASSERT_TRUE(ServeFakeMHAsClient("frc"));
    ASSERT_TRUE(kit->SetNumber("ua", "EventManager", "nDebugLevel", 10));
    uaRoot = kit->Root("ua");
    cache = uaRoot + "/SoftwareCache";
    updates = cache + "/KWUpdates/16/Linux";
    for (const char* f :
         {"top.txt", "Updates/U1/a.txt", "Updates/U1/Config/c.txt", "Updates/U1/Linux/l.txt",
          "Updates/U1/Misc/skip.txt", "Updates/U2/skip.txt"})
      ASSERT_TRUE(kwtest::WriteTextFile(updates + "/" + f, f));
    // A link loop and a link out of the cache in the patch folder.
    ASSERT_TRUE(kwtest::WriteTextFile(uaRoot + "/outside/secret", "secret"));
    ASSERT_EQ(::symlink("../..", (updates + "/Updates/U1/Config/loop").c_str()), 0);
    ASSERT_EQ(::symlink((uaRoot + "/outside").c_str(), (updates + "/Updates/U1/Linux/out").c_str()),
              0);
    // frc acknowledges the request to launch its update installer.
    KWSP_AutoUpdateDataRsp ack;
    char empty[] = "";
    ack.status = empty;
    ASSERT_TRUE(FakeMH::SetLegacyReply(kit->Root("frc"), KWSP_AUTOUPDATEDATA_REQ,
                                       KWSP_AUTOUPDATEDATA_RSP, &ack));
    std::string error;
    ASSERT_TRUE(kit->Start("ua", &error)) << error;
    ASSERT_TRUE(kit->Start("frc", &error)) << error;
  }

  void TearDown() override {
    if (kit && kit->Pid("frc") > 0) ::kill(kit->Pid("frc"), SIGCONT);
    MainhostClientTest::TearDown();
  }

  RemoteUpdate Request() {
    RemoteUpdate r;
    r.destination = kit->Root("frc") + "/client/KWUpdates";
    r.source = updates;
    r.client = kit->Mangled("frc");
    r.platformFolder = "Linux";
    r.names = {"U1"};
    return r;
  }

  // Sends a legacy request to ua as host `as`; the id and status of the reply
  // (0 and -1 when none came).
  std::pair<uint32_t, long long> Send(const std::string& as, uint32_t msgId, void* record,
                                      size_t size) {
    kit->Use(as);
    CKwNetwork session;
    bool timedOut = false;
    CTqError error = AttachToUa(session, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return SendAndEnd(session, timedOut, msgId, record, size,
                      {KWSP_UAREMOTEUPDATE_RSP, KWSP_UAFILEXFERCOMPLETE_RSP});
  }

  // Attaches the session, as the host in use, to ua's client library.
  CTqError AttachToUa(CKwNetwork& session, bool& timedOut) {
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    return session.Attach_RemoteDLL(kit->Mangled("ua").c_str(), &keys, nullptr, 60, timedOut);
  }

  // Sends the record on the session and waits for the reply; ends the
  // session and is client1 again. The reply's id and, for one of the replies
  // named, its status (0 and -1 when none came).
  std::pair<uint32_t, long long> SendAndEnd(CKwNetwork& session, bool& timedOut, uint32_t msgId,
                                            void* record, size_t size,
                                            const std::vector<unsigned long long>& withStatus) {
    const std::pair<uint32_t, long long> result =
        SendAndReceive(session, timedOut, msgId, record, size, withStatus);
    session.Disconnect(30);
    kit->Use("client1");
    return result;
  }

  // Sends the record on the session and waits for the reply, the session
  // left open. The reply's id and, for one of the replies named, its status
  // (0 and -1 when none came).
  std::pair<uint32_t, long long> SendAndReceive(CKwNetwork& session, bool& timedOut, uint32_t msgId,
                                                void* record, size_t size,
                                                const std::vector<unsigned long long>& withStatus) {
    kwsDatabuf_v2 out;
    out.setExternalBuffer(record, size);
    EXPECT_FALSE(session.SendXDRMessage(msgId, out, 0, -1).IsError());
    unsigned long long replyId = 0;
    kwsDatabuf_v2 reply;
    kwsHostProtocolHeader header;
    std::pair<uint32_t, long long> result{0, -1};
    if (!session.ReceiveXDRMessage(replyId, reply, &header, 0, 120, timedOut).IsError()) {
      result.first = static_cast<uint32_t>(replyId);
      if (std::find(withStatus.begin(), withStatus.end(), replyId) != withStatus.end() &&
          reply.getDataBuffer() != nullptr)
        result.second = static_cast<long long>(
            static_cast<KWSP_UARemoteUpdateRsp*>(reply.getDataBuffer())->status);
      session.FreeReceivedMessage(replyId, reply);
    }
    return result;
  }

  // The request to push a.txt into the folder given, for user nobody.
  static kwsFilexferRequest PushOfATxt(const std::string& folder) {
    kwsFilexferRequest file;
    std::memset(&file, 0, sizeof(file));
    std::strncpy(file.fileName, "a.txt", sizeof(file.fileName) - 1);
    std::strncpy(file.destDir, folder.c_str(), sizeof(file.destDir) - 1);
    std::strncpy(file.userName, "nobody", sizeof(file.userName) - 1);
    return file;
  }

  std::pair<uint32_t, long long> RemoteCopy(RemoteUpdate& r, int jobId, int jobType = 0,
                                            const std::string& as = "mh") {
    return Send(as, KWSP_UAREMOTEUPDATE_REQ, r.Build(jobId, jobType),
                sizeof(KWSP_UARemoteUpdateReq));
  }

  // The copy r sent as jobId from the Mainhost on a session left open
  // (request): ua answers its end only once the copy's work is over, so a
  // copy that waits for a stopped client is ended after the client goes on.
  // The answer's status.
  long long StartCopy(RemoteUpdate& r, int jobId, CKwNetwork& request) {
    kit->Use("mh");
    bool timedOut = false;
    long long status = -1;
    if (!AttachToUa(request, timedOut).IsError())
      status = SendAndReceive(request, timedOut, KWSP_UAREMOTEUPDATE_REQ, r.Build(jobId, 0),
                              sizeof(KWSP_UARemoteUpdateReq), {KWSP_UAREMOTEUPDATE_RSP})
                   .second;
    kit->Use("client1");
    return status;
  }

  std::string UaLog() const { return kwtest::ReadTextFile(uaRoot + "/log/AutoInstall.log"); }

  bool WaitForUaLog(const std::string& text, size_t count = 1) const {
    return kwtest::WaitForText(uaRoot + "/log/AutoInstall.log", text, count, 30000);
  }

  std::vector<long long> Events(long long jobId) { return FakeMH::JobEvents(mhRoot, jobId); }

  // Waits (real time) until the job manager got count events of the job.
  std::vector<long long> WaitForEvents(long long jobId, size_t count) {
    return FakeMH::WaitForJobEvents(mhRoot, jobId, count);
  }

  std::set<std::string> FrcFiles() {
    std::set<std::string> out;
    for (const auto& r : FakeMH::Records(kit->Root("frc"), "file"))
      if (r.fields.size() > 4 && r.fields[4] == "ok") out.insert(r.fields[2] + "/" + r.fields[1]);
    return out;
  }

  std::string uaRoot, cache, updates;
};

TEST_F(LegacyRemoteCopyTest, TheListedUpdatesReachTheClientWithoutFollowingLinks) {
  RemoteUpdate r = Request();
  auto reply = RemoteCopy(r, 41);
  EXPECT_EQ(reply.first, KWSP_UAREMOTEUPDATE_RSP);
  EXPECT_EQ(reply.second, 0);
  ASSERT_TRUE(WaitForUaLog("Copied patch files successfully")) << UaLog();
  std::string d = r.destination;
  EXPECT_EQ(FrcFiles(),
            (std::set<std::string>{d + "/top.txt", d + "/Updates/U1/a.txt",
                                   d + "/Updates/U1/Config/c.txt", d + "/Updates/U1/Linux/l.txt"}));
  EXPECT_EQ(WaitForEvents(41, 1), std::vector<long long>{0x44000071});
  EXPECT_TRUE(WaitForUaLog("No.Of Clients currently processing is 0"));
  EXPECT_NE(UaLog().find("Skipping the link"), std::string::npos);
  // ua has no client limit set: its level-10 line says so, word for word as
  // the log has always had it ("20", though the limit taken is 200).
  EXPECT_NE(UaLog().find("Registry is not configured with simultaneous client attempt count for "
                         "the remote cache. Default is 20."),
            std::string::npos);
  // Then the client is asked to launch its update installer (0x3c000008).
  ASSERT_TRUE(WaitForUaLog("Successfully launched patch installer on client")) << UaLog();
  size_t launches = 0;
  for (const auto& record : FakeMH::Records(kit->Root("frc"), "xdr")) {
    uint32_t id = 0;
    void* decoded = FakeMH::DecodeLegacy(record, id);
    if (decoded == nullptr) continue;
    if (id == KWSP_AUTOUPDATEDATA_REQ) {
      ++launches;
      auto* launch = static_cast<KWSP_AutoUpdateDataReq61*>(decoded);
      EXPECT_STREQ(launch->updateLocation, d.c_str());
      EXPECT_STREQ(launch->clientInterfaceName, r.client.c_str());
      EXPECT_STREQ(launch->spName, "SP1");
      ASSERT_EQ(launch->numPatches, 1u);
      EXPECT_STREQ(launch->patches[0].updateName, "U1");
      EXPECT_EQ(launch->patches[0].updateType, 1);
      EXPECT_EQ(launch->jobId, 41);
      EXPECT_EQ(launch->locationType, 1);
    }
    kwxdr::Free(id, decoded);
  }
  EXPECT_EQ(launches, 1u);

  // Another job type copies nothing.
  size_t before = FrcFiles().size();
  auto second = RemoteCopy(r, 42, 1);
  EXPECT_EQ(second.second, 0);
  ASSERT_TRUE(WaitForUaLog("PerformRemoteCopy successful."));
  EXPECT_EQ(FrcFiles().size(), before);
  EXPECT_TRUE(Events(42).empty());
}

TEST_F(LegacyRemoteCopyTest, SourcesOutsideTheCacheAndUnknownClientsAreRefused) {
  ASSERT_TRUE(kwtest::WriteTextFile(uaRoot + "/elsewhere/Updates/U1/a.txt", "x"));
  struct Case {
    std::string what;
    std::string source;
    std::string client;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a folder outside the cache", uaRoot + "/elsewhere", "",
       "is not under this host's software cache"},
      {"a way out of the cache", cache + "/../elsewhere", "",
       "is not under this host's software cache"},
      {"a sibling that shares the cache's prefix", uaRoot + "/SoftwareCache2", "",
       "is not under this host's software cache"},
      {"a client that is no host", "", "nosuch.kwtest*nosuch", "is not a known host"},
  };
  ASSERT_TRUE(kwtest::WriteTextFile(uaRoot + "/SoftwareCache2/f", "x"));
  int job = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteUpdate r = Request();
    if (!c.source.empty()) r.source = c.source;
    if (!c.client.empty()) r.client = c.client;
    auto reply = RemoteCopy(r, ++job);
    EXPECT_EQ(reply.first, KWSP_UAREMOTEUPDATE_RSP);
    EXPECT_EQ(reply.second, 1);
    EXPECT_TRUE(WaitForUaLog(c.reason)) << UaLog();
  }
  EXPECT_TRUE(WaitForUaLog("PerformRemoteCopy failed.", cases.size()));
  EXPECT_TRUE(FrcFiles().empty());
}

TEST_F(LegacyRemoteCopyTest, TheClientLimitHoldsWhileACopyIsRunning) {
  ASSERT_TRUE(kit->SetNumber("ua", "UpdateFlags", "nMaxClientCntForRemoteCache", 1));
  // frc stops answering: the first copy waits for it, holding the one place.
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGSTOP), 0);
  RemoteUpdate first = Request();
  CKwNetwork firstSession;
  ASSERT_EQ(StartCopy(first, 61, firstSession), 0);
  ASSERT_TRUE(WaitForUaLog("No.Of Clients currently processing is 1"));
  RemoteUpdate second = Request();
  EXPECT_EQ(RemoteCopy(second, 62).second, 0);
  ASSERT_TRUE(WaitForUaLog("Maximum no.of clients reached for this remote cache."));
  EXPECT_EQ(WaitForEvents(62, 1), std::vector<long long>{0x4400013a});
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGCONT), 0);
  ASSERT_TRUE(WaitForUaLog("Copied patch files successfully")) << UaLog();
  EXPECT_TRUE(WaitForUaLog("No.Of Clients currently processing is 0"));
  EXPECT_FALSE(firstSession.Disconnect(30).IsError());
}

// The source folder is turned once, at the request's gate, into the
// software cache held and the folder below it: the cache renamed away while
// the copy waits for the client, and another cache with other files put at
// its name, the client still gets the files of the folder the gate checked
// (where it went), never one of the cache now at the name.
TEST_F(LegacyRemoteCopyTest, TheSourceTheGateCheckedIsTheOneCopied) {
  const std::string moved = cache + ".moved";
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGSTOP), 0);
  RemoteUpdate r = Request();
  CKwNetwork request;
  ASSERT_EQ(StartCopy(r, 91, request), 0);
  // Past the gate: the copy has its place and waits for frc.
  ASSERT_TRUE(WaitForUaLog("No.Of Clients currently processing is 1"));
  ASSERT_EQ(::rename(cache.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "/top.txt", "swapped"));
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "/Updates/U1/swapped.txt", "swapped"));
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGCONT), 0);
  ASSERT_TRUE(WaitForUaLog("Copied patch files successfully")) << UaLog();
  // frc records each file just after ua learnt that it arrived, then reads
  // the launch of its installer on the same session: once ua has frc's
  // answer to the launch, every file the copy sent is recorded.
  ASSERT_TRUE(WaitForUaLog("Successfully launched patch installer on client")) << UaLog();
  EXPECT_FALSE(request.Disconnect(30).IsError());
  const std::string d = r.destination;
  EXPECT_EQ(FrcFiles(),
            (std::set<std::string>{d + "/top.txt", d + "/Updates/U1/a.txt",
                                   d + "/Updates/U1/Config/c.txt", d + "/Updates/U1/Linux/l.txt"}));
  EXPECT_EQ(WaitForEvents(91, 1), std::vector<long long>{0x44000071});

  // A source folder the gate let pass but that is not there: the copy says
  // it cannot open it, and fails.
  RemoteUpdate missing = Request();
  missing.source = cache + "/KWUpdates/16/Missing";
  EXPECT_EQ(RemoteCopy(missing, 92).second, 0);
  EXPECT_TRUE(WaitForUaLog("Error in opening directory [" + missing.source + "], errno [2]"))
      << UaLog();
  EXPECT_TRUE(WaitForUaLog("PerformRemoteCopy failed.")) << UaLog();
}

// The source folder is turned below the software cache its worker holds
// (taken once, where it read the setting): the cache renamed away after the
// worker took hold of it and another, with other files, put at its name
// before the request, the client gets the files of the cache held, never one
// of the cache now at the name. This process plays the remote cache, its
// cache-root setting naming ua's cache.
TEST_F(LegacyRemoteCopyTest, TheSourceIsTurnedBelowTheCacheItsWorkerHolds) {
  const std::string held = cache + ".held";
  ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", cache));
  kit->Use("client1");
  RemoteUpdate r = Request();
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(cache.c_str(), held.c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "/top.txt", "at the name"));
  ASSERT_TRUE(kwtest::WriteTextFile(updates + "/Updates/U1/at-name.txt", "at the name"));
  EXPECT_EQ(worker.PerformRemoteCopy(r.Build(94, 0)), 1) << worker.GetErrorMsg() << Log();
  EXPECT_TRUE(FakeMH::WaitFor(kit->Root("frc"), "file", 4)) << Log();
  const std::string d = r.destination;
  EXPECT_EQ(FrcFiles(),
            (std::set<std::string>{d + "/top.txt", d + "/Updates/U1/a.txt",
                                   d + "/Updates/U1/Config/c.txt", d + "/Updates/U1/Linux/l.txt"}));
}

// The exported copy, for a caller of its own, walks the request's source
// folder as the request names it.
TEST_F(LegacyRemoteCopyTest, TheExportedCopyWalksTheSourceAsNamed) {
  RemoteUpdate r = Request();
  kit->Use("client1");
  CKwPatchesUpdateDBClient copier(nullptr, kit->Mangled("client1").c_str(), 4, r.client.c_str(), 4,
                                  nullptr, 0, nullptr, 93, true);
  copier.SetMessageFamily(KWSP_UAREMOTEUPDATE_REQ & 0xff000000u);
  EXPECT_TRUE(copier.CopyPatchFiles(r.Build(93, 0))) << Log();
  EXPECT_TRUE(FakeMH::WaitFor(kit->Root("frc"), "file", 4)) << Log();
  const std::string d = r.destination;
  EXPECT_EQ(FrcFiles(),
            (std::set<std::string>{d + "/top.txt", d + "/Updates/U1/a.txt",
                                   d + "/Updates/U1/Config/c.txt", d + "/Updates/U1/Linux/l.txt"}));
}

// A copy that fails gives its place back: with room for one client, a failed
// copy is followed by the copy of another job, which goes.
TEST_F(LegacyRemoteCopyTest, AFailedCopyGivesItsPlaceBack) {
  ASSERT_TRUE(kit->SetNumber("ua", "UpdateFlags", "nMaxClientCntForRemoteCache", 1));
  struct Case {
    std::string what;
    std::string client;  // "" for frc
    int refusals;        // files frc refuses first
    long long event;     // of the failed copy
  };
  const std::vector<Case> cases = {
      {"the client serves no update library", kit->Mangled("mh"), 0, 0x4400006f},
      {"the client refuses the files", "", 1000, 0x4400008c},
  };
  int job = 80;
  size_t failed = 0;
  size_t copied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(FakeMH::RefuseNext(kit->Root("frc"), c.refusals));
    RemoteUpdate failing = Request();
    if (!c.client.empty()) failing.client = c.client;
    const int failedJob = ++job;
    EXPECT_EQ(RemoteCopy(failing, failedJob).second, 0);
    EXPECT_EQ(WaitForEvents(failedJob, 1), std::vector<long long>{c.event}) << UaLog();
    // The request has ended (its place given back or not) once it is logged
    // as failed.
    ASSERT_TRUE(WaitForUaLog("PerformRemoteCopy failed.", ++failed)) << UaLog();
    ASSERT_TRUE(FakeMH::RefuseNext(kit->Root("frc"), 0));

    RemoteUpdate next = Request();
    const int nextJob = ++job;
    EXPECT_EQ(RemoteCopy(next, nextJob).second, 0);
    EXPECT_EQ(WaitForEvents(nextJob, 1), std::vector<long long>{0x44000071}) << UaLog();
    EXPECT_TRUE(WaitForUaLog("Copied patch files successfully", ++copied)) << UaLog();
  }
  EXPECT_EQ(Count(UaLog(), "Maximum no.of clients reached for this remote cache."), 0u);
}

TEST_F(LegacyRemoteCopyTest, AQuitOfTheJobStopsTheWalk) {
  // The Mainhost asks ua to quit job 71 before the copy comes.
  kit->Use("mh");
  {
    CKwNetwork session;
    bool timedOut = false;
    ASSERT_FALSE(AttachToUa(session, timedOut).IsError());
    UpdatePatches::QuitFlagReq quit;
    quit.setJobId(71);
    ASSERT_FALSE(session.SendXMLMessage(&quit, 0, -1).IsError());
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> answer;
    ASSERT_FALSE(session.ReceiveXMLMessage(msgId, answer, nullptr, 0, 60, timedOut).IsError());
    session.Disconnect(30);
  }
  kit->Use("client1");
  RemoteUpdate r = Request();
  EXPECT_EQ(RemoteCopy(r, 71).second, 0);
  EXPECT_EQ(WaitForEvents(71, 1), std::vector<long long>{0x4400016c});
  EXPECT_TRUE(WaitForUaLog("Quit Flag Set. Stopped processing the client"));
  EXPECT_TRUE(FrcFiles().empty());
}

TEST(UAClientCount, RacingRequestsNeverPassTheLimit) {
  noOfClInProgForUA = 0;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        unsigned long long count = 0;
        if (KwReserveUAClient(5, count)) {
          ++taken;
          EXPECT_LE(count, 5u);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 5);
  EXPECT_EQ(noOfClInProgForUA.load(), 5u);
  for (int i = 0; i < 7; ++i) KwReleaseUAClient();
  EXPECT_EQ(noOfClInProgForUA.load(), 0u);
}

// ---------------------------------------------------------------------------
// 0x3c000015: placing received files as the install user

class PlacementTest : public LegacyRemoteCopyTest {
 protected:
  void SetUp() override {
    LegacyRemoteCopyTest::SetUp();
    ASSERT_TRUE(kit->SetString("ua", "UpdateFlags", "sUnixInstallUser", "nobody"));
    // The set the Mainhost pushes for the install user before it asks for
    // the placement, on the same session.
    pushed = kit->Folder() + "/pushed";
    ASSERT_TRUE(kwtest::WriteTextFile(pushed + "/a.txt", "pushed"));
    target = uaRoot + "/client";
    ASSERT_TRUE(kwtest::MakeFolders(target + "/KWUpdates/16/Linux"));
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(target));
    ASSERT_TRUE(kwtest::WriteTextFile(uaRoot + "/etc/sentinel", "keep"));
  }

  // Asks ua as host `as` to place the files of the session; the Mainhost
  // first pushes the set for the install user (when pushFirst) on that same
  // session. The id and status of the reply (0 and -1 when none came).
  std::pair<uint32_t, long long> Place(const std::string& destination, const std::string& user,
                                       const std::string& as = "mh", bool pushFirst = true) {
    std::string dest = destination, name = user, reserved;
    KWSP_UAFilexferCompleteReq record;
    record.reservedText = &reserved[0];
    record.destDir = &dest[0];
    record.userName = &name[0];
    kit->Use(as);
    CKwNetwork session;
    bool timedOut = false;
    CTqError error = AttachToUa(session, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (pushFirst && as == "mh") {
      kwsFilexferRequest file = PushOfATxt(target + "/KWUpdates/16/Linux/Updates/U1");
      error = session.PutFileRequest(pushed.c_str(), &file, 60, timedOut);
      EXPECT_FALSE(error.IsError()) << error.AsString() << "\n" << UaLog();
    }
    return SendAndEnd(session, timedOut, KWSP_UAFILEXFERCOMPLETE_REQ, &record, sizeof(record),
                      {KWSP_UAFILEXFERCOMPLETE_RSP});
  }

  // The push folders left in ua's temporary cache.
  std::set<std::string> PushFolders() { return kwtest::FolderNames(uaRoot + "/install/TmpCache"); }

  std::string pushed, target;
};

TEST_F(PlacementTest, FilesArePlacedAsTheInstallUser) {
  auto reply = Place(target + "/KWUpdates/16/Linux", "nobody");
  EXPECT_EQ(reply.first, KWSP_UAFILEXFERCOMPLETE_RSP) << UaLog();
  EXPECT_EQ(reply.second, 0);
  std::string placed = target + "/KWUpdates/16/Linux/Updates/U1/a.txt";
  EXPECT_EQ(kwtest::ReadTextFile(placed), "pushed");
  struct stat st;
  ASSERT_EQ(::stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kwtest::kUnprivilegedId);
  EXPECT_TRUE(WaitForUaLog("CopyAsUnixUser successful."));
}

TEST_F(PlacementTest, RefusedPlacementsGetNoReplyAndTouchNothing) {
  ASSERT_TRUE(kwtest::MakeFolders(uaRoot + "/cache2/KWUpdates"));
  struct Case {
    std::string what;
    std::string destination;
    std::string user;
    std::string as;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a way up past KWUpdates", target + "/KWUpdates/../../etc", "nobody", "mh", "holds \"..\""},
      {"no KWUpdates folder", target + "/KWUpdatesX/16", "nobody", "mh",
       "holds no KWUpdates folder"},
      {"a user other than the install user", target + "/KWUpdates/16/Linux", "daemon", "mh",
       "is not the install user"},
      {"the super user", target + "/KWUpdates/16/Linux", "root", "mh", "is not the install user"},
      {"a folder beside the one vouched for", uaRoot + "/cache2/KWUpdates", "nobody", "frc",
       "is not vouched for"},
  };
  // frc is vouched for as the cache of ua's "cache" folder.
  UpdatePatches::ClientVerifyResp verify;
  verify.setErrorCode(0);
  verify.setCachePath(uaRoot + "/cache");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = Place(c.destination, c.user, c.as);
    EXPECT_NE(reply.first, KWSP_UAFILEXFERCOMPLETE_RSP);
    EXPECT_TRUE(WaitForUaLog("CopyAsUnixUser failed.", ++failures)) << UaLog();
    EXPECT_NE(UaLog().find(c.reason), std::string::npos) << UaLog();
  }
  // The super user is never the install user, even when configured so.
  ASSERT_TRUE(kit->SetString("ua", "UpdateFlags", "sUnixInstallUser", "root"));
  ASSERT_TRUE(kit->SetNumber("ua", "UpdateFlags", "bAllowPushAsRootUser", 1));
  EXPECT_NE(Place(target + "/KWUpdates/16/Linux", "root").first, KWSP_UAFILEXFERCOMPLETE_RSP);
  EXPECT_TRUE(WaitForUaLog("files are never placed as the super user"));
  ASSERT_TRUE(kit->SetString("ua", "UpdateFlags", "sUnixInstallUser", "nobody"));
  ++failures;  // the super user's refusal just above
  // A session that pushed nothing has nothing to place: the files of other
  // sessions are theirs.
  EXPECT_NE(Place(target + "/KWUpdates/16/Linux", "nobody", "mh", false).first,
            KWSP_UAFILEXFERCOMPLETE_RSP);
  EXPECT_TRUE(WaitForUaLog("CopyAsUnixUser failed.", ++failures)) << UaLog();
  EXPECT_NE(UaLog().find("No pushed files of this session wait in the temporary cache"),
            std::string::npos);

  EXPECT_FALSE(Exists(target + "/KWUpdates/16/Linux/Updates"));
  EXPECT_FALSE(Exists(uaRoot + "/cache2/KWUpdates/16"));
  EXPECT_EQ(kwtest::ReadTextFile(uaRoot + "/etc/sentinel"), "keep");
  // Each session's pushed set went with its session.
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    gone = PushFolders().empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// Pushes for the install user that a kill of ua's service cut short (files
// received, the placement not asked for yet) leave their folders; the
// service's next start removes them before it serves, without following a
// link out of them or touching anything else in the temporary cache.
TEST_F(PlacementTest, PushFoldersAKilledServiceLeftGoWhenItStartsAgain) {
  const std::string tmpCache = uaRoot + "/install/TmpCache";
  const std::string outside = kit->Folder() + "/outside";
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/keep.txt", "keep"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/sub/deep.txt", "deep"));
  const size_t kPushes = 4;
  std::vector<std::unique_ptr<CKwNetwork>> sessions;
  kit->Use("mh");
  for (size_t i = 0; i < kPushes; ++i) {
    sessions.emplace_back(new CKwNetwork());
    bool timedOut = false;
    ASSERT_FALSE(AttachToUa(*sessions.back(), timedOut).IsError());
    kwsFilexferRequest file =
        PushOfATxt(target + "/KWUpdates/16/Linux/Updates/U" + std::to_string(i));
    CTqError error = sessions.back()->PutFileRequest(pushed.c_str(), &file, 60, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString() << "\n" << UaLog();
  }
  kit->Use("client1");
  const std::set<std::string> pushes = PushFolders();
  ASSERT_EQ(pushes.size(), kPushes) << UaLog();
  // Links out of a push folder, a link named as one and a folder of another
  // name, planted as a local user would.
  const std::string first = tmpCache + "/" + *pushes.begin();
  ASSERT_EQ(::symlink(outside.c_str(), (first + "/Received/KWUpdates/16/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (first + "/Received/file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tmpCache + "/push-link").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(tmpCache + "/other/kept.txt", "kept"));
  std::set<std::string> left = pushes;
  left.insert({"push-link", "other"});

  int status = 0;
  ASSERT_EQ(::kill(kit->Pid("ua"), SIGKILL), 0);
  kit->Stop("ua", &status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  sessions.clear();
  EXPECT_EQ(PushFolders(), left);

  std::string error;
  ASSERT_TRUE(kit->Start("ua", &error)) << error;
  EXPECT_EQ(PushFolders(), (std::set<std::string>{"push-link", "other"}));
  EXPECT_NE(kit->ServiceOutput("ua").find("removed 4 push folders"), std::string::npos)
      << kit->ServiceOutput("ua");
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/keep.txt"), "keep");
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/sub/deep.txt"), "deep");
  EXPECT_EQ(kwtest::ReadTextFile(tmpCache + "/other/kept.txt"), "kept");
  struct stat st;
  ASSERT_EQ(::lstat((tmpCache + "/push-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Pushes after the start go on as before.
  auto reply = Place(target + "/KWUpdates/16/Linux", "nobody");
  EXPECT_EQ(reply.first, KWSP_UAFILEXFERCOMPLETE_RSP) << UaLog();
  EXPECT_EQ(reply.second, 0);
}

// ---------------------------------------------------------------------------
// The installer configuration files

class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = root.Path() + "/conf/sub"; }
  std::string Read(const char* name) { return kwtest::ReadTextFile(folder + "/" + name); }

  kwtest::TempHostRoot root;
  std::string folder;
};

TEST_F(ConfigFilesTest, BothLayoutsAndTheListFiles) {
  RemoteUpdate r;
  r.client = "cl.kwtest*cl";
  r.spName = "None";
  r.destination = r.source = "x";
  r.names = {"U1", "A1"};
  KWSP_UARemoteUpdateReq* request = r.Build(9, 0);
  r.patches[1].updateType = 0;
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.CreateConfigFiles(request, folder, "/opt/kw", false)) << worker.GetErrorMsg();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(Exists(folder + "/KwSPUpdates.txt"));
  EXPECT_EQ(Read("KwUpdates.txt"), "A1\n");
  EXPECT_EQ(Read("KwSPUpdatesConfig.txt"),
            "HOSTNAME=cl.kwtest*cl\nLOGFILE=/opt/kw\nINSTALLPATH=/opt/kw\n"
            "UPDATESFILE=" +
                folder + "/KwUpdates.txt\n");

  ASSERT_TRUE(worker.CreateConfigFiles(request, folder, "C:\\kw", true));
  EXPECT_EQ(
      Read("KwSPUpdatesConfig.txt"),
      "SPUPDATEFILE=C:/kw/KwSPUpdates.txt\nNUMSPUPDATES=1\nADDUPDATEFILE=C:/kw/KwUpdates.txt\n"
      "NUMADDUPDATES=1\nUPDATE_LOCATION=C:/kw\nSPNAME=none\nMACHINENAME=cl.kwtest*cl\n"
      "JOBID=9\n");

  // An empty service-pack name: the list file is made, no SPNAME line in
  // the older layout, an empty one in the newer.
  r.spName = "";
  request = r.Build(9, 0);
  r.patches[1].updateType = 0;
  ASSERT_TRUE(worker.CreateConfigFiles(request, folder, "/opt/kw", false));
  EXPECT_EQ(Read("KwSPUpdates.txt"), "U1\n");
  EXPECT_EQ(Read("KwSPUpdatesConfig.txt").find("SPNAME"), std::string::npos);
  ASSERT_TRUE(worker.CreateConfigFiles(request, folder, "/opt/kw", true));
  EXPECT_NE(Read("KwSPUpdatesConfig.txt").find("\nSPNAME=\n"), std::string::npos);

  // A named service pack in the older layout.
  r.spName = "SP7";
  request = r.Build(9, 0);
  ASSERT_TRUE(worker.CreateConfigFiles(request, folder, "/opt/kw", false));
  EXPECT_EQ(Read("KwSPUpdatesConfig.txt")
                .rfind("SPNAME=SP7\nSERVICEPACK=YES\nSPUPDATESFILE=" + folder +
                           "/KwSPUpdates.txt\nHOSTNAME=",
                       0),
            0u);
  EXPECT_EQ(Read("KwSPUpdates.txt"), "U1\nA1\n");
}

TEST_F(ConfigFilesTest, AValueWithALineBreakIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string what;
    std::string sp, client, name;
  };
  const std::vector<Case> cases = {
      {"service-pack name", "SP1\nINSTALLPATH=/tmp/evil", "cl", "U1"},
      {"client name", "SP1", "cl\nJOBID=0", "U1"},
      {"update name", "SP1", "cl", "U1\rU2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteUpdate r;
    r.spName = c.sp;
    r.client = c.client;
    r.destination = r.source = "x";
    r.names = {c.name};
    CKwPatchesUpdateDBClient worker;
    EXPECT_FALSE(worker.CreateConfigFiles(r.Build(1, 0), folder, "/opt/kw", true));
    EXPECT_NE(std::string(worker.GetErrorMsg()).find("the " + c.what), std::string::npos)
        << worker.GetErrorMsg();
    EXPECT_FALSE(Exists(folder));
  }
}

// A link on the way to the configuration folder: one that stays inside the
// host root is followed, the files made in the folder it leads to; one that
// leads out of the root, or one in a file's place, leads no file outside:
// the folder is reached from the root and the files are made from its
// handle, never through a link. The outside folder, which holds files of
// the same names, stays as it was.
TEST_F(ConfigFilesTest, ALinkOnTheWayToTheFolderWritesNothingOutside) {
  kwtest::TempFolder away;
  const std::string outside = away.Path();
  const std::string inside = root.Path() + "/inside";
  const std::vector<std::string> names = {"KwSPUpdatesConfig.txt", "KwSPUpdates.txt",
                                          "KwUpdates.txt"};
  for (const std::string& n : names) {
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/sub/" + n, "keep"));
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/" + n, "keep"));
  }
  struct Case {
    const char* what;
    std::function<void()> plant;  // below root.Path() + "/conf"
    std::string followedTo;       // the folder the files land in; "" when refused
  };
  const std::string conf = root.Path() + "/conf";
  const std::vector<Case> cases = {
      {"the folder above is a link leading out",
       [&] { ASSERT_EQ(::symlink(outside.c_str(), conf.c_str()), 0); }, ""},
      {"the folder is a link leading out",
       [&] {
         ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
       },
       ""},
      {"the first file is a link",
       [&] {
         ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         ASSERT_EQ(::symlink((outside + "/" + names[0]).c_str(), (folder + "/" + names[0]).c_str()),
                   0);
       },
       ""},
      {"the folder above is a link staying inside",
       [&] {
         ASSERT_TRUE(kwtest::MakeFolders(inside));
         ASSERT_EQ(::symlink("inside", conf.c_str()), 0);
       },
       inside + "/sub"},
      {"the folder is a link staying inside",
       [&] {
         ASSERT_TRUE(kwtest::MakeFolders(inside));
         ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(inside.c_str(), folder.c_str()), 0);
       },
       inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kwtest::RemoveTree(conf);
    kwtest::RemoveTree(inside);
    c.plant();
    RemoteUpdate r;
    r.client = "cl";
    r.destination = r.source = "x";
    r.names = {"U1"};
    CKwPatchesUpdateDBClient worker;
    const bool written = worker.CreateConfigFiles(r.Build(1, 0), folder, "/opt/kw", false);
    if (!c.followedTo.empty()) {
      EXPECT_TRUE(written) << worker.GetErrorMsg();
      EXPECT_NE(kwtest::ReadTextFile(c.followedTo + "/" + names[0]).find("HOSTNAME=cl"),
                std::string::npos);
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(std::string(worker.GetErrorMsg())
                    .find("Failed to create file [" + folder + "/" + names[0] + "]"),
                0u)
          << worker.GetErrorMsg();
    }
    for (const std::string& n : names) {
      EXPECT_EQ(kwtest::ReadTextFile(outside + "/sub/" + n), "keep") << n;
      EXPECT_EQ(kwtest::ReadTextFile(outside + "/" + n), "keep") << n;
    }
  }
}

}  // namespace
