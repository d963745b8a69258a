// UNIX appliance OS patches: the storage node's script run by the worker
// (argument vector, time limit, fresh output, one run at a time) and the two
// requests served by an appliance host to the Mainhost and refused to other
// peers. The script is a small shell program placed where the appliance's
// install home keeps it; it records its arguments in the host root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/XMLEncoder.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

using clienttest::Count;
using clienttest::Exists;

const char kScript[] = "Holdwright/kwcreate_rpmxml.py";
const char kPatchOutput[] = "ws/ddb/upgos/upgrpms.xml";
const char kPlatformOutput[] = "ws/ddb/upgos/download_platform.xml";

UpdatePatches::UnixKWApplianceOSPatches SamplePatches() {
  UpdatePatches::UnixKWApplianceOSPatches patches;
  UpdatePatches::KWApplianceUnixOSInfo os;
  os.setOsName("rhel8");
  UpdatePatches::BinaryV11 file;
  file.setRelativePath("Unix/kernel-4.18.0-513.rpm");
  file.setChecksum("0x1234abcd");
  os.addPatchFiles(file);
  patches.addOsList(os);
  return patches;
}

UpdatePatches::KWApplianceUnixPlatforms SamplePlatforms() {
  UpdatePatches::KWApplianceUnixPlatforms platforms;
  platforms.setstring(0x4a11c0, "rhel8-x86_64");
  return platforms;
}

std::string Xml(const CNMessageBase& message) {
  std::string text;
  EXPECT_EQ(XMLEncoder::serialize(message, text), 0);
  return text;
}

// Writes the script (mode 0755) under home and the outputs it may copy into
// "<root>/fixture". The script records its arguments (one per line, first the
// path of its file, which its $0 names) in "<root>/script.argv" and $0 in
// "<root>/script.started", then runs body.
void PlaceScript(const std::string& root, const std::string& home, const std::string& body) {
  ASSERT_TRUE(kwtest::WriteTextFile(root + "/fixture/patches.xml", Xml(SamplePatches())));
  ASSERT_TRUE(kwtest::WriteTextFile(root + "/fixture/platforms.xml", Xml(SamplePlatforms())));
  const std::string script = home + "/" + kScript;
  ASSERT_TRUE(kwtest::WriteTextFile(
      script, "#!/bin/sh\nprintf '%s' \"$0\" > \"" + root +
                  "/script.started\"\nprintf '%s\\n' \"$(readlink -f \"$0\")\" \"$@\" > \"" + root +
                  "/script.argv\"\n" + body));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
}

const char kWritePatches[] =
    "cp \"$KW_HOST_ROOT/fixture/patches.xml\" \"$KW_HOST_ROOT/ws/ddb/upgos/upgrpms.xml\"\n";
const char kWriteBoth[] =
    "cp \"$KW_HOST_ROOT/fixture/patches.xml\" \"$KW_HOST_ROOT/ws/ddb/upgos/upgrpms.xml\"\n"
    "cp \"$KW_HOST_ROOT/fixture/platforms.xml\" "
    "\"$KW_HOST_ROOT/ws/ddb/upgos/download_platform.xml\"\n";

std::string Log(const kwtest::TempHostRoot& root) {
  return kwtest::ReadTextFile(root.Sub("log/AutoInstall.log"));
}

// ---------------------------------------------------------------------------
// The script run

TEST(UnixApplianceScript, RunsAndDecodesTheOutputOfItsMode) {
  struct Case {
    const char* name;
    bool queryPlatform;
    bool giveObject;
    std::string body;
    bool stale;  // an output of an earlier run is there before the run
    bool want;
    const char* logged;  // a line the run logs
  };
  const std::vector<Case> cases = {
      {"patches", false, true, kWriteBoth, false, true, "Executing "},
      {"platforms", true, true, kWriteBoth, false, true, "Executing "},
      {"no object to fill", false, false, kWritePatches, false, true, "System returned with [0]"},
      {"non-zero exit", false, true, std::string(kWritePatches) + "exit 3\n", false, false,
       "] failed"},
      {"no output, a stale one is not taken", false, true, "exit 0\n", true, false,
       "Error : Output file ["},
      {"platform output stale", true, true, kWritePatches, true, false, "Error : Output file ["},
      {"undecodable output", false, true,
       "echo '<msg tag=\"0x173ce4e0\"><s id=' > \"$KW_HOST_ROOT/ws/ddb/upgos/upgrpms.xml\"\n",
       false, false, "Failed to unserialize XML file ["},
      // A link that stays inside the host root is followed to the output.
      {"output a link inside the host root", false, true,
       "ln -s \"$KW_HOST_ROOT/fixture/patches.xml\" \"$KW_HOST_ROOT/ws/ddb/upgos/upgrpms.xml\"\n",
       false, true, "Executing "},
      // A link leading out of the host root is there, but no output to read.
      {"output a link leading out", false, true,
       "ln -s /dev/null \"$KW_HOST_ROOT/ws/ddb/upgos/upgrpms.xml\"\n", false, false,
       "Unable to load output file ["},
      {"chatty script", false, true,
       std::string("head -c 100000 /dev/zero | tr '\\0' x\n") + kWritePatches, false, true,
       "more bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kwtest::TempHostRoot root;
    PlaceScript(root.Path(), root.Sub("install"), c.body);
    const std::string output = root.Sub(c.queryPlatform ? kPlatformOutput : kPatchOutput);
    if (c.stale) {
      ASSERT_TRUE(kwtest::WriteTextFile(output, Xml(SamplePatches())));
    }

    CKwPatchesUpdateDBClient worker;
    UpdatePatches::UnixKWApplianceOSPatches patches;
    UpdatePatches::KWApplianceUnixPlatforms platforms;
    bool ran = worker.LaunchCmdToGetUnixOSAppliancePacthes(
        c.queryPlatform, c.giveObject && !c.queryPlatform ? &patches : nullptr,
        c.giveObject && c.queryPlatform ? &platforms : nullptr);
    EXPECT_EQ(ran, c.want);
    EXPECT_EQ(Count(Log(root), c.logged), 1u) << Log(root);
    EXPECT_STREQ(worker.GetErrorMsg(), "");  // a run that started writes no error text

    std::string argv = kwtest::ReadTextFile(root.Sub("script.argv"));
    std::string expected = root.Sub("install/") + kScript + "\n";
    if (c.queryPlatform) expected += "--query_platform\n";
    EXPECT_EQ(argv, expected);
    // The script checked ran under its path.
    EXPECT_EQ(kwtest::ReadTextFile(root.Sub("script.started")), root.Sub("install/") + kScript);
    if (c.want && c.giveObject) {
      if (c.queryPlatform)
        EXPECT_EQ(Xml(platforms), Xml(SamplePlatforms()));
      else
        EXPECT_EQ(Xml(patches), Xml(SamplePatches()));
    }
    if (c.stale) {
      EXPECT_FALSE(Exists(output));
    }
  }
}

TEST(UnixApplianceScript, TheInstallHomeIsOneArgumentAndItsBackslashesBecomeSlashes) {
  kwtest::TempHostRoot root;
  KWPlatformInfo platform;

  // Blanks and shell characters in the home reach nobody's shell.
  const std::string odd = root.Sub("in stall;touch pwned");
  PlaceScript(root.Path(), odd, kWritePatches);
  ASSERT_EQ(platform.setString("Base", "dVESPERAHOME", odd), 1);
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_TRUE(worker.LaunchCmdToGetUnixOSAppliancePacthes(false, nullptr, nullptr));
    EXPECT_EQ(kwtest::ReadTextFile(root.Sub("script.argv")), odd + "/" + kScript + "\n");
    EXPECT_FALSE(Exists(root.Sub("pwned")));
    EXPECT_FALSE(Exists("pwned"));
  }

  // The program run has slashes, and so has the file checked before it runs;
  // the error names the path as built.
  const std::string home = root.Sub("a\\b");
  ASSERT_EQ(platform.setString("Base", "dVESPERAHOME", home), 1);
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_FALSE(worker.LaunchCmdToGetUnixOSAppliancePacthes(false, nullptr, nullptr));
    std::string text = std::string("Error : File not found ") + home + "/" + kScript + " ";
    EXPECT_STREQ(worker.GetErrorMsg(), text.c_str());
  }
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/" + kScript, "not run\n"));
  PlaceScript(root.Path(), root.Sub("a/b"), kWritePatches);
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_TRUE(worker.LaunchCmdToGetUnixOSAppliancePacthes(false, nullptr, nullptr));
    EXPECT_EQ(kwtest::ReadTextFile(root.Sub("script.argv")), root.Sub("a/b/") + kScript + "\n");
  }
}

TEST(UnixApplianceScript, AScriptThatDoesNotEndIsStoppedAtTheTimeLimit) {
  kwtest::TempHostRoot root;
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.0001);  // the 60-minute limit is 360 ms
  PlaceScript(root.Path(), root.Sub("install"), std::string(kWritePatches) + "exec sleep 600\n");
  CKwPatchesUpdateDBClient worker;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker.LaunchCmdToGetUnixOSAppliancePacthes(false, nullptr, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  kwclock::SetScale(oldScale);
  EXPECT_EQ(Count(Log(root), "did not end within 60 minutes and was stopped"), 1u) << Log(root);
  EXPECT_EQ(Count(Log(root), "System returned with [-2]"), 1u);
}

TEST(UnixApplianceScript, RunsOneAtATime) {
  kwtest::TempHostRoot root;
  PlaceScript(root.Path(), root.Sub("install"),
              std::string("echo start >> \"$KW_HOST_ROOT/runs\"\nsleep 0.3\n") + kWritePatches +
                  "echo end >> \"$KW_HOST_ROOT/runs\"\n");
  bool results[3] = {false, false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&results, i] {
      CKwPatchesUpdateDBClient worker;
      UpdatePatches::UnixKWApplianceOSPatches patches;
      results[i] = worker.LaunchCmdToGetUnixOSAppliancePacthes(false, &patches, nullptr);
    });
  for (std::thread& t : threads) t.join();
  for (bool r : results) EXPECT_TRUE(r);
  EXPECT_EQ(kwtest::ReadTextFile(root.Sub("runs")), "start\nend\nstart\nend\nstart\nend\n");
}

TEST(UnixApplianceScript, NoScriptNoRun) {
  kwtest::TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  EXPECT_FALSE(worker.LaunchCmdToGetUnixOSAppliancePacthes(true, nullptr, nullptr));
  std::string text = "Error : File not found " + root.Sub("install/") + kScript + " ";
  EXPECT_STREQ(worker.GetErrorMsg(), text.c_str());
  // The script's folder behind a link leading out of the install home: the
  // same failure, after the line that refuses the link; nothing runs.
  kwtest::TempFolder outside("kw-script-outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("kwcreate_rpmxml.py"), "#!/bin/sh\ntouch ran\n"));
  ASSERT_EQ(::chmod(outside.Sub("kwcreate_rpmxml.py").c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::MakeFolders(root.Sub("install")));
  ASSERT_EQ(::symlink(outside.Path().c_str(), root.Sub("install/Holdwright").c_str()), 0);
  EXPECT_FALSE(worker.LaunchCmdToGetUnixOSAppliancePacthes(true, nullptr, nullptr));
  EXPECT_STREQ(worker.GetErrorMsg(), text.c_str());
  EXPECT_NE(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"))
                .find("Refusing link [" + root.Sub("install/Holdwright") + "] to ["),
            std::string::npos);
  struct stat st;
  EXPECT_NE(::lstat(outside.Sub("ran").c_str(), &st), 0);
}

// The script behind a link that stays inside the install home runs under
// the path the request gives it; a link to nothing is no script, one
// leading out is refused with its line; a script that cannot be started
// says why in its line and its error text.
TEST(UnixApplianceScript, TheScriptIsFoundAsTheLinkPolicySaysAndAFailedStartSaysWhy) {
  enum Placed { kLinkInside, kLinkToNothing, kLinkOut, kText };
  const struct {
    const char* what;
    Placed placed;
    const char* text;  // kText: the script
    mode_t mode;
    bool runs;
    std::string error;  // the error text ("{script}": the script's path)
  } rows[] = {
      {"a link inside the install home", kLinkInside, "", 0755, true, ""},
      {"a link to nothing", kLinkToNothing, "", 0755, false, "Error : File not found {script} "},
      {"a link leading out", kLinkOut, "", 0755, false, "Error : File not found {script} "},
      {"an empty file", kText, "", 0755, false,
       "Program [{script}] could not be started: Exec format error"},
      {"a missing interpreter", kText, "#!/no/such/shell\n", 0755, false,
       "Program [{script}] could not be started: No such file or directory (its interpreter "
       "[/no/such/shell])"},
      {"no execute bit", kText, "#!/bin/sh\nexit 0\n", 0644, false,
       "Program [{script}] could not be started: Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::TempHostRoot root;
    kwtest::TempFolder outside("kw-script-outside");
    const std::string script = root.Sub("install/") + kScript;
    PlaceScript(root.Path(), root.Sub("install"), kWritePatches);
    const std::string elsewhere = root.Sub("install/elsewhere.py");
    ASSERT_EQ(::rename(script.c_str(), elsewhere.c_str()), 0);
    if (row.placed == kLinkInside) {
      ASSERT_EQ(::symlink("../elsewhere.py", script.c_str()), 0);
    } else if (row.placed == kLinkToNothing) {
      ASSERT_EQ(::symlink("../nothing.py", script.c_str()), 0);
    } else if (row.placed == kLinkOut) {
      ASSERT_EQ(::rename(elsewhere.c_str(), outside.Sub("script.py").c_str()), 0);
      ASSERT_EQ(::symlink(outside.Sub("script.py").c_str(), script.c_str()), 0);
    } else {
      ASSERT_TRUE(kwtest::WriteTextFile(script, row.text));
      ASSERT_EQ(::chmod(script.c_str(), row.mode), 0);
    }
    CKwPatchesUpdateDBClient worker;
    UpdatePatches::UnixKWApplianceOSPatches patches;
    EXPECT_EQ(worker.LaunchCmdToGetUnixOSAppliancePacthes(false, &patches, nullptr), row.runs);
    EXPECT_EQ(Exists(root.Sub("script.started")), row.runs);
    if (row.runs) {
      EXPECT_EQ(kwtest::ReadTextFile(root.Sub("script.started")), script);
      EXPECT_EQ(Xml(patches), Xml(SamplePatches()));
    }
    std::string error = row.error;
    const size_t at = error.find("{script}");
    if (at != std::string::npos) error.replace(at, 8, script);
    EXPECT_EQ(worker.GetErrorMsg(), error);
    const std::string log = Log(root);
    EXPECT_EQ(Count(log, "Refusing link [" + script + "] to ["), row.placed == kLinkOut ? 1u : 0u)
        << log;
    if (row.placed == kText) {
      EXPECT_EQ(Count(log, error), 1u) << log;
    }
  }
}

// A link on the way to the output folder (below the host root): one that
// stays inside the host root is followed (the earlier output behind it goes,
// the script runs); one that leads out leads the removal of an earlier
// output nowhere: the run is refused with the removal's line and the line
// that refuses the link, and the outside file of the output's name stays.
TEST(UnixApplianceScript, ALinkOnTheWayToTheOutputFolderRemovesNothingOutside) {
  for (const char* linked : {"ws", "ws/ddb/upgos"}) {
    for (const bool leadsOut : {true, false}) {
      SCOPED_TRACE(std::string(linked) + (leadsOut ? ": leading out" : ": staying inside"));
      kwtest::TempHostRoot root;
      kwtest::TempFolder elsewhere;
      PlaceScript(root.Path(), root.Sub("install"), kWritePatches);
      const std::string behind = leadsOut ? elsewhere.Path() : root.Sub("elsewhere");
      const std::string tail = std::string(kPatchOutput).substr(std::strlen(linked));
      ASSERT_TRUE(kwtest::WriteTextFile(behind + tail, "keep"));
      const std::string link = root.Sub(linked);
      ASSERT_TRUE(kwtest::MakeFolders(link.substr(0, link.rfind('/'))));
      ::rmdir(link.c_str());
      ASSERT_EQ(::symlink(behind.c_str(), link.c_str()), 0);
      CKwPatchesUpdateDBClient worker;
      const bool ran = worker.LaunchCmdToGetUnixOSAppliancePacthes(false, nullptr, nullptr);
      if (!leadsOut) {
        EXPECT_TRUE(ran) << worker.GetErrorMsg();
        EXPECT_TRUE(Exists(root.Sub("script.argv")));
        EXPECT_NE(kwtest::ReadTextFile(behind + tail), "keep");  // the script's new output
        continue;
      }
      EXPECT_FALSE(ran);
      const std::string error = worker.GetErrorMsg();
      EXPECT_EQ(error.find("Failed to remove the output file [" + root.Sub(kPatchOutput) +
                           "] of an earlier run: Refusing link [" + link + "] to [" + behind +
                           "]: it leads out of ["),
                0u)
          << error;
      EXPECT_EQ(kwtest::ReadTextFile(behind + tail), "keep");
      EXPECT_FALSE(Exists(root.Sub("script.argv")));  // the script did not run
    }
  }
}

// ---------------------------------------------------------------------------
// The requests, served by an appliance host (client1)

class UnixApplianceRequests : public entrytest::PatchHostsTest {
 protected:
  void SetUp() override {
    PatchHostsTest::SetUp();
    PlaceScript(clientRoot, clientRoot + "/install", kWriteBoth);
  }

  // The appliance ends the session after its answer to a patch request.
  void ExpectDisconnect(CKwNetwork& session) {
    std::unique_ptr<CNMessageBase> next = Answer(session, 30);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getTagID(), CNSession::Disconnect::kTag) << next->getTagName();
    session.ReplyDisconnect(30);
  }

  std::string Argv() const { return kwtest::ReadTextFile(clientRoot + "/script.argv"); }
  void ForgetRun() { ::unlink((clientRoot + "/script.argv").c_str()); }

  static UpdatePatches::ComputeKWApplianceUnixOSPatches PatchRequest() {
    UpdatePatches::ComputeKWApplianceUnixOSPatches request;
    request.setOpJobId(55);
    UpdatePatches::RemClientInfo first;
    first.setMangledName("app1.kwtest*app1");
    first.setClientId(11);
    UpdatePatches::RemClientInfo second;
    second.setCachePath("/srv/cache");
    request.setFirstClientInfo(first);
    request.setSecondClientInfo(second);
    return request;
  }
};

TEST_F(UnixApplianceRequests, TheMainhostGetsThePatchesAndTheSessionEnds) {
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  UpdatePatches::ComputeKWApplianceUnixOSPatches request = PatchRequest();
  std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), UpdatePatches::ComputeKWApplianceUnixOSPatches::kTag);
  UpdatePatches::ComputeKWApplianceUnixOSPatches reply(*answer);
  EXPECT_EQ(reply.getOpJobId(), 55);
  ASSERT_TRUE(reply.getFirstClientInfo());
  EXPECT_EQ(Xml(*reply.getFirstClientInfo()), Xml(*request.getFirstClientInfo()));
  ASSERT_TRUE(reply.getSecondClientInfo());
  EXPECT_EQ(Xml(*reply.getSecondClientInfo()), Xml(*request.getSecondClientInfo()));
  ASSERT_TRUE(reply.getOsPatches());
  EXPECT_EQ(Xml(*reply.getOsPatches()), Xml(SamplePatches()));
  EXPECT_FALSE(reply.isSetErrorCode());
  EXPECT_FALSE(reply.isSetErrorMessage());
  EXPECT_EQ(Argv(), clientRoot + "/install/" + kScript + "\n");
  ExpectDisconnect(*session);
}

TEST_F(UnixApplianceRequests, PatchRequestFailures) {
  struct Case {
    const char* name;
    const char* upgrade;  // sStratolithUpgradeInProgress, null: absent
    bool outputWritten;
    const char* error;  // expected errorMessage, null: a success
    bool scriptRuns;
  };
  const char* upgradeText =
      "Stratolith upgrade is running, cannot lauch command to compute UNIX appliance OS patches "
      "required";
  const std::vector<Case> cases = {
      {"upgrade running", "YES", true, upgradeText, false},
      {"upgrade value with a blank", "YES ", true, nullptr, true},
      {"upgrade value no", "no", true, nullptr, true},
      {"script leaves no output", nullptr, false, "Failed to get the UNIX appliance OS required",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRun();
    if (c.upgrade != nullptr) {
      ASSERT_TRUE(
          kit->SetString("client1", "Holdwright", "sStratolithUpgradeInProgress", c.upgrade));
    } else {
      kit->Use("client1");
      KWPlatformInfo platform;
      platform.deleteField("Holdwright", "sStratolithUpgradeInProgress");
    }
    PlaceScript(clientRoot, clientRoot + "/install", c.outputWritten ? kWriteBoth : "exit 0\n");
    std::unique_ptr<CKwNetwork> session = Open("mh");
    ASSERT_TRUE(session);
    UpdatePatches::ComputeKWApplianceUnixOSPatches request = PatchRequest();
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getTagID(), UpdatePatches::ComputeKWApplianceUnixOSPatches::kTag);
    UpdatePatches::ComputeKWApplianceUnixOSPatches reply(*answer);
    // The request's fields are copied once it passed the upgrade check.
    EXPECT_EQ(reply.isSetOpJobId(), c.scriptRuns);
    EXPECT_EQ(reply.getFirstClientInfo() != nullptr, c.scriptRuns);
    if (c.error != nullptr) {
      EXPECT_EQ(reply.getErrorCode(), 1);
      EXPECT_EQ(reply.getErrorMessage(), c.error);
      EXPECT_FALSE(reply.getOsPatches());
    } else {
      EXPECT_FALSE(reply.isSetErrorCode());
      ASSERT_TRUE(reply.getOsPatches());
    }
    EXPECT_EQ(!Argv().empty(), c.scriptRuns);
    ExpectDisconnect(*session);
  }
}

TEST_F(UnixApplianceRequests, PlatformsAreServedWhileAnUpgradeRuns) {
  ASSERT_TRUE(kit->SetString("client1", "Holdwright", "sStratolithUpgradeInProgress", "yes"));
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  UpdatePatches::KWApplianceUnixRepoDataPath request;
  std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), UpdatePatches::KWApplianceUnixPlatforms::kTag);
  EXPECT_EQ(Xml(*answer), Xml(SamplePlatforms()));
  EXPECT_EQ(Argv(), clientRoot + "/install/" + kScript + "\n--query_platform\n");
  // The session goes on: a second question is answered too.
  answer = Ask(*session, request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getTagID(), UpdatePatches::KWApplianceUnixPlatforms::kTag);
  session->Disconnect(30);
}

TEST_F(UnixApplianceRequests, APeerTheMainhostDoesNotVouchForRunsNothing) {
  std::unique_ptr<CKwNetwork> session = Open("client2");
  ASSERT_TRUE(session);
  UpdatePatches::ComputeKWApplianceUnixOSPatches patches = PatchRequest();
  std::unique_ptr<CNMessageBase> answer = Ask(*session, patches);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), UpdatePatches::ComputeKWApplianceUnixOSPatches::kTag);
  EXPECT_EQ(answer->getint64(UpdatePatches::ComputeKWApplianceUnixOSPatches::kFieldErrorCode), 1);
  UpdatePatches::KWApplianceUnixRepoDataPath platforms;
  answer = Ask(*session, platforms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getTagID(), UpdatePatches::GenericResponse::kTag);
  session->Disconnect(30);
  EXPECT_TRUE(WaitForClientLog("Request [KWApplianceUnixRepoDataPath] from ["));
  EXPECT_EQ(Count(ClientLog(), "Request [ComputeKWApplianceUnixOSPatches] from ["), 1u);
  EXPECT_EQ(Count(ClientLog(), "Executing "), 0u);
  EXPECT_EQ(Argv(), "");
}

}  // namespace
