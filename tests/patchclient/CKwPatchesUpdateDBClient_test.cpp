// The worker object without a peer: the three constructors, the time-outs
// read from the registry, the Mainhost flag, ownership on destruction, the
// accessors, and the masked message text of level-2 dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMessages.h"
#include "support/ChildProcessTest.h"
#include "support/TempHostRoot.h"
#include "support/KwWorkerTestAccess.h"

namespace {

using kwtest::TempHostRoot;

// A name the object keeps: its own copy, with the same text.
void ExpectCopy(const char* copy, const char* original) {
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, original);
}

bool AllZero(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

TEST(WorkerConstruction, DefaultFormHasNoPeerAndTheDocumentedDefaults) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  EXPECT_EQ(KwWorkerTestAccess::Request(worker), nullptr);
  EXPECT_EQ(worker.Network(), nullptr);
  EXPECT_FALSE(worker.ownsSession());
  EXPECT_EQ(worker.JobId(), 0u);
  EXPECT_EQ(worker.RemoteHost(), nullptr);
  EXPECT_EQ(worker.LocalHost(), nullptr);
  EXPECT_EQ(worker.Instance(), nullptr);
  EXPECT_EQ(KwWorkerTestAccess::LocalPlatformType(worker), 0);
  EXPECT_EQ(KwWorkerTestAccess::RemotePlatformType(worker), 0);
  EXPECT_FALSE(worker.CheckUserPermission());
  EXPECT_FALSE(KwWorkerTestAccess::PreInstallMode(worker));
  EXPECT_FALSE(worker.JobQuit());
  EXPECT_FALSE(worker.LocalIsMainhost());
  EXPECT_EQ(worker.CopyStatus(), 0);
  EXPECT_EQ(worker.getSendStatusToMHDB(), 0);
  EXPECT_EQ(worker.OperationType(), 0);
  EXPECT_EQ(worker.FailedSyncKinds(), 0);
  EXPECT_EQ(KwWorkerTestAccess::LastExceptionCode(worker), 0);
  EXPECT_EQ(KwWorkerTestAccess::MessageFamily(worker), 0x3c000000u);
  EXPECT_EQ(worker.SendMsgId(), 0u);
  EXPECT_EQ(KwWorkerTestAccess::ReceiveMsgId(worker), 0u);
  EXPECT_EQ(worker.ReceiveTimeout(), 1200);
  EXPECT_EQ(KwWorkerTestAccess::LongReceiveTimeout(worker), 10800);
  EXPECT_FALSE(KwWorkerTestAccess::LongReceiveWanted(worker));
  EXPECT_FALSE(worker.UseRsync());
  EXPECT_TRUE(KwWorkerTestAccess::MediaAccessFlag(worker));
  EXPECT_TRUE(KwWorkerTestAccess::LibraryKey(worker).empty());
  EXPECT_TRUE(KwWorkerTestAccess::EntryKey(worker).empty());
  EXPECT_EQ(worker.ReceivedMessage(), nullptr);
  // The legacy send area is made by the first legacy exchange.
  EXPECT_EQ(KwWorkerTestAccess::SendArea(worker), nullptr);
  EXPECT_TRUE(AllZero(KwWorkerTestAccess::LastErrorBuffer(worker), KW_TEXT_BUFFER_SIZE));
  EXPECT_TRUE(AllZero(KwWorkerTestAccess::InstallHomeBuffer(worker), KW_TEXT_BUFFER_SIZE));
  EXPECT_STREQ(CKwPatchesUpdateDBClient::kManageFilesProgram, "ManageFilesAsUser");
  // The helper's files carry no folder: they never land at a fixed path in /tmp.
  EXPECT_EQ(std::strchr(CKwPatchesUpdateDBClient::kManageFilesParams, '/'), nullptr);
  EXPECT_EQ(std::strchr(CKwPatchesUpdateDBClient::kManageFilesStatus, '/'), nullptr);
  EXPECT_EQ(worker.GetRolesMgrObject(), KwWorkerTestAccess::RolesMgrStatusData(worker));
  EXPECT_EQ(worker.getSendStatusToMHDB(), 0);
  // The vocabulary tables are filled by every constructor.
  EXPECT_NE(GetOSNameFromId(16), nullptr);
  EXPECT_FALSE(GetRelNameFromId(ReleasesSupported[0].relId).empty());
}

TEST(WorkerConstruction, SessionFormWithoutASessionLearnsNoPeerButChecksTheUser) {
  TempHostRoot root;
  UpdatePatches::GenericResponse request;
  CKwPatchesUpdateDBClient worker(nullptr, 77, &request);
  EXPECT_EQ(KwWorkerTestAccess::Request(worker), &request);
  EXPECT_EQ(worker.Network(), nullptr);
  EXPECT_EQ(worker.JobId(), 77u);
  EXPECT_EQ(worker.RemoteHost(), nullptr);
  EXPECT_EQ(KwWorkerTestAccess::LocalPlatformType(worker), 0);
  EXPECT_EQ(KwWorkerTestAccess::RemotePlatformType(worker), 0);
  EXPECT_TRUE(worker.CheckUserPermission());
  // The request stays the caller's: destroying the worker leaves it alone.
}

TEST(WorkerConstruction, PeerFormCopiesEveryNameItIsGiven) {
  TempHostRoot root;
  std::string local = "here.kwtest*here";
  std::string remote = "there.kwtest*there*1*2";
  std::string instance = "Instance002";
  CKwPatchesUpdateDBClient worker(instance.c_str(), local.c_str(), 4, remote.c_str(), 1, nullptr, 0,
                                  nullptr, 42, true);
  ExpectCopy(worker.LocalHost(), local.c_str());
  ExpectCopy(worker.RemoteHost(), remote.c_str());
  ExpectCopy(worker.Instance(), instance.c_str());
  EXPECT_EQ(KwWorkerTestAccess::LocalPlatformType(worker), 4);
  EXPECT_EQ(KwWorkerTestAccess::RemotePlatformType(worker), 1);
  EXPECT_EQ(worker.JobId(), 42u);
  EXPECT_FALSE(worker.CheckUserPermission());
  EXPECT_TRUE(worker.messageInitialized());
}

TEST(WorkerConstruction, PeerFormWithoutNamesRefusesExchangesInsteadOfCrashing) {
  TempHostRoot root;
  struct Case {
    const char* instance;
    const char* local;
    const char* remote;
  };
  const Case cases[] = {
      {nullptr, "here", "there"},        // no instance: nothing to copy or free
      {nullptr, nullptr, "there"},       // missing local name
      {"Instance001", "here", nullptr},  // missing remote name
      {"", "", ""},                      // empty names are names: kept, not taken for missing
  };
  for (const Case& c : cases) {
    CKwPatchesUpdateDBClient worker(c.instance, c.local, 4, c.remote, 1, nullptr, 0, nullptr, 0,
                                    true);
    EXPECT_EQ(worker.Instance() == nullptr, c.instance == nullptr);
    EXPECT_EQ(worker.LocalHost() == nullptr, c.local == nullptr);
    EXPECT_EQ(worker.RemoteHost() == nullptr, c.remote == nullptr);
    bool complete = c.local != nullptr && c.remote != nullptr;
    EXPECT_EQ(worker.messageInitialized(), complete);
    if (!complete) {
      char text[KW_TEXT_BUFFER_SIZE];
      worker.GetErrorMsg(text);
      EXPECT_STREQ(text, "Null arguments passed");
      // Neither exchange gets further, and neither records a transport failure.
      EXPECT_FALSE(worker.networkOperations());
      UpdatePatches::GenericResponse request;
      EXPECT_FALSE(worker.networkOperationsXML(request, 0, 0));
      EXPECT_EQ(worker.getSendStatusToMHDB(), 0);
    }
  }
}

TEST(WorkerConstruction, ReceiveTimeOutComesFromTheRegistryInMinutes) {
  struct Case {
    bool set;
    unsigned long long minutes;
    int expected;
  };
  const Case cases[] = {{false, 0, 1200}, {true, 30, 1800}, {true, 0, 0}, {true, 1, 60}};
  for (const Case& c : cases) {
    TempHostRoot root;
    if (c.set) {
      ASSERT_TRUE(
          kwregistry::SeedNumber("UpdateFlags", "nDistributeConnectionTimeOutInMin", c.minutes));
    }
    CKwPatchesUpdateDBClient defaultForm;
    CKwPatchesUpdateDBClient sessionForm(nullptr, 0, nullptr);
    CKwPatchesUpdateDBClient peerForm(nullptr, "a", 4, "b", 4, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(defaultForm.ReceiveTimeout(), c.expected) << c.minutes;
    EXPECT_EQ(sessionForm.ReceiveTimeout(), c.expected) << c.minutes;
    EXPECT_EQ(peerForm.ReceiveTimeout(), c.expected) << c.minutes;
    EXPECT_EQ(KwWorkerTestAccess::LongReceiveTimeout(defaultForm), 10800);
  }
}

TEST(WorkerConstruction, EveryFormKnowsWhenThisMachineIsTheMainhost) {
  for (int type : {4, 1 | 4, 2, 1}) {
    TempHostRoot root;
    ASSERT_TRUE(kwregistry::SeedPlatformType(type));
    bool mainhost = (type & 1) != 0;
    CKwPatchesUpdateDBClient defaultForm;
    CKwPatchesUpdateDBClient sessionForm(nullptr, 0, nullptr);
    CKwPatchesUpdateDBClient peerForm(nullptr, "a", 4, "b", 4, nullptr, 0, nullptr, 0, true);
    EXPECT_EQ(defaultForm.LocalIsMainhost(), mainhost) << type;
    EXPECT_EQ(sessionForm.LocalIsMainhost(), mainhost) << type;
    EXPECT_EQ(peerForm.LocalIsMainhost(), mainhost) << type;
  }
}

// Runs in a fresh process, where the release table starts empty.
TEST(WorkerConstruction, DISABLED_ChildPeerFormLeavesTheReleaseTableAloneWhenAsked) {
  if (!kwtest::InChild()) GTEST_SKIP();
  TempHostRoot root;
  {
    CKwPatchesUpdateDBClient worker(nullptr, "a", 4, "b", 4, nullptr, 0, nullptr, 0, false);
    EXPECT_NE(GetOSNameFromId(16), nullptr);
    EXPECT_EQ(ReleasesSupported[0].relId, 0);
    EXPECT_EQ(GetRelIdFromName("11.0.0"), -1);
  }
  CKwPatchesUpdateDBClient filling(nullptr, "a", 4, "b", 4, nullptr, 0, nullptr, 0, true);
  EXPECT_NE(ReleasesSupported[0].relId, 0);
}

TEST(WorkerConstruction, PeerFormFillsTheReleaseTableOnlyWhenAsked) {
  std::string output;
  int status = kwtest::RunTestsInChild(
      "WorkerConstruction.DISABLED_ChildPeerFormLeavesTheReleaseTableAloneWhenAsked", {}, &output);
  EXPECT_EQ(status, 0) << output;
}

TEST(WorkerLifetime, DestructionReleasesTheReceivedMessageButNeverTheLentOnes) {
  TempHostRoot root;
  UpdatePatches::GenericResponse request;
  {
    CKwPatchesUpdateDBClient worker(nullptr, 1, &request);
    KwWorkerTestAccess::PutReceivedMessage(worker,
                                           std::make_unique<UpdatePatches::GenericResponse>());
  }  // the sanitizer's leak check catches a received message left behind
  request.setErrorCode(4);
  EXPECT_EQ(request.getErrorCode(), 4);
}

TEST(WorkerLifetime, FreeingTheReceiveSlotClearsItAndCanBeRepeated) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  KwWorkerTestAccess::PutReceivedMessage(worker,
                                         std::make_unique<UpdatePatches::GenericResponse>());
  EXPECT_TRUE(worker.freeXMLReceiveData());
  EXPECT_EQ(worker.ReceivedMessage(), nullptr);
  EXPECT_TRUE(worker.freeXMLReceiveData());
}

TEST(WorkerAccessors, ErrorTextIsCopiedWholeAndNullBuffersAreIgnored) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker(nullptr, "a", 4, nullptr, 1, nullptr, 0, nullptr, 0, true);
  char text[KW_TEXT_BUFFER_SIZE];
  std::memset(text, 'x', sizeof(text));
  worker.GetErrorMsg(text);
  EXPECT_STREQ(text, "");
  worker.GetErrorMsg(nullptr);

  EXPECT_FALSE(worker.messageInitialized());
  worker.GetErrorMsg(text);
  EXPECT_STREQ(text, "Null arguments passed");
  EXPECT_STREQ(worker.GetErrorMsg(), "Null arguments passed");
  // A later success leaves the text as it was.
  worker.setupSendData();
  worker.GetErrorMsg(text);
  EXPECT_STREQ(text, "Null arguments passed");
}

TEST(WorkerAccessors, ClientNameIsTheSecondPartOfAMangledName) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  const struct {
    const char* mangled;
    const char* client;
  } cases[] = {{"host1.kwtest*client1*12*3", "client1"},
               {"host2*client2", "client2"},
               {"plain", "plain"},
               {"", ""}};
  for (const auto& c : cases) {
    std::string client = "stale";
    worker.GetClientNameFromMangledName(c.mangled, client);
    EXPECT_EQ(client, c.client) << c.mangled;
  }
}

TEST(WorkerAccessors, LegacyBuffersAreLentTheZeroedSendArea) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.setupSendData());
  char* area = KwWorkerTestAccess::SendArea(worker);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(AllZero(area, KW_SEND_DATA_SIZE));
  // The next exchange is lent the same area, zeroed again.
  std::memset(area, 0x5a, KW_SEND_DATA_SIZE);
  EXPECT_TRUE(worker.setupSendData());
  EXPECT_EQ(KwWorkerTestAccess::SendArea(worker), area);
  EXPECT_EQ(worker.SendBuffer().getDataBuffer(), KwWorkerTestAccess::SendArea(worker));
  EXPECT_EQ(worker.SendBuffer().getExternalLength(), static_cast<size_t>(KW_SEND_DATA_SIZE));
  EXPECT_TRUE(AllZero(KwWorkerTestAccess::SendArea(worker), KW_SEND_DATA_SIZE));
  EXPECT_TRUE(worker.setupReceiveData());
}

TEST(MessageLogText, SecretsAreMaskedAtAnyDepthAndTheMessageIsUnchanged) {
  TMMsg::JobOption job;
  TMMsg::JobOptions* options = job.makeOptions();
  ASSERT_NE(options, nullptr);
  TMMsg::PushOptions* push = options->makePushOptions();
  ASSERT_NE(push, nullptr);
  KwSecurity::Credentials* credentials = push->makePushClientAuth();
  ASSERT_NE(credentials, nullptr);
  credentials->setUserName("operator");
  credentials->setPassword("Tr0ub4dor&3");

  std::string text;
  ASSERT_TRUE(KwMessageTextForLog(job, text));
  EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << text;
  EXPECT_NE(text.find("operator"), std::string::npos) << text;
  EXPECT_NE(text.find("*****"), std::string::npos) << text;
  // The message that is sent keeps its password.
  EXPECT_EQ(job.getOptions()->getPushOptions()->getPushClientAuth()->getPassword(), "Tr0ub4dor&3");

  // A text field named as a password is masked too, even in a generic message.
  CNMessageBase generic(CNMessageBase::ByTag(), 0x17abcdef);
  generic.setpstring(0x123456, "hunter2");
  generic.setstring(0x123457, "visible");
  ASSERT_TRUE(KwMessageTextForLog(generic, text));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("visible"), std::string::npos) << text;
}

// A logged download request shows where it downloads from, never the user
// information or the query of its URLs; a self-patching request's client
// setup is masked whole.
TEST(MessageLogText, UrlCredentialsQueriesAndClientSetupsAreMasked) {
  struct Case {
    const char* url;
    const char* shown;
    const char* hidden;
  } cases[] = {
      {"https://user:pa55@dc.example.com/sw/KWMedia?token=abc#top",
       "https://*****@dc.example.com/sw/KWMedia?*****#top", "pa55"},
      {"HTTP://dc.example.com:8080/sw", "HTTP://dc.example.com:8080/sw", nullptr},
      {"http://dc.example.com/cfg?u=https://x@y/z", "http://dc.example.com/cfg?*****", "x@y"},
      {"dc.example.com/plain@path", "dc.example.com/plain@path", nullptr},
  };
  for (const Case& c : cases) {
    UpdatePatches::AkamaiDownloadReq request;
    UpdatePatches::AkamaiDownloadParams params;
    params.setFileDownloadPath(c.url);
    request.setDownloadParams(params);
    std::string text;
    ASSERT_TRUE(KwMessageTextForLog(request, text));
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    if (c.hidden != nullptr) {
      EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
    }
  }

  UpdatePatches::SelfPatchingReq selfPatching;
  UpdatePatches::PerformOperationOnRemoteClient operation;
  KWInstallManager::ClientSetup setup;
  setup.setInstance("Instance001-s3cr3t");
  operation.setClientSetup(setup);
  operation.setJobId(42);
  selfPatching.setOperation(operation);
  std::string text;
  ASSERT_TRUE(KwMessageTextForLog(selfPatching, text));
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("42"), std::string::npos) << text;
}

}  // namespace
