// The package-support precheck of a push, across real hosts: this process
// plays the software-cache host client1, "rc" is the client (a host running
// the update library, which the Mainhost lets client1 push into its software
// cache), the detect tool and the storage-pool scripts are test installers in
// client1's cache that the precheck copies to rc, where rc runs detect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/OpenGate.h"
#include "support/TempHostRoot.h"
#include "support/TestInstaller.h"

namespace {

using kwtest::InstallerRun;
using kwtest::TestInstaller;

const int kCopyFailed = 0x440000a6;
const int kCheckFailed = 0x44000207;
const char kScriptFolder[] = "/linux-x8664/linux-glibc2.3-x86_64/BinaryPayLoad";

class PackagePrecheckTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPushTargets("SoftwareCache/pkgs"));
    clientFolder = kit->Root("rc") + "/SoftwareCache/pkgs";
    source = kit->Folder() + "/source";
    detect.reset(new TestInstaller(kit->Folder() + "/detect-record"));
    ASSERT_TRUE(detect->Place(source + "/detect"));
    // detect keeps a copy of the storage-pool script it finds beside it (rc
    // removes the scripts after the check).
    ASSERT_TRUE(detect->AlsoCopy({"{dir}/GlusterCommon.sh"}));
    scripts.reset(new TestInstaller(kit->Folder() + "/scripts-record"));
    ASSERT_TRUE(scripts->Place(source + kScriptFolder + "/GlusterCommon.sh"));
    ASSERT_TRUE(scripts->Place(source + kScriptFolder + "/GlusterPreReqCheck.sh"));
  }

  UpdatePatches::PerformOperationOnRemoteClient Push(int operationType = 3, int kind = 0,
                                                     int osId = 8, int release = 16,
                                                     int targetId = 2) {
    UpdatePatches::PerformOperationOnRemoteClient request;
    request.setKind(kind);
    request.setJobId(88);
    request.setOperationType(operationType);
    UpdatePatches::RemClientInfo from;
    from.setMangledName(kit->Mangled("client1"));
    from.setCachePath(source);
    from.setClientId(1);
    request.setSourceClientInfo(from);
    UpdatePatches::RemClientInfo to;
    to.setMangledName(kit->Mangled("rc"));
    to.setCachePath(clientFolder);
    to.setClientId(targetId);
    to.setOsId(osId);
    to.setReleaseId(release);
    request.setRemClientInfo(to);
    return request;
  }

  int Check(UpdatePatches::PerformOperationOnRemoteClient& request, std::vector<int> ids,
            std::string* error = nullptr) {
    CKwPatchesUpdateDBClient worker(nullptr, kit->Mangled("client1").c_str(), 4,
                                    kit->Mangled("rc").c_str(), 4, nullptr, 0, nullptr, 88, true);
    worker.SetEntryKeys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    int status = worker.CheckPackagesSupportedForInstallJob(&request, ids);
    if (error) *error = worker.GetErrorMsg();
    return status;
  }

  std::string clientFolder;
  std::string source;
  std::unique_ptr<TestInstaller> detect;
  std::unique_ptr<TestInstaller> scripts;
};

// Only a package install pushed to a UNIX client of release 16 or later is
// checked; nothing else is copied, asked or logged.
TEST_F(PackagePrecheckTest, OnlyAPackagePushToANewUnixClientIsChecked) {
  struct Case {
    const char* name;
    UpdatePatches::PerformOperationOnRemoteClient request;
  };
  std::vector<Case> cases = {{"upgrade", Push(1)},
                             {"reinstall", Push(5)},
                             {"self-patching kind", Push(3, 4)},
                             {"Windows client", Push(3, 0, 1)},
                             {"release 15", Push(3, 0, 8, 15)}};
  const std::string tag = "CheckPackagesSupportedForInstallJob";
  size_t before = clienttest::Count(Log(), tag);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.request, {1139, 1155}), 0);
  }
  EXPECT_EQ(clienttest::Count(Log(), tag), before);
  EXPECT_FALSE(kwtest::PathExists(clientFolder + "/detect"));
  EXPECT_TRUE(detect->Runs().empty());

  // Selected packages that need no check: logged, nothing copied.
  auto push = Push();
  EXPECT_EQ(Check(push, {1002, 1101}), 0);
  EXPECT_NE(Log().find("No precheck required to verify if any packages selectd for install are "
                       "supported on client [" +
                       kit->Mangled("rc") + "]"),
            std::string::npos);
  EXPECT_FALSE(kwtest::PathExists(clientFolder + "/detect"));
}

// The client runs the copied detect with the packages to check, in the
// order selected; exit code 0 lets the push go on.
TEST_F(PackagePrecheckTest, TheClientChecksThePackagesWithTheCopiedDetect) {
  auto push = Push();
  EXPECT_EQ(Check(push, {1002, 1155, 1121}), 0) << Log();
  std::vector<InstallerRun> runs = detect->Runs();
  ASSERT_EQ(runs.size(), 1u);
  // detect ran from a folder of this check below the receiving folder, which
  // rc removed after the run.
  ASSERT_EQ(runs[0].argv.size(), 3u);
  const std::string ran = runs[0].argv[0];
  const std::string folderOfCheck = ran.substr(0, ran.rfind('/'));
  EXPECT_EQ(folderOfCheck.substr(0, folderOfCheck.rfind('/')), clientFolder);
  EXPECT_EQ(ran.substr(ran.rfind('/')), "/detect");
  EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
            std::vector<std::string>({"-isvalid", "1155 1121"}));
  EXPECT_FALSE(kwtest::PathExists(folderOfCheck));
  EXPECT_TRUE(runs[0].files.empty());  // the storage-pool scripts were not needed
  EXPECT_NE(Log().find("Package ID's list to check for support on remote Client [" +
                       kit->Mangled("rc") + "] is [1155 1121 ]"),
            std::string::npos);
  EXPECT_NE(Log().find("All the the packages selected for install are supported on client"),
            std::string::npos);
}

// A refusal: the storage-pool scripts were there for the check, each refused
// package is logged with its message, and the push gets 0x44000207.
TEST_F(PackagePrecheckTest, ARefusalNamesEachRefusedPackageAndFailsThePush) {
  detect->SetExitCode(3);
  const std::string out = "1139|1|no storage pool possible\n\n1155|0|fine\n1306\n1121|2\n";
  detect->SetOutput(out);
  auto push = Push();
  std::string error;
  EXPECT_EQ(Check(push, {1139, 1155, 1306, 1121}, &error), kCheckFailed);
  std::vector<InstallerRun> runs = detect->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv.back(), "1139 1155 1306 1121");
  const std::string ran = runs[0].argv[0];
  EXPECT_EQ(runs[0].File(ran.substr(0, ran.rfind('/')) + "/GlusterCommon.sh"),
            kwtest::ReadTextFile(source + kScriptFolder + "/GlusterCommon.sh"));
  // rc removes the scripts after the check.
  EXPECT_FALSE(kwtest::PathExists(ran.substr(0, ran.rfind('/')) + "/GlusterPreReqCheck.sh"));
  EXPECT_FALSE(kwtest::PathExists(clientFolder + "/GlusterPreReqCheck.sh"));
  std::string log = Log();
  const std::string rc = kit->Mangled("rc");
  EXPECT_NE(log.find("Package with id 1139 is not suported on client machine [" + rc +
                     "] with error message [no storage pool possible]"),
            std::string::npos);
  EXPECT_NE(log.find("Package with id 1121 is not suported on client machine [" + rc +
                     "] with error message []"),
            std::string::npos);
  EXPECT_EQ(clienttest::Count(log, "is not suported on client machine"), 2u) << log;
  EXPECT_EQ(error, "Package check request on client [" + rc + "] failed with error [" + out + "]");
}

// Another check for the same client may be under way: its tools lie in the
// receiving folder (as a check placed them before checks had folders of
// their own, or as the client keeps them). This check neither replaces them
// nor removes them, and runs with its own tools.
TEST_F(PackagePrecheckTest, ACheckLeavesTheToolsOfAnotherCheckAlone) {
  ASSERT_TRUE(detect->Place(clientFolder + "/detect"));
  ASSERT_TRUE(kwtest::WriteTextFile(clientFolder + "/GlusterCommon.sh", "another check's"));
  ASSERT_TRUE(kwtest::WriteTextFile(clientFolder + "/GlusterPreReqCheck.sh", "another check's"));
  const std::string otherDetect = kwtest::ReadTextFile(clientFolder + "/detect");
  struct stat before;
  ASSERT_EQ(::stat((clientFolder + "/detect").c_str(), &before), 0);

  auto push = Push();
  EXPECT_EQ(Check(push, {1139, 1155}), 0) << Log();
  std::vector<InstallerRun> runs = detect->Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string ran = runs[0].argv[0];
  EXPECT_NE(ran, clientFolder + "/detect");
  EXPECT_EQ(runs[0].File(ran.substr(0, ran.rfind('/')) + "/GlusterCommon.sh"),
            kwtest::ReadTextFile(source + kScriptFolder + "/GlusterCommon.sh"));
  // The other check's tools are as they were.
  struct stat after;
  ASSERT_EQ(::stat((clientFolder + "/detect").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/detect"), otherDetect);
  EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/GlusterCommon.sh"), "another check's");
  EXPECT_EQ(kwtest::ReadTextFile(clientFolder + "/GlusterPreReqCheck.sh"), "another check's");
  // Nothing of this check is left on the client.
  EXPECT_FALSE(kwtest::PathExists(ran.substr(0, ran.rfind('/'))));
}

TEST_F(PackagePrecheckTest, ACopyThatFailsStopsTheCheck) {
  // No storage-pool scripts in the cache: the check stops before anything is asked.
  kwtest::RemoveTree(source + "/linux-x8664");
  auto push = Push();
  std::string error;
  EXPECT_EQ(Check(push, {1155, 1139, 1121}, &error), kCopyFailed);
  EXPECT_NE(error.find("Failed to transfer scripts [GlusterCommon.sh and GlusterPreReqCheck.sh]"),
            std::string::npos)
      << error;
  EXPECT_TRUE(detect->Runs().empty());

  // No detect in the cache.
  ::unlink((source + "/detect").c_str());
  auto again = Push();
  EXPECT_EQ(Check(again, {1155}, &error), kCopyFailed);
  EXPECT_NE(error.find("Failed to transfer support and detect scripts"), std::string::npos)
      << error;
  EXPECT_TRUE(detect->Runs().empty());
}

// When the software-cache host is the client itself nothing is copied: the
// client runs the detect it has (none here, so it refuses).
TEST_F(PackagePrecheckTest, TheCacheHostThatIsTheClientCopiesNoDetect) {
  auto push = Push(3, 0, 8, 16, 1);
  EXPECT_EQ(Check(push, {1155}), kCheckFailed);
  EXPECT_NE(Log().find("Software cache agent and client are same, not copying support and detect "
                       "script"),
            std::string::npos);
  EXPECT_FALSE(kwtest::PathExists(clientFolder + "/detect"));
  EXPECT_TRUE(detect->Runs().empty());
}

// The software cache's folder that the request names is taken hold of where
// the check starts: renamed away, with another folder put at its name, right
// after that hold or once the storage-pool scripts are on their way, it is
// still where the scripts and detect come from. The client runs the held
// folder's detect with its scripts, never the other folder's.
TEST_F(PackagePrecheckTest, TheToolsGoFromTheSourceFolderHeldWhereTheCheckStarted) {
  const std::string other = kit->Folder() + "/other-source";
  const std::string away = source + ".away";
  TestInstaller otherDetect(kit->Folder() + "/other-detect-record");
  struct Row {
    const char* what;
    const char* gate;  // the swap comes at the first open after this name's
    int flags;
  };
  const Row rows[] = {
      {"right after the hold", "source", O_DIRECTORY},
      {"once the scripts are on their way", "GlusterCommon.sh", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(otherDetect.Place(other + "/detect"));
    ASSERT_TRUE(kwtest::WriteTextFile(other + kScriptFolder + "/GlusterCommon.sh", "other"));
    ASSERT_TRUE(kwtest::WriteTextFile(other + kScriptFolder + "/GlusterPreReqCheck.sh", "other"));
    detect->ClearRuns();
    auto push = Push();
    int status = -1;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] {
          status = Check(push, {1139, 1155});
        },
        row.gate, row.flags,
        [&] {
          ASSERT_EQ(std::rename(source.c_str(), away.c_str()), 0);
          ASSERT_EQ(std::rename(other.c_str(), source.c_str()), 0);
        },
        &gated));
    ASSERT_EQ(gated, 1);
    EXPECT_EQ(status, 0) << Log();
    EXPECT_TRUE(otherDetect.Runs().empty());
    std::vector<InstallerRun> runs = detect->Runs();
    ASSERT_EQ(runs.size(), 1u) << Log();
    const std::string ran = runs[0].argv[0];
    EXPECT_EQ(runs[0].File(ran.substr(0, ran.rfind('/')) + "/GlusterCommon.sh"),
              kwtest::ReadTextFile(away + kScriptFolder + "/GlusterCommon.sh"));
    ASSERT_EQ(std::rename(source.c_str(), other.c_str()), 0);
    ASSERT_EQ(std::rename(away.c_str(), source.c_str()), 0);
  }
}

// The request may name the software cache's folder with '\' separators:
// the storage-pool scripts still go from it to the cache host that is the
// client itself.
TEST_F(PackagePrecheckTest, AFolderNamedWithBackslashesStillSendsTheScripts) {
  auto push = Push(3, 0, 8, 16, 1);
  std::string named = source;
  named[named.rfind('/')] = '\\';
  push.getSourceClientInfo()->setCachePath(named);
  const size_t before = Log().size();
  std::string error;
  EXPECT_EQ(Check(push, {1139}, &error), kCheckFailed) << error;
  const std::string log = Log().substr(before);
  for (const char* script : {"GlusterCommon.sh", "GlusterPreReqCheck.sh"})
    EXPECT_NE(log.find(std::string("Transferred file [") + script + "]"), std::string::npos) << log;
}

// The scripts' folder is reached below the software cache's folder held: a
// link on its way that stays inside that folder is followed, one that leads
// out of it is refused with its line and nothing of where it leads is sent.
TEST_F(PackagePrecheckTest, TheScriptsFolderBehindALinkIsFollowedInsideTheSourceOnly) {
  const std::string platform = source + "/linux-x8664";
  struct Row {
    const char* what;
    std::string target;  // where the scripts' platform folder is moved, a link left in its place
    bool sent;
  };
  const Row rows[] = {
      {"a link inside the folder", source + "/moved-platform", true},
      {"a link leading out", kit->Folder() + "/outside-platform", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(std::rename(platform.c_str(), row.target.c_str()), 0);
    ASSERT_EQ(::symlink(row.target.c_str(), platform.c_str()), 0);
    detect->ClearRuns();
    auto push = Push();
    const size_t before = Log().size();
    std::string error;
    const int status = Check(push, {1139}, &error);
    const std::string log = Log().substr(before);
    if (row.sent) {
      EXPECT_EQ(status, 0) << error << log;
      EXPECT_NE(log.find("Transferred file [GlusterPreReqCheck.sh]"), std::string::npos) << log;
    } else {
      EXPECT_EQ(status, kCopyFailed);
      EXPECT_NE(log.find("Refusing link [" + platform + "] to [" + row.target +
                         "]: it leads out of [" + source + "]"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("Transferred file [Gluster"), std::string::npos) << log;
      EXPECT_TRUE(detect->Runs().empty());
    }
    ASSERT_EQ(::unlink(platform.c_str()), 0);
    ASSERT_EQ(std::rename(row.target.c_str(), platform.c_str()), 0);
  }
}

// A tool the source folder lacks stops the check with the line of a missing
// file, which names the folder as the request gave it and the file.
TEST_F(PackagePrecheckTest, AMissingToolIsNamedInTheCopysLine) {
  struct Row {
    const char* what;
    std::string gone;  // moved aside for the row
    std::vector<int> ids;
    std::string folder;  // the source folder the line names
    const char* file;
  };
  const std::vector<Row> rows = {
      {"no storage-pool scripts",
       source + "/linux-x8664",
       {1139},
       source + kScriptFolder,
       "GlusterCommon.sh"},
      {"no detect", source + "/detect", {1155}, source, "detect"},
      {"no source folder", source, {1155}, source, "detect"},
      {"no source folder for the scripts",
       source,
       {1139, 1155},
       source + kScriptFolder,
       "GlusterCommon.sh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string aside = row.gone + ".aside";
    ASSERT_EQ(std::rename(row.gone.c_str(), aside.c_str()), 0);
    auto push = Push();
    const size_t before = Log().size();
    EXPECT_EQ(Check(push, row.ids), kCopyFailed);
    const std::string log = Log().substr(before);
    EXPECT_NE(log.find(std::string("while transferring file [") + row.file + "] from source dir [" +
                       row.folder + "] to dest dir[" + clientFolder + "/"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ErrorStr = cannot open " + row.folder + "/" + row.file +
                       ": No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_TRUE(detect->Runs().empty());
    ASSERT_EQ(std::rename(aside.c_str(), row.gone.c_str()), 0);
  }
}

}  // namespace
