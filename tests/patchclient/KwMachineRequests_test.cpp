// The OS-information request (the detect tool that the Mainhost placed in
// the install home's "temp" folder, run for the Mainhost only and only when
// no other account could have written it), the installed detect tool, and
// the cache-clearing request. The tool is a small shell program that records
// its arguments in the host root and prints a binary-set name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "EntryTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Count;
using clienttest::Exists;

const char kOutput[] = "BUILD=7\nPACKPLAT_ID=linux-x8664\n";

// Writes the detect tool (mode 0755) at path; it records its arguments, one
// per line with $0 first, in argvFile and prints kOutput.
void PlaceDetect(const std::string& path, const std::string& argvFile) {
  ASSERT_TRUE(kwtest::WriteTextFile(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" +
                                              argvFile + "\"\nprintf '" + kOutput + "'\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

std::string Registry(const char* section, const char* name) {
  KWPlatformInfo platform;
  std::string value;
  platform.getString(section, name, &value);
  return value;
}

class OSInfoRequest : public entrytest::PatchHostsTest {
 protected:
  std::string Temp() const { return clientRoot + "/install/temp"; }
  std::string Detect() const { return Temp() + "/detect"; }
  std::string ArgvFile() const { return clientRoot + "/detect.argv"; }

  void Place() {
    ::unlink(ArgvFile().c_str());
    PlaceDetect(Detect(), ArgvFile());
    ASSERT_TRUE(kwtest::WriteTextFile(Temp() + "/support", "x"));
  }

  std::unique_ptr<UpdatePatches::OSInfoResp> AskFrom(const std::string& host) {
    std::unique_ptr<CKwNetwork> session = Open(host);
    if (!session) return nullptr;
    UpdatePatches::OSInfoReq request;
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    session->Disconnect(30);
    if (!answer || answer->getTagID() != UpdatePatches::OSInfoResp::kTag) {
      ADD_FAILURE() << "no OSInfoResp: " << (answer ? answer->getTagName() : "none");
      return nullptr;
    }
    return std::unique_ptr<UpdatePatches::OSInfoResp>(new UpdatePatches::OSInfoResp(*answer));
  }
};

TEST_F(OSInfoRequest, TheMainhostGetsTheNameAndANewNameIsRecorded) {
  Place();
  std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0);
  // The answer has the output after the marker as it is; the registry
  // has it without the final line feed.
  EXPECT_EQ(reply->getBinarySetName(), "linux-x8664\n");
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), Detect() + "\n-pfinfo\n");
  EXPECT_FALSE(Exists(Temp()));
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "linux-x8664");

  // The name already recorded: nothing is written.
  ASSERT_TRUE(kit->SetString("client1", "", "sCompatPlatformID", "linux-x8664"));
  ASSERT_TRUE(kit->SetString("client1", "Base", "sNewBinarySetName", "old"));
  Place();
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0);
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "old");
}

// Each refusal names its own check, and the tool never runs.
TEST_F(OSInfoRequest, ADetectToolNotPlacedByTheMainhostIsNotRun) {
  struct Case {
    const char* name;
    const char* from;
    mode_t mode;
    bool otherOwner;
    bool linked;  // detect is a link to a tool that would pass
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a peer that is not the Mainhost", "client2", 0755, false, false,
       "Request refused: the peer is not the Mainhost"},
      {"writable by its group", "mh", 0775, false, false, "is writable by group or others"},
      {"writable by anyone", "mh", 0757, false, false, "is writable by group or others"},
      {"owned by another user", "mh", 0755, true, false, "is owned by user 65534, not by"},
      {"a link", "mh", 0755, false, true, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      std::cout << "skipped (needs root to give the file away): " << c.name << "\n";
      continue;
    }
    Place();
    ASSERT_EQ(::chmod(Detect().c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(Detect().c_str(), 65534, 65534), 0);
    }
    if (c.linked) {
      const std::string real = clientRoot + "/real-detect";
      PlaceDetect(real, ArgvFile());
      ASSERT_EQ(::unlink(Detect().c_str()), 0);
      ASSERT_EQ(::symlink(real.c_str(), Detect().c_str()), 0);
    }
    std::string before = ClientLog();
    std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom(c.from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getErrorCode(), 1);
    EXPECT_NE(reply->getErrorMessage().find(c.text), std::string::npos) << reply->getErrorMessage();
    EXPECT_FALSE(Exists(ArgvFile()));
    std::string log = ClientLog().substr(before.size());
    EXPECT_EQ(Count(log, "Executing "), 0u) << log;
    EXPECT_FALSE(reply->isSetBinarySetName());
  }
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
}

TEST_F(OSInfoRequest, MissingToolsAndFailingRunsAreAnsweredAsFailures) {
  // No tool, then no support file.
  std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 1);
  EXPECT_EQ(reply->getErrorMessage(), "Detect file " + Detect() + " doesnot exist ");
  Place();
  ASSERT_EQ(::unlink((Temp() + "/support").c_str()), 0);
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorMessage(), "Support file " + Temp() + "/support doesnot exist ");
  EXPECT_FALSE(Exists(ArgvFile()));
  // A run that fails: its standard error is the message.
  Place();
  ASSERT_TRUE(kwtest::WriteTextFile(Detect(), "#!/bin/sh\necho 'no platform' >&2\nexit 4\n"));
  ASSERT_EQ(::chmod(Detect().c_str(), 0755), 0);
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 1);
  EXPECT_EQ(reply->getErrorMessage(), "no platform\n");
  EXPECT_FALSE(Exists(Temp()));
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
}

// Without a request the installed tool runs; a failure is only logged.
TEST(InstalledDetect, RecordsTheNameAndToleratesAMissingTool) {
  kwtest::TempHostRoot root;
  const std::string tool =
      ::geteuid() == 0 ? root.Sub("usr/bin/detect") : root.Sub("install/installer/detect");
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_TRUE(worker.ComputeOSInfo(false));
    EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
  }
  PlaceDetect(tool, root.Sub("detect.argv"));
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_TRUE(worker.ComputeOSInfo(false));
  }
  EXPECT_EQ(kwtest::ReadTextFile(root.Sub("detect.argv")), tool + "\n-pfinfo\n");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "linux-x8664");
}

// ---------------------------------------------------------------------------
// Cache clearing

class ClearXMLCacheRequest : public entrytest::PatchHostsTest {};

TEST_F(ClearXMLCacheRequest, OnlyTheMainhostClearsAndEveryRequesterGetsCodeZero) {
  for (const char* from : {"client2", "mh"}) {
    SCOPED_TRACE(from);
    std::unique_ptr<CKwNetwork> session = Open(from);
    ASSERT_TRUE(session);
    UpdatePatches::ClearXMLCache request;
    request.setClearPackageCache(1);
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getTagID(), UpdatePatches::GenericResponse::kTag);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0);
    session->Disconnect(30);
  }
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Reqeust is not from MH, ignoring it"), 1u) << log;
  EXPECT_EQ(Count(log, "Successfully clear cached Software Cache information."), 1u) << log;
}

}  // namespace
