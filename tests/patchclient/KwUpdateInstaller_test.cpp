// The update installer's files on a client, written by the library's own
// routines: the install of an update-operation request (UNIX and Windows
// forms) and the legacy update request. This process plays client1 (its
// install home "<root>/install", its software cache "<root>/SoftwareCache");
// the job manager is the fake Mainhost, which records every report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "common/KwJobQuitFlags.h"
#include "common/KwPatchesExports.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwUpdateInstallFiles.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/OpenGate.h"
#include "support/TempHostRoot.h"
#include "support/TestInstaller.h"
#include "support/UnprivilegedSwapper.h"
#include "support/SetUpFiles.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::FakeMH;
using UpdatePatches::UpdatesOpReq;

// A legacy install record of update "U1" (a feature-release update: the
// KwSPUpdates.txt list) of feature release "SP16" for client1 from the
// Mainhost, in location, with the texts it points at owned here.
struct LegacyRecord {
  LegacyRecord(const std::string& location, long long job, int operationType) {
    for (const std::string& t :
         {location, std::string("client1.kwtest*client1"), std::string("mh.kwtest*mh"),
          std::string("SP16"), std::string("U1")}) {
      texts.emplace_back(t.begin(), t.end());
      texts.back().push_back('\0');
    }
    entries[0].updateType = 1;
    entries[0].updateName = texts[4].data();
    record.updateLocation = texts[0].data();
    record.clientInterfaceName = texts[1].data();
    record.mhInterfaceName = texts[2].data();
    record.spName = texts[3].data();
    record.numPatches = 1;
    record.patches = entries;
    record.jobId = static_cast<int>(job);
    record.operationType = operationType;
    record.locationType = 1;
  }
  LegacyRecord(const LegacyRecord&) = delete;
  LegacyRecord& operator=(const LegacyRecord&) = delete;

  std::vector<std::vector<char>> texts;
  KWSP_PatchInfo entries[1];
  KWSP_AutoUpdateDataReq61 record{};
};

class UpdateInstallerFiles : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMainhost());
    root = kit->Root("client1");
    home = root + "/install";
    cache = root + "/SoftwareCache";
    location = cache + "/KWUpdates/16/Unix";
    ASSERT_TRUE(kwtest::WriteTextFile(location + "/readme", "updates"));
  }

  // Makes above + "/install" client1's install home (its folder and its
  // setting) and works as client1.
  void HomeBelow(const std::string& above) {
    ASSERT_TRUE(kwtest::MakeFolders(above + "/install"));
    ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", above + "/install"));
    kit->Use("client1");
  }

  // An install request for client1 from the update agent "ua".
  UpdatesOpReq Request(unsigned long long jobId, const std::string& where,
                       const std::vector<std::string>& spUpdates,
                       const std::vector<std::string>& addUpdates, const std::string& spName,
                       const std::string& mangled = "") {
    UpdatesOpReq request;
    request.setOperationType(1);
    request.setOpJobId(static_cast<int64_t>(jobId));
    UpdatePatches::RemClientInfo target;
    target.setMangledName(mangled.empty() ? kit->Mangled("client1") : mangled);
    target.setCachePath(where);
    target.setClientId(7);
    request.setRemClientInfo(target);
    UpdatePatches::RemoteCacheInfo agent;
    agent.setCacheHostName("ua.kwtest*ua");
    request.addUpdateAgents(agent);
    request.makeFeatureReleaseUpdates();
    for (const std::string& u : spUpdates) request.addFeatureReleaseUpdates(u);
    request.makeAdditionalUpdates();
    for (const std::string& u : addUpdates) request.addAdditionalUpdates(u);
    request.setFeatureReleaseName(spName);
    return request;
  }

  std::string Home(const std::string& name) const { return home + "/" + name; }

  // Events the job manager received for a job, in order; waits (real time)
  // until there are count of them.
  std::vector<long long> Events(long long jobId, size_t count) {
    return FakeMH::WaitForJobEvents(mhRoot, jobId, count);
  }

  // What a request whose cache was moved to moved (the location below it at
  // below) left: its installer refused as one that may not run, named as
  // named, never missing; nothing but the swapped-in readme at the cache's
  // name; for the legacy form, its list and install lock in the moved
  // cache. Then the moved cache goes back to its name, what stood there
  // aside (by job).
  void ExpectTheInstallInTheMovedCache(const std::string& log, const std::string& named,
                                       const std::string& moved, const std::string& below,
                                       bool legacy, long long job) {
    EXPECT_EQ(Count(log, "Permission denied - cannot execute " + named + "/InstallUpdates"), 1u)
        << log;
    EXPECT_EQ(Count(log, "doesnot exist"), 0u) << log;
    EXPECT_EQ(kwtest::FilesBelow(cache), std::vector<std::string>{below.substr(1) + "/readme"});
    if (legacy) {
      EXPECT_EQ(kwtest::ReadTextFile(moved + below + "/" + kwupd::kSPListName), "U1\n");
      EXPECT_TRUE(Exists(moved + below + "/" + kwupd::kInstallLockName));
    }
    ASSERT_EQ(::rename(cache.c_str(), (cache + ".swapped" + std::to_string(job)).c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), cache.c_str()), 0);
  }

  // An installer in the location that may not be run: a request that finds
  // it refuses it as such (never missing) and starts nothing.
  void PlaceAnInstallerThatMayNotRun() {
    ASSERT_TRUE(kwtest::WriteTextFile(location + "/InstallUpdates", "#!/bin/sh\n"));
    ASSERT_EQ(::chmod((location + "/InstallUpdates").c_str(), 0644), 0);
  }

  // The two forms of an install request.
  struct InstallForm {
    const char* what;
    bool legacy;  // the legacy record of operation type 2 (its files in the location)
  };
  static constexpr InstallForm kInstallForms[] = {{"an update-operation request", false},
                                                  {"a legacy install request", true}};

  // Asks worker (of job) to install "U1" from the location, as the update
  // road's request or as the legacy record of operation type 2 (legacy),
  // inside around (a gate, or the plain call); the lines the install wrote.
  // Neither form reports its installer missing.
  std::string InstallFromTheLocation(
      CKwPatchesUpdateDBClient& worker, long long job, bool legacy,
      const std::function<void(const std::function<void()>&)>& around) {
    UpdatesOpReq request = Request(job, location, {"U1"}, {}, "SP16");
    LegacyRecord record(location, job, 2);
    bool missing = false;
    const std::string before = Log();
    around([&] {
      EXPECT_FALSE(
          legacy ? worker.initiatePatchInstallation(&record.record)
                 : worker.InitiatePatchInstall10PlusUnixClient(&request, "client1", 0, 0, missing));
    });
    EXPECT_FALSE(missing);
    return Log().substr(before.size());
  }

  std::string root, home, cache, location;
};

// Requests whose values would change what runs or add keys to the
// configuration file: refused before anything is written or run, reported
// as a failed installation (never as a missing installer).
TEST_F(UpdateInstallerFiles, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(kwtest::WriteTextFile(root + "/outside/InstallUpdates", "#!/bin/sh\n"));
  ::chmod((root + "/outside/InstallUpdates").c_str(), 0755);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (cache + "/away").c_str()), 0);
  // Why a location is refused: where it is, and why the software cache does
  // not take it.
  auto notAllowed = [](const std::string& where, const std::string& why) {
    return "Refusing to install updates: the update location [" + where +
           "] is not under an allowed folder (" + why + ")";
  };
  auto notUnder = [&](const std::string& where) {
    return notAllowed(where, "path [" + where + "] is not under [" + cache + "]");
  };
  struct Case {
    const char* name;
    std::string where;
    std::vector<std::string> sp, add;
    std::string spName;
    std::string mangled = "";  // the target's mangled name; "" for client1's
    std::string reason = "";   // why it is refused, in the log
  };
  const std::vector<Case> cases = {
      {"parent folder",
       location + "/../../../../outside",
       {"U1"},
       {},
       "SP16",
       "",
       notAllowed(location + "/../../../../outside",
                  "path [" + location + "/../../../../outside] leaves [" + cache + "]")},
      {"absolute path outside",
       root + "/outside",
       {"U1"},
       {},
       "SP16",
       "",
       notUnder(root + "/outside")},
      {"relative path",
       "KWUpdates/16/Unix",
       {"U1"},
       {},
       "SP16",
       "",
       notAllowed("KWUpdates/16/Unix", "path [KWUpdates/16/Unix] is not an absolute path")},
      {"a link out of the cache",
       cache + "/away",
       {"U1"},
       {},
       "SP16",
       "",
       notAllowed(cache + "/away", "link [" + cache + "/away] points out of [" + cache + "]")},
      {"newline in the location", location + "\nNUMSPUPDATES=9", {}, {}, ""},
      {"newline in the feature release name", location, {"U1"}, {}, "SP16\nJOBID=1"},
      {"control character in an update", location, {"U1"}, {"U2\x01"}, "SP16"},
      {"newline in an update", location, {"U1\nSPNAME=x"}, {}, "SP16"},
      // The client name becomes the MACHINENAME line.
      {"newline in the client name",
       location,
       {"U1"},
       {},
       "SP16",
       "host*client1\nJOBID=9",
       "the client name [client1?JOBID=9] holds a control character"},
  };
  long long job = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    UpdatesOpReq request = Request(job, c.where, c.sp, c.add, c.spName, c.mangled);
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    const size_t logBefore = Log().size();
    EXPECT_FALSE(worker.InitiatePatchInstall10PlusClient(&request));
    if (!c.reason.empty()) {
      EXPECT_NE(Log().find(c.reason, logBefore), std::string::npos) << Log().substr(logBefore);
    }
    EXPECT_EQ(Events(job, 1), std::vector<long long>{0x44000073});
    for (const char* name : {"KwSPUpdates.txt", "KwUpdates.txt", "KwSPUpdatesConfig.txt"})
      EXPECT_FALSE(Exists(Home(name))) << name;
  }
  EXPECT_EQ(Count(Log(), "Refusing to install updates"), cases.size()) << Log();
  EXPECT_EQ(Count(Log(), "InstallUpdate command to invoke"), 0u);
}

// The lists are written before the installer is looked for; a missing
// installer is reported as such, one that cannot be run as a failure.
TEST_F(UpdateInstallerFiles, AMissingInstallerIsReportedApartFromOneThatCannotRun) {
  UpdatesOpReq request = Request(601, location, {"U1", "U2"}, {"A1"}, "SP16");
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(601);
  EXPECT_FALSE(worker.InitiatePatchInstall10PlusClient(&request));
  EXPECT_EQ(Events(601, 1), std::vector<long long>{0x44000180});
  EXPECT_EQ(kwtest::ReadTextFile(Home("KwSPUpdates.txt")), "U1\nU2\n");
  EXPECT_EQ(kwtest::ReadTextFile(Home("KwUpdates.txt")), "A1\n");
  EXPECT_FALSE(Exists(Home("KwSPUpdatesConfig.txt")));
  EXPECT_NE(Log().find("Install update utility [" + location + "/InstallUpdates] is not present."),
            std::string::npos);

  ASSERT_TRUE(kwtest::WriteTextFile(location + "/InstallUpdates", "#!/bin/sh\n"));
  ::chmod((location + "/InstallUpdates").c_str(), 0644);
  UpdatesOpReq again = Request(602, location, {}, {}, "");
  bool missing = false;
  EXPECT_FALSE(worker.InitiatePatchInstall10PlusUnixClient(&again, "client1", 0, 0, missing));
  EXPECT_FALSE(missing);
  EXPECT_NE(Log().find("Permission denied - cannot execute " + location + "/InstallUpdates"),
            std::string::npos);
  EXPECT_EQ(kwtest::ReadTextFile(Home("KwSPUpdates.txt")), "");

  // Without an update agent nothing is written.
  UpdatesOpReq noAgent = Request(603, location, {"U9"}, {}, "SP16");
  noAgent.clearUpdateAgents();
  EXPECT_FALSE(worker.InitiatePatchInstall10PlusClient(&noAgent));
  EXPECT_EQ(Events(603, 1), std::vector<long long>{0x44000073});
  EXPECT_EQ(kwtest::ReadTextFile(Home("KwSPUpdates.txt")), "");
}

// The installer's name as the link policy reads it: a link to nothing is a
// missing installer, one leading out of the software cache is refused with
// its line, one that stays inside runs the installer behind it under the
// path the request gives it; an installer that cannot be started says why.
TEST_F(UpdateInstallerFiles, TheInstallersNameIsReadAsTheLinkPolicySays) {
  kwtest::TestInstaller installer(root + "/installer-record");
  ASSERT_TRUE(installer.Place(cache + "/elsewhere/InstallUpdates"));
  ASSERT_TRUE(installer.Place(root + "/outside/InstallUpdates"));
  const std::string program = location + "/InstallUpdates";
  const struct {
    const char* what;
    std::string link;  // the link's text; "" for an empty file
    long long event;   // 0: installed
    std::string line;
  } rows[] = {
      {"a link to nothing", "nothing", 0x44000180,
       "Install update utility [" + program + "] is not present."},
      {"a link leading out of the cache", root + "/outside/InstallUpdates", 0x44000073,
       "Refusing link [" + program + "] to ["},
      {"a link that stays inside", "../../../elsewhere/InstallUpdates", 0, "Executing "},
      {"an installer that cannot start", "", 0x44000073,
       "Program [" + program + "] could not be started: Exec format error"},
  };
  long long job = 640;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ++job;
    installer.ClearRuns();
    ::unlink(program.c_str());
    if (row.link.empty()) {
      ASSERT_TRUE(kwtest::WriteTextFile(program, ""));
      ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(::symlink(row.link.c_str(), program.c_str()), 0);
    }
    const std::string before = Log();
    UpdatesOpReq request = Request(job, location, {"U1"}, {}, "SP16");
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    EXPECT_EQ(worker.InitiatePatchInstall10PlusClient(&request), row.event == 0);
    if (row.event != 0) {
      EXPECT_EQ(Events(job, 1), std::vector<long long>{row.event});
    }
    const std::string log = Log().substr(before.size());
    EXPECT_EQ(Count(log, row.line), 1u) << log;
    std::vector<kwtest::InstallerRun> runs = installer.Runs();
    ASSERT_EQ(runs.size(), row.event == 0 ? 1u : 0u);
    if (!runs.empty()) {
      EXPECT_EQ(runs[0].startedAs, program);
    }
  }
}

// The user who may write the update location exchanges, again and again,
// the update installer with his link to a program of his outside the
// software cache, while the install requests repeat: only the checked
// installer runs, never his.
TEST_F(UpdateInstallerFiles, AnInstallerSwappedByTheUserWhoMayWriteItsFolderNeverRuns) {
  kwtest::TestInstaller installer(root + "/installer-record");
  const std::string program = location + "/InstallUpdates";
  ASSERT_TRUE(installer.Place(program));
  const std::string mark = kit->Folder() + "/unchecked-ran";
  ASSERT_TRUE(kwtest::GiveFolderAndLink(kit->Folder(), location,
                                        kit->Folder() + "/theirs/InstallUpdates", mark));
  int installed = 0;
  {
    kwtest::UnprivilegedSwapper swapper(program, location + "/own");
    ASSERT_TRUE(swapper.Running()) << swapper.Failure();
    for (int job = 660; job < 710 && !kwtest::PathExists(mark); ++job) {
      UpdatesOpReq request = Request(job, location, {"U1"}, {}, "SP16");
      CKwPatchesUpdateDBClient worker;
      worker.SetJobId(job);
      installed += worker.InitiatePatchInstall10PlusClient(&request);
    }
    swapper.Stop();
  }
  EXPECT_FALSE(kwtest::PathExists(mark));
  EXPECT_GT(installed, 0);
  std::vector<kwtest::InstallerRun> runs = installer.Runs();
  EXPECT_EQ(runs.size(), static_cast<size_t>(installed));
  for (const kwtest::InstallerRun& run : runs) EXPECT_TRUE(run.FromDescriptor()) << run.startedAs;
  std::printf("%d install requests ran the checked installer\n", installed);
}

// One install must not block every later one: the install lock is waited
// for at most UpdateFlags / nInstallLockWaitTimeOutInMin minutes and the
// installer is stopped after nInstallUpdatesTimeOutInMin minutes (host time,
// scaled here); each runs out as a failed installation, and the lock is free
// again afterwards.
TEST_F(UpdateInstallerFiles, TheInstallLockAndTheInstallerAreWaitedForWithinTheirLimits) {
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.001);
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nInstallLockWaitTimeOutInMin", 1));
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nInstallUpdatesTimeOutInMin", 1));
  kit->Use("client1");
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/keep", ""));
  const std::string gate = root + "/installer-may-end";
  ASSERT_TRUE(
      kwtest::WriteTextFile(location + "/InstallUpdates",
                            "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"));
  ::chmod((location + "/InstallUpdates").c_str(), 0755);

  // Runs one install; the guard only keeps a wait without limit from hanging
  // the test (it then lets the holder go and the test fails).
  auto install = [&](unsigned long long job, const std::function<void()>& release) {
    UpdatesOpReq request = Request(job, location, {"U1"}, {}, "SP16");
    std::future<bool> done = std::async(std::launch::async, [&request, job] {
      CKwPatchesUpdateDBClient worker;
      worker.SetJobId(job);
      return worker.InitiatePatchInstall10PlusClient(&request);
    });
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) release();
    const bool ok = done.get();
    EXPECT_TRUE(ended) << "job " << job << " waited without limit";
    return ok;
  };

  // Another request holds the lock beyond the wait.
  const std::string lockFile = home + "/" + kwupd::kInstallLockName;
  int holder = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_FALSE(install(701, [&] {
    ::close(holder);
    holder = -1;
    kwtest::WriteTextFile(gate, "");
  }));
  EXPECT_EQ(Events(701, 1), std::vector<long long>{0x44000073});
  EXPECT_FALSE(Exists(Home("KwSPUpdates.txt")));
  EXPECT_EQ(Count(Log(), "Another update install held the install lock in [" + home + "]"), 1u)
      << Log();
  if (holder >= 0) ::close(holder);

  // An installer that does not end is stopped at its limit.
  EXPECT_FALSE(install(702, [&] { kwtest::WriteTextFile(gate, ""); }));
  EXPECT_EQ(Events(702, 1), std::vector<long long>{0x44000073});
  EXPECT_EQ(Count(Log(), "The update installer did not end within [1] minutes"), 1u) << Log();
  int next = ::open(lockFile.c_str(), O_RDWR);
  ASSERT_GE(next, 0);
  EXPECT_EQ(::flock(next, LOCK_EX | LOCK_NB), 0);
  ::close(next);

  // An installer that ends is waited for as before (on the unscaled clock, so
  // that a slow start of the shell on a busy machine is not taken for a hang).
  ASSERT_TRUE(kwtest::WriteTextFile(gate, ""));
  kwclock::SetScale(oldScale);
  EXPECT_TRUE(install(703, [] {}));
}

// A quit of the job while the update installer runs never stops it halfway:
// the installer completes, the request returns as installed, and the quit
// stands for what the job does next.
TEST_F(UpdateInstallerFiles, AQuitWhileTheInstallerRunsTakesEffectOnceItHasEnded) {
  kit->Use("client1");
  const std::string started = root + "/installer-started";
  const std::string gate = root + "/installer-may-end";
  const std::string finished = root + "/installer-finished";
  ASSERT_TRUE(kwtest::WriteTextFile(location + "/InstallUpdates",
                                    "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -e '" + gate +
                                        "' ]; do sleep 0.05; done\necho installed > '" + finished +
                                        "'\n"));
  ::chmod((location + "/InstallUpdates").c_str(), 0755);
  const unsigned long long job = 711;
  std::thread quitter([&] {
    for (int i = 0; i < 2000 && !Exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kwjobs::RequestQuit(job);
    KwSetQuitFlagForJob(job);
    // Several of the run's looks at the quit pass before the installer may end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kwtest::WriteTextFile(gate, "");
  });
  UpdatesOpReq request = Request(job, location, {"U1"}, {}, "SP16");
  bool installed = false;
  {
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    installed = worker.InitiatePatchInstall10PlusClient(&request);
  }
  quitter.join();
  EXPECT_TRUE(installed);
  EXPECT_EQ(kwtest::ReadTextFile(finished), "installed\n");
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Program [" + location +
                           "/InstallUpdates] installs or removes software: the job was told to "
                           "quit, which takes effect once the program has ended"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "job=711 L1 [launchPatchInstaller] Returned from Patch installation"), 1u)
      << log;
  EXPECT_TRUE(checkQuitFlagForJob(static_cast<unsigned long>(job)));
  EXPECT_TRUE(kwjobs::IsQuitRequested(job));
  kwjobs::ClearQuit(job);
}

// A command line handed in by another module runs its program with the
// arguments as written, never through a shell: what a shell would act on
// (";", "$(...)", ">") reaches the program as text, and double quotes keep a
// blank inside one argument. The installer's exit code is its own business;
// a command that cannot start, or names nothing to run, fails.
TEST_F(UpdateInstallerFiles, ACommandLineRunsItsProgramWithoutAShell) {
  kwtest::TestInstaller installer(root + "/installer-record");
  const std::string program = location + "/InstallUpdates";
  const std::string blank = root + "/with blank/InstallUpdates";
  ASSERT_TRUE(installer.Place(program));
  ASSERT_TRUE(installer.Place(blank));
  ASSERT_TRUE(installer.SetExitCode(3));
  const std::string config = root + "/my config.txt";
  const std::string marker = root + "/shell-ran";
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> argv;  // what the program receives
  };
  const std::vector<Case> cases = {
      {"plain",
       program + " -autoupdate -vm inst1 " + root + "/c.txt -Local",
       {program, "-autoupdate", "-vm", "inst1", root + "/c.txt", "-Local"}},
      {"shell syntax",
       program + "\t-vm  \"" + config + "\" ;touch " + marker + " $(touch " + marker + ") >" +
           marker,
       {program, "-vm", config, ";touch", marker, "$(touch", marker + ")", ">" + marker}},
      {"quoted program", "\"" + blank + "\" -a\"b c\"d \"\"", {blank, "-ab cd", ""}},
  };
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(801);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installer.ClearRuns();
    std::vector<char> command(c.command.begin(), c.command.end());
    command.push_back('\0');
    EXPECT_TRUE(worker.launchPatchInstaller(command.data(), nullptr, nullptr, nullptr));
    std::vector<kwtest::InstallerRun> runs = installer.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, c.argv);
  }
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(Count(Log(), "job=801 L1 [launchPatchInstaller] Returned from Patch installation"),
            cases.size());

  installer.ClearRuns();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "it names no program"},
      {" \t ", "it names no program"},
      {"\"" + program + " -vm x", "a double quote is not closed"},
  };
  for (const auto& r : refused) {
    std::vector<char> command(r.first.begin(), r.first.end());
    command.push_back('\0');
    EXPECT_FALSE(worker.launchPatchInstaller(command.data(), nullptr, nullptr, nullptr));
    EXPECT_NE(Log().find("]: " + r.second), std::string::npos) << r.second;
  }
  EXPECT_FALSE(worker.launchPatchInstaller(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Count(Log(), "Cannot run the update installer: no command line was given"), 1u);
  std::string absent = location + "/absent -vm x";
  EXPECT_FALSE(worker.launchPatchInstaller(&absent[0], nullptr, nullptr, nullptr));
  EXPECT_EQ(Count(Log(), "[launchPatchInstaller]  ** System returned with [-1]"), 1u) << Log();
  EXPECT_TRUE(installer.Runs().empty());
}

// The command of another module is stopped at the installer's limit like the
// library's own installs (host time, scaled here).
TEST_F(UpdateInstallerFiles, ACommandLineIsStoppedAtTheInstallersLimit) {
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.001);
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nInstallUpdatesTimeOutInMin", 1));
  kit->Use("client1");
  // The gate only keeps a wait without limit from hanging the test.
  const std::string gate = root + "/installer-may-end";
  const std::string program = root + "/hangs";
  ASSERT_TRUE(kwtest::WriteTextFile(
      program, "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"));
  ::chmod(program.c_str(), 0755);
  std::future<bool> done = std::async(std::launch::async, [&program] {
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(802);
    std::string command = program + " -vm x";
    return worker.launchPatchInstaller(&command[0], nullptr, nullptr, nullptr);
  });
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) kwtest::WriteTextFile(gate, "");
  kwclock::SetScale(oldScale);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(ended) << "the installer was waited for without limit";
  EXPECT_EQ(Count(Log(), "The update installer did not end within [1] minutes"), 1u) << Log();
}

// The Windows form: its three files in "<home>\Updates" with the Windows
// configuration lines and its command line; the Windows program itself
// cannot run here.
TEST_F(UpdateInstallerFiles, TheWindowsFormWritesItsFilesAndCommandLine) {
  struct Case {
    const char* name;
    std::string spName;
    std::vector<std::string> add;
    std::vector<std::string> expected;
  };
  const std::string folder = home + "\\Updates";
  const std::string where = "C:\\Program Files\\KW\\Updates";
  const std::vector<Case> cases = {
      {"named feature release",
       "SP16",
       {"A1"},
       {"SPNAME=SP16", "SERVICEPACK=YES", "SPUPDATESFILE=" + folder + "\\KwSPUpdates.txt",
        "HOSTNAME=client1", "LOGFILE=" + home, "INSTALLPATH=" + where,
        "UPDATESFILE=" + folder + "\\KwUpdates.txt"}},
      {"\"None\" leaves out the feature release",
       "None",
       {},
       {"HOSTNAME=client1", "LOGFILE=" + home, "INSTALLPATH=" + where}},
      {"\"none\" keeps it",
       "none",
       {},
       {"SPNAME=none", "SERVICEPACK=YES", "SPUPDATESFILE=" + folder + "\\KwSPUpdates.txt",
        "HOSTNAME=client1", "LOGFILE=" + home, "INSTALLPATH=" + where}},
  };
  ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", home));
  kit->Use("client1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatesOpReq request = Request(0x1234567890ULL, where, {"U1"}, c.add, c.spName);
    request.setRebootRequired(1);
    request.setRestartShell(2);
    request.setRunDBMaintenance(1);
    CKwPatchesUpdateDBClient worker;
    bool missing = false;
    EXPECT_FALSE(worker.InitiatePatchInstall10PlusWinClient(&request, "client1", 0, 0, missing));
    EXPECT_FALSE(missing);
    std::string lines;
    for (const std::string& l : c.expected) lines += l + "\n";
    EXPECT_EQ(kwtest::ReadTextFile(folder + "\\KwSPUpdatesConfig.txt"), lines);
    EXPECT_EQ(kwtest::ReadTextFile(folder + "\\KwSPUpdates.txt"), "U1\n");
    EXPECT_STREQ(worker.GetErrorMsg(), "The Windows update installer cannot be run on this host");
  }
  const std::string command = "\"" + where + "\\InstallUpdates.exe\" -vm " +
                              KWPI_Focus::getFocus() + " -cfg \"" + folder +
                              "\\KwSPUpdatesConfig.txt\" -silent -autoupdate -local -JobId " +
                              std::to_string(0x1234567890ULL) + " -rebootreq -runDBMaintenance";
  EXPECT_EQ(Count(Log(), "InstallUpdate command to invoke: [" + command + "]"), cases.size())
      << Log();

  kwupd::WindowsCommandFlags all;
  all.rebootRequired = all.delayedReboot = all.removeIntersecting = all.restartWebService =
      all.restartShell = all.runDBMaintenance = true;
  EXPECT_EQ(kwupd::WindowsInstallUpdatesCommand("D:\\u", "Instance001", "D:\\c.txt", 5, all),
            "\"D:\\u\\InstallUpdates.exe\" -vm Instance001 -cfg \"D:\\c.txt\" -silent -autoupdate "
            "-local -JobId 5 -rebootreq -delayedreboot -rmvInterSectingDiag -iisserviceRestart "
            "-restartExplorer -runDBMaintenance");

  // A line break in a value is refused before anything is written.
  ::unlink((folder + "\\KwSPUpdatesConfig.txt").c_str());
  UpdatesOpReq bad = Request(9, where, {"U1"}, {}, "SP16\nHOSTNAME=other");
  CKwPatchesUpdateDBClient worker;
  bool missing = false;
  EXPECT_FALSE(worker.InitiatePatchInstall10PlusWinClient(&bad, "client1", 0, 0, missing));
  EXPECT_FALSE(Exists(folder + "\\KwSPUpdatesConfig.txt"));
}

// The Windows form's updates folder in the place of a link. One to a folder
// outside the host root: the folder is made and reached from its parent's
// handle, reached from the root, so the request is refused with the folder's
// line and nothing (not the install lock either) is made outside. So it is
// too when the link takes the folder's place after the request made it, as
// it opens it: the install lock is taken from the handle of the folder as
// it was reached. One to a folder inside the root is followed: the install
// lock is taken behind it.
TEST_F(UpdateInstallerFiles, AnUpdatesFolderThatIsALinkIsFollowedOnlyInsideTheRoot) {
  const std::string folder = home + "\\Updates";
  kwtest::TempFolder away;
  const std::string outside = away.Path();
  const std::string inside = root + "/inside";
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/keep", "keep"));
  ASSERT_TRUE(kwtest::MakeFolders(inside));
  ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", home));
  kit->Use("client1");
  const struct {
    const char* what;
    bool afterMaking;    // the link put in the folder's place as the request opens it
    std::string behind;  // where the link leads
    std::string line;    // the request's line ("" when the link is followed)
  } rows[] = {
      {"a link in the folder's place", false, outside,
       "Failed to create updates folder [" + folder + "]"},
      {"a link in the folder's place once it was made", true, outside,
       "Failed to create updates folder [" + folder + "]"},
      {"a link staying inside the root", false, inside, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(folder.c_str());
    ::rmdir(folder.c_str());
    const std::string link = row.afterMaking ? folder + ".spare" : folder;
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(row.behind.c_str(), link.c_str()), 0);
    UpdatesOpReq request = Request(12, "C:\\KW", {"U1"}, {}, "SP16");
    CKwPatchesUpdateDBClient worker;
    auto install = [&] {
      bool missing = false;
      EXPECT_FALSE(worker.InitiatePatchInstall10PlusWinClient(&request, "client1", 0, 0, missing));
    };
    if (row.afterMaking) {
      int gated = 0;
      ASSERT_TRUE(kwtest::RunWithOpenGate(
          install, folder.substr(folder.rfind('/') + 1), O_DIRECTORY,
          [&] { ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); },
          &gated));
      EXPECT_EQ(gated, 1);
    } else {
      install();
    }
    const std::string error = worker.GetErrorMsg();
    if (row.line.empty()) {
      EXPECT_EQ(error, "The Windows update installer cannot be run on this host");
      EXPECT_TRUE(kwtest::PathExists(inside + "/.KwSPUpdates.lock"));
      continue;
    }
    EXPECT_EQ(error.find(row.line), 0u) << error;
    EXPECT_EQ(kwtest::FilesBelow(outside), std::vector<std::string>{"keep"});
  }
}

// The Windows form takes hold of the folder above the install home where it
// reads the home's setting, once: that folder renamed away as the updates
// folder is opened, the lists, the configuration and the install lock land
// in the folder held (where it went), and nothing is made at its name.
TEST_F(UpdateInstallerFiles, TheFolderAboveTheHomeRenamedAwayKeepsTheWindowsFormsFiles) {
  const std::string above = root + "/above";
  const std::string moved = root + "/above.moved";
  ASSERT_NO_FATAL_FAILURE(HomeBelow(above));
  const std::string name = "install\\Updates";
  UpdatesOpReq request = Request(14, "C:\\KW", {"U1"}, {}, "SP16");
  CKwPatchesUpdateDBClient worker;
  int gated = 0;
  ASSERT_TRUE(kwtest::RunWithOpenGate(
      [&] {
        bool missing = false;
        EXPECT_FALSE(
            worker.InitiatePatchInstall10PlusWinClient(&request, "client1", 0, 0, missing));
      },
      name, O_DIRECTORY, [&] { ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0); }, &gated));
  EXPECT_EQ(gated, 1);
  EXPECT_STREQ(worker.GetErrorMsg(), "The Windows update installer cannot be run on this host");
  EXPECT_EQ(kwtest::ReadTextFile(moved + "/" + name + "\\KwSPUpdates.txt"), "U1\n");
  EXPECT_NE(kwtest::ReadTextFile(moved + "/" + name + "\\KwSPUpdatesConfig.txt"), "");
  EXPECT_TRUE(kwtest::PathExists(moved + "/" + name + "/" + kwupd::kInstallLockName));
  EXPECT_FALSE(kwtest::PathExists(above));
}

// The folder above the install home is taken hold of by the worker with the
// home (SetVesperaDir): renamed away after that hold and before the Windows
// form runs, the form works in the folder held (where it went), and nothing
// is made at its name.
TEST_F(UpdateInstallerFiles, TheWindowsFormWorksInTheFolderAboveTheHomeTheWorkerHolds) {
  const std::string above = root + "/held";
  const std::string moved = root + "/held.moved";
  ASSERT_NO_FATAL_FAILURE(HomeBelow(above));
  const std::string name = "install\\Updates";
  UpdatesOpReq request = Request(15, "C:\\KW", {"U2"}, {}, "SP16");
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.SetVesperaDir());
  ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0);
  bool missing = false;
  EXPECT_FALSE(worker.InitiatePatchInstall10PlusWinClient(&request, "client1", 0, 0, missing));
  EXPECT_STREQ(worker.GetErrorMsg(), "The Windows update installer cannot be run on this host");
  EXPECT_EQ(kwtest::ReadTextFile(moved + "/" + name + "\\KwSPUpdates.txt"), "U2\n");
  EXPECT_TRUE(kwtest::PathExists(moved + "/" + name + "/" + kwupd::kInstallLockName));
  EXPECT_FALSE(kwtest::PathExists(above));
}

// The install lock of a folder named by its path (the legacy request's
// update location, the install home) is taken in the folder reached from the
// configured root it lies below, where the path arrives. A link in the folder's place that stays
// inside the software cache is followed, the lock file made behind it; one
// that leads out, or one put in the folder's place as the lock opens it, is
// refused with the line that names it, and no lock file is made behind it.
TEST_F(UpdateInstallerFiles, TheInstallLockOfAFolderBehindALinkStaysInsideItsRoot) {
  kit->Use("client1");
  kwtest::TempFolder away;
  const std::string folder = cache + "/KWUpdates/16/Linked";
  const struct {
    const char* what;
    std::string behind;  // where the link leads
    bool atTheOpen;      // put in the folder's place as the lock opens it
  } rows[] = {
      {"a link staying inside the cache", location, false},
      {"a link leading out", away.Path(), false},
      {"a link leading out, put in the folder's place at the open", away.Path(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string link = row.atTheOpen ? folder + ".spare" : folder;
    ::unlink(folder.c_str());
    ::unlink(link.c_str());
    if (row.atTheOpen) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    ASSERT_EQ(::symlink(row.behind.c_str(), link.c_str()), 0);
    std::unique_ptr<kwupd::InstallLock> lock;
    // The folder reached where its path arrives, the lock taken in it.
    auto take = [&] {
      kwfolder::Folder reached;
      const CTqError error = kwhost::ReachFromOutside(folder, kwfolder::kNone, reached);
      lock.reset(new kwupd::InstallLock(reached, error));
    };
    if (row.atTheOpen) {
      int gated = 0;
      ASSERT_TRUE(kwtest::RunWithOpenGate(
          take, "Linked", O_DIRECTORY,
          [&] { ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); },
          &gated));
      EXPECT_EQ(gated, 1);
    } else {
      take();
    }
    ASSERT_TRUE(lock);
    const std::string lockFile = row.behind + "/" + kwupd::kInstallLockName;
    if (row.behind == location) {
      EXPECT_TRUE(lock->Held()) << lock->Error().AsString();
      EXPECT_TRUE(Exists(lockFile));
      continue;
    }
    EXPECT_FALSE(lock->Held());
    EXPECT_EQ(lock->Error().AsString().find("Refusing link [" + folder + "] to [" + row.behind +
                                            "]: it leads out of ["),
              0u)
        << lock->Error().AsString();
    EXPECT_FALSE(Exists(lockFile));
  }
}

// The update location is turned once, at the request's gate, into the
// software cache held and the location below it: the cache renamed away
// right after the gate and another one, without an installer, put at its
// name, the request still finds the installer of the folder the gate
// checked, where it went (one that may not be run, so that nothing is
// started under the gate: it is refused as such, never missing), and the
// legacy form's lists and install lock land there too; nothing of the
// request reaches the cache now at the name.
TEST_F(UpdateInstallerFiles, TheLocationTheGateCheckedIsTheOneInstalledFrom) {
  ASSERT_NO_FATAL_FAILURE(PlaceAnInstallerThatMayNotRun());
  const std::string moved = cache + ".moved";
  const std::string below = location.substr(cache.size());  // "/KWUpdates/16/Unix"
  long long job = 720;
  for (const InstallForm& row : kInstallForms) {
    SCOPED_TRACE(row.what);
    ++job;
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    int gated = 0;
    const std::string log =
        InstallFromTheLocation(worker, job, row.legacy, [&](const std::function<void()>& install) {
          EXPECT_TRUE(kwtest::RunWithOpenGateAfter(
              install, "Unix", O_DIRECTORY,
              [&] {
                ASSERT_EQ(::rename(cache.c_str(), moved.c_str()), 0);
                ASSERT_TRUE(kwtest::WriteTextFile(location + "/readme", "swapped"));
              },
              &gated));
        });
    ASSERT_EQ(gated, 1);
    ExpectTheInstallInTheMovedCache(log, location, moved, below, row.legacy, job);
  }
}

// The update location is turned below the software cache the worker holds
// (taken from its setting before the request came), never below the folder
// at the setting's name when the request comes: the cache is renamed away
// after the worker took hold of it and another one, whose location has no
// installer, put at its name. The request finds the installer of the held
// cache, named where it now stands (one that may not be run, so that nothing
// is started: it is refused as such, never missing), and the legacy form's
// lists and install lock land there too; nothing of the request reaches the
// cache at the name.
TEST_F(UpdateInstallerFiles, TheLocationIsTurnedBelowTheCacheTheWorkerHolds) {
  ASSERT_NO_FATAL_FAILURE(PlaceAnInstallerThatMayNotRun());
  const std::string moved = cache + ".moved";
  const std::string below = location.substr(cache.size());  // "/KWUpdates/16/Unix"
  long long job = 740;
  for (const InstallForm& row : kInstallForms) {
    SCOPED_TRACE(row.what);
    ++job;
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
    ASSERT_EQ(::rename(cache.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(location + "/readme", "swapped"));
    const std::string log = InstallFromTheLocation(
        worker, job, row.legacy, [](const std::function<void()>& install) { install(); });
    ExpectTheInstallInTheMovedCache(log, moved + below, moved, below, row.legacy, job);
  }
}

// Each way an install of the UNIX form ends after the request was accepted,
// with the line that says why: the install lock, a list or the configuration
// that cannot be written in the install home (a folder where its file goes),
// a location gone. None of them is a missing installer, and none runs it.
TEST_F(UpdateInstallerFiles, EachWayAnAcceptedInstallFailsSaysWhy) {
  ASSERT_TRUE(kwtest::WriteTextFile(location + "/InstallUpdates", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod((location + "/InstallUpdates").c_str(), 0755), 0);
  const std::string gone = cache + "/KWUpdates/16/Gone";
  const struct {
    const char* what;
    std::string folderAt;  // a folder made where a file of the install home goes
    std::string where;     // the update location
    std::string line;
  } rows[] = {
      {"a folder where the lock file goes", Home(kwupd::kInstallLockName), location,
       "Failed to take the install lock in [" + home + "], errno [21]"},
      {"a folder where the feature release list goes", Home(kwupd::kSPListName), location,
       "Failed to create file for storing list of feature release updates [" +
           Home(kwupd::kSPListName) + "]"},
      {"a folder where the additional list goes", Home(kwupd::kAddListName), location,
       "Failed to create file for storing list of additional updates [" +
           Home(kwupd::kAddListName) + "]"},
      {"a location gone", "", gone,
       "Directory [" + gone + "] doesnot exist. Error : Cannot install Updates"},
      {"a folder where the configuration goes", Home(kwupd::kConfigName), location,
       "Failed to create configuration file for InstallUpdates [" + Home(kwupd::kConfigName) + "]"},
  };
  long long job = 750;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ++job;
    if (!row.folderAt.empty()) {
      ASSERT_TRUE(kwtest::MakeFolders(row.folderAt));
    }
    UpdatesOpReq request = Request(job, row.where, {"U1"}, {"A1"}, "SP16");
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    const std::string before = Log();
    bool missing = false;
    EXPECT_FALSE(worker.InitiatePatchInstall10PlusUnixClient(&request, "client1", 0, 0, missing));
    EXPECT_FALSE(missing);
    const std::string log = Log().substr(before.size());
    EXPECT_EQ(Count(log, row.line), 1u) << log;
    EXPECT_EQ(Count(log, "InstallUpdate command to invoke"), 0u) << log;
    if (!row.folderAt.empty()) kwtest::RemoveTree(row.folderAt);
  }
}

// Each way the Windows form fails once its updates folder is made, with the
// line that says why, as its last error: the install lock, a list or the
// configuration that cannot be written (a folder where its file goes). No
// command line is built for any of them.
TEST_F(UpdateInstallerFiles, EachWayTheWindowsFormFailsSaysWhy) {
  const std::string folder = home + "\\Updates";
  ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", home));
  kit->Use("client1");
  const struct {
    const char* what;
    std::string folderAt;  // a folder made where a file of the request goes
    std::string error;     // how the worker's last error begins
  } rows[] = {
      {"a folder where the lock file goes", folder + "/" + kwupd::kInstallLockName,
       "Failed to take the install lock in [" + folder + "], ErrorCode=[21]"},
      {"a folder where the feature release list goes", folder + "\\KwSPUpdates.txt",
       "Failed to create file for storing list of feature release updates [" + folder +
           "\\KwSPUpdates.txt], ErrorCode=["},
      {"a folder where the additional list goes", folder + "\\KwUpdates.txt",
       "Failed to create file for storing list of additional updates [" + folder +
           "\\KwUpdates.txt],ErrorCode=["},
      {"a folder where the configuration goes", folder + "\\KwSPUpdatesConfig.txt",
       "Failed to create configuration file for InstallUpdates [" + folder +
           "\\KwSPUpdatesConfig.txt],ErrorCode=["},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kwtest::MakeFolders(row.folderAt));
    UpdatesOpReq request = Request(13, "C:\\KW", {"U1"}, {"A1"}, "SP16");
    CKwPatchesUpdateDBClient worker;
    const std::string before = Log();
    bool missing = false;
    EXPECT_FALSE(worker.InitiatePatchInstall10PlusWinClient(&request, "client1", 0, 0, missing));
    const std::string error = worker.GetErrorMsg();
    EXPECT_EQ(error.find(row.error), 0u) << error;
    const std::string log = Log().substr(before.size());
    EXPECT_EQ(Count(log, row.error), 1u) << log;
    EXPECT_EQ(Count(log, "InstallUpdate command to invoke"), 0u) << log;
    kwtest::RemoveTree(row.folderAt);
  }
}

// Each way a legacy install request ends, with the line that says why: the
// request refused before anything is written, the install lock not taken
// (a folder where its file goes, another install holding it beyond its wait),
// a list or the configuration that cannot be written, a location gone, an
// installer that may not run; the one that runs is installed. The files of
// operation type 2 go to the location, those of type 0 to the install home
// (the failure of type 0 reported to the job manager).
TEST_F(UpdateInstallerFiles, EachWayALegacyInstallEndsSaysWhy) {
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nInstallLockWaitTimeOutInMin", 1));
  kit->Use("client1");
  const std::string base = cache + "/KWUpdates/16/L";
  auto asFolder = [](const std::string& path) { ASSERT_TRUE(kwtest::MakeFolders(path)); };
  int holder = -1;
  const struct {
    const char* what;
    int operationType;
    std::string where;  // the update location; "" for the row's own folder below the cache
    std::function<void(const std::string& folder)> prepare;
    bool installed;
    std::string line;  // "@" stands for the update location
  } rows[] = {
      {"a location outside the cache", 2, root + "/outside", nullptr, false,
       "Refusing to install updates: the update location [@] is not under an allowed folder"},
      {"a folder where the lock file goes", 2, "",
       [&](const std::string& folder) { asFolder(folder + "/" + kwupd::kInstallLockName); }, false,
       "Could not open file [@/" + std::string(kwupd::kInstallLockName) +
           "] for writing , errno [21]"},
      {"another install holding the lock beyond its wait", 2, "",
       [&](const std::string& folder) {
         holder = ::open((folder + "/" + kwupd::kInstallLockName).c_str(), O_RDWR | O_CREAT, 0600);
         ASSERT_EQ(::flock(holder, LOCK_EX), 0);
       },
       false, "Another update install held the install lock in [@] for more than [1] minutes"},
      {"a folder where a list goes", 2, "",
       [&](const std::string& folder) { asFolder(folder + "/" + kwupd::kSPListName); }, false,
       "Could not open file [@/" + std::string(kwupd::kSPListName) + "] for writing"},
      {"a location gone", 0, cache + "/KWUpdates/16/Gone", nullptr, false,
       "Directory @ doesnot exist "},
      {"an installer that may not run", 2, "",
       [](const std::string& folder) {
         ASSERT_EQ(::chmod((folder + "/InstallUpdates").c_str(), 0644), 0);
       },
       false, "Permission denied - cannot execute @/InstallUpdates"},
      {"a folder where the configuration goes", 2, "",
       [&](const std::string& folder) { asFolder(folder + "/" + kwupd::kConfigName); }, false,
       "Could not open file [@/" + std::string(kwupd::kConfigName) + "] for writing"},
      {"an installer that runs", 2, "", nullptr, true, "Executing "},
  };
  long long job = 730;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ++job;
    const std::string where = row.where.empty() ? base + std::to_string(job) : row.where;
    if (row.where.empty()) {
      ASSERT_TRUE(kwtest::WriteTextFile(where + "/InstallUpdates", "#!/bin/sh\nexit 0\n"));
      ASSERT_EQ(::chmod((where + "/InstallUpdates").c_str(), 0755), 0);
    }
    if (row.prepare) row.prepare(where);
    LegacyRecord legacy(where, job, row.operationType);
    KWSP_AutoUpdateDataReq61& record = legacy.record;
    const double oldScale = kwclock::Scale();
    if (holder >= 0) kwclock::SetScale(0.001);
    const std::string before = Log();
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(job);
    EXPECT_EQ(worker.initiatePatchInstallation(&record), row.installed);
    kwclock::SetScale(oldScale);
    if (holder >= 0) ::close(holder);
    holder = -1;
    std::string line = row.line;
    const size_t at = line.find('@');
    if (at != std::string::npos) line.replace(at, 1, where);
    const std::string log = Log().substr(before.size());
    EXPECT_EQ(Count(log, line), 1u) << log;
    if (row.operationType == 0) {
      EXPECT_EQ(Events(job, 1), std::vector<long long>{0x44000073});
    }
    if (!row.installed) {
      EXPECT_EQ(Count(log, "Executing "), 0u) << log;
    }
  }
}

// The legacy update location is judged below the install home the worker
// holds, not below what stands at the home's name: the home renamed away
// after the worker took hold of it, and a folder put at its name whose
// "updates" is a link to a folder outside both roots, the installer of the
// home held runs, never the one the link leads to.
TEST_F(UpdateInstallerFiles, TheLegacyLocationIsJudgedInTheHomeTheWorkerHolds) {
  kit->Use("client1");
  const std::string ours = root + "/held-ran";
  const std::string mark = root + "/named-ran";
  const std::string theirs = root + "/theirs";
  for (const auto& [folder, ran] :
       {std::make_pair(home + "/updates", ours), std::make_pair(theirs, mark)}) {
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/InstallUpdates",
                                      "#!/bin/sh\necho ran > " + ran + "\nexit 0\n"));
    ASSERT_EQ(::chmod((folder + "/InstallUpdates").c_str(), 0755), 0);
  }
  LegacyRecord legacy(home + "/updates", 771, 2);
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(771);
  ASSERT_TRUE(worker.SetVesperaDir());
  const std::string away = home + "-away";
  ASSERT_EQ(::rename(home.c_str(), away.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink(theirs.c_str(), (home + "/updates").c_str()), 0);
  const std::string before = Log();
  EXPECT_TRUE(worker.initiatePatchInstallation(&legacy.record)) << Log().substr(before.size());
  EXPECT_TRUE(kwtest::PathExists(ours));
  EXPECT_FALSE(kwtest::PathExists(mark))
      << "the installer the link at the home's name leads to ran";
}

// The legacy request record built from a remote-update request holds its own
// copies: the source may go while the record is used.
TEST_F(UpdateInstallerFiles, TheLegacyRecordOwnsItsTexts) {
  KWSP_UARemoteUpdateReq source;
  std::memset(&source, 0, sizeof(source));
  std::vector<std::string> texts = {location, "client1.kwtest*client1", "mh.kwtest*mh", "SP16",
                                    "U1"};
  std::vector<std::vector<char>> owned;
  for (const std::string& t : texts) {
    std::vector<char> text(t.begin(), t.end());
    text.push_back('\0');
    owned.push_back(text);
  }
  KWSP_PatchInfo entries[1];
  entries[0].updateType = 3;
  entries[0].updateName = owned[4].data();
  source.updateLocation = owned[0].data();
  source.clientInterfaceName = owned[1].data();
  source.mhInterfaceName = owned[2].data();
  source.spName = owned[3].data();
  source.numPatches = 1;
  source.patches = entries;
  source.jobId = 77;
  source.operationType = 2;
  source.locationType = 1;

  KWSP_AutoUpdateDataReq61 record{};  // every member's own initialiser: null, 0
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.prepareInstallUpdatesReq(&source, &record));
  for (auto& t : owned) std::memset(t.data(), 'x', t.size() - 1);
  EXPECT_STREQ(record.updateLocation, location.c_str());
  EXPECT_STREQ(record.clientInterfaceName, "client1.kwtest*client1");
  EXPECT_STREQ(record.mhInterfaceName, "mh.kwtest*mh");
  EXPECT_STREQ(record.spName, "SP16");
  ASSERT_EQ(record.numPatches, 1u);
  EXPECT_NE(record.patches, entries);
  EXPECT_STREQ(record.patches[0].updateName, "U1");
  EXPECT_EQ(record.patches[0].updateType, 3);
  EXPECT_EQ(record.jobId, 77);
  EXPECT_EQ(record.operationType, 2);
  EXPECT_EQ(record.locationType, 1);
  kwupd::ReleaseAutoUpdateRecordCopies(record);
  EXPECT_EQ(record.updateLocation, nullptr);
  EXPECT_EQ(record.patches, nullptr);
}

// Nothing to install is answered "No Update required" and is not a failed
// installation; a record without its names is refused.
TEST_F(UpdateInstallerFiles, ALegacyRequestWithNothingToInstallIsNotAFailure) {
  char client[] = "client1.kwtest*client1";
  char mainhost[] = "mh.kwtest*mh";
  KWSP_AutoUpdateDataReq61 record{};  // every member's own initialiser: null, 0
  record.clientInterfaceName = client;
  record.mhInterfaceName = mainhost;
  record.operationType = 2;
  CKwPatchesUpdateDBClient worker;
  EXPECT_EQ(worker.updatePatches(&record, false), 1);
  EXPECT_NE(Log().find("No Update required"), std::string::npos);

  record.mhInterfaceName = nullptr;
  EXPECT_EQ(worker.updatePatches(&record, false), 0);
  EXPECT_STREQ(worker.GetErrorMsg(), "Null receive data buffer");
  EXPECT_EQ(worker.updatePatches(nullptr, false), 0);
}

}  // namespace
