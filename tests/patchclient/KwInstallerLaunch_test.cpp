// The installer launch on a client, as the request dispatcher starts it: this
// process plays client1 (install home <root>/install, software cache
// <root>/SoftwareCache) and runs test installers placed where the launch
// looks for them; the job manager is the fake Mainhost, which records every
// event.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwAnswerFileName.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/RolesMgrStatus.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"
#include "support/TestInstaller.h"
#include "support/UnprivilegedSwapper.h"

namespace {

using kwtest::FakeMH;
using kwtest::InstallerRun;
using kwtest::TestInstaller;

const int kLaunched = 0x44000099;
const int kLaunchFailed = 0x4400009a;

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

class InstallerLaunchTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMainhost());
    home = kwhost::Path("install");
    packages = kwhost::Path("SoftwareCache/pkgs");
    installer.reset(new TestInstaller(kit->Folder() + "/installer-record"));
    ASSERT_TRUE(installer->Place(packages + "/silent_install"));
    ASSERT_TRUE(installer->Place(home + "/installer/silent_install"));
    ASSERT_TRUE(installer->Place(home + "/kwpkgrm"));
    answer = "<ClientSetup>client1</ClientSetup>";
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/PushInstall/client1-input.xml", answer));
    ASSERT_TRUE(kwtest::WriteTextFile(packages + "/PushInstall/client1-input.xml", answer));
  }

  // The launch request as a software-cache host sends it (kind 1).
  UpdatePatches::PerformOperationOnRemoteClient Request(int operationType,
                                                        const std::string& folder, int jobId = 42,
                                                        const std::string& client = "client1") {
    UpdatePatches::PerformOperationOnRemoteClient request;
    request.setKind(1);
    request.setJobId(jobId);
    request.setOperationType(operationType);
    UpdatePatches::RemClientInfo target;
    target.setMangledName("client1.kwtest*" + client);
    target.setCachePath(folder);
    target.setClientId(17);
    request.setRemClientInfo(target);
    return request;
  }

  // A row of a table starts on client1 as a SIL client or not, with no
  // installer run recorded and no mark left by an earlier row.
  void StartRow(bool sil, const std::string& mark) {
    ASSERT_TRUE(kit->SetString("client1", "Installer", "nSILClient", sil ? "1" : "2"));
    kit->Use("client1");
    installer->ClearRuns();
    ::unlink(mark.c_str());
  }

  // A worker built for the request as the dispatcher builds it.
  std::unique_ptr<CKwPatchesUpdateDBClient> Worker(
      UpdatePatches::PerformOperationOnRemoteClient& request) {
    std::string target = request.getRemClientInfo()->getMangledName();
    return std::make_unique<CKwPatchesUpdateDBClient>(
        KWPI_Focus::getFocus().c_str(), kit->Mangled("client1").c_str(), 4, target.c_str(), 4,
        nullptr, 0, nullptr, static_cast<unsigned long>(request.getJobId()), true);
  }

  // Runs the launch on a worker built as the dispatcher builds it.
  bool Launch(UpdatePatches::PerformOperationOnRemoteClient& request) {
    return Worker(request)->LaunchInstaller(&request);
  }

  // Events the job manager received for a job, in order.
  std::vector<long long> Events(long long jobId) {
    std::vector<long long> out;
    for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
      std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
      if (!m || m->getTagID() != UpdatePatches::UpdateJMStatus::kTag) continue;
      UpdatePatches::UpdateJMStatus status(*m);
      if (status.getJobId() == jobId) out.push_back(status.getEventId());
    }
    return out;
  }

  unsigned long Progress() {
    RolesMgrStatus status;
    unsigned long code = 0;
    status.GetProgressCode(code);
    return code;
  }

  std::string home;
  std::string packages;
  std::string answer;
  std::unique_ptr<TestInstaller> installer;
};

// The argument vector of each operation type, on a machine that is not a SIL
// client and on one that is.
TEST_F(InstallerLaunchTest, EachOperationRunsItsInstallerWithItsArguments) {
  struct Case {
    int operation;
    bool sil;
    std::vector<std::string> argv;  // "D" installer folder, "A" answer file, "H" install home
  };
  const std::vector<Case> cases = {
      {0, false, {"D/silent_install", "-p", "A", "-jobid", "42"}},
      {1, false, {"D/silent_install", "-p", "A", "-upgrade", "Instance001", "-jobid", "42"}},
      {3, false, {"D/silent_install", "-p", "A", "-jobid", "42"}},
      {4, false, {"H/kwpkgrm", "-p", "A", "-jobid", "42"}},
      {5, false, {"D/silent_install", "-p", "A", "-reinstall", "Instance001", "-jobid", "42"}},
      {2, false, {"D/silent_install"}},
      {6, false, {"D/silent_install"}},
      {-1, false, {"D/silent_install"}},
      {3, true, {"D/silent_install", "-p", "A", "-jobid", "42"}},
      {1, true, {"D/silent_install", "-p", "A", "-upgrade", "Instance001", "-jobid", "42"}},
      {4, true, {"H/kwpkgrm", "-p", "A", "-jobid", "42"}},
      {2, true, {"D/silent_install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.operation) + (c.sil ? " SIL" : ""));
    ASSERT_TRUE(kit->SetString("client1", "Installer", "nSILClient", c.sil ? "1" : "2"));
    kit->Use("client1");
    installer->ClearRuns();
    // A SIL client runs the installer of its install home (except the
    // remover) and finds the answer file under the pushed folder.
    const std::string d = c.sil ? RealPath(home + "/installer") : RealPath(packages);
    const std::string a = (c.sil ? RealPath(packages) : home) + "/PushInstall/client1-input.xml";
    std::vector<std::string> expected;
    for (std::string arg : c.argv) {
      if (arg.compare(0, 2, "D/") == 0) arg = d + arg.substr(1);
      if (arg.compare(0, 2, "H/") == 0) arg = home + arg.substr(1);
      if (arg == "A") arg = a;
      expected.push_back(arg);
    }
    auto request = Request(c.operation, packages);
    EXPECT_TRUE(Launch(request)) << Log();
    std::vector<InstallerRun> runs = installer->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, expected);
    // The installer's own path is its $0.
    EXPECT_EQ(runs[0].startedAs, expected[0]);
    if (expected.size() > 1) {
      EXPECT_EQ(runs[0].File(a), answer);
    }
    EXPECT_EQ(Progress(), static_cast<unsigned long>(kLaunched));
  }
  // A compiled installer gets its path as argv[0], also in a folder others
  // may write (where it starts from its descriptor).
  ASSERT_TRUE(kit->SetString("client1", "Installer", "nSILClient", "2"));
  kit->Use("client1");
  ASSERT_TRUE(installer->PlaceCompiled(packages + "/silent_install"));
  ASSERT_TRUE(installer->PlaceCompiled(home + "/kwpkgrm"));
  for (const mode_t mode : {0755, 0777}) {
    for (const int operation : {3, 4}) {
      SCOPED_TRACE("compiled, operation " + std::to_string(operation) + ", folder mode " +
                   std::to_string(mode));
      const std::string folder = operation == 4 ? home : packages;
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
      installer->ClearRuns();
      auto request = Request(operation, packages);
      EXPECT_TRUE(Launch(request)) << Log();
      std::vector<InstallerRun> runs = installer->Runs();
      ASSERT_EQ(runs.size(), 1u);
      const std::string program =
          operation == 4 ? home + "/kwpkgrm" : RealPath(packages) + "/silent_install";
      EXPECT_EQ(runs[0].argv,
                (std::vector<std::string>{program, "-p", home + "/PushInstall/client1-input.xml",
                                          "-jobid", "42"}));
      EXPECT_EQ(runs[0].startedAs, program);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
  }
  // A launched installer that succeeded is not reported: the push reports it.
  EXPECT_TRUE(Events(42).empty());
}

// A folder sent in Windows form is read with "/" separators.
TEST_F(InstallerLaunchTest, AFolderSentWithBackslashesIsUsed) {
  std::string windowsForm = packages;
  for (char& ch : windowsForm)
    if (ch == '/') ch = '\\';
  auto request = Request(3, windowsForm + "\\");
  EXPECT_TRUE(Launch(request)) << Log();
  std::vector<InstallerRun> runs = installer->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv[0], RealPath(packages) + "/silent_install");
}

// Folder names that a shell would read as more than one word or as commands
// are plain path components: the installer in such a folder runs once, from
// that folder, and nothing else runs. Recording programs wait where a shell
// would go instead: "<cache>/a" (the first word of "a;b" and "a b") and
// "<cache>/silent_install" ("$(x)" expanded to nothing).
TEST_F(InstallerLaunchTest, AFolderWithShellCharactersIsOnePathComponent) {
  const std::string cache = kwhost::Path("SoftwareCache");
  ASSERT_TRUE(installer->Place(cache + "/a"));
  ASSERT_TRUE(installer->Place(cache + "/silent_install"));
  int job = 200;
  for (const char* name : {"a;b", "$(x)", "a b", "a b;$(x) `x` 'q\" | &"}) {
    SCOPED_TRACE(name);
    const std::string folder = cache + "/" + name;
    ASSERT_TRUE(installer->Place(folder + "/silent_install"));
    installer->ClearRuns();
    auto request = Request(3, folder, ++job);
    EXPECT_TRUE(Launch(request)) << Log();
    std::vector<InstallerRun> runs = installer->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{RealPath(folder) + "/silent_install", "-p",
                                                      home + "/PushInstall/client1-input.xml",
                                                      "-jobid", std::to_string(job)}));
    EXPECT_TRUE(Events(job).empty());
  }
}

// Every launch that cannot proceed, and an installer that fails, reaches the
// job manager as 0x4400009a and leaves the progress code there; nothing that
// the request points outside the install home or the software cache runs.
TEST_F(InstallerLaunchTest, ALaunchThatCannotProceedOrFailsIsReported) {
  const std::string outside = kit->Folder() + "/outside";
  ASSERT_TRUE(installer->Place(outside + "/silent_install"));
  ASSERT_EQ(::symlink(outside.c_str(), kwhost::Path("SoftwareCache/link").c_str()), 0);
  ASSERT_TRUE(
      kwtest::WriteTextFile(kwhost::Path("SoftwareCache/plain/silent_install"), "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(kwhost::Path("SoftwareCache/plain/silent_install").c_str(), 0644), 0);
  const std::string empty = kwhost::Path("SoftwareCache/empty/silent_install");
  ASSERT_TRUE(kwtest::WriteTextFile(empty, ""));
  ASSERT_EQ(::chmod(empty.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string folder;
    std::string client;
    int exitCode;
    std::string text;  // in the log
    size_t runs;
    bool sil = false;               // the machine is a SIL client
    std::string cacheSetting = "";  // the software cache's setting for the row ("" as it is)
    int operation = 3;              // the request's operation type
    std::string homeSetting = "";   // the install home's setting for the row ("" as it is)
  };
  const std::string cacheRoot = kwhost::Path("SoftwareCache");
  const std::string gone = cacheRoot + "-gone";
  ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/afile", "not a folder"));
  ASSERT_EQ(::symlink("none", (cacheRoot + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/none").c_str(), (cacheRoot + "/dangling-out").c_str()), 0);
  const std::string homeFile = kit->Folder() + "/home-file";
  ASSERT_TRUE(kwtest::WriteTextFile(homeFile, "not a folder"));
  const std::vector<Case> cases = {
      {"missing folder", kwhost::Path("SoftwareCache/none"), "client1", 0, "doesnot exist", 0},
      {"a file, not a folder", cacheRoot + "/afile", "client1", 0,
       "Directory " + cacheRoot + "/afile doesnot exist", 0},
      {"a link to nothing inside the cache", cacheRoot + "/dangling", "client1", 0,
       "Directory " + cacheRoot + "/dangling doesnot exist", 0},
      {"a link out of the cache to nothing", cacheRoot + "/dangling-out", "client1", 0,
       "Directory " + cacheRoot + "/dangling-out doesnot exist", 0},
      {"removing packages, the install home missing", packages, "client1", 0,
       "Directory [" + kit->Folder() + "/no-home] does not exist ", 0, false, "", 4,
       kit->Folder() + "/no-home"},
      {"removing packages, the install home a file", packages, "client1", 0,
       "Directory [" + homeFile + "] does not exist ", 0, false, "", 4, homeFile},
      {"empty folder", "", "client1", 0, "Directory  doesnot exist", 0},
      {"outside the roots", outside, "client1", 0, "is neither under the install home", 0},
      {"dot-dot", packages + "/../../../outside", "client1", 0, "is neither under the install home",
       0},
      {"link out of the cache", kwhost::Path("SoftwareCache/link"), "client1", 0,
       "is neither under the install home", 0},
      {"relative", "SoftwareCache/pkgs", "client1", 0, "", 0},
      {"not executable", kwhost::Path("SoftwareCache/plain"), "client1", 0,
       "Permission denied - cannot execute", 0},
      {"client name with a blank", packages, "cl 1", 0, "cannot name an answer file", 0},
      {"client name with a newline", packages, "cl\n1", 0, "cannot name an answer file", 0},
      {"client name with ;", packages, "cl;rm", 0, "cannot name an answer file", 0},
      {"installer exits 3", packages, "client1", 3, "KwProcess::system returned 3", 1},
      {"installer cannot start", kwhost::Path("SoftwareCache/empty"), "client1", 0,
       "KwProcess::system returned -1: Program [" + RealPath(empty) +
           "] could not be started: Exec format error",
       0},
      // On a SIL client the installer comes from the install home, and the
      // answer file from the pushed folder, which is confined the same way.
      {"SIL client, answer folder outside the roots", outside, "client1", 0,
       "Folder [" + outside + "] is neither under the install home", 0, true},
      // The cache's gate, with its reason, for a cache root whose setting
      // names a folder that is not there (the folder then taken by its
      // text) and for one whose setting is not absolute.
      {"cache root not there", packages, "client1", 0,
       "; path [" + packages + "] is not under [" + gone + "]", 0, false, gone},
      {"cache root not absolute", packages, "client1", 0,
       "; the cache root [SoftwareCache] is not an absolute path", 0, false, "SoftwareCache"},
  };
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/PushInstall/client1-input.xml", answer));
  int job = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    ASSERT_TRUE(kit->SetString("client1", "Installer", "nSILClient", c.sil ? "1" : "2"));
    if (!c.cacheSetting.empty()) {
      ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", c.cacheSetting));
    }
    if (!c.homeSetting.empty()) {
      ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", c.homeSetting));
    }
    kit->Use("client1");
    installer->ClearRuns();
    installer->SetExitCode(c.exitCode);
    std::string before = Log();
    auto request = Request(c.operation, c.folder, job, c.client);
    bool launched = Launch(request);
    if (!c.cacheSetting.empty()) {
      ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", cacheRoot));
    }
    if (!c.homeSetting.empty()) {
      ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", home));
    }
    EXPECT_EQ(installer->Runs().size(), c.runs);
    EXPECT_FALSE(launched);
    std::string log = Log().substr(before.size());
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    EXPECT_EQ(Events(job), std::vector<long long>({kLaunchFailed}));
    EXPECT_EQ(Progress(), static_cast<unsigned long>(kLaunchFailed));
  }
  // The reported event names the client part and the client id.
  for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
    std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
    if (!m || m->getTagID() != UpdatePatches::UpdateJMStatus::kTag) continue;
    UpdatePatches::UpdateJMStatus status(*m);
    if (status.getJobId() != 101) continue;
    EXPECT_EQ(status.getClientName(), "client1");
    EXPECT_EQ(status.getClientId(), 17);
    EXPECT_EQ(status.getJobType(), 3);
  }
}

TEST_F(InstallerLaunchTest, WithoutAnInstallHomeNothingRuns) {
  ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", ""));
  kit->Use("client1");
  auto request = Request(3, packages, 55);
  EXPECT_FALSE(Launch(request));
  EXPECT_TRUE(installer->Runs().empty());
  EXPECT_NE(Log().find("Failed to get Orvanta Home for client"), std::string::npos);
  EXPECT_EQ(Events(55), std::vector<long long>({kLaunchFailed}));
}

// sDebugSilentInstall above 0 runs the installer under the shell's trace,
// its output in the trace log; 0 or a text that is no number does not.
TEST_F(InstallerLaunchTest, TheTraceSettingRunsTheInstallerUnderTheShellTrace) {
  const std::string traceLog = kwhost::Path("var/log/.vssetup/silent_install_dbg.log");
  installer->SetOutput("installer says hello\n");
  for (const char* setting : {"0", "abc", "3"}) {
    SCOPED_TRACE(setting);
    ASSERT_TRUE(kit->SetString("client1", "Deployment", "sDebugSilentInstall", setting));
    kit->Use("client1");
    installer->ClearRuns();
    auto request = Request(4, packages, 60);
    EXPECT_TRUE(Launch(request)) << Log();
    std::vector<InstallerRun> runs = installer->Runs();
    ASSERT_EQ(runs.size(), 1u);
    // The recorded program is the placed one either way, its path its $0:
    // started by it, or handed to the shell by it.
    EXPECT_EQ(runs[0].argv[0], home + "/kwpkgrm");
    EXPECT_EQ(runs[0].startedAs, home + "/kwpkgrm");
    bool traced = std::string(setting) == "3";
    EXPECT_EQ(kwtest::PathExists(traceLog), traced);
  }
  std::string trace = kwtest::ReadTextFile(traceLog);
  EXPECT_NE(trace.find("+ exec"), std::string::npos) << trace;
  EXPECT_NE(trace.find("installer says hello"), std::string::npos) << trace;
  EXPECT_NE(Log().find("Executing /bin/sh -x " + home + "/kwpkgrm -p"), std::string::npos);
}

// The user who may write the installer's folder exchanges, again and again,
// the installer with his link to a program of his outside the roots, while
// the launches repeat: only the checked installer runs, from its file as it
// was checked (it reads itself as /dev/fd/<n>: a line names the folder that
// others may change), never his.
TEST_F(InstallerLaunchTest, AnInstallerSwappedByTheUserWhoMayWriteItsFolderNeverRuns) {
  const std::string mark = kit->Folder() + "/unchecked-ran";
  const struct {
    const char* program;
    int operation;
    std::string folder;
  } rows[] = {
      {"silent_install", 3, packages},
      {"kwpkgrm", 4, home},
  };
  int job = 300;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    const std::string theirs = kit->Folder() + "/theirs-" + row.program;
    ASSERT_TRUE(kwtest::GiveFolderAndLink(kit->Folder(), row.folder, theirs, mark));
    installer->ClearRuns();
    ::unlink(mark.c_str());
    const std::string before = Log();
    int launched = 0;
    {
      kwtest::UnprivilegedSwapper swapper(row.folder + "/" + row.program, row.folder + "/own");
      ASSERT_TRUE(swapper.Running()) << swapper.Failure();
      for (int i = 0; i < 50 && !kwtest::PathExists(mark); ++i) {
        auto request = Request(row.operation, packages, ++job);
        launched += Launch(request);
      }
      swapper.Stop();
    }
    EXPECT_FALSE(kwtest::PathExists(mark));
    std::vector<InstallerRun> runs = installer->Runs();
    EXPECT_GT(launched, 0);
    EXPECT_EQ(runs.size(), static_cast<size_t>(launched));
    for (const InstallerRun& run : runs) EXPECT_TRUE(run.FromDescriptor()) << run.startedAs;
    EXPECT_NE(Log().substr(before.size()).find("and reads its name as [/dev/fd/"),
              std::string::npos);
    std::printf("%s: %d launches ran the checked installer\n", row.program, launched);
  }
}

// The root a gate test below renames away (to "<root>-away") once the
// installer's folder has passed its gate, and the program it then places at
// the installer's name: one that leaves a mark when it runs.
std::string g_gatedRoot;
std::string g_gatedProgram;
std::string g_gatedMark;
int g_gatesPassed = 0;

void RenameTheGatedRootAway(const std::string&) {
  if (g_gatesPassed++ != 0) return;
  EXPECT_EQ(::rename(g_gatedRoot.c_str(), (g_gatedRoot + "-away").c_str()), 0)
      << std::strerror(errno);
  EXPECT_TRUE(kwtest::WriteTextFile(g_gatedProgram, "#!/bin/sh\necho ran > " + g_gatedMark + "\n"));
  EXPECT_EQ(::chmod(g_gatedProgram.c_str(), 0755), 0);
}

// The installer's folder is turned once, at its gate, into the root it lies
// below; the program is opened below that root held: the root renamed away
// and another program placed at the installer's name between the gate and
// the open, the installer of the held root runs, never the one at the name.
TEST_F(InstallerLaunchTest, TheInstallerRunsFromTheRootItsFolderGateHeld) {
  const std::string mark = kit->Folder() + "/named-ran";
  const std::string cache = kwhost::Path("SoftwareCache");
  const struct {
    const char* what;
    bool sil;
    std::string root;
    std::string program;
  } rows[] = {
      {"in the software cache", false, cache, packages + "/silent_install"},
      {"in the install home", true, home, home + "/installer/silent_install"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(StartRow(row.sil, mark));
    g_gatedRoot = row.root;
    g_gatedProgram = row.program;
    g_gatedMark = mark;
    g_gatesPassed = 0;
    KwSetPathGateHook(RenameTheGatedRootAway);
    auto request = Request(3, packages);
    const bool launched = Launch(request);
    KwSetPathGateHook(nullptr);
    EXPECT_GT(g_gatesPassed, 0);
    EXPECT_TRUE(launched) << Log();
    EXPECT_FALSE(kwtest::PathExists(mark)) << "the program at the installer's name ran";
    EXPECT_EQ(installer->Runs().size(), 1u) << Log();
    // Everything back under its name for the next row.
    std::error_code error;
    std::filesystem::remove_all(row.root, error);
    ASSERT_EQ(::rename((row.root + "-away").c_str(), row.root.c_str()), 0) << std::strerror(errno);
  }
}

// The installer's folder a second gate test below swaps, once the answer
// folder of a SIL client has passed its gate (the installer's folder passed
// its own before): moved away (to "<folder>-away") and another folder put at
// its name, whose installer leaves a mark when it runs.
std::string g_swappedFolder;

void SwapTheInstallerFolderAtTheSecondGate(const std::string&) {
  if (g_gatesPassed++ != 1) return;
  EXPECT_EQ(::rename(g_swappedFolder.c_str(), (g_swappedFolder + "-away").c_str()), 0)
      << std::strerror(errno);
  const std::string program = g_swappedFolder + "/silent_install";
  EXPECT_TRUE(kwtest::WriteTextFile(program, "#!/bin/sh\necho ran > " + g_gatedMark + "\n"));
  EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
}

// The installer is opened from the very folder that was found there when the
// launch looked for it: that folder moved away and another put at its name
// before the program is opened, the installer of the folder found runs.
TEST_F(InstallerLaunchTest, TheInstallerRunsFromTheFolderTheLaunchFound) {
  const std::string mark = kit->Folder() + "/named-ran";
  ASSERT_NO_FATAL_FAILURE(StartRow(true, mark));
  g_swappedFolder = home + "/installer";
  g_gatedMark = mark;
  g_gatesPassed = 0;
  KwSetPathGateHook(SwapTheInstallerFolderAtTheSecondGate);
  auto request = Request(3, packages);
  const bool launched = Launch(request);
  KwSetPathGateHook(nullptr);
  EXPECT_EQ(g_gatesPassed, 2);
  EXPECT_TRUE(launched) << Log();
  EXPECT_FALSE(kwtest::PathExists(mark)) << "the program at the installer's name ran";
  EXPECT_EQ(installer->Runs().size(), 1u) << Log();
}

// The installer's folder is judged below the install home the worker holds,
// not below what stands at the home's name: the home renamed away after the
// worker took hold of it, and a folder put at its name whose "installer" is
// a link to a program outside both roots, the installer of the home held
// runs (its path where that home now stands), never the one at the name; a
// folder outside both roots is refused with its line.
TEST_F(InstallerLaunchTest, TheInstallerFolderIsJudgedInTheHomeTheWorkerHolds) {
  const std::string mark = kit->Folder() + "/named-ran";
  const std::string theirs = kit->Folder() + "/theirs";
  ASSERT_TRUE(
      kwtest::WriteTextFile(theirs + "/silent_install", "#!/bin/sh\necho ran > " + mark + "\n"));
  ASSERT_EQ(::chmod((theirs + "/silent_install").c_str(), 0755), 0);
  const std::string away = home + "-away";
  const std::string refused =
      "Folder [" + theirs + "] is neither under the install home nor under the software cache";
  const struct {
    const char* what;
    bool sil;
    std::string folder;  // the request's folder
    bool runs;           // else refused with the line refused
  } rows[] = {
      {"SIL client: the home's installer", true, packages, true},
      {"the request names the home's installer folder", false, home + "/installer", true},
      {"a folder outside both roots", false, theirs, false},
  };
  int job = 400;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(StartRow(row.sil, mark));
    auto request = Request(3, row.folder, ++job);
    std::unique_ptr<CKwPatchesUpdateDBClient> worker = Worker(request);
    ASSERT_TRUE(worker->SetVesperaDir());
    ASSERT_TRUE(worker->InstallHomeFolder());
    ASSERT_EQ(::rename(home.c_str(), away.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink(theirs.c_str(), (home + "/installer").c_str()), 0);
    const std::string before = Log();
    const bool launched = worker->LaunchInstaller(&request);
    const std::string log = Log().substr(before.size());
    EXPECT_FALSE(kwtest::PathExists(mark)) << "the program at the home's name ran";
    EXPECT_EQ(launched, row.runs) << log;
    std::vector<InstallerRun> runs = installer->Runs();
    if (row.runs) {
      ASSERT_EQ(runs.size(), 1u) << log;
      EXPECT_EQ(runs[0].argv[0], RealPath(away) + "/installer/silent_install");
    } else {
      EXPECT_TRUE(runs.empty());
      EXPECT_NE(log.find(refused), std::string::npos) << log;
      EXPECT_EQ(Events(job), std::vector<long long>({kLaunchFailed}));
    }
    // The home back under its name for the next row.
    ASSERT_EQ(::unlink((home + "/installer").c_str()), 0);
    ASSERT_EQ(::rmdir(home.c_str()), 0);
    ASSERT_EQ(::rename(away.c_str(), home.c_str()), 0) << std::strerror(errno);
  }
}

// The request's folder is judged below the software cache the worker holds,
// not below what stands at the cache's name: the cache renamed away after
// the worker took hold of it, and a folder put at its name whose "pkgs" is a
// link to a folder outside both roots, the installer of the cache held runs
// (its path where that cache now stands) and, on a SIL client, is given the
// answer file of the cache held; nothing of the folder the link leads to is
// run or read.
TEST_F(InstallerLaunchTest, TheInstallerFolderIsJudgedInTheCacheTheWorkerHolds) {
  const std::string mark = kit->Folder() + "/named-ran";
  const std::string theirs = kit->Folder() + "/theirs";
  ASSERT_TRUE(
      kwtest::WriteTextFile(theirs + "/silent_install", "#!/bin/sh\necho ran > " + mark + "\n"));
  ASSERT_EQ(::chmod((theirs + "/silent_install").c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(theirs + "/PushInstall/client1-input.xml", "theirs"));
  const std::string cache = kwhost::Path("SoftwareCache");
  const std::string away = cache + "-away";
  const struct {
    const char* what;
    bool sil;
    size_t argument;    // the argument that names a file of the request's folder
    std::string below;  // that file, below the cache held
  } rows[] = {
      {"the cache's installer", false, 0, "/pkgs/silent_install"},
      {"SIL client: the cache's answer file", true, 2, "/pkgs/PushInstall/client1-input.xml"},
  };
  int job = 500;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(StartRow(row.sil, mark));
    auto request = Request(3, packages, ++job);
    std::unique_ptr<CKwPatchesUpdateDBClient> worker = Worker(request);
    ASSERT_TRUE(worker->HoldSoftwareCacheRoot().IsSuccess());
    ASSERT_EQ(::rename(cache.c_str(), away.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink(theirs.c_str(), packages.c_str()), 0);
    const std::string before = Log();
    const bool launched = worker->LaunchInstaller(&request);
    const std::string log = Log().substr(before.size());
    EXPECT_TRUE(launched) << log;
    EXPECT_FALSE(kwtest::PathExists(mark)) << "the program behind the cache's name ran";
    std::vector<InstallerRun> runs = installer->Runs();
    ASSERT_EQ(runs.size(), 1u) << log;
    ASSERT_GT(runs[0].argv.size(), row.argument);
    EXPECT_EQ(runs[0].argv[row.argument], RealPath(away) + row.below);
    if (row.sil) {
      EXPECT_EQ(runs[0].File(runs[0].argv[row.argument]), answer);
    }
    // The cache back under its name for the next row.
    ASSERT_EQ(::unlink(packages.c_str()), 0);
    ASSERT_EQ(::rmdir(cache.c_str()), 0);
    ASSERT_EQ(::rename(away.c_str(), cache.c_str()), 0) << std::strerror(errno);
  }
}

// Whether the installer's folder (or the install home of the package
// remover) is there is asked of the root the worker holds, where the
// program is then opened: the root renamed away after the worker took hold
// of it and nothing left at its name, the program of the root held runs;
// nothing is said missing.
TEST_F(InstallerLaunchTest, TheFolderIsLookedAtInTheRootTheWorkerHolds) {
  const std::string cache = kwhost::Path("SoftwareCache");
  const struct {
    const char* what;
    bool sil;
    int operation;
    std::string root;     // renamed away once held
    std::string program;  // below root, as it runs
  } rows[] = {
      {"the cache's installer folder", false, 3, cache, "/pkgs/silent_install"},
      {"the home's installer folder on a SIL client", true, 3, home, "/installer/silent_install"},
      {"the install home of the package remover", false, 4, home, "/kwpkgrm"},
  };
  int job = 600;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(StartRow(row.sil, kit->Folder() + "/no-mark"));
    auto request = Request(row.operation, packages, ++job);
    std::unique_ptr<CKwPatchesUpdateDBClient> worker = Worker(request);
    ASSERT_TRUE(worker->SetVesperaDir());
    ASSERT_TRUE(worker->HoldSoftwareCacheRoot().IsSuccess());
    const std::string away = row.root + "-away";
    ASSERT_EQ(::rename(row.root.c_str(), away.c_str()), 0) << std::strerror(errno);
    const std::string before = Log();
    const bool launched = worker->LaunchInstaller(&request);
    const std::string held = RealPath(away);
    ASSERT_EQ(::rename(away.c_str(), row.root.c_str()), 0) << std::strerror(errno);
    const std::string log = Log().substr(before.size());
    EXPECT_TRUE(launched) << log;
    EXPECT_EQ(log.find("exist"), std::string::npos) << log;
    std::vector<InstallerRun> runs = installer->Runs();
    EXPECT_EQ(runs.size(), 1u) << log;
    if (runs.size() != 1u) continue;
    EXPECT_TRUE(runs[0].FromDescriptor() || runs[0].startedAs == held + row.program)
        << runs[0].startedAs;
  }
}

// A home the worker could not take hold of (a setting longer than the worker
// keeps) is no root the installer's folder can lie below: its installer,
// there all the same, is refused at the folder's gate with the folder's
// line, which says why, and never runs.
TEST_F(InstallerLaunchTest, AHomeTheWorkerCouldNotHoldHoldsNoInstallerFolder) {
  std::string longHome = kwhost::Path("long");
  while (longHome.size() < 1100) longHome += "/" + std::string(200, 'h');
  ASSERT_TRUE(installer->Place(longHome + "/installer/silent_install"));
  ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", longHome));
  ASSERT_TRUE(kit->SetString("client1", "Installer", "nSILClient", "1"));
  kit->Use("client1");
  const std::string before = Log();
  auto request = Request(3, packages, 450);
  EXPECT_FALSE(Launch(request));
  const std::string log = Log().substr(before.size());
  EXPECT_TRUE(installer->Runs().empty());
  // The folder's line (cut where the worker's error text ends), then why.
  EXPECT_NE(log.find("[LaunchInstaller] Folder [" + longHome.substr(0, 500)), std::string::npos)
      << log;
  EXPECT_NE(log.find("the install home [" + longHome + "] is not held"), std::string::npos) << log;
  EXPECT_EQ(log.find("Permission denied"), std::string::npos) << log;
  EXPECT_EQ(Events(450), std::vector<long long>({kLaunchFailed}));
}

// The answer-file name: special characters replaced from the third
// character on; anything but [A-Za-z0-9._-] left after that is refused.
TEST(AnswerFileName, SpecialCharactersAreReplacedFromTheThirdOnAndTheRestRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cl1", "cl1-input.xml"},
      {"ab:cd/ef", "ab_cd_ef-input.xml"},
      {"host.example-1_x", "host.example-1_x-input.xml"},
      {"ab/../../x", "ab_.._.._x-input.xml"},  // one component after the replacement
      // Refused ("" expected):
      {"a:b", ""},  // the colon is the second character: it stays
      {"/x", ""},
      {"", ""},
      {"cl 1", ""},
      {"cl\n1", ""},
      {"cl\x01", ""},
      {"cl\\1", ""},
      {std::string(201, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string name = "unchanged";
    EXPECT_EQ(MakeAnswerFileName(c.first, name), !c.second.empty());
    EXPECT_EQ(name, c.second.empty() ? "unchanged" : c.second);
  }
}

}  // namespace
