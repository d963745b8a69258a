// The session entry across real host processes: XML requests in a row,
// the legacy requests with their peer gates, unknown legacy ids, the
// update-information request, failed file pieces with their job-status
// report and progress code, and the peek time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "EntryTestUtil.h"
#include "platform/kwxdr.h"
#include "patchclient/KwRequestTable.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFrame.h"
#include "platform/KwMemoryBudget.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "support/ProcStatus.h"

namespace {

using namespace entrytest;

class SessionLoopTest : public PatchHostsTest {
 protected:
  // Sends a legacy record and waits for the next legacy message; the id of
  // what came (0 when the receive failed).
  unsigned long long SendLegacy(CKwNetwork& session, uint32_t id, void* record, size_t size,
                                kwsDatabuf_v2& reply, int timeoutSec = 300) {
    kwsDatabuf_v2 out;
    out.setExternalBuffer(record, size);
    CTqError error = session.SendXDRMessage(id, out, 0, -1);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    unsigned long long replyId = 0;
    kwsHostProtocolHeader header;
    bool timedOut = false;
    error = session.ReceiveXDRMessage(replyId, reply, &header, 0, timeoutSec, timedOut);
    if (error.IsError()) return 0;
    return replyId;
  }

  std::string ServiceLog() const {
    return kwtest::ReadTextFile(clientRoot + "/log/CommServer.log");
  }

  bool WaitForServiceLog(const std::string& text, size_t count = 1) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (Count(ServiceLog(), text) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// One legacy request of each kind that acts on the client for its peer.
struct LegacyCase {
  const char* name;
  uint32_t id;
  uint32_t replyId;  // what a trusted peer gets back (0: no reply, the session ends)
  std::function<void(std::vector<char>& area)> fill;
};

std::vector<LegacyCase> GatedCases(const std::string& scratch) {
  return {
      {"auto update", KWSP_AUTOUPDATEDATA_REQ, KWSP_AUTOUPDATEDATA_RSP,
       [](std::vector<char>& a) {
         a.assign(sizeof(KWSP_AutoUpdateDataReq61), 0);
         auto* r = reinterpret_cast<KWSP_AutoUpdateDataReq61*>(a.data());
         static char location[] = "/tmp/updates";
         r->updateLocation = location;
         r->jobId = 3;
       }},
      {"space check", KWSP_UPDATESPACECHECK_REQ, KWSP_UPDATESPACECHECK_RSP,
       [scratch](std::vector<char>& a) {
         a.assign(sizeof(KWSP_UpdateSpaceCheckReq), 0);
         auto* r = reinterpret_cast<KWSP_UpdateSpaceCheckReq*>(a.data());
         static std::string folder;
         folder = scratch + "/new/deeper";
         r->destDir = &folder[0];
         r->requiredSpace = 1;
       }},
      {"cache info", KWSP_GETREMOTECACHEINFO_REQ, KWSP_GETREMOTECACHEINFO_RSP,
       [](std::vector<char>& a) {
         a.assign(sizeof(KWSP_GetRemoteCacheInfoReq), 0);
         auto* r = reinterpret_cast<KWSP_GetRemoteCacheInfoReq*>(a.data());
         static char dir[] = "/srv/cache";
         r->cacheDir = dir;
       }},
      {"remote update", KWSP_UAREMOTEUPDATE_REQ, KWSP_UAREMOTEUPDATE_RSP,
       [](std::vector<char>& a) {
         a.assign(sizeof(KWSP_UARemoteUpdateReq), 0);
         auto* r = reinterpret_cast<KWSP_UARemoteUpdateReq*>(a.data());
         static char location[] = "/opt/client";
         r->updateLocation = location;
       }},
      // A placement that fails (no such temporary set here) is not answered.
      {"transfer complete", KWSP_UAFILEXFERCOMPLETE_REQ, 0,
       [](std::vector<char>& a) {
         a.assign(sizeof(KWSP_UAFilexferCompleteReq), 0);
         auto* r = reinterpret_cast<KWSP_UAFilexferCompleteReq*>(a.data());
         static char dir[] = "/opt/KWUpdates/16/Unix";
         static char user[] = "nobody";
         r->destDir = dir;
         r->userName = user;
       }},
      {"package check", KWSP_UPDATEPACKAGECHECK_REQ, KWSP_UPDATEPACKAGECHECK_RSP,
       [](std::vector<char>& a) { a.assign(8, 0); }},
  };
}

// Walks the legacy table: every row that not every peer may send has its
// case above, and is refused to a peer the Mainhost does not vouch for.
TEST_F(SessionLoopTest, LegacyRequestsOfAPeerTheMainhostDoesNotVouchForAreRefused) {
  kwtest::TempHostRoot scratch;  // a folder that must stay as it is
  const std::vector<LegacyCase> all = GatedCases(scratch.Path());
  std::vector<LegacyCase> cases;
  for (unsigned long long id : KwLegacyRequestIds()) {
    if (id == KWSP_LOCALSPDATA_REQ) {
      // Asks only for the update summary: open to every peer.
      EXPECT_EQ(KwLegacyRequestSender(id), KwSender::kAnyone);
      continue;
    }
    EXPECT_EQ(KwLegacyRequestSender(id), KwSender::kMainhostOrTrusted) << std::hex << id;
    auto found =
        std::find_if(all.begin(), all.end(), [id](const LegacyCase& c) { return c.id == id; });
    ASSERT_TRUE(found != all.end()) << "gated row without a case: " << std::hex << id;
    cases.push_back(*found);
  }
  EXPECT_EQ(cases.size(), all.size());
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CKwNetwork> session = Open("client2");
    ASSERT_TRUE(session);
    std::vector<char> area;
    c.fill(area);
    kwsDatabuf_v2 reply;
    unsigned long long got = SendLegacy(*session, c.id, area.data(), area.size(), reply);
    // No answer: the session is ended by client1.
    EXPECT_TRUE(got == 0 || got == KWS_MSG_DISCONNECT) << std::hex << got;
    if (got == KWS_MSG_DISCONNECT) session->ReplyDisconnect(30);
  }
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Remote peer is not trusted, ignoring the request. Message <"), cases.size())
      << log;
  for (const LegacyCase& c : cases) {
    char refusal[64];
    std::snprintf(refusal, sizeof(refusal), "Message <%x> from remote machine <", c.id);
    EXPECT_EQ(Count(log, refusal), 1u) << c.name;
  }
  for (const char* handler :
       {"Operation [updatePatches]", "Checking for destCacheDir", "Operation [PerformRemoteCopy]",
        "Operation [CopyAsUnixUser]", "Checking if required space"})
    EXPECT_EQ(Count(log, handler), 0u) << handler;
  struct stat st;
  EXPECT_NE(::stat((scratch.Path() + "/new").c_str(), &st), 0);
  EXPECT_TRUE(WaitForServiceLog("returned false", cases.size()));
}

TEST_F(SessionLoopTest, LegacyRequestsOfTheMainhostReachTheirHandlers) {
  kwtest::TempHostRoot scratch;
  for (const LegacyCase& c : GatedCases(scratch.Path())) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CKwNetwork> session = Open("mh");
    ASSERT_TRUE(session);
    std::vector<char> area;
    c.fill(area);
    kwsDatabuf_v2 reply;
    unsigned long long got = SendLegacy(*session, c.id, area.data(), area.size(), reply);
    if (c.replyId == 0) {
      EXPECT_TRUE(got == 0 || got == KWS_MSG_DISCONNECT) << std::hex << got;
      if (got == KWS_MSG_DISCONNECT) session->ReplyDisconnect(30);
      continue;
    }
    EXPECT_EQ(got, c.replyId) << std::hex << got;
    // Then client1 ends the session.
    kwsHostProtocolHeader header;
    bool timedOut = false;
    unsigned long long next = 0;
    kwsDatabuf_v2 more;
    session->ReceiveXDRMessage(next, more, &header, 0, 300, timedOut);
    EXPECT_EQ(next, KWS_MSG_DISCONNECT);
    session->ReplyDisconnect(30);
  }
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Remote peer is not trusted"), 0u);
  EXPECT_EQ(Count(log, "Check for required space to install updates successful"), 1u) << log;
  EXPECT_EQ(Count(log, "Check for required packages on client is successful"), 1u);
  EXPECT_EQ(Count(log, "PerformRemoteCopy failed."), 1u);
  EXPECT_EQ(Count(log, "CopyAsUnixUser failed."), 1u);
  EXPECT_EQ(Count(log, "GetLocalCacheInfo successful."), 1u);
  EXPECT_EQ(Count(log, "Patch installation failed"), 1u);
}

TEST_F(SessionLoopTest, UnknownLegacyIdIsLoggedAndEndsTheSession) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  KWSP_CacheSyncReq record{};
  kwsDatabuf_v2 reply;
  unsigned long long got = SendLegacy(*session, KWSP_CACHESYNC_REQ, &record, sizeof(record), reply);
  EXPECT_TRUE(got == 0 || got == KWS_MSG_DISCONNECT) << std::hex << got;
  if (got == KWS_MSG_DISCONNECT) session->ReplyDisconnect(30);
  EXPECT_TRUE(WaitForClientLog("Got unknown message type [3c00001b]"));
  EXPECT_TRUE(WaitForServiceLog("returned false"));
}

TEST_F(SessionLoopTest, UpdateInformationRequestIsAnsweredWithTheOutcomeOfTheSummary) {
  // client1 has one package installed; the Mainhost takes its summary.
  ASSERT_TRUE(kit->SetString("client1", "Installer/Subsystems/1002", "sPKGINFO", "installed"));
  KWSP_UpdateStatusRsp verdict;
  verdict.message = nullptr;
  verdict.status = 0;
  ASSERT_TRUE(
      FakeMH::SetLegacyReply(mhRoot, KWSP_LOCALSPDATA_RSP, KWSP_UPDATESTATUS_RSP, &verdict));
  // The Mainhost asks; the summary goes back to it on a session of its own.
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  KWSP_LocalSPDataReq record{};
  kwsDatabuf_v2 reply;
  unsigned long long got =
      SendLegacy(*session, KWSP_LOCALSPDATA_REQ, &record, sizeof(record), reply);
  ASSERT_EQ(got, KWSP_UPDATESTATUS_RSP);
  auto* status = static_cast<KWSP_UpdateStatusRsp*>(reply.getDataBuffer());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 0);
  EXPECT_EQ(status->message, nullptr);
  // What reached the Mainhost: the one package with its summary.
  bool summarySeen = false;
  for (const kwtest::FakeMHRecord& r : FakeMH::Records(mhRoot, "xdr")) {
    uint32_t id = 0;
    void* sent = FakeMH::DecodeLegacy(r, id);
    if (sent == nullptr) continue;
    if (id == KWSP_LOCALSPDATA_RSP) {
      auto* summary = static_cast<KWSP_LocalSPDataRsp*>(sent);
      summarySeen = summary->count == 1 && summary->entries != nullptr &&
                    std::string(summary->entries[0].name) == "1002" &&
                    std::string(summary->entries[0].value).rfind("ServicePack:", 0) == 0;
    }
    kwxdr::Free(id, sent);
  }
  EXPECT_TRUE(summarySeen);
  kwsHostProtocolHeader header;
  bool timedOut = false;
  unsigned long long next = 0;
  kwsDatabuf_v2 more;
  session->ReceiveXDRMessage(next, more, &header, 0, 300, timedOut);
  EXPECT_EQ(next, KWS_MSG_DISCONNECT);
  session->ReplyDisconnect(30);
  EXPECT_TRUE(WaitForClientLog("Finished processing message <3c000003>"));
  // The call still ends well.
  EXPECT_TRUE(WaitForServiceLog("returned true"));
}

TEST_F(SessionLoopTest, XmlRequestsInARowAreAllServedAndADisconnectEndsTheCallWell) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  for (int i = 0; i < 3; ++i) {
    UpdatePatches::ConnectFTPSiteReq request;
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  }
  EXPECT_FALSE(session->Disconnect(30).IsError());
  EXPECT_TRUE(WaitForClientLog("Received XML message, calling XML message dispatcher", 3));
  EXPECT_TRUE(WaitForServiceLog("returned true"));
}

TEST_F(SessionLoopTest, FailedFilePieceReportsItsJobAndSetsTheProgressCode) {
  kwtest::TempHostRoot source;
  ASSERT_TRUE(kwtest::WriteTextFile(source.Sub("payload.bin"), "some bytes"));
  struct Case {
    const char* name;
    unsigned long long jobId;
    bool newerRecord;
    bool reported;     // a job-status report reaches the Mainhost
    bool progressSet;  // the progress code is written
  };
  const std::vector<Case> cases = {
      {"older record with a job", 5, false, true, true},
      {"older record without a job", 0, false, false, true},
      {"newer record", 6, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      kit->Use("client1");
      KWPlatformInfo registry;
      registry.deleteField("RolesManager", "nRolesProgressStatus");
    }
    size_t reportsBefore = 0;
    for (const auto& r : FakeMH::Records(mhRoot, "xml"))
      if (r.fields.size() > 0 && r.fields[0] == "0x17d3b2fe") ++reportsBefore;

    std::unique_ptr<CKwNetwork> session = Open("client2", c.jobId);
    ASSERT_TRUE(session);
    bool timedOut = false;
    CTqError error;
    if (c.newerRecord) {
      kwsFilexferRequest80 request{};
      std::strcpy(request.fileName, "payload.bin");
      std::strcpy(request.destDir, "/tmp/KWUpdates/16/Unix");
      request.jobId = c.jobId;
      error = session->PutFileRequest(source.Path().c_str(), &request, 300, timedOut);
    } else {
      kwsFilexferRequest request{};
      std::strcpy(request.fileName, "payload.bin");
      std::strcpy(request.destDir, "/tmp/KWUpdates/16/Unix");
      error = session->PutFileRequest(source.Path().c_str(), &request, 300, timedOut);
    }
    EXPECT_TRUE(error.IsError());
    session.reset();
    ASSERT_TRUE(WaitForServiceLog("returned false", &c - &cases[0] + 1));
    EXPECT_TRUE(WaitForClientLog(
        "File transfer from remote machine <" + kit->Mangled("client2") + "> failed",
        static_cast<size_t>(&c - &cases[0] + 1)));

    size_t reportsAfter = 0;
    std::unique_ptr<CNMessageBase> last;
    for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
      if (r.fields.size() > 0 && r.fields[0] == "0x17d3b2fe") {
        ++reportsAfter;
        last = FakeMH::Decode(r);
      }
    }
    EXPECT_EQ(reportsAfter - reportsBefore, c.reported ? 1u : 0u);
    if (c.reported) {
      ASSERT_TRUE(last);
      EXPECT_EQ(last->getint64(0xa41e4b), 0x4400008c);
      EXPECT_EQ(last->getint64(0x9a9b8), static_cast<int64_t>(c.jobId));
      EXPECT_EQ(last->getint64(0x4b7897), -1);
      EXPECT_EQ(last->getstring(0xb304f6), "client1");
    }
    kit->Use("client1");
    KWPlatformInfo registry;
    unsigned long long progress = 0;
    bool set = registry.getNumber("RolesManager", "nRolesProgressStatus", &progress) == 1;
    EXPECT_EQ(set, c.progressSet);
    if (c.progressSet) {
      EXPECT_EQ(progress, 0x4400008cu);
    }
  }
}

// The peek waits 240 s of host time; the hosts run at 1/1000 of real time.
class SessionLoopTimeoutTest : public SessionLoopTest {
 protected:
  void SetUp() override { StartHosts("0.001"); }
};

TEST_F(SessionLoopTimeoutTest, APeerThatSendsNothingEndsTheCallAfterThePeek) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  EXPECT_TRUE(WaitForClientLog("Timeout Occurred"));
  EXPECT_TRUE(WaitForClientLog("KWSession::peekDataFormat failed."));
  EXPECT_TRUE(WaitForServiceLog("returned false"));
}

// A peer that closes its end between two messages ended the session: the
// service logs a close, not a failed peek.
TEST_F(SessionLoopTest, APeerThatClosesTheSessionIsLoggedAsAClose) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  session.reset();
  const std::string closed = "Session closed by remote machine <" + kit->Mangled("mh") + ">";
  EXPECT_TRUE(WaitForClientLog(closed)) << ClientLog();
  EXPECT_TRUE(WaitForServiceLog("returned false"));
  EXPECT_EQ(Count(ClientLog(), "peekDataFormat failed"), 0u) << ClientLog();
}

// A peer that goes away in the middle of a frame broke the session: that
// stays a failed peek and is never taken for a close.
TEST_F(SessionLoopTest, APeerThatCutsAFrameShortIsLoggedAsAFailedPeek) {
  uint8_t header[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(header, kwnet::FK_XML, 0, 0, 0, 64);
  const std::string whole(reinterpret_cast<char*>(header), sizeof header);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"half a header", whole.substr(0, sizeof header / 2)},
      {"a header without its payload", whole + "<partial"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    int fd = RawAttach("mh");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::close(fd);
    EXPECT_TRUE(WaitForClientLog("KWSession::peekDataFormat failed.", n)) << ClientLog();
    EXPECT_TRUE(WaitForServiceLog("returned false", n));
  }
  EXPECT_EQ(Count(ClientLog(), "Session closed by remote machine"), 0u) << ClientLog();
}

TEST_F(SessionLoopTest, AFloodOfRefusedRequestsOfOnePeerWritesALimitedNumberOfLines) {
  // client2, which the Mainhost does not vouch for, asks again and again for
  // a space check: each request is refused with a line, at most 20 a minute;
  // the rest are counted, and the count is written when the service stops.
  const size_t kTries = 50;
  for (size_t i = 0; i < kTries; ++i) {
    std::unique_ptr<CKwNetwork> session = Open("client2");
    ASSERT_TRUE(session);
    KWSP_UpdateSpaceCheckReq request{};
    static char folder[] = "/tmp";
    request.destDir = folder;
    request.requiredSpace = 1;
    kwsDatabuf_v2 reply;
    unsigned long long got =
        SendLegacy(*session, KWSP_UPDATESPACECHECK_REQ, &request, sizeof request, reply);
    EXPECT_TRUE(got == 0 || got == KWS_MSG_DISCONNECT) << std::hex << got;
    if (got == KWS_MSG_DISCONNECT) session->ReplyDisconnect(30);
  }
  EXPECT_TRUE(WaitForServiceLog("returned false", kTries));
  int status = -1;
  ASSERT_TRUE(kit->Stop("client1", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Remote peer is not trusted, ignoring the request. Message <3c000009>"), 20u)
      << log;
  EXPECT_EQ(Count(log, std::to_string(kTries - 20) + " more lines caused by [" +
                           kit->Mangled("client2") + "] were not written"),
            1u)
      << log;
}

// Sixteen hostile sessions of one listed peer that the Mainhost does not
// vouch for, against client1's real service. Each is a raw connection from
// client2's address that attaches to the update library and sends one
// compressed frame made once beforehand. The hosts run at 1/20 of real time
// (a message that finds no room waits a minute of host time, 3 s), and
// client1's service keeps a short sanitizer quarantine, so that its peak
// shows what it holds rather than what it has freed.
class HostileSessionsTest : public SessionLoopTest {
 protected:
  static constexpr int kSessions = 16;
  // What received messages may hold together in the service: 256 MiB
  // (inflated payloads and decoded messages).
  static constexpr long kBudgetKb = 256 * 1024;
  // Room for the sanitizer (its redzones make a decoded message half as big
  // again as in a plain build) and the allocator around it.
  static constexpr long kSlackKb = 128 * 1024;

  void SetUp() override {
    const char* old = std::getenv("ASAN_OPTIONS");
    const std::string saved = old ? old : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
             1);
    StartHosts("0.05");
    if (old)
      ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      ::unsetenv("ASAN_OPTIONS");
  }

  // A line of client1's /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when
  // missing.
  long ServiceKb(const char* key) const { return kwtest::ProcStatusKb(kit->Pid("client1"), key); }

  // The bytes of one frame whose payload is compressed.
  static std::string CompressedFrame(uint8_t kind, uint32_t msgId, const uint8_t* data,
                                     size_t size) {
    std::vector<uint8_t> packed;
    EXPECT_TRUE(kwnet::CompressPayload(data, size, packed, 9));
    uint8_t header[kwnet::kFrameHeaderSize];
    kwnet::PutHeader(header, kind, kwnet::kFlagCompressed, 0, msgId,
                     static_cast<uint32_t>(packed.size()));
    std::string out(reinterpret_cast<char*>(header), sizeof header);
    out.append(packed.begin(), packed.end());
    return out;
  }

  // Attaches kSessions connections of client2 to client1's update library,
  // then sends the frame on each and closes it.
  void Flood(const std::string& frame) {
    std::vector<int> fds;
    for (int i = 0; i < kSessions; ++i) {
      int fd = RawAttach("client2");
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(frame.size()));
    }
    for (int fd : fds) ::close(fd);
  }

  // Waits (real time) until client1's service log holds the text count times.
  bool WaitForEntries(const std::string& text, size_t count) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (Count(ServiceLog(), text) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(HostileSessionsTest, LegacyRecordsOfAnUnvouchedPeerAreRefusedBeforeTheyAreDecoded) {
  // An auto-update request naming a million updates with empty names: 8 MB
  // on the wire, a few kilobytes compressed, and a 16 MB array plus a
  // million allocations once decoded.
  const uint32_t count = 1000000;
  std::vector<uint8_t> record;
  auto put32 = [&record](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(v >> shift));
  };
  for (int i = 0; i < 6; ++i) put32(0xffffffffu);  // six absent texts
  put32(1);                                        // location type
  put32(count);
  for (uint32_t i = 0; i < count; ++i) {
    put32(2);  // update type
    put32(0);  // an empty name
  }
  for (int i = 0; i < 4; ++i) put32(0);  // three integers and the job id
  const std::string frame =
      CompressedFrame(kwnet::FK_XDR, KWSP_AUTOUPDATEDATA_REQ, record.data(), record.size());

  const long beforeKb = ServiceKb("VmRSS");
  ASSERT_GT(beforeKb, 0);
  Flood(frame);
  ASSERT_TRUE(WaitForEntries("returned false", kSessions)) << ServiceLog();
  const long peakKb = ServiceKb("VmHWM");
  const std::string log = ClientLog();
  // Each session is refused: as not trusted once its frame is read, or, on a
  // loaded machine where the frames ahead of it are held past its wait for
  // room, before its frame is read at all.
  const size_t untrusted =
      Count(log, "Remote peer is not trusted, ignoring the request. Message <3c000008>");
  const size_t noRoom = Count(log, "no memory for the legacy frame from [");
  EXPECT_GE(untrusted, 1u) << log;
  EXPECT_EQ(untrusted + noRoom, static_cast<size_t>(kSessions)) << log;
  EXPECT_EQ(Count(log, "Operation [updatePatches]"), 0u);
  // Bound: what received messages may hold together; decoding these records
  // took over a gigabyte.
  const long boundKb = kBudgetKb + kSlackKb;
  EXPECT_LT(peakKb - beforeKb, boundKb) << "peak " << peakKb << " kB, before " << beforeKb;
  std::printf("service memory: %ld kB before, peak %ld kB with %d hostile legacy sessions\n",
              beforeKb, peakKb, kSessions);
}

TEST_F(HostileSessionsTest, LargeXmlRequestsHeldWhileTheMainhostIsSlowStayWithinTheBudget) {
  // The Mainhost takes its time over the question whether to trust client2.
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, "hold"));
  // A registry-key fetch (served to the Mainhost or a source it vouches
  // for) naming 150,000 keys: some megabytes of text, just under a million
  // elements and attributes (the most a message may have), tens of
  // megabytes once decoded; only one fits in the budget at a time.
  std::unique_ptr<App::RegistryKeyFetchReq> request(new App::RegistryKeyFetchReq());
  App::RegistryKeyInfoList* list = request->makeKeyList();
  list->makeKeys();
  App::RegistryKeyInfo info;
  info.setKeyPath("k");
  for (int i = 0; i < 150000; ++i) list->addKeys(info);
  std::string text;
  ASSERT_FALSE(kwxml::Encode(*request, text).IsError());
  {
    // On its own, the request is a good one. Its decode here needs the whole
    // message budget of this process, so nothing may be held in it: a
    // decoded message that an earlier test of this process left (a job's
    // cached baseline, say) would make it wait and be refused.
    ASSERT_EQ(KwMessageBudget().InUse(), 0u) << "decoded messages left held in this process";
    std::unique_ptr<CNMessageBase> alone;
    CTqError e = kwxml::Decode(text.data(), text.size(), alone);
    ASSERT_FALSE(e.IsError()) << e.AsString();
  }
  const std::string frame =
      CompressedFrame(kwnet::FK_XML, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());

  const long beforeKb = ServiceKb("VmRSS");
  ASSERT_GT(beforeKb, 0);
  Flood(frame);
  // One request is decoded and waits for the Mainhost; the others find no
  // room while it is held and are refused.
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "xml", 1, 120000)) << ClientLog() << ServiceLog();
  ASSERT_TRUE(WaitForEntries("returned false", kSessions - 1)) << ClientLog();
  const long peakKb = ServiceKb("VmHWM");
  EXPECT_EQ(FakeMH::Records(mhRoot, "xml").size(), 1u);
  const long boundKb = kBudgetKb + kSlackKb;
  EXPECT_LT(peakKb - beforeKb, boundKb) << "peak " << peakKb << " kB, before " << beforeKb;
  std::printf("service memory: %ld kB before, peak %ld kB with %d hostile XML sessions\n", beforeKb,
              peakKb, kSessions);
}

}  // namespace
