// The questions a push asks a client before it copies, asked by this
// process (client1, the pushing host) over real sessions:
//  - "rc" runs the update library itself and answers the space check from
//    its own file system;
//  - "frc" is served by the fake Mainhost's entry under the client keys and
//    answers with whatever reply a test sets, so that each status of the
//    space check and each kind of package-support answer can be shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/kwxdr.h"
#include "support/KwHostKit.h"

namespace {

using kwtest::FakeMH;
using UpdatePatches::CheckPackagesSupportOnRemoteClient;

const uint32_t kTagClientVerifyReq = 0x17bab1ba;

class PreCopyChecksTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    StartMainhost({"rc", "frc"});
    ASSERT_TRUE(kit->ServeLibrary("rc", clienttest::kClientLibraryKey,
                                  kwtest::HostKit::UpdateLibraryPath(), clienttest::kClientEntryKey,
                                  "LocalSPDataReqHandler"));
    ASSERT_TRUE(ServeFakeMHAsClient("frc"));
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(kit->Root("rc") + "/cache");
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, kTagClientVerifyReq, verify));
    std::string error;
    ASSERT_TRUE(kit->Start("rc", &error)) << error;
    ASSERT_TRUE(kit->Start("frc", &error)) << error;
    kit->Use("client1");
  }

  std::unique_ptr<CKwPatchesUpdateDBClient> WorkerTo(const std::string& peer, unsigned long jobId,
                                                     int operationType = 0) {
    std::unique_ptr<CKwPatchesUpdateDBClient> worker(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), 4, kit->Mangled(peer).c_str(), 4, nullptr, 0,
        nullptr, jobId, false));
    worker->SetOperationType(operationType);
    return worker;
  }

  bool SetSpaceReply(int status, unsigned long long available) {
    KWSP_UpdateSpaceCheckRsp reply;
    reply.status = status;
    reply.availableSpace = available;
    return FakeMH::SetLegacyReply(kit->Root("frc"), KWSP_UPDATESPACECHECK_REQ,
                                  KWSP_UPDATESPACECHECK_RSP, &reply);
  }

  // The space-check requests frc received, decoded: (folder, required).
  std::vector<std::pair<std::string, unsigned long long>> SpaceQuestions() {
    std::vector<std::pair<std::string, unsigned long long>> out;
    for (const auto& r : FakeMH::Records(kit->Root("frc"), "xdr")) {
      uint32_t id = 0;
      void* record = FakeMH::DecodeLegacy(r, id);
      if (record == nullptr) continue;
      if (id == KWSP_UPDATESPACECHECK_REQ) {
        auto* q = static_cast<KWSP_UpdateSpaceCheckReq*>(record);
        out.push_back({q->destDir ? q->destDir : "", q->requiredSpace});
      }
      kwxdr::Free(id, record);
    }
    return out;
  }

  CheckPackagesSupportOnRemoteClient Question(const std::string& target) {
    CheckPackagesSupportOnRemoteClient q;
    q.setJobId(77);
    UpdatePatches::RemClientInfo source;
    source.setMangledName(kit->Mangled("client1"));
    q.setSourceClient(source);
    UpdatePatches::RemClientInfo client;
    client.setMangledName(kit->Mangled(target));
    q.setTargetClient(client);
    q.setPackageIds({1002, 1101});
    return q;
  }
};

TEST_F(PreCopyChecksTest, ARealClientMeasuresItsFolder) {
  std::string folder = kit->Root("rc") + "/cache";
  auto worker = WorkerTo("rc", 11);
  unsigned long long available = 0;
  EXPECT_TRUE(worker->CheckSpaceBeforeCopy(folder.c_str(), 1, available)) << Log();
  EXPECT_GT(available, 1u);
  // Far more than any disk: not enough, for an install and for an upgrade.
  for (int operation : {0, 1}) {
    auto asker = WorkerTo("rc", 12, operation);
    available = 0;
    EXPECT_FALSE(asker->CheckSpaceBeforeCopy(folder.c_str(), 1ULL << 50, available));
    EXPECT_GT(available, 1u);
    EXPECT_EQ(asker->getSendStatusToMHDB(), operation == 0 ? 0x4400006e : 0x440000ba);
  }
}

TEST_F(PreCopyChecksTest, EachSpaceAnswerHasItsStatus) {
  struct Case {
    int status;
    unsigned long long available;
    bool ok;
    int mhStatus;
  };
  const std::vector<Case> cases = {{0, 9000, true, 0},
                                   {1, 1000, false, 0x4400006e},
                                   {2, 0, false, 0x44000074},
                                   {7, 12, false, 0x44000074}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(SetSpaceReply(c.status, c.available));
    auto worker = WorkerTo("frc", 20);
    unsigned long long available = 424242;
    EXPECT_EQ(worker->CheckSpaceBeforeCopy("/data/KWUpdates", 5000, available), c.ok);
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(worker->getSendStatusToMHDB(), c.mhStatus);
  }
  EXPECT_NE(Log().find("Client needs additional free space of [4000] KB"), std::string::npos);
  EXPECT_NE(Log().find("Fail to determine available space on client"), std::string::npos);
  auto questions = SpaceQuestions();
  ASSERT_EQ(questions.size(), cases.size());
  EXPECT_EQ(questions[0].first, "/data/KWUpdates");
  EXPECT_EQ(questions[0].second, 5000u);

  // A client that cannot be reached: the exchange fails, the figure stays.
  ASSERT_TRUE(kit->Stop("frc"));
  auto worker = WorkerTo("frc", 21);
  unsigned long long available = 424242;
  EXPECT_FALSE(worker->CheckSpaceBeforeCopy("/data", 5000, available));
  EXPECT_EQ(available, 424242u);
  EXPECT_EQ(worker->getSendStatusToMHDB(), 0x440000e0);
}

TEST_F(PreCopyChecksTest, PackageSupportAnswers) {
  // The client processed the request (it supports none of the packages).
  CheckPackagesSupportOnRemoteClient verdict;
  verdict.setErrorCode(0);
  verdict.setSupported(0);
  verdict.setExitCode(3);
  ASSERT_TRUE(
      FakeMH::SetXmlReply(kit->Root("frc"), CheckPackagesSupportOnRemoteClient::kTag, verdict));
  auto worker = WorkerTo("frc", 30);
  worker->SetEntryKeys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
  ASSERT_TRUE(worker->dllConnect());
  CheckPackagesSupportOnRemoteClient question = Question("frc");
  CheckPackagesSupportOnRemoteClient reply;
  EXPECT_TRUE(worker->CheckIfPackagesSupportedOnRemoteClient(&question, &reply)) << Log();
  EXPECT_EQ(reply.getExitCode(), 3);
  EXPECT_EQ(reply.getSupported(), 0);
  // The caller's own session was given up: its next transfer attaches again.
  EXPECT_FALSE(worker->Network()->IsConnected());
  // The request went as given.
  bool seen = false;
  for (const auto& r : FakeMH::Records(kit->Root("frc"), "xml")) {
    std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
    if (!m || m->getTagID() != CheckPackagesSupportOnRemoteClient::kTag) continue;
    CheckPackagesSupportOnRemoteClient sent(*m);
    seen = sent.getJobId() == 77 && sent.getPackageIds() != nullptr &&
           *sent.getPackageIds() == std::vector<int64_t>({1002, 1101});
  }
  EXPECT_TRUE(seen);
  EXPECT_NE(Log().find("Sending request to to check if packages [1002 1101] are supported"),
            std::string::npos);

  // The client reports an error.
  verdict.setErrorCode(5);
  verdict.setErrorMessage("no detect program");
  ASSERT_TRUE(
      FakeMH::SetXmlReply(kit->Root("frc"), CheckPackagesSupportOnRemoteClient::kTag, verdict));
  auto second = WorkerTo("frc", 31);
  EXPECT_FALSE(second->CheckIfPackagesSupportedOnRemoteClient(&question, &reply));
  EXPECT_EQ(reply.getErrorCode(), 5);
  EXPECT_NE(Log().find("Error Code: [5] Error Message: [no detect program]"), std::string::npos);

  // A reply of another class is no answer.
  UpdatePatches::GenericResponse generic;
  generic.setErrorCode(0);
  ASSERT_TRUE(
      FakeMH::SetXmlReply(kit->Root("frc"), CheckPackagesSupportOnRemoteClient::kTag, generic));
  auto third = WorkerTo("frc", 32);
  EXPECT_FALSE(third->CheckIfPackagesSupportedOnRemoteClient(&question, &reply));

  // The client cannot be reached: the exchange's status is the caller's.
  CheckPackagesSupportOnRemoteClient toMainhost = Question("mh");
  auto fourth = WorkerTo("mh", 33);
  EXPECT_FALSE(fourth->CheckIfPackagesSupportedOnRemoteClient(&toMainhost, &reply));
  EXPECT_EQ(fourth->getSendStatusToMHDB(), 0x440000e0);
  EXPECT_EQ(
      std::string(fourth->GetErrorMsg()),
      "Failed to check if packages are suported on remote client [" + kit->Mangled("mh") + "]");
}

}  // namespace
