// The XML request entry across real host processes: quit flags set on one
// session and seen on another, the dispatch table (answered, refused, not
// answered), the origin gates, the remove-updates options, the registry-key
// fetch and the masked request dump.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "EntryTestUtil.h"
#include "common/KwPatchesExports.h"
#include "common/KwPatchesRecords.h"
#include "patchclient/KwRequestTable.h"
#include "platform/KwPeerLines.h"
#include "platform/XMLEncoder.h"
#include "support/DownloadCenter.h"
#include "support/SetUpFiles.h"

namespace {

using namespace entrytest;
using clienttest::Exists;

const char kGatewayText[] =
    "Internet Gateway client is supported only on windows FS advanced clients.";
const char kRefusedText[] =
    "Request refused: the peer is neither the Mainhost nor a trusted source";

class EntryTest : public PatchHostsTest {};

// ---------------------------------------------------------------------------
// Quit flags

TEST_F(EntryTest, QuitRequestOnOneSessionIsSeenByCheckQuitFlagOnAnother) {
  std::unique_ptr<CKwNetwork> probe = Open("mh", 0, kProbeLibraryKey, kProbeEntryKey);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(ProbeQuit(*probe, 7));

  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  UpdatePatches::QuitFlagReq quit;
  quit.setJobId(7);
  std::unique_ptr<CNMessageBase> answer = Ask(*session, quit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getTagID(), UpdatePatches::GenericResponse::kTag);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);

  // Seen on the probe's session, which was open all along; other jobs are not affected.
  EXPECT_TRUE(ProbeQuit(*probe, 7));
  EXPECT_FALSE(ProbeQuit(*probe, 8));

  // A second request for the same job on the same session: still set.
  answer = Ask(*session, quit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);
  EXPECT_TRUE(ProbeQuit(*probe, 7));
  EXPECT_TRUE(WaitForClientLog("Quit Flag set for the job 7", 2));
  session->Disconnect(30);
  probe->Disconnect(30);
}

TEST_F(EntryTest, QuitRequestWithoutAJobOrForJobZeroIsRefusedAndRecordsNothing) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  UpdatePatches::QuitFlagReq noJob;
  std::unique_ptr<CNMessageBase> answer = Ask(*session, noJob);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_EQ(answer->getstring(kFieldErrorMessage), "JobId is not set for the quit flag request");

  UpdatePatches::QuitFlagReq jobZero;
  jobZero.setJobId(0);
  answer = Ask(*session, jobZero);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_NE(answer->getstring(kFieldErrorMessage).find("JobId 0"), std::string::npos);
  session->Disconnect(30);

  std::unique_ptr<CKwNetwork> probe = Open("mh", 0, kProbeLibraryKey, kProbeEntryKey);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(ProbeQuit(*probe, 0));
  probe->Disconnect(30);
}

TEST_F(EntryTest, QuitRequestOfAPeerTheMainhostDoesNotVouchForIsRefused) {
  std::unique_ptr<CKwNetwork> session = Open("client2");
  ASSERT_TRUE(session);
  UpdatePatches::QuitFlagReq quit;
  quit.setJobId(41);
  std::unique_ptr<CNMessageBase> answer = Ask(*session, quit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_EQ(answer->getstring(kFieldErrorMessage), kRefusedText);
  session->Disconnect(30);

  // client1 asked the Mainhost about client2.
  std::vector<kwtest::FakeMHRecord> asked = FakeMH::Records(mhRoot, "xml");
  bool verified = false;
  for (const auto& r : asked) {
    if (r.fields.size() < 3 || r.fields[0] != "0x17bab1ba") continue;
    std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
    verified = verified || (m && m->getstring(0xb304f6) == "client2");
  }
  EXPECT_TRUE(verified);

  std::unique_ptr<CKwNetwork> probe = Open("mh", 0, kProbeLibraryKey, kProbeEntryKey);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(ProbeQuit(*probe, 41));
  probe->Disconnect(30);
}

// ---------------------------------------------------------------------------
// Dispatch table

struct DispatchCase {
  const char* name;
  std::function<std::unique_ptr<CNMessageBase>()> request;
  uint32_t replyTag;   // 0: no answer expected
  uint32_t codeField;  // field of the failure code in the answer (0: none read)
  int64_t code;
  const char* textInAnswer;  // part of the error message (field 0xb7ecdf), or null
};

template <class T>
std::function<std::unique_ptr<CNMessageBase>()> Plain() {
  return [] { return std::unique_ptr<CNMessageBase>(new T()); };
}

std::function<std::unique_ptr<CNMessageBase>()> Download(int64_t opcode) {
  return [opcode] {
    std::unique_ptr<UpdatePatches::AkamaiDownloadReq> m(new UpdatePatches::AkamaiDownloadReq());
    m->setCdnJobId(77);
    if (opcode >= 0) m->setDownloadOpcode(opcode);
    return std::unique_ptr<CNMessageBase>(m.release());
  };
}

std::function<std::unique_ptr<CNMessageBase>()> CacheOperation(int64_t opcode) {
  return [opcode] {
    std::unique_ptr<UpdatePatches::CacheOpReq> m(new UpdatePatches::CacheOpReq());
    m->setOpJobId(31);
    m->setCacheOpcode(opcode);
    return std::unique_ptr<CNMessageBase>(m.release());
  };
}

std::function<std::unique_ptr<CNMessageBase>()> UpdatesOperation(int64_t opcode) {
  return [opcode] {
    std::unique_ptr<UpdatePatches::UpdatesOpReq> m(new UpdatePatches::UpdatesOpReq());
    m->setOpJobId(31);
    m->setOperationType(opcode);
    return std::unique_ptr<CNMessageBase>(m.release());
  };
}

TEST_F(EntryTest, DispatchTableAnswersEachRequestAsItsRowSays) {
  const uint32_t kGeneric = UpdatePatches::GenericResponse::kTag;
  const std::vector<DispatchCase> cases = {
      // Answered by the dispatcher itself.
      {"GetFTPFileList", Plain<UpdatePatches::GetFTPFileListReq>(),
       UpdatePatches::FTPFileListResp::kTag, kFieldErrorCode, 1, kGatewayText},
      {"ConnectFTPSite", Plain<UpdatePatches::ConnectFTPSiteReq>(), kGeneric, kFieldErrorCode, 1,
       kGatewayText},
      {"DownloadFile", Plain<UpdatePatches::DownloadFileReq>(), kGeneric, kFieldErrorCode, 1,
       kGatewayText},
      {"AkamaiStatus", Download(2), UpdatePatches::AkamaiDownloadResp::kTag, 0, 0, nullptr},
      {"AkamaiStatusList", Download(3), UpdatePatches::AkamaiDownloadStatusResp::kTag, 0, 0,
       nullptr},
      {"AkamaiClear", Download(4), UpdatePatches::AkamaiDownloadStatusResp::kTag, 0, 0, nullptr},
      {"AppCommunication", Plain<App::AppCommunicationMessageReq>(), kGeneric, kFieldErrorCode, 1,
       "not served"},
      // The download job: a request without its fields is acknowledged with
      // 1 (and nothing is downloaded); self-patching without an install
      // operation is answered with 0x44000097.
      {"AkamaiDownload", Download(1), kGeneric, kFieldErrorCode, 1, nullptr},
      {"SelfPatching", Plain<UpdatePatches::SelfPatchingReq>(), kGeneric, kFieldErrorCode,
       0x44000097, nullptr},
      // Handlers of areas not present on this host answer as failures.
      {"OSInfo", Plain<UpdatePatches::OSInfoReq>(), UpdatePatches::OSInfoResp::kTag,
       kFieldErrorCode, 1, nullptr},
      {"UpdatesOp", UpdatesOperation(5), kGeneric, kFieldErrorCode, 1,
       "Unknown opcode [5} recived for message [UpdatePatches::UpdatesOpReq]"},
      // The storage node's script is missing here: an empty platform list.
      {"UnixRepoDataPath", Plain<UpdatePatches::KWApplianceUnixRepoDataPath>(),
       UpdatePatches::KWApplianceUnixPlatforms::kTag, 0, 0, nullptr},
      // Acknowledged at once; the outcome goes to the job manager.
      {"PerformOperation", Plain<UpdatePatches::PerformOperationOnRemoteClient>(), kGeneric,
       kFieldErrorCode, 0, nullptr},
      // Acknowledged at once; the run then fails on the empty request.
      {"SeedUnix", Plain<UpdatePatches::SeedUnixClientReq>(), kGeneric, kFieldErrorCode, 0,
       nullptr},
      // A cache operation without an opcode: answered, then the session is ended.
      {"CacheOp", Plain<UpdatePatches::CacheOpReq>(), kGeneric, kFieldErrorCode, 1,
       "Invalid operation type 0 has passed"},
      // Acknowledged at once; the copy then fails on the empty request.
      {"AdditionalPackage", Plain<UpdatePatches::InstallAdditionalPackage>(), kGeneric,
       kFieldErrorCode, 0, nullptr},
      {"SWCacheOperation", Plain<UpdatePatches::SWCacheOperationReq>(),
       UpdatePatches::SWAgentCacheOpResp::kTag, 0x62a22e, 2, nullptr},
      {"RenameSPDir", Plain<UpdatePatches::RenameSPDirReq>(), kGeneric, kFieldErrorCode, 1,
       "Client update cache directory path is empty."},
      // Cleared (the Mainhost asks): answered success.
      {"ClearXMLCache", Plain<UpdatePatches::ClearXMLCache>(), kGeneric, kFieldErrorCode, 0,
       nullptr},
      // Unknown to the dispatcher: logged and answered as a failure.
      {"Unknown", Plain<UpdatePatches::ClientVerifyReq>(), kGeneric, kFieldErrorCode, 1,
       "Unknown XML request Tag=[UpdatePatches::ClientVerifyReq]"},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CKwNetwork> session = Open("mh");
    ASSERT_TRUE(session);
    std::unique_ptr<CNMessageBase> request = c.request();
    std::unique_ptr<CNMessageBase> answer = Ask(*session, *request);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->getTagID(), c.replyTag) << answer->getTagName();
    if (c.codeField != 0) {
      EXPECT_EQ(answer->getint64(c.codeField), c.code);
    }
    if (c.textInAnswer != nullptr) {
      EXPECT_NE(answer->getstring(kFieldErrorMessage).find(c.textInAnswer), std::string::npos)
          << answer->getstring(kFieldErrorMessage);
    }
    if (std::string(c.name) == "CacheOp") {
      // The cache-operation entry ends the session after its answer.
      std::unique_ptr<CNMessageBase> next = Answer(*session, 30);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->getTagID(), CNSession::Disconnect::kTag) << next->getTagName();
      session->ReplyDisconnect(30);
      continue;
    }
    // The session goes on serving: a second request is answered too.
    UpdatePatches::ConnectFTPSiteReq next;
    std::unique_ptr<CNMessageBase> again = Ask(*session, next);
    ASSERT_TRUE(again) << "session ended after the request";
    EXPECT_EQ(again->getTagID(), kGeneric);
    session->Disconnect(30);
  }
  EXPECT_TRUE(
      WaitForClientLog("Error....Unknown XML request Tag=[UpdatePatches::ClientVerifyReq]"));
  // The status queries of download jobs carry nothing: none is recorded on this host.
}

// client1's logs at the level they have by default (1).
class EntryLinesTest : public PatchHostsTest {
 protected:
  void SetUp() override { StartHosts(std::string(), 1); }

  // Asks on a session of its own as host `as`; the answer must come.
  void AskAlone(const std::string& as, CNMessageBase& request) {
    std::unique_ptr<CKwNetwork> session = Open(as);
    ASSERT_TRUE(session);
    EXPECT_TRUE(Ask(*session, request)) << request.getTagName();
    session->Disconnect(30);
  }

  // Every line of client1's logs, by log file.
  std::map<std::string, size_t> LogLines() const {
    std::map<std::string, size_t> lines;
    for (const std::string& name : kwtest::FolderNames(clientRoot + "/log"))
      lines[name] = Count(kwtest::ReadTextFile(clientRoot + "/log/" + name), "\n");
    return lines;
  }
};

// client2, a listed peer that the Mainhost does not vouch for, sends request
// after request, each on a session of its own: RCTransferInfoReq and
// RebootClientIfNeeded (the Mainhost's alone, refused by the gate),
// ClearXMLCache (open to anyone, and ignored when not the Mainhost's) and a
// tag that the table does not know. Each kind of line it causes is written
// at most 20 times in the minute: its arrivals (but for those of
// RCTransferInfoReq, below the logs' level: neither written nor counted), its
// unknown tags, and the refusals of each request; the rest of each kind are
// counted in one line, written when the service stops. The Mainhost's
// requests are logged one by one.
TEST_F(EntryLinesTest, ThePeersLinesOfEachKindAreLimited) {
  const size_t kMainhostRequests = 25;
  for (size_t i = 0; i < kMainhostRequests; ++i) {
    UpdatePatches::ClearXMLCache clear;
    AskAlone("mh", clear);
  }
  const std::map<std::string, size_t> before = LogLines();

  const size_t kRounds = 30;
  for (size_t i = 0; i < kRounds; ++i) {
    UpdatePatches::RCTransferInfoReq transfer;
    AskAlone("client2", transfer);
    UpdatePatches::ClearXMLCache clear;
    AskAlone("client2", clear);
    UpdatePatches::ClientVerifyReq unknown;
    AskAlone("client2", unknown);
    UpdatePatches::RebootClientIfNeededReq reboot;
    AskAlone("client2", reboot);
  }
  // What the flood wrote while it lasted: at most 20 lines of each of the
  // five kinds in each log.
  const std::map<std::string, size_t> after = LogLines();
  for (const auto& log : after) {
    auto was = before.find(log.first);
    size_t written = log.second - (was == before.end() ? 0 : was->second);
    EXPECT_LE(written, 5 * kwlog::kPeerLinesPerMinute) << log.first;
  }

  int status = -1;
  ASSERT_TRUE(kit->Stop("client1", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = ClientLog();
  // The arrivals of ClearXMLCache and RebootClientIfNeeded share one limit:
  // 10 each.
  EXPECT_EQ(Count(log, "Received ClearXMLCache request"), kMainhostRequests + 10) << log;
  EXPECT_EQ(Count(log, "Received Request to RebootClientIfNeeded"), 10u) << log;
  EXPECT_EQ(Count(log, "Error....Unknown XML request Tag=[UpdatePatches::ClientVerifyReq]"), 20u);
  EXPECT_EQ(
      Count(log, "Request [RebootClientIfNeeded] from [" + kit->Mangled("client2") + "] refused"),
      20u);
  EXPECT_EQ(
      Count(log, "Request [RCTransferInfoReq] from [" + kit->Mangled("client2") + "] refused"),
      20u);
  EXPECT_EQ(Count(log, "Reqeust is not from MH, ignoring it"), 20u);
  const std::string counted = " more lines caused by [" + kit->Mangled("client2") + "]";
  EXPECT_EQ(Count(log, std::to_string(2 * kRounds - 20) + counted), 1u) << log;
  EXPECT_EQ(Count(log, std::to_string(kRounds - 20) + counted), 4u) << log;
  EXPECT_EQ(Count(log, counted), 5u) << log;
}

// client2, which the Mainhost refuses to vouch for, asks again and again for
// a quit flag (the Mainhost's or a trusted source's request). client1 asks
// the Mainhost about it 10 times, each time writing two lines that share one
// limit of 20 in the minute: the Mainhost's refusal and the end of the
// session that asked; then it refuses client2 without asking, with a line
// saying so (a kind of its own). The gate's refusals have their own limit.
// What is left out is counted in one line of each kind.
TEST_F(EntryLinesTest, TheLinesOfAPeerTheMainhostRefusesAreLimited) {
  const size_t kRounds = 30;
  for (size_t i = 0; i < kRounds; ++i) {
    UpdatePatches::QuitFlagReq quit;
    quit.setJobId(41);
    AskAlone("client2", quit);
  }
  int status = -1;
  ASSERT_TRUE(kit->Stop("client1", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = ClientLog();
  const std::string peer = kit->Mangled("client2");
  EXPECT_EQ(Count(log, "Failed to validate the client ["), 10u) << log;
  EXPECT_EQ(Count(log, "Sending disconnect request."), 10u) << log;
  EXPECT_EQ(Count(log,
                  "The Mainhost refused client [client2] 10 times within a minute, refusing it "
                  "without asking again"),
            kRounds - 10)
      << log;
  EXPECT_EQ(Count(log, "Request [QuitFlagReq] from [" + peer + "] refused"), 20u) << log;
  // The gate's 10 refusals left out.
  const std::string counted = " more lines caused by [" + peer + "] were not written";
  EXPECT_EQ(Count(log, std::to_string(kRounds - 20) + counted), 1u) << log;
  EXPECT_EQ(Count(log, counted), 1u) << log;
  EXPECT_EQ(FakeMH::Records(mhRoot, "session").size(), 10u);
}

// client2 (listed, not vouched for) sends 300 requests of each kind whose
// line was once written for every request: the Internet Gateway's file list
// and download, a download request without an opcode, a first install of a
// Windows client (refused after the Mainhost is asked), and an answered
// request on a session it resets before the answer can go. Each line is
// written at most 20 times, and each kind's rest is counted in one line.
TEST_F(EntryLinesTest, LinesOfRequestsAPeerRepeatsAreLimited) {
  const size_t kTries = 300;
  const size_t kLimit = kwlog::kPeerLinesPerMinute;
  const std::string peer = kit->Mangled("client2");
  const auto started = std::chrono::steady_clock::now();
  {
    std::unique_ptr<CKwNetwork> session = Open("client2");
    ASSERT_TRUE(session);
    for (size_t i = 0; i < kTries; ++i) {
      UpdatePatches::GetFTPFileListReq list;
      ASSERT_TRUE(Ask(*session, list));
      UpdatePatches::DownloadFileReq download;
      ASSERT_TRUE(Ask(*session, download));
    }
    // Neither is answered: sent in a row, then a request that is answered
    // once they are all served.
    for (size_t i = 0; i < kTries; ++i) {
      std::unique_ptr<CNMessageBase> withoutOpcode = Download(-1)();
      ASSERT_FALSE(session->SendXMLMessage(withoutOpcode.get(), 0, -1).IsError());
      UpdatePatches::SeedWinClientReq seed;
      ASSERT_FALSE(session->SendXMLMessage(&seed, 0, -1).IsError());
    }
    UpdatePatches::ConnectFTPSiteReq last;
    ASSERT_TRUE(Ask(*session, last, 600));
    session->Disconnect(30);
  }
  // The Mainhost was asked about client2 until it had refused 10 times.
  const std::vector<kwtest::FakeMHRecord> asked = FakeMH::Records(mhRoot, "xml");
  size_t verifications = 0;
  for (const auto& r : asked)
    if (!r.fields.empty() && r.fields[0] == "0x17bab1ba") ++verifications;
  const size_t mainhostSessions = FakeMH::Records(mhRoot, "session").size();
  EXPECT_EQ(verifications, 10u);
  EXPECT_EQ(mainhostSessions, 10u);

  // The request goes whole, then the connection is reset: the answer finds
  // it gone.
  std::string text;
  UpdatePatches::ConnectFTPSiteReq request;
  ASSERT_FALSE(kwxml::Encode(request, text).IsError());
  uint8_t header[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(header, kwnet::FK_XML, 0, 0, 0, static_cast<uint32_t>(text.size()));
  const std::string frame = std::string(reinterpret_cast<char*>(header), sizeof header) + text;
  for (size_t i = 0; i < kTries; ++i) {
    int fd = RawAttach("client2");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(fd);
  }
  const std::string replyFailed =
      "Failed in sending response message for [ConnectFTPSite] request with error";
  WaitForClientLog(replyFailed, kLimit, 5000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int status = -1;
  ASSERT_TRUE(kit->Stop("client1", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = ClientLog();
  // The file list and the download write the same line: 20 each.
  EXPECT_EQ(Count(log, kGatewayText), 2 * kLimit) << log;
  EXPECT_EQ(Count(log, "OpCode is not set for Akamai Download request"), kLimit) << log;
  EXPECT_EQ(Count(log, "Remote peer is not trusted, ignoring the request."), kLimit) << log;
  EXPECT_EQ(Count(log, replyFailed), kLimit) << log;
  const std::string counted = " more lines caused by [" + peer + "] were not written";
  // The rest of each kind in one line: the four kinds whose every request
  // wrote a line, and the failed answers (as many as the resets that came
  // before the answer).
  const std::string rest = std::to_string(kTries - kLimit) + counted;
  EXPECT_EQ(Count(log, "[InstallWinSeed] " + rest), 1u) << log;
  EXPECT_GE(Count(log, "[LocalAUJobReqHandler] " + rest), 3u) << log;
  EXPECT_LE(Count(log, "[LocalAUJobReqHandler] " + rest), 4u) << log;
  // Every kind of line the flood caused (these five, the arrivals and the
  // Mainhost's refusals) is counted in one line.
  EXPECT_LE(Count(log, counted), 7u) << log;
  std::printf("%.1f s; %zu refused first installs asked the Mainhost %zu times on %zu sessions\n",
              seconds, kTries, verifications, mainhostSessions);
}

TEST_F(EntryTest, RequestsWithoutAnAnswerLeaveTheSessionServing) {
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<CNMessageBase>()>>>
      silent = {
          {"GenericResponse", Plain<UpdatePatches::GenericResponse>()},
          {"SessionFamily", Plain<CNSession::DisconnectNotify>()},
          {"WinApplianceUpdates", Plain<UpdatePatches::GetWinApplianceUpdatesRequired>()},
          {"AkamaiOpcodeUnset", Download(-1)},
          {"AkamaiOpcode7", Download(7)},
          {"ShareSoftwareCache", Plain<UpdatePatches::ShareSoftwareCacheReq>()},
          // A transfer-progress question that names no job is ignored.
          {"RCTransferInfo", Plain<UpdatePatches::RCTransferInfoReq>()},
          // Gates only: nothing to start on this platform, nothing to answer.
          {"RebootIfNeeded", Plain<UpdatePatches::RebootClientIfNeededReq>()},
          {"SeedWin", Plain<UpdatePatches::SeedWinClientReq>()},
      };
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  for (const auto& c : silent) {
    SCOPED_TRACE(c.first);
    std::unique_ptr<CNMessageBase> request = c.second();
    std::unique_ptr<CNMessageBase> answer = Ask(*session, *request, 5);
    EXPECT_FALSE(answer) << answer->getTagName();
    ASSERT_TRUE(session->IsConnectionGood());
  }
  UpdatePatches::ConnectFTPSiteReq next;
  std::unique_ptr<CNMessageBase> answer = Ask(*session, next);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_TRUE(WaitForClientLog("OpCode is not set for Akamai Download request "));
  EXPECT_TRUE(WaitForClientLog("Received a request to get appliance updates required"));
  EXPECT_TRUE(WaitForClientLog("Received Request to ShareSoftwareCache"));
  session->Disconnect(30);
}

TEST_F(EntryTest, DisconnectAfterTheUninstallerRequestIsAnswered) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  UpdatePatches::LaunchUninstallerReq request;
  // The Mainhost passes the uninstaller's gate, which has nothing to start
  // here and answers nothing; the dispatcher then answers the disconnect.
  ASSERT_FALSE(session->SendXMLMessage(&request, 0, -1).IsError());
  EXPECT_FALSE(session->Disconnect(30).IsError());
  EXPECT_TRUE(WaitForClientLog("Sending reply disconnect"));
  EXPECT_EQ(Count(ClientLog(), "Remote peer is not trusted"), 0u);
}

// The first install of a Windows client may come from any peer as far as the
// dispatcher is concerned: its own gate asks whether the peer is trusted.
TEST_F(EntryTest, WindowsSeedGateRefusesAPeerTheMainhostDoesNotVouchFor) {
  const std::string refused = "Remote peer is not trusted, ignoring the request.";
  for (const char* peer : {"mh", "client2"}) {
    SCOPED_TRACE(peer);
    std::unique_ptr<CKwNetwork> session = Open(peer, 61);
    ASSERT_TRUE(session);
    UpdatePatches::SeedWinClientReq request;
    EXPECT_FALSE(Ask(*session, request, 5));
    // The session goes on serving.
    UpdatePatches::ConnectFTPSiteReq next;
    EXPECT_TRUE(Ask(*session, next));
    session->Disconnect(30);
  }
  EXPECT_TRUE(WaitForClientLog(refused));
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, refused), 1u) << log;
  // The refusal is the gate's, after the Mainhost was asked about client2.
  EXPECT_LT(log.find("Received Request to SeedWinClient"), log.find(refused));
}

TEST_F(EntryTest, RegistryTaskIsRefusedWithAnAbort) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  EVGui::RegistryTaskResp task;
  std::unique_ptr<CNMessageBase> answer = Ask(*session, task);
  // The abort frame is sent before the host closes its end: it arrives as
  // the session-family abort message, never as a plain end of the session.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getTagID(), CNSession::PAbortRequest::kTag) << answer->getTagName();
  // The abort frame can be read before the host has closed its end: wait
  // (real time, bounded) for the close to arrive.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (session->IsConnectionGood() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(session->IsConnectionGood());
}

// ---------------------------------------------------------------------------
// Origin gates of the requests that act on this machine

std::unique_ptr<CNMessageBase> RegistryFetch(
    const std::vector<std::pair<std::string, std::string>>& keys) {
  std::unique_ptr<App::RegistryKeyFetchReq> request(new App::RegistryKeyFetchReq());
  App::RegistryKeyInfoList* list = request->makeKeyList();
  list->makeKeys();
  for (const auto& k : keys) {
    App::RegistryKeyInfo info;
    info.setKeyPath(k.first);
    info.setValueName(k.second);
    list->addKeys(info);
  }
  return std::unique_ptr<CNMessageBase>(request.release());
}

std::unique_ptr<CNMessageBase> RemoveUpdatesRequest(int64_t jobId, bool pointInTime,
                                                    bool withRetract, int64_t retract = 0) {
  std::unique_ptr<UpdatePatches::RemoveUpdatesJobReq> request(
      new UpdatePatches::RemoveUpdatesJobReq());
  request->setJobId(jobId);
  TMMsg::UpdateOptions* options = request->makeUpdateOptions();
  options->makeJobType()->setRemoveUpdates(1);
  TMMsg::RemoveUpdatesOptions* removal = options->makeRemoveUpdatesOptions();
  removal->setPointInTime(pointInTime ? 1 : 0);
  removal->setRemoveBinary(1);
  removal->setRemoveDB(0);
  options->setRebootRequired(1);
  if (withRetract) request->setRetractToTime(retract);
  return std::unique_ptr<CNMessageBase>(request.release());
}

// Who may send each request, as the dispatcher's table must say it: every
// row of the table has at least one line here (a request whose gate depends
// on its opcode has one line per opcode). A refused request is answered in
// refusalTag with refusalCode in codeField and the refusal text in textField.
struct GateCase {
  const char* name;  // the name the refusal is logged under
  std::function<std::unique_ptr<CNMessageBase>()> request;
  KwSender sender;
  uint32_t refusalTag = UpdatePatches::GenericResponse::kTag;
  uint32_t codeField = kFieldErrorCode;
  int64_t refusalCode = 1;
  uint32_t textField = kFieldErrorMessage;
};

std::function<std::unique_ptr<CNMessageBase>()> RemoteOperation(int64_t kind) {
  return [kind] {
    std::unique_ptr<UpdatePatches::PerformOperationOnRemoteClient> m(
        new UpdatePatches::PerformOperationOnRemoteClient());
    m->setKind(kind);
    return std::unique_ptr<CNMessageBase>(m.release());
  };
}

template <class T>
GateCase Ungated(const char* name) {
  return GateCase{name, Plain<T>(), KwSender::kAnyone};
}

std::vector<GateCase> GateCases() {
  using namespace UpdatePatches;
  const KwSender trusted = KwSender::kMainhostOrTrusted;
  const KwSender mainhost = KwSender::kMainhostOnly;
  return {
      {"QuitFlagReq",
       [] {
         std::unique_ptr<QuitFlagReq> m(new QuitFlagReq());
         m->setJobId(12);
         return std::unique_ptr<CNMessageBase>(m.release());
       },
       trusted},
      {"RemoveUpdates", [] { return RemoveUpdatesRequest(12, false, false); }, mainhost,
       RemoveUpdatesJobRsp::kTag, RemoveUpdatesJobRsp::kFieldStatus, 4,
       RemoveUpdatesJobRsp::kFieldMessage},
      {"registry-key fetch",
       [] {
         return RegistryFetch({{"Base", "sClientName"}});
       },
       trusted},
      {"RenameSPDir", Plain<RenameSPDirReq>(), trusted},
      {"UpdatesOpReq", Plain<UpdatesOpReq>(), trusted},
      {"UpdatesOpReq", UpdatesOperation(1), trusted},
      {"UpdatesOpReq", UpdatesOperation(2), mainhost},
      // A push (kind 0, also when unset) and a self-patching order (kind 4)
      // come from the Mainhost only; the launch after a push (kind 1) may
      // come from a source the Mainhost vouches for.
      {"PerformOperationOnRemoteClient", Plain<PerformOperationOnRemoteClient>(), mainhost},
      {"PerformOperationOnRemoteClient", RemoteOperation(0), mainhost},
      {"PerformOperationOnRemoteClient", RemoteOperation(4), mainhost},
      {"PerformOperationOnRemoteClient", RemoteOperation(1), trusted},
      {"SelfPatching", Plain<SelfPatchingReq>(), trusted},
      {"PerformRegKeyOperation", Plain<PerformRegKeyOperation>(), trusted},
      {"InstallAdditionalPackage", Plain<InstallAdditionalPackage>(), mainhost},
      {"InstallAdditionalPackage",
       [] {
         std::unique_ptr<InstallAdditionalPackage> m(new InstallAdditionalPackage());
         m->setKind(1);
         return std::unique_ptr<CNMessageBase>(m.release());
       },
       trusted},
      {"AkamaiDownloadReq", Download(1), trusted},
      {"AkamaiDownloadReq", Download(4), mainhost},
      {"KWApplianceUnixRepoDataPath", Plain<KWApplianceUnixRepoDataPath>(), trusted},
      {"ComputeKWApplianceUnixOSPatches", Plain<ComputeKWApplianceUnixOSPatches>(), mainhost,
       ComputeKWApplianceUnixOSPatches::kTag},
      {"RebootClientIfNeeded", Plain<RebootClientIfNeededReq>(), mainhost},
      {"OSInfo", Plain<OSInfoReq>(), mainhost, OSInfoResp::kTag, OSInfoResp::kFieldErrorCode, 1,
       OSInfoResp::kFieldErrorMessage},
      {"LaunchUninstaller", Plain<LaunchUninstallerReq>(), mainhost},
      {"SWCacheOperation", Plain<SWCacheOperationReq>(), mainhost, SWAgentCacheOpResp::kTag,
       SWAgentCacheOpResp::kFieldResult, 2, SWAgentCacheOpResp::kFieldErrorText},
      {"CheckPackagesSupport", Plain<CheckPackagesSupportOnRemoteClient>(), trusted,
       CheckPackagesSupportOnRemoteClient::kTag, CheckPackagesSupportOnRemoteClient::kFieldExitCode,
       1, CheckPackagesSupportOnRemoteClient::kFieldErrorMessage},
      {"status query", Download(2), KwSender::kAnyone},
      {"status list", Download(3), KwSender::kAnyone},
      {"no opcode", Download(-1), KwSender::kAnyone},
      Ungated<CNSession::Disconnect>("Disconnect"),
      Ungated<CNSession::PAbortRequest>("Abort"),
      Ungated<CNSession::DisconnectNotify>("DisconnectNotify"),
      Ungated<GenericResponse>("GenericResponse"),
      Ungated<EVGui::RegistryTaskResp>("RegistryTask"),
      Ungated<SeedWinClientReq>("SeedWin"),
      {"SeedUnixClient", Plain<SeedUnixClientReq>(), mainhost},
      Ungated<ShareSoftwareCacheReq>("ShareSoftwareCache"),
      {"CacheOpReq", CacheOperation(5), trusted},
      {"CacheOpReq", CacheOperation(7), trusted},
      {"CacheOpReq", CacheOperation(9), trusted},
      {"CacheOpReq", CacheOperation(10), trusted},
      {"CacheOpReq", CacheOperation(0), trusted},
      {"CacheOpReq", CacheOperation(6), mainhost},
      {"CacheOpReq", CacheOperation(8), mainhost},
      {"CacheOpReq", CacheOperation(11), mainhost},
      {"CacheOpReq", CacheOperation(12), mainhost},
      {"RCTransferInfoReq", Plain<RCTransferInfoReq>(), mainhost},
      Ungated<GetWinApplianceUpdatesRequired>("WinApplianceUpdates"),
      Ungated<GetFTPFileListReq>("GetFTPFileList"),
      Ungated<ConnectFTPSiteReq>("ConnectFTPSite"),
      Ungated<DownloadFileReq>("DownloadFile"),
      Ungated<ClearXMLCache>("ClearXMLCache"),
      Ungated<App::AppCommunicationMessageReq>("AppCommunication"),
  };
}

// Lines of the log that hold every one of the texts.
size_t CountLines(const std::string& log, const std::vector<std::string>& texts) {
  size_t count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    if (all) ++count;
    start = end + 1;
  }
  return count;
}

TEST(RequestTable, EveryRowSaysWhoMaySendIt) {
  kwtest::TempHostRoot root;
  std::set<uint32_t> covered;
  for (const GateCase& c : GateCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CNMessageBase> request = c.request();
    covered.insert(request->getTagID());
    EXPECT_EQ(KwXmlRequestSender(*request), c.sender);
  }
  for (uint32_t tag : KwXmlRequestTags())
    EXPECT_TRUE(covered.count(tag)) << "row without a gate case: " << std::hex << tag;
}

// Walks the table: each request that a peer may not send is refused by the
// gate (its refusal line, the refusal in the class its requester waits for)
// and its handler never runs. The requests of the Mainhost alone are refused
// also to a peer that the Mainhost vouches for.
TEST_F(EntryTest, EveryGatedRowRefusesAPeerThatMayNotSendIt) {
  const char* notTrusted = "the peer is neither the Mainhost nor a trusted source";
  const char* notMainhost = "the peer is not the Mainhost";
  size_t refused[2] = {0, 0};
  for (bool vouched : {false, true}) {
    if (vouched) VouchForClient2();
    for (const GateCase& c : GateCases()) {
      if (c.sender == KwSender::kAnyone) continue;
      if (vouched && c.sender != KwSender::kMainhostOnly) continue;
      SCOPED_TRACE(std::string(c.name) + (vouched ? " (vouched)" : ""));
      const char* reason = c.sender == KwSender::kMainhostOnly ? notMainhost : notTrusted;
      std::string before = ClientLog();
      std::unique_ptr<CKwNetwork> session = Open("client2");
      ASSERT_TRUE(session);
      std::unique_ptr<CNMessageBase> request = c.request();
      std::unique_ptr<CNMessageBase> answer = Ask(*session, *request);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->getTagID(), c.refusalTag) << answer->getTagName();
      EXPECT_EQ(answer->getint64(c.codeField), c.refusalCode);
      EXPECT_EQ(answer->getstring(c.textField), std::string("Request refused: ") + reason);
      // The refusal was the request's only answer: the next request on the
      // session gets its own (a handler run after the gate would have
      // answered first).
      UpdatePatches::GetFTPFileListReq next;
      std::unique_ptr<CNMessageBase> nextAnswer = Ask(*session, next);
      ASSERT_TRUE(nextAnswer);
      EXPECT_EQ(nextAnswer->getTagID(), UpdatePatches::FTPFileListResp::kTag)
          << nextAnswer->getTagName();
      session->Disconnect(30);
      ++refused[c.sender == KwSender::kMainhostOnly ? 1 : 0];
      std::string name = std::string("Request [") + c.name + "] from [";
      EXPECT_TRUE(WaitForClientLog(name, CountLines(before, {name}) + 1));
      EXPECT_EQ(CountLines(ClientLog(), {name, std::string("] refused: ") + reason}),
                CountLines(before, {name, std::string("] refused: ") + reason}) + 1);
    }
  }
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, notTrusted), refused[0]) << log;
  EXPECT_EQ(Count(log, notMainhost), refused[1]) << log;
  // Nothing of the refused requests reached its handler: no handler of an
  // area missing here answered, no remove-updates options were read, no
  // quit flag was set, the uninstaller request waited for nothing more.
  EXPECT_EQ(Count(log, "is not available on this host"), 0u) << log;
  EXPECT_EQ(Count(log, "Failed to get RemoveUpdates job options"), 0u);
  EXPECT_EQ(Count(log, "Quit Flag set"), 0u);
  EXPECT_EQ(Count(log, "Sending reply disconnect"), 0u);
  EXPECT_EQ(Count(log, "receiveObject failed"), 0u);
  std::unique_ptr<CKwNetwork> probe = Open("mh", 0, kProbeLibraryKey, kProbeEntryKey);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(ProbeQuit(*probe, 12));
  probe->Disconnect(30);
}

TEST_F(EntryTest, StateChangingRequestsOfAPeerTheMainhostVouchesForReachTheirHandler) {
  VouchForClient2();
  std::unique_ptr<CKwNetwork> session = Open("client2");
  ASSERT_TRUE(session);
  UpdatePatches::RenameSPDirReq rename;
  std::unique_ptr<CNMessageBase> answer = Ask(*session, rename);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
  EXPECT_NE(
      answer->getstring(kFieldErrorMessage).find("Client update cache directory path is empty"),
      std::string::npos);

  UpdatePatches::QuitFlagReq quit;
  quit.setJobId(99);
  answer = Ask(*session, quit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(kFieldErrorCode), 0);
  session->Disconnect(30);

  std::unique_ptr<CKwNetwork> probe = Open("mh", 0, kProbeLibraryKey, kProbeEntryKey);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(ProbeQuit(*probe, 99));
  probe->Disconnect(30);
}

TEST_F(EntryTest, RegistryKeyFetchOfTheMainhostGetsTheValues) {
  ASSERT_TRUE(kit->SetString("client1", "UpdateFlags", "sOSCInstallPackages", "1002,1101,"));
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  std::unique_ptr<CNMessageBase> request = RegistryFetch({{"UpdateFlags", "sOSCInstallPackages"},
                                                          {"UpdateFlags", "sNoSuchValue"},
                                                          {"../../etc", "x"}});
  std::unique_ptr<CNMessageBase> answer = Ask(*session, *request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), App::RegistryKeyFetchReq::kTag);
  App::RegistryKeyFetchReq typed(*answer);
  ASSERT_TRUE(typed.getKeyList());
  ASSERT_TRUE(typed.getKeyList()->getKeys());
  ASSERT_EQ(typed.getKeyList()->getKeys()->size(), 3u);
  App::RegistryKeyInfo* found = typed.getKeyList()->getKeysAt(0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getFound(), 1);
  EXPECT_EQ(found->getValue(), "1002,1101,");
  for (size_t i : {1u, 2u}) {
    App::RegistryKeyInfo* missing = typed.getKeyList()->getKeysAt(i);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->getFound(), 0);
    EXPECT_FALSE(missing->isSetValue());
  }
  session->Disconnect(30);
}

// ---------------------------------------------------------------------------
// Remove updates

TEST_F(EntryTest, RemoveUpdatesAnswersWithTheReasonAndWritesNoAnswerFileFromUnreadOptions) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  const std::string updates = clientRoot + "/install/Updates";
  const std::string answerFile = updates + "/RemoveUpdates.answer";

  // Point-in-time removal without the time: the options fail, no answer file is attempted.
  std::unique_ptr<CNMessageBase> request = RemoveUpdatesRequest(21, true, false);
  std::unique_ptr<CNMessageBase> answer = Ask(*session, *request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), UpdatePatches::RemoveUpdatesJobRsp::kTag);
  EXPECT_EQ(answer->getint64(0xe35fb1), 5);
  EXPECT_EQ(answer->getstring(0x111eb2), "RetractToTime is not set for PIT removal operation");
  EXPECT_TRUE(WaitForClientLog("Failed to get RemoveUpdates job options"));
  EXPECT_FALSE(Exists(answerFile));

  // Good options, no "Updates" folder: status 4 with the writer's reason.
  request = RemoveUpdatesRequest(22, true, true, 1700000000);
  answer = Ask(*session, *request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(0xe35fb1), 4);
  EXPECT_EQ(answer->getstring(0x111eb2),
            "Directory [" + updates +
                "/] is either missing or you do not have write permissions on this directory");
  EXPECT_TRUE(WaitForClientLog("Failed to create answer file for RemoveUpdates job"));

  // With the folder: status 0, the answer file, then the program (missing
  // here) is started.
  ASSERT_TRUE(kwtest::MakeFolders(updates));
  answer = Ask(*session, *request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(0xe35fb1), 0);
  EXPECT_EQ(answer->getstring(0x111eb2), "Trying to launch RemoveUpdates");
  EXPECT_NE(kwtest::ReadTextFile(answerFile).find("RETRACTTILLTIME:1700000000\n"),
            std::string::npos);
  EXPECT_TRUE(WaitForClientLog("Failed to launch RemoveUpdates"));
  session->Disconnect(30);
}

TEST(RemoveUpdatesOptions, ReadsTheOptionsWholeOrGivesTheReason) {
  kwtest::TempHostRoot root;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CNMessageBase>()> request;
    bool ok;
    const char* error;
  };
  const int64_t bigJob = 0x100000007LL;
  const int64_t bigTime = 0x1234567890LL;
  const std::vector<Case> cases = {
      {"wrong class", Plain<UpdatePatches::QuitFlagReq>(), false, "Unknown message type"},
      {"no options", Plain<UpdatePatches::RemoveUpdatesJobReq>(), false,
       "Update options not set for the job"},
      {"not a removal job",
       [] {
         std::unique_ptr<CNMessageBase> m = RemoveUpdatesRequest(3, false, false);
         m->getObjectAccessor(0xea329e)->getObjectAccessor(0x581ee8)->setint64(0xb19746, 0);
         return m;
       },
       false, "Job type is not remove updates"},
      {"PIT without time", [] { return RemoveUpdatesRequest(3, true, false); }, false,
       "RetractToTime is not set for PIT removal operation"},
      {"PIT", [=] { return RemoveUpdatesRequest(bigJob, true, true, bigTime); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AUJobConfigParams_t params;
    std::string error;
    std::unique_ptr<CNMessageBase> request = c.request();
    EXPECT_EQ(getRemoveUpdatesJobOptions(request.get(), params, error), c.ok);
    EXPECT_EQ(error, c.error);
  }

  AUJobConfigParams_t params;
  std::string error;
  EXPECT_FALSE(getRemoveUpdatesJobOptions(nullptr, params, error));
  EXPECT_EQ(error, "Unknown message type");

  std::unique_ptr<CNMessageBase> request = RemoveUpdatesRequest(bigJob, true, true, bigTime);
  ASSERT_TRUE(getRemoveUpdatesJobOptions(request.get(), params, error));
  // Job id and retract time are kept whole.
  EXPECT_EQ(params.jobId, static_cast<uint64_t>(bigJob));
  EXPECT_EQ(params.retractTillTime, static_cast<uint64_t>(bigTime));
  EXPECT_EQ(params.opType, 1);
  EXPECT_TRUE(params.removeBinary);
  EXPECT_FALSE(params.removeDB);
  EXPECT_TRUE(params.rebootRequired);
  EXPECT_FALSE(params.delayedReboot);
}

// ---------------------------------------------------------------------------
// The request dump

TEST_F(EntryTest, RequestDumpNeverShowsAPassword) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  std::unique_ptr<CNMessageBase> request = RemoveUpdatesRequest(31, false, false);
  CNMessageBase* options = request->getObjectAccessor(0xea329e);
  TMMsg::DownloadOptions download;
  KwSecurity::Credentials credentials;
  credentials.setUserName("cacheuser");
  credentials.setPassword("Pa55-Secret-77");
  download.setDownloadClientAuth(credentials);
  ASSERT_TRUE(options->setobject(0x4fa4e3, download));
  std::unique_ptr<CNMessageBase> answer = Ask(*session, *request);
  ASSERT_TRUE(answer);
  session->Disconnect(30);
  ASSERT_TRUE(WaitForClientLog("XML request received is: ["));
  std::string log = ClientLog();
  EXPECT_NE(log.find("cacheuser"), std::string::npos);
  EXPECT_EQ(log.find("Pa55-Secret-77"), std::string::npos);
}

TEST(EntryWithoutSession, RefusesANullSession) {
  kwtest::TempHostRoot root;
  EXPECT_FALSE(LocalAUJobReqHandler(nullptr, 5));
  EXPECT_FALSE(LocalSPDataReqHandler(nullptr, 5));
}

// ---------------------------------------------------------------------------
// On the Mainhost only the Mainhost itself is served

TEST(EntryOnMainhost, RequestsOfOtherPeersAreDroppedWithoutAnAnswer) {
  double oldScale = kwclock::Scale();
  kwclock::SetScale(0.1);
  {
    HostKit kit({{"mh", true}, {"client2"}});
    ASSERT_TRUE(kit.ServeLibrary("mh", kClientLibraryKey, HostKit::UpdateLibraryPath(),
                                 kClientEntryKey, "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit.SetNumber("mh", "EventManager", "nDebugLevel", 10));
    std::string error;
    ASSERT_TRUE(kit.Start("mh", &error)) << error;

    auto open = [&](const std::string& as) {
      kit.Use(as);
      std::unique_ptr<CKwNetwork> s(new CKwNetwork());
      kwsExecuteRemoteDllType keys = Keys(kClientLibraryKey, kClientEntryKey);
      bool timedOut = false;
      CTqError e = s->Attach_RemoteDLL(kit.Mangled("mh").c_str(), &keys, nullptr, 300, timedOut);
      EXPECT_FALSE(e.IsError()) << e.AsString();
      return s;
    };
    auto ask = [](CKwNetwork& s, CNMessageBase& m, int timeoutSec) {
      EXPECT_FALSE(s.SendXMLMessage(&m, 0, -1).IsError());
      unsigned long long id = 0;
      std::unique_ptr<CNMessageBase> reply;
      bool timedOut = false;
      s.ReceiveXMLMessage(id, reply, nullptr, 0, timeoutSec, timedOut);
      return reply;
    };

    std::unique_ptr<CKwNetwork> foreign = open("client2");
    UpdatePatches::ConnectFTPSiteReq request;
    EXPECT_FALSE(ask(*foreign, request, 5));
    foreign->Disconnect(30);

    std::unique_ptr<CKwNetwork> own = open("mh");
    std::unique_ptr<CNMessageBase> answer = ask(*own, request, 300);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(kFieldErrorCode), 1);
    EXPECT_EQ(answer->getstring(kFieldErrorMessage), kGatewayText);
    own->Disconnect(30);

    std::string log = kwtest::ReadTextFile(kit.Root("mh") + "/log/AutoInstall.log");
    EXPECT_EQ(Count(log, "Local client name is different from remote client name for MH"), 1u)
        << log;
    int status = -1;
    EXPECT_TRUE(kit.Stop("mh", &status));
  }
  kwclock::SetScale(oldScale);
}

}  // namespace
